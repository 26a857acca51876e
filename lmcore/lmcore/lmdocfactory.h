#ifndef LMDOCFACTORY_H
#define LMDOCFACTORY_H

#include "lmobject.h"
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>

class LmAbstractDocument;
class LmDocIOPlugin;

// Registry of the document plug-ins of a directory. A plug-in library is
// loaded when the first document of one of its formats is created and
// unloaded when the registry is destroyed, so every document created
// through it must be gone by then.
class LMCORE_EXPORT LmDocFactory : public QObject, public LmObject
{
    Q_OBJECT
public:
    class DocPlugin;

    // One format of a plug-in; stays valid at a fixed address while the
    // registry lives.
    class DocFormat
    {
    public:
        QString name;
        QString description;
        QStringList fileExts;  // "*.ext", lower case
        QStringList mimeTypes;
        DocPlugin *plugin = nullptr;
    };

    explicit LmDocFactory(QObject *parent = nullptr);
    ~LmDocFactory() override;

    int registerFormats(const QString &dir);
    QList<const DocFormat *> formats() const;

    LmAbstractDocument *createDocumentByFormat(const DocFormat *format);
    LmAbstractDocument *createDocumentByFileExt(const QString &ext, const DocFormat **format = nullptr);
    LmAbstractDocument *createDocumentByMimeType(const QString &mimeType, const DocFormat **format = nullptr);

private:
    Q_DISABLE_COPY(LmDocFactory)
    typedef QMap<QString, DocFormat *> DocMap;
    LmAbstractDocument *createDocument(const QString &key, DocMap DocPlugin::*map, const DocFormat **format);

    QList<DocPlugin *> m_plugins;
};

#endif // LMDOCFACTORY_H

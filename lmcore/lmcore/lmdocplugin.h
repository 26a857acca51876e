#ifndef LMDOCPLUGIN_H
#define LMDOCPLUGIN_H

// The interface a document plug-in implements. The plug-in library's root
// object derives from LmDocIOPlugin and creates LmAbstractDocument objects;
// its JSON metadata lists "Formats" and, per format NAME (upper case),
// NAME_Description, NAME_FileExts and NAME_MimeTypes.

#include "lmdocfactory.h"
#include "lmobject.h"
#include "lmpagetext.h"
#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>

class QIODevice;
class QPaintDevice;
class LmOutline;

namespace Lm {
enum DocumentLayout {
    PagedLayout = 0x1, // fixed pages
    FluidLayout = 0x2  // reflowable sections
};
}

// One section of a reflowable document: its media type and the path under
// which LmAbstractDocument::loadContent returns its bytes.
class LMCORE_EXPORT LmAbstractDocSection : public LmObject
{
public:
    LmAbstractDocSection(const QString &mediaType, const QString &contentPath);
    LmAbstractDocSection(const LmAbstractDocSection &other);
    LmAbstractDocSection &operator=(const LmAbstractDocSection &other);
    virtual ~LmAbstractDocSection();

    QString mediaType() const { return m_mediaType; }
    QString contentPath() const { return m_contentPath; }

private:
    QString m_mediaType;
    QString m_contentPath;
};

// One page of a paged document.
class LMCORE_EXPORT LmAbstractDocPage : public LmObject
{
public:
    LmAbstractDocPage();
    LmAbstractDocPage(const LmAbstractDocPage &other);
    LmAbstractDocPage &operator=(const LmAbstractDocPage &other);
    virtual ~LmAbstractDocPage();

    // A null string means the page has no label.
    virtual QString label() = 0;
    // Width and height at scale 1.0.
    virtual void size(double *width, double *height) = 0;
    virtual LmPageText text() = 0;
    virtual bool paint(QPaintDevice *device, double xScale, double yScale, int rotation) = 0;
};

// A document of a plug-in. Every call comes with the owning document's
// lock held, so calls into one document never overlap, though they may
// come from any thread.
class LMCORE_EXPORT LmAbstractDocument : public LmObject
{
public:
    explicit LmAbstractDocument(Lm::DocumentLayout layout);
    LmAbstractDocument(const LmAbstractDocument &other);
    LmAbstractDocument &operator=(const LmAbstractDocument &other);
    virtual ~LmAbstractDocument();

    // The device is open read-only and stays open while the document lives.
    virtual bool load(QIODevice *device) = 0;
    virtual QString title();
    virtual QString description();
    virtual QStringList authors();
    virtual QString publisher();
    virtual QDateTime published();
    // Top-level entries; the caller takes ownership.
    virtual QList<LmOutline *> loadOutline();
    virtual int countPages();
    virtual LmAbstractDocPage *loadPage(int index);
    virtual int countSections();
    virtual LmAbstractDocSection *loadSection(int index);
    virtual LmAbstractDocSection *loadCover();
    virtual QByteArray loadContent(const QString &path);

    QString errorString() const { return m_errorString; }
    bool hasPagedLayout() const { return m_layout & Lm::PagedLayout; }
    bool hasFluidLayout() const { return m_layout & Lm::FluidLayout; }

protected:
    void setErrorString(const QString &errorString) { m_errorString = errorString; }

private:
    int m_layout;
    QString m_errorString;
};

// Root object of a document plug-in library.
class LMCORE_EXPORT LmDocIOPlugin : public QObject, public LmObject
{
    Q_OBJECT
public:
    explicit LmDocIOPlugin(QObject *parent = nullptr);
    ~LmDocIOPlugin() override;

    // A new, not yet loaded document of one of the plug-in's formats, or null.
    virtual LmAbstractDocument *createDocument(const LmDocFactory::DocFormat *format) = 0;
};

#endif // LMDOCPLUGIN_H

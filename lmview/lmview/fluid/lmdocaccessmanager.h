#ifndef LMDOCACCESSMANAGER_H
#define LMDOCACCESSMANAGER_H

#include "lmview/lmview_global.h"
#include <lmcore/lmobject.h>
#include <QtCore/QStringList>
#include <QtNetwork/QNetworkAccessManager>

class LmDocument;
class LmDocAccessManagerPrivate;

// The network access of the fluid view's web page. Answers two schemes from
// memory: lmdoc: serves the content of the current document by its content
// path, lmlocal: a local file under the directories the application allows.
// qrc:, data: and about:blank go to the default network access; every other
// URL (the network, file:) is refused with the error ContentAccessDenied.
class LMVIEW_EXPORT LmDocAccessManager : public QNetworkAccessManager, public LmObject
{
    Q_OBJECT
public:
    explicit LmDocAccessManager(QObject *parent = nullptr);
    ~LmDocAccessManager() override;

    // Not referenced: the view sets it whenever its document changes. A
    // document destroyed while set is forgotten. Another document comes
    // with a new, empty cookie jar.
    LmDocument *document() const;
    void setDocument(LmDocument *document);

    // lmlocal: serves only regular files whose canonical path lies under one
    // of these directories (none by default: the scheme serves nothing) and
    // whose size is at most the limit. Process-wide.
    static QStringList localDirectories();
    static void setLocalDirectories(const QStringList &directories);
    static qint64 localSizeLimit();
    static void setLocalSizeLimit(qint64 bytes);

    // The Content-Type a served path gets by its ending (any letter case);
    // "binary/octet" for endings not known.
    static QByteArray contentType(const QString &path);

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request,
                                 QIODevice *outgoingData = nullptr) override;

private:
    Q_DISABLE_COPY(LmDocAccessManager)
    LmDocAccessManagerPrivate *d;
};

#endif // LMDOCACCESSMANAGER_H

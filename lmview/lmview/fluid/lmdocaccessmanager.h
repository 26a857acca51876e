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
// URL (the network, file:, lmdoc: of another document) is refused with the
// error ContentAccessDenied.
//
// The engine sees each document under a host of its own, new whenever a
// document is set, never given twice in the process and not to be guessed
// from another: its caches, keyed by URL, and its origin checks then keep
// one document from standing for another or reaching into it, also across
// views. URLs as stored and given to callers (ranges, history) keep the form
// "lmdoc:" and content path.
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

    // The host the current document is served under; empty without one.
    QString host() const;
    // Another host the current document is served under, for the documents
    // of one frame: an origin of their own. Empty without a document.
    QString newFrameHost();
    // Whether the current document is served under the host (the document's
    // or a frame's).
    bool isDocumentHost(const QString &host) const;
    // An lmdoc: URL (of any host, or none) under the host given (the
    // document's when empty), which must be one of the document's; an empty
    // URL otherwise, and for other schemes. Path, query and fragment are
    // kept; a path is made absolute.
    QUrl servedUrl(const QUrl &url, const QString &host = QString()) const;
    // A URL served for the current document in its stored form, "lmdoc:"
    // and the content path, with query and fragment; an empty URL for any
    // other.
    QUrl contentUrl(const QUrl &servedUrl) const;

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

signals:
    // The engine asks for a URL, of any scheme; emitted before the reply
    // exists.
    void requested(const QNetworkRequest &request);

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request,
                                 QIODevice *outgoingData = nullptr) override;

private:
    Q_DISABLE_COPY(LmDocAccessManager)
    LmDocAccessManagerPrivate *d;
};

#endif // LMDOCACCESSMANAGER_H

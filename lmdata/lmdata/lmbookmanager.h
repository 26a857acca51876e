#ifndef LMBOOKMANAGER_H
#define LMBOOKMANAGER_H

#include "lmdata_global.h"

#include <lmcore/lmobject.h>

#include <QIcon>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

class QImage;
class QThread;
class QUndoStack;
class LmDocModel;
class LmDocument;
class LmBookInfo;
class LmBookshelf;
class LmBookshelves;
class LmDocFactory;
class LmFileManager;
class LmUserInfo;
class LmBookManagerPrivate;

// A rendered book cover, filed by its cover id (the document hashid).
class LMDATA_EXPORT LmBookCover
{
public:
    explicit LmBookCover(const QString& coverid);
    ~LmBookCover();

    QString coverid() const { return m_coverid; }
    // Null until the rendered image has arrived.
    QIcon icon() const { return m_icon; }
    void setIcon(const QIcon& icon) { m_icon = icon; }

private:
    Q_DISABLE_COPY(LmBookCover)
    QString m_coverid;
    QIcon m_icon;
};

// The process-wide manager of the user's library: the book database, the
// live shelves and books of the current user, and their synchronisation
// with the book service. Lives on the GUI thread; its private part lives on
// the synchronisation thread the application gives it (which must be
// stopped before the manager is destroyed).
class LMDATA_EXPORT LmBookManager : public QObject, public LmObject
{
    Q_OBJECT
public:
    // Opens the book database at dbFile unless it is empty.
    LmBookManager(LmDocFactory* factory, LmFileManager* fileManager, const QString& dbFile,
                  const QString& coverDir, QThread* thread, QObject* parent = nullptr);
    ~LmBookManager() override;

    // The book manager, or null while none exists.
    static LmBookManager* instance();

    // The loaded book of that uuid, loading its row when needed; null when
    // there is no row or its sign does not verify.
    LmBookInfo* loadBook(const QString& uuid);

    int maxBookshelfCount() const;
    int maxBookCount() const;
    // The current user's shelves; null without a user. Replaced (and the old
    // list deleted) on every user switch: see bookshelvesChanged.
    LmBookshelves* bookshelves() const;
    LmBookshelf* findBookshelf(const QString& uuid) const;
    // A loaded book; null when it is not loaded.
    LmBookInfo* findBook(const QString& uuid) const;
    QList<LmBookInfo*> findBooksByDocumentHashid(const QString& hashid) const;
    // Book rows of the current user (counted once per user).
    int userBookCount();
    int userBookshelfCount() const;
    // Take a book or a shelf with its books out of the user's library; the
    // books stay as local books. Refused (false) while a cycle runs.
    bool expungeBook(LmBookInfo* book);
    bool expungeBookshelf(LmBookshelf* shelf);
    // The shelf of recently read books, the latest first.
    LmBookshelf* recentReadBooks();
    void addRecentlyRead(LmBookInfo* book);

    bool isSynchronizing() const;
    QString syncErrorString() const;

    // Documents, covers and undo stacks (lmbookmanager_documents.cpp) ------
    // The open model of the book's document, opened when needed; null when
    // the file is missing (queuing its download when asked) or cannot be
    // opened. load: make sure the document is loaded.
    LmDocModel* loadDocument(LmBookInfo* book, bool download = false, bool load = false);
    LmDocModel* loadDocument(const QString& hashid, bool download = false, bool load = false);
    // Opens a local file, registering it and making a book for it when new.
    LmDocModel* loadLocalDocument(const QString& path);
    int documentCount() const;
    // The model's undo stack (128 steps), made on first request; it lasts
    // as long as the model stays open.
    QUndoStack* undoStack(LmDocModel* model);
    // The cached cover of the book, or a new one rendered in the background
    // (bookCoverChanged follows); null while the document file is missing.
    LmBookCover* loadCover(LmBookInfo* book);
    // File-dialog filters of the registered formats.
    QStringList openFileFilters() const;

public slots:
    void setCurrentUser(LmUserInfo* user);
    void syncWithServer();
    void syncWithServerLater(int msec);
    void lockSyncWithServer();
    void unlockSyncWithServer();
    void freeAllUnreferencedObjects();

signals:
    void bookCoverChanged(LmBookCover* cover);
    void bookshelvesChanged(LmBookshelves* shelves);
    void syncBegin();
    void syncSuccess();
    void syncError(const QString& error);
    void syncEnd();

private slots:
    void bookshelfModified(LmBookshelf* shelf, int fields);
    void bookshelvesInserted(int first, int last);
    void bookDocumentChanged(const QString& oldHashid, const QString& newHashid);
    void bookModified(int fields);
    void bookshelfLoadBooks();
    void factoryDestroyed(QObject* object);
    void fileDownloadFinished(const QString& hashid);
    void fileManagerDestroyed(QObject* object);
    void documentLoaded(LmDocument* document = nullptr);
    void bookCoverLoaded(const QString& coverid, const QImage& image);
    void setSyncState(bool start, const QString& errorString);
    void reauthenticateLater(const QString& refusal);
    void authTokenChanged(const QString& authToken);
    void processSyncChunk();
    void updateShelf(const QString& uuid, const QString& newid, int usn);
    void updateBook(const QString& uuid, const QString& newid, int usn);

private:
    // One turn of applying the chunk that processSyncChunk took (serial: its
    // number, LmBookManagerPrivate::ChunkInApply).
    void applySyncChunk(quint64 serial);

    friend class LmBookManagerPrivate;
    LmBookManagerPrivate* d;
    static LmBookManager* self;
};

#endif // LMBOOKMANAGER_H

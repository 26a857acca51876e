#ifndef LMBOOKMANAGER_P_H
#define LMBOOKMANAGER_P_H

#include "lmbookmanager.h"
#include "lmserviceconnection_p.h"

#include <QByteArray>
#include <QDateTime>
#include <QExplicitlySharedDataPointer>
#include <QHash>
#include <QList>
#include <QMap>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStringList>
#include <QTimer>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Data_types.h"

namespace apache { namespace thrift {
namespace protocol { class TProtocol; }
namespace transport { class TSocket; class TTransport; }
} }
namespace orvane { namespace ovix { class BookStoreClient; } }

class LmBookInfo;
class LmBookshelf;
class LmBookshelves;
class LmDocModel;
class LmDocument;
class QUndoStack;

// State of LmBookManager. Created on the GUI thread and then moved to the
// synchronisation thread, where its slots run. The database is reached
// through one connection per thread (database()), one statement at a time
// under mutex.
class LMDATA_EXPORT LmBookManagerPrivate : public QObject, public LmObject
{
    Q_OBJECT
public:
    // Synchronisation state of one account (a row of the account table).
    struct Account
    {
        QString username;
        int lastUpdateCount = 0;
        QDateTime created;
        QDateTime updated;
        QDateTime lastSyncTime;
    };
    typedef QList<QExplicitlySharedDataPointer<LmBookInfo> > BookList;
    typedef QList<QExplicitlySharedDataPointer<LmBookshelf> > ShelfList;

    explicit LmBookManagerPrivate(LmBookManager* q);
    ~LmBookManagerPrivate() override;

    static LmBookManagerPrivate* get(LmBookManager* manager) { return manager->d; }

    // Database ---------------------------------------------------------------
    void openBookDatabase(const QString& dbFile);
    // The calling thread's connection: "bookdb" on the thread that made the
    // manager, a connection of its own (opened on first use, removed when
    // that thread finishes) on any other. Call with mutex held.
    QSqlDatabase database();
    // A query on the calling thread's connection; call with mutex held.
    QSqlQuery newQuery();
    // A statement prepared once per connection; call with mutex held and
    // finish() the query before releasing it.
    QSqlQuery preparedQuery(const QString& sql);

    QString currentUsername() const;
    bool loadAccount(const QString& username, Account* account, bool create);
    bool saveAccount(const Account& account);

    static QString accountDataSign(const QString& username, int lastUpdateCount,
                                   const QDateTime& lastSyncTime);
    static QString bookDataSign(const QString& uuid, const QString& creator,
                                const QString& documentHashid);
    static QString shelfDataSign(const QString& uuid, const QString& creator);
    static QString expungedDataSign(const QString& uuid, const QString& creator);

    // Rows -------------------------------------------------------------------
    // The write statement of a row: an update of the columns of fields, or
    // an insert of uuid and those columns; dirty and data_sign always last.
    static QString bookshelfStatement(int fields, bool insert);
    static QString bookStatement(int fields, bool insert);
    // A write fromServer clears the row's dirty bits except those of
    // keepDirty (unsent local edits that the write keeps).
    bool writeBookshelfToDB(const LmBookshelf* shelf, int fields, bool fromServer, int keepDirty = 0);
    bool writeBookToDB(const LmBookInfo* book, int fields, bool fromServer, int keepDirty = 0);

    // Walk an executed query (the caller holds mutex). Rows whose sign does
    // not verify are skipped and logged. The objects are new and
    // unregistered; any thread.
    BookList loadBooksFromQuery(QSqlQuery& query);
    ShelfList loadShelvesFromQuery(QSqlQuery& query);
    QStringList loadExpungedFromQuery(QSqlQuery& query);

    // The loaded book of a row's uuid; also while that row has the
    // service's uuid and the book does not yet (GUI thread).
    LmBookInfo* loadedBook(const QString& uuid);
    void registerBook(LmBookInfo* book);
    void useLoadedBooks(BookList& books);
    int freeUnreferencedBooks();
    LmBookInfo* loadBook(const QString& uuid, bool warnMissing = true);
    void reloadBookshelves();
    void reloadRecentReadBooks();
    // Starts syncTimer with msec unless it is due sooner.
    void armSyncTimer(int msec);

    // Library operations -------------------------------------------------------
    // A removal writes its rows and records in one transaction (unless it
    // applies the service's changes, updating raised, which write them).
    bool expungeBook(LmBookInfo* book);
    bool expungeBookshelf(LmBookshelf* shelf);
    // The fields a removal writes: shelf, creator, number and its time.
    static const int kExpungedBookFields = 0x9003;
    // Writes of several rows go in one transaction of the GUI thread's
    // connection; nested ones join the outer one, which commits at the end
    // of the outermost, or rolls back when a part failed (endRows returns
    // false then). Only while no cycle runs, or while a chunk is applied:
    // the synchronisation thread writes nothing then, so it never waits
    // for the transaction with the mutex held.
    bool beginRows();
    bool endRows(bool ok);
    int rowTransactions = 0;
    bool rowsFailed = false;

    // Documents, covers and undo stacks (lmbookmanager_documents.cpp) ----------
    struct CoverEntry
    {
        LmBookCover* cover;
        LmDocModel* model; // one reference until its task starts, then null
    };
    LmDocModel* loadDocument(LmBookInfo* book, const QString& hashid, bool download, bool load);
    LmBookInfo* createLocalBook(const QString& hashid, LmDocument* document, const QString& fileName);
    bool loadBookInfoFromDocument(LmBookInfo* book, LmDocument* document);
    int freeUnreferencedDocuments();
    void startCoverTasks();
    void trimCoverQueue(int count);
    // Shut-down: waits for the running cover tasks (the application unloads
    // their documents' plug-ins next), empties the cover cache and frees the
    // open documents.
    void shutDownDocuments();

    QList<CoverEntry> coverQueue;          // newest first
    QMap<QString, LmBookCover*> covers;    // owns the covers
    int coverQueueIndex = 0;
    int runningCoverTasks = 0;
    // Cover tasks not yet done with their model, counted from the pool.
    std::shared_ptr<std::atomic<int>> liveCoverTasks = std::make_shared<std::atomic<int>>(0);
    QMap<LmBookInfo*, LmDocModel*> modelsByBook; // one reference each
    QMap<QString, LmDocModel*> modelsByHashid;
    QMap<LmDocModel*, QUndoStack*> undoStacks;
    QMap<LmDocument*, LmBookInfo*> pendingMetadata;

    // Synchronisation: applying a chunk (GUI thread, lmbookmanager_apply.cpp) ---
    // Uuids (as the service sends them) of the objects a chunk removed.
    typedef std::set<std::string> UuidSet;
    // Each returns true when every row was written (true for an empty list).
    bool processSyncExpungeBooks(const std::vector<std::string>& uuids, UuidSet* removed);
    // Books of the account left on a removed shelf go with it; unless
    // carried (the books of the chunk) holds them, their removal is sent
    // once the run is through (removalsLeftOnShelves) if no newer version
    // of them comes meanwhile.
    bool processSyncExpungeShelves(const std::vector<std::string>& uuids, UuidSet* removed,
                                   const UuidSet& carried = UuidSet());
    bool removalsLeftOnShelves(const QString& creator);
    bool processSyncMergeShelves(const Account& account, const std::vector<orvane::ovix::Bookshelf>& shelves,
                                 const UuidSet& removed);
    // A chunk fetched without notes (withNotes false) leaves the notes here
    // as they are. Books on one of removedShelves go with it.
    bool processSyncMergeBooks(const Account& account, const std::vector<orvane::ovix::Book>& books,
                               const UuidSet& removed, const UuidSet& removedShelves, bool withNotes = true);
    // The uuids of the account's removals waiting to be sent (the rows of
    // table, xbook or xbookshelf, that verify); false when they cannot be
    // read.
    bool pendingRemovals(const char* table, const QString& creator, QSet<QString>* uuids);
    // The live objects take the uuid the service gave (a shelf's books
    // follow it); their rows have it already.
    void rekeyBook(LmBookInfo* book, const QString& newUuid);
    void rekeyShelf(const QString& uuid, const QString& newUuid);

    // Synchronisation thread: the cycle (lmbookmanager_sync.cpp) and sending
    // (lmbookmanager_send.cpp) ------------------------------------------------
    // Opens the book service connection unless it is open; throws a
    // TException when the address is not known or the connection fails.
    void ensureClient();
    void resetClient();
    // Fetches the chunk after afterUSN and hands it with the account to the
    // manager's processSyncChunk.
    void getSyncChunk(const std::string& token, Account* account, int afterUSN);
    // Sends the account's local changes; service failures other than the
    // refusals of single objects propagate. Returns the text of the first
    // refusal, null when the service took everything.
    QString sendChangesToServer(const std::string& token, Account* account);
    // Each returns whether another cycle is needed (the service's number was
    // not the account's count plus one).
    bool sendModifiedShelfToServer(const std::string& token, LmBookshelf* shelf, Account* account);
    bool sendNewShelfToServer(const std::string& token, LmBookshelf* shelf, Account* account);
    bool sendModifiedBookToServer(const std::string& token, LmBookInfo* book, Account* account);
    bool sendNewBookToServer(const std::string& token, LmBookInfo* book, Account* account);
    bool sendExpungedBooksToServer(const std::string& token, const QStringList& uuids, Account* account);
    bool sendExpungedShelfToServer(const std::string& token, const QString& uuid, Account* account);
    static void toRemoteBookshelf(orvane::ovix::Bookshelf& remote, const LmBookshelf* shelf, int fields);
    static void toRemoteBook(orvane::ovix::Book& remote, const LmBookInfo* book, int fields);
    // What the book service connection reads of one reply.
    static LmServiceLimits serviceLimits();
    // The most annotation data sent with a book: what a reply of that book
    // alone (the createBook answer, a chunk of one change) brings back
    // within the message limit beside the book's other fields at theirs.
    static int maxAnnotationBytes();
    // Connect, send and receive time-out of the book service connection
    // (30000 ms); tests shorten it. Takes effect on the next connection.
    void setServiceTimeout(int msecs) { serviceTimeout = msecs; }

    // On the synchronisation thread, invoked by the GUI thread, which hands
    // off (lmThreadHandOff) before each invocation; each takes over first.
public slots:
    void bookstoreChanged(const QString& host);
    void sendChangesToServer(const QString& authToken, const QString& username);
    void syncWithServer(const QString& authToken, const QString& username, bool incrementalSync);

public:
    LmBookManager* q;
    LmDocFactory* factory;
    LmFileManager* fileManager;
    QString coverDir;
    LmBookshelf* recentBooks;
    LmUserInfo* currentUser;
    LmBookshelves* bookshelves;
    QMap<QString, LmBookInfo*> booksByUuid;
    QMap<QString, QList<LmBookInfo*> > booksByHashid;
    QSet<LmBookInfo*> coverWaiters;
    int cachedUserBookCount;
    QTimer syncTimer;
    int updating;
    int syncLocks;
    bool syncPending;
    bool synchronizing;
    // Cycles started so far, and the last one the service refused as
    // expired (0: none since the user was set). A refusal of the cycle
    // right after such a one refused the token just received: the next
    // sign-in waits reauthDelay ms instead of coming at once.
    quint64 cycleCount = 0;
    quint64 expiredCycle = 0;
    // cycleCount when the user was set: cycles up to it ran for a user
    // before, and their refusals are none of the current user's.
    quint64 userSetAtCycle = 0;
    int reauthDelay = 0;
    QString errorString;
    // Books of the running cycle whose notes could not be fetched, reported
    // at its end unless it fails otherwise.
    QString fetchRefusal;
    QByteArray bookstoreHost;
    int bookstorePort;
    std::shared_ptr<apache::thrift::transport::TSocket> socket;
    std::shared_ptr<apache::thrift::transport::TTransport> transport;
    std::shared_ptr<apache::thrift::protocol::TProtocol> protocol;
    std::shared_ptr<orvane::ovix::BookStoreClient> client;
    std::atomic<int> serviceTimeout;

    QString sendRefusal; // first refusal of the running send (synchronisation thread)

    // The chunk being applied (GUI thread). One that removes more books than
    // removalsPerTurn takes them off that many at a time, one turn of the
    // event loop and one transaction each; its last turn applies the rest
    // of it and saves the account.
    struct ChunkInApply
    {
        Account account; // as it stands once the chunk is applied
        orvane::ovix::SyncChunk chunk;
        bool withNotes = true;
        UuidSet removedBooks;
        size_t removalsDone = 0; // 0 but between two turns
        quint64 serial = 0; // tells a turn queued for an earlier chunk
    };
    ChunkInApply applying;
    int removalsPerTurn = 32;

    // A row of the account that the service never answered for (number
    // 0), as it was sent: what a creation whose answer was lost is known by.
    // A removed one left the account here and its removal waits.
    struct UnansweredBook
    {
        QString uuid;
        QString documentHashid;
        QDateTime created;
        bool removed;
    };
    // Those rows (GUI thread), read once for a run of chunks (sends, which
    // answer or lose creations, come only after it) and forgotten at its
    // end.
    QList<UnansweredBook> unansweredBooks;
    QString unansweredOf; // their account; null until read

    std::mutex mutex; // guards the database and what follows
    Account pendingAccount;
    orvane::ovix::SyncChunk pendingChunk;
    bool pendingChunkWithoutNotes = false; // asked for without annotation data
    // Rows that took the service's uuid (old uuid to new) while their live
    // object still has the old one, until updateBook or updateShelf gives
    // it the new one: writers and loaders go by the new uuid meanwhile.
    QHash<QString, QString> rekeyedBooks;
    QHash<QString, QString> rekeyedShelves;
    QSqlDatabase db;   // "bookdb", the constructing thread's connection
    bool dbOpened;
    QString dbFile;
    QThread* guiThread;
    // Connections of the other threads by thread; their statements by
    // connection name.
    QHash<QThread*, QString> threadConnections;
    QHash<QString, QHash<QString, QSqlQuery> > preparedQueries;

private:
    void closeThreadConnection(QThread* thread);
    // One row of xbook or xbookshelf (sql inserts :uuid, :creator, :sign).
    bool insertExpunged(const char* sql, const QString& uuid, const QString& creator, const char* error);
    LmBookInfo* bookFromRow(const QSqlQuery& query, const QString& uuid, int first);
    bool expungeShelfRows(LmBookshelf* shelf);
};

#endif // LMBOOKMANAGER_P_H

#ifndef LMFILEMANAGER_P_H
#define LMFILEMANAGER_P_H

#include "lmfilemanager.h"
#include "lmfilestat_p.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QMap>
#include <QPointer>
#include <QSqlDatabase>
#include <QSet>
#include <QSqlQuery>
#include <QThreadPool>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "Data_types.h"

namespace apache { namespace thrift {
namespace protocol { class TProtocol; }
namespace transport { class TTransport; }
} }
namespace orvane { namespace ovix { class FileStoreClient; } }

class LmCalcFileHash;
class LmTransTask;
class LmTransTasks;

class LMDATA_EXPORT LmFileManagerPrivate : public QObject, public LmObject
{
    Q_OBJECT
public:
    // One registered local file.
    struct FileEntry
    {
        QString path;
        qint64 size;            // bytes at registration
        QString hashid;         // 40 lower-case hex digits
        QDateTime lastModified; // UTC, to the millisecond
    };

    LmFileManagerPrivate(LmFileManager* q, const QString& dataDir);
    ~LmFileManagerPrivate() override;

    static LmFileManagerPrivate* get(LmFileManager* manager) { return manager->d; }

    // The file database -------------------------------------------------
    void openFileDatabase(const QString& path);
    void closeFileDatabase();
    // Absolute path of name inside the download directory.
    QString dataFilePath(const QString& name) const;
    // Row signs of the files and of the uploads / downloads tables.
    static QByteArray fileDataSign(const QString& hashid, const QString& path);
    static QByteArray transDataSign(const QString& hashid, const QString& name, const QString& path,
                                    qint64 fileSize, qint64 transSize, int error);
    // A file's modification time as stored: UTC, milliseconds.
    static QDateTime modificationTime(const QString& path);

    // Registry ------------------------------------------------------------
    // Enters a new entry in both maps; the entries they displace are freed
    // once neither map refers to them.
    FileEntry* addFileEntry(const QString& path, qint64 size, const QString& hashid,
                            const QDateTime& lastModified);
    // Drops the entry from both maps (and its files row when the database
    // is open) and frees it.
    void removeFileEntry(FileEntry* entry);
    void removeFileFromDB(const QString& path);
    // Stores a registered file's new modification time (its content was
    // found unchanged) in its row, when the row registers that hashid.
    void updateFileTime(const QString& path, const QString& hashid, const QDateTime& lastModified);
    // Registers the pair with the size and time the file had when its bytes
    // were read (before), replacing a row of that path. The row takes the
    // time once a change just before could no longer hide in it.
    void registerFile(const QString& path, const QString& hashid, const LmFileStat& before);
    // The hashid of the file at path: the registered one while its size and
    // time match, else its bytes hashed on this thread and registered; empty
    // when they cannot be read or changed while they were hashed.
    QString hashidOfFile(const QString& path);

    // Checks of touched files ----------------------------------------------
    // A registered file whose size matches and time does not is answered
    // for and checked by a hashing task: kept with its new time when its
    // bytes still hash to the hashid, dropped when they do not. A change
    // while it is hashed starts the check again.
    void verifyLater(const FileEntry* entry);
    // Checks still to come or running (tests).
    int verificationsPending() const { return verifications.size(); }
    // A file changed this recently may change again without its times
    // showing it (their granularity): its check waits until then (ms).
    static void setSettleMsecs(int msecs);
    void clearFileEntries();
    // The statement prepared on the file database, kept for reuse while the
    // database is open (finish() it after use).
    QSqlQuery filesQuery(const char* sql);

    // Transfer lists (lmfilemanager_tasks.cpp) ----------------------------
    // Builds a list on first use: loads its table and starts idle tasks when
    // the service address is known.
    LmTransTasks* taskList(bool download);
    // Writes one task row (a new row replaces one of that hashid that the
    // list could not load); false on failure.
    bool writeTransTaskToDB(const LmTransTask* task, bool insert);
    QList<LmTransTask*> loadTransFromQuery(QSqlQuery& query, bool download);
    void reloadUploads();
    void reloadDownloads();
    void reloadTasks(bool download);
    void writeProgressedTasksToDB();
    void removeFinishedTasks();
    // Stops and waits for every loop of both lists, releases them and
    // starts or builds nothing afterwards.
    void shutDownTasks();
    // Without waiting for a file-record call in progress.
    bool serviceAddressKnown() const;

    LmTransTasks* uploads = nullptr;
    LmTransTasks* downloads = nullptr;
    QSet<LmTransTask*> progressedTasks; // one reference each
    QSet<LmTransTask*> finishedTasks;   // one reference each
    bool shuttingDown = false;

    // File-record service (any thread) ------------------------------------
    // The service's record, or the empty record when there is no answer.
    // A record naming more hosts than the interface allows is refused by
    // the connection's limits.
    // A call whose caller gave up (given up answers true) while it waited
    // for the connection is not made.
    orvane::ovix::FileInfo queryFile(const QString& hashid,
                                     const std::function<bool()>& givenUp = nullptr);
    orvane::ovix::FileInfo createFile(const QString& hashid, const QString& name, const QString& format,
                                      qint64 size, const std::function<bool()>& givenUp = nullptr);
    // With mutex held: opens the connection unless it is open; throws a
    // TException when there is no address or the connection fails.
    void ensureClient();
    // With mutex held: drops the connection.
    void resetClient();
    // Connect, send and receive time-out of the connection in ms (default
    // 30000); applies from the next connection.
    void setServiceTimeout(int msecs);
    // Sets the address directly (with mutex); true when it changed.
    bool setFileStoreAddress(const QByteArray& host, int port);

    LmFileManager* q;
    QSqlDatabase db;
    bool dbOpened;
    QString dataDir;
    QMap<QString, FileEntry*> filesByHashid;
    QMap<QString, FileEntry*> filesByPath; // owns the entries
    QHash<const char*, QSqlQuery> preparedQueries;

    struct Verification
    {
        QString hashid;
        qint64 size;
        QDateTime registered; // the time stored, which the file no longer has
        LmFileStat before;    // read before the hash
        QPointer<LmCalcFileHash> task;
        quint64 serial;
    };
    QHash<QString, Verification> verifications; // by path
    // Every hashing task started and not yet deleted.
    QList<QPointer<LmCalcFileHash>> hashTasks;
    quint64 verificationSerial = 0;
    // One file at a time: the checks read whole books and leave the global
    // pool to covers.
    QThreadPool verifyPool;

    std::mutex mutex; // guards what follows (the port's changes too)
    QByteArray fileStoreHost;
    // Read without the mutex as well: whether the address is known must
    // not wait for a call in progress.
    std::atomic<int> fileStorePort;
    int serviceTimeout;
    std::shared_ptr<apache::thrift::transport::TTransport> transport;
    std::shared_ptr<apache::thrift::protocol::TProtocol> protocol;
    std::shared_ptr<orvane::ovix::FileStoreClient> client;

private:
    // One attempt of a call; retry is set when the call should be made once
    // more on a fresh connection.
    template<class Call>
    orvane::ovix::FileInfo callService(const char* name, const QString& hashid,
                                       const std::function<bool()>& givenUp, Call call);
    void forgetEntry(FileEntry* entry);
    void startVerification(const QString& path, quint64 serial);
    void verified(const QString& path, quint64 serial, const QByteArray& sum);
    // The row of path registers what v checks.
    bool rowHolds(const QString& path, const Verification& v);
    void stopVerifications();
};

#endif // LMFILEMANAGER_P_H

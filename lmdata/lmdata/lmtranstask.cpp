/*
 * Runs one upload or download per task on a thread of its own. The GUI-side LmTransTask keeps
 * state, counts and path under d->mutex. start() moves the private object to a QThread and queues
 * run(), which makes passes: a file-record call for hosts, opening the local and remote files,
 * resuming at the stored count, then copying slices of at most sliceMsecs each until fileSize is
 * reached. A download is then checked by SHA-1 and renamed into place. The loop reports through
 * queued signals and ends with loopEnded carrying its generation, which settles Finished or
 * Stopped; LmTransTasks keeps counted references, indexed by hashid.
 */
#include "lmtranstask.h"
#include "lmtranstask_p.h"

#include "lmappkey.h"
#include "lmfilemanager.h"
#include "lmfilemanager_p.h"
#include "lmfilenames_p.h"

#include <lmcore/lmcoreutil.h>
#include <lmcore/lmfilelock.h>
#include <lmcore/lmthreadcheck.h>
#include <lmsvce/lmftclient.h>
#include <lmsvce/lmsvcutil.h>

#include <QCoreApplication>
#include <QDebug>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <openssl/evp.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Bytes per read and write in copySlice.
const int kBlockSize = 1024;
// Shared by every task. It is read at the start of each slice, so a change applies from the next
// slice.
std::atomic<int> g_sliceMsecs{1000};

// Progress signals carry int: a 3 GiB count becomes INT_MAX, and a negative one becomes 0.
int clampInt(qint64 value)
{
    return int(qBound<qint64>(0, value, INT_MAX));
}

// States from Starting through Paused in the enum's order count as active, and only these can be
// asked to stop.
bool isActive(int state)
{
    return state >= LmTransTask::Starting && state <= LmTransTask::Paused;
}

// Opens a download's partial file for reading and writing, made when
// missing, and holds it for that download as long as it is open. Never
// through a link: one planted at the name goes, unfollowed. Not while
// another download of the file, in this process or another, holds it.
// The descriptor, or -1 with the reason.
int openPartialFile(const QByteArray& name, QString* reason)
{
    // Up to three tries. A retry follows a link removed at the name, or a name that, after
    // locking, no longer names the opened file.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            const int error = errno;
            struct stat named;
            // O_NOFOLLOW fails with ELOOP on a link. The link itself is unlinked, never its
            // target, and the open is tried again.
            if (error == ELOOP && ::lstat(name.constData(), &named) == 0 && S_ISLNK(named.st_mode)
                && ::unlink(name.constData()) == 0)
                continue;
            *reason = qt_error_string(error);
            return -1;
        }
        // A file system that cannot lock leaves the file unheld.
        if (lmTryLockFile(fd) == EWOULDBLOCK) {
            ::close(fd);
            *reason = QStringLiteral("held by another download");
            return -1;
        }
        // The download that held it before may have placed it meanwhile:
        // the name must still be this file.
        struct stat opened, named;
        if (::fstat(fd, &opened) == 0 && ::lstat(name.constData(), &named) == 0 && lmSameFile(opened, named))
            return fd;
        ::close(fd);
    }
    *reason = QStringLiteral("replaced while opening");
    // All three attempts lost a race with another change of the name.
    return -1;
}

} // namespace

// ---------------------------------------------------------------------------
// LmTransTaskPrivate: the transfer loop

class LmTransTaskPrivate::Digest
{
public:
    // Hashes the bytes as they are written, so placeDownload need not read the file back. Any
    // failure leaves it invalid for good.
    Digest() : ctx(EVP_MD_CTX_new())
    {
        valid = ctx && EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1;
    }
    ~Digest() { EVP_MD_CTX_free(ctx); }
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    bool add(const char* data, qint64 size)
    {
        // Once invalid it stays so, and the count grows only while it is valid.
        valid = valid && EVP_DigestUpdate(ctx, data, size_t(size)) == 1;
        if (valid)
            count += size;
        return valid;
    }
    // -1 when invalid never equals a file size, so placeDownload then reads the whole file.
    qint64 size() const { return valid ? count : -1; }
    // Lower-case hexadecimal, empty on failure.
    QByteArray hex()
    {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (!valid || EVP_DigestFinal_ex(ctx, digest, &length) != 1)
            return QByteArray();
        // A finished context cannot be finished again, so a second hex() returns empty.
        valid = false;
        return QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex();
    }

private:
    EVP_MD_CTX* ctx;
    bool valid;
    qint64 count = 0;
};

void LmTransTaskPrivate::setSliceMsecs(int msecs)
{
    g_sliceMsecs = msecs;
}

int LmTransTaskPrivate::sliceMsecs()
{
    return g_sliceMsecs;
}

QString LmTransTaskPrivate::partialPath(const QString& filePath)
{
    // For example "x.epub" gives "x.epub.part".
    return filePath + QStringLiteral(".part");
}

LmTransTaskPrivate::LmTransTaskPrivate(LmTransTask* q)
    : q(q), fileSize(0), transSize(0), download(false), error(0), state(LmTransTask::Idle),
      loopActive(false), quitting(false), generation(0)
{
}

void LmTransTaskPrivate::setError(int code)
{
    std::lock_guard<std::mutex> lock(mutex);
    error = code;
}

// Called on the loop thread. The signal is emitted on the task's thread once control returns to
// its event loop.
void LmTransTaskPrivate::queueState(int s)
{
    QMetaObject::invokeMethod(q, "stateChanged", Qt::QueuedConnection, Q_ARG(int, s));
}

void LmTransTaskPrivate::queueProgress(qint64 progress, qint64 total)
{
    QMetaObject::invokeMethod(q, "progress", Qt::QueuedConnection, Q_ARG(int, clampInt(progress)),
                              Q_ARG(int, clampInt(total)));
}

// The generation lets loopEnded ignore a loop that ended after start() began a newer one.
void LmTransTaskPrivate::queueStop(const Run& r)
{
    QMetaObject::invokeMethod(q, "loopEnded", Qt::QueuedConnection, Q_ARG(uint, r.generation));
}

// Callers hold the mutex. walkingClient is set only while openRemote waits on a host, so a pause
// or stop cuts that open short.
void LmTransTaskPrivate::interruptWalk()
{
    if (walkingClient)
        walkingClient->interrupt();
}

// True once a pause or stop has arrived. The service calls use it to give up waiting.
bool LmTransTaskPrivate::leftRunning() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return state != LmTransTask::Running;
}

// Two phases: every task is asked first, so all loops quit together, and only then is each
// settled, waiting for its thread.
void LmTransTaskPrivate::stopAll(const QList<LmTransTask*>& tasks)
{
    // Each held: the signals of a stop reach outside code.
    QList<LmTransTaskPtr> asked;
    for (LmTransTask* task : tasks) {
        const LmTransTaskPtr held(task);
        bool loop;
        // Inactive tasks are not asked and are not settled.
        if (task->requestStop(&loop))
            asked.append(held);
    }
    for (const LmTransTaskPtr& task : asked)
        task->settleStop();
}

void LmTransTaskPrivate::run()
{
    QFile local;
    std::unique_ptr<LmFTClient> remote(new LmFTClient);
    // Carries one run's files, hosts, digest and partial path across passes. It is reset when a
    // start arrives before the loop is done.
    Run r{&local, remote.get(), QStringList(), 0, nullptr, QString()};
    bool ended = false; // the last pass ended the transfer
    for (;;) {
        std::unique_lock<std::mutex> lock(mutex);
        // start() found loopActive still set and queued no loop, so this loop takes the new start
        // up itself.
        if (ended) {
            if (state != LmTransTask::Starting) {
                // Decided under the lock, so a start() from now on queues a
                // loop of its own.
                loopActive = false;
                break;
            }
            // Started again before this loop was done: a fresh run.
            ended = false;
            // Everything from the last run is dropped, so the next pass asks for the file record
            // again.
            remote->close();
            remote->unsetError();
            local.close();
            r.hosts.clear();
            r.digest.reset();
        }
        switch (state) {
        case LmTransTask::Starting:
            state = LmTransTask::Running;
            // Copied under the lock, so every queueStop of this start carries its generation.
            r.generation = generation;
            queueState(LmTransTask::Running);
            [[fallthrough]]; // the same pass runs
        case LmTransTask::Running:
            lock.unlock();
            // The lock is released so pause and stop can change state during the pass. False means
            // the transfer ended and loopEnded is queued.
            ended = !runPass(r);
            continue;
        case LmTransTask::Pausing:
            // The loop itself settles a pause. The next iteration meets Paused and leaves, closing
            // both files.
            state = LmTransTask::Paused;
            queueState(LmTransTask::Paused);
            continue;
        case LmTransTask::Stopping:
            // Stopped may still become Finished when settleStop sees a complete transfer.
            state = LmTransTask::Stopped;
            queueState(LmTransTask::Stopped);
            continue;
        case LmTransTask::Idle:
        case LmTransTask::Finished:
        case LmTransTask::Paused:
        case LmTransTask::Stopped:
            break;
        default:
            qWarning() << "invalid trans state:" << state;
            break;
        }
        // Cleared under the lock, before the loop leaves.
        loopActive = false;
        break;
    }
    remote->close();
    local.close();
    // The GUI thread waits for this thread before it frees the task.
    lmThreadHandOff(this);
}

// One pass of the loop. True keeps it running; false means the transfer ended and its stop is
// already queued.
bool LmTransTaskPrivate::runPass(Run& r)
{
    bool opened = false;
    if (r.hosts.isEmpty()) {
        LmFileManager* manager = LmFileManager::instance();
        orvane::ovix::FileInfo record;
        // A pause or stop gives up a call still waiting for the connection.
        const auto left = [this]() { return leftRunning(); };
        if (manager && download) {
            LmFileManagerPrivate* fm = LmFileManagerPrivate::get(manager);
            // An unanswered call yields an empty record. Its empty host list becomes
            // QueryFileInfoError below.
            record = fm->queryFile(hashid, left);
            // The hosts stay empty, so the next start asks for the record again.
            if (leftRunning())
                return true;
            const QString recordFormat = QString::fromStdString(record.format);
            // The record comes from outside: its format and our hashid name
            // a file in the download directory, and nothing else.
            if (record.size > 0 && lmIsFormatName(recordFormat) && lmIsHashidName(hashid)) {
                // For example hashid plus ".epub" inside the data directory; the partial file adds
                // ".part" to it.
                const QString path = fm->dataFilePath(hashid + QLatin1Char('.') + recordFormat);
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    filePath = path;
                    // Cleared so that fileFormat() derives the format again from the new path.
                    format.clear();
                    fileSize = record.size;
                }
                r.partial = partialPath(path);
                // The manager's slot writes the row with the new path and size.
                QMetaObject::invokeMethod(q, "configChanged", Qt::QueuedConnection);
            }
        } else if (manager) {
            QString path;
            qint64 size;
            {
                std::lock_guard<std::mutex> lock(mutex);
                path = filePath;
                size = fileSize;
            }
            // The format is the path's lower-cased suffix: "Book.EPUB" gives "epub".
            record = LmFileManagerPrivate::get(manager)->createFile(
                hashid, name, QFileInfo(path).suffix().toLower(), size, left);
            if (leftRunning())
                return true;
            // Only names the file; openLocal opens it.
            r.local->setFileName(path);
        }
        r.hosts = LmSvcUtil::stringListFromStd(record.hosts);
        if (r.hosts.isEmpty()) {
            setError(LmTransTask::QueryFileInfoError);
            queueStop(r);
            return false;
        }
    }
    // A failed open has already queued the stop.
    if (!r.local->isOpen() && !openLocal(r))
        return false;
    // A host that already holds the file needs no open. The error persists across passes until a
    // fresh run clears it.
    if (!r.remote->isOpen() && r.remote->error() != LmFTClient::FileAlreadyExists) {
        const Walk walk = openRemote(r);
        if (walk == Failed)
            return false;
        // The next pass settles the pause or stop.
        if (walk == Left)
            return true;
        opened = true;
    }
    // Positions are set only right after an open. Later passes go on from where the last slice
    // left them.
    if (opened)
        resume(r);

    if (r.remote->error() == LmFTClient::FileAlreadyExists) {
        std::lock_guard<std::mutex> lock(mutex);
        // The host already holds everything, so the count becomes complete without copying.
        transSize = fileSize;
    } else {
        qint64 left;
        {
            std::lock_guard<std::mutex> lock(mutex);
            left = fileSize - transSize;
        }
        if (left > 0) {
            if (!copySlice(r)) {
                queueStop(r);
                return false;
            }
        }
    }

    {
        std::lock_guard<std::mutex> lock(mutex);
        // Incomplete: the next pass copies the next slice, and between slices the loop sees pauses
        // and stops.
        if (transSize < fileSize)
            return true;
    }
    int code = LmTransTask::NoError;
    // finish() is skipped when the host already had the file and nothing was sent.
    if (r.remote->error() != LmFTClient::FileAlreadyExists && !r.remote->finish())
        code = LmTransTask::FinishTransferError;
    if (code == LmTransTask::NoError && download)
        code = placeDownload(r);
    if (code != LmTransTask::NoError)
        setError(code);
    // Every ending queues the stop, and loopEnded settles it; an error then shows as Failed
    // through state().
    queueStop(r);
    return false;
}

int LmTransTaskPrivate::placeDownload(Run& r)
{
    qint64 size;
    QString path;
    {
        std::lock_guard<std::mutex> lock(mutex);
        size = fileSize;
        path = filePath;
    }
    // The running digest is used only when it counted exactly fileSize bytes. A dropped or short
    // one (size -1 or less) means the partial file is read in full.
    const QByteArray sum = (r.digest && r.digest->size() == size)
            ? r.digest->hex() : lmCalcFileSha1(r.partial);
    r.digest.reset();
    // The file stays open, and so held, until it is placed or gone: no
    // other download cuts or takes it in between.
    int code = LmTransTask::NoError;
    // Both sides are lower-case hex, compared as Latin-1 bytes.
    if (sum.isEmpty() || sum != hashid.toLatin1()) {
        // Bytes of no use: the next start fetches them all again.
        QFile::remove(r.partial);
        code = LmTransTask::VerifyChecksumError;
    } else if (std::rename(QFile::encodeName(r.partial).constData(), QFile::encodeName(path).constData()) != 0) {
        // Replaces whatever has the name (a link itself, never its target)
        // in one step: the name holds the old file or the verified bytes.
        qWarning() << "rename local file error:" << r.partial << path << qt_error_string(errno);
        code = LmTransTask::WriteDataError;
    } else {
        // The stat is taken from the still-open descriptor, so it is that of the file now at the
        // path. taskStateChanged registers the file with it.
        const LmFileStat file = LmFileStat::ofDescriptor(r.local->handle());
        std::lock_guard<std::mutex> lock(mutex);
        placed = true;
        placedStat = file;
    }
    r.local->close();
    return code;
}

bool LmTransTaskPrivate::openLocal(Run& r)
{
    bool opened;
    QString reason;
    if (download) {
        // QFile adopts the descriptor with AutoCloseHandle, so from then on closing the QFile
        // closes it.
        const int fd = openPartialFile(QFile::encodeName(r.partial), &reason);
        opened = fd >= 0 && r.local->open(fd, QIODevice::ReadWrite, QFileDevice::AutoCloseHandle);
        // When QFile could not adopt it, the descriptor is closed here instead.
        if (fd >= 0 && !opened) {
            reason = r.local->errorString();
            ::close(fd);
        }
    } else {
        opened = r.local->open(QIODevice::ReadOnly);
        if (!opened)
            reason = r.local->errorString();
    }
    if (!opened) {
        qWarning() << "open local file error:" << (download ? r.partial : r.local->fileName()) << reason;
        setError(LmTransTask::OpenLocalFileError);
        queueStop(r);
        return false;
    }
    return true;
}

LmTransTaskPrivate::Walk LmTransTaskPrivate::openRemote(Run& r)
{
    // The sign depends only on the secret and the hashid, so one sign serves every host.
    const QByteArray secret = LmAppKey::appSecret();
    const QString appKey = LmAppKey::appKey();
    const QString sign = QString::fromLatin1(
        LmSvcUtil::makeAppSign(secret.constData(), hashid, QString(), QString(), QString()));
    const QIODevice::OpenMode mode = download ? QIODevice::ReadOnly : QIODevice::ReadWrite;
    for (const QString& host : r.hosts) {
        {
            // Checked before each host, so a pause or stop between hosts ends the walk.
            std::lock_guard<std::mutex> lock(mutex);
            if (state != LmTransTask::Running)
                return Left;
            walkingClient = r.remote;
        }
        r.remote->setFileInfo(appKey, sign, hashid, host);
        // For an upload, a host that already has the file counts as opened.
        const bool opened = r.remote->open(mode) || r.remote->error() == LmFTClient::FileAlreadyExists;
        bool left;
        {
            std::lock_guard<std::mutex> lock(mutex);
            walkingClient = nullptr;
            left = state != LmTransTask::Running;
        }
        if (left) {
            // Whatever the host answered, the next run walks again.
            r.remote->close();
            r.remote->unsetError();
            r.remote->resetInterrupt();
            return Left;
        }
        if (opened)
            return Opened;
        qWarning() << "open remote ft file error:" << host << r.remote->errorString();
        // Cleared so that the next host starts without this one's error.
        r.remote->unsetError();
    }
    // Reached only when every host failed.
    setError(LmTransTask::OpenRemoteFileError);
    queueStop(r);
    return Failed;
}

// Positions both files at the bytes already transferred, or at 0 when the
// other side cannot continue there. A download's file then holds exactly
// those bytes: what lies past them (a stale longer file, bytes written after
// the last count before a cut) would spoil the checksum.
void LmTransTaskPrivate::resume(Run& r)
{
    std::unique_lock<std::mutex> lock(mutex);
    // Kept to tell whether a fall back to 0 must be reported as progress.
    const qint64 before = transSize;
    if (r.remote->error() == LmFTClient::FileAlreadyExists)
        return;
    // For example, a count of 5000 with a partial file of 3000 bytes starts again from 0.
    if (download && transSize > 0 && r.local->size() < transSize) {
        qWarning() << "seek local file error:" << transSize << "the file holds" << r.local->size();
        transSize = 0;
    }
    // A count equal to fileSize needs no seeks; the pass then goes straight to finishing.
    if (transSize > 0 && transSize < fileSize) {
        if (!r.local->seek(transSize)) {
            qWarning() << "seek local file error:" << transSize << r.local->errorString();
            transSize = 0;
        } else if (download) {
            if (!r.remote->seek(transSize)) {
                qWarning() << "seek remote file error:" << transSize << r.remote->errorString();
                r.local->seek(0);
                transSize = 0;
            }
        } else if (r.remote->complete(0) < transSize || !r.remote->seek(transSize)) {
            // The host must hold every byte before the count, not merely
            // some run that reaches it.
            qWarning() << "complete remote file error:" << transSize << r.remote->errorString();
            r.local->seek(0);
            transSize = 0;
        }
    }
    // For example, a partial file of 8000 bytes with a count of 5000 is cut to 5000.
    if (download && r.local->size() != transSize && transSize <= fileSize) {
        if (!r.local->resize(transSize)) {
            qWarning() << "resize local file error:" << transSize << r.local->errorString();
            r.local->seek(0);
            transSize = 0;
        }
    }
    if (transSize == 0) {
        r.local->seek(0);
        // Progress 0 is reported only when the count was non-zero before.
        if (before != 0)
            queueProgress(0, fileSize);
    }
    lock.unlock();
    // Outside the lock, since priming the digest reads the file.
    if (download)
        startDigest(r);
}

// Primes the digest with the first transSize bytes of the partial file, then restores the file
// position.
void LmTransTaskPrivate::startDigest(Run& r)
{
    qint64 count;
    {
        std::lock_guard<std::mutex> lock(mutex);
        count = transSize;
    }
    r.digest.reset(new Digest);
    const qint64 pos = r.local->pos();
    bool ok = r.local->seek(0);
    char block[16384];
    for (qint64 left = count; ok && left > 0;) {
        const qint64 n = r.local->read(block, qMin<qint64>(sizeof(block), left));
        // A short or failed read ends the loop with ok false.
        ok = n > 0 && r.digest->add(block, n);
        left -= n;
    }
    // Without it the check reads the whole file at the end.
    if (!ok)
        r.digest.reset();
    if (!r.local->seek(pos)) {
        qWarning() << "seek local file error:" << pos << r.local->errorString();
        r.digest.reset();
    }
}

// Copies blocks until the count reaches the total or the slice time passes. Only the count is
// written back.
bool LmTransTaskPrivate::copySlice(Run& r)
{
    QIODevice* source = download ? static_cast<QIODevice*>(r.remote) : r.local;
    QIODevice* destination = download ? static_cast<QIODevice*>(r.local) : r.remote;
    qint64 total;
    qint64 count;
    {
        std::lock_guard<std::mutex> lock(mutex);
        total = fileSize;
        count = transSize;
    }
    const qint64 first = count;
    const int slice = g_sliceMsecs.load(std::memory_order_relaxed);
    QElapsedTimer timer;
    timer.start();
    char block[kBlockSize];
    while (count < total) {
        // The block is capped at what remains: for 2500 bytes to go the reads are 1024, 1024 and
        // 452.
        const qint64 n = source->read(block, qMin<qint64>(kBlockSize, total - count));
        if (n <= 0) {
            setError(LmTransTask::ReadDataError);
            return false;
        }
        if (destination->write(block, n) != n) {
            setError(LmTransTask::WriteDataError);
            return false;
        }
        // A digest that fails is dropped, and placeDownload falls back to reading the file.
        if (r.digest && !r.digest->add(block, n))
            r.digest.reset();
        count += n;
        if (timer.elapsed() >= slice)
            break;
    }
    // What the count says is on disk is on disk, so a restart can resume.
    if (download && !r.local->flush()) {
        setError(LmTransTask::WriteDataError);
        return false;
    }
    // The count and the progress signal change only when bytes moved.
    if (count != first) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            transSize = count;
        }
        queueProgress(count, total);
    }
    return true;
}

// ---------------------------------------------------------------------------
// LmTransTask

LmTransTask::LmTransTask(const QString& hashid, const QString& name, const QString& filePath,
                         qint64 fileSize, qint64 transSize, bool download, const QDateTime& created,
                         const QDateTime& updated, int error, QObject* parent)
    : QObject(parent), thread(nullptr), d(new LmTransTaskPrivate(this))
{
    // No thread exists yet, so the fields are set without the mutex.
    d->hashid = hashid;
    d->name = name;
    d->filePath = filePath;
    d->fileSize = fileSize;
    d->transSize = transSize;
    d->download = download;
    d->created = created;
    d->updated = updated;
    d->error = error;
    // A download is done once its bytes are placed, which no stored count
    // shows: started, one whose count is complete checks and places what
    // it holds, or fetches the bytes again.
    d->state = (!download && error == NoError && fileSize > 0 && transSize == fileSize) ? Finished : Idle;
}

LmTransTask::~LmTransTask()
{
    if (thread) {
        {
            // A running loop ends at its next pass, not when the file is done.
            std::lock_guard<std::mutex> lock(d->mutex);
            // Paused or idle tasks have no pass to run; their thread just quits.
            if (d->state == Starting || d->state == Running || d->state == Pausing)
                d->state = Stopping;
            d->interruptWalk();
        }
        // The thread's event loop ends once run() returns; waiting blocks here until then.
        thread->quit();
        thread->wait();
        // Pairs with the hand-off at the end of run().
        lmThreadTakeOver(d);
        delete thread;
    }
    delete d;
}

QString LmTransTask::hashid() const { return d->hashid; }
QString LmTransTask::name() const { return d->name; }
bool LmTransTask::download() const { return d->download; }
QDateTime LmTransTask::created() const { return d->created; }

QString LmTransTask::filePath() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->filePath;
}

qint64 LmTransTask::fileSize() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->fileSize;
}

qint64 LmTransTask::transSize() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->transSize;
}

QDateTime LmTransTask::updated() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->updated;
}

int LmTransTask::state() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    // An error overrides state: a Stopped task with ReadDataError reports Failed.
    return d->error != NoError ? int(Failed) : d->state;
}

int LmTransTask::error() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->error;
}

bool LmTransTask::hasError() const
{
    return error() != NoError;
}

QString LmTransTask::errorString() const
{
    const int code = error();
    switch (code) {
    case NoError: return QString();
    case QueryFileInfoError: return tr("query file info failed");
    case OpenLocalFileError: return tr("open local file failed");
    case OpenRemoteFileError: return tr("open remote file failed");
    case ReadDataError: return tr("read data error");
    case WriteDataError: return tr("write data error");
    case FinishTransferError: return tr("finish transfer error");
    case VerifyChecksumError: return tr("verify checksum failed");
    default:
        qWarning() << "unknown trans task error:" << code;
        return QString();
    }
}

// Caches the extension under the lock: "a.b.epub" gives "epub". A path with no dot gives empty,
// and it is looked up again on each call.
QString LmTransTask::fileFormat() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    if (d->format.isEmpty()) {
        const int dot = d->filePath.lastIndexOf(QLatin1Char('.'));
        if (dot >= 0)
            d->format = d->filePath.mid(dot + 1);
    }
    return d->format;
}

void LmTransTask::joinThread()
{
    // Waits for the thread asked to quit, takes d back and drops a run call still queued for it.
    thread->wait();
    lmThreadTakeOver(d);
    d->quitting = false;
    // A loop queued before the thread quit would run as a second one when
    // the thread starts again.
    QCoreApplication::removePostedEvents(d, QEvent::MetaCall);
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        d->loopActive = false;
    }
    // State signals and loopEnded that the thread queued for the task are delivered now, in order,
    // before a restart.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
}

void LmTransTask::start()
{
    // The thread of a stop without waiting may still be quitting: starting
    // it then would change nothing and leave the task in Starting.
    if (thread && d->quitting)
        joinThread();
    bool queueLoop;
    {
        std::unique_lock<std::mutex> lock(d->mutex);
        if (d->state == Starting || d->state == Running)
            return;
        if (d->state == Finished) {
            lock.unlock();
            emit stateChanged(Finished);
            return;
        }
        // These errors mean the bytes cannot be trusted, so the next run begins from 0.
        if (d->error == FinishTransferError || d->error == VerifyChecksumError)
            d->transSize = 0;
        d->state = Starting;
        d->error = NoError;
        // A loopEnded of an earlier loop is ignored from now on.
        ++d->generation;
        // A loop still active picks up Starting itself; only otherwise is a new run queued.
        queueLoop = !d->loopActive;
        d->loopActive = true;
    }
    emit stateChanged(Starting);
    if (!thread) {
        thread = new QThread(this);
        thread->setObjectName(QStringLiteral("LmTransTask"));
        // Moved once, so every queued run executes on this thread.
        d->moveToThread(thread);
    }
    // Has no effect while the thread runs. After joinThread it starts the thread again.
    thread->start();
    if (queueLoop)
        QMetaObject::invokeMethod(d, "run", Qt::QueuedConnection);
}

void LmTransTask::loopEnded(uint generation)
{
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        // Started again since: this loop's end settles nothing now.
        if (generation != d->generation)
            return;
    }
    // Waits, since this loop has already ended and its thread only needs joining.
    stop(true);
}

void LmTransTask::pause()
{
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        // The thread keeps running: the loop settles Paused at its next iteration, and a later
        // start() resumes it.
        if (d->state != Starting && d->state != Running)
            return;
        d->state = Pausing;
        d->interruptWalk();
    }
    emit stateChanged(Pausing);
}

void LmTransTask::stop(bool wait)
{
    bool loop;
    if (!requestStop(&loop))
        return;
    // Without a loop nothing else would settle the state.
    if (wait || !loop)
        settleStop();
}

bool LmTransTask::requestStop(bool* loop)
{
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        if (!isActive(d->state))
            return false;
        d->state = Stopping;
        *loop = d->loopActive;
        d->interruptWalk();
    }
    emit stateChanged(Stopping);
    if (thread) {
        thread->quit();
        // Recorded so that a later start() or settleStop() joins the thread first.
        d->quitting = true;
    }
    return true;
}

void LmTransTask::settleStop()
{
    if (thread && d->quitting)
        joinThread();
    int settled;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        // Started again meanwhile (by a listener of the signals).
        if (d->state != Stopping && d->state != Stopped)
            return;
        // A download stopped before its bytes were placed is not done.
        settled = (d->error == NoError && d->fileSize > 0 && d->transSize >= d->fileSize
                   && (!d->download || d->placed)) ? Finished : Stopped;
        if (settled == d->state)
            return;
        d->state = settled;
    }
    emit stateChanged(settled);
}

// ---------------------------------------------------------------------------
// LmTransTasks

LmTransTasks::LmTransTasks(QObject* parent) : QObject(parent)
{
}

LmTransTasks::~LmTransTasks()
{
    const QList<LmTransTask*> tasks = m_tasks;
    // Every task is stopped and waited for before the list drops its references.
    LmTransTaskPrivate::stopAll(tasks);
    for (LmTransTask* task : tasks) {
        task->disconnect(this);
        task->release();
    }
}

// Fills up to maxCount started tasks in list order: with 5 allowed and 3 started, the first two
// Idle tasks start. Failed tasks report Failed, so they are skipped.
int LmTransTasks::startTasks(int maxCount)
{
    int n = maxCount - startedCount();
    if (n <= 0)
        return 0;
    int count = 0;
    const QList<LmTransTask*> tasks = m_tasks;
    for (LmTransTask* task : tasks) {
        if (count >= n)
            break;
        if (task->state() == LmTransTask::Idle) {
            task->start();
            ++count;
        }
    }
    return count;
}

void LmTransTasks::insert(int index, LmTransTask* task)
{
    emit tasksAboutToBeInserted(index, index);
    // The list's own reference, released in removeAt, clear or the destructor.
    task->ref.ref();
    m_tasks.insert(index, task);
    afterAddTask(task);
    emit tasksInserted(index, index);
}

void LmTransTasks::append(const QList<LmTransTaskPtr>& tasks)
{
    if (tasks.isEmpty())
        return;
    const int first = m_tasks.size();
    // One pair of signals for the whole range: three tasks added to a list of two give rows 2 to
    // 4.
    const int last = first + tasks.size() - 1;
    emit tasksAboutToBeInserted(first, last);
    for (const LmTransTaskPtr& task : tasks) {
        task->ref.ref();
        m_tasks.append(task.data());
        afterAddTask(task.data());
    }
    emit tasksInserted(first, last);
}

void LmTransTasks::removeAt(int index)
{
    emit tasksAboutToBeRemoved(index, index);
    LmTransTask* task = m_tasks.takeAt(index);
    preRemoveTask(task);
    task->release();
    emit tasksRemoved(index, index);
}

bool LmTransTasks::removeOne(LmTransTask* task)
{
    const int index = m_tasks.indexOf(task);
    if (index < 0)
        return false;
    removeAt(index);
    return true;
}

void LmTransTasks::clear()
{
    if (m_tasks.isEmpty())
        return;
    const int last = m_tasks.size() - 1;
    emit tasksAboutToBeRemoved(0, last);
    const QList<LmTransTask*> tasks = m_tasks;
    m_tasks.clear();
    for (LmTransTask* task : tasks) {
        preRemoveTask(task);
        task->release();
    }
    // clear() drops the started set directly, since preRemoveTask already removed each task from
    // it.
    m_started.clear();
    emit tasksRemoved(0, last);
}

void LmTransTasks::afterAddTask(LmTransTask* task)
{
    // A later task of the same hashid takes over the index entry.
    m_byHashid.insert(task->hashid(), task);
    const int state = task->state();
    if (state == LmTransTask::Starting || state == LmTransTask::Running)
        m_started.insert(task);
    connect(task, SIGNAL(stateChanged(int)), this, SLOT(taskStateChanged(int)));
    connect(task, SIGNAL(configChanged()), this, SLOT(taskConfigChanged()));
    connect(task, SIGNAL(progress(int,int)), this, SLOT(taskProgress(int,int)));
}

void LmTransTasks::preRemoveTask(LmTransTask* task)
{
    auto it = m_byHashid.find(task->hashid());
    // Removed only when the entry names this task, so a duplicate's entry survives.
    if (it != m_byHashid.end() && it.value() == task)
        m_byHashid.erase(it);
    m_started.remove(task);
    task->disconnect(this);
}

void LmTransTasks::taskStateChanged(int state)
{
    LmTransTask* task = qobject_cast<LmTransTask*>(sender());
    if (!task)
        return;
    // Keeps the started set current for startedCount and startTasks.
    if (state == LmTransTask::Starting || state == LmTransTask::Running)
        m_started.insert(task);
    else
        m_started.remove(task);
    emit taskStateChanged(task, state);
}

void LmTransTasks::taskConfigChanged()
{
    if (LmTransTask* task = qobject_cast<LmTransTask*>(sender()))
        emit taskConfigChanged(task);
}

void LmTransTasks::taskProgress(int progress, int total)
{
    if (LmTransTask* task = qobject_cast<LmTransTask*>(sender()))
        emit taskProgress(task, progress, total);
}

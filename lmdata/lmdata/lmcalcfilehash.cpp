/*
 * Hashes a file with SHA-1 on a pool thread. run takes the object over from its creating thread,
 * computes the digest in hash, emits finished with the hex result, then hands the object back
 * before deleteLater. The read loop checks the atomic cancelled flag before each block, emits
 * progress with the bytes read since the last report at most every half second, and calls the test
 * hook after each block. An open, size, read or digest failure, a size change during reading, or a
 * cancellation each yields an empty result.
 */
#include "lmcalcfilehash.h"
#include "lmcalcfilehash_p.h"

#include <lmcore/lmthreadcheck.h>

#include <QDebug>
#include <QElapsedTimer>
#include <QFile>

#include <openssl/evp.h>

#include <atomic>
#include <climits>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Bytes per read; also the size of the stack buffer in hash.
const int kReadSize = 10240;
const int kReportMsecs = 500;

struct MdCtxDeleter
{
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Lets blockRead skip the mutex when no hook is set; it is written under g_hookMutex together with
// g_hook.
std::atomic<bool> g_hooked{false};
std::mutex g_hookMutex;
std::function<void(const QString&, qint64)> g_hook;

void blockRead(const QString& path, qint64 read)
{
    if (!g_hooked.load(std::memory_order_relaxed))
        return;
    // The hook is copied under the lock and called outside it, so a hook that calls
    // lmSetCalcFileHashHook does not deadlock and a concurrent reset cannot destroy the function
    // while it runs.
    std::function<void(const QString&, qint64)> hook;
    {
        std::lock_guard<std::mutex> lock(g_hookMutex);
        hook = g_hook;
    }
    if (hook)
        hook(path, read);
}

// Opens a regular file for reading; a FIFO or a device at the name is
// refused rather than waited on.
bool openRegular(QFile& file, const QString& path)
{
    // O_NONBLOCK keeps open from waiting on a FIFO that has no writer. The type is then checked on
    // the opened descriptor, so the name cannot be swapped between the check and the open.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    // On any failure the descriptor is closed here; once QFile has it, AutoCloseHandle closes it
    // along with the file.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)
        || !file.open(fd, QIODevice::ReadOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    return true;
}

} // namespace

void lmSetCalcFileHashHook(std::function<void(const QString& path, qint64 read)> hook)
{
    std::lock_guard<std::mutex> lock(g_hookMutex);
    g_hooked = bool(hook);
    g_hook = std::move(hook);
}

LmCalcFileHash::LmCalcFileHash(const QString& filePath, QObject* parent)
    : QObject(parent), filePath(filePath), cancelled(false)
{
    // Keeps QThreadPool from deleting the object after run returns; deleteLater at the end of run
    // does that instead.
    setAutoDelete(false);
    // Next stop: a pool thread.
    lmThreadHandOff(this);
}

LmCalcFileHash::~LmCalcFileHash()
{
    // Back from the pool thread through deleteLater.
    lmThreadTakeOver(this);
}

void LmCalcFileHash::cancel()
{
    cancelled = true;
}

void LmCalcFileHash::run()
{
    // The hand-offs bracket the work on the pool thread. The object is handed back before
    // deleteLater, so the destructor can take it over again on the creating thread.
    lmThreadTakeOver(this);
    const QByteArray hashid = hash();
    emit finished(hashid);
    lmThreadHandOff(this);
    deleteLater();
}

QByteArray LmCalcFileHash::hash()
{
    QFile file;
    if (!openRegular(file, filePath)) {
        qWarning() << "LmCalcFileHash: open file failed:" << filePath;
        return QByteArray();
    }
    const qint64 size = file.size();
    // Empty files are refused, so an empty hashid never names a file.
    if (size <= 0) {
        qWarning() << "LmCalcFileHash: invalid file size:" << filePath << size;
        return QByteArray();
    }
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1) {
        qWarning() << "LmCalcFileHash: digest unavailable";
        return QByteArray();
    }
    QElapsedTimer timer;
    timer.start();
    qint64 pending = 0;
    qint64 total = 0;
    qint64 n = 0;
    char block[kReadSize];
    while (!cancelled) {
        n = file.read(block, kReadSize);
        if (n <= 0)
            break;
        EVP_DigestUpdate(ctx.get(), block, size_t(n));
        pending += n;
        total += n;
        blockRead(filePath, total);
        // pending gathers the bytes since the last report and is clamped to INT_MAX for the int
        // signal; with 10240-byte blocks, a report after 600 ms of reading carries every block
        // read in that time.
        if (timer.elapsed() > kReportMsecs) {
            emit progress(int(qMin<qint64>(pending, INT_MAX)));
            timer.restart();
            pending = 0;
        }
    }
    file.close();
    if (cancelled)
        return QByteArray();
    // A digest of part of the file names no file.
    if (n < 0) {
        qWarning() << "LmCalcFileHash: read error:" << filePath << file.errorString();
        return QByteArray();
    }
    // Compares the bytes read with the size taken before reading, so a file that grew or shrank
    // meanwhile gets no hashid.
    if (total != size) {
        qWarning() << "LmCalcFileHash: size changed while reading:" << filePath << size << total;
        return QByteArray();
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1)
        return QByteArray();
    // SHA-1 yields 20 bytes, so toHex gives 40 lower-case hex digits.
    return QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex();
}

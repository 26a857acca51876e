/*
 * Encrypts and decrypts short texts with AES-256-GCM under a per-user key file. loadKey checks the
 * key directory and file with lstat, fstat and O_NOFOLLOW, and creates them when protecting;
 * createKey writes a random key through a temporary file and a hard link. protectWith lays out the
 * version byte, a random nonce, the ciphertext and the tag in one buffer and Base64-encodes it.
 * unprotectWith accepts only ASCII Base64, splits the decoded bytes at the same offsets and
 * decrypts; aesGcm serves both directions. Status starts as NoKey and becomes NotAuthentic once a
 * key is loaded, so its last value tells which stage failed.
 */
#include "lmdataprotect_p.h"

#include <lmcore/lmcoreutil.h>

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Layout sizes: 32-byte AES-256 key, 12-byte GCM nonce, 16-byte tag. A blob of an n-byte UTF-8
// text decodes to 1 + 12 + n + 16 bytes, for example 34 bytes for a 5-byte text.
const int kKeySize = 32;
const int kNonceSize = 12;
const int kTagSize = 16;
const char kVersion = 1;

// Key bytes that are wiped when they go out of scope.
struct KeyBytes
{
    unsigned char data[kKeySize];
    // OPENSSL_cleanse is used rather than memset so that the wipe is not optimised away.
    ~KeyBytes() { OPENSSL_cleanse(data, sizeof data); }
};

// Clear text that is wiped when it goes out of scope.
struct ClearBytes
{
    QByteArray data;
    // Skipped when empty, where there are no bytes to wipe.
    ~ClearBytes()
    {
        if (!data.isEmpty())
            OPENSSL_cleanse(data.data(), size_t(data.size()));
    }
};

struct CipherCtx
{
    // May be null if allocation fails; aesGcm checks it before any use.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// Missing lets loadKey create the item; Refused means it exists, or could not be examined, and
// must not be used.
enum class Found { Ok, Missing, Refused };

QString keyDirPath()
{
    const QString base = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    // An empty base location gives an empty path, which loadKey and keyFilePath treat as no key.
    return base.isEmpty() ? QString() : base + QLatin1String("/protect");
}

QString errnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// The checks shared by the key file and its directory: the user's own, no
// group or other permission bits.
bool privateToUser(const struct stat& st, const QString& path)
{
    if (st.st_uid != geteuid()) {
        qWarning() << "data key not owned by the user:" << path;
        return false;
    }
    // 077 covers every group and other permission bit; for example, mode 0640 is refused and 0600
    // passes.
    if (st.st_mode & 077) {
        qWarning() << "data key open to other users:" << path;
        return false;
    }
    return true;
}

Found checkDir(const QString& path)
{
    struct stat st;
    // lstat reports a symbolic link as a link instead of following it to its target.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) {
        if (errno == ENOENT)
            return Found::Missing;
        qWarning() << "data key directory unusable:" << path << errnoText();
        return Found::Refused;
    }
    if (S_ISLNK(st.st_mode)) {
        qWarning() << "data key is a symbolic link:" << path;
        return Found::Refused;
    }
    if (!S_ISDIR(st.st_mode)) {
        qWarning() << "data key directory is not a directory:" << path;
        return Found::Refused;
    }
    return privateToUser(st, path) ? Found::Ok : Found::Refused;
}

// Reads or writes (io is ::read or ::write) until size bytes went through;
// false on an error or a short file.
template<class Io, class Byte>
bool transferAll(Io io, int fd, Byte* data, int size)
{
    int done = 0;
    while (done < size) {
        const ssize_t n = io(fd, data + done, size_t(size - done));
        // A call interrupted by a signal is retried. A zero return (end of file on a read) counts
        // as failure, because the key must be read whole.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += int(n);
    }
    return true;
}

Found readKey(const QString& path, KeyBytes* key)
{
    // O_NOFOLLOW makes open fail with ELOOP on a symbolic link. The checks below use fstat on the
    // open descriptor, so they test the very file that is read.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return Found::Missing;
        if (errno == ELOOP)
            qWarning() << "data key is a symbolic link:" << path;
        else
            qWarning() << "data key unreadable:" << path << errnoText();
        return Found::Refused;
    }
    struct stat st;
    // Stays Refused unless every check passes and all 32 bytes are read; each failing check logs
    // its own warning, and privateToUser logs inside itself.
    Found found = Found::Refused;
    if (::fstat(fd, &st) != 0)
        qWarning() << "data key unreadable:" << path << errnoText();
    else if (!S_ISREG(st.st_mode))
        qWarning() << "data key is not a file:" << path;
    else if (!privateToUser(st, path))
        ;
    else if (st.st_size != kKeySize)
        qWarning() << "data key has a wrong size:" << path << qint64(st.st_size);
    else if (!transferAll(::read, fd, key->data, kKeySize))
        qWarning() << "data key unreadable:" << path << errnoText();
    else
        found = Found::Ok;
    ::close(fd);
    return found;
}

// Writes a new key under a temporary name and links it into place, so that
// a reader never sees a partial key and of two processes racing, one wins.
void createKey(const QString& dir, const QString& path)
{
    KeyBytes key;
    if (RAND_bytes(key.data, kKeySize) != 1) {
        qWarning() << "data key: no random bytes for:" << path;
        return;
    }
    QByteArray temp = QFile::encodeName(dir + QLatin1String("/key.XXXXXX"));
    // mkostemp replaces the XXXXXX in temp with the name it created, which link and unlink then
    // use.
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC); // mode 0600
    if (fd < 0) {
        qWarning() << "data key not created:" << path << errnoText();
        return;
    }
    // fchmod sets the mode whatever the umask did, and fsync puts the key on disk before it
    // becomes visible under its final name.
    const bool written = ::fchmod(fd, 0600) == 0 && transferAll(::write, fd, key.data, kKeySize) && ::fsync(fd) == 0;
    if (!written)
        qWarning() << "data key not written:" << path << errnoText();
    ::close(fd);
    // link fails with EEXIST when another process linked its key first; that key stays, and
    // loadKey reads it back, so both processes end up with the same key.
    if (written && ::link(temp.constData(), QFile::encodeName(path).constData()) != 0 && errno != EEXIST)
        qWarning() << "data key not created:" << path << errnoText();
    ::unlink(temp.constData());
    // Syncs the directory so that the new entry and the removal of the temporary name are kept.
    const int dirFd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
}

// Reads the key, making it first when create is set and there is none.
bool loadKey(bool create, KeyBytes* key)
{
    const QString dir = keyDirPath();
    if (dir.isEmpty()) {
        qWarning() << "data key: no application data directory";
        return false;
    }
    const QString path = dir + QLatin1String("/key");
    Found found = checkDir(dir);
    if (found == Found::Missing) {
        if (!create)
            return false;
        // Parent directories get default modes; only the protect directory gets 0700. It is
        // checked again afterwards, so one that another process made at the same moment (EEXIST)
        // is still verified.
        QDir().mkpath(QFileInfo(dir).path());
        if (::mkdir(QFile::encodeName(dir).constData(), 0700) != 0 && errno != EEXIST) {
            qWarning() << "data key directory not created:" << dir << errnoText();
            return false;
        }
        found = checkDir(dir);
    }
    if (found != Found::Ok)
        return false;
    found = readKey(path, key);
    // If createKey failed, it has logged why and this second read reports Missing, so loading
    // fails.
    if (found == Found::Missing && create) {
        createKey(dir, path);
        found = readKey(path, key);
    }
    return found == Found::Ok;
}

// AES-256-GCM over size bytes of in into out (as many bytes); encrypting
// writes the tag, decrypting checks it. False on any failure, a tag that
// does not authenticate included.
bool aesGcm(bool encrypt, const KeyBytes& key, const unsigned char* nonce, const QByteArray& associatedData,
            const unsigned char* in, int size, unsigned char* out, unsigned char* tag)
{
    // The first init picks the cipher so the nonce length can be set before key and nonce are
    // given in the second. Associated data goes in with a null output. When decrypting, the
    // expected tag is set before the final call, which fails on a mismatch; when encrypting, the
    // tag is read after it. GCM output is as long as its input.
    CipherCtx c;
    int len = 0;
    int tail = 0;
    const int enc = encrypt ? 1 : 0;
    return c.ctx
        && EVP_CipherInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) == 1
        && EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1
        && EVP_CipherInit_ex(c.ctx, nullptr, nullptr, key.data, nonce, enc) == 1
        && EVP_CipherUpdate(c.ctx, nullptr, &len,
                            reinterpret_cast<const unsigned char*>(associatedData.constData()),
                            associatedData.size()) == 1
        && EVP_CipherUpdate(c.ctx, out, &len, in, size) == 1
        && (encrypt || EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1)
        && EVP_CipherFinal_ex(c.ctx, out + len, &tail) == 1
        && (!encrypt || EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, tag) == 1);
}

void setStatus(LmDataProtect::Status* status, LmDataProtect::Status value)
{
    if (status)
        *status = value;
}

} // namespace

QString LmDataProtect::protect(const QString& text, Status* status)
{
    // Binds each blob to this device's id as associated data.
    return protectWith(text, lmGetDeviceId(), status);
}

QString LmDataProtect::unprotect(const QString& blob, Status* status)
{
    return unprotectWith(blob, lmGetDeviceId(), status);
}

QString LmDataProtect::protectWith(const QString& text, const QByteArray& associatedData, Status* status)
{
    // NoKey stays set for every failure before encryption completes, including a missing source of
    // random bytes.
    setStatus(status, NoKey);
    if (text.isEmpty()) {
        setStatus(status, Ok);
        // An empty but non-null string, so that it differs from the null string returned on
        // failure.
        return QString::fromLatin1("");
    }
    KeyBytes key;
    if (!loadKey(true, &key))
        return QString();

    ClearBytes plain{text.toUtf8()};
    // For example, a 5-byte UTF-8 text gives 34 bytes here, which encode to 48 Base64 characters.
    QByteArray out(1 + kNonceSize + plain.data.size() + kTagSize, Qt::Uninitialized);
    unsigned char* bytes = reinterpret_cast<unsigned char*>(out.data());
    bytes[0] = kVersion;
    unsigned char* nonce = bytes + 1;
    unsigned char* cipher = nonce + kNonceSize;
    unsigned char* tag = cipher + plain.data.size();
    // Each call takes a fresh random nonce, because GCM must never use one nonce twice with the
    // same key.
    if (RAND_bytes(nonce, kNonceSize) != 1) {
        qWarning() << "protect: no random bytes";
        return QString();
    }
    const bool ok = aesGcm(true, key, nonce, associatedData,
                           reinterpret_cast<const unsigned char*>(plain.data.constData()),
                           plain.data.size(), cipher, tag);
    if (!ok) {
        qWarning() << "protect: encryption failed";
        return QString();
    }
    setStatus(status, Ok);
    return QString::fromLatin1(out.toBase64());
}

QString LmDataProtect::unprotectWith(const QString& blob, const QByteArray& associatedData, Status* status)
{
    setStatus(status, NoKey);
    if (blob.isEmpty()) {
        setStatus(status, Ok);
        return QString::fromLatin1("");
    }
    KeyBytes key;
    // false: decryption never creates a key, so a missing key leaves the status at NoKey.
    if (!loadKey(false, &key))
        return QString();

    // From here on, any failure is due to the blob.
    setStatus(status, NotAuthentic);
    // Checked first because toLatin1 would turn characters beyond Latin-1 into '?' rather than
    // fail.
    for (QChar ch : blob) {
        if (ch.unicode() > 0x7f)
            return QString();
    }
    const QByteArray::FromBase64Result decoded =
        QByteArray::fromBase64Encoding(blob.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return QString();
    const QByteArray& in = decoded.decoded;
    // For example, a 29-byte decoded blob gives cipherSize 0, the empty text; anything shorter is
    // refused.
    const int cipherSize = in.size() - 1 - kNonceSize - kTagSize;
    if (cipherSize < 0 || in.at(0) != kVersion)
        return QString();
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(in.constData());
    const unsigned char* nonce = bytes + 1;
    const unsigned char* cipher = nonce + kNonceSize;
    const unsigned char* tag = cipher + cipherSize;

    ClearBytes plain{QByteArray(cipherSize, Qt::Uninitialized)};
    // const_cast only fits EVP's tag parameter; decryption reads the tag and does not write it.
    const bool ok = aesGcm(false, key, nonce, associatedData, cipher, cipherSize,
                           reinterpret_cast<unsigned char*>(plain.data.data()),
                           const_cast<unsigned char*>(tag));
    if (!ok)
        return QString();
    setStatus(status, Ok);
    QString text = QString::fromUtf8(plain.data);
    // Keeps a successful result non-null, since a null string marks failure.
    if (text.isNull())
        text = QString::fromLatin1("");
    return text;
}

QString LmDataProtect::keyFilePath()
{
    // The same location loadKey uses; empty when no application data directory is known.
    const QString dir = keyDirPath();
    return dir.isEmpty() ? QString() : dir + QLatin1String("/key");
}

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

const int kKeySize = 32;
const int kNonceSize = 12;
const int kTagSize = 16;
const char kVersion = 1;

// Key bytes that are wiped when they go out of scope.
struct KeyBytes
{
    unsigned char data[kKeySize];
    ~KeyBytes() { OPENSSL_cleanse(data, sizeof data); }
};

// Clear text that is wiped when it goes out of scope.
struct ClearBytes
{
    QByteArray data;
    ~ClearBytes()
    {
        if (!data.isEmpty())
            OPENSSL_cleanse(data.data(), size_t(data.size()));
    }
};

struct CipherCtx
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

enum class Found { Ok, Missing, Refused };

QString keyDirPath()
{
    const QString base = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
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
    if (st.st_mode & 077) {
        qWarning() << "data key open to other users:" << path;
        return false;
    }
    return true;
}

Found checkDir(const QString& path)
{
    struct stat st;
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

bool readAll(int fd, unsigned char* data, int size)
{
    int done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, data + done, size_t(size - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += int(n);
    }
    return true;
}

bool writeAll(int fd, const unsigned char* data, int size)
{
    int done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size_t(size - done));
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
    Found found = Found::Refused;
    if (::fstat(fd, &st) != 0)
        qWarning() << "data key unreadable:" << path << errnoText();
    else if (!S_ISREG(st.st_mode))
        qWarning() << "data key is not a file:" << path;
    else if (!privateToUser(st, path))
        ;
    else if (st.st_size != kKeySize)
        qWarning() << "data key has a wrong size:" << path << qint64(st.st_size);
    else if (!readAll(fd, key->data, kKeySize))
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
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC); // mode 0600
    if (fd < 0) {
        qWarning() << "data key not created:" << path << errnoText();
        return;
    }
    const bool written = ::fchmod(fd, 0600) == 0 && writeAll(fd, key.data, kKeySize) && ::fsync(fd) == 0;
    if (!written)
        qWarning() << "data key not written:" << path << errnoText();
    ::close(fd);
    if (written && ::link(temp.constData(), QFile::encodeName(path).constData()) != 0 && errno != EEXIST)
        qWarning() << "data key not created:" << path << errnoText();
    ::unlink(temp.constData());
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
    if (found == Found::Missing && create) {
        createKey(dir, path);
        found = readKey(path, key);
    }
    return found == Found::Ok;
}

void setStatus(LmDataProtect::Status* status, LmDataProtect::Status value)
{
    if (status)
        *status = value;
}

} // namespace

QString LmDataProtect::protect(const QString& text, Status* status)
{
    return protectWith(text, lmGetDeviceId(), status);
}

QString LmDataProtect::unprotect(const QString& blob, Status* status)
{
    return unprotectWith(blob, lmGetDeviceId(), status);
}

QString LmDataProtect::protectWith(const QString& text, const QByteArray& associatedData, Status* status)
{
    setStatus(status, NoKey);
    if (text.isEmpty()) {
        setStatus(status, Ok);
        return QString::fromLatin1("");
    }
    KeyBytes key;
    if (!loadKey(true, &key))
        return QString();

    ClearBytes plain{text.toUtf8()};
    QByteArray out(1 + kNonceSize + plain.data.size() + kTagSize, Qt::Uninitialized);
    unsigned char* bytes = reinterpret_cast<unsigned char*>(out.data());
    bytes[0] = kVersion;
    unsigned char* nonce = bytes + 1;
    unsigned char* cipher = nonce + kNonceSize;
    unsigned char* tag = cipher + plain.data.size();
    if (RAND_bytes(nonce, kNonceSize) != 1) {
        qWarning() << "protect: no random bytes";
        return QString();
    }
    CipherCtx c;
    int len = 0;
    int tail = 0;
    const bool ok = c.ctx
        && EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1
        && EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1
        && EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.data, nonce) == 1
        && EVP_EncryptUpdate(c.ctx, nullptr, &len,
                             reinterpret_cast<const unsigned char*>(associatedData.constData()),
                             associatedData.size()) == 1
        && EVP_EncryptUpdate(c.ctx, cipher, &len,
                             reinterpret_cast<const unsigned char*>(plain.data.constData()),
                             plain.data.size()) == 1
        && EVP_EncryptFinal_ex(c.ctx, cipher + len, &tail) == 1
        && EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, tag) == 1;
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
    if (!loadKey(false, &key))
        return QString();

    setStatus(status, NotAuthentic);
    for (QChar ch : blob) {
        if (ch.unicode() > 0x7f)
            return QString();
    }
    const QByteArray::FromBase64Result decoded =
        QByteArray::fromBase64Encoding(blob.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return QString();
    const QByteArray& in = decoded.decoded;
    const int cipherSize = in.size() - 1 - kNonceSize - kTagSize;
    if (cipherSize < 0 || in.at(0) != kVersion)
        return QString();
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(in.constData());
    const unsigned char* nonce = bytes + 1;
    const unsigned char* cipher = nonce + kNonceSize;
    const unsigned char* tag = cipher + cipherSize;

    ClearBytes plain{QByteArray(cipherSize, Qt::Uninitialized)};
    CipherCtx c;
    int len = 0;
    int tail = 0;
    const bool ok = c.ctx
        && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1
        && EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1
        && EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.data, nonce) == 1
        && EVP_DecryptUpdate(c.ctx, nullptr, &len,
                             reinterpret_cast<const unsigned char*>(associatedData.constData()),
                             associatedData.size()) == 1
        && EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(plain.data.data()), &len,
                             cipher, cipherSize) == 1
        && EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, const_cast<unsigned char*>(tag)) == 1
        && EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(plain.data.data()) + len, &tail) == 1;
    if (!ok)
        return QString();
    setStatus(status, Ok);
    QString text = QString::fromUtf8(plain.data);
    if (text.isNull())
        text = QString::fromLatin1("");
    return text;
}

QString LmDataProtect::keyFilePath()
{
    const QString dir = keyDirPath();
    return dir.isEmpty() ? QString() : dir + QLatin1String("/key");
}

#include "lmcoreutil.h"
#include "lmdeviceinfo.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QFile>
#include <QIODevice>
#include <QSysInfo>

#include <openssl/evp.h>

#include <memory>


namespace {

const int HashBlockSize = 4096;

struct MdCtxDeleter
{
    void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};

} // namespace

QByteArray lmCalcFileSha1(QIODevice *device)
{
    if (!device || !device->isReadable()) {
        qWarning("%s:device not readable", Q_FUNC_INFO);
        return QByteArray();
    }
    const qint64 size = device->size();
    if (size <= 0) {
        qWarning("%s:invalid size", Q_FUNC_INFO);
        return QByteArray();
    }
    const bool sequential = device->isSequential();
    const qint64 start = sequential ? 0 : device->pos();

    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1) {
        qWarning("%s:digest unavailable", Q_FUNC_INFO);
        return QByteArray();
    }

    char block[HashBlockSize];
    qint64 total = 0;
    qint64 n = 0;
    while ((n = device->read(block, HashBlockSize)) > 0) {
        EVP_DigestUpdate(ctx.get(), block, size_t(n));
        total += n;
    }
    bool complete = true;
    if (n < 0) {
        // A read error part way must not name the file by what came before it.
        qWarning().nospace().noquote() << Q_FUNC_INFO << ":read error: " << device->errorString();
        complete = false;
    } else if (!sequential && total != size - start) {
        // The file was cut short or grew under us: the bytes read are not its content.
        qWarning().nospace() << Q_FUNC_INFO << ":size changed while reading: " << size - start << " " << total;
        complete = false;
    }

    if (sequential || !device->seek(start))
        qWarning("%s:device not seekable", Q_FUNC_INFO);

    if (!complete)
        return QByteArray();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char *>(digest), int(len)).toHex();
}

QByteArray lmCalcFileSha1(const QString &path)
{
    QFile file(path);
    // Unbuffered: the blocks go straight from the kernel into the digest.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        qWarning().noquote().nospace() << Q_FUNC_INFO << ": open file failed: " << path;
        return QByteArray();
    }
    return lmCalcFileSha1(&file);
}

QByteArray lmGetOSName()
{
    return QByteArrayLiteral("Linux");
}

QByteArray lmGetOSVersion()
{
    // The distribution and its release ("debian 12"): the system's name is
    // "Linux" on every one of them, so the release alone says little.
    const QString version = QSysInfo::productVersion();
    if (version.isEmpty() || version == QLatin1String("unknown"))
        return QByteArray();
    const QString type = QSysInfo::productType();
    if (type.isEmpty() || type == QLatin1String("unknown"))
        return version.toUtf8();
    return (type + QLatin1Char(' ') + version).toUtf8();
}

QByteArray lmGetDeviceName()
{
    return QByteArrayLiteral("PC");
}

QByteArray lmGetDeviceId()
{
    // Computed once; concurrent first callers wait for the one value.
    static const QByteArray id = [] {
        const LmDeviceParts parts = lmReadDeviceParts();
        QCryptographicHash md5(QCryptographicHash::Md5);
        md5.addData(parts.adapters);
        md5.addData(parts.processor);
        md5.addData(parts.machine);
        return md5.result().toHex();
    }();
    return id;
}

QByteArray lmCalcDataDeviceSign(const QByteArray &data, const char *salt)
{
    QCryptographicHash md5(QCryptographicHash::Md5);
    md5.addData(data);
    md5.addData(lmGetDeviceId());
    if (salt)
        md5.addData(salt, int(qstrlen(salt)));
    return md5.result().toBase64();
}

QByteArray lmUuidToString(const QUuid &uuid)
{
    return uuid.toByteArray(QUuid::WithoutBraces);
}

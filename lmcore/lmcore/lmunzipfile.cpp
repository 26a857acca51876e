#include "lmunzipfile.h"

#include "lminflate64.h"

#include <QtCore/QHash>
#include <QtCore/QIODevice>
#include <QtCore/QList>
#include <QtCore/QtEndian>

#include <zlib.h>

#include <climits>
#include <cstring>
#include <new>

#if defined(Q_OS_LINUX)
#include <sys/mman.h>
#endif

// The archive's directory is read here directly (end record, ZIP64 end
// record and locator, central directory, local headers); lminflate64
// inflates Deflate (window bits -15) and Deflate64 (-16) entries, and zlib
// computes the CRC-32 as the output grows.

namespace {

const quint32 LocalHeaderSig = 0x04034b50;
const quint32 CentralHeaderSig = 0x02014b50;
const quint32 EndSig = 0x06054b50;
const quint32 End64Sig = 0x06064b50;
const quint32 End64LocatorSig = 0x07064b50;
const int EndSize = 22;
const int End64Size = 56;
const int End64LocatorSize = 20;
const int CentralHeaderSize = 46;
const int LocalHeaderSize = 30;
const quint64 Max32 = 0xffffffffu;

const qint64 InputChunk = 1 << 20;
// Output room per inflater call: large enough that the inflater writes
// straight into the array, small enough for the CRC to find it cached.
const quint64 OutputSlice = 4 << 20;
// Most output one byte of compressed data can yield: a 258-byte match in
// two bits for Deflate, a 65538-byte match in 18 bits for Deflate64.
const quint64 DeflateRatio = 1032;
const quint64 Deflate64Ratio = 29128;

inline quint16 u16(const uchar *p) { return qFromLittleEndian<quint16>(p); }
inline quint32 u32(const uchar *p) { return qFromLittleEndian<quint32>(p); }
inline quint64 u64(const uchar *p) { return qFromLittleEndian<quint64>(p); }

// Asks for the output array to be backed by large pages where the system
// offers them: a large entry then takes a few hundred page faults rather
// than tens of thousands.
void adviseLargePages(char *data, quint64 size)
{
#if defined(Q_OS_LINUX) && defined(MADV_HUGEPAGE)
    const quintptr huge = 2u << 20;
    const quintptr begin = (quintptr(data) + huge - 1) & ~(huge - 1);
    const quintptr end = (quintptr(data) + size) & ~(huge - 1);
    if (end > begin)
        madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
#else
    Q_UNUSED(data);
    Q_UNUSED(size);
#endif
}

bool readAt(QIODevice *device, qint64 pos, void *data, qint64 size)
{
    if (pos < 0 || size < 0 || size > device->size() - pos || !device->seek(pos))
        return false;
    char *p = static_cast<char *>(data);
    while (size > 0) {
        const qint64 n = device->read(p, size);
        if (n <= 0)
            return false;
        p += n;
        size -= n;
    }
    return true;
}

} // namespace

struct LmUnzipEntry
{
    QString name;
    // As read from the central directory.
    quint16 versionMadeBy = 0;
    quint16 versionNeeded = 0;
    quint16 flags = 0;
    quint16 method = 0;
    quint32 dosDateTime = 0;
    quint32 crc = 0;
    quint64 compressedSize = 0;
    quint64 uncompressedSize = 0;
    quint64 localHeaderOffset = 0;
    // Position in the central directory.
    qint64 dirOffset = -1;
    qint64 number = -1;
};

class LmUnzipFilePrivate
{
public:
    explicit LmUnzipFilePrivate(LmUnzipFile *q) : q(q) {}

    bool readDirectory(QIODevice *dev, int method);
    QByteArray readEntry(const LmUnzipEntry &entry);
    void clearEntries();
    void closeArchive(bool deviceGone);

    LmUnzipFile *q;
    QIODevice *device = nullptr;
    QList<LmUnzipEntry *> entries;
    QHash<QString, LmUnzipEntry *> lookup;
    bool archiveOpen = false;
    qint64 prefix = 0; // bytes in front of the archive (a self-extractor's stub)
};

bool LmUnzipFilePrivate::readDirectory(QIODevice *dev, int method)
{
    const qint64 size = dev->size();
    if (size < EndSize)
        return false;

    // The end record sits in the last 64 KiB + 22 bytes (its comment follows it).
    const qint64 tailSize = qMin<qint64>(size, EndSize + 0xffff);
    const qint64 tailPos = size - tailSize;
    QByteArray tail(int(tailSize), Qt::Uninitialized);
    if (!readAt(dev, tailPos, tail.data(), tailSize))
        return false;
    const uchar *t = reinterpret_cast<const uchar *>(tail.constData());
    qint64 endAt = -1;
    for (qint64 i = tailSize - EndSize; i >= 0; --i) {
        if (t[i] == 'P' && u32(t + i) == EndSig && i + EndSize + u16(t + i + 20) <= tailSize) {
            endAt = i;
            break;
        }
    }
    if (endAt < 0)
        return false;
    const uchar *end = t + endAt;
    const qint64 endPos = tailPos + endAt;
    quint64 disk = u16(end + 4);
    quint64 dirDisk = u16(end + 6);
    quint64 diskCount = u16(end + 8);
    quint64 count = u16(end + 10);
    quint64 dirSize = u32(end + 12);
    quint64 dirOffset = u32(end + 16);
    qint64 dirEnd = endPos; // the directory ends where the (ZIP64) end record begins

    uchar locator[End64LocatorSize];
    if (endPos >= End64LocatorSize
        && readAt(dev, endPos - End64LocatorSize, locator, End64LocatorSize)
        && u32(locator) == End64LocatorSig) {
        // The locator's offset ignores any prefix; without extensible data
        // the record ends right at the locator.
        uchar rec[End64Size];
        const quint64 stated = u64(locator + 8);
        qint64 recPos = -1;
        if (size >= End64Size && stated <= quint64(size - End64Size) && readAt(dev, qint64(stated), rec, End64Size)
            && u32(rec) == End64Sig)
            recPos = qint64(stated);
        else if (endPos - End64LocatorSize - End64Size >= 0
                 && readAt(dev, endPos - End64LocatorSize - End64Size, rec, End64Size)
                 && u32(rec) == End64Sig)
            recPos = endPos - End64LocatorSize - End64Size;
        if (recPos < 0)
            return false;
        disk = u32(rec + 16);
        dirDisk = u32(rec + 20);
        diskCount = u64(rec + 24);
        count = u64(rec + 32);
        dirSize = u64(rec + 40);
        dirOffset = u64(rec + 48);
        dirEnd = recPos;
    }
    if (disk != 0 || dirDisk != 0 || diskCount != count)
        return false; // spanned archives are not read
    if (dirSize > quint64(dirEnd) || dirOffset > quint64(dirEnd) - dirSize)
        return false;
    prefix = dirEnd - qint64(dirSize) - qint64(dirOffset);

    // dirSize is bounded by the device's size.
    if (dirSize > quint64(INT_MAX))
        return false;
    QByteArray dir(int(dirSize), Qt::Uninitialized);
    if (!readAt(dev, dirEnd - qint64(dirSize), dir.data(), dir.size()))
        return false;
    const uchar *base = reinterpret_cast<const uchar *>(dir.constData());
    const quint64 dirLen = quint64(dir.size());

    quint64 pos = 0;
    for (quint64 n = 0; n < count; ++n) {
        if (dirLen - pos < quint64(CentralHeaderSize))
            break;
        const uchar *r = base + pos;
        if (u32(r) != CentralHeaderSig)
            break;
        const quint64 nameLen = u16(r + 28);
        const quint64 extraLen = u16(r + 30);
        const quint64 commentLen = u16(r + 32);
        const quint64 recLen = CentralHeaderSize + nameLen + extraLen + commentLen;
        if (dirLen - pos < recLen)
            break;

        LmUnzipEntry e;
        e.versionMadeBy = u16(r + 4);
        e.versionNeeded = u16(r + 6);
        e.flags = u16(r + 8);
        e.method = u16(r + 10);
        e.dosDateTime = u32(r + 12);
        e.crc = u32(r + 16);
        e.compressedSize = u32(r + 20);
        e.uncompressedSize = u32(r + 24);
        e.localHeaderOffset = u32(r + 42);
        e.dirOffset = qint64(dirOffset + pos);
        e.number = qint64(n);

        // ZIP64 extra field: the 8-byte values of the fields saturated above.
        bool readable = true;
        const uchar *x = r + CentralHeaderSize + nameLen;
        quint64 left = extraLen;
        while (left >= 4) {
            const quint64 id = u16(x);
            const quint64 len = u16(x + 2);
            if (len > left - 4)
                break;
            if (id == 1) {
                const uchar *f = x + 4;
                quint64 fieldLeft = len;
                quint64 *wide[] = {&e.uncompressedSize, &e.compressedSize, &e.localHeaderOffset};
                for (quint64 *v : wide) {
                    if (*v != Max32)
                        continue;
                    if (fieldLeft < 8) {
                        readable = false;
                        break;
                    }
                    *v = u64(f);
                    f += 8;
                    fieldLeft -= 8;
                }
                break;
            }
            x += 4 + len;
            left -= 4 + len;
        }

        if (readable && (method == LmUnzipFile::AnyMethod || e.method == 0 || e.method == method)) {
            // The whole name, however long.
            e.name = QString::fromUtf8(reinterpret_cast<const char *>(r + CentralHeaderSize),
                                       int(nameLen));
            LmUnzipEntry *entry = new LmUnzipEntry(e);
            entries.append(entry);
            lookup.insert(entry->name, entry);
        }
        pos += recLen;
    }
    return true;
}

QByteArray LmUnzipFilePrivate::readEntry(const LmUnzipEntry &e)
{
    // Only the methods decoded here; others (such as 12) are never passed
    // through as if stored. No passwords: encrypted entries are not read.
    if ((e.method != 0 && e.method != 8 && e.method != 9) || (e.flags & 1))
        return QByteArray();
    if (e.uncompressedSize > quint64(INT_MAX))
        return QByteArray();

    const qint64 size = device->size();
    if (e.localHeaderOffset > quint64(size) || qint64(e.localHeaderOffset) > size - prefix)
        return QByteArray();
    const qint64 headerPos = prefix + qint64(e.localHeaderOffset);
    uchar lh[LocalHeaderSize];
    if (!readAt(device, headerPos, lh, LocalHeaderSize) || u32(lh) != LocalHeaderSig
        || u16(lh + 8) != e.method)
        return QByteArray();
    const qint64 dataPos = headerPos + LocalHeaderSize + u16(lh + 26) + u16(lh + 28);
    // The compressed data must lie within the device.
    if (dataPos > size || e.compressedSize > quint64(size - dataPos))
        return QByteArray();

    const quint64 outSize = e.uncompressedSize;
    const quint64 inSize = e.compressedSize;
    QByteArray result;
    if (outSize == 0)
        return result;

    uLong crc = crc32(0, Z_NULL, 0);
    if (e.method == 0) {
        if (inSize < outSize)
            return QByteArray();
        result.resize(int(outSize));
        if (!readAt(device, dataPos, result.data(), qint64(outSize)))
            return QByteArray();
        crc = crc32(crc, reinterpret_cast<const Bytef *>(result.constData()), uInt(outSize));
    } else {
        const bool d64 = e.method == 9;
        // A declared size the data could never produce is corrupt.
        const quint64 ratio = d64 ? Deflate64Ratio : DeflateRatio;
        if ((outSize + ratio - 1) / ratio > inSize)
            return QByteArray();

        // The whole size at once: pages are committed only as the output
        // reaches them, so memory grows only with what the data actually
        // produces.
        result.resize(int(outSize));
        adviseLargePages(result.data(), outSize);

        z_stream zs;
        std::memset(&zs, 0, sizeof zs);
        if (lm_inflateInit2(&zs, d64 ? -16 : -15) != Z_OK)
            return QByteArray();
        zs.next_out = reinterpret_cast<Bytef *>(result.data());

        QByteArray input(int(qMin<quint64>(inSize, InputChunk)), Qt::Uninitialized);
        qint64 inPos = dataPos;
        quint64 inLeft = inSize;
        // Exactly the declared size is read, a slice at a time so that the
        // CRC reads each slice while it is still in the cache. The inflater
        // may still hold output after the last input byte went in, so input
        // running out ends the loop only when a call makes no progress.
        while (zs.total_out < outSize) {
            if (zs.avail_in == 0 && inLeft > 0) {
                const qint64 n = qint64(qMin<quint64>(inLeft, quint64(input.size())));
                if (!readAt(device, inPos, input.data(), n))
                    break;
                zs.next_in = reinterpret_cast<Bytef *>(input.data());
                zs.avail_in = uInt(n);
                inPos += n;
                inLeft -= quint64(n);
            }
            zs.avail_out = uInt(qMin<quint64>(outSize - zs.total_out, OutputSlice));
            const uchar *const slice = zs.next_out;
            const int rc = lm_inflate(&zs, Z_NO_FLUSH);
            crc = crc32(crc, slice, uInt(zs.next_out - slice));
            if (rc != Z_OK)
                break; // the stream ended, is corrupt, or is cut short
        }
        const quint64 produced = zs.total_out;
        lm_inflateEnd(&zs);
        if (produced != outSize)
            return QByteArray();
    }
    if (crc != e.crc)
        return QByteArray();
    return result;
}

void LmUnzipFilePrivate::clearEntries()
{
    qDeleteAll(entries);
    entries.clear();
    lookup.clear();
}

void LmUnzipFilePrivate::closeArchive(bool deviceGone)
{
    if (!archiveOpen)
        return;
    clearEntries();
    archiveOpen = false;
    prefix = 0;
    if (QIODevice *dev = device) {
        device = nullptr;
        if (!deviceGone) {
            QObject::disconnect(dev, SIGNAL(destroyed(QObject *)), q,
                                SLOT(deviceDestroyed(QObject *)));
            if (dev->parent() == q)
                delete dev;
        }
    }
}

LmUnzipFile::LmUnzipFile(QObject *parent) : QObject(parent), d(new LmUnzipFilePrivate(this)) {}

LmUnzipFile::~LmUnzipFile()
{
    close();
    delete d;
}

bool LmUnzipFile::open(QIODevice *device, ZipMethod method)
{
    if (d->archiveOpen || !device)
        return false;
    if (!device->isOpen() || !device->isReadable() || device->isSequential())
        return false;
    bool ok = false;
    try {
        ok = d->readDirectory(device, method);
    } catch (const std::bad_alloc &) {
        ok = false;
    }
    if (!ok) {
        d->clearEntries();
        d->prefix = 0;
        return false;
    }
    d->archiveOpen = true;
    d->device = device;
    connect(device, SIGNAL(destroyed(QObject *)), this, SLOT(deviceDestroyed(QObject *)));
    return true;
}

void LmUnzipFile::close()
{
    d->closeArchive(false);
}

bool LmUnzipFile::hasFile(const QString &name) const
{
    return d->lookup.contains(name);
}

QByteArray LmUnzipFile::readFileData(const QString &name)
{
    if (!d->archiveOpen || !d->device)
        return QByteArray();
    const LmUnzipEntry *entry = d->lookup.value(name);
    if (!entry)
        return QByteArray();
    try {
        return d->readEntry(*entry);
    } catch (const std::bad_alloc &) {
        return QByteArray();
    }
}

void LmUnzipFile::deviceDestroyed(QObject *object)
{
    if (object == d->device)
        d->closeArchive(true);
}

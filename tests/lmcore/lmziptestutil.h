#ifndef LMZIPTESTUTIL_H
#define LMZIPTESTUTIL_H

// Helpers for the ZIP and inflater tests and the unzip benchmark: text-like
// test data, archives made by 7z, a raw view of an archive's first entry,
// and a tiny writer of hand-made archives.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QVector>
#include <QtEndian>

#include <zlib.h>

namespace LmZipTest {

// Deterministic text-like bytes: words of a fixed vocabulary in sentences,
// with now and then a passage repeated from 33 to 64 KiB back (so Deflate64
// finds matches beyond Deflate's 32 KiB window).
inline QByteArray textLike(qint64 size, quint32 seed = 1)
{
    quint64 state = seed * 6364136223846793005ull + 1442695040888963407ull;
    auto next = [&state]() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return quint32(state >> 33);
    };
    QVector<QByteArray> words;
    for (int i = 0; i < 3000; ++i) {
        QByteArray w;
        const int len = 2 + int(next() % 9);
        for (int k = 0; k < len; ++k)
            w += char('a' + next() % 26);
        words.append(w);
    }
    QByteArray out;
    out.reserve(int(size + 64));
    while (out.size() < size) {
        const quint32 r = next() % 100;
        if (r < 3 && out.size() > 70000) {
            const int back = 33 * 1024 + int(next() % (31 * 1024));
            const int len = 64 + int(next() % 2048);
            out.append(out.mid(out.size() - back, len));
        } else {
            const int n = 5 + int(next() % 12);
            for (int k = 0; k < n; ++k) {
                // Zipf-like: low indexes are far more frequent.
                const quint32 a = next() % 3000, b = next() % 3000;
                out += words[int(qMin(a, b))];
                out += ' ';
            }
            out.chop(1);
            out += next() % 5 ? ". " : ".\n";
        }
    }
    out.truncate(int(size));
    return out;
}

// Highly repetitive text: after a first 64 KB of textLike, each passage
// (8 to 64 KB, about 40 KB on average) repeats what stood 16 to 64 KB
// before it, with a word changed or a short phrase put in every 1 to 6 KB.
// Compressors then emit mostly long matches, many beyond 32 KiB.
inline QByteArray repetitive(qint64 size, quint32 seed = 1)
{
    quint64 state = seed * 2862933555777941757ull + 3037000493ull;
    auto next = [&state]() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return quint32(state >> 33);
    };
    QByteArray out = textLike(qMin<qint64>(size, 65536), seed);
    out.reserve(int(size + 70000));
    while (out.size() < size) {
        const int back = 16 * 1024 + int(next() % (48 * 1024));
        const int len = 8 * 1024 + int(next() % (56 * 1024));
        int from = out.size() - back;
        int left = len;
        while (left > 0) {
            const int run = qMin(left, 1024 + int(next() % (5 * 1024)));
            // Byte by byte: a run longer than back repeats its own output.
            for (int i = 0; i < run; ++i)
                out += out.at(from + i);
            from += run;
            left -= run;
            static const char *const edits[] = {"the", "and", "of", ", which", " (see above)",
                                                "table", "<p>", "</td><td>", "style=\"x\""};
            out += edits[next() % 9];
            out += char('0' + next() % 10);
        }
    }
    out.truncate(int(size));
    return out;
}

inline QString sevenZip()
{
    return QStandardPaths::findExecutable(QStringLiteral("7z"));
}

// Runs 7z with the arguments in dir; true on success.
inline bool run7z(const QString &dir, const QStringList &args)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(sevenZip(), args);
    if (!p.waitForFinished(300000))
        return false;
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Adds files (relative paths under dir, which must exist) to archive
// `zipPath` with the 7z method name ("Copy", "Deflate", "Deflate64", "BZip2").
inline bool add7z(const QString &dir, const QString &zipPath, const QString &method,
                  const QStringList &files, const QString &level = QStringLiteral("-mx=5"))
{
    QStringList args{QStringLiteral("a"), QStringLiteral("-tzip"),
                     QStringLiteral("-mm=") + method, level, QStringLiteral("-bd"),
                     QStringLiteral("-y"), zipPath};
    args += files;
    return run7z(dir, args);
}

inline bool writeFile(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

inline QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The compressed bytes of the archive's first entry (local header at 0,
// sizes in the local header, as 7z writes them to a file).
inline QByteArray firstEntryData(const QByteArray &zip, int *method = nullptr)
{
    const uchar *p = reinterpret_cast<const uchar *>(zip.constData());
    if (zip.size() < 30 || qFromLittleEndian<quint32>(p) != 0x04034b50)
        return QByteArray();
    if (method)
        *method = qFromLittleEndian<quint16>(p + 8);
    const int comp = int(qFromLittleEndian<quint32>(p + 18));
    const int start = 30 + qFromLittleEndian<quint16>(p + 26) + qFromLittleEndian<quint16>(p + 28);
    return zip.mid(start, comp);
}

// A hand-made archive: entries written as given (data already compressed
// as `method` says), with the local and central headers agreeing unless a
// test changes them afterwards.
struct RawEntry
{
    QByteArray name;
    quint16 method = 0;
    QByteArray data;        // bytes as stored
    quint32 crc = 0;        // of the uncompressed bytes
    quint32 size = 0;       // uncompressed size
    quint16 flags = 0;
};

inline RawEntry storedEntry(const QByteArray &name, const QByteArray &content)
{
    RawEntry e;
    e.name = name;
    e.data = content;
    e.crc = crc32(0, reinterpret_cast<const Bytef *>(content.constData()), uInt(content.size()));
    e.size = quint32(content.size());
    return e;
}

// A raw Deflate stream by zlib.
inline QByteArray rawDeflate(const QByteArray &data, int level = 6, int windowBits = -15,
                             int strategy = Z_DEFAULT_STRATEGY)
{
    z_stream zs{};
    deflateInit2(&zs, level, Z_DEFLATED, windowBits, 8, strategy);
    QByteArray out(int(deflateBound(&zs, uLong(data.size()))) + 64, 0);
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    zs.avail_in = uInt(data.size());
    zs.next_out = reinterpret_cast<Bytef *>(out.data());
    zs.avail_out = uInt(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(int(zs.total_out));
    deflateEnd(&zs);
    return out;
}

inline RawEntry deflatedEntry(const QByteArray &name, const QByteArray &content, int level = 6)
{
    RawEntry e = storedEntry(name, content);
    e.method = 8;
    e.data = rawDeflate(content, level);
    return e;
}

inline void put16(QByteArray &b, quint16 v)
{
    uchar x[2];
    qToLittleEndian(v, x);
    b.append(reinterpret_cast<const char *>(x), 2);
}

inline void put32(QByteArray &b, quint32 v)
{
    uchar x[4];
    qToLittleEndian(v, x);
    b.append(reinterpret_cast<const char *>(x), 4);
}

inline void put64(QByteArray &b, quint64 v)
{
    uchar x[8];
    qToLittleEndian(v, x);
    b.append(reinterpret_cast<const char *>(x), 8);
}

// With zip64, sizes and offsets go into ZIP64 extra fields and the end
// records, the classic fields saturated.
inline QByteArray buildZip(const QVector<RawEntry> &entries, const QByteArray &prefix = QByteArray(),
                           bool zip64 = false)
{
    // The fields both headers have, from the version needed to the name length.
    auto putCommon = [](QByteArray &b, const RawEntry &e, bool saturated) {
        put16(b, 20);
        put16(b, e.flags);
        put16(b, e.method);
        put32(b, 0);
        put32(b, e.crc);
        put32(b, saturated ? 0xffffffffu : quint32(e.data.size()));
        put32(b, saturated ? 0xffffffffu : e.size);
        put16(b, quint16(e.name.size()));
    };
    QByteArray zip = prefix;
    QByteArray dir;
    for (const RawEntry &e : entries) {
        const quint32 offset = quint32(zip.size() - prefix.size());
        put32(zip, 0x04034b50);
        putCommon(zip, e, false);
        put16(zip, 0);
        zip += e.name;
        zip += e.data;

        put32(dir, 0x02014b50);
        put16(dir, 20);
        putCommon(dir, e, zip64);
        put16(dir, zip64 ? 28 : 0);
        put16(dir, 0);
        put16(dir, 0);
        put16(dir, 0);
        put32(dir, 0);
        put32(dir, zip64 ? 0xffffffffu : offset);
        dir += e.name;
        if (zip64) {
            put16(dir, 1);
            put16(dir, 24);
            put64(dir, e.size);
            put64(dir, quint64(e.data.size()));
            put64(dir, offset);
        }
    }
    const quint32 dirOffset = quint32(zip.size() - prefix.size());
    zip += dir;
    if (zip64) {
        const quint64 recOffset = quint64(zip.size() - prefix.size());
        put32(zip, 0x06064b50);
        put64(zip, 44);
        put16(zip, 45);
        put16(zip, 45);
        put32(zip, 0);
        put32(zip, 0);
        put64(zip, quint64(entries.size()));
        put64(zip, quint64(entries.size()));
        put64(zip, quint64(dir.size()));
        put64(zip, dirOffset);
        put32(zip, 0x07064b50);
        put32(zip, 0);
        put64(zip, recOffset);
        put32(zip, 1);
    }
    put32(zip, 0x06054b50);
    put16(zip, 0);
    put16(zip, 0);
    put16(zip, zip64 ? 0xffff : quint16(entries.size()));
    put16(zip, zip64 ? 0xffff : quint16(entries.size()));
    put32(zip, zip64 ? 0xffffffffu : quint32(dir.size()));
    put32(zip, zip64 ? 0xffffffffu : dirOffset);
    put16(zip, 0);
    return zip;
}

} // namespace LmZipTest

#endif // LMZIPTESTUTIL_H

// Writes the input as the meta file of a temporary transfer file, opens it,
// asks for the covered runs, writes a few bytes, closes it and opens it
// again. The file must open whatever the meta file holds; ranges it read
// must still be covered after the write, and the meta file that close()
// wrote must read back.
//
// With LM_FUZZ_WRITE_SEEDS=DIR set, the first call writes seed inputs made
// by the real class into DIR.
#include <lmsvce/lmfttemp.h>

#include "lmftmessage.pb.h"
#include "lmfuzzstored.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QPair>
#include <QTemporaryDir>
#include <QtGlobal>

#include <climits>
#include <cstdint>

namespace {

using LmFuzz::bytesOf;
using LmFuzz::check;
using LmFuzz::writeSeed;

void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}
const bool installed = (qInstallMessageHandler(quiet), true);

const QString Hash = QStringLiteral("00112233445566778899aabbccddeeff00112233");
const QByteArray Data(64, 'd');

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

typedef QList<QPair<qint64, qint64>> Ranges;  // [begin, end)

Ranges rangesOf(const LmFTTemp &temp)
{
    Ranges out;
    for (int i = 0; i < temp.tempsCount(); ++i) {
        // Only ranges a file can have are read.
        const qint64 offset = temp.temps(i).offset();
        const qint64 size = temp.temps(i).size();
        qint64 end;
        check(offset >= 0 && size >= 0 && !__builtin_add_overflow(offset, size, &end));
        out.append(qMakePair(offset, end));
    }
    return out;
}

bool covered(const Ranges &ranges, qint64 begin, qint64 end)
{
    for (const auto &r : ranges) {
        if (r.first <= begin && end <= r.second)
            return true;
    }
    return false;
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeSeeds(const QString &work)
{
    const QString dir = LmFuzz::seedDir();
    if (dir.isEmpty())
        return false;
    // Meta files as the class writes them: after writes in order, with a
    // gap, and out of order.
    const QList<QList<QPair<qint64, QByteArray>>> cases = {
        {{0, "0123456789"}},
        {{0, "0123456789"}, {20, "abcde"}},
        {{40, "tail"}, {0, "head"}, {10, "middle"}, {4, "join"}},
    };
    int n = 0;
    for (const auto &writes : cases) {
        LmFTTemp temp(work, Hash);
        temp.remove();
        if (!temp.open(QIODevice::ReadWrite))
            continue;
        for (const auto &w : writes) {
            temp.seek(w.first);
            temp.write(w.second);
        }
        temp.close();
        writeSeed(dir, QStringLiteral("meta_%1").arg(++n), readFile(temp.metaPath()));
        temp.remove();
    }
    // A file id with no ranges.
    LmFTTempMeta meta;
    meta.set_file_id(Hash.toStdString());
    writeSeed(dir, QStringLiteral("meta_empty"), bytesOf(meta));
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Q_UNUSED(installed);
    static QTemporaryDir work;
    check(work.isValid());
    static const bool seeded = writeSeeds(work.path());
    Q_UNUSED(seeded);
    if (size > (1u << 20))
        return 0;
    const QByteArray input(reinterpret_cast<const char *>(data), int(size));

    LmFTTemp temp(work.path(), Hash);
    check(writeFile(temp.metaPath(), input));
    check(writeFile(temp.dataPath(), Data));

    check(temp.open(QIODevice::ReadWrite));
    const Ranges before = rangesOf(temp);
    const qint64 probes[] = {0, 1, 63, 64, -1, LLONG_MAX, LLONG_MIN};
    for (qint64 pos : probes)
        temp.complete(pos);
    for (const auto &r : before) {
        temp.complete(r.first);
        temp.complete(r.second);
    }

    // A few bytes at a place the input picks, inside or just past the data.
    const qint64 at = size ? qint64(data[0]) % 96 : 0;
    const QByteArray bytes("fuzz");
    check(temp.seek(at));
    check(temp.write(bytes) == bytes.size());
    temp.close();

    // What close() wrote must read back, and cover what was read and written.
    LmFTTempMeta written;
    const QByteArray meta = readFile(temp.metaPath());
    check(written.ParseFromArray(meta.constData(), meta.size()));
    check(QString::fromStdString(written.file_id()) == Hash);

    check(temp.open(QIODevice::ReadWrite));
    const Ranges after = rangesOf(temp);
    check(covered(after, at, at + bytes.size()));
    for (const auto &r : before)
        check(covered(after, r.first, r.second));
    temp.close();
    return 0;
}

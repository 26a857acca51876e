// Reads a delta stream and applies it to fixed old data; the first input
// byte's low bit instead selects a make/patch round trip of two halves of
// the input, which must give back the new half exactly.
#include <lmcore/lmrsyncdiff.h>

#include <QByteArray>
#include <QDataStream>
#include <QtGlobal>

#include <cstdint>
#include <cstdlib>

namespace {
void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}
const bool installed = (qInstallMessageHandler(quiet), true);

// Writes obj to a stream and reads it back into back.
template <typename T>
bool throughStream(const T &obj, T *back)
{
    // obj is written with its write() and then read into back with read(); the result is read()'s.
    QByteArray bytes;
    {
        QDataStream ws(&bytes, QIODevice::WriteOnly);
        obj.write(ws);
    }
    QDataStream rs(bytes);
    return back->read(rs);
}

void readAndApply(const QByteArray &input)
{
    // Fixed old data of 3000 bytes whose values vary with position, so that different blocks
    // differ.
    QByteArray oldData(3000, '\0');
    for (int i = 0; i < oldData.size(); ++i)
        oldData[i] = char(i * 7 + (i >> 5));
    QDataStream in(input);
    LmRsyncDelta delta;
    if (!delta.read(in))
        return;
    LmRsyncDelta again;
    // A delta that reads must write and read again to the same command count and literal data.
    if (!throughStream(delta, &again) || again.count() != delta.count() || again.data() != delta.data())
        abort();

    // Predicts patch's outcome: a Copy must lie within the old data, and any other command within
    // the delta's literal data. For example, Copy offset 2990 length 20 reaches 3010 > 3000, so
    // inside becomes false.
    qint64 expected = 0;
    bool inside = true;
    for (int i = 0; i < delta.count(); ++i) {
        const LmRsyncDelta::Delta &d = delta.deltas()[i];
        const qint64 limit = d.cmd == LmRsyncDelta::Copy ? oldData.size() : delta.data().size();
        if (d.offset < 0 || d.length < 0 || qint64(d.offset) + d.length > limit)
            inside = false;
        expected += d.length;
    }
    QByteArray out;
    QDataStream os(&out, QIODevice::WriteOnly);
    const bool ok = delta.patch(oldData, os);
    // patch must succeed exactly when every command is in bounds, must then produce the summed
    // length, and must write nothing when it fails.
    if (ok != inside || (ok && out.size() != expected) || (!ok && !out.isEmpty()))
        abort();
}

void roundTrip(const QByteArray &input)
{
    if (input.size() < 3)
        return;
    // Block length 1 to 64 from the low six bits of the second byte.
    const int blockLen = 1 + (uchar(input[1]) & 63);
    // e.g. 100 bytes of input with byte 128 give split 50; split is taken from the whole input, so
    // left() and mid() clamp it against the shorter body.
    const int split = int(uchar(input[2])) * input.size() / 256;
    const QByteArray body = input.mid(3);
    const QByteArray oldData = body.left(split);
    const QByteArray newData = body.mid(split);

    LmRsyncSig sig;
    // The third argument, 1 plus the first byte's high nibble, ranges from 1 to 16.
    sig.make(oldData, blockLen, 1 + (uchar(input[0]) >> 4));
    LmRsyncSig sigBack;
    if (!throughStream(sig, &sigBack))
        abort();
    LmRsyncDelta delta;
    delta.make(sigBack, newData);
    LmRsyncDelta deltaBack;
    if (!throughStream(delta, &deltaBack))
        abort();
    QByteArray out;
    QDataStream os(&out, QIODevice::WriteOnly);
    // The patch of the delta, after both round trips, must rebuild newData exactly.
    if (!deltaBack.patch(oldData, os) || out != newData)
        abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Q_UNUSED(installed);
    if (size == 0)
        return 0;
    const QByteArray input = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
    // The low bit of the first byte picks the mode; readAndApply skips that byte.
    if (data[0] & 1)
        roundTrip(input);
    else
        readAndApply(input.mid(1));
    return 0;
}

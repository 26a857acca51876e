// Reads a signature stream; a signature that reads must write back to the
// same bytes, and a delta of the bytes after it must cover them exactly and
// patch against old data of the signature's size.
#include <lmcore/lmrsyncdiff.h>

#include <QByteArray>
#include <QBuffer>
#include <QDataStream>
#include <QtGlobal>

#include <cstdint>
#include <cstdlib>

namespace {
void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}
const bool installed = (qInstallMessageHandler(quiet), true);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Q_UNUSED(installed);
    const QByteArray input = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
    QBuffer buf;
    buf.setData(input);
    buf.open(QIODevice::ReadOnly);
    QDataStream in(&buf);
    LmRsyncSig sig;
    if (!sig.read(in))
        return 0;
    if (sig.strongLen() < 1 || sig.strongLen() > 16 || sig.blockLen() <= 0)
        abort();

    const qint64 used = buf.pos();
    QByteArray written;
    {
        QDataStream out(&written, QIODevice::WriteOnly);
        sig.write(out);
    }
    if (written != input.left(int(used)))
        abort();

    const QByteArray newData = input.mid(int(used));
    LmRsyncDelta delta;
    delta.make(sig, newData);
    qint64 total = 0;
    for (int i = 0; i < delta.count(); ++i) {
        const LmRsyncDelta::Delta &d = delta.deltas()[i];
        if (d.length <= 0)
            abort();
        if (d.cmd == LmRsyncDelta::Copy && qint64(d.offset) + d.length > qint64(sig.count()) * sig.blockLen())
            abort();
        total += d.length;
    }
    if (total != newData.size())
        abort();

    const qint64 oldSize = qint64(sig.count()) * sig.blockLen();
    if (oldSize <= (4 << 20)) {
        const QByteArray old(int(oldSize), '\0');
        QByteArray out;
        QDataStream os(&out, QIODevice::WriteOnly);
        if (!delta.patch(old, os) || out.size() != newData.size())
            abort();
    }
    return 0;
}

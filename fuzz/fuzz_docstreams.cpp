// Reads the input as a data stream holding, in turn, a document range, a
// link destination, a viewport, a navigation history (a byte array with its
// message), an annotation set and one annotation; then uses the values that
// were read: comparison, normalising, the history's moves, and writing back
// and reading again. A value that reads must survive the round trip.
//
// With LM_FUZZ_WRITE_SEEDS=DIR set, the first call writes seed inputs made
// by the real serialisers into DIR.
#include <lmcore/lmannotation.h>
#include <lmcore/lmdocnavstack.h>
#include <lmcore/lmdocrange.h>
#include <lmcore/lmdocviewport.h>
#include <lmcore/lmlinkdest.h>

#include "lmdocmessage.pb.h"
#include "lmfuzzstored.h"

#include <QByteArray>
#include <QDataStream>
#include <QDateTime>
#include <QtGlobal>

#include <cmath>
#include <cstdint>

namespace {

using LmFuzz::bytesOf;
using LmFuzz::check;
using LmFuzz::writeSeed;

// Discards every Qt message, so that warnings from reading malformed input do not flood the
// fuzzer's output.
void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}
// Installs the handler during static initialisation, so it is in place before the first input is
// read; the bool exists only to run the call and is named in LLVMFuzzerTestOneInput so that it
// stays referenced.
const bool installed = (qInstallMessageHandler(quiet), true);

// Points compare within a tolerance, which no NaN or infinity meets.
bool finite(const LmDocPoint &p)
{
    return std::isfinite(p.point().x()) && std::isfinite(p.point().y());
}

// A range counts as finite only when both of its end points are finite.
bool finite(const LmDocRange &r)
{
    return finite(r.begin()) && finite(r.end());
}

// Writes value with its QDataStream operator<< and reads a fresh T back with operator>>. The
// stream status is not checked, so callers notice a failed read only through the comparisons they
// make.
template <typename T>
T throughStream(const T &value)
{
    QByteArray bytes;
    {
        // The write stream is scoped so that it is destroyed before the bytes are read.
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out << value;
    }
    QDataStream in(bytes);
    T back;
    in >> back;
    return back;
}

void useRange(const LmDocRange &range)
{
    // The type must lie between NullRange and UrlRange; a read that stored any other number ends
    // the run here.
    check(range.type() >= LmDocRange::NullRange && range.type() <= LmDocRange::UrlRange);
    const LmDocRange n = range.normalized();
    // These results are discarded; the calls only run the code on the read value, so that a crash
    // inside them is found.
    range.isEmpty();
    range.contains(range.begin());
    range.contains(range.end());
    // Equality cannot hold for NaN or infinite points, so such ranges get only the calls above.
    if (!finite(range))
        return;
    check(range == range);
    // Normalising must be idempotent: normalising an already normalised range returns it
    // unchanged.
    check(n.normalized() == n);
    // Only text and geometry ranges are required to have their begin at or before their end after
    // normalising.
    if (n.type() == LmDocRange::TextRange || n.type() == LmDocRange::GeomRange)
        check(n.begin() <= n.end());
    check(throughStream(range) == range);
}

void useDest(const LmLinkDest &dest)
{
    // Only the type, page and URI are compared, not the whole destination.
    const LmLinkDest back = throughStream(dest);
    check(back.type() == dest.type());
    check(back.page() == dest.page());
    check(back.uri() == dest.uri());
}

void useViewport(const LmDocViewport &viewport)
{
    useRange(viewport.range());
    // A viewport without a range carries no settings.
    if (!viewport.isNull() && finite(viewport.range()) && viewport.scale() == viewport.scale()) {
        check(viewport == viewport);
        check(throughStream(viewport) == viewport);
    }
}

void useNavStack(const QByteArray &bytes, int limit)
{
    LmDocNavStackMsg msg;
    // The bytes were read from the stream as one byte array, and they must parse as the protobuf
    // message before the stack sees them.
    if (!msg.ParseFromArray(bytes.constData(), bytes.size()))
        return;
    LmDocNavStack stack;
    if (!stack.deserialize(msg)) {
        // A rejected message must leave the stack empty, with no current item.
        check(stack.count() == 0 && stack.current() == -1);
        return;
    }
    const int count = stack.count();
    check(count == msg.items_size());
    check(count == 0 ? stack.current() == -1 : stack.current() >= 0 && stack.current() < count);
    for (int i = 0; i < count; ++i)
        useRange(stack.itemAt(i)->range());
    check(stack.currentItem() == (count ? stack.itemAt(stack.current()) : nullptr));

    // Serialisation must be stable: the stack is written, read into a fresh stack and written
    // again, and both writes must give the same bytes.
    LmDocNavStackMsg out;
    stack.serialize(out);
    LmDocNavStack copy;
    check(copy.deserialize(out));
    check(copy.count() == count && copy.current() == stack.current());
    LmDocNavStackMsg out2;
    copy.serialize(out2);
    check(bytesOf(out2) == bytesOf(out));

    stack.back();
    stack.forward();
    // For an empty stack this is navigateTo(-1); in every case nothing may remain ahead of the
    // current item.
    stack.navigateTo(count - 1);
    check(!stack.canForward());
    // Only the upper bound count + 1 is checked, because the count may also stay the same or
    // shrink; the appended item must become current.
    stack.append(LmDocNavItem(LmDocRange(LmDocPoint(1, 2), LmDocPoint(1, 5)), 1, QStringLiteral("new")));
    check(stack.count() <= count + 1 && stack.currentItem()->text() == QLatin1String("new"));
    // limit is 1 to 4, taken from the last input byte; afterwards the stack must hold at most that
    // many items, with the current index in range.
    stack.setStackLimit(limit);
    check(stack.count() <= limit && stack.current() >= 0 && stack.current() < stack.count());
}

void useAnnotations(const LmAnnotations &set)
{
    LmAnnotationsMsg msg;
    set.serialize(msg);
    LmAnnotations read;
    {
        QByteArray bytes;
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out << set;
        QDataStream in(bytes);
        in >> read;
    }
    LmAnnotationsMsg msg2;
    read.serialize(msg2);
    // The serialised messages are compared rather than the objects: the set read back must
    // serialise to exactly the original's bytes.
    check(bytesOf(msg2) == bytesOf(msg));
}

void useAnnotation(const LmAnnotation &annotation)
{
    LmAnnotationMsg msg;
    annotation.serialize(msg);
    LmAnnotation read;
    // read has no parent, so it reads at level 1, the same level at which serialize(msg) wrote.
    check(read.deserialize(msg));
    check(read.children().size() == annotation.children().size());
    LmAnnotationMsg msg2;
    read.serialize(msg2);
    check(bytesOf(msg2) == bytesOf(msg));
}

bool writeSeeds()
{
    const QString dir = LmFuzz::seedDir();
    // Returning false lets the caller's static record that no seeds were written in this process.
    if (dir.isEmpty())
        return false;
    // A fixed creation time keeps the seed files identical from run to run.
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(Q_INT64_C(1700000000000), Qt::UTC);

    // One seed's values, in the order the fuzzer reads them; current is the history index to
    // navigate to.
    struct Values {
        LmDocRange range;
        LmLinkDest dest;
        LmDocViewport viewport;
        QList<LmDocNavItem> history;
        int current;
    };
    // The second seed's range ends on an earlier page than it begins, and it uses string-built
    // link, viewport and history ranges; the third seed has a default destination and viewport, an
    // empty history and current -1.
    const Values values[] = {
        {LmDocRange(LmDocPoint(2, 5), LmDocPoint(2, 9)), LmLinkDest(4, QPointF(10, 20), 1.5),
         LmDocViewport(LmDocRange(LmDocPoint(4, 0), LmDocPoint(5, 0)), 1.25, 90, true, 1, 2),
         {LmDocNavItem(LmDocRange(LmDocPoint(0, 0), LmDocPoint(0, 0)), 0, QStringLiteral("start")),
          LmDocNavItem(LmDocRange(LmDocPoint(3, 1.5, 2.5), LmDocPoint(3, 100, 200)), 3,
                       QStringLiteral("figure"))},
         1},
        {LmDocRange(LmDocPoint(7, 300.5, 40.25), LmDocPoint(6, 12, 8)),
         LmLinkDest(QStringLiteral("https://example.org/a?b=c")),
         LmDocViewport(LmDocRange(QStringLiteral("OEBPS/ch02.xhtml"), QStringLiteral("/4/2:0"),
                                  QStringLiteral("/4/8:12")),
                       0.5, 0, false, 0, 1),
         {LmDocNavItem(LmDocRange(QStringLiteral("OEBPS/ch01.xhtml"), QStringLiteral("/2:0"),
                                  QStringLiteral("/2:4")),
                       -1, QString::fromUtf8("\xe7\xac\xac\xe4\xb8\x80"))},
         0},
        {LmDocRange(QStringLiteral("OEBPS/ch03.xhtml"), QStringLiteral("/4/2/1:3"),
                    QStringLiteral("/4/2/1:9")),
         LmLinkDest(), LmDocViewport(), {}, -1},
    };

    int n = 0;
    for (const Values &v : values) {
        LmAnnotations set;
        // The highlight gets one bookmark child over the viewport's range, so every seed carries a
        // two-level tree.
        LmAnnotation *a = new LmAnnotation(LmAnnotation::Highlight, v.range, QStringLiteral("seed"), when);
        a->append(new LmAnnotation(LmAnnotation::Bookmark, v.viewport.range(), QString(), when.addSecs(5)));
        set.append(a);
        set.append(new LmAnnotation(LmAnnotation::Underline,
                                    LmDocRange(LmDocPoint(1, 0), LmDocPoint(9, 4)),
                                    QStringLiteral("second"), QDateTime()));
        LmDocNavStack stack;
        for (const LmDocNavItem &item : v.history)
            stack.append(item);
        stack.navigateTo(v.current);
        LmDocNavStackMsg navMsg;
        stack.serialize(navMsg);

        QByteArray bytes;
        QDataStream out(&bytes, QIODevice::WriteOnly);
        // Same order as the reads in LLVMFuzzerTestOneInput; the history goes in as the bytes of
        // its message, and *a is written again as the single annotation.
        out << v.range << v.dest << v.viewport << bytesOf(navMsg) << set << *a;
        writeSeed(dir, QStringLiteral("values_%1").arg(++n), bytes);
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Q_UNUSED(installed);
    // A function-local static, so seeds are written at most once per process.
    static const bool seeded = writeSeeds();
    Q_UNUSED(seeded);
    if (size > (1u << 20))
        return 0;
    // fromRawData wraps the fuzzer's buffer without copying it; the buffer stays valid for the
    // whole call.
    QDataStream in(QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size)));

    LmDocRange range;
    LmLinkDest dest;
    LmDocViewport viewport;
    QByteArray navBytes;
    LmAnnotations set;
    LmAnnotation annotation;
    in >> range >> dest >> viewport >> navBytes >> set >> annotation;

    useRange(range);
    useDest(dest);
    useViewport(viewport);
    // e.g. a last byte of 7 gives 1 + 7 % 4 = 4; an empty input gives 1.
    useNavStack(navBytes, size ? 1 + data[size - 1] % 4 : 1);
    useAnnotations(set);
    useAnnotation(annotation);
    return 0;
}

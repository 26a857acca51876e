// Reads the input as a book's stored annotation data, then walks the tree,
// looks it up through the page and URL indexes, writes it back and removes
// some annotations. Unreadable data must leave the set empty and be given
// back unchanged; readable data must write back to bytes that read again
// to the same bytes.
//
// With LM_FUZZ_WRITE_SEEDS=DIR set, the first call writes seed inputs made
// by the real serialisers into DIR.
#include <lmcore/lmannotation.h>
#include <lmcore/lmbookinfo.h>

#include "lmdocmessage.pb.h"
#include "lmfuzzstored.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QtGlobal>

#include <cstdint>

namespace {

using LmFuzz::bytesOf;
using LmFuzz::check;
using LmFuzz::writeSeed;

void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}
const bool installed = (qInstallMessageHandler(quiet), true);

// The page index files no page at or beyond this (see LmAnnotations).
const int IndexedPages = 100000;
// Pages looked up per annotation, so that a wide range stays quick.
const int PagesChecked = 8;

// Every node of the subtree must know its set, parent and place, and be
// found in the index its range files it under.
void walk(LmAnnotations *set, LmAnnotation *a, LmAnnotation *parent, int depth,
          QList<LmAnnotation *> *all)
{
    check(depth < 1000);
    check(a->annotations() == set);
    check(a->parent() == parent);
    // index(), prev() and next() search the siblings: only for the first
    // nodes, so that a large set stays quick.
    if (all->size() < 500) {
        const int i = a->index();
        check(i >= 0);
        check(a->container().at(i) == a);
        if (LmAnnotation *p = a->prev())
            check(p->next() == a);
        if (LmAnnotation *n = a->next())
            check(n->prev() == a);
    }
    all->append(a);

    const LmDocRange r = a->range();
    if (r.type() == LmDocRange::UrlRange) {
        check(set->annotations(r.url()).contains(a));
    } else {
        const int first = qMax(r.begin().page(), 0);
        const int last = qMin(r.end().page(), IndexedPages - 1);
        for (int p = first, n = 0; p <= last && n < PagesChecked; ++p, ++n)
            check(set->annotations(p).contains(a));
        if (last >= first && last - first >= PagesChecked)
            check(set->annotations(last).contains(a));
    }
    const QList<LmAnnotation *> children = a->children();
    for (int c = 0; c < children.size(); ++c)
        walk(set, a->children(c), a, depth + 1, all);
}

// No index still lists a node of the removed subtree.
void checkGone(LmAnnotations *set, LmAnnotation *a)
{
    check(a->annotations() == nullptr);
    const LmDocRange r = a->range();
    if (r.type() == LmDocRange::UrlRange) {
        check(!set->annotations(r.url()).contains(a));
    } else {
        const int first = qMax(r.begin().page(), 0);
        const int last = qMin(r.end().page(), IndexedPages - 1);
        for (int p = first, n = 0; p <= last && n < PagesChecked; ++p, ++n)
            check(!set->annotations(p).contains(a));
    }
    for (LmAnnotation *child : a->children())
        checkGone(set, child);
}

QByteArray serialised(LmAnnotations *set)
{
    LmAnnotationsMsg msg;
    set->serialize(msg);
    return bytesOf(msg);
}

bool writeSeeds()
{
    const QString dir = LmFuzz::seedDir();
    if (dir.isEmpty())
        return false;
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(Q_INT64_C(1700000000000), Qt::UTC);

    LmBookInfo book(QStringLiteral("seed"));
    LmAnnotations *set = book.annotations();
    writeSeed(dir, QStringLiteral("empty"), book.annotationData());

    set->append(new LmAnnotation(LmAnnotation::Bookmark,
                                 LmDocRange(LmDocPoint(3, 0), LmDocPoint(3, 0)),
                                 QStringLiteral("Chapter 2"), when));
    writeSeed(dir, QStringLiteral("one_bookmark"), book.annotationData());

    LmAnnotation *highlight = new LmAnnotation(
            LmAnnotation::Highlight, LmDocRange(LmDocPoint(4, 12), LmDocPoint(6, 40)),
            QString::fromUtf8("note \xc3\xa9t\xc3\xa9"), when.addSecs(60));
    highlight->append(new LmAnnotation(
            LmAnnotation::Rectangle, LmDocRange(LmDocPoint(5, 10.5, 20.25), LmDocPoint(5, 200, 300)),
            QStringLiteral("figure"), when.addSecs(120)));
    LmAnnotation *underline = new LmAnnotation(
            LmAnnotation::Underline,
            LmDocRange(QStringLiteral("OEBPS/ch01.xhtml"), QStringLiteral("/4/2/1:0"),
                       QStringLiteral("/4/2/1:17")),
            QStringLiteral("quote"), QDateTime());
    underline->append(new LmAnnotation(LmAnnotation::Bookmark,
                                       LmDocRange(LmDocPoint(7, 1), LmDocPoint(7, 1)),
                                       QString(), when));
    highlight->append(underline);
    set->append(highlight);
    set->append(new LmAnnotation(
            LmAnnotation::Underline,
            LmDocRange(QStringLiteral("OEBPS/ch01.xhtml"), QStringLiteral("/4/6/1:3"),
                       QStringLiteral("/4/6/1:9")),
            QStringLiteral("second in the same section"), when.addDays(1)));
    set->append(new LmAnnotation(LmAnnotation::Highlight,
                                 LmDocRange(LmDocPoint(0, 0), LmDocPoint(250, 3)),
                                 QStringLiteral("long"), when.addDays(2)));
    set->append(new LmAnnotation(LmAnnotation::Rectangle, LmDocRange(), QStringLiteral("no range"),
                                 when.addDays(3)));
    writeSeed(dir, QStringLiteral("tree"), book.annotationData());

    // Three levels of nesting with a stored version number.
    LmAnnotationsMsg msg;
    msg.set_version(1);
    LmAnnotationMsg *a = msg.add_annotations();
    for (int depth = 0; depth < 3; ++depth) {
        a->set_type(depth + 1);
        a->set_name("level");
        LmDocRange(LmDocPoint(depth, depth), LmDocPoint(depth + 1, 0)).serialize(*a->mutable_range());
        a->set_created(Q_INT64_C(1600000000000) + depth);
        a = a->add_children();
    }
    a->set_type(1);
    writeSeed(dir, QStringLiteral("nested"), bytesOf(msg));
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Q_UNUSED(installed);
    static const bool seeded = writeSeeds();
    Q_UNUSED(seeded);
    if (size > (1u << 20))
        return 0;
    const QByteArray input(reinterpret_cast<const char *>(data), int(size));

    // Stored data given to a book as it is loaded: unreadable bytes stay
    // exactly as they were.
    LmBookInfo stored(QStringLiteral("stored"), QString(), QString(), QString(), QString(), input,
                      QString(), QString(), QString(), QString(), QDateTime(), QStringList(), 0,
                      true, QDateTime(), QDateTime(), QDateTime(), 0);

    LmBookInfo book(QStringLiteral("book"));
    LmAnnotations *set = book.annotations();
    if (!book.setAnnotationData(input)) {
        check(set->annotations().isEmpty());
        check(stored.annotationData() == input);
        return 0;
    }
    // Both books read the same data the same way.
    const QByteArray first = serialised(set);
    check(serialised(stored.annotations()) == first);

    QList<LmAnnotation *> all;
    const QList<LmAnnotation *> top = set->annotations();
    for (LmAnnotation *a : top)
        walk(set, a, nullptr, 0, &all);

    // Written back and read again, the set writes the same bytes.
    const QByteArray written = book.annotationData();
    LmBookInfo again(QStringLiteral("again"));
    check(again.setAnnotationData(written));
    check(serialised(again.annotations()) == first);

    // Remove a few annotations picked by the input: a top-level one and a
    // nested one; the indexes must forget them and their subtrees.
    if (!all.isEmpty()) {
        LmAnnotation *nested = all.at(int(data[0]) % all.size());
        if (LmAnnotation *parent = nested->parent()) {
            check(parent->removeOne(nested));
            checkGone(set, nested);
            delete nested;
        } else {
            check(set->removeOne(nested));
            checkGone(set, nested);
            delete nested;
        }
    }
    if (!set->annotations().isEmpty()) {
        const int row = int(data[size - 1]) % set->annotations().size();
        LmAnnotation *a = set->annotations().at(row);
        set->removeAt(row);
        checkGone(set, a);
        delete a;
    }
    all.clear();
    for (LmAnnotation *a : set->annotations())
        walk(set, a, nullptr, 0, &all);

    // The edited set still writes readable data.
    LmBookInfo edited(QStringLiteral("edited"));
    check(edited.setAnnotationData(book.annotationData()));
    check(serialised(edited.annotations()) == serialised(set));
    set->clear();
    check(set->annotations().isEmpty());
    check(set->annotations(0).isEmpty());
    return 0;
}

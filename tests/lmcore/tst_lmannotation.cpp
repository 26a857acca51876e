/*
 * Exercises LmAnnotations, which holds annotation trees, signals each insertion, removal and
 * change, and files each annotation under the pages or URL of its own range. SignalLog turns every
 * emitted signal into a short text, and take() drains that list so each step's signals can be
 * compared on their own. note() and textRange() build test annotations, and pageIndexSize() and
 * urlIndexSize() read the lengths of the two private indexes through member pointers. The tests
 * cover top-level and child edits, moves, clearing, sibling lookup, index bounds, change
 * confirmation, protobuf round trips, reads that fail without changing the set, and the
 * QDataStream operators.
 */
#include <QtTest>
#include <lmcore/lmannotation.h>
#include "lmdocmessage.pb.h"

Q_DECLARE_METATYPE(LmDocRange)

namespace {

// Returns "-" for a null annotation, which is how the log shows an operation on the top level.
QString name(LmAnnotation *a)
{
    return a ? a->name() : QStringLiteral("-");
}

// Records the five signals of a set, in order, as short texts.
struct SignalLog
{
    QStringList events;
    explicit SignalLog(LmAnnotations *set)
    {
        // Formats one entry such as "preIns(top,1,1)": the signal kind, the parent's name or "-",
        // then the first and last index affected.
        auto add = [this](const char *what, LmAnnotation *p, int first, int last) {
            events << QStringLiteral("%1(%2,%3,%4)").arg(what, name(p)).arg(first).arg(last);
        };
        QObject::connect(set, &LmAnnotations::annotationsAboutToBeInserted,
                         [add](LmAnnotation *p, int f, int l) { add("preIns", p, f, l); });
        QObject::connect(set, &LmAnnotations::annotationsInserted,
                         [add](LmAnnotation *p, int f, int l) { add("ins", p, f, l); });
        QObject::connect(set, &LmAnnotations::annotationsAboutToBeRemoved,
                         [add](LmAnnotation *p, int f, int l) { add("preRem", p, f, l); });
        QObject::connect(set, &LmAnnotations::annotationsRemoved,
                         [add](LmAnnotation *p, int f, int l) { add("rem", p, f, l); });
        QObject::connect(set, &LmAnnotations::annotationsChanged,
                         [this](LmAnnotation *a, LmAnnotation *b) {
                             events << QStringLiteral("chg(%1,%2)").arg(name(a), name(b));
                         });
    }
    // Returns the events and clears them, so each QCOMPARE sees only what happened since the
    // previous take().
    QStringList take()
    {
        QStringList e = events;
        events.clear();
        return e;
    }
};

// Builds an annotation with a null creation date. By default the range is null and the type is
// Highlight.
LmAnnotation *note(const QString &n, const LmDocRange &range = LmDocRange(),
                   LmAnnotation::AnnotationType type = LmAnnotation::Highlight)
{
    return new LmAnnotation(type, range, n, QDateTime());
}

LmDocRange textRange(int from, int to)
{
    // The first argument of each point is the page that indexing uses, so textRange(2, 4) covers
    // pages 2 to 4. The second number is fixed at 0 for the begin and 5 for the end.
    return LmDocRange(LmDocPoint(from, 0), LmDocPoint(to, 5));
}

QStringList names(const QList<LmAnnotation *> &list)
{
    QStringList out;
    for (LmAnnotation *a : list)
        out << a->name();
    return out;
}

// The lengths of the two indexes are internal; the set offers only lookups.
// An explicit instantiation may name private members, which gives the test
// a read-only view of them without a hook in the class.
template <typename Tag, typename Tag::Type Member>
struct PrivateMember
{
    // The friend function is defined in the template but found by argument-dependent lookup on the
    // tag. It returns the member pointer that the explicit instantiation supplied.
    friend typename Tag::Type member(Tag) { return Member; }
};
struct PagesTag
{
    using Type = QVector<QList<LmAnnotation *> > LmAnnotations::*;
    // Declares member() for this tag, so that a call with PagesTag() finds the definition provided
    // by the instantiation below.
    friend Type member(PagesTag);
};
struct UrlsTag
{
    using Type = QMap<QString, QList<LmAnnotation *> > LmAnnotations::*;
    friend Type member(UrlsTag);
};
// These two instantiations define member(PagesTag) and member(UrlsTag). Without them the calls in
// pageIndexSize and urlIndexSize would not link.
template struct PrivateMember<PagesTag, &LmAnnotations::m_pages>;
template struct PrivateMember<UrlsTag, &LmAnnotations::m_urls>;

int pageIndexSize(const LmAnnotations &set)
{
    // Applies the member pointer to a const set, so the vector is only read.
    return (set.*member(PagesTag())).size();
}

int urlIndexSize(const LmAnnotations &set)
{
    return (set.*member(UrlsTag())).size();
}

// Pages at or beyond this are not indexed.
const int MaxIndexedPages = 100000;

// Sizes the buffer from ByteSizeLong() and then serialises the message into it. The int cast
// assumes the message fits in a QByteArray.
QByteArray bytesOf(const LmAnnotationsMsg &msg)
{
    QByteArray bytes(int(msg.ByteSizeLong()), Qt::Uninitialized);
    msg.SerializeToArray(bytes.data(), bytes.size());
    return bytes;
}

} // namespace

// Each private slot runs as one test under QTEST_GUILESS_MAIN. A slot ending in _data supplies the
// rows for the slot of the same name.
class TestLmAnnotations : public QObject
{
    Q_OBJECT
private slots:
    void topLevelOperationsSignal();
    void childOperationsSignal();
    void moveBetweenParents();
    void clearChildrenAndClear();
    void siblings();
    void pageIndex_data();
    void pageIndex();
    void urlIndex();
    void mixedSubtreeFiledByOwnRange();
    void detachedSubtreeLeavesSetAlone();
    void confirmModified();
    void roundTripThreeLevels();
    void deserializeFailureLeavesSet_data();
    void deserializeFailureLeavesSet();
    void readPageEntriesBounded_data();
    void readPageEntriesBounded();
    void streams();
};

void TestLmAnnotations::topLevelOperationsSignal()
{
    LmAnnotations set;
    SignalLog log(&set);
    LmAnnotation *a = note("a"), *b = note("b"), *c = note("c"), *d = note("d"), *e = note("e");

    set.append(a);
    // Appending to the empty set and prepending both report index 0. insert(1, c) then places c
    // between b and a.
    set.prepend(b);
    set.insert(1, c);
    QCOMPARE(names(set.annotations()), QStringList({"b", "c", "a"}));
    // Each edit emits its about-to signal and then its done signal, with the same parent and index
    // range.
    QCOMPARE(log.take(), QStringList({"preIns(-,0,0)", "ins(-,0,0)", "preIns(-,0,0)", "ins(-,0,0)",
                                      "preIns(-,1,1)", "ins(-,1,1)"}));
    // A top-level annotation points to its set but has no parent.
    QCOMPARE(a->annotations(), &set);
    QVERIFY(!a->parent());

    // Two annotations appended together produce one signal pair covering indices 3 to 4.
    set.append(QList<LmAnnotation *>({d, e}));
    QCOMPARE(log.take(), QStringList({"preIns(-,3,4)", "ins(-,3,4)"}));
    // Appending an empty list emits nothing.
    set.append(QList<LmAnnotation *>());
    QVERIFY(log.take().isEmpty());

    set.removeAt(1);
    QCOMPARE(log.take(), QStringList({"preRem(-,1,1)", "rem(-,1,1)"}));
    // Removal clears the annotation's pointer to its set.
    QVERIFY(!c->annotations());
    QVERIFY(set.removeOne(e));
    // removeOne returns false when the annotation is not there and emits nothing, so the log holds
    // a single pair.
    QVERIFY(!set.removeOne(e));
    QCOMPARE(log.take(), QStringList({"preRem(-,3,3)", "rem(-,3,3)"}));
    QCOMPARE(names(set.annotations()), QStringList({"b", "a", "d"}));
    delete c; // removed annotations belong to whoever removed them
    delete e;
}

void TestLmAnnotations::childOperationsSignal()
{
    LmAnnotations set;
    LmAnnotation *top = note("top");
    set.append(top);
    // The log is connected after top is appended, so only edits to children are recorded.
    SignalLog log(&set);

    LmAnnotation *x = note("x"), *y = note("y"), *z = note("z");
    top->append(x);
    top->append(y);
    top->insert(1, z); // x z y
    // Edits to children are signalled by the set, with the parent annotation's name in place of
    // "-".
    QCOMPARE(log.take(), QStringList({"preIns(top,0,0)", "ins(top,0,0)", "preIns(top,1,1)",
                                      "ins(top,1,1)", "preIns(top,1,1)", "ins(top,1,1)"}));
    QCOMPARE(names(top->children()), QStringList({"x", "z", "y"}));
    // children(int) returns the child at that index; index 2 is y in the order x z y.
    QCOMPARE(top->children(2), y);
    QCOMPARE(z->parent(), top);
    // A child reports the set of the tree it belongs to.
    QCOMPARE(z->annotations(), &set);

    LmAnnotation *w = note("w");
    z->prepend(w);
    // Edits to a grandchild are signalled too, with z as the parent.
    QCOMPARE(log.take(), QStringList({"preIns(z,0,0)", "ins(z,0,0)"}));
    QCOMPARE(w->annotations(), &set);

    QVERIFY(top->removeOne(z));
    QCOMPARE(log.take(), QStringList({"preRem(top,1,1)", "rem(top,1,1)"}));
    QVERIFY(!z->parent());
    // Removing an annotation from its parent also detaches it from the set.
    QVERIFY(!z->annotations());
    QVERIFY(!top->removeOne(z));
    delete z; // takes w with it

    // An annotation in no set edits its children silently.
    LmAnnotation loose;
    LmAnnotation *q = note("q");
    loose.append(q);
    loose.removeAt(0);
    QVERIFY(!q->parent());
    delete q;
    // None of the loose annotation's edits reached the log.
    QVERIFY(log.take().isEmpty());
}

// A move is a removal followed by an insertion, each with its own parent.
void TestLmAnnotations::moveBetweenParents()
{
    LmAnnotations set;
    // Each annotation sits on its own page (p1 on 0, p2 on 1, m on 3), so page lookups show where
    // each one is filed.
    LmAnnotation *p1 = note("p1", textRange(0, 0)), *p2 = note("p2", textRange(1, 1));
    LmAnnotation *m = note("m", textRange(3, 3));
    set.append(QList<LmAnnotation *>({p1, p2}));
    p1->append(m);
    SignalLog log(&set);

    p1->removeOne(m);
    p2->insert(0, m);
    QCOMPARE(log.take(), QStringList({"preRem(p1,0,0)", "rem(p1,0,0)", "preIns(p2,0,0)",
                                      "ins(p2,0,0)"}));
    QCOMPARE(m->parent(), p2);
    // After the move, m is still found under page 3, filed again when it was inserted under p2.
    QCOMPARE(set.annotations(3), QList<LmAnnotation *>({m}));

    // To the top level and back under p1.
    p2->removeOne(m);
    set.insert(0, m);
    QCOMPARE(log.take(), QStringList({"preRem(p2,0,0)", "rem(p2,0,0)", "preIns(-,0,0)",
                                      "ins(-,0,0)"}));
    // index() is the position in the containing list, here the top level.
    QCOMPARE(m->index(), 0);
    QCOMPARE(set.annotations(3), QList<LmAnnotation *>({m}));
    set.removeOne(m);
    p1->append(m);
    QCOMPARE(set.annotations(3), QList<LmAnnotation *>({m}));
    // Page 0 holds only p1, so filing m under p1 adds nothing to its parent's pages.
    QCOMPARE(set.annotations(0), QList<LmAnnotation *>({p1}));
}

void TestLmAnnotations::clearChildrenAndClear()
{
    LmAnnotations set;
    LmAnnotation *top = note("top", textRange(0, 1));
    set.append(top);
    // c1 spans pages 5 to 6. c2 has a URL range, so it is filed under "s.html" and not under any
    // page.
    top->append(note("c1", textRange(5, 6)));
    top->append(note("c2", LmDocRange("s.html", "a", "b")));
    QCOMPARE(names(set.annotations(6)), QStringList({"c1"}));
    QCOMPARE(names(set.annotations(QStringLiteral("s.html"))), QStringList({"c2"}));
    SignalLog log(&set);

    top->clearChildren();
    // Both children go in one signal pair covering indices 0 to 1.
    QCOMPARE(log.take(), QStringList({"preRem(top,0,1)", "rem(top,0,1)"}));
    QVERIFY(set.annotations(5).isEmpty() && set.annotations(6).isEmpty());
    QVERIFY(set.annotations(QStringLiteral("s.html")).isEmpty());
    QCOMPARE(set.annotations(1), QList<LmAnnotation *>({top}));
    // The page index shrinks to length 2, enough for top's pages 0 and 1, once the children on
    // pages 5 and 6 are gone.
    QCOMPARE(pageIndexSize(set), 2);
    // Clearing an annotation that has no children emits nothing.
    top->clearChildren();
    QVERIFY(log.take().isEmpty());

    set.append(note("other"));
    // Discards the insertion signals for "other", so only the clear is checked.
    log.take();
    set.clear();
    // clear() removes both top-level annotations in one pair and leaves the page index empty.
    QCOMPARE(log.take(), QStringList({"preRem(-,0,1)", "rem(-,0,1)"}));
    QVERIFY(set.annotations().isEmpty());
    QVERIFY(set.annotations(0).isEmpty());
    QCOMPARE(pageIndexSize(set), 0);
    // Clearing an empty set emits nothing.
    set.clear();
    QVERIFY(log.take().isEmpty());
}

void TestLmAnnotations::siblings()
{
    LmAnnotations set;
    LmAnnotation *a = note("a"), *b = note("b"), *c = note("c");
    set.append(QList<LmAnnotation *>({a, b}));
    a->append(c);
    QVERIFY(!a->prev());
    QCOMPARE(a->next(), b);
    QCOMPARE(b->prev(), a);
    QVERIFY(!b->next());
    QCOMPARE(b->index(), 1);
    // container() is the list that holds the annotation, here a's children.
    QCOMPARE(c->container(), QList<LmAnnotation *>({c}));
    QVERIFY(!c->prev() && !c->next());

    LmAnnotation loose;
    QVERIFY(loose.container().isEmpty());
    // An annotation outside any container has an empty container, index -1 and no neighbours.
    QCOMPARE(loose.index(), -1);
    QVERIFY(!loose.prev() && !loose.next());
}

void TestLmAnnotations::pageIndex_data()
{
    QTest::addColumn<LmDocRange>("range");
    QTest::addColumn<QList<int>>("pages"); // pages filed, first and last shown
    // The expected length of the page vector after the annotation is added.
    QTest::addColumn<int>("indexSize");

    const int max = MaxIndexedPages;
    // Pages 2 to 4 are filed, and the vector grows to end + 1 = 5.
    QTest::newRow("text 2-4") << textRange(2, 4) << QList<int>({2, 4}) << 5;
    QTest::newRow("geometric 0-0")
        << LmDocRange(LmDocPoint(0, 1.0, 2.0), LmDocPoint(0, 3.0, 4.0)) << QList<int>({0, 0}) << 1;
    QTest::newRow("geometric 3-6")
        << LmDocRange(LmDocPoint(3, 1.0, 2.0), LmDocPoint(6, 3.0, 4.0)) << QList<int>({3, 6}) << 7;
    // A null range files nothing and leaves the vector at length 0.
    QTest::newRow("null") << LmDocRange() << QList<int>() << 0;
    // Lengthened to the end page, nothing filed.
    QTest::newRow("reversed") << textRange(5, 3) << QList<int>() << 4;
    // A negative begin is clipped to page 0, so pages 0 to 1 are filed and the length is 2.
    QTest::newRow("negative begin") << textRange(-4, 1) << QList<int>({0, 1}) << 2;
    // Pages from stored or received data are bounded: filed up to the last
    // indexed page, never allocating to the end page.
    QTest::newRow("end beyond bound") << textRange(10, 200000) << QList<int>({10, max - 1})
                                      << max;
    // Begins two pages below the bound, so only the last two indexed pages are filed.
    QTest::newRow("huge end") << textRange(max - 2, INT_MAX) << QList<int>({max - 2, max - 1})
                              << max;
    // When even the begin is beyond the bound, nothing is filed, yet the vector still reaches its
    // full length.
    QTest::newRow("huge both") << textRange(INT_MAX - 1, INT_MAX) << QList<int>() << max;
}

void TestLmAnnotations::pageIndex()
{
    QFETCH(LmDocRange, range);
    QFETCH(QList<int>, pages);
    QFETCH(int, indexSize);

    // ignoreMessage also makes the test fail if the warning is never emitted, so the warning is
    // required whenever the end page reaches the bound.
    if (range.end().page() >= MaxIndexedPages)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^annotation page out of range: "));
    LmAnnotations set;
    // A bookmark with a null range files nothing.
    LmAnnotation *keep = note("keep", LmDocRange(), LmAnnotation::Bookmark);
    // A second annotation that files nothing shows that the sizes below come from a alone.
    set.append(keep);
    LmAnnotation *a = note("a", range);
    set.append(a);
    QCOMPARE(pageIndexSize(set), indexSize);
    QCOMPARE(urlIndexSize(set), 0);
    const QList<LmAnnotation *> only({a});
    if (!pages.isEmpty()) {
        // Checks the first, last and middle pages of the span; for 2 to 4 these are pages 2, 4 and
        // 3.
        for (int p : {pages.first(), pages.last(), (pages.first() + pages.last()) / 2})
            QCOMPARE(set.annotations(p), only);
        // The pages just outside the span are empty, including page -1 when the span starts at 0.
        QVERIFY(set.annotations(pages.first() - 1).isEmpty());
        QVERIFY(set.annotations(pages.last() + 1).isEmpty());
    }
    QVERIFY(set.annotations(-1).isEmpty());
    // Lookups at -1, at the index length and at INT_MAX all return an empty list.
    QVERIFY(set.annotations(indexSize).isEmpty());
    QVERIFY(set.annotations(INT_MAX).isEmpty());

    set.removeOne(a);
    // Removing a shrinks the index to 0, since keep files nothing.
    QCOMPARE(pageIndexSize(set), 0);
    if (!pages.isEmpty())
        QVERIFY(set.annotations(pages.first()).isEmpty());
    delete a;
}

void TestLmAnnotations::urlIndex()
{
    LmAnnotations set;
    LmAnnotation *a = note("a", LmDocRange("ch1.html", "/1", "/2"));
    LmAnnotation *b = note("b", LmDocRange("ch1.html", "/3", "/4"));
    // URL keys are case-sensitive, so "Ch1.html" is a key of its own.
    LmAnnotation *c = note("c", LmDocRange("Ch1.html", "/3", "/4"));
    set.append(QList<LmAnnotation *>({a, b, c}));
    QCOMPARE(set.annotations(QStringLiteral("ch1.html")), QList<LmAnnotation *>({a, b}));
    QCOMPARE(set.annotations(QStringLiteral("Ch1.html")), QList<LmAnnotation *>({c}));
    QVERIFY(set.annotations(QStringLiteral("ch2.html")).isEmpty());
    // URL ranges add nothing to the page index, and the two distinct URLs give two keys.
    QCOMPARE(pageIndexSize(set), 0);
    QCOMPARE(urlIndexSize(set), 2);

    set.removeOne(a);
    QCOMPARE(set.annotations(QStringLiteral("ch1.html")), QList<LmAnnotation *>({b}));
    set.removeOne(b);
    QVERIFY(set.annotations(QStringLiteral("ch1.html")).isEmpty());
    QCOMPARE(urlIndexSize(set), 1); // no key keeps an empty list
    delete a;
    delete b;
}

// Each annotation of an inserted subtree goes into the index of its own
// range type, and comes out of it again when the subtree is removed.
void TestLmAnnotations::mixedSubtreeFiledByOwnRange()
{
    LmAnnotations set;
    LmAnnotation *pageParent = note("P", textRange(1, 2));
    LmAnnotation *urlChild = note("U", LmDocRange("s.html", "a", "b"));
    LmAnnotation *pageGrandchild = note("G", textRange(3, 3));
    urlChild->append(pageGrandchild);
    // The subtree is built before it joins the set, so nothing is filed until the append below.
    pageParent->append(urlChild);

    set.append(pageParent);
    QCOMPARE(set.annotations(1), QList<LmAnnotation *>({pageParent}));
    QCOMPARE(set.annotations(QStringLiteral("s.html")), QList<LmAnnotation *>({urlChild}));
    QCOMPARE(set.annotations(3), QList<LmAnnotation *>({pageGrandchild}));

    set.removeOne(pageParent);
    QVERIFY(set.annotations(QStringLiteral("s.html")).isEmpty());
    QVERIFY(set.annotations(1).isEmpty() && set.annotations(3).isEmpty());
    QCOMPARE(pageIndexSize(set), 0);
    // Removing the parent takes the whole subtree out of both indexes.
    QCOMPARE(urlIndexSize(set), 0);
    delete pageParent; // as an undo command dropping it would

    // The other way round, removing the child on its own.
    LmAnnotation *urlParent = note("UP", LmDocRange("t.html", "a", "b"));
    LmAnnotation *pageChild = note("PC", textRange(0, 1));
    urlParent->append(pageChild);
    set.append(urlParent);
    QCOMPARE(set.annotations(0), QList<LmAnnotation *>({pageChild}));
    QCOMPARE(set.annotations(QStringLiteral("t.html")), QList<LmAnnotation *>({urlParent}));
    // Removing the child alone takes only the child out of the page index, while UP stays filed
    // under its URL.
    urlParent->removeOne(pageChild);
    QVERIFY(set.annotations(0).isEmpty());
    delete pageChild;
    // A child appended to a parent already in the set is filed at once, after UP under the same
    // URL.
    urlParent->append(note("UC", LmDocRange("t.html", "c", "d")));
    QCOMPARE(names(set.annotations(QStringLiteral("t.html"))), QStringList({"UP", "UC"}));
    set.clear();
    QVERIFY(set.annotations(QStringLiteral("t.html")).isEmpty());
    QCOMPARE(urlIndexSize(set), 0);
}

void TestLmAnnotations::detachedSubtreeLeavesSetAlone()
{
    LmAnnotations set;
    LmAnnotation *top = note("top", textRange(0, 0));
    LmAnnotation *child = note("child", textRange(1, 1));
    top->append(child);
    set.append(top);
    // Removing top detaches the whole subtree, child included.
    set.removeOne(top);
    SignalLog log(&set);

    QVERIFY(!child->annotations());
    child->append(note("late", textRange(2, 2)));
    child->confirmModified();
    child->setName("renamed");
    child->confirmModified();
    // Edits inside the detached subtree emit no signals.
    QVERIFY(log.take().isEmpty());
    // "late" was added while detached, so it is not filed.
    QVERIFY(set.annotations(2).isEmpty());

    set.append(top); // back in: the whole subtree is filed again
    QCOMPARE(names(set.annotations(2)), QStringList({"late"}));
    QCOMPARE(child->annotations(), &set);
}

void TestLmAnnotations::confirmModified()
{
    LmAnnotations set;
    LmAnnotation *a = note("a");
    set.append(a);
    SignalLog log(&set);
    // Nothing is modified, so confirming emits nothing.
    a->confirmModified();
    QVERIFY(log.take().isEmpty());
    a->setName("b");
    // Two confirms give one change signal: the first confirm clears the pending state.
    a->confirmModified();
    a->confirmModified();
    QCOMPARE(log.take(), QStringList({"chg(b,b)"}));
    // setModified marks a pending change directly, and the next confirm signals it.
    a->setModified(0x4);
    a->confirmModified();
    QCOMPARE(log.take(), QStringList({"chg(b,b)"}));
}

void TestLmAnnotations::roundTripThreeLevels()
{
    LmAnnotations set;
    // A timestamp with milliseconds, to show that milliseconds survive the round trip.
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(1700000000123LL);
    LmAnnotation *top = new LmAnnotation(LmAnnotation::Highlight, textRange(2, 4),
                                         QStringLiteral("Notiz \u00e4\u4e2d"), when);
    LmAnnotation *mid = new LmAnnotation(LmAnnotation::Rectangle,
                                         LmDocRange(LmDocPoint(1, 1.5, 2.5), LmDocPoint(1, 3.5, 4.5)),
                                         QString(), QDateTime());
    LmAnnotation *leaf = new LmAnnotation(LmAnnotation::Underline,
                                          LmDocRange("ch.html", "/1:0", "/1:9"), "leaf", when);
    // A type number outside the named types; the round trip keeps it as 9.
    LmAnnotation *odd = new LmAnnotation(LmAnnotation::AnnotationType(9), LmDocRange(), "odd",
                                         QDateTime());
    mid->append(leaf);
    top->append(mid);
    set.append(QList<LmAnnotation *>({top, odd}));

    LmAnnotationsMsg msg;
    set.serialize(msg);
    // serialize() leaves the version unset, and a null creation date is not written.
    QVERIFY(!msg.has_version());
    QCOMPARE(msg.annotations(0).children(0).has_created(), false);
    LmAnnotationsMsg parsed;
    const QByteArray bytes = bytesOf(msg);
    QVERIFY(parsed.ParseFromArray(bytes.constData(), bytes.size()));
    parsed.set_version(42); // read and ignored

    LmAnnotations copy;
    SignalLog log(&copy);
    QVERIFY(copy.deserialize(parsed));
    // Reading inserts all top-level annotations in one signal pair.
    QCOMPARE(log.take(), QStringList({"preIns(-,0,1)", "ins(-,0,1)"}));
    QCOMPARE(copy.annotations().size(), 2);
    LmAnnotation *t = copy.annotations().at(0);
    QCOMPARE(t->type(), LmAnnotation::Highlight);
    QCOMPARE(t->name(), top->name());
    QCOMPARE(t->range(), top->range());
    QCOMPARE(t->created(), when);
    QCOMPARE(t->children().size(), 1);
    LmAnnotation *m = t->children(0);
    QCOMPARE(m->parent(), t);
    QCOMPARE(m->type(), LmAnnotation::Rectangle);
    // A null name is read back as an empty string.
    QCOMPARE(m->name(), QString(""));
    QCOMPARE(m->range(), mid->range());
    QVERIFY(m->created().isNull());
    LmAnnotation *l = m->children(0);
    QCOMPARE(l->type(), LmAnnotation::Underline);
    QCOMPARE(l->range(), leaf->range());
    QCOMPARE(l->created(), when);
    QCOMPARE(int(copy.annotations().at(1)->type()), 9);
    // The rebuilt tree is filed like the original.
    QCOMPARE(copy.annotations(3), QList<LmAnnotation *>({t}));
    QCOMPARE(copy.annotations(1), QList<LmAnnotation *>({m}));
    QCOMPARE(copy.annotations(QStringLiteral("ch.html")), QList<LmAnnotation *>({l}));

    // Deserialising again replaces the contents.
    QVERIFY(copy.deserialize(parsed));
    QCOMPARE(log.take(), QStringList({"preRem(-,0,1)", "rem(-,0,1)", "preIns(-,0,1)",
                                      "ins(-,0,1)"}));
    // An empty message removes everything and emits no insertion pair.
    QVERIFY(copy.deserialize(LmAnnotationsMsg()));
    QCOMPARE(log.take(), QStringList({"preRem(-,0,1)", "rem(-,0,1)"}));
    QVERIFY(copy.annotations(1).isEmpty() && copy.annotations(3).isEmpty());
    QVERIFY(copy.annotations(QStringLiteral("ch.html")).isEmpty());

    // A name is read up to its first zero byte.
    LmAnnotationMsg zero;
    // A five-byte string with an embedded zero byte.
    zero.set_name(std::string("ab\0cd", 5));
    LmAnnotation z;
    QVERIFY(z.deserialize(zero));
    QCOMPARE(z.name(), QStringLiteral("ab"));
}

void TestLmAnnotations::deserializeFailureLeavesSet_data()
{
    QTest::addColumn<bool>("nested");
    QTest::newRow("third top-level annotation") << false;
    QTest::newRow("grandchild of the third") << true;
}

void TestLmAnnotations::deserializeFailureLeavesSet()
{
    QFETCH(bool, nested);
    LmAnnotationsMsg msg;
    // Three top-level entries with range type 1 and end pages 0, 1 and 2.
    for (int i = 0; i < 3; ++i) {
        LmAnnotationMsg *a = msg.add_annotations();
        a->set_name("n");
        a->mutable_range()->set_type(1);
        a->mutable_range()->set_end_page(i);
    }
    LmAnnotationMsg *bad = msg.mutable_annotations(2);
    if (nested)
        bad = bad->add_children()->add_children();
    // Range type 7 is one the read is expected to reject, placed on either the third entry or its
    // grandchild.
    bad->mutable_range()->set_type(7);

    LmAnnotations set;
    LmAnnotation *kept = note("kept", textRange(0, 6));
    set.append(kept);
    SignalLog log(&set);
    // The whole read fails: no signals, and the old annotation with its filing stays.
    QVERIFY(!set.deserialize(msg));
    QVERIFY(log.take().isEmpty());
    QCOMPARE(set.annotations(), QList<LmAnnotation *>({kept}));
    for (int p : {0, 2, 6})
        QCOMPARE(set.annotations(p), QList<LmAnnotation *>({kept}));
    // Length 7 comes from kept's pages 0 to 6.
    QCOMPARE(pageIndexSize(set), 7);
}

void TestLmAnnotations::readPageEntriesBounded_data()
{
    QTest::addColumn<int>("count");  // annotations over every indexed page
    QTest::addColumn<bool>("nested");
    QTest::addColumn<bool>("read");
    // One read files at most a million page entries: ten full spans.
    QTest::newRow("ten top-level") << 10 << false << true;
    QTest::newRow("eleven top-level") << 11 << false << false;
    QTest::newRow("eleven as children") << 11 << true << false;
}

// Data that files each annotation under many pages must not take the
// memory and time of many annotations times many pages.
void TestLmAnnotations::readPageEntriesBounded()
{
    QFETCH(int, count);
    QFETCH(bool, nested);
    QFETCH(bool, read);
    LmAnnotationsMsg msg;
    // The first entry has a URL range, so it files no pages; in the nested rows the annotations
    // hang under it as its children.
    LmAnnotationMsg *parent = msg.add_annotations();
    parent->mutable_range()->set_type(LmDocRange::UrlRange);
    for (int i = 0; i < count; ++i) {
        LmAnnotationMsg *a = nested ? parent->add_children() : msg.add_annotations();
        a->mutable_range()->set_type(LmDocRange::TextRange);
        // Begin 0 and end INT_MAX make each annotation span every indexed page.
        a->mutable_range()->set_end_page(INT_MAX);
    }

    LmAnnotations set;
    LmAnnotation *kept = note("kept", textRange(0, 6));
    set.append(kept);
    for (int i = 0; read && i < count; ++i)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^annotation page out of range: "));
    if (!read)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^annotation pages too many: "));
    SignalLog log(&set);
    QCOMPARE(set.deserialize(msg), read);
    if (read) {
        // Reading replaces kept with the URL entry plus count spanning annotations.
        QCOMPARE(set.annotations().size(), count + 1);
        // Every spanning annotation is filed on the last indexed page.
        QCOMPARE(set.annotations(MaxIndexedPages - 1).size(), count);
        return;
    }
    QVERIFY(log.take().isEmpty());
    QCOMPARE(set.annotations(), QList<LmAnnotation *>({kept}));
    // A refused read leaves kept and its index length of 7 in place.
    QCOMPARE(pageIndexSize(set), 7);
}

void TestLmAnnotations::streams()
{
    LmAnnotations set;
    LmAnnotation *a = note("a", textRange(1, 2));
    a->append(note("b", LmDocRange("x.html", "1", "2")));
    set.append(a);

    QByteArray buffer;
    {
        QDataStream out(&buffer, QIODevice::WriteOnly);
        // The set and one annotation are written to the same stream, then read back in the same
        // order.
        out << set << *a;
    }
    LmAnnotations copy;
    LmAnnotation single;
    {
        QDataStream in(buffer);
        in >> copy >> single;
        QCOMPARE(in.status(), QDataStream::Ok);
    }
    QCOMPARE(copy.annotations().size(), 1);
    QCOMPARE(copy.annotations().at(0)->children(0)->name(), QStringLiteral("b"));
    QCOMPARE(single.name(), QStringLiteral("a"));
    QCOMPARE(single.range(), a->range());
    // Streaming a single annotation carries its child along.
    QCOMPARE(single.children().size(), 1);

    // Bytes that do not parse leave the objects unchanged.
    QByteArray junk;
    {
        QDataStream out(&junk, QIODevice::WriteOnly);
        // Two byte arrays in the stream's own format, whose contents fail to parse.
        out << QByteArray("\x0a\xff\xff", 3) << QByteArray("\x12\x05", 2);
    }
    SignalLog log(&copy);
    QDataStream in(junk);
    in >> copy >> single;
    QVERIFY(log.take().isEmpty());
    QCOMPARE(copy.annotations().size(), 1);
    QCOMPARE(single.name(), QStringLiteral("a"));

    // Nor does a stream that ends early.
    QDataStream cut(QByteArray("\x00\x00\x00\x10\x12", 5));
    cut >> copy;
    QVERIFY(log.take().isEmpty());
    // Both failed reads left the set as it was.
    QCOMPARE(copy.annotations().size(), 1);
}

QTEST_GUILESS_MAIN(TestLmAnnotations)
#include "tst_lmannotation.moc"

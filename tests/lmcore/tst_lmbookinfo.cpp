/*
 * Tests LmBookInfo, a book record: setters mark per-field bits, and confirmModified reports them
 * through the modified signal and adds them to dirty. The book owns an LmAnnotations set kept in
 * step with its stored annotation bytes. A Setter table pairs each field's setter with its bit and
 * a getter check, and setterSetsItsBit runs one row per entry. Helpers build annotation messages
 * (three bookmarks, a rejected range, a chain of given depth), a book from its full constructor,
 * and the bytes a set writes back. Further tests cover signalling setters, dirty handling,
 * annotation edits that commit at once, unreadable stored data, message and stream round trips,
 * and the nesting limit.
 */
#include <QtTest>
#include <functional>
#include <lmcore/lmannotation.h>
#include <lmcore/lmbookinfo.h>
#include "lmdocmessage.pb.h"

namespace {

// One row per field: the row name, the bit expected in modified and dirty, a setter call, and a
// check through the getters.
struct Setter
{
    const char *name;
    int bit;
    std::function<void(LmBookInfo &)> set;
    std::function<bool(const LmBookInfo &)> check;
};

// A fixed timestamp shared by the date setters and storedBook.
const QDateTime when = QDateTime::fromMSecsSinceEpoch(1600000000000LL);

// In the order of the fields; the bits do not follow that order.
const QList<Setter> &setters()
{
    // The documentHashid check also expects coverFileid to follow the document hash. The
    // coverHashid check expects coverFileid to stay empty when only a cover hash is set. Setting
    // empty annotation data must succeed and leave the set empty.
    static const QList<Setter> table = {
        {"bookshelfUuid", 0x1, [](LmBookInfo &b) { b.setBookshelfUuid("s"); },
         [](const LmBookInfo &b) { return b.bookshelfUuid() == "s"; }},
        {"creator", 0x2, [](LmBookInfo &b) { b.setCreator("c"); },
         [](const LmBookInfo &b) { return b.creator() == "c"; }},
        {"documentHashid", 0x4, [](LmBookInfo &b) { b.setDocumentHashid("d"); },
         [](const LmBookInfo &b) { return b.documentHashid() == "d" && b.coverFileid() == "d"; }},
        {"coverHashid", 0x8, [](LmBookInfo &b) { b.setCoverHashid("h"); },
         [](const LmBookInfo &b) { return b.coverHashid() == "h" && b.coverFileid().isEmpty(); }},
        {"annotationData", 0x10, [](LmBookInfo &b) { QVERIFY(b.setAnnotationData(QByteArray())); },
         [](const LmBookInfo &b) { return b.annotations()->annotations().isEmpty(); }},
        {"title", 0x20, [](LmBookInfo &b) { b.setTitle("t"); },
         [](const LmBookInfo &b) { return b.title() == "t"; }},
        {"description", 0x40, [](LmBookInfo &b) { b.setDescription("x"); },
         [](const LmBookInfo &b) { return b.description() == "x"; }},
        {"format", 0x80, [](LmBookInfo &b) { b.setFormat("PDF"); },
         [](const LmBookInfo &b) { return b.format() == "PDF"; }},
        {"publisher", 0x100, [](LmBookInfo &b) { b.setPublisher("p"); },
         [](const LmBookInfo &b) { return b.publisher() == "p"; }},
        {"published", 0x200, [](LmBookInfo &b) { b.setPublished(when); },
         [](const LmBookInfo &b) { return b.published() == when; }},
        {"authors", 0x400, [](LmBookInfo &b) { b.setAuthors({"a", "b"}); },
         [](const LmBookInfo &b) { return b.authors() == QStringList({"a", "b"}); }},
        {"updateSequenceNum", 0x1000, [](LmBookInfo &b) { b.setUpdateSequenceNum(7); },
         [](const LmBookInfo &b) { return b.updateSequenceNum() == 7; }},
        {"active", 0x800, [](LmBookInfo &b) { b.setActive(true); },
         [](const LmBookInfo &b) { return b.active(); }},
        {"created", 0x2000, [](LmBookInfo &b) { b.setCreated(when); },
         [](const LmBookInfo &b) { return b.created() == when; }},
        {"updated", 0x4000, [](LmBookInfo &b) { b.setUpdated(when); },
         [](const LmBookInfo &b) { return b.updated() == when; }},
        {"deleted", 0x8000, [](LmBookInfo &b) { b.setDeleted(when); },
         [](const LmBookInfo &b) { return b.deleted() == when; }},
    };
    // A function-local static, built once and shared by the _data and test slots.
    return table;
}

QByteArray bytesOf(const LmAnnotationsMsg &msg)
{
    QByteArray bytes(int(msg.ByteSizeLong()), Qt::Uninitialized);
    msg.SerializeToArray(bytes.data(), bytes.size());
    return bytes;
}

// Three bookmarks named "0", "1" and "2", with no range.
QByteArray threeAnnotations()
{
    LmAnnotationsMsg msg;
    for (int i = 0; i < 3; ++i) {
        LmAnnotationMsg *a = msg.add_annotations();
        a->set_type(LmAnnotation::Bookmark);
        a->set_name(QByteArray::number(i).toStdString());
    }
    return bytesOf(msg);
}

QByteArray rejectedAnnotations()
{
    LmAnnotationsMsg msg;
    // One annotation whose range type 9 the book is expected to reject.
    msg.add_annotations()->mutable_range()->set_type(9);
    return bytesOf(msg);
}

// The bytes as the book writes them back (every range is written).
QByteArray canonical(const QByteArray &bytes)
{
    // The parse result is not checked; the set reads whatever was parsed and writes it out again.
    LmAnnotationsMsg in, out;
    in.ParseFromArray(bytes.constData(), bytes.size());
    LmAnnotations set;
    set.deserialize(in);
    set.serialize(out);
    return bytesOf(out);
}

LmBookInfo *storedBook(const QByteArray &annotationData, int dirty = 0)
{
    // The annotation data is read during construction. The sequence number is 3, active is true,
    // deleted is null, and dirty is taken as given.
    return new LmBookInfo("u", "s", "c", "d", "h", annotationData, "t", "x", "PDF", "p", when,
                          {"a"}, 3, true, when, when, QDateTime(), dirty);
}

LmAnnotation *bookmark(const QString &name)
{
    return new LmAnnotation(LmAnnotation::Bookmark, LmDocRange(), name, QDateTime());
}

// Levels of a chain: the annotation and its first children downwards.
int chainLevels(const LmAnnotation *a)
{
    int n = 0;
    // Counts levels by following each first child. A chain 1→2→3 gives 3, and a null pointer gives
    // 0.
    for (; a; a = a->children().isEmpty() ? nullptr : a->children(0))
        ++n;
    return n;
}

// Annotation data holding one chain of the given levels, written directly.
QByteArray chainData(int levels)
{
    LmAnnotationsMsg msg;
    LmAnnotationMsg *a = msg.add_annotations();
    // Each level is a highlight on the page equal to its level. a moves down to a new child until
    // the last level.
    for (int level = 1; level <= levels; ++level) {
        a->set_type(LmAnnotation::Highlight);
        a->set_name("level");
        // The chain is written straight into the message, so no insertion depth check applies to
        // it.
        LmDocRange(LmDocPoint(level, 0), LmDocPoint(level, 3)).serialize(*a->mutable_range());
        if (level < levels)
            a = a->add_children();
    }
    return bytesOf(msg);
}

} // namespace

class TestLmBookInfo : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { qRegisterMetaType<LmAnnotation *>(); }
    void setterSetsItsBit_data();
    void setterSetsItsBit();
    void signallingSetters();
    void confirmModifiedAndDirty();
    void annotationChangesCommitAtOnce();
    void storedBookIsQuiet();
    void setAnnotationData();
    void unreadableStoredAnnotations_data();
    void unreadableStoredAnnotations();
    void messageAndStream();
    void deepTrees_data();
    void deepTrees();
};

void TestLmBookInfo::setterSetsItsBit_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("bit");
    // One row per table entry, named after its field.
    for (int i = 0; i < setters().size(); ++i)
        QTest::newRow(setters().at(i).name) << i << setters().at(i).bit;
}

void TestLmBookInfo::setterSetsItsBit()
{
    QFETCH(int, index);
    QFETCH(int, bit);
    const Setter &setter = setters().at(index);
    LmBookInfo book("u");
    // An unrelated preset bit shows that confirming ORs bits into dirty and does not replace them.
    book.setDirty(0x10000);
    QSignalSpy modified(&book, &LmBookInfo::modified);

    setter.set(book);
    QVERIFY(setter.check(book));
    // The setter alone emits nothing. Confirming emits once, with the field's bit.
    book.confirmModified();
    QCOMPARE(modified.size(), 1);
    QCOMPARE(modified.at(0).at(0).toInt(), bit);
    QCOMPARE(book.dirty(), 0x10000 | bit);

    // The same value again still marks the field.
    setter.set(book);
    book.confirmModified();
    QCOMPARE(modified.size(), 2);
    QCOMPARE(modified.at(1).at(0).toInt(), bit);
}

void TestLmBookInfo::signallingSetters()
{
    LmBookInfo book("u1");
    QSignalSpy uuid(&book, &LmBookInfo::uuidChanged);
    QSignalSpy document(&book, &LmBookInfo::documentChanged);
    QSignalSpy cover(&book, &LmBookInfo::coverChanged);
    QSignalSpy modified(&book, &LmBookInfo::modified);

    book.setUuid("u2");
    // uuidChanged carries the old and the new value.
    QCOMPARE(uuid.takeFirst(), QVariantList({"u1", "u2"}));
    QCOMPARE(book.uuid(), QStringLiteral("u2"));
    book.confirmModified();
    // setUuid marks no modified bit.
    QCOMPARE(modified.size(), 0);

    book.setDocumentHashid("d1");
    book.setDocumentHashid("d1");
    QCOMPARE(document.takeFirst(), QVariantList({"", "d1"}));
    // documentChanged is emitted even for the same value, with old and new equal.
    QCOMPARE(document.takeFirst(), QVariantList({"d1", "d1"}));
    book.setCoverHashid("c1");
    QCOMPARE(cover.takeFirst(), QVariantList({"", "c1"}));
    // coverFileid follows the document hash even after a cover hash is set.
    QCOMPARE(book.coverFileid(), QStringLiteral("d1"));
    book.confirmModified();
    // 0xc is 0x4 | 0x8, the document and cover bits reported together.
    QCOMPARE(modified.takeFirst().at(0).toInt(), 0xc);
}

void TestLmBookInfo::confirmModifiedAndDirty()
{
    LmBookInfo book("u");
    QSignalSpy modified(&book, &LmBookInfo::modified);
    book.confirmModified();
    QCOMPARE(modified.size(), 0);
    QCOMPARE(book.dirty(), 0);

    book.setTitle("t");
    book.setAuthors({"a"});
    book.confirmModified();
    book.confirmModified();
    QCOMPARE(modified.size(), 1);
    // Title 0x20 and authors 0x400 are combined as 0x420 in one signal.
    QCOMPARE(modified.at(0).at(0).toInt(), 0x420);
    QCOMPARE(book.dirty(), 0x420);

    book.setModified(0x1);
    book.setDirty(0x8000); // replaces, emits nothing, keeps what is pending
    QCOMPARE(book.dirty(), 0x8000);
    QCOMPARE(modified.size(), 1);
    book.confirmModified();
    QCOMPARE(modified.at(1).at(0).toInt(), 0x1);
    // The pending 0x1 is ORed into the replaced dirty value: 0x8000 | 0x1.
    QCOMPARE(book.dirty(), 0x8001);
}

void TestLmBookInfo::annotationChangesCommitAtOnce()
{
    LmBookInfo book("u");
    QSignalSpy modified(&book, &LmBookInfo::modified);
    LmAnnotations *set = book.annotations();
    QVERIFY(set);

    book.setTitle("t");
    LmAnnotation *a = bookmark("a");
    set->append(a);
    // An annotation edit emits modified without a confirm and carries the pending title bit along:
    // 0x20 | 0x10 = 0x30.
    QCOMPARE(modified.size(), 1);
    QCOMPARE(modified.takeFirst().at(0).toInt(), 0x30);
    QCOMPARE(book.dirty(), 0x30);
    book.confirmModified();
    // The title bit was consumed by that signal, so nothing is pending.
    QCOMPARE(modified.size(), 0);

    a->append(bookmark("child"));
    a->setName("b");
    a->confirmModified();
    set->removeOne(a);
    QCOMPARE(modified.size(), 3); // insertion, change, removal: one each
    for (const QVariantList &args : modified)
        QCOMPARE(args.at(0).toInt(), 0x10);
    delete a;
}

void TestLmBookInfo::storedBookIsQuiet()
{
    // The dirty value passed in is kept, and loading the stored annotations emits nothing and adds
    // no bit.
    QScopedPointer<LmBookInfo> book(storedBook(threeAnnotations(), 0x24));
    QSignalSpy modified(book.data(), &LmBookInfo::modified);
    QCOMPARE(book->annotations()->annotations().size(), 3);
    QCOMPARE(book->annotations()->annotations().at(2)->name(), QStringLiteral("2"));
    QCOMPARE(book->dirty(), 0x24);
    QCOMPARE(book->updateSequenceNum(), 3);
    QVERIFY(book->active());
    QVERIFY(book->deleted().isNull());
    book->confirmModified(); // nothing pending
    QCOMPARE(modified.size(), 0);
    // annotationData() is the set written back, hence the comparison with canonical().
    QCOMPARE(book->annotationData(), canonical(threeAnnotations()));

    LmBookInfo empty("e");
    // A book without annotations gives empty data.
    QVERIFY(empty.annotationData().isEmpty());
}

void TestLmBookInfo::setAnnotationData()
{
    LmBookInfo book("u");
    book.annotations()->append(bookmark("old"));
    book.setTitle("t");
    book.confirmModified();
    const int dirty = book.dirty();
    QSignalSpy modified(&book, &LmBookInfo::modified);

    // Bytes that do not parse, and a message with a rejected annotation.
    QVERIFY(!book.setAnnotationData(QByteArray("\x12\x09garbage", 9)));
    QVERIFY(!book.setAnnotationData(rejectedAnnotations()));
    QCOMPARE(modified.size(), 0);
    QCOMPARE(book.dirty(), dirty);
    QCOMPARE(book.annotations()->annotations().at(0)->name(), QStringLiteral("old"));
    book.confirmModified();
    QCOMPARE(modified.size(), 0);

    QVERIFY(book.setAnnotationData(threeAnnotations()));
    // Removing "old" and inserting the three commit at once, one signal each.
    QCOMPARE(modified.size(), 2); // removal, then insertion
    QCOMPARE(book.annotations()->annotations().size(), 3);
    book.confirmModified(); // and 0x10 is pending once more
    QCOMPARE(modified.size(), 3);
    QCOMPARE(modified.at(2).at(0).toInt(), 0x10);
}

void TestLmBookInfo::unreadableStoredAnnotations_data()
{
    QTest::addColumn<QByteArray>("stored");
    QTest::newRow("not a message") << QByteArray("\x12\x40truncated", 11);
    QTest::newRow("rejected annotation") << rejectedAnnotations();
}

// Stored annotations that cannot be read are kept as they are: an edit of
// the (empty) set must not overwrite them.
void TestLmBookInfo::unreadableStoredAnnotations()
{
    QFETCH(QByteArray, stored);
    // The warning is expected while the book is constructed.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^unreadable annotation data: "));
    QScopedPointer<LmBookInfo> book(storedBook(stored));
    QSignalSpy modified(book.data(), &LmBookInfo::modified);
    QVERIFY(book->annotations()->annotations().isEmpty());
    // While the stored bytes are unreadable, annotationData() returns them unchanged.
    QCOMPARE(book->annotationData(), stored);

    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression("^annotation data unreadable, change not stored: "));
    LmAnnotation *a = bookmark("new");
    // Editing the empty set warns and marks nothing dirty.
    book->annotations()->append(a);
    QCOMPARE(modified.size(), 0);
    QCOMPARE(book->dirty(), 0);
    QCOMPARE(book->annotationData(), stored);

    // A failed set keeps the unreadable stored bytes.
    QVERIFY(!book->setAnnotationData(QByteArray("\xff", 1)));
    QCOMPARE(book->annotationData(), stored);

    // Readable data (from the book service) replaces them.
    QVERIFY(book->setAnnotationData(threeAnnotations()));
    QCOMPARE(book->annotationData(), canonical(threeAnnotations()));
    // Removing "new" and inserting the three give two signals.
    QCOMPARE(modified.size(), 2);
    book->annotations()->append(bookmark("later"));
    // Once the data is readable, edits commit again.
    QCOMPARE(modified.size(), 3);
}

void TestLmBookInfo::messageAndStream()
{
    QScopedPointer<LmBookInfo> book(storedBook(threeAnnotations()));
    LmBookInfoMsg msg;
    book->serialize(msg);
    // serialize() writes no fields, so the message has size 0.
    QCOMPARE(int(msg.ByteSizeLong()), 0);
    msg.set_uuid("other");
    // A message carrying a uuid is refused, and the uuid is unchanged.
    QVERIFY(!book->deserialize(msg));
    QCOMPARE(book->uuid(), QStringLiteral("u"));

    QByteArray bytes;
    {
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out << *book;
    }
    // The stream receives four zero bytes. Reading them back leaves the uuid and annotations
    // unchanged.
    QCOMPARE(bytes, QByteArray(4, '\0'));
    QDataStream in(bytes);
    in >> *book;
    QCOMPARE(in.status(), QDataStream::Ok);
    QCOMPARE(book->uuid(), QStringLiteral("u"));
    QCOMPARE(book->annotations()->annotations().size(), 3);
}

void TestLmBookInfo::deepTrees_data()
{
    QTest::addColumn<int>("levels");
    QTest::newRow("99") << 99;
    QTest::newRow("100") << 100;
    // The limit itself, then one level beyond it.
    QTest::newRow("limit") << int(LmAnnotation::MaxDepth);
    QTest::newRow("limit + 1") << LmAnnotation::MaxDepth + 1;
}

// A tree nested as deep as inserting allows is written, stored and read
// back whole; one level more is refused on insert and on reading.
void TestLmBookInfo::deepTrees()
{
    QFETCH(int, levels);
    // The chain fits when its level count is within MaxDepth.
    const bool fits = levels <= LmAnnotation::MaxDepth;

    LmBookInfo book("u");
    LmAnnotation *deepest = bookmark("1");
    book.annotations()->append(deepest);
    for (int level = 2; level <= levels; ++level) {
        LmAnnotation *child = bookmark(QString::number(level));
        if (level > LmAnnotation::MaxDepth)
            QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("annotation tree too deep: %1").arg(level)));
        deepest->append(child);
        // A refused append leaves the child without a parent, so the test deletes it and stops
        // building.
        if (child->parent() != deepest) {
            QVERIFY(!fits);
            delete child;
            break;
        }
        deepest = child;
    }
    // The depth actually built; for MaxDepth + 1 the chain stops at MaxDepth.
    const int stored = qMin(levels, int(LmAnnotation::MaxDepth));
    QCOMPARE(chainLevels(book.annotations()->annotations().at(0)), stored);

    // Written and read again, by a book loaded from it and by the service's
    // data, and through a data stream.
    const QByteArray data = book.annotationData();
    QScopedPointer<LmBookInfo> loaded(storedBook(data));
    // value(0) gives null when the set is empty, and chainLevels then returns 0.
    QCOMPARE(chainLevels(loaded->annotations()->annotations().value(0)), stored);
    QCOMPARE(loaded->annotationData(), data);
    LmBookInfo received("v");
    QVERIFY(received.setAnnotationData(data));
    QCOMPARE(chainLevels(received.annotations()->annotations().value(0)), stored);
    QByteArray buffer;
    {
        QDataStream out(&buffer, QIODevice::WriteOnly);
        // The set and its top annotation are written in order, then read into fresh objects.
        out << *book.annotations() << *book.annotations()->annotations().at(0);
    }
    LmAnnotations copy;
    LmAnnotation single;
    QDataStream in(buffer);
    in >> copy >> single;
    QCOMPARE(chainLevels(copy.annotations().value(0)), stored);
    QCOMPARE(chainLevels(&single), stored);

    // A subtree that would reach below the limit is refused where it goes.
    if (stored == LmAnnotation::MaxDepth) {
        LmAnnotation *top = book.annotations()->annotations().at(0);
        // Removing top detaches a full-depth chain. Putting it under root would need stored + 1
        // levels.
        book.annotations()->removeAt(0);
        LmAnnotation *root = bookmark("root");
        QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("annotation tree too deep: %1").arg(stored + 1)));
        root->append(top);
        // The refused append leaves top without a parent and root without children, so each is
        // deleted on its own.
        QVERIFY(top->parent() == nullptr);
        QVERIFY(root->children().isEmpty());
        delete root;
        delete top;
    }

    // Data nested deeper than that is not read, and kept as it was.
    const QByteArray deep = chainData(levels);
    if (fits) {
        // The chain is checked only when read; within the limit it reads fully.
        QVERIFY(received.setAnnotationData(deep));
        QCOMPARE(chainLevels(received.annotations()->annotations().value(0)), levels);
    } else {
        QVERIFY(!received.setAnnotationData(deep));
        // A read refused for depth keeps the previous annotations.
        QCOMPARE(chainLevels(received.annotations()->annotations().value(0)), stored);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^unreadable annotation data: "));
        // Constructing from too-deep data warns, shows an empty set, and keeps the bytes.
        QScopedPointer<LmBookInfo> unreadable(storedBook(deep));
        QVERIFY(unreadable->annotations()->annotations().isEmpty());
        QCOMPARE(unreadable->annotationData(), deep);
    }
}

QTEST_GUILESS_MAIN(TestLmBookInfo)
#include "tst_lmbookinfo.moc"

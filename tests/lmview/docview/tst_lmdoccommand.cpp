/*
 * Tests the add, delete and rename annotation commands by pushing them onto a QUndoStack and
 * checking the annotation tree afterwards. Each test builds a Fixture: a document model whose book
 * holds top-level P (children c0 c1 c2) and Q, with an annotation model on top. The fixture
 * records the set's insert, remove and change signals as short strings. Tests compare those
 * strings, positions and names after push, undo, redo, clear and undo-limit eviction.
 * QAbstractItemModelTester watches the annotation model during every change.
 */
#include <QtTest>
#include <QtWidgets/QUndoStack>
#include <lmcore/lmannotation.h>
#include <lmcore/lmbookinfo.h>
#include <lmcore/lmdocmodel.h>
#include <lmview/docview/lmdoccommand.h>
#include <lmview/panels/lmannotmodel.h>
#include <QtTest/QAbstractItemModelTester>

// Ownership is checked by the AddressSanitizer run: an annotation that no
// one frees leaks, one freed twice or read after its owner freed it fails.

namespace {

// Returns a new annotation in no container, spanning points (0,0) to (0,3) with a null timestamp;
// whatever receives it must free it.
LmAnnotation *note(const QString &name, LmAnnotation::AnnotationType type = LmAnnotation::Highlight)
{
    return new LmAnnotation(type, LmDocRange(LmDocPoint(0, 0), LmDocPoint(0, 3)), name, QDateTime());
}

QString nameOf(const LmAnnotation *a)
{
    // "-" stands for a null parent, so a top-level insert at row 1 is recorded as "ins - 1".
    return a ? a->name() : QStringLiteral("-");
}

// A document model holding the only reference on a book whose set is
// P (children c0 c1 c2), Q, shown by an annotation model under test.
struct Fixture
{
    // Members initialise in declaration order, so book exists before set reads its annotations and
    // P and Q exist before the constructor body runs.
    LmDocModel *docModel = new LmDocModel;
    LmBookInfo *book = new LmBookInfo(QStringLiteral("book"));
    LmAnnotations *set = book->annotations();
    LmAnnotation *p = note(QStringLiteral("P"));
    LmAnnotation *q = note(QStringLiteral("Q"), LmAnnotation::Bookmark);
    QStringList events;
    LmAnnotModel model;
    // Fatal mode stops the test at the first model inconsistency the tester finds.
    QAbstractItemModelTester tester{&model, QAbstractItemModelTester::FailureReportingMode::Fatal};

    Fixture()
    {
        // Balanced by release() in the destructor.
        docModel->ref.ref();
        docModel->setBook(book);
        // The tree is built and the model attached before any connection, so events starts empty
        // and records only what a test does.
        for (int i = 0; i < 3; ++i)
            p->append(note(QStringLiteral("c%1").arg(i)));
        set->append(p);
        set->append(q);
        model.setDocModel(docModel);
        // Only the parent and first row are kept; the last row argument is ignored.
        QObject::connect(set, &LmAnnotations::annotationsInserted, [this](LmAnnotation *parent, int f, int) {
            events << QStringLiteral("ins %1 %2").arg(nameOf(parent)).arg(f);
        });
        QObject::connect(set, &LmAnnotations::annotationsRemoved, [this](LmAnnotation *parent, int f, int) {
            events << QStringLiteral("rem %1 %2").arg(nameOf(parent)).arg(f);
        });
        QObject::connect(set, &LmAnnotations::annotationsChanged, [this](LmAnnotation *a, LmAnnotation *) {
            events << QStringLiteral("chg %1").arg(nameOf(a));
        });
    }
    ~Fixture() { docModel->release(); }

    // The prefix is anchored at the start of each entry, so count("rem") counts only removal
    // events.
    int count(const QString &prefix) const { return events.filter(QRegularExpression("^" + prefix)).size(); }
    QStringList topNames() const
    {
        QStringList out;
        for (const LmAnnotation *a : set->annotations())
            out << a->name();
        return out;
    }
};

// An annotation with no parent but a non-null annotations() is read as top level; e.g. c1 under P
// gives "in P at 1".
QString where(const LmAnnotation *a)
{
    if (a->parent())
        return QStringLiteral("in %1 at %2").arg(a->parent()->name()).arg(a->index());
    if (a->annotations())
        return QStringLiteral("top at %1").arg(a->index());
    return QStringLiteral("detached");
}

} // namespace

// Each private slot is a test; a slot ending in _data supplies rows to the slot of the same name.
class TestLmDocCommand : public QObject
{
    Q_OBJECT
private slots:
    void lifecycle_data();
    void lifecycle();
    void texts_data();
    void texts();
    void childCommandsRunInOrder();
    void moveUndoRestoresOrder_data();
    void moveUndoRestoresOrder();
    void refusedInsertionStaysOwned();
    void deleteOfDetachedOwnsNothing();
};

void TestLmDocCommand::lifecycle_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QString>("location");  // "freed": the stack or the command freed it
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("inserted");
    QTest::addColumn<int>("removed");
    QTest::addColumn<int>("changed");

    // Add: a new highlight at row 1 of the top level. Owned by the command
    // while not done.
    QTest::newRow("add pushed") << "add" << "pushed" << "top at 1" << "new" << 1 << 0 << 0;
    QTest::newRow("add undone") << "add" << "undone" << "detached" << "new" << 1 << 1 << 0;
    QTest::newRow("add redone") << "add" << "redone" << "top at 1" << "new" << 2 << 1 << 0;
    QTest::newRow("add cleared") << "add" << "cleared" << "top at 1" << "new" << 1 << 0 << 0;
    // Clearing deletes the undone command, which still owns the annotation, so it is freed and
    // only the signal counts can be checked.
    QTest::newRow("add undone, cleared") << "add" << "undone cleared" << "freed" << "" << 1 << 1 << 0;
    QTest::newRow("add over limit") << "add" << "limit" << "top at 1" << "new" << 1 << 0 << 0;
    QTest::newRow("add undone, over limit") << "add" << "undone limit" << "freed" << "" << 1 << 1 << 0;
    // Deleting a command that never ran frees its annotation and emits nothing.
    QTest::newRow("add never pushed") << "add" << "never" << "freed" << "" << 0 << 0 << 0;
    // Delete: child c1 of P. Owned by the command while done.
    QTest::newRow("delete pushed") << "delete" << "pushed" << "detached" << "c1" << 0 << 1 << 0;
    QTest::newRow("delete undone") << "delete" << "undone" << "in P at 1" << "c1" << 1 << 1 << 0;
    QTest::newRow("delete redone") << "delete" << "redone" << "detached" << "c1" << 1 << 2 << 0;
    // A done delete owns c1, so clearing the stack frees it.
    QTest::newRow("delete cleared") << "delete" << "cleared" << "freed" << "" << 0 << 1 << 0;
    // Once undone, c1 is back in P and owned by the set, so clearing leaves it there.
    QTest::newRow("delete undone, cleared") << "delete" << "undone cleared" << "in P at 1" << "c1" << 1 << 1 << 0;
    QTest::newRow("delete over limit") << "delete" << "limit" << "freed" << "" << 0 << 1 << 0;
    QTest::newRow("delete undone, over limit") << "delete" << "undone limit" << "in P at 1" << "c1" << 1 << 1 << 0;
    QTest::newRow("delete never pushed") << "delete" << "never" << "in P at 1" << "c1" << 0 << 0 << 0;
    // Rename: Q to "renamed", one change per swap. Owns nothing.
    QTest::newRow("rename pushed") << "rename" << "pushed" << "top at 1" << "renamed" << 0 << 0 << 1;
    // Each swap emits one change, so undo makes a second and redo a third.
    QTest::newRow("rename undone") << "rename" << "undone" << "top at 1" << "Q" << 0 << 0 << 2;
    QTest::newRow("rename redone") << "rename" << "redone" << "top at 1" << "renamed" << 0 << 0 << 3;
    QTest::newRow("rename cleared") << "rename" << "cleared" << "top at 1" << "renamed" << 0 << 0 << 1;
    QTest::newRow("rename undone, cleared") << "rename" << "undone cleared" << "top at 1" << "Q" << 0 << 0 << 2;
    QTest::newRow("rename over limit") << "rename" << "limit" << "top at 1" << "renamed" << 0 << 0 << 1;
    QTest::newRow("rename never pushed") << "rename" << "never" << "top at 1" << "Q" << 0 << 0 << 0;
}

void TestLmDocCommand::lifecycle()
{
    QFETCH(QString, kind);
    QFETCH(QString, scenario);
    QFETCH(QString, location);
    QFETCH(QString, name);
    QFETCH(int, inserted);
    QFETCH(int, removed);
    QFETCH(int, changed);

    Fixture f;
    // Heap-allocated so it can be deleted at the end, freeing the commands while the fixture's
    // document model still exists.
    QUndoStack *stack = new QUndoStack;
    LmAnnotation *a = nullptr;
    LmDocCommand *command = nullptr;
    if (kind == "add") {
        a = note(QStringLiteral("new"));
        // A null parent means the top level; row 1 puts "new" between P and Q.
        command = new LmAddAnnotationCommand(f.docModel, nullptr, 1, a);
    } else if (kind == "delete") {
        a = f.p->children(1);
        command = new LmDelAnnotationCommand(f.docModel, a);
    } else {
        a = f.q;
        command = new LmRenameAnnotationCommand(f.docModel, a, QStringLiteral("renamed"));
    }
    // A command is not done until QUndoStack::push calls its redo.
    QVERIFY(!command->isDone());

    if (scenario == "never") {
        delete command;
    } else {
        if (scenario.endsWith("limit"))
            stack->setUndoLimit(1);
        stack->push(command);
        QVERIFY(command->isDone());
        // Both the undone scenarios and "redone" undo first; "redone" then redoes.
        if (scenario.startsWith("undone") || scenario == "redone") {
            stack->undo();
            QVERIFY(!command->isDone());
        }
        if (scenario == "redone") {
            stack->redo();
            QVERIFY(command->isDone());
        }
        if (scenario.endsWith("cleared"))
            stack->clear();
        if (scenario.endsWith("limit")) {
            // The undone command is replaced, the done one falls off the limit.
            stack->push(new QUndoCommand(QStringLiteral("next")));
            // Only "next" is left, so the annotation's fate depends on whether the dropped command
            // was done.
            QCOMPARE(stack->count(), 1);
        }
    }

    QCOMPARE(f.count("ins"), inserted);
    QCOMPARE(f.count("rem"), removed);
    QCOMPARE(f.count("chg"), changed);
    // A freed annotation cannot be read.
    if (location != "freed") {
        QCOMPARE(where(a), location);
        QCOMPARE(a->name(), name);
    }
    // Deleting the stack frees the commands it holds, and whatever they own, before the fixture is
    // destroyed.
    delete stack;
    // The book's set, the stack or the command frees each annotation once.
}

void TestLmDocCommand::texts_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("typeName");
    // Type 0 and the unknown value 9 both fall back to "Annotation".
    QTest::newRow("none") << 0 << "Annotation";
    QTest::newRow("bookmark") << 1 << "Bookmark";
    QTest::newRow("highlight") << 2 << "Highlight";
    QTest::newRow("underline") << 3 << "Underline";
    QTest::newRow("rectangle") << 4 << "Rectangle";
    QTest::newRow("unknown") << 9 << "Annotation";
}

void TestLmDocCommand::texts()
{
    QFETCH(int, type);
    QFETCH(QString, typeName);
    Fixture f;
    LmAnnotation *a = note(QStringLiteral("x"), LmAnnotation::AnnotationType(type));
    // These commands never run, so the add command owns a; declared first, it is destroyed last,
    // after rename and del stop referring to a.
    LmAddAnnotationCommand add(f.docModel, nullptr, 0, a);
    LmRenameAnnotationCommand rename(f.docModel, a, QStringLiteral("y"));
    LmDelAnnotationCommand del(f.docModel, a);
    QCOMPARE(add.text(), "Add " + typeName);
    QCOMPARE(rename.text(), "Rename " + typeName);
    QCOMPARE(del.text(), "Delete " + typeName);
    // Commands never merge.
    QCOMPARE(add.id(), -1);
    // mergeWith refuses even another command from the same family.
    QVERIFY(!add.mergeWith(&rename));

    QUndoStack stack;
    stack.push(new LmAddAnnotationCommand(f.docModel, nullptr, 0, note("z", LmAnnotation::AnnotationType(type))));
    // undoText reports the text the command was given when it was built.
    QCOMPARE(stack.undoText(), "Add " + typeName);
}

void TestLmDocCommand::childCommandsRunInOrder()
{
    Fixture f;
    QUndoStack stack;
    LmAnnotation *x = note(QStringLiteral("X"));
    // Children passed this parent run in creation order on redo and in reverse on undo.
    QUndoCommand *parent = new QUndoCommand(QStringLiteral("both"));
    auto *add = new LmAddAnnotationCommand(f.docModel, nullptr, 0, x, parent);
    auto *del = new LmDelAnnotationCommand(f.docModel, f.q, parent);
    QCOMPARE(parent->childCount(), 2);

    stack.push(parent);
    // X goes in at row 0 first, so Q has shifted to row 2 when it is removed.
    QCOMPARE(f.events, QStringList({"ins - 0", "rem - 2"}));
    QVERIFY(add->isDone() && del->isDone());
    QCOMPARE(f.topNames(), QStringList({"X", "P"}));

    f.events.clear();
    stack.undo();
    // Undo reverses the order: Q is reinserted at row 2, then X leaves row 0.
    QCOMPARE(f.events, QStringList({"ins - 2", "rem - 0"}));
    QVERIFY(!add->isDone() && !del->isDone());
    QCOMPARE(f.topNames(), QStringList({"P", "Q"}));

    f.events.clear();
    stack.redo();
    QCOMPARE(f.events, QStringList({"ins - 0", "rem - 2"}));
}

void TestLmDocCommand::moveUndoRestoresOrder_data()
{
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("to");
    QTest::addColumn<QStringList>("moved");
    // From 0 to 2: A B A* C D after the add, then removing A gives B A* C D.
    QTest::newRow("first before third") << 0 << 2 << QStringList({"B", "A*", "C", "D"});
    QTest::newRow("last to the top") << 3 << 0 << QStringList({"D*", "A", "B", "C"});
    // Row 4 is one past the end, so B* is appended before B is removed.
    QTest::newRow("second to the end") << 1 << 4 << QStringList({"A", "C", "D", "B*"});
}

// A move is an add of a copy at the drop row, then the removal of the
// original: undo must give back the exact earlier order.
void TestLmDocCommand::moveUndoRestoresOrder()
{
    QFETCH(int, from);
    QFETCH(int, to);
    QFETCH(QStringList, moved);

    Fixture f;
    f.set->clear();
    for (const char *n : {"A", "B", "C", "D"})
        f.set->append(note(QString::fromLatin1(n)));
    QUndoStack stack;
    // Taken before the commands run, because the original's row changes once the copy is inserted.
    LmAnnotation *original = f.set->annotations().at(from);
    QUndoCommand *move = new QUndoCommand(QStringLiteral("Move Annotation"));
    new LmAddAnnotationCommand(f.docModel, nullptr, to, note(original->name() + "*"), move);
    new LmDelAnnotationCommand(f.docModel, original, move);
    stack.push(move);
    QCOMPARE(f.topNames(), moved);
    stack.undo();
    QCOMPARE(f.topNames(), QStringList({"A", "B", "C", "D"}));
    stack.redo();
    QCOMPARE(f.topNames(), moved);
    // A second undo checks that the round trip repeats after a redo.
    stack.undo();
    QCOMPARE(f.topNames(), QStringList({"A", "B", "C", "D"}));
}

// A tree as deep as the set allows refuses one more level: the annotation
// stays with the add command, which frees it.
void TestLmDocCommand::refusedInsertionStaysOwned()
{
    Fixture f;
    LmAnnotation *top = note(QStringLiteral("top"));
    LmAnnotation *deepest = top;
    // Levels run from 1 at top to MaxDepth, so deepest sits at the deepest allowed level.
    for (int level = 2; level <= LmAnnotation::MaxDepth; ++level) {
        LmAnnotation *child = note(QStringLiteral("level %1").arg(level));
        deepest->append(child);
        deepest = child;
    }
    f.set->append(top);
    f.events.clear();

    QUndoStack stack;
    LmAnnotation *a = note(QStringLiteral("one too deep"));
    // The expected warning must be registered before each attempt; the redo below needs its own.
    QTest::ignoreMessage(QtWarningMsg, "annotation tree too deep: 1001");
    stack.push(new LmAddAnnotationCommand(f.docModel, deepest, 0, a));
    QCOMPARE(where(a), QStringLiteral("detached"));
    // A refused insertion emits no signal at all.
    QVERIFY(f.events.isEmpty());
    stack.undo();
    QCOMPARE(where(a), QStringLiteral("detached"));
    QTest::ignoreMessage(QtWarningMsg, "annotation tree too deep: 1001");
    stack.redo();
    // Redo is refused the same way, so deepest still has no children.
    QCOMPARE(deepest->children().size(), 0);
    // Freed by the command when the stack goes.
}

// A delete command whose annotation left its container before the command
// ran removes nothing and owns nothing.
void TestLmDocCommand::deleteOfDetachedOwnsNothing()
{
    Fixture f;
    LmAnnotation *c1 = f.p->children(1);
    QScopedPointer<QUndoStack> stack(new QUndoStack);
    // Built while c1 is still in P, then c1 is taken out directly before the command runs.
    auto *del = new LmDelAnnotationCommand(f.docModel, c1);
    QVERIFY(f.p->removeOne(c1));
    // The test takes ownership of c1 and frees it after the stack is gone.
    QScopedPointer<LmAnnotation> owned(c1);
    stack->push(del);
    QVERIFY(del->isDone());
    QCOMPARE(where(c1), QStringLiteral("detached"));
    stack->undo();
    QCOMPARE(where(c1), QStringLiteral("detached"));
    stack->redo();
    // Resetting deletes the stack and its command; c1 is still readable afterwards, showing the
    // command did not free it.
    stack.reset();
    QCOMPARE(c1->name(), QStringLiteral("c1"));
}

// QTEST_MAIN supplies main(); the .moc include is needed because this Q_OBJECT class is declared
// in a .cpp file.
QTEST_MAIN(TestLmDocCommand)
#include "tst_lmdoccommand.moc"

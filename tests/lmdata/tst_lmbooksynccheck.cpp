// Three devices of one reader and the test book service go through a
// history of random steps (or a history written out): books and shelves
// added, retitled, renamed, moved, annotated, opened, removed (twice too)
// and put back, devices synchronising, answers lost after the service
// applied the call, a fetch failing in the middle of a run of chunks, a
// device restarted from its files, and a cycle held at one of its calls
// (or between two parts of a removal) while the next step runs. Then every
// device synchronises until nothing changes, and the outcome is checked
// against what the steps did; the rules of LmBookSync (lmbooksync_p.h) say
// why:
// - every device holds what the service holds, nothing waits to be sent,
//   no object is there twice, and the last round of cycles ends cleanly;
// - an object that no step removed is still there, and so is one put back
//   last (putBackOutlivesRemoval), a book moved off a shelf before the
//   shelf's removal (bookGoesWithShelf) among them;
// - an object whose last step was its removal is gone everywhere
//   (removalHereWins, bookGoesWithShelf);
// - in an object still there, a field holds the value of its last edit
//   when that device had seen every edit of the field made elsewhere, a
//   field that one device alone edited among them (fieldsKeptHere,
//   fieldsSentAfterLostCreation, numberAfterUpdate);
// - a book put back whose creation the service holds, its answer lost, and
//   removed elsewhere since is gone (removedBeforeAfterLostCreation).
// Two steps cross when neither device had seen the other's when it made its
// own; crossings leave some outcomes open (removalHereWins decides, or the
// last to send), and then nothing is expected of them. A step the service
// applied though its answer was lost is seen by the devices that catch up
// after it.
//
// The histories run on a service that keeps the uuids sent and on one that
// gives created objects uuids of its own. LM_SYNC_SEEDS=first-last (and
// LM_SYNC_MODE=keep or rename) runs those seeds alone: see
// scripts/booksynccheck.sh. LM_SYNC_PRINT=1 prints each history's steps,
// and for one that fails the warnings and the service's calls as well.
#include "lmsyncdevice.h"

#include <lmcore/lmannotation.h>
#include <lmsvce/lmsvcutil.h>

#include <QRandomGenerator>
#include <QSqlQuery>
#include <QUuid>

#include <algorithm>
#include <memory>

using namespace orvane::ovix;

namespace {

const QString kUser = QStringLiteral("alice");
const std::string kUserStd = "alice";
const int kCycleWait = 60000;
const int kDevices = 3;
const int kQuietRounds = 6;
// Chunks of the service hold at most this many changes: a device that
// missed a few fetches them in a run of chunks.
const int kChunkEntries = 3;
// Created times (ms): one per object, never shared.
const qint64 kShelfEpoch = 1767225600000LL;
const qint64 kBookEpoch = kShelfEpoch + 100000000LL;

QString q(const std::string& s)
{
    return QString::fromUtf8(s.data(), int(s.size()));
}

QString hashidOf(int book)
{
    return QStringLiteral("%1").arg(book, 40, 10, QLatin1Char('0'));
}

qint64 shelfCreated(int shelf)
{
    return kShelfEpoch + qint64(shelf) * 1000;
}

qint64 bookCreated(int book)
{
    return kBookEpoch + qint64(book) * 1000;
}

QString initialShelfName(int shelf)
{
    if (shelf <= 2)
        return shelf == 1 ? QStringLiteral("Novels") : QStringLiteral("Poetry");
    return QStringLiteral("Shelf %1").arg(shelf);
}

// Names of the top-level notes in stored annotation data, joined.
QString noteNames(const QByteArray& data)
{
    return lmNoteNames(data).join(QLatin1Char(','));
}

enum Op { AddBook, AddShelf, Retitle, Rename, Move, Annotate, Open, RemoveBook, RemoveShelf, PutBack, Sync,
          LoseAnswer, FailFetch, Restart, HoldSync };
const char* const kOpNames[] = { "add-book", "add-shelf", "retitle", "rename", "move", "annotate", "open", "remove",
                                 "remove-shelf", "put-back", "sync", "lose", "fail-fetch", "restart", "hold" };
// Calls whose answer a step loses, and calls a cycle is held at while the
// next step runs (another device's steps cross the cycle there).
const char* const kLosable[] = { "createBook", "createBookshelf", "updateBook", "updateBookshelf", "expungeBooks",
                                 "expungeBookshelf", "getSyncChunk" };
// The last, "removal-turn", is between two parts of a change that removes
// several books (devices take them off one at a time, a turn of the event
// loop each); seeds draw it only with LM_SYNC_TURNS=1, so that a seed's
// history stays what it was without.
const char* const kHoldable[] = { "getSyncState", "getSyncChunk", "createBook", "createBookshelf", "updateBook",
                                  "updateBookshelf", "expungeBooks", "expungeBookshelf", "removal-turn" };
const QLatin1String kRemovalTurn("removal-turn");
int holdableCount()
{
    return int(std::size(kHoldable)) - (qEnvironmentVariableIntValue("LM_SYNC_TURNS") ? 0 : 1);
}

// One step of a history: device 0..2 (A, B, C), the book or shelf it
// acts on (by number: shelves 1 Novels and 2 Poetry, books 1 and 2 on
// Novels and 3 on Poetry to begin with; new ones numbered on), the shelf
// a book goes onto (0: none) and the call whose answer is lost.
struct Step
{
    int device = 0;
    Op op = Sync;
    int object = 0;
    int shelf = 0;
    QString method;
    QString lose; // a held cycle: the call whose answer it loses after the hold

    QString text() const
    {
        QString s = QStringLiteral("%1 %2").arg(QChar('A' + device), QLatin1String(kOpNames[op]));
        if (op == LoseAnswer || op == HoldSync)
            return s + QLatin1Char(' ') + method + (lose.isEmpty() ? QString() : QStringLiteral(" lose ") + lose);
        if (object)
            s += QStringLiteral(" %1").arg(object);
        if (op == AddBook || op == Move || op == PutBack)
            s += shelf ? QStringLiteral(" on %1").arg(shelf) : QStringLiteral(" off");
        return s;
    }
};

// "A add-book 4 on 1; B sync; A lose createBook; ..." as written by text().
QList<Step> parseHistory(const QString& script)
{
    QList<Step> steps;
    for (const QString& part : script.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const QStringList w = part.simplified().split(QLatin1Char(' '));
        Step s;
        s.device = w.value(0).at(0).unicode() - 'A';
        const int op = int(std::find(std::begin(kOpNames), std::end(kOpNames), w.value(1).toStdString())
                           - std::begin(kOpNames));
        Q_ASSERT(op < int(std::size(kOpNames)));
        s.op = Op(op);
        if (s.op == LoseAnswer || s.op == HoldSync) {
            s.method = w.value(2);
            if (w.value(3) == QLatin1String("lose"))
                s.lose = w.value(4);
        } else {
            s.object = w.value(2).toInt();
            if (w.value(3) == QLatin1String("on"))
                s.shelf = w.value(4).toInt();
        }
        steps << s;
    }
    return steps;
}

// A history from a seed: the steps only, whatever the devices hold when
// they come (a step that finds nothing to act on does nothing), so that a
// seed gives the same history with any build. A rough account of what each
// device has seen steers the choices towards objects it holds, and the
// answers lost towards calls its next cycle makes. focused: half the steps
// that pick a book or a shelf take the one last acted on, when the device
// holds it, so that devices cross on one object more often (drawn apart,
// the history of the seed is otherwise the unfocused one).
QList<Step> randomHistory(quint32 seed, int length, bool focused)
{
    QRandomGenerator rng(seed);
    QRandomGenerator focus(seed ^ 0x5bd1e995u);
    int hotBook = 0;
    int hotShelf = 0;
    const auto hot = [&](int object, const QSet<int>& set, int* last) {
        if (focused && *last && set.contains(*last) && focus.bounded(2))
            object = *last;
        return *last = object;
    };
    const int weights[] = { 8, 3, 7, 3, 6, 5, 3, 7, 3, 6, 18, 8, 4, 3, 7 };
    int total = 0;
    for (int w : weights)
        total += w;
    int books = 3;
    int shelves = 2;
    struct Seen
    {
        QSet<int> books, shelves;  // in its account, as far as it knows
        QSet<int> removed;         // books it removed (it keeps them)
        QSet<int> newBooks, newShelves; // added since its last cycle
        int pending = 0;           // 1 creations, 2 edits, 4 book removals, 8 shelf removals
    } seen[kDevices];
    QSet<int> serviceBooks{ 1, 2, 3 };
    QSet<int> serviceShelves{ 1, 2 };
    for (int d = 0; d < 2; ++d) {
        seen[d].books = serviceBooks;
        seen[d].shelves = serviceShelves;
    }
    const auto pick = [&rng](const QSet<int>& set, int count) {
        QList<int> list = set.values();
        std::sort(list.begin(), list.end());
        return list.isEmpty() ? 1 + int(rng.bounded(count)) : list.at(int(rng.bounded(list.size())));
    };
    const auto pickShelf = [&](const Seen& d) { return rng.bounded(4) ? pick(d.shelves, shelves) : 0; };
    // What a device's cycle makes it see.
    const auto synced = [&](Seen& d) {
        serviceBooks += d.newBooks;
        serviceShelves += d.newShelves;
        d.newBooks.clear();
        d.newShelves.clear();
        d.pending = 0;
        d.books += serviceBooks - d.removed;
        d.shelves += serviceShelves;
    };
    Step lastStep[kDevices];
    QList<Step> steps;
    int device = 0;
    while (steps.size() < length) {
        Step s;
        if (rng.bounded(5) < 2)
            device = int(rng.bounded(kDevices));
        s.device = device;
        Seen& d = seen[device];
        int weight = int(rng.bounded(total));
        int op = 0;
        while (weight >= weights[op])
            weight -= weights[op++];
        s.op = Op(op);
        switch (s.op) {
        case AddBook:
            s.object = hotBook = ++books;
            s.shelf = pickShelf(d);
            d.books << s.object;
            d.newBooks << s.object;
            d.pending |= 1;
            break;
        case AddShelf:
            s.object = hotShelf = ++shelves;
            d.shelves << s.object;
            d.newShelves << s.object;
            d.pending |= 1;
            break;
        case Rename:
            s.object = hot(pick(d.shelves, shelves), d.shelves, &hotShelf);
            d.pending |= 2;
            break;
        case RemoveShelf:
            s.object = hot(pick(d.shelves, shelves), d.shelves, &hotShelf);
            d.shelves.remove(s.object);
            d.pending |= 8;
            break;
        case Move:
            s.object = hot(pick(d.books, books), d.books, &hotBook);
            s.shelf = pickShelf(d);
            d.pending |= 2;
            break;
        case PutBack:
            s.object = hot(pick(d.removed, books), d.removed, &hotBook);
            s.shelf = pickShelf(d);
            d.removed.remove(s.object);
            d.books << s.object;
            d.pending |= 1;
            break;
        case RemoveBook: {
            const QSet<int>& from = rng.bounded(5) ? d.books : d.removed;
            s.object = hot(pick(from, books), from, &hotBook);
            d.books.remove(s.object);
            d.removed << s.object;
            d.pending |= 4;
            break;
        }
        case Retitle:
        case Annotate:
        case Open:
            s.object = hot(pick(d.books, books), d.books, &hotBook);
            d.pending |= 2;
            break;
        case LoseAnswer:
        case HoldSync: {
            // Mostly a call this cycle makes.
            QStringList likely;
            if (d.pending & 1)
                likely << QStringLiteral("createBook") << QStringLiteral("createBookshelf");
            if (d.pending & 2)
                likely << QStringLiteral("updateBook") << QStringLiteral("updateBookshelf");
            if (d.pending & 4)
                likely << QStringLiteral("expungeBooks");
            if (d.pending & 8)
                likely << QStringLiteral("expungeBookshelf");
            const auto call = [&](const char* const* all, int count) {
                return !likely.isEmpty() && rng.bounded(4) ? likely.at(int(rng.bounded(likely.size())))
                                                           : QLatin1String(all[rng.bounded(count)]);
            };
            if (s.op == LoseAnswer) {
                s.method = call(kLosable, int(std::size(kLosable)));
            } else {
                s.method = QLatin1String(kHoldable[rng.bounded(holdableCount())]);
                if (!rng.bounded(3))
                    s.lose = call(kLosable, int(std::size(kLosable)));
            }
        }
            Q_FALLTHROUGH();
        case Sync:
        case FailFetch:
            synced(d);
            break;
        default:
            break;
        }
        steps << s;
        if (s.object && s.op != Sync)
            lastStep[device] = s;
        // Focused: an answer lost, and another device crosses at once:
        // it synchronises, acts on what the first device last acted on
        // (the same edit, or the removal of what it added or put back) and
        // synchronises again.
        const Step& last = lastStep[device];
        if (focused && (s.op == LoseAnswer || (s.op == HoldSync && !s.lose.isEmpty())) && last.object
            && !focus.bounded(3) && steps.size() + 3 <= length) {
            Step cross = last;
            cross.device = (device + 1 + int(focus.bounded(kDevices - 1))) % kDevices;
            if (last.op == AddBook || last.op == PutBack)
                cross.op = RemoveBook;
            else if (last.op == AddShelf)
                cross.op = RemoveShelf;
            Seen& other = seen[cross.device];
            Step sync;
            sync.device = cross.device;
            synced(other);
            steps << sync << cross << sync;
            synced(other);
        }
    }
    return steps;
}

// What a step did to one object, for the checks.
struct Event
{
    enum Kind { Create, PutBack, Edit, Remove } kind;
    enum Field { None, Title, Name, Notes, Shelf } field;
    int step;
    int device;        // -1: the library the service started with
    QString value;     // the new value; the shelf number for Shelf
    QString uuid;      // the object's uuid on the device then
    int markStep = -1; // the step after which the device had sent it
    bool lostAnswer = false; // a creation the service holds, its answer lost
    // The step after which the service held it though the device had not
    // heard so (its answer lost): other devices may see it from then on.
    int heldStep = -1;
};

struct Object
{
    QList<Event> events;
    bool left = false; // a case left as it is (see the checks)
};

} // namespace

class TestLmBookSyncCheck : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    std::shared_ptr<LmTestServiceData> m_data;
    std::unique_ptr<LmTestBookStore> m_store;
    std::string m_token;
    std::unique_ptr<LmSyncDevice> m_devices[kDevices];
    QString m_paths[kDevices];
    QMap<int, Object> m_books;
    QMap<int, Object> m_shelves;
    QList<Step> m_steps;
    // The steps after which each device held all the service held (its
    // count the service's): what was sent before, it had seen.
    QMap<int, QList<int>> m_caughtUp;
    LmTestServiceData::Account m_start; // the service's account to begin with
    QStringList m_problems;
    QStringList m_log;

    LmTestServiceData::Account server() const { return m_data->account(kUserStd); }
    void openDevice(int n)
    {
        m_devices[n].reset();
        m_devices[n].reset(new LmSyncDevice(m_paths[n], kUser, *m_store, m_token));
        m_devices[n]->d->removalsPerTurn = 1;
    }
    static QString errorsOf(const LmSyncDevice& dev)
    {
        QStringList errors;
        for (const QString& e : dev.errors) {
            if (!e.isNull())
                errors << e;
        }
        return errors.join(QLatin1String(" / "));
    }
    int count(int device) { return m_devices[device]->number(QStringLiteral("SELECT last_update_count FROM account")); }

    // The device's shelf of that number (known by its created time).
    LmBookshelf* shelfOn(int device, int shelf)
    {
        if (shelf <= 0)
            return nullptr;
        const QDateTime created = LmSvcUtil::datetimeFromMSecs(shelfCreated(shelf));
        for (LmBookshelf* s : m_devices[device]->manager->bookshelves()->shelves()) {
            if (s->created() == created) {
                s->ensureBooksLoaded();
                return s;
            }
        }
        return nullptr;
    }
    // The device's book of that number (known by its document): the row of
    // the account, else a local one.
    LmBookInfo* bookOn(int device, int book)
    {
        LmSyncDevice& dev = *m_devices[device];
        QString uuid;
        {
            std::lock_guard<std::mutex> lock(dev.d->mutex);
            QSqlQuery query = dev.d->newQuery();
            query.prepare(QStringLiteral("SELECT uuid FROM book WHERE document_hashid=:h ORDER BY creator IS NULL"));
            query.bindValue(QStringLiteral(":h"), hashidOf(book));
            if (query.exec() && query.next())
                uuid = query.value(0).toString();
            query.finish();
        }
        return uuid.isEmpty() ? nullptr : dev.manager->loadBook(uuid);
    }
    void record(QMap<int, Object>& objects, int n, Event e) { objects[n].events << e; }
    // A removal on another device of an object whose creation's answer was
    // lost, before the creating device recognised the service's copy (under
    // a uuid of the service's own), is left as it is: that device cannot
    // tell the copy was its own.
    void markLeft(Object& o, int device, bool renaming)
    {
        for (const Event& e : o.events) {
            if (renaming && (e.kind == Event::Create || e.kind == Event::PutBack) && e.device != device
                && e.lostAnswer && e.markStep < 0)
                o.left = true;
        }
    }
    // Runs step index (from 1) of m_steps; returns how many steps it ran
    // (a held cycle runs the next one meanwhile), 0 when the history
    // cannot go on.
    int runStep(int index, bool renaming);
    int holdSync(int index, bool renaming, QString* outcome);
    void settleEvents(int device, int step, bool lost, size_t firstCall, int caughtUpStep = -1);
    bool known(const Event& e, int device, int step) const;
    bool caughtUpAfter(int sent, int device, int step) const;
    void quietPhase();
    void checkOutcome();
    void makeStart();
    void runHistory(const QList<Step>& steps, bool renaming);

private slots:
    void initTestCase();
    void cleanup();
    void histories_data();
    void histories();
};

void TestLmBookSyncCheck::initTestCase()
{
    QVERIFY(m_dir.isValid());
}

void TestLmBookSyncCheck::cleanup()
{
    for (auto& dev : m_devices)
        dev.reset();
    m_store.reset();
    m_data.reset();
    for (const QString& path : m_paths) {
        for (const char* suffix : { "", "-wal", "-shm" })
            QFile::remove(path + QLatin1String(suffix));
    }
}

void TestLmBookSyncCheck::histories_data()
{
    QTest::addColumn<bool>("renaming"); // the service gives created objects uuids of its own
    QTest::addColumn<int>("seed");
    QTest::addColumn<bool>("focused"); // see randomHistory
    QTest::addColumn<QString>("script"); // a history written out, else from the seed

    const auto modes = [](const QByteArray& only) {
        QList<bool> m;
        if (only.isEmpty() || only == "keep")
            m << false;
        if (only.isEmpty() || only == "rename")
            m << true;
        return m;
    };
    const QList<bool> renamingModes = modes(qgetenv("LM_SYNC_MODE"));
    const QByteArray range = qgetenv("LM_SYNC_SEEDS");
    int first = 1;
    int last = 16;
    if (!range.isEmpty()) {
        const QList<QByteArray> ends = range.split('-');
        first = ends.value(0).toInt();
        last = ends.value(1, ends.value(0)).toInt();
    }
    if (range.isEmpty()) {
        // Crossings found with devices A and B, written out.
        const struct { const char* name; const char* script; } cases[] = {
            { "lost creation, edited elsewhere",
              "A add-book 4 on 1; A lose createBook; B sync; B retitle 4; B annotate 4; B sync; "
              "A sync; A sync; B sync; A sync" },
            { "lost creation of a shelf, renamed elsewhere",
              "A add-shelf 3; A lose createBookshelf; B sync; B rename 3; B sync; A sync; A sync; B sync; A sync" },
            { "lost creation of a shelf, renamed and removed",
              "A add-shelf 3; A lose createBookshelf; A rename 3; A remove-shelf 3; A sync; A sync; B sync" },
            { "new book removed and put back", "A add-book 4 on 1; A remove 4; A put-back 4 on 1; A sync; B sync" },
            { "lost creation removed after a failed run",
              "B add-book 5 off; B add-book 6 off; B add-book 7 off; B add-book 8 off; A add-book 4 on 1; "
              "A hold getSyncState lose createBook; B sync; A fail-fetch; A remove 4; A sync; B sync; A sync" },
            { "removed twice", "A add-book 4 on 1; A remove 4; A put-back 4 on 1; A remove 4; A sync; B sync" },
            { "shelf removed with a book removed twice",
              "A add-book 4 on 1; A remove 4; A put-back 4 on 2; A remove-shelf 2; A sync; B sync" },
            { "lost removal, put back", "A remove 3; A lose expungeBooks; A put-back 3 on 1; A sync; B sync" },
            { "removal among unknown ones, put back",
              "A remove 3; A add-book 4 off; A remove 4; A sync; A put-back 3 on 1; A sync; B sync" },
            { "moved off a shelf removed, opened elsewhere",
              "A move 3 on 1; A remove-shelf 2; B open 3; B sync; A sync; B sync" },
            { "moved off a shelf removed, retitled elsewhere",
              "A move 3 on 1; A remove-shelf 2; B retitle 3; B sync; A sync; B sync" },
            { "shelf removal crossing a move onto it",
              "B move 1 on 2; B retitle 2; A remove-shelf 2; A hold getSyncState; B sync; A sync; B sync; A sync" },
            { "lost update, edited elsewhere after",
              "A retitle 3; A lose updateBook; B sync; B retitle 3; B sync; A sync; B sync" },
            { "lost update of a shelf, renamed elsewhere after",
              "A rename 2; A lose updateBookshelf; B sync; B rename 2; B sync; A sync; B sync" },
            { "lost creation of a book put back, removed elsewhere",
              "A remove 3; A sync; A put-back 3 on 1; A lose createBook; B sync; B remove 3; B sync; A sync; B sync" },
            // Found by the histories.
            { "update answered out of turn", "A retitle 3; B annotate 3; A hold getSyncState; B sync; A sync; B sync" },
            { "book dropped with a removed shelf and brought back",
              "A annotate 3; B move 3 off; B remove-shelf 2; B sync; A sync; B sync" },
            { "edits between the parts of a removal",
              "A remove 1; A remove 2; A sync; B hold removal-turn; B retitle 1; B retitle 2; B sync; A sync; B sync" },
            { "moves between the parts of a removal",
              "A remove 1; A remove 2; A sync; B hold removal-turn; B move 1 on 2; B move 2 on 2; B sync; A sync; "
              "B sync" },
            { "put back elsewhere during the parts of a removal",
              "A remove-shelf 1; A sync; B hold removal-turn; A put-back 1 on 2; A sync; B sync; A sync" },
        };
        for (bool renaming : renamingModes) {
            for (const auto& c : cases)
                QTest::addRow("%s, %s", renaming ? "rename" : "keep", c.name)
                    << renaming << 0 << false << QString::fromLatin1(c.script);
        }
        // Seeds whose histories failed (beyond the range run below).
        const QList<int> found[2] = {
            {
                22, 33, 36, 40, 132, 154, 155, 179, 222, 223, 283, 284, 285, 309, 315, 331, 343, 350, 373, 389,
                416, 428, 441, 486, 493, 584, 596, 620, 624, 632, 639, 675, 706, 715, 765, 817, 829, 912, 931, 936,
                939, 945 },
            {
                36, 40, 154, 179, 222, 223, 283, 284, 285, 315, 331, 343, 350, 416, 441, 486, 493, 584, 624, 632,
                675, 765, 817, 912, 936, 939 },
        };
        for (bool renaming : renamingModes) {
            for (int seed : found[renaming])
                QTest::addRow("%s seed %d", renaming ? "rename" : "keep", seed) << renaming << seed << false
                                                                                << QString();
        }
        const QList<int> foundFocused[2] = { { 43, 49, 99, 177, 283, 965, 1973 }, { 43, 49, 99, 177, 965 } };
        for (bool renaming : renamingModes) {
            for (int seed : foundFocused[renaming])
                QTest::addRow("%s seed %d focused", renaming ? "rename" : "keep", seed)
                    << renaming << seed << true << QString();
        }
    }
    for (bool renaming : renamingModes) {
        for (int seed = first; seed <= last; ++seed) {
            for (bool focused : { false, true }) {
                // ctest's bounded run: half as many focused.
                if (focused && range.isEmpty() && seed > (first + last) / 2)
                    continue;
                QTest::addRow("%s seed %d%s", renaming ? "rename" : "keep", seed, focused ? " focused" : "")
                    << renaming << seed << focused << QString();
            }
        }
    }
}

void TestLmBookSyncCheck::histories()
{
    QFETCH(bool, renaming);
    QFETCH(int, seed);
    QFETCH(bool, focused);
    QFETCH(QString, script);
    const QList<Step> steps = script.isEmpty() ? randomHistory(quint32(seed), 30, focused) : parseHistory(script);
    runHistory(steps, renaming);
}

// The devices' row and the service's count tell when a step of a device has
// been sent: its object is in the account with a service number (creations
// and put-backs), no removal of it waits (removals), its field is clean
// (edits). lost: the answer of a call was lost in this step, whose calls
// the service logged from firstCall on. caughtUpStep: the step the device
// caught up at, when it did (-1: step).
void TestLmBookSyncCheck::settleEvents(int device, int step, bool lost, size_t firstCall, int caughtUpStep)
{
    // Objects whose creation went out in this step, by number.
    QSet<int> createdBooks;
    QSet<int> createdShelves;
    const std::vector<LmTestCall> calls = m_store->calls();
    for (size_t i = firstCall; lost && i < calls.size(); ++i) {
        if (calls[i].method == "createBook")
            createdBooks << q(calls[i].arg<Book>(1).documentHashid).toInt();
        else if (calls[i].method == "createBookshelf")
            createdShelves << int((calls[i].arg<Bookshelf>(1).created - kShelfEpoch) / 1000);
    }
    LmSyncDevice& dev = *m_devices[device];
    const LmTestServiceData::Account account = server();
    const auto rows = [&dev](const char* sql, const QString& uuid) {
        return dev.number(QLatin1String(sql).arg(uuid));
    };
    const auto settle = [&](QMap<int, Object>& objects, bool shelves) {
        for (auto it = objects.begin(); it != objects.end(); ++it) {
            for (Event& e : it.value().events) {
                if (e.device != device || e.markStep >= 0)
                    continue;
                bool sent = false;
                if (e.kind == Event::Remove) {
                    sent = rows(shelves ? "SELECT COUNT(*) FROM xbookshelf WHERE uuid='%1'"
                                        : "SELECT COUNT(*) FROM xbook WHERE uuid='%1'",
                                e.uuid)
                           == 0;
                } else if (shelves) {
                    LmBookshelf* s = shelfOn(device, it.key());
                    const int bit = e.field == Event::Name ? 0x1 : 0;
                    sent = s && s->updateSequenceNum() != 0
                           && !(rows("SELECT dirty FROM bookshelf WHERE uuid='%1'", s->uuid()) & bit);
                } else {
                    LmBookInfo* b = bookOn(device, it.key());
                    const int bit = e.field == Event::Title ? 0x20 : e.field == Event::Notes ? 0x10
                                  : e.field == Event::Shelf && e.kind == Event::Edit ? 0x1 : 0;
                    sent = b && b->creator() == kUser && b->updateSequenceNum() != 0
                           && !(rows("SELECT dirty FROM book WHERE uuid='%1'", b->uuid()) & bit);
                }
                if (sent) {
                    e.markStep = step;
                } else if (lost && (e.kind == Event::Create || e.kind == Event::PutBack)) {
                    // Held by the service though the device did not hear it.
                    bool held = false;
                    for (const auto& kv : account.bookshelves)
                        held = held || (shelves && kv.second.created == shelfCreated(it.key()));
                    for (const auto& kv : account.books)
                        held = held || (!shelves && q(kv.second.documentHashid) == hashidOf(it.key()));
                    e.lostAnswer = e.lostAnswer || held;
                    // Held as created then (not a book the service kept
                    // while this device had removed and put it back).
                    if (held && e.heldStep < 0 && (shelves ? createdShelves : createdBooks).contains(it.key()))
                        e.heldStep = step;
                } else if (lost && e.kind == Event::Edit && e.heldStep < 0
                           && (e.field == Event::Title || e.field == Event::Name || e.field == Event::Notes)) {
                    // An update the service applied, its answer lost: the
                    // value (unique to the step) is the service's.
                    bool held = false;
                    for (const auto& kv : account.bookshelves) {
                        held = held
                               || (shelves && kv.second.created == shelfCreated(it.key())
                                   && q(kv.second.name) == e.value);
                    }
                    for (const auto& kv : account.books) {
                        if (shelves || q(kv.second.documentHashid) != hashidOf(it.key()))
                            continue;
                        const Book& b = kv.second;
                        const QByteArray notes(b.annotationData.data(), int(b.annotationData.size()));
                        held = held || (e.field == Event::Title ? q(b.title) : noteNames(notes)) == e.value;
                    }
                    if (held)
                        e.heldStep = step;
                }
            }
        }
    };
    settle(m_books, false);
    settle(m_shelves, true);
    if (count(device) == account.updateCount)
        m_caughtUp[device] << (caughtUpStep < 0 ? step : caughtUpStep);
}

// Whether the device had seen the event when it made its step: its own,
// or sent before the device last caught up with the service. (A device
// that fetched part of a run may have passed the number under which an
// event was sent without seeing it: a later change of the same object
// comes later.)
bool TestLmBookSyncCheck::known(const Event& e, int device, int step) const
{
    if (e.device == device)
        return e.step < step;
    return caughtUpAfter(e.heldStep >= 0 ? e.heldStep : e.markStep, device, step);
}

// Whether the device caught up with the service after step sent and before
// step (sent -1: never).
bool TestLmBookSyncCheck::caughtUpAfter(int sent, int device, int step) const
{
    if (sent < 0)
        return false;
    for (int k : m_caughtUp.value(device)) {
        if (k < step && sent <= k)
            return true;
    }
    return false;
}

// A cycle of the step's device held at its call of step.method while the
// next step runs (a cycle that does not make that call just runs).
int TestLmBookSyncCheck::holdSync(int index, bool renaming, QString* outcome)
{
    const Step& step = m_steps.at(index - 1);
    const int d = step.device;
    LmSyncDevice& dev = *m_devices[d];
    if (dev.manager->isSynchronizing()) {
        *outcome = QStringLiteral("synchronizing already");
        return 1;
    }
    const bool betweenTurns = step.method == kRemovalTurn;
    const auto isHeld = [&]() {
        return betweenTurns ? dev.d->applying.removalsDone > 0 : m_store->waitHeld(0);
    };
    const size_t firstCall = m_store->calls().size();
    if (!betweenTurns)
        m_store->scriptHold(step.method.toStdString());
    dev.errors.clear();
    dev.manager->syncWithServer();
    const bool held = QTest::qWaitFor([&]() { return isHeld() || !dev.manager->isSynchronizing(); }, kCycleWait)
                      && isHeld();
    int ran = 1;
    if (held && index < m_steps.size()) {
        // The next step runs while the call waits for its answer.
        m_log << QStringLiteral("%1. %2  [held]").arg(index).arg(step.text());
        const int inner = runStep(index + 1, renaming);
        if (!inner)
            return 0;
        ran += inner;
    }
    if (!step.lose.isEmpty())
        m_store->scriptDrop(step.lose.toStdString());
    if (!betweenTurns)
        m_store->releaseHeld();
    const bool idle = dev.waitIdle(kCycleWait);
    m_store->clearScript();
    if (!idle) {
        m_problems << QStringLiteral("step %1 (%2): the cycle never ended").arg(index).arg(step.text());
        return 0;
    }
    *outcome = errorsOf(dev);
    if (ran > 1)
        *outcome = QStringLiteral("released") + (outcome->isEmpty() ? QString() : QStringLiteral(": ") + *outcome);
    // Sent once the step that ran meanwhile is over; caught up (when it
    // is) with what was sent up to that step, not with what the next sends.
    settleEvents(d, index + ran, !step.lose.isEmpty(), firstCall, index + ran - 1);
    return ran;
}

int TestLmBookSyncCheck::runStep(int index, bool renaming)
{
    const Step& step = m_steps.at(index - 1);
    const int d = step.device;
    int ran = 1;
    LmSyncDevice& dev = *m_devices[d];
    LmBookManager* manager = dev.manager.get();
    QString outcome;
    const auto skip = [&](const char* why) { outcome = QLatin1String(why); };
    const auto edit = [&](QMap<int, Object>& objects, int n, Event::Field field, const QString& value,
                          const QString& uuid) {
        record(objects, n, { Event::Edit, field, index, d, value, uuid });
    };
    const QString stamp = QString::number(index);

    switch (step.op) {
    case AddBook: {
        LmBookshelf* shelf = shelfOn(d, step.shelf);
        if (step.shelf && !shelf) {
            skip("no such shelf here");
            break;
        }
        const QDateTime created = LmSvcUtil::datetimeFromMSecs(bookCreated(step.object));
        LmBookInfo* book = new LmBookInfo(QUuid::createUuid().toString(QUuid::WithoutBraces),
                                          shelf ? shelf->uuid() : QString(), kUser, hashidOf(step.object), QString(),
                                          QByteArray(), QStringLiteral("Book %1").arg(step.object), QString(),
                                          QStringLiteral("pdf"), QString(), QDateTime(), {}, 0, true, created, created,
                                          QDateTime(), 0);
        lmAddBook(manager, book);
        if (shelf)
            shelf->append(book);
        record(m_books, step.object,
               { Event::Create, Event::Shelf, index, d, QString::number(step.shelf), book->uuid() });
        break;
    }
    case AddShelf: {
        const QDateTime created = LmSvcUtil::datetimeFromMSecs(shelfCreated(step.object));
        LmBookshelf* shelf = new LmBookshelf(QUuid::createUuid().toString(QUuid::WithoutBraces),
                                             initialShelfName(step.object), kUser, 0, 0, created, created, 0, true);
        manager->bookshelves()->append(shelf);
        record(m_shelves, step.object, { Event::Create, Event::None, index, d, QString(), shelf->uuid() });
        break;
    }
    case Retitle:
    case Annotate:
    case Open:
    case Move: {
        LmBookInfo* book = bookOn(d, step.object);
        if (!book || book->creator() != kUser) {
            skip("no such book here");
            break;
        }
        if (step.op == Retitle) {
            book->setTitle(QStringLiteral("t") + stamp);
            book->confirmModified();
            edit(m_books, step.object, Event::Title, book->title(), book->uuid());
        } else if (step.op == Annotate) {
            book->annotations()->append(
                new LmAnnotation(LmAnnotation::Bookmark, LmDocRange(), QStringLiteral("k") + stamp, QDateTime()));
            edit(m_books, step.object, Event::Notes, noteNames(book->annotationData()), book->uuid());
        } else if (step.op == Open) {
            manager->addRecentlyRead(book);
        } else {
            LmBookshelf* to = shelfOn(d, step.shelf);
            if ((step.shelf && !to) || book->bookshelfUuid() == (to ? to->uuid() : QString())) {
                skip("no such shelf here, or on it");
                break;
            }
            if (LmBookshelf* from = manager->findBookshelf(book->bookshelfUuid())) {
                from->ensureBooksLoaded();
                from->removeOne(book);
            }
            book->setBookshelfUuid(to ? to->uuid() : QString());
            book->confirmModified();
            if (to)
                to->append(book);
            edit(m_books, step.object, Event::Shelf, QString::number(step.shelf), book->uuid());
        }
        break;
    }
    case Rename: {
        LmBookshelf* shelf = shelfOn(d, step.object);
        if (!shelf) {
            skip("no such shelf here");
            break;
        }
        shelf->setName(QStringLiteral("n") + stamp);
        shelf->confirmModified();
        edit(m_shelves, step.object, Event::Name, shelf->name(), shelf->uuid());
        break;
    }
    case RemoveBook: {
        LmBookInfo* book = bookOn(d, step.object);
        if (!book) {
            skip("no such book here");
            break;
        }
        const bool inAccount = book->creator() == kUser;
        const QString uuid = book->uuid();
        if (manager->isSynchronizing()) {
            skip("refused while synchronizing");
            break;
        }
        if (!manager->expungeBook(book))
            m_problems << QStringLiteral("step %1 (%2): the removal failed").arg(index).arg(step.text());
        if (inAccount) {
            record(m_books, step.object, { Event::Remove, Event::None, index, d, QString(), uuid });
            markLeft(m_books[step.object], d, renaming);
        } else
            outcome = QStringLiteral("again, outside the account");
        break;
    }
    case RemoveShelf: {
        LmBookshelf* shelf = shelfOn(d, step.object);
        if (!shelf) {
            skip("no such shelf here");
            break;
        }
        // The books on it go with it.
        QList<QPair<int, QString>> on;
        {
            std::lock_guard<std::mutex> lock(dev.d->mutex);
            QSqlQuery query = dev.d->newQuery();
            query.prepare(
                QStringLiteral("SELECT document_hashid, uuid FROM book WHERE bookshelf_uuid=:s AND creator=:u"));
            query.bindValue(QStringLiteral(":s"), shelf->uuid());
            query.bindValue(QStringLiteral(":u"), kUser);
            query.exec();
            while (query.next())
                on << qMakePair(query.value(0).toString().toInt(), query.value(1).toString());
            query.finish();
        }
        const QString uuid = shelf->uuid();
        if (manager->isSynchronizing()) {
            skip("refused while synchronizing");
            break;
        }
        if (!manager->expungeBookshelf(shelf))
            m_problems << QStringLiteral("step %1 (%2): the removal failed").arg(index).arg(step.text());
        record(m_shelves, step.object, { Event::Remove, Event::None, index, d, QString(), uuid });
        markLeft(m_shelves[step.object], d, renaming);
        for (const auto& book : qAsConst(on)) {
            record(m_books, book.first, { Event::Remove, Event::None, index, d, QString(), book.second });
            markLeft(m_books[book.first], d, renaming);
        }
        break;
    }
    case PutBack: {
        LmBookInfo* book = bookOn(d, step.object);
        LmBookshelf* shelf = shelfOn(d, step.shelf);
        if (!book || book->creator() == kUser || (step.shelf && !shelf)) {
            skip("no removed book or no such shelf here");
            break;
        }
        book->setCreator(kUser);
        book->setBookshelfUuid(shelf ? shelf->uuid() : QString());
        book->confirmModified();
        if (shelf)
            shelf->append(book);
        record(m_books, step.object,
               { Event::PutBack, Event::Shelf, index, d, QString::number(step.shelf), book->uuid() });
        break;
    }
    case Sync:
    case LoseAnswer:
    case FailFetch:
    case HoldSync: {
        if (step.op == HoldSync && !m_store->waitHeld(0)) {
            ran = holdSync(index, renaming, &outcome);
            if (!ran)
                return 0;
            break;
        }
        if (step.op == LoseAnswer) {
            m_store->scriptDrop(step.method.toStdString());
        } else if (step.op == FailFetch) {
            m_store->scriptPass("getSyncChunk");
            m_store->scriptDrop("getSyncChunk");
        }
        if (manager->isSynchronizing()) {
            skip("synchronizing already");
            break;
        }
        const size_t firstCall = m_store->calls().size();
        const bool idle = dev.settle(kCycleWait);
        m_store->clearScript();
        if (!idle) {
            m_problems << QStringLiteral("step %1 (%2): the cycle never ended").arg(index).arg(step.text());
            return 0;
        }
        outcome = errorsOf(dev);
        settleEvents(d, index, step.op == LoseAnswer, firstCall);
        break;
    }
    case Restart:
        if (manager->isSynchronizing()) {
            skip("synchronizing");
            break;
        }
        openDevice(d);
        break;
    }
    m_devices[d]->d->syncTimer.stop(); // a restart replaced dev
    m_log << QStringLiteral("%1. %2").arg(index).arg(step.text())
                 + (outcome.isEmpty() ? QString() : QStringLiteral("  [") + outcome + QLatin1Char(']'));
    return ran;
}

// Every device synchronises, round after round, until a round ends with
// every cycle clean and every device holding what the service holds.
void TestLmBookSyncCheck::quietPhase()
{
    QStringList last;
    for (int round = 0; round < kQuietRounds; ++round) {
        last.clear();
        for (int d = 0; d < kDevices; ++d) {
            if (!m_devices[d]->settle(kCycleWait)) {
                m_problems << QStringLiteral("quiet phase: a cycle of %1 never ended").arg(QChar('A' + d));
                return;
            }
            for (const QString& error : qAsConst(m_devices[d]->errors)) {
                if (!error.isNull())
                    last << QStringLiteral("%1: cycle failed: %2").arg(QChar('A' + d)).arg(error);
            }
        }
        const LmTestServiceData::Account account = server();
        for (int d = 0; d < kDevices; ++d) {
            for (const QString& p : lmSyncDifferences(*m_devices[d], account))
                last << QStringLiteral("%1: %2").arg(QChar('A' + d)).arg(p);
        }
        if (last.isEmpty())
            return;
    }
    m_problems << QStringLiteral("no quiet round after %1 rounds:").arg(kQuietRounds) << last;
}

void TestLmBookSyncCheck::checkOutcome()
{
    const LmTestServiceData::Account account = server();
    // The service's objects by number; none twice.
    QMap<int, const Book*> books;
    QMap<int, const Bookshelf*> shelves;
    QMap<QString, int> shelfByUuid;
    for (const auto& kv : account.bookshelves) {
        const int n = int((kv.second.created - kShelfEpoch) / 1000);
        if (shelves.contains(n))
            m_problems << QStringLiteral("shelf %1 twice at the service").arg(n);
        shelves.insert(n, &kv.second);
        shelfByUuid.insert(q(kv.first), n);
    }
    for (const auto& kv : account.books) {
        const int n = q(kv.second.documentHashid).toInt();
        if (books.contains(n))
            m_problems << QStringLiteral("book %1 twice at the service").arg(n);
        books.insert(n, &kv.second);
    }

    const auto lastOf = [](const Object& o, std::initializer_list<Event::Kind> kinds) -> const Event* {
        const Event* last = nullptr;
        for (const Event& e : o.events) {
            if (std::find(kinds.begin(), kinds.end(), e.kind) != kinds.end())
                last = &e;
        }
        return last;
    };
    // Removals of a shelf, by shelf.
    QMap<int, QList<Event>> shelfRemovals;
    for (auto it = m_shelves.cbegin(); it != m_shelves.cend(); ++it) {
        for (const Event& e : it.value().events) {
            if (e.kind == Event::Remove)
                shelfRemovals[it.key()] << e;
        }
    }
    const auto check = [&](const QMap<int, Object>& objects, bool shelf) {
        for (auto it = objects.cbegin(); it != objects.cend(); ++it) {
            const int n = it.key();
            const Object& o = it.value();
            const bool there = shelf ? shelves.contains(n) : books.contains(n);
            const QString name =
                QStringLiteral("%1 %2").arg(shelf ? QLatin1String("shelf") : QLatin1String("book")).arg(n);
            if (o.left)
                continue;
            // A book put onto a shelf that a device removed without having
            // seen it there goes with the shelf or stays, as the two crossed.
            bool open = false;
            for (const Event& e : o.events) {
                if (shelf || e.field != Event::Shelf)
                    continue;
                for (const Event& r : shelfRemovals.value(e.value.toInt()))
                    open = open || (e.device != r.device && !(e.step < r.step && known(e, r.device, r.step)));
            }
            if (open)
                continue;
            const Event* last = lastOf(o, { Event::Create, Event::PutBack, Event::Remove });
            if (!last)
                continue;
            if (last->kind == Event::Remove) {
                // Gone, unless it was put back on a device that had not
                // seen this removal.
                bool crossed = false;
                for (const Event& e : o.events)
                    crossed = crossed
                              || (e.kind == Event::PutBack && e.step < last->step
                                  && !known(e, last->device, last->step));
                if (!crossed && there)
                    m_problems << name + QStringLiteral(" is still there though step %1 removed it").arg(last->step);
                continue;
            }
            // Created or put back last, by a device that had seen every
            // removal before: there.
            bool crossed = false;
            bool removedEver = false;
            for (const Event& e : o.events) {
                if (e.kind != Event::Remove)
                    continue;
                removedEver = true;
                crossed = crossed || !known(e, last->device, last->step);
            }
            if (crossed)
                continue;
            if (!there) {
                m_problems << name + QStringLiteral(" is gone though nothing removed it after step %1").arg(last->step);
                continue;
            }
            if (removedEver)
                continue;
            // A field holds the value of its last edit when that device had
            // seen every edit of the field made elsewhere (a field one
            // device alone edited among them).
            for (Event::Field field : { Event::Title, Event::Name, Event::Notes, Event::Shelf }) {
                const Event* lastEdit = nullptr;
                for (const Event& e : o.events) {
                    if (e.kind == Event::Edit && e.field == field)
                        lastEdit = &e;
                }
                bool seen = lastEdit;
                bool throughLostAnswer = false;
                for (const Event& e : o.events) {
                    if (!seen || e.kind != Event::Edit || e.field != field || e.device == lastEdit->device)
                        continue;
                    seen = known(e, lastEdit->device, lastEdit->step);
                    throughLostAnswer = throughLostAnswer
                                        || (e.heldStep >= 0
                                            && !caughtUpAfter(e.markStep, lastEdit->device, lastEdit->step));
                }
                // Left as it is: the last edit came after an update of
                // another device that the service applied and whose answer
                // was lost. That device cannot tell the update was applied
                // (the service's newer version differs from what it sent
                // as it would had the update not been applied and the book
                // changed elsewhere) and sends its value again.
                if (!seen || throughLostAnswer)
                    continue;
                QString value;
                if (shelf) {
                    value = q(shelves.value(n)->name);
                } else {
                    const Book* b = books.value(n);
                    const QByteArray notes(b->annotationData.data(), int(b->annotationData.size()));
                    value = field == Event::Title ? q(b->title)
                          : field == Event::Notes ? noteNames(notes)
                                                  : QString::number(shelfByUuid.value(q(b->bookshelfUuid)));
                    if (field == Event::Shelf && shelfRemovals.contains(lastEdit->value.toInt()))
                        continue;
                }
                if (value != lastEdit->value) {
                    const char* what = field == Event::Title ? "title" : field == Event::Name ? "name"
                                     : field == Event::Notes ? "notes" : "shelf";
                    m_problems << QStringLiteral("%1: %2 is \"%3\", not \"%4\" of step %5 (its last edit, after "
                                                 "every other)")
                                      .arg(name, QLatin1String(what), value, lastEdit->value)
                                      .arg(lastEdit->step);
                }
            }
        }
    };
    check(m_shelves, true);
    check(m_books, false);
}

void TestLmBookSyncCheck::makeStart()
{
    for (int n = 1; n <= 2; ++n) {
        Bookshelf s;
        s.__set_uuid(QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString());
        s.__set_name(initialShelfName(n).toStdString());
        s.__set_created(shelfCreated(n));
        s.__set_updated(shelfCreated(n));
        m_data->createBookshelf(kUserStd, s);
    }
    const LmTestServiceData::Account shelves = server();
    for (int n = 1; n <= 3; ++n) {
        Book b;
        b.__set_uuid(QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString());
        for (const auto& kv : shelves.bookshelves) {
            if (kv.second.created == shelfCreated(n < 3 ? 1 : 2))
                b.__set_bookshelfUuid(kv.first);
        }
        b.__set_documentHashid(hashidOf(n).toStdString());
        b.__set_title(QStringLiteral("Book %1").arg(n).toStdString());
        b.__set_format("pdf");
        b.__set_active(true);
        b.__set_created(bookCreated(n));
        b.__set_updated(bookCreated(n));
        m_data->createBook(kUserStd, b);
    }
    for (int d = 0; d < kDevices; ++d) {
        const QString file = m_dir.filePath(QStringLiteral("start-%1.db").arg(QChar('a' + d)));
        {
            LmSyncDevice dev(file, kUser, *m_store, m_token);
            if (d < 2)
                QVERIFY(dev.settle(kCycleWait));
        }
        // Closed: the file holds everything.
        QVERIFY(!QFile::exists(file + QLatin1String("-wal")));
    }
    m_start = server();
}

void TestLmBookSyncCheck::runHistory(const QList<Step>& steps, bool renaming)
{
    LmMessageLog log;
    m_data = std::make_shared<LmTestServiceData>();
    QVERIFY(m_data->addAccount(kUserStd, "pw"));
    m_token = m_data->issueToken(kUserStd);
    m_store.reset(new LmTestBookStore(m_data));
    QVERIFY(m_store->start());
    m_books.clear();
    m_shelves.clear();
    m_caughtUp.clear();
    m_problems.clear();
    m_log.clear();

    // The library to begin with: Novels with books 1 and 2, Poetry with
    // book 3, on A and B; C has not synchronised yet. Made once, then each
    // history starts from copies of the files and the service's account.
    const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
    for (int d = 0; d < kDevices; ++d)
        m_paths[d] = m_dir.filePath(QStringLiteral("%1-%2.db").arg(tag).arg(QChar('a' + d)));
    if (m_start.username.empty()) {
        makeStart();
        if (QTest::currentTestFailed())
            return;
    }
    m_data->updateAccount(kUserStd, [this](LmTestServiceData::Account& a) { a = m_start; });
    for (const auto& kv : m_start.bookshelves) {
        const int n = int((kv.second.created - kShelfEpoch) / 1000);
        m_shelves[n].events << Event{ Event::Create, Event::None, 0, -1, QString(), q(kv.first), 0 };
    }
    for (const auto& kv : m_start.books) {
        const int n = q(kv.second.documentHashid).toInt();
        const QString shelf = n < 3 ? QStringLiteral("1") : QStringLiteral("2");
        m_books[n].events << Event{ Event::Create, Event::Shelf, 0, -1, shelf, q(kv.first), 0 };
    }
    m_data->setRenameCreated(renaming);
    m_data->setChunkEntriesMax(kChunkEntries);
    for (int d = 0; d < kDevices; ++d) {
        QVERIFY(QFile::copy(m_dir.filePath(QStringLiteral("start-%1.db").arg(QChar('a' + d))), m_paths[d]));
        openDevice(d);
    }

    m_steps = steps;
    m_caughtUp[0] << 0; // step 0: the library to begin with
    m_caughtUp[1] << 0;
    for (int index = 1; index <= steps.size();) {
        const int ran = runStep(index, renaming);
        if (!ran)
            break;
        index += ran;
    }
    if (m_problems.isEmpty())
        quietPhase();
    if (m_problems.isEmpty())
        checkOutcome();
    for (const QString& message : log.messages()) {
        if (message.contains(QLatin1String("abnormal")) || message.contains(QLatin1String("constraint failed")))
            m_problems << QStringLiteral("warning: ") + message;
    }
    if (m_problems.isEmpty() && qEnvironmentVariableIsSet("LM_SYNC_PRINT"))
        fprintf(stderr, "steps:\n  %s\n", qPrintable(m_log.join(QLatin1String("\n  "))));
    if (!m_problems.isEmpty()) {
        QStringList script;
        for (const Step& s : steps)
            script << s.text();
        if (qEnvironmentVariableIsSet("LM_SYNC_PRINT")) {
            fprintf(stderr, "warnings:\n  %s\ncalls:\n", qPrintable(log.messages().join(QLatin1String("\n  "))));
            for (const LmTestCall& call : m_store->calls()) {
                if (call.method != "getSyncChunk" && call.method != "getSyncState")
                    fprintf(stderr, "  %s\n", call.text.c_str());
            }
        }
        QFAIL(qPrintable(QStringLiteral("\nsteps:\n  %1\nhistory: %2\nproblems:\n  %3")
                             .arg(m_log.join(QLatin1String("\n  ")), script.join(QLatin1String("; ")),
                                  m_problems.join(QLatin1String("\n  ")))));
    }
}

LM_BOOK_TEST_MAIN(TestLmBookSyncCheck)
#include "tst_lmbooksynccheck.moc"

/*
 * Tests a pair of files kept per hashid in a directory, "<hashid>.data" holding the downloaded
 * bytes and "<hashid>.meta" a serialized LmFTTempMeta that names the file and lists the recorded
 * (offset, size) ranges. A test writes through the LmFTTemp device, closes or flushes it, then
 * reopens it or parses the meta file to check what survived. Opening loads the recorded ranges,
 * writes add to them, and close clears them from memory. Other tests cover rejected meta files and
 * hashids, removal, a process killed mid-download, and the static range helpers append and
 * complete.
 */
#include <QtTest>
#include <QTemporaryDir>

#include <QRandomGenerator>
#include <QSet>

#include <limits>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <lmsvce/lmfttemp.h>

#include "lmftmessage.pb.h"

typedef QList<QPair<qint64, qint64>> Ranges;  // (offset, size)
// Registering the list type lets the data-driven tests below pass Ranges through QTest::addColumn
// and QFETCH.
Q_DECLARE_METATYPE(Ranges)

namespace {

// Both are valid 40-character lowercase hex hashids; the "not hex" row of unsafeHashid_data
// differs from such a string only in its last character.
const QString HashA = QStringLiteral("0123456789abcdef0123456789abcdef01234567");
const QString HashB = QStringLiteral("fedcba9876543210fedcba9876543210fedcba98");

// Widens each recorded range of an open LmFTTemp to qint64, so it can be compared with a Ranges
// literal.
Ranges rangesOf(const LmFTTemp& temp)
{
    Ranges out;
    for (int i = 0; i < temp.tempsCount(); ++i)
        out.append(qMakePair(qint64(temp.temps(i).offset()), qint64(temp.temps(i).size())));
    return out;
}

// Each entry is heap-allocated and owned by the caller, which frees the list with qDeleteAll after
// the call under test.
QList<LmFTTempData*> listOf(const Ranges& ranges)
{
    QList<LmFTTempData*> list;
    for (const auto& r : ranges) {
        LmFTTempData* d = new LmFTTempData;
        d->set_offset(r.first);
        d->set_size(r.second);
        list.append(d);
    }
    return list;
}

Ranges rangesOf(const QList<LmFTTempData*>& list)
{
    Ranges out;
    for (const LmFTTempData* d : list)
        out.append(qMakePair(qint64(d->offset()), qint64(d->size())));
    return out;
}

// Returns false when the file cannot be opened; otherwise returns whatever the protobuf parse of
// its whole content returns.
bool readMeta(const QString& path, LmFTTempMeta* meta)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    QByteArray bytes = f.readAll();
    return meta->ParseFromArray(bytes.constData(), bytes.size());
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    // An unreadable or missing file gives an empty array, so a later comparison fails instead of
    // the read aborting the test.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    // A failing QVERIFY here returns only from this helper; the test is still marked failed, but
    // the caller keeps running.
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), qint64(bytes.size()));
}

// The pair of files of the basic case: [0, 10) and [20, 25) written.
void writeSample(const QString& dir)
{
    // On a fresh directory there is nothing to resume, so zero ranges are loaded.
    LmFTTemp temp(dir, HashA);
    QVERIFY(temp.open(QIODevice::ReadWrite));
    QCOMPARE(temp.tempsCount(), 0);
    QCOMPARE(temp.write("0123456789"), qint64(10));
    // Seeking past the end leaves [10, 20) unwritten, so the two writes are recorded as two
    // separate ranges and the data file grows to 25 bytes.
    QVERIFY(temp.seek(20));
    QCOMPARE(temp.write("abcde"), qint64(5));
    // Closing stores the meta file that every test built on this sample reads back.
    temp.close();
}

// Byte i of the file the kill test downloads.
char patternByte(qint64 i)
{
    // Depends on the position, so a byte written at the wrong offset is caught; for example, i = 1
    // gives 131, and i = 1024 gives (134144 + 1) & 0xff = 1.
    return char((i * 131 + (i >> 10)) & 0xff);
}

const int KillBlock = 1000;
// 4000 blocks of 1000 bytes: a 4,000,000-byte download.
const int KillBlocks = 4000;

// The downloading process of the kill test: resumes the pair, writes the
// blocks not yet recorded in a scattered order with a flush after each, and
// reports every block whose flush returned on fd. Never returns.
void downloadUntilKilled(const QString& dir, int fd)
{
    LmFTTemp temp(dir, HashA);
    if (!temp.open(QIODevice::ReadWrite))
        _exit(2);
    QByteArray block(KillBlock, Qt::Uninitialized);
    for (int i = 0; i < KillBlocks; ++i) {
        // 7 and 4000 share no factor, so i * 7 mod 4000 visits every block exactly once, in a
        // scattered order: i = 1 gives block 7, and i = 572 gives 4004 mod 4000 = 4.
        const qint32 b = qint32((qint64(i) * 7) % KillBlocks);
        const qint64 begin = qint64(b) * KillBlock;
        // Blocks that an earlier round already recorded are skipped; complete(begin) reaches begin
        // + 1000 only if the recorded bytes run through the whole block.
        if (temp.complete(begin) >= begin + KillBlock)
            continue;
        for (int k = 0; k < KillBlock; ++k)
            block[k] = patternByte(begin + k);
        // The flush must succeed before the block is reported, so the parent counts only blocks
        // that a flush has returned for.
        if (!temp.seek(begin) || temp.write(block) != KillBlock || !temp.flush())
            _exit(3);
        if (::write(fd, &b, sizeof b) != sizeof b)
            _exit(4);
    }
    // Exit 0 means every block was written; the parent accepts it in place of death by signal.
    _exit(0);
}

} // namespace

// Each slot ending in _data supplies rows for the slot of the same name, which reads them with
// QFETCH.
class TestLmFTTemp : public QObject
{
    Q_OBJECT
private slots:
    void writeAndReopen();
    void writeOnlyKeepsData();
    void otherHashidStartsOver();
    void invalidMeta_data();
    void invalidMeta();
    void flushWritesMetaAfterData();
    void failedDataFlushLeavesMeta();
    void flushWhileClosedKeepsMeta();
    void unsafeHashid_data();
    void unsafeHashid();
    void removeFiles();
    void killedMidWrite();
    void append_data();
    void append();
    void complete_data();
    void complete();
};

void TestLmFTTemp::writeAndReopen()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    writeSample(dir.path());

    // A default-constructed object given its directory and hashid later gets the same paths as the
    // two-argument constructor.
    LmFTTemp temp;
    temp.setPath(dir.path(), HashA);
    QCOMPARE(temp.hashid(), HashA);
    QCOMPARE(temp.metaPath(), dir.filePath(HashA + ".meta"));
    QCOMPARE(temp.dataPath(), dir.filePath(HashA + ".data"));
    QVERIFY(temp.exists());

    LmFTTempMeta meta;
    QVERIFY(readMeta(temp.metaPath(), &meta));
    QCOMPARE(QString::fromStdString(meta.file_id()), HashA);
    QCOMPARE(meta.datas_size(), 2);
    QCOMPARE(meta.datas(1).offset(), qint64(20));
    QCOMPARE(meta.datas(1).size(), qint64(5));

    QVERIFY(temp.open(QIODevice::ReadWrite));
    QCOMPARE(rangesOf(temp), (Ranges{{0, 10}, {20, 5}}));
    // The size counts the whole data file, gap included, not only the recorded bytes.
    QCOMPARE(temp.size(), qint64(25));
    // The scan from 0 stops at the unwritten gap at 10.
    QCOMPARE(temp.complete(0), qint64(10));
    QVERIFY(temp.seek(20));
    QCOMPARE(temp.read(5), QByteArray("abcde"));
    // Filling the gap joins the first range.
    QVERIFY(temp.seek(10));
    QCOMPARE(temp.write(QByteArray(10, '-')), qint64(10));
    // The first range widens to cover the gap, but the range that now touches it is kept separate;
    // complete still runs across both, to 25.
    QCOMPARE(rangesOf(temp), (Ranges{{0, 20}, {20, 5}}));
    QCOMPARE(temp.complete(0), qint64(25));
    temp.close();
    // Close drops the ranges held in memory; they remain only in the meta file.
    QCOMPARE(temp.tempsCount(), 0);
    QCOMPARE(readFile(temp.dataPath()), QByteArray("0123456789----------abcde"));
}

void TestLmFTTemp::writeOnlyKeepsData()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    writeSample(dir.path());

    // Write-only, as a download that resumes would open it.
    LmFTTemp temp(dir.path(), HashA);
    // Without Truncate, a write-only open still loads the recorded ranges and keeps the data file.
    QVERIFY(temp.open(QIODevice::WriteOnly));
    QCOMPARE(rangesOf(temp), (Ranges{{0, 10}, {20, 5}}));
    QCOMPARE(temp.size(), qint64(25));
    QVERIFY(temp.seek(10));
    QCOMPARE(temp.write(QByteArray(10, '+')), qint64(10));
    temp.close();
    QCOMPARE(readFile(temp.dataPath()), QByteArray("0123456789++++++++++abcde"));

    // The truncate flag still starts over.
    QVERIFY(temp.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(temp.tempsCount(), 0);
    QCOMPARE(temp.size(), qint64(0));
    temp.close();
}

void TestLmFTTemp::otherHashidStartsOver()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    writeSample(dir.path());
    // The pair of A under B's names: the meta file names another file.
    QVERIFY(QFile::rename(dir.filePath(HashA + ".meta"), dir.filePath(HashB + ".meta")));
    QVERIFY(QFile::rename(dir.filePath(HashA + ".data"), dir.filePath(HashB + ".data")));

    LmFTTemp temp(dir.path(), HashB);
    // The meta file's file_id is HashA, which does not match HashB, so open warns and starts over:
    // zero ranges and an empty data file.
    QTest::ignoreMessage(QtWarningMsg, qPrintable("invalid FTTemp meta file: \"" + temp.metaPath() + "\""));
    QVERIFY(temp.open(QIODevice::ReadWrite));
    QCOMPARE(temp.tempsCount(), 0);
    QCOMPARE(temp.size(), qint64(0));
    QCOMPARE(temp.write("xy"), qint64(2));
    temp.close();
    LmFTTempMeta meta;
    QVERIFY(readMeta(temp.metaPath(), &meta));
    // The meta file rewritten on close names B and records the single range [0, 2).
    QCOMPARE(QString::fromStdString(meta.file_id()), HashB);
    QCOMPARE(meta.datas_size(), 1);
}

void TestLmFTTemp::invalidMeta_data()
{
    QTest::addColumn<QByteArray>("metaBytes");

    QTest::newRow("garbage") << QByteArray("\xff\xfe garbage \x01\x02", 14);
    LmFTTempMeta meta;
    meta.set_file_id(HashA.toStdString());
    meta.add_datas()->set_offset(0);  // no size
    std::string bytes;
    // Partial serialization skips the initialization check, so a range without a size still
    // reaches the bytes.
    meta.SerializePartialToString(&bytes);
    QTest::newRow("range without size") << QByteArray::fromStdString(bytes);
    LmFTTempMeta noId;
    noId.add_datas()->set_offset(0);
    noId.mutable_datas(0)->set_size(25);
    // Each serialization replaces the contents of bytes; it does not append to the previous row.
    noId.SerializePartialToString(&bytes);
    QTest::newRow("no file id") << QByteArray::fromStdString(bytes);

    // Ranges no write can record: offset + size would overflow or go back.
    const QList<QPair<qint64, qint64>> badRanges = {
        {-1, 5}, {10, -3}, {std::numeric_limits<qint64>::max(), 1},
        {std::numeric_limits<qint64>::max() - 4, 5}};
    // Every bad range follows a good range {0, 10}; invalidMeta expects zero ranges, so one bad
    // entry makes the whole file rejected, not just that entry. For example, max - 4 plus 5 would
    // exceed the largest qint64.
    for (const auto& r : badRanges) {
        LmFTTempMeta bad;
        bad.set_file_id(HashA.toStdString());
        LmFTTempData* good = bad.add_datas();
        good->set_offset(0);
        good->set_size(10);
        LmFTTempData* d = bad.add_datas();
        d->set_offset(r.first);
        d->set_size(r.second);
        bad.SerializeToString(&bytes);
        QTest::newRow(qPrintable(QStringLiteral("range %1+%2").arg(r.first).arg(r.second)))
            << QByteArray::fromStdString(bytes);
    }
}

void TestLmFTTemp::invalidMeta()
{
    QFETCH(QByteArray, metaBytes);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    writeSample(dir.path());
    // Replaces the valid meta file of the sample, leaving its 25-byte data file beside it.
    writeFile(dir.filePath(HashA + ".meta"), metaBytes);

    LmFTTemp temp(dir.path(), HashA);
    QTest::ignoreMessage(QtWarningMsg, qPrintable("invalid FTTemp meta file: \"" + temp.metaPath() + "\""));
    QVERIFY(temp.open(QIODevice::ReadWrite));
    QCOMPARE(temp.tempsCount(), 0);
    // Rejecting the meta file discards the data as well, so the size drops to 0.
    QCOMPARE(temp.size(), qint64(0));
    temp.close();
    LmFTTempMeta meta;
    // Close rewrites the meta file, now with a valid file id and no ranges.
    QVERIFY(readMeta(temp.metaPath(), &meta));
    QCOMPARE(meta.datas_size(), 0);
}

void TestLmFTTemp::flushWritesMetaAfterData()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // An empty meta file beside existing data records nothing and keeps it.
    writeFile(dir.filePath(HashA + ".meta"), QByteArray());
    writeFile(dir.filePath(HashA + ".data"), QByteArray("old"));

    LmFTTemp temp(dir.path(), HashA);
    // An empty meta file yields no ranges, yet the data file is neither truncated nor overwritten.
    QVERIFY(temp.open(QIODevice::WriteOnly));
    QCOMPARE(temp.tempsCount(), 0);
    QVERIFY(temp.seek(3));
    QCOMPARE(temp.write("new"), qint64(3));
    QVERIFY(temp.flush());
    // Resumable from here: both files are on disk while still open.
    QCOMPARE(readFile(temp.dataPath()), QByteArray("oldnew"));
    LmFTTempMeta meta;
    QVERIFY(readMeta(temp.metaPath(), &meta));
    QCOMPARE(meta.datas_size(), 1);
    QCOMPARE(meta.datas(0).offset(), qint64(3));
    // Only the newly written bytes are recorded, as {3, 3}; "old" stays unrecorded.
    QCOMPARE(meta.datas(0).size(), qint64(3));
}

void TestLmFTTemp::failedDataFlushLeavesMeta()
{
    if (!QFileInfo::exists("/dev/full"))
        QSKIP("needs /dev/full");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Data that can never reach the disk: the meta file must not claim it.
    QVERIFY(QFile::link("/dev/full", dir.filePath(HashA + ".data")));

    LmFTTemp temp(dir.path(), HashA);
    QVERIFY(temp.open(QIODevice::WriteOnly));
    // The return value is not checked, since the failure only shows up when the buffered bytes are
    // flushed.
    temp.write("lost bytes");
    QVERIFY(!temp.flush());
    // A missing file also reports size 0; either way, no range is recorded for the lost bytes,
    // after the failed flush and after close.
    QCOMPARE(QFileInfo(temp.metaPath()).size(), qint64(0));
    temp.close();
    QCOMPARE(QFileInfo(temp.metaPath()).size(), qint64(0));
}

void TestLmFTTemp::flushWhileClosedKeepsMeta()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    writeSample(dir.path());
    const QByteArray stored = readFile(dir.filePath(HashA + ".meta"));
    QVERIFY(!stored.isEmpty());

    // Never opened, and opened then closed: nothing to write, nothing lost.
    LmFTTemp temp(dir.path(), HashA);
    // Flushing an object that is not open returns false and writes nothing.
    QVERIFY(!temp.flush());
    QVERIFY(temp.open(QIODevice::ReadOnly));
    temp.close();
    // A read-only open followed by close leaves the stored meta bytes unchanged.
    QVERIFY(!temp.flush());
    QCOMPARE(readFile(temp.metaPath()), stored);
}

void TestLmFTTemp::unsafeHashid_data()
{
    QTest::addColumn<QString>("hashid");
    QTest::newRow("parent dir") << "../0123456789abcdef0123456789abcdef01234567";
    QTest::newRow("slash") << "ab/cd";
    QTest::newRow("absolute") << "/tmp/x";
    QTest::newRow("dots") << "..";
    QTest::newRow("empty") << "";
    QTest::newRow("not hex") << "0123456789abcdef0123456789abcdef0123456z";
}

void TestLmFTTemp::unsafeHashid()
{
    QFETCH(QString, hashid);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The files are directed at a subdirectory, so a hashid that climbs with "../" would land in
    // dir.path(), which the last check covers.
    QDir(dir.path()).mkdir("sub");
    QString sub = dir.filePath("sub");

    // The warning comes from the constructor, which receives the hashid.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^invalid FTTemp hashid:"));
    LmFTTemp temp(sub, hashid);
    // A rejected hashid leaves empty paths, and every file operation after it fails.
    QVERIFY(temp.metaPath().isEmpty());
    QVERIFY(!temp.open(QIODevice::ReadWrite));
    QVERIFY(!temp.isOpen());
    QVERIFY(!temp.exists());
    QVERIFY(!temp.remove());
    // Nothing was created anywhere.
    QCOMPARE(QDir(sub).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
    QCOMPARE(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList{"sub"});
}

void TestLmFTTemp::removeFiles()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    writeSample(dir.path());
    LmFTTemp temp(dir.path(), HashA);
    QVERIFY(temp.exists());
    QVERIFY(temp.remove());
    QVERIFY(!QFile::exists(temp.metaPath()));
    QVERIFY(!QFile::exists(temp.dataPath()));
    QVERIFY(!temp.exists());

    // A meta file that cannot be removed keeps the data file.
    writeSample(dir.path());
    QVERIFY(QFile::remove(temp.metaPath()));
    // A non-empty directory now sits where the meta file was, so it cannot be removed as a file.
    QVERIFY(QDir(dir.path()).mkpath(HashA + ".meta/keep"));
    // Removal fails, and the data file is left in place.
    QVERIFY(!temp.remove());
    QVERIFY(QFile::exists(temp.dataPath()));
}

void TestLmFTTemp::killedMidWrite()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The fixed seed makes the sequence of kill delays the same on every run.
    QRandomGenerator random(24);
    // Blocks whose flush returned before a kill: they must never be lost.
    QSet<qint32> flushed;
    // Each of the 40 rounds resumes the same pair that the previous rounds left behind.
    for (int round = 0; round < 40; ++round) {
        int fds[2];
        QVERIFY(::pipe(fds) == 0);
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            ::close(fds[0]);
            // The child ends only through _exit or the kill, so it never runs the parent's code
            // after this branch.
            downloadUntilKilled(dir.path(), fds[1]);
        }
        ::close(fds[1]);
        // Some kills land while the pair is being opened, the others among
        // the writes and flushes that follow the first flush.
        qint32 b = 0;
        // One round in four is killed within 2 ms without waiting, often during open. The others
        // first wait for one reported block and then run up to 30 ms more.
        if (round % 4 == 0) {
            QThread::usleep(random.bounded(2000));
        } else {
            if (::read(fds[0], &b, sizeof b) == sizeof b)
                flushed.insert(b);
            QThread::usleep(random.bounded(30000));
        }
        ::kill(child, SIGKILL);
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY2(WIFSIGNALED(status) || WEXITSTATUS(status) == 0,
                 qPrintable(QStringLiteral("child status %1").arg(status)));
        // Both write ends are now closed, so the loop drains any remaining reports and stops at
        // end of file.
        while (::read(fds[0], &b, sizeof b) == sizeof b)
            flushed.insert(b);
        ::close(fds[0]);

        LmFTTemp temp(dir.path(), HashA);
        QVERIFY(temp.open(QIODevice::ReadWrite));
        // Each reported block must lie wholly inside a single recorded range.
        for (qint32 block : qAsConst(flushed)) {
            const qint64 begin = qint64(block) * KillBlock;
            bool covered = false;
            for (int i = 0; i < temp.tempsCount() && !covered; ++i) {
                const LmFTTempData& r = temp.temps(i);
                covered = r.offset() <= begin && begin + KillBlock <= r.offset() + r.size();
            }
            QVERIFY2(covered, qPrintable(QStringLiteral("round %1 lost block %2").arg(round).arg(block)));
        }
        // Every recorded byte is the byte written there.
        for (int i = 0; i < temp.tempsCount(); ++i) {
            const qint64 offset = temp.temps(i).offset();
            const qint64 size = temp.temps(i).size();
            // A recorded range must never extend past the data actually on disk.
            QVERIFY(offset + size <= temp.size());
            QVERIFY(temp.seek(offset));
            const QByteArray bytes = temp.read(size);
            QCOMPARE(qint64(bytes.size()), size);
            for (qint64 k = 0; k < size; ++k) {
                if (bytes.at(int(k)) != patternByte(offset + k))
                    QFAIL(qPrintable(QStringLiteral("round %1: wrong byte at %2").arg(round).arg(offset + k)));
            }
        }
        temp.close();
    }
    // Across the rounds at least 30 of the 4000 blocks must be reported; otherwise the kills
    // tested nothing after a flush.
    QVERIFY(flushed.size() >= 30);
}

void TestLmFTTemp::append_data()
{
    QTest::addColumn<Ranges>("before");
    QTest::addColumn<qint64>("begin");
    QTest::addColumn<qint64>("end");
    QTest::addColumn<Ranges>("after");

    // The range written is [begin, end), and a range that touches it at either end is widened
    // rather than joined by a new one.
    QTest::newRow("into empty") << Ranges{} << qint64(5) << qint64(8) << Ranges{{5, 3}};
    QTest::newRow("touching end") << Ranges{{0, 10}} << qint64(10) << qint64(20) << Ranges{{0, 20}};
    QTest::newRow("touching start") << Ranges{{10, 10}} << qint64(0) << qint64(10) << Ranges{{0, 20}};
    QTest::newRow("inside") << Ranges{{0, 10}} << qint64(2) << qint64(5) << Ranges{{0, 10}};
    QTest::newRow("covering") << Ranges{{5, 5}} << qint64(0) << qint64(20) << Ranges{{0, 20}};
    // New ranges are inserted in offset order.
    QTest::newRow("between") << Ranges{{0, 10}, {50, 10}} << qint64(30) << qint64(40)
                             << Ranges{{0, 10}, {30, 10}, {50, 10}};
    QTest::newRow("before all") << Ranges{{50, 10}} << qint64(0) << qint64(10)
                                << Ranges{{0, 10}, {50, 10}};
    QTest::newRow("after all") << Ranges{{0, 10}} << qint64(30) << qint64(40)
                               << Ranges{{0, 10}, {30, 10}};
    // Only the first range that matches widens; the next is not merged.
    QTest::newRow("overlapping two") << Ranges{{0, 10}, {50, 10}} << qint64(5) << qint64(55)
                                     << Ranges{{0, 55}, {50, 10}};
    // A write of zero bytes changes nothing.
    QTest::newRow("empty range") << Ranges{{0, 10}} << qint64(10) << qint64(10) << Ranges{{0, 10}};
}

void TestLmFTTemp::append()
{
    QFETCH(Ranges, before);
    QFETCH(qint64, begin);
    QFETCH(qint64, end);
    QFETCH(Ranges, after);

    QList<LmFTTempData*> list = listOf(before);
    // The static helper works on a bare list, so the cases need no files.
    LmFTTemp::append(list, begin, end);
    QCOMPARE(rangesOf(list), after);
    qDeleteAll(list);
}

void TestLmFTTemp::complete_data()
{
    QTest::addColumn<Ranges>("ranges");
    QTest::addColumn<qint64>("pos");
    QTest::addColumn<qint64>("expected");

    const Ranges gap{{0, 10}, {20, 10}};
    // The rows show the result: the end of the recorded run that reaches pos, or pos itself when
    // no range starts at or before it. In the gap, pos 15 gives 10, and pos 40, past [0, 10), also
    // gives 10.
    QTest::newRow("empty") << Ranges{} << qint64(7) << qint64(7);
    QTest::newRow("inside first") << gap << qint64(5) << qint64(10);
    QTest::newRow("in the gap") << gap << qint64(15) << qint64(10);
    QTest::newRow("inside second") << gap << qint64(25) << qint64(30);
    QTest::newRow("starts after pos") << Ranges{{5, 5}} << qint64(0) << qint64(0);
    QTest::newRow("touching run") << Ranges{{0, 10}, {10, 10}, {20, 5}} << qint64(0) << qint64(25);
    // The run follows the widest end it reaches, so {0, 55} then {50, 10} ends at 60.
    QTest::newRow("overlapping run") << Ranges{{0, 55}, {50, 10}} << qint64(0) << qint64(60);
    QTest::newRow("past the end") << Ranges{{0, 10}} << qint64(40) << qint64(10);
}

void TestLmFTTemp::complete()
{
    QFETCH(Ranges, ranges);
    QFETCH(qint64, pos);
    QFETCH(qint64, expected);

    QList<LmFTTempData*> list = listOf(ranges);
    QCOMPARE(LmFTTemp::complete(list, pos), expected);
    qDeleteAll(list);
}

// Builds a main with a QCoreApplication, with no GUI, to run every slot.
QTEST_GUILESS_MAIN(TestLmFTTemp)
#include "tst_lmfttemp.moc"

/*
 * Tests the rsync-style signature, delta and patch classes. It checks signatures against MD4
 * reference digests and against the rdiff tool's output, the delta shape for many kinds of edit,
 * and the stream formats in both byte orders. Helpers in the anonymous namespace serialize objects
 * to bytes, snapshot block tables and run the whole chain: sign, write, read, delta, write, read,
 * patch. Malformed-stream tests build bytes by hand with StreamWriter, then check the warning text
 * and whether the object kept its old contents or was emptied. A sequential PipeDevice covers
 * streams of unknown length, and one test shares a read signature across threads.
 */
#include <lmcore/lmrsyncdiff.h>

#include <QDataStream>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <thread>
#include <vector>

namespace {

// Deterministic for a given seed, so every data row is reproducible between runs; each byte is the
// low 8 bits of one generated 32-bit value.
QByteArray randomBytes(int size, quint32 seed)
{
    QRandomGenerator gen(seed);
    QByteArray out(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        out[i] = char(gen.generate() & 0xff);
    return out;
}

// Uses the stream's default big-endian order, so these are the wire bytes that the rdiff
// comparison slices by offset.
QByteArray sigBytes(const LmRsyncSig &sig)
{
    QByteArray out;
    QDataStream s(&out, QIODevice::WriteOnly);
    s << sig;
    return out;
}

// Comparing two deltas through these bytes compares every command and all literal data at once.
QByteArray deltaBytes(const LmRsyncDelta &delta)
{
    QByteArray out;
    QDataStream s(&out, QIODevice::WriteOnly);
    s << delta;
    return out;
}

// Builds stream bytes the way a peer would, including wrong ones.
struct StreamWriter
{
    QByteArray bytes;
    // Must stay declared after bytes: members initialize in declaration order, and the stream
    // needs the array to exist when it is built.
    QDataStream s{&bytes, QIODevice::WriteOnly};
    // Integers go through QDataStream, so they come out big-endian like the real writers; each
    // call returns *this so a whole stream can be chained in one expression.
    StreamWriter &i32(qint32 v) { s << v; return *this; }
    StreamWriter &i8(qint8 v) { s << v; return *this; }
    // Writes bytes with no length prefix, so a test can put down exactly as many payload bytes as
    // it wants, including too few.
    StreamWriter &raw(const QByteArray &b) { s.writeRawData(b.constData(), b.size()); return *this; }
};

// A copy of a signature's observable state, kept so that a failed read can be shown to have left
// the object untouched.
struct Blocks
{
    int count;
    int blockLen;
    int strongLen;
    QByteArray sigs;
};

Blocks snapshot(const LmRsyncSig &sig)
{
    // blockSigs() is null for an empty signature, so the records are copied only when present;
    // otherwise the snapshot holds an empty array.
    const char *p = reinterpret_cast<const char *>(sig.blockSigs());
    return Blocks{sig.count(), sig.blockLen(), sig.strongLen(),
                  p ? QByteArray(p, int(sizeof(LmRsyncSig::BlockSig)) * sig.count()) : QByteArray()};
}

bool sameBlocks(const Blocks &a, const Blocks &b)
{
    return a.count == b.count && a.blockLen == b.blockLen && a.strongLen == b.strongLen && a.sigs == b.sigs;
}

// patch writes through a stream over out; out is returned even when patch fails, so callers can
// check that nothing was written.
QByteArray applyDelta(const LmRsyncDelta &delta, const QByteArray &old, bool *ok)
{
    QByteArray out;
    QDataStream s(&out, QIODevice::WriteOnly);
    *ok = delta.patch(old, s);
    return out;
}

// Signature and delta through their streams, then the patch.
QByteArray roundTrip(const QByteArray &oldData, const QByteArray &newData, int blockLen, LmRsyncDelta *made)
{
    // The delta below is built from the signature read back, not from this one, so any field the
    // stream loses or corrupts shows up as a wrong patch result.
    LmRsyncSig sig;
    sig.make(oldData, blockLen, 0);
    LmRsyncSig sigRead;
    QByteArray sb = sigBytes(sig);
    QDataStream ss(&sb, QIODevice::ReadOnly);
    // Failures return marker text instead of data, so the caller's QCOMPARE against the new data
    // fails with a readable reason.
    if (!sigRead.read(ss))
        return "sig read failed";
    made->make(sigRead, newData);
    LmRsyncDelta deltaRead;
    QByteArray db = deltaBytes(*made);
    QDataStream ds(&db, QIODevice::ReadOnly);
    if (!deltaRead.read(ds))
        return "delta read failed";
    bool ok = false;
    const QByteArray out = applyDelta(deltaRead, oldData, &ok);
    return ok ? out : QByteArray("patch failed");
}

// A sequential device (its length unknown to the reader), like a socket
// holding the whole stream.
class PipeDevice : public QIODevice
{
public:
    explicit PipeDevice(const QByteArray &data) : m_data(data) {}
    // Being sequential hides the total size from the reader, so it cannot check a claimed literal
    // length against bytes available up front.
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char *data, qint64 maxlen) override
    {
        // Never hands out more than is left; at the end it returns 0, which the reader sees as no
        // more data.
        const qint64 n = qMin<qint64>(maxlen, m_data.size() - m_at);
        memcpy(data, m_data.constData() + m_at, size_t(n));
        m_at += n;
        return n;
    }
    // Writing is refused; the tests only open this device ReadOnly.
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray m_data;
    qint64 m_at = 0;
};

} // namespace

// Each private slot is one test function; a slot with the _data suffix supplies the rows for the
// slot of the same name.
class TestLmRsyncDiff : public QObject
{
    Q_OBJECT

private slots:
    void md4Digest_data();
    void md4Digest();
    void signatureMatchesRdiff_data();
    void signatureMatchesRdiff();
    void signatureShape();
    void editKinds_data();
    void editKinds();
    void strongSumDecides();
    void shortWindowOnlyLastBlock();
    void sharedSignatureAcrossThreads();
    void streamRoundTrip();
    void malformedSignature_data();
    void malformedSignature();
    void malformedDelta_data();
    void malformedDelta();
    void hugeLiteralFromPipe();
    void patchOutsideSources_data();
    void patchOutsideSources();
};

void TestLmRsyncDiff::md4Digest_data()
{
    // RFC 1320 test suite.
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("digest");
    QTest::newRow("a") << QByteArray("a") << QByteArray("bde52cb31de33e46245e05fbdbd6fb24");
    QTest::newRow("abc") << QByteArray("abc") << QByteArray("a448017aaf21d8525fc10ae87aa6729d");
    QTest::newRow("message digest") << QByteArray("message digest") << QByteArray("d9130a8164549fe818874806e1c7014b");
    QTest::newRow("a-z") << QByteArray("abcdefghijklmnopqrstuvwxyz") << QByteArray("d79e1c308aa5bbcdeea8ed63df412da9");
    QTest::newRow("62") << QByteArray("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789")
                        << QByteArray("043f8582f241db351ce627e153e7f0e4");
    QTest::newRow("80") << QByteArray("1234567890").repeated(8) << QByteArray("e33b4ddc9c38f2199c3e7b164fcc0536");
}

void TestLmRsyncDiff::md4Digest()
{
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, digest);
    LmRsyncSig sig;
    // A 2048-byte block is longer than every input here (the longest is 80 bytes), so there is one
    // block, and its 16-byte strong sum is the full MD4 digest of the input.
    sig.make(input, 2048, 16);
    QCOMPARE(sig.count(), 1);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(sig.blockSigs()[0].strong), 16).toHex(), digest);
}

void TestLmRsyncDiff::signatureMatchesRdiff_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("blockLen");
    QTest::addColumn<int>("strongLen");
    // The rows probe block edges: empty, one byte, and 2047, 2048 and 2049 bytes give a partial,
    // an exact and a one-over block; the last two rows use odd block and strong lengths.
    QTest::newRow("empty") << QByteArray() << 2048 << 8;
    QTest::newRow("one byte") << QByteArray("z") << 2048 << 8;
    QTest::newRow("2047") << randomBytes(2047, 1) << 2048 << 8;
    QTest::newRow("2048") << randomBytes(2048, 2) << 2048 << 8;
    QTest::newRow("2049") << randomBytes(2049, 3) << 2048 << 8;
    QTest::newRow("300k") << randomBytes(300 * 1000 + 13, 4) << 2048 << 8;
    // Every byte is 0xff, to check weak sums over bytes with the top bit set.
    QTest::newRow("high bytes") << QByteArray(70000, char(0xff)) << 2048 << 8;
    QTest::newRow("block 55, strong 16") << randomBytes(10000, 5) << 55 << 16;
    QTest::newRow("block 1, strong 1") << randomBytes(300, 6) << 1 << 1;
}

// Needs the rdiff program on the PATH; the data is written to a temporary file and rdiff signs it
// with MD4 and rollsum at the same block and strong lengths.
void TestLmRsyncDiff::signatureMatchesRdiff()
{
    QFETCH(QByteArray, data);
    QFETCH(int, blockLen);
    QFETCH(int, strongLen);
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("old"));
    const QString out = dir.filePath(QStringLiteral("old.sig"));
    {
        QFile f(in);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write(data), qint64(data.size()));
    }
    QProcess p;
    p.start(QStringLiteral("rdiff"), {QStringLiteral("-H"), QStringLiteral("md4"), QStringLiteral("-R"),
                                      QStringLiteral("rollsum"), QStringLiteral("-b"), QString::number(blockLen),
                                      QStringLiteral("-S"), QString::number(strongLen),
                                      QStringLiteral("signature"), in, out});
    // Waits up to 30 seconds; rdiff's stderr becomes the failure message.
    QVERIFY2(p.waitForFinished(30000) && p.exitCode() == 0, p.readAllStandardError().constData());
    QFile f(out);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray theirs = f.readAll();

    LmRsyncSig sig;
    sig.make(data, blockLen, strongLen);
    const QByteArray ours = sigBytes(sig);
    // Headers: magic, block and strong length; ours adds the count.
    QCOMPARE(theirs.left(4).toHex(), QByteArray("72730136"));
    QCOMPARE(ours.left(4).toHex(), QByteArray("42730136"));
    // Bytes 4 to 11 hold block length and strong length in both formats and must agree.
    QCOMPARE(ours.mid(4, 8), theirs.mid(4, 8));
    // Only our header has a count, at bytes 12 to 15, so our block records start at 16 and rdiff's
    // at 12.
    QCOMPARE(qFromBigEndian<qint32>(ours.constData() + 12), sig.count());
    // The count is the size rounded up to whole blocks: 2049 bytes at 2048 gives 2, and empty data
    // gives 0.
    QCOMPARE(sig.count(), (data.size() + blockLen - 1) / blockLen);
    // Equal bodies after the different header lengths mean the same number of records of the same
    // size.
    QCOMPARE(ours.size() - 16, theirs.size() - 12);
    // Block for block, weak sum and strong sum prefix.
    const int rec = 4 + strongLen;
    for (int i = 0; i < sig.count(); ++i)
        QVERIFY2(ours.mid(16 + i * rec, rec) == theirs.mid(12 + i * rec, rec), qPrintable(QString::number(i)));
}

void TestLmRsyncDiff::signatureShape()
{
    LmRsyncSig sig;
    // The defaults give 2048-byte blocks and 8-byte strong sums, so 5000 bytes make 3 blocks of
    // 2048, 2048 and 904 bytes.
    sig.make(randomBytes(5000, 8));
    QCOMPARE(sig.count(), 3);
    QCOMPARE(sig.blockLen(), 2048);
    QCOMPARE(sig.strongLen(), 8);
    for (int i = 0; i < 3; ++i)
        QCOMPARE(sig.blockSigs()[i].index, i);
    // Targets sorted by tag; the tag table points at the first of each tag.
    const LmRsyncSig::Target *t = sig.targets();
    const int *table = sig.tagTable();
    QVERIFY(t && table);
    for (int i = 0; i < 3; ++i) {
        if (i)
            QVERIFY(t[i - 1].tag <= t[i].tag);
        // The table entry for a tag is the index of the first target with that tag, so it is never
        // past any target that carries the tag.
        QVERIFY(table[t[i].tag] >= 0 && table[t[i].tag] <= i);
        QCOMPARE(t[table[t[i].tag]].tag, t[i].tag);
    }
    // The table has one entry per 16-bit tag; with only 3 targets, at most 3 entries can be in
    // use, and the rest are negative.
    QCOMPARE(int(std::count_if(table, table + 65536, [](int v) { return v >= 0; })) <= 3, true);

    sig.make(randomBytes(100, 9), 0, 40);
    // A requested strong length of 40 is capped at 16, the MD4 digest size.
    QCOMPARE(sig.strongLen(), 16);
    sig.make(QByteArray());
    QCOMPARE(sig.count(), 0);
    // Making from empty data leaves no tables at all, and a block search then finds nothing.
    QVERIFY(!sig.blockSigs() && !sig.targets() && !sig.tagTable());
    int offset = -1;
    QVERIFY(!sig.searchForBlock(0, "abc", 3, &offset));
}

void TestLmRsyncDiff::editKinds_data()
{
    QTest::addColumn<QByteArray>("oldData");
    QTest::addColumn<QByteArray>("newData");
    QTest::addColumn<int>("blockLen");
    QTest::addColumn<int>("maxLiteral"); // literal bytes a good delta needs at most

    const QByteArray base = randomBytes(5000, 21);
    const QByteArray big = randomBytes(40000, 22);
    QTest::newRow("equal") << base << base << 0 << 0;
    QTest::newRow("prefix byte") << base << (QByteArray("#") + base) << 0 << 1;
    // The bound covers up to one block of literal around the short 904-byte last block, plus the 4
    // appended bytes.
    QTest::newRow("append") << base << (base + "tail") << 0 << 2048 + 4;
    // 500 bytes are removed from inside one 1000-byte block; at most that one block's bytes go out
    // as literal.
    QTest::newRow("middle delete") << big << (big.left(10000) + big.mid(10500)) << 1000 << 1000;
    // 20000 is a multiple of 1000, so both halves are whole old blocks and need no literal.
    QTest::newRow("block move") << big << (big.mid(20000) + big.left(20000)) << 1000 << 0;
    // The 8 inserted bytes plus at most the one 1000-byte block they split.
    QTest::newRow("middle insert") << big << (big.left(15000) + "inserted" + big.mid(15000)) << 1000 << 1008;
    QTest::newRow("empty old") << QByteArray() << base << 0 << base.size();
    QTest::newRow("empty new") << base << QByteArray() << 0 << 0;
    QTest::newRow("both empty") << QByteArray() << QByteArray() << 0 << 0;
    QTest::newRow("shorter than a block") << base << base.left(700) << 0 << 700;
    // base.mid(4096) is exactly the 904-byte short last block, so it copies with no literal.
    QTest::newRow("last block alone") << base << base.mid(4096) << 0 << 0;
    QTest::newRow("unrelated") << base << randomBytes(7000, 23) << 0 << 7000;
    // Old data is 8 identical 1024-byte blocks; the new 10000 bytes are 9 of them plus 784
    // trailing bytes, which is under the one-block bound.
    QTest::newRow("repeated blocks") << QByteArray(8192, 'a') << QByteArray(10000, 'a') << 1024 << 1024;
    // 1500 is a multiple of 3, so swapping the halves leaves only whole 3-byte blocks.
    QTest::newRow("tiny blocks") << big.left(3000) << (big.mid(1500, 1500) + big.left(1500)) << 3 << 0;
}

void TestLmRsyncDiff::editKinds()
{
    QFETCH(QByteArray, oldData);
    QFETCH(QByteArray, newData);
    QFETCH(int, blockLen);
    QFETCH(int, maxLiteral);
    LmRsyncDelta delta;
    QCOMPARE(roundTrip(oldData, newData, blockLen, &delta), newData);

    int literal = 0;
    qint64 total = 0;
    for (int i = 0; i < delta.count(); ++i) {
        const LmRsyncDelta::Delta &d = delta.deltas()[i];
        // Every command covers at least one byte, and the lengths add up to the new data's size.
        QVERIFY(d.length > 0);
        total += d.length;
        if (d.cmd == LmRsyncDelta::Literal)
            literal += d.length;
        // Consecutive commands never repeat a kind that could have been merged.
        if (i && d.cmd == LmRsyncDelta::Literal)
            QVERIFY(delta.deltas()[i - 1].cmd != LmRsyncDelta::Literal);
    }
    QCOMPARE(total, qint64(newData.size()));
    QVERIFY2(literal <= maxLiteral, qPrintable(QString::number(literal)));

    // Some rows also check the exact command list, not just the bounds.
    const QByteArray tag = QTest::currentDataTag();
    const LmRsyncDelta::Delta *d = delta.deltas();
    if (tag == "equal") {
        QCOMPARE(delta.count(), 1);
        QCOMPARE(int(d[0].cmd), int(LmRsyncDelta::Copy));
        QCOMPARE(d[0].offset, 0);
        // One copy of all 5000 bytes: the three adjacent block matches are merged into a single
        // command.
        QCOMPARE(d[0].length, 5000);
    } else if (tag == "prefix byte") {
        QCOMPARE(delta.count(), 2);
        QCOMPARE(int(d[0].cmd), int(LmRsyncDelta::Literal));
        QCOMPARE(d[0].offset, 0);
        QCOMPARE(d[0].length, 1);
        QCOMPARE(int(d[1].cmd), int(LmRsyncDelta::Copy));
        QCOMPARE(d[1].offset, 0);
        // After the one literal byte, all three blocks again merge into one copy from offset 0.
        QCOMPARE(d[1].length, 5000);
    } else if (tag == "empty new" || tag == "both empty") {
        QCOMPARE(delta.count(), 0);
    } else if (tag == "empty old") {
        QCOMPARE(delta.count(), 1);
        QCOMPARE(int(d[0].cmd), int(LmRsyncDelta::Literal));
        QCOMPARE(d[0].length, newData.size());
    }
}

void TestLmRsyncDiff::strongSumDecides()
{
    // Same weak sum (s1 = 2 + 4*31, s2 weighted alike), different bytes.
    const QByteArray oldData("\x01\x00\x00\x01", 4);
    const QByteArray newData("\x00\x01\x01\x00", 4);
    LmRsyncSig sig;
    // 4-byte blocks put each 4-byte input into a single block, so the weak sums compared below are
    // those of the whole inputs.
    sig.make(oldData, 4, 8);
    LmRsyncSig other;
    other.make(newData, 4, 8);
    QCOMPARE(other.blockSigs()[0].weak, sig.blockSigs()[0].weak);

    LmRsyncDelta delta;
    delta.make(sig, newData);
    QCOMPARE(delta.count(), 1);
    // The weak sums agree but the strong sums differ, so the new data is sent as one literal
    // rather than copied.
    QCOMPARE(int(delta.deltas()[0].cmd), int(LmRsyncDelta::Literal));

    // A stream claiming a strong length of 0 would make that weak hit a
    // match; it is refused.
    QByteArray stream = StreamWriter().i32(0x42730136).i32(4).i32(0).i32(1).i32(qint32(sig.blockSigs()[0].weak)).bytes;
    LmRsyncSig zero;
    QDataStream r(&stream, QIODevice::ReadOnly);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^invalid strong length: 0$")));
    QVERIFY(!zero.read(r));
    // The header is refused before any block is stored, so the signature stays empty.
    QCOMPARE(zero.count(), 0);
}

void TestLmRsyncDiff::shortWindowOnlyLastBlock()
{
    // With 4-byte blocks, the 3 bytes (a, 93 - 2a, z - 62 + a) have the
    // weak sum of the block (0, 0, 0, z). Find such a pair whose MD4 also
    // agrees in its first byte, the whole strong sum at strong length 1.
    auto md4 = [](const QByteArray &b) {
        LmRsyncSig s;
        // A 16-byte block holds these 3- and 4-byte inputs whole, and strong length 16 yields the
        // full MD4 digest.
        s.make(b, 16, 16);
        return QByteArray(reinterpret_cast<const char *>(s.blockSigs()[0].strong), 16);
    };
    QByteArray window, block;
    // With a at most 46 and z at least 62, all three window bytes stay within 0..255; for example,
    // 93 - 2*46 = 1. Both loops stop at the first matching pair.
    for (int a = 0; a <= 46 && window.isEmpty(); ++a) {
        for (int z = 62; z <= 255 && window.isEmpty(); ++z) {
            const char wb[] = {char(a), char(93 - 2 * a), char(z - 62 + a)};
            const char bb[] = {0, 0, 0, char(z)};
            const QByteArray w(wb, 3), b(bb, 4);
            if (md4(w).at(0) == md4(b).at(0)) {
                window = w;
                block = b;
            }
        }
    }
    QVERIFY(!window.isEmpty());
    LmRsyncSig w, b;
    // At strong length 1 only the first MD4 byte is stored, so this pair is a full weak and strong
    // match.
    w.make(window, 4, 1);
    b.make(block, 4, 1);
    QCOMPARE(w.blockSigs()[0].weak, b.blockSigs()[0].weak);

    // The full first block of the old data is no match for the short
    // window: copying it would write four bytes that are not the new data.
    const QByteArray oldData = block + "wxyz";
    LmRsyncSig sig;
    sig.make(oldData, 4, 1);
    LmRsyncDelta delta;
    delta.make(sig, window);
    QCOMPARE(delta.count(), 1);
    QCOMPARE(int(delta.deltas()[0].cmd), int(LmRsyncDelta::Literal));
    bool ok = false;
    QCOMPARE(applyDelta(delta, oldData, &ok), window);
    QVERIFY(ok);

    // As the last block (which may be short) it is one.
    const QByteArray shortLast = QByteArray("wxyz") + window;
    // Now the window itself is the short last block, at offset 4, so one copy of offset 4 and
    // length 3 reproduces it.
    sig.make(shortLast, 4, 1);
    delta.make(sig, window);
    QCOMPARE(delta.count(), 1);
    QCOMPARE(int(delta.deltas()[0].cmd), int(LmRsyncDelta::Copy));
    QCOMPARE(delta.deltas()[0].offset, 4);
    QCOMPARE(delta.deltas()[0].length, 3);
}

void TestLmRsyncDiff::sharedSignatureAcrossThreads()
{
    // A signature freshly read from a stream is used by several threads at
    // once through its const methods.
    const QByteArray old = randomBytes(400000, 81);
    QByteArray newData = old;
    newData.insert(100000, "inserted");
    newData.remove(300000, 777);
    LmRsyncSig made;
    // 700-byte blocks over 400000 bytes give many targets, so the threads do real searching.
    made.make(old, 700, 8);
    const QByteArray stream = sigBytes(made);

    LmRsyncSig shared;
    QDataStream in(stream);
    QVERIFY(shared.read(in));
    std::vector<QByteArray> results(6);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < results.size(); ++i) {
        // Each thread builds its own delta and writes only its own result slot; shared and newData
        // are only read.
        threads.emplace_back([&, i] {
            LmRsyncDelta delta;
            delta.make(shared, newData);
            results[i] = deltaBytes(delta);
        });
    }
    for (std::thread &t : threads)
        t.join();

    LmRsyncDelta expected;
    expected.make(made, newData);
    for (const QByteArray &r : results)
        QCOMPARE(r, deltaBytes(expected));
    bool ok = false;
    QCOMPARE(applyDelta(expected, old, &ok), newData);
}

void TestLmRsyncDiff::streamRoundTrip()
{
    const QByteArray data = randomBytes(9000, 31);
    // The byte order set on the stream must govern both writing and reading of both formats.
    for (QDataStream::ByteOrder order : {QDataStream::BigEndian, QDataStream::LittleEndian}) {
        LmRsyncSig sig;
        sig.make(data, 1000, 5);
        QByteArray bytes;
        {
            QDataStream w(&bytes, QIODevice::WriteOnly);
            w.setByteOrder(order);
            w << sig;
        }
        // 9000 bytes at 1000 per block make 9 blocks: a 16-byte header plus 9 records of 4 weak
        // and 5 strong bytes is 97 bytes.
        QCOMPARE(bytes.size(), 16 + 9 * (4 + 5));
        LmRsyncSig back;
        QDataStream r(&bytes, QIODevice::ReadOnly);
        r.setByteOrder(order);
        r >> back;
        QCOMPARE(back.count(), 9);
        QCOMPARE(back.blockLen(), 1000);
        QCOMPARE(back.strongLen(), 5);
        for (int i = 0; i < 9; ++i) {
            QCOMPARE(back.blockSigs()[i].index, i);
            QCOMPARE(back.blockSigs()[i].weak, sig.blockSigs()[i].weak);
            QCOMPARE(memcmp(back.blockSigs()[i].strong, sig.blockSigs()[i].strong, 5), 0);
        }

        LmRsyncDelta delta;
        // The middle is whole blocks 2 to 8 and can be copied, leaving "head" and "tail" as the
        // only literal bytes.
        delta.make(sig, QByteArray("head") + data.mid(2000) + "tail");
        QByteArray dbytes;
        {
            QDataStream w(&dbytes, QIODevice::WriteOnly);
            w.setByteOrder(order);
            w << delta;
        }
        LmRsyncDelta dback;
        QDataStream dr(&dbytes, QIODevice::ReadOnly);
        dr.setByteOrder(order);
        dr >> dback;
        QCOMPARE(dback.count(), delta.count());
        QCOMPARE(dback.data(), QByteArray("headtail"));
        // Written back in the default order, the delta read here equals the original, so its
        // content survived the chosen order.
        QCOMPARE(deltaBytes(dback), deltaBytes(delta));
    }
}

void TestLmRsyncDiff::malformedSignature_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QString>("warning");
    // Rows with unchanged true fail in the header, and the old signature must survive intact; the
    // others fail among the block records and must leave it empty.
    QTest::addColumn<bool>("unchanged"); // else left empty

    const QByteArray strong8("12345678");
    QTest::newRow("no bytes") << QByteArray() << "invalid magic:" << true;
    QTest::newRow("bad magic") << StreamWriter().i32(0x72730136).i32(2048).i32(8).i32(0).bytes << "invalid magic:" << true;
    QTest::newRow("block length 0") << StreamWriter().i32(0x42730136).i32(0).i32(8).i32(0).bytes << "invalid block length:" << true;
    QTest::newRow("block length -5") << StreamWriter().i32(0x42730136).i32(-5).i32(8).i32(0).bytes << "invalid block length:" << true;
    QTest::newRow("strong length 17") << StreamWriter().i32(0x42730136).i32(2048).i32(17).i32(0).bytes << "invalid strong length:" << true;
    QTest::newRow("strong length -1") << StreamWriter().i32(0x42730136).i32(2048).i32(-1).i32(0).bytes << "invalid strong length:" << true;
    QTest::newRow("strong length 0") << StreamWriter().i32(0x42730136).i32(2048).i32(0).i32(0).bytes << "invalid strong length:" << true;
    QTest::newRow("negative count") << StreamWriter().i32(0x42730136).i32(2048).i32(8).i32(-1).bytes << "invalid block count:" << true;
    QTest::newRow("missing count") << StreamWriter().i32(0x42730136).i32(2048).i32(8).bytes << "invalid block count:" << true;
    // Two blocks are claimed; the first is complete, but the second weak sum has only 2 of its 4
    // bytes.
    QTest::newRow("truncated weak sum") << StreamWriter().i32(0x42730136).i32(2048).i32(8).i32(2).i32(7).raw(strong8).raw("ab").bytes
                                        << "invalid weak sum:" << false;
    // The second block's weak sum is whole, but only 4 of its 8 strong bytes are present.
    QTest::newRow("truncated strong sum") << StreamWriter().i32(0x42730136).i32(2048).i32(8).i32(2).i32(7).raw(strong8).i32(9).raw("1234").bytes
                                          << "invalid strong sum:" << false;
    // A count near the int maximum is followed by a single record, so reading fails at the missing
    // second weak sum.
    QTest::newRow("count beyond blocks") << StreamWriter().i32(0x42730136).i32(2048).i32(8).i32(0x7fffffff).i32(7).raw(strong8).bytes
                                         << "invalid weak sum:" << false;
}

void TestLmRsyncDiff::malformedSignature()
{
    QFETCH(QByteArray, stream);
    QFETCH(QString, warning);
    QFETCH(bool, unchanged);
    LmRsyncSig sig;
    // Starts from a non-empty signature with unusual lengths, so "unchanged" and "emptied" cannot
    // be confused.
    sig.make(randomBytes(5000, 41), 1024, 6);
    const Blocks before = snapshot(sig);

    QDataStream in(&stream, QIODevice::ReadOnly);
    // The pattern is anchored only at the start, so the rest of the warning (the bad value) may be
    // anything.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QLatin1Char('^') + warning));
    QVERIFY(!sig.read(in));
    if (unchanged) {
        QVERIFY(sameBlocks(snapshot(sig), before));
    } else {
        QCOMPARE(sig.count(), 0);
        QCOMPARE(sig.blockLen(), 0);
        QCOMPARE(sig.strongLen(), 0);
        QVERIFY(!sig.blockSigs());
        QVERIFY(!sig.tagTable());
    }
}

void TestLmRsyncDiff::malformedDelta_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QString>("warning");
    QTest::addColumn<bool>("unchanged");

    // Each command is an 8-bit code: 0 is a copy followed by offset and length, and 1 is a literal
    // followed by its length and raw bytes.
    const qint32 M = 0x42730236;
    QTest::newRow("no bytes") << QByteArray() << "invalid magic:" << true;
    // The signature magic fed to the delta reader must be refused.
    QTest::newRow("bad magic") << StreamWriter().i32(0x42730136).i32(0).bytes << "invalid magic:" << true;
    QTest::newRow("negative count") << StreamWriter().i32(M).i32(-3).bytes << "invalid delta count:" << true;
    QTest::newRow("missing count") << StreamWriter().i32(M).bytes << "invalid delta count:" << true;
    QTest::newRow("literal length 0") << StreamWriter().i32(M).i32(2).i8(0).i32(0).i32(10).i8(1).i32(0).bytes
                                      << "invalid literal len: 0" << false;
    QTest::newRow("literal length -1") << StreamWriter().i32(M).i32(1).i8(1).i32(-1).raw("x").bytes
                                       << "invalid literal len: -1" << false;
    QTest::newRow("unknown command") << StreamWriter().i32(M).i32(2).i8(1).i32(2).raw("ab").i8(2).i32(0).i32(1).bytes
                                     << "invalid delta cmd: 2" << false;
    QTest::newRow("negative command") << StreamWriter().i32(M).i32(1).i8(-1).bytes << "invalid delta cmd: -1" << false;
    QTest::newRow("truncated literal") << StreamWriter().i32(M).i32(1).i8(1).i32(10).raw("abc").bytes
                                       << "invalid literal data:" << false;
    // A length of 0x7fffffff over 3 bytes; the warning is matched only up to "invalid literal", so
    // either literal message passes.
    QTest::newRow("2 GiB literal") << StreamWriter().i32(M).i32(1).i8(1).i32(0x7fffffff).raw("abc").bytes
                                   << "invalid literal" << false;
    QTest::newRow("truncated literal length") << StreamWriter().i32(M).i32(1).i8(1).raw("ab").bytes
                                              << "invalid literal delta:" << false;
    QTest::newRow("truncated copy") << StreamWriter().i32(M).i32(1).i8(0).i32(0).raw("ab").bytes
                                    << "invalid delta 0:" << false;
    // Three commands are claimed, but the stream holds only a copy and a one-byte literal.
    QTest::newRow("count beyond commands") << StreamWriter().i32(M).i32(3).i8(0).i32(0).i32(10).i8(1).i32(1).raw("x").bytes
                                           << "invalid delta:" << false;
}

void TestLmRsyncDiff::malformedDelta()
{
    QFETCH(QByteArray, stream);
    QFETCH(QString, warning);
    QFETCH(bool, unchanged);
    LmRsyncSig sig;
    const QByteArray old = randomBytes(5000, 51);
    sig.make(old);
    LmRsyncDelta delta;
    // A 3-byte literal then one merged copy: exactly 2 commands, which gives a known non-empty
    // state before the bad read.
    delta.make(sig, QByteArray("new") + old);
    const QByteArray before = deltaBytes(delta);
    QCOMPARE(delta.count(), 2);

    QDataStream in(&stream, QIODevice::ReadOnly);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QLatin1Char('^') + warning));
    QVERIFY(!delta.read(in));
    if (unchanged) {
        QCOMPARE(deltaBytes(delta), before);
        QCOMPARE(delta.data().size(), old.size() + 3);
    } else {
        QCOMPARE(delta.count(), 0);
        QVERIFY(!delta.deltas());
        QVERIFY(delta.data().isEmpty());
    }
}

void TestLmRsyncDiff::hugeLiteralFromPipe()
{
    // On a stream whose length is unknown the literal is read piece by
    // piece: a 2 GiB length over a few bytes fails without taking 2 GiB.
    StreamWriter w;
    // The literal claims 0x7fff0000 bytes, but only 5000 follow.
    w.i32(0x42730236).i32(1).i8(1).i32(0x7fff0000).raw(QByteArray(5000, 'x'));
    PipeDevice pipe(w.bytes);
    QVERIFY(pipe.open(QIODevice::ReadOnly));
    QDataStream in(&pipe);
    LmRsyncDelta delta;
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^invalid literal data:")));
    QVERIFY(!delta.read(in));
    QCOMPARE(delta.count(), 0);
    QVERIFY(delta.data().isEmpty());

    // The same reader takes a well-formed delta from a pipe.
    LmRsyncSig sig;
    const QByteArray old = randomBytes(20000, 61);
    sig.make(old, 512, 8);
    LmRsyncDelta good;
    const QByteArray newData = old.left(3000) + randomBytes(3000, 62) + old.mid(9000);
    good.make(sig, newData);
    PipeDevice pipe2(deltaBytes(good));
    QVERIFY(pipe2.open(QIODevice::ReadOnly));
    QDataStream in2(&pipe2);
    // The same object that failed above is reused; a successful read replaces its contents.
    QVERIFY(delta.read(in2));
    bool ok = false;
    QCOMPARE(applyDelta(delta, old, &ok), newData);
    QVERIFY(ok);
}

void TestLmRsyncDiff::patchOutsideSources_data()
{
    QTest::addColumn<QByteArray>("stream");
    const qint32 M = 0x42730236;
    // The literal reads fine, but the copy of 11 bytes at offset 90 ends at 101, one past the
    // 100-byte old data; the literal must not leak into the output.
    QTest::newRow("copy past the end") << StreamWriter().i32(M).i32(2).i8(1).i32(2).raw("ok").i8(0).i32(90).i32(11).bytes;
    QTest::newRow("copy from beyond") << StreamWriter().i32(M).i32(1).i8(0).i32(1000).i32(1).bytes;
    QTest::newRow("negative offset") << StreamWriter().i32(M).i32(1).i8(0).i32(-1).i32(5).bytes;
    QTest::newRow("negative length") << StreamWriter().i32(M).i32(1).i8(0).i32(5).i32(-5).bytes;
    // Offset plus length overflows a 32-bit int, so the range check must not wrap around.
    QTest::newRow("offset overflow") << StreamWriter().i32(M).i32(1).i8(0).i32(0x7fffffff).i32(0x7fffffff).bytes;
}

void TestLmRsyncDiff::patchOutsideSources()
{
    QFETCH(QByteArray, stream);
    LmRsyncDelta delta;
    QDataStream in(&stream, QIODevice::ReadOnly);
    // Every stream here is well-formed, so read accepts it; the copy range is checked only when
    // patching against the old data.
    QVERIFY(delta.read(in));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^copy outside the old data:")));
    bool ok = true;
    const QByteArray out = applyDelta(delta, randomBytes(100, 71), &ok);
    QVERIFY(!ok);
    QVERIFY(out.isEmpty()); // nothing half-written
}

QTEST_GUILESS_MAIN(TestLmRsyncDiff)
#include "tst_lmrsyncdiff.moc"

/*
 * Tests LmUnzipFile against two kinds of archive: one that initTestCase() builds with the 7z tool
 * from generated files, and small archives that buildZip assembles in memory, some with damaged
 * headers or data. initTestCase() writes the source files under m_dir and adds them to m_mixed in
 * four 7z runs, one per method. Each test then opens a QFile or QBuffer with open(device, method)
 * and checks hasFile() and readFileData() against the source bytes. When 7z is absent, m_mixed
 * stays empty and the 7z-based tests skip. A failed read shows as an empty QByteArray, so damaged
 * entries are expected to read back empty while their neighbours still read whole.
 */
#include <QtTest>

#include <lmcore/lmunzipfile.h>

#include "lmziptestutil.h"

#include <QBuffer>
#include <QPointer>

using namespace LmZipTest;

// The entries initTestCase() has 7z put into the mixed archive.
static const QStringList MixedNames{"stored.txt",     "deflate.txt", "noise.bin", "deflate64.txt",
                                    "dir/nested.txt", "repeat.bin",  "bzip2.txt"};

// Patches a 32-bit little-endian field of every record with `sig` (local or
// central headers) at offset `field`.
static void patchRecords(QByteArray &zip, quint32 sig, int field, quint32 value, int width = 4)
{
    // Writes the signature in the byte order of the archive, so 0x02014b50 becomes the bytes 50 4b
    // 01 02 to search for.
    uchar s[4];
    qToLittleEndian(sig, s);
    const QByteArray needle(reinterpret_cast<const char *>(s), 4);
    // Each search resumes four bytes past the last match, so every record is patched once, in file
    // order.
    for (int at = zip.indexOf(needle); at >= 0; at = zip.indexOf(needle, at + 4)) {
        uchar *p = reinterpret_cast<uchar *>(zip.data() + at + field);
        // A width other than 4 writes only the low 16 bits of value.
        if (width == 4)
            qToLittleEndian(value, p);
        else
            qToLittleEndian(quint16(value), p);
    }
}

// Slots run in declaration order, so initTestCase() fills the members and the archive before any
// test reads them.
class TstLmUnzipFile : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void readsWhatSevenZipWrote_data();
    void readsWhatSevenZipWrote();
    void methodFilter_data();
    void methodFilter();
    void namesAndOpening();
    void zeroSizeEntry();
    void highRatioEntries_data();
    void highRatioEntries();
    void zip64Records_data();
    void zip64Records();
    void corruptEntries_data();
    void corruptEntries();
    void longNamesReadWhole();
    void deviceDeletedUnderReader();
    void deviceOwnedByReader();

private:
    // Holds the src tree and every archive written, all removed when the test object is destroyed.
    QTemporaryDir m_dir;
    QString m_mixed; // stored, Deflate, Deflate64 and BZip2 entries by 7z
    // 400000 bytes of text-like content; slices of it feed most entries.
    QByteArray m_big;
    QByteArray m_small;
    // 70000 pseudo-random bytes that compression cannot shrink.
    QByteArray m_noise;
};

void TstLmUnzipFile::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_big = textLike(400000, 11);
    m_small = "Small text entry\n";
    m_noise.resize(70000);
    // A fixed seed makes the noise identical on every run.
    quint32 x = 99;
    for (char &c : m_noise) {
        x = x * 1664525u + 1013904223u;
        // Keeps the top byte of each state, since the low bits of this power-of-two recurrence
        // repeat with short periods.
        c = char(x >> 24);
    }
    // Returning before m_mixed is set is what makes the 7z-based slots skip.
    if (sevenZip().isEmpty())
        return;
    QVERIFY(writeFile(m_dir.filePath("src/stored.txt"), m_small));
    QVERIFY(writeFile(m_dir.filePath("src/deflate.txt"), m_big));
    QVERIFY(writeFile(m_dir.filePath("src/deflate64.txt"), m_big));
    // Noise, then text: 7z stores what does not shrink, so the entry needs both.
    QVERIFY(writeFile(m_dir.filePath("src/noise.bin"), m_noise + m_big.left(50000)));
    QVERIFY(writeFile(m_dir.filePath("src/dir/nested.txt"), m_big.left(100000)));
    QVERIFY(writeFile(m_dir.filePath("src/bzip2.txt"), m_big.left(20000)));
    // 3000 bytes repeated 2000 times gives 6000000 bytes that shrink to a tiny fraction.
    QVERIFY(writeFile(m_dir.filePath("src/repeat.bin"), m_big.left(3000).repeated(2000)));
    m_mixed = m_dir.filePath("mixed.zip");
    const QString src = m_dir.filePath("src");
    // Each add7z call adds to the same archive, so the four runs leave one archive with the seven
    // names of MixedNames; -mx=0 keeps the first entry stored.
    QVERIFY(add7z(src, m_mixed, "Copy", {"stored.txt"}, "-mx=0"));
    QVERIFY(add7z(src, m_mixed, "Deflate", {"deflate.txt", "noise.bin"}));
    QVERIFY(add7z(src, m_mixed, "Deflate64", {"deflate64.txt", "dir/nested.txt", "repeat.bin"},
                  "-mx=9"));
    QVERIFY(add7z(src, m_mixed, "BZip2", {"bzip2.txt"}));
}

void TstLmUnzipFile::readsWhatSevenZipWrote_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("method");
    QTest::newRow("stored") << "stored.txt" << 0;
    QTest::newRow("deflate") << "deflate.txt" << 8;
    QTest::newRow("deflate, partly incompressible") << "noise.bin" << 8;
    QTest::newRow("deflate64, far matches") << "deflate64.txt" << 9;
    QTest::newRow("deflate64, in a folder") << "dir/nested.txt" << 9;
    QTest::newRow("deflate64, 6 MB at a high ratio") << "repeat.bin" << 9;
}

void TstLmUnzipFile::readsWhatSevenZipWrote()
{
    if (m_mixed.isEmpty())
        QSKIP("7z is not installed");
    QFETCH(QString, name);
    QFETCH(int, method);
    // The archive really holds that method.
    const QByteArray zip = readFile(m_mixed);
    // Takes the first match as the name field of a local header, which starts 30 bytes into that
    // header.
    const int at = zip.indexOf(name.toUtf8());
    QVERIFY(at > 30);
    // at - 22 is the header start plus 8, where the two-byte method field sits, so this proves 7z
    // used the expected method.
    QCOMPARE(int(qFromLittleEndian<quint16>(reinterpret_cast<const uchar *>(zip.constData()) + at - 22)),
             method);

    QFile file(m_mixed);
    QVERIFY(file.open(QIODevice::ReadOnly));
    LmUnzipFile unzip;
    QVERIFY(unzip.open(&file, LmUnzipFile::AnyMethod));
    QVERIFY(unzip.hasFile(name));
    const QByteArray expected = readFile(m_dir.filePath("src/" + name));
    QVERIFY(!expected.isEmpty());
    // Compares against the source file on disk, not against the members, so what 7z was given is
    // what must come back.
    QVERIFY(unzip.readFileData(name) == expected);
    // Again, and from an in-memory device.
    QVERIFY(unzip.readFileData(name) == expected);
    QBuffer buffer;
    buffer.setData(zip);
    buffer.open(QIODevice::ReadOnly);
    LmUnzipFile fromMemory;
    QVERIFY(fromMemory.open(&buffer, LmUnzipFile::AnyMethod));
    QVERIFY(fromMemory.readFileData(name) == expected);
}

void TstLmUnzipFile::methodFilter_data()
{
    QTest::addColumn<int>("method");
    QTest::addColumn<QStringList>("listed");
    QTest::newRow("any") << -1 << MixedNames;
    QTest::newRow("stored only") << 0 << QStringList{"stored.txt"};
    // Each filter lists stored.txt as well as its own method's entries, so a stored entry passes
    // every filter.
    QTest::newRow("deflate") << 8 << QStringList{"stored.txt", "deflate.txt", "noise.bin"};
    QTest::newRow("deflate64") << 9
                               << QStringList{"stored.txt", "deflate64.txt", "dir/nested.txt",
                                              "repeat.bin"};
    QTest::newRow("bzip2") << 12 << QStringList{"stored.txt", "bzip2.txt"};
}

void TstLmUnzipFile::methodFilter()
{
    if (m_mixed.isEmpty())
        QSKIP("7z is not installed");
    QFETCH(int, method);
    QFETCH(QStringList, listed);
    QFile file(m_mixed);
    QVERIFY(file.open(QIODevice::ReadOnly));
    LmUnzipFile unzip;
    // The int from the table is cast straight to the enum; the "any" row passes -1 and expects
    // every name listed.
    QVERIFY(unzip.open(&file, LmUnzipFile::ZipMethod(method)));
    for (const QString &name : MixedNames) {
        QCOMPARE(unzip.hasFile(name), listed.contains(name));
        // A name the filter hides must also read back empty, not just be absent from hasFile().
        if (!listed.contains(name))
            QVERIFY(unzip.readFileData(name).isEmpty());
    }
    // Method 12 is listed when asked for, but never read back raw.
    if (listed.contains("bzip2.txt"))
        QVERIFY(unzip.readFileData("bzip2.txt").isEmpty());
}

void TstLmUnzipFile::namesAndOpening()
{
    // Readme.txt appears twice, and the stub shifts every record away from offset 0.
    const QByteArray zip = buildZip({storedEntry("Readme.txt", "first"),
                                     deflatedEntry("sub/dir/Data.bin", m_big.left(5000)),
                                     storedEntry("Readme.txt", "second")},
                                    "#!/bin/sh\nexit 0\n"); // a stub in front of the archive
    QBuffer buffer;
    buffer.setData(zip);
    LmUnzipFile unzip;
    QVERIFY(!unzip.open(nullptr, LmUnzipFile::AnyMethod));
    // Both a null device and a device that is not yet open are refused.
    QVERIFY(!unzip.open(&buffer, LmUnzipFile::AnyMethod)); // device not open
    QVERIFY(buffer.open(QIODevice::ReadOnly));
    QVERIFY(unzip.open(&buffer, LmUnzipFile::AnyMethod));
    QVERIFY(unzip.hasFile("Readme.txt"));
    // Lookup is exact and case-sensitive: a different case, a missing extension or a lower-case
    // folder name all miss.
    QVERIFY(!unzip.hasFile("readme.txt"));
    QVERIFY(!unzip.hasFile("Readme"));
    QVERIFY(!unzip.hasFile("sub/dir/data.bin"));
    QCOMPARE(unzip.readFileData("Readme.txt"), QByteArray("second")); // the later one wins
    QVERIFY(unzip.readFileData("sub/dir/Data.bin") == m_big.left(5000));
    QVERIFY(unzip.readFileData("missing").isEmpty());

    // A second open fails and leaves the first archive usable.
    QBuffer other;
    other.setData(buildZip({storedEntry("other", "x")}));
    other.open(QIODevice::ReadOnly);
    // Opening while an archive is open fails without dropping the archive already loaded.
    QVERIFY(!unzip.open(&other, LmUnzipFile::AnyMethod));
    QCOMPARE(unzip.readFileData("Readme.txt"), QByteArray("second"));
    unzip.close();
    // close() forgets every entry, and the reader can then open another device.
    QVERIFY(!unzip.hasFile("Readme.txt"));
    QVERIFY(unzip.readFileData("Readme.txt").isEmpty());
    QVERIFY(unzip.open(&other, LmUnzipFile::AnyMethod));
    QCOMPARE(unzip.readFileData("other"), QByteArray("x"));
    unzip.close();

    // Not an archive; an archive without entries.
    QBuffer junk;
    junk.setData(QByteArray(5000, 'j'));
    junk.open(QIODevice::ReadOnly);
    // 5000 identical bytes hold no end record, so open fails.
    QVERIFY(!unzip.open(&junk, LmUnzipFile::AnyMethod));
    QBuffer empty;
    empty.setData(buildZip({}));
    empty.open(QIODevice::ReadOnly);
    // An archive without entries still opens, but lists nothing, not even an empty name.
    QVERIFY(unzip.open(&empty, LmUnzipFile::AnyMethod));
    QVERIFY(!unzip.hasFile(""));

    QVERIFY(unzip.inherits("LmUnzipFile"));
    // qt_metacast on the class name LmObject returns non-null, so LmObject is in the reader's
    // meta-object chain.
    QVERIFY(unzip.qt_metacast("LmObject"));
}

void TstLmUnzipFile::zeroSizeEntry()
{
    QBuffer buffer;
    buffer.setData(buildZip({storedEntry("empty", QByteArray()), deflatedEntry("empty.z", QByteArray())}));
    buffer.open(QIODevice::ReadOnly);
    LmUnzipFile unzip;
    QVERIFY(unzip.open(&buffer, LmUnzipFile::AnyMethod));
    // An empty result here looks the same as a failed read, so the test checks that both names are
    // listed and that the reads complete.
    for (const char *name : {"empty", "empty.z"}) {
        QVERIFY(unzip.hasFile(name));
        QVERIFY(unzip.readFileData(name).isEmpty());
    }
}

// Entries that shrink far more than 8:1 and outgrow the first output
// buffer: the inflater has taken all input long before it has handed out
// the last bytes.
void TstLmUnzipFile::highRatioEntries_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("level");
    // 2200000 zero bytes compress to a few kilobytes, far past the 8:1 ratio the comment above
    // describes.
    QTest::newRow("zeros 2.2 MB") << QByteArray(2200000, '\0') << 6;
    QTest::newRow("zeros 5 MB, fast") << QByteArray(5000000, '\0') << 1;
    // 1000 bytes repeated 3000 times gives 3000000 bytes at the highest level.
    QTest::newRow("repeated text 3 MB") << m_big.left(1000).repeated(3000) << 9;
}

void TstLmUnzipFile::highRatioEntries()
{
    QFETCH(QByteArray, content);
    QFETCH(int, level);
    QBuffer buffer;
    buffer.setData(buildZip({deflatedEntry("high", content, level)}));
    buffer.open(QIODevice::ReadOnly);
    LmUnzipFile unzip;
    QVERIFY(unzip.open(&buffer, LmUnzipFile::AnyMethod));
    QVERIFY(unzip.readFileData("high") == content);
}

void TstLmUnzipFile::zip64Records_data()
{
    QTest::addColumn<QByteArray>("prefix");
    QTest::newRow("plain") << QByteArray();
    // The 1000-byte prefix puts every record 1000 bytes later than in the plain row.
    QTest::newRow("after a stub") << QByteArray(1000, 's');
}

void TstLmUnzipFile::zip64Records()
{
    QFETCH(QByteArray, prefix);
    const QByteArray text = m_big.left(30000);
    QBuffer buffer;
    buffer.setData(buildZip({storedEntry("one", "first"), deflatedEntry("two", text)}, prefix, true));
    buffer.open(QIODevice::ReadOnly);
    LmUnzipFile unzip;
    QVERIFY(unzip.open(&buffer, LmUnzipFile::AnyMethod));
    QCOMPARE(unzip.readFileData("one"), QByteArray("first"));
    QVERIFY(unzip.readFileData("two") == text);
}

void TstLmUnzipFile::corruptEntries_data()
{
    QTest::addColumn<QByteArray>("zip");
    QTest::addColumn<QByteArray>("intact"); // an entry that must still read back
    const QByteArray content = m_big.left(20000);
    const RawEntry good = storedEntry("good", "still fine");
    // The damaged entry comes first and good second, so a failed read must not disturb the entry
    // after it.
    auto with = [&](RawEntry e) { return buildZip({e, good}); };

    RawEntry crc = deflatedEntry("bad", content);
    // Flipping the lowest bit is the smallest change that still breaks the checksum.
    crc.crc ^= 1;
    QTest::newRow("crc mismatch, deflate") << with(crc) << QByteArray("good");
    RawEntry crcStored = storedEntry("bad", content);
    // The stored case flips the top bit instead, since stored data skips the inflater and only the
    // CRC can catch it.
    crcStored.crc ^= 0x80000000u;
    QTest::newRow("crc mismatch, stored") << with(crcStored) << QByteArray("good");

    RawEntry bomb = deflatedEntry("bad", content);
    bomb.size = 0x7ffffff0u; // far beyond what the data can produce
    QTest::newRow("size beyond the data's reach") << with(bomb) << QByteArray("good");
    RawEntry huge = deflatedEntry("bad", content);
    // 0xfffffff0 is above 2^31, so it does not fit in a signed 32-bit size.
    huge.size = 0xfffffff0u;
    QTest::newRow("size beyond 2 GiB") << with(huge) << QByteArray("good");
    RawEntry longer = deflatedEntry("bad", content);
    longer.size -= 1; // the data yields one byte more than declared
    QTest::newRow("more data than declared") << with(longer) << QByteArray("good");
    RawEntry shorter = deflatedEntry("bad", content);
    shorter.size += 1;
    QTest::newRow("less data than declared") << with(shorter) << QByteArray("good");
    RawEntry truncated = deflatedEntry("bad", content);
    // Chopping half the data, for example 8000 bytes down to 4000, ends the deflate stream early.
    truncated.data.chop(truncated.data.size() / 2);
    QTest::newRow("truncated deflate") << with(truncated) << QByteArray("good");
    RawEntry garbage = deflatedEntry("bad", content);
    // QByteArray::fill with a size resizes the data to 40 bytes, all 0xff.
    garbage.data.fill('\xff', 40);
    QTest::newRow("inflate error") << with(garbage) << QByteArray("good");

    // Method 12 (BZip2) and an unknown method: never handed out as stored.
    RawEntry m12 = storedEntry("bad", content);
    m12.method = 12;
    QTest::newRow("method 12") << with(m12) << QByteArray("good");
    RawEntry m99 = storedEntry("bad", content);
    m99.method = 99;
    QTest::newRow("method 99") << with(m99) << QByteArray("good");
    RawEntry encrypted = storedEntry("bad", content);
    // Bit 0 of the general-purpose flags marks an entry as encrypted.
    encrypted.flags = 1;
    QTest::newRow("encrypted") << with(encrypted) << QByteArray("good");

    // Local header disagreeing with the directory.
    QByteArray mismatch = with(storedEntry("bad", content));
    // Without a prefix the archive opens with the first local header, so byte 8 is the low byte of
    // its method; a stored entry now claims 8 there while the directory still says 0.
    mismatch[8] = 8; // first local header's method
    QTest::newRow("local method differs") << mismatch << QByteArray("good");

    // A compressed size reaching past the end of the device.
    QByteArray past = buildZip({storedEntry("bad", content)});
    // Offsets 20 and 24 of a central header hold the compressed and uncompressed sizes; both now
    // reach about 2 GiB past a buffer of about 20 KB.
    patchRecords(past, 0x02014b50, 20, 0x7fffffffu);
    patchRecords(past, 0x02014b50, 24, 0x7fffffffu);
    // This archive holds only the bad entry, so no intact name is checked.
    QTest::newRow("size past the device's end") << past << QByteArray();
}

void TstLmUnzipFile::corruptEntries()
{
    QFETCH(QByteArray, zip);
    QFETCH(QByteArray, intact);
    QBuffer buffer;
    buffer.setData(zip);
    buffer.open(QIODevice::ReadOnly);
    LmUnzipFile unzip;
    QVERIFY(unzip.open(&buffer, LmUnzipFile::AnyMethod));
    // Damage is not found at open time: the entry stays listed and fails only when read.
    QVERIFY(unzip.hasFile("bad"));
    QVERIFY(unzip.readFileData("bad").isEmpty());
    if (!intact.isEmpty())
        QCOMPARE(unzip.readFileData(QString::fromLatin1(intact)), QByteArray("still fine"));
}

void TstLmUnzipFile::longNamesReadWhole()
{
    // Each name is the 300-byte prefix plus a short tail, over 300 bytes in all.
    const QByteArray prefix(300, 'n');
    const QByteArray a = prefix + "/first.txt";
    const QByteArray b = prefix + "/second.txt";
    QBuffer buffer;
    buffer.setData(buildZip({storedEntry(a, "one"), storedEntry(b, "two")}));
    buffer.open(QIODevice::ReadOnly);
    LmUnzipFile unzip;
    QVERIFY(unzip.open(&buffer, LmUnzipFile::AnyMethod));
    QVERIFY(unzip.hasFile(a));
    QVERIFY(unzip.hasFile(b));
    // The first 255 bytes alone do not match, so names are neither cut short nor matched by
    // prefix.
    QVERIFY(!unzip.hasFile(a.left(255)));
    QCOMPARE(unzip.readFileData(a), QByteArray("one"));
    QCOMPARE(unzip.readFileData(b), QByteArray("two"));

    if (sevenZip().isEmpty())
        return;
    // And by 7z, with a UTF-8 name in deep folders.
    const QString deep = QString("folder-%1/").arg(QString(60, QChar(0x00e9))).repeated(3) + "end.txt";
    QVERIFY(deep.toUtf8().size() > 255);
    QVERIFY(writeFile(m_dir.filePath("long/" + deep), "deep"));
    const QString zip = m_dir.filePath("long.zip");
    QVERIFY(add7z(m_dir.filePath("long"), zip, "Deflate64", {deep}));
    QFile file(zip);
    QVERIFY(file.open(QIODevice::ReadOnly));
    LmUnzipFile sevenZipped;
    QVERIFY(sevenZipped.open(&file, LmUnzipFile::AnyMethod));
    QVERIFY(sevenZipped.hasFile(deep));
    QCOMPARE(sevenZipped.readFileData(deep), QByteArray("deep"));
}

void TstLmUnzipFile::deviceDeletedUnderReader()
{
    QBuffer *buffer = new QBuffer;
    buffer->setData(buildZip({storedEntry("a", "alpha")}));
    buffer->open(QIODevice::ReadOnly);
    LmUnzipFile unzip;
    QVERIFY(unzip.open(buffer, LmUnzipFile::AnyMethod));
    QCOMPARE(unzip.readFileData("a"), QByteArray("alpha"));
    // Deleting the device while it is open must leave the reader with no entries.
    delete buffer;
    QVERIFY(!unzip.hasFile("a"));
    QVERIFY(unzip.readFileData("a").isEmpty());
    // close() has no device left and must still return normally.
    unzip.close(); // nothing left to close

    // The reader opens again afterwards.
    QBuffer again;
    again.setData(buildZip({storedEntry("b", "beta")}));
    again.open(QIODevice::ReadOnly);
    QVERIFY(unzip.open(&again, LmUnzipFile::AnyMethod));
    QCOMPARE(unzip.readFileData("b"), QByteArray("beta"));
}

void TstLmUnzipFile::deviceOwnedByReader()
{
    LmUnzipFile unzip;
    // The buffer's parent is the reader itself, so the QPointer shows whether close() deletes it.
    QPointer<QBuffer> owned = new QBuffer(&unzip);
    owned->setData(buildZip({storedEntry("a", "alpha")}));
    owned->open(QIODevice::ReadOnly);
    QVERIFY(unzip.open(owned, LmUnzipFile::AnyMethod));
    unzip.close();
    // close() deleted the buffer it was the parent of.
    QVERIFY(owned.isNull());

    // A device with another parent survives close().
    QObject keeper;
    // With keeper as parent, close() must leave the device alive.
    QPointer<QBuffer> kept = new QBuffer(&keeper);
    kept->setData(buildZip({storedEntry("a", "alpha")}));
    kept->open(QIODevice::ReadOnly);
    QVERIFY(unzip.open(kept, LmUnzipFile::AnyMethod));
    unzip.close();
    QVERIFY(!kept.isNull());
}

// Builds main around a QCoreApplication; the moc include is needed because the Q_OBJECT class is
// declared in this .cpp.
QTEST_GUILESS_MAIN(TstLmUnzipFile)
#include "tst_lmunzipfile.moc"

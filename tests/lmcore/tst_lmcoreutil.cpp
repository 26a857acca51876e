/*
 * Tests for the lmcore utility functions: SHA-1 hashids of files and devices, device ids and data
 * signatures, uuid text, OS texts, and the parts a device id is made of. The hashing tests give
 * lmCalcFileSha1 real files, checked against the sha1sum program, and two hand-written QIODevice
 * subclasses that fail, run dry, or read only sequentially. The device-part tests build a fake
 * root with FakeTree (sysfs-style network adapters, proc/cpuinfo, etc/machine-id). They pass its
 * path to lmReadDeviceParts with the ProcCpuinfo source and check which adapters, processor fields
 * and machine id end up in the id and which are left out.
 */
#include <lmcore/lmcoreutil.h>
#include <lmcore/lmdeviceinfo.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Deterministic content: the same size and seed always give the same bytes, so a test can rebuild
// the expected input (sha1IncompleteRead builds randomBytes(10000, 9) three times).
QByteArray randomBytes(int size, quint32 seed)
{
    QRandomGenerator gen(seed);
    QByteArray out(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        out[i] = char(gen.generate() & 0xff);
    return out;
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    // Fails on a short write as well as on an open error. The parent directory must already exist,
    // which is why the tests call mkpath first.
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

// A random-access device over a buffer that fails (-1) or runs dry (0)
// once failAt bytes have been read, while size() still promises them all.
class FaultyDevice : public QIODevice
{
public:
    // ReadError makes readData return -1 at failAt; RunsDry makes it return 0 there, although
    // size() still promises more bytes.
    enum Mode { ReadError, RunsDry };
    FaultyDevice(const QByteArray &data, qint64 failAt, Mode mode)
        : m_data(data), m_failAt(failAt), m_mode(mode)
    {
    }
    qint64 size() const override { return m_data.size(); }

protected:
    // Serves bytes only below failAt and caps any read that would cross it: with failAt 5000, a
    // 4096-byte read at position 4096 yields 904 bytes, and the next read fails. At or past the
    // end of the data it returns 0 in both modes, so a failAt equal to the size lets the whole
    // buffer be read.
    qint64 readData(char *data, qint64 maxlen) override
    {
        const qint64 p = pos();
        if (p >= m_data.size())
            return 0;
        if (p >= m_failAt)
            return m_mode == ReadError ? -1 : 0;
        const qint64 n = qMin(maxlen, m_failAt - p);
        memcpy(data, m_data.constData() + p, size_t(n));
        return n;
    }
    // Read-only: every write fails.
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray m_data;
    qint64 m_failAt;
    Mode m_mode;
};

// A sequential device handing out its bytes a few at a time.
class PipeDevice : public QIODevice
{
public:
    explicit PipeDevice(const QByteArray &data) : m_data(data) {}
    bool isSequential() const override { return true; }
    // Reports the unread source bytes plus whatever QIODevice has already buffered, so the count
    // stays right when the base class reads ahead.
    qint64 bytesAvailable() const override { return m_data.size() - m_at + QIODevice::bytesAvailable(); }

protected:
    qint64 readData(char *data, qint64 maxlen) override
    {
        // Gives at most 1000 bytes per call, so a 9000-byte source takes at least nine reads, and
        // returns 0 once the source is used up.
        const qint64 n = qMin<qint64>(qMin<qint64>(maxlen, 1000), m_data.size() - m_at);
        memcpy(data, m_data.constData() + m_at, size_t(n));
        m_at += n;
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray m_data;
    qint64 m_at = 0;
};

// A fake root with sys/class/net, proc/cpuinfo and etc/machine-id.
struct FakeTree
{
    // Removed with all its contents when the FakeTree goes out of scope.
    QTemporaryDir dir;

    QString path(const QString &rel) const { return dir.path() + QLatin1Char('/') + rel; }

    // Creates sys/class/net/<name>/address holding mac and a newline. With a bus, it also makes
    // sys/devices/<name> with a subsystem symlink to sys/bus/<bus> and links the adapter's device
    // entry to that directory. Without a bus, the adapter has no device link at all.
    void adapter(const QString &name, const QByteArray &mac, const char *bus)
    {
        const QString d = path(QStringLiteral("sys/class/net/") + name);
        // A failing QVERIFY inside a helper returns only from the helper; the failure is still
        // recorded for the running test, but the caller goes on.
        QVERIFY(QDir().mkpath(d));
        QVERIFY(writeFile(d + QStringLiteral("/address"), mac + '\n'));
        if (bus) {
            // device -> a bus device directory whose subsystem names the bus
            const QString dev = path(QStringLiteral("sys/devices/") + name);
            QVERIFY(QDir().mkpath(dev));
            QVERIFY(QDir().mkpath(path(QStringLiteral("sys/bus/")) + QLatin1String(bus)));
            QVERIFY(QFile::link(path(QStringLiteral("sys/bus/")) + QLatin1String(bus), dev + QStringLiteral("/subsystem")));
            QVERIFY(QFile::link(dev, d + QStringLiteral("/device")));
        }
    }

    // An adapter at a device path below sys/devices ("pci0000:00/0000:00:1c.0/
    // 0000:05:00.0": bridges first, the adapter's device last), each level's
    // removable attribute given as "dir=value" in marks.
    void deviceAdapter(const QString &name, const QByteArray &mac, const QString &devicePath,
                       const char *bus, const QStringList &marks = QStringList())
    {
        const QString d = path(QStringLiteral("sys/class/net/") + name);
        const QString dev = path(QStringLiteral("sys/devices/") + devicePath);
        QVERIFY(QDir().mkpath(d));
        QVERIFY(QDir().mkpath(dev));
        QVERIFY(writeFile(d + QStringLiteral("/address"), mac + '\n'));
        QVERIFY(QDir().mkpath(path(QStringLiteral("sys/bus/")) + QLatin1String(bus)));
        QVERIFY(QFile::link(path(QStringLiteral("sys/bus/")) + QLatin1String(bus), dev + QStringLiteral("/subsystem")));
        QVERIFY(QFile::link(dev, d + QStringLiteral("/device")));
        // Each mark writes its value and a newline to that directory's removable file. The
        // directory must already exist, so a mark may only name devicePath or a level above it,
        // all of which mkpath(dev) created.
        for (const QString &mark : marks) {
            const int eq = mark.indexOf(QLatin1Char('='));
            QVERIFY(writeFile(path(QStringLiteral("sys/devices/") + mark.left(eq) + QStringLiteral("/removable")),
                              mark.mid(eq + 1).toLatin1() + '\n'));
        }
    }

    // The device id this tree gives, as lmGetDeviceId makes it.
    QByteArray deviceId() const
    {
        // Concatenates adapters, then processor, then machine, hashes them with MD5 and writes the
        // result as hex, the same form deviceIdStable checks against lmGetDeviceId.
        const LmDeviceParts p = lmReadDeviceParts(dir.path(), LmCpuSource::ProcCpuinfo);
        return QCryptographicHash::hash(p.adapters + p.processor + p.machine, QCryptographicHash::Md5).toHex();
    }
};

// Two processor blocks, the second without cpu family or bogomips and with a different clock. The
// expected processor part contains vendor_id and model name only once, though both blocks carry
// them, and neither clock nor bogomips appears in it.
const char *const CpuinfoX86 =
    "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\n"
    "cpu MHz\t\t: 2199.998\nbogomips\t: 4399.99\n\n"
    "processor\t: 1\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\ncpu MHz\t\t: 2100.000\n\n";

} // namespace

class TestLmCoreUtil : public QObject
{
    Q_OBJECT

private slots:
    void sha1MatchesSha1sum_data();
    void sha1MatchesSha1sum();
    void sha1FromPosition();
    void sha1EmptyOrMissing();
    void sha1IncompleteRead_data();
    void sha1IncompleteRead();
    void sha1Sequential();

    void deviceIdStable();
    void deviceSign();
    void uuidText_data();
    void uuidText();
    void systemTexts();

    void devicePartsFromTree();
    void devicePartsIgnoreTransientAdapters();
    void devicePartsEmptyTree();
    void deviceIdAcrossDocking_data();
    void deviceIdAcrossDocking();
    void processorFromCpuinfo_data();
    void processorFromCpuinfo();
};

// Lengths of one and three bytes, lengths on either side of 4096, and one past a mebibyte.
void TestLmCoreUtil::sha1MatchesSha1sum_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("abc") << QByteArray("abc");
    QTest::newRow("one byte") << QByteArray("x");
    QTest::newRow("4095") << randomBytes(4095, 1);
    QTest::newRow("4096") << randomBytes(4096, 2);
    QTest::newRow("4097") << randomBytes(4097, 3);
    QTest::newRow("1 MiB + 7") << randomBytes((1 << 20) + 7, 4);
}

void TestLmCoreUtil::sha1MatchesSha1sum()
{
    QFETCH(QByteArray, content);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("f.bin"));
    QVERIFY(writeFile(path, content));

    // Needs the sha1sum program on PATH. Its output starts with the 40 hex digits and then the
    // file name, so left(40) keeps just the digest.
    QProcess p;
    p.start(QStringLiteral("sha1sum"), {path});
    QVERIFY2(p.waitForFinished(30000), "sha1sum did not run");
    const QByteArray expected = p.readAllStandardOutput().left(40);
    QCOMPARE(expected.size(), 40);

    QCOMPARE(lmCalcFileSha1(path), expected);
    // For "abc" the result is also compared with a fixed digest, so the check does not rest on the
    // external tool alone.
    if (content == "abc")
        QCOMPARE(lmCalcFileSha1(path), QByteArray("a9993e364706816aba3e25717850c26c9cd0d89d"));
}

void TestLmCoreUtil::sha1FromPosition()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("f.bin"));
    const QByteArray content = randomBytes(100, 7);
    QVERIFY(writeFile(path, content));
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    // Only the bytes from the current position on, content.mid(10), are hashed, and afterwards the
    // device is back at position 10.
    QVERIFY(f.seek(10));
    QCOMPARE(lmCalcFileSha1(&f), QCryptographicHash::hash(content.mid(10), QCryptographicHash::Sha1).toHex());
    QCOMPARE(f.pos(), qint64(10));
}

void TestLmCoreUtil::sha1EmptyOrMissing()
{
    QTemporaryDir dir;
    const QString empty = dir.filePath(QStringLiteral("empty"));
    QVERIFY(writeFile(empty, QByteArray()));
    // An empty file gives an empty result and a warning ending in "invalid size", not the digest
    // of no data.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(":invalid size$")));
    QVERIFY(lmCalcFileSha1(empty).isEmpty());

    const QString missing = dir.filePath(QStringLiteral("missing"));
    // A missing file warns with "open file failed" followed by the path.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(": open file failed:.*missing")));
    QVERIFY(lmCalcFileSha1(missing).isEmpty());

    // Never opened, so the device is not readable.
    QFile closed(empty);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("device not readable")));
    QVERIFY(lmCalcFileSha1(&closed).isEmpty());
}

void TestLmCoreUtil::sha1IncompleteRead_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<qint64>("failAt");
    QTest::addColumn<QString>("warning");
    // The three read-error rows fail at the start, part way, and one byte before the end; the two
    // run-dry rows stop delivering while size() still says 10000. Each row expects its matching
    // warning.
    QTest::newRow("error at start") << int(FaultyDevice::ReadError) << qint64(0) << "read error";
    QTest::newRow("error part way") << int(FaultyDevice::ReadError) << qint64(5000) << "read error";
    QTest::newRow("error before the last byte") << int(FaultyDevice::ReadError) << qint64(9999) << "read error";
    QTest::newRow("cut short part way") << int(FaultyDevice::RunsDry) << qint64(8192) << "size changed";
    QTest::newRow("cut short by one byte") << int(FaultyDevice::RunsDry) << qint64(9999) << "size changed";
}

void TestLmCoreUtil::sha1IncompleteRead()
{
    QFETCH(int, mode);
    QFETCH(qint64, failAt);
    QFETCH(QString, warning);
    FaultyDevice dev(randomBytes(10000, 9), failAt, FaultyDevice::Mode(mode));
    QVERIFY(dev.open(QIODevice::ReadOnly));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(warning));
    // Any incomplete read yields no hashid at all, not the hash of the bytes read so far, and the
    // position is put back to where it started.
    QVERIFY(lmCalcFileSha1(&dev).isEmpty());
    QCOMPARE(dev.pos(), qint64(0));

    // The same device read whole does give the hashid.
    FaultyDevice whole(randomBytes(10000, 9), 10000, FaultyDevice::Mode(mode));
    // A failAt equal to the size is never reached, so this device reads whole in either mode.
    QVERIFY(whole.open(QIODevice::ReadOnly));
    QCOMPARE(lmCalcFileSha1(&whole),
             QCryptographicHash::hash(randomBytes(10000, 9), QCryptographicHash::Sha1).toHex());
}

void TestLmCoreUtil::sha1Sequential()
{
    const QByteArray content = randomBytes(9000, 11);
    PipeDevice dev(content);
    QVERIFY(dev.open(QIODevice::ReadOnly));
    // The function warns that a sequential device is not seekable, but still hashes all 9000 bytes
    // it reads.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(":device not seekable$")));
    QCOMPARE(lmCalcFileSha1(&dev), QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex());
}

void TestLmCoreUtil::deviceIdStable()
{
    // On the host: 32 lowercase hex characters, which is the MD5 hex form, and the same value on a
    // second call.
    const QByteArray id = lmGetDeviceId();
    QCOMPARE(id.size(), 32);
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(QString::fromLatin1(id)).hasMatch());
    QCOMPARE(lmGetDeviceId(), id);

    // The id is the MD5 of this machine's parts, in their order.
    const LmDeviceParts parts = lmReadDeviceParts();
    QCOMPARE(id, QCryptographicHash::hash(parts.adapters + parts.processor + parts.machine,
                                          QCryptographicHash::Md5).toHex());
    // The test also expects the host to yield a non-empty processor part.
    QVERIFY(!parts.processor.isEmpty());
}

void TestLmCoreUtil::deviceSign()
{
    const QByteArray data("row 17|alice|2026");
    const QByteArray a = lmCalcDataDeviceSign(data, "salt-a");
    const QByteArray b = lmCalcDataDeviceSign(data, "salt-b");
    // MD5 is 16 bytes, and Base64 of 16 bytes is 22 characters plus two '=' pads, hence the length
    // 24 and the trailing "==".
    QCOMPARE(a.size(), 24);
    QVERIFY(a.endsWith("=="));
    QVERIFY(a != b);
    QCOMPARE(lmCalcDataDeviceSign(data, "salt-a"), a);
    // The signature is the Base64 of MD5 over the data, then this device's id, then the salt, so
    // the same data signs differently with another salt or on another device.
    QCOMPARE(a, QCryptographicHash::hash(data + lmGetDeviceId() + "salt-a", QCryptographicHash::Md5).toBase64());
    // A null salt counts as no salt.
    QCOMPARE(lmCalcDataDeviceSign(data, nullptr), lmCalcDataDeviceSign(data, ""));
    // Even empty data with no salt gives a full 24-character signature.
    QCOMPARE(lmCalcDataDeviceSign(QByteArray(), nullptr).size(), 24);
}

void TestLmCoreUtil::uuidText_data()
{
    // The text form is lowercase and has no braces: 8-4-4-4-12 hex digits, 36 characters in all.
    // The null uuid gives all zeros.
    QTest::addColumn<QUuid>("uuid");
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("mixed") << QUuid(QStringLiteral("{01234567-89AB-CDEF-0123-456789ABCDEF}"))
                           << QByteArray("01234567-89ab-cdef-0123-456789abcdef");
    QTest::newRow("null") << QUuid() << QByteArray("00000000-0000-0000-0000-000000000000");
    // The fields row maps data1 to the first group and data2 and data3 to the next two; the eight
    // data4 bytes fill the last two groups, two bytes then six.
    QTest::newRow("fields") << QUuid(0x0a0b0c0d, 0x0102, 0xf0e0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88)
                            << QByteArray("0a0b0c0d-0102-f0e0-1122-334455667788");
}

void TestLmCoreUtil::uuidText()
{
    QFETCH(QUuid, uuid);
    QFETCH(QByteArray, text);
    QCOMPARE(lmUuidToString(uuid), text);
    // Any new random uuid also gives 36 characters.
    QCOMPARE(lmUuidToString(QUuid::createUuid()).size(), 36);
}

void TestLmCoreUtil::systemTexts()
{
    // Both texts are compared with fixed values, so these checks expect a Linux host.
    QCOMPARE(lmGetOSName(), QByteArray("Linux"));
    QCOMPARE(lmGetDeviceName(), QByteArray("PC"));
    // The distribution and its release, as os-release names them.
    const QString v = QSysInfo::productVersion();
    // When QSysInfo cannot tell the version and reports "unknown", the OS version text is empty;
    // otherwise it is the product type, a space and the version, in UTF-8.
    if (v == QLatin1String("unknown"))
        QVERIFY(lmGetOSVersion().isEmpty());
    else
        QCOMPARE(lmGetOSVersion(), (QSysInfo::productType() + QLatin1Char(' ') + v).toUtf8());
}

void TestLmCoreUtil::devicePartsFromTree()
{
    FakeTree t;
    QVERIFY(t.dir.isValid());
    // Two PCI adapters, plus lo, which has no bus and therefore no device link.
    t.adapter(QStringLiteral("wlp2s0"), "a4:c3:f0:11:22:33", "pci");
    t.adapter(QStringLiteral("enp3s0"), "00:1b:21:aa:bb:cc", "pci");
    t.adapter(QStringLiteral("lo"), "00:00:00:00:00:00", nullptr);
    // writeFile does not create directories, so proc and etc are made first.
    QVERIFY(QDir().mkpath(t.path(QStringLiteral("proc"))));
    QVERIFY(QDir().mkpath(t.path(QStringLiteral("etc"))));
    QVERIFY(writeFile(t.path(QStringLiteral("proc/cpuinfo")), CpuinfoX86));
    QVERIFY(writeFile(t.path(QStringLiteral("etc/machine-id")), "3d1219c7c4c5404aaa1f6d2a48adfda4\n"));

    // Addresses lose their colons and are joined in adapter-name order, and lo is absent because
    // it has no device link. The machine id loses its trailing newline, and the processor part is
    // vendor_id followed by model name.
    const LmDeviceParts p = lmReadDeviceParts(t.dir.path(), LmCpuSource::ProcCpuinfo);
    // Sorted by name: enp3s0 before wlp2s0.
    QCOMPARE(p.adapters, QByteArray("001b21aabbcca4c3f0112233"));
    QCOMPARE(p.processor, QByteArray("GenuineIntelIntel(R) Xeon(R) CPU @ 2.20GHz"));
    QCOMPARE(p.machine, QByteArray("3d1219c7c4c5404aaa1f6d2a48adfda4"));

    // A different built-in adapter address is a different machine.
    QVERIFY(writeFile(t.path(QStringLiteral("sys/class/net/enp3s0/address")), "00:1b:21:aa:bb:cd\n"));
    QCOMPARE(lmReadDeviceParts(t.dir.path(), LmCpuSource::ProcCpuinfo).adapters,
             QByteArray("001b21aabbcda4c3f0112233"));
}

void TestLmCoreUtil::devicePartsIgnoreTransientAdapters()
{
    FakeTree t;
    // A single adapter on the virtio bus with a device link counts; here the machine id has no
    // trailing newline.
    t.adapter(QStringLiteral("eth0"), "52:54:00:12:34:56", "virtio");
    QVERIFY(QDir().mkpath(t.path(QStringLiteral("etc"))));
    QVERIFY(writeFile(t.path(QStringLiteral("etc/machine-id")), "0123456789abcdef0123456789abcdef"));
    const LmDeviceParts before = lmReadDeviceParts(t.dir.path(), LmCpuSource::ProcCpuinfo);
    QCOMPARE(before.adapters, QByteArray("525400123456"));

    // VPN, container and bridge adapters, a USB network stick and a
    // network card without an address appear: nothing changes.
    t.adapter(QStringLiteral("tun0"), "", nullptr);
    t.adapter(QStringLiteral("docker0"), "02:42:ac:11:00:01", nullptr);
    t.adapter(QStringLiteral("veth1a2b"), "e2:11:22:33:44:55", nullptr);
    t.adapter(QStringLiteral("br0"), "52:54:00:12:34:56", nullptr);
    t.adapter(QStringLiteral("enx001122334455"), "00:11:22:33:44:55", "usb");
    t.adapter(QStringLiteral("can0"), "", "pci");
    const LmDeviceParts after = lmReadDeviceParts(t.dir.path(), LmCpuSource::ProcCpuinfo);
    QCOMPARE(after.adapters, before.adapters);
    QCOMPARE(after.machine, before.machine);
}

void TestLmCoreUtil::deviceIdAcrossDocking_data()
{
    // An adapter that comes with a dock or a card, where it sits, and the
    // removable marks on its device path; whether it counts in the id.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("devicePath");
    QTest::addColumn<QString>("bus");
    QTest::addColumn<QStringList>("marks");
    QTest::addColumn<bool>("counted");

    // The dock adapter's path has five levels: the root bridge, three bridges below it, and the
    // adapter's own device last.
    const QString dock = QStringLiteral("pci0000:00/0000:00:1d.0/0000:05:00.0/0000:06:01.0/0000:08:00.0");
    QTest::newRow("dock adapter marked removable")
        << "enp8s0" << dock << "pci"
        << QStringList{"pci0000:00/0000:00:1d.0=fixed", "pci0000:00/0000:00:1d.0/0000:05:00.0=removable",
                       "pci0000:00/0000:00:1d.0/0000:05:00.0/0000:06:01.0=removable", dock + "=removable"}
        << false;
    // Only one bridge in the middle is marked removable, so a mark on any level above the adapter
    // is enough to leave it out.
    QTest::newRow("dock adapter below a removable bridge")
        << "enp8s0" << dock << "pci" << QStringList{"pci0000:00/0000:00:1d.0/0000:05:00.0=removable"} << false;
    // Here the mark is on the adapter's own device.
    QTest::newRow("card in a hot-plug slot")
        << "enp3s0" << QStringLiteral("pci0000:00/0000:00:1c.3/0000:03:00.0") << "pci"
        << QStringList{"pci0000:00/0000:00:1c.3/0000:03:00.0=removable"} << false;
    // Controls: left out as before, and counted as before.
    QTest::newRow("usb stick")
        << "enx001122334455" << QStringLiteral("pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0") << "usb"
        << QStringList{"pci0000:00/0000:00:14.0/usb1/1-2=removable"} << false;
    // In these rows a fixed, unknown or missing removable file leaves a PCI adapter counted; only
    // the value "removable" excludes one.
    QTest::newRow("built-in adapter marked fixed")
        << "enp2s0" << QStringLiteral("pci0000:00/0000:00:1c.0/0000:02:00.0") << "pci"
        << QStringList{"pci0000:00/0000:00:1c.0=fixed", "pci0000:00/0000:00:1c.0/0000:02:00.0=fixed"} << true;
    QTest::newRow("built-in adapter without marks")
        << "enp2s0" << QStringLiteral("pci0000:00/0000:00:1c.0/0000:02:00.0") << "pci" << QStringList() << true;
    QTest::newRow("built-in adapter, removable unknown")
        << "enp2s0" << QStringLiteral("pci0000:00/0000:00:1c.0/0000:02:00.0") << "pci"
        << QStringList{"pci0000:00/0000:00:1c.0/0000:02:00.0=unknown"} << true;
}

// The id of a laptop docked and undocked: remembered sign-ins are signed
// with it, so an adapter that comes and goes with the dock must not count.
void TestLmCoreUtil::deviceIdAcrossDocking()
{
    QFETCH(QString, name);
    QFETCH(QString, devicePath);
    QFETCH(QString, bus);
    QFETCH(QStringList, marks);
    QFETCH(bool, counted);

    FakeTree t;
    QVERIFY(t.dir.isValid());
    // The base machine: an onboard adapter marked fixed, a wireless adapter without marks, and
    // docker0, which has no device link and is not counted.
    t.deviceAdapter(QStringLiteral("enp0s31f6"), "8c:16:45:aa:bb:cc", QStringLiteral("pci0000:00/0000:00:1f.6"), "pci",
                    {QStringLiteral("pci0000:00/0000:00:1f.6=fixed")});
    t.deviceAdapter(QStringLiteral("wlp0s20f3"), "a4:c3:f0:11:22:33", QStringLiteral("pci0000:00/0000:00:14.3"), "pci");
    t.adapter(QStringLiteral("docker0"), "02:42:ac:11:00:01", nullptr);
    QVERIFY(QDir().mkpath(t.path(QStringLiteral("proc"))));
    QVERIFY(QDir().mkpath(t.path(QStringLiteral("etc"))));
    QVERIFY(writeFile(t.path(QStringLiteral("proc/cpuinfo")), CpuinfoX86));
    QVERIFY(writeFile(t.path(QStringLiteral("etc/machine-id")), "3d1219c7c4c5404aaa1f6d2a48adfda4\n"));
    // The base machine's id is made of its two built-in adapters.
    const QByteArray undocked = t.deviceId();
    QCOMPARE(lmReadDeviceParts(t.dir.path(), LmCpuSource::ProcCpuinfo).adapters,
             QByteArray("8c1645aabbcca4c3f0112233"));

    // Every row adds the same address, so counted rows must change the id and the rest must leave
    // it equal to the undocked one.
    t.deviceAdapter(name, "00:e0:4c:68:01:02", devicePath, qPrintable(bus), marks);
    const QByteArray docked = t.deviceId();
    if (counted)
        QVERIFY(docked != undocked);
    else
        QCOMPARE(docked, undocked);

    // Deleting only the class/net entry models undocking. The device directories remain, yet the
    // id returns to its undocked value, so a device directory with no class/net entry adds
    // nothing.
    QVERIFY(QDir(t.path(QStringLiteral("sys/class/net/")) + name).removeRecursively());
    QCOMPARE(t.deviceId(), undocked);
}

void TestLmCoreUtil::devicePartsEmptyTree()
{
    // A root with none of the files gives three empty parts.
    QTemporaryDir dir;
    const LmDeviceParts p = lmReadDeviceParts(dir.path(), LmCpuSource::ProcCpuinfo);
    QVERIFY(p.adapters.isEmpty());
    QVERIFY(p.processor.isEmpty());
    QVERIFY(p.machine.isEmpty());
}

void TestLmCoreUtil::processorFromCpuinfo_data()
{
    QTest::addColumn<QByteArray>("cpuinfo");
    QTest::addColumn<QByteArray>("processor");
    QTest::newRow("x86") << QByteArray(CpuinfoX86) << QByteArray("GenuineIntelIntel(R) Xeon(R) CPU @ 2.20GHz");
    // Clock and BogoMIPS lines change from boot to boot and are left out.
    QTest::newRow("arm64") << QByteArray("processor\t: 0\nBogoMIPS\t: 108.00\nFeatures\t: fp asimd\n"
                                         "CPU implementer\t: 0x41\nCPU architecture: 8\nCPU variant\t: 0x0\n"
                                         "CPU part\t: 0xd08\nCPU revision\t: 3\n\n"
                                         "processor\t: 1\nBogoMIPS\t: 100.00\nCPU part\t: 0xd03\n\n"
                                         "Hardware\t: BCM2835\nSerial\t\t: 10000000abcdef01\n")
                           << QByteArray("0x4180x00xd083BCM283510000000abcdef01");
    // An empty cpuinfo means the file is not written at all.
    QTest::newRow("no file") << QByteArray() << QByteArray();
}

void TestLmCoreUtil::processorFromCpuinfo()
{
    QFETCH(QByteArray, cpuinfo);
    QFETCH(QByteArray, processor);
    QTemporaryDir dir;
    // proc is only created when there is content, so the no-file row reads from a root without
    // proc.
    if (!cpuinfo.isEmpty()) {
        QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("proc"))));
        QVERIFY(writeFile(dir.filePath(QStringLiteral("proc/cpuinfo")), cpuinfo));
    }
    QCOMPARE(lmReadDeviceParts(dir.path(), LmCpuSource::ProcCpuinfo).processor, processor);
}

QTEST_GUILESS_MAIN(TestLmCoreUtil)
#include "tst_lmcoreutil.moc"

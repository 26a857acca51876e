/*
 * Collects the stable machine facts behind the device id from a file tree under a given root:
 * hardware addresses of built-in network adapters from sys/class/net, processor identity from
 * CPUID or proc/cpuinfo, and the installation's machine id. lmReadDeviceParts normalises the root,
 * then calls the adapter, processor and machine-id readers in turn. Each reader returns empty
 * bytes when its source is absent, so a missing source leaves only its own field empty. Adapters
 * are asked through the kernel for their factory addresses only when the root is this machine's
 * own tree; otherwise everything comes from files.
 */
#include "lmdeviceinfo.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <cstring>

#if defined(Q_OS_LINUX)
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#define LM_HAVE_CPUID 1
#endif

namespace {

// Adapter addresses stop before this many bytes, as a bound on odd systems.
const int MaxAdapterBytes = 4096;

// Returns at most limit bytes (1 MiB by default), and empty bytes when the file cannot be opened,
// so callers treat an unreadable file like an empty one.
QByteArray readSmallFile(const QString &path, qint64 limit = 1 << 20)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.read(limit);
}

// "aa:bb:cc:..." -> raw bytes; empty when the text is not such an address.
QByteArray parseHwAddress(const QByteArray &text)
{
    const QByteArray t = text.trimmed();
    if (t.isEmpty())
        return QByteArray();
    QByteArray out;
    // Each colon-separated part must be one or two hex digits: "0:1a:2b" gives the three bytes 00
    // 1a 2b, while "aa::bb" or a part like "1g" rejects the whole text.
    const QList<QByteArray> parts = t.split(':');
    for (const QByteArray &p : parts) {
        if (p.isEmpty() || p.size() > 2)
            return QByteArray();
        bool ok = false;
        const uint v = p.toUInt(&ok, 16);
        if (!ok)
            return QByteArray();
        out.append(char(v));
    }
    return out;
}

// Also true for an empty array; callers test isEmpty first.
bool allZero(const QByteArray &a)
{
    return std::all_of(a.cbegin(), a.cend(), [](char c) { return c == 0; });
}

// The factory address of an adapter, which random or user-set addresses
// (Wi-Fi privacy addresses, bonding) do not change.
QByteArray permanentAddress(const QString &name)
{
#if defined(Q_OS_LINUX)
    const QByteArray n = name.toLocal8Bit();
    // ifr_name needs room for its terminating zero, so a name of IFNAMSIZ bytes or more cannot be
    // asked for.
    if (n.size() >= IFNAMSIZ)
        return QByteArray();
    // The socket serves only as a handle for the ioctl and is closed on every path after it opens.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return QByteArray();
    const int maxLen = 32;
    // The request header is followed by room for up to 32 address bytes; size goes in as that
    // capacity and comes back as the address length, which is kept only when between 1 and 32.
    alignas(ethtool_perm_addr) unsigned char buf[sizeof(ethtool_perm_addr) + maxLen];
    std::memset(buf, 0, sizeof(buf));
    auto *perm = reinterpret_cast<ethtool_perm_addr *>(buf);
    perm->cmd = ETHTOOL_GPERMADDR;
    perm->size = maxLen;
    ifreq ifr;
    std::memset(&ifr, 0, sizeof(ifr));
    std::memcpy(ifr.ifr_name, n.constData(), size_t(n.size()));
    ifr.ifr_data = reinterpret_cast<char *>(buf);
    QByteArray out;
    if (::ioctl(fd, SIOCETHTOOL, &ifr) == 0 && perm->size > 0 && perm->size <= unsigned(maxLen))
        out = QByteArray(reinterpret_cast<const char *>(buf + sizeof(ethtool_perm_addr)), int(perm->size));
    ::close(fd);
    return out;
#else
    Q_UNUSED(name);
    return QByteArray();
#endif
}

// The adapter's device, or a bridge above it, is marked removable (a
// Thunderbolt dock, an ExpressCard or another hot-plug slot).
bool behindRemovable(const QString &root, const QString &deviceLink)
{
    // Both paths are canonical so the prefix test compares resolved directories; an empty top,
    // with no device tree under root, ends the walk after the first check.
    const QString top = QFileInfo(root + QStringLiteral("/sys/devices")).canonicalFilePath();
    QString dir = QFileInfo(deviceLink).canonicalFilePath();
    while (!dir.isEmpty()) {
        if (readSmallFile(dir + QStringLiteral("/removable"), 64).trimmed() == "removable")
            return true;
        // Up to the device tree's top, never above it.
        if (top.isEmpty() || !dir.startsWith(top + QLatin1Char('/')))
            break;
        // One directory up; reaching top ends the walk without reading top's own removable file.
        dir = QFileInfo(dir).path();
        if (dir == top)
            break;
    }
    return false;
}

QByteArray readAdapters(const QString &root, bool live)
{
    const QString netDir = root + QStringLiteral("/sys/class/net");
    QStringList names = QDir(netDir).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System);
    std::sort(names.begin(), names.end()); // plain code-point order, not the locale's

    QByteArray collected;
    for (const QString &name : qAsConst(names)) {
        const QString dir = netDir + QLatin1Char('/') + name;
        // Virtual adapters (loopback, tunnels, bridges, veth, VPNs) have no
        // bus device behind them.
        const QFileInfo device(dir + QStringLiteral("/device"));
        if (!device.exists())
            continue;
        // Removable adapters come and go with the stick or phone.
        const QFileInfo subsystem(dir + QStringLiteral("/device/subsystem"));
        // A symbolic subsystem link whose target's last name is usb marks a USB adapter.
        if (subsystem.isSymLink() && QFileInfo(subsystem.symLinkTarget()).fileName() == QLatin1String("usb"))
            continue;
        if (behindRemovable(root, device.filePath()))
            continue;

        QByteArray addr;
        // On this machine the kernel is asked first; a missing or all-zero factory address falls
        // back to the address file, which is the only source in a fake tree.
        if (live)
            addr = permanentAddress(name);
        if (addr.isEmpty() || allZero(addr))
            addr = parseHwAddress(readSmallFile(dir + QStringLiteral("/address"), 256));
        if (addr.isEmpty() || allZero(addr))
            continue;
        // Checked before appending, so the total stays below MaxAdapterBytes: the first adapter
        // that would reach it ends the loop, dropping it and every name after it.
        if (collected.size() + addr.size() >= MaxAdapterBytes)
            break;
        collected.append(addr);
    }
    // Hex doubles the length: two six-byte adapters give 24 hex digits.
    return collected.toHex();
}

#ifdef LM_HAVE_CPUID
// Cuts at the first zero byte, or keeps all len bytes when there is none.
QByteArray upToZero(const char *p, int len)
{
    const void *z = std::memchr(p, 0, size_t(len));
    return QByteArray(p, z ? int(static_cast<const char *>(z) - p) : len);
}

QByteArray readCpuid()
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(0, &a, &b, &c, &d))
        return QByteArray();
    // Leaf 0 returns the vendor text in EBX, EDX, ECX order, hence b, d, c.
    char vendor[12];
    std::memcpy(vendor, &b, 4);
    std::memcpy(vendor + 4, &d, 4);
    std::memcpy(vendor + 8, &c, 4);
    QByteArray out = upToZero(vendor, 12);

    // The brand text needs extended leaves up to 0x80000004; each of the three leaves fills 16 of
    // the 48 bytes from a, b, c and d.
    if (unsigned(__get_cpuid_max(0x80000000u, nullptr)) >= 0x80000004u) {
        char brand[48];
        for (unsigned i = 0; i < 3; ++i) {
            __get_cpuid(0x80000002u + i, &a, &b, &c, &d);
            std::memcpy(brand + 16 * i, &a, 4);
            std::memcpy(brand + 16 * i + 4, &b, 4);
            std::memcpy(brand + 16 * i + 8, &c, 4);
            std::memcpy(brand + 16 * i + 12, &d, 4);
        }
        out += upToZero(brand, 48);
    }

    unsigned a1 = 0, b1 = 0, c1 = 0, d1 = 0;
    if (__get_cpuid(1, &a1, &b1, &c1, &d1) && (d1 & (1u << 18))) {
        // Processor serial number (only ever on some Pentium III).
        __get_cpuid(3, &a, &b, &c, &d);
        // The serial joins leaf 3's ECX and EDX with leaf 1's EAX, each word taken low byte first.
        const unsigned words[3] = {c, d, a1};
        unsigned char bytes[12];
        for (int i = 0; i < 3; ++i)
            for (int k = 0; k < 4; ++k)
                bytes[4 * i + k] = (unsigned char)(words[i] >> (8 * k));
        // Six groups of four hex digits and five dashes make 29 characters, which with the
        // terminating zero fit in 32.
        char serial[32];
        qsnprintf(serial, sizeof(serial), "%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X",
                  bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5],
                  bytes[6], bytes[7], bytes[8], bytes[9], bytes[10], bytes[11]);
        out += serial;
    }
    return out;
}
#endif

// The fields of /proc/cpuinfo that name the processor and never change
// while it runs (no clock, load or per-core numbers), first value of each.
QByteArray readProcCpuinfo(const QString &root)
{
    static const char *const keys[] = {
        "vendor_id", "model name", "cpu model", "CPU implementer", "CPU architecture",
        "CPU variant", "CPU part", "CPU revision", "cpu", "machine", "Hardware", "Serial",
    };
    const int nkeys = int(sizeof(keys) / sizeof(keys[0]));
    // values and found run parallel to keys; the result joins values in keys order, not file
    // order, and a key absent from the file adds nothing.
    QByteArray values[sizeof(keys) / sizeof(keys[0])];
    bool found[sizeof(keys) / sizeof(keys[0])] = {};

    const QByteArray text = readSmallFile(root + QStringLiteral("/proc/cpuinfo"), 4 << 20);
    const QList<QByteArray> lines = text.split('\n');
    for (const QByteArray &line : lines) {
        const int colon = line.indexOf(':');
        if (colon < 0)
            continue;
        // Keys and values are trimmed, so spaces or tabs around the colon do not matter.
        const QByteArray key = line.left(colon).trimmed();
        for (int i = 0; i < nkeys; ++i) {
            // Only the first occurrence counts, so a key repeated for each core contributes once.
            if (!found[i] && key == keys[i]) {
                found[i] = true;
                values[i] = line.mid(colon + 1).trimmed();
            }
        }
    }
    QByteArray out;
    for (int i = 0; i < nkeys; ++i)
        out += values[i];
    return out;
}

QByteArray readMachineId(const QString &root)
{
    // The D-Bus copy is read only when the first file is absent or blank.
    QByteArray id = readSmallFile(root + QStringLiteral("/etc/machine-id"), 256).trimmed();
    if (id.isEmpty())
        id = readSmallFile(root + QStringLiteral("/var/lib/dbus/machine-id"), 256).trimmed();
    return id;
}

} // namespace

LmDeviceParts lmReadDeviceParts(const QString &root, LmCpuSource cpu)
{
    // Trailing slashes are removed so root joins the fixed paths with one slash: "/" becomes empty
    // and "/some/tree/" becomes "/some/tree".
    QString base = root;
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    const bool live = base.isEmpty(); // "/" is this machine: ask the adapters themselves

    LmDeviceParts parts;
    // In a fake tree the kernel query is skipped, since it would describe this machine's adapters,
    // not the tree's.
    parts.adapters = readAdapters(base, live);
#ifdef LM_HAVE_CPUID
    if (cpu == LmCpuSource::Auto)
        parts.processor = readCpuid();
#endif
    // Also reached when CPUID gives nothing or when ProcCpuinfo was asked for.
    if (parts.processor.isEmpty())
        parts.processor = readProcCpuinfo(base);
    parts.machine = readMachineId(base);
    return parts;
}

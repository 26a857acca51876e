#ifndef LMDEVICEINFO_H
#define LMDEVICEINFO_H

// Internal: the machine facts that the device id is made of. Only sources
// that stay put are read, so that a VPN, bridge or container adapter coming
// and going, a USB network stick being plugged in or a laptop being docked
// keeps the id.

#include <QByteArray>
#include <QString>

struct LmDeviceParts
{
    // Hex of the permanent hardware addresses of the built-in network
    // adapters (those with a bus device that is not USB and neither is, nor
    // sits below, a device marked removable), sorted by name.
    QByteArray adapters;
    // Processor vendor and brand (CPUID on x86, else /proc/cpuinfo).
    QByteArray processor;
    // The installation's machine id (/etc/machine-id).
    QByteArray machine;
};

enum class LmCpuSource {
    Auto,       // CPUID where the processor has it, else /proc/cpuinfo
    ProcCpuinfo // always <root>/proc/cpuinfo
};

// Reads the parts below root ("/" for this machine; tests pass a fake tree
// holding sys/class/net, proc/cpuinfo and etc/machine-id).
LmDeviceParts lmReadDeviceParts(const QString &root = QStringLiteral("/"),
                                LmCpuSource cpu = LmCpuSource::Auto);

#endif // LMDEVICEINFO_H

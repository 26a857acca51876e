// LmFTClient upload and download over 127.0.0.1 beside a plain TCP copy of
// the same bytes with socat, in the same run.
// Usage: bench_ftclient [--mib N] [--runs R]   (default: 16 MiB, 3 runs)
//
// The transfer task copies in 1024-byte blocks: uploads write 1024 bytes per
// request; downloads read 1024 bytes from a buffered device, which asks the
// host for 16384 bytes per request (Qt's read-ahead). Both are shown, with
// socat at the same block sizes.
#include <lmsvce/lmftclient.h>

#include "lmtestfthost.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

const int Block = 1024;

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// Seconds for one run, or a negative value when the copy went wrong.
double uploadOnce(LmTestFTHost& host, const QByteArray& data, int run)
{
    // A new name each run, so the host starts from nothing.
    QByteArray payload = data;
    payload[0] = char(run);
    const QString hashid = LmTestFTHost::hashidOf(payload);
    QElapsedTimer t;
    t.start();
    LmFTClient client(QStringLiteral("bench"), QStringLiteral("bench"), hashid, host.address());
    if (!client.open(QIODevice::ReadWrite))
        return -1;
    for (int i = 0; i < payload.size(); i += Block) {
        const int n = std::min(Block, payload.size() - i);
        if (client.write(payload.constData() + i, n) != n)
            return -1;
    }
    if (!client.finish())
        return -1;
    client.close();
    const double s = t.nsecsElapsed() / 1e9;
    if (host.fileData(hashid) != payload)
        return -1;
    host.removeFile(hashid);
    return s;
}

double downloadOnce(LmTestFTHost& host, const QString& hashid, const QByteArray& data,
                    QIODevice::OpenMode mode)
{
    QByteArray got(data.size(), Qt::Uninitialized);
    QElapsedTimer t;
    t.start();
    LmFTClient client(QStringLiteral("bench"), QStringLiteral("bench"), hashid, host.address());
    if (!client.open(mode))
        return -1;
    qint64 total = 0;
    while (total < data.size()) {
        const qint64 n = client.read(got.data() + total, std::min<qint64>(Block, data.size() - total));
        if (n <= 0)
            return -1;
        total += n;
    }
    client.close();
    const double s = t.nsecsElapsed() / 1e9;
    return got == data ? s : -1;
}

// socat from a file to a socat listener writing a file, both at blockSize.
double socatOnce(const QString& src, const QString& dst, int blockSize)
{
    const quint16 port = freePort();
    const QString b = QStringLiteral("-b%1").arg(blockSize);
    QProcess receiver;
    receiver.start(QStringLiteral("socat"),
                   {QStringLiteral("-u"), b,
                    QStringLiteral("TCP-LISTEN:%1,bind=127.0.0.1,reuseaddr").arg(port),
                    QStringLiteral("CREATE:%1").arg(dst)});
    if (!receiver.waitForStarted(5000))
        return -1;
    QElapsedTimer t;
    t.start();
    QProcess sender;
    sender.start(QStringLiteral("socat"),
                 {QStringLiteral("-u"), b, QStringLiteral("OPEN:%1").arg(src),
                  QStringLiteral("TCP:127.0.0.1:%1,retry=200,interval=0.005").arg(port)});
    if (!sender.waitForFinished(60000) || !receiver.waitForFinished(60000))
        return -1;
    const double s = t.nsecsElapsed() / 1e9;
    if (sender.exitCode() != 0 || receiver.exitCode() != 0)
        return -1;
    return QFileInfo(dst).size() == QFileInfo(src).size() ? s : -1;
}

struct Row
{
    const char* name;
    std::function<double(int)> run;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    int mib = 16;
    int runs = 3;
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--mib"))
            mib = std::max(1, args.at(i + 1).toInt());
        else if (args.at(i) == QLatin1String("--runs"))
            runs = std::max(1, args.at(i + 1).toInt());
    }

    QByteArray data(mib << 20, Qt::Uninitialized);
    QRandomGenerator gen(42);
    gen.fillRange(reinterpret_cast<quint32*>(data.data()), data.size() / 4);

    QTemporaryDir dir;
    const QString src = dir.filePath(QStringLiteral("src.bin"));
    const QString dst = dir.filePath(QStringLiteral("dst.bin"));
    {
        QFile f(src);
        if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size()) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(src));
            return 1;
        }
    }

    LmTestFTHost host;
    if (!host.start()) {
        std::fprintf(stderr, "cannot start the loopback host\n");
        return 1;
    }
    const QString hashid = LmTestFTHost::hashidOf(data);
    host.putFile(hashid, data);

    const Row rows[] = {
        {"socat copy, 1024-byte blocks", [&](int) { return socatOnce(src, dst, Block); }},
        {"socat copy, 16384-byte blocks", [&](int) { return socatOnce(src, dst, 16384); }},
        {"LmFTClient upload, 1024-byte writes", [&](int r) { return uploadOnce(host, data, r); }},
        {"LmFTClient download, 1024-byte reads (16384 per request)",
         [&](int) { return downloadOnce(host, hashid, data, QIODevice::ReadOnly); }},
        {"LmFTClient download, 1024 bytes per request (unbuffered)",
         [&](int) { return downloadOnce(host, hashid, data, QIODevice::ReadOnly | QIODevice::Unbuffered); }},
    };

    std::printf("%d MiB over 127.0.0.1, median of %d runs (loopback host in-process, socat as two processes)\n",
                mib, runs);
    std::printf("%-60s %10s %10s\n", "", "seconds", "MiB/s");
    int status = 0;
    for (const Row& row : rows) {
        std::vector<double> times;
        for (int r = 0; r < runs; ++r) {
            const double s = row.run(r + 1);
            if (s < 0) {
                times.clear();
                break;
            }
            times.push_back(s);
        }
        if (times.empty()) {
            std::printf("%-60s %10s\n", row.name, "failed");
            status = 1;
            continue;
        }
        const double s = median(times);
        std::printf("%-60s %10.3f %10.1f\n", row.name, s, mib / s);
        std::fflush(stdout);
    }
    return status;
}

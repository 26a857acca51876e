// LmUpdateManager fetching and verifying one file from the loopback HTTP
// server, beside `curl -o` followed by md5sum on the same file, in the same
// run. The file is listed as an installer, so a passed digest check shows as
// one launchInstaller signal.
// Usage: bench_update [--mib N] [--runs R]   (default: 256 MiB, 3 runs)
#include "lmtesthttpserver.h"
#include "lmupdatemanager.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Seconds for one fetch and check, or a negative value when it failed.
double managerOnce(const QString& url, const QString& local)
{
    // Removes any file left at local by an earlier run, so each run starts without it.
    QFile::remove(local);
    LmUpdateManager manager;
    int launched = 0;
    bool finished = false;
    QEventLoop loop;
    // The check response goes straight into startUpdate, so check and download both happen inside
    // this one event loop.
    QObject::connect(&manager, &LmUpdateManager::checkResponse, &manager, &LmUpdateManager::startUpdate);
    QObject::connect(&manager, &LmUpdateManager::launchInstaller, [&launched]() { ++launched; });
    QObject::connect(&manager, &LmUpdateManager::checkFinished, [&finished]() { finished = true; });
    // The loop quits only after checkFinished has been seen and the manager reports idle; both
    // signals run this test, so whichever arrives last ends the loop.
    auto check = [&]() {
        if (finished && manager.isIdle())
            loop.quit();
    };
    // Queued, so the test runs after the emitting code has returned and isIdle() is read at that
    // point.
    QObject::connect(&manager, &LmUpdateManager::updateFinished, &loop, check, Qt::QueuedConnection);
    QObject::connect(&manager, &LmUpdateManager::checkFinished, &loop, check, Qt::QueuedConnection);
    QElapsedTimer timer;
    timer.start();
    manager.checkUpdate(url);
    loop.exec();
    const double seconds = timer.nsecsElapsed() / 1e9;
    // A run counts only when launchInstaller fired exactly once, which for this listed installer
    // marks a passed digest check.
    return launched == 1 ? seconds : -1;
}

double curlOnce(const QString& url, const QString& out, const QString& md5)
{
    QFile::remove(out);
    QElapsedTimer timer;
    timer.start();
    // The timed span covers the curl download and then md5sum; a nonzero curl exit fails the run.
    if (QProcess::execute("curl", {"-s", "-o", out, url}) != 0)
        return -1;
    QProcess sum;
    sum.start("md5sum", {out});
    sum.waitForFinished(-1);
    const double seconds = timer.nsecsElapsed() / 1e9;
    // md5sum prints the hex digest first, so a prefix match against the expected digest is the
    // check.
    return sum.readAllStandardOutput().startsWith(md5.toLatin1()) ? seconds : -1;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName("calvorn");
    QCoreApplication::setApplicationName("lmupdate");
    int mib = 256, runs = 3;
    const QStringList args = app.arguments();
    // Stopping at i + 1 < size means a flag given last, with no value, is ignored.
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == "--mib")
            mib = args[i + 1].toInt();
        else if (args[i] == "--runs")
            runs = args[i + 1].toInt();
    }
    // Clears the proxy variables, so neither curl nor the manager is routed through a proxy taken
    // from the environment.
    for (const char* proxy : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
        qunsetenv(proxy);

    QTemporaryDir work;
    // Set before writableLocation is called, so the AppDataLocation path, and with it local, falls
    // inside the temporary directory.
    qputenv("XDG_DATA_HOME", QFile::encodeName(work.path() + "/data"));
    const QString local = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/download/big.bin";

    // Widening to qsizetype before the shift keeps large sizes from overflowing int; 256 gives
    // 268435456 bytes.
    QByteArray data(qsizetype(mib) << 20, Qt::Uninitialized);
    QRandomGenerator(7).fillRange(reinterpret_cast<quint32*>(data.data()), data.size() / 4);
    const QString md5 = QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());

    LmTestHttpServer server;
    if (!server.start()) {
        std::fprintf(stderr, "server did not start\n");
        return 1;
    }
    server.setFile("/big.bin", data);
    // The listing names big.bin as an installer with its MD5, which is the digest the manager
    // checks.
    server.setFile("/update.xml", "<update><file type=\"installer\" md5=\"" + md5.toLatin1() + "\" url=\""
                                      + server.url("/big.bin").toLatin1() + "\"/></update>");

    std::vector<double> ours, reference;
    // Each run times the manager and then curl back to back; one failure on either side ends the
    // program with status 1.
    for (int r = 0; r < runs; ++r) {
        const double a = managerOnce(server.url("/update.xml"), local);
        const double b = curlOnce(server.url("/big.bin"), work.path() + "/curl.bin", md5);
        if (a < 0 || b < 0) {
            std::fprintf(stderr, "run %d failed (manager %.3f, curl %.3f)\n", r, a, b);
            return 1;
        }
        ours.push_back(a);
        reference.push_back(b);
    }
    QFile::remove(local);
    QFile::remove(work.path() + "/curl.bin");

    const double mo = median(ours), mr = median(reference);
    std::printf("fetch and verify %d MiB over 127.0.0.1, median of %d runs\n", mib, runs);
    std::printf("  LmUpdateManager      %7.3f s  %7.1f MiB/s\n", mo, mib / mo);
    std::printf("  curl -o + md5sum     %7.3f s  %7.1f MiB/s\n", mr, mib / mr);
    // The exit status stays 0 even when the ratio is over 1.50; only the printed word changes.
    std::printf("  ratio %.2f (limit 1.50): %s\n", mo / mr, mo / mr <= 1.5 ? "ok" : "over");
    return 0;
}

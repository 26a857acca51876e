/*
 * Times one file copy through two socat processes over a loopback TCP port, the reference for the
 * transfer benchmarks. freePort takes a port the system picks, and socatOnce starts a listener
 * writing dst before it starts the clock and a sender reading src. It returns seconds, or -1 on a
 * start or finish timeout, a nonzero exit, or copies of unequal size.
 */
#ifndef LMBENCHSOCAT_H
#define LMBENCHSOCAT_H

// The socat reference copy of the transfer benchmarks.

#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>

inline quint16 freePort()
{
    QTcpServer probe;
    // Port 0 lets the system choose a free port; the probe closes when it goes out of scope.
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// socat from a file to a socat listener writing a file, both at blockSize.
inline double socatOnce(const QString& src, const QString& dst, int blockSize)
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
    // The receiver may not be listening yet, so the sender retries its connection up to 200 times
    // at 5 ms intervals.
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

#endif // LMBENCHSOCAT_H

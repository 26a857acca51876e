// LmFTClient upload and download over 127.0.0.1 beside a plain TCP copy of
// the same bytes with socat, in the same run.
// Usage: bench_ftclient [--mib N] [--runs R]   (default: 16 MiB, 3 runs)
//
// The transfer task copies in 1024-byte blocks: uploads write 1024 bytes per
// request; downloads read 1024 bytes from a buffered device, which asks the
// host for 16384 bytes per request (Qt's read-ahead). Both are shown, with
// socat at the same block sizes.
//
// Every write is one request and one reply, so an upload pays a loopback
// round trip per block where socat streams. Two more rows separate the
// parts: the client uploading to a bare responder on plain blocking sockets
// (the client's own cost, without the test host's event loop), and plain
// blocking sockets making the same exchange with that responder (the floor
// for any client of this protocol).
#include <lmsvce/lmftclient.h>

#include "lmftmessage.pb.h"
#include "lmtestfthost.h"
#include "lmbenchargs.h"
#include "lmbenchsocat.h"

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
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const int Block = 1024;

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}


// Uploads data in 1024-byte writes as the transfer task does.
bool clientUpload(const QString& hashid, const QString& host, const QByteArray& data)
{
    LmFTClient client(QStringLiteral("bench"), QStringLiteral("bench"), hashid, host);
    if (!client.open(QIODevice::ReadWrite))
        return false;
    for (int i = 0; i < data.size(); i += Block) {
        const int n = std::min(Block, data.size() - i);
        if (client.write(data.constData() + i, n) != n)
            return false;
    }
    if (!client.finish())
        return false;
    client.close();
    return true;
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
    if (!clientUpload(hashid, host.address(), payload))
        return -1;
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


bool readFull(int fd, char* p, size_t n)
{
    while (n > 0) {
        const ssize_t r = ::read(fd, p, n);
        if (r <= 0)
            return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

bool writeFull(int fd, const char* p, size_t n)
{
    while (n > 0) {
        const ssize_t r = ::write(fd, p, n);
        if (r <= 0)
            return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

std::string frameOf(int type, const google::protobuf::Message* message)
{
    const std::string body = message ? message->SerializeAsString() : std::string();
    std::string out(4, '\0');
    out[0] = char((body.size() + 2) >> 8);
    out[1] = char((body.size() + 2) & 0xff);
    out[2] = char(type >> 8);
    out[3] = char(type & 0xff);
    return out + body;
}

// Reads one frame; the type, or -1 at the end of the stream.
int readFrame(int fd, std::string* body)
{
    unsigned char len[2];
    if (!readFull(fd, reinterpret_cast<char*>(len), 2))
        return -1;
    std::string frame((len[0] << 8) | len[1], '\0');
    if (frame.size() < 2 || !readFull(fd, &frame[0], frame.size()))
        return -1;
    *body = frame.substr(2);
    return (quint8(frame[0]) << 8) | quint8(frame[1]);
}

// Answers the open, write and finish requests of one connection on plain
// blocking sockets, on a thread of its own, until the client hangs up.
class BareResponder
{
public:
    BareResponder()
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&sa), len) != 0
                || ::listen(m_listen, 1) != 0
                || ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
            return;
        m_port = ntohs(sa.sin_port);
        m_thread = std::thread([this]() { serve(); });
    }

    ~BareResponder()
    {
        if (m_listen >= 0)
            ::shutdown(m_listen, SHUT_RDWR);
        if (m_thread.joinable())
            m_thread.join();
        if (m_listen >= 0)
            ::close(m_listen);
    }

    quint16 port() const { return m_port; }
    qint64 received() const { return m_received; }

private:
    void serve()
    {
        const int fd = ::accept(m_listen, nullptr, nullptr);
        if (fd < 0)
            return;
        std::string body;
        for (;;) {
            const int type = readFrame(fd, &body);
            std::string reply;
            if (type == LM_FT_OPEN_REQUEST) {
                reply = frameOf(LM_FT_OPEN_RESPONSE, nullptr);
            } else if (type == LM_FT_WRITE_REQUEST) {
                LmFTWriteRequest request;
                request.ParseFromString(body);
                LmFTWriteResponse response;
                response.set_size(int(request.data().size()));
                m_received += qint64(request.data().size());
                reply = frameOf(LM_FT_WRITE_RESPONSE, &response);
            } else if (type == LM_FT_FINISH_REQUEST) {
                reply = frameOf(LM_FT_FINISH_RESPONSE, nullptr);
            } else {
                break;
            }
            if (!writeFull(fd, reply.data(), reply.size()))
                break;
        }
        ::close(fd);
    }

    int m_listen = -1;
    quint16 m_port = 0;
    qint64 m_received = 0;
    std::thread m_thread;
};

double bareUploadOnce(const QByteArray& data)
{
    BareResponder responder;
    if (responder.port() == 0)
        return -1;
    QElapsedTimer t;
    t.start();
    if (!clientUpload(QStringLiteral("ab"), QStringLiteral("127.0.0.1:%1").arg(responder.port()), data))
        return -1;
    return t.nsecsElapsed() / 1e9;
}

// The same exchange from plain blocking sockets: one prepared 1024-byte
// write request and its reply per block.
double bareSocketsOnce(const QByteArray& data)
{
    BareResponder responder;
    if (responder.port() == 0)
        return -1;
    LmFTWriteRequest request;
    request.set_data(data.constData(), Block);
    const std::string frame = frameOf(LM_FT_WRITE_REQUEST, &request);
    const std::string open = frameOf(LM_FT_OPEN_REQUEST, nullptr);
    QElapsedTimer t;
    t.start();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(responder.port());
    bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    std::string body;
    ok = ok && writeFull(fd, open.data(), open.size()) && readFrame(fd, &body) == LM_FT_OPEN_RESPONSE;
    for (int i = 0; ok && i < data.size(); i += Block)
        ok = writeFull(fd, frame.data(), frame.size()) && readFrame(fd, &body) == LM_FT_WRITE_RESPONSE;
    if (fd >= 0)
        ::close(fd);
    return ok ? t.nsecsElapsed() / 1e9 : -1;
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
    const int mib = lmBenchOption(args, "--mib", 16);
    const int runs = lmBenchOption(args, "--runs", 3);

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
        {"LmFTClient upload to a bare responder", [&](int) { return bareUploadOnce(data); }},
        {"plain sockets, same requests to the bare responder", [&](int) { return bareSocketsOnce(data); }},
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

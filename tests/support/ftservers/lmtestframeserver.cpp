#include "lmtestframeserver.h"

#include <condition_variable>

#include <lmsvce/lmmsgframe.h>

#include <QHostAddress>
#include <QSemaphore>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <google/protobuf/message.h>

#include <memory>
#include <string>

namespace {

LmTestFault makeFault(LmTestFault::Action action, int request, qint64 value,
                      const QByteArray& bytes = QByteArray())
{
    LmTestFault f;
    f.action = action;
    f.request = request;
    f.value = value;
    f.bytes = bytes;
    return f;
}

} // namespace

LmTestFault LmTestFault::replyValue(int request, qint64 value)
{
    return makeFault(ReplyValue, request, value);
}

LmTestFault LmTestFault::replyType(int request, int type)
{
    return makeFault(ReplyType, request, type);
}

LmTestFault LmTestFault::rawReply(int request, const QByteArray& bytes)
{
    return makeFault(RawReply, request, 0, bytes);
}

LmTestFault LmTestFault::rawBefore(int request, const QByteArray& bytes)
{
    return makeFault(RawBefore, request, 0, bytes);
}

LmTestFault LmTestFault::close(int request)
{
    return makeFault(Close, request, 0);
}

LmTestFault LmTestFault::cutReply(int request, int bytes)
{
    return makeFault(CutReply, request, bytes);
}

LmTestFault LmTestFault::closeAfterData(qint64 bytes)
{
    return makeFault(CloseAfterData, 0, bytes);
}

LmTestFault LmTestFault::drip(int request, int intervalMsecs, const QByteArray& bytes)
{
    return makeFault(Drip, request, intervalMsecs, bytes);
}

LmTestFault LmTestFault::repeat(int request, int intervalMsecs, const QByteArray& bytes)
{
    return makeFault(Repeat, request, intervalMsecs, bytes);
}

LmTestFault LmTestFault::flood(int request, qint64 total, const QByteArray& bytes)
{
    return makeFault(Flood, request, total, bytes);
}

class LmTestFrameServer::Thread : public QThread
{
public:
    explicit Thread(LmTestFrameServer* owner) : owner(owner) {}
    using QThread::exec;

    // The listening socket is set up (std:: primitives, which
    // ThreadSanitizer follows, unlike Qt 5's semaphore).
    void setReady()
    {
        std::lock_guard<std::mutex> lock(readyMutex);
        isReady = true;
        readyCondition.notify_all();
    }
    void waitReady()
    {
        std::unique_lock<std::mutex> lock(readyMutex);
        readyCondition.wait(lock, [this]() { return isReady; });
    }

protected:
    void run() override { owner->run(); }

private:
    LmTestFrameServer* owner;
    std::mutex readyMutex;
    std::condition_variable readyCondition;
    bool isReady = false;
};

struct LmTestFrameServer::Connection
{
    int id = 0;
    QTcpSocket* socket = nullptr;
    LmRecvBuffer receiver;
    bool closing = false;
    // A Flood fault under way: one block of repeated bytes, and what is
    // still to go.
    QByteArray floodBlock;
    qint64 floodLeft = 0;
};

LmTestFrameServer::LmTestFrameServer()
    : m_thread(nullptr), m_server(nullptr), m_port(0), m_wantedPort(0), m_listening(false),
      m_connections(0), m_open(0), m_maxOpen(0), m_invalidFrames(0), m_flooded(0)
{
}

LmTestFrameServer::~LmTestFrameServer()
{
    // Subclasses stop the server in their own destructors, before their
    // handlers go away; this only catches a base used on its own.
    stop();
}

bool LmTestFrameServer::start(quint16 port)
{
    if (m_thread)
        return m_listening;
    m_wantedPort = port;
    m_thread = new Thread(this);
    m_thread->start();
    m_thread->waitReady();
    if (!m_listening)
        stop();
    return m_listening;
}

void LmTestFrameServer::stop()
{
    if (!m_thread)
        return;
    m_thread->quit();
    m_thread->wait();
    delete m_thread;
    m_thread = nullptr;
    m_listening = false;
}

void LmTestFrameServer::dropConnections()
{
    if (!isRunning())
        return;
    QMetaObject::invokeMethod(m_server, [this]() {
        const QList<Connection*> open = m_sockets.values();
        for (Connection* c : open)
            closeConnection(c);
    }, Qt::BlockingQueuedConnection);
}

bool LmTestFrameServer::isRunning() const
{
    return m_thread && m_listening;
}

quint16 LmTestFrameServer::port() const
{
    return m_port;
}

QString LmTestFrameServer::address() const
{
    return QStringLiteral("127.0.0.1:%1").arg(m_port);
}

void LmTestFrameServer::run()
{
    QTcpServer server;
    m_server = &server;
    m_listening = server.listen(QHostAddress::LocalHost, m_wantedPort);
    m_port = m_listening ? server.serverPort() : 0;
    QObject::connect(&server, &QTcpServer::newConnection, &server, [this]() { accept(); });
    m_thread->setReady();
    if (m_listening)
        m_thread->exec();
    server.close();
    const QList<Connection*> open = m_sockets.values();
    for (Connection* c : open) {
        QObject::disconnect(c->socket, nullptr, nullptr, nullptr);
        c->socket->abort();
        delete c->socket;
        std::lock_guard<std::mutex> lock(mutex);
        connectionClosed(c->id);
        --m_open;
    }
    m_sockets.clear();
    qDeleteAll(m_all);
    m_all.clear();
    m_server = nullptr;
}

void LmTestFrameServer::accept()
{
    while (QTcpSocket* socket = m_server->nextPendingConnection()) {
        Connection* c = new Connection;
        c->socket = socket;
        {
            std::lock_guard<std::mutex> lock(mutex);
            c->id = ++m_connections;
            m_maxOpen = qMax(m_maxOpen, ++m_open);
        }
        m_sockets.insert(socket, c);
        // Connections are freed when the server thread ends: a handler may
        // still be working on one when its socket reports the disconnection.
        m_all.append(c);
        QObject::connect(socket, &QTcpSocket::bytesWritten, m_server, [this, socket]() {
            if (Connection* c = m_sockets.value(socket))
                pumpFlood(c);
        });
        QObject::connect(socket, &QTcpSocket::readyRead, m_server, [this, socket]() {
            if (Connection* c = m_sockets.value(socket))
                receive(c);
        });
        QObject::connect(socket, &QTcpSocket::disconnected, m_server, [this, socket]() {
            Connection* gone = m_sockets.take(socket);
            if (!gone)
                return;
            gone->closing = true;
            {
                std::lock_guard<std::mutex> lock(mutex);
                connectionClosed(gone->id);
                --m_open;
            }
            socket->deleteLater();
        });
    }
}

void LmTestFrameServer::receive(Connection* c)
{
    while (!c->closing && c->receiver.read(c->socket, false) == 1) {
        const QByteArray frame(c->receiver.buffer(), c->receiver.size());
        c->receiver.clear();
        if (frame.size() < 2) {
            std::lock_guard<std::mutex> lock(mutex);
            ++m_invalidFrames;
            continue;
        }
        dispatch(c, LmMsgFrame::readUInt16(frame.constData()), frame.mid(2));
    }
}

void LmTestFrameServer::dispatch(Connection* c, int type, const QByteArray& body)
{
    std::unique_lock<std::mutex> lock(mutex);
    m_requests.append(Request{c->id, type, body});
    LmTestFault fault;
    bool fired = false;
    if (LmTestFault* f = takeFault(type, false)) {
        fault = *f;
        fired = true;
        consumeFault(f);
    }
    if (fired && fault.action == LmTestFault::Close) {
        lock.unlock();
        closeConnection(c);
        return;
    }
    if (fired && fault.action == LmTestFault::RawReply) {
        lock.unlock();
        send(c, fault.bytes);
        return;
    }
    if (fired && fault.action == LmTestFault::Repeat) {
        lock.unlock();
        repeat(c, fault.bytes, int(fault.value));
        return;
    }
    if (fired && fault.action == LmTestFault::Flood) {
        lock.unlock();
        startFlood(c, fault.bytes, fault.value);
        return;
    }
    Reply reply;
    handle(c->id, type, body, reply,
           fired && fault.action == LmTestFault::ReplyValue ? &fault : nullptr);
    lock.unlock();

    const bool dripping = fired && fault.action == LmTestFault::Drip;
    if (dripping && (!fault.bytes.isEmpty() || !reply.send)) {
        drip(c, fault.bytes, int(fault.value), reply.close);
        return;
    }
    if (!reply.send) {
        if (fired && fault.action == LmTestFault::RawBefore)
            send(c, fault.bytes);
        if (reply.close)
            closeConnection(c);
        return;
    }
    int replyType = reply.type;
    if (fired && fault.action == LmTestFault::ReplyType)
        replyType = int(fault.value);
    QByteArray out = frame(replyType, reply.body);
    if (fired && fault.action == LmTestFault::RawBefore)
        out.prepend(fault.bytes);
    if (fired && fault.action == LmTestFault::CutReply) {
        send(c, out.left(int(fault.value)));
        closeConnection(c);
        return;
    }
    if (dripping) {
        drip(c, out, int(fault.value), reply.close);
        return;
    }
    send(c, out);
    if (reply.close)
        closeConnection(c);
}

void LmTestFrameServer::send(Connection* c, const QByteArray& bytes)
{
    if (c->closing)
        return;
    c->socket->write(bytes);
    // Out now rather than on the next turn of the event loop: the client
    // is blocked waiting for it.
    c->socket->flush();
}

// The timers belong to the socket, so they end with the connection.
void LmTestFrameServer::drip(Connection* c, const QByteArray& bytes, int intervalMsecs, bool close)
{
    QTimer* timer = new QTimer(c->socket);
    timer->setInterval(intervalMsecs);
    auto sent = std::make_shared<int>(0);
    QObject::connect(timer, &QTimer::timeout, timer, [this, c, bytes, close, sent, timer]() {
        if (*sent < bytes.size())
            send(c, bytes.mid((*sent)++, 1));
        if (*sent >= bytes.size() || c->closing) {
            timer->stop();
            if (close)
                closeConnection(c);
        }
    });
    timer->start();
}

void LmTestFrameServer::repeat(Connection* c, const QByteArray& bytes, int intervalMsecs)
{
    QTimer* timer = new QTimer(c->socket);
    timer->setInterval(intervalMsecs);
    QObject::connect(timer, &QTimer::timeout, timer, [this, c, bytes, timer]() {
        if (c->closing)
            timer->stop();
        else
            send(c, bytes);
    });
    timer->start();
}

void LmTestFrameServer::startFlood(Connection* c, const QByteArray& bytes, qint64 total)
{
    if (bytes.isEmpty())
        return;
    c->floodBlock.clear();
    while (c->floodBlock.size() < 64 * 1024)
        c->floodBlock += bytes;
    c->floodLeft = total;
    pumpFlood(c);
}

// Writes while little is queued, so that the server itself holds only a few
// blocks whatever the client does; the next block goes when these are out.
void LmTestFrameServer::pumpFlood(Connection* c)
{
    while (!c->closing && c->floodLeft > 0 && c->socket->bytesToWrite() < 4 * c->floodBlock.size()) {
        const int n = int(qMin<qint64>(c->floodLeft, c->floodBlock.size()));
        c->socket->write(c->floodBlock.constData(), n);
        c->floodLeft -= n;
        std::lock_guard<std::mutex> lock(mutex);
        m_flooded += n;
    }
}

void LmTestFrameServer::closeConnection(Connection* c)
{
    if (c->closing)
        return;
    c->closing = true;
    // Sends what is queued, then closes; the disconnected handler cleans up.
    c->socket->disconnectFromHost();
}

LmTestFault* LmTestFrameServer::takeFault(int type, bool dataFault)
{
    for (LmTestFault& f : m_faults) {
        if ((f.action == LmTestFault::CloseAfterData) != dataFault)
            continue;
        if (f.request != 0 && f.request != type)
            continue;
        if (f.skip > 0) {
            --f.skip;
            return nullptr;
        }
        return &f;
    }
    return nullptr;
}

void LmTestFrameServer::consumeFault(LmTestFault* fault)
{
    if (fault->times < 0)
        return;
    if (--fault->times > 0)
        return;
    for (int i = 0; i < m_faults.size(); ++i) {
        if (&m_faults[i] == fault) {
            m_faults.removeAt(i);
            return;
        }
    }
}

void LmTestFrameServer::addFault(const LmTestFault& fault)
{
    std::lock_guard<std::mutex> lock(mutex);
    m_faults.append(fault);
}

void LmTestFrameServer::clearFaults()
{
    std::lock_guard<std::mutex> lock(mutex);
    m_faults.clear();
}

int LmTestFrameServer::faultCount() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return m_faults.size();
}

int LmTestFrameServer::connectionCount() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return m_connections;
}

int LmTestFrameServer::openConnections() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return m_open;
}

int LmTestFrameServer::maxOpenConnections() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return m_maxOpen;
}

QList<LmTestFrameServer::Request> LmTestFrameServer::requests() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return m_requests;
}

int LmTestFrameServer::requestCount(int type) const
{
    std::lock_guard<std::mutex> lock(mutex);
    int n = 0;
    for (const Request& r : m_requests) {
        if (type == 0 || r.type == type)
            ++n;
    }
    return n;
}

int LmTestFrameServer::invalidFrameCount() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return m_invalidFrames;
}

qint64 LmTestFrameServer::floodedBytes() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return m_flooded;
}

void LmTestFrameServer::clearRequests()
{
    std::lock_guard<std::mutex> lock(mutex);
    m_requests.clear();
    m_invalidFrames = 0;
}

QByteArray LmTestFrameServer::frame(int type, const QByteArray& body)
{
    const char typeBytes[] = {char((type >> 8) & 0xff), char(type & 0xff)};
    return rawFrame(quint16(body.size() + 2), QByteArray(typeBytes, 2) + body);
}

QByteArray LmTestFrameServer::frame(int type, const google::protobuf::Message& message)
{
    return frame(type, serialize(message));
}

QByteArray LmTestFrameServer::rawFrame(quint16 length, const QByteArray& rest)
{
    QByteArray out;
    out.append(char(length >> 8));
    out.append(char(length & 0xff));
    out.append(rest);
    return out;
}

QByteArray LmTestFrameServer::serialize(const google::protobuf::Message& message)
{
    // Partial: a test may want to send a message with a required field unset.
    std::string bytes;
    message.SerializePartialToString(&bytes);
    return QByteArray(bytes.data(), int(bytes.size()));
}

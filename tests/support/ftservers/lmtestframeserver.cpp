/*
 * A framed-protocol test server, plus two helpers. A listening thread (Thread, running run())
 * accepts connections through Listener. Each connection gets a Link and a LinkThread whose serve()
 * owns the socket and event loop. receive() cuts frames, and dispatch() logs each request, picks a
 * matching fault under mutex, and either acts on the fault or asks the subclass's handle() for a
 * Reply. Counters, the request log and faults are shared under mutex; the Link list and drop
 * hand-offs are shared under m_linkMutex. LmTestFullListener makes a port whose accept queue is
 * full, and LmTestResolver installs a host lookup driven by a shared State.
 */
#include "lmtestframeserver.h"

#include <condition_variable>

#include <lmsvce/lmftclient.h>
#include <lmsvce/lmmsgframe.h>

#include <QHostAddress>
#include <QSemaphore>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <google/protobuf/message.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Leaves skip at 0 and times at 1 from the defaults; each factory below sets only action, request,
// value and bytes.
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

LmTestFault LmTestFault::silence(int request)
{
    // An empty RawReply makes dispatch write nothing, and times -1 keeps consumeFault from ever
    // removing it.
    LmTestFault f = makeFault(RawReply, request, 0);
    f.times = -1;
    return f;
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
    // Request 0 lets takeFault match it against any request type.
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

// The listening thread; its hand-offs use std:: primitives, which
// ThreadSanitizer follows (unlike Qt 5's semaphore, mutex and QThread::wait).
class LmTestFrameServer::Thread : public QThread
{
public:
    explicit Thread(LmTestFrameServer* owner) : owner(owner) {}
    using QThread::exec;

    // The listening socket is set up.
    void setReady()
    {
        std::lock_guard<std::mutex> lock(readyMutex);
        isReady = true;
        readyCondition.notify_all();
    }
    void waitReady()
    {
        std::unique_lock<std::mutex> lock(readyMutex);
        // The predicate makes a setReady() that ran before this wait still count.
        readyCondition.wait(lock, [this]() { return isReady; });
    }
    // Called last by run() and by the joiner after wait(), so that what the
    // thread did happens before what the joiner does next.
    void handOver() { std::lock_guard<std::mutex> lock(readyMutex); }

protected:
    void run() override
    {
        owner->run();
        // Taken after run() returns, so the joiner's later handOver() orders everything the thread
        // did before the joiner goes on.
        handOver();
    }

private:
    LmTestFrameServer* owner;
    std::mutex readyMutex;
    std::condition_variable readyCondition;
    bool isReady = false;
};

class LmTestFrameServer::Listener : public QTcpServer
{
public:
    explicit Listener(LmTestFrameServer* owner) : owner(owner) {}

protected:
    // Each connection goes to a thread of its own, which makes its socket.
    void incomingConnection(qintptr descriptor) override { owner->accept(descriptor); }

private:
    LmTestFrameServer* owner;
};

// One accepted connection. The listening thread creates, joins and frees it;
// the fields below the line are shared under m_linkMutex.
struct LmTestFrameServer::Link
{
    int id = 0;
    // The descriptor from incomingConnection, which serve() turns into its socket.
    qintptr descriptor = -1;
    LinkThread* thread = nullptr;
    // ---
    // Single-shot timer on the connection's thread that closes the
    // connection when drop is set (null before and after its event loop).
    QTimer* dropper = nullptr;
    // Set by dropConnections; cleared by the dropper's timeout or by serve() on its way out.
    bool drop = false;
    // Set last by serve(); reapLinks(false) joins only links with this set.
    bool ended = false;
};

class LmTestFrameServer::LinkThread : public QThread
{
public:
    LinkThread(LmTestFrameServer* owner, Link* link) : owner(owner), link(link) {}
    using QThread::exec;

protected:
    // serve() ends under m_linkMutex, which the joiner takes after wait().
    void run() override { owner->serve(link); }

private:
    LmTestFrameServer* owner;
    Link* link;
};

struct LmTestFrameServer::Connection
{
    int id = 0;
    QTcpSocket* socket = nullptr;
    LmRecvBuffer receiver;
    // Once true, send, receive, drip, repeat and flood stop; closeConnection, the disconnected
    // handler or a failed setSocketDescriptor sets it.
    bool closing = false;
    // A Flood fault under way: one block of repeated bytes, and what is
    // still to go.
    QByteArray floodBlock;
    // Bytes of the Flood still to write; pumpFlood counts it down block by block.
    qint64 floodLeft = 0;
};

LmTestFrameServer::LmTestFrameServer()
    : m_thread(nullptr), m_port(0), m_wantedPort(0), m_listening(false),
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
    // A second start() while running does not restart; it reports the current state.
    if (m_thread)
        return m_listening;
    m_wantedPort = port;
    m_thread = new Thread(this);
    m_thread->start();
    // Returns once run() has tried to listen, so m_listening and m_port are written by then.
    m_thread->waitReady();
    if (!m_listening)
        stop();
    return m_listening;
}

void LmTestFrameServer::stop()
{
    if (!m_thread)
        return;
    // Ends exec() in run(), which then closes the listener and joins every connection thread
    // before the thread ends.
    m_thread->quit();
    m_thread->wait();
    m_thread->handOver();
    delete m_thread;
    m_thread = nullptr;
    m_listening = false;
}

// Links without a dropper (not yet serving or already ending) are skipped. The wait lasts until
// every drop is cleared, either by the timer on the link's thread or by serve() ending first.
void LmTestFrameServer::dropConnections()
{
    // Each connection's thread closes it and clears drop; one that ends
    // first clears it too.
    std::unique_lock<std::mutex> lock(m_linkMutex);
    for (Link* link : qAsConst(m_links)) {
        if (!link->dropper)
            continue;
        link->drop = true;
        // QTimer::start is a slot; the queued call runs it on the link's thread, where the timer
        // lives.
        QMetaObject::invokeMethod(link->dropper, "start", Qt::QueuedConnection);
    }
    m_linkChanged.wait(lock, [this]() {
        for (const Link* link : qAsConst(m_links)) {
            if (link->drop)
                return false;
        }
        return true;
    });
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
    // Created on this thread, so incomingConnection and accept() run here too.
    Listener server(this);
    m_listening = server.listen(QHostAddress::LocalHost, m_wantedPort);
    m_port = m_listening ? server.serverPort() : 0;
    // Signalled after m_listening and m_port are set, so start() reads their final values.
    m_thread->setReady();
    if (m_listening)
        m_thread->exec();
    server.close();
    // Quits and joins every connection thread before the listening thread ends.
    reapLinks(true);
}

void LmTestFrameServer::accept(qintptr descriptor)
{
    // Joins threads that have already ended, so finished connections do not pile up while the
    // server runs.
    reapLinks(false);
    Link* link = new Link;
    link->descriptor = descriptor;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Ids count from 1 and are never reused; m_open drops again at the end of serve().
        link->id = ++m_connections;
        m_maxOpen = qMax(m_maxOpen, ++m_open);
    }
    link->thread = new LinkThread(this, link);
    {
        std::lock_guard<std::mutex> lock(m_linkMutex);
        // Listed before its thread starts, so dropConnections and reapLinks see it from the start.
        m_links.append(link);
    }
    link->thread->start();
}

void LmTestFrameServer::reapLinks(bool all)
{
    // Joined outside m_linkMutex: serve() takes that mutex as its last step, so holding it while
    // waiting would deadlock.
    QList<Link*> done;
    {
        std::lock_guard<std::mutex> lock(m_linkMutex);
        for (Link* link : qAsConst(m_links)) {
            if (all || link->ended)
                done.append(link);
        }
    }
    if (done.isEmpty())
        return;
    // A quit before the connection's loop runs makes it return at once.
    if (all) {
        // Needed only for all: live connections would otherwise sit in exec() until their clients
        // disconnect.
        for (Link* link : qAsConst(done))
            link->thread->quit();
    }
    for (Link* link : qAsConst(done))
        link->thread->wait();
    std::lock_guard<std::mutex> lock(m_linkMutex);
    for (Link* link : qAsConst(done)) {
        m_links.removeOne(link);
        delete link->thread;
        delete link;
    }
}

// The connection's thread: its socket, timers and state live here.
void LmTestFrameServer::serve(Link* link)
{
    // Connection and socket live on this thread's stack, so every lambda's c is valid only until
    // serve() returns.
    Connection conn;
    Connection* c = &conn;
    c->id = link->id;
    QTcpSocket socket;
    c->socket = &socket;
    QTimer dropper;
    dropper.setSingleShot(true);
    dropper.setInterval(0);
    // Reads drop under the lock but closes outside it, then clears drop and wakes dropConnections
    // whether or not it closed anything.
    QObject::connect(&dropper, &QTimer::timeout, &dropper, [this, link, c]() {
        bool drop;
        {
            std::lock_guard<std::mutex> lock(m_linkMutex);
            drop = link->drop;
        }
        if (drop)
            closeConnection(c);
        std::lock_guard<std::mutex> lock(m_linkMutex);
        link->drop = false;
        m_linkChanged.notify_all();
    });
    // Each written chunk lets pumpFlood queue more, which is how a Flood keeps going.
    QObject::connect(&socket, &QTcpSocket::bytesWritten, &socket, [this, c]() { pumpFlood(c); });
    QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [this, c]() { receive(c); });
    // Marks closing before quitting, so nothing more is written to a socket the peer has left.
    QObject::connect(&socket, &QTcpSocket::disconnected, &socket, [link, c]() {
        c->closing = true;
        link->thread->quit();
    });
    {
        std::lock_guard<std::mutex> lock(m_linkMutex);
        // Published only after the timer's handler is connected, so dropConnections never starts
        // an unconnected timer.
        link->dropper = &dropper;
    }
    // On failure there is no event loop; the descriptor is closed by hand because no socket owns
    // it.
    if (socket.setSocketDescriptor(link->descriptor)) {
        link->thread->exec();
    } else {
        c->closing = true;
        ::close(int(link->descriptor));
    }
    {
        std::lock_guard<std::mutex> lock(m_linkMutex);
        // The dropper is about to go; clearing drop keeps a waiting dropConnections from blocking
        // on this link.
        link->dropper = nullptr;
        link->drop = false;
        m_linkChanged.notify_all();
    }
    // Drip and Repeat timers are children of the socket and go with it.
    QObject::disconnect(&socket, nullptr, nullptr, nullptr);
    // Aborted only after the handlers are gone, so its signals reach none of the lambdas.
    socket.abort();
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Runs with mutex held, as handle() does; m_open falls in the same critical section.
        connectionClosed(c->id);
        --m_open;
    }
    std::lock_guard<std::mutex> lock(m_linkMutex);
    // Set last, under the mutex the joiner takes after wait(), so reapLinks sees the whole of
    // serve() done.
    link->ended = true;
}

void LmTestFrameServer::receive(Connection* c)
{
    // Repeats while read() returns 1, taking buffer() as one frame each time, so several frames
    // arriving together are all handled.
    while (!c->closing && c->receiver.read(c->socket, false) == 1) {
        const QByteArray frame(c->receiver.buffer(), c->receiver.size());
        c->receiver.clear();
        // Frames of 0 or 1 bytes carry no type; they are counted and dropped.
        if (frame.size() < 2) {
            std::lock_guard<std::mutex> lock(mutex);
            ++m_invalidFrames;
            continue;
        }
        // The first two bytes are the type; the rest is the body.
        dispatch(c, LmMsgFrame::readUInt16(frame.constData()), frame.mid(2));
    }
}

void LmTestFrameServer::dispatch(Connection* c, int type, const QByteArray& body)
{
    std::unique_lock<std::mutex> lock(mutex);
    // Logged before any fault is checked, so requests that a Close or RawReply cuts short still
    // show in requests().
    m_requests.append(Request{c->id, type, body});
    LmTestFault fault;
    bool fired = false;
    // dataFault false leaves CloseAfterData faults for the subclass.
    if (LmTestFault* f = takeFault(type, false)) {
        // Copied first because consumeFault may remove it from m_faults, leaving f dangling.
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
    // handle() runs with mutex held; only a ReplyValue fault is passed to it.
    handle(c->id, type, body, reply,
           fired && fault.action == LmTestFault::ReplyValue ? &fault : nullptr);
    lock.unlock();

    const bool dripping = fired && fault.action == LmTestFault::Drip;
    // Drip sends its own bytes in place of the reply, or an empty sequence if the handler sends
    // nothing; an empty one stops on the first tick and closes if reply.close.
    if (dripping && (!fault.bytes.isEmpty() || !reply.send)) {
        drip(c, fault.bytes, int(fault.value), reply.close);
        return;
    }
    if (!reply.send) {
        // With no reply, RawBefore still sends its bytes.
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
    // value counts from the start of the frame: 3 sends the two length bytes and the first type
    // byte, then closes. A value past the end sends the whole frame.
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
    // sent is shared through the pointer because each copy of the lambda must see the same count
    // across ticks.
    QTimer* timer = new QTimer(c->socket);
    timer->setInterval(intervalMsecs);
    auto sent = std::make_shared<int>(0);
    QObject::connect(timer, &QTimer::timeout, timer, [this, c, bytes, close, sent, timer]() {
        // One byte per tick: a 6-byte frame at 10 ms goes out over six ticks, about 60 ms, and
        // closes on the sixth.
        if (*sent < bytes.size())
            send(c, bytes.mid((*sent)++, 1));
        // Also stops once closing is set; closeConnection returns at once then.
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
    // No limit on repeats; the first tick after closing is set stops the timer.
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
    // An empty pattern would never fill the block, so it sends nothing.
    if (bytes.isEmpty())
        return;
    c->floodBlock.clear();
    // Whole repeats up to at least 64 KiB: a 3-byte pattern gives 21846 repeats, 65538 bytes.
    while (c->floodBlock.size() < 64 * 1024)
        c->floodBlock += bytes;
    c->floodLeft = total;
    pumpFlood(c);
}

// Writes while little is queued, so that the server itself holds only a few
// blocks whatever the client does; the next block goes when these are out.
void LmTestFrameServer::pumpFlood(Connection* c)
{
    // With 65538-byte blocks, writing goes on while fewer than 262152 bytes are queued. The last
    // write may be shorter than a block, cutting a repeat part-way.
    while (!c->closing && c->floodLeft > 0 && c->socket->bytesToWrite() < 4 * c->floodBlock.size()) {
        const int n = int(qMin<qint64>(c->floodLeft, c->floodBlock.size()));
        c->socket->write(c->floodBlock.constData(), n);
        c->floodLeft -= n;
        std::lock_guard<std::mutex> lock(mutex);
        // Counted under mutex, where floodedBytes reads it.
        m_flooded += n;
    }
}

void LmTestFrameServer::closeConnection(Connection* c)
{
    if (c->closing)
        return;
    // Setting closing first makes a second call do nothing, however many faults or handlers ask.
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
        // A matching fault with skip left uses one up and ends the search, so later faults are not
        // tried for this request.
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
    // times -1 never wears out. For 1, or for 0, the decrement leaves nothing above zero and the
    // fault is removed.
    if (fault->times < 0)
        return;
    if (--fault->times > 0)
        return;
    // Found by address, since fault points into m_faults.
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
        // type 0 counts every request.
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
    // Connection counts and floodedBytes are kept.
    m_invalidFrames = 0;
}

QByteArray LmTestFrameServer::frame(int type, const QByteArray& body)
{
    // Type in big-endian order; the length counts the type and body but not itself: type 0x0102
    // with a 3-byte body gives 00 05 01 02 and then the body.
    const char typeBytes[] = {char((type >> 8) & 0xff), char(type & 0xff)};
    // Bodies over 65533 bytes wrap the 16-bit length.
    return rawFrame(quint16(body.size() + 2), QByteArray(typeBytes, 2) + body);
}

QByteArray LmTestFrameServer::frame(int type, const google::protobuf::Message& message)
{
    return frame(type, serialize(message));
}

QByteArray LmTestFrameServer::rawFrame(quint16 length, const QByteArray& rest)
{
    QByteArray out;
    // Written big-endian as given, without checking it against rest.
    out.append(char(length >> 8));
    out.append(char(length & 0xff));
    out.append(rest);
    return out;
}

QByteArray LmTestFrameServer::serialize(const google::protobuf::Message& message)
{
    // Partial: a test may want to send a message with a required field unset.
    std::string bytes;
    // Its result is not checked.
    message.SerializePartialToString(&bytes);
    return QByteArray(bytes.data(), int(bytes.size()));
}

LmTestFullListener::~LmTestFullListener()
{
    for (int fd : qAsConst(m_fillers))
        ::close(fd);
    if (m_listener >= 0)
        ::close(m_listener);
}

bool LmTestFullListener::start()
{
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 from the zeroed address makes bind pick an ephemeral port, which getsockname then
    // reads back.
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // A backlog of 0 queues one connection; every request after it is dropped.
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0
        || ::listen(m_listener, 0) != 0 || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return false;
    m_port = ntohs(addr.sin_port);
    // Connects until one request goes unanswered.
    for (int i = 0; i < 16; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return false;
        m_fillers.append(fd);
        // A connect that finishes at once was queued; the loop tries the next.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
            continue;
        if (errno != EINPROGRESS)
            return false;
        pollfd p = {fd, POLLOUT, 0};
        // A handshake still not done after 200 ms means the queue is full, which is what start()
        // wants. One that completes only moves on to the next try.
        if (::poll(&p, 1, 200) == 0)
            return true;
    }
    // Sixteen tries all answered; fillers opened so far are closed by the destructor.
    return false;
}

QString LmTestFullListener::address() const
{
    return QStringLiteral("127.0.0.1:%1").arg(m_port);
}

struct LmTestResolver::State
{
    mutable std::mutex mutex;
    std::condition_variable changed;
    QHash<QString, QHostAddress> names;
    // Names that wait for release() or release(name), then answer with these addresses.
    QHash<QString, QHostAddress> late;
    QSet<QString> releasedNames;
    int lookups = 0;
    // Lookups waiting right now, as held() reports.
    int held = 0;
    bool released = false;
};

LmTestResolver::LmTestResolver(int holdMsecs) : m_state(std::make_shared<State>())
{
    // The lookup holds the state, not the resolver: a lookup given up on
    // may end after both.
    LmFTClient::setHostLookup([state = m_state, holdMsecs](const QString& name) {
        std::unique_lock<std::mutex> lock(state->mutex);
        ++state->lookups;
        const auto known = state->names.constFind(name);
        if (known != state->names.constEnd())
            return QList<QHostAddress>{known.value()};
        ++state->held;
        // Returns on release(), release(name) or timeout, whichever comes first. A name in neither
        // table still waits here and then gets an empty list.
        state->changed.wait_for(lock, std::chrono::milliseconds(holdMsecs), [&state, &name]() {
            return state->released || state->releasedNames.contains(name);
        });
        --state->held;
        const auto late = state->late.constFind(name);
        return late != state->late.constEnd() ? QList<QHostAddress>{late.value()} : QList<QHostAddress>();
    });
}

LmTestResolver::~LmTestResolver()
{
    // Releasing first lets held lookups return, so the wait below can end.
    release();
    LmFTClient::setHostLookup({});
    // Each lookup thread keeps a copy of the function, and so of the state,
    // until it has handed its answer over and ended.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Gives up after 30 s even if copies of the state remain.
    while (m_state.use_count() > 1 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void LmTestResolver::add(const QString& name, const QHostAddress& address)
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->names.insert(name, address);
}

void LmTestResolver::addLate(const QString& name, const QHostAddress& address)
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->late.insert(name, address);
}

int LmTestResolver::lookups() const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->lookups;
}

int LmTestResolver::held() const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->held;
}

void LmTestResolver::release()
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    // The flag is never reset, so from here on lookups of unknown names return at once.
    m_state->released = true;
    m_state->changed.notify_all();
}

void LmTestResolver::release(const QString& name)
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    // Permanent for that name: its later lookups are not held either.
    m_state->releasedNames.insert(name);
    m_state->changed.notify_all();
}

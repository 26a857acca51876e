/*
 * Runs a small HTTP server for tests. LmTestHttpServer keeps the scripted routes, the request log
 * and the counters under one std::mutex. LmTestHttpWorker, created on the server's own QThread,
 * owns the QTcpServer and its connections. start() launches the thread and waits until the worker
 * reports a port or failure; the thread's event loop then polls every 5 ms, releasing held
 * requests or quitting once stop() sets the flag. Each connection reads one request head and
 * either waits in m_held or is answered: head first, then the body in chunks, a byte per timer
 * tick, or without end.
 */
#include "lmtesthttpserver.h"

#include <QHostAddress>
#include <QList>
#include <QEventLoop>
#include <QTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QUrl>

#include <zlib.h>

namespace {

// Bodies go out in 1 MiB writes, and no more than 4 MiB is queued in a socket; bytesWritten calls
// pump() to refill.
const qint64 Chunk = 1 << 20;
const qint64 MaxQueued = 4 << 20;

QByteArray reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    // Any status not listed is labelled "Status".
    default: return "Status";
    }
}

} // namespace

// Lives on the server's thread: the listening socket and its connections.
class LmTestHttpWorker : public QObject
{
public:
    struct Connection
    {
        QTcpSocket* socket = nullptr;
        QByteArray input;
        // Set once the first request head is complete; later input on the connection is ignored.
        bool requested = false;
        QString path;
        // Index of this request in the owner's log, used to stamp its end time.
        int log = -1;
        QByteArray body;
        qint64 offset = 0;
        // Bytes of body to send; below the body size when the route closes early.
        qint64 limit = 0;
        // True from answer() until the whole body has left the socket.
        bool answering = false;
        bool endless = false;
        // Parented to the socket, and also deleted in drop().
        QTimer* drip = nullptr;
    };

    explicit LmTestHttpWorker(LmTestHttpServer* owner) : m_owner(owner) {}
    ~LmTestHttpWorker() override
    {
        // Deleting m_server deletes the sockets it created, whose disconnected signals would
        // otherwise call drop() on connections freed just after.
        for (Connection* c : m_connections)
            c->socket->disconnect(this);
        delete m_server;
        qDeleteAll(m_connections);
    }

    quint16 listen()
    {
        m_server = new QTcpServer(this);
        QObject::connect(m_server, &QTcpServer::newConnection, this, [this]() { accept(); });
        // Port 0 lets the system choose. A failed listen returns 0, which start() turns into
        // false.
        return m_server->listen(QHostAddress::LocalHost, 0) ? m_server->serverPort() : 0;
    }

    // Answers the held requests whose path is no longer held.
    void releaseFreed()
    {
        // Paths and connections are copied before answering, because an answer can end in drop(),
        // which erases from m_held.
        const QList<QString> paths = m_held.uniqueKeys();
        for (const QString& path : paths) {
            // The route is read under the owner's mutex each time, so a hold cleared by setHeld()
            // or reset() is seen on the next poll.
            if (m_owner->route(path).held)
                continue;
            const QList<Connection*> held = m_held.values(path);
            m_held.remove(path);
            for (Connection* c : held)
                answer(c);
        }
    }

private:
    void accept()
    {
        while (QTcpSocket* socket = m_server->nextPendingConnection()) {
            m_owner->logConnection();
            auto* c = new Connection;
            c->socket = socket;
            m_connections.append(c);
            QObject::connect(socket, &QTcpSocket::readyRead, this, [this, c]() { read(c); });
            QObject::connect(socket, &QTcpSocket::bytesWritten, this, [this, c]() { pump(c); });
            QObject::connect(socket, &QTcpSocket::disconnected, this, [this, c]() { drop(c); });
            // Reads at once in case the request arrived before the signals were connected.
            read(c);
        }
    }

    void read(Connection* c)
    {
        c->input += c->socket->readAll();
        // Only the first request head per connection is handled; a request body is never read.
        if (c->requested || !c->input.contains("\r\n\r\n"))
            return;
        c->requested = true;
        // "GET /a?x=1 HTTP/1.1" gives method GET, target "/a?x=1" and, through QUrl, path "/a";
        // missing parts are empty.
        const QList<QByteArray> line = c->input.left(c->input.indexOf("\r\n")).split(' ');
        LmTestHttpServer::Request request;
        request.method = line.value(0);
        request.target = line.value(1);
        request.path = QUrl(QString::fromLatin1(request.target)).path();
        request.begin = m_owner->elapsed();
        c->path = request.path;
        c->log = m_owner->logRequest(request);
        if (m_owner->route(c->path).held)
            m_held.insert(c->path, c);
        else
            answer(c);
    }

    void answer(Connection* c)
    {
        // The route is copied under the mutex, so script changes made later do not affect this
        // answer.
        LmTestHttpServer::Route route = m_owner->route(c->path);
        // A path never given a file answers 404 even with status 200. Any non-200 status sends its
        // reason text as the body, e.g. 500 sends "Internal Server Error\n".
        const int status = route.status == 200 && !route.hasFile ? 404 : route.status;
        if (status != 200)
            route.data = reason(status) + "\n";
        c->body = route.data;
        c->endless = status == 200 && route.endless;
        if (c->endless) {
            // Whole chunks at a time, however short the unit.
            if (c->body.isEmpty())
                c->body = "x";
            // The unit doubles until at least 1 MiB: "x" becomes exactly 1,048,576 bytes, while a
            // 3-byte unit stops at 1,572,864.
            while (c->body.size() < Chunk)
                c->body += c->body;
        }
        // closeAfter is clipped to the body size, and -1 means the whole body. Content-Length
        // below still announces the full size, so the client sees a short body.
        c->limit = route.closeAfter >= 0 ? qMin(route.closeAfter, qint64(c->body.size())) : c->body.size();
        c->answering = true;
        QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason(status) + "\r\n";
        head += "Content-Type: application/octet-stream\r\n";
        // An endless body has no length; it ends only when the connection closes.
        if (!c->endless)
            head += "Content-Length: " + QByteArray::number(c->body.size()) + "\r\n";
        if (status == 200 && !route.encoding.isEmpty())
            head += "Content-Encoding: " + route.encoding + "\r\n";
        head += "Connection: close\r\n\r\n";
        c->socket->write(head);
        // Dripping applies only to a 200 answer that is not endless.
        if (status == 200 && route.dripMsecs > 0 && !c->endless) {
            c->drip = new QTimer(c->socket);
            QObject::connect(c->drip, &QTimer::timeout, this, [this, c]() { drip(c); });
            c->drip->start(route.dripMsecs);
        }
        // With a drip timer set, pump() writes no body; it only finishes once the last byte has
        // dripped.
        pump(c);
    }

    void drip(Connection* c)
    {
        // One byte per tick. After the last one pump() closes the connection once the socket's
        // queue is empty.
        if (c->offset < c->limit)
            c->socket->write(c->body.constData() + c->offset++, 1);
        if (c->offset == c->limit) {
            c->drip->stop();
            pump(c);
        }
    }

    void pump(Connection* c)
    {
        // Returns before answer() starts and after the answer has finished, so logAnswered() and
        // disconnectFromHost() happen once.
        if (!c->answering)
            return;
        if (c->endless) {
            // Whole units are refilled up to 4 MiB queued on every bytesWritten. This never
            // completes, so the request's end stays -1 until the client hangs up.
            while (c->socket->bytesToWrite() < MaxQueued)
                c->socket->write(c->body);
            return;
        }
        while (!c->drip && c->offset < c->limit && c->socket->bytesToWrite() < MaxQueued) {
            const qint64 n = qMin(Chunk, c->limit - c->offset);
            c->socket->write(c->body.constData() + c->offset, n);
            c->offset += n;
        }
        // Done only when every byte has left the socket buffer, so the logged end is when the last
        // byte was written.
        if (c->offset == c->limit && c->socket->bytesToWrite() == 0) {
            c->answering = false;
            m_owner->logAnswered(c->log);
            c->socket->disconnectFromHost();
        }
    }

    void drop(Connection* c)
    {
        // Held entries for this connection are erased so that releaseFreed() never answers a freed
        // connection.
        for (auto it = m_held.begin(); it != m_held.end();) {
            if (it.value() == c)
                it = m_held.erase(it);
            else
                ++it;
        }
        m_connections.removeOne(c);
        delete c->drip;
        // deleteLater() because drop() runs from this socket's own disconnected signal.
        c->socket->deleteLater();
        delete c;
    }

    LmTestHttpServer* m_owner;
    QTcpServer* m_server = nullptr;
    QList<Connection*> m_connections;
    // A multi-hash, since several requests can wait on one path.
    QMultiHash<QString, Connection*> m_held;
};

LmTestHttpServer::LmTestHttpServer() = default;

LmTestHttpServer::~LmTestHttpServer()
{
    stop();
}

bool LmTestHttpServer::start()
{
    // Calling start() again while running only returns the earlier result.
    if (m_thread)
        return m_port != 0;
    // The clock and connection count restart; the request log and routes are kept.
    m_started = std::chrono::steady_clock::now();
    m_stopping = false;
    m_connections = 0;
    m_ready = false;
    // Hand-offs between the threads go through std::mutex only, so that
    // ThreadSanitizer sees them: the loop polls for releases and the stop.
    m_thread = QThread::create([this]() {
        // The worker is built inside the thread's function, so it and its sockets live and die on
        // that thread.
        LmTestHttpWorker worker(this);
        const quint16 port = worker.listen();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_port = port;
            m_ready = true;
        }
        m_readyChanged.notify_all();
        // A failed listen ends the thread at once; start() then returns false.
        if (!port)
            return;
        QEventLoop loop;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &loop, [this, &worker, &loop]() {
            if (stopping())
                loop.quit();
            else
                worker.releaseFreed();
        });
        // A cleared hold or a stop is seen on the next tick, up to 5 ms later.
        poll.start(5);
        loop.exec();
    });
    m_thread->setObjectName(QStringLiteral("LmTestHttpServer"));
    m_thread->start();
    std::unique_lock<std::mutex> lock(m_mutex);
    // Waits until the thread has published its port or its failure.
    m_readyChanged.wait(lock, [this]() { return m_ready; });
    return m_port != 0;
}

void LmTestHttpServer::stop()
{
    if (!m_thread)
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    // The thread sees the flag on its next poll, quits its loop and destroys the worker, and
    // wait() joins it.
    m_thread->wait();
    delete m_thread;
    m_thread = nullptr;
    m_port = 0;
}

bool LmTestHttpServer::stopping() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stopping;
}

QString LmTestHttpServer::url(const QString& path) const
{
    return QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path);
}

void LmTestHttpServer::setFile(const QString& path, const QByteArray& data)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Route& r = m_routes[path];
    r.data = data;
    // Status goes back to 200; the other settings of the path are kept.
    r.hasFile = true;
    r.status = 200;
}

void LmTestHttpServer::setStatus(const QString& path, int status)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A new route made here has no file, so setting 200 alone still answers 404.
    m_routes[path].status = status;
}

void LmTestHttpServer::setCloseAfter(const QString& path, qint64 bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_routes[path].closeAfter = bytes;
}

void LmTestHttpServer::setHeld(const QString& path, bool held)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_routes[path].held = held;
}

void LmTestHttpServer::setDrip(const QString& path, int msecs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_routes[path].dripMsecs = msecs;
}

void LmTestHttpServer::setEndless(const QString& path, bool endless)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_routes[path].endless = endless;
}

void LmTestHttpServer::setContentEncoding(const QString& path, const QByteArray& encoding)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_routes[path].encoding = encoding;
}

QByteArray LmTestHttpServer::gzipBomb(qint64 encodedSize)
{
    // After a full flush a block refers to nothing before it, so one
    // compressed mebibyte of zeros can be repeated at will. The stream is
    // left without its end: no reader is meant to get that far.
    z_stream zs = {};
    // Window bits 15 + 16 make zlib write a gzip header and wrapper.
    deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    QByteArray zeros(1 << 20, '\0');
    QByteArray out;
    auto compress = [&]() {
        zs.next_in = reinterpret_cast<Bytef*>(zeros.data());
        zs.avail_in = uInt(zeros.size());
        char buffer[1 << 16];
        do {
            zs.next_out = reinterpret_cast<Bytef*>(buffer);
            zs.avail_out = sizeof buffer;
            deflate(&zs, Z_FULL_FLUSH);
            out.append(buffer, int(sizeof buffer - zs.avail_out));
        } while (zs.avail_out == 0);
    };
    compress();
    // The first pass carries the gzip header; the mark splits off the second pass, a
    // self-contained flushed block.
    const int mark = out.size();
    compress();
    deflateEnd(&zs);
    const QByteArray block = out.mid(mark);
    // Whole blocks are appended, so the result may pass encodedSize by up to one block.
    while (out.size() < encodedSize)
        out += block;
    return out;
}

void LmTestHttpServer::reset(const QString& path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Held requests for the path are answered with 404 on the next poll, as a missing route is
    // neither held nor has a file.
    m_routes.remove(path);
}

QList<LmTestHttpServer::Request> LmTestHttpServer::requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_log;
}

QList<LmTestHttpServer::Request> LmTestHttpServer::requests(const QString& path) const
{
    QList<Request> out;
    // The log is copied under the lock once and filtered outside it.
    for (const Request& r : requests()) {
        if (r.path == path)
            out.append(r);
    }
    return out;
}

LmTestHttpServer::Route LmTestHttpServer::route(const QString& path) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_routes.value(path);
}

int LmTestHttpServer::logRequest(const Request& request)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_log.append(request);
    // The new entry's index, kept by the worker for logAnswered().
    return m_log.size() - 1;
}

void LmTestHttpServer::logConnection()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_connections;
}

int LmTestHttpServer::connectionCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connections;
}

void LmTestHttpServer::logAnswered(int index)
{
    // The time is taken before locking, so waiting for the lock does not delay the stamp.
    const qint64 now = elapsed();
    std::lock_guard<std::mutex> lock(m_mutex);
    // An index outside the log is ignored.
    if (index >= 0 && index < m_log.size())
        m_log[index].end = now;
}

qint64 LmTestHttpServer::elapsed() const
{
    // Measured from the time point set by the latest start().
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_started)
        .count();
}

/*
 * Connects a file-transfer client to its host and runs the request–reply exchange behind the
 * QIODevice calls. open() resolves the name on a detached lookup thread that every opener of that
 * name shares. It then connects a non-blocking descriptor against one deadline, hands a duplicate
 * to the QTcpSocket and sends the open request. Each later call is one transact() round trip.
 * interrupt() may run from another thread: under interruptMutex it shuts the raw descriptor down
 * and cancels a lookup wait. Ranges reported by the host, plus those written since, track which
 * parts of the file are complete.
 */
#include "lmftclient.h"
#include "lmftclient_p.h"
#include "lmfttemp.h"
#include "lmfttemp_p.h"
#include "lmmsgframe.h"
#include "lmsvcutil.h"

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QNetworkInterface>
#include <QTcpSocket>
#include <QUrl>
#include <QtDebug>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <map>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Starting value handed to parseHostPort in open(), kept when the host string gives no port.
const int DefaultPort = 9001;
// Replies up to this size are received on the stack.
const int SmallReply = 1024;
// Largest data field a frame can carry: the body is the field's tag (1
// byte), its length (3 bytes as a varint) and the data.
const int MaxDataPerFrame = LmMsgFrame::MaxBodySize - 4;

// The socket address of address and port; false for anything but IPv4 and
// IPv6.
bool socketAddress(const QHostAddress& address, quint16 port, sockaddr_storage* storage, socklen_t* length)
{
    // Zeroed first so that fields not set below, such as IPv6 flow info and padding, are zero.
    std::memset(storage, 0, sizeof *storage);
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        auto* in = reinterpret_cast<sockaddr_in*>(storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        in->sin_addr.s_addr = htonl(address.toIPv4Address());
        *length = sizeof *in;
        return true;
    }
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&in6->sin6_addr, bytes.c, sizeof bytes.c);
        // A numeric scope is used as is, and a named one is mapped to its interface index. An
        // unknown or empty name gives index 0.
        const QString scope = address.scopeId();
        bool numeric = false;
        const uint index = scope.toUInt(&numeric);
        in6->sin6_scope_id = numeric ? index : uint(QNetworkInterface::interfaceIndexFromName(scope));
        *length = sizeof *in6;
        return true;
    }
    return false;
}

// Guards the lookup function, the lookups in flight and what their waiters
// share with them.
std::mutex hostLookupMutex;
// Set only by setHostLookup; while it is empty, lookups go to getaddrinfo.
LmFTClient::HostLookup hostLookupFunction;
// Counts the lookup functions set: a lookup begun under one never answers
// for another.
quint64 hostLookupGeneration = 0;

// The addresses of an ASCII-compatible host name, as the system resolves
// them. Touches nothing of Qt's but values: it may still run while the
// program exits.
QList<QHostAddress> systemLookup(const QByteArray& ace)
{
    QList<QHostAddress> found;
    if (ace.isEmpty())
        return found;
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_ADDRCONFIG limits results to families the machine has addresses for. A system that
    // rejects the flag gets a second try without it.
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* list = nullptr;
    int result = ::getaddrinfo(ace.constData(), nullptr, &hints, &list);
    if (result == EAI_BADFLAGS) {
        hints.ai_flags = 0;
        result = ::getaddrinfo(ace.constData(), nullptr, &hints, &list);
    }
    if (result != 0)
        return found;
    // Only IPv4 and IPv6 results are kept, and an address returned twice is kept once, in
    // first-seen order.
    for (const addrinfo* p = list; p; p = p->ai_next) {
        if (p->ai_family != AF_INET && p->ai_family != AF_INET6)
            continue;
        const QHostAddress address(p->ai_addr);
        if (!found.contains(address))
            found.append(address);
    }
    ::freeaddrinfo(list);
    return found;
}

} // namespace

// One lookup of a name, shared by the thread that runs it and every open()
// that waits for that name meanwhile. Guarded by hostLookupMutex.
struct LmHostLookup
{
    // Notified when the lookup finishes and when interrupt() cancels a waiter.
    std::condition_variable changed;
    bool done = false;
    // Number of open() calls waiting right now, reported by hostLookupWaiters.
    int waiters = 0;
    QList<QHostAddress> addresses;
};

namespace {

// The lookups in flight, by function generation and name: at most one thread
// per name, however many opens give up on it and come back. Never destroyed:
// a lookup thread may end while the program exits.
using HostLookupKey = std::pair<quint64, QByteArray>;
std::map<HostLookupKey, std::shared_ptr<LmHostLookup>>& hostLookups()
{
    static auto* lookups = new std::map<HostLookupKey, std::shared_ptr<LmHostLookup>>;
    return *lookups;
}

// The key of name's lookups under the present function (hostLookupMutex
// held): the name as given to a function of the tests', else its ACE form.
HostLookupKey hostLookupKey(const QString& name)
{
    // QUrl::toAce gives an empty array for a name it cannot convert, which systemLookup answers
    // with no addresses.
    return HostLookupKey(hostLookupGeneration, hostLookupFunction ? name.toUtf8() : QUrl::toAce(name));
}

} // namespace

// opened starts false. The socket is a Qt child of q, but the client's destructor deletes it
// explicitly.
LmFTClientPrivate::LmFTClientPrivate(LmFTClient* q)
    : q(q), socket(new QTcpSocket(q)), error(LmFTClient::NoError), opened(false)
{
}

LmFTClientPrivate::~LmFTClientPrivate()
{
    clearRanges();
}

void LmFTClientPrivate::clearRanges()
{
    // ranges owns its LmFTTempData objects, so they are deleted before the list is emptied.
    qDeleteAll(ranges);
    ranges.clear();
}

bool LmFTClientPrivate::checkOpened()
{
    if (opened)
        return true;
    // Every request made before a successful open(), or after the connection dropped, fails this
    // way.
    setError(LmFTClient::InvalidState);
    return false;
}

void LmFTClientPrivate::setError(int code)
{
    error = code;
    switch (code) {
    case LmFTClient::NoError: q->setErrorString(QString()); break;
    case LmFTClient::ConnectFailed: q->setErrorString(QStringLiteral("Connect failed")); break;
    case LmFTClient::InvalidAppKey: q->setErrorString(QStringLiteral("Invalid app key")); break;
    case LmFTClient::InvalidSign: q->setErrorString(QStringLiteral("Invalid sign")); break;
    case LmFTClient::InvalidState: q->setErrorString(QStringLiteral("Invalid state")); break;
    case LmFTClient::InvalidDataSize: q->setErrorString(QStringLiteral("Invalid data size")); break;
    case LmFTClient::FileNotExists: q->setErrorString(QStringLiteral("File not exists")); break;
    case LmFTClient::FileAlreadyExists: q->setErrorString(QStringLiteral("File already exists")); break;
    case LmFTClient::OpenFailed: q->setErrorString(QStringLiteral("Open failed")); break;
    case LmFTClient::SeekFailed: q->setErrorString(QStringLiteral("Seek failed")); break;
    case LmFTClient::RequestFailed: q->setErrorString(QStringLiteral("Request failed")); break;
    case LmFTClient::RemoteClosed: q->setErrorString(QStringLiteral("Remote closed")); break;
    // An unknown code is still stored in error but leaves the error string unchanged, and is only
    // logged.
    default:
        qWarning() << "unknown FT error:" << code;
        break;
    }
}

bool LmFTClientPrivate::connectSocket(const QString& name, quint16 port)
{
    // One deadline covers the lookup and every connect attempt. Say waitMsecs() is 5000 and the
    // lookup takes 2000: all addresses then share the remaining 3000.
    const QDeadlineTimer deadline(LmMsgFrame::waitMsecs());
    QList<QHostAddress> addresses;
    QHostAddress literal;
    // A literal address skips the lookup. An empty name leaves addresses empty, which ends as
    // "Host not found".
    if (literal.setAddress(name)) {
        addresses.append(literal);
    } else if (!name.isEmpty()) {
        bool timedOut = false;
        if (!lookUp(name, deadline, &addresses, &timedOut)) {
            if (timedOut)
                qWarning() << "LmFTClient socket error:" << QAbstractSocket::SocketTimeoutError << "Host lookup timed out";
            return false;
        }
    }
    // Stays ETIMEDOUT when no address got as far as a connect attempt.
    int lastFailure = ETIMEDOUT;
    for (const QHostAddress& address : qAsConst(addresses)) {
        sockaddr_storage storage;
        socklen_t length = 0;
        if (!socketAddress(address, port, &storage, &length))
            continue;
        // Non-blocking, so that the wait below can be bounded by the deadline and ended by
        // interrupt().
        const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            continue;
        {
            // The descriptor is published under interruptMutex, so a concurrent interrupt() is
            // either seen here or finds fd to shut down; none falls in between.
            std::lock_guard<std::mutex> lock(interruptMutex);
            if (interrupted) {
                ::close(fd);
                return false;
            }
            interruptFd = fd;
        }
        bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&storage), length) == 0;
        int failure = connected ? 0 : errno;
        // EINPROGRESS means the connect continues in the background. Poll for writability until
        // the deadline, retrying after EINTR.
        if (!connected && failure == EINPROGRESS) {
            // interrupt() shuts the descriptor down, which ends the wait.
            pollfd p = {fd, POLLOUT, 0};
            int ready;
            do {
                // A forever deadline waits with -1. Otherwise the remaining time is clamped to
                // poll's int range, giving 0 once it has expired.
                const int wait = deadline.isForever() ? -1 : int(qBound<qint64>(0, deadline.remainingTime(), INT_MAX));
                ready = ::poll(&p, 1, wait);
            } while (ready < 0 && errno == EINTR);
            int error = 0;
            socklen_t size = sizeof error;
            // Once the descriptor is writable, SO_ERROR holds the connect's outcome: 0 or the
            // errno it failed with.
            if (ready > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
                error = errno;
            connected = ready > 0 && error == 0;
            // A poll timeout counts as ETIMEDOUT, and a poll failure keeps poll's own errno, since
            // getsockopt was not called.
            failure = ready > 0 ? error : ready == 0 ? ETIMEDOUT : errno;
        }
        {
            std::lock_guard<std::mutex> lock(interruptMutex);
            // The duplicate is adopted under the lock, so a connection interrupted meanwhile is
            // never kept.
            if (connected && !interrupted) {
                // The socket gets a descriptor of its own; ours stays for
                // interrupt() until the open request is answered.
                const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
                if (own >= 0 && socket->setSocketDescriptor(own))
                    return true;
                if (own >= 0)
                    ::close(own);
            }
        }
        // Closes this attempt's descriptor before the next address is tried. This happens whether
        // the attempt failed, was interrupted or its duplicate could not be adopted.
        disarmInterrupt();
        if (isInterrupted())
            return false;
        lastFailure = failure;
        // No further address is tried after the deadline; the last failure is the one reported.
        if (deadline.hasExpired())
            break;
    }
    // As the socket reports a failed connect.
    QAbstractSocket::SocketError kind = QAbstractSocket::UnknownSocketError;
    QString text = QString::fromLocal8Bit(std::strerror(lastFailure));
    // Empty addresses means the lookup found nothing or the name was empty, not that connects
    // failed.
    if (addresses.isEmpty()) {
        kind = QAbstractSocket::HostNotFoundError;
        text = QStringLiteral("Host not found");
    } else if (lastFailure == ETIMEDOUT) {
        kind = QAbstractSocket::SocketTimeoutError;
    } else if (lastFailure == ECONNREFUSED) {
        kind = QAbstractSocket::ConnectionRefusedError;
    } else if (lastFailure == ENETUNREACH || lastFailure == EHOSTUNREACH) {
        kind = QAbstractSocket::NetworkError;
    }
    qWarning() << "LmFTClient socket error:" << kind << text;
    return false;
}

bool LmFTClientPrivate::lookUp(const QString& name, const QDeadlineTimer& deadline,
                               QList<QHostAddress>* addresses, bool* timedOut)
{
    if (isInterrupted())
        return false;
    std::shared_ptr<LmHostLookup> lookup;
    QString noThread;
    {
        // Under hostLookupMutex: pick the resolver, then join a lookup already running for this
        // key or start one.
        std::lock_guard<std::mutex> lock(hostLookupMutex);
        const HostLookupKey key = hostLookupKey(name);
        std::function<QList<QHostAddress>()> resolve;
        // A test function receives the name as given; the system lookup receives the ACE form
        // taken from the key.
        if (hostLookupFunction)
            resolve = [function = hostLookupFunction, name]() { return function(name); };
        else
            resolve = [ace = key.second]() { return systemLookup(ace); };
        auto& lookups = hostLookups();
        const auto inFlight = lookups.find(key);
        // An in-flight lookup is shared, so another open of the same name adds no thread, even one
        // that gave up and came back.
        if (inFlight != lookups.end()) {
            lookup = inFlight->second;
        } else {
            lookup = std::make_shared<LmHostLookup>();
            // The thread holds its own references. It stores the result and wakes every waiter,
            // but erases the map entry only if it still points at this lookup.
            auto run = [lookup, resolve, key]() {
                QList<QHostAddress> found = resolve();
                std::lock_guard<std::mutex> lock(hostLookupMutex);
                lookup->addresses = std::move(found);
                lookup->done = true;
                auto& lookups = hostLookups();
                const auto entry = lookups.find(key);
                if (entry != lookups.end() && entry->second == lookup)
                    lookups.erase(entry);
                lookup->changed.notify_all();
            };
            try {
                // The entry is recorded only after the thread has started, so a failed start
                // leaves no entry that nothing would finish.
                std::thread(run).detach();
                lookups.emplace(key, lookup);
            } catch (const std::system_error& e) {
                // Not run here instead: it could outlast every wait and
                // interrupt().
                noThread = QString::fromLocal8Bit(e.what());
            }
        }
        // Cleared for this wait; interrupt() sets it, also under hostLookupMutex.
        lookupCancelled = false;
    }
    if (!noThread.isNull()) {
        qWarning() << "LmFTClient socket error:" << QAbstractSocket::HostNotFoundError
                   << "Host lookup failed: no thread to run it on:" << noThread;
        return false;
    }
    {
        // Registered for interrupt() only if no interrupt came first; otherwise the lookup runs on
        // unwatched.
        std::lock_guard<std::mutex> lock(interruptMutex);
        if (interrupted)
            return false;
        hostLookup = lookup;
    }
    bool found;
    {
        // The loop ends on completion, cancellation or the deadline. It rechecks after spurious
        // wake-ups and counts itself in waiters meanwhile.
        std::unique_lock<std::mutex> lock(hostLookupMutex);
        ++lookup->waiters;
        while (!lookup->done && !lookupCancelled) {
            if (deadline.isForever()) {
                lookup->changed.wait(lock);
                continue;
            }
            const qint64 left = deadline.remainingTime();
            if (left <= 0)
                break;
            lookup->changed.wait_for(lock, std::chrono::milliseconds(left));
        }
        --lookup->waiters;
        // A lookup that finished while a cancel was set still counts as cancelled. timedOut is
        // true only when neither happened.
        found = lookup->done && !lookupCancelled;
        *timedOut = !lookup->done && !lookupCancelled;
        if (found)
            *addresses = lookup->addresses;
    }
    std::lock_guard<std::mutex> lock(interruptMutex);
    // Unregistered so that a later interrupt() does not touch a lookup this client no longer waits
    // on.
    hostLookup.reset();
    return found;
}

bool LmFTClientPrivate::isInterrupted()
{
    std::lock_guard<std::mutex> lock(interruptMutex);
    return interrupted;
}

void LmFTClientPrivate::disarmInterrupt()
{
    std::lock_guard<std::mutex> lock(interruptMutex);
    // Only this client's own descriptor is closed; the duplicate owned by the socket is not.
    if (interruptFd >= 0)
        ::close(interruptFd);
    interruptFd = -1;
}

void LmFTClientPrivate::dropConnection()
{
    // Waits for a graceful close only while the socket has not yet reached the unconnected state.
    socket->disconnectFromHost();
    if (socket->state() != QAbstractSocket::UnconnectedState)
        socket->waitForDisconnected(LmMsgFrame::waitMsecs());
}

bool LmFTClientPrivate::transact(int requestType, const google::protobuf::Message* request,
                                 int replyType, google::protobuf::Message* reply, int capacity)
{
    // Each request is written in full before its reply is read, so requests are never pipelined.
    bool ok = LmSvcUtil::sendMessage(socket, requestType, request)
            && socket->waitForBytesWritten(LmMsgFrame::waitMsecs());
    if (ok) {
        char small[SmallReply];
        QByteArray large;
        char* buffer = small;
        int size = SmallReply;
        // Replies up to SmallReply bytes use the stack buffer. A larger capacity is allocated,
        // capped at MaxFrameLength: a capacity of 1256 allocates 1256 bytes.
        if (capacity > SmallReply) {
            // A frame never holds more than this.
            size = qMin(capacity, int(LmMsgFrame::MaxFrameLength));
            large.resize(size);
            buffer = large.data();
        }
        int len = LmSvcUtil::readMessage(socket, buffer, size);
        // The reply needs its 2-byte type, the expected replyType, a clean parse and every
        // required field. A frame of only the type parses as an empty message.
        ok = len > 1 && LmMsgFrame::readUInt16(buffer) == replyType
                && reply->ParsePartialFromArray(buffer + 2, len - 2)
                && reply->IsInitialized();
    }
    if (!ok) {
        // What is left in the socket (the rest of an oversized reply, a late
        // reply) would be taken for the next reply: give the connection up.
        socket->abort();
    }
    return ok;
}

LmFTClient::LmFTClient(QObject* parent)
    : QIODevice(parent), d(new LmFTClientPrivate(this))
{
    // These socket signals clear the open state when the connection drops, so later requests fail
    // with InvalidState.
    QObject::connect(d->socket, &QAbstractSocket::errorOccurred, this, &LmFTClient::handleError);
    QObject::connect(d->socket, &QAbstractSocket::connected, this, &LmFTClient::handleConnected);
    QObject::connect(d->socket, &QAbstractSocket::disconnected, this, &LmFTClient::handleDisconnected);
}

LmFTClient::LmFTClient(const QString& appKey, const QString& sign, const QString& hashid,
                       const QString& host, QObject* parent)
    : LmFTClient(parent)
{
    setFileInfo(appKey, sign, hashid, host);
}

LmFTClient::~LmFTClient()
{
    // The connection is dropped only if open; disarmInterrupt then closes any descriptor left from
    // a connect.
    if (d->opened)
        d->dropConnection();
    d->disarmInterrupt();
    // Disconnected before deletion, so the socket's signals cannot reach a client being destroyed.
    QObject::disconnect(d->socket, nullptr, this, nullptr);
    delete d->socket;
    delete d;
}

void LmFTClient::setFileInfo(const QString& appKey, const QString& sign, const QString& hashid,
                             const QString& host)
{
    d->appKey = appKey;
    d->sign = sign;
    d->hashid = hashid;
    d->host = host;
}

QString LmFTClient::hashid() const
{
    return d->hashid;
}

bool LmFTClient::open(OpenMode mode)
{
    // A second open fails without touching the current connection.
    if (d->opened)
        return false;
    // With no host nothing connects, and open() falls through to fail.
    if (!d->host.isEmpty()) {
        int port = DefaultPort;
        QString name = LmSvcUtil::parseHostPort(d->host, &port);
        if (!d->connectSocket(name, quint16(port))) {
            d->setError(ConnectFailed);
        } else {
            LmFTOpenRequest request;
            request.set_app_key(d->appKey.toStdString());
            request.set_sign(d->sign.toStdString());
            request.set_hashid(d->hashid.toStdString());
            request.set_mode(int(mode));
            LmFTOpenResponse reply;
            if (!d->transact(LM_FT_OPEN_REQUEST, &request, LM_FT_OPEN_RESPONSE, &reply)) {
                d->setError(RequestFailed);
            } else {
                // The host's error code is adopted as is; only NoError opens the device.
                d->setError(reply.error());
                if (d->error == NoError) {
                    d->opened = true;
                    for (const LmFTTempData& r : reply.temps()) {
                        // A range no file can hold would overflow the
                        // range arithmetic; resuming without it is safe.
                        if (lmValidFTRange(r))
                            d->ranges.append(new LmFTTempData(r));
                        else
                            qWarning() << "invalid FT range:" << r.offset() << r.size();
                    }
                }
            }
        }
        // This descriptor was kept for interrupt() until the open request was answered; from here
        // only the socket's remains.
        d->disarmInterrupt();
    }
    if (d->opened)
        return QIODevice::open(mode);
    // Any failure also drops the socket's connection, including one that connected but was refused
    // by the host.
    d->dropConnection();
    return false;
}

void LmFTClient::close()
{
    // Ranges belong to one open and are dropped with the connection; QIODevice::close runs in
    // either case.
    if (d->opened) {
        d->dropConnection();
        d->opened = false;
        d->clearRanges();
    }
    QIODevice::close();
}

qint64 LmFTClient::size() const
{
    if (!d->checkOpened())
        return -1;
    LmFTSizeResponse reply;
    // Although const, size() sends a request and may set the error.
    if (!d->transact(LM_FT_SIZE_REQUEST, nullptr, LM_FT_SIZE_RESPONSE, &reply)) {
        d->setError(RequestFailed);
        return -1;
    }
    return reply.size();
}

bool LmFTClient::seek(qint64 pos)
{
    if (!d->checkOpened())
        return false;
    LmFTSeekRequest request;
    request.set_pos(pos);
    LmFTSeekResponse reply;
    if (!d->transact(LM_FT_SEEK_REQUEST, &request, LM_FT_SEEK_RESPONSE, &reply)) {
        d->setError(RequestFailed);
        return false;
    }
    d->setError(reply.error());
    if (d->error != NoError)
        return false;
    // QIODevice's position moves only after the host accepted the seek.
    return QIODevice::seek(pos);
}

qint64 LmFTClient::readData(char* data, qint64 maxSize)
{
    if (!d->checkOpened())
        return -1;
    // A reply cannot carry more than one frame holds.
    int ask = int(qBound(qint64(0), maxSize, qint64(MaxDataPerFrame)));
    LmFTReadRequest request;
    request.set_size(ask);
    LmFTReadResponse reply;
    // The reply capacity adds 256 bytes to the data for its type, tags and lengths: asking for
    // 1000 bytes allows a 1256-byte reply.
    if (!d->transact(LM_FT_READ_REQUEST, &request, LM_FT_READ_RESPONSE, &reply, ask + 256)) {
        d->setError(RequestFailed);
        return -1;
    }
    const std::string& bytes = reply.data();
    // Copying more than was asked would overrun data, so the reply is refused and the connection
    // given up.
    if (bytes.size() > size_t(ask)) {
        // Where the host's position is now is anybody's guess.
        d->setError(InvalidDataSize);
        d->socket->abort();
        return -1;
    }
    if (!bytes.empty())
        std::memcpy(data, bytes.data(), bytes.size());
    return qint64(bytes.size());
}

qint64 LmFTClient::writeData(const char* data, qint64 len)
{
    if (!d->checkOpened())
        return -1;
    // One request carries what fits in a frame; the rest is left to the
    // caller, as with any device that writes less than asked.
    int count = int(qBound(qint64(0), len, qint64(MaxDataPerFrame)));
    // The position before writing is where this write's range begins.
    qint64 p = pos();
    LmFTWriteRequest request;
    request.set_data(data, size_t(count));
    LmFTWriteResponse reply;
    if (!d->transact(LM_FT_WRITE_REQUEST, &request, LM_FT_WRITE_RESPONSE, &reply)) {
        d->setError(RequestFailed);
        return -1;
    }
    int n = reply.size();
    // The count must lie between 0 and what was sent. If 100 bytes are written at 4000 and the
    // host takes 60, the range 4000–4060 is recorded.
    if (n < 0 || n > count) {
        d->setError(InvalidDataSize);
        d->socket->abort();
        return -1;
    }
    LmFTTemp::append(d->ranges, p, p + n);
    return n;
}

bool LmFTClient::finish()
{
    if (!d->checkOpened())
        return false;
    LmFTFinishResponse reply;
    if (!d->transact(LM_FT_FINISH_REQUEST, nullptr, LM_FT_FINISH_RESPONSE, &reply)) {
        d->setError(RequestFailed);
        return false;
    }
    d->setError(reply.error());
    return d->error == NoError;
}

qint64 LmFTClient::complete(qint64 pos) const
{
    // Works on the local ranges only; no request is sent.
    return LmFTTemp::complete(d->ranges, pos);
}

void LmFTClient::interrupt()
{
    // May run on another thread while open() waits. Shutting the descriptor ends its poll, and the
    // cancel flag with a notify ends its lookup wait. interrupted stays set until
    // resetInterrupt().
    std::lock_guard<std::mutex> lock(d->interruptMutex);
    d->interrupted = true;
    if (d->interruptFd >= 0)
        ::shutdown(d->interruptFd, SHUT_RDWR);
    if (d->hostLookup) {
        // interruptMutex is taken before hostLookupMutex here, and lookUp never holds both at
        // once.
        std::lock_guard<std::mutex> lookupLock(hostLookupMutex);
        d->lookupCancelled = true;
        d->hostLookup->changed.notify_all();
    }
}

void LmFTClient::resetInterrupt()
{
    std::lock_guard<std::mutex> lock(d->interruptMutex);
    // Touches no descriptor or lookup, so the next open() simply starts uninterrupted.
    d->interrupted = false;
}

void LmFTClient::setHostLookup(const HostLookup& lookup)
{
    std::lock_guard<std::mutex> lock(hostLookupMutex);
    // The new generation keys new lookups apart from those started under the previous function.
    // Those older lookups finish and erase only their own entries.
    hostLookupFunction = lookup;
    ++hostLookupGeneration;
}

int LmFTClient::hostLookupWaiters(const QString& name)
{
    // Counts the waiters of the lookup under the current function only.
    std::lock_guard<std::mutex> lock(hostLookupMutex);
    const auto& lookups = hostLookups();
    const auto inFlight = lookups.find(hostLookupKey(name));
    return inFlight == lookups.end() ? 0 : inFlight->second->waiters;
}

int LmFTClient::error() const
{
    return d->error;
}

void LmFTClient::unsetError()
{
    d->setError(NoError);
}

void LmFTClient::handleConnected()
{
}

void LmFTClient::handleDisconnected()
{
    // The drop ends the open state, so requests fail with InvalidState until a new open().
    if (d->opened) {
        d->opened = false;
        d->clearRanges();
    }
}

void LmFTClient::handleError(QAbstractSocket::SocketError error)
{
    if (d->opened) {
        d->opened = false;
        d->clearRanges();
    }
    // Only a remote close becomes an error code; any other socket error is just logged, and error
    // keeps its value.
    if (error == QAbstractSocket::RemoteHostClosedError)
        d->setError(RemoteClosed);
    else
        qWarning() << "LmFTClient socket error:" << error << d->socket->errorString();
}

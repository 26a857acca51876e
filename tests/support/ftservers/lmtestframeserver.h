#ifndef LMTESTFRAMESERVER_H
#define LMTESTFRAMESERVER_H

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>

#include <QString>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace google {
namespace protobuf {
class Message;
}
}

// A scripted deviation from a server's normal answer to one request.
struct LmTestFault
{
    enum Action {
        // The reply's main number set to value: the error field of open,
        // seek, finish and login replies, the size of size and write replies;
        // a read reply carries value bytes of data.
        ReplyValue,
        // The normal reply body sent under frame type value.
        ReplyType,
        // bytes sent instead of a reply; the request is not processed.
        RawReply,
        // bytes sent, then the normal reply (if the request has one).
        RawBefore,
        // The connection closed instead of a reply; the request is not processed.
        Close,
        // The first value bytes of the normal reply sent, then the connection closed.
        CutReply,
        // File-transfer host only: once value bytes of file data have been
        // stored (writes) or sent (reads) from the first matching request on,
        // the connection closes; the request that reaches the limit is
        // stored only up to it and gets no reply.
        CloseAfterData,
        // The normal reply (or bytes, when given, in its place) sent one
        // byte every value ms.
        Drip,
        // No reply; bytes sent every value ms until the connection ends.
        Repeat,
        // No reply; bytes sent over and over, as fast as the client takes
        // them, until value bytes have gone or the connection ends.
        Flood
    };

    Action action = ReplyValue;
    int request = 0;   // request frame type it answers; 0 matches every request
    qint64 value = 0;
    QByteArray bytes;
    int skip = 0;      // matching requests answered normally before it fires
    int times = 1;     // how often it fires; -1 for ever

    static LmTestFault replyValue(int request, qint64 value);
    static LmTestFault replyType(int request, int type);
    static LmTestFault rawReply(int request, const QByteArray& bytes);
    // Every matching request taken and never answered (a host that accepts
    // and then says nothing): an empty RawReply that fires for ever.
    static LmTestFault silence(int request);
    static LmTestFault rawBefore(int request, const QByteArray& bytes);
    static LmTestFault close(int request);
    static LmTestFault cutReply(int request, int bytes);
    static LmTestFault closeAfterData(qint64 bytes);
    static LmTestFault drip(int request, int intervalMsecs, const QByteArray& bytes = QByteArray());
    static LmTestFault repeat(int request, int intervalMsecs, const QByteArray& bytes);
    static LmTestFault flood(int request, qint64 total, const QByteArray& bytes);
};

// A server of the framed protocol (16-bit big-endian length, 16-bit type,
// body) on 127.0.0.1 with an ephemeral port. It listens on a thread of its
// own and serves each connection on a thread of its own, so that blocking
// clients can talk to it from the test thread and several clients are served
// in parallel. Subclasses answer the requests (one at a time, under mutex);
// faults added with addFault() change the answers. Every public member may
// be called from any thread but the server's own.
class LmTestFrameServer
{
public:
    struct Request
    {
        int connection;  // 1 for the first connection accepted, and so on
        int type;
        QByteArray body;
    };

    LmTestFrameServer();
    virtual ~LmTestFrameServer();

    // Listens on 127.0.0.1, on port (0: an ephemeral one); false when it
    // cannot.
    bool start(quint16 port = 0);
    void stop();
    // Closes every open connection from the server side.
    void dropConnections();
    bool isRunning() const;
    quint16 port() const;
    // "127.0.0.1:<port>"
    QString address() const;

    void addFault(const LmTestFault& fault);
    void clearFaults();
    int faultCount() const;

    int connectionCount() const;
    // Connections currently open on the server side.
    int openConnections() const;
    // The most connections that were open at once since start().
    int maxOpenConnections() const;
    QList<Request> requests() const;
    // Requests received of one type (0: all).
    int requestCount(int type = 0) const;
    // Frames whose length was 0 or 1.
    int invalidFrameCount() const;
    // Bytes sent by Flood faults so far.
    qint64 floodedBytes() const;
    void clearRequests();

    // A frame as it travels: length, type and body.
    static QByteArray frame(int type, const QByteArray& body = QByteArray());
    static QByteArray frame(int type, const google::protobuf::Message& message);
    // A bare length field followed by bytes (for malformed frames).
    static QByteArray rawFrame(quint16 length, const QByteArray& rest = QByteArray());
    static QByteArray serialize(const google::protobuf::Message& message);

protected:
    struct Reply
    {
        int type = 0;
        QByteArray body;
        bool send = true;    // false: nothing is sent
        bool close = false;  // close the connection after sending
    };

    // Called on the connection's thread for each request; fault is the fault that
    // fires for it (ReplyValue, CloseAfterData) or null. Called with
    // mutex held.
    virtual void handle(int connection, int type, const QByteArray& body, Reply& reply,
                        LmTestFault* fault) = 0;
    // Called on the connection's thread when it ends, with mutex held.
    virtual void connectionClosed(int connection) {}
    // Finds the first fault of the action that matches request type (also
    // counts skip and times); null when none fires. mutex must be held.
    LmTestFault* takeFault(int type, bool dataFault);
    void consumeFault(LmTestFault* fault);

    // A std::mutex, which ThreadSanitizer follows (tests run threaded).
    mutable std::mutex mutex;

private:
    class Thread;
    class Listener;
    class LinkThread;
    struct Link;
    struct Connection;

    void run();
    void accept(qintptr descriptor);
    // Joins the threads of ended connections (all: of every connection,
    // asking them to end first).
    void reapLinks(bool all);
    void serve(Link* link);
    void receive(Connection* c);
    void dispatch(Connection* c, int type, const QByteArray& body);
    void send(Connection* c, const QByteArray& bytes);
    void drip(Connection* c, const QByteArray& bytes, int intervalMsecs, bool close);
    void repeat(Connection* c, const QByteArray& bytes, int intervalMsecs);
    void startFlood(Connection* c, const QByteArray& bytes, qint64 total);
    void pumpFlood(Connection* c);
    void closeConnection(Connection* c);

    Thread* m_thread;
    quint16 m_port;
    quint16 m_wantedPort;
    bool m_listening;
    QList<LmTestFault> m_faults;
    QList<Request> m_requests;
    int m_connections;
    int m_open;
    int m_maxOpen;
    int m_invalidFrames;
    qint64 m_flooded;

    // The connection threads (list and hand-off fields of each Link).
    std::mutex m_linkMutex;
    std::condition_variable m_linkChanged;
    QList<Link*> m_links;
};

// A port on 127.0.0.1 that never answers a connection request, as a
// firewalled host that drops them: its listener never accepts and its accept
// queue is full, so a new connection stays in its first step until the
// client gives up.
class LmTestFullListener
{
public:
    LmTestFullListener() = default;
    ~LmTestFullListener();
    LmTestFullListener(const LmTestFullListener&) = delete;
    LmTestFullListener& operator=(const LmTestFullListener&) = delete;

    // Listens and fills the queue; false when it cannot.
    bool start();
    // "127.0.0.1:<port>"
    QString address() const;

private:
    int m_listener = -1;
    QList<int> m_fillers;
    quint16 m_port = 0;
};

// The host-name lookup of the process's file-transfer clients while it
// lives, in place of the system's: a name it was given answers with its
// address at once, one given as late answers with it once released; any
// other is held, as by a name server that never answers, until release(),
// the hold time or the destructor, and then not found.
class LmTestResolver
{
public:
    explicit LmTestResolver(int holdMsecs = 60000);
    // Releases what it holds, puts the system's lookup back and waits until
    // no lookup of its own runs any more, those that clients gave up on
    // included.
    ~LmTestResolver();
    LmTestResolver(const LmTestResolver&) = delete;
    LmTestResolver& operator=(const LmTestResolver&) = delete;

    void add(const QString& name, const QHostAddress& address);
    // Lookups of name are held until release(name) (or release()), then
    // answer address.
    void addLate(const QString& name, const QHostAddress& address);
    // Lookups begun so far, and those held now.
    int lookups() const;
    int held() const;
    void release();
    void release(const QString& name);

private:
    struct State;
    std::shared_ptr<State> m_state;
};

#endif // LMTESTFRAMESERVER_H

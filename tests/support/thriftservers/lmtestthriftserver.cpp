/*
 * Runs a Thrift threaded server on the loopback interface and lets a test script each call through
 * per-method queues of actions, counted holds and a log of calls. dispatch takes the next action
 * and hold for a method under m_mutex and passes the action to the handler through a thread-local
 * pointer. It then either lets the handler answer directly, or serves into a memory buffer and
 * writes the buffered reply, scripted bytes or nothing. Holds park a call in hold() until
 * releaseHeld or stop, and stop must wake them before the server stops. The static helpers build
 * raw binary-protocol messages, replies, frames and exceptions to script with.
 */
#include "lmtestthriftserver.h"

#include <lmcore/lmthreadcheck.h>

#include <cstdio>
#include <future>

#include <thrift/TConfiguration.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TServerSocket.h>

using namespace apache::thrift;
using namespace apache::thrift::protocol;
using namespace apache::thrift::server;
using namespace apache::thrift::transport;

namespace {

// The scripted answer of the call being served on this connection's thread.
thread_local const void *t_action = nullptr;

// A connection's thread is done with its transports and protocols when it
// deletes its context; the server's thread may drop the last reference to
// them later. Thrift orders the two with locks of its own, which
// ThreadSanitizer does not see (the library is not instrumented), so the
// hand-off of each object is said here.
template<class T>
std::shared_ptr<T> afterConnection(T *object)
{
    // The deleter marks the take-over by the deleting thread just before delete, pairing with the
    // hand-off in ServerEvents::deleteContext.
    return std::shared_ptr<T>(object, [](T *p) {
        lmThreadTakeOver(p);
        delete p;
    });
}

// Requests up to the largest message the runtime reads (not only up to
// its default frame), so that whatever a client may send arrives.
class FramedFactory : public TFramedTransportFactory
{
public:
    std::shared_ptr<TTransport> getTransport(std::shared_ptr<TTransport> trans) override
    {
        // Both the message limit and the frame limit are set to the default message limit, in a
        // fresh configuration for each connection.
        const auto config = std::make_shared<TConfiguration>(TConfiguration::DEFAULT_MAX_MESSAGE_SIZE,
                                                             TConfiguration::DEFAULT_MAX_MESSAGE_SIZE);
        return afterConnection<TTransport>(new TFramedTransport(trans, config));
    }
};

class BinaryFactory : public TBinaryProtocolFactory
{
public:
    std::shared_ptr<TProtocol> getProtocol(std::shared_ptr<TTransport> trans) override
    {
        return afterConnection<TProtocol>(new TBinaryProtocol(trans));
    }
};

// Signals start() through listening once preServe runs, and counts accepted connections in the
// counter it shares with the server.
class ServerEvents : public TServerEventHandler
{
public:
    explicit ServerEvents(std::shared_ptr<std::atomic<int>> connections)
        : m_connections(std::move(connections)) {}
    std::promise<void> listening;
    void preServe() override { listening.set_value(); }
    void *createContext(std::shared_ptr<TProtocol>, std::shared_ptr<TProtocol>) override
    {
        // The count is only ever raised, so connections() is the number accepted since start, not
        // the number open now.
        ++*m_connections;
        return nullptr;
    }
    void deleteContext(void *, std::shared_ptr<TProtocol> input, std::shared_ptr<TProtocol> output) override
    {
        // The input and output protocols and their transports are each handed off, pairing with
        // the deleters made by afterConnection.
        for (const std::shared_ptr<TProtocol> &p : {input, output}) {
            lmThreadHandOff(p->getTransport().get());
            lmThreadHandOff(p.get());
        }
    }

private:
    std::shared_ptr<std::atomic<int>> m_connections;
};

} // namespace

LmTestThriftServer::LmTestThriftServer() = default;

LmTestThriftServer::~LmTestThriftServer()
{
    // Stopping here is soon enough for every service: its handlers use this
    // base and the state they hold a share of, no member of a derived class.
    stop();
}

bool LmTestThriftServer::start(int port)
{
    // A running server is kept, and a second start returns true without looking at port.
    if (m_server)
        return true;
    // Loopback only. With port 0 the system picks a port, which getPort reads back below.
    m_socket = std::make_shared<TServerSocket>("127.0.0.1", port);
    m_server = std::make_shared<TThreadedServer>(createProcessor(), m_socket,
                                                 std::make_shared<FramedFactory>(),
                                                 std::make_shared<BinaryFactory>());
    // A fresh counter on each start, so connections() counts from 0 again after a restart.
    m_connections = std::make_shared<std::atomic<int>>(0);
    auto signal = std::make_shared<ServerEvents>(m_connections);
    std::future<void> listening = signal->listening.get_future();
    m_server->setServerEventHandler(signal);
    auto failed = std::make_shared<std::promise<void>>();
    std::future<void> failure = failed->get_future();
    std::shared_ptr<TThreadedServer> server = m_server;
    // The thread holds its own reference, so serve() keeps the server alive while stop or a failed
    // start resets m_server.
    m_thread = std::thread([server, failed]() {
        try {
            server->serve();
        } catch (...) {
            // Any exception from serve(), such as a port that cannot be bound, becomes the failure
            // signal.
            failed->set_value();
        }
    });
    // Wait until the socket listens or serving failed.
    for (;;) {
        // listening is polled every 5 ms and failure without waiting, so a failure ends the wait
        // within about 5 ms.
        if (listening.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready)
            break;
        if (failure.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) {
            m_thread.join();
            m_server.reset();
            m_socket.reset();
            return false;
        }
    }
    // The port is read only after listening, so the port the socket actually got is known.
    m_port = m_socket->getPort();
    return true;
}

void LmTestThriftServer::stop()
{
    if (!m_server)
        return;
    {
        // Held calls give up first: the server waits for every connection.
        std::lock_guard<std::mutex> lock(m_mutex);
        // m_stopping makes hold() refuse new holds and end those that are waiting. Clearing
        // m_holds keeps further calls from being held.
        m_stopping = true;
        m_holds.clear();
    }
    m_heldChanged.notify_all();
    m_server->stop();
    if (m_thread.joinable())
        m_thread.join();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Reset so that the server can start again and hold calls again.
        m_stopping = false;
    }
    m_server.reset();
    m_socket.reset();
    m_port = 0;
}

bool LmTestThriftServer::isRunning() const
{
    return m_server != nullptr;
}

int LmTestThriftServer::port() const
{
    return m_port;
}

std::string LmTestThriftServer::address() const
{
    return "127.0.0.1:" + std::to_string(m_port);
}

void LmTestThriftServer::push(const std::string &method, Action a)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // One FIFO queue per method name: each call of that method takes the front action.
    m_script[method].push_back(std::move(a));
}

void LmTestThriftServer::scriptReply(const std::string &method, std::string payload)
{
    Action a;
    a.kind = Action::Reply;
    a.bytes = std::move(payload);
    push(method, std::move(a));
}

void LmTestThriftServer::scriptBytes(const std::string &method, std::string bytes)
{
    Action a;
    a.kind = Action::Bytes;
    a.bytes = std::move(bytes);
    push(method, std::move(a));
}

void LmTestThriftServer::scriptDrop(const std::string &method)
{
    Action a;
    a.kind = Action::Drop;
    push(method, std::move(a));
}

void LmTestThriftServer::scriptPass(const std::string &method)
{
    // A default action lets one call reach the handler unscripted, so that the actions queued
    // after it apply to the calls that follow.
    push(method, Action());
}

void LmTestThriftServer::scriptHold(const std::string &method)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Holds are counted per method, apart from the action queue: n holds park the next n calls of
    // that method.
    ++m_holds[method];
}

bool LmTestThriftServer::waitHeld(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // True once at least one call is parked in hold(), false on timeout.
    return m_heldChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_held > 0; });
}

void LmTestThriftServer::releaseHeld()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A generation count, not a flag: every call parked at this moment sees a new value and
        // goes on, while calls parked later wait for the next release. For example, two held calls
        // are both freed by one releaseHeld.
        ++m_releases;
    }
    m_heldChanged.notify_all();
}

bool LmTestThriftServer::hold()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_stopping)
        return false;
    ++m_held;
    m_heldChanged.notify_all();
    // Each held call compares against its own snapshot, so a release made before it parked does
    // not free it.
    const unsigned releases = m_releases;
    m_heldChanged.wait(lock, [&] { return m_releases != releases || m_stopping; });
    --m_held;
    // False when stop woke the call, so that dispatch closes the connection without answering.
    return !m_stopping;
}

void LmTestThriftServer::clearScript()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Calls already parked in hold() are not released.
    m_script.clear();
    m_holds.clear();
}

int LmTestThriftServer::connections() const
{
    // 0 before the first start.
    return m_connections ? m_connections->load() : 0;
}

void LmTestThriftServer::wrongType(const char *expected)
{
    // The message names the expected type before the exception leaves the handler.
    std::fprintf(stderr, "LmTestThriftServer: scripted result is not of type %s\n", expected);
    throw std::bad_any_cast();
}

std::vector<LmTestCall> LmTestThriftServer::calls() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

std::vector<LmTestCall> LmTestThriftServer::calls(const std::string &method) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<LmTestCall> out;
    // Calls of that method, in the order they were recorded.
    for (const LmTestCall &c : m_calls)
        if (c.method == method)
            out.push_back(c);
    return out;
}

void LmTestThriftServer::clearCalls()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.clear();
}

void LmTestThriftServer::record(LmTestCall c)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back(std::move(c));
}

const LmTestThriftServer::Action *LmTestThriftServer::current() const
{
    return static_cast<const Action *>(t_action);
}

bool LmTestThriftServer::scriptedVoid()
{
    // Serves methods without a result. With no current action, or a pass-through one, it returns
    // false and the handler does its real work. A Throw action runs its thrower, and any other
    // current action counts as the answer.
    const Action *a = current();
    if (!a || a->kind == Action::None)
        return false;
    if (a->kind == Action::Throw)
        a->thrower();
    return true;
}

bool LmTestThriftServer::dispatch(const std::string &name, TProtocol *out,
                                  const std::function<bool(TProtocol *)> &serve)
{
    Action action;
    bool held = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_script.find(name);
        if (it != m_script.end() && !it->second.empty()) {
            action = std::move(it->second.front());
            it->second.pop_front();
        }
        auto h = m_holds.find(name);
        if (h != m_holds.end() && h->second > 0) {
            held = true;
            if (--h->second == 0)
                m_holds.erase(h);
        }
    }
    // The handler itself produces the answer for these kinds: normally, with a scripted result, or
    // by throwing. Reply, Bytes and Drop replace the answer.
    const bool answered = action.kind == Action::None || action.kind == Action::Result
                          || action.kind == Action::Throw;
    if (answered && !held) {
        t_action = &action;
        // Reset clears the pointer on every exit, including an exception from serve, so a later
        // call on this thread never sees an action that no longer exists.
        struct Reset { ~Reset() { t_action = nullptr; } } reset;
        return serve(out);
    }

    // Serve into a buffer, then answer: with its reply or as scripted.
    auto sink = std::make_shared<TMemoryBuffer>();
    // keep carries the handler's own answer on whether to keep the connection.
    bool keep = true;
    {
        TBinaryProtocol buffered(sink);
        // For Reply, Bytes and Drop, t_action stays null, so the handler still does its real work
        // against the state and only its answer is replaced.
        t_action = answered ? &action : nullptr;
        struct Reset { ~Reset() { t_action = nullptr; } } reset;
        keep = serve(&buffered);
    }
    // A held call waits here after the handler has run, so its changes to the state are already
    // made while the client waits.
    if (held && !hold())
        return false; // stopping: close without answering
    // A held call that the handler answered sends the handler's buffered output through the Reply
    // branch.
    if (answered) {
        action.kind = Action::Reply;
        action.bytes = sink->getBufferAsString();
    }

    std::shared_ptr<TTransport> transport = out->getTransport();
    switch (action.kind) {
    case Action::Reply:
        // Written through the connection's transport, so a framed transport adds the frame. The
        // payload is one unframed message, such as one built by reply().
        transport->write(reinterpret_cast<const uint8_t *>(action.bytes.data()),
                         uint32_t(action.bytes.size()));
        transport->writeEnd();
        transport->flush();
        // A scripted reply keeps the connection open, while a buffered answer follows the
        // handler's keep.
        return answered ? keep : true;
    case Action::Bytes: {
        std::shared_ptr<TTransport> raw = transport;
        // Bytes skip the framing, so a test can send a bad frame or a header of its own, for
        // example one made by frame().
        if (auto framed = std::dynamic_pointer_cast<TFramedTransport>(transport))
            raw = framed->getUnderlyingTransport();
        raw->write(reinterpret_cast<const uint8_t *>(action.bytes.data()), uint32_t(action.bytes.size()));
        raw->flush();
        return false; // closes the connection
    }
    default:
        return false; // Drop: close without answering
    }
}

std::string LmTestThriftServer::message(const std::string &name, TMessageType type,
                                        const std::function<void(TProtocol &)> &body, int32_t seqid)
{
    auto buffer = std::make_shared<TMemoryBuffer>();
    TBinaryProtocol p(buffer);
    // Builds one unframed binary-protocol message. An empty body gives a message with nothing
    // between its begin and end.
    p.writeMessageBegin(name, type, seqid);
    if (body)
        body(p);
    p.writeMessageEnd();
    return buffer->getBufferAsString();
}

std::string LmTestThriftServer::reply(const std::string &name, const std::function<void(TProtocol &)> &fields)
{
    return message(name, T_REPLY, [&](TProtocol &p) {
        // The result struct holds field 0 for a return value and the ids of the declared
        // exceptions. fields writes those, and the stop byte follows.
        p.writeStructBegin("result");
        if (fields)
            fields(p);
        p.writeFieldStop();
        p.writeStructEnd();
    });
}

void LmTestThriftServer::writeEmptyStructs(TProtocol &p, int16_t id, uint32_t count)
{
    // A list field of count empty structs, each a lone stop byte in the binary protocol. Count 3
    // gives the list header and then three stop bytes, which is a cheap way to make long lists.
    p.writeFieldBegin("list", T_LIST, id);
    p.writeListBegin(T_STRUCT, count);
    for (uint32_t i = 0; i < count; ++i)
        p.writeFieldStop();
    p.writeListEnd();
    p.writeFieldEnd();
}

std::string LmTestThriftServer::frame(const std::string &payload)
{
    std::string bytes(4, '\0');
    const uint32_t size = uint32_t(payload.size());
    for (int i = 0; i < 4; ++i)
        bytes[i] = char((size >> (24 - 8 * i)) & 0xff);
    return bytes + payload;
}

std::string LmTestThriftServer::applicationException(const std::string &name,
                                                     TApplicationException::TApplicationExceptionType kind,
                                                     const std::string &text)
{
    // The exception is written as the body of a T_EXCEPTION message, which a client reads as a
    // TApplicationException.
    return message(name, T_EXCEPTION, [&](TProtocol &p) { TApplicationException(kind, text).write(&p); });
}

void LmTestThriftServer::describeValue(std::ostream &s, const std::string &v)
{
    // Quoted as is, without escaping.
    s << '"' << v << '"';
}

void LmTestThriftServer::describeValue(std::ostream &s, const std::vector<std::string> &v)
{
    s << '[';
    // For example, a and b print as ["a", "b"].
    for (size_t i = 0; i < v.size(); ++i)
        s << (i ? ", \"" : "\"") << v[i] << '"';
    s << ']';
}

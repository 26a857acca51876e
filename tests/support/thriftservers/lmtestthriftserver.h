#ifndef LMTESTTHRIFTSERVER_H
#define LMTESTTHRIFTSERVER_H

// A scriptable Thrift service for tests: the generated processor on a
// TThreadedServer with the framed transport and the binary protocol,
// listening on 127.0.0.1 at an ephemeral port.

#include <any>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <thrift/TApplicationException.h>
#include <thrift/TDispatchProcessor.h>
#include <thrift/protocol/TProtocol.h>

namespace apache { namespace thrift { namespace server { class TThreadedServer; } } }
namespace apache { namespace thrift { namespace transport { class TServerSocket; } } }

// One call as the service received it.
struct LmTestCall
{
    std::string method;
    // Typed copies of the arguments in id order: std::string, int16_t,
    // int32_t, bool, std::vector<std::string> or the generated structure.
    std::vector<std::any> args;
    // Readable form, "createFile(\"key\", \"sign\", FileInfo(hashid=..., ...))".
    std::string text;

    template<class T> T arg(size_t i) const { return std::any_cast<T>(args.at(i)); }
};

class LmTestThriftServer
{
public:
    virtual ~LmTestThriftServer();

    // Listens on 127.0.0.1 at PORT, or at a free port for 0, and serves on a
    // thread of its own. A stopped server can start again at its old port
    // (restart a service under connected clients). False when the socket
    // could not listen.
    bool start(int port = 0);
    // Stops serving, closes every connection and waits for the threads.
    void stop();
    bool isRunning() const;
    int port() const;
    // "127.0.0.1:<port>"
    std::string address() const;

    // Script: answers for the next calls of METHOD, one per call, in the order
    // scripted. A call without a scripted answer is answered from the
    // in-memory state.

    // The call returns VALUE (of the operation's result type; ignored for a
    // void operation).
    template<class T> void scriptResult(const std::string &method, T value)
    {
        static_assert(!std::is_pointer<T>::value, "script a string result as std::string");
        Action a;
        a.kind = Action::Result;
        a.value = std::move(value);
        push(method, std::move(a));
    }
    // The operation throws E (a declared exception travels as such; anything
    // else becomes an application exception message).
    template<class E> void scriptException(const std::string &method, E e)
    {
        Action a;
        a.kind = Action::Throw;
        a.thrower = [e]() { throw e; };
        push(method, std::move(a));
    }
    // The call is served as usual (logged, state changed), but its reply is
    // replaced: by PAYLOAD sent as one frame (scriptReply), by BYTES written
    // to the socket as they are followed by closing the connection
    // (scriptBytes), or by closing the connection at once (scriptDrop).
    void scriptReply(const std::string &method, std::string payload);
    void scriptBytes(const std::string &method, std::string bytes);
    void scriptDrop(const std::string &method);
    // The next call of METHOD is served as usual: it holds a place in the
    // script, so that what is scripted after it is for the call after it
    // (scriptPass then scriptDrop fails the second call).
    void scriptPass(const std::string &method);
    // Holds the next call of METHOD, whatever its answer: it is served and
    // logged, then waits before its reply is written until releaseHeld(); on
    // stop() it is dropped without a reply.
    void scriptHold(const std::string &method);
    // Waits until a call is being held; false after TIMEOUTMS without one.
    bool waitHeld(int timeoutMs);
    // Lets every call held now write its reply.
    void releaseHeld();
    // Removes the scripted answers and the holds not yet taken.
    void clearScript();

    // Number of connections accepted since start().
    int connections() const;

    // Log of every call received, in order.
    std::vector<LmTestCall> calls() const;
    std::vector<LmTestCall> calls(const std::string &method) const;
    void clearCalls();

    // Payload of a raw message: header NAME/TYPE/SEQID, then what BODY writes
    // (use writeStructBegin ... writeFieldStop/writeStructEnd), then the end.
    static std::string message(const std::string &name,
                               apache::thrift::protocol::TMessageType type,
                               const std::function<void(apache::thrift::protocol::TProtocol &)> &body,
                               int32_t seqid = 0);
    // A reply whose structure holds the fields that FIELDS write (may be empty).
    static std::string reply(const std::string &name,
                             const std::function<void(apache::thrift::protocol::TProtocol &)> &fields = {});
    // A reply whose structure holds STRUCT as field ID.
    template<class S> static std::string replyField(const std::string &name, int16_t id, const S &value)
    {
        return reply(name, [&](apache::thrift::protocol::TProtocol &p) {
            p.writeFieldBegin("f", apache::thrift::protocol::T_STRUCT, id);
            value.write(&p);
            p.writeFieldEnd();
        });
    }
    // Writes field ID as a list of COUNT empty structures, each its stop
    // byte: a long list in a short reply.
    static void writeEmptyStructs(apache::thrift::protocol::TProtocol &p, int16_t id, uint32_t count);
    // PAYLOAD as one frame of the framed transport (its 4-byte big-endian
    // length first), for scriptBytes.
    static std::string frame(const std::string &payload);
    // An exception message carrying an application exception.
    static std::string applicationException(const std::string &name,
                                            apache::thrift::TApplicationException::TApplicationExceptionType kind,
                                            const std::string &text);

    // Used by the service handlers ---------------------------------------

    // Records a call; arguments are stored typed and printed.
    template<class... A> void logCall(const std::string &method, const A &...args)
    {
        LmTestCall c;
        c.method = method;
        std::ostringstream s;
        s << method << '(';
        bool first = true;
        (describe(c, s, first, args), ...);
        s << ')';
        c.text = s.str();
        record(std::move(c));
    }
    // Applies the scripted answer of the call being served: true with OUT
    // filled for a scripted result; throws for a scripted exception; false
    // when nothing is scripted.
    template<class T> bool scripted(T &out)
    {
        if (!scriptedVoid())
            return false;
        if (const T *v = std::any_cast<T>(&current()->value)) {
            out = *v;
            return true;
        }
        wrongType(typeid(T).name());
    }
    // The same for a void operation: true for any scripted result.
    bool scriptedVoid();

protected:
    LmTestThriftServer();
    virtual std::shared_ptr<apache::thrift::TProcessor> createProcessor() = 0;

    // Wraps a generated processor so that every call passes dispatch().
    template<class Processor, class Iface>
    class Scripted : public Processor
    {
    public:
        Scripted(std::shared_ptr<Iface> iface, LmTestThriftServer *server)
            : Processor(std::move(iface)), m_server(server) {}

    protected:
        bool dispatchCall(apache::thrift::protocol::TProtocol *in,
                          apache::thrift::protocol::TProtocol *out,
                          const std::string &name, int32_t seqid, void *ctx) override
        {
            return m_server->dispatch(name, out, [&](apache::thrift::protocol::TProtocol *o) {
                return Processor::dispatchCall(in, o, name, seqid, ctx);
            });
        }

    private:
        LmTestThriftServer *m_server;
    };

private:
    struct Action
    {
        enum Kind { None, Result, Throw, Reply, Bytes, Drop } kind = None;
        std::any value;
        std::function<void()> thrower;
        std::string bytes;
    };

    void push(const std::string &method, Action a);
    [[noreturn]] static void wrongType(const char *expected);
    void record(LmTestCall c);
    const Action *current() const;
    bool dispatch(const std::string &name, apache::thrift::protocol::TProtocol *out,
                  const std::function<bool(apache::thrift::protocol::TProtocol *)> &serve);

    static void describeValue(std::ostream &s, const std::string &v);
    static void describeValue(std::ostream &s, const std::vector<std::string> &v);
    static void describeValue(std::ostream &s, bool v) { s << (v ? "true" : "false"); }
    static void describeValue(std::ostream &s, int16_t v) { s << v; }
    static void describeValue(std::ostream &s, int32_t v) { s << v; }
    template<class S> static void describeValue(std::ostream &s, const S &v) { v.printTo(s); }
    template<class T> static void describe(LmTestCall &c, std::ostream &s, bool &first, const T &v)
    {
        if (!first)
            s << ", ";
        first = false;
        describeValue(s, v);
        c.args.emplace_back(v);
    }

    bool hold();

    mutable std::mutex m_mutex;
    std::map<std::string, std::deque<Action>> m_script;
    std::map<std::string, int> m_holds;     // calls still to hold, by method
    std::condition_variable m_heldChanged;
    int m_held = 0;                         // calls waiting now
    unsigned m_releases = 0;                // releaseHeld() count
    bool m_stopping = false;
    std::vector<LmTestCall> m_calls;
    std::shared_ptr<apache::thrift::transport::TServerSocket> m_socket;
    std::shared_ptr<apache::thrift::server::TThreadedServer> m_server;
    std::thread m_thread;
    int m_port = 0;
    std::shared_ptr<std::atomic<int>> m_connections;
};

#endif // LMTESTTHRIFTSERVER_H

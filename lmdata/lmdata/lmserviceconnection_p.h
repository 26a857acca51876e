#ifndef LMSERVICECONNECTION_P_H
#define LMSERVICECONNECTION_P_H

#include <QByteArray>

#include <cstdint>
#include <memory>

namespace apache { namespace thrift { namespace transport { class TTransport; } } }
class LmServiceProtocol;

// The most one reply of a service may hold: the bytes of its longest string
// or binary, the entries of its longest list, the entries of all its lists
// together, and the bytes of the whole message, which is also its frame. A
// larger reply fails its call with a protocol or transport exception before
// it takes more memory than that.
struct LmServiceLimits
{
    int32_t stringBytes;
    int32_t containerEntries;
    int32_t replyEntries;
    int32_t messageBytes;
};

// Bytes of a text of up to characters UTF-16 units, as UTF-8.
constexpr int32_t lmServiceTextBytes(int32_t characters)
{
    return 3 * characters;
}

// Room in a reply beside the fields that the limits count: the message and
// field headers, numbers, and short texts such as a service error's.
constexpr int32_t kLmServiceReplyOverhead = 64 * 1024;

// The framed transport of a Thrift service connection, over a socket whose
// connect, send and receive time-outs are timeoutMs; it reads no message
// larger than limits allow. Not opened yet.
std::shared_ptr<apache::thrift::transport::TTransport>
lmServiceTransport(const QByteArray& host, int port, int timeoutMs, const LmServiceLimits& limits);

// The protocol a service client is given on that transport: the binary
// protocol with the string and list limits (strict reading demands the
// versioned header in replies), checked by LmServiceProtocol.
std::shared_ptr<LmServiceProtocol>
lmServiceProtocol(const std::shared_ptr<apache::thrift::transport::TTransport>& transport,
                  const LmServiceLimits& limits, bool strictRead);

// Closes a service transport, if any; what closing throws is of no interest.
void lmCloseServiceTransport(const std::shared_ptr<apache::thrift::transport::TTransport>& transport);

#endif // LMSERVICECONNECTION_P_H

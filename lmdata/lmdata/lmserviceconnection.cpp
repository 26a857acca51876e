/*
 * Builds the parts of a Thrift client connection to a service. A framed transport runs over a
 * socket whose time-outs and message sizes are bounded, and a binary protocol on it is wrapped by
 * LmServiceProtocol. A close function swallows exceptions. Callers open the transport themselves.
 */
#include "lmserviceconnection_p.h"

#include <thrift/TConfiguration.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include "lmserviceprotocol.h"

using namespace apache::thrift;
using namespace apache::thrift::transport;

std::shared_ptr<TTransport> lmServiceTransport(const QByteArray& host, int port, int timeoutMs,
                                               const LmServiceLimits& limits)
{
    // The message and frame limits both get messageBytes, so a frame larger than the allowed
    // message is refused before its bytes are buffered.
    const auto config = std::make_shared<TConfiguration>(limits.messageBytes, limits.messageBytes);
    auto socket = std::make_shared<TSocket>(host.toStdString(), port, config);
    socket->setConnTimeout(timeoutMs);
    socket->setSendTimeout(timeoutMs);
    socket->setRecvTimeout(timeoutMs);
    return std::make_shared<TFramedTransport>(socket, config);
}

std::shared_ptr<LmServiceProtocol> lmServiceProtocol(const std::shared_ptr<TTransport>& transport,
                                                     const LmServiceLimits& limits, bool strictRead)
{
    // The final argument asks for strict writing, so requests always carry the versioned header
    // whatever strictRead is.
    return std::make_shared<LmServiceProtocol>(
        std::make_shared<protocol::TBinaryProtocol>(transport, limits.stringBytes, limits.containerEntries,
                                                    strictRead, true),
        limits.replyEntries);
}

// Used when a connection is dropped, where a failed close must not stop the drop.
void lmCloseServiceTransport(const std::shared_ptr<TTransport>& transport)
{
    if (!transport)
        return;
    try {
        transport->close();
    } catch (...) {
    }
}

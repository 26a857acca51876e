#include "lmserviceconnection_p.h"

#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

using namespace apache::thrift::transport;

std::shared_ptr<TTransport> lmServiceTransport(const QByteArray& host, int port, int timeoutMs)
{
    auto socket = std::make_shared<TSocket>(host.toStdString(), port);
    socket->setConnTimeout(timeoutMs);
    socket->setSendTimeout(timeoutMs);
    socket->setRecvTimeout(timeoutMs);
    return std::make_shared<TFramedTransport>(socket);
}

void lmCloseServiceTransport(const std::shared_ptr<TTransport>& transport)
{
    if (!transport)
        return;
    try {
        transport->close();
    } catch (...) {
    }
}

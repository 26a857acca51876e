#ifndef LMSERVICECONNECTION_H
#define LMSERVICECONNECTION_H

// Client side of a test: socket, framed transport, binary protocol, the
// reply-checking protocol and a generated client, as the managers build them.

#include <memory>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include "lmserviceprotocol.h"

template<class Client>
struct LmServiceConnection
{
    std::shared_ptr<apache::thrift::transport::TSocket> socket;
    std::shared_ptr<apache::thrift::transport::TFramedTransport> transport;
    std::shared_ptr<apache::thrift::protocol::TProtocol> protocol;
    std::shared_ptr<Client> client;

    explicit LmServiceConnection(int port)
    {
        using namespace apache::thrift;
        socket = std::make_shared<transport::TSocket>("127.0.0.1", port);
        // The clients set no time-out; the test does, so that a hang fails.
        socket->setRecvTimeout(5000);
        transport = std::make_shared<transport::TFramedTransport>(socket);
        protocol = std::make_shared<LmServiceProtocol>(
            std::make_shared<protocol::TBinaryProtocol>(transport));
        client = std::make_shared<Client>(protocol);
        transport->open();
    }
    Client *operator->() const { return client.get(); }
};

#endif // LMSERVICECONNECTION_H

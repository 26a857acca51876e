#ifndef LMSERVICECONNECTION_P_H
#define LMSERVICECONNECTION_P_H

#include <QByteArray>

#include <memory>

namespace apache { namespace thrift { namespace transport { class TTransport; } } }

// The framed transport of a Thrift service connection, over a socket whose
// connect, send and receive time-outs are timeoutMs; not opened yet.
std::shared_ptr<apache::thrift::transport::TTransport>
lmServiceTransport(const QByteArray& host, int port, int timeoutMs);

// Closes a service transport, if any; what closing throws is of no interest.
void lmCloseServiceTransport(const std::shared_ptr<apache::thrift::transport::TTransport>& transport);

#endif // LMSERVICECONNECTION_P_H

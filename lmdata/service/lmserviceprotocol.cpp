#include "lmserviceprotocol.h"

#include <thrift/TApplicationException.h>
#include <thrift/transport/TTransport.h>

using apache::thrift::TApplicationException;
using namespace apache::thrift::protocol;

LmServiceProtocol::LmServiceProtocol(std::shared_ptr<TProtocol> protocol)
    : TProtocolDecorator(protocol)
{
}

LmServiceProtocol::~LmServiceProtocol() = default;

uint32_t LmServiceProtocol::writeMessageBegin_virt(const std::string &name,
                                                   const TMessageType messageType,
                                                   const int32_t seqid)
{
    if (messageType == T_CALL)
        m_call = name;
    return TProtocolDecorator::writeMessageBegin_virt(name, messageType, seqid);
}

uint32_t LmServiceProtocol::readMessageBegin_virt(std::string &name, TMessageType &messageType,
                                                  int32_t &seqid)
{
    const uint32_t n = TProtocolDecorator::readMessageBegin_virt(name, messageType, seqid);
    if (m_call.empty() || messageType == T_EXCEPTION)
        return n;

    TApplicationException::TApplicationExceptionType kind;
    std::string text;
    if (messageType != T_REPLY) {
        kind = TApplicationException::INVALID_MESSAGE_TYPE;
        text = m_call + " failed: invalid message type " + std::to_string(int(messageType));
    } else if (name != m_call) {
        kind = TApplicationException::WRONG_METHOD_NAME;
        text = m_call + " failed: wrong method name " + name;
    } else {
        return n;
    }
    // Consume the stray message so that the frame ends cleanly, then fail the
    // call before the client reads anything into its result.
    skip(T_STRUCT);
    readMessageEnd();
    getTransport()->readEnd();
    throw TApplicationException(kind, text);
}

/*
 * Implements the checking decorator. writeMessageBegin_virt remembers the name of each call sent.
 * readMessageBegin_virt checks the reply header against that name and resets the entry budget. The
 * container-begin reads draw their sizes from that budget through countEntries, while skip_virt
 * bypasses the decorator, so skipped data is neither counted nor checked.
 */
#include "lmserviceprotocol.h"

#include <thrift/TApplicationException.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TTransport.h>

using apache::thrift::TApplicationException;
using namespace apache::thrift::protocol;

LmServiceProtocol::LmServiceProtocol(std::shared_ptr<TProtocol> protocol, int32_t replyEntries)
    : TProtocolDecorator(protocol), m_protocol(protocol), m_replyEntries(replyEntries)
{
}

LmServiceProtocol::~LmServiceProtocol() = default;

uint32_t LmServiceProtocol::writeMessageBegin_virt(const std::string &name,
                                                   const TMessageType messageType,
                                                   const int32_t seqid)
{
    // Only calls are remembered; writing any other message type leaves the last call name in
    // place.
    if (messageType == T_CALL)
        m_call = name;
    return TProtocolDecorator::writeMessageBegin_virt(name, messageType, seqid);
}

uint32_t LmServiceProtocol::readMessageBegin_virt(std::string &name, TMessageType &messageType,
                                                  int32_t &seqid)
{
    const uint32_t n = TProtocolDecorator::readMessageBegin_virt(name, messageType, seqid);
    // The budget is reset for each message, so one reply's entries never count against the next.
    m_entriesLeft = m_replyEntries;
    // Before any call is written there is nothing to compare against, and an exception message is
    // left for the client to read as its own error.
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

void LmServiceProtocol::countEntries(uint32_t size)
{
    // A limit of zero or below turns counting off.
    if (m_replyEntries <= 0)
        return;
    // Sizes are subtracted in 64 bits, so a huge wire size cannot wrap the count. With a budget of
    // 10, a list of 4 and then a map of 6 pass, and one more entry throws.
    m_entriesLeft -= size;
    if (m_entriesLeft < 0)
        throw TProtocolException(TProtocolException::SIZE_LIMIT, "reply with more entries than allowed");
}

uint32_t LmServiceProtocol::readListBegin_virt(TType &elemType, uint32_t &size)
{
    const uint32_t n = TProtocolDecorator::readListBegin_virt(elemType, size);
    countEntries(size);
    return n;
}

uint32_t LmServiceProtocol::readSetBegin_virt(TType &elemType, uint32_t &size)
{
    const uint32_t n = TProtocolDecorator::readSetBegin_virt(elemType, size);
    countEntries(size);
    return n;
}

uint32_t LmServiceProtocol::readMapBegin_virt(TType &keyType, TType &valType, uint32_t &size)
{
    const uint32_t n = TProtocolDecorator::readMapBegin_virt(keyType, valType, size);
    countEntries(size);
    return n;
}

uint32_t LmServiceProtocol::skip_virt(TType type)
{
    return m_protocol->skip(type);
}

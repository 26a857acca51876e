#ifndef LMSERVICEPROTOCOL_H
#define LMSERVICEPROTOCOL_H

#include <cstdint>
#include <memory>
#include <string>

#include <thrift/protocol/TProtocolDecorator.h>

// The protocol every service client is given: it forwards to the wrapped
// protocol and checks each reply's header against the call last sent.
// A reply of another message type or for another method is skipped whole and
// fails the call with TApplicationException INVALID_MESSAGE_TYPE or
// WRONG_METHOD_NAME, instead of the client reading the next frame as its reply.
// An exception message passes through untouched.
// With replyEntries above 0, the lists, sets and maps that one reply holds
// (those read into a result, not those skipped) have at most that many
// entries together; more fail the call with TProtocolException SIZE_LIMIT
// before they are taken into memory.
class LmServiceProtocol : public apache::thrift::protocol::TProtocolDecorator
{
public:
    explicit LmServiceProtocol(std::shared_ptr<apache::thrift::protocol::TProtocol> protocol,
                               int32_t replyEntries = 0);
    ~LmServiceProtocol() override;

    uint32_t writeMessageBegin_virt(const std::string &name,
                                    const apache::thrift::protocol::TMessageType messageType,
                                    const int32_t seqid) override;
    uint32_t readMessageBegin_virt(std::string &name,
                                   apache::thrift::protocol::TMessageType &messageType,
                                   int32_t &seqid) override;
    uint32_t readListBegin_virt(apache::thrift::protocol::TType &elemType, uint32_t &size) override;
    uint32_t readSetBegin_virt(apache::thrift::protocol::TType &elemType, uint32_t &size) override;
    uint32_t readMapBegin_virt(apache::thrift::protocol::TType &keyType,
                               apache::thrift::protocol::TType &valType, uint32_t &size) override;
    // Skipped fields (unknown to this client) go by the wrapped protocol:
    // their lists take no memory and count nothing.
    uint32_t skip_virt(apache::thrift::protocol::TType type) override;

private:
    void countEntries(uint32_t size);

    const std::shared_ptr<apache::thrift::protocol::TProtocol> m_protocol;

    std::string m_call; // name of the last call written
    int64_t m_entriesLeft = 0; // of the reply being read
    const int32_t m_replyEntries;
};

#endif // LMSERVICEPROTOCOL_H

#ifndef LMSERVICEPROTOCOL_H
#define LMSERVICEPROTOCOL_H

#include <memory>
#include <string>

#include <thrift/protocol/TProtocolDecorator.h>

// The protocol every service client is given: it forwards to the wrapped
// protocol and checks each reply's header against the call last sent.
// A reply of another message type or for another method is skipped whole and
// fails the call with TApplicationException INVALID_MESSAGE_TYPE or
// WRONG_METHOD_NAME, instead of the client reading the next frame as its reply.
// An exception message passes through untouched.
class LmServiceProtocol : public apache::thrift::protocol::TProtocolDecorator
{
public:
    explicit LmServiceProtocol(std::shared_ptr<apache::thrift::protocol::TProtocol> protocol);
    ~LmServiceProtocol() override;

    uint32_t writeMessageBegin_virt(const std::string &name,
                                    const apache::thrift::protocol::TMessageType messageType,
                                    const int32_t seqid) override;
    uint32_t readMessageBegin_virt(std::string &name,
                                   apache::thrift::protocol::TMessageType &messageType,
                                   int32_t &seqid) override;

private:
    std::string m_call; // name of the last call written
};

#endif // LMSERVICEPROTOCOL_H

#ifndef LMDOCMSGIO_P_H
#define LMDOCMSGIO_P_H

// Byte-array and data-stream forms of the document messages, shared by the
// value and library types of lmcore. Not part of the public interface.

#include "lmannotation.h"
#include "lmcore_global.h"
#include <QtCore/QByteArray>

class QDataStream;

namespace google {
namespace protobuf {
class MessageLite;
}
}

// Serialises msg into *bytes, resized to its encoded size. False (and *bytes
// untouched) when the message cannot be serialised.
LMCORE_EXPORT bool lmSerializeMessage(const google::protobuf::MessageLite &msg, QByteArray *bytes);
// Nesting the parser accepts by default.
const int lmDefaultRecursionLimit = 100;
// Nesting of an annotation set holding trees of LmAnnotation::MaxDepth
// levels: the set, one message per level, and the range of the deepest.
const int lmAnnotationRecursionLimit = LmAnnotation::MaxDepth + 1;

// Parses bytes into msg; false when they are not a well-formed encoding or
// nest messages deeper than recursionLimit.
LMCORE_EXPORT bool lmParseMessage(const QByteArray &bytes, google::protobuf::MessageLite *msg,
                                  int recursionLimit = lmDefaultRecursionLimit);
// Writes the serialised message as one byte array; nothing when it cannot be
// serialised.
LMCORE_EXPORT void lmWriteMessage(QDataStream &stream, const google::protobuf::MessageLite &msg);
// Reads one byte array and parses it into msg; false when the stream ran
// short or the bytes are not a well-formed encoding.
LMCORE_EXPORT bool lmReadMessage(QDataStream &stream, google::protobuf::MessageLite *msg,
                                 int recursionLimit = lmDefaultRecursionLimit);

// Data-stream form of a value with serialize(Msg&) and deserialize(const Msg&):
// one byte array holding the message. A read whose bytes do not parse leaves
// the value unchanged; the result of deserialize is not reported.
template<typename Msg, typename T>
QDataStream &lmWriteAsMessage(QDataStream &stream, const T &value)
{
    Msg msg;
    value.serialize(msg);
    lmWriteMessage(stream, msg);
    return stream;
}

template<typename Msg, typename T>
QDataStream &lmReadAsMessage(QDataStream &stream, T &value,
                             int recursionLimit = lmDefaultRecursionLimit)
{
    Msg msg;
    if (lmReadMessage(stream, &msg, recursionLimit))
        value.deserialize(msg);
    return stream;
}

#endif // LMDOCMSGIO_P_H

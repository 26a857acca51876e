/*
 * Converts protobuf lite messages to and from QByteArray and QDataStream. Serialising checks the
 * message's initialisation and its size first. Parsing runs through a CodedInputStream with a
 * recursion limit chosen by the caller. The stream forms write and read one length-prefixed byte
 * array per message.
 */
#include "lmdocmsgio_p.h"

#include <QtCore/QDataStream>
#include <QtCore/QDebug>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message_lite.h>

#include <climits>

bool lmSerializeMessage(const google::protobuf::MessageLite &msg, QByteArray *bytes)
{
    // The runtime aborts on a message with missing required fields.
    if (!msg.IsInitialized()) {
        qWarning() << "message not initialized:" << QString::fromStdString(msg.GetTypeName());
        return false;
    }
    // ByteSizeLong gives a size_t while QByteArray takes an int, so a larger encoding is refused
    // here rather than cut short by the casts below.
    const size_t size = msg.ByteSizeLong();
    if (size > size_t(INT_MAX)) {
        qWarning() << "message too large:" << qulonglong(size);
        return false;
    }
    QByteArray data(int(size), Qt::Uninitialized);
    if (!msg.SerializeToArray(data.data(), int(size)))
        return false;
    *bytes = data;
    return true;
}

bool lmParseMessage(const QByteArray &bytes, google::protobuf::MessageLite *msg, int recursionLimit)
{
    google::protobuf::io::CodedInputStream input(
            reinterpret_cast<const google::protobuf::uint8 *>(bytes.constData()), bytes.size());
    input.SetRecursionLimit(recursionLimit);
    // Also requiring ConsumedEntireMessage rejects input whose parsing stopped before the natural
    // end of the bytes.
    return msg->ParseFromCodedStream(&input) && input.ConsumedEntireMessage();
}

void lmWriteMessage(QDataStream &stream, const google::protobuf::MessageLite &msg)
{
    QByteArray data;
    // A message that cannot be serialised writes nothing, so a reader then meets the next array or
    // the end of the stream.
    if (lmSerializeMessage(msg, &data))
        stream << data;
}

bool lmReadMessage(QDataStream &stream, google::protobuf::MessageLite *msg, int recursionLimit)
{
    QByteArray data;
    stream >> data;
    // A truncated stream reads as an empty array: that is no message.
    if (stream.status() != QDataStream::Ok)
        return false;
    return lmParseMessage(data, msg, recursionLimit);
}

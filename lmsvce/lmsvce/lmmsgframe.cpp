/*
 * Sends and receives length-prefixed frames over a socket, blocking or a piece at a time. The
 * blocking writer and readers loop over partial writes and reads until all bytes have moved or a
 * deadline built from waitMsecs() expires, and readMessage uses one deadline for both header and
 * body. LmRecvBuffer assembles a frame across several calls: it first collects the two length
 * bytes, then sizes its buffer once and gathers the type and body, so a readyRead handler can
 * drive it without blocking. The shared wait is an atomic, so one thread can change it while
 * others read it.
 */
#include "lmmsgframe.h"
#include "lmsvcutil.h"

#include <QAbstractSocket>
#include <QtDebug>
#include <QtEndian>

#include <google/protobuf/message.h>

#include <atomic>

namespace {

// Relaxed ordering is enough because the value guards no other data; each deadline just reads
// whatever wait was last stored.
std::atomic<int> g_waitMsecs(LmMsgFrame::WaitMsecs);

// Blocking: exactly len bytes. Otherwise what the socket has, up to len.
// The count read, or -1.
int readUpTo(QAbstractSocket* socket, char* data, int len, bool blocking,
             const QDeadlineTimer& deadline)
{
    // Blocking means all or nothing: either exactly len bytes arrive before the deadline, or the
    // call fails.
    if (blocking)
        return LmMsgFrame::readData(socket, data, len, deadline) ? len : -1;
    // Non-blocking, an empty socket yields 0, which callers treat as "not yet" rather than as
    // failure.
    qint64 n = socket->read(data, len);
    return n < 0 ? -1 : int(n);
}

// What is left of the deadline as a wait; 0 once it has passed, so that the
// wait fails without blocking.
int remaining(const QDeadlineTimer& deadline)
{
    return int(qMax<qint64>(deadline.remainingTime(), 0));
}

} // namespace

int LmMsgFrame::waitMsecs()
{
    return g_waitMsecs.load(std::memory_order_relaxed);
}

void LmMsgFrame::setWaitMsecs(int msecs)
{
    // A zero or negative wait, e.g. 0 or -5, restores the 30000 ms default, so a deadline can
    // never be born expired.
    g_waitMsecs.store(msecs > 0 ? msecs : int(WaitMsecs), std::memory_order_relaxed);
}

bool LmMsgFrame::readData(QAbstractSocket* socket, char* data, int len,
                          const QDeadlineTimer& deadline)
{
    // Asking for no bytes succeeds without touching the socket or the deadline.
    if (len < 1)
        return true;
    int got = 0;
    for (;;) {
        qint64 n = socket->read(data + got, len - got);
        if (n < 0)
            return false;
        got += int(n);
        if (got >= len)
            return true;
        // A read that returned 0 bytes ends up here to wait; once the deadline has passed,
        // remaining() gives 0 and the loop ends instead of spinning.
        if (deadline.hasExpired() || !socket->waitForReadyRead(remaining(deadline)))
            return false;
    }
}

bool LmSvcUtil::syncWrite(QAbstractSocket* socket, const char* data, int len)
{
    if (len < 1)
        return true;
    // One deadline covers the whole write, so a peer that drains a few bytes at a time cannot
    // stretch the call beyond the wait.
    const QDeadlineTimer deadline(LmMsgFrame::waitMsecs());
    int written = 0;
    for (;;) {
        qint64 n = socket->write(data + written, len - written);
        if (n < 0)
            return false;
        written += int(n);
        if (written >= len)
            return true;
        if (deadline.hasExpired() || !socket->waitForBytesWritten(remaining(deadline)))
            return false;
    }
}

bool LmSvcUtil::readData(QAbstractSocket* socket, char* data, int len)
{
    return LmMsgFrame::readData(socket, data, len, QDeadlineTimer(LmMsgFrame::waitMsecs()));
}

bool LmSvcUtil::sendMessage(QAbstractSocket* socket, int type,
                             const google::protobuf::Message* message)
{
    size_t n = 0;
    if (message) {
        // Serialising with a required field unset aborts in the runtime.
        if (!message->IsInitialized()) {
            qWarning() << "LmSvcUtil::sendMessage SerializeToArray failed";
            return false;
        }
        n = message->ByteSizeLong();
        // The length field also counts the 2 type bytes, so at most 65533 body bytes fit in 65535.
        if (n > size_t(LmMsgFrame::MaxBodySize)) {
            // The length field cannot express it.
            qWarning() << "message too big for a frame:" << qulonglong(n);
            return false;
        }
    }
    // Layout is 2 length bytes, 2 type bytes, then the body; a 10-byte body gives a 14-byte frame
    // whose length field says 12.
    QByteArray frame(int(n) + 4, Qt::Uninitialized);
    char* p = frame.data();
    qToBigEndian(quint16(n + 2), p);
    qToBigEndian(quint16(type), p + 2);
    // An empty body needs no serialising; the frame is then only the 4 header bytes.
    if (message && n > 0 && !message->SerializeToArray(p + 4, int(n))) {
        qWarning() << "LmSvcUtil::sendMessage SerializeToArray failed";
        return false;
    }
    return syncWrite(socket, frame.constData(), frame.size());
}

int LmSvcUtil::readMessage(QAbstractSocket* socket, char* buffer, int capacity)
{
    // One deadline for the whole frame.
    const QDeadlineTimer deadline(LmMsgFrame::waitMsecs());
    char header[2];
    if (!LmMsgFrame::readData(socket, header, 2, deadline))
        return -1;
    int length = LmMsgFrame::readUInt16(header);
    // The length covers type and body, and all of it must fit in the caller's buffer.
    if (length > capacity) {
        qWarning() << "message bigger than buffer:" << capacity << length;
        return -1;
    }
    if (!LmMsgFrame::readData(socket, buffer, length, deadline))
        return -1;
    return length;
}

LmRecvBuffer::LmRecvBuffer()
    : m_buffer(nullptr), m_capacity(0), m_maxSize(0), m_remaining(0), m_received(0)
{
}

LmRecvBuffer::~LmRecvBuffer()
{
    delete[] m_buffer;
}

// The buffer stays allocated and is reused by the next frame.
void LmRecvBuffer::clear()
{
    m_remaining = 0;
    m_received = 0;
}

int LmRecvBuffer::read(QAbstractSocket* socket, bool blocking)
{
    return read(socket, blocking, QDeadlineTimer(LmMsgFrame::waitMsecs()));
}

int LmRecvBuffer::read(QAbstractSocket* socket, bool blocking, const QDeadlineTimer& deadline)
{
    if (m_received < 2) {
        // The length bytes land in m_remaining's own storage; readUInt16 reads them as big-endian
        // bytes, so host byte order does not matter.
        char* lengthBytes = reinterpret_cast<char*>(&m_remaining);
        int n = readUpTo(socket, lengthBytes + m_received, int(2 - m_received), blocking,
                         deadline);
        if (n < 0)
            return -1;
        m_received += quint32(n);
        if (m_received < 2)
            return 0;
        // The length has just become complete: set up the frame once. Later
        // calls must not reset the count while the body is arriving.
        quint16 length = LmMsgFrame::readUInt16(lengthBytes);
        m_remaining = length;
    }
    // Runs only at the start of the body; the buffer grows but never shrinks, and a maxSize of 0
    // means no limit.
    if (m_received == 2 && m_remaining > m_capacity) {
        if (m_maxSize != 0 && m_remaining > m_maxSize)
            return -1;
        delete[] m_buffer;
        m_buffer = new char[m_remaining];
        m_capacity = m_remaining;
    }
    if (m_remaining > 0) {
        // m_received counts the 2 length bytes too, so the write offset into the buffer is
        // m_received - 2.
        int n = readUpTo(socket, m_buffer + (m_received - 2), m_remaining, blocking, deadline);
        if (n < 0)
            return -1;
        m_remaining = quint16(m_remaining - n);
        m_received += quint32(n);
    }
    // A frame whose length field is 0 completes at once, and size() is then 0.
    return m_remaining == 0 ? 1 : 0;
}

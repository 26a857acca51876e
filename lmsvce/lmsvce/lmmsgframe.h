#ifndef LMMSGFRAME_H
#define LMMSGFRAME_H

#include "lmsvce_global.h"
#include <lmcore/lmobject.h>

#include <QDeadlineTimer>
#include <QtEndian>

class QAbstractSocket;

// Frames of the file-transfer and user-session protocols: a 16-bit
// big-endian length (the bytes that follow it), a 16-bit big-endian message
// type and one serialised message. A whole frame, sent or received, must
// travel within waitMsecs() (30000 ms): a peer that sends a byte now and
// then cannot stretch a call beyond it.
// The blocking send and receive helpers are static members of LmSvcUtil.
class LMSVCE_EXPORT LmMsgFrame
{
public:
    enum {
        MaxFrameLength = 65535,  // bytes after the length field
        MaxBodySize = 65533,     // MaxFrameLength minus the type
        WaitMsecs = 30000
    };

    // The 16-bit big-endian number at p (a length or a message type).
    static quint16 readUInt16(const char* p) { return qFromBigEndian<quint16>(p); }

    // Time allowed for one frame, and for the connects and exchanges of the
    // clients that speak frames. Internal: tests shorten it.
    static int waitMsecs();
    static void setWaitMsecs(int msecs);

    // Reads exactly len bytes unless the deadline passes first.
    static bool readData(QAbstractSocket* socket, char* data, int len,
                         const QDeadlineTimer& deadline);

private:
    LmMsgFrame() = delete;
};

// Incremental receiver of one frame; works blocking or from a readyRead
// handler. After read() returned 1, buffer() holds the type (2 bytes) and
// the body, size() their length; clear() before reading the next frame.
class LMSVCE_EXPORT LmRecvBuffer : public LmObject
{
public:
    LmRecvBuffer();
    ~LmRecvBuffer();

    // -1 failure, 0 frame not yet complete, 1 frame complete. Blocking, the
    // rest of the frame must arrive within waitMsecs() or before deadline.
    int read(QAbstractSocket* socket, bool blocking);
    int read(QAbstractSocket* socket, bool blocking, const QDeadlineTimer& deadline);

    const char* buffer() const { return m_buffer; }
    quint16 size() const { return quint16(m_received - 2); }
    void clear();

    void setMaxSize(quint16 maxSize) { m_maxSize = maxSize; }
    quint16 maxSize() const { return m_maxSize; }

private:
    Q_DISABLE_COPY(LmRecvBuffer)

    char* m_buffer;
    quint16 m_capacity;
    quint16 m_maxSize;
    // Holds the two length bytes while they arrive, then the type and
    // body bytes still missing.
    quint16 m_remaining;
    // Bytes of the frame so far, the length field included: up to 65537,
    // so wider than the length itself.
    quint32 m_received;
};

#endif // LMMSGFRAME_H

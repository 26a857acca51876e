#ifndef LMUSERCLIENT_P_H
#define LMUSERCLIENT_P_H

#include "lmuserclient.h"
#include "lmmsgframe.h"

#include <QTcpSocket>

namespace google {
namespace protobuf {
class Message;
}
}

class LmUserClientPrivate : public LmObject
{
public:
    explicit LmUserClientPrivate(LmUserClient* q);

    void setState(int value);
    bool sendRequest(int type, const google::protobuf::Message* message);
    // 1 when a frame is complete: type, body and length describe it until
    // the receiver reads again; 0 when none is complete yet; -1 when reading
    // failed or the frame was invalid (the connection is dropped). A
    // blocking read gives up at the deadline.
    int nextMessage(int* type, const char** body, int* length, bool blocking,
                    const QDeadlineTimer& deadline = QDeadlineTimer());
    void handleMessage(int type, const char* body, int length);
    // Counts a frame nobody asked for; false when there were too many (the
    // connection is dropped).
    bool acceptUnsolicited();
    void dropConnection();
    // The connection is gone: no session, no partial frame, state 0.
    void connectionClosed();

    LmUserClient* q;
    QTcpSocket socket;
    LmRecvBuffer receiver;
    QString session;
    int readDepth;
    // Frames received outside a login, or during one before its reply,
    // since the connection or the login began.
    int unsolicited;
    int error;
    int state;
};

#endif // LMUSERCLIENT_P_H

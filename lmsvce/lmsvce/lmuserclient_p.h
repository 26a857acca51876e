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
    // Type of the next complete frame, or 0 when none is available; body
    // and length describe its body until the receiver reads again.
    int nextMessage(const char** body, int* length, bool blocking);
    void handleMessage(int type, const char* body, int length);
    void dropConnection();
    // The connection is gone: no session, no partial frame, state 0.
    void connectionClosed();

    LmUserClient* q;
    QTcpSocket socket;
    LmRecvBuffer receiver;
    QString session;
    int readDepth;
    int error;
    int state;
};

#endif // LMUSERCLIENT_P_H

#ifndef LMFTCLIENT_P_H
#define LMFTCLIENT_P_H

#include "lmftclient.h"
#include "lmftmessage.pb.h"

#include <QList>

class QTcpSocket;

class LmFTClientPrivate : public LmObject
{
public:
    explicit LmFTClientPrivate(LmFTClient* q);
    ~LmFTClientPrivate();

    // Sends one request (request may be null: empty body) and reads its
    // reply into reply; capacity is the reply size the caller expects (1024
    // at least, a frame at most). On failure the connection is dropped,
    // since the stream can no longer be trusted.
    bool transact(int requestType, const google::protobuf::Message* request,
                  int replyType, google::protobuf::Message* reply, int capacity = 0);
    void setError(int code);
    void dropConnection();
    void clearRanges();
    bool checkOpened();

    LmFTClient* q;
    QTcpSocket* socket;
    QList<LmFTTempData*> ranges;
    QString appKey;
    QString sign;
    QString hashid;
    QString host;
    int error;
    bool opened;
};

#endif // LMFTCLIENT_P_H

#ifndef LMFTCLIENT_P_H
#define LMFTCLIENT_P_H

#include "lmftclient.h"
#include "lmftmessage.pb.h"

#include <QDeadlineTimer>
#include <QList>

#include <memory>
#include <mutex>

class QTcpSocket;
struct LmHostLookup;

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
    // Connects to any address of name within the wait, on a descriptor of
    // our own that interrupt() shuts down (the socket's own connect cannot be
    // reached while it is in progress), and hands a duplicate of it to the
    // socket; false when no address answers or interrupt() was called. Ours
    // stays armed for interrupt() until disarmInterrupt().
    bool connectSocket(const QString& name, quint16 port);
    // Waits for the lookup of name until it answers, deadline passes
    // (*timedOut set) or interrupt() is called; false in the last two cases,
    // and at once when no thread can be had for it. Each name has at most
    // one lookup in flight, on a thread of its own, which every client that
    // asks for that name meanwhile waits for. The thread shares nothing with
    // the clients: one given up may run on after they have gone.
    bool lookUp(const QString& name, const QDeadlineTimer& deadline, QList<QHostAddress>* addresses,
                bool* timedOut);
    bool isInterrupted();
    void disarmInterrupt();

    LmFTClient* q;
    QTcpSocket* socket;
    QList<LmFTTempData*> ranges;
    QString appKey;
    QString sign;
    QString hashid;
    QString host;
    int error;
    bool opened;

    // interrupt() may come from any thread. It shuts the socket down through
    // a descriptor of its connection, which only this class closes, so the
    // number never names another file.
    std::mutex interruptMutex;
    int interruptFd = -1;
    bool interrupted = false;
    // The lookup being waited for, which interrupt() ends by setting
    // lookupCancelled (guarded by the lookups' own mutex).
    std::shared_ptr<LmHostLookup> hostLookup;
    bool lookupCancelled = false;
};

#endif // LMFTCLIENT_P_H

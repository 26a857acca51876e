/*
 * Declares a client whose public calls (connect, disconnect, login, logout) and private socket
 * slots all act on one private object reached through d. That object holds the socket, the receive
 * buffer, the session, the error and the state. stateChanged reports each state as the int value
 * of a StateCode.
 */
#ifndef LMUSERCLIENT_H
#define LMUSERCLIENT_H

#include "lmsvce_global.h"
#include <lmcore/lmobject.h>

#include <QAbstractSocket>
#include <QObject>
#include <QString>

class QHostAddress;
class LmUserClientPrivate;

// One connection to the user-session service: logs a user in and out.
// login() blocks until the reply arrives, at most 30000 ms in all.
class LMSVCE_EXPORT LmUserClient : public QObject, public LmObject
{
    Q_OBJECT
public:
    // Stored as a plain int in the private state field and sent as int by stateChanged, so
    // receivers compare against these fixed numbers.
    enum StateCode {
        UnconnectedState = 0,
        ConnectingState = 1,
        ConnectedState = 2,
        LoggingInState = 3,
        LoggedInState = 4
    };

    // Kept as an int in the private error field; errorString turns a code into text.
    enum ErrorCode : int {
        NoError = 0,
        HostNotFoundError = 1,
        DisconnectedError = 2,
        SendFailedError = 3,
        ReceiveFailedError = 4,
        InvalidMessageError = 5,
        InvalidStateError = 6,
        InvalidUserError = 7,
        InvalidPasswordError = 8
    };

    explicit LmUserClient(QObject* parent = nullptr);
    ~LmUserClient() override;

    bool connect(const QHostAddress& address, quint16 port);
    void disconnect();

    bool login(const QString& user, const QString& password);
    void logout();

    QString session() const;
    ErrorCode error() const;
    StateCode state() const;
    void clearError();

    static QString errorString(ErrorCode code);

signals:
    // The argument is a StateCode value passed as int.
    void stateChanged(int state);

private slots:
    void handleRead();
    void handleConnected();
    void handleDisconnected();
    void handleError(QAbstractSocket::SocketError error);

private:
    // A copy would share the one private object through d.
    Q_DISABLE_COPY(LmUserClient)
    LmUserClientPrivate* d;
    friend class LmUserClientPrivate;
};

#endif // LMUSERCLIENT_H

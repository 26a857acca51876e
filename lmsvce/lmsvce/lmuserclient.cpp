/*
 * Drives a blocking login and logout over one socket speaking the frame protocol, plus a readyRead
 * path for frames that arrive unasked. LmUserClientPrivate holds the socket, the frame receiver,
 * the session and a state that steps from Unconnected through Connecting, Connected and LoggingIn
 * to LoggedIn, announced through stateChanged. Socket signals update the state, while sendRequest,
 * nextMessage and acceptUnsolicited record an error and drop the connection on failure. readDepth
 * keeps handleRead out of the receiver while a blocking read is under way, and the unsolicited
 * counter caps frames nobody asked for.
 */
#include "lmuserclient.h"
#include "lmuserclient_p.h"
#include "lmusermessage.pb.h"
#include "lmsvcutil.h"

#include <QHostAddress>
#include <QtDebug>

namespace {

// The service sends nothing outside a login and only the reply during one:
// more frames than this that nobody asked for are a flood.
const int MaxUnsolicited = 16;
// What the socket may hold unread: one whole frame, so that reading always
// makes progress, and a peer that sends faster than frames are taken waits.
const qint64 ReadBufferSize = LmMsgFrame::MaxFrameLength + 2;

} // namespace

// The read buffer limit is set before any connection exists, so it applies from the first byte
// received.
LmUserClientPrivate::LmUserClientPrivate(LmUserClient* q)
    : q(q), socket(q), readDepth(0), unsolicited(0), error(LmUserClient::NoError),
      state(LmUserClient::UnconnectedState)
{
    socket.setReadBufferSize(ReadBufferSize);
}

void LmUserClientPrivate::setState(int value)
{
    // Repeated values emit nothing, so listeners see only real transitions.
    if (state == value)
        return;
    state = value;
    emit q->stateChanged(value);
}

void LmUserClientPrivate::dropConnection()
{
    if (state == LmUserClient::UnconnectedState)
        return;
    socket.disconnectFromHost();
    // The wait lets the disconnect finish inside this call, so callers see Unconnected when it
    // returns.
    if (socket.state() != QAbstractSocket::UnconnectedState)
        socket.waitForDisconnected(LmMsgFrame::waitMsecs());
    if (socket.state() == QAbstractSocket::UnconnectedState
            && state != LmUserClient::UnconnectedState) {
        // No disconnected signal for a connection that never came up.
        connectionClosed();
    }
}

void LmUserClientPrivate::connectionClosed()
{
    // The receiver is reset so that a half-read frame from this connection is not continued on the
    // next one.
    session.clear();
    receiver.clear();
    unsolicited = 0;
    setState(LmUserClient::UnconnectedState);
}

bool LmUserClientPrivate::sendRequest(int type, const google::protobuf::Message* message)
{
    if (LmSvcUtil::sendMessage(&socket, type, message))
        return true;
    error = LmUserClient::SendFailedError;
    dropConnection();
    return false;
}

int LmUserClientPrivate::nextMessage(int* type, const char** body, int* length, bool blocking,
                                     const QDeadlineTimer& deadline)
{
    // While the count is above 0, handleRead returns at once; a readyRead emitted during the
    // blocking wait therefore cannot re-enter the receiver.
    ++readDepth;
    int r = blocking ? receiver.read(&socket, true, deadline) : receiver.read(&socket, false);
    --readDepth;
    if (r < 0) {
        qWarning() << "Receive user message error";
        error = LmUserClient::ReceiveFailedError;
        dropConnection();
        return -1;
    }
    if (r == 0)
        return 0;
    int size = receiver.size();
    // A frame needs at least its 2 type bytes; a size of 0 or 1 is invalid.
    if (size > 1) {
        // clear() only resets counters, so body still points into buffer data that stays valid
        // until the next read.
        receiver.clear();
        *type = LmMsgFrame::readUInt16(receiver.buffer());
        *body = receiver.buffer() + 2;
        *length = size - 2;
        return 1;
    }
    qWarning() << "Invalid user message size:" << size;
    error = LmUserClient::InvalidMessageError;
    dropConnection();
    return -1;
}

void LmUserClientPrivate::handleMessage(int type, const char* body, int length)
{
    qWarning() << "Unknown user message type:" << type;
}

bool LmUserClientPrivate::acceptUnsolicited()
{
    // The count is reset only when the connection closes and when a login begins.
    if (++unsolicited <= MaxUnsolicited)
        return true;
    qWarning() << "Too many unsolicited user messages:" << unsolicited;
    error = LmUserClient::InvalidMessageError;
    dropConnection();
    return false;
}

LmUserClient::LmUserClient(QObject* parent)
    : QObject(parent), d(new LmUserClientPrivate(this))
{
    QObject::connect(&d->socket, &QIODevice::readyRead, this, &LmUserClient::handleRead);
    QObject::connect(&d->socket, &QAbstractSocket::errorOccurred, this, &LmUserClient::handleError);
    QObject::connect(&d->socket, &QAbstractSocket::connected, this, &LmUserClient::handleConnected);
    QObject::connect(&d->socket, &QAbstractSocket::disconnected, this, &LmUserClient::handleDisconnected);
}

LmUserClient::~LmUserClient()
{
    // The connection is closed while the object is whole; disconnecting signals afterward keeps
    // the socket's teardown from calling into a half-destroyed client.
    d->dropConnection();
    QObject::disconnect(&d->socket, nullptr, this, nullptr);
    delete d;
}

bool LmUserClient::connect(const QHostAddress& address, quint16 port)
{
    if (d->state != UnconnectedState) {
        d->error = InvalidStateError;
        return false;
    }
    d->setState(ConnectingState);
    d->socket.connectToHost(address, port, QIODevice::ReadWrite);
    // During the wait, the connected signal moves the state to Connected through handleConnected.
    if (d->socket.waitForConnected(LmMsgFrame::waitMsecs()))
        return true;
    // A connection that never came up must not block the next attempt.
    d->socket.abort();
    // abort() may emit no disconnected signal here, so the state is reset directly.
    d->connectionClosed();
    return false;
}

void LmUserClient::disconnect()
{
    d->dropConnection();
}

bool LmUserClient::login(const QString& user, const QString& password)
{
    if (d->state != ConnectedState) {
        d->error = InvalidStateError;
        return false;
    }
    LmUserLoginRequest request;
    request.set_user(user.toStdString());
    request.set_passwd(password.toStdString());
    d->setState(LoggingInState);
    bool sent = d->sendRequest(LM_USER_LOGIN_REQUEST, &request);
    if (!sent) {
        // The connection was dropped with the failed send.
        if (d->state == LoggingInState)
            d->setState(ConnectedState);
        return false;
    }

    // The whole exchange, not each frame, must end within the wait: a peer
    // that keeps sending other frames cannot hold the call.
    const QDeadlineTimer deadline(LmMsgFrame::waitMsecs());
    // Unasked frames are counted per login, so earlier traffic does not count against this
    // exchange.
    d->unsolicited = 0;
    int type = 0;
    const char* body = nullptr;
    int length = 0;
    for (;;) {
        int r = d->nextMessage(&type, &body, &length, true, deadline);
        if (r < 0)
            return false;
        if (r == 0 || type == 0) {
            if (d->state == LoggingInState) {
                // A frame of type 0 answers nothing: the login has no outcome
                // this client can rely on.
                qWarning() << "Invalid user message type:" << type;
                d->error = InvalidMessageError;
                d->dropConnection();
            }
            return false;
        }
        if (type == LM_USER_LOGIN_RESPONSE)
            break;
        qWarning() << "Unknown user message type:" << type;
        if (!d->acceptUnsolicited())
            return false;
    }

    LmUserLoginResponse response;
    // Partial parsing avoids aborting on missing required fields; IsInitialized then rejects them.
    if (!response.ParsePartialFromArray(body, length) || !response.IsInitialized()) {
        d->setState(ConnectedState);
        qWarning() << "Invalid user login response";
        return false;
    }
    if (response.has_error()) {
        d->error = response.error();
        // A service error is kept as this client's error code, and the login fails with the
        // connection still up.
        if (d->error != NoError) {
            d->setState(ConnectedState);
            return false;
        }
    }
    d->session = QString::fromStdString(response.session_id());
    d->setState(LoggedInState);
    return true;
}

void LmUserClient::logout()
{
    if (d->state != LoggedInState)
        return;
    LmUserLogoutRequest request;
    d->sendRequest(LM_USER_LOGOUT_REQUEST, &request);
    d->session.clear();
    // A failed send has dropped the connection already.
    if (d->state == LoggedInState)
        d->setState(ConnectedState);
}

QString LmUserClient::session() const
{
    return d->session;
}

LmUserClient::ErrorCode LmUserClient::error() const
{
    return ErrorCode(d->error);
}

LmUserClient::StateCode LmUserClient::state() const
{
    return StateCode(d->state);
}

void LmUserClient::clearError()
{
    d->error = NoError;
}

QString LmUserClient::errorString(ErrorCode code)
{
    switch (code) {
    case NoError: return tr("no error");
    case HostNotFoundError: return tr("host not found");
    case DisconnectedError: return tr("disconnected");
    case SendFailedError: return tr("send failed");
    case ReceiveFailedError: return tr("receive failed");
    case InvalidMessageError: return tr("invalid message");
    case InvalidStateError: return tr("invalid state");
    case InvalidUserError: return tr("invalid user");
    case InvalidPasswordError: return tr("invalid password");
    }
    return tr("unknown error");
}

void LmUserClient::handleRead()
{
    // A blocking read is under way; it will consume the data itself.
    if (d->readDepth > 0)
        return;
    // Every frame that is buffered: one notification may bring several, and
    // none comes for those left behind.
    int type = 0;
    const char* body = nullptr;
    int length = 0;
    while (d->nextMessage(&type, &body, &length, false) > 0) {
        d->handleMessage(type, body, length);
        // Every handled frame counts as unsolicited; past the limit the connection is dropped and
        // the loop stops.
        if (!d->acceptUnsolicited())
            return;
    }
}

void LmUserClient::handleConnected()
{
    d->setState(ConnectedState);
}

void LmUserClient::handleDisconnected()
{
    d->connectionClosed();
}

void LmUserClient::handleError(QAbstractSocket::SocketError error)
{
    // A remote close also emits disconnected, which resets the state through handleDisconnected.
    if (error == QAbstractSocket::RemoteHostClosedError)
        return;
    if (error == QAbstractSocket::HostNotFoundError)
        d->error = HostNotFoundError;
    else
        qWarning() << "LmUserClient socket error:" << error << d->socket.errorString();
}

/*
 * Answers login and logout requests that the LmTestFrameServer base hands to handle(), checking
 * each login against the user map that addUser() fills. Issued sessions and the logout count are
 * kept for the test to read under the inherited mutex.
 */
#include "lmtestuserserver.h"

#include "lmusermessage.pb.h"

LmTestUserServer::LmTestUserServer()
    : m_logouts(0)
{
}

LmTestUserServer::~LmTestUserServer()
{
    // stop() runs here while this class's members still exist, before the base destructor.
    stop();
}

void LmTestUserServer::addUser(const QString& user, const QString& password)
{
    std::lock_guard<std::mutex> lock(mutex);
    m_users.insert(user, password);
}

QStringList LmTestUserServer::sessions() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return m_sessions;
}

int LmTestUserServer::logoutCount() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return m_logouts;
}

void LmTestUserServer::handle(int connection, int type, const QByteArray& body, Reply& reply,
                              LmTestFault* fault)
{
    switch (type) {
    case LM_USER_LOGIN_REQUEST: {
        LmUserLoginRequest request;
        request.ParseFromArray(body.constData(), body.size());
        QString user = QString::fromStdString(request.user());
        QString password = QString::fromStdString(request.passwd());
        LmUserLoginResponse response;
        int error = 0;
        // An injected fault's value becomes the error, ahead of the user and password checks.
        if (fault) {
            error = int(fault->value);
            response.set_error(error);
        } else if (!m_users.contains(user)) {
            error = 7;
        } else if (m_users.value(user) != password) {
            error = 8;
        }
        if (error == 0) {
            // The number is one past the count issued so far: the first login gets "session-1",
            // the third "session-3"; the list only grows, so none repeats.
            QString session = QStringLiteral("session-%1").arg(m_sessions.size() + 1);
            m_sessions.append(session);
            response.set_session_id(session.toStdString());
        } else {
            response.set_error(error);
        }
        reply.type = LM_USER_LOGIN_RESPONSE;
        reply.body = serialize(response);
        break;
    }
    case LM_USER_LOGOUT_REQUEST:
        // A logout is only counted; the client gets no reply.
        ++m_logouts;
        reply.send = false;
        break;
    default:
        reply.send = false;
        break;
    }
}

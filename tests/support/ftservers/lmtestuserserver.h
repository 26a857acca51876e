#ifndef LMTESTUSERSERVER_H
#define LMTESTUSERSERVER_H

#include "lmtestframeserver.h"

#include <QMap>
#include <QStringList>

// An in-memory user-session service. A login of a known user with the right
// password is answered with a new session identifier ("session-<n>") and no
// error field; an unknown user gets error 7, a wrong password error 8.
// Logout requests are recorded and not answered.
class LmTestUserServer : public LmTestFrameServer
{
public:
    LmTestUserServer();
    ~LmTestUserServer() override;

    void addUser(const QString& user, const QString& password);

    // Sessions issued, in order.
    QStringList sessions() const;
    int logoutCount() const;

protected:
    void handle(int connection, int type, const QByteArray& body, Reply& reply,
                LmTestFault* fault) override;

private:
    QMap<QString, QString> m_users;
    QStringList m_sessions;
    int m_logouts;
};

#endif // LMTESTUSERSERVER_H

#ifndef LMTESTHTTPSERVER_H
#define LMTESTHTTPSERVER_H

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <mutex>

class QThread;
class LmTestHttpWorker;

// A small HTTP/1.1 server on 127.0.0.1 with a thread of its own. It answers
// GET requests with the bytes set for the request's path (the query is
// ignored) and one connection per request; each path may be scripted to
// answer with another status, to hold its requests unanswered, or to close
// the connection after part of the body, to send it a byte at a time, to
// send it without end, or to label it with a content encoding. Every request
// is logged with the times it arrived and was fully answered, and every
// connection is counted, also one that never sends a whole request.
class LmTestHttpServer
{
public:
    struct Request
    {
        QByteArray method;
        QByteArray target;  // as sent, query included
        QString path;       // without the query
        qint64 begin = -1;  // ms since start() when the request was read
        qint64 end = -1;    // ms when the last byte was written; -1 while unanswered
    };

    LmTestHttpServer();
    ~LmTestHttpServer();

    bool start();
    void stop();
    quint16 port() const { return m_port; }
    // http://127.0.0.1:<port> followed by path (which may carry a query).
    QString url(const QString& path) const;

    // 200 with these bytes; any path not set answers 404.
    void setFile(const QString& path, const QByteArray& data);
    // The path answers with status (and a short text body) instead.
    void setStatus(const QString& path, int status);
    // The full length is announced, then the connection closes after bytes.
    void setCloseAfter(const QString& path, qint64 bytes);
    // Requests for the path wait unanswered until the hold is cleared.
    void setHeld(const QString& path, bool held);
    // The body goes out one byte every msecs milliseconds.
    void setDrip(const QString& path, int msecs);
    // The body is sent over and over without a length, until the client
    // hangs up.
    void setEndless(const QString& path, bool endless);
    // The reply carries "Content-Encoding: encoding"; the bytes are sent as
    // set.
    void setContentEncoding(const QString& path, const QByteArray& encoding);
    // Forgets everything set for the path (held requests get a 404).
    void reset(const QString& path);

    // A gzip stream of about encodedSize bytes that inflates to about a
    // thousand times as many zero bytes.
    static QByteArray gzipBomb(qint64 encodedSize);

    // Milliseconds since start(), the clock of the request log.
    qint64 elapsed() const;

    // Connections accepted since start().
    int connectionCount() const;

    QList<Request> requests() const;
    QList<Request> requests(const QString& path) const;
    int requestCount(const QString& path) const { return requests(path).size(); }

private:
    friend class LmTestHttpWorker;
    struct Route
    {
        QByteArray data;
        int status = 200;
        qint64 closeAfter = -1;
        QByteArray encoding;
        int dripMsecs = 0;
        bool endless = false;
        bool held = false;
        bool hasFile = false;
    };

    Route route(const QString& path) const;
    int logRequest(const Request& request);
    void logConnection();
    void logAnswered(int index);
    bool stopping() const;

    mutable std::mutex m_mutex;
    QHash<QString, Route> m_routes;
    QList<Request> m_log;
    int m_connections = 0;
    std::chrono::steady_clock::time_point m_started;
    quint16 m_port = 0;
    bool m_ready = false;
    bool m_stopping = false;
    std::condition_variable m_readyChanged;
    QThread* m_thread = nullptr;
};

#endif // LMTESTHTTPSERVER_H

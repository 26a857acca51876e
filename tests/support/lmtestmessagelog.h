/*
 * Captures every non-debug Qt message, from any thread, while an instance is alive. The
 * constructor points s_log at itself and installs the static handler; the destructor puts back the
 * earlier handler. Reads copy the list under the mutex, so checks can run while other threads log.
 */
#ifndef LMTESTMESSAGELOG_H
#define LMTESTMESSAGELOG_H

#include <QtCore/QStringList>
#include <QtCore/QtGlobal>

#include <mutex>

// Warnings of every thread, kept for the checks.
class LmMessageLog
{
public:
    LmMessageLog() { s_log = this; m_previous = qInstallMessageHandler(handler); }
    ~LmMessageLog() { qInstallMessageHandler(m_previous); s_log = nullptr; }

    QStringList messages() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.clear();
    }
    // Messages that contain text.
    QStringList matching(const QString& text) const { return messages().filter(text); }
    bool contains(const QString& text) const { return !matching(text).isEmpty(); }

private:
    static void handler(QtMsgType type, const QMessageLogContext&, const QString& text)
    {
        // Debug messages are dropped, and captured messages are not passed on to the earlier
        // handler.
        if (type == QtDebugMsg || !s_log)
            return;
        std::lock_guard<std::mutex> lock(s_log->m_mutex);
        s_log->m_messages.append(text);
    }
    static inline LmMessageLog* s_log = nullptr;
    mutable std::mutex m_mutex;
    QStringList m_messages;
    QtMessageHandler m_previous;
};

#endif // LMTESTMESSAGELOG_H

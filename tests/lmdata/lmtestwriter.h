#ifndef LMTESTWRITER_H
#define LMTESTWRITER_H

// Another writer for the registry's tests: once something happens to a
// watched path (inotify: the file is read, a file is moved into the
// directory), it writes one byte into a file, leaving its size as it is.

#include <QFile>
#include <QString>

#include <atomic>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

class LmTestOtherWriter
{
public:
    LmTestOtherWriter(const QString& watched, uint32_t events, const QString& target, qint64 offset, char byte)
    {
        m_fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (m_fd < 0 || inotify_add_watch(m_fd, QFile::encodeName(watched).constData(), events) < 0)
            return;
        const QByteArray name = QFile::encodeName(target);
        m_thread = std::thread([this, name, offset, byte]() {
            pollfd p{m_fd, POLLIN, 0};
            while (!m_stop) {
                if (::poll(&p, 1, 50) > 0) {
                    const int file = ::open(name.constData(), O_WRONLY | O_CLOEXEC);
                    m_wrote = file >= 0 && ::pwrite(file, &byte, 1, offset) == 1;
                    if (file >= 0)
                        ::close(file);
                    return;
                }
            }
        });
    }
    ~LmTestOtherWriter()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool watching() const { return m_thread.joinable(); }
    bool wrote() const { return m_wrote; }

private:
    int m_fd = -1;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_wrote{false};
};

#endif // LMTESTWRITER_H

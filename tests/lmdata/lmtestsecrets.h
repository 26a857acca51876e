#ifndef LMTESTSECRETS_H
#define LMTESTSECRETS_H

// For tests that handle passwords: a message log kept from every thread,
// and a search for secrets left in clear in files or messages.

#include <QDir>
#include <QFile>
#include <QStringList>

#include <mutex>

class LmTestMessages
{
public:
    // Collects every message from now on (instead of printing it).
    static void install() { qInstallMessageHandler(collect); }
    static void uninstall() { qInstallMessageHandler(nullptr); }
    // Starts the messages of a new test; the whole run's stay.
    static void clear()
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        state().current.clear();
    }
    static QStringList current()
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        return state().current;
    }
    static QStringList all()
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        return state().all;
    }
    // A message of the current test starts with prefix.
    static bool logged(const QString& prefix)
    {
        for (const QString& m : current()) {
            if (m.startsWith(prefix))
                return true;
        }
        return false;
    }
    static int count(const QString& prefix)
    {
        int n = 0;
        for (const QString& m : current())
            n += m.startsWith(prefix);
        return n;
    }

private:
    struct State
    {
        std::mutex mutex;
        QStringList current;
        QStringList all;
    };
    static State& state()
    {
        static State s;
        return s;
    }
    static void collect(QtMsgType, const QMessageLogContext&, const QString& text)
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        state().current.append(text);
        state().all.append(text);
    }
};

// Where one of secrets appears in clear: in a file of dir (as UTF-8 or as
// UTF-16 in either byte order) or in one of messages. Empty when nowhere.
inline QString lmFindClearSecret(const QString& dir, const QStringList& messages,
                                 const QStringList& secrets)
{
    for (const QString& name : QDir(dir).entryList(QDir::Files)) {
        QFile file(QDir(dir).filePath(name));
        if (!file.open(QIODevice::ReadOnly))
            return name + QStringLiteral(" (unreadable)");
        const QByteArray bytes = file.readAll();
        for (const QString& secret : secrets) {
            QByteArray utf16le, utf16be;
            for (QChar ch : secret) {
                utf16le.append(char(ch.unicode() & 0xff)).append(char(ch.unicode() >> 8));
                utf16be.append(char(ch.unicode() >> 8)).append(char(ch.unicode() & 0xff));
            }
            if (bytes.contains(secret.toUtf8()) || bytes.contains(utf16le) || bytes.contains(utf16be))
                return name;
        }
    }
    for (const QString& message : messages) {
        for (const QString& secret : secrets) {
            if (message.contains(secret))
                return message;
        }
    }
    return QString();
}

#endif // LMTESTSECRETS_H

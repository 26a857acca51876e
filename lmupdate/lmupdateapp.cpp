#include "lmupdateapp.h"
#include "lmupdatemanager.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLibraryInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMessageBox>
#include <QProcess>
#include <QRegularExpression>
#include <QTimer>
#include <QTranslator>
#include <QtDebug>

#include <cerrno>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char ReaderServerName[] = "lumora";
const char TranslationLocale[] = "zh_CN";
const int ConnectTimeout = 500;
const int WriteTimeout = 30000;
const int ReadTimeout = 1000;
const int MaxHandOver = 64 * 1024;

// Hands url to an instance listening at name; false when none answers.
bool handOver(const QString& name, const QString& url)
{
    QLocalSocket socket;
    socket.connectToServer(name, QIODevice::ReadWrite);
    if (!socket.waitForConnected(ConnectTimeout))
        return false;
    socket.write(url.toUtf8() + '\n');
    socket.flush();
    socket.waitForBytesWritten(WriteTimeout);
    return true;
}

// The directory where instances meet: XDG_RUNTIME_DIR, else "runtime-"
// and the user's name in the temporary directory, made when missing. Empty
// (with a warning) unless it is a directory of the user's alone.
QString runtimeDirectory()
{
    QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (dir.isEmpty()) {
        const passwd* pw = getpwuid(geteuid());
        const QString user = pw ? QString::fromLocal8Bit(pw->pw_name) : QString::number(geteuid());
        dir = QDir::tempPath() + QLatin1String("/runtime-") + user;
    }
    const QByteArray native = QFile::encodeName(dir);
    struct stat st = {};
    if (::lstat(native.constData(), &st) != 0 && errno == ENOENT)
        ::mkdir(native.constData(), 0700);
    if (::lstat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()
        || (st.st_mode & 077) != 0) {
        qWarning() << "runtime directory not private:" << dir;
        return QString();
    }
    return dir;
}

// Held while an instance decides whether it is the one that listens.
class InstanceLock
{
public:
    explicit InstanceLock(const QString& path)
        : m_fd(::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600))
    {
        if (m_fd < 0) {
            qWarning() << "open instance lock failed:" << path;
            return;
        }
        while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~InstanceLock()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

private:
    int m_fd;
};

} // namespace

class LmUpdateAppPrivate
{
public:
    explicit LmUpdateAppPrivate(LmUpdateApp* q) : q(q) {}

    LmUpdateApp* q;
    QLocalServer* server = nullptr;
    // Also true without a server when there is no private place to meet.
    bool primary = false;
    LmUpdateManager* manager = nullptr;
    QStringList urls;
    // Questions open in launchInstaller: no quit while one is asked.
    int asking = 0;
};

LmUpdateApp::LmUpdateApp(int& argc, char** argv)
    : QApplication(argc, argv), d(new LmUpdateAppPrivate(this))
{
    setOrganizationName(QStringLiteral("calvorn"));
    setApplicationName(QStringLiteral("lmupdate"));
    setApplicationVersion(QStringLiteral("1.0"));

    const QStringList args = arguments();
    const QString url = args.size() >= 2 ? LmUpdateManager::normalizedUrl(args.last()) : QString();
    const QString name = serverName();
    // Only the rules below end the updater; a closing message box must not.
    setQuitOnLastWindowClosed(false);
    if (name.isEmpty()) {
        // Nowhere private to meet other instances: this one runs alone.
        d->primary = true;
    } else {
        // Whoever finds nobody answering under the lock listens: a file left
        // under the name is stale.
        const InstanceLock lock(name + QLatin1String(".lock"));
        if (handOver(name, url))
            return;
        d->primary = true;
        d->server = new QLocalServer(this);
        d->server->setSocketOptions(QLocalServer::UserAccessOption);
        connect(d->server, &QLocalServer::newConnection, this, &LmUpdateApp::newLocalSocketConnection);
        QLocalServer::removeServer(name);
        if (!d->server->listen(name))
            qWarning() << "listen local server failed:" << name << d->server->errorString();
    }

    if (args.size() >= 2) {
        d->urls.append(url);
        d->manager = new LmUpdateManager(this);
        connect(d->manager, &LmUpdateManager::checkResponse, d->manager, &LmUpdateManager::startUpdate);
        connect(d->manager, &LmUpdateManager::checkFinished, this, &LmUpdateApp::checkFinished);
        connect(d->manager, &LmUpdateManager::launchInstaller, this, &LmUpdateApp::launchInstaller);
        connect(d->manager, &LmUpdateManager::updateFinished, this, &LmUpdateApp::updateFinished);
        d->manager->checkUpdate(d->urls.first());
        QTimer::singleShot(0, this, &LmUpdateApp::postLaunch);
    }
}

LmUpdateApp::~LmUpdateApp()
{
    // Replies and the server socket go while the application still exists.
    delete d->manager;
    delete d->server;
    delete d;
}

bool LmUpdateApp::isPrimaryInstance() const
{
    return d->primary;
}

LmUpdateManager* LmUpdateApp::updateManager() const
{
    return d->manager;
}

QString LmUpdateApp::serverName()
{
    const QString runtime = runtimeDirectory();
    return runtime.isEmpty() ? QString() : QDir(runtime).filePath(QStringLiteral("lmupdate"));
}

QString LmUpdateApp::translationsDirectory()
{
    QDir dir(applicationDirPath());
    if (dir.cd(QStringLiteral("translations")))
        return dir.absolutePath();
    qWarning() << "can not cd to translations directory";
    return QLibraryInfo::location(QLibraryInfo::TranslationsPath);
}

void LmUpdateApp::checkFinished(QString url)
{
    d->urls.removeOne(LmUpdateManager::normalizedUrl(url));
    scheduleQuitCheck();
}

void LmUpdateApp::updateFinished()
{
    scheduleQuitCheck();
}

void LmUpdateApp::scheduleQuitCheck()
{
    QTimer::singleShot(0, this, &LmUpdateApp::quitIfDone);
}

void LmUpdateApp::quitIfDone()
{
    // Quitting during a question would close it unanswered; launchInstaller
    // checks again when it returns.
    if (d->asking > 0 || !d->urls.isEmpty() || (d->manager && !d->manager->isIdle()))
        return;
    quit();
}

void LmUpdateApp::launchInstaller(QString filePath)
{
    ++d->asking;
    struct Done {
        LmUpdateApp* app;
        ~Done()
        {
            --app->d->asking;
            app->scheduleQuitCheck();
        }
    } done{this};

    QMessageBox ask(QMessageBox::Information, tr("Lumora Update"),
                    tr("Lumora update is available, do you want to install now ?"),
                    QMessageBox::Yes | QMessageBox::No);
    ask.setDefaultButton(QMessageBox::Yes);
    if (ask.exec() != QMessageBox::Yes)
        return;

    for (;;) {
        QLocalSocket reader;
        reader.connectToServer(QString::fromLatin1(ReaderServerName));
        if (!reader.waitForConnected(ConnectTimeout))
            break;
        reader.close();
        QMessageBox wait(QMessageBox::Warning, tr("Lumora Update"),
                         tr("Lumora is currently running, close it and press \"Retry\""),
                         QMessageBox::Retry | QMessageBox::Cancel);
        wait.setDefaultButton(QMessageBox::Retry);
        if (wait.exec() != QMessageBox::Retry)
            return;
    }

    // The file may have changed while the user was asked.
    if (!d->manager || !d->manager->verifyInstaller(filePath))
        return;
    QFile::setPermissions(filePath, QFile::permissions(filePath) | QFile::ExeOwner);
    if (!QProcess::startDetached(filePath, QStringList()))
        qWarning() << "start installer process failed: " << filePath;
}

void LmUpdateApp::postLaunch()
{
    const QString dir = translationsDirectory();
    const QString locale = QString::fromLatin1(TranslationLocale);
    const QStringList files = {QStringLiteral("lmupdate_") + locale, QStringLiteral("qt_") + locale};
    for (const QString& file : files) {
        auto* translator = new QTranslator(this);
        if (!translator->load(file, dir))
            qWarning() << "load translation failed:" << dir << file;
        installTranslator(translator);
    }
}

void LmUpdateApp::newLocalSocketConnection()
{
    QLocalSocket* socket = d->server->nextPendingConnection();
    if (!socket)
        return;
    // One URL, ended by white space or by the sender hanging up.
    QByteArray data;
    const QDeadlineTimer deadline(ReadTimeout);
    static const QRegularExpression word(QStringLiteral("\\S\\s"));
    for (;;) {
        data += socket->read(MaxHandOver - data.size());
        if (data.size() >= MaxHandOver || QString::fromUtf8(data).contains(word)
            || socket->state() != QLocalSocket::ConnectedState || deadline.hasExpired())
            break;
        socket->waitForReadyRead(int(deadline.remainingTime()));
    }
    socket->deleteLater();

    const QString text = QString::fromUtf8(data).trimmed();
    const QString first = text.section(QRegularExpression(QStringLiteral("\\s+")), 0, 0);
    if (first.isEmpty() || !d->manager)
        return;
    const QString url = LmUpdateManager::normalizedUrl(first);
    if (d->urls.contains(url))
        return;
    d->urls.append(url);
    d->manager->checkUpdate(url);
}

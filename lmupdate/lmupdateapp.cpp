#include "lmupdateapp.h"
#include "lmupdatemanager.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMessageBox>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTimer>
#include <QTranslator>
#include <QtDebug>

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

} // namespace

class LmUpdateAppPrivate
{
public:
    explicit LmUpdateAppPrivate(LmUpdateApp* q) : q(q) {}

    LmUpdateApp* q;
    QLocalServer* server = nullptr;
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
    if (handOver(name, url))
        return;

    // Only the rules below end the updater; a closing message box must not.
    setQuitOnLastWindowClosed(false);
    d->server = new QLocalServer(this);
    d->server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(d->server, &QLocalServer::newConnection, this, &LmUpdateApp::newLocalSocketConnection);
    // With access options the socket is bound aside and renamed into place,
    // which would silently replace whatever holds the name: a taken name
    // counts as in use without trying.
    const bool taken = QFileInfo::exists(name);
    if (taken || (!d->server->listen(name) && d->server->serverError() == QAbstractSocket::AddressInUseError
                  && QFileInfo::exists(name))) {
        // The name is only taken over when nobody answers on it: another
        // instance may have started since the first probe.
        if (handOver(name, url)) {
            delete d->server;
            d->server = nullptr;
            return;
        }
        QLocalServer::removeServer(name);
        d->server->listen(name);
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
    return d->server != nullptr;
}

LmUpdateManager* LmUpdateApp::updateManager() const
{
    return d->manager;
}

QString LmUpdateApp::serverName()
{
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    const QString name = QStringLiteral("lmupdate");
    return runtime.isEmpty() ? name : QDir(runtime).filePath(name);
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

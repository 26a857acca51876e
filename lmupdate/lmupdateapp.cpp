#include "lmupdateapp.h"
#include "lmupdatemanager.h"

#include <lmcore/lmfilelock.h>

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QLibraryInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMessageBox>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryFile>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>
#include <QTranslator>
#include <QUuid>
#include <QtDebug>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const char ReaderServerName[] = "lumora";
// The local server's name: this, a '-' and ServerKeyLength hexadecimal
// digits naming the data location.
const char ServerFileName[] = "lmupdate";
const int ServerKeyLength = 16;
// In the data location, beside the download directory: its holder is the
// one instance that downloads there. Where it cannot be had, the lock of the
// same name in the hand-over directory stands in for it.
const char LockFileName[] = "lmupdate.lock";
// In the data location: where URLs are left for the running instance by
// those that cannot reach it over a socket.
const char HandOverDirName[] = "handover";
const char HandOverSuffix[] = ".url";
// How often the running instance looks for URLs left: a watcher does not see
// those that another host leaves on a shared home.
const int HandOverPoll = 1000;
const char TranslationLocale[] = "zh_CN";
const int ConnectTimeout = 500;
const int WriteTimeout = 30000;
const int ReadTimeout = 1000;
const int RetryInterval = 20;
// The longest hand-over, a URL and its end: a command-line argument (at most
// MAX_ARG_STRLEN, 32 pages, with its terminating NUL) each of whose bytes may
// become nine in the encoded URL (one that is no character of the locale is
// read as U+FFFD, three bytes in UTF-8, each sent as "%XX").
const int MaxHandOver = 9 * (32 * int(::sysconf(_SC_PAGESIZE)) - 1) + 1;
// The running instance's answer once it has taken a URL.
const char Taken[] = "taken\n";
// The longest local socket name, and what QLocalServer::listen adds to the
// directory of a name: it binds "<dir>/.XXXXXX/s" first and renames it.
const int MaxSocketName = int(sizeof(sockaddr_un::sun_path)) - 1;
const int ListenSuffix = 10;
const int ServerNameLength = int(sizeof ServerFileName) + ServerKeyLength;

// Hands url to an instance listening at name; true once it answered that it
// took the URL.
bool handOver(const QString& name, const QString& url, const QDeadlineTimer& deadline)
{
    QLocalSocket socket;
    socket.connectToServer(name, QIODevice::ReadWrite);
    if (!socket.waitForConnected(ConnectTimeout))
        return false;
    socket.write(url.toUtf8() + '\n');
    socket.flush();
    QByteArray answer;
    while (!answer.contains('\n') && socket.state() == QLocalSocket::ConnectedState && !deadline.hasExpired()) {
        socket.waitForReadyRead(int(deadline.remainingTime()));
        answer += socket.read(sizeof Taken);
    }
    answer += socket.read(sizeof Taken);
    return answer.startsWith(Taken);
}

// Warns where what this process made at path could not be given to its
// directory's owner (see lmGiveToDirectoryOwner).
void warnNotGiven(int result, const QString& path)
{
    if (result != 0)
        qWarning() << "can not give to its directory's owner:" << path << QString::fromLocal8Bit(std::strerror(result));
}

// The user whose places in the data location data are: this process's own,
// or, for root, the data location's owner (root started with sudo in a
// user's data location meets that user's instances there).
uid_t placeOwner(const QString& data)
{
    struct stat st = {};
    return geteuid() == 0 && ::stat(QFile::encodeName(data).constData(), &st) == 0 ? st.st_uid : geteuid();
}

// True when dir is a directory of owner's alone (not a link to one); it is
// made (mode 0700, owner's) when missing and make is true.
bool isPrivateDirectory(const QString& dir, bool make, uid_t owner = geteuid())
{
    if (!QDir::isAbsolutePath(dir))
        return false;
    const QByteArray native = QFile::encodeName(dir);
    struct stat st = {};
    if (make && ::lstat(native.constData(), &st) != 0 && errno == ENOENT && ::mkdir(native.constData(), 0700) == 0
        && owner != geteuid()) {
        warnNotGiven(lmGiveDirectoryToOwner(native.constData()), dir);
    }
    return ::lstat(native.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == owner
        && (st.st_mode & 077) == 0;
}

// True (else a warning) when dir is private and short enough for the
// instance's local socket.
bool isRuntimeDirectory(const QString& dir, bool make)
{
    if (QFile::encodeName(dir).size() + qMax(ListenSuffix, 1 + ServerNameLength) > MaxSocketName) {
        qWarning() << "runtime directory too deep for a local socket:" << dir;
        return false;
    }
    if (!isPrivateDirectory(dir, make)) {
        qWarning() << "runtime directory not private:" << dir;
        return false;
    }
    return true;
}

// The directory where instances meet over a local socket: XDG_RUNTIME_DIR,
// else "runtime-" and the user's name in the temporary directory, made when
// missing. Empty when neither will do.
QString runtimeDirectory()
{
    const QString xdg = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!xdg.isEmpty() && isRuntimeDirectory(xdg, false))
        return xdg;
    const passwd* pw = getpwuid(geteuid());
    const QString user = pw ? QString::fromLocal8Bit(pw->pw_name) : QString::number(geteuid());
    const QString dir = QDir::tempPath() + QLatin1String("/runtime-") + user;
    return isRuntimeDirectory(dir, true) ? dir : QString();
}

// The writable data location, which holds the download directory, made
// when missing; empty when it cannot be had.
QString dataLocation()
{
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    return !dir.isEmpty() && QDir().mkpath(dir) ? dir : QString();
}

// The name of the local server of the instances of the data location data:
// those of another data location meet under another name.
QString serverFileName(const QString& data)
{
    const QString canonical = QFileInfo(data).canonicalFilePath();
    const QByteArray key = QCryptographicHash::hash(QFile::encodeName(canonical.isEmpty() ? data : canonical),
                                                    QCryptographicHash::Sha256).toHex().left(ServerKeyLength);
    return QLatin1String(ServerFileName) + QLatin1Char('-') + QString::fromLatin1(key);
}

// Where every instance of the data location data can leave a URL: a
// directory of the user's alone in it. Empty when it cannot be had.
QString handOverDirectory(const QString& data)
{
    const QString dir = data + QLatin1Char('/') + QLatin1String(HandOverDirName);
    if (!isPrivateDirectory(dir, true, placeOwner(data))) {
        qWarning() << "hand-over directory not private:" << dir;
        return QString();
    }
    return dir;
}

// Leaves url in dir, for the instance that holds the lock; the file's path,
// empty when it cannot be written.
QString leaveUrl(const QString& dir, const QString& url)
{
    const QString path = dir + QLatin1Char('/') + QUuid::createUuid().toString(QUuid::WithoutBraces)
        + QLatin1String(HandOverSuffix);
    // Written under a name no instance takes, then renamed: a file read is
    // whole. Its temporary name is known, so root gives it to the directory's
    // owner only where it stands.
    QTemporaryFile file(dir + QLatin1String("/XXXXXX.tmp"));
    if (file.open()) {
        warnNotGiven(lmGiveToDirectoryOwner(file.handle(), QFile::encodeName(file.fileName()).constData()),
                     file.fileName());
        file.setAutoRemove(false);
    }
    const QByteArray temporary = QFile::encodeName(file.fileName());
    if (!file.isOpen() || file.write(url.toUtf8() + '\n') < 0 || !file.flush()
        || ::rename(temporary.constData(), QFile::encodeName(path).constData()) != 0) {
        const QString why = file.isOpen() && file.error() == QFileDevice::NoError
            ? QString::fromLocal8Bit(std::strerror(errno)) : file.errorString();
        if (file.isOpen())
            ::unlink(temporary.constData());
        qWarning() << "write hand-over file failed:" << path << why;
        return QString();
    }
    return path;
}

// The lock whose holder is the one instance that runs; held until the
// instance ends. A file that is not of its directory's owner is not used:
// another user left it (root, after a start with sudo), who could hold it
// for good, and whom the directory's owner cannot open it as where root can.
// One this process makes is its directory's owner's.
class InstanceLock
{
public:
    explicit InstanceLock(const QString& path) : m_path(path)
    {
        const QByteArray native = QFile::encodeName(path);
        const QString parent = QFileInfo(path).absolutePath();
        m_fd = ::open(native.constData(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (m_fd < 0 && errno == ENOENT) {
            m_fd = ::open(native.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (m_fd >= 0)
                warnNotGiven(lmGiveToDirectoryOwner(m_fd, native.constData()), path);
            else if (errno == EEXIST)
                m_fd = ::open(native.constData(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        }
        struct stat st = {}, dir = {};
        if (m_fd < 0)
            m_why = QString::fromLocal8Bit(std::strerror(errno));
        else if (::fstat(m_fd, &st) != 0 || ::stat(QFile::encodeName(parent).constData(), &dir) != 0)
            m_why = QString::fromLocal8Bit(std::strerror(errno));
        else if (st.st_uid != dir.st_uid)
            m_why = QStringLiteral("not of its directory's owner");
        if (!m_why.isEmpty() && m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~InstanceLock()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // 0 once held; EWOULDBLOCK while another instance holds it; -1 where
    // the file cannot be used, an error number where its file system cannot
    // lock.
    int tryLock()
    {
        if (m_fd < 0)
            return -1;
        const int result = lmTryLockFile(m_fd);
        if (result != 0 && result != EWOULDBLOCK)
            m_why = QString::fromLocal8Bit(std::strerror(result));
        return result;
    }
    // Why the lock cannot be had, for a warning.
    QString unusable() const { return m_path + QLatin1String(": ") + m_why; }

private:
    QString m_path;
    int m_fd = -1;
    QString m_why;
};

// The first word of text as a URL to handle; empty when there is none.
QString firstUrl(const QString& text)
{
    const QString first = text.trimmed().section(QRegularExpression(QStringLiteral("\\s+")), 0, 0);
    return first.isEmpty() ? QString() : LmUpdateManager::normalizedUrl(first);
}

} // namespace

class LmUpdateAppPrivate
{
public:
    explicit LmUpdateAppPrivate(LmUpdateApp* q) : q(q) {}
    ~LmUpdateAppPrivate()
    {
        if (handOverFd >= 0)
            ::close(handOverFd);
    }

    enum Meeting { Runs, HandedOver, GaveUp, Unusable };

    bool meet(const QString& url);
    // Meets the other instances under lock: this one runs once it holds
    // lock; until then url goes to the one that listens at name, else into
    // dir, until deadline. Unusable when lock cannot be held.
    Meeting meetUnder(InstanceLock* lock, const QString& url, const QString& name, QString dir,
                      const QDeadlineTimer& deadline);
    void listen(const QString& name);
    // Takes the URLs left in dir, as they come.
    void watch(const QString& dir);
    // Takes the URLs left in the hand-over directory.
    void takeLeftUrls();
    // Takes the first word of text as a URL to handle; false when there is
    // none or nothing handles URLs.
    bool takeUrl(const QString& text);

    LmUpdateApp* q;
    QLocalServer* server = nullptr;
    // Also true without a lock when there is no private place to meet.
    bool primary = false;
    // A second instance whose URL the running one took.
    bool handedOver = false;
    // Set when the instance has decided to quit: it takes no more URLs.
    bool quitting = false;
    // The locks this instance holds, widest first: the first of the data
    // location's, the hand-over directory's and the one beside the local
    // server's name that it could use, and each after that one.
    std::vector<std::unique_ptr<InstanceLock>> locks;
    // The hand-over directory, when there is one, open (its files are read
    // and removed in the directory checked, wherever a link swapped into its
    // path leads), and its owner.
    int handOverFd = -1;
    uid_t handOverOwner = 0;
    LmUpdateManager* manager = nullptr;
    QStringList urls;
    // Questions open in launchInstaller: no quit while one is asked.
    int asking = 0;
};

// Decides whether this instance handles the URLs: true when it holds the
// lock of the data location (or runs alone, having no lock of any kind);
// false when it handed url to the one that holds it, or could not within the
// wait. The holder listens wherever it can be reached: over a socket in its
// runtime directory and in the data location's hand-over directory. url goes
// over the socket this instance would listen on; when nobody answers there
// (the holder runs in another session or on another host, or has no runtime
// directory), it is left in the hand-over directory. Without either, this
// instance waits for the lock and runs after the holder. The lock is tried
// again after every failed hand-over, so a URL handed over while the holder
// quits is handled by this one once that has ended.
//
// Where the data location's lock cannot be held, the lock in the hand-over
// directory takes its place: every session that shares the data location
// reaches it. Only where that cannot be had either do the instances meet
// under the lock beside the local server's name, which those of one runtime
// directory alone share. Whoever holds a lock takes the narrower ones too, so instances that see a
// lock differently (it was mended or broken meanwhile) still meet.
bool LmUpdateAppPrivate::meet(const QString& url)
{
    const QString data = dataLocation();
    const QString runtime = runtimeDirectory();
    const QString name = runtime.isEmpty() ? QString() : runtime + QLatin1Char('/') + serverFileName(data);
    const QString dir = data.isEmpty() ? QString() : handOverDirectory(data);
    struct Place {
        QString lock;
        const char* fallback;
    };
    QList<Place> places;
    if (!data.isEmpty())
        places.append({data + QLatin1Char('/') + QLatin1String(LockFileName), nullptr});
    if (!dir.isEmpty())
        places.append({dir + QLatin1Char('/') + QLatin1String(LockFileName), "instance lock unusable, meeting in the hand-over directory:"});
    if (!name.isEmpty())
        places.append({name + QLatin1String(".lock"), "instance lock unusable, meeting over the local socket only:"});
    QStringList unusable;
    if (data.isEmpty())
        unusable << QStringLiteral("no data location");
    // One wait for the whole hand-over, whichever lock it meets under.
    const QDeadlineTimer deadline(WriteTimeout);
    Meeting met = Unusable;
    for (const Place& place : qAsConst(places)) {
        if (met == Unusable && !unusable.isEmpty() && place.fallback)
            qWarning() << place.fallback << unusable.join(QLatin1String("; "));
        std::unique_ptr<InstanceLock> lock(new InstanceLock(place.lock));
        const Meeting there = meetUnder(lock.get(), url, name, dir, deadline);
        if (there == Runs) {
            locks.push_back(std::move(lock));
            met = Runs;
        } else if (there != Unusable) {
            met = there;
            break;
        } else if (met == Unusable) {
            unusable << lock->unusable();
        }
    }
    switch (met) {
    case Unusable:
        if (data.isEmpty() && name.isEmpty())
            qWarning() << "no data location to share with other instances: running alone";
        else
            qWarning() << "instance lock unusable: running alone:" << unusable.join(QLatin1String("; "));
        return true;
    case Runs:
        if (!name.isEmpty())
            listen(name);
        if (!dir.isEmpty())
            watch(dir);
        return true;
    case HandedOver:
        handedOver = true;
        break;
    case GaveUp:
        qWarning() << "hand over url failed:" << url;
        break;
    }
    locks.clear();
    return false;
}

LmUpdateAppPrivate::Meeting LmUpdateAppPrivate::meetUnder(InstanceLock* lock, const QString& url,
                                                          const QString& name, QString dir,
                                                          const QDeadlineTimer& deadline)
{
    QString left;
    bool waiting = false;
    for (;;) {
        const int locked = lock->tryLock();
        if (locked != 0 && locked != EWOULDBLOCK) {
            // Ours is still there unless the holder took it.
            if (!left.isEmpty() && !QFile::remove(left))
                return HandedOver;
            return Unusable;
        }
        if (locked == 0) {
            // Ours is still there unless the one before took it.
            if (!left.isEmpty() && !QFile::remove(left))
                return HandedOver;
            return Runs;
        }
        if (left.isEmpty()) {
            // Over the socket only while nothing is left: the URL goes once.
            if (!name.isEmpty() && handOver(name, url, deadline))
                return HandedOver;
            if (!dir.isEmpty()) {
                left = leaveUrl(dir, url);
                if (left.isEmpty())
                    dir.clear();
            }
            if (left.isEmpty() && !waiting) {
                qWarning() << "running instance out of reach, waiting for it to end:" << url;
                waiting = true;
            }
        } else if (!QFileInfo::exists(left)) {
            return HandedOver;
        }
        if (deadline.hasExpired()) {
            // Whoever removes the file first decides whether it is taken.
            if (!left.isEmpty() && !QFile::remove(left))
                return HandedOver;
            return GaveUp;
        }
        QThread::msleep(RetryInterval);
    }
}

// Whoever holds the lock listens: a file left under the name is stale.
void LmUpdateAppPrivate::listen(const QString& name)
{
    server = new QLocalServer(q);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    QObject::connect(server, &QLocalServer::newConnection, q, &LmUpdateApp::newLocalSocketConnection);
    QLocalServer::removeServer(name);
    if (!server->listen(name))
        qWarning() << "listen local server failed:" << name << server->errorString();
}

void LmUpdateAppPrivate::watch(const QString& dir)
{
    const int fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st = {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || (st.st_mode & 077) != 0) {
        qWarning() << "hand-over directory not private:" << dir;
        if (fd >= 0)
            ::close(fd);
        return;
    }
    handOverFd = fd;
    handOverOwner = st.st_uid;
    auto* watcher = new QFileSystemWatcher({dir}, q);
    QObject::connect(watcher, &QFileSystemWatcher::directoryChanged, q, [this]() { takeLeftUrls(); });
    auto* poll = new QTimer(q);
    QObject::connect(poll, &QTimer::timeout, q, [this]() { takeLeftUrls(); });
    poll->start(HandOverPoll);
}

void LmUpdateAppPrivate::takeLeftUrls()
{
    if (handOverFd < 0 || quitting)
        return;
    QStringList names;
    const int listed = ::dup(handOverFd);
    DIR* entries = listed < 0 ? nullptr : ::fdopendir(listed);
    if (!entries) {
        if (listed >= 0)
            ::close(listed);
        return;
    }
    ::rewinddir(entries);
    while (const struct dirent* entry = ::readdir(entries)) {
        const QString name = QFile::decodeName(entry->d_name);
        if (name.endsWith(QLatin1String(HandOverSuffix)) && name.size() > int(qstrlen(HandOverSuffix)))
            names << name;
    }
    ::closedir(entries);
    names.sort();
    const bool othersPlace = geteuid() == 0 && handOverOwner != 0;
    for (const QString& name : names) {
        const QByteArray native = QFile::encodeName(name);
        // Instances leave regular files of the directory's owner only: a link
        // is not followed, a pipe or device is not waited on, and no file of
        // another user (a hard link to one, for root) is read.
        const int fd = ::openat(handOverFd, native.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat st = {};
        QFile file;
        // Longer than any instance leaves: not cut down to a URL it did not
        // mean.
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != handOverOwner || st.st_size > MaxHandOver
            || !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
            ::close(fd);
            continue;
        }
        const QByteArray text = file.read(MaxHandOver);
        file.close();
        // Root in another user's hand-over directory takes only the URLs it
        // handles already: no file the user names is fetched or run as root.
        // The others stay for their writers, which run them once this
        // instance ends.
        if (othersPlace && !urls.contains(firstUrl(QString::fromUtf8(text))))
            continue;
        // Not removed: its writer withdrew it.
        if (::unlinkat(handOverFd, native.constData(), 0) == 0)
            takeUrl(QString::fromUtf8(text));
    }
}

bool LmUpdateAppPrivate::takeUrl(const QString& text)
{
    const QString url = firstUrl(text);
    if (url.isEmpty() || !manager)
        return false;
    if (!urls.contains(url)) {
        urls.append(url);
        manager->checkUpdate(url);
    }
    return true;
}

LmUpdateApp::LmUpdateApp(int& argc, char** argv)
    : QApplication(argc, argv), d(new LmUpdateAppPrivate(this))
{
    setOrganizationName(QStringLiteral("calvorn"));
    setApplicationName(QStringLiteral("lmupdate"));
    setApplicationVersion(QStringLiteral("1.0"));

    const QStringList args = arguments();
    const QString url = args.size() >= 2 ? LmUpdateManager::normalizedUrl(args.last()) : QString();
    // Only the rules below end the updater; a closing message box must not.
    setQuitOnLastWindowClosed(false);
    d->primary = d->meet(url);
    if (!d->primary)
        return;

    if (args.size() >= 2) {
        d->urls.append(url);
        d->manager = new LmUpdateManager(this);
        // What runs that ended left goes; a download of another instance
        // (one that meets others under a narrower lock) is held and stays.
        // An instance running alone leaves the files be.
        if (!d->locks.empty())
            d->manager->removePartialDownloads();
        connect(d->manager, &LmUpdateManager::checkResponse, d->manager, &LmUpdateManager::startUpdate);
        connect(d->manager, &LmUpdateManager::checkFinished, this, &LmUpdateApp::checkFinished);
        connect(d->manager, &LmUpdateManager::launchInstaller, this, &LmUpdateApp::launchInstaller);
        connect(d->manager, &LmUpdateManager::updateFinished, this, &LmUpdateApp::updateFinished);
        d->manager->checkUpdate(d->urls.first());
        d->takeLeftUrls();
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

bool LmUpdateApp::handedOver() const
{
    return d->handedOver;
}

LmUpdateManager* LmUpdateApp::updateManager() const
{
    return d->manager;
}

QString LmUpdateApp::serverName()
{
    const QString runtime = runtimeDirectory();
    const QString data = dataLocation();
    return runtime.isEmpty() || data.isEmpty() ? QString() : QDir(runtime).filePath(serverFileName(data));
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
    d->takeLeftUrls();
    if (!d->urls.isEmpty())
        return;
    // From here on nothing is taken: an instance that hands a URL over now
    // gets no answer, and handles it itself once this one has ended.
    d->quitting = true;
    if (d->server)
        d->server->close();
    // A download someone else removed is lost: that is a failure.
    exit(d->manager && d->manager->removedDownloads() > 0 ? 1 : 0);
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
    // One URL, ended by white space or by the sender hanging up. Each byte
    // is looked at once: a long URL takes no longer to read than to send.
    QByteArray data;
    bool inWord = false;
    bool ended = false;
    const QDeadlineTimer deadline(ReadTimeout);
    for (;;) {
        const QByteArray more = socket->read(MaxHandOver + 1 - data.size());
        for (const char c : more) {
            const bool space = std::isspace(static_cast<unsigned char>(c));
            if (space && inWord) {
                ended = true;
                break;
            }
            inWord = !space;
        }
        data += more;
        ended = ended || socket->state() != QLocalSocket::ConnectedState;
        if (ended || data.size() > MaxHandOver || deadline.hasExpired())
            break;
        socket->waitForReadyRead(int(deadline.remainingTime()));
    }
    // Only a whole URL is taken, never the part of one that came in time.
    // The sender counts its URL as handed over only on this answer.
    if (!ended || data.size() > MaxHandOver)
        qWarning() << "hand-over refused:" << (data.size() > MaxHandOver ? "too long" : "not ended in time");
    else if (!d->quitting && d->takeUrl(QString::fromUtf8(data))) {
        socket->write(Taken);
        socket->flush();
    }
    socket->disconnectFromServer();
    socket->deleteLater();
}

// The updater with its questions answered from the command line, for the
// end-to-end tests:
//   lmupdate_harness [ANSWER...] URL
// An ANSWER is a button name (Yes, No, Retry, Cancel), optionally followed by
// "@PATH" (pressed once PATH no longer exists) or "!PATH" (a line appended
// to PATH just before it is pressed). Each box's text is printed on stdout
// as "box: TEXT"; a box with no answer left is closed unanswered.
// LM_TEST_TRANSFER_TIMEOUT shortens the network time-out (ms),
// LM_TEST_LOW_SPEED_WINDOW the window of the low-speed limit (ms), and
// LM_TEST_MAX_DOWNLOAD lowers the size bound of a download (bytes), and
// LM_TEST_FILE_SIZE_LIMIT makes writes beyond that many bytes of a file fail
// (as on a full disk, with "File too large"). LM_TEST_INSTANCE_LOG names a
// file to which the instance that runs appends "run PID" once it runs and
// "end PID" once its event loop has ended (while it still holds its locks).
// At the end the peak resident memory is printed on stdout as "peak kB: N".
#include "lmupdateapp.h"
#include "lmupdatemanager.h"
#include "lmtestprobes.h"

#include <QAbstractButton>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QHash>
#include <QPointer>
#include <QTimer>

#include <csignal>
#include <cstdio>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

class BoxAnswerer : public QObject
{
public:
    explicit BoxAnswerer(const QStringList& answers) : m_answers(answers) {}

    bool eventFilter(QObject* object, QEvent* event) override
    {
        if (event->type() == QEvent::Show) {
            if (auto* box = qobject_cast<QMessageBox*>(object))
                answer(box);
        }
        return false;
    }

private:
    void answer(QMessageBox* box)
    {
        std::printf("box: %s\n", box->text().toUtf8().constData());
        std::fflush(stdout);
        QPointer<QMessageBox> target(box);
        if (m_answers.isEmpty()) {
            QTimer::singleShot(0, box, [target]() { target->reject(); });
            return;
        }
        QString answer = m_answers.takeFirst();
        QString waitGone, append;
        const int at = answer.indexOf('@'), bang = answer.indexOf('!');
        if (at > 0) {
            waitGone = answer.mid(at + 1);
            answer.truncate(at);
        } else if (bang > 0) {
            append = answer.mid(bang + 1);
            answer.truncate(bang);
        }
        const QHash<QString, int> buttons = {{"Yes", QMessageBox::Yes}, {"No", QMessageBox::No},
                                             {"Retry", QMessageBox::Retry}, {"Cancel", QMessageBox::Cancel}};
        const int button = buttons.value(answer, QMessageBox::NoButton);
        auto press = [target, button, append]() {
            if (!target)
                return;
            if (!append.isEmpty()) {
                QFile f(append);
                if (f.open(QIODevice::Append))
                    f.write("echo rewritten\n");
            }
            if (QAbstractButton* b = target->button(QMessageBox::StandardButton(button)))
                b->click();
            else
                target->reject();
        };
        if (waitGone.isEmpty()) {
            QTimer::singleShot(0, box, press);
            return;
        }
        auto* poll = new QTimer(box);
        const QDeadlineTimer deadline(10000);
        QObject::connect(poll, &QTimer::timeout, box, [poll, waitGone, deadline, press]() {
            if (QFileInfo::exists(waitGone) && !deadline.hasExpired())
                return;
            poll->stop();
            press();
        });
        poll->start(10);
    }

    QStringList m_answers;
};

// One line appended to the instance log, in one write.
void logInstance(const char* what)
{
    const QByteArray path = qgetenv("LM_TEST_INSTANCE_LOG");
    if (path.isEmpty())
        return;
    const QByteArray line = QByteArray(what) + ' ' + QByteArray::number(qint64(::getpid())) + '\n';
    const int fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    if (::write(fd, line.constData(), size_t(line.size())) != line.size())
        std::fprintf(stderr, "instance log not written\n");
    ::close(fd);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 0;
    bool ok = false;
    const int timeout = qEnvironmentVariableIntValue("LM_TEST_TRANSFER_TIMEOUT", &ok);
    if (ok)
        LmUpdateManager::setDefaultTransferTimeout(timeout);
    const int window = qEnvironmentVariableIntValue("LM_TEST_LOW_SPEED_WINDOW", &ok);
    if (ok)
        LmUpdateManager::setDefaultLowSpeedWindow(window);
    const qint64 maxDownload = qgetenv("LM_TEST_MAX_DOWNLOAD").toLongLong(&ok);
    if (ok)
        LmUpdateManager::setDefaultMaxDownloadSize(maxDownload);
    const qint64 fileSizeLimit = qgetenv("LM_TEST_FILE_SIZE_LIMIT").toLongLong(&ok);
    if (ok) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit = {rlim_t(fileSizeLimit), rlim_t(fileSizeLimit)};
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    QStringList answers;
    for (int i = 1; i < argc - 1; ++i)
        answers << QString::fromLocal8Bit(argv[i]);

    LmUpdateApp app(argc, argv);
    if (!app.isPrimaryInstance())
        return app.handedOver() ? 0 : 1;
    logInstance("run");
    BoxAnswerer answerer(answers);
    app.installEventFilter(&answerer);
    const int result = app.exec();
    logInstance("end");
    std::printf("peak kB: %lld\n", static_cast<long long>(LmMemoryProbe::statusKb("VmHWM")));
    return result;
}

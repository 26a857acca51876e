#ifndef LMUPDATEAPP_H
#define LMUPDATEAPP_H

#include <lmcore/lmobject.h>

#include <QApplication>

class LmUpdateAppPrivate;
class LmUpdateManager;

// The updater: one instance per user fetches what the update descriptions
// list, asks before starting an installer, and quits when every URL it was
// given has been handled.
class LmUpdateApp : public QApplication, public LmObject
{
    Q_OBJECT
public:
    LmUpdateApp(int& argc, char** argv);
    ~LmUpdateApp() override;

    // False when another instance took the URL (no event loop is to run).
    bool isPrimaryInstance() const;
    // Null in a second instance and when there was no URL argument.
    LmUpdateManager* updateManager() const;

    // Path of the instance's local server, in the user's runtime directory;
    // empty when that directory is not the user's alone.
    static QString serverName();
    static QString translationsDirectory();

private slots:
    void checkFinished(QString url);
    void launchInstaller(QString filePath);
    void updateFinished();
    void postLaunch();
    void newLocalSocketConnection();

private:
    void scheduleQuitCheck();
    void quitIfDone();

    LmUpdateAppPrivate* d;
    friend class LmUpdateAppPrivate;
};

#endif // LMUPDATEAPP_H

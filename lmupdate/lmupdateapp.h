#ifndef LMUPDATEAPP_H
#define LMUPDATEAPP_H

#include <lmcore/lmobject.h>

#include <QApplication>

class LmUpdateAppPrivate;
class LmUpdateManager;

// The updater: one instance per data location fetches what the update
// descriptions list, asks before starting an installer, and quits when every
// URL it was given has been handled.
class LmUpdateApp : public QApplication, public LmObject
{
    Q_OBJECT
public:
    LmUpdateApp(int& argc, char** argv);
    ~LmUpdateApp() override;

    // False when the URL went to another instance, or could not (no event
    // loop is to run).
    bool isPrimaryInstance() const;
    // True in a second instance whose URL the running one took.
    bool handedOver() const;
    // Null in a second instance and when there was no URL argument.
    LmUpdateManager* updateManager() const;

    // Path of the local server of the instances of the data location, in
    // the user's runtime directory; empty when there is none of the user's
    // alone that a socket name fits (the instances then meet in the data
    // location).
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

#ifndef LMFILEMANAGER_H
#define LMFILEMANAGER_H

#include "lmdata_global.h"

#include <lmcore/lmobject.h>

#include <QObject>
#include <QString>

class LmBootstrapInfo;
class LmFileManagerPrivate;
class LmTransTask;
class LmTransTasks;

// The process-wide registry of local document files by content hash
// (hashid), owner of the file database, and the client of the file-record
// service on behalf of the transfer tasks. Created before the book manager
// and before any transfer task runs; GUI thread only, except the
// file-record calls, which transfer-task threads make.
class LMDATA_EXPORT LmFileManager : public QObject, public LmObject
{
    Q_OBJECT
public:
    // Opens the file database at dbPath unless it is empty (the registry
    // then lives in memory only); downloads go to dataDir.
    LmFileManager(const QString& dbPath, const QString& dataDir, QObject* parent = nullptr);
    ~LmFileManager() override;

    // The file manager, or null while none exists.
    static LmFileManager* instance();

    // Hashid of a registered file whose size and modification time still
    // match; empty otherwise. One whose time alone changed is hashed in the
    // background, and answered for once its bytes are found unchanged.
    QString hashidFromFilePath(const QString& path);
    // Path of a registered file of that hashid whose size still matches;
    // empty otherwise. Nothing of the file is read here: one whose time
    // alone changed is hashed in the background, and its registration goes
    // when its bytes differ.
    QString filePathFromHashid(const QString& hashid);
    // Registers the pair in memory and, when the database is open, in it.
    void addFilePathHashid(const QString& path, const QString& hashid);

    // The upload and download lists, built and loaded from the database on
    // first use (null once the manager is shutting down).
    LmTransTasks* uploads();
    LmTransTasks* downloads();
    // An upload task for a local file (the running one of the same content
    // when there is one), started when a slot is free; null on failure.
    LmTransTask* addUpload(const QString& name, const QString& filePath);
    // A download task for a hashid, never started here; null on failure.
    LmTransTask* addDownload(const QString& name, const QString& hashid);

public slots:
    // Takes the file-record service address from the first service profile.
    void setBootstrapInfo(LmBootstrapInfo* info);

signals:
    void uploadFinished(const QString& hashid);
    void downloadFinished(const QString& hashid);

private slots:
    void taskStateChanged(LmTransTask* task, int state);
    void taskConfigChanged(LmTransTask* task);
    void taskProgress(LmTransTask* task, int progress, int totalSize);
    void writeProgressedTasksToDB();
    void removeFinishedTasks();

private:
    friend class LmFileManagerPrivate;
    LmFileManagerPrivate* d;
    static LmFileManager* self;
};

#endif // LMFILEMANAGER_H

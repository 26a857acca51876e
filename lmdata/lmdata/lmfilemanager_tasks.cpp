// The file manager's upload and download lists and their table rows.
#include "lmfilemanager.h"
#include "lmfilemanager_p.h"

#include "lmtranstask.h"
#include "lmtranstask_p.h"

#include <lmsvce/lmsvcutil.h>

#include <QDebug>
#include <QFileInfo>
#include <QSqlError>
#include <QTimer>

namespace {

// Cap per list: startTasks fills up to five started tasks, and addUpload starts a new upload only
// while fewer than five are started.
const int kMaxRunning = 5;
// The first progress after a write arms one timer, and every task that reports progress within
// these 5 seconds is written in that single batch.
const int kProgressWriteMsecs = 5000;
// Seconds followed by a dot and three digits of milliseconds, always written in UTC.
const char kTaskTimeFormat[] = "yyyy-MM-dd hh:mm:ss.zzz";

// An invalid time is stored as empty text; a valid one is converted to UTC first, so the column
// never holds local time.
QString taskTimeText(const QDateTime& time)
{
    return time.isValid() ? time.toUTC().toString(QLatin1String(kTaskTimeFormat)) : QString();
}

// Stored with milliseconds by us, without them by the column default.
QDateTime taskTimeFromText(const QString& text)
{
    // Tries the millisecond form first, then the form without milliseconds that the column default
    // writes.
    QDateTime time = QDateTime::fromString(text, QLatin1String(kTaskTimeFormat));
    if (!time.isValid())
        time = QDateTime::fromString(text, QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    // The stored text is already UTC, so the fields are relabelled, not shifted.
    time.setTimeSpec(Qt::UTC);
    return time;
}

// Only these two constant names ever reach the SQL that is built by concatenation.
const char* tableOf(bool download)
{
    return download ? "downloads" : "uploads";
}

} // namespace

// ---------------------------------------------------------------------------
// LmFileManagerPrivate: task rows and lists

bool LmFileManagerPrivate::serviceAddressKnown() const
{
    // Port 0 means no address. The atomic read lets this answer without the mutex that a service
    // call in progress holds.
    return fileStorePort.load() != 0;
}

// Once shutDownTasks has run, this yields the list pointers it cleared (nullptr), so addUpload and
// addDownload return nullptr instead of building a list again.
LmTransTasks* LmFileManagerPrivate::taskList(bool download)
{
    // A reference to the member, so the assignment below stores the new list in downloads or
    // uploads.
    LmTransTasks*& list = download ? downloads : uploads;
    if (list || shuttingDown)
        return list;
    list = new LmTransTasks;
    // The manager's own reference, which shutDownTasks releases.
    list->ref.ref();
    connect(list, SIGNAL(taskStateChanged(LmTransTask*,int)), q, SLOT(taskStateChanged(LmTransTask*,int)));
    connect(list, SIGNAL(taskConfigChanged(LmTransTask*)), q, SLOT(taskConfigChanged(LmTransTask*)));
    connect(list, SIGNAL(taskProgress(LmTransTask*,int,int)), q, SLOT(taskProgress(LmTransTask*,int,int)));
    // reloadTasks reads the member, so it has to be set first. With no open database the list
    // stays empty.
    reloadTasks(download);
    // Without an address the loaded tasks stay Idle. They start later, through startTasks, when a
    // transfer finishes.
    if (serviceAddressKnown())
        list->startTasks(kMaxRunning);
    return list;
}

bool LmFileManagerPrivate::writeTransTaskToDB(const LmTransTask* task, bool insert)
{
    const QString table = QLatin1String(tableOf(task->download()));
    // A row of this hashid that is not in the list failed its sign when the
    // list was loaded: the new row takes its place instead of being refused.
    const QString sql = insert
        ? QStringLiteral("INSERT OR REPLACE INTO ") + table
              + QStringLiteral(" (hashid, name, file_path, file_size, trans_size, created, updated, error, "
                               "data_sign) VALUES(:hashid, :name, :fpath, :fsize, :tsize, :created, :updated, "
                               ":error, :sign);")
        : QStringLiteral("UPDATE ") + table
              + QStringLiteral(" SET hashid=:hashid, name=:name, file_path=:fpath, file_size=:fsize, "
                               "trans_size=:tsize, created=:created, updated=:updated, error=:error, "
                               "data_sign=:sign WHERE hashid=:hashid;");
    // Each value is read once (four of them under the task's mutex), so the sign is computed over
    // exactly the values bound, even while the loop thread changes them.
    const QString hashid = task->hashid();
    const QString name = task->name();
    const QString path = task->filePath();
    const qint64 fileSize = task->fileSize();
    const qint64 transSize = task->transSize();
    const int error = task->error();
    QSqlQuery query(db);
    query.prepare(sql);
    query.bindValue(QStringLiteral(":hashid"), hashid);
    query.bindValue(QStringLiteral(":name"), name);
    query.bindValue(QStringLiteral(":fpath"), path);
    query.bindValue(QStringLiteral(":fsize"), fileSize);
    query.bindValue(QStringLiteral(":tsize"), transSize);
    query.bindValue(QStringLiteral(":created"), taskTimeText(task->created()));
    query.bindValue(QStringLiteral(":updated"), taskTimeText(task->updated()));
    query.bindValue(QStringLiteral(":error"), error);
    // The sign covers every column except the two times. loadTransFromQuery drops a row whose sign
    // does not match.
    query.bindValue(QStringLiteral(":sign"),
                    QString::fromLatin1(transDataSign(hashid, name, path, fileSize, transSize, error)));
    if (!query.exec()) {
        qWarning() << qPrintable(QStringLiteral("query ") + table + QStringLiteral(" table error:"))
                   << query.lastError();
        return false;
    }
    query.finish();
    return true;
}

// Columns follow the SELECT in reloadTasks: 0 hashid, 1 name, 2 path, 3 file size, 4 transferred
// size, 5 created, 6 updated, 7 error, 8 sign.
QList<LmTransTask*> LmFileManagerPrivate::loadTransFromQuery(QSqlQuery& query, bool download)
{
    QList<LmTransTask*> tasks;
    while (query.next()) {
        const QString hashid = query.value(0).toString();
        const QString name = query.value(1).toString();
        const QString path = query.value(2).toString();
        const qint64 fileSize = query.value(3).toLongLong();
        const qint64 transSize = query.value(4).toLongLong();
        const int error = query.value(7).toInt();
        // A skipped row stays in the table, and a later INSERT OR REPLACE of its hashid overwrites
        // it.
        if (query.value(8).toString()
                != QLatin1String(transDataSign(hashid, name, path, fileSize, transSize, error))) {
            qWarning() << "trans task abnormal:" << hashid << name;
            continue;
        }
        // Returned as plain pointers with no reference taken yet; reloadTasks wraps them.
        tasks.append(new LmTransTask(hashid, name, path, fileSize, transSize, download,
                                     taskTimeFromText(query.value(5).toString()),
                                     taskTimeFromText(query.value(6).toString()), error));
    }
    return tasks;
}

void LmFileManagerPrivate::reloadUploads()
{
    reloadTasks(false);
}

void LmFileManagerPrivate::reloadDownloads()
{
    reloadTasks(true);
}

// Replaces the list's contents with the table's rows, newest created first.
void LmFileManagerPrivate::reloadTasks(bool download)
{
    LmTransTasks* list = download ? downloads : uploads;
    // Without a database there are no rows to load.
    if (!list || !dbOpened)
        return;
    const QString table = QLatin1String(tableOf(download));
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("SELECT hashid, name, file_path, file_size, trans_size, created, updated, "
                                   "error, data_sign FROM ") + table + QStringLiteral(" ORDER BY created DESC;"))) {
        qWarning() << qPrintable(QStringLiteral("query ") + table + QStringLiteral(" table error:"))
                   << query.lastError();
        return;
    }
    const QList<LmTransTask*> loaded = loadTransFromQuery(query, download);
    query.finish();
    QList<LmTransTaskPtr> tasks;
    for (LmTransTask* task : loaded)
        tasks.append(LmTransTaskPtr(task));
    // clear releases the previous tasks and signals their removal before the loaded ones are
    // inserted.
    list->clear();
    list->append(tasks);
}

// The set is copied and cleared first, so a progress signal during these writes arms a fresh batch
// (taskProgress arms when the size becomes 1). Each release matches the reference taken in
// taskProgress.
void LmFileManagerPrivate::writeProgressedTasksToDB()
{
    const QSet<LmTransTask*> tasks = progressedTasks;
    progressedTasks.clear();
    for (LmTransTask* task : tasks) {
        writeTransTaskToDB(task, false);
        task->release();
    }
}

// Deletes each finished task's row. A task that also waits in progressedTasks loses that pending
// write, so its row is not written back after the delete.
void LmFileManagerPrivate::removeFinishedTasks()
{
    const QSet<LmTransTask*> tasks = finishedTasks;
    finishedTasks.clear();
    for (LmTransTask* task : tasks) {
        QSqlQuery query(db);
        query.prepare(task->download() ? QStringLiteral("DELETE FROM downloads WHERE hashid=:hashid")
                                       : QStringLiteral("DELETE FROM uploads WHERE hashid=:hashid"));
        query.bindValue(QStringLiteral(":hashid"), task->hashid());
        if (!query.exec())
            qWarning() << "query trans table error:" << query.lastError();
        query.finish();
        // A task held by both sets holds two references, and both are released here.
        if (progressedTasks.remove(task))
            task->release();
        task->release();
    }
}

// Order matters. The flag comes first so taskList and the slots start nothing. Every loop of both
// lists is stopped and waited for, and only then are the lists disconnected and the manager's
// references dropped.
void LmFileManagerPrivate::shutDownTasks()
{
    shuttingDown = true;
    // Whoever else holds a list or a task, no loop outlives the manager.
    QList<LmTransTask*> tasks;
    for (LmTransTasks* list : {uploads, downloads}) {
        if (list)
            tasks += list->tasks();
    }
    // stopAll asks every task to stop before it waits for any, so the loops wind down together.
    LmTransTaskPrivate::stopAll(tasks);
    // Pointers to the members, so nullptr is written back into uploads and downloads.
    for (LmTransTasks** list : {&uploads, &downloads}) {
        if (*list) {
            (*list)->disconnect(q);
            (*list)->release();
            *list = nullptr;
        }
    }
}

// ---------------------------------------------------------------------------
// LmFileManager: lists

LmTransTasks* LmFileManager::uploads()
{
    return d->taskList(false);
}

LmTransTasks* LmFileManager::downloads()
{
    return d->taskList(true);
}

LmTransTask* LmFileManager::addUpload(const QString& name, const QString& filePath)
{
    const QFileInfo info(filePath);
    if (!info.exists()) {
        qWarning() << "file does not exists:" << filePath;
        return nullptr;
    }
    // An empty file has no hashid to compute: say so before trying.
    const qint64 size = info.size();
    // An existing file of size 0 is refused here, before any hashing.
    if (size <= 0) {
        qWarning().nospace().noquote() << "invalid upload file size: " << filePath << " " << size;
        return nullptr;
    }
    // Reuses the registered hashid while size and time match. Otherwise it hashes the whole file
    // on this thread.
    const QString hashid = d->hashidOfFile(filePath);
    if (hashid.isEmpty()) {
        qWarning() << "calc file hash failed:" << filePath;
        return nullptr;
    }
    LmTransTasks* list = uploads();
    if (!list)
        return nullptr;
    // The same content already listed returns that task, whatever name or path this call gave.
    if (LmTransTask* task = list->find(hashid))
        return task;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    LmTransTask* task = new LmTransTask(hashid, name, filePath, size, 0, false, now, now, 0);
    // The row is written before the task joins the list. On failure the task is deleted directly,
    // since no reference to it was taken yet.
    if (!d->writeTransTaskToDB(task, true)) {
        qWarning() << "write upload task to DB failed";
        delete task;
        return nullptr;
    }
    // Started before insert, so afterAddTask sees Starting and counts it in the list's started
    // set.
    if (d->serviceAddressKnown() && list->startedCount() < kMaxRunning)
        task->start();
    list->insert(0, task);
    return task;
}

LmTransTask* LmFileManager::addDownload(const QString& name, const QString& hashid)
{
    // The hashid names the downloaded file.
    if (!LmSvcUtil::checkHashid(hashid)) {
        qWarning() << "invalid download hashid:" << hashid;
        return nullptr;
    }
    LmTransTasks* list = downloads();
    if (!list)
        return nullptr;
    if (LmTransTask* task = list->find(hashid))
        return task;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // No path or size yet: runPass fills them in from the file record and writes the row again
    // through configChanged.
    LmTransTask* task = new LmTransTask(hashid, name, QString(), 0, 0, true, now, now, 0);
    if (!d->writeTransTaskToDB(task, true)) {
        qWarning() << "write download task to DB failed";
        delete task;
        return nullptr;
    }
    // Left Idle here; startTasks starts it when the list is built with a known address or after a
    // transfer finishes.
    list->insert(0, task);
    return task;
}

void LmFileManager::taskStateChanged(LmTransTask* task, int state)
{
    // Only Finished matters here. Other states reach outside code through the list's own signal.
    if (state != LmTransTask::Finished)
        return;
    const QString hashid = task->hashid();
    if (task->download()) {
        // With the size and time it had when placed: a change since is
        // checked like any touched file.
        const QString path = task->filePath();
        // The stat taken when the bytes were renamed into place. When it is not a regular file's,
        // the path's current stat is used instead.
        LmFileStat placed = LmTransTaskPrivate::get(task)->placedFile();
        if (!placed.regular)
            placed = LmFileStat::of(path);
        d->registerFile(path, hashid, placed);
        // A finished transfer frees a slot, which is filled with the next Idle tasks.
        if (d->downloads && !d->shuttingDown)
            d->downloads->startTasks(kMaxRunning);
        emit downloadFinished(hashid);
    } else {
        if (d->uploads && !d->shuttingDown)
            d->uploads->startTasks(kMaxRunning);
        emit uploadFinished(hashid);
    }
    // A task that is already queued is not queued twice, so it holds one reference in the set.
    if (d->finishedTasks.contains(task))
        return;
    task->ref.ref();
    d->finishedTasks.insert(task);
    // Only the first queued task arms the zero-delay timer. Tasks that finish before it fires join
    // the same batch.
    if (d->finishedTasks.size() == 1 && !d->shuttingDown)
        QTimer::singleShot(0, this, &LmFileManager::removeFinishedTasks);
}

// The counts are unused; only which task moved matters, and its current values are written later.
void LmFileManager::taskProgress(LmTransTask* task, int, int)
{
    if (d->progressedTasks.contains(task))
        return;
    task->ref.ref();
    d->progressedTasks.insert(task);
    // The batch is written 5 s after its first progress signal, however many tasks join it.
    if (d->progressedTasks.size() == 1 && !d->shuttingDown)
        QTimer::singleShot(kProgressWriteMsecs, this, &LmFileManager::writeProgressedTasksToDB);
}

void LmFileManager::taskConfigChanged(LmTransTask* task)
{
    // Written at once: for a download this stores the path and size learned from the record.
    d->writeTransTaskToDB(task, false);
}

void LmFileManager::writeProgressedTasksToDB()
{
    d->writeProgressedTasksToDB();
}

void LmFileManager::removeFinishedTasks()
{
    d->removeFinishedTasks();
}

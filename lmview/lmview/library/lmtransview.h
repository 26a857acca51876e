#ifndef LMTRANSVIEW_H
#define LMTRANSVIEW_H

#include "lmview/lmview_global.h"
#include <lmcore/lmobject.h>

#include <QAbstractItemModel>
#include <QHash>
#include <QIcon>
#include <QListView>

class LmTransTask;
class LmTransTasks;
class LmTransModelPrivate;
class LmTransViewPrivate;

// The upload or download list of the file manager, one task a row. Never
// deletes its list.
class LMVIEW_EXPORT LmTransModel : public QAbstractItemModel, public LmObject
{
    Q_OBJECT
public:
    enum Roles {
        NameRole = Qt::UserRole,
        FileSizeRole,
        TransSizeRole,
        FormatIconRole,
        StateIconRole = Qt::UserRole + 6
    };

    explicit LmTransModel(QObject* parent = nullptr);
    ~LmTransModel() override;

    void setTasks(LmTransTasks* tasks);
    LmTransTasks* tasks() const;
    // Null unless index is a listed task's index of this model.
    LmTransTask* task(const QModelIndex& index) const;
    // Invalid for a null or unlisted task and while no list is set.
    QModelIndex index(const LmTransTask* task, int column) const;
    // Format icons by file format; state icons by the key stateIconKey gives.
    void setFormatIcons(const QHash<QString, QIcon>& icons);
    void setStateIcons(const QHash<int, QIcon>& icons);

    // 0 starting or running, 1 idle, pausing, paused, stopping or stopped,
    // 2 finished, 3 failed, -1 otherwise.
    static int stateIconKey(int state);
    // "1023B", "1.50KB", "3072.00MB".
    static QString sizeText(qint64 bytes);

    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex& index) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    // No drop is taken: the flags keep drops open for the application's own
    // formats, which its view handles; Qt's default decoding would trust
    // the rows a drag names and write its values over the rows under it.
    bool canDropMimeData(const QMimeData*, Qt::DropAction, int, int, const QModelIndex&) const override
    {
        return false;
    }
    bool dropMimeData(const QMimeData*, Qt::DropAction, int, int, const QModelIndex&) override { return false; }

private slots:
    void taskStateChanged(LmTransTask* task, int state);
    void taskConfigChanged(LmTransTask* task);
    void taskProgress(LmTransTask* task, int progress, int total);
    void tasksAboutToBeInserted(int first, int last);
    void tasksInserted(int first, int last);
    void tasksAboutToBeRemoved(int first, int last);
    void tasksRemoved(int first, int last);
    void tasksDestroyed(QObject* object);

private:
    Q_DISABLE_COPY(LmTransModel)
    void taskChanged(LmTransTask* task);
    LmTransModelPrivate* d;
};

// A read-only list of transfers in 50-pixel rows with their progress.
class LMVIEW_EXPORT LmTransView : public QListView, public LmObject
{
    Q_OBJECT
public:
    explicit LmTransView(QWidget* parent = nullptr);
    ~LmTransView() override;

    LmTransModel* transModel() const;
    void setTasks(LmTransTasks* tasks);
    LmTransTasks* tasks() const;
    LmTransTask* task(const QModelIndex& index) const;
    QModelIndex index(const LmTransTask* task, int column) const;
    void setFormatIcons(const QHash<QString, QIcon>& icons);
    void setStateIcons(const QHash<int, QIcon>& icons);
    // Null without a current row.
    LmTransTask* currentTask() const;

private:
    Q_DISABLE_COPY(LmTransView)
    LmTransViewPrivate* d;
};

#endif // LMTRANSVIEW_H

#ifndef LMDOCUMENTTASK_H
#define LMDOCUMENTTASK_H

#include "lmdata_global.h"

#include <lmcore/lmobject.h>

#include <QImage>
#include <QObject>
#include <QRunnable>
#include <QString>

class LmDocModel;

// Loads a document model's document and produces its book's cover (from the
// cover cache, else painted by the plug-in and saved there), scaled down to
// at most maxWidth by maxHeight, on a thread pool. Deleted by the pool.
class LMDATA_EXPORT LmDocumentTask : public QObject, public QRunnable, public LmObject
{
    Q_OBJECT
public:
    enum Flag {
        LoadDocument = 0x1,
        LoadCover = 0x2
    };

    // Takes a reference on model (not null) until the end of run().
    LmDocumentTask(LmDocModel* model, unsigned flags, QObject* parent = nullptr);
    ~LmDocumentTask() override;

    // An empty coverDir keeps no cache. Without a call the size is unlimited.
    void setCoverParams(const QString& coverDir, int maxWidth, int maxHeight);

    void run() override;

signals:
    void coverLoaded(const QString& coverid, const QImage& image);
    // The task has let go of the model: a receiver that uses it holds a
    // reference of its own.
    void finished(LmDocModel* model);

private:
    LmDocModel* model;
    QString coverDir;
    int maxWidth;
    int maxHeight;
    unsigned flags;
    bool holdsModel;
};

#endif // LMDOCUMENTTASK_H

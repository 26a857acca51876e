/*
 * Runs once on a pool thread for one document model: it can load the model's document and, with
 * LoadCover, produce the book's cover. The cover comes from the cache directory under its hashid,
 * or is painted and then cached, and is scaled to fit the bounds before coverLoaded is emitted.
 * The constructor takes a model reference and hands the object off, and setCoverParams hands it
 * off again, so it comes before the pool starts the task. run() drops that reference itself before
 * emitting finished.
 */
#include "lmdocumenttask.h"
#include "lmfilenames_p.h"

#include <lmcore/lmbookinfo.h>
#include <lmcore/lmdocmodel.h>
#include <lmcore/lmdocument.h>
#include <lmcore/lmthreadcheck.h>

#include <QDebug>
#include <QDir>

#include <climits>

LmDocumentTask::LmDocumentTask(LmDocModel* model, unsigned flags, QObject* parent)
    : QObject(parent), model(model), maxWidth(INT_MAX), maxHeight(INT_MAX), flags(flags), holdsModel(true)
{
    model->ref.ref();
    // Next stop: a pool thread (so also after each setter).
    lmThreadHandOff(this);
}

LmDocumentTask::~LmDocumentTask()
{
    // run() clears holdsModel before its own release, so the model is released once whether or not
    // run() ever ran.
    if (holdsModel)
        model->release();
}

void LmDocumentTask::setCoverParams(const QString& dir, int width, int height)
{
    coverDir = dir;
    maxWidth = width;
    maxHeight = height;
    lmThreadHandOff(this);
}

void LmDocumentTask::run()
{
    lmThreadTakeOver(this);
    LmDocument* document = model->document();
    if ((flags & LoadDocument) && document)
        document->ensureLoaded();
    if (flags & LoadCover) {
        LmBookInfo* book = model->book();
        const QString coverid = book ? book->coverFileid() : QString();
        QImage image;
        QString coverPath;
        // The hashid names the cached file: nothing else may.
        if (!coverDir.isEmpty() && lmIsHashidName(coverid)) {
            coverPath = QDir(coverDir).absoluteFilePath(coverid + QStringLiteral(".png"));
            image.load(coverPath, "PNG");
        }
        // Painting is tried only when no cached PNG loaded, and the result is saved only when a
        // cache path was built, that is, with a non-empty coverDir and a valid hashid name.
        if (image.isNull() && document && document->ensureLoaded() && document->paintCover(&image)
                && !coverPath.isEmpty()) {
            if (!image.save(coverPath, "PNG"))
                qWarning() << "save book cover failed:" << coverPath;
        }
        // A 600x900 cover with bounds 200x200 gives w=200, h=200, and scaling with KeepAspectRatio
        // yields 133x200. A null image has width 0, so nothing is scaled.
        const int w = qMin(image.width(), maxWidth);
        const int h = qMin(image.height(), maxHeight);
        if (!image.isNull() && (w != image.width() || h != image.height()))
            image = image.scaled(w, h, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        emit coverLoaded(coverid, image);
    }
    LmDocModel* released = model;
    holdsModel = false;
    released->release();
    emit finished(released);
}

// The book manager's open documents, their undo stacks and book covers.
#include "lmbookmanager.h"
#include "lmbookmanager_p.h"

#include "lmdocumenttask.h"
#include "lmfilemanager.h"
#include "lmfilemanager_p.h"

#include <lmcore/lmbookinfo.h>
#include <lmcore/lmdocfactory.h>
#include <lmcore/lmdocmodel.h>
#include <lmcore/lmdocument.h>
#include <lmcore/lmthreadcheck.h>
#include <lmsvce/lmsvcutil.h>

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPixmap>
#include <QThread>
#include <QThreadPool>
#include <QUndoStack>

namespace {

// Commands each undo stack keeps; past this QUndoStack drops the oldest.
const int kUndoLimit = 128;
// Covers kept in coverQueue and covers; loadCover trims the oldest beyond this.
const int kMaxCachedCovers = 64;
// Cover size handed to every cover task with coverDir.
const int kCoverWidth = 128;
const int kCoverHeight = 156;
// Document hashid, title, format, active and created of a new local book.
const int kLocalBookFields = 0x28a4;

} // namespace

// ---------------------------------------------------------------------------
// LmBookManagerPrivate

LmDocModel* LmBookManagerPrivate::loadDocument(LmBookInfo* book, const QString& hashidArg, bool download,
                                               bool load)
{
    // An empty hashid falls back to the book's document hashid; with neither a hashid nor a book
    // there is nothing to open.
    QString hashid = hashidArg;
    if (hashid.isEmpty()) {
        if (!book)
            return nullptr;
        hashid = book->documentHashid();
    }
    // Unreferenced documents are freed before another one is opened.
    freeUnreferencedDocuments();
    if (!fileManager)
        return nullptr;
    const QString path = fileManager->filePathFromHashid(hashid);
    // An empty path means the file is not here yet: a download is queued only when asked for, and
    // the call still returns null.
    if (path.isEmpty()) {
        if (download) {
            const QString name = book ? book->title() : QString();
            if (!fileManager->addDownload(name, hashid))
                qWarning() << "add download book failed:" << name;
        }
        return nullptr;
    }
    if (!factory)
        return nullptr;
    // The plug-in is chosen by the lower-cased suffix, so "Book.EPUB" looks up "epub".
    const QString suffix = QFileInfo(path).suffix().toLower();
    const LmDocFactory::DocFormat* format = nullptr;
    LmAbstractDocument* plugin = factory->createDocumentByFileExt(suffix, &format);
    if (!plugin) {
        qWarning() << "createDocumentByFileExt fail:" << suffix;
        return nullptr;
    }
    // The format name stays empty when the factory reported no format.
    LmDocument* document = new LmDocument(new QFile(path), path, format ? format->name : QString(), plugin);
    if (load)
        document->ensureLoaded();
    bool newBook = false;
    // A file with no book gets a new local book; its title and other metadata are read from the
    // document once it is loaded, through pendingMetadata.
    if (!book) {
        book = createLocalBook(hashid, document, QFileInfo(path).fileName());
        newBook = true;
    }
    LmDocModel* model = new LmDocModel;
    // The model becomes the document's parent, so freeing the model takes the document with it.
    document->setParent(model);
    model->setDocument(document);
    model->setMinScale(0.2);
    model->setMaxScale(4);
    // This is the reference modelsByBook holds; freeUnreferencedDocuments frees a model once the
    // count is back to 1.
    model->ref.ref();
    model->setBook(book);
    // Inserted before the loaded check so that the direct documentLoaded call below finds the
    // entry.
    if (newBook)
        pendingMetadata.insert(document, book);
    if (!document->isLoaded())
        QObject::connect(document, SIGNAL(loaded()), q, SLOT(documentLoaded()));
    else
        q->documentLoaded(document);
    // Both maps point to the same model but only modelsByBook holds a reference.
    modelsByBook.insert(book, model);
    modelsByHashid.insert(hashid, model);
    return model;
}

LmBookInfo* LmBookManagerPrivate::createLocalBook(const QString& hashid, LmDocument* document,
                                                  const QString& fileName)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // A fresh uuid, with created and updated set to the current UTC time; the book is registered
    // before it is returned.
    LmBookInfo* book = new LmBookInfo(QString::fromLatin1(LmSvcUtil::genUuid()), QString(), QString(), hashid,
                                      QString(), QByteArray(), fileName, QString(), document->format(), QString(),
                                      now, QStringList(), 0, true, now, now, QDateTime(), 0);
    book->setModified(kLocalBookFields);
    registerBook(book);
    return book;
}

bool LmBookManagerPrivate::loadBookInfoFromDocument(LmBookInfo* book, LmDocument* document)
{
    // A document that is not loaded has no metadata to read, but the book's modifications are
    // still confirmed.
    if (!document->isLoaded()) {
        book->confirmModified();
        return false;
    }
    // Each text field is trimmed; an empty value leaves the book's own, and one that fails its
    // check is logged and skipped.
    const QString title = document->title().trimmed();
    if (!title.isEmpty()) {
        if (LmSvcUtil::checkBookTitle(title))
            book->setTitle(title);
        else
            qWarning() << "invalid document title:" << title;
    }
    const QString description = document->description().trimmed();
    if (!description.isEmpty()) {
        if (LmSvcUtil::checkBookDescription(description))
            book->setDescription(description);
        else
            qWarning() << "invalid document description:" << description;
    }
    const QString publisher = document->publisher().trimmed();
    if (!publisher.isEmpty()) {
        if (LmSvcUtil::checkBookPublisher(publisher))
            book->setPublisher(publisher);
        else
            qWarning() << "invalid document publisher:" << publisher;
    }
    if (!document->published().isNull())
        book->setPublished(document->published());
    // Authors are trimmed one by one, then the whole list is kept or rejected together.
    QStringList authors = document->authors();
    for (QString& author : authors)
        author = author.trimmed();
    if (!authors.isEmpty()) {
        if (LmSvcUtil::checkBookAuthors(authors))
            book->setAuthors(authors);
        else
            qDebug() << "invalid document authors:" << authors;
    }
    book->confirmModified();
    return true;
}

int LmBookManagerPrivate::freeUnreferencedDocuments()
{
    int freed = 0;
    for (auto it = modelsByBook.begin(); it != modelsByBook.end();) {
        LmDocModel* model = it.value();
        // A count above 1 means a holder besides the manager, so the model stays.
        if (model->ref.loadAcquire() > 1) {
            ++it;
            continue;
        }
        LmDocument* document = model->document();
        // Metadata still pending is read now, before the document goes; an unloaded document only
        // gets a warning.
        auto pending = pendingMetadata.find(document);
        if (pending != pendingMetadata.end()) {
            LmBookInfo* book = pending.value();
            if (!loadBookInfoFromDocument(book, document))
                qWarning() << "document destroyed before load metadata:" << book->uuid() << book->title();
            pendingMetadata.erase(pending);
        }
        // take() also drops the map entry; a model without a stack deletes a null pointer.
        delete undoStacks.take(model);
        if (LmBookInfo* book = model->book()) {
            // The hashid entry is erased only while it still maps to this model.
            auto byHashid = modelsByHashid.find(book->documentHashid());
            if (byHashid != modelsByHashid.end() && byHashid.value() == model)
                modelsByHashid.erase(byHashid);
        }
        // The entry is erased before the manager's reference is released.
        it = modelsByBook.erase(it);
        model->release();
        ++freed;
    }
    return freed;
}

void LmBookManagerPrivate::startCoverTasks()
{
    // Pool threads not taken by cover tasks; e.g. 8 threads with 3 running allows 5 starts.
    int freeSlots = QThreadPool::globalInstance()->maxThreadCount() - runningCoverTasks;
    // Entries from coverQueueIndex on are walked; those with a null model have started already and
    // are passed over.
    while (freeSlots > 0 && coverQueueIndex < coverQueue.size()) {
        CoverEntry& entry = coverQueue[coverQueueIndex];
        if (entry.model) {
            LmDocumentTask* task = new LmDocumentTask(entry.model, LmDocumentTask::LoadCover);
            task->setCoverParams(coverDir, kCoverWidth, kCoverHeight);
            QObject::connect(task, &LmDocumentTask::coverLoaded, q, &LmBookManager::bookCoverLoaded);
            // Counted down on the pool thread once the task is done with
            // its model, so shut-down can wait for it.
            std::shared_ptr<std::atomic<int>> live = liveCoverTasks;
            ++*live;
            QObject::connect(task, &LmDocumentTask::finished, task, [live](LmDocModel*) { --*live; },
                             Qt::DirectConnection);
            lmThreadHandOff(task);
            QThreadPool::globalInstance()->start(task, 0);
            // The queue's reference goes once the task is started, and the null model marks the
            // entry as started.
            entry.model->release();
            entry.model = nullptr;
            ++runningCoverTasks;
            --freeSlots;
        }
        // The index moves past every entry visited, started or not.
        ++coverQueueIndex;
    }
}

void LmBookManagerPrivate::trimCoverQueue(int count)
{
    int removed = 0;
    // Entries come off the tail, the oldest, each taking its cover out of the cache and releasing
    // a model that never started.
    while (coverQueue.size() > count) {
        CoverEntry entry = coverQueue.takeLast();
        covers.remove(entry.cover->coverid());
        delete entry.cover;
        if (entry.model)
            entry.model->release();
        ++removed;
    }
    // The index drops by the count removed, not below 0; e.g. 5 with 3 removed gives 2.
    coverQueueIndex = qMax(0, coverQueueIndex - removed);
}

void LmBookManagerPrivate::shutDownDocuments()
{
    // Waits in 1 ms steps until every cover task has counted itself down.
    while (liveCoverTasks->load() > 0)
        QThread::msleep(1);
    // The tasks' last model references may have been queued for deletion
    // here: the documents go now, while their plug-ins are still loaded.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Empties the whole cover queue and cache.
    trimCoverQueue(0);
    // Unreferenced models go first, so their pending metadata is still read.
    freeUnreferencedDocuments();
    // Models someone still holds keep their documents; the manager lets go.
    const QList<LmDocModel*> models = modelsByBook.values();
    modelsByBook.clear();
    modelsByHashid.clear();
    pendingMetadata.clear();
    qDeleteAll(undoStacks);
    undoStacks.clear();
    // Drops only the manager's reference; other holders keep their models alive.
    for (LmDocModel* model : models)
        model->release();
}

// ---------------------------------------------------------------------------
// LmBookManager

LmDocModel* LmBookManager::loadDocument(LmBookInfo* book, bool download, bool load)
{
    // An open model is returned as is, loaded first when asked; no reference is taken for the
    // caller.
    if (LmDocModel* model = d->modelsByBook.value(book)) {
        if (load && model->document())
            model->document()->ensureLoaded();
        return model;
    }
    return d->loadDocument(book, QString(), download, load);
}

LmDocModel* LmBookManager::loadDocument(const QString& hashid, bool download, bool load)
{
    if (LmDocModel* model = d->modelsByHashid.value(hashid)) {
        if (load && model->document())
            model->document()->ensureLoaded();
        return model;
    }
    QString uuid;
    // The book row with this hashid is looked up under mutex, and the query is finished before the
    // lock goes.
    if (d->dbOpened) {
        std::lock_guard<std::mutex> lock(d->mutex);
        QSqlQuery query = d->preparedQuery(QStringLiteral("SELECT uuid FROM book WHERE document_hashid=:hashid;"));
        query.bindValue(QStringLiteral(":hashid"), hashid);
        if (query.exec() && query.next())
            uuid = query.value(0).toString();
        query.finish();
    }
    // A book that is already open returns its model without the ensureLoaded step.
    LmBookInfo* book = uuid.isEmpty() ? nullptr : d->loadBook(uuid);
    if (book) {
        if (LmDocModel* model = d->modelsByBook.value(book))
            return model;
    }
    // With no book row the private loader makes a local book.
    return d->loadDocument(book, hashid, download, load);
}

LmDocModel* LmBookManager::loadLocalDocument(const QString& path)
{
    if (!d->fileManager)
        return nullptr;
    // A file with no hashid opens nothing, but unreferenced documents are still freed.
    const QString hashid = LmFileManagerPrivate::get(d->fileManager)->hashidOfFile(path);
    if (hashid.isEmpty()) {
        d->freeUnreferencedDocuments();
        return nullptr;
    }
    return loadDocument(hashid, false, true);
}

int LmBookManager::documentCount() const
{
    return d->modelsByBook.size();
}

QUndoStack* LmBookManager::undoStack(LmDocModel* model)
{
    // One stack per model, made on first request and owned by the manager;
    // freeUnreferencedDocuments deletes it with its model.
    if (QUndoStack* stack = d->undoStacks.value(model))
        return stack;
    QUndoStack* stack = new QUndoStack(this);
    stack->setUndoLimit(kUndoLimit);
    // The stack holds commands on the notes of the book the model shows:
    // once it shows another, a merge of the old one could not find them.
    if (model)
        connect(model, &LmDocModel::bookChanged, stack, &QUndoStack::clear);
    d->undoStacks.insert(model, stack);
    return stack;
}

LmBookCover* LmBookManager::loadCover(LmBookInfo* book)
{
    // Covers are cached by cover file id, so books sharing one get the same cover, loaded or not.
    const QString coverid = book->coverFileid();
    if (LmBookCover* cover = d->covers.value(coverid))
        return cover;
    // Opened without loading and without a download; a book whose file is absent waits in
    // coverWaiters for fileDownloadFinished.
    LmDocModel* model = loadDocument(book, false, false);
    if (!model) {
        d->coverWaiters.insert(book);
        return nullptr;
    }
    LmBookCover* cover = new LmBookCover(coverid);
    // The queue entry's own reference, released when its task starts or when it is trimmed.
    model->ref.ref();
    d->coverQueue.prepend({cover, model});
    d->covers.insert(coverid, cover);
    // Newest first with the index reset, so the new cover is the next to start.
    d->coverQueueIndex = 0;
    if (d->coverQueue.size() > kMaxCachedCovers)
        d->trimCoverQueue(kMaxCachedCovers);
    d->startCoverTasks();
    return cover;
}

QStringList LmBookManager::openFileFilters() const
{
    QStringList filters;
    QStringList all;
    if (d->factory) {
        for (const LmDocFactory::DocFormat* format : d->factory->formats()) {
            const QString patterns = format->fileExts.join(QLatin1Char(' '));
            filters.append(format->description + QStringLiteral(" (") + patterns + QLatin1Char(')'));
            all.append(format->fileExts);
        }
    }
    // The first entry joins the extensions of every format; with no factory it is "All Documents
    // ()".
    filters.prepend(QStringLiteral("All Documents (") + all.join(QLatin1Char(' ')) + QLatin1Char(')'));
    filters.append(QStringLiteral("All Files (*.*)"));
    return filters;
}

void LmBookManager::documentLoaded(LmDocument* document)
{
    // A null argument means the call came from the loaded signal.
    if (!document)
        document = qobject_cast<LmDocument*>(sender());
    auto it = d->pendingMetadata.find(document);
    if (it == d->pendingMetadata.end())
        return;
    LmBookInfo* book = it.value();
    // The entry is erased before reading, so each document's metadata is read once.
    d->pendingMetadata.erase(it);
    d->loadBookInfoFromDocument(book, document);
}

void LmBookManager::bookCoverLoaded(const QString& coverid, const QImage& image)
{
    // Each finished task frees a slot for the next queued cover, then documents held only by the
    // task's model can be freed.
    --d->runningCoverTasks;
    d->startCoverTasks();
    d->freeUnreferencedDocuments();
    LmBookCover* cover = d->covers.value(coverid);
    // A cover trimmed meanwhile drops the image.
    if (!cover)
        return;
    // A null image clears the icon.
    cover->setIcon(image.isNull() ? QIcon() : QIcon(QPixmap::fromImage(image)));
    emit bookCoverChanged(cover);
}

void LmBookManager::fileDownloadFinished(const QString& hashid)
{
    // Books sharing the downloaded hashid; only those waiting for a cover retry it, once each,
    // since remove succeeds once.
    const QList<LmBookInfo*> books = d->booksByHashid.value(hashid);
    for (LmBookInfo* book : books) {
        if (d->coverWaiters.remove(book))
            loadCover(book);
    }
}

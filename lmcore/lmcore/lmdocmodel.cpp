#include "lmdocmodel.h"
#include "lmbookinfo.h"
#include "lmdocument.h"

#include <QtCore/QPointer>

LmDocModel::LmDocModel(QObject *parent)
    : QObject(parent)
    , m_book(nullptr)
    , m_document(nullptr)
    , m_pageCount(-1)
    , m_page(-1)
    , m_scale(1.0)
    , m_maxScale(DBL_MAX)
    , m_minScale(0.0)
    , m_rotation(0)
    , m_continuous(true)
    , m_layoutMode(SinglePage)
    , m_sizingMode(FitWidth)
    , m_mouseMode(SelectText)
{
}

LmDocModel::~LmDocModel()
{
    if (m_pendingDocument)
        m_pendingDocument->release();
    releaseDocument();
    if (m_book)
        m_book->release();
}

// The last reference may come back from a worker (a cover task); the model,
// its child document and its book belong to the model's thread.
void LmDocModel::release()
{
    releaseOnOwnThread(this);
}

// The document may be this model's Qt child. Another holder keeps it alive
// after this model lets go, so it leaves the model's children first: the
// model's destruction must not delete a document that is still held.
void LmDocModel::releaseDocument()
{
    if (!m_document)
        return;
    LmDocument *document = m_document;
    m_document = nullptr;
    if (document->parent() == this)
        document->setParent(nullptr);
    document->release();
}

void LmDocModel::setBook(LmBookInfo *book)
{
    if (book == m_book)
        return;
    if (m_book)
        m_book->release();
    m_book = book;
    if (m_book)
        m_book->ref.ref();
    emit bookChanged(m_book);
}

void LmDocModel::setDocument(LmDocument *document)
{
    if (m_announcing) {
        // A receiver sets another document while one is announced: the
        // receivers after it still get the announced one, alive, and the new
        // one follows as a change of its own. The last one asked for wins.
        if (document)
            document->ref.ref();
        if (m_pendingDocument)
            m_pendingDocument->release();
        m_pendingDocument = document;
        m_hasPending = true;
        return;
    }
    // A receiver may delete the model; a pending document then goes with
    // it. A loop, not a recursion: each pending document is announced in
    // turn.
    QPointer<LmDocModel> alive(this);
    applyDocument(document);
    while (alive && m_hasPending) {
        LmDocument *next = m_pendingDocument;
        m_pendingDocument = nullptr;
        m_hasPending = false;
        applyDocument(next);
        if (next)
            next->release();
    }
}

// Announces the document at once. A receiver may delete the model: nothing
// of it is touched after the signal but through the guard.
void LmDocModel::applyDocument(LmDocument *document)
{
    if (document == m_document)
        return;
    // The old document is given back only after the signal, so that its
    // receivers (and whatever runs while they let go of it) find it alive.
    // It leaves this model's children at once: from here on only its last
    // reference deletes it, even if a receiver deletes this model.
    LmDocument *old = m_document;
    if (old && old->parent() == this)
        old->setParent(nullptr);
    QPointer<LmDocModel> alive(this);
    m_announcing = true;
    m_document = document;
    m_pageCount = -1;
    if (m_document) {
        m_document->ref.ref();
        if (m_document->isLoadSuccess()) {
            m_pageCount = m_document->pageCount();
            int page = m_page;
            if (page > m_pageCount - 1)
                page = m_pageCount - 1;
            else if (page < 0)
                page = 0;
            setPage(page);
        }
    }
    if (alive)
        emit documentChanged(m_document);
    if (alive)
        m_announcing = false;
    if (old)
        old->release();
}

void LmDocModel::setPage(int page)
{
    if (!m_document || page == m_page)
        return;
    if (m_pageCount == -1 && m_document->isLoaded())
        m_pageCount = m_document->pageCount();
    if (page < 0 || page >= m_pageCount)
        return;
    m_page = page;
    emit pageChanged(m_page);
}

void LmDocModel::setScale(double scale)
{
    if (scale > m_maxScale)
        scale = m_maxScale;
    else if (scale < m_minScale)
        scale = m_minScale;
    if (scale == m_scale)
        return;
    m_scale = scale;
    emit scaleChanged(m_scale);
}

void LmDocModel::setMaxScale(double scale)
{
    if (scale == m_maxScale)
        return;
    m_maxScale = scale;
    if (m_maxScale < m_scale)
        setScale(m_maxScale);
}

void LmDocModel::setMinScale(double scale)
{
    if (scale == m_minScale)
        return;
    m_minScale = scale;
    if (m_minScale > m_scale)
        setScale(m_minScale);
}

void LmDocModel::setRotation(int rotation)
{
    if (rotation >= 360)
        rotation -= 360;
    else if (rotation < 0)
        rotation += 360;
    if (rotation == m_rotation)
        return;
    m_rotation = rotation;
    emit rotationChanged(m_rotation);
}

void LmDocModel::setContinuous(bool continuous)
{
    if (continuous == m_continuous)
        return;
    m_continuous = continuous;
    emit continuousChanged(m_continuous);
}

void LmDocModel::setLayoutMode(LayoutMode mode)
{
    if (mode == m_layoutMode)
        return;
    m_layoutMode = mode;
    emit layoutModeChanged(m_layoutMode);
}

void LmDocModel::setSizingMode(SizingMode mode)
{
    if (mode == m_sizingMode)
        return;
    m_sizingMode = mode;
    emit sizingModeChanged(m_sizingMode);
}

void LmDocModel::setMouseMode(MouseMode mode)
{
    if (mode == m_mouseMode)
        return;
    m_mouseMode = mode;
    emit mouseModeChanged(m_mouseMode);
}

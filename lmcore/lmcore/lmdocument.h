#ifndef LMDOCUMENT_H
#define LMDOCUMENT_H

#include "lmdocplugin.h"
#include "lmlinkdest.h"
#include "lmobject.h"
#include "lmpagetext.h"
#include <QtCore/QDateTime>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QSize>
#include <QtCore/QString>
#include <QtCore/QStringList>

class QIODevice;
class QImage;
class QPaintDevice;
class LmDocument;
class LmDocumentPrivate;
class LmDocPagePrivate;
class LmDocSectionPrivate;

// One entry of a document's table of contents; owns its children.
class LMCORE_EXPORT LmOutline
{
public:
    // Levels a document keeps of its outline, a top-level entry being the
    // first; the load drops deeper entries with a warning.
    enum { MaxDepth = 1000 };

    // Appends the entry to the parent's children when a parent is given.
    LmOutline(const QString &title, const LmLinkDest &dest, LmOutline *parent = nullptr);
    // Deletes the subtree, however deep, without recursion.
    ~LmOutline();

    QString title() const { return m_title; }
    LmLinkDest dest() const { return m_dest; }
    LmOutline *parent() const { return m_parent; }
    QList<LmOutline *> children() const { return m_children; }
    // Valid for 0 to children().size() - 1 only.
    LmOutline *child(int index) const { return m_children.at(index); }

private:
    Q_DISABLE_COPY(LmOutline)
    friend class LmDocumentPrivate;
    QString m_title;
    LmLinkDest m_dest;
    LmOutline *m_parent;
    QList<LmOutline *> m_children;
};

// One page of a paged document; loads the plug-in page on demand.
class LMCORE_EXPORT LmDocPage : public QObject, public LmObject
{
    Q_OBJECT
public:
    LmDocPage(LmDocument *document, int index, double width, double height, QObject *parent = nullptr);
    ~LmDocPage() override;

    int index() const;
    LmDocument *document() const;
    // The size at scale 1.0 measured at load; either pointer may be null.
    void size(double *width, double *height) const;
    QSize size(double scale, int rotation) const;
    QString label() const;
    bool paint(QPaintDevice *device, double xScale, double yScale, int rotation) const;
    LmPageText text() const;

private:
    friend class LmDocumentPrivate;
    LmDocPagePrivate *d;
};

// One section of a reflowable document; loads the plug-in section on demand.
class LMCORE_EXPORT LmDocSection : public QObject, public LmObject
{
    Q_OBJECT
public:
    LmDocSection(LmDocument *document, int index, QObject *parent = nullptr);
    ~LmDocSection() override;

    int index() const;
    LmDocument *document() const;
    QString mediaType() const;
    QString contentPath() const;

private:
    friend class LmDocumentPrivate;
    LmDocSectionPrivate *d;
};

// One opened document file over its device and plug-in document. One lock
// per document serialises loading, the page and section caches and every
// call into the plug-in, so any thread may use a loaded document; cached
// page texts sit under a second lock, so reading one never waits for the
// plug-in.
class LMCORE_EXPORT LmDocument : public QObject, public LmSharedObject
{
    Q_OBJECT
public:
    enum LoadState {
        NotLoaded = 0,
        Loading = 1,
        Loaded = 3,
        LoadFailed = 4
    };

    // Takes ownership of the device and the plug-in document.
    LmDocument(QIODevice *device, const QString &filePath, const QString &format,
               LmAbstractDocument *document, QObject *parent = nullptr);
    ~LmDocument() override;

    // Gives back a reference; the last one deletes the document on its own
    // thread (deleteLater when released on another thread). Holders give
    // their references back through this one, not through a
    // QExplicitlySharedDataPointer, which deletes on the thread it is on.
    void release();

    LoadState state() const;
    bool isLoaded() const;      // Loaded or LoadFailed
    bool isLoadSuccess() const; // Loaded
    QString errorString() const;

    QString title() const;
    QString description() const;
    QString filePath() const;
    QString format() const;
    QStringList authors() const;
    QString publisher() const;
    QDateTime published() const;
    QList<LmOutline *> outlines() const;

    bool hasPagedLayout() const;
    bool hasFluidLayout() const;

    int pageCount() const;
    LmDocPage *page(int index) const;
    int sectionCount() const;
    // Valid for 0 to sectionCount() - 1 only.
    LmDocSection *section(int index) const;
    LmDocSection *section(const QString &contentPath) const;

    bool isPageSizeUniform() const;
    QSize maxPageSize(double scale, int rotation) const;
    QSize minPageSize(double scale, int rotation) const;

    QByteArray loadContent(const QString &path) const;
    bool paintCover(QImage *image) const;

public slots:
    bool ensureLoaded();

signals:
    void loaded();

private:
    Q_DISABLE_COPY(LmDocument)
    friend class LmDocumentPrivate;
    friend class LmDocPage;
    friend class LmDocSection;
    LmDocumentPrivate *d;
};

#endif // LMDOCUMENT_H

#ifndef LMDOCMODEL_H
#define LMDOCMODEL_H

#include "lmcore_global.h"
#include "lmobject.h"
#include <QtCore/QObject>
#include <cfloat>

class LmBookInfo;
class LmDocument;

// The shared view state of one open book: book, document, current page,
// scale with its bounds, rotation and the display modes. Holds a
// reference on its book and on its document.
class LMCORE_EXPORT LmDocModel : public QObject, public LmSharedObject
{
    Q_OBJECT
public:
    enum LayoutMode {
        SinglePage = 0,
        DoublePage = 1
    };
    enum SizingMode {
        FreeSize = 0,
        FitPage = 1,
        FitWidth = 2
    };
    enum MouseMode {
        SelectText = 0,
        DragPage = 1
    };

    explicit LmDocModel(QObject *parent = nullptr);
    ~LmDocModel() override;

    // Gives back a reference; the last one deletes the model on its own
    // thread (deleteLater when released on another thread).
    void release();

    LmBookInfo *book() const { return m_book; }
    LmDocument *document() const { return m_document; }
    int page() const { return m_page; }
    double scale() const { return m_scale; }
    double maxScale() const { return m_maxScale; }
    double minScale() const { return m_minScale; }
    int rotation() const { return m_rotation; }
    bool continuous() const { return m_continuous; }
    int layoutMode() const { return m_layoutMode; }
    int sizingMode() const { return m_sizingMode; }
    int mouseMode() const { return m_mouseMode; }

    void setBook(LmBookInfo *book);
    void setDocument(LmDocument *document);
    void setPage(int page);
    void setScale(double scale);
    void setMaxScale(double scale);
    void setMinScale(double scale);
    void setRotation(int rotation);
    void setContinuous(bool continuous);
    void setLayoutMode(LayoutMode mode);
    void setSizingMode(SizingMode mode);
    void setMouseMode(MouseMode mode);

signals:
    void bookChanged(LmBookInfo *book);
    void documentChanged(LmDocument *document);
    void pageChanged(int page);
    void scaleChanged(double scale);
    void rotationChanged(int rotation);
    void continuousChanged(bool continuous);
    void layoutModeChanged(int mode);
    void sizingModeChanged(int mode);
    void mouseModeChanged(int mode);

private:
    Q_DISABLE_COPY(LmDocModel)
    void releaseDocument();
    void applyDocument(LmDocument *document);

    LmBookInfo *m_book;
    LmDocument *m_document;
    int m_pageCount;
    int m_page;
    double m_scale;
    double m_maxScale;
    double m_minScale;
    int m_rotation;
    bool m_continuous;
    int m_layoutMode;
    int m_sizingMode;
    int m_mouseMode;
    // A document set while another is being announced waits here, referenced,
    // until every receiver has had the announced one.
    bool m_announcing = false;
    bool m_hasPending = false;
    LmDocument *m_pendingDocument = nullptr;
};

#endif // LMDOCMODEL_H

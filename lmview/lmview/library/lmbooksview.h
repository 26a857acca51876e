#ifndef LMBOOKSVIEW_H
#define LMBOOKSVIEW_H

#include "lmview/lmview_global.h"
#include <lmcore/lmobject.h>

#include <QAbstractItemModel>
#include <QHash>
#include <QIcon>
#include <QListView>

class LmBookCover;
class LmBookInfo;
class LmBookshelf;
class QUndoStack;
class LmBooksModelPrivate;
class LmBooksViewPrivate;

// The books of one bookshelf, one cell a book, titles renamed in place.
class LMVIEW_EXPORT LmBooksModel : public QAbstractItemModel, public LmObject
{
    Q_OBJECT
public:
    enum Roles {
        TitleRole = Qt::UserRole,
        CoverRole,
        DescriptionRole,
        FormatRole,
        FormatIconRole,
        PublisherRole,
        PublishedRole,
        AuthorsRole
    };

    explicit LmBooksModel(QObject* parent = nullptr);
    ~LmBooksModel() override;

    // The previous shelf is deleted when this model is its Qt parent; a
    // shelf destroyed elsewhere is forgotten.
    void setBookshelf(LmBookshelf* shelf);
    LmBookshelf* bookshelf() const;
    // Null unless index is a listed book's index of this model.
    LmBookInfo* book(const QModelIndex& index) const;
    // Invalid for a null or unlisted book and while no shelf is set.
    QModelIndex index(const LmBookInfo* book, int column) const;
    void setFormatIcons(const QHash<QString, QIcon>& icons);
    // The book list keeps no undo stack.
    QUndoStack* undoStack() const { return nullptr; }
    void setUndoStack(QUndoStack*) {}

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
    void bookModified(LmBookInfo* book, int fields);
    void bookCoverChanged(LmBookCover* cover);
    void booksAboutToBeInserted(int first, int last);
    void booksInserted(int first, int last);
    void booksAboutToBeRemoved(int first, int last);
    void booksRemoved(int first, int last);
    void bookshelfDestroyed(QObject* object);

private:
    Q_DISABLE_COPY(LmBooksModel)
    LmBooksModelPrivate* d;
};

// The book cells of one shelf, with an optional "Add Books" cell after the
// last book.
class LMVIEW_EXPORT LmBooksView : public QListView, public LmObject
{
    Q_OBJECT
public:
    explicit LmBooksView(QWidget* parent = nullptr);
    ~LmBooksView() override;

    LmBooksModel* booksModel() const;
    void setBookshelf(LmBookshelf* shelf);
    LmBookshelf* bookshelf() const;
    void setUndoStack(QUndoStack* stack);
    QUndoStack* undoStack() const;
    LmBookInfo* book(const QModelIndex& index) const;
    QModelIndex index(const LmBookInfo* book, int column) const;
    void setFormatIcons(const QHash<QString, QIcon>& icons);
    // Null without a current row.
    LmBookInfo* currentBook() const;

    void setEnableAddBooks(bool enable);
    // In viewport coordinates when viewport is true, else in content ones.
    QRect addBooksButtonRect(bool viewport) const;

signals:
    void addBooksClicked();
    void openSelectedBooks();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void updateGeometries() override;

private:
    Q_DISABLE_COPY(LmBooksView)
    LmBooksViewPrivate* d;
};

#endif // LMBOOKSVIEW_H

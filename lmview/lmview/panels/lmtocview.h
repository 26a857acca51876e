#ifndef LMTOCVIEW_H
#define LMTOCVIEW_H

#include "lmview/lmview_global.h"
#include <lmcore/lmdocument.h>
#include <lmcore/lmobject.h>
#include <QtCore/QMetaType>
#include <QtWidgets/QTreeView>

class LmTocViewPrivate;

// The table-of-contents panel: entry titles with their page label (or
// number) right-aligned. Reports the entry that was clicked or activated.
class LMVIEW_EXPORT LmTocView : public QTreeView, public LmObject
{
    Q_OBJECT
public:
    explicit LmTocView(QWidget *parent = nullptr);
    ~LmTocView() override;

    void setDocument(LmDocument *document);
    LmDocument *document() const;

    QModelIndex indexFromOutline(LmOutline *outline) const;
    LmOutline *outlineFromIndex(const QModelIndex &index) const;
    LmOutline *currentOutline() const;

public slots:
    // An invalid index means the current one.
    void gotoOutline(QModelIndex index);
    void gotoOutline();

signals:
    void gotoOutline(LmOutline *outline);

private:
    Q_DISABLE_COPY(LmTocView)
    LmTocViewPrivate *d;
};

Q_DECLARE_METATYPE(LmOutline *)

#endif // LMTOCVIEW_H

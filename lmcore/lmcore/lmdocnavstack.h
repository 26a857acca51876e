/*
 * Declares the navigation history. LmDocNavItem is a copyable value holding a range, a page and a
 * text. LmDocNavStack keeps its own copies of such items with a current index. It emits
 * navigateTriggered before a move and currentChanged after it.
 */
#ifndef LMDOCNAVSTACK_H
#define LMDOCNAVSTACK_H

#include "lmcore_global.h"
#include "lmobject.h"
#include "lmdocrange.h"
#include <QtCore/QObject>

class LmDocNavItemMsg;
class LmDocNavStackMsg;
class LmDocNavStackPrivate;

// One visited place of the navigation history.
class LMCORE_EXPORT LmDocNavItem
{
public:
    // The defaults give a null range, page -1 and a null text, the state deserialize starts from
    // when the stack reads its items.
    LmDocNavItem(const LmDocRange &range = LmDocRange(), int currentPage = -1,
                 const QString &text = QString());
    LmDocNavItem(const LmDocNavItem &other);
    LmDocNavItem &operator=(const LmDocNavItem &other);
    ~LmDocNavItem();

    QString text() const { return m_text; }
    const LmDocRange &range() const { return m_range; }
    int currentPage() const { return m_currentPage; }
    void setText(const QString &text) { m_text = text; }
    void setRange(const LmDocRange &range) { m_range = range; }
    void setCurrentPage(int page) { m_currentPage = page; }

    void serialize(LmDocNavItemMsg &msg) const;
    bool deserialize(const LmDocNavItemMsg &msg);

private:
    QString m_text;
    LmDocRange m_range;
    int m_currentPage;
};

// Back and forward history of one document view, with an optional limit.
class LMCORE_EXPORT LmDocNavStack : public QObject, public LmObject
{
    Q_OBJECT
public:
    explicit LmDocNavStack(QObject *parent = nullptr);
    ~LmDocNavStack() override;

    int count() const;
    int current() const;
    int stackLimit() const;
    bool canBack() const;
    bool canForward() const;
    // The index must lie in 0..count()-1. currentItem instead gives null when there is no current
    // entry.
    LmDocNavItem *itemAt(int index) const;
    LmDocNavItem *currentItem() const;

    // The stack stores a copy, so the caller keeps ownership of item.
    void append(const LmDocNavItem &item);
    void clear();
    // A limit of zero or less keeps every entry.
    void setStackLimit(int limit);

    void serialize(LmDocNavStackMsg &msg) const;
    bool deserialize(const LmDocNavStackMsg &msg);

public slots:
    // navigateTo ignores an index outside the entries. back and forward pass the current index
    // minus or plus one through it.
    void navigateTo(int index);
    void back();
    void forward();

signals:
    void currentChanged(int index);
    void navigateTriggered(int index);

private:
    Q_DISABLE_COPY(LmDocNavStack)
    LmDocNavStackPrivate *d;
};

#endif // LMDOCNAVSTACK_H

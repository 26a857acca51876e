/*
 * Keeps a browser-style history of the places visited in a document. LmDocNavStack owns heap
 * copies of LmDocNavItem in a private list with a current index. append cuts off the forward
 * entries before adding one, and an optional limit trims the oldest entries. back and forward go
 * through navigateTo, which announces a move before committing it. Both classes round-trip through
 * protobuf messages, and the stack clamps its index when it reads one.
 */
#include "lmdocnavstack.h"
#include "lmdocmessage.pb.h"

#include <QtCore/QList>

// ---------------------------------------------------------------------------
// LmDocNavItem

LmDocNavItem::LmDocNavItem(const LmDocRange &range, int currentPage, const QString &text)
    : m_text(text), m_range(range), m_currentPage(currentPage)
{
}

LmDocNavItem::LmDocNavItem(const LmDocNavItem &other) = default;
LmDocNavItem &LmDocNavItem::operator=(const LmDocNavItem &other) = default;
LmDocNavItem::~LmDocNavItem() = default;

void LmDocNavItem::serialize(LmDocNavItemMsg &msg) const
{
    msg.Clear();
    msg.set_text(m_text.toStdString());
    // The range writes into the sub-message that mutable_range creates in place inside msg.
    m_range.serialize(*msg.mutable_range());
    msg.set_current_page(m_currentPage);
}

bool LmDocNavItem::deserialize(const LmDocNavItemMsg &msg)
{
    // On failure the text and page keep their old values, though the range itself may already have
    // been reset to a null range by LmDocRange::deserialize.
    if (!m_range.deserialize(msg.range()))
        return false;
    m_text = QString::fromStdString(msg.text());
    m_currentPage = msg.current_page();
    return true;
}

// ---------------------------------------------------------------------------
// LmDocNavStack

class LmDocNavStackPrivate
{
public:
    LmDocNavStackPrivate() : current(-1), limit(0) {}
    ~LmDocNavStackPrivate() { qDeleteAll(items); }

    // Drops the oldest entries beyond the limit. The current index follows
    // them but stays on an entry while any remain.
    void applyLimit()
    {
        if (limit <= 0 || items.size() <= limit)
            return;
        // Example: limit 3, five items, current 4: drop is 2, the first two entries are deleted,
        // and current becomes 2, still the last entry.
        const int drop = items.size() - limit;
        for (int i = 0; i < drop; ++i)
            delete items.takeFirst();
        current -= drop;
        if (current < 0)
            current = items.isEmpty() ? -1 : 0;
    }

    QList<LmDocNavItem *> items;
    int current;
    int limit;
};

LmDocNavStack::LmDocNavStack(QObject *parent)
    : QObject(parent), d(new LmDocNavStackPrivate)
{
}

LmDocNavStack::~LmDocNavStack()
{
    delete d;
}

int LmDocNavStack::count() const
{
    return d->items.size();
}

int LmDocNavStack::current() const
{
    return d->current;
}

int LmDocNavStack::stackLimit() const
{
    return d->limit;
}

bool LmDocNavStack::canBack() const
{
    // Index 0 has nothing before it, and -1 means the stack is empty.
    return d->current > 0;
}

bool LmDocNavStack::canForward() const
{
    return d->current + 1 < d->items.size();
}

LmDocNavItem *LmDocNavStack::itemAt(int index) const
{
    return d->items.at(index);
}

LmDocNavItem *LmDocNavStack::currentItem() const
{
    return d->current >= 0 && d->current < d->items.size() ? d->items.at(d->current) : nullptr;
}

void LmDocNavStack::navigateTo(int index)
{
    if (index < 0 || index >= d->items.size())
        return;
    // Receivers read the target while the old entry is still current.
    emit navigateTriggered(index);
    // A receiver that changed the entries has moved the current one itself.
    if (index >= d->items.size())
        return;
    d->current = index;
    emit currentChanged(index);
}

void LmDocNavStack::back()
{
    navigateTo(d->current - 1);
}

void LmDocNavStack::forward()
{
    navigateTo(d->current + 1);
}

void LmDocNavStack::append(const LmDocNavItem &item)
{
    // Example: items A B C with current 1 (on B). Current becomes 2, C is deleted, and the copy is
    // appended at index 2 and becomes current, so the forward history is lost.
    ++d->current;
    while (d->items.size() > d->current)
        delete d->items.takeLast();
    d->items.append(new LmDocNavItem(item));
    d->applyLimit();
    emit currentChanged(d->current);
}

void LmDocNavStack::clear()
{
    qDeleteAll(d->items);
    d->items.clear();
    d->current = -1;
    emit currentChanged(-1);
}

void LmDocNavStack::setStackLimit(int limit)
{
    if (limit == d->limit)
        return;
    d->limit = limit;
    d->applyLimit();
}

void LmDocNavStack::serialize(LmDocNavStackMsg &msg) const
{
    msg.Clear();
    msg.set_current(d->current);
    for (const LmDocNavItem *item : qAsConst(d->items))
        item->serialize(*msg.add_items());
}

bool LmDocNavStack::deserialize(const LmDocNavStackMsg &msg)
{
    // Items are built in a separate list first, so an entry that fails to read leaves the existing
    // history and index untouched.
    QList<LmDocNavItem *> items;
    for (int i = 0; i < msg.items_size(); ++i) {
        LmDocNavItem *item = new LmDocNavItem;
        items.append(item);
        if (!item->deserialize(msg.items(i))) {
            qDeleteAll(items);
            return false;
        }
    }
    const int count = items.size();
    // An index outside the entries, including -1, lands on the last entry, or on -1 when there are
    // none.
    const int current = msg.current() >= 0 && msg.current() < count ? msg.current() : count - 1;

    qDeleteAll(d->items);
    d->items = items;
    d->current = current;
    // The limit is applied to the restored list, so a stored history longer than the limit loses
    // its oldest entries here.
    d->applyLimit();
    emit currentChanged(d->current);
    return true;
}

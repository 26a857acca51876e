#ifndef LMTOOLTIP_P_H
#define LMTOOLTIP_P_H

#include <QAbstractItemView>
#include <QHelpEvent>
#include <QTextDocument>
#include <QToolTip>

// Shows an index's tool tip as plain text: Qt would take a text whose first
// line holds a tag for rich text and load what it names.
inline bool lmShowPlainToolTip(QHelpEvent* event, QAbstractItemView* view, const QModelIndex& index)
{
    const QString text = index.data(Qt::ToolTipRole).toString();
    if (text.isEmpty()) {
        QToolTip::hideText();
        event->ignore();
        return false;
    }
    QToolTip::showText(event->globalPos(), Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal), view,
                       view->visualRect(index));
    return true;
}

#endif // LMTOOLTIP_P_H

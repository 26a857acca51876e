#ifndef LMLINEEDIT_H
#define LMLINEEDIT_H

#include "lmview/lmview_global.h"
#include <lmcore/lmobject.h>

#include <QLineEdit>
#include <QMargins>

class LmLineEditPrivate;

// A line edit with a widget inside its frame at the left (prefix) and at
// the right (suffix); the text keeps clear of the visible ones. Changes are
// laid out by one queued update per turn of the event loop.
class LMVIEW_EXPORT LmLineEdit : public QLineEdit, public LmObject
{
    Q_OBJECT
public:
    explicit LmLineEdit(QWidget* parent = nullptr);
    explicit LmLineEdit(const QString& text, QWidget* parent = nullptr);
    ~LmLineEdit() override;

    // The widget becomes a child of the line edit (and is shown when the
    // line edit is, unless it was hidden on purpose); the one it replaces
    // is deleted when it is still our child. Null removes that side's
    // widget and its space. A side widget deleted elsewhere is forgotten.
    // A widget is on the side it was set to last; the line edit itself and
    // its ancestors are refused with a warning.
    void setPrefixWidget(QWidget* widget, const QMargins& margins = QMargins());
    QWidget* prefixWidget() const;
    void setSuffixWidget(QWidget* widget, const QMargins& margins = QMargins());
    QWidget* suffixWidget() const;

    // Extra text margins beyond the side widgets.
    void setTextMargins(const QMargins& margins);
    void setTextMargins(int left, int top, int right, int bottom);

    bool event(QEvent* event) override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private slots:
    void updateWidgetPosition();

private:
    Q_DISABLE_COPY(LmLineEdit)
    LmLineEditPrivate* d;
    friend class LmLineEditPrivate;
};

#endif // LMLINEEDIT_H

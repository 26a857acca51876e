#ifndef LMNAVIBUTTON_H
#define LMNAVIBUTTON_H

#include "lmview/lmview_global.h"
#include <lmcore/lmobject.h>

#include <QPushButton>

class LmNaviButtonPrivate;

// A flat header button showing an icon, or an expand/collapse arrow, and
// a text; a click shows or hides its collapse widget.
class LMVIEW_EXPORT LmNaviButton : public QPushButton, public LmObject
{
    Q_OBJECT
public:
    explicit LmNaviButton(QWidget* parent = nullptr);
    ~LmNaviButton() override;

    // The previous widget is deleted when this button is its parent; a
    // widget destroyed elsewhere is forgotten.
    void setCollapseWidget(QWidget* widget);
    QWidget* collapseWidget() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private slots:
    void buttonClicked();
    void collapseWidgetDestroyed(QObject* object);

private:
    Q_DISABLE_COPY(LmNaviButton)
    int iconSpace() const;

    LmNaviButtonPrivate* d;
};

#endif // LMNAVIBUTTON_H

#ifndef WIDGETTESTUTIL_H
#define WIDGETTESTUTIL_H

#include <QAbstractItemView>
#include <QApplication>
#include <QDataStream>
#include <QDir>
#include <QDropEvent>
#include <QFont>
#include <QImage>
#include <QMimeData>
#include <QStyleFactory>
#include <QWidget>

// Fusion style and a fixed font, so that sizes and pixels do not follow
// the machine's settings.
inline void lmUseTestLook()
{
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(12);
    QApplication::setFont(font);
}

// Saves a picture for people to look at.
inline void lmSaveScreenshot(const QImage& image, const QString& name)
{
    const QString dir = QStringLiteral(LM_BINARY_DIR "/screenshots");
    QDir().mkpath(dir);
    image.save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
}

// A shaped widget shows nothing outside its mask.
inline void lmSaveScreenshot(QWidget* widget, const QString& name)
{
    QImage image = widget->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    const QRegion mask = widget->mask();
    if (!mask.isEmpty()) {
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                if (!mask.contains(QPoint(x, y)))
                    image.setPixel(x, y, qRgba(0, 0, 0, 0));
            }
        }
    }
    lmSaveScreenshot(image, name);
}

inline bool lmSameColor(QRgb a, const QColor& b, int tolerance = 0)
{
    return qAbs(qRed(a) - b.red()) <= tolerance && qAbs(qGreen(a) - b.green()) <= tolerance
        && qAbs(qBlue(a) - b.blue()) <= tolerance;
}

// A drag in Qt's item-list format naming one cell, as another view or
// another program may offer it.
inline QMimeData* lmItemListDrag(int row, int column, const QMap<int, QVariant>& values)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out << row << column << values;
    QMimeData* data = new QMimeData;
    data->setData(QStringLiteral("application/x-qabstractitemmodeldatalist"), bytes);
    return data;
}

// A drag entering the view's viewport, moving to pos and dropped there.
// True when the view took the drop.
inline bool lmDropOn(QAbstractItemView* view, const QPoint& pos, const QMimeData* data,
                     Qt::DropAction action = Qt::CopyAction)
{
    QWidget* target = view->viewport();
    QDragEnterEvent enter(pos, action, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    QDragMoveEvent move(pos, action, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &move);
    QDropEvent drop(pos, action, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    return drop.isAccepted();
}

#endif // WIDGETTESTUTIL_H

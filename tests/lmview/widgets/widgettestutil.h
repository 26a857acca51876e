#ifndef WIDGETTESTUTIL_H
#define WIDGETTESTUTIL_H

#include <QApplication>
#include <QDir>
#include <QFont>
#include <QImage>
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

#endif // WIDGETTESTUTIL_H

/*
 * Loads the page script and the user style sheet from the Qt resources into one process-wide
 * store, writes the call texts the view evaluates in a page, and reads their results back into
 * ranges and rectangles. loadResources has to run before pageScript, styleSheetUrl or
 * viewStyleSheetUrl, which otherwise hand out empty values. Each point text passes through
 * stringLiteral before it enters a call, and each rectangle the page returns passes through
 * makeRect before it becomes a QRect.
 */
#include "lmview/fluid/lmfluidscript.h"

#include <QtCore/QDebug>
#include <QtCore/QFile>
#include <QtCore/QStringList>

#include <climits>
#include <cmath>

namespace {

// Filled only by loadResources and read by the getters; every view shares it.
struct Resources
{
    QString script;
    // Kept as bytes so that viewStyleSheetUrl can append its own rules and encode the result
    // again.
    QByteArray css;
    QUrl styleSheet;
};

const QLatin1String CssUrlPrefix("data:text/css;charset=utf-8;base64,");

// Each selector in a rule of its own: an engine that does not know the
// case-insensitive form drops only that rule.
const char ViewRules[] = "\r\ninput[type=color] { display: none !important; }\r\n"
                         "input[type=color i] { display: none !important; }\r\n";

Resources &resources()
{
    static Resources r;
    return r;
}

// An unreadable resource gives an empty array after a warning, so the script or the style sheet
// ends up empty rather than failing.
QByteArray readResource(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning() << "missing resource:" << path;
        return QByteArray();
    }
    return file.readAll();
}

bool fitsInt(double v)
{
    // NaN and the infinities fail isfinite, and the int bounds are compared as doubles.
    return std::isfinite(v) && v >= double(INT_MIN) && v <= double(INT_MAX);
}

// A QRect from left, top, width and height that fit an int, with a right
// and bottom edge that fit too: QRect keeps left + width - 1 (and the same
// vertically), and hands out left + width.
bool makeRect(double left, double top, double width, double height, QRect *rect)
{
    // For example, left = INT_MAX - 5 with width 10 fails because left + width passes INT_MAX, and
    // left = INT_MIN with width 0 fails because left + width - 1 falls below INT_MIN.
    if (!fitsInt(left) || !fitsInt(top) || !fitsInt(width) || !fitsInt(height) || width < 0 || height < 0
        || !fitsInt(left + width) || !fitsInt(top + height) || !fitsInt(left + width - 1)
        || !fitsInt(top + height - 1))
        return false;
    *rect = QRect(int(left), int(top), int(width), int(height));
    return true;
}

} // namespace

void LmFluidScript::loadResources()
{
    // Registers the resources built into the library, which the reads below need.
    Q_INIT_RESOURCE(lmfluid);
    Resources &r = resources();
    r.script = QString::fromUtf8(readResource(QStringLiteral(":/scripts/annotation.js")));
    // Decoding and encoding again turns invalid UTF-8 into U+FFFD, so the bytes match the charset
    // the data URL declares.
    r.css = QString::fromUtf8(readResource(QStringLiteral(":/css/annotation.css"))).toUtf8();
    // Base64 puts CSS of any content into the data URL without percent-encoding.
    r.styleSheet = QUrl(CssUrlPrefix + QString::fromLatin1(r.css.toBase64()));
}

QString LmFluidScript::pageScript()
{
    return resources().script;
}

QUrl LmFluidScript::styleSheetUrl()
{
    return resources().styleSheet;
}

QUrl LmFluidScript::viewStyleSheetUrl()
{
    // Built again on each call from the stored bytes, so it is empty of the style sheet until the
    // resources are loaded.
    return QUrl(CssUrlPrefix + QString::fromLatin1((resources().css + ViewRules).toBase64()));
}

QString LmFluidScript::stringLiteral(const QString &text)
{
    static const char hex[] = "0123456789abcdef";
    QString out;
    out.reserve(text.size() + 2);
    out.append(QLatin1Char('"'));
    for (int i = 0; i < text.size(); ++i) {
        const ushort c = text.at(i).unicode();
        switch (c) {
        case '"': out.append(QLatin1String("\\\"")); continue;
        case '\\': out.append(QLatin1String("\\\\")); continue;
        case '\b': out.append(QLatin1String("\\b")); continue;
        case '\f': out.append(QLatin1String("\\f")); continue;
        case '\n': out.append(QLatin1String("\\n")); continue;
        case '\r': out.append(QLatin1String("\\r")); continue;
        case '\t': out.append(QLatin1String("\\t")); continue;
        default: break;
        }
        bool escape = c < 0x20 || c == 0x7f || c == 0x2028 || c == 0x2029;
        // A surrogate pair is copied as it stands; a half without its partner is escaped.
        if (QChar::isHighSurrogate(c)) {
            if (i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
                out.append(text.at(i));
                out.append(text.at(++i));
                continue;
            }
            escape = true;
        } else if (QChar::isLowSurrogate(c)) {
            escape = true;
        }
        if (escape) {
            out.append(QLatin1String("\\u"));
            for (int shift = 12; shift >= 0; shift -= 4)
                out.append(QLatin1Char(hex[(c >> shift) & 0xf]));
        } else {
            out.append(QChar(c));
        }
    }
    out.append(QLatin1Char('"'));
    return out;
}

// Every call is written in one step: a text inserted by a chained arg()
// would have its own "%1" filled by the next argument.
QString LmFluidScript::addAnnotationCall(qint64 id, const QString &begin, const QString &end, int type)
{
    return QLatin1String("addAnnotation(") + annotationArguments(id, begin, end, type) + QLatin1String(");");
}

QString LmFluidScript::annotationArguments(qint64 id, const QString &begin, const QString &end, int type)
{
    return QString::number(id) + QLatin1String(", ") + stringLiteral(begin) + QLatin1String(", ")
           + stringLiteral(end) + QLatin1String(", ") + QString::number(type);
}

QString LmFluidScript::removeAnnotationCall(qint64 id)
{
    return QLatin1String("removeAnnotation(") + QString::number(id) + QLatin1String(");");
}

QString LmFluidScript::annotationRectsCall(const QRect &area, int type)
{
    return QString::asprintf("getAnnotationRects(%d, %d, %d, %d, %d);", area.left(), area.top(), area.width(),
                             area.height(), type);
}

QString LmFluidScript::rangeBoundingRectCall(const QString &begin, const QString &end)
{
    return QLatin1String("getRangeBoundingRect(") + stringLiteral(begin) + QLatin1String(", ") + stringLiteral(end)
           + QLatin1String(");");
}

QString LmFluidScript::coordsRangeCall(int x, int y)
{
    return QString::asprintf("coordsRangeFromRect(%d, %d, 16, 16);", x, y);
}

QString LmFluidScript::selectCall(const QString &begin, const QString &end)
{
    return QLatin1String("select(") + stringLiteral(begin) + QLatin1String(", ") + stringLiteral(end)
           + QLatin1String(");");
}

QString LmFluidScript::selectedRangeCall()
{
    return QStringLiteral("selectedRange();");
}

QString LmFluidScript::deselectCall()
{
    return QStringLiteral("window.getSelection().removeAllRanges();");
}

bool LmFluidScript::splitRange(const QVariant &result, QString *begin, QString *end)
{
    // The page answers with one string, "begin end"; any other type is not a range.
    if (result.userType() != QMetaType::QString)
        return false;
    // "a b" gives a and b, "a  b" splits into three parts and fails, and " " gives two empty parts
    // and passes.
    const QStringList parts = result.toString().split(QLatin1Char(' '));
    if (parts.size() != 2)
        return false;
    if (begin)
        *begin = parts.at(0);
    if (end)
        *end = parts.at(1);
    return true;
}

QRect LmFluidScript::viewRect(const QVariant &entry, double zoom, bool *ok)
{
    if (ok)
        *ok = false;
    const QVariantList values = entry.userType() == QMetaType::QVariantList ? entry.toList() : QVariantList();
    double v[4];
    bool valid = values.size() == 4 && std::isfinite(zoom) && zoom > 0;
    for (int i = 0; valid && i < 4; ++i) {
        const int type = values.at(i).userType();
        valid = type == QMetaType::Double || type == QMetaType::Int || type == QMetaType::LongLong
                || type == QMetaType::UInt || type == QMetaType::ULongLong || type == QMetaType::Float;
        v[i] = values.at(i).toDouble();
    }
    QRect rect;
    if (!valid
        || !makeRect(std::floor(v[0] * zoom), std::floor(v[1] * zoom), std::ceil(v[2] * zoom), std::ceil(v[3] * zoom),
                     &rect)) {
        qWarning() << "invalid annotation rect:" << entry;
        return QRect();
    }
    if (ok)
        *ok = true;
    return rect;
}

QList<QRect> LmFluidScript::viewRects(const QVariant &list, double zoom)
{
    QList<QRect> rects;
    if (list.userType() != QMetaType::QVariantList)
        return rects;
    for (const QVariant &entry : list.toList()) {
        bool ok = false;
        const QRect r = viewRect(entry, zoom, &ok);
        // A bad entry has already been logged by viewRect; the entries that remain keep their
        // order.
        if (ok)
            rects.append(r);
    }
    return rects;
}

QRect LmFluidScript::pageRect(const QRect &rect, double zoom)
{
    QRect page;
    // Unlike viewRect, this logs nothing. QRect(20, 41, 61, 11) at zoom 2 gives QRect(10, 20, 31,
    // 6).
    if (!std::isfinite(zoom) || !(zoom > 0)
        || !makeRect(std::floor(rect.left() / zoom), std::floor(rect.top() / zoom), std::ceil(rect.width() / zoom),
                     std::ceil(rect.height() / zoom), &page))
        return QRect();
    return page;
}

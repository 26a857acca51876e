#ifndef LMFLUIDSCRIPT_H
#define LMFLUIDSCRIPT_H

#include "lmview/lmview_global.h"
#include <QtCore/QList>
#include <QtCore/QRect>
#include <QtCore/QString>
#include <QtCore/QUrl>
#include <QtCore/QVariant>

// The fluid view's page script and user style sheet, the call texts the
// view evaluates in a page, and the reading of their results. Everything
// runs on the GUI thread.
class LMVIEW_EXPORT LmFluidScript
{
public:
    // Registers the resources and reads both; until then the script and
    // the style sheet URL are empty.
    static void loadResources();
    static QString pageScript();
    // "data:text/css;charset=utf-8;base64," and the style sheet's bytes.
    static QUrl styleSheetUrl();
    // The user style sheet the view gives its page: the style sheet above
    // (empty until the resources are loaded), then rules of the reader's
    // that no book's own rule overrides: a colour input is not rendered, so
    // a click on it, or on a label for it, opens no colour dialog.
    static QUrl viewStyleSheetUrl();

    // A JavaScript string literal of the text, quotes included: JSON's
    // escapes, and U+2028, U+2029 and lone surrogates escaped as well.
    static QString stringLiteral(const QString &text);

    // Call texts. Ids are decimal; point texts become string literals.
    static QString addAnnotationCall(qint64 id, const QString &begin, const QString &end, int type);
    // The arguments of an addAnnotation call, comma separated.
    static QString annotationArguments(qint64 id, const QString &begin, const QString &end, int type);
    static QString removeAnnotationCall(qint64 id);
    static QString annotationRectsCall(const QRect &area, int type);
    static QString rangeBoundingRectCall(const QString &begin, const QString &end);
    static QString coordsRangeCall(int x, int y);
    static QString selectCall(const QString &begin, const QString &end);
    static QString selectedRangeCall();
    static QString deselectCall();

    // A range text of exactly two blank-separated parts (empty parts count).
    static bool splitRange(const QVariant &result, QString *begin, QString *end);

    // A page rectangle [left, top, width, height] in view pixels at the
    // zoom: floor of left and top, ceiling of width and height times the
    // zoom. The null rectangle, with the warning "invalid annotation rect:",
    // for anything but a list of four numbers, and for numbers whose view
    // values are not finite or do not fit an int (the page may run scripts
    // of its own in place of ours), or a zoom that is not positive.
    static QRect viewRect(const QVariant &entry, double zoom, bool *ok = nullptr);
    // Every valid entry of a rectangle list; an invalid one is skipped.
    static QList<QRect> viewRects(const QVariant &list, double zoom);
    // View pixels back to page coordinates; null for a zoom that is not a
    // positive finite number or a result outside int.
    static QRect pageRect(const QRect &rect, double zoom);
};

#endif // LMFLUIDSCRIPT_H

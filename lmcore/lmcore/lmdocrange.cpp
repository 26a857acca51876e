/*
 * Implements positions and spans in a document. LmDocPoint is a text point (a page and a character
 * offset), a geometric point (a page and coordinates) or null. It converts between kinds by
 * looking up character rectangles in the page text, and finds word bounds by grouping characters
 * into space, separator and word classes. LmDocRange pairs two points, or holds a URL with begin
 * and end strings. A range can be normalised, converted to text, clipped to one page, and
 * round-tripped through a protobuf message or a QDataStream.
 */
#include "lmdocrange.h"
#include "lmdocmsgio_p.h"
#include "lmdocument.h"
#include "lmpagetext.h"
#include "lmdocmessage.pb.h"

#include <QtCore/QDataStream>
#include <QtCore/QDebug>

#include <cmath>

namespace {

// The page text of a page of the document, with the page; page is null when
// the document has no such page.
LmPageText pageText(LmDocument *document, int index, LmDocPage **page)
{
    *page = document ? document->page(index) : nullptr;
    return *page ? (*page)->text() : LmPageText();
}

// Word bounds group runs of one class, so a run of spaces or of punctuation counts as one word as
// well.
enum CharClass { SpaceClass, SeparatorClass, WordClass };

CharClass charClass(const QChar &c)
{
    if (LmDocPoint::isSpace(c))
        return SpaceClass;
    if (LmDocPoint::isWordSeparator(c))
        return SeparatorClass;
    return WordClass;
}

// Orders a before b by page, then by the left operand's kind: offset for a
// text point, else y and then x. -1, 0 or 1.
int comparePoints(const LmDocPoint &a, const LmDocPoint &b)
{
    if (a.page() != b.page())
        return a.page() < b.page() ? -1 : 1;
    // Only a's kind is consulted, so comparing a text point with a geometric one compares against
    // the other's offset.
    if (a.type() == LmDocPoint::TextPoint) {
        if (a.offset() != b.offset())
            return a.offset() < b.offset() ? -1 : 1;
        return 0;
    }
    const QPointF p = a.point();
    const QPointF q = b.point();
    // Comparing y first puts a point on a lower line after one above it, even when it lies further
    // left.
    if (p.y() != q.y())
        return p.y() < q.y() ? -1 : 1;
    if (p.x() != q.x())
        return p.x() < q.x() ? -1 : 1;
    return 0;
}

int rangeTypeOf(const LmDocPoint &begin)
{
    // The range takes its kind from the begin point only.
    switch (begin.type()) {
    case LmDocPoint::TextPoint:
        return LmDocRange::TextRange;
    case LmDocPoint::GeomPoint:
        return LmDocRange::GeomRange;
    default:
        return LmDocRange::NullRange;
    }
}

} // namespace

// ---------------------------------------------------------------------------
// LmDocPoint

LmDocPoint::LmDocPoint()
    : m_page(-1), m_offset(-1), m_point(0, 0), m_type(NullPoint)
{
}

LmDocPoint::LmDocPoint(int page, const QPointF &point)
    : m_page(page), m_offset(-1), m_point(point), m_type(GeomPoint)
{
}

LmDocPoint::LmDocPoint(int page, double x, double y)
    : m_page(page), m_offset(-1), m_point(x, y), m_type(GeomPoint)
{
}

LmDocPoint::LmDocPoint(int page, int offset)
    : m_page(page), m_offset(offset), m_point(0, 0), m_type(TextPoint)
{
}

bool LmDocPoint::isSpace(const QChar &c)
{
    // Tab, line feed, carriage return, space, no-break space and the Unicode line separator.
    switch (c.unicode()) {
    case 0x0009:
    case 0x000A:
    case 0x000D:
    case 0x0020:
    case 0x00A0:
    case 0x2028:
        return true;
    default:
        return false;
    }
}

bool LmDocPoint::isWordSeparator(const QChar &c)
{
    const ushort u = c.unicode();
    // These are the ASCII punctuation ranges ! to /, : to @, then [, ], ^, ` and { to ~. Backslash
    // and underscore are not listed, so they class as word characters.
    return (u >= 0x21 && u <= 0x2F) || (u >= 0x3A && u <= 0x40) || u == 0x5B || u == 0x5D
            || u == 0x5E || u == 0x60 || (u >= 0x7B && u <= 0x7E);
}

LmDocPoint LmDocPoint::toGeomPoint(LmDocument *document) const
{
    if (m_type == NullPoint)
        return LmDocPoint();
    if (m_type == GeomPoint)
        return *this;

    LmDocPage *page = nullptr;
    const LmPageText text = pageText(document, m_page, &page);
    if (!page)
        return LmDocPoint();
    // A page without text maps any offset to its top-left corner.
    if (text.isEmpty())
        return LmDocPoint(m_page, QPointF(0, 0));
    if (m_offset < 0)
        return LmDocPoint();
    // Example: a character at x 10, y 20, 6 wide and 12 high gives the point (13, 26), its centre.
    if (m_offset < text.length()) {
        const QRectF r = text.rectAt(m_offset);
        return LmDocPoint(m_page, r.x() + r.width() / 2, r.y() + r.height() / 2);
    }
    // An offset at or past the end maps to the bottom-right corner of the last character, where a
    // caret after it would sit.
    const QRectF r = text.rectAt(text.length() - 1);
    return LmDocPoint(m_page, r.x() + r.width(), r.y() + r.height());
}

LmDocPoint LmDocPoint::toTextPoint(LmDocument *document, bool exact) const
{
    if (m_type == NullPoint)
        return LmDocPoint();
    if (m_type == TextPoint)
        return *this;

    LmDocPage *page = nullptr;
    const LmPageText text = pageText(document, m_page, &page);
    if (!page)
        return LmDocPoint();

    const double x = m_point.x();
    const double y = m_point.y();
    const int n = text.length();
    int index = -1;
    // Exact mode accepts only a point inside a character's rectangle, with the left and top edges
    // included. Otherwise index stays -1 and the result is a text point with offset -1.
    if (exact) {
        for (int i = 0; i < n; ++i) {
            const QRectF r = text.rectAt(i);
            if (r.x() <= x && x < r.x() + r.width() && r.y() <= y && y < r.y() + r.height()) {
                index = i;
                break;
            }
        }
    } else {
        // Otherwise the nearest character wins. Within a character's row or column, the distance
        // is the horizontal or vertical gap to it, and elsewhere it is the distance to its centre.
        // The first rectangle that contains the point ends the search.
        double best = -1;
        int bestIndex = -1;
        bool inside = false;
        for (int i = 0; i < n && !inside; ++i) {
            const QRectF r = text.rectAt(i);
            double distance;
            if (r.y() < y && y < r.y() + r.height()) {
                if (x < r.x())
                    distance = r.x() - x;
                else if (x > r.x() + r.width())
                    distance = x - (r.x() + r.width());
                else {
                    index = i;
                    inside = true;
                    break;
                }
            } else if (r.x() < x && x < r.x() + r.width()) {
                if (y < r.y())
                    distance = r.y() - y;
                else if (y > r.y() + r.height())
                    distance = y - (r.y() + r.height());
                else {
                    index = i;
                    inside = true;
                    break;
                }
            } else {
                const QPointF c = r.center();
                distance = std::hypot(x - c.x(), y - c.y());
            }
            // A strict comparison keeps the earlier character on a tie.
            if (best < 0 || distance < best) {
                best = distance;
                bestIndex = i;
            }
        }
        // With no characters, bestIndex stays -1, so a page without text gives offset -1.
        if (!inside)
            index = bestIndex;
    }
    // A point right of a character's centre falls after it, like a caret.
    if (index != -1 && text.charAt(index) != QLatin1Char('\n')) {
        const QRectF r = text.rectAt(index);
        // Example: a character spanning x 10 to 16 has its centre at 13, so x 14 gives the offset
        // after it. A newline is never stepped over, so the caret stays before the line break.
        if (r.x() + r.width() / 2 < x)
            ++index;
    }
    return LmDocPoint(m_page, index);
}

LmDocPoint LmDocPoint::beginOfWord(LmDocument *document) const
{
    if (m_type != TextPoint || m_offset < 0)
        return LmDocPoint();
    LmDocPage *page = nullptr;
    const LmPageText text = pageText(document, m_page, &page);
    const int n = text.length();
    if (!page || n == 0 || m_offset > n)
        return LmDocPoint();

    // An offset at the end looks at the last character, so the word just before the caret is
    // found.
    const int start = m_offset == n ? n - 1 : m_offset;
    const CharClass cls = charClass(text.charAt(start));
    int i = start;
    // Example: in "ab cd", offset 4 (on d) walks back over c to 3 and stops at the space.
    while (i > 0 && charClass(text.charAt(i - 1)) == cls)
        --i;
    return LmDocPoint(m_page, i);
}

LmDocPoint LmDocPoint::endOfWord(LmDocument *document) const
{
    if (m_type != TextPoint || m_offset < 0)
        return LmDocPoint();
    LmDocPage *page = nullptr;
    const LmPageText text = pageText(document, m_page, &page);
    if (!page)
        return LmDocPoint();

    // An offset at or past the end (also on an empty text) comes back unchanged.
    const int n = text.length();
    int i = m_offset;
    if (i < n) {
        const CharClass cls = charClass(text.charAt(i));
        // Example: in "ab cd", offset 0 runs over a and b to 2, the space, one past the word.
        while (i < n && charClass(text.charAt(i)) == cls)
            ++i;
    }
    return LmDocPoint(m_page, i);
}

bool operator==(const LmDocPoint &a, const LmDocPoint &b)
{
    if (a.type() != b.type() || a.page() != b.page())
        return false;
    if (a.type() == LmDocPoint::TextPoint)
        return a.offset() == b.offset();
    // Geometric points are equal within 1e-12 in each coordinate. Two null points with the same
    // page also fall through to here and compare equal.
    return std::fabs(a.point().x() - b.point().x()) <= 1e-12
            && std::fabs(a.point().y() - b.point().y()) <= 1e-12;
}

bool operator!=(const LmDocPoint &a, const LmDocPoint &b)
{
    return !(a == b);
}

bool operator<(const LmDocPoint &a, const LmDocPoint &b)
{
    return comparePoints(a, b) < 0;
}

bool operator>(const LmDocPoint &a, const LmDocPoint &b)
{
    return comparePoints(a, b) > 0;
}

bool operator<=(const LmDocPoint &a, const LmDocPoint &b)
{
    return comparePoints(a, b) <= 0;
}

bool operator>=(const LmDocPoint &a, const LmDocPoint &b)
{
    return comparePoints(a, b) >= 0;
}

QDebug operator<<(QDebug debug, const LmDocPoint &point)
{
    QDebugStateSaver saver(debug);
    debug.nospace();
    switch (point.type()) {
    case LmDocPoint::TextPoint:
        debug << "LmDocPoint(" << point.page() << ' ' << point.offset() << ')';
        break;
    case LmDocPoint::GeomPoint:
        debug << "LmDocPoint(" << point.page() << ' ' << point.point().x() << ','
              << point.point().y() << ')';
        break;
    default:
        debug << "LmDocPoint(NullPoint)";
        break;
    }
    return debug;
}

// ---------------------------------------------------------------------------
// LmDocRange

LmDocRange::LmDocRange()
    : m_type(NullRange)
{
}

LmDocRange::LmDocRange(const LmDocPoint &begin, const LmDocPoint &end)
    : m_begin(begin), m_end(end), m_type(rangeTypeOf(begin))
{
}

LmDocRange::LmDocRange(const QString &url, const QString &begins, const QString &ends)
    : m_url(url), m_begins(begins), m_ends(ends), m_type(UrlRange)
{
}

void LmDocRange::setRange(const LmDocPoint &begin, const LmDocPoint &end)
{
    m_begin = begin;
    m_end = end;
    m_type = rangeTypeOf(begin);
}

void LmDocRange::setRange(const QString &url, const QString &begins, const QString &ends)
{
    m_url = url;
    m_begins = begins;
    m_ends = ends;
    m_type = UrlRange;
}

bool LmDocRange::isEmpty() const
{
    switch (m_type) {
    case TextRange:
        return m_begin == m_end;
    case GeomRange:
        return m_begin.isNull() || m_end.isNull() || m_begin == m_end;
    case UrlRange:
        return m_url.isEmpty() || m_begins.isEmpty() || m_ends.isEmpty() || m_begins == m_ends;
    default:
        return true;
    }
}

bool LmDocRange::contains(const LmDocPoint &point) const
{
    // This uses point order, so begin must not come after end, or nothing is contained; normalized
    // swaps the ends.
    return !isEmpty() && !point.isNull() && m_begin <= point && point <= m_end;
}

LmDocRange LmDocRange::normalized() const
{
    // URL and null ranges come back unchanged, as they have no point order.
    if ((m_type == TextRange || m_type == GeomRange) && !(m_begin <= m_end))
        return LmDocRange(m_end, m_begin);
    return *this;
}

LmDocRange LmDocRange::toTextRange(LmDocument *document, bool exact) const
{
    // Text, URL and null ranges come back as they are.
    if (m_type != GeomRange)
        return *this;
    return LmDocRange(m_begin.toTextPoint(document, exact), m_end.toTextPoint(document, exact));
}

LmDocRange LmDocRange::intersected(LmDocPage *page) const
{
    if (!page)
        return LmDocRange();
    const int i = page->index();
    const int bp = m_begin.page();
    const int ep = m_end.page();
    // Expects the begin page not to come after the end page, as after normalized; otherwise no
    // page lies in the span.
    if (i < bp || i > ep)
        return LmDocRange();

    if (m_type == TextRange) {
        const int bo = m_begin.offset();
        const int eo = m_end.offset();
        // A page strictly between the ends is covered whole, from offset 0 to the length of its
        // text.
        if (bp < i && i < ep)
            return LmDocRange(LmDocPoint(i, 0), LmDocPoint(i, page->text().length()));
        if (bp == ep) {
            // An offset of -1 on an end page, as toTextPoint gives when no character matched,
            // yields a null range.
            if (bo == -1 || eo == -1)
                return LmDocRange();
            // On a single page the offsets are ordered, so a backwards selection clips to the same
            // span.
            return LmDocRange(LmDocPoint(i, qMin(bo, eo)), LmDocPoint(i, qMax(bo, eo)));
        }
        if (i == bp) {
            if (bo == -1)
                return LmDocRange();
            return LmDocRange(LmDocPoint(i, bo), LmDocPoint(i, page->text().length()));
        }
        // Only the end page reaches this point: the span runs from the page start up to the end
        // offset.
        if (eo == -1)
            return LmDocRange();
        return LmDocRange(LmDocPoint(i, 0), LmDocPoint(i, eo));
    }

    if (m_type == GeomRange) {
        double height = 0;
        page->size(nullptr, &height);
        const QPointF b = m_begin.point();
        const QPointF e = m_end.point();
        // On pages other than the begin page the span starts at y 0, and on pages other than the
        // end page it runs to the page height. The x values of both ends are kept as they are.
        return LmDocRange(LmDocPoint(i, b.x(), i == bp ? b.y() : 0.0),
                          LmDocPoint(i, e.x(), i == ep ? e.y() : height));
    }
    return LmDocRange();
}

void LmDocRange::serialize(LmDocRangeMsg &msg) const
{
    msg.Clear();
    // Only the fields of the range's own kind are written. Coordinates are narrowed to float, so a
    // geometric range read back may differ slightly from the one written.
    msg.set_type(m_type);
    switch (m_type) {
    case TextRange:
        msg.set_begin_page(m_begin.page());
        msg.set_begin_offset(m_begin.offset());
        msg.set_end_page(m_end.page());
        msg.set_end_offset(m_end.offset());
        break;
    case GeomRange:
        msg.set_begin_page(m_begin.page());
        msg.set_begin_x(float(m_begin.point().x()));
        msg.set_begin_y(float(m_begin.point().y()));
        msg.set_end_page(m_end.page());
        msg.set_end_x(float(m_end.point().x()));
        msg.set_end_y(float(m_end.point().y()));
        break;
    case UrlRange:
        msg.set_url(m_url.toStdString());
        msg.set_begins(m_begins.toStdString());
        msg.set_ends(m_ends.toStdString());
        break;
    default:
        break;
    }
}

bool LmDocRange::deserialize(const LmDocRangeMsg &msg)
{
    switch (msg.type()) {
    case TextRange:
        m_begin = LmDocPoint(msg.begin_page(), int(msg.begin_offset()));
        m_end = LmDocPoint(msg.end_page(), int(msg.end_offset()));
        m_type = TextRange;
        return true;
    case GeomRange:
        m_begin = LmDocPoint(msg.begin_page(), double(msg.begin_x()), double(msg.begin_y()));
        m_end = LmDocPoint(msg.end_page(), double(msg.end_x()), double(msg.end_y()));
        m_type = GeomRange;
        return true;
    case UrlRange:
        m_url = QString::fromStdString(msg.url());
        m_begins = QString::fromStdString(msg.begins());
        m_ends = QString::fromStdString(msg.ends());
        m_type = UrlRange;
        return true;
    default:
        // An unknown type reads as a null range, and fails.
        m_begin = LmDocPoint();
        m_end = LmDocPoint();
        m_type = NullRange;
        // An explicit NullRange type is the only case here that reports success.
        return msg.type() == NullRange;
    }
}

bool operator==(const LmDocRange &a, const LmDocRange &b)
{
    if (a.type() != b.type())
        return false;
    switch (a.type()) {
    case LmDocRange::TextRange:
    case LmDocRange::GeomRange:
        return a.begin() == b.begin() && a.end() == b.end();
    case LmDocRange::UrlRange:
        return a.url() == b.url() && a.begins() == b.begins() && a.ends() == b.ends();
    default:
        // Null ranges compare every field, the points and the URL strings alike.
        return a.begin() == b.begin() && a.end() == b.end() && a.url() == b.url()
                && a.begins() == b.begins() && a.ends() == b.ends();
    }
}

bool operator!=(const LmDocRange &a, const LmDocRange &b)
{
    return !(a == b);
}

QDataStream &operator<<(QDataStream &stream, const LmDocRange &range)
{
    // The stream form is the protobuf encoding that serialize fills in.
    return lmWriteAsMessage<LmDocRangeMsg>(stream, range);
}

QDataStream &operator>>(QDataStream &stream, LmDocRange &range)
{
    return lmReadAsMessage<LmDocRangeMsg>(stream, range);
}

QDebug operator<<(QDebug debug, const LmDocRange &range)
{
    QDebugStateSaver saver(debug);
    debug.nospace();
    switch (range.type()) {
    case LmDocRange::TextRange:
    case LmDocRange::GeomRange:
        debug << "LmDocRange(" << range.begin() << ' ' << range.end() << ')';
        break;
    case LmDocRange::UrlRange:
        debug.noquote() << "LmDocRange(" << range.url() << ' ' << range.begins() << ' '
                        << range.ends() << ')';
        break;
    default:
        // Other types print their numeric type value.
        debug << "LmDocRange(" << range.type() << ')';
        break;
    }
    return debug;
}

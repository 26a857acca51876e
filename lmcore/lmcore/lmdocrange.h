/*
 * Declares two value types for places in a document and the spans between them. A point holds a
 * page index plus either a character offset or page coordinates, and an int tag records which of
 * the two is set. Points can be compared and ordered, and can be converted between the two kinds
 * or moved to word edges when given a document. A range holds either two points or a content path
 * with two position strings. It is written to and read from a message type, a Qt data stream and a
 * debug stream.
 */
#ifndef LMDOCRANGE_H
#define LMDOCRANGE_H

#include "lmcore_global.h"
#include <QtCore/QPointF>
#include <QtCore/QString>

class QChar;
class QDataStream;
class QDebug;
class LmDocument;
class LmDocPage;
class LmDocRangeMsg;

// A place in a document: a page with a character offset (text point) or a
// page with a point in page coordinates at scale 1.0 (geometric point).
class LMCORE_EXPORT LmDocPoint
{
public:
    // Values stored in m_type and returned by type(), which gives them back as a plain int.
    enum PointType {
        NullPoint = 0,
        GeomPoint = 1,
        TextPoint = 2
    };

    LmDocPoint();
    LmDocPoint(int page, const QPointF &point);
    LmDocPoint(int page, double x, double y);
    LmDocPoint(int page, int offset);

    int page() const { return m_page; }
    int offset() const { return m_offset; }
    QPointF point() const { return m_point; }
    int type() const { return m_type; }
    bool isNull() const { return m_type == NullPoint; }

    // Static character tests that take no document, so they can be used without a loaded file.
    static bool isSpace(const QChar &c);
    static bool isWordSeparator(const QChar &c);

    // Each conversion takes the document because the point holds only a page index and an offset
    // or coordinates, not the page's content.
    LmDocPoint toGeomPoint(LmDocument *document) const;
    LmDocPoint toTextPoint(LmDocument *document, bool exact) const;
    LmDocPoint beginOfWord(LmDocument *document) const;
    LmDocPoint endOfWord(LmDocument *document) const;

private:
    int m_page;
    int m_offset;
    QPointF m_point;
    // Holds a PointType value; the constructor that was used decides it.
    int m_type;
};

LMCORE_EXPORT bool operator==(const LmDocPoint &a, const LmDocPoint &b);
LMCORE_EXPORT bool operator!=(const LmDocPoint &a, const LmDocPoint &b);
LMCORE_EXPORT bool operator<(const LmDocPoint &a, const LmDocPoint &b);
LMCORE_EXPORT bool operator>(const LmDocPoint &a, const LmDocPoint &b);
LMCORE_EXPORT bool operator<=(const LmDocPoint &a, const LmDocPoint &b);
LMCORE_EXPORT bool operator>=(const LmDocPoint &a, const LmDocPoint &b);
LMCORE_EXPORT QDebug operator<<(QDebug debug, const LmDocPoint &point);

// A stretch between two points of the same kind, or a stretch inside a
// reflowable section given as its content path and two position strings.
class LMCORE_EXPORT LmDocRange
{
public:
    // Numbered apart from PointType: TextRange is 1 where TextPoint is 2, so a range's type()
    // cannot be compared with a point's type().
    enum RangeType {
        NullRange = 0,
        TextRange = 1,
        GeomRange = 2,
        UrlRange = 3
    };

    LmDocRange();
    LmDocRange(const LmDocPoint &begin, const LmDocPoint &end);
    LmDocRange(const QString &url, const QString &begins, const QString &ends);

    int type() const { return m_type; }
    const LmDocPoint &begin() const { return m_begin; }
    const LmDocPoint &end() const { return m_end; }
    QString url() const { return m_url; }
    QString begins() const { return m_begins; }
    QString ends() const { return m_ends; }
    bool isNull() const { return m_type == NullRange; }

    void setRange(const LmDocPoint &begin, const LmDocPoint &end);
    void setRange(const QString &url, const QString &begins, const QString &ends);

    bool isEmpty() const;
    bool contains(const LmDocPoint &point) const;
    LmDocRange normalized() const;
    LmDocRange toTextRange(LmDocument *document, bool exact) const;
    LmDocRange intersected(LmDocPage *page) const;

    void serialize(LmDocRangeMsg &msg) const;
    // Reports through its return value whether the message could be read into the range.
    bool deserialize(const LmDocRangeMsg &msg);

private:
    LmDocPoint m_begin;
    LmDocPoint m_end;
    QString m_url;
    QString m_begins;
    QString m_ends;
    // Holds a RangeType value; it tells whether the point pair or the three strings hold the
    // range.
    int m_type;
};

LMCORE_EXPORT bool operator==(const LmDocRange &a, const LmDocRange &b);
LMCORE_EXPORT bool operator!=(const LmDocRange &a, const LmDocRange &b);
// The stream operators give ranges a QDataStream form next to the message form used by serialize
// and deserialize.
LMCORE_EXPORT QDataStream &operator<<(QDataStream &stream, const LmDocRange &range);
LMCORE_EXPORT QDataStream &operator>>(QDataStream &stream, LmDocRange &range);
LMCORE_EXPORT QDebug operator<<(QDebug debug, const LmDocRange &range);

#endif // LMDOCRANGE_H

#ifndef LMLINKDEST_H
#define LMLINKDEST_H

#include "lmcore_global.h"
#include <QtCore/QPointF>
#include <QtCore/QString>

class QDataStream;
class LmLinkDestMsg;

// The target of a link or an outline entry: nothing, a page with a point
// (page coordinates at scale 1.0) and a zoom, or a URI.
class LMCORE_EXPORT LmLinkDest
{
public:
    enum LinkType {
        NullLink = 0,
        GotoLink = 1,
        UriLink = 2
    };

    LmLinkDest();
    explicit LmLinkDest(const QString &uri);
    LmLinkDest(int page, const QPointF &point, double zoom);
    LmLinkDest(const LmLinkDest &other);
    LmLinkDest &operator=(const LmLinkDest &other);
    ~LmLinkDest();

    void setGoto(int page, const QPointF &point, double zoom);
    void setUri(const QString &uri);

    LinkType type() const { return LinkType(m_type); }
    int page() const { return m_page; }
    QPointF point() const { return m_point; }
    double zoom() const { return m_zoom; }
    QString uri() const { return m_uri; }

    // Message form; reading a message of no known type fails and changes nothing.
    void serialize(LmLinkDestMsg &msg) const;
    bool deserialize(const LmLinkDestMsg &msg);

private:
    int m_type;
    int m_page;
    QPointF m_point;
    double m_zoom;
    QString m_uri;
};

LMCORE_EXPORT QDataStream &operator<<(QDataStream &stream, const LmLinkDest &dest);
LMCORE_EXPORT QDataStream &operator>>(QDataStream &stream, LmLinkDest &dest);

#endif // LMLINKDEST_H

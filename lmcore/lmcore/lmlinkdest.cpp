/*
 * Builds link destinations and switches them between kinds. Each setter also resets the fields
 * that only the other kind uses, so a destination never keeps a stale page, point, zoom or URI
 * from an earlier form.
 */
#include "lmlinkdest.h"

// A null destination uses page -1 and zoom 0, the same values setUri leaves in a URI destination.
LmLinkDest::LmLinkDest()
    : m_type(NullLink), m_page(-1), m_zoom(0)
{
}

LmLinkDest::LmLinkDest(const QString &uri)
    : m_type(UriLink), m_page(-1), m_zoom(0), m_uri(uri)
{
}

LmLinkDest::LmLinkDest(int page, const QPointF &point, double zoom)
    : m_type(GotoLink), m_page(page), m_point(point), m_zoom(zoom)
{
}

LmLinkDest::LmLinkDest(const LmLinkDest &other) = default;
LmLinkDest &LmLinkDest::operator=(const LmLinkDest &other) = default;
LmLinkDest::~LmLinkDest() = default;

void LmLinkDest::setGoto(int page, const QPointF &point, double zoom)
{
    m_type = GotoLink;
    m_page = page;
    m_point = point;
    m_zoom = zoom;
    m_uri = QString();
}

void LmLinkDest::setUri(const QString &uri)
{
    m_type = UriLink;
    m_page = -1;
    m_point = QPointF();
    m_zoom = 0;
    m_uri = uri;
}

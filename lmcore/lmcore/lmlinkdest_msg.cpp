/*
 * Converts a link destination to and from its protocol message. The QDataStream operators go
 * through that message form by way of lmWriteAsMessage and lmReadAsMessage.
 */
#include "lmlinkdest.h"
#include "lmdocmsgio_p.h"
#include "lmdocmessage.pb.h"

#include <QtCore/QDataStream>

void LmLinkDest::serialize(LmLinkDestMsg &msg) const
{
    msg.Clear();
    switch (type()) {
    case GotoLink:
        msg.set_type(GotoLink);
        msg.set_page(page());
        // Coordinates and zoom are narrowed to float in the message, so a round trip can lose
        // precision.
        msg.set_x(float(point().x()));
        msg.set_y(float(point().y()));
        msg.set_zoom(float(zoom()));
        break;
    case UriLink:
        msg.set_type(UriLink);
        msg.set_uri(uri().toStdString());
        break;
    default:
        // A null destination writes nothing, not even its type.
        break;
    }
}

bool LmLinkDest::deserialize(const LmLinkDestMsg &msg)
{
    switch (msg.type()) {
    case GotoLink:
        // Going through setGoto also clears any URI left from an earlier form, and likewise setUri
        // below resets the page fields.
        setGoto(msg.page(), QPointF(double(msg.x()), double(msg.y())), double(msg.zoom()));
        return true;
    case UriLink:
        setUri(QString::fromStdString(msg.uri()));
        return true;
    default:
        return false;
    }
}

QDataStream &operator<<(QDataStream &stream, const LmLinkDest &dest)
{
    return lmWriteAsMessage<LmLinkDestMsg>(stream, dest);
}

QDataStream &operator>>(QDataStream &stream, LmLinkDest &dest)
{
    return lmReadAsMessage<LmLinkDestMsg>(stream, dest);
}

/*
 * Holds a document range together with the view's scale, rotation, continuity and two mode
 * numbers. It is converted to and from its protobuf message, and through that message form to and
 * from a QDataStream.
 */
#include "lmdocviewport.h"
#include "lmdocmsgio_p.h"
#include "lmdocmessage.pb.h"

#include <QtCore/QDataStream>

LmDocViewport::LmDocViewport()
    : m_scale(0), m_rotation(0), m_continuous(false), m_layoutMode(0), m_sizingMode(0)
{
}

LmDocViewport::LmDocViewport(const LmDocRange &range, double scale, int rotation, bool continuous,
                             int layoutMode, int sizingMode)
    : m_range(range), m_scale(scale), m_rotation(rotation), m_continuous(continuous),
      m_layoutMode(layoutMode), m_sizingMode(sizingMode)
{
}

LmDocViewport::LmDocViewport(const LmDocViewport &other) = default;
LmDocViewport &LmDocViewport::operator=(const LmDocViewport &other) = default;
LmDocViewport::~LmDocViewport() = default;

void LmDocViewport::serialize(LmDocViewportMsg &msg) const
{
    // Cleared first so no field left from an earlier use of the message survives.
    msg.Clear();
    m_range.serialize(*msg.mutable_range());
    // A viewport without a range carries no settings.
    if (m_range.type() == LmDocRange::NullRange)
        return;
    // Narrowed to float, so a scale such as 0.1 comes back slightly different and no longer
    // compares equal.
    msg.set_scale(float(m_scale));
    msg.set_rotation(m_rotation);
    msg.set_continuous(m_continuous);
    msg.set_layout_mode(m_layoutMode);
    msg.set_sizing_mode(m_sizingMode);
}

bool LmDocViewport::deserialize(const LmDocViewportMsg &msg)
{
    // Returns false before any setting is read, so a failed range leaves the old settings in
    // place.
    if (!m_range.deserialize(msg.range()))
        return false;
    m_scale = double(msg.scale());
    m_rotation = msg.rotation();
    m_continuous = msg.continuous();
    m_layoutMode = msg.layout_mode();
    m_sizingMode = msg.sizing_mode();
    return true;
}

bool operator==(const LmDocViewport &a, const LmDocViewport &b)
{
    // Compares the doubles exactly, so the float round trip above can make a restored viewport
    // unequal.
    return a.range() == b.range() && a.scale() == b.scale() && a.rotation() == b.rotation()
            && a.continuous() == b.continuous() && a.layoutMode() == b.layoutMode()
            && a.sizingMode() == b.sizingMode();
}

bool operator!=(const LmDocViewport &a, const LmDocViewport &b)
{
    return !(a == b);
}

QDataStream &operator<<(QDataStream &stream, const LmDocViewport &viewport)
{
    // Both stream operators go through the message form, so the stream carries the same fields as
    // serialize.
    return lmWriteAsMessage<LmDocViewportMsg>(stream, viewport);
}

QDataStream &operator>>(QDataStream &stream, LmDocViewport &viewport)
{
    return lmReadAsMessage<LmDocViewportMsg>(stream, viewport);
}

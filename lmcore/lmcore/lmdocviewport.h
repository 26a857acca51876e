/*
 * Declares a copyable, comparable value type holding a document range and its view settings:
 * scale, rotation, continuous flag, and layout and sizing modes. It can be written to and read
 * from both a LmDocViewportMsg and a QDataStream.
 */
#ifndef LMDOCVIEWPORT_H
#define LMDOCVIEWPORT_H

#include "lmcore_global.h"
#include "lmdocrange.h"

// Only references to these types appear below, so forward declarations are enough.
class QDataStream;
class LmDocViewportMsg;

// A saved view of a document: the visible range and the view settings.
class LMCORE_EXPORT LmDocViewport
{
public:
    LmDocViewport();
    LmDocViewport(const LmDocRange &range, double scale, int rotation, bool continuous,
                  int layoutMode, int sizingMode);
    LmDocViewport(const LmDocViewport &other);
    LmDocViewport &operator=(const LmDocViewport &other);
    ~LmDocViewport();

    const LmDocRange &range() const { return m_range; }
    double scale() const { return m_scale; }
    int rotation() const { return m_rotation; }
    bool continuous() const { return m_continuous; }
    int layoutMode() const { return m_layoutMode; }
    int sizingMode() const { return m_sizingMode; }
    // A viewport is null exactly when its range is null. The view settings play no part.
    bool isNull() const { return m_range.isNull(); }

    void serialize(LmDocViewportMsg &msg) const;
    // Fills this viewport from msg. The returned bool reports whether that succeeded.
    bool deserialize(const LmDocViewportMsg &msg);

private:
    LmDocRange m_range;
    double m_scale;
    int m_rotation;
    bool m_continuous;
    int m_layoutMode;
    int m_sizingMode;
};

LMCORE_EXPORT bool operator==(const LmDocViewport &a, const LmDocViewport &b);
LMCORE_EXPORT bool operator!=(const LmDocViewport &a, const LmDocViewport &b);
LMCORE_EXPORT QDataStream &operator<<(QDataStream &stream, const LmDocViewport &viewport);
LMCORE_EXPORT QDataStream &operator>>(QDataStream &stream, LmDocViewport &viewport);

#endif // LMDOCVIEWPORT_H

#ifndef LMFTTEMP_P_H
#define LMFTTEMP_P_H

#include "lmfttemp.h"
#include "lmftmessage.pb.h"

#include <QFile>

#include <limits>

// A range a file can hold: offset and size not negative, and their sum
// within qint64, so that merging and walking ranges never overflows.
inline bool lmValidFTRange(const LmFTTempData& r)
{
    return r.offset() >= 0 && r.size() >= 0
        && r.offset() <= std::numeric_limits<qint64>::max() - r.size();
}

class LmFTTempPrivate : public LmObject
{
public:
    explicit LmFTTempPrivate(LmFTTemp* q) : q(q) {}
    ~LmFTTempPrivate() { clearRanges(); }

    bool writeMeta();
    void clearRanges();

    LmFTTemp* q;
    QString hashid;
    QString metaPath;
    QString dataPath;
    QFile metaFile;
    QFile dataFile;
    LmFTTempMeta meta;
    QList<LmFTTempData*> ranges;
};

#endif // LMFTTEMP_P_H

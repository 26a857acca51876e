#ifndef LMFTTEMP_P_H
#define LMFTTEMP_P_H

#include "lmfttemp.h"
#include "lmftmessage.pb.h"

#include <QFile>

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

#ifndef LMCALCFILEHASH_P_H
#define LMCALCFILEHASH_P_H

#include "lmdata_global.h"

#include <QString>

#include <functional>

// For tests: called on the hashing thread after each block read, with the
// file and the bytes read so far (null: none).
LMDATA_EXPORT void lmSetCalcFileHashHook(std::function<void(const QString& path, qint64 read)> hook);

#endif // LMCALCFILEHASH_P_H

/*
 * Exports the library's symbols when LMDATA_LIBRARY is defined, imports them otherwise.
 */
#ifndef LMDATA_GLOBAL_H
#define LMDATA_GLOBAL_H

#include <QtCore/qglobal.h>

#if defined(LMDATA_LIBRARY)
#  define LMDATA_EXPORT Q_DECL_EXPORT
#else
#  define LMDATA_EXPORT Q_DECL_IMPORT
#endif

#endif // LMDATA_GLOBAL_H

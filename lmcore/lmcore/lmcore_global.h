/*
 * Selects whether LMCORE_EXPORT exports or imports symbols, by LMCORE_LIBRARY.
 */
#ifndef LMCORE_GLOBAL_H
#define LMCORE_GLOBAL_H

#include <QtCore/qglobal.h>

#if defined(LMCORE_LIBRARY)
#  define LMCORE_EXPORT Q_DECL_EXPORT
#else
#  define LMCORE_EXPORT Q_DECL_IMPORT
#endif

#endif // LMCORE_GLOBAL_H

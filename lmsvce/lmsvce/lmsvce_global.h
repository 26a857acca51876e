/*
 * LMSVCE_EXPORT exports symbols when LMSVCE_LIBRARY is defined, otherwise imports them.
 */
#ifndef LMSVCE_GLOBAL_H
#define LMSVCE_GLOBAL_H

#include <QtCore/qglobal.h>

#if defined(LMSVCE_LIBRARY)
#  define LMSVCE_EXPORT Q_DECL_EXPORT
#else
#  define LMSVCE_EXPORT Q_DECL_IMPORT
#endif

#endif // LMSVCE_GLOBAL_H

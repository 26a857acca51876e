/*
 * Gives the library's classes export or import linkage, depending on whether LMVIEW_LIBRARY is
 * defined.
 */
#ifndef LMVIEW_GLOBAL_H
#define LMVIEW_GLOBAL_H

#include <QtCore/qglobal.h>

#if defined(LMVIEW_LIBRARY)
#  define LMVIEW_EXPORT Q_DECL_EXPORT
#else
#  define LMVIEW_EXPORT Q_DECL_IMPORT
#endif

#endif // LMVIEW_GLOBAL_H

#ifndef LMBENCHBOOKS_H
#define LMBENCHBOOKS_H

// Pieces the library benchmarks share: the stored annotation set every
// benchmark book carries, and the median of the runs.

#include <lmcore/lmannotation.h>
#include <lmcore/lmbookinfo.h>
#include <lmcore/lmdocrange.h>

#include <QByteArray>
#include <QDateTime>

#include <algorithm>
#include <vector>

// A serialised annotation set of about 2 KB (highlights with notes).
inline QByteArray lmBenchAnnotationSet()
{
    LmBookInfo book(QStringLiteral("template"));
    for (int i = 0; book.annotationData().size() < 2000; ++i) {
        auto* a = new LmAnnotation(LmAnnotation::Highlight,
                                   LmDocRange(QStringLiteral("OEBPS/ch%1.xhtml").arg(i),
                                              QStringLiteral("/4/2[p%1]/1:0").arg(i),
                                              QStringLiteral("/4/2[p%1]/1:57").arg(i)),
                                   QStringLiteral("A note on passage %1").arg(i),
                                   QDateTime(QDate(2026, 1, 1), QTime(0, 0), Qt::UTC).addSecs(i));
        book.annotations()->append(a);
    }
    return book.annotationData();
}

inline double lmBenchMedian(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

#endif // LMBENCHBOOKS_H

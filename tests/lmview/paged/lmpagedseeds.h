#ifndef LMPAGEDSEEDS_H
#define LMPAGEDSEEDS_H

// Randomized checks of the paged view: their rows and their run over seeds.

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtTest/QtTest>

#include <functional>

// Rows of a randomized check: the seeds of the variable env ("first:count"),
// else seeds 1 to count.
inline void lmSeedRows(const char *env, int count)
{
    QTest::addColumn<quint32>("first");
    QTest::addColumn<int>("count");
    const QList<QByteArray> range = qgetenv(env).split(':');
    if (range.size() == 2)
        QTest::newRow(qPrintable(QStringLiteral("seeds from %1").arg(QLatin1String(env))))
            << range.at(0).toUInt() << range.at(1).toInt();
    else
        QTest::newRow(qPrintable(QStringLiteral("seeds 1 to %1").arg(count))) << 1u << count;
}

// The seeds [first, first + count) for which check (why it failed, empty
// when it held; the steps it took) fails, each printed with its steps.
inline QStringList lmFailingSeeds(quint32 first, int count,
                                  const std::function<QString(quint32, QStringList *)> &check)
{
    QStringList failures;
    for (quint32 seed = first; seed < first + quint32(count); ++seed) {
        QStringList steps;
        const QString why = check(seed, &steps);
        if (!why.isEmpty()) {
            failures << QStringLiteral("seed %1: %2").arg(seed).arg(why);
            qWarning("%s\n    %s", qPrintable(failures.last()), qPrintable(steps.join(QStringLiteral("\n    "))));
        }
    }
    return failures;
}

#endif // LMPAGEDSEEDS_H

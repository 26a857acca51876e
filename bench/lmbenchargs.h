#ifndef LMBENCHARGS_H
#define LMBENCHARGS_H

// Command-line options of the benchmark programs: "--name value" pairs.

#include <QString>
#include <QStringList>

#include <algorithm>

// The text after name, or fallback when the option is not given.
inline QString lmBenchOption(const QStringList& args, const char* name, const QString& fallback)
{
    const int i = args.indexOf(QLatin1String(name));
    return i >= 1 && i + 1 < args.size() ? args.at(i + 1) : fallback;
}

// The number after name, or fallback; never below least.
inline int lmBenchOption(const QStringList& args, const char* name, int fallback, int least = 1)
{
    const int i = args.indexOf(QLatin1String(name));
    return i >= 1 && i + 1 < args.size() ? std::max(least, args.at(i + 1).toInt()) : fallback;
}

#endif // LMBENCHARGS_H

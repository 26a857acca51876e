#ifndef LMFILENAMES_P_H
#define LMFILENAMES_P_H

// Checks of outside texts that become file names (a hashid names a download
// or a cached cover, a record's format the download's extension), for the
// worker threads: the service's patterns through QRegularExpression, which
// any thread may use at once.

#include <QRegularExpression>
#include <QString>

#include "Service_constants.h"

// The whole text matches: anchored at its true end, since the patterns' $
// also matches before a final line feed.
inline bool lmMatchesPattern(const QString& text, const std::string& pattern)
{
    const QRegularExpression re(QRegularExpression::anchoredPattern(QString::fromStdString(pattern)));
    return re.match(text).hasMatch();
}

// 40 lower-case hexadecimal digits.
inline bool lmIsHashidName(const QString& hashid)
{
    static const std::string pattern = orvane::ovix::g_Service_constants.HASHID_PATTERN;
    return hashid.size() == 40 && lmMatchesPattern(hashid, pattern);
}

// A non-empty file format of letters and digits.
inline bool lmIsFormatName(const QString& format)
{
    static const std::string pattern = orvane::ovix::g_Service_constants.FILE_FORMAT_PATTERN;
    return !format.isEmpty() && format.size() <= orvane::ovix::g_Service_constants.FILE_FORMAT_LENGTH_MAX
        && lmMatchesPattern(format, pattern);
}

#endif // LMFILENAMES_P_H

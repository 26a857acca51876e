#ifndef LMTESTTOC_H
#define LMTESTTOC_H

// The sample paged document of the test plug-in with one more entry whose
// page is INT_MAX, opened unloaded, for the table-of-contents tests.

#include <QtTest>
#include <climits>
#include <testplugin/lmtestdoc.h>

inline LmTestDoc lmTocSample()
{
    LmTestDoc doc = LmTestDoc::pagedSample();
    doc.outline.append(LmTestOutline::gotoEntry(QStringLiteral("Last int"), INT_MAX));
    return doc;
}

inline LmDocument *lmOpenUnloaded(LmDocFactory &factory, const LmTestDoc &doc)
{
    return LmTestDoc::open(factory, doc, QStringLiteral("lmt"), false);
}

// Counts the warnings of the Qt message log while it lives.
struct LmWarningCounter
{
    static int &count()
    {
        static int n = 0;
        return n;
    }
    static void handler(QtMsgType type, const QMessageLogContext &, const QString &)
    {
        if (type == QtWarningMsg)
            ++count();
    }
    QtMessageHandler previous;
    LmWarningCounter() : previous(qInstallMessageHandler(handler)) { count() = 0; }
    ~LmWarningCounter() { qInstallMessageHandler(previous); }
};

#endif // LMTESTTOC_H

// Libraries that each compile the service constants keep their own copy: no
// copy is exported, so none interposes another and each is built and
// destroyed once (an AddressSanitizer build reports a double destruction at
// exit otherwise).

#include <QtTest>

#include <dlfcn.h>

#include <lmsvce/lmsvcutil.h>

#include "Service_constants.h"

extern "C" const void *lmcopya_constants();
extern "C" const char *lmcopya_usernamePattern();
extern "C" const void *lmcopyb_constants();
extern "C" const char *lmcopyb_usernamePattern();

class TestLmServiceConstCopies : public QObject
{
    Q_OBJECT
private slots:
    void copiesStayApart()
    {
        const void *own = &orvane::ovix::g_Service_constants;
        QVERIFY(lmcopya_constants() != lmcopyb_constants());
        QVERIFY(lmcopya_constants() != own);
        const QByteArray pattern = "^[a-z]([a-z0-9_-]{0,62}[a-z0-9])?$";
        QCOMPARE(QByteArray(lmcopya_usernamePattern()), pattern);
        QCOMPARE(QByteArray(lmcopyb_usernamePattern()), pattern);
        QCOMPARE(QByteArray::fromStdString(orvane::ovix::g_Service_constants.USERNAME_PATTERN), pattern);
    }

    void nothingExported()
    {
        // Neither the libraries nor lmsvce and lmdata offer the instance or the
        // name maps to the dynamic linker.
        for (const char *name : {"_ZN6orvane4ovix19g_Service_constantsE",
                                 "_ZN6orvane4ovix26_ErrorCode_VALUES_TO_NAMESE",
                                 "_ZN6orvane4ovix30_BookSortOrder_VALUES_TO_NAMESE",
                                 "_ZTIN6orvane4ovix13UserExceptionE"})
            QVERIFY2(!dlsym(RTLD_DEFAULT, name), name);
    }

    void lmsvceReadsItsCopy()
    {
        QVERIFY(LmSvcUtil::checkUsername(QStringLiteral("reader")));
        QVERIFY(!LmSvcUtil::checkUsername(QStringLiteral("Reader")));
    }
};

QTEST_GUILESS_MAIN(TestLmServiceConstCopies)
#include "tst_lmserviceconstcopies.moc"

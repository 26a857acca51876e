/*
 * Exercises LmDocFactory, which scans a directory for document plug-ins, keeps one format record
 * per format their metadata declares, and creates documents by file extension, MIME type or format
 * record. Every test builds its own factory and registers one or more directories. Lookups walk
 * the records in registration order, and the first plug-in that yields a document wins. The
 * optional format out-pointer is set only when a document is returned. Loading is observed through
 * /proc/self/maps: registration maps nothing, the first document maps the library, and only
 * destroying the factory unmaps it.
 */
#include <QtTest>
#include <lmcore/lmdocfactory.h>
#include <lmcore/lmdocplugin.h>
#include <lmcore/lmdocument.h>

namespace {

// A built test plug-in whose metadata declares three formats; the tests copy it to build their own
// plug-in directories.
const QString kPlugin = QStringLiteral(LM_TEST_PLUGIN_DIR "/liblmtestdocplugin.so");

// Whether a file is mapped into this process.
bool isMapped(const QString &path)
{
    // This path exists only on Linux; elsewhere the open fails and every isMapped check reads as
    // not mapped.
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return false;
    // A plain substring search of the whole maps text for the absolute path, so a longer path that
    // contains this one would also match.
    return maps.readAll().contains(QFileInfo(path).absoluteFilePath().toUtf8());
}

// Gives format names in registration order, so one comparison checks both which records exist and
// their order.
QStringList names(const QList<const LmDocFactory::DocFormat *> &formats)
{
    QStringList list;
    for (const LmDocFactory::DocFormat *f : formats)
        list.append(f->name);
    return list;
}

} // namespace

class TestLmDocFactory : public QObject
{
    Q_OBJECT
private slots:
    void registersOnlyVisiblePluginFiles()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // Only this copy should count. The hidden copy, the copy in a subdirectory and the text
        // file below each test one rule of the directory scan.
        const QString copy = dir.filePath(QStringLiteral("libcopy.so"));
        QVERIFY(QFile::copy(kPlugin, copy));
        QVERIFY(QFile::copy(kPlugin, dir.filePath(QStringLiteral(".hidden.so"))));
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("sub")));
        QVERIFY(QFile::copy(kPlugin, dir.filePath(QStringLiteral("sub/libsub.so"))));
        QFile notes(dir.filePath(QStringLiteral("notes.txt")));
        QVERIFY(notes.open(QIODevice::WriteOnly));
        notes.write("not a plug-in\n");
        notes.close();

        // Held on the heap so the test chooses when the factory is destroyed and can check the
        // unmapping right after.
        auto *factory = new LmDocFactory;
        // The return value counts plug-in files, not formats: the one visible copy contributes all
        // three records.
        QCOMPARE(factory->registerFormats(dir.path()), 1);
        QCOMPARE(names(factory->formats()), (QStringList{"lmtest", "lmfluid", "lmmixed"}));
        QVERIFY(!isMapped(copy)); // metadata is read without loading

        const LmDocFactory::DocFormat *format = nullptr;
        LmAbstractDocument *document = factory->createDocumentByFileExt(QStringLiteral("lmt"), &format);
        QVERIFY(document);
        QVERIFY(format);
        QCOMPARE(format->name, QStringLiteral("lmtest"));
        // Creating the first document is what loads the library.
        QVERIFY(isMapped(copy));
        delete document;
        QVERIFY(isMapped(copy)); // stays loaded while the registry lives

        // Only now is the library released, so a document must not outlive the factory that
        // created it.
        delete factory;
        QVERIFY(!isMapped(copy));
    }

    void formatRecordsFollowMetadata()
    {
        LmDocFactory factory;
        // The source plug-in directory holds exactly one plug-in file, so one registration gives
        // the three formats.
        QCOMPARE(factory.registerFormats(QStringLiteral(LM_TEST_PLUGIN_DIR)), 1);
        const QList<const LmDocFactory::DocFormat *> formats = factory.formats();
        QCOMPARE(formats.size(), 3);
        // Records keep the order of the formats in the plug-in metadata, so index 1 is the fluid
        // format.
        const LmDocFactory::DocFormat *fluid = formats.at(1);
        QCOMPARE(fluid->name, QStringLiteral("lmfluid"));
        QCOMPARE(fluid->description, QStringLiteral("Lumora reflowable test document"));
        QCOMPARE(fluid->fileExts, (QStringList{"*.lmf", "*.lmh"}));
        QCOMPARE(fluid->mimeTypes, QStringList{"application/x-lmfluid"});
        QVERIFY(fluid->plugin);
        // Formats declared by one plug-in file share one plug-in handle.
        QCOMPARE(fluid->plugin, formats.at(0)->plugin);

        // Lower-cased in the map: callers pass lower-case suffixes.
        QVERIFY(!factory.createDocumentByFileExt(QStringLiteral("LMH")));
        const LmDocFactory::DocFormat *found = nullptr;
        LmAbstractDocument *doc = factory.createDocumentByFileExt(QStringLiteral("lmh"), &found);
        QVERIFY(doc);
        QCOMPARE(found, fluid);
        QVERIFY(doc->hasFluidLayout());
        QVERIFY(!doc->hasPagedLayout());
        delete doc;

        // No format pointer: the document is still returned.
        doc = factory.createDocumentByMimeType(QStringLiteral("application/x-lmmixed"), nullptr);
        QVERIFY(doc);
        QVERIFY(doc->hasFluidLayout() && doc->hasPagedLayout());
        delete doc;

        doc = factory.createDocumentByFormat(formats.at(0));
        QVERIFY(doc);
        QVERIFY(doc->hasPagedLayout());
        delete doc;

        // Registering again appends, nothing is de-duplicated; when both
        // give a document, the one registered first is the one asked.
        QCOMPARE(factory.registerFormats(QStringLiteral(LM_TEST_PLUGIN_DIR)), 1);
        // Three new records, each pointing to a second handle for the same file.
        QCOMPARE(factory.formats().size(), 6);
        doc = factory.createDocumentByFileExt(QStringLiteral("lmt"), &found);
        QVERIFY(doc);
        // Extension lookup returns the first record, from the first registration, even though the
        // later copy would also give a document.
        QCOMPARE(found, formats.at(0));
        delete doc;
        doc = factory.createDocumentByMimeType(QStringLiteral("application/x-lmfluid"), &found);
        QVERIFY(doc);
        QCOMPARE(found, fluid);
        delete doc;
    }

    void missingDirectoryRegistersNothing()
    {
        LmDocFactory factory;
        // A missing directory is not an error: it adds no records and returns 0.
        QCOMPARE(factory.registerFormats(QStringLiteral("/nonexistent/lumora/plugins")), 0);
        QVERIFY(factory.formats().isEmpty());
        QVERIFY(!factory.createDocumentByFileExt(QStringLiteral("lmt")));
    }

    // The extra directory holds a plug-in that returns no document (declaring
    // lmt and PDF), one whose root object is no document plug-in (lmt) and
    // one without extensions or MIME types (not kept).
    void lookupFallsThrough_data()
    {
        QTest::addColumn<bool>("byMime");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("format"); // empty: no document
        QTest::addColumn<bool>("foreignAsked");

        // Extra plug-ins are registered first, so the null plug-in and then the foreign one are
        // asked for lmt before lmtest answers; the foreign one logs a warning.
        QTest::newRow("lmt passes two plug-ins") << false << "lmt" << "lmtest" << true;
        // The foreign plug-in does not declare this MIME type, so no warning is expected.
        QTest::newRow("mime passes the null plug-in") << true << "application/x-lmtest" << "lmtest" << false;
        // Both matches fail to give a document, so the result is null and the format pointer stays
        // unchanged.
        QTest::newRow("pdf only from the null plug-in") << false << "pdf" << "" << false;
        QTest::newRow("PDF is stored lower-case") << false << "PDF" << "" << false;
        QTest::newRow("unknown extension") << false << "xyz" << "" << false;
        QTest::newRow("fluid mime") << true << "application/x-lmfluid" << "lmfluid" << false;
    }

    void lookupFallsThrough()
    {
        QFETCH(bool, byMime);
        QFETCH(QString, key);
        QFETCH(QString, format);
        QFETCH(bool, foreignAsked);

        LmDocFactory factory;
        // Two of the three extra plug-ins are kept; the one with no extensions or MIME types is
        // dropped.
        QCOMPARE(factory.registerFormats(QStringLiteral(LM_TEST_EXTRA_PLUGIN_DIR)), 2);
        QCOMPARE(factory.registerFormats(QStringLiteral(LM_TEST_PLUGIN_DIR)), 1);
        // The record of the dropped plug-in must not appear under any name.
        QVERIFY(!names(factory.formats()).contains(QStringLiteral("bare")));
        for (const LmDocFactory::DocFormat *f : factory.formats()) {
            if (f->name == QLatin1String("nulldoc"))
                QCOMPARE(f->fileExts, (QStringList{"*.lmt", "*.pdf"}));
        }

        // ignoreMessage must be armed before the call that logs, or the warning counts as
        // unexpected output.
        if (foreignAsked)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^invalid plugin instance: LmForeignPlugin"));
        // A local record serves as a marker, so the test can prove that a failed lookup never
        // writes the out-pointer.
        const LmDocFactory::DocFormat sentinel;
        const LmDocFactory::DocFormat *found = &sentinel;
        LmAbstractDocument *doc = byMime ? factory.createDocumentByMimeType(key, &found)
                                         : factory.createDocumentByFileExt(key, &found);
        if (format.isEmpty()) {
            QVERIFY(!doc);
            QCOMPARE(found, &sentinel); // untouched
            return;
        }
        QVERIFY(doc);
        QCOMPARE(found->name, format);
        delete doc;

        // The foreign plug-in stays loaded and is tried again, with the same warning.
        if (foreignAsked) {
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^invalid plugin instance: LmForeignPlugin"));
            // The failed foreign instance is not remembered; each lookup tries it again.
            doc = factory.createDocumentByFileExt(key, nullptr);
            QVERIFY(doc);
            delete doc;
        }
    }

    void unloadablePluginIsSkipped()
    {
        QTemporaryDir dir;
        const QString copy = dir.filePath(QStringLiteral("libgone.so"));
        // QTemporaryDir removes the copy when the test ends.
        QVERIFY(QFile::copy(kPlugin, copy));
        LmDocFactory factory;
        // The copy is registered first, so its three records take indices 0 to 2, and the source
        // directory adds indices 3 to 5.
        QCOMPARE(factory.registerFormats(dir.path()), 1);
        QCOMPARE(factory.registerFormats(QStringLiteral(LM_TEST_PLUGIN_DIR)), 1);
        // The file goes away after registration, so the plug-in first fails when a document is
        // requested.
        QVERIFY(QFile::remove(copy));

        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^load library failed:"));
        const LmDocFactory::DocFormat *found = nullptr;
        LmAbstractDocument *doc = factory.createDocumentByFileExt(QStringLiteral("lmt"), &found);
        QVERIFY(doc);
        // The lookup logs the load failure and moves on; index 3 is lmtest from the second
        // registration.
        QCOMPARE(found, factory.formats().at(3));
        delete doc;

        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^load library failed:"));
        // Asking for the broken record directly gives null and logs the load failure again, so a
        // failed load is also retried.
        QVERIFY(!factory.createDocumentByFormat(factory.formats().at(0)));
    }

    void documentOverPluginDocument()
    {
        LmDocFactory factory;
        QCOMPARE(factory.registerFormats(QStringLiteral(LM_TEST_PLUGIN_DIR)), 1);
        const LmDocFactory::DocFormat *format = nullptr;
        LmAbstractDocument *plugin = factory.createDocumentByFileExt(QStringLiteral("lmt"), &format);
        QVERIFY(plugin);
        // The JSON gives a title and one 10 by 20 page; the plug-in document created above parses
        // it for the LmDocument wrapper.
        auto *buffer = new QBuffer;
        buffer->setData("{\"title\": \"T\", \"pages\": [{\"width\": 10, \"height\": 20}]}");
        LmDocument document(buffer, QStringLiteral("t.lmt"), format->name, plugin);
        // Loading runs when ensureLoaded is called; the title and page count are read from the
        // buffer only after it succeeds.
        QVERIFY(document.ensureLoaded());
        QCOMPARE(document.format(), QStringLiteral("lmtest"));
        QCOMPARE(document.title(), QStringLiteral("T"));
        QCOMPARE(document.pageCount(), 1);
    }
};

QTEST_MAIN(TestLmDocFactory)
#include "tst_lmdocfactory.moc"

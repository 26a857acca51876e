/*
 * Keeps a registry of document plug-in libraries found in a directory and creates documents
 * through them. registerFormats reads each library's metadata, builds its DocFormat entries and
 * its extension and MIME maps, and keeps only libraries that map at least one key. ensureLoaded
 * loads a library on its first document request. Lookups by extension or MIME type try plug-ins in
 * registration order, and the factory's destructor deletes each DocPlugin, which frees its formats
 * and unloads its library.
 */
#include "lmdocfactory.h"
#include "lmdocplugin.h"

#include <QtCore/QDebug>
#include <QtCore/QDir>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QMap>
#include <QtCore/QPluginLoader>

class LmDocFactory::DocPlugin
{
public:
    explicit DocPlugin(const QString &path) : loader(path)
    {
        // Without the default PreventUnloadHint, unload() really unmaps the library.
        loader.setLoadHints(QLibrary::LoadHints());
    }
    ~DocPlugin();

    bool ensureLoaded();

    // Owned here and deleted in the destructor; extMap and mimeMap point into this list.
    QList<DocFormat *> formats;
    QPluginLoader loader;
    // Set by the first successful ensureLoaded and reused after; null until then.
    LmDocIOPlugin *instance = nullptr;
    DocMap extMap;
    DocMap mimeMap;
};

LmDocFactory::DocPlugin::~DocPlugin()
{
    qDeleteAll(formats);
    if (loader.isLoaded())
        loader.unload();
}

bool LmDocFactory::DocPlugin::ensureLoaded()
{
    if (instance)
        return true;
    if (!loader.isLoaded() && !loader.load()) {
        qWarning() << "load library failed:" << loader.errorString();
        return false;
    }
    // A loaded library whose root object is not an LmDocIOPlugin leaves instance null, so every
    // later call tries the cast again and fails again.
    QObject *root = loader.instance();
    instance = qobject_cast<LmDocIOPlugin *>(root);
    if (!instance) {
        qWarning() << "invalid plugin instance:" << root;
        return false;
    }
    return true;
}

LmDocFactory::LmDocFactory(QObject *parent)
    : QObject(parent)
{
}

LmDocFactory::~LmDocFactory()
{
    qDeleteAll(m_plugins);
}

static QStringList jsonStrings(const QJsonObject &object, const QString &key)
{
    QStringList list;
    const QJsonArray array = object.value(key).toArray();
    for (const QJsonValue &value : array)
        list.append(value.toString());
    return list;
}

int LmDocFactory::registerFormats(const QString &dir)
{
    int count = 0;
    const QFileInfoList files = QDir(dir).entryInfoList(QDir::Files, QDir::Unsorted);
    for (const QFileInfo &file : files) {
        const QString path = file.filePath();
        DocPlugin *plugin = new DocPlugin(path);
        // Metadata is read without loading the library, so registering runs no plug-in code.
        const QJsonObject meta = plugin->loader.metaData().value(QStringLiteral("MetaData")).toObject();
        const QStringList names = jsonStrings(meta, QStringLiteral("Formats"));
        for (const QString &name : names) {
            DocFormat *format = new DocFormat;
            format->name = name;
            format->plugin = plugin;
            plugin->formats.append(format);
            // Metadata keys use the upper-cased name: a format "pdf" with PDF_FileExts ["PDF"]
            // maps "pdf" and lists "*.pdf".
            const QString key = name.toUpper();
            format->description = meta.value(key + QStringLiteral("_Description")).toString();
            for (const QString &ext : jsonStrings(meta, key + QStringLiteral("_FileExts"))) {
                const QString lower = ext.toLower();
                // A later format of the same plug-in with this extension replaces the earlier one
                // in the map.
                plugin->extMap.insert(lower, format);
                format->fileExts.append(QStringLiteral("*.") + lower);
            }
            for (const QString &mime : jsonStrings(meta, key + QStringLiteral("_MimeTypes"))) {
                plugin->mimeMap.insert(mime, format);
                format->mimeTypes.append(mime);
            }
        }
        // A library that maps no extension or MIME type is deleted with its formats; count counts
        // kept libraries, not formats.
        if (!plugin->extMap.isEmpty() || !plugin->mimeMap.isEmpty()) {
            m_plugins.append(plugin);
            ++count;
            qDebug() << "register document plugin:" << path;
        } else {
            qDebug() << "invalid document plugin:" << path;
            delete plugin;
        }
    }
    return count;
}

QList<const LmDocFactory::DocFormat *> LmDocFactory::formats() const
{
    QList<const DocFormat *> list;
    // Registration order, then each plug-in's own format order.
    for (DocPlugin *plugin : m_plugins) {
        for (DocFormat *format : plugin->formats)
            list.append(format);
    }
    return list;
}

LmAbstractDocument *LmDocFactory::createDocumentByFormat(const DocFormat *format)
{
    if (!format || !format->plugin || !format->plugin->ensureLoaded())
        return nullptr;
    return format->plugin->instance->createDocument(format);
}

// The first plug-in, in registration order, whose map has the key and that
// gives a document.
LmAbstractDocument *LmDocFactory::createDocument(const QString &key, DocMap DocPlugin::*map,
                                                 const DocFormat **format)
{
    for (DocPlugin *plugin : qAsConst(m_plugins)) {
        // The lookup is exact; extension keys were stored in lower case.
        DocFormat *match = (plugin->*map).value(key);
        // A plug-in whose library fails to load, or that gives no document, passes the key on to
        // the next plug-in holding it.
        if (!match || !plugin->ensureLoaded())
            continue;
        if (LmAbstractDocument *document = plugin->instance->createDocument(match)) {
            if (format)
                *format = match;
            return document;
        }
    }
    return nullptr;
}

LmAbstractDocument *LmDocFactory::createDocumentByFileExt(const QString &ext, const DocFormat **format)
{
    return createDocument(ext, &DocPlugin::extMap, format);
}

LmAbstractDocument *LmDocFactory::createDocumentByMimeType(const QString &mimeType, const DocFormat **format)
{
    return createDocument(mimeType, &DocPlugin::mimeMap, format);
}

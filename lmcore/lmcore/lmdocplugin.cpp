/*
 * Supplies the plug-in base classes' constructors and the default answers of LmAbstractDocument's
 * optional queries. These defaults are empty strings, lists and dates, zero counts, null pages and
 * sections, and empty content. A plug-in therefore overrides only what its format supports.
 */
#include "lmdocplugin.h"

LmAbstractDocSection::LmAbstractDocSection(const QString &mediaType, const QString &contentPath)
    : m_mediaType(mediaType), m_contentPath(contentPath)
{
}

// The LmObject base is built fresh instead of copied, so only the media type and content path
// carry over.
LmAbstractDocSection::LmAbstractDocSection(const LmAbstractDocSection &other)
    : LmObject(), m_mediaType(other.m_mediaType), m_contentPath(other.m_contentPath)
{
}

LmAbstractDocSection &LmAbstractDocSection::operator=(const LmAbstractDocSection &other) = default;
LmAbstractDocSection::~LmAbstractDocSection() = default;

LmAbstractDocPage::LmAbstractDocPage() = default;
// Pages hold no data of their own, so copying builds a fresh LmObject base and assignment changes
// nothing.
LmAbstractDocPage::LmAbstractDocPage(const LmAbstractDocPage &) : LmObject() {}
LmAbstractDocPage &LmAbstractDocPage::operator=(const LmAbstractDocPage &) { return *this; }
LmAbstractDocPage::~LmAbstractDocPage() = default;

LmAbstractDocument::LmAbstractDocument(Lm::DocumentLayout layout)
    : m_layout(layout)
{
}

// The layout flags and error string are copied, while the LmObject base is built fresh.
LmAbstractDocument::LmAbstractDocument(const LmAbstractDocument &other)
    : LmObject(), m_layout(other.m_layout), m_errorString(other.m_errorString)
{
}

LmAbstractDocument &LmAbstractDocument::operator=(const LmAbstractDocument &other) = default;
LmAbstractDocument::~LmAbstractDocument() = default;

QString LmAbstractDocument::title() { return QString(); }
QString LmAbstractDocument::description() { return QString(); }
QStringList LmAbstractDocument::authors() { return QStringList(); }
QString LmAbstractDocument::publisher() { return QString(); }
QDateTime LmAbstractDocument::published() { return QDateTime(); }
QList<LmOutline *> LmAbstractDocument::loadOutline() { return QList<LmOutline *>(); }
// With these at zero, a format without pages or sections reports none, and loadPage and
// loadSection give null for any index.
int LmAbstractDocument::countPages() { return 0; }
LmAbstractDocPage *LmAbstractDocument::loadPage(int) { return nullptr; }
int LmAbstractDocument::countSections() { return 0; }
LmAbstractDocSection *LmAbstractDocument::loadSection(int) { return nullptr; }
LmAbstractDocSection *LmAbstractDocument::loadCover() { return nullptr; }
QByteArray LmAbstractDocument::loadContent(const QString &) { return QByteArray(); }

LmDocIOPlugin::LmDocIOPlugin(QObject *parent)
    : QObject(parent)
{
}

LmDocIOPlugin::~LmDocIOPlugin() = default;

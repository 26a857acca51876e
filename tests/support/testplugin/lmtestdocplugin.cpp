// The test document plug-in. A document file is a JSON object that
// describes the document (see lmtestdoc.h, which writes such files); the
// format decides the layout: "lmtest" paged, "lmfluid" reflowable,
// "lmmixed" both. loadContent("lmtest:stats") returns the document's call
// counters as JSON.
#include <lmcore/lmdocplugin.h>
#include <lmcore/lmdocument.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QIODevice>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QMap>
#include <QtCore/QThread>
#include <QtCore/QVector>
#include <QtGui/QColor>
#include <QtGui/QPainter>

#include <atomic>

namespace {

// Marks one call into a document; two marks alive at once mean the caller
// let calls overlap.
class CallMark
{
public:
    // Each marked call holds its mark until it returns, so time spent sleeping or waiting for a
    // release file inside the call counts as being in the call.
    CallMark(std::atomic<int> &inCall, std::atomic<int> &overlaps) : m_inCall(inCall)
    {
        // fetch_add returns the count before this call joined. A nonzero count means another
        // marked call is still running, whether on another thread or re-entered on this one, and
        // each such entry adds one overlap.
        if (m_inCall.fetch_add(1) != 0)
            overlaps.fetch_add(1);
    }
    ~CallMark() { m_inCall.fetch_sub(1); }

private:
    std::atomic<int> &m_inCall;
};

QJsonArray toJson(const QVector<int> &v)
{
    QJsonArray a;
    for (int x : v)
        a.append(x);
    return a;
}

// Chooses a media type from the path's extension, ignoring case. For example,
// "/text/Chapter1.HTML" gives "html", and so application/xhtml+xml: HTML and XHTML are both served
// as XHTML.
QString mediaTypeOf(const QString &path)
{
    // section(-1) is the text after the last dot. A path with no dot gives the whole path back,
    // and that matches none of the extensions below.
    const QString ext = path.section(QLatin1Char('.'), -1).toLower();
    if (ext == QLatin1String("html") || ext == QLatin1String("xhtml") || ext == QLatin1String("htm")
        || ext == QLatin1String("xht"))
        return QStringLiteral("application/xhtml+xml");
    if (ext == QLatin1String("svg"))
        return QStringLiteral("image/svg+xml");
    if (ext == QLatin1String("css"))
        return QStringLiteral("text/css");
    if (ext == QLatin1String("png"))
        return QStringLiteral("image/png");
    if (ext == QLatin1String("jpg") || ext == QLatin1String("jpeg"))
        return QStringLiteral("image/jpeg");
    return QStringLiteral("application/octet-stream");
}

class TestDocument;

// Reads its values from the document's JSON page object on every call, and holds one count in
// livePages for its index while it exists.
class TestPage : public LmAbstractDocPage
{
public:
    TestPage(TestDocument *doc, int index);
    ~TestPage() override;
    QString label() override;
    void size(double *width, double *height) override;
    LmPageText text() override;
    LmPageText buildText() const;
    bool paint(QPaintDevice *device, double xScale, double yScale, int rotation) override;

private:
    TestDocument *m_doc;
    int m_index;
};

// Beyond the base class, only keeps the document's live-section count for its index.
class TestSection : public LmAbstractDocSection
{
public:
    TestSection(TestDocument *doc, int index, const QString &mediaType, const QString &path);
    ~TestSection() override;

private:
    TestDocument *m_doc;
    int m_index;
};

// Pages and sections come only from loadPage and loadSection. Their index checks against the JSON
// arrays also keep the counter vectors in range.
class TestDocument : public LmAbstractDocument
{
public:
    explicit TestDocument(Lm::DocumentLayout layout) : LmAbstractDocument(layout) {}

    // Parses the whole device at once; every later call is answered from the parsed object.
    bool load(QIODevice *device) override
    {
        CallMark mark(inCall, overlaps);
        QJsonParseError error;
        const QJsonDocument json = QJsonDocument::fromJson(device->readAll(), &error);
        // Unparsable bytes and valid JSON that is not an object, such as an array, both end here.
        if (!json.isObject()) {
            setErrorString(QStringLiteral("invalid test document: ") + error.errorString());
            return false;
        }
        root = json.object();
        // The key's presence is what fails the load, so even an empty loadError string makes
        // load() return false.
        if (root.contains(QLatin1String("loadError"))) {
            setErrorString(root.value(QLatin1String("loadError")).toString());
            return false;
        }
        pages = root.value(QLatin1String("pages")).toArray();
        sections = root.value(QLatin1String("sections")).toArray();
        contents = root.value(QLatin1String("contents")).toObject();
        // Each successful load resets the counters to one zero per page or section, so a reload
        // with a different page count leaves no stale entries.
        const int n = pages.size();
        loadPageCalls.fill(0, n);
        livePages.fill(0, n);
        labelCalls.fill(0, n);
        textCalls.fill(0, n);
        paintCalls.fill(0, n);
        loadSectionCalls.fill(0, sections.size());
        liveSections.fill(0, sections.size());
        return true;
    }

    QString title() override { return nullableString(QLatin1String("title")); }
    QString description() override { return nullableString(QLatin1String("description")); }
    QString publisher() override { return nullableString(QLatin1String("publisher")); }
    // A non-string element becomes an empty author rather than being skipped.
    QStringList authors() override
    {
        QStringList list;
        for (const QJsonValue &v : root.value(QLatin1String("authors")).toArray())
            list.append(v.toString());
        return list;
    }
    QDateTime published() override
    {
        return QDateTime::fromString(root.value(QLatin1String("published")).toString(), Qt::ISODate);
    }

    // The JSON entries are built recursively first. Then come one generated chain of outlineDepth
    // levels whose head is top-level, and finally outlineEntries flat top-level entries; every
    // generated entry has a null destination.
    QList<LmOutline *> loadOutline() override
    {
        CallMark mark(inCall, overlaps);
        QList<LmOutline *> top;
        for (const QJsonValue &v : root.value(QLatin1String("outline")).toArray())
            top.append(outlineEntry(v.toObject(), nullptr));
        // Built in loops: these outlines are deeper or longer than JSON
        // nests or a recursion goes.
        const int depth = root.value(QLatin1String("outlineDepth")).toInt();
        const QString level = QStringLiteral("level");
        LmOutline *parent = nullptr;
        // Each new entry is created under the previous one. For example, outlineDepth 3 adds one
        // top-level "level" with a child and a grandchild.
        for (int i = 0; i < depth; ++i) {
            LmOutline *entry = new LmOutline(level, LmLinkDest(), parent);
            if (!parent)
                top.append(entry);
            parent = entry;
        }
        const int entries = root.value(QLatin1String("outlineEntries")).toInt();
        const QString entry = QStringLiteral("entry");
        for (int i = 0; i < entries; ++i)
            top.append(new LmOutline(entry, LmLinkDest(), nullptr));
        return top;
    }

    int countPages() override { return pages.size(); }

    // The bounds check comes before any counting, so an out-of-range index returns null and leaves
    // every counter unchanged.
    LmAbstractDocPage *loadPage(int index) override
    {
        CallMark mark(inCall, overlaps);
        if (index < 0 || index >= pages.size())
            return nullptr;
        const QJsonObject p = page(index);
        // Counted before the fail checks, so failed loads show in loadPageCalls too; calls is the
        // number of earlier loads of this page.
        const int calls = loadPageCalls[index]++;
        if (p.value(QLatin1String("fail")).toBool())
            return nullptr;
        const int failAfter = p.value(QLatin1String("failAfter")).toInt(-1);
        // With failAfter 2, loads with calls 0 and 1 give pages and every later load gives null;
        // failAfter 0 fails from the first load.
        if (failAfter >= 0 && calls >= failAfter)
            return nullptr;
        return new TestPage(this, index);
    }

    int countSections() override { return sections.size(); }

    LmAbstractDocSection *loadSection(int index) override
    {
        CallMark mark(inCall, overlaps);
        if (index < 0 || index >= sections.size())
            return nullptr;
        // Counted even when the section is marked to fail.
        ++loadSectionCalls[index];
        const QJsonObject s = sections.at(index).toObject();
        if (s.value(QLatin1String("fail")).toBool())
            return nullptr;
        const QString path = s.value(QLatin1String("path")).toString();
        const QJsonValue type = s.value(QLatin1String("mediaType"));
        // An absent mediaType key takes the type from the path. A present value is used as given,
        // and a non-string value reads as an empty string.
        return new TestSection(this, index, type.isUndefined() ? mediaTypeOf(path) : type.toString(), path);
    }

    // The cover is a plain LmAbstractDocSection, so it never appears in liveSections. Every call
    // is counted, whether or not there is a cover.
    LmAbstractDocSection *loadCover() override
    {
        CallMark mark(inCall, overlaps);
        ++loadCoverCalls;
        const QString path = root.value(QLatin1String("cover")).toString();
        if (path.isEmpty())
            return nullptr;
        return new LmAbstractDocSection(mediaTypeOf(path), path);
    }

    // The stats path is answered first and never counted. Every other path adds one to its count,
    // whether or not it exists.
    QByteArray loadContent(const QString &path) override
    {
        CallMark mark(inCall, overlaps);
        if (path == QLatin1String("lmtest:stats"))
            return stats();
        ++loadContentCalls[path];
        const QJsonValue v = contents.value(path);
        // An object entry holds base64 bytes, which is how lmtestdoc writes all contents. A plain
        // string is served as its UTF-8 bytes, and an unknown path gives an empty array.
        if (v.isObject())
            return QByteArray::fromBase64(v.toObject().value(QLatin1String("base64")).toString().toLatin1());
        return v.toString().toUtf8();
    }

    QJsonObject page(int index) const { return pages.at(index).toObject(); }

    // A blocking paint or text call: creates the "started" file of
    // blockPaint, then waits until its "release" file exists.
    void waitForRelease() const
    {
        // Runs inside the caller's mark, so while a call waits here, any other call into the
        // document counts as an overlap.
        const QJsonObject b = root.value(QLatin1String("blockPaint")).toObject();
        QFile started(b.value(QLatin1String("started")).toString());
        // Opening for writing is enough to create the empty "started" file that tells the test the
        // call has begun.
        if (started.open(QIODevice::WriteOnly))
            started.close();
        const QString release = b.value(QLatin1String("release")).toString();
        QElapsedTimer timer;
        timer.start();
        const int timeout = b.value(QLatin1String("timeout")).toInt(10000);
        // Polls every 2 ms. When the timeout runs out, the call carries on as if released, so a
        // missing release file delays the test rather than hanging it.
        while (!QFile::exists(release) && timer.elapsed() < timeout)
            QThread::msleep(2);
    }

    // Read through loadContent, whose own mark is held here, so asking for stats while another
    // call runs itself adds an overlap.
    QByteArray stats() const
    {
        QJsonObject o;
        o.insert(QLatin1String("loadPageCalls"), toJson(loadPageCalls));
        o.insert(QLatin1String("livePages"), toJson(livePages));
        o.insert(QLatin1String("labelCalls"), toJson(labelCalls));
        o.insert(QLatin1String("textCalls"), toJson(textCalls));
        o.insert(QLatin1String("paintCalls"), toJson(paintCalls));
        o.insert(QLatin1String("loadSectionCalls"), toJson(loadSectionCalls));
        o.insert(QLatin1String("liveSections"), toJson(liveSections));
        o.insert(QLatin1String("loadCoverCalls"), loadCoverCalls);
        QJsonObject content;
        for (auto it = loadContentCalls.cbegin(); it != loadContentCalls.cend(); ++it)
            content.insert(it.key(), it.value());
        o.insert(QLatin1String("loadContentCalls"), content);
        o.insert(QLatin1String("overlaps"), overlaps.load());
        return QJsonDocument(o).toJson(QJsonDocument::Compact);
    }

    QJsonObject root;
    QJsonArray pages;
    QJsonArray sections;
    QJsonObject contents;
    // Indexed by page. livePages returns to zero for a page once every handle to it has been
    // deleted.
    QVector<int> loadPageCalls, livePages, labelCalls, textCalls, paintCalls;
    QVector<int> loadSectionCalls, liveSections;
    int loadCoverCalls = 0;
    QMap<QString, int> loadContentCalls;    // by the path asked for
    // The number of marked calls running right now.
    std::atomic<int> inCall{0};
    std::atomic<int> overlaps{0};

private:
    // An absent, null or non-string value gives a null string, so a missing title can be told
    // apart from an empty one.
    QString nullableString(QLatin1String key) const
    {
        const QJsonValue v = root.value(key);
        return v.isString() ? v.toString() : QString();
    }

    // Each child is built recursively with this entry passed as its parent; only this entry is
    // returned.
    static LmOutline *outlineEntry(const QJsonObject &o, LmOutline *parent)
    {
        LmLinkDest dest;
        // uri wins when both keys are present. With neither key, the default LmLinkDest is kept; a
        // missing x, y or zoom reads as 0.
        if (o.contains(QLatin1String("uri")))
            dest.setUri(o.value(QLatin1String("uri")).toString());
        else if (o.contains(QLatin1String("page")))
            dest.setGoto(o.value(QLatin1String("page")).toInt(),
                         QPointF(o.value(QLatin1String("x")).toDouble(), o.value(QLatin1String("y")).toDouble()),
                         o.value(QLatin1String("zoom")).toDouble());
        LmOutline *entry = new LmOutline(o.value(QLatin1String("title")).toString(), dest, parent);
        for (const QJsonValue &c : o.value(QLatin1String("children")).toArray())
            outlineEntry(c.toObject(), entry);
        return entry;
    }
};

// Construction and destruction bracket livePages for this index, so tests can check that every
// loaded page is released.
TestPage::TestPage(TestDocument *doc, int index) : m_doc(doc), m_index(index)
{
    ++m_doc->livePages[m_index];
}

TestPage::~TestPage()
{
    --m_doc->livePages[m_index];
}

QString TestPage::label()
{
    CallMark mark(m_doc->inCall, m_doc->overlaps);
    ++m_doc->labelCalls[m_index];
    // A missing label gives a null string, distinct from an empty label.
    const QJsonValue v = m_doc->page(m_index).value(QLatin1String("label"));
    return v.isString() ? v.toString() : QString();
}

void TestPage::size(double *width, double *height)
{
    CallMark mark(m_doc->inCall, m_doc->overlaps);
    const QJsonObject p = m_doc->page(m_index);
    *width = p.value(QLatin1String("width")).toDouble();
    *height = p.value(QLatin1String("height")).toDouble();
}

// Lines of text laid out on a grid of character cells; words are split at
// spaces, U+001F is a character record without bytes.
LmPageText TestPage::text()
{
    CallMark mark(m_doc->inCall, m_doc->overlaps);
    ++m_doc->textCalls[m_index];
    // The sleep and any wait happen after counting and inside the mark, so a slow text() call
    // shows in textCalls and widens the overlap window.
    const int delay = m_doc->page(m_index).value(QLatin1String("textDelay")).toInt();
    if (delay > 0)
        QThread::msleep(delay);
    if (m_doc->page(m_index).value(QLatin1String("blockText")).toBool())
        m_doc->waitForRelease();
    return buildText();
}

LmPageText TestPage::buildText() const
{
    const QJsonObject root = m_doc->root;
    const QJsonArray cell = root.value(QLatin1String("textCell")).toArray();
    const QJsonArray origin = root.value(QLatin1String("textOrigin")).toArray();
    // Falls back to 10 x 20 unless textCell is an array of exactly two numbers; the same rule
    // applies to textOrigin below.
    const double cw = cell.size() == 2 ? cell.at(0).toDouble() : 10;
    const double ch = cell.size() == 2 ? cell.at(1).toDouble() : 20;
    // The default step follows the cell height: with ch 20 it is 25.
    const double step = root.value(QLatin1String("lineStep")).toDouble(ch * 1.25);
    const double x0 = origin.size() == 2 ? origin.at(0).toDouble() : 10;
    double y = origin.size() == 2 ? origin.at(1).toDouble() : 10;

    QJsonArray blocks = m_doc->page(m_index).value(QLatin1String("text")).toArray();
    // A flat array of line strings becomes one block, so ["a", "b"] lays out like [["a", "b"]].
    // Only the first element decides which form it is.
    if (!blocks.isEmpty() && blocks.at(0).isString())
        blocks = QJsonArray{QJsonValue(blocks)};

    // Collects the UTF-8 bytes of the whole page; each Char's offset and length point into it.
    QByteArray content;
    QList<LmPageText::Block> outBlocks;
    for (const QJsonValue &bv : blocks) {
        LmPageText::Block block;
        for (const QJsonValue &lv : bv.toArray()) {
            const QString line = lv.toString();
            // The newline byte between lines gets no Char record of its own.
            if (!content.isEmpty())
                content.append('\n');
            LmPageText::Line outLine;
            LmPageText::Word word;
            int col = 0;
            // The word's rectangle spans from the first character's left edge to the last one's
            // right edge, at the line's y and cell height. A word with no characters, as after two
            // spaces, is dropped.
            auto flush = [&]() {
                if (!word.chars.isEmpty()) {
                    const QRectF first = word.chars.first().rect;
                    word.rect = QRectF(first.x(), y, word.chars.last().rect.right() - first.x(), ch);
                    outLine.words.append(word);
                }
                word = LmPageText::Word();
            };
            // col counts cells, not UTF-16 units. A surrogate pair takes one cell, and a space
            // still uses one, because continue runs ++col. For example, x, an emoji, y land in
            // cells 0, 1 and 2.
            for (int i = 0; i < line.size(); ++i, ++col) {
                QString unit(line.at(i));
                if (line.at(i).isHighSurrogate() && i + 1 < line.size())
                    unit.append(line.at(++i));
                // A space adds one byte to content and ends the word, but gets no Char.
                if (unit == QLatin1String(" ")) {
                    content.append(' ');
                    flush();
                    continue;
                }
                LmPageText::Char c;
                c.rect = QRectF(x0 + col * cw, y, cw, ch);
                c.offset = content.size();
                // U+001F yields a Char that has a cell rectangle but length 0, since no bytes are
                // added.
                if (unit.at(0) != QChar(0x1f))
                    content.append(unit.toUtf8());
                // The byte count is 1 for an ASCII letter, 2 for "é" and 4 for a character outside
                // the BMP.
                c.length = content.size() - c.offset;
                word.chars.append(c);
            }
            flush();
            // A line with no words still gets a zero-width rectangle at the origin's x, with the
            // cell height.
            if (!outLine.words.isEmpty()) {
                QRectF r;
                for (const LmPageText::Word &w : outLine.words)
                    r = r.isNull() ? w.rect : r.united(w.rect);
                outLine.rect = r;
            } else {
                outLine.rect = QRectF(x0, y, 0, ch);
            }
            block.lines.append(outLine);
            block.rect = block.rect.isNull() ? outLine.rect : block.rect.united(outLine.rect);
            y += step;
        }
        outBlocks.append(block);
        // The extra step leaves an empty line between blocks. With origin y 10 and step 25, a
        // two-line block sits at y 10 and 35, and the next block starts at y 85.
        y += step;
    }
    // A page with no text gives a default LmPageText.
    return outBlocks.isEmpty() ? LmPageText() : LmPageText(outBlocks, content);
}

// Paints the page background, its top-left quarter in the mark colour and,
// when asked, the character cells of its text in the ink colour.
bool TestPage::paint(QPaintDevice *device, double xScale, double yScale, int rotation)
{
    // Counting, the delay, any wait and the paintFails check all come before painting, so a
    // failing paint is still counted, sleeps and waits.
    CallMark mark(m_doc->inCall, m_doc->overlaps);
    ++m_doc->paintCalls[m_index];
    const QJsonObject p = m_doc->page(m_index);
    const int delay = p.value(QLatin1String("delay")).toInt();
    if (delay > 0)
        QThread::msleep(delay);
    if (p.value(QLatin1String("block")).toBool())
        m_doc->waitForRelease();
    if (p.value(QLatin1String("paintFails")).toBool())
        return false;

    const double w = p.value(QLatin1String("width")).toDouble();
    const double h = p.value(QLatin1String("height")).toDouble();
    QPainter painter(device);
    if (!painter.isActive())
        return false;
    // Brings any angle into 0..359; for example, -90 becomes 270 and 450 becomes 90.
    const int r = ((rotation % 360) + 360) % 360;
    switch (r) {
    case 0:
        break;
    // The shift, made before rotating and scaling, moves the turned page back to positive
    // coordinates. Rotating by 90 maps y 0..h onto x -h..0, and shifting by h * yScale undoes
    // that.
    case 90:
        painter.translate(h * yScale, 0);
        break;
    case 180:
        painter.translate(w * xScale, h * yScale);
        break;
    case 270:
        painter.translate(0, w * xScale);
        break;
    default:
        painter.translate(w * xScale / 2, h * yScale / 2);
        painter.rotate(r);
        painter.translate(-w * xScale / 2, -h * yScale / 2);
        break;
    }
    // Quarter turns rotate here, after their shift. The default case has already rotated, and its
    // angle is never a multiple of 90.
    if (r % 90 == 0)
        painter.rotate(r);
    painter.scale(xScale, yScale);
    // Absent colour keys fall back to white for the page and red for its top-left quarter.
    painter.fillRect(QRectF(0, 0, w, h), QColor(p.value(QLatin1String("color")).toString(QStringLiteral("#ffffff"))));
    painter.fillRect(QRectF(0, 0, w / 2, h / 2), QColor(p.value(QLatin1String("mark")).toString(QStringLiteral("#ff0000"))));
    // Calls buildText directly rather than text(), so painting the text neither counts in
    // textCalls nor honours textDelay or blockText.
    if (p.value(QLatin1String("paintText")).toBool()) {
        const QColor ink(p.value(QLatin1String("ink")).toString(QStringLiteral("#000000")));
        const LmPageText t = buildText();
        for (int i = 0; i < t.length(); ++i) {
            if (!t.charAt(i).isSpace())
                painter.fillRect(t.rectAt(i), ink);
        }
    }
    return true;
}

// Brackets liveSections for this index, as TestPage does for livePages.
TestSection::TestSection(TestDocument *doc, int index, const QString &mediaType, const QString &path)
    : LmAbstractDocSection(mediaType, path), m_doc(doc), m_index(index)
{
    ++m_doc->liveSections[m_index];
}

TestSection::~TestSection()
{
    --m_doc->liveSections[m_index];
}

} // namespace

class LmTestDocPlugin : public LmDocIOPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.lumora.LmDocIOPlugin" FILE "lmtestdocplugin.json")
public:
    LmAbstractDocument *createDocument(const LmDocFactory::DocFormat *format) override
    {
        // A null format or any name other than the three below gives no document.
        if (!format)
            return nullptr;
        if (format->name == QLatin1String("lmtest"))
            return new TestDocument(Lm::PagedLayout);
        if (format->name == QLatin1String("lmfluid"))
            return new TestDocument(Lm::FluidLayout);
        if (format->name == QLatin1String("lmmixed"))
            return new TestDocument(Lm::DocumentLayout(Lm::PagedLayout | Lm::FluidLayout));
        return nullptr;
    }
};

#include "lmtestdocplugin.moc"

#ifndef LMTESTDOC_H
#define LMTESTDOC_H

// Writes document files for the test document plug-in (testplugin/, built
// into LM_TEST_PLUGIN_DIR). A file is a JSON object; the plug-in's format
// decides the layout: "lmtest" (extension lmt) paged, "lmfluid" (lmf)
// reflowable, "lmmixed" (lmb) both.
//
// Keys of the JSON object (all optional):
//   loadError      string: load() fails with this error string
//   title, description, publisher: strings (absent: null); authors: array;
//   published      ISO date-time
//   pages          array of pages: width, height, label (absent: null),
//                  text (array of lines, or array of blocks of lines),
//                  color (background, default white), mark (top-left
//                  quarter, default red), paintText + ink (fill the text's
//                  character cells), fail (loadPage gives null), failAfter
//                  (loadPage gives null after that many loads), paintFails,
//                  delay (ms slept in paint), textDelay (ms slept in
//                  text()), block (paint waits, below), blockText (text()
//                  waits the same way)
//   blockPaint     {started: file created when a blocking paint or text
//                   call begins,
//                   release: the call waits until this file exists,
//                   timeout: ms, default 10000}
//   textCell [w, h] (default 10 x 20), textOrigin [x, y] (default 10, 10),
//   lineStep (default 1.25 h): the grid of the page text; words are split
//                  at spaces, U+001F is a character record without bytes,
//                  each block ends with an empty line step
//   outline        array of {title, page, x, y, zoom | uri, children}
//                  (neither page nor uri: a null destination)
//   outlineDepth   after those, one more top-level entry with a chain of
//                  entries below it, this many levels in all (each titled
//                  "level", null destination)
//   outlineEntries then this many more top-level entries ("entry", null
//                  destination)
//   sections       array of {path, mediaType (default from the extension),
//                  fail (loadSection gives null)}
//   contents       {path: UTF-8 text | {base64: bytes}}
//   cover          content path of the cover image
// loadContent("lmtest:stats") returns the document's counters as JSON:
// loadPageCalls, livePages, labelCalls, textCalls, paintCalls (per page),
// loadSectionCalls, liveSections (per section), loadCoverCalls,
// loadContentCalls ({path: count} of every path asked for but the stats),
// and overlaps (calls into the document that ran at the same time: must
// be 0).
//
// Typical use:
//   LmDocFactory factory;
//   factory.registerFormats(LM_TEST_PLUGIN_DIR);
//   LmTestDoc doc = LmTestDoc::pagedSample();   // or paged(n), fluidSample()
//   doc.pages[1].label = "two";
//   LmDocument *document = LmTestDoc::open(factory, doc);        // in memory
//   doc.write(dir.filePath("book.lmt"));                          // or as a file

#include <QtCore/QBuffer>
#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QPointF>
#include <QtCore/QSize>
#include <QtCore/QStringList>
#include <QtGui/QColor>
#include <QtGui/QImage>

#include <lmcore/lmdocfactory.h>
#include <lmcore/lmdocument.h>

// The JSON objects of the items, in order.
template <typename T>
QJsonArray lmTestJsonArray(const QList<T> &items)
{
    QJsonArray array;
    for (const T &item : items)
        array.append(item.toJson());
    return array;
}

struct LmTestPage
{
    double width = 100;
    double height = 150;
    QString label;              // null: the page has no label
    QList<QStringList> text;    // blocks of lines
    QColor color = Qt::white;
    QColor mark = Qt::red;
    bool paintText = false;
    QColor ink = Qt::black;
    bool fail = false;
    int failAfter = -1;
    bool paintFails = false;
    int delayMs = 0;
    int textDelayMs = 0;
    bool block = false;
    bool blockText = false;

    LmTestPage() = default;
    LmTestPage(double w, double h, const QString &l = QString()) : width(w), height(h), label(l) {}

    QJsonObject toJson() const
    {
        QJsonObject o;
        o.insert(QStringLiteral("width"), width);
        o.insert(QStringLiteral("height"), height);
        if (!label.isNull())
            o.insert(QStringLiteral("label"), label);
        if (!text.isEmpty()) {
            QJsonArray blocks;
            for (const QStringList &b : text)
                blocks.append(QJsonArray::fromStringList(b));
            o.insert(QStringLiteral("text"), blocks);
        }
        o.insert(QStringLiteral("color"), color.name());
        o.insert(QStringLiteral("mark"), mark.name());
        if (paintText) {
            o.insert(QStringLiteral("paintText"), true);
            o.insert(QStringLiteral("ink"), ink.name());
        }
        if (fail)
            o.insert(QStringLiteral("fail"), true);
        if (failAfter >= 0)
            o.insert(QStringLiteral("failAfter"), failAfter);
        if (paintFails)
            o.insert(QStringLiteral("paintFails"), true);
        if (delayMs > 0)
            o.insert(QStringLiteral("delay"), delayMs);
        if (textDelayMs > 0)
            o.insert(QStringLiteral("textDelay"), textDelayMs);
        if (block)
            o.insert(QStringLiteral("block"), true);
        if (blockText)
            o.insert(QStringLiteral("blockText"), true);
        return o;
    }
};

struct LmTestOutline
{
    QString title;
    int page = -1;              // >= 0 (or any value with isGoto): a goto destination
    bool isGoto = false;
    QPointF point;
    double zoom = 0;
    QString uri;                // non-null: a URI destination
    QList<LmTestOutline> children;

    static LmTestOutline gotoEntry(const QString &title, int page, const QPointF &point = QPointF(), double zoom = 0)
    {
        LmTestOutline e;
        e.title = title;
        e.page = page;
        e.isGoto = true;
        e.point = point;
        e.zoom = zoom;
        return e;
    }
    static LmTestOutline uriEntry(const QString &title, const QString &uri)
    {
        LmTestOutline e;
        e.title = title;
        e.uri = uri;
        return e;
    }
    static LmTestOutline nullEntry(const QString &title)
    {
        LmTestOutline e;
        e.title = title;
        return e;
    }

    QJsonObject toJson() const
    {
        QJsonObject o;
        o.insert(QStringLiteral("title"), title);
        if (!uri.isNull()) {
            o.insert(QStringLiteral("uri"), uri);
        } else if (isGoto) {
            o.insert(QStringLiteral("page"), page);
            o.insert(QStringLiteral("x"), point.x());
            o.insert(QStringLiteral("y"), point.y());
            o.insert(QStringLiteral("zoom"), zoom);
        }
        if (!children.isEmpty())
            o.insert(QStringLiteral("children"), lmTestJsonArray(children));
        return o;
    }
};

struct LmTestSection
{
    QString path;
    QString mediaType;          // null: from the path's extension
    bool fail = false;

    QJsonObject toJson() const
    {
        QJsonObject o;
        o.insert(QStringLiteral("path"), path);
        if (!mediaType.isNull())
            o.insert(QStringLiteral("mediaType"), mediaType);
        if (fail)
            o.insert(QStringLiteral("fail"), true);
        return o;
    }
};

struct LmTestDoc
{
    QString loadError;          // non-null: load fails with it
    QString title, description, publisher;
    QStringList authors;
    QDateTime published;
    QList<LmTestPage> pages;
    QList<LmTestOutline> outline;
    int outlineDepth = 0;
    int outlineEntries = 0;
    QList<LmTestSection> sections;
    QList<QPair<QString, QByteArray>> contents;
    QString cover;
    QString blockStartedFile, blockReleaseFile;
    int blockTimeoutMs = 10000;
    QSizeF textCell = QSizeF(10, 20);
    QPointF textOrigin = QPointF(10, 10);
    double lineStep = 0;        // 0: 1.25 times the cell height

    void addContent(const QString &path, const QByteArray &bytes) { contents.append(qMakePair(path, bytes)); }

    QByteArray toJson() const
    {
        QJsonObject o;
        if (!loadError.isNull())
            o.insert(QStringLiteral("loadError"), loadError);
        if (!title.isNull())
            o.insert(QStringLiteral("title"), title);
        if (!description.isNull())
            o.insert(QStringLiteral("description"), description);
        if (!publisher.isNull())
            o.insert(QStringLiteral("publisher"), publisher);
        if (!authors.isEmpty())
            o.insert(QStringLiteral("authors"), QJsonArray::fromStringList(authors));
        if (published.isValid())
            o.insert(QStringLiteral("published"), published.toString(Qt::ISODateWithMs));
        o.insert(QStringLiteral("pages"), lmTestJsonArray(pages));
        o.insert(QStringLiteral("outline"), lmTestJsonArray(outline));
        if (outlineDepth > 0)
            o.insert(QStringLiteral("outlineDepth"), outlineDepth);
        if (outlineEntries > 0)
            o.insert(QStringLiteral("outlineEntries"), outlineEntries);
        o.insert(QStringLiteral("sections"), lmTestJsonArray(sections));
        QJsonObject c;
        for (const auto &entry : contents)
            c.insert(entry.first, QJsonObject{{QStringLiteral("base64"), QString::fromLatin1(entry.second.toBase64())}});
        o.insert(QStringLiteral("contents"), c);
        if (!cover.isNull())
            o.insert(QStringLiteral("cover"), cover);
        if (!blockReleaseFile.isNull()) {
            o.insert(QStringLiteral("blockPaint"), QJsonObject{{QStringLiteral("started"), blockStartedFile},
                                                              {QStringLiteral("release"), blockReleaseFile},
                                                              {QStringLiteral("timeout"), blockTimeoutMs}});
        }
        o.insert(QStringLiteral("textCell"), QJsonArray{textCell.width(), textCell.height()});
        o.insert(QStringLiteral("textOrigin"), QJsonArray{textOrigin.x(), textOrigin.y()});
        if (lineStep > 0)
            o.insert(QStringLiteral("lineStep"), lineStep);
        return QJsonDocument(o).toJson(QJsonDocument::Compact);
    }

    bool write(const QString &path) const
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        const QByteArray bytes = toJson();
        return file.write(bytes) == bytes.size();
    }

    // A new QBuffer (not opened) holding the document, for LmDocument.
    QBuffer *buffer() const
    {
        QBuffer *b = new QBuffer;
        b->setData(toJson());
        return b;
    }

    // count pages of one size, labelled from firstLabel on when it is > 0.
    static LmTestDoc paged(int count, double width = 100, double height = 150, int firstLabel = 0)
    {
        LmTestDoc doc;
        for (int i = 0; i < count; ++i)
            doc.pages.append(LmTestPage(width, height, firstLabel > 0 ? QString::number(firstLabel + i) : QString()));
        return doc;
    }

    // count pages of about chars characters each: lines of at most 80
    // characters made of words drawn from a fixed list (every seventh one
    // capitalised) by a generator started at seed, so the same arguments
    // always give the same book.
    static LmTestDoc words(int count, int chars = 3000, quint32 seed = 1)
    {
        static const char *const list[] = {
            "the", "of", "and", "to", "in", "reader", "page", "book", "light", "river", "stone", "window",
            "garden", "letter", "morning", "silver", "quiet", "north", "harbour", "lantern", "paper", "story",
            "winter", "bridge", "cloud", "forest", "music", "number", "orange", "pencil", "shadow", "table",
            "valley", "yellow", "zephyr", "anchor", "candle", "doorway", "engine", "feather", "glass", "hollow",
            "island", "journey", "kettle", "ladder", "meadow", "needle", "ocean", "pepper", "quarry", "ribbon",
            "saddle", "thimble", "umbrella", "velvet", "wander", "xylophone", "yonder", "zenith", "amber",
            "basket", "copper", "dragon"};
        LmTestDoc doc;
        quint32 state = seed;
        int n = 0;
        for (int i = 0; i < count; ++i) {
            LmTestPage page;
            QStringList lines;
            QString line;
            int length = 0;
            while (length < chars) {
                state = state * 1664525u + 1013904223u;
                QString word = QLatin1String(list[(state >> 16) % (sizeof(list) / sizeof(list[0]))]);
                if (++n % 7 == 0)
                    word[0] = word.at(0).toUpper();
                if (!line.isEmpty() && line.size() + 1 + word.size() > 80) {
                    lines.append(line);
                    length += line.size() + 1;
                    line.clear();
                }
                if (!line.isEmpty())
                    line += QLatin1Char(' ');
                line += word;
            }
            if (!line.isEmpty())
                lines.append(line);
            page.text = {lines};
            doc.pages.append(page);
        }
        return doc;
    }

    // Five pages: portrait, the same again, landscape, a smaller portrait
    // and a wide one; roman and arabic labels and one page without; text
    // with words, lines and two blocks; an outline with valid, out-of-range,
    // URI and null destinations; a cover image.
    static LmTestDoc pagedSample()
    {
        LmTestDoc doc;
        doc.title = QStringLiteral("Paged Sample");
        doc.description = QStringLiteral("A paged test document");
        doc.authors = QStringList{QStringLiteral("Ada Writer"), QStringLiteral("Ben Author")};
        doc.publisher = QStringLiteral("Test Press");
        doc.published = QDateTime(QDate(2020, 5, 17), QTime(12, 30), Qt::UTC);
        doc.pages = {LmTestPage(200, 300, QStringLiteral("i")), LmTestPage(200, 300, QStringLiteral("ii")),
                     LmTestPage(300, 200, QStringLiteral("1")), LmTestPage(150, 250),
                     LmTestPage(400, 100, QStringLiteral("3"))};
        doc.pages[0].text = {{QStringLiteral("Hello world"), QStringLiteral("second line")},
                             {QStringLiteral("new block")}};
        doc.pages[1].text = {{QStringLiteral("caf\u00e9 na\u00efve"), QStringLiteral("x\U0001F600y")}};
        doc.pages[2].text = {{QStringLiteral("landscape page")}};
        doc.outline = {LmTestOutline::gotoEntry(QStringLiteral("Preface"), 0, QPointF(0, 0), 1.0),
                       LmTestOutline::gotoEntry(QStringLiteral("Chapter 1"), 2, QPointF(10, 20), 1.5),
                       LmTestOutline::gotoEntry(QStringLiteral("Beyond the end"), 99),
                       LmTestOutline::uriEntry(QStringLiteral("Web site"), QStringLiteral("https://example.com/book")),
                       LmTestOutline::nullEntry(QStringLiteral("No target"))};
        doc.outline[1].children = {LmTestOutline::gotoEntry(QStringLiteral("Section 1.1"), 3, QPointF(5, 50)),
                                   LmTestOutline::gotoEntry(QStringLiteral("Negative page"), -5)};
        doc.cover = QStringLiteral("/images/cover.png");
        doc.addContent(doc.cover, image(QSize(30, 40), Qt::blue));
        return doc;
    }

    // Three HTML sections whose content paths start with "/", a style sheet,
    // an image and a cover.
    static LmTestDoc fluidSample()
    {
        LmTestDoc doc;
        doc.title = QStringLiteral("Fluid Sample");
        doc.authors = QStringList{QStringLiteral("Cleo Stylist")};
        for (int i = 1; i <= 3; ++i) {
            const QString path = QStringLiteral("/text/chapter%1.html").arg(i);
            doc.sections.append(LmTestSection{path, QString(), false});
            doc.addContent(path, QStringLiteral(
                "<html><head><link rel=\"stylesheet\" type=\"text/css\" href=\"/styles/book.css\"/>"
                "<title>Chapter %1</title></head><body><h1 id=\"top\">Chapter %1</h1>"
                "<p id=\"p1\">The first paragraph of chapter %1.</p>"
                "<p id=\"p2\"><img src=\"/images/figure.png\" alt=\"figure\"/> Words after the figure.</p>"
                "</body></html>").arg(i).toUtf8());
        }
        doc.outline = {LmTestOutline::uriEntry(QStringLiteral("Chapter 1"), QStringLiteral("/text/chapter1.html")),
                       LmTestOutline::uriEntry(QStringLiteral("Chapter 2"), QStringLiteral("/text/chapter2.html#p2")),
                       LmTestOutline::uriEntry(QStringLiteral("Missing"), QStringLiteral("/text/missing.html"))};
        doc.addContent(QStringLiteral("/styles/book.css"), "body { margin: 0; color: #000000; } h1 { font-size: 20px; }\n");
        doc.addContent(QStringLiteral("/images/figure.png"), image(QSize(16, 16), Qt::green));
        doc.cover = QStringLiteral("/images/cover.png");
        doc.addContent(doc.cover, image(QSize(60, 80), QColor(200, 0, 0)));
        return doc;
    }

    // Adds an XHTML section (served as application/xhtml+xml) with a heading
    // and two paragraphs, p1 and p2.
    void addXhtmlSection(const QString &path, const QString &title)
    {
        sections.append(LmTestSection{path, QString(), false});
        addContent(path, QStringLiteral(
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<!DOCTYPE html>\n"
            "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>%1</title></head>"
            "<body><h1 id=\"top\">%1</h1><p id=\"p1\">First XHTML paragraph.</p>"
            "<p id=\"p2\">Second XHTML paragraph.</p></body></html>").arg(title.toHtmlEscaped()).toUtf8());
    }

    // Adds an HTML section with two paragraphs, p1 and p2, and the markup
    // given, followed by the book's own script, which runs while the section
    // loads (it must not hold "</script>").
    void addScriptSection(const QString &path, const QString &script, const QString &markup = QString())
    {
        sections.append(LmTestSection{path, QString(), false});
        addContent(path, (QStringLiteral(
            "<html><head><title>Scripted</title></head><body>"
            "<p id=\"p1\">The first scripted paragraph.</p><p id=\"p2\">The second scripted paragraph.</p>")
            + markup + QStringLiteral("<script>") + script + QStringLiteral("</script></body></html>")).toUtf8());
    }

    // Adds an SVG image of one colour.
    void addSvgImage(const QString &path, const QSize &size, const QColor &color)
    {
        addContent(path, QStringLiteral(
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%1\" height=\"%2\">"
            "<rect width=\"%1\" height=\"%2\" fill=\"%3\"/></svg>")
            .arg(size.width()).arg(size.height()).arg(color.name()).toUtf8());
    }

    // Adds an HTML section of generated paragraphs p0, p1, ... of about 150
    // bytes each (1,200 make about 185 KB), in standards mode.
    void addLongSection(const QString &path, int paragraphs)
    {
        static const char *const words[] = {"lorem", "ipsum", "dolor", "sit", "amet", "reading", "margin",
                                            "chapter", "river", "stone", "lantern", "quiet", "harbour"};
        const int wordCount = int(sizeof(words) / sizeof(words[0]));
        QByteArray html = "<!DOCTYPE html>\n<html><head><title>Long</title></head><body>\n";
        for (int i = 0; i < paragraphs; ++i) {
            QByteArray p = "<p id=\"p" + QByteArray::number(i) + "\">Paragraph " + QByteArray::number(i) + ":";
            for (int w = 0; p.size() < 145; ++w)
                p += ' ' + QByteArray(words[(i * 7 + w * 3) % wordCount]);
            html += p + ".</p>\n";
        }
        html += "</body></html>\n";
        sections.append(LmTestSection{path, QString(), false});
        addContent(path, html);
    }

    // PNG bytes of an image of one colour.
    static QByteArray image(const QSize &size, const QColor &color, const char *format = "PNG")
    {
        QImage img(size, QImage::Format_ARGB32);
        img.fill(color);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        img.save(&buffer, format);
        return bytes;
    }

    // A new document of the plug-in format with the extension over the
    // description in memory, loaded when asked; null when the registry has
    // no such format or the load fails.
    static LmDocument *open(LmDocFactory &factory, const LmTestDoc &doc, const QString &ext = QStringLiteral("lmt"),
                            bool load = true)
    {
        const LmDocFactory::DocFormat *format = nullptr;
        LmAbstractDocument *plugin = factory.createDocumentByFileExt(ext, &format);
        if (!plugin)
            return nullptr;
        LmDocument *document = new LmDocument(doc.buffer(), QStringLiteral("memory.") + ext, format->name, plugin);
        if (load && !document->ensureLoaded()) {
            delete document;
            return nullptr;
        }
        return document;
    }

    // The counters of a document of the test plug-in (through its loadContent).
    template <typename Doc>
    static QJsonObject stats(const Doc *document)
    {
        return QJsonDocument::fromJson(document->loadContent(QStringLiteral("lmtest:stats"))).object();
    }
};

#endif // LMTESTDOC_H

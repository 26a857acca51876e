/*
 * Flattens the page's tree of blocks, lines, words and characters into one string with a rectangle
 * for each QChar, so charAt and rectAt share indices and m_length equals the string length. Words
 * on a line are joined by a space and lines by a newline, each with its own made-up rectangle.
 * textRange slices that string and clamps bad arguments with a warning.
 */
#include "lmpagetext.h"

#include <QtCore/QDebug>

LmPageText::LmPageText()
    : m_length(0)
{
}

LmPageText::LmPageText(const QList<Block> &blocks, const QByteArray &content)
    : m_blocks(blocks), m_content(content), m_length(0)
{
    bool linePending = false;
    bool wordPending = false;
    QRectF prevLine;
    qreal prevWordRight = 0;
    qreal prevWordY = 0;

    // Appends the newline owed by the previous line, with a 1-unit-wide rectangle just past its
    // right edge; the page's last line gets none, since no call follows it.
    auto breakLine = [&]() {
        if (!linePending)
            return;
        m_text.append(QLatin1Char('\n'));
        m_rects.append(QRectF(prevLine.x() + prevLine.width(), prevLine.y(), 1, prevLine.height()));
        ++m_length;
        linePending = false;
    };

    for (const Block &block : blocks) {
        breakLine();
        for (const Line &line : block.lines) {
            breakLine();
            prevLine = line.rect;
            linePending = true;
            wordPending = false;
            for (const Word &word : line.words) {
                for (const Char &ch : word.chars) {
                    // The space spans the gap from the previous word's right edge to this
                    // character's left edge; a new line clears wordPending, so no space crosses a
                    // line break.
                    if (wordPending) {
                        m_text.append(QLatin1Char(' '));
                        m_rects.append(QRectF(prevWordRight, prevWordY,
                                              ch.rect.x() - prevWordRight, ch.rect.height()));
                        ++m_length;
                        wordPending = false;
                    }
                    // QByteArray::mid clamps a bad offset to the content; a
                    // negative length would mean "to the end" there.
                    const QString decoded = ch.length > 0 ? QString::fromUtf8(content.mid(ch.offset, ch.length))
                                                          : QString();
                    // Only the first UTF-16 unit of the decoding is kept, so each character record
                    // adds exactly one QChar and one rectangle; a record with no bytes, or an
                    // offset past the content, gives '?'.
                    m_text.append(decoded.isEmpty() ? QChar(QLatin1Char('?')) : decoded.at(0));
                    m_rects.append(ch.rect);
                }
                m_length += word.chars.size();
                wordPending = true;
                prevWordRight = word.rect.x() + word.rect.width();
                prevWordY = word.rect.y();
            }
        }
    }
}

LmPageText::LmPageText(const LmPageText &other) = default;
LmPageText &LmPageText::operator=(const LmPageText &other) = default;
LmPageText::~LmPageText() = default;

QString LmPageText::textRange(int index, int length) const
{
    if (index < 0) {
        qWarning() << "invalid text range index:" << index;
        index = 0;
    }
    // Compared in 64 bits so index + length cannot overflow; e.g. with 10 characters, index 8 and
    // length 5, length shrinks to 2.
    if (m_text.length() < qint64(index) + length) {
        qWarning() << "invalid text range length:" << index << length;
        length = qMax(m_text.length() - index, 0);
    }
    return m_text.mid(index, length);
}

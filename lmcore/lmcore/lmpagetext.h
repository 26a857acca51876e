#ifndef LMPAGETEXT_H
#define LMPAGETEXT_H

#include "lmcore_global.h"
#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QRectF>
#include <QtCore/QString>

// The text of one page with the rectangle of every character, in page
// coordinates at scale 1.0. Built from the plug-in's tree of blocks, lines,
// words and character records over the page's UTF-8 bytes.
class LMCORE_EXPORT LmPageText
{
public:
    struct Char
    {
        QRectF rect;
        int offset = 0; // first byte of the character in the content
        int length = 0; // number of bytes
    };
    struct Word
    {
        QRectF rect;
        QList<Char> chars;
    };
    struct Line
    {
        QRectF rect;
        QList<Word> words;
    };
    struct Block
    {
        QRectF rect;
        QList<Line> lines;
    };

    LmPageText();
    LmPageText(const QList<Block> &blocks, const QByteArray &content);
    LmPageText(const LmPageText &other);
    LmPageText &operator=(const LmPageText &other);
    ~LmPageText();

    QList<Block> blocks() const { return m_blocks; }
    QByteArray content() const { return m_content; }

    int length() const { return m_length; }
    bool isEmpty() const { return m_length == 0; }
    // Valid for 0 to length() - 1 only.
    QChar charAt(int index) const { return m_text.at(index); }
    QRectF rectAt(int index) const { return m_rects.at(index); }
    QString textRange(int index, int length) const;

private:
    QList<Block> m_blocks;
    QByteArray m_content;
    QString m_text;
    QList<QRectF> m_rects;
    int m_length;
};

#endif // LMPAGETEXT_H

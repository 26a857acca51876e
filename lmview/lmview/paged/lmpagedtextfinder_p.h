#ifndef LMPAGEDTEXTFINDER_P_H
#define LMPAGEDTEXTFINDER_P_H

// Searches the page texts of a paged document on a worker thread. Not part
// of the public interface; exported for the paged view and the tests.

#include "lmview/lmview_global.h"
#include <lmcore/lmobject.h>

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>

class LmDocument;
class LmPagedTextFinderPrivate;

// find, findAll, the cancels and clears, setDocument and wait are called on
// the GUI thread; findNext runs on the finder's thread. Results arrive as
// (queued) signals, each request between findStarted() and findFinished().
// Each result carries the generation of the document it was found in: a
// result whose generation is no longer generation() belongs to a document
// set before, whatever its text. It also carries the serial of the request
// it answers, which find and findAll return: a search asked again with the
// same text is told from the earlier one by it.
class LMVIEW_EXPORT LmPagedTextFinder : public QObject, public LmObject
{
    Q_OBJECT
public:
    explicit LmPagedTextFinder(QObject *parent = nullptr);
    ~LmPagedTextFinder() override;

    // The next match from a character offset of a page. Returns the
    // request's serial (serials grow from 1).
    quint64 find(const QString &text, int page, int offset, bool backward, bool caseSensitive, bool wrap);
    // Every occurrence on the pages [first, end); returns the serial.
    quint64 findAll(const QString &text, int first, int end, bool caseSensitive);
    void cancelFind();
    void cancelFindAll();
    void clearFinds();
    void clearFindAlls();
    // The document searched; the finder holds a reference.
    void setDocument(LmDocument *document);
    LmDocument *document() const;
    // Counts the documents set.
    quint64 generation() const;
    // True once idle with no request pending; 0 answers the idle flag at
    // once, a negative value waits without limit.
    bool wait(int msecs);

    Q_INVOKABLE void findNext();

signals:
    void findStarted();
    void matched(const QString &subString, int page, int offset, quint64 generation, quint64 request);
    void occurred(const QString &subString, int page, const QList<int> &offsets, quint64 generation,
                  quint64 request);
    void findFinished();

private:
    Q_DISABLE_COPY(LmPagedTextFinder)
    LmPagedTextFinderPrivate *d;
};

#endif // LMPAGEDTEXTFINDER_P_H

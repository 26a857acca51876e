#ifndef LMFTTEMP_H
#define LMFTTEMP_H

#include "lmsvce_global.h"
#include <lmcore/lmobject.h>

#include <QIODevice>
#include <QList>
#include <QString>

class LmFTTempData;
class LmFTTempPrivate;

// Resumable local copy of a remote file: a data file written in any order
// ("<hashid>.data") and a meta file ("<hashid>.meta") recording the byte
// ranges written so far. The meta file is written by flush() and close().
class LMSVCE_EXPORT LmFTTemp : public QIODevice, public LmObject
{
    Q_OBJECT
public:
    explicit LmFTTemp(QObject* parent = nullptr);
    LmFTTemp(const QString& dir, const QString& hashid, QObject* parent = nullptr);
    ~LmFTTemp() override;

    // Names the two files; the hashid must be made of hexadecimal digits
    // only, otherwise no path is set and open() fails.
    void setPath(const QString& dir, const QString& hashid);
    QString hashid() const;
    QString metaPath() const;
    QString dataPath() const;

    bool open(OpenMode mode) override;
    void close() override;
    bool flush();

    qint64 size() const override;
    bool seek(qint64 pos) override;

    int tempsCount() const;
    const LmFTTempData& temps(int index) const;

    bool exists() const;
    bool remove();

    qint64 complete(qint64 pos) const;

    // Records [begin, end) in a list ordered by offset: widens the first
    // range it touches or overlaps, else inserts a new one.
    static void append(QList<LmFTTempData*>& list, qint64 begin, qint64 end);
    // End of the covered run of the list that reaches pos; pos itself when
    // the list is empty or starts after pos.
    static qint64 complete(const QList<LmFTTempData*>& list, qint64 pos);

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char* data, qint64 len) override;

private:
    Q_DISABLE_COPY(LmFTTemp)
    LmFTTempPrivate* d;
    friend class LmFTTempPrivate;
};

#endif // LMFTTEMP_H

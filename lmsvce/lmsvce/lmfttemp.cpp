#include "lmfttemp.h"
#include "lmfttemp_p.h"

#include <QDir>
#include <QSaveFile>
#include <QtDebug>

#include <algorithm>
#include <string>

namespace {

// The hashid becomes part of two file names: only hexadecimal digits may
// reach the path.
bool isSafeHashid(const QString& hashid)
{
    if (hashid.isEmpty() || hashid.size() > 128)
        return false;
    for (QChar c : hashid) {
        ushort u = c.unicode();
        bool hex = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
        if (!hex)
            return false;
    }
    return true;
}

// Every recorded range must lie within the positions a file can have.
bool validRanges(const LmFTTempMeta& meta)
{
    for (const LmFTTempData& r : meta.datas()) {
        if (!lmValidFTRange(r))
            return false;
    }
    return true;
}

} // namespace

void LmFTTempPrivate::clearRanges()
{
    qDeleteAll(ranges);
    ranges.clear();
}

bool LmFTTempPrivate::writeMeta()
{
    meta.clear_datas();
    for (const LmFTTempData* r : qAsConst(ranges))
        *meta.add_datas() = *r;
    std::string bytes;
    if (!meta.IsInitialized() || !meta.SerializeToString(&bytes))
        return false;
    // A new file renamed over the old one: whenever the process dies, the
    // meta file holds either the ranges before this write or after it.
    QSaveFile file(metaPath);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    if (file.write(bytes.data(), qint64(bytes.size())) != qint64(bytes.size()))
        return false;
    return file.commit();
}

LmFTTemp::LmFTTemp(QObject* parent)
    : QIODevice(parent), d(new LmFTTempPrivate(this))
{
}

LmFTTemp::LmFTTemp(const QString& dir, const QString& hashid, QObject* parent)
    : QIODevice(parent), d(new LmFTTempPrivate(this))
{
    setPath(dir, hashid);
}

LmFTTemp::~LmFTTemp()
{
    close();
    delete d;
}

void LmFTTemp::setPath(const QString& dir, const QString& hashid)
{
    d->hashid = hashid;
    if (isSafeHashid(hashid)) {
        QDir base(dir);
        d->metaPath = base.filePath(hashid + QLatin1String(".meta"));
        d->dataPath = base.filePath(hashid + QLatin1String(".data"));
    } else {
        qWarning() << "invalid FTTemp hashid:" << hashid;
        d->metaPath.clear();
        d->dataPath.clear();
    }
    d->metaFile.setFileName(d->metaPath);
    d->dataFile.setFileName(d->dataPath);
}

QString LmFTTemp::hashid() const
{
    return d->hashid;
}

QString LmFTTemp::metaPath() const
{
    return d->metaPath;
}

QString LmFTTemp::dataPath() const
{
    return d->dataPath;
}

bool LmFTTemp::open(OpenMode mode)
{
    if (isOpen() || d->metaPath.isEmpty())
        return false;
    d->clearRanges();
    bool reset = (mode & Truncate) || !d->metaFile.exists();
    if (!reset) {
        if (!d->metaFile.open(ReadOnly))
            return false;
        QByteArray bytes = d->metaFile.readAll();
        d->metaFile.close();
        if (!bytes.isEmpty()) {
            LmFTTempMeta stored;
            bool valid = stored.ParsePartialFromArray(bytes.constData(), bytes.size())
                    && stored.IsInitialized()
                    && QString::fromStdString(stored.file_id()) == d->hashid
                    && validRanges(stored);
            if (valid) {
                for (const LmFTTempData& r : stored.datas())
                    d->ranges.append(new LmFTTempData(r));
            } else {
                qWarning() << "invalid FTTemp meta file:" << d->metaPath;
                mode |= Truncate;
                reset = true;
            }
        }
    }
    // An empty meta file records nothing. It is emptied before the data file
    // is truncated, so that it never describes bytes that are gone.
    if (reset) {
        if (!d->metaFile.open(WriteOnly | Truncate))
            return false;
        d->metaFile.close();
    }
    d->meta.set_file_id(d->hashid.toStdString());

    // QFile truncates a file opened WriteOnly alone; the data behind the
    // ranges just loaded must stay.
    OpenMode dataMode = mode;
    if ((dataMode & WriteOnly) && !(dataMode & (Truncate | Append)))
        dataMode |= ReadOnly;
    if (!d->dataFile.open(dataMode)) {
        d->clearRanges();
        return false;
    }
    if (!QIODevice::open(mode)) {
        d->dataFile.close();
        d->clearRanges();
        return false;
    }
    return true;
}

void LmFTTemp::close()
{
    if (!isOpen())
        return;
    // The meta file must never describe bytes that have not reached the
    // data file.
    if (d->dataFile.flush())
        d->writeMeta();
    QIODevice::close();
    d->dataFile.close();
    d->clearRanges();
}

bool LmFTTemp::flush()
{
    // Closed, the ranges that would fill the meta file are gone.
    if (!isOpen())
        return false;
    // The data first: the meta file must never describe bytes that have not
    // reached the data file.
    if (!d->dataFile.flush())
        return false;
    return d->writeMeta();
}

qint64 LmFTTemp::size() const
{
    return d->dataFile.size();
}

bool LmFTTemp::seek(qint64 pos)
{
    if (!d->dataFile.seek(pos))
        return false;
    return QIODevice::seek(pos);
}

qint64 LmFTTemp::readData(char* data, qint64 maxSize)
{
    return d->dataFile.read(data, maxSize);
}

qint64 LmFTTemp::writeData(const char* data, qint64 len)
{
    qint64 p = d->dataFile.pos();
    qint64 n = d->dataFile.write(data, len);
    if (n >= 0)
        append(d->ranges, p, p + n);
    return n;
}

int LmFTTemp::tempsCount() const
{
    return d->ranges.size();
}

const LmFTTempData& LmFTTemp::temps(int index) const
{
    return *d->ranges.at(index);
}

bool LmFTTemp::exists() const
{
    if (d->metaPath.isEmpty())
        return false;
    return QFile::exists(d->metaPath) && QFile::exists(d->dataPath);
}

bool LmFTTemp::remove()
{
    if (d->metaPath.isEmpty())
        return false;
    close();
    if (QFile::exists(d->metaPath) && !d->metaFile.remove())
        return false;
    if (QFile::exists(d->dataPath) && !d->dataFile.remove())
        return false;
    return true;
}

qint64 LmFTTemp::complete(qint64 pos) const
{
    return complete(d->ranges, pos);
}

void LmFTTemp::append(QList<LmFTTempData*>& list, qint64 begin, qint64 end)
{
    for (LmFTTempData* r : qAsConst(list)) {
        qint64 s = r->offset();
        qint64 e = s + r->size();
        if ((s <= begin && begin <= e) || (s <= end && end <= e) || (begin < s && end > e)) {
            qint64 offset = std::min<qint64>(s, begin);
            r->set_offset(offset);
            r->set_size(std::max<qint64>(e, end) - offset);
            return;
        }
    }
    int i = 0;
    while (i < list.size() && list.at(i)->offset() <= end)
        ++i;
    LmFTTempData* r = new LmFTTempData;
    r->set_offset(begin);
    r->set_size(end - begin);
    list.insert(i, r);
}

qint64 LmFTTemp::complete(const QList<LmFTTempData*>& list, qint64 pos)
{
    if (list.isEmpty() || list.first()->offset() > pos)
        return pos;
    qint64 covered = list.first()->offset() + list.first()->size();
    for (const LmFTTempData* r : list) {
        if (r->offset() > covered && r->offset() > pos)
            break;
        covered = std::max<qint64>(covered, r->offset() + r->size());
    }
    return covered;
}

#include "lmfttemp.h"
#include "lmfttemp_p.h"

#include <QDir>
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
    if (!metaFile.resize(0) || !metaFile.seek(0))
        return false;
    qint64 n = metaFile.write(bytes.data(), qint64(bytes.size()));
    return n == qint64(bytes.size());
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
    if (!d->metaFile.open(ReadWrite | (mode & Truncate)))
        return false;

    d->clearRanges();
    if (d->metaFile.size() > 0) {
        QByteArray bytes = d->metaFile.readAll();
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
        }
    }
    d->meta.set_file_id(d->hashid.toStdString());

    // QFile truncates a file opened WriteOnly alone; the data behind the
    // ranges just loaded must stay.
    OpenMode dataMode = mode;
    if ((dataMode & WriteOnly) && !(dataMode & (Truncate | Append)))
        dataMode |= ReadOnly;
    if (!d->dataFile.open(dataMode)) {
        d->metaFile.close();
        d->clearRanges();
        return false;
    }
    if (!QIODevice::open(mode)) {
        d->dataFile.close();
        d->metaFile.close();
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
    d->metaFile.close();
    d->dataFile.close();
    d->clearRanges();
}

bool LmFTTemp::flush()
{
    // A closed meta file would be truncated by name, and the ranges that
    // would fill it again are gone.
    if (!isOpen())
        return false;
    if (!d->dataFile.flush())
        return false;
    if (!d->writeMeta())
        return false;
    return d->metaFile.flush();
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

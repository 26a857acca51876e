#ifndef LMFILESTAT_P_H
#define LMFILESTAT_P_H

// What a file's metadata says of its bytes: a write, a rename over it or a
// change of its times changes it, so two equal readings around a hash mean
// the hash is of the bytes the file held throughout.

#include <QDateTime>
#include <QFile>
#include <QString>

#include <sys/stat.h>

struct LmFileStat
{
    bool regular = false; // a regular file (a link is followed)
    qint64 size = 0;
    qint64 modifiedNs = 0;
    qint64 changedNs = 0;
    qint64 modifiedMs = 0; // as QFileInfo reads it
    qint64 changedMs = 0;
    quint64 device = 0;
    quint64 inode = 0;

    static LmFileStat of(const QString& path)
    {
        struct stat st;
        return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? LmFileStat(st) : LmFileStat();
    }
    static LmFileStat ofDescriptor(int fd)
    {
        struct stat st;
        return ::fstat(fd, &st) == 0 ? LmFileStat(st) : LmFileStat();
    }

    // The modification time as the registry stores it: UTC, milliseconds.
    QDateTime modified() const
    {
        return QDateTime::fromMSecsSinceEpoch(modifiedMs, Qt::UTC);
    }

    bool operator==(const LmFileStat& o) const
    {
        return regular == o.regular && size == o.size && modifiedNs == o.modifiedNs && changedNs == o.changedNs
            && device == o.device && inode == o.inode;
    }
    bool operator!=(const LmFileStat& o) const { return !(*this == o); }

    LmFileStat() = default;

private:
    explicit LmFileStat(const struct stat& st)
        : regular(S_ISREG(st.st_mode)), size(st.st_size),
          modifiedNs(qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec),
          changedNs(qint64(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec),
          modifiedMs(qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000),
          changedMs(qint64(st.st_ctim.tv_sec) * 1000 + st.st_ctim.tv_nsec / 1000000), device(st.st_dev),
          inode(st.st_ino)
    {
    }
};

#endif // LMFILESTAT_P_H

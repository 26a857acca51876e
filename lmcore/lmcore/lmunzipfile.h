#ifndef LMUNZIPFILE_H
#define LMUNZIPFILE_H

#include "lmcore_global.h"
#include "lmobject.h"

#include <QtCore/QByteArray>
#include <QtCore/QObject>
#include <QtCore/QString>

class QIODevice;
class LmUnzipFilePrivate;

// Reads a ZIP archive held by an open, seekable QIODevice: lists the
// entries once at open() and returns whole entries by name. Stored,
// Deflate and Deflate64 entries are read.
class LMCORE_EXPORT LmUnzipFile : public QObject, public LmObject
{
    Q_OBJECT
public:
    // A compression-method number as found in archives, or AnyMethod.
    enum ZipMethod : int {
        AnyMethod = -1,
        StoredMethod = 0,
        DeflateMethod = 8,
        Deflate64Method = 9
    };

    explicit LmUnzipFile(QObject *parent = nullptr);
    ~LmUnzipFile() override;

    // Lists the stored entries and those of `method` (every entry for
    // AnyMethod). False when already open, for a null device, or when the
    // device holds no readable ZIP directory.
    bool open(QIODevice *device, ZipMethod method);
    // Forgets the archive; deletes the device when this reader is its parent.
    void close();

    bool hasFile(const QString &name) const;
    // The entry's uncompressed bytes; empty when the entry is not listed or
    // cannot be read (unknown method, corrupt data, CRC-32 mismatch).
    QByteArray readFileData(const QString &name);

private slots:
    void deviceDestroyed(QObject *object);

private:
    Q_DISABLE_COPY(LmUnzipFile)
    LmUnzipFilePrivate *d;
    friend class LmUnzipFilePrivate;
};

#endif // LMUNZIPFILE_H

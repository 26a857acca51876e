// Opens the input as a ZIP archive and reads every entry it names.
#include <lmcore/lmunzipfile.h>

#include <QBuffer>
#include <QByteArray>
#include <QSet>
#include <QtEndian>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Inputs over 4 MiB are skipped.
    if (size > (1u << 22))
        return 0;
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    // The names the input's central headers carry, found without the reader.
    QSet<QString> names;
    // Each hit must leave the fixed 46-byte header inside the buffer before the name length at
    // offset 28 is read; the next search starts 4 bytes on, just past the signature.
    for (int at = bytes.indexOf("PK\x01\x02"); at >= 0 && at + 46 <= bytes.size();
         at = bytes.indexOf("PK\x01\x02", at + 4)) {
        const int len = qFromLittleEndian<quint16>(data + at + 28);
        // mid() clamps a name length that runs past the end of the input.
        names.insert(QString::fromUtf8(bytes.mid(at + 46, len)));
    }
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    // The last byte modulo 3 picks the method filter; e.g. 0x05 gives 2, so Deflate64Method.
    const int method = size ? data[size - 1] % 3 : 0;
    LmUnzipFile unzip;
    const LmUnzipFile::ZipMethod filter = method == 0   ? LmUnzipFile::AnyMethod
                                          : method == 1 ? LmUnzipFile::DeflateMethod
                                                        : LmUnzipFile::Deflate64Method;
    if (!unzip.open(&buffer, filter))
        return 0;
    for (const QString &name : names) {
        // Names found by the scan that the reader does not report are skipped.
        if (unzip.hasFile(name))
            unzip.readFileData(name);
    }
    unzip.close();
    return 0;
}

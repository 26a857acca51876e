#ifndef LMRSYNCDIFF_H
#define LMRSYNCDIFF_H

#include "lmcore_global.h"

#include <QByteArray>

#include <memory>
#include <vector>

class QDataStream;

// Block signature of a byte array: a rolling weak sum and an MD4 strong sum
// for every block, from which a delta against newer data can be made.
class LMCORE_EXPORT LmRsyncSig
{
public:
    struct BlockSig
    {
        int index;              // block number from 0
        quint32 weak;           // rolling checksum
        unsigned char strong[16]; // MD4 of the block; strongLen() bytes count
    };
    struct Target
    {
        quint16 tag;
        int index;
    };

    LmRsyncSig();
    ~LmRsyncSig();

    int count() const { return m_count; }
    int blockLen() const { return m_blockLen; }
    int strongLen() const { return m_strongLen; }
    const BlockSig *blockSigs() const { return m_count ? m_blockSigs.data() : nullptr; }
    // Blocks sorted by tag, and the first position of each tag in them
    // (-1 for a tag no block has); null for an empty signature. Both are
    // built by make() and read(), so a signature can be shared by threads
    // that only call const methods.
    const Target *targets() const { return m_targets.get(); }
    const int *tagTable() const { return m_tagTable.get(); }

    // Signature of data; blockLen <= 0 means 2048, strongLen <= 0 means 8,
    // more than 16 means 16.
    void make(const QByteArray &data, int blockLen = 0, int strongLen = 0);
    // False (with a warning) on a malformed stream: the signature is left
    // unchanged when the header is bad and empty when a block is.
    bool read(QDataStream &in);
    void write(QDataStream &out) const;

    // Whether the len bytes at data, whose weak sum is weak, are a block of
    // the signature; offset receives that block's offset in the old data.
    bool searchForBlock(unsigned int weak, const char *data, int len, int *offset) const;

private:
    Q_DISABLE_COPY(LmRsyncSig)
    void release();
    void append(const BlockSig &sig);
    void buildTargets();
    // searchForBlock with the window's MD4 supplied by windowDigest(digest),
    // called only when a block has the same weak sum.
    template <typename DigestFn>
    bool findBlock(quint32 weak, int len, int *offset, DigestFn windowDigest) const;
    friend class LmRsyncDelta;

    int m_count;
    int m_blockLen;
    int m_strongLen;
    std::vector<BlockSig> m_blockSigs;
    std::unique_ptr<int[]> m_tagTable;
    std::unique_ptr<Target[]> m_targets;
    std::unique_ptr<quint32[]> m_targetWeaks; // weak sum of each target
};

// Commands that turn the old data of a signature into new data: copies of
// old runs and literal bytes taken from data().
class LMCORE_EXPORT LmRsyncDelta
{
public:
    enum Cmd { Copy = 0, Literal = 1 };
    struct Delta
    {
        Cmd cmd;
        int offset; // in the old data (Copy) or in data() (Literal)
        int length;
    };

    LmRsyncDelta();
    ~LmRsyncDelta();

    int count() const { return m_count; }
    const Delta *deltas() const { return m_count ? m_deltas.data() : nullptr; }
    QByteArray data() const { return m_data; }

    void make(const LmRsyncSig &sig, const QByteArray &newData);
    // False (with a warning) on a malformed stream: the delta is left
    // unchanged when the header is bad and empty when a command is.
    bool read(QDataStream &in);
    void write(QDataStream &out) const;
    // Writes the new data to out. False, with nothing written, when a
    // command reaches outside the old data or data(); false when writing fails.
    bool patch(const QByteArray &oldData, QDataStream &out) const;

private:
    Q_DISABLE_COPY(LmRsyncDelta)
    void release();
    void append(Cmd cmd, int offset, int length);

    int m_count;
    std::vector<Delta> m_deltas;
    QByteArray m_data;
};

LMCORE_EXPORT QDataStream &operator<<(QDataStream &out, const LmRsyncSig &sig);
LMCORE_EXPORT QDataStream &operator>>(QDataStream &in, LmRsyncSig &sig);
LMCORE_EXPORT QDataStream &operator<<(QDataStream &out, const LmRsyncDelta &delta);
LMCORE_EXPORT QDataStream &operator>>(QDataStream &in, LmRsyncDelta &delta);

#endif // LMRSYNCDIFF_H

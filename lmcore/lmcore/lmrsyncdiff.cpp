/*
 * Builds signatures and deltas in the rsync manner: LmRsyncSig splits old data into fixed-length
 * blocks and keeps a rolling weak sum and an MD4 prefix for each, LmRsyncDelta slides a window
 * over new data to find those blocks and records Copy and Literal commands, and patch replays the
 * commands over the old data. A delta is made from a signature that make or read has filled; both
 * end in buildTargets, which sorts the blocks by a 16-bit tag of their weak sum for lookup. MD4
 * runs one input at a time or several in vector lanes. Each class streams through QDataStream
 * behind its own magic number.
 */
#include "lmrsyncdiff.h"

#include <QDataStream>
#include <QDebug>
#include <QIODevice>
#include <QtEndian>

#include <algorithm>
#include <climits>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif


namespace {

// Written first by write and checked first by read, so a signature stream is not taken for a delta
// or the other way round.
const qint32 SigMagic = 0x42730136;
const qint32 DeltaMagic = 0x42730236;
// Used when make gets a block length of zero or less.
const int DefaultBlockLen = 2048;
// Bytes of each block's MD4 kept and compared when make gets no positive strong length.
const int DefaultStrongLen = 8;
const int Md4Len = 16;
// Added to every byte in the weak sum, so even a zero byte changes both sums.
const quint32 CharOffset = 31;
// Literal bytes are read in pieces of this size, so that a length taken from
// the stream never allocates more than the stream really holds.
const int LiteralChunk = 1 << 20;
// Largest total of literal bytes a delta can hold in one QByteArray.
const qint64 MaxDeltaData = INT_MAX - 4096;

#if defined(__GNUC__)
#define LM_MD4_INLINE inline __attribute__((always_inline))
#else
#define LM_MD4_INLINE inline
#endif

// The three rounds of MD4 (RFC 1320) over one 64-byte chunk x, added into
// the state st. V is one 32-bit word, or a vector of words that hashes one
// input per lane.
template <typename V>
LM_MD4_INLINE void md4Rounds(V st[4], const V x[16])
{
    // Works on copies so the round results can be added to the incoming state at the end, chaining
    // each chunk onto the one before.
    V a = st[0], b = st[1], c = st[2], d = st[3];

#define LM_ROTL(v, s) (((v) << (s)) | ((v) >> (32 - (s))))
#define LM_F(x, y, z) (((x) & (y)) | (~(x) & (z)))
#define LM_G(x, y, z) (((x) & (y)) | ((x) & (z)) | ((y) & (z)))
#define LM_H(x, y, z) ((x) ^ (y) ^ (z))
#define LM_R1(a, b, c, d, k, s) a = LM_ROTL(a + LM_F(b, c, d) + x[k], s)
#define LM_R2(a, b, c, d, k, s) a = LM_ROTL(a + LM_G(b, c, d) + x[k] + 0x5a827999u, s)
#define LM_R3(a, b, c, d, k, s) a = LM_ROTL(a + LM_H(b, c, d) + x[k] + 0x6ed9eba1u, s)

    // Round 1 takes the words in order with shifts 3, 7, 11, 19; round 2 by columns of a 4 by 4
    // grid with shifts 3, 5, 9, 13; round 3 in bit-reversed index order with shifts 3, 9, 11, 15.
    LM_R1(a, b, c, d, 0, 3);  LM_R1(d, a, b, c, 1, 7);  LM_R1(c, d, a, b, 2, 11);  LM_R1(b, c, d, a, 3, 19);
    LM_R1(a, b, c, d, 4, 3);  LM_R1(d, a, b, c, 5, 7);  LM_R1(c, d, a, b, 6, 11);  LM_R1(b, c, d, a, 7, 19);
    LM_R1(a, b, c, d, 8, 3);  LM_R1(d, a, b, c, 9, 7);  LM_R1(c, d, a, b, 10, 11); LM_R1(b, c, d, a, 11, 19);
    LM_R1(a, b, c, d, 12, 3); LM_R1(d, a, b, c, 13, 7); LM_R1(c, d, a, b, 14, 11); LM_R1(b, c, d, a, 15, 19);

    LM_R2(a, b, c, d, 0, 3);  LM_R2(d, a, b, c, 4, 5);  LM_R2(c, d, a, b, 8, 9);   LM_R2(b, c, d, a, 12, 13);
    LM_R2(a, b, c, d, 1, 3);  LM_R2(d, a, b, c, 5, 5);  LM_R2(c, d, a, b, 9, 9);   LM_R2(b, c, d, a, 13, 13);
    LM_R2(a, b, c, d, 2, 3);  LM_R2(d, a, b, c, 6, 5);  LM_R2(c, d, a, b, 10, 9);  LM_R2(b, c, d, a, 14, 13);
    LM_R2(a, b, c, d, 3, 3);  LM_R2(d, a, b, c, 7, 5);  LM_R2(c, d, a, b, 11, 9);  LM_R2(b, c, d, a, 15, 13);

    LM_R3(a, b, c, d, 0, 3);  LM_R3(d, a, b, c, 8, 9);  LM_R3(c, d, a, b, 4, 11);  LM_R3(b, c, d, a, 12, 15);
    LM_R3(a, b, c, d, 2, 3);  LM_R3(d, a, b, c, 10, 9); LM_R3(c, d, a, b, 6, 11);  LM_R3(b, c, d, a, 14, 15);
    LM_R3(a, b, c, d, 1, 3);  LM_R3(d, a, b, c, 9, 9);  LM_R3(c, d, a, b, 5, 11);  LM_R3(b, c, d, a, 13, 15);
    LM_R3(a, b, c, d, 3, 3);  LM_R3(d, a, b, c, 11, 9); LM_R3(c, d, a, b, 7, 11);  LM_R3(b, c, d, a, 15, 15);

#undef LM_ROTL
#undef LM_F
#undef LM_G
#undef LM_H
#undef LM_R1
#undef LM_R2
#undef LM_R3

    st[0] += a;
    st[1] += b;
    st[2] += c;
    st[3] += d;
}

// MD4 starting state, copied into st by the scalar path and into every lane by the vector one.
const quint32 Md4Init[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};

// The padded end of an input of len bytes: its last len % 64 bytes (at
// rest), 0x80, zeros and the bit length. Returns 64 or 128.
inline size_t md4Tail(const unsigned char *rest, size_t len, unsigned char tail[128])
{
    // E.g. len 100 leaves n = 36 < 56, so one 64-byte tail: 36 bytes, 0x80, 19 zeros and the
    // 8-byte bit length 800; at n = 56 or more the length no longer fits, so the tail takes 128
    // bytes.
    const size_t n = len & 63;
    const size_t tailLen = n < 56 ? 64 : 128;
    std::memcpy(tail, rest, n);
    tail[n] = 0x80;
    std::memset(tail + n + 1, 0, tailLen - n - 1);
    qToLittleEndian<quint64>(quint64(len) << 3, tail + tailLen - 8);
    return tailLen;
}

// MD4 message digest of one input.
class Md4
{
public:
    static void digest(const unsigned char *data, size_t len, unsigned char out[Md4Len])
    {
        quint32 st[4] = {Md4Init[0], Md4Init[1], Md4Init[2], Md4Init[3]};
        // Whole 64-byte chunks are hashed in place; only the remainder is copied, into the padded
        // tail.
        const size_t full = len & ~size_t(63);
        for (size_t i = 0; i < full; i += 64)
            block(st, data + i);
        unsigned char tail[128];
        const size_t tailLen = md4Tail(data + full, len, tail);
        for (size_t i = 0; i < tailLen; i += 64)
            block(st, tail + i);
        // The digest is the four state words in little-endian order, 16 bytes.
        for (int i = 0; i < 4; ++i)
            qToLittleEndian<quint32>(st[i], out + 4 * i);
    }

private:
    static void block(quint32 st[4], const unsigned char *p)
    {
        quint32 x[16];
        for (int i = 0; i < 16; ++i)
            x[i] = qFromLittleEndian<quint32>(p + 4 * i);
        md4Rounds(st, x);
    }
};

#if defined(__GNUC__)
// MD4 of several inputs of one length at once, one input per vector lane.
// Signatures hash many blocks of the block length, and a run of matching
// windows in a delta does too.
#define LM_MD4_LANES 1

// Vector of four 32-bit words: the operators in md4Rounds act lane by lane, so the same template
// hashes four inputs in one pass.
typedef quint32 Md4Vec4 __attribute__((vector_size(16)));
#if defined(__x86_64__) || defined(__i386__)
// Eight lanes; used only inside md4x8, which is built for AVX2.
typedef quint32 Md4Vec8 __attribute__((vector_size(32)));
#endif

template <typename V, int N>
LM_MD4_INLINE void md4LaneChunk(V st[4], const unsigned char *const ptrs[], size_t off)
{
    // Transposes the inputs: word k of lane l's chunk goes into element l of x[k].
    V x[16];
    for (int k = 0; k < 16; ++k)
        for (int l = 0; l < N; ++l)
            x[k][l] = qFromLittleEndian<quint32>(ptrs[l] + off + 4 * k);
    md4Rounds(st, x);
}

template <typename V, int N>
LM_MD4_INLINE void md4Lanes(const unsigned char *const ptrs[], size_t len, unsigned char (*out)[Md4Len])
{
    V st[4];
    for (int i = 0; i < 4; ++i)
        for (int l = 0; l < N; ++l)
            st[i][l] = Md4Init[i];
    const size_t full = len & ~size_t(63);
    for (size_t off = 0; off < full; off += 64)
        md4LaneChunk<V, N>(st, ptrs, off);

    // Inputs share one length, so every lane's tail has the same size and the last tailLen stands
    // for all of them.
    unsigned char tails[N][128];
    const unsigned char *tp[N];
    size_t tailLen = 64;
    for (int l = 0; l < N; ++l) {
        tailLen = md4Tail(ptrs[l] + full, len, tails[l]);
        tp[l] = tails[l];
    }
    for (size_t off = 0; off < tailLen; off += 64)
        md4LaneChunk<V, N>(st, tp, off);
    for (int l = 0; l < N; ++l)
        for (int i = 0; i < 4; ++i)
            qToLittleEndian<quint32>(st[i][l], out[l] + 4 * i);
}

void md4x4(const unsigned char *const ptrs[], size_t len, unsigned char (*out)[Md4Len])
{
    md4Lanes<Md4Vec4, 4>(ptrs, len, out);
}

#if defined(__x86_64__) || defined(__i386__)
// Built with AVX2 enabled for this function alone; digest calls it only when lanes() is 8, which
// needs the processor to report AVX2.
__attribute__((target("avx2"))) void md4x8(const unsigned char *const ptrs[], size_t len,
                                           unsigned char (*out)[Md4Len])
{
    md4Lanes<Md4Vec8, 8>(ptrs, len, out);
}
#endif
#endif // __GNUC__

// MD4 of count inputs of len bytes each, as many at once as the processor takes.
class Md4Batch
{
public:
    static const int MaxLanes = 8;

    static int lanes()
    {
#if defined(LM_MD4_LANES) && (defined(__x86_64__) || defined(__i386__))
        // Asked once, on the first call.
        static const int n = __builtin_cpu_supports("avx2") ? 8 : 4;
        return n;
#elif defined(LM_MD4_LANES)
        return 4;
#else
        return 1;
#endif
    }

    static void digest(const unsigned char *const ptrs[], int count, size_t len, unsigned char (*out)[Md4Len])
    {
        const int n = lanes();
        int i = 0;
#if defined(LM_MD4_LANES)
        // Batches need at least two inputs left; a single last one goes to the scalar loop below.
        // E.g. with 8 lanes, 11 inputs give groups of 8 and 3 (lanes 3 to 7 of the second
        // repeating input 10), while 9 inputs give a group of 8 and one scalar digest.
        while (count - i >= 2) {
            // A short last group repeats its last input in the spare lanes.
            const unsigned char *group[MaxLanes];
            unsigned char res[MaxLanes][Md4Len];
            const int take = std::min(n, count - i);
            for (int l = 0; l < n; ++l)
                group[l] = ptrs[i + std::min(l, take - 1)];
#if defined(__x86_64__) || defined(__i386__)
            if (n == 8)
                md4x8(group, len, res);
            else
#endif
                md4x4(group, len, res);
            // Only the first take results are kept; the rest come from repeated inputs.
            std::memcpy(out[i], res, size_t(take) * Md4Len);
            i += take;
        }
#endif
        for (; i < count; ++i)
            Md4::digest(ptrs[i], len, out[i]);
    }
};

// Rolling weak checksum: every byte counts as its value plus 31; s1 is their
// sum, s2 the sum of the running sums, both modulo 65536 (kept in 32 bits,
// whose wrap-around agrees with that).
struct Rollsum
{
    quint32 s1 = 0;
    quint32 s2 = 0;
    quint32 count = 0;

    // E.g. bytes 1, 2: a = 3 and b = 1 + 3 = 4, so s1 = 3 + 2 * 31 = 65 and s2 = 4 + 3 * 31 = 97,
    // the same as summing 32 and 33 and their running sums 32 and 65.
    void init(const unsigned char *p, int n)
    {
        quint32 a = 0, b = 0;
        int i = 0;
#if defined(__SSE2__)
        // Sixteen bytes a step: b gains 16a plus the bytes weighted 16 down
        // to 1, a gains their sum; lanes are added up at the end.
        const __m128i zero = _mm_setzero_si128();
        const __m128i wlo = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
        const __m128i whi = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
        __m128i va = zero, vb = zero;
        for (; i + 16 <= n; i += 16) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
            // The shift by 4 is the 16a term applied lane by lane, which adds up correctly after
            // the final lane sum; madd multiplies each zero-extended byte by its weight and adds
            // neighbouring pairs into 32-bit lanes, and sad against zero gives the byte sum.
            vb = _mm_add_epi32(vb, _mm_slli_epi32(va, 4));
            vb = _mm_add_epi32(vb, _mm_madd_epi16(_mm_unpacklo_epi8(x, zero), wlo));
            vb = _mm_add_epi32(vb, _mm_madd_epi16(_mm_unpackhi_epi8(x, zero), whi));
            va = _mm_add_epi32(va, _mm_sad_epu8(x, zero));
        }
        alignas(16) quint32 la[4], lb[4];
        _mm_store_si128(reinterpret_cast<__m128i *>(la), va);
        _mm_store_si128(reinterpret_cast<__m128i *>(lb), vb);
        // sad leaves its sums in lanes 0 and 2 with zeros in lanes 1 and 3, so adding all four
        // lanes gives the total.
        a = la[0] + la[1] + la[2] + la[3];
        b = lb[0] + lb[1] + lb[2] + lb[3];
#endif
        // Four bytes a step: b gains 4a plus the bytes weighted 4, 3, 2, 1.
        for (; i + 4 <= n; i += 4) {
            const quint32 c0 = p[i], c1 = p[i + 1], c2 = p[i + 2], c3 = p[i + 3];
            b += 4 * a + 4 * c0 + 3 * c1 + 2 * c2 + c3;
            a += c0 + c1 + c2 + c3;
        }
        for (; i < n; ++i) {
            a += p[i];
            b += a;
        }
        // The 31 per byte is added once here: n times 31 to s1 and 31 times (1 + 2 + ... + n) to
        // s2, worked out in 64 bits before truncation.
        const quint64 nn = quint64(n);
        s1 = a + quint32(nn * CharOffset);
        s2 = b + quint32(nn * (nn + 1) / 2 * CharOffset);
        count = quint32(n);
    }
    // Moves the window one byte: the 31s of out and in cancel in s1, and s2 gains the new s1 while
    // losing out's value plus 31 counted count times, its weight as the first byte.
    void rotate(unsigned char out, unsigned char in)
    {
        s1 += quint32(in) - quint32(out);
        s2 += s1 - count * (quint32(out) + CharOffset);
    }
    // Drops the first byte without taking one in, for the shrinking window at the end: s2 loses
    // that byte's weight, using count before the decrement.
    void rollout(unsigned char out)
    {
        s1 -= quint32(out) + CharOffset;
        s2 -= count * (quint32(out) + CharOffset);
        --count;
    }
    // Packs s2 into the high half and s1 into the low half.
    quint32 digest() const { return ((s2 & 0xffffu) << 16) | (s1 & 0xffffu); }
};

// Folds the two 16-bit halves together for the tag; e.g. weak 0x00610041 gives 0x0041 + 0x0061 =
// 0x00a2.
inline quint16 weakTag(quint32 weak)
{
    return quint16((weak + (weak >> 16)) & 0xffffu);
}

// Grows like the signature's arrays: 8 entries first, then by half.
template <typename T>
void growFor(std::vector<T> &v)
{
    // Reserves only when full, so capacities go 8, 12, 18, 27 as entries are appended.
    if (v.size() < v.capacity())
        return;
    const size_t cap = v.capacity();
    v.reserve(cap < 8 ? 8 : cap + cap / 2);
}

} // namespace

// ---------------------------------------------------------------------------
// LmRsyncSig

LmRsyncSig::LmRsyncSig()
    : m_count(0), m_blockLen(0), m_strongLen(0)
{
}

LmRsyncSig::~LmRsyncSig() = default;

void LmRsyncSig::release()
{
    m_count = 0;
    m_blockLen = 0;
    m_strongLen = 0;
    // Swapping with an empty vector frees the storage, which clear() would keep.
    std::vector<BlockSig>().swap(m_blockSigs);
    m_tagTable.reset();
    m_targets.reset();
    m_targetWeaks.reset();
}

void LmRsyncSig::append(const BlockSig &sig)
{
    growFor(m_blockSigs);
    m_blockSigs.push_back(sig);
    // Keeps m_count equal to the vector size after each append.
    m_count = int(m_blockSigs.size());
}

void LmRsyncSig::buildTargets()
{
    // An empty signature keeps null lookup arrays, which findBlock and LmRsyncDelta::make treat as
    // nothing to match.
    if (m_count == 0)
        return;
    // Counting sort by tag; blocks of one tag stay in block order. The
    // table first counts the blocks of each tag, then serves as the cursor
    // of each tag while they are placed.
    std::unique_ptr<int[]> table(new int[65536]());
    for (int i = 0; i < m_count; ++i)
        ++table[weakTag(m_blockSigs[size_t(i)].weak)];
    // Turns counts into starting positions: e.g. tags with 2, 0 and 3 blocks start at 0, 2 and 2.
    int pos = 0;
    for (int t = 0; t < 65536; ++t) {
        const int n = table[t];
        table[t] = pos;
        pos += n;
    }
    std::unique_ptr<Target[]> targets(new Target[size_t(m_count)]);
    std::unique_ptr<quint32[]> weaks(new quint32[size_t(m_count)]);
    for (int i = 0; i < m_count; ++i) {
        const BlockSig &b = m_blockSigs[size_t(i)];
        const quint16 tag = weakTag(b.weak);
        // The post-increment advances this tag's cursor, so blocks of one tag land in index order.
        const int at = table[tag]++;
        targets[size_t(at)] = Target{tag, b.index};
        weaks[size_t(at)] = b.weak;
    }
    // Now the first position of each tag, -1 where none.
    std::fill(table.get(), table.get() + 65536, -1);
    // Walking backwards leaves each tag's lowest position; since targets are sorted by tag, a
    // tag's blocks run on contiguously from there.
    for (int i = m_count - 1; i >= 0; --i)
        table[targets[size_t(i)].tag] = i;
    m_targets = std::move(targets);
    m_targetWeaks = std::move(weaks);
    m_tagTable = std::move(table);
}

void LmRsyncSig::make(const QByteArray &data, int blockLen, int strongLen)
{
    // Starts from an empty signature, so make discards any earlier blocks.
    release();
    m_blockLen = blockLen > 0 ? blockLen : DefaultBlockLen;
    // Clamped to 16 because MD4 gives no more bytes.
    m_strongLen = strongLen > 0 ? std::min(strongLen, Md4Len) : DefaultStrongLen;

    const unsigned char *p = reinterpret_cast<const unsigned char *>(data.constData());
    const qint64 size = data.size();
    // Rounds up: e.g. 5000 bytes in blocks of 2048 make 3 blocks, the last of 904 bytes.
    const qint64 blocks = (size + m_blockLen - 1) / m_blockLen;
    m_blockSigs.reserve(size_t(blocks));
    // Blocks go through MD4 a group at a time; all but the last are full.
    const int group = Md4Batch::MaxLanes;
    const unsigned char *ptrs[group];
    unsigned char digests[group][Md4Len];
    BlockSig sig;
    for (qint64 first = 0; first < blocks; first += group) {
        const int g = int(std::min<qint64>(group, blocks - first));
        const qint64 lastOff = (first + g - 1) * m_blockLen;
        // Only the final group can hold a short block, as its last member; with 5000 bytes,
        // lastOff is 4096, so full is 2.
        const bool shortLast = size - lastOff < m_blockLen;
        const int full = shortLast ? g - 1 : g;
        for (int k = 0; k < g; ++k)
            ptrs[k] = p + (first + k) * m_blockLen;
        // Batched inputs must share one length, so the short block is hashed alone on the next
        // line.
        Md4Batch::digest(ptrs, full, size_t(m_blockLen), digests);
        if (shortLast)
            Md4::digest(ptrs[g - 1], size_t(size - lastOff), digests[g - 1]);
        for (int k = 0; k < g; ++k) {
            const qint64 off = (first + k) * m_blockLen;
            Rollsum rs;
            // Each weak sum covers the block's true length, shorter for a short last block.
            rs.init(ptrs[k], int(std::min<qint64>(m_blockLen, size - off)));
            sig.index = int(first + k);
            sig.weak = rs.digest();
            std::memcpy(sig.strong, digests[k], Md4Len);
            m_blockSigs.push_back(sig);
        }
    }
    // Empty data leaves no blocks, and buildTargets then leaves the lookup arrays null.
    m_count = int(m_blockSigs.size());
    buildTargets();
}

bool LmRsyncSig::searchForBlock(unsigned int weak, const char *data, int len, int *offset) const
{
    // findBlock calls this only once some weak sum is equal, so most windows never reach MD4.
    return findBlock(weak, len, offset, [&](unsigned char *digest) {
        Md4::digest(reinterpret_cast<const unsigned char *>(data), size_t(len), digest);
    });
}

template <typename DigestFn>
bool LmRsyncSig::findBlock(quint32 weak, int len, int *offset, DigestFn windowDigest) const
{
    // A signature without blocks has no tag table; a window longer than a block or empty cannot
    // match.
    if (!m_tagTable || len <= 0 || len > m_blockLen)
        return false;
    const quint16 tag = weakTag(weak);
    // First target position of this tag, or -1 when no block has it.
    const int first = m_tagTable[tag];
    if (first < 0)
        return false;
    unsigned char digest[Md4Len];
    bool haveDigest = false;
    // The walk reads only the weak sums kept beside the targets (the tag
    // follows from the weak sum); the block itself only on an equal one.
    const quint32 *weaks = m_targetWeaks.get();
    // Targets of one tag are contiguous from first, so the walk stops at the first target with
    // another tag or at the end.
    for (int i = first; i < m_count && weakTag(weaks[i]) == tag; ++i) {
        if (weaks[i] != weak)
            continue;
        const BlockSig &b = m_blockSigs[size_t(m_targets[size_t(i)].index)];
        // Only the last block can be shorter than the block length.
        if (len != m_blockLen && b.index != m_count - 1)
            continue;
        // The window's digest is taken at most once per lookup, however many blocks share its weak
        // sum.
        if (!haveDigest) {
            windowDigest(digest);
            haveDigest = true;
        }
        // Only the first m_strongLen bytes are compared, the part that write and read keep.
        if (std::memcmp(digest, b.strong, size_t(m_strongLen)) != 0)
            continue;
        // Worked out in 64 bits, so a large index times the block length cannot overflow.
        const qint64 off = qint64(m_blockLen) * b.index;
        if (off > INT_MAX)
            continue; // no old data that large can exist
        // offset may be null when only the yes or no is wanted.
        if (offset)
            *offset = int(off);
        return true;
    }
    return false;
}

void LmRsyncSig::write(QDataStream &out) const
{
    // Layout: magic, block length, strong length, count, then for each block a 32-bit weak sum and
    // m_strongLen raw digest bytes.
    out << qint32(SigMagic) << qint32(m_blockLen) << qint32(m_strongLen) << qint32(m_count);
    for (int i = 0; i < m_count; ++i) {
        const BlockSig &b = m_blockSigs[size_t(i)];
        out << quint32(b.weak);
        // Block indices are not written; read numbers blocks by their order.
        out.writeRawData(reinterpret_cast<const char *>(b.strong), m_strongLen);
    }
}

bool LmRsyncSig::read(QDataStream &in)
{
    qint32 magic = 0;
    in >> magic;
    if (in.status() != QDataStream::Ok || magic != SigMagic) {
        qWarning() << "invalid magic:" << magic;
        return false;
    }
    qint32 blockLen = 0;
    in >> blockLen;
    if (in.status() != QDataStream::Ok || blockLen <= 0) {
        qWarning() << "invalid block length:" << blockLen;
        return false;
    }
    // A strong length of 0 would make every weak hit a match.
    qint32 strongLen = 0;
    in >> strongLen;
    if (in.status() != QDataStream::Ok || strongLen < 1 || strongLen > Md4Len) {
        qWarning() << "invalid strong length:" << strongLen;
        return false;
    }
    qint32 count = -1;
    in >> count;
    if (in.status() != QDataStream::Ok || count < 0) {
        qWarning() << "invalid block count:" << count;
        return false;
    }

    // Failures before this point leave the current signature untouched; from here on a failure
    // leaves it empty.
    release();
    // The count is not trusted for allocation: the array grows with the
    // blocks actually read.
    bool ok = true;
    BlockSig sig;
    for (qint32 i = 0; i < count; ++i) {
        quint32 weak = 0;
        in >> weak;
        if (in.status() != QDataStream::Ok) {
            qWarning() << "invalid weak sum:" << in.status();
            ok = false;
            break;
        }
        sig.index = i;
        sig.weak = weak;
        // Bytes past strongLen stay zero; findBlock compares only the first m_strongLen.
        std::memset(sig.strong, 0, sizeof(sig.strong));
        if (in.readRawData(reinterpret_cast<char *>(sig.strong), strongLen) != strongLen) {
            qWarning() << "invalid strong sum:" << in.status();
            ok = false;
            break;
        }
        append(sig);
    }
    if (!ok) {
        release();
        return false;
    }
    // Set after the loop because release() zeroed them.
    m_blockLen = blockLen;
    m_strongLen = strongLen;
    buildTargets();
    return true;
}

QDataStream &operator<<(QDataStream &out, const LmRsyncSig &sig)
{
    sig.write(out);
    return out;
}

QDataStream &operator>>(QDataStream &in, LmRsyncSig &sig)
{
    sig.read(in);
    return in;
}

// ---------------------------------------------------------------------------
// LmRsyncDelta

LmRsyncDelta::LmRsyncDelta()
    : m_count(0)
{
}

LmRsyncDelta::~LmRsyncDelta() = default;

void LmRsyncDelta::release()
{
    m_count = 0;
    // Leaves m_data alone: make replaces it and read clears it itself.
    std::vector<Delta>().swap(m_deltas);
}

void LmRsyncDelta::append(Cmd cmd, int offset, int length)
{
    growFor(m_deltas);
    m_deltas.push_back(Delta{cmd, offset, length});
    // Keeps m_count equal to the vector size after each append.
    m_count = int(m_deltas.size());
}

void LmRsyncDelta::make(const LmRsyncSig &sig, const QByteArray &newData)
{
    release();
    // Literal commands hold only offsets into m_data, which write copies the bytes from.
    m_data = newData;
    const qint64 N = newData.size();
    // Empty input gives no commands at all.
    if (N == 0)
        return;
    const qint64 L = sig.blockLen();
    const int *tags = sig.tagTable();
    // Without blocks or a tag table the whole input is a single literal.
    if (sig.count() == 0 || L <= 0 || !tags) {
        append(Literal, 0, int(N));
        return;
    }

    const unsigned char *p = reinterpret_cast<const unsigned char *>(newData.constData());
    qint64 pos = 0;
    qint64 literalStart = 0;
    bool runOpen = false;
    qint64 runOffset = 0;
    qint64 runLength = 0;

    auto emitRun = [&] {
        append(Copy, int(runOffset), int(runLength));
        runOpen = false;
    };
    // A window at pos of n bytes matched the old block at o.
    auto matched = [&](qint64 o, qint64 n) {
        // Starting a run first flushes the literal bytes since literalStart; while a run is open,
        // literalStart follows pos so that nothing is emitted twice.
        if (!runOpen) {
            if (pos > literalStart)
                append(Literal, int(literalStart), int(pos - literalStart));
            literalStart = pos;
            runOpen = true;
            runOffset = o;
            runLength = n;
        } else if (o == runOffset + runLength) {
            runLength += n;
        } else {
            // A match elsewhere in the old data closes the run and opens a new one, with no
            // literal between them.
            emitRun();
            literalStart = pos;
            runOpen = true;
            runOffset = o;
            runLength = n;
        }
    };
    // While windows keep matching, the next ones are likely to match as
    // well: their digests are then taken a group at a time, ahead.
    bool streak = false;
    qint64 aheadPos = -1;
    int aheadCount = 0;
    unsigned char ahead[Md4Batch::MaxLanes][Md4Len];
    const int lanes = Md4Batch::lanes();
    auto windowDigest = [&](qint64 n, unsigned char *digest) {
        // A full window at aheadPos + j * L with j < aheadCount already has its digest in
        // ahead[j]; e.g. with aheadPos 0, L 2048 and aheadCount 4, pos 6144 reuses ahead[3], while
        // pos 8192 starts a new batch.
        if (n == L && aheadPos >= 0 && pos >= aheadPos && (pos - aheadPos) % L == 0
            && (pos - aheadPos) / L < aheadCount) {
            std::memcpy(digest, ahead[(pos - aheadPos) / L], Md4Len);
            return;
        }
        // Batches only a full window during a streak, and only as many whole blocks as remain in
        // the data.
        const int k = n == L && streak ? int(std::min<qint64>(lanes, (N - pos) / L)) : 1;
        if (k < 2) {
            Md4::digest(p + pos, size_t(n), digest);
            return;
        }
        const unsigned char *ptrs[Md4Batch::MaxLanes];
        for (int i = 0; i < k; ++i)
            ptrs[i] = p + pos + i * L;
        Md4Batch::digest(ptrs, k, size_t(L), ahead);
        // Records where the batch starts, so later windows at multiples of L can reuse it.
        aheadPos = pos;
        aheadCount = k;
        std::memcpy(digest, ahead[0], Md4Len);
    };
    // Most windows of unrelated data have a weak sum no block has: a bit
    // per hashed weak sum (about eight bits per block) rules them out in
    // one look, before the tag table and the targets are touched.
    int filterBits = 10;
    // Grows the filter to about eight bits per block, between 2^10 and 2^23; e.g. 1000 blocks need
    // 8000 bits, so 13 bits (8192).
    while (filterBits < 23 && (qint64(1) << filterBits) < qint64(sig.count()) * 8)
        ++filterBits;
    std::vector<quint32> filter(size_t(1) << (filterBits - 5), 0u);
    // Keeps the top filterBits bits of the product as the bit index.
    auto filterHash = [filterBits](quint32 weak) { return (weak * 0x9e3779b1u) >> (32 - filterBits); };
    for (int i = 0; i < sig.count(); ++i) {
        const quint32 h = filterHash(sig.blockSigs()[i].weak);
        filter[h >> 5] |= 1u << (h & 31);
    }

    auto lookup = [&](const Rollsum &rs, qint64 n, int *o) {
        const quint32 weak = rs.digest();
        const quint32 h = filterHash(weak);
        // A clear filter bit or an unused tag means no block has this weak sum, so the lookup
        // stops without any MD4.
        if (!(filter[h >> 5] & (1u << (h & 31))) || tags[weakTag(weak)] < 0) {
            streak = false;
            return false;
        }
        // A hit keeps the streak going, so the next full window may be hashed in a batch.
        streak = sig.findBlock(weak, int(n), o, [&](unsigned char *digest) { windowDigest(n, digest); });
        return streak;
    };

    // The first window is the whole data when that is shorter than a block.
    qint64 n = std::min(L, N);
    Rollsum rs;
    rs.init(p, int(n));

    // Full windows with at least one byte after them.
    while (pos + L < N) {
        int o = 0;
        // On a hit the window jumps past the matched bytes and its sum starts over, since the next
        // window shares none of them.
        if (lookup(rs, n, &o)) {
            matched(o, n);
            pos += n;
            n = std::min(L, N - pos);
            rs.init(p + pos, int(n));
            continue;
        }
        // Within this loop n equals L and pos + L < N, so p[pos + n] lies inside the data.
        rs.rotate(p[pos], p[pos + n]);
        // A miss ends any open run; the byte at pos is the first one it does not cover, so the
        // next literal starts there.
        if (runOpen) {
            emitRun();
            literalStart = pos;
        }
        ++pos;
    }
    // The window now ends at the end of the data and shrinks.
    while (pos < N) {
        int o = 0;
        // Here the window ends at N, so a hit covers everything that is left.
        if (lookup(rs, n, &o)) {
            matched(o, n);
            pos += n;
            break;
        }
        // Drops the first byte: the window still ends at N, only shorter.
        rs.rollout(p[pos]);
        --n;
        if (runOpen) {
            emitRun();
            literalStart = pos;
        }
        ++pos;
    }
    // Flushes whatever is still pending: an open run, or a literal up to the end.
    if (runOpen)
        emitRun();
    else if (N > literalStart)
        append(Literal, int(literalStart), int(N - literalStart));
}

void LmRsyncDelta::write(QDataStream &out) const
{
    // Layout: magic, count, then per command a byte; Copy adds offset and length, Literal adds its
    // length and its bytes.
    out << qint32(DeltaMagic) << qint32(m_count);
    for (int i = 0; i < m_count; ++i) {
        const Delta &d = m_deltas[size_t(i)];
        out << qint8(d.cmd);
        if (d.cmd == Copy) {
            out << qint32(d.offset) << qint32(d.length);
        } else {
            // Literal offsets are not written: read rebuilds them as positions in its own data
            // buffer.
            out << qint32(d.length);
            out.writeRawData(m_data.constData() + d.offset, d.length);
        }
    }
}

bool LmRsyncDelta::read(QDataStream &in)
{
    qint32 magic = 0;
    in >> magic;
    if (in.status() != QDataStream::Ok || magic != DeltaMagic) {
        qWarning() << "invalid magic:" << magic;
        return false;
    }
    qint32 count = -1;
    in >> count;
    if (in.status() != QDataStream::Ok || count < 0) {
        qWarning() << "invalid delta count:" << count;
        return false;
    }

    // Once the header is valid, the old commands and data are dropped even if the body fails
    // later.
    release();
    m_data = QByteArray();
    QIODevice *dev = in.device();
    bool ok = true;
    // The branch for an unknown command clears ok without a break, so this condition ends the
    // loop.
    for (qint32 i = 0; i < count && ok; ++i) {
        qint8 cmd = 0;
        in >> cmd;
        if (in.status() != QDataStream::Ok) {
            qWarning() << "invalid delta:" << in.status();
            ok = false;
            break;
        }
        if (cmd == Copy) {
            qint32 offset = 0, length = 0;
            in >> offset >> length;
            if (in.status() != QDataStream::Ok) {
                qWarning() << "invalid delta 0:" << in.status();
                ok = false;
                break;
            }
            append(Copy, offset, length);
        } else if (cmd == Literal) {
            qint32 length = 0;
            in >> length;
            if (in.status() != QDataStream::Ok) {
                qWarning() << "invalid literal delta:" << in.status();
                ok = false;
                break;
            }
            // Empty or negative literals are rejected, and the running total of literal bytes must
            // stay within MaxDeltaData.
            if (length <= 0 || m_data.size() + qint64(length) > MaxDeltaData) {
                qWarning() << "invalid literal len:" << length;
                ok = false;
                break;
            }
            // Nothing is allocated for bytes the stream does not hold.
            if (dev && !dev->isSequential() && dev->bytesAvailable() < length) {
                qWarning() << "invalid literal data:" << QDataStream::ReadPastEnd;
                ok = false;
                break;
            }
            const int offset = m_data.size();
            // E.g. a literal of 2.5 MiB is read as chunks of 1 MiB, 1 MiB and 0.5 MiB.
            int left = length;
            while (left > 0) {
                const int chunk = std::min(left, LiteralChunk);
                const int at = m_data.size();
                m_data.resize(at + chunk);
                const int got = in.readRawData(m_data.data() + at, chunk);
                if (got != chunk) {
                    // Keeps only the bytes actually read; the whole buffer is dropped below
                    // anyway.
                    m_data.resize(at + std::max(got, 0));
                    qWarning() << "invalid literal data:" << in.status();
                    ok = false;
                    break;
                }
                left -= chunk;
            }
            // offset is where this literal starts in m_data.
            if (ok)
                append(Literal, offset, length);
        } else {
            qWarning() << "invalid delta cmd:" << int(cmd);
            ok = false;
        }
    }
    if (!ok) {
        release();
        m_data = QByteArray();
        return false;
    }
    return true;
}

bool LmRsyncDelta::patch(const QByteArray &oldData, QDataStream &out) const
{
    // Check every command first, so that a bad one leaves out untouched.
    for (int i = 0; i < m_count; ++i) {
        const Delta &d = m_deltas[size_t(i)];
        // The end is worked out in 64 bits, so offset + length cannot overflow.
        const qint64 end = qint64(d.offset) + d.length;
        if (d.cmd == Copy) {
            if (d.offset < 0 || d.length < 0 || end > oldData.size()) {
                qWarning() << "copy outside the old data:" << i << d.offset << d.length << oldData.size();
                return false;
            }
        } else if (d.offset < 0 || d.length < 0 || end > m_data.size()) {
            qWarning() << "literal outside the delta data:" << i << d.offset << d.length << m_data.size();
            return false;
        }
    }
    for (int i = 0; i < m_count; ++i) {
        const Delta &d = m_deltas[size_t(i)];
        // Copy reads from the old data, Literal from the delta's own bytes.
        const char *src = (d.cmd == Copy ? oldData.constData() : m_data.constData()) + d.offset;
        // A failed write stops here; the bytes of earlier commands are already in out.
        if (d.length > 0 && out.writeRawData(src, d.length) != d.length) {
            qWarning() << "write failed:" << out.status();
            return false;
        }
    }
    return true;
}

QDataStream &operator<<(QDataStream &out, const LmRsyncDelta &delta)
{
    delta.write(out);
    return out;
}

QDataStream &operator>>(QDataStream &in, LmRsyncDelta &delta)
{
    delta.read(in);
    return in;
}

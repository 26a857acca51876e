#include "lminflate64.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

// The decoder keeps a buffer of its own that serves as the sliding window:
// the last 64 KiB stay in front of the write position. While next_out has
// room for the longest match and then some, compressed blocks decode
// straight into it, matches reaching back before this stretch of output
// copy from the buffer, and the stretch's end is kept in the buffer when it
// stops. Otherwise symbols decode into the buffer, a match copies within
// it, and decoded bytes are handed to next_out as space allows. One symbol
// is decoded only when every bit it needs is in the bit buffer, so the
// stream can stop and resume between any two bytes of input or output.

namespace {

// Table entry operations.
enum : uint8_t {
    OpLit = 0x00,  // literal byte (or code-length symbol) in val
    OpBase = 0x20, // length or distance base in val; low 5 bits: extra bits
    OpEob = 0x40,  // end of block
    OpSub = 0x60,  // val: offset of a subtable; low 5 bits: its index bits
    OpBad = 0x80   // invalid code
};

struct Code
{
    uint16_t val;
    uint8_t bits; // bits of the whole code
    uint8_t op;
};

enum Kind { Codes, Lens, Dists };

const unsigned LenRoot = 10;
const unsigned DistRoot = 8;
const unsigned CodeRoot = 7;
const unsigned LenTableSize = (1u << LenRoot) + 288 * (1u << (15 - LenRoot));
const unsigned DistTableSize = (1u << DistRoot) + 32 * (1u << (15 - DistRoot));
const unsigned CodeTableSize = 1u << CodeRoot;

const unsigned Keep = 65536;     // history kept when the buffer slides
// Room for new output between slides: small at first, so that short
// streams stay cheap, larger once a stream has shown itself long.
const unsigned FirstWork = 1u << 16;
const unsigned Work = 1u << 20;
const unsigned MaxMatch = 65538; // longest match (Deflate64)
const unsigned Slack = 32; // wide copies may run this far past a match
const unsigned LongCopy = 1024; // longer matches clear of their source: memcpy
const unsigned OverlapCopy = 64; // longer matches over their source: doubling pieces
// Room beyond the longest match and Slack that makes decoding straight
// into next_out worth its bookkeeping.
const unsigned DirectMin = 256;

const uint16_t lenBase[29] = {3,  4,  5,  6,  7,  8,  9,  10,  11,  13,  15,  17,  19,  23, 27,
                              31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const uint8_t lenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                              2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const uint16_t distBase[32] = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
                               49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
                               2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
const uint8_t distExtra[32] = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
                               7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};

const uint8_t codeOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// What symbol s of a table of the given kind means.
Code meaning(Kind kind, bool d64, unsigned s)
{
    if (kind == Codes)
        return {uint16_t(s), 0, OpLit};
    if (kind == Lens) {
        if (s < 256)
            return {uint16_t(s), 0, OpLit};
        if (s == 256)
            return {0, 0, OpEob};
        if (s < 285)
            return {lenBase[s - 257], 0, uint8_t(OpBase | lenExtra[s - 257])};
        if (s == 285)
            return d64 ? Code{3, 0, uint8_t(OpBase | 16)} : Code{258, 0, OpBase};
        return {0, 0, OpBad};
    }
    if (s < 30 || (d64 && s < 32))
        return {distBase[s], 0, uint8_t(OpBase | distExtra[s])};
    return {0, 0, OpBad};
}

// Builds a two-level decoding table for the code lengths lens[0..n).
// Fails for an over-subscribed set and for an incomplete one, except a
// single code of length 1 in a literal/length or distance table.
bool buildTable(Kind kind, bool d64, const uint16_t *lens, unsigned n, unsigned root,
                Code *table, unsigned cap)
{
    unsigned count[16] = {0};
    for (unsigned i = 0; i < n; ++i)
        ++count[lens[i]];
    count[0] = 0;
    unsigned maxLen = 15;
    while (maxLen > 0 && count[maxLen] == 0)
        --maxLen;
    const Code bad = {0, uint8_t(root), OpBad};
    for (unsigned i = 0; i < (1u << root); ++i)
        table[i] = bad;
    if (maxLen == 0)
        return kind != Codes; // no codes at all: every lookup is invalid
    int left = 1;
    for (unsigned len = 1; len <= 15; ++len) {
        left <<= 1;
        left -= int(count[len]);
        if (left < 0)
            return false;
    }
    if (left > 0 && (kind == Codes || maxLen != 1))
        return false;

    unsigned next[16];
    unsigned code = 0;
    for (unsigned len = 1; len <= 15; ++len) {
        code = (code + count[len - 1]) << 1;
        next[len] = code;
    }
    const unsigned rootMask = (1u << root) - 1;
    const unsigned subBits = maxLen > root ? maxLen - root : 0;
    unsigned used = 1u << root;
    for (unsigned s = 0; s < n; ++s) {
        const unsigned len = lens[s];
        if (len == 0)
            continue;
        unsigned c = next[len]++;
        unsigned r = 0; // codes are sent from their first bit: reverse them
        for (unsigned i = 0; i < len; ++i) {
            r = (r << 1) | (c & 1);
            c >>= 1;
        }
        Code e = meaning(kind, d64, s);
        e.bits = uint8_t(len);
        if (len <= root) {
            for (unsigned k = r; k <= rootMask; k += 1u << len)
                table[k] = e;
        } else {
            Code &link = table[r & rootMask];
            if (link.op != (OpSub | subBits)) {
                if (used + (1u << subBits) > cap)
                    return false;
                link = {uint16_t(used), uint8_t(root), uint8_t(OpSub | subBits)};
                const Code subBad = {0, uint8_t(root + subBits), OpBad};
                for (unsigned k = 0; k < (1u << subBits); ++k)
                    table[used + k] = subBad;
                used += 1u << subBits;
            }
            Code *sub = table + link.val;
            for (unsigned k = r >> root; k < (1u << subBits); k += 1u << (len - root))
                sub[k] = e;
        }
    }
    return true;
}

struct FixedTables
{
    Code len[LenTableSize];
    Code dist[DistTableSize];
    explicit FixedTables(bool d64)
    {
        uint16_t lens[288];
        for (unsigned i = 0; i < 288; ++i)
            lens[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
        buildTable(Lens, d64, lens, 288, LenRoot, len, LenTableSize);
        for (unsigned i = 0; i < 32; ++i)
            lens[i] = 5;
        buildTable(Dists, d64, lens, 32, DistRoot, dist, DistTableSize);
    }
};

const FixedTables &fixedTables(bool d64)
{
    static const FixedTables deflate(false);
    static const FixedTables deflate64(true);
    return d64 ? deflate64 : deflate;
}

// Copies a match in pieces of Step bytes (at most the distance), running
// up to Step - 1 bytes past its end; returns the match's end.
template <unsigned Step>
inline unsigned char *copyWide(unsigned char *out, const unsigned char *src, unsigned len)
{
    unsigned char *const end = out + len;
    do {
        std::memcpy(out, src, Step);
        out += Step;
        src += Step;
    } while (out < end);
    return end;
}

// Copies a match of len bytes from dist bytes back (dist >= 1), writing at
// most Slack bytes past its end; returns the match's end.
inline unsigned char *copyMatch(unsigned char *out, unsigned dist, unsigned len)
{
    const unsigned char *src = out - dist;
    if (dist >= len && len > LongCopy) { // source and target apart
        std::memcpy(out, src, len);
        return out + len;
    }
    if (dist < len && dist > 1 && len >= OverlapCopy) {
        // A long overlapping copy repeats the source's first dist bytes:
        // copy them, then pieces that start a whole number of periods
        // after the source and reach no further back than it, doubling.
        std::memcpy(out, src, dist);
        unsigned done = dist;
        while (done < len) {
            const unsigned n = len - done < done + dist ? len - done : done + dist;
            std::memcpy(out + done, src, n);
            done += n;
        }
        return out + len;
    }
    if (dist >= 16)
        return copyWide<16>(out, src, len);
    if (dist >= 8)
        return copyWide<8>(out, src, len);
    if (dist == 1) {
        std::memset(out, out[-1], len);
        return out + len;
    }
    // A short period: the first bytes one at a time, then 8 at a time from
    // a whole number of periods back, at least 8 bytes.
    const unsigned period = dist * ((8 + dist - 1) / dist);
    const unsigned head = period - dist < len ? period - dist : len;
    for (unsigned i = 0; i < head; ++i)
        out[i] = src[i];
    if (head == len)
        return out + len;
    return copyWide<8>(out + head, out + head - period, len - head);
}

enum Mode { Head, StoredLen, Copy, Table, LenLens, CodeLens, Len, Dist, Done, Bad };

struct State
{
    z_streamp strm;
    int mode;
    bool last;
    bool d64;
    unsigned wsize;
    uint64_t hold;
    unsigned bits;
    unsigned length; // stored bytes left, or a match length awaiting its distance
    unsigned nlen, ndist, ncode, have;
    const Code *lcode;
    const Code *dcode;
    unsigned char *buf;
    unsigned work; // buf holds Keep + work + MaxMatch + Slack bytes
    unsigned wpos; // end of decoded bytes in buf
    unsigned rpos; // first byte not yet handed to next_out
    uint16_t codeLens[19];
    uint16_t lens[320];
    Code codeTable[CodeTableSize];
    Code lenTable[LenTableSize];
    Code distTable[DistTableSize];
};

// Appends n bytes of output written outside the buffer to its history,
// keeping at least the last Keep bytes; everything is handed over.
void keepHistory(State *s, const unsigned char *from, unsigned n)
{
    if (n >= Keep) {
        std::memcpy(s->buf, from + n - Keep, Keep);
        s->wpos = Keep;
    } else {
        if (s->wpos + n > Keep + s->work) { // then wpos > Keep
            std::memmove(s->buf, s->buf + s->wpos - Keep, Keep);
            s->wpos = Keep;
        }
        std::memcpy(s->buf + s->wpos, from, n);
        s->wpos += n;
    }
    s->rpos = s->wpos;
}

void *allocate(z_streamp strm, size_t size)
{
    if (strm->zalloc)
        return strm->zalloc(strm->opaque, 1, uInt(size));
    return std::malloc(size);
}

void release(z_streamp strm, void *p)
{
    if (!p)
        return;
    if (strm->zfree)
        strm->zfree(strm->opaque, p);
    else
        std::free(p);
}

State *stateOf(z_streamp strm)
{
    if (!strm || !strm->state)
        return nullptr;
    State *s = reinterpret_cast<State *>(strm->state);
    return s->strm == strm ? s : nullptr;
}

} // namespace

int lm_inflateReset(z_streamp strm)
{
    State *s = stateOf(strm);
    if (!s)
        return Z_STREAM_ERROR;
    strm->total_in = strm->total_out = 0;
    strm->msg = Z_NULL;
    strm->adler = 0;
    s->mode = Head;
    s->last = false;
    s->hold = 0;
    s->bits = 0;
    s->length = 0;
    s->lcode = s->dcode = nullptr;
    s->wpos = s->rpos = 0;
    return Z_OK;
}

int lm_inflateReset2(z_streamp strm, int windowBits)
{
    State *s = stateOf(strm);
    if (!s)
        return Z_STREAM_ERROR;
    // Raw streams only: -8 to -15 Deflate, -16 Deflate64.
    if (windowBits > -8 || windowBits < -16)
        return Z_STREAM_ERROR;
    s->d64 = windowBits == -16;
    s->wsize = 1u << -windowBits;
    return lm_inflateReset(strm);
}

int lm_inflateInit2_(z_streamp strm, int windowBits, const char *version, int streamSize)
{
    if (!version || version[0] != '1' || streamSize != int(sizeof(z_stream)))
        return Z_VERSION_ERROR;
    if (!strm)
        return Z_STREAM_ERROR;
    strm->msg = Z_NULL;
    State *s = static_cast<State *>(allocate(strm, sizeof(State)));
    if (!s)
        return Z_MEM_ERROR;
    s->strm = strm;
    s->buf = nullptr;
    strm->state = reinterpret_cast<internal_state *>(s);
    const int ret = lm_inflateReset2(strm, windowBits);
    if (ret != Z_OK) {
        release(strm, s);
        strm->state = Z_NULL;
    }
    return ret;
}

int lm_inflateEnd(z_streamp strm)
{
    State *s = stateOf(strm);
    if (!s)
        return Z_STREAM_ERROR;
    release(strm, s->buf);
    release(strm, s);
    strm->state = Z_NULL;
    return Z_OK;
}

int lm_inflate(z_streamp strm, int flush)
{
    State *s = stateOf(strm);
    if (!s || !strm->next_out || (!strm->next_in && strm->avail_in != 0))
        return Z_STREAM_ERROR;
    if (!s->buf && s->mode != Bad) {
        s->buf = static_cast<unsigned char *>(allocate(strm, Keep + FirstWork + MaxMatch + Slack));
        s->work = FirstWork;
        if (!s->buf)
            return Z_MEM_ERROR;
    }

    const unsigned char *in = strm->next_in;
    const unsigned char *const inStart = in;
    unsigned availIn = strm->avail_in;
    unsigned char *next = strm->next_out;
    unsigned availOut = strm->avail_out;
    uint64_t hold = s->hold;
    unsigned bits = s->bits;
    unsigned len = s->length;
    unsigned char *buf = s->buf;
    unsigned char *limit = buf ? buf + Keep + s->work : nullptr;
    unsigned char *out = buf ? buf + s->wpos : nullptr;
    const Code *lcode = s->lcode;
    const Code *dcode = s->dcode;
    const unsigned lmask = (1u << LenRoot) - 1;
    const unsigned dmask = (1u << DistRoot) - 1;
    const unsigned directRoom = (s->d64 ? MaxMatch : 258) + Slack + DirectMin;
    // Where symbols stop decoding, the start of the output that out is in
    // (the buffer, or next_out while decoding into it) and, in the latter
    // case, the buffer's history before it.
    unsigned char *stop = limit;
    unsigned char *base = buf;
    unsigned histLen = 0;
    bool direct = false;
    bool needInput = false;
    int ret = Z_OK;
    Code e;
    unsigned extra, dist;

#define PULLBYTE()                                                                               \
    do {                                                                                         \
        if (!availIn)                                                                            \
            goto starved;                                                                        \
        hold |= uint64_t(*in++) << bits;                                                         \
        --availIn;                                                                               \
        bits += 8;                                                                               \
    } while (0)
#define NEEDBITS(n)                                                                              \
    do {                                                                                         \
        while (bits < unsigned(n))                                                               \
            PULLBYTE();                                                                          \
    } while (0)
#define DROPBITS(n)                                                                              \
    do {                                                                                         \
        hold >>= (n);                                                                            \
        bits -= unsigned(n);                                                                     \
    } while (0)
    // Ends a stretch of output: next_out moves past what went straight into
    // it, which becomes the buffer's history.
#define SAVEOUT()                                                                                \
    do {                                                                                         \
        if (direct) {                                                                            \
            const unsigned n = unsigned(out - next);                                             \
            keepHistory(s, next, n);                                                             \
            next = out;                                                                          \
            availOut -= n;                                                                       \
            direct = false;                                                                      \
            base = buf;                                                                          \
            histLen = 0;                                                                         \
            out = buf + s->wpos;                                                                 \
        } else if (out) {                                                                        \
            s->wpos = unsigned(out - buf);                                                       \
        }                                                                                        \
    } while (0)
#define FAIL(text)                                                                               \
    do {                                                                                         \
        strm->msg = const_cast<char *>(text);                                                    \
        s->mode = Bad;                                                                           \
        goto paused;                                                                             \
    } while (0)

    // Tops the bit buffer up to at least 57 bits while input lasts. The
    // wide load also places the following bytes above the counted bits;
    // they are the same bytes a later top-up would place there.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define REFILL()                                                                                 \
    do {                                                                                         \
        if (bits <= 56) {                                                                        \
            if (availIn >= 8) {                                                                  \
                uint64_t v;                                                                      \
                std::memcpy(&v, in, 8);                                                          \
                hold |= v << bits;                                                               \
                const unsigned taken = (63 - bits) >> 3;                                         \
                in += taken;                                                                     \
                availIn -= taken;                                                                \
                bits |= 56;                                                                      \
            } else {                                                                             \
                while (bits <= 56 && availIn) {                                                  \
                    hold |= uint64_t(*in++) << bits;                                             \
                    --availIn;                                                                   \
                    bits += 8;                                                                   \
                }                                                                                \
            }                                                                                    \
        }                                                                                        \
    } while (0)
#else
#define REFILL()                                                                                 \
    do {                                                                                         \
        while (bits <= 56 && availIn) {                                                          \
            hold |= uint64_t(*in++) << bits;                                                     \
            --availIn;                                                                           \
            bits += 8;                                                                           \
        }                                                                                        \
    } while (0)
#endif

    for (;;) {
        if (s->mode == Bad) {
            ret = Z_DATA_ERROR;
            break;
        }
        if (s->rpos < s->wpos && availOut) {
            unsigned n = s->wpos - s->rpos;
            if (n > availOut)
                n = availOut;
            std::memcpy(next, buf + s->rpos, n);
            next += n;
            availOut -= n;
            s->rpos += n;
        }
        if (s->rpos < s->wpos || needInput)
            break;
        if (s->mode == Done) {
            ret = Z_STREAM_END;
            break;
        }
        if (s->wpos >= Keep + s->work) { // everything handed over: slide the window
            unsigned char *bigger = nullptr;
            if (s->work < Work)
                bigger = static_cast<unsigned char *>(allocate(strm, Keep + Work + MaxMatch + Slack));
            if (bigger) {
                std::memcpy(bigger, buf + s->wpos - Keep, Keep);
                release(strm, buf);
                s->buf = buf = bigger;
                s->work = Work;
                limit = buf + Keep + Work;
            } else {
                std::memmove(buf, buf + s->wpos - Keep, Keep);
            }
            s->wpos = s->rpos = Keep;
            out = buf + Keep;
        }

        switch (s->mode) {
        case Head:
            NEEDBITS(3);
            s->last = hold & 1;
            switch ((hold >> 1) & 3) {
            case 0:
                DROPBITS(3);
                DROPBITS(bits & 7);
                s->mode = StoredLen;
                break;
            case 1:
                DROPBITS(3);
                lcode = fixedTables(s->d64).len;
                dcode = fixedTables(s->d64).dist;
                s->mode = Len;
                break;
            case 2:
                DROPBITS(3);
                s->mode = Table;
                break;
            default:
                DROPBITS(3);
                FAIL("invalid block type");
            }
            break;

        case StoredLen:
            NEEDBITS(32);
            if ((hold & 0xffff) != ((~hold >> 16) & 0xffff))
                FAIL("invalid stored block lengths");
            len = unsigned(hold & 0xffff);
            DROPBITS(32);
            s->mode = Copy;
            break;

        case Copy:
            if (direct)
                SAVEOUT(); // stored bytes go through the buffer
            while (len) {
                if (out >= limit)
                    goto paused;
                if (bits >= 8) { // whole bytes already in the bit buffer
                    *out++ = uint8_t(hold);
                    DROPBITS(8);
                    --len;
                    continue;
                }
                hold = 0; // input is now taken directly: no bytes ahead in hold
                if (!availIn)
                    goto starved;
                unsigned n = len;
                if (n > availIn)
                    n = availIn;
                if (n > unsigned(limit - out))
                    n = unsigned(limit - out);
                std::memcpy(out, in, n);
                out += n;
                in += n;
                availIn -= n;
                len -= n;
            }
            s->mode = s->last ? Done : Head;
            break;

        case Table:
            NEEDBITS(14);
            s->nlen = unsigned(hold & 31) + 257;
            s->ndist = unsigned((hold >> 5) & 31) + 1;
            s->ncode = unsigned((hold >> 10) & 15) + 4;
            DROPBITS(14);
            if (s->nlen > 286 || s->ndist > (s->d64 ? 32u : 30u))
                FAIL("too many length or distance symbols");
            s->have = 0;
            s->mode = LenLens;
            break;

        case LenLens:
            while (s->have < s->ncode) {
                NEEDBITS(3);
                s->codeLens[codeOrder[s->have++]] = uint16_t(hold & 7);
                DROPBITS(3);
            }
            while (s->have < 19)
                s->codeLens[codeOrder[s->have++]] = 0;
            if (!buildTable(Codes, s->d64, s->codeLens, 19, CodeRoot, s->codeTable, CodeTableSize))
                FAIL("invalid code lengths set");
            s->have = 0;
            s->mode = CodeLens;
            break;

        case CodeLens:
            while (s->have < s->nlen + s->ndist) {
                for (;;) {
                    e = s->codeTable[hold & (CodeTableSize - 1)];
                    if (e.bits <= bits)
                        break;
                    PULLBYTE();
                }
                if (e.val < 16) {
                    DROPBITS(e.bits);
                    s->lens[s->have++] = e.val;
                    continue;
                }
                extra = e.val == 16 ? 2 : e.val == 17 ? 3 : 7;
                NEEDBITS(e.bits + extra);
                DROPBITS(e.bits);
                unsigned value = 0, count;
                if (e.val == 16) {
                    if (s->have == 0)
                        FAIL("invalid bit length repeat");
                    value = s->lens[s->have - 1];
                    count = 3 + unsigned(hold & 3);
                } else if (e.val == 17) {
                    count = 3 + unsigned(hold & 7);
                } else {
                    count = 11 + unsigned(hold & 127);
                }
                DROPBITS(extra);
                if (s->have + count > s->nlen + s->ndist)
                    FAIL("invalid bit length repeat");
                while (count--)
                    s->lens[s->have++] = uint16_t(value);
            }
            if (s->lens[256] == 0)
                FAIL("invalid code -- missing end-of-block");
            if (!buildTable(Lens, s->d64, s->lens, s->nlen, LenRoot, s->lenTable, LenTableSize))
                FAIL("invalid literal/lengths set");
            if (!buildTable(Dists, s->d64, s->lens + s->nlen, s->ndist, DistRoot, s->distTable,
                            DistTableSize))
                FAIL("invalid distances set");
            lcode = s->lenTable;
            dcode = s->distTable;
            s->mode = Len;
            break;

        case Len:
        case Dist:
            if (direct) {
                // Still decoding into next_out, up to the same stop.
            } else if (availOut >= directRoom) { // all handed over: decode into next_out
                direct = true;
                histLen = s->wpos;
                base = out = next;
                stop = next + availOut - (directRoom - DirectMin);
            } else {
                // Into the buffer, about as far as next_out can take now
                // (one symbol when it is full).
                const unsigned room = availOut ? availOut : 1;
                stop = unsigned(limit - out) > room ? out + room : limit;
            }
            if (s->mode == Dist) {
                s->mode = Len;
                goto distance;
            }
            for (;;) {
                if (out >= stop)
                    goto paused;
                REFILL();
                e = lcode[hold & lmask];
                if (e.op >= OpSub && e.op < OpBad)
                    e = lcode[e.val + ((hold >> LenRoot) & ((1u << (e.op & 31)) - 1))];
                if (e.bits > bits)
                    goto starved;
                if (e.op == OpLit) {
                    DROPBITS(e.bits);
                    *out++ = uint8_t(e.val);
                    continue;
                }
                if (e.op < OpEob) {
                    extra = e.op & 31;
                    if (e.bits + extra > bits)
                        goto starved;
                    DROPBITS(e.bits);
                    len = e.val + unsigned(hold & ((1u << extra) - 1));
                    DROPBITS(extra);
                } else if (e.op == OpEob) {
                    DROPBITS(e.bits);
                    if (s->last) {
                        // Hand back the whole bytes read ahead of the stream's end.
                        unsigned back = bits >> 3;
                        if (back > unsigned(in - inStart))
                            back = unsigned(in - inStart);
                        in -= back;
                        availIn += back;
                        bits -= back * 8;
                        s->mode = Done;
                    } else {
                        s->mode = Head;
                    }
                    break;
                } else {
                    FAIL("invalid literal/length code");
                }

            distance:
                REFILL();
                e = dcode[hold & dmask];
                if (e.op >= OpSub && e.op < OpBad)
                    e = dcode[e.val + ((hold >> DistRoot) & ((1u << (e.op & 31)) - 1))];
                if (e.bits > bits) {
                    s->mode = Dist;
                    goto starved;
                }
                if (e.op >= OpEob)
                    FAIL("invalid distance code");
                extra = e.op & 31;
                if (e.bits + extra > bits) {
                    s->mode = Dist;
                    goto starved;
                }
                DROPBITS(e.bits);
                dist = e.val + unsigned(hold & ((1u << extra) - 1));
                DROPBITS(extra);
                if (dist > s->wsize)
                    FAIL("invalid distance too far back");
                if (dist > unsigned(out - base)) {
                    // From the history in the buffer, then on from base.
                    const unsigned back = dist - unsigned(out - base);
                    if (back > histLen)
                        FAIL("invalid distance too far back");
                    const unsigned n = len < back ? len : back;
                    std::memcpy(out, buf + histLen - back, n);
                    out += n;
                    len -= n;
                    if (!len)
                        continue;
                }
                out = copyMatch(out, dist, len);
            }
            break;

        default:
            break;
        }
        // Output that went into next_out stays there across blocks.
        if (!direct)
            SAVEOUT();
        continue;

    starved:
        needInput = true;
    paused:
        SAVEOUT();
    }
    SAVEOUT();

#undef PULLBYTE
#undef NEEDBITS
#undef DROPBITS
#undef FAIL
#undef REFILL
#undef SAVEOUT

    // Bits above the counted ones were read ahead; they are re-read later.
    hold = bits ? hold & ((uint64_t(1) << bits) - 1) : 0;
    s->hold = hold;
    s->bits = bits;
    s->length = len;
    s->lcode = lcode;
    s->dcode = dcode;

    const unsigned consumed = unsigned(in - strm->next_in);
    const unsigned produced = strm->avail_out - availOut;
    strm->total_in += consumed;
    strm->total_out += produced;
    strm->next_in = const_cast<unsigned char *>(in);
    strm->avail_in = availIn;
    strm->next_out = next;
    strm->avail_out = availOut;
    if (((consumed == 0 && produced == 0) || flush == Z_FINISH) && ret == Z_OK)
        ret = Z_BUF_ERROR;
    return ret;
}

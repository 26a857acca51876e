/*
 * Checks the lm_inflate decoder on raw streams: Deflate at window bits such as -15 and Deflate64
 * at -16, using streams made by zlib, by the 7z tool when present, and by hand. BitWriter packs
 * hand-made blocks bit by bit, and stored, matchStream and code285Stream build streams with it.
 * applyMatches gives the bytes those matches should produce. inflateWith drives the decoder with
 * given input and output piece sizes and collects the output, last return code and message. Most
 * tests decode the same stream whole and in small pieces, often one byte at a time, so state kept
 * across calls is exercised.
 */
#include <QtTest>

#include "lminflate64.h"
#include "lmziptestutil.h"

#include <zlib.h>

// Bits of a raw stream, first bit in the lowest bit of each byte.
class BitWriter
{
public:
    // Appends count bits of value, lowest first; m_fill is the next free bit in the last byte, and
    // a new zero byte is added whenever it wraps to 0. E.g. bits(5, 3) on an empty writer gives
    // one byte 0x05 with m_fill 3.
    void bits(quint32 value, int count)
    {
        for (int i = 0; i < count; ++i) {
            if (m_fill == 0)
                m_out.append('\0');
            if ((value >> i) & 1)
                m_out[m_out.size() - 1] = char(uchar(m_out.at(m_out.size() - 1)) | (1u << m_fill));
            m_fill = (m_fill + 1) & 7;
        }
    }
    // Huffman codes go out from their most significant bit.
    void code(quint32 code, int length)
    {
        // E.g. code(6, 3) writes the bits 1, 1, 0 in that order, so the reader meets the code's
        // first bit first.
        for (int i = length - 1; i >= 0; --i)
            bits((code >> i) & 1, 1);
    }
    void align()
    {
        // Only resets the bit position: the unused high bits of the current byte stay zero and the
        // next bit starts a new byte; when already aligned nothing changes.
        m_fill = 0;
    }
    void bytes(const QByteArray &b)
    {
        align();
        m_out += b;
    }
    // Symbols of the fixed Huffman codes.
    void fixedLitLen(int sym)
    {
        // Fixed table: 0-143 take 8-bit codes from 0x30, 144-255 take 9-bit codes from 0x190,
        // 256-279 take 7-bit codes from 0, and 280-287 take 8-bit codes from 0xc0. E.g. 285 gives
        // 0xc5 in 8 bits and 256 gives seven zero bits.
        if (sym < 144)
            code(0x30 + sym, 8);
        else if (sym < 256)
            code(0x190 + sym - 144, 9);
        else if (sym < 280)
            code(sym - 256, 7);
        else
            code(0xc0 + sym - 280, 8);
    }
    // Fixed distance codes are five bits equal to the symbol, so 0 means distance 1 and 31 is the
    // farthest Deflate64 code.
    void fixedDist(int sym) { code(sym, 5); }
    QByteArray data() const { return m_out; }

private:
    QByteArray m_out;
    int m_fill = 0;
};

// What one inflateWith run ended with: the last return code, all output gathered, and the stream's
// message, which stays empty when the decoder set none.
struct Result
{
    int rc = Z_OK;
    QByteArray out;
    QByteArray msg;
};

// Inflates `in` with the given window bits, feeding at most inStep bytes
// and offering at most outStep bytes of room per call.
static Result inflateWith(const QByteArray &in, int windowBits, int inStep = 1 << 30,
                          int outStep = 1 << 30)
{
    Result r;
    z_stream zs{};
    r.rc = lm_inflateInit2(&zs, windowBits);
    if (r.rc != Z_OK)
        return r;
    const Bytef *src = reinterpret_cast<const Bytef *>(in.constData());
    int fed = 0;
    // Output room per call is capped at 1 MiB, so the default outStep still uses a bounded buffer.
    QByteArray chunk(qMin(outStep, 1 << 20), 0);
    int stalls = 0;
    for (;;) {
        // New input is given only once the decoder has consumed the previous piece, so with inStep
        // 1 every call sees at most one byte.
        if (zs.avail_in == 0 && fed < in.size()) {
            const int n = qMin(inStep, in.size() - fed);
            zs.next_in = const_cast<Bytef *>(src + fed);
            zs.avail_in = uInt(n);
            fed += n;
        }
        zs.next_out = reinterpret_cast<Bytef *>(chunk.data());
        zs.avail_out = uInt(chunk.size());
        r.rc = lm_inflate(&zs, Z_NO_FLUSH);
        // Whatever the call wrote is kept even when it failed, so partial output is part of the
        // result.
        r.out.append(chunk.constData(), chunk.size() - int(zs.avail_out));
        // Z_BUF_ERROR with nothing left to feed means the stream was cut short; this is how the
        // truncated and empty rows end with Z_BUF_ERROR.
        if (r.rc == Z_BUF_ERROR && zs.avail_in == 0 && fed == in.size())
            break; // input ended before the stream
        // stalls is never reset, so the fourth Z_BUF_ERROR in a run ends the loop instead of
        // letting it spin.
        if (r.rc == Z_BUF_ERROR && ++stalls > 3)
            break;
        // Z_STREAM_END and every error code end the loop here.
        if (r.rc != Z_OK && r.rc != Z_BUF_ERROR)
            break;
    }
    if (zs.msg)
        r.msg = zs.msg;
    // A total_out that disagrees with the gathered bytes turns success into -100, which no test
    // expects, so the comparison with Z_STREAM_END fails.
    if (r.rc == Z_STREAM_END && zs.total_out != uLong(r.out.size()))
        r.rc = -100;
    lm_inflateEnd(&zs);
    return r;
}

// Deterministic bytes 0-250 that do not repeat every 251 bytes: byte i+251 is byte i plus 1 mod
// 251, e.g. bytes 0 and 251 are 0 and 1.
static QByteArray pattern(int size)
{
    QByteArray b(size, 0);
    for (int i = 0; i < size; ++i)
        b[i] = char((i * 7 + i / 251) % 251);
    return b;
}

// A stored block of up to 65535 bytes.
static void stored(BitWriter &w, const QByteArray &data, bool last)
{
    // Header: final flag and block type 00, then padding to a byte boundary before LEN and its
    // one's complement NLEN; 5 bytes give LEN 0x0005 and NLEN 0xfffa.
    w.bits(last ? 1 : 0, 1);
    w.bits(0, 2);
    w.align();
    w.bits(quint32(data.size()), 16);
    w.bits(quint32(~data.size()) & 0xffff, 16);
    w.bytes(data);
}

// Stored blocks holding data, then one block of fixed codes with the
// matches (length, distance) and its end. Deflate64 sends every length
// through code 285 and its 16 extra bits.
static QByteArray matchStream(const QByteArray &data, const QVector<QPair<int, int>> &matches,
                              bool d64)
{
    // Deflate length bases and extra-bit counts for codes 257-285; code 285 is 258 with no extra
    // bits.
    static const int lenBase[29] = {3,  4,  5,  6,  7,  8,  9,  10,  11,  13,  15,  17,  19,  23, 27,
                                    31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    static const int lenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                     2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    BitWriter w;
    // Data goes in non-final stored blocks of at most 65535 bytes and gives the matches their
    // history; empty data adds no block.
    for (int at = 0; at < data.size(); at += 65535)
        stored(w, data.mid(at, 65535), false);
    // Final block, type 01 (fixed codes), since the two type bits go out lowest first.
    w.bits(1, 1);
    w.bits(1, 2);
    for (const auto &m : matches) {
        if (d64) {
            w.fixedLitLen(285);
            w.bits(quint32(m.first - 3), 16);
        } else {
            // Picks the largest base not above the length: 100 gives base 99 at index 22, code 279
            // with extra value 1 in 4 bits; 258 gives code 285 with no extra bits.
            int i = 28;
            while (lenBase[i] > m.first)
                --i;
            w.fixedLitLen(257 + i);
            w.bits(quint32(m.first - lenBase[i]), lenExtra[i]);
        }
        // Keeps the last code whose base is not above the distance, the largest such. Bases run
        // 1-4, then 5, 7, 9, 13 and so on, up to 32769 for code 30 and 49153 for code 31, each
        // with c/2-1 extra bits; distance 40000 picks code 30 with extra value 7231 in 14 bits.
        int code = 0, base = 1;
        for (int c = 0; c < 32; ++c) { // distance codes: two per extra bit from code 2 on
            const int b = c < 4 ? c + 1 : ((2 + (c & 1)) << (c / 2 - 1)) + 1;
            if (b <= m.second) {
                code = c;
                base = b;
            }
        }
        w.fixedDist(code);
        w.bits(quint32(m.second - base), code < 4 ? 0 : code / 2 - 1);
    }
    // End of block; the block is final, so the stream ends here.
    w.fixedLitLen(256);
    return w.data();
}

// The bytes the matches append to data, copied one at a time.
static QByteArray applyMatches(QByteArray data, const QVector<QPair<int, int>> &matches)
{
    // Copying one byte at a time reads bytes the same match has just appended, so distance 2 and
    // length 5 after "xy" append "xyxyx".
    for (const auto &m : matches)
        for (int i = 0; i < m.first; ++i)
            data.append(data.at(data.size() - m.second));
    return data;
}

class TstLmInflate64 : public QObject
{
    Q_OBJECT
private slots:
    void initTable();
    void sameAsZlib_data();
    void sameAsZlib();
    void oneByteAtATime_data();
    void oneByteAtATime();
    void longestMatch();
    void lengthCode285AsDeflate();
    void farthestDistance_data();
    void farthestDistance();
    void thirtyTwoDistanceCodes();
    void overlappingCopies_data();
    void overlappingCopies();
    void matchesAcrossCalls_data();
    void matchesAcrossCalls();
    void badStreams_data();
    void badStreams();
};

void TstLmInflate64::initTable()
{
    z_stream zs{};
    // Init2_ takes the caller's version string and z_stream size; a different version or a smaller
    // struct is refused.
    QCOMPARE(lm_inflateInit2_(&zs, -15, "2.0.0", int(sizeof(z_stream))), Z_VERSION_ERROR);
    QCOMPARE(lm_inflateInit2_(&zs, -15, ZLIB_VERSION, int(sizeof(z_stream)) - 8), Z_VERSION_ERROR);
    QCOMPARE(lm_inflateInit2(&zs, -17), Z_STREAM_ERROR);
    QCOMPARE(lm_inflateInit2(&zs, -16), Z_OK);
    // Only raw window sizes pass: positive values, which in zlib ask for a zlib or gzip header,
    // are refused, as are 0, -7 and -17.
    for (int bits : {17, -17, -7, 7, 0, 15, 31, 47})
        QCOMPARE(lm_inflateReset2(&zs, bits), Z_STREAM_ERROR);
    for (int bits : {-8, -9, -15, -16})
        QCOMPARE(lm_inflateReset2(&zs, bits), Z_OK);
    QCOMPARE(lm_inflateReset(&zs), Z_OK);
    QCOMPARE(lm_inflateEnd(&zs), Z_OK);
    QCOMPARE(lm_inflateEnd(&zs), Z_STREAM_ERROR);
    QCOMPARE(lm_inflate(nullptr, Z_NO_FLUSH), Z_STREAM_ERROR);
}

void TstLmInflate64::sameAsZlib_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("level");
    QTest::addColumn<int>("windowBits");
    QTest::addColumn<int>("strategy");
    const QByteArray text = LmZipTest::textLike(600000, 7);
    QByteArray noise(200000, 0);
    // Linear congruential noise seeded with 12345; each byte keeps bits 23 to 30 of the state.
    quint32 x = 12345;
    for (char &c : noise) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 23);
    }
    // Rows cover stored, fixed and dynamic blocks, a 512-byte window (-9), long runs of zeros, and
    // inputs much longer than the 32 KiB window.
    QTest::newRow("empty") << QByteArray() << 6 << -15 << int(Z_DEFAULT_STRATEGY);
    QTest::newRow("one byte") << QByteArray("x") << 6 << -15 << int(Z_DEFAULT_STRATEGY);
    QTest::newRow("text") << text << 6 << -15 << int(Z_DEFAULT_STRATEGY);
    QTest::newRow("text best") << text << 9 << -15 << int(Z_DEFAULT_STRATEGY);
    QTest::newRow("text fixed codes") << text << 6 << -15 << int(Z_FIXED);
    QTest::newRow("text huffman only") << text << 6 << -15 << int(Z_HUFFMAN_ONLY);
    QTest::newRow("text stored") << text << 0 << -15 << int(Z_DEFAULT_STRATEGY);
    QTest::newRow("text window 9") << text << 6 << -9 << int(Z_DEFAULT_STRATEGY);
    QTest::newRow("zeros rle") << QByteArray(300000, '\0') << 6 << -15 << int(Z_RLE);
    QTest::newRow("zeros") << QByteArray(3000000, '\0') << 9 << -15 << int(Z_DEFAULT_STRATEGY);
    QTest::newRow("noise") << noise << 6 << -15 << int(Z_DEFAULT_STRATEGY);
    QTest::newRow("pattern") << pattern(2500000) << 6 << -15 << int(Z_DEFAULT_STRATEGY);
}

void TstLmInflate64::sameAsZlib()
{
    QFETCH(QByteArray, data);
    QFETCH(int, level);
    QFETCH(int, windowBits);
    QFETCH(int, strategy);
    // zlib compresses with the row's settings and lm_inflate must give back the input, so standard
    // Deflate from zlib decodes unchanged.
    const QByteArray packed = LmZipTest::rawDeflate(data, level, windowBits, strategy);
    const Result r = inflateWith(packed, windowBits);
    QCOMPARE(r.rc, int(Z_STREAM_END));
    QVERIFY(r.out == data);
    // In pieces of odd sizes too.
    const Result p = inflateWith(packed, windowBits, 977, 4099);
    QCOMPARE(p.rc, int(Z_STREAM_END));
    QVERIFY(p.out == data);
}

void TstLmInflate64::oneByteAtATime_data()
{
    QTest::addColumn<QByteArray>("packed");
    QTest::addColumn<int>("windowBits");
    QTest::addColumn<QByteArray>("expected");
    const QByteArray text = LmZipTest::textLike(150000, 3);
    QTest::newRow("deflate") << LmZipTest::rawDeflate(text, 9) << -15 << text;
    QTest::newRow("deflate stored") << LmZipTest::rawDeflate(text.left(70000), 0) << -15
                                    << text.left(70000);
    // The 7z row is added only when the tool is found, writes the archive, and stores the entry
    // with ZIP method 9 (Deflate64); otherwise only the two zlib rows run.
    if (LmZipTest::sevenZip().isEmpty())
        return;
    QTemporaryDir dir;
    LmZipTest::writeFile(dir.filePath("t.txt"), text);
    if (!LmZipTest::add7z(dir.path(), "t.zip", "Deflate64", {"t.txt"}, "-mx=9"))
        return;
    int method = 0;
    const QByteArray raw = LmZipTest::firstEntryData(LmZipTest::readFile(dir.filePath("t.zip")), &method);
    if (method == 9)
        QTest::newRow("deflate64 by 7z") << raw << -16 << text;
}

void TstLmInflate64::oneByteAtATime()
{
    QFETCH(QByteArray, packed);
    QFETCH(int, windowBits);
    QFETCH(QByteArray, expected);
    const Result whole = inflateWith(packed, windowBits);
    QCOMPARE(whole.rc, int(Z_STREAM_END));
    QVERIFY(whole.out == expected);
    // One byte of input and output per call makes every code, extra-bit field and copy span calls.
    const Result bytewise = inflateWith(packed, windowBits, 1, 1);
    QCOMPARE(bytewise.rc, int(Z_STREAM_END));
    QVERIFY(bytewise.out == expected);
}

// Literal 'a', then length code 285 with extra value `extra` at distance 1.
static QByteArray code285Stream(quint32 extra)
{
    BitWriter w;
    w.bits(1, 1);
    w.bits(1, 2); // fixed codes
    w.fixedLitLen('a');
    w.fixedLitLen(285);
    w.bits(extra, 16);
    w.fixedDist(0);
    w.fixedLitLen(256);
    return w.data();
}

void TstLmInflate64::longestMatch()
{
    // Extra value 65535 plus 3 gives the longest Deflate64 length, 65538, copied at distance 1
    // from the single 'a'.
    const Result r = inflateWith(code285Stream(65535), -16);
    QCOMPARE(r.rc, int(Z_STREAM_END));
    QCOMPARE(r.out, QByteArray(1 + 65538, 'a'));
    const Result bytewise = inflateWith(code285Stream(65535), -16, 1, 1);
    QCOMPARE(bytewise.out, QByteArray(1 + 65538, 'a'));
}

void TstLmInflate64::lengthCode285AsDeflate()
{
    // Deflate64 reads 16 extra bits (length 3); Deflate takes length 258 and
    // then reads the zero bits as distance 1 and end of block.
    const QByteArray bytes = code285Stream(0);
    const Result d64 = inflateWith(bytes, -16);
    QCOMPARE(d64.rc, int(Z_STREAM_END));
    QCOMPARE(d64.out, QByteArray(4, 'a'));
    // In Deflate the 16 zero bits give distance code 0 (five bits) and end of block (seven bits),
    // 12 bits in all; the remaining zeros and the codes written after them lie past the final
    // block and are not read.
    const Result d = inflateWith(bytes, -15);
    QCOMPARE(d.rc, int(Z_STREAM_END));
    QCOMPARE(d.out, QByteArray(1 + 258, 'a'));
}

void TstLmInflate64::farthestDistance_data()
{
    QTest::addColumn<int>("before");
    QTest::addColumn<int>("windowBits");
    QTest::addColumn<QByteArray>("error");
    // The 64 KiB window holds exactly 65536 bytes, so distance 65536 is valid once that many are
    // out and too far with one fewer.
    QTest::newRow("64 KiB produced") << 65536 << -16 << QByteArray();
    QTest::newRow("one byte short") << 65535 << -16 << QByteArray("invalid distance too far back");
    QTest::newRow("after the window slid") << 1500000 << -16 << QByteArray();
    QTest::newRow("deflate has no code 31") << 65536 << -15 << QByteArray("invalid distance code");
}

void TstLmInflate64::farthestDistance()
{
    QFETCH(int, before);
    QFETCH(int, windowBits);
    QFETCH(QByteArray, error);
    const QByteArray data = pattern(before);
    BitWriter w;
    for (int at = 0; at < before; at += 65535)
        stored(w, data.mid(at, 65535), false);
    w.bits(1, 1);
    w.bits(1, 2);
    w.fixedLitLen(257); // length 3
    // Code 31 with extra value 16383 in 14 bits gives distance 49153 + 16383 = 65536, the farthest
    // Deflate64 distance.
    w.fixedDist(31);
    w.bits(65536 - 49153, 14);
    w.fixedLitLen(256);
    // Runs once whole and once a byte at a time in and out.
    for (int step : {1 << 30, 1}) {
        const Result r = inflateWith(w.data(), windowBits, step, step);
        if (error.isEmpty()) {
            QCOMPARE(r.rc, int(Z_STREAM_END));
            // The 3 copied bytes start 65536 before the end of the produced data.
            QVERIFY(r.out == data + data.mid(before - 65536, 3));
        } else {
            QCOMPARE(r.rc, int(Z_DATA_ERROR));
            QCOMPARE(r.msg, error);
        }
    }
}

void TstLmInflate64::thirtyTwoDistanceCodes()
{
    // Dynamic block: 257 literal/length codes ('a' and end of block, one bit
    // each), 32 distance codes of five bits.
    BitWriter w;
    w.bits(1, 1);
    // Block type 10, dynamic codes.
    w.bits(2, 2);
    w.bits(0, 5);  // 257 literal/length codes
    w.bits(31, 5); // 32 distance codes
    w.bits(14, 4); // 18 code length codes
    // Code length code lengths in their order: 18, 0, 5 and 1 get two bits.
    const int order[18] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1};
    // Each of the 18 lengths takes 3 bits, in the fixed order in which Deflate sends code length
    // code lengths.
    for (int sym : order)
        w.bits((sym == 18 || sym == 0 || sym == 5 || sym == 1) ? 2 : 0, 3);
    // Canonical two-bit codes: 0 -> 00, 1 -> 01, 5 -> 10, 18 -> 11.
    auto zeros = [&w](int n) {
        w.code(3, 2);
        w.bits(quint32(n - 11), 7);
    };
    // 97 + 1 + 138 + 20 + 1 = 257 literal/length lengths.
    zeros(97);     // 0..96
    w.code(1, 2);  // 'a': length 1
    zeros(138);    // 98..235
    zeros(20);     // 236..255
    w.code(1, 2);  // 256: length 1
    // 32 lengths of 5 bits fill the 5-bit code space exactly, so the distance code is complete.
    for (int i = 0; i < 32; ++i)
        w.code(2, 2); // distance code lengths 5
    // With two one-bit codes, 'a' is 0 and end of block is 1.
    w.code(0, 1);  // 'a'
    w.code(1, 1);  // end of block
    const Result d64 = inflateWith(w.data(), -16);
    QCOMPARE(d64.rc, int(Z_STREAM_END));
    QCOMPARE(d64.out, QByteArray("a"));
    // Deflate allows at most 30 distance codes, so 32 are refused, while Deflate64 accepts them.
    const Result d = inflateWith(w.data(), -15);
    QCOMPARE(d.rc, int(Z_DATA_ERROR));
    QCOMPARE(d.msg, QByteArray("too many length or distance symbols"));
}

// A match over its own output repeats its first dist bytes; long ones are
// copied in growing pieces.
void TstLmInflate64::overlappingCopies_data()
{
    QTest::addColumn<int>("windowBits");
    QTest::addColumn<int>("dist");
    QTest::addColumn<int>("len");
    for (int dist : {1, 2, 3, 7, 257})
        QTest::addRow("deflate, distance %d, length 258", dist) << -15 << dist << 258;
    for (int dist : {1, 2, 3, 17, 40000, 65536})
        QTest::addRow("deflate64, distance %d, length 65538", dist) << -16 << dist << 65538;
    QTest::newRow("deflate64, distance 39999, length 40000") << -16 << 39999 << 40000;
    QTest::newRow("deflate64, distance 5, length 64") << -16 << 5 << 64;
}

void TstLmInflate64::overlappingCopies()
{
    QFETCH(int, windowBits);
    QFETCH(int, dist);
    QFETCH(int, len);
    // Two equal matches, so the second copies from output the first one made.
    const QVector<QPair<int, int>> matches{{len, dist}, {len, dist}};
    const QByteArray data = pattern(70000);
    const QByteArray packed = matchStream(data, matches, windowBits == -16);
    const QByteArray expected = applyMatches(data, matches);
    // Whole, in pieces that leave the inflater's buffer in use, a byte at a time.
    for (int step : {1 << 30, 65827, 600, 1}) {
        // Input goes 977 bytes at a time, or one byte when output does; out steps 65827 and 600
        // split copies across calls.
        const Result r = inflateWith(packed, windowBits, step == 1 ? 1 : 977, step);
        QCOMPARE(r.rc, int(Z_STREAM_END));
        QVERIFY2(r.out == expected, qPrintable(QString("out step %1").arg(step)));
    }
}

// Matches whose source lies partly before the output of the current call,
// and in the history kept after the buffer slid, at many call boundaries.
void TstLmInflate64::matchesAcrossCalls_data()
{
    QTest::addColumn<int>("windowBits");
    QTest::addColumn<int>("outStep");
    for (int windowBits : {-15, -16})
        for (int step : {4099, 65826, 65827, 70001, 131077, 1 << 30})
            QTest::addRow("%s, out step %d", windowBits == -16 ? "deflate64" : "deflate", step)
                << windowBits << step;
}

void TstLmInflate64::matchesAcrossCalls()
{
    QFETCH(int, windowBits);
    QFETCH(int, outStep);
    const bool d64 = windowBits == -16;
    // Distances and lengths reach each format's limits: 32768 and 258 for Deflate, 65536 and 65538
    // for Deflate64.
    const int maxDist = d64 ? 65536 : 32768;
    const int maxLen = d64 ? 65538 : 258;
    QVector<QPair<int, int>> matches;
    for (int i = 0; i < 400; ++i) {
        // Every seventh match has the longest length; others vary, e.g. i = 2 gives 3 + 15838 %
        // 5000 = 841 for Deflate64 and 3 + 15838 % 256 = 225 for Deflate.
        const int len = i % 7 == 0 ? maxLen : 3 + (i * 7919) % qMin(maxLen - 2, 5000);
        const int dists[] = {maxDist, maxDist - 1, 40000, 32768, 1000, 17, 3, 1};
        // Distances cycle through eight values less i % 5, capped at maxDist and raised to at
        // least 1: i = 7 gives 1 - 2, set to 1; i = 2 gives 39998 for Deflate64 and 32768 for
        // Deflate.
        matches.append({len, qMin(maxDist, dists[i % 8] - (i % 5))});
        if (matches.last().second < 1)
            matches.last().second = 1;
    }
    // 200000 bytes of history keep every distance within the produced data.
    const QByteArray data = pattern(200000);
    const QByteArray packed = matchStream(data, matches, d64);
    const QByteArray expected = applyMatches(data, matches);
    for (int inStep : {1 << 30, 977}) {
        const Result r = inflateWith(packed, windowBits, inStep, outStep);
        QCOMPARE(r.rc, int(Z_STREAM_END));
        QVERIFY2(r.out == expected, qPrintable(QString("in step %1").arg(inStep)));
    }
}

void TstLmInflate64::badStreams_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("rc");
    QTest::addColumn<QByteArray>("msg");
    BitWriter type3;
    // Final flag, then block type 11, which neither format defines.
    type3.bits(7, 3);
    QTest::newRow("block type 3") << type3.data() << int(Z_DATA_ERROR) << QByteArray("invalid block type");
    QTest::newRow("stored lengths") << QByteArray::fromHex("010500fbff") << int(Z_DATA_ERROR)
                                    << QByteArray("invalid stored block lengths");
    BitWriter many;
    many.bits(1, 1);
    many.bits(2, 2);
    // HLIT 30 means 287 codes, one more than the 286 allowed, refused in both modes.
    many.bits(30, 5); // 287 literal/length codes
    many.bits(0, 5);
    many.bits(0, 4);
    QTest::newRow("287 length codes") << many.data() << int(Z_DATA_ERROR)
                                      << QByteArray("too many length or distance symbols");
    BitWriter over;
    over.bits(1, 1);
    over.bits(2, 2);
    over.bits(0, 5);
    over.bits(0, 5);
    // HCLEN 0: four code length code lengths follow.
    over.bits(0, 4);
    for (int i = 0; i < 4; ++i)
        over.bits(1, 3); // four codes of one bit: over-subscribed
    QTest::newRow("code lengths over-subscribed") << over.data() << int(Z_DATA_ERROR)
                                                  << QByteArray("invalid code lengths set");
    BitWriter far;
    far.bits(1, 1);
    far.bits(1, 2);
    far.fixedLitLen('x');
    far.fixedLitLen(257);
    far.fixedDist(1); // distance 2 after one byte
    far.fixedLitLen(256);
    QTest::newRow("distance before start") << far.data() << int(Z_DATA_ERROR)
                                           << QByteArray("invalid distance too far back");
    BitWriter code286;
    code286.bits(1, 1);
    code286.bits(1, 2);
    // Code 286 has an 8-bit fixed code but no length, so both modes refuse it.
    code286.fixedLitLen(286);
    QTest::newRow("length code 286") << code286.data() << int(Z_DATA_ERROR)
                                     << QByteArray("invalid literal/length code");
    const QByteArray text = LmZipTest::rawDeflate(LmZipTest::textLike(5000));
    // Half a valid stream ends with Z_BUF_ERROR and no message, through inflateWith's check for
    // exhausted input.
    QTest::newRow("truncated") << text.left(text.size() / 2) << int(Z_BUF_ERROR) << QByteArray();
    QTest::newRow("nothing") << QByteArray() << int(Z_BUF_ERROR) << QByteArray();
}

void TstLmInflate64::badStreams()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, rc);
    QFETCH(QByteArray, msg);
    // Each malformed stream must give the same code and message in both modes, read whole and a
    // byte at a time.
    for (int windowBits : {-15, -16}) {
        const Result r = inflateWith(bytes, windowBits);
        QCOMPARE(r.rc, rc);
        QCOMPARE(r.msg, msg);
        const Result b = inflateWith(bytes, windowBits, 1, 1);
        QCOMPARE(b.rc, rc);
        QCOMPARE(b.msg, msg);
    }
}

// Runs the tests without a GUI application object.
QTEST_GUILESS_MAIN(TstLmInflate64)
#include "tst_lminflate64.moc"

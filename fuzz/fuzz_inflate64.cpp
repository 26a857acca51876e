// Raw Deflate64 and Deflate inflation. The first byte picks the window
// bits; the stream is decoded whole, in pieces of odd sizes (output then
// alternates between the inflater's buffer and the caller's) and one byte
// in and out at a time, and all must agree (with zlib as well, for
// Deflate's 32 KiB window).
#include "lminflate64.h"

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

const size_t OutputCap = 1u << 22;

struct Outcome
{
    int rc;
    std::vector<unsigned char> out;
};

Outcome run(int (*init)(z_streamp, int), int (*step)(z_streamp, int), int (*end)(z_streamp),
            int windowBits, const uint8_t *data, size_t size, size_t piece)
{
    Outcome o{Z_OK, {}};
    z_stream zs{};
    if (init(&zs, windowBits) != Z_OK) {
        o.rc = Z_MEM_ERROR;
        return o;
    }
    std::vector<unsigned char> chunk(std::min<size_t>(piece, 1u << 18));
    size_t fed = 0;
    for (;;) {
        if (zs.avail_in == 0 && fed < size) {
            const size_t n = piece < size - fed ? piece : size - fed;
            zs.next_in = const_cast<Bytef *>(data + fed);
            zs.avail_in = uInt(n);
            fed += n;
        }
        zs.next_out = chunk.data();
        zs.avail_out = uInt(chunk.size());
        const uInt room = zs.avail_out;
        o.rc = step(&zs, Z_NO_FLUSH);
        o.out.insert(o.out.end(), chunk.data(), chunk.data() + (room - zs.avail_out));
        if (o.out.size() > OutputCap)
            break;
        if (o.rc == Z_BUF_ERROR && zs.avail_in == 0 && fed == size)
            break;
        if (o.rc != Z_OK && o.rc != Z_BUF_ERROR)
            break;
    }
    end(&zs);
    if (o.out.size() > OutputCap)
        o.out.resize(OutputCap);
    return o;
}

int lmInit(z_streamp s, int bits) { return lm_inflateInit2(s, bits); }
int zInit(z_streamp s, int bits) { return inflateInit2(s, bits); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const int windowBits = data[0] & 1 ? -16 : -15;
    ++data;
    --size;
    const Outcome whole = run(lmInit, lm_inflate, lm_inflateEnd, windowBits, data, size, 1u << 20);
    if (whole.out.size() >= OutputCap)
        return 0; // a stream that long is not decoded byte by byte here
    for (size_t piece : {size_t(65827), size_t(577), size_t(1)}) {
        const Outcome split = run(lmInit, lm_inflate, lm_inflateEnd, windowBits, data, size, piece);
        if ((whole.rc == Z_STREAM_END) != (split.rc == Z_STREAM_END))
            std::abort();
        if (whole.rc == Z_STREAM_END && whole.out != split.out)
            std::abort();
    }
    if (windowBits == -15) {
        const Outcome z = run(zInit, inflate, inflateEnd, -15, data, size, 1u << 20);
        if ((z.rc == Z_STREAM_END) != (whole.rc == Z_STREAM_END))
            std::abort();
        if (z.rc == Z_STREAM_END && z.out != whole.out)
            std::abort();
    }
    return 0;
}

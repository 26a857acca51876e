#ifndef LMINFLATE64_H
#define LMINFLATE64_H

// Raw Deflate and Deflate64 inflation behind zlib's streaming interface.
// Internal to lmcore and hidden: the names carry our own prefix so that
// they never stand in for zlib's. Window bits -8 to -15 select raw Deflate
// with that window, -16 raw Deflate64 (64 KiB window, length code 285 with
// 16 extra bits, distance codes 30 and 31). Wrapped streams (zlib or gzip
// headers, positive window bits) are not decoded here: zlib does those.

#include <zlib.h>

#define LM_INFLATE_HIDDEN __attribute__((visibility("hidden")))

LM_INFLATE_HIDDEN int lm_inflateInit2_(z_streamp strm, int windowBits,
                                       const char *version, int streamSize);
LM_INFLATE_HIDDEN int lm_inflateReset(z_streamp strm);
LM_INFLATE_HIDDEN int lm_inflateReset2(z_streamp strm, int windowBits);
LM_INFLATE_HIDDEN int lm_inflate(z_streamp strm, int flush);
LM_INFLATE_HIDDEN int lm_inflateEnd(z_streamp strm);

#define lm_inflateInit2(strm, windowBits) \
    lm_inflateInit2_((strm), (windowBits), ZLIB_VERSION, int(sizeof(z_stream)))

#endif // LMINFLATE64_H

// One-call inflation of a zlib stream from one buffer into another; used for the
// patch store's sections (at most a few hundred KiB each), so the stream state
// is set up per call. The stream's checksum is taken with the vector Adler-32.
#include "patcher/delta/zlibcompress.h"

#include "core/zyl.h"
#include "patcher/delta/vcdiff.h"

#include <cstring>
#include <zlib.h>

// The two header bytes of a zlib stream (RFC 1950): deflate with a window of
// at most 32 KiB, no preset dictionary, check bits that make it a multiple of 31.
static int ZlibCompress_InternalHeaderSound(const uint8_t *header) {
    unsigned cmf = header[0], flg = header[1];
    return (cmf & 0x0F) == 8 && (cmf >> 4) <= 7 && (flg & 0x20) == 0 && (cmf * 256 + flg) % 31 == 0;
}

int ZlibCompress_Inflate(void *destination, const void *source, int sourceLength, int capacity) {
    ZYL_CHECK_PTR(destination);
    ZYL_CHECK_PTR(source);
    const uint8_t *in = static_cast<const uint8_t *>(source);
    // Header, at least an empty final block, and the Adler-32 trailer.
    if (sourceLength < 8 || capacity < 0 || !ZlibCompress_InternalHeaderSound(in)) {
        return 0;
    }
    // The deflate data is inflated raw and its Adler-32 checked here: zlib's
    // own check goes a byte at a time, at about a tenth of inflating's speed.
    z_stream z;
    memset(&z, 0, sizeof(z));
    if (inflateInit2(&z, -15) != Z_OK) {
        return 0;
    }
    z.next_in = const_cast<Bytef *>(in + 2);
    z.avail_in = (uInt)(sourceLength - 2);
    z.next_out = static_cast<Bytef *>(destination);
    z.avail_out = (uInt)capacity;
    int r = inflate(&z, Z_FINISH);
    uLong produced = z.total_out;
    const uint8_t *trailer = z.next_in;
    uInt left = z.avail_in;
    inflateEnd(&z);
    if (r != Z_STREAM_END || produced != (uLong)capacity || left < 4) {
        return 0;
    }
    uint32_t expected = (uint32_t)trailer[0] << 24 | (uint32_t)trailer[1] << 16 |
                        (uint32_t)trailer[2] << 8 | (uint32_t)trailer[3];
    return VCDiff_Adler32(1, static_cast<const uint8_t *>(destination), (uint32_t)capacity) ==
                   expected
               ? 1
               : 0;
}

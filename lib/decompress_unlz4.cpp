// lz4's legacy framing, the one its command-line tool writes with -l: the
// magic 0x184C2102 (little-endian), then blocks, each a little-endian
// 32-bit compressed length and that many bytes of LZ4 block data, every
// block but the last decompressing to exactly 8 MiB.  The blocks are
// decompressed by lz4.
//
// The framing has no end marker.  The stream ends at the end of the input,
// after a block shorter than 8 MiB, or, after a full block, at a length
// that no block can have (0 or more than a full block's bound): what
// follows is the caller's.  The magic again between blocks starts another
// frame of the same stream.
#include <tovix/decompress/generic.h>

#include "decompress_internal.h"

namespace {

constexpr uint32_t legacy_magic = 0x184c2102;
constexpr uint32_t block_size = 8u << 20;
// The largest compressed form of a full block (lz4's bound).
constexpr uint32_t block_bound = block_size + block_size / 255 + 16;

uint32_t le32(const unsigned char *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

} // namespace

extern "C" int unlz4(unsigned char *inbuf, long len, long (*fill)(void *, unsigned long),
                     long (*flush)(void *, unsigned long), unsigned char *outbuf, long *posp,
                     void (*)(const char *))
{
    if (!decompress_call_ok("unlz4", inbuf, len, fill, flush, outbuf, posp))
        return -1;
    unsigned long n = (unsigned long)len;
    if (n < 4 || le32(inbuf) != legacy_magic) {
        decompress_report("unlz4", "not lz4 legacy-format data");
        return -1;
    }

    unsigned char *out = static_cast<unsigned char *>(decompress_alloc(block_size));
    if (!out) {
        decompress_report("unlz4", "out of memory for the output buffer");
        return -1;
    }
    unsigned long pos = 4;
    bool any_block = false, last_was_full = true;
    const char *msg = nullptr;
    bool stopped = false;
    while (n - pos >= 4) {
        uint32_t clen = le32(inbuf + pos);
        if (clen == legacy_magic) {
            pos += 4;
            last_was_full = true;
            continue;
        }
        if (!last_was_full)
            break;
        if (clen == 0 || clen > block_bound) {
            if (any_block)
                break;
            msg = "corrupt lz4 block length";
            break;
        }
        if (clen > n - pos - 4) {
            msg = "unexpected end of lz4 data";
            break;
        }
        int got = LZ4_decompress_safe(reinterpret_cast<const char *>(inbuf + pos + 4),
                                      reinterpret_cast<char *>(out), (int)clen, (int)block_size);
        if (got < 0) {
            msg = "corrupt lz4 data";
            break;
        }
        pos += 4 + clen;
        any_block = true;
        last_was_full = (uint32_t)got == block_size;
        if (!decompress_flush(flush, out, (unsigned long)got)) {
            stopped = true;
            break;
        }
    }
    if (!msg && !stopped && !any_block)
        msg = "unexpected end of lz4 data";
    decompress_free(out);
    if (posp)
        *posp = (long)pos;
    if (msg)
        decompress_report("unlz4", msg);
    return msg || stopped ? -1 : 0;
}

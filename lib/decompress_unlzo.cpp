// lzop files: the container is read here, each block's LZO1X data is
// decompressed by lzo2.  Layout (all numbers big-endian):
//   magic 89 4C 5A 4F 00 0D 0A 1A 0A; version (16 bits); library version
//   (16); from version 0x0940 on the version needed to extract (16);
//   method (8: 1, 2 or 3, all LZO1X); from 0x0940 on the level (8); flags
//   (32); a filter number (32) when flags has 0x800; mode (32); mtime (32,
//   from 0x0940 on another 32 for its high half); name length (8) and
//   name; the header's checksum (32: Adler-32 of everything after the
//   magic, CRC-32 when flags has 0x1000); an extra field (length, data,
//   checksum) when flags has 0x40.
//   Blocks: uncompressed length (32; 0 ends the file), compressed length
//   (32), the uncompressed data's checksum when flags asks for one
//   (Adler-32 0x1, CRC-32 0x100), the compressed data's checksum when the
//   block is compressed and flags asks for one (Adler-32 0x2, CRC-32
//   0x200), then the data: stored as is when both lengths are equal.
#include <tovix/decompress/generic.h>

#include "decompress_internal.h"

namespace {

constexpr unsigned char lzop_magic[9] = {0x89, 0x4c, 0x5a, 0x4f, 0x00, 0x0d, 0x0a, 0x1a, 0x0a};

constexpr uint32_t F_ADLER32_D = 0x1;
constexpr uint32_t F_ADLER32_C = 0x2;
constexpr uint32_t F_H_EXTRA_FIELD = 0x40;
constexpr uint32_t F_CRC32_D = 0x100;
constexpr uint32_t F_CRC32_C = 0x200;
constexpr uint32_t F_H_FILTER = 0x800;
constexpr uint32_t F_H_CRC32 = 0x1000;

// lzop writes 256 KiB blocks; allow what its reader allows, up to 8 MiB.
constexpr uint32_t max_block = 8u << 20;

// A bounds-checked big-endian reader over the input.
struct reader {
    const unsigned char *buf;
    unsigned long len;
    unsigned long pos;
    bool short_input;

    bool have(unsigned long n)
    {
        if (len - pos < n) {
            short_input = true;
            return false;
        }
        return true;
    }
    uint32_t be(unsigned int bytes)
    {
        if (!have(bytes))
            return 0;
        uint32_t v = 0;
        for (unsigned int i = 0; i < bytes; i++)
            v = v << 8 | buf[pos++];
        return v;
    }
    const unsigned char *take(unsigned long n)
    {
        if (!have(n))
            return nullptr;
        const unsigned char *p = buf + pos;
        pos += n;
        return p;
    }
};

uint32_t checksum(bool crc, const unsigned char *p, unsigned long n)
{
    return crc ? lzo_crc32(0, p, n) : lzo_adler32(1, p, n);
}

bool sums_match(bool adler, uint32_t adler_sum, bool crc, uint32_t crc_sum, const unsigned char *p,
                unsigned long n)
{
    return (!adler || checksum(false, p, n) == adler_sum) && (!crc || checksum(true, p, n) == crc_sum);
}

// The header after the magic; an error text, or null.
const char *read_header(reader &r, uint32_t &flags)
{
    unsigned long start = r.pos;
    uint32_t version = r.be(2);
    r.be(2);  // library version
    if (version >= 0x0940)
        r.be(2);  // version needed to extract
    uint32_t method = r.be(1);
    if (version >= 0x0940)
        r.be(1);  // level
    flags = r.be(4);
    if (flags & F_H_FILTER)
        return "filtered lzop data is not supported";
    r.be(4);  // mode
    r.be(4);  // mtime
    if (version >= 0x0940)
        r.be(4);  // mtime, high half
    r.take(r.be(1));  // name
    unsigned long end = r.pos;
    uint32_t sum = r.be(4);
    if (r.short_input)
        return "unexpected end of the lzop header";
    if (method < 1 || method > 3)
        return "unsupported lzop method";
    if (checksum(flags & F_H_CRC32, r.buf + start, end - start) != sum)
        return "lzop header checksum mismatch";
    if (flags & F_H_EXTRA_FIELD) {
        uint32_t n = r.be(4);
        const unsigned char *extra = r.take(n);
        uint32_t extra_sum = r.be(4);
        if (r.short_input)
            return "unexpected end of the lzop header";
        if (checksum(flags & F_H_CRC32, extra, n) != extra_sum)
            return "lzop header checksum mismatch";
    }
    return nullptr;
}

} // namespace

extern "C" int unlzo(unsigned char *inbuf, long len, long (*fill)(void *, unsigned long),
                     long (*flush)(void *, unsigned long), unsigned char *outbuf, long *posp,
                     void (*)(const char *))
{
    if (!decompress_call_ok("unlzo", inbuf, len, fill, flush, outbuf, posp))
        return -1;

    reader r = {inbuf, (unsigned long)len, 0, false};
    const unsigned char *magic = r.take(sizeof(lzop_magic));
    if (!magic || __builtin_memcmp(magic, lzop_magic, sizeof(lzop_magic)) != 0) {
        decompress_report("unlzo", "not an lzop file");
        return -1;
    }
    uint32_t flags;
    if (const char *msg = read_header(r, flags)) {
        decompress_report("unlzo", msg);
        return -1;
    }

    unsigned char *out = nullptr;
    uint32_t out_size = 0;
    const char *msg = nullptr;
    bool stopped = false;
    for (;;) {
        uint32_t dlen = r.be(4);
        if (r.short_input) {
            msg = "unexpected end of lzop data";
            break;
        }
        if (dlen == 0)
            break;
        uint32_t clen = r.be(4);
        // Each checksum asked for is there, Adler-32 before CRC-32.
        uint32_t d_adler = flags & F_ADLER32_D ? r.be(4) : 0;
        uint32_t d_crc = flags & F_CRC32_D ? r.be(4) : 0;
        bool compressed = clen < dlen;
        uint32_t c_adler = compressed && (flags & F_ADLER32_C) ? r.be(4) : 0;
        uint32_t c_crc = compressed && (flags & F_CRC32_C) ? r.be(4) : 0;
        const unsigned char *data = r.take(clen);
        if (!data) {
            msg = "unexpected end of lzop data";
            break;
        }
        if (dlen > max_block || clen > dlen) {
            msg = "corrupt lzop block lengths";
            break;
        }
        unsigned char *block = const_cast<unsigned char *>(data);
        if (compressed) {
            if (!sums_match(flags & F_ADLER32_C, c_adler, flags & F_CRC32_C, c_crc, data, clen)) {
                msg = "lzop block checksum mismatch";
                break;
            }
            if (dlen > out_size) {
                decompress_free(out);
                out = static_cast<unsigned char *>(decompress_alloc(dlen));
                out_size = out ? dlen : 0;
                if (!out) {
                    msg = "out of memory for the output buffer";
                    break;
                }
            }
            unsigned long got = dlen;
            if (lzo1x_decompress_safe(data, clen, out, &got, nullptr) != LZO_E_OK || got != dlen) {
                msg = "corrupt lzo data";
                break;
            }
            block = out;
        }
        if (!sums_match(flags & F_ADLER32_D, d_adler, flags & F_CRC32_D, d_crc, block, dlen)) {
            msg = "lzop data checksum mismatch";
            break;
        }
        if (!decompress_flush(flush, block, dlen)) {
            stopped = true;
            break;
        }
    }
    decompress_free(out);
    if (posp)
        *posp = (long)r.pos;
    if (msg)
        decompress_report("unlzo", msg);
    return msg || stopped ? -1 : 0;
}

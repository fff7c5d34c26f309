// gzip: the deflate stream and its gzip wrapper are zlib's; the header
// check, the CRC-32 and length check of the trailer included.
#include <tovix/decompress/generic.h>

#include "decompress_internal.h"

namespace {

constexpr unsigned int out_chunk = 64 * 1024;

void *zlib_alloc(void *, unsigned int items, unsigned int size)
{
    unsigned int bytes;
    if (__builtin_mul_overflow(items, size, &bytes))
        return nullptr;
    return decompress_alloc(bytes);
}

void zlib_free(void *, void *p) { decompress_free(p); }

} // namespace

extern "C" int gunzip(unsigned char *inbuf, long len, long (*fill)(void *, unsigned long),
                      long (*flush)(void *, unsigned long), unsigned char *outbuf, long *posp,
                      void (*)(const char *))
{
    if (!decompress_call_ok("gunzip", inbuf, len, fill, flush, outbuf, posp))
        return -1;

    unsigned char *out = static_cast<unsigned char *>(decompress_alloc(out_chunk));
    if (!out) {
        decompress_report("gunzip", "out of memory for the output buffer");
        return -1;
    }
    z_stream strm = {};
    strm.next_in = inbuf;
    strm.avail_in = (unsigned int)len;
    strm.zalloc = zlib_alloc;
    strm.zfree = zlib_free;
    // 16 + window bits: the gzip wrapper only, no raw or zlib streams.
    int rc = inflateInit2_(&strm, 16 + Z_MAX_WBITS, ZLIB_VERSION_TEXT, sizeof(strm));
    if (rc != Z_OK) {
        decompress_report("gunzip",
                          rc == Z_MEM_ERROR ? "out of memory for the inflate state" : "inflate set-up failed");
        decompress_free(out);
        return -1;
    }

    int ret = -1;
    for (;;) {
        strm.next_out = out;
        strm.avail_out = out_chunk;
        rc = inflate(&strm, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            if (rc == Z_BUF_ERROR && strm.avail_in == 0)
                decompress_report("gunzip", "unexpected end of compressed data");
            else if (rc == Z_MEM_ERROR)
                decompress_report("gunzip", "out of memory while inflating");
            else
                decompress_report("gunzip", strm.msg ? strm.msg : "corrupt compressed data");
            break;
        }
        if (!decompress_flush(flush, out, out_chunk - strm.avail_out))
            break;
        if (rc == Z_STREAM_END) {
            ret = 0;
            break;
        }
    }
    if (posp)
        *posp = (long)strm.total_in;
    inflateEnd(&strm);
    decompress_free(out);
    return ret;
}

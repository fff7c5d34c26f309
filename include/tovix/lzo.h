// The LZO1X entry points of the lzo2 library linked into the image, and
// the crypto API's "lzo" on top of them.
//
// The library's LZO1X-1 compressor takes no output limit: it may write up
// to lzo1x_worst_compress(src_len) bytes, and its work memory is 16384
// dictionary entries of a pointer each.  Its safe decompressor checks both
// buffers.  Both return LZO_E_OK or a negative LZO_E_ code.
#pragma once

#include <tovix/types.h>

constexpr int LZO_E_OK = 0;
constexpr size_t LZO1X_1_MEM_COMPRESS = 16384 * sizeof(unsigned char *);

constexpr size_t lzo1x_worst_compress(size_t src_len) { return src_len + src_len / 16 + 64 + 3; }

extern "C" {
int lzo1x_1_compress(const unsigned char *src, unsigned long src_len, unsigned char *dst,
                     unsigned long *dst_len, void *wrkmem);
int lzo1x_decompress_safe(const unsigned char *src, unsigned long src_len, unsigned char *dst,
                          unsigned long *dst_len, void *wrkmem);
}

// A "lzo" transform's context.  The compressor's work memory lives as long
// as the transform; the bounce buffer, for callers whose room is below the
// worst case, is taken the first time one needs it and grown as needed.
struct lzo_ctx {
    void *lzo_comp_mem;
    u8 *lzo_bounce;
    size_t lzo_bounce_len;
};

// The context's life and its two operations, under the transform
// callbacks.  Compression never writes past *dlen bytes of dst: 0 with
// *dlen the compressed length, -EINVAL when the result does not fit or the
// library fails, -ENOMEM when a bounce buffer cannot be had.  The
// decompressor answers likewise, -EINVAL for a bad or truncated stream or
// too little room.  Both may sleep.
int lzo_ctx_init(lzo_ctx *ctx);
void lzo_ctx_exit(lzo_ctx *ctx);
int lzo_ctx_compress(lzo_ctx *ctx, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen);
int lzo_ctx_decompress(const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen);

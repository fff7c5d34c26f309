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

struct crypto_tfm;

// A "lzo" transform's context.  The compressor's work memory lives as long
// as the transform; the bounce buffer, for callers whose room is below the
// worst case, is taken the first time one needs it and grown as needed.
struct lzo_ctx {
    void *lzo_comp_mem;
    u8 *lzo_bounce;
    size_t lzo_bounce_len;
};

// The transform's callbacks (lzo-generic).  Compression never writes past
// *dlen bytes of dst: 0 with *dlen the compressed length, -EINVAL when the
// result does not fit or the library fails, -ENOMEM when the bounce buffer
// cannot be had.  Decompression answers likewise, -EINVAL for a bad or
// truncated stream or too little room.  Both may sleep.
int lzo_init(crypto_tfm *tfm);
void lzo_exit(crypto_tfm *tfm);
int lzo_compress(crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen);
int lzo_decompress(crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen);

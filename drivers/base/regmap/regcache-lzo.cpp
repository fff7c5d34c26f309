// The compressed register cache: the raw default image cut into eight
// blocks, each kept LZO1X-1 compressed (lzo2).  Every access decompresses
// a whole block; a changed write compresses it again and marks the
// register in one bitmap the eight blocks share, which sync walks.  The
// image must be present (given or read back) and at most 32768 bytes, so
// that a block fits the 4096-byte compression bound.  Runs under the map's
// lock.
#include "internal.h"

#include <tovix/bitops.h>
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/kernel.h>
#include <tovix/lzo.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vmalloc.h>

namespace {

constexpr unsigned int LZO_BLOCK_NUM = 8;
constexpr size_t LZO_MAX_RAW = 32768;
constexpr size_t LZO_DST_SIZE = lzo1x_worst_compress(4096);
static_assert(LZO_DST_SIZE == 4419);

struct regcache_lzo_ctx {
    void *wmem;
    void *dst;
    const void *src;
    size_t src_len;
    size_t dst_len;
    size_t decompressed_size;
    bitmap_word *sync_bmp;
    int sync_bmp_nbits;
};

// An eighth of the image, in whole words: a word never straddles two
// blocks, and a block holds at least one (small images of wide words would
// otherwise get blocks of no word at all).
size_t lzo_blksize(struct regmap *map)
{
    size_t word = map->cache_word_size;
    return DIV_ROUND_UP(DIV_ROUND_UP(map->cache_size_raw, LZO_BLOCK_NUM), word) * word;
}

unsigned int lzo_blkindex(struct regmap *map, unsigned int reg)
{
    return (unsigned int)(((reg / map->reg_stride) * map->cache_word_size) / lzo_blksize(map));
}

unsigned int lzo_blkpos(struct regmap *map, unsigned int reg)
{
    return (unsigned int)((reg / map->reg_stride) % (lzo_blksize(map) / map->cache_word_size));
}

// Registers past the image have no block.
bool lzo_covers(struct regmap *map, unsigned int reg)
{
    return reg / map->reg_stride < map->num_reg_defaults_raw;
}

int lzo_compress_into(struct regmap *map, struct regcache_lzo_ctx *ctx, const void *src, size_t len, void **out,
                      size_t *out_len)
{
    u8 *dst = (u8 *)kmalloc(LZO_DST_SIZE, map->alloc_flags);
    if (!dst)
        return -ENOMEM;
    unsigned long clen = 0;
    if (lzo1x_1_compress((const unsigned char *)src, len, dst, &clen, ctx->wmem) != LZO_E_OK ||
        clen > LZO_DST_SIZE) {
        kfree(dst);
        return -EINVAL;
    }
    *out = dst;
    *out_len = clen;
    return 0;
}

// A fresh buffer of decompressed_size bytes holding the block.
int lzo_decompress_block(struct regmap *map, struct regcache_lzo_ctx *ctx, u8 **out)
{
    u8 *buf = (u8 *)kmalloc(ctx->decompressed_size ? ctx->decompressed_size : 1, map->alloc_flags);
    if (!buf)
        return -ENOMEM;
    unsigned long len = ctx->decompressed_size;
    if (lzo1x_decompress_safe((const unsigned char *)ctx->dst, ctx->dst_len, buf, &len, nullptr) != LZO_E_OK ||
        len != ctx->decompressed_size) {
        kfree(buf);
        return -EINVAL;
    }
    *out = buf;
    return 0;
}

int regcache_lzo_exit(struct regmap *map)
{
    struct regcache_lzo_ctx **blocks = (struct regcache_lzo_ctx **)map->cache;
    if (!blocks)
        return 0;
    // The sync bitmap is shared: freed once.
    if (blocks[0])
        kfree(blocks[0]->sync_bmp);
    for (unsigned int i = 0; i < LZO_BLOCK_NUM; i++) {
        if (!blocks[i])
            continue;
        vfree(blocks[i]->wmem);
        kfree(blocks[i]->dst);
        kfree(blocks[i]);
    }
    kfree(blocks);
    map->cache = nullptr;
    return 0;
}

int regcache_lzo_init(struct regmap *map)
{
    // Each block must fit the compressor's 4096-byte bound (the output
    // buffer is sized for no more).
    if (!map->num_reg_defaults_raw || !map->reg_defaults_raw || map->cache_size_raw > LZO_MAX_RAW ||
        lzo_blksize(map) > 4096)
        return -EINVAL;
    struct regcache_lzo_ctx **blocks =
        (struct regcache_lzo_ctx **)kzalloc(LZO_BLOCK_NUM * sizeof(*blocks), GFP_KERNEL_CTX);
    if (!blocks)
        return -ENOMEM;
    map->cache = blocks;

    int ret = -ENOMEM;
    int nbits = (int)map->num_reg_defaults_raw;
    bitmap_word *bmp = (bitmap_word *)kzalloc(BITS_TO_LONGS(nbits) * sizeof(bitmap_word), GFP_KERNEL_CTX);
    if (!bmp)
        goto err;
    {
        size_t blksize = lzo_blksize(map);
        for (unsigned int i = 0; i < LZO_BLOCK_NUM; i++) {
            struct regcache_lzo_ctx *ctx = (struct regcache_lzo_ctx *)kzalloc(sizeof(*ctx), GFP_KERNEL_CTX);
            if (!ctx) {
                if (i == 0)
                    kfree(bmp);
                goto err;
            }
            blocks[i] = ctx;
            ctx->sync_bmp = bmp;
            ctx->sync_bmp_nbits = nbits;
            ctx->wmem = vmalloc(LZO1X_1_MEM_COMPRESS);
            if (!ctx->wmem)
                goto err;
            size_t start = i * blksize;
            size_t end = start + blksize < map->cache_size_raw ? start + blksize : map->cache_size_raw;
            ctx->src = (const u8 *)map->reg_defaults_raw + (start < end ? start : 0);
            ctx->src_len = start < end ? end - start : 0;
            ctx->decompressed_size = ctx->src_len;
            ret = lzo_compress_into(map, ctx, ctx->src, ctx->src_len, &ctx->dst, &ctx->dst_len);
            if (ret)
                goto err;
        }
    }
    return 0;
err:
    regcache_lzo_exit(map);
    return ret;
}

int regcache_lzo_read(struct regmap *map, unsigned int reg, unsigned int *value)
{
    if (!lzo_covers(map, reg))
        return -EINVAL;
    struct regcache_lzo_ctx **blocks = (struct regcache_lzo_ctx **)map->cache;
    u8 *buf;
    int ret = lzo_decompress_block(map, blocks[lzo_blkindex(map, reg)], &buf);
    if (ret)
        return ret;
    *value = regcache_get_val(map, buf, lzo_blkpos(map, reg));
    kfree(buf);
    return 0;
}

int regcache_lzo_write(struct regmap *map, unsigned int reg, unsigned int value)
{
    if (!lzo_covers(map, reg))
        return -EINVAL;
    struct regcache_lzo_ctx **blocks = (struct regcache_lzo_ctx **)map->cache;
    struct regcache_lzo_ctx *ctx = blocks[lzo_blkindex(map, reg)];
    u8 *buf;
    int ret = lzo_decompress_block(map, ctx, &buf);
    if (ret)
        return ret;
    if (regcache_set_val(map, buf, lzo_blkpos(map, reg), value)) {
        kfree(buf);
        return 0;
    }
    void *dst;
    size_t dst_len;
    ret = lzo_compress_into(map, ctx, buf, ctx->decompressed_size, &dst, &dst_len);
    kfree(buf);
    if (ret)
        return ret;
    kfree(ctx->dst);
    ctx->dst = dst;
    ctx->dst_len = dst_len;
    set_bit(reg / map->reg_stride, ctx->sync_bmp);
    return 0;
}

int regcache_lzo_sync(struct regmap *map, unsigned int min, unsigned int max)
{
    struct regcache_lzo_ctx **blocks = (struct regcache_lzo_ctx **)map->cache;
    struct regcache_lzo_ctx *ctx = blocks[0];
    for (unsigned long i = find_next_bit(ctx->sync_bmp, ctx->sync_bmp_nbits, 0);
         i < (unsigned long)ctx->sync_bmp_nbits; i = find_next_bit(ctx->sync_bmp, ctx->sync_bmp_nbits, i + 1)) {
        unsigned int reg = (unsigned int)i * map->reg_stride;
        if (reg < min || reg > max)
            continue;
        // Registers the device cannot take are cached from reads only.
        if (!regmap_writeable(map, reg))
            continue;
        unsigned int val;
        int ret = regcache_read(map, reg, &val);
        if (ret)
            return ret;
        // The first default is always written back.
        int idx = regcache_lookup_reg(map, reg);
        if (idx > 0 && val == map->reg_defaults[idx].def)
            continue;
        map->cache_bypass = true;
        ret = _regmap_write(map, reg, val);
        map->cache_bypass = false;
        if (ret)
            return ret;
        dev_dbg(map->dev, "Synced register %#x, value %#x\n", reg, val);
    }
    return 0;
}

} // namespace

const struct regcache_ops regcache_lzo_ops = {
    .name = "lzo",
    .type = REGCACHE_COMPRESSED,
    .init = regcache_lzo_init,
    .exit = regcache_lzo_exit,
    .debugfs_init = nullptr,
    .read = regcache_lzo_read,
    .write = regcache_lzo_write,
    .sync = regcache_lzo_sync,
    .drop = nullptr,
};

// lzo-generic: the crypto API's "lzo" compressor over lzo2's LZO1X-1
// compressor and its bounds-checked decompressor.  Nothing here compresses
// or decompresses by itself.
//
// The compressor trusts its caller for room.  A destination of at least the
// worst case takes the output directly; a smaller one gets it through the
// transform's bounce buffer, copied only when it fits, so the caller's
// buffer is never written past *dlen.
#include <tovix/errno.h>
#include <tovix/lzo.h>
#include <tovix/string.h>
#include <tovix/vmalloc.h>

int lzo_ctx_init(lzo_ctx *ctx)
{
    ctx->lzo_bounce = nullptr;
    ctx->lzo_bounce_len = 0;
    ctx->lzo_comp_mem = vmalloc(LZO1X_1_MEM_COMPRESS);
    return ctx->lzo_comp_mem ? 0 : -ENOMEM;
}

void lzo_ctx_exit(lzo_ctx *ctx)
{
    vfree(ctx->lzo_bounce);
    vfree(ctx->lzo_comp_mem);
    ctx->lzo_bounce = nullptr;
    ctx->lzo_bounce_len = 0;
    ctx->lzo_comp_mem = nullptr;
}

int lzo_ctx_compress(lzo_ctx *ctx, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
{
    const size_t worst = lzo1x_worst_compress(slen);
    u8 *out = dst;
    if (*dlen < worst) {
        if (ctx->lzo_bounce_len < worst) {
            u8 *bigger = (u8 *)vmalloc(worst);
            if (!bigger)
                return -ENOMEM;
            vfree(ctx->lzo_bounce);
            ctx->lzo_bounce = bigger;
            ctx->lzo_bounce_len = worst;
        }
        out = ctx->lzo_bounce;
    }

    unsigned long out_len = 0;
    if (lzo1x_1_compress(src, slen, out, &out_len, ctx->lzo_comp_mem) != LZO_E_OK)
        return -EINVAL;
    if (out != dst) {
        if (out_len > *dlen)
            return -EINVAL;
        memcpy(dst, out, out_len);
    }
    *dlen = (unsigned int)out_len;
    return 0;
}

int lzo_ctx_decompress(const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
{
    unsigned long out_len = *dlen;
    if (lzo1x_decompress_safe(src, slen, dst, &out_len, nullptr) != LZO_E_OK)
        return -EINVAL;
    *dlen = (unsigned int)out_len;
    return 0;
}

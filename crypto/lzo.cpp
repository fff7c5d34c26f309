// lzo-generic: the crypto API's "lzo" compressor over lzo2's LZO1X-1
// compressor and its bounds-checked decompressor.  Nothing here compresses
// or decompresses by itself.
//
// The compressor trusts its caller for room.  A destination of at least the
// worst case takes the output directly; a smaller one gets it through the
// transform's bounce buffer, copied only when it fits, so the caller's
// buffer is never written past *dlen.
#include <tovix/crypto.h>
#include <tovix/crypto/algapi.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/lzo.h>
#include <tovix/module.h>
#include <tovix/string.h>
#include <tovix/vmalloc.h>

namespace {

lzo_ctx *ctx_of(crypto_tfm *tfm) { return (lzo_ctx *)crypto_tfm_ctx(tfm); }

} // namespace

int lzo_init(crypto_tfm *tfm)
{
    lzo_ctx *ctx = ctx_of(tfm);
    ctx->lzo_bounce = nullptr;
    ctx->lzo_bounce_len = 0;
    ctx->lzo_comp_mem = vmalloc(LZO1X_1_MEM_COMPRESS);
    return ctx->lzo_comp_mem ? 0 : -ENOMEM;
}

void lzo_exit(crypto_tfm *tfm)
{
    lzo_ctx *ctx = ctx_of(tfm);
    vfree(ctx->lzo_bounce);
    vfree(ctx->lzo_comp_mem);
}

int lzo_compress(crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
{
    lzo_ctx *ctx = ctx_of(tfm);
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

int lzo_decompress(crypto_tfm *, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
{
    unsigned long out_len = *dlen;
    if (lzo1x_decompress_safe(src, slen, dst, &out_len, nullptr) != LZO_E_OK)
        return -EINVAL;
    *dlen = (unsigned int)out_len;
    return 0;
}

namespace {

// The driver name is left for the registry to form ("lzo-generic").
crypto_alg lzo_alg = {
    .cra_list = {},
    .cra_users = {},
    .cra_flags = CRYPTO_ALG_TYPE_COMPRESS,
    .cra_blocksize = 0,
    .cra_ctxsize = sizeof(lzo_ctx),
    .cra_alignmask = 0,
    .cra_priority = 0,
    .cra_refcnt = {},
    .cra_name = "lzo",
    .cra_driver_name = "",
    .cra_type = nullptr,
    .cra_u = {.compress = {.coa_compress = lzo_compress, .coa_decompress = lzo_decompress}},
    .cra_init = lzo_init,
    .cra_exit = lzo_exit,
    .cra_destroy = nullptr,
    .cra_module = THIS_MODULE,
};

int lzo_mod_init() { return crypto_register_alg(&lzo_alg); }

[[maybe_unused]] void lzo_mod_fini() { crypto_unregister_alg(&lzo_alg); }

} // namespace

#ifdef MODULE
module_init(lzo_mod_init);
module_exit(lzo_mod_fini);
#else
device_initcall(lzo_mod_init);
#endif

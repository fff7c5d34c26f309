// The synchronous block cipher type: through its own interface (mask type
// field 0xf) the transform carries an aligned IV buffer after its context;
// through the asynchronous interface it gets adapters that run the whole
// request at once and complete synchronously.
#include "type_util.h"
#include <tovix/export.h>
#include <tovix/seq_file.h>

namespace {

constexpr unsigned int MAX_IVSIZE = PAGE_SIZE / 8;

int setkey(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen)
{
    struct blkcipher_alg *cipher = &tfm->__crt_alg->cra_blkcipher;
    unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);

    if (keylen < cipher->min_keysize || keylen > cipher->max_keysize) {
        tfm->crt_flags |= CRYPTO_TFM_RES_BAD_KEY_LEN;
        return -EINVAL;
    }
    if (reinterpret_cast<unsigned long>(key) & alignmask)
        return crypto_setkey_aligned(tfm, key, keylen, alignmask, GFP_ATOMIC_CTX, cipher->setkey);
    return cipher->setkey(tfm, key, keylen);
}

int blkcipher_async_crypt(struct ablkcipher_request *req, bool enc)
{
    struct crypto_tfm *tfm = req->base.tfm;
    struct blkcipher_alg *alg = &tfm->__crt_alg->cra_blkcipher;
    struct blkcipher_desc desc = {
        .tfm = __crypto_blkcipher_cast(tfm),
        .info = req->info,
        .flags = req->base.flags,
    };

    return (enc ? alg->encrypt : alg->decrypt)(&desc, req->dst, req->src, req->nbytes);
}

unsigned int crypto_blkcipher_ctxsize(struct crypto_alg *alg, u32, u32 mask)
{
    struct blkcipher_alg *cipher = &alg->cra_blkcipher;
    unsigned int len = alg->cra_ctxsize;

    if ((mask & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_MASK && cipher->ivsize) {
        len = ALIGN(len, alg->cra_alignmask + 1);
        len += cipher->ivsize;
    }
    return len;
}

int crypto_init_blkcipher_ops_async(struct crypto_tfm *tfm)
{
    struct ablkcipher_tfm *crt = &tfm->crt_ablkcipher;
    struct blkcipher_alg *alg = &tfm->__crt_alg->cra_blkcipher;

    crt->setkey = blkcipher_async_setkey;
    crt->encrypt = blkcipher_async_encrypt;
    crt->decrypt = blkcipher_async_decrypt;
    crypto_ablkcipher_crt_finish(tfm, crt, alg->ivsize);
    return 0;
}

int crypto_init_blkcipher_ops_sync(struct crypto_tfm *tfm)
{
    struct blkcipher_tfm *crt = &tfm->crt_blkcipher;
    struct blkcipher_alg *alg = &tfm->__crt_alg->cra_blkcipher;
    unsigned long align = crypto_tfm_alg_alignmask(tfm) + 1;

    crt->setkey = setkey;
    crt->encrypt = alg->encrypt;
    crt->decrypt = alg->decrypt;

    unsigned long addr = reinterpret_cast<unsigned long>(crypto_tfm_ctx(tfm));
    addr = ALIGN(addr, align);
    addr += ALIGN(tfm->__crt_alg->cra_ctxsize, align);
    crt->iv = reinterpret_cast<void *>(addr);
    return 0;
}

int crypto_init_blkcipher_ops(struct crypto_tfm *tfm, u32, u32 mask)
{
    if (tfm->__crt_alg->cra_blkcipher.ivsize > MAX_IVSIZE)
        return -EINVAL;
    if ((mask & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_MASK)
        return crypto_init_blkcipher_ops_sync(tfm);
    return crypto_init_blkcipher_ops_async(tfm);
}

void crypto_blkcipher_show(struct seq_file *m, struct crypto_alg *alg)
{
    seq_printf(m, "type         : blkcipher\n");
    seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
    crypto_skcipher_show_sizes(m, alg->cra_blkcipher.min_keysize, alg->cra_blkcipher.max_keysize,
                               alg->cra_blkcipher.ivsize, alg->cra_blkcipher.geniv ?: "<default>");
}

int crypto_blkcipher_report(struct sk_buff *skb, struct crypto_alg *alg)
{
    return crypto_skcipher_report_put(skb, alg, "blkcipher", alg->cra_blkcipher.geniv ?: "<default>",
                                      alg->cra_blkcipher.min_keysize, alg->cra_blkcipher.max_keysize,
                                      alg->cra_blkcipher.ivsize);
}

} // namespace

int blkcipher_async_setkey(struct crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen)
{
    return setkey(crypto_ablkcipher_tfm(tfm), key, keylen);
}

int blkcipher_async_encrypt(struct ablkcipher_request *req) { return blkcipher_async_crypt(req, true); }
int blkcipher_async_decrypt(struct ablkcipher_request *req) { return blkcipher_async_crypt(req, false); }

extern "C" {

const struct crypto_type crypto_blkcipher_type = {
    .ctxsize = crypto_blkcipher_ctxsize,
    .init = crypto_init_blkcipher_ops,
    .show = crypto_blkcipher_show,
    .report = crypto_blkcipher_report,
};
EXPORT_SYMBOL(crypto_blkcipher_type);

} // extern "C"

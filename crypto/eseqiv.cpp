// The "eseqiv" IV generator, for ciphers whose IV is one block: the IV
// given out is the encryption of the request's sequence number under a
// random salt used as the chaining IV, and the payload is encrypted behind
// it in the same chain.  After first-use seeding, encryptions of one
// transform run concurrently: the salt is read-only and the sequence
// number comes from the caller.
#include <tovix/byteorder.h>
#include <tovix/crypto/internal.h>
#include <tovix/init.h>
#include <tovix/mm.h>
#include <tovix/spinlock.h>

namespace {

struct eseqiv_request_ctx {
    struct scatterlist src[2];
    struct scatterlist dst[2];
    char tail[];
};

#ifndef TOVIX_HOST
static_assert(sizeof(struct eseqiv_request_ctx) == 96);
#endif

struct eseqiv_ctx {
    spinlock_t lock;
    unsigned int reqoff; // of the sub-request inside `tail`
    char salt[];
};

struct crypto_template eseqiv_tmpl;

struct crypto_ablkcipher *givcrypt_reqtfm(struct skcipher_givcrypt_request *req)
{
    return crypto_ablkcipher_reqtfm(&req->creq);
}

u8 *eseqiv_spot(struct skcipher_givcrypt_request *req)
{
    auto *reqctx = static_cast<struct eseqiv_request_ctx *>(skcipher_givcrypt_reqctx(req));
    return reinterpret_cast<u8 *>(ALIGN(reinterpret_cast<unsigned long>(reqctx->tail),
                                        crypto_ablkcipher_alignmask(givcrypt_reqtfm(req)) + 1UL));
}

void eseqiv_complete2(struct skcipher_givcrypt_request *req)
{
    memcpy(req->giv, eseqiv_spot(req), crypto_ablkcipher_ivsize(givcrypt_reqtfm(req)));
}

void eseqiv_complete(struct crypto_async_request *base, int err)
{
    auto *req = static_cast<struct skcipher_givcrypt_request *>(base->data);

    if (!err)
        eseqiv_complete2(req);
    skcipher_givcrypt_complete(req, err);
}

// The IV spot in front of the caller's list: merged into its first entry
// when they are adjacent in memory, else chained to it.
void eseqiv_chain(struct scatterlist *head, u8 *giv, unsigned int ivsize, struct scatterlist *sg, bool adjacent)
{
    sg_init_table(head, 2);
    sg_set_page(head, virt_to_page(giv), ivsize, reinterpret_cast<unsigned long>(giv) & (PAGE_SIZE - 1));
    if (adjacent) {
        head->length += sg->length;
        sg = sg_next(sg);
    }
    if (sg)
        sg_chain(head, 2, sg);
    else
        sg_mark_end(head);
}

// Where a list's first byte lies, or null for a page without a permanent mapping.
u8 *sg_first_byte(struct scatterlist *sg)
{
    struct page *page = sg_page(sg);
    return PageHighMem(page) ? nullptr : static_cast<u8 *>(page_address(page)) + sg->offset;
}

int eseqiv_givencrypt(struct skcipher_givcrypt_request *req)
{
    struct crypto_ablkcipher *geniv = givcrypt_reqtfm(req);
    auto *ctx = static_cast<struct eseqiv_ctx *>(crypto_ablkcipher_ctx(geniv));
    auto *reqctx = static_cast<struct eseqiv_request_ctx *>(skcipher_givcrypt_reqctx(req));
    auto *subreq = reinterpret_cast<struct ablkcipher_request *>(reqctx->tail + ctx->reqoff);
    unsigned int ivsize = crypto_ablkcipher_ivsize(geniv);
    crypto_completion_t done_fn = req->creq.base.complete;
    void *data = req->creq.base.data;
    struct scatterlist *osrc = req->creq.src;
    struct scatterlist *odst = req->creq.dst;
    u8 *giv = req->giv;

    ablkcipher_request_set_tfm(subreq, skcipher_geniv_cipher(geniv));

    u8 *vsrc = sg_first_byte(osrc);
    u8 *vdst = sg_first_byte(odst);

    // The IV is made in place only when it directly precedes the data.
    if (vsrc != giv + ivsize && vdst != giv + ivsize) {
        giv = eseqiv_spot(req);
        done_fn = eseqiv_complete;
        data = req;
    }

    ablkcipher_request_set_callback(subreq, req->creq.base.flags, done_fn, data);

    eseqiv_chain(reqctx->src, giv, ivsize, osrc, vsrc == giv + ivsize);
    struct scatterlist *dst = reqctx->src;
    if (osrc != odst) {
        eseqiv_chain(reqctx->dst, giv, ivsize, odst, vdst == giv + ivsize);
        dst = reqctx->dst;
    }

    ablkcipher_request_set_crypt(subreq, reqctx->src, dst, req->creq.nbytes + ivsize, req->creq.info);

    memcpy(req->creq.info, ctx->salt, ivsize);

    // The block encrypted first: zeros, then the sequence number big-endian.
    __be64 seq = cpu_to_be64(req->seq);
    unsigned int len = ivsize;
    if (ivsize > sizeof(u64)) {
        memset(giv, 0, ivsize - sizeof(u64));
        len = sizeof(u64);
    }
    memcpy(giv + ivsize - len, &seq, len);

    int err = crypto_ablkcipher_encrypt(subreq);
    if (!err && giv != req->giv)
        eseqiv_complete2(req);
    return err;
}

int eseqiv_givencrypt_first(struct skcipher_givcrypt_request *req)
{
    struct crypto_ablkcipher *geniv = givcrypt_reqtfm(req);
    auto *ctx = static_cast<struct eseqiv_ctx *>(crypto_ablkcipher_ctx(geniv));
    int err = 0;

    spin_lock_bh(&ctx->lock);
    if (crypto_ablkcipher_crt(geniv)->givencrypt == eseqiv_givencrypt_first) {
        crypto_ablkcipher_crt(geniv)->givencrypt = eseqiv_givencrypt;
        err = crypto_rng_get_bytes(crypto_default_rng, reinterpret_cast<u8 *>(ctx->salt),
                                   crypto_ablkcipher_ivsize(geniv));
    }
    spin_unlock_bh(&ctx->lock);

    return err ?: eseqiv_givencrypt(req);
}

int eseqiv_init(struct crypto_tfm *tfm)
{
    struct crypto_ablkcipher *geniv = __crypto_ablkcipher_cast(tfm);
    auto *ctx = static_cast<struct eseqiv_ctx *>(crypto_ablkcipher_ctx(geniv));

    spin_lock_init(&ctx->lock);

    unsigned int reqsize = sizeof(struct eseqiv_request_ctx);
    reqsize += crypto_ablkcipher_alignmask(geniv) & ~(CRYPTO_MINALIGN - 1);
    reqsize += crypto_ablkcipher_ivsize(geniv);
    reqsize = ALIGN(reqsize, CRYPTO_MINALIGN);

    ctx->reqoff = reqsize - sizeof(struct eseqiv_request_ctx);
    tfm->crt_ablkcipher.reqsize = reqsize + sizeof(struct ablkcipher_request);
    return skcipher_geniv_init(tfm);
}

struct crypto_instance *eseqiv_alloc(struct rtattr **tb)
{
    int err = crypto_get_default_rng();
    if (err)
        return static_cast<struct crypto_instance *>(ERR_PTR(err));

    struct crypto_instance *inst = skcipher_geniv_alloc(&eseqiv_tmpl, tb, 0, 0);
    if (IS_ERR(inst))
        goto put_rng;

    err = -EINVAL;
    if (inst->alg.cra_ablkcipher.ivsize != inst->alg.cra_blocksize)
        goto free_inst;

    inst->alg.cra_ablkcipher.givencrypt = eseqiv_givencrypt_first;
    inst->alg.cra_init = eseqiv_init;
    inst->alg.cra_exit = skcipher_geniv_exit;
    inst->alg.cra_ctxsize = sizeof(struct eseqiv_ctx) + inst->alg.cra_ablkcipher.ivsize;
    return inst;

free_inst:
    skcipher_geniv_free(inst);
    inst = static_cast<struct crypto_instance *>(ERR_PTR(err));
put_rng:
    crypto_put_default_rng();
    return inst;
}

void eseqiv_free(struct crypto_instance *inst)
{
    skcipher_geniv_free(inst);
    crypto_put_default_rng();
}

int __init eseqiv_module_init(void)
{
    strlcpy(eseqiv_tmpl.name, "eseqiv", sizeof(eseqiv_tmpl.name));
    eseqiv_tmpl.module = THIS_MODULE;
    eseqiv_tmpl.alloc = eseqiv_alloc;
    eseqiv_tmpl.free = eseqiv_free;
    return crypto_register_template(&eseqiv_tmpl);
}

} // namespace

device_initcall(eseqiv_module_init);

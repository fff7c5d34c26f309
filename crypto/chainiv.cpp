// The "chainiv" IV generator: each encryption's IV is the chaining value
// the previous one left (for CBC its last ciphertext block), the first
// seeded from the default random generator.  The synchronous form
// serialises a transform's encryptions under its spinlock with soft
// interrupts off; the asynchronous form owns the transform with a busy
// bit and drains waiting requests one at a time on the "crypto" workqueue.
#include <tovix/bitops.h>
#include <tovix/crypto/internal.h>
#include <tovix/export.h>
#include <tovix/init.h>
#include <tovix/preempt.h>
#include <tovix/spinlock.h>
#include <tovix/workqueue.h>

namespace {

struct chainiv_ctx {
    spinlock_t lock;
    char iv[];
};

enum {
    CHAINIV_STATE_INUSE = 0,
};

struct async_chainiv_ctx {
    bitmap_word state;
    spinlock_t lock;
    int err;
    struct crypto_queue queue;
    struct work_struct postponed;
    char iv[];
};

constexpr unsigned int ASYNC_CHAINIV_QUEUE = 100;

struct crypto_template chainiv_tmpl;

struct crypto_ablkcipher *givcrypt_reqtfm(struct skcipher_givcrypt_request *req)
{
    return crypto_ablkcipher_reqtfm(&req->creq);
}

// The sub-request for the cipher under the generator, into the caller's IV.
struct ablkcipher_request *chainiv_subreq(struct skcipher_givcrypt_request *req, u32 flags)
{
    struct crypto_ablkcipher *geniv = givcrypt_reqtfm(req);
    auto *subreq = static_cast<struct ablkcipher_request *>(skcipher_givcrypt_reqctx(req));

    ablkcipher_request_set_tfm(subreq, skcipher_geniv_cipher(geniv));
    ablkcipher_request_set_callback(subreq, flags, req->creq.base.complete, req->creq.base.data);
    ablkcipher_request_set_crypt(subreq, req->creq.src, req->creq.dst, req->creq.nbytes, req->creq.info);
    return subreq;
}

int chainiv_givencrypt(struct skcipher_givcrypt_request *req)
{
    struct crypto_ablkcipher *geniv = givcrypt_reqtfm(req);
    auto *ctx = static_cast<struct chainiv_ctx *>(crypto_ablkcipher_ctx(geniv));
    unsigned int ivsize = crypto_ablkcipher_ivsize(geniv);

    // Under the lock with soft interrupts off: the cipher must not sleep.
    struct ablkcipher_request *subreq = chainiv_subreq(req, req->creq.base.flags & ~CRYPTO_TFM_REQ_MAY_SLEEP);

    spin_lock_bh(&ctx->lock);
    memcpy(req->giv, ctx->iv, ivsize);
    memcpy(subreq->info, ctx->iv, ivsize);
    int err = crypto_ablkcipher_encrypt(subreq);
    if (!err)
        memcpy(ctx->iv, subreq->info, ivsize);
    spin_unlock_bh(&ctx->lock);
    return err;
}

int chainiv_givencrypt_first(struct skcipher_givcrypt_request *req)
{
    struct crypto_ablkcipher *geniv = givcrypt_reqtfm(req);
    auto *ctx = static_cast<struct chainiv_ctx *>(crypto_ablkcipher_ctx(geniv));
    int err = 0;

    spin_lock_bh(&ctx->lock);
    if (crypto_ablkcipher_crt(geniv)->givencrypt == chainiv_givencrypt_first) {
        crypto_ablkcipher_crt(geniv)->givencrypt = chainiv_givencrypt;
        err = crypto_rng_get_bytes(crypto_default_rng, reinterpret_cast<u8 *>(ctx->iv),
                                   crypto_ablkcipher_ivsize(geniv));
    }
    spin_unlock_bh(&ctx->lock);

    return err ?: chainiv_givencrypt(req);
}

int chainiv_init_common(struct crypto_tfm *tfm)
{
    tfm->crt_ablkcipher.reqsize = sizeof(struct ablkcipher_request);
    return skcipher_geniv_init(tfm);
}

int chainiv_init(struct crypto_tfm *tfm)
{
    auto *ctx = static_cast<struct chainiv_ctx *>(crypto_tfm_ctx(tfm));

    spin_lock_init(&ctx->lock);
    return chainiv_init_common(tfm);
}

// ---- Asynchronous form

// Busy bit held: give it up when nothing waits, else drain on the workqueue.
int async_chainiv_schedule_work(struct async_chainiv_ctx *ctx)
{
    int err = ctx->err;

    if (!ctx->queue.qlen) {
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        clear_bit(CHAINIV_STATE_INUSE, &ctx->state);
        if (!ctx->queue.qlen || test_and_set_bit(CHAINIV_STATE_INUSE, &ctx->state))
            return err;
    }

    bool queued = queue_work(kcrypto_wq, &ctx->postponed);
    BUG_ON(!queued);
    return err;
}

int async_chainiv_postpone_request(struct skcipher_givcrypt_request *req)
{
    auto *ctx = static_cast<struct async_chainiv_ctx *>(crypto_ablkcipher_ctx(givcrypt_reqtfm(req)));

    spin_lock_bh(&ctx->lock);
    int err = crypto_enqueue_request(&ctx->queue, &req->creq.base);
    spin_unlock_bh(&ctx->lock);

    if (test_and_set_bit(CHAINIV_STATE_INUSE, &ctx->state))
        return err;

    ctx->err = err;
    return async_chainiv_schedule_work(ctx);
}

int async_chainiv_givencrypt_tail(struct skcipher_givcrypt_request *req)
{
    struct crypto_ablkcipher *geniv = givcrypt_reqtfm(req);
    auto *ctx = static_cast<struct async_chainiv_ctx *>(crypto_ablkcipher_ctx(geniv));
    auto *subreq = static_cast<struct ablkcipher_request *>(skcipher_givcrypt_reqctx(req));
    unsigned int ivsize = crypto_ablkcipher_ivsize(geniv);

    memcpy(req->giv, ctx->iv, ivsize);
    memcpy(subreq->info, ctx->iv, ivsize);

    ctx->err = crypto_ablkcipher_encrypt(subreq);
    if (!ctx->err)
        memcpy(ctx->iv, subreq->info, ivsize);

    return async_chainiv_schedule_work(ctx);
}

int async_chainiv_givencrypt(struct skcipher_givcrypt_request *req)
{
    auto *ctx = static_cast<struct async_chainiv_ctx *>(crypto_ablkcipher_ctx(givcrypt_reqtfm(req)));

    chainiv_subreq(req, req->creq.base.flags);

    if (test_and_set_bit(CHAINIV_STATE_INUSE, &ctx->state))
        return async_chainiv_postpone_request(req);

    // Others wait already: keep their order.
    if (ctx->queue.qlen) {
        clear_bit(CHAINIV_STATE_INUSE, &ctx->state);
        return async_chainiv_postpone_request(req);
    }

    return async_chainiv_givencrypt_tail(req);
}

int async_chainiv_givencrypt_first(struct skcipher_givcrypt_request *req)
{
    struct crypto_ablkcipher *geniv = givcrypt_reqtfm(req);
    auto *ctx = static_cast<struct async_chainiv_ctx *>(crypto_ablkcipher_ctx(geniv));
    int err = 0;

    if (test_and_set_bit(CHAINIV_STATE_INUSE, &ctx->state))
        return async_chainiv_givencrypt(req);

    if (crypto_ablkcipher_crt(geniv)->givencrypt == async_chainiv_givencrypt_first) {
        crypto_ablkcipher_crt(geniv)->givencrypt = async_chainiv_givencrypt;
        err = crypto_rng_get_bytes(crypto_default_rng, reinterpret_cast<u8 *>(ctx->iv),
                                   crypto_ablkcipher_ivsize(geniv));
    }
    clear_bit(CHAINIV_STATE_INUSE, &ctx->state);

    return err ?: async_chainiv_givencrypt(req);
}

void async_chainiv_do_postponed(struct work_struct *work)
{
    auto *ctx = container_of(work, struct async_chainiv_ctx, postponed);

    spin_lock_bh(&ctx->lock);
    auto *req = static_cast<struct skcipher_givcrypt_request *>(
        __crypto_dequeue_request(&ctx->queue, offsetof(struct skcipher_givcrypt_request, creq.base)));
    spin_unlock_bh(&ctx->lock);

    if (!req) {
        async_chainiv_schedule_work(ctx);
        return;
    }

    auto *subreq = static_cast<struct ablkcipher_request *>(skcipher_givcrypt_reqctx(req));
    subreq->base.flags |= CRYPTO_TFM_REQ_MAY_SLEEP;

    int err = async_chainiv_givencrypt_tail(req);

    local_bh_disable();
    skcipher_givcrypt_complete(req, err);
    local_bh_enable();
}

int async_chainiv_init(struct crypto_tfm *tfm)
{
    auto *ctx = static_cast<struct async_chainiv_ctx *>(crypto_tfm_ctx(tfm));

    spin_lock_init(&ctx->lock);
    crypto_init_queue(&ctx->queue, ASYNC_CHAINIV_QUEUE);
    INIT_WORK(&ctx->postponed, async_chainiv_do_postponed);
    return chainiv_init_common(tfm);
}

// Callers wait for their requests before they free the transform.
void async_chainiv_exit(struct crypto_tfm *tfm)
{
    auto *ctx = static_cast<struct async_chainiv_ctx *>(crypto_tfm_ctx(tfm));

    BUG_ON(test_bit(CHAINIV_STATE_INUSE, &ctx->state) || ctx->queue.qlen);
    skcipher_geniv_exit(tfm);
}

struct crypto_instance *chainiv_alloc(struct rtattr **tb)
{
    struct crypto_attr_type *algt = crypto_get_attr_type(tb);
    if (IS_ERR(algt))
        return static_cast<struct crypto_instance *>(static_cast<void *>(algt));

    int err = crypto_get_default_rng();
    if (err)
        return static_cast<struct crypto_instance *>(ERR_PTR(err));

    struct crypto_instance *inst = skcipher_geniv_alloc(&chainiv_tmpl, tb, 0, 0);
    if (IS_ERR(inst)) {
        crypto_put_default_rng();
        return inst;
    }

    if (crypto_requires_sync(algt->type, algt->mask)) {
        inst->alg.cra_ablkcipher.givencrypt = chainiv_givencrypt_first;
        inst->alg.cra_init = chainiv_init;
        inst->alg.cra_exit = skcipher_geniv_exit;
        inst->alg.cra_ctxsize = sizeof(struct chainiv_ctx);
    } else {
        inst->alg.cra_flags |= CRYPTO_ALG_ASYNC;
        inst->alg.cra_ablkcipher.givencrypt = async_chainiv_givencrypt_first;
        inst->alg.cra_init = async_chainiv_init;
        inst->alg.cra_exit = async_chainiv_exit;
        inst->alg.cra_ctxsize = sizeof(struct async_chainiv_ctx);
    }
    inst->alg.cra_ctxsize += inst->alg.cra_ablkcipher.ivsize;
    return inst;
}

void chainiv_free(struct crypto_instance *inst)
{
    skcipher_geniv_free(inst);
    crypto_put_default_rng();
}

int __init chainiv_module_init(void)
{
    strlcpy(chainiv_tmpl.name, "chainiv", sizeof(chainiv_tmpl.name));
    chainiv_tmpl.module = THIS_MODULE;
    chainiv_tmpl.alloc = chainiv_alloc;
    chainiv_tmpl.free = chainiv_free;
    return crypto_register_template(&chainiv_tmpl);
}

} // namespace

device_initcall(chainiv_module_init);

// The asynchronous hash type: true ahash algorithms, and every shash
// through its adapter.  A result buffer the algorithm cannot write directly
// (misaligned) is bounced through a private block that remembers the
// caller's result, callback and data until the operation completes.
#include <tovix/crypto/internal.h>
#include <tovix/export.h>
#include <tovix/seq_file.h>

namespace {

constexpr unsigned int MAX_HASH_SIZE = PAGE_SIZE / 8;

struct ahash_request_priv {
    crypto_completion_t complete;
    void *data;
    u8 *result;
    void *priv; // an outer bounce of the same request (the default finup under a misaligned result)
    void *ubuf[] CRYPTO_MINALIGN_ATTR;
};

struct ahash_alg *crypto_ahash_alg(struct crypto_ahash *hash)
{
    return container_of(crypto_hash_alg_common(hash), struct ahash_alg, halg);
}

int ahash_nosetkey(struct crypto_ahash *, const u8 *, unsigned int) { return -ENOSYS; }
int ahash_no_export(struct ahash_request *, void *) { return -ENOSYS; }
int ahash_no_import(struct ahash_request *, const void *) { return -ENOSYS; }

// The operation will still complete through the callback.
inline bool ahash_pending(const struct ahash_request *req, int err)
{
    return err == -EINPROGRESS || (err == -EBUSY && (req->base.flags & CRYPTO_TFM_REQ_MAY_BACKLOG));
}

int ahash_save_req(struct ahash_request *req, crypto_completion_t cplt)
{
    struct crypto_ahash *tfm = crypto_ahash_reqtfm(req);
    unsigned long alignmask = crypto_ahash_alignmask(tfm);
    unsigned int ds = crypto_ahash_digestsize(tfm);
    gfp_t gfp = req->base.flags & CRYPTO_TFM_REQ_MAY_SLEEP ? GFP_KERNEL_CTX : GFP_ATOMIC_CTX;

    auto *priv = static_cast<struct ahash_request_priv *>(
        kmalloc(sizeof(struct ahash_request_priv) + ds + (alignmask & ~(CRYPTO_MINALIGN - 1)), gfp));
    if (!priv)
        return -ENOMEM;

    priv->result = req->result;
    priv->complete = req->base.complete;
    priv->data = req->base.data;
    priv->priv = req->priv;

    req->result = reinterpret_cast<u8 *>(ALIGN(reinterpret_cast<unsigned long>(priv->ubuf), alignmask + 1));
    req->base.complete = cplt;
    req->base.data = req;
    req->priv = priv;
    return 0;
}

void ahash_restore_req(struct ahash_request *req)
{
    auto *priv = static_cast<struct ahash_request_priv *>(req->priv);

    req->result = priv->result;
    req->base.complete = priv->complete;
    req->base.data = priv->data;
    req->priv = priv->priv;
    kzfree(priv);
}

// The digest lands in the caller's buffer, its own fields come back.
void ahash_op_unaligned_finish(struct ahash_request *req, int err)
{
    auto *priv = static_cast<struct ahash_request_priv *>(req->priv);

    if (ahash_pending(req, err))
        return;
    if (!err)
        memcpy(priv->result, req->result, crypto_ahash_digestsize(crypto_ahash_reqtfm(req)));
    ahash_restore_req(req);
}

// Tells the caller that its backlogged request now sits in the queue.
void ahash_notify_backlog(struct ahash_request *req)
{
    auto *priv = static_cast<struct ahash_request_priv *>(req->priv);
    struct crypto_async_request caller = req->base;

    caller.complete = priv->complete;
    caller.data = priv->data;
    priv->complete(&caller, -EINPROGRESS);
}

void ahash_op_unaligned_done(struct crypto_async_request *req, int err)
{
    auto *areq = static_cast<struct ahash_request *>(req->data);

    if (err == -EINPROGRESS) {
        ahash_notify_backlog(areq);
        return;
    }
    ahash_op_unaligned_finish(areq, err);
    areq->base.complete(&areq->base, err);
}

int ahash_op_unaligned(struct ahash_request *req, int (*op)(struct ahash_request *))
{
    int err = ahash_save_req(req, ahash_op_unaligned_done);
    if (err)
        return err;

    err = op(req);
    ahash_op_unaligned_finish(req, err);
    return err;
}

int crypto_ahash_op(struct ahash_request *req, int (*op)(struct ahash_request *))
{
    unsigned long alignmask = crypto_ahash_alignmask(crypto_ahash_reqtfm(req));

    if (reinterpret_cast<unsigned long>(req->result) & alignmask)
        return ahash_op_unaligned(req, op);
    return op(req);
}

// The second stage of the default finup: final after update.
void ahash_def_finup_done2(struct crypto_async_request *req, int err) { ahash_op_unaligned_done(req, err); }

int ahash_def_finup_finish1(struct ahash_request *req, int err)
{
    if (!err) {
        req->base.complete = ahash_def_finup_done2;
        req->base.flags &= ~CRYPTO_TFM_REQ_MAY_SLEEP;
        err = crypto_ahash_reqtfm(req)->final(req);
    }
    ahash_op_unaligned_finish(req, err);
    return err;
}

void ahash_def_finup_done1(struct crypto_async_request *req, int err)
{
    auto *areq = static_cast<struct ahash_request *>(req->data);

    if (err == -EINPROGRESS) {
        ahash_notify_backlog(areq);
        return;
    }
    err = ahash_def_finup_finish1(areq, err);
    if (ahash_pending(areq, err))
        return;
    areq->base.complete(&areq->base, err);
}

int ahash_def_finup(struct ahash_request *req)
{
    int err = ahash_save_req(req, ahash_def_finup_done1);
    if (err)
        return err;

    err = crypto_ahash_reqtfm(req)->update(req);
    if (ahash_pending(req, err))
        return err;
    return ahash_def_finup_finish1(req, err);
}

int crypto_ahash_init_tfm(struct crypto_tfm *tfm)
{
    struct crypto_ahash *hash = __crypto_ahash_cast(tfm);

    hash->setkey = ahash_nosetkey;
    hash->export_ = ahash_no_export;
    hash->import = ahash_no_import;

    if (tfm->__crt_alg->cra_type != &crypto_ahash_type)
        return crypto_init_shash_ops_async(tfm);

    struct ahash_alg *alg = crypto_ahash_alg(hash);
    hash->init = alg->init;
    hash->update = alg->update;
    hash->final = alg->final;
    hash->finup = alg->finup ?: ahash_def_finup;
    hash->digest = alg->digest;
    if (alg->setkey)
        hash->setkey = alg->setkey;
    if (alg->export_)
        hash->export_ = alg->export_;
    if (alg->import)
        hash->import = alg->import;
    return 0;
}

unsigned int crypto_ahash_extsize(struct crypto_alg *alg)
{
    return alg->cra_type == &crypto_ahash_type ? alg->cra_ctxsize : sizeof(struct crypto_shash *);
}

void crypto_ahash_show(struct seq_file *m, struct crypto_alg *alg)
{
    seq_printf(m, "type         : ahash\n");
    seq_printf(m, "async        : %s\n", crypto_async_word(alg));
    seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
    seq_printf(m, "digestsize   : %u\n", __crypto_hash_alg_common(alg)->digestsize);
}

int crypto_ahash_report(struct sk_buff *skb, struct crypto_alg *alg)
{
    struct crypto_report_hash rhash;

    crypto_hash_report_fill(&rhash, "ahash", alg, __crypto_hash_alg_common(alg)->digestsize);
    return crypto_report_put(skb, CRYPTOCFGA_REPORT_HASH, &rhash, sizeof(rhash));
}

int ahash_prepare_alg(struct ahash_alg *alg)
{
    struct crypto_alg *base = &alg->halg.base;

    if (alg->halg.digestsize > MAX_HASH_SIZE || alg->halg.statesize > MAX_HASH_SIZE)
        return -EINVAL;

    base->cra_type = &crypto_ahash_type;
    base->cra_flags &= ~CRYPTO_ALG_TYPE_MASK;
    base->cra_flags |= CRYPTO_ALG_TYPE_AHASH;
    return 0;
}

} // namespace

extern "C" {

const struct crypto_type crypto_ahash_type = {
    .extsize = crypto_ahash_extsize,
    .init_tfm = crypto_ahash_init_tfm,
    .show = crypto_ahash_show,
    .report = crypto_ahash_report,
    .type = CRYPTO_ALG_TYPE_AHASH,
    .maskclear = ~CRYPTO_ALG_TYPE_MASK,
    .maskset = CRYPTO_ALG_TYPE_AHASH_MASK,
    .tfmsize = offsetof(struct crypto_ahash, base),
};
EXPORT_SYMBOL(crypto_ahash_type);

int crypto_ahash_setkey(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen)
{
    unsigned long alignmask = crypto_ahash_alignmask(tfm);

    if (reinterpret_cast<unsigned long>(key) & alignmask)
        return crypto_setkey_aligned(tfm, key, keylen, alignmask, GFP_KERNEL_CTX, tfm->setkey);
    return tfm->setkey(tfm, key, keylen);
}
EXPORT_SYMBOL(crypto_ahash_setkey);

int crypto_ahash_final(struct ahash_request *req) { return crypto_ahash_op(req, crypto_ahash_reqtfm(req)->final); }
EXPORT_SYMBOL(crypto_ahash_final);

int crypto_ahash_finup(struct ahash_request *req) { return crypto_ahash_op(req, crypto_ahash_reqtfm(req)->finup); }
EXPORT_SYMBOL(crypto_ahash_finup);

int crypto_ahash_digest(struct ahash_request *req) { return crypto_ahash_op(req, crypto_ahash_reqtfm(req)->digest); }
EXPORT_SYMBOL(crypto_ahash_digest);

struct crypto_ahash *crypto_alloc_ahash(const char *alg_name, u32 type, u32 mask)
{
    return static_cast<struct crypto_ahash *>(crypto_alloc_tfm(alg_name, &crypto_ahash_type, type, mask));
}
EXPORT_SYMBOL(crypto_alloc_ahash);

int crypto_register_ahash(struct ahash_alg *alg)
{
    int err = ahash_prepare_alg(alg);
    if (err)
        return err;
    return crypto_register_alg(&alg->halg.base);
}
EXPORT_SYMBOL(crypto_register_ahash);

int crypto_unregister_ahash(struct ahash_alg *alg) { return crypto_unregister_alg(&alg->halg.base); }
EXPORT_SYMBOL(crypto_unregister_ahash);

int ahash_register_instance(struct crypto_template *tmpl, struct ahash_instance *inst)
{
    int err = ahash_prepare_alg(&inst->alg);
    if (err)
        return err;
    return crypto_register_instance(tmpl, ahash_crypto_instance(inst));
}
EXPORT_SYMBOL(ahash_register_instance);

void ahash_free_instance(struct crypto_instance *inst)
{
    crypto_drop_spawn(static_cast<struct crypto_spawn *>(crypto_instance_ctx(inst)));
    kfree(container_of(&inst->alg, struct ahash_instance, alg.halg.base));
}
EXPORT_SYMBOL(ahash_free_instance);

int crypto_init_ahash_spawn(struct crypto_ahash_spawn *spawn, struct hash_alg_common *alg,
                            struct crypto_instance *inst)
{
    return crypto_init_spawn2(&spawn->base, &alg->base, inst, &crypto_ahash_type);
}
EXPORT_SYMBOL(crypto_init_ahash_spawn);

struct hash_alg_common *ahash_attr_alg(struct rtattr *rta, u32 type, u32 mask)
{
    struct crypto_alg *alg = crypto_attr_alg2(rta, &crypto_ahash_type, type, mask);
    return IS_ERR(alg) ? static_cast<struct hash_alg_common *>(static_cast<void *>(alg))
                       : __crypto_hash_alg_common(alg);
}
EXPORT_SYMBOL(ahash_attr_alg);

} // extern "C"

// The synchronous hash type over linear buffers, and its two adapters:
// the older interface over scatterlists (a transform requested with mask
// type field 0xe) and the asynchronous hash interface.  Aligned calls go
// straight to the algorithm; misaligned heads, digests and keys go through
// small aligned copies, wiped after use.
#include "walk_util.h"

#include <tovix/crypto/internal.h>
#include <tovix/export.h>
#include <tovix/highmem.h>
#include <tovix/printk.h>
#include <tovix/seq_file.h>

namespace {

constexpr unsigned int MAX_HASH_SIZE = PAGE_SIZE / 8;
// The largest alignment the stack copies serve.
constexpr unsigned int MAX_SHASH_ALIGNMASK = 63;

int shash_no_setkey(struct crypto_shash *, const u8 *, unsigned int) { return -ENOSYS; }

int shash_update_unaligned(struct shash_desc *desc, const u8 *data, unsigned int len)
{
    struct crypto_shash *tfm = desc->tfm;
    struct shash_alg *shash = crypto_shash_alg(tfm);
    unsigned long alignmask = crypto_shash_alignmask(tfm);
    unsigned int unaligned_len = alignmask + 1 - (reinterpret_cast<unsigned long>(data) & alignmask);
    u8 ubuf[MAX_SHASH_ALIGNMASK * 2 + 2];
    u8 *buf = crypto_walk_align(ubuf, alignmask);

    if (unaligned_len > len)
        unaligned_len = len;

    memcpy(buf, data, unaligned_len);
    int err = shash->update(desc, buf, unaligned_len);
    memset(buf, 0, unaligned_len);

    return err ?: shash->update(desc, data + unaligned_len, len - unaligned_len);
}

int shash_final_unaligned(struct shash_desc *desc, u8 *out)
{
    struct crypto_shash *tfm = desc->tfm;
    unsigned long alignmask = crypto_shash_alignmask(tfm);
    struct shash_alg *shash = crypto_shash_alg(tfm);
    unsigned int ds = crypto_shash_digestsize(tfm);
    u8 ubuf[MAX_HASH_SIZE + MAX_SHASH_ALIGNMASK];
    u8 *buf = crypto_walk_align(ubuf, alignmask);

    int err = shash->final(desc, buf);
    if (!err)
        memcpy(out, buf, ds);
    memset(buf, 0, ds);
    return err;
}

int shash_finup_unaligned(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
    return crypto_shash_update(desc, data, len) ?: crypto_shash_final(desc, out);
}

int shash_digest_unaligned(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
    return crypto_shash_init(desc) ?: crypto_shash_finup(desc, data, len, out);
}

int shash_default_export(struct shash_desc *desc, void *out)
{
    memcpy(out, shash_desc_ctx(desc), crypto_shash_descsize(desc->tfm));
    return 0;
}

int shash_default_import(struct shash_desc *desc, const void *in)
{
    memcpy(shash_desc_ctx(desc), in, crypto_shash_descsize(desc->tfm));
    return 0;
}

inline bool misaligned(const void *p, unsigned long alignmask)
{
    return reinterpret_cast<unsigned long>(p) & alignmask;
}

// Whether `nbytes` of the request lie in the first page of its first
// entry, with room to spare: then one mapping serves the whole digest.
inline bool digest_in_one_mapping(const struct scatterlist *sg, unsigned int nbytes)
{
    unsigned int room = PAGE_SIZE - sg->offset;
    if (room > sg->length)
        room = sg->length;
    return nbytes < room;
}

int shash_digest_mapped(struct shash_desc *desc, struct scatterlist *sg, unsigned int nbytes, u8 *out)
{
    char *data = static_cast<char *>(kmap_atomic(sg_page(sg)));
    int err = crypto_shash_digest(desc, reinterpret_cast<u8 *>(data) + sg->offset, nbytes, out);
    kunmap_atomic(data);
    crypto_yield(desc->flags);
    return err;
}

// ---- The older interface over scatterlists

struct shash_desc *compat_desc(struct crypto_hash *tfm)
{
    return *static_cast<struct shash_desc **>(crypto_tfm_ctx(crypto_hash_tfm(tfm)));
}

int shash_compat_setkey(struct crypto_hash *tfm, const u8 *key, unsigned int keylen)
{
    return crypto_shash_setkey(compat_desc(tfm)->tfm, key, keylen);
}

int shash_compat_init(struct hash_desc *hdesc)
{
    struct shash_desc *desc = compat_desc(hdesc->tfm);

    desc->flags = hdesc->flags;
    return crypto_shash_init(desc);
}

int shash_compat_update(struct hash_desc *hdesc, struct scatterlist *sg, unsigned int len)
{
    struct shash_desc *desc = compat_desc(hdesc->tfm);
    struct crypto_hash_walk walk;
    int nbytes;

    for (nbytes = crypto_hash_walk_first_compat(hdesc, &walk, sg, len); nbytes > 0;)
        nbytes = crypto_hash_walk_done(&walk, crypto_shash_update(desc, reinterpret_cast<u8 *>(walk.data), nbytes));
    return nbytes;
}

int shash_compat_final(struct hash_desc *hdesc, u8 *out) { return crypto_shash_final(compat_desc(hdesc->tfm), out); }

int shash_compat_digest(struct hash_desc *hdesc, struct scatterlist *sg, unsigned int nbytes, u8 *out)
{
    if (digest_in_one_mapping(sg, nbytes)) {
        struct shash_desc *desc = compat_desc(hdesc->tfm);
        desc->flags = hdesc->flags;
        return shash_digest_mapped(desc, sg, nbytes, out);
    }

    return shash_compat_init(hdesc) ?: shash_compat_update(hdesc, sg, nbytes) ?: shash_compat_final(hdesc, out);
}

void crypto_exit_shash_ops_compat(struct crypto_tfm *tfm)
{
    struct shash_desc *desc = *static_cast<struct shash_desc **>(crypto_tfm_ctx(tfm));

    crypto_free_shash(desc->tfm);
    kzfree(desc);
}

// The shash under a transform of another interface; it holds its own
// reference on the algorithm's module.
struct crypto_shash *shash_create_inner(struct crypto_alg *calg)
{
    if (!crypto_mod_get(calg))
        return static_cast<struct crypto_shash *>(ERR_PTR(-EAGAIN));

    auto *shash = static_cast<struct crypto_shash *>(crypto_create_tfm(calg, &crypto_shash_type));
    if (IS_ERR(shash))
        crypto_mod_put(calg);
    return shash;
}

int crypto_init_shash_ops_compat(struct crypto_tfm *tfm)
{
    struct hash_tfm *crt = &tfm->crt_hash;
    struct crypto_alg *calg = tfm->__crt_alg;
    struct shash_alg *alg = __crypto_shash_alg(calg);
    auto **descp = static_cast<struct shash_desc **>(crypto_tfm_ctx(tfm));

    struct crypto_shash *shash = shash_create_inner(calg);
    if (IS_ERR(shash))
        return PTR_ERR(shash);

    auto *desc = static_cast<struct shash_desc *>(
        kzalloc(sizeof(struct shash_desc) + crypto_shash_descsize(shash), GFP_KERNEL_CTX));
    if (!desc) {
        crypto_free_shash(shash);
        return -ENOMEM;
    }

    *descp = desc;
    desc->tfm = shash;
    tfm->exit = crypto_exit_shash_ops_compat;

    crt->init = shash_compat_init;
    crt->update = shash_compat_update;
    crt->final = shash_compat_final;
    crt->digest = shash_compat_digest;
    crt->setkey = shash_compat_setkey;
    crt->digestsize = alg->digestsize;
    return 0;
}

// ---- The asynchronous interface over an shash

struct crypto_shash *async_inner(struct crypto_ahash *tfm)
{
    return *static_cast<struct crypto_shash **>(crypto_ahash_ctx(tfm));
}

struct shash_desc *async_desc(struct ahash_request *req)
{
    auto *desc = static_cast<struct shash_desc *>(ahash_request_ctx(req));

    desc->tfm = async_inner(crypto_ahash_reqtfm(req));
    desc->flags = req->base.flags;
    return desc;
}

int shash_async_setkey(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen)
{
    return crypto_shash_setkey(async_inner(tfm), key, keylen);
}

int shash_async_init(struct ahash_request *req) { return crypto_shash_init(async_desc(req)); }

int shash_ahash_update(struct ahash_request *req, struct shash_desc *desc)
{
    struct crypto_hash_walk walk;
    int nbytes;

    for (nbytes = crypto_hash_walk_first(req, &walk); nbytes > 0;)
        nbytes = crypto_hash_walk_done(&walk, crypto_shash_update(desc, reinterpret_cast<u8 *>(walk.data), nbytes));
    return nbytes;
}

int shash_async_update(struct ahash_request *req)
{
    return shash_ahash_update(req, static_cast<struct shash_desc *>(ahash_request_ctx(req)));
}

int shash_async_final(struct ahash_request *req)
{
    return crypto_shash_final(static_cast<struct shash_desc *>(ahash_request_ctx(req)), req->result);
}

int shash_ahash_finup(struct ahash_request *req, struct shash_desc *desc)
{
    struct crypto_hash_walk walk;
    int nbytes = crypto_hash_walk_first(req, &walk);

    if (!nbytes)
        return crypto_shash_final(desc, req->result);

    do {
        auto *data = reinterpret_cast<u8 *>(walk.data);
        bool last = !(walk.entrylen | walk.total);
        nbytes = last ? crypto_shash_finup(desc, data, nbytes, req->result) : crypto_shash_update(desc, data, nbytes);
        nbytes = crypto_hash_walk_done(&walk, nbytes);
    } while (nbytes > 0);
    return nbytes;
}

int shash_async_finup(struct ahash_request *req) { return shash_ahash_finup(req, async_desc(req)); }

int shash_async_digest(struct ahash_request *req)
{
    struct shash_desc *desc = async_desc(req);

    if (digest_in_one_mapping(req->src, req->nbytes))
        return shash_digest_mapped(desc, req->src, req->nbytes, req->result);
    return crypto_shash_init(desc) ?: shash_ahash_finup(req, desc);
}

int shash_async_export(struct ahash_request *req, void *out)
{
    return crypto_shash_export(static_cast<struct shash_desc *>(ahash_request_ctx(req)), out);
}

int shash_async_import(struct ahash_request *req, const void *in)
{
    return crypto_shash_import(async_desc(req), in);
}

void crypto_exit_shash_ops_async(struct crypto_tfm *tfm)
{
    crypto_free_shash(*static_cast<struct crypto_shash **>(crypto_tfm_ctx(tfm)));
}

// ---- The type

unsigned int crypto_shash_ctxsize(struct crypto_alg *, u32, u32 mask)
{
    return (mask & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_HASH_MASK ? sizeof(struct shash_desc *) : 0;
}

unsigned int crypto_shash_extsize(struct crypto_alg *alg) { return alg->cra_ctxsize; }

int crypto_init_shash_ops(struct crypto_tfm *tfm, u32, u32 mask)
{
    if ((mask & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_HASH_MASK)
        return crypto_init_shash_ops_compat(tfm);
    return -EINVAL;
}

int crypto_shash_init_tfm(struct crypto_tfm *tfm)
{
    struct crypto_shash *hash = __crypto_shash_cast(tfm);

    hash->descsize = crypto_shash_alg(hash)->descsize;
    return 0;
}

void crypto_shash_show(struct seq_file *m, struct crypto_alg *alg)
{
    struct shash_alg *salg = __crypto_shash_alg(alg);

    seq_printf(m, "type         : shash\n");
    seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
    seq_printf(m, "digestsize   : %u\n", salg->digestsize);
}

int crypto_shash_report(struct sk_buff *skb, struct crypto_alg *alg)
{
    struct crypto_report_hash rhash;

    crypto_hash_report_fill(&rhash, "shash", alg, __crypto_shash_alg(alg)->digestsize);
    return crypto_report_put(skb, CRYPTOCFGA_REPORT_HASH, &rhash, sizeof(rhash));
}

int shash_prepare_alg(struct shash_alg *alg)
{
    struct crypto_alg *base = &alg->base;

    if (alg->digestsize > MAX_HASH_SIZE || alg->descsize > MAX_HASH_SIZE || alg->statesize > MAX_HASH_SIZE)
        return -EINVAL;

    base->cra_type = &crypto_shash_type;
    base->cra_flags &= ~CRYPTO_ALG_TYPE_MASK;
    base->cra_flags |= CRYPTO_ALG_TYPE_SHASH;

    if (!alg->finup)
        alg->finup = shash_finup_unaligned;
    if (!alg->digest)
        alg->digest = shash_digest_unaligned;
    if (!alg->export_) {
        alg->export_ = shash_default_export;
        alg->import = shash_default_import;
        alg->statesize = alg->descsize;
    }
    if (!alg->setkey)
        alg->setkey = shash_no_setkey;
    return 0;
}

} // namespace

void crypto_hash_report_fill(struct crypto_report_hash *rhash, const char *type, struct crypto_alg *alg,
                             unsigned int digestsize)
{
    memset(rhash, 0, sizeof(*rhash));
    strlcpy(rhash->type, type, sizeof(rhash->type));
    rhash->blocksize = alg->cra_blocksize;
    rhash->digestsize = digestsize;
}

int crypto_init_shash_ops_async(struct crypto_tfm *tfm)
{
    struct crypto_alg *calg = tfm->__crt_alg;
    struct crypto_ahash *crt = __crypto_ahash_cast(tfm);
    auto **ctx = static_cast<struct crypto_shash **>(crypto_tfm_ctx(tfm));

    struct crypto_shash *shash = shash_create_inner(calg);
    if (IS_ERR(shash))
        return PTR_ERR(shash);

    *ctx = shash;
    tfm->exit = crypto_exit_shash_ops_async;

    crt->init = shash_async_init;
    crt->update = shash_async_update;
    crt->final = shash_async_final;
    crt->finup = shash_async_finup;
    crt->digest = shash_async_digest;
    crt->setkey = shash_async_setkey;
    crt->export_ = shash_async_export;
    crt->import = shash_async_import;
    crt->reqsize = sizeof(struct shash_desc) + crypto_shash_descsize(shash);
    return 0;
}

extern "C" {

const struct crypto_type crypto_shash_type = {
    .ctxsize = crypto_shash_ctxsize,
    .extsize = crypto_shash_extsize,
    .init = crypto_init_shash_ops,
    .init_tfm = crypto_shash_init_tfm,
    .show = crypto_shash_show,
    .report = crypto_shash_report,
    .type = CRYPTO_ALG_TYPE_SHASH,
    .maskclear = ~CRYPTO_ALG_TYPE_MASK,
    .maskset = CRYPTO_ALG_TYPE_MASK,
    .tfmsize = offsetof(struct crypto_shash, base),
};
EXPORT_SYMBOL(crypto_shash_type);

int crypto_shash_setkey(struct crypto_shash *tfm, const u8 *key, unsigned int keylen)
{
    struct shash_alg *shash = crypto_shash_alg(tfm);
    unsigned long alignmask = crypto_shash_alignmask(tfm);

    if (misaligned(key, alignmask))
        return crypto_setkey_aligned(tfm, key, keylen, alignmask, GFP_KERNEL_CTX, shash->setkey);
    return shash->setkey(tfm, key, keylen);
}
EXPORT_SYMBOL(crypto_shash_setkey);

int crypto_shash_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
    if (misaligned(data, crypto_shash_alignmask(desc->tfm)))
        return shash_update_unaligned(desc, data, len);
    return crypto_shash_alg(desc->tfm)->update(desc, data, len);
}
EXPORT_SYMBOL(crypto_shash_update);

int crypto_shash_final(struct shash_desc *desc, u8 *out)
{
    if (misaligned(out, crypto_shash_alignmask(desc->tfm)))
        return shash_final_unaligned(desc, out);
    return crypto_shash_alg(desc->tfm)->final(desc, out);
}
EXPORT_SYMBOL(crypto_shash_final);

int crypto_shash_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
    unsigned long alignmask = crypto_shash_alignmask(desc->tfm);

    if (misaligned(data, alignmask) || misaligned(out, alignmask))
        return shash_finup_unaligned(desc, data, len, out);
    return crypto_shash_alg(desc->tfm)->finup(desc, data, len, out);
}
EXPORT_SYMBOL(crypto_shash_finup);

int crypto_shash_digest(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
    unsigned long alignmask = crypto_shash_alignmask(desc->tfm);

    if (misaligned(data, alignmask) || misaligned(out, alignmask))
        return shash_digest_unaligned(desc, data, len, out);
    return crypto_shash_alg(desc->tfm)->digest(desc, data, len, out);
}
EXPORT_SYMBOL(crypto_shash_digest);

struct crypto_shash *crypto_alloc_shash(const char *alg_name, u32 type, u32 mask)
{
    return static_cast<struct crypto_shash *>(crypto_alloc_tfm(alg_name, &crypto_shash_type, type, mask));
}
EXPORT_SYMBOL(crypto_alloc_shash);

int crypto_register_shash(struct shash_alg *alg)
{
    int err = shash_prepare_alg(alg);
    if (err)
        return err;
    return crypto_register_alg(&alg->base);
}
EXPORT_SYMBOL(crypto_register_shash);

int crypto_unregister_shash(struct shash_alg *alg) { return crypto_unregister_alg(&alg->base); }
EXPORT_SYMBOL(crypto_unregister_shash);

int crypto_register_shashes(struct shash_alg *algs, int count)
{
    int i, ret;

    for (i = 0; i < count; i++) {
        ret = crypto_register_shash(&algs[i]);
        if (ret)
            goto err;
    }
    return 0;

err:
    for (--i; i >= 0; --i)
        crypto_unregister_shash(&algs[i]);
    return ret;
}
EXPORT_SYMBOL(crypto_register_shashes);

int crypto_unregister_shashes(struct shash_alg *algs, int count)
{
    for (int i = count - 1; i >= 0; --i) {
        int ret = crypto_unregister_shash(&algs[i]);
        if (ret)
            pr_err("Failed to unregister %s %s: %d\n", algs[i].base.cra_driver_name, algs[i].base.cra_name, ret);
    }
    return 0;
}
EXPORT_SYMBOL(crypto_unregister_shashes);

int shash_register_instance(struct crypto_template *tmpl, struct shash_instance *inst)
{
    int err = shash_prepare_alg(&inst->alg);
    if (err)
        return err;
    return crypto_register_instance(tmpl, shash_crypto_instance(inst));
}
EXPORT_SYMBOL(shash_register_instance);

void shash_free_instance(struct crypto_instance *inst)
{
    crypto_drop_spawn(static_cast<struct crypto_spawn *>(crypto_instance_ctx(inst)));
    kfree(container_of(&inst->alg, struct shash_instance, alg.base));
}
EXPORT_SYMBOL(shash_free_instance);

int crypto_init_shash_spawn(struct crypto_shash_spawn *spawn, struct shash_alg *alg, struct crypto_instance *inst)
{
    return crypto_init_spawn2(&spawn->base, &alg->base, inst, &crypto_shash_type);
}
EXPORT_SYMBOL(crypto_init_shash_spawn);

struct shash_alg *shash_attr_alg(struct rtattr *rta, u32 type, u32 mask)
{
    struct crypto_alg *alg = crypto_attr_alg2(rta, &crypto_shash_type, type, mask);
    return IS_ERR(alg) ? static_cast<struct shash_alg *>(static_cast<void *>(alg)) : __crypto_shash_alg(alg);
}
EXPORT_SYMBOL(shash_attr_alg);

} // extern "C"

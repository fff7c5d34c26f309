// The asynchronous block cipher types ("ablkcipher", and "givcipher" for
// ciphers that generate their IVs), the lookup that builds a default IV
// generator for a cipher that needs an IV, and the common builder of
// IV-generator instances.
#include "type_util.h"
#include <tovix/export.h>
#include <tovix/sched.h>
#include <tovix/seq_file.h>
#include <tovix/vsprintf.h>

namespace {

constexpr unsigned int MAX_IVSIZE = PAGE_SIZE / 8;

int setkey(struct crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen)
{
    struct ablkcipher_alg *cipher = crypto_ablkcipher_alg(tfm);
    unsigned long alignmask = crypto_ablkcipher_alignmask(tfm);

    if (keylen < cipher->min_keysize || keylen > cipher->max_keysize) {
        crypto_ablkcipher_set_flags(tfm, CRYPTO_TFM_RES_BAD_KEY_LEN);
        return -EINVAL;
    }
    if (reinterpret_cast<unsigned long>(key) & alignmask)
        return crypto_setkey_aligned(tfm, key, keylen, alignmask, GFP_ATOMIC_CTX, cipher->setkey);
    return cipher->setkey(tfm, key, keylen);
}

unsigned int crypto_ablkcipher_ctxsize(struct crypto_alg *alg, u32, u32) { return alg->cra_ctxsize; }

int crypto_init_ablkcipher_ops(struct crypto_tfm *tfm, u32, u32)
{
    struct ablkcipher_alg *alg = &tfm->__crt_alg->cra_ablkcipher;
    struct ablkcipher_tfm *crt = &tfm->crt_ablkcipher;

    if (alg->ivsize > MAX_IVSIZE)
        return -EINVAL;

    crt->setkey = setkey;
    crt->encrypt = alg->encrypt;
    crt->decrypt = alg->decrypt;
    crypto_ablkcipher_crt_finish(tfm, crt, alg->ivsize);
    return 0;
}

int no_givdecrypt(struct skcipher_givcrypt_request *) { return -ENOSYS; }

int crypto_init_givcipher_ops(struct crypto_tfm *tfm, u32, u32)
{
    struct ablkcipher_alg *alg = &tfm->__crt_alg->cra_ablkcipher;
    struct ablkcipher_tfm *crt = &tfm->crt_ablkcipher;

    if (alg->ivsize > MAX_IVSIZE)
        return -EINVAL;

    crt->setkey = tfm->__crt_alg->cra_flags & CRYPTO_ALG_GENIV ? alg->setkey : setkey;
    crt->encrypt = alg->encrypt;
    crt->decrypt = alg->decrypt;
    crt->givencrypt = alg->givencrypt;
    crt->givdecrypt = alg->givdecrypt ?: no_givdecrypt;
    crt->base = __crypto_ablkcipher_cast(tfm);
    crt->ivsize = alg->ivsize;
    return 0;
}

void skcipher_show(struct seq_file *m, struct crypto_alg *alg, const char *type, const char *geniv_default)
{
    struct ablkcipher_alg *ablkcipher = &alg->cra_ablkcipher;

    seq_printf(m, "type         : %s\n", type);
    seq_printf(m, "async        : %s\n", crypto_async_word(alg));
    seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
    crypto_skcipher_show_sizes(m, ablkcipher->min_keysize, ablkcipher->max_keysize, ablkcipher->ivsize,
                               ablkcipher->geniv ?: geniv_default);
}

int skcipher_report(struct sk_buff *skb, struct crypto_alg *alg, const char *type, const char *geniv_default)
{
    struct ablkcipher_alg *ablkcipher = &alg->cra_ablkcipher;

    return crypto_skcipher_report_put(skb, alg, type, ablkcipher->geniv ?: geniv_default, ablkcipher->min_keysize,
                                      ablkcipher->max_keysize, ablkcipher->ivsize);
}

void crypto_ablkcipher_show(struct seq_file *m, struct crypto_alg *alg)
{
    skcipher_show(m, alg, "ablkcipher", "<default>");
}
int crypto_ablkcipher_report(struct sk_buff *skb, struct crypto_alg *alg)
{
    return skcipher_report(skb, alg, "ablkcipher", "<default>");
}
void crypto_givcipher_show(struct seq_file *m, struct crypto_alg *alg)
{
    skcipher_show(m, alg, "givcipher", "<built-in>");
}
int crypto_givcipher_report(struct sk_buff *skb, struct crypto_alg *alg)
{
    return skcipher_report(skb, alg, "givcipher", "<built-in>");
}

inline u32 crypto_skcipher_type(u32 type)
{
    type &= ~(CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_GENIV);
    return type | CRYPTO_ALG_TYPE_BLKCIPHER;
}

inline u32 crypto_skcipher_mask(u32 mask)
{
    mask &= ~(CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_GENIV);
    return mask | CRYPTO_ALG_TYPE_BLKCIPHER_MASK;
}

inline unsigned int skcipher_ivsize(const struct crypto_alg *alg)
{
    return (alg->cra_flags & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_BLKCIPHER ? alg->cra_blkcipher.ivsize
                                                                                : alg->cra_ablkcipher.ivsize;
}

inline const char *skcipher_geniv(const struct crypto_alg *alg)
{
    const char *geniv = (alg->cra_flags & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_BLKCIPHER
                            ? alg->cra_blkcipher.geniv
                            : alg->cra_ablkcipher.geniv;
    return geniv ?: crypto_default_geniv(alg);
}

// Builds the default generator of `alg` under its own names; -EAGAIN on
// success so that the caller's loop finds the new instance.
int crypto_givcipher_default(struct crypto_alg *alg, u32 type, u32 mask)
{
    return crypto_build_default_geniv(alg, skcipher_geniv(alg),
                                      (type & ~CRYPTO_ALG_TYPE_MASK) | CRYPTO_ALG_TYPE_GIVCIPHER,
                                      mask | CRYPTO_ALG_TYPE_MASK, type, mask);
}

// The cipher under a generator: never itself a generator.
int crypto_grab_nivcipher(struct crypto_skcipher_spawn *spawn, const char *name, u32 type, u32 mask)
{
    type = crypto_skcipher_type(type);
    mask = crypto_skcipher_mask(mask) | CRYPTO_ALG_GENIV;
    return crypto_grab_looked_up(&spawn->base, name, type, mask, crypto_alg_mod_lookup);
}

} // namespace

int skcipher_null_givencrypt(struct skcipher_givcrypt_request *req) { return crypto_ablkcipher_encrypt(&req->creq); }
int skcipher_null_givdecrypt(struct skcipher_givcrypt_request *req) { return crypto_ablkcipher_decrypt(&req->creq); }

extern "C" {

const struct crypto_type crypto_ablkcipher_type = {
    .ctxsize = crypto_ablkcipher_ctxsize,
    .init = crypto_init_ablkcipher_ops,
    .show = crypto_ablkcipher_show,
    .report = crypto_ablkcipher_report,
};
EXPORT_SYMBOL(crypto_ablkcipher_type);

const struct crypto_type crypto_givcipher_type = {
    .ctxsize = crypto_ablkcipher_ctxsize,
    .init = crypto_init_givcipher_ops,
    .show = crypto_givcipher_show,
    .report = crypto_givcipher_report,
};
EXPORT_SYMBOL(crypto_givcipher_type);

const char *crypto_default_geniv(const struct crypto_alg *alg)
{
    return skcipher_ivsize(alg) == alg->cra_blocksize ? "eseqiv" : "chainiv";
}
EXPORT_SYMBOL(crypto_default_geniv);

struct crypto_alg *crypto_lookup_skcipher(const char *name, u32 type, u32 mask)
{
    return crypto_lookup_geniv(
        name, type, mask,
        [](const struct crypto_alg *alg) {
            return (alg->cra_flags & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_GIVCIPHER;
        },
        skcipher_ivsize, crypto_givcipher_default);
}
EXPORT_SYMBOL(crypto_lookup_skcipher);

int crypto_grab_skcipher(struct crypto_skcipher_spawn *spawn, const char *name, u32 type, u32 mask)
{
    type = crypto_skcipher_type(type);
    mask = crypto_skcipher_mask(mask);
    return crypto_grab_looked_up(&spawn->base, name, type, mask, crypto_lookup_skcipher);
}
EXPORT_SYMBOL(crypto_grab_skcipher);

struct crypto_ablkcipher *crypto_alloc_ablkcipher(const char *alg_name, u32 type, u32 mask)
{
    return __crypto_ablkcipher_cast(crypto_alloc_base_lookup(alg_name, crypto_skcipher_type(type),
                                                             crypto_skcipher_mask(mask), crypto_lookup_skcipher));
}
EXPORT_SYMBOL(crypto_alloc_ablkcipher);

struct crypto_instance *skcipher_geniv_alloc(struct crypto_template *tmpl, struct rtattr **tb, u32 type, u32 mask)
{
    struct {
        int (*setkey)(struct crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen);
        int (*encrypt)(struct ablkcipher_request *req);
        int (*decrypt)(struct ablkcipher_request *req);
        unsigned int min_keysize;
        unsigned int max_keysize;
        unsigned int ivsize;
        const char *geniv;
    } balg;
    struct crypto_skcipher_spawn *spawn;
    struct crypto_instance *inst;
    struct crypto_alg *alg;
    int err;

    struct crypto_attr_type *algt;
    const char *name;
    inst = crypto_geniv_inst_alloc(tb, CRYPTO_ALG_TYPE_GIVCIPHER | CRYPTO_ALG_GENIV, sizeof(*spawn), &algt, &name);
    if (IS_ERR(inst))
        return inst;

    spawn = static_cast<struct crypto_skcipher_spawn *>(crypto_instance_ctx(inst));

    // A synchronous generator needs a synchronous cipher under it.
    mask |= crypto_requires_sync(algt->type, algt->mask);

    crypto_set_skcipher_spawn(spawn, inst);
    err = crypto_grab_nivcipher(spawn, name, type, mask);
    if (err)
        goto err_free_inst;

    alg = crypto_skcipher_spawn_alg(spawn);

    if ((alg->cra_flags & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_BLKCIPHER) {
        balg.ivsize = alg->cra_blkcipher.ivsize;
        balg.min_keysize = alg->cra_blkcipher.min_keysize;
        balg.max_keysize = alg->cra_blkcipher.max_keysize;
        balg.setkey = blkcipher_async_setkey;
        balg.encrypt = blkcipher_async_encrypt;
        balg.decrypt = blkcipher_async_decrypt;
        balg.geniv = alg->cra_blkcipher.geniv;
    } else {
        balg.ivsize = alg->cra_ablkcipher.ivsize;
        balg.min_keysize = alg->cra_ablkcipher.min_keysize;
        balg.max_keysize = alg->cra_ablkcipher.max_keysize;
        balg.setkey = alg->cra_ablkcipher.setkey;
        balg.encrypt = alg->cra_ablkcipher.encrypt;
        balg.decrypt = alg->cra_ablkcipher.decrypt;
        balg.geniv = alg->cra_ablkcipher.geniv;
    }

    err = -EINVAL;
    if (!balg.ivsize)
        goto err_drop_alg;

    // A default generator is the cipher's own choice and wears its names.
    if (algt->mask & CRYPTO_ALG_GENIV) {
        err = -EAGAIN;
        if (strcmp(tmpl->name, balg.geniv ?: crypto_default_geniv(alg)))
            goto err_drop_alg;
    }
    err = crypto_geniv_inst_names(inst, tmpl->name, alg, algt->mask & CRYPTO_ALG_GENIV);
    if (err)
        goto err_drop_alg;

    crypto_geniv_inst_base(inst, alg, CRYPTO_ALG_TYPE_GIVCIPHER, &crypto_givcipher_type);

    inst->alg.cra_ablkcipher.ivsize = balg.ivsize;
    inst->alg.cra_ablkcipher.min_keysize = balg.min_keysize;
    inst->alg.cra_ablkcipher.max_keysize = balg.max_keysize;
    inst->alg.cra_ablkcipher.geniv = balg.geniv;
    inst->alg.cra_ablkcipher.setkey = balg.setkey;
    inst->alg.cra_ablkcipher.encrypt = balg.encrypt;
    inst->alg.cra_ablkcipher.decrypt = balg.decrypt;
    return inst;

err_drop_alg:
    crypto_drop_skcipher(spawn);
err_free_inst:
    kfree(inst);
    return static_cast<struct crypto_instance *>(ERR_PTR(err));
}
EXPORT_SYMBOL(skcipher_geniv_alloc);

void skcipher_geniv_free(struct crypto_instance *inst)
{
    crypto_drop_skcipher(static_cast<struct crypto_skcipher_spawn *>(crypto_instance_ctx(inst)));
    kfree(inst);
}
EXPORT_SYMBOL(skcipher_geniv_free);

int skcipher_geniv_init(struct crypto_tfm *tfm)
{
    struct crypto_instance *inst = crypto_tfm_alg_instance(tfm);
    struct crypto_ablkcipher *cipher =
        crypto_spawn_skcipher(static_cast<struct crypto_skcipher_spawn *>(crypto_instance_ctx(inst)));
    if (IS_ERR(cipher))
        return PTR_ERR(cipher);

    tfm->crt_ablkcipher.base = cipher;
    tfm->crt_ablkcipher.reqsize += crypto_ablkcipher_reqsize(cipher);
    return 0;
}
EXPORT_SYMBOL(skcipher_geniv_init);

void skcipher_geniv_exit(struct crypto_tfm *tfm) { crypto_free_ablkcipher(tfm->crt_ablkcipher.base); }
EXPORT_SYMBOL(skcipher_geniv_exit);

} // extern "C"

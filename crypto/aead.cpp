// The AEAD types: "aead" for algorithms that generate their own IVs (and
// for IV-generator instances), "nivaead" for those that need the caller's
// IV and get a generator built on demand; the tag size, the lookup that
// builds the default generator, and the builder of generator instances
// for templates in modules.  No AEAD algorithm is built in.
#include "type_util.h"
#include <tovix/export.h>
#include <tovix/seq_file.h>
#include <tovix/vsprintf.h>

namespace {

constexpr unsigned int MAX_SIZE = PAGE_SIZE / 8;

int setkey(struct crypto_aead *tfm, const u8 *key, unsigned int keylen)
{
    struct aead_alg *aead = crypto_aead_alg(tfm);
    unsigned long alignmask = crypto_aead_alignmask(tfm);

    if (reinterpret_cast<unsigned long>(key) & alignmask)
        return crypto_setkey_aligned(tfm, key, keylen, alignmask, GFP_ATOMIC_CTX, aead->setkey);
    return aead->setkey(tfm, key, keylen);
}

unsigned int crypto_aead_ctxsize(struct crypto_alg *alg, u32, u32) { return alg->cra_ctxsize; }

int no_givcrypt(struct aead_givcrypt_request *) { return -ENOSYS; }

int aead_null_givencrypt(struct aead_givcrypt_request *req) { return crypto_aead_encrypt(&req->areq); }
int aead_null_givdecrypt(struct aead_givcrypt_request *req) { return crypto_aead_decrypt(&req->areq); }

// The part of the set-up both types share.
int crypto_init_aead_common(struct crypto_tfm *tfm)
{
    struct aead_alg *alg = &tfm->__crt_alg->cra_aead;
    struct aead_tfm *crt = &tfm->crt_aead;

    if ((alg->maxauthsize > alg->ivsize ? alg->maxauthsize : alg->ivsize) > MAX_SIZE)
        return -EINVAL;

    crt->encrypt = alg->encrypt;
    crt->decrypt = alg->decrypt;
    crt->base = __crypto_aead_cast(tfm);
    crt->ivsize = alg->ivsize;
    crt->authsize = alg->maxauthsize;
    return 0;
}

int crypto_init_aead_ops(struct crypto_tfm *tfm, u32, u32)
{
    struct aead_alg *alg = &tfm->__crt_alg->cra_aead;
    struct aead_tfm *crt = &tfm->crt_aead;

    int err = crypto_init_aead_common(tfm);
    if (err)
        return err;

    crt->setkey = tfm->__crt_alg->cra_flags & CRYPTO_ALG_GENIV ? alg->setkey : setkey;
    crt->givencrypt = alg->givencrypt ?: no_givcrypt;
    crt->givdecrypt = alg->givdecrypt ?: no_givcrypt;
    return 0;
}

int crypto_init_nivaead_ops(struct crypto_tfm *tfm, u32, u32)
{
    struct aead_alg *alg = &tfm->__crt_alg->cra_aead;
    struct aead_tfm *crt = &tfm->crt_aead;

    int err = crypto_init_aead_common(tfm);
    if (err)
        return err;

    crt->setkey = setkey;
    if (!alg->ivsize) {
        crt->givencrypt = aead_null_givencrypt;
        crt->givdecrypt = aead_null_givdecrypt;
    }
    return 0;
}

void aead_show(struct seq_file *m, struct crypto_alg *alg, const char *type, const char *geniv_default)
{
    struct aead_alg *aead = &alg->cra_aead;

    seq_printf(m, "type         : %s\n", type);
    seq_printf(m, "async        : %s\n", crypto_async_word(alg));
    seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
    seq_printf(m, "ivsize       : %u\n", aead->ivsize);
    seq_printf(m, "maxauthsize  : %u\n", aead->maxauthsize);
    seq_printf(m, "geniv        : %s\n", aead->geniv ?: geniv_default);
}

int aead_report(struct sk_buff *skb, struct crypto_alg *alg, const char *type, const char *geniv_default)
{
    struct crypto_report_aead raead = {};
    struct aead_alg *aead = &alg->cra_aead;

    strlcpy(raead.type, type, sizeof(raead.type));
    strlcpy(raead.geniv, aead->geniv ?: geniv_default, sizeof(raead.geniv));
    raead.blocksize = alg->cra_blocksize;
    raead.maxauthsize = aead->maxauthsize;
    raead.ivsize = aead->ivsize;
    return crypto_report_put(skb, CRYPTOCFGA_REPORT_AEAD, &raead, sizeof(raead));
}

void crypto_aead_show(struct seq_file *m, struct crypto_alg *alg) { aead_show(m, alg, "aead", "<built-in>"); }
int crypto_aead_report(struct sk_buff *skb, struct crypto_alg *alg)
{
    return aead_report(skb, alg, "aead", "<built-in>");
}
// A nivaead names its generator; the name is shown as it is.
void crypto_nivaead_show(struct seq_file *m, struct crypto_alg *alg) { aead_show(m, alg, "nivaead", ""); }
int crypto_nivaead_report(struct sk_buff *skb, struct crypto_alg *alg)
{
    return aead_report(skb, alg, "nivaead", "");
}

// Builds the generator that the AEAD names; -EAGAIN on success.
int crypto_nivaead_default(struct crypto_alg *alg, u32 type, u32 mask)
{
    return crypto_build_default_geniv(alg, alg->cra_aead.geniv, CRYPTO_ALG_TYPE_AEAD | CRYPTO_ALG_GENIV,
                                      CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_GENIV, type, mask);
}

int crypto_grab_nivaead(struct crypto_aead_spawn *spawn, const char *name, u32 type, u32 mask)
{
    type &= ~(CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_GENIV);
    type |= CRYPTO_ALG_TYPE_AEAD;
    mask |= CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_GENIV;
    return crypto_grab_looked_up(&spawn->base, name, type, mask, crypto_alg_mod_lookup);
}

inline u32 crypto_aead_type_word(u32 type)
{
    type &= ~(CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_GENIV);
    return type | CRYPTO_ALG_TYPE_AEAD;
}

inline u32 crypto_aead_mask_word(u32 mask)
{
    mask &= ~(CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_GENIV);
    return mask | CRYPTO_ALG_TYPE_MASK;
}

} // namespace

extern "C" {

const struct crypto_type crypto_aead_type = {
    .ctxsize = crypto_aead_ctxsize,
    .init = crypto_init_aead_ops,
    .show = crypto_aead_show,
    .report = crypto_aead_report,
};
EXPORT_SYMBOL(crypto_aead_type);

const struct crypto_type crypto_nivaead_type = {
    .ctxsize = crypto_aead_ctxsize,
    .init = crypto_init_nivaead_ops,
    .show = crypto_nivaead_show,
    .report = crypto_nivaead_report,
};
EXPORT_SYMBOL(crypto_nivaead_type);

int crypto_aead_setauthsize(struct crypto_aead *tfm, unsigned int authsize)
{
    struct aead_tfm *crt = crypto_aead_crt(tfm);

    if (authsize > crypto_aead_alg(tfm)->maxauthsize)
        return -EINVAL;

    if (crypto_aead_alg(tfm)->setauthsize) {
        int err = crypto_aead_alg(tfm)->setauthsize(crt->base, authsize);
        if (err)
            return err;
    }

    crypto_aead_crt(crt->base)->authsize = authsize;
    crt->authsize = authsize;
    return 0;
}
EXPORT_SYMBOL(crypto_aead_setauthsize);

struct crypto_alg *crypto_lookup_aead(const char *name, u32 type, u32 mask)
{
    return crypto_lookup_geniv(
        name, type, mask, [](const struct crypto_alg *alg) { return alg->cra_type == &crypto_aead_type; },
        [](const struct crypto_alg *alg) { return alg->cra_aead.ivsize; }, crypto_nivaead_default);
}
EXPORT_SYMBOL(crypto_lookup_aead);

int crypto_grab_aead(struct crypto_aead_spawn *spawn, const char *name, u32 type, u32 mask)
{
    type = crypto_aead_type_word(type);
    mask = crypto_aead_mask_word(mask);
    return crypto_grab_looked_up(&spawn->base, name, type, mask, crypto_lookup_aead);
}
EXPORT_SYMBOL(crypto_grab_aead);

struct crypto_aead *crypto_alloc_aead(const char *alg_name, u32 type, u32 mask)
{
    return __crypto_aead_cast(crypto_alloc_base_lookup(alg_name, crypto_aead_type_word(type),
                                                       crypto_aead_mask_word(mask), crypto_lookup_aead));
}
EXPORT_SYMBOL(crypto_alloc_aead);

struct crypto_instance *aead_geniv_alloc(struct crypto_template *tmpl, struct rtattr **tb, u32 type, u32 mask)
{
    struct crypto_aead_spawn *spawn;
    struct crypto_instance *inst;
    struct crypto_alg *alg;
    int err;

    struct crypto_attr_type *algt;
    const char *name;
    inst = crypto_geniv_inst_alloc(tb, CRYPTO_ALG_TYPE_AEAD | CRYPTO_ALG_GENIV, sizeof(*spawn), &algt, &name);
    if (IS_ERR(inst))
        return inst;

    spawn = static_cast<struct crypto_aead_spawn *>(crypto_instance_ctx(inst));

    mask |= crypto_requires_sync(algt->type, algt->mask);

    crypto_set_aead_spawn(spawn, inst);
    err = crypto_grab_nivaead(spawn, name, type, mask);
    if (err)
        goto err_free_inst;

    alg = crypto_aead_spawn_alg(spawn);

    err = -EINVAL;
    if (!alg->cra_aead.ivsize)
        goto err_drop_alg;

    if (algt->mask & CRYPTO_ALG_GENIV) {
        err = -EINVAL;
        if (!alg->cra_aead.geniv || strcmp(tmpl->name, alg->cra_aead.geniv))
            goto err_drop_alg;
    }
    err = crypto_geniv_inst_names(inst, tmpl->name, alg, algt->mask & CRYPTO_ALG_GENIV);
    if (err)
        goto err_drop_alg;

    crypto_geniv_inst_base(inst, alg, CRYPTO_ALG_TYPE_AEAD, &crypto_aead_type);

    inst->alg.cra_aead.ivsize = alg->cra_aead.ivsize;
    inst->alg.cra_aead.maxauthsize = alg->cra_aead.maxauthsize;
    inst->alg.cra_aead.geniv = alg->cra_aead.geniv;
    inst->alg.cra_aead.setkey = alg->cra_aead.setkey;
    inst->alg.cra_aead.setauthsize = alg->cra_aead.setauthsize;
    inst->alg.cra_aead.encrypt = alg->cra_aead.encrypt;
    inst->alg.cra_aead.decrypt = alg->cra_aead.decrypt;
    return inst;

err_drop_alg:
    crypto_drop_aead(spawn);
err_free_inst:
    kfree(inst);
    return static_cast<struct crypto_instance *>(ERR_PTR(err));
}
EXPORT_SYMBOL(aead_geniv_alloc);

void aead_geniv_free(struct crypto_instance *inst)
{
    crypto_drop_aead(static_cast<struct crypto_aead_spawn *>(crypto_instance_ctx(inst)));
    kfree(inst);
}
EXPORT_SYMBOL(aead_geniv_free);

int aead_geniv_init(struct crypto_tfm *tfm)
{
    struct crypto_instance *inst = crypto_tfm_alg_instance(tfm);
    struct crypto_aead *aead = crypto_spawn_aead(static_cast<struct crypto_aead_spawn *>(crypto_instance_ctx(inst)));
    if (IS_ERR(aead))
        return PTR_ERR(aead);

    tfm->crt_aead.base = aead;
    tfm->crt_aead.reqsize += crypto_aead_reqsize(aead);
    return 0;
}
EXPORT_SYMBOL(aead_geniv_init);

void aead_geniv_exit(struct crypto_tfm *tfm) { crypto_free_aead(tfm->crt_aead.base); }
EXPORT_SYMBOL(aead_geniv_exit);

} // extern "C"

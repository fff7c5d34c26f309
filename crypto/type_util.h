// Pieces the block cipher and AEAD types share: their /proc/crypto lines
// and report records, the lookups that build a default IV generator, and
// the making of IV-generator instances.
#pragma once

#include <tovix/crypto/internal.h>
#include <tovix/err.h>
#include <tovix/seq_file.h>

// The key and IV lines a block cipher of either kind shows.
static inline void crypto_skcipher_show_sizes(struct seq_file *m, unsigned int min_keysize, unsigned int max_keysize,
                                              unsigned int ivsize, const char *geniv)
{
    seq_printf(m, "min keysize  : %u\n", min_keysize);
    seq_printf(m, "max keysize  : %u\n", max_keysize);
    seq_printf(m, "ivsize       : %u\n", ivsize);
    seq_printf(m, "geniv        : %s\n", geniv);
}

// The report record of a block cipher of either kind.
static inline int crypto_skcipher_report_put(struct sk_buff *skb, const struct crypto_alg *alg, const char *type,
                                             const char *geniv, unsigned int min_keysize, unsigned int max_keysize,
                                             unsigned int ivsize)
{
    struct crypto_report_blkcipher rblkcipher = {};

    strlcpy(rblkcipher.type, type, sizeof(rblkcipher.type));
    strlcpy(rblkcipher.geniv, geniv, sizeof(rblkcipher.geniv));
    rblkcipher.blocksize = alg->cra_blocksize;
    rblkcipher.min_keysize = min_keysize;
    rblkcipher.max_keysize = max_keysize;
    rblkcipher.ivsize = ivsize;
    return crypto_report_put(skb, CRYPTOCFGA_REPORT_BLKCIPHER, &rblkcipher, sizeof(rblkcipher));
}

// The end of an asynchronous block cipher transform's set-up: a cipher
// without an IV gives IVs by plain encryption and decryption.
static inline void crypto_ablkcipher_crt_finish(struct crypto_tfm *tfm, struct ablkcipher_tfm *crt,
                                                unsigned int ivsize)
{
    if (!ivsize) {
        crt->givencrypt = skcipher_null_givencrypt;
        crt->givdecrypt = skcipher_null_givdecrypt;
    }
    crt->base = __crypto_ablkcipher_cast(tfm);
    crt->ivsize = ivsize;
}

// Looks `name` up for a caller that wants IVs generated.  An algorithm
// that needs an IV and is no generator itself is looked up again, tested
// or not, and if no generator is found its default one is built by
// `build_default` (which answers -EAGAIN once built, for the caller's
// retry).
template <typename IsGenerator, typename IvSize>
struct crypto_alg *crypto_lookup_geniv(const char *name, u32 type, u32 mask, IsGenerator is_generator, IvSize ivsize,
                                       int (*build_default)(struct crypto_alg *, u32, u32))
{
    struct crypto_alg *alg = crypto_alg_mod_lookup(name, type, mask);
    if (IS_ERR(alg))
        return alg;

    if (is_generator(alg))
        return alg;
    if (!ivsize(alg))
        return alg;

    crypto_mod_put(alg);
    alg = crypto_alg_mod_lookup(name, type | CRYPTO_ALG_TESTED, mask & ~CRYPTO_ALG_TESTED);
    if (IS_ERR(alg))
        return alg;

    if (is_generator(alg)) {
        // A generator whose test state is not the one asked for.
        if ((alg->cra_flags ^ type ^ ~mask) & CRYPTO_ALG_TESTED) {
            crypto_mod_put(alg);
            alg = static_cast<struct crypto_alg *>(ERR_PTR(-ENOENT));
        }
        return alg;
    }

    BUG_ON(!ivsize(alg));
    return static_cast<struct crypto_alg *>(ERR_PTR(build_default(alg, type, mask)));
}

// Ties `spawn` to what `lookup` finds under `name`.
static inline int crypto_grab_looked_up(struct crypto_spawn *spawn, const char *name, u32 type, u32 mask,
                                        struct crypto_alg *(*lookup)(const char *, u32, u32))
{
    struct crypto_alg *alg = lookup(name, type, mask);
    if (IS_ERR(alg))
        return PTR_ERR(alg);

    int err = crypto_init_spawn(spawn, alg, spawn->inst, mask);
    crypto_mod_put(alg);
    return err;
}

// The start of an IV-generator instance: the asked-for type checked
// against `type_word`, the name of the algorithm under it taken from
// tb[1], and a zeroed instance with `spawn_size` bytes of spawn behind it.
static inline struct crypto_instance *crypto_geniv_inst_alloc(struct rtattr **tb, u32 type_word,
                                                              unsigned int spawn_size,
                                                              struct crypto_attr_type **algt_out,
                                                              const char **name_out)
{
    struct crypto_attr_type *algt = crypto_get_attr_type(tb);
    if (IS_ERR(algt))
        return static_cast<struct crypto_instance *>(static_cast<void *>(algt));
    if ((algt->type ^ type_word) & algt->mask)
        return static_cast<struct crypto_instance *>(ERR_PTR(-EINVAL));

    const char *name = crypto_attr_alg_name(tb[1]);
    if (IS_ERR(name))
        return static_cast<struct crypto_instance *>(ERR_PTR(PTR_ERR(name)));

    auto *inst =
        static_cast<struct crypto_instance *>(kzalloc(sizeof(struct crypto_instance) + spawn_size, GFP_KERNEL_CTX));
    if (!inst)
        return static_cast<struct crypto_instance *>(ERR_PTR(-ENOMEM));

    *algt_out = algt;
    *name_out = name;
    return inst;
}

// A default generator is the algorithm's own choice and wears its names;
// any other is named "tmpl(alg)".
static inline int crypto_geniv_inst_names(struct crypto_instance *inst, const char *tmpl_name,
                                          const struct crypto_alg *alg, bool as_default)
{
    if (!as_default)
        return crypto_inst_setname(inst, tmpl_name, alg);
    memcpy(inst->alg.cra_name, alg->cra_name, CRYPTO_MAX_ALG_NAME);
    memcpy(inst->alg.cra_driver_name, alg->cra_driver_name, CRYPTO_MAX_ALG_NAME);
    return 0;
}

// The base fields of an IV-generator instance of `type_flags` over `alg`.
static inline void crypto_geniv_inst_base(struct crypto_instance *inst, const struct crypto_alg *alg, u32 type_flags,
                                          const struct crypto_type *frontend)
{
    inst->alg.cra_flags = type_flags | CRYPTO_ALG_GENIV;
    inst->alg.cra_flags |= alg->cra_flags & CRYPTO_ALG_ASYNC;
    inst->alg.cra_priority = alg->cra_priority;
    inst->alg.cra_blocksize = alg->cra_blocksize;
    inst->alg.cra_alignmask = alg->cra_alignmask;
    inst->alg.cra_type = frontend;
}

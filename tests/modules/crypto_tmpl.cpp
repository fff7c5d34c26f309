// The test build's block-cipher modes and keyed hash as templates in a
// module, so that the registry's template lookup has something to load on
// demand: ecb(X) and cbc(X) are synchronous block ciphers over any
// single-block cipher X, walked with the block-cipher walk; hmac(H) is a
// synchronous hash over any synchronous hash H with export and import.
// Each template's name is also a module alias, which is what the lookup
// asks modprobe for.
#include <tovix/crypto.h>
#include <tovix/crypto/algapi.h>
#include <tovix/crypto/internal.h>
#include <tovix/crypto/walk.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/module.h>
#include <tovix/slab.h>
#include <tovix/string.h>

namespace {

// The largest block a mode here chains (AES's); larger ciphers are refused.
constexpr unsigned int kMaxBlock = 16;
// The largest hash block hmac pads its key to.
constexpr unsigned int kMaxHashBlock = 128;

// ---- ecb and cbc: the cipher under the instance is a transform of each
// mode transform's own, made from the instance's spawn.

struct mode_ctx {
    struct crypto_cipher *child;
};

struct crypto_cipher *child_of(struct crypto_tfm *tfm) { return ((mode_ctx *)crypto_tfm_ctx(tfm))->child; }

int mode_init_tfm(struct crypto_tfm *tfm)
{
    auto *spawn = (struct crypto_spawn *)crypto_instance_ctx(crypto_tfm_alg_instance(tfm));
    struct crypto_tfm *child = crypto_spawn_tfm(spawn, CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
    if (IS_ERR(child))
        return (int)PTR_ERR(child);
    ((mode_ctx *)crypto_tfm_ctx(tfm))->child = __crypto_cipher_cast(child);
    return 0;
}

void mode_exit_tfm(struct crypto_tfm *tfm) { crypto_free_cipher(child_of(tfm)); }

// The caller's request flags go down to the cipher, its result flags
// (a bad key length) come back up.
int mode_setkey(struct crypto_tfm *parent, const u8 *key, unsigned int keylen)
{
    struct crypto_cipher *child = child_of(parent);
    crypto_cipher_clear_flags(child, CRYPTO_TFM_REQ_MASK);
    crypto_cipher_set_flags(child, crypto_tfm_get_flags(parent) & CRYPTO_TFM_REQ_MASK);
    int err = crypto_cipher_setkey(child, key, keylen);
    crypto_tfm_set_flags(parent, crypto_cipher_get_flags(child) & CRYPTO_TFM_RES_MASK);
    return err;
}

// One step of a mode over the walk's mapped bytes; returns what is left
// over (less than a block).
using mode_step = unsigned int (*)(struct blkcipher_walk *walk, struct crypto_cipher *child, unsigned int bs);

int mode_walk(struct blkcipher_desc *desc, struct scatterlist *dst, struct scatterlist *src, unsigned int nbytes,
              mode_step step)
{
    struct crypto_cipher *child = child_of(crypto_blkcipher_tfm(desc->tfm));
    unsigned int bs = crypto_cipher_blocksize(child);
    struct blkcipher_walk walk;
    blkcipher_walk_init(&walk, dst, src, nbytes);
    int err = blkcipher_walk_virt(desc, &walk);
    while (walk.nbytes)
        err = blkcipher_walk_done(desc, &walk, (int)step(&walk, child, bs));
    return err;
}

// Runs `block(dst, src)` over each whole block of the walk's step, in
// order; answers the bytes left over.
template <typename Block>
unsigned int each_block(struct blkcipher_walk *walk, unsigned int bs, Block block)
{
    u8 *s = walk->src.virt.addr, *d = walk->dst.virt.addr;
    unsigned int n = walk->nbytes;
    for (; n >= bs; n -= bs, s += bs, d += bs)
        block(d, s);
    return n;
}

template <bool Encrypt>
unsigned int ecb_step(struct blkcipher_walk *walk, struct crypto_cipher *child, unsigned int bs)
{
    return each_block(walk, bs, [child](u8 *d, u8 *s) {
        if (Encrypt)
            crypto_cipher_encrypt_one(child, d, s);
        else
            crypto_cipher_decrypt_one(child, d, s);
    });
}

// The chaining value is the walk's IV, which the walk hands back to the
// caller's at the end.  In place works both ways: encryption folds the
// plaintext into the IV before writing, decryption keeps the ciphertext
// block before overwriting it.
unsigned int cbc_encrypt_step(struct blkcipher_walk *walk, struct crypto_cipher *child, unsigned int bs)
{
    u8 *iv = walk->iv;
    return each_block(walk, bs, [child, iv, bs](u8 *d, u8 *s) {
        crypto_xor(iv, s, bs);
        crypto_cipher_encrypt_one(child, d, iv);
        memcpy(iv, d, bs);
    });
}

unsigned int cbc_decrypt_step(struct blkcipher_walk *walk, struct crypto_cipher *child, unsigned int bs)
{
    u8 *iv = walk->iv;
    return each_block(walk, bs, [child, iv, bs](u8 *d, u8 *s) {
        u8 keep[kMaxBlock];
        memcpy(keep, s, bs);
        crypto_cipher_decrypt_one(child, d, s);
        crypto_xor(d, iv, bs);
        memcpy(iv, keep, bs);
    });
}

int ecb_encrypt(struct blkcipher_desc *desc, struct scatterlist *dst, struct scatterlist *src, unsigned int nbytes)
{
    return mode_walk(desc, dst, src, nbytes, ecb_step<true>);
}
int ecb_decrypt(struct blkcipher_desc *desc, struct scatterlist *dst, struct scatterlist *src, unsigned int nbytes)
{
    return mode_walk(desc, dst, src, nbytes, ecb_step<false>);
}
int cbc_encrypt(struct blkcipher_desc *desc, struct scatterlist *dst, struct scatterlist *src, unsigned int nbytes)
{
    return mode_walk(desc, dst, src, nbytes, cbc_encrypt_step);
}
int cbc_decrypt(struct blkcipher_desc *desc, struct scatterlist *dst, struct scatterlist *src, unsigned int nbytes)
{
    return mode_walk(desc, dst, src, nbytes, cbc_decrypt_step);
}

struct crypto_instance *mode_alloc(struct rtattr **tb, const char *mode, bool chained)
{
    int err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_BLKCIPHER);
    if (err)
        return (struct crypto_instance *)ERR_PTR(err);
    struct crypto_alg *alg = crypto_attr_alg(tb[1], CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
    if (IS_ERR(alg))
        return (struct crypto_instance *)(void *)alg;
    if (alg->cra_blocksize > kMaxBlock) {
        crypto_mod_put(alg);
        return (struct crypto_instance *)ERR_PTR(-EINVAL);
    }

    struct crypto_instance *inst = crypto_alloc_instance(mode, alg);
    if (!IS_ERR(inst)) {
        inst->alg.cra_flags = CRYPTO_ALG_TYPE_BLKCIPHER;
        inst->alg.cra_priority = alg->cra_priority;
        inst->alg.cra_blocksize = alg->cra_blocksize;
        inst->alg.cra_alignmask = alg->cra_alignmask;
        inst->alg.cra_type = &crypto_blkcipher_type;
        inst->alg.cra_ctxsize = sizeof(mode_ctx);
        inst->alg.cra_init = mode_init_tfm;
        inst->alg.cra_exit = mode_exit_tfm;
        inst->alg.cra_blkcipher.min_keysize = alg->cra_cipher.cia_min_keysize;
        inst->alg.cra_blkcipher.max_keysize = alg->cra_cipher.cia_max_keysize;
        inst->alg.cra_blkcipher.ivsize = chained ? alg->cra_blocksize : 0;
        inst->alg.cra_blkcipher.setkey = mode_setkey;
        inst->alg.cra_blkcipher.encrypt = chained ? cbc_encrypt : ecb_encrypt;
        inst->alg.cra_blkcipher.decrypt = chained ? cbc_decrypt : ecb_decrypt;
    }
    crypto_mod_put(alg);
    return inst;
}

struct crypto_instance *ecb_alloc(struct rtattr **tb) { return mode_alloc(tb, "ecb", false); }
struct crypto_instance *cbc_alloc(struct rtattr **tb) { return mode_alloc(tb, "cbc", true); }

void mode_free(struct crypto_instance *inst)
{
    crypto_drop_spawn((struct crypto_spawn *)crypto_instance_ctx(inst));
    kfree(inst);
}

// ---- hmac (RFC 2104): the transform keeps the inner hash's exported
// states after the padded key blocks; a descriptor holds one of the inner
// hash's.

struct hmac_ctx {
    struct crypto_shash *hash;
    // then the state after the inner pad, then after the outer pad
    u8 states[];
};

hmac_ctx *hmac_ctx_of(struct crypto_shash *tfm) { return (hmac_ctx *)crypto_shash_ctx(tfm); }
u8 *ipad_state(struct crypto_shash *tfm) { return hmac_ctx_of(tfm)->states; }
u8 *opad_state(struct crypto_shash *tfm)
{
    return hmac_ctx_of(tfm)->states + crypto_shash_statesize(hmac_ctx_of(tfm)->hash);
}
struct shash_desc *inner_desc(struct shash_desc *desc) { return (struct shash_desc *)shash_desc_ctx(desc); }

int hmac_setkey(struct crypto_shash *parent, const u8 *key, unsigned int keylen)
{
    struct crypto_shash *hash = hmac_ctx_of(parent)->hash;
    unsigned int bs = crypto_shash_blocksize(hash);
    auto *d = (struct shash_desc *)kzalloc(sizeof(struct shash_desc) + crypto_shash_descsize(hash), GFP_KERNEL_CTX);
    if (!d)
        return -ENOMEM;
    d->tfm = hash;
    d->flags = crypto_shash_get_flags(parent) & CRYPTO_TFM_REQ_MAY_SLEEP;

    u8 ipad[kMaxHashBlock] = {}, opad[kMaxHashBlock];
    int err = 0;
    if (keylen > bs)
        err = crypto_shash_digest(d, key, keylen, ipad);
    else
        memcpy(ipad, key, keylen);
    memcpy(opad, ipad, bs);
    for (unsigned int i = 0; i < bs; i++) {
        ipad[i] ^= 0x36;
        opad[i] ^= 0x5c;
    }
    if (!err)
        err = crypto_shash_init(d);
    if (!err)
        err = crypto_shash_update(d, ipad, bs);
    if (!err)
        err = crypto_shash_export(d, ipad_state(parent));
    if (!err)
        err = crypto_shash_init(d);
    if (!err)
        err = crypto_shash_update(d, opad, bs);
    if (!err)
        err = crypto_shash_export(d, opad_state(parent));
    memset(ipad, 0, sizeof(ipad));
    memset(opad, 0, sizeof(opad));
    kfree(d);
    return err;
}

int hmac_init(struct shash_desc *desc)
{
    struct shash_desc *d = inner_desc(desc);
    d->tfm = hmac_ctx_of(desc->tfm)->hash;
    d->flags = desc->flags & CRYPTO_TFM_REQ_MAY_SLEEP;
    return crypto_shash_import(d, ipad_state(desc->tfm));
}

int hmac_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
    return crypto_shash_update(inner_desc(desc), data, len);
}

int hmac_final(struct shash_desc *desc, u8 *out)
{
    struct shash_desc *d = inner_desc(desc);
    unsigned int ds = crypto_shash_digestsize(desc->tfm);
    int err = crypto_shash_final(d, out);
    if (!err)
        err = crypto_shash_import(d, opad_state(desc->tfm));
    return err ? err : crypto_shash_finup(d, out, ds, out);
}

int hmac_init_tfm(struct crypto_tfm *tfm)
{
    auto *spawn = (struct crypto_shash_spawn *)crypto_instance_ctx(crypto_tfm_alg_instance(tfm));
    struct crypto_shash *hash = crypto_spawn_shash(spawn);
    if (IS_ERR(hash))
        return (int)PTR_ERR(hash);
    ((hmac_ctx *)crypto_tfm_ctx(tfm))->hash = hash;
    return 0;
}

void hmac_exit_tfm(struct crypto_tfm *tfm) { crypto_free_shash(((hmac_ctx *)crypto_tfm_ctx(tfm))->hash); }

int hmac_create(struct crypto_template *tmpl, struct rtattr **tb)
{
    int err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_SHASH);
    if (err)
        return err;
    struct shash_alg *salg = shash_attr_alg(tb[1], 0, 0);
    if (IS_ERR(salg))
        return (int)PTR_ERR(salg);
    struct crypto_alg *alg = &salg->base;

    // The key is padded to one block, which must hold a digest; the
    // exported states must be there to keep.
    err = -EINVAL;
    if (salg->digestsize > alg->cra_blocksize || alg->cra_blocksize > kMaxHashBlock || !salg->export_ ||
        !salg->import)
        goto out_put;

    {
        struct shash_instance *inst = shash_alloc_instance("hmac", alg);
        err = (int)PTR_ERR(inst);
        if (IS_ERR(inst))
            goto out_put;
        err = crypto_init_shash_spawn((struct crypto_shash_spawn *)shash_instance_ctx(inst), salg,
                                      shash_crypto_instance(inst));
        if (err) {
            kfree(inst);
            goto out_put;
        }
        inst->alg.base.cra_priority = alg->cra_priority;
        inst->alg.base.cra_blocksize = alg->cra_blocksize;
        inst->alg.base.cra_alignmask = alg->cra_alignmask;
        inst->alg.base.cra_ctxsize = sizeof(hmac_ctx) + 2 * salg->statesize;
        inst->alg.base.cra_init = hmac_init_tfm;
        inst->alg.base.cra_exit = hmac_exit_tfm;
        inst->alg.digestsize = salg->digestsize;
        inst->alg.descsize = sizeof(struct shash_desc) + salg->descsize;
        inst->alg.init = hmac_init;
        inst->alg.update = hmac_update;
        inst->alg.final = hmac_final;
        inst->alg.setkey = hmac_setkey;
        err = shash_register_instance(tmpl, inst);
        if (err)
            shash_free_instance(shash_crypto_instance(inst));
    }
out_put:
    crypto_mod_put(alg);
    return err;
}

struct crypto_template templates[3];

int crypto_tmpl_init()
{
    const struct {
        const char *name;
        struct crypto_instance *(*alloc)(struct rtattr **);
        void (*free)(struct crypto_instance *);
        int (*create)(struct crypto_template *, struct rtattr **);
    } rows[] = {
        {"ecb", ecb_alloc, mode_free, nullptr},
        {"cbc", cbc_alloc, mode_free, nullptr},
        {"hmac", nullptr, shash_free_instance, hmac_create},
    };
    for (unsigned int i = 0; i < 3; i++) {
        struct crypto_template *t = &templates[i];
        strlcpy(t->name, rows[i].name, sizeof(t->name));
        t->alloc = rows[i].alloc;
        t->free = rows[i].free;
        t->create = rows[i].create;
        t->module = THIS_MODULE;
        int err = crypto_register_template(t);
        if (err) {
            while (i--)
                crypto_unregister_template(&templates[i]);
            return err;
        }
    }
    return 0;
}

void crypto_tmpl_exit()
{
    for (struct crypto_template &t : templates)
        crypto_unregister_template(&t);
}

} // namespace

module_init(crypto_tmpl_init);
module_exit(crypto_tmpl_exit);
MODULE_ALIAS("ecb");
MODULE_ALIAS("cbc");
MODULE_ALIAS("hmac");

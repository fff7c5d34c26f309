// The registry's own interface, shared by the files of crypto/ and by the
// manager: larvals, the lookups, the transform builders and the module
// references of algorithms.
#pragma once

#include <tovix/completion.h>
#include <tovix/crypto/algapi.h>
#include <tovix/kernel.h>
#include <tovix/module.h>
#include <tovix/slab.h>
#include <tovix/string.h>

extern "C" {

// A placeholder in the algorithm list while a name is being loaded, built
// or self-tested.  A test larval has a driver name; a lookup larval hasn't.
struct crypto_larval {
    struct crypto_alg alg;
    struct crypto_alg *adult;
    struct completion completion;
    u32 mask;
};

// The manager's answer that it took charge of a request.
constexpr int NOTIFY_CRYPTO_TAKEN = 0x8001;

struct crypto_alg *crypto_mod_get(struct crypto_alg *alg);
void crypto_mod_put(struct crypto_alg *alg);
void crypto_shoot_alg(struct crypto_alg *alg);

struct crypto_larval *crypto_larval_alloc(const char *name, u32 type, u32 mask);
void crypto_larval_kill(struct crypto_alg *alg);
struct crypto_alg *crypto_alg_lookup(const char *name, u32 type, u32 mask);
struct crypto_alg *crypto_larval_lookup(const char *name, u32 type, u32 mask);
struct crypto_alg *crypto_alg_mod_lookup(const char *name, u32 type, u32 mask);
void crypto_alg_tested(const char *name, int err);

int crypto_probing_notify(unsigned long val, void *v);
struct crypto_alg *crypto_find_alg(const char *alg_name, const struct crypto_type *frontend, u32 type, u32 mask);
struct crypto_tfm *__crypto_alloc_tfm(struct crypto_alg *alg, u32 type, u32 mask);
void *crypto_create_tfm(struct crypto_alg *alg, const struct crypto_type *frontend);

void crypto_remove_spawns(struct crypto_alg *alg, struct list_head *list, struct crypto_alg *nalg);
void crypto_remove_final(struct list_head *list);

int crypto_init_cipher_ops(struct crypto_tfm *tfm);
int crypto_init_compress_ops(struct crypto_tfm *tfm);

// "name(alg)" as an instance's names; -ENAMETOOLONG when either does not fit.
int crypto_inst_setname(struct crypto_instance *inst, const char *name, const struct crypto_alg *alg);

} // extern "C"

// Builds one instance of `tmpl` from `tb` and registers it; 0 or the error.
int crypto_template_build(struct crypto_template *tmpl, struct rtattr **tb);
// Builds the default IV generator `geniv` over `alg`, behind a lookup
// larval of the given type and mask under its driver name: -EAGAIN once
// built (the caller's retry finds it), else the error.  Drops the caller's
// reference on `alg`.
int crypto_build_default_geniv(struct crypto_alg *alg, const char *geniv, u32 larval_type, u32 larval_mask,
                               u32 type, u32 mask);

// The allocation loop of every base-interface allocator: look up, build,
// and again while the answer is -EAGAIN and no signal is pending.
struct crypto_tfm *crypto_alloc_base_lookup(const char *name, u32 type, u32 mask,
                                            struct crypto_alg *(*lookup)(const char *, u32, u32));

// Hands `setkey` an aligned copy of a misaligned key, then wipes and
// frees the copy.
template <typename Tfm>
int crypto_setkey_aligned(Tfm *tfm, const u8 *key, unsigned int keylen, unsigned long alignmask, gfp_t gfp,
                          int (*setkey)(Tfm *, const u8 *, unsigned int))
{
    u8 *buffer = static_cast<u8 *>(kmalloc(keylen + alignmask, gfp));
    if (!buffer)
        return -ENOMEM;

    u8 *aligned = reinterpret_cast<u8 *>(ALIGN(reinterpret_cast<unsigned long>(buffer), alignmask + 1));
    memcpy(aligned, key, keylen);
    int ret = setkey(tfm, aligned, keylen);
    memset(aligned, 0, keylen);
    kfree(buffer);
    return ret;
}

// The synchronous block cipher through the asynchronous interface.
int blkcipher_async_setkey(struct crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen);
int blkcipher_async_encrypt(struct ablkcipher_request *req);
int blkcipher_async_decrypt(struct ablkcipher_request *req);
// Give-IV operations of a cipher that has no IV.
int skcipher_null_givencrypt(struct skcipher_givcrypt_request *req);
int skcipher_null_givdecrypt(struct skcipher_givcrypt_request *req);
// Every shash through the asynchronous hash interface.
int crypto_init_shash_ops_async(struct crypto_tfm *tfm);
void crypto_hash_report_fill(struct crypto_report_hash *rhash, const char *type, struct crypto_alg *alg,
                             unsigned int digestsize);
// The 'async' line of /proc/crypto.
static inline const char *crypto_async_word(const struct crypto_alg *alg)
{
    return alg->cra_flags & CRYPTO_ALG_ASYNC ? "yes" : "no";
}
// Copies a report record into a message; -EMSGSIZE when it does not fit.
int crypto_report_put(struct sk_buff *skb, int attrtype, const void *rec, int len);

static inline struct crypto_alg *crypto_alg_get(struct crypto_alg *alg)
{
    atomic_inc(&alg->cra_refcnt);
    return alg;
}

static inline void crypto_alg_put(struct crypto_alg *alg)
{
    if (atomic_dec_and_test(&alg->cra_refcnt) && alg->cra_destroy)
        alg->cra_destroy(alg);
}

static inline bool crypto_is_larval(const struct crypto_alg *alg) { return alg->cra_flags & CRYPTO_ALG_LARVAL; }
static inline bool crypto_is_dead(const struct crypto_alg *alg) { return alg->cra_flags & CRYPTO_ALG_DEAD; }
static inline bool crypto_is_moribund(const struct crypto_alg *alg)
{
    return alg->cra_flags & (CRYPTO_ALG_DEAD | CRYPTO_ALG_DYING);
}
static inline bool crypto_is_test_larval(const struct crypto_larval *larval) { return larval->alg.cra_driver_name[0]; }

static inline void crypto_notify(unsigned long val, void *v) { blocking_notifier_call_chain(&crypto_chain, val, v); }

static inline unsigned int crypto_compress_ctxsize(struct crypto_alg *alg) { return alg->cra_ctxsize; }

// The registry's own interface, shared by the files of crypto/ and by the
// manager: larvals, the lookups, the transform builders and the module
// references of algorithms.
#pragma once

#include <tovix/completion.h>
#include <tovix/crypto/algapi.h>
#include <tovix/module.h>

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

} // extern "C"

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

// The algorithm registry's lookup side: the list and its lock, the best
// match for a name, lookup larvals that make concurrent first lookups of
// one name wait for one build, demand loading of modules named after the
// algorithm, and building and freeing transforms.
//
// Lookups sleep (the list lock is a read-write semaphore, module loading
// and larval waits are synchronous); nothing here runs in atomic context.
// Changing the list and spawns lives in algapi.cpp.
#include <tovix/crypto/internal.h>
#include <tovix/export.h>
#include <tovix/jiffies.h>
#include <tovix/kmod.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/string.h>

extern "C" {

LIST_HEAD(crypto_alg_list);
DECLARE_RWSEM(crypto_alg_sem);
BLOCKING_NOTIFIER_HEAD(crypto_chain);

} // extern "C"


EXPORT_SYMBOL(crypto_alg_list);
EXPORT_SYMBOL(crypto_alg_sem);
EXPORT_SYMBOL(crypto_chain);

namespace {

// A larval waits at most a minute for its answer.
constexpr unsigned long LARVAL_WAIT = 60 * HZ;

void crypto_larval_destroy(struct crypto_alg *alg)
{
    struct crypto_larval *larval = container_of(alg, struct crypto_larval, alg);

    BUG_ON(!crypto_is_larval(alg));
    if (larval->adult)
        crypto_mod_put(larval->adult);
    kfree(larval);
}

struct crypto_alg *crypto_larval_wait(struct crypto_alg *alg)
{
    struct crypto_larval *larval = container_of(alg, struct crypto_larval, alg);
    long timeout = wait_for_completion_interruptible_timeout(&larval->completion, LARVAL_WAIT);

    alg = larval->adult;
    if (timeout < 0)
        alg = static_cast<struct crypto_alg *>(ERR_PTR(-EINTR));
    else if (!timeout)
        alg = static_cast<struct crypto_alg *>(ERR_PTR(-ETIMEDOUT));
    else if (!alg)
        alg = static_cast<struct crypto_alg *>(ERR_PTR(-ENOENT));
    else if (crypto_is_test_larval(larval) && !(alg->cra_flags & CRYPTO_ALG_TESTED))
        alg = static_cast<struct crypto_alg *>(ERR_PTR(-EAGAIN));
    else if (!crypto_mod_get(alg))
        alg = static_cast<struct crypto_alg *>(ERR_PTR(-EAGAIN));
    crypto_mod_put(&larval->alg);
    return alg;
}

// Caller holds crypto_alg_sem.
struct crypto_alg *__crypto_alg_lookup(const char *name, u32 type, u32 mask)
{
    struct crypto_alg *match = nullptr;
    int best = -2;
    struct crypto_alg *q;

    list_for_each_entry(q, &crypto_alg_list, cra_list) {
        if (crypto_is_moribund(q))
            continue;
        if ((q->cra_flags ^ type) & mask)
            continue;
        if (crypto_is_larval(q) && !crypto_is_test_larval(container_of(q, struct crypto_larval, alg)) &&
            container_of(q, struct crypto_larval, alg)->mask != mask)
            continue;

        bool exact = !strcmp(q->cra_driver_name, name);
        bool fuzzy = !strcmp(q->cra_name, name);
        if (!exact && !(fuzzy && q->cra_priority > best))
            continue;
        if (unlikely(!crypto_mod_get(q)))
            continue;

        best = q->cra_priority;
        if (match)
            crypto_mod_put(match);
        match = q;
        if (exact)
            break;
    }
    return match;
}

struct crypto_alg *crypto_larval_add(const char *name, u32 type, u32 mask)
{
    struct crypto_larval *larval = crypto_larval_alloc(name, type, mask);
    if (IS_ERR(larval))
        return reinterpret_cast<struct crypto_alg *>(larval);

    atomic_set(&larval->alg.cra_refcnt, 2);

    down_write(&crypto_alg_sem);
    struct crypto_alg *alg = __crypto_alg_lookup(name, type, mask);
    if (!alg) {
        alg = &larval->alg;
        list_add(&alg->cra_list, &crypto_alg_list);
    }
    up_write(&crypto_alg_sem);

    if (alg != &larval->alg) {
        kfree(larval);
        if (crypto_is_larval(alg))
            alg = crypto_larval_wait(alg);
    }
    return alg;
}

unsigned int crypto_ctxsize(struct crypto_alg *alg, u32 type, u32 mask)
{
    const struct crypto_type *type_obj = alg->cra_type;
    unsigned int len = alg->cra_alignmask & ~(crypto_tfm_ctx_alignment() - 1);

    if (type_obj)
        return len + type_obj->ctxsize(alg, type, mask);

    switch (alg->cra_flags & CRYPTO_ALG_TYPE_MASK) {
    case CRYPTO_ALG_TYPE_CIPHER:
    case CRYPTO_ALG_TYPE_COMPRESS:
        return len + alg->cra_ctxsize;
    default:
        BUG();
    }
}

int crypto_init_ops(struct crypto_tfm *tfm, u32 type, u32 mask)
{
    const struct crypto_type *type_obj = tfm->__crt_alg->cra_type;

    if (type_obj)
        return type_obj->init(tfm, type, mask);

    switch (crypto_tfm_alg_type(tfm)) {
    case CRYPTO_ALG_TYPE_CIPHER:
        return crypto_init_cipher_ops(tfm);
    case CRYPTO_ALG_TYPE_COMPRESS:
        return crypto_init_compress_ops(tfm);
    default:
        BUG();
    }
}

void crypto_exit_ops(struct crypto_tfm *tfm)
{
    if (tfm->__crt_alg->cra_type && tfm->exit)
        tfm->exit(tfm);
}

// Runs the algorithm's own constructor unless the type's transform owns
// another transform (it then calls the constructor itself).
int crypto_tfm_construct(struct crypto_tfm *tfm)
{
    if (!tfm->exit && tfm->__crt_alg->cra_init)
        return tfm->__crt_alg->cra_init(tfm);
    return 0;
}

} // namespace

extern "C" {

struct crypto_alg *crypto_mod_get(struct crypto_alg *alg)
{
    return try_module_get(alg->cra_module) ? crypto_alg_get(alg) : nullptr;
}
EXPORT_SYMBOL(crypto_mod_get);

void crypto_mod_put(struct crypto_alg *alg)
{
    struct module *module = alg->cra_module;

    crypto_alg_put(alg);
    module_put(module);
}
EXPORT_SYMBOL(crypto_mod_put);

void crypto_shoot_alg(struct crypto_alg *alg)
{
    down_write(&crypto_alg_sem);
    alg->cra_flags |= CRYPTO_ALG_DYING;
    up_write(&crypto_alg_sem);
}
EXPORT_SYMBOL(crypto_shoot_alg);

struct crypto_larval *crypto_larval_alloc(const char *name, u32 type, u32 mask)
{
    auto *larval = static_cast<struct crypto_larval *>(kzalloc(sizeof(struct crypto_larval), GFP_KERNEL_CTX));
    if (!larval)
        return static_cast<struct crypto_larval *>(ERR_PTR(-ENOMEM));

    larval->mask = mask;
    larval->alg.cra_flags = CRYPTO_ALG_LARVAL | type;
    larval->alg.cra_priority = -1;
    larval->alg.cra_destroy = crypto_larval_destroy;
    strlcpy(larval->alg.cra_name, name, CRYPTO_MAX_ALG_NAME);
    init_completion(&larval->completion);
    return larval;
}
EXPORT_SYMBOL(crypto_larval_alloc);

void crypto_larval_kill(struct crypto_alg *alg)
{
    struct crypto_larval *larval = container_of(alg, struct crypto_larval, alg);

    down_write(&crypto_alg_sem);
    list_del(&alg->cra_list);
    up_write(&crypto_alg_sem);
    complete_all(&larval->completion);
    crypto_alg_put(alg);
}
EXPORT_SYMBOL(crypto_larval_kill);

struct crypto_alg *crypto_alg_lookup(const char *name, u32 type, u32 mask)
{
    down_read(&crypto_alg_sem);
    struct crypto_alg *alg = __crypto_alg_lookup(name, type, mask);
    up_read(&crypto_alg_sem);
    return alg;
}
EXPORT_SYMBOL(crypto_alg_lookup);

struct crypto_alg *crypto_larval_lookup(const char *name, u32 type, u32 mask)
{
    if (!name)
        return static_cast<struct crypto_alg *>(ERR_PTR(-ENOENT));

    mask &= ~(CRYPTO_ALG_LARVAL | CRYPTO_ALG_DEAD);
    type &= mask;

    struct crypto_alg *alg = crypto_alg_lookup(name, type, mask);
    if (!alg) {
        request_module("%s", name);
        // A caller that refuses algorithms needing a fallback is not
        // served by the catch-all modules.
        if (!((type ^ CRYPTO_ALG_NEED_FALLBACK) & mask & CRYPTO_ALG_NEED_FALLBACK))
            request_module("%s-all", name);
        alg = crypto_alg_lookup(name, type, mask);
    }

    if (alg)
        return crypto_is_larval(alg) ? crypto_larval_wait(alg) : alg;

    return crypto_larval_add(name, type, mask);
}
EXPORT_SYMBOL(crypto_larval_lookup);

int crypto_probing_notify(unsigned long val, void *v)
{
    int ok = blocking_notifier_call_chain(&crypto_chain, val, v);
    if (ok == NOTIFY_DONE) {
        request_module("cryptomgr");
        ok = blocking_notifier_call_chain(&crypto_chain, val, v);
    }
    return ok;
}
EXPORT_SYMBOL(crypto_probing_notify);

struct crypto_alg *crypto_alg_mod_lookup(const char *name, u32 type, u32 mask)
{
    // Only tested algorithms, unless the caller speaks of the bit itself
    // (the self-test finds the algorithm it tests that way).
    if (!((type | mask) & CRYPTO_ALG_TESTED)) {
        type |= CRYPTO_ALG_TESTED;
        mask |= CRYPTO_ALG_TESTED;
    }

    struct crypto_alg *larval = crypto_larval_lookup(name, type, mask);
    if (IS_ERR(larval) || !crypto_is_larval(larval))
        return larval;

    struct crypto_alg *alg;
    int ok = crypto_probing_notify(CRYPTO_MSG_ALG_REQUEST, larval);
    if (ok == NOTIFY_STOP) {
        alg = crypto_larval_wait(larval);
    } else {
        crypto_mod_put(larval);
        alg = static_cast<struct crypto_alg *>(ERR_PTR(-ENOENT));
    }
    crypto_larval_kill(larval);
    return alg;
}
EXPORT_SYMBOL(crypto_alg_mod_lookup);

struct crypto_tfm *__crypto_alloc_tfm(struct crypto_alg *alg, u32 type, u32 mask)
{
    unsigned int tfm_size = sizeof(struct crypto_tfm) + crypto_ctxsize(alg, type, mask);
    auto *tfm = static_cast<struct crypto_tfm *>(kzalloc(tfm_size, GFP_KERNEL_CTX));
    int err = -ENOMEM;

    if (!tfm)
        return static_cast<struct crypto_tfm *>(ERR_PTR(err));

    tfm->__crt_alg = alg;
    err = crypto_init_ops(tfm, type, mask);
    if (err)
        goto out_free;
    err = crypto_tfm_construct(tfm);
    if (err)
        goto cra_init_failed;
    return tfm;

cra_init_failed:
    crypto_exit_ops(tfm);
out_free:
    if (err == -EAGAIN)
        crypto_shoot_alg(alg);
    kfree(tfm);
    return static_cast<struct crypto_tfm *>(ERR_PTR(err));
}
EXPORT_SYMBOL(__crypto_alloc_tfm);

struct crypto_tfm *crypto_alloc_base(const char *alg_name, u32 type, u32 mask)
{
    return crypto_alloc_base_lookup(alg_name, type, mask, crypto_alg_mod_lookup);
}
EXPORT_SYMBOL(crypto_alloc_base);

void *crypto_create_tfm(struct crypto_alg *alg, const struct crypto_type *frontend)
{
    unsigned int tfmsize = frontend->tfmsize;
    unsigned int total = tfmsize + sizeof(struct crypto_tfm) + frontend->extsize(alg);
    char *mem = static_cast<char *>(kzalloc(total, GFP_KERNEL_CTX));
    int err = -ENOMEM;

    if (!mem)
        return ERR_PTR(err);

    auto *tfm = reinterpret_cast<struct crypto_tfm *>(mem + tfmsize);
    tfm->__crt_alg = alg;

    err = frontend->init_tfm(tfm);
    if (err)
        goto out_free;
    err = crypto_tfm_construct(tfm);
    if (err)
        goto cra_init_failed;
    return mem;

cra_init_failed:
    crypto_exit_ops(tfm);
out_free:
    if (err == -EAGAIN)
        crypto_shoot_alg(alg);
    kfree(mem);
    return ERR_PTR(err);
}
EXPORT_SYMBOL(crypto_create_tfm);

struct crypto_alg *crypto_find_alg(const char *alg_name, const struct crypto_type *frontend, u32 type, u32 mask)
{
    struct crypto_alg *(*lookup)(const char *, u32, u32) = crypto_alg_mod_lookup;

    if (frontend) {
        type &= frontend->maskclear;
        mask &= frontend->maskclear;
        type |= frontend->type;
        mask |= frontend->maskset;
        if (frontend->lookup)
            lookup = frontend->lookup;
    }
    return lookup(alg_name, type, mask);
}
EXPORT_SYMBOL(crypto_find_alg);

void *crypto_alloc_tfm(const char *alg_name, const struct crypto_type *frontend, u32 type, u32 mask)
{
    for (;;) {
        struct crypto_alg *alg = crypto_find_alg(alg_name, frontend, type, mask);
        int err;
        if (IS_ERR(alg)) {
            err = PTR_ERR(alg);
        } else {
            void *tfm = crypto_create_tfm(alg, frontend);
            if (!IS_ERR(tfm))
                return tfm;
            crypto_mod_put(alg);
            err = PTR_ERR(tfm);
        }
        if (err != -EAGAIN)
            return ERR_PTR(err);
        if (signal_pending(current))
            return ERR_PTR(-EINTR);
    }
}
EXPORT_SYMBOL(crypto_alloc_tfm);

void crypto_destroy_tfm(void *mem, struct crypto_tfm *tfm)
{
    if (unlikely(!mem))
        return;

    struct crypto_alg *alg = tfm->__crt_alg;
    if (!tfm->exit && alg->cra_exit)
        alg->cra_exit(tfm);
    crypto_exit_ops(tfm);
    crypto_mod_put(alg);
    kzfree(mem);
}
EXPORT_SYMBOL(crypto_destroy_tfm);

int crypto_has_alg(const char *name, u32 type, u32 mask)
{
    struct crypto_alg *alg = crypto_alg_mod_lookup(name, type, mask);
    if (IS_ERR(alg))
        return 0;
    crypto_mod_put(alg);
    return 1;
}
EXPORT_SYMBOL(crypto_has_alg);

} // extern "C"

struct crypto_tfm *crypto_alloc_base_lookup(const char *name, u32 type, u32 mask,
                                            struct crypto_alg *(*lookup)(const char *, u32, u32))
{
    for (;;) {
        struct crypto_alg *alg = lookup(name, type, mask);
        int err;
        if (IS_ERR(alg)) {
            err = PTR_ERR(alg);
        } else {
            struct crypto_tfm *tfm = __crypto_alloc_tfm(alg, type, mask);
            if (!IS_ERR(tfm))
                return tfm;
            crypto_mod_put(alg);
            err = PTR_ERR(tfm);
        }
        if (err != -EAGAIN)
            return static_cast<struct crypto_tfm *>(ERR_PTR(err));
        if (signal_pending(current))
            return static_cast<struct crypto_tfm *>(ERR_PTR(-EINTR));
    }
}

// The algorithm manager: the listener on crypto_chain that does the slow
// work the registry asks for.  A lookup larval for a name nobody provides
// is parsed as template(args) and built in a "cryptomgr_probe" thread; a
// newly registered algorithm is self-tested in a "cryptomgr_test" thread,
// which reports the result with crypto_alg_tested.  Each thread owns its
// request and frees it; the manager keeps no state between requests.
#include <tovix/crypto/internal.h>
#include <tovix/crypto/manager.h>
#include <tovix/export.h>
#include <tovix/init.h>
#include <tovix/kthread.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/string.h>

namespace {

struct crypto_test_param {
    char driver[CRYPTO_MAX_ALG_NAME];
    char alg[CRYPTO_MAX_ALG_NAME];
    u32 type;
};

int cryptomgr_probe(void *data)
{
    auto *param = static_cast<struct cryptomgr_param *>(data);
    struct crypto_template *tmpl = crypto_lookup_template(param->template_);

    if (tmpl) {
        int err;
        do {
            err = crypto_template_build(tmpl, param->tb);
        } while (err == -EAGAIN && !signal_pending(current));
        module_put(tmpl->module);
    }

    complete_all(&param->larval->completion);
    crypto_alg_put(&param->larval->alg);
    kfree(param);
    return 0;
}

int cryptomgr_schedule_probe(struct crypto_larval *larval)
{
    auto *param = static_cast<struct cryptomgr_param *>(kzalloc(sizeof(struct cryptomgr_param), GFP_KERNEL_CTX));
    if (!param)
        return NOTIFY_OK;

    if (cryptomgr_parse_name(param, larval->alg.cra_name, larval->alg.cra_flags, larval->mask))
        goto err_free_param;

    param->otype = larval->alg.cra_flags;
    param->omask = larval->mask;

    crypto_alg_get(&larval->alg);
    param->larval = larval;

    {
        struct task_struct *thread = kthread_run(cryptomgr_probe, param, "cryptomgr_probe");
        if (IS_ERR(thread))
            goto err_put_larval;
    }

    wait_for_completion_interruptible(&larval->completion);
    return NOTIFY_STOP;

err_put_larval:
    crypto_alg_put(&larval->alg);
err_free_param:
    kfree(param);
    return NOTIFY_OK;
}

int cryptomgr_test(void *data)
{
    auto *param = static_cast<struct crypto_test_param *>(data);
    u32 type = param->type;
    int err = 0;

    if (!(type & CRYPTO_ALG_TESTED))
        err = alg_test(param->driver, param->alg, type, CRYPTO_ALG_TESTED);

    crypto_alg_tested(param->driver, err);
    kfree(param);
    return 0;
}

// Ciphers that need an IV, and AEADs without their own generator, are
// tested through the generator instances built on them.
bool tested_through_generator(const struct crypto_alg *alg)
{
    u32 type = alg->cra_flags;

    if ((type & CRYPTO_ALG_TYPE_BLKCIPHER_MASK) == CRYPTO_ALG_TYPE_BLKCIPHER && !(type & CRYPTO_ALG_GENIV)) {
        unsigned int ivsize = alg->cra_type == &crypto_blkcipher_type ? alg->cra_blkcipher.ivsize
                                                                      : alg->cra_ablkcipher.ivsize;
        return ivsize != 0;
    }
    return (type & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_AEAD && alg->cra_type == &crypto_nivaead_type &&
           alg->cra_aead.ivsize;
}

int cryptomgr_schedule_test(struct crypto_alg *alg)
{
    auto *param = static_cast<struct crypto_test_param *>(kzalloc(sizeof(struct crypto_test_param), GFP_KERNEL_CTX));
    if (!param)
        return NOTIFY_OK;

    memcpy(param->driver, alg->cra_driver_name, sizeof(param->driver));
    memcpy(param->alg, alg->cra_name, sizeof(param->alg));
    param->type = alg->cra_flags;
    if (tested_through_generator(alg))
        param->type |= CRYPTO_ALG_TESTED;

    struct task_struct *thread = kthread_run(cryptomgr_test, param, "cryptomgr_test");
    if (IS_ERR(thread)) {
        kfree(param);
        return NOTIFY_OK;
    }
    return NOTIFY_STOP;
}

int cryptomgr_notify(struct notifier_block *, unsigned long msg, void *data)
{
    switch (msg) {
    case CRYPTO_MSG_ALG_REQUEST:
        return cryptomgr_schedule_probe(static_cast<struct crypto_larval *>(data));
    case CRYPTO_MSG_ALG_REGISTER:
        return cryptomgr_schedule_test(static_cast<struct crypto_alg *>(data));
    }
    return NOTIFY_DONE;
}

constinit struct notifier_block cryptomgr_notifier = {
    .notifier_call = cryptomgr_notify,
    .next = nullptr,
    .priority = 0,
};

int __init cryptomgr_init(void) { return crypto_register_notifier(&cryptomgr_notifier); }

} // namespace

subsys_initcall(cryptomgr_init);

// Stands in for the self-test table until crypto/testmgr.cpp is linked:
// its definition replaces this one, and exports the symbol.
extern "C" __weak int alg_test(const char *, const char *, u32, u32) { return 0; }

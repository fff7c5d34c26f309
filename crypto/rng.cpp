// The random number generator type, the default generator shared by the
// IV generators (allocated by its first user, freed by its last), and the
// built-in "stdrng" of the kernel's random pool ("krng").
#include <tovix/crypto/internal.h>
#include <tovix/export.h>
#include <tovix/init.h>
#include <tovix/mutex.h>
#include <tovix/random.h>
#include <tovix/seq_file.h>

extern "C" {
struct crypto_rng *crypto_default_rng;
}
EXPORT_SYMBOL(crypto_default_rng);

namespace {

DEFINE_MUTEX(crypto_default_rng_lock);
int crypto_default_rng_refcnt;

int rngapi_reset(struct crypto_rng *tfm, u8 *seed, unsigned int slen)
{
    u8 *buf = nullptr;

    // No seed given: one from the kernel's pool.
    if (!seed && slen) {
        buf = static_cast<u8 *>(kmalloc(slen, GFP_KERNEL_CTX));
        if (!buf)
            return -ENOMEM;
        get_random_bytes(buf, int(slen));
        seed = buf;
    }

    int err = crypto_rng_alg(tfm)->rng_reset(tfm, seed, slen);
    kzfree(buf);
    return err;
}

int crypto_init_rng_ops(struct crypto_tfm *tfm, u32, u32)
{
    struct rng_alg *alg = &tfm->__crt_alg->cra_rng;
    struct rng_tfm *ops = &tfm->crt_rng;

    ops->rng_gen_random = alg->rng_make_random;
    ops->rng_reset = rngapi_reset;
    return 0;
}

unsigned int crypto_rng_ctxsize(struct crypto_alg *alg, u32, u32) { return alg->cra_ctxsize; }

void crypto_rng_show(struct seq_file *m, struct crypto_alg *alg)
{
    seq_printf(m, "type         : rng\n");
    seq_printf(m, "seedsize     : %u\n", alg->cra_rng.seedsize);
}

int crypto_rng_report(struct sk_buff *skb, struct crypto_alg *alg)
{
    struct crypto_report_rng rrng = {};

    strlcpy(rrng.type, "rng", sizeof(rrng.type));
    rrng.seedsize = alg->cra_rng.seedsize;
    return crypto_report_put(skb, CRYPTOCFGA_REPORT_RNG, &rrng, sizeof(rrng));
}

// ---- krng: the kernel's random pool as "stdrng"

int krng_get_random(struct crypto_rng *, u8 *rdata, unsigned int dlen)
{
    get_random_bytes(rdata, int(dlen));
    return 0;
}

int krng_reset(struct crypto_rng *, u8 *, unsigned int) { return 0; }

struct crypto_alg krng_alg = {
    .cra_flags = CRYPTO_ALG_TYPE_RNG,
    .cra_ctxsize = 0,
    .cra_priority = 200,
    .cra_name = "stdrng",
    .cra_driver_name = "krng",
    .cra_type = &crypto_rng_type,
    .cra_u = {.rng = {
                  .rng_make_random = krng_get_random,
                  .rng_reset = krng_reset,
                  .seedsize = 0,
              }},
};

int __init krng_mod_init(void) { return crypto_register_alg(&krng_alg); }

} // namespace

device_initcall(krng_mod_init);

extern "C" {

const struct crypto_type crypto_rng_type = {
    .ctxsize = crypto_rng_ctxsize,
    .init = crypto_init_rng_ops,
    .show = crypto_rng_show,
    .report = crypto_rng_report,
};
EXPORT_SYMBOL(crypto_rng_type);

int crypto_get_default_rng(void)
{
    int err = 0;

    mutex_lock(&crypto_default_rng_lock);
    if (!crypto_default_rng) {
        struct crypto_rng *rng = crypto_alloc_rng("stdrng", 0, 0);
        err = PTR_ERR(rng);
        if (IS_ERR(rng))
            goto unlock;

        err = crypto_rng_reset(rng, nullptr, crypto_rng_seedsize(rng));
        if (err) {
            crypto_free_rng(rng);
            goto unlock;
        }
        crypto_default_rng = rng;
    }
    crypto_default_rng_refcnt++;
    err = 0;

unlock:
    mutex_unlock(&crypto_default_rng_lock);
    return err;
}
EXPORT_SYMBOL(crypto_get_default_rng);

void crypto_put_default_rng(void)
{
    mutex_lock(&crypto_default_rng_lock);
    if (!--crypto_default_rng_refcnt) {
        crypto_free_rng(crypto_default_rng);
        crypto_default_rng = nullptr;
    }
    mutex_unlock(&crypto_default_rng_lock);
}
EXPORT_SYMBOL(crypto_put_default_rng);

} // extern "C"

// The partial (streaming) compressor type: the transform's operations are
// the algorithm's, called directly with caller-managed windows.  None is
// built in; the type serves modules.
#include <tovix/crypto/internal.h>
#include <tovix/export.h>
#include <tovix/seq_file.h>

namespace {

unsigned int crypto_pcomp_extsize(struct crypto_alg *alg) { return alg->cra_ctxsize; }
int crypto_pcomp_init(struct crypto_tfm *, u32, u32) { return 0; }
int crypto_pcomp_init_tfm(struct crypto_tfm *) { return 0; }

void crypto_pcomp_show(struct seq_file *m, struct crypto_alg *) { seq_printf(m, "type         : pcomp\n"); }

int crypto_pcomp_report(struct sk_buff *skb, struct crypto_alg *)
{
    struct crypto_report_comp rpcomp = {};

    strlcpy(rpcomp.type, "pcomp", sizeof(rpcomp.type));
    return crypto_report_put(skb, CRYPTOCFGA_REPORT_COMPRESS, &rpcomp, sizeof(rpcomp));
}

} // namespace

extern "C" {

const struct crypto_type crypto_pcomp_type = {
    .extsize = crypto_pcomp_extsize,
    .init = crypto_pcomp_init,
    .init_tfm = crypto_pcomp_init_tfm,
    .show = crypto_pcomp_show,
    .report = crypto_pcomp_report,
    .type = CRYPTO_ALG_TYPE_PCOMPRESS,
    .maskclear = ~CRYPTO_ALG_TYPE_MASK,
    .maskset = CRYPTO_ALG_TYPE_MASK,
    .tfmsize = offsetof(struct crypto_pcomp, base),
};
EXPORT_SYMBOL(crypto_pcomp_type);

struct crypto_pcomp *crypto_alloc_pcomp(const char *alg_name, u32 type, u32 mask)
{
    return static_cast<struct crypto_pcomp *>(crypto_alloc_tfm(alg_name, &crypto_pcomp_type, type, mask));
}
EXPORT_SYMBOL(crypto_alloc_pcomp);

int crypto_register_pcomp(struct pcomp_alg *alg)
{
    struct crypto_alg *base = &alg->base;

    base->cra_type = &crypto_pcomp_type;
    base->cra_flags &= ~CRYPTO_ALG_TYPE_MASK;
    base->cra_flags |= CRYPTO_ALG_TYPE_PCOMPRESS;
    return crypto_register_alg(base);
}
EXPORT_SYMBOL(crypto_register_pcomp);

int crypto_unregister_pcomp(struct pcomp_alg *alg) { return crypto_unregister_alg(&alg->base); }
EXPORT_SYMBOL(crypto_unregister_pcomp);

} // extern "C"

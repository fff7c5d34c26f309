// The one-shot compressor frontend: the transform's calls go straight to
// the algorithm.  The destination length is in/out: room in, bytes out.
#include <tovix/crypto/internal.h>

namespace {

int crypto_compress(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
{
    return tfm->__crt_alg->cra_compress.coa_compress(tfm, src, slen, dst, dlen);
}

int crypto_decompress(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
{
    return tfm->__crt_alg->cra_compress.coa_decompress(tfm, src, slen, dst, dlen);
}

} // namespace

extern "C" int crypto_init_compress_ops(struct crypto_tfm *tfm)
{
    struct compress_tfm *ops = &tfm->crt_compress;

    ops->cot_compress = crypto_compress;
    ops->cot_decompress = crypto_decompress;
    return 0;
}

// The single-block cipher frontend: key setting with the length check and
// an aligned copy of a misaligned key, and block calls that bounce a
// misaligned block through an aligned buffer on the stack (no allocation
// on the data path).
#include <tovix/crypto/internal.h>
#include <tovix/export.h>
#include <tovix/slab.h>
#include <tovix/string.h>

namespace {

constexpr unsigned int MAX_CIPHER_BLOCKSIZE = 512;
// The largest alignment a single-block cipher may ask of its buffers.
constexpr unsigned int MAX_CIPHER_ALIGNMASK = 15;

int setkey(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen)
{
    struct cipher_alg *cia = &tfm->__crt_alg->cra_cipher;
    unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);

    tfm->crt_flags &= ~CRYPTO_TFM_RES_MASK;
    if (keylen < cia->cia_min_keysize || keylen > cia->cia_max_keysize) {
        tfm->crt_flags |= CRYPTO_TFM_RES_BAD_KEY_LEN;
        return -EINVAL;
    }
    if (reinterpret_cast<unsigned long>(key) & alignmask)
        return crypto_setkey_aligned(tfm, key, keylen, alignmask, GFP_ATOMIC_CTX, cia->cia_setkey);
    return cia->cia_setkey(tfm, key, keylen);
}

void cipher_crypt_unaligned(void (*fn)(struct crypto_tfm *, u8 *, const u8 *), struct crypto_tfm *tfm, u8 *dst,
                            const u8 *src)
{
    unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);
    unsigned int size = crypto_tfm_alg_blocksize(tfm);

    BUG_ON(alignmask > MAX_CIPHER_ALIGNMASK || size > MAX_CIPHER_BLOCKSIZE);
    u8 buffer[MAX_CIPHER_BLOCKSIZE + MAX_CIPHER_ALIGNMASK];
    u8 *tmp = reinterpret_cast<u8 *>(ALIGN(reinterpret_cast<unsigned long>(buffer), alignmask + 1));

    memcpy(tmp, src, size);
    fn(tfm, tmp, tmp);
    memcpy(dst, tmp, size);
}

void cipher_encrypt_unaligned(struct crypto_tfm *tfm, u8 *dst, const u8 *src)
{
    unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);
    struct cipher_alg *cipher = &tfm->__crt_alg->cra_cipher;

    if (unlikely((reinterpret_cast<unsigned long>(dst) | reinterpret_cast<unsigned long>(src)) & alignmask)) {
        cipher_crypt_unaligned(cipher->cia_encrypt, tfm, dst, src);
        return;
    }
    cipher->cia_encrypt(tfm, dst, src);
}

void cipher_decrypt_unaligned(struct crypto_tfm *tfm, u8 *dst, const u8 *src)
{
    unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);
    struct cipher_alg *cipher = &tfm->__crt_alg->cra_cipher;

    if (unlikely((reinterpret_cast<unsigned long>(dst) | reinterpret_cast<unsigned long>(src)) & alignmask)) {
        cipher_crypt_unaligned(cipher->cia_decrypt, tfm, dst, src);
        return;
    }
    cipher->cia_decrypt(tfm, dst, src);
}

} // namespace

extern "C" int crypto_init_cipher_ops(struct crypto_tfm *tfm)
{
    struct cipher_tfm *ops = &tfm->crt_cipher;
    struct cipher_alg *cipher = &tfm->__crt_alg->cra_cipher;

    ops->cit_setkey = setkey;
    ops->cit_encrypt_one = crypto_tfm_alg_alignmask(tfm) ? cipher_encrypt_unaligned : cipher->cia_encrypt;
    ops->cit_decrypt_one = crypto_tfm_alg_alignmask(tfm) ? cipher_decrypt_unaligned : cipher->cia_decrypt;
    return 0;
}

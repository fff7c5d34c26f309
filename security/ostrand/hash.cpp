// Profile digests: SHA-1 over the interface version (four little-endian
// bytes) and the profile's record as the stream carried it.
//
// The transform is set up once, late in start-up; until then (or when
// that fails) profiles carry no digest.
#include <tovix/crypto.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/printk.h>
#include <tovix/slab.h>

#include "include/audit.h"
#include "include/ostrandfs.h"
#include "include/params.h"
#include "include/policy_unpack.h"

struct crypto_shash *ostrand_hash_tfm;
unsigned int ostrand_hash_size;

extern "C" {

unsigned int ozr_hash_size(void) { return ostrand_hash_size; }

int ozr_calc_profile_hash(struct ozr_profile *profile, u32 version, const void *start, size_t len)
{
    struct crypto_shash *tfm = ostrand_hash_tfm;
    if (!tfm)
        return 0;
    auto *hash = static_cast<u8 *>(kzalloc(ostrand_hash_size, GFP_KERNEL_CTX));
    auto *desc = static_cast<struct shash_desc *>(
        kzalloc(sizeof(struct shash_desc) + crypto_shash_descsize(tfm), GFP_KERNEL_CTX));
    int error = -ENOMEM;
    if (hash && desc) {
        u8 le_version[4] = {static_cast<u8>(version), static_cast<u8>(version >> 8),
                            static_cast<u8>(version >> 16), static_cast<u8>(version >> 24)};
        desc->tfm = tfm;
        error = crypto_shash_init(desc);
        if (!error)
            error = crypto_shash_update(desc, le_version, sizeof(le_version));
        if (!error)
            error = crypto_shash_update(desc, static_cast<const u8 *>(start), static_cast<unsigned int>(len));
        if (!error)
            error = crypto_shash_final(desc, hash);
    }
    kfree(desc);
    if (error) {
        kfree(hash);
        return error;
    }
    profile->hash = hash;
    return 0;
}

// Only a synchronous transform will do: digests are computed in the
// middle of unpacking, which cannot wait for a completion.
int ozr_init_profile_hash(void)
{
    if (!ostrand_initialized)
        return 0;
    struct crypto_shash *tfm = crypto_alloc_shash("sha1", 0, CRYPTO_ALG_ASYNC);
    if (IS_ERR(tfm)) {
        const int error = static_cast<int>(PTR_ERR(tfm));
        pr_err("Ostrand: failed to setup profile sha1 hashing: %d\n", error);
        return error;
    }
    ostrand_hash_size = crypto_shash_digestsize(tfm);
    ostrand_hash_tfm = tfm;
    ozr_info_message("Ostrand sha1 policy hashing enabled");
    return 0;
}

} // extern "C"

late_initcall(ozr_init_profile_hash);

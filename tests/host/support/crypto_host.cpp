// Stand-ins for the crypto API's registry, which the host tests do not
// build: the built-in algorithms' start-up functions reference it, and the
// tests call the algorithms' callbacks directly.
#include <tovix/crypto.h>
#include <tovix/crypto/algapi.h>

extern "C" {
int crypto_register_alg(crypto_alg *) { return 0; }
int crypto_unregister_alg(crypto_alg *) { return 0; }
int crypto_register_shash(shash_alg *) { return 0; }
int crypto_unregister_shash(shash_alg *) { return 0; }
}

// The self-test procedures run only in the kernel; the host tests check
// the table that names them.
#include "../../../crypto/testmgr.h"

int alg_test_aead(const alg_test_desc *, const char *, u32, u32) { return -1; }
int alg_test_skcipher(const alg_test_desc *, const char *, u32, u32) { return -2; }
int alg_test_comp(const alg_test_desc *, const char *, u32, u32) { return -3; }
int alg_test_pcomp(const alg_test_desc *, const char *, u32, u32) { return -4; }
int alg_test_hash(const alg_test_desc *, const char *, u32, u32) { return -5; }
int alg_test_crc32c(const alg_test_desc *, const char *, u32, u32) { return -6; }
int alg_test_cprng(const alg_test_desc *, const char *, u32, u32) { return -7; }

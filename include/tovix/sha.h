// SHA-1 (FIPS 180) as the crypto API's "sha1" (sha1-generic): the running
// state a hash descriptor carries, and the descriptor's operations, which
// never fail.
#pragma once

#include <tovix/cryptohash.h>
#include <tovix/types.h>

constexpr unsigned int SHA1_DIGEST_SIZE = 20;
constexpr unsigned int SHA1_BLOCK_SIZE = 64;

struct sha1_state {
    u64 count;                   // bytes hashed so far
    u32 state[SHA_DIGEST_WORDS]; // chaining words
    u8 buffer[SHA1_BLOCK_SIZE];  // the partial block
};
#if UINTPTR_MAX == 0xffffffffu
static_assert(sizeof(sha1_state) == 92);
#endif

struct shash_desc;

extern "C" {
// The update, for hashes built on SHA-1's state.
int crypto_sha1_update(shash_desc *desc, const u8 *data, unsigned int len);
}

// The descriptor's other operations; final writes 20 bytes and clears the
// state, export and import copy it whole.
int sha1_init(shash_desc *desc);
int sha1_final(shash_desc *desc, u8 *out);
int sha1_export(shash_desc *desc, void *out);
int sha1_import(shash_desc *desc, const void *in);

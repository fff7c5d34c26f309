// SHA-1 (FIPS 180) as the crypto API's "sha1": the running state kept in a
// hash descriptor, and the operations on it, which never fail.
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
// The hash descriptor's update, for hashes built on SHA-1's.
int crypto_sha1_update(shash_desc *desc, const u8 *data, unsigned int len);
}

// The digest over a state, for callers that keep their own.
void sha1_state_init(sha1_state *st);
void sha1_state_update(sha1_state *st, const u8 *data, unsigned int len);
// Writes the 20-byte digest and clears the state.
void sha1_state_final(sha1_state *st, u8 *out);

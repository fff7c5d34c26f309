// MD5 (RFC 1321) as the crypto API's "md5": the running state kept in a
// hash descriptor, and the operations on it, which never fail.
#pragma once

#include <tovix/cryptohash.h>
#include <tovix/types.h>

constexpr unsigned int MD5_DIGEST_SIZE = 16;
constexpr unsigned int MD5_HMAC_BLOCK_SIZE = 64;
constexpr unsigned int MD5_BLOCK_WORDS = 16;
constexpr unsigned int MD5_HASH_WORDS = 4;

struct md5_state {
    u32 hash[MD5_HASH_WORDS];    // chaining words
    u32 block[MD5_BLOCK_WORDS];  // the partial block, bytes in message order
    u64 byte_count;              // bytes hashed so far
};
#if UINTPTR_MAX == 0xffffffffu
static_assert(sizeof(md5_state) == 88);
#endif

// The digest over a state, for callers that keep their own (the hash
// descriptor's callbacks run these on the descriptor's context).
void md5_state_init(md5_state *st);
void md5_state_update(md5_state *st, const u8 *data, unsigned int len);
// Writes the 16-byte digest and clears the state.
void md5_state_final(md5_state *st, u8 *out);

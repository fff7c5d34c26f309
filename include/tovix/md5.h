// MD5 (RFC 1321) as the crypto API's "md5" (md5-generic): the running
// state a hash descriptor carries, and the descriptor's operations, which
// never fail.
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

struct shash_desc;

// The descriptor's operations; final writes 16 bytes and clears the state,
// export and import copy it whole.
int md5_init(shash_desc *desc);
int md5_update(shash_desc *desc, const u8 *data, unsigned int len);
int md5_final(shash_desc *desc, u8 *out);
int md5_export(shash_desc *desc, void *out);
int md5_import(shash_desc *desc, const void *in);

// AES (FIPS-197) for the crypto API: the key schedule, the block functions
// and the round tables they run on, which other AES implementations share.
//
// The state and the round keys are little-endian 32-bit words, one column
// each: byte 0 of a column is the word's low byte.  Every table is laid out
// for that order.  The key schedule never fails for 16, 24 or 32 bytes and
// refuses every other length with -EINVAL; the block functions work in
// place, on any alignment, and touch nothing but their arguments.
#pragma once

#include <tovix/types.h>

constexpr unsigned int AES_MIN_KEY_SIZE = 16;
constexpr unsigned int AES_MAX_KEY_SIZE = 32;
constexpr unsigned int AES_KEYSIZE_128 = 16;
constexpr unsigned int AES_KEYSIZE_192 = 24;
constexpr unsigned int AES_KEYSIZE_256 = 32;
constexpr unsigned int AES_BLOCK_SIZE = 16;
// Round-key words for the longest key: 15 round keys of 4 words.
constexpr unsigned int AES_MAX_KEYLENGTH_U32 = 60;

struct crypto_aes_ctx {
    u32 key_enc[AES_MAX_KEYLENGTH_U32];  // encryption round keys
    u32 key_dec[AES_MAX_KEYLENGTH_U32];  // those of the equivalent inverse cipher
    u32 key_length;                      // 16, 24 or 32
};
static_assert(sizeof(crypto_aes_ctx) == 484);

struct crypto_tfm;

extern "C" {
// Forward and inverse round tables: the S-box (inverse S-box) combined with
// MixColumns (InvMixColumns) for a byte in column position 0, and each next
// table the previous one rotated left by 8 bits.
extern const u32 crypto_ft_tab[4][256];
extern const u32 crypto_it_tab[4][256];
// Last-round tables: the S-box (inverse S-box) value alone, in byte k of
// table k.
extern const u32 crypto_fl_tab[4][256];
extern const u32 crypto_il_tab[4][256];
// The key schedule's round constants x^0 .. x^9 in GF(2^8).
extern const u32 crypto_aes_rcon[10];

// Expands `key` into `ctx`: the round keys both ways and the length.
int crypto_aes_expand_key(crypto_aes_ctx *ctx, const u8 *key, unsigned int key_len);
// The cipher's setkey: crypto_aes_expand_key on the transform's context; a
// bad length also sets the bad-key-length result flag in the transform's
// flags.
int crypto_aes_set_key(crypto_tfm *tfm, const u8 *key, unsigned int key_len);
}

// The cipher's block functions (aes-generic): one 16-byte block each way
// with the transform's expanded key; `out` may be `in`.
void aes_encrypt(crypto_tfm *tfm, u8 *out, const u8 *in);
void aes_decrypt(crypto_tfm *tfm, u8 *out, const u8 *in);

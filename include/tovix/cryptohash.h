// Block transforms of message digests, driven one block at a time by the
// caller, which also does the padding.
#pragma once

#include <tovix/types.h>

#define MD5_DIGEST_WORDS 4
#define MD5_MESSAGE_BYTES 64

#define SHA_DIGEST_WORDS 5
#define SHA_MESSAGE_BYTES 64
#define SHA_WORKSPACE_WORDS 16

extern "C" {
// One MD5 compression (RFC 1321) of 16 words, in this processor's byte
// order, into the 4-word state.
void md5_transform(u32 *hash, u32 const *in);

// The SHA-1 initial values, and one compression (FIPS 180-1) of a 64-byte
// block read as big-endian words.  The message schedule rolls through the
// caller's 16-word workspace, which keeps the last 16 schedule words: clear
// it afterwards when the data was secret.
void sha_init(u32 *buf);
void sha_transform(u32 *digest, const char *data, u32 *array);

// The cut-down MD4 used for keyed hashing: three rounds over 8 words.
// Updates the 4-word state and returns its new second word.
u32 half_md4_transform(u32 buf[4], u32 const in[8]);
}

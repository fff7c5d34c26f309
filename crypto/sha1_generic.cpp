// sha1-generic: FIPS 180's padding and length around the library's
// compression function (lib/sha1.cpp).  Whole blocks are compressed
// straight from the caller's data; only a partial block is buffered.
#include <tovix/byteorder.h>
#include <tovix/crypto.h>
#include <tovix/crypto/algapi.h>
#include <tovix/export.h>
#include <tovix/init.h>
#include <tovix/module.h>
#include <tovix/sha.h>
#include <tovix/string.h>

#include "digest_util.h"

namespace {

sha1_state *state_of(shash_desc *desc) { return (sha1_state *)shash_desc_ctx(desc); }

} // namespace

int sha1_init(shash_desc *desc)
{
    sha1_state *st = state_of(desc);
    memset(st, 0, sizeof(*st));
    sha_init(st->state);
    return 0;
}

extern "C" int crypto_sha1_update(shash_desc *desc, const u8 *data, unsigned int len)
{
    sha1_state *st = state_of(desc);
    u32 used = (u32)(st->count % SHA1_BLOCK_SIZE);
    st->count += len;
    if (used + len < SHA1_BLOCK_SIZE) {
        memcpy(st->buffer + used, data, len);
        return 0;
    }

    u32 workspace[SHA_WORKSPACE_WORDS];
    unsigned int done = 0;
    if (used) {
        done = SHA1_BLOCK_SIZE - used;
        memcpy(st->buffer + used, data, done);
        sha_transform(st->state, (const char *)st->buffer, workspace);
    }
    for (; len - done >= SHA1_BLOCK_SIZE; done += SHA1_BLOCK_SIZE)
        sha_transform(st->state, (const char *)data + done, workspace);
    // The workspace keeps the last schedule words, which give the data away.
    memset(workspace, 0, sizeof(workspace));
    memcpy(st->buffer, data + done, len - done);
    return 0;
}
EXPORT_SYMBOL(crypto_sha1_update);

int sha1_final(shash_desc *desc, u8 *out)
{
    static constexpr u8 padding[SHA1_BLOCK_SIZE] = {0x80};
    sha1_state *st = state_of(desc);
    u8 bits[8];
    u64 count = st->count << 3;
    for (int i = 0; i < 8; i++)
        bits[i] = (u8)(count >> (56 - 8 * i));

    // 0x80 and zeros up to 56 bytes modulo 64: 1 to 64 bytes.
    u32 used = (u32)(st->count % SHA1_BLOCK_SIZE);
    u32 pad = used < 56 ? 56 - used : 120 - used;
    crypto_sha1_update(desc, padding, pad);
    crypto_sha1_update(desc, bits, sizeof(bits));

    for (unsigned int i = 0; i < SHA_DIGEST_WORDS; i++)
        put_unaligned_be32(st->state[i], out + 4 * i);
    memset(st, 0, sizeof(*st));
    return 0;
}

int sha1_export(shash_desc *desc, void *out) { return crypto_digest_export_state<sha1_state>(desc, out); }
int sha1_import(shash_desc *desc, const void *in) { return crypto_digest_import_state<sha1_state>(desc, in); }

namespace {

constinit shash_alg sha1_alg = crypto_digest_alg<sha1_state>(
    {sha1_init, crypto_sha1_update, sha1_final, sha1_export, sha1_import}, SHA1_DIGEST_SIZE, SHA1_BLOCK_SIZE, "sha1",
    "sha1-generic", THIS_MODULE);

int sha1_generic_mod_init() { return crypto_register_shash(&sha1_alg); }

[[maybe_unused]] void sha1_generic_mod_fini() { crypto_unregister_shash(&sha1_alg); }

} // namespace

#ifdef MODULE
module_init(sha1_generic_mod_init);
module_exit(sha1_generic_mod_fini);
#else
device_initcall(sha1_generic_mod_init);
#endif

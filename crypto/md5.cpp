// md5-generic: RFC 1321's padding and length around the library's
// compression function (lib/md5.cpp).  The block buffer holds message
// bytes as they come; the compression reads them as words in this
// processor's order, which is MD5's own little-endian order.
#include <tovix/crypto.h>
#include <tovix/crypto/algapi.h>
#include <tovix/init.h>
#include <tovix/md5.h>
#include <tovix/module.h>
#include <tovix/string.h>

#include "digest_util.h"

namespace {

constexpr u32 block_bytes = MD5_BLOCK_WORDS * 4;

md5_state *state_of(shash_desc *desc) { return (md5_state *)shash_desc_ctx(desc); }

} // namespace

int md5_init(shash_desc *desc)
{
    md5_state *st = state_of(desc);
    st->hash[0] = 0x67452301;
    st->hash[1] = 0xefcdab89;
    st->hash[2] = 0x98badcfe;
    st->hash[3] = 0x10325476;
    st->byte_count = 0;
    return 0;
}

int md5_update(shash_desc *desc, const u8 *data, unsigned int len)
{
    md5_state *st = state_of(desc);
    u32 used = (u32)(st->byte_count & (block_bytes - 1));
    u32 room = block_bytes - used;
    u8 *block = (u8 *)st->block;

    st->byte_count += len;
    if (len < room) {
        memcpy(block + used, data, len);
        return 0;
    }
    memcpy(block + used, data, room);
    md5_transform(st->hash, st->block);
    data += room;
    len -= room;
    // Whole blocks go through the buffer too: the input need not be
    // aligned for word loads.
    while (len >= block_bytes) {
        memcpy(block, data, block_bytes);
        md5_transform(st->hash, st->block);
        data += block_bytes;
        len -= block_bytes;
    }
    memcpy(block, data, len);
    return 0;
}

int md5_final(shash_desc *desc, u8 *out)
{
    md5_state *st = state_of(desc);
    u32 used = (u32)(st->byte_count & (block_bytes - 1));
    u8 *block = (u8 *)st->block;

    block[used++] = 0x80;
    if (used > block_bytes - 8) {
        memset(block + used, 0, block_bytes - used);
        md5_transform(st->hash, st->block);
        used = 0;
    }
    memset(block + used, 0, block_bytes - 8 - used);
    st->block[14] = (u32)(st->byte_count << 3);
    st->block[15] = (u32)(st->byte_count >> 29);
    md5_transform(st->hash, st->block);
    memcpy(out, st->hash, MD5_DIGEST_SIZE);
    memset(st, 0, sizeof(*st));
    return 0;
}

int md5_export(shash_desc *desc, void *out) { return crypto_digest_export_state<md5_state>(desc, out); }
int md5_import(shash_desc *desc, const void *in) { return crypto_digest_import_state<md5_state>(desc, in); }

namespace {

// The driver name is left for the registry to form ("md5-generic").
constinit shash_alg md5_alg = crypto_digest_alg<md5_state>(
    {md5_init, md5_update, md5_final, md5_export, md5_import}, MD5_DIGEST_SIZE, MD5_HMAC_BLOCK_SIZE, "md5", "",
    THIS_MODULE);

int md5_mod_init() { return crypto_register_shash(&md5_alg); }

[[maybe_unused]] void md5_mod_fini() { crypto_unregister_shash(&md5_alg); }

} // namespace

#ifdef MODULE
module_init(md5_mod_init);
module_exit(md5_mod_fini);
#else
device_initcall(md5_mod_init);
#endif

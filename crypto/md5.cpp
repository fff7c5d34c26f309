// md5-generic: RFC 1321's padding and length around the library's
// compression function (lib/md5.cpp).  The block buffer holds message
// bytes as they come; the compression reads them as words in this
// processor's order, which is MD5's own little-endian order.
#include <tovix/md5.h>
#include <tovix/string.h>

namespace {

constexpr u32 block_bytes = MD5_BLOCK_WORDS * 4;

} // namespace

void md5_state_init(md5_state *st)
{
    st->hash[0] = 0x67452301;
    st->hash[1] = 0xefcdab89;
    st->hash[2] = 0x98badcfe;
    st->hash[3] = 0x10325476;
    st->byte_count = 0;
}

void md5_state_update(md5_state *st, const u8 *data, unsigned int len)
{
    u32 used = (u32)(st->byte_count & (block_bytes - 1));
    u32 room = block_bytes - used;
    u8 *block = (u8 *)st->block;

    st->byte_count += len;
    if (len < room) {
        memcpy(block + used, data, len);
        return;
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
}

void md5_state_final(md5_state *st, u8 *out)
{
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
}

// sha1-generic: FIPS 180's padding and length around the library's
// compression function (lib/sha1.cpp).  Whole blocks are compressed
// straight from the caller's data; only a partial block is buffered.
#include <tovix/byteorder.h>
#include <tovix/sha.h>
#include <tovix/string.h>

void sha1_state_init(sha1_state *st)
{
    memset(st, 0, sizeof(*st));
    sha_init(st->state);
}

void sha1_state_update(sha1_state *st, const u8 *data, unsigned int len)
{
    u32 used = (u32)(st->count % SHA1_BLOCK_SIZE);
    st->count += len;
    if (used + len < SHA1_BLOCK_SIZE) {
        memcpy(st->buffer + used, data, len);
        return;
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
}

void sha1_state_final(sha1_state *st, u8 *out)
{
    static constexpr u8 padding[SHA1_BLOCK_SIZE] = {0x80};
    u8 bits[8];
    u64 count = st->count << 3;
    for (int i = 0; i < 8; i++)
        bits[i] = (u8)(count >> (56 - 8 * i));

    // 0x80 and zeros up to 56 bytes modulo 64: 1 to 64 bytes.
    u32 used = (u32)(st->count % SHA1_BLOCK_SIZE);
    u32 pad = used < 56 ? 56 - used : 120 - used;
    sha1_state_update(st, padding, pad);
    sha1_state_update(st, bits, sizeof(bits));

    for (unsigned int i = 0; i < SHA_DIGEST_WORDS; i++)
        put_unaligned_be32(st->state[i], out + 4 * i);
    memset(st, 0, sizeof(*st));
}

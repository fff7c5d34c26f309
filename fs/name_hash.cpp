// The hash of a whole name (the dentry cache's and lookup_one_len's); the
// walk's scanner in name_hash.h computes the same value on the fly.
// Portable: built into the host tests as well.
#include "name_hash.h"

extern "C" unsigned int full_name_hash(const unsigned char *name, unsigned int len)
{
    u32 hash = 0;
    for (; len >= 4; len -= 4, name += 4) {
        u32 w = (u32)name[0] | (u32)name[1] << 8 | (u32)name[2] << 16 | (u32)name[3] << 24;
        hash = (hash + w) * 9;
    }
    // The last 1-3 bytes form a partial word, added without the multiply.
    u32 tail = 0;
    for (unsigned int i = 0; i < len; i++)
        tail |= (u32)name[i] << (8 * i);
    return hash + tail;
}

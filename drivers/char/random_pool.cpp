// The entropy pools' arithmetic (see random_pool.h): the mixing function,
// the interrupt path's fast mix, and the credit and debit rules on an
// entropy count.  Pure functions of their arguments: no lock, no clock, no
// allocation; random.cpp supplies the locking and the compare-and-swap.
#include <bit>

#include "random_pool.h"

void _mix_pool_bytes(struct entropy_store *r, const void *in, int nbytes, u32 out[16])
{
    const int wordmask = r->poolinfo->poolwords - 1;
    const int tap1 = r->poolinfo->tap1, tap2 = r->poolinfo->tap2, tap3 = r->poolinfo->tap3,
              tap4 = r->poolinfo->tap4, tap5 = r->poolinfo->tap5;
    // Signed on purpose: bytes 0x80-0xff enter as 0xffffff80-0xffffffff.
    const s8 *bytes = static_cast<const s8 *>(in);
    u32 *pool = r->pool;
    int i = r->add_ptr;
    unsigned int input_rotate = r->input_rotate;

    while (nbytes--) {
        u32 w = std::rotl((u32)(s32)*bytes++, (int)input_rotate);
        i = (i - 1) & wordmask;
        w ^= pool[i];
        w ^= pool[(i + tap1) & wordmask];
        w ^= pool[(i + tap2) & wordmask];
        w ^= pool[(i + tap3) & wordmask];
        w ^= pool[(i + tap4) & wordmask];
        w ^= pool[(i + tap5) & wordmask];
        pool[i] = (w >> 3) ^ twist_table[w & 7];
        // A wider step at each wrap keeps successive passes over the pool
        // from lining up.
        input_rotate = (input_rotate + (i ? 7 : 14)) & 31;
    }

    r->add_ptr = (unsigned short)i;
    r->input_rotate = (unsigned short)input_rotate;

    if (out)
        for (int j = 0; j < 16; j++)
            out[j] = pool[(i - j) & wordmask];
}

void fast_mix(struct fast_pool *f, const u32 input[4])
{
    u32 *p = f->pool;
    unsigned int rotate = f->rotate;
    // Word k takes input k, its own old value and its new neighbour below
    // (word 0 takes word 3's old value).
    u32 w = std::rotl(input[0], (int)rotate) ^ p[0] ^ p[3];
    p[0] = (w >> 3) ^ twist_table[w & 7];
    rotate = (rotate + 14) & 31;
    for (int k = 1; k < 4; k++) {
        w = std::rotl(input[k], (int)rotate) ^ p[k] ^ p[k - 1];
        p[k] = (w >> 3) ^ twist_table[w & 7];
        rotate = (rotate + 7) & 31;
    }
    f->rotate = (unsigned char)rotate;
    f->count++;
}

int credit_entropy_count(const struct poolinfo *pi, int count, int nbits)
{
    const int pool_size = pi->poolfracbits;
    int nfrac = nbits << ENTROPY_SHIFT;

    if (nfrac < 0)
        return count + nfrac;

    // Each step adds at most 3/4 of a/pool_size of the free space, a being
    // at most half the pool: credit is never taken at face value, and a
    // nearly full pool fills ever more slowly.  The product is unsigned:
    // up to 32768 x 16384 x 3.
    const int s = pi->poolbitshift + ENTROPY_SHIFT + 2;
    int pnfrac = nfrac;
    do {
        unsigned int anfrac = (unsigned int)(pnfrac < pool_size / 2 ? pnfrac : pool_size / 2);
        unsigned int add = ((unsigned int)(pool_size - count) * anfrac * 3) >> s;
        count += (int)add;
        pnfrac -= (int)anfrac;
    } while (count < pool_size - 2 && pnfrac);
    return count;
}

size_t debit_entropy_bytes(bool limit, int count, size_t nbytes, int min, int reserved, int *new_count)
{
    size_t ibytes = nbytes;
    if (limit) {
        int have_bytes = (count >> (ENTROPY_SHIFT + 3)) - reserved;
        if (have_bytes < 0)
            have_bytes = 0;
        if (ibytes > (size_t)have_bytes)
            ibytes = (size_t)have_bytes;
    }
    if (ibytes < (size_t)min)
        ibytes = 0;

    size_t nfrac = ibytes << (ENTROPY_SHIFT + 3);
    *new_count = (size_t)count > nfrac ? count - (int)nfrac : 0;
    return ibytes;
}

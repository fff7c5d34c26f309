// The combined Tausworthe generator (four components, period about 2^113)
// on a caller's state: stepping, filling buffers and seeding.  Nothing here
// knows about CPUs or the entropy pools; random32_percpu.cpp keeps one
// state per CPU and reseeds it.
#include <tovix/random.h>

#include "random32.h"

namespace {

// One component: shift, mask, shift and fold back in.
constexpr u32 tausworthe(u32 s, unsigned a, unsigned b, u32 c, unsigned d)
{
    return ((s & c) << d) ^ (((s << a) ^ s) >> b);
}

constexpr u32 lcg(u32 x) { return x * 69069u; }

} // namespace

extern "C" u32 prandom_u32_state(struct rnd_state *state)
{
    state->s1 = tausworthe(state->s1, 6, 13, 0xfffffffeu, 18);
    state->s2 = tausworthe(state->s2, 2, 27, 0xfffffff8u, 2);
    state->s3 = tausworthe(state->s3, 13, 21, 0xfffffff0u, 7);
    state->s4 = tausworthe(state->s4, 3, 12, 0xffffff80u, 13);
    return state->s1 ^ state->s2 ^ state->s3 ^ state->s4;
}

extern "C" void prandom_bytes_state(struct rnd_state *state, void *buf, size_t nbytes)
{
    u8 *ptr = static_cast<u8 *>(buf);
    // Each value is stored low byte first; a tail of 1 to 3 bytes takes
    // the low bytes of one more value.
    while (nbytes) {
        u32 v = prandom_u32_state(state);
        size_t n = nbytes < 4 ? nbytes : 4;
        for (size_t i = 0; i < n; i++, v >>= 8)
            *ptr++ = (u8)v;
        nbytes -= n;
    }
}

void prandom_warmup(struct rnd_state *state)
{
    for (int i = 0; i < 10; i++)
        prandom_u32_state(state);
}

void prandom_seed_early(struct rnd_state *state, u32 seed)
{
    state->s1 = __seed(lcg(seed), 2);
    state->s2 = __seed(lcg(state->s1), 8);
    state->s3 = __seed(lcg(state->s2), 16);
    state->s4 = __seed(lcg(state->s3), 128);
    prandom_warmup(state);
}

void prandom_seed_full(struct rnd_state *state, const u32 seeds[4])
{
    state->s1 = __seed(seeds[0], 2);
    state->s2 = __seed(seeds[1], 8);
    state->s3 = __seed(seeds[2], 16);
    state->s4 = __seed(seeds[3], 128);
    prandom_warmup(state);
}

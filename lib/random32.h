// The Tausworthe generator's seeding rules, shared by the per-CPU states
// (random32_percpu.cpp) and the tests.
#pragma once

#include <tovix/random.h>

struct timer_list;

// Stirs the pools into every CPU's state, every 40 to 80 seconds.
extern struct timer_list seed_timer;

// A state word below its minimum (2, 8, 16, 128 for s1..s4) would shorten
// the generator's period: such a seed is raised by the minimum.
static inline u32 __seed(u32 x, u32 m) { return x < m ? x + m : x; }

// Ten steps, discarded: the first values after seeding still show the seed.
void prandom_warmup(struct rnd_state *state);
// All four words from one weak 32-bit seed (a linear congruential chain),
// then the warm-up.
void prandom_seed_early(struct rnd_state *state, u32 seed);
// The four words from four random words, then the warm-up.
void prandom_seed_full(struct rnd_state *state, const u32 seeds[4]);

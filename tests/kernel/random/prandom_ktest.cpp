// The per-CPU pseudo-random generators: drawing steps this CPU's state,
// prandom_seed touches only the first word of every state, reseeds from the
// pools (also from inside one that initialises the nonblocking pool), and
// the seed timer's interval.
#include <tovix/cpumask.h>
#include <tovix/irqflags.h>
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/percpu-alloc.h>
#include <tovix/random.h>
#include <tovix/string.h>
#include <tovix/timer.h>

#include "../../../drivers/char/random_pool.h"
#include "../../../lib/random32.h"

namespace {

bool same(const rnd_state &a, const rnd_state &b) { return !memcmp(&a, &b, sizeof(a)); }

// prandom_u32 and prandom_bytes are the state functions on this CPU's
// state: 5 bytes take two values.
void draws_step_this_cpus_state(ktest *t)
{
    unsigned long flags;
    local_irq_save(flags);
    rnd_state *mine = this_cpu_ptr(&net_rand_state);
    rnd_state copy = *mine;
    u32 v = prandom_u32();
    u32 expect = prandom_u32_state(&copy);
    bool in_step = same(*mine, copy);

    u8 bytes[5], ref[5];
    prandom_bytes(bytes, sizeof(bytes));
    prandom_bytes_state(&copy, ref, sizeof(ref));
    bool bytes_in_step = same(*mine, copy);
    local_irq_restore(flags);

    KT_EXPECT_EQ(t, v, expect);
    KT_EXPECT(t, in_step);
    KT_EXPECT(t, !memcmp(bytes, ref, sizeof(bytes)));
    KT_EXPECT(t, bytes_in_step);
}

// prandom_seed folds the value into s1 of every possible CPU's state (kept
// above its minimum), then warms each up; the other words change only by
// the warm-up.
void seed_folds_into_every_state(ktest *t)
{
    rnd_state expect[NR_CPUS];
    int cpu;
    unsigned long flags;
    local_irq_save(flags);
    // The second value brings this CPU's s1 down to 1, below its minimum.
    const u32 entropies[2] = {0x9e3779b9, this_cpu_ptr(&net_rand_state)->s1 ^ 0x9e3779b9 ^ 1};
    for (u32 entropy : entropies) {
        for_each_possible_cpu(cpu) {
            expect[cpu] = per_cpu(net_rand_state, cpu);
            expect[cpu].s1 = __seed(expect[cpu].s1 ^ entropy, 2);
            prandom_warmup(&expect[cpu]);
        }
        prandom_seed(entropy);
        for_each_possible_cpu(cpu)
            KT_EXPECT(t, same(per_cpu(net_rand_state, cpu), expect[cpu]));
    }
    local_irq_restore(flags);
}

// A late reseed draws new words for every CPU, each time it is called.
void reseed_late_reseeds_every_time(ktest *t)
{
    rnd_state before[NR_CPUS], middle[NR_CPUS];
    int cpu;
    for_each_possible_cpu(cpu)
        before[cpu] = per_cpu(net_rand_state, cpu);
    prandom_reseed_late();
    for_each_possible_cpu(cpu) {
        middle[cpu] = per_cpu(net_rand_state, cpu);
        KT_EXPECT(t, !same(middle[cpu], before[cpu]));
    }
    prandom_reseed_late();
    for_each_possible_cpu(cpu)
        KT_EXPECT(t, !same(per_cpu(net_rand_state, cpu), middle[cpu]));
}

// A reseed whose own draw initialises the nonblocking pool (a transfer
// credits 128 more bits) comes back into prandom_reseed_late: that inner
// call returns at once, and the outer one finishes.
void reseed_inside_a_reseed_returns(ktest *t)
{
    struct {
        int count, total;
        unsigned int initialized;
        unsigned long last_pulled;
    } nb = {nonblocking_pool.entropy_count, nonblocking_pool.entropy_total, nonblocking_pool.initialized,
            nonblocking_pool.last_pulled};
    int input_count = input_pool.entropy_count;
    rnd_state before = *this_cpu_ptr(&net_rand_state);

    ktest_capture_begin();
    unsigned long flags;
    local_irq_save(flags);
    nonblocking_pool.initialized = 0;
    nonblocking_pool.entropy_total = 100;
    nonblocking_pool.entropy_count = 0;
    nonblocking_pool.last_pulled = jiffies - (unsigned long)random_min_urandom_seed * HZ;
    input_pool.entropy_count = 100 * 64;
    prandom_reseed_late();
    bool initialised = nonblocking_pool.initialized;
    rnd_state after = *this_cpu_ptr(&net_rand_state);

    nonblocking_pool.entropy_count = nb.count;
    nonblocking_pool.entropy_total = nb.total;
    nonblocking_pool.initialized = nb.initialized;
    nonblocking_pool.last_pulled = nb.last_pulled;
    input_pool.entropy_count = input_count;
    local_irq_restore(flags);
    const char *out = ktest_capture_end();

    KT_EXPECT(t, initialised);
    KT_EXPECT(t, !same(before, after));
    KT_EXPECT(t, strstr(out, "random: nonblocking pool is initialized\n") != nullptr);
}

// The seed timer stays armed: first 40 seconds after the late initcalls,
// then 40 to 79 seconds after each expiry; the timer's second of slack may
// round the expiry up to 80 seconds.
void seed_timer_interval(ktest *t)
{
    KT_EXPECT(t, timer_pending(&seed_timer));
    KT_EXPECT_EQ(t, seed_timer.slack, HZ);
    long ahead = (long)(seed_timer.expires - (u32)jiffies);
    KT_EXPECT(t, ahead > 0 && ahead <= 80 * HZ);

    for (int i = 0; i < 8; i++) {
        del_timer_sync(&seed_timer);
        unsigned long flags;
        local_irq_save(flags);
        unsigned long now = jiffies;
        seed_timer.function(seed_timer.data);
        long next = (long)(seed_timer.expires - (u32)now);
        local_irq_restore(flags);
        KT_EXPECT(t, timer_pending(&seed_timer));
        KT_EXPECT(t, next >= 40 * HZ && next <= 80 * HZ);
    }
}

KTEST_SUITE(prandom, KTEST_CASE(draws_step_this_cpus_state), KTEST_CASE(seed_folds_into_every_state),
            KTEST_CASE(reseed_late_reseeds_every_time), KTEST_CASE(reseed_inside_a_reseed_returns),
            KTEST_CASE(seed_timer_interval));

} // namespace

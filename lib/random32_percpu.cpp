// One Tausworthe state per CPU (`net_rand_state`) behind prandom_u32 and
// prandom_bytes: seeded weakly at the core initcall level from the tick and
// cycle counters, reseeded from the entropy pools at the late level and
// whenever the pools' nonblocking pool becomes initialised, and stirred
// from the pools every 40 to 80 seconds.  Other CPUs' states are written
// without synchronisation: at worst a value drawn meanwhile is perturbed.
#include <tovix/cpumask.h>
#include <tovix/init.h>
#include <tovix/irqflags.h>
#include <tovix/jiffies.h>
#include <tovix/percpu-alloc.h>
#include <tovix/preempt.h>
#include <tovix/random.h>
#include <tovix/spinlock.h>
#include <tovix/time.h>
#include <tovix/timer.h>

#include <tovix/x86/processor.h>

#include "random32.h"

DEFINE_PER_CPU(struct rnd_state, net_rand_state);

struct timer_list seed_timer;

namespace {

void __prandom_timer(unsigned long)
{
    u32 entropy;
    get_random_bytes(&entropy, sizeof(entropy));
    prandom_seed(entropy);
    // Every 40 to 79 seconds, plus the timer's slack.
    unsigned long expires = 40 + (prandom_u32() % 40);
    seed_timer.expires = (u32)(jiffies + msecs_to_jiffies((unsigned int)expires * 1000));
    add_timer(&seed_timer);
}

// Fetching random bytes may initialise the nonblocking pool, which calls
// back into a late reseed: the lock is only tried, so that call returns at
// once and the reseed already running finishes the job.
void __prandom_reseed(bool late)
{
    static bool latch;
    static DEFINE_SPINLOCK(lock);
    unsigned long flags;

    local_irq_save(flags);
    if (!spin_trylock(&lock)) {
        local_irq_restore(flags);
        return;
    }

    // The initial reseed happens once; late ones every time.
    if (!latch || late) {
        latch = true;
        int cpu;
        for_each_possible_cpu(cpu) {
            u32 seeds[4];
            get_random_bytes(seeds, sizeof(seeds));
            prandom_seed_full(&per_cpu(net_rand_state, cpu), seeds);
        }
    }

    spin_unlock(&lock);
    local_irq_restore(flags);
}

__init int prandom_init(void)
{
    int cpu;
    for_each_possible_cpu(cpu) {
        u32 weak_seed = ((u32)cpu + (u32)jiffies) ^ (u32)rdtsc();
        prandom_seed_early(&per_cpu(net_rand_state, cpu), weak_seed);
    }
    return 0;
}

__init int prandom_reseed(void)
{
    __prandom_reseed(false);
    setup_timer(&seed_timer, __prandom_timer, 0);
    set_timer_slack(&seed_timer, HZ);
    seed_timer.expires = (u32)(jiffies + msecs_to_jiffies(40 * 1000));
    add_timer(&seed_timer);
    return 0;
}

} // namespace

core_initcall(prandom_init);
late_initcall(prandom_reseed);

extern "C" {

u32 prandom_u32(void)
{
    preempt_disable();
    u32 res = prandom_u32_state(this_cpu_ptr(&net_rand_state));
    preempt_enable();
    return res;
}

void prandom_bytes(void *buf, size_t nbytes)
{
    preempt_disable();
    prandom_bytes_state(this_cpu_ptr(&net_rand_state), buf, nbytes);
    preempt_enable();
}

void prandom_seed(u32 entropy)
{
    int cpu;
    for_each_possible_cpu(cpu) {
        struct rnd_state *state = &per_cpu(net_rand_state, cpu);
        state->s1 = __seed(state->s1 ^ entropy, 2);
        prandom_warmup(state);
    }
}

void prandom_reseed_late(void) { __prandom_reseed(true); }

} // extern "C"

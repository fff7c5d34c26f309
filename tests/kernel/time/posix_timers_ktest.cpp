// POSIX timers from inside the kernel, where a program cannot reach: the
// id counter's wrap from the largest id to 0 and its skipping of ids in
// use, and the timer cache's count coming back after a process with a
// hundred running timers exits.
#include <tovix/errno.h>
#include <tovix/kernel.h>
#include <tovix/ktest.h>
#include <tovix/mutex.h>
#include <tovix/posix-timers.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/signal.h>
#include <tovix/slab.h>
#include <tovix/slab_def.h>
#include <tovix/string.h>
#include <tovix/timer.h>
#include <tovix/uaccess.h>
#include <uapi/tovix/timerfd.h>

#include "../../../mm/slab.h"
#include "../sched/ktask.h"

namespace {

struct kmem_cache *timer_cache()
{
    struct kmem_cache *found = nullptr, *s;
    mutex_lock(&slab_mutex);
    list_for_each_entry(s, &slab_caches, list) {
        if (!strcmp(s->name, "posix_timers_cache"))
            found = s;
    }
    mutex_unlock(&slab_mutex);
    return found;
}

// Objects handed out and not yet freed: those the slabs count as taken,
// less those parked in the per-CPU and shared stacks.
long in_use(struct kmem_cache *s)
{
    long n = 0;
    struct kmem_cache_node *node = get_node(s, 0);
    unsigned long flags;
    spin_lock_irqsave(&node->list_lock, flags);
    struct page *page;
    list_for_each_entry(page, &node->slabs_full, lru) n += s->num;
    list_for_each_entry(page, &node->slabs_partial, lru) n += page->active;
    if (node->shared)
        n -= node->shared->avail;
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
        if (cpu_possible(cpu) && s->array[cpu])
            n -= s->array[cpu]->avail;
    spin_unlock_irqrestore(&node->list_lock, flags);
    return n;
}

struct kernel_ds {
    mm_segment_t old = get_fs();
    kernel_ds() { set_fs(KERNEL_DS); }
    ~kernel_ds() { set_fs(old); }
};

int make_timer()
{
    int id = -1;
    long r = sys_timer_create(CLOCK_MONOTONIC, nullptr, &id);
    return r ? (int)r : id;
}

void ids_wrap_from_the_largest_to_zero_and_skip_those_in_use(ktest *t)
{
    kernel_ds ds;
    struct signal_struct *sig = current->signal;
    int saved = sig->posix_timer_id;

    sig->posix_timer_id = 0x7fffffff;
    int last = make_timer();
    int first = make_timer();
    KT_EXPECT_EQ(t, last, 0x7fffffff);
    KT_EXPECT_EQ(t, first, 0);
    KT_EXPECT_EQ(t, sig->posix_timer_id, 1);

    // An id in use is passed over, and the counter moves on past both.
    sig->posix_timer_id = 0x7fffffff;
    int next = make_timer();
    KT_EXPECT_EQ(t, next, 1);
    KT_EXPECT_EQ(t, sig->posix_timer_id, 2);

    const int made[] = {last, first, next};
    for (int id : made)
        if (id >= 0)
            KT_EXPECT_EQ(t, sys_timer_delete(id), 0);
    KT_EXPECT(t, list_empty(&sig->posix_timers));
    sig->posix_timer_id = saved;
}

constexpr int kTimers = 100;
struct kmem_cache *owner_cache;
volatile int owner_result;
volatile long owner_in_use;

// A process of its own with kTimers periodic timers running when it
// exits: half signal SIGALRM, which it ignores (they re-arm themselves),
// half SIGUSR1, which it blocks (their signals wait queued).
int timer_owner(void *)
{
    kernel_ds ds;
    owner_result = -1;
    struct k_sigaction ign = {};
    ign.sa.sa_handler = SIG_IGN;
    do_sigaction(SIGALRM, &ign, nullptr);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_BLOCK, &usr1, nullptr);
    struct sigevent ev = {};
    ev.sigev_notify = SIGEV_SIGNAL;
    ev.sigev_signo = SIGUSR1;
    for (int i = 0; i < kTimers; i++) {
        int id = -1;
        long r = sys_timer_create(CLOCK_MONOTONIC, i % 2 ? &ev : nullptr, &id);
        struct itimerspec v = {{0, 20000 * (i % 5 + 1)}, {0, 20000 * (i % 5 + 1)}};
        if (r || sys_timer_settime(id, 0, &v, nullptr))
            return 1;
    }
    owner_in_use = in_use(owner_cache);
    msleep(20);
    owner_result = 0;
    return 0;
}

void a_process_exit_returns_every_timer_to_the_cache(ktest *t)
{
    struct kmem_cache *cache = timer_cache();
    KT_EXPECT(t, cache != nullptr);
    if (!cache)
        return;
    rcu_barrier();
    long before = in_use(cache);
    owner_cache = cache;
    for (int round = 0; round < 3; round++) {
        task_struct *owner = ktask_start(timer_owner, nullptr, "timer_owner");
        ktask_wait_dead(owner);
        KT_EXPECT_EQ(t, owner_result, 0);
        KT_EXPECT(t, owner_in_use >= before + kTimers);
    }
    // The timers go back after a grace period.
    rcu_barrier();
    KT_EXPECT_EQ(t, in_use(cache), before);
}

} // namespace

KTEST_SUITE(posix_timers, KTEST_CASE(ids_wrap_from_the_largest_to_zero_and_skip_those_in_use),
            KTEST_CASE(a_process_exit_returns_every_timer_to_the_cache));

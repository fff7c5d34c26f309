// What tasks leave behind for RCU to free comes back: after rounds of
// fork/exit/reap and of kernel threads, and an rcu_barrier, the task,
// cred, pid, signal and sighand caches and the free page count are where
// they were.  A round is run first to warm the caches and per-CPU lists,
// so the comparison sees only what the later rounds would leak.
#include <tovix/cpumask.h>
#include <tovix/err.h>
#include <tovix/gfp.h>
#include <tovix/kthread.h>
#include <tovix/ktest.h>
#include <tovix/mutex.h>
#include <tovix/pid_namespace.h>
#include <tovix/rcupdate.h>
#include <tovix/slab.h>
#include <tovix/slab_def.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/timer.h>
#include <tovix/vmstat.h>

#include "../slab_objects.h"
#include "../sched/ktask.h"

using slab_objects::objects_in_use;

namespace {

struct kmem_cache *cache_named(const char *name)
{
    struct kmem_cache *found = nullptr;
    mutex_lock(&slab_mutex);
    struct kmem_cache *c;
    list_for_each_entry(c, &slab_caches, list) {
        if (!strcmp(c->name, name)) {
            found = c;
            break;
        }
    }
    mutex_unlock(&slab_mutex);
    return found;
}

int quick_child(void *) { return 0; }

int idle_kthread(void *)
{
    while (!kthread_should_stop()) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (!kthread_should_stop())
            schedule();
        __set_current_state(TASK_RUNNING);
    }
    return 0;
}

constexpr int FORKS = 40;
constexpr int KTHREADS = 20;

void one_round(void)
{
    for (int i = 0; i < FORKS; i++)
        ktask_wait_dead(ktask_start(quick_child, nullptr, "reclaim_child"));
    for (int i = 0; i < KTHREADS; i++) {
        task_struct *k = kthread_run(idle_kthread, nullptr, "reclaim_kt%d", i);
        if (!IS_ERR(k))
            kthread_stop(k);
    }
    // The last thread drops its final reference only once it has switched
    // out for good, which may be after kthread_stop returned: let it, then
    // wait for the callbacks that frees.
    msleep(20);
    rcu_barrier();
    // A task's last reference goes in a callback, and its credentials'
    // in another callback that one queues: a second barrier waits for
    // those too.
    rcu_barrier();
}

const char *const cache_names[] = {"task_struct", "cred_jar", "pid", "signal_cache", "sighand_cache"};
constexpr int NCACHES = sizeof(cache_names) / sizeof(cache_names[0]);

void tasks_come_back_after_rcu_barrier(ktest *t)
{
    struct kmem_cache *caches[NCACHES];
    for (int i = 0; i < NCACHES; i++) {
        caches[i] = cache_named(cache_names[i]);
        if (!caches[i]) {
            ktest_fail(t, __FILE__, __LINE__, "no cache %s", cache_names[i]);
            return;
        }
    }
    one_round();
    long before[NCACHES];
    for (int i = 0; i < NCACHES; i++)
        before[i] = objects_in_use(caches[i]);
    // Pages a task gave back on another CPU wait in that CPU's page
    // lists, and its objects in that CPU's stacks of the caches, which the
    // free count leaves out: both counts are taken with every CPU's stacks
    // and lists emptied.
    auto settle = [&] {
        for (int i = 0; i < NCACHES; i++)
            kmem_cache_shrink(caches[i]);
        drain_all_pages();
    };
    settle();
    unsigned long pages_before = global_page_state(NR_FREE_PAGES);

    for (int r = 0; r < 3; r++)
        one_round();

    // A worker that a busy workqueue starts meanwhile takes a task, a cred
    // and a pid of its own and keeps them: a few objects of drift, where a
    // leak on either road loses one for each of at least 60 tasks.
    const long drift = 2 * (long)num_online_cpus();
    for (int i = 0; i < NCACHES; i++) {
        long now = objects_in_use(caches[i]);
        if (now > before[i] + drift)
            ktest_fail(t, __FILE__, __LINE__, "%s: %ld objects in use, %ld before", cache_names[i], now, before[i]);
    }
    // Other work (the slab reaper, per-CPU list drains, a new worker) moves
    // a few pages either way meanwhile, on every CPU (each keeps stacks of
    // the other caches the rounds touched, and its own workers); a leak of
    // any part of 180 tasks would lose hundreds.
    settle();
    unsigned long pages_now = global_page_state(NR_FREE_PAGES);
    if (pages_now + 16 * num_online_cpus() < pages_before)
        ktest_fail(t, __FILE__, __LINE__, "free pages: %lu, %lu before", pages_now, pages_before);
}

} // namespace

KTEST_SUITE(rcu_reclaim, KTEST_CASE(tasks_come_back_after_rcu_barrier));

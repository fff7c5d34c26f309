// Turning a hook off waits, sleeping, until no other CPU still runs it.
// Needs a second CPU: its own boot with two.
#include <tovix/completion.h>
#include <tovix/cpumask.h>
#include <tovix/err.h>
#include <tovix/kthread.h>
#include <tovix/ktest.h>
#include <tovix/oflux.h>
#include <tovix/sched.h>

#include "../../../kernel/oflux/internal.h"

namespace {

struct hooks_job {
    int enables;
    struct completion done;
};

int set_hooks_fn(void *arg)
{
    auto *job = static_cast<hooks_job *>(arg);
    oflux_set_hooks(&oflux_root, job->enables);
    complete(&job->done);
    return 0;
}

// Blocks until `task` sleeps interruptibly (or a generous bound passes:
// then false).  A spinning waiter never gets there.
bool wait_interruptible(struct task_struct *task)
{
    for (long i = 0; i < 2000000; i++) {
        if (READ_ONCE(task->state) == TASK_INTERRUPTIBLE)
            return true;
        schedule();
    }
    return false;
}

void set_hooks_sleeps_while_hook_runs(ktest *t)
{
    KT_EXPECT(t, num_online_cpus() >= 2);
    if (num_online_cpus() < 2)
        return;
    unsigned int here = (unsigned int)raw_smp_processor_id();
    unsigned int other = here == 0 ? 1 : 0;
    struct oflux_percpu_domain_data *mine = oflux::oflux_cpu_context(here, &oflux_root);
    struct oflux_percpu_domain_data *theirs = oflux::oflux_cpu_context(other, &oflux_root);
    KT_EXPECT(t, mine && theirs);
    if (!mine || !theirs)
        return;
    int saved_mine = mine->coflags, saved_theirs = theirs->coflags;

    // Rows: the hook left running on the other CPU, the enables asked for.
    struct {
        int running;
        int enables;
    } rows[] = {
        {OFLUX_SYSCALL_R, OFLUX_KEVENT_E},
        {OFLUX_KEVENT_R, OFLUX_SYSCALL_E},
        {OFLUX_SYSCALL_R | OFLUX_KEVENT_R, 0},
    };
    for (const auto &r : rows) {
        oflux_set_hooks(&oflux_root, OFLUX_SYSCALL_E | OFLUX_KEVENT_E);
        __atomic_or_fetch(&theirs->coflags, r.running, __ATOMIC_SEQ_CST);
        static hooks_job job;
        job.enables = r.enables;
        init_completion(&job.done);
        struct task_struct *k = kthread_create(set_hooks_fn, &job, "misc97-hooks");
        KT_EXPECT(t, !IS_ERR(k));
        if (IS_ERR(k))
            break;
        kthread_bind(k, here);
        wake_up_process(k);
        KT_EXPECT(t, wait_interruptible(k));
        // The enables are already in force on every CPU.
        KT_EXPECT_EQ(t, theirs->coflags & 7, r.enables);
        KT_EXPECT(t, !try_wait_for_completion(&job.done));
        // The hook ends there: the waiter goes on.
        __atomic_and_fetch(&theirs->coflags, ~r.running, __ATOMIC_SEQ_CST);
        wait_for_completion(&job.done);
    }
    // A hook still enabled does not hold the caller back.
    __atomic_or_fetch(&theirs->coflags, OFLUX_SYSCALL_R, __ATOMIC_SEQ_CST);
    oflux_set_hooks(&oflux_root, OFLUX_SYSCALL_E | OFLUX_KEVENT_E);
    KT_EXPECT(t, theirs->coflags & OFLUX_SYSCALL_R);
    mine->coflags = saved_mine;
    theirs->coflags = saved_theirs;
}

} // namespace

KTEST_SUITE(xk_misc97_hooks, KTEST_CASE(set_hooks_sleeps_while_hook_runs));

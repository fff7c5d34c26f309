// The per-task freezer, driven the way the system and cgroup freezers
// drive it: the suite raises a freezing condition of its own (counted in
// system_freezing_cnt, marked as the task that drives it), asks tasks with
// freeze_task, ends the condition and thaws them.  Every case puts the
// condition and the counter back and thaws whatever froze.
//
// A "user" task here is a kernel test task that dropped its kernel-thread
// mark: the freezer treats it as a user task (a fake signal takes it to
// signal delivery), and it reaches signal delivery the way a return to
// user space would, through get_signal_to_deliver whenever its signal flag
// is up.
#include <initializer_list>

#include <tovix/atomic.h>
#include <tovix/bug.h>
#include <tovix/completion.h>
#include <tovix/cpumask.h>
#include <tovix/delay.h>
#include <tovix/err.h>
#include <tovix/freezer.h>
#include <tovix/ktest.h>
#include <tovix/kthread.h>
#include <tovix/oom.h>
#include <tovix/pid.h>
#include <tovix/rwlock.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/sched_task.h>
#include <tovix/signal.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/wait.h>
#include <tovix/wait_opts.h>
#include <uapi/tovix/sched.h>
#include <uapi/tovix/wait.h>

#include "../../../fs/proc/internal.h"
#include "../sched/rq_counts.h"
#include "../text_buf.h"

namespace {

// Polls `cond` with the CPU given away between looks; a kernel that never
// makes it true leaves the case to the runner's time limit.
#define WAIT_UNTIL(cond)                                                                                       \
    do {                                                                                                       \
        while (!(cond))                                                                                        \
            schedule_timeout_uninterruptible(1);                                                               \
    } while (0)

// A freezing condition of the suite's own: user tasks, or every freezable
// task (kernel threads too).  The suite's task drives it and never freezes.
struct freeze_scope {
    bool active = false;

    freeze_scope() = default;
    explicit freeze_scope(bool kernel_threads_too) { begin(kernel_threads_too); }
    ~freeze_scope() { end(); }

    void begin(bool kernel_threads_too)
    {
        current->flags |= PF_SUSPEND_TASK;
        atomic_inc(&system_freezing_cnt);
        pm_nosig_freezing = kernel_threads_too;
        pm_freezing = true;
        active = true;
    }
    // Ends the condition; frozen tasks stay until thawed.
    void lift()
    {
        if (!active)
            return;
        pm_freezing = false;
        pm_nosig_freezing = false;
        atomic_dec(&system_freezing_cnt);
        current->flags &= ~PF_SUSPEND_TASK;
        active = false;
    }
    // Ends the condition, then thaws every thread (bystanders included).
    void end()
    {
        if (!active)
            return;
        lift();
        struct task_struct *g, *p;
        read_lock(&tasklist_lock);
        for_each_process(g) {
            for_each_thread(g->signal, p) __thaw_task(p);
        }
        read_unlock(&tasklist_lock);
    }
};

// A child of the suite's task that it reaps itself, so that a child killed
// by a signal can be reaped too.
struct child {
    struct task_struct *task;
    int pid;
};

child spawn(int (*fn)(void *), void *arg, const char *name)
{
    child c = {};
    // Named and referenced before it first runs.
    preempt_disable();
    c.pid = kernel_thread(fn, arg, CLONE_FS | CLONE_FILES | SIGCHLD);
    BUG_ON(c.pid < 0);
    rcu_read_lock();
    c.task = find_task_by_vpid(c.pid);
    BUG_ON(!c.task);
    get_task_struct(c.task);
    rcu_read_unlock();
    strlcpy(c.task->comm, name, sizeof(c.task->comm));
    preempt_enable();
    return c;
}

// The child's wait status.
int reap(child &c)
{
    int status = -1;
    BUG_ON(sys_wait4(c.pid, &status, __WALL, nullptr) != c.pid);
    while (READ_ONCE(c.task->state) != TASK_DEAD || READ_ONCE(c.task->on_cpu))
        schedule();
    put_task_struct(c.task);
    return status;
}

// Off the CPU in exactly this state.
bool asleep_in(struct task_struct *p, long state)
{
    return READ_ONCE(p->state) == state && !READ_ONCE(p->on_rq) && !READ_ONCE(p->on_cpu);
}

// The state letter of the task's /proc/PID/stat line.
char stat_letter(struct task_struct *p)
{
    text_buf b;
    if (proc_tgid_stat(&b.m, task_active_pid_ns(p), task_pid(p), p) != 0)
        return '?';
    const char *close = strrchr(b.str(), ')');
    return close && close[1] == ' ' ? close[2] : '?';
}

// What the user-like bodies share with the case.
struct user_task {
    volatile bool stop;
    volatile bool spin;       // run without sleeping
    volatile bool started;
    volatile unsigned ticks;  // moved by a waker
    volatile unsigned rounds; // the body's loops
    wait_queue_head_t wq;
};

void become_user_like() { current->flags &= ~PF_KTHREAD; }

// The way out to user space: signal delivery, when the flag is up.  A fatal
// signal ends the task there.
void return_to_user()
{
    if (!signal_pending(current))
        return;
    siginfo_t info;
    struct k_sigaction ka;
    get_signal_to_deliver(&info, &ka, nullptr, nullptr);
}

// Sleeps interruptibly until the ticks move, the case stops it, or a signal
// (a freeze request) arrives; spins instead when asked.
int user_loop(void *arg)
{
    auto *u = static_cast<user_task *>(arg);
    become_user_like();
    u->started = true;
    while (!u->stop) {
        if (u->spin) {
            arch_cpu_relax();
        } else {
            unsigned seen = u->ticks;
            wait_queue_t w = {0, current, autoremove_wake_function, LIST_HEAD_INIT(w.task_list)};
            while (!prepare_to_wait_event(&u->wq, &w, TASK_INTERRUPTIBLE) && u->ticks == seen && !u->stop)
                schedule();
            finish_wait(&u->wq, &w);
        }
        return_to_user();
        u->rounds = u->rounds + 1;
    }
    do_exit(0);
}

void stop_user(user_task &u)
{
    u.stop = true;
    wake_up_all(&u.wq);
}

// Which tasks should freeze, by their flags and the condition in force.
void freezing_decision(ktest *t)
{
    struct row {
        unsigned int flags;
        bool user_cond, all_cond, freezes;
    };
    const row rows[] = {
        {0, false, false, false},
        {0, true, false, true},
        {0, false, true, true},
        {PF_KTHREAD, true, false, false},
        {PF_KTHREAD, false, true, true},
        {PF_KTHREAD, true, true, true},
        {PF_NOFREEZE, true, true, false},
        {PF_KTHREAD | PF_NOFREEZE, false, true, false},
        {PF_SUSPEND_TASK, true, true, false},
        {PF_FREEZER_SKIP, true, false, true}, // the mark only spares the wake-up
    };
    static struct task_struct probe;
    // Its thread flags are the runner's: no OOM victim mark.
    probe.stack = current->stack;
    for (const row &r : rows) {
        probe.flags = r.flags;
        // The counter stays 0: no other task sees these conditions.
        pm_freezing = r.user_cond;
        pm_nosig_freezing = r.all_cond;
        bool got = freezing_slow_path(&probe);
        bool fast = freezing(&probe);
        pm_freezing = pm_nosig_freezing = false;
        if (got != r.freezes || fast)
            ktest_fail(t, __FILE__, __LINE__, "flags %#x user %d all %d: %d (fast path %d), expected %d", r.flags,
                       r.user_cond, r.all_cond, got, fast, r.freezes);
    }
}

// Nothing freezing: the refrigerator returns at once, restoring the state;
// freeze_task has nothing to ask.
void nothing_to_freeze(ktest *t)
{
    KT_EXPECT_EQ(t, atomic_read(&system_freezing_cnt), 0);
    set_current_state(TASK_INTERRUPTIBLE);
    bool froze = __refrigerator(false);
    long state = current->state;
    __set_current_state(TASK_RUNNING);
    KT_EXPECT(t, !froze);
    KT_EXPECT_EQ(t, state, TASK_INTERRUPTIBLE);
    KT_EXPECT(t, !(current->flags & PF_FROZEN));
    KT_EXPECT(t, !try_to_freeze());
    KT_EXPECT(t, !freeze_task(current));
}

// A user task, asleep or running, is sent to signal delivery, freezes there
// in D without counting in the load, and runs on after the thaw with its
// signal flag down again.
void user_task_freezes(ktest *t)
{
    for (bool spinning : {false, true}) {
        user_task u = {};
        u.spin = spinning;
        init_waitqueue_head(&u.wq);
        sched_ktest::rq_counts before = sched_ktest::counts_now();
        child c = spawn(user_loop, &u, spinning ? "frz_spin" : "frz_sleep");
        WAIT_UNTIL(u.started);
        if (!spinning)
            WAIT_UNTIL(asleep_in(c.task, TASK_INTERRUPTIBLE));

        freeze_scope scope(false);
        KT_EXPECT(t, freeze_task(c.task));
        WAIT_UNTIL(frozen(c.task) && asleep_in(c.task, TASK_UNINTERRUPTIBLE));
        unsigned rounds = u.rounds;
        KT_EXPECT_EQ(t, stat_letter(c.task), 'D');
        KT_EXPECT(t, !freeze_task(c.task));
        // Counted as the suite's own, the frozen task still adds nothing.
        KT_EXPECT_EQ(t, sched_ktest::counts_now(c.task).nr_uninterruptible, before.nr_uninterruptible);

        scope.end();
        WAIT_UNTIL(u.rounds != rounds);
        KT_EXPECT(t, !frozen(c.task));
        if (!spinning) {
            WAIT_UNTIL(asleep_in(c.task, TASK_INTERRUPTIBLE));
            KT_EXPECT(t, !test_tsk_thread_flag(c.task, TIF_SIGPENDING));
            KT_EXPECT_EQ(t, stat_letter(c.task), 'S');
        }
        stop_user(u);
        KT_EXPECT_EQ(t, reap(c), 0);
    }
}

// A plain uninterruptible sleep counts in the load; the same state in the
// refrigerator does not.  The request that came during the sleep survives
// a recalculation of the signal flag on the way out (as a system call that
// changes the mask would make).
struct load_case {
    struct completion done;
    volatile bool flag_kept;
    volatile bool returned;
};

int uninterruptible_sleeper(void *arg)
{
    auto *l = static_cast<load_case *>(arg);
    become_user_like();
    wait_for_completion(&l->done);
    spin_lock_irq(&current->sighand->siglock);
    recalc_sigpending();
    spin_unlock_irq(&current->sighand->siglock);
    l->flag_kept = signal_pending(current);
    return_to_user();
    l->returned = true;
    do_exit(0);
}

void frozen_tasks_leave_the_load(ktest *t)
{
    sched_ktest::rq_counts before = sched_ktest::counts_now();
    load_case l = {};
    init_completion(&l.done);
    child c = spawn(uninterruptible_sleeper, &l, "frz_load");
    WAIT_UNTIL(asleep_in(c.task, TASK_UNINTERRUPTIBLE));
    KT_EXPECT_EQ(t, sched_ktest::counts_now(c.task).nr_uninterruptible, before.nr_uninterruptible + 1);

    {
        freeze_scope scope(false);
        KT_EXPECT(t, freeze_task(c.task)); // the fake signal: the sleep goes on
        KT_EXPECT(t, !frozen(c.task));
        complete(&l.done);
        WAIT_UNTIL((frozen(c.task) && asleep_in(c.task, TASK_UNINTERRUPTIBLE)) || l.returned);
        KT_EXPECT(t, l.flag_kept);
        KT_EXPECT(t, !l.returned);
        KT_EXPECT_EQ(t, sched_ktest::counts_now(c.task).nr_uninterruptible, before.nr_uninterruptible);
    }
    KT_EXPECT_EQ(t, reap(c), 0);
    KT_EXPECT_EQ(t, sched_ktest::counts_now().nr_uninterruptible, before.nr_uninterruptible);
}

// A user task asleep in user_loop, then frozen by a condition `scope`
// raises for user tasks.
child frozen_sleeper(ktest *t, user_task &u, freeze_scope &scope, const char *name)
{
    init_waitqueue_head(&u.wq);
    child c = spawn(user_loop, &u, name);
    WAIT_UNTIL(asleep_in(c.task, TASK_INTERRUPTIBLE));
    scope.begin(false);
    KT_EXPECT(t, freeze_task(c.task));
    WAIT_UNTIL(frozen(c.task) && asleep_in(c.task, TASK_UNINTERRUPTIBLE));
    return c;
}

// SIGKILL does not wake a frozen task; after the thaw it dies of it.
void killed_while_frozen_exits(ktest *t)
{
    user_task u = {};
    freeze_scope scope;
    child c = frozen_sleeper(t, u, scope, "frz_kill");
    KT_EXPECT_EQ(t, send_sig(SIGKILL, c.task, 1), 0);
    // A wake-up would have changed the state before send_sig returned.
    KT_EXPECT(t, frozen(c.task));
    KT_EXPECT_EQ(t, READ_ONCE(c.task->state), TASK_UNINTERRUPTIBLE);
    scope.end();
    int status = reap(c);
    KT_EXPECT_EQ(t, status, SIGKILL);
}

// Kernel threads made by kthreadd: freezable ones freeze in their loops
// (only when kernel threads are asked too), the others never do.
struct kthread_case {
    int how; // 0 never freezable, 1 try_to_freeze loop, 2 kthread_freezable_should_stop loop
    volatile unsigned rounds;
    volatile bool started;
};

int kthread_loop(void *arg)
{
    auto *k = static_cast<kthread_case *>(arg);
    if (k->how)
        set_freezable();
    k->started = true;
    for (;;) {
        if (k->how == 2) {
            if (kthread_freezable_should_stop(nullptr))
                break;
        } else {
            try_to_freeze();
            if (kthread_should_stop())
                break;
        }
        k->rounds = k->rounds + 1;
        set_current_state(TASK_INTERRUPTIBLE);
        if (!kthread_should_stop())
            schedule();
        __set_current_state(TASK_RUNNING);
    }
    return 0;
}

void kernel_threads(ktest *t)
{
    struct row {
        int how;
        bool all_cond;   // kernel threads asked too
        bool stop_frozen; // kthread_stop while frozen
        bool freezes;
    };
    const row rows[] = {
        {0, true, false, false},
        {1, false, false, false},
        {1, true, false, true},
        {2, true, false, true},
        {2, true, true, true},
    };
    for (const row &r : rows) {
        kthread_case k = {r.how, 0, false};
        struct task_struct *p = kthread_run(kthread_loop, &k, "frz_kthread%d", r.how);
        KT_EXPECT(t, !IS_ERR(p));
        if (IS_ERR(p))
            return;
        get_task_struct(p);
        WAIT_UNTIL(k.started && asleep_in(p, TASK_INTERRUPTIBLE));
        KT_EXPECT_EQ(t, !!(p->flags & PF_NOFREEZE), r.how == 0);
        freeze_scope scope(r.all_cond);
        KT_EXPECT_EQ(t, freeze_task(p), r.freezes);
        if (r.freezes) {
            WAIT_UNTIL(frozen(p) && asleep_in(p, TASK_UNINTERRUPTIBLE));
            KT_EXPECT_EQ(t, stat_letter(p), 'D');
            if (r.stop_frozen) {
                // The stop request ends the freeze: no thaw needed.
                KT_EXPECT_EQ(t, kthread_stop(p), 0);
                put_task_struct(p);
                continue;
            }
            unsigned rounds = k.rounds;
            scope.end();
            WAIT_UNTIL(k.rounds != rounds);
        } else {
            // Woken or not, it never enters the refrigerator.
            unsigned rounds = k.rounds;
            wake_up_process(p);
            WAIT_UNTIL(k.rounds != rounds && asleep_in(p, TASK_INTERRUPTIBLE));
            KT_EXPECT(t, !frozen(p));
        }
        KT_EXPECT(t, !frozen(p));
        scope.end();
        KT_EXPECT_EQ(t, kthread_stop(p), 0);
        put_task_struct(p);
    }
}

// Sleeps the freezer leaves alone: not woken, not frozen while asleep,
// frozen on waking before they return.
struct skip_case {
    struct completion go;
    wait_queue_head_t wq;
    volatile bool cond;
    volatile bool returned;
    volatile int result;
};

int counted_out_sleep(void *arg)
{
    auto *s = static_cast<skip_case *>(arg);
    become_user_like();
    freezer_do_not_count();
    wait_for_completion(&s->go);
    freezer_count();
    s->result = 0;
    s->returned = true;
    do_exit(0);
}

int freezable_wait(void *arg)
{
    auto *s = static_cast<skip_case *>(arg);
    become_user_like();
    s->result = wait_event_freezable(s->wq, s->cond);
    s->returned = true;
    do_exit(0);
}

void skipped_sleeps_freeze_on_waking(ktest *t)
{
    struct row {
        const char *name;
        int (*body)(void *);
        long sleep_state;
    };
    const row rows[] = {
        {"frz_notcount", counted_out_sleep, TASK_UNINTERRUPTIBLE},
        {"frz_wqwait", freezable_wait, TASK_INTERRUPTIBLE},
    };
    for (const row &r : rows) {
        skip_case s = {};
        init_completion(&s.go);
        init_waitqueue_head(&s.wq);
        s.result = 1;
        child c = spawn(r.body, &s, r.name);
        WAIT_UNTIL(asleep_in(c.task, r.sleep_state));
        freeze_scope scope(false);
        KT_EXPECT(t, freezer_should_skip(c.task));
        KT_EXPECT(t, !freeze_task(c.task));
        KT_EXPECT(t, !test_tsk_thread_flag(c.task, TIF_SIGPENDING));
        KT_EXPECT_EQ(t, READ_ONCE(c.task->state), r.sleep_state);
        // Woken, it freezes before its sleep returns.
        s.cond = true;
        complete(&s.go);
        wake_up_all(&s.wq);
        WAIT_UNTIL((frozen(c.task) && asleep_in(c.task, TASK_UNINTERRUPTIBLE)) || s.returned);
        KT_EXPECT(t, !s.returned);
        KT_EXPECT(t, !freezer_should_skip(c.task));
        scope.end();
        KT_EXPECT_EQ(t, reap(c), 0);
        KT_EXPECT(t, s.returned);
        KT_EXPECT_EQ(t, s.result, 0);
    }
}

// The OOM killer thaws a frozen victim, which then dies of its kill even
// though the freeze goes on: it must not freeze again on its way out.
void oom_victim_leaves_a_freeze(ktest *t)
{
    user_task u = {};
    freeze_scope scope;
    child c = frozen_sleeper(t, u, scope, "frz_oom");
    // What the OOM killer does to its victim, then its rescan's thaw.
    mark_tsk_oom_victim(c.task);
    KT_EXPECT_EQ(t, send_sig(SIGKILL, c.task, 1), 0);
    KT_EXPECT(t, !freezing(c.task));
    __thaw_task(c.task);
    int status = reap(c);
    KT_EXPECT_EQ(t, status, SIGKILL);
}

// A job-control stop is a sleep the freezer leaves alone: the continued
// task freezes on its way out of the stop, before signal delivery returns.
void stopped_task_freezes_on_continue(ktest *t)
{
    user_task u = {};
    init_waitqueue_head(&u.wq);
    child c = spawn(user_loop, &u, "frz_stop");
    WAIT_UNTIL(asleep_in(c.task, TASK_INTERRUPTIBLE));
    unsigned rounds = u.rounds;
    KT_EXPECT_EQ(t, send_sig(SIGSTOP, c.task, 1), 0);
    WAIT_UNTIL(asleep_in(c.task, TASK_STOPPED));
    freeze_scope scope(false);
    KT_EXPECT(t, freezer_should_skip(c.task));
    KT_EXPECT(t, !freeze_task(c.task));
    KT_EXPECT_EQ(t, stat_letter(c.task), 'T');
    KT_EXPECT_EQ(t, send_sig(SIGCONT, c.task, 1), 0);
    WAIT_UNTIL((frozen(c.task) && asleep_in(c.task, TASK_UNINTERRUPTIBLE)) || u.rounds != rounds);
    KT_EXPECT(t, frozen(c.task));
    KT_EXPECT_EQ(t, u.rounds, rounds);
    scope.end();
    WAIT_UNTIL(u.rounds != rounds);
    stop_user(u);
    KT_EXPECT_EQ(t, reap(c), 0);
}

// Freezes and thaws from one CPU while another keeps waking the task with
// interruptible wake-ups only (which must never let it out of the
// refrigerator, nor be needed to get it out after a thaw).
struct waker {
    user_task *u;
    volatile bool stop;
};

int wake_loop(void *arg)
{
    auto *w = static_cast<waker *>(arg);
    while (!w->stop) {
        w->u->ticks = w->u->ticks + 1;
        __wake_up(&w->u->wq, TASK_INTERRUPTIBLE, 1, nullptr);
        cond_resched();
    }
    do_exit(0);
}

void races_with_wake_ups(ktest *t)
{
    user_task u = {};
    init_waitqueue_head(&u.wq);
    waker w = {&u, false};
    sched_ktest::rq_counts before = sched_ktest::counts_now();
    child target = spawn(user_loop, &u, "frz_target");
    child wk = spawn(wake_loop, &w, "frz_waker");
    // Apart from the suite's own CPU where there are enough.
    if (num_online_cpus() >= 3) {
        set_cpus_allowed_ptr(target.task, cpumask_of(1));
        set_cpus_allowed_ptr(wk.task, cpumask_of(2));
    }
    WAIT_UNTIL(u.started);
    for (int round = 0; round < 100; round++) {
        freeze_scope scope(false);
        freeze_task(target.task);
        WAIT_UNTIL(frozen(target.task) && asleep_in(target.task, TASK_UNINTERRUPTIBLE));
        unsigned rounds = u.rounds, ticks = u.ticks;
        // The waker goes on meanwhile (and a wake-up still in flight from
        // before the freeze may land): none lets it out.
        WAIT_UNTIL(u.ticks - ticks >= 2);
        if (u.rounds != rounds || !frozen(target.task)) {
            ktest_fail(t, __FILE__, __LINE__, "round %d: left the refrigerator while freezing", round);
            break;
        }
        // Only the end of the condition and its own thaw let it go.
        scope.lift();
        __thaw_task(target.task);
        WAIT_UNTIL(u.rounds != rounds);
    }
    w.stop = true;
    KT_EXPECT_EQ(t, reap(wk), 0);
    stop_user(u);
    KT_EXPECT_EQ(t, reap(target), 0);
    KT_EXPECT_EQ(t, sched_ktest::counts_now().nr_uninterruptible, before.nr_uninterruptible);
    KT_EXPECT_EQ(t, atomic_read(&system_freezing_cnt), 0);
}

} // namespace

KTEST_SUITE(freezer, KTEST_CASE(freezing_decision), KTEST_CASE(nothing_to_freeze), KTEST_CASE(user_task_freezes),
            KTEST_CASE(frozen_tasks_leave_the_load), KTEST_CASE(killed_while_frozen_exits),
            KTEST_CASE(oom_victim_leaves_a_freeze),
            KTEST_CASE(kernel_threads), KTEST_CASE(skipped_sleeps_freeze_on_waking),
            KTEST_CASE(stopped_task_freezes_on_continue), KTEST_CASE(races_with_wake_ups));

// The system-wide freezer loop as system sleep drives it: the suite's task
// holds the system-sleep lock, freezes user space and then the freezable
// kernel threads, and thaws them.  Its helpers are kernel test tasks: a
// "user" task drops its kernel-thread mark and reaches signal delivery the
// way a return to user space would; a freezable kernel thread calls
// try_to_freeze in its loop, a refusing one never does.
//
// Every case leaves the freezer's globals, the time-out and the wake-up
// check as it found them and reaps what it started.
#include <initializer_list>

#include <tovix/atomic.h>
#include <tovix/bug.h>
#include <tovix/cpumask.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/freezer.h>
#include <tovix/ktest.h>
#include <tovix/kthread.h>
#include <tovix/oom.h>
#include <tovix/pid.h>
#include <tovix/pm_wakeup.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/sched_task.h>
#include <tovix/signal.h>
#include <tovix/string.h>
#include <tovix/suspend.h>
#include <tovix/timer.h>
#include <tovix/wait.h>
#include <tovix/wait_opts.h>
#include <tovix/workqueue.h>
#include <uapi/tovix/sched.h>
#include <uapi/tovix/wait.h>

#include "../capture.h"

namespace {

#define WAIT_UNTIL(cond)                                                                                       \
    do {                                                                                                       \
        while (!(cond))                                                                                        \
            schedule_timeout_uninterruptible(1);                                                               \
    } while (0)

// The case's hold on system sleep and the time-out it sets, undone on exit.
struct sleep_lock_scope {
    unsigned int saved_timeout;
    explicit sleep_lock_scope(unsigned int timeout_ms) : saved_timeout(freeze_timeout_msecs)
    {
        lock_system_sleep();
        freeze_timeout_msecs = timeout_ms;
    }
    ~sleep_lock_scope()
    {
        freeze_timeout_msecs = saved_timeout;
        unlock_system_sleep();
    }
};

// ---- Helper tasks.

enum class body { user_sleeps, user_spins, user_refuses, user_skipped, kthread_freezable, kthread_refuses, kthread_nofreeze };

struct helper {
    body kind;
    int cpu;
    volatile bool stop;
    volatile bool started;
    volatile unsigned rounds;
    wait_queue_head_t wq;
    struct task_struct *task;
    int pid;
};

// Signal delivery, where a user task freezes.
void return_to_user()
{
    if (!signal_pending(current))
        return;
    siginfo_t info;
    struct k_sigaction ka;
    get_signal_to_deliver(&info, &ka, nullptr, nullptr);
}

void sleep_on(helper *h)
{
    wait_queue_t w = {0, current, autoremove_wake_function, LIST_HEAD_INIT(w.task_list)};
    unsigned seen = h->rounds;
    while (!prepare_to_wait_event(&h->wq, &w, TASK_INTERRUPTIBLE) && !h->stop && h->rounds == seen)
        schedule();
    finish_wait(&h->wq, &w);
}

int user_body(void *arg)
{
    auto *h = static_cast<helper *>(arg);
    current->flags &= ~PF_KTHREAD;
    h->started = true;
    while (!h->stop) {
        switch (h->kind) {
        case body::user_sleeps:
            sleep_on(h);
            return_to_user();
            break;
        case body::user_spins:
            arch_cpu_relax();
            return_to_user();
            break;
        case body::user_refuses:
            // Never reaches signal delivery while the case runs.
            schedule_timeout_uninterruptible(1);
            break;
        case body::user_skipped: {
            // Asleep where the freezer need not wait; freezes on waking.
            wait_queue_t w = {0, current, autoremove_wake_function, LIST_HEAD_INIT(w.task_list)};
            prepare_to_wait_event(&h->wq, &w, TASK_UNINTERRUPTIBLE);
            if (!h->stop)
                freezable_schedule();
            finish_wait(&h->wq, &w);
            break;
        }
        default:
            break;
        }
        h->rounds = h->rounds + 1;
    }
    do_exit(0);
}

int kthread_body(void *arg)
{
    auto *h = static_cast<helper *>(arg);
    if (h->kind != body::kthread_nofreeze)
        set_freezable();
    h->started = true;
    while (!kthread_should_stop()) {
        if (h->kind == body::kthread_freezable)
            try_to_freeze();
        schedule_timeout_interruptible(1);
        h->rounds = h->rounds + 1;
    }
    return 0;
}

bool is_user(body k) { return k == body::user_sleeps || k == body::user_spins || k == body::user_refuses || k == body::user_skipped; }

void start(helper &h, body kind, int cpu)
{
    h.kind = kind;
    h.cpu = cpu;
    init_waitqueue_head(&h.wq);
    if (is_user(kind)) {
        preempt_disable();
        h.pid = kernel_thread(user_body, &h, CLONE_FS | CLONE_FILES | SIGCHLD);
        BUG_ON(h.pid < 0);
        rcu_read_lock();
        h.task = find_task_by_vpid(h.pid);
        BUG_ON(!h.task);
        get_task_struct(h.task);
        rcu_read_unlock();
        strlcpy(h.task->comm, "frz_user", sizeof(h.task->comm));
        preempt_enable();
    } else {
        h.task = kthread_create(kthread_body, &h, "frz_kthread");
        BUG_ON(IS_ERR(h.task));
        get_task_struct(h.task);
    }
    if (cpu >= 0)
        set_cpus_allowed_ptr(h.task, cpumask_of(cpu));
    if (!is_user(kind))
        wake_up_process(h.task);
    WAIT_UNTIL(h.started);
}

void finish(helper &h)
{
    if (is_user(h.kind)) {
        h.stop = true;
        wake_up_all(&h.wq);
        wake_up_process(h.task);
        int status = -1;
        BUG_ON(sys_wait4(h.pid, &status, __WALL, nullptr) != h.pid);
        while (READ_ONCE(h.task->state) != TASK_DEAD || READ_ONCE(h.task->on_cpu))
            schedule();
    } else {
        kthread_stop(h.task);
    }
    put_task_struct(h.task);
}

bool globals_at_rest()
{
    return !pm_freezing && !pm_nosig_freezing && atomic_read(&system_freezing_cnt) == 0 && !oom_killer_disabled &&
           !(current->flags & PF_SUSPEND_TASK);
}

// ---- Cases.

// A user task and a freezable kernel thread on every CPU, with a kernel
// thread that may not freeze beside them: user space freezes first (the
// kernel threads run on), then the freezable kernel threads; everything
// runs again after the thaw.
void freezes_every_cpu(ktest *t)
{
    constexpr int MAXC = 8;
    static helper users[MAXC], spinners[MAXC], kthreads[MAXC];
    static helper nofreeze;
    int ncpu = 0;
    int cpu;
    for_each_online_cpu(cpu) {
        if (ncpu == MAXC)
            break;
        users[ncpu] = {};
        spinners[ncpu] = {};
        kthreads[ncpu] = {};
        start(users[ncpu], body::user_sleeps, cpu);
        start(spinners[ncpu], body::user_spins, cpu);
        start(kthreads[ncpu], body::kthread_freezable, cpu);
        ncpu++;
    }
    nofreeze = {};
    start(nofreeze, body::kthread_nofreeze, -1);
    KT_EXPECT(t, ncpu >= 2);

    {
        sleep_lock_scope lock(20000);
        KT_EXPECT_EQ(t, freeze_processes(), 0);
        KT_EXPECT(t, pm_freezing && !pm_nosig_freezing && oom_killer_disabled);
        KT_EXPECT(t, current->flags & PF_SUSPEND_TASK);
        for (int i = 0; i < ncpu; i++) {
            KT_EXPECT(t, frozen(users[i].task));
            KT_EXPECT(t, frozen(spinners[i].task));
            KT_EXPECT(t, !frozen(kthreads[i].task));
        }
        // Kernel threads still run while only user space is frozen.
        unsigned r = kthreads[0].rounds;
        WAIT_UNTIL(kthreads[0].rounds != r);

        KT_EXPECT_EQ(t, freeze_kernel_threads(), 0);
        KT_EXPECT(t, pm_nosig_freezing);
        for (int i = 0; i < ncpu; i++)
            KT_EXPECT(t, frozen(kthreads[i].task));
        KT_EXPECT(t, !frozen(nofreeze.task));
        r = nofreeze.rounds;
        WAIT_UNTIL(nofreeze.rounds != r);

        ktest_util::capture cap;
        thaw_processes();
        KT_EXPECT(t, ktest_util::said_in_two_parts(cap.finish(), "Restarting tasks ... ", "done."));
    }
    KT_EXPECT(t, globals_at_rest());
    for (int i = 0; i < ncpu; i++) {
        unsigned u = users[i].rounds, s = spinners[i].rounds, k = kthreads[i].rounds;
        users[i].rounds = u + 1;
        wake_up_all(&users[i].wq);
        // A thawed task clears its own mark once it runs again.
        WAIT_UNTIL(!frozen(users[i].task) && spinners[i].rounds != s && kthreads[i].rounds != k);
    }
    for (int i = 0; i < ncpu; i++) {
        finish(users[i]);
        finish(spinners[i]);
        finish(kthreads[i]);
    }
    finish(nofreeze);
}

// Failed attempts: the outcome word, the counts in the report, the error,
// and what stays frozen afterwards.
void failed_attempts(ktest *t)
{
    struct row {
        const char *what;
        body refuser;        // the task that does not freeze
        bool busy_wq;        // a freezable workqueue with work in flight instead
        bool wakeup_event;   // a wake-up event during the attempt
        unsigned int timeout;
        const char *report;
        // Whether the bystanders have surely frozen by the end: not when
        // the attempt may end at its first poll.
        bool exact_count;
    };
    const row rows[] = {
        {"refusing kernel thread", body::kthread_refuses, false, false, 100,
         "Freezing of tasks failed after ", true},
        {"refusing user task", body::user_refuses, false, false, 100, "Freezing of tasks failed after ", true},
        {"zero time-out", body::user_refuses, false, false, 0, "Freezing of tasks failed after ", false},
        {"wake-up event", body::user_refuses, false, true, 20000, "Freezing of tasks aborted after ", false},
        {"busy workqueue", body::kthread_nofreeze, true, false, 100, "Freezing of tasks failed after ", true},
    };
    for (const row &r : rows) {
        static helper refuser, bystander, kbystander;
        refuser = {};
        bystander = {};
        kbystander = {};
        start(bystander, body::user_sleeps, -1);
        start(kbystander, body::kthread_freezable, -1);
        if (!r.busy_wq)
            start(refuser, r.refuser, -1);

        struct workqueue_struct *wq = nullptr;
        static volatile bool release, running;
        static struct work_struct work;
        if (r.busy_wq) {
            release = false;
            running = false;
            wq = alloc_workqueue("frz_busy", WQ_FREEZABLE, 0);
            BUG_ON(!wq);
            INIT_WORK(&work, [](struct work_struct *) {
                running = true;
                while (!release)
                    schedule_timeout_uninterruptible(1);
            });
            queue_work(wq, &work);
            WAIT_UNTIL(running);
        }

        struct wakeup_source *ws = nullptr;
        bool user_stage = is_user(r.refuser) && !r.busy_wq;
        int err_user, err_kernel = 0;
        const char *log;
        {
            sleep_lock_scope lock(r.timeout);
            if (r.wakeup_event) {
                ws = wakeup_source_register("frz_test");
                unsigned int count;
                KT_EXPECT(t, pm_get_wakeup_count(&count, false));
                KT_EXPECT(t, pm_save_wakeup_count(count));
                __pm_stay_awake(ws);
            }
            ktest_util::capture cap;
            err_user = freeze_processes();
            if (!user_stage) {
                KT_EXPECT_EQ(t, err_user, 0);
                err_kernel = freeze_kernel_threads();
                // User space stays frozen after the kernel threads' failure.
                KT_EXPECT(t, pm_freezing && !pm_nosig_freezing && frozen(bystander.task));
                WAIT_UNTIL(!frozen(kbystander.task));
            } else {
                // Everything is undone after user space's failure.
                KT_EXPECT(t, globals_at_rest());
                WAIT_UNTIL(!frozen(bystander.task));
            }
            log = cap.finish();
            if (!user_stage)
                thaw_processes();
            if (ws) {
                __pm_relax(ws);
                wakeup_source_unregister(ws);
            }
        }
        events_check_enabled = false;
        KT_EXPECT(t, globals_at_rest());

        int err = user_stage ? err_user : err_kernel;
        if (err != -EBUSY)
            ktest_fail(t, __FILE__, __LINE__, "%s: %d, expected -EBUSY", r.what, err);
        if (!strstr(log, r.report))
            ktest_fail(t, __FILE__, __LINE__, "%s: no \"%s\" in the log", r.what, r.report);
        const char *counts = r.busy_wq ? "(0 tasks refusing to freeze, wq_busy=1):" : "(1 tasks refusing to freeze, wq_busy=0):";
        if (r.exact_count && !strstr(log, counts))
            ktest_fail(t, __FILE__, __LINE__, "%s: no \"%s\" in the log", r.what, counts);
        // The refusing task is shown, the frozen bystanders are not.
        if (!r.busy_wq && !strstr(log, r.refuser == body::kthread_refuses ? "frz_kthread" : "frz_user"))
            ktest_fail(t, __FILE__, __LINE__, "%s: the refusing task is not shown", r.what);

        if (r.busy_wq) {
            release = true;
            destroy_workqueue(wq);
        } else {
            finish(refuser);
        }
        finish(bystander);
        finish(kbystander);
    }
}

// A task asleep where the freezer may skip it is neither waited for nor
// reported; it freezes by itself when it wakes while the freeze lasts.
void skipped_sleeper(ktest *t)
{
    static helper h;
    h = {};
    start(h, body::user_skipped, -1);
    WAIT_UNTIL(READ_ONCE(h.task->state) == TASK_UNINTERRUPTIBLE && freezer_should_skip(h.task) &&
               !READ_ONCE(h.task->on_cpu));
    {
        sleep_lock_scope lock(100);
        ktest_util::capture cap;
        KT_EXPECT_EQ(t, freeze_processes(), 0);
        KT_EXPECT(t, strstr(cap.finish(), "Freezing user space processes ... (elapsed ") != nullptr);
        KT_EXPECT(t, !frozen(h.task));
        wake_up_all(&h.wq);
        WAIT_UNTIL(frozen(h.task));
        unsigned r = h.rounds;
        thaw_processes();
        WAIT_UNTIL(h.rounds != r);
    }
    KT_EXPECT(t, globals_at_rest());
    finish(h);
}

} // namespace

KTEST_SUITE(freeze, KTEST_CASE(freezes_every_cpu), KTEST_CASE(failed_attempts), KTEST_CASE(skipped_sleeper));

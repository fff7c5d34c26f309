// Hung tasks: "khungtaskd" wakes every hung_task_timeout_secs seconds and
// reports the tasks that sat in uninterruptible sleep through the whole
// interval without one context switch, which points at a lost wake-up or
// stuck I/O.
//
// The walk holds only the RCU read lock, dropped every HUNG_TASK_BATCHING
// threads; `last_switch_count` is written by this thread alone.
#include <tovix/init.h>
#include <tovix/jiffies.h>
#include <tovix/kstrtox.h>
#include <tovix/kthread.h>
#include <tovix/err.h>
#include <tovix/nmi.h>
#include <tovix/notifier.h>
#include <tovix/panic.h>
#include <tovix/printk.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/sched_task.h>
#include <tovix/string.h>
#include <tovix/sysctl.h>
#include <tovix/timer.h>
#include <tovix/utsname.h>
#include <tovix/x86/nmi.h>

extern "C" {
int sysctl_hung_task_check_count = 32768;
unsigned long sysctl_hung_task_timeout_secs = 120;
int sysctl_hung_task_warnings = 10;
unsigned int sysctl_hung_task_panic;
}

namespace {

// Threads a walk examines between two breaks of its RCU section.
constexpr int HUNG_TASK_BATCHING = 1024;

int did_panic;
int reset_hung_task;
struct task_struct *watchdog_task;

int hung_task_panic_notify(struct notifier_block *, unsigned long, void *)
{
    did_panic = 1;
    return NOTIFY_DONE;
}

struct notifier_block panic_block = {
    .notifier_call = hung_task_panic_notify,
    .next = nullptr,
    .priority = 0,
};

void check_hung_task(struct task_struct *t, unsigned long timeout)
{
    unsigned long switch_count = t->nvcsw + t->nivcsw;

    // A frozen task sleeps uninterruptibly on purpose.
    if (unlikely(t->flags & (PF_FROZEN | PF_FREEZER_SKIP)))
        return;
    // Created and never woken: no progress to compare with.
    if (unlikely(!switch_count))
        return;
    if (switch_count != t->last_switch_count) {
        t->last_switch_count = switch_count;
        return;
    }

    int left = READ_ONCE(sysctl_hung_task_warnings);
    if (!left)
        return;
    if (left > 0)
        WRITE_ONCE(sysctl_hung_task_warnings, left - 1);

    const char *version = init_uts_ns.name.version;
    pr_err("INFO: task %s:%d blocked for more than %ld seconds.\n", t->comm, t->pid, (long)timeout);
    pr_err("      %s %s %.*s\n", print_tainted(), init_uts_ns.name.release, (int)strcspn(version, " "), version);
    pr_err("\"echo 0 > /proc/sys/kernel/hung_task_timeout_secs\" disables this message.\n");
    sched_show_task(t);
    // The report itself is a long busy stretch.
    touch_nmi_watchdog();

    if (sysctl_hung_task_panic) {
        trigger_all_cpu_backtrace();
        panic("hung_task: blocked tasks");
    }
}

// Leaves the RCU section for a moment with both tasks pinned; false when
// either died meanwhile (the walk cannot go on from it).
bool rcu_lock_break(struct task_struct *g, struct task_struct *t)
{
    get_task_struct(g);
    get_task_struct(t);
    rcu_read_unlock();
    cond_resched();
    rcu_read_lock();
    bool can_cont = task_pid(g) && task_pid(t);
    put_task_struct(t);
    put_task_struct(g);
    return can_cont;
}

void check_hung_uninterruptible_tasks(unsigned long timeout)
{
    int max_count = READ_ONCE(sysctl_hung_task_check_count);
    int batch_count = HUNG_TASK_BATCHING;

    // After a death or a panic the report would only bury the first one.
    if (test_taint(TAINT_DIE) || did_panic)
        return;

    rcu_read_lock();
    struct task_struct *g, *t;
    for_each_process(g) {
        for_each_thread(g->signal, t) {
            if (!max_count--)
                goto unlock;
            if (!--batch_count) {
                batch_count = HUNG_TASK_BATCHING;
                if (!rcu_lock_break(g, t))
                    goto unlock;
            }
            // Exactly uninterruptible: killable sleeps are not counted.
            if (READ_ONCE(t->state) == TASK_UNINTERRUPTIBLE)
                check_hung_task(t, timeout);
        }
    }
unlock:
    rcu_read_unlock();
}

long hung_timeout_jiffies(unsigned long timeout)
{
    // 0: sleep until a sysctl write wakes the thread.
    return timeout ? (long)(timeout * HZ) : MAX_SCHEDULE_TIMEOUT;
}

int watchdog(void *)
{
    set_user_nice(current, 0);
    for (;;) {
        unsigned long timeout = READ_ONCE(sysctl_hung_task_timeout_secs);
        // Woken early: the interval changed, start it over.
        while (schedule_timeout_interruptible(hung_timeout_jiffies(timeout)))
            timeout = READ_ONCE(sysctl_hung_task_timeout_secs);
        if (__atomic_exchange_n(&reset_hung_task, 0, __ATOMIC_SEQ_CST))
            continue;
        check_hung_uninterruptible_tasks(timeout);
    }
    return 0;
}

int hung_task_panic_setup(char *str)
{
    sysctl_hung_task_panic = (unsigned int)simple_strtoull(str, nullptr, 0);
    return 1;
}
__setup("hung_task_panic=", hung_task_panic_setup);

int hung_task_init()
{
    atomic_notifier_chain_register(&panic_notifier_list, &panic_block);
    struct task_struct *task = kthread_run(watchdog, nullptr, "khungtaskd");
    if (!IS_ERR(task))
        watchdog_task = task;
    return 0;
}
subsys_initcall(hung_task_init);

} // namespace

extern "C" {

void reset_hung_task_detector(void) { __atomic_store_n(&reset_hung_task, 1, __ATOMIC_SEQ_CST); }

int proc_dohung_task_timeout_secs(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
                                  loff_t *ppos)
{
    int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
    if (ret || !write)
        return ret;
    struct task_struct *task = READ_ONCE(watchdog_task);
    if (task)
        wake_up_process(task);
    return 0;
}

} // extern "C"

// The lockup detector.
//
// Soft lockups: every online CPU has a sampling hrtimer and a SCHED_FIFO 99
// thread, "watchdog/N".  The timer counts its runs and wakes the thread;
// the thread, when it gets the CPU, stamps the time.  A stamp older than
// twice the threshold means nothing else was scheduled on that CPU for that
// long: kernel code loops with preemption disabled.
//
// Hard lockups: a cycle counter overflowing in NMI context checks that
// the sampling timer ran since its last overflow.  Where no PMU counts
// cycles the counter cannot be made: CPU 0 reports that once and every
// CPU keeps the soft detector.
//
// Each CPU checks only itself: the timer is pinned, the thread bound, the
// NMI check reads its own CPU's count.  The touch operations write their
// own CPU's state without a lock; a stale read costs one sampling period.
#include <tovix/bug.h>
#include <tovix/cpu.h>
#include <tovix/cpumask.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/hrtimer.h>
#include <tovix/init.h>
#include <tovix/irqflags.h>
#include <tovix/kstrtox.h>
#include <tovix/module.h>
#include <tovix/mutex.h>
#include <tovix/nmi.h>
#include <tovix/panic.h>
#include <tovix/percpu-alloc.h>
#include <tovix/percpu.h>
#include <tovix/perf_event.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/sched_clock.h>
#include <tovix/sched_task.h>
#include <tovix/smp.h>
#include <tovix/smpboot.h>
#include <tovix/string.h>
#include <tovix/sysctl.h>
#include <tovix/x86/hw_irq.h>
#include <tovix/x86/nmi.h>
#include <tovix/x86/stacktrace.h>
#include <uapi/tovix/sched.h>

extern "C" {
int watchdog_user_enabled = 1;
int watchdog_thresh = 10;
int watchdog_running;
unsigned int softlockup_panic;
int sysctl_softlockup_all_cpu_backtrace;
int hardlockup_panic;
}

namespace {

struct watchdog_cpu {
    // Local clock >> 30 (about seconds) at the thread's last run; 0: touched,
    // the next timer run stamps afresh.
    unsigned long touch_ts;
    struct hrtimer hrtimer;
    unsigned long hrtimer_interrupts;
    unsigned long soft_lockup_hrtimer_cnt;
    bool touch_sync;
    bool soft_warn;
    bool hard_warn;
    bool nmi_touch;
    unsigned long hrtimer_interrupts_saved;
    struct perf_event *ev;
};

DEFINE_PER_CPU(struct watchdog_cpu, wd_cpu);
DEFINE_PER_CPU(struct task_struct *, softlockup_watchdog);

// 2 * thresh / 5 seconds: five samples per soft-lockup window.
u64 sample_period;
long cpu0_err;
// Bit 0: one CPU is dumping every CPU's stack.
unsigned long soft_lockup_nmi_warn;
DEFINE_MUTEX(watchdog_proc_mutex);

// Preemption may be enabled: a task that moves between the read of the
// CPU number and the write touches the CPU it left, which costs that CPU
// at most one sampling period of detection.
struct watchdog_cpu *raw_this_wd() { return per_cpu_ptr(&wd_cpu, (unsigned int)raw_smp_processor_id()); }

unsigned long get_timestamp() { return (unsigned long)(local_clock() >> 30); }

void set_sample_period()
{
    // The soft threshold is twice watchdog_thresh; five timer runs fit in
    // it, so a stuck CPU is seen within a fifth of the window.
    sample_period = (u64)watchdog_thresh * 2 * (NSEC_PER_SEC / 5);
}

void touch_watchdog_now() { WRITE_ONCE(raw_this_wd()->touch_ts, get_timestamp()); }

// Seconds past the soft threshold, or 0.
unsigned long is_softlockup(unsigned long touch_ts)
{
    unsigned long now = get_timestamp();
    if ((long)(now - (touch_ts + 2 * (unsigned long)watchdog_thresh)) > 0)
        return now - touch_ts;
    return 0;
}

enum hrtimer_restart watchdog_timer_fn(struct hrtimer *timer)
{
    struct watchdog_cpu *wd = this_cpu_ptr(&wd_cpu);
    unsigned long touch_ts = READ_ONCE(wd->touch_ts);

    WRITE_ONCE(wd->hrtimer_interrupts, wd->hrtimer_interrupts + 1);
    struct task_struct *thread = this_cpu_read(softlockup_watchdog);
    if (thread)
        wake_up_process(thread);
    hrtimer_forward_now(timer, (ktime_t)sample_period);

    if (touch_ts == 0) {
        if (unlikely(wd->touch_sync)) {
            // The clock stood still (a debugger, a suspended guest): start
            // from a fresh reading rather than a jump.
            wd->touch_sync = false;
            sched_clock_tick();
        }
        touch_watchdog_now();
        return HRTIMER_RESTART;
    }

    unsigned long duration = is_softlockup(touch_ts);
    if (!duration) {
        wd->soft_warn = false;
        return HRTIMER_RESTART;
    }
    if (wd->soft_warn)
        return HRTIMER_RESTART;

    if (sysctl_softlockup_all_cpu_backtrace) {
        // Another CPU is already dumping every CPU, this one included.
        if (__atomic_fetch_or(&soft_lockup_nmi_warn, 1ul, __ATOMIC_ACQUIRE) & 1ul) {
            wd->soft_warn = true;
            return HRTIMER_RESTART;
        }
    }

    printk(KERN_EMERG "BUG: soft lockup - CPU#%d stuck for %us! [%s:%d]\n", raw_smp_processor_id(),
           (unsigned int)duration, current->comm, current->pid);
    print_modules();
    struct pt_regs *regs = get_irq_regs();
    if (regs)
        show_regs(regs);
    else
        dump_stack();

    if (sysctl_softlockup_all_cpu_backtrace) {
        trigger_allbutself_cpu_backtrace();
        __atomic_fetch_and(&soft_lockup_nmi_warn, ~1ul, __ATOMIC_RELEASE);
    }

    if (softlockup_panic)
        panic("softlockup: hung tasks");
    wd->soft_warn = true;
    return HRTIMER_RESTART;
}

// ---- The hard half: the per-CPU cycle counter.

// A pinned cycle counter that overflows every watchdog_thresh seconds of
// busy CPU; created disabled, enabled once stored.
constinit struct perf_event_attr wd_hw_attr = [] {
    struct perf_event_attr attr = {};
    attr.type = PERF_TYPE_HARDWARE;
    attr.config = PERF_COUNT_HW_CPU_CYCLES;
    attr.size = sizeof(struct perf_event_attr);
    attr.pinned = 1;
    attr.disabled = 1;
    return attr;
}();

struct perf_event *create_nmi_counter(unsigned int cpu)
{
    struct perf_event_attr *wd_attr = &wd_hw_attr;
    wd_attr->sample_period = hw_nmi_get_sample_period(watchdog_thresh);
    return perf_event_create_kernel_counter(wd_attr, (int)cpu, nullptr, watchdog_overflow_callback, nullptr);
}

int watchdog_nmi_enable(unsigned int cpu)
{
    struct watchdog_cpu *wd = per_cpu_ptr(&wd_cpu, cpu);
    if (wd->ev) {
        perf_event_enable(wd->ev);
        return 0;
    }
    struct perf_event *event = create_nmi_counter(cpu);
    if (cpu == 0)
        cpu0_err = IS_ERR(event) ? PTR_ERR(event) : 0;
    if (!IS_ERR(event)) {
        if (cpu == 0 || cpu0_err)
            pr_info("NMI watchdog: enabled on all CPUs, permanently consumes one hw-PMU counter.\n");
        wd->ev = event;
        perf_event_enable(event);
        return 0;
    }
    long err = PTR_ERR(event);
    // The other CPUs fail the way CPU 0 did: once is enough.
    if (cpu > 0 && err == cpu0_err)
        return (int)err;
    if (err == -EOPNOTSUPP)
        pr_info("NMI watchdog: disabled (cpu%i): not supported (no LAPIC?)\n", cpu);
    else if (err == -ENOENT)
        pr_warn("NMI watchdog: disabled (cpu%i): hardware events not enabled\n", cpu);
    else
        pr_err("NMI watchdog: disabled (cpu%i): unable to create perf event: %ld\n", cpu, err);
    return (int)err;
}

void watchdog_nmi_disable(unsigned int cpu)
{
    struct watchdog_cpu *wd = per_cpu_ptr(&wd_cpu, cpu);
    struct perf_event *event = wd->ev;
    if (event) {
        perf_event_disable(event);
        wd->ev = nullptr;
        perf_event_release_kernel(event);
    }
}

// ---- The per-CPU threads.

int watchdog_should_run(unsigned int cpu)
{
    struct watchdog_cpu *wd = per_cpu_ptr(&wd_cpu, cpu);
    return READ_ONCE(wd->hrtimer_interrupts) != wd->soft_lockup_hrtimer_cnt;
}

void watchdog_thread_fn(unsigned int cpu)
{
    struct watchdog_cpu *wd = per_cpu_ptr(&wd_cpu, cpu);
    wd->soft_lockup_hrtimer_cnt = READ_ONCE(wd->hrtimer_interrupts);
    touch_watchdog_now();
}

void watchdog_set_prio(int policy, int prio)
{
    struct sched_param param = {.sched_priority = prio};
    sched_setscheduler(current, policy, &param);
}

void watchdog_enable(unsigned int cpu)
{
    struct watchdog_cpu *wd = per_cpu_ptr(&wd_cpu, cpu);
    hrtimer_init(&wd->hrtimer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    wd->hrtimer.function = watchdog_timer_fn;
    watchdog_nmi_enable(cpu);
    // Pinned: the timer checks the CPU it runs on.
    hrtimer_start(&wd->hrtimer, (ktime_t)sample_period, HRTIMER_MODE_REL_PINNED);
    watchdog_set_prio(SCHED_FIFO, MAX_RT_PRIO - 1);
    touch_watchdog_now();
}

void watchdog_disable(unsigned int cpu)
{
    struct watchdog_cpu *wd = per_cpu_ptr(&wd_cpu, cpu);
    watchdog_set_prio(SCHED_NORMAL, 0);
    hrtimer_cancel(&wd->hrtimer);
    watchdog_nmi_disable(cpu);
}

void watchdog_cleanup(unsigned int cpu, bool online)
{
    (void)online;
    watchdog_disable(cpu);
}

struct smp_hotplug_thread watchdog_threads = {
    .store = &softlockup_watchdog,
    .list = {},
    .thread_should_run = watchdog_should_run,
    .thread_fn = watchdog_thread_fn,
    .create = nullptr,
    .setup = watchdog_enable,
    .cleanup = watchdog_cleanup,
    .park = watchdog_disable,
    .unpark = watchdog_enable,
    .pre_unpark = nullptr,
    .selfparking = false,
    .thread_comm = "watchdog/%u",
};

int watchdog_enable_all_cpus()
{
    if (watchdog_running)
        return 0;
    int err = smpboot_register_percpu_thread(&watchdog_threads);
    if (err) {
        pr_err("NMI watchdog: Failed to create watchdog threads, disabled\n");
        return err;
    }
    watchdog_running = 1;
    return 0;
}

void watchdog_disable_all_cpus()
{
    if (watchdog_running) {
        watchdog_running = 0;
        smpboot_unregister_percpu_thread(&watchdog_threads);
    }
}

// On each CPU in turn: the timer starts over with the new period (if it
// was queued) and the counter is made anew for the new threshold.
void restart_watchdog_hrtimer(void *)
{
    struct watchdog_cpu *wd = this_cpu_ptr(&wd_cpu);
    if (hrtimer_try_to_cancel(&wd->hrtimer) == 1)
        hrtimer_start(&wd->hrtimer, (ktime_t)sample_period, HRTIMER_MODE_REL_PINNED);
}

void update_watchdog_all_cpus()
{
    get_online_cpus();
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        watchdog_nmi_disable(cpu);
        struct cpumask one = {};
        cpumask_set_cpu(cpu, &one);
        on_each_cpu_mask(&one, restart_watchdog_hrtimer, nullptr, true);
        watchdog_nmi_enable(cpu);
    }
    put_online_cpus();
}

// ---- Boot options.

int nowatchdog_setup(char *)
{
    watchdog_user_enabled = 0;
    return 1;
}
__setup("nowatchdog", nowatchdog_setup);
int nosoftlockup_setup(char *str) { return nowatchdog_setup(str); }
__setup("nosoftlockup", nosoftlockup_setup);

int softlockup_panic_setup(char *str)
{
    unsigned long long v = simple_strtoull(str, nullptr, 0);
    softlockup_panic = (unsigned int)v;
    return 1;
}
__setup("softlockup_panic=", softlockup_panic_setup);

int softlockup_all_cpu_backtrace_setup(char *str)
{
    sysctl_softlockup_all_cpu_backtrace = !!simple_strtoull(str, nullptr, 0);
    return 1;
}
__setup("softlockup_all_cpu_backtrace=", softlockup_all_cpu_backtrace_setup);

int hardlockup_panic_setup(char *str)
{
    if (!strncmp(str, "panic", 5))
        hardlockup_panic = 1;
    else if (!strncmp(str, "nopanic", 7))
        hardlockup_panic = 0;
    else if (!strncmp(str, "0", 1))
        watchdog_user_enabled = 0;
    return 1;
}
__setup("nmi_watchdog=", hardlockup_panic_setup);

} // namespace

extern "C" {

void touch_softlockup_watchdog(void) { WRITE_ONCE(raw_this_wd()->touch_ts, 0ul); }

void touch_softlockup_watchdog_sync(void)
{
    struct watchdog_cpu *wd = raw_this_wd();
    wd->touch_sync = true;
    WRITE_ONCE(wd->touch_ts, 0ul);
}

void touch_all_softlockup_watchdogs(void)
{
    // Every CPU's, not only the online ones: a CPU coming up starts clean.
    unsigned int cpu;
    for_each_possible_cpu(cpu)
        WRITE_ONCE(per_cpu_ptr(&wd_cpu, cpu)->touch_ts, 0ul);
}

void touch_nmi_watchdog(void)
{
    WRITE_ONCE(raw_this_wd()->nmi_touch, true);
    touch_softlockup_watchdog();
}

void watchdog_overflow_callback(struct perf_event *event, struct perf_sample_data *data, struct pt_regs *regs)
{
    // The lockup check must never be throttled away.
    if (event)
        event->hw.interrupts = 0;
    (void)data;
    (void)regs;
    struct watchdog_cpu *wd = this_cpu_ptr(&wd_cpu);
    if (READ_ONCE(wd->nmi_touch)) {
        WRITE_ONCE(wd->nmi_touch, false);
        return;
    }
    unsigned long hrint = READ_ONCE(wd->hrtimer_interrupts);
    if (hrint != wd->hrtimer_interrupts_saved) {
        wd->hrtimer_interrupts_saved = hrint;
        wd->hard_warn = false;
        return;
    }
    // No sampling-timer run during a whole counter period: interrupts
    // are off on this CPU.
    if (wd->hard_warn)
        return;
    int cpu = raw_smp_processor_id();
    if (hardlockup_panic)
        panic("Watchdog detected hard LOCKUP on cpu %d", cpu);
    WARN(1, "Watchdog detected hard LOCKUP on cpu %d", cpu);
    wd->hard_warn = true;
}

int proc_dowatchdog(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
    mutex_lock(&watchdog_proc_mutex);
    int old_thresh = watchdog_thresh;
    int old_enabled = watchdog_user_enabled;
    int err = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (err || !write)
        goto out;

    set_sample_period();
    if (watchdog_user_enabled && watchdog_thresh) {
        if (!watchdog_running) {
            err = watchdog_enable_all_cpus();
            if (err) {
                watchdog_thresh = old_thresh;
                watchdog_user_enabled = old_enabled;
                set_sample_period();
            }
        } else if (watchdog_thresh != old_thresh) {
            update_watchdog_all_cpus();
        }
    } else {
        watchdog_disable_all_cpus();
    }
out:
    mutex_unlock(&watchdog_proc_mutex);
    return err;
}

void lockup_detector_init(void)
{
    set_sample_period();
    if (watchdog_user_enabled)
        watchdog_enable_all_cpus();
}

} // extern "C"

// The timer wheel: one tvec_base per CPU, run from the TIMER soft
// interrupt, and the tick side that raises it.  The bookkeeping of filing,
// cascading and the next-event search is in timer_wheel.cpp; here are the
// locks, the CPUs and the callbacks.
//
// A base's lock is always taken with interrupts disabled; callbacks run
// without it.  A timer whose callback is running never moves to another
// base, which is what lets try_to_del_timer_sync see it through
// `running_timer`.
#include <tovix/bug.h>
#include <tovix/cpu.h>
#include <tovix/export.h>
#include <tovix/hrtimer.h>
#include <tovix/interrupt.h>
#include <tovix/irq_work.h>
#include <tovix/not_built.h>
#include <tovix/notifier.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/percpu-alloc.h>
#include <tovix/posix-timers.h>
#include <tovix/percpu.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/rcutree.h>
#include <tovix/kernel_stat.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/smp.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/tick.h>
#include <tovix/time.h>
#include <tovix/timer.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/ptrace.h>

#include "timer_wheel.h"

extern "C" void scheduler_tick(void);

namespace {

struct tvec_base boot_tvec_bases;
bool boot_done;
DEFINE_PER_CPU(struct tvec_base *, tvec_bases);
DEFINE_PER_CPU(bool, tvec_base_done);

inline u32 now_jiffies(void) { return (u32)jiffies; }

inline tvec_base *base_pointer(tvec_base *tagged)
{
    return reinterpret_cast<tvec_base *>(reinterpret_cast<uintptr_t>(tagged) & ~TIMER_FLAG_MASK);
}
inline unsigned long base_flags(tvec_base *tagged)
{
    return reinterpret_cast<uintptr_t>(tagged) & TIMER_FLAG_MASK;
}
inline tvec_base *tag_base(tvec_base *base, unsigned long flags)
{
    return reinterpret_cast<tvec_base *>(reinterpret_cast<uintptr_t>(base) | flags);
}
inline bool irqsafe(timer_list *timer) { return base_flags(timer->base) & TIMER_IRQSAFE; }

// Locks the base the timer is on now, following it while it moves.
tvec_base *lock_timer_base(timer_list *timer, unsigned long *flags)
{
    for (;;) {
        tvec_base *prelock = READ_ONCE(timer->base);
        tvec_base *base = base_pointer(prelock);
        if (base) {
            spin_lock_irqsave(&base->lock, *flags);
            if (READ_ONCE(timer->base) == prelock)
                return base;
            spin_unlock_irqrestore(&base->lock, *flags);
        }
        cpu_relax();
    }
}

int __mod_timer(timer_list *timer, u32 expires, bool pending_only, bool pinned)
{
    if (timer_stats_active)
        __timer_stats_timer_set_start_info(timer, __builtin_return_address(0));
    BUG_ON(!timer->function);
    unsigned long flags;
    tvec_base *base = lock_timer_base(timer, &flags);
    int ret = timer_wheel::detach_if_pending(timer, base, false, now_jiffies());
    if (!ret && pending_only) {
        spin_unlock_irqrestore(&base->lock, flags);
        return 0;
    }

    int cpu = get_nohz_timer_target(pinned);
    tvec_base *new_base = per_cpu(tvec_bases, cpu);
    if (base != new_base && base->running_timer != timer) {
        // Nobody may lock the timer through its old base meanwhile.
        unsigned long tflags = base_flags(timer->base);
        timer->base = tag_base(nullptr, tflags);
        spin_unlock(&base->lock);
        base = new_base;
        spin_lock(&base->lock);
        timer->base = tag_base(base, tflags);
    }
    timer->expires = expires;
    timer_wheel::add_timer(base, timer, now_jiffies());
    spin_unlock_irqrestore(&base->lock, flags);
    return ret;
}

void call_timer_fn(timer_list *timer, void (*fn)(unsigned long), unsigned long data)
{
    int count = preempt_count_raw();
    fn(data);
    int after = preempt_count_raw();
    if ((count ^ after) & 0x7fffffff) {
        WARN_ONCE(1, "timer: %pF preempt leak: %08x -> %08x\n", (void *)fn, count, after);
        this_cpu_write(__preempt_count, count);
    }
    (void)timer;
}

void __run_timers(tvec_base *base)
{
    spin_lock_irq(&base->lock);
    if (!base->all_timers) {
        base->timer_jiffies = now_jiffies();
        spin_unlock_irq(&base->lock);
        return;
    }
    list_head due;
    INIT_LIST_HEAD(&due);
    while (timer_wheel::take_next_jiffy(base, now_jiffies(), &due)) {
        while (!list_empty(&due)) {
            timer_list *timer = list_first_entry(&due, timer_list, entry);
            void (*fn)(unsigned long) = timer->function;
            unsigned long data = timer->data;
            bool safe = irqsafe(timer);
            if (timer->start_site)
                timer_stats_update_stats(timer, timer->start_pid, timer->start_site, (void *)fn,
                                         timer->start_comm, base_flags(timer->base) & TIMER_DEFERRABLE);
            base->running_timer = timer;
            timer_wheel::detach_if_pending(timer, base, true, now_jiffies());
            if (safe) {
                spin_unlock(&base->lock);
                call_timer_fn(timer, fn, data);
                spin_lock(&base->lock);
            } else {
                spin_unlock_irq(&base->lock);
                call_timer_fn(timer, fn, data);
                spin_lock_irq(&base->lock);
            }
        }
    }
    base->running_timer = nullptr;
    spin_unlock_irq(&base->lock);
}

void run_timer_softirq(struct softirq_action *)
{
    tvec_base *base = this_cpu_read(tvec_bases);
    hrtimer_run_pending();
    if ((s32)(now_jiffies() - base->timer_jiffies) >= 0)
        __run_timers(base);
}

int init_timers_cpu(int cpu)
{
    tvec_base *base;
    if (!per_cpu(tvec_base_done, cpu)) {
        if (!boot_done) {
            boot_done = true;
            base = &boot_tvec_bases;
        } else {
            base = static_cast<tvec_base *>(kzalloc(sizeof(*base), GFP_KERNEL_CTX));
            if (!base)
                return -ENOMEM;
            // The two low bits of `base` carry the timer's flags.
            if (WARN_ON(reinterpret_cast<uintptr_t>(base) & TIMER_FLAG_MASK)) {
                kfree(base);
                return -ENOMEM;
            }
        }
        spin_lock_init(&base->lock);
        per_cpu(tvec_bases, cpu) = base;
        per_cpu(tvec_base_done, cpu) = true;
    } else {
        base = per_cpu(tvec_bases, cpu);
    }
    timer_wheel::init_base(base, now_jiffies());
    return 0;
}

void migrate_timer_list(tvec_base *new_base, list_head *head)
{
    while (!list_empty(head)) {
        timer_list *timer = list_first_entry(head, timer_list, entry);
        // The counters of the dead base no longer matter.
        __list_del(timer->entry.prev, timer->entry.next);
        timer->entry.prev = reinterpret_cast<list_head *>(TIMER_ENTRY_POISON);
        timer->base = tag_base(new_base, base_flags(timer->base));
        timer_wheel::add_timer(new_base, timer, now_jiffies());
    }
}

void migrate_timers(int cpu)
{
    BUG_ON(cpu_online(cpu));
    tvec_base *old_base = per_cpu(tvec_bases, cpu);
    preempt_disable();
    tvec_base *new_base = this_cpu_read(tvec_bases);
    // The live CPU's lock first, then the dead one's.
    spin_lock_irq(&new_base->lock);
    spin_lock(&old_base->lock);
    BUG_ON(old_base->running_timer);
    for (auto &l : old_base->tv1.vec)
        migrate_timer_list(new_base, &l);
    for (int i = 0; i < TVN_SIZE; i++) {
        migrate_timer_list(new_base, &old_base->tv2.vec[i]);
        migrate_timer_list(new_base, &old_base->tv3.vec[i]);
        migrate_timer_list(new_base, &old_base->tv4.vec[i]);
        migrate_timer_list(new_base, &old_base->tv5.vec[i]);
    }
    spin_unlock(&old_base->lock);
    spin_unlock_irq(&new_base->lock);
    preempt_enable();
}

int timer_cpu_notify(struct notifier_block *, unsigned long action, void *hcpu)
{
    int cpu = (int)(uintptr_t)hcpu;
    switch (action) {
    case CPU_UP_PREPARE:
    case CPU_UP_PREPARE_FROZEN:
        if (init_timers_cpu(cpu) < 0)
            return notifier_from_errno(-ENOMEM);
        break;
    case CPU_DEAD:
    case CPU_DEAD_FROZEN:
        migrate_timers(cpu);
        break;
    default:
        break;
    }
    return NOTIFY_OK;
}

struct notifier_block timers_nb = {
    .notifier_call = timer_cpu_notify,
    .next = nullptr,
    .priority = 0,
};

u32 round_common(unsigned long j, int cpu, bool force_up)
{
    return timer_wheel::round_jiffies_common((u32)j, cpu, force_up, now_jiffies());
}

u32 round_relative(unsigned long j, int cpu, bool force_up)
{
    u32 j0 = now_jiffies();
    return timer_wheel::round_jiffies_common(j0 + (u32)j, cpu, force_up, j0) - j0;
}

// The next high-resolution event, in jiffies, against the wheel's.
u32 cmp_next_hrtimer_event(u32 now, u32 expires)
{
    ktime_t d = hrtimer_get_next_event();
    if (d == KTIME_MAX)
        return expires;
    if (d <= 0)
        return now + 1;
    struct timespec ts = ktime_to_timespec(d);
    unsigned long delta = timespec_to_jiffies(&ts);
    u32 candidate;
    if (delta > NEXT_TIMER_MAX_DELTA)
        candidate = now + NEXT_TIMER_MAX_DELTA;
    else if (!delta)
        candidate = now + 1;
    else
        candidate = now + (u32)delta;
    return (s32)(candidate - expires) < 0 ? candidate : expires;
}

} // namespace

extern "C" {

void init_timer_key(struct timer_list *timer, unsigned int flags, const char *, void *)
{
    timer->entry.next = nullptr;
    timer->base = tag_base(this_cpu_read(tvec_bases), flags & TIMER_FLAG_MASK);
    timer->slack = -1;
    timer->start_site = nullptr;
    timer->start_pid = -1;
    memset(timer->start_comm, 0, sizeof(timer->start_comm));
}
EXPORT_SYMBOL(init_timer_key);

int mod_timer(struct timer_list *timer, unsigned long expires)
{
    u32 e = timer_wheel::apply_slack(timer, (u32)expires, now_jiffies());
    // Re-arming at the same time is common; it needs no lock.
    if (timer_pending(timer) && timer->expires == e)
        return 1;
    return __mod_timer(timer, e, false, false);
}
EXPORT_SYMBOL(mod_timer);

int mod_timer_pending(struct timer_list *timer, unsigned long expires)
{
    return __mod_timer(timer, (u32)expires, true, false);
}

int mod_timer_pinned(struct timer_list *timer, unsigned long expires)
{
    if (timer_pending(timer) && timer->expires == (u32)expires)
        return 1;
    return __mod_timer(timer, (u32)expires, false, true);
}

void add_timer(struct timer_list *timer)
{
    BUG_ON(timer_pending(timer));
    mod_timer(timer, timer->expires);
}

void add_timer_on(struct timer_list *timer, int cpu)
{
    tvec_base *base = per_cpu(tvec_bases, cpu);
    if (timer_stats_active)
        __timer_stats_timer_set_start_info(timer, __builtin_return_address(0));
    BUG_ON(timer_pending(timer) || !timer->function);
    unsigned long flags;
    spin_lock_irqsave(&base->lock, flags);
    timer->base = tag_base(base, base_flags(timer->base));
    timer_wheel::add_timer(base, timer, now_jiffies());
    if (!timer_wheel::is_deferrable(timer))
        wake_up_nohz_cpu(cpu);
    spin_unlock_irqrestore(&base->lock, flags);
}

int del_timer(struct timer_list *timer)
{
    timer->start_site = nullptr;
    if (!timer_pending(timer))
        return 0;
    unsigned long flags;
    tvec_base *base = lock_timer_base(timer, &flags);
    int ret = timer_wheel::detach_if_pending(timer, base, true, now_jiffies());
    spin_unlock_irqrestore(&base->lock, flags);
    return ret;
}

int try_to_del_timer_sync(struct timer_list *timer)
{
    unsigned long flags;
    tvec_base *base = lock_timer_base(timer, &flags);
    int ret = -1;
    if (base->running_timer != timer) {
        timer->start_site = nullptr;
        ret = timer_wheel::detach_if_pending(timer, base, true, now_jiffies());
    }
    spin_unlock_irqrestore(&base->lock, flags);
    return ret;
}

int del_timer_sync(struct timer_list *timer)
{
    // An interrupt could have arrived while the callback ran on this CPU:
    // waiting for it there would never end.
    WARN_ON(in_irq() && !irqsafe(timer));
    for (;;) {
        int ret = try_to_del_timer_sync(timer);
        if (ret >= 0)
            return ret;
        cpu_relax();
    }
}
EXPORT_SYMBOL(del_timer_sync);

void set_timer_slack(struct timer_list *timer, int slack_hz) { timer->slack = slack_hz; }

void __timer_stats_timer_set_start_info(struct timer_list *timer, void *addr)
{
    if (timer->start_site)
        return;
    timer->start_site = addr;
    memcpy(timer->start_comm, current->comm, sizeof(timer->start_comm));
    timer->start_pid = current->pid;
}

unsigned long __round_jiffies(unsigned long j, int cpu) { return round_common(j, cpu, false); }
unsigned long __round_jiffies_relative(unsigned long j, int cpu) { return round_relative(j, cpu, false); }
unsigned long round_jiffies(unsigned long j) { return round_common(j, raw_smp_processor_id(), false); }
unsigned long round_jiffies_relative(unsigned long j) { return round_relative(j, raw_smp_processor_id(), false); }
unsigned long __round_jiffies_up(unsigned long j, int cpu) { return round_common(j, cpu, true); }
unsigned long __round_jiffies_up_relative(unsigned long j, int cpu) { return round_relative(j, cpu, true); }
unsigned long round_jiffies_up(unsigned long j) { return round_common(j, raw_smp_processor_id(), true); }
unsigned long round_jiffies_up_relative(unsigned long j)
{
    return round_relative(j, raw_smp_processor_id(), true);
}

// Arms a timer with an exact expiry for the sleeps: no slack, may move to a
// busy CPU.
int __mod_timer_for_sleep(struct timer_list *timer, unsigned long expires)
{
    return __mod_timer(timer, (u32)expires, false, false);
}

void run_local_timers(void)
{
    hrtimer_run_queues();
    raise_softirq(TIMER_SOFTIRQ);
}

void update_process_times(int user_tick)
{
    int cpu = raw_smp_processor_id();
    account_process_tick(current, user_tick);
    run_local_timers();
    rcu_check_callbacks(cpu, user_tick);
    if (in_irq())
        irq_work_run();
    scheduler_tick();
    run_posix_cpu_timers(current);
}

// The root domain's tick.  The pipeline logged the tick with the root
// stage's state in bit 9 of the saved flags: a tick that arrived while the
// root domain was stalled is not charged and does not run the scheduler.
void update_root_process_times(struct pt_regs *regs)
{
    int user_tick = (regs->cs & 3) == 3;
    if (regs->flags & X86_EFLAGS_IF_BIT) {
        update_process_times(user_tick);
        return;
    }
    hrtimer_run_queues();
    raise_softirq(TIMER_SOFTIRQ);
    rcu_check_callbacks(raw_smp_processor_id(), user_tick);
    run_posix_cpu_timers(current);
}

unsigned long get_next_timer_interrupt(unsigned long now_arg)
{
    u32 now = (u32)now_arg;
    if (!cpu_online(raw_smp_processor_id()))
        return now + NEXT_TIMER_MAX_DELTA;
    tvec_base *base = this_cpu_read(tvec_bases);
    u32 expires;
    spin_lock(&base->lock);
    if (base->active_timers) {
        if ((s32)(base->next_timer - base->timer_jiffies) <= 0)
            base->next_timer = timer_wheel::next_timer_interrupt(base);
        expires = base->next_timer;
    } else {
        expires = now + NEXT_TIMER_MAX_DELTA;
    }
    spin_unlock(&base->lock);
    if ((s32)(expires - now) <= 0)
        return now;
    return cmp_next_hrtimer_event(now, expires);
}

void init_timers(void)
{
    int err = timer_cpu_notify(&timers_nb, CPU_UP_PREPARE, (void *)(uintptr_t)raw_smp_processor_id());
    BUG_ON(err != NOTIFY_OK);
    init_timer_stats();
    register_cpu_notifier(&timers_nb);
    open_softirq(TIMER_SOFTIRQ, run_timer_softirq);
}

} // extern "C"

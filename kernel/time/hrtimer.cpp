// High-resolution timers: four time-ordered queues per CPU, and the
// nanosecond sleeps on top of them.
//
// A CPU starts in low-resolution mode: its timers run from the tick at
// jiffy granularity (a base's `resolution` is one jiffy).  Once the tick
// code finds a one-shot device and a clock source valid for high
// resolution, the TIMER soft interrupt switches the CPU over for good: the
// device is programmed for the earliest expiry (`expires_next`) and
// hrtimer_interrupt runs the timers; the tick itself becomes an hrtimer.
//
// The CPU base's lock is taken with interrupts disabled and guards all
// four queues; callbacks run without it.  A timer whose callback runs is
// never moved to another CPU, so cancelling it only has to wait.
#include <tovix/workqueue.h>
#include <tovix/bug.h>
#include <tovix/cpu.h>
#include <tovix/clockchips.h>
#include <tovix/errno.h>
#include <tovix/freezer.h>
#include <tovix/hrtimer.h>
#include <tovix/init.h>
#include <tovix/interrupt.h>
#include <tovix/notifier.h>
#include <tovix/percpu-alloc.h>
#include <tovix/percpu.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/smp.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/tick.h>
#include <tovix/time.h>
#include <tovix/timekeeping.h>
#include <tovix/timer.h>
#include <tovix/timerfd.h>
#include <tovix/uaccess.h>
#include <tovix/x86/processor.h>

#include "../locking/sched_calls.h"

// Global for /proc/timer_list's dump.
DEFINE_PER_CPU(struct hrtimer_cpu_base, hrtimer_bases);

namespace {

// "highres=off" keeps every CPU in low resolution even once a one-shot
// device could take it further.
int hrtimer_hres_enabled = 1;

struct base_def {
    clockid_t clockid;
    ktime_t (*get_time)(void);
};
const base_def base_defs[HRTIMER_MAX_CLOCK_BASES] = {
    {CLOCK_MONOTONIC, ktime_get},
    {CLOCK_REALTIME, ktime_get_real},
    {CLOCK_BOOTTIME, ktime_get_boottime},
    {CLOCK_TAI, ktime_get_clocktai},
};

int hrtimer_clockid_to_base(clockid_t clock_id)
{
    switch (clock_id) {
    case CLOCK_REALTIME:
        return HRTIMER_BASE_REALTIME;
    case CLOCK_BOOTTIME:
        return HRTIMER_BASE_BOOTTIME;
    case CLOCK_TAI:
        return HRTIMER_BASE_TAI;
    default:
        return HRTIMER_BASE_MONOTONIC;
    }
}

inline bool hrtimer_hres_active(void) { return this_cpu_read(hrtimer_bases.hres_active); }

// Locks the CPU base the timer is on now, following it while it moves.
hrtimer_clock_base *lock_hrtimer_base(const hrtimer *timer, unsigned long *flags)
{
    for (;;) {
        hrtimer_clock_base *base = READ_ONCE(timer->base);
        if (base) {
            raw_spin_lock_irqsave(&base->cpu_base->lock, *flags);
            if (base == READ_ONCE(timer->base))
                return base;
            raw_spin_unlock_irqrestore(&base->cpu_base->lock, *flags);
        }
        cpu_relax();
    }
}

// True when the timer became the earliest of its queue.
bool enqueue_hrtimer(hrtimer *timer, hrtimer_clock_base *base)
{
    timerqueue_add(&base->active, &timer->node);
    base->cpu_base->active_bases |= 1u << base->index;
    timer->state |= HRTIMER_STATE_ENQUEUED;
    return timerqueue_getnext(&base->active) == &timer->node;
}

// The earliest expiry over the four queues, as monotonic time; programs
// the device with it (forced) unless an interrupt just gave up.
void hrtimer_force_reprogram(hrtimer_cpu_base *cpu_base, bool skip_equal)
{
    ktime_t expires_next = KTIME_MAX;
    for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
        hrtimer_clock_base *base = &cpu_base->clock_base[i];
        timerqueue_node *next = timerqueue_getnext(&base->active);
        if (!next)
            continue;
        hrtimer *timer = container_of(next, hrtimer, node);
        ktime_t expires = hrtimer_get_expires(timer) - base->offset;
        // A realtime timer set before the epoch of the monotonic clock.
        if (expires < 0)
            expires = 0;
        if (expires < expires_next)
            expires_next = expires;
    }
    if (skip_equal && expires_next == cpu_base->expires_next)
        return;
    cpu_base->expires_next = expires_next;
    if (cpu_base->hang_detected || expires_next == KTIME_MAX)
        return;
    tick_program_event(expires_next, 1);
}

// A new earliest timer on this CPU: program the device for it.  Nonzero
// when its time has already passed (it then runs from the soft interrupt).
int hrtimer_reprogram(hrtimer *timer, hrtimer_clock_base *base)
{
    hrtimer_cpu_base *cpu_base = this_cpu_ptr(&hrtimer_bases);
    ktime_t expires = hrtimer_get_expires(timer) - base->offset;
    WARN_ON_ONCE(hrtimer_get_expires(timer) < 0);
    // The interrupt or soft interrupt running it programs the device after.
    if (hrtimer_callback_running(timer))
        return 0;
    if (expires < 0)
        return -ETIME;
    if (expires >= cpu_base->expires_next || cpu_base->hang_detected)
        return 0;
    // tick_program_event's body: every new earliest timer comes here.
    int res = clockevents_program_event(this_cpu_ptr(&tick_cpu_device)->evtdev, expires, false);
    if (res) {
        // Refused as too late, the device was written all the same: the
        // event it held for expires_next is gone.  Fire it at once instead,
        // so the interrupt runs this timer and programs the next; left
        // alone, nothing would come until an unrelated interrupt.
        tick_program_event(expires, 1);
    }
    cpu_base->expires_next = expires;
    return 0;
}

// The monotonic time, with the other clocks' offsets brought up to date.
ktime_t hrtimer_update_base(hrtimer_cpu_base *cpu_base)
{
    ktime_t *offs_real = &cpu_base->clock_base[HRTIMER_BASE_REALTIME].offset;
    ktime_t *offs_boot = &cpu_base->clock_base[HRTIMER_BASE_BOOTTIME].offset;
    ktime_t *offs_tai = &cpu_base->clock_base[HRTIMER_BASE_TAI].offset;
    return ktime_get_update_offsets(offs_real, offs_boot, offs_tai);
}

// Removing the timer the device waits for reprograms it for the next one.
// In line in a restart's removal (below).
__always_inline void __remove_hrtimer_inline(hrtimer *timer, hrtimer_clock_base *base, unsigned long newstate,
                                             bool reprogram)
{
    if (timer->state & HRTIMER_STATE_ENQUEUED) {
        timerqueue_node *first = timerqueue_getnext(&base->active);
        timerqueue_del(&base->active, &timer->node);
        if (first == &timer->node && reprogram && hrtimer_hres_active()) {
            ktime_t expires = hrtimer_get_expires(timer) - base->offset;
            if (base->cpu_base->expires_next == expires)
                hrtimer_force_reprogram(base->cpu_base, true);
        }
        if (!timerqueue_getnext(&base->active))
            base->cpu_base->active_bases &= ~(1u << base->index);
    }
    timer->state = newstate;
}

void __remove_hrtimer(hrtimer *timer, hrtimer_clock_base *base, unsigned long newstate, bool reprogram)
{
    __remove_hrtimer_inline(timer, base, newstate, reprogram);
}

// Removal for a restart or a cancel: keeps the callback-running bit.
__always_inline bool remove_hrtimer(hrtimer *timer, hrtimer_clock_base *base)
{
    if (!hrtimer_is_queued(timer))
        return false;
    timer->start_site = nullptr;
    bool reprogram = base->cpu_base == this_cpu_ptr(&hrtimer_bases);
    __remove_hrtimer_inline(timer, base, timer->state & HRTIMER_STATE_CALLBACK, reprogram);
    return true;
}

// Only a CPU in high-resolution mode has an expiry another CPU could miss.
bool hrtimer_check_target(hrtimer *timer, hrtimer_clock_base *new_base)
{
    if (!new_base->cpu_base->hres_active)
        return false;
    return hrtimer_get_expires(timer) - new_base->offset <= new_base->cpu_base->expires_next;
}

// Moves the timer to the busy CPU's base of the same clock, unless its
// callback runs here (it must not move then).  Called and returns locked.
hrtimer_clock_base *switch_hrtimer_base(hrtimer *timer, hrtimer_clock_base *base, bool pinned)
{
    // Pinned and already here (the tick's restart): the target is the
    // base it is on.
    if (pinned && base->cpu_base == this_cpu_ptr(&hrtimer_bases))
        return base;
    int this_cpu = raw_smp_processor_id();
    // A pinned timer's target is this CPU whatever the idle state.
    int cpu = pinned ? this_cpu : get_nohz_timer_target(pinned);
    int index = base->index;
again:
    hrtimer_cpu_base *new_cpu_base = &per_cpu(hrtimer_bases, cpu);
    hrtimer_clock_base *new_base = &new_cpu_base->clock_base[index];
    if (base != new_base) {
        if (hrtimer_callback_running(timer))
            return base;
        // Nobody may lock the timer through its old base meanwhile.
        timer->base = nullptr;
        raw_spin_unlock(&base->cpu_base->lock);
        raw_spin_lock(&new_base->cpu_base->lock);
        if (cpu != this_cpu && hrtimer_check_target(timer, new_base)) {
            cpu = this_cpu;
            raw_spin_unlock(&new_base->cpu_base->lock);
            raw_spin_lock(&base->cpu_base->lock);
            timer->base = base;
            goto again;
        }
        timer->base = new_base;
    } else if (cpu != this_cpu && hrtimer_check_target(timer, new_base)) {
        cpu = this_cpu;
        goto again;
    }
    return new_base;
}

void timer_stats_hrtimer_set_start_info(hrtimer *timer, void *site)
{
    if (timer->start_site)
        return;
    timer->start_site = site;
    // Every restart records it again: copied as the four words it is
    // rather than through a call.
    static_assert(sizeof(timer->start_comm) == 16 && sizeof(current->comm) >= 16);
    __builtin_memcpy(timer->start_comm, current->comm, 16);
    timer->start_pid = current->pid;
}

// CPU base locked, interrupts disabled.
void __run_hrtimer(hrtimer *timer)
{
    WARN_ON(!irqs_disabled());
    hrtimer_clock_base *base = timer->base;
    hrtimer_cpu_base *cpu_base = base->cpu_base;
    __remove_hrtimer(timer, base, HRTIMER_STATE_CALLBACK, false);
    enum hrtimer_restart (*fn)(hrtimer *) = timer->function;
    if (timer_stats_active)
        timer_stats_update_stats(timer, timer->start_pid, timer->start_site, (void *)fn, timer->start_comm, 0);

    raw_spin_unlock(&cpu_base->lock);
    enum hrtimer_restart restart = fn(timer);
    raw_spin_lock(&cpu_base->lock);

    if (restart != HRTIMER_NORESTART) {
        // Re-armed by someone else meanwhile: its expiry is not ours to use.
        BUG_ON(timer->state != HRTIMER_STATE_CALLBACK);
        enqueue_hrtimer(timer, base);
    }
    WARN_ON_ONCE(!(timer->state & HRTIMER_STATE_CALLBACK));
    timer->state &= ~HRTIMER_STATE_CALLBACK;
}

// One consistent read of all four clocks for this tick.
void hrtimer_get_softirq_time(hrtimer_cpu_base *base)
{
    struct timespec xts, tom, slp;
    get_xtime_and_monotonic_and_sleep_offset(&xts, &tom, &slp);
    s32 tai_offset = timekeeping_get_tai_offset();
    ktime_t xtim = timespec_to_ktime(xts);
    ktime_t mono = ktime_add(xtim, timespec_to_ktime(tom));
    ktime_t boot = ktime_add(mono, timespec_to_ktime(slp));
    base->clock_base[HRTIMER_BASE_REALTIME].softirq_time = xtim;
    base->clock_base[HRTIMER_BASE_MONOTONIC].softirq_time = mono;
    base->clock_base[HRTIMER_BASE_BOOTTIME].softirq_time = boot;
    base->clock_base[HRTIMER_BASE_TAI].softirq_time = ktime_add(xtim, ktime_set(tai_offset, 0));
}

// After a clock was set: the realtime and TAI timers move with their
// offsets, and the device follows.  High-resolution mode only.
void retrigger_next_event(void *)
{
    if (!hrtimer_hres_active())
        return;
    hrtimer_cpu_base *cpu_base = this_cpu_ptr(&hrtimer_bases);
    raw_spin_lock(&cpu_base->lock);
    hrtimer_update_base(cpu_base);
    hrtimer_force_reprogram(cpu_base, false);
    raw_spin_unlock(&cpu_base->lock);
}

// Once per CPU, from the TIMER soft interrupt.
void hrtimer_switch_to_hres(void)
{
    int cpu = raw_smp_processor_id();
    hrtimer_cpu_base *cpu_base = &per_cpu(hrtimer_bases, cpu);
    unsigned long flags;
    local_irq_save(flags);
    if (tick_init_highres()) {
        local_irq_restore(flags);
        printk(KERN_WARNING "Could not switch to high resolution mode on CPU %d\n", cpu);
        return;
    }
    cpu_base->hres_active = 1;
    for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++)
        cpu_base->clock_base[i].resolution = KTIME_HIGH_RES;
    tick_setup_sched_timer();
    retrigger_next_event(nullptr);
    local_irq_restore(flags);
}

// Runs whatever is due now, in high-resolution mode, as the device's
// interrupt would.  Interrupts disabled.
void __hrtimer_peek_ahead_timers(void)
{
    if (!hrtimer_hres_active())
        return;
    struct clock_event_device *dev = this_cpu_ptr(&tick_cpu_device)->evtdev;
    if (dev && dev->event_handler)
        hrtimer_interrupt(dev);
}

void run_hrtimer_softirq(struct softirq_action *) { hrtimer_peek_ahead_timers(); }

void init_hrtimers_cpu(int cpu)
{
    hrtimer_cpu_base *cpu_base = &per_cpu(hrtimer_bases, cpu);
    for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
        hrtimer_clock_base *b = &cpu_base->clock_base[i];
        b->cpu_base = cpu_base;
        b->index = i;
        b->clockid = base_defs[i].clockid;
        b->get_time = base_defs[i].get_time;
        b->resolution = KTIME_LOW_RES;
        timerqueue_init_head(&b->active);
    }
    cpu_base->active_bases = 0;
    cpu_base->expires_next = KTIME_MAX;
    cpu_base->hres_active = 0;
}

void migrate_hrtimer_list(hrtimer_clock_base *old_base, hrtimer_clock_base *new_base)
{
    timerqueue_node *node;
    while ((node = timerqueue_getnext(&old_base->active))) {
        hrtimer *timer = container_of(node, hrtimer, node);
        BUG_ON(hrtimer_callback_running(timer));
        __remove_hrtimer(timer, old_base, HRTIMER_STATE_MIGRATE, false);
        timer->base = new_base;
        enqueue_hrtimer(timer, new_base);
        timer->state &= ~HRTIMER_STATE_MIGRATE;
    }
}

void migrate_hrtimers(int scpu)
{
    BUG_ON(cpu_online(scpu));
    tick_cancel_sched_timer(scpu);
    local_irq_disable();
    hrtimer_cpu_base *old_base = &per_cpu(hrtimer_bases, scpu);
    hrtimer_cpu_base *new_base = this_cpu_ptr(&hrtimer_bases);
    // The live CPU's lock first, then the dead one's.
    raw_spin_lock(&new_base->lock);
    raw_spin_lock(&old_base->lock);
    for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++)
        migrate_hrtimer_list(&old_base->clock_base[i], &new_base->clock_base[i]);
    raw_spin_unlock(&old_base->lock);
    raw_spin_unlock(&new_base->lock);
    // The device follows the new earliest timer; anything already due
    // runs now (in low resolution: at this CPU's next tick).
    if (new_base->hres_active) {
        raw_spin_lock(&new_base->lock);
        hrtimer_force_reprogram(new_base, false);
        raw_spin_unlock(&new_base->lock);
    }
    __hrtimer_peek_ahead_timers();
    local_irq_enable();
}

int hrtimer_cpu_notify(struct notifier_block *, unsigned long action, void *hcpu)
{
    int scpu = (int)(uintptr_t)hcpu;
    switch (action) {
    case CPU_UP_PREPARE:
    case CPU_UP_PREPARE_FROZEN:
        init_hrtimers_cpu(scpu);
        break;
    case CPU_DYING:
    case CPU_DYING_FROZEN:
        clockevents_notify(CLOCK_EVT_NOTIFY_CPU_DYING, &scpu);
        break;
    case CPU_DEAD:
    case CPU_DEAD_FROZEN:
        clockevents_notify(CLOCK_EVT_NOTIFY_CPU_DEAD, &scpu);
        migrate_hrtimers(scpu);
        break;
    default:
        break;
    }
    return NOTIFY_OK;
}

struct notifier_block hrtimers_nb = {
    .notifier_call = hrtimer_cpu_notify,
    .next = nullptr,
    .priority = 0,
};

int setup_hrtimer_hres(char *str)
{
    if (!strcmp(str, "off"))
        hrtimer_hres_enabled = 0;
    else if (!strcmp(str, "on"))
        hrtimer_hres_enabled = 1;
    else
        return 0;
    return 1;
}

// Sleeps until the timer fires, a signal comes or (for the first round) the
// caller's mode; true when the time elapsed.
bool do_nanosleep(hrtimer_sleeper *t, enum hrtimer_mode mode)
{
    hrtimer_init_sleeper(t, current);
    do {
        set_current_state(TASK_INTERRUPTIBLE);
        hrtimer_start_expires(&t->timer, mode);
        if (!hrtimer_active(&t->timer))
            t->task = nullptr;
        if (likely(t->task))
            freezable_schedule();
        hrtimer_cancel(&t->timer);
        mode = HRTIMER_MODE_ABS;
    } while (t->task && !signal_pending(current));
    __set_current_state(TASK_RUNNING);
    return t->task == nullptr;
}

// 1 when written (time left), 0 when nothing was left, -EFAULT.
int update_rmtp(hrtimer *timer, struct timespec __user *rmtp)
{
    ktime_t rem = hrtimer_get_remaining(timer);
    if (rem <= 0)
        return 0;
    struct timespec rmt = ktime_to_timespec(rem);
    if (copy_to_user(rmtp, &rmt, sizeof(*rmtp)))
        return -EFAULT;
    return 1;
}

} // namespace

__setup("highres=", setup_hrtimer_hres);

extern "C" {

void hrtimer_init(struct hrtimer *timer, clockid_t clock_id, enum hrtimer_mode mode)
{
    memset(timer, 0, sizeof(*timer));
    // A relative sleep must not move when the wall clock is set.
    if (clock_id == CLOCK_REALTIME && mode != HRTIMER_MODE_ABS)
        clock_id = CLOCK_MONOTONIC;
    hrtimer_cpu_base *cpu_base = this_cpu_ptr(&hrtimer_bases);
    timer->base = &cpu_base->clock_base[hrtimer_clockid_to_base(clock_id)];
    timerqueue_init(&timer->node);
    timer->start_site = nullptr;
    timer->start_pid = -1;
    memset(timer->start_comm, 0, sizeof(timer->start_comm));
}

int __hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, unsigned long delta_ns,
                             const enum hrtimer_mode mode, int wakeup)
{
    unsigned long flags;
    hrtimer_clock_base *base = lock_hrtimer_base(timer, &flags);
    int ret = remove_hrtimer(timer, base);
    if (mode & HRTIMER_MODE_REL)
        tim = ktime_add_safe(tim, base->get_time());
    // Without slack both expiries are the time itself: nothing to saturate.
    if (delta_ns)
        hrtimer_set_expires_range_ns(timer, tim, delta_ns);
    else
        hrtimer_set_expires(timer, tim);
    base = switch_hrtimer_base(timer, base, mode & HRTIMER_MODE_PINNED);
    timer_stats_hrtimer_set_start_info(timer, __builtin_return_address(0));
    // In low resolution the tick finds the timer: no device to program, so
    // even one already due waits for the next tick.  Another CPU's device
    // is programmed by that CPU (hrtimer_check_target kept the timer off
    // it when it would have to be).
    hrtimer_cpu_base *cpu_base = base->cpu_base;
    if (!enqueue_hrtimer(timer, base) || cpu_base != this_cpu_ptr(&hrtimer_bases) || !cpu_base->hres_active) {
        raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
        return ret;
    }
    if (hrtimer_reprogram(timer, base)) {
        // Already due: the HRTIMER soft interrupt runs it.  Its wakeup takes
        // scheduler locks, so the base lock goes first.
        if (wakeup) {
            raw_spin_unlock(&cpu_base->lock);
            raise_softirq_irqoff(HRTIMER_SOFTIRQ);
            local_irq_restore(flags);
            return ret;
        }
        __raise_softirq_irqoff(HRTIMER_SOFTIRQ);
    }
    raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
    return ret;
}

int hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, unsigned long delta_ns,
                           const enum hrtimer_mode mode)
{
    return __hrtimer_start_range_ns(timer, tim, delta_ns, mode, 1);
}

int hrtimer_start(struct hrtimer *timer, ktime_t tim, const enum hrtimer_mode mode)
{
    return __hrtimer_start_range_ns(timer, tim, 0, mode, 1);
}

int hrtimer_try_to_cancel(struct hrtimer *timer)
{
    unsigned long flags;
    hrtimer_clock_base *base = lock_hrtimer_base(timer, &flags);
    int ret = -1;
    if (!hrtimer_callback_running(timer))
        ret = remove_hrtimer(timer, base);
    raw_spin_unlock_irqrestore(&base->cpu_base->lock, flags);
    return ret;
}

int hrtimer_cancel(struct hrtimer *timer)
{
    for (;;) {
        int ret = hrtimer_try_to_cancel(timer);
        if (ret >= 0)
            return ret;
        cpu_relax();
    }
}

ktime_t hrtimer_get_remaining(const struct hrtimer *timer)
{
    unsigned long flags;
    hrtimer_clock_base *base = lock_hrtimer_base(timer, &flags);
    ktime_t rem = hrtimer_get_expires(timer) - base->get_time();
    raw_spin_unlock_irqrestore(&base->cpu_base->lock, flags);
    return rem;
}

int hrtimer_get_res(const clockid_t which_clock, struct timespec *tp)
{
    hrtimer_cpu_base *cpu_base = this_cpu_ptr(&hrtimer_bases);
    *tp = ktime_to_timespec(cpu_base->clock_base[hrtimer_clockid_to_base(which_clock)].resolution);
    return 0;
}

ktime_t hrtimer_get_next_event(void)
{
    hrtimer_cpu_base *cpu_base = this_cpu_ptr(&hrtimer_bases);
    ktime_t mindelta = KTIME_MAX;
    unsigned long flags;
    raw_spin_lock_irqsave(&cpu_base->lock, flags);
    if (!cpu_base->hres_active) {
        for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
            hrtimer_clock_base *base = &cpu_base->clock_base[i];
            timerqueue_node *next = timerqueue_getnext(&base->active);
            if (!next)
                continue;
            hrtimer *timer = container_of(next, hrtimer, node);
            ktime_t delta = hrtimer_get_expires(timer) - base->get_time();
            if (delta < mindelta)
                mindelta = delta;
        }
    }
    raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
    return mindelta < 0 ? 0 : mindelta;
}

void hrtimer_init_sleeper(struct hrtimer_sleeper *sl, struct task_struct *task)
{
    sl->timer.function = hrtimer_wakeup;
    sl->task = task;
}

enum hrtimer_restart hrtimer_wakeup(struct hrtimer *timer)
{
    hrtimer_sleeper *t = container_of(timer, hrtimer_sleeper, timer);
    task_struct *task = t->task;
    t->task = nullptr;
    if (task)
        wake_up_process(task);
    return HRTIMER_NORESTART;
}

void hrtimer_interrupt(struct clock_event_device *dev)
{
    hrtimer_cpu_base *cpu_base = this_cpu_ptr(&hrtimer_bases);
    BUG_ON(!cpu_base->hres_active);
    cpu_base->nr_events++;
    dev->next_event = KTIME_MAX;

    raw_spin_lock(&cpu_base->lock);
    ktime_t entry_time, now;
    entry_time = now = hrtimer_update_base(cpu_base);
    for (int pass = 0;; pass++) {
        // Set while locked: nobody migrates a timer here and programs
        // our device meanwhile.
        ktime_t expires_next = cpu_base->expires_next = KTIME_MAX;
        for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
            if (!(cpu_base->active_bases & (1u << i)))
                continue;
            hrtimer_clock_base *base = &cpu_base->clock_base[i];
            ktime_t basenow = now + base->offset;
            timerqueue_node *node;
            while ((node = timerqueue_getnext(&base->active))) {
                hrtimer *timer = container_of(node, hrtimer, node);
                // Due within its slack: it runs with this interrupt instead
                // of costing one of its own.
                if (basenow < hrtimer_get_softexpires(timer)) {
                    ktime_t expires = hrtimer_get_expires(timer) - base->offset;
                    if (expires < 0)
                        expires = KTIME_MAX;
                    if (expires < expires_next)
                        expires_next = expires;
                    break;
                }
                __run_hrtimer(timer);
            }
        }
        cpu_base->expires_next = expires_next;
        raw_spin_unlock(&cpu_base->lock);

        if (expires_next == KTIME_MAX || !tick_program_event(expires_next, 0)) {
            cpu_base->hang_detected = 0;
            return;
        }
        // The next expiry passed while the callbacks ran.
        raw_spin_lock(&cpu_base->lock);
        now = hrtimer_update_base(cpu_base);
        cpu_base->nr_retries++;
        if (pass == 2)
            break;
    }

    // Three passes and still behind: callbacks keep re-arming faster than
    // they run.  Give the CPU a pause as long as the passes took (at most
    // 100 ms) and keep the device as it is until then.
    cpu_base->nr_hangs++;
    cpu_base->hang_detected = 1;
    raw_spin_unlock(&cpu_base->lock);
    ktime_t delta = now - entry_time;
    if (delta > cpu_base->max_hang_time)
        cpu_base->max_hang_time = delta;
    if (delta > 100 * NSEC_PER_MSEC)
        tick_program_event(now + 100 * NSEC_PER_MSEC, 1);
    else
        tick_program_event(now + delta, 1);
    static bool hang_reported;
    if (!hang_reported) {
        hang_reported = true;
        printk(KERN_WARNING "hrtimer: interrupt took %llu ns\n", (unsigned long long)delta);
    }
}

void hrtimer_run_queues(void)
{
    if (hrtimer_hres_active())
        return;
    hrtimer_cpu_base *cpu_base = this_cpu_ptr(&hrtimer_bases);
    bool gettime = true;
    for (int index = 0; index < HRTIMER_MAX_CLOCK_BASES; index++) {
        hrtimer_clock_base *base = &cpu_base->clock_base[index];
        if (!timerqueue_getnext(&base->active))
            continue;
        if (gettime) {
            hrtimer_get_softirq_time(cpu_base);
            gettime = false;
        }
        raw_spin_lock(&cpu_base->lock);
        timerqueue_node *node;
        while ((node = timerqueue_getnext(&base->active))) {
            hrtimer *timer = container_of(node, hrtimer, node);
            if (base->softirq_time <= hrtimer_get_expires(timer))
                break;
            __run_hrtimer(timer);
        }
        raw_spin_unlock(&cpu_base->lock);
    }
}

void hrtimer_run_pending(void)
{
    if (hrtimer_hres_active())
        return;
    // "highres=off" still lets the tick go one-shot for tickless idle.
    if (tick_check_oneshot_change(!hrtimer_hres_enabled))
        hrtimer_switch_to_hres();
}

void hrtimer_peek_ahead_timers(void)
{
    unsigned long flags;
    local_irq_save(flags);
    __hrtimer_peek_ahead_timers();
    local_irq_restore(flags);
}

void clock_was_set(void)
{
    on_each_cpu(retrigger_next_event, nullptr, 1);
    timerfd_clock_was_set();
}

// For callers that hold locks clock_was_set needs: the pass runs from the
// system workqueue.
static void clock_was_set_work(struct work_struct *) { clock_was_set(); }
static DECLARE_WORK(hrtimer_work, clock_was_set_work);

void clock_was_set_delayed(void) { schedule_work(&hrtimer_work); }

void hrtimers_resume(void)
{
    WARN_ONCE(!irqs_disabled(), KERN_INFO "hrtimers_resume() called with IRQs enabled!");
    retrigger_next_event(nullptr);
    clock_was_set_delayed();
}

long hrtimer_nanosleep(struct timespec *rqtp, struct timespec __user *rmtp, const enum hrtimer_mode mode,
                       const clockid_t clockid)
{
    unsigned long slack = current->timer_slack_ns;
    if (current->prio < MAX_RT_PRIO)
        slack = 0;
    hrtimer_sleeper t;
    hrtimer_init(&t.timer, clockid, mode);
    hrtimer_set_expires_range_ns(&t.timer, timespec_to_ktime(*rqtp), slack);
    if (do_nanosleep(&t, mode))
        return 0;
    // An absolute sleep is simply made again with the same time.
    if (mode == HRTIMER_MODE_ABS)
        return -ERESTARTNOHAND;
    if (rmtp) {
        int ret = update_rmtp(&t.timer, rmtp);
        if (ret <= 0)
            return ret;
    }
    restart_block *restart = &current_thread_info()->restart_block;
    restart->fn = hrtimer_nanosleep_restart;
    restart->nanosleep.clockid = t.timer.base->clockid;
    restart->nanosleep.rmtp = rmtp;
    restart->nanosleep.expires = (u64)hrtimer_get_expires(&t.timer);
    return -ERESTART_RESTARTBLOCK;
}

long hrtimer_nanosleep_restart(struct restart_block *restart)
{
    hrtimer_sleeper t;
    hrtimer_init(&t.timer, restart->nanosleep.clockid, HRTIMER_MODE_ABS);
    hrtimer_set_expires(&t.timer, (ktime_t)restart->nanosleep.expires);
    if (do_nanosleep(&t, HRTIMER_MODE_ABS))
        return 0;
    auto *rmtp = static_cast<struct timespec __user *>(restart->nanosleep.rmtp);
    if (rmtp) {
        int ret = update_rmtp(&t.timer, rmtp);
        if (ret <= 0)
            return ret;
    }
    return -ERESTART_RESTARTBLOCK;
}

long sys_nanosleep(struct timespec __user *rqtp, struct timespec __user *rmtp)
{
    struct timespec tu;
    if (copy_from_user(&tu, rqtp, sizeof(tu)))
        return -EFAULT;
    if (!timespec_valid(&tu))
        return -EINVAL;
    return hrtimer_nanosleep(&tu, rmtp, HRTIMER_MODE_REL, CLOCK_MONOTONIC);
}

int schedule_hrtimeout_range_clock(ktime_t *expires, unsigned long delta, const enum hrtimer_mode mode,
                                   int clock)
{
    if (expires && *expires == 0) {
        __set_current_state(TASK_RUNNING);
        return 0;
    }
    if (!expires) {
        schedule();
        __set_current_state(TASK_RUNNING);
        return -EINTR;
    }
    hrtimer_sleeper t;
    hrtimer_init(&t.timer, clock, mode);
    hrtimer_set_expires_range_ns(&t.timer, *expires, delta);
    hrtimer_init_sleeper(&t, current);
    hrtimer_start_expires(&t.timer, mode);
    if (!hrtimer_active(&t.timer))
        t.task = nullptr;
    if (likely(t.task))
        schedule();
    hrtimer_cancel(&t.timer);
    __set_current_state(TASK_RUNNING);
    return !t.task ? 0 : -EINTR;
}

int schedule_hrtimeout_range(ktime_t *expires, unsigned long delta, const enum hrtimer_mode mode)
{
    return schedule_hrtimeout_range_clock(expires, delta, mode, CLOCK_MONOTONIC);
}

int schedule_hrtimeout(ktime_t *expires, const enum hrtimer_mode mode)
{
    return schedule_hrtimeout_range(expires, 0, mode);
}

void usleep_range(unsigned long min, unsigned long max)
{
    __set_current_state(TASK_UNINTERRUPTIBLE);
    // Both products in the word size, as the callers expect.
    ktime_t kmin = (ktime_t)(u32)((u32)min * 1000u);
    unsigned long delta = (u32)(((u32)max - (u32)min) * 1000u);
    schedule_hrtimeout_range(&kmin, delta, HRTIMER_MODE_REL);
}

void hrtimers_init(void)
{
    hrtimer_cpu_notify(&hrtimers_nb, CPU_UP_PREPARE, (void *)(uintptr_t)raw_smp_processor_id());
    register_cpu_notifier(&hrtimers_nb);
    open_softirq(HRTIMER_SOFTIRQ, run_hrtimer_softirq);
}

} // extern "C"

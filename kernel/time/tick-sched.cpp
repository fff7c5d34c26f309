// The scheduling tick of a CPU in one-shot mode, and tickless idle.
//
// Once a CPU's tick device runs one-shot, its tick comes from `sched_timer`:
// an hrtimer in high-resolution mode, or in low-resolution mode only an
// expiry that the device handler programs directly.  While the CPU idles
// with nothing due, the tick stops until the next timer (or for ever when
// another CPU advances jiffies); the next interrupt or the end of idle
// starts it again and charges the missed ticks as idle time.
//
// Every path runs on the CPU it concerns with interrupts disabled, except
// the idle-time reads, which a reader on any CPU may make; `check_clocks`
// is set from any CPU with an atomic bit operation.  Jiffies change only
// under `jiffies_lock`.
#include <tovix/bitops.h>
#include <tovix/bug.h>
#include <tovix/clockchips.h>
#include <tovix/cpumask.h>
#include <tovix/hrtimer.h>
#include <tovix/init.h>
#include <tovix/interrupt.h>
#include <tovix/irq_work.h>
#include <tovix/jiffies.h>
#include <tovix/kstrtox.h>
#include <tovix/kernel_stat.h>
#include <tovix/nmi.h>
#include <tovix/profile.h>
#include <tovix/percpu-alloc.h>
#include <tovix/percpu.h>
#include <tovix/x86/hardirq.h>
#include <tovix/printk.h>
#include <tovix/rcutree.h>
#include <tovix/sched.h>
#include <tovix/sched_clock.h>
#include <tovix/seqlock.h>
#include <tovix/smp.h>
#include <tovix/string.h>
#include <tovix/tick.h>
#include <tovix/timekeeping.h>
#include <tovix/timer.h>
#include <tovix/x86/hw_irq.h>

extern "C" {
DEFINE_PER_CPU(struct tick_sched, tick_cpu_sched);
// "nohz=off" keeps the tick running in idle.
int tick_nohz_enabled = 1;
// Some CPU runs a tick that can stop: only then do the idle-time reads mean
// anything.
int tick_nohz_active;
void update_cpu_load_nohz(void);
}

namespace {

// Time of the last jiffy counted by tick_do_update_jiffies64.
ktime_t last_jiffies_update;
// "skew_tick=1": the CPUs' ticks are spread over half a period.
int sched_skew_tick;
int softirq_warnings;

void tick_do_update_jiffies64(ktime_t now)
{
    // Unlocked shortcut: most callers come well within a period.
    ktime_t delta = now - READ_ONCE(last_jiffies_update);
    if (delta < tick_period)
        return;

    write_seqlock(&jiffies_lock);
    delta = now - last_jiffies_update;
    if (delta < tick_period) {
        write_sequnlock(&jiffies_lock);
        return;
    }
    unsigned long ticks = 1;
    delta -= tick_period;
    last_jiffies_update += tick_period;
    if (delta >= tick_period) {
        s64 n = delta / tick_period;
        last_jiffies_update += n * tick_period;
        ticks += (unsigned long)n;
    }
    do_timer(ticks);
    tick_next_period = last_jiffies_update + tick_period;
    write_sequnlock(&jiffies_lock);
    update_wall_time();
}

// The first jiffy boundary a one-shot tick starts from.
ktime_t tick_init_jiffy_update(void)
{
    write_seqlock(&jiffies_lock);
    if (last_jiffies_update == 0)
        last_jiffies_update = tick_next_period;
    ktime_t period = last_jiffies_update;
    write_sequnlock(&jiffies_lock);
    return period;
}

void tick_sched_do_timer(ktime_t now)
{
    int cpu = raw_smp_processor_id();
    // The holder stopped its tick and gave the duty up: the first CPU
    // that ticks takes it.
    if (unlikely(READ_ONCE(tick_do_timer_cpu) == TICK_DO_TIMER_NONE))
        WRITE_ONCE(tick_do_timer_cpu, cpu);
    if (READ_ONCE(tick_do_timer_cpu) == cpu)
        tick_do_update_jiffies64(now);
}

void tick_sched_handle(struct tick_sched *ts, struct pt_regs *regs)
{
    if (ts->tick_stopped) {
        touch_softlockup_watchdog();
        // Charged as idle by this tick: the end of idle must not count it again.
        if (is_idle_task(current))
            ts->idle_jiffies++;
    }
    update_root_process_times(regs);
    profile_tick(CPU_PROFILING);
}

enum hrtimer_restart tick_sched_timer(struct hrtimer *timer)
{
    struct tick_sched *ts = container_of(timer, struct tick_sched, sched_timer);
    struct pt_regs *regs = get_irq_regs();
    ktime_t now = ktime_get();

    tick_sched_do_timer(now);
    // Run from the soft interrupt's peek-ahead there are no interrupted
    // registers to charge.
    if (regs)
        tick_sched_handle(ts, regs);
    hrtimer_forward(timer, now, tick_period);
    return HRTIMER_RESTART;
}

// Low-resolution mode: the tick device's handler.
void tick_nohz_handler(struct clock_event_device *dev)
{
    struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);
    struct pt_regs *regs = get_irq_regs();
    ktime_t now = ktime_get();

    dev->next_event = KTIME_MAX;
    tick_sched_do_timer(now);
    tick_sched_handle(ts, regs);
    for (;;) {
        hrtimer_forward(&ts->sched_timer, now, tick_period);
        if (!tick_program_event(hrtimer_get_expires(&ts->sched_timer), 0))
            break;
        now = ktime_get();
        tick_do_update_jiffies64(now);
    }
}

void tick_nohz_switch_to_nohz(void)
{
    struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);
    if (!tick_nohz_enabled)
        return;
    local_irq_disable();
    if (tick_switch_to_oneshot(tick_nohz_handler)) {
        local_irq_enable();
        return;
    }
    WRITE_ONCE(tick_nohz_active, 1);
    ts->nohz_mode = NOHZ_MODE_LOWRES;
    hrtimer_init(&ts->sched_timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
    ktime_t next = tick_init_jiffy_update();
    for (;;) {
        hrtimer_set_expires(&ts->sched_timer, next);
        if (!tick_program_event(next, 0))
            break;
        next += tick_period;
    }
    local_irq_enable();
}

// Adds the time since idle began to the idle or the I/O-wait total.
void update_ts_time_stats(int cpu, struct tick_sched *ts, ktime_t now, u64 *last_update_time)
{
    if (ts->idle_active) {
        ktime_t delta = now - ts->idle_entrytime;
        if (nr_iowait_cpu(cpu) > 0)
            ts->iowait_sleeptime += delta;
        else
            ts->idle_sleeptime += delta;
        ts->idle_entrytime = now;
    }
    if (last_update_time)
        *last_update_time = (u64)(now / NSEC_PER_USEC);
}

void tick_nohz_stop_idle(struct tick_sched *ts, ktime_t now)
{
    update_ts_time_stats(raw_smp_processor_id(), ts, now, nullptr);
    ts->idle_active = 0;
    // The scheduler clock's tick takes the same instant as its global time.
    sched_clock_idle_wakeup_event_at((u64)now);
}

ktime_t tick_nohz_start_idle(struct tick_sched *ts)
{
    ktime_t now = ktime_get();
    ts->idle_entrytime = now;
    ts->idle_active = 1;
    sched_clock_idle_sleep_event();
    return now;
}

bool can_stop_idle_tick(int cpu, struct tick_sched *ts)
{
    if (unlikely(!cpu_online(cpu))) {
        if (cpu == READ_ONCE(tick_do_timer_cpu))
            WRITE_ONCE(tick_do_timer_cpu, TICK_DO_TIMER_NONE);
        return false;
    }
    if (unlikely(ts->nohz_mode == NOHZ_MODE_INACTIVE)) {
        ts->sleep_length = tick_period;
        return false;
    }
    if (need_resched())
        return false;
    unsigned int pending = local_softirq_pending();
    if (unlikely(pending)) {
        // RCU's own soft interrupt pending in idle is normal.
        if (softirq_warnings < 10 && (pending & ~(1u << RCU_SOFTIRQ))) {
            printk(KERN_WARNING "NOHZ: local_softirq_pending %02x\n", pending);
            softirq_warnings++;
        }
        return false;
    }
    return true;
}

// Stops (or re-aims) the tick of an idle CPU; the expiry chosen, 0 when
// the tick had to stay.
ktime_t tick_nohz_stop_sched_tick(struct tick_sched *ts, ktime_t now, int cpu)
{
    struct clock_event_device *dev = this_cpu_ptr(&tick_cpu_device)->evtdev;
    unsigned long last_jiffies, next_jiffies, delta_jiffies, rcu_delta_jiffies = 0;
    ktime_t last_update, expires, ret = 0;
    u64 time_delta;
    unsigned int seq;

    do {
        seq = read_seqbegin(&jiffies_lock);
        last_update = last_jiffies_update;
        last_jiffies = jiffies;
        time_delta = timekeeping_max_deferment();
    } while (read_seqretry(&jiffies_lock, seq));

    if (rcu_needs_cpu(cpu, &rcu_delta_jiffies) || irq_work_needs_cpu()) {
        next_jiffies = last_jiffies + 1;
        delta_jiffies = 1;
    } else {
        next_jiffies = get_next_timer_interrupt(last_jiffies);
        delta_jiffies = next_jiffies - last_jiffies;
        if (rcu_delta_jiffies < delta_jiffies) {
            next_jiffies = last_jiffies + rcu_delta_jiffies;
            delta_jiffies = rcu_delta_jiffies;
        }
    }

    // Stopping for one jiffy costs more than it saves.
    if (!ts->tick_stopped && delta_jiffies <= 1)
        goto out;
    if (delta_jiffies < 1) {
        raise_softirq_irqoff(TIMER_SOFTIRQ);
        goto out;
    }

    // Holding the jiffies duty, the sleep may not outlast what the clock
    // source can measure; otherwise another CPU keeps time.
    if (cpu == READ_ONCE(tick_do_timer_cpu)) {
        WRITE_ONCE(tick_do_timer_cpu, TICK_DO_TIMER_NONE);
        ts->do_timer_last = 1;
    } else if (READ_ONCE(tick_do_timer_cpu) != TICK_DO_TIMER_NONE) {
        time_delta = (u64)KTIME_MAX;
        ts->do_timer_last = 0;
    } else if (!ts->do_timer_last) {
        time_delta = (u64)KTIME_MAX;
    }
    if (delta_jiffies < NEXT_TIMER_MAX_DELTA) {
        u64 until_timer = (u64)tick_period * delta_jiffies;
        if (until_timer < time_delta)
            time_delta = until_timer;
    }
    expires = time_delta < (u64)KTIME_MAX ? last_update + (ktime_t)time_delta : KTIME_MAX;
    ret = expires;

    if (ts->tick_stopped && expires == dev->next_event)
        goto out;

    if (!ts->tick_stopped) {
        nohz_balance_enter_idle(cpu);
        calc_load_enter_idle();
        ts->last_tick = hrtimer_get_expires(&ts->sched_timer);
        ts->tick_stopped = 1;
    }

    if (expires == KTIME_MAX) {
        if (ts->nohz_mode == NOHZ_MODE_HIGHRES)
            hrtimer_cancel(&ts->sched_timer);
        goto out;
    }
    if (ts->nohz_mode == NOHZ_MODE_HIGHRES) {
        hrtimer_start(&ts->sched_timer, expires, HRTIMER_MODE_ABS_PINNED);
        if (hrtimer_active(&ts->sched_timer))
            goto out;
    } else {
        hrtimer_set_expires(&ts->sched_timer, expires);
        if (!tick_program_event(expires, 0))
            goto out;
    }
    // Already past: keep time and let the timers run now.
    tick_do_update_jiffies64(ktime_get());
    raise_softirq_irqoff(TIMER_SOFTIRQ);
out:
    ts->next_jiffies = next_jiffies;
    ts->last_jiffies = last_jiffies;
    ts->sleep_length = dev->next_event - now;
    return ret;
}

void __tick_nohz_idle_enter(struct tick_sched *ts)
{
    int cpu = raw_smp_processor_id();
    ktime_t now = tick_nohz_start_idle(ts);
    if (!can_stop_idle_tick(cpu, ts))
        return;
    int was_stopped = ts->tick_stopped;
    ts->idle_calls++;
    ktime_t expires = tick_nohz_stop_sched_tick(ts, now, cpu);
    if (expires > 0) {
        ts->idle_sleeps++;
        ts->idle_expires = expires;
    }
    if (!was_stopped && ts->tick_stopped)
        ts->idle_jiffies = ts->last_jiffies;
}

// The first tick after now on the grid of `last`.
ktime_t tick_next_after(ktime_t last, ktime_t now)
{
    ktime_t delta = now - last;
    if (delta < 0)
        return last;
    // Under one period (a short idle) needs no division.
    if (delta < tick_period)
        return last + tick_period;
    return last + (delta / tick_period + 1) * tick_period;
}

void tick_nohz_restart(struct tick_sched *ts, ktime_t now)
{
    if (ts->nohz_mode == NOHZ_MODE_HIGHRES) {
        // The timer still waits at the idle expiry.  Starting it again
        // takes it off its queue under the same lock as the new start, so
        // a separate cancel first would only take that lock twice; the
        // callback never runs here, interrupts being off on its own CPU.
        ktime_t next = ts->last_tick;
        for (;;) {
            next = tick_next_after(next, now);
            // hrtimer_start's own body, without its frame.
            __hrtimer_start_range_ns(&ts->sched_timer, next, 0, HRTIMER_MODE_ABS_PINNED, 1);
            if (hrtimer_active(&ts->sched_timer))
                return;
            now = ktime_get();
            tick_do_update_jiffies64(now);
        }
    }
    hrtimer_cancel(&ts->sched_timer);
    hrtimer_set_expires(&ts->sched_timer, ts->last_tick);
    for (;;) {
        hrtimer_forward(&ts->sched_timer, now, tick_period);
        if (!tick_program_event(hrtimer_get_expires(&ts->sched_timer), 0))
            return;
        now = ktime_get();
        tick_do_update_jiffies64(now);
    }
}


void tick_nohz_restart_sched_tick(struct tick_sched *ts, ktime_t now)
{
    tick_do_update_jiffies64(now);
    update_cpu_load_nohz();
    calc_load_exit_idle();
    touch_softlockup_watchdog();
    ts->tick_stopped = 0;
    ts->idle_exittime = now;
    tick_nohz_restart(ts, now);
}

void tick_nohz_account_idle_ticks(struct tick_sched *ts)
{
    unsigned long ticks = jiffies - ts->idle_jiffies;
    if (ticks && ticks < 0x7fffffffUL)
        account_idle_ticks(ticks);
}

int setup_tick_nohz(char *str)
{
    if (!strcmp(str, "off"))
        tick_nohz_enabled = 0;
    else if (!strcmp(str, "on"))
        tick_nohz_enabled = 1;
    else
        return 0;
    return 1;
}

int skew_tick(char *str)
{
    sched_skew_tick = (int)simple_strtol(str, nullptr, 0);
    return 1;
}

} // namespace

__setup("nohz=", setup_tick_nohz);
__setup("skew_tick=", skew_tick);

extern "C" {

struct tick_sched *tick_get_tick_sched(int cpu) { return &per_cpu(tick_cpu_sched, cpu); }

void tick_nohz_idle_enter(void)
{
    WARN_ON_ONCE(irqs_disabled());
    local_irq_disable();
    struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);
    ts->inidle = 1;
    set_cpu_sd_state_idle();
    __tick_nohz_idle_enter(ts);
    local_irq_enable();
}

void tick_nohz_irq_exit(void)
{
    struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);
    if (ts->inidle)
        __tick_nohz_idle_enter(ts);
}

void tick_nohz_idle_exit(void)
{
    struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);
    ktime_t now = 0;

    local_irq_disable();
    WARN_ON_ONCE(!ts->inidle);
    ts->inidle = 0;
    if (ts->idle_active || ts->tick_stopped)
        now = ktime_get();
    if (ts->idle_active)
        tick_nohz_stop_idle(ts, now);
    if (ts->tick_stopped) {
        tick_nohz_restart_sched_tick(ts, now);
        tick_nohz_account_idle_ticks(ts);
    }
    local_irq_enable();
}

void tick_irq_enter(void)
{
    // Woken by the broadcast on its behalf: the broadcast's bookkeeping first.
    tick_check_oneshot_broadcast_this_cpu();
    struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);
    if (!ts->idle_active && !ts->tick_stopped)
        return;
    ktime_t now = ktime_get();
    // Idle accounting stops as in tick_nohz_stop_idle; the scheduler
    // clock's wake-up event is its tick and the watchdog's touch, and the
    // touch is made once for both (it only marks the watchdog touched).
    bool touch = false;
    if (ts->idle_active) {
        update_ts_time_stats(raw_smp_processor_id(), ts, now, nullptr);
        ts->idle_active = 0;
        if (!timekeeping_suspended) {
            sched_clock_tick_at((u64)now);
            touch = true;
        }
    }
    if (ts->tick_stopped) {
        ts->idle_waketime = now;
        unsigned long flags;
        local_irq_save(flags);
        tick_do_update_jiffies64(now);
        local_irq_restore(flags);
        touch = true;
    }
    if (touch)
        touch_softlockup_watchdog();
}

ktime_t tick_nohz_get_sleep_length(void) { return this_cpu_ptr(&tick_cpu_sched)->sleep_length; }

u64 get_cpu_idle_time_us(int cpu, u64 *last_update_time)
{
    struct tick_sched *ts = &per_cpu(tick_cpu_sched, cpu);
    if (!READ_ONCE(tick_nohz_active))
        return (u64)-1;
    ktime_t now = ktime_get(), idle;
    if (last_update_time) {
        update_ts_time_stats(cpu, ts, now, last_update_time);
        idle = ts->idle_sleeptime;
    } else if (ts->idle_active && !nr_iowait_cpu(cpu)) {
        idle = ts->idle_sleeptime + (now - ts->idle_entrytime);
    } else {
        idle = ts->idle_sleeptime;
    }
    return (u64)(idle / NSEC_PER_USEC);
}

u64 get_cpu_iowait_time_us(int cpu, u64 *last_update_time)
{
    struct tick_sched *ts = &per_cpu(tick_cpu_sched, cpu);
    if (!READ_ONCE(tick_nohz_active))
        return (u64)-1;
    ktime_t now = ktime_get(), iowait;
    if (last_update_time) {
        update_ts_time_stats(cpu, ts, now, last_update_time);
        iowait = ts->iowait_sleeptime;
    } else if (ts->idle_active && nr_iowait_cpu(cpu) > 0) {
        iowait = ts->iowait_sleeptime + (now - ts->idle_entrytime);
    } else {
        iowait = ts->iowait_sleeptime;
    }
    return (u64)(iowait / NSEC_PER_USEC);
}

int tick_check_oneshot_change(int allow_nohz)
{
    struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);
    if (!test_and_clear_bit(0, reinterpret_cast<volatile bitmap_word *>(&ts->check_clocks)))
        return 0;
    if (ts->nohz_mode != NOHZ_MODE_INACTIVE)
        return 0;
    if (!timekeeping_valid_for_hres() || !tick_is_oneshot_available())
        return 0;
    if (!allow_nohz)
        return 1;
    tick_nohz_switch_to_nohz();
    return 0;
}

void tick_setup_sched_timer(void)
{
    struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);
    ktime_t now = ktime_get();

    hrtimer_init(&ts->sched_timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
    ts->sched_timer.function = tick_sched_timer;
    hrtimer_set_expires(&ts->sched_timer, tick_init_jiffy_update());
    // Spread the CPUs' ticks so that they do not all take jiffies_lock at once.
    if (sched_skew_tick) {
        u64 offset = (u64)(tick_period >> 1) / cpumask_weight(cpu_possible_mask);
        hrtimer_add_expires_ns(&ts->sched_timer, offset * (u64)raw_smp_processor_id());
    }
    for (;;) {
        hrtimer_forward(&ts->sched_timer, now, tick_period);
        hrtimer_start_expires(&ts->sched_timer, HRTIMER_MODE_ABS_PINNED);
        if (hrtimer_active(&ts->sched_timer))
            break;
        now = ktime_get();
    }
    if (tick_nohz_enabled) {
        ts->nohz_mode = NOHZ_MODE_HIGHRES;
        WRITE_ONCE(tick_nohz_active, 1);
    }
}

void tick_cancel_sched_timer(int cpu)
{
    struct tick_sched *ts = &per_cpu(tick_cpu_sched, cpu);
    if (ts->sched_timer.base)
        hrtimer_cancel(&ts->sched_timer);
    memset(ts, 0, sizeof(*ts));
}

void tick_clock_notify(void)
{
    int cpu;
    for_each_possible_cpu(cpu)
        set_bit(0, reinterpret_cast<volatile bitmap_word *>(&per_cpu(tick_cpu_sched, cpu).check_clocks));
}

void tick_oneshot_notify(void)
{
    set_bit(0, reinterpret_cast<volatile bitmap_word *>(&this_cpu_ptr(&tick_cpu_sched)->check_clocks));
}

} // extern "C"

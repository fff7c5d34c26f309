// The scheduler clock's per-CPU filter (the contract is in
// <tovix/sched_clock.h>).  Every read runs with preemption disabled and
// may come from printk, so nothing here prints on the read path, sleeps or
// takes a lock.
#include <tovix/bug.h>
#include <tovix/cpumask.h>
#include <tovix/irqflags.h>
#include <tovix/nmi.h>
#include <tovix/percpu-alloc.h>
#include <tovix/percpu.h>
#include <tovix/preempt.h>
#include <tovix/sched_clock.h>
#include <tovix/workqueue.h>

// The monotonic clock of timekeeping, nanoseconds.
extern "C" s64 ktime_get(void);
// Set while timekeeping is suspended.
extern "C" int timekeeping_suspended;

extern "C" {
int sched_clock_running;
int __sched_clock_stable_early;
int __sched_clock_stable;
}

namespace {

DEFINE_PER_CPU(struct sched_clock_data, clock_data) __aligned(64);

// A 64-bit load that cannot tear on a 32-bit processor.
inline u64 read64(u64 *p) { return __sync_val_compare_and_swap(p, 0, 0); }

inline bool cmpxchg64(u64 *p, u64 old, u64 val)
{
    return __sync_bool_compare_and_swap(p, old, val);
}

// Only the compare-and-exchange needs the whole 64 bits at once: a read
// torn by another CPU's update is a value the clock never held, so the
// exchange against it fails and the loop reads again.
inline u64 read64_racy(const u64 *p)
{
    const volatile u32 *w = reinterpret_cast<const volatile u32 *>(p);
    u32 lo = w[0];
    u32 hi = w[1];
    return (u64)hi << 32 | lo;
}

// The filter step against a raw reading the caller already has.  Only a
// remote reader's exchange can make the loop go round, and the raw value
// stays valid for it: it is still the same instant on this CPU.
inline __attribute__((always_inline)) u64 sched_clock_local_at(struct sched_clock_data *scd, u64 now)
{
    for (;;) {
        u64 old = read64_racy(&scd->clock);
        u64 clock = sched_clock_filter(now, scd->tick_raw, scd->tick_gtod, old);
        if (cmpxchg64(&scd->clock, old, clock))
            return clock;
    }
}

// Every caller runs pinned to this CPU, so the raw read needs no
// preemption pair of its own.
inline __attribute__((always_inline)) u64 sched_clock_local(struct sched_clock_data *scd)
{
    return sched_clock_local_at(scd, sched_clock_nopreempt());
}

// Reading another CPU's clock couples the two: the later value wins on
// both, so a task moved between them never sees time go back.
u64 sched_clock_remote(struct sched_clock_data *scd)
{
    struct sched_clock_data *my_scd = this_cpu_ptr(&clock_data);
    for (;;) {
        u64 this_clock = sched_clock_local_at(my_scd, sched_clock_nopreempt());
        // Raising the other clock: the exchange against a plain read is
        // the atomic read, as a torn or stale value fails it.  Taking the
        // other's value needs it whole first.
        u64 remote_clock = read64_racy(&scd->clock);
        if ((s64)(this_clock - remote_clock) > 0) {
            if (cmpxchg64(&scd->clock, remote_clock, this_clock))
                return this_clock;
            continue;
        }
        remote_clock = read64(&scd->clock);
        if ((s64)(this_clock - remote_clock) > 0) {
            if (cmpxchg64(&scd->clock, remote_clock, this_clock))
                return this_clock;
        } else {
            if (cmpxchg64(&my_scd->clock, this_clock, remote_clock))
                return remote_clock;
        }
    }
}

// The filtered clock of `cpu`, the caller pinned and the filter running.
u64 sched_clock_cpu_pinned(int cpu)
{
    struct sched_clock_data *scd = &per_cpu(clock_data, cpu);
    if (likely(cpu == raw_smp_processor_id()))
        return sched_clock_local(scd);
    return sched_clock_remote(scd);
}

void __clear_sched_clock_stable(struct work_struct *)
{
    if (sched_clock_stable())
        WRITE_ONCE(__sched_clock_stable, 0);
}

DECLARE_WORK(sched_clock_work, __clear_sched_clock_stable);

// The tick's work, in line where an idle period ends (below).
__always_inline void sched_clock_tick_at_body(u64 now_gtod)
{
    if (sched_clock_stable())
        return;
    if (unlikely(!READ_ONCE(sched_clock_running)))
        return;
    WARN_ON_ONCE(!irqs_disabled());

    struct sched_clock_data *scd = this_cpu_ptr(&clock_data);
    u64 now = sched_clock_nopreempt();
    scd->tick_raw = now;
    scd->tick_gtod = now_gtod;
    // The filter against a reading that is the tick's own: no progress, so
    // the tick's time unless the last value handed out is later.
    for (;;) {
        u64 old = read64_racy(&scd->clock);
        u64 clock = (s64)(now_gtod - old) > 0 ? now_gtod : old;
        if (cmpxchg64(&scd->clock, old, clock))
            return;
    }
}

} // namespace

extern "C" {

int sched_clock_stable(void) { return READ_ONCE(__sched_clock_stable) > 0; }

void set_sched_clock_stable(void)
{
    __sched_clock_stable_early = 1;
    __sync_synchronize();
    if (sched_clock_running && !sched_clock_stable())
        WRITE_ONCE(__sched_clock_stable, 1);
}

void clear_sched_clock_stable(void)
{
    __sched_clock_stable_early = 0;
    __sync_synchronize();
    // The key may change only from process context: through the system
    // workqueue.  Before the workqueues exist only the boot thread runs, in
    // process context: it turns the key off itself.
    if (!sched_clock_running)
        return;
    if (system_wq)
        schedule_work(&sched_clock_work);
    else
        __clear_sched_clock_stable(nullptr);
}

void sched_clock_init(void)
{
    u64 ktime_now = (u64)ktime_get();
    unsigned int cpu;
    for_each_possible_cpu(cpu) {
        struct sched_clock_data *scd = &per_cpu(clock_data, cpu);
        scd->tick_raw = 0;
        scd->tick_gtod = ktime_now;
        scd->clock = ktime_now;
    }
    WRITE_ONCE(sched_clock_running, 1);
    __sync_synchronize();
    WRITE_ONCE(__sched_clock_stable, __sched_clock_stable_early ? 1 : 0);
}

u64 sched_clock_cpu(int cpu)
{
    if (sched_clock_stable())
        return sched_clock();
    if (unlikely(!READ_ONCE(sched_clock_running)))
        return 0;

    // With the root stage stalled nothing can move the caller: the wake-up
    // path reads the target CPU's clock this way, under its locks.
    if (irqs_disabled())
        return sched_clock_cpu_pinned(cpu);
    preempt_disable();
    u64 clock = sched_clock_cpu_pinned(cpu);
    preempt_enable();
    return clock;
}

// The run-queue clock reads under the run-queue lock, so the caller has
// already pinned itself to this CPU: no preemption pair of our own.
u64 sched_clock_cpu_nopreempt(int cpu)
{
    if (sched_clock_stable())
        return sched_clock_nopreempt();
    if (unlikely(!READ_ONCE(sched_clock_running)))
        return 0;
    return sched_clock_cpu_pinned(cpu);
}

u64 cpu_clock(int cpu) { return sched_clock_cpu(cpu); }

u64 local_clock(void) { return sched_clock_cpu(raw_smp_processor_id()); }

void sched_clock_tick(void)
{
    if (sched_clock_stable())
        return;
    if (unlikely(!READ_ONCE(sched_clock_running)))
        return;
    WARN_ON_ONCE(!irqs_disabled());

    sched_clock_tick_at((u64)ktime_get());
}

// The tick's work with the global time the caller has just read: the
// wake-up from idle reads it anyway, and a second read would only be a
// few nanoseconds later.  The raw clock read here is also the local
// update's reading, which then lands exactly on the tick's global time
// (or stays at the last value handed out when that is later).
void sched_clock_tick_at(u64 now_gtod) { sched_clock_tick_at_body(now_gtod); }

void sched_clock_idle_sleep_event(void) { sched_clock_cpu(raw_smp_processor_id()); }

void sched_clock_idle_wakeup_event(u64)
{
    if (timekeeping_suspended)
        return;
    sched_clock_tick();
    touch_softlockup_watchdog();
}

void sched_clock_idle_wakeup_event_at(u64 now_gtod)
{
    if (timekeeping_suspended)
        return;
    sched_clock_tick_at_body(now_gtod);
    touch_softlockup_watchdog();
}

} // extern "C"

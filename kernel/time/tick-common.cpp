// Tick devices: which clock event device ticks for each CPU, the periodic
// tick (real, or emulated on a one-shot device), and the jiffies duty of
// one CPU.  Device changes run under `clockevents_lock` with interrupts
// disabled; the handlers run in hard interrupt context on their CPU.
#include <tovix/bug.h>
#include <tovix/clockchips.h>
#include <tovix/errno.h>
#include <tovix/interrupt.h>
#include <tovix/jiffies.h>
#include <tovix/profile.h>
#include <tovix/percpu-alloc.h>
#include <tovix/printk.h>
#include <tovix/seqlock.h>
#include <tovix/tick.h>
#include <tovix/x86/hw_irq.h>

extern "C" {
// Timekeeping: the jiffies lock and the per-tick updates.
extern seqlock_t jiffies_lock;
void do_timer(unsigned long ticks);
void update_wall_time(void);
ktime_t ktime_get(void);
int timekeeping_valid_for_hres(void);

DEFINE_PER_CPU(struct tick_device, tick_cpu_device);
// The CPU that advances jiffies: the first to get a tick device.
int tick_do_timer_cpu = TICK_DO_TIMER_BOOT;
ktime_t tick_next_period;
ktime_t tick_period;
}

namespace {

constexpr s64 NSEC_PER_TICK = 1000000000LL / HZ;

bool tick_check_percpu(struct clock_event_device *curdev, struct clock_event_device *newdev, int cpu)
{
    if (!cpumask_test_cpu(cpu, newdev->cpumask))
        return false;
    if (cpumask_weight(newdev->cpumask) == 1)
        return true;
    // A device shared with other CPUs must at least let its interrupt move.
    if (newdev->irq >= 0 && !irq_can_set_affinity(newdev->irq))
        return false;
    // Never replace this CPU's own device by a shared one.
    if (curdev && cpumask_weight(curdev->cpumask) == 1)
        return false;
    return true;
}

bool tick_check_preferred(struct clock_event_device *curdev, struct clock_event_device *newdev)
{
    // Losing one-shot support would stop high-resolution timers.
    if (!(newdev->features & CE_FEAT_ONESHOT)) {
        if (curdev && (curdev->features & CE_FEAT_ONESHOT))
            return false;
        if (tick_oneshot_mode_active())
            return false;
    }
    return !curdev || newdev->rating > curdev->rating || !cpumask_equal(curdev->cpumask, newdev->cpumask);
}

// The work of one tick.
void tick_periodic(int cpu)
{
    if (tick_do_timer_cpu == cpu) {
        write_seqlock(&jiffies_lock);
        tick_next_period += tick_period;
        do_timer(1);
        write_sequnlock(&jiffies_lock);
        update_wall_time();
    }
    update_root_process_times(get_irq_regs());
    profile_tick(CPU_PROFILING);
}

void tick_setup_device(struct tick_device *td, struct clock_event_device *newdev, int cpu,
                       const struct cpumask *cpumask)
{
    void (*handler)(struct clock_event_device *) = nullptr;
    ktime_t next_event = 0;

    if (!td->evtdev) {
        if (tick_do_timer_cpu == TICK_DO_TIMER_BOOT) {
            tick_do_timer_cpu = cpu;
            tick_next_period = ktime_get();
            tick_period = NSEC_PER_TICK;
        }
        td->mode = TICKDEV_MODE_PERIODIC;
    } else {
        // A CPU already in one-shot mode keeps its handler (high-resolution
        // timers or the tickless tick) and its next event on the new device,
        // so nothing has to switch again.
        handler = td->evtdev->event_handler;
        next_event = td->evtdev->next_event;
        td->evtdev->event_handler = clockevents_handle_noop;
    }
    td->evtdev = newdev;

    // A device that serves other CPUs too is steered to this one.
    if (!cpumask_equal(newdev->cpumask, cpumask))
        irq_set_affinity((unsigned int)newdev->irq, cpumask);

    if (tick_device_uses_broadcast(newdev, cpu))
        return;
    if (td->mode == TICKDEV_MODE_PERIODIC)
        tick_setup_periodic(newdev, 0);
    else
        tick_setup_oneshot(newdev, handler, next_event);
}

} // namespace

extern "C" {

struct tick_device *tick_get_device(int cpu) { return &per_cpu(tick_cpu_device, cpu); }

int tick_oneshot_mode_active(void)
{
    return this_cpu_ptr(&tick_cpu_device)->mode == TICKDEV_MODE_ONESHOT;
}

bool tick_is_oneshot_available(void)
{
    struct clock_event_device *dev = this_cpu_ptr(&tick_cpu_device)->evtdev;
    if (!dev || !(dev->features & CE_FEAT_ONESHOT))
        return false;
    if (!(dev->features & CE_FEAT_C3STOP))
        return true;
    return tick_broadcast_oneshot_available();
}

void tick_handle_periodic(struct clock_event_device *dev)
{
    int cpu = raw_smp_processor_id();
    ktime_t next = dev->next_event;

    tick_periodic(cpu);
    if (dev->mode != CLOCK_EVT_MODE_ONESHOT)
        return;
    // Emulated: program the next period ourselves.
    for (;;) {
        next += tick_period;
        if (!clockevents_program_event(dev, next, false))
            return;
        // Missed it.  With a clock source that can tell, account the
        // period now; otherwise the clock source catches up by itself.
        if (timekeeping_valid_for_hres())
            tick_periodic(cpu);
    }
}

void tick_setup_periodic(struct clock_event_device *dev, int broadcast)
{
    tick_set_periodic_handler(dev, broadcast);
    if (dev->features & CE_FEAT_DUMMY)
        return;
    // Under a one-shot broadcast the period is emulated even where the
    // hardware could repeat it: deep idle stops the device and hands the
    // broadcast its next event, which a periodic device never records.
    if ((dev->features & CE_FEAT_PERIODIC) && !tick_broadcast_oneshot_active()) {
        clockevents_set_mode(dev, CLOCK_EVT_MODE_PERIODIC);
        return;
    }
    ktime_t next;
    unsigned int seq;
    do {
        seq = read_seqbegin(&jiffies_lock);
        next = tick_next_period;
    } while (read_seqretry(&jiffies_lock, seq));
    clockevents_set_mode(dev, CLOCK_EVT_MODE_ONESHOT);
    for (;;) {
        if (!clockevents_program_event(dev, next, false))
            return;
        next += tick_period;
    }
}

bool tick_check_replacement(struct clock_event_device *curdev, struct clock_event_device *newdev)
{
    if (!tick_check_percpu(curdev, newdev, raw_smp_processor_id()))
        return false;
    return tick_check_preferred(curdev, newdev);
}

void tick_check_new_device(struct clock_event_device *newdev)
{
    int cpu = raw_smp_processor_id();
    struct tick_device *td = tick_get_device(cpu);
    struct clock_event_device *curdev = td->evtdev;

    if (!tick_check_percpu(curdev, newdev, cpu) || !tick_check_preferred(curdev, newdev)) {
        tick_install_broadcast_device(newdev);
        return;
    }
    // Modules come with the loader: pinning the provider always succeeds.
    if (tick_is_broadcast_device(curdev)) {
        clockevents_shutdown(curdev);
        curdev = nullptr;
    }
    clockevents_exchange_device(curdev, newdev);
    tick_setup_device(td, newdev, cpu, newdev->cpumask);
    if (newdev->features & CE_FEAT_ONESHOT)
        tick_oneshot_notify();
}

void tick_install_replacement(struct clock_event_device *newdev)
{
    int cpu = raw_smp_processor_id();
    struct tick_device *td = tick_get_device(cpu);
    clockevents_exchange_device(td->evtdev, newdev);
    tick_setup_device(td, newdev, cpu, newdev->cpumask);
    if (newdev->features & CE_FEAT_ONESHOT)
        tick_oneshot_notify();
}

void tick_handover_do_timer(int *cpup)
{
    if (*cpup == tick_do_timer_cpu) {
        unsigned int cpu = cpumask_first(cpu_online_mask);
        tick_do_timer_cpu = cpu < nr_cpu_ids ? (int)cpu : TICK_DO_TIMER_NONE;
    }
}

void tick_shutdown(unsigned int *cpup)
{
    struct tick_device *td = tick_get_device(*cpup);
    struct clock_event_device *dev = td->evtdev;
    td->mode = TICKDEV_MODE_PERIODIC;
    if (dev) {
        // Never touch the hardware of a dead CPU.
        dev->mode = CLOCK_EVT_MODE_UNUSED;
        clockevents_exchange_device(dev, nullptr);
        dev->event_handler = clockevents_handle_noop;
        td->evtdev = nullptr;
    }
}

void tick_suspend(void)
{
    struct tick_device *td = this_cpu_ptr(&tick_cpu_device);
    if (td->evtdev)
        clockevents_shutdown(td->evtdev);
}

void tick_resume(void)
{
    struct tick_device *td = this_cpu_ptr(&tick_cpu_device);
    int broadcast = tick_resume_broadcast();
    if (!td->evtdev)
        return;
    clockevents_set_mode(td->evtdev, CLOCK_EVT_MODE_RESUME);
    if (broadcast)
        return;
    if (td->mode == TICKDEV_MODE_PERIODIC)
        tick_setup_periodic(td->evtdev, 0);
    else
        tick_resume_oneshot();
}

void tick_init(void) { tick_broadcast_init(); }

} // extern "C"

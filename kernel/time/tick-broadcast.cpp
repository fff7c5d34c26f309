// The broadcast device, periodic half: one system-wide device (the PIT or
// the HPET) that ticks for CPUs whose own device is a placeholder or stops
// in deep idle, waking them through their device's `broadcast` operation.
// One-shot broadcast and deep idle come with the local APIC timer.
// Everything here runs under `tick_broadcast_lock` with interrupts off.
#include <tovix/bitmap.h>
#include <tovix/bug.h>
#include <tovix/clockchips.h>
#include <tovix/errno.h>
#include <tovix/not_built.h>
#include <tovix/percpu-alloc.h>
#include <tovix/printk.h>
#include <tovix/spinlock.h>
#include <tovix/tick.h>

extern "C" {
DEFINE_RAW_SPINLOCK(tick_broadcast_lock);
}

namespace {

struct tick_device tick_broadcast_device;
cpumask tick_broadcast_mask;
cpumask tick_broadcast_on;
cpumask tmpmask;
int tick_broadcast_force;

void err_broadcast(const struct cpumask *)
{
    static bool once;
    if (!once) {
        once = true;
        pr_crit("Failed to broadcast timer tick. Some CPUs may be unresponsive.\n");
    }
}

void tick_device_setup_broadcast_func(struct clock_event_device *dev)
{
    if (dev->broadcast)
        return;
    // No inter-processor tick exists without the local APIC.
    dev->broadcast = err_broadcast;
    static bool once;
    if (!once) {
        once = true;
        pr_warn("%s depends on broadcast, but no broadcast function available\n", dev->name);
    }
}

bool tick_check_broadcast_device(struct clock_event_device *curdev, struct clock_event_device *newdev)
{
    if (newdev->features & (CE_FEAT_DUMMY | CE_FEAT_PERCPU | CE_FEAT_C3STOP))
        return false;
    if (tick_broadcast_device.mode == TICKDEV_MODE_ONESHOT && !(newdev->features & CE_FEAT_ONESHOT))
        return false;
    return !curdev || newdev->rating > curdev->rating;
}

// Tick every CPU of `mask` (this one by its own handler, the others
// through the first one's broadcast operation).
void tick_do_broadcast(struct cpumask *mask)
{
    int cpu = raw_smp_processor_id();
    if (cpumask_test_cpu(cpu, mask)) {
        cpumask_clear_cpu(cpu, mask);
        struct tick_device *td = tick_get_device(cpu);
        td->evtdev->event_handler(td->evtdev);
    }
    if (!cpumask_empty(mask)) {
        struct tick_device *td = tick_get_device(cpumask_first(mask));
        td->evtdev->broadcast(mask);
    }
}

void tick_do_periodic_broadcast(void)
{
    cpumask_and(&tmpmask, cpu_online_mask, &tick_broadcast_mask);
    tick_do_broadcast(&tmpmask);
}

void tick_handle_periodic_broadcast(struct clock_event_device *dev)
{
    raw_spin_lock(&tick_broadcast_lock);
    tick_do_periodic_broadcast();
    if (dev->mode == CLOCK_EVT_MODE_PERIODIC) {
        raw_spin_unlock(&tick_broadcast_lock);
        return;
    }
    // Emulated periodic mode: program the next period, ticking again for
    // each one missed.
    for (ktime_t next = dev->next_event;;) {
        next += tick_period;
        if (!clockevents_program_event(dev, next, false))
            break;
        tick_do_periodic_broadcast();
    }
    raw_spin_unlock(&tick_broadcast_lock);
}

void tick_broadcast_start_periodic(struct clock_event_device *bc)
{
    if (bc)
        tick_setup_periodic(bc, 1);
}

} // namespace

extern "C" {

void tick_broadcast_init(void)
{
    cpumask_clear(&tick_broadcast_mask);
    cpumask_clear(&tick_broadcast_on);
    cpumask_clear(&tmpmask);
}

void tick_set_periodic_handler(struct clock_event_device *dev, int broadcast)
{
    dev->event_handler = broadcast ? tick_handle_periodic_broadcast : tick_handle_periodic;
}

void tick_install_broadcast_device(struct clock_event_device *dev)
{
    struct clock_event_device *cur = tick_broadcast_device.evtdev;
    if (!tick_check_broadcast_device(cur, dev))
        return;
    clockevents_exchange_device(cur, dev);
    if (cur)
        cur->event_handler = clockevents_handle_noop;
    tick_broadcast_device.evtdev = dev;
    if (!cpumask_empty(&tick_broadcast_mask))
        tick_broadcast_start_periodic(dev);
    if (dev->features & CE_FEAT_ONESHOT)
        NOT_BUILT("tick_clock_notify (tickless idle)");
}

int tick_is_broadcast_device(struct clock_event_device *dev)
{
    return dev && tick_broadcast_device.evtdev == dev;
}

struct tick_device *tick_get_broadcast_device(void) { return &tick_broadcast_device; }

struct cpumask *tick_get_broadcast_mask(void) { return &tick_broadcast_mask; }

bool tick_broadcast_oneshot_available(void)
{
    struct clock_event_device *bc = tick_broadcast_device.evtdev;
    return bc && (bc->features & CE_FEAT_ONESHOT);
}

int tick_broadcast_update_freq(struct clock_event_device *dev, u32 freq)
{
    int ret = -ENODEV;
    if (tick_is_broadcast_device(dev)) {
        raw_spin_lock(&tick_broadcast_lock);
        clockevents_config(dev, freq);
        if (dev->mode == CLOCK_EVT_MODE_ONESHOT)
            clockevents_program_event(dev, dev->next_event, false);
        else if (dev->mode == CLOCK_EVT_MODE_PERIODIC)
            dev->set_mode(CLOCK_EVT_MODE_PERIODIC, dev);
        ret = 0;
        raw_spin_unlock(&tick_broadcast_lock);
    }
    return ret;
}

int tick_device_uses_broadcast(struct clock_event_device *dev, int cpu)
{
    struct clock_event_device *bc = tick_broadcast_device.evtdev;
    unsigned long flags;
    int ret = 0;

    raw_spin_lock_irqsave(&tick_broadcast_lock, flags);
    if (dev->features & CE_FEAT_DUMMY) {
        dev->event_handler = tick_handle_periodic;
        tick_device_setup_broadcast_func(dev);
        cpumask_set_cpu(cpu, &tick_broadcast_mask);
        if (tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC)
            tick_broadcast_start_periodic(bc);
        else
            NOT_BUILT("tick_broadcast_setup_oneshot (one-shot broadcast)");
        ret = 1;
    } else {
        if (!(dev->features & CE_FEAT_C3STOP))
            cpumask_clear_cpu(cpu, &tick_broadcast_mask);
        else
            tick_device_setup_broadcast_func(dev);
        if (!cpumask_test_cpu(cpu, &tick_broadcast_on))
            cpumask_clear_cpu(cpu, &tick_broadcast_mask);
        if (tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC) {
            if (cpumask_empty(&tick_broadcast_mask) && bc)
                clockevents_shutdown(bc);
            ret = cpumask_test_cpu(cpu, &tick_broadcast_mask);
        }
    }
    raw_spin_unlock_irqrestore(&tick_broadcast_lock, flags);
    return ret;
}

int tick_receive_broadcast(void)
{
    struct clock_event_device *evt = this_cpu_ptr(&tick_cpu_device)->evtdev;
    if (!evt)
        return -ENODEV;
    if (!evt->event_handler)
        return -EINVAL;
    evt->event_handler(evt);
    return 0;
}

void tick_broadcast_on_off(unsigned long reason, int *oncpu)
{
    if (!cpumask_test_cpu(*oncpu, cpu_online_mask)) {
        pr_err("tick-broadcast: ignoring broadcast for offline CPU #%d\n", *oncpu);
        return;
    }
    int cpu = raw_smp_processor_id();
    struct clock_event_device *dev = tick_get_device(cpu)->evtdev;
    struct clock_event_device *bc = tick_broadcast_device.evtdev;
    unsigned long flags;

    raw_spin_lock_irqsave(&tick_broadcast_lock, flags);
    if (!dev || !(dev->features & CE_FEAT_C3STOP) || (dev->features & CE_FEAT_DUMMY)) {
        raw_spin_unlock_irqrestore(&tick_broadcast_lock, flags);
        return;
    }
    bool bc_stopped = cpumask_empty(&tick_broadcast_mask);
    switch (reason) {
    case CLOCK_EVT_NOTIFY_BROADCAST_ON:
    case CLOCK_EVT_NOTIFY_BROADCAST_FORCE:
        cpumask_set_cpu(cpu, &tick_broadcast_on);
        if (!cpumask_test_cpu(cpu, &tick_broadcast_mask)) {
            cpumask_set_cpu(cpu, &tick_broadcast_mask);
            if (tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC)
                clockevents_shutdown(dev);
        }
        if (reason == CLOCK_EVT_NOTIFY_BROADCAST_FORCE)
            tick_broadcast_force = 1;
        break;
    case CLOCK_EVT_NOTIFY_BROADCAST_OFF:
        if (tick_broadcast_force)
            break;
        cpumask_clear_cpu(cpu, &tick_broadcast_on);
        if (cpumask_test_cpu(cpu, &tick_broadcast_mask)) {
            cpumask_clear_cpu(cpu, &tick_broadcast_mask);
            if (tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC)
                tick_setup_periodic(dev, 0);
        }
        break;
    }
    if (bc) {
        if (cpumask_empty(&tick_broadcast_mask)) {
            if (!bc_stopped)
                clockevents_shutdown(bc);
        } else if (bc_stopped) {
            if (tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC)
                tick_broadcast_start_periodic(bc);
            else
                NOT_BUILT("tick_broadcast_setup_oneshot (one-shot broadcast)");
        }
    }
    raw_spin_unlock_irqrestore(&tick_broadcast_lock, flags);
}

// Deep idle needs one-shot broadcast; in periodic broadcast mode there is
// nothing to do.
int tick_broadcast_oneshot_control(unsigned long)
{
    if (tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC)
        return 0;
    NOT_BUILT("tick_broadcast_oneshot_control (one-shot broadcast)");
    return 0;
}

void tick_shutdown_broadcast(unsigned int *cpup)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&tick_broadcast_lock, flags);
    cpumask_clear_cpu(*cpup, &tick_broadcast_mask);
    cpumask_clear_cpu(*cpup, &tick_broadcast_on);
    struct clock_event_device *bc = tick_broadcast_device.evtdev;
    if (tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC && bc && cpumask_empty(&tick_broadcast_mask))
        clockevents_shutdown(bc);
    raw_spin_unlock_irqrestore(&tick_broadcast_lock, flags);
}

void tick_suspend_broadcast(void)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&tick_broadcast_lock, flags);
    if (tick_broadcast_device.evtdev)
        clockevents_shutdown(tick_broadcast_device.evtdev);
    raw_spin_unlock_irqrestore(&tick_broadcast_lock, flags);
}

int tick_resume_broadcast(void)
{
    unsigned long flags;
    int broadcast = 0;
    raw_spin_lock_irqsave(&tick_broadcast_lock, flags);
    struct clock_event_device *bc = tick_broadcast_device.evtdev;
    if (bc) {
        clockevents_set_mode(bc, CLOCK_EVT_MODE_RESUME);
        if (tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC) {
            if (!cpumask_empty(&tick_broadcast_mask))
                tick_broadcast_start_periodic(bc);
            broadcast = cpumask_test_cpu(raw_smp_processor_id(), &tick_broadcast_mask);
        } else if (!cpumask_empty(&tick_broadcast_mask)) {
            NOT_BUILT("tick_resume_broadcast_oneshot (one-shot broadcast)");
        }
    }
    raw_spin_unlock_irqrestore(&tick_broadcast_lock, flags);
    return broadcast;
}

} // extern "C"

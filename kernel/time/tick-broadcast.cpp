// The broadcast device: one system-wide device (the PIT or the HPET) that
// ticks for CPUs whose own device is a placeholder or stops in deep idle,
// waking them through their device's `broadcast` operation.  Periodically
// it ticks for every CPU of `tick_broadcast_mask`; in one-shot mode it is
// programmed for the earliest event of the CPUs sleeping in deep idle.
// Everything here runs under `tick_broadcast_lock` with interrupts off.
#include <tovix/bitmap.h>
#include <tovix/bug.h>
#include <tovix/clockchips.h>
#include <tovix/errno.h>
#include <tovix/interrupt.h>
#include <tovix/percpu-alloc.h>
#include <tovix/printk.h>
#include <tovix/spinlock.h>
#include <tovix/tick.h>

extern "C" {
ktime_t ktime_get(void);
// Tickless idle: the CPUs check whether one-shot mode became possible.
void tick_clock_notify(void);

DEFINE_RAW_SPINLOCK(tick_broadcast_lock);
}

namespace {

struct tick_device tick_broadcast_device;
cpumask tick_broadcast_mask;
cpumask tick_broadcast_on;
cpumask tmpmask;
int tick_broadcast_force;
// CPUs in deep idle whose next event the broadcast device delivers.
cpumask tick_broadcast_oneshot_mask;
// CPUs already sent a broadcast for their expired event, not yet taken.
cpumask tick_broadcast_pending_mask;
// CPUs whose event expired while they left idle: the next broadcast wakes
// them instead of a local device programmed in the past.
cpumask tick_broadcast_force_mask;

void tick_broadcast_setup_oneshot_locked(struct clock_event_device *bc);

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

int tick_broadcast_set_event(struct clock_event_device *bc, int cpu, ktime_t expires, bool force)
{
    if (bc->mode != CLOCK_EVT_MODE_ONESHOT)
        clockevents_set_mode(bc, CLOCK_EVT_MODE_ONESHOT);
    int ret = clockevents_program_event(bc, expires, force);
    // A device that can move its interrupt sends it to the CPU that needs
    // it, sparing an inter-processor interrupt.
    if (!ret && (bc->features & CE_FEAT_DYNIRQ) && !cpumask_test_cpu(cpu, bc->cpumask))
        irq_set_affinity((unsigned int)bc->irq, cpumask_of((unsigned int)cpu));
    return ret;
}

// The software broadcast timer is pinned to the CPU that armed it: that
// CPU must not sleep deeply while the timer is pending.
bool broadcast_needs_cpu(struct clock_event_device *bc, int cpu)
{
    if (!(bc->features & CE_FEAT_HRTIMER))
        return false;
    if (bc->next_event == KTIME_MAX)
        return false;
    return bc->bound_on == cpu;
}

void broadcast_shutdown_local(struct clock_event_device *bc, struct clock_event_device *dev)
{
    // With a software broadcast the local device keeps running when it is
    // what drives the broadcast timer, or when its own event comes first.
    if (bc->features & CE_FEAT_HRTIMER) {
        if (broadcast_needs_cpu(bc, raw_smp_processor_id()))
            return;
        if (dev->next_event < bc->next_event)
            return;
    }
    // Not clockevents_shutdown: the pending event must stay recorded.
    clockevents_set_mode(dev, CLOCK_EVT_MODE_SHUTDOWN);
}

void tick_handle_oneshot_broadcast(struct clock_event_device *dev)
{
    raw_spin_lock(&tick_broadcast_lock);
    for (;;) {
        dev->next_event = KTIME_MAX;
        ktime_t next_event = KTIME_MAX;
        int next_cpu = 0;
        cpumask_clear(&tmpmask);
        ktime_t now = ktime_get();
        unsigned int cpu;
        for_each_cpu(cpu, &tick_broadcast_oneshot_mask)
        {
            struct clock_event_device *td_dev = tick_get_device(cpu)->evtdev;
            if (td_dev->next_event <= now) {
                cpumask_set_cpu(cpu, &tmpmask);
                // Marked so that its idle exit does not reprogram what the
                // broadcast already delivers.
                cpumask_set_cpu(cpu, &tick_broadcast_pending_mask);
            } else if (td_dev->next_event < next_event) {
                next_event = td_dev->next_event;
                next_cpu = (int)cpu;
            }
        }
        // This CPU runs its handler right here, not through an interrupt.
        cpumask_clear_cpu(raw_smp_processor_id(), &tick_broadcast_pending_mask);
        cpumask_or(&tmpmask, &tmpmask, &tick_broadcast_force_mask);
        cpumask_clear(&tick_broadcast_force_mask);
        if (WARN_ON_ONCE(!cpumask_subset(&tmpmask, cpu_online_mask)))
            cpumask_and(&tmpmask, &tmpmask, cpu_online_mask);
        tick_do_broadcast(&tmpmask);
        // Not forced: an event that passed meanwhile is collected by
        // going round again.
        if (next_event == KTIME_MAX || !tick_broadcast_set_event(dev, next_cpu, next_event, false))
            break;
    }
    raw_spin_unlock(&tick_broadcast_lock);
}

void tick_broadcast_init_next_event(struct cpumask *mask, ktime_t expires)
{
    unsigned int cpu;
    for_each_cpu(cpu, mask)
    {
        struct tick_device *td = tick_get_device(cpu);
        if (td->evtdev)
            td->evtdev->next_event = expires;
    }
}

void tick_broadcast_setup_oneshot_locked(struct clock_event_device *bc)
{
    int cpu = raw_smp_processor_id();
    if (bc->event_handler == tick_handle_oneshot_broadcast) {
        // Already one-shot: this CPU's own device serves it again.
        cpumask_clear_cpu(cpu, &tick_broadcast_oneshot_mask);
        cpumask_clear_cpu(cpu, &tick_broadcast_pending_mask);
        return;
    }
    bool was_periodic = bc->mode == CLOCK_EVT_MODE_PERIODIC;
    bc->event_handler = tick_handle_oneshot_broadcast;
    // The other CPUs ticked by the periodic broadcast now wait for their
    // next period from the one-shot broadcast.
    cpumask_copy(&tmpmask, &tick_broadcast_mask);
    cpumask_clear_cpu(cpu, &tmpmask);
    cpumask_or(&tick_broadcast_oneshot_mask, &tick_broadcast_oneshot_mask, &tmpmask);
    if (was_periodic && !cpumask_empty(&tmpmask)) {
        clockevents_set_mode(bc, CLOCK_EVT_MODE_ONESHOT);
        tick_broadcast_init_next_event(&tmpmask, tick_next_period);
        tick_broadcast_set_event(bc, cpu, tick_next_period, true);
    } else {
        bc->next_event = KTIME_MAX;
    }
}

// Drops a leaving CPU from every one-shot broadcast mask, so that no event
// is sent or owed to it.  Called with tick_broadcast_lock held.
void tick_broadcast_oneshot_forget(unsigned int cpu)
{
    cpumask_clear_cpu(cpu, &tick_broadcast_oneshot_mask);
    cpumask_clear_cpu(cpu, &tick_broadcast_pending_mask);
    cpumask_clear_cpu(cpu, &tick_broadcast_force_mask);
}

} // namespace

extern "C" {

void tick_broadcast_init(void)
{
    cpumask_clear(&tick_broadcast_mask);
    cpumask_clear(&tick_broadcast_on);
    cpumask_clear(&tmpmask);
    cpumask_clear(&tick_broadcast_oneshot_mask);
    cpumask_clear(&tick_broadcast_pending_mask);
    cpumask_clear(&tick_broadcast_force_mask);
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
    // A one-shot broadcast may let CPUs whose devices stop in deep idle
    // go one-shot: have them look again.
    if (dev->features & CE_FEAT_ONESHOT)
        tick_clock_notify();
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
        else if (bc)
            tick_broadcast_setup_oneshot_locked(bc);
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
        } else {
            // A fresh local device: whatever the broadcast owed this CPU
            // is void.
            cpumask_clear_cpu(cpu, &tick_broadcast_oneshot_mask);
            cpumask_clear_cpu(cpu, &tick_broadcast_pending_mask);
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
                tick_broadcast_setup_oneshot_locked(bc);
        }
    }
    raw_spin_unlock_irqrestore(&tick_broadcast_lock, flags);
}

// Deep-idle entry and exit of this CPU, interrupts off.  -EBUSY tells the
// idle driver this CPU must not sleep deeply: it carries the software
// broadcast timer itself.
int tick_broadcast_oneshot_control(unsigned long reason)
{
    if (tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC)
        return 0;
    int cpu = raw_smp_processor_id();
    struct clock_event_device *dev = tick_get_device(cpu)->evtdev;
    if (!dev || !(dev->features & CE_FEAT_C3STOP))
        return 0;
    struct clock_event_device *bc = tick_broadcast_device.evtdev;
    if (!bc)
        return 0;

    unsigned long flags;
    int ret = 0;
    raw_spin_lock_irqsave(&tick_broadcast_lock, flags);
    if (reason == CLOCK_EVT_NOTIFY_BROADCAST_ENTER) {
        if (!cpumask_test_and_set_cpu(cpu, &tick_broadcast_oneshot_mask)) {
            WARN_ON_ONCE(cpumask_test_cpu(cpu, &tick_broadcast_pending_mask));
            broadcast_shutdown_local(bc, dev);
            // An expired event is already owed by the next broadcast.
            if (!cpumask_test_cpu(cpu, &tick_broadcast_force_mask) && dev->next_event < bc->next_event)
                tick_broadcast_set_event(bc, cpu, dev->next_event, true);
        }
        if (broadcast_needs_cpu(bc, cpu)) {
            cpumask_clear_cpu(cpu, &tick_broadcast_oneshot_mask);
            ret = -EBUSY;
        }
    } else if (cpumask_test_and_clear_cpu(cpu, &tick_broadcast_oneshot_mask)) {
        clockevents_set_mode(dev, CLOCK_EVT_MODE_ONESHOT);
        // Already sent: the broadcast interrupt runs our handler.
        if (cpumask_test_and_clear_cpu(cpu, &tick_broadcast_pending_mask))
            goto out;
        if (dev->next_event == KTIME_MAX)
            goto out;
        // Expired while we were waking: programming the local device in
        // the past would only fail and retry; the broadcast handler,
        // which is due about now anyway, wakes us instead.
        if (dev->next_event <= ktime_get()) {
            cpumask_set_cpu(cpu, &tick_broadcast_force_mask);
            goto out;
        }
        clockevents_program_event(dev, dev->next_event, true);
    }
out:
    raw_spin_unlock_irqrestore(&tick_broadcast_lock, flags);
    return ret;
}

void tick_broadcast_setup_oneshot(struct clock_event_device *bc)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&tick_broadcast_lock, flags);
    tick_broadcast_setup_oneshot_locked(bc);
    raw_spin_unlock_irqrestore(&tick_broadcast_lock, flags);
}

// This CPU's tick went one-shot: so does the broadcast.
void tick_broadcast_switch_to_oneshot(void)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&tick_broadcast_lock, flags);
    tick_broadcast_device.mode = TICKDEV_MODE_ONESHOT;
    if (tick_broadcast_device.evtdev)
        tick_broadcast_setup_oneshot_locked(tick_broadcast_device.evtdev);
    raw_spin_unlock_irqrestore(&tick_broadcast_lock, flags);
}

int tick_broadcast_oneshot_active(void) { return tick_broadcast_device.mode == TICKDEV_MODE_ONESHOT; }

struct cpumask *tick_get_broadcast_oneshot_mask(void) { return &tick_broadcast_oneshot_mask; }

// At interrupt entry: a CPU woken from deep idle by something else than
// the broadcast gets its local device running again for what it does
// before the exit notification.
void tick_check_oneshot_broadcast_this_cpu(void)
{
    int cpu = raw_smp_processor_id();
    if (!cpumask_test_cpu(cpu, &tick_broadcast_oneshot_mask))
        return;
    struct tick_device *td = tick_get_device(cpu);
    if (td->mode == TICKDEV_MODE_ONESHOT && td->evtdev)
        clockevents_set_mode(td->evtdev, CLOCK_EVT_MODE_ONESHOT);
}

bool tick_check_broadcast_expired(void)
{
    return cpumask_test_cpu(raw_smp_processor_id(), &tick_broadcast_force_mask);
}

int tick_resume_broadcast_oneshot(struct clock_event_device *bc)
{
    clockevents_set_mode(bc, CLOCK_EVT_MODE_ONESHOT);
    return 0;
}

void tick_shutdown_broadcast_oneshot(unsigned int *cpup)
{
    unsigned int cpu = *cpup;
    unsigned long flags;
    raw_spin_lock_irqsave(&tick_broadcast_lock, flags);
    tick_broadcast_oneshot_forget(cpu);
    // A software broadcast timer pinned to the dead CPU would never fire:
    // restart it here.
    struct clock_event_device *bc = tick_broadcast_device.evtdev;
    if (bc && broadcast_needs_cpu(bc, (int)cpu))
        clockevents_program_event(bc, bc->next_event, true);
    raw_spin_unlock_irqrestore(&tick_broadcast_lock, flags);
}

// The outgoing CPU, every other CPU stopped, its interrupts just moved to
// the CPUs that stay.
//
// It has left the online mask, and the broadcast that the others run as
// soon as they go on must not find it owed an event: a force bit left from
// its last idle exit would otherwise be sent to a CPU that is gone (the
// handler only drops it, with a warning).  Its death clears the masks
// again, and restarts a software broadcast timer bound to it from a CPU
// that stays.
//
// The move masks each moving line at the I/O APIC while it rewrites the
// destination, and an edge that comes meanwhile is dropped there.  A
// hardware broadcast device programmed one event at a time has nothing
// else to raise it again: its handler never runs, so it is never
// programmed again, and every CPU sleeping on it sleeps for good.  Its
// pending event is programmed anew (at once if it passed meanwhile); an
// interrupt that did get through only runs the handler once more, which
// finds nothing due and programs the next event again.
void tick_broadcast_cpu_dying(unsigned int *cpup)
{
    unsigned int cpu = *cpup;
    unsigned long flags;
    raw_spin_lock_irqsave(&tick_broadcast_lock, flags);
    tick_broadcast_oneshot_forget(cpu);
    struct clock_event_device *bc = tick_broadcast_device.evtdev;
    if (bc && !(bc->features & CE_FEAT_HRTIMER) && bc->mode == CLOCK_EVT_MODE_ONESHOT &&
        bc->next_event != KTIME_MAX)
        clockevents_program_event(bc, bc->next_event, true);
    raw_spin_unlock_irqrestore(&tick_broadcast_lock, flags);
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
            tick_resume_broadcast_oneshot(bc);
        }
    }
    raw_spin_unlock_irqrestore(&tick_broadcast_lock, flags);
    return broadcast;
}

} // extern "C"

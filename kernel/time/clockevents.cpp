// The clock event device registry: registration (pipeline first, then the
// tick layer), mode changes, and programming of absolute deadlines with
// the minimum-delta retry and widening that keeps a slow or flaky device
// ticking.  Every call reads `mult`, `shift`, `set_mode` and
// `set_next_event` from the device: the co-kernel may have swapped them.
#include <tovix/bug.h>
#include <tovix/clockchips.h>
#include <tovix/errno.h>
#include <tovix/math64.h>
#include <tovix/percpu-alloc.h>
#include <tovix/printk.h>
#include <tovix/spinlock.h>
#include <tovix/tick.h>

extern "C" {
// Clock sources and timekeeping.
void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec);
ktime_t ktime_get(void);
// The pipeline's view of every clock event device.
void oflux_host_timer_register(struct clock_event_device *evtdev);

LIST_HEAD(clockevent_devices);
LIST_HEAD(clockevents_released);
DEFINE_RAW_SPINLOCK(clockevents_lock);
}

namespace {

u64 cev_delta2ns(unsigned long latch, struct clock_event_device *evt, bool ismax)
{
    u64 clc = (u64)latch << evt->shift;

    if (WARN_ON(!evt->mult))
        evt->mult = 1;
    u64 rnd = (u64)evt->mult - 1;

    // Past 64 bits the caller gets the largest value there is.
    if ((clc >> evt->shift) != (u64)latch)
        clc = ~0ULL;

    // Round up, so that the device never fires before the time asked for;
    // but not the maximum of a device with ticks shorter than a ns, whose
    // rounded value could then overflow its counter.
    if ((~0ULL - clc > rnd) && (!ismax || evt->mult <= (1ULL << evt->shift)))
        clc += rnd;

    do_div(clc, evt->mult);
    return clc > NSEC_PER_USEC ? clc : NSEC_PER_USEC;
}

// Program the device's minimum delta, widening it while it keeps failing.
int clockevents_program_min_delta(struct clock_event_device *dev)
{
    for (int i = 0;;) {
        s64 delta = (s64)dev->min_delta_ns;
        dev->next_event = ktime_get() + delta;
        if (dev->mode == CLOCK_EVT_MODE_SHUTDOWN)
            return 0;
        dev->retries++;
        unsigned long clc = (unsigned long)(((u64)delta * dev->mult) >> dev->shift);
        if (dev->set_next_event(clc, dev) == 0)
            return 0;
        if (++i > 2) {
            // Three in a row: the device needs more time than we give it.
            if (dev->min_delta_ns >= MIN_DELTA_LIMIT) {
                printk_deferred(KERN_WARNING "CE: Reprogramming failure. Giving up\n");
                dev->next_event = KTIME_MAX;
                return -ETIME;
            }
            if (dev->min_delta_ns < 5000)
                dev->min_delta_ns = 5000;
            else
                dev->min_delta_ns += dev->min_delta_ns >> 1;
            if (dev->min_delta_ns > MIN_DELTA_LIMIT)
                dev->min_delta_ns = MIN_DELTA_LIMIT;
            printk_deferred(KERN_WARNING "CE: %s increased min_delta_ns to %llu nsec\n",
                            dev->name ? dev->name : "?", (unsigned long long)dev->min_delta_ns);
            i = 0;
        }
    }
}

// Offer the released devices again, now that the set has changed.
void clockevents_notify_released(void)
{
    while (!list_empty(&clockevents_released)) {
        struct clock_event_device *dev =
            list_entry(clockevents_released.next, struct clock_event_device, list);
        list_del(&dev->list);
        list_add(&dev->list, &clockevent_devices);
        tick_check_new_device(dev);
    }
}

} // namespace

extern "C" {

u64 clockevent_delta2ns(unsigned long latch, struct clock_event_device *evt)
{
    return cev_delta2ns(latch, evt, false);
}

void clockevents_set_mode(struct clock_event_device *dev, enum clock_event_mode mode)
{
    if (dev->mode == mode)
        return;
    dev->set_mode(mode, dev);
    dev->mode = mode;
    // One-shot programming converts with mult: never let it be 0.
    if (mode == CLOCK_EVT_MODE_ONESHOT && WARN_ONCE(!dev->mult, "%s: Assigning mult 1\n",
                                                    dev->name ? dev->name : "?"))
        dev->mult = 1;
}

void clockevents_shutdown(struct clock_event_device *dev)
{
    clockevents_set_mode(dev, CLOCK_EVT_MODE_SHUTDOWN);
    dev->next_event = KTIME_MAX;
}

int clockevents_program_event(struct clock_event_device *dev, ktime_t expires, bool force)
{
    if (expires < 0) {
        WARN_ON_ONCE(1);
        return -ETIME;
    }
    dev->next_event = expires;
    if (dev->mode == CLOCK_EVT_MODE_SHUTDOWN)
        return 0;
    if (dev->features & CE_FEAT_KTIME)
        return dev->set_next_ktime(expires, dev);

    s64 delta = expires - ktime_get();
    if (delta <= 0)
        return force ? clockevents_program_min_delta(dev) : -ETIME;

    u64 d = (u64)delta;
    if (d > dev->max_delta_ns)
        d = dev->max_delta_ns;
    if (d < dev->min_delta_ns)
        d = dev->min_delta_ns;
    unsigned long clc = (unsigned long)((d * dev->mult) >> dev->shift);
    int rc = dev->set_next_event(clc, dev);
    return (rc && force) ? clockevents_program_min_delta(dev) : rc;
}

void clockevents_register_device(struct clock_event_device *dev)
{
    BUG_ON(dev->mode != CLOCK_EVT_MODE_UNUSED);
    oflux_host_timer_register(dev);
    if (!dev->cpumask) {
        WARN_ON(num_possible_cpus() > 1);
        dev->cpumask = cpumask_of(raw_smp_processor_id());
    }

    unsigned long flags;
    raw_spin_lock_irqsave(&clockevents_lock, flags);
    list_add(&dev->list, &clockevent_devices);
    tick_check_new_device(dev);
    clockevents_notify_released();
    raw_spin_unlock_irqrestore(&clockevents_lock, flags);
}

void clockevents_config(struct clock_event_device *dev, u32 freq)
{
    if (!(dev->features & CE_FEAT_ONESHOT))
        return;
    // The longest delta decides how far mult may scale before 64 bits
    // overflow.
    u64 sec = dev->max_delta_ticks;
    do_div(sec, freq);
    if (!sec)
        sec = 1;
    else if (sec > 600 && dev->max_delta_ticks > 0xffffffffUL)
        sec = 600;
    clocks_calc_mult_shift(&dev->mult, &dev->shift, (u32)NSEC_PER_SEC, freq, (u32)sec);
    dev->min_delta_ns = cev_delta2ns(dev->min_delta_ticks, dev, false);
    dev->max_delta_ns = cev_delta2ns(dev->max_delta_ticks, dev, true);
}

void clockevents_config_and_register(struct clock_event_device *dev, u32 freq, unsigned long min_delta,
                                     unsigned long max_delta)
{
    dev->min_delta_ticks = min_delta;
    dev->max_delta_ticks = max_delta;
    clockevents_config(dev, freq);
    clockevents_register_device(dev);
}

int clockevents_update_freq(struct clock_event_device *dev, u32 freq)
{
    unsigned long flags = arch_local_irq_save();
    int ret = tick_broadcast_update_freq(dev, freq);
    if (ret == -ENODEV) {
        clockevents_config(dev, freq);
        if (dev->mode == CLOCK_EVT_MODE_ONESHOT)
            clockevents_program_event(dev, dev->next_event, false);
        else if (dev->mode == CLOCK_EVT_MODE_PERIODIC)
            dev->set_mode(CLOCK_EVT_MODE_PERIODIC, dev);
        ret = 0;
    }
    arch_local_irq_restore(flags);
    return ret;
}

void clockevents_handle_noop(struct clock_event_device *) {}

void clockevents_exchange_device(struct clock_event_device *old, struct clock_event_device *dev)
{
    unsigned long flags = arch_local_irq_save();
    if (old) {
        // Modules come with the loader; nothing to drop before it.
        clockevents_set_mode(old, CLOCK_EVT_MODE_UNUSED);
        list_del(&old->list);
        list_add(&old->list, &clockevents_released);
    }
    if (dev) {
        BUG_ON(dev->mode != CLOCK_EVT_MODE_UNUSED);
        clockevents_shutdown(dev);
    }
    arch_local_irq_restore(flags);
}

void clockevents_suspend(void)
{
    struct clock_event_device *dev;
    list_for_each_entry_reverse(dev, &clockevent_devices, list) if (dev->suspend) dev->suspend(dev);
}

void clockevents_resume(void)
{
    struct clock_event_device *dev;
    list_for_each_entry(dev, &clockevent_devices, list) if (dev->resume) dev->resume(dev);
}

int clockevents_notify(unsigned long reason, void *arg)
{
    int ret = 0;
    unsigned long flags;
    raw_spin_lock_irqsave(&clockevents_lock, flags);
    switch (reason) {
    case CLOCK_EVT_NOTIFY_BROADCAST_ON:
    case CLOCK_EVT_NOTIFY_BROADCAST_OFF:
    case CLOCK_EVT_NOTIFY_BROADCAST_FORCE:
        tick_broadcast_on_off(reason, (int *)arg);
        break;
    case CLOCK_EVT_NOTIFY_BROADCAST_ENTER:
    case CLOCK_EVT_NOTIFY_BROADCAST_EXIT:
        ret = tick_broadcast_oneshot_control(reason);
        break;
    case CLOCK_EVT_NOTIFY_SUSPEND:
        tick_suspend();
        tick_suspend_broadcast();
        break;
    case CLOCK_EVT_NOTIFY_RESUME:
        tick_resume();
        break;
    case CLOCK_EVT_NOTIFY_CPU_DYING:
        tick_handover_do_timer((int *)arg);
        tick_broadcast_cpu_dying((unsigned int *)arg);
        break;
    case CLOCK_EVT_NOTIFY_CPU_DEAD: {
        tick_shutdown_broadcast_oneshot((unsigned int *)arg);
        tick_shutdown_broadcast((unsigned int *)arg);
        tick_shutdown((unsigned int *)arg);
        struct clock_event_device *dev, *tmp;
        list_for_each_entry_safe(dev, tmp, &clockevents_released, list) list_del(&dev->list);
        unsigned int cpu = *(unsigned int *)arg;
        list_for_each_entry_safe(dev, tmp, &clockevent_devices, list)
        {
            if (cpumask_test_cpu(cpu, dev->cpumask) && cpumask_weight(dev->cpumask) == 1 &&
                !tick_is_broadcast_device(dev)) {
                BUG_ON(dev->mode != CLOCK_EVT_MODE_UNUSED);
                list_del(&dev->list);
            }
        }
        break;
    }
    default:
        break;
    }
    raw_spin_unlock_irqrestore(&clockevents_lock, flags);
    return ret;
}

} // extern "C"

// One-shot mode of a CPU's tick device: the device is programmed for one
// event at a time, by the high-resolution timers or the tickless tick.
// A CPU enters it once and never leaves it while it lives.  Everything
// here runs on the CPU concerned with interrupts disabled.
#include <tovix/clockchips.h>
#include <tovix/errno.h>
#include <tovix/hrtimer.h>
#include <tovix/percpu.h>
#include <tovix/printk.h>
#include <tovix/tick.h>
#include <tovix/timekeeping.h>

extern "C" {

int tick_program_event(ktime_t expires, int force)
{
    struct clock_event_device *dev = this_cpu_ptr(&tick_cpu_device)->evtdev;
    return clockevents_program_event(dev, expires, force != 0);
}

// After a resume the device forgot its event: one now, forced, and the
// handler sets the next.
void tick_resume_oneshot(void)
{
    struct clock_event_device *dev = this_cpu_ptr(&tick_cpu_device)->evtdev;
    clockevents_set_mode(dev, CLOCK_EVT_MODE_ONESHOT);
    clockevents_program_event(dev, ktime_get(), true);
}

void tick_setup_oneshot(struct clock_event_device *newdev, void (*handler)(struct clock_event_device *),
                        ktime_t next_event)
{
    newdev->event_handler = handler;
    clockevents_set_mode(newdev, CLOCK_EVT_MODE_ONESHOT);
    clockevents_program_event(newdev, next_event, true);
}

int tick_switch_to_oneshot(void (*handler)(struct clock_event_device *))
{
    struct tick_device *td = this_cpu_ptr(&tick_cpu_device);
    struct clock_event_device *dev = td->evtdev;

    if (!dev || !(dev->features & CE_FEAT_ONESHOT) || (dev->features & CE_FEAT_DUMMY)) {
        printk(KERN_INFO "Clockevents: could not switch to one-shot mode:");
        if (!dev)
            printk(KERN_CONT " no tick device\n");
        else if (dev->features & CE_FEAT_DUMMY)
            printk(KERN_CONT " %s is not functional.\n", dev->name);
        else
            printk(KERN_CONT " %s does not support one-shot mode.\n", dev->name);
        return -EINVAL;
    }
    td->mode = TICKDEV_MODE_ONESHOT;
    dev->event_handler = handler;
    clockevents_set_mode(dev, CLOCK_EVT_MODE_ONESHOT);
    tick_broadcast_switch_to_oneshot();
    return 0;
}

int tick_init_highres(void) { return tick_switch_to_oneshot(hrtimer_interrupt); }

} // extern "C"

// The pipeline timers (the registry, their selection per CPU, the
// take-over of a device for the head domain and its release), the host's
// real-time record sent to the co-kernel, and the emulated 64-bit
// time-stamp counter over the pipeline's clock source (the PIT's channel
// 2, or any clock source with a pipeline read routine).
//
// The registry is changed under its hard spinlock; a device's programming
// routines change, and hardware is requested or released, only inside a
// pipeline critical section.
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/irq.h>
#include <tovix/irqdesc.h>
#include <tovix/irqflags.h>
#include <tovix/jiffies.h>
#include <tovix/math64.h>
#include <tovix/oflux.h>
#include <tovix/oflux_timer.h>
#include <tovix/percpu-alloc.h>
#include <tovix/printk.h>
#include <tovix/timekeeping.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/io.h>
#include <tovix/x86/tsc.h>

namespace {

LIST_HEAD(timers);
DEFINE_OFLUX_SPINLOCK(lock);
DEFINE_PER_CPU(struct oflux_timer *, percpu_timer);

// The mask of one CPU, for a timer that names none.
constexpr cpumask single_cpu_masks[NR_CPUS] = {{{1u << 0}}, {{1u << 1}}, {{1u << 2}}, {{1u << 3}},
                                               {{1u << 4}}, {{1u << 5}}, {{1u << 6}}, {{1u << 7}}};

struct oflux_timer *this_cpu_timer() { return per_cpu(percpu_timer, raw_smp_processor_id()); }

// The device's own routines, wherever they are while the co-kernel has it.
void (*host_set_mode(struct clock_event_device *dev))(enum clock_event_mode, struct clock_event_device *)
{
    return dev->oflux_stolen ? dev->oflux_timer->real_set_mode : dev->set_mode;
}

int (*host_set_next_event(struct clock_event_device *dev))(unsigned long, struct clock_event_device *)
{
    return dev->oflux_stolen ? dev->oflux_timer->real_set_next_event : dev->set_next_event;
}

// `set` of a timer that has none of its own: the device's programming.
int oflux_timer_host_set(unsigned long delay, void *timer_set)
{
    struct clock_event_device *dev = static_cast<struct clock_event_device *>(timer_set);
    return host_set_next_event(dev)(delay, dev);
}

// The hardware runs one-shot for the co-kernel, a jiffy ahead to start
// with; the device's recorded mode stays what this kernel set, for the
// release.
void oflux_timer_default_request(struct oflux_timer *t, int)
{
    struct clock_event_device *dev = t->host_timer;
    if (!dev || !(dev->features & CE_FEAT_ONESHOT) || dev->mode == CLOCK_EVT_MODE_ONESHOT)
        return;
    host_set_mode(dev)(CLOCK_EVT_MODE_ONESHOT, dev);
    host_set_next_event(dev)(t->freq / HZ, dev);
}

void oflux_timer_default_release(struct oflux_timer *t)
{
    struct clock_event_device *dev = t->host_timer;
    if (!dev)
        return;
    host_set_mode(dev)(dev->mode, dev);
    if (dev->mode == CLOCK_EVT_MODE_ONESHOT)
        host_set_next_event(dev)(t->freq / HZ, dev);
}

void install_pcpu_timer(unsigned int cpu, struct oflux_timer *t, u64 clock_freq)
{
    if (!__oflux_hrtimer_freq)
        __oflux_hrtimer_freq = t->freq;
    per_cpu(oflux_percpu, cpu).hrtimer_irq = t->irq;
    per_cpu(percpu_timer, cpu) = t;
    __oflux_timer_set_c2t(t, clock_freq);
}

// Runs on every CPU inside the selection's critical section.
void oflux_timer_request_sync(void)
{
    struct oflux_timer *t = this_cpu_timer();
    if (!t)
        return;
    struct clock_event_device *dev = t->host_timer;
    t->request(t, dev && dev->mode != CLOCK_EVT_MODE_UNUSED);
}

void oflux_timer_release_sync(void)
{
    struct oflux_timer *t = this_cpu_timer();
    if (t)
        t->release(t);
}

// The acknowledge of a timer IRQ taken by the head domain: the line's
// own, then the timer's at its source.
void __oflux_ack_hrtimer_irq(unsigned int irq, struct irq_desc *desc)
{
    if (desc)
        desc->oflux_ack(irq, desc);
    struct oflux_timer *t = this_cpu_timer();
    if (t && t->ack)
        t->ack();
    if (desc)
        desc->oflux_end(irq, desc);
}

} // namespace

extern "C" {

void oflux_host_timer_register(struct clock_event_device *evtdev)
{
    struct oflux_timer *t = evtdev->oflux_timer;
    if (!t)
        return;
    if (!t->request)
        t->request = oflux_timer_default_request;
    if (!t->set) {
        t->set = oflux_timer_host_set;
        t->timer_set = evtdev;
    }
    if (!t->release)
        t->release = oflux_timer_default_release;
    if (!t->name)
        t->name = evtdev->name;
    if (!t->rating)
        t->rating = (unsigned int)evtdev->rating;
    t->freq = (unsigned long)((1000000000ull * evtdev->mult) >> evtdev->shift);
    if (!t->min_delay_ticks)
        t->min_delay_ticks = (unsigned int)((evtdev->min_delta_ns * evtdev->mult) >> evtdev->shift);
    if (!t->cpumask)
        t->cpumask = evtdev->cpumask;
    t->host_timer = evtdev;
    oflux_timer_register(t);
}

void oflux_timer_register(struct oflux_timer *timer)
{
    if (!timer->timer_set)
        timer->timer_set = timer;
    if (!timer->cpumask)
        timer->cpumask = &single_cpu_masks[raw_smp_processor_id()];
    unsigned long flags = __oflux_spin_lock_irqsave(&lock);
    __oflux_timer_insert(&timers, timer);
    __oflux_spin_unlock_irqrestore(&lock, flags);
}

int oflux_select_timers(const struct cpumask *mask)
{
    u64 clock_freq = boot_cpu_has(X86_FEATURE_TSC) ? (u64)cpu_khz * 1000 : __oflux_cs_freq;
    if (!clock_freq) {
        printk("Oflux: high-resolution clock not working\n");
        return -ENODEV;
    }

    unsigned long flags = __oflux_spin_lock_irqsave(&lock);
    unsigned int cpu;
    for_each_cpu(cpu, mask) {
        struct oflux_timer *t = __oflux_timer_pick(&timers, cpu);
        if (!t) {
            printk("Oflux: could not find timer for cpu #%d\n", cpu);
            __oflux_spin_unlock_irqrestore(&lock, flags);
            // No half selection: none of the mask keeps a timer.
            for_each_cpu(cpu, mask) {
                per_cpu(oflux_percpu, cpu).hrtimer_irq = -1;
                per_cpu(percpu_timer, cpu) = nullptr;
            }
            __oflux_hrtimer_freq = 0;
            return -ENODEV;
        }
        install_pcpu_timer(cpu, t, clock_freq);
    }
    // A CPU that shares a selected timer IRQ follows the CPU it shares it
    // with.
    for_each_online_cpu(cpu) {
        if (cpumask_test_cpu(cpu, mask))
            continue;
        for (struct list_head *pos = timers.next; pos != &timers; pos = pos->next) {
            struct oflux_timer *t = container_of(pos, struct oflux_timer, link);
            if (!__oflux_timer_serves(t, cpu))
                continue;
            bool shared = false;
            unsigned int other;
            for_each_cpu(other, mask) {
                if (per_cpu(oflux_percpu, other).hrtimer_irq == t->irq)
                    shared = true;
            }
            if (shared) {
                install_pcpu_timer(cpu, t, clock_freq);
                break;
            }
        }
    }
    __oflux_spin_unlock_irqrestore(&lock, flags);

    flags = oflux_critical_enter(oflux_timer_request_sync);
    oflux_timer_request_sync();
    oflux_critical_exit(flags);
    return 0;
}

int oflux_timer_start(void (*tick_handler)(unsigned int irq, void *cookie),
                      void (*emumode)(enum clock_event_mode mode, struct clock_event_device *cdev),
                      int (*emutick)(unsigned long evt, struct clock_event_device *cdev), unsigned int cpu)
{
    struct oflux_timer *t = per_cpu(percpu_timer, cpu);
    if (!t || !oflux_head_domain)
        return -ENODEV;

    unsigned long flags = oflux_critical_enter(nullptr);
    int ret = oflux_request_irq(oflux_head_domain, (unsigned int)t->irq, tick_handler, nullptr,
                                __oflux_ack_hrtimer_irq);
    // The head domain may hold the line already: it goes on with it.
    if (ret < 0 && ret != -EBUSY) {
        oflux_critical_exit(flags);
        return ret;
    }
    struct clock_event_device *dev = t->host_timer;
    if (dev && dev->mode != CLOCK_EVT_MODE_UNUSED && !dev->oflux_stolen) {
        t->real_mult = dev->mult;
        t->real_shift = dev->shift;
        t->real_set_mode = dev->set_mode;
        t->real_set_next_event = dev->set_next_event;
        // This kernel's nanosecond delays reach the emulation unscaled.
        dev->mult = 1;
        dev->shift = 0;
        dev->oflux_stolen = 1;
        dev->set_mode = emumode;
        dev->set_next_event = emutick;
    }
    oflux_critical_exit(flags);

    struct irq_desc *desc = irq_to_desc((unsigned int)t->irq);
    if (desc && irqd_irq_disabled(&desc->irq_data))
        oflux_enable_irq((unsigned int)t->irq);
    return dev ? (int)dev->mode : 0;
}

void oflux_timer_stop(unsigned int cpu)
{
    struct oflux_timer *t = per_cpu(percpu_timer, cpu);
    if (!t)
        return;

    struct irq_desc *desc = irq_to_desc((unsigned int)t->irq);
    if (desc && irqd_irq_disabled(&desc->irq_data)) {
        // This kernel had the line disabled: so it is again.
        struct irq_chip *chip = desc->irq_data.chip;
        if (chip->irq_disable)
            chip->irq_disable(&desc->irq_data);
        else if (chip->irq_mask)
            chip->irq_mask(&desc->irq_data);
        else
            WARN_ONCE(1, "oflux_timer_stop: chip %s of IRQ %d can neither disable nor mask\n",
                      chip->name ? chip->name : "?", t->irq);
    }

    struct clock_event_device *dev = t->host_timer;
    if (dev && dev->oflux_stolen) {
        unsigned long flags = oflux_critical_enter(nullptr);
        dev->mult = t->real_mult;
        dev->shift = t->real_shift;
        dev->set_mode = t->real_set_mode;
        dev->set_next_event = t->real_set_next_event;
        t->real_mult = 0;
        t->real_shift = 0;
        t->real_set_mode = nullptr;
        t->real_set_next_event = nullptr;
        dev->oflux_stolen = 0;
        oflux_critical_exit(flags);
    }
    if (oflux_head_domain)
        oflux_free_irq(oflux_head_domain, (unsigned int)t->irq);
}

void oflux_timers_release(void)
{
    unsigned long flags = oflux_critical_enter(oflux_timer_release_sync);
    oflux_timer_release_sync();
    oflux_critical_exit(flags);

    unsigned int cpu;
    for_each_online_cpu(cpu) {
        per_cpu(oflux_percpu, cpu).hrtimer_irq = -1;
        per_cpu(percpu_timer, cpu) = nullptr;
    }
    __oflux_hrtimer_freq = 0;
}

int oflux_timer_set(u64 cdelay)
{
    struct oflux_timer *t = this_cpu_timer();
    return t->set((unsigned long)__oflux_timer_c2t(t, cdelay), t->timer_set);
}

const char *oflux_timer_name(void)
{
    struct oflux_timer *t = per_cpu(percpu_timer, 0);
    return t ? t->name : nullptr;
}

u64 oflux_timer_ns2ticks(struct oflux_timer *timer, u64 ns)
{
    BUG_ON(!timer->freq);
    u64 ticks = ns * timer->freq;
    do_div(ticks, 1000000000u);
    return ticks;
}

void oflux_update_hostrt(struct timekeeper *tk)
{
    struct oflux_hostrt_data data = {};
    data.live = 1;
    data.wall_time_sec = (time_t)tk->xtime_sec;
    data.wall_time_nsec = (u32)(tk->xtime_nsec >> tk->shift);
    data.wall_to_monotonic = tk->wall_to_monotonic;
    data.cycle_last = tk->clock->cycle_last;
    data.mask = tk->clock->mask;
    data.mult = tk->mult;
    data.shift = tk->shift;
    __oflux_notify_kevent(OFLUX_KEVT_HOSTRT, &data);
}


unsigned long __oflux_hrtimer_freq;

u16 __oflux_last_8253_counter2;

u64 __oflux_get_cs_tsc(void)
{
    unsigned long flags = hard_local_irq_save();
    u64 result;
    if (__oflux_cs_mask == ~0ull) {
        result = __oflux_cs_read(__oflux_cs);
    } else if ((u32)__oflux_cs_mask == 0xffffffffu) {
        // A 32-bit source: carry into the high word when the low word
        // went back.
        u32 low = (u32)__oflux_cs_read(__oflux_cs);
        u32 high = (u32)(__oflux_cs_last_tsc >> 32);
        if (low < (u32)__oflux_cs_last_tsc)
            high++;
        result = ((u64)high << 32) | low;
    } else {
        u64 m = __oflux_cs_mask;
        u64 v = __oflux_cs_read(__oflux_cs) & m;
        u64 last = __oflux_cs_last_tsc;
        if (v < (last & m))
            v += m + 1;
        result = (last & ~m) + v;
    }
    __oflux_cs_last_tsc = result;
    hard_local_irq_restore(flags);
    return result;
}

u64 __oflux_get_8253_tsc(void)
{
    // Latch channel 2's count, then read it low byte first.
    outb(0xd8, 0x43);
    u16 count = inb(0x42);
    count |= (u16)(inb(0x42) << 8);
    int delta = (int)__oflux_last_8253_counter2 - (int)count;
    // Counting down: a count above the last one means the channel
    // wrapped.  Two reads within one PIT tick give the same count: no
    // time passed, and none may be added.
    if (delta < 0)
        delta += 0xfffe;
    __oflux_last_8253_counter2 = count;
    __oflux_cs_last_tsc += (u64)delta;
    return __oflux_cs_last_tsc;
}

} // extern "C"

// The pipeline timers' registry order and choice, and the conversion from
// the co-kernel's clock to a timer's ticks.  Nothing here touches hardware
// or takes a lock: the registry's callers hold its hard spinlock.  Built
// for the host tests too.
#include <tovix/math64.h>
#include <tovix/oflux_timer.h>

extern "C" {

void __oflux_timer_insert(struct list_head *timers, struct oflux_timer *t)
{
    struct list_head *pos;
    // A device registered again (its CPU came back online) is already on
    // the list: linking it a second time would make a cycle.  It takes its
    // place anew, as the newest of its rating.
    for (pos = timers->next; pos != timers; pos = pos->next) {
        if (pos == &t->link) {
            list_del(&t->link);
            break;
        }
    }
    for (pos = timers->next; pos != timers; pos = pos->next) {
        struct oflux_timer *other = container_of(pos, struct oflux_timer, link);
        if (other->rating <= t->rating)
            break;
    }
    // Before pos: the end of the list when every timer rates higher.
    list_add_tail(&t->link, pos);
}

bool __oflux_timer_serves(const struct oflux_timer *t, unsigned int cpu)
{
    return cpumask_test_cpu(cpu, t->cpumask) &&
           (!t->host_timer || t->host_timer->mode != CLOCK_EVT_MODE_SHUTDOWN);
}

struct oflux_timer *__oflux_timer_pick(struct list_head *timers, unsigned int cpu)
{
    for (struct list_head *pos = timers->next; pos != timers; pos = pos->next) {
        struct oflux_timer *t = container_of(pos, struct oflux_timer, link);
        if (__oflux_timer_serves(t, cpu))
            return t;
    }
    return nullptr;
}

u32 __oflux_hrclock_units(u64 clock_freq)
{
    // Past 4.29 GHz the clock counts in kHz, and so do the timers beside it.
    if (clock_freq >> 32) {
        do_div(clock_freq, 1000);
    }
    return (u32)clock_freq;
}

void __oflux_timer_set_c2t(struct oflux_timer *t, u64 clock_freq)
{
    u32 hrclock = __oflux_hrclock_units(clock_freq);
    u64 f = t->freq;
    if (clock_freq >> 32)
        do_div(f, 1000);
    u64 integ = f;
    u32 rem = do_div(integ, hrclock);
    // The fraction is rounded up: a shot is never programmed early.
    u64 frac = ((u64)rem << 32) + hrclock - 1;
    do_div(frac, hrclock);
    t->c2t_integ = (unsigned int)integ;
    t->c2t_frac = (unsigned int)frac;
}

u64 __oflux_timer_c2t(const struct oflux_timer *t, u64 cdelay)
{
    u64 tdelay = t->c2t_integ == 1 ? cdelay : cdelay * t->c2t_integ;
    if (t->c2t_frac) {
        // (cdelay × frac) >> 32 without losing the product's top: the high
        // word of cdelay contributes whole units of frac.
        u64 hi = (cdelay >> 32) * t->c2t_frac;
        u64 lo = ((cdelay & 0xffffffffull) * t->c2t_frac) >> 32;
        tdelay += hi + lo;
    }
    return tdelay;
}

} // extern "C"

// The clock source registry: frequency to mult/shift, the rating-sorted
// list, selection for timekeeping, the boot options that override it, the
// watchdog's bookkeeping, and the publication of the fastest suitable
// counter to the Oflux pipeline.
//
// `clocksource_mutex` guards the list, the current choice and the
// override; `watchdog_lock` (interrupts off) nests inside it and guards the
// watchdog list and reference.  No selection happens before initcall level
// 5: earlier registrations only queue up.
#include <tovix/bitops.h>
#include <tovix/bug.h>
#include <tovix/clocksource.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/cpumask.h>
#include <tovix/irqflags.h>
#include <tovix/jiffies.h>
#include <tovix/kthread.h>
#include <tovix/mutex.h>
#include <tovix/device.h>
#include <tovix/printk.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/timekeeping.h>
#include <tovix/timer.h>
#include <tovix/vsprintf.h>
#include <tovix/workqueue.h>

extern "C" int tick_oneshot_mode_active(void);
extern "C" void tick_clock_notify(void);

DEFINE_MUTEX(clocksource_mutex);

namespace {

constexpr unsigned int CS_NAME_LEN = 32;

LIST_HEAD(clocksource_list);
char override_name[CS_NAME_LEN];
int finished_booting;

LIST_HEAD(watchdog_list);
struct clocksource *watchdog;
DEFINE_SPINLOCK(watchdog_lock);
int watchdog_running;
int watchdog_reset_pending;
struct timer_list watchdog_timer;

constexpr unsigned long WATCHDOG_INTERVAL = HZ >> 1;
// Both the largest skew tolerated between a clock source and the
// reference over one interval and the largest gap allowed between the two
// reference reads that bracket a comparison.
constexpr s64 WATCHDOG_THRESHOLD = NSEC_PER_SEC >> 4;

// A link is on a list once it was added and not taken off with
// list_del_init; a clock source never registered has a zeroed link.
bool on_list(const struct list_head *link) { return link->next && !list_empty(link); }

void clocksource_watchdog(unsigned long data);
void clocksource_watchdog_work(struct work_struct *work);
DECLARE_WORK(watchdog_work, clocksource_watchdog_work);

void clocksource_start_watchdog()
{
    if (watchdog_running || !watchdog || list_empty(&watchdog_list))
        return;
    init_timer(&watchdog_timer);
    watchdog_timer.function = clocksource_watchdog;
    watchdog_timer.expires = jiffies + WATCHDOG_INTERVAL;
    add_timer_on(&watchdog_timer, (int)cpumask_first(cpu_online_mask));
    watchdog_running = 1;
}

// Called with watchdog_lock held: the timer function takes that lock too,
// so only the non-waiting delete is safe here; a pass that already began
// sees watchdog_running cleared and does nothing.
void clocksource_stop_watchdog()
{
    if (!watchdog_running || (watchdog && !list_empty(&watchdog_list)))
        return;
    del_timer(&watchdog_timer);
    watchdog_running = 0;
}

void clocksource_reset_watchdog()
{
    struct clocksource *cs;
    list_for_each_entry(cs, &watchdog_list, wd_list)
        cs->flags &= ~CS_FLAG_WATCHDOG;
}

// Selecting sleeps, which the timer pass may not: the demotion goes to a
// thread.  Before level 5 nothing is queued (the system workqueue may not
// exist yet); clocksource_done_booting runs the demotion itself.
void clocksource_queue_watchdog_work()
{
    if (finished_booting)
        schedule_work(&watchdog_work);
}

void __clocksource_unstable(struct clocksource *cs)
{
    cs->flags &= ~(CS_FLAG_VALID_FOR_HRES | CS_FLAG_WATCHDOG);
    cs->flags |= CS_FLAG_UNSTABLE;
    clocksource_queue_watchdog_work();
}

void clocksource_watchdog(unsigned long)
{
    spin_lock(&watchdog_lock);
    if (!watchdog_running) {
        spin_unlock(&watchdog_lock);
        return;
    }

    int reset_pending = __atomic_load_n(&watchdog_reset_pending, __ATOMIC_RELAXED);
    struct clocksource *cs;
    list_for_each_entry(cs, &watchdog_list, wd_list) {
        if (cs->flags & CS_FLAG_UNSTABLE) {
            clocksource_queue_watchdog_work();
            continue;
        }

        // The head domain may stall us between the reads: only a reading
        // bracketed closely by the reference is comparable.
        u64 csnow, wdnow;
        for (;;) {
            unsigned long flags;
            local_irq_save(flags);
            u64 w1 = watchdog->read(watchdog);
            csnow = cs->read(cs);
            wdnow = watchdog->read(watchdog);
            local_irq_restore(flags);
            s64 gap = clocksource_cyc2ns((wdnow - w1) & watchdog->mask, watchdog->mult, watchdog->shift);
            if (gap <= WATCHDOG_THRESHOLD)
                break;
        }

        if (!(cs->flags & CS_FLAG_WATCHDOG) || reset_pending) {
            cs->flags |= CS_FLAG_WATCHDOG;
            cs->cs_last = csnow;
            cs->wd_last = wdnow;
            continue;
        }

        s64 wd_nsec =
            clocksource_cyc2ns((wdnow - cs->wd_last) & watchdog->mask, watchdog->mult, watchdog->shift);
        s64 cs_nsec = clocksource_cyc2ns((csnow - cs->cs_last) & cs->mask, cs->mult, cs->shift);
        cs->cs_last = csnow;
        cs->wd_last = wdnow;

        // Unsigned: the difference of two large readings must not overflow.
        s64 delta = (s64)((u64)cs_nsec - (u64)wd_nsec);
        if ((delta < 0 ? -(u64)delta : (u64)delta) > (u64)WATCHDOG_THRESHOLD) {
            pr_warn("Clocksource %s unstable (delta = %lld ns)\n", cs->name, (long long)delta);
            __clocksource_unstable(cs);
            continue;
        }

        if (!(cs->flags & CS_FLAG_VALID_FOR_HRES) && (cs->flags & CS_FLAG_CONTINUOUS) &&
            (watchdog->flags & CS_FLAG_CONTINUOUS)) {
            cs->flags |= CS_FLAG_VALID_FOR_HRES;
            if (finished_booting) {
                if (cs != curr_clocksource) {
                    cs->flags |= CS_FLAG_RESELECT;
                    schedule_work(&watchdog_work);
                } else {
                    tick_clock_notify();
                }
            }
        }
    }

    if (reset_pending)
        __atomic_fetch_sub(&watchdog_reset_pending, 1, __ATOMIC_RELAXED);

    // Walk the check across the CPUs.
    int next_cpu = (int)cpumask_next(raw_smp_processor_id(), cpu_online_mask);
    if (next_cpu >= (int)nr_cpu_ids)
        next_cpu = (int)cpumask_first(cpu_online_mask);
    watchdog_timer.expires += WATCHDOG_INTERVAL;
    add_timer_on(&watchdog_timer, next_cpu);
    spin_unlock(&watchdog_lock);
}

void clocksource_enqueue_watchdog(struct clocksource *cs)
{
    unsigned long flags;
    spin_lock_irqsave(&watchdog_lock, flags);
    if (cs->flags & CS_FLAG_MUST_VERIFY) {
        // Marked unstable before it registered: listed already.
        if (!on_list(&cs->wd_list))
            list_add(&cs->wd_list, &watchdog_list);
        cs->flags &= ~CS_FLAG_WATCHDOG;
    } else {
        if (cs->flags & CS_FLAG_CONTINUOUS)
            cs->flags |= CS_FLAG_VALID_FOR_HRES;
        if (!watchdog || cs->rating > watchdog->rating) {
            watchdog = cs;
            clocksource_reset_watchdog();
        }
    }
    clocksource_start_watchdog();
    spin_unlock_irqrestore(&watchdog_lock, flags);
}

void clocksource_dequeue_watchdog(struct clocksource *cs)
{
    unsigned long flags;
    spin_lock_irqsave(&watchdog_lock, flags);
    // Not only the must-verify ones: marking a clock source unstable
    // lists it too, and an unregistered one must not stay behind.
    if (cs != watchdog && on_list(&cs->wd_list))
        list_del_init(&cs->wd_list);
    clocksource_stop_watchdog();
    spin_unlock_irqrestore(&watchdog_lock, flags);
}

void clocksource_enqueue(struct clocksource *cs);
void clocksource_select_locked(bool skipcur);

// The demotion the "kwatchdog" thread does: unstable clock sources go to
// rating 0, and the choice is made again.  Takes `clocksource_mutex`.
void __clocksource_watchdog_kthread()
{
    LIST_HEAD(unstable);
    bool select = false;
    unsigned long flags;

    mutex_lock(&clocksource_mutex);
    spin_lock_irqsave(&watchdog_lock, flags);
    struct clocksource *cs, *tmp;
    list_for_each_entry_safe(cs, tmp, &watchdog_list, wd_list) {
        if (cs->flags & CS_FLAG_UNSTABLE) {
            list_del_init(&cs->wd_list);
            list_add(&cs->wd_list, &unstable);
            select = true;
        }
        if (cs->flags & CS_FLAG_RESELECT) {
            cs->flags &= ~CS_FLAG_RESELECT;
            select = true;
        }
    }
    clocksource_stop_watchdog();
    spin_unlock_irqrestore(&watchdog_lock, flags);

    list_for_each_entry_safe(cs, tmp, &unstable, wd_list) {
        list_del_init(&cs->wd_list);
        // One marked unstable before it registered only loses its rating.
        if (on_list(&cs->list)) {
            list_del(&cs->list);
            cs->rating = 0;
            clocksource_enqueue(cs);
        } else {
            cs->rating = 0;
        }
    }
    if (select)
        clocksource_select_locked(false);
    mutex_unlock(&clocksource_mutex);
}

int clocksource_watchdog_kthread(void *)
{
    __clocksource_watchdog_kthread();
    return 0;
}

// A thread of its own for every demotion: the work item must not sleep on
// clocksource_mutex in a kworker that other items wait behind.
void clocksource_watchdog_work(struct work_struct *)
{
    kthread_run(clocksource_watchdog_kthread, nullptr, "kwatchdog");
}

// ---- The pipeline's clock for the co-kernel.

bool oflux_mask_usable(u64 mask)
{
    if (mask == ~0ULL)
        return true;
    return mask != 0 && mask <= 0xffffffffULL && (mask & (mask + 1)) == 0;
}

// Measures the counter and publishes it when it is the fastest suitable
// one so far (or the one the user named).
void oflux_critical_clocksource_check(struct clocksource *cs)
{
    u64 (*read)(struct clocksource *) = cs->oflux_read;
    u64 mask = ~0ULL;
    if (!read) {
        if (!(cs->flags & CS_FLAG_CONTINUOUS) || !oflux_mask_usable(cs->mask))
            return;
        read = cs->read;
        mask = cs->mask;
    }

    u64 freq;
    if (cs->shift <= 34)
        freq = (1000000000ULL << cs->shift) / cs->mult;
    else
        freq = ((1000000ULL << cs->shift) / cs->mult) * 1000;
    if (freq < 1000000)
        return;

    unsigned long flags = hard_local_irq_save();
    u64 saved_tsc = __oflux_cs_last_tsc;
    u64 first = read(cs), last = first;
    for (int i = 1; i < 12; i++)
        last = read(cs);
    __oflux_cs_last_tsc = saved_tsc;
    hard_local_irq_restore(flags);
    // Masked: a narrow counter may wrap between the first and last read.
    u32 lat = (u32)((((last - first) & mask) * cs->mult >> cs->shift) / 11);

    if (strcmp(cs->name, override_name) != 0) {
        if (lat > __oflux_cs_lat)
            return;
        if (__oflux_cs && strcmp(__oflux_cs->name, override_name) == 0)
            return;
    }

    flags = hard_local_irq_save();
    if (!__oflux_cs_last_tsc) {
        __oflux_cs_lat = lat;
        __oflux_cs_read = read;
        __oflux_cs_freq = freq;
        __oflux_cs = cs;
        __oflux_cs_mask = mask;
    }
    hard_local_irq_restore(flags);
}

// Sorted by rating, highest first; among equals the older stays ahead.
void clocksource_enqueue(struct clocksource *cs)
{
    struct list_head *entry = &clocksource_list;
    struct clocksource *tmp;
    list_for_each_entry(tmp, &clocksource_list, list) {
        if (tmp->rating >= cs->rating)
            entry = &tmp->list;
    }
    list_add(&cs->list, entry);
    oflux_critical_clocksource_check(cs);
}

void clocksource_select_locked(bool skipcur)
{
    if (!finished_booting || list_empty(&clocksource_list))
        return;
    bool oneshot = tick_oneshot_mode_active() != 0;

    struct clocksource *best = nullptr, *cs;
    list_for_each_entry(cs, &clocksource_list, list) {
        if (skipcur && cs == curr_clocksource)
            continue;
        if (oneshot && !(cs->flags & CS_FLAG_VALID_FOR_HRES))
            continue;
        best = cs;
        break;
    }
    if (!best)
        return;

    list_for_each_entry(cs, &clocksource_list, list) {
        if (skipcur && cs == curr_clocksource)
            continue;
        if (strcmp(cs->name, override_name) != 0)
            continue;
        if (!(cs->flags & CS_FLAG_VALID_FOR_HRES) && oneshot) {
            pr_warn("Override clocksource %s is not HRT compatible. Cannot switch while in HRT/NOHZ mode\n",
                    cs->name);
            override_name[0] = 0;
        } else {
            best = cs;
        }
        break;
    }

    if (curr_clocksource != best && !timekeeping_notify(best)) {
        pr_info("Switched to clocksource %s\n", best->name);
        curr_clocksource = best;
    }
}

int clocksource_unbind(struct clocksource *cs)
{
    if (cs == watchdog)
        return -EBUSY;
    if (cs == curr_clocksource) {
        clocksource_select_locked(true);
        if (curr_clocksource == cs)
            return -EBUSY;
    }
    clocksource_dequeue_watchdog(cs);
    list_del_init(&cs->list);
    return 0;
}

void clocksource_max_deferment(struct clocksource *cs)
{
    u64 max_nsecs = clocks_calc_max_nsecs(cs->mult, cs->shift, cs->maxadj, cs->mask);
    cs->max_idle_ns = max_nsecs - (max_nsecs >> 3);
}

u32 clocksource_max_adjustment(struct clocksource *cs) { return (u32)((u64)cs->mult * 11 / 100); }

int __clocksource_register_common(struct clocksource *cs)
{
    mutex_lock(&clocksource_mutex);
    clocksource_enqueue(cs);
    clocksource_enqueue_watchdog(cs);
    clocksource_select_locked(false);
    mutex_unlock(&clocksource_mutex);
    return 0;
}

int boot_override_clocksource(char *str)
{
    mutex_lock(&clocksource_mutex);
    if (str)
        strlcpy(override_name, str, sizeof(override_name));
    mutex_unlock(&clocksource_mutex);
    return 1;
}

int boot_override_clock(char *str)
{
    if (!strcmp(str, "pmtmr")) {
        pr_warn("Warning: clock=pmtmr is deprecated. Use clocksource=acpi_pm.\n");
        return boot_override_clocksource((char *)"acpi_pm");
    }
    pr_warn("Warning! clock= boot option is deprecated. Use clocksource=xyz\n");
    return boot_override_clocksource(str);
}

} // namespace

__setup("clocksource=", boot_override_clocksource);
__setup("clock=", boot_override_clock);

extern "C" {

struct clocksource *curr_clocksource;

struct clocksource *__oflux_cs;
u64 (*__oflux_cs_read)(struct clocksource *cs);
u64 __oflux_cs_mask;
u64 __oflux_cs_freq;
u32 __oflux_cs_lat = 0xffffffff;
u64 __oflux_cs_last_tsc;

void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec)
{
    u64 tmp = ((u64)maxsec * from) >> 32;
    u32 sftacc = 32;
    while (tmp) {
        tmp >>= 1;
        sftacc--;
    }
    u32 sft;
    for (sft = 32; sft > 0; sft--) {
        tmp = (u64)to << sft;
        tmp += from / 2;
        tmp /= from;
        if ((tmp >> sftacc) == 0)
            break;
    }
    *mult = (u32)tmp;
    *shift = sft;
}

u64 clocks_calc_max_nsecs(u32 mult, u32 shift, u32 maxadj, u64 mask)
{
    // The largest cycle count whose product with the adjusted multiplier
    // stays below 2^63.
    u64 max_cycles = 1ULL << (63 - (fls64((u64)mult + maxadj) - 1) - 1);
    if (max_cycles > mask)
        max_cycles = mask;
    return (u64)clocksource_cyc2ns(max_cycles, mult - maxadj, shift);
}

void __clocksource_updatefreq_scale(struct clocksource *cs, u32 scale, u32 freq)
{
    u64 sec = cs->mask - (cs->mask >> 3);
    sec /= freq;
    sec /= scale;
    if (!sec)
        sec = 1;
    else if (sec > 600 && cs->mask > 0xffffffffULL)
        sec = 600;

    clocks_calc_mult_shift(&cs->mult, &cs->shift, freq, 1000000000 / scale, (u32)(sec * scale));

    cs->maxadj = clocksource_max_adjustment(cs);
    while ((u64)cs->mult + cs->maxadj > 0xffffffffULL || cs->mult < cs->maxadj) {
        cs->mult >>= 1;
        cs->shift--;
        cs->maxadj = clocksource_max_adjustment(cs);
    }
    clocksource_max_deferment(cs);
}

int __clocksource_register_scale(struct clocksource *cs, u32 scale, u32 freq)
{
    __clocksource_updatefreq_scale(cs, scale, freq);
    return __clocksource_register_common(cs);
}

int clocksource_register(struct clocksource *cs)
{
    cs->maxadj = clocksource_max_adjustment(cs);
    if ((u64)cs->mult + cs->maxadj > 0xffffffffULL) {
        static bool warned;
        if (!warned) {
            warned = true;
            pr_warn("Clocksource %s might overflow on 11%% adjustment\n", cs->name);
        }
    }
    clocksource_max_deferment(cs);
    return __clocksource_register_common(cs);
}

int clocksource_unregister(struct clocksource *cs)
{
    int ret = 0;
    mutex_lock(&clocksource_mutex);
    if (on_list(&cs->list))
        ret = clocksource_unbind(cs);
    else
        clocksource_dequeue_watchdog(cs); // marked unstable, never registered
    mutex_unlock(&clocksource_mutex);
    return ret;
}

void clocksource_change_rating(struct clocksource *cs, int rating)
{
    mutex_lock(&clocksource_mutex);
    list_del(&cs->list);
    cs->rating = rating;
    clocksource_enqueue(cs);
    clocksource_select_locked(false);
    mutex_unlock(&clocksource_mutex);
}

void clocksource_mark_unstable(struct clocksource *cs)
{
    unsigned long flags;
    spin_lock_irqsave(&watchdog_lock, flags);
    if (!(cs->flags & CS_FLAG_UNSTABLE)) {
        if (!on_list(&cs->wd_list))
            list_add(&cs->wd_list, &watchdog_list);
        __clocksource_unstable(cs);
    }
    spin_unlock_irqrestore(&watchdog_lock, flags);
}

void clocksource_touch_watchdog(void) { __atomic_fetch_add(&watchdog_reset_pending, 1, __ATOMIC_RELAXED); }

struct clocksource *clocksource_watchdog_reference(void)
{
    unsigned long flags;
    spin_lock_irqsave(&watchdog_lock, flags);
    struct clocksource *ret = watchdog;
    spin_unlock_irqrestore(&watchdog_lock, flags);
    return ret;
}

void clocksource_suspend(void)
{
    struct clocksource *cs;
    list_for_each_entry_reverse(cs, &clocksource_list, list)
        if (cs->suspend)
            cs->suspend(cs);
}

void clocksource_resume(void)
{
    struct clocksource *cs;
    list_for_each_entry(cs, &clocksource_list, list)
        if (cs->resume)
            cs->resume(cs);
    clocksource_touch_watchdog();
}

int clocksource_done_booting(void)
{
    mutex_lock(&clocksource_mutex);
    curr_clocksource = clocksource_default_clock();
    mutex_unlock(&clocksource_mutex);

    finished_booting = 1;
    // Demote what the watchdog already found unstable before anything is
    // chosen.
    __clocksource_watchdog_kthread();

    mutex_lock(&clocksource_mutex);
    clocksource_select_locked(false);
    mutex_unlock(&clocksource_mutex);
    return 0;
}

void timecounter_init(struct timecounter *tc, const struct cyclecounter *cc, u64 start_tstamp)
{
    tc->cc = cc;
    tc->cycle_last = cc->read(cc);
    tc->nsec = start_tstamp;
}

u64 timecounter_read(struct timecounter *tc)
{
    u64 now = tc->cc->read(tc->cc);
    u64 delta = (now - tc->cycle_last) & tc->cc->mask;
    tc->nsec += (delta * tc->cc->mult) >> tc->cc->shift;
    tc->cycle_last = now;
    return tc->nsec;
}

u64 timecounter_cyc2time(struct timecounter *tc, u64 cycle_tstamp)
{
    const struct cyclecounter *cc = tc->cc;
    u64 delta = (cycle_tstamp - tc->cycle_last) & cc->mask;
    if (delta > cc->mask / 2) {
        delta = (tc->cycle_last - cycle_tstamp) & cc->mask;
        return tc->nsec - ((delta * cc->mult) >> cc->shift);
    }
    return tc->nsec + ((delta * cc->mult) >> cc->shift);
}

} // extern "C"

// The "clocksource" system bus and its one device, number 0, with the
// current/available/unbind files.
namespace {

constexpr size_t CS_ATTR_BUF = 4096;

// A written name: the trailing newline dropped; 1 to 31 bytes accepted.
ssize_t sysfs_get_uname(const char *buf, char *dst, size_t cnt)
{
    size_t ret = cnt;
    if (!cnt || cnt >= CS_NAME_LEN)
        return -EINVAL;
    if (buf[cnt - 1] == '\n')
        cnt--;
    if (cnt > 0)
        memcpy(dst, buf, cnt);
    dst[cnt] = 0;
    return static_cast<ssize_t>(ret);
}

ssize_t current_clocksource_show(struct device *, struct device_attribute *, char *buf)
{
    mutex_lock(&clocksource_mutex);
    ssize_t count = snprintf(buf, CS_ATTR_BUF, "%s\n", curr_clocksource->name);
    mutex_unlock(&clocksource_mutex);
    return count;
}

ssize_t current_clocksource_store(struct device *, struct device_attribute *, const char *buf, size_t count)
{
    mutex_lock(&clocksource_mutex);
    ssize_t ret = sysfs_get_uname(buf, override_name, count);
    if (ret >= 0)
        clocksource_select_locked(false);
    mutex_unlock(&clocksource_mutex);
    return ret;
}

ssize_t unbind_clocksource_store(struct device *, struct device_attribute *, const char *buf, size_t count)
{
    struct clocksource *cs;
    char name[CS_NAME_LEN];

    ssize_t ret = sysfs_get_uname(buf, name, count);
    if (ret < 0)
        return ret;
    ret = -ENODEV;
    mutex_lock(&clocksource_mutex);
    list_for_each_entry(cs, &clocksource_list, list) {
        if (strcmp(cs->name, name))
            continue;
        ret = clocksource_unbind(cs);
        break;
    }
    mutex_unlock(&clocksource_mutex);
    return ret ? ret : static_cast<ssize_t>(count);
}

ssize_t available_clocksource_show(struct device *, struct device_attribute *, char *buf)
{
    struct clocksource *src;
    ssize_t count = 0;
    bool oneshot = tick_oneshot_mode_active() != 0;

    mutex_lock(&clocksource_mutex);
    list_for_each_entry(src, &clocksource_list, list) {
        if (oneshot && !(src->flags & CS_FLAG_VALID_FOR_HRES))
            continue;
        count += scnprintf(buf + count, CS_ATTR_BUF - count, "%s ", src->name);
    }
    mutex_unlock(&clocksource_mutex);
    count += scnprintf(buf + count, CS_ATTR_BUF - count, "\n");
    return count;
}

struct device_attribute dev_attr_current_clocksource = {{"current_clocksource", 0644}, current_clocksource_show,
                                                        current_clocksource_store};
struct device_attribute dev_attr_unbind_clocksource = {{"unbind_clocksource", 0200}, nullptr,
                                                       unbind_clocksource_store};
struct device_attribute dev_attr_available_clocksource = {{"available_clocksource", 0444},
                                                          available_clocksource_show, nullptr};

struct bus_type clocksource_subsys = {};
struct device device_clocksource = {};

} // namespace

extern "C" int init_clocksource_sysfs(void)
{
    clocksource_subsys.name = "clocksource";
    clocksource_subsys.dev_name = "clocksource";
    int error = subsys_system_register(&clocksource_subsys, nullptr);
    if (!error) {
        device_clocksource.id = 0;
        device_clocksource.bus = &clocksource_subsys;
        error = device_register(&device_clocksource);
    }
    if (!error)
        error = device_create_file(&device_clocksource, &dev_attr_current_clocksource);
    if (!error)
        error = device_create_file(&device_clocksource, &dev_attr_unbind_clocksource);
    if (!error)
        error = device_create_file(&device_clocksource, &dev_attr_available_clocksource);
    return error;
}

fs_initcall(clocksource_done_booting);
device_initcall(init_clocksource_sysfs);

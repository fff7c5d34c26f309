// Timekeeping: keeps the wall, monotonic, boot, TAI and raw clocks and
// advances them from the current clock source.
//
// Writers hold `timekeeper_lock` with interrupts disabled and bump
// `timekeeper_seq` around what readers may see; readers retry and never
// block.  The tick works on `shadow_timekeeper` outside the sequence
// window and holds the count odd only for the copy into `timekeeper`.
// Nothing here sleeps; the clock source switch runs under stop_machine.
#include <tovix/module.h>
#include <tovix/bitops.h>
#include <tovix/bug.h>
#include <tovix/clockchips.h>
#include <tovix/clocksource.h>
#include <tovix/hrtimer.h>
#include <tovix/math64.h>
#include <tovix/nmi.h>
#include <tovix/errno.h>
#include <tovix/not_built.h>
#include <tovix/notifier.h>
#include <tovix/printk.h>
#include <tovix/seqlock.h>
#include <tovix/spinlock.h>
#include <tovix/stop_machine.h>
#include <tovix/string.h>
#include <tovix/timekeeping.h>
#include <tovix/timex.h>

// Neighbours of the tick and high-resolution timer layers: the tick stays
// periodic and no high-resolution timer exists, so none of them has
// anything to do yet (clock_stand-ins answer that).
extern "C" {
void clock_was_set(void);
void clock_was_set_delayed(void);
void tick_clock_notify(void);
void calc_global_load(unsigned long ticks);
}

// The published timekeeper and the tick's working copy.  File-local like
// the rest; outside the unnamed namespace only because the record has the
// same name.
static struct timekeeper timekeeper;
static struct timekeeper shadow_timekeeper;

seqcount_t timekeeper_seq;
struct timespec xtime_coarse;

namespace {

DEFINE_RAW_SPINLOCK(timekeeper_lock);
RAW_NOTIFIER_HEAD(pvclock_gtod_chain);

int ilog2_u64(u64 v) { return fls64(v) - 1; }

// Adds ns that may exceed a second: one division, no loop.
void ts_add_ns(struct timespec *ts, u64 ns)
{
    u64 total = (u64)ts->tv_nsec + ns;
    ts->tv_sec += (long)(total / NSEC_PER_SEC);
    ts->tv_nsec = (long)(total % NSEC_PER_SEC);
}

void tk_normalize_xtime(struct timekeeper *tk)
{
    while (tk->xtime_nsec >= ((u64)NSEC_PER_SEC << tk->shift)) {
        tk->xtime_nsec -= (u64)NSEC_PER_SEC << tk->shift;
        tk->xtime_sec++;
    }
}

struct timespec tk_xtime(const struct timekeeper *tk)
{
    struct timespec ts = {(long)tk->xtime_sec, (long)(tk->xtime_nsec >> tk->shift)};
    return ts;
}

void tk_set_xtime(struct timekeeper *tk, const struct timespec *ts)
{
    tk->xtime_sec = (u64)ts->tv_sec;
    tk->xtime_nsec = (u64)ts->tv_nsec << tk->shift;
}

void tk_xtime_add(struct timekeeper *tk, const struct timespec *ts)
{
    tk->xtime_sec += ts->tv_sec;
    tk->xtime_nsec += (u64)ts->tv_nsec << tk->shift;
    tk_normalize_xtime(tk);
}

void tk_set_wall_to_mono(struct timekeeper *tk, struct timespec wtm)
{
    // The offsets must always mirror the timespec; a mismatch means some
    // writer changed one without the other.
    struct timespec tmp;
    set_normalized_timespec(&tmp, -tk->wall_to_monotonic.tv_sec, -(s64)tk->wall_to_monotonic.tv_nsec);
    WARN_ON_ONCE(tk->offs_real != timespec_to_ktime(tmp));
    tk->wall_to_monotonic = wtm;
    set_normalized_timespec(&tmp, -wtm.tv_sec, -(s64)wtm.tv_nsec);
    tk->offs_real = timespec_to_ktime(tmp);
    tk->offs_tai = tk->offs_real + (s64)tk->tai_offset * NSEC_PER_SEC;
}

void tk_set_sleep_time(struct timekeeper *tk, struct timespec t)
{
    WARN_ON_ONCE(tk->offs_boot != timespec_to_ktime(tk->total_sleep_time));
    tk->total_sleep_time = t;
    tk->offs_boot = timespec_to_ktime(t);
}

void __timekeeping_set_tai_offset(struct timekeeper *tk, s32 tai_offset)
{
    tk->tai_offset = tai_offset;
    tk->offs_tai = tk->offs_real + (s64)tai_offset * NSEC_PER_SEC;
}

// Points the timekeeper at a new clock source and derives the per-tick
// amounts from its mult/shift.
void tk_setup_internals(struct timekeeper *tk, struct clocksource *clock)
{
    struct clocksource *old = tk->clock;
    tk->clock = clock;
    tk->cycle_last = clock->cycle_last = clock->read(clock);

    u64 tmp = (u64)NTP_INTERVAL_LENGTH << clock->shift;
    u64 ntpinterval = tmp;
    tmp += clock->mult / 2;
    tmp /= clock->mult;
    if (tmp == 0)
        tmp = 1;
    u64 interval = tmp;
    tk->cycle_interval = interval;
    tk->xtime_interval = interval * clock->mult;
    tk->xtime_remainder = (s64)(ntpinterval - tk->xtime_interval);
    tk->raw_interval = (u32)((interval * clock->mult) >> clock->shift);

    if (old) {
        int shift_change = (int)clock->shift - (int)old->shift;
        if (shift_change < 0)
            tk->xtime_nsec >>= -shift_change;
        else
            tk->xtime_nsec <<= shift_change;
    }
    tk->shift = clock->shift;
    tk->ntp_error = 0;
    tk->ntp_error_shift = NTP_SCALE_SHIFT - clock->shift;
    tk->mult = clock->mult;
}

u64 timekeeping_get_ns(const struct timekeeper *tk)
{
    struct clocksource *clock = tk->clock;
    u64 delta = (clock->read(clock) - clock->cycle_last) & clock->mask;
    return (delta * tk->mult + tk->xtime_nsec) >> tk->shift;
}

u64 timekeeping_get_ns_raw(const struct timekeeper *tk)
{
    struct clocksource *clock = tk->clock;
    u64 delta = (clock->read(clock) - clock->cycle_last) & clock->mask;
    return (u64)clocksource_cyc2ns(delta, clock->mult, clock->shift);
}

void timekeeping_update(struct timekeeper *tk, unsigned int action)
{
    xtime_coarse = tk_xtime(tk);
    if (action & TK_CLEAR_NTP) {
        tk->ntp_error = 0;
        ntp_clear();
    }
    update_vsyscall(tk);
    raw_notifier_call_chain(&pvclock_gtod_chain, (action & TK_CLOCK_WAS_SET) ? 1 : 0, tk);
    if (action & TK_MIRROR)
        memcpy(&shadow_timekeeper, &timekeeper, sizeof(timekeeper));
}

// Brings xtime and the raw clock up to the counter's present value, so a
// setting starts from now and not from the last tick.
void timekeeping_forward_now(struct timekeeper *tk)
{
    struct clocksource *clock = tk->clock;
    u64 cycle_now = clock->read(clock);
    u64 delta = (cycle_now - clock->cycle_last) & clock->mask;
    tk->cycle_last = clock->cycle_last = cycle_now;
    tk->xtime_nsec += delta * tk->mult;
    tk_normalize_xtime(tk);
    ts_add_ns(&tk->raw_time, (u64)clocksource_cyc2ns(delta, clock->mult, clock->shift));
}

// Moves whole seconds from xtime_nsec into xtime_sec, running the NTP
// second (and any leap second) for each.
unsigned int accumulate_nsecs_to_secs(struct timekeeper *tk)
{
    u64 nsecps = (u64)NSEC_PER_SEC << tk->shift;
    unsigned int action = 0;
    while (tk->xtime_nsec >= nsecps) {
        tk->xtime_nsec -= nsecps;
        tk->xtime_sec++;
        int leap = second_overflow(tk->xtime_sec);
        if (unlikely(leap)) {
            tk->xtime_sec += leap;
            struct timespec ts = {leap, 0};
            tk_set_wall_to_mono(tk, timespec_sub(tk->wall_to_monotonic, ts));
            __timekeeping_set_tai_offset(tk, tk->tai_offset - leap);
            action = TK_CLOCK_WAS_SET;
        }
    }
    return action;
}

// Accumulates 2^shift tick intervals at once, so a long idle period costs
// a logarithmic number of steps.
u64 logarithmic_accumulation(struct timekeeper *tk, u64 offset, int shift, unsigned int *clock_set)
{
    u64 interval = tk->cycle_interval << shift;
    if (offset < interval)
        return offset;

    offset -= interval;
    tk->cycle_last += interval;
    tk->xtime_nsec += tk->xtime_interval << shift;
    *clock_set |= accumulate_nsecs_to_secs(tk);

    u64 raw_nsecs = ((u64)tk->raw_interval << shift) + (u64)tk->raw_time.tv_nsec;
    if (raw_nsecs >= (u64)NSEC_PER_SEC) {
        tk->raw_time.tv_sec += (long)(raw_nsecs / NSEC_PER_SEC);
        raw_nsecs %= NSEC_PER_SEC;
    }
    tk->raw_time.tv_nsec = (long)raw_nsecs;

    tk->ntp_error += (s64)(ntp_tick_length() << shift);
    tk->ntp_error -= (s64)((tk->xtime_interval + (u64)tk->xtime_remainder) << (tk->ntp_error_shift + shift));
    return offset;
}

// A large error: estimate how far ahead the error will go and adjust
// the multiplier by a power of two sized to it.
s32 timekeeping_bigadjust(struct timekeeper *tk, s64 error, s64 *interval, s64 *offset)
{
    s64 tick_error, i = *interval;
    u32 look_ahead, adj;
    s32 mult = 1;

    s64 error2 = tk->ntp_error >> 38;
    if (error2 < 0)
        error2 = -error2;
    for (look_ahead = 0; error2 > 0; look_ahead++)
        error2 >>= 2;

    tick_error = (s64)(ntp_tick_length() >> (tk->ntp_error_shift + 1));
    tick_error -= (s64)(tk->xtime_interval >> 1);
    error = ((error - tick_error) >> look_ahead) + tick_error;

    if (error < 0) {
        error = -error;
        *interval = -*interval;
        *offset = -*offset;
        mult = -1;
    }
    for (adj = 0; error > i; adj++)
        error >>= 1;
    *interval <<= adj;
    *offset <<= adj;
    return mult << adj;
}

// Steers the NTP-adjusted multiplier so that the clock's idea of elapsed
// time follows NTP's.
void timekeeping_adjust(struct timekeeper *tk, s64 offset)
{
    s64 error = tk->ntp_error >> (tk->ntp_error_shift - 1);
    s64 interval = (s64)tk->cycle_interval;
    s32 adj;

    if (error > interval) {
        error >>= 2;
        if (likely(error <= interval))
            adj = 1;
        else
            adj = timekeeping_bigadjust(tk, error, &interval, &offset);
    } else if (error < -interval) {
        error >>= 2;
        if (likely(error >= -interval)) {
            adj = -1;
            interval = -interval;
            offset = -offset;
        } else {
            adj = timekeeping_bigadjust(tk, error, &interval, &offset);
        }
    } else {
        return;
    }

    if (tk->clock->maxadj && (s64)tk->mult + adj > (s64)tk->clock->mult + tk->clock->maxadj) {
        static bool warned;
        if (!warned) {
            warned = true;
            printk_deferred(KERN_WARNING "Adjusting %s more than 11%% (%ld vs %ld)\n", tk->clock->name,
                            (long)tk->mult + adj, (long)tk->clock->mult + (long)tk->clock->maxadj);
        }
    }
    tk->mult += adj;
    tk->xtime_interval += (u64)interval;
    tk->xtime_nsec -= (u64)offset;
    tk->ntp_error -= (interval - offset) << tk->ntp_error_shift;
}

int change_clocksource(void *data)
{
    struct timekeeper *tk = &timekeeper;
    struct clocksource *new_cs = (struct clocksource *)data;
    unsigned long flags;

    raw_spin_lock_irqsave(&timekeeper_lock, flags);
    write_seqcount_begin(&timekeeper_seq);
    timekeeping_forward_now(tk);
    // The clock source in use keeps the module that provides it loaded.
    if (try_module_get(new_cs->owner)) {
        if (!new_cs->enable || new_cs->enable(new_cs) == 0) {
            struct clocksource *old = tk->clock;
            tk_setup_internals(tk, new_cs);
            if (old->disable)
                old->disable(old);
            module_put(old->owner);
        } else {
            module_put(new_cs->owner);
        }
    }
    timekeeping_update(tk, TK_CLEAR_NTP | TK_MIRROR | TK_CLOCK_WAS_SET);
    write_seqcount_end(&timekeeper_seq);
    raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
    return 0;
}

bool persistent_valid(const struct timespec *ts)
{
    return ts->tv_sec >= 0 && ts->tv_nsec >= 0 && ts->tv_nsec < NSEC_PER_SEC && ts->tv_sec != 0x7fffffffL;
}

} // namespace

extern "C" {

int timekeeping_suspended;
bool persistent_clock_exist;

// This system has no boot-instant clock of its own.
__attribute__((weak)) void read_boot_clock(struct timespec *ts)
{
    ts->tv_sec = 0;
    ts->tv_nsec = 0;
}

int pvclock_gtod_register_notifier(struct notifier_block *nb)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&timekeeper_lock, flags);
    int ret = raw_notifier_chain_register(&pvclock_gtod_chain, nb);
    // The newcomer learns the present state at once.
    if (!ret)
        nb->notifier_call(nb, 1, &timekeeper);
    raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
    return ret;
}

int pvclock_gtod_unregister_notifier(struct notifier_block *nb)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&timekeeper_lock, flags);
    int ret = raw_notifier_chain_unregister(&pvclock_gtod_chain, nb);
    raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
    return ret;
}

int __getnstimeofday(struct timespec *ts)
{
    struct timekeeper *tk = &timekeeper;
    unsigned int seq;
    u64 nsecs;
    do {
        seq = read_seqcount_begin(&timekeeper_seq);
        ts->tv_sec = (long)tk->xtime_sec;
        nsecs = timekeeping_get_ns(tk);
    } while (read_seqcount_retry(&timekeeper_seq, seq));
    ts->tv_nsec = 0;
    ts_add_ns(ts, nsecs);
    if (unlikely(timekeeping_suspended))
        return -EAGAIN;
    return 0;
}

void getnstimeofday(struct timespec *ts) { WARN_ON(__getnstimeofday(ts)); }

void do_gettimeofday(struct timeval *tv)
{
    struct timespec now;
    getnstimeofday(&now);
    tv->tv_sec = now.tv_sec;
    tv->tv_usec = now.tv_nsec / 1000;
}

ktime_t ktime_get(void)
{
    struct timekeeper *tk = &timekeeper;
    unsigned int seq;
    s64 secs, nsecs;
    WARN_ON(timekeeping_suspended);
    do {
        seq = read_seqcount_begin(&timekeeper_seq);
        secs = (s64)tk->xtime_sec + tk->wall_to_monotonic.tv_sec;
        nsecs = (s64)timekeeping_get_ns(tk) + tk->wall_to_monotonic.tv_nsec;
    } while (read_seqcount_retry(&timekeeper_seq, seq));
    return secs * NSEC_PER_SEC + nsecs;
}

ktime_t ktime_get_real(void)
{
    struct timespec now;
    getnstimeofday(&now);
    return timespec_to_ktime(now);
}

void ktime_get_ts(struct timespec *ts)
{
    struct timekeeper *tk = &timekeeper;
    struct timespec tomono;
    unsigned int seq;
    u64 nsec;
    WARN_ON(timekeeping_suspended);
    do {
        seq = read_seqcount_begin(&timekeeper_seq);
        ts->tv_sec = (long)tk->xtime_sec;
        nsec = timekeeping_get_ns(tk);
        tomono = tk->wall_to_monotonic;
    } while (read_seqcount_retry(&timekeeper_seq, seq));
    ts->tv_sec += tomono.tv_sec;
    ts->tv_nsec = 0;
    ts_add_ns(ts, nsec + (u64)tomono.tv_nsec);
}

void timekeeping_clocktai(struct timespec *ts)
{
    struct timekeeper *tk = &timekeeper;
    unsigned int seq;
    u64 nsecs;
    WARN_ON(timekeeping_suspended);
    do {
        seq = read_seqcount_begin(&timekeeper_seq);
        ts->tv_sec = (long)tk->xtime_sec + tk->tai_offset;
        nsecs = timekeeping_get_ns(tk);
    } while (read_seqcount_retry(&timekeeper_seq, seq));
    ts->tv_nsec = 0;
    ts_add_ns(ts, nsecs);
}

ktime_t ktime_get_clocktai(void)
{
    struct timespec ts;
    timekeeping_clocktai(&ts);
    return timespec_to_ktime(ts);
}

void get_monotonic_boottime(struct timespec *ts)
{
    struct timekeeper *tk = &timekeeper;
    struct timespec tomono, sleep;
    unsigned int seq;
    s64 nsec;
    WARN_ON(timekeeping_suspended);
    do {
        seq = read_seqcount_begin(&timekeeper_seq);
        ts->tv_sec = (long)tk->xtime_sec;
        nsec = (s64)timekeeping_get_ns(tk);
        tomono = tk->wall_to_monotonic;
        sleep = tk->total_sleep_time;
    } while (read_seqcount_retry(&timekeeper_seq, seq));
    ts->tv_sec += tomono.tv_sec + sleep.tv_sec;
    ts->tv_nsec = 0;
    ts_add_ns(ts, (u64)(nsec + tomono.tv_nsec + sleep.tv_nsec));
}

ktime_t ktime_get_boottime(void)
{
    struct timespec ts;
    get_monotonic_boottime(&ts);
    return timespec_to_ktime(ts);
}

void getrawmonotonic(struct timespec *ts)
{
    struct timekeeper *tk = &timekeeper;
    unsigned int seq;
    u64 nsecs;
    do {
        seq = read_seqcount_begin(&timekeeper_seq);
        nsecs = timekeeping_get_ns_raw(tk);
        *ts = tk->raw_time;
    } while (read_seqcount_retry(&timekeeper_seq, seq));
    ts_add_ns(ts, nsecs);
}

struct timespec __current_kernel_time(void) { return tk_xtime(&timekeeper); }

unsigned long get_seconds(void) { return (unsigned long)timekeeper.xtime_sec; }
EXPORT_SYMBOL(get_seconds);

struct timespec get_monotonic_coarse(void)
{
    struct timespec now, mono;
    unsigned int seq;
    do {
        seq = read_seqcount_begin(&timekeeper_seq);
        now = tk_xtime(&timekeeper);
        mono = timekeeper.wall_to_monotonic;
    } while (read_seqcount_retry(&timekeeper_seq, seq));
    return timespec_add(now, mono);
}

ktime_t ktime_get_monotonic_offset(void)
{
    struct timespec wtom;
    unsigned int seq;
    do {
        seq = read_seqcount_begin(&timekeeper_seq);
        wtom = timekeeper.wall_to_monotonic;
    } while (read_seqcount_retry(&timekeeper_seq, seq));
    return timespec_to_ktime(wtom);
}

void monotonic_to_bootbased(struct timespec *ts) { *ts = timespec_add(*ts, timekeeper.total_sleep_time); }

void getboottime(struct timespec *ts)
{
    struct timespec boottime = timespec_add(timekeeper.wall_to_monotonic, timekeeper.total_sleep_time);
    set_normalized_timespec(ts, -boottime.tv_sec, -(s64)boottime.tv_nsec);
}

void get_xtime_and_monotonic_and_sleep_offset(struct timespec *xtim, struct timespec *wtom,
                                              struct timespec *sleep)
{
    unsigned int seq;
    do {
        seq = read_seqcount_begin(&timekeeper_seq);
        *xtim = tk_xtime(&timekeeper);
        *wtom = timekeeper.wall_to_monotonic;
        *sleep = timekeeper.total_sleep_time;
    } while (read_seqcount_retry(&timekeeper_seq, seq));
}

ktime_t ktime_get_update_offsets(ktime_t *offs_real, ktime_t *offs_boot, ktime_t *offs_tai)
{
    struct timekeeper *tk = &timekeeper;
    unsigned int seq;
    s64 secs, nsecs;
    do {
        seq = read_seqcount_begin(&timekeeper_seq);
        secs = (s64)tk->xtime_sec;
        nsecs = (s64)timekeeping_get_ns(tk);
        *offs_real = tk->offs_real;
        *offs_boot = tk->offs_boot;
        *offs_tai = tk->offs_tai;
    } while (read_seqcount_retry(&timekeeper_seq, seq));
    return secs * NSEC_PER_SEC + nsecs - *offs_real;
}

s32 timekeeping_get_tai_offset(void)
{
    unsigned int seq;
    s32 ret;
    do {
        seq = read_seqcount_begin(&timekeeper_seq);
        ret = timekeeper.tai_offset;
    } while (read_seqcount_retry(&timekeeper_seq, seq));
    return ret;
}

int timekeeping_valid_for_hres(void)
{
    unsigned int seq;
    int ret;
    do {
        seq = read_seqcount_begin(&timekeeper_seq);
        ret = (int)(timekeeper.clock->flags & CS_FLAG_VALID_FOR_HRES);
    } while (read_seqcount_retry(&timekeeper_seq, seq));
    return ret;
}

u64 timekeeping_max_deferment(void)
{
    unsigned int seq;
    u64 ret;
    do {
        seq = read_seqcount_begin(&timekeeper_seq);
        ret = timekeeper.clock->max_idle_ns;
    } while (read_seqcount_retry(&timekeeper_seq, seq));
    return ret;
}

int do_settimeofday(const struct timespec *tv)
{
    struct timekeeper *tk = &timekeeper;
    unsigned long flags;
    if (!timespec_valid_strict(tv))
        return -EINVAL;

    raw_spin_lock_irqsave(&timekeeper_lock, flags);
    write_seqcount_begin(&timekeeper_seq);
    timekeeping_forward_now(tk);
    struct timespec xt = tk_xtime(tk);
    struct timespec ts_delta;
    set_normalized_timespec(&ts_delta, tv->tv_sec - xt.tv_sec, (s64)tv->tv_nsec - xt.tv_nsec);
    tk_set_wall_to_mono(tk, timespec_sub(tk->wall_to_monotonic, ts_delta));
    tk_set_xtime(tk, tv);
    timekeeping_update(tk, TK_CLEAR_NTP | TK_MIRROR | TK_CLOCK_WAS_SET);
    write_seqcount_end(&timekeeper_seq);
    raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
    clock_was_set();
    return 0;
}

int timekeeping_inject_offset(struct timespec *ts)
{
    struct timekeeper *tk = &timekeeper;
    unsigned long flags;
    int ret = 0;
    if ((unsigned long)ts->tv_nsec >= (unsigned long)NSEC_PER_SEC)
        return -EINVAL;

    raw_spin_lock_irqsave(&timekeeper_lock, flags);
    write_seqcount_begin(&timekeeper_seq);
    timekeeping_forward_now(tk);
    struct timespec tmp = timespec_add(tk_xtime(tk), *ts);
    if (!timespec_valid_strict(&tmp)) {
        ret = -EINVAL;
    } else {
        tk_xtime_add(tk, ts);
        tk_set_wall_to_mono(tk, timespec_sub(tk->wall_to_monotonic, *ts));
    }
    timekeeping_update(tk, TK_CLEAR_NTP | TK_MIRROR | TK_CLOCK_WAS_SET);
    write_seqcount_end(&timekeeper_seq);
    raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
    clock_was_set();
    return ret;
}

void timekeeping_set_tai_offset(s32 tai_offset)
{
    struct timekeeper *tk = &timekeeper;
    unsigned long flags;
    raw_spin_lock_irqsave(&timekeeper_lock, flags);
    write_seqcount_begin(&timekeeper_seq);
    __timekeeping_set_tai_offset(tk, tai_offset);
    timekeeping_update(tk, TK_MIRROR | TK_CLOCK_WAS_SET);
    write_seqcount_end(&timekeeper_seq);
    raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
    clock_was_set();
}

int timekeeping_notify(struct clocksource *clock)
{
    struct timekeeper *tk = &timekeeper;
    if (tk->clock == clock)
        return 0;
    stop_machine(change_clocksource, clock, nullptr);
    tick_clock_notify();
    return tk->clock == clock ? 0 : -1;
}

int __timekeeping_adjtimex(struct timex *txc)
{
    struct timekeeper *tk = &timekeeper;
    struct timespec ts;
    unsigned long flags;
    getnstimeofday(&ts);

    raw_spin_lock_irqsave(&timekeeper_lock, flags);
    write_seqcount_begin(&timekeeper_seq);
    s32 orig_tai = tk->tai_offset, tai = orig_tai;
    int ret = __do_adjtimex(txc, &ts, &tai);
    if (tai != orig_tai) {
        __timekeeping_set_tai_offset(tk, tai);
        timekeeping_update(tk, TK_MIRROR | TK_CLOCK_WAS_SET);
    }
    write_seqcount_end(&timekeeper_seq);
    raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
    if (tai != orig_tai)
        clock_was_set();
    return ret;
}


void timekeeping_init(void)
{
    struct timekeeper *tk = &timekeeper;
    struct timespec now, boot, tmp;
    unsigned long flags;

    read_persistent_clock(&now);
    if (!persistent_valid(&now)) {
        pr_warn("WARNING: Persistent clock returned invalid value!\n"
                "         Check your CMOS/BIOS settings.\n");
        now.tv_sec = 0;
        now.tv_nsec = 0;
    } else if (now.tv_sec || now.tv_nsec) {
        persistent_clock_exist = true;
    }

    read_boot_clock(&boot);
    if (!persistent_valid(&boot)) {
        pr_warn("WARNING: Boot clock returned invalid value!\n"
                "         Check your CMOS/BIOS settings.\n");
        boot.tv_sec = 0;
        boot.tv_nsec = 0;
    }

    raw_spin_lock_irqsave(&timekeeper_lock, flags);
    write_seqcount_begin(&timekeeper_seq);
    ntp_init();

    struct clocksource *clock = clocksource_default_clock();
    if (clock->enable)
        clock->enable(clock);
    tk_setup_internals(tk, clock);

    tk_set_xtime(tk, &now);
    tk->raw_time.tv_sec = 0;
    tk->raw_time.tv_nsec = 0;
    if (boot.tv_sec == 0 && boot.tv_nsec == 0)
        boot = tk_xtime(tk);

    set_normalized_timespec(&tmp, -boot.tv_sec, -(s64)boot.tv_nsec);
    tk_set_wall_to_mono(tk, tmp);
    tmp.tv_sec = 0;
    tmp.tv_nsec = 0;
    tk_set_sleep_time(tk, tmp);

    xtime_coarse = tk_xtime(tk);
    memcpy(&shadow_timekeeper, &timekeeper, sizeof(timekeeper));
    write_seqcount_end(&timekeeper_seq);
    raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
}

void update_wall_time(void)
{
    struct clocksource *clock;
    struct timekeeper *real_tk = &timekeeper;
    struct timekeeper *tk = &shadow_timekeeper;
    unsigned int clock_set = 0;
    unsigned long flags;

    raw_spin_lock_irqsave(&timekeeper_lock, flags);
    if (unlikely(timekeeping_suspended))
        goto out;

    clock = real_tk->clock;
    {
        u64 offset = (clock->read(clock) - clock->cycle_last) & clock->mask;
        if (offset < real_tk->cycle_interval)
            goto out;

        int shift = ilog2_u64(offset) - ilog2_u64(tk->cycle_interval);
        if (shift < 0)
            shift = 0;
        int maxshift = 63 - (ilog2_u64(ntp_tick_length()) + 1);
        if (shift > maxshift)
            shift = maxshift;
        while (offset >= tk->cycle_interval) {
            offset = logarithmic_accumulation(tk, offset, shift, &clock_set);
            if (offset < tk->cycle_interval << shift)
                shift--;
        }

        timekeeping_adjust(tk, (s64)offset);

        if (unlikely((s64)tk->xtime_nsec < 0)) {
            s64 neg = -(s64)tk->xtime_nsec;
            tk->xtime_nsec = 0;
            tk->ntp_error += neg << tk->ntp_error_shift;
        }

        clock_set |= accumulate_nsecs_to_secs(tk);
    }

    write_seqcount_begin(&timekeeper_seq);
    clock->cycle_last = tk->cycle_last;
    memcpy(real_tk, tk, sizeof(*tk));
    timekeeping_update(real_tk, clock_set);
    write_seqcount_end(&timekeeper_seq);
out:
    raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
    if (clock_set)
        clock_was_set_delayed();
}

void do_timer(unsigned long ticks)
{
    jiffies_64 += ticks;
    calc_global_load(ticks);
}

void xtime_update(unsigned long ticks)
{
    write_seqlock(&jiffies_lock);
    do_timer(ticks);
    write_sequnlock(&jiffies_lock);
    update_wall_time();
}

// ---- Across system sleep.
//
// The timekeeper stands still between suspend and resume (the tick does
// nothing while timekeeping_suspended is set); the sleep is then measured
// once, from a counter that kept running or from the persistent clock,
// and added to wall and boot time but not to monotonic time.

namespace {

// Persistent-clock time at suspend, moved by the rounding correction.
struct timespec timekeeping_suspend_time;
// Wall minus persistent clock at the previous suspend.
struct timespec old_delta;

bool sleep_delta_valid(const struct timespec *d)
{
    return d->tv_sec >= 0 && d->tv_nsec >= 0 && d->tv_nsec < NSEC_PER_SEC && d->tv_sec != 0x7fffffffL;
}

// Timekeeper lock held, sequence open.
void __timekeeping_inject_sleeptime(struct timekeeper *tk, struct timespec *delta)
{
    if (!sleep_delta_valid(delta)) {
        printk_deferred(KERN_WARNING "__timekeeping_inject_sleeptime: Invalid sleep delta value!\n");
        return;
    }
    tk_xtime_add(tk, delta);
    tk_set_wall_to_mono(tk, timespec_sub(tk->wall_to_monotonic, *delta));
    tk_set_sleep_time(tk, timespec_add(tk->total_sleep_time, *delta));
    tk_debug_account_sleep_time(delta);
}

// Cycles to nanoseconds for a delta that may be far longer than the
// clock's mult allows in one 64-bit product: whole chunks of the largest
// safe size first.
s64 sleep_cycles_to_ns(u64 cycle_delta, u32 mult, u32 shift)
{
    u64 max = ~0ULL;
    do_div(max, mult);
    s64 nsec = 0;
    if (cycle_delta > max) {
        u64 num = div64_u64(cycle_delta, max);
        nsec = (s64)(((max * mult) >> shift) * num);
        cycle_delta -= num * max;
    }
    nsec += (s64)((cycle_delta * mult) >> shift);
    return nsec;
}

} // namespace

int timekeeping_suspend(void)
{
    struct timekeeper *tk = &timekeeper;
    unsigned long flags;

    read_persistent_clock(&timekeeping_suspend_time);
    if (timekeeping_suspend_time.tv_sec || timekeeping_suspend_time.tv_nsec)
        persistent_clock_exist = true;

    raw_spin_lock_irqsave(&timekeeper_lock, flags);
    write_seqcount_begin(&timekeeper_seq);
    timekeeping_forward_now(tk);
    timekeeping_suspended = 1;

    // A persistent clock of whole seconds rounds each reading: while the
    // wall-minus-persistent difference stays within its rounding, keep the
    // previous one, so that short sleeps in a row do not add up the error.
    struct timespec delta = timespec_sub(tk_xtime(tk), timekeeping_suspend_time);
    struct timespec delta_delta = timespec_sub(delta, old_delta);
    long dd_sec = delta_delta.tv_sec < 0 ? -delta_delta.tv_sec : delta_delta.tv_sec;
    if (dd_sec >= 2)
        old_delta = delta;
    else
        timekeeping_suspend_time = timespec_add(timekeeping_suspend_time, delta_delta);

    timekeeping_update(tk, TK_MIRROR);
    write_seqcount_end(&timekeeper_seq);
    raw_spin_unlock_irqrestore(&timekeeper_lock, flags);

    clockevents_notify(CLOCK_EVT_NOTIFY_SUSPEND, nullptr);
    clocksource_suspend();
    clockevents_suspend();
    return 0;
}

void timekeeping_resume(void)
{
    struct timekeeper *tk = &timekeeper;
    struct clocksource *clock = tk->clock;
    struct timespec ts_new, ts_delta = {0, 0};
    bool suspendtime_found = false;
    unsigned long flags;

    read_persistent_clock(&ts_new);
    clockevents_resume();
    clocksource_resume();

    raw_spin_lock_irqsave(&timekeeper_lock, flags);
    write_seqcount_begin(&timekeeper_seq);

    u64 cycle_now = clock->read(clock);
    if ((clock->flags & CS_FLAG_SUSPEND_NONSTOP) && cycle_now > clock->cycle_last) {
        u64 cycle_delta = (cycle_now - clock->cycle_last) & clock->mask;
        ts_delta = ns_to_timespec(sleep_cycles_to_ns(cycle_delta, clock->mult, clock->shift));
        suspendtime_found = true;
    } else if (ts_new.tv_sec > timekeeping_suspend_time.tv_sec ||
               (ts_new.tv_sec == timekeeping_suspend_time.tv_sec &&
                ts_new.tv_nsec > timekeeping_suspend_time.tv_nsec)) {
        ts_delta = timespec_sub(ts_new, timekeeping_suspend_time);
        suspendtime_found = true;
    }
    if (suspendtime_found)
        __timekeeping_inject_sleeptime(tk, &ts_delta);

    tk->cycle_last = clock->cycle_last = cycle_now;
    tk->ntp_error = 0;
    timekeeping_suspended = 0;
    timekeeping_update(tk, TK_MIRROR | TK_CLOCK_WAS_SET);
    write_seqcount_end(&timekeeper_seq);
    raw_spin_unlock_irqrestore(&timekeeper_lock, flags);

    touch_softlockup_watchdog();
    clockevents_notify(CLOCK_EVT_NOTIFY_RESUME, nullptr);
    hrtimers_resume();
}

void timekeeping_inject_sleeptime(struct timespec *delta)
{
    // The persistent clock measured the sleep already at resume.
    if (persistent_clock_exist)
        return;

    struct timekeeper *tk = &timekeeper;
    unsigned long flags;
    raw_spin_lock_irqsave(&timekeeper_lock, flags);
    write_seqcount_begin(&timekeeper_seq);
    timekeeping_forward_now(tk);
    __timekeeping_inject_sleeptime(tk, delta);
    timekeeping_update(tk, TK_CLEAR_NTP | TK_MIRROR | TK_CLOCK_WAS_SET);
    write_seqcount_end(&timekeeper_seq);
    raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
    clock_was_set();
}

} // extern "C"

// The POSIX clock calls on the registry of clocks by id: reading,
// setting, adjusting, resolution and sleeping.  The registry is filled
// once at start-up and only read afterwards, so the calls take no lock;
// each clock's own readers are the lock-free timekeeping ones.
//
// Ids 2 and 3 (the process and thread CPU-time clocks) are registered by
// the CPU-time clock code, and ids 8 and 9 by the alarm clocks: until
// they are, their slots stay empty and the calls answer as for any
// unregistered id.  The interval-timer slots of the clocks stay empty
// while the timer calls are not built.
#include <tovix/errno.h>
#include <tovix/hrtimer.h>
#include <tovix/init.h>
#include <tovix/kernel.h>
#include <tovix/not_built.h>
#include <tovix/posix-timers.h>
#include <tovix/printk.h>
#include <tovix/bug.h>
#include <tovix/time.h>
#include <tovix/timekeeping.h>
#include <tovix/uaccess.h>
#include <tovix/x86/thread_info.h>
#include <uapi/tovix/timex.h>

namespace {

struct k_clock posix_clocks[MAX_CLOCKS];

// Negative ids whose low three bits are 3 name a clock behind a
// character device; the other negative ids a CPU-time clock.
constexpr clockid_t CLOCKFD = 3;
constexpr clockid_t CLOCKFD_MASK = 7;

// The clock of an id, or null when none is registered there.
struct k_clock *clockid_to_kclock(const clockid_t id)
{
    if (id < 0) {
        if ((id & CLOCKFD_MASK) == CLOCKFD)
            NOT_BUILT("clock_posix_dynamic (clocks behind character devices)");
        else
            return &clock_posix_cpu;
        return nullptr;
    }
    if (id >= MAX_CLOCKS || !posix_clocks[id].clock_getres)
        return nullptr;
    return &posix_clocks[id];
}

int posix_clock_realtime_get(clockid_t, struct timespec *tp)
{
    getnstimeofday(tp);
    return 0;
}

int posix_clock_realtime_set(const clockid_t, const struct timespec *tp) { return do_sys_settimeofday(tp, nullptr); }

int posix_clock_realtime_adj(const clockid_t, struct timex *t) { return do_adjtimex(t); }

int posix_ktime_get_ts(clockid_t, struct timespec *tp)
{
    ktime_get_ts(tp);
    return 0;
}

int posix_get_monotonic_raw(clockid_t, struct timespec *tp)
{
    getrawmonotonic(tp);
    return 0;
}

int posix_get_realtime_coarse(clockid_t, struct timespec *tp)
{
    *tp = current_kernel_time();
    return 0;
}

int posix_get_monotonic_coarse(clockid_t, struct timespec *tp)
{
    *tp = get_monotonic_coarse();
    return 0;
}

// The coarse clocks move once a tick.
int posix_get_coarse_res(const clockid_t, struct timespec *tp)
{
    *tp = ktime_to_timespec(KTIME_LOW_RES);
    return 0;
}

int posix_get_boottime(const clockid_t, struct timespec *tp)
{
    get_monotonic_boottime(tp);
    return 0;
}

int posix_get_tai(clockid_t, struct timespec *tp)
{
    timekeeping_clocktai(tp);
    return 0;
}

int common_nsleep(const clockid_t which_clock, int flags, struct timespec *tsave, struct timespec __user *rmtp)
{
    return (int)hrtimer_nanosleep(tsave, rmtp, (flags & TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL,
                                  which_clock);
}

int init_posix_timers(void)
{
    struct k_clock clock_realtime = {};
    clock_realtime.clock_getres = hrtimer_get_res;
    clock_realtime.clock_get = posix_clock_realtime_get;
    clock_realtime.clock_set = posix_clock_realtime_set;
    clock_realtime.clock_adj = posix_clock_realtime_adj;
    clock_realtime.nsleep = common_nsleep;
    clock_realtime.nsleep_restart = hrtimer_nanosleep_restart;

    struct k_clock clock_monotonic = {};
    clock_monotonic.clock_getres = hrtimer_get_res;
    clock_monotonic.clock_get = posix_ktime_get_ts;
    clock_monotonic.nsleep = common_nsleep;
    clock_monotonic.nsleep_restart = hrtimer_nanosleep_restart;

    struct k_clock clock_monotonic_raw = {};
    clock_monotonic_raw.clock_getres = hrtimer_get_res;
    clock_monotonic_raw.clock_get = posix_get_monotonic_raw;

    struct k_clock clock_realtime_coarse = {};
    clock_realtime_coarse.clock_getres = posix_get_coarse_res;
    clock_realtime_coarse.clock_get = posix_get_realtime_coarse;

    struct k_clock clock_monotonic_coarse = {};
    clock_monotonic_coarse.clock_getres = posix_get_coarse_res;
    clock_monotonic_coarse.clock_get = posix_get_monotonic_coarse;

    struct k_clock clock_tai = {};
    clock_tai.clock_getres = hrtimer_get_res;
    clock_tai.clock_get = posix_get_tai;
    clock_tai.nsleep = common_nsleep;
    clock_tai.nsleep_restart = hrtimer_nanosleep_restart;

    struct k_clock clock_boottime = {};
    clock_boottime.clock_getres = hrtimer_get_res;
    clock_boottime.clock_get = posix_get_boottime;
    clock_boottime.nsleep = common_nsleep;
    clock_boottime.nsleep_restart = hrtimer_nanosleep_restart;

    posix_timers_register_clock(CLOCK_REALTIME, &clock_realtime);
    posix_timers_register_clock(CLOCK_MONOTONIC, &clock_monotonic);
    posix_timers_register_clock(CLOCK_MONOTONIC_RAW, &clock_monotonic_raw);
    posix_timers_register_clock(CLOCK_REALTIME_COARSE, &clock_realtime_coarse);
    posix_timers_register_clock(CLOCK_MONOTONIC_COARSE, &clock_monotonic_coarse);
    posix_timers_register_clock(CLOCK_BOOTTIME, &clock_boottime);
    posix_timers_register_clock(CLOCK_TAI, &clock_tai);
    return 0;
}
__initcall(init_posix_timers);

} // namespace

extern "C" {

void posix_timers_register_clock(const clockid_t clock_id, struct k_clock *new_clock)
{
    if ((unsigned)clock_id >= (unsigned)MAX_CLOCKS) {
        printk(KERN_WARNING "POSIX clock register failed for clock_id %d\n", clock_id);
        return;
    }
    if (!new_clock->clock_get) {
        printk(KERN_WARNING "POSIX clock id %d lacks clock_get()\n", clock_id);
        return;
    }
    if (!new_clock->clock_getres) {
        printk(KERN_WARNING "POSIX clock id %d lacks clock_getres()\n", clock_id);
        return;
    }
    posix_clocks[clock_id] = *new_clock;
}

long sys_clock_settime(clockid_t which_clock, const struct timespec __user *tp)
{
    struct k_clock *kc = clockid_to_kclock(which_clock);
    if (!kc || !kc->clock_set)
        return -EINVAL;
    struct timespec new_tp;
    if (copy_from_user(&new_tp, tp, sizeof(*tp)))
        return -EFAULT;
    return kc->clock_set(which_clock, &new_tp);
}

long sys_clock_gettime(clockid_t which_clock, struct timespec __user *tp)
{
    struct k_clock *kc = clockid_to_kclock(which_clock);
    if (!kc)
        return -EINVAL;
    struct timespec kernel_tp;
    int error = kc->clock_get(which_clock, &kernel_tp);
    if (!error && copy_to_user(tp, &kernel_tp, sizeof(kernel_tp)))
        error = -EFAULT;
    return error;
}

long sys_clock_adjtime(clockid_t which_clock, struct timex __user *utx)
{
    struct k_clock *kc = clockid_to_kclock(which_clock);
    if (!kc)
        return -EINVAL;
    if (!kc->clock_adj)
        return -EOPNOTSUPP;
    struct timex ktx;
    if (copy_from_user(&ktx, utx, sizeof(ktx)))
        return -EFAULT;
    int err = kc->clock_adj(which_clock, &ktx);
    if (err >= 0 && copy_to_user(utx, &ktx, sizeof(ktx)))
        return -EFAULT;
    return err;
}

long sys_clock_getres(clockid_t which_clock, struct timespec __user *tp)
{
    struct k_clock *kc = clockid_to_kclock(which_clock);
    if (!kc)
        return -EINVAL;
    struct timespec rtn_tp;
    int error = kc->clock_getres(which_clock, &rtn_tp);
    if (!error && tp && copy_to_user(tp, &rtn_tp, sizeof(rtn_tp)))
        error = -EFAULT;
    return error;
}

long sys_clock_nanosleep(clockid_t which_clock, int flags, const struct timespec __user *rqtp,
                         struct timespec __user *rmtp)
{
    struct k_clock *kc = clockid_to_kclock(which_clock);
    if (!kc)
        return -EINVAL;
    if (!kc->nsleep)
        return -EOPNOTSUPP;
    struct timespec t;
    if (copy_from_user(&t, rqtp, sizeof(t)))
        return -EFAULT;
    if (!timespec_valid(&t))
        return -EINVAL;
    return kc->nsleep(which_clock, flags, &t, rmtp);
}

long clock_nanosleep_restart(struct restart_block *restart_block)
{
    clockid_t which_clock = restart_block->nanosleep.clockid;
    struct k_clock *kc = clockid_to_kclock(which_clock);
    if (WARN_ON_ONCE(!kc || !kc->nsleep_restart))
        return -EINVAL;
    return kc->nsleep_restart(restart_block);
}

} // extern "C"

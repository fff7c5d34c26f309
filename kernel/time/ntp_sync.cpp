// adjtimex as callers reach it: the permission and range checks, an offset
// step, the discipline's apply-and-report, and the copy of the time into the
// battery-backed clock every 11 minutes while synchronised.
#include <tovix/capability.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/ktime.h>
#include <tovix/rtc.h>
#include <tovix/time.h>
#include <tovix/timekeeping.h>
#include <tovix/timex.h>
#include <tovix/uaccess.h>
#include <tovix/workqueue.h>
#include <tovix/x86/time.h>

extern "C" {

int ntp_validate_timex(struct timex *txc)
{
    if (txc->modes & ADJ_ADJTIME) {
        // The old adjtime interface only knows the single-shot offset.
        if (!(txc->modes & ADJ_OFFSET_SINGLESHOT & ~ADJ_ADJTIME))
            return -EINVAL;
        if (!(txc->modes & ADJ_OFFSET_READONLY) && !capable(CAP_SYS_TIME))
            return -EPERM;
    } else {
        if (txc->modes && !capable(CAP_SYS_TIME))
            return -EPERM;
        // A tick more than 10% off its nominal length is refused.
        if ((txc->modes & ADJ_TICK) && (txc->tick < 900000 / USER_HZ || txc->tick > 1100000 / USER_HZ))
            return -EINVAL;
    }
    if ((txc->modes & ADJ_SETOFFSET) && !capable(CAP_SYS_TIME))
        return -EPERM;
    return 0;
}

} // extern "C"

// ---- Copying the time into the battery-backed clock while synchronised.
namespace {

void sync_cmos_clock(struct work_struct *work);
struct delayed_work sync_cmos_work;

// The platform's clock is tried first; one without (-19) hands over to the
// RTC class.
int write_persistent_clock(struct timespec now)
{
    int fail = update_persistent_clock(now);
    if (fail == -ENODEV)
        fail = rtc_set_ntp_time(now);
    return fail;
}

void sync_cmos_clock(struct work_struct *)
{
    // An unsynchronised clock is not worth keeping: the work stops until
    // the next adjtimex queues it again.
    if (!ntp_synced())
        return;

    struct timespec now;
    getnstimeofday(&now);
    int fail = -ENODEV;
    s64 from_half = (s64)now.tv_nsec - (s64)(NSEC_PER_SEC / 2);
    if (from_half < 0)
        from_half = -from_half;
    if (from_half <= (s64)tick_nsec * 5) {
        struct timespec adjust = now;
        if (persistent_clock_is_local)
            adjust.tv_sec -= sys_tz.tz_minuteswest * 60;
        fail = write_persistent_clock(adjust);
    }

    // Aim at the next half second, 2 ms early; after a write (or with no
    // clock to write) the next try is 11 minutes away.
    struct timespec next;
    next.tv_sec = (!fail || fail == -ENODEV) ? 659 : 0;
    next.tv_nsec = (NSEC_PER_SEC / 2 - 2 * NSEC_PER_MSEC) - now.tv_nsec;
    if (next.tv_nsec <= 0)
        next.tv_nsec += NSEC_PER_SEC;
    if (next.tv_nsec >= NSEC_PER_SEC) {
        next.tv_sec++;
        next.tv_nsec -= NSEC_PER_SEC;
    }
    queue_delayed_work(system_power_efficient_wq, &sync_cmos_work, timespec_to_jiffies(&next));
}

} // namespace

extern "C" void ntp_notify_cmos_timer(void)
{
    queue_delayed_work(system_power_efficient_wq, &sync_cmos_work, 0);
}

extern "C" int do_adjtimex(struct timex *txc)
{
    int ret = ntp_validate_timex(txc);
    if (ret)
        return ret;
    if (txc->modes & ADJ_SETOFFSET) {
        // The offset travels in the timeval, in ns when the caller says so.
        // Scaled wide: a wild µs count must be refused, not wrap into range.
        s64 nsec = txc->time.tv_usec;
        if (!(txc->modes & ADJ_NANO))
            nsec *= NSEC_PER_USEC;
        if (nsec < 0 || nsec >= NSEC_PER_SEC)
            return -EINVAL;
        struct timespec delta;
        delta.tv_sec = txc->time.tv_sec;
        delta.tv_nsec = (long)nsec;
        ret = timekeeping_inject_offset(&delta);
        if (ret)
            return ret;
    }
    ret = __timekeeping_adjtimex(txc);
    ntp_notify_cmos_timer();
    return ret;
}

extern "C" long sys_adjtimex(struct timex __user *txc_p)
{
    struct timex txc;
    if (_copy_from_user(&txc, txc_p, sizeof(txc)))
        return -EFAULT;
    int ret = do_adjtimex(&txc);
    return copy_to_user(txc_p, &txc, sizeof(txc)) ? -EFAULT : ret;
}

namespace {

int __init ntp_sync_init(void)
{
    INIT_DELAYED_WORK(&sync_cmos_work, sync_cmos_clock);
    return 0;
}
core_initcall(ntp_sync_init);

} // namespace

// Setting the system clock from "rtc0" at the end of start-up, once the
// clock drivers have registered.  The clock counts whole seconds, so the
// system time is set to the middle of the second it shows: at most half a
// second off either way.
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/printk.h>
#include <tovix/rtc.h>
#include <tovix/time.h>
#include <tovix/timekeeping.h>

extern "C" {

int rtc_hctosys_ret = -ENODEV;

int rtc_hctosys(void)
{
    int err = -ENODEV;
    struct rtc_device *rtc = rtc_class_open("rtc0");
    if (!rtc) {
        pr_err("%s: unable to open rtc device (%s)\n", "drivers/rtc/hctosys.cpp", "rtc0");
        rtc_hctosys_ret = err;
        return err;
    }

    struct rtc_time tm;
    err = rtc_read_time(rtc, &tm);
    if (err) {
        dev_err(rtc->dev.parent, "hctosys: unable to read the hardware clock\n");
    } else if ((err = rtc_valid_tm(&tm)) != 0) {
        dev_err(rtc->dev.parent, "hctosys: invalid date/time\n");
    } else {
        unsigned long secs;
        rtc_tm_to_time(&tm, &secs);
        struct timespec tv = {(long)secs, NSEC_PER_SEC / 2};
        err = do_settimeofday(&tv);
        dev_info(rtc->dev.parent, "setting system clock to %d-%02d-%02d %02d:%02d:%02d UTC (%u)\n",
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                 (unsigned int)secs);
    }
    rtc_class_close(rtc);
    rtc_hctosys_ret = err;
    return err;
}

} // extern "C"

namespace {
int __init rtc_hctosys_init(void) { return rtc_hctosys(); }
} // namespace

late_initcall(rtc_hctosys_init);

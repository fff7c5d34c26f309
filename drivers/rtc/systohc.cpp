// Copying the system time into "rtc0" for the NTP discipline, when the
// platform has no battery-backed clock of its own to write.
#include <tovix/errno.h>
#include <tovix/rtc.h>
#include <tovix/time.h>

extern "C" {

int rtc_set_ntp_time(struct timespec now)
{
    // The clock counts whole seconds: the nearest one is the best it can hold.
    unsigned long secs = (unsigned long)now.tv_sec;
    if (now.tv_nsec >= NSEC_PER_SEC / 2)
        secs++;
    struct rtc_time tm;
    rtc_time_to_tm(secs, &tm);

    struct rtc_device *rtc = rtc_class_open("rtc0");
    if (!rtc)
        return -ENODEV;
    int err = -ENODEV;
    if (rtc->ops && (rtc->ops->set_time || rtc->ops->set_mmss))
        err = rtc_set_time(rtc, &tm);
    rtc_class_close(rtc);
    return err;
}

} // extern "C"

// SO_RCVTIMEO and SO_SNDTIMEO: a user timeval turned into ticks.  Kept
// apart from the rest of the options because it is plain arithmetic on
// one copied record, built into the host tests as well.
#include <tovix/errno.h>
#include <tovix/jiffies.h>
#include <tovix/sched.h>
#include <tovix/uaccess.h>
#include <uapi/tovix/time.h>

extern "C" {

// The notice for a negative timeout (rate-limited by its owner).
void sock_warn_negative_timeout(void);
int sock_set_timeout(long *timeo_p, char __user *optval, int optlen);

int sock_set_timeout(long *timeo_p, char __user *optval, int optlen)
{
    constexpr long USEC_PER_TICK = 1000000 / HZ;
    struct timeval tv;

    if (optlen < (int)sizeof(tv))
        return -EINVAL;
    if (copy_from_user(&tv, optval, sizeof(tv)))
        return -EFAULT;
    if (tv.tv_usec < 0 || tv.tv_usec >= 1000000)
        return -EDOM;
    if (tv.tv_sec < 0) {
        sock_warn_negative_timeout();
        *timeo_p = 0; // no wait at all
        return 0;
    }
    *timeo_p = MAX_SCHEDULE_TIMEOUT;
    if (tv.tv_sec == 0 && tv.tv_usec == 0)
        return 0;
    // Whole seconds that still fit below the endless timeout; a partial
    // tick counts as a whole one.
    if (tv.tv_sec < MAX_SCHEDULE_TIMEOUT / HZ - 1)
        *timeo_p = tv.tv_sec * HZ + (tv.tv_usec + (USEC_PER_TICK - 1)) / USEC_PER_TICK;
    return 0;
}

} // extern "C"

// The PS/2 sender's sleep: on the device's wait queue, woken by the
// interrupt path in libps2.cpp, bounded by the command's time limit.
#include "libps2_internal.h"

#include <tovix/jiffies.h>
#include <tovix/time.h>
#include <tovix/sched.h>
#include <tovix/wait.h>

extern "C" unsigned int ps2_wait_until(struct ps2dev *ps2dev, bool (*done)(const struct ps2dev *),
                                       unsigned int timeout_ms)
{
    long left = msecs_to_jiffies(timeout_ms);
    wait_queue_t wait = {0, current, autoremove_wake_function, LIST_HEAD_INIT(wait.task_list)};
    for (;;) {
        prepare_to_wait(&ps2dev->wait, &wait, (int)TASK_UNINTERRUPTIBLE);
        if (done(ps2dev) || left <= 0)
            break;
        left = schedule_timeout(left);
    }
    finish_wait(&ps2dev->wait, &wait);
    if (!done(ps2dev))
        return 0;
    unsigned int ms = jiffies_to_msecs(left > 0 ? left : 0);
    return ms ? ms : 1;
}

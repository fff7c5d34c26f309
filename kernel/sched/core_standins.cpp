// Stand-in for the locking stream's schedule_timeout until it is merged.
#include <tovix/not_built.h>
#include <tovix/sched.h>

extern "C" {
__weak long schedule_timeout(long timeout)
{
    if (timeout == MAX_SCHEDULE_TIMEOUT) {
        schedule();
        return timeout;
    }
    NOT_BUILT_HALT("schedule_timeout (a finite sleep needs the timer wheel)");
}
}

// t_alarm_wake N: a CLOCK_BOOTTIME_ALARM timer N seconds ahead, and a wait
// for its signal.  Started before "mem", its alarm must wake the machine
// (the alarm timers program the CMOS clock at suspend) and be delivered:
// "alarm delivered" and status 0, or a reason and status 1.  The wait has
// no bound of its own: a lost alarm is a hung session.
#include "../../runtime/ulib.h"

#include <uapi/tovix/sigevent.h>

namespace {
constexpr int CLOCK_BOOTTIME_ALARM = 9;
}

int main(int argc, char **argv, char **)
{
    long secs = 4;
    if (argc > 1) {
        secs = 0;
        for (const char *p = argv[1]; *p >= '0' && *p <= '9'; p++)
            secs = secs * 10 + (*p - '0');
    }
    sigset_t s = sigset_of(SIGALRM);
    if (sys_rt_sigprocmask(SIG_BLOCK, &s, nullptr) != 0) {
        print("t_alarm_wake: sigprocmask failed\n");
        return 1;
    }
    sigevent_t ev = {};
    ev.sigev_signo = SIGALRM;
    ev.sigev_notify = SIGEV_SIGNAL;
    int timer = -1;
    long r = sys(__NR_timer_create, CLOCK_BOOTTIME_ALARM, L(&ev), L(&timer));
    if (r != 0) {
        print("t_alarm_wake: timer_create failed\n");
        return 1;
    }
    itimerspec its = {};
    its.it_value.tv_sec = secs;
    if (sys(__NR_timer_settime, timer, 0, L(&its), 0) != 0) {
        print("t_alarm_wake: timer_settime failed\n");
        return 1;
    }
    print("t_alarm_wake: armed\n");
    siginfo_t info;
    long sig = sys(__NR_rt_sigtimedwait, L(&s), L(&info), 0, 8);
    if (sig != SIGALRM) {
        print("t_alarm_wake: no alarm\n");
        return 1;
    }
    print("t_alarm_wake: alarm delivered\n");
    return 0;
}

// Prints the clocks a system sleep treats differently, read back to back:
// "clocks: realtime=S monotonic=MS boottime=MS".  Across a sleep the
// wall clock and the boot-time clock go on by the time slept while the
// monotonic clock does not, so boottime - monotonic grows by that time.
#include "runtime/ulib.h"

namespace {

constexpr int CLOCK_REALTIME = 0, CLOCK_MONOTONIC = 1, CLOCK_BOOTTIME = 7;

// Milliseconds, in 32 bits: enough for any uptime a test sees.
long read_ms(int clock, long *sec)
{
    timespec ts = {};
    if (sys(__NR_clock_gettime, clock, L(&ts)) != 0)
        return -1;
    *sec = ts.tv_sec;
    return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

int main(int, char **, char **)
{
    char buf[24];
    long sec = 0, real = 0;
    long mono = read_ms(CLOCK_MONOTONIC, &sec);
    long boot = read_ms(CLOCK_BOOTTIME, &sec);
    bool ok = read_ms(CLOCK_REALTIME, &real) != -1;
    if (mono < 0 || boot < 0 || !ok) {
        print("clocks: unreadable\n");
        return 1;
    }
    print("clocks: realtime=");
    print(utoa((unsigned long)real, buf));
    print(" monotonic=");
    print(utoa((unsigned long)mono, buf));
    print(" boottime=");
    print(utoa((unsigned long)boot, buf));
    print("\n");
    return 0;
}

// Host stand-ins for the clocks: the scheduler clock that stamps log
// records (a value the tests set) and the battery-backed clock.
#include <tovix/timekeeping.h>
#include <tovix/types.h>

void host_set_local_clock(u64 ns);

namespace {
u64 g_clock;
}

void host_set_local_clock(u64 ns) { g_clock = ns; }

extern "C" u64 local_clock(void) { return g_clock; }

// No battery-backed clock on the host: timekeeping starts at 0.
extern "C" void read_persistent_clock(struct timespec *ts)
{
    ts->tv_sec = 0;
    ts->tv_nsec = 0;
}

// No user-mode time page on the host.
extern "C" void update_vsyscall(struct timekeeper *) {}
extern "C" void update_vsyscall_tz(void) {}

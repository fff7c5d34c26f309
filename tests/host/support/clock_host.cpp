// Host stand-in for the scheduler clock that stamps log records: a value
// the tests set.
#include <tovix/types.h>

void host_set_local_clock(u64 ns);

namespace {
u64 g_clock;
}

void host_set_local_clock(u64 ns) { g_clock = ns; }

extern "C" u64 local_clock(void) { return g_clock; }

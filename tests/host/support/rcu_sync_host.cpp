// Host stand-in for waiting on an RCU grace period.  The tests walk and
// change their RCU-read lists from one thread, so no reader can be inside a
// critical section while the waiter runs; the stand-in only counts the
// waits so that tests can see an updater asked for one.
#include <tovix/rcupdate.h>

// Test control (declared by the tests that use it).
int host_synchronize_rcu_calls();

namespace {
int g_calls;
}

int host_synchronize_rcu_calls() { return g_calls; }

extern "C" void synchronize_rcu(void) { ++g_calls; }

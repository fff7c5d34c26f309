// Waiting for a grace period comes with the RCU machinery.  Until it
// exists nothing can be inside a read-side section while this runs: there
// is one CPU, its interrupts are never enabled, and the caller must not be
// in one itself, so every reader has already finished.
#include <tovix/rcupdate.h>
#include <tovix/not_built.h>

extern "C" void synchronize_rcu(void)
{
    NOT_BUILT("RCU grace periods");
}

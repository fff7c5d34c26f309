// The tick counter.  The tick code advances `jiffies_64` under the jiffies
// sequence lock; `jiffies` names its low word (the target is little-endian),
// so 32-bit readers need no lock.
#include <tovix/jiffies.h>

extern "C" {
__aligned(8) u64 jiffies_64 = INITIAL_JIFFIES;
extern volatile unsigned long jiffies __attribute__((alias("jiffies_64")));
}

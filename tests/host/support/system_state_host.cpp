// The kernel-wide boot state, for portable code that behaves differently
// while the system boots.  The host program starts as the kernel does;
// tests set it to the state they need.
#include <tovix/kernel.h>

enum system_states system_state = SYSTEM_BOOTING;

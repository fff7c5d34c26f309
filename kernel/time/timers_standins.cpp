// Weak stand-ins for what the timers call and other work provides; each
// real one replaces its stand-in.

#include "timers_standins.h"

extern "C" {

// No timer file descriptors exist to tell.
__attribute__((weak)) void timerfd_clock_was_set(void) {}

} // extern "C"

// Weak stand-ins for what the timers call and other work provides; each
// real one replaces its stand-in.  None is left: timer descriptors
// (fs/timerfd.cpp) now hear of clock sets themselves.

#include "timers_standins.h"

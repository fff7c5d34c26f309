// Services the timers call that other work provides (fs/timerfd.cpp);
// weak stand-ins in timers_standins.cpp until such work lands.
#pragma once

extern "C" {
// Timer file descriptors re-read the clocks after one was set.
void timerfd_clock_was_set(void);
}

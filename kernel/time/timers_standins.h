// Services the timers call that other work provides: weak stand-ins in
// timers_standins.cpp until those land.
#pragma once

extern "C" {
// The CPU a new timer should go to: a busy one rather than an idle one.
int get_nohz_timer_target(int pinned);
// Makes a CPU that idles without a tick look at its timers again.
void wake_up_nohz_cpu(int cpu);
// Timer file descriptors re-read the clocks after one was set.
void timerfd_clock_was_set(void);
}

// Services the timers call that other work provides: weak stand-ins in
// timers_standins.cpp until those land.
#pragma once

extern "C" {
// The CPU a new timer should go to: a busy one rather than an idle one.
int get_nohz_timer_target(int pinned);
// Makes a CPU that idles without a tick look at its timers again.
void wake_up_nohz_cpu(int cpu);
void rcu_check_callbacks(int cpu, int user);
void irq_work_run(void);
}

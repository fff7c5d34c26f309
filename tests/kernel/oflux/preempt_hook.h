// No scheduler exists yet.  In the test image, preemption on interrupt
// return (preempt_schedule_irq) runs what a case puts here, or reports
// itself when nothing is set.  The scheduler's own definition replaces the
// test image's when it lands.
#pragma once

extern "C" {
extern void (*oflux_ktest_preempt_action)(void);
}

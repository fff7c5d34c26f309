// The delay calibration's measuring methods over a clock that tests can
// replace: the tick count, the delay timer and the delay routine.
#pragma once

struct calibrate_clock {
    unsigned long (*ticks)(void);                 // the tick count (jiffies)
    int (*read_timer)(unsigned long *timer_val); // the delay timer: 0, or -1 when it cannot be read
    void (*delay)(unsigned long loops);           // spends loops delay units
};

extern "C" {
// The boot clock: jiffies, read_current_timer, __delay.
extern const struct calibrate_clock calibrate_boot_clock;
// Delay-timer units per tick from five two-tick windows, or 0 when they
// disagree or the timer cannot be read.
unsigned long calibrate_delay_direct_on(const struct calibrate_clock *clk);
// Delay units per tick by running the delay routine across tick edges.
unsigned long calibrate_delay_converge_on(const struct calibrate_clock *clk);
}

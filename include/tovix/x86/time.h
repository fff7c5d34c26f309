// x86 time services: the persistent (CMOS) clock that timekeeping reads at
// boot and NTP writes back, and the boot-time choice of the tick source.
#pragma once

#include <tovix/types.h>

struct timespec;

extern "C" {

void mach_get_cmos_time(struct timespec *now);
int mach_set_rtc_mmss(const struct timespec *now);
void read_persistent_clock(struct timespec *ts);
int update_persistent_clock(struct timespec now);

void hpet_time_init(void);
void x86_late_time_init(void);
void time_init(void);

} // extern "C"

// The time data that user mode reads without a system call, refreshed on
// every timekeeping update.  Readers retry while `seq` is odd or changed.
#pragma once

#include <tovix/types.h>

// Where the record lies in the time-data page that the vDSO maps.
#define VVAR_GTOD_OFFSET 128

struct timekeeper;

struct vsyscall_gtod_data {
    u32 seq;
    int vclock_mode;
    u64 cycle_last;
    u64 mask;
    u32 mult;
    u32 shift;
    u64 wall_time_snsec; // nanoseconds << shift
    u32 wall_time_sec;
    u32 monotonic_time_sec;
    u64 monotonic_time_snsec;
    u32 wall_time_coarse_sec;
    u32 wall_time_coarse_nsec;
    u32 monotonic_time_coarse_sec;
    u32 monotonic_time_coarse_nsec;
    int tz_minuteswest;
    int tz_dsttime;
};
#ifndef TOVIX_HOST
static_assert(sizeof(vsyscall_gtod_data) == 80);
#endif

extern "C" {
extern struct vsyscall_gtod_data vsyscall_gtod_data;
void update_vsyscall_tz(void);
}

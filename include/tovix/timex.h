// The kernel half of the NTP clock discipline: the tick length that
// timekeeping accumulates, the once-a-second leap-second and slew step, and
// adjtimex's apply-and-report.  All state is guarded by the timekeeper
// lock; nothing here takes a lock of its own.
#pragma once

#include <tovix/types.h>
#include <uapi/tovix/timex.h>

#define NTP_SCALE_SHIFT 32
#define NTP_INTERVAL_LENGTH 4000000UL // ns per NTP interval: one tick
#define MAXPHASE 500000000L           // ns
#define MAXFREQ 500000L               // ns/s
#define MAXFREQ_SCALED ((s64)MAXFREQ << NTP_SCALE_SHIFT)
#define MINSEC 256
#define MAXSEC 2048
#define MAXTC 10
#define MAXTIMECONST 10
#define SHIFT_PLL 2
#define SHIFT_FLL 2
#define MAXERROR_LIMIT 16000000L
#define MAX_TICKADJ 500L
#define MAX_TICKADJ_SCALED (((s64)(MAX_TICKADJ * 1000) << NTP_SCALE_SHIFT) / 250)
#define PPM_SCALE ((s64)1000 << 16) // scaled ppm (ppm << 16) to scaled ns/s
#define PPM_SCALE_INV_SHIFT 19
#define PPM_SCALE_INV 34359739LL // 2^51 / 65536000, rounded up

extern "C" {
extern unsigned long tick_usec;
extern unsigned long tick_nsec;

void ntp_init(void);
void ntp_clear(void);
u64 ntp_tick_length(void);
int second_overflow(u64 secs);
void ntp_update_frequency(void);
int __do_adjtimex(struct timex *txc, struct timespec *ts, s32 *time_tai);
bool ntp_synced(void);
int ntp_validate_timex(struct timex *txc);
// Queues the real-time clock sync now; it stops itself while unsynchronised.
void ntp_notify_cmos_timer(void);
}

// The user-mode time data, refreshed by every timekeeping update.  While
// the TSC is the clock source a co-kernel reads the same counter and gets
// the host's clock through the pipeline as well.
//
// The data lives in a page of its own, which every process's vDSO maps
// read-only right after its code; the vDSO finds the record at a fixed
// offset in it.
#include <tovix/clocksource.h>
#include <tovix/oflux_timer.h>
#include <tovix/time.h>
#include <tovix/timekeeping.h>
#include <tovix/x86/tsc.h>
#include <tovix/x86/page.h>
#include <tovix/x86/vdso.h>
#include <tovix/x86/vgtod.h>

static_assert(VVAR_GTOD_OFFSET + sizeof(struct vsyscall_gtod_data) <= PAGE_SIZE);

extern "C" {

alignas(PAGE_SIZE) char __vvar_page[PAGE_SIZE];

} // extern "C"

// The record is a name for its place in the page, so that the kernel uses
// it like any variable.
__asm__(".globl vsyscall_gtod_data\n\t"
        ".type vsyscall_gtod_data, @object\n\t"
        ".size vsyscall_gtod_data, 80\n\t"
        ".set vsyscall_gtod_data, __vvar_page + 128");
static_assert(VVAR_GTOD_OFFSET == 128);
static_assert(sizeof(struct vsyscall_gtod_data) == 80);

extern "C" {

void update_vsyscall(struct timekeeper *tk)
{
    struct vsyscall_gtod_data *vdata = &vsyscall_gtod_data;
    const u64 nsec_per_sec_shifted = (u64)NSEC_PER_SEC << tk->shift;

    // The writer is the timekeeping update alone; the barriers order the
    // odd count before the data and the data before the even count.
    WRITE_ONCE(vdata->seq, vdata->seq + 1);
    __atomic_thread_fence(__ATOMIC_RELEASE);

    vdata->vclock_mode = tk->clock->archdata.vclock_mode;
    vdata->cycle_last = tk->cycle_last;
    vdata->mask = tk->clock->mask;
    vdata->mult = tk->mult;
    vdata->shift = tk->shift;

    vdata->wall_time_sec = (u32)tk->xtime_sec;
    vdata->wall_time_snsec = tk->xtime_nsec;

    vdata->monotonic_time_sec = (u32)(tk->xtime_sec + tk->wall_to_monotonic.tv_sec);
    vdata->monotonic_time_snsec = tk->xtime_nsec + ((u64)tk->wall_to_monotonic.tv_nsec << tk->shift);
    while (vdata->monotonic_time_snsec >= nsec_per_sec_shifted) {
        vdata->monotonic_time_snsec -= nsec_per_sec_shifted;
        vdata->monotonic_time_sec++;
    }

    vdata->wall_time_coarse_sec = (u32)tk->xtime_sec;
    vdata->wall_time_coarse_nsec = (u32)(tk->xtime_nsec >> tk->shift);

    u32 mono_sec = vdata->wall_time_coarse_sec + (u32)tk->wall_to_monotonic.tv_sec;
    s64 mono_nsec = (s64)vdata->wall_time_coarse_nsec + tk->wall_to_monotonic.tv_nsec;
    while (mono_nsec >= (s64)NSEC_PER_SEC) {
        mono_nsec -= NSEC_PER_SEC;
        mono_sec++;
    }
    while (mono_nsec < 0) {
        mono_nsec += NSEC_PER_SEC;
        mono_sec--;
    }
    vdata->monotonic_time_coarse_sec = mono_sec;
    vdata->monotonic_time_coarse_nsec = (u32)mono_nsec;

    __atomic_thread_fence(__ATOMIC_RELEASE);
    WRITE_ONCE(vdata->seq, vdata->seq + 1);

    if (tk->clock == &clocksource_tsc)
        oflux_update_hostrt(tk);
}

void update_vsyscall_tz(void)
{
    vsyscall_gtod_data.tz_minuteswest = sys_tz.tz_minuteswest;
    vsyscall_gtod_data.tz_dsttime = sys_tz.tz_dsttime;
}

} // extern "C"

// The vDSO's time queries: they read the kernel's time data, mapped one page
// above this image, under its sequence count and the clock counter, and make
// the real system call only when the clock cannot be read from user mode.
//
// This is user-mode code inside the image: position independent, no
// relocations, no library, nothing that needs a stack protector's guard.
#include "vdso32.h"

#include <tovix/x86/vgtod.h>
#include <uapi/tovix/time.h>

namespace {

constexpr int kClockRealtime = 0;
constexpr int kClockMonotonic = 1;
constexpr int kClockRealtimeCoarse = 5;
constexpr int kClockMonotonicCoarse = 6;
constexpr int kVclockNone = 0;
constexpr int kVclockTsc = 1;
constexpr int kVclockHpet = 2;
constexpr u32 kNsecPerSec = 1000000000;
// The HPET's main counter, within its register page.
constexpr unsigned kHpetCounter = 0xf0;

} // namespace

// Defined by the linker script: the data pages' distances from the image's
// start.  Hidden, so the code reaches them relative to itself.
extern "C" const char vvar_page[] __attribute__((visibility("hidden")));
extern "C" const char hpet_page[] __attribute__((visibility("hidden")));

namespace {

// The record's name is also the kernel's variable's: spell the type.
using gtod_t = struct vsyscall_gtod_data;

const volatile gtod_t *gtod()
{
    return reinterpret_cast<const volatile gtod_t *>(vvar_page + VVAR_GTOD_OFFSET);
}

// The sequence count: odd while the kernel is writing, so wait for it to
// become even; the data read after this is good if the count is the same
// afterwards.
u32 read_begin(const volatile gtod_t *g)
{
    u32 seq;
    while ((seq = g->seq) & 1)
        __asm__ __volatile__("pause" ::: "memory");
    __asm__ __volatile__("" ::: "memory");
    return seq;
}

bool read_retry(const volatile gtod_t *g, u32 seq)
{
    __asm__ __volatile__("" ::: "memory");
    return g->seq != seq;
}

u64 read_tsc(const volatile gtod_t *g)
{
    u32 lo, hi;
    __asm__ __volatile__("rdtsc" : "=a"(lo), "=d"(hi));
    u64 cycles = (u64)hi << 32 | lo;
    // A counter read ahead of the data (or on a processor whose counter
    // lags a little) must not take the clock back before the last update.
    u64 last = g->cycle_last;
    return cycles >= last ? cycles : last;
}

u64 read_hpet()
{
    return *reinterpret_cast<const volatile u32 *>(hpet_page + kHpetCounter);
}

// The shifted nanoseconds the clock has moved since the last update, for
// the clock mode the data names; 0 when the counter is not readable here.
u64 shifted_ns_since_update(const volatile gtod_t *g, int mode)
{
    u64 cycles;
    if (mode == kVclockTsc)
        cycles = read_tsc(g);
    else if (mode == kVclockHpet)
        cycles = read_hpet();
    else
        return 0;
    return ((cycles - g->cycle_last) & g->mask) * g->mult;
}

// Seconds and nanoseconds from whole seconds and shifted nanoseconds: the
// carry is a few steps at most, so no division is needed.
void store(struct timespec *ts, u32 sec, u64 ns)
{
    while (ns >= kNsecPerSec) {
        ns -= kNsecPerSec;
        sec++;
    }
    ts->tv_sec = (long)sec;
    ts->tv_nsec = (long)ns;
}

// A fine clock (REALTIME or MONOTONIC); the clock mode the data had, 0 if
// the caller must make the system call instead.
int do_fine(struct timespec *ts, bool monotonic)
{
    const volatile gtod_t *g = gtod();
    u32 seq, sec;
    u64 ns;
    int mode;
    do {
        seq = read_begin(g);
        mode = g->vclock_mode;
        sec = monotonic ? g->monotonic_time_sec : g->wall_time_sec;
        ns = monotonic ? g->monotonic_time_snsec : g->wall_time_snsec;
        ns += shifted_ns_since_update(g, mode);
        ns >>= g->shift;
    } while (read_retry(g, seq));
    if (mode != kVclockNone)
        store(ts, sec, ns);
    return mode;
}

void do_coarse(struct timespec *ts, bool monotonic)
{
    const volatile gtod_t *g = gtod();
    u32 seq, sec, ns;
    do {
        seq = read_begin(g);
        sec = monotonic ? g->monotonic_time_coarse_sec : g->wall_time_coarse_sec;
        ns = monotonic ? g->monotonic_time_coarse_nsec : g->wall_time_coarse_nsec;
    } while (read_retry(g, seq));
    ts->tv_sec = (long)sec;
    ts->tv_nsec = (long)ns;
}

// A real system call with two arguments, made through int 0x80 (correct
// whichever entry the image was built for, and this is only the slow path).
long syscall2(long nr, long a, long b)
{
    long ret;
    __asm__ __volatile__("pushl %%ebx\n\t"
                         "movl %2, %%ebx\n\t"
                         "int $0x80\n\t"
                         "popl %%ebx"
                         : "=a"(ret)
                         : "0"(nr), "r"(a), "c"(b)
                         : "memory");
    return ret;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) int __vdso_clock_gettime(int clock, struct timespec *ts)
{
    switch (clock) {
    case kClockRealtime:
    case kClockMonotonic:
        if (do_fine(ts, clock == kClockMonotonic) != kVclockNone)
            return 0;
        break;
    case kClockRealtimeCoarse:
    case kClockMonotonicCoarse:
        do_coarse(ts, clock == kClockMonotonicCoarse);
        return 0;
    default:
        break;
    }
    return (int)syscall2(__NR_clock_gettime, clock, (long)ts);
}

__attribute__((visibility("default"))) int __vdso_gettimeofday(struct timeval *tv, struct timezone *tz)
{
    if (tv) {
        struct timespec ts;
        if (do_fine(&ts, false) == kVclockNone)
            return (int)syscall2(__NR_gettimeofday, (long)tv, (long)tz);
        tv->tv_sec = ts.tv_sec;
        tv->tv_usec = (long)((u32)ts.tv_nsec / 1000);
    }
    if (tz) {
        const volatile gtod_t *g = gtod();
        tz->tz_minuteswest = g->tz_minuteswest;
        tz->tz_dsttime = g->tz_dsttime;
    }
    return 0;
}

__attribute__((visibility("default"))) long __vdso_time(long *t)
{
    // One word: no sequence needed for it to be consistent.
    long result = (long)gtod()->wall_time_sec;
    if (t)
        *t = result;
    return result;
}

} // extern "C"

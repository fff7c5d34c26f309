// Adjusting the clock and the timer diagnostics as a program sees them:
// adjtimex's permission and range checks and its single-shot slew, the
// alarm clocks while no wake-capable real-time clock exists, and the text
// of /proc/timer_stats and /proc/timer_list with timer_stats' switch.
#include "runtime/ulib.h"

#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/timex.h>

namespace {

constexpr int CLOCK_MONOTONIC = 1;
constexpr int CLOCK_REALTIME_ALARM = 8;
constexpr int CLOCK_BOOTTIME_ALARM = 9;
constexpr long ENOTSUPP = 524;
constexpr int SIGEV_NONE = 1;

long adjtimex(timex *t) { return sys(__NR_adjtimex, L(t)); }

char text[32768];



long write_stats(const char *s, size_t n)
{
    long fd = sys_open("/proc/timer_stats", O_WRONLY);
    if (fd < 0)
        return fd;
    long r = sys_write((int)fd, s, n);
    sys_close((int)fd);
    return r;
}

// ---------------------------------------------------------------- adjtimex

int test_adjtimex_read_by_anyone()
{
    CHECK(sys(__NR_setuid, 1000) == 0);
    timex t = {};
    long state = adjtimex(&t);
    CHECK(state >= 0 && state <= 5); // TIME_OK .. TIME_ERROR
    CHECK(t.tick == 10000);          // 1/USER_HZ s in µs
    CHECK(t.time.tv_sec > 0);
    // Any change needs the right to set the time.
    struct row {
        unsigned int modes;
        long value;
    };
    const row rows[] = {{ADJ_FREQUENCY, 0}, {ADJ_TICK, 10000}, {ADJ_OFFSET_SINGLESHOT, 10}, {ADJ_STATUS, 0}};
    for (const row &r : rows) {
        timex s = {};
        s.modes = r.modes;
        s.freq = s.tick = s.offset = r.value;
        CHECK(adjtimex(&s) == -EPERM);
    }
    // The single-shot read is a read: allowed.
    timex s = {};
    s.modes = ADJ_OFFSET_SS_READ;
    CHECK(adjtimex(&s) >= 0);
    return 0;
}

int test_adjtimex_ranges()
{
    const long ticks[] = {8999, 11001, 0, -1};
    for (long tick : ticks) {
        timex t = {};
        t.modes = ADJ_TICK;
        t.tick = tick;
        CHECK(adjtimex(&t) == -EINVAL);
    }
    timex t = {};
    CHECK(adjtimex(&t) >= 0 && t.tick == 10000); // nothing changed
    CHECK(adjtimex((timex *)16) == -EFAULT);
    return 0;
}

int test_adjtimex_singleshot()
{
    timex t = {};
    t.modes = ADJ_OFFSET_SINGLESHOT;
    t.offset = 100000; // 0.1 s, slewed at 500 µs a second
    CHECK(adjtimex(&t) >= 0);
    timex r = {};
    r.modes = ADJ_OFFSET_SS_READ;
    CHECK(adjtimex(&r) >= 0);
    CHECK(r.offset > 0 && r.offset <= 100000);
    // Setting 0 ends the slew and reports what was left.
    timex z = {};
    z.modes = ADJ_OFFSET_SINGLESHOT;
    CHECK(adjtimex(&z) >= 0);
    CHECK(z.offset > 0 && z.offset <= r.offset);
    r = {};
    r.modes = ADJ_OFFSET_SS_READ;
    CHECK(adjtimex(&r) >= 0 && r.offset == 0);
    return 0;
}

// ---------------------------------------------------------------- alarm clocks

// With the CMOS clock as rtc0 the alarm clocks work: they read and time
// as their base clocks do, refuse to be set, and a privileged program
// arms timers on them.
int test_alarm_clocks_with_rtc()
{
    const int clocks[] = {CLOCK_REALTIME_ALARM, CLOCK_BOOTTIME_ALARM};
    for (int c : clocks) {
        timespec ts = {};
        CHECK(sys(__NR_clock_gettime, c, L(&ts)) == 0);
        CHECK(sys(__NR_clock_getres, c, L(&ts)) == 0);
        CHECK(sys(__NR_clock_settime, c, L(&ts)) == -EINVAL);
        timespec req = {0, 1000000};
        CHECK(sys(__NR_clock_nanosleep, c, 0, L(&req), 0) == 0);
        struct {
            long value;
            int signo, notify;
            long pad[13];
        } sev = {};
        sev.notify = SIGEV_NONE;
        int id = -1;
        CHECK(sys(__NR_timer_create, c, L(&sev), L(&id)) == 0);
        CHECK(sys(__NR_timer_delete, id) == 0);
    }
    return 0;
}

// ---------------------------------------------------------------- timer files

// Must run before any case switches collection on.
int test_timer_stats_never_started()
{
    CHECK(read_file("/proc/timer_stats", text, sizeof(text)) > 0);
    CHECK(starts_with(text, "Timer Stats Version: v0.3\nSample period: 0.000 s\n"));
    CHECK(contains(text, "Collection: inactive\n"));
    CHECK(contains(text, "\n0 total events\n"));
    CHECK(!contains(text, "Overflow"));
    return 0;
}

int test_timer_stats_switch()
{
    // Only two bytes at offset 0 with a known first byte.
    struct row {
        const char *s;
        size_t n;
        long want;
    };
    const row rows[] = {{"1", 1, -EINVAL}, {"1\n\n", 3, -EINVAL}, {"x\n", 2, -EINVAL}, {"1\n", 2, 2}};
    for (const row &r : rows)
        CHECK(write_stats(r.s, r.n) == r.want);
    sleep_ms(50); // let some timers expire
    CHECK(read_file("/proc/timer_stats", text, sizeof(text)) > 0);
    CHECK(contains(text, "Collection: active\n"));
    CHECK(contains(text, " total events"));
    CHECK(write_stats("0\n", 2) == 2);
    CHECK(read_file("/proc/timer_stats", text, sizeof(text)) > 0);
    CHECK(contains(text, "Collection: inactive\n"));
    // A bad pointer is a fault, not a switch.
    long fd = sys_open("/proc/timer_stats", O_WRONLY);
    CHECK(fd >= 0);
    CHECK(sys_write((int)fd, (const void *)16, 2) == -EFAULT);
    sys_close((int)fd);
    // Only the owner may switch it.
    CHECK(sys(__NR_setuid, 1000) == 0);
    CHECK(sys_open("/proc/timer_stats", O_WRONLY) == -EACCES);
    return 0;
}

int test_timer_list()
{
    CHECK(read_file("/proc/timer_list", text, sizeof(text)) > 0);
    CHECK(starts_with(text, "Timer List Version: v0.7\nHRTIMER_MAX_CLOCK_BASES: 4\nnow at "));
    const char *const want[] = {
        "\ncpu: 0\n", " clock 0:\n", " clock 3:\n", "  .resolution: ", "active timers:\n",
        "  .hres_active    : ", "  .nohz_mode      : ", "\njiffies: ", "Broadcast device\n",
        "tick_broadcast_mask: ", "tick_broadcast_oneshot_mask: ", "Tick Device: mode:     ",
        "Per CPU device: 0\n", "Clock Event Device: ",
    };
    for (const char *w : want)
        CHECK(contains(text, w));
    return 0;
}

} // namespace

CASES({"timer_stats_never_started", test_timer_stats_never_started},
      {"adjtimex_read_by_anyone", test_adjtimex_read_by_anyone}, {"adjtimex_ranges", test_adjtimex_ranges},
      {"adjtimex_singleshot", test_adjtimex_singleshot}, {"alarm_clocks_with_rtc", test_alarm_clocks_with_rtc},
      {"timer_stats_switch", test_timer_stats_switch}, {"timer_list", test_timer_list}, )

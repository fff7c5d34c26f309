// System sleep from user space: the files of /sys/power as a program reads
// and writes them, and a suspend to idle stopped at its freezer test level
// while other processes run: a process spinning in user mode and one in a
// sleep both stop and go on afterwards, and the write returns its length
// after the test wait.
//
// Then the statistics in debugfs, as the cases before left them.
//
// The spinner notes the guest's monotonic clock on every round in memory
// it shares with this program; while frozen it notes nothing, so the
// longest gap between two of its rounds covers the five seconds the kernel
// waits with everything frozen.  Had it not been frozen it would have run
// on its own CPU throughout.
#include "runtime/ulib.h"

namespace {

constexpr const char *kPower = "/tmp/sys/power/";

const char *power(const char *file)
{
    static char path[64];
    return join_into(path, sizeof path, kPower, file);
}

// Whether the file reads exactly `want`.
bool reads(const char *file, const char *want)
{
    char buf[256];
    long n = read_file(power(file), buf, sizeof buf);
    return n == (long)strlen(want) && !memcmp(buf, want, (size_t)n);
}

int power_files()
{
    CHECK(sysfs_ready());
    char buf[256];
    CHECK(read_file(power("state"), buf, sizeof buf) > 0);
    CHECK(starts_with(buf, "freeze"));
    CHECK(buf[strlen(buf) - 1] == '\n');

    struct row {
        const char *file, *written;
        long result; // 0: the length written
        const char *shown;
    };
    const row rows[] = {
        {"pm_test", "devices\n", 0, "none core processors platform [devices] freezer\n"},
        {"pm_test", "device", -EINVAL, "none core processors platform [devices] freezer\n"},
        {"pm_test", "none", 0, "[none] core processors platform devices freezer\n"},
        {"pm_async", "2", -EINVAL, "1\n"},
        {"pm_async", "-1", -EINVAL, "1\n"},
        {"pm_async", "1", 0, "1\n"},
        {"pm_print_times", "1", 0, "1\n"},
        {"pm_print_times", "0", 0, "0\n"},
        {"pm_freeze_timeout", "x", -EINVAL, "20000\n"},
        {"pm_freeze_timeout", "20000", 0, "20000\n"},
        {"state", "standby", -EINVAL, nullptr},
        {"state", "bogus\n", -EINVAL, nullptr},
    };
    for (const row &r : rows) {
        long want = r.result ? r.result : (long)strlen(r.written);
        if (write_text_file(power(r.file), r.written) != want || (r.shown && !reads(r.file, r.shown))) {
            print(r.file);
            print(" <- ");
            print(r.written);
            CHECK(false);
        }
    }

    // The wake-up count handshake: the count just read is taken back, any
    // other is refused.
    CHECK(read_file(power("wakeup_count"), buf, sizeof buf) > 0);
    unsigned long count = 0;
    for (const char *p = buf; *p >= '0' && *p <= '9'; p++)
        count = count * 10 + (unsigned long)(*p - '0');
    CHECK(write_text_file(power("wakeup_count"), buf) == (long)strlen(buf));
    char other[24];
    utoa(count + 1, other);
    CHECK(write_text_file(power("wakeup_count"), other) == -EINVAL);
    CHECK(write_text_file(power("wakeup_count"), "none") == -EINVAL);
    return 0;
}

struct shared {
    volatile long rounds;
    volatile long last_ms;
    volatile long max_gap_ms;
    volatile long sleeps;
    volatile long stop;
};

shared *sh;

int spinner(long)
{
    sh->last_ms = clock_ms();
    while (!sh->stop) {
        long now = clock_ms();
        if (now - sh->last_ms > sh->max_gap_ms)
            sh->max_gap_ms = now - sh->last_ms;
        sh->last_ms = now;
        sh->rounds = sh->rounds + 1;
    }
    return 0;
}

int sleeper(long)
{
    while (!sh->stop) {
        sleep_ms(10);
        sh->sleeps = sh->sleeps + 1;
    }
    return 0;
}

int freeze_stops_user_space()
{
    CHECK(sysfs_ready());
    CHECK(allowed_cpu_count() >= 2);
    sh = static_cast<shared *>(sys_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS));
    CHECK(sh != MAP_FAILED);
    long spin = spawn(spinner);
    long sleep = spawn(sleeper);
    while (sh->rounds < 1000 || sh->sleeps < 2)
        sleep_ms(1);

    CHECK(write_text_file(power("pm_test"), "freezer") == 7);
    CHECK(write_text_file(power("state"), "freeze") == 6);
    long rounds = sh->rounds, sleeps = sh->sleeps;
    // Both run again.
    while (sh->rounds == rounds || sh->sleeps == sleeps)
        sleep_ms(1);
    CHECK(write_text_file(power("pm_test"), "none") == 4);
    CHECK(sh->max_gap_ms >= 4000);

    sh->stop = 1;
    CHECK(exited_with(reap(spin), 0));
    CHECK(exited_with(reap(sleep), 0));
    return 0;
}

bool debugfs_ready()
{
    long fd = sys_open("/tmp/dbg/suspend_stats", O_RDONLY);
    if (fd >= 0) {
        sys_close((int)fd);
        return true;
    }
    sys_mkdir("/tmp/dbg", 0755);
    return sys(__NR_mount, L("debugfs"), L("/tmp/dbg"), L("debugfs"), 0, 0) == 0;
}

// The statistics after the cases before: one suspend to idle that
// succeeded; then one refused (a test level suspend to idle cannot do),
// recorded with its error but without a step, since nothing froze.
int statistics()
{
    CHECK(sysfs_ready() && debugfs_ready());
    char buf[1024];
    CHECK(read_file("/tmp/dbg/suspend_stats", buf, sizeof buf) > 0);
    CHECK(starts_with(buf, "success: 1\nfail: 0\nfailed_freeze: 0\n"));

    CHECK(write_text_file(power("pm_test"), "core") == 4);
    CHECK(write_text_file(power("state"), "freeze") == -EAGAIN);
    CHECK(write_text_file(power("pm_test"), "none") == 4);
    CHECK(read_file("/tmp/dbg/suspend_stats", buf, sizeof buf) > 0);
    CHECK(streq(buf, "success: 1\n"
                     "fail: 1\n"
                     "failed_freeze: 0\n"
                     "failed_prepare: 0\n"
                     "failed_suspend: 0\n"
                     "failed_suspend_late: 0\n"
                     "failed_suspend_noirq: 0\n"
                     "failed_resume: 0\n"
                     "failed_resume_early: 0\n"
                     "failed_resume_noirq: 0\n"
                     "failures:\n"
                     "  last_failed_dev:\t\n"
                     "\t\t\t\n"
                     "  last_failed_errno:\t-11\n"
                     "\t\t\t0\n"
                     "  last_failed_step:\t\n"
                     "\t\t\t\n"));

    // No sleep of the system core so far: the histogram is its heading.
    CHECK(read_file("/tmp/dbg/sleep_time", buf, sizeof buf) > 0);
    CHECK(streq(buf, "      time (secs)        count\n------------------------------\n"));
    return 0;
}

} // namespace

CASES({"power_files", power_files}, {"freeze_stops_user_space", freeze_stops_user_space}, {"statistics", statistics})

// The LPSS UART INT33C4:00 of the test SSDT as user space sees it: its
// "lpss_ltr" files (software and automatic LTR registers, the LTR mode)
// following what is written to power/pm_qos_latency_tolerance_us, and
// refusing with EAGAIN while the device is runtime-suspended, when its
// private registers are not there to read.  The test driver module
// lpss_test gives the device a bound driver with run-time PM.  Runs alone
// as the first process, as root.
#include <initializer_list>

#include <uapi/tovix/errno.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/stat.h>

#include "runtime/ulib.h"

namespace {

const char MODULE[] = "/lib/modules/3.16.0-9-vesk-686-pae/lpss_test.ko";
const char DEV[] = "/tmp/sys/bus/platform/devices/INT33C4:00/";

bool exists(const char *path)
{
    struct stat64 st;
    return sys(__NR_stat64, L(path), L(&st)) == 0;
}

long mode_of(const char *path)
{
    struct stat64 st;
    long r = sys(__NR_stat64, L(path), L(&st));
    return r < 0 ? r : (long)(st.st_mode & 07777);
}

char path_buf[256];
const char *dev(const char *rel) { return join_into(path_buf, sizeof path_buf, DEV, rel); }

// One read of the whole file: its text, or the error of open or read.
long read_once(const char *path, char *buf, size_t size)
{
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    long n = sys_read((int)fd, buf, size - 1);
    sys_close((int)fd);
    buf[n >= 0 ? n : 0] = '\0';
    return n;
}

bool reads(const char *path, const char *want)
{
    char buf[128];
    return read_once(path, buf, sizeof buf) >= 0 && streq(buf, want);
}

bool ready()
{
    if (!sysfs_ready())
        return false;
    if (!exists("/tmp/sys/bus/platform/drivers/lpss_test")) {
        long fd = sys_open(MODULE, O_RDONLY);
        if (fd < 0)
            return false;
        long r = sys(__NR_finit_module, fd, L(""), 0);
        sys_close((int)fd);
        if (r != 0)
            return false;
    }
    return exists(dev("driver"));
}

int ltr_files_follow_the_tolerance()
{
    CHECK(ready());
    for (const char *f : {"lpss_ltr/auto_ltr", "lpss_ltr/sw_ltr", "lpss_ltr/ltr_mode"})
        CHECK(mode_of(dev(f)) == 0400);
    CHECK(reads(dev("lpss_ltr/auto_ltr"), "00000000\n"));
    const struct {
        const char *tolerance;
        const char *sw_ltr, *mode;
    } rows[] = {
        // From 3000 us on: no requirement, the largest value in 32 us units.
        {"5000", "00000fff\n", "sw\n"},
        // Above 1023 us: in 32 us units, required.
        {"2048", "00008c40\n", "sw\n"},
        // Up to 1023 us: in 1 us units, required.
        {"1023", "00008bff\n", "sw\n"},
        // Back to the hardware's own; the software value stays.
        {"auto", "00008bff\n", "auto\n"},
    };
    for (const auto &r : rows) {
        CHECK(write_text_file(dev("power/pm_qos_latency_tolerance_us"), r.tolerance) > 0);
        CHECK(reads(dev("lpss_ltr/sw_ltr"), r.sw_ltr));
        CHECK(reads(dev("lpss_ltr/ltr_mode"), r.mode));
    }
    CHECK(reads(dev("lpss_ltr/auto_ltr"), "00000000\n"));
    // A tolerance that is not a number is refused and changes nothing.
    CHECK(write_text_file(dev("power/pm_qos_latency_tolerance_us"), "fast") == -EINVAL);
    CHECK(reads(dev("lpss_ltr/sw_ltr"), "00008bff\n"));
    return 0;
}

// Polls the run-time status until it reads want; false after a bound that
// only a hung transition reaches.
bool wait_status(const char *want)
{
    for (int i = 0; i < 200000; i++) {
        if (reads(dev("power/runtime_status"), want))
            return true;
        sys_yield();
    }
    return false;
}

int ltr_files_refuse_while_suspended()
{
    CHECK(ready());
    char control[16];
    CHECK(read_once(dev("power/control"), control, sizeof control) > 0);
    // Forbid, then allow: the device goes idle and suspends.
    CHECK(write_text_file(dev("power/control"), "on") > 0);
    CHECK(wait_status("active\n"));
    CHECK(write_text_file(dev("power/control"), "auto") > 0);
    CHECK(wait_status("suspended\n"));
    char buf[64];
    for (const char *f : {"lpss_ltr/auto_ltr", "lpss_ltr/sw_ltr", "lpss_ltr/ltr_mode"})
        CHECK(read_once(dev(f), buf, sizeof buf) == -EAGAIN);
    // Awake again, the files answer.
    CHECK(write_text_file(dev("power/control"), "on") > 0);
    CHECK(wait_status("active\n"));
    CHECK(read_once(dev("lpss_ltr/sw_ltr"), buf, sizeof buf) == 9);
    CHECK(write_text_file(dev("power/control"), control) > 0);
    return 0;
}

} // namespace

CASES({"ltr_files_follow_the_tolerance", ltr_files_follow_the_tolerance},
      {"ltr_files_refuse_while_suspended", ltr_files_refuse_while_suspended})

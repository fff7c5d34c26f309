// The power/ directory of a platform device (the legacy serial ports'
// "serial8250"), as user space sees it: what each file reads, which
// writes are taken and which are refused with which error, and that an
// accepted write shows in the next read.  The device has no wake-up
// capability and no exposed QoS request, so those files are absent.
#include <initializer_list>

#include "runtime/ulib.h"

namespace {

const char dir[] = "/tmp/sys/devices/platform/serial8250/power/";

// The text of a power/ file, or the negative error of the open or read.
long read_attr(const char *name, char *buf, size_t size)
{
    char path[160];
    join_into(path, sizeof path, dir, name);
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    long n = sys_read((int)fd, buf, size - 1);
    sys_close((int)fd);
    buf[n > 0 ? n : 0] = '\0';
    return n;
}

long write_attr(const char *name, const char *text)
{
    char path[160];
    join_into(path, sizeof path, dir, name);
    return write_text_file(path, text);
}

bool reads(const char *name, const char *want)
{
    char buf[128];
    return read_attr(name, buf, sizeof buf) >= 0 && streq(buf, want);
}

// A decimal number and a newline.
bool reads_number(const char *name)
{
    char buf[64];
    if (read_attr(name, buf, sizeof buf) < 2)
        return false;
    const char *p = buf;
    while (*p >= '0' && *p <= '9')
        p++;
    return p != buf && streq(p, "\n");
}

int files_read_as_documented()
{
    CHECK(sysfs_ready());
    struct {
        const char *file;
        const char *text;
    } rows[] = {
        {"async", "disabled\n"},
        {"runtime_status", "unsupported\n"},
        {"runtime_usage", "0\n"},
        {"runtime_active_kids", "0\n"},
        {"runtime_enabled", "disabled\n"},
        {"control", "auto\n"},
    };
    for (auto &r : rows) {
        if (!reads(r.file, r.text)) {
            char buf[128];
            read_attr(r.file, buf, sizeof buf);
            check_failed(__FILE__, __LINE__, r.file);
            check_failed(__FILE__, __LINE__, buf);
            return 1;
        }
    }
    CHECK(reads_number("runtime_suspended_time"));
    CHECK(reads_number("runtime_active_time"));
    char buf[64];
    // Autosuspend is not used by this device.
    CHECK(read_attr("autosuspend_delay_ms", buf, sizeof buf) == -EIO);
    // No wake-up capability, no exposed QoS requests: no such files.
    for (const char *absent : {"wakeup", "wakeup_count", "pm_qos_resume_latency_us", "pm_qos_no_power_off",
                               "pm_qos_latency_tolerance_us"})
        CHECK(read_attr(absent, buf, sizeof buf) == -ENOENT);
    return 0;
}

int writes_taken_and_refused()
{
    CHECK(sysfs_ready());
    struct {
        const char *file;
        const char *text;
        long ret;          // what the write returns
        const char *after; // the file's text afterwards (null: not looked at)
    } rows[] = {
        {"async", "enabled", 7, "enabled\n"},
        {"async", "disabled\n", 9, "disabled\n"},
        {"async", "Enabled", -EINVAL, "disabled\n"},
        {"async", "enable", -EINVAL, "disabled\n"},
        {"async", "enabled now", -EINVAL, "disabled\n"},
        {"control", "on\n", 3, "on\n"},
        {"runtime_enabled", nullptr, 0, "disabled & forbidden\n"},
        {"control", "Auto", -EINVAL, "on\n"},
        {"control", "automatic", -EINVAL, "on\n"},
        {"control", "auto\n", 5, "auto\n"},
        {"runtime_enabled", nullptr, 0, "disabled\n"},
        {"autosuspend_delay_ms", "100", -EIO, nullptr},
    };
    for (auto &r : rows) {
        if (r.text) {
            long got = write_attr(r.file, r.text);
            if (got != r.ret) {
                check_failed(__FILE__, __LINE__, r.file);
                check_failed(__FILE__, __LINE__, r.text);
                return 1;
            }
        }
        if (r.after && !reads(r.file, r.after)) {
            check_failed(__FILE__, __LINE__, r.file);
            return 2;
        }
    }
    return 0;
}

} // namespace

CASES({"files_read_as_documented", files_read_as_documented}, {"writes_taken_and_refused", writes_taken_and_refused});

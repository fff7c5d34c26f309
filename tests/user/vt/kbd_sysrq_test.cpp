// Magic SysRq as a program sees it: /proc/sysrq-trigger runs the first
// character of any write whatever the mask and reports the whole length,
// faults give -EFAULT, the file cannot be read; kernel.sysrq shows and
// sets the mask, and refuses what is not a number.
#include "runtime/ulib.h"

#include <uapi/tovix/fcntl.h>

namespace {

constexpr const char *trigger = "/proc/sysrq-trigger";
constexpr const char *mask = "/proc/sys/kernel/sysrq";

long write_to(const char *path, const void *buf, size_t n)
{
    if (!proc_ready())
        return -ENOENT;
    long fd = sys_open(path, O_WRONLY);
    if (fd < 0)
        return fd;
    long r = sys_write((int)fd, buf, n);
    sys_close((int)fd);
    return r;
}

long read_mask()
{
    char text[32];
    long n = read_file(mask, text, sizeof text - 1);
    if (n <= 0)
        return -1000 + n;
    text[n] = 0;
    long v = 0;
    for (const char *p = text; *p >= '0' && *p <= '9'; p++)
        v = v * 10 + (*p - '0');
    return v;
}

int trigger_writes()
{
    // Keys whose operations leave the machine running: the help line (no
    // slot), "9" (log level 9), and q (timers, no group: the mask is not
    // asked).  Each write reports its whole length.
    struct row {
        const char *data;
        long len;
    } rows[] = {{"h", 1}, {"h\n", 2}, {"9 and the rest is ignored", 25}, {"q", 1}, {"", 0}};
    for (const row &r : rows)
        CHECK(write_to(trigger, r.data, r.len) == r.len);
    CHECK(write_to(trigger, (const void *)16, 1) == -EFAULT);
    // Write-only: reading it is refused.
    long fd = sys_open(trigger, O_RDONLY);
    if (fd >= 0) {
        char c;
        CHECK(sys_read((int)fd, &c, 1) < 0);
        sys_close((int)fd);
    }
    return 0;
}

int mask_setting()
{
    CHECK(read_mask() == 438);
    struct row {
        const char *text;
        long result;
        long after;
    } rows[] = {
        {"1\n", 2, 1}, {"0\n", 2, 0}, {"16\n", 3, 16}, {"abc\n", -EINVAL, 16}, {"438\n", 4, 438},
    };
    for (const row &r : rows) {
        CHECK(write_to(mask, r.text, strlen(r.text)) == r.result);
        CHECK(read_mask() == r.after);
    }
    CHECK(write_to(mask, (const void *)16, 2) == -EFAULT);
    CHECK(read_mask() == 438);
    return 0;
}

// The reset combination's parameters: key codes up to 767, a down time.
int reset_parameters()
{
    CHECK(sysfs_ready());
    const char *seq = "/tmp/sys/module/sysrq/parameters/reset_seq";
    const char *down = "/tmp/sys/module/sysrq/parameters/sysrq_downtime_ms";
    struct row {
        const char *text;
        long result;
    } rows[] = {
        {"800\n", -EINVAL},     // past the key codes
        {"767\n", 4},
        {"29,56,768\n", -EINVAL},
        {"0\n", 2},             // back to none
    };
    for (const row &r : rows)
        CHECK(write_text_file(seq, r.text) == r.result);
    char text[64];
    CHECK(read_file(seq, text, sizeof text) > 0);
    CHECK(starts_with(text, "0"));
    CHECK(write_text_file(down, "250\n") == 4);
    CHECK(read_file(down, text, sizeof text) > 0);
    CHECK(starts_with(text, "250"));
    CHECK(write_text_file(down, "0\n") == 2);
    return 0;
}

} // namespace

CASES({"trigger_writes", trigger_writes}, {"mask_setting", mask_setting}, {"reset_parameters", reset_parameters})

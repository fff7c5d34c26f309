// The uevent helper: once kernel.hotplug names a program, every event
// starts it with the subsystem as its only argument and the event's
// variables, HOME and PATH as its environment.  The event is asked for by
// writing "change" to a device's uevent file; the helper (h_uevent)
// records what it got.
#include "runtime/ulib.h"

namespace {

const char RECORD[] = "/tmp/uevent-null";
const char HOTPLUG[] = "/proc/sys/kernel/hotplug";

long write_text(const char *path, const char *text)
{
    long fd = sys_open(path, O_WRONLY);
    if (fd < 0)
        return fd;
    long n = sys_write((int)fd, text, strlen(text));
    sys_close((int)fd);
    return n;
}

// Whether the line is in the record, whole.
bool has_line(const char *record, const char *line)
{
    const size_t n = strlen(line);
    for (const char *p = record; *p;) {
        if (!memcmp(p, line, n) && p[n] == '\n')
            return true;
        while (*p && *p != '\n')
            p++;
        if (*p)
            p++;
    }
    return false;
}

char record[4096];

int helper_gets_the_event()
{
    CHECK(sysfs_ready());
    CHECK(proc_ready());
    sys_unlink(RECORD);
    CHECK(write_text(HOTPLUG, "/bin/h_uevent\n") == 14);
    CHECK(write_text("/tmp/sys/class/mem/null/uevent", "change") == 6);
    // The helper runs on its own time; only a kernel that never starts it
    // keeps this waiting to the end.
    long fd = -1;
    for (int i = 0; i < 6000 && fd < 0; i++) {
        fd = sys_open(RECORD, O_RDONLY);
        if (fd < 0)
            sleep_ms(10);
    }
    write_text(HOTPLUG, "\n");
    CHECK(fd >= 0);
    sys_close((int)fd);
    CHECK(read_file(RECORD, record, sizeof(record)) > 0);

    static const char *const lines[] = {
        "argc=2",       "arg=mem",    "DEVPATH=/devices/virtual/mem/null",
        "SUBSYSTEM=mem", "MAJOR=1",   "MINOR=3",
        "DEVNAME=null", "HOME=/",     "PATH=/sbin:/bin:/usr/sbin:/usr/bin",
    };
    for (const char *line : lines) {
        if (!has_line(record, line)) {
            print("missing: ");
            print(line);
            print("\n");
            print(record);
            CHECK(has_line(record, line));
        }
    }
    // The event's own variables come first, in their order.
    const char *action = record;
    while (*action && !starts_with(action, "ACTION="))
        action++;
    CHECK(starts_with(action, "ACTION=change\nDEVPATH=/devices/virtual/mem/null\nSUBSYSTEM=mem\n"));
    const char *seq = record;
    while (*seq && !starts_with(seq, "SEQNUM="))
        seq++;
    CHECK(seq[7] >= '1' && seq[7] <= '9');
    sys_unlink(RECORD);
    return 0;
}

} // namespace

CASES({"helper_gets_the_event", helper_gets_the_event})

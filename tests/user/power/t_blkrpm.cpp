// Run-time PM of a disk through its power/ files: tbd0 (booted with
// tbd.mode=sq tbd.rpm_ms=200) suspends once idle for the delay, a read
// brings it back, and "control" set to "on" holds it up until "auto"
// lets it go again.  The boot counts guest instructions and skips idle
// time, so "the delay has passed" is a matter of the guest's own clock.
#include "runtime/ulib.h"

#include <uapi/tovix/fcntl.h>

namespace {

constexpr const char *kPower = "/tmp/sys/class/block/tbd0/power/";

long read_attr(const char *name, char *buf, size_t size)
{
    char path[96];
    join_into(path, sizeof path, kPower, name);
    return read_file(path, buf, size);
}

long write_attr(const char *name, const char *text)
{
    char path[96];
    join_into(path, sizeof path, kPower, name);
    return write_text_file(path, text);
}

bool attr_is(const char *name, const char *want)
{
    char buf[64];
    return read_attr(name, buf, sizeof buf) > 0 && streq(buf, want);
}

// Waits for a status (bounded: 30 s of guest time means hung).
bool wait_status(const char *want)
{
    for (int i = 0; i < 3000; i++) {
        if (attr_is("runtime_status", want))
            return true;
        sleep_ms(10);
    }
    return false;
}

alignas(4096) unsigned char block[1 << 16];

long read_disk(long offset)
{
    long fd = sys_open("/tmp/tbd0", O_RDONLY | O_DIRECT);
    if (fd < 0)
        return fd;
    long n = sys(__NR_pread64, fd, L(block), sizeof block, offset, 0);
    sys_close((int)fd);
    return n;
}

int files_show_an_autosuspending_disk()
{
    CHECK(sysfs_ready());
    CHECK(attr_is("runtime_enabled", "enabled\n"));
    CHECK(attr_is("control", "auto\n"));
    CHECK(attr_is("autosuspend_delay_ms", "200\n"));
    CHECK(make_block_node("tbd0", "/tmp/tbd0") == 0);
    return 0;
}

// Idle for the delay: suspended.  A read resumes it and is served; the
// status right after is active (the delay starts again from the read).
int idle_suspends_and_a_read_resumes()
{
    CHECK(make_block_node("tbd0", "/tmp/tbd0") == 0);
    CHECK(wait_status("suspended\n"));
    char before[32], after[32];
    CHECK(read_attr("runtime_suspended_time", before, sizeof before) > 0);
    CHECK(read_disk(0) == (long)sizeof block);
    CHECK(attr_is("runtime_status", "active\n"));
    CHECK(wait_status("suspended\n"));
    // Each round trip shows in the time counters.
    CHECK(read_attr("runtime_active_time", after, sizeof after) > 0);
    CHECK(!streq(after, "0\n"));
    for (int i = 0; i < 3; i++) {
        CHECK(read_disk((long)i << 16) == (long)sizeof block);
        CHECK(wait_status("suspended\n"));
    }
    return 0;
}

// "on" resumes the disk and holds it through a usage reference, however
// long it idles; "auto" gives it back to autosuspend.  Other words are
// refused.
int control_on_holds_the_disk()
{
    CHECK(wait_status("suspended\n"));
    CHECK(write_attr("control", "on") == 2);
    CHECK(attr_is("runtime_status", "active\n"));
    CHECK(attr_is("control", "on\n"));
    CHECK(attr_is("runtime_usage", "1\n"));
    CHECK(attr_is("runtime_enabled", "forbidden\n"));
    // Five delays of idling change nothing.
    sleep_ms(1000);
    CHECK(attr_is("runtime_status", "active\n"));
    CHECK(read_disk(0) == (long)sizeof block);
    sleep_ms(1000);
    CHECK(attr_is("runtime_status", "active\n"));
    CHECK(write_attr("control", "Auto") == -EINVAL);
    CHECK(write_attr("control", "automatic") == -EINVAL);
    CHECK(attr_is("control", "on\n"));
    CHECK(write_attr("control", "auto\n") == 5);
    CHECK(attr_is("runtime_usage", "0\n"));
    CHECK(wait_status("suspended\n"));
    return 0;
}

// The delay file moves the autosuspend point; a negative delay holds the
// disk up like "on".
int delay_file_controls_autosuspend()
{
    CHECK(wait_status("suspended\n"));
    CHECK(write_attr("autosuspend_delay_ms", "-1") == 2);
    CHECK(attr_is("runtime_status", "active\n"));
    CHECK(attr_is("runtime_usage", "1\n"));
    CHECK(write_attr("autosuspend_delay_ms", "x") == -EINVAL);
    sleep_ms(1000);
    CHECK(attr_is("runtime_status", "active\n"));
    CHECK(write_attr("autosuspend_delay_ms", "100") == 3);
    CHECK(attr_is("runtime_usage", "0\n"));
    CHECK(wait_status("suspended\n"));
    CHECK(write_attr("autosuspend_delay_ms", "200") == 3);
    return 0;
}

} // namespace

CASES({"files_show_an_autosuspending_disk", files_show_an_autosuspending_disk},
      {"idle_suspends_and_a_read_resumes", idle_suspends_and_a_read_resumes},
      {"control_on_holds_the_disk", control_on_holds_the_disk},
      {"delay_file_controls_autosuspend", delay_file_controls_autosuspend})

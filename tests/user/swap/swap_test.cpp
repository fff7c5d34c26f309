// Swap areas from user space, on the test block driver's disk 0: swapon
// and swapoff (87, 115) with what they refuse, and /proc/swaps, meminfo
// and sysinfo following every change.
#include "runtime/ulib.h"

#include <uapi/tovix/fcntl.h>

namespace {

char text[8192];
alignas(4096) char page[4096];

constexpr const char *HEADING = "Filename\t\t\t\tType\t\tSize\tUsed\tPriority\n";

long pwrite(int fd, const void *b, size_t n, long off) { return sys(__NR_pwrite64, fd, L(b), (long)n, off, 0); }
long swapon(const char *path, int flags) { return sys(__NR_swapon, L(path), flags); }
long swapoff(const char *path) { return sys(__NR_swapoff, L(path)); }
long mount(const char *src, const char *dir, const char *type) { return sys(__NR_mount, L(src), L(dir), L(type), 0, 0); }


long write_header(const char *path, long last_page, bool signature = true)
{
    return write_swap_header(path, last_page, signature);
}

bool swaps_empty()
{
    return read_file("/proc/swaps", text, sizeof text) > 0 && streq(text, HEADING);
}

int as_user(long)
{
    sys(__NR_setuid, 1000);
    return swapon("/tmp/tbd0", 0) == -EPERM && swapoff("/tmp/tbd0") == -EPERM ? 0 : 1;
}

// Everything swapon refuses leaves /proc/swaps as it was.
int swapon_refusals()
{
    CHECK(make_block_node("tbd0", "/tmp/tbd0") == 0);
    CHECK(swaps_empty());
    // An unformatted area.
    CHECK(write_header("/tmp/tbd0", 4095, false) == 0);
    CHECK(swapon("/tmp/tbd0", 0) == -EINVAL);
    CHECK(swaps_empty());
    // Unknown flag bits.
    CHECK(write_header("/tmp/tbd0", 4095) == 0);
    CHECK(swapon("/tmp/tbd0", 0x100000) == -EINVAL);
    // Not root.
    CHECK(exited_with(reap(spawn(as_user)), 0));
    // A tmpfs file: no way to read its header as a device would.
    sys_mkdir("/tmp/t", 0755);
    CHECK(mount("none", "/tmp/t", "tmpfs") == 0);
    long fd = sys_open("/tmp/t/swapfile", O_RDWR | O_CREAT, 0600);
    CHECK(fd >= 0);
    sys_close((int)fd);
    CHECK(write_header("/tmp/t/swapfile", 15) == 0);
    CHECK(swapon("/tmp/t/swapfile", 0) == -EINVAL);
    // A ramfs file: its blocks cannot be mapped ("swapfile has holes").
    sys_mkdir("/tmp/r", 0755);
    CHECK(mount("none", "/tmp/r", "ramfs") == 0);
    fd = sys_open("/tmp/r/swapfile", O_RDWR | O_CREAT, 0600);
    CHECK(fd >= 0);
    for (int i = 0; i < 16; i++)
        CHECK(pwrite((int)fd, page, sizeof page, i * 4096L) == (long)sizeof page);
    sys_close((int)fd);
    CHECK(write_header("/tmp/r/swapfile", 15) == 0);
    CHECK(swapon("/tmp/r/swapfile", 0) == -EINVAL);
    // Nothing there to switch off.
    CHECK(swapoff("/tmp/tbd0") == -EINVAL);
    CHECK(swapon("/tmp/nothing", 0) == -ENOENT);
    CHECK(swaps_empty());
    CHECK(file_number("/proc/meminfo", "SwapTotal:") == 0);
    return 0;
}

// An area switched on shows in /proc/swaps and the totals, refuses a
// second swapon and goes away again with swapoff.
int swapon_swapoff()
{
    CHECK(make_block_node("tbd0", "/tmp/tbd0") == 0);
    CHECK(write_header("/tmp/tbd0", 4095) == 0);
    CHECK(swapon("/tmp/tbd0", 0x8000 | 7) == 0);
    CHECK(read_file("/proc/swaps", text, sizeof text) > 0);
    CHECK(starts_with(text, HEADING));
    // The name padded to 40 columns, then type, size, used, priority.
    const char *line = text + strlen(HEADING);
    CHECK(starts_with(line, "/tmp/tbd0 "));
    CHECK(starts_with(line + 40, "partition\t16380\t0\t7\n"));
    CHECK(file_number("/proc/meminfo", "SwapTotal:") == 16380);
    CHECK(file_number("/proc/meminfo", "SwapFree:") == 16380);
    CHECK(swapon("/tmp/tbd0", 0) == -EBUSY);
    CHECK(swapoff("/tmp/tbd0") == 0);
    CHECK(swaps_empty());
    CHECK(file_number("/proc/meminfo", "SwapTotal:") == 0);
    CHECK(swapoff("/tmp/tbd0") == -EINVAL);
    // Automatic priorities count down from -1.
    CHECK(swapon("/tmp/tbd0", 0) == 0);
    CHECK(read_file("/proc/swaps", text, sizeof text) > 0);
    CHECK(contains(text, "\t16380\t0\t-1\n"));
    CHECK(swapoff("/tmp/tbd0") == 0);
    return 0;
}

} // namespace

CASES({"swapon_refusals", swapon_refusals}, {"swapon_swapoff", swapon_swapoff});

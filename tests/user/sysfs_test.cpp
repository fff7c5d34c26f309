// sysfs as a program sees it, on files the device model makes at boot:
// reads in any piece size and at any position give the same text as one
// read; the mode bits decide every open, for root too (a file without
// write bits cannot be opened for writing), and for others the group and
// other bits shut out the owner-only ones; a fresh open reports a change
// to poll until it has been read; links read as relative paths.  The
// reading cases run as root and again as uid 1000.  securityfs mounts on
// its sysfs directory kernel/security.
#include "runtime/ulib.h"

#include <uapi/tovix/poll.h>
#include <uapi/tovix/statfs.h>

namespace {

struct pollfd {
    int fd;
    short events;
    short revents;
};

long pread(int fd, void *buf, size_t n, long off) { return sys(__NR_pread64, fd, L(buf), (long)n, off, 0); }

// Files with text, one per kind of show the boot registers: a device
// number, the uevent lines, a number of a serial port (root only).
const char *const text_files[] = {
    "/tmp/sys/class/tty/ttyS0/dev",
    "/tmp/sys/class/tty/ttyS0/uevent",
    "/tmp/sys/class/mem/null/dev",
    "/tmp/sys/devices/virtual/tty/console/dev",
};

char whole[4200], piece[4200];

int reads_agree()
{
    CHECK(sysfs_ready());
    for (const char *path : text_files) {
        long fd = sys_open(path, O_RDONLY);
        CHECK(fd >= 0);
        long n = sys_read((int)fd, whole, sizeof(whole));
        CHECK(n > 0 && n < 4096);
        CHECK(whole[n - 1] == '\n');
        CHECK(sys_read((int)fd, piece, sizeof(piece)) == 0);
        sys_close((int)fd);

        // One byte at a time.
        fd = sys_open(path, O_RDONLY);
        CHECK(fd >= 0);
        long got = 0;
        for (;;) {
            long r = sys_read((int)fd, piece + got, 1);
            CHECK(r == 0 || r == 1);
            if (r == 0)
                break;
            got += r;
            CHECK(got <= n);
        }
        CHECK(got == n && memcmp(piece, whole, n) == 0);

        // Positioned reads on the same open file, in any order.
        struct {
            long off;
            long want;
        } at[] = {{3, n - 3}, {0, n}, {n + 5, 0}, {n, 0}, {n - 1, 1}};
        for (auto &a : at) {
            memset(piece, 0, sizeof(piece));
            long r = pread((int)fd, piece, sizeof(piece), a.off);
            CHECK(r == a.want);
            CHECK(r == 0 || memcmp(piece, whole + a.off, r) == 0);
        }
        sys_close((int)fd);
    }
    return 0;
}

// uid and gid 1000, no supplementary groups: root's group bits do not apply.
bool become_user()
{
    return sys(__NR_setgroups, 0, 0) == 0 && sys(__NR_setgid, 1000) == 0 && sys(__NR_setuid, 1000) == 0;
}

int as_user(void *fn)
{
    if (!become_user())
        return 90;
    return reinterpret_cast<int (*)()>(fn)();
}

int reads_agree_unprivileged()
{
    CHECK(sysfs_ready());
    int st = in_child(as_user, reinterpret_cast<void *>(reads_agree));
    CHECK(exited_with(st, 0));
    return 0;
}

// The mode bits are the file's whole permission: root is held to the
// missing write bits, others to the owner-only ones as well.
int permission_rows()
{
    struct row {
        const char *path;
        int flags;
        long root, user;
    } rows[] = {
        {"/tmp/sys/class/tty/ttyS0/dev", O_RDONLY, 0, 0},
        {"/tmp/sys/class/tty/ttyS0/dev", O_WRONLY, -EACCES, -EACCES}, // 0444: no store either
        {"/tmp/sys/class/tty/ttyS0/uevent", O_WRONLY, 0, -EACCES},    // 0644
        {"/tmp/sys/class/tty/ttyS0/uevent", O_RDWR, 0, -EACCES},
        // 0440; ttyS2 has no hardware behind it, so the legacy platform
        // device keeps it; ttyS1 is reached through its class link.
        {"/tmp/sys/devices/platform/serial8250/tty/ttyS2/port", O_RDONLY, 0, -EACCES},
        {"/tmp/sys/class/tty/ttyS1/port", O_RDONLY, 0, -EACCES},
        {"/tmp/sys/class/tty/ttyS0/nonexistent", O_RDONLY, -ENOENT, -ENOENT},
    };
    CHECK(sysfs_ready());
    for (const row &r : rows) {
        long fd = sys_open(r.path, r.flags);
        CHECK(fd >= 0 ? r.root == 0 : fd == r.root);
        if (fd >= 0)
            sys_close((int)fd);
    }
    long pid = sys_fork();
    if (pid == 0) {
        if (!become_user())
            sys_exit(90);
        for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
            long fd = sys_open(rows[i].path, rows[i].flags);
            if (fd >= 0 ? rows[i].user != 0 : fd != rows[i].user)
                sys_exit(10 + (int)i);
            if (fd >= 0)
                sys_close((int)fd);
        }
        sys_exit(0);
    }
    CHECK(pid > 0);
    int st = reap(pid);
    if (!exited_with(st, 0))
        print_num("t_sysfs: unprivileged row failed", exit_code(st) - 10);
    CHECK(exited_with(st, 0));
    return 0;
}

// The file's whole text; err: the open's error, or 0.
bool read_text(const char *path, char *buf, size_t n, long *err)
{
    long fd = sys_open(path, O_RDONLY);
    *err = fd < 0 ? fd : 0;
    if (fd < 0)
        return false;
    long got = sys_read((int)fd, buf, n - 1);
    sys_close((int)fd);
    buf[got > 0 ? got : 0] = 0;
    return got >= 0;
}

bool ends_with(const char *s, const char *suffix)
{
    size_t n = strlen(s), m = strlen(suffix);
    return n >= m && streq(s + n - m, suffix);
}

// Calls f with each name a directory lists; false when it cannot be read.
template <typename F> bool each_name(const char *dir, F f)
{
    long fd = sys_open(dir, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return false;
    static char dents[4096];
    long got;
    while ((got = sys(__NR_getdents64, fd, L(dents), sizeof(dents))) > 0) {
        for (long off = 0; off < got;) {
            // d_ino (8), d_off (8), d_reclen (2), d_type (1), d_name
            unsigned short reclen;
            memcpy(&reclen, dents + off + 16, 2);
            f(dents + off + 19);
            off += reclen;
        }
    }
    sys_close((int)fd);
    return got == 0;
}

int links_and_listing()
{
    CHECK(sysfs_ready());
    // The firmware describes the two COM ports QEMU has: each hangs off its
    // Plug and Play device; a line without hardware stays with the legacy
    // platform device.
    char link[128] = {};
    long n = sys(__NR_readlink, L("/tmp/sys/class/tty/ttyS0"), L(link), sizeof(link) - 1);
    CHECK(n > 0);
    CHECK(starts_with(link, "../../devices/pnp0/00:") && ends_with(link, "/tty/ttyS0"));
    memset(link, 0, sizeof(link));
    n = sys(__NR_readlink, L("/tmp/sys/class/tty/ttyS2"), L(link), sizeof(link) - 1);
    CHECK(n > 0 && streq(link, "../../devices/platform/serial8250/tty/ttyS2"));
    char id[64];
    long err;
    CHECK(read_text("/tmp/sys/class/tty/ttyS0/device/id", id, sizeof(id), &err));
    CHECK(streq(id, "PNP0501\n"));
    memset(link, 0, sizeof(link));
    n = sys(__NR_readlink, L("/tmp/sys/class/tty/ttyS0/subsystem"), L(link), sizeof(link) - 1);
    CHECK(n > 0 && streq(link, "../../../../../class/tty"));
    // Through the link: the device's directory.
    long fd = sys_open("/tmp/sys/class/tty/ttyS0/device/tty/ttyS0/dev", O_RDONLY);
    CHECK(fd >= 0);
    sys_close((int)fd);

    // The listing names every serial line once.
    int seen[4] = {};
    CHECK(each_name("/tmp/sys/class/tty", [&seen](const char *name) {
        if (starts_with(name, "ttyS") && name[4] >= '0' && name[4] <= '3' && !name[5])
            seen[name[4] - '0']++;
    }));
    for (int s : seen)
        CHECK(s == 1);
    return 0;
}

int poll_reports_unread_change()
{
    CHECK(sysfs_ready());
    long fd = sys_open("/tmp/sys/class/tty/ttyS0/dev", O_RDONLY);
    CHECK(fd >= 0);
    pollfd p = {(int)fd, POLLIN | POLLPRI, 0};
    CHECK(sys(__NR_poll, L(&p), 1, 0) == 1);
    CHECK(p.revents == (POLLIN | POLLPRI | POLLERR));
    CHECK(sys_read((int)fd, whole, sizeof(whole)) > 0);
    p.revents = 0;
    CHECK(sys(__NR_poll, L(&p), 1, 0) == 1);
    CHECK(p.revents == POLLIN);
    sys_close((int)fd);
    return 0;
}

// What the machine's own objects show, and who may read it: the CPU
// subsystem's limits, the firmware memory map's first range, the DMI
// identity (the serial, given by the runner, for root only), a CPU's
// crash-note address (root only), and the uevent helper's length limit.
struct machine_row {
    const char *path;
    const char *text; // null: any text
    long user;        // the open's answer as uid 1000
};
const machine_row machine_rows[] = {
    {"/tmp/sys/devices/system/cpu/kernel_max", "7\n", 0},
    {"/tmp/sys/devices/system/cpu/online", nullptr, 0}, // below
    {"/tmp/sys/devices/system/cpu/possible", nullptr, 0},
    {"/tmp/sys/devices/system/cpu/cpu0/crash_notes", nullptr, -EACCES},
    {"/tmp/sys/firmware/memmap/0/start", "0x0\n", 0},
    {"/tmp/sys/firmware/memmap/0/type", "System RAM\n", 0},
    {"/tmp/sys/class/dmi/id/product_name", nullptr, 0},
    {"/tmp/sys/class/dmi/id/product_serial", "S42\n", -EACCES},
    {"/tmp/sys/kernel/uevent_helper", nullptr, 0},
};

char text[4096];

int machine_rows_as_user()
{
    for (const machine_row &r : machine_rows) {
        long err;
        read_text(r.path, text, sizeof(text), &err);
        if (err != r.user) {
            print(r.path);
            print_num(": open as uid 1000", err);
            return 10;
        }
    }
    return 0;
}

int machine_files()
{
    CHECK(sysfs_ready());
    for (const machine_row &r : machine_rows) {
        long err;
        bool ok = read_text(r.path, text, sizeof(text), &err);
        if (!ok || (r.text && !streq(text, r.text))) {
            print(r.path);
            print(": ");
            print(ok ? text : "(no read)\n");
        }
        CHECK(ok);
        CHECK(!r.text || streq(text, r.text));
    }
    CHECK(exited_with(in_child(as_user, reinterpret_cast<void *>(machine_rows_as_user)), 0));
    // The online list names the CPUs a process may run on from the start
    // (its affinity is every online CPU), as ranges.
    unsigned long mask = 0;
    CHECK(sys(__NR_sched_getaffinity, 0, sizeof(mask), L(&mask)) == (long)sizeof(mask));
    char want[64];
    size_t w = 0;
    for (unsigned cpu = 0; cpu < 8 * sizeof(mask); cpu++) {
        if (!(mask >> cpu & 1))
            continue;
        unsigned last = cpu;
        while (last + 1 < 8 * sizeof(mask) && (mask >> (last + 1) & 1))
            last++;
        if (w)
            want[w++] = ',';
        w += strlen(utoa(cpu, want + w));
        if (last != cpu) {
            want[w++] = '-';
            w += strlen(utoa(last, want + w));
        }
        cpu = last;
    }
    want[w++] = '\n';
    want[w] = '\0';
    long err;
    CHECK(read_text("/tmp/sys/devices/system/cpu/online", text, sizeof(text), &err));
    CHECK(streq(text, want));

    // The helper's path keeps at most 255 bytes and a newline.
    static char path[300];
    memset(path, 'x', sizeof(path));
    path[0] = '/';
    long fd = sys_open("/tmp/sys/kernel/uevent_helper", O_WRONLY);
    CHECK(fd >= 0);
    CHECK(sys_write((int)fd, path, 256) == -ENOENT);
    CHECK(sys_write((int)fd, path, 255) == 255);
    CHECK(sys_write((int)fd, "", 0) == 0);
    sys_close((int)fd);
    CHECK(read_text("/tmp/sys/kernel/uevent_helper", text, sizeof(text), &fd) && strlen(text) == 256);
    fd = sys_open("/tmp/sys/kernel/uevent_helper", O_WRONLY);
    CHECK(fd >= 0 && sys_write((int)fd, "\n", 1) == 1);
    sys_close((int)fd);
    CHECK(read_text("/tmp/sys/kernel/uevent_helper", text, sizeof(text), &fd) && streq(text, "\n"));
    return 0;
}

// "mount -t securityfs none /sys/kernel/security": the directory is
// there, the mount's statfs has the filesystem's magic number, its root
// lists nothing but "." and "..", and the unmount gives sysfs back.
int securityfs_mount()
{
    CHECK(sysfs_ready());
    const char *dir = "/tmp/sys/kernel/security";
    struct statfs st = {};
    CHECK(sys(__NR_statfs, L(dir), L(&st)) == 0);
    const unsigned int sysfs_magic = st.f_type;
    CHECK(sys(__NR_mount, L("none"), L(dir), L("securityfs"), 0, 0) == 0);
    memset(&st, 0, sizeof(st));
    CHECK(sys(__NR_statfs, L(dir), L(&st)) == 0);
    CHECK(st.f_type == 0x73636673u);

    int names = 0, others = 0;
    CHECK(each_name(dir, [&](const char *name) { (streq(name, ".") || streq(name, "..") ? names : others)++; }));
    CHECK(others == 0);
    CHECK(names == 2);

    CHECK(sys(__NR_umount, L(dir), 0) == 0);
    CHECK(sys(__NR_statfs, L(dir), L(&st)) == 0);
    CHECK(st.f_type == sysfs_magic && sysfs_magic != 0x73636673u);
    return 0;
}

} // namespace

CASES({"reads_agree", reads_agree}, {"reads_agree_unprivileged", reads_agree_unprivileged},
      {"permission_rows", permission_rows}, {"links_and_listing", links_and_listing},
      {"poll_reports_unread_change", poll_reports_unread_change}, {"machine_files", machine_files},
      {"securityfs_mount", securityfs_mount})

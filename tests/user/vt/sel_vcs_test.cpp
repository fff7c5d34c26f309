// The screen-memory devices as screen dumpers and readers use them:
// /dev/vcsN's characters and /dev/vcsaN's header and cell pairs, partial
// and odd-offset reads and writes, cursor moves through the header, the
// change notification through poll, the bounds of the file, and a
// console released while a file on it is open (and while another
// process keeps reading it).  Run on the VGA console and, in a boot of
// its own without a display, on the dummy console.
#include "runtime/ulib.h"

#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/ioctls.h>
#include <uapi/tovix/poll.h>
#include <uapi/tovix/termbits.h>
#include <uapi/tovix/vt.h>

namespace {

constexpr int kCols = 80, kRows = 25;

struct pollfd_user {
    int fd;
    short events;
    short revents;
};

long ioctl(int fd, unsigned long cmd, long arg) { return sys(__NR_ioctl, fd, (long)cmd, arg); }

// A node for major:minor under /tmp, opened; the open's result.
long open_node(const char *name, int major, int minor, int flags)
{
    char path[48];
    sys_mkdir("/tmp", 0755);
    join_into(path, sizeof path, "/tmp/", name);
    sys_unlink(path);
    long r = sys(__NR_mknod, L(path), 020600, (major << 8) | minor);
    if (r < 0)
        return r;
    return sys_open(path, flags);
}

// The 64-bit offset as its two 32-bit halves, the high one sign-extended.
long pread(int fd, void *buf, size_t n, long off)
{
    return sys(__NR_pread64, fd, L(buf), (long)n, off, off < 0 ? -1 : 0);
}
long pwrite(int fd, const void *buf, size_t n, long off)
{
    return sys(__NR_pwrite64, fd, L(buf), (long)n, off, off < 0 ? -1 : 0);
}
long lseek(int fd, long off, int whence) { return sys(__NR_lseek, fd, off, whence); }

void put(int tty, const char *s) { sys_write(tty, s, strlen(s)); }

int tty1()
{
    static int fd = -1;
    if (fd < 0)
        fd = (int)open_node("tty1", 4, 1, O_RDWR | O_NOCTTY);
    return fd;
}

int sizes_header_and_text()
{
    int tty = tty1();
    CHECK(tty >= 0);
    put(tty, "\033[H\033[2Jvcs-text\033[5;10H");

    long vcs = open_node("vcs1", 7, 1, O_RDWR);
    long vcsa = open_node("vcsa1", 7, 129, O_RDWR);
    long vcs0 = open_node("vcs", 7, 0, O_RDONLY);
    CHECK(vcs >= 0 && vcsa >= 0 && vcs0 >= 0);
    CHECK(lseek((int)vcs, 0, 2) == kCols * kRows);
    CHECK(lseek((int)vcsa, 0, 2) == 4 + 2 * kCols * kRows);

    unsigned char head[4];
    CHECK(pread((int)vcsa, head, 4, 0) == 4);
    CHECK(head[0] == kRows && head[1] == kCols && head[2] == 9 && head[3] == 4);

    // Characters, and the same characters in the even bytes of the pairs.
    char text[kCols * kRows + 1];
    CHECK(pread((int)vcs, text, sizeof text, 0) == kCols * kRows);
    CHECK(memcmp(text, "vcs-text ", 9) == 0);
    char fg[16];
    CHECK(pread((int)vcs0, fg, 8, 0) == 8 && memcmp(fg, "vcs-text", 8) == 0);
    unsigned char pairs[20];
    CHECK(pread((int)vcsa, pairs, 20, 4) == 20);
    for (int i = 0; i < 8; i++)
        CHECK(pairs[2 * i] == (unsigned char)"vcs-text"[i]);

    // Reads that start anywhere: the byte at each offset.
    struct row {
        long off;
        long n;
    };
    const row rows[] = {{1, 3}, {3, 3}, {5, 4}, {6, 1}, {4003, 1}, {4000, 10}, {162, 320}};
    static unsigned char whole[4 + 2 * kCols * kRows];
    CHECK(pread((int)vcsa, whole, sizeof whole, 0) == (long)sizeof whole);
    for (const row &r : rows) {
        unsigned char got[400];
        long want = r.off + r.n > (long)sizeof whole ? (long)sizeof whole - r.off : r.n;
        CHECK(pread((int)vcsa, got, (size_t)r.n, r.off) == want);
        CHECK(memcmp(got, whole + r.off, (size_t)want) == 0);
    }
    // Offset 5 is the first cell's attribute.
    CHECK(pread((int)vcsa, pairs, 1, 5) == 1 && pairs[0] == whole[5]);
    // At and past the end: nothing.
    CHECK(pread((int)vcs, text, 10, kCols * kRows) == 0);
    CHECK(pread((int)vcs, text, 10, kCols * kRows + 7) == 0);
    sys_close((int)vcs);
    sys_close((int)vcsa);
    sys_close((int)vcs0);
    return 0;
}

int writes_change_cells_and_the_cursor()
{
    int tty = tty1();
    CHECK(tty >= 0);
    put(tty, "\033[H\033[2Jwxyz");
    long vcsa = open_node("vcsa1", 7, 129, O_RDWR);
    long vcs = open_node("vcs1", 7, 1, O_RDWR);
    CHECK(vcsa >= 0 && vcs >= 0);

    unsigned char before[12], after[12];
    CHECK(pread((int)vcsa, before, 12, 0) == 12);
    // One byte at offset 4: the first character only.
    CHECK(pwrite((int)vcsa, "Q", 1, 4) == 1);
    CHECK(pread((int)vcsa, after, 12, 0) == 12);
    CHECK(after[4] == 'Q' && after[5] == before[5] && memcmp(after + 6, before + 6, 6) == 0);
    // An odd start: the attribute of the first cell, then whole pairs,
    // then a last odd byte that is a character.
    unsigned char w[4] = {0x1e, 'R', 0x2f, 'S'};
    CHECK(pwrite((int)vcsa, w, 4, 5) == 4);
    CHECK(pread((int)vcsa, after, 12, 0) == 12);
    CHECK(after[4] == 'Q' && after[5] == 0x1e && after[6] == 'R' && after[7] == 0x2f && after[8] == 'S');
    CHECK(after[9] == before[9]);
    // The character file keeps the attributes.
    CHECK(pwrite((int)vcs, "ab", 2, 0) == 2);
    CHECK(pread((int)vcsa, after, 12, 0) == 12);
    CHECK(after[4] == 'a' && after[5] == 0x1e && after[6] == 'b' && after[7] == 0x2f);

    // Header writes move a numbered console's cursor, not the foreground
    // file's.
    long tty3 = open_node("tty3", 4, 3, O_RDWR | O_NOCTTY); // allocates console 3
    CHECK(tty3 >= 0);
    long vcsa3 = open_node("vcsa3", 7, 131, O_RDWR);
    long vcsa0 = open_node("vcsa", 7, 128, O_RDWR);
    CHECK(vcsa3 >= 0 && vcsa0 >= 0);
    unsigned char head[4] = {0, 0, 17, 6};
    CHECK(pwrite((int)vcsa3, head, 4, 0) == 4);
    unsigned char got[4];
    CHECK(pread((int)vcsa3, got, 4, 0) == 4 && got[2] == 17 && got[3] == 6);
    unsigned char fg_before[4];
    CHECK(pread((int)vcsa0, fg_before, 4, 0) == 4);
    unsigned char head0[4] = {0, 0, 33, 11};
    CHECK(pwrite((int)vcsa0, head0, 4, 0) == 4);
    CHECK(pread((int)vcsa0, got, 4, 0) == 4 && got[2] == fg_before[2] && got[3] == fg_before[3]);

    // Bounds: beyond the size -EINVAL, exactly at it nothing written;
    // a count running past the end is cut there.
    const long size = 4 + 2 * kCols * kRows;
    CHECK(pwrite((int)vcsa, "x", 1, size + 1) == -EINVAL);
    CHECK(pwrite((int)vcsa, "x", 1, size) == 0);
    CHECK(pwrite((int)vcsa, "xyzw", 4, size - 2) == 2);
    CHECK(pwrite((int)vcs, "x", 1, -1) == -EINVAL);
    CHECK(pread((int)vcs, got, 1, -1) == -EINVAL);
    // Unreadable source or unwritable target: -EFAULT.
    CHECK(pwrite((int)vcs, (const void *)16, 4, 0) == -EFAULT);
    CHECK(pread((int)vcs, (void *)16, 4, 0) == -EFAULT);
    sys_close((int)vcsa3);
    sys_close((int)vcsa0);
    sys_close((int)tty3);
    sys_close((int)vcsa);
    sys_close((int)vcs);
    return 0;
}

int poll_reports_screen_changes()
{
    int tty = tty1();
    CHECK(tty >= 0);
    long vcs = open_node("vcs1", 7, 1, O_RDONLY);
    CHECK(vcs >= 0);
    pollfd_user p{(int)vcs, POLLIN | POLLPRI, 0};
    // A new reader has not seen the screen: priority data.
    CHECK(sys(__NR_poll, L(&p), 1, 0) == 1);
    CHECK((p.revents & POLLPRI) && (p.revents & POLLIN));
    char buf[16];
    CHECK(pread((int)vcs, buf, 16, 0) == 16);
    p.revents = 0;
    CHECK(sys(__NR_poll, L(&p), 1, 0) == 1);
    CHECK(!(p.revents & POLLPRI));
    // A write to the console is an update.
    put(tty, "changed");
    p.revents = 0;
    CHECK(sys(__NR_poll, L(&p), 1, 10000) == 1);
    CHECK(p.revents & POLLPRI);
    sys_close((int)vcs);
    return 0;
}

int opens_of_absent_consoles()
{
    // Console 5 was never opened; minors 64..127 name no console.
    CHECK(open_node("vcs5", 7, 5, O_RDONLY) == -ENXIO);
    CHECK(open_node("vcsa5", 7, 133, O_RDONLY) == -ENXIO);
    CHECK(open_node("vcs64", 7, 64, O_RDONLY) == -ENXIO);
    CHECK(open_node("vcs200", 7, 200, O_RDONLY) == -ENXIO);
    long fd = open_node("vcs", 7, 0, O_RDONLY);
    CHECK(fd >= 0);
    sys_close((int)fd);
    return 0;
}

// Console 6: allocated by opening its terminal, released by the
// deallocate request once no one holds the terminal.
// An open racing the release of the previous terminal on the console is
// told to try again (-ERESTARTSYS, 512, seen here without a signal).
long allocate6()
{
    long t = -1;
    for (int tries = 0; tries < 1000; tries++) {
        t = open_node("tty6", 4, 6, O_RDWR | O_NOCTTY);
        if (t != -512 && t != -EBUSY)
            break;
        sys_yield();
    }
    if (t >= 0)
        sys_close((int)t);
    return t < 0 ? t : 0;
}

long release6() { return ioctl(tty1(), VT_REQ_DEALLOCATE, 6); }

int churn6(long rounds)
{
    for (long i = 0; i < rounds; i++) {
        if (allocate6() < 0)
            return 1;
        release6();
    }
    return 0;
}

int released_console_under_an_open_file()
{
    CHECK(tty1() >= 0);
    CHECK(allocate6() == 0);
    long vcs = open_node("vcs6", 7, 6, O_RDWR);
    long vcsa = open_node("vcsa6", 7, 134, O_RDWR);
    CHECK(vcs >= 0 && vcsa >= 0);
    char buf[4100];
    CHECK(pread((int)vcsa, buf, sizeof buf, 0) == 4 + 2 * kCols * kRows);
    CHECK(release6() == 0);
    // The files stay open; every use now finds no console.
    CHECK(pread((int)vcs, buf, 10, 0) == -ENXIO);
    CHECK(pread((int)vcsa, buf, 10, 0) == -ENXIO);
    CHECK(pwrite((int)vcs, "x", 1, 0) == -ENXIO);
    CHECK(lseek((int)vcsa, 0, 2) == -ENXIO);
    CHECK(open_node("vcs6b", 7, 6, O_RDONLY) == -ENXIO);

    // Released and allocated again and again while this process reads
    // and writes: each call sees the console whole or not at all.
    long pid = spawn(churn6, 400);
    CHECK(pid > 0);
    long whole = 0, absent = 0;
    for (int i = 0; i < 4000; i++) {
        long r = pread((int)vcsa, buf, sizeof buf, 0);
        CHECK(r == -ENXIO || r == 4 + 2 * kCols * kRows);
        r == -ENXIO ? absent++ : whole++;
        long w = pwrite((int)vcs, "vcs", 3, 100);
        CHECK(w == -ENXIO || w == 3);
    }
    CHECK(exited_with(reap(pid), 0));
    CHECK(whole + absent == 4000);
    CHECK(!kernel_log_warned());
    sys_close((int)vcs);
    sys_close((int)vcsa);
    return 0;
}

} // namespace

CASES({"sizes_header_and_text", sizes_header_and_text},
      {"writes_change_cells_and_the_cursor", writes_change_cells_and_the_cursor},
      {"poll_reports_screen_changes", poll_reports_screen_changes},
      {"opens_of_absent_consoles", opens_of_absent_consoles},
      {"released_console_under_an_open_file", released_console_under_an_open_file})

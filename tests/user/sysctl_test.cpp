// The kernel log's readers and the /proc/sys files as a program sees them:
// the syslog actions and their errors, privileged and not; /dev/kmsg's
// record format, "<N>" prefixes, escaping, seeking, and a reader that the
// ring overtook; and the sysctl handlers through /proc/sys files (number
// syntax, bounds, vectors, positions, strings, the host name as uname
// reports it, read-only entries).
//
// Records written to the log for these cases carry level 7, which the
// console does not print, and end with a newline: a write without one is
// the start of a line that the next message completes.
#include "runtime/ulib.h"

#include <uapi/tovix/stat.h>

namespace {

long syslog(int type, char *buf, int len) { return sys(__NR_syslog, type, L(buf), len); }
long lseek(int fd, long off, int whence) { return sys(__NR_lseek, fd, off, whence); }
long mount(const char *src, const char *dst, const char *type)
{
    return sys(__NR_mount, L(src), L(dst), L(type), 0, 0);
}

char buf[16384];

bool contains(const char *hay, size_t n, const char *needle)
{
    size_t m = strlen(needle);
    for (size_t i = 0; i + m <= n; i++)
        if (memcmp(hay + i, needle, m) == 0)
            return true;
    return false;
}

long write_str(int fd, const char *s) { return sys_write(fd, s, strlen(s)); }

// Reads one /dev/kmsg record into buf (terminated): its length or error.
long read_record(int fd)
{
    long n = sys_read(fd, buf, sizeof(buf) - 1);
    if (n >= 0)
        buf[n] = '\0';
    return n;
}

// The text of the record in buf: what follows the ';' of its header.
const char *record_text()
{
    for (char *p = buf; *p; p++)
        if (*p == ';')
            return p + 1;
    return "";
}

// A reader positioned after the newest record.
long tail_reader()
{
    long fd = sys_open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
    if (fd >= 0 && lseek((int)fd, 0, 2) != 0) {
        sys_close((int)fd);
        return -1;
    }
    return fd;
}

int test_syslog_errors()
{
    CHECK(syslog(10, nullptr, 0) == 131072);
    CHECK(syslog(11, nullptr, 0) == -EINVAL);
    CHECK(syslog(-1, nullptr, 0) == -EINVAL);
    CHECK(syslog(3, nullptr, 10) == -EINVAL);
    CHECK(syslog(3, buf, -1) == -EINVAL);
    CHECK(syslog(3, buf, 0) == 0);
    CHECK(syslog(2, nullptr, 10) == -EINVAL);
    CHECK(syslog(3, (char *)0xC0000000, 100) == -EFAULT);
    CHECK(syslog(8, nullptr, 0) == -EINVAL);
    CHECK(syslog(8, nullptr, 9) == -EINVAL);
    // Console off, then on again: the level comes back.
    CHECK(syslog(6, nullptr, 0) == 0);
    CHECK(syslog(7, nullptr, 0) == 0);
    CHECK(syslog(0, nullptr, 0) == 0);
    CHECK(syslog(1, nullptr, 0) == 0);
    return 0;
}

int test_syslog_reads()
{
    long w = sys_open("/dev/kmsg", O_WRONLY);
    CHECK(w >= 0);
    CHECK(write_str((int)w, "<7>t_sysctl read-all marker\n") == 28);
    sys_close((int)w);
    // Read all: the newest records, prefixed, the marker among them.
    long n = syslog(3, buf, sizeof(buf));
    CHECK(n > 0);
    CHECK(contains(buf, (size_t)n, "<15>"));
    CHECK(contains(buf, (size_t)n, "t_sysctl read-all marker\n"));
    // A small buffer gets the newest records that fit.
    n = syslog(3, buf, 40);
    CHECK(n >= 0 && n <= 40);

    // The global reader: a 10-byte read of a longer line gives 10 bytes,
    // and the next read goes on inside it.
    CHECK(syslog(9, nullptr, 0) > 20);
    char a[11] = {}, b[11] = {};
    CHECK(syslog(2, a, 10) == 10);
    CHECK(a[0] == '<');
    long unread = syslog(9, nullptr, 0);
    CHECK(syslog(2, b, 10) == 10);
    // Less by what was read, unless the kernel logged meanwhile.
    long after = syslog(9, nullptr, 0);
    CHECK(after == unread - 10 || after > unread);
    return 0;
}

int unprivileged_syslog(void *)
{
    if (sys(__NR_setuid, 1000) != 0)
        return 90;
    // With dmesg_restrict 0 reading all and the size stay open.
    if (syslog(3, buf, 100) <= 0)
        return 91;
    if (syslog(10, nullptr, 0) != 131072)
        return 92;
    if (syslog(2, buf, 10) != -EPERM || syslog(5, nullptr, 0) != -EPERM || syslog(9, nullptr, 0) != -EPERM)
        return 93;
    // /dev/kmsg: reading follows the same rule, writing needs nothing.
    long fd = sys_open("/dev/kmsg", O_RDONLY);
    if (fd < 0)
        return 94;
    sys_close((int)fd);
    return 0;
}

int test_syslog_unprivileged()
{
    int st = in_child(unprivileged_syslog);
    CHECK(exited(st));
    CHECK(exit_code(st) == 0);
    return 0;
}

// "<N>" prefixes: level N & 7, facility N >> 3 unless 0 (then the user
// facility, 1).  Without a prefix: facility 1 at the default level.
int test_kmsg_prefix()
{
    long r = tail_reader();
    CHECK(r >= 0);
    long w = sys_open("/dev/kmsg", O_WRONLY);
    CHECK(w >= 0);
    struct {
        const char *text;
        const char *header; // the record's start
        const char *stored;
    } rows[] = {
        {"<14>hello\n", "14,", "hello\n"},
        {"<7>quiet\n", "15,", "quiet\n"},
        {"<191>local7\n", "191,", "local7\n"},
        {"<x>hi\n", "12,", "<x>hi\n"},
        {"plain\n", "12,", "plain\n"},
    };
    for (auto &row : rows) {
        CHECK(write_str((int)w, row.text) == (long)strlen(row.text));
        CHECK(read_record((int)r) > 0);
        CHECK(starts_with(buf, row.header));
        CHECK(streq(record_text(), row.stored));
    }
    // Nothing more: a non-blocking reader at the end is told so.
    CHECK(read_record((int)r) == -EAGAIN);

    static char big[993];
    memset(big, 'x', sizeof(big));
    big[991] = '\n';
    CHECK(sys_write((int)w, big, 993) == -EINVAL);
    CHECK(sys_write((int)w, big, 992) == 992);
    // A reader's buffer too small for the record: it is consumed.
    CHECK(sys_read((int)r, buf, 100) == -EINVAL);
    CHECK(read_record((int)r) == -EAGAIN);
    sys_close((int)w);
    sys_close((int)r);
    return 0;
}

int test_kmsg_escaping()
{
    long r = tail_reader();
    CHECK(r >= 0);
    long w = sys_open("/dev/kmsg", O_WRONLY);
    CHECK(w >= 0);
    CHECK(write_str((int)w, "<7>tab\there back\\slash \x7f\xc3\xa9\n") == 27);
    CHECK(read_record((int)r) > 0);
    CHECK(streq(record_text(), "tab\\x09here back\\x5cslash \\x7f\\xc3\\xa9\n"));
    // The header: level, sequence number, microseconds, continuation.
    int commas = 0;
    for (const char *p = buf; *p != ';'; p++)
        commas += *p == ',';
    CHECK(commas == 3);
    CHECK(record_text()[-2] == '-');
    sys_close((int)w);
    sys_close((int)r);
    return 0;
}

int test_kmsg_seek()
{
    long fd = sys_open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
    CHECK(fd >= 0);
    CHECK(lseek((int)fd, 1, 0) == -ESPIPE);
    CHECK(lseek((int)fd, 0, 4) == -EINVAL);
    // SEEK_DATA: the first record after the last clear.
    CHECK(syslog(5, nullptr, 0) == 0);
    long w = sys_open("/dev/kmsg", O_WRONLY);
    CHECK(write_str((int)w, "<7>after the clear\n") == 19);
    sys_close((int)w);
    CHECK(lseek((int)fd, 0, 3) == 0);
    CHECK(read_record((int)fd) > 0);
    CHECK(streq(record_text(), "after the clear\n"));
    // SEEK_SET: the oldest record, which is not this one.
    CHECK(lseek((int)fd, 0, 0) == 0);
    CHECK(read_record((int)fd) > 0);
    CHECK(!streq(record_text(), "after the clear\n"));
    sys_close((int)fd);
    return 0;
}

// A reader the ring overtook gets -EPIPE once, then the oldest record.
int test_kmsg_overrun()
{
    long r = sys_open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
    CHECK(r >= 0);
    CHECK(read_record((int)r) > 0);
    long w = sys_open("/dev/kmsg", O_WRONLY);
    CHECK(w >= 0);
    static char line[904];
    memcpy(line, "<7>", 3);
    memset(line + 3, 'o', sizeof(line) - 4);
    line[sizeof(line) - 1] = '\n';
    // 200 records of 900 bytes overflow the 128 KiB ring.
    for (int i = 0; i < 200; i++)
        CHECK(sys_write((int)w, line, sizeof(line)) == (long)sizeof(line));
    sys_close((int)w);
    CHECK(read_record((int)r) == -EPIPE);
    CHECK(read_record((int)r) > 0);
    CHECK(starts_with(record_text(), "oooo"));
    CHECK(read_record((int)r) > 0);
    sys_close((int)r);
    return 0;
}

// ---- /proc/sys

const char *const proc = "/tmp/proc";

bool proc_mounted()
{
    sys_mkdir(proc, 0755);
    long r = mount("proc", proc, "proc");
    return r == 0 || r == -EBUSY;
}

// Writes text to a file at its start: the write's result.
long put(const char *path, const char *text)
{
    long fd = sys_open(path, O_WRONLY);
    if (fd < 0)
        return fd;
    long r = write_str((int)fd, text);
    sys_close((int)fd);
    return r;
}

// Reads a file into buf: its length or error.
long get(const char *path)
{
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    long n = sys_read((int)fd, buf, sizeof(buf) - 1);
    sys_close((int)fd);
    if (n >= 0)
        buf[n] = '\0';
    return n;
}

int test_proc_sys_numbers()
{
    CHECK(proc_mounted());
    const char *sw = "/tmp/proc/sys/vm/swappiness";
    CHECK(get(sw) > 0);
    char old[16];
    memcpy(old, buf, sizeof(old));
    struct {
        const char *text;
        long result;
        const char *reads;
    } rows[] = {
        {"0x10", 4, "16\n"}, {"010", 3, "8\n"},       {"5a", -EINVAL, "8\n"}, {"200", -EINVAL, "8\n"},
        {"-1", -EINVAL, "8\n"}, {"  42 \n", 6, "42\n"}, {"", 0, "42\n"},
    };
    for (auto &row : rows) {
        CHECK(put(sw, row.text) == row.result);
        CHECK(get(sw) > 0);
        CHECK(streq(buf, row.reads));
    }
    CHECK(put(sw, old) > 0);

    // kernel.printk: four ints; three written, the fourth kept.
    const char *pk = "/tmp/proc/sys/kernel/printk";
    CHECK(get(pk) > 0);
    char saved[64];
    memcpy(saved, buf, sizeof(saved));
    CHECK(put(pk, "6 4 1") == 5);
    CHECK(get(pk) > 0);
    CHECK(starts_with(buf, "6\t4\t1\t"));
    CHECK(put(pk, saved) > 0);

    // printk_ratelimit: seconds shown for jiffies.
    CHECK(get("/tmp/proc/sys/kernel/printk_ratelimit") == 2);
    CHECK(streq(buf, "5\n"));

    // Read-only entries refuse writers, root too.
    CHECK(get("/tmp/proc/sys/kernel/cap_last_cap") == 3);
    CHECK(streq(buf, "37\n"));
    CHECK(sys_open("/tmp/proc/sys/kernel/cap_last_cap", O_WRONLY) == -EACCES);
    return 0;
}

// Writes at an offset under the strict policy: numbers ignore them,
// strings continue there.
int test_proc_sys_positions()
{
    CHECK(proc_mounted());
    const char *strict = "/tmp/proc/sys/kernel/sysctl_writes_strict";
    CHECK(put(strict, "1") == 1);
    const char *mp = "/tmp/proc/sys/kernel/modprobe";
    CHECK(put(mp, "/sbin/abcd") == 10);
    long fd = sys_open(mp, O_WRONLY);
    CHECK(fd >= 0);
    CHECK(lseek((int)fd, 8, 0) == 8);
    CHECK(write_str((int)fd, "xy") == 2);
    CHECK(lseek((int)fd, 40, 0) == 40);
    CHECK(write_str((int)fd, "zz") == 2);
    sys_close((int)fd);
    CHECK(get(mp) > 0);
    CHECK(streq(buf, "/sbin/abxy\n"));

    const char *sw = "/tmp/proc/sys/vm/swappiness";
    CHECK(put(sw, "33") == 2);
    fd = sys_open(sw, O_WRONLY);
    CHECK(lseek((int)fd, 3, 0) == 3);
    CHECK(write_str((int)fd, "44") == 2);
    sys_close((int)fd);
    CHECK(get(sw) > 0);
    CHECK(streq(buf, "33\n"));

    CHECK(put(strict, "2") == -EINVAL);
    CHECK(put(strict, "0") == 1);
    CHECK(put(mp, "/sbin/modprobe") == 14);
    CHECK(put(sw, "60") == 2);
    return 0;
}

struct utsname_rec {
    char f[6][65];
};

int test_proc_sys_hostname()
{
    CHECK(proc_mounted());
    const char *hn = "/tmp/proc/sys/kernel/hostname";
    CHECK(get(hn) > 0);
    char old[70];
    memcpy(old, buf, sizeof(old));
    CHECK(put(hn, "t-sysctl-host\nignored") == 21);
    utsname_rec u;
    CHECK(sys(__NR_newuname, L(&u)) == 0);
    CHECK(streq(u.f[1], "t-sysctl-host"));
    CHECK(get(hn) == 14);
    CHECK(streq(buf, "t-sysctl-host\n"));
    // 64 characters at most.
    static char longname[80];
    memset(longname, 'h', sizeof(longname) - 1);
    CHECK(put(hn, longname) == 79);
    CHECK(get(hn) == 65);
    CHECK(get("/tmp/proc/sys/kernel/ostype") > 0);
    CHECK(sys(__NR_newuname, L(&u)) == 0);
    CHECK(starts_with(buf, u.f[0]));
    CHECK(put(hn, old) > 0);
    return 0;
}

} // namespace

CASES({"syslog_errors", test_syslog_errors}, {"syslog_reads", test_syslog_reads},
      {"syslog_unprivileged", test_syslog_unprivileged}, {"kmsg_prefix", test_kmsg_prefix},
      {"kmsg_escaping", test_kmsg_escaping}, {"kmsg_seek", test_kmsg_seek}, {"kmsg_overrun", test_kmsg_overrun},
      {"proc_sys_numbers", test_proc_sys_numbers}, {"proc_sys_positions", test_proc_sys_positions},
      {"proc_sys_hostname", test_proc_sys_hostname})

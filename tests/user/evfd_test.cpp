// Event counters, signal descriptors and timer descriptors as a program
// sees them: counting, semaphore mode and the counter's limits, blocking
// and waking across processes, poll, the descriptors' /proc views and
// their shared anonymous inode.
#include "runtime/ulib.h"

#include <uapi/tovix/eventfd.h>
#include <uapi/tovix/poll.h>
#include <uapi/tovix/stat.h>

namespace {

constexpr u64 kAllOnes = ~0ULL;

struct pollfd {
    int fd;
    short events;
    short revents;
};

long eventfd2(unsigned int count, int flags) { return sys(__NR_eventfd2, (long)count, flags); }
long fcntl(long fd, int cmd, long arg = 0) { return sys(__NR_fcntl, fd, cmd, arg); }
long poll(pollfd *fds, unsigned n, int timeout_ms) { return sys(__NR_poll, L(fds), (long)n, timeout_ms); }
long readlink(const char *path, char *buf, long n) { return sys(__NR_readlink, L(path), L(buf), n); }
long fstat64(int fd, struct stat64 *st) { return sys(__NR_fstat64, fd, L(st)); }
long dup(long fd) { return sys(__NR_dup, fd); }

void sleep_ms(long ms) { sys_nanosleep(ms / 1000, (ms % 1000) * 1000000); }

long write64(long fd, u64 v) { return sys_write((int)fd, &v, sizeof(v)); }
// The value read, or the negative result as a value no test expects.
long read64(long fd, u64 *v)
{
    *v = 0xdeadbeefULL;
    return sys_read((int)fd, v, sizeof(*v));
}

short revents(long fd, short events = POLLIN | POLLOUT)
{
    pollfd p = {(int)fd, events, 0};
    return poll(&p, 1, 0) == 1 ? p.revents : 0;
}

// A helper process with its own alarm, so one that hangs cannot outlive
// the case.
long spawn(int (*fn)(long), long arg = 0)
{
    long pid = sys_fork();
    if (pid == 0) {
        sys_alarm(10);
        sys_exit(fn(arg));
    }
    return pid;
}

int reap(long pid)
{
    int status = -1;
    if (pid <= 0 || sys_wait4((int)pid, &status, 0) != pid)
        return -1;
    return status;
}

bool exited_with(int status, int code) { return status >= 0 && exited(status) && exit_code(status) == code; }

const char *num(long v)
{
    static char bufs[4][16];
    static int next;
    char *b = bufs[next++ & 3];
    return utoa((unsigned long)v, b);
}

const char *cat(char *buf, const char *a, const char *b = "", const char *c = "")
{
    char *p = buf;
    const char *const parts[] = {a, b, c};
    for (const char *s : parts)
        while (*s)
            *p++ = *s++;
    *p = 0;
    return buf;
}

// The text of /proc/self/fdinfo/FD, NUL-terminated; false if unreadable.
bool fdinfo(long fd, char *text, long size)
{
    char path[64];
    long info = sys_open(cat(path, "/proc/self/fdinfo/", num(fd)), O_RDONLY);
    if (info < 0)
        return false;
    long n = sys_read((int)info, text, size - 1);
    sys_close((int)info);
    if (n < 0)
        return false;
    text[n] = 0;
    return true;
}

// Whether text holds line (the whole line, with its newline).
bool has_line(const char *text, const char *line)
{
    size_t len = strlen(line);
    for (const char *p = text; *p;) {
        if ((p == text || p[-1] == '\n') && memcmp(p, line, len) == 0 && p[len] == '\n')
            return true;
        p++;
    }
    return false;
}

// ---- event counters

// What reads take from a counter created with 3, plain and in semaphore
// mode, and what a read of an empty non-blocking counter says.
int eventfd_counts()
{
    struct row {
        int flags;
        u64 reads[4];
    };
    static const row rows[] = {
        {EFD_NONBLOCK, {3, 0, 0, 0}},
        {EFD_NONBLOCK | EFD_SEMAPHORE, {1, 1, 1, 0}},
    };
    for (const row &r : rows) {
        long fd = eventfd2(3, r.flags);
        CHECK(fd >= 0);
        for (u64 want : r.reads) {
            u64 v;
            if (want == 0) {
                CHECK(read64(fd, &v) == -EAGAIN && v == 0xdeadbeefULL);
            } else {
                CHECK(read64(fd, &v) == 8 && v == want);
            }
        }
        // Writes add up; a write of zero succeeds and changes nothing.
        CHECK(write64(fd, 5) == 8 && write64(fd, 0) == 8 && write64(fd, 2) == 8);
        u64 v;
        CHECK(read64(fd, &v) == 8 && v == ((r.flags & EFD_SEMAPHORE) ? 1u : 7u));
        sys_close((int)fd);
    }
    return 0;
}

// The counter's ceiling, the all-ones value, short buffers, bad flags and
// unmapped buffers.
int eventfd_limits_and_bad_input()
{
    long fd = eventfd2(0, EFD_NONBLOCK);
    CHECK(fd >= 0);
    CHECK(write64(fd, kAllOnes) == -EINVAL);
    CHECK(write64(fd, kAllOnes - 1) == 8);
    CHECK(revents(fd) == POLLIN); // full: no room for even 1
    CHECK(write64(fd, 1) == -EAGAIN);
    CHECK(write64(fd, 0) == 8);
    u64 v;
    CHECK(read64(fd, &v) == 8 && v == kAllOnes - 1);
    CHECK(revents(fd) == POLLOUT);

    char buf[16] = {};
    CHECK(sys_read((int)fd, buf, 7) == -EINVAL);
    CHECK(sys_write((int)fd, buf, 7) == -EINVAL);
    // A longer buffer moves exactly eight bytes.
    CHECK(sys_write((int)fd, buf, 16) == 8);
    CHECK(write64(fd, 9) == 8);
    CHECK(sys_read((int)fd, buf, 16) == 8 && buf[0] == 9);
    CHECK(sys_write((int)fd, (void *)16, 8) == -EFAULT);
    CHECK(write64(fd, 1) == 8);
    // A read that faults has already taken the count.
    CHECK(sys_read((int)fd, (void *)16, 8) == -EFAULT);
    CHECK(read64(fd, &v) == -EAGAIN);
    sys_close((int)fd);

    static const int bad_flags[] = {0x2, 0x4, 0x40, O_RDWR, 0x100000, (int)0x80000000};
    for (int f : bad_flags)
        CHECK(eventfd2(0, f) == -EINVAL);
    // The creation flags show as descriptor and file flags.
    fd = eventfd2(0, EFD_CLOEXEC | EFD_NONBLOCK);
    CHECK(fd >= 0);
    CHECK(fcntl(fd, F_GETFD) == FD_CLOEXEC);
    CHECK((fcntl(fd, F_GETFL) & (O_NONBLOCK | O_ACCMODE)) == (O_NONBLOCK | O_RDWR));
    sys_close((int)fd);
    fd = sys(__NR_eventfd, 4);
    CHECK(fd >= 0 && fcntl(fd, F_GETFD) == 0 && (fcntl(fd, F_GETFL) & O_NONBLOCK) == 0);
    CHECK(read64(fd, &v) == 8 && v == 4);
    sys_close((int)fd);
    return 0;
}

long g_fd = -1;

int write_later(long value)
{
    sleep_ms(30);
    return write64(g_fd, (u64)value) == 8 ? 0 : 1;
}

int read_later(long)
{
    sleep_ms(30);
    u64 v;
    return read64(g_fd, &v) == 8 ? 0 : 1;
}

// A blocked read wakes on another process's write, and a blocked write
// on another's read; poll sees the same changes.
int eventfd_blocking_across_processes()
{
    g_fd = eventfd2(0, 0);
    CHECK(g_fd >= 0);
    long pid = spawn(write_later, 6);
    u64 v;
    CHECK(read64(g_fd, &v) == 8 && v == 6);
    CHECK(exited_with(reap(pid), 0));

    CHECK(write64(g_fd, kAllOnes - 1) == 8);
    pid = spawn(read_later);
    CHECK(write64(g_fd, 2) == 8); // waits for the reader to make room
    CHECK(exited_with(reap(pid), 0));
    CHECK(read64(g_fd, &v) == 8 && v == 2);

    pid = spawn(write_later, 1);
    pollfd p = {(int)g_fd, POLLIN, 0};
    CHECK(poll(&p, 1, 5000) == 1 && p.revents == POLLIN);
    CHECK(exited_with(reap(pid), 0));
    sys_close((int)g_fd);
    return 0;
}

// The fdinfo line, the /proc/self/fd link and the one inode all counters
// share.
int eventfd_proc_and_inode()
{
    CHECK(proc_ready());
    long a = eventfd2(0x2a, 0), b = eventfd2(0, EFD_SEMAPHORE);
    CHECK(a >= 0 && b >= 0);
    char text[512];
    CHECK(fdinfo(a, text, sizeof(text)));
    CHECK(has_line(text, "eventfd-count:               2a"));
    CHECK(write64(a, 0x123456789aULL - 0x2a) == 8);
    CHECK(fdinfo(a, text, sizeof(text)));
    CHECK(has_line(text, "eventfd-count:       123456789a"));

    char path[64], link[64];
    long n = readlink(cat(path, "/proc/self/fd/", num(b)), link, sizeof(link));
    CHECK(n == 20 && memcmp(link, "anon_inode:[eventfd]", 20) == 0);
    struct stat64 sa, sb;
    CHECK(fstat64((int)a, &sa) == 0 && fstat64((int)b, &sb) == 0);
    CHECK(sa.st_ino == sb.st_ino && sa.st_dev == sb.st_dev);
    sys_close((int)a);
    sys_close((int)b);
    return 0;
}

// A duplicate keeps the counter: closing one descriptor of two changes
// nothing for the other.
int eventfd_shared_by_dup()
{
    long a = eventfd2(0, EFD_NONBLOCK);
    CHECK(a >= 0);
    long b = dup(a);
    CHECK(b >= 0);
    CHECK(write64(a, 11) == 8);
    sys_close((int)a);
    u64 v;
    CHECK(read64(b, &v) == 8 && v == 11);
    sys_close((int)b);
    return 0;
}

} // namespace

CASES({"eventfd_counts", eventfd_counts}, {"eventfd_limits_and_bad_input", eventfd_limits_and_bad_input},
      {"eventfd_blocking_across_processes", eventfd_blocking_across_processes},
      {"eventfd_proc_and_inode", eventfd_proc_and_inode}, {"eventfd_shared_by_dup", eventfd_shared_by_dup})

// Pipes, FIFOs and splicing as programs see them: records that several
// writers never split, end of file and broken pipes, the ring's capacity
// and its resizing (also with wrapped data), packet mode, FIONREAD, the
// opening rules of named FIFOs, and splice, tee, vmsplice and sendfile.
#include "runtime/ulib.h"

#include <uapi/tovix/ioctls.h>
#include <uapi/tovix/poll.h>
#include <uapi/tovix/stat.h>
#include <uapi/tovix/uio.h>

namespace {

constexpr int PAGE = 4096;
constexpr unsigned int SPLICE_NONBLOCK = 2;

struct poll_entry {
    int fd;
    short events;
    short revents;
};

long pipe2(int fds[2], int flags) { return sys(__NR_pipe2, L(fds), flags); }
long fcntl(int fd, int cmd, long arg = 0) { return sys(__NR_fcntl, fd, cmd, arg); }
long fionread(int fd)
{
    int n = -1;
    long r = sys(__NR_ioctl, fd, FIONREAD, L(&n));
    return r < 0 ? r : n;
}
long splice(int in, long long *off_in, int out, long long *off_out, size_t len, unsigned int flags)
{
    return sys(__NR_splice, in, L(off_in), out, L(off_out), (long)len, flags);
}
long tee(int in, int out, size_t len, unsigned int flags) { return sys(__NR_tee, in, out, (long)len, flags); }
long vmsplice(int fd, const iovec *iov, unsigned long n, unsigned int flags)
{
    return sys(__NR_vmsplice, fd, L(iov), (long)n, flags);
}
long poll1(int fd, short events)
{
    poll_entry p = {fd, events, 0};
    long r = sys(__NR_poll, L(&p), 1, 0);
    return r < 0 ? r : p.revents;
}

// Fills buf with a pattern that tells every byte's position apart.
void pattern(unsigned char *buf, int n, int seed)
{
    for (int i = 0; i < n; i++)
        buf[i] = (unsigned char)(i * 7 + seed + i / 251);
}

// Reads exactly n bytes (a pipe may hand them over in pieces).
long read_full(int fd, void *buf, long n)
{
    long got = 0;
    while (got < n) {
        long r = sys_read(fd, (char *)buf + got, (size_t)(n - got));
        if (r <= 0)
            return r < 0 ? r : got;
        got += r;
    }
    return got;
}

long make_file(const char *path, const unsigned char *data, long n)
{
    long fd = sys_open(path, O_CREAT | O_RDWR | O_TRUNC, 0644);
    if (fd < 0)
        return fd;
    if (n && sys_write((int)fd, data, (size_t)n) != n)
        return -EIO;
    sys(__NR_lseek, fd, 0, 0);
    return fd;
}

unsigned char big[100000];
unsigned char back[100000];

int test_pipe2_flags()
{
    int fds[2];
    // Only O_CLOEXEC, O_NONBLOCK and O_DIRECT are known.
    CHECK(pipe2(fds, 0x1) == -EINVAL);
    CHECK(pipe2(fds, O_CREAT) == -EINVAL);
    CHECK(pipe2((int *)8, 0) == -EFAULT);
    CHECK(pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0);
    for (int i = 0; i < 2; i++) {
        CHECK(fcntl(fds[i], F_GETFD) == FD_CLOEXEC);
        CHECK(fcntl(fds[i], F_GETFL) & O_NONBLOCK);
    }
    CHECK((fcntl(fds[0], F_GETFL) & O_ACCMODE) == O_RDONLY);
    CHECK((fcntl(fds[1], F_GETFL) & O_ACCMODE) == O_WRONLY);
    // No positions on a pipe.
    char c = 0;
    CHECK(sys(__NR_pread64, fds[0], L(&c), 1, 0, 0) == -ESPIPE);
    CHECK(sys(__NR_lseek, fds[0], 0, 0) == -ESPIPE);
    // The plain call is pipe2 without flags.
    int plain[2];
    CHECK(sys(__NR_pipe, L(plain)) == 0);
    CHECK(fcntl(plain[0], F_GETFD) == 0 && (fcntl(plain[1], F_GETFL) & O_NONBLOCK) == 0);
    return 0;
}

// Several writers of 4096-byte records: each record arrives whole, in one
// piece of the stream, and the reader sees the end only after the last
// writer is gone.
int test_records_never_split()
{
    constexpr int writers = 4, records = 48;
    int fds[2];
    CHECK(pipe2(fds, 0) == 0);
    for (int w = 0; w < writers; w++) {
        long pid = sys_fork();
        if (pid == 0) {
            sys_close(fds[0]);
            static unsigned char rec[PAGE];
            memset(rec, 'A' + w, PAGE);
            for (int r = 0; r < records; r++) {
                if (sys_write(fds[1], rec, PAGE) != PAGE)
                    sys_exit(1);
                if (r % 8 == w)
                    sys_yield();
            }
            sys_exit(0);
        }
        CHECK(pid > 0);
    }
    sys_close(fds[1]);

    int seen[writers] = {};
    static unsigned char rec[PAGE];
    for (;;) {
        long r = read_full(fds[0], rec, PAGE);
        if (r == 0)
            break;
        CHECK(r == PAGE);
        int w = rec[0] - 'A';
        CHECK(w >= 0 && w < writers);
        for (int i = 1; i < PAGE; i++)
            CHECK(rec[i] == rec[0]);
        seen[w]++;
    }
    for (int w = 0; w < writers; w++)
        CHECK(seen[w] == records);
    for (int w = 0; w < writers; w++) {
        int st = 0;
        CHECK(sys_wait4(-1, &st, 0) > 0 && exited(st) && exit_code(st) == 0);
    }
    return 0;
}

int test_eof_after_last_writer()
{
    int fds[2];
    CHECK(pipe2(fds, O_NONBLOCK) == 0);
    long dup = sys(__NR_dup, fds[1]);
    CHECK(dup >= 0);
    CHECK(sys_write(fds[1], "ab", 2) == 2);
    CHECK(sys_close(fds[1]) == 0);
    char buf[8];
    CHECK(sys_read(fds[0], buf, 8) == 2);
    // A writer remains: empty means "try again", not the end.
    CHECK(sys_read(fds[0], buf, 8) == -EAGAIN);
    CHECK(sys_write((int)dup, "c", 1) == 1);
    CHECK(sys_close((int)dup) == 0);
    CHECK(sys_read(fds[0], buf, 8) == 1 && buf[0] == 'c');
    CHECK(sys_read(fds[0], buf, 8) == 0);
    return 0;
}

int write_to_broken(void *arg)
{
    int *fds = (int *)arg;
    sys_write(fds[1], "x", 1);
    return 99; // not reached: SIGPIPE kills
}

int test_sigpipe_and_epipe()
{
    int fds[2];
    CHECK(pipe2(fds, 0) == 0);
    CHECK(sys_close(fds[0]) == 0);
    int st = in_child(write_to_broken, fds);
    CHECK(killed_by(st, SIGPIPE));
    // Ignored, the signal leaves the error.
    CHECK(set_handler(SIGPIPE, (void *)SIG_IGN, 0) == 0);
    CHECK(sys_write(fds[1], "x", 1) == -EPIPE);
    CHECK(sys_write(fds[1], "", 0) == 0);
    return 0;
}

int test_capacity_and_merging()
{
    int fds[2];
    CHECK(pipe2(fds, O_NONBLOCK) == 0);
    CHECK(fionread(fds[0]) == 0);
    // Sixteen pages fill the ring; the next byte would block.
    static unsigned char buf[65536 + PAGE];
    pattern(buf, sizeof(buf), 1);
    CHECK(sys_write(fds[1], buf, 65536 + PAGE) == 65536);
    CHECK(sys_write(fds[1], buf, 1) == -EAGAIN);
    CHECK(fionread(fds[0]) == 65536);
    CHECK(read_full(fds[0], back, 65536) == 65536 && memcmp(back, buf, 65536) == 0);

    // Three small writes share one slot, so fifteen whole pages still fit.
    for (int i = 0; i < 3; i++)
        CHECK(sys_write(fds[1], buf, 100) == 100);
    CHECK(sys_write(fds[1], buf, 65536) == 15 * PAGE);
    CHECK(fionread(fds[0]) == 300 + 15 * PAGE);
    CHECK(read_full(fds[0], back, 300 + 15 * PAGE) == 300 + 15 * PAGE);

    // A whole page never joins a partly filled slot.
    CHECK(sys_write(fds[1], buf, 100) == 100);
    CHECK(sys_write(fds[1], buf, PAGE) == PAGE);
    CHECK(sys_write(fds[1], buf, 65536) == 14 * PAGE);
    CHECK(fionread(fds[0]) == 100 + 15 * PAGE);
    return 0;
}

int set_size_unprivileged(void *arg)
{
    int *fds = (int *)arg;
    if (sys(__NR_setuid, 1000) != 0)
        return 1;
    if (fcntl(fds[1], F_SETPIPE_SZ, 2 * 1024 * 1024) != -EPERM)
        return 2;
    // Up to the limit is anybody's.
    return fcntl(fds[1], F_SETPIPE_SZ, 1024 * 1024) == 1024 * 1024 ? 0 : 3;
}

int test_set_size()
{
    int fds[2];
    CHECK(pipe2(fds, O_NONBLOCK) == 0);
    CHECK(fcntl(fds[0], F_GETPIPE_SZ) == 65536);
    CHECK(fcntl(fds[0], F_SETPIPE_SZ, 0) == PAGE);
    CHECK(fcntl(fds[1], F_GETPIPE_SZ) == PAGE);
    CHECK(fcntl(fds[0], F_SETPIPE_SZ, 5000) == 2 * PAGE);
    CHECK(fcntl(fds[0], F_GETPIPE_SZ) == 2 * PAGE);
    CHECK(fcntl(fds[0], F_SETPIPE_SZ, 0x80000001L) == -EINVAL);
    CHECK(in_child(set_size_unprivileged, fds) == 0);
    // The privileged may go past the limit.
    CHECK(fcntl(fds[0], F_SETPIPE_SZ, 2 * 1024 * 1024) == 2 * 1024 * 1024);
    CHECK(fcntl(fds[0], F_SETPIPE_SZ, 65536) == 65536);

    // Wrap the ring: 12 pages in, 10 out, 8 in: 10 slots held, from slot
    // 10 round to slot 1.
    static unsigned char page[PAGE];
    int next_in = 0, next_out = 0;
    for (int i = 0; i < 12; i++, next_in++) {
        memset(page, next_in, PAGE);
        CHECK(sys_write(fds[1], page, PAGE) == PAGE);
    }
    for (int i = 0; i < 10; i++, next_out++)
        CHECK(read_full(fds[0], page, PAGE) == PAGE && page[0] == next_out && page[PAGE - 1] == next_out);
    for (int i = 0; i < 8; i++, next_in++) {
        memset(page, next_in, PAGE);
        CHECK(sys_write(fds[1], page, PAGE) == PAGE);
    }
    // Below the data held, in slots or in bytes.
    CHECK(fcntl(fds[0], F_SETPIPE_SZ, 8 * PAGE) == -EBUSY);
    CHECK(fcntl(fds[0], F_SETPIPE_SZ, 0) == -EBUSY);
    CHECK(fcntl(fds[0], F_GETPIPE_SZ) == 65536);
    // Growing keeps the data in order, and makes room behind it.
    CHECK(fcntl(fds[0], F_SETPIPE_SZ, 32 * PAGE) == 32 * PAGE);
    CHECK(fionread(fds[0]) == 10 * PAGE);
    for (int i = 0; i < 22; i++, next_in++) {
        memset(page, next_in, PAGE);
        CHECK(sys_write(fds[1], page, PAGE) == PAGE);
    }
    CHECK(sys_write(fds[1], page, 1) == -EAGAIN);
    while (next_out < next_in) {
        CHECK(read_full(fds[0], page, PAGE) == PAGE && page[0] == next_out && page[PAGE - 1] == next_out);
        next_out++;
    }
    CHECK(fcntl(fds[0], F_SETPIPE_SZ, 8 * PAGE) == 8 * PAGE);

    // The commands are only for pipes.
    long null = sys_open("/dev/null", O_RDWR);
    CHECK(null >= 0);
    CHECK(fcntl((int)null, F_GETPIPE_SZ) == -EBADF);
    CHECK(fcntl((int)null, F_SETPIPE_SZ, PAGE) == -EBADF);
    return 0;
}

int test_packet_mode()
{
    int fds[2];
    CHECK(pipe2(fds, O_DIRECT | O_NONBLOCK) == 0);
    static unsigned char buf[PAGE];
    pattern(buf, 300, 3);
    for (int i = 0; i < 3; i++)
        CHECK(sys_write(fds[1], buf + 100 * i, 100) == 100);
    CHECK(fionread(fds[0]) == 300);
    // One packet per read, however large the buffer.
    for (int i = 0; i < 3; i++) {
        CHECK(sys_read(fds[0], back, PAGE) == 100);
        CHECK(memcmp(back, buf + 100 * i, 100) == 0);
    }
    // A short read takes the head of the packet and drops the rest.
    CHECK(sys_write(fds[1], buf, 100) == 100);
    CHECK(sys_write(fds[1], "next", 4) == 4);
    CHECK(sys_read(fds[0], back, 10) == 10 && memcmp(back, buf, 10) == 0);
    CHECK(sys_read(fds[0], back, PAGE) == 4 && memcmp(back, "next", 4) == 0);
    CHECK(sys_read(fds[0], back, PAGE) == -EAGAIN);
    return 0;
}

constexpr const char *kFifo = "/tmp/t_pipe_fifo";

int fifo_blocking_reader(void *)
{
    // Waits for a writer to open, then reads what it writes.
    long fd = sys_open(kFifo, O_RDONLY);
    if (fd < 0)
        return 1;
    char c = 0;
    if (sys_read((int)fd, &c, 1) != 1 || c != 'w')
        return 2;
    return sys_read((int)fd, &c, 1) == 0 ? 0 : 3;
}

int test_fifo_opens()
{
    sys_unlink(kFifo);
    CHECK(sys(__NR_mknod, L(kFifo), S_IFIFO | 0666, 0) == 0);

    // A non-blocking writer needs a reader.
    CHECK(sys_open(kFifo, O_WRONLY | O_NONBLOCK) == -ENXIO);

    // A non-blocking reader opens alone, and sees no hang-up until a
    // writer has come and gone.
    long rd = sys_open(kFifo, O_RDONLY | O_NONBLOCK);
    CHECK(rd >= 0);
    CHECK(poll1((int)rd, POLLIN) == 0);
    char c;
    CHECK(sys_read((int)rd, &c, 1) == 0);
    long wr = sys_open(kFifo, O_WRONLY | O_NONBLOCK);
    CHECK(wr >= 0);
    CHECK(poll1((int)wr, POLLOUT) == POLLOUT);
    CHECK(sys_write((int)wr, "z", 1) == 1);
    CHECK(poll1((int)rd, POLLIN) == POLLIN);
    CHECK(sys_close((int)wr) == 0);
    CHECK(poll1((int)rd, POLLIN) == (POLLIN | POLLHUP));
    CHECK(sys_read((int)rd, &c, 1) == 1 && c == 'z');
    CHECK(poll1((int)rd, POLLIN) == POLLHUP);
    CHECK(sys_close((int)rd) == 0);

    // Both ends at once never wait.
    long rw = sys_open(kFifo, O_RDWR);
    CHECK(rw >= 0);
    CHECK(sys_write((int)rw, "q", 1) == 1 && sys_read((int)rw, &c, 1) == 1 && c == 'q');
    CHECK(sys_close((int)rw) == 0);

    // A blocking reader waits for its writer.
    long pid = sys_fork();
    if (pid == 0)
        sys_exit(fifo_blocking_reader(nullptr));
    CHECK(pid > 0);
    sys_nanosleep(0, 100 * 1000000);
    wr = sys_open(kFifo, O_WRONLY);
    CHECK(wr >= 0);
    CHECK(sys_write((int)wr, "w", 1) == 1);
    CHECK(sys_close((int)wr) == 0);
    int st = 0;
    CHECK(sys_wait4((int)pid, &st, 0) == pid && exited(st) && exit_code(st) == 0);
    CHECK(sys_unlink(kFifo) == 0);
    return 0;
}

int test_splice_refusals()
{
    int p[2], q[2];
    CHECK(pipe2(p, O_NONBLOCK) == 0 && pipe2(q, O_NONBLOCK) == 0);
    CHECK(sys_write(p[1], "data", 4) == 4);
    long long off = 0;
    CHECK(splice(p[0], nullptr, p[1], nullptr, 4, 0) == -EINVAL);
    CHECK(tee(p[0], p[1], 4, 0) == -EINVAL);
    CHECK(splice(p[0], &off, q[1], nullptr, 4, 0) == -ESPIPE);
    CHECK(splice(p[0], nullptr, q[1], &off, 4, 0) == -ESPIPE);
    CHECK(splice(p[0], nullptr, q[1], nullptr, 0, 0) == 0);
    // The wrong end of a pipe.
    CHECK(splice(p[1], nullptr, q[1], nullptr, 4, 0) == -EBADF);
    CHECK(splice(p[0], nullptr, q[0], nullptr, 4, 0) == -EBADF);
    CHECK(splice(-1, nullptr, q[1], nullptr, 4, 0) == -EBADF);

    long f = make_file("/tmp/t_pipe_a", big, 10);
    long g = make_file("/tmp/t_pipe_b", big, 0);
    CHECK(f >= 0 && g >= 0);
    // Between two files, tee with a file.
    CHECK(splice((int)f, nullptr, (int)g, nullptr, 4, 0) == -EINVAL);
    CHECK(tee((int)f, q[1], 4, 0) == -EINVAL);
    CHECK(tee(p[0], (int)g, 4, 0) == -EINVAL);
    // An append-mode output.
    long app = sys_open("/tmp/t_pipe_b", O_WRONLY | O_APPEND);
    CHECK(app >= 0);
    CHECK(splice(p[0], nullptr, (int)app, nullptr, 4, 0) == -EINVAL);
    CHECK(splice(p[0], nullptr, (int)g, (long long *)8, 4, 0) == -EFAULT);
    // Nothing was consumed by the refusals.
    CHECK(fionread(p[0]) == 4);

    iovec many = {big, 1};
    CHECK(vmsplice(p[1], &many, 1025, 0) == -EINVAL);
    CHECK(vmsplice(p[1], &many, 0, 0) == 0);
    CHECK(vmsplice((int)f, &many, 1, 0) == -EBADF);
    sys_unlink("/tmp/t_pipe_a");
    sys_unlink("/tmp/t_pipe_b");
    return 0;
}

int test_splice_file_to_pipe()
{
    pattern(big, sizeof(big), 5);
    long f = make_file("/tmp/t_pipe_src", big, sizeof(big));
    CHECK(f >= 0);
    int p[2];
    CHECK(pipe2(p, O_NONBLOCK) == 0);

    // At the end of the file: nothing, and the pipe stays untouched.
    long long off = sizeof(big);
    CHECK(splice((int)f, &off, p[1], nullptr, 100, 0) == 0);
    CHECK(off == (long long)sizeof(big) && fionread(p[0]) == 0);

    // 100000 bytes into sixteen slots: at most 65536 go now.
    long n = splice((int)f, nullptr, p[1], nullptr, sizeof(big), SPLICE_NONBLOCK);
    CHECK(n > 0 && n <= 65536);
    CHECK(sys(__NR_lseek, f, 0, 1) == n); // the file's own position moved
    CHECK(read_full(p[0], back, n) == n);
    long rest = splice((int)f, nullptr, p[1], nullptr, sizeof(big), SPLICE_NONBLOCK);
    CHECK(rest == (long)sizeof(big) - n);
    CHECK(read_full(p[0], back + n, rest) == rest);
    CHECK(memcmp(back, big, sizeof(big)) == 0);

    // With an offset, from the middle of a page; the file position stays.
    off = 5000;
    CHECK(splice((int)f, &off, p[1], nullptr, 3000, 0) == 3000);
    CHECK(off == 8000 && sys(__NR_lseek, f, 0, 1) == (long)sizeof(big));
    CHECK(read_full(p[0], back, 3000) == 3000 && memcmp(back, big + 5000, 3000) == 0);

    // A full pipe with the non-blocking flag.
    CHECK(fcntl(p[1], F_SETPIPE_SZ, PAGE) == PAGE);
    CHECK(sys_write(p[1], big, PAGE) == PAGE);
    off = 0;
    CHECK(splice((int)f, &off, p[1], nullptr, 10, SPLICE_NONBLOCK) == -EAGAIN);
    sys_unlink("/tmp/t_pipe_src");
    return 0;
}

int test_splice_pipe_to_file()
{
    pattern(big, sizeof(big), 9);
    long g = make_file("/tmp/t_pipe_dst", big, 0);
    CHECK(g >= 0);
    int p[2];
    CHECK(pipe2(p, O_NONBLOCK) == 0);
    CHECK(sys_write(p[1], big, 10000) == 10000);
    CHECK(splice(p[0], nullptr, (int)g, nullptr, 6000, 0) == 6000);
    CHECK(sys(__NR_lseek, g, 0, 1) == 6000);
    long long off = 20000;
    CHECK(splice(p[0], nullptr, (int)g, &off, 100000, 0) == 4000);
    CHECK(off == 24000 && sys(__NR_lseek, g, 0, 1) == 6000);
    CHECK(fionread(p[0]) == 0);
    CHECK(sys(__NR_lseek, g, 0, 0) == 0);
    CHECK(read_full((int)g, back, 24000) == 24000);
    CHECK(memcmp(back, big, 6000) == 0);
    for (int i = 6000; i < 20000; i++)
        CHECK(back[i] == 0);
    CHECK(memcmp(back + 20000, big + 6000, 4000) == 0);

    // An empty pipe: no writer is the end, a writer without data "again".
    CHECK(splice(p[0], nullptr, (int)g, nullptr, 10, SPLICE_NONBLOCK) == -EAGAIN);
    // Into /dev/null, which just drops it.
    long null = sys_open("/dev/null", O_WRONLY);
    CHECK(null >= 0);
    CHECK(sys_write(p[1], big, 5000) == 5000);
    CHECK(splice(p[0], nullptr, (int)null, nullptr, 5000, 0) == 5000);
    CHECK(fionread(p[0]) == 0);
    sys_close(p[1]);
    CHECK(splice(p[0], nullptr, (int)g, nullptr, 10, 0) == 0);
    sys_unlink("/tmp/t_pipe_dst");
    return 0;
}

int test_pipe_to_pipe_and_tee()
{
    int p[2], q[2];
    CHECK(pipe2(p, O_NONBLOCK) == 0 && pipe2(q, O_NONBLOCK) == 0);
    pattern(big, 300, 11);
    CHECK(sys_write(p[1], big, 100) == 100);

    // tee of 10 from a 100-byte slot: 10 in the output, the input intact.
    CHECK(tee(p[0], q[1], 10, 0) == 10);
    CHECK(fionread(p[0]) == 100 && fionread(q[0]) == 10);
    // Writes to either pipe must not land in the page they now share.
    CHECK(sys_write(q[1], "QQQ", 3) == 3);
    CHECK(sys_write(p[1], big + 100, 50) == 50);
    CHECK(read_full(q[0], back, 13) == 13);
    CHECK(memcmp(back, big, 10) == 0 && memcmp(back + 10, "QQQ", 3) == 0);
    CHECK(read_full(p[0], back, 150) == 150 && memcmp(back, big, 150) == 0);
    // Nothing to duplicate, with a writer still there.
    CHECK(tee(p[0], q[1], 10, SPLICE_NONBLOCK) == -EAGAIN);

    // Pipe to pipe: part of a slot, then the rest whole.
    CHECK(sys_write(p[1], big, 300) == 300);
    CHECK(splice(p[0], nullptr, q[1], nullptr, 120, 0) == 120);
    CHECK(sys_write(q[1], "R", 1) == 1);
    CHECK(splice(p[0], nullptr, q[1], nullptr, 1000, 0) == 180);
    CHECK(fionread(p[0]) == 0 && fionread(q[0]) == 301);
    CHECK(read_full(q[0], back, 301) == 301);
    CHECK(memcmp(back, big, 120) == 0 && back[120] == 'R' && memcmp(back + 121, big + 120, 180) == 0);

    // No reader on the output.
    CHECK(set_handler(SIGPIPE, (void *)SIG_IGN, 0) == 0);
    CHECK(sys_write(p[1], big, 10) == 10);
    sys_close(q[0]);
    CHECK(splice(p[0], nullptr, q[1], nullptr, 10, 0) == -EPIPE);
    CHECK(tee(p[0], q[1], 10, 0) == -EPIPE);
    CHECK(fionread(p[0]) == 10);
    return 0;
}

int test_vmsplice()
{
    int p[2];
    CHECK(pipe2(p, O_NONBLOCK) == 0);
    alignas(PAGE) static unsigned char src[3 * PAGE];
    pattern(src, sizeof(src), 13);
    // Two vectors, one across a page boundary.
    iovec v[2] = {{src + 100, 5000}, {src + 2 * PAGE + 10, 300}};
    CHECK(vmsplice(p[1], v, 2, 0) == 5300);
    CHECK(fionread(p[0]) == 5300);
    // The reading end copies out, into scattered buffers.
    static unsigned char a[2000], b[4000];
    iovec out[2] = {{a, sizeof(a)}, {b, sizeof(b)}};
    CHECK(vmsplice(p[0], out, 2, 0) == 5300);
    CHECK(memcmp(a, src + 100, 2000) == 0 && memcmp(b, src + 2100, 3000) == 0);
    CHECK(memcmp(b + 3000, src + 2 * PAGE + 10, 300) == 0);
    // A bad address in the middle: what came before it counts.
    iovec bad[2] = {{src, 10}, {(void *)0xC0000000, 10}};
    CHECK(vmsplice(p[1], bad, 2, 0) == 10);
    iovec worse = {(void *)0xC0000000, 10};
    CHECK(vmsplice(p[1], &worse, 1, 0) == -EFAULT);
    CHECK(vmsplice(p[1], (iovec *)8, 1, 0) == -EFAULT);
    return 0;
}

int test_sendfile()
{
    pattern(big, sizeof(big), 17);
    long f = make_file("/tmp/t_pipe_sf_in", big, sizeof(big));
    long g = make_file("/tmp/t_pipe_sf_out", big, 0);
    CHECK(f >= 0 && g >= 0);
    CHECK(sys(__NR_sendfile, g, f, 0, sizeof(big)) == (long)sizeof(big));
    CHECK(sys(__NR_lseek, f, 0, 1) == (long)sizeof(big) && sys(__NR_lseek, g, 0, 1) == (long)sizeof(big));
    CHECK(sys(__NR_sendfile, g, f, 0, 10) == 0);
    // From an offset: the input's own position stays.
    long long off = 1000;
    CHECK(sys(__NR_sendfile64, g, f, L(&off), 5000) == 5000);
    CHECK(off == 6000 && sys(__NR_lseek, f, 0, 1) == (long)sizeof(big));
    CHECK(sys(__NR_lseek, g, 0, 0) == 0);
    CHECK(read_full((int)g, back, sizeof(big)) == (long)sizeof(big));
    CHECK(memcmp(back, big, sizeof(big)) == 0);
    CHECK(read_full((int)g, back, 5000) == 5000 && memcmp(back, big + 1000, 5000) == 0);

    // Into a pipe; from a pipe is refused.
    int p[2];
    CHECK(pipe2(p, 0) == 0);
    off = 0;
    CHECK(sys(__NR_sendfile64, p[1], f, L(&off), 3000) == 3000);
    CHECK(read_full(p[0], back, 3000) == 3000 && memcmp(back, big, 3000) == 0);
    CHECK(sys(__NR_sendfile, g, p[0], 0, 10) == -EINVAL);
    // An append-mode output.
    long app = sys_open("/tmp/t_pipe_sf_out", O_WRONLY | O_APPEND);
    CHECK(app >= 0);
    CHECK(sys(__NR_sendfile, app, f, 0, 10) == -EINVAL);
    sys_unlink("/tmp/t_pipe_sf_in");
    sys_unlink("/tmp/t_pipe_sf_out");
    return 0;
}

// A slot last used for a packet and then filled by splice is an ordinary
// slot: short reads leave the rest in place.
int test_packet_slot_reused_by_splice()
{
    pattern(big, 200, 19);
    long f = make_file("/tmp/t_pipe_pk", big, 200);
    CHECK(f >= 0);
    int p[2];
    CHECK(pipe2(p, O_DIRECT | O_NONBLOCK) == 0);
    CHECK(fcntl(p[0], F_SETPIPE_SZ, PAGE) == PAGE); // one slot: it is reused
    CHECK(sys_write(p[1], "packet", 6) == 6);
    CHECK(sys_read(p[0], back, 2) == 2);
    CHECK(sys_read(p[0], back, 10) == -EAGAIN);
    CHECK(splice((int)f, nullptr, p[1], nullptr, 200, 0) == 200);
    CHECK(sys_read(p[0], back, 10) == 10 && sys_read(p[0], back + 10, 190) == 190);
    CHECK(memcmp(back, big, 200) == 0);
    sys_unlink("/tmp/t_pipe_pk");
    return 0;
}

// The root is tmpfs; ramfs takes the page-cache paths of splicing.
int test_ramfs_splice_and_sendfile()
{
    constexpr const char *dir = "/tmp/t_pipe_ramfs";
    sys_mkdir(dir, 0755);
    CHECK(sys(__NR_mount, L("none"), L(dir), L("ramfs"), 0, 0) == 0);
    pattern(big, sizeof(big), 23);
    long f = make_file("/tmp/t_pipe_ramfs/in", big, sizeof(big));
    long g = make_file("/tmp/t_pipe_ramfs/out", big, 0);
    CHECK(f >= 0 && g >= 0);

    int p[2];
    CHECK(pipe2(p, O_NONBLOCK) == 0);
    long long off = sizeof(big) - 10;
    CHECK(splice((int)f, &off, p[1], nullptr, 100, 0) == 10);
    CHECK(off == (long long)sizeof(big));
    CHECK(splice((int)f, &off, p[1], nullptr, 100, 0) == 0);
    CHECK(read_full(p[0], back, 10) == 10 && memcmp(back, big + sizeof(big) - 10, 10) == 0);
    long n = splice((int)f, nullptr, p[1], nullptr, sizeof(big), 0);
    CHECK(n == 65536);
    CHECK(splice(p[0], nullptr, (int)g, nullptr, (size_t)n, 0) == n);

    CHECK(sys(__NR_sendfile, g, f, 0, sizeof(big)) == (long)sizeof(big) - n);
    CHECK(sys(__NR_lseek, g, 0, 0) == 0);
    CHECK(read_full((int)g, back, sizeof(big)) == (long)sizeof(big));
    CHECK(memcmp(back, big, sizeof(big)) == 0);
    sys_close((int)f);
    sys_close((int)g);
    CHECK(sys(__NR_umount, L(dir), 0) == 0);
    return 0;
}

// The copies take page faults as they come: a buffer never touched before
// is read or filled whole.  One that runs into a hole fails with EFAULT,
// committing nothing on a write and consuming nothing on a read.  Vectors
// whose segments split pages on both sides keep the bytes in order.
int test_copies_fault_in_and_stop_at_holes()
{
    int p[2];
    CHECK(pipe2(p, O_NONBLOCK) == 0);
    auto *m = static_cast<unsigned char *>(sys_mmap(nullptr, 3 * PAGE, PROT_READ | PROT_WRITE,
                                                    MAP_PRIVATE | MAP_ANONYMOUS));
    CHECK((unsigned long)m < 0xC0000000ul);
    CHECK(sys_munmap(m + 2 * PAGE, PAGE) == 0);
    pattern(big, sizeof(big), 31);

    // Untouched destination: the read faults its page in.
    unsigned char *dst = m + PAGE + 100;
    CHECK(sys_write(p[1], big, 300) == 300);
    CHECK(sys_read(p[0], dst, 300) == 300 && memcmp(dst, big, 300) == 0);
    // Untouched source: the zero page's bytes.
    CHECK(sys_write(p[1], m, PAGE) == PAGE);
    CHECK(read_full(p[0], back, PAGE) == PAGE);
    for (int i = 0; i < PAGE; i++)
        CHECK(back[i] == 0);

    unsigned char *edge = m + 2 * PAGE - 10;
    CHECK(sys_write(p[1], edge, 20) == -EFAULT);
    CHECK(fionread(p[0]) == 0);
    CHECK(sys_write(p[1], big, 20) == 20);
    CHECK(sys_read(p[0], edge, 20) == -EFAULT);
    CHECK(fionread(p[0]) == 20);
    CHECK(read_full(p[0], back, 20) == 20 && memcmp(back, big, 20) == 0);

    iovec out[3] = {{big, 7}, {big + 7, PAGE}, {big + 7 + PAGE, 5}};
    CHECK(sys(__NR_writev, p[1], L(out), 3) == PAGE + 12);
    iovec in[2] = {{back, 3}, {back + 3, 2 * PAGE}};
    CHECK(sys(__NR_readv, p[0], L(in), 2) == PAGE + 12);
    CHECK(memcmp(back, big, PAGE + 12) == 0);
    sys_munmap(m, 2 * PAGE);
    sys_close(p[0]);
    sys_close(p[1]);
    return 0;
}

// A one-byte transfer takes its own load or store: it faults pages in
// like the copies, and a hole or a read-only page fails it with EFAULT
// without committing or consuming the byte, into an empty pipe and into
// the last slot alike.
int test_single_byte_faults()
{
    int p[2];
    CHECK(pipe2(p, O_NONBLOCK) == 0);
    auto *m = static_cast<unsigned char *>(sys_mmap(nullptr, 3 * PAGE, PROT_READ | PROT_WRITE,
                                                    MAP_PRIVATE | MAP_ANONYMOUS));
    CHECK((unsigned long)m < 0xC0000000ul);
    CHECK(sys_munmap(m + 2 * PAGE, PAGE) == 0);
    unsigned char *hole = m + 2 * PAGE, *last = m + 2 * PAGE - 1;
    const unsigned char x = 0x5a, y = 0xa5;

    // Untouched pages: the write reads the zero page, the read faults in.
    CHECK(sys_write(p[1], m, 1) == 1);
    CHECK(sys_read(p[0], last, 1) == 1 && *last == 0);
    for (int filled = 0; filled < 2; filled++) {
        if (filled)
            CHECK(sys_write(p[1], &y, 1) == 1);
        CHECK(sys_write(p[1], hole, 1) == -EFAULT);
        CHECK(fionread(p[0]) == filled);
        CHECK(sys_write(p[1], &x, 1) == 1);
        CHECK(sys_read(p[0], hole, 1) == -EFAULT);
        CHECK(fionread(p[0]) == filled + 1);
        unsigned char got[2] = {};
        CHECK(sys_read(p[0], got, 2) == filled + 1);
        CHECK(got[filled] == x && (!filled || got[0] == y));
    }
    CHECK(sys(__NR_mprotect, L(m), PAGE, PROT_READ) == 0);
    CHECK(sys_write(p[1], &x, 1) == 1);
    CHECK(sys_read(p[0], m + 5, 1) == -EFAULT);
    CHECK(fionread(p[0]) == 1);
    CHECK(sys_read(p[0], last, 1) == 1 && *last == x);
    sys_munmap(m, 2 * PAGE);
    sys_close(p[0]);
    sys_close(p[1]);
    return 0;
}

// Several pages at a time go straight between the pipe's pages and one
// segment while it lasts.  Segments that end mid-page and empty ones keep
// the bytes in order; a hole after whole pages ends the call with the
// pages before it moved and the rest left where it was.
int test_multi_page_vectors_and_holes()
{
    int p[2];
    CHECK(pipe2(p, O_NONBLOCK) == 0);
    pattern(big, sizeof(big), 57);
    iovec out[4] = {{big, 3 * PAGE + 5}, {big + 3 * PAGE + 5, 0}, {big + 3 * PAGE + 5, 2 * PAGE - 5},
                    {big + 5 * PAGE, 1}};
    CHECK(sys(__NR_writev, p[1], L(out), 4) == 5 * PAGE + 1);
    iovec in[3] = {{back, PAGE + 1}, {back + PAGE + 1, 0}, {back + PAGE + 1, 5 * PAGE}};
    CHECK(sys(__NR_readv, p[0], L(in), 3) == 5 * PAGE + 1);
    CHECK(memcmp(back, big, 5 * PAGE + 1) == 0);
    CHECK(fionread(p[0]) == 0);

    auto *m = static_cast<unsigned char *>(sys_mmap(nullptr, 3 * PAGE, PROT_READ | PROT_WRITE,
                                                    MAP_PRIVATE | MAP_ANONYMOUS));
    CHECK((unsigned long)m < 0xC0000000ul);
    CHECK(sys_munmap(m + 2 * PAGE, PAGE) == 0);
    memcpy(m, big + 100, 2 * PAGE);
    CHECK(sys_write(p[1], m, 3 * PAGE) == 2 * PAGE);
    CHECK(fionread(p[0]) == 2 * PAGE);
    CHECK(sys_write(p[1], big + 7, PAGE) == PAGE);
    memset(m, 0, 2 * PAGE);
    CHECK(sys_read(p[0], m, 3 * PAGE) == 2 * PAGE);
    CHECK(memcmp(m, big + 100, 2 * PAGE) == 0);
    CHECK(fionread(p[0]) == PAGE);
    CHECK(read_full(p[0], back, PAGE) == PAGE && memcmp(back, big + 7, PAGE) == 0);
    sys_munmap(m, 2 * PAGE);
    sys_close(p[0]);
    sys_close(p[1]);
    return 0;
}

} // namespace

CASES({"pipe2_flags", test_pipe2_flags}, {"records_never_split", test_records_never_split},
      {"eof_after_last_writer", test_eof_after_last_writer}, {"sigpipe_and_epipe", test_sigpipe_and_epipe},
      {"capacity_and_merging", test_capacity_and_merging}, {"set_size", test_set_size},
      {"packet_mode", test_packet_mode}, {"fifo_opens", test_fifo_opens},
      {"splice_refusals", test_splice_refusals}, {"splice_file_to_pipe", test_splice_file_to_pipe},
      {"splice_pipe_to_file", test_splice_pipe_to_file}, {"pipe_to_pipe_and_tee", test_pipe_to_pipe_and_tee},
      {"vmsplice", test_vmsplice}, {"sendfile", test_sendfile},
      {"packet_slot_reused_by_splice", test_packet_slot_reused_by_splice},
      {"ramfs_splice_and_sendfile", test_ramfs_splice_and_sendfile},
      {"copies_fault_in_and_stop_at_holes", test_copies_fault_in_and_stop_at_holes},
      {"multi_page_vectors_and_holes", test_multi_page_vectors_and_holes},
      {"single_byte_faults", test_single_byte_faults})

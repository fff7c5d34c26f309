// Asynchronous I/O as a program sees it: the completion ring mapped into
// the process and its header, the global event limit (fs.aio-nr and
// fs.aio-max-nr), reads, writes and their vectored forms on tmpfs and
// pipes (which complete inside io_submit), event-counter completion,
// io_getevents' waits, a context left open at exit, a head pointer that
// user space scribbled over, io_destroy racing submitters on other CPUs
// and waiting for a request still blocked, and bad input.
#include "runtime/ulib.h"

#include <uapi/tovix/aio_abi.h>
#include <uapi/tovix/eventfd.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/sched.h>
#include <uapi/tovix/uio.h>

namespace {

constexpr long PAGE = 4096;
const char *const DIR = "/aio_tmp";
const char *const FILE = "/aio_tmp/f";
const char *const AIO_NR = "/proc/sys/fs/aio-nr";
const char *const AIO_MAX_NR = "/proc/sys/fs/aio-max-nr";

// An address with nothing mapped behind it.
void *const UNMAPPED = reinterpret_cast<void *>(0x1000);

long io_setup(unsigned nr, aio_context_t *ctx) { return sys(__NR_io_setup, (long)nr, L(ctx)); }
long io_destroy(aio_context_t ctx) { return sys(__NR_io_destroy, (long)ctx); }
long io_submit(aio_context_t ctx, long nr, iocb **iocbs) { return sys(__NR_io_submit, (long)ctx, nr, L(iocbs)); }
long io_cancel(aio_context_t ctx, iocb *cb, io_event *ev) { return sys(__NR_io_cancel, (long)ctx, L(cb), L(ev)); }
long io_getevents(aio_context_t ctx, long min, long max, io_event *ev, timespec *ts)
{
    return sys(__NR_io_getevents, (long)ctx, min, max, L(ev), L(ts));
}

aio_ring *ring_of(aio_context_t ctx) { return reinterpret_cast<aio_ring *>(ctx); }

iocb make_cb(int op, int fd, const void *buf, unsigned long long n, long long off, unsigned long long data = 0)
{
    iocb cb;
    memset(&cb, 0, sizeof(cb));
    cb.aio_lio_opcode = (unsigned short)op;
    cb.aio_fildes = (unsigned)fd;
    cb.aio_buf = (unsigned long)buf;
    cb.aio_nbytes = n;
    cb.aio_offset = off;
    cb.aio_data = data;
    return cb;
}

// Submits one block: io_submit's answer.
long submit1(aio_context_t ctx, iocb *cb) { return io_submit(ctx, 1, &cb); }

// Takes exactly one event without waiting; its res, or a large sentinel
// when there was none.
constexpr long long NO_EVENT = 0x7fff0000;
long long take1(aio_context_t ctx, io_event *out = nullptr)
{
    io_event ev;
    timespec zero = {0, 0};
    if (io_getevents(ctx, 1, 1, &ev, &zero) != 1)
        return NO_EVENT;
    if (out)
        *out = ev;
    return ev.res;
}

long read_num(const char *path)
{
    char buf[32];
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    long n = sys_read((int)fd, buf, sizeof(buf) - 1);
    sys_close((int)fd);
    if (n <= 0)
        return -1;
    long v = 0;
    for (long i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; i++)
        v = v * 10 + (buf[i] - '0');
    return v;
}

bool write_num(const char *path, long v)
{
    char buf[24];
    utoa((unsigned long)v, buf);
    size_t n = strlen(buf);
    buf[n] = '\n';
    long fd = sys_open(path, O_WRONLY);
    if (fd < 0)
        return false;
    long r = sys_write((int)fd, buf, n + 1);
    sys_close((int)fd);
    return r == (long)n + 1;
}

bool tmpfs_ready()
{
    sys_mkdir(DIR, 0755);
    long r = sys(__NR_mount, L("tmpfs"), L(DIR), L("tmpfs"), 0, 0);
    return r == 0 || r == -EBUSY;
}

long open_file(int flags = O_RDWR)
{
    if (!tmpfs_ready())
        return -1;
    return sys_open(FILE, flags | O_CREAT, 0644);
}

long pipe2(int fds[2], int flags) { return sys(__NR_pipe2, L(fds), flags); }

// The events one io_setup(1) charges: the ring holds twice the larger of
// the count and four per possible processor.
long charge_of_one()
{
    long before = read_num(AIO_NR);
    aio_context_t ctx = 0;
    if (io_setup(1, &ctx) != 0)
        return -1;
    long charged = read_num(AIO_NR) - before;
    io_destroy(ctx);
    return charged;
}

// ---- Set-up and the ring header

int test_setup_and_ring_header()
{
    CHECK(proc_ready());
    long base = read_num(AIO_NR);
    CHECK(base >= 0);

    aio_context_t ctx = 0;
    CHECK(io_setup(1, &ctx) == 0);
    CHECK(ctx != 0 && ctx % PAGE == 0);
    long charged = read_num(AIO_NR) - base;
    // Twice the larger of 1 and 4 per possible processor.
    CHECK(charged >= 8 && charged % 8 == 0);
    long pages = (32 + 32 * (charged + 2) + PAGE - 1) / PAGE;

    aio_ring *ring = ring_of(ctx);
    CHECK(ring->id == 0);
    CHECK(ring->nr == (unsigned)((pages * PAGE - 32) / 32));
    CHECK(ring->head == 0 && ring->tail == 0);
    CHECK(ring->magic == AIO_RING_MAGIC);
    CHECK(ring->compat_features == 1 && ring->incompat_features == 0);
    CHECK(ring->header_length == 32);

    // A second context takes the next slot of the table.
    aio_context_t ctx2 = 0;
    CHECK(io_setup(100, &ctx2) == 0);
    CHECK(ctx2 != ctx && ring_of(ctx2)->id == 1);
    CHECK(read_num(AIO_NR) - base == charged + (charged > 200 ? charged : 200));

    // The id word must hold 0.
    aio_context_t busy = ctx;
    CHECK(io_setup(1, &busy) == -EINVAL && busy == ctx);
    aio_context_t zero = 0;
    CHECK(io_setup(0, &zero) == -EINVAL);
    CHECK(io_setup(1, static_cast<aio_context_t *>(UNMAPPED)) == -EFAULT);
    // Beyond what request records may take.
    CHECK(io_setup(0x7fffffff, &zero) == -EINVAL && zero == 0);

    CHECK(io_destroy(ctx) == 0);
    CHECK(read_num(AIO_NR) - base == (charged > 200 ? charged : 200));
    // Gone: a second destroy, and the ring with it.
    CHECK(io_destroy(ctx) == -EINVAL);
    CHECK(sys(__NR_mprotect, (long)ctx, PAGE, 1) == -ENOMEM);
    CHECK(io_destroy(ctx2) == 0);
    CHECK(read_num(AIO_NR) == base);
    // fs.aio-nr is only read.
    CHECK(sys_open(AIO_NR, O_WRONLY) == -EACCES);
    return 0;
}

// An id is the ring's address with the ring's id word naming its slot.
int test_context_ids_are_checked()
{
    aio_context_t ctx = 0;
    CHECK(io_setup(4, &ctx) == 0);
    io_event ev;
    timespec zero = {0, 0};
    CHECK(io_getevents(ctx, 0, 1, &ev, &zero) == 0);
    struct {
        aio_context_t id;
        long want;
    } rows[] = {
        {ctx + PAGE, -EINVAL},   // past the ring: no header there
        {ctx + 4, -EINVAL},      // not the ring's address
        {0, -EINVAL},            // nothing
        {0xc0000000ul, -EINVAL}, // kernel space
    };
    for (const auto &row : rows)
        CHECK(io_getevents(row.id, 0, 1, &ev, &zero) == row.want);
    // The id word overwritten: the table slot no longer matches.
    ring_of(ctx)->id = 3;
    CHECK(io_getevents(ctx, 0, 1, &ev, &zero) == -EINVAL);
    CHECK(io_destroy(ctx) == -EINVAL);
    ring_of(ctx)->id = 0;
    CHECK(io_destroy(ctx) == 0);
    return 0;
}

// Contexts may be created until twice fs.aio-max-nr events are charged.
int test_event_limit()
{
    CHECK(proc_ready());
    long old_max = read_num(AIO_MAX_NR);
    CHECK(old_max == 65536);
    long one = charge_of_one();
    CHECK(one > 0);
    long base = read_num(AIO_NR);
    // Room for exactly four more contexts of one charge each.
    // Every check waits until the limit is back.
    bool limit_set = write_num(AIO_MAX_NR, (base + 4 * one) / 2);
    long fits = (2 * read_num(AIO_MAX_NR) - base) / one;
    aio_context_t ctx[4] = {};
    long made = 0;
    while (made < 4 && io_setup(1, &ctx[made]) == 0)
        made++;
    aio_context_t extra = 0;
    long refused = io_setup(1, &extra);
    // A single context that alone exceeds the limit.
    aio_context_t big = 0;
    long too_big = io_setup((unsigned)(read_num(AIO_MAX_NR) + 1), &big);
    long destroyed = io_destroy(ctx[0]);
    aio_context_t again = 0;
    long after = io_setup(1, &again);
    for (long i = 1; i < made; i++)
        io_destroy(ctx[i]);
    if (after == 0)
        io_destroy(again);
    CHECK(write_num(AIO_MAX_NR, old_max));
    CHECK(limit_set && fits == 4 && made == 4);
    CHECK(refused == -EAGAIN && extra == 0);
    CHECK(too_big == -EAGAIN);
    CHECK(destroyed == 0 && after == 0);
    CHECK(read_num(AIO_NR) == base);
    return 0;
}

// ---- Reads and writes on tmpfs

int test_tmpfs_read_write()
{
    long fd = open_file();
    CHECK(fd >= 0);
    CHECK(sys(__NR_ftruncate, fd, 0) == 0);
    aio_context_t ctx = 0;
    CHECK(io_setup(8, &ctx) == 0);

    static char out[3 * PAGE], in[3 * PAGE];
    for (long i = 0; i < (long)sizeof(out); i++)
        out[i] = (char)(i * 13 + i / 4096);
    iocb w = make_cb(IOCB_CMD_PWRITE, (int)fd, out, sizeof(out), 100, 0x1122334455667788ull);
    w.aio_key = 0xdead;
    CHECK(submit1(ctx, &w) == 1);
    // The key is cleared on submission; the event is already in the ring.
    CHECK(w.aio_key == 0);
    CHECK(ring_of(ctx)->tail == 1);
    io_event ev;
    CHECK(take1(ctx, &ev) == (long long)sizeof(out));
    CHECK(ev.data == 0x1122334455667788ull && ev.obj == (unsigned long)&w && ev.res2 == 0);
    CHECK(ring_of(ctx)->head == 1);
    // An explicit position: the file's own did not move.
    CHECK(sys(__NR_lseek, fd, 0, 1) == 0);

    struct {
        long long off;
        unsigned long long n;
        long long res;
    } rows[] = {
        {100, sizeof(in), (long long)sizeof(in)}, // the whole write
        {100 + PAGE, 10, 10},                     // inside
        {100 + 3 * PAGE - 5, 100, 5},             // short at the end
        {100 + 3 * PAGE, 100, 0},                 // at the end
        {1 << 20, 100, 0},                        // far beyond
        {0, 0, 0},                                // nothing asked
        {-1, 10, -EINVAL},                        // accepted, completes with EINVAL
    };
    for (const auto &row : rows) {
        memset(in, 0, sizeof(in));
        iocb r = make_cb(IOCB_CMD_PREAD, (int)fd, in, row.n, row.off);
        CHECK(submit1(ctx, &r) == 1);
        CHECK(take1(ctx) == row.res);
        if (row.res > 0)
            CHECK(memcmp(in, out + (row.off - 100), (size_t)row.res) == 0);
    }
    // The hole before the write reads as zeros.
    memset(in, 1, 100);
    iocb hole = make_cb(IOCB_CMD_PREAD, (int)fd, in, 100, 0);
    CHECK(submit1(ctx, &hole) == 1 && take1(ctx) == 100);
    for (int i = 0; i < 100; i++)
        CHECK(in[i] == 0);

    // Several in one call complete in order.
    iocb a = make_cb(IOCB_CMD_PREAD, (int)fd, in, 10, 100, 1);
    iocb b = make_cb(IOCB_CMD_PREAD, (int)fd, in + 10, 10, 110, 2);
    iocb c = make_cb(IOCB_CMD_PWRITE, (int)fd, "xyz", 3, 0, 3);
    iocb *list[] = {&a, &b, &c};
    CHECK(io_submit(ctx, 3, list) == 3);
    io_event evs[4];
    CHECK(io_getevents(ctx, 3, 4, evs, nullptr) == 3);
    CHECK(evs[0].data == 1 && evs[1].data == 2 && evs[2].data == 3);
    CHECK(evs[0].res == 10 && evs[1].res == 10 && evs[2].res == 3);
    CHECK(memcmp(in, out, 20) == 0);
    CHECK(sys(__NR_pread64, fd, L(in), 3, 0, 0) == 3 && memcmp(in, "xyz", 3) == 0);

    CHECK(io_destroy(ctx) == 0);
    sys_close((int)fd);
    return 0;
}

int test_vectored_and_sync_commands()
{
    long fd = open_file();
    CHECK(fd >= 0);
    CHECK(sys(__NR_ftruncate, fd, 0) == 0);
    aio_context_t ctx = 0;
    CHECK(io_setup(8, &ctx) == 0);

    char p1[] = "alpha", p2[] = "-beta-", p3[] = "gamma";
    iovec wv[] = {{p1, 5}, {p2, 6}, {p3, 5}};
    iocb w = make_cb(IOCB_CMD_PWRITEV, (int)fd, wv, 3, 7);
    CHECK(submit1(ctx, &w) == 1);
    CHECK(take1(ctx) == 16);

    char r1[4], r2[20];
    memset(r2, 0, sizeof(r2));
    iovec rv[] = {{r1, 4}, {r2, 20}};
    iocb r = make_cb(IOCB_CMD_PREADV, (int)fd, rv, 2, 7);
    CHECK(submit1(ctx, &r) == 1);
    CHECK(take1(ctx) == 16);
    CHECK(memcmp(r1, "alph", 4) == 0 && memcmp(r2, "a-beta-gamma", 12) == 0);

    // An empty vector completes with 0; bad vectors are refused at submission.
    iocb none = make_cb(IOCB_CMD_PREADV, (int)fd, rv, 0, 0);
    CHECK(submit1(ctx, &none) == 1 && take1(ctx) == 0);
    iovec bad[] = {{reinterpret_cast<void *>(0xc0000000u), 8}};
    struct {
        iocb cb;
        long want;
    } rows[] = {
        {make_cb(IOCB_CMD_PREADV, (int)fd, UNMAPPED, 2, 0), -EFAULT},   // the array itself
        {make_cb(IOCB_CMD_PREADV, (int)fd, bad, 1, 0), -EFAULT},        // a segment in kernel space
        {make_cb(IOCB_CMD_PWRITEV, (int)fd, rv, 1025, 0), -EINVAL},     // too many segments
        {make_cb(IOCB_CMD_PREADV, (int)fd, rv, 0x80000000u, 0), -EINVAL}, // negative count
    };
    for (auto &row : rows)
        CHECK(submit1(ctx, &row.cb) == row.want);

    // tmpfs has no asynchronous sync: both sync commands are refused.
    iocb fs = make_cb(IOCB_CMD_FSYNC, (int)fd, nullptr, 0, 0);
    iocb fds = make_cb(IOCB_CMD_FDSYNC, (int)fd, nullptr, 0, 0);
    CHECK(submit1(ctx, &fs) == -EINVAL);
    CHECK(submit1(ctx, &fds) == -EINVAL);
    CHECK(take1(ctx) == NO_EVENT);
    CHECK(io_destroy(ctx) == 0);
    sys_close((int)fd);
    return 0;
}

// ---- Pipes

int test_pipes()
{
    int p[2];
    CHECK(pipe2(p, 0) == 0);
    aio_context_t ctx = 0;
    CHECK(io_setup(8, &ctx) == 0);

    // The offset means nothing to a pipe.
    iocb w = make_cb(IOCB_CMD_PWRITE, p[1], "hello", 5, 12345);
    CHECK(submit1(ctx, &w) == 1 && take1(ctx) == 5);
    char buf[16];
    iocb r = make_cb(IOCB_CMD_PREAD, p[0], buf, sizeof(buf), 99);
    CHECK(submit1(ctx, &r) == 1 && take1(ctx) == 5);
    CHECK(memcmp(buf, "hello", 5) == 0);
    // Each end only its own way.
    iocb wrong = make_cb(IOCB_CMD_PREAD, p[1], buf, 1, 0);
    CHECK(submit1(ctx, &wrong) == -EBADF);
    wrong = make_cb(IOCB_CMD_PWRITE, p[0], buf, 1, 0);
    CHECK(submit1(ctx, &wrong) == -EBADF);

    // Nothing to read without blocking: the request completes with EAGAIN.
    int q[2];
    CHECK(pipe2(q, O_NONBLOCK) == 0);
    r = make_cb(IOCB_CMD_PREAD, q[0], buf, 1, 0);
    CHECK(submit1(ctx, &r) == 1 && take1(ctx) == -EAGAIN);
    // A full pipe likewise for a writer; what fits is written.
    static char big[128 * 1024];
    iocb fill = make_cb(IOCB_CMD_PWRITE, q[1], big, sizeof(big), 0);
    CHECK(submit1(ctx, &fill) == 1);
    long long filled = take1(ctx);
    CHECK(filled > 0 && filled < (long long)sizeof(big));
    CHECK(submit1(ctx, &fill) == 1 && take1(ctx) == -EAGAIN);
    // The writer side gone: end of file.
    sys_close(p[1]);
    r = make_cb(IOCB_CMD_PREAD, p[0], buf, 1, 0);
    CHECK(submit1(ctx, &r) == 1 && take1(ctx) == 0);
    CHECK(io_destroy(ctx) == 0);
    return 0;
}

// Returns once task `pid` sleeps, interruptibly ('S') or not ('D') (or
// after a generous bound, so that a kernel that never sleeps shows as a
// failed check).
void wait_until_sleeping(long pid, char state = 'S')
{
    char path[48] = "/proc/";
    utoa((unsigned long)pid, path + 6);
    memcpy(path + strlen(path), "/stat", 6);
    for (int i = 0; i < 12000; i++) {
        char st[128];
        long fd = sys_open(path, O_RDONLY);
        long n = fd < 0 ? -1 : sys_read((int)fd, st, sizeof(st) - 1);
        if (fd >= 0)
            sys_close((int)fd);
        st[n > 0 ? n : 0] = 0;
        const char *rp = st;
        while (*rp && *rp != ')')
            rp++;
        if (rp[0] == ')' && rp[2] == state)
            return;
        sys_nanosleep(0, 5 * 1000 * 1000);
    }
}

// A child that acts on this process once it sleeps: writes to a pipe or
// sends a signal.
long fork_waker(int write_fd, int sig)
{
    long parent = sys_getpid();
    long child = sys_fork();
    if (child == 0) {
        wait_until_sleeping(parent);
        if (write_fd >= 0)
            sys_write(write_fd, "late", 4);
        if (sig)
            sys_kill((int)parent, sig);
        sys(__NR_exit, 0);
    }
    return child;
}

// An empty pipe blocks the submitter until a writer comes.
int test_empty_pipe_blocks_the_submitter()
{
    int p[2];
    CHECK(pipe2(p, 0) == 0);
    aio_context_t ctx = 0;
    CHECK(io_setup(4, &ctx) == 0);
    CHECK(proc_ready());
    long child = fork_waker(p[1], 0);
    CHECK(child > 0);
    char buf[8];
    iocb r = make_cb(IOCB_CMD_PREAD, p[0], buf, sizeof(buf), 0);
    CHECK(submit1(ctx, &r) == 1);
    CHECK(take1(ctx) == 4 && memcmp(buf, "late", 4) == 0);
    int st;
    CHECK(sys_wait4((int)child, &st, 0) == child && exited(st));
    CHECK(io_destroy(ctx) == 0);
    return 0;
}

// ---- Completion through an event counter

int test_eventfd_completion()
{
    long efd = sys(__NR_eventfd2, 0, EFD_NONBLOCK);
    CHECK(efd >= 0);
    long fd = open_file();
    CHECK(fd >= 0);
    aio_context_t ctx = 0;
    CHECK(io_setup(8, &ctx) == 0);

    char buf[8];
    iocb a = make_cb(IOCB_CMD_PWRITE, (int)fd, "12345678", 8, 0);
    iocb b = make_cb(IOCB_CMD_PREAD, (int)fd, buf, 8, 0);
    iocb c = make_cb(IOCB_CMD_PREAD, (int)fd, buf, 8, -5); // completes with an error: still counted
    iocb *list[] = {&a, &b, &c};
    for (iocb *cb : list) {
        cb->aio_flags = IOCB_FLAG_RESFD;
        cb->aio_resfd = (unsigned)efd;
    }
    CHECK(io_submit(ctx, 3, list) == 3);
    unsigned long long count = 0;
    CHECK(sys_read((int)efd, &count, 8) == 8 && count == 3);
    io_event evs[3];
    CHECK(io_getevents(ctx, 3, 3, evs, nullptr) == 3);
    CHECK(evs[2].res == -EINVAL);

    // Not an event counter, or no descriptor at all: refused at submission.
    struct {
        unsigned resfd;
        long want;
    } rows[] = {{(unsigned)fd, -EINVAL}, {999, -EBADF}};
    for (const auto &row : rows) {
        iocb d = make_cb(IOCB_CMD_PREAD, (int)fd, buf, 8, 0);
        d.aio_flags = IOCB_FLAG_RESFD;
        d.aio_resfd = row.resfd;
        CHECK(submit1(ctx, &d) == row.want);
    }
    // Without the flag the counter is left alone.
    iocb e = make_cb(IOCB_CMD_PREAD, (int)fd, buf, 8, 0);
    e.aio_resfd = (unsigned)efd;
    CHECK(submit1(ctx, &e) == 1 && take1(ctx) == 8);
    CHECK(sys_read((int)efd, &count, 8) == -EAGAIN);
    CHECK(io_destroy(ctx) == 0);
    sys_close((int)efd);
    sys_close((int)fd);
    return 0;
}

// ---- Waiting for events

struct waiter_arg {
    aio_context_t ctx;
    io_event ev;
    volatile long got;
};

int waiter(void *p)
{
    auto *w = static_cast<waiter_arg *>(p);
    w->got = io_getevents(w->ctx, 1, 1, &w->ev, nullptr);
    return 0;
}

void on_signal(int) {}

int test_getevents_waits()
{
    aio_context_t ctx = 0;
    CHECK(io_setup(4, &ctx) == 0);
    io_event ev[2];
    // Nothing there: a zero timeout returns at once, a short one expires.
    timespec zero = {0, 0}, short_wait = {0, 20 * 1000 * 1000};
    CHECK(io_getevents(ctx, 1, 2, ev, &zero) == 0);
    CHECK(io_getevents(ctx, 1, 2, ev, &short_wait) == 0);
    // A signal ends an unbounded wait.
    CHECK(proc_ready());
    CHECK(set_handler(SIGUSR1, reinterpret_cast<void *>(on_signal), 0) == 0);
    long child = fork_waker(-1, SIGUSR1);
    CHECK(child > 0);
    CHECK(io_getevents(ctx, 1, 2, ev, nullptr) == -EINTR);
    int st;
    CHECK(sys_wait4((int)child, &st, 0) == child);

    // A thread sleeping in io_getevents wakes on the completion.
    int p[2];
    CHECK(pipe2(p, 0) == 0);
    static char stack[16384];
    static waiter_arg w;
    w.ctx = ctx;
    w.got = -1000;
    volatile u32 tid = 1;
    long t = spawn_thread(waiter, &w, stack, sizeof(stack), CLONE_CHILD_CLEARTID | CLONE_CHILD_SETTID, &tid);
    CHECK(t > 0);
    sys_nanosleep(0, 20 * 1000 * 1000);
    iocb wr = make_cb(IOCB_CMD_PWRITE, p[1], "x", 1, 0, 77);
    CHECK(submit1(ctx, &wr) == 1);
    for (int i = 0; i < 30000 && tid != 0; i++)
        sys_nanosleep(0, 1000 * 1000);
    CHECK(tid == 0);
    CHECK(w.got == 1 && w.ev.data == 77 && w.ev.res == 1);
    CHECK(io_destroy(ctx) == 0);
    return 0;
}

// ---- Free slots and a scribbled head

int test_head_beyond_nr()
{
    int p[2];
    CHECK(pipe2(p, O_NONBLOCK) == 0);
    aio_context_t ctx = 0;
    CHECK(io_setup(32, &ctx) == 0);
    aio_ring *ring = ring_of(ctx);
    char c;
    // Without consuming, the ring fills: submission then fails.
    long n = 0;
    for (;;) {
        iocb r = make_cb(IOCB_CMD_PREAD, p[0], &c, 1, 0);
        long s = submit1(ctx, &r);
        if (s != 1) {
            CHECK(s == -EAGAIN);
            break;
        }
        CHECK(++n < (long)ring->nr);
    }
    CHECK(n >= 32);
    // Consumed by a head far beyond nr (the same slot as the tail): the
    // slots come back, round after round.
    for (int round = 0; round < 4; round++) {
        ring->head = ring->tail + 5 * ring->nr;
        for (int i = 0; i < 32; i++) {
            iocb r = make_cb(IOCB_CMD_PREAD, p[0], &c, 1, 0);
            CHECK(submit1(ctx, &r) == 1);
        }
    }
    // The reader takes the head modulo nr: exactly the 32 newest events.
    ring->head = ring->tail + 5 * ring->nr - 32;
    io_event ev[40];
    timespec zero = {0, 0};
    CHECK(io_getevents(ctx, 0, 40, ev, &zero) == 32);
    CHECK(ev[31].res == -EAGAIN);
    CHECK(io_getevents(ctx, 0, 40, ev, &zero) == 0);
    CHECK(io_destroy(ctx) == 0);
    return 0;
}

// ---- A context left open

int child_leaves_context_open(void *)
{
    aio_context_t ctx = 0;
    if (io_setup(16, &ctx) != 0)
        return 1;
    int p[2];
    if (pipe2(p, 0) != 0)
        return 2;
    iocb w = make_cb(IOCB_CMD_PWRITE, p[1], "x", 1, 0);
    if (submit1(ctx, &w) != 1)
        return 3;
    return 0; // the completed event is never read
}

int child_sees_no_parent_context(void *arg)
{
    aio_context_t ctx = *static_cast<aio_context_t *>(arg);
    io_event ev;
    timespec zero = {0, 0};
    // The ring is mapped here too, but the table is the parent's.
    if (ring_of(ctx)->magic != AIO_RING_MAGIC)
        return 1;
    if (io_getevents(ctx, 0, 1, &ev, &zero) != -EINVAL)
        return 2;
    return io_destroy(ctx) == -EINVAL ? 0 : 3;
}

int test_context_left_open_at_exit()
{
    CHECK(proc_ready());
    long base = read_num(AIO_NR);
    int st = in_child(child_leaves_context_open);
    CHECK(exited(st) && exit_code(st) == 0);
    CHECK(read_num(AIO_NR) == base);

    aio_context_t ctx = 0;
    CHECK(io_setup(4, &ctx) == 0);
    st = in_child(child_sees_no_parent_context, &ctx);
    CHECK(exited(st) && exit_code(st) == 0);
    CHECK(io_destroy(ctx) == 0);
    CHECK(read_num(AIO_NR) == base);
    return 0;
}

// ---- io_destroy racing io_submit

constexpr int RACERS = 3;

struct racer {
    aio_context_t ctx;
    int fd;
    volatile long submitted;
    volatile long last; // the answer that ended the loop
};

// Submits reads until the context is gone, draining the ring when it is
// full; any other answer ends the loop too and fails the case.
int submit_until_destroyed(void *p)
{
    auto *r = static_cast<racer *>(p);
    char buf[16];
    for (;;) {
        iocb a = make_cb(IOCB_CMD_PREAD, r->fd, buf, sizeof(buf), 0);
        iocb b = make_cb(IOCB_CMD_PREAD, r->fd, buf, sizeof(buf), 8);
        iocb *list[] = {&a, &b};
        long s = io_submit(r->ctx, 2, list);
        if (s > 0) {
            r->submitted = r->submitted + s;
            continue;
        }
        if (s == -EAGAIN) {
            io_event ev[32];
            timespec zero = {0, 0};
            io_getevents(r->ctx, 0, 32, ev, &zero);
            continue;
        }
        r->last = s;
        return 0;
    }
}

// Threads on every CPU submit while the main thread destroys the context:
// the destroy succeeds once, every submitter then finds the context gone,
// and nothing stays charged.  Round after round, on fresh contexts.
int test_destroy_races_submit()
{
    CHECK(proc_ready());
    long fd = open_file();
    CHECK(fd >= 0);
    CHECK(sys_write((int)fd, "0123456789abcdefghijklmnop", 26) == 26);
    long base = read_num(AIO_NR);
    static char stacks[RACERS][16384];
    static racer racers[RACERS];
    for (int round = 0; round < 20; round++) {
        aio_context_t ctx = 0;
        CHECK(io_setup(32, &ctx) == 0);
        volatile u32 tids[RACERS];
        for (int i = 0; i < RACERS; i++) {
            racers[i].ctx = ctx;
            racers[i].fd = (int)fd;
            racers[i].submitted = 0;
            racers[i].last = 1;
            tids[i] = 1;
            CHECK(spawn_thread(submit_until_destroyed, &racers[i], stacks[i], sizeof(stacks[i]),
                               CLONE_CHILD_CLEARTID | CLONE_CHILD_SETTID, &tids[i]) > 0);
        }
        // Destroyed while every submitter is busy, from the second round
        // on only after a few submissions each, in the first at once.
        for (int i = 0; round > 0 && i < RACERS; i++)
            for (int n = 0; n < 30000 && racers[i].submitted < 4 * round; n++)
                sys_nanosleep(0, 100 * 1000);
        CHECK(io_destroy(ctx) == 0);
        CHECK(io_destroy(ctx) == -EINVAL);
        for (int i = 0; i < RACERS; i++) {
            for (int n = 0; n < 300000 && tids[i] != 0; n++)
                sys_nanosleep(0, 1000 * 1000);
            CHECK(tids[i] == 0);
            CHECK(racers[i].last == -EINVAL);
        }
        CHECK(read_num(AIO_NR) == base);
    }
    sys_close((int)fd);
    return 0;
}

struct blocked_read {
    aio_context_t ctx;
    int fd;
    char buf[8];
    volatile long answer;
};

int submit_blocking_read(void *p)
{
    auto *b = static_cast<blocked_read *>(p);
    iocb r = make_cb(IOCB_CMD_PREAD, b->fd, b->buf, 4, 0);
    b->answer = submit1(b->ctx, &r);
    return 0;
}

// A submitter blocked in its read keeps the context alive: io_destroy
// returns only after the read has been served, which takes a writer that
// comes once the destroyer sleeps.
int test_destroy_waits_for_a_blocked_request()
{
    CHECK(proc_ready());
    int data[2], flag[2];
    CHECK(pipe2(data, 0) == 0);
    CHECK(pipe2(flag, O_NONBLOCK) == 0);
    aio_context_t ctx = 0;
    CHECK(io_setup(4, &ctx) == 0);
    static char stack[16384];
    static blocked_read b;
    b.ctx = ctx;
    b.fd = data[0];
    b.answer = -1000;
    volatile u32 tid = 1;
    long t = spawn_thread(submit_blocking_read, &b, stack, sizeof(stack), CLONE_CHILD_CLEARTID | CLONE_CHILD_SETTID,
                          &tid);
    CHECK(t > 0);
    wait_until_sleeping(t);

    // The writer marks its coming first, then serves the read.
    long parent = sys_getpid();
    long child = sys_fork();
    if (child == 0) {
        wait_until_sleeping(parent, 'D');
        sys_write(flag[1], "w", 1);
        sys_write(data[1], "late", 4);
        sys(__NR_exit, 0);
    }
    CHECK(child > 0);
    CHECK(io_destroy(ctx) == 0);
    char c;
    CHECK(sys_read(flag[0], &c, 1) == 1);
    for (int n = 0; n < 300000 && tid != 0; n++)
        sys_nanosleep(0, 1000 * 1000);
    CHECK(tid == 0);
    CHECK(b.answer == 1 && memcmp(b.buf, "late", 4) == 0);
    int st;
    CHECK(sys_wait4((int)child, &st, 0) == child && exited(st));
    return 0;
}

// ---- Bad input

int ro_fd = -1;

int test_bad_input()
{
    long fd = open_file();
    CHECK(fd >= 0);
    long ro = sys_open(FILE, O_RDONLY);
    CHECK(ro >= 0);
    ro_fd = (int)ro;
    aio_context_t ctx = 0;
    CHECK(io_setup(8, &ctx) == 0);
    char buf[16];

    auto with = [&](iocb cb, void (*tweak)(iocb &)) {
        tweak(cb);
        return cb;
    };
    iocb plain = make_cb(IOCB_CMD_PREAD, (int)fd, buf, sizeof(buf), 0);
    struct {
        const char *what;
        iocb cb;
        long want;
    } rows[] = {
        {"opcode 4", with(plain, [](iocb &c) { c.aio_lio_opcode = 4; }), -EINVAL},
        {"opcode 5", with(plain, [](iocb &c) { c.aio_lio_opcode = 5; }), -EINVAL},
        {"opcode 6", with(plain, [](iocb &c) { c.aio_lio_opcode = 6; }), -EINVAL},
        {"opcode 9", with(plain, [](iocb &c) { c.aio_lio_opcode = 9; }), -EINVAL},
        {"opcode 0xffff", with(plain, [](iocb &c) { c.aio_lio_opcode = 0xffff; }), -EINVAL},
        {"reserved1", with(plain, [](iocb &c) { c.aio_reserved1 = 1; }), -EINVAL},
        {"reserved2", with(plain, [](iocb &c) { c.aio_reserved2 = 1ull << 40; }), -EINVAL},
        {"buffer above 4 GiB", with(plain, [](iocb &c) { c.aio_buf |= 1ull << 32; }), -EINVAL},
        {"count above 4 GiB", with(plain, [](iocb &c) { c.aio_nbytes = 1ull << 32; }), -EINVAL},
        {"negative count", with(plain, [](iocb &c) { c.aio_nbytes = 0x80000000u; }), -EINVAL},
        {"kernel buffer", with(plain, [](iocb &c) { c.aio_buf = 0xc0000000u; }), -EFAULT},
        {"closed descriptor", with(plain, [](iocb &c) { c.aio_fildes = 999; }), -EBADF},
        {"write on a read-only file", with(plain, [](iocb &c) {
             c.aio_lio_opcode = IOCB_CMD_PWRITE;
             c.aio_fildes = (unsigned)ro_fd;
         }), -EBADF},
    };
    for (auto &row : rows) {
        if (submit1(ctx, &row.cb) != row.want) {
            print(row.what);
            print("\n");
            CHECK(!"refused as it should be");
        }
    }
    // Nothing of the refused blocks reached the ring.
    CHECK(ring_of(ctx)->tail == 0);
    // A user buffer with nothing behind it is accepted: the copy faults.
    iocb unmapped = make_cb(IOCB_CMD_PREAD, (int)fd, UNMAPPED, 16, 0);
    CHECK(sys(__NR_pwrite64, fd, L("0123456789abcdef"), 16, 0, 0) == 16);
    CHECK(submit1(ctx, &unmapped) == 1 && take1(ctx) == -EFAULT);

    // A valid block then an invalid one: 1; the invalid one first: its error.
    iocb good = plain, bad = rows[0].cb;
    iocb *good_bad[] = {&good, &bad};
    iocb *bad_good[] = {&bad, &good};
    CHECK(io_submit(ctx, 2, good_bad) == 1);
    CHECK(io_submit(ctx, 2, bad_good) == -EINVAL);
    iocb *good_unmapped[] = {&good, static_cast<iocb *>(UNMAPPED)};
    CHECK(io_submit(ctx, 2, good_unmapped) == 1);
    CHECK(io_submit(ctx, 1, good_unmapped + 1) == -EFAULT);
    CHECK(io_submit(ctx, 1, static_cast<iocb **>(UNMAPPED)) == -EFAULT);
    CHECK(io_submit(ctx, -1, good_bad) == -EINVAL);
    CHECK(io_submit(ctx, 0, good_bad) == 0);
    CHECK(io_submit(ctx + 8, 1, good_bad) == -EINVAL);

    // io_getevents: the bounds, the records and the timeout.
    io_event ev[2];
    timespec zero = {0, 0};
    CHECK(io_getevents(ctx, 2, 1, ev, &zero) == -EINVAL);
    CHECK(io_getevents(ctx, -1, 1, ev, &zero) == -EINVAL);
    CHECK(io_getevents(ctx, 0, 1, ev, static_cast<timespec *>(UNMAPPED)) == -EFAULT);
    CHECK(io_getevents(ctx, 1, 1, static_cast<io_event *>(UNMAPPED), &zero) == -EFAULT);
    // The faulting copy consumed nothing: both events are still there.
    CHECK(io_getevents(ctx, 2, 2, ev, &zero) == 2);

    // io_cancel: what completes at once has no cancel operation.
    CHECK(io_cancel(ctx, &good, ev) == -EINVAL);
    CHECK(io_cancel(ctx, static_cast<iocb *>(UNMAPPED), ev) == -EFAULT);
    good.aio_key = 1;
    CHECK(io_cancel(ctx, &good, ev) == -EINVAL);
    CHECK(io_cancel(ctx + 8, &good, ev) == -EINVAL);

    CHECK(io_destroy(ctx) == 0);
    // A destroyed context refuses everything.
    CHECK(io_submit(ctx, 1, good_bad) == -EINVAL);
    CHECK(io_getevents(ctx, 0, 1, ev, &zero) == -EINVAL);
    sys_close((int)fd);
    sys_close((int)ro);
    return 0;
}

} // namespace

CASES({"setup_and_ring_header", test_setup_and_ring_header},
      {"context_ids_are_checked", test_context_ids_are_checked},
      {"event_limit", test_event_limit},
      {"tmpfs_read_write", test_tmpfs_read_write},
      {"vectored_and_sync_commands", test_vectored_and_sync_commands},
      {"pipes", test_pipes},
      {"empty_pipe_blocks_the_submitter", test_empty_pipe_blocks_the_submitter},
      {"eventfd_completion", test_eventfd_completion},
      {"getevents_waits", test_getevents_waits},
      {"head_beyond_nr", test_head_beyond_nr},
      {"context_left_open_at_exit", test_context_left_open_at_exit},
      {"destroy_races_submit", test_destroy_races_submit},
      {"destroy_waits_for_a_blocked_request", test_destroy_waits_for_a_blocked_request},
      {"bad_input", test_bad_input})

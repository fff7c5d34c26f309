// Relay channels from user space, through relay_test.ko: its per-CPU
// files "relay_test/cpuN" in debugfs read in order with nothing lost or
// padded, a reader a whole ring behind skipping to the oldest sub-buffer
// still held, poll, mmap of exactly the buffer, splice into a pipe, the
// records too big for a sub-buffer, flush, late file set-up, and reading
// files whose channel was closed.
#include "runtime/kmsg.h"
#include "runtime/ulib.h"

#include <uapi/tovix/errno.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/mman.h>

namespace {

const char moddir[] = "/lib/modules/3.16.0-9-vesk-686-pae/";
const char dbg[] = "/tmp/debug";
const char rdir[] = "/tmp/debug/relay_test/";

constexpr unsigned int RECORD_MAGIC = 0x52454c59;
constexpr int NR_CTX = 3;

struct rt_record {
    unsigned int magic;
    unsigned short cpu;
    unsigned short ctx;
    unsigned int seq;
    unsigned int pad;
};
static_assert(sizeof(rt_record) == 16);

struct pollfd_user {
    int fd;
    short events;
    short revents;
};

long mount(const char *src, const char *dst, const char *type)
{
    return sys(__NR_mount, L(src), L(dst), L(type), 0, 0);
}

long load(const char *args)
{
    char path[128];
    join_into(path, sizeof(path), moddir, "relay_test.ko");
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    long r = sys(__NR_finit_module, fd, L(args), 0);
    sys_close((int)fd);
    return r;
}

long unload() { return sys(__NR_delete_module, L("relay_test"), O_NONBLOCK); }

bool ready()
{
    if (!proc_ready())
        return false;
    sys_mkdir(dbg, 0755);
    mount("none", dbg, "debugfs"); // a second mount shows the same files
    unload(); // what a failed case left behind
    return true;
}

long ctl(const char *file, const char *text)
{
    char path[128];
    join_into(path, sizeof(path), rdir, file);
    return write_text_file(path, text);
}

long open_cpu(int cpu)
{
    char path[128], num[16];
    join_into(path, sizeof(path), rdir, "cpu", utoa((unsigned long)cpu, num));
    return sys_open(path, O_RDONLY);
}

char data[256 * 1024];

// Reads everything there is now.
long drain(long fd, char *buf, long size)
{
    long got = 0, n;
    while (got < size && (n = sys_read((int)fd, buf + got, (size_t)(size - got))) > 0)
        got += n;
    return got;
}

// Every record is whole, from `cpu`, and each context's numbers run on
// from `first` without a gap; `counts` gets the records per context.
bool records_in_order(const char *buf, long len, int cpu, const unsigned int *first, unsigned int *counts)
{
    if (len % (long)sizeof(rt_record))
        return false;
    unsigned int next[NR_CTX];
    for (int c = 0; c < NR_CTX; ++c) {
        next[c] = first ? first[c] : 0;
        counts[c] = 0;
    }
    for (long off = 0; off < len; off += (long)sizeof(rt_record)) {
        rt_record r;
        memcpy(&r, buf + off, sizeof(r));
        if (r.magic != RECORD_MAGIC || r.cpu != cpu || r.ctx >= NR_CTX || r.pad != 0) {
            print_num("relay: bad record at", off);
            return false;
        }
        if (r.seq != next[r.ctx]) {
            print_num("relay: context", r.ctx);
            print_num("relay: wanted", next[r.ctx]);
            print_num("relay: got", r.seq);
            return false;
        }
        next[r.ctx]++;
        counts[r.ctx]++;
    }
    return true;
}

int ncpus() { return allowed_cpu_count(); }

// 100 records per CPU and context (4800 bytes: about five sub-buffers of
// 1000, each ending in 8 bytes of padding) read back whole and in order.
int per_cpu_files_read_in_order()
{
    CHECK(ready());
    CHECK(load("subbuf_size=1000 n_subbufs=8") == 0);
    CHECK(ctl("write", "100") > 0);
    CHECK(ctl("flush", "1") > 0);
    for (int cpu = 0; cpu < ncpus(); ++cpu) {
        long fd = open_cpu(cpu);
        CHECK(fd >= 0);
        long len = drain(fd, data, sizeof(data));
        unsigned int counts[NR_CTX];
        CHECK(records_in_order(data, len, cpu, nullptr, counts));
        for (int c = 0; c < NR_CTX; ++c)
            CHECK(counts[c] == 100);
        // A second round continues where the first stopped.
        sys_close((int)fd);
    }
    CHECK(ctl("write", "50 1") > 0);
    CHECK(ctl("flush", "1") > 0);
    unsigned int first[NR_CTX] = {100, 100, 100};
    for (int cpu = 0; cpu < ncpus(); ++cpu) {
        long fd = open_cpu(cpu);
        CHECK(fd >= 0);
        long len = drain(fd, data, sizeof(data));
        unsigned int counts[NR_CTX];
        CHECK(records_in_order(data, len, cpu, first, counts));
        CHECK(counts[0] == 50 && counts[1] == 0 && counts[2] == 0);
        sys_close((int)fd);
    }
    CHECK(unload() == 0);
    return 0;
}

// A reader that keeps up: twenty rounds of 40 records per CPU and context
// (1920 bytes a round, less than the ring), each read before the next,
// partial sub-buffers included; no record is lost or repeated.
int a_reader_that_keeps_up_loses_nothing()
{
    CHECK(ready());
    CHECK(load("subbuf_size=1000 n_subbufs=8") == 0);
    long fds[8];
    int n = ncpus();
    for (int cpu = 0; cpu < n; ++cpu) {
        fds[cpu] = open_cpu(cpu);
        CHECK(fds[cpu] >= 0);
    }
    unsigned int next[8][NR_CTX] = {};
    for (int round = 0; round < 20; ++round) {
        CHECK(ctl("write", "40") > 0);
        for (int cpu = 0; cpu < n; ++cpu) {
            long len = drain(fds[cpu], data, sizeof(data));
            unsigned int counts[NR_CTX];
            CHECK(records_in_order(data, len, cpu, next[cpu], counts));
            for (int c = 0; c < NR_CTX; ++c)
                next[cpu][c] += counts[c];
        }
    }
    for (int cpu = 0; cpu < n; ++cpu) {
        for (int c = 0; c < NR_CTX; ++c)
            CHECK(next[cpu][c] == 20 * 40);
        sys_close((int)fds[cpu]);
    }
    CHECK(unload() == 0);
    return 0;
}

// Poll is readable once a sub-buffer completes, not before; a flush
// completes a partial one.
int poll_turns_readable_on_a_completed_subbuf()
{
    CHECK(ready());
    CHECK(load("subbuf_size=1000 n_subbufs=8") == 0);
    // Every CPU but this one may write too: watch one CPU's file and
    // write from all.
    long fd = open_cpu(0);
    CHECK(fd >= 0);
    pollfd_user p = {(int)fd, 1 /* POLLIN */, 0};
    CHECK(sys(__NR_poll, L(&p), 1, 0) == 0);
    CHECK(ctl("write", "31 1") > 0); // 496 bytes: the sub-buffer is not full
    p.revents = 0;
    CHECK(sys(__NR_poll, L(&p), 1, 0) == 0);
    CHECK(ctl("write", "40 1") > 0); // past 1000 bytes
    p.revents = 0;
    CHECK(sys(__NR_poll, L(&p), 1, -1) == 1 && (p.revents & 1));
    // The finished sub-buffer's 62 records and the 9 written since.
    long len = drain(fd, data, sizeof(data));
    unsigned int counts[NR_CTX];
    CHECK(records_in_order(data, len, 0, nullptr, counts));
    CHECK(counts[0] == 71);
    // Read, but not finished: not readable until the flush finishes it,
    // and then nothing is delivered twice.
    p.revents = 0;
    CHECK(sys(__NR_poll, L(&p), 1, 0) == 0);
    CHECK(ctl("flush", "1") > 0);
    p.revents = 0;
    CHECK(sys(__NR_poll, L(&p), 1, 0) == 1);
    CHECK(drain(fd, data, sizeof(data)) == 0);
    sys_close((int)fd);
    CHECK(unload() == 0);
    return 0;
}

// A ring of four 1000-byte sub-buffers that recycles its oldest: a reader
// that falls a whole ring behind goes on with the oldest sub-buffer still
// held (number 13 of 16 finished ones: records 806 on) up to the last.
int a_lapped_reader_skips_to_the_oldest_held()
{
    CHECK(ready());
    CHECK(load("subbuf_size=1000 n_subbufs=4 overwrite=1") == 0);
    CHECK(ctl("write", "1000 1") > 0);
    for (int cpu = 0; cpu < ncpus(); ++cpu) {
        long fd = open_cpu(cpu);
        CHECK(fd >= 0);
        long len = drain(fd, data, sizeof(data));
        unsigned int first[NR_CTX] = {806, 0, 0}, counts[NR_CTX];
        CHECK(records_in_order(data, len, cpu, first, counts));
        CHECK(counts[0] == 1000 - 806);
        sys_close((int)fd);
    }
    CHECK(unload() == 0);
    return 0;
}

// Without recycling, a full ring drops records until it is read: the
// reader then sees the first n_subbufs sub-buffers and nothing after.
int a_full_ring_drops_until_read()
{
    CHECK(ready());
    CHECK(load("subbuf_size=1000 n_subbufs=4") == 0);
    CHECK(ctl("write", "1000 1") > 0);
    long fd = open_cpu(0);
    CHECK(fd >= 0);
    long len = drain(fd, data, sizeof(data));
    unsigned int counts[NR_CTX];
    CHECK(records_in_order(data, len, 0, nullptr, counts));
    CHECK(counts[0] == 4 * 62);
    sys_close((int)fd);
    CHECK(unload() == 0);
    return 0;
}

// 4 x 1000 bytes take one page: a mapping of exactly 4096 bytes works and
// shows the records, 8192 bytes fail with EINVAL.
int mmap_needs_exactly_the_buffer()
{
    CHECK(ready());
    CHECK(load("subbuf_size=1000 n_subbufs=4") == 0);
    char text[32];
    char path[128];
    join_into(path, sizeof(path), rdir, "alloc_size");
    CHECK(read_file(path, text, sizeof(text)) > 0);
    CHECK(streq(text, "4096\n"));
    CHECK(ctl("write", "3 1") > 0);
    long fd = open_cpu(0);
    CHECK(fd >= 0);
    void *big = sys_mmap(nullptr, 8192, PROT_READ, MAP_SHARED, (int)fd);
    CHECK((long)big == -EINVAL);
    void *map = sys_mmap(nullptr, 4096, PROT_READ, MAP_SHARED, (int)fd);
    CHECK((unsigned long)map < (unsigned long)-4096);
    unsigned int counts[NR_CTX];
    CHECK(records_in_order((const char *)map, 3 * 16, 0, nullptr, counts));
    CHECK(counts[0] == 3);
    CHECK(sys_munmap(map, 4096) == 0);
    sys_close((int)fd);
    CHECK(unload() == 0);
    return 0;
}

// splice moves the records into a pipe, without the padding.
int splice_into_a_pipe()
{
    CHECK(ready());
    CHECK(load("subbuf_size=1000 n_subbufs=8") == 0);
    CHECK(ctl("write", "100 1") > 0);
    CHECK(ctl("flush", "1") > 0);
    long fd = open_cpu(0);
    CHECK(fd >= 0);
    int pfd[2];
    CHECK(sys(__NR_pipe, L(pfd)) == 0);
    long total = 0;
    for (;;) {
        long n = sys(__NR_splice, fd, 0, pfd[1], 0, 4096, 2 /* non-blocking */);
        if (n <= 0) {
            CHECK(n == 0 || n == -EAGAIN);
            break;
        }
        long r = drain(pfd[0], data + total, n);
        CHECK(r == n);
        total += n;
    }
    CHECK(total == 100 * 16);
    unsigned int counts[NR_CTX];
    CHECK(records_in_order(data, total, 0, nullptr, counts));
    CHECK(counts[0] == 100);
    sys_close(pfd[0]);
    sys_close(pfd[1]);
    sys_close((int)fd);
    CHECK(unload() == 0);
    return 0;
}

// A record of the sub-buffer's size fits only an empty sub-buffer: after
// one small record it starts the next.  One byte more is never written and
// is reported when the channel closes.  Late set-up of files that exist
// is refused.  Files whose channel closed stay readable.
int big_records_late_setup_and_close()
{
    CHECK(ready());
    CHECK(load("subbuf_size=1000 n_subbufs=8") == 0);
    CHECK(ctl("late_setup", "1") == -EEXIST);
    long fds[8];
    int n = ncpus();
    for (int cpu = 0; cpu < n; ++cpu) {
        fds[cpu] = open_cpu(cpu);
        CHECK(fds[cpu] >= 0);
    }
    // The big records are written by this task: pin it to CPU 0.
    unsigned long mask = 1;
    CHECK(sys(__NR_sched_setaffinity, 0, sizeof(mask), L(&mask)) == 0);
    CHECK(ctl("write", "1 1") > 0);
    CHECK(ctl("big", "1000") > 0);
    CHECK(ctl("big", "1001") > 0);
    CHECK(ctl("flush", "1") > 0);
    long len = drain(fds[0], data, sizeof(data));
    CHECK(len == 16 + 1000);
    for (int i = 0; i < 1000; ++i)
        CHECK(data[16 + i] == (char)(i * 7 + 1));
    kmsg::mark();
    CHECK(ctl("close", "1") > 0);
    CHECK(kmsg::find("relay: one or more items not logged [item size (1001) > sub-buffer size (1000)]"));
    CHECK(ctl("flush", "1") == -ENODEV);
    // Nothing more to read, and no harm in asking.
    for (int cpu = 0; cpu < n; ++cpu) {
        CHECK(sys_read((int)fds[cpu], data, sizeof(data)) >= 0);
        pollfd_user p = {(int)fds[cpu], 1, 0};
        CHECK(sys(__NR_poll, L(&p), 1, 0) == 1 && (p.revents & 8 /* POLLERR */));
    }
    CHECK(unload() == 0);
    for (int cpu = 0; cpu < n; ++cpu) {
        CHECK(sys_read((int)fds[cpu], data, sizeof(data)) >= 0);
        sys_close((int)fds[cpu]);
    }
    return 0;
}

// A CPU that comes up after the channel opened gets its buffer and file
// from the CPU notifier, and writes there like the others.
int a_cpu_brought_up_later_gets_a_buffer()
{
    CHECK(ready());
    CHECK(sysfs_ready());
    int last = ncpus() - 1;
    if (last == 0)
        return 0; // one CPU: none can come up later
    char online[96], num[16];
    join_into(online, sizeof(online), "/tmp/sys/devices/system/cpu/cpu", utoa((unsigned long)last, num), "/online");
    CHECK(write_text_file(online, "0") > 0);
    CHECK(load("subbuf_size=1000 n_subbufs=8") == 0);
    CHECK(open_cpu(last) == -ENOENT);
    CHECK(write_text_file(online, "1") > 0);
    long fd = open_cpu(last);
    CHECK(fd >= 0);
    CHECK(ctl("write", "30") > 0);
    CHECK(ctl("flush", "1") > 0);
    long len = drain(fd, data, sizeof(data));
    unsigned int counts[NR_CTX];
    CHECK(records_in_order(data, len, last, nullptr, counts));
    for (int c = 0; c < NR_CTX; ++c)
        CHECK(counts[c] == 30);
    sys_close((int)fd);
    CHECK(unload() == 0);
    return 0;
}

} // namespace

CASES({"per_cpu_files_read_in_order", per_cpu_files_read_in_order},
      {"a_reader_that_keeps_up_loses_nothing", a_reader_that_keeps_up_loses_nothing},
      {"poll_turns_readable_on_a_completed_subbuf", poll_turns_readable_on_a_completed_subbuf},
      {"a_lapped_reader_skips_to_the_oldest_held", a_lapped_reader_skips_to_the_oldest_held},
      {"a_full_ring_drops_until_read", a_full_ring_drops_until_read},
      {"mmap_needs_exactly_the_buffer", mmap_needs_exactly_the_buffer},
      {"splice_into_a_pipe", splice_into_a_pipe},
      {"big_records_late_setup_and_close", big_records_late_setup_and_close},
      {"a_cpu_brought_up_later_gets_a_buffer", a_cpu_brought_up_later_gets_a_buffer})

// Hardware breakpoints from user space: breakpoint events opened with
// perf_event_open (write, read-write and execute watches that hit and
// sample, the refusals of bad lengths, alignments and kernel addresses,
// and the four-register limit), and the debug registers a tracer writes
// through the user area (hits that stop the tracee with SIGTRAP and name
// their slot in DR6, a refused DR7 that keeps the old one, exec clearing
// them, hits that go on while the tracee moves between CPUs).
#include "runtime/ulib.h"
#include "cpu_pin.h"

#include <uapi/tovix/hw_breakpoint.h>
#include <uapi/tovix/perf_event.h>
#include <uapi/tovix/ptrace.h>

namespace {

constexpr unsigned long kDr0 = 252, kDr6 = 276, kDr7 = 280;
constexpr unsigned long kOffIp = 48;
constexpr long kPage = 4096;

// Watched words, each alone in its cache line of the data segment.
alignas(64) volatile unsigned long watch_a;
alignas(64) volatile unsigned long watch_b;
alignas(64) volatile unsigned long watch_c[4];

// A function an execute breakpoint is planted in: returns 42.
extern "C" long hwbp_target(void);
__asm__(".pushsection .text\n"
        ".globl hwbp_target\n"
        "hwbp_target:\n"
        "    movl $42, %eax\n"
        "    ret\n"
        ".popsection\n");

long pt(long req, long pid, unsigned long addr = 0, unsigned long data = 0)
{
    return sys(__NR_ptrace, req, pid, (long)addr, (long)data);
}

long peek_user(long pid, unsigned long off, unsigned long *out)
{
    return pt(PTRACE_PEEKUSR, pid, off, (unsigned long)out);
}

long perf_open(perf_event_attr *attr, long pid, long cpu, long group = -1, unsigned long flags = 0)
{
    return sys(__NR_perf_event_open, L(attr), pid, cpu, group, (long)flags);
}

perf_event_attr bp_attr(unsigned type, const volatile void *addr, unsigned long len)
{
    perf_event_attr a;
    memset(&a, 0, sizeof(a));
    a.type = PERF_TYPE_BREAKPOINT;
    a.size = sizeof(a);
    a.bp_type = type;
    a.bp_addr = (unsigned long)addr;
    a.bp_len = len;
    a.exclude_kernel = 1;
    return a;
}

unsigned long long read_count(long fd)
{
    unsigned long long v = ~0ull;
    if (sys_read((int)fd, &v, sizeof(v)) != (long)sizeof(v))
        return ~0ull;
    return v;
}

// The first record of a mapped ring, with its sample fields
// IP | TID | ADDR in that order.
struct sample_view {
    perf_event_header header;
    unsigned long long ip;
    unsigned pid, tid;
    unsigned long long addr;
};

int first_sample(const perf_event_mmap_page *page, sample_view *out)
{
    unsigned long long head = page->data_head;
    __asm__ __volatile__("" ::: "memory");
    if (head < sizeof(sample_view))
        return -1;
    const char *data = reinterpret_cast<const char *>(page) + kPage;
    memcpy(out, data, sizeof(*out));
    return 0;
}

// One kind of watch, opened on this task with period 1: one access is
// one hit and one sample naming the watched address.
struct kind_row {
    const char *name;
    unsigned type;
    unsigned long len;
    int access; // 0 write, 1 read, 2 execute
};

int hit_one(const kind_row &r)
{
    const volatile void *addr = r.access == 2 ? reinterpret_cast<const void *>(hwbp_target) : (const void *)&watch_a;
    perf_event_attr a = bp_attr(r.type, addr, r.len);
    a.sample_period = 1;
    a.sample_type = PERF_SAMPLE_IP | PERF_SAMPLE_TID | PERF_SAMPLE_ADDR;
    a.disabled = 1;
    long fd = perf_open(&a, 0, -1);
    CHECK(fd >= 0);
    void *ring = sys_mmap(nullptr, 2 * kPage, PROT_READ | PROT_WRITE, MAP_SHARED, (int)fd, 0);
    CHECK((long)ring > 0 || (long)ring < -4095);
    CHECK(sys(__NR_ioctl, fd, PERF_EVENT_IOC_ENABLE, 0) == 0);
    unsigned long sink = 0;
    if (r.access == 0)
        watch_a = 7;
    else if (r.access == 1)
        sink = watch_a;
    else
        sink = (unsigned long)hwbp_target();
    CHECK(sys(__NR_ioctl, fd, PERF_EVENT_IOC_DISABLE, 0) == 0);
    (void)sink;

    CHECK(read_count(fd) == 1);
    sample_view s;
    CHECK(first_sample(static_cast<const perf_event_mmap_page *>(ring), &s) == 0);
    CHECK(s.header.type == PERF_RECORD_SAMPLE);
    CHECK(s.header.size == sizeof(sample_view));
    CHECK(s.addr == (unsigned long)addr);
    CHECK(s.pid == (unsigned)sys_getpid() && s.tid == (unsigned)sys_gettid());
    // An execute breakpoint stops before the instruction; a data watch
    // after the access, somewhere in this function.
    if (r.access == 2)
        CHECK(s.ip == (unsigned long)hwbp_target);
    else
        CHECK(s.ip > (unsigned long)hit_one && s.ip < (unsigned long)hit_one + 4096);
    sys_munmap(ring, 2 * kPage);
    sys_close((int)fd);
    return 0;
}

int test_kinds_hit()
{
    const kind_row rows[] = {
        {"write", HW_BREAKPOINT_W, HW_BREAKPOINT_LEN_4, 0},
        {"read-write on a read", HW_BREAKPOINT_RW, HW_BREAKPOINT_LEN_4, 1},
        {"read-write on a write", HW_BREAKPOINT_RW, HW_BREAKPOINT_LEN_1, 0},
        {"execute", HW_BREAKPOINT_X, HW_BREAKPOINT_LEN_4, 2},
    };
    for (const kind_row &r : rows) {
        int rc = hit_one(r);
        if (rc) {
            print(r.name);
            print(": failed\n");
            return rc;
        }
    }
    return 0;
}

// A write watch does not count reads, and an access outside the watched
// bytes is no hit.
int test_misses()
{
    perf_event_attr a = bp_attr(HW_BREAKPOINT_W, &watch_b, HW_BREAKPOINT_LEN_2);
    long fd = perf_open(&a, 0, -1);
    CHECK(fd >= 0);
    unsigned long sink = watch_b;
    volatile unsigned char *bytes = reinterpret_cast<volatile unsigned char *>(const_cast<unsigned long *>(&watch_b));
    bytes[2] = 1;
    bytes[3] = 1;
    CHECK(read_count(fd) == 0);
    bytes[1] = 1;
    CHECK(read_count(fd) == 1);
    (void)sink;
    sys_close((int)fd);
    return 0;
}

int refusals()
{
    struct row {
        unsigned type;
        unsigned long addr;
        unsigned long len;
        bool exclude_kernel;
        long ret;
    } rows[] = {
        {HW_BREAKPOINT_W, (unsigned long)&watch_c[0], 3, true, -EINVAL},
        {HW_BREAKPOINT_W, (unsigned long)&watch_c[0], 8, true, -EINVAL},
        {HW_BREAKPOINT_X, (unsigned long)hwbp_target, 1, true, -EINVAL},
        {HW_BREAKPOINT_W, (unsigned long)&watch_c[0] + 1, 4, true, -EINVAL},
        {HW_BREAKPOINT_W, (unsigned long)&watch_c[0] + 2, 4, true, -EINVAL},
        {HW_BREAKPOINT_RW, (unsigned long)&watch_c[0] + 1, 2, true, -EINVAL},
        {HW_BREAKPOINT_R, (unsigned long)&watch_c[0], 4, true, -EINVAL},
        {HW_BREAKPOINT_EMPTY, (unsigned long)&watch_c[0], 4, true, -EINVAL},
        {HW_BREAKPOINT_INVALID, (unsigned long)&watch_c[0], 4, true, -EINVAL},
        {HW_BREAKPOINT_W | HW_BREAKPOINT_X, (unsigned long)&watch_c[0], 4, true, -EINVAL},
        // A kernel watch that leaves the kernel out watches nothing.
        {HW_BREAKPOINT_W, 0xc0100000, 4, true, -EINVAL},
        {HW_BREAKPOINT_W, 0xfffffffc, 4, true, -EINVAL},
        // Fine: any address for execute, odd bytes for length 1.
        {HW_BREAKPOINT_X, (unsigned long)hwbp_target + 1, 4, true, 0},
        {HW_BREAKPOINT_W, (unsigned long)&watch_c[0] + 3, 1, true, 0},
        {HW_BREAKPOINT_RW, 0xbffffffc, 4, true, 0},
    };
    for (const row &r : rows) {
        perf_event_attr a = bp_attr(r.type, (const void *)r.addr, r.len);
        a.exclude_kernel = r.exclude_kernel;
        long fd = perf_open(&a, 0, -1);
        if (r.ret == 0) {
            CHECK(fd >= 0);
            sys_close((int)fd);
        } else {
            if (fd != r.ret)
                print_num("refusal row got", fd);
            CHECK(fd == r.ret);
        }
    }
    // No branch stacks from breakpoints.
    perf_event_attr a = bp_attr(HW_BREAKPOINT_W, &watch_c[0], 4);
    a.sample_period = 1;
    a.sample_type = PERF_SAMPLE_BRANCH_STACK;
    a.branch_sample_type = PERF_SAMPLE_BRANCH_ANY;
    CHECK(perf_open(&a, 0, -1) == -EOPNOTSUPP);
    return 0;
}

int test_refusals() { return refusals(); }

// The kernel's addresses: an unprivileged user may not watch them; root
// may (counting kernel accesses).
int kernel_watch_as_user(void *)
{
    if (sys(__NR_setresuid, 1000, 1000, 1000) != 0)
        return 90;
    perf_event_attr a = bp_attr(HW_BREAKPOINT_W, (const void *)0xc0100000, 4);
    a.exclude_kernel = 0;
    CHECK(perf_open(&a, 0, -1) == -EPERM);
    // The user's own addresses stay open to it.
    a = bp_attr(HW_BREAKPOINT_W, &watch_c[0], 4);
    long fd = perf_open(&a, 0, -1);
    CHECK(fd >= 0);
    sys_close((int)fd);
    return refusals();
}

int test_kernel_addresses()
{
    CHECK(in_child(kernel_watch_as_user) == 0);
    perf_event_attr a = bp_attr(HW_BREAKPOINT_W, (const void *)0xc0100000, 4);
    a.exclude_kernel = 0;
    long fd = perf_open(&a, 0, -1);
    CHECK(fd >= 0);
    sys_close((int)fd);
    return 0;
}

// Four registers: a task's fifth breakpoint has no room, wherever it
// would run; a closed one makes room again.  A CPU's breakpoint has none
// either while a task that may run there holds four.
int test_fifth_is_refused()
{
    long fds[4];
    for (int i = 0; i < 4; i++) {
        perf_event_attr a = bp_attr(HW_BREAKPOINT_W, &watch_c[i], 4);
        fds[i] = perf_open(&a, 0, -1);
        CHECK(fds[i] >= 0);
    }
    perf_event_attr a = bp_attr(HW_BREAKPOINT_RW, &watch_a, 4);
    CHECK(perf_open(&a, 0, -1) == -ENOSPC);
    // Bound to a CPU, the task's fifth still has no room on that CPU.
    CHECK(perf_open(&a, 0, 0) == -ENOSPC);
    // Nor a CPU-wide one where this task may run.
    CHECK(perf_open(&a, -1, 0) == -ENOSPC);

    // All four hit, each on its own word.
    for (int i = 0; i < 4; i++)
        watch_c[i] = (unsigned long)i;
    for (int i = 0; i < 4; i++)
        CHECK(read_count(fds[i]) == 1);

    sys_close((int)fds[2]);
    long fd = perf_open(&a, 0, -1);
    CHECK(fd >= 0);
    CHECK(perf_open(&a, 0, -1) == -ENOSPC);
    sys_close((int)fd);
    for (int i = 0; i < 4; i++)
        if (i != 2)
            sys_close((int)fds[i]);
    // Everything released: four fit again.
    for (int i = 0; i < 4; i++) {
        perf_event_attr b = bp_attr(HW_BREAKPOINT_W, &watch_c[i], 4);
        fds[i] = perf_open(&b, 0, -1);
        CHECK(fds[i] >= 0);
    }
    for (int i = 0; i < 4; i++)
        sys_close((int)fds[i]);
    return 0;
}

// ---- Through ptrace.

int stop_sig(int st) { return (st >> 8) & 0xffff; }
bool stopped(int st) { return (st & 0xff) == 0x7f; }

int wait_for(long pid)
{
    int st = -1;
    if (sys_wait4((int)pid, &st, 0) != pid)
        return -1;
    return st;
}

// DR7 for slot i: local enable and the control nibble (R/W | LEN << 2).
unsigned long dr7_slot(int i, unsigned rw, unsigned len_code)
{
    return (1ul << (2 * i)) | ((unsigned long)(rw | len_code << 2) << (16 + 4 * i));
}
constexpr unsigned kRwWrite = 1, kRwAccess = 3, kRwExec = 0;
constexpr unsigned kLen1 = 0, kLen2 = 1, kLen4 = 3;

long traced(int (*fn)())
{
    long pid = sys_fork();
    if (pid == 0) {
        if (pt(PTRACE_TRACEME, 0) != 0)
            sys_exit(200);
        sys_kill((int)sys_getpid(), SIGSTOP);
        sys_exit(fn());
    }
    return pid;
}

// Expects the tracee's next stop to be a breakpoint's SIGTRAP in slot
// `slot`; returns false (and says what came) otherwise.
bool trapped_in_slot(long pid, int slot)
{
    int st = wait_for(pid);
    if (!stopped(st) || stop_sig(st) != SIGTRAP) {
        print_num("expected a SIGTRAP stop, got status", st);
        return false;
    }
    unsigned long dr6 = 0;
    if (peek_user(pid, kDr6, &dr6) != 0)
        return false;
    if ((dr6 & 0xf) != (1ul << slot)) {
        print_num("DR6 after the hit", (long)dr6);
        return false;
    }
    return true;
}

int writer_child()
{
    watch_a = 1;
    watch_b = 2;
    return 0;
}

int test_ptrace_write_watch()
{
    long pid = traced(writer_child);
    CHECK(stopped(wait_for(pid)));
    CHECK(pt(PTRACE_POKEUSR, pid, kDr0 + 2 * 4, (unsigned long)&watch_b) == 0);
    unsigned long dr7 = dr7_slot(2, kRwWrite, kLen4);
    CHECK(pt(PTRACE_POKEUSR, pid, kDr7, dr7) == 0);
    unsigned long v = 0;
    CHECK(peek_user(pid, kDr7, &v) == 0 && v == dr7);
    CHECK(peek_user(pid, kDr0 + 2 * 4, &v) == 0 && v == (unsigned long)&watch_b);
    CHECK(pt(PTRACE_CONT, pid, 0, 0) == 0);
    // The write to watch_a passes; the one to watch_b stops it.
    CHECK(trapped_in_slot(pid, 2));
    CHECK(pt(PTRACE_CONT, pid, 0, 0) == 0);
    CHECK(exited_with(wait_for(pid), 0));
    return 0;
}

int exec_child()
{
    return (int)hwbp_target() == 42 ? 0 : 1;
}

// DR0 and then DR7 = 1: slot 0 becomes an execute breakpoint (nibble 0);
// the tracee stops before the instruction and runs on when continued.
int test_ptrace_execute()
{
    long pid = traced(exec_child);
    CHECK(stopped(wait_for(pid)));
    CHECK(pt(PTRACE_POKEUSR, pid, kDr0, (unsigned long)hwbp_target) == 0);
    CHECK(pt(PTRACE_POKEUSR, pid, kDr7, 0x1) == 0);
    unsigned long v = 0;
    CHECK(peek_user(pid, kDr7, &v) == 0 && v == 0x1);
    CHECK(pt(PTRACE_CONT, pid, 0, 0) == 0);
    CHECK(trapped_in_slot(pid, 0));
    CHECK(peek_user(pid, kOffIp, &v) == 0 && v == (unsigned long)hwbp_target);
    CHECK(pt(PTRACE_CONT, pid, 0, 0) == 0);
    CHECK(exited_with(wait_for(pid), 0));
    return 0;
}

int refused_child()
{
    watch_a = 3;
    return 0;
}

// A DR7 the breakpoint layer refuses in one slot changes no slot: the
// old DR7 reads back and its breakpoint still hits.  Kernel addresses
// and the unusable DR4/DR5 are refused.
int test_ptrace_refused_dr7_keeps_old()
{
    long pid = traced(refused_child);
    CHECK(stopped(wait_for(pid)));
    CHECK(pt(PTRACE_POKEUSR, pid, kDr0, (unsigned long)&watch_a) == 0);
    unsigned long good = dr7_slot(0, kRwWrite, kLen4);
    CHECK(pt(PTRACE_POKEUSR, pid, kDr7, good) == 0);
    // A one-byte slot may sit anywhere; four bytes there are misaligned.
    CHECK(pt(PTRACE_POKEUSR, pid, kDr0 + 4, (unsigned long)&watch_b + 1) == 0);
    const unsigned long bad[] = {
        good | dr7_slot(1, kRwWrite, kLen4),
        good | dr7_slot(1, kRwAccess, kLen2),
        dr7_slot(1, kRwExec, kLen4), // execute needs the one-byte code
        good | dr7_slot(1, 2, kLen1),  // I/O breakpoints do not exist
    };
    for (unsigned long d : bad) {
        CHECK(pt(PTRACE_POKEUSR, pid, kDr7, d) == -EINVAL);
        unsigned long v = 0;
        CHECK(peek_user(pid, kDr7, &v) == 0 && v == good);
    }
    CHECK(pt(PTRACE_POKEUSR, pid, kDr0 + 3 * 4, 0xc0100000) == -EINVAL);
    CHECK(pt(PTRACE_POKEUSR, pid, kDr0 + 4 * 4, 0) == -EIO);
    CHECK(pt(PTRACE_CONT, pid, 0, 0) == 0);
    CHECK(trapped_in_slot(pid, 0));
    CHECK(pt(PTRACE_CONT, pid, 0, 0) == 0);
    CHECK(exited_with(wait_for(pid), 0));
    return 0;
}

const char *self_path = "/bin/t_hwbp";

int exec_self_child()
{
    const char *argv[] = {self_path, "after_exec", nullptr};
    const char *envp[] = {nullptr};
    sys_execve(argv[0], argv, envp);
    return 99;
}

// The new image writes the word the old one was watched at; nothing
// stops it, as exec dropped the breakpoints.
int after_exec()
{
    watch_a = 5;
    return 0;
}

int test_exec_clears()
{
    long pid = traced(exec_self_child);
    CHECK(stopped(wait_for(pid)));
    CHECK(pt(PTRACE_POKEUSR, pid, kDr0, (unsigned long)&watch_a) == 0);
    CHECK(pt(PTRACE_POKEUSR, pid, kDr7, dr7_slot(0, kRwWrite, kLen4)) == 0);
    CHECK(pt(PTRACE_POKEUSR, pid, kDr6, 0x1) == 0);
    CHECK(pt(PTRACE_CONT, pid, 0, 0) == 0);
    // The exec's own SIGTRAP.
    int st = wait_for(pid);
    CHECK(stopped(st) && stop_sig(st) == SIGTRAP);
    unsigned long v = 1;
    CHECK(peek_user(pid, kDr0, &v) == 0 && v == 0);
    CHECK(peek_user(pid, kDr7, &v) == 0 && v == 0);
    CHECK(peek_user(pid, kDr6, &v) == 0 && v == 0);
    CHECK(pt(PTRACE_CONT, pid, 0, 0) == 0);
    CHECK(exited_with(wait_for(pid), 0));
    return 0;
}

// Forks a child that writes the word its parent's tracer watches.
int forker_child()
{
    long c = sys_fork();
    if (c == 0) {
        watch_a = 9;
        sys_exit(0);
    }
    int st = -1;
    return sys_wait4((int)c, &st, 0) == c && exited_with(st, 0) ? 0 : 1;
}

// A tracer's breakpoints stay with the task it set them on: the tracee's
// forked child reads DR0 and DR7 empty and writes the word untrapped.
int test_fork_leaves_child_clear()
{
    long pid = traced(forker_child);
    CHECK(stopped(wait_for(pid)));
    CHECK(pt(PTRACE_POKEUSR, pid, kDr0, (unsigned long)&watch_a) == 0);
    CHECK(pt(PTRACE_POKEUSR, pid, kDr7, dr7_slot(0, kRwWrite, kLen4)) == 0);
    CHECK(pt(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACEFORK) == 0);
    CHECK(pt(PTRACE_CONT, pid, 0, 0) == 0);
    int st = wait_for(pid);
    CHECK(stopped(st) && stop_sig(st) == (SIGTRAP | PTRACE_EVENT_FORK << 8));
    unsigned long child = 0;
    CHECK(pt(PTRACE_GETEVENTMSG, pid, 0, (unsigned long)&child) == 0 && child > 0);
    int cst = -1;
    CHECK(sys_wait4((int)child, &cst, __WALL) == (long)child && stopped(cst));
    unsigned long v = 1;
    CHECK(peek_user((long)child, kDr7, &v) == 0 && v == 0);
    CHECK(peek_user((long)child, kDr0, &v) == 0 && v == 0);
    CHECK(peek_user(pid, kDr7, &v) == 0 && v == dr7_slot(0, kRwWrite, kLen4));
    CHECK(pt(PTRACE_CONT, (long)child, 0, 0) == 0);
    CHECK(sys_wait4((int)child, &cst, __WALL) == (long)child && exited_with(cst, 0));
    // The tracee stops once more for its child's SIGCHLD; no breakpoint
    // stop may come between.
    CHECK(pt(PTRACE_CONT, pid, 0, 0) == 0);
    st = wait_for(pid);
    if (stopped(st)) {
        CHECK(stop_sig(st) == SIGCHLD);
        CHECK(pt(PTRACE_CONT, pid, 0, 0) == 0);
        st = wait_for(pid);
    }
    CHECK(exited_with(st, 0));
    return 0;
}

constexpr int kRounds = 12;

// Writes the watched word once on each of its CPUs in turn.
int mover_child()
{
    int cpus[32];
    int n = online_cpus(cpus);
    for (int i = 0; i < kRounds; i++) {
        if (n > 1 && !pin_to(cpus[i % n]))
            return 10;
        watch_c[1] = (unsigned long)i;
    }
    return 0;
}

// The tracee's breakpoint follows it from CPU to CPU: every write stops.
int test_hits_follow_the_task()
{
    long pid = traced(mover_child);
    CHECK(stopped(wait_for(pid)));
    CHECK(pt(PTRACE_POKEUSR, pid, kDr0 + 4, (unsigned long)&watch_c[1]) == 0);
    CHECK(pt(PTRACE_POKEUSR, pid, kDr7, dr7_slot(1, kRwWrite, kLen4)) == 0);
    for (int i = 0; i < kRounds; i++) {
        CHECK(pt(PTRACE_CONT, pid, 0, 0) == 0);
        CHECK(trapped_in_slot(pid, 1));
        // The virtual DR6 is the tracer's to clear.
        CHECK(pt(PTRACE_POKEUSR, pid, kDr6, 0) == 0);
    }
    CHECK(pt(PTRACE_CONT, pid, 0, 0) == 0);
    CHECK(exited_with(wait_for(pid), 0));
    return 0;
}

// The same through perf_event_open: one counter on this task counts every
// write whichever CPU it runs on.
int test_event_follows_the_task()
{
    perf_event_attr a = bp_attr(HW_BREAKPOINT_W, &watch_c[3], 4);
    long fd = perf_open(&a, 0, -1);
    CHECK(fd >= 0);
    int cpus[32];
    int n = online_cpus(cpus);
    for (int i = 0; i < kRounds; i++) {
        if (n > 1)
            CHECK(pin_to(cpus[i % n]));
        watch_c[3] = (unsigned long)i;
    }
    CHECK(read_count(fd) == kRounds);
    sys_close((int)fd);
    return 0;
}

} // namespace

CASES({"kinds_hit", test_kinds_hit}, {"misses", test_misses}, {"refusals", test_refusals},
      {"kernel_addresses", test_kernel_addresses}, {"fifth_is_refused", test_fifth_is_refused},
      {"ptrace_write_watch", test_ptrace_write_watch}, {"ptrace_execute", test_ptrace_execute},
      {"ptrace_refused_dr7_keeps_old", test_ptrace_refused_dr7_keeps_old}, {"exec_clears", test_exec_clears},
      {"fork_leaves_child_clear", test_fork_leaves_child_clear},
      {"after_exec", after_exec}, {"hits_follow_the_task", test_hits_follow_the_task},
      {"event_follows_the_task", test_event_follows_the_task})

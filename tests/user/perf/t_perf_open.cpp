// perf_event_open and the event file from user space: the attribute's size
// and bit rules, the types no PMU takes here, argument errors and that a
// failed open leaves nothing behind; counting with the software and clock
// events; group reads; every ioctl; inheritance over three generations,
// enable_on_exec and prctl; the paranoid levels as uid 1000; cgroup-mode
// events; per-CPU events, events of a task running elsewhere, and an
// offline CPU.
//
// Counts are compared with what the case itself caused (pages it touched,
// round trips it made), never with the clock: a slow host changes times,
// not counts.
#include "cgroup_mount.h"
#include "cpu_pin.h"
#include "t_perf.h"

#include <uapi/tovix/prctl.h>

namespace {

constexpr long kAttrBadAddr = 0xC0000000; // kernel space: no user access

long next_free_fd()
{
    long fd = sys(__NR_dup, 0);
    if (fd >= 0)
        sys_close((int)fd);
    return fd;
}

// Entries of /proc/self/fd.
int open_fd_count()
{
    long dir = sys_open("/proc/self/fd", O_RDONLY | O_DIRECTORY);
    if (dir < 0)
        return -1;
    static char buf[4096];
    int count = 0;
    for (;;) {
        long n = sys(__NR_getdents64, dir, L(buf), sizeof buf);
        if (n <= 0)
            break;
        for (long off = 0; off < n;) {
            unsigned short reclen = *(unsigned short *)(buf + off + 16);
            const char *name = buf + off + 19;
            if (name[0] != '.')
                count++;
            off += reclen;
        }
    }
    sys_close((int)dir);
    return count - 1; // the directory's own descriptor
}

long set_paranoid(long level) { return write_number_file("/proc/sys/kernel/perf_event_paranoid", level); }

bool become_user_1000() { return sys(__NR_setresgid, 1000, 1000, 1000) == 0 && sys(__NR_setresuid, 1000, 1000, 1000) == 0; }

// ---- open: the attribute record

// size as the caller claims it; the bytes past the known 96 are zero
// unless tail_byte is set (it goes at offset 96).
struct size_row {
    unsigned size;
    unsigned char tail_byte;
    long expect; // 0: opens
};

const size_row size_rows[] = {
    {0, 0, 0},       {64, 0, 0},       {96, 0, 0},     {100, 0, 0},    {4096, 0, 0},
    {100, 1, -E2BIG}, {63, 0, -E2BIG}, {32, 0, -E2BIG}, {4097, 0, -E2BIG}, {0x80000000u, 0, -E2BIG},
};

int attr_sizes()
{
    static unsigned char buf[8192];
    for (const size_row &row : size_rows) {
        memset(buf, 0, sizeof buf);
        perf_event_attr a = sw_attr(PERF_COUNT_SW_TASK_CLOCK);
        a.size = row.size;
        memcpy(buf, &a, sizeof a);
        buf[96] = row.tail_byte;
        long fd = perf_open((perf_event_attr *)buf, 0, -1);
        if (row.expect == 0) {
            CHECK(fd >= 0);
            sys_close((int)fd);
            // A good size is left as the caller wrote it.
            CHECK(((perf_event_attr *)buf)->size == row.size);
        } else {
            CHECK(fd == row.expect);
            CHECK(((perf_event_attr *)buf)->size == PERF_ATTR_SIZE_VER3);
        }
    }

    // The first 64 bytes must be there: a record at a kernel address, or
    // one whose first version runs into an unmapped page, faults.
    CHECK(perf_open((perf_event_attr *)kAttrBadAddr, 0, -1) == -EFAULT);
    char *page = (char *)sys_mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    CHECK((unsigned long)page < 0xfffff000ul);
    CHECK(sys_munmap(page + 4096, 4096) == 0);
    perf_event_attr a = sw_attr(PERF_COUNT_SW_TASK_CLOCK);
    a.size = 64;
    memcpy(page + 4096 - 32, &a, 32);
    CHECK(perf_open((perf_event_attr *)(page + 4096 - 32), 0, -1) == -EFAULT);
    // A claimed size past the end of the mapping faults too.
    memcpy(page + 4096 - 96, &a, 96);
    ((perf_event_attr *)(page + 4096 - 96))->size = 200;
    CHECK(perf_open((perf_event_attr *)(page + 4096 - 96), 0, -1) == -EFAULT);
    return 0;
}

// One field change of a task-clock record, and what open answers.
struct bits_row {
    const char *what;
    void (*set)(perf_event_attr &a);
    long expect;
};

const bits_row bits_rows[] = {
    {"reserved flag bit 25", [](perf_event_attr &a) { a.__reserved_1 = 1; }, -EINVAL},
    {"reserved flag bit 63", [](perf_event_attr &a) { a.__reserved_1 = 1ULL << 38; }, -EINVAL},
    {"sample_type bit 18", [](perf_event_attr &a) { a.sample_type = PERF_SAMPLE_MAX; }, -EINVAL},
    {"sample_type bit 40", [](perf_event_attr &a) { a.sample_type = 1ULL << 40; }, -EINVAL},
    {"read_format bit 4", [](perf_event_attr &a) { a.read_format = PERF_FORMAT_MAX; }, -EINVAL},
    {"every known sample bit", [](perf_event_attr &a) { a.sample_type = PERF_SAMPLE_IP | PERF_SAMPLE_TID | PERF_SAMPLE_TIME | PERF_SAMPLE_ID | PERF_SAMPLE_CPU | PERF_SAMPLE_PERIOD; a.sample_period = 100000; }, 0},
    {"every known read bit", [](perf_event_attr &a) { a.read_format = PERF_FORMAT_MAX - 1; }, 0},
    {"period with bit 63", [](perf_event_attr &a) { a.sample_period = 1ULL << 63; }, -EINVAL},
    {"frequency above the maximum", [](perf_event_attr &a) { a.freq = 1; a.sample_freq = 1ULL << 40; }, -EINVAL},
    {"stack dump 65528", [](perf_event_attr &a) { a.sample_type = PERF_SAMPLE_STACK_USER; a.sample_stack_user = 65528; a.sample_period = 100000; }, 0},
    {"stack dump 65535", [](perf_event_attr &a) { a.sample_type = PERF_SAMPLE_STACK_USER; a.sample_stack_user = 65535; a.sample_period = 100000; }, -EINVAL},
    {"stack dump 12", [](perf_event_attr &a) { a.sample_type = PERF_SAMPLE_STACK_USER; a.sample_stack_user = 12; a.sample_period = 100000; }, -EINVAL},
    {"user registers, empty mask", [](perf_event_attr &a) { a.sample_type = PERF_SAMPLE_REGS_USER; a.sample_period = 100000; }, -EINVAL},
    {"user registers, bit 16", [](perf_event_attr &a) { a.sample_type = PERF_SAMPLE_REGS_USER; a.sample_regs_user = 1ULL << 16; a.sample_period = 100000; }, -EINVAL},
    {"user registers, the 16 of x86-32", [](perf_event_attr &a) { a.sample_type = PERF_SAMPLE_REGS_USER; a.sample_regs_user = 0xffff; a.sample_period = 100000; }, 0},
    {"branch sample, privilege bits only", [](perf_event_attr &a) { a.sample_type = PERF_SAMPLE_BRANCH_STACK; a.branch_sample_type = PERF_SAMPLE_BRANCH_USER; a.sample_period = 1; }, -EINVAL},
    {"branch sample, bit 11", [](perf_event_attr &a) { a.sample_type = PERF_SAMPLE_BRANCH_STACK; a.branch_sample_type = PERF_SAMPLE_BRANCH_ANY | PERF_SAMPLE_BRANCH_MAX; a.sample_period = 1; }, -EINVAL},
    {"branch sample of a software event", [](perf_event_attr &a) { a.sample_type = PERF_SAMPLE_BRANCH_STACK; a.branch_sample_type = PERF_SAMPLE_BRANCH_ANY; a.sample_period = 1; }, -EOPNOTSUPP},
};

int attr_bits()
{
    for (const bits_row &row : bits_rows) {
        perf_event_attr a = sw_attr(PERF_COUNT_SW_TASK_CLOCK);
        row.set(a);
        long fd = perf_open(&a, 0, -1);
        bool ok = row.expect == 0 ? fd >= 0 : fd == row.expect;
        if (!ok) {
            print(row.what);
            print_num(": open gave", fd);
        }
        CHECK(ok);
        if (fd >= 0)
            sys_close((int)fd);
    }
    // The same branch sample on the page-fault counter of the software PMU.
    perf_event_attr a = sw_attr(PERF_COUNT_SW_PAGE_FAULTS);
    a.sample_type = PERF_SAMPLE_BRANCH_STACK;
    a.branch_sample_type = PERF_SAMPLE_BRANCH_ANY_CALL;
    a.sample_period = 1;
    CHECK(perf_open(&a, 0, -1) == -EOPNOTSUPP);
    return 0;
}

// Under the emulator no "cpu" PMU exists, and there is no tracepoint PMU:
// these types find no taker.
struct type_row {
    unsigned type;
    unsigned long long config;
    long expect;
};

const type_row type_rows[] = {
    {PERF_TYPE_HARDWARE, PERF_COUNT_HW_CPU_CYCLES, -ENOENT},
    {PERF_TYPE_HARDWARE, PERF_COUNT_HW_INSTRUCTIONS, -ENOENT},
    {PERF_TYPE_TRACEPOINT, 1, -ENOENT},
    {PERF_TYPE_HW_CACHE, PERF_COUNT_HW_CACHE_L1D, -ENOENT},
    {PERF_TYPE_RAW, 0x3c, -ENOENT},
    {PERF_TYPE_SOFTWARE, PERF_COUNT_SW_MAX, -ENOENT},
    {PERF_TYPE_SOFTWARE, 1000, -ENOENT},
    {4000, 0, -ENOENT}, // a dynamic type nobody registered
    {PERF_TYPE_SOFTWARE, PERF_COUNT_SW_CPU_CLOCK, 0},
    {PERF_TYPE_SOFTWARE, PERF_COUNT_SW_TASK_CLOCK, 0},
    {PERF_TYPE_SOFTWARE, PERF_COUNT_SW_PAGE_FAULTS, 0},
    {PERF_TYPE_SOFTWARE, PERF_COUNT_SW_CONTEXT_SWITCHES, 0},
    {PERF_TYPE_SOFTWARE, PERF_COUNT_SW_CPU_MIGRATIONS, 0},
    {PERF_TYPE_SOFTWARE, PERF_COUNT_SW_PAGE_FAULTS_MIN, 0},
    {PERF_TYPE_SOFTWARE, PERF_COUNT_SW_PAGE_FAULTS_MAJ, 0},
    {PERF_TYPE_SOFTWARE, PERF_COUNT_SW_ALIGNMENT_FAULTS, 0},
    {PERF_TYPE_SOFTWARE, PERF_COUNT_SW_EMULATION_FAULTS, 0},
    {PERF_TYPE_SOFTWARE, PERF_COUNT_SW_DUMMY, 0},
};

int event_types()
{
    for (const type_row &row : type_rows) {
        perf_event_attr a = perf_attr(row.type, row.config);
        long fd = perf_open(&a, 0, -1);
        bool ok = row.expect == 0 ? fd >= 0 : fd == row.expect;
        if (!ok) {
            print_num("type", row.type);
            print_num(" config", (long)row.config);
            print_num(" open gave", fd);
        }
        CHECK(ok);
        if (fd >= 0)
            sys_close((int)fd);
    }
    return 0;
}

// ---- open: the other arguments

long open_with_group(long group, unsigned long flags, void (*set)(perf_event_attr &a) = nullptr)
{
    perf_event_attr a = sw_attr(PERF_COUNT_SW_CPU_CLOCK);
    if (set)
        set(a);
    return perf_open(&a, 0, -1, group, flags);
}

int open_arguments()
{
    perf_event_attr a = sw_attr(PERF_COUNT_SW_TASK_CLOCK);
    // Neither a task nor a CPU.
    CHECK(perf_open(&a, -1, -1) == -EINVAL);
    // No such CPU.
    CHECK(perf_open(&a, 0, 64) == -EINVAL);
    CHECK(perf_open(&a, 0, -2) == -EINVAL);
    // No such task.
    CHECK(perf_open(&a, 0x7ffffff0, -1) == -ESRCH);
    // Flags beyond the four.
    CHECK(perf_open(&a, 0, -1, -1, 0x10) == -EINVAL);
    CHECK(perf_open(&a, 0, -1, -1, 0x80000000ul) == -EINVAL);
    // Cgroup mode needs both a cgroup and a CPU.
    CHECK(perf_open(&a, -1, 0, -1, PERF_FLAG_PID_CGROUP) == -EINVAL);
    CHECK(perf_open(&a, 0, -1, -1, PERF_FLAG_PID_CGROUP) == -EINVAL);
    // A group descriptor that is not an event, or not open.
    long null_fd = sys_open("/dev/null", O_RDWR);
    CHECK(null_fd >= 0);
    CHECK(perf_open(&a, 0, -1, null_fd) == -EBADF);
    CHECK(perf_open(&a, 0, -1, 999) == -EBADF);
    // A cgroup descriptor that is not a cgroup directory.
    long not_cgroup = perf_open(&a, null_fd, 0, -1, PERF_FLAG_PID_CGROUP);
    if (not_cgroup >= 0)
        sys_close((int)not_cgroup);
    CHECK(not_cgroup < 0);
    sys_close((int)null_fd);

    long leader = perf_open(&a, 0, -1);
    CHECK(leader >= 0);
    // Members may not demand the PMU for themselves.
    CHECK(open_with_group(leader, 0, [](perf_event_attr &m) { m.pinned = 1; }) == -EINVAL);
    CHECK(open_with_group(leader, 0, [](perf_event_attr &m) { m.exclusive = 1; }) == -EINVAL);
    // A group is inherited whole or not at all.
    CHECK(open_with_group(leader, 0, [](perf_event_attr &m) { m.inherit = 1; }) == -EINVAL);
    // Only a leader leads.
    long member = open_with_group(leader, 0);
    CHECK(member >= 0);
    CHECK(open_with_group(member, 0) == -EINVAL);
    // Without a group, or with output only, any event does.
    long alone = open_with_group(member, PERF_FLAG_FD_NO_GROUP);
    CHECK(alone >= 0);
    sys_close((int)alone);
    // A CPU-wide event cannot join a task's group.
    perf_event_attr c = sw_attr(PERF_COUNT_SW_CPU_CLOCK);
    CHECK(perf_open(&c, -1, 0, leader) == -EINVAL);
    // Inherit with a group read cannot be summed.
    perf_event_attr g = sw_attr(PERF_COUNT_SW_TASK_CLOCK);
    g.inherit = 1;
    g.read_format = PERF_FORMAT_GROUP;
    CHECK(perf_open(&g, 0, -1) == -EINVAL);
    sys_close((int)member);
    sys_close((int)leader);

    // Output into another event's ring (both on one CPU, so one writer
    // side): that event needs a ring.
    long target = perf_open(&a, 0, 0);
    CHECK(target >= 0);
    CHECK(perf_open(&a, 0, 0, target, PERF_FLAG_FD_OUTPUT | PERF_FLAG_FD_NO_GROUP) == -EINVAL);
    void *ring = sys_mmap(nullptr, 2 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, (int)target, 0);
    CHECK((unsigned long)ring < 0xfffff000ul);
    long redirected = perf_open(&a, 0, 0, target, PERF_FLAG_FD_OUTPUT | PERF_FLAG_FD_NO_GROUP);
    CHECK(redirected >= 0);
    // ... and, as a group member too.
    long member_out = perf_open(&a, 0, 0, target, PERF_FLAG_FD_OUTPUT);
    CHECK(member_out >= 0);
    // The same through the ioctl, and back.
    long later = perf_open(&a, 0, 0);
    CHECK(perf_ioctl(later, PERF_EVENT_IOC_SET_OUTPUT, (unsigned long)target) == 0);
    CHECK(perf_ioctl(later, PERF_EVENT_IOC_SET_OUTPUT, (unsigned long)-1) == 0);
    // An event with a ring of its own cannot write into another.
    CHECK(perf_ioctl(target, PERF_EVENT_IOC_SET_OUTPUT, (unsigned long)later) == -EINVAL);
    sys_close((int)later);
    sys_close((int)member_out);
    sys_close((int)redirected);
    sys_munmap(ring, 2 * 4096);
    sys_close((int)target);

    // Close-on-exec is what the flag says.
    long fd = perf_open(&a, 0, -1, -1, PERF_FLAG_FD_CLOEXEC);
    CHECK(fd >= 0);
    CHECK(sys(__NR_fcntl, fd, F_GETFD) == FD_CLOEXEC);
    sys_close((int)fd);
    fd = perf_open(&a, 0, -1);
    CHECK(sys(__NR_fcntl, fd, F_GETFD) == 0);
    sys_close((int)fd);
    return 0;
}

// Every way open fails, many times over: the descriptor table, and the
// kernel log, show nothing left behind.
int failed_open_leaves_nothing()
{
    CHECK(proc_ready());
    long null_fd = sys_open("/dev/null", O_RDWR);
    perf_event_attr good = sw_attr(PERF_COUNT_SW_TASK_CLOCK);
    long leader = perf_open(&good, 0, -1);
    CHECK(null_fd >= 0 && leader >= 0);
    clear_kernel_log();
    long free_before = next_free_fd();
    int count_before = open_fd_count();
    CHECK(count_before > 0);

    for (int round = 0; round < 50; round++) {
        perf_event_attr a = sw_attr(PERF_COUNT_SW_TASK_CLOCK);
        CHECK(perf_open(&a, -1, -1) == -EINVAL);
        CHECK(perf_open(&a, 0, -1, null_fd) == -EBADF);
        CHECK(perf_open(&a, 0x7ffffff0, -1) == -ESRCH);
        a.pinned = 1;
        CHECK(perf_open(&a, 0, -1, leader) == -EINVAL);
        a = perf_attr(PERF_TYPE_HARDWARE, 0);
        CHECK(perf_open(&a, 0, -1) == -ENOENT);
        a = sw_attr(PERF_COUNT_SW_MAX);
        CHECK(perf_open(&a, 0, -1, leader) == -ENOENT);
        a = sw_attr(PERF_COUNT_SW_PAGE_FAULTS);
        a.sample_type = PERF_SAMPLE_BRANCH_STACK;
        a.branch_sample_type = PERF_SAMPLE_BRANCH_ANY;
        a.sample_period = 1;
        CHECK(perf_open(&a, 0, -1) == -EOPNOTSUPP);
        a = sw_attr(PERF_COUNT_SW_PAGE_FAULTS);
        a.size = 63;
        CHECK(perf_open(&a, 0, -1) == -E2BIG);
        // Refused after allocation: a cgroup that is not one, an output
        // event without a ring.
        a = sw_attr(PERF_COUNT_SW_TASK_CLOCK);
        CHECK(perf_open(&a, null_fd, 0, -1, PERF_FLAG_PID_CGROUP) < 0);
        CHECK(perf_open(&a, 0, -1, leader, PERF_FLAG_FD_OUTPUT | PERF_FLAG_FD_NO_GROUP) == -EINVAL);
    }

    CHECK(next_free_fd() == free_before);
    CHECK(open_fd_count() == count_before);
    // The leader is untouched by the refused members: a member still joins.
    long member = perf_open(&good, 0, -1, leader);
    CHECK(member >= 0);
    sys_close((int)member);
    CHECK(!kernel_log_warned());
    sys_close((int)leader);
    sys_close((int)null_fd);
    return 0;
}

// ---- counting

int clocks_grow()
{
    for (unsigned long long id : {PERF_COUNT_SW_TASK_CLOCK, PERF_COUNT_SW_CPU_CLOCK}) {
        perf_event_attr a = sw_attr(id);
        a.read_format = PERF_FORMAT_TOTAL_TIME_ENABLED | PERF_FORMAT_TOTAL_TIME_RUNNING;
        long fd = perf_open(&a, 0, -1);
        CHECK(fd >= 0);
        perf_timed t1, t2;
        spin_for_time();
        CHECK(perf_read_timed(fd, &t1));
        spin_for_time();
        CHECK(perf_read_timed(fd, &t2));
        CHECK(t1.value > 0 && t2.value > t1.value);
        CHECK(t1.running > 0 && t1.enabled >= t1.running);
        CHECK(t2.enabled > t1.enabled && t2.running > t1.running && t2.enabled >= t2.running);
        sys_close((int)fd);

        // Opened disabled: nothing at all until enabled.
        a.disabled = 1;
        fd = perf_open(&a, 0, -1);
        CHECK(fd >= 0);
        spin_for_time();
        CHECK(perf_read_timed(fd, &t1));
        CHECK(t1.value == 0 && t1.enabled == 0 && t1.running == 0);
        CHECK(perf_ioctl(fd, PERF_EVENT_IOC_ENABLE) == 0);
        spin_for_time();
        CHECK(perf_read_timed(fd, &t1));
        CHECK(t1.value > 0 && t1.enabled >= t1.running && t1.running > 0);
        sys_close((int)fd);
    }
    return 0;
}

int page_faults_counted()
{
    constexpr int kPages = 64;
    const unsigned long long ids[] = {PERF_COUNT_SW_PAGE_FAULTS, PERF_COUNT_SW_PAGE_FAULTS_MIN};
    long fds[2];
    for (int i = 0; i < 2; i++) {
        perf_event_attr a = sw_attr(ids[i]);
        // Faults are taken from user mode: excluding the kernel loses none.
        a.exclude_kernel = i == 1;
        fds[i] = perf_open(&a, 0, -1);
        CHECK(fds[i] >= 0);
    }
    unsigned long long before[2] = {perf_value(fds[0]), perf_value(fds[1])};
    CHECK(touch_fresh_pages(kPages));
    for (int i = 0; i < 2; i++) {
        CHECK(perf_value(fds[i]) >= before[i] + kPages);
        sys_close((int)fds[i]);
    }
    // Alignment faults open but are never counted here.
    perf_event_attr a = sw_attr(PERF_COUNT_SW_ALIGNMENT_FAULTS);
    long fd = perf_open(&a, 0, -1);
    CHECK(fd >= 0);
    CHECK(touch_fresh_pages(8));
    CHECK(perf_value(fd) == 0);
    sys_close((int)fd);
    return 0;
}

int pipe_echo(long fds)
{
    int rd = (int)(fds & 0xffff), wr = (int)(fds >> 16);
    char c;
    while (sys_read(rd, &c, 1) == 1)
        if (sys_write(wr, &c, 1) != 1)
            return 1;
    return 0;
}

// One inherited counter over a parent and its child, both on one CPU:
// every round trip switches each side out at least once (on several CPUs
// an answer can be there before the read, and nothing switches).
int switches_inherited()
{
    constexpr int kRounds = 50;
    unsigned long all = 0;
    CHECK(sys(__NR_sched_getaffinity, 0, sizeof(all), L(&all)) > 0);
    int cpus[32];
    CHECK(online_cpus(cpus) > 0 && pin_to(cpus[0]));
    perf_event_attr a = sw_attr(PERF_COUNT_SW_CONTEXT_SWITCHES);
    a.inherit = 1;
    long fd = perf_open(&a, 0, -1);
    CHECK(fd >= 0);
    int to_child[2], to_parent[2];
    CHECK(sys(__NR_pipe, L(to_child)) == 0 && sys(__NR_pipe, L(to_parent)) == 0);
    unsigned long long before = perf_value(fd);
    long pid = sys_fork();
    if (pid == 0) {
        sys_close(to_child[1]);
        sys_close(to_parent[0]);
        sys_exit(pipe_echo(to_child[0] | (long)to_parent[1] << 16));
    }
    CHECK(pid > 0);
    sys_close(to_child[0]);
    sys_close(to_parent[1]);
    for (int i = 0; i < kRounds; i++) {
        char c = 'x';
        CHECK(sys_write(to_child[1], &c, 1) == 1);
        CHECK(sys_read(to_parent[0], &c, 1) == 1);
    }
    sys_close(to_child[1]);
    CHECK(exited_with(reap(pid), 0));
    // The child's switches came back when it exited.
    CHECK(perf_value(fd) >= before + 2 * kRounds);
    sys_close((int)fd);
    CHECK(sys(__NR_sched_setaffinity, 0, sizeof(all), L(&all)) == 0);
    return 0;
}

int migration_counted()
{
    int cpus[32];
    int n = online_cpus(cpus);
    CHECK(n >= 1);
    if (n < 2)
        return 0; // one CPU: nowhere to go
    perf_event_attr a = sw_attr(PERF_COUNT_SW_CPU_MIGRATIONS);
    long fd = perf_open(&a, 0, -1);
    CHECK(fd >= 0);
    CHECK(pin_to(cpus[0]));
    unsigned long long before = perf_value(fd);
    CHECK(pin_to(cpus[1]));
    CHECK(perf_value(fd) >= before + 1);
    CHECK(pin_to(cpus[0]));
    CHECK(perf_value(fd) >= before + 2);
    sys_close((int)fd);
    return 0;
}

unsigned long long event_id(long fd)
{
    unsigned long long id = 0;
    return perf_ioctl(fd, PERF_EVENT_IOC_ID, (unsigned long)&id) == 0 ? id : 0;
}

int group_read()
{
    const u64 fmt = PERF_FORMAT_GROUP | PERF_FORMAT_ID | PERF_FORMAT_TOTAL_TIME_ENABLED | PERF_FORMAT_TOTAL_TIME_RUNNING;
    perf_event_attr a = sw_attr(PERF_COUNT_SW_TASK_CLOCK);
    a.read_format = fmt;
    long leader = perf_open(&a, 0, -1);
    CHECK(leader >= 0);
    a = sw_attr(PERF_COUNT_SW_PAGE_FAULTS);
    a.read_format = fmt;
    long faults = perf_open(&a, 0, -1, leader);
    a = sw_attr(PERF_COUNT_SW_CPU_CLOCK);
    a.read_format = PERF_FORMAT_ID; // a member's own format does not shape the group read
    long cpu_clock = perf_open(&a, 0, -1, leader);
    CHECK(faults >= 0 && cpu_clock >= 0);

    constexpr int kPages = 16;
    CHECK(touch_fresh_pages(kPages));
    spin_for_time();

    // nr, enabled, running, then (value, id) per member, leader first.
    unsigned long long v[1 + 2 + 2 * 3 + 1];
    constexpr long kSize = 8 * (1 + 2 + 2 * 3);
    memset(v, 0xff, sizeof v);
    CHECK(sys_read((int)leader, v, kSize - 1) == -ENOSPC);
    CHECK(sys_read((int)leader, v, sizeof v) == kSize);
    CHECK(v[0] == 3);
    CHECK(v[1] >= v[2] && v[2] > 0);
    CHECK(v[3] > 0 && v[4] == event_id(leader));
    CHECK(v[5] >= kPages && v[6] == event_id(faults));
    CHECK(v[7] > 0 && v[8] == event_id(cpu_clock));
    CHECK(v[4] != v[6] && v[6] != v[8] && v[4] != 0);
    // A member reads the whole group the same way.
    unsigned long long w[1 + 2 + 2 * 3];
    CHECK(sys_read((int)faults, w, sizeof w) == kSize);
    CHECK(w[0] == 3 && w[4] == v[4] && w[6] == v[6] && w[8] == v[8] && w[5] >= v[5]);
    // And the member with its own format reads alone: value and id.
    unsigned long long one[2];
    CHECK(sys_read((int)cpu_clock, one, 15) == -ENOSPC);
    CHECK(sys_read((int)cpu_clock, one, sizeof one) == 16);
    CHECK(one[1] == v[8] && one[0] >= v[7]);

    // A group read into memory the caller cannot write.
    CHECK(sys_read((int)leader, (void *)kAttrBadAddr, kSize) == -EFAULT);
    sys_close((int)cpu_clock);
    sys_close((int)faults);
    sys_close((int)leader);
    return 0;
}

// ---- groups across contexts, with the test images' own PMU
//
// tpmu takes hardware-context events and, by default, two at a time; from
// user space its counters stay 0, but its groups go on and off the PMU
// like any hardware group's.

long tpmu_type()
{
    if (!sysfs_ready())
        return -1;
    long type = read_number_file("/tmp/sys/bus/event_source/devices/tpmu/type");
    return type >= PERF_TYPE_MAX ? type : -1;
}

int groups_across_contexts()
{
    long type = tpmu_type();
    CHECK(type > 0);
    const u64 fmt = PERF_FORMAT_GROUP | PERF_FORMAT_ID;

    // A software event joins a hardware group in the hardware context.
    perf_event_attr h = perf_attr((unsigned)type, 0);
    h.read_format = fmt;
    long hw_leader = perf_open(&h, 0, -1);
    CHECK(hw_leader >= 0);
    perf_event_attr t = sw_attr(PERF_COUNT_SW_TASK_CLOCK);
    long sw_member = perf_open(&t, 0, -1, hw_leader);
    CHECK(sw_member >= 0);
    spin_for_time();
    unsigned long long v[1 + 2 * 3];
    CHECK(sys_read((int)hw_leader, v, 8 * 5) == 8 * 5);
    CHECK(v[0] == 2 && v[2] == event_id(hw_leader) && v[3] > 0 && v[4] == event_id(sw_member));
    sys_close((int)sw_member);
    sys_close((int)hw_leader);

    // A hardware event joining a group of software events takes the whole
    // group into its context; the group goes on counting there.
    t.read_format = fmt;
    long sw_leader = perf_open(&t, 0, -1);
    perf_event_attr c = sw_attr(PERF_COUNT_SW_CPU_CLOCK);
    long sw_second = perf_open(&c, 0, -1, sw_leader);
    CHECK(sw_leader >= 0 && sw_second >= 0);
    spin_for_time();
    CHECK(sys_read((int)sw_leader, v, 8 * 5) == 8 * 5);
    unsigned long long before_leader = v[1], before_second = v[3];
    long hw_member = perf_open(&h, 0, -1, sw_leader);
    CHECK(hw_member >= 0);
    spin_for_time();
    CHECK(sys_read((int)sw_leader, v, sizeof v) == 8 * 7);
    CHECK(v[0] == 3);
    CHECK(v[1] > before_leader && v[2] == event_id(sw_leader));
    CHECK(v[3] > before_second && v[4] == event_id(sw_second));
    CHECK(v[6] == event_id(hw_member));
    // Another hardware member finds the group where it now is.
    long hw_second = perf_open(&h, 0, -1, sw_leader);
    CHECK(hw_second >= 0);
    sys_close((int)hw_second);
    sys_close((int)hw_member);
    sys_close((int)sw_second);
    sys_close((int)sw_leader);
    return 0;
}

// A pinned group the PMU cannot take goes to ERROR, and reads nothing,
// until it fits again and is enabled.
int pinned_group_in_error()
{
    long type = tpmu_type();
    CHECK(type > 0);
    perf_event_attr h = perf_attr((unsigned)type, 0);
    h.pinned = 1;
    long leader = perf_open(&h, 0, -1);
    CHECK(leader >= 0);
    h.pinned = 0;
    long members[2];
    members[0] = perf_open(&h, 0, -1, leader);
    CHECK(members[0] >= 0);
    unsigned long long value;
    CHECK(sys_read((int)leader, &value, sizeof value) == 8);
    // Three counters for a PMU of two.
    members[1] = perf_open(&h, 0, -1, leader);
    CHECK(members[1] >= 0);
    CHECK(sys_read((int)leader, &value, sizeof value) == 0);
    // Disabling leaves the error; with the group small again, enabling
    // brings it back.
    CHECK(perf_ioctl(leader, PERF_EVENT_IOC_DISABLE) == 0);
    CHECK(sys_read((int)leader, &value, sizeof value) == 0);
    sys_close((int)members[1]);
    CHECK(perf_ioctl(leader, PERF_EVENT_IOC_ENABLE) == 0);
    CHECK(sys_read((int)leader, &value, sizeof value) == 8);
    sys_close((int)members[0]);
    sys_close((int)leader);
    return 0;
}

// ---- ioctl

int ioctl_enable_disable_reset()
{
    perf_event_attr a = sw_attr(PERF_COUNT_SW_TASK_CLOCK);
    long leader = perf_open(&a, 0, -1);
    a = sw_attr(PERF_COUNT_SW_CPU_CLOCK);
    long member = perf_open(&a, 0, -1, leader);
    CHECK(leader >= 0 && member >= 0);

    // Without the group flag only the event itself.
    CHECK(perf_ioctl(member, PERF_EVENT_IOC_DISABLE) == 0);
    unsigned long long l1 = perf_value(leader), m1 = perf_value(member);
    spin_for_time();
    CHECK(perf_value(member) == m1);
    CHECK(perf_value(leader) > l1);
    // A disabled leader takes its group off with it.
    CHECK(perf_ioctl(member, PERF_EVENT_IOC_ENABLE) == 0);
    CHECK(perf_ioctl(leader, PERF_EVENT_IOC_DISABLE) == 0);
    l1 = perf_value(leader);
    m1 = perf_value(member);
    spin_for_time();
    CHECK(perf_value(leader) == l1 && perf_value(member) == m1);

    // With it, the whole group.
    CHECK(perf_ioctl(member, PERF_EVENT_IOC_ENABLE, PERF_IOC_FLAG_GROUP) == 0);
    CHECK(perf_ioctl(member, PERF_EVENT_IOC_DISABLE, PERF_IOC_FLAG_GROUP) == 0);
    l1 = perf_value(leader);
    m1 = perf_value(member);
    spin_for_time();
    CHECK(perf_value(leader) == l1 && perf_value(member) == m1);

    // Reset of a disabled group: both read 0 exactly.
    CHECK(perf_ioctl(leader, PERF_EVENT_IOC_RESET, PERF_IOC_FLAG_GROUP) == 0);
    CHECK(perf_value(leader) == 0 && perf_value(member) == 0);

    CHECK(perf_ioctl(leader, PERF_EVENT_IOC_ENABLE, PERF_IOC_FLAG_GROUP) == 0);
    spin_for_time();
    CHECK(perf_value(leader) > 0 && perf_value(member) > 0);
    // Reset of one alone.
    CHECK(perf_ioctl(leader, PERF_EVENT_IOC_DISABLE) == 0);
    CHECK(perf_ioctl(leader, PERF_EVENT_IOC_RESET) == 0);
    CHECK(perf_value(leader) == 0 && perf_value(member) > 0);
    sys_close((int)member);
    sys_close((int)leader);
    return 0;
}

int ioctl_others()
{
    perf_event_attr a = sw_attr(PERF_COUNT_SW_TASK_CLOCK);
    long counting = perf_open(&a, 0, -1);
    a.sample_period = 1000000;
    long sampling = perf_open(&a, 0, -1);
    // The clocks turn a frequency into a period at open; the software
    // PMU keeps it.
    perf_event_attr f = sw_attr(PERF_COUNT_SW_PAGE_FAULTS);
    f.freq = 1;
    f.sample_freq = 100;
    long by_freq = perf_open(&f, 0, -1);
    long null_fd = sys_open("/dev/null", O_RDWR);
    CHECK(counting >= 0 && sampling >= 0 && by_freq >= 0 && null_fd >= 0);

    // Ids: distinct, and a bad pointer faults.
    unsigned long long ids[3] = {event_id(counting), event_id(sampling), event_id(by_freq)};
    CHECK(ids[0] && ids[1] && ids[2]);
    CHECK(ids[0] < ids[1] && ids[1] < ids[2]);
    CHECK(perf_ioctl(counting, PERF_EVENT_IOC_ID, (unsigned long)kAttrBadAddr) == -EFAULT);

    // Refresh needs a sampling event.
    CHECK(perf_ioctl(counting, PERF_EVENT_IOC_REFRESH, 1) == -EINVAL);

    // Period: sampling events only, never 0, from readable memory; in
    // frequency mode not above the maximum rate.
    unsigned long long period = 2000000;
    CHECK(perf_ioctl(counting, PERF_EVENT_IOC_PERIOD, (unsigned long)&period) == -EINVAL);
    CHECK(perf_ioctl(sampling, PERF_EVENT_IOC_PERIOD, (unsigned long)&period) == 0);
    CHECK(perf_ioctl(sampling, PERF_EVENT_IOC_PERIOD, (unsigned long)kAttrBadAddr) == -EFAULT);
    unsigned long long zero = 0;
    CHECK(perf_ioctl(sampling, PERF_EVENT_IOC_PERIOD, (unsigned long)&zero) == -EINVAL);
    unsigned long long too_fast = 1ULL << 40;
    CHECK(perf_ioctl(by_freq, PERF_EVENT_IOC_PERIOD, (unsigned long)&too_fast) == -EINVAL);
    unsigned long long slower = 50;
    CHECK(perf_ioctl(by_freq, PERF_EVENT_IOC_PERIOD, (unsigned long)&slower) == 0);
    spin_for_time();
    CHECK(perf_value(sampling) > 0);

    // Output: -1 detaches (nothing to detach from is fine); the target
    // must be an event.
    CHECK(perf_ioctl(counting, PERF_EVENT_IOC_SET_OUTPUT, (unsigned long)-1) == 0);
    CHECK(perf_ioctl(counting, PERF_EVENT_IOC_SET_OUTPUT, (unsigned long)null_fd) == -EBADF);
    CHECK(perf_ioctl(counting, PERF_EVENT_IOC_SET_OUTPUT, 999) == -EBADF);
    CHECK(perf_ioctl(counting, PERF_EVENT_IOC_SET_OUTPUT, (unsigned long)counting) == -EINVAL);

    // No filters exist; unknown commands are not this file's.
    CHECK(perf_ioctl(counting, PERF_EVENT_IOC_SET_FILTER, (unsigned long)"x") == -ENOENT);
    CHECK(perf_ioctl(counting, 0x2408) == -ENOTTY);
    CHECK(perf_ioctl(counting, 0x5401) == -ENOTTY);

    // Not a seekable file.
    CHECK(sys(__NR_lseek, counting, 0, 0) == -ESPIPE);
    // Asynchronous notice can be asked for and given up.
    CHECK(sys(__NR_fcntl, counting, F_SETOWN, sys_getpid()) == 0);
    CHECK(sys(__NR_fcntl, counting, F_SETFL, O_RDWR | FASYNC) == 0);
    CHECK(sys(__NR_fcntl, counting, F_SETFL, O_RDWR) == 0);
    sys_close((int)null_fd);
    sys_close((int)by_freq);
    sys_close((int)sampling);
    sys_close((int)counting);
    return 0;
}

// ---- inheritance

constexpr int kLevelPages = 32;

// Touches its pages, then makes the next generation do the same.
int generation(long levels_left)
{
    if (!touch_fresh_pages(kLevelPages))
        return 1;
    if (levels_left == 0)
        return 0;
    long pid = spawn(generation, levels_left - 1);
    return exited_with(reap(pid), 0) ? 0 : 2;
}

int inherit_three_levels()
{
    perf_event_attr a = sw_attr(PERF_COUNT_SW_PAGE_FAULTS);
    a.inherit = 1;
    a.read_format = PERF_FORMAT_ID;
    long inherited = perf_open(&a, 0, -1);
    perf_event_attr b = sw_attr(PERF_COUNT_SW_PAGE_FAULTS);
    long own = perf_open(&b, 0, -1);
    CHECK(inherited >= 0 && own >= 0);
    unsigned long long root_id = event_id(inherited);

    unsigned long long before[2];
    CHECK(sys_read((int)inherited, before, sizeof before) == 16);
    unsigned long long own_before = perf_value(own);

    // Child, grandchild and great-grandchild.
    long pid = spawn(generation, 2);
    CHECK(exited_with(reap(pid), 0));

    unsigned long long after[2];
    CHECK(sys_read((int)inherited, after, sizeof after) == 16);
    CHECK(after[1] == root_id);
    // Both count the parent alike; only the inherited one has the three
    // generations below it, all folded into it.
    unsigned long long own_after = perf_value(own);
    CHECK((after[0] - before[0]) - (own_after - own_before) >= 3 * kLevelPages);
    sys_close((int)own);
    sys_close((int)inherited);
    return 0;
}

int wait_then_touch(long rd)
{
    char c;
    if (sys_read((int)rd, &c, 1) != 1)
        return 1;
    return touch_fresh_pages(kLevelPages) ? 0 : 2;
}

// The root's file closes while its child still counts: the child goes on
// and exits cleanly, and nothing complains.
int root_closed_early()
{
    clear_kernel_log();
    perf_event_attr a = sw_attr(PERF_COUNT_SW_PAGE_FAULTS);
    a.inherit = 1;
    long fd = perf_open(&a, 0, -1);
    CHECK(fd >= 0);
    int p[2];
    CHECK(sys(__NR_pipe, L(p)) == 0);
    long pid = sys_fork();
    if (pid == 0) {
        sys_close((int)fd);
        sys_exit(wait_then_touch(p[0]));
    }
    CHECK(pid > 0);
    sys_close((int)fd);
    char c = 'g';
    CHECK(sys_write(p[1], &c, 1) == 1);
    CHECK(exited_with(reap(pid), 0));
    CHECK(!kernel_log_warned());
    return 0;
}

int spin_and_exit(long)
{
    spin_for_time();
    return 0;
}

// With inherit_stat an exiting child's event writes its final values as a
// READ record into the root's ring before folding back.
int inherit_stat_read_record()
{
    int cpus[32];
    CHECK(online_cpus(cpus) >= 1);
    CHECK(pin_to(cpus[0]));
    perf_event_attr a = sw_attr(PERF_COUNT_SW_TASK_CLOCK);
    a.inherit = 1;
    a.inherit_stat = 1;
    a.read_format = PERF_FORMAT_ID;
    // A ring of an inherited event needs the event bound to a CPU.
    long fd = perf_open(&a, 0, cpus[0]);
    CHECK(fd >= 0);
    unsigned char *ring = (unsigned char *)sys_mmap(nullptr, 3 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, (int)fd, 0);
    CHECK((unsigned long)ring < 0xfffff000ul);
    unsigned long long root_id = event_id(fd);

    long pid = spawn(spin_and_exit);
    CHECK(exited_with(reap(pid), 0));

    const perf_event_mmap_page *page = (const perf_event_mmap_page *)ring;
    unsigned long long head = *(volatile unsigned long long *)&page->data_head;
    CHECK(head > 0 && head <= 2 * 4096);
    bool found = false;
    for (unsigned long long off = 0; off < head;) {
        const perf_event_header *h = (const perf_event_header *)(ring + 4096 + off);
        CHECK(h->size >= sizeof *h && h->size % 8 == 0);
        if (h->type == PERF_RECORD_READ) {
            const unsigned *ids = (const unsigned *)(h + 1);
            const unsigned long long *values = (const unsigned long long *)(ids + 2);
            CHECK(h->size == 8 + 8 + 16);
            if (ids[0] == (unsigned)pid && ids[1] == (unsigned)pid) {
                CHECK(values[0] > 0 && values[1] == root_id);
                found = true;
            }
        }
        off += h->size;
    }
    CHECK(found);
    // ... and the child's time is in the root's count as well.
    unsigned long long v[2];
    CHECK(sys_read((int)fd, v, sizeof v) == 16);
    CHECK(v[0] > 0);
    sys_munmap(ring, 3 * 4096);
    sys_close((int)fd);
    return 0;
}

// The counter's descriptor number from the exec'ed program's arguments.
long exec_arg_fd()
{
    if (start_info.argc < 3)
        return -1;
    long v = 0;
    for (const char *p = start_info.argv[2]; *p; p++)
        v = v * 10 + (*p - '0');
    return v;
}

int exec_again(const char *side, long fd)
{
    char num[16];
    const char *argv[] = {"/bin/t_perf", side, utoa((unsigned long)fd, num), nullptr};
    const char *envp[] = {nullptr};
    sys_execve(argv[0], argv, envp);
    return 90;
}

// In the program after the first exec: the event started counting here.
int exec_side_first()
{
    long fd = exec_arg_fd();
    if (fd < 0)
        return 91;
    unsigned long long v0 = perf_value(fd);
    if (!touch_fresh_pages(kLevelPages))
        return 92;
    unsigned long long v1 = perf_value(fd);
    if (v0 == ~0ULL || v1 < v0 + kLevelPages)
        return 93;
    // Off again: the next exec must leave it off.
    if (perf_ioctl(fd, PERF_EVENT_IOC_DISABLE) != 0)
        return 94;
    return exec_again("exec_side_second", fd);
}

int exec_side_second()
{
    long fd = exec_arg_fd();
    unsigned long long v0 = perf_value(fd);
    if (!touch_fresh_pages(kLevelPages))
        return 95;
    return perf_value(fd) == v0 && v0 != ~0ULL ? 0 : 96;
}

int enable_on_exec_child(long)
{
    perf_event_attr a = sw_attr(PERF_COUNT_SW_PAGE_FAULTS);
    a.disabled = 1;
    a.enable_on_exec = 1;
    long fd = perf_open(&a, 0, -1);
    if (fd < 0)
        return 80;
    if (!touch_fresh_pages(kLevelPages) || perf_value(fd) != 0)
        return 81;
    return exec_again("exec_side_first", fd);
}

int enable_on_exec()
{
    long pid = spawn(enable_on_exec_child);
    int st = reap(pid);
    if (!exited_with(st, 0))
        print_num("enable_on_exec: status", st);
    CHECK(exited_with(st, 0));
    return 0;
}

// ---- prctl

int prctl_switches()
{
    perf_event_attr a = sw_attr(PERF_COUNT_SW_TASK_CLOCK);
    long mine = perf_open(&a, 0, -1);
    CHECK(mine >= 0);
    spin_for_time();
    CHECK(sys(__NR_prctl, PR_TASK_PERF_EVENTS_DISABLE, 0, 0, 0, 0) == 0);
    unsigned long long v1 = perf_value(mine);
    spin_for_time();
    CHECK(perf_value(mine) == v1);
    CHECK(sys(__NR_prctl, PR_TASK_PERF_EVENTS_ENABLE, 0, 0, 0, 0) == 0);
    spin_for_time();
    CHECK(perf_value(mine) > v1);

    // An event another task opened on us is not ours to switch: it goes
    // on counting our time after we switched ours off.
    int p[2], q[2];
    CHECK(sys(__NR_pipe, L(p)) == 0 && sys(__NR_pipe, L(q)) == 0);
    long parent = sys_getpid();
    long pid = sys_fork();
    if (pid == 0) {
        perf_event_attr c = sw_attr(PERF_COUNT_SW_TASK_CLOCK);
        long theirs = perf_open(&c, parent, -1);
        char ch = theirs >= 0 ? 'y' : 'n';
        sys_write(p[1], &ch, 1);
        sys_read(q[0], &ch, 1); // the parent switched its events off
        unsigned long long before = perf_value(theirs);
        sys_write(p[1], &ch, 1);
        sys_read(q[0], &ch, 1); // and has spun since
        unsigned long long after = perf_value(theirs);
        sys_exit(before != ~0ULL && after != ~0ULL && after > before ? 0 : 1);
    }
    char ch = 0;
    CHECK(sys_read(p[0], &ch, 1) == 1 && ch == 'y');
    CHECK(sys(__NR_prctl, PR_TASK_PERF_EVENTS_DISABLE, 0, 0, 0, 0) == 0);
    CHECK(sys_write(q[1], &ch, 1) == 1);
    CHECK(sys_read(p[0], &ch, 1) == 1);
    spin_for_time();
    CHECK(sys_write(q[1], &ch, 1) == 1);
    CHECK(exited_with(reap(pid), 0));
    CHECK(sys(__NR_prctl, PR_TASK_PERF_EVENTS_ENABLE, 0, 0, 0, 0) == 0);
    sys_close((int)mine);
    return 0;
}

// ---- permissions

// What uid 1000 may open at the current paranoid level.
int as_user_level1(void *)
{
    if (!become_user_1000())
        return 60;
    perf_event_attr a = sw_attr(PERF_COUNT_SW_CPU_CLOCK);
    if (perf_open(&a, -1, 0) != -EACCES) // CPU-wide
        return 61;
    long fd = perf_open(&a, 0, -1);
    if (fd < 0)
        return 62;
    sys_close((int)fd);
    // Kernel-mode counting is still fine at level 1.
    perf_event_attr f = sw_attr(PERF_COUNT_SW_PAGE_FAULTS);
    fd = perf_open(&f, 0, -1);
    if (fd < 0)
        return 63;
    sys_close((int)fd);
    // Another user's task (init runs as root).
    if (perf_open(&a, 1, -1) != -EACCES)
        return 64;
    return 0;
}

int as_user_level2(void *)
{
    if (!become_user_1000())
        return 70;
    perf_event_attr a = sw_attr(PERF_COUNT_SW_PAGE_FAULTS);
    if (perf_open(&a, 0, -1) != -EACCES)
        return 71;
    a.exclude_kernel = 1;
    long fd = perf_open(&a, 0, -1);
    if (fd < 0)
        return 72;
    // Counting its own user-mode faults.
    unsigned long long v0 = perf_value(fd);
    if (!touch_fresh_pages(8) || perf_value(fd) < v0 + 8)
        return 73;
    sys_close((int)fd);
    // Branch samples of the kernel: refused before any PMU is asked.
    perf_event_attr b = sw_attr(PERF_COUNT_SW_PAGE_FAULTS);
    b.exclude_kernel = 1;
    b.sample_period = 1;
    b.sample_type = PERF_SAMPLE_BRANCH_STACK;
    b.branch_sample_type = PERF_SAMPLE_BRANCH_ANY | PERF_SAMPLE_BRANCH_KERNEL;
    if (perf_open(&b, 0, -1) != -EACCES)
        return 74;
    // Kinds without a privilege level take the levels the exclusions
    // leave: the hypervisor's is refused here, the user's alone reaches
    // the PMU (which takes no branch samples).
    b.branch_sample_type = PERF_SAMPLE_BRANCH_ANY;
    if (perf_open(&b, 0, -1) != -EACCES)
        return 75;
    b.exclude_hv = 1;
    if (perf_open(&b, 0, -1) != -EOPNOTSUPP)
        return 76;
    return 0;
}

int as_user_level0(void *)
{
    if (!become_user_1000())
        return 50;
    perf_event_attr a = sw_attr(PERF_COUNT_SW_CPU_CLOCK);
    long fd = perf_open(&a, -1, 0);
    if (fd < 0)
        return 51;
    sys_close((int)fd);
    // ptrace rules still hold for another user's task.
    return perf_open(&a, 1, -1) == -EACCES ? 0 : 52;
}

int paranoid_levels()
{
    CHECK(proc_ready());
    CHECK(read_number_file("/proc/sys/kernel/perf_event_paranoid") == 1);
    int st1 = in_child(as_user_level1);
    CHECK(set_paranoid(2) > 0);
    int st2 = in_child(as_user_level2);
    // Root is not bound by the level.
    perf_event_attr a = sw_attr(PERF_COUNT_SW_PAGE_FAULTS);
    long fd = perf_open(&a, 0, -1);
    CHECK(set_paranoid(0) > 0);
    int st0 = in_child(as_user_level0);
    CHECK(set_paranoid(1) > 0);
    print_num("paranoid 1 as uid 1000:", st1);
    print_num("paranoid 2 as uid 1000:", st2);
    print_num("paranoid 0 as uid 1000:", st0);
    CHECK(st1 == 0 && st2 == 0 && st0 == 0);
    CHECK(fd >= 0);
    sys_close((int)fd);
    return 0;
}

// ---- cgroup mode

constexpr const char *kCgRoot = "/tmp/perfcg";

int cgroup_mode()
{
    int cpus[32];
    int n = online_cpus(cpus);
    CHECK(n >= 1);
    CHECK(cgroup_mounted(kCgRoot, "perf_event"));
    sys_mkdir(cgroup_file(kCgRoot, "watched", ""), 0755);
    long dir = sys_open(cgroup_file(kCgRoot, "watched", ""), O_RDONLY | O_DIRECTORY);
    CHECK(dir >= 0);
    char root_tasks[128], watched_tasks[128];
    join_into(root_tasks, sizeof root_tasks, kCgRoot, "/tasks");
    join_into(watched_tasks, sizeof watched_tasks, kCgRoot, "/watched/tasks");

    CHECK(pin_to(cpus[0]));
    perf_event_attr a = sw_attr(PERF_COUNT_SW_TASK_CLOCK);
    long fd = perf_open(&a, dir, cpus[0], -1, PERF_FLAG_PID_CGROUP);
    CHECK(fd >= 0);

    // Outside the group: nothing.
    spin_for_time();
    unsigned long long v0 = perf_value(fd);
    spin_for_time();
    CHECK(perf_value(fd) == v0);
    // Inside it, on that CPU: counts.
    CHECK(write_number_file(watched_tasks, sys_getpid()) > 0);
    spin_for_time();
    unsigned long long v1 = perf_value(fd);
    CHECK(v1 > v0);
    if (n > 1) {
        // Inside it, on another CPU: nothing here.
        CHECK(pin_to(cpus[1]));
        unsigned long long v2 = perf_value(fd);
        spin_for_time();
        CHECK(perf_value(fd) == v2);
        CHECK(pin_to(cpus[0]));
    }
    CHECK(write_number_file(root_tasks, sys_getpid()) > 0);
    unsigned long long v3 = perf_value(fd);
    spin_for_time();
    CHECK(perf_value(fd) == v3);
    sys_close((int)fd);

    // A group of a cgroup event must watch the same cgroup.
    perf_event_attr l = sw_attr(PERF_COUNT_SW_TASK_CLOCK);
    long leader = perf_open(&l, dir, cpus[0], -1, PERF_FLAG_PID_CGROUP);
    CHECK(leader >= 0);
    long root_dir = sys_open(kCgRoot, O_RDONLY | O_DIRECTORY);
    CHECK(perf_open(&l, root_dir, cpus[0], leader, PERF_FLAG_PID_CGROUP) == -EINVAL);
    long member = perf_open(&l, dir, cpus[0], leader, PERF_FLAG_PID_CGROUP);
    CHECK(member >= 0);
    sys_close((int)member);
    sys_close((int)leader);
    sys_close((int)root_dir);
    sys_close((int)dir);
    return 0;
}

// ---- several CPUs

int per_cpu_counters()
{
    int cpus[32];
    int n = online_cpus(cpus);
    CHECK(n >= 1);
    long fds[32];
    for (int i = 0; i < n; i++) {
        perf_event_attr a = sw_attr(PERF_COUNT_SW_CPU_CLOCK);
        a.read_format = PERF_FORMAT_TOTAL_TIME_ENABLED | PERF_FORMAT_TOTAL_TIME_RUNNING;
        fds[i] = perf_open(&a, -1, cpus[i]);
        CHECK(fds[i] >= 0);
    }
    // A context switch counter on one CPU sees this task's switches there.
    perf_event_attr s = sw_attr(PERF_COUNT_SW_CONTEXT_SWITCHES);
    long sw = perf_open(&s, -1, cpus[n - 1]);
    CHECK(sw >= 0);
    CHECK(pin_to(cpus[n - 1]));
    unsigned long long s0 = perf_value(sw);
    for (int i = 0; i < 5; i++)
        sleep_ms(1);
    CHECK(perf_value(sw) >= s0 + 5);
    for (int i = 0; i < n; i++) {
        perf_timed t;
        CHECK(perf_read_timed(fds[i], &t));
        CHECK(t.value > 0 && t.running > 0 && t.enabled >= t.running);
        sys_close((int)fds[i]);
    }
    sys_close((int)sw);
    return 0;
}

int spinner(long cpu)
{
    if (!pin_to((int)cpu))
        return 1;
    for (;;)
        spin(1000000);
}

// A counter on a task that runs on another CPU: enable, read and disable
// reach it there.
int remote_task()
{
    int cpus[32];
    int n = online_cpus(cpus);
    CHECK(n >= 1);
    CHECK(pin_to(cpus[0]));
    long pid = spawn(spinner, cpus[n - 1]);
    CHECK(pid > 0);
    perf_event_attr a = sw_attr(PERF_COUNT_SW_TASK_CLOCK);
    a.disabled = 1;
    long fd = perf_open(&a, pid, -1);
    CHECK(fd >= 0);
    CHECK(perf_value(fd) == 0);
    CHECK(perf_ioctl(fd, PERF_EVENT_IOC_ENABLE) == 0);
    // The spinner runs whenever this task sleeps, on one CPU or several.
    long deadline = clock_ms() + 20000;
    while (perf_value(fd) == 0 && clock_ms() < deadline)
        sleep_ms(5);
    CHECK(perf_value(fd) > 0);
    CHECK(perf_ioctl(fd, PERF_EVENT_IOC_DISABLE) == 0);
    unsigned long long v1 = perf_value(fd);
    sleep_ms(20);
    CHECK(perf_value(fd) == v1);
    CHECK(perf_ioctl(fd, PERF_EVENT_IOC_ENABLE) == 0);
    deadline = clock_ms() + 20000;
    while (perf_value(fd) == v1 && clock_ms() < deadline)
        sleep_ms(5);
    CHECK(perf_value(fd) > v1);
    // Its period changes where it runs.
    sys_close((int)fd);
    a.disabled = 0;
    a.sample_period = 1000000;
    fd = perf_open(&a, pid, -1);
    CHECK(fd >= 0);
    unsigned long long period = 3000000;
    for (int i = 0; i < 20; i++)
        CHECK(perf_ioctl(fd, PERF_EVENT_IOC_PERIOD, (unsigned long)&period) == 0);
    sys_close((int)fd);
    sys_kill((int)pid, SIGKILL);
    CHECK(killed_by(reap(pid), SIGKILL));
    return 0;
}

int offline_cpu()
{
    int cpus[32];
    int n = online_cpus(cpus);
    CHECK(n >= 1);
    perf_event_attr a = sw_attr(PERF_COUNT_SW_CPU_CLOCK);
    // Past every possible CPU.
    CHECK(perf_open(&a, -1, 8) == -EINVAL);
    if (n < 2)
        return 0; // the only CPU cannot go offline
    CHECK(sysfs_ready());
    char path[64];
    char num[8];
    int last = cpus[n - 1];
    join_into(path, sizeof path, "/tmp/sys/devices/system/cpu/cpu", utoa((unsigned long)last, num), "/online");
    CHECK(pin_to(cpus[0]));
    CHECK(write_text_file(path, "0") == 1);
    long fd = perf_open(&a, -1, last);
    CHECK(write_text_file(path, "1") == 1);
    CHECK(fd == -ENODEV);
    // Back online, it takes events again.
    fd = perf_open(&a, -1, last);
    CHECK(fd >= 0);
    sys_close((int)fd);
    return 0;
}

} // namespace

const user_case perf_open_cases[] = {
    {"attr_sizes", attr_sizes},
    {"attr_bits", attr_bits},
    {"event_types", event_types},
    {"open_arguments", open_arguments},
    {"failed_open_leaves_nothing", failed_open_leaves_nothing},
    {"clocks_grow", clocks_grow},
    {"page_faults_counted", page_faults_counted},
    {"switches_inherited", switches_inherited},
    {"migration_counted", migration_counted},
    {"group_read", group_read},
    {"groups_across_contexts", groups_across_contexts},
    {"pinned_group_in_error", pinned_group_in_error},
    {"ioctl_enable_disable_reset", ioctl_enable_disable_reset},
    {"ioctl_others", ioctl_others},
    {"inherit_three_levels", inherit_three_levels},
    {"root_closed_early", root_closed_early},
    {"inherit_stat_read_record", inherit_stat_read_record},
    {"enable_on_exec", enable_on_exec},
    {"prctl_switches", prctl_switches},
    {"paranoid_levels", paranoid_levels},
    {"cgroup_mode", cgroup_mode},
    {"per_cpu_counters", per_cpu_counters},
    {"remote_task", remote_task},
    {"offline_cpu", offline_cpu},
};
const int perf_open_case_count = sizeof(perf_open_cases) / sizeof(perf_open_cases[0]);

// Run only by name, by the exec of a case above.
const user_case perf_exec_helpers[] = {
    {"exec_side_first", exec_side_first},
    {"exec_side_second", exec_side_second},
};
const int perf_exec_helper_count = sizeof(perf_exec_helpers) / sizeof(perf_exec_helpers[0]);

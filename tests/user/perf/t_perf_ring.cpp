// t_perf's ring cases: mapping an event's ring and reading what the kernel
// writes there.  The shapes a mapping may take; a reader that stalls and
// gets one LOST record with the exact count; the allowance and the
// locked-memory limit as uid 1000; samples of a period-1 fault event with
// every fixed part, a call chain through this program's own recursion,
// user registers and stack; the side-band records of mappings, exec,
// renames, fork and exit with their trailers; throttling at a low maximum
// rate; the refresh limit's hang-up signal; and the largest user-stack
// dump on a thread's stack.  Each case runs in a child of its own.
#include "t_perf.h"

#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/mman.h>
#include <uapi/tovix/poll.h>
#include <uapi/tovix/prctl.h>
#include <uapi/tovix/resource.h>
#include <uapi/tovix/sched.h>
#include <uapi/tovix/signal.h>

namespace {

constexpr unsigned long PAGE = 4096;

bool mapped(void *p) { return (unsigned long)p < 0xfffff000ul; }
long map_error(void *p) { return mapped(p) ? 0 : (long)p; }

long set_sysctl(const char *name, long v)
{
    char path[96];
    return write_number_file(join_into(path, sizeof path, "/proc/sys/kernel/", name), v);
}

long get_sysctl(const char *name)
{
    char path[96];
    return (long)read_number_file(join_into(path, sizeof path, "/proc/sys/kernel/", name));
}

bool become_uid_1000() { return sys(__NR_setresgid, 1000, 1000, 1000) == 0 && sys(__NR_setresuid, 1000, 1000, 1000) == 0; }

bool pin_to_cpu0()
{
    unsigned long mask = 1;
    return sys(__NR_sched_setaffinity, 0, sizeof mask, L(&mask)) == 0;
}

// A period-1 page-fault event on the calling thread, enabled unless asked.
long fault_event(unsigned long long sample_type, bool disabled = false)
{
    perf_event_attr a = sw_attr(PERF_COUNT_SW_PAGE_FAULTS);
    a.sample_period = 1;
    a.sample_type = sample_type;
    a.disabled = disabled;
    return perf_open(&a, 0, -1);
}

// An event's mapping: the control page and its data pages.
struct ring {
    void *base = nullptr;
    size_t len = 0;
    unsigned long size = 0; // data bytes
    u64 pos = 0;            // the reader's position

    long map(long fd, int data_pages, bool writable = true)
    {
        len = (size_t)(1 + data_pages) * PAGE;
        size = (unsigned long)data_pages * PAGE;
        base = sys_mmap(nullptr, len, PROT_READ | (writable ? PROT_WRITE : 0), MAP_SHARED, (int)fd);
        if (!mapped(base)) {
            long err = (long)base;
            base = nullptr;
            return err;
        }
        return 0;
    }
    ~ring()
    {
        if (base)
            sys_munmap(base, len);
    }
    volatile perf_event_mmap_page *page() const { return (volatile perf_event_mmap_page *)base; }
    u64 head() const
    {
        u64 h = page()->data_head;
        __sync_synchronize();
        return h;
    }
    void consume()
    {
        __sync_synchronize();
        page()->data_tail = pos;
    }
    void copy_out(u64 at, void *out, unsigned long n) const
    {
        const char *data = (const char *)base + PAGE;
        char *dst = (char *)out;
        for (unsigned long i = 0; i < n; i++)
            dst[i] = data[(at + i) & (size - 1)];
    }
};

// One record at a time from the reader's position up to data_head, copied
// out of the ring (records may wrap).
char record[65536];

bool next_record(ring &r, u64 head, perf_event_header **hdr)
{
    if (r.pos >= head)
        return false;
    perf_event_header h;
    r.copy_out(r.pos, &h, sizeof h);
    if (h.size < sizeof h || r.pos + h.size > head)
        return false;
    r.copy_out(r.pos, record, h.size);
    r.pos += h.size;
    *hdr = (perf_event_header *)record;
    return true;
}

template <typename T> T field(const perf_event_header *h, unsigned long off)
{
    T v;
    memcpy(&v, (const char *)h + off, sizeof v);
    return v;
}

// ---- mapping

int mapping_shapes()
{
    long fd = fault_event(PERF_SAMPLE_IP, true);
    CHECK(fd >= 0);
    struct {
        int pages;
        bool shared;
        long pgoff;
        long want;
    } rows[] = {
        {1 + 3, true, 0, -EINVAL},  // 3 data pages
        {1 + 2, false, 0, -EINVAL}, // private
        {1 + 2, true, 1, -EINVAL},  // offset
    };
    for (auto &r : rows) {
        void *p = sys_mmap(nullptr, r.pages * PAGE, PROT_READ | PROT_WRITE, r.shared ? MAP_SHARED : MAP_PRIVATE,
                           (int)fd, r.pgoff);
        CHECK(map_error(p) == r.want);
    }
    // Without a buffer, poll says hang-up.
    struct {
        int fd;
        short events, revents;
    } pfd = {(int)fd, POLLIN, 0};
    CHECK(sys(__NR_poll, L(&pfd), 1, 0) == 1);
    CHECK(pfd.revents & POLLHUP);

    {
        // The control page alone: records have nowhere to go and no loss
        // is counted; the page reports the counter without an index.
        ring r;
        CHECK(r.map(fd, 0) == 0);
        CHECK(r.page()->version == 0);
        CHECK(r.page()->size == 76);
        CHECK(r.page()->cap_bit0_is_deprecated == 1);
        CHECK(perf_ioctl(fd, PERF_EVENT_IOC_ENABLE) == 0);
        CHECK(touch_fresh_pages(4));
        CHECK(perf_ioctl(fd, PERF_EVENT_IOC_DISABLE) == 0);
        CHECK(r.page()->index == 0);
        CHECK(r.head() == 0);
    }
    {
        ring a, b;
        CHECK(a.map(fd, 2) == 0);
        ring c;
        CHECK(c.map(fd, 4) == -EINVAL); // another size than the buffer's
        CHECK(b.map(fd, 2) == 0);       // the same size shares it
        a.page()->data_tail = 0x1238;
        CHECK(b.page()->data_tail == 0x1238);
    }
    long fd2 = fault_event(PERF_SAMPLE_IP, true);
    CHECK(fd2 >= 0);
    ring d;
    CHECK(d.map(fd2, 4) == 0);
    sys_close((int)fd2);
    sys_close((int)fd);
    return 0;
}

// A writable ring whose reader does not move fills up; the samples that
// did not fit come back as one LOST record, with their exact number, in
// front of the first sample written once there is room again.
int stalled_reader_gets_one_lost_record()
{
    long rate = get_sysctl("perf_event_max_sample_rate");
    CHECK(set_sysctl("perf_event_max_sample_rate", 10000000) > 0);
    long fd = fault_event(PERF_SAMPLE_IP, true);
    CHECK(fd >= 0);
    ring r;
    CHECK(r.map(fd, 1) == 0);
    // Write-fault the control page now, not while counting.
    r.page()->data_tail = 0;
    CHECK(perf_ioctl(fd, PERF_EVENT_IOC_RESET) == 0);
    CHECK(perf_ioctl(fd, PERF_EVENT_IOC_ENABLE) == 0);
    CHECK(touch_fresh_pages(400));
    CHECK(perf_ioctl(fd, PERF_EVENT_IOC_DISABLE) == 0);
    unsigned long long faults = perf_value(fd);
    // 16-byte samples in 4095 usable bytes.
    u64 head = r.head();
    CHECK(head == 255 * 16);
    int samples = 0;
    perf_event_header *h;
    while (next_record(r, head, &h))
        samples += h->type == PERF_RECORD_SAMPLE;
    CHECK(samples == 255);
    CHECK(faults >= 400);

    r.consume();
    CHECK(perf_ioctl(fd, PERF_EVENT_IOC_ENABLE) == 0);
    CHECK(touch_fresh_pages(1));
    CHECK(perf_ioctl(fd, PERF_EVENT_IOC_DISABLE) == 0);
    head = r.head();
    CHECK(next_record(r, head, &h));
    CHECK(h->type == PERF_RECORD_LOST);
    CHECK(h->size == 24);
    unsigned long long id = 0;
    CHECK(perf_ioctl(fd, PERF_EVENT_IOC_ID, (unsigned long)&id) == 0);
    CHECK(field<u64>(h, 8) == id);
    CHECK(field<u64>(h, 16) == faults - 255);
    int lost_records = 1;
    samples = 0;
    while (next_record(r, head, &h)) {
        lost_records += h->type == PERF_RECORD_LOST;
        samples += h->type == PERF_RECORD_SAMPLE;
    }
    CHECK(lost_records == 1);
    CHECK(samples >= 1);
    sys_close((int)fd);
    set_sysctl("perf_event_max_sample_rate", rate);
    return 0;
}

// uid 1000: a mapping past the per-user allowance is charged to the
// locked-memory limit, and with that limit at 0 it is refused; within the
// allowance it is not charged at all.
int allowance_and_memlock_limit()
{
    long mlock = get_sysctl("perf_event_mlock_kb");
    long cpus = allowed_cpu_count();
    CHECK(cpus >= 1);
    // 8 KiB a CPU: two pages each.
    CHECK(set_sysctl("perf_event_mlock_kb", 8) > 0);
    long st = in_child([](void *arg) -> int {
        long cpus = (long)arg;
        rlimit none = {0, 0};
        CHECK(sys(__NR_setrlimit, RLIMIT_MEMLOCK, L(&none)) == 0);
        CHECK(become_uid_1000());
        long fd = fault_event(PERF_SAMPLE_IP, true);
        CHECK(fd >= 0);
        // The whole allowance: 2 pages a CPU, the control page included.
        int small = 1;
        while ((small * 2) + 1 <= 2 * cpus)
            small *= 2;
        {
            ring r;
            CHECK(r.map(fd, small) == 0);
        }
        ring big;
        CHECK(big.map(fd, 8 * (int)cpus) == -EPERM);
        sys_close((int)fd);
        return 0;
    }, (void *)cpus);
    set_sysctl("perf_event_mlock_kb", mlock);
    CHECK(exited_with(st, 0));
    // Root passes the limit on CAP_IPC_LOCK.
    st = in_child([](void *) -> int {
        rlimit none = {0, 0};
        CHECK(sys(__NR_setrlimit, RLIMIT_MEMLOCK, L(&none)) == 0);
        long fd = fault_event(PERF_SAMPLE_IP, true);
        CHECK(fd >= 0);
        ring big;
        CHECK(big.map(fd, 64) == 0);
        return 0;
    });
    CHECK(exited_with(st, 0));
    return 0;
}

// ---- samples

constexpr unsigned long long SAMPLE_ALL = PERF_SAMPLE_IP | PERF_SAMPLE_TID | PERF_SAMPLE_TIME | PERF_SAMPLE_ADDR |
                                          PERF_SAMPLE_CPU | PERF_SAMPLE_PERIOD | PERF_SAMPLE_CALLCHAIN |
                                          PERF_SAMPLE_REGS_USER | PERF_SAMPLE_STACK_USER;
constexpr unsigned long long REGS = (1ULL << PERF_REG_X86_IP) | (1ULL << PERF_REG_X86_SP) | (1ULL << PERF_REG_X86_BP);
constexpr unsigned int STACK = 512;
constexpr u32 CANARY = 0x5eed1e55;

volatile char *fault_target;
// Whether the bottom frame faults in the kernel (a system call writing
// the target) rather than in its own store.
volatile int fault_in_kernel;

// A system call that leaves EBP alone, so the frame chain stays walkable
// from the trap frame.
inline long syscall2_keep_frame(long nr, long a, long b)
{
    long ret;
    asm volatile("int $0x80" : "=a"(ret) : "a"(nr), "b"(a), "c"(b) : "memory");
    return ret;
}

// Recurses `depth` frames and touches the target at the bottom, with a
// canary in the bottom frame for the stack dump to carry.
noinline int descend(int depth)
{
    volatile u32 canary[4] = {CANARY, CANARY, CANARY, CANARY};
    if (depth == 0) {
        if (fault_in_kernel)
            syscall2_keep_frame(__NR_clock_gettime, 1, (long)fault_target);
        else
            *fault_target = 1;
        return (int)canary[0] & 1;
    }
    int r = descend(depth - 1);
    asm volatile("" ::: "memory");
    return r + (int)canary[1] - (int)CANARY;
}

// One SAMPLE per fault, each with the fault's address; the sample of the
// fault at the bottom of the recursion carries a kernel section, then a
// user section whose return addresses lie in `descend`, the user
// registers of the faulting instruction and the stack around the canary.
int fault_samples_carry_every_part()
{
    long rate = get_sysctl("perf_event_max_sample_rate");
    CHECK(set_sysctl("perf_event_max_sample_rate", 10000000) > 0);
    char *pages = (char *)sys_mmap(nullptr, 16 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    CHECK(mapped(pages));
    perf_event_attr a = sw_attr(PERF_COUNT_SW_PAGE_FAULTS);
    a.sample_period = 1;
    a.sample_type = SAMPLE_ALL;
    a.sample_regs_user = REGS;
    a.sample_stack_user = STACK;
    a.disabled = 1;
    a.exclude_kernel = 1;
    long fd = perf_open(&a, 0, -1);
    CHECK(fd >= 0);
    ring r;
    CHECK(r.map(fd, 64) == 0);
    r.page()->data_tail = 0;
    CHECK(perf_ioctl(fd, PERF_EVENT_IOC_ENABLE) == 0);
    for (int i = 0; i < 16; i++) {
        fault_target = pages + i * PAGE + 40;
        descend(5);
    }
    CHECK(perf_ioctl(fd, PERF_EVENT_IOC_DISABLE) == 0);
    unsigned long long faults = perf_value(fd);
    long pid = sys_getpid(), tid = sys_gettid();

    u64 head = r.head();
    perf_event_header *h;
    unsigned long long samples = 0;
    int ours = 0;
    u64 last_time = 0;
    while (next_record(r, head, &h)) {
        CHECK(h->type == PERF_RECORD_SAMPLE);
        samples++;
        CHECK((h->misc & PERF_RECORD_MISC_CPUMODE_MASK) == PERF_RECORD_MISC_USER);
        unsigned long off = 8;
        u64 ip = field<u64>(h, off);
        off += 8;
        CHECK(field<u32>(h, off) == (u32)pid);
        CHECK(field<u32>(h, off + 4) == (u32)tid);
        off += 8;
        u64 time = field<u64>(h, off);
        CHECK(time >= last_time);
        last_time = time;
        off += 8;
        u64 addr = field<u64>(h, off);
        off += 8;
        CHECK(field<u32>(h, off) < 64);
        off += 8;
        CHECK(field<u64>(h, off) == 1); // PERIOD
        off += 8;
        u64 nr = field<u64>(h, off);
        CHECK(nr >= 1 && nr <= 127);
        u64 chain = off + 8;
        off += 8 + nr * 8;
        CHECK(field<u64>(h, off) == PERF_SAMPLE_REGS_ABI_32);
        // Ascending by index: BP, SP, IP.
        u64 reg_sp = field<u64>(h, off + 16), reg_ip = field<u64>(h, off + 24);
        off += 8 + 3 * 8;
        CHECK(reg_ip == ip);
        CHECK(field<u64>(h, off) == STACK);
        unsigned long dump = off + 8;
        off += 8 + STACK;
        CHECK(field<u64>(h, off) == STACK);
        off += 8;
        CHECK(off == h->size);

        bool bottom = false;
        for (int i = 0; i < 16; i++)
            bottom |= addr == (u64)(unsigned long)(pages + i * PAGE + 40);
        if (!bottom)
            continue;
        ours++;
        // Kernel section first (the fault came from user mode: none here,
        // exclude_kernel or not), then the user section: the faulting IP
        // and five returns into descend.
        u64 first = field<u64>(h, chain);
        unsigned long i = 0;
        if (first == (u64)PERF_CONTEXT_KERNEL) {
            for (i = 1; i < nr && field<u64>(h, chain + i * 8) != (u64)PERF_CONTEXT_USER; i++)
                CHECK(field<u64>(h, chain + i * 8) >= 0xc0000000u);
        }
        CHECK(i < nr && field<u64>(h, chain + i * 8) == (u64)PERF_CONTEXT_USER);
        CHECK(i + 1 < nr && field<u64>(h, chain + (i + 1) * 8) == ip);
        int in_descend = 0;
        unsigned long lo = (unsigned long)&descend, hi = lo + 512;
        for (unsigned long k = i + 2; k < nr; k++) {
            u64 ret = field<u64>(h, chain + k * 8);
            in_descend += ret >= lo && ret < hi;
        }
        CHECK(in_descend >= 5);
        // The dump starts at the user stack pointer and holds the canary.
        CHECK(reg_sp < 0xc0000000u);
        int canaries = 0;
        for (unsigned long k = 0; k + 4 <= STACK; k += 4)
            canaries += field<u32>(h, dump + k) == CANARY;
        CHECK(canaries >= 4);
    }
    CHECK(samples == faults);
    CHECK(ours == 16);
    sys_close((int)fd);
    set_sysctl("perf_event_max_sample_rate", rate);
    return 0;
}

// A fault the kernel takes on the program's behalf (a system call
// writing a fresh page from the bottom of the recursion): the chain has
// the kernel section first, then the user section from the system call
// back up through every frame of the recursion.
int kernel_fault_chain_has_both_sections()
{
    long rate = get_sysctl("perf_event_max_sample_rate");
    CHECK(set_sysctl("perf_event_max_sample_rate", 10000000) > 0);
    char *pages = (char *)sys_mmap(nullptr, 8 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    CHECK(mapped(pages));
    perf_event_attr a = sw_attr(PERF_COUNT_SW_PAGE_FAULTS);
    a.sample_period = 1;
    a.sample_type = PERF_SAMPLE_IP | PERF_SAMPLE_ADDR | PERF_SAMPLE_CALLCHAIN;
    a.disabled = 1;
    a.exclude_user = 1;
    long fd = perf_open(&a, 0, -1);
    CHECK(fd >= 0);
    ring r;
    CHECK(r.map(fd, 16) == 0);
    r.page()->data_tail = 0;
    fault_in_kernel = 1;
    CHECK(perf_ioctl(fd, PERF_EVENT_IOC_ENABLE) == 0);
    for (int i = 0; i < 8; i++) {
        fault_target = pages + i * PAGE + 16;
        descend(5);
    }
    CHECK(perf_ioctl(fd, PERF_EVENT_IOC_DISABLE) == 0);
    fault_in_kernel = 0;

    u64 head = r.head();
    perf_event_header *h;
    int ours = 0;
    while (next_record(r, head, &h)) {
        CHECK(h->type == PERF_RECORD_SAMPLE);
        CHECK((h->misc & PERF_RECORD_MISC_CPUMODE_MASK) == PERF_RECORD_MISC_KERNEL);
        u64 addr = field<u64>(h, 16);
        bool bottom = false;
        for (int i = 0; i < 8; i++)
            bottom |= addr == (u64)(unsigned long)(pages + i * PAGE + 16);
        if (!bottom)
            continue;
        ours++;
        CHECK(field<u64>(h, 8) >= 0xc0000000u); // the kernel's IP
        u64 nr = field<u64>(h, 24);
        CHECK(nr >= 4 && nr <= 127);
        const unsigned long chain = 32;
        CHECK(field<u64>(h, chain) == (u64)PERF_CONTEXT_KERNEL);
        unsigned long i = 1;
        for (; i < nr && field<u64>(h, chain + i * 8) != (u64)PERF_CONTEXT_USER; i++)
            CHECK(field<u64>(h, chain + i * 8) >= 0xc0000000u);
        CHECK(i >= 2); // at least one kernel address
        CHECK(i < nr);
        int in_descend = 0;
        unsigned long lo = (unsigned long)&descend, hi = lo + 512;
        for (unsigned long k = i + 1; k < nr; k++) {
            u64 ret = field<u64>(h, chain + k * 8);
            CHECK(ret < 0xc0000000u);
            in_descend += ret >= lo && ret < hi;
        }
        // The system call's return and five returns up the recursion.
        CHECK(in_descend >= 6);
    }
    CHECK(ours == 8);
    sys_close((int)fd);
    set_sysctl("perf_event_max_sample_rate", rate);
    return 0;
}

// ---- side-band records

struct sideband_seen {
    int mmap_anon, mmap_stack, mmap_file, comm_exec, comm_rename, fork, exit;
    int bad_trailer;
};

// Every record after the header: the trailer (TID, TIME, ID) is the last
// 24 bytes and names the event.
void check_sideband(ring &r, u64 id, bool mmap2, long child, sideband_seen *s)
{
    u64 head = r.head();
    perf_event_header *h;
    while (next_record(r, head, &h)) {
        if (h->type == PERF_RECORD_SAMPLE)
            continue;
        if (h->size < 8 + 24 || field<u64>(h, h->size - 8) != id)
            s->bad_trailer++;
        const char *name;
        switch (h->type) {
        case PERF_RECORD_MMAP:
        case PERF_RECORD_MMAP2:
            if ((h->type == PERF_RECORD_MMAP2) != mmap2)
                s->bad_trailer++;
            name = (const char *)h + (mmap2 ? 72 : 40);
            if (streq(name, "//anon") && (h->misc & PERF_RECORD_MISC_MMAP_DATA))
                s->mmap_anon++;
            else if (streq(name, "[stack]"))
                s->mmap_stack++;
            else if (streq(name, "/bin/t_perf") && !(h->misc & PERF_RECORD_MISC_MMAP_DATA))
                s->mmap_file++;
            break;
        case PERF_RECORD_COMM:
            name = (const char *)h + 16;
            if ((h->misc & PERF_RECORD_MISC_COMM_EXEC) && streq(name, "t_perf") && field<u32>(h, 8) == (u32)child)
                s->comm_exec++;
            if (!(h->misc & PERF_RECORD_MISC_COMM_EXEC) && streq(name, "ring-renamed"))
                s->comm_rename++;
            break;
        case PERF_RECORD_FORK:
            if (field<u32>(h, 8) == (u32)child && field<u32>(h, 12) == (u32)sys_getpid())
                s->fork++;
            break;
        case PERF_RECORD_EXIT:
            if (field<u32>(h, 8) == (u32)child)
                s->exit++;
            break;
        default:
            break;
        }
    }
}

// Grows the stack by a few pages below where it ever was.
noinline int grow_stack(int depth)
{
    volatile char pad[3000];
    pad[0] = (char)depth;
    pad[2999] = (char)depth;
    return depth ? grow_stack(depth - 1) + pad[0] : pad[2999];
}

int sideband_records(bool mmap2)
{
    CHECK(pin_to_cpu0());
    perf_event_attr a = sw_attr(PERF_COUNT_SW_DUMMY);
    a.sample_period = 1;
    a.sample_type = PERF_SAMPLE_TID | PERF_SAMPLE_TIME | PERF_SAMPLE_ID;
    a.sample_id_all = 1;
    a.mmap = 1;
    a.mmap_data = 1;
    a.mmap2 = mmap2;
    a.comm = 1;
    a.comm_exec = 1;
    a.task = 1;
    a.inherit = 1;
    long fd = perf_open(&a, 0, 0);
    CHECK(fd >= 0);
    unsigned long long id = 0;
    CHECK(perf_ioctl(fd, PERF_EVENT_IOC_ID, (unsigned long)&id) == 0);
    ring r;
    CHECK(r.map(fd, 16) == 0);

    void *anon = sys_mmap(nullptr, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    CHECK(mapped(anon));
    long file = sys_open("/bin/t_perf", 0);
    CHECK(file >= 0);
    void *text = sys_mmap(nullptr, PAGE, PROT_READ | PROT_EXEC, MAP_PRIVATE, (int)file);
    CHECK(mapped(text));
    sys_close((int)file);
    grow_stack(40);
    CHECK(sys(__NR_prctl, PR_SET_NAME, L("ring-renamed")) == 0);

    // A child that execs this program (which exits at once on a name it
    // does not know): FORK, COMM with the exec bit, EXIT.
    long child = sys_fork();
    if (child == 0) {
        const char *argv[] = {"/bin/t_perf", "ring-no-such-case", nullptr};
        const char *envp[] = {nullptr};
        sys_execve("/bin/t_perf", argv, envp);
        sys_exit(99);
    }
    int status = reap(child);
    CHECK(exited_with(status, 250));

    sideband_seen s = {};
    check_sideband(r, id, mmap2, child, &s);
    CHECK(s.bad_trailer == 0);
    CHECK(s.mmap_anon >= 1);
    CHECK(s.mmap_file >= 1);
    CHECK(s.mmap_stack >= 1);
    CHECK(s.comm_rename == 1);
    CHECK(s.comm_exec == 1);
    CHECK(s.fork >= 1);
    CHECK(s.exit >= 1);
    sys_munmap(text, PAGE);
    sys_munmap(anon, 3 * PAGE);
    sys_close((int)fd);
    return 0;
}

int sideband_mmap_records() { return sideband_records(false); }
int sideband_mmap2_records() { return sideband_records(true); }

// A file whose path does not fit the record's path buffer is named
// "//toolong"; its device and inode still come with MMAP2.
int mmap_of_a_too_long_path()
{
    // 17 levels of 250-character names: past the page the path is built in.
    char name[251];
    memset(name, 'd', 250);
    name[250] = 0;
    CHECK(sys(__NR_chdir, L("/tmp")) == 0);
    for (int i = 0; i < 17; i++) {
        name[0] = (char)('a' + i);
        CHECK(sys_mkdir(name, 0755) == 0);
        CHECK(sys(__NR_chdir, L(name)) == 0);
    }
    long file = sys_open("f", O_RDWR | O_CREAT, 0755);
    CHECK(file >= 0);
    CHECK(sys(__NR_ftruncate, file, (long)PAGE) == 0);

    perf_event_attr a = sw_attr(PERF_COUNT_SW_DUMMY);
    a.sample_period = 1;
    a.mmap = 1;
    a.mmap2 = 1;
    long fd = perf_open(&a, 0, -1);
    CHECK(fd >= 0);
    ring r;
    CHECK(r.map(fd, 4) == 0);
    void *text = sys_mmap(nullptr, PAGE, PROT_READ | PROT_EXEC, MAP_PRIVATE, (int)file);
    CHECK(mapped(text));
    int toolong = 0;
    u64 head = r.head();
    perf_event_header *h;
    while (next_record(r, head, &h)) {
        if (h->type != PERF_RECORD_MMAP2)
            continue;
        if (field<u64>(h, 16) == (u64)(unsigned long)text && streq((const char *)h + 72, "//toolong")) {
            toolong++;
            CHECK(h->size == 72 + 16);
            CHECK(field<u64>(h, 48) != 0); // the inode
        }
    }
    CHECK(toolong == 1);
    sys_munmap(text, PAGE);
    sys_close((int)file);
    sys_close((int)fd);
    return 0;
}

// The sampling sysctls refuse what they cannot use and keep the old value;
// a lower maximum rate bounds frequency-mode opens.
int sampling_sysctls()
{
    long rate = get_sysctl("perf_event_max_sample_rate");
    long percent = get_sysctl("perf_cpu_time_max_percent");
    CHECK(rate == 100000);
    CHECK(percent == 25);
    CHECK(get_sysctl("perf_event_mlock_kb") == 516);
    struct {
        const char *name;
        long value;
        bool ok;
    } rows[] = {
        {"perf_event_max_sample_rate", 0, false},
        {"perf_event_max_sample_rate", -5, false},
        {"perf_event_max_sample_rate", 1000, true},
        {"perf_cpu_time_max_percent", 101, false},
        {"perf_cpu_time_max_percent", -1, false},
        {"perf_cpu_time_max_percent", 0, true},
        {"perf_cpu_time_max_percent", 100, true},
    };
    for (auto &r : rows) {
        long before = get_sysctl(r.name);
        long w = set_sysctl(r.name, r.value);
        CHECK((w > 0) == r.ok);
        if (!r.ok)
            CHECK(w == -EINVAL && get_sysctl(r.name) == before);
        else
            CHECK(get_sysctl(r.name) == r.value);
    }
    perf_event_attr a = sw_attr(PERF_COUNT_SW_TASK_CLOCK);
    a.freq = 1;
    a.sample_freq = 1001;
    long fd = perf_open(&a, 0, -1);
    CHECK(fd == -EINVAL);
    a.sample_freq = 1000;
    fd = perf_open(&a, 0, -1);
    CHECK(fd >= 0);
    sys_close((int)fd);
    CHECK(set_sysctl("perf_event_max_sample_rate", rate) > 0);
    CHECK(set_sysctl("perf_cpu_time_max_percent", percent) > 0);
    return 0;
}

// ---- throttling and the refresh limit

// At a maximum rate of 250 a second an event may overflow once per tick:
// a task-clock event sampling every 100 us is throttled at its second
// overflow (THROTTLE) and let go at the next tick (UNTHROTTLE).
int low_rate_throttles_then_unthrottles()
{
    long rate = get_sysctl("perf_event_max_sample_rate");
    CHECK(set_sysctl("perf_event_max_sample_rate", 250) > 0);
    perf_event_attr a = sw_attr(PERF_COUNT_SW_TASK_CLOCK);
    a.sample_period = 100000;
    a.sample_type = PERF_SAMPLE_TIME;
    a.disabled = 1;
    long fd = perf_open(&a, 0, -1);
    CHECK(fd >= 0);
    ring r;
    CHECK(r.map(fd, 8) == 0);
    CHECK(perf_ioctl(fd, PERF_EVENT_IOC_ENABLE) == 0);
    // Run until the ring shows both records, counting them as they come.
    int throttled = 0, unthrottled = 0, samples = 0;
    perf_event_header *h;
    for (long round = 0; round < 200000 && !(throttled && unthrottled > 0 && unthrottled >= throttled); round++) {
        spin(2000);
        u64 head = r.head();
        while (next_record(r, head, &h)) {
            if (h->type == PERF_RECORD_THROTTLE)
                throttled++;
            else if (h->type == PERF_RECORD_UNTHROTTLE && throttled > unthrottled)
                unthrottled++;
            else if (h->type == PERF_RECORD_SAMPLE)
                samples++;
        }
        r.consume();
    }
    CHECK(perf_ioctl(fd, PERF_EVENT_IOC_DISABLE) == 0);
    set_sysctl("perf_event_max_sample_rate", rate);
    CHECK(throttled >= 1);
    CHECK(unthrottled >= 1);
    CHECK(samples >= 2);
    sys_close((int)fd);
    return 0;
}

// The event's notifications, in order: SIGIO itself does not queue, so
// the descriptor names a queued signal (F_SETSIG) and each notification
// keeps its code.
constexpr int NOTIFY_SIG = SIGRTMIN + 2;
volatile int sigio_count;
volatile int sigio_codes[8];

void on_sigio(int, siginfo_t *info, void *)
{
    int n = sigio_count;
    if (n < 8)
        sigio_codes[n] = info->si_code & 0xffff;
    sigio_count = n + 1;
}

// Refresh 3 enables the event for three overflows: the first two notify
// with the input code, the third disables the event and notifies with
// the hang-up code.
int refresh_three_ends_in_hangup()
{
    CHECK(set_handler(NOTIFY_SIG, (void *)on_sigio, SA_SIGINFO) == 0);
    long fd = fault_event(PERF_SAMPLE_IP, true);
    CHECK(fd >= 0);
    ring r;
    CHECK(r.map(fd, 2) == 0);
    r.page()->data_tail = 0;
    CHECK(sys(__NR_fcntl, fd, F_SETOWN, sys_getpid()) == 0);
    CHECK(sys(__NR_fcntl, fd, F_SETSIG, NOTIFY_SIG) == 0);
    long fl = sys(__NR_fcntl, fd, 3 /* F_GETFL */);
    CHECK(fl >= 0);
    CHECK(sys(__NR_fcntl, fd, 4 /* F_SETFL */, fl | FASYNC) == 0);
    CHECK(perf_ioctl(fd, PERF_EVENT_IOC_REFRESH, 3) == 0);
    CHECK(touch_fresh_pages(8));
    // The notifications come from the event's deferred work, at once on
    // a sound kernel; the bound (at least 30 s of sleeps) only ends a wait
    // for one that never comes.
    for (int i = 0; i < 30000 && sigio_count < 3; i++)
        sleep_ms(1);
    CHECK(sigio_count == 3);
    CHECK(sigio_codes[0] == 1); // POLL_IN
    CHECK(sigio_codes[1] == 1);
    CHECK(sigio_codes[2] == 6); // POLL_HUP
    CHECK(perf_value(fd) == 3);
    int samples = 0;
    perf_event_header *h;
    u64 head = r.head();
    while (next_record(r, head, &h))
        samples += h->type == PERF_RECORD_SAMPLE;
    CHECK(samples == 3);
    sys_close((int)fd);
    return 0;
}

// ---- the largest stack dump

struct dump_result {
    int status;
    u16 size;
    u64 dump;
    u64 next_ok;
};
dump_result dump_out;

int dump_thread(void *)
{
    dump_out.status = 1;
    perf_event_attr a = sw_attr(PERF_COUNT_SW_PAGE_FAULTS);
    a.sample_period = 1;
    a.sample_type = PERF_SAMPLE_IP | PERF_SAMPLE_TID | PERF_SAMPLE_STACK_USER;
    a.sample_stack_user = 65528;
    a.disabled = 1;
    a.exclude_kernel = 1;
    long fd = perf_open(&a, 0, -1);
    if (fd < 0)
        return 2;
    ring r;
    if (r.map(fd, 64) != 0)
        return 3;
    r.page()->data_tail = 0;
    if (perf_ioctl(fd, PERF_EVENT_IOC_ENABLE) != 0)
        return 4;
    char *p = (char *)sys_mmap(nullptr, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    p[0] = 1;
    p[PAGE] = 1;
    perf_ioctl(fd, PERF_EVENT_IOC_DISABLE);
    u64 head = r.head();
    perf_event_header *h;
    int good = 0;
    while (next_record(r, head, &h)) {
        if (h->type != PERF_RECORD_SAMPLE)
            return 5;
        if (!good) {
            dump_out.size = h->size;
            dump_out.dump = field<u64>(h, 24);
        }
        good++;
    }
    dump_out.next_ok = r.pos == head && good >= 2;
    dump_out.status = 0;
    sys_close((int)fd);
    return 0;
}

// On a thread's own stack there is room for the whole dump asked: it is
// cut so the record stays within its 16-bit size (8 + 16 of IP and TID,
// the size word, the dump and the copied count), and the ring holds
// whole records after it.
int largest_dump_on_thread_stack()
{
    const size_t stack_size = 512 * 1024;
    char *stack = (char *)sys_mmap(nullptr, stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    CHECK(mapped(stack));
    for (size_t i = 0; i < stack_size; i += PAGE)
        stack[i] = 0;
    volatile u32 done = 1;
    long tid = spawn_thread(dump_thread, nullptr, stack, stack_size, CLONE_CHILD_CLEARTID | CLONE_CHILD_SETTID, &done);
    CHECK(tid > 0);
    while (done)
        sys(__NR_futex, L(&done), 0 /* FUTEX_WAIT */, (long)done, 0);
    CHECK(dump_out.status == 0);
    CHECK(dump_out.dump == 65488);
    CHECK(dump_out.size == 65528);
    CHECK(dump_out.next_ok);
    return 0;
}

const user_case ring_cases[] = {
    {"sampling_sysctls", sampling_sysctls},
    {"mapping_shapes", mapping_shapes},
    {"stalled_reader_gets_one_lost_record", stalled_reader_gets_one_lost_record},
    {"allowance_and_memlock_limit", allowance_and_memlock_limit},
    {"fault_samples_carry_every_part", fault_samples_carry_every_part},
    {"kernel_fault_chain_has_both_sections", kernel_fault_chain_has_both_sections},
    {"sideband_mmap_records", sideband_mmap_records},
    {"sideband_mmap2_records", sideband_mmap2_records},
    {"mmap_of_a_too_long_path", mmap_of_a_too_long_path},
    {"low_rate_throttles_then_unthrottles", low_rate_throttles_then_unthrottles},
    {"refresh_three_ends_in_hangup", refresh_three_ends_in_hangup},
    {"largest_dump_on_thread_stack", largest_dump_on_thread_stack},
};

} // namespace

int t_perf_ring_cases(void)
{
    int failed = 0;
    for (const user_case &c : ring_cases) {
        long pid = sys_fork();
        if (pid == 0) {
            sys_alarm(kCaseAlarmSeconds);
            sys_exit(c.fn());
        }
        int status = -1;
        if (pid > 0 && sys_wait4((int)pid, &status, 0) != pid)
            status = -1;
        bool ok = pid > 0 && status == 0;
        char buf[16];
        print(ok ? "ok t_perf_ring " : "FAIL t_perf_ring ");
        print(c.name);
        if (!ok) {
            print(" status 0x");
            print(utoa((unsigned)status, buf, 16));
            failed++;
        }
        print("\n");
    }
    return failed;
}

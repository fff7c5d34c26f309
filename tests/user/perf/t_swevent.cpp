// Software and clock events from user space, where their counting rules
// show: a sampled context-switch counter overflows on every switch or on
// every third as its period says (and on every one when its samples carry
// the period), fault counters that leave a mode out count only the
// other's faults, and a task clock sampling at 1000 Hz samples with a
// fixed period of one millisecond.
#include "runtime/ulib.h"
#include "cpu_pin.h"

#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/perf_event.h>

namespace {

constexpr long kPage = 4096;
constexpr unsigned long kRingPages = 16;

long perf_open(perf_event_attr *attr)
{
    return sys(__NR_perf_event_open, L(attr), 0, -1, -1, 0);
}

perf_event_attr sw(unsigned long long config)
{
    perf_event_attr a;
    memset(&a, 0, sizeof(a));
    a.type = PERF_TYPE_SOFTWARE;
    a.size = sizeof(a);
    a.config = config;
    return a;
}

unsigned long long value(long fd)
{
    unsigned long long v = ~0ull;
    return sys_read((int)fd, &v, sizeof(v)) == (long)sizeof(v) ? v : ~0ull;
}

// The samples in a ring that has not wrapped, each of `size` bytes after
// its header: how many, and the last field of each in `last` (the first
// `max` of them).
struct ring {
    void *base = nullptr;
    long fd = -1;
    bool map(long event_fd)
    {
        fd = event_fd;
        base = sys_mmap(nullptr, (1 + kRingPages) * kPage, PROT_READ | PROT_WRITE, MAP_SHARED, (int)fd, 0);
        return !((long)base < 0 && (long)base > -4096);
    }
    ~ring()
    {
        if (base)
            sys_munmap(base, (1 + kRingPages) * kPage);
    }
    int samples(unsigned long long *last, int max, bool *ok) const
    {
        auto *page = static_cast<volatile perf_event_mmap_page *>(base);
        unsigned long long head = page->data_head;
        __asm__ __volatile__("" ::: "memory");
        const char *data = static_cast<const char *>(base) + kPage;
        *ok = head <= kRingPages * kPage;
        int n = 0;
        for (unsigned long long at = 0; at < head && *ok;) {
            perf_event_header h;
            memcpy(&h, data + at, sizeof(h));
            if (h.size < sizeof(h)) {
                *ok = false;
                break;
            }
            if (h.type == PERF_RECORD_SAMPLE) {
                if (n < max)
                    memcpy(&last[n], data + at + h.size - 8, 8);
                n++;
            }
            at += h.size;
        }
        return n;
    }
};

// Round trips with a child through two pipes: each blocks this task once.
bool ping_pong(int rounds)
{
    int there[2], back[2];
    if (sys(__NR_pipe, L(there)) != 0 || sys(__NR_pipe, L(back)) != 0)
        return false;
    long pid = sys_fork();
    if (pid == 0) {
        char c;
        sys_close(there[1]);
        sys_close(back[0]);
        while (sys_read(there[0], &c, 1) == 1)
            if (sys_write(back[1], &c, 1) != 1)
                sys_exit(1);
        sys_exit(0);
    }
    sys_close(there[0]);
    sys_close(back[1]);
    bool ok = pid > 0;
    for (int i = 0; i < rounds && ok; i++) {
        char c = 'x';
        ok = sys_write(there[1], &c, 1) == 1 && sys_read(back[0], &c, 1) == 1;
    }
    sys_close(there[1]);
    sys_close(back[0]);
    int st = -1;
    return ok && sys_wait4((int)pid, &st, 0) == pid && exited_with(st, 0);
}

int test_switch_overflows()
{
    struct row {
        unsigned long long period;
        bool sample_period;
        unsigned long every;
    } rows[] = {
        {1, false, 1},
        {3, false, 3},
        // A sample that carries its period reports each switch on its
        // own, with period 1.
        {3, true, 1},
    };
    // On one CPU every round trip switches this task out at least once
    // (blocked in its read, or preempted by the child it woke); on several,
    // the child's answer can be there before the read and nothing switches.
    unsigned long all = 0;
    CHECK(sys(__NR_sched_getaffinity, 0, sizeof(all), L(&all)) > 0);
    int cpus[32];
    CHECK(online_cpus(cpus) > 0 && pin_to(cpus[0]));
    for (const row &r : rows) {
        perf_event_attr a = sw(PERF_COUNT_SW_CONTEXT_SWITCHES);
        a.sample_period = r.period;
        a.sample_type = PERF_SAMPLE_TID | (r.sample_period ? PERF_SAMPLE_PERIOD : 0);
        a.disabled = 1;
        long fd = perf_open(&a);
        CHECK(fd >= 0);
        ring rb;
        CHECK(rb.map(fd));
        CHECK(sys(__NR_ioctl, fd, PERF_EVENT_IOC_ENABLE, 0) == 0);
        CHECK(ping_pong(30));
        CHECK(sys(__NR_ioctl, fd, PERF_EVENT_IOC_DISABLE, 0) == 0);
        // Far below 2^32: divided as a word (no 64-bit division here).
        unsigned long switches = (unsigned long)value(fd);
        CHECK(switches >= 30 && switches < 100000);
        unsigned long long last[64];
        bool ok = false;
        int n = rb.samples(last, 64, &ok);
        CHECK(ok);
        if ((unsigned long)n != switches / r.every) {
            print_num("switches", (long)switches);
            print_num("samples", n);
        }
        CHECK((unsigned long)n == switches / r.every);
        if (r.sample_period)
            for (int i = 0; i < n && i < 64; i++)
                CHECK(last[i] == 1);
        sys_close((int)fd);
    }
    CHECK(sys(__NR_sched_setaffinity, 0, sizeof(all), L(&all)) == 0);
    return 0;
}

// Fresh pages touched by the kernel (a read from /dev/zero into them)
// and by this program: each counter counts the faults of its own mode.
int test_fault_modes()
{
    constexpr int kPages = 16;
    perf_event_attr a = sw(PERF_COUNT_SW_PAGE_FAULTS);
    long all = perf_open(&a);
    a.exclude_kernel = 1;
    long user = perf_open(&a);
    a.exclude_kernel = 0;
    a.exclude_user = 1;
    long kernel = perf_open(&a);
    CHECK(all >= 0 && user >= 0 && kernel >= 0);
    long zero = sys_open("/dev/zero", O_RDONLY);
    CHECK(zero >= 0);

    char *area = (char *)sys_mmap(nullptr, 2 * kPages * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    CHECK(!((long)area < 0 && (long)area > -4096));
    unsigned long long a0 = value(all), u0 = value(user), k0 = value(kernel);
    CHECK(sys_read((int)zero, area, kPages * kPage) == kPages * kPage);
    unsigned long long a1 = value(all), u1 = value(user), k1 = value(kernel);
    CHECK(a1 - a0 >= kPages);
    CHECK(k1 - k0 >= kPages);
    CHECK(u1 == u0);
    for (int i = 0; i < kPages; i++)
        area[(kPages + i) * kPage] = 1;
    unsigned long long a2 = value(all), u2 = value(user), k2 = value(kernel);
    CHECK(u2 - u1 >= kPages);
    CHECK(a2 - a1 >= kPages);
    CHECK(k2 == k1);
    sys_munmap(area, 2 * kPages * kPage);
    sys_close((int)zero);
    sys_close((int)all);
    sys_close((int)user);
    sys_close((int)kernel);
    return 0;
}

// A task clock asked for 1000 Hz samples every millisecond of the task's
// time exactly: the clock's rate is known, so the frequency is a period.
int test_task_clock_frequency_is_a_period()
{
    perf_event_attr a = sw(PERF_COUNT_SW_TASK_CLOCK);
    a.freq = 1;
    a.sample_freq = 1000;
    a.sample_type = PERF_SAMPLE_TID | PERF_SAMPLE_PERIOD;
    long fd = perf_open(&a);
    CHECK(fd >= 0);
    ring rb;
    CHECK(rb.map(fd));
    unsigned long long last[8];
    bool ok = false;
    // Spin until eight samples are in (two ticks' frequency steps would
    // have moved a frequency event's period by then) (the case's alarm bounds a clock
    // that never samples).
    int n = 0;
    while ((n = rb.samples(last, 8, &ok)) < 8 && ok) {
        for (int i = 0; i < 10000; i++)
            __asm__ __volatile__("" ::: "memory");
    }
    CHECK(ok);
    for (int i = 0; i < n && i < 8; i++)
        CHECK(last[i] == 1000000);
    sys_close((int)fd);
    return 0;
}

} // namespace

CASES({"switch_overflows", test_switch_overflows}, {"fault_modes", test_fault_modes},
      {"task_clock_frequency_is_a_period", test_task_clock_frequency_is_a_period})

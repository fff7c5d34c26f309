// What every part of t_perf shares: the system call, attribute records
// made from a few fields, and reading counters back.
#pragma once

#include "runtime/ulib.h"

#include <uapi/tovix/perf_event.h>

inline long perf_open(const perf_event_attr *attr, long pid, long cpu, long group_fd = -1, unsigned long flags = 0)
{
    return sys(__NR_perf_event_open, L(attr), pid, cpu, group_fd, (long)flags);
}

inline long perf_ioctl(long fd, unsigned int cmd, unsigned long arg = 0) { return sys(__NR_ioctl, fd, (long)cmd, (long)arg); }

// A counting event of the given kind, enabled, user and kernel counted.
inline perf_event_attr perf_attr(unsigned type, unsigned long long config)
{
    perf_event_attr a;
    memset(&a, 0, sizeof a);
    a.type = type;
    a.size = sizeof a;
    a.config = config;
    return a;
}

inline perf_event_attr sw_attr(unsigned long long id) { return perf_attr(PERF_TYPE_SOFTWARE, id); }

// The value of a single (non-group) counter, or ~0 when read fails.
inline unsigned long long perf_value(long fd)
{
    unsigned long long v = 0;
    return sys_read((int)fd, &v, sizeof v) == (long)sizeof v ? v : ~0ULL;
}

// Value, time enabled and time running of a counter opened with both
// time bits in read_format.
struct perf_timed {
    unsigned long long value, enabled, running;
};
inline bool perf_read_timed(long fd, perf_timed *out)
{
    return sys_read((int)fd, out, sizeof *out) == (long)sizeof *out;
}

// Runs for a while in user mode, so clocks have something to count.
inline void spin(unsigned long n)
{
    for (unsigned long i = 0; i < n; i++)
        asm volatile("" : : "r"(i) : "memory");
}

// Runs in user mode until this task has run for at least `ns` by its own
// clock.  A fixed number of loops is no length of time: on a busy host the
// task clock, held between ticks to at most a tick past the last one, can
// stand still through a whole short loop, and a check that a counter grew
// then fails with a sound kernel.  A counter of its own each time, so that
// events the caller switched off (prctl) do not hold it; a task clock
// that never moves is a fault, and the case's alarm ends the wait.
inline void spin_for_time(unsigned long long ns = 200000)
{
    perf_event_attr a = sw_attr(PERF_COUNT_SW_TASK_CLOCK);
    a.exclude_kernel = 1;
    long fd = perf_open(&a, 0, -1);
    if (fd < 0) {
        sys_write(2, "spin_for_time: no task clock\n", 29);
        sys_exit(99);
    }
    for (;;) {
        unsigned long long v = perf_value(fd);
        if (v != ~0ULL && v >= ns)
            break;
        spin(10000);
    }
    sys_close((int)fd);
}

// Touches n fresh anonymous pages: one first-touch fault each.
inline bool touch_fresh_pages(int n)
{
    char *p = (char *)sys_mmap(nullptr, (size_t)n * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    if ((unsigned long)p > 0xfffff000ul)
        return false;
    for (int i = 0; i < n; i++)
        p[i * 4096] = 1;
    sys_munmap(p, (size_t)n * 4096);
    return true;
}

// The program's cases outside the ring part, and the ring part's own
// runner (which returns its number of failures) when it is linked in.
extern const user_case perf_open_cases[];
extern const int perf_open_case_count;
extern const user_case perf_exec_helpers[];
extern const int perf_exec_helper_count;
int t_perf_ring_cases(void) __attribute__((weak));

// The trace ring buffer's writer fast path, run in the kernel by
// "ktest=bench_trace_ring" (`make bench` boots the test image under
// -icount shift=0, where the time-stamp counter counts guest instructions).
//
// Figure: ring_buffer_lock_reserve plus ring_buffer_unlock_commit of an
// 8-byte payload on one CPU, in overwrite mode so the ring never refuses.
// Floor: what a writer cannot do without, one trace_clock_local() read and
// an 8-byte copy.  Nothing here passes or fails on the numbers; the case
// fails only when a reservation does.
#include "kernel_bench.h"

#include <tovix/ktest.h>
#include <tovix/ring_buffer.h>
#include <tovix/sched.h>
#include <tovix/string.h>
#include <tovix/trace_clock.h>

namespace {

using bench::per_op;
using bench::report;

u64 sink[2];

void reserve_commit_8(ktest *t)
{
    ring_buffer *b = __ring_buffer_alloc(16 * BUF_PAGE_SIZE, RB_FL_OVERWRITE, nullptr);
    KT_EXPECT(t, b != nullptr);
    if (!b)
        return;
    u64 payload = 0x0123456789abcdefULL;
    bool failed = false;
    preempt_disable(); // one CPU's ring throughout
    unsigned long ticks = per_op([&] {
        ring_buffer_event *e = ring_buffer_lock_reserve(b, 8);
        if (!e) {
            failed = true;
            return;
        }
        memcpy(ring_buffer_event_data(e), &payload, 8);
        ring_buffer_unlock_commit(b, e);
    }, "trace_ring_write8");
    unsigned long floor = per_op([&] {
        u64 now = trace_clock_local();
        __asm__ __volatile__("" : : "r"(&now) : "memory");
        memcpy(&sink[0], &payload, 8);
        __asm__ __volatile__("" : : "r"(sink) : "memory");
    });
    preempt_enable();
    KT_EXPECT(t, !failed);
    report("trace ring reserve+commit, 8 bytes", "trace_ring_write8", ticks, floor);
    ring_buffer_free(b);
}

} // namespace

KTEST_SUITE(bench_trace_ring, KTEST_CASE(reserve_commit_8));

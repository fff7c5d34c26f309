// Overflows of tpmu counters arrive by NMI and write their samples into
// the ring of a kernel counter while a task-context writer of the same
// ring is half way through its record: the NMI's samples land after the
// task's reservation, nothing is torn, and data_head moves only when the
// task's writer ends.
#include <tovix/errno.h>
#include <tovix/err.h>
#include <tovix/ktest.h>
#include <tovix/mutex.h>
#include <tovix/perf_event.h>
#include <tovix/preempt.h>
#include <tovix/sched.h>
#include <tovix/sched_task.h>
#include <tovix/cpumask.h>
#include <tovix/smp.h>
#include <tovix/x86/processor.h>

#include "tpmu.h"

extern "C" struct ring_buffer *rb_alloc(int nr_pages, long watermark, int flags);

namespace {

u64 ring_head(struct ring_buffer *rb) { return READ_ONCE(rb->user_page->data_head); }

void ring_read(struct ring_buffer *rb, u64 pos, void *out, unsigned int len)
{
    unsigned long size = (unsigned long)rb->nr_pages * PAGE_SIZE;
    char *dst = static_cast<char *>(out);
    for (unsigned int i = 0; i < len; i++) {
        unsigned long off = (unsigned long)((pos + i) & (size - 1));
        dst[i] = static_cast<char *>(rb->data_pages[off >> PAGE_SHIFT])[off & (PAGE_SIZE - 1)];
    }
}

void tpmu_samples_nest_in_task_writer(ktest *t)
{
    struct perf_event_attr attr = {};
    attr.type = (u32)tpmu_pmu.type;
    attr.size = sizeof(attr);
    attr.sample_period = 1;
    attr.sample_type = PERF_SAMPLE_IP | PERF_SAMPLE_TID | PERF_SAMPLE_PERIOD;
    attr.pinned = 1;
    preempt_disable();
    int cpu = raw_smp_processor_id();
    preempt_enable();
    // The counter's CPU is this one: the writer below must run there too.
    struct cpumask one;
    cpumask_clear(&one);
    cpumask_set_cpu((unsigned int)cpu, &one);
    KT_EXPECT_EQ(t, set_cpus_allowed_ptr(current, &one), 0);
    struct perf_event *ev = perf_event_create_kernel_counter(&attr, cpu, nullptr, nullptr, nullptr);
    KT_EXPECT(t, !IS_ERR(ev));
    if (IS_ERR(ev))
        return;
    KT_EXPECT_EQ(t, ev->state, PERF_EVENT_STATE_ACTIVE);
    // The record sizes, as the open path sets them.
    perf_event__header_size(ev);
    perf_event__id_header_size(ev);
    struct ring_buffer *rb = rb_alloc(8, 0, 0);
    KT_EXPECT(t, rb != nullptr);
    mutex_lock(&ev->mmap_mutex);
    ring_buffer_attach(ev, rb);
    mutex_unlock(&ev->mmap_mutex);

    // header, IP, TID, PERIOD
    const unsigned int sample_size = 32;
    struct tpmu_stats before, after;
    tpmu_read_stats(&before);
    u64 pos = 0;
    int torn = 0, early = 0, missed = 0;
    for (int round = 0; round < 50; round++) {
        const unsigned int size = 48 + 8 * (round % 4);
        const u32 tag = 0x6100u + (u32)round;
        struct perf_output_handle handle;
        KT_EXPECT_EQ(t, perf_output_begin(&handle, ev, size), 0);
        struct perf_event_header header = {.type = PERF_RECORD_MAX + 1, .misc = 0, .size = (u16)size};
        perf_output_copy(&handle, &header, sizeof(header));
        unsigned int off = sizeof(header);
        for (; off < size / 2; off += 4)
            perf_output_copy(&handle, &tag, 4);
        // The overflow comes by NMI: wait until its sample is reserved.
        tpmu_advance(1);
        for (long spin = 0; spin < 100000000 && (unsigned int)atomic_read(&rb->head) == pos + size; spin++)
            cpu_relax();
        if ((unsigned int)atomic_read(&rb->head) != pos + size + sample_size)
            missed++;
        if (ring_head(rb) != pos)
            early++;
        for (; off < size; off += 4)
            perf_output_copy(&handle, &tag, 4);
        perf_output_end(&handle);

        struct perf_event_header h;
        ring_read(rb, pos, &h, sizeof(h));
        bool ok = h.type == PERF_RECORD_MAX + 1 && h.size == size;
        for (unsigned int o = sizeof(h); ok && o < size; o += 4) {
            u32 w;
            ring_read(rb, pos + o, &w, 4);
            ok = w == tag;
        }
        struct {
            struct perf_event_header header;
            u64 ip;
            u32 pid, tid;
            u64 period;
        } s;
        ring_read(rb, pos + size, &s, sizeof(s));
        ok = ok && s.header.type == PERF_RECORD_SAMPLE && s.header.size == sample_size && s.period == 1 &&
             s.tid == (u32)task_pid_vnr(current);
        torn += !ok;
        pos += size + sample_size;
        if (ring_head(rb) != pos)
            early++;
    }
    tpmu_read_stats(&after);
    KT_EXPECT_EQ(t, missed, 0);
    KT_EXPECT_EQ(t, torn, 0);
    KT_EXPECT_EQ(t, early, 0);
    KT_EXPECT(t, after.nmis - before.nmis >= 50);

    mutex_lock(&ev->mmap_mutex);
    ring_buffer_attach(ev, nullptr);
    mutex_unlock(&ev->mmap_mutex);
    perf_event_release_kernel(ev);
    set_cpus_allowed_ptr(current, cpu_possible_mask);
}

} // namespace

KTEST_SUITE(perf, KTEST_CASE(tpmu_samples_nest_in_task_writer));

// The event ring, sample output and overflow handling, on events built by
// hand so that each case owns every field the path reads: a full ring
// counting its losses into one LOST record, overwriting and control-page
// only rings, watermark wake-ups, NMI writers nested in a task writer,
// the sample layout with a user-stack dump that fills its record, call
// chains, throttling and unthrottling at the tick, frequency steps, the
// refresh limit and the handler-duration limiter.
#include <initializer_list>

#include <tovix/errno.h>
#include <tovix/irq_work.h>
#include <tovix/irqflags.h>
#include <tovix/ktest.h>
#include <tovix/mutex.h>
#include <tovix/percpu-alloc.h>
#include <tovix/percpu.h>
#include <tovix/perf_event.h>
#include <tovix/pid.h>
#include <tovix/preempt.h>
#include <tovix/rculist.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/x86/apic.h>
#include <tovix/x86/nmi.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/ptrace.h>
#include <tovix/sched_task.h>
#include <tovix/x86/segment.h>
#include <uapi/tovix/poll.h>

extern "C" {
struct ring_buffer *rb_alloc(int nr_pages, long watermark, int flags);
extern int max_samples_per_tick;
extern u64 perf_sample_period_ns;
extern u64 perf_sample_allowed_ns;
}

namespace {

constexpr u64 EVENT_ID = 0x5a5a0001;

int pending_runs;

void count_pending(struct irq_work *)
{
    __atomic_add_fetch(&pending_runs, 1, __ATOMIC_SEQ_CST);
}

// An event of our own with a ring of nr_pages data pages.
struct test_event {
    struct perf_event *ev = nullptr;
    struct ring_buffer *rb = nullptr;

    bool make(int nr_pages, bool writable, u64 sample_type = 0, bool id_all = false)
    {
        ev = static_cast<struct perf_event *>(kzalloc(sizeof(*ev), GFP_KERNEL_CTX));
        if (!ev)
            return false;
        ev->attr.size = sizeof(ev->attr);
        ev->attr.sample_period = 1;
        ev->attr.sample_type = sample_type;
        ev->attr.sample_id_all = id_all;
        ev->hw.sample_period = 1;
        ev->hw.last_period = 1;
        ev->id = EVENT_ID;
        ev->cpu = -1;
        ev->oncpu = -1;
        ev->state = PERF_EVENT_STATE_ACTIVE;
        ev->group_leader = ev;
        ev->ns = task_active_pid_ns(current);
        INIT_LIST_HEAD(&ev->sibling_list);
        INIT_LIST_HEAD(&ev->event_entry);
        INIT_LIST_HEAD(&ev->rb_entry);
        INIT_LIST_HEAD(&ev->child_list);
        init_waitqueue_head(&ev->waitq);
        mutex_init(&ev->mmap_mutex);
        atomic_long_set(&ev->refcount, 1);
        init_irq_work(&ev->pending, count_pending);
        // The trailer's parts at 8 bytes each; the sample's fixed parts.
        u16 id_size = 0;
        for (u64 bit : {PERF_SAMPLE_TID, PERF_SAMPLE_TIME, PERF_SAMPLE_ID, PERF_SAMPLE_STREAM_ID,
                        PERF_SAMPLE_CPU, PERF_SAMPLE_IDENTIFIER})
            if (sample_type & bit)
                id_size += 8;
        ev->id_header_size = id_size;
        u16 header = 0;
        for (u64 bit : {PERF_SAMPLE_IP, PERF_SAMPLE_ADDR, PERF_SAMPLE_PERIOD, PERF_SAMPLE_WEIGHT,
                        PERF_SAMPLE_DATA_SRC, PERF_SAMPLE_TRANSACTION})
            if (sample_type & bit)
                header += 8;
        ev->header_size = header;
        rb = rb_alloc(nr_pages, 0, writable ? 1 : 0);
        if (!rb)
            return false;
        mutex_lock(&ev->mmap_mutex);
        ring_buffer_attach(ev, rb);
        mutex_unlock(&ev->mmap_mutex);
        return true;
    }

    ~test_event()
    {
        if (!ev)
            return;
        if (ev->rb) {
            mutex_lock(&ev->mmap_mutex);
            ring_buffer_attach(ev, nullptr);
            mutex_unlock(&ev->mmap_mutex);
        }
        irq_work_sync(&ev->pending);
        synchronize_rcu();
        kfree(ev);
    }

    u64 head() const { return READ_ONCE(rb->user_page->data_head); }
    void consume() { WRITE_ONCE(rb->user_page->data_tail, head()); }

    // Copies len bytes at ring position pos out of the data area.
    void read(u64 pos, void *out, unsigned int len) const
    {
        unsigned long size = (unsigned long)rb->nr_pages * PAGE_SIZE;
        char *dst = static_cast<char *>(out);
        for (unsigned int i = 0; i < len; i++) {
            unsigned long off = (unsigned long)((pos + i) & (size - 1));
            dst[i] = static_cast<char *>(rb->data_pages[off >> PAGE_SHIFT])[off & (PAGE_SIZE - 1)];
        }
    }
};

// A record of `size` bytes whose body repeats `tag`.
int write_record(struct perf_event *ev, unsigned int size, u32 tag)
{
    struct perf_output_handle handle;
    int ret = perf_output_begin(&handle, ev, size);
    if (ret)
        return ret;
    struct perf_event_header header = {.type = PERF_RECORD_MAX + 1, .misc = 0, .size = (u16)size};
    perf_output_copy(&handle, &header, sizeof(header));
    for (unsigned int off = sizeof(header); off < size; off += 4)
        perf_output_copy(&handle, &tag, 4);
    perf_output_end(&handle);
    return 0;
}

bool record_is(const test_event &te, u64 pos, unsigned int size, u32 tag)
{
    struct perf_event_header header;
    te.read(pos, &header, sizeof(header));
    if (header.type != PERF_RECORD_MAX + 1 || header.size != size)
        return false;
    for (unsigned int off = sizeof(header); off < size; off += 4) {
        u32 word;
        te.read(pos + off, &word, 4);
        if (word != tag)
            return false;
    }
    return true;
}

// A full writable ring drops whole records and counts them; once the
// reader makes room, one LOST record with the exact count (and, with
// sample_id_all, its trailer naming the event) precedes the next record.
void full_ring_reports_losses_once(ktest *t)
{
    struct {
        bool id_all;
        u64 sample_type;
        unsigned int trailer;
    } rows[] = {
        {false, 0, 0},
        {true, PERF_SAMPLE_ID | PERF_SAMPLE_TIME | PERF_SAMPLE_CPU, 24},
    };
    for (auto &r : rows) {
        test_event te;
        KT_EXPECT(t, te.make(1, true, r.sample_type, r.id_all));
        // 4096 bytes with one always free: 63 records of 64 bytes.
        int written = 0;
        while (write_record(te.ev, 64, 0x1000u + (u32)written) == 0 && written < 100)
            written++;
        KT_EXPECT_EQ(t, written, 63);
        for (int i = 0; i < 6; i++)
            KT_EXPECT_EQ(t, write_record(te.ev, 64, 0xdead), -ENOSPC);
        KT_EXPECT_EQ(t, atomic_read(&te.rb->lost), 7);
        KT_EXPECT_EQ(t, te.head(), 63u * 64);
        for (int i = 0; i < 63; i++)
            KT_EXPECT(t, record_is(te, (u64)i * 64, 64, 0x1000u + (u32)i));

        te.consume();
        KT_EXPECT_EQ(t, write_record(te.ev, 64, 0xbeef), 0);
        u64 pos = 63u * 64;
        struct {
            struct perf_event_header header;
            u64 id;
            u64 lost;
        } lost;
        te.read(pos, &lost, sizeof(lost));
        KT_EXPECT_EQ(t, lost.header.type, PERF_RECORD_LOST);
        KT_EXPECT_EQ(t, lost.header.size, 24 + r.trailer);
        KT_EXPECT_EQ(t, lost.id, EVENT_ID);
        KT_EXPECT_EQ(t, lost.lost, 7);
        if (r.trailer) {
            u64 trailer[3];
            te.read(pos + 24, trailer, sizeof(trailer));
            KT_EXPECT_EQ(t, trailer[1], EVENT_ID); // TIME, ID, CPU
        }
        KT_EXPECT(t, record_is(te, pos + 24 + r.trailer, 64, 0xbeef));
        KT_EXPECT_EQ(t, te.head(), pos + 24 + r.trailer + 64);
        KT_EXPECT_EQ(t, atomic_read(&te.rb->lost), 0);
        // No second LOST record.
        KT_EXPECT_EQ(t, write_record(te.ev, 64, 0xcafe), 0);
        KT_EXPECT(t, record_is(te, pos + 24 + r.trailer + 64, 64, 0xcafe));
    }
}

// A read-only mapping's writer never waits for the reader; a ring with
// the control page alone drops records without counting them.
void overwrite_and_control_page_only(ktest *t)
{
    {
        test_event te;
        KT_EXPECT(t, te.make(1, false));
        for (int i = 0; i < 200; i++)
            KT_EXPECT_EQ(t, write_record(te.ev, 64, (u32)i), 0);
        KT_EXPECT_EQ(t, te.head(), 200u * 64);
        KT_EXPECT_EQ(t, atomic_read(&te.rb->lost), 0);
        // The newest lap is intact.
        KT_EXPECT(t, record_is(te, 199u * 64, 64, 199));
    }
    {
        test_event te;
        KT_EXPECT(t, te.make(0, true));
        KT_EXPECT_EQ(t, write_record(te.ev, 64, 1), -ENOSPC);
        KT_EXPECT_EQ(t, atomic_read(&te.rb->lost), 0);
        KT_EXPECT_EQ(t, te.head(), 0u);
    }
}

// The default watermark is half the data area: the record that takes the
// writer past it wakes the reader, and only that one.
void watermark_wakes_reader(ktest *t)
{
    test_event te;
    KT_EXPECT(t, te.make(2, true));
    KT_EXPECT_EQ(t, te.rb->watermark, 4096);
    for (int i = 0; i < 64; i++)
        KT_EXPECT_EQ(t, write_record(te.ev, 64, (u32)i), 0);
    KT_EXPECT_EQ(t, te.ev->pending_wakeup, 0);
    KT_EXPECT_EQ(t, atomic_read(&te.rb->poll), 0);
    KT_EXPECT_EQ(t, write_record(te.ev, 64, 64), 0);
    KT_EXPECT_EQ(t, te.ev->pending_wakeup, 1);
    KT_EXPECT_EQ(t, atomic_read(&te.rb->poll), (int)POLLIN);
    te.ev->pending_wakeup = 0;
    for (int i = 0; i < 10; i++)
        KT_EXPECT_EQ(t, write_record(te.ev, 64, 100), 0);
    KT_EXPECT_EQ(t, te.ev->pending_wakeup, 0);
}

// ---- NMI writers

struct nmi_writer_state {
    struct perf_event *ev;
    int armed;
    int wrote;
    u32 tag;
} nmi_state;

int ring_nmi(unsigned int, struct pt_regs *)
{
    if (!__atomic_load_n(&nmi_state.armed, __ATOMIC_SEQ_CST))
        return NMI_DONE;
    nmi_state.armed = 0;
    // Two records of different sizes from inside the interrupted writer.
    write_record(nmi_state.ev, 40, nmi_state.tag);
    write_record(nmi_state.ev, 88, nmi_state.tag + 1);
    __atomic_store_n(&nmi_state.wrote, 1, __ATOMIC_SEQ_CST);
    return NMI_HANDLED;
}

// A task-context writer interrupted by an NMI that writes two records of
// its own: the NMI's records follow the space the task reserved, nothing
// is torn, and data_head moves only when the outermost writer ends.
void nmi_writers_nest_in_task_writer(ktest *t)
{
    KT_EXPECT(t, apic != &apic_noop);
    test_event te;
    KT_EXPECT(t, te.make(8, false));
    nmi_state.ev = te.ev;
    KT_EXPECT_EQ(t, register_nmi_handler(NMI_LOCAL, ring_nmi, 0, "ktest_perf_ring"), 0);
    u64 pos = 0;
    int torn = 0, early = 0, missed = 0;
    for (int round = 0; round < 100; round++) {
        const unsigned int size = 64 + 8 * (round % 5);
        const u32 tag = 0x7000u + (u32)round * 4;
        struct perf_output_handle handle;
        KT_EXPECT_EQ(t, perf_output_begin(&handle, te.ev, size), 0);
        struct perf_event_header header = {.type = PERF_RECORD_MAX + 1, .misc = 0, .size = (u16)size};
        perf_output_copy(&handle, &header, sizeof(header));
        // Half the body, then the NMI, then the rest.
        unsigned int off = sizeof(header);
        for (; off < size / 2; off += 4)
            perf_output_copy(&handle, &tag, 4);
        nmi_state.tag = tag + 2;
        nmi_state.wrote = 0;
        __atomic_store_n(&nmi_state.armed, 1, __ATOMIC_SEQ_CST);
        apic->send_IPI_self(NMI_VECTOR);
        for (long spin = 0; spin < 100000000 && !__atomic_load_n(&nmi_state.wrote, __ATOMIC_SEQ_CST); spin++)
            cpu_relax();
        if (!nmi_state.wrote)
            missed++;
        if (te.head() != pos)
            early++;
        for (; off < size; off += 4)
            perf_output_copy(&handle, &tag, 4);
        perf_output_end(&handle);

        if (!record_is(te, pos, size, tag) || !record_is(te, pos + size, 40, tag + 2) ||
            !record_is(te, pos + size + 40, 88, tag + 3))
            torn++;
        pos += size + 40 + 88;
        if (te.head() != pos)
            early++;
    }
    unregister_nmi_handler(NMI_LOCAL, "ktest_perf_ring");
    KT_EXPECT_EQ(t, missed, 0);
    KT_EXPECT_EQ(t, torn, 0);
    KT_EXPECT_EQ(t, early, 0);
}

// ---- samples

// A user-mode frame for the sample code: registers it reports back and a
// stack pointer far below the top of user space.
void fake_user_regs(struct pt_regs *regs)
{
    memset(regs, 0, sizeof(*regs));
    regs->ax = 0x11;
    regs->bx = 0x22;
    regs->ip = 0x08048123;
    regs->sp = 0xbff00000;
    regs->cs = __USER_CS;
    regs->flags = 0x202;
}

// Every fixed part in its place, and a STACK_USER dump as large as the
// open allows: the record stays inside its 16-bit size, and the size it
// announces is exactly what the writer reserved.
void sample_layout_and_largest_stack_dump(ktest *t)
{
    const u64 type = PERF_SAMPLE_IP | PERF_SAMPLE_TID | PERF_SAMPLE_TIME | PERF_SAMPLE_ADDR | PERF_SAMPLE_CPU |
                     PERF_SAMPLE_PERIOD | PERF_SAMPLE_REGS_USER | PERF_SAMPLE_STACK_USER;
    struct {
        u32 stack;
        u32 want_dump;
    } rows[] = {
        {0, 0},
        {512, 512},
        // 8 + 24 (IP, ADDR, PERIOD) + 24 (TID, TIME, CPU) + 8 + 16 (regs)
        // = 80 before the stack part: 65535 - 80 - 16 rounded down.
        {65528, 65432},
    };
    for (auto &r : rows) {
        test_event te;
        KT_EXPECT(t, te.make(32, false, type));
        te.ev->attr.sample_regs_user = (1ULL << PERF_REG_X86_AX) | (1ULL << PERF_REG_X86_IP);
        te.ev->attr.sample_stack_user = r.stack;
        struct pt_regs regs;
        fake_user_regs(&regs);
        struct perf_sample_data data;
        perf_sample_data_init(&data, 0xbadd00d, 1);
        struct perf_event_header header;
        perf_prepare_sample(&header, &data, te.ev, &regs);
        KT_EXPECT_EQ(t, data.stack_user_size, r.want_dump);
        KT_EXPECT_EQ(t, header.size % 8, 0);
        struct perf_output_handle handle;
        KT_EXPECT_EQ(t, perf_output_begin(&handle, te.ev, header.size), 0);
        perf_output_sample(&handle, &header, &data, te.ev);
        perf_output_end(&handle);
        KT_EXPECT_EQ(t, te.head(), header.size);

        u64 w[13];
        te.read(0, w, sizeof(w));
        struct perf_event_header got;
        memcpy(&got, &w[0], 8);
        KT_EXPECT_EQ(t, got.type, PERF_RECORD_SAMPLE);
        KT_EXPECT_EQ(t, got.size, header.size);
        KT_EXPECT_EQ(t, got.misc & PERF_RECORD_MISC_CPUMODE_MASK, PERF_RECORD_MISC_USER);
        KT_EXPECT_EQ(t, w[1], 0x08048123u);                               // IP
        KT_EXPECT_EQ(t, (u32)(w[2] >> 32), (u32)task_pid_vnr(current)); // TID
        KT_EXPECT_EQ(t, w[4], 0xbadd00du);                                // ADDR
        KT_EXPECT_EQ(t, (u32)w[5], (u32)raw_smp_processor_id());          // CPU
        KT_EXPECT_EQ(t, w[6], 1u);                                        // PERIOD
        KT_EXPECT_EQ(t, w[7], PERF_SAMPLE_REGS_ABI_32);
        KT_EXPECT_EQ(t, w[8], 0x11u);                                     // AX
        KT_EXPECT_EQ(t, w[9], 0x08048123u);                               // IP
        KT_EXPECT_EQ(t, w[10], r.want_dump);
        if (r.want_dump) {
            // Nothing is mapped there: the copied count says so.
            u64 dyn;
            te.read(11 * 8 + r.want_dump, &dyn, 8);
            KT_EXPECT_EQ(t, dyn, 0u);
            KT_EXPECT_EQ(t, header.size, 11 * 8 + r.want_dump + 8);
        } else {
            KT_EXPECT_EQ(t, header.size, 11 * 8);
        }
    }
}

int read_calls;
void count_read(struct perf_event *) { read_calls++; }

// READ in a sample: one counter's value with its times and id, and a
// group's values, the leader read first when another member samples and
// every active sibling read before it is reported.
void sample_read_values_single_and_group(ktest *t)
{
    static struct pmu read_pmu;
    read_pmu.read = count_read;
    test_event leader, sib;
    KT_EXPECT(t, leader.make(4, false, PERF_SAMPLE_READ));
    KT_EXPECT(t, sib.make(1, false, PERF_SAMPLE_READ));
    leader.ev->pmu = sib.ev->pmu = &read_pmu;
    atomic64_set(&leader.ev->count, 1000);
    atomic64_set(&leader.ev->child_count, 11);
    atomic64_set(&sib.ev->count, 77);
    sib.ev->id = EVENT_ID + 1;

    // Single: value, enabled, running, id = 32 bytes.
    leader.ev->attr.read_format = PERF_FORMAT_TOTAL_TIME_ENABLED | PERF_FORMAT_TOTAL_TIME_RUNNING | PERF_FORMAT_ID;
    leader.ev->read_size = 32;
    leader.ev->header_size = 32;
    struct perf_sample_data data;
    perf_sample_data_init(&data, 0, 1);
    struct perf_event_header header;
    struct pt_regs regs;
    fake_user_regs(&regs);
    perf_prepare_sample(&header, &data, leader.ev, &regs);
    KT_EXPECT_EQ(t, header.size, 40);
    struct perf_output_handle handle;
    KT_EXPECT_EQ(t, perf_output_begin(&handle, leader.ev, header.size), 0);
    perf_output_sample(&handle, &header, &data, leader.ev);
    perf_output_end(&handle);
    u64 w[5];
    leader.read(0, w, sizeof(w));
    KT_EXPECT_EQ(t, w[1], 1011u);
    KT_EXPECT(t, w[2] >= w[3]); // enabled >= running
    KT_EXPECT_EQ(t, w[4], EVENT_ID);

    // Group, sampled by the sibling: nr, then the leader and the sibling,
    // each value with its id; the leader is read, the sibling too (active).
    list_add_tail(&sib.ev->group_entry, &leader.ev->sibling_list);
    leader.ev->nr_siblings = 1;
    sib.ev->group_leader = leader.ev;
    sib.ev->attr.read_format = PERF_FORMAT_GROUP | PERF_FORMAT_ID;
    sib.ev->read_size = 8 + 2 * 16;
    sib.ev->header_size = sib.ev->read_size;
    read_calls = 0;
    perf_sample_data_init(&data, 0, 1);
    perf_prepare_sample(&header, &data, sib.ev, &regs);
    KT_EXPECT_EQ(t, header.size, 48);
    KT_EXPECT_EQ(t, perf_output_begin(&handle, sib.ev, header.size), 0);
    perf_output_sample(&handle, &header, &data, sib.ev);
    perf_output_end(&handle);
    u64 g[6];
    sib.read(0, g, sizeof(g));
    KT_EXPECT_EQ(t, g[1], 2u);
    KT_EXPECT_EQ(t, g[2], 1011u);
    KT_EXPECT_EQ(t, g[3], EVENT_ID);
    KT_EXPECT_EQ(t, g[4], 77u);
    KT_EXPECT_EQ(t, g[5], EVENT_ID + 1);
    // The leader read for another member's sample; the sampler itself not.
    KT_EXPECT_EQ(t, read_calls, 1);
    list_del(&sib.ev->group_entry);
}

// Call chains: both sections excluded gives none; a kernel-mode sample
// of a kernel thread has the kernel section alone.
void callchain_sections(ktest *t)
{
    KT_EXPECT_EQ(t, get_callchain_buffers(), 0);
    test_event te;
    KT_EXPECT(t, te.make(1, false, PERF_SAMPLE_CALLCHAIN));
    struct pt_regs regs;
    memset(&regs, 0, sizeof(regs));
    regs.ip = (unsigned long)&callchain_sections;
    regs.bp = 0;
    regs.cs = __KERNEL_CS;

    te.ev->attr.exclude_callchain_kernel = 1;
    te.ev->attr.exclude_callchain_user = 1;
    preempt_disable();
    KT_EXPECT(t, perf_callchain(te.ev, &regs) == nullptr);
    te.ev->attr.exclude_callchain_kernel = 0;
    te.ev->attr.exclude_callchain_user = 0;
    struct perf_callchain_entry *entry = perf_callchain(te.ev, &regs);
    preempt_enable();
    KT_EXPECT(t, entry != nullptr);
    if (entry) {
        KT_EXPECT(t, entry->nr >= 1);
        KT_EXPECT_EQ(t, entry->ip[0], (u64)PERF_CONTEXT_KERNEL);
        // Without a user side there is no user section.
        for (u64 i = 0; !current->mm && i < entry->nr; i++)
            KT_EXPECT(t, entry->ip[i] != (u64)PERF_CONTEXT_USER);
    }
    put_callchain_buffers();
}

// ---- overflow, throttling and the tick

// A PMU of this test alone, placed on the PMU list so the tick finds its
// CPU context; its start and stop are counted.
struct tick_pmu {
    struct pmu pmu;
    int starts, stops, last_start_flags;
} tp;

void tp_nop(struct pmu *) {}
void tp_start(struct perf_event *, int flags)
{
    tp.starts++;
    tp.last_start_flags = flags;
}
void tp_stop(struct perf_event *, int) { tp.stops++; }
void tp_read(struct perf_event *) {}
// Takes no event of anybody else's while it sits on the list.
int tp_event_init(struct perf_event *) { return -ENOENT; }

// The tick cases drive one CPU's context by hand: the thread stays on
// that CPU from the install on, or the ticks it calls would be another's.
struct tick_cpu_binding {
    tick_cpu_binding() { set_cpus_allowed_ptr(current, cpumask_of(raw_smp_processor_id())); }
    ~tick_cpu_binding() { set_cpus_allowed_ptr(current, cpu_possible_mask); }
};

bool tick_pmu_install(struct perf_event *ev)
{
    memset(&tp, 0, sizeof(tp));
    tp.pmu.pmu_enable = tp_nop;
    tp.pmu.pmu_disable = tp_nop;
    tp.pmu.start = tp_start;
    tp.pmu.stop = tp_stop;
    tp.pmu.read = tp_read;
    tp.pmu.event_init = tp_event_init;
    tp.pmu.task_ctx_nr = perf_invalid_context;
    tp.pmu.type = -1;
    tp.pmu.pmu_disable_count = alloc_percpu(int);
    tp.pmu.pmu_cpu_context = alloc_percpu(struct perf_cpu_context);
    if (!tp.pmu.pmu_disable_count || !tp.pmu.pmu_cpu_context)
        return false;
    unsigned int cpu;
    for_each_possible_cpu(cpu) {
        struct perf_cpu_context *cpuctx = per_cpu_ptr(tp.pmu.pmu_cpu_context, cpu);
        raw_spin_lock_init(&cpuctx->ctx.lock);
        INIT_LIST_HEAD(&cpuctx->ctx.event_list);
        INIT_LIST_HEAD(&cpuctx->ctx.pinned_groups);
        INIT_LIST_HEAD(&cpuctx->ctx.flexible_groups);
        INIT_LIST_HEAD(&cpuctx->rotation_list);
        cpuctx->ctx.pmu = &tp.pmu;
        cpuctx->ctx.type = cpu_context;
        cpuctx->unique_pmu = &tp.pmu;
    }
    ev->pmu = &tp.pmu;
    ev->cpu = raw_smp_processor_id();
    ev->oncpu = ev->cpu;
    struct perf_cpu_context *cpuctx = per_cpu_ptr(tp.pmu.pmu_cpu_context, (unsigned int)ev->cpu);
    ev->ctx = &cpuctx->ctx;
    list_add_rcu(&ev->event_entry, &cpuctx->ctx.event_list);
    cpuctx->ctx.nr_events = 1;
    cpuctx->ctx.nr_freq = ev->attr.freq ? 1 : 0;
    mutex_lock(&pmus_lock);
    list_add_tail_rcu(&tp.pmu.entry, &pmus);
    mutex_unlock(&pmus_lock);
    return true;
}

void tick_pmu_remove(struct perf_event *ev)
{
    mutex_lock(&pmus_lock);
    list_del_rcu(&tp.pmu.entry);
    mutex_unlock(&pmus_lock);
    list_del_rcu(&ev->event_entry);
    synchronize_rcu();
    ev->ctx = nullptr;
    free_percpu(tp.pmu.pmu_cpu_context);
    free_percpu(tp.pmu.pmu_disable_count);
}

int handler_calls;
void count_overflow(struct perf_event *, struct perf_sample_data *, struct pt_regs *) { handler_calls++; }

// At the default rate an event may overflow 400 times in a tick: the
// 400th is throttled, the driver is told to stop, and a THROTTLE record
// says so; the next tick restarts it with an UNTHROTTLE record.
void throttle_then_unthrottle_at_tick(ktest *t)
{
    tick_cpu_binding on_this_cpu;
    test_event te;
    KT_EXPECT(t, te.make(4, false, PERF_SAMPLE_TIME, true));
    KT_EXPECT(t, tick_pmu_install(te.ev));
    te.ev->overflow_handler = count_overflow;
    handler_calls = 0;
    struct pt_regs regs;
    fake_user_regs(&regs);
    struct perf_sample_data data;
    int first_stop = 0;
    unsigned long flags;
    local_irq_save(flags);
    // Start from a fresh tick so that the count begins at this overflow.
    perf_event_task_tick();
    KT_EXPECT_EQ(t, tp.starts, 0);
    for (int i = 1; i <= 400 && !first_stop; i++) {
        perf_sample_data_init(&data, 0, 1);
        if (perf_event_overflow(te.ev, &data, &regs))
            first_stop = i;
    }
    KT_EXPECT_EQ(t, first_stop, max_samples_per_tick);
    KT_EXPECT_EQ(t, te.ev->hw.interrupts, MAX_INTERRUPTS);
    perf_event_task_tick();
    local_irq_restore(flags);

    KT_EXPECT_EQ(t, handler_calls, max_samples_per_tick);
    KT_EXPECT_EQ(t, te.ev->hw.interrupts, 0u);
    KT_EXPECT_EQ(t, tp.starts, 1);
    KT_EXPECT_EQ(t, tp.last_start_flags, 0);
    struct {
        struct perf_event_header header;
        u64 time, id, stream_id;
        u64 trailer_time;
    } rec[2];
    te.read(0, rec, sizeof(rec));
    KT_EXPECT_EQ(t, rec[0].header.type, PERF_RECORD_THROTTLE);
    KT_EXPECT_EQ(t, rec[0].header.size, 40);
    KT_EXPECT_EQ(t, rec[0].id, EVENT_ID);
    KT_EXPECT_EQ(t, rec[0].stream_id, EVENT_ID);
    KT_EXPECT_EQ(t, rec[1].header.type, PERF_RECORD_UNTHROTTLE);
    KT_EXPECT(t, rec[1].time >= rec[0].time);
    KT_EXPECT_EQ(t, te.head(), 80u);
    tick_pmu_remove(te.ev);
}

// A frequency-mode event steps one eighth of the way toward the period
// its rate asks for at each tick: 4000 events in a tick at 1000 Hz ask
// for 1000, so period 1 becomes 126, and the driver reloads it.
void frequency_steps_at_tick(ktest *t)
{
    tick_cpu_binding on_this_cpu;
    test_event te;
    KT_EXPECT(t, te.make(1, false));
    te.ev->attr.freq = 1;
    te.ev->attr.sample_freq = 1000;
    KT_EXPECT(t, tick_pmu_install(te.ev));
    unsigned long flags;
    local_irq_save(flags);
    // The clock's own tick may have run since the install (a stop and a
    // start that change nothing, no events having come): count from here.
    const int stops0 = tp.stops, starts0 = tp.starts;
    u64 periods[3];
    for (u64 &p : periods) {
        atomic64_add(4000, &te.ev->count);
        perf_event_task_tick();
        p = te.ev->hw.sample_period;
    }
    // A tick without events keeps the period and restarts without reload.
    perf_event_task_tick();
    // Read before the clock's own ticks run again.
    const int stops = tp.stops - stops0, starts = tp.starts - starts0, last_flags = tp.last_start_flags;
    local_irq_restore(flags);
    KT_EXPECT_EQ(t, periods[0], 126u);
    KT_EXPECT_EQ(t, periods[1], 126u + (1000 - 126 + 7) / 8);
    KT_EXPECT(t, periods[2] > periods[1] && periods[2] < 1000);
    KT_EXPECT_EQ(t, te.ev->hw.sample_period, periods[2]);
    KT_EXPECT_EQ(t, stops, 4);
    KT_EXPECT_EQ(t, starts, 4);
    KT_EXPECT_EQ(t, last_flags, 0);
    tick_pmu_remove(te.ev);
}

// After a refresh of 3 the third overflow stops the event, asks for the
// disable and turns the pending signal into hang-up.
void refresh_limit_ends_in_hangup(ktest *t)
{
    test_event te;
    KT_EXPECT(t, te.make(1, false));
    te.ev->overflow_handler = count_overflow;
    atomic_set(&te.ev->event_limit, 3);
    struct pt_regs regs;
    fake_user_regs(&regs);
    struct perf_sample_data data;
    int results[3];
    unsigned long flags;
    local_irq_save(flags);
    perf_event_task_tick();
    for (int &r : results) {
        perf_sample_data_init(&data, 0, 1);
        r = perf_event_overflow(te.ev, &data, &regs);
    }
    local_irq_restore(flags);
    KT_EXPECT_EQ(t, results[0], 0);
    KT_EXPECT_EQ(t, results[1], 0);
    KT_EXPECT_EQ(t, results[2], 1);
    KT_EXPECT_EQ(t, te.ev->pending_kill, 0x20006);
    KT_EXPECT_EQ(t, te.ev->pending_disable, 1);
    KT_EXPECT_EQ(t, atomic_read(&te.ev->event_limit), 0);
}

// Handler time above the allowed share halves the per-tick limit and the
// rate with it; with the share set to 0 nothing changes.
void duration_limiter_lowers_rate(ktest *t)
{
    const int rate = sysctl_perf_event_sample_rate, per_tick = max_samples_per_tick;
    const u64 period = perf_sample_period_ns, allowed = perf_sample_allowed_ns;
    const int percent = sysctl_perf_cpu_time_max_percent;

    preempt_disable();
    // An average far above 2500 ns after enough samples.
    for (int i = 0; i < 4; i++)
        perf_sample_event_took(100000000);
    preempt_enable();
    KT_EXPECT(t, max_samples_per_tick < per_tick);
    KT_EXPECT_EQ(t, sysctl_perf_event_sample_rate, max_samples_per_tick * 250);
    KT_EXPECT_EQ(t, perf_sample_period_ns, 1000000000ull / (u64)sysctl_perf_event_sample_rate);

    const int lowered = max_samples_per_tick;
    perf_sample_allowed_ns = 0;
    preempt_disable();
    perf_sample_event_took(100000000);
    preempt_enable();
    KT_EXPECT_EQ(t, max_samples_per_tick, lowered);

    sysctl_perf_event_sample_rate = rate;
    max_samples_per_tick = per_tick;
    perf_sample_period_ns = period;
    perf_sample_allowed_ns = allowed;
    sysctl_perf_cpu_time_max_percent = percent;
}

} // namespace

KTEST_SUITE(perf, KTEST_CASE(full_ring_reports_losses_once), KTEST_CASE(overwrite_and_control_page_only),
            KTEST_CASE(watermark_wakes_reader), KTEST_CASE(nmi_writers_nest_in_task_writer),
            KTEST_CASE(sample_layout_and_largest_stack_dump), KTEST_CASE(sample_read_values_single_and_group),
            KTEST_CASE(callchain_sections),
            KTEST_CASE(throttle_then_unthrottle_at_tick), KTEST_CASE(frequency_steps_at_tick),
            KTEST_CASE(refresh_limit_ends_in_hangup), KTEST_CASE(duration_limiter_lowers_rate));

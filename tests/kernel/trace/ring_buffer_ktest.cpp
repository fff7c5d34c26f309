// The trace ring buffer on the machine: the record layout on its pages,
// the writer's edge cases on one CPU under a clock the cases set, the
// reader's page extraction and iterators, resizing and CPU swaps; then
// writers on every CPU in task, soft-interrupt, hard-interrupt and NMI
// context against a consumer and a page reader on another CPU, in both
// modes, until the buffer overruns, where every gap in a sequence must be
// a loss the buffer reported.  The cases that switch every buffer off for
// good run last.
#include <tovix/cpu.h>
#include <tovix/cpumask.h>
#include <tovix/delay.h>
#include <tovix/errno.h>
#include <tovix/hardirq.h>
#include <tovix/interrupt.h>
#include <tovix/irqflags.h>
#include <tovix/irq_work.h>
#include <tovix/ktest.h>
#include <tovix/poll.h>
#include <tovix/printk.h>
#include <tovix/ring_buffer.h>
#include <tovix/sched.h>
#include <tovix/smp.h>
#include <tovix/string.h>
#include <tovix/timer.h>
#include <tovix/trace_clock.h>
#include <tovix/x86/apic.h>
#include <tovix/x86/nmi.h>
#include <tovix/x86/processor.h>

#include <initializer_list>

#include "../../../kernel/trace/ring_buffer_internal.h"
#include "../capture.h"
#include "../lib/cpu_crew.h"

namespace {

using lib_ktest::cpu_crew;
using lib_ktest::wait_for;

// ---- a clock the cases move by hand

// Set and read on the CPU the case is pinned to (interrupts it takes read
// it too): no 64-bit atomics needed.
volatile u64 fake_now;
u64 fake_clock() { return fake_now; }
void fake_set(u64 ns) { fake_now = ns; }

// Runs the case on one CPU, so every record lands in one ring.
class pinned {
public:
    explicit pinned(unsigned cpu) { set_cpus_allowed_ptr(current, cpumask_of(cpu)); }
    ~pinned() { set_cpus_allowed_ptr(current, cpu_online_mask); }
};

class buffer_holder {
public:
    buffer_holder(unsigned long size, unsigned flags, bool fake = true) : b_(__ring_buffer_alloc(size, flags, nullptr))
    {
        if (b_ && fake)
            ring_buffer_set_clock(b_, fake_clock);
    }
    ~buffer_holder()
    {
        if (b_)
            ring_buffer_free(b_);
    }
    ring_buffer *get() const { return b_; }
    ring_buffer_per_cpu *cpu(int c) const { return b_->buffers[c]; }

private:
    ring_buffer *b_;
};

int write_u32(ring_buffer *b, u32 v, unsigned long len = 4)
{
    u32 buf[1024] = {};
    buf[0] = v;
    return ring_buffer_write(b, len, buf);
}

// The tail page's data as the writers left it.
buffer_data_page *tail_data(ring_buffer_per_cpu *c) { return c->tail_page->page; }
ring_buffer_event *at(buffer_data_page *p, unsigned off) { return reinterpret_cast<ring_buffer_event *>(p->data + off); }

// ---- sizes and the record layout

void sizes_zero_full_page_and_too_big(ktest *t)
{
    pinned p(0);
    buffer_holder h(4 * BUF_PAGE_SIZE, RB_FL_OVERWRITE);
    ring_buffer *b = h.get();
    fake_set(1000);
    struct row {
        unsigned long len;
        bool ok;
        unsigned taken;
    } rows[] = {{0, true, 8}, {1, true, 8}, {112, true, 116}, {113, true, 124}, {4076, true, 4084}, {4077, false, 0}};
    for (const row &r : rows) {
        ring_buffer_reset(b);
        ring_buffer_event *e = ring_buffer_lock_reserve(b, r.len);
        KT_EXPECT_EQ(t, e != nullptr, r.ok);
        if (!e)
            continue;
        KT_EXPECT(t, ring_buffer_event_length(e) >= r.len);
        ring_buffer_unlock_commit(b, e);
        KT_EXPECT_EQ(t, rb_internal::rb_page_write(h.cpu(0)->tail_page), r.taken);
        KT_EXPECT_EQ(t, ring_buffer_bytes_cpu(b, 0), r.taken);
    }
    KT_EXPECT_EQ(t, write_u32(b, 0, 4077), -EBUSY);
}

// Every refusal of a reservation, by the switch that causes it; each
// switch back lets the same reservation through.
void reserve_refusals_and_switches(ktest *t)
{
    pinned p(0);
    buffer_holder h(4 * BUF_PAGE_SIZE, RB_FL_OVERWRITE);
    ring_buffer *b = h.get();
    fake_set(10);
    struct row {
        const char *what;
        void (*off)(ring_buffer *);
        void (*on)(ring_buffer *);
    } rows[] = {
        {"record_disable", ring_buffer_record_disable, ring_buffer_record_enable},
        {"record_off", ring_buffer_record_off, ring_buffer_record_on},
        {"record_disable_cpu", [](ring_buffer *x) { ring_buffer_record_disable_cpu(x, 0); },
         [](ring_buffer *x) { ring_buffer_record_enable_cpu(x, 0); }},
        {"off inside a disable", [](ring_buffer *x) { ring_buffer_record_disable(x); ring_buffer_record_off(x); },
         [](ring_buffer *x) { ring_buffer_record_on(x); ring_buffer_record_enable(x); }},
    };
    for (const row &r : rows) {
        r.off(b);
        bool refused = ring_buffer_lock_reserve(b, 4) == nullptr && write_u32(b, 1) == -EBUSY;
        bool cpu_only = r.off == rows[2].off;
        if (!refused || ring_buffer_record_is_on(b) != cpu_only)
            ktest_fail(t, __FILE__, __LINE__, "%s: refused %d, is_on %d", r.what, refused, ring_buffer_record_is_on(b));
        r.on(b);
        if (write_u32(b, 1) != 0 || !ring_buffer_record_is_on(b))
            ktest_fail(t, __FILE__, __LINE__, "%s: still refused after switching back", r.what);
    }
    // Switches on CPUs without a buffer change nothing.
    ring_buffer_record_disable_cpu(b, 99);
    ring_buffer_record_enable_cpu(b, -5);
    KT_EXPECT_EQ(t, write_u32(b, 2), 0);
    KT_EXPECT_EQ(t, ring_buffer_entries_cpu(b, 0), 5);
    KT_EXPECT_EQ(t, ring_buffer_entries_cpu(b, 99), 0);
    KT_EXPECT_EQ(t, ring_buffer_size(b, 99), 0);
    KT_EXPECT(t, ring_buffer_peek(b, 99, nullptr, nullptr) == nullptr);
    KT_EXPECT(t, ring_buffer_empty_cpu(b, 99));
    // Mode switch: a full producer/consumer ring refuses, overwrite does not.
    ring_buffer_change_overwrite(b, 0);
    int refused = 0;
    for (int i = 0; i < 3000; i++)
        refused += write_u32(b, 3) != 0;
    KT_EXPECT(t, refused > 0);
    ring_buffer_change_overwrite(b, 1);
    KT_EXPECT_EQ(t, write_u32(b, 4), 0);
    KT_EXPECT_EQ(t, ring_buffer_time_stamp(b, 0), 10);
    KT_EXPECT(t, ring_buffer_oldest_event_ts(b, 0) == 10);
}

// A clock that jumps by more than 2^59 ns, beyond what a time extend can
// carry: the record still goes in, and the kernel says once that the
// delta is too big.
void delta_way_too_big_warns_once(ktest *t)
{
    pinned p(0);
    buffer_holder h(4 * BUF_PAGE_SIZE, RB_FL_OVERWRITE);
    ring_buffer *b = h.get();
    fake_set(10);
    KT_EXPECT_EQ(t, write_u32(b, 1), 0);
    const char *text;
    {
        ktest_util::capture cap;
        fake_set(10 + (1ULL << 60));
        KT_EXPECT_EQ(t, write_u32(b, 2), 0);
        fake_set(10 + (1ULL << 61));
        KT_EXPECT_EQ(t, write_u32(b, 3), 0);
        text = cap.finish();
    }
    const char *first = strstr(text, "Delta way too big!");
    KT_EXPECT(t, first != nullptr);
    KT_EXPECT(t, first && !strstr(first + 1, "Delta way too big!"));
    u64 ts;
    ring_buffer_consume(b, 0, &ts, nullptr);
    ring_buffer_event *e = ring_buffer_consume(b, 0, &ts, nullptr);
    KT_EXPECT(t, e && *(u32 *)ring_buffer_event_data(e) == 2);
}

// The first record of a page has delta 0 with the page's time stamp
// carrying its time; a later one carries the delta; a time extend at page
// offset 0 carries zeros.
void first_record_and_time_extend_layout(ktest *t)
{
    pinned p(0);
    buffer_holder h(4 * BUF_PAGE_SIZE, RB_FL_OVERWRITE);
    ring_buffer *b = h.get();
    ring_buffer_per_cpu *c = h.cpu(0);
    fake_set(5000);
    KT_EXPECT_EQ(t, write_u32(b, 1), 0);
    buffer_data_page *pg = tail_data(c);
    KT_EXPECT_EQ(t, pg->time_stamp, 5000);
    KT_EXPECT_EQ(t, at(pg, 0)->time_delta, 0);
    KT_EXPECT_EQ(t, at(pg, 0)->type_len, 1);
    fake_set(5300);
    KT_EXPECT_EQ(t, write_u32(b, 2), 0);
    KT_EXPECT_EQ(t, at(pg, 8)->time_delta, 300);
    // 2^27 + 5 ns of silence: an extend with the delta split across it.
    fake_set(5300 + (1ULL << 27) + 5);
    KT_EXPECT_EQ(t, write_u32(b, 3), 0);
    KT_EXPECT_EQ(t, at(pg, 16)->type_len, RINGBUF_TYPE_TIME_EXTEND);
    KT_EXPECT_EQ(t, at(pg, 16)->time_delta, 5);
    KT_EXPECT_EQ(t, at(pg, 16)->array[0], 1);
    KT_EXPECT_EQ(t, at(pg, 24)->time_delta, 0);
    u64 ts = 0;
    ring_buffer_event *e;
    u64 want[] = {5000, 5300, 5300 + (1ULL << 27) + 5};
    for (u64 w : want) {
        e = ring_buffer_consume(b, 0, &ts, nullptr);
        KT_EXPECT(t, e != nullptr);
        KT_EXPECT_EQ(t, ts, w);
    }
    KT_EXPECT(t, ring_buffer_consume(b, 0, nullptr, nullptr) == nullptr);

    // An extend as the first record of a page: zeros in both fields.
    ring_buffer_reset(b);
    fake_set(1ULL << 40);
    KT_EXPECT_EQ(t, write_u32(b, 4), 0);
    pg = tail_data(c);
    KT_EXPECT_EQ(t, at(pg, 0)->type_len, RINGBUF_TYPE_TIME_EXTEND);
    KT_EXPECT_EQ(t, at(pg, 0)->time_delta, 0);
    KT_EXPECT_EQ(t, at(pg, 0)->array[0], 0);
    KT_EXPECT_EQ(t, pg->time_stamp, 1ULL << 40);
    e = ring_buffer_consume(b, 0, &ts, nullptr);
    KT_EXPECT(t, e && *(u32 *)ring_buffer_event_data(e) == 4);
    KT_EXPECT_EQ(t, ts, 1ULL << 40);
}

// What a reservation that overruns the page leaves behind, by the room
// left after the last record.
void padding_kinds(ktest *t)
{
    pinned p(0);
    buffer_holder h(4 * BUF_PAGE_SIZE, RB_FL_OVERWRITE);
    ring_buffer *b = h.get();
    ring_buffer_per_cpu *c = h.cpu(0);
    struct row {
        const char *what;
        unsigned long first; // payload of the record that fills the page so far
        unsigned room;       // bytes left after it
        unsigned type, delta;
    } rows[] = {
        {"discarded record when 8 or more bytes remain", 4060, 16, RINGBUF_TYPE_PADDING, 1},
        {"null padding when 4 bytes remain", 4072, 4, RINGBUF_TYPE_PADDING, 0},
        {"nothing when the page is exactly full", 4076, 0, 0, 0},
    };
    for (const row &r : rows) {
        ring_buffer_reset(b);
        fake_set(100);
        KT_EXPECT_EQ(t, write_u32(b, 1, r.first), 0);
        buffer_page *first = c->tail_page;
        KT_EXPECT_EQ(t, rb_internal::rb_page_write(first), BUF_PAGE_SIZE - r.room);
        KT_EXPECT_EQ(t, write_u32(b, 2, 40), 0);
        KT_EXPECT(t, c->tail_page != first);
        if (r.room) {
            ring_buffer_event *pad = at(first->page, BUF_PAGE_SIZE - r.room);
            if (pad->type_len != r.type || pad->time_delta != r.delta)
                ktest_fail(t, __FILE__, __LINE__, "%s: type %u delta %u", r.what, pad->type_len, pad->time_delta);
            if (r.delta)
                KT_EXPECT_EQ(t, pad->array[0], r.room - 4);
            KT_EXPECT_EQ(t, first->real_end, BUF_PAGE_SIZE - r.room);
        } else {
            KT_EXPECT_EQ(t, first->real_end, 0);
        }
        // Readers see the two records and no padding.
        int n = 0;
        while (ring_buffer_consume(b, 0, nullptr, nullptr))
            n++;
        KT_EXPECT_EQ(t, n, 2);
    }
}

// The fault the writer mends: a record that would not fit an empty page
// with a time extend, after 200 ms of silence, goes at once at the start
// of the next page without one, its time on the page, and no older record
// is lost: not in overwrite mode, not in producer/consumer mode.
void whole_page_record_after_long_silence(ktest *t)
{
    pinned p(0);
    for (unsigned flags : {RB_FL_OVERWRITE, 0u}) {
        buffer_holder h(3 * BUF_PAGE_SIZE, flags);
        ring_buffer *b = h.get();
        fake_set(1000);
        KT_EXPECT_EQ(t, write_u32(b, 1), 0);
        KT_EXPECT_EQ(t, write_u32(b, 2), 0);
        u64 later = 1000 + 200000000ULL;
        fake_set(later);
        for (unsigned long len : {4069UL, 4076UL}) {
            KT_EXPECT_EQ(t, write_u32(b, (u32)len, len), 0);
            fake_set(later += 200000000ULL);
        }
        KT_EXPECT_EQ(t, ring_buffer_overrun_cpu(b, 0), 0);
        KT_EXPECT_EQ(t, ring_buffer_dropped_events_cpu(b, 0), 0);
        KT_EXPECT_EQ(t, ring_buffer_commit_overrun_cpu(b, 0), 0);
        KT_EXPECT(t, ring_buffer_record_is_on(b));
        u64 ts;
        u32 want[] = {1, 2, 4069, 4076};
        u64 when[] = {1000, 1000, 1000 + 200000000ULL, 1000 + 400000000ULL};
        for (unsigned i = 0; i < 4; i++) {
            ring_buffer_event *e = ring_buffer_consume(b, 0, &ts, nullptr);
            KT_EXPECT(t, e != nullptr);
            if (!e)
                break;
            KT_EXPECT_EQ(t, *(u32 *)ring_buffer_event_data(e), want[i]);
            KT_EXPECT_EQ(t, ts, when[i]);
        }
    }
}

// An interrupt that writes between another writer's reserve and commit
// gets delta 0, and its record is visible only when the outer writer
// commits.
irq_work nested_work;
ring_buffer *nested_buffer;
bool nested_ran;
int nested_result;
void nested_writer(irq_work *)
{
    u32 v = 77;
    nested_result = ring_buffer_write(nested_buffer, 4, &v);
    __atomic_store_n(&nested_ran, true, __ATOMIC_SEQ_CST);
}

void nested_writer_delta_zero_and_visible_at_outer_commit(ktest *t)
{
    pinned p(0);
    buffer_holder h(4 * BUF_PAGE_SIZE, RB_FL_OVERWRITE);
    ring_buffer *b = h.get();
    ring_buffer_per_cpu *c = h.cpu(0);
    fake_set(100);
    KT_EXPECT_EQ(t, write_u32(b, 1), 0);
    fake_set(250);
    nested_buffer = b;
    nested_ran = false;
    init_irq_work(&nested_work, nested_writer);
    ring_buffer_event *outer = ring_buffer_lock_reserve(b, 4);
    KT_EXPECT(t, outer != nullptr);
    *(u32 *)ring_buffer_event_data(outer) = 2;
    fake_set(400);
    irq_work_queue(&nested_work);
    for (int i = 0; i < 10000000 && !__atomic_load_n(&nested_ran, __ATOMIC_SEQ_CST); i++)
        cpu_relax();
    KT_EXPECT(t, nested_ran);
    KT_EXPECT_EQ(t, nested_result, 0);
    buffer_data_page *pg = tail_data(c);
    KT_EXPECT_EQ(t, at(pg, 16)->time_delta, 0);
    KT_EXPECT_EQ(t, pg->commit, 8); // only the first record is published
    KT_EXPECT_EQ(t, ring_buffer_entries_cpu(b, 0), 2);
    ring_buffer_unlock_commit(b, outer);
    KT_EXPECT_EQ(t, pg->commit, 24);
    KT_EXPECT_EQ(t, at(pg, 8)->time_delta, 150);
    u32 order[] = {1, 2, 77};
    for (u32 w : order) {
        ring_buffer_event *e = ring_buffer_consume(b, 0, nullptr, nullptr);
        KT_EXPECT(t, e && *(u32 *)ring_buffer_event_data(e) == w);
    }
}

// Discarding the last reserved record gives its room back; discarding an
// earlier one leaves padding with a non-zero delta that readers skip.
void discard_reclaims_or_pads(ktest *t)
{
    pinned p(0);
    buffer_holder h(4 * BUF_PAGE_SIZE, RB_FL_OVERWRITE);
    ring_buffer *b = h.get();
    ring_buffer_per_cpu *c = h.cpu(0);
    fake_set(10);
    KT_EXPECT_EQ(t, write_u32(b, 1), 0);
    unsigned long bytes = ring_buffer_bytes_cpu(b, 0);
    ring_buffer_event *e = ring_buffer_lock_reserve(b, 200);
    KT_EXPECT(t, e != nullptr);
    ring_buffer_discard_commit(b, e);
    KT_EXPECT_EQ(t, rb_internal::rb_page_write(c->tail_page), 8);
    KT_EXPECT_EQ(t, ring_buffer_bytes_cpu(b, 0), bytes);
    KT_EXPECT_EQ(t, ring_buffer_entries_cpu(b, 0), 1);

    // Reclaim of a record with its time extend gives back both.
    fake_set(10 + (1ULL << 28));
    e = ring_buffer_lock_reserve(b, 4);
    KT_EXPECT(t, e && e->type_len == RINGBUF_TYPE_TIME_EXTEND);
    ring_buffer_discard_commit(b, e);
    KT_EXPECT_EQ(t, rb_internal::rb_page_write(c->tail_page), 8);
    KT_EXPECT_EQ(t, ring_buffer_bytes_cpu(b, 0), bytes);

    // An earlier record: a nested one lies after it.
    fake_set(20);
    nested_buffer = b;
    nested_ran = false;
    init_irq_work(&nested_work, nested_writer);
    e = ring_buffer_lock_reserve(b, 4);
    irq_work_queue(&nested_work);
    for (int i = 0; i < 10000000 && !__atomic_load_n(&nested_ran, __ATOMIC_SEQ_CST); i++)
        cpu_relax();
    ring_buffer_discard_commit(b, e);
    KT_EXPECT_EQ(t, at(tail_data(c), 8)->type_len, RINGBUF_TYPE_PADDING);
    KT_EXPECT(t, at(tail_data(c), 8)->time_delta != 0);
    KT_EXPECT_EQ(t, ring_buffer_entries_cpu(b, 0), 2);
    u32 want[] = {1, 77};
    for (u32 w : want) {
        e = ring_buffer_consume(b, 0, nullptr, nullptr);
        KT_EXPECT(t, e && *(u32 *)ring_buffer_event_data(e) == w);
    }
    KT_EXPECT(t, ring_buffer_consume(b, 0, nullptr, nullptr) == nullptr);
}

// Overwrite mode moves the oldest page's records to overrun; producer/
// consumer mode refuses writes into a full ring and counts each.
void full_ring_by_mode(ktest *t)
{
    pinned p(0);
    fake_set(10);
    for (unsigned flags : {RB_FL_OVERWRITE, 0u}) {
        buffer_holder h(2 * BUF_PAGE_SIZE, flags);
        ring_buffer *b = h.get();
        // 8-byte records: 510 fill a page (4080 bytes) and leave null padding.
        unsigned long ok = 0, refused = 0;
        for (u32 i = 0; i < 5000; i++) {
            if (write_u32(b, i))
                refused++;
            else
                ok++;
        }
        if (flags) {
            KT_EXPECT_EQ(t, refused, 0);
            KT_EXPECT(t, ring_buffer_overrun_cpu(b, 0) > 0);
            KT_EXPECT_EQ(t, ring_buffer_entries_cpu(b, 0) + ring_buffer_overrun_cpu(b, 0), 5000);
            unsigned long lost = 0;
            ring_buffer_event *e = ring_buffer_consume(b, 0, nullptr, &lost);
            KT_EXPECT(t, e != nullptr);
            u32 first = e ? *(u32 *)ring_buffer_event_data(e) : 0;
            KT_EXPECT_EQ(t, first, lost);
            KT_EXPECT_EQ(t, lost, ring_buffer_overrun_cpu(b, 0));
        } else {
            KT_EXPECT(t, refused > 0);
            KT_EXPECT_EQ(t, refused, ring_buffer_dropped_events_cpu(b, 0));
            KT_EXPECT_EQ(t, ring_buffer_entries_cpu(b, 0), ok);
            KT_EXPECT_EQ(t, ring_buffer_overrun_cpu(b, 0), 0);
            u32 next = 0;
            while (ring_buffer_event *e = ring_buffer_consume(b, 0, nullptr, nullptr)) {
                KT_EXPECT_EQ(t, *(u32 *)ring_buffer_event_data(e), next);
                next++;
            }
            KT_EXPECT_EQ(t, next, ok);
            // Room again once read.
            KT_EXPECT_EQ(t, write_u32(b, 9), 0);
        }
    }
}

// ---- page extraction

void read_page_copy_exchange_and_loss_flags(ktest *t)
{
    pinned p(0);
    buffer_holder h(3 * BUF_PAGE_SIZE, RB_FL_OVERWRITE);
    ring_buffer *b = h.get();
    fake_set(1000);
    void *page = ring_buffer_alloc_read_page(b, 0);
    KT_EXPECT(t, page != nullptr);
    void *null_page = nullptr;
    KT_EXPECT_EQ(t, ring_buffer_read_page(b, &page, 12, 0, 0), -1);
    KT_EXPECT_EQ(t, ring_buffer_read_page(b, &null_page, 4096, 0, 0), -1);
    KT_EXPECT_EQ(t, ring_buffer_read_page(b, nullptr, 4096, 0, 0), -1);
    KT_EXPECT_EQ(t, ring_buffer_read_page(b, &page, 4096, 0, 0), -1); // nothing there
    KT_EXPECT_EQ(t, ring_buffer_read_page(b, &page, 4096, 99, 0), -1);

    // Partly read: only the unread records, stamped with the last consumed time.
    for (u32 i = 0; i < 4; i++) {
        fake_set(1000 + i * 10);
        write_u32(b, i);
    }
    ring_buffer_consume(b, 0, nullptr, nullptr);
    KT_EXPECT_EQ(t, ring_buffer_read_page(b, &page, 4096, 0, 1), -1); // full page wanted
    KT_EXPECT_EQ(t, ring_buffer_read_page(b, &page, 4096, 0, 0), 0);
    auto *bp = static_cast<buffer_data_page *>(page);
    KT_EXPECT_EQ(t, bp->commit, 24);
    KT_EXPECT_EQ(t, bp->time_stamp, 1000);
    KT_EXPECT_EQ(t, *(u32 *)ring_buffer_event_data(at(bp, 0)), 1);
    KT_EXPECT_EQ(t, ring_buffer_page_len(page), 36);

    // A caller's page smaller than a page: the records that fit, and not
    // a byte written past its end.
    for (u32 i = 0; i < 10; i++)
        write_u32(b, 10 + i);
    memset(page, 0xAA, RB_BUFFER_PAGE_SIZE);
    KT_EXPECT_EQ(t, ring_buffer_read_page(b, &page, 64, 0, 0), 0);
    bp = static_cast<buffer_data_page *>(page);
    KT_EXPECT_EQ(t, bp->commit, 48); // six 8-byte records in 52 bytes
    KT_EXPECT_EQ(t, *(u32 *)ring_buffer_event_data(at(bp, 0)), 10);
    unsigned spoiled = 0;
    for (unsigned i = 64; i < RB_BUFFER_PAGE_SIZE; i++)
        spoiled += static_cast<unsigned char *>(page)[i] != 0xAA;
    KT_EXPECT_EQ(t, spoiled, 0);

    // Overwrites, then a complete page: exchanged whole, bits 31 and 30 set
    // with the count after the data (null padding left room for it).
    ring_buffer_reset(b);
    for (u32 i = 0; i < 4000; i++)
        write_u32(b, 100 + i);
    unsigned long over = ring_buffer_overrun_cpu(b, 0);
    KT_EXPECT(t, over > 0);
    void *before = page;
    KT_EXPECT_EQ(t, ring_buffer_read_page(b, &page, 4096, 0, 1), 0);
    bp = static_cast<buffer_data_page *>(page);
    KT_EXPECT(t, page != before);
    KT_EXPECT(t, bp->commit & RB_MISSED_EVENTS);
    KT_EXPECT(t, bp->commit & RB_MISSED_STORED);
    unsigned len = bp->commit & RB_WRITE_MASK;
    KT_EXPECT_EQ(t, len, 4080);
    u32 stored;
    memcpy(&stored, bp->data + len, 4);
    KT_EXPECT_EQ(t, stored, over);
    // The first record follows the lost ones without a gap.
    KT_EXPECT_EQ(t, *(u32 *)ring_buffer_event_data(at(bp, 0)), 100 + over);
    ring_buffer_free_read_page(b, page);
}

// ---- iterators, resizing, swaps, hot-plug

void iterator_overtaken_and_resize_busy(ktest *t)
{
    pinned p(0);
    buffer_holder h(4 * BUF_PAGE_SIZE, RB_FL_OVERWRITE);
    ring_buffer *b = h.get();
    fake_set(1);
    for (u32 i = 0; i < 10; i++)
        write_u32(b, i);
    ring_buffer_iter *it = ring_buffer_read_prepare(b, 0);
    KT_EXPECT(t, it != nullptr);
    KT_EXPECT(t, ring_buffer_read_prepare(b, 77) == nullptr);
    ring_buffer_read_prepare_sync();
    ring_buffer_read_start(it);
    KT_EXPECT_EQ(t, ring_buffer_resize(b, 10 * BUF_PAGE_SIZE, -1), -EBUSY);
    // Writers of this CPU are stopped while it exists.
    KT_EXPECT_EQ(t, write_u32(b, 99), -EBUSY);
    for (u32 i = 0; i < 3; i++) {
        ring_buffer_event *e = ring_buffer_read(it, nullptr);
        KT_EXPECT(t, e && *(u32 *)ring_buffer_event_data(e) == i);
    }
    // A consumer overtakes it: its next peek starts at the oldest unread.
    for (u32 i = 0; i < 5; i++)
        ring_buffer_consume(b, 0, nullptr, nullptr);
    ring_buffer_event *e = ring_buffer_iter_peek(it, nullptr);
    KT_EXPECT(t, e && *(u32 *)ring_buffer_event_data(e) == 5);
    int n = 0;
    while (ring_buffer_read(it, nullptr))
        n++;
    KT_EXPECT_EQ(t, n, 5);
    KT_EXPECT(t, ring_buffer_iter_empty(it));
    ring_buffer_iter_reset(it);
    KT_EXPECT(t, !ring_buffer_iter_empty(it));
    ring_buffer_read_finish(it);
    KT_EXPECT_EQ(t, ring_buffer_resize(b, 10 * BUF_PAGE_SIZE, -1), (int)(10 * BUF_PAGE_SIZE));
    KT_EXPECT_EQ(t, ring_buffer_entries_cpu(b, 0), 5);
}

void resize_sizes_and_counts_kept(ktest *t)
{
    pinned p(0);
    buffer_holder h(4 * BUF_PAGE_SIZE, RB_FL_OVERWRITE);
    ring_buffer *b = h.get();
    fake_set(1);
    struct row {
        unsigned long size;
        int cpu;
        int want;
    } rows[] = {
        {0, -1, 2 * (int)BUF_PAGE_SIZE},
        {1, -1, 2 * (int)BUF_PAGE_SIZE},
        {BUF_PAGE_SIZE * 5 + 1, -1, 6 * (int)BUF_PAGE_SIZE},
        {BUF_PAGE_SIZE * 3, 1, 3 * (int)BUF_PAGE_SIZE},
        {BUF_PAGE_SIZE * 3, 99, (int)(BUF_PAGE_SIZE * 3)},
    };
    for (const row &r : rows) {
        if (r.cpu > 0 && (unsigned)r.cpu >= num_online_cpus())
            continue;
        KT_EXPECT_EQ(t, ring_buffer_resize(b, r.size, r.cpu), r.want);
        if (r.cpu != 99)
            KT_EXPECT_EQ(t, ring_buffer_size(b, r.cpu == -1 ? 0 : r.cpu), (unsigned long)r.want);
    }
    KT_EXPECT_EQ(t, ring_buffer_resize(nullptr, 123, -1), 123);

    // Shrinking drops the oldest full pages after the tail as overrun;
    // written + nothing lost from the count: entries + overrun stay.
    ring_buffer_resize(b, 8 * BUF_PAGE_SIZE, 0);
    for (u32 i = 0; i < 3000; i++)
        write_u32(b, i);
    KT_EXPECT_EQ(t, ring_buffer_overrun_cpu(b, 0), 0);
    ring_buffer_resize(b, 2 * BUF_PAGE_SIZE, 0);
    KT_EXPECT(t, ring_buffer_overrun_cpu(b, 0) > 0);
    KT_EXPECT_EQ(t, ring_buffer_entries_cpu(b, 0) + ring_buffer_overrun_cpu(b, 0), 3000);
    u32 last = 0;
    unsigned long got = 0;
    while (ring_buffer_event *e = ring_buffer_consume(b, 0, nullptr, nullptr)) {
        last = *(u32 *)ring_buffer_event_data(e);
        got++;
    }
    KT_EXPECT_EQ(t, last, 2999);
    KT_EXPECT_EQ(t, got + ring_buffer_overrun_cpu(b, 0), 3000);
    KT_EXPECT_EQ(t, rb_internal::rb_check_pages(h.cpu(0)), 0);
}

void swap_cpu_refusals(ktest *t)
{
    pinned p(0);
    buffer_holder a(4 * BUF_PAGE_SIZE, RB_FL_OVERWRITE), bb(4 * BUF_PAGE_SIZE, RB_FL_OVERWRITE),
        other(6 * BUF_PAGE_SIZE, RB_FL_OVERWRITE);
    fake_set(1);
    KT_EXPECT_EQ(t, ring_buffer_swap_cpu(a.get(), bb.get(), 99), -EINVAL);
    KT_EXPECT_EQ(t, ring_buffer_swap_cpu(a.get(), other.get(), 0), -EINVAL);
    struct row {
        void (*off)(ring_buffer *, ring_buffer *);
        void (*on)(ring_buffer *, ring_buffer *);
        int want;
    } rows[] = {
        {[](ring_buffer *x, ring_buffer *) { ring_buffer_record_disable(x); },
         [](ring_buffer *x, ring_buffer *) { ring_buffer_record_enable(x); }, -EAGAIN},
        {[](ring_buffer *, ring_buffer *y) { ring_buffer_record_off(y); },
         [](ring_buffer *, ring_buffer *y) { ring_buffer_record_on(y); }, -EAGAIN},
        {[](ring_buffer *x, ring_buffer *) { ring_buffer_record_disable_cpu(x, 0); },
         [](ring_buffer *x, ring_buffer *) { ring_buffer_record_enable_cpu(x, 0); }, -EAGAIN},
        {[](ring_buffer *, ring_buffer *y) { ring_buffer_record_disable_cpu(y, 0); },
         [](ring_buffer *, ring_buffer *y) { ring_buffer_record_enable_cpu(y, 0); }, -EAGAIN},
    };
    for (const row &r : rows) {
        r.off(a.get(), bb.get());
        KT_EXPECT_EQ(t, ring_buffer_swap_cpu(a.get(), bb.get(), 0), r.want);
        r.on(a.get(), bb.get());
    }
    // A writer between reserve and commit: -EBUSY, and it still commits.
    ring_buffer_event *e = ring_buffer_lock_reserve(a.get(), 4);
    KT_EXPECT(t, e != nullptr);
    KT_EXPECT_EQ(t, ring_buffer_swap_cpu(a.get(), bb.get(), 0), -EBUSY);
    *(u32 *)ring_buffer_event_data(e) = 5;
    ring_buffer_unlock_commit(a.get(), e);
    ring_buffer_per_cpu *ca = a.cpu(0);
    KT_EXPECT_EQ(t, ring_buffer_swap_cpu(a.get(), bb.get(), 0), 0);
    KT_EXPECT(t, bb.cpu(0) == ca && ca->buffer == bb.get());
    e = ring_buffer_consume(bb.get(), 0, nullptr, nullptr);
    KT_EXPECT(t, e && *(u32 *)ring_buffer_event_data(e) == 5);
    KT_EXPECT(t, ring_buffer_empty_cpu(a.get(), 0));
}

// A CPU that comes up after creation gets the page count the others share,
// or 2 when they disagree.
void cpu_up_after_creation(ktest *t)
{
    if (num_online_cpus() < 2)
        return;
    unsigned cpu = num_online_cpus() - 1;
    for (bool agree : {true, false}) {
        KT_EXPECT_EQ(t, cpu_down(cpu), 0);
        buffer_holder h(5 * BUF_PAGE_SIZE, RB_FL_OVERWRITE);
        ring_buffer *b = h.get();
        KT_EXPECT_EQ(t, ring_buffer_size(b, (int)cpu), 0);
        if (!agree)
            ring_buffer_resize(b, 3 * BUF_PAGE_SIZE, 0);
        KT_EXPECT_EQ(t, cpu_up(cpu), 0);
        KT_EXPECT_EQ(t, ring_buffer_size(b, (int)cpu), (agree ? 5 : 2) * BUF_PAGE_SIZE);
        // And it records there.
        {
            pinned p(cpu);
            KT_EXPECT_EQ(t, write_u32(b, 8), 0);
        }
        KT_EXPECT_EQ(t, ring_buffer_entries_cpu(b, (int)cpu), 1);
        // Going down keeps the buffer and its data.
        KT_EXPECT_EQ(t, cpu_down(cpu), 0);
        KT_EXPECT_EQ(t, ring_buffer_size(b, (int)cpu), (agree ? 5 : 2) * BUF_PAGE_SIZE);
        ring_buffer_event *e = ring_buffer_consume(b, (int)cpu, nullptr, nullptr);
        KT_EXPECT(t, e && *(u32 *)ring_buffer_event_data(e) == 8);
        KT_EXPECT_EQ(t, cpu_up(cpu), 0);
    }
}

// ---- wait and poll

struct waiter_arg {
    ring_buffer *b;
    int cpu;
    int result;
    bool done;
};

int waiter_fn(void *p)
{
    auto *w = static_cast<waiter_arg *>(p);
    w->result = ring_buffer_wait(w->b, w->cpu);
    __atomic_store_n(&w->done, true, __ATOMIC_SEQ_CST);
    return 0;
}

void wait_and_poll(ktest *t)
{
    buffer_holder h(4 * BUF_PAGE_SIZE, RB_FL_OVERWRITE, false);
    ring_buffer *b = h.get();
    KT_EXPECT_EQ(t, ring_buffer_wait(b, 99), -ENODEV);
    poll_table pt = {nullptr, 0};
    KT_EXPECT_EQ(t, ring_buffer_poll_wait(b, 99, nullptr, &pt), -EINVAL);
    KT_EXPECT_EQ(t, ring_buffer_poll_wait(b, 0, nullptr, &pt), 0);
    KT_EXPECT_EQ(t, ring_buffer_poll_wait(b, -1, nullptr, &pt), 0);
    for (int cpu : {0, -1}) {
        waiter_arg w = {b, cpu, 1, false};
        task_struct *task = ktask_start(waiter_fn, &w, "kt-rbwait");
        // Once it has registered, one commit wakes it.
        rb_irq_work *work = cpu == -1 ? &b->irq_work : &b->buffers[0]->irq_work;
        KT_EXPECT(t, wait_for([&] { return __atomic_load_n(&work->waiters_pending, __ATOMIC_SEQ_CST); }));
        {
            pinned p(0);
            write_u32(b, 1);
        }
        KT_EXPECT(t, wait_for([&] { return __atomic_load_n(&w.done, __ATOMIC_SEQ_CST); }));
        ktask_wait_dead(task);
        KT_EXPECT_EQ(t, w.result, 0);
    }
    KT_EXPECT_EQ(t, ring_buffer_poll_wait(b, 0, nullptr, &pt), POLLIN | POLLRDNORM);
}

// ---- writers in every context on every CPU

enum { CTX_TASK, CTX_SOFTIRQ, CTX_HARDIRQ, CTX_NMI, NR_CTX };

struct rec {
    u16 cpu;
    u8 ctx;
    u8 len_class;
    u32 seq;
};
static_assert(sizeof(rec) == 8);

struct cpu_state {
    u32 seq[NR_CTX];
    u32 tries[NR_CTX]; // writes attempted: every context must have run
    unsigned long ok, refused;
    unsigned nmi_pending;
    tasklet_struct tasklet;
    irq_work work;
} ____cacheline_aligned;

ring_buffer *storm_buffer;
cpu_state storm[NR_CPUS];
bool storm_nmi_registered;

// Payloads of 8 to 168 bytes: small and large records alike.
unsigned long rec_len(u32 seq) { return 8 + (seq % 5) * 40; }

// `inside`, when given, runs between the reservation and its commit: the
// writers it sets off nest in this one.
void write_rec(int ctx, void (*inside)(cpu_state *) = nullptr)
{
    unsigned cpu = raw_smp_processor_id();
    cpu_state *s = &storm[cpu];
    u32 seq = s->seq[ctx];
    s->tries[ctx]++;
    unsigned long len = rec_len(seq);
    ring_buffer_event *e = ring_buffer_lock_reserve(storm_buffer, len);
    if (!e) {
        __atomic_add_fetch(&s->refused, 1, __ATOMIC_RELAXED);
        return;
    }
    rec *r = static_cast<rec *>(ring_buffer_event_data(e));
    r->cpu = (u16)cpu;
    r->ctx = (u8)ctx;
    r->len_class = (u8)(seq % 5);
    r->seq = seq;
    s->seq[ctx] = seq + 1;
    __atomic_add_fetch(&s->ok, 1, __ATOMIC_RELAXED);
    if (inside)
        inside(s);
    ring_buffer_unlock_commit(storm_buffer, e);
}

void storm_softirq(unsigned long) { write_rec(CTX_SOFTIRQ); }
void storm_hardirq(irq_work *) { write_rec(CTX_HARDIRQ); }
int storm_nmi(unsigned int, pt_regs *)
{
    cpu_state *s = &storm[raw_smp_processor_id()];
    if (!__atomic_load_n(&s->nmi_pending, __ATOMIC_SEQ_CST))
        return NMI_DONE;
    write_rec(CTX_NMI);
    __atomic_sub_fetch(&s->nmi_pending, 1, __ATOMIC_SEQ_CST);
    return NMI_HANDLED;
}

void send_nmi_and_wait(cpu_state *s)
{
    __atomic_add_fetch(&s->nmi_pending, 1, __ATOMIC_SEQ_CST);
    apic->send_IPI_self(NMI_VECTOR);
    while (__atomic_load_n(&s->nmi_pending, __ATOMIC_SEQ_CST))
        cpu_relax();
}

constexpr u32 STORM_WRITES = 6000;

int storm_writer(cpu_crew::member *m)
{
    cpu_state *s = &storm[m->cpu];
    for (u32 i = 0; i < STORM_WRITES && !m->crew->stopping(); i++) {
        write_rec(CTX_TASK);
        if (i % 8 == 0)
            tasklet_schedule(&s->tasklet);
        if (i % 8 == 4)
            irq_work_queue(&s->work);
        if (i % 64 == 32 && storm_nmi_registered) {
            // Every other time the NMI's writer nests in a task writer.
            if (i % 128 == 32)
                write_rec(CTX_TASK, send_nmi_and_wait);
            else
                send_nmi_and_wait(s);
        }
        if (i % 256 == 0)
            cond_resched();
    }
    // Wait for the last soft and hard interrupts to have written.
    irq_work_sync(&s->work);
    return 0;
}

// What the readers saw, per CPU.
struct seen_state {
    u32 next[NR_CTX];
    unsigned long gaps, lost, consumed;
    bool lost_unknown;
    bool bad;
};
seen_state seen[NR_CPUS];

void check_rec(ktest *t, const rec *r, unsigned long len, unsigned src_cpu)
{
    if (r->cpu != src_cpu || r->ctx >= NR_CTX || len < rec_len(r->seq)) {
        if (!seen[src_cpu].bad)
            ktest_fail(t, __FILE__, __LINE__, "cpu %u: record cpu %u ctx %u seq %u len %lu", src_cpu, r->cpu,
                       r->ctx, r->seq, len);
        seen[src_cpu].bad = true;
        return;
    }
    seen_state *s = &seen[src_cpu];
    if (r->seq < s->next[r->ctx]) {
        if (!s->bad)
            ktest_fail(t, __FILE__, __LINE__, "cpu %u ctx %u: seq %u after %u", src_cpu, r->ctx, r->seq,
                       s->next[r->ctx]);
        s->bad = true;
        return;
    }
    s->gaps += r->seq - s->next[r->ctx];
    s->next[r->ctx] = r->seq + 1;
    s->consumed++;
    // A gap only ever follows a loss reported before it.
    if (!s->lost_unknown && s->gaps > s->lost && !s->bad) {
        ktest_fail(t, __FILE__, __LINE__, "cpu %u: gaps %lu beyond the %lu reported lost", src_cpu, s->gaps, s->lost);
        s->bad = true;
    }
}

bool consume_all(ktest *t)
{
    bool any = false;
    unsigned cpu;
    for_each_online_cpu(cpu) {
        unsigned long lost = 0;
        while (ring_buffer_event *e = ring_buffer_consume(storm_buffer, (int)cpu, nullptr, &lost)) {
            seen[cpu].lost += lost;
            check_rec(t, static_cast<rec *>(ring_buffer_event_data(e)), ring_buffer_event_length(e), cpu);
            any = true;
        }
    }
    return any;
}

void *read_pages[NR_CPUS];

bool read_pages_all(ktest *t)
{
    bool any = false;
    unsigned cpu;
    for_each_online_cpu(cpu) {
        while (ring_buffer_read_page(storm_buffer, &read_pages[cpu], RB_BUFFER_PAGE_SIZE, (int)cpu, 0) == 0) {
            auto *bp = static_cast<buffer_data_page *>(read_pages[cpu]);
            unsigned len = bp->commit & RB_WRITE_MASK;
            if (bp->commit & RB_MISSED_EVENTS) {
                if (bp->commit & RB_MISSED_STORED) {
                    u32 n;
                    memcpy(&n, bp->data + len, 4);
                    seen[cpu].lost += n;
                } else {
                    seen[cpu].lost_unknown = true;
                }
            } else if (bp->commit & RB_MISSED_STORED) {
                ktest_fail(t, __FILE__, __LINE__, "bit 30 without bit 31");
            }
            for (unsigned off = 0; off < len;) {
                ring_buffer_event *e = at(bp, off);
                unsigned l = rb_internal::rb_event_length(e);
                if (!l) {
                    ktest_fail(t, __FILE__, __LINE__, "null padding inside a page's data at %u of %u", off, len);
                    break;
                }
                if (e->type_len <= RINGBUF_TYPE_DATA_TYPE_LEN_MAX)
                    check_rec(t, static_cast<rec *>(ring_buffer_event_data(e)), ring_buffer_event_length(e), cpu);
                off += l;
            }
            any = true;
        }
    }
    return any;
}

void run_storm(ktest *t, unsigned flags, bool pages)
{
    buffer_holder h(4 * BUF_PAGE_SIZE, flags, false);
    storm_buffer = h.get();
    memset(storm, 0, sizeof(storm));
    memset(seen, 0, sizeof(seen));
    unsigned cpu;
    for_each_online_cpu(cpu) {
        tasklet_init(&storm[cpu].tasklet, storm_softirq, 0);
        init_irq_work(&storm[cpu].work, storm_hardirq);
        if (pages)
            read_pages[cpu] = ring_buffer_alloc_read_page(storm_buffer, (int)cpu);
    }
    // Self NMIs need a local APIC; without one the other contexts still write.
    storm_nmi_registered = apic != &apic_noop && register_nmi_handler(NMI_LOCAL, storm_nmi, 0, "kt_rb_storm") == 0;

    cpu_crew crew(storm_writer);
    int n = crew.start();
    // Let every CPU's ring fill up before reading, so the load overruns.
    wait_for([&] {
        for_each_online_cpu(cpu) {
            if (!ring_buffer_overrun_cpu(storm_buffer, (int)cpu) && !ring_buffer_dropped_events_cpu(storm_buffer, (int)cpu))
                return false;
        }
        return true;
    });
    bool writers_done = false;
    while (!writers_done) {
        writers_done = true;
        for (int i = 0; i < n; i++) {
            if (crew.task(i)->exit_state == 0)
                writers_done = false;
        }
        if (!(pages ? read_pages_all(t) : consume_all(t)))
            cond_resched();
    }
    KT_EXPECT_EQ(t, crew.finish(), 0);
    if (storm_nmi_registered)
        unregister_nmi_handler(NMI_LOCAL, "kt_rb_storm");
    for_each_online_cpu(cpu)
        tasklet_kill(&storm[cpu].tasklet);
    // Drain, then one more record per context and CPU from this task: the
    // last gaps of every sequence show.
    while (pages ? read_pages_all(t) : consume_all(t)) {
    }
    for_each_online_cpu(cpu) {
        pinned p(cpu);
        for (int ctx = 0; ctx < NR_CTX; ctx++) {
            storm[cpu].seq[ctx] = storm[cpu].seq[ctx]; // numbered on
            preempt_disable();
            write_rec(ctx);
            preempt_enable();
        }
    }
    while (pages ? read_pages_all(t) : consume_all(t)) {
    }
    if (pages) {
        // The last records sit on the reader page, still written: copied.
        for_each_online_cpu(cpu) {
            unsigned long lost = 0;
            while (ring_buffer_event *e = ring_buffer_consume(storm_buffer, (int)cpu, nullptr, &lost)) {
                seen[cpu].lost += lost;
                check_rec(t, static_cast<rec *>(ring_buffer_event_data(e)), ring_buffer_event_length(e), cpu);
            }
        }
    }

    for_each_online_cpu(cpu) {
        seen_state *s = &seen[cpu];
        unsigned long overrun = ring_buffer_overrun_cpu(storm_buffer, (int)cpu);
        unsigned long dropped = ring_buffer_dropped_events_cpu(storm_buffer, (int)cpu);
        unsigned long commit_overrun = ring_buffer_commit_overrun_cpu(storm_buffer, (int)cpu);
        pr_info("ktest: ring_buffer storm cpu %u %s%s: ok %lu refused %lu consumed %lu overrun %lu dropped %lu "
                "commit_overrun %lu gaps %lu lost %lu\n",
                cpu, flags ? "overwrite" : "producer/consumer", pages ? " pages" : "", storm[cpu].ok,
                storm[cpu].refused, s->consumed, overrun, dropped, commit_overrun, s->gaps, s->lost);
        for (int ctx = 0; ctx < NR_CTX; ctx++)
            KT_EXPECT(t, storm[cpu].tries[ctx] > 1 || (ctx == CTX_NMI && !storm_nmi_registered));
        if (flags) {
            KT_EXPECT(t, overrun > 0);
            KT_EXPECT_EQ(t, storm[cpu].refused, commit_overrun);
            KT_EXPECT_EQ(t, storm[cpu].ok, s->consumed + overrun);
            if (!s->lost_unknown)
                KT_EXPECT_EQ(t, s->gaps, s->lost);
            if (!s->lost_unknown)
                KT_EXPECT_EQ(t, s->lost, overrun);
        } else {
            KT_EXPECT(t, dropped > 0);
            KT_EXPECT_EQ(t, storm[cpu].refused, dropped + commit_overrun);
            KT_EXPECT_EQ(t, overrun, 0);
            KT_EXPECT_EQ(t, s->gaps, 0);
            KT_EXPECT_EQ(t, s->consumed, storm[cpu].ok);
        }
        KT_EXPECT_EQ(t, ring_buffer_entries_cpu(storm_buffer, (int)cpu), 0);
        if (pages)
            ring_buffer_free_read_page(storm_buffer, read_pages[cpu]);
    }
    KT_EXPECT(t, ring_buffer_record_is_on(storm_buffer));
    storm_buffer = nullptr;
}

void storm_overwrite_consume(ktest *t) { run_storm(t, RB_FL_OVERWRITE, false); }
void storm_overwrite_read_page(ktest *t) { run_storm(t, RB_FL_OVERWRITE, true); }
void storm_producer_consume(ktest *t) { run_storm(t, 0, false); }
void storm_producer_read_page(ktest *t) { run_storm(t, 0, true); }

// Resizing up and down on every CPU while all of them write.
int resize_writer(cpu_crew::member *m)
{
    while (!m->crew->stopping()) {
        write_rec(CTX_TASK);
        cond_resched();
    }
    return 0;
}

void resize_while_writing(ktest *t)
{
    buffer_holder h(4 * BUF_PAGE_SIZE, RB_FL_OVERWRITE, false);
    storm_buffer = h.get();
    memset(storm, 0, sizeof(storm));
    memset(seen, 0, sizeof(seen));
    {
        cpu_crew crew(resize_writer);
        crew.start();
        unsigned long sizes[] = {16, 2, 9, 3, 12, 2, 5};
        for (unsigned long pages : sizes)
            KT_EXPECT_EQ(t, ring_buffer_resize(storm_buffer, pages * BUF_PAGE_SIZE, -1), (int)(pages * BUF_PAGE_SIZE));
        KT_EXPECT_EQ(t, crew.finish(), 0);
    }
    while (consume_all(t)) {
    }
    unsigned cpu;
    for_each_online_cpu(cpu) {
        unsigned long overrun = ring_buffer_overrun_cpu(storm_buffer, (int)cpu);
        KT_EXPECT_EQ(t, storm[cpu].ok, seen[cpu].consumed + overrun);
        KT_EXPECT_EQ(t, seen[cpu].gaps, seen[cpu].lost);
        KT_EXPECT_EQ(t, ring_buffer_size(storm_buffer, (int)cpu), 5 * BUF_PAGE_SIZE);
        KT_EXPECT_EQ(t, rb_internal::rb_check_pages(storm_buffer->buffers[cpu]), 0);
    }
    KT_EXPECT(t, ring_buffer_record_is_on(storm_buffer));
    storm_buffer = nullptr;
}

// ---- the switches that end recording for good: last

ring_buffer *nmi_reader_buffer;
unsigned nmi_reader_pending;
u32 nmi_reader_value;
int nmi_reader(unsigned int, pt_regs *)
{
    if (!__atomic_load_n(&nmi_reader_pending, __ATOMIC_SEQ_CST))
        return NMI_DONE;
    ring_buffer_event *e = ring_buffer_consume(nmi_reader_buffer, raw_smp_processor_id(), nullptr, nullptr);
    nmi_reader_value = e ? *(u32 *)ring_buffer_event_data(e) : 0;
    __atomic_store_n(&nmi_reader_pending, 0, __ATOMIC_SEQ_CST);
    return NMI_HANDLED;
}

void nmi_reader_switches_everything_off(ktest *t)
{
    if (apic == &apic_noop) {
        // No self NMI without a local APIC: the switch alone.
        buffer_holder h(4 * BUF_PAGE_SIZE, RB_FL_OVERWRITE);
        tracing_off_permanent();
        KT_EXPECT_EQ(t, write_u32(h.get(), 1), -EBUSY);
        return;
    }
    pinned p(0);
    buffer_holder h(4 * BUF_PAGE_SIZE, RB_FL_OVERWRITE);
    ring_buffer *b = h.get();
    fake_set(1);
    KT_EXPECT_EQ(t, write_u32(b, 42), 0);
    KT_EXPECT_EQ(t, write_u32(b, 43), 0);
    nmi_reader_buffer = b;
    KT_EXPECT_EQ(t, register_nmi_handler(NMI_LOCAL, nmi_reader, 0, "kt_rb_nmi_reader"), 0);
    // An NMI that lands while this CPU holds the reader-page lock gets
    // nothing, and does not spin on the holder it interrupted.
    {
        ring_buffer_per_cpu *c = h.cpu(0);
        unsigned long flags = hard_local_irq_save();
        arch_spin_lock(&c->lock);
        nmi_reader_value = 1;
        __atomic_store_n(&nmi_reader_pending, 1, __ATOMIC_SEQ_CST);
        apic->send_IPI_self(NMI_VECTOR);
        for (long i = 0; i < 100000000L && __atomic_load_n(&nmi_reader_pending, __ATOMIC_SEQ_CST); i++)
            cpu_relax();
        arch_spin_unlock(&c->lock);
        hard_local_irq_restore(flags);
        KT_EXPECT(t, !__atomic_load_n(&nmi_reader_pending, __ATOMIC_SEQ_CST));
        KT_EXPECT_EQ(t, nmi_reader_value, 0);
    }
    __atomic_store_n(&nmi_reader_pending, 1, __ATOMIC_SEQ_CST);
    apic->send_IPI_self(NMI_VECTOR);
    KT_EXPECT(t, wait_for([] { return !__atomic_load_n(&nmi_reader_pending, __ATOMIC_SEQ_CST); }));
    unregister_nmi_handler(NMI_LOCAL, "kt_rb_nmi_reader");
    KT_EXPECT_EQ(t, nmi_reader_value, 42);
    KT_EXPECT_EQ(t, ring_buffer_flags, RB_BUFFERS_ON | RB_BUFFERS_DISABLED);
    // Every buffer is off for good: writes refused, reads go on.
    KT_EXPECT(t, ring_buffer_lock_reserve(b, 4) == nullptr);
    KT_EXPECT_EQ(t, write_u32(b, 1), -EBUSY);
    buffer_holder other(4 * BUF_PAGE_SIZE, RB_FL_OVERWRITE);
    KT_EXPECT_EQ(t, write_u32(other.get(), 1), -EBUSY);
    KT_EXPECT_EQ(t, ring_buffer_swap_cpu(b, other.get(), 0), -EAGAIN);
    ring_buffer_event *e = ring_buffer_consume(b, 0, nullptr, nullptr);
    KT_EXPECT(t, e && *(u32 *)ring_buffer_event_data(e) == 43);
    tracing_off_permanent();
    KT_EXPECT_EQ(t, ring_buffer_flags, RB_BUFFERS_ON | RB_BUFFERS_DISABLED);
}

} // namespace

KTEST_SUITE(ring_buffer, KTEST_CASE(sizes_zero_full_page_and_too_big), KTEST_CASE(reserve_refusals_and_switches),
            KTEST_CASE(delta_way_too_big_warns_once), KTEST_CASE(first_record_and_time_extend_layout),
            KTEST_CASE(padding_kinds), KTEST_CASE(whole_page_record_after_long_silence),
            KTEST_CASE(nested_writer_delta_zero_and_visible_at_outer_commit), KTEST_CASE(discard_reclaims_or_pads),
            KTEST_CASE(full_ring_by_mode), KTEST_CASE(read_page_copy_exchange_and_loss_flags),
            KTEST_CASE(iterator_overtaken_and_resize_busy), KTEST_CASE(resize_sizes_and_counts_kept),
            KTEST_CASE(swap_cpu_refusals), KTEST_CASE(cpu_up_after_creation), KTEST_CASE(wait_and_poll),
            KTEST_CASE(storm_overwrite_consume), KTEST_CASE(storm_overwrite_read_page),
            KTEST_CASE(storm_producer_consume), KTEST_CASE(storm_producer_read_page),
            KTEST_CASE(resize_while_writing), KTEST_CASE(nmi_reader_switches_everything_off));

// The trace ring buffer: the per-CPU page rings, creation and CPU hot-plug,
// the recording switches and the lock-less writer.
//
// Writers never lock.  Each writes only its own CPU's ring with preemption
// off, and writers nest on one CPU in stack order, so the words only this
// CPU's writers change (a page's write and entries words, the counters)
// move with single instructions that need no bus lock; an interrupt or NMI
// lands either before or after each of them.  Readers on other CPUs meet
// the writers only at the pointer that carries the head flag and at
// tail_page, both changed by bus-locked compare-and-swap.
//
// The reader side, resizing and the statistics are in ring_buffer_read.cpp;
// both share ring_buffer_internal.h.
#include "ring_buffer_internal.h"

#include <tovix/cpu.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/gfp.h>
#include <tovix/mm.h>
#include <tovix/printk.h>
#include <tovix/sched_clock.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/trace_clock.h>

unsigned long ring_buffer_flags = RB_BUFFERS_ON;

namespace rb_internal {

bool rb_internal_error(ring_buffer *buffer, const char *file, int line)
{
    if (buffer)
        atomic_inc(&buffer->record_disabled);
    warn_slowpath_null(file, line);
    return true;
}

bool rb_internal_error_cpu(ring_buffer_per_cpu *cpu_buffer, const char *file, int line)
{
    return rb_internal_error(cpu_buffer ? cpu_buffer->buffer : nullptr, file, line);
}

// ---- page list and its flags

int rb_is_head_page(buffer_page *page, list_head *list)
{
    unsigned long val = (unsigned long)READ_ONCE(list->next);
    if ((val & ~RB_FLAG_MASK) != (unsigned long)&page->list)
        return RB_PAGE_MOVED;
    return (int)(val & RB_FLAG_MASK);
}

bool rb_is_reader_page(buffer_page *page)
{
    list_head *list = page->list.prev;
    return rb_list_head(READ_ONCE(list->next)) != &page->list;
}

static void rb_set_list_to_head(list_head *list)
{
    unsigned long *ptr = (unsigned long *)&list->next;
    *ptr = (*ptr & ~RB_FLAG_MASK) | RB_PAGE_HEAD;
}

void rb_head_page_activate(ring_buffer_per_cpu *cpu_buffer)
{
    buffer_page *head = cpu_buffer->head_page;
    if (!head)
        return;
    rb_set_list_to_head(head->list.prev);
}

static void rb_list_head_clear(list_head *list)
{
    unsigned long *ptr = (unsigned long *)&list->next;
    *ptr &= ~RB_FLAG_MASK;
}

void rb_head_page_deactivate(ring_buffer_per_cpu *cpu_buffer)
{
    list_head *head = cpu_buffer->pages;
    rb_list_head_clear(cpu_buffer->pages);
    for (list_head *hd = rb_list_head(head->next); hd != head; hd = rb_list_head(hd->next))
        rb_list_head_clear(hd);
}

// Moves the flag on the pointer from prev to head; the flag it found.
int rb_head_page_set(buffer_page *head, buffer_page *prev, int old_flag, int new_flag)
{
    unsigned long *ptr = (unsigned long *)&prev->list.next;
    unsigned long val = (unsigned long)&head->list;
    unsigned long ret = __sync_val_compare_and_swap(ptr, val | old_flag, val | new_flag);
    if ((ret & ~RB_FLAG_MASK) != val)
        return RB_PAGE_MOVED;
    return (int)(ret & RB_FLAG_MASK);
}

buffer_page *rb_set_head_page(ring_buffer_per_cpu *cpu_buffer)
{
    if (RB_WARN_ON(cpu_buffer, !cpu_buffer->head_page))
        return nullptr;
    list_head *list = cpu_buffer->pages;
    if (RB_WARN_ON(cpu_buffer, rb_list_head(list->prev->next) != list))
        return nullptr;

    buffer_page *page = cpu_buffer->head_page;
    buffer_page *head = page;
    // A writer may move the head while we walk: three turns at most.
    for (int i = 0; i < 3; i++) {
        do {
            // A writer moving the head leaves the flag at "update" until it
            // has set the next page's: that page is still the head, else a
            // writer held up between the two steps would hide it from us.
            int flag = rb_is_head_page(page, page->list.prev);
            if (flag == RB_PAGE_HEAD || flag == RB_PAGE_UPDATE) {
                cpu_buffer->head_page = page;
                return page;
            }
            rb_inc_page(&page);
        } while (page != head);
    }
    RB_WARN_ON(cpu_buffer, 1);
    return nullptr;
}

// ---- allocation

static void free_buffer_page(buffer_page *bpage)
{
    if (bpage->page)
        free_page((unsigned long)bpage->page);
    kfree(bpage);
}

buffer_page *rb_alloc_buffer_page(bool retry)
{
    auto *bpage = static_cast<buffer_page *>(
        kzalloc(ALIGN(sizeof(buffer_page), (size_t)SMP_CACHE_BYTES), GFP_KERNEL_CTX));
    if (!bpage)
        return nullptr;
    unsigned long addr = __get_free_page(GFP_KERNEL_CTX | (retry ? 0 : GFP_FAIL_FAST));
    if (!addr) {
        kfree(bpage);
        return nullptr;
    }
    bpage->page = reinterpret_cast<buffer_data_page *>(addr);
    bpage->page->time_stamp = 0;
    bpage->page->commit = 0;
    return bpage;
}

void rb_free_page_list(list_head *pages)
{
    while (!list_empty(pages)) {
        list_head *l = pages->next;
        list_del(l);
        free_buffer_page(list_entry(l, buffer_page, list));
    }
}

int rb_allocate_pages_list(list_head *pages, unsigned long nr_pages)
{
    for (unsigned long i = 0; i < nr_pages; i++) {
        buffer_page *bpage = rb_alloc_buffer_page(false);
        if (!bpage) {
            rb_free_page_list(pages);
            return -ENOMEM;
        }
        list_add_tail(&bpage->list, pages);
    }
    return 0;
}

static void rb_wake_up_waiters(irq_work *work)
{
    rb_irq_work *rbwork = container_of(work, rb_irq_work, work);
    wake_up_all(&rbwork->waiters);
}

void rb_init_irq_work(rb_irq_work *w)
{
    init_irq_work(&w->work, rb_wake_up_waiters);
    init_waitqueue_head(&w->waiters);
    w->waiters_pending = false;
}

static ring_buffer_per_cpu *rb_allocate_cpu_buffer(ring_buffer *buffer, unsigned long nr_pages, int cpu)
{
    auto *cpu_buffer = static_cast<ring_buffer_per_cpu *>(
        kzalloc(ALIGN(sizeof(ring_buffer_per_cpu), (size_t)SMP_CACHE_BYTES), GFP_KERNEL_CTX));
    if (!cpu_buffer)
        return nullptr;
    cpu_buffer->cpu = cpu;
    cpu_buffer->buffer = buffer;
    raw_spin_lock_init(&cpu_buffer->reader_lock);
    cpu_buffer->lock = arch_spinlock_t __ARCH_SPIN_LOCK_UNLOCKED;
    INIT_WORK(&cpu_buffer->update_pages_work, update_pages_handler);
    init_completion(&cpu_buffer->update_done);
    rb_init_irq_work(&cpu_buffer->irq_work);
    INIT_LIST_HEAD(&cpu_buffer->new_pages);

    buffer_page *reader = rb_alloc_buffer_page(true);
    if (!reader)
        goto fail_free_buffer;
    if (RB_WARN_ON(cpu_buffer, (unsigned long)reader & RB_FLAG_MASK)) {
        free_buffer_page(reader);
        goto fail_free_buffer;
    }
    cpu_buffer->reader_page = reader;
    INIT_LIST_HEAD(&reader->list);

    {
        list_head pages;
        INIT_LIST_HEAD(&pages);
        if (rb_allocate_pages_list(&pages, nr_pages))
            goto fail_free_reader;
        // Circular without a separate head: the first page stands for it.
        list_head *first = pages.next;
        list_del(&pages);
        cpu_buffer->pages = first;
    }
    cpu_buffer->nr_pages = nr_pages;
    rb_check_pages(cpu_buffer);

    cpu_buffer->head_page = list_entry(cpu_buffer->pages, buffer_page, list);
    cpu_buffer->tail_page = cpu_buffer->commit_page = cpu_buffer->head_page;
    rb_head_page_activate(cpu_buffer);
    return cpu_buffer;

fail_free_reader:
    free_buffer_page(cpu_buffer->reader_page);
fail_free_buffer:
    kfree(cpu_buffer);
    return nullptr;
}

static void rb_free_cpu_buffer(ring_buffer_per_cpu *cpu_buffer)
{
    // A commit may have queued the wake-up just before: let it finish.
    irq_work_sync(&cpu_buffer->irq_work.work);
    free_buffer_page(cpu_buffer->reader_page);
    rb_head_page_deactivate(cpu_buffer);
    list_head *head = cpu_buffer->pages;
    if (head) {
        list_head *l = head->next;
        while (l != head) {
            list_head *n = l->next;
            free_buffer_page(list_entry(l, buffer_page, list));
            l = n;
        }
        free_buffer_page(list_entry(head, buffer_page, list));
    }
    rb_free_page_list(&cpu_buffer->new_pages);
    kfree(cpu_buffer);
}

static unsigned long rb_pages_for(unsigned long size)
{
    unsigned long nr = (size + BUF_PAGE_SIZE - 1) / BUF_PAGE_SIZE;
    return nr < 2 ? 2 : nr;
}

// A CPU coming up gets the page count the others share, or 2 when they
// disagree; a CPU going down keeps its buffer and its data.
static int rb_cpu_notify(notifier_block *self, unsigned long action, void *hcpu)
{
    ring_buffer *buffer = container_of(self, ring_buffer, cpu_notify);
    long cpu = (long)hcpu;
    if (action != CPU_UP_PREPARE && action != CPU_UP_PREPARE_FROZEN)
        return NOTIFY_OK;
    if (cpumask_test_cpu((unsigned)cpu, &buffer->cpumask))
        return NOTIFY_OK;

    unsigned long nr_pages = 0;
    bool agree = true;
    unsigned c;
    for_each_cpu(c, &buffer->cpumask) {
        unsigned long n = buffer->buffers[c]->nr_pages;
        if (nr_pages && n != nr_pages) {
            agree = false;
            break;
        }
        nr_pages = n;
    }
    if (!agree || !nr_pages)
        nr_pages = 2;
    buffer->buffers[cpu] = rb_allocate_cpu_buffer(buffer, nr_pages, (int)cpu);
    if (!buffer->buffers[cpu]) {
        WARN(1, "failed to allocate ring buffer on CPU %ld\n", cpu);
        return NOTIFY_OK;
    }
    __sync_synchronize();
    cpumask_set_cpu((unsigned)cpu, &buffer->cpumask);
    return NOTIFY_OK;
}

u64 rb_time_stamp(ring_buffer *buffer) { return buffer->clock(); }

} // namespace rb_internal

using namespace rb_internal;

extern "C" ring_buffer *__ring_buffer_alloc(unsigned long size, unsigned flags, lock_class_key *key)
{
    auto *buffer = static_cast<ring_buffer *>(
        kzalloc(ALIGN(sizeof(ring_buffer), (size_t)SMP_CACHE_BYTES), GFP_KERNEL_CTX));
    if (!buffer)
        return nullptr;
    unsigned long nr_pages = rb_pages_for(size);
    buffer->flags = flags;
    buffer->clock = trace_clock_local;
    buffer->reader_lock_key = key;
    rb_init_irq_work(&buffer->irq_work);

    cpu_maps_update_begin();
    cpumask_copy(&buffer->cpumask, cpu_online_mask);
    buffer->cpus = nr_cpu_ids;
    buffer->buffers = static_cast<ring_buffer_per_cpu **>(
        kzalloc(ALIGN(sizeof(void *) * nr_cpu_ids, (size_t)SMP_CACHE_BYTES), GFP_KERNEL_CTX));
    if (!buffer->buffers)
        goto fail;
    unsigned cpu;
    for_each_cpu(cpu, &buffer->cpumask) {
        buffer->buffers[cpu] = rb_allocate_cpu_buffer(buffer, nr_pages, (int)cpu);
        if (!buffer->buffers[cpu])
            goto fail_free_buffers;
    }
    buffer->cpu_notify.notifier_call = rb_cpu_notify;
    buffer->cpu_notify.priority = 0;
    __register_cpu_notifier(&buffer->cpu_notify);
    cpu_maps_update_done();
    mutex_init(&buffer->mutex);
    return buffer;

fail_free_buffers:
    for_each_cpu(cpu, &buffer->cpumask) {
        if (buffer->buffers[cpu])
            rb_free_cpu_buffer(buffer->buffers[cpu]);
    }
    kfree(buffer->buffers);
fail:
    cpu_maps_update_done();
    kfree(buffer);
    return nullptr;
}

extern "C" void ring_buffer_free(ring_buffer *buffer)
{
    cpu_maps_update_begin();
    __unregister_cpu_notifier(&buffer->cpu_notify);
    unsigned cpu;
    for_each_cpu(cpu, &buffer->cpumask)
        rb_free_cpu_buffer(buffer->buffers[cpu]);
    cpu_maps_update_done();
    irq_work_sync(&buffer->irq_work.work);
    kfree(buffer->buffers);
    kfree(buffer);
}

// ---- recording switches

extern "C" void ring_buffer_record_disable(ring_buffer *buffer) { atomic_inc(&buffer->record_disabled); }
extern "C" void ring_buffer_record_enable(ring_buffer *buffer) { atomic_dec(&buffer->record_disabled); }

extern "C" void ring_buffer_record_off(ring_buffer *buffer)
{
    int rd, n;
    do {
        rd = atomic_read(&buffer->record_disabled);
        n = rd | RB_BUFFER_OFF;
    } while (atomic_cmpxchg(&buffer->record_disabled, rd, n) != rd);
}

extern "C" void ring_buffer_record_on(ring_buffer *buffer)
{
    int rd, n;
    do {
        rd = atomic_read(&buffer->record_disabled);
        n = rd & ~RB_BUFFER_OFF;
    } while (atomic_cmpxchg(&buffer->record_disabled, rd, n) != rd);
}

extern "C" int ring_buffer_record_is_on(ring_buffer *buffer) { return !atomic_read(&buffer->record_disabled); }

extern "C" void ring_buffer_record_disable_cpu(ring_buffer *buffer, int cpu)
{
    if (!rb_cpu_in_mask(buffer, cpu))
        return;
    atomic_inc(&buffer->buffers[cpu]->record_disabled);
}

extern "C" void ring_buffer_record_enable_cpu(ring_buffer *buffer, int cpu)
{
    if (!rb_cpu_in_mask(buffer, cpu))
        return;
    atomic_dec(&buffer->buffers[cpu]->record_disabled);
}

extern "C" void tracing_off_permanent(void) { __sync_fetch_and_or(&ring_buffer_flags, (unsigned long)RB_BUFFERS_DISABLED); }

extern "C" void ring_buffer_change_overwrite(ring_buffer *buffer, int val)
{
    mutex_lock(&buffer->mutex);
    if (val)
        buffer->flags |= RB_FL_OVERWRITE;
    else
        buffer->flags &= ~RB_FL_OVERWRITE;
    mutex_unlock(&buffer->mutex);
}

extern "C" void ring_buffer_set_clock(ring_buffer *buffer, u64 (*clock)(void)) { buffer->clock = clock; }

extern "C" u64 ring_buffer_time_stamp(ring_buffer *buffer, int cpu)
{
    (void)cpu;
    preempt_disable();
    u64 time = rb_time_stamp(buffer);
    preempt_enable_no_resched();
    return time;
}

extern "C" void ring_buffer_normalize_time_stamp(ring_buffer *, int, u64 *) {}

// ---- the writer

namespace {

void rb_update_write_stamp(ring_buffer_per_cpu *cpu_buffer, ring_buffer_event *event)
{
    if (!rb_event_is_commit(cpu_buffer, event))
        return;
    if (rb_event_index(event) == 0)
        cpu_buffer->write_stamp = cpu_buffer->commit_page->page->time_stamp;
    else if (event->type_len == RINGBUF_TYPE_TIME_EXTEND)
        cpu_buffer->write_stamp += ((u64)event->array[0] << TS_SHIFT) + event->time_delta;
    else
        cpu_buffer->write_stamp += event->time_delta;
}

void rb_set_commit_to_write(ring_buffer_per_cpu *cpu_buffer)
{
    unsigned long max_count = cpu_buffer->nr_pages * 100;
again:
    while (cpu_buffer->commit_page != READ_ONCE(cpu_buffer->tail_page)) {
        if (RB_WARN_ON(cpu_buffer, !(max_count--)))
            return;
        if (RB_WARN_ON(cpu_buffer, rb_is_reader_page(READ_ONCE(cpu_buffer->tail_page))))
            return;
        local_set(&cpu_buffer->commit_page->page->commit, rb_page_write(cpu_buffer->commit_page));
        // A reader that sees the commit move on must see the page's last
        // commit too, as it resets the page once it has read that far: the
        // stores stay in this order (x86 keeps them so; so must the compiler).
        barrier();
        rb_inc_page(&cpu_buffer->commit_page);
        cpu_buffer->write_stamp = cpu_buffer->commit_page->page->time_stamp;
        barrier();
    }
    while (rb_commit_index(cpu_buffer) != rb_page_write(cpu_buffer->commit_page)) {
        local_set(&cpu_buffer->commit_page->page->commit, rb_page_write(cpu_buffer->commit_page));
        if (RB_WARN_ON(cpu_buffer, local_read(&cpu_buffer->commit_page->page->commit) & ~RB_WRITE_MASK))
            return;
        barrier();
    }
    barrier();
    // An interrupt may have moved the tail while we published this page.
    if (cpu_buffer->commit_page != READ_ONCE(cpu_buffer->tail_page))
        goto again;
}

void rb_end_commit(ring_buffer_per_cpu *cpu_buffer)
{
    if (RB_WARN_ON(cpu_buffer, !local_read(&cpu_buffer->committing)))
        return;
again:
    u32 commits = local_read(&cpu_buffer->commits);
    barrier();
    if (local_read(&cpu_buffer->committing) == 1)
        rb_set_commit_to_write(cpu_buffer);
    local_dec(&cpu_buffer->committing);
    barrier();
    // An interrupt that reserved and committed in the gap left its record
    // for us to publish.
    if (local_read(&cpu_buffer->commits) != commits && !local_read(&cpu_buffer->committing)) {
        local_inc(&cpu_buffer->committing);
        goto again;
    }
}

void rb_wakeups(ring_buffer *buffer, ring_buffer_per_cpu *cpu_buffer)
{
    if (buffer->irq_work.waiters_pending) {
        buffer->irq_work.waiters_pending = false;
        irq_work_queue(&buffer->irq_work.work);
    }
    if (cpu_buffer->irq_work.waiters_pending) {
        cpu_buffer->irq_work.waiters_pending = false;
        irq_work_queue(&cpu_buffer->irq_work.work);
    }
}

void rb_reset_tail(ring_buffer_per_cpu *cpu_buffer, buffer_page *tail_page, unsigned long tail,
                   unsigned long length)
{
    if (tail >= BUF_PAGE_SIZE) {
        // A nested writer already filled the page and padded it.
        if (tail == BUF_PAGE_SIZE)
            tail_page->real_end = 0;
        local_sub(&tail_page->write, (u32)length);
        return;
    }
    ring_buffer_event *event = rb_page_event(tail_page, tail);
    local_add(&cpu_buffer->entries_bytes, (u32)(BUF_PAGE_SIZE - tail));
    tail_page->real_end = (unsigned)tail;
    if (tail > BUF_MAX_DATA_SIZE) {
        // No room for a discarded record's length word.
        event->type_len = RINGBUF_TYPE_PADDING;
        event->time_delta = 0;
        local_sub(&tail_page->write, (u32)length);
        return;
    }
    event->array[0] = (u32)(BUF_PAGE_SIZE - tail) - 4;
    event->type_len = RINGBUF_TYPE_PADDING;
    event->time_delta = 1;
    // Leave the write index at the page end, so the rest is never reused
    // (negative when the reservation itself fitted but had to move on).
    local_sub(&tail_page->write, (u32)(tail + length - BUF_PAGE_SIZE));
}

void rb_tail_page_update(ring_buffer_per_cpu *cpu_buffer, buffer_page *tail_page, buffer_page *next_page)
{
    u32 old_write = local_add_return(&next_page->write, RB_WRITE_INTCNT);
    u32 old_entries = local_add_return(&next_page->entries, RB_WRITE_INTCNT);
    barrier();
    if (tail_page == READ_ONCE(cpu_buffer->tail_page)) {
        // Zero the indexes only if no nested writer touched them meanwhile.
        local_cmpxchg(&next_page->write, old_write, old_write & ~RB_WRITE_MASK);
        local_cmpxchg(&next_page->entries, old_entries, old_entries & ~RB_WRITE_MASK);
        local_set(&next_page->page->commit, 0);
        if (__sync_bool_compare_and_swap(&cpu_buffer->tail_page, tail_page, next_page))
            next_page->page->time_stamp = rb_time_stamp(cpu_buffer->buffer);
    }
}

// 0 moved, 1 someone else did (retry), -1 internal error.
int rb_handle_head_page(ring_buffer_per_cpu *cpu_buffer, buffer_page *tail_page, buffer_page *next_page)
{
    u32 entries = rb_page_entries(next_page);
    int type = rb_head_page_set(next_page, tail_page, RB_PAGE_HEAD, RB_PAGE_UPDATE);
    switch (type) {
    case RB_PAGE_HEAD:
        local_add(&cpu_buffer->overrun, entries);
        local_sub(&cpu_buffer->entries_bytes, BUF_PAGE_SIZE);
        break;
    case RB_PAGE_UPDATE:
        break;
    case RB_PAGE_NORMAL:
    case RB_PAGE_MOVED:
        return 1;
    default:
        RB_WARN_ON(cpu_buffer, 1);
        return -1;
    }

    buffer_page *new_head = next_page;
    rb_inc_page(&new_head);
    int ret = rb_head_page_set(new_head, next_page, RB_PAGE_NORMAL, RB_PAGE_HEAD);
    if (ret != RB_PAGE_HEAD && ret != RB_PAGE_NORMAL) {
        RB_WARN_ON(cpu_buffer, 1);
        return -1;
    }
    if (ret == RB_PAGE_NORMAL) {
        buffer_page *buffer_tail_page = READ_ONCE(cpu_buffer->tail_page);
        // Nested writers moved on past both pages: the flag we set is stale.
        if (buffer_tail_page != tail_page && buffer_tail_page != next_page)
            rb_head_page_set(new_head, next_page, RB_PAGE_HEAD, RB_PAGE_NORMAL);
    }
    if (type == RB_PAGE_HEAD) {
        ret = rb_head_page_set(next_page, tail_page, RB_PAGE_UPDATE, RB_PAGE_NORMAL);
        if (RB_WARN_ON(cpu_buffer, ret != RB_PAGE_UPDATE))
            return -1;
    }
    return 0;
}

ring_buffer_event *const RB_RETRY = reinterpret_cast<ring_buffer_event *>(-EAGAIN);

ring_buffer_event *rb_move_tail(ring_buffer_per_cpu *cpu_buffer, unsigned long length, unsigned long tail,
                                buffer_page *tail_page)
{
    ring_buffer *buffer = cpu_buffer->buffer;
    buffer_page *commit_page = cpu_buffer->commit_page;
    buffer_page *next_page = tail_page;
    rb_inc_page(&next_page);

    if (next_page == commit_page) {
        // Round the whole ring before the outermost writer committed.
        local_inc(&cpu_buffer->commit_overrun);
        goto out_reset;
    }
    {
        int flag = rb_is_head_page(next_page, &tail_page->list);
        if (flag == RB_PAGE_MOVED)
            goto out_again; // a reader swapped the head away: look again
        if (flag != RB_PAGE_NORMAL) {
            if (!rb_is_reader_page(commit_page)) {
                if (!(buffer->flags & RB_FL_OVERWRITE)) {
                    local_inc(&cpu_buffer->dropped_events);
                    goto out_reset;
                }
                int ret = rb_handle_head_page(cpu_buffer, tail_page, next_page);
                if (ret < 0)
                    goto out_reset;
                if (ret)
                    goto out_again;
            } else if (commit_page != tail_page) {
                local_inc(&cpu_buffer->commit_overrun);
                goto out_reset;
            }
        }
    }
    rb_tail_page_update(cpu_buffer, tail_page, next_page);
out_again:
    rb_reset_tail(cpu_buffer, tail_page, tail, length);
    return RB_RETRY;
out_reset:
    rb_reset_tail(cpu_buffer, tail_page, tail, length);
    return nullptr;
}

ring_buffer_event *__rb_reserve_next(ring_buffer_per_cpu *cpu_buffer, unsigned long length, u64 ts,
                                     u64 delta, bool add_timestamp)
{
    // A record that cannot share an empty page with a time extend goes at
    // the start of a page without one: the page's time stamp carries its
    // time there, so it fits after one tail move at most.
    bool whole_page = add_timestamp && length + RB_LEN_TIME_EXTEND > BUF_PAGE_SIZE;
    if (whole_page)
        add_timestamp = false;
    unsigned long need = length + (add_timestamp ? RB_LEN_TIME_EXTEND : 0);

    buffer_page *tail_page = READ_ONCE(cpu_buffer->tail_page);
    unsigned long write = local_add_return(&tail_page->write, (u32)need) & RB_WRITE_MASK;
    unsigned long tail = write - need;

    if (write > BUF_PAGE_SIZE || (whole_page && tail))
        return rb_move_tail(cpu_buffer, need, tail, tail_page);

    ring_buffer_event *event = rb_page_event(tail_page, tail);
    ring_buffer_event *first = event;
    if (!tail || !rb_event_is_commit(cpu_buffer, event))
        delta = 0;
    if (add_timestamp) {
        event->type_len = RINGBUF_TYPE_TIME_EXTEND;
        if (!tail) {
            event->time_delta = 0;
            event->array[0] = 0;
        } else {
            event->time_delta = (u32)(delta & ((1U << TS_SHIFT) - 1));
            event->array[0] = (u32)(delta >> TS_SHIFT);
        }
        event = reinterpret_cast<ring_buffer_event *>(reinterpret_cast<unsigned char *>(event) + RB_LEN_TIME_EXTEND);
        delta = 0;
    }
    event->time_delta = (u32)delta;
    if (length - 4 > RB_MAX_SMALL_DATA) {
        event->type_len = 0;
        event->array[0] = (u32)(length - 4);
    } else {
        event->type_len = (u32)((length - 4 + 3) / 4);
    }
    local_inc(&tail_page->entries);
    if (!tail)
        tail_page->page->time_stamp = ts;
    local_add(&cpu_buffer->entries_bytes, (u32)need);
    return first;
}

bool warned_delta;

ring_buffer_event *rb_reserve_next_event(ring_buffer *buffer, ring_buffer_per_cpu *cpu_buffer,
                                         unsigned long length)
{
    local_inc(&cpu_buffer->committing);
    local_inc(&cpu_buffer->commits);
    if (READ_ONCE(cpu_buffer->buffer) != buffer) {
        local_dec(&cpu_buffer->committing);
        local_dec(&cpu_buffer->commits);
        return nullptr;
    }
    length = rb_calculate_event_length((unsigned)length);
    for (int nr_loops = 0;; nr_loops++) {
        if (RB_WARN_ON(cpu_buffer, nr_loops >= 1000))
            break;
        u64 ts = rb_time_stamp(buffer);
        u64 delta = ts >= cpu_buffer->write_stamp ? ts - cpu_buffer->write_stamp : 0;
        bool add_timestamp = delta & TS_DELTA_TEST;
        if (add_timestamp && delta > (1ULL << 59) && !warned_delta) {
            warned_delta = true;
            printk(KERN_WARNING "Delta way too big! %llu ts=%llu write stamp = %llu\n%s", delta, ts,
                   cpu_buffer->write_stamp,
                   sched_clock_stable() ? ""
                                        : "If you just came from a suspend/resume,\n"
                                          "please switch to the trace global clock:\n"
                                          "  echo global > /sys/kernel/debug/tracing/trace_clock\n");
        }
        ring_buffer_event *event = __rb_reserve_next(cpu_buffer, length, ts, delta, add_timestamp);
        if (event == RB_RETRY)
            continue;
        if (!event)
            break;
        return event;
    }
    rb_end_commit(cpu_buffer);
    return nullptr;
}

bool rb_writes_refused(ring_buffer *buffer)
{
    return READ_ONCE(ring_buffer_flags) != RB_BUFFERS_ON || atomic_read(&buffer->record_disabled);
}

} // namespace

extern "C" ring_buffer_event *ring_buffer_lock_reserve(ring_buffer *buffer, unsigned long length)
{
    if (rb_writes_refused(buffer))
        return nullptr;
    preempt_disable();
    int cpu = raw_smp_processor_id();
    ring_buffer_event *event = nullptr;
    if (rb_cpu_in_mask(buffer, cpu) && length <= BUF_MAX_DATA_SIZE) {
        ring_buffer_per_cpu *cpu_buffer = buffer->buffers[cpu];
        if (!atomic_read(&cpu_buffer->record_disabled))
            event = rb_reserve_next_event(buffer, cpu_buffer, length);
    }
    if (!event)
        preempt_enable();
    return event;
}

extern "C" int ring_buffer_unlock_commit(ring_buffer *buffer, ring_buffer_event *event)
{
    ring_buffer_per_cpu *cpu_buffer = buffer->buffers[raw_smp_processor_id()];
    local_inc(&cpu_buffer->entries);
    rb_update_write_stamp(cpu_buffer, event);
    rb_end_commit(cpu_buffer);
    rb_wakeups(buffer, cpu_buffer);
    preempt_enable();
    return 0;
}

extern "C" void ring_buffer_discard_commit(ring_buffer *buffer, ring_buffer_event *event)
{
    ring_buffer_per_cpu *cpu_buffer = buffer->buffers[raw_smp_processor_id()];
    ring_buffer_event *data = event;
    if (data->type_len == RINGBUF_TYPE_TIME_EXTEND)
        data = reinterpret_cast<ring_buffer_event *>(reinterpret_cast<unsigned char *>(data) + RB_LEN_TIME_EXTEND);
    data->array[0] = rb_event_length(data) - 4;
    data->type_len = RINGBUF_TYPE_PADDING;
    if (!data->time_delta)
        data->time_delta = 1;

    RB_WARN_ON(cpu_buffer, !local_read(&cpu_buffer->committing));

    // The record's page: the commit page first, else one after it.
    {
        unsigned long addr = (unsigned long)event & ~(RB_BUFFER_PAGE_SIZE - 1);
        buffer_page *bpage = cpu_buffer->commit_page;
        buffer_page *start = bpage;
        bool found = false;
        do {
            if ((unsigned long)bpage->page == addr) {
                local_dec(&bpage->entries);
                found = true;
                break;
            }
            rb_inc_page(&bpage);
        } while (bpage != start);
        RB_WARN_ON(cpu_buffer, !found);
    }

    // Reclaim the space if the record is still the last one reserved.
    bool reclaimed = false;
    {
        buffer_page *tail_page = READ_ONCE(cpu_buffer->tail_page);
        unsigned long addr = (unsigned long)event & ~(RB_BUFFER_PAGE_SIZE - 1);
        if ((unsigned long)tail_page->page == addr) {
            unsigned long index = rb_event_index(event);
            unsigned long end = rb_event_index(data) + rb_event_length(data);
            u32 old = local_read(&tail_page->write);
            if ((old & RB_WRITE_MASK) == end) {
                u32 n = (old & ~RB_WRITE_MASK) | (u32)index;
                if (local_cmpxchg(&tail_page->write, old, n) == old) {
                    // Every byte given back, the time extend's too.
                    local_sub(&cpu_buffer->entries_bytes, (u32)(end - index));
                    reclaimed = true;
                }
            }
        }
    }
    if (!reclaimed)
        rb_update_write_stamp(cpu_buffer, event);
    rb_end_commit(cpu_buffer);
    preempt_enable();
}

extern "C" int ring_buffer_write(ring_buffer *buffer, unsigned long length, void *data)
{
    ring_buffer_event *event = ring_buffer_lock_reserve(buffer, length);
    if (!event)
        return -EBUSY;
    memcpy(ring_buffer_event_data(event), data, length);
    ring_buffer_per_cpu *cpu_buffer = buffer->buffers[raw_smp_processor_id()];
    local_inc(&cpu_buffer->entries);
    rb_update_write_stamp(cpu_buffer, event);
    rb_end_commit(cpu_buffer);
    rb_wakeups(buffer, cpu_buffer);
    preempt_enable();
    return 0;
}

extern "C" int ring_buffer_swap_cpu(ring_buffer *buffer_a, ring_buffer *buffer_b, int cpu)
{
    if (!rb_cpu_in_mask(buffer_a, cpu) || !rb_cpu_in_mask(buffer_b, cpu))
        return -EINVAL;
    ring_buffer_per_cpu *cpu_buffer_a = buffer_a->buffers[cpu];
    ring_buffer_per_cpu *cpu_buffer_b = buffer_b->buffers[cpu];
    if (cpu_buffer_a->nr_pages != cpu_buffer_b->nr_pages)
        return -EINVAL;
    if (READ_ONCE(ring_buffer_flags) != RB_BUFFERS_ON || atomic_read(&buffer_a->record_disabled) ||
        atomic_read(&buffer_b->record_disabled) || atomic_read(&cpu_buffer_a->record_disabled) ||
        atomic_read(&cpu_buffer_b->record_disabled))
        return -EAGAIN;

    atomic_inc(&cpu_buffer_a->record_disabled);
    atomic_inc(&cpu_buffer_b->record_disabled);
    int ret = -EBUSY;
    if (!local_read(&cpu_buffer_a->committing) && !local_read(&cpu_buffer_b->committing)) {
        buffer_a->buffers[cpu] = cpu_buffer_b;
        buffer_b->buffers[cpu] = cpu_buffer_a;
        cpu_buffer_b->buffer = buffer_a;
        cpu_buffer_a->buffer = buffer_b;
        ret = 0;
    }
    atomic_dec(&cpu_buffer_a->record_disabled);
    atomic_dec(&cpu_buffer_b->record_disabled);
    return ret;
}

EXPORT_SYMBOL_GPL(__ring_buffer_alloc);
EXPORT_SYMBOL_GPL(ring_buffer_free);
EXPORT_SYMBOL_GPL(ring_buffer_record_disable);
EXPORT_SYMBOL_GPL(ring_buffer_record_enable);
EXPORT_SYMBOL_GPL(ring_buffer_record_off);
EXPORT_SYMBOL_GPL(ring_buffer_record_on);
EXPORT_SYMBOL_GPL(ring_buffer_record_is_on);
EXPORT_SYMBOL_GPL(ring_buffer_record_disable_cpu);
EXPORT_SYMBOL_GPL(ring_buffer_record_enable_cpu);
EXPORT_SYMBOL_GPL(tracing_off_permanent);
EXPORT_SYMBOL_GPL(ring_buffer_change_overwrite);
EXPORT_SYMBOL_GPL(ring_buffer_set_clock);
EXPORT_SYMBOL_GPL(ring_buffer_time_stamp);
EXPORT_SYMBOL_GPL(ring_buffer_normalize_time_stamp);
EXPORT_SYMBOL_GPL(ring_buffer_lock_reserve);
EXPORT_SYMBOL_GPL(ring_buffer_unlock_commit);
EXPORT_SYMBOL_GPL(ring_buffer_discard_commit);
EXPORT_SYMBOL_GPL(ring_buffer_write);
EXPORT_SYMBOL_GPL(ring_buffer_swap_cpu);

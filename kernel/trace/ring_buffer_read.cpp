// The trace ring buffer's reader side: the reader-page swap, consuming
// reads, page extraction, iterators, emptiness, waiting; and what changes
// a ring's shape: resizing and reset; and the statistics.
//
// Readers take the CPU's reader_lock (the per-CPU arch lock inside it
// around the swap) and meet the writers only at the head-flag pointer.  A
// reader in NMI context cannot take the lock without risking the holder it
// interrupted: it switches every buffer off for good and reads unlocked.
#include "ring_buffer_internal.h"

#include <tovix/cpu.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/gfp.h>
#include <tovix/irqflags.h>
#include <tovix/poll.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <uapi/tovix/poll.h>

namespace rb_internal {

int rb_check_pages(ring_buffer_per_cpu *cpu_buffer)
{
    list_head *head = cpu_buffer->pages;
    rb_head_page_deactivate(cpu_buffer);
    int ret = 0;
    if (RB_WARN_ON(cpu_buffer, head->next->prev != head) || RB_WARN_ON(cpu_buffer, head->prev->next != head)) {
        ret = -1;
    } else {
        for (list_head *l = head->next; l != head; l = l->next) {
            if (RB_WARN_ON(cpu_buffer, l->next->prev != l) || RB_WARN_ON(cpu_buffer, l->prev->next != l)) {
                ret = -1;
                break;
            }
        }
    }
    rb_head_page_activate(cpu_buffer);
    return ret;
}

} // namespace rb_internal

using namespace rb_internal;

namespace {

class reader_guard {
public:
    explicit reader_guard(ring_buffer_per_cpu *cpu_buffer) : cpu_buffer_(cpu_buffer)
    {
        // An NMI could interrupt the holder: it reads unlocked and ends all
        // recording for good instead.
        dolock_ = !in_nmi();
        if (!dolock_)
            tracing_off_permanent();
        local_irq_save(flags_);
        if (dolock_)
            raw_spin_lock(&cpu_buffer_->reader_lock);
    }
    ~reader_guard()
    {
        if (dolock_)
            raw_spin_unlock(&cpu_buffer_->reader_lock);
        local_irq_restore(flags_);
    }
    reader_guard(const reader_guard &) = delete;
    reader_guard &operator=(const reader_guard &) = delete;

private:
    ring_buffer_per_cpu *cpu_buffer_;
    unsigned long flags_;
    bool dolock_;
};

unsigned long rb_num_of_entries(ring_buffer_per_cpu *cpu_buffer)
{
    return local_read(&cpu_buffer->entries) - (local_read(&cpu_buffer->overrun) + cpu_buffer->read);
}

bool rb_head_page_replace(buffer_page *old, buffer_page *n)
{
    unsigned long *ptr = (unsigned long *)&old->list.prev->next;
    unsigned long val = ((unsigned long)&old->list) | RB_PAGE_HEAD;
    return __sync_bool_compare_and_swap(ptr, val, (unsigned long)&n->list);
}

void rb_reset_reader_page(ring_buffer_per_cpu *cpu_buffer)
{
    cpu_buffer->read_stamp = cpu_buffer->reader_page->page->time_stamp;
    cpu_buffer->reader_page->read = 0;
}

buffer_page *rb_get_reader_page(ring_buffer_per_cpu *cpu_buffer)
{
    buffer_page *reader = nullptr;
    unsigned long flags = hard_local_irq_save();
    // An NMI may have interrupted this CPU's own holder: it gets no page
    // rather than spinning for ever.
    if (in_nmi()) {
        if (!arch_spin_trylock(&cpu_buffer->lock)) {
            hard_local_irq_restore(flags);
            return nullptr;
        }
    } else {
        arch_spin_lock(&cpu_buffer->lock);
    }
    for (int nr_loops = 0;; nr_loops++) {
        if (RB_WARN_ON(cpu_buffer, nr_loops >= 3)) {
            reader = nullptr;
            break;
        }
        reader = cpu_buffer->reader_page;
        if (reader->read < rb_page_commit(reader))
            break;
        if (RB_WARN_ON(cpu_buffer, reader->read > rb_page_commit(reader))) {
            reader = nullptr;
            break;
        }
        reader = nullptr;
        if (READ_ONCE(cpu_buffer->commit_page) == cpu_buffer->reader_page)
            break;
        // The writers may have left this page between the two reads: the
        // commit they published on leaving must be read before the page is
        // reset, or its last records go unread and uncounted.
        barrier();
        if (cpu_buffer->reader_page->read < rb_page_commit(cpu_buffer->reader_page)) {
            reader = cpu_buffer->reader_page;
            break;
        }
        if (rb_num_of_entries(cpu_buffer) == 0)
            break;

        buffer_page *rp = cpu_buffer->reader_page;
        local_set(&rp->write, 0);
        local_set(&rp->entries, 0);
        local_set(&rp->page->commit, 0);
        rp->real_end = 0;

        u32 overwrite;
        for (;;) {
            reader = rb_set_head_page(cpu_buffer);
            if (!reader)
                goto out;
            rp->list.next = rb_list_head(reader->list.next);
            rp->list.prev = reader->list.prev;
            cpu_buffer->pages = reader->list.prev;
            // The reader page's own link carries the head flag once it is in.
            rp->list.next = (list_head *)((unsigned long)rp->list.next | RB_PAGE_HEAD);
            __sync_synchronize();
            overwrite = local_read(&cpu_buffer->overrun);
            if (rb_head_page_replace(reader, rp))
                break;
        }
        rb_list_head(reader->list.next)->prev = &rp->list;
        rb_inc_page(&cpu_buffer->head_page);
        cpu_buffer->reader_page = reader;
        rb_reset_reader_page(cpu_buffer);
        if (overwrite != cpu_buffer->last_overrun) {
            cpu_buffer->lost_events = overwrite - cpu_buffer->last_overrun;
            cpu_buffer->last_overrun = overwrite;
        }
    }
out:
    arch_spin_unlock(&cpu_buffer->lock);
    hard_local_irq_restore(flags);
    return reader;
}

ring_buffer_event *rb_reader_event(ring_buffer_per_cpu *cpu_buffer)
{
    return rb_page_event(cpu_buffer->reader_page, cpu_buffer->reader_page->read);
}

void rb_update_read_stamp(u64 *stamp, ring_buffer_event *event)
{
    switch (event->type_len) {
    case RINGBUF_TYPE_PADDING:
    case RINGBUF_TYPE_TIME_STAMP:
        return;
    case RINGBUF_TYPE_TIME_EXTEND:
        *stamp += ((u64)event->array[0] << TS_SHIFT) + event->time_delta;
        return;
    default:
        *stamp += event->time_delta;
    }
}

void rb_advance_reader(ring_buffer_per_cpu *cpu_buffer)
{
    buffer_page *reader = rb_get_reader_page(cpu_buffer);
    if (RB_WARN_ON(cpu_buffer, !reader))
        return;
    ring_buffer_event *event = rb_reader_event(cpu_buffer);
    if (event->type_len <= RINGBUF_TYPE_DATA_TYPE_LEN_MAX)
        cpu_buffer->read++;
    rb_update_read_stamp(&cpu_buffer->read_stamp, event);
    unsigned length = rb_event_length(event);
    if (RB_WARN_ON(cpu_buffer, !length))
        return;
    cpu_buffer->reader_page->read += length;
}

ring_buffer_event *rb_buffer_peek(ring_buffer_per_cpu *cpu_buffer, u64 *ts, unsigned long *lost_events)
{
    for (int nr_loops = 0;; nr_loops++) {
        // An extend and its record take two passes at most.
        if (RB_WARN_ON(cpu_buffer, nr_loops >= 2))
            return nullptr;
        buffer_page *reader = rb_get_reader_page(cpu_buffer);
        if (!reader)
            return nullptr;
        ring_buffer_event *event = rb_reader_event(cpu_buffer);
        switch (event->type_len) {
        case RINGBUF_TYPE_PADDING:
            RB_WARN_ON(cpu_buffer, !event->time_delta);
            // Returned as is: the caller consumes it outside the lock, so a
            // writer discarding everything cannot keep us here.
            return event;
        case RINGBUF_TYPE_TIME_EXTEND:
        case RINGBUF_TYPE_TIME_STAMP:
            rb_advance_reader(cpu_buffer);
            continue;
        default:
            if (ts)
                *ts = cpu_buffer->read_stamp + event->time_delta;
            if (lost_events)
                *lost_events = cpu_buffer->lost_events;
            return event;
        }
    }
}

bool rb_per_cpu_empty(ring_buffer_per_cpu *cpu_buffer)
{
    buffer_page *reader = cpu_buffer->reader_page;
    buffer_page *head = rb_set_head_page(cpu_buffer);
    buffer_page *commit = cpu_buffer->commit_page;
    if (!head)
        return true;
    return reader->read == rb_page_commit(reader) &&
           (commit == reader || (commit == head && head->read == rb_page_commit(commit)));
}

// ---- iterators

void rb_iter_reset(ring_buffer_iter *iter)
{
    ring_buffer_per_cpu *cpu_buffer = iter->cpu_buffer;
    iter->head_page = cpu_buffer->reader_page;
    iter->head = cpu_buffer->reader_page->read;
    iter->cache_reader_page = iter->head_page;
    iter->cache_read = cpu_buffer->read;
    iter->read_stamp = iter->head ? cpu_buffer->read_stamp : iter->head_page->page->time_stamp;
}

void rb_inc_iter(ring_buffer_iter *iter)
{
    ring_buffer_per_cpu *cpu_buffer = iter->cpu_buffer;
    if (iter->head_page == cpu_buffer->reader_page)
        iter->head_page = rb_set_head_page(cpu_buffer);
    else
        rb_inc_page(&iter->head_page);
    if (iter->head_page)
        iter->read_stamp = iter->head_page->page->time_stamp;
    iter->head = 0;
}

ring_buffer_event *rb_iter_head_event(ring_buffer_iter *iter) { return rb_page_event(iter->head_page, iter->head); }

bool rb_iter_at_commit(ring_buffer_iter *iter)
{
    ring_buffer_per_cpu *cpu_buffer = iter->cpu_buffer;
    return iter->head_page == cpu_buffer->commit_page && iter->head == rb_commit_index(cpu_buffer);
}

void rb_advance_iter(ring_buffer_iter *iter)
{
    ring_buffer_per_cpu *cpu_buffer = iter->cpu_buffer;
    if (iter->head >= rb_page_commit(iter->head_page)) {
        if (iter->head_page == cpu_buffer->commit_page)
            return;
        rb_inc_iter(iter);
        return;
    }
    ring_buffer_event *event = rb_iter_head_event(iter);
    unsigned length = rb_event_length(event);
    if (RB_WARN_ON(cpu_buffer, !length))
        return;
    if (RB_WARN_ON(cpu_buffer, iter->head_page == cpu_buffer->commit_page &&
                                   iter->head + length > rb_commit_index(cpu_buffer)))
        return;
    rb_update_read_stamp(&iter->read_stamp, event);
    iter->head += length;
    if (iter->head >= rb_page_commit(iter->head_page) && iter->head_page != cpu_buffer->commit_page)
        rb_inc_iter(iter);
}

ring_buffer_event *rb_iter_peek(ring_buffer_iter *iter, u64 *ts)
{
    ring_buffer_per_cpu *cpu_buffer = iter->cpu_buffer;
    // A consuming reader ran since: start again at the oldest unread record.
    if (iter->cache_read != cpu_buffer->read || iter->cache_reader_page != cpu_buffer->reader_page)
        rb_iter_reset(iter);

    for (int nr_loops = 0;; nr_loops++) {
        if (RB_WARN_ON(cpu_buffer, nr_loops >= 3))
            return nullptr;
        if (!iter->head_page || rb_iter_at_commit(iter) || rb_per_cpu_empty(cpu_buffer))
            return nullptr;
        if (iter->head >= rb_page_commit(iter->head_page)) {
            rb_inc_iter(iter);
            continue;
        }
        ring_buffer_event *event = rb_iter_head_event(iter);
        switch (event->type_len) {
        case RINGBUF_TYPE_PADDING:
            if (!event->time_delta) {
                rb_inc_iter(iter);
                continue;
            }
            rb_advance_iter(iter);
            return event;
        case RINGBUF_TYPE_TIME_EXTEND:
        case RINGBUF_TYPE_TIME_STAMP:
            rb_advance_iter(iter);
            continue;
        default:
            if (ts)
                *ts = iter->read_stamp + event->time_delta;
            return event;
        }
    }
}

ring_buffer_per_cpu *rb_cpu(ring_buffer *buffer, int cpu)
{
    return rb_cpu_in_mask(buffer, cpu) ? buffer->buffers[cpu] : nullptr;
}

} // namespace

// ---- consuming reads

extern "C" ring_buffer_event *ring_buffer_peek(ring_buffer *buffer, int cpu, u64 *ts, unsigned long *lost_events)
{
    ring_buffer_per_cpu *cpu_buffer = rb_cpu(buffer, cpu);
    if (!cpu_buffer)
        return nullptr;
    for (;;) {
        ring_buffer_event *event;
        {
            reader_guard g(cpu_buffer);
            event = rb_buffer_peek(cpu_buffer, ts, lost_events);
            if (event && event->type_len == RINGBUF_TYPE_PADDING)
                rb_advance_reader(cpu_buffer);
        }
        if (!event || event->type_len != RINGBUF_TYPE_PADDING)
            return event;
    }
}

extern "C" ring_buffer_event *ring_buffer_consume(ring_buffer *buffer, int cpu, u64 *ts, unsigned long *lost_events)
{
    ring_buffer_per_cpu *cpu_buffer = rb_cpu(buffer, cpu);
    if (!cpu_buffer)
        return nullptr;
    for (;;) {
        ring_buffer_event *event;
        preempt_disable();
        {
            reader_guard g(cpu_buffer);
            event = rb_buffer_peek(cpu_buffer, ts, lost_events);
            if (event) {
                cpu_buffer->lost_events = 0;
                rb_advance_reader(cpu_buffer);
            }
        }
        preempt_enable();
        if (!event || event->type_len != RINGBUF_TYPE_PADDING)
            return event;
    }
}

// ---- page extraction

extern "C" void *ring_buffer_alloc_read_page(ring_buffer *buffer, int cpu)
{
    (void)buffer;
    (void)cpu;
    unsigned long addr = __get_free_page(GFP_KERNEL_CTX | GFP_FAIL_FAST);
    if (!addr)
        return nullptr;
    reinterpret_cast<buffer_data_page *>(addr)->commit = 0;
    return reinterpret_cast<void *>(addr);
}

extern "C" void ring_buffer_free_read_page(ring_buffer *buffer, void *data)
{
    (void)buffer;
    free_page((unsigned long)data);
}

extern "C" size_t ring_buffer_page_len(void *page)
{
    return local_read(&static_cast<buffer_data_page *>(page)->commit) + BUF_PAGE_HDR_SIZE;
}

extern "C" int ring_buffer_read_page(ring_buffer *buffer, void **data_page, size_t len, int cpu, int full)
{
    ring_buffer_per_cpu *cpu_buffer = rb_cpu(buffer, cpu);
    if (!cpu_buffer || len <= BUF_PAGE_HDR_SIZE || !data_page || !*data_page)
        return -1;
    len -= BUF_PAGE_HDR_SIZE;
    auto *bpage = static_cast<buffer_data_page *>(*data_page);

    unsigned long flags;
    raw_spin_lock_irqsave(&cpu_buffer->reader_lock, flags);
    int ret = -1;
    buffer_page *reader = rb_get_reader_page(cpu_buffer);
    if (!reader) {
        raw_spin_unlock_irqrestore(&cpu_buffer->reader_lock, flags);
        return -1;
    }
    unsigned long missed_events = cpu_buffer->lost_events;
    unsigned read = reader->read;
    unsigned commit = rb_page_commit(reader);
    // What the handed-out page may hold: a whole data area when it is one of
    // ours, else no more than the caller said its page holds.
    size_t limit = len < BUF_PAGE_SIZE ? len : BUF_PAGE_SIZE;

    if (read || len < (size_t)(commit - read) || cpu_buffer->reader_page == cpu_buffer->commit_page) {
        // Copy record by record: the page is partly read or still written.
        if (full)
            goto out;
        size_t room = len < (size_t)(commit - read) ? len : commit - read;
        ring_buffer_event *event = rb_reader_event(cpu_buffer);
        unsigned size = rb_event_length(event);
        if (event->type_len == RINGBUF_TYPE_TIME_EXTEND)
            size += rb_event_length(reinterpret_cast<ring_buffer_event *>(
                reinterpret_cast<unsigned char *>(event) + RB_LEN_TIME_EXTEND));
        if (!size || size > room)
            goto out;
        u64 save_timestamp = cpu_buffer->read_stamp;
        unsigned rpos = read;
        unsigned pos = 0;
        do {
            memcpy(bpage->data + pos, rpos + reader->page->data, size);
            for (unsigned done = 0; done < size;) {
                ring_buffer_event *e = rb_reader_event(cpu_buffer);
                done += rb_event_length(e);
                rb_advance_reader(cpu_buffer);
            }
            rpos = reader->read;
            pos += size;
            if (rpos >= commit)
                break;
            event = rb_reader_event(cpu_buffer);
            size = rb_event_length(event);
            if (event->type_len == RINGBUF_TYPE_TIME_EXTEND)
                size += rb_event_length(reinterpret_cast<ring_buffer_event *>(
                    reinterpret_cast<unsigned char *>(event) + RB_LEN_TIME_EXTEND));
        } while (size && pos + size <= len);
        local_set(&bpage->commit, pos);
        bpage->time_stamp = save_timestamp;
    } else {
        // Hand out the whole page and take the caller's in its place.
        buffer_data_page *rpage = reader->page;
        cpu_buffer->read += rb_page_entries(reader);
        cpu_buffer->read_bytes += BUF_PAGE_SIZE;
        local_set(&bpage->commit, 0);
        reader->page = bpage;
        local_set(&reader->write, 0);
        local_set(&reader->entries, 0);
        reader->read = 0;
        *data_page = rpage;
        // The padding after an early leave is no data of the caller's.
        if (reader->real_end)
            local_set(&rpage->commit, reader->real_end);
        limit = BUF_PAGE_SIZE;
    }
    ret = 0;
    cpu_buffer->lost_events = 0;
    {
        auto *out = static_cast<buffer_data_page *>(*data_page);
        size_t copied = local_read(&out->commit);
        if (missed_events) {
            if (limit - copied >= 4) {
                u32 n = (u32)missed_events;
                memcpy(out->data + copied, &n, 4);
                out->commit |= RB_MISSED_STORED;
                copied += 4;
            }
            out->commit |= RB_MISSED_EVENTS;
        }
        if (copied < limit)
            memset(out->data + copied, 0, limit - copied);
    }
out:
    raw_spin_unlock_irqrestore(&cpu_buffer->reader_lock, flags);
    return ret;
}

// ---- iterators

extern "C" ring_buffer_iter *ring_buffer_read_prepare(ring_buffer *buffer, int cpu)
{
    ring_buffer_per_cpu *cpu_buffer = rb_cpu(buffer, cpu);
    if (!cpu_buffer)
        return nullptr;
    auto *iter = static_cast<ring_buffer_iter *>(kmalloc(sizeof(ring_buffer_iter), GFP_KERNEL_CTX));
    if (!iter)
        return nullptr;
    iter->cpu_buffer = cpu_buffer;
    iter->head_page = nullptr;
    atomic_inc(&buffer->resize_disabled);
    atomic_inc(&cpu_buffer->record_disabled);
    return iter;
}

extern "C" void ring_buffer_read_prepare_sync(void) { synchronize_sched(); }

extern "C" void ring_buffer_read_start(ring_buffer_iter *iter)
{
    if (!iter)
        return;
    ring_buffer_per_cpu *cpu_buffer = iter->cpu_buffer;
    unsigned long flags;
    raw_spin_lock_irqsave(&cpu_buffer->reader_lock, flags);
    arch_spin_lock(&cpu_buffer->lock);
    rb_iter_reset(iter);
    arch_spin_unlock(&cpu_buffer->lock);
    raw_spin_unlock_irqrestore(&cpu_buffer->reader_lock, flags);
}

extern "C" void ring_buffer_read_finish(ring_buffer_iter *iter)
{
    ring_buffer_per_cpu *cpu_buffer = iter->cpu_buffer;
    unsigned long flags;
    raw_spin_lock_irqsave(&cpu_buffer->reader_lock, flags);
    rb_check_pages(cpu_buffer);
    raw_spin_unlock_irqrestore(&cpu_buffer->reader_lock, flags);
    atomic_dec(&cpu_buffer->record_disabled);
    atomic_dec(&cpu_buffer->buffer->resize_disabled);
    kfree(iter);
}

extern "C" ring_buffer_event *ring_buffer_iter_peek(ring_buffer_iter *iter, u64 *ts)
{
    ring_buffer_per_cpu *cpu_buffer = iter->cpu_buffer;
    for (;;) {
        unsigned long flags;
        raw_spin_lock_irqsave(&cpu_buffer->reader_lock, flags);
        ring_buffer_event *event = rb_iter_peek(iter, ts);
        raw_spin_unlock_irqrestore(&cpu_buffer->reader_lock, flags);
        if (!event || event->type_len != RINGBUF_TYPE_PADDING)
            return event;
    }
}

extern "C" ring_buffer_event *ring_buffer_read(ring_buffer_iter *iter, u64 *ts)
{
    ring_buffer_per_cpu *cpu_buffer = iter->cpu_buffer;
    for (;;) {
        unsigned long flags;
        raw_spin_lock_irqsave(&cpu_buffer->reader_lock, flags);
        ring_buffer_event *event = rb_iter_peek(iter, ts);
        if (event && event->type_len != RINGBUF_TYPE_PADDING)
            rb_advance_iter(iter);
        raw_spin_unlock_irqrestore(&cpu_buffer->reader_lock, flags);
        if (!event || event->type_len != RINGBUF_TYPE_PADDING)
            return event;
    }
}

extern "C" void ring_buffer_iter_reset(ring_buffer_iter *iter)
{
    if (!iter)
        return;
    ring_buffer_per_cpu *cpu_buffer = iter->cpu_buffer;
    unsigned long flags;
    raw_spin_lock_irqsave(&cpu_buffer->reader_lock, flags);
    rb_iter_reset(iter);
    raw_spin_unlock_irqrestore(&cpu_buffer->reader_lock, flags);
}

extern "C" int ring_buffer_iter_empty(ring_buffer_iter *iter) { return rb_iter_at_commit(iter); }

// ---- emptiness, waiting, polling

extern "C" int ring_buffer_empty_cpu(ring_buffer *buffer, int cpu)
{
    ring_buffer_per_cpu *cpu_buffer = rb_cpu(buffer, cpu);
    if (!cpu_buffer)
        return 1;
    reader_guard g(cpu_buffer);
    return rb_per_cpu_empty(cpu_buffer);
}

extern "C" int ring_buffer_empty(ring_buffer *buffer)
{
    unsigned cpu;
    for_each_cpu(cpu, &buffer->cpumask) {
        if (!ring_buffer_empty_cpu(buffer, (int)cpu))
            return 0;
    }
    return 1;
}

extern "C" int ring_buffer_wait(ring_buffer *buffer, int cpu)
{
    rb_irq_work *work;
    if (cpu == -1) {
        work = &buffer->irq_work;
    } else {
        if (!rb_cpu_in_mask(buffer, cpu))
            return -ENODEV;
        work = &buffer->buffers[cpu]->irq_work;
    }
    wait_queue_t wait = {0, current, autoremove_wake_function, LIST_HEAD_INIT(wait.task_list)};
    prepare_to_wait(&work->waiters, &wait, TASK_INTERRUPTIBLE);
    // Set after queuing: a writer that sees it will find us on the queue.
    work->waiters_pending = true;
    __sync_synchronize();
    bool empty = cpu == -1 ? ring_buffer_empty(buffer) : ring_buffer_empty_cpu(buffer, cpu);
    if (empty)
        schedule();
    finish_wait(&work->waiters, &wait);
    return 0;
}

extern "C" int ring_buffer_poll_wait(ring_buffer *buffer, int cpu, file *filp, poll_table *poll_table)
{
    rb_irq_work *work;
    if (cpu == -1) {
        work = &buffer->irq_work;
    } else {
        if (!rb_cpu_in_mask(buffer, cpu))
            return -EINVAL;
        work = &buffer->buffers[cpu]->irq_work;
    }
    poll_wait(filp, &work->waiters, poll_table);
    work->waiters_pending = true;
    __sync_synchronize();
    bool empty = cpu == -1 ? ring_buffer_empty(buffer) : ring_buffer_empty_cpu(buffer, cpu);
    return empty ? 0 : (POLLIN | POLLRDNORM);
}

// ---- resizing

namespace {

// Into the ring just before the head page: the writers meet the new pages
// before they overwrite anything.
int rb_insert_pages(ring_buffer_per_cpu *cpu_buffer)
{
    list_head *pages = &cpu_buffer->new_pages;
    if (list_empty(pages))
        return 0;
    unsigned long flags;
    raw_spin_lock_irqsave(&cpu_buffer->reader_lock, flags);
    bool success = false;
    for (int retries = 0; retries < 10; retries++) {
        buffer_page *head_page = rb_set_head_page(cpu_buffer);
        if (!head_page)
            break;
        list_head *prev_page = head_page->list.prev;
        list_head *first_page = pages->next;
        list_head *last_page = pages->prev;
        unsigned long head_page_with_bit = (unsigned long)&head_page->list | RB_PAGE_HEAD;
        last_page->next = (list_head *)head_page_with_bit;
        first_page->prev = prev_page;
        if (__sync_bool_compare_and_swap((unsigned long *)&prev_page->next, head_page_with_bit,
                                         (unsigned long)first_page)) {
            head_page->list.prev = last_page;
            success = true;
            break;
        }
    }
    if (success)
        INIT_LIST_HEAD(pages);
    RB_WARN_ON(cpu_buffer, !success);
    raw_spin_unlock_irqrestore(&cpu_buffer->reader_lock, flags);
    if (!success)
        rb_free_page_list(pages);
    return success ? 0 : -1;
}

int rb_remove_pages(ring_buffer_per_cpu *cpu_buffer, unsigned long nr_pages)
{
    atomic_inc(&cpu_buffer->record_disabled);
    synchronize_sched();
    unsigned long flags;
    raw_spin_lock_irqsave(&cpu_buffer->reader_lock, flags);
    buffer_page *tail = cpu_buffer->tail_page;
    list_head *tail_page = &tail->list;
    if (cpu_buffer->tail_page == cpu_buffer->reader_page)
        tail_page = rb_list_head(tail_page->next);
    list_head *to_remove = tail_page;
    list_head *first_page = rb_list_head(tail_page->next);
    list_head *last_page = first_page;
    list_head *next_page = first_page;
    for (unsigned long i = 0; i < nr_pages; i++) {
        to_remove = rb_list_head(to_remove->next);
        next_page = rb_list_head(to_remove->next);
    }
    last_page = to_remove;
    // A head flag on any link of the cut goes over to the new link.
    bool had_head = false;
    for (list_head *l = tail_page;; l = rb_list_head(l->next)) {
        if ((unsigned long)l->next & RB_PAGE_HEAD)
            had_head = true;
        if (l == last_page)
            break;
    }
    next_page->prev = tail_page;
    tail_page->next = (list_head *)((unsigned long)next_page | (had_head ? RB_PAGE_HEAD : 0));
    if (had_head)
        cpu_buffer->head_page = list_entry(next_page, buffer_page, list);
    cpu_buffer->pages = next_page;
    raw_spin_unlock_irqrestore(&cpu_buffer->reader_lock, flags);
    RB_WARN_ON(cpu_buffer, list_empty(cpu_buffer->pages));

    unsigned long freed = 0;
    list_head *l = first_page;
    for (;;) {
        list_head *n = rb_list_head(l->next);
        buffer_page *bpage = list_entry(l, buffer_page, list);
        u32 entries = rb_page_entries(bpage);
        if (entries) {
            local_add(&cpu_buffer->overrun, entries);
            local_sub(&cpu_buffer->entries_bytes, BUF_PAGE_SIZE);
        }
        free_page((unsigned long)bpage->page);
        kfree(bpage);
        freed++;
        if (l == last_page)
            break;
        l = n;
    }
    atomic_dec(&cpu_buffer->record_disabled);
    return RB_WARN_ON(cpu_buffer, freed != nr_pages) ? -1 : 0;
}

void rb_update_pages(ring_buffer_per_cpu *cpu_buffer)
{
    int ret;
    if (cpu_buffer->nr_pages_to_update > 0)
        ret = rb_insert_pages(cpu_buffer);
    else
        ret = rb_remove_pages(cpu_buffer, (unsigned long)-cpu_buffer->nr_pages_to_update);
    if (!ret)
        cpu_buffer->nr_pages += cpu_buffer->nr_pages_to_update;
}

} // namespace

void rb_internal::update_pages_handler(work_struct *work)
{
    ring_buffer_per_cpu *cpu_buffer = container_of(work, ring_buffer_per_cpu, update_pages_work);
    rb_update_pages(cpu_buffer);
    complete(&cpu_buffer->update_done);
}

namespace {

// The update of one CPU's ring, on that CPU unless it is this one or
// offline; true when a work item was queued and must be waited for.
bool rb_start_update(ring_buffer_per_cpu *cpu_buffer, int cpu)
{
    preempt_disable();
    bool here = cpu == raw_smp_processor_id() || !cpu_online((unsigned)cpu);
    if (!here)
        schedule_work_on(cpu, &cpu_buffer->update_pages_work);
    preempt_enable();
    // Applied from here even if we move meanwhile: removal stops the CPU's
    // writers and waits for them (it sleeps), insertion meets them only
    // at the head-flag pointer.
    if (here) {
        rb_update_pages(cpu_buffer);
        cpu_buffer->nr_pages_to_update = 0;
    }
    return !here;
}

} // namespace

extern "C" int ring_buffer_resize(ring_buffer *buffer, unsigned long size, int cpu_id)
{
    if (!buffer)
        return (int)size;
    if (cpu_id != -1 && !rb_cpu_in_mask(buffer, cpu_id))
        return (int)size;
    unsigned long nr_pages = (size + BUF_PAGE_SIZE - 1) / BUF_PAGE_SIZE;
    if (nr_pages < 2)
        nr_pages = 2;
    if (atomic_read(&buffer->resize_disabled))
        return -EBUSY;
    mutex_lock(&buffer->mutex);
    unsigned cpu;
    if (cpu_id == -1) {
        for_each_cpu(cpu, &buffer->cpumask) {
            ring_buffer_per_cpu *cpu_buffer = buffer->buffers[cpu];
            cpu_buffer->nr_pages_to_update = (long)nr_pages - (long)cpu_buffer->nr_pages;
            if (cpu_buffer->nr_pages_to_update <= 0)
                continue;
            INIT_LIST_HEAD(&cpu_buffer->new_pages);
            if (rb_allocate_pages_list(&cpu_buffer->new_pages, (unsigned long)cpu_buffer->nr_pages_to_update))
                goto no_mem;
        }
        get_online_cpus();
        bool queued[NR_CPUS] = {};
        for_each_cpu(cpu, &buffer->cpumask) {
            ring_buffer_per_cpu *cpu_buffer = buffer->buffers[cpu];
            if (!cpu_buffer->nr_pages_to_update)
                continue;
            queued[cpu] = rb_start_update(cpu_buffer, (int)cpu);
        }
        for_each_cpu(cpu, &buffer->cpumask) {
            ring_buffer_per_cpu *cpu_buffer = buffer->buffers[cpu];
            if (queued[cpu])
                wait_for_completion(&cpu_buffer->update_done);
            cpu_buffer->nr_pages_to_update = 0;
        }
        put_online_cpus();
    } else {
        ring_buffer_per_cpu *cpu_buffer = buffer->buffers[cpu_id];
        if (nr_pages != cpu_buffer->nr_pages) {
            cpu_buffer->nr_pages_to_update = (long)nr_pages - (long)cpu_buffer->nr_pages;
            INIT_LIST_HEAD(&cpu_buffer->new_pages);
            if (cpu_buffer->nr_pages_to_update > 0 &&
                rb_allocate_pages_list(&cpu_buffer->new_pages, (unsigned long)cpu_buffer->nr_pages_to_update))
                goto no_mem;
            get_online_cpus();
            if (rb_start_update(cpu_buffer, cpu_id))
                wait_for_completion(&cpu_buffer->update_done);
            cpu_buffer->nr_pages_to_update = 0;
            put_online_cpus();
        }
    }

    if (atomic_read(&buffer->record_disabled)) {
        atomic_inc(&buffer->record_disabled);
        synchronize_sched();
        for_each_cpu(cpu, &buffer->cpumask) {
            ring_buffer_per_cpu *cpu_buffer = buffer->buffers[cpu];
            unsigned long flags;
            raw_spin_lock_irqsave(&cpu_buffer->reader_lock, flags);
            rb_check_pages(cpu_buffer);
            raw_spin_unlock_irqrestore(&cpu_buffer->reader_lock, flags);
        }
        atomic_dec(&buffer->record_disabled);
    }
    mutex_unlock(&buffer->mutex);
    return (int)(nr_pages * BUF_PAGE_SIZE);

no_mem:
    for_each_cpu(cpu, &buffer->cpumask) {
        ring_buffer_per_cpu *cpu_buffer = buffer->buffers[cpu];
        cpu_buffer->nr_pages_to_update = 0;
        if (!list_empty(&cpu_buffer->new_pages))
            rb_free_page_list(&cpu_buffer->new_pages);
    }
    mutex_unlock(&buffer->mutex);
    return -ENOMEM;
}

// ---- reset

namespace {

void rb_reset_cpu(ring_buffer_per_cpu *cpu_buffer)
{
    rb_head_page_deactivate(cpu_buffer);
    cpu_buffer->head_page = list_entry(cpu_buffer->pages, buffer_page, list);
    // Every ring page, and the reader page alone outside the ring.
    buffer_page *bpage = cpu_buffer->head_page;
    do {
        local_set(&bpage->write, 0);
        local_set(&bpage->entries, 0);
        local_set(&bpage->page->commit, 0);
        bpage->read = 0;
        bpage->real_end = 0;
        rb_inc_page(&bpage);
    } while (bpage != cpu_buffer->head_page);
    cpu_buffer->tail_page = cpu_buffer->commit_page = cpu_buffer->head_page;
    buffer_page *rp = cpu_buffer->reader_page;
    INIT_LIST_HEAD(&rp->list);
    local_set(&rp->write, 0);
    local_set(&rp->entries, 0);
    local_set(&rp->page->commit, 0);
    rp->read = 0;
    rp->real_end = 0;
    if (!list_empty(&cpu_buffer->new_pages))
        rb_free_page_list(&cpu_buffer->new_pages);
    INIT_LIST_HEAD(&cpu_buffer->new_pages);
    cpu_buffer->entries_bytes = 0;
    cpu_buffer->overrun = 0;
    cpu_buffer->commit_overrun = 0;
    cpu_buffer->dropped_events = 0;
    cpu_buffer->entries = 0;
    cpu_buffer->committing = 0;
    cpu_buffer->commits = 0;
    cpu_buffer->read = 0;
    cpu_buffer->read_bytes = 0;
    cpu_buffer->write_stamp = 0;
    cpu_buffer->read_stamp = 0;
    cpu_buffer->lost_events = 0;
    cpu_buffer->last_overrun = 0;
    rb_head_page_activate(cpu_buffer);
}

} // namespace

extern "C" void ring_buffer_reset_cpu(ring_buffer *buffer, int cpu)
{
    ring_buffer_per_cpu *cpu_buffer = rb_cpu(buffer, cpu);
    if (!cpu_buffer)
        return;
    atomic_inc(&buffer->resize_disabled);
    atomic_inc(&cpu_buffer->record_disabled);
    synchronize_sched();
    unsigned long flags;
    raw_spin_lock_irqsave(&cpu_buffer->reader_lock, flags);
    if (!RB_WARN_ON(cpu_buffer, local_read(&cpu_buffer->committing))) {
        arch_spin_lock(&cpu_buffer->lock);
        rb_reset_cpu(cpu_buffer);
        arch_spin_unlock(&cpu_buffer->lock);
    }
    raw_spin_unlock_irqrestore(&cpu_buffer->reader_lock, flags);
    atomic_dec(&cpu_buffer->record_disabled);
    atomic_dec(&buffer->resize_disabled);
}

extern "C" void ring_buffer_reset(ring_buffer *buffer)
{
    unsigned cpu;
    for_each_cpu(cpu, &buffer->cpumask)
        ring_buffer_reset_cpu(buffer, (int)cpu);
}

// ---- shape and statistics

extern "C" unsigned long ring_buffer_size(ring_buffer *buffer, int cpu)
{
    ring_buffer_per_cpu *cpu_buffer = rb_cpu(buffer, cpu);
    return cpu_buffer ? cpu_buffer->nr_pages * BUF_PAGE_SIZE : 0;
}

extern "C" u64 ring_buffer_oldest_event_ts(ring_buffer *buffer, int cpu)
{
    ring_buffer_per_cpu *cpu_buffer = rb_cpu(buffer, cpu);
    if (!cpu_buffer)
        return 0;
    unsigned long flags;
    raw_spin_lock_irqsave(&cpu_buffer->reader_lock, flags);
    buffer_page *bpage = cpu_buffer->reader_page == cpu_buffer->commit_page ? cpu_buffer->reader_page
                                                                             : rb_set_head_page(cpu_buffer);
    u64 ret = bpage ? bpage->page->time_stamp : 0;
    raw_spin_unlock_irqrestore(&cpu_buffer->reader_lock, flags);
    return ret;
}

extern "C" unsigned long ring_buffer_entries_cpu(ring_buffer *buffer, int cpu)
{
    ring_buffer_per_cpu *cpu_buffer = rb_cpu(buffer, cpu);
    return cpu_buffer ? rb_num_of_entries(cpu_buffer) : 0;
}

extern "C" unsigned long ring_buffer_bytes_cpu(ring_buffer *buffer, int cpu)
{
    ring_buffer_per_cpu *cpu_buffer = rb_cpu(buffer, cpu);
    return cpu_buffer ? local_read(&cpu_buffer->entries_bytes) - cpu_buffer->read_bytes : 0;
}

#define RB_COUNTER(name, field)                                            \
    extern "C" unsigned long name(ring_buffer *buffer, int cpu)            \
    {                                                                      \
        ring_buffer_per_cpu *cpu_buffer = rb_cpu(buffer, cpu);             \
        return cpu_buffer ? READ_ONCE(cpu_buffer->field) : 0;              \
    }
RB_COUNTER(ring_buffer_overrun_cpu, overrun)
RB_COUNTER(ring_buffer_commit_overrun_cpu, commit_overrun)
RB_COUNTER(ring_buffer_dropped_events_cpu, dropped_events)
RB_COUNTER(ring_buffer_read_events_cpu, read)
#undef RB_COUNTER

extern "C" unsigned long ring_buffer_entries(ring_buffer *buffer)
{
    unsigned long entries = 0;
    unsigned cpu;
    for_each_cpu(cpu, &buffer->cpumask)
        entries += rb_num_of_entries(buffer->buffers[cpu]);
    return entries;
}

extern "C" unsigned long ring_buffer_overruns(ring_buffer *buffer)
{
    unsigned long overruns = 0;
    unsigned cpu;
    for_each_cpu(cpu, &buffer->cpumask)
        overruns += local_read(&buffer->buffers[cpu]->overrun);
    return overruns;
}

extern "C" int ring_buffer_print_entry_header(void *s)
{
    (void)s;
    return 0;
}
extern "C" int ring_buffer_print_page_header(void *s)
{
    (void)s;
    return 0;
}

EXPORT_SYMBOL_GPL(ring_buffer_peek);
EXPORT_SYMBOL_GPL(ring_buffer_consume);
EXPORT_SYMBOL_GPL(ring_buffer_alloc_read_page);
EXPORT_SYMBOL_GPL(ring_buffer_free_read_page);
EXPORT_SYMBOL_GPL(ring_buffer_read_page);
EXPORT_SYMBOL_GPL(ring_buffer_page_len);
EXPORT_SYMBOL_GPL(ring_buffer_read_prepare);
EXPORT_SYMBOL_GPL(ring_buffer_read_prepare_sync);
EXPORT_SYMBOL_GPL(ring_buffer_read_start);
EXPORT_SYMBOL_GPL(ring_buffer_read_finish);
EXPORT_SYMBOL_GPL(ring_buffer_iter_peek);
EXPORT_SYMBOL_GPL(ring_buffer_read);
EXPORT_SYMBOL_GPL(ring_buffer_iter_reset);
EXPORT_SYMBOL_GPL(ring_buffer_iter_empty);
EXPORT_SYMBOL_GPL(ring_buffer_empty);
EXPORT_SYMBOL_GPL(ring_buffer_empty_cpu);
EXPORT_SYMBOL_GPL(ring_buffer_wait);
EXPORT_SYMBOL_GPL(ring_buffer_poll_wait);
EXPORT_SYMBOL_GPL(ring_buffer_resize);
EXPORT_SYMBOL_GPL(ring_buffer_reset_cpu);
EXPORT_SYMBOL_GPL(ring_buffer_reset);
EXPORT_SYMBOL_GPL(ring_buffer_size);
EXPORT_SYMBOL_GPL(ring_buffer_oldest_event_ts);
EXPORT_SYMBOL_GPL(ring_buffer_entries_cpu);
EXPORT_SYMBOL_GPL(ring_buffer_bytes_cpu);
EXPORT_SYMBOL_GPL(ring_buffer_overrun_cpu);
EXPORT_SYMBOL_GPL(ring_buffer_commit_overrun_cpu);
EXPORT_SYMBOL_GPL(ring_buffer_dropped_events_cpu);
EXPORT_SYMBOL_GPL(ring_buffer_read_events_cpu);
EXPORT_SYMBOL_GPL(ring_buffer_entries);
EXPORT_SYMBOL_GPL(ring_buffer_overruns);

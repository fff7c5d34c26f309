// The ring writer's common path, in line both in the ring's entry points
// and in the sample output, which every overflow takes.  The rules are the
// ring's: any context (NMI included), no lock, no allocation, nobody woken
// from here (a reader is told through the event's irq_work).
#pragma once

#include <tovix/errno.h>
#include <tovix/mm.h>
#include <tovix/perf_event.h>
#include <tovix/preempt.h>
#include <tovix/rcupdate.h>

#include "ring_calc.h"

namespace ring_output {

// Both in ring_buffer.cpp, off the common path.
void output_lost_record(struct perf_output_handle *handle, struct perf_event *event, struct ring_buffer *rb);
void output_wakeup(struct perf_output_handle *handle);

// Writers of one CPU nest; only the outermost publishes.
__always_inline void get_handle(struct perf_output_handle *handle)
{
    struct ring_buffer *rb = handle->rb;
    preempt_disable();
    atomic_inc(&rb->nest);
    handle->wakeup = (unsigned long)atomic_read(&rb->wakeup);
}

__always_inline void put_handle(struct perf_output_handle *handle)
{
    struct ring_buffer *rb = handle->rb;
    unsigned int head;
again:
    head = (unsigned int)atomic_read(&rb->head);
    // An interrupted writer below us publishes when it finishes.
    if (!atomic_dec_and_test(&rb->nest))
        goto out;
    // The records must be in memory before the reader sees their end.
    __atomic_thread_fence(__ATOMIC_RELEASE);
    WRITE_ONCE(rb->user_page->data_head, (u64)head);
    // A writer that interrupted us after we read head reserved more; it
    // saw nest above one and left the publishing to us.
    if ((unsigned int)atomic_read(&rb->head) != head) {
        atomic_inc(&rb->nest);
        goto again;
    }
    if (handle->wakeup != (unsigned long)atomic_read(&rb->wakeup))
        output_wakeup(handle);
out:
    preempt_enable();
}

// The LOST record's size, its trailer included.
__always_inline unsigned int lost_record_size(struct perf_event *event)
{
    return 24 + (event->attr.sample_id_all ? event->id_header_size : 0);
}

// Reserves `size` bytes (and a LOST record first if records were lost);
// 0 and the handle at the record's start, or -ENOSPC.
__always_inline int begin(struct perf_output_handle *handle, struct perf_event *event, unsigned int size)
{
    rcu_read_lock();
    // Inherited events write into their root's buffer.
    if (event->parent)
        event = event->parent;
    struct ring_buffer *rb = rcu_dereference(event->rb);
    if (!rb || !rb->nr_pages) {
        rcu_read_unlock();
        return -ENOSPC;
    }
    handle->rb = rb;
    handle->event = event;

    // Losses are told in a LOST record (with its trailer) ahead of this one.
    bool have_lost = atomic_read(&rb->lost) != 0;
    if (have_lost)
        size += lost_record_size(event);

    get_handle(handle);
    const u32 data_size = (u32)rb->nr_pages << PAGE_SHIFT;
    u32 offset, head;
    do {
        // Only the reader's low word counts; positions wrap at 2^32.
        u32 tail = READ_ONCE(*reinterpret_cast<u32 *>(&rb->user_page->data_tail));
        offset = head = (u32)atomic_read(&rb->head);
        if (!ring_calc::ring_fits32(tail, head, data_size, size, rb->overwrite))
            goto fail;
        head += size;
    } while ((u32)atomic_cmpxchg(&rb->head, (int)offset, (int)head) != offset);

    {
        // Each watermark passed moves the wakeup point once.
        u32 wakeup = (u32)atomic_read(&rb->wakeup);
        u32 next = ring_calc::ring_wakeup_after<u32>(head, wakeup, (u32)rb->watermark);
        if (next != wakeup)
            atomic_add_return((int)(next - wakeup), &rb->wakeup);
    }

    handle->page = (int)((offset >> PAGE_SHIFT) & (unsigned int)(rb->nr_pages - 1));
    offset &= PAGE_SIZE - 1;
    handle->addr = (char *)rb->data_pages[handle->page] + offset;
    handle->size = PAGE_SIZE - offset;

    if (have_lost)
        output_lost_record(handle, event, rb);
    return 0;

fail:
    atomic_inc(&rb->lost);
    put_handle(handle);
    rcu_read_unlock();
    return -ENOSPC;
}

// Publishes what the outermost writer of this CPU reserved.
__always_inline void end(struct perf_output_handle *handle)
{
    put_handle(handle);
    rcu_read_unlock();
}

} // namespace ring_output

// The event ring: the buffer a user maps from an event's descriptor, its
// memory accounting, the page faults that fill the mapping, sharing
// between events, and the lock-free writer protocol every record goes
// through.
//
// The writer side (perf_output_begin/copy/skip/end) runs in any context,
// NMI included: it takes no lock, allocates nothing and wakes nobody
// itself; a reader is woken through the event's irq_work.  Writers on one
// CPU nest (task, interrupt, NMI) and reserve space with compare-and-
// exchange on `head`; only the outermost one publishes `data_head`.
// Mapping, unmapping and attachment run in process context under the
// event's `mmap_mutex`.
#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/gfp.h>
#include <tovix/mm.h>
#include <tovix/mm_types.h>
#include <tovix/perf_event.h>
#include <tovix/poll.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/rculist.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/sched_clock.h>
#include <tovix/sched_signal.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/bug.h>
#include <uapi/tovix/poll.h>
#include <uapi/tovix/resource.h>

#include "ring_calc.h"
#include "ring_output.h"

namespace {

unsigned long rb_data_size(const struct ring_buffer *rb)
{
    return (unsigned long)rb->nr_pages << PAGE_SHIFT;
}

// The fault handler ties each page to the event file's mapping while it
// is mapped; the allocator takes it back only untied.
void rb_free_page(void *addr)
{
    if (!addr)
        return;
    virt_to_page(addr)->mapping = nullptr;
    free_page((unsigned long)addr);
}

void rb_free_pages(struct ring_buffer *rb)
{
    rb_free_page(rb->user_page);
    for (int i = 0; i < rb->nr_pages; i++)
        rb_free_page(rb->data_pages[i]);
    kfree(rb->data_pages);
    kfree(rb);
}

void rb_free_rcu(struct callback_head *head)
{
    rb_free_pages(container_of(head, struct ring_buffer, callback_head));
}

// The buffer an event writes into, referenced, or nullptr.
struct ring_buffer *ring_buffer_get(struct perf_event *event)
{
    rcu_read_lock();
    struct ring_buffer *rb = rcu_dereference(event->rb);
    if (rb && !atomic_inc_not_zero(&rb->refcount))
        rb = nullptr;
    rcu_read_unlock();
    return rb;
}

// The user-visible clocks of an event, as the output path computes them:
// from the clock alone, without the context lock.
void calc_timer_values(struct perf_event *event, u64 *enabled, u64 *running)
{
    u64 ctx_time = local_clock() + event->shadow_ctx_time;
    *enabled = ctx_time - event->tstamp_enabled;
    *running = ctx_time - event->tstamp_running;
}

} // namespace

// The reader is told through the owning event's irq_work: this may be an
// NMI, which can wake nobody.
void ring_output::output_wakeup(struct perf_output_handle *handle)
{
    atomic_set(&handle->rb->poll, POLLIN);
    handle->event->pending_wakeup = 1;
    irq_work_queue(&handle->event->pending);
}

namespace {

// Takes the lost count and zeroes it in one step, against writers
// counting losses from interrupts.
int rb_take_lost(struct ring_buffer *rb)
{
    int lost = atomic_read(&rb->lost);
    for (;;) {
        int seen = atomic_cmpxchg(&rb->lost, lost, 0);
        if (seen == lost)
            return lost;
        lost = seen;
    }
}

} // namespace

// The LOST record at the handle: the losses so far, taken and zeroed at
// once, under the writing event's id.  Rare, so kept off the common path.
noinline void ring_output::output_lost_record(struct perf_output_handle *handle, struct perf_event *event,
                                              struct ring_buffer *rb)
{
    struct {
        struct perf_event_header header;
        u64 id;
        u64 lost;
    } lost_event;
    struct perf_sample_data sample_data;
    lost_event.header.type = PERF_RECORD_LOST;
    lost_event.header.misc = 0;
    lost_event.header.size = sizeof(lost_event);
    perf_event_header__init_id(&lost_event.header, &sample_data, event);
    lost_event.id = event->id;
    lost_event.lost = (u64)rb_take_lost(rb);
    perf_output_copy(handle, &lost_event, sizeof(lost_event));
    perf_event__output_id_sample(event, handle, &sample_data);
}

namespace {

// A reference on an event unless its last one is already going.
bool event_get_not_zero(struct perf_event *event)
{
    long seen = atomic_long_read(&event->refcount);
    while (seen) {
        if (__atomic_compare_exchange_n(&event->refcount.counter, &seen, seen + 1, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST))
            return true;
    }
    return false;
}

void handle_advance(struct perf_output_handle *handle, unsigned int n)
{
    handle->addr = (char *)handle->addr + n;
    handle->size -= n;
    if (!handle->size && handle->rb->nr_pages) {
        handle->page = (handle->page + 1) & (handle->rb->nr_pages - 1);
        handle->addr = handle->rb->data_pages[handle->page];
        handle->size = PAGE_SIZE;
    }
}

} // namespace

extern "C" {

struct ring_buffer *rb_alloc(int nr_pages, long watermark, int flags);
void rb_free(struct ring_buffer *rb);
unsigned int perf_output_copy_user(struct perf_output_handle *handle, const void __user *buf, unsigned int len);

// A buffer with `nr_pages` data pages (0 or a power of two) and its
// control page, all zeroed; `flags` bit 0 says the mapping is writable.
struct ring_buffer *rb_alloc(int nr_pages, long watermark, int flags)
{
    auto *rb = static_cast<struct ring_buffer *>(kzalloc(sizeof(struct ring_buffer), GFP_KERNEL_CTX));
    if (!rb)
        return nullptr;
    rb->data_pages = static_cast<void **>(kzalloc((nr_pages ? nr_pages : 1) * sizeof(void *), GFP_KERNEL_CTX));
    if (!rb->data_pages) {
        kfree(rb);
        return nullptr;
    }
    rb->nr_pages = nr_pages;
    rb->user_page = reinterpret_cast<struct perf_event_mmap_page *>(get_zeroed_page(GFP_KERNEL_CTX));
    bool ok = rb->user_page != nullptr;
    for (int i = 0; ok && i < nr_pages; i++) {
        rb->data_pages[i] = reinterpret_cast<void *>(get_zeroed_page(GFP_KERNEL_CTX));
        ok = rb->data_pages[i] != nullptr;
    }
    if (!ok) {
        rb_free_pages(rb);
        return nullptr;
    }
    rb->watermark = (long)ring_calc::ring_watermark(rb_data_size(rb), (u64)(watermark > 0 ? watermark : 0));
    rb->overwrite = !(flags & 1);
    atomic_set(&rb->refcount, 1);
    spin_lock_init(&rb->event_lock);
    INIT_LIST_HEAD(&rb->event_list);
    return rb;
}

void rb_free(struct ring_buffer *rb)
{
    rb_free_pages(rb);
}

void ring_buffer_put(struct ring_buffer *rb)
{
    if (!atomic_dec_and_test(&rb->refcount))
        return;
    WARN_ON_ONCE(!list_empty(&rb->event_list));
    call_rcu(&rb->callback_head, rb_free_rcu);
}

// Moves the event from its buffer to rb (or off any buffer).  A writer may
// still hold the old buffer under RCU: the event's link is reused only
// after a grace period.  The caller holds event->mmap_mutex.
void ring_buffer_attach(struct perf_event *event, struct ring_buffer *rb)
{
    struct ring_buffer *old = event->rb;
    if (old) {
        unsigned long flags;
        spin_lock_irqsave(&old->event_lock, flags);
        list_del_rcu(&event->rb_entry);
        spin_unlock_irqrestore(&old->event_lock, flags);
        event->rcu_pending = 1;
    }
    if (event->rcu_pending && rb) {
        synchronize_rcu();
        event->rcu_pending = 0;
    }
    if (rb) {
        unsigned long flags;
        spin_lock_irqsave(&rb->event_lock, flags);
        list_add_rcu(&event->rb_entry, &rb->event_list);
        spin_unlock_irqrestore(&rb->event_lock, flags);
    }
    rcu_assign_pointer(event->rb, rb);
    if (old) {
        ring_buffer_put(old);
        // Readers polling the old buffer learn that it went.
        wake_up_all(&event->waitq);
    }
}

int perf_output_begin(struct perf_output_handle *handle, struct perf_event *event, unsigned int size)
{
    return ring_output::begin(handle, event, size);
}

unsigned int perf_output_copy(struct perf_output_handle *handle, const void *buf, unsigned int len)
{
    const char *src = static_cast<const char *>(buf);
    while (len) {
        unsigned int n = len < handle->size ? len : (unsigned int)handle->size;
        memcpy(handle->addr, src, n);
        src += n;
        len -= n;
        handle_advance(handle, n);
    }
    return 0;
}

unsigned int perf_output_skip(struct perf_output_handle *handle, unsigned int len)
{
    while (len) {
        unsigned int n = len < handle->size ? len : (unsigned int)handle->size;
        len -= n;
        handle_advance(handle, n);
    }
    return 0;
}

// Copies from user memory without sleeping and without taking a fault in.
// The handle always moves over all `len` bytes, so the record keeps its
// reserved size; bytes past a fault stay as they are.  Returns the bytes
// copied.
unsigned int perf_output_copy_user(struct perf_output_handle *handle, const void __user *buf, unsigned int len)
{
    const char __user *src = static_cast<const char __user *>(buf);
    unsigned int copied = 0;
    bool faulted = false;
    while (len) {
        unsigned int n = len < handle->size ? len : (unsigned int)handle->size;
        if (!faulted) {
            unsigned long left = copy_from_user_nmi(handle->addr, src, n);
            copied += n - (unsigned int)left;
            faulted = left != 0;
            src += n;
        }
        len -= n;
        handle_advance(handle, n);
    }
    return copied;
}

void perf_output_end(struct perf_output_handle *handle)
{
    ring_output::end(handle);
}

void perf_event_update_userpage(struct perf_event *event)
{
    rcu_read_lock();
    struct ring_buffer *rb = rcu_dereference(event->rb);
    if (!rb) {
        rcu_read_unlock();
        return;
    }
    u64 enabled, running;
    calc_timer_values(event, &enabled, &running);
    struct perf_event_mmap_page *userpg = rb->user_page;
    preempt_disable();
    WRITE_ONCE(userpg->lock, userpg->lock + 1);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    bool counting = event->state == PERF_EVENT_STATE_ACTIVE && !(event->hw.state & PERF_HES_STOPPED);
    userpg->index = counting && event->pmu->event_idx ? (u32)event->pmu->event_idx(event) : 0;
    userpg->offset = (s64)perf_event_count(event);
    if (userpg->index)
        userpg->offset -= (s64)atomic64_read(&event->hw.prev_count);
    userpg->time_enabled = enabled + (u64)atomic64_read(&event->child_total_time_enabled);
    userpg->time_running = running + (u64)atomic64_read(&event->child_total_time_running);
    arch_perf_update_userpage(userpg, local_clock());
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    WRITE_ONCE(userpg->lock, userpg->lock + 1);
    preempt_enable();
    rcu_read_unlock();
}

// ---------------------------------------------------------------- mapping

namespace {

void perf_mmap_open(struct vm_area_struct *vma)
{
    auto *event = static_cast<struct perf_event *>(vma->vm_file->private_data);
    atomic_inc(&event->mmap_count);
    atomic_inc(&event->rb->mmap_count);
}

// A buffer whose last mapping went: every event still writing into it is
// let go, and the memory it charged is given back.
void perf_mmap_close(struct vm_area_struct *vma)
{
    auto *event = static_cast<struct perf_event *>(vma->vm_file->private_data);
    struct ring_buffer *rb = ring_buffer_get(event);
    if (!rb)
        return;
    struct user_struct *mmap_user = rb->mmap_user;
    int mmap_locked = (int)rb->mmap_locked;
    unsigned long size = rb_data_size(rb);

    atomic_dec(&rb->mmap_count);
    if (atomic_dec_and_mutex_lock(&event->mmap_count.counter, &event->mmap_mutex)) {
        ring_buffer_attach(event, nullptr);
        mutex_unlock(&event->mmap_mutex);
    }
    if (atomic_read(&rb->mmap_count)) {
        ring_buffer_put(rb);
        return;
    }

again:
    rcu_read_lock();
    struct perf_event *other;
    list_for_each_entry_rcu(other, &rb->event_list, rb_entry) {
        if (!event_get_not_zero(other))
            continue;
        rcu_read_unlock();
        mutex_lock(&other->mmap_mutex);
        if (other->rb == rb)
            ring_buffer_attach(other, nullptr);
        mutex_unlock(&other->mmap_mutex);
        put_event(other);
        goto again;
    }
    rcu_read_unlock();

    atomic_long_sub((long)((size >> PAGE_SHIFT) + 1), &mmap_user->locked_vm);
    if (vma->vm_mm)
        vma->vm_mm->pinned_vm -= (unsigned long)mmap_locked;
    free_uid(mmap_user);
    ring_buffer_put(rb);
}

int perf_mmap_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
    auto *event = static_cast<struct perf_event *>(vma->vm_file->private_data);
    if (vmf->flags & FLT_MKWRITE)
        return vmf->pgoff == 0 ? 0 : FAULT_RES_SIGBUS;
    int ret = FAULT_RES_SIGBUS;
    rcu_read_lock();
    struct ring_buffer *rb = rcu_dereference(event->rb);
    if (rb && !(vmf->pgoff && (vmf->flags & FLT_WRITE)) && vmf->pgoff <= (unsigned long)rb->nr_pages) {
        void *addr = vmf->pgoff == 0 ? static_cast<void *>(rb->user_page) : rb->data_pages[vmf->pgoff - 1];
        struct page *page = virt_to_page(addr);
        get_page(page);
        page->mapping = vma->vm_file->f_mapping;
        page->index = vmf->pgoff;
        vmf->page = page;
        ret = 0;
    }
    rcu_read_unlock();
    return ret;
}

} // namespace

const struct vm_operations_struct perf_mmap_vmops = {
    .open = perf_mmap_open,
    .close = perf_mmap_close,
    .fault = perf_mmap_fault,
    .map_pages = nullptr,
    .page_mkwrite = perf_mmap_fault,
    .access = nullptr,
    .name = nullptr,
    .remap_pages = nullptr,
};

int perf_mmap(struct file *file, struct vm_area_struct *vma)
{
    auto *event = static_cast<struct perf_event *>(file->private_data);
    // An inherited per-task event has copies on every CPU: one buffer
    // could not take writers from all of them.
    if (event->cpu == -1 && event->attr.inherit)
        return -EINVAL;
    if (!(vma->vm_flags & VMA_SHARED))
        return -EINVAL;
    long nr_pages = ring_calc::mmap_data_pages(vma->vm_end - vma->vm_start, vma->vm_pgoff);
    if (nr_pages < 0)
        return -EINVAL;

    int ret = 0;
    struct ring_buffer *rb;
again:
    mutex_lock(&event->mmap_mutex);
    if (event->rb) {
        if (event->rb->nr_pages != nr_pages) {
            ret = -EINVAL;
            goto unlock;
        }
        // The last mapping is being torn down: wait for it and start over.
        if (!atomic_inc_not_zero(&event->rb->mmap_count)) {
            mutex_unlock(&event->mmap_mutex);
            goto again;
        }
        goto unlock;
    }

    {
        struct user_struct *user = current_user();
        unsigned long user_extra = (unsigned long)nr_pages + 1;
        ring_calc::mmap_charge charge = ring_calc::mmap_charge_for(
            (unsigned long)atomic_long_read(&user->locked_vm), user_extra, sysctl_perf_event_mlock, num_online_cpus());
        u64 lock_limit = rlimit(RLIMIT_MEMLOCK);
        unsigned long pinned_vm = vma->vm_mm->pinned_vm;
        if (!ring_calc::mmap_charge_allowed(pinned_vm, charge.pinned, lock_limit, sysctl_perf_event_paranoid, false) &&
            !capable(CAP_IPC_LOCK)) {
            ret = -EPERM;
            goto unlock;
        }
        rb = rb_alloc((int)nr_pages, event->attr.watermark ? (long)event->attr.wakeup_watermark : 0,
                      (vma->vm_flags & VMA_WRITE) ? 1 : 0);
        if (!rb) {
            ret = -ENOMEM;
            goto unlock;
        }
        atomic_set(&rb->mmap_count, 1);
        rb->mmap_locked = charge.pinned;
        rb->mmap_user = get_uid(user);
        atomic_long_add((long)user_extra, &user->locked_vm);
        vma->vm_mm->pinned_vm += charge.pinned;
        ring_buffer_attach(event, rb);
        rb->user_page->cap_bit0_is_deprecated = 1;
        rb->user_page->size = PERF_EVENT_MMAP_PAGE_HEADER_SIZE;
        perf_event_update_userpage(event);
    }

unlock:
    if (!ret)
        atomic_inc(&event->mmap_count);
    mutex_unlock(&event->mmap_mutex);
    // Neither copied to a child nor dumped, and never grown by mremap.
    vma->vm_flags |= VMA_NO_FORK | VMA_NO_EXPAND | VMA_NO_DUMP;
    vma->vm_ops = &perf_mmap_vmops;
    return ret;
}

unsigned int perf_poll(struct file *file, struct poll_table_struct *wait)
{
    auto *event = static_cast<struct perf_event *>(file->private_data);
    unsigned int events = POLLHUP;
    poll_wait(file, &event->waitq, wait);
    mutex_lock(&event->mmap_mutex);
    struct ring_buffer *rb = event->rb;
    if (rb) {
        int seen = atomic_read(&rb->poll);
        for (;;) {
            int was = atomic_cmpxchg(&rb->poll, seen, 0);
            if (was == seen)
                break;
            seen = was;
        }
        events = (unsigned int)seen;
    }
    mutex_unlock(&event->mmap_mutex);
    return events;
}

int perf_event_set_output(struct perf_event *event, struct perf_event *output_event)
{
    if (!output_event) {
        mutex_lock(&event->mmap_mutex);
        int ret = 0;
        if (atomic_read(&event->mmap_count))
            ret = -EINVAL;
        else
            ring_buffer_attach(event, nullptr);
        mutex_unlock(&event->mmap_mutex);
        return ret;
    }
    if (output_event == event)
        return -EINVAL;
    // One buffer takes writers from one CPU only.
    if (output_event->cpu != event->cpu)
        return -EINVAL;
    if (output_event->cpu == -1 && output_event->ctx != event->ctx)
        return -EINVAL;

    int ret = -EINVAL;
    mutex_lock(&event->mmap_mutex);
    if (!atomic_read(&event->mmap_count)) {
        struct ring_buffer *rb = ring_buffer_get(output_event);
        if (rb) {
            ring_buffer_attach(event, rb);
            ret = 0;
        }
    }
    mutex_unlock(&event->mmap_mutex);
    return ret;
}

} // extern "C"

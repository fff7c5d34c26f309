// The trace ring buffer's records and the helpers its writer and reader
// files share.  Private to kernel/trace/ and the ring buffer's kernel
// suite: modules see only <tovix/ring_buffer.h>.
#pragma once

#include <tovix/atomic.h>
#include <tovix/bug.h>
#include <tovix/cache.h>
#include <tovix/completion.h>
#include <tovix/cpumask.h>
#include <tovix/irq_work.h>
#include <tovix/kernel.h>
#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/notifier.h>
#include <tovix/preempt.h>
#include <tovix/ring_buffer.h>
#include <tovix/smp.h>
#include <tovix/spinlock.h>
#include <tovix/wait.h>
#include <tovix/workqueue.h>

// Link flags in the low bits of a page list's next pointers.
enum {
    RB_PAGE_NORMAL = 0,
    RB_PAGE_HEAD = 1,
    RB_PAGE_UPDATE = 2,
    RB_PAGE_MOVED = 4, // reported only: the pointer no longer points at the page
};
constexpr unsigned long RB_FLAG_MASK = 3;

constexpr u32 RB_WRITE_MASK = 0xFFFFF;
constexpr u32 RB_WRITE_INTCNT = 1U << 20;
// The off switch in the buffer's record_disabled.
constexpr int RB_BUFFER_OFF = 1 << 20;

struct buffer_page {
    struct list_head list;
    u32 write;    // index bits 0-19, nested tail moves above
    unsigned read;
    u32 entries;  // count bits 0-19, nested tail moves above
    unsigned real_end;
    struct buffer_data_page *page;
};

struct rb_irq_work {
    struct irq_work work;
    wait_queue_head_t waiters;
    bool waiters_pending;
};

struct ring_buffer_per_cpu {
    int cpu;
    atomic_t record_disabled;
    struct ring_buffer *buffer;
    raw_spinlock_t reader_lock;
    arch_spinlock_t lock;
    unsigned long nr_pages;
    struct list_head *pages;
    struct buffer_page *head_page;
    struct buffer_page *tail_page;
    struct buffer_page *commit_page;
    struct buffer_page *reader_page;
    unsigned long lost_events;
    unsigned long last_overrun;
    u32 entries_bytes;
    u32 entries;
    u32 overrun;
    u32 commit_overrun;
    u32 dropped_events;
    u32 committing;
    u32 commits;
    unsigned long read;
    unsigned long read_bytes;
    u64 write_stamp;
    u64 read_stamp;
    long nr_pages_to_update;
    struct list_head new_pages;
    struct work_struct update_pages_work;
    struct completion update_done;
    struct rb_irq_work irq_work;
} ____cacheline_aligned;

struct ring_buffer {
    unsigned flags;
    int cpus;
    atomic_t record_disabled;
    atomic_t resize_disabled;
    struct cpumask cpumask;
    struct lock_class_key *reader_lock_key;
    struct mutex mutex;
    struct ring_buffer_per_cpu **buffers;
    struct notifier_block cpu_notify;
    u64 (*clock)(void);
    struct rb_irq_work irq_work;
} ____cacheline_aligned;

struct ring_buffer_iter {
    struct ring_buffer_per_cpu *cpu_buffer;
    unsigned long head;
    struct buffer_page *head_page;
    struct buffer_page *cache_reader_page;
    unsigned long cache_read;
    u64 read_stamp;
};

namespace rb_internal {

// Words only this CPU's writers change: one instruction each, no bus lock,
// which an interrupt or NMI on this CPU cannot split.
inline u32 local_read(const u32 *p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
inline void local_set(u32 *p, u32 v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }
inline u32 local_add_return(u32 *p, u32 v)
{
    u32 old = v;
    asm volatile("xaddl %0, %1" : "+r"(old), "+m"(*p) : : "memory", "cc");
    return old + v;
}
inline void local_add(u32 *p, u32 v) { asm volatile("addl %1, %0" : "+m"(*p) : "ir"(v) : "memory", "cc"); }
inline void local_sub(u32 *p, u32 v) { asm volatile("subl %1, %0" : "+m"(*p) : "ir"(v) : "memory", "cc"); }
inline void local_inc(u32 *p) { local_add(p, 1); }
inline void local_dec(u32 *p) { local_sub(p, 1); }
// The value found; the store happened when it equals `old`.
inline u32 local_cmpxchg(u32 *p, u32 old, u32 n)
{
    asm volatile("cmpxchgl %2, %1" : "+a"(old), "+m"(*p) : "r"(n) : "memory", "cc");
    return old;
}

inline list_head *rb_list_head(list_head *list) { return (list_head *)((unsigned long)list & ~RB_FLAG_MASK); }

inline void rb_inc_page(buffer_page **bpage)
{
    list_head *p = rb_list_head(READ_ONCE((*bpage)->list.next));
    *bpage = list_entry(p, buffer_page, list);
}

inline u32 rb_page_write(buffer_page *bpage) { return local_read(&bpage->write) & RB_WRITE_MASK; }
inline u32 rb_page_entries(buffer_page *bpage) { return local_read(&bpage->entries) & RB_WRITE_MASK; }
inline u32 rb_page_commit(buffer_page *bpage) { return local_read(&bpage->page->commit); }
inline u32 rb_commit_index(ring_buffer_per_cpu *cpu_buffer) { return rb_page_commit(cpu_buffer->commit_page); }

inline ring_buffer_event *rb_page_event(buffer_page *bpage, unsigned long index)
{
    return reinterpret_cast<ring_buffer_event *>(bpage->page->data + index);
}
inline unsigned long rb_event_index(ring_buffer_event *event)
{
    unsigned long addr = (unsigned long)event;
    return (addr & (RB_BUFFER_PAGE_SIZE - 1)) - BUF_PAGE_HDR_SIZE;
}
inline bool rb_event_is_commit(ring_buffer_per_cpu *cpu_buffer, ring_buffer_event *event)
{
    unsigned long addr = (unsigned long)event & ~(RB_BUFFER_PAGE_SIZE - 1);
    return (unsigned long)cpu_buffer->commit_page->page == addr && rb_commit_index(cpu_buffer) == rb_event_index(event);
}

// The bytes a record takes on its page (a null padding record: 0, it
// has no length of its own).
inline unsigned rb_event_length(ring_buffer_event *event)
{
    switch (event->type_len) {
    case RINGBUF_TYPE_PADDING:
        return event->time_delta ? event->array[0] + 4 : 0;
    case RINGBUF_TYPE_TIME_EXTEND:
        return RB_LEN_TIME_EXTEND;
    case RINGBUF_TYPE_TIME_STAMP:
        return RB_LEN_TIME_STAMP;
    case 0:
        return event->array[0] + 4;
    default:
        return event->type_len * 4 + 4;
    }
}

inline bool rb_cpu_in_mask(ring_buffer *buffer, int cpu)
{
    return cpu >= 0 && (unsigned)cpu < nr_cpu_ids && cpumask_test_cpu((unsigned)cpu, &buffer->cpumask);
}

// A broken invariant: the whole buffer stops recording and a warning with
// a stack dump names the place.
bool rb_internal_error(ring_buffer *buffer, const char *file, int line);
bool rb_internal_error_cpu(ring_buffer_per_cpu *cpu_buffer, const char *file, int line);
#define RB_WARN_ON(cpu_buffer, cond)                                                          \
    ({                                                                                        \
        bool __c = (cond);                                                                    \
        if (unlikely(__c))                                                                    \
            rb_internal::rb_internal_error_cpu((cpu_buffer), __FILE__, __LINE__);             \
        __c;                                                                                  \
    })
#define RB_WARN_ON_BUF(buffer, cond)                                                          \
    ({                                                                                        \
        bool __c = (cond);                                                                    \
        if (unlikely(__c))                                                                    \
            rb_internal::rb_internal_error((buffer), __FILE__, __LINE__);                     \
        __c;                                                                                  \
    })

int rb_is_head_page(buffer_page *page, list_head *list);
bool rb_is_reader_page(buffer_page *page);
int rb_head_page_set(buffer_page *head, buffer_page *prev, int old_flag, int new_flag);
void rb_head_page_activate(ring_buffer_per_cpu *cpu_buffer);
void rb_head_page_deactivate(ring_buffer_per_cpu *cpu_buffer);
buffer_page *rb_set_head_page(ring_buffer_per_cpu *cpu_buffer);
buffer_page *rb_alloc_buffer_page(bool retry);
int rb_allocate_pages_list(list_head *pages, unsigned long nr_pages);
void rb_free_page_list(list_head *pages);
void rb_init_irq_work(rb_irq_work *w);
int rb_check_pages(ring_buffer_per_cpu *cpu_buffer);
void update_pages_handler(work_struct *work);
u64 rb_time_stamp(ring_buffer *buffer);

} // namespace rb_internal

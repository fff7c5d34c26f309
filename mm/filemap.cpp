// The page lock and the waits on page bits.  (The rest of the page cache
// comes with the file systems.)
//
// Waiters sleep on the hashed queues of the page's zone and key their
// entries by (flags word, bit), so wake_bit_function wakes only the
// waiters of that page and bit; every sleep is an I/O wait.
#include <tovix/errno.h>
#include <tovix/mm.h>
#include <tovix/mm_types.h>
#include <tovix/mmzone.h>
#include <tovix/pagemap.h>
#include <tovix/rwsem.h>
#include <tovix/sched.h>
#include <tovix/wait.h>

namespace {

int sleep_on_page(void *)
{
    io_schedule();
    return 0;
}

int sleep_on_page_killable(void *word)
{
    sleep_on_page(word);
    return fatal_signal_pending(current) ? -EINTR : 0;
}


} // namespace

extern "C" {

wait_queue_head_t *page_waitqueue(struct page *page)
{
    const struct zone *zone = page_zone(page);
    u32 h = ((u32)(unsigned long)page * 0x9e370001u) >> (32 - zone->wait_table_bits);
    return &zone->wait_table[h];
}

void wake_up_page(struct page *page, int bit) { __wake_up_bit(page_waitqueue(page), &page->flags, bit); }

void wait_on_page_bit(struct page *page, int bit_nr)
{
    struct wait_bit_queue q;
    init_wait_bit_queue(&q, &page->flags, bit_nr);
    if (test_bit(bit_nr, __page_flags_word(page)))
        __wait_on_bit(page_waitqueue(page), &q, sleep_on_page, TASK_UNINTERRUPTIBLE);
}

int wait_on_page_bit_killable(struct page *page, int bit_nr)
{
    struct wait_bit_queue q;
    init_wait_bit_queue(&q, &page->flags, bit_nr);
    if (!test_bit(bit_nr, __page_flags_word(page)))
        return 0;
    return __wait_on_bit(page_waitqueue(page), &q, sleep_on_page_killable, TASK_KILLABLE);
}

void __lock_page(struct page *page)
{
    struct wait_bit_queue q;
    init_wait_bit_queue(&q, &page->flags, PG_locked);
    __wait_on_bit_lock(page_waitqueue(page), &q, sleep_on_page, TASK_UNINTERRUPTIBLE);
}

int __lock_page_killable(struct page *page)
{
    struct wait_bit_queue q;
    init_wait_bit_queue(&q, &page->flags, PG_locked);
    return __wait_on_bit_lock(page_waitqueue(page), &q, sleep_on_page_killable, TASK_KILLABLE);
}

void unlock_page(struct page *page)
{
    // Release: what the holder wrote is seen by the next holder; the full
    // barrier of the locked clear also orders it before the queue check.
    clear_bit(PG_locked, __page_flags_word(page));
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    wake_up_page(page, PG_locked);
}

// A fault must not sleep on a page lock while it holds mmap_sem when the
// caller can retry: the lock holder may itself need mmap_sem (for
// writing), so the semaphore is let go first.
int __lock_page_or_retry(struct page *page, struct mm_struct *mm, unsigned int flags)
{
    if (flags & FLT_ALLOW_RETRY) {
        if (flags & FLT_RETRY_NOWAIT)
            return 0;
        up_read(&mm->mmap_sem);
        if (flags & FLT_KILLABLE)
            wait_on_page_bit_killable(page, PG_locked);
        else
            wait_on_page_locked(page);
        return 0;
    }
    if (flags & FLT_KILLABLE) {
        if (__lock_page_killable(page)) {
            up_read(&mm->mmap_sem);
            return 0;
        }
    } else {
        __lock_page(page);
    }
    return 1;
}

} // extern "C"

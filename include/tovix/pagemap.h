// The page lock and waits on page bits.
//
// PG_locked serialises a page's I/O, its insertion in and removal from a
// mapping, and the fault paths' installs of file pages.  No page has a
// queue of its own: waiters sleep on one of the zone's hashed queues,
// keyed by (flags word, bit), so a wake-up of one page's bit wakes only
// that page's waiters.  A caller that sleeps on a page bit must hold a
// reference to the page.  Page locks come before page-table locks.
#pragma once

#include <tovix/mm_types.h>
#include <tovix/page-flags.h>
#include <tovix/wait.h>

struct mm_struct;

extern "C" {
// The hashed queue a page's waiters sleep on.
wait_queue_head_t *page_waitqueue(struct page *page);
// Sleeps uninterruptibly until the lock is taken.
void __lock_page(struct page *page);
// Sleeps until the lock is taken or a fatal signal is pending (-EINTR).
int __lock_page_killable(struct page *page);
// The fault paths' lock: 1 with the page locked; 0 without it, and then
// (except with FLT_RETRY_NOWAIT) mmap_sem has been released for reading.
int __lock_page_or_retry(struct page *page, struct mm_struct *mm, unsigned int flags);
// Clears PG_locked with release ordering and wakes the bit-0 waiters.
void unlock_page(struct page *page);
// Sleep while the bit is set (an I/O wait); the killable form -EINTR.
void wait_on_page_bit(struct page *page, int bit_nr);
int wait_on_page_bit_killable(struct page *page, int bit_nr);
void wake_up_page(struct page *page, int bit);
}

// One locked test-and-set: 1 when the lock was taken.
static inline int trylock_page(struct page *page) { return !TestSetPageLocked(page); }

static inline void lock_page(struct page *page)
{
    if (!trylock_page(page))
        __lock_page(page);
}

static inline int lock_page_killable(struct page *page)
{
    if (!trylock_page(page))
        return __lock_page_killable(page);
    return 0;
}

static inline int lock_page_or_retry(struct page *page, struct mm_struct *mm, unsigned int flags)
{
    return trylock_page(page) || __lock_page_or_retry(page, mm, flags);
}

static inline void wait_on_page_locked(struct page *page)
{
    if (PageLocked(page))
        wait_on_page_bit(page, PG_locked);
}

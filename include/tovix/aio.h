// Asynchronous I/O inside the kernel: what file code calls to complete a
// request it queued, to make such a request cancellable, and to wait for
// a synchronous one; the address-space teardown and page-migration hooks.
#pragma once

#include <tovix/fs.h>
#include <tovix/mm_types.h>

struct kioctx;
struct page;

extern "C" {

// A queued request's cancel operation: 0 once cancelling has started (the
// request still completes through aio_complete), else an error.
typedef int(kiocb_cancel_fn)(struct kiocb *);

// Whether the request came through io_submit rather than a read or write.
static inline bool is_sync_kiocb(const struct kiocb *kiocb) { return kiocb->ki_ctx == nullptr; }

// Ends a request queued with -EIOCBQUEUED: its event goes into the ring
// (or the synchronous caller wakes).  Any context, interrupts included.
void aio_complete(struct kiocb *iocb, long res, long res2);
// Makes a queued request cancellable by io_cancel and by its context's
// teardown.  Only for requests from io_submit.
void kiocb_set_cancel_fn(struct kiocb *req, kiocb_cancel_fn *cancel);
// Sleeps until a synchronous request that a file queued completes: its
// result.
ssize_t wait_on_sync_kiocb(struct kiocb *iocb);
// Every context of a dying address space is killed and waited for.
void exit_aio(struct mm_struct *mm);
// The ring file's migrate operation: moves ring page `page` of the
// mapping to `newpage` under the ring's locks.  0, -EINVAL or -EAGAIN.
int aio_migratepage(struct address_space *mapping, struct page *newpage, struct page *page, enum migrate_mode mode);

// Events charged by every context, and the limit (half of what may be
// charged).  Under aio_nr_lock; read by the sysctl table.
extern unsigned long aio_nr;
extern unsigned long aio_max_nr;

} // extern "C"

// Completions: a counted "done" event.
//
// Each complete() lets exactly one present or future waiter through;
// complete_all() adds 0x7fffffff, so that every waiter passes until the
// count is used up or the completion is re-initialised.  `done` is guarded
// by the lock of the completion's own wait queue; complete() may be called
// from root-domain interrupt handlers.  The waits return with the root
// stage unstalled whatever its state on entry.
#pragma once

#include <tovix/compiler.h>
#include <tovix/wait.h>

extern "C" {

struct completion {
    unsigned int done; // completions not yet consumed
    wait_queue_head_t wait;
};

#ifndef TOVIX_HOST
static_assert(sizeof(struct completion) == 16);
#endif

void complete(struct completion *x);
void complete_all(struct completion *x);
// 1 and one completion consumed, or 0 when none is there; never sleeps.
bool try_wait_for_completion(struct completion *x);
// Whether a completion is there to consume.
bool completion_done(struct completion *x);

void wait_for_completion(struct completion *x);
void wait_for_completion_io(struct completion *x);
// The jiffies left (at least 1), or 0 when the timeout passed.
unsigned long wait_for_completion_timeout(struct completion *x, unsigned long timeout);
unsigned long wait_for_completion_io_timeout(struct completion *x, unsigned long timeout);
// 0, or -ERESTARTSYS on a pending signal (SIGKILL for the killable forms).
int wait_for_completion_interruptible(struct completion *x);
int wait_for_completion_killable(struct completion *x);
// The jiffies left (at least 1), 0 on timeout, or -ERESTARTSYS.
long wait_for_completion_interruptible_timeout(struct completion *x, unsigned long timeout);
long wait_for_completion_killable_timeout(struct completion *x, unsigned long timeout);

} // extern "C"

#define COMPLETION_INITIALIZER(work) { 0, __WAIT_QUEUE_HEAD_INITIALIZER((work).wait) }
#define DECLARE_COMPLETION(work) struct completion work = COMPLETION_INITIALIZER(work)

static inline void init_completion(struct completion *x)
{
    x->done = 0;
    init_waitqueue_head(&x->wait);
}

// Makes a used completion wait again; the queue is left as it is.
static inline void reinit_completion(struct completion *x) { x->done = 0; }

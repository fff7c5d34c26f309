// Waiting on files: the table a file's poll operation registers its wait
// queues through, and the select and poll machinery behind it.  A file's
// poll reports its current event mask and calls `poll_wait` for every
// queue whose wake-up may change that mask; the caller decides whether to
// sleep.
#pragma once

#include <tovix/ktime.h>
#include <tovix/types.h>
#include <tovix/wait.h>
#include <uapi/tovix/poll.h>

#ifndef __user
#define __user
#endif

// Further event bits: a busy-poll request, and the derived sets select
// maps its three bitmaps onto.
#define POLL_BUSY_LOOP 0x8000
#define POLLIN_SET (POLLRDNORM | POLLRDBAND | POLLIN | POLLHUP | POLLERR)
#define POLLOUT_SET (POLLWRBAND | POLLWRNORM | POLLOUT | POLLERR)
#define POLLEX_SET (POLLPRI)
// What a file without a poll operation is taken to report.
#define DEFAULT_POLLMASK (POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM)

struct file;
struct poll_table_struct;
struct timespec;

// Registers one wait of `file` on `wait_address`.
typedef void (*poll_queue_proc)(struct file *, wait_queue_head_t *, struct poll_table_struct *);

struct poll_table_struct {
    poll_queue_proc _qproc; // NULL: register nothing
    unsigned long _key;     // the events the caller waits for
};
typedef struct poll_table_struct poll_table;

static inline void poll_wait(struct file *filp, wait_queue_head_t *wait_address, poll_table *p)
{
    if (p && p->_qproc && wait_address)
        p->_qproc(filp, wait_address, p);
}

// True when the caller will not sleep on what is registered.
static inline bool poll_does_not_wait(const poll_table *p) { return p == nullptr || p->_qproc == nullptr; }

static inline unsigned long poll_requested_events(const poll_table *p) { return p ? p->_key : ~0UL; }

static inline void init_poll_funcptr(poll_table *pt, poll_queue_proc qproc)
{
    pt->_qproc = qproc;
    pt->_key = ~0UL;
}

struct poll_table_entry {
    struct file *filp; // a reference is held
    unsigned long key;
    wait_queue_t wait;
    wait_queue_head_t *wait_address;
};

// Entries that live in the waiting task's stack frame before pages are used.
constexpr int N_INLINE_POLL_ENTRIES = 18;

struct poll_table_page;

struct poll_wqueues {
    poll_table pt;
    struct poll_table_page *table;
    struct task_struct *polling_task;
    int triggered;
    int error;
    int inline_index;
    struct poll_table_entry inline_entries[N_INLINE_POLL_ENTRIES];
};

// The user record of poll and ppoll.
struct pollfd {
    int fd;
    short events;
    short revents;
};
#ifndef TOVIX_HOST
static_assert(sizeof(struct pollfd) == 8);
#endif

extern "C" {
void poll_initwait(struct poll_wqueues *pwq);
void poll_freewait(struct poll_wqueues *pwq);
int poll_schedule_timeout(struct poll_wqueues *pwq, int state, ktime_t *expires, unsigned long slack);
long select_estimate_accuracy(struct timespec *tv);
int poll_select_set_timeout(struct timespec *to, long sec, long nsec);
int core_sys_select(int n, void __user *inp, void __user *outp, void __user *exp, struct timespec *end_time);
}

// Event counters: a 64-bit count that writers add to and readers take,
// behind an "[eventfd]" descriptor.  Kernel code that wants to wake a user
// task (asynchronous I/O completions) holds a reference to the counter
// itself and signals it, from interrupt context if need be.
#pragma once

#include <tovix/types.h>
#include <tovix/wait.h>
#include <uapi/tovix/eventfd.h>

struct file;
struct eventfd_ctx;

extern "C" {

// A new counter file holding `count`: EFD_* flags, else -EINVAL.
struct file *eventfd_file_create(unsigned int count, int flags);

// Adds n, clamped so that the counter stops at all-ones (which polls as
// an error), wakes readers and returns what was added.  Any context that
// may take a spinlock with interrupts off.
u64 eventfd_signal(struct eventfd_ctx *ctx, u64 n);

// References: the file holds one, each kernel user another; the last put
// frees the counter.
struct eventfd_ctx *eventfd_ctx_get(struct eventfd_ctx *ctx);
void eventfd_ctx_put(struct eventfd_ctx *ctx);

// The counter file of descriptor fd with a new file reference, or the
// counter with a new counter reference: -EBADF for a closed descriptor,
// -EINVAL for one that is no counter (error pointers).
struct file *eventfd_fget(int fd);
struct eventfd_ctx *eventfd_ctx_fdget(int fd);
struct eventfd_ctx *eventfd_ctx_fileget(struct file *file);

// Takes what a read would (1 in semaphore mode): 0 with *cnt, -EAGAIN
// (no_wait, nothing there) or -ERESTARTSYS.
ssize_t eventfd_ctx_read(struct eventfd_ctx *ctx, int no_wait, u64 *cnt);
// Takes what a non-blocking read would and unlinks `wait` from the
// counter's queue in one step, so that a poller leaving cannot lose a
// wake-up: 0 if something was taken, else -EAGAIN.
int eventfd_ctx_remove_wait_queue(struct eventfd_ctx *ctx, wait_queue_t *wait, u64 *cnt);

} // extern "C"

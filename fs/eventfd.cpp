// Event counters: the "[eventfd]" files, their read, write and poll, and
// the kernel interface that signals a counter from anywhere.
//
// The wait queue's spinlock, always taken with interrupts off, guards the
// counter: kernel signallers may run in interrupt context.  Waiters sleep
// on the same queue that pollers register on, and every change of the
// count wakes it with the event it made possible as the key.
#include <tovix/eventfd.h>

#include <tovix/anon_inodes.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/gfp.h>
#include <tovix/kref.h>
#include <tovix/poll.h>
#include <tovix/sched.h>
#include <tovix/seq_file.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/uaccess.h>
#include <tovix/wait_locked.h>
#include <uapi/tovix/fcntl.h>

// Operation tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

struct eventfd_ctx {
    struct kref kref;
    wait_queue_head_t wqh;
    u64 count;          // at most COUNT_MAX - 1 by writes; COUNT_MAX only by eventfd_signal
    unsigned int flags; // EFD_SEMAPHORE and the creation flags
};

namespace {

// All-ones: reached only by kernel signalling, and then an error to pollers.
constexpr u64 COUNT_MAX = ~0ULL;
constexpr int EFD_SHARED_FCNTL_FLAGS = O_CLOEXEC | O_NONBLOCK;
constexpr int EFD_FLAGS_SET = EFD_SHARED_FCNTL_FLAGS | EFD_SEMAPHORE;

void *poll_key(unsigned long events) { return reinterpret_cast<void *>(events); }

void eventfd_free(struct kref *kref) { kfree(container_of(kref, struct eventfd_ctx, kref)); }

// What a read takes: one in semaphore mode, else everything.
u64 take_count(struct eventfd_ctx *ctx) { return (ctx->flags & EFD_SEMAPHORE) ? 1 : ctx->count; }

int eventfd_release(struct inode *, struct file *file)
{
    auto *ctx = static_cast<struct eventfd_ctx *>(file->private_data);
    __wake_up(&ctx->wqh, TASK_NORMAL, 0, poll_key(POLLHUP));
    eventfd_ctx_put(ctx);
    return 0;
}

unsigned int eventfd_poll(struct file *file, poll_table *wait)
{
    auto *ctx = static_cast<struct eventfd_ctx *>(file->private_data);
    poll_wait(file, &ctx->wqh, wait);
    // One 64-bit load is two on this machine: take it under the lock so
    // that a concurrent add is never seen half done.
    unsigned long flags;
    spin_lock_irqsave(&ctx->wqh.lock, flags);
    u64 count = ctx->count;
    spin_unlock_irqrestore(&ctx->wqh.lock, flags);

    unsigned int events = 0;
    if (count > 0)
        events |= POLLIN;
    if (count == COUNT_MAX)
        events |= POLLERR;
    if (COUNT_MAX - 1 > count)
        events |= POLLOUT;
    return events;
}

ssize_t eventfd_read(struct file *file, char __user *buf, size_t count, loff_t *)
{
    if (count < sizeof(u64))
        return -EINVAL;
    auto *ctx = static_cast<struct eventfd_ctx *>(file->private_data);
    u64 cnt;
    ssize_t res = eventfd_ctx_read(ctx, file->f_flags & O_NONBLOCK, &cnt);
    if (res < 0)
        return res;
    return copy_to_user(buf, &cnt, sizeof(cnt)) ? -EFAULT : (ssize_t)sizeof(cnt);
}

ssize_t eventfd_write(struct file *file, const char __user *buf, size_t count, loff_t *)
{
    if (count < sizeof(u64))
        return -EINVAL;
    u64 ucnt;
    if (copy_from_user(&ucnt, buf, sizeof(ucnt)))
        return -EFAULT;
    if (ucnt == COUNT_MAX)
        return -EINVAL;
    auto *ctx = static_cast<struct eventfd_ctx *>(file->private_data);
    spin_lock_irq(&ctx->wqh.lock);
    ssize_t res = sizeof(ucnt);
    auto fits = [ctx, ucnt] { return COUNT_MAX - ctx->count > ucnt; };
    if (!fits()) {
        if (file->f_flags & O_NONBLOCK)
            res = -EAGAIN;
        else if (long err = wait_event_interruptible_locked_irq(&ctx->wqh, fits))
            res = err;
    }
    if (res > 0) {
        ctx->count += ucnt;
        if (waitqueue_active(&ctx->wqh))
            __wake_up_locked_key(&ctx->wqh, TASK_NORMAL, poll_key(POLLIN));
    }
    spin_unlock_irq(&ctx->wqh.lock);
    return res;
}

int eventfd_show_fdinfo(struct seq_file *m, struct file *file)
{
    auto *ctx = static_cast<struct eventfd_ctx *>(file->private_data);
    spin_lock_irq(&ctx->wqh.lock);
    u64 count = ctx->count;
    spin_unlock_irq(&ctx->wqh.lock);
    seq_printf(m, "eventfd-count: %16llx\n", (unsigned long long)count);
    return 0;
}

constinit const struct file_operations eventfd_fops = {
    .llseek = noop_llseek,
    .read = eventfd_read,
    .write = eventfd_write,
    .poll = eventfd_poll,
    .release = eventfd_release,
    .show_fdinfo = eventfd_show_fdinfo,
};

} // namespace

extern "C" {

u64 eventfd_signal(struct eventfd_ctx *ctx, u64 n)
{
    unsigned long flags;
    spin_lock_irqsave(&ctx->wqh.lock, flags);
    if (COUNT_MAX - ctx->count < n)
        n = COUNT_MAX - ctx->count;
    ctx->count += n;
    if (waitqueue_active(&ctx->wqh))
        __wake_up_locked_key(&ctx->wqh, TASK_NORMAL, poll_key(POLLIN));
    spin_unlock_irqrestore(&ctx->wqh.lock, flags);
    return n;
}

struct eventfd_ctx *eventfd_ctx_get(struct eventfd_ctx *ctx)
{
    kref_get(&ctx->kref);
    return ctx;
}

void eventfd_ctx_put(struct eventfd_ctx *ctx) { kref_put(&ctx->kref, eventfd_free); }

struct file *eventfd_fget(int fd)
{
    struct file *file = fget((unsigned int)fd);
    if (!file)
        return static_cast<struct file *>(ERR_PTR(-EBADF));
    if (file->f_op != &eventfd_fops) {
        fput(file);
        return static_cast<struct file *>(ERR_PTR(-EINVAL));
    }
    return file;
}

struct eventfd_ctx *eventfd_ctx_fileget(struct file *file)
{
    if (file->f_op != &eventfd_fops)
        return static_cast<struct eventfd_ctx *>(ERR_PTR(-EINVAL));
    return eventfd_ctx_get(static_cast<struct eventfd_ctx *>(file->private_data));
}

struct eventfd_ctx *eventfd_ctx_fdget(int fd)
{
    struct fd f = fdget((unsigned int)fd);
    if (!f.file)
        return static_cast<struct eventfd_ctx *>(ERR_PTR(-EBADF));
    struct eventfd_ctx *ctx = eventfd_ctx_fileget(f.file);
    fdput(f);
    return ctx;
}

ssize_t eventfd_ctx_read(struct eventfd_ctx *ctx, int no_wait, u64 *cnt)
{
    spin_lock_irq(&ctx->wqh.lock);
    ssize_t res = 0;
    if (ctx->count == 0)
        res = no_wait ? -EAGAIN : wait_event_interruptible_locked_irq(&ctx->wqh, [ctx] { return ctx->count > 0; });
    if (res == 0) {
        *cnt = take_count(ctx);
        ctx->count -= *cnt;
        if (waitqueue_active(&ctx->wqh))
            __wake_up_locked_key(&ctx->wqh, TASK_NORMAL, poll_key(POLLOUT));
    }
    spin_unlock_irq(&ctx->wqh.lock);
    return res;
}

int eventfd_ctx_remove_wait_queue(struct eventfd_ctx *ctx, wait_queue_t *wait, u64 *cnt)
{
    unsigned long flags;
    spin_lock_irqsave(&ctx->wqh.lock, flags);
    *cnt = ctx->count > 0 ? take_count(ctx) : 0;
    ctx->count -= *cnt;
    list_del_init(&wait->task_list);
    if (*cnt != 0 && waitqueue_active(&ctx->wqh))
        __wake_up_locked_key(&ctx->wqh, TASK_NORMAL, poll_key(POLLOUT));
    spin_unlock_irqrestore(&ctx->wqh.lock, flags);
    return *cnt != 0 ? 0 : -EAGAIN;
}

struct file *eventfd_file_create(unsigned int count, int flags)
{
    if (flags & ~EFD_FLAGS_SET)
        return static_cast<struct file *>(ERR_PTR(-EINVAL));
    auto *ctx = static_cast<struct eventfd_ctx *>(kzalloc(sizeof(struct eventfd_ctx), GFP_KERNEL_CTX));
    if (!ctx)
        return static_cast<struct file *>(ERR_PTR(-ENOMEM));
    kref_init(&ctx->kref);
    init_waitqueue_head(&ctx->wqh);
    ctx->count = count;
    ctx->flags = (unsigned int)flags;
    struct file *file =
        anon_inode_getfile("[eventfd]", &eventfd_fops, ctx, O_RDWR | (flags & EFD_SHARED_FCNTL_FLAGS));
    if (IS_ERR(file))
        kfree(ctx);
    return file;
}

long sys_eventfd2(unsigned int count, int flags)
{
    int fd = get_unused_fd_flags((unsigned int)(flags & EFD_SHARED_FCNTL_FLAGS));
    if (fd < 0)
        return fd;
    struct file *file = eventfd_file_create(count, flags);
    if (IS_ERR(file)) {
        put_unused_fd((unsigned int)fd);
        return PTR_ERR(file);
    }
    fd_install((unsigned int)fd, file);
    return fd;
}

long sys_eventfd(unsigned int count) { return sys_eventfd2(count, 0); }

} // extern "C"

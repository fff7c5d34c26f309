// Pipes and FIFOs: the ring of page slots, its read and write paths with
// their wake-up rules, packet mode, FIFO opening, the pipe/pipe2 calls,
// the pipe-size fcntls and fs.pipe-max-size, and "pipefs", the internal
// filesystem anonymous pipes live on.
//
// A write of at most a page never interleaves with another writer's data:
// it either merges whole into the last slot's page or takes one whole new
// slot.  Readers, writers and pollers share one wait queue; wake-ups are
// issued after the pipe lock is dropped where the path allows.
#include <tovix/auditsc.h>
#include <tovix/pipe_fs_i.h>

#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/dcache.h>
#include <tovix/bug.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/gfp.h>
#include <tovix/highmem.h>
#include <tovix/init.h>
#include <tovix/kernel.h>
#include <tovix/mm.h>
#include <tovix/mount.h>
#include <tovix/namei.h>
#include <tovix/pagemap.h>
#include <tovix/poll.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/signal.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/sysctl.h>
#include <tovix/timekeeping.h>
#include <tovix/uaccess.h>
#include <tovix/uio.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/ioctls.h>
#include <uapi/tovix/poll.h>

#include "fs_time.h"

unsigned int pipe_max_size = 1048576;
unsigned int pipe_min_size = PAGE_SIZE;

// Operation tables name only the slots they fill; the rest stay null.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// SIGIO bands: data arrived / room appeared.
constexpr int SIGIO_POLL_IN = (2 << 16) | 1;
constexpr int SIGIO_POLL_OUT = (2 << 16) | 2;

struct vfsmount *pipe_mnt;

// pipe_lock and pipe_unlock in line: read and write each take the lock
// once and pipe_wait drops and retakes it, where the calls would cost as
// much as the lock.  A pipe no file uses (a splice's internal one) is the
// caller's alone and goes unlocked.
__always_inline void ring_lock(struct pipe_inode_info *pipe)
{
    if (pipe->files)
        mutex_lock_inline(&pipe->mutex, current);
}

__always_inline void ring_unlock(struct pipe_inode_info *pipe)
{
    if (pipe->files)
        mutex_unlock_inline(&pipe->mutex);
}

// Whether anybody waits, for a waker that has just stored the condition
// and wants to skip an empty queue's lock.  The full barrier orders that
// store before the look at the list; it pairs with the one a waiter makes
// between queueing itself and testing the condition (set_current_state in
// prepare_to_wait, the barrier in pipe_poll).  A store then a load on each
// side cannot both read old values: the waker sees the entry or the
// waiter sees the new condition.
inline bool queue_has_sleeper(wait_queue_head_t *q)
{
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    return waitqueue_active(q);
}

// The data or room the caller just made is stored before these run; a
// queue found empty then holds no sleeper that could have missed it (see
// queue_has_sleeper: a reader or writer queues itself under the pipe lock
// before it drops it, a poller queues itself before pipe_poll looks).  In
// a ping-pong the partner sleeps on the other pipe, so this test spares
// half the wake-ups the queue lock.  The fasync lists change under the
// pipe lock; a registration racing with this wake-up may miss it either
// way, so an unlocked look is as good as kill_fasync's own.
void wake_readers(struct pipe_inode_info *pipe)
{
    if (queue_has_sleeper(&pipe->wait))
        __wake_up_sync_key(&pipe->wait, TASK_INTERRUPTIBLE, 1, (void *)(unsigned long)(POLLIN | POLLRDNORM));
    if (READ_ONCE(pipe->fasync_readers))
        kill_fasync(&pipe->fasync_readers, SIGIO, SIGIO_POLL_IN);
}

void wake_writers(struct pipe_inode_info *pipe)
{
    if (queue_has_sleeper(&pipe->wait))
        __wake_up_sync_key(&pipe->wait, TASK_INTERRUPTIBLE, 1, (void *)(unsigned long)(POLLOUT | POLLWRNORM));
    if (READ_ONCE(pipe->fasync_writers))
        kill_fasync(&pipe->fasync_writers, SIGIO, SIGIO_POLL_OUT);
}

void wake_partner(struct pipe_inode_info *pipe) { __wake_up(&pipe->wait, TASK_INTERRUPTIBLE, 0, nullptr); }

// The stash, under the pipe lock.  Without it nearly every page written
// would make a round trip through the page allocator.
void stash_push(struct pipe_inode_info *pipe, struct page *page)
{
    list_add(&page->lru, &pipe->stash);
    pipe->nr_stash++;
}

struct page *stash_peek(struct pipe_inode_info *pipe)
{
    return list_empty(&pipe->stash) ? nullptr : list_first_entry(&pipe->stash, struct page, lru);
}

void stash_take(struct pipe_inode_info *pipe, struct page *page)
{
    list_del(&page->lru);
    pipe->nr_stash--;
}

// Frees stashed pages until at most `keep` remain.
void stash_trim(struct pipe_inode_info *pipe, unsigned int keep)
{
    while (pipe->nr_stash > keep) {
        struct page *page = stash_peek(pipe);
        stash_take(pipe, page);
        __free_page(page);
    }
}

inline void anon_pipe_buf_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
    struct page *page = buf->page;
    // A page nobody else holds is kept for a later write.
    if (page_count(page) == 1 && pipe->nr_stash < pipe->buffers)
        stash_push(pipe, page);
    else
        put_page(page);
}

constexpr struct pipe_buf_operations anon_pipe_buf_ops = {
    .can_merge = 1,
    .confirm = generic_pipe_buf_confirm,
    .release = anon_pipe_buf_release,
    .steal = generic_pipe_buf_steal,
    .get = generic_pipe_buf_get,
};

// Packet mode: each write is its own slot, each read empties one slot.
constexpr struct pipe_buf_operations packet_pipe_buf_ops = {
    .can_merge = 0,
    .confirm = generic_pipe_buf_confirm,
    .release = anon_pipe_buf_release,
    .steal = generic_pipe_buf_steal,
    .get = generic_pipe_buf_get,
};

bool is_packetized(const struct file *file) { return (file->f_flags & O_DIRECT) != 0; }

// The pipe's own buffers are always ready and go back to the stash: a
// direct call instead of two indirect ones per page.
inline bool own_buf_ops(const struct pipe_buf_operations *ops)
{
    return ops == &anon_pipe_buf_ops || ops == &packet_pipe_buf_ops;
}

inline int pipe_buf_confirm(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
    static_assert(anon_pipe_buf_ops.confirm == generic_pipe_buf_confirm &&
                  packet_pipe_buf_ops.confirm == generic_pipe_buf_confirm);
    if (likely(own_buf_ops(buf->ops)))
        return 0;
    return buf->ops->confirm(pipe, buf);
}

// Empties the first slot and advances the ring past it.
// own: the caller has found the slot to be of the pipe's own kinds.
void pipe_consume_slot(struct pipe_inode_info *pipe, struct pipe_buffer *buf, bool own)
{
    const struct pipe_buf_operations *ops = buf->ops;
    buf->ops = nullptr;
    static_assert(anon_pipe_buf_ops.release == anon_pipe_buf_release &&
                  packet_pipe_buf_ops.release == anon_pipe_buf_release);
    if (likely(own))
        anon_pipe_buf_release(pipe, buf);
    else
        ops->release(pipe, buf);
    pipe->curbuf = pipe_slot(pipe, pipe->curbuf, 1);
    pipe->nrbufs--;
}

ssize_t pipe_read(struct kiocb *iocb, struct iov_iter *to)
{
    size_t total_len = iov_iter_count(to);
    struct file *filp = iocb->ki_filp;
    struct pipe_inode_info *pipe = static_cast<struct pipe_inode_info *>(filp->private_data);
    bool do_wakeup = false;
    ssize_t ret = 0;

    if (unlikely(total_len == 0))
        return 0;

    ring_lock(pipe);
    // Pages go out straight from the user segment while it lasts.
    struct iov_iter_run run;
    iov_iter_run_begin(&run, to);
    for (;;) {
        unsigned int bufs = pipe->nrbufs;
        if (bufs) {
            struct pipe_buffer *buf = pipe->bufs + pipe->curbuf;
            size_t chars = buf->len < total_len ? buf->len : total_len;
            const bool own = own_buf_ops(buf->ops);
            int error = likely(own) ? 0 : buf->ops->confirm(pipe, buf);
            if (error) {
                if (!ret)
                    ret = error;
                break;
            }
            size_t written;
            if (unlikely(!iov_iter_run_copy<true>(&run, buf->page, buf->offset, chars, written))) {
                iov_iter_run_end(&run, to);
                written = copy_page_to_iter(buf->page, buf->offset, chars, to);
                iov_iter_run_begin(&run, to);
            }
            if (unlikely(written < chars)) {
                if (!ret)
                    ret = -EFAULT;
                break;
            }
            ret += (ssize_t)chars;
            buf->offset += (unsigned int)chars;
            buf->len -= (unsigned int)chars;
            // The rest of a packet is dropped with it.
            if (buf->flags & PIPE_BUF_FLAG_PACKET) {
                total_len = chars;
                buf->len = 0;
            }
            if (likely(!buf->len)) {
                pipe_consume_slot(pipe, buf, own);
                do_wakeup = true;
            }
            total_len -= chars;
            if (!total_len)
                break;
            if (pipe->nrbufs)
                continue;
        }
        if (!pipe->writers)
            break;
        if (!pipe->waiting_writers) {
            // A writer asleep in the kernel has more for us: wait for it
            // even after a partial read or with O_NONBLOCK.
            if (ret)
                break;
            if (filp->f_flags & O_NONBLOCK) {
                ret = -EAGAIN;
                break;
            }
        }
        if (signal_pending(current)) {
            if (!ret)
                ret = -ERESTARTSYS;
            break;
        }
        if (do_wakeup) {
            wake_writers(pipe);
            do_wakeup = false;
        }
        pipe_wait(pipe);
    }
    iov_iter_run_end(&run, to);
    ring_unlock(pipe);

    if (do_wakeup)
        wake_writers(pipe);
    // A reader's access time is current after the first read of a tick:
    // that look needs no call.
    if (ret > 0 && !(filp->f_flags & O_NOATIME) && !atime_is_current(filp->f_path.dentry->d_inode))
        touch_atime(&filp->f_path);
    return ret;
}

ssize_t pipe_write(struct kiocb *iocb, struct iov_iter *from)
{
    struct file *filp = iocb->ki_filp;
    struct pipe_inode_info *pipe = static_cast<struct pipe_inode_info *>(filp->private_data);
    ssize_t ret = 0;
    bool do_wakeup = false;
    size_t total_len = iov_iter_count(from);

    if (unlikely(total_len == 0))
        return 0;

    ring_lock(pipe);
    if (!pipe->readers) {
        send_sig(SIGPIPE, current, 0);
        ret = -EPIPE;
        goto out;
    }

    {
        // Whatever does not fill a whole page may join the last slot.
        size_t chars = total_len & (PAGE_SIZE - 1);
        if (pipe->nrbufs && chars != 0) {
            unsigned int lastbuf = pipe_slot(pipe, pipe->curbuf, pipe->nrbufs - 1);
            struct pipe_buffer *buf = pipe->bufs + lastbuf;
            size_t offset = buf->offset + buf->len;
            // A page another slot shares (tee, a partial splice between
            // pipes) holds that slot's data past ours: never write into it.
            if (buf->ops->can_merge && offset + chars <= PAGE_SIZE && page_count(buf->page) == 1) {
                ret = pipe_buf_confirm(pipe, buf);
                if (ret)
                    goto out;
                size_t copied = copy_page_from_iter_inline(buf->page, offset, chars, from);
                if (unlikely(copied < chars)) {
                    ret = -EFAULT;
                    goto out;
                }
                do_wakeup = true;
                buf->len += (unsigned int)copied;
                ret = (ssize_t)copied;
                if (!iov_iter_count(from))
                    goto out;
            }
        }
    }

    // Pages come straight from the user segment while it lasts.
    struct iov_iter_run run;
    iov_iter_run_begin(&run, from);
    for (;;) {
        if (!pipe->readers) {
            send_sig(SIGPIPE, current, 0);
            if (!ret)
                ret = -EPIPE;
            break;
        }
        // Slot after slot while there is room: the readers cannot go
        // while the pipe lock is held, so one look above does for the run.
        unsigned int bufs = pipe->nrbufs;
        while (bufs < pipe->buffers) {
            unsigned int newbuf = pipe_slot(pipe, pipe->curbuf, bufs);
            struct pipe_buffer *buf = pipe->bufs + newbuf;
            if (unlikely(list_empty(&pipe->stash))) {
                struct page *fresh = alloc_page(GFP_HIGHUSER_CTX);
                if (unlikely(!fresh)) {
                    if (!ret)
                        ret = -ENOMEM;
                    goto done;
                }
                stash_push(pipe, fresh);
            }
            struct page *page = list_first_entry(&pipe->stash, struct page, lru);
            // Left in the stash until the slot takes it, so a failed copy
            // keeps the page for the next write.
            do_wakeup = true;
            size_t count = iov_iter_run_count(&run, from);
            size_t want = count < PAGE_SIZE ? count : PAGE_SIZE;
            size_t copied;
            if (unlikely(!iov_iter_run_copy<false>(&run, page, 0, want, copied))) {
                iov_iter_run_end(&run, from);
                copied = copy_page_from_iter(page, 0, PAGE_SIZE, from);
                iov_iter_run_begin(&run, from);
            }
            if (unlikely(copied < want)) {
                if (!ret)
                    ret = -EFAULT;
                goto done;
            }
            ret += (ssize_t)copied;
            buf->page = page;
            buf->offset = 0;
            buf->len = (unsigned int)copied;
            buf->flags = 0;
            buf->private_ = 0;
            if (is_packetized(filp)) {
                buf->ops = &packet_pipe_buf_ops;
                buf->flags = PIPE_BUF_FLAG_PACKET;
            } else {
                buf->ops = &anon_pipe_buf_ops;
            }
            pipe->nrbufs = ++bufs;
            stash_take(pipe, page);
            if (!iov_iter_run_count(&run, from))
                goto done;
        }
        if (filp->f_flags & O_NONBLOCK) {
            if (!ret)
                ret = -EAGAIN;
            break;
        }
        if (signal_pending(current)) {
            if (!ret)
                ret = -ERESTARTSYS;
            break;
        }
        if (do_wakeup) {
            wake_readers(pipe);
            do_wakeup = false;
        }
        pipe->waiting_writers++;
        pipe_wait(pipe);
        pipe->waiting_writers--;
    }
done:
    iov_iter_run_end(&run, from);
out:
    ring_unlock(pipe);
    if (do_wakeup)
        wake_readers(pipe);
    // Within one tick of the last write the stamps are current, and the
    // freeze protection would guard no change.
    if (ret > 0 && cmtime_update_needed(filp) && __sb_start_write(file_inode(filp)->i_sb, SB_FREEZE_WRITE, false)) {
        int err = file_update_time(filp);
        if (err)
            ret = err;
        __sb_end_write(file_inode(filp)->i_sb, SB_FREEZE_WRITE);
    }
    return ret;
}

long pipe_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
    struct pipe_inode_info *pipe = static_cast<struct pipe_inode_info *>(filp->private_data);
    if (cmd != FIONREAD)
        return -ENOIOCTLCMD;
    int count = 0;
    pipe_lock(pipe);
    unsigned int buf = pipe->curbuf;
    for (unsigned int n = pipe->nrbufs; n; n--) {
        count += (int)pipe->bufs[buf].len;
        buf = pipe_slot(pipe, buf, 1);
    }
    pipe_unlock(pipe);
    return put_user(count, (int __user *)arg);
}

unsigned int pipe_poll(struct file *filp, poll_table *wait)
{
    struct pipe_inode_info *pipe = static_cast<struct pipe_inode_info *>(filp->private_data);
    poll_wait(filp, &pipe->wait, wait);
    // Orders our queue entry before the tests below; pairs with the
    // barrier in queue_has_sleeper in the wake-ups.  Either the waker sees
    // the entry and wakes us, or we see what it stored.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);

    // Unlocked: a snapshot is all poll promises.
    unsigned int nrbufs = READ_ONCE(pipe->nrbufs);
    unsigned int mask = 0;
    if (filp->f_mode & FM_READ) {
        mask = nrbufs > 0 ? POLLIN | POLLRDNORM : 0;
        // A FIFO reader that opened before any writer sees no hang-up
        // until a writer has come (its version holds that writer count).
        if (!pipe->writers && filp->f_version != pipe->w_counter)
            mask |= POLLHUP;
    }
    if (filp->f_mode & FM_WRITE) {
        mask |= nrbufs < pipe->buffers ? POLLOUT | POLLWRNORM : 0;
        if (!pipe->readers)
            mask |= POLLERR;
    }
    return mask;
}

void put_pipe_info(struct inode *inode, struct pipe_inode_info *pipe)
{
    bool kill = false;
    spin_lock(&inode->i_lock);
    if (!--pipe->files) {
        inode->i_pipe = nullptr;
        kill = true;
    }
    spin_unlock(&inode->i_lock);
    if (kill)
        free_pipe_info(pipe);
}

int pipe_release(struct inode *inode, struct file *file)
{
    struct pipe_inode_info *pipe = static_cast<struct pipe_inode_info *>(file->private_data);
    pipe_lock(pipe);
    if (file->f_mode & FM_READ)
        pipe->readers--;
    if (file->f_mode & FM_WRITE)
        pipe->writers--;
    if (pipe->readers || pipe->writers) {
        __wake_up_sync_key(&pipe->wait, TASK_INTERRUPTIBLE, 1,
                           (void *)(unsigned long)(POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM | POLLERR | POLLHUP));
        kill_fasync(&pipe->fasync_readers, SIGIO, SIGIO_POLL_IN);
        kill_fasync(&pipe->fasync_writers, SIGIO, SIGIO_POLL_OUT);
    }
    pipe_unlock(pipe);
    put_pipe_info(inode, pipe);
    return 0;
}

int pipe_fasync(int fd, struct file *filp, int on)
{
    struct pipe_inode_info *pipe = static_cast<struct pipe_inode_info *>(filp->private_data);
    int retval = 0;
    pipe_lock(pipe);
    if (filp->f_mode & FM_READ)
        retval = fasync_helper(fd, filp, on, &pipe->fasync_readers);
    if ((filp->f_mode & FM_WRITE) && retval >= 0) {
        retval = fasync_helper(fd, filp, on, &pipe->fasync_writers);
        if (retval < 0 && (filp->f_mode & FM_READ))
            fasync_helper(-1, filp, 0, &pipe->fasync_readers); // undo the reader's entry
    }
    pipe_unlock(pipe);
    return retval;
}

// ---- pipefs

char *pipefs_dname(struct dentry *dentry, char *buffer, int buflen)
{
    return dynamic_dname(dentry, buffer, buflen, "pipe:[%lu]", dentry->d_inode->i_ino);
}

constinit const struct dentry_operations pipefs_dentry_operations = {
    .d_dname = pipefs_dname,
};

constinit const struct super_operations pipefs_ops = {
    .statfs = simple_statfs,
};

struct dentry *pipefs_mount(struct file_system_type *fs_type, int, const char *, void *)
{
    return mount_pseudo(fs_type, "pipe:", &pipefs_ops, &pipefs_dentry_operations, PIPEFS_MAGIC);
}

struct file_system_type pipe_fs_type = {
    .name = "pipefs",
    .mount = pipefs_mount,
    .kill_sb = kill_anon_super,
};

struct inode *get_pipe_inode(void)
{
    struct inode *inode = new_inode_pseudo(pipe_mnt->mnt_sb);
    if (!inode)
        return nullptr;
    inode->i_ino = get_next_ino();

    struct pipe_inode_info *pipe = alloc_pipe_info();
    if (!pipe) {
        iput(inode);
        return nullptr;
    }
    inode->i_pipe = pipe;
    pipe->files = 2;
    pipe->readers = pipe->writers = 1;
    inode->i_fop = &pipefifo_fops;

    // Dirty from birth, so it never joins a writeback list: there is
    // nothing to write back.
    inode->i_state = IST_DIRTY;
    inode->i_mode = S_IFIFO | S_IRUSR | S_IWUSR;
    inode->i_uid = current_fsuid();
    inode->i_gid = current_fsgid();
    inode->i_atime = inode->i_mtime = inode->i_ctime = current_kernel_time();
    return inode;
}

// A FIFO opener waits for the partner's open count to move.
int wait_for_partner(struct pipe_inode_info *pipe, unsigned int *cnt)
{
    unsigned int cur = *cnt;
    while (cur == *cnt) {
        pipe_wait(pipe);
        if (signal_pending(current))
            break;
    }
    return cur == *cnt ? -ERESTARTSYS : 0;
}

constexpr int PIPE_FLAGS_ALLOWED = O_CLOEXEC | O_NONBLOCK | O_DIRECT;

int __do_pipe_flags(int *fd, struct file **files, int flags)
{
    int error = create_pipe_files(files, flags);
    if (error)
        return error;

    error = get_unused_fd_flags((unsigned)flags);
    if (error < 0)
        goto err_read_pipe;
    fd[0] = error;
    error = get_unused_fd_flags((unsigned)flags);
    if (error < 0)
        goto err_fdr;
    fd[1] = error;
    return 0;

err_fdr:
    put_unused_fd((unsigned)fd[0]);
err_read_pipe:
    fput(files[0]);
    fput(files[1]);
    return error;
}

// Ring sizes are a power-of-two number of pages; 0 for a size whose
// rounding does not fit.
unsigned long round_pipe_size(unsigned long size)
{
    if (size > (1ul << 31))
        return 0;
    unsigned long nr_pages = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
    if (nr_pages == 0)
        nr_pages = 1;
    unsigned long pages = 1;
    while (pages < nr_pages)
        pages <<= 1;
    return pages << PAGE_SHIFT;
}

long pipe_set_size(struct pipe_inode_info *pipe, unsigned long nr_pages)
{
    // The data must fit; an empty ring of the new size otherwise.
    if (nr_pages < pipe->nrbufs)
        return -EBUSY;
    auto *bufs = static_cast<struct pipe_buffer *>(kzalloc(nr_pages * sizeof(struct pipe_buffer), GFP_KERNEL_CTX));
    if (unlikely(!bufs))
        return -ENOMEM;
    // The occupied slots move to the front of the new ring, in order: the
    // part from curbuf to the end, then the part that wrapped.
    if (pipe->nrbufs) {
        unsigned int head, tail;
        if (pipe->curbuf + pipe->nrbufs <= pipe->buffers) {
            head = pipe->nrbufs;
            tail = 0;
        } else {
            head = pipe->buffers - pipe->curbuf;
            tail = pipe->nrbufs - head;
        }
        memcpy(bufs, pipe->bufs + pipe->curbuf, head * sizeof(struct pipe_buffer));
        if (tail)
            memcpy(bufs + head, pipe->bufs, tail * sizeof(struct pipe_buffer));
    }
    pipe->curbuf = 0;
    kfree(pipe->bufs);
    pipe->bufs = bufs;
    pipe->buffers = (unsigned int)nr_pages;
    // A smaller ring keeps no more pages than it can fill.
    stash_trim(pipe, pipe->buffers - pipe->nrbufs);
    return (long)(nr_pages * PAGE_SIZE);
}

int pipefs_init(void)
{
    int err = register_filesystem(&pipe_fs_type);
    if (err)
        return err;
    pipe_mnt = kern_mount(&pipe_fs_type);
    if (IS_ERR(pipe_mnt)) {
        err = (int)PTR_ERR(pipe_mnt);
        unregister_filesystem(&pipe_fs_type);
    }
    return err;
}

} // namespace

fs_initcall(pipefs_init);

// ---- Generic buffer operations

int generic_pipe_buf_confirm(struct pipe_inode_info *, struct pipe_buffer *) { return 0; }

void generic_pipe_buf_get(struct pipe_inode_info *, struct pipe_buffer *buf) { get_page(buf->page); }

void generic_pipe_buf_release(struct pipe_inode_info *, struct pipe_buffer *buf) { put_page(buf->page); }

int generic_pipe_buf_steal(struct pipe_inode_info *, struct pipe_buffer *buf)
{
    struct page *page = buf->page;
    // Only a page this slot alone holds may change hands.
    if (page_count(page) == 1) {
        lock_page(page);
        return 0;
    }
    return 1;
}

// ---- The ring

void pipe_lock(struct pipe_inode_info *pipe) { ring_lock(pipe); }

void pipe_unlock(struct pipe_inode_info *pipe) { ring_unlock(pipe); }

void pipe_double_lock(struct pipe_inode_info *pipe1, struct pipe_inode_info *pipe2)
{
    BUG_ON(pipe1 == pipe2);
    if (pipe1 < pipe2) {
        pipe_lock(pipe1);
        pipe_lock(pipe2);
    } else {
        pipe_lock(pipe2);
        pipe_lock(pipe1);
    }
}

void pipe_wait(struct pipe_inode_info *pipe)
{
    wait_queue_t wait = {0, current, autoremove_wake_function, LIST_HEAD_INIT(wait.task_list)};
    // Queued before the lock goes, so a wake-up after it is not missed.
    prepare_to_wait(&pipe->wait, &wait, (int)TASK_INTERRUPTIBLE);
    ring_unlock(pipe);
    schedule();
    finish_wait(&pipe->wait, &wait);
    ring_lock(pipe);
}

struct pipe_inode_info *alloc_pipe_info(void)
{
    auto *pipe = static_cast<struct pipe_inode_info *>(kzalloc(sizeof(struct pipe_inode_info), GFP_KERNEL_CTX));
    if (!pipe)
        return nullptr;
    pipe->bufs = static_cast<struct pipe_buffer *>(
        kzalloc(PIPE_DEF_BUFFERS * sizeof(struct pipe_buffer), GFP_KERNEL_CTX));
    if (!pipe->bufs) {
        kfree(pipe);
        return nullptr;
    }
    init_waitqueue_head(&pipe->wait);
    INIT_LIST_HEAD(&pipe->stash);
    pipe->r_counter = pipe->w_counter = 1;
    pipe->buffers = PIPE_DEF_BUFFERS;
    mutex_init(&pipe->mutex);
    return pipe;
}

void free_pipe_info(struct pipe_inode_info *pipe)
{
    for (unsigned int i = 0; i < pipe->buffers; i++) {
        struct pipe_buffer *buf = pipe->bufs + i;
        if (buf->ops) {
            const struct pipe_buf_operations *ops = buf->ops;
            buf->ops = nullptr;
            ops->release(pipe, buf);
        }
    }
    stash_trim(pipe, 0);
    kfree(pipe->bufs);
    kfree(pipe);
}

// ---- Files

int fifo_open(struct inode *inode, struct file *filp)
{
    struct pipe_inode_info *pipe;
    bool is_pipe = inode->i_sb->s_magic == PIPEFS_MAGIC;
    int ret;

    filp->f_version = 0;

    spin_lock(&inode->i_lock);
    if (inode->i_pipe) {
        pipe = inode->i_pipe;
        pipe->files++;
        spin_unlock(&inode->i_lock);
    } else {
        spin_unlock(&inode->i_lock);
        pipe = alloc_pipe_info();
        if (!pipe)
            return -ENOMEM;
        pipe->files = 1;
        spin_lock(&inode->i_lock);
        if (unlikely(inode->i_pipe)) {
            // Another opener installed one meanwhile: use it.
            inode->i_pipe->files++;
            spin_unlock(&inode->i_lock);
            free_pipe_info(pipe);
            pipe = inode->i_pipe;
        } else {
            inode->i_pipe = pipe;
            spin_unlock(&inode->i_lock);
        }
    }
    filp->private_data = pipe;

    pipe_lock(pipe);
    // No positions on a FIFO.  The other bits stay: FM_WRITER, for one,
    // gives the write access back when the file goes.
    filp->f_mode &= ~(FM_LSEEK | FM_PREAD | FM_PWRITE);

    switch (filp->f_mode & (FM_READ | FM_WRITE)) {
    case FM_READ:
        pipe->r_counter++;
        if (pipe->readers++ == 0)
            wake_partner(pipe);
        if (!is_pipe && !pipe->writers) {
            if (filp->f_flags & O_NONBLOCK) {
                // No hang-up for poll until a writer has come and gone.
                filp->f_version = pipe->w_counter;
            } else if (wait_for_partner(pipe, &pipe->w_counter)) {
                goto err_rd;
            }
        }
        break;

    case FM_WRITE:
        ret = -ENXIO;
        if (!is_pipe && (filp->f_flags & O_NONBLOCK) && !pipe->readers)
            goto err;
        pipe->w_counter++;
        if (!pipe->writers++)
            wake_partner(pipe);
        if (!is_pipe && !pipe->readers) {
            if (wait_for_partner(pipe, &pipe->r_counter))
                goto err_wr;
        }
        break;

    case FM_READ | FM_WRITE:
        // Both ends at once: never waits for a partner.
        pipe->readers++;
        pipe->writers++;
        pipe->r_counter++;
        pipe->w_counter++;
        if (pipe->readers == 1 || pipe->writers == 1)
            wake_partner(pipe);
        break;

    default:
        ret = -EINVAL;
        goto err;
    }

    pipe_unlock(pipe);
    return 0;

err_rd:
    if (!--pipe->readers)
        wake_partner(pipe);
    ret = -ERESTARTSYS;
    goto err;

err_wr:
    if (!--pipe->writers)
        wake_partner(pipe);
    ret = -ERESTARTSYS;
    goto err;

err:
    pipe_unlock(pipe);
    put_pipe_info(inode, pipe);
    return ret;
}

const struct file_operations pipefifo_fops = {
    .llseek = no_llseek,
    .read = new_sync_read,
    .write = new_sync_write,
    .read_iter = pipe_read,
    .write_iter = pipe_write,
    .poll = pipe_poll,
    .unlocked_ioctl = pipe_ioctl,
    .open = fifo_open,
    .release = pipe_release,
    .fasync = pipe_fasync,
};

int create_pipe_files(struct file **res, int flags)
{
    struct inode *inode = get_pipe_inode();
    if (!inode)
        return -ENFILE;

    int err = -ENOMEM;
    struct qstr name = QSTR_INIT("", 0);
    struct path path;
    struct file *f;
    path.dentry = d_alloc_pseudo(pipe_mnt->mnt_sb, &name);
    if (!path.dentry)
        goto err_inode;
    path.mnt = mntget(pipe_mnt);
    d_instantiate(path.dentry, inode);

    err = -ENFILE;
    f = alloc_file(&path, FM_WRITE, &pipefifo_fops);
    if (IS_ERR(f))
        goto err_dentry;
    f->f_flags = O_WRONLY | (flags & (O_NONBLOCK | O_DIRECT));
    f->private_data = inode->i_pipe;

    res[0] = alloc_file(&path, FM_READ, &pipefifo_fops);
    if (IS_ERR(res[0])) {
        // The write end owns the path's references now.
        put_filp(f);
        goto err_dentry;
    }
    path_get(&path);
    res[0]->private_data = inode->i_pipe;
    res[0]->f_flags = O_RDONLY | (flags & O_NONBLOCK);
    res[1] = f;
    return 0;

err_dentry:
    free_pipe_info(inode->i_pipe);
    inode->i_pipe = nullptr;
    path_put(&path);
    return err;

err_inode:
    free_pipe_info(inode->i_pipe);
    inode->i_pipe = nullptr;
    iput(inode);
    return err;
}

int do_pipe_flags(int *fd, int flags)
{
    if (flags & ~PIPE_FLAGS_ALLOWED)
        return -EINVAL;
    struct file *files[2];
    int error = __do_pipe_flags(fd, files, flags);
    if (!error) {
        fd_install((unsigned)fd[0], files[0]);
        fd_install((unsigned)fd[1], files[1]);
    }
    return error;
}

long sys_pipe2(int __user *fildes, int flags)
{
    if (flags & ~PIPE_FLAGS_ALLOWED)
        return -EINVAL;
    struct file *files[2];
    int fd[2];
    int error = __do_pipe_flags(fd, files, flags);
    if (!error) {
        if (unlikely(copy_to_user(fildes, fd, sizeof(fd)))) {
            fput(files[0]);
            fput(files[1]);
            put_unused_fd((unsigned)fd[0]);
            put_unused_fd((unsigned)fd[1]);
            error = -EFAULT;
        } else {
            fd_install((unsigned)fd[0], files[0]);
            fd_install((unsigned)fd[1], files[1]);
            audit_fd_pair(fd[0], fd[1]);
        }
    }
    return error;
}

long sys_pipe(int __user *fildes) { return sys_pipe2(fildes, 0); }

struct pipe_inode_info *get_pipe_info(struct file *file)
{
    return file->f_op == &pipefifo_fops ? static_cast<struct pipe_inode_info *>(file->private_data) : nullptr;
}

long pipe_fcntl(struct file *file, unsigned int cmd, unsigned long arg)
{
    struct pipe_inode_info *pipe = get_pipe_info(file);
    if (!pipe)
        return -EBADF;

    long ret;
    pipe_lock(pipe);
    switch (cmd) {
    case F_SETPIPE_SZ: {
        unsigned long size = round_pipe_size(arg);
        if (!size) {
            ret = -EINVAL;
            break;
        }
        if (!capable(CAP_SYS_RESOURCE) && size > pipe_max_size) {
            ret = -EPERM;
            break;
        }
        ret = pipe_set_size(pipe, size >> PAGE_SHIFT);
        break;
    }
    case F_GETPIPE_SZ:
        ret = (long)(pipe->buffers * PAGE_SIZE);
        break;
    default:
        ret = -EINVAL;
        break;
    }
    pipe_unlock(pipe);
    return ret;
}

int pipe_proc_fn(struct ctl_table *table, int write, void __user *buf, size_t *lenp, loff_t *ppos)
{
    int ret = proc_dointvec_minmax(table, write, buf, lenp, ppos);
    if (ret < 0 || !write)
        return ret;
    pipe_max_size = (unsigned int)round_pipe_size(pipe_max_size);
    return ret;
}

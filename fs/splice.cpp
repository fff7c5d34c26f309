// Splice, tee and vmsplice: producers that fill a pipe from a file (from
// the page cache, or through an ordinary read into private pages),
// consumers that drain a pipe into a file (one vectored write of the
// slots, or slot by slot), the pipe-to-pipe moves, and the direct
// file-to-file path that sendfile uses.
//
// Pages move by reference: a page-cache or user page goes into a slot and
// the consumer writes from it; tee duplicates slots by taking page
// references.  Two pipes are always locked in address order, and the
// waits for data or room run with neither lock held.
#include <tovix/splice.h>

#include <tovix/bug.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/gfp.h>
#include <tovix/highmem.h>
#include <tovix/kernel.h>
#include <tovix/mm.h>
#include <tovix/pagemap.h>
#include <tovix/sched.h>
#include <tovix/signal.h>
#include <tovix/slab.h>
#include <tovix/swap.h>
#include <tovix/uaccess.h>
#include <tovix/uio.h>
#include <tovix/writeback.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/socket.h>

// Operation tables name only the slots they fill; the rest stay null.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// SIGIO bands: data arrived / room appeared.
constexpr int SIGIO_POLL_IN = (2 << 16) | 1;
constexpr int SIGIO_POLL_OUT = (2 << 16) | 2;

// vmsplice takes at most this many vectors; the reading side keeps up to
// UIO_FASTIOV of them on the stack.
constexpr unsigned long UIO_MAXIOV = 1024;
constexpr unsigned long UIO_FASTIOV = 8;

void wakeup_pipe_readers(struct pipe_inode_info *pipe)
{
    __wake_up_sync(&pipe->wait, TASK_INTERRUPTIBLE, 1);
    kill_fasync(&pipe->fasync_readers, SIGIO, SIGIO_POLL_IN);
}

void wakeup_pipe_writers(struct pipe_inode_info *pipe)
{
    __wake_up_sync(&pipe->wait, TASK_INTERRUPTIBLE, 1);
    kill_fasync(&pipe->fasync_writers, SIGIO, SIGIO_POLL_OUT);
}

void release_slot(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
    const struct pipe_buf_operations *ops = buf->ops;
    buf->ops = nullptr;
    ops->release(pipe, buf);
}

// Empties the first slot and advances the ring past it.
void consume_first_slot(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
    release_slot(pipe, buf);
    pipe->curbuf = pipe_slot(pipe, pipe->curbuf, 1);
    pipe->nrbufs--;
}

// ---- Buffer operations of spliced pages

int page_cache_pipe_buf_confirm(struct pipe_inode_info *, struct pipe_buffer *buf)
{
    struct page *page = buf->page;
    if (PageUptodate(page))
        return 0;
    lock_page(page);
    int err = 0;
    if (!page->mapping)
        err = -ENODATA; // truncated while it sat in the pipe
    else if (!PageUptodate(page))
        err = -EIO;
    unlock_page(page);
    return err;
}

void page_cache_pipe_buf_release(struct pipe_inode_info *, struct pipe_buffer *buf)
{
    put_page(buf->page);
    buf->flags &= ~PIPE_BUF_FLAG_LRU;
}

int page_cache_pipe_buf_steal(struct pipe_inode_info *, struct pipe_buffer *buf)
{
    struct page *page = buf->page;
    lock_page(page);
    struct address_space *mapping = page->mapping;
    if (mapping) {
        WARN_ON(!PageUptodate(page));
        wait_on_page_writeback(page);
        if ((PagePrivate(page) || PagePrivate2(page)) && !try_to_release_page(page, GFP_KERNEL_CTX))
            goto out_unlock;
        if (remove_mapping(mapping, page)) {
            buf->flags |= PIPE_BUF_FLAG_LRU;
            return 0;
        }
    }
out_unlock:
    unlock_page(page);
    return 1;
}

int user_page_pipe_buf_steal(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
    // Only pages their owner gave away may change hands.
    if (!(buf->flags & PIPE_BUF_FLAG_GIFT))
        return 1;
    buf->flags |= PIPE_BUF_FLAG_LRU;
    return generic_pipe_buf_steal(pipe, buf);
}

int generic_pipe_buf_nosteal(struct pipe_inode_info *, struct pipe_buffer *) { return 1; }

constinit const struct pipe_buf_operations user_page_pipe_buf_ops = {
    .can_merge = 0,
    .confirm = generic_pipe_buf_confirm,
    .release = page_cache_pipe_buf_release,
    .steal = user_page_pipe_buf_steal,
    .get = generic_pipe_buf_get,
};

// ---- Draining a pipe

// Waits for data: 1 when there is some, 0 at its end, or an error.
int splice_from_pipe_next(struct pipe_inode_info *pipe, struct splice_desc *sd)
{
    while (!pipe->nrbufs) {
        if (!pipe->writers)
            return 0;
        if (!pipe->waiting_writers && sd->num_spliced)
            return 0;
        if (sd->flags & SPLICE_F_NONBLOCK)
            return -EAGAIN;
        if (signal_pending(current))
            return -ERESTARTSYS;
        if (sd->need_wakeup) {
            wakeup_pipe_writers(pipe);
            sd->need_wakeup = false;
        }
        pipe_wait(pipe);
    }
    return 1;
}

// Feeds slots to the actor: 1 when the pipe ran dry, 0 when done or
// stopped, or an error.
int splice_from_pipe_feed(struct pipe_inode_info *pipe, struct splice_desc *sd, splice_actor *actor)
{
    while (pipe->nrbufs) {
        struct pipe_buffer *buf = pipe->bufs + pipe->curbuf;
        sd->len = buf->len;
        if (sd->len > sd->total_len)
            sd->len = (unsigned int)sd->total_len;

        int ret = buf->ops->confirm(pipe, buf);
        if (unlikely(ret)) {
            if (ret == -ENODATA)
                ret = 0; // a truncated page: the end of the data
            return ret;
        }
        ret = actor(pipe, buf, sd);
        if (ret <= 0)
            return ret;

        buf->offset += (unsigned int)ret;
        buf->len -= (unsigned int)ret;
        sd->num_spliced += (size_t)ret;
        sd->len -= (unsigned int)ret;
        sd->pos += ret;
        sd->total_len -= (size_t)ret;

        if (!buf->len) {
            consume_first_slot(pipe, buf);
            if (pipe->files)
                sd->need_wakeup = true;
        }
        if (!sd->total_len)
            return 0;
    }
    return 1;
}

void splice_from_pipe_end(struct pipe_inode_info *pipe, struct splice_desc *sd)
{
    if (sd->need_wakeup)
        wakeup_pipe_writers(pipe);
}

int write_pipe_buf(struct pipe_inode_info *, struct pipe_buffer *buf, struct splice_desc *sd)
{
    loff_t tmp = sd->pos;
    char *data = static_cast<char *>(kmap(buf->page));
    ssize_t ret = __kernel_write(sd->u.file, data + buf->offset, sd->len, &tmp);
    kunmap(buf->page);
    return (int)ret;
}

// A socket takes the page itself: no position, and no copy on our side.
int pipe_to_sendpage(struct pipe_inode_info *pipe, struct pipe_buffer *buf, struct splice_desc *sd)
{
    struct file *file = sd->u.file;
    if (!file->f_op->sendpage)
        return -EINVAL;
    int more = (sd->flags & SPLICE_F_MORE) ? MSG_MORE : 0;
    if (sd->len < sd->total_len && pipe->nrbufs > 1)
        more |= MSG_SENDPAGE_NOTLAST;
    loff_t pos = sd->pos;
    return (int)file->f_op->sendpage(file, buf->page, (int)buf->offset, sd->len, &pos, more);
}

int pipe_to_user(struct pipe_inode_info *, struct pipe_buffer *buf, struct splice_desc *sd)
{
    size_t n = copy_page_to_iter(buf->page, buf->offset, sd->len, sd->u.iter);
    return n == sd->len ? (int)n : -EFAULT;
}

// ---- Filling a pipe

// A vector read into kernel pages.
ssize_t kernel_readv(struct file *file, const struct iovec *vec, unsigned long vlen, loff_t offset)
{
    mm_segment_t old_fs = get_fs();
    set_fs(KERNEL_DS);
    ssize_t res = vfs_readv(file, (const struct iovec __user *)vec, vlen, &offset);
    set_fs(old_fs);
    return res;
}

ssize_t __generic_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
                                   unsigned int flags)
{
    struct address_space *mapping = in->f_mapping;
    struct page *pages[PIPE_DEF_BUFFERS];
    struct partial_page partial[PIPE_DEF_BUFFERS];
    struct splice_pipe_desc spd = {
        .pages = pages,
        .partial = partial,
        .nr_pages = 0,
        .nr_pages_max = PIPE_DEF_BUFFERS,
        .flags = flags,
        .ops = &page_cache_pipe_buf_ops,
        .spd_release = spd_release_page,
    };
    if (splice_grow_spd(pipe, &spd))
        return -ENOMEM;

    pgoff_t index = (pgoff_t)(*ppos >> PAGE_SHIFT);
    unsigned int loff = (unsigned int)(*ppos & (PAGE_SIZE - 1));
    unsigned int req_pages = (unsigned int)((len + loff + PAGE_SIZE - 1) >> PAGE_SHIFT);
    unsigned int nr_pages = req_pages < spd.nr_pages_max ? req_pages : spd.nr_pages_max;

    // The cached run first, then readahead and one page at a time.
    spd.nr_pages = (int)find_get_pages_contig(mapping, index, nr_pages, spd.pages);
    index += (pgoff_t)spd.nr_pages;
    if ((unsigned int)spd.nr_pages < nr_pages)
        page_cache_sync_readahead(mapping, &in->f_ra, in, index, req_pages - (unsigned int)spd.nr_pages);

    ssize_t error = 0;
    while ((unsigned int)spd.nr_pages < nr_pages) {
        struct page *page = find_get_page(mapping, index);
        if (!page) {
            page = alloc_pages(mapping_gfp_mask(mapping) | GFP_CACHE_COLD, 0);
            if (!page)
                break;
            error = add_to_page_cache_lru(page, mapping, index, GFP_KERNEL_CTX);
            if (unlikely(error)) {
                put_page(page);
                if (error == -EEXIST) {
                    error = 0;
                    continue;
                }
                break;
            }
            // Left locked by the insertion; the read below locks it again.
            unlock_page(page);
        }
        spd.pages[spd.nr_pages++] = page;
        index++;
    }

    index = (pgoff_t)(*ppos >> PAGE_SHIFT);
    nr_pages = (unsigned int)spd.nr_pages;
    spd.nr_pages = 0;
    unsigned int page_nr;
    for (page_nr = 0; page_nr < nr_pages; page_nr++) {
        if (!len)
            break;
        unsigned int this_len = len < PAGE_SIZE - loff ? (unsigned int)len : (unsigned int)(PAGE_SIZE - loff);
        struct page *page = spd.pages[page_nr];

        if (PageReadahead(page))
            page_cache_async_readahead(mapping, &in->f_ra, in, page, index, req_pages - page_nr);

        if (!PageUptodate(page)) {
            lock_page(page);
            if (!page->mapping) {
                // Truncated meanwhile: look it up again, or make it.
                unlock_page(page);
                page = find_or_create_page(mapping, index, mapping_gfp_mask(mapping));
                if (!page) {
                    error = -ENOMEM;
                    break;
                }
                put_page(spd.pages[page_nr]);
                spd.pages[page_nr] = page;
            }
            if (PageUptodate(page)) {
                unlock_page(page);
            } else {
                error = mapping->a_ops->readpage(in, page);
                if (unlikely(error)) {
                    if (error == AOP_TRUNCATED_PAGE)
                        error = 0;
                    break;
                }
            }
        }

        // The size after the up-to-date check: a truncation has either
        // removed the page or left it within the size.
        loff_t isize = i_size_read(mapping->host);
        pgoff_t end_index = (pgoff_t)((isize - 1) >> PAGE_SHIFT);
        if (unlikely(!isize || index > end_index))
            break;
        if (end_index == index) {
            unsigned int plen = (unsigned int)((isize - 1) & (PAGE_SIZE - 1)) + 1;
            if (plen <= loff)
                break;
            if (this_len > plen - loff)
                this_len = plen - loff;
            len = this_len;
        }
        spd.partial[page_nr].offset = loff;
        spd.partial[page_nr].len = this_len;
        spd.partial[page_nr].private_ = 0;
        len -= this_len;
        loff = 0;
        spd.nr_pages++;
        index++;
    }

    // Pages gathered but not used go back.
    while (page_nr < nr_pages)
        put_page(spd.pages[page_nr++]);
    in->f_ra.prev_pos = (loff_t)index << PAGE_SHIFT;

    if (spd.nr_pages)
        error = splice_to_pipe(pipe, &spd);
    splice_shrink_spd(&spd);
    return error;
}

// ---- Pipe to pipe

// Waits, with no lock held, until the input has data or no writer.
int ipipe_prep(struct pipe_inode_info *pipe, unsigned int flags)
{
    if (READ_ONCE(pipe->nrbufs))
        return 0;
    int ret = 0;
    pipe_lock(pipe);
    while (!pipe->nrbufs) {
        if (signal_pending(current)) {
            ret = -ERESTARTSYS;
            break;
        }
        if (!pipe->writers)
            break;
        if (!pipe->waiting_writers && (flags & SPLICE_F_NONBLOCK)) {
            ret = -EAGAIN;
            break;
        }
        pipe_wait(pipe);
    }
    pipe_unlock(pipe);
    return ret;
}

// Waits, with no lock held, until the output has room.
int opipe_prep(struct pipe_inode_info *pipe, unsigned int flags)
{
    if (READ_ONCE(pipe->nrbufs) < READ_ONCE(pipe->buffers))
        return 0;
    int ret = 0;
    pipe_lock(pipe);
    while (pipe->nrbufs >= pipe->buffers) {
        if (!pipe->readers) {
            send_sig(SIGPIPE, current, 0);
            ret = -EPIPE;
            break;
        }
        if (flags & SPLICE_F_NONBLOCK) {
            ret = -EAGAIN;
            break;
        }
        if (signal_pending(current)) {
            ret = -ERESTARTSYS;
            break;
        }
        pipe->waiting_writers++;
        pipe_wait(pipe);
        pipe->waiting_writers--;
    }
    pipe_unlock(pipe);
    return ret;
}

long splice_pipe_to_pipe(struct pipe_inode_info *ipipe, struct pipe_inode_info *opipe, size_t len,
                         unsigned int flags)
{
    long ret;
    bool input_wakeup = false;

retry:
    ret = ipipe_prep(ipipe, flags);
    if (ret)
        return ret;
    ret = opipe_prep(opipe, flags);
    if (ret)
        return ret;

    pipe_double_lock(ipipe, opipe);
    do {
        if (!opipe->readers) {
            send_sig(SIGPIPE, current, 0);
            if (!ret)
                ret = -EPIPE;
            break;
        }
        if (!ipipe->nrbufs && !ipipe->writers)
            break;
        if (!ipipe->nrbufs || opipe->nrbufs >= opipe->buffers) {
            if (ret)
                break;
            if (flags & SPLICE_F_NONBLOCK) {
                ret = -EAGAIN;
                break;
            }
            // Wait again, with neither lock held.
            pipe_unlock(ipipe);
            pipe_unlock(opipe);
            goto retry;
        }

        struct pipe_buffer *ibuf = ipipe->bufs + ipipe->curbuf;
        struct pipe_buffer *obuf = opipe->bufs + pipe_slot(opipe, opipe->curbuf, opipe->nrbufs);
        if (len >= ibuf->len) {
            // The whole slot moves.
            *obuf = *ibuf;
            ibuf->ops = nullptr;
            opipe->nrbufs++;
            ipipe->curbuf = pipe_slot(ipipe, ipipe->curbuf, 1);
            ipipe->nrbufs--;
            input_wakeup = true;
        } else {
            // Part of it: both slots share the page.
            ibuf->ops->get(ipipe, ibuf);
            *obuf = *ibuf;
            obuf->flags &= ~PIPE_BUF_FLAG_GIFT;
            obuf->len = (unsigned int)len;
            opipe->nrbufs++;
            ibuf->offset += obuf->len;
            ibuf->len -= obuf->len;
        }
        ret += obuf->len;
        len -= obuf->len;
    } while (len);

    pipe_unlock(ipipe);
    pipe_unlock(opipe);
    if (ret > 0)
        wakeup_pipe_readers(opipe);
    if (input_wakeup)
        wakeup_pipe_writers(ipipe);
    return ret;
}

// Duplicates slots of the input into the output without consuming them.
long link_pipe(struct pipe_inode_info *ipipe, struct pipe_inode_info *opipe, size_t len, unsigned int flags)
{
    long ret = 0;
    unsigned int i = 0;

    pipe_double_lock(ipipe, opipe);
    do {
        if (!opipe->readers) {
            send_sig(SIGPIPE, current, 0);
            if (!ret)
                ret = -EPIPE;
            break;
        }
        if (i >= ipipe->nrbufs || opipe->nrbufs >= opipe->buffers)
            break;
        struct pipe_buffer *ibuf = ipipe->bufs + pipe_slot(ipipe, ipipe->curbuf, i);
        struct pipe_buffer *obuf = opipe->bufs + pipe_slot(opipe, opipe->curbuf, opipe->nrbufs);
        ibuf->ops->get(ipipe, ibuf);
        *obuf = *ibuf;
        // A gift may be stolen only once.
        obuf->flags &= ~PIPE_BUF_FLAG_GIFT;
        if (obuf->len > len)
            obuf->len = (unsigned int)len;
        opipe->nrbufs++;
        ret += obuf->len;
        len -= obuf->len;
        i++;
    } while (len);

    if (!ret && ipipe->waiting_writers && (flags & SPLICE_F_NONBLOCK))
        ret = -EAGAIN;
    pipe_unlock(ipipe);
    pipe_unlock(opipe);
    if (ret > 0)
        wakeup_pipe_readers(opipe);
    return ret;
}

long do_tee(struct file *in, struct file *out, size_t len, unsigned int flags)
{
    struct pipe_inode_info *ipipe = get_pipe_info(in);
    struct pipe_inode_info *opipe = get_pipe_info(out);
    if (!ipipe || !opipe || ipipe == opipe)
        return -EINVAL;
    long ret = ipipe_prep(ipipe, flags);
    if (!ret) {
        ret = opipe_prep(opipe, flags);
        if (!ret)
            ret = link_pipe(ipipe, opipe, len, flags);
    }
    return ret;
}

// ---- File and pipe

long do_splice_from(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len, unsigned int flags)
{
    auto *splice_write = out->f_op->splice_write ? out->f_op->splice_write : default_file_splice_write;
    return splice_write(pipe, out, ppos, len, flags);
}

long do_splice_to(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len, unsigned int flags)
{
    if (unlikely(!(in->f_mode & FM_READ)))
        return -EBADF;
    int ret = rw_verify_area(READ, in, ppos, len);
    if (unlikely(ret < 0))
        return ret;
    auto *splice_read = in->f_op->splice_read ? in->f_op->splice_read : default_file_splice_read;
    return splice_read(in, ppos, pipe, len, flags);
}

int direct_splice_actor(struct pipe_inode_info *pipe, struct splice_desc *sd)
{
    return (int)do_splice_from(pipe, sd->u.file, sd->opos, sd->total_len, sd->flags);
}

long do_splice(struct file *in, loff_t __user *off_in, struct file *out, loff_t __user *off_out, size_t len,
               unsigned int flags)
{
    struct pipe_inode_info *ipipe = get_pipe_info(in);
    struct pipe_inode_info *opipe = get_pipe_info(out);
    loff_t offset;
    long ret;

    if (ipipe && opipe) {
        if (off_in || off_out)
            return -ESPIPE;
        if (ipipe == opipe)
            return -EINVAL;
        return splice_pipe_to_pipe(ipipe, opipe, len, flags);
    }

    if (ipipe) {
        if (off_in)
            return -ESPIPE;
        if (off_out) {
            if (!(out->f_mode & FM_PWRITE))
                return -EINVAL;
            if (copy_from_user(&offset, off_out, sizeof(loff_t)))
                return -EFAULT;
        } else {
            offset = out->f_pos;
        }
        if (unlikely(out->f_flags & O_APPEND))
            return -EINVAL;
        ret = rw_verify_area(WRITE, out, &offset, len);
        if (unlikely(ret < 0))
            return ret;
        file_start_write(out);
        ret = do_splice_from(ipipe, out, &offset, len, flags);
        file_end_write(out);
        if (!off_out)
            out->f_pos = offset;
        else if (copy_to_user(off_out, &offset, sizeof(loff_t)))
            ret = -EFAULT;
        return ret;
    }

    if (opipe) {
        if (off_out)
            return -ESPIPE;
        if (off_in) {
            if (!(in->f_mode & FM_PREAD))
                return -EINVAL;
            if (copy_from_user(&offset, off_in, sizeof(loff_t)))
                return -EFAULT;
        } else {
            offset = in->f_pos;
        }
        ret = do_splice_to(in, &offset, opipe, len, flags);
        if (!off_in)
            in->f_pos = offset;
        else if (copy_to_user(off_in, &offset, sizeof(loff_t)))
            ret = -EFAULT;
        return ret;
    }

    return -EINVAL;
}

// ---- vmsplice

// Pins the pages under the user vectors, up to the batch's room: the
// pages pinned, or the error when none was.
int get_iovec_page_array(const struct iovec __user *iov, unsigned int nr_vecs, struct page **pages,
                         struct partial_page *partial, unsigned int pipe_buffers)
{
    unsigned int buffers = 0;
    int error = 0;

    while (nr_vecs) {
        struct iovec entry;
        if (copy_from_user(&entry, iov, sizeof(entry))) {
            error = -EFAULT;
            break;
        }
        void __user *base = entry.iov_base;
        size_t len = entry.iov_len;
        if (unlikely(!len))
            break;
        error = -EFAULT;
        if (!access_ok(base, len))
            break;

        unsigned long off = (unsigned long)base & (PAGE_SIZE - 1);
        unsigned int npages = (unsigned int)((off + len + PAGE_SIZE - 1) >> PAGE_SHIFT);
        if (npages > pipe_buffers - buffers)
            npages = pipe_buffers - buffers;

        error = get_user_pages_fast((unsigned long)base, (int)npages, 0, &pages[buffers]);
        if (unlikely(error <= 0))
            break;

        for (int i = 0; i < error; i++) {
            size_t plen = len < PAGE_SIZE - off ? len : PAGE_SIZE - off;
            partial[buffers].offset = (unsigned int)off;
            partial[buffers].len = (unsigned int)plen;
            partial[buffers].private_ = 0;
            off = 0;
            buffers++;
            len -= plen;
        }
        // A vector pinned only in part ends the batch, as does a full one.
        if (len)
            break;
        if ((unsigned int)error < npages || buffers == pipe_buffers)
            break;
        nr_vecs--;
        iov++;
    }
    return buffers ? (int)buffers : error;
}

long vmsplice_to_pipe(struct file *file, const struct iovec __user *iov, unsigned long nr_segs, unsigned int flags)
{
    struct pipe_inode_info *pipe = get_pipe_info(file);
    if (!pipe)
        return -EBADF;

    struct page *pages[PIPE_DEF_BUFFERS];
    struct partial_page partial[PIPE_DEF_BUFFERS];
    struct splice_pipe_desc spd = {
        .pages = pages,
        .partial = partial,
        .nr_pages = 0,
        .nr_pages_max = PIPE_DEF_BUFFERS,
        .flags = flags,
        .ops = &user_page_pipe_buf_ops,
        .spd_release = spd_release_page,
    };
    if (splice_grow_spd(pipe, &spd))
        return -ENOMEM;

    spd.nr_pages = get_iovec_page_array(iov, (unsigned int)nr_segs, spd.pages, spd.partial, spd.nr_pages_max);
    long ret = spd.nr_pages <= 0 ? spd.nr_pages : splice_to_pipe(pipe, &spd);
    splice_shrink_spd(&spd);
    return ret;
}

long vmsplice_to_user(struct file *file, const struct iovec __user *uiov, unsigned long nr_segs, unsigned int flags)
{
    struct pipe_inode_info *pipe = get_pipe_info(file);
    if (!pipe)
        return -EBADF;

    struct iovec iovstack[UIO_FASTIOV];
    struct iovec *iov = iovstack;
    ssize_t ret = rw_copy_check_uvector(READ, uiov, nr_segs, UIO_FASTIOV, iovstack, &iov);
    if (ret > 0) {
        struct iov_iter iter;
        iov_iter_init(&iter, READ, iov, nr_segs, (size_t)ret);
        struct splice_desc sd = {};
        sd.total_len = (size_t)ret;
        sd.flags = flags;
        sd.u.iter = &iter;
        pipe_lock(pipe);
        ret = __splice_from_pipe(pipe, &sd, pipe_to_user);
        pipe_unlock(pipe);
    }
    if (iov != iovstack)
        kfree(iov);
    return ret;
}

} // namespace

// ---- Exported operation tables

const struct pipe_buf_operations page_cache_pipe_buf_ops = {
    .can_merge = 0,
    .confirm = page_cache_pipe_buf_confirm,
    .release = page_cache_pipe_buf_release,
    .steal = page_cache_pipe_buf_steal,
    .get = generic_pipe_buf_get,
};

const struct pipe_buf_operations default_pipe_buf_ops = {
    .can_merge = 0,
    .confirm = generic_pipe_buf_confirm,
    .release = generic_pipe_buf_release,
    .steal = generic_pipe_buf_steal,
    .get = generic_pipe_buf_get,
};

// Pages that may never be stolen, such as a socket buffer's.
const struct pipe_buf_operations nosteal_pipe_buf_ops = {
    .can_merge = 0,
    .confirm = generic_pipe_buf_confirm,
    .release = generic_pipe_buf_release,
    .steal = generic_pipe_buf_nosteal,
    .get = generic_pipe_buf_get,
};

// ---- Batches

int splice_grow_spd(const struct pipe_inode_info *pipe, struct splice_pipe_desc *spd)
{
    unsigned int buffers = READ_ONCE(pipe->buffers);
    spd->nr_pages_max = buffers;
    if (buffers <= PIPE_DEF_BUFFERS)
        return 0;
    spd->pages = static_cast<struct page **>(kmalloc(buffers * sizeof(struct page *), GFP_KERNEL_CTX));
    spd->partial =
        static_cast<struct partial_page *>(kmalloc(buffers * sizeof(struct partial_page), GFP_KERNEL_CTX));
    if (spd->pages && spd->partial)
        return 0;
    kfree(spd->pages);
    kfree(spd->partial);
    spd->nr_pages_max = PIPE_DEF_BUFFERS;
    return -ENOMEM;
}

void splice_shrink_spd(struct splice_pipe_desc *spd)
{
    if (spd->nr_pages_max <= PIPE_DEF_BUFFERS)
        return;
    kfree(spd->pages);
    kfree(spd->partial);
}

void spd_release_page(struct splice_pipe_desc *spd, unsigned int i) { put_page(spd->pages[i]); }

ssize_t splice_to_pipe(struct pipe_inode_info *pipe, struct splice_pipe_desc *spd)
{
    unsigned int spd_pages = (unsigned int)spd->nr_pages;
    unsigned int page_nr = 0;
    ssize_t ret = 0;
    bool do_wakeup = false;

    if (!spd_pages)
        return 0;
    pipe_lock(pipe);
    for (;;) {
        if (!pipe->readers) {
            send_sig(SIGPIPE, current, 0);
            if (!ret)
                ret = -EPIPE;
            break;
        }
        if (pipe->nrbufs < pipe->buffers) {
            struct pipe_buffer *buf = pipe->bufs + pipe_slot(pipe, pipe->curbuf, pipe->nrbufs);
            buf->page = spd->pages[page_nr];
            buf->offset = spd->partial[page_nr].offset;
            buf->len = spd->partial[page_nr].len;
            buf->private_ = spd->partial[page_nr].private_;
            buf->ops = spd->ops;
            buf->flags = (spd->flags & SPLICE_F_GIFT) ? PIPE_BUF_FLAG_GIFT : 0;
            pipe->nrbufs++;
            page_nr++;
            ret += buf->len;
            if (pipe->files)
                do_wakeup = true;
            if (!--spd->nr_pages)
                break;
            if (pipe->nrbufs < pipe->buffers)
                continue;
            break;
        }
        if (spd->flags & SPLICE_F_NONBLOCK) {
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
            wakeup_pipe_readers(pipe);
            do_wakeup = false;
        }
        pipe->waiting_writers++;
        pipe_wait(pipe);
        pipe->waiting_writers--;
    }
    pipe_unlock(pipe);

    if (do_wakeup)
        wakeup_pipe_readers(pipe);
    while (page_nr < spd_pages)
        spd->spd_release(spd, page_nr++);
    return ret;
}

ssize_t __splice_from_pipe(struct pipe_inode_info *pipe, struct splice_desc *sd, splice_actor *actor)
{
    int ret;
    sd->num_spliced = 0;
    sd->need_wakeup = false;
    do {
        cond_resched();
        ret = splice_from_pipe_next(pipe, sd);
        if (ret > 0)
            ret = splice_from_pipe_feed(pipe, sd, actor);
    } while (ret > 0);
    splice_from_pipe_end(pipe, sd);
    return sd->num_spliced ? (ssize_t)sd->num_spliced : ret;
}

ssize_t splice_from_pipe(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
                         unsigned int flags, splice_actor *actor)
{
    struct splice_desc sd = {};
    sd.total_len = len;
    sd.flags = flags;
    sd.pos = *ppos;
    sd.u.file = out;
    pipe_lock(pipe);
    ssize_t ret = __splice_from_pipe(pipe, &sd, actor);
    pipe_unlock(pipe);
    return ret;
}

ssize_t generic_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
                                 unsigned int flags)
{
    loff_t isize = i_size_read(in->f_mapping->host);
    if (unlikely(*ppos >= isize))
        return 0;
    loff_t left = isize - *ppos;
    if (unlikely(left < (loff_t)len))
        len = (size_t)left;
    ssize_t ret = __generic_file_splice_read(in, ppos, pipe, len, flags);
    if (ret > 0) {
        *ppos += ret;
        file_accessed(in);
    }
    return ret;
}

ssize_t default_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
                                 unsigned int flags)
{
    struct page *pages[PIPE_DEF_BUFFERS];
    struct partial_page partial[PIPE_DEF_BUFFERS];
    struct iovec vec_stack[PIPE_DEF_BUFFERS];
    struct iovec *vec = vec_stack;
    struct splice_pipe_desc spd = {
        .pages = pages,
        .partial = partial,
        .nr_pages = 0,
        .nr_pages_max = PIPE_DEF_BUFFERS,
        .flags = flags,
        .ops = &default_pipe_buf_ops,
        .spd_release = spd_release_page,
    };
    if (splice_grow_spd(pipe, &spd))
        return -ENOMEM;

    ssize_t res = -ENOMEM;
    ssize_t error;
    unsigned int i;
    if (spd.nr_pages_max > PIPE_DEF_BUFFERS) {
        vec = static_cast<struct iovec *>(kmalloc(spd.nr_pages_max * sizeof(struct iovec), GFP_KERNEL_CTX));
        if (!vec)
            goto shrink_ret;
    }

    {
        size_t offset = (size_t)(*ppos & (PAGE_SIZE - 1));
        unsigned int nr_pages = (unsigned int)((len + offset + PAGE_SIZE - 1) >> PAGE_SHIFT);
        for (i = 0; i < nr_pages && i < spd.nr_pages_max && len; i++) {
            struct page *page = alloc_page(GFP_USER_CTX);
            error = -ENOMEM;
            if (!page)
                goto err;
            size_t this_len = len < PAGE_SIZE - offset ? len : PAGE_SIZE - offset;
            vec[i].iov_base = page_address(page);
            vec[i].iov_len = this_len;
            spd.pages[i] = page;
            spd.nr_pages++;
            len -= this_len;
            offset = 0;
        }
    }

    res = kernel_readv(in, vec, (unsigned long)spd.nr_pages, *ppos);
    if (res < 0) {
        error = res;
        goto err;
    }
    error = 0;
    if (!res)
        goto err;

    {
        // The read fills the pages in order: the empty ones are the last.
        unsigned int nr_freed = 0;
        size_t left = (size_t)res;
        for (i = 0; i < (unsigned int)spd.nr_pages; i++) {
            size_t this_len = vec[i].iov_len < left ? vec[i].iov_len : left;
            spd.partial[i].offset = 0;
            spd.partial[i].len = (unsigned int)this_len;
            spd.partial[i].private_ = 0;
            if (!this_len) {
                __free_page(spd.pages[i]);
                spd.pages[i] = nullptr;
                nr_freed++;
            }
            left -= this_len;
        }
        spd.nr_pages -= (int)nr_freed;
    }

    res = splice_to_pipe(pipe, &spd);
    if (res > 0)
        *ppos += res;

shrink_ret:
    if (vec != vec_stack)
        kfree(vec);
    splice_shrink_spd(&spd);
    return res;

err:
    for (i = 0; i < (unsigned int)spd.nr_pages; i++)
        __free_page(spd.pages[i]);
    res = error;
    goto shrink_ret;
}

ssize_t iter_file_splice_write(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
                               unsigned int flags)
{
    struct splice_desc sd = {};
    sd.total_len = len;
    sd.flags = flags;
    sd.pos = *ppos;
    sd.u.file = out;

    unsigned int nbufs = pipe->buffers;
    auto *array = static_cast<struct bio_vec *>(kzalloc(nbufs * sizeof(struct bio_vec), GFP_KERNEL_CTX));
    if (unlikely(!array))
        return -ENOMEM;

    ssize_t ret = 0;
    pipe_lock(pipe);
    while (sd.total_len) {
        ret = splice_from_pipe_next(pipe, &sd);
        if (ret <= 0)
            break;

        if (unlikely(nbufs < pipe->buffers)) {
            // Resized while we waited.
            kfree(array);
            nbufs = pipe->buffers;
            array = static_cast<struct bio_vec *>(kzalloc(nbufs * sizeof(struct bio_vec), GFP_KERNEL_CTX));
            if (!array) {
                ret = -ENOMEM;
                break;
            }
        }

        // Gather the slots that cover what is wanted.
        size_t left = sd.total_len;
        unsigned int n = 0;
        for (unsigned int idx = pipe->curbuf; left && n < pipe->nrbufs; n++, idx = pipe_slot(pipe, idx, 1)) {
            struct pipe_buffer *buf = pipe->bufs + idx;
            size_t this_len = buf->len < left ? buf->len : left;
            ret = buf->ops->confirm(pipe, buf);
            if (unlikely(ret)) {
                if (ret == -ENODATA)
                    ret = 0;
                goto done;
            }
            array[n].bv_page = buf->page;
            array[n].bv_len = (unsigned int)this_len;
            array[n].bv_offset = buf->offset;
            left -= this_len;
        }

        {
            // One synchronous request for all of them.
            struct iov_iter from;
            from.type = ITER_BVEC | WRITE;
            from.iov_offset = 0;
            from.count = sd.total_len - left;
            from.bvec = array;
            from.nr_segs = n;
            struct kiocb kiocb;
            init_sync_kiocb(&kiocb, out, current);
            kiocb.ki_pos = sd.pos;
            kiocb.ki_nbytes = from.count;
            ret = out->f_op->write_iter(&kiocb, &from);
            if (ret <= 0)
                break;
            sd.num_spliced += (size_t)ret;
            sd.total_len -= (size_t)ret;
            *ppos = sd.pos = kiocb.ki_pos;
        }

        // Release the slots written whole, trim the one written in part.
        while (ret) {
            struct pipe_buffer *buf = pipe->bufs + pipe->curbuf;
            if ((size_t)ret >= buf->len) {
                ret -= buf->len;
                buf->len = 0;
                consume_first_slot(pipe, buf);
                if (pipe->files)
                    sd.need_wakeup = true;
            } else {
                buf->offset += (unsigned int)ret;
                buf->len -= (unsigned int)ret;
                ret = 0;
            }
        }
    }
done:
    kfree(array);
    splice_from_pipe_end(pipe, &sd);
    pipe_unlock(pipe);
    if (sd.num_spliced)
        ret = (ssize_t)sd.num_spliced;
    return ret;
}

ssize_t default_file_splice_write(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
                                  unsigned int flags)
{
    ssize_t ret = splice_from_pipe(pipe, out, ppos, len, flags, write_pipe_buf);
    if (ret > 0)
        *ppos += ret;
    return ret;
}

ssize_t generic_splice_sendpage(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
                                unsigned int flags)
{
    return splice_from_pipe(pipe, out, ppos, len, flags, pipe_to_sendpage);
}

ssize_t kernel_write(struct file *file, const char *buf, size_t count, loff_t pos)
{
    mm_segment_t old_fs = get_fs();
    set_fs(KERNEL_DS);
    ssize_t res = vfs_write(file, (const char __user *)buf, count, &pos);
    set_fs(old_fs);
    return res;
}

// ---- Direct file-to-file

ssize_t splice_direct_to_actor(struct file *in, struct splice_desc *sd, splice_direct_actor *actor)
{
    umode_t i_mode = file_inode(in)->i_mode;
    if (unlikely(!S_ISREG(i_mode) && !S_ISBLK(i_mode)))
        return -EINVAL;

    // A pipe of our own, with no files, so it is never locked.
    struct pipe_inode_info *pipe = alloc_pipe_info();
    if (!pipe)
        return -ENOMEM;
    pipe->readers = 1;

    ssize_t ret = 0, bytes = 0;
    size_t len = sd->total_len;
    unsigned int flags = sd->flags;
    // The output side must not be non-blocking; the input keeps the flags.
    sd->flags &= ~SPLICE_F_NONBLOCK;
    unsigned int more = sd->flags & SPLICE_F_MORE;

    while (len) {
        // A file copied onto itself may grow as fast as it is read, so
        // only the count or the memory ends the loop: a killed task must
        // not wait for either.
        if (unlikely(fatal_signal_pending(current))) {
            ret = -EINTR;
            break;
        }
        loff_t pos = sd->pos, prev_pos = pos;
        ret = do_splice_to(in, &pos, pipe, len, flags);
        if (unlikely(ret <= 0))
            break;
        size_t read_len = (size_t)ret;
        sd->total_len = read_len;
        // More follows whenever this round read less than asked.
        if (read_len < len)
            sd->flags |= SPLICE_F_MORE;
        else if (!more)
            sd->flags &= ~SPLICE_F_MORE;

        ret = actor(pipe, sd);
        if (unlikely(ret <= 0)) {
            sd->pos = prev_pos;
            break;
        }
        bytes += ret;
        len -= (size_t)ret;
        sd->pos = pos;
        if ((size_t)ret < read_len) {
            // A short write: the input advances only by what was written.
            sd->pos = prev_pos + ret;
            break;
        }
    }

    free_pipe_info(pipe); // releases whatever a short round left behind
    file_accessed(in);
    return bytes ? bytes : ret;
}

ssize_t do_splice_direct(struct file *in, loff_t *ppos, struct file *out, loff_t *opos, size_t len,
                         unsigned int flags)
{
    if (unlikely(!(out->f_mode & FM_WRITE)))
        return -EBADF;
    if (unlikely(out->f_flags & O_APPEND))
        return -EINVAL;
    int ret = rw_verify_area(WRITE, out, opos, len);
    if (unlikely(ret < 0))
        return ret;

    struct splice_desc sd = {};
    sd.total_len = len;
    sd.flags = flags;
    sd.pos = *ppos;
    sd.u.file = out;
    sd.opos = opos;
    ssize_t res = splice_direct_to_actor(in, &sd, direct_splice_actor);
    if (res > 0)
        *ppos = sd.pos;
    return res;
}

// ---- System calls

long sys_splice(int fd_in, loff_t __user *off_in, int fd_out, loff_t __user *off_out, size_t len,
                unsigned int flags)
{
    if (unlikely(!len))
        return 0;
    long error = -EBADF;
    struct fd in = fdget((unsigned int)fd_in);
    if (in.file) {
        if (in.file->f_mode & FM_READ) {
            struct fd out = fdget((unsigned int)fd_out);
            if (out.file) {
                if (out.file->f_mode & FM_WRITE)
                    error = do_splice(in.file, off_in, out.file, off_out, len, flags);
                fdput(out);
            }
        }
        fdput(in);
    }
    return error;
}

long sys_tee(int fdin, int fdout, size_t len, unsigned int flags)
{
    if (unlikely(!len))
        return 0;
    long error = -EBADF;
    struct fd in = fdget((unsigned int)fdin);
    if (in.file) {
        if (in.file->f_mode & FM_READ) {
            struct fd out = fdget((unsigned int)fdout);
            if (out.file) {
                if (out.file->f_mode & FM_WRITE)
                    error = do_tee(in.file, out.file, len, flags);
                fdput(out);
            }
        }
        fdput(in);
    }
    return error;
}

long sys_vmsplice(int fd, const struct iovec __user *iov, unsigned long nr_segs, unsigned int flags)
{
    if (unlikely(nr_segs > UIO_MAXIOV))
        return -EINVAL;
    if (unlikely(!nr_segs))
        return 0;
    long error = -EBADF;
    struct fd f = fdget((unsigned int)fd);
    if (f.file) {
        // A writable end takes user pages; a readable one gives data.
        if (f.file->f_mode & FM_WRITE)
            error = vmsplice_to_pipe(f.file, iov, nr_segs, flags);
        else if (f.file->f_mode & FM_READ)
            error = vmsplice_to_user(f.file, iov, nr_segs, flags);
        fdput(f);
    }
    return error;
}

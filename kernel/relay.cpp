// Relay channels: opening and closing channels and their per-CPU
// buffers, switching sub-buffers for writers, and the buffer files'
// read, poll, mmap and splice.
//
// Writers (relay_write in the header) touch only their CPU's buffer with
// interrupts disabled and take no lock; they call in here only to switch
// sub-buffers, which never sleeps, allocates or wakes anyone directly
// (a timer defers the wake-up: a writer may be inside the scheduler).
// Channels and the buffer arrays change under relay_channels_mutex; the
// readers of one file are serialised by its inode mutex.  Counts are
// words read without locks by the other side.
#include <tovix/relay.h>
#include <climits>

#include <tovix/bug.h>
#include <tovix/cpu.h>
#include <tovix/cpumask.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/fs.h>
#include <tovix/gfp.h>
#include <tovix/init.h>
#include <tovix/jiffies.h>
#include <tovix/kernel.h>
#include <tovix/mm.h>
#include <tovix/mm_types.h>
#include <tovix/mutex.h>
#include <tovix/notifier.h>
#include <tovix/pipe_fs_i.h>
#include <tovix/percpu.h>
#include <tovix/poll.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/splice.h>
#include <tovix/uaccess.h>
#include <tovix/vmalloc.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/pgtable_types.h>

// Operation tables name only the operations they have.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

LIST_HEAD(relay_channels);
DEFINE_MUTEX(relay_channels_mutex);

// ---- callbacks the owner left out

int subbuf_start_default_callback(struct rchan_buf *buf, void *, void *, size_t)
{
    return relay_buf_full(buf) ? 0 : 1;
}
void buf_mapped_default_callback(struct rchan_buf *, struct file *) {}
void buf_unmapped_default_callback(struct rchan_buf *, struct file *) {}
struct dentry *create_buf_file_default_callback(const char *, struct dentry *, umode_t, struct rchan_buf *, int *)
{
    return nullptr;
}
int remove_buf_file_default_callback(struct dentry *) { return -EINVAL; }

struct rchan_callbacks default_channel_callbacks = {
    .subbuf_start = subbuf_start_default_callback,
    .buf_mapped = buf_mapped_default_callback,
    .buf_unmapped = buf_unmapped_default_callback,
    .create_buf_file = create_buf_file_default_callback,
    .remove_buf_file = remove_buf_file_default_callback,
};

void setup_callbacks(struct rchan *chan, struct rchan_callbacks *cb)
{
    if (!cb) {
        chan->cb = &default_channel_callbacks;
        return;
    }
    if (!cb->subbuf_start)
        cb->subbuf_start = subbuf_start_default_callback;
    if (!cb->buf_mapped)
        cb->buf_mapped = buf_mapped_default_callback;
    if (!cb->buf_unmapped)
        cb->buf_unmapped = buf_unmapped_default_callback;
    if (!cb->create_buf_file)
        cb->create_buf_file = create_buf_file_default_callback;
    if (!cb->remove_buf_file)
        cb->remove_buf_file = remove_buf_file_default_callback;
    chan->cb = cb;
}

// ---- channel and buffer lifetime

void relay_destroy_channel(struct kref *kref)
{
    struct rchan *chan = container_of(kref, struct rchan, kref);
    kfree(chan);
}

void relay_free_page_array(struct page **array)
{
    if (is_vmalloc_addr(array))
        vfree(array);
    else
        kfree(array);
}

// The pages and their mapping; null when anything fails.
void *relay_alloc_buf(struct rchan_buf *buf, size_t *size)
{
    unsigned int n_pages = (unsigned int)(*size >> PAGE_SHIFT);
    size_t array_size = n_pages * sizeof(struct page *);
    buf->page_array = (struct page **)(array_size > PAGE_SIZE ? vzalloc(array_size)
                                                              : kzalloc(array_size, GFP_KERNEL_CTX));
    if (!buf->page_array)
        return nullptr;
    unsigned int i;
    for (i = 0; i < n_pages; i++) {
        buf->page_array[i] = alloc_page(GFP_KERNEL_CTX | GFP_ZEROED);
        if (!buf->page_array[i])
            goto depopulate;
        set_page_private(buf->page_array[i], (unsigned long)buf);
    }
    {
        void *mem = vmap(buf->page_array, n_pages, VM_AREA_MAP, PAGE_KERNEL);
        if (!mem)
            goto depopulate;
        memset(mem, 0, *size);
        buf->page_count = n_pages;
        return mem;
    }
depopulate:
    for (unsigned int j = 0; j < i; j++)
        __free_page(buf->page_array[j]);
    relay_free_page_array(buf->page_array);
    buf->page_array = nullptr;
    return nullptr;
}

void relay_destroy_buf(struct rchan_buf *buf)
{
    struct rchan *chan = buf->chan;
    if (buf->start) {
        vunmap(buf->start);
        for (unsigned int i = 0; i < buf->page_count; i++)
            __free_page(buf->page_array[i]);
        relay_free_page_array(buf->page_array);
    }
    if (chan->buf[buf->cpu] == buf)
        chan->buf[buf->cpu] = nullptr;
    kfree(buf->padding);
    kfree(buf);
    kref_put(&chan->kref, relay_destroy_channel);
}

void relay_remove_buf(struct kref *kref) { relay_destroy_buf(container_of(kref, struct rchan_buf, kref)); }

void wakeup_readers(unsigned long data)
{
    struct rchan_buf *buf = (struct rchan_buf *)data;
    __wake_up(&buf->read_wait, TASK_INTERRUPTIBLE, 1, nullptr);
}

void __relay_reset(struct rchan_buf *buf, unsigned int init)
{
    if (init) {
        init_waitqueue_head(&buf->read_wait);
        kref_init(&buf->kref);
        init_timer(&buf->timer);
        buf->timer.function = wakeup_readers;
        buf->timer.data = (unsigned long)buf;
    }
    // Otherwise the caller stopped the timer.
    buf->subbufs_produced = 0;
    buf->subbufs_consumed = 0;
    buf->bytes_consumed = 0;
    buf->finalized = 0;
    buf->data = buf->start;
    buf->offset = 0;
    for (size_t i = 0; i < buf->chan->n_subbufs; i++)
        buf->padding[i] = 0;
    buf->chan->cb->subbuf_start(buf, buf->data, nullptr, 0);
}

struct dentry *relay_create_buf_file(struct rchan *chan, struct rchan_buf *buf, unsigned int cpu)
{
    char *tmpname = (char *)kzalloc(RELAY_NAME_MAX + 1, GFP_KERNEL_CTX);
    if (!tmpname)
        return nullptr;
    snprintf(tmpname, RELAY_NAME_MAX + 1, "%s%d", chan->base_filename, cpu);
    struct dentry *dentry = chan->cb->create_buf_file(tmpname, chan->parent, S_IRUSR, buf, &chan->is_global);
    kfree(tmpname);
    return dentry;
}

void relay_set_file_size(struct dentry *dentry, size_t size);

// A new buffer for `cpu`, with its file when the channel has a name.
// Under relay_channels_mutex.
struct rchan_buf *relay_open_buf(struct rchan *chan, unsigned int cpu)
{
    if (chan->is_global)
        return chan->buf[0];
    if (chan->n_subbufs >= (1u << 30))
        return nullptr;
    struct rchan_buf *buf = (struct rchan_buf *)kzalloc(sizeof(*buf), GFP_KERNEL_CTX);
    if (!buf)
        return nullptr;
    buf->padding = (size_t *)kmalloc(chan->n_subbufs * sizeof(size_t), GFP_KERNEL_CTX);
    if (!buf->padding)
        goto free_buf;
    buf->start = relay_alloc_buf(buf, &chan->alloc_size);
    if (!buf->start)
        goto free_buf;
    buf->chan = chan;
    kref_get(&chan->kref);
    buf->cpu = cpu;

    if (chan->has_base_filename) {
        struct dentry *dentry = relay_create_buf_file(chan, buf, cpu);
        if (!dentry) {
            relay_destroy_buf(buf); // drops the channel reference too
            return nullptr;
        }
        buf->dentry = dentry;
        relay_set_file_size(dentry, 0);
    }
    __relay_reset(buf, 1);
    if (chan->is_global) {
        chan->buf[0] = buf;
        buf->cpu = 0;
    }
    return buf;

free_buf:
    kfree(buf->padding);
    kfree(buf);
    return nullptr;
}

void relay_close_buf(struct rchan_buf *buf)
{
    buf->finalized = 1;
    del_timer_sync(&buf->timer);
    buf->chan->cb->remove_buf_file(buf->dentry);
    kref_put(&buf->kref, relay_remove_buf);
}

struct inode *relay_dentry_inode(struct dentry *dentry) { return dentry ? dentry->d_inode : nullptr; }

void relay_set_file_size(struct dentry *dentry, size_t size)
{
    struct inode *inode = relay_dentry_inode(dentry);
    if (inode)
        i_size_write(inode, (loff_t)size);
}

size_t relay_file_size(struct dentry *dentry)
{
    struct inode *inode = relay_dentry_inode(dentry);
    return inode ? (size_t)i_size_read(inode) : 0;
}

int relay_hotcpu_callback(struct notifier_block *, unsigned long action, void *hcpu)
{
    unsigned int hotcpu = (unsigned int)(unsigned long)hcpu;
    switch (action) {
    case CPU_UP_PREPARE:
    case CPU_UP_PREPARE_FROZEN: {
        mutex_lock(&relay_channels_mutex);
        struct rchan *chan;
        list_for_each_entry(chan, &relay_channels, list) {
            if (chan->buf[hotcpu])
                continue;
            chan->buf[hotcpu] = relay_open_buf(chan, hotcpu);
            if (!chan->buf[hotcpu]) {
                pr_err("relay_hotcpu_callback: cpu %d buffer creation failed\n", hotcpu);
                mutex_unlock(&relay_channels_mutex);
                return notifier_from_errno(-ENOMEM);
            }
        }
        mutex_unlock(&relay_channels_mutex);
        break;
    }
    default:
        break;
    }
    return NOTIFY_OK;
}

struct notifier_block relay_hotcpu_nb = {.notifier_call = relay_hotcpu_callback, .next = nullptr, .priority = 0};

int relay_init(void)
{
    register_cpu_notifier(&relay_hotcpu_nb);
    return 0;
}

struct rchan_percpu_buf_dispatcher {
    struct rchan_buf *buf;
    struct dentry *dentry;
};

void __relay_set_buf_dentry(void *info)
{
    auto *p = (struct rchan_percpu_buf_dispatcher *)info;
    p->buf->dentry = p->dentry;
    relay_set_file_size(p->dentry, p->buf->early_bytes);
}

void relay_flush_buf(void *info) { relay_switch_subbuf((struct rchan_buf *)info, 0); }
void relay_reset_buf(void *info) { __relay_reset((struct rchan_buf *)info, 0); }

// Runs fn on the buffer's CPU when that is online (its writers run there
// with interrupts disabled, so fn never lands inside a write), else here:
// an offline CPU has no writer.  The caller holds the CPUs in place
// (get_online_cpus, taken before relay_channels_mutex: a CPU coming up
// takes that mutex in the notifier while the hotplug lock is held).
void relay_on_buf_cpu(struct rchan_buf *buf, unsigned int cpu, void (*fn)(void *))
{
    if (cpu_online(cpu))
        smp_call_function_single((int)cpu, fn, buf, 1);
    else
        fn(buf);
}

// ---- reading

// Consumes the sub-buffer the reader finished, if it did.
void relay_file_read_consume(struct rchan_buf *buf, size_t read_pos, size_t bytes_consumed)
{
    size_t subbuf_size = buf->chan->subbuf_size;
    size_t n_subbufs = buf->chan->n_subbufs;
    size_t read_subbuf;

    if (buf->subbufs_produced == buf->subbufs_consumed && buf->offset == buf->bytes_consumed)
        return;
    if (buf->bytes_consumed + bytes_consumed > subbuf_size) {
        relay_subbufs_consumed(buf->chan, buf->cpu, 1);
        buf->bytes_consumed = 0;
    }
    buf->bytes_consumed += bytes_consumed;
    if (!read_pos)
        read_subbuf = buf->subbufs_consumed % n_subbufs;
    else
        read_subbuf = read_pos / subbuf_size;
    if (buf->bytes_consumed + buf->padding[read_subbuf] == subbuf_size) {
        if ((read_subbuf == buf->subbufs_produced % n_subbufs) && (buf->offset == subbuf_size))
            return;
        relay_subbufs_consumed(buf->chan, buf->cpu, 1);
        buf->bytes_consumed = 0;
    }
}

int relay_file_read_avail(struct rchan_buf *buf, size_t read_pos)
{
    size_t subbuf_size = buf->chan->subbuf_size;
    size_t n_subbufs = buf->chan->n_subbufs;
    size_t produced = buf->subbufs_produced;
    size_t consumed = buf->subbufs_consumed;

    relay_file_read_consume(buf, read_pos, 0);
    consumed = buf->subbufs_consumed;

    if (buf->offset == subbuf_size + 1)
        return produced > consumed ? 1 : 0;
    if (produced - consumed >= n_subbufs) {
        // The writer lapped the reader: go on with the oldest still held.
        consumed = produced - n_subbufs + 1;
        buf->subbufs_consumed = consumed;
        buf->bytes_consumed = 0;
    }
    produced = (produced % n_subbufs) * subbuf_size + buf->offset;
    consumed = (consumed % n_subbufs) * subbuf_size + buf->bytes_consumed;
    if (consumed > produced)
        produced += n_subbufs * subbuf_size;
    if (consumed == produced) {
        if (buf->offset == subbuf_size && buf->subbufs_produced > buf->subbufs_consumed)
            return 1;
        return 0;
    }
    return 1;
}

size_t relay_file_read_subbuf_avail(size_t read_pos, struct rchan_buf *buf)
{
    size_t subbuf_size = buf->chan->subbuf_size;
    size_t n_subbufs = buf->chan->n_subbufs;
    size_t write_subbuf = ((char *)buf->data - (char *)buf->start) / subbuf_size;
    size_t read_subbuf = read_pos / subbuf_size;
    size_t read_offset = read_pos % subbuf_size;
    size_t padding = buf->padding[read_subbuf];
    size_t avail = 0;

    if (read_subbuf == write_subbuf) {
        if (read_offset + padding < (buf->offset < subbuf_size ? buf->offset : subbuf_size))
            avail = (buf->offset < subbuf_size ? buf->offset : subbuf_size) - (read_offset + padding);
    } else {
        avail = (subbuf_size - padding) - read_offset;
    }
    (void)n_subbufs;
    return avail;
}

size_t relay_file_read_start_pos(size_t read_pos, struct rchan_buf *buf)
{
    size_t subbuf_size = buf->chan->subbuf_size;
    size_t n_subbufs = buf->chan->n_subbufs;
    size_t consumed = buf->subbufs_consumed % n_subbufs;

    if (!read_pos)
        read_pos = consumed * subbuf_size + buf->bytes_consumed;
    size_t read_subbuf = read_pos / subbuf_size;
    size_t padding = buf->padding[read_subbuf];
    size_t padding_start = (read_subbuf + 1) * subbuf_size - padding;
    size_t padding_end = (read_subbuf + 1) * subbuf_size;
    if (read_pos >= padding_start && read_pos < padding_end) {
        read_subbuf = (read_subbuf + 1) % n_subbufs;
        read_pos = read_subbuf * subbuf_size;
    }
    return read_pos;
}

size_t relay_file_read_end_pos(struct rchan_buf *buf, size_t read_pos, size_t count)
{
    size_t subbuf_size = buf->chan->subbuf_size;
    size_t n_subbufs = buf->chan->n_subbufs;
    size_t read_subbuf = read_pos / subbuf_size;
    size_t padding = buf->padding[read_subbuf];
    size_t end_pos;
    if (read_pos % subbuf_size + count + padding == subbuf_size)
        end_pos = (read_subbuf + 1) * subbuf_size;
    else
        end_pos = read_pos + count;
    if (end_pos >= subbuf_size * n_subbufs)
        end_pos = 0;
    return end_pos;
}

int relay_file_open(struct inode *inode, struct file *filp)
{
    struct rchan_buf *buf = (struct rchan_buf *)inode->i_private;
    kref_get(&buf->kref);
    filp->private_data = buf;
    return nonseekable_open(inode, filp);
}

int relay_file_release(struct inode *, struct file *filp)
{
    struct rchan_buf *buf = (struct rchan_buf *)filp->private_data;
    mutex_lock(&relay_channels_mutex);
    kref_put(&buf->kref, relay_remove_buf);
    mutex_unlock(&relay_channels_mutex);
    return 0;
}

ssize_t relay_file_read(struct file *filp, char __user *buffer, size_t count, loff_t *ppos)
{
    struct rchan_buf *buf = (struct rchan_buf *)filp->private_data;
    struct inode *inode = file_inode(filp);
    size_t read_start, avail;
    ssize_t copied = 0;

    if (!count)
        return 0;
    mutex_lock(&inode->i_mutex);
    do {
        if (!relay_file_read_avail(buf, (size_t)*ppos))
            break;
        read_start = relay_file_read_start_pos((size_t)*ppos, buf);
        avail = relay_file_read_subbuf_avail(read_start, buf);
        if (!avail)
            break;
        size_t n = count < avail ? count : avail;
        const char *from = (const char *)buf->start + read_start;
        size_t left = copy_to_user(buffer, from, n);
        if (left) {
            if (!copied)
                copied = -EFAULT;
            break;
        }
        buffer += n;
        copied += (ssize_t)n;
        count -= n;
        relay_file_read_consume(buf, read_start, n);
        *ppos = (loff_t)relay_file_read_end_pos(buf, read_start, n);
    } while (count);
    mutex_unlock(&inode->i_mutex);
    return copied;
}

unsigned int relay_file_poll(struct file *filp, poll_table *wait)
{
    struct rchan_buf *buf = (struct rchan_buf *)filp->private_data;
    unsigned int mask = 0;
    if (buf->finalized)
        return POLLERR;
    if (filp->f_mode & FM_READ) {
        poll_wait(filp, &buf->read_wait, wait);
        if (buf->subbufs_produced != buf->subbufs_consumed)
            mask |= POLLIN | POLLRDNORM;
    }
    return mask;
}

// ---- mapping

int relay_buf_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
    struct rchan_buf *buf = (struct rchan_buf *)vma->vm_private_data;
    if (!buf)
        return FAULT_RES_OOM;
    if (vmf->pgoff >= buf->page_count)
        return FAULT_RES_SIGBUS;
    struct page *page = buf->page_array[vmf->pgoff];
    if (!page)
        return FAULT_RES_SIGBUS;
    get_page(page);
    vmf->page = page;
    return 0;
}

void relay_file_mmap_close(struct vm_area_struct *vma)
{
    struct rchan_buf *buf = (struct rchan_buf *)vma->vm_private_data;
    buf->chan->cb->buf_unmapped(buf, vma->vm_file);
}

const struct vm_operations_struct relay_file_mmap_ops = {
    .open = nullptr,
    .close = relay_file_mmap_close,
    .fault = relay_buf_fault,
};

int relay_file_mmap(struct file *filp, struct vm_area_struct *vma)
{
    struct rchan_buf *buf = (struct rchan_buf *)filp->private_data;
    if (!buf)
        return -EBADF;
    unsigned long length = vma->vm_end - vma->vm_start;
    if (length != (unsigned long)buf->chan->alloc_size)
        return -EINVAL;
    vma->vm_ops = &relay_file_mmap_ops;
    vma->vm_flags |= VMA_NO_EXPAND;
    vma->vm_private_data = buf;
    buf->chan->cb->buf_mapped(buf, filp);
    return 0;
}

// ---- splicing

void relay_pipe_buf_release(struct pipe_inode_info *, struct pipe_buffer *pbuf)
{
    struct rchan_buf *rbuf = (struct rchan_buf *)page_private(pbuf->page);
    rbuf->bytes_consumed += pbuf->private_;
    // Each whole sub-buffer's worth consumes one; the rest stays counted.
    while (rbuf->bytes_consumed >= rbuf->chan->subbuf_size) {
        rbuf->bytes_consumed -= rbuf->chan->subbuf_size;
        relay_subbufs_consumed(rbuf->chan, rbuf->cpu, 1);
    }
}

int relay_pipe_buf_steal(struct pipe_inode_info *, struct pipe_buffer *) { return 1; }

const struct pipe_buf_operations relay_pipe_buf_ops = {
    .can_merge = 0,
    .confirm = generic_pipe_buf_confirm,
    .release = relay_pipe_buf_release,
    .steal = relay_pipe_buf_steal,
    .get = generic_pipe_buf_get,
};

void relay_page_release(struct splice_pipe_desc *, unsigned int) {}

ssize_t subbuf_splice_actor(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
                            unsigned int flags, int *nonpad_ret)
{
    struct rchan_buf *rbuf = (struct rchan_buf *)in->private_data;
    unsigned int subbuf_size = (unsigned int)rbuf->chan->subbuf_size;
    uint64_t pos = (uint64_t)*ppos;
    uint32_t alloc_size = (uint32_t)rbuf->chan->alloc_size;
    size_t read_start = (size_t)(pos % alloc_size);
    size_t read_subbuf = read_start / subbuf_size;
    size_t padding = rbuf->padding[read_subbuf];
    size_t subbuf_pages = rbuf->chan->alloc_size >> PAGE_SHIFT;
    unsigned int pidx, poff, total_len, subbuf_start, total_pages = (unsigned int)(subbuf_pages);
    size_t nonpad_end;
    struct page *pages[PIPE_DEF_BUFFERS];
    struct partial_page partial[PIPE_DEF_BUFFERS];
    struct splice_pipe_desc spd = {
        .pages = pages,
        .partial = partial,
        .nr_pages = 0,
        .nr_pages_max = PIPE_DEF_BUFFERS,
        .flags = flags,
        .ops = &relay_pipe_buf_ops,
        .spd_release = relay_page_release,
    };
    ssize_t ret;

    if (rbuf->subbufs_produced == rbuf->subbufs_consumed)
        return 0;
    if (splice_grow_spd(pipe, &spd))
        return -ENOMEM;

    // Up to the end of this sub-buffer's data, and no further than asked.
    if (len > (subbuf_size - read_start % subbuf_size))
        len = subbuf_size - read_start % subbuf_size;

    subbuf_start = (unsigned int)(read_subbuf * subbuf_size);
    pidx = (unsigned int)((read_start / PAGE_SIZE) % subbuf_pages);
    poff = (unsigned int)(read_start & ~PAGE_MASK);
    nonpad_end = subbuf_start + (subbuf_size - padding);
    total_len = 0;

    for (total_len = 0; spd.nr_pages < (int)spd.nr_pages_max; spd.nr_pages++) {
        unsigned int this_len, this_end, priv;
        unsigned int cur_pos = (unsigned int)(read_start + total_len);
        if (!len)
            break;
        this_len = (unsigned int)(len < PAGE_SIZE - poff ? len : PAGE_SIZE - poff);
        priv = this_len;
        spd.pages[spd.nr_pages] = rbuf->page_array[pidx];
        spd.partial[spd.nr_pages].offset = poff;
        this_end = cur_pos + this_len;
        if (this_end >= nonpad_end) {
            this_len = (unsigned int)(nonpad_end - cur_pos);
            priv = this_len + (unsigned int)padding;
        }
        spd.partial[spd.nr_pages].len = this_len;
        spd.partial[spd.nr_pages].private_ = priv;
        len -= this_len;
        total_len += this_len;
        poff = 0;
        pidx = (pidx + 1) % total_pages;
        if (this_end >= nonpad_end) {
            spd.nr_pages++;
            break;
        }
    }
    ret = 0;
    *nonpad_ret = (int)total_len;
    if (!spd.nr_pages)
        goto out;
    ret = splice_to_pipe(pipe, &spd);
    if (ret < 0 || ret < (ssize_t)total_len)
        goto out;
    if (read_start + ret == nonpad_end)
        ret += (ssize_t)padding;
out:
    splice_shrink_spd(&spd);
    return ret;
}

ssize_t relay_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
                               unsigned int flags)
{
    ssize_t spliced = 0;
    int nonpad_ret = 0;
    ssize_t ret = 0;

    while (len && !spliced) {
        ret = subbuf_splice_actor(in, ppos, pipe, len, flags, &nonpad_ret);
        if (ret < 0)
            break;
        if (!ret) {
            if (flags & SPLICE_F_NONBLOCK)
                ret = -EAGAIN;
            break;
        }
        *ppos += ret;
        if ((size_t)ret > len)
            len = 0;
        else
            len -= (size_t)ret;
        spliced += nonpad_ret;
        nonpad_ret = 0;
    }
    if (spliced)
        return spliced;
    return ret;
}

} // namespace

extern "C" {

const struct file_operations relay_file_operations = {
    .llseek = no_llseek,
    .read = relay_file_read,
    .poll = relay_file_poll,
    .mmap = relay_file_mmap,
    .open = relay_file_open,
    .release = relay_file_release,
    .splice_read = relay_file_splice_read,
};
EXPORT_SYMBOL_GPL(relay_file_operations);

int relay_buf_full(struct rchan_buf *buf)
{
    size_t ready = buf->subbufs_produced - buf->subbufs_consumed;
    return ready >= buf->chan->n_subbufs ? 1 : 0;
}
EXPORT_SYMBOL_GPL(relay_buf_full);

struct rchan *relay_open(const char *base_filename, struct dentry *parent, size_t subbuf_size, size_t n_subbufs,
                         struct rchan_callbacks *cb, void *private_data)
{
    if (!subbuf_size || !n_subbufs)
        return nullptr;
    if (subbuf_size > UINT_MAX / n_subbufs)
        return nullptr;
    struct rchan *chan = (struct rchan *)kzalloc(sizeof(struct rchan), GFP_KERNEL_CTX);
    if (!chan)
        return nullptr;
    chan->version = RELAYFS_CHANNEL_VERSION;
    chan->n_subbufs = n_subbufs;
    chan->subbuf_size = subbuf_size;
    chan->alloc_size = (subbuf_size * n_subbufs + PAGE_SIZE - 1) & PAGE_MASK;
    chan->parent = parent;
    chan->private_data = private_data;
    if (base_filename) {
        chan->has_base_filename = 1;
        strlcpy(chan->base_filename, base_filename, RELAY_NAME_MAX + 1);
    }
    setup_callbacks(chan, cb);
    kref_init(&chan->kref);

    mutex_lock(&relay_channels_mutex);
    unsigned int i;
    for_each_online_cpu(i) {
        chan->buf[i] = relay_open_buf(chan, i);
        if (!chan->buf[i])
            goto free_bufs;
    }
    list_add(&chan->list, &relay_channels);
    mutex_unlock(&relay_channels_mutex);
    return chan;

free_bufs:
    for_each_possible_cpu(i) {
        if (chan->buf[i]) {
            relay_close_buf(chan->buf[i]);
            // A global channel shares buf[0]: close it once.
            if (chan->is_global)
                break;
        }
    }
    kref_put(&chan->kref, relay_destroy_channel);
    mutex_unlock(&relay_channels_mutex);
    return nullptr;
}
EXPORT_SYMBOL_GPL(relay_open);

int relay_late_setup_files(struct rchan *chan, const char *base_filename, struct dentry *parent)
{
    int err = 0;
    if (!chan || !base_filename)
        return -EINVAL;

    mutex_lock(&relay_channels_mutex);
    if (chan->has_base_filename) {
        mutex_unlock(&relay_channels_mutex);
        return -EEXIST;
    }
    strlcpy(chan->base_filename, base_filename, RELAY_NAME_MAX + 1);
    chan->has_base_filename = 1;
    chan->parent = parent;
    unsigned int i;
    // The file is made here, where sleeping is allowed; the buffer learns
    // of it on its own CPU (run in line, with interrupts disabled, when
    // that is this CPU), so no writer there sees half of the change.
    for_each_online_cpu(i) {
        if (!chan->buf[i]) {
            WARN_ONCE(1, KERN_ERR "CPU has no buffer!\n");
            err = -EINVAL;
            break;
        }
        struct dentry *dentry = relay_create_buf_file(chan, chan->buf[i], i);
        if (!dentry) {
            err = -EINVAL;
            break;
        }
        struct rchan_percpu_buf_dispatcher disp = {.buf = chan->buf[i], .dentry = dentry};
        err = smp_call_function_single((int)i, __relay_set_buf_dentry, &disp, 1);
        if (err)
            break;
    }
    mutex_unlock(&relay_channels_mutex);
    return err;
}
EXPORT_SYMBOL_GPL(relay_late_setup_files);

size_t relay_switch_subbuf(struct rchan_buf *buf, size_t length)
{
    if (length > buf->chan->subbuf_size)
        goto toobig;

    if (buf->offset != buf->chan->subbuf_size + 1) {
        buf->prev_padding = buf->chan->subbuf_size - buf->offset;
        size_t old_subbuf = buf->subbufs_produced % buf->chan->n_subbufs;
        buf->padding[old_subbuf] = buf->prev_padding;
        buf->subbufs_produced++;
        size_t grown = buf->chan->subbuf_size - buf->padding[old_subbuf];
        if (buf->dentry)
            relay_set_file_size(buf->dentry, relay_file_size(buf->dentry) + grown);
        else
            buf->early_bytes += grown;
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        if (waitqueue_active(&buf->read_wait))
            // A wake-up here could deadlock when the writer is the scheduler.
            mod_timer(&buf->timer, jiffies + 1);
    }

    {
        void *old = buf->data;
        size_t new_subbuf = buf->subbufs_produced % buf->chan->n_subbufs;
        void *next = (char *)buf->start + new_subbuf * buf->chan->subbuf_size;
        buf->offset = 0;
        if (!buf->chan->cb->subbuf_start(buf, next, old, buf->prev_padding)) {
            buf->offset = buf->chan->subbuf_size + 1;
            return 0;
        }
        buf->data = next;
        buf->padding[new_subbuf] = 0;
    }
    if (buf->offset + length > buf->chan->subbuf_size)
        goto toobig;
    return length;

toobig:
    buf->chan->last_toobig = length;
    return 0;
}
EXPORT_SYMBOL_GPL(relay_switch_subbuf);

void relay_subbufs_consumed(struct rchan *chan, unsigned int cpu, size_t subbufs_consumed)
{
    if (!chan)
        return;
    if (cpu >= RELAY_NR_CPUS || !chan->buf[cpu] || subbufs_consumed > chan->n_subbufs)
        return;
    struct rchan_buf *buf = chan->buf[cpu];
    if (subbufs_consumed > buf->subbufs_produced - buf->subbufs_consumed)
        buf->subbufs_consumed = buf->subbufs_produced;
    else
        buf->subbufs_consumed += subbufs_consumed;
}
EXPORT_SYMBOL_GPL(relay_subbufs_consumed);

void relay_close(struct rchan *chan)
{
    if (!chan)
        return;
    mutex_lock(&relay_channels_mutex);
    if (chan->is_global && chan->buf[0]) {
        relay_close_buf(chan->buf[0]);
    } else {
        unsigned int i;
        for_each_possible_cpu(i) {
            if (chan->buf[i])
                relay_close_buf(chan->buf[i]);
        }
    }
    if (chan->last_toobig)
        pr_warn("relay: one or more items not logged [item size (%zd) > sub-buffer size (%zd)]\n",
                (ssize_t)chan->last_toobig, (ssize_t)chan->subbuf_size);
    list_del(&chan->list);
    kref_put(&chan->kref, relay_destroy_channel);
    mutex_unlock(&relay_channels_mutex);
}
EXPORT_SYMBOL_GPL(relay_close);

void relay_flush(struct rchan *chan)
{
    if (!chan)
        return;
    if (chan->is_global && chan->buf[0]) {
        relay_switch_subbuf(chan->buf[0], 0);
        return;
    }
    get_online_cpus();
    mutex_lock(&relay_channels_mutex);
    unsigned int i;
    for_each_possible_cpu(i) {
        if (chan->buf[i])
            relay_on_buf_cpu(chan->buf[i], i, relay_flush_buf);
    }
    mutex_unlock(&relay_channels_mutex);
    put_online_cpus();
}
EXPORT_SYMBOL_GPL(relay_flush);

void relay_reset(struct rchan *chan)
{
    if (!chan)
        return;
    if (chan->is_global && chan->buf[0]) {
        del_timer_sync(&chan->buf[0]->timer);
        __relay_reset(chan->buf[0], 0);
        return;
    }
    get_online_cpus();
    mutex_lock(&relay_channels_mutex);
    unsigned int i;
    for_each_online_cpu(i) {
        if (!chan->buf[i])
            continue;
        del_timer_sync(&chan->buf[i]->timer);
        relay_on_buf_cpu(chan->buf[i], i, relay_reset_buf);
    }
    mutex_unlock(&relay_channels_mutex);
    put_online_cpus();
}
EXPORT_SYMBOL_GPL(relay_reset);

} // extern "C"

early_initcall(relay_init);

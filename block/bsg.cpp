// bsg character devices: one per registered request queue, shared by all
// its openers.  A version-4 header becomes a block-PC request (filtered
// like SG_IO); SG_IO waits for it, a write queues it and a later read
// returns its completed header.  Commands still out at the last close are
// waited for and their results dropped, except the first error.
#include <tovix/bio.h>
#include <tovix/blkdev.h>
#include <tovix/bsg.h>
#include <tovix/capability.h>
#include <tovix/cdev.h>
#include <tovix/device.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/idr.h>
#include <tovix/init.h>
#include <tovix/jiffies.h>
#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/poll.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/scsi_ioctl.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/sysfs.h>
#include <tovix/time.h>
#include <tovix/uaccess.h>
#include <tovix/vsprintf.h>
#include <tovix/wait.h>
#include <uapi/tovix/bsg.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/poll.h>
#include <uapi/tovix/sg.h>

namespace {

constexpr unsigned int BSG_DEFAULT_TIMEOUT = 15000;
constexpr unsigned int BSG_MIN_TIMEOUT = 1750;
constexpr unsigned long BSG_F_BLOCK = 1;

struct bsg_device {
    struct request_queue *queue;
    spinlock_t lock;
    struct list_head busy_list;
    struct list_head done_list;
    struct hlist_node dev_list;
    atomic_t ref_count;
    int queued_cmds;
    int done_cmds;
    wait_queue_head_t wq_done;
    wait_queue_head_t wq_free;
    char name[20];
    int max_queue;
    unsigned long flags;
    struct bsg_class_device *bcd;
};

struct bsg_command {
    struct bsg_device *bd;
    struct list_head list;
    struct request *rq;
    struct bio *bio;
    struct bio *bidi_bio;
    int err;
    struct sg_io_v4 hdr;
    char sense[SCSI_SENSE_BUFFERSIZE];
};

DEFINE_MUTEX(bsg_mutex);
DEFINE_IDR(bsg_minor_idr);
struct hlist_head bsg_device_list[BSG_LIST_ARRAY_SIZE];
struct class_ *bsg_class;
int bsg_major;
struct cdev bsg_cdev;
struct kmem_cache *bsg_cmd_cachep;

struct hlist_head *bsg_dev_idx_hash(int index) { return &bsg_device_list[index & (BSG_LIST_ARRAY_SIZE - 1)]; }

struct bsg_class_device *bsg_of_queue(struct request_queue *q)
{
    return q->bsg_dev ? (struct bsg_class_device *)dev_get_drvdata(q->bsg_dev) : nullptr;
}

void bsg_kref_release_function(struct kref *kref)
{
    auto *bcd = container_of(kref, struct bsg_class_device, ref);
    struct device *parent = bcd->parent;
    if (bcd->release)
        bcd->release(parent);
    put_device(parent);
    kfree(bcd);
}

void bsg_put_bcd(struct bsg_class_device *bcd) { kref_put(&bcd->ref, bsg_kref_release_function); }

void bsg_set_block(struct bsg_device *bd, struct file *file)
{
    if (file->f_flags & O_NONBLOCK)
        bd->flags &= ~(1ul << BSG_F_BLOCK);
    else
        bd->flags |= 1ul << BSG_F_BLOCK;
}

bool bsg_blocking(const struct bsg_device *bd) { return bd->flags & (1ul << BSG_F_BLOCK); }

struct bsg_command *bsg_alloc_command(struct bsg_device *bd)
{
    spin_lock_irq(&bd->lock);
    if (bd->queued_cmds >= bd->max_queue) {
        spin_unlock_irq(&bd->lock);
        return (struct bsg_command *)ERR_PTR(-EINVAL);
    }
    bd->queued_cmds++;
    spin_unlock_irq(&bd->lock);
    auto *bc = (struct bsg_command *)kmem_cache_alloc(bsg_cmd_cachep, GFP_KERNEL_CTX | GFP_ZEROED);
    if (!bc) {
        spin_lock_irq(&bd->lock);
        bd->queued_cmds--;
        spin_unlock_irq(&bd->lock);
        return (struct bsg_command *)ERR_PTR(-ENOMEM);
    }
    bc->bd = bd;
    INIT_LIST_HEAD(&bc->list);
    return bc;
}

void bsg_free_command(struct bsg_command *bc)
{
    struct bsg_device *bd = bc->bd;
    kmem_cache_free(bsg_cmd_cachep, bc);
    unsigned long flags;
    spin_lock_irqsave(&bd->lock, flags);
    bd->queued_cmds--;
    spin_unlock_irqrestore(&bd->lock, flags);
    __wake_up(&bd->wq_free, TASK_NORMAL, 0, nullptr);
}

int blk_fill_sgv4_hdr_rq(struct request_queue *q, struct request *rq, struct sg_io_v4 *hdr, fmode_t has_write_perm)
{
    if (hdr->request_len > BLK_MAX_CDB) {
        rq->cmd = (unsigned char *)kzalloc(hdr->request_len, GFP_KERNEL_CTX);
        if (!rq->cmd)
            return -ENOMEM;
    }
    if (copy_from_user(rq->cmd, (void *)(unsigned long)hdr->request, hdr->request_len))
        return -EFAULT;
    if (hdr->subprotocol == BSG_SUB_PROTOCOL_SCSI_CMD) {
        if (blk_verify_command(rq->cmd, has_write_perm))
            return -EPERM;
    } else if (!capable(CAP_SYS_RAWIO)) {
        return -EPERM;
    }
    rq->cmd_len = (unsigned short)hdr->request_len;
    rq->timeout = (unsigned int)msecs_to_jiffies(hdr->timeout);
    if (!rq->timeout)
        rq->timeout = q->sg_timeout;
    if (!rq->timeout)
        rq->timeout = BSG_DEFAULT_TIMEOUT;
    if (rq->timeout < BSG_MIN_TIMEOUT)
        rq->timeout = BSG_MIN_TIMEOUT;
    return 0;
}

void blk_free_cmd(struct request *rq)
{
    if (rq->cmd != rq->__cmd)
        kfree(rq->cmd);
    rq->cmd = rq->__cmd;
}

struct request *bsg_map_hdr(struct bsg_device *bd, struct sg_io_v4 *hdr, fmode_t has_write_perm, char *sense)
{
    struct request_queue *q = bd->queue;
    if (!q->bsg_dev)
        return (struct request *)ERR_PTR(-ENXIO);
    if (hdr->guard != 'Q' || hdr->protocol != BSG_PROTOCOL_SCSI ||
        (hdr->subprotocol != BSG_SUB_PROTOCOL_SCSI_CMD && hdr->subprotocol != BSG_SUB_PROTOCOL_SCSI_TRANSPORT))
        return (struct request *)ERR_PTR(-EINVAL);

    const int rw = hdr->dout_xfer_len ? WRITE : READ;
    struct request *rq = blk_get_request(q, rw, GFP_KERNEL_CTX);
    if (!rq)
        return (struct request *)ERR_PTR(-ENOMEM);
    blk_rq_set_block_pc(rq);

    struct request *next_rq = nullptr;
    int ret = blk_fill_sgv4_hdr_rq(q, rq, hdr, has_write_perm);
    if (ret)
        goto out;

    if (rw == WRITE && hdr->din_xfer_len) {
        if (!queue_flag_test(q, QF_BIDI)) {
            ret = -EOPNOTSUPP;
            goto out;
        }
        next_rq = blk_get_request(q, READ, GFP_KERNEL_CTX);
        if (!next_rq) {
            ret = -ENOMEM;
            goto out;
        }
        rq->next_rq = next_rq;
        next_rq->cmd_type = rq->cmd_type;
        ret = blk_rq_map_user(q, next_rq, nullptr, (void *)(unsigned long)hdr->din_xferp, hdr->din_xfer_len,
                              GFP_KERNEL_CTX);
        if (ret)
            goto out;
    }
    if (hdr->dout_xfer_len) {
        ret = blk_rq_map_user(q, rq, nullptr, (void *)(unsigned long)hdr->dout_xferp, hdr->dout_xfer_len,
                              GFP_KERNEL_CTX);
    } else if (hdr->din_xfer_len) {
        ret = blk_rq_map_user(q, rq, nullptr, (void *)(unsigned long)hdr->din_xferp, hdr->din_xfer_len,
                              GFP_KERNEL_CTX);
    }
    if (ret)
        goto out;
    rq->sense = sense;
    rq->sense_len = 0;
    return rq;
out:
    blk_free_cmd(rq);
    blk_put_request(rq);
    if (next_rq) {
        blk_rq_unmap_user(next_rq->bio);
        next_rq->bio = nullptr;
        blk_put_request(next_rq);
    }
    return (struct request *)ERR_PTR(ret);
}

int blk_complete_sgv4_hdr_rq(struct request *rq, struct sg_io_v4 *hdr, struct bio *bio, struct bio *bidi_bio)
{
    int ret = 0;
    hdr->device_status = (u32)rq->errors & 0xff;
    hdr->transport_status = ((u32)rq->errors >> 16) & 0xff;
    hdr->driver_status = ((u32)rq->errors >> 24) & 0xff;
    hdr->info = 0;
    if (hdr->device_status || hdr->transport_status || hdr->driver_status)
        hdr->info |= SG_INFO_CHECK;
    hdr->response_len = 0;
    if (rq->sense_len && hdr->response) {
        unsigned int len = hdr->max_response_len < rq->sense_len ? hdr->max_response_len : rq->sense_len;
        if (copy_to_user((void *)(unsigned long)hdr->response, rq->sense, len))
            ret = -EFAULT;
        else
            hdr->response_len = len;
    }
    if (rq->next_rq) {
        hdr->dout_resid = (s32)rq->resid_len;
        hdr->din_resid = (s32)rq->next_rq->resid_len;
        blk_rq_unmap_user(bidi_bio);
        blk_put_request(rq->next_rq);
        rq->next_rq = nullptr;
    } else if (rq_data_dir(rq) == READ) {
        hdr->din_resid = (s32)rq->resid_len;
    } else {
        hdr->dout_resid = (s32)rq->resid_len;
    }
    if (!ret && rq->errors < 0)
        ret = rq->errors;
    blk_rq_unmap_user(bio);
    blk_free_cmd(rq);
    blk_put_request(rq);
    return ret;
}

// Runs in interrupt context: the command moves to the done list.
void bsg_rq_end_io(struct request *rq, int)
{
    auto *bc = (struct bsg_command *)rq->end_io_data;
    struct bsg_device *bd = bc->bd;
    bc->hdr.duration = jiffies_to_msecs(jiffies - bc->hdr.duration);
    unsigned long flags;
    spin_lock_irqsave(&bd->lock, flags);
    list_move_tail(&bc->list, &bd->done_list);
    bd->done_cmds++;
    spin_unlock_irqrestore(&bd->lock, flags);
    __wake_up(&bd->wq_done, TASK_NORMAL, 0, nullptr);
}

void bsg_add_command(struct bsg_device *bd, struct request_queue *, struct bsg_command *bc, struct request *rq)
{
    const int at_head = (bc->hdr.flags & BSG_FLAG_Q_AT_TAIL) == 0;
    bc->rq = rq;
    bc->bio = rq->bio;
    if (rq->next_rq)
        bc->bidi_bio = rq->next_rq->bio;
    bc->hdr.duration = (u32)jiffies;
    spin_lock_irq(&bd->lock);
    list_add_tail(&bc->list, &bd->busy_list);
    spin_unlock_irq(&bd->lock);
    rq->end_io_data = bc;
    blk_execute_rq_nowait(rq->q, nullptr, rq, at_head, bsg_rq_end_io);
}

// The first completed command, or NULL.
struct bsg_command *bsg_next_done_cmd(struct bsg_device *bd)
{
    struct bsg_command *bc = nullptr;
    spin_lock_irq(&bd->lock);
    if (bd->done_cmds) {
        bc = list_first_entry(&bd->done_list, struct bsg_command, list);
        list_del(&bc->list);
        bd->done_cmds--;
    }
    spin_unlock_irq(&bd->lock);
    return bc;
}

// Waits for a completed command: an error pointer when none may come.
struct bsg_command *bsg_get_done_cmd(struct bsg_device *bd)
{
    for (;;) {
        struct bsg_command *bc = bsg_next_done_cmd(bd);
        if (bc)
            return bc;
        if (!bsg_blocking(bd))
            return (struct bsg_command *)ERR_PTR(-EAGAIN);
        wait_queue_t wait = {0, current, autoremove_wake_function, LIST_HEAD_INIT(wait.task_list)};
        long r = prepare_to_wait_event(&bd->wq_done, &wait, TASK_INTERRUPTIBLE);
        if (r) {
            finish_wait(&bd->wq_done, &wait);
            return (struct bsg_command *)ERR_PTR(-ERESTARTSYS);
        }
        if (!bd->done_cmds)
            schedule();
        finish_wait(&bd->wq_done, &wait);
    }
}

int blk_complete_sgv4_hdr_of(struct bsg_command *bc)
{
    return blk_complete_sgv4_hdr_rq(bc->rq, &bc->hdr, bc->bio, bc->bidi_bio);
}

int bsg_complete_all_commands(struct bsg_device *bd)
{
    // Every command out is waited for, then every completed one reaped.
    bd->flags |= 1ul << BSG_F_BLOCK;
    for (;;) {
        spin_lock_irq(&bd->lock);
        const bool idle = bd->queued_cmds == bd->done_cmds;
        spin_unlock_irq(&bd->lock);
        if (idle)
            break;
        wait_queue_t wait = {0, current, autoremove_wake_function, LIST_HEAD_INIT(wait.task_list)};
        prepare_to_wait(&bd->wq_done, &wait, TASK_UNINTERRUPTIBLE);
        spin_lock_irq(&bd->lock);
        const bool again = bd->queued_cmds != bd->done_cmds;
        spin_unlock_irq(&bd->lock);
        if (again)
            io_schedule();
        finish_wait(&bd->wq_done, &wait);
    }
    int ret = 0;
    struct bsg_command *bc;
    while ((bc = bsg_next_done_cmd(bd)) != nullptr) {
        int tret = blk_complete_sgv4_hdr_of(bc);
        if (!ret)
            ret = tret;
        bsg_free_command(bc);
    }
    return ret;
}

struct bsg_device *bsg_get_device(struct inode *inode, struct file *file)
{
    const int minor = (int)iminor(inode);
    mutex_lock(&bsg_mutex);
    auto *bcd = (struct bsg_class_device *)idr_find(&bsg_minor_idr, minor);
    if (!bcd) {
        mutex_unlock(&bsg_mutex);
        return (struct bsg_device *)ERR_PTR(-ENODEV);
    }
    kref_get(&bcd->ref);
    struct bsg_device *bd = nullptr;
    struct hlist_head *head = bsg_dev_idx_hash(minor);
    for (struct hlist_node *n = head->first; n; n = n->next) {
        auto *cand = container_of(n, struct bsg_device, dev_list);
        if (cand->queue == bcd->queue) {
            atomic_inc(&cand->ref_count);
            bd = cand;
            break;
        }
    }
    if (!bd) {
        struct request_queue *q = bcd->queue;
        int err = -ENXIO;
        if (blk_get_queue(q)) {
            bd = (struct bsg_device *)kzalloc(sizeof(struct bsg_device), GFP_KERNEL_CTX);
            err = -ENOMEM;
            if (!bd)
                blk_put_queue(q);
        }
        if (!bd) {
            mutex_unlock(&bsg_mutex);
            bsg_put_bcd(bcd);
            return (struct bsg_device *)ERR_PTR(err);
        }
        bd->queue = q;
        spin_lock_init(&bd->lock);
        INIT_LIST_HEAD(&bd->busy_list);
        INIT_LIST_HEAD(&bd->done_list);
        init_waitqueue_head(&bd->wq_done);
        init_waitqueue_head(&bd->wq_free);
        bd->max_queue = BSG_DEFAULT_CMDS;
        bsg_set_block(bd, file);
        atomic_set(&bd->ref_count, 1);
        bd->bcd = bcd;
        strlcpy(bd->name, dev_name(bcd->class_dev), sizeof(bd->name));
        hlist_add_head(&bd->dev_list, head);
    }
    mutex_unlock(&bsg_mutex);
    return bd;
}

int bsg_put_device(struct bsg_device *bd)
{
    struct bsg_class_device *bcd = bd->bcd;
    mutex_lock(&bsg_mutex);
    if (!atomic_dec_and_test(&bd->ref_count)) {
        mutex_unlock(&bsg_mutex);
        bsg_put_bcd(bcd);
        return 0;
    }
    hlist_del(&bd->dev_list);
    mutex_unlock(&bsg_mutex);
    int ret = bsg_complete_all_commands(bd);
    struct request_queue *q = bd->queue;
    kfree(bd);
    blk_put_queue(q);
    bsg_put_bcd(bcd);
    return ret;
}

int bsg_open(struct inode *inode, struct file *file)
{
    struct bsg_device *bd = bsg_get_device(inode, file);
    if (IS_ERR(bd))
        return (int)PTR_ERR(bd);
    file->private_data = bd;
    return 0;
}

int bsg_release(struct inode *, struct file *file)
{
    auto *bd = (struct bsg_device *)file->private_data;
    file->private_data = nullptr;
    return bsg_put_device(bd);
}

bool bsg_partial_ok(int err) { return !err || err == -ENOSPC || err == -ENODATA || err == -EAGAIN; }

ssize_t bsg_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
    auto *bd = (struct bsg_device *)file->private_data;
    bsg_set_block(bd, file);
    if (count % sizeof(struct sg_io_v4))
        return -EINVAL;
    ssize_t bytes_read = 0;
    int ret = 0;
    while (count) {
        struct bsg_command *bc = bsg_get_done_cmd(bd);
        if (IS_ERR(bc)) {
            ret = (int)PTR_ERR(bc);
            break;
        }
        ret = blk_complete_sgv4_hdr_of(bc);
        if (copy_to_user(buf, &bc->hdr, sizeof(bc->hdr)))
            ret = -EFAULT;
        bsg_free_command(bc);
        if (ret)
            break;
        buf += sizeof(struct sg_io_v4);
        bytes_read += sizeof(struct sg_io_v4);
        count -= sizeof(struct sg_io_v4);
    }
    *ppos = bytes_read;
    if (!bytes_read || !bsg_partial_ok(ret))
        bytes_read = ret;
    return bytes_read;
}

ssize_t bsg_write(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
    auto *bd = (struct bsg_device *)file->private_data;
    bsg_set_block(bd, file);
    if (count % sizeof(struct sg_io_v4)) {
        *ppos = 0;
        return -EINVAL;
    }
    const fmode_t has_write_perm = file->f_mode & FM_WRITE;
    ssize_t bytes_written = 0;
    int ret = 0;
    while (count) {
        struct bsg_command *bc = bsg_alloc_command(bd);
        if (IS_ERR(bc)) {
            ret = (int)PTR_ERR(bc);
            break;
        }
        struct request *rq;
        if (copy_from_user(&bc->hdr, buf, sizeof(bc->hdr))) {
            ret = -EFAULT;
        } else {
            rq = bsg_map_hdr(bd, &bc->hdr, has_write_perm, bc->sense);
            if (IS_ERR(rq))
                ret = (int)PTR_ERR(rq);
            else
                bsg_add_command(bd, bd->queue, bc, rq);
        }
        if (ret) {
            bsg_free_command(bc);
            break;
        }
        buf += sizeof(struct sg_io_v4);
        bytes_written += sizeof(struct sg_io_v4);
        count -= sizeof(struct sg_io_v4);
    }
    *ppos = bytes_written;
    if (!bytes_written || !bsg_partial_ok(ret))
        bytes_written = ret;
    return bytes_written;
}

unsigned int bsg_poll(struct file *file, struct poll_table_struct *wait)
{
    auto *bd = (struct bsg_device *)file->private_data;
    unsigned int mask = 0;
    poll_wait(file, &bd->wq_done, wait);
    poll_wait(file, &bd->wq_free, wait);
    spin_lock_irq(&bd->lock);
    if (!list_empty(&bd->done_list))
        mask |= POLLIN | POLLRDNORM;
    if (bd->queued_cmds < bd->max_queue)
        mask |= POLLOUT;
    spin_unlock_irq(&bd->lock);
    return mask;
}

long bsg_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    auto *bd = (struct bsg_device *)file->private_data;
    void *uarg = (void *)arg;
    switch (cmd) {
    case SG_GET_COMMAND_Q:
        return put_user(bd->max_queue, (int *)uarg);
    case SG_SET_COMMAND_Q: {
        int queue;
        if (get_user(queue, (int *)uarg))
            return -EFAULT;
        if (queue < 1)
            return -EINVAL;
        spin_lock_irq(&bd->lock);
        bd->max_queue = queue;
        spin_unlock_irq(&bd->lock);
        return 0;
    }
    case SG_GET_VERSION_NUM:
    case SCSI_IOCTL_GET_IDLUN:
    case SCSI_IOCTL_GET_BUS_NUMBER:
    case SG_SET_TIMEOUT:
    case SG_GET_TIMEOUT:
    case SG_GET_RESERVED_SIZE:
    case SG_SET_RESERVED_SIZE:
    case SG_EMULATED_HOST:
    case SCSI_IOCTL_SEND_COMMAND:
        return scsi_cmd_ioctl(bd->queue, nullptr, file->f_mode, cmd, uarg);
    case SG_IO: {
        struct sg_io_v4 hdr;
        char sense[SCSI_SENSE_BUFFERSIZE];
        if (copy_from_user(&hdr, uarg, sizeof(hdr)))
            return -EFAULT;
        struct request *rq = bsg_map_hdr(bd, &hdr, file->f_mode & FM_WRITE, sense);
        if (IS_ERR(rq))
            return PTR_ERR(rq);
        struct bio *bio = rq->bio;
        struct bio *bidi_bio = rq->next_rq ? rq->next_rq->bio : nullptr;
        const int at_head = (hdr.flags & BSG_FLAG_Q_AT_TAIL) == 0;
        blk_execute_rq(bd->queue, nullptr, rq, at_head);
        int ret = blk_complete_sgv4_hdr_rq(rq, &hdr, bio, bidi_bio);
        if (copy_to_user(uarg, &hdr, sizeof(hdr)))
            return -EFAULT;
        return ret;
    }
    default:
        return -ENOTTY;
    }
}

char *bsg_devnode(struct device *dev, umode_t *)
{
    return kasprintf(GFP_KERNEL_CTX, "bsg/%s", dev_name(dev));
}

int bsg_init(void)
{
    bsg_cmd_cachep = kmem_cache_create("bsg_cmd", sizeof(struct bsg_command), 0, 0, nullptr);
    if (!bsg_cmd_cachep) {
        pr_err("bsg: failed creating slab cache\n");
        return -ENOMEM;
    }
    for (auto &h : bsg_device_list)
        INIT_HLIST_HEAD(&h);
    bsg_class = class_create(nullptr, "bsg");
    int ret;
    dev_t devid;
    if (IS_ERR(bsg_class)) {
        ret = (int)PTR_ERR(bsg_class);
        goto destroy_kmemcache;
    }
    bsg_class->devnode = bsg_devnode;
    ret = alloc_chrdev_region(&devid, 0, BSG_MAX_DEVS, "bsg");
    if (ret)
        goto destroy_bsg_class;
    bsg_major = (int)MAJOR(devid);
    cdev_init(&bsg_cdev, &bsg_fops);
    ret = cdev_add(&bsg_cdev, MKDEV(bsg_major, 0), BSG_MAX_DEVS);
    if (ret)
        goto unregister_chrdev;
    pr_info("Block layer SCSI generic (bsg) driver version 0.4 loaded (major %d)\n", bsg_major);
    return 0;
unregister_chrdev:
    unregister_chrdev_region(MKDEV(bsg_major, 0), BSG_MAX_DEVS);
destroy_bsg_class:
    class_destroy(bsg_class);
destroy_kmemcache:
    kmem_cache_destroy(bsg_cmd_cachep);
    return ret;
}

} // namespace

device_initcall(bsg_init);

// The operation table names only the operations a bsg device has.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

extern "C" {

const struct file_operations bsg_fops = {
    .llseek = default_llseek,
    .read = bsg_read,
    .write = bsg_write,
    .poll = bsg_poll,
    .unlocked_ioctl = bsg_ioctl,
    .open = bsg_open,
    .release = bsg_release,
};

int bsg_major_number(void) { return bsg_major; }

int bsg_register_queue(struct request_queue *q, struct device *parent, const char *name,
                       void (*release)(struct device *))
{
    if (!q->request_fn && !q->mq_ops)
        return 0;
    auto *bcd = (struct bsg_class_device *)kzalloc(sizeof(struct bsg_class_device), GFP_KERNEL_CTX);
    if (!bcd)
        return -ENOMEM;
    const char *devname = name ? name : dev_name(parent);
    mutex_lock(&bsg_mutex);
    int ret = idr_alloc(&bsg_minor_idr, bcd, 0, BSG_MAX_DEVS, GFP_KERNEL_CTX);
    if (ret < 0) {
        if (ret == -ENOSPC) {
            pr_err("bsg: too many bsg devices\n");
            ret = -EINVAL;
        }
        goto unlock;
    }
    bcd->minor = ret;
    bcd->queue = q;
    bcd->parent = get_device(parent);
    bcd->release = release;
    kref_init(&bcd->ref);
    {
        struct device *class_dev =
            device_create(bsg_class, parent, MKDEV(bsg_major, bcd->minor), bcd, "%s", devname);
        if (IS_ERR(class_dev)) {
            ret = (int)PTR_ERR(class_dev);
            goto put_dev;
        }
        bcd->class_dev = class_dev;
        q->bsg_dev = class_dev;
    }
    if (q->kobj.state_in_sysfs) {
        ret = sysfs_create_link(&q->kobj, &bcd->class_dev->kobj, "bsg");
        if (ret)
            goto unregister_class_dev;
    }
    mutex_unlock(&bsg_mutex);
    return 0;

unregister_class_dev:
    device_unregister(bcd->class_dev);
    q->bsg_dev = nullptr;
put_dev:
    put_device(parent);
    idr_remove(&bsg_minor_idr, bcd->minor);
unlock:
    mutex_unlock(&bsg_mutex);
    kfree(bcd);
    return ret;
}

void bsg_unregister_queue(struct request_queue *q)
{
    struct bsg_class_device *bcd = bsg_of_queue(q);
    if (!bcd)
        return;
    mutex_lock(&bsg_mutex);
    idr_remove(&bsg_minor_idr, bcd->minor);
    if (q->kobj.state_in_sysfs)
        sysfs_remove_link(&q->kobj, "bsg");
    device_unregister(bcd->class_dev);
    bcd->class_dev = nullptr;
    q->bsg_dev = nullptr;
    kref_put(&bcd->ref, bsg_kref_release_function);
    mutex_unlock(&bsg_mutex);
}

} // extern "C"

// Dynamic POSIX clocks: the character device's file operations and the
// clock and timer calls of negative clock ids, each handed to the driver
// with the clock's rwsem read-held.  Unregistering takes it for writing
// and marks the clock a zombie, so no driver operation starts afterwards
// (but release on a file still open); the record goes back to the driver
// through its `release` when the last reference (registration or open
// file) is dropped.
#include <tovix/bug.h>
#include <tovix/cdev.h>
#include <tovix/errno.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/kernel.h>
#include <tovix/posix-clock.h>
#include <tovix/posix-timers.h>
#include <tovix/rwsem.h>
#include <uapi/tovix/poll.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// The clock with its rwsem read-held, or null once it is gone.
struct posix_clock *get_posix_clock(struct file *fp)
{
    auto *clk = static_cast<struct posix_clock *>(fp->private_data);
    down_read(&clk->rwsem);
    if (clk->zombie) {
        up_read(&clk->rwsem);
        return nullptr;
    }
    return clk;
}

void put_posix_clock(struct posix_clock *clk) { up_read(&clk->rwsem); }

void delete_clock(struct kref *kref)
{
    struct posix_clock *clk = container_of(kref, struct posix_clock, kref);
    if (clk->release)
        clk->release(clk);
}

ssize_t posix_clock_read(struct file *fp, char *buf, size_t count, loff_t *)
{
    struct posix_clock *clk = get_posix_clock(fp);
    if (!clk)
        return -ENODEV;
    ssize_t err = -EINVAL;
    if (clk->ops.read)
        err = clk->ops.read(clk, fp->f_flags, buf, count);
    put_posix_clock(clk);
    return err;
}

// A gone clock reports an error and a hang-up: the descriptor is dead.
unsigned int posix_clock_poll(struct file *fp, struct poll_table_struct *wait)
{
    struct posix_clock *clk = get_posix_clock(fp);
    if (!clk)
        return POLLERR | POLLHUP;
    unsigned int result = 0;
    if (clk->ops.poll)
        result = clk->ops.poll(clk, fp, wait);
    put_posix_clock(clk);
    return result;
}

long posix_clock_ioctl(struct file *fp, unsigned int cmd, unsigned long arg)
{
    struct posix_clock *clk = get_posix_clock(fp);
    if (!clk)
        return -ENODEV;
    long err = -ENOTTY;
    if (clk->ops.ioctl)
        err = clk->ops.ioctl(clk, cmd, arg);
    put_posix_clock(clk);
    return err;
}

int posix_clock_mmap(struct file *fp, struct vm_area_struct *vma)
{
    struct posix_clock *clk = get_posix_clock(fp);
    if (!clk)
        return -ENODEV;
    int err = -ENODEV;
    if (clk->ops.mmap)
        err = clk->ops.mmap(clk, vma);
    put_posix_clock(clk);
    return err;
}

int posix_clock_fasync(int fd, struct file *fp, int on)
{
    struct posix_clock *clk = get_posix_clock(fp);
    if (!clk)
        return -ENODEV;
    int err = 0;
    if (clk->ops.fasync)
        err = clk->ops.fasync(clk, fd, fp, on);
    put_posix_clock(clk);
    return err;
}

int posix_clock_open(struct inode *inode, struct file *fp)
{
    struct posix_clock *clk = container_of(inode->i_cdev, struct posix_clock, cdev);
    down_read(&clk->rwsem);
    int err = -ENODEV;
    if (!clk->zombie) {
        err = clk->ops.open ? clk->ops.open(clk, fp->f_mode) : 0;
        if (!err) {
            WARN_ON_ONCE(!kref_get_unless_zero(&clk->kref));
            fp->private_data = clk;
        }
    }
    up_read(&clk->rwsem);
    return err;
}

int posix_clock_release(struct inode *, struct file *fp)
{
    auto *clk = static_cast<struct posix_clock *>(fp->private_data);
    int err = 0;
    if (clk->ops.release)
        err = clk->ops.release(clk);
    kref_put(&clk->kref, delete_clock);
    fp->private_data = nullptr;
    return err;
}

const struct file_operations posix_clock_file_operations = {
    .owner = nullptr,
    .llseek = no_llseek,
    .read = posix_clock_read,
    .poll = posix_clock_poll,
    .unlocked_ioctl = posix_clock_ioctl,
    .mmap = posix_clock_mmap,
    .open = posix_clock_open,
    .release = posix_clock_release,
    .fasync = posix_clock_fasync,
};

// The handle of one call: the file (referenced) and its clock (rwsem
// read-held).
struct posix_clock_desc {
    struct file *fp;
    struct posix_clock *clk;
};

int get_clock_desc(const clockid_t id, struct posix_clock_desc *cd)
{
    struct file *fp = fget((unsigned int)clockid_to_fd(id));
    if (!fp)
        return -EINVAL;
    if (fp->f_op->open != posix_clock_open || !fp->private_data) {
        fput(fp);
        return -EINVAL;
    }
    cd->fp = fp;
    cd->clk = get_posix_clock(fp);
    if (!cd->clk) {
        fput(fp);
        return -ENODEV;
    }
    return 0;
}

void put_clock_desc(struct posix_clock_desc *cd)
{
    put_posix_clock(cd->clk);
    fput(cd->fp);
}

int pc_clock_adjtime(clockid_t id, struct timex *tx)
{
    struct posix_clock_desc cd;
    int err = get_clock_desc(id, &cd);
    if (err)
        return err;
    if (!(cd.fp->f_mode & FM_WRITE))
        err = -EACCES;
    else
        err = cd.clk->ops.clock_adjtime ? cd.clk->ops.clock_adjtime(cd.clk, tx) : -EOPNOTSUPP;
    put_clock_desc(&cd);
    return err;
}

int pc_clock_gettime(clockid_t id, struct timespec *ts)
{
    struct posix_clock_desc cd;
    int err = get_clock_desc(id, &cd);
    if (err)
        return err;
    err = cd.clk->ops.clock_gettime ? cd.clk->ops.clock_gettime(cd.clk, ts) : -EOPNOTSUPP;
    put_clock_desc(&cd);
    return err;
}

int pc_clock_getres(clockid_t id, struct timespec *ts)
{
    struct posix_clock_desc cd;
    int err = get_clock_desc(id, &cd);
    if (err)
        return err;
    err = cd.clk->ops.clock_getres ? cd.clk->ops.clock_getres(cd.clk, ts) : -EOPNOTSUPP;
    put_clock_desc(&cd);
    return err;
}

int pc_clock_settime(clockid_t id, const struct timespec *ts)
{
    struct posix_clock_desc cd;
    int err = get_clock_desc(id, &cd);
    if (err)
        return err;
    if (!(cd.fp->f_mode & FM_WRITE))
        err = -EACCES;
    else
        err = cd.clk->ops.clock_settime ? cd.clk->ops.clock_settime(cd.clk, ts) : -EOPNOTSUPP;
    put_clock_desc(&cd);
    return err;
}

int pc_timer_create(struct k_itimer *kit)
{
    struct posix_clock_desc cd;
    int err = get_clock_desc(kit->it_clock, &cd);
    if (err)
        return err;
    err = cd.clk->ops.timer_create ? cd.clk->ops.timer_create(cd.clk, kit) : -EOPNOTSUPP;
    put_clock_desc(&cd);
    return err;
}

int pc_timer_delete(struct k_itimer *kit)
{
    struct posix_clock_desc cd;
    int err = get_clock_desc(kit->it_clock, &cd);
    if (err)
        return err;
    err = cd.clk->ops.timer_delete ? cd.clk->ops.timer_delete(cd.clk, kit) : -EOPNOTSUPP;
    put_clock_desc(&cd);
    return err;
}

void pc_timer_gettime(struct k_itimer *kit, struct itimerspec *ts)
{
    struct posix_clock_desc cd;
    if (get_clock_desc(kit->it_clock, &cd))
        return;
    if (cd.clk->ops.timer_gettime)
        cd.clk->ops.timer_gettime(cd.clk, kit, ts);
    put_clock_desc(&cd);
}

int pc_timer_settime(struct k_itimer *kit, int flags, struct itimerspec *ts, struct itimerspec *old)
{
    struct posix_clock_desc cd;
    int err = get_clock_desc(kit->it_clock, &cd);
    if (err)
        return err;
    err = cd.clk->ops.timer_settime ? cd.clk->ops.timer_settime(cd.clk, kit, flags, ts, old) : -EOPNOTSUPP;
    put_clock_desc(&cd);
    return err;
}

} // namespace

extern "C" {

struct k_clock clock_posix_dynamic = {
    .clock_getres = pc_clock_getres,
    .clock_set = pc_clock_settime,
    .clock_get = pc_clock_gettime,
    .clock_adj = pc_clock_adjtime,
    .timer_create = pc_timer_create,
    .nsleep = nullptr,
    .nsleep_restart = nullptr,
    .timer_set = pc_timer_settime,
    .timer_del = pc_timer_delete,
    .timer_get = pc_timer_gettime,
};

int posix_clock_register(struct posix_clock *clk, dev_t devid)
{
    kref_init(&clk->kref);
    init_rwsem(&clk->rwsem);
    cdev_init(&clk->cdev, &posix_clock_file_operations);
    clk->cdev.owner = clk->ops.owner;
    return cdev_add(&clk->cdev, devid, 1);
}

void posix_clock_unregister(struct posix_clock *clk)
{
    cdev_del(&clk->cdev);
    down_write(&clk->rwsem);
    clk->zombie = true;
    up_write(&clk->rwsem);
    kref_put(&clk->kref, delete_clock);
}

} // extern "C"

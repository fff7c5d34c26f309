// The terminal core: the driver registry and device nodes, the life of a
// terminal object (creation at first open, release through a work item at
// its last reference), open, release and hangup, the controlling terminal
// and job control, the file operations that hand user data to the line
// discipline, the generic ioctls, the secure attention key, and the
// start-up of /dev/tty and /dev/console.
//
// Lock order (outer first): tty_mutex, the terminal lock, ldisc_sem
// written, termios_rwsem, ctrl_lock.  tty_files_lock and ctrl_lock are
// innermost; a task's siglock is taken outside ctrl_lock.
#include <tovix/tty.h>
#include <tovix/tty_driver.h>

#include <tovix/bitops.h>
#include <tovix/bug.h>
#include <tovix/capability.h>
#include <tovix/cdev.h>
#include <tovix/console.h>
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/err.h>
#include <tovix/fdtable.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/kdev_t.h>
#include <tovix/not_built.h>
#include <tovix/panic.h>
#include <tovix/pid.h>
#include <tovix/printk.h>
#include <tovix/proc_fs.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/sched_task.h>
#include <tovix/signal.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/sysfs.h>
#include <tovix/timekeeping.h>
#include <tovix/timer.h>
#include <tovix/uaccess.h>
#include <tovix/vsprintf.h>
#include <tovix/vt_kern.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/ioctls.h>
#include <uapi/tovix/serial.h>

#include "tty_internal.h"

extern "C" {

struct ktermios tty_std_termios = {{
    .c_iflag = ICRNL | IXON,
    .c_oflag = OPOST | ONLCR,
    .c_cflag = B38400 | CS8 | CREAD | HUPCL,
    .c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN,
    .c_line = N_TTY,
    .c_cc = {0x03, 0x1c, 0x7f, 0x15, 0x04, 0x00, 0x01, 0x00, 0x11, 0x13, 0x1a, 0x00, 0x12, 0x0f, 0x17, 0x16, 0x00,
             0x00, 0x00},
    .c_ispeed = 38400,
    .c_ospeed = 38400,
}};

LIST_HEAD(tty_drivers);
DEFINE_MUTEX(tty_mutex);
DEFINE_SPINLOCK(tty_files_lock);
struct class_ *tty_class;

} // extern "C"

namespace {

constexpr int TTY_PARANOIA_CHECK = 1;
constexpr int TTY_BUFFER_CHUNK = 2048;

// The class device of /dev/console, for the "active" attribute.
struct device *consdev;

// Console output redirected to another terminal's file (TTY_REDIRECT_CONSOLE).
DEFINE_SPINLOCK(redirect_lock);
struct file *redirect;

struct cdev tty_cdev, console_cdev;

ssize_t tty_read(struct file *, char __user *, size_t, loff_t *);
ssize_t tty_write(struct file *, const char __user *, size_t, loff_t *);
unsigned int tty_poll(struct file *, struct poll_table_struct *);
int tty_fasync(int fd, struct file *filp, int on);
ssize_t redirected_tty_write(struct file *, const char __user *, size_t, loff_t *);
void release_tty_work(struct work_struct *work);
void do_tty_hangup(struct work_struct *work);
void do_SAK_work(struct work_struct *work);
int __tty_fasync(int fd, struct file *filp, int on);

// The terminal file operations; the console's differ only in writing
// through the redirect.
constexpr struct file_operations make_tty_fops(ssize_t (*write)(struct file *, const char __user *, size_t, loff_t *))
{
    struct file_operations f{};
    f.llseek = no_llseek;
    f.read = tty_read;
    f.write = write;
    f.poll = tty_poll;
    f.unlocked_ioctl = tty_ioctl;
    f.open = tty_open;
    f.release = tty_release;
    f.fasync = tty_fasync;
    return f;
}

constinit const struct file_operations tty_fops = make_tty_fops(tty_write);
constinit const struct file_operations console_fops = make_tty_fops(redirected_tty_write);

// ---- hung-up files

ssize_t hung_up_tty_read(struct file *, char __user *, size_t, loff_t *) { return 0; }

ssize_t hung_up_tty_write(struct file *, const char __user *, size_t, loff_t *) { return -EIO; }

unsigned int hung_up_tty_poll(struct file *, struct poll_table_struct *)
{
    return POLLIN | POLLOUT | POLLERR | POLLHUP | POLLRDNORM | POLLWRNORM;
}

long hung_up_tty_ioctl(struct file *, unsigned int cmd, unsigned long)
{
    return cmd == TTY_SET_PGRP ? -ENOTTY : -EIO;
}

constexpr struct file_operations make_hung_up_tty_fops()
{
    struct file_operations f{};
    f.llseek = no_llseek;
    f.read = hung_up_tty_read;
    f.write = hung_up_tty_write;
    f.poll = hung_up_tty_poll;
    f.unlocked_ioctl = hung_up_tty_ioctl;
    f.compat_ioctl = hung_up_tty_ioctl;
    f.release = tty_release;
    return f;
}

constinit const struct file_operations hung_up_tty_fops = make_hung_up_tty_fops();

// ---- per-file records (the pty driver's /dev/ptmx open makes its own)

} // namespace

extern "C" {

int tty_alloc_file(struct file *file)
{
    struct tty_file_private *priv = (struct tty_file_private *)kmalloc(sizeof(*priv), GFP_KERNEL_CTX);
    if (!priv)
        return -ENOMEM;
    file->private_data = priv;
    return 0;
}

void tty_add_file(struct tty_struct *tty, struct file *file)
{
    struct tty_file_private *priv = (struct tty_file_private *)file->private_data;
    priv->tty = tty;
    priv->file = file;
    spin_lock(&tty_files_lock);
    list_add(&priv->list, &tty->tty_files);
    spin_unlock(&tty_files_lock);
}

void tty_free_file(struct file *file)
{
    kfree(file->private_data);
    file->private_data = nullptr;
}

void tty_del_file(struct file *file)
{
    struct tty_file_private *priv = (struct tty_file_private *)file->private_data;
    spin_lock(&tty_files_lock);
    list_del(&priv->list);
    spin_unlock(&tty_files_lock);
    tty_free_file(file);
}

} // extern "C"

namespace {

int check_tty_count(struct tty_struct *tty, const char *routine)
{
    struct list_head *p;
    int count = 0;
    spin_lock(&tty_files_lock);
    list_for_each(p, &tty->tty_files) {
        count++;
    }
    spin_unlock(&tty_files_lock);
    if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_SLAVE && tty->link &&
        tty->link->count)
        count++;
    if (tty->count != count) {
        pr_warn("Warning: dev (%s) tty->count(%d) != #fd's(%d) in %s\n", tty->name, tty->count, count, routine);
        return count;
    }
    return 0;
}

// Reads and writes move the inode's times only in steps of 8 seconds, so
// a busy terminal does not dirty its inode on every call.
void tty_update_time(struct timespec *time)
{
    long sec = (long)get_seconds();
    sec -= sec & 7;
    if (sec > time->tv_sec)
        time->tv_sec = sec;
}

// ---- driver lookup

struct tty_driver *get_tty_driver(dev_t device, int *index)
{
    struct tty_driver *p;
    list_for_each_entry(p, &tty_drivers, tty_drivers) {
        dev_t base = MKDEV(p->major, p->minor_start);
        if (device < base || device >= base + p->num)
            continue;
        *index = (int)(device - base);
        return tty_driver_kref_get(p);
    }
    return nullptr;
}

void pty_line_name(struct tty_driver *driver, int index, char *p)
{
    static const char ptychar[] = "pqrstuvwxyzabcde";
    int i = index + driver->name_base;
    sprintf(p, "%s%c%x", driver->subtype == PTY_TYPE_SLAVE ? "tty" : driver->name, ptychar[(i >> 4) & 0xf],
            i & 0xf);
}

// ---- terminal release

void release_tty_work(struct work_struct *work)
{
    struct tty_struct *tty = container_of(work, struct tty_struct, hangup_work);
    struct tty_driver *driver = tty->driver;

    if (tty->ops->cleanup)
        tty->ops->cleanup(tty);
    tty->magic = 0;
    tty_driver_kref_put(driver);

    spin_lock(&tty_files_lock);
    list_del_init(&tty->tty_files);
    spin_unlock(&tty_files_lock);

    put_pid(tty->pgrp);
    put_pid(tty->session);
    // A terminal whose first open failed never reached the final close
    // that puts its discipline back.
    tty_ldisc_deinit(tty);
    free_tty_struct(tty);
}

void queue_release_one_tty(struct kref *kref)
{
    struct tty_struct *tty = container_of(kref, struct tty_struct, kref);
    // The last reference may go in a context that holds locks the release
    // takes: it is never done in place.
    INIT_WORK(&tty->hangup_work, release_tty_work);
    schedule_work(&tty->hangup_work);
}

// ---- hangup

void __tty_hangup(struct tty_struct *tty, int exit_session)
{
    struct file *cons_filp = nullptr;
    struct file *filp, *f = nullptr;
    struct tty_file_private *priv;
    int closecount = 0, n;
    int refs;

    if (!tty)
        return;

    spin_lock(&redirect_lock);
    if (redirect && file_tty(redirect) == tty) {
        f = redirect;
        redirect = nullptr;
    }
    spin_unlock(&redirect_lock);

    tty_lock(tty);

    if (test_bit(TTY_HUPPED, &tty->flags)) {
        tty_unlock(tty);
        if (f)
            fput(f);
        return;
    }

    // Opens and discipline switches are refused until the hangup is done.
    set_bit(TTY_HUPPING, &tty->flags);
    check_tty_count(tty, "tty_hangup");

    spin_lock(&tty_files_lock);
    list_for_each_entry(priv, &tty->tty_files, list) {
        filp = priv->file;
        if (filp->f_op->write == redirected_tty_write)
            cons_filp = filp;
        if (filp->f_op->write != tty_write)
            continue;
        closecount++;
        __tty_fasync(-1, filp, 0);
        filp->f_op = &hung_up_tty_fops;
    }
    spin_unlock(&tty_files_lock);

    refs = tty_signal_session_leader(tty, exit_session);
    // Each task whose controlling terminal was cleared held a reference.
    while (refs--)
        tty_kref_put(tty);

    tty_ldisc_hangup(tty);

    spin_lock_irq(&tty->ctrl_lock);
    clear_bit(TTY_THROTTLED, &tty->flags);
    clear_bit(TTY_DO_WRITE_WAKEUP, &tty->flags);
    put_pid(tty->session);
    put_pid(tty->pgrp);
    tty->session = nullptr;
    tty->pgrp = nullptr;
    tty->ctrl_status = 0;
    spin_unlock_irq(&tty->ctrl_lock);

    // A console file stays open on the terminal: the driver hears one
    // close per ordinary file instead of a hangup.
    if (cons_filp) {
        if (tty->ops->close)
            for (n = 0; n < closecount; n++)
                tty->ops->close(tty, cons_filp);
    } else if (tty->ops->hangup) {
        tty->ops->hangup(tty);
    }

    set_bit(TTY_HUPPED, &tty->flags);
    clear_bit(TTY_HUPPING, &tty->flags);
    tty_unlock(tty);

    if (f)
        fput(f);
}

void do_tty_hangup(struct work_struct *work)
{
    struct tty_struct *tty = container_of(work, struct tty_struct, hangup_work);
    __tty_hangup(tty, 0);
}

// ---- secure attention key

int this_tty(const void *t, struct file *file, unsigned fd)
{
    if (likely(file->f_op->read != tty_read))
        return 0;
    return file_tty(file) != t ? 0 : (int)fd + 1;
}

void do_SAK_work(struct work_struct *work)
{
    struct tty_struct *tty = container_of(work, struct tty_struct, SAK_work);
    __do_SAK(tty);
}

// ---- open

struct tty_struct *tty_open_current_tty(dev_t device, struct file *filp)
{
    if (device != MKDEV(5, 0))
        return nullptr;
    struct tty_struct *tty = get_current_tty();
    if (!tty)
        return (struct tty_struct *)ERR_PTR(-ENXIO);
    filp->f_flags |= O_NONBLOCK; // don't let /dev/tty block
    // tty_mutex keeps the terminal alive.
    tty_kref_put(tty);
    return tty;
}

struct tty_driver *tty_lookup_driver(dev_t device, struct file *filp, int *noctty, int *index)
{
    struct tty_driver *driver;
    switch (device) {
    case MKDEV(4, 0):
        // The foreground virtual console, whichever it is at open time.
        if (!console_driver)
            return (struct tty_driver *)ERR_PTR(-ENODEV);
        driver = tty_driver_kref_get(console_driver);
        *index = fg_console;
        break;
    case MKDEV(5, 1): {
        struct tty_driver *console_driver = console_device(index);
        if (console_driver) {
            driver = tty_driver_kref_get(console_driver);
            if (driver) {
                filp->f_flags |= O_NONBLOCK;
                *noctty = 1;
                break;
            }
        }
        return (struct tty_driver *)ERR_PTR(-ENODEV);
    }
    default:
        driver = get_tty_driver(device, index);
        if (!driver)
            return (struct tty_driver *)ERR_PTR(-ENODEV);
        break;
    }
    return driver;
}

struct tty_struct *tty_driver_lookup_tty(struct tty_driver *driver, struct inode *inode, int idx)
{
    if (driver->ops->lookup)
        return driver->ops->lookup(driver, inode, idx);
    return driver->ttys[idx];
}

int tty_driver_install_tty(struct tty_driver *driver, struct tty_struct *tty)
{
    return driver->ops->install ? driver->ops->install(driver, tty) : tty_standard_install(driver, tty);
}

// Another open of a terminal that exists.  Terminal lock held.
int tty_reopen(struct tty_struct *tty)
{
    struct tty_driver *driver = tty->driver;

    if (test_bit(TTY_CLOSING, &tty->flags) || test_bit(TTY_HUPPING, &tty->flags))
        return -EIO;

    if (driver->type == TTY_DRIVER_TYPE_PTY && driver->subtype == PTY_TYPE_MASTER) {
        // Only one open of a master at a time.
        if (tty->count)
            return -EIO;
        tty->link->count++;
    }
    // A failed hangup or switch left no discipline: N_TTY comes back now,
    // or the open fails.
    if (!tty->ldisc) {
        int r = tty_ldisc_reinstall(tty);
        if (r) {
            if (driver->type == TTY_DRIVER_TYPE_PTY && driver->subtype == PTY_TYPE_MASTER)
                tty->link->count--;
            return r;
        }
    }
    tty->count++;
    return 0;
}

// ---- job control ioctls

int tiocsctty(struct tty_struct *tty, int arg)
{
    int ret = 0;
    if (current->signal->leader && (task_session(current) == tty->session))
        return ret;

    mutex_lock(&tty_mutex);
    // The caller must be a session leader without a controlling terminal.
    if (!current->signal->leader || current->signal->tty) {
        ret = -EPERM;
        goto unlock;
    }

    if (tty->session) {
        // This terminal is some other session's: only a privileged caller
        // asking for it may steal it.
        if (arg == 1 && capable(CAP_SYS_ADMIN)) {
            read_lock(&tasklist_lock);
            session_clear_tty(tty->session);
            read_unlock(&tasklist_lock);
        } else {
            ret = -EPERM;
            goto unlock;
        }
    }
    spin_lock_irq(&current->sighand->siglock);
    __proc_set_tty(current, tty);
    spin_unlock_irq(&current->sighand->siglock);
unlock:
    mutex_unlock(&tty_mutex);
    return ret;
}

int tiocgpgrp(struct tty_struct *tty, struct tty_struct *real_tty, pid_t __user *p)
{
    // A master may ask; anybody else only of its own terminal.
    if (tty == real_tty && current->signal->tty != real_tty)
        return -ENOTTY;
    struct pid *pid = tty_get_pgrp(real_tty);
    int ret = put_user((pid_t)pid_vnr(pid), p);
    put_pid(pid);
    return ret;
}

int tiocspgrp(struct tty_struct *tty, struct tty_struct *real_tty, pid_t __user *p)
{
    struct pid *pgrp;
    pid_t pgrp_nr;
    int retval = tty_check_change(real_tty);

    if (retval == -EIO)
        return -ENOTTY;
    if (retval)
        return retval;
    if (!current->signal->tty || (current->signal->tty != real_tty) ||
        (real_tty->session != task_session(current)))
        return -ENOTTY;
    if (get_user(pgrp_nr, p))
        return -EFAULT;
    if (pgrp_nr < 0)
        return -EINVAL;
    rcu_read_lock();
    pgrp = find_vpid(pgrp_nr);
    retval = -ESRCH;
    if (!pgrp)
        goto out_unlock;
    retval = -EPERM;
    if (session_of_pgrp(pgrp) != task_session(current))
        goto out_unlock;
    retval = 0;
    spin_lock_irq(&real_tty->ctrl_lock);
    put_pid(real_tty->pgrp);
    real_tty->pgrp = get_pid(pgrp);
    spin_unlock_irq(&real_tty->ctrl_lock);
out_unlock:
    rcu_read_unlock();
    (void)tty;
    return retval;
}

int tiocgsid(struct tty_struct *tty, struct tty_struct *real_tty, pid_t __user *p)
{
    if (tty == real_tty && current->signal->tty != real_tty)
        return -ENOTTY;
    if (!real_tty->session)
        return -ENOTTY;
    return put_user((pid_t)pid_vnr(real_tty->session), p);
}

// ---- other ioctls

int tiocsti(struct tty_struct *tty, char __user *p)
{
    char ch, mbz = 0;
    struct tty_ldisc *ld;

    if ((current->signal->tty != tty) && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (get_user(ch, p))
        return -EFAULT;
    tty_audit_tiocsti(tty, ch);
    ld = tty_ldisc_ref_wait(tty);
    if (!ld)
        return -EIO;
    if (ld->ops->receive_buf)
        ld->ops->receive_buf(tty, (const unsigned char *)&ch, &mbz, 1);
    else if (ld->ops->receive_buf2)
        ld->ops->receive_buf2(tty, (const unsigned char *)&ch, &mbz, 1);
    tty_ldisc_deref(ld);
    return 0;
}

int tiocgwinsz(struct tty_struct *tty, struct winsize __user *arg)
{
    mutex_lock(&tty->winsize_mutex);
    int err = copy_to_user(arg, &tty->winsize, sizeof(*arg)) ? -EFAULT : 0;
    mutex_unlock(&tty->winsize_mutex);
    return err;
}

int tiocswinsz(struct tty_struct *tty, struct winsize __user *arg)
{
    struct winsize tmp_ws;
    if (copy_from_user(&tmp_ws, arg, sizeof(*arg)))
        return -EFAULT;
    if (tty->ops->resize)
        return tty->ops->resize(tty, &tmp_ws);
    return tty_do_resize(tty, &tmp_ws);
}

int tioccons(struct file *file)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (file->f_op->write == redirected_tty_write) {
        struct file *f;
        spin_lock(&redirect_lock);
        f = redirect;
        redirect = nullptr;
        spin_unlock(&redirect_lock);
        if (f)
            fput(f);
        return 0;
    }
    spin_lock(&redirect_lock);
    if (redirect) {
        spin_unlock(&redirect_lock);
        return -EBUSY;
    }
    redirect = get_file(file);
    spin_unlock(&redirect_lock);
    return 0;
}

int fionbio(struct file *file, int __user *p)
{
    int nonblock;
    if (get_user(nonblock, p))
        return -EFAULT;
    spin_lock(&file->f_lock);
    if (nonblock)
        file->f_flags |= O_NONBLOCK;
    else
        file->f_flags &= ~O_NONBLOCK;
    spin_unlock(&file->f_lock);
    return 0;
}

int tiocsetd(struct tty_struct *tty, int __user *p)
{
    int ldisc;
    if (get_user(ldisc, p))
        return -EFAULT;
    return tty_set_ldisc(tty, ldisc);
}

int tiocgetd(struct tty_struct *tty, int __user *p)
{
    struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
    if (!ld)
        return -EIO;
    int ret = put_user(ld->ops->num, p);
    tty_ldisc_deref(ld);
    return ret;
}

int send_break(struct tty_struct *tty, unsigned int duration)
{
    int retval;
    if (tty->ops->break_ctl == nullptr)
        return 0;
    if (tty->driver->flags & TTY_DRIVER_HARDWARE_BREAK)
        return tty->ops->break_ctl(tty, (int)duration);

    if (tty_write_lock(tty, 0) < 0)
        return -EINTR;
    retval = tty->ops->break_ctl(tty, -1);
    if (retval)
        goto out;
    if (!signal_pending(current))
        msleep_interruptible(duration);
    retval = tty->ops->break_ctl(tty, 0);
out:
    tty_write_unlock(tty);
    if (signal_pending(current))
        retval = -EINTR;
    return retval;
}

int tty_tiocmget(struct tty_struct *tty, int __user *p)
{
    int retval = -EINVAL;
    if (tty->ops->tiocmget) {
        retval = tty->ops->tiocmget(tty);
        if (retval >= 0)
            retval = put_user(retval, p);
    }
    return retval;
}

int tty_tiocmset(struct tty_struct *tty, unsigned int cmd, unsigned __user *p)
{
    unsigned int set, clear, val;
    if (tty->ops->tiocmset == nullptr)
        return -EINVAL;
    if (get_user(val, p))
        return -EFAULT;
    set = clear = 0;
    switch (cmd) {
    case TTY_SET_MODEM_BITS:
        set = val;
        break;
    case TTY_CLEAR_MODEM_BITS:
        clear = val;
        break;
    case TTY_SET_MODEM:
        set = val;
        clear = ~val;
        break;
    }
    constexpr unsigned int mask = TIOCM_DTR | TIOCM_RTS | TIOCM_OUT1 | TIOCM_OUT2 | TIOCM_LOOP;
    set &= mask;
    clear &= mask;
    return tty->ops->tiocmset(tty, set, clear);
}

int tty_tiocgicount(struct tty_struct *tty, void __user *arg)
{
    int retval = -EINVAL;
    struct serial_icounter_struct icount;
    memset(&icount, 0, sizeof(icount));
    if (tty->ops->get_icount)
        retval = tty->ops->get_icount(tty, &icount);
    if (retval != 0)
        return retval;
    if (copy_to_user(arg, &icount, sizeof(icount)))
        return -EFAULT;
    return 0;
}

// ---- device nodes

char *tty_devnode(struct device *dev, umode_t *mode)
{
    if (!mode)
        return nullptr;
    if (dev->devt == MKDEV(5, 0) || dev->devt == MKDEV(5, 2))
        *mode = 0666;
    return nullptr;
}

int tty_class_init(void)
{
    struct class_ *cls = __class_create(nullptr, "tty", nullptr);
    if (IS_ERR(cls))
        return (int)PTR_ERR(cls);
    tty_class = cls;
    tty_class->devnode = tty_devnode;
    return 0;
}
postcore_initcall(tty_class_init);

int dev_match_devt(struct device *dev, const void *data)
{
    const dev_t *devt = (const dev_t *)data;
    return dev->devt == *devt;
}

struct device *tty_get_device(struct tty_struct *tty)
{
    dev_t devt = tty_devnum(tty);
    return class_find_device(tty_class, nullptr, &devt, dev_match_devt);
}

void tty_device_create_release(struct device *dev) { kfree(dev); }

// A zeroed array of n elements; null when its size would overflow.
void *tty_calloc(size_t n, size_t size, gfp_t flags)
{
    if (size && n > (size_t)-1 / size)
        return nullptr;
    return kzalloc(n * size, flags);
}

#define for_each_console_entry(con) for (con = console_drivers; con != nullptr; con = con->next)

int tty_cdev_add(struct tty_driver *driver, dev_t dev, unsigned int index, unsigned int count)
{
    cdev_init(&driver->cdevs[index], &tty_fops);
    driver->cdevs[index].owner = driver->owner;
    return cdev_add(&driver->cdevs[index], dev, count);
}

void destruct_tty_driver(struct kref *kref)
{
    struct tty_driver *driver = container_of(kref, struct tty_driver, kref);
    int i;
    struct ktermios *tp;

    if (driver->flags & TTY_DRIVER_INSTALLED) {
        for (i = 0; i < (int)driver->num; i++) {
            tp = driver->termios[i];
            if (tp) {
                driver->termios[i] = nullptr;
                kfree(tp);
            }
            if (!(driver->flags & TTY_DRIVER_DYNAMIC_DEV))
                tty_unregister_device(driver, i);
        }
        proc_tty_unregister_driver(driver);
        if (driver->flags & TTY_DRIVER_DYNAMIC_ALLOC)
            cdev_del(&driver->cdevs[0]);
    }
    kfree(driver->cdevs);
    kfree(driver->ports);
    kfree(driver->termios);
    kfree(driver->ttys);
    kfree(driver);
}

struct device_attribute dev_attr_active = {{"active", 0444}, show_cons_active, nullptr};

void tty_console_notify(void)
{
    if (consdev)
        sysfs_notify(&consdev->kobj, nullptr, "active");
}

// A packet-mode reader on the other side learns that output stopped or
// started: `now` replaces `before` in its status.  Called under ctrl_lock.
void report_flow_to_packet_reader(struct tty_struct *tty, unsigned char now, unsigned char before)
{
    if (tty->link && tty->link->packet) {
        tty->ctrl_status &= ~before;
        tty->ctrl_status |= now;
        tty_wake_key(&tty->link->read_wait, POLLIN);
    }
}

} // namespace

extern "C" {

// ---- objects

int tty_paranoia_check(struct tty_struct *tty, struct inode *inode, const char *routine)
{
    if (!TTY_PARANOIA_CHECK)
        return 0;
    if (!tty) {
        pr_warn("null TTY for (%d:%d) in %s\n", imajor(inode), iminor(inode), routine);
        return 1;
    }
    if (tty->magic != TTY_MAGIC) {
        pr_warn("bad magic number for tty struct (%d:%d) in %s\n", imajor(inode), iminor(inode), routine);
        return 1;
    }
    return 0;
}

const char *tty_name(const struct tty_struct *tty, char *buf)
{
    if (!tty)
        strcpy(buf, "NULL tty");
    else
        strcpy(buf, tty->name);
    return buf;
}

struct tty_struct *tty_kref_get(struct tty_struct *tty)
{
    if (tty) {
        // A terminal whose last reference is gone is being freed: taking
        // one now would bring it back from the dead.
        WARN_ONCE(atomic_read(&tty->kref.refcount) == 0, "tty: reference taken on a released terminal\n");
        kref_get(&tty->kref);
    }
    return tty;
}

int is_ignored(int sig)
{
    return sigismember(&current->blocked, sig) || current->sighand->action[sig - 1].sa.sa_handler == SIG_IGN;
}

struct tty_struct *file_tty(struct file *file)
{
    return ((struct tty_file_private *)file->private_data)->tty;
}

dev_t tty_devnum(struct tty_struct *tty)
{
    return MKDEV(tty->driver->major, tty->driver->minor_start) + tty->index;
}

void tty_line_name(struct tty_driver *driver, int index, char *p)
{
    if (driver->type == TTY_DRIVER_TYPE_PTY) {
        pty_line_name(driver, index, p);
        return;
    }
    if (driver->flags & TTY_DRIVER_UNNUMBERED_NODE)
        strcpy(p, driver->name);
    else
        sprintf(p, "%s%d", driver->name, index + driver->name_base);
}

struct tty_struct *tty_pair_get_tty(struct tty_struct *tty)
{
    if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER)
        tty = tty->link;
    return tty;
}

struct tty_struct *tty_pair_get_pty(struct tty_struct *tty)
{
    if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER)
        return tty;
    return tty->link;
}

struct tty_struct *alloc_tty_struct(void)
{
    return (struct tty_struct *)kzalloc(sizeof(struct tty_struct), GFP_KERNEL_CTX);
}

int initialize_tty_struct(struct tty_struct *tty, struct tty_driver *driver, int idx)
{
    memset(tty, 0, sizeof(struct tty_struct));
    kref_init(&tty->kref);
    tty->magic = TTY_MAGIC;
    __init_ldsem(&tty->ldisc_sem, "ldisc_sem");
    // The mend: a terminal that cannot get N_TTY is not opened.
    if (tty_ldisc_init(tty))
        return -ENOMEM;
    tty->session = nullptr;
    tty->pgrp = nullptr;
    mutex_init(&tty->legacy_mutex);
    mutex_init(&tty->throttle_mutex);
    init_rwsem(&tty->termios_rwsem);
    mutex_init(&tty->winsize_mutex);
    init_waitqueue_head(&tty->write_wait);
    init_waitqueue_head(&tty->read_wait);
    INIT_WORK(&tty->hangup_work, do_tty_hangup);
    mutex_init(&tty->atomic_write_lock);
    spin_lock_init(&tty->ctrl_lock);
    INIT_LIST_HEAD(&tty->tty_files);
    INIT_WORK(&tty->SAK_work, do_SAK_work);

    tty->driver = driver;
    tty->ops = driver->ops;
    tty->index = idx;
    tty_line_name(driver, idx, tty->name);
    tty->dev = tty_get_device(tty);
    return 0;
}

void deinitialize_tty_struct(struct tty_struct *tty) { tty_ldisc_deinit(tty); }

void free_tty_struct(struct tty_struct *tty)
{
    if (!tty)
        return;
    if (tty->dev)
        put_device(tty->dev);
    kfree(tty->write_buf);
    tty->magic = (int)0xDEADDEAD;
    kfree(tty);
}

int tty_init_termios(struct tty_struct *tty)
{
    struct ktermios *tp;
    int idx = tty->index;

    if (tty->driver->flags & TTY_DRIVER_RESET_TERMIOS) {
        tty->termios = tty->driver->init_termios;
    } else {
        tp = tty->driver->termios[idx];
        if (tp != nullptr)
            tty->termios = *tp;
        else
            tty->termios = tty->driver->init_termios;
    }
    tty->termios.c_ispeed = tty_termios_input_baud_rate(&tty->termios);
    tty->termios.c_ospeed = tty_termios_baud_rate(&tty->termios);
    return 0;
}

int tty_standard_install(struct tty_driver *driver, struct tty_struct *tty)
{
    int ret = tty_init_termios(tty);
    if (ret)
        return ret;
    tty_driver_kref_get(driver);
    tty->count++;
    driver->ttys[tty->index] = tty;
    return 0;
}

void tty_free_termios(struct tty_struct *tty)
{
    struct ktermios *tp;
    int idx = tty->index;

    if (tty->driver->flags & TTY_DRIVER_RESET_TERMIOS)
        return;
    tp = tty->driver->termios[idx];
    if (tp == nullptr) {
        tp = (struct ktermios *)kmalloc(sizeof(struct ktermios), GFP_KERNEL_CTX);
        if (tp == nullptr) {
            pr_warn("tty: no memory to save termios state.\n");
            return;
        }
        tty->driver->termios[idx] = tp;
    }
    *tp = tty->termios;
}

void tty_driver_remove_tty(struct tty_driver *driver, struct tty_struct *tty)
{
    if (driver->ops->remove)
        driver->ops->remove(driver, tty);
    else
        driver->ttys[tty->index] = nullptr;
}

void tty_kref_put(struct tty_struct *tty)
{
    if (tty)
        kref_put(&tty->kref, queue_release_one_tty);
}

struct tty_struct *tty_init_dev(struct tty_driver *driver, int idx)
{
    struct tty_struct *tty;
    int retval;

    // Modules are not loadable yet: the owner is always there.
    tty = alloc_tty_struct();
    if (!tty)
        return (struct tty_struct *)ERR_PTR(-ENOMEM);
    if (initialize_tty_struct(tty, driver, idx)) {
        free_tty_struct(tty);
        return (struct tty_struct *)ERR_PTR(-ENOMEM);
    }

    tty_lock(tty);
    retval = tty_driver_install_tty(driver, tty);
    if (retval < 0)
        goto err_deinit;

    if (!tty->port)
        tty->port = driver->ports[idx];

    if (!tty->port) {
        if (printk_ratelimit())
            pr_warn("%s: %s driver does not set tty->port. This will crash the kernel later. Fix the driver!\n",
                    __func__, tty->driver->name);
        // Without a port there are no flip buffers to deliver input: fail
        // the open instead of crashing later.
        retval = -ENODEV;
        tty_unlock(tty);
        release_tty(tty, idx);
        return (struct tty_struct *)ERR_PTR(retval);
    }
    tty->port->itty = tty;

    retval = tty_ldisc_setup(tty, tty->link);
    if (retval)
        goto err_release_tty;
    return tty;

err_deinit:
    tty_unlock(tty);
    deinitialize_tty_struct(tty);
    free_tty_struct(tty);
    return (struct tty_struct *)ERR_PTR(retval);

err_release_tty:
    tty_unlock(tty);
    if (printk_ratelimit())
        pr_info("tty_init_dev: ldisc open failed, clearing slot %d\n", idx);
    release_tty(tty, idx);
    return (struct tty_struct *)ERR_PTR(retval);
}

void release_tty(struct tty_struct *tty, int idx)
{
    WARN_ON(tty->index != idx);
    WARN_ON(!mutex_is_locked(&tty_mutex));
    if (tty->ops->shutdown)
        tty->ops->shutdown(tty);
    tty_free_termios(tty);
    tty_driver_remove_tty(tty->driver, tty);
    if (tty->port)
        tty->port->itty = nullptr;
    if (tty->link && tty->link->port)
        tty->link->port->itty = nullptr;
    if (tty->port)
        tty_buffer_cancel_work(tty->port);

    tty_kref_put(tty->link);
    tty_kref_put(tty);
}

int tty_release(struct inode *inode, struct file *filp)
{
    struct tty_struct *tty = file_tty(filp);
    struct tty_struct *o_tty = nullptr;
    int do_sleep, final;
    int idx;
    const char *routine = "tty_release_checks";

    if (tty_paranoia_check(tty, inode, __func__))
        return 0;

    tty_lock(tty);
    check_tty_count(tty, __func__);
    __tty_fasync(-1, filp, 0);

    idx = tty->index;
    if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER)
        o_tty = tty->link;

    // Sanity checks; a driver whose tables disagree keeps its terminal.
    if (idx < 0 || idx >= (int)tty->driver->num) {
        pr_debug("%s: bad idx when trying to free (%s)\n", routine, tty->name);
        tty_unlock(tty);
        return 0;
    }
    if (!(tty->driver->flags & TTY_DRIVER_DEVPTS_MEM)) {
        if (tty != tty->driver->ttys[idx]) {
            pr_debug("%s: driver.table[%d] not tty for (%s)\n", routine, idx, tty->name);
            tty_unlock(tty);
            return 0;
        }
        if (tty->driver->other) {
            if (o_tty != tty->driver->other->ttys[idx]) {
                pr_debug("%s: other->table[%d] not o_tty for (%s)\n", routine, idx, tty->name);
                tty_unlock(tty);
                return 0;
            }
            if (o_tty && o_tty->link != tty) {
                pr_debug("%s: bad pty pointers\n", routine);
                tty_unlock(tty);
                return 0;
            }
        }
    }

    if (tty->ops->close)
        tty->ops->close(tty, filp);

    tty_unlock(tty);

    // Wait until nobody sleeps on the terminal any more; an open may come
    // in whenever the locks are dropped, so decide afresh each pass.
    while (true) {
        mutex_lock(&tty_mutex);
        tty_lock_pair(tty, o_tty);
        int tty_closing = tty->count <= 1;
        int o_tty_closing = o_tty && (o_tty->count <= (tty->driver->subtype == PTY_TYPE_MASTER ? 1 : 0));
        do_sleep = 0;

        if (tty_closing) {
            if (waitqueue_active(&tty->read_wait)) {
                tty_wake_key(&tty->read_wait, POLLIN);
                do_sleep++;
            }
            if (waitqueue_active(&tty->write_wait)) {
                tty_wake_key(&tty->write_wait, POLLOUT);
                do_sleep++;
            }
        }
        if (o_tty_closing) {
            if (waitqueue_active(&o_tty->read_wait)) {
                tty_wake_key(&o_tty->read_wait, POLLIN);
                do_sleep++;
            }
            if (waitqueue_active(&o_tty->write_wait)) {
                tty_wake_key(&o_tty->write_wait, POLLOUT);
                do_sleep++;
            }
        }
        if (!do_sleep) {
            if (o_tty && tty->driver->subtype == PTY_TYPE_MASTER) {
                if (--o_tty->count < 0) {
                    pr_warn("%s: bad pty slave count (%d) for %s\n", __func__, o_tty->count, o_tty->name);
                    o_tty->count = 0;
                }
            }
            if (--tty->count < 0) {
                pr_warn("%s: bad tty->count (%d) for %s\n", __func__, tty->count, tty->name);
                tty->count = 0;
            }

            tty_del_file(filp);

            if (tty_closing)
                set_bit(TTY_CLOSING, &tty->flags);
            if (o_tty_closing)
                set_bit(TTY_CLOSING, &o_tty->flags);
            if (tty_closing || o_tty_closing) {
                read_lock(&tasklist_lock);
                session_clear_tty(tty->session);
                if (o_tty)
                    session_clear_tty(o_tty->session);
                read_unlock(&tasklist_lock);
            }
            final = tty_closing && (!o_tty || o_tty_closing);
            mutex_unlock(&tty_mutex);
            tty_unlock_pair(tty, o_tty);
            break;
        }

        pr_warn("%s: %s: read/write wait queue active!\n", __func__, tty->name);
        mutex_unlock(&tty_mutex);
        tty_unlock_pair(tty, o_tty);
        schedule();
    }

    if (!final)
        return 0;

    tty_ldisc_release(tty, o_tty);
    flush_work(&tty->SAK_work);
    flush_work(&tty->hangup_work);
    if (o_tty) {
        flush_work(&o_tty->SAK_work);
        flush_work(&o_tty->hangup_work);
    }
    mutex_lock(&tty_mutex);
    release_tty(tty, idx);
    mutex_unlock(&tty_mutex);
    return 0;
}

int tty_open(struct inode *inode, struct file *filp)
{
    struct tty_struct *tty;
    int noctty, retval;
    struct tty_driver *driver = nullptr;
    int index;
    dev_t device = inode->i_rdev;
    unsigned saved_flags = filp->f_flags;

    nonseekable_open(inode, filp);

retry_open:
    retval = tty_alloc_file(filp);
    if (retval)
        return -ENOMEM;

    noctty = filp->f_flags & O_NOCTTY;
    index = -1;
    retval = 0;

    mutex_lock(&tty_mutex);
    tty = tty_open_current_tty(device, filp);
    if (IS_ERR(tty)) {
        retval = (int)PTR_ERR(tty);
        goto err_unlock;
    } else if (!tty) {
        driver = tty_lookup_driver(device, filp, &noctty, &index);
        if (IS_ERR(driver)) {
            retval = (int)PTR_ERR(driver);
            goto err_unlock;
        }
        tty = tty_driver_lookup_tty(driver, inode, index);
        if (IS_ERR(tty)) {
            retval = (int)PTR_ERR(tty);
            goto err_unlock;
        }
    }

    if (tty) {
        tty_lock(tty);
        retval = tty_reopen(tty);
        if (retval < 0) {
            tty_unlock(tty);
            tty = (struct tty_struct *)ERR_PTR(retval);
        }
    } else {
        tty = tty_init_dev(driver, index);
    }

    mutex_unlock(&tty_mutex);
    if (driver)
        tty_driver_kref_put(driver);
    if (IS_ERR(tty)) {
        retval = (int)PTR_ERR(tty);
        goto err_file;
    }

    tty_add_file(tty, filp);

    check_tty_count(tty, __func__);
    if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER)
        noctty = 1;

    if (tty->ops->open)
        retval = tty->ops->open(tty, filp);
    else
        retval = -ENODEV;
    filp->f_flags = saved_flags;

    if (!retval && test_bit(TTY_EXCLUSIVE, &tty->flags) && !capable(CAP_SYS_ADMIN))
        retval = -EBUSY;

    if (retval) {
        tty_unlock(tty);
        tty_release(inode, filp);
        if (retval != -ERESTARTSYS)
            return retval;
        if (signal_pending(current))
            return retval;
        schedule();
        // A hangup may have replaced this file's operations meanwhile.
        if (tty_hung_up_p(filp))
            filp->f_op = &tty_fops;
        goto retry_open;
    }
    clear_bit(TTY_HUPPED, &tty->flags);
    tty_unlock(tty);

    mutex_lock(&tty_mutex);
    tty_lock(tty);
    spin_lock_irq(&current->sighand->siglock);
    if (!noctty && current->signal->leader && !current->signal->tty && tty->session == nullptr)
        __proc_set_tty(current, tty);
    spin_unlock_irq(&current->sighand->siglock);
    tty_unlock(tty);
    mutex_unlock(&tty_mutex);
    return 0;

err_unlock:
    mutex_unlock(&tty_mutex);
    if (!IS_ERR_OR_NULL(driver))
        tty_driver_kref_put(driver);
err_file:
    tty_free_file(filp);
    return retval;
}

// ---- hangup, SAK and the controlling terminal

int tty_signal_session_leader(struct tty_struct *tty, int exit_session)
{
    struct task_struct *p;
    int refs = 0;
    struct pid *tty_pgrp = nullptr;

    read_lock(&tasklist_lock);
    if (tty->session) {
        hlist_for_each_entry(p, &tty->session->tasks[PIDTYPE_SID], pids[PIDTYPE_SID].node) {
            spin_lock_irq(&p->sighand->siglock);
            if (p->signal->tty == tty) {
                p->signal->tty = nullptr;
                // The terminal reference goes after the task-list lock.
                refs++;
            }
            if (!p->signal->leader) {
                spin_unlock_irq(&p->sighand->siglock);
                continue;
            }
            __group_send_sig_info(SIGHUP, SIGINFO_KERNEL, p);
            __group_send_sig_info(SIGCONT, SIGINFO_KERNEL, p);
            put_pid(p->signal->tty_old_pgrp);
            spin_lock(&tty->ctrl_lock);
            tty_pgrp = get_pid(tty->pgrp);
            if (tty->pgrp)
                p->signal->tty_old_pgrp = get_pid(tty->pgrp);
            else
                p->signal->tty_old_pgrp = nullptr;
            spin_unlock(&tty->ctrl_lock);
            spin_unlock_irq(&p->sighand->siglock);
        }
    }
    read_unlock(&tasklist_lock);

    if (tty_pgrp) {
        if (exit_session)
            kill_pgrp(tty_pgrp, SIGHUP, exit_session);
        put_pid(tty_pgrp);
    }
    return refs;
}

void tty_hangup(struct tty_struct *tty) { schedule_work(&tty->hangup_work); }

void tty_vhangup(struct tty_struct *tty) { __tty_hangup(tty, 0); }

void tty_vhangup_self(void)
{
    struct tty_struct *tty = get_current_tty();
    if (tty) {
        tty_vhangup(tty);
        tty_kref_put(tty);
    }
}

int tty_hung_up_p(struct file *filp) { return filp->f_op == &hung_up_tty_fops; }

void disassociate_ctty(int on_exit)
{
    struct tty_struct *tty;

    if (!current->signal->leader)
        return;

    tty = get_current_tty();
    if (tty) {
        if (on_exit && tty->driver->type != TTY_DRIVER_TYPE_PTY) {
            __tty_hangup(tty, 1);
        } else {
            struct pid *tty_pgrp = tty_get_pgrp(tty);
            if (tty_pgrp) {
                kill_pgrp(tty_pgrp, SIGHUP, on_exit);
                if (!on_exit)
                    kill_pgrp(tty_pgrp, SIGCONT, on_exit);
                put_pid(tty_pgrp);
            }
        }
        tty_kref_put(tty);
    } else if (on_exit) {
        struct pid *old_pgrp;
        spin_lock_irq(&current->sighand->siglock);
        old_pgrp = current->signal->tty_old_pgrp;
        current->signal->tty_old_pgrp = nullptr;
        spin_unlock_irq(&current->sighand->siglock);
        if (old_pgrp) {
            kill_pgrp(old_pgrp, SIGHUP, on_exit);
            kill_pgrp(old_pgrp, SIGCONT, on_exit);
            put_pid(old_pgrp);
        }
        return;
    }

    spin_lock_irq(&current->sighand->siglock);
    put_pid(current->signal->tty_old_pgrp);
    current->signal->tty_old_pgrp = nullptr;

    tty = tty_kref_get(current->signal->tty);
    if (tty) {
        unsigned long flags;
        spin_lock_irqsave(&tty->ctrl_lock, flags);
        put_pid(tty->session);
        put_pid(tty->pgrp);
        tty->session = nullptr;
        tty->pgrp = nullptr;
        spin_unlock_irqrestore(&tty->ctrl_lock, flags);
        tty_kref_put(tty);
    }
    spin_unlock_irq(&current->sighand->siglock);

    read_lock(&tasklist_lock);
    session_clear_tty(task_session(current));
    read_unlock(&tasklist_lock);
}

void no_tty(void)
{
    struct task_struct *tsk = current;
    disassociate_ctty(0);
    proc_clear_tty(tsk);
}

void proc_clear_tty(struct task_struct *p)
{
    unsigned long flags;
    struct tty_struct *tty;
    spin_lock_irqsave(&p->sighand->siglock, flags);
    tty = p->signal->tty;
    p->signal->tty = nullptr;
    spin_unlock_irqrestore(&p->sighand->siglock, flags);
    tty_kref_put(tty);
}

void session_clear_tty(struct pid *session)
{
    struct task_struct *p;
    if (!session)
        return;
    hlist_for_each_entry(p, &session->tasks[PIDTYPE_SID], pids[PIDTYPE_SID].node) {
        proc_clear_tty(p);
    }
}

void __proc_set_tty(struct task_struct *tsk, struct tty_struct *tty)
{
    if (tty) {
        unsigned long flags;
        spin_lock_irqsave(&tty->ctrl_lock, flags);
        put_pid(tty->session);
        put_pid(tty->pgrp);
        tty->pgrp = get_pid(task_pgrp(tsk));
        tty->session = get_pid(task_session(tsk));
        spin_unlock_irqrestore(&tty->ctrl_lock, flags);
        if (tsk->signal->tty) {
            pr_debug("tty not NULL!!\n");
            tty_kref_put(tsk->signal->tty);
        }
    }
    put_pid(tsk->signal->tty_old_pgrp);
    tsk->signal->tty = tty_kref_get(tty);
    tsk->signal->tty_old_pgrp = nullptr;
}

struct tty_struct *get_current_tty(void)
{
    struct tty_struct *tty;
    unsigned long flags;
    spin_lock_irqsave(&current->sighand->siglock, flags);
    tty = tty_kref_get(current->signal->tty);
    spin_unlock_irqrestore(&current->sighand->siglock, flags);
    return tty;
}

struct pid *tty_get_pgrp(struct tty_struct *tty)
{
    unsigned long flags;
    struct pid *pgrp;
    spin_lock_irqsave(&tty->ctrl_lock, flags);
    pgrp = get_pid(tty->pgrp);
    spin_unlock_irqrestore(&tty->ctrl_lock, flags);
    return pgrp;
}

int tty_check_change(struct tty_struct *tty)
{
    unsigned long flags;
    struct pid *pgrp, *tty_pgrp;
    int ret = 0;

    if (current->signal->tty != tty)
        return 0;

    rcu_read_lock();
    pgrp = task_pgrp(current);

    spin_lock_irqsave(&tty->ctrl_lock, flags);
    tty_pgrp = tty->pgrp;
    spin_unlock_irqrestore(&tty->ctrl_lock, flags);

    if (!tty_pgrp) {
        pr_warn("tty_check_change: tty->pgrp == NULL!\n");
        goto out;
    }
    if (tty_pgrp == pgrp)
        goto out;
    if (is_ignored(SIGTTOU))
        goto out;
    if (is_current_pgrp_orphaned()) {
        ret = -EIO;
        goto out;
    }
    kill_pgrp(pgrp, SIGTTOU, 1);
    set_tsk_thread_flag(current, TIF_SIGPENDING);
    ret = -ERESTARTSYS;
out:
    rcu_read_unlock();
    return ret;
}

void __do_SAK(struct tty_struct *tty)
{
    struct task_struct *g, *p;
    struct pid *session;
    int i;

    if (!tty)
        return;
    session = tty->session;

    tty_ldisc_flush(tty);
    tty_driver_flush_buffer(tty);

    read_lock(&tasklist_lock);
    if (session) {
        hlist_for_each_entry(p, &session->tasks[PIDTYPE_SID], pids[PIDTYPE_SID].node) {
            pr_notice("SAK: killed process %d (%s): task_session(p)==tty->session\n", p->pid,
                      p->comm);
            send_sig(SIGKILL, p, 1);
        }
    }
    for_each_process(g) {
        for_each_thread(g->signal, p) {
            if (p->signal->tty == tty) {
                pr_notice("SAK: killed process %d (%s): task_session(p)==tty->session\n", p->pid,
                          p->comm);
                send_sig(SIGKILL, p, 1);
                continue;
            }
            task_lock(p);
            i = p->files ? iterate_fd(p->files, 0, this_tty, tty) : 0;
            if (i != 0) {
                pr_notice("SAK: killed process %d (%s): fd#%d opened to the tty\n", p->pid, p->comm,
                          i - 1);
                force_sig(SIGKILL, p);
            }
            task_unlock(p);
        }
    }
    read_unlock(&tasklist_lock);
}

void do_SAK(struct tty_struct *tty)
{
    if (!tty)
        return;
    schedule_work(&tty->SAK_work);
}

// ---- output control

void stop_tty(struct tty_struct *tty)
{
    unsigned long flags;
    spin_lock_irqsave(&tty->ctrl_lock, flags);
    if (tty->stopped) {
        spin_unlock_irqrestore(&tty->ctrl_lock, flags);
        return;
    }
    tty->stopped = 1;
    report_flow_to_packet_reader(tty, TIOCPKT_STOP, TIOCPKT_START);
    spin_unlock_irqrestore(&tty->ctrl_lock, flags);
    if (tty->ops->stop)
        tty->ops->stop(tty);
}

void start_tty(struct tty_struct *tty)
{
    unsigned long flags;
    spin_lock_irqsave(&tty->ctrl_lock, flags);
    if (!tty->stopped || tty->flow_stopped) {
        spin_unlock_irqrestore(&tty->ctrl_lock, flags);
        return;
    }
    tty->stopped = 0;
    report_flow_to_packet_reader(tty, TIOCPKT_START, TIOCPKT_STOP);
    spin_unlock_irqrestore(&tty->ctrl_lock, flags);
    if (tty->ops->start)
        tty->ops->start(tty);
    tty_wakeup(tty);
}

void tty_wakeup(struct tty_struct *tty)
{
    struct tty_ldisc *ld;
    if (test_bit(TTY_DO_WRITE_WAKEUP, &tty->flags)) {
        ld = tty_ldisc_ref(tty);
        if (ld) {
            if (ld->ops->write_wakeup)
                ld->ops->write_wakeup(tty);
            tty_ldisc_deref(ld);
        }
    }
    tty_wake_key(&tty->write_wait, POLLOUT);
}

int tty_put_char(struct tty_struct *tty, unsigned char ch)
{
    if (tty->ops->put_char)
        return tty->ops->put_char(tty, ch);
    return tty->ops->write(tty, &ch, 1);
}

int tty_do_resize(struct tty_struct *tty, struct winsize *ws)
{
    struct pid *pgrp;
    mutex_lock(&tty->winsize_mutex);
    if (!memcmp(ws, &tty->winsize, sizeof(*ws)))
        goto done;
    pgrp = tty_get_pgrp(tty);
    if (pgrp)
        kill_pgrp(pgrp, SIGWINCH, 1);
    put_pid(pgrp);
    tty->winsize = *ws;
done:
    mutex_unlock(&tty->winsize_mutex);
    return 0;
}

// ---- writing

int tty_write_lock(struct tty_struct *tty, int ndelay)
{
    if (!mutex_trylock(&tty->atomic_write_lock)) {
        if (ndelay)
            return -EAGAIN;
        if (mutex_lock_interruptible(&tty->atomic_write_lock))
            return -ERESTARTSYS;
    }
    return 0;
}

void tty_write_unlock(struct tty_struct *tty)
{
    mutex_unlock(&tty->atomic_write_lock);
    tty_wake_key(&tty->write_wait, POLLOUT);
}

void tty_write_message(struct tty_struct *tty, char *msg)
{
    if (tty) {
        mutex_lock(&tty->atomic_write_lock);
        tty_lock(tty);
        if (tty->ops->write && !test_bit(TTY_CLOSING, &tty->flags)) {
            tty_unlock(tty);
            tty->ops->write(tty, (const unsigned char *)msg, (int)strlen(msg));
        } else {
            tty_unlock(tty);
        }
        tty_write_unlock(tty);
    }
}

void tty_default_fops(struct file_operations *fops) { *fops = tty_fops; }

// ---- drivers

struct tty_driver *__tty_alloc_driver(unsigned int lines, struct module *owner, unsigned long flags)
{
    struct tty_driver *driver;
    unsigned int cdevs = 1;
    int err;

    if (!lines || (flags & TTY_DRIVER_UNNUMBERED_NODE && lines > 1))
        return (struct tty_driver *)ERR_PTR(-EINVAL);

    driver = (struct tty_driver *)kzalloc(sizeof(struct tty_driver), GFP_KERNEL_CTX);
    if (!driver)
        return (struct tty_driver *)ERR_PTR(-ENOMEM);

    kref_init(&driver->kref);
    driver->magic = TTY_DRIVER_MAGIC;
    driver->num = lines;
    driver->owner = owner;
    driver->flags = flags;

    if (!(flags & TTY_DRIVER_DEVPTS_MEM)) {
        driver->ttys = (struct tty_struct **)tty_calloc(lines, sizeof(*driver->ttys), GFP_KERNEL_CTX);
        driver->termios = (struct ktermios **)tty_calloc(lines, sizeof(*driver->termios), GFP_KERNEL_CTX);
        if (!driver->ttys || !driver->termios) {
            err = -ENOMEM;
            goto err_free_all;
        }
    }

    if (!(flags & TTY_DRIVER_DYNAMIC_ALLOC)) {
        driver->ports = (struct tty_port **)tty_calloc(lines, sizeof(*driver->ports), GFP_KERNEL_CTX);
        if (!driver->ports) {
            err = -ENOMEM;
            goto err_free_all;
        }
        cdevs = lines;
    }

    driver->cdevs = (struct cdev *)tty_calloc(cdevs, sizeof(*driver->cdevs), GFP_KERNEL_CTX);
    if (!driver->cdevs) {
        err = -ENOMEM;
        goto err_free_all;
    }
    return driver;

err_free_all:
    kfree(driver->ports);
    kfree(driver->ttys);
    kfree(driver->termios);
    kfree(driver->cdevs);
    kfree(driver);
    return (struct tty_driver *)ERR_PTR(err);
}

void tty_driver_kref_put(struct tty_driver *driver) { kref_put(&driver->kref, destruct_tty_driver); }

void put_tty_driver(struct tty_driver *d) { tty_driver_kref_put(d); }

void tty_set_operations(struct tty_driver *driver, const struct tty_operations *op) { driver->ops = op; }

int tty_register_driver(struct tty_driver *driver)
{
    int error;
    int i;
    dev_t dev;
    struct device *d;

    if (!driver->major) {
        error = alloc_chrdev_region(&dev, driver->minor_start, driver->num, driver->name);
        if (!error) {
            driver->major = (int)MAJOR(dev);
            driver->minor_start = (int)MINOR(dev);
        }
    } else {
        dev = MKDEV(driver->major, driver->minor_start);
        error = register_chrdev_region(dev, driver->num, driver->name);
    }
    if (error < 0)
        goto err;

    if (driver->flags & TTY_DRIVER_DYNAMIC_ALLOC) {
        error = tty_cdev_add(driver, dev, 0, driver->num);
        if (error)
            goto err_unreg_char;
    }

    mutex_lock(&tty_mutex);
    list_add(&driver->tty_drivers, &tty_drivers);
    mutex_unlock(&tty_mutex);

    if (!(driver->flags & TTY_DRIVER_DYNAMIC_DEV)) {
        for (i = 0; i < (int)driver->num; i++) {
            d = tty_register_device(driver, i, nullptr);
            if (IS_ERR(d)) {
                error = (int)PTR_ERR(d);
                goto err_unreg_devs;
            }
        }
    }
    proc_tty_register_driver(driver);
    driver->flags |= TTY_DRIVER_INSTALLED;
    return 0;

err_unreg_devs:
    for (i--; i >= 0; i--)
        tty_unregister_device(driver, i);

    mutex_lock(&tty_mutex);
    list_del(&driver->tty_drivers);
    mutex_unlock(&tty_mutex);
    if (driver->flags & TTY_DRIVER_DYNAMIC_ALLOC)
        cdev_del(&driver->cdevs[0]);
err_unreg_char:
    unregister_chrdev_region(dev, driver->num);
err:
    return error;
}

int tty_unregister_driver(struct tty_driver *driver)
{
    unregister_chrdev_region(MKDEV(driver->major, driver->minor_start), driver->num);
    mutex_lock(&tty_mutex);
    list_del(&driver->tty_drivers);
    mutex_unlock(&tty_mutex);
    return 0;
}

struct device *tty_register_device(struct tty_driver *driver, unsigned index, struct device *device)
{
    return tty_register_device_attr(driver, index, device, nullptr, nullptr);
}

struct device *tty_register_device_attr(struct tty_driver *driver, unsigned index, struct device *device,
                                        void *drvdata, const struct attribute_group **attr_grp)
{
    char name[64];
    dev_t devt = MKDEV(driver->major, driver->minor_start) + index;
    struct device *dev = nullptr;
    int retval = -ENODEV;
    bool cdev = false;

    if (index >= driver->num) {
        pr_err("Attempt to register invalid tty line number  (%d).\n", (int)index);
        return (struct device *)ERR_PTR(-EINVAL);
    }

    tty_line_name(driver, (int)index, name);

    if (!(driver->flags & TTY_DRIVER_DYNAMIC_ALLOC)) {
        retval = tty_cdev_add(driver, devt, index, 1);
        if (retval)
            goto error;
        cdev = true;
    }

    dev = (struct device *)kzalloc(sizeof(*dev), GFP_KERNEL_CTX);
    if (!dev) {
        retval = -ENOMEM;
        goto error;
    }

    dev->devt = devt;
    dev->class_ = tty_class;
    dev->parent = device;
    dev->release = tty_device_create_release;
    dev_set_name(dev, "%s", name);
    dev->groups = attr_grp;
    dev_set_drvdata(dev, drvdata);

    retval = device_register(dev);
    if (retval)
        goto error;
    return dev;

error:
    if (dev)
        put_device(dev);
    if (cdev)
        cdev_del(&driver->cdevs[index]);
    return (struct device *)ERR_PTR(retval);
}

void tty_unregister_device(struct tty_driver *driver, unsigned index)
{
    device_destroy(tty_class, MKDEV(driver->major, driver->minor_start) + index);
    if (!(driver->flags & TTY_DRIVER_DYNAMIC_ALLOC))
        cdev_del(&driver->cdevs[index]);
}

// ---- /dev/console's attribute and start-up

ssize_t show_cons_active(struct device *, struct device_attribute *, char *buf)
{
    struct console *cs[16];
    int i = 0;
    struct console *c;
    ssize_t count = 0;

    console_lock();
    for_each_console_entry(c) {
        if (!c->device)
            continue;
        if (!c->write)
            continue;
        if ((c->flags & CON_ENABLED) == 0)
            continue;
        cs[i++] = c;
        if (i >= (int)(sizeof(cs) / sizeof(cs[0])))
            break;
    }
    while (i--) {
        int index = cs[i]->index;
        struct tty_driver *drv = cs[i]->device(cs[i], &index);
        // Virtual-console consoles at index 0 or below name no line.
        if (drv && (cs[i]->index > 0 || drv->major != 4)) {
            char name[64];
            tty_line_name(drv, index, name);
            count += sprintf(buf + count, "%s ", name);
        } else {
            count += sprintf(buf + count, "%s%d ", cs[i]->name, cs[i]->index);
        }
    }
    if (count)
        buf[count - 1] = '\n';
    console_unlock();
    return count;
}

void console_sysfs_notify(void) { tty_console_notify(); }

void tty_init(void)
{
    cdev_init(&tty_cdev, &tty_fops);
    if (cdev_add(&tty_cdev, MKDEV(5, 0), 1) || register_chrdev_region(MKDEV(5, 0), 1, "/dev/tty") < 0)
        panic("Couldn't register /dev/tty driver\n");
    device_create(tty_class, nullptr, MKDEV(5, 0), nullptr, "tty");

    cdev_init(&console_cdev, &console_fops);
    if (cdev_add(&console_cdev, MKDEV(5, 1), 1) || register_chrdev_region(MKDEV(5, 1), 1, "/dev/console") < 0)
        panic("Couldn't register /dev/console driver\n");
    consdev = device_create(tty_class, nullptr, MKDEV(5, 1), nullptr, "console");
    if (IS_ERR(consdev))
        consdev = nullptr;
    else
        WARN_ON(device_create_file(consdev, &dev_attr_active) < 0);

    vty_init(&console_fops);
}

} // extern "C"

namespace {

ssize_t tty_read(struct file *file, char __user *buf, size_t count, loff_t *)
{
    int i;
    struct inode *inode = file_inode(file);
    struct tty_struct *tty = file_tty(file);
    struct tty_ldisc *ld;

    if (tty_paranoia_check(tty, inode, "tty_read"))
        return -EIO;
    if (!tty || test_bit(TTY_IO_ERROR, &tty->flags))
        return -EIO;

    ld = tty_ldisc_ref_wait(tty);
    if (!ld)
        return -EIO;
    if (ld->ops->read)
        i = (int)ld->ops->read(tty, file, (unsigned char __user *)buf, count);
    else
        i = -EIO;
    tty_ldisc_deref(ld);

    if (i > 0)
        tty_update_time(&inode->i_atime);
    return i;
}

ssize_t do_tty_write(ssize_t (*write)(struct tty_struct *, struct file *, const unsigned char *, size_t),
                     struct tty_struct *tty, struct file *file, const char __user *buf, size_t count)
{
    ssize_t ret, written = 0;
    unsigned int chunk;

    ret = tty_write_lock(tty, file->f_flags & O_NDELAY);
    if (ret < 0)
        return ret;

    chunk = TTY_BUFFER_CHUNK;
    if (test_bit(TTY_NO_WRITE_SPLIT, &tty->flags))
        chunk = 65536;
    if (count < chunk)
        chunk = (unsigned int)count;

    if ((unsigned int)tty->write_cnt < chunk) {
        unsigned char *buf_chunk;
        if (chunk < 1024)
            chunk = 1024;
        buf_chunk = (unsigned char *)kmalloc(chunk, GFP_KERNEL_CTX);
        if (!buf_chunk) {
            ret = -ENOMEM;
            goto out;
        }
        kfree(tty->write_buf);
        tty->write_cnt = (int)chunk;
        tty->write_buf = buf_chunk;
    }

    for (;;) {
        size_t size = count;
        if (size > chunk)
            size = chunk;
        ret = -EFAULT;
        if (copy_from_user(tty->write_buf, buf, size))
            break;
        ret = write(tty, file, tty->write_buf, size);
        if (ret <= 0)
            break;
        written += ret;
        buf += ret;
        count -= ret;
        if (!count)
            break;
        ret = -ERESTARTSYS;
        if (signal_pending(current))
            break;
        cond_resched();
    }
    if (written) {
        tty_update_time(&file_inode(file)->i_mtime);
        ret = written;
    }
out:
    tty_write_unlock(tty);
    return ret;
}

ssize_t tty_write(struct file *file, const char __user *buf, size_t count, loff_t *)
{
    struct tty_struct *tty = file_tty(file);
    struct tty_ldisc *ld;
    ssize_t ret;

    if (tty_paranoia_check(tty, file_inode(file), "tty_write"))
        return -EIO;
    if (!tty || !tty->ops->write || test_bit(TTY_IO_ERROR, &tty->flags))
        return -EIO;
    if (tty->ops->write_room == nullptr)
        pr_err("tty driver %s lacks a write_room method.\n", tty->driver->name);
    ld = tty_ldisc_ref_wait(tty);
    if (!ld)
        return -EIO;
    if (!ld->ops->write)
        ret = -EIO;
    else
        ret = do_tty_write(ld->ops->write, tty, file, buf, count);
    tty_ldisc_deref(ld);
    return ret;
}

ssize_t redirected_tty_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
    struct file *p = nullptr;

    spin_lock(&redirect_lock);
    if (redirect)
        p = get_file(redirect);
    spin_unlock(&redirect_lock);

    if (p) {
        ssize_t res = vfs_write(p, buf, count, &p->f_pos);
        fput(p);
        return res;
    }
    return tty_write(file, buf, count, ppos);
}

unsigned int tty_poll(struct file *filp, struct poll_table_struct *wait)
{
    struct tty_struct *tty = file_tty(filp);
    struct tty_ldisc *ld;
    unsigned int ret = 0;

    if (tty_paranoia_check(tty, file_inode(filp), "tty_poll"))
        return 0;
    ld = tty_ldisc_ref_wait(tty);
    if (!ld)
        // No discipline: the terminal only answers with errors.
        return POLLIN | POLLOUT | POLLERR | POLLHUP | POLLRDNORM | POLLWRNORM;
    if (ld->ops->poll)
        ret = ld->ops->poll(tty, filp, wait);
    tty_ldisc_deref(ld);
    return ret;
}

int __tty_fasync(int fd, struct file *filp, int on)
{
    struct tty_struct *tty = file_tty(filp);
    struct tty_ldisc *ldisc;
    unsigned long flags;
    int retval = 0;

    if (tty_paranoia_check(tty, file_inode(filp), "tty_fasync"))
        goto out;

    retval = fasync_helper(fd, filp, on, &tty->fasync);
    if (retval <= 0)
        goto out;

    ldisc = tty_ldisc_ref(tty);
    if (ldisc) {
        if (ldisc->ops->fasync)
            ldisc->ops->fasync(tty, on);
        tty_ldisc_deref(ldisc);
    }

    if (on) {
        enum pid_type type;
        struct pid *pid;

        spin_lock_irqsave(&tty->ctrl_lock, flags);
        if (tty->pgrp) {
            pid = tty->pgrp;
            type = PIDTYPE_PGID;
        } else {
            pid = task_pid(current);
            type = PIDTYPE_PID;
        }
        get_pid(pid);
        spin_unlock_irqrestore(&tty->ctrl_lock, flags);
        retval = __f_setown(filp, pid, type, 0);
        put_pid(pid);
    }
out:
    return retval;
}

int tty_fasync(int fd, struct file *filp, int on)
{
    struct tty_struct *tty = file_tty(filp);
    tty_lock(tty);
    int retval = __tty_fasync(fd, filp, on);
    tty_unlock(tty);
    return retval;
}

} // namespace

extern "C" long tty_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    struct tty_struct *tty = file_tty(file);
    struct tty_struct *real_tty;
    void __user *p = (void __user *)arg;
    int retval;
    struct tty_ldisc *ld;

    if (tty_paranoia_check(tty, file_inode(file), "tty_ioctl"))
        return -EINVAL;

    real_tty = tty_pair_get_tty(tty);

    // Commands that change the line wait for output to drain first.
    switch (cmd) {
    case TTY_SET_LDISC:
    case TTY_SEND_BREAK:
    case TTY_SEND_BREAK_TENTHS:
    case TTY_BREAK_ON:
    case TTY_BREAK_OFF:
        retval = tty_check_change(tty);
        if (retval)
            return retval;
        if (cmd != TTY_BREAK_OFF) {
            tty_wait_until_sent(tty, 0);
            if (signal_pending(current))
                return -EINTR;
        }
        break;
    }

    switch (cmd) {
    case TIOCSTI:
        return tiocsti(tty, (char __user *)p);
    case TTY_GET_WINSIZE:
        return tiocgwinsz(real_tty, (struct winsize __user *)p);
    case TTY_SET_WINSIZE:
        // A pty master's own resize keeps both sides' sizes and groups.
        return tiocswinsz(tty->ops->resize ? tty : real_tty, (struct winsize __user *)p);
    case TTY_REDIRECT_CONSOLE:
        return real_tty != tty ? -EINVAL : tioccons(file);
    case TTY_SET_NONBLOCKING:
        return fionbio(file, (int __user *)p);
    case TTY_SET_EXCLUSIVE:
        set_bit(TTY_EXCLUSIVE, &tty->flags);
        return 0;
    case TTY_CLEAR_EXCLUSIVE:
        clear_bit(TTY_EXCLUSIVE, &tty->flags);
        return 0;
    case TTY_GET_EXCLUSIVE: {
        int excl = test_bit(TTY_EXCLUSIVE, &tty->flags);
        return put_user(excl, (int __user *)p);
    }
    case TTY_DROP_CTTY:
        if (current->signal->tty != tty)
            return -ENOTTY;
        no_tty();
        return 0;
    case TTY_SET_CTTY:
        return tiocsctty(tty, (int)arg);
    case TTY_GET_PGRP:
        return tiocgpgrp(tty, real_tty, (pid_t __user *)p);
    case TTY_SET_PGRP:
        return tiocspgrp(tty, real_tty, (pid_t __user *)p);
    case TTY_GET_SID:
        return tiocgsid(tty, real_tty, (pid_t __user *)p);
    case TTY_GET_LDISC:
        return tiocgetd(tty, (int __user *)p);
    case TTY_SET_LDISC:
        return tiocsetd(tty, (int __user *)p);
    case TTY_VHANGUP:
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        tty_vhangup(tty);
        return 0;
    case TTY_GET_DEVICE: {
        unsigned int ret = new_encode_dev(tty_devnum(real_tty));
        return put_user(ret, (unsigned int __user *)p);
    }
    case TTY_BREAK_ON:
        if (tty->ops->break_ctl)
            return tty->ops->break_ctl(tty, -1);
        return 0;
    case TTY_BREAK_OFF:
        if (tty->ops->break_ctl)
            return tty->ops->break_ctl(tty, 0);
        return 0;
    case TTY_SEND_BREAK_TENTHS:
        return send_break(tty, arg ? (unsigned int)arg * 100 : 250);
    case TTY_SEND_BREAK:
        if (!arg)
            return send_break(tty, 250);
        return 0;
    case TTY_GET_MODEM:
        return tty_tiocmget(tty, (int __user *)p);
    case TTY_SET_MODEM:
    case TTY_SET_MODEM_BITS:
    case TTY_CLEAR_MODEM_BITS:
        return tty_tiocmset(tty, cmd, (unsigned __user *)p);
    case TTY_GET_ICOUNT:
        retval = tty_tiocgicount(tty, p);
        // Drivers without counters may still answer through their ioctl.
        if (retval != -EINVAL)
            return retval;
        break;
    case TTY_FLUSH:
        switch (arg) {
        case TCIFLUSH:
        case TCIOFLUSH:
            // The discipline flushes its own input further down.
            tty_buffer_flush(tty);
            break;
        }
        break;
    }

    if (tty->ops->ioctl) {
        retval = tty->ops->ioctl(tty, cmd, arg);
        if (retval != -ENOIOCTLCMD)
            return retval;
    }
    ld = tty_ldisc_ref_wait(tty);
    if (!ld)
        return -EIO;
    retval = -EINVAL;
    if (ld->ops->ioctl) {
        retval = ld->ops->ioctl(tty, file, cmd, arg);
        if (retval == -ENOIOCTLCMD)
            retval = -ENOTTY;
    }
    tty_ldisc_deref(ld);
    return retval;
}


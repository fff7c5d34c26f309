// Pseudo-terminals: pairs of terminals joined back to back, numbered by
// devpts.  Opening /dev/ptmx makes a master and its slave; the slave is
// /dev/pts/N in the master's devpts instance.  What one side writes goes
// into the other side's flip buffers, so a writer never enters the peer's
// line discipline itself.
//
// Locks: devpts_mutex over pair numbers and slave nodes; tty_mutex over
// terminal creation; each side's ctrl_lock over its packet bit, its status
// byte and its process groups; the master's winsize_mutex over the pair's
// window size.
#include <tovix/tty.h>
#include <tovix/tty_driver.h>

#include <tovix/bug.h>
#include <tovix/cdev.h>
#include <tovix/device.h>
#include <tovix/devpts_fs.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/kdev_t.h>
#include <tovix/mutex.h>
#include <tovix/panic.h>
#include <tovix/pid.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/signal.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <uapi/tovix/ioctls.h>

#include "tty_internal.h"

// Operation tables name only the slots they fill; the rest stay null.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr int UNIX98_PTY_MASTER_MAJOR = 128;
constexpr int UNIX98_PTY_SLAVE_MAJOR = 136;
constexpr int PTY_WRITE_ROOM_MAX = 8192;

DEFINE_MUTEX(devpts_mutex);
struct tty_driver *ptm_driver;
struct tty_driver *pts_driver;
struct file_operations ptmx_fops;
struct cdev ptmx_cdev;

inline bool is_master(const struct tty_struct *tty) { return tty->driver->subtype == PTY_TYPE_MASTER; }

void pty_close(struct tty_struct *tty, struct file *)
{
    if (is_master(tty)) {
        // Only one open of a master at a time.
        WARN_ON(tty->count > 1);
    } else {
        // The slave's users go first; the master's own hold is the last one.
        if (test_bit(TTY_IO_ERROR, &tty->flags))
            return;
        if (tty->count > 2)
            return;
    }
    set_bit(TTY_IO_ERROR, &tty->flags);
    tty_wake_all(&tty->read_wait);
    tty_wake_all(&tty->write_wait);
    spin_lock_irq(&tty->ctrl_lock);
    tty->packet = 0;
    spin_unlock_irq(&tty->ctrl_lock);

    struct tty_struct *peer = tty->link;
    if (!peer)
        return;
    set_bit(TTY_OTHER_CLOSED, &peer->flags);
    tty_wake_all(&peer->read_wait);
    tty_wake_all(&peer->write_wait);
    if (is_master(tty)) {
        set_bit(TTY_OTHER_CLOSED, &tty->flags);
        mutex_lock(&devpts_mutex);
        // A slave still open keeps its inode (its shutdown gives the
        // number back through it); its name goes now.
        if (peer->driver_data)
            devpts_pty_kill(static_cast<struct inode *>(peer->driver_data));
        mutex_unlock(&devpts_mutex);
        // The slave's hangup takes its own lock, and may wait for users
        // that hold the master's.
        tty_unlock(tty);
        tty_vhangup(peer);
        tty_lock(tty);
    }
}

void pty_unthrottle(struct tty_struct *tty)
{
    tty_wakeup(tty->link);
    set_bit(TTY_THROTTLED, &tty->flags);
}

int pty_write(struct tty_struct *tty, const unsigned char *buf, int c)
{
    struct tty_struct *to = tty->link;
    if (tty->stopped || !to)
        return 0;
    if (c > 0) {
        c = tty_insert_flip_string(to->port, buf, (size_t)c);
        if (c)
            tty_flip_buffer_push(to->port);
    }
    return c;
}

int pty_write_room(struct tty_struct *tty)
{
    if (tty->stopped || !tty->link)
        return 0;
    int room = tty_buffer_space_avail(tty->link->port);
    return room < PTY_WRITE_ROOM_MAX ? room : PTY_WRITE_ROOM_MAX;
}

// Whatever was written sits in the peer's flip buffers, not here.
int pty_chars_in_buffer(struct tty_struct *) { return 0; }

int pty_set_lock(struct tty_struct *tty, int __user *arg)
{
    int val;
    if (get_user(val, arg))
        return -EFAULT;
    if (val)
        set_bit(TTY_PTY_LOCK, &tty->flags);
    else
        clear_bit(TTY_PTY_LOCK, &tty->flags);
    return 0;
}

int pty_get_lock(struct tty_struct *tty, int __user *arg)
{
    int locked = test_bit(TTY_PTY_LOCK, &tty->flags);
    return put_user(locked, arg);
}

int pty_set_pktmode(struct tty_struct *tty, int __user *arg)
{
    int pktmode;
    if (get_user(pktmode, arg))
        return -EFAULT;
    spin_lock_irq(&tty->ctrl_lock);
    if (pktmode) {
        // Status gathered while out of packet mode means nothing now.
        if (!tty->packet) {
            tty->link->ctrl_status = 0;
            tty->packet = 1;
        }
    } else {
        tty->packet = 0;
    }
    spin_unlock_irq(&tty->ctrl_lock);
    return 0;
}

int pty_get_pktmode(struct tty_struct *tty, int __user *arg)
{
    int pktmode = tty->packet;
    return put_user(pktmode, arg);
}

int pty_signal(struct tty_struct *tty, int sig)
{
    // A number that names no signal is refused rather than sent.
    if (!valid_signal((unsigned long)sig) || sig == 0)
        return -EINVAL;
    struct tty_struct *slave = tty->link;
    if (!slave)
        return 0;
    unsigned long flags;
    spin_lock_irqsave(&slave->ctrl_lock, flags);
    struct pid *pgrp = get_pid(slave->pgrp);
    spin_unlock_irqrestore(&slave->ctrl_lock, flags);
    if (pgrp)
        kill_pgrp(pgrp, sig, 1);
    put_pid(pgrp);
    return 0;
}

void pty_flush_buffer(struct tty_struct *tty)
{
    struct tty_struct *to = tty->link;
    if (!to)
        return;
    if (to->packet) {
        unsigned long flags;
        spin_lock_irqsave(&tty->ctrl_lock, flags);
        tty->ctrl_status |= TIOCPKT_FLUSHWRITE;
        tty_wake_key(&to->read_wait, POLLIN);
        spin_unlock_irqrestore(&tty->ctrl_lock, flags);
    }
}

int pty_open(struct tty_struct *tty, struct file *)
{
    if (!tty || !tty->link)
        return -ENODEV;
    if (test_bit(TTY_OTHER_CLOSED, &tty->flags))
        goto out;
    if (test_bit(TTY_PTY_LOCK, &tty->link->flags))
        goto out;
    // A slave opens only while its master is open, once.
    if (tty->driver->subtype == PTY_TYPE_SLAVE && tty->link->count != 1)
        goto out;

    clear_bit(TTY_IO_ERROR, &tty->flags);
    clear_bit(TTY_OTHER_CLOSED, &tty->link->flags);
    set_bit(TTY_THROTTLED, &tty->flags);
    return 0;
out:
    set_bit(TTY_IO_ERROR, &tty->flags);
    return -EIO;
}

void pty_set_termios(struct tty_struct *tty, struct ktermios *)
{
    tty->termios.c_cflag &= ~(CSIZE | PARENB);
    tty->termios.c_cflag |= (CS8 | CREAD);
}

// The master's window size is the pair's: both foreground groups hear of
// a change, a group shared by both sides once.
int pty_resize(struct tty_struct *tty, struct winsize *ws)
{
    struct tty_struct *pty = tty->link;
    unsigned long flags;

    mutex_lock(&tty->winsize_mutex);
    if (!memcmp(ws, &tty->winsize, sizeof(*ws)))
        goto done;

    {
        spin_lock_irqsave(&tty->ctrl_lock, flags);
        struct pid *pgrp = get_pid(tty->pgrp);
        spin_unlock_irqrestore(&tty->ctrl_lock, flags);
        struct pid *rpgrp = nullptr;
        if (pty) {
            spin_lock_irqsave(&pty->ctrl_lock, flags);
            rpgrp = get_pid(pty->pgrp);
            spin_unlock_irqrestore(&pty->ctrl_lock, flags);
        }
        if (pgrp)
            kill_pgrp(pgrp, SIGWINCH, 1);
        if (rpgrp != pgrp && rpgrp)
            kill_pgrp(rpgrp, SIGWINCH, 1);
        put_pid(pgrp);
        put_pid(rpgrp);
    }

    tty->winsize = *ws;
    if (pty)
        pty->winsize = *ws;
done:
    mutex_unlock(&tty->winsize_mutex);
    return 0;
}

void pty_cleanup(struct tty_struct *tty) { tty_port_put(tty->port); }

int pty_unix98_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg)
{
    switch (cmd) {
    case PTY_SET_LOCK:
        return pty_set_lock(tty, (int __user *)arg);
    case PTY_GET_LOCK:
        return pty_get_lock(tty, (int __user *)arg);
    case PTY_PACKET_MODE:
        return pty_set_pktmode(tty, (int __user *)arg);
    case PTY_GET_PACKET_MODE:
        return pty_get_pktmode(tty, (int __user *)arg);
    case PTY_GET_NUMBER:
        return put_user((unsigned int)tty->index, (unsigned int __user *)arg);
    case PTY_SEND_SIGNAL:
        return pty_signal(tty, (int)arg);
    }
    return -ENOIOCTLCMD;
}

// A master is reached only through /dev/ptmx.
struct tty_struct *ptm_unix98_lookup(struct tty_driver *, struct inode *, int)
{
    return static_cast<struct tty_struct *>(ERR_PTR(-EIO));
}

// Called under tty_mutex: the node's terminal, if the pair still exists.
struct tty_struct *pts_unix98_lookup(struct tty_driver *, struct inode *pts_inode, int)
{
    mutex_lock(&devpts_mutex);
    struct tty_struct *tty = static_cast<struct tty_struct *>(devpts_get_priv(pts_inode));
    mutex_unlock(&devpts_mutex);
    if (!tty)
        return static_cast<struct tty_struct *>(ERR_PTR(-EIO));
    return tty;
}

// Makes the peer of the side being installed (the master, in practice).
int pty_unix98_install(struct tty_driver *driver, struct tty_struct *tty)
{
    int idx = tty->index;
    struct tty_struct *o_tty = alloc_tty_struct();
    struct tty_port *ports[2] = {
        static_cast<struct tty_port *>(kmalloc(sizeof(struct tty_port), GFP_KERNEL_CTX)),
        static_cast<struct tty_port *>(kmalloc(sizeof(struct tty_port), GFP_KERNEL_CTX)),
    };
    if (!o_tty || !ports[0] || !ports[1])
        goto err;
    if (initialize_tty_struct(o_tty, driver->other, idx))
        goto err;

    memset(&tty->termios_locked, 0, sizeof(tty->termios_locked));
    memset(&o_tty->termios_locked, 0, sizeof(o_tty->termios_locked));
    tty->termios = driver->init_termios;
    o_tty->termios = driver->other->init_termios;

    tty_driver_kref_get(driver->other);
    if (driver->subtype == PTY_TYPE_MASTER)
        o_tty->count++;
    // The two sides' lifetimes are joined: each holds the other.
    tty->link = o_tty;
    o_tty->link = tty;
    tty_port_init(ports[0]);
    tty_port_init(ports[1]);
    o_tty->port = ports[0];
    tty->port = ports[1];
    o_tty->port->itty = o_tty;

    tty_driver_kref_get(driver);
    tty->count++;
    return 0;

err:
    if (o_tty)
        free_tty_struct(o_tty);
    kfree(ports[0]);
    kfree(ports[1]);
    return -ENOMEM;
}

// Pair numbers are devpts's: there is no table to clear.
void pty_unix98_remove(struct tty_driver *, struct tty_struct *) {}

void pty_unix98_shutdown(struct tty_struct *tty)
{
    // A master whose creation failed has no node yet: its open gives the
    // number back itself.
    if (tty->driver_data)
        devpts_kill_index(static_cast<struct inode *>(tty->driver_data), tty->index);
}

// Both ends run the same pair code; each finds its tty its own way, and
// only the master answers the pty ioctls and resizes the pair.
constexpr struct tty_operations pty_unix98_pair_ops(decltype(tty_operations::lookup) lookup)
{
    return {
        .lookup = lookup,
        .install = pty_unix98_install,
        .remove = pty_unix98_remove,
        .open = pty_open,
        .close = pty_close,
        .shutdown = pty_unix98_shutdown,
        .cleanup = pty_cleanup,
        .write = pty_write,
        .write_room = pty_write_room,
        .chars_in_buffer = pty_chars_in_buffer,
        .set_termios = pty_set_termios,
        .unthrottle = pty_unthrottle,
        .flush_buffer = pty_flush_buffer,
    };
}

constexpr struct tty_operations ptm_unix98_ops = [] {
    struct tty_operations ops = pty_unix98_pair_ops(ptm_unix98_lookup);
    ops.ioctl = pty_unix98_ioctl;
    ops.resize = pty_resize;
    return ops;
}();

constexpr struct tty_operations pty_unix98_ops = pty_unix98_pair_ops(pts_unix98_lookup);

// A new master, numbered in the devpts instance of the opened node, with
// its slave's node made and the slave locked.
int ptmx_open(struct inode *inode, struct file *filp)
{
    struct tty_struct *tty;
    struct inode *slave_inode;
    int retval;
    int index;

    nonseekable_open(inode, filp);
    // Terminal traffic is no file change.
    filp->f_mode |= FM_NONOTIFY;

    retval = tty_alloc_file(filp);
    if (retval)
        return retval;

    mutex_lock(&devpts_mutex);
    index = devpts_new_index(inode);
    if (index < 0) {
        retval = index;
        mutex_unlock(&devpts_mutex);
        goto err_file;
    }
    mutex_unlock(&devpts_mutex);

    mutex_lock(&tty_mutex);
    tty = tty_init_dev(ptm_driver, index);
    if (IS_ERR(tty)) {
        retval = (int)PTR_ERR(tty);
        goto out;
    }

    // The slave cannot be opened until the owner unlocks it.
    set_bit(TTY_PTY_LOCK, &tty->flags);
    tty->driver_data = inode;
    tty_add_file(tty, filp);
    mutex_unlock(&tty_mutex);

    slave_inode = devpts_pty_new(inode, MKDEV(UNIX98_PTY_SLAVE_MAJOR, index), index, tty->link);
    if (IS_ERR(slave_inode)) {
        retval = (int)PTR_ERR(slave_inode);
        goto err_release;
    }
    tty->link->driver_data = slave_inode;

    retval = ptm_driver->ops->open(tty, filp);
    if (retval)
        goto err_release;

    tty_unlock(tty);
    return 0;

err_release:
    // The normal release undoes everything from here: the pair, its
    // number and the slave's node.
    tty_unlock(tty);
    tty_release(inode, filp);
    return retval;
out:
    mutex_unlock(&tty_mutex);
    devpts_kill_index(inode, index);
err_file:
    tty_free_file(filp);
    return retval;
}

int __init pty_init(void)
{
    ptm_driver = tty_alloc_driver(NR_UNIX98_PTY_MAX, TTY_DRIVER_RESET_TERMIOS | TTY_DRIVER_REAL_RAW |
                                                         TTY_DRIVER_DYNAMIC_DEV | TTY_DRIVER_DEVPTS_MEM |
                                                         TTY_DRIVER_DYNAMIC_ALLOC);
    if (IS_ERR(ptm_driver))
        panic("Couldn't allocate Unix98 ptm driver");
    pts_driver = tty_alloc_driver(NR_UNIX98_PTY_MAX, TTY_DRIVER_RESET_TERMIOS | TTY_DRIVER_REAL_RAW |
                                                         TTY_DRIVER_DYNAMIC_DEV | TTY_DRIVER_DEVPTS_MEM |
                                                         TTY_DRIVER_DYNAMIC_ALLOC);
    if (IS_ERR(pts_driver))
        panic("Couldn't allocate Unix98 pts driver");

    ptm_driver->driver_name = "pty_master";
    ptm_driver->name = "ptm";
    ptm_driver->major = UNIX98_PTY_MASTER_MAJOR;
    ptm_driver->minor_start = 0;
    ptm_driver->type = TTY_DRIVER_TYPE_PTY;
    ptm_driver->subtype = PTY_TYPE_MASTER;
    ptm_driver->init_termios = tty_std_termios;
    ptm_driver->init_termios.c_iflag = 0;
    ptm_driver->init_termios.c_oflag = 0;
    ptm_driver->init_termios.c_cflag = B38400 | CS8 | CREAD;
    ptm_driver->init_termios.c_lflag = 0;
    ptm_driver->init_termios.c_ispeed = 38400;
    ptm_driver->init_termios.c_ospeed = 38400;
    ptm_driver->other = pts_driver;
    tty_set_operations(ptm_driver, &ptm_unix98_ops);

    pts_driver->driver_name = "pty_slave";
    pts_driver->name = "pts";
    pts_driver->major = UNIX98_PTY_SLAVE_MAJOR;
    pts_driver->minor_start = 0;
    pts_driver->type = TTY_DRIVER_TYPE_PTY;
    pts_driver->subtype = PTY_TYPE_SLAVE;
    pts_driver->init_termios = tty_std_termios;
    pts_driver->init_termios.c_cflag = B38400 | CS8 | CREAD;
    pts_driver->init_termios.c_ispeed = 38400;
    pts_driver->init_termios.c_ospeed = 38400;
    pts_driver->other = ptm_driver;
    tty_set_operations(pts_driver, &pty_unix98_ops);

    if (tty_register_driver(ptm_driver))
        panic("Couldn't register Unix98 ptm driver");
    if (tty_register_driver(pts_driver))
        panic("Couldn't register Unix98 pts driver");

    tty_default_fops(&ptmx_fops);
    ptmx_fops.open = ptmx_open;

    cdev_init(&ptmx_cdev, &ptmx_fops);
    if (cdev_add(&ptmx_cdev, MKDEV(5, 2), 1) || register_chrdev_region(MKDEV(5, 2), 1, "/dev/ptmx") < 0)
        panic("Couldn't register /dev/ptmx driver");
    device_create(tty_class, nullptr, MKDEV(5, 2), nullptr, "ptmx");
    return 0;
}

} // namespace

device_initcall(pty_init);

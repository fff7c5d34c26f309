// Line disciplines: the registry of 30 numbered slots, references to a
// terminal's current discipline, the switch with its way back, and the
// discipline's share of hangup and final close.
//
// Every user of a discipline holds `ldisc_sem` for reading.  The switch,
// the hangup and the final close take it for writing ("halting" the
// terminal, and its pseudo-terminal partner in address order) before the
// terminal lock, never after.
//
// Where N_TTY cannot be brought back (a hangup or switch whose N_TTY open
// fails, or no memory for an instance) the terminal is left with no
// discipline and the I/O-error flag set: reads and writes fail with EIO,
// input is dropped, and the next open installs N_TTY again or fails.
#include <tovix/tty.h>
#include <tovix/tty_driver.h>

#include <tovix/bitops.h>
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/kmod.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/vsprintf.h>

#include "tty_internal.h"

namespace {

DEFINE_RAW_SPINLOCK(tty_ldiscs_lock);
struct tty_ldisc_ops *tty_ldiscs[NR_LDISCS];

// How long a switch waits to halt a terminal: 5 seconds.
constexpr long LDISC_SWITCH_TIMEOUT = 5 * HZ;

struct tty_ldisc_ops *get_ldops(int disc)
{
    unsigned long flags;
    struct tty_ldisc_ops *ldops, *ret;

    raw_spin_lock_irqsave(&tty_ldiscs_lock, flags);
    ret = (struct tty_ldisc_ops *)ERR_PTR(-EINVAL);
    ldops = tty_ldiscs[disc];
    if (ldops) {
        // Modules cannot go away yet: pinning the owner always succeeds.
        ldops->refcount++;
        ret = ldops;
    }
    raw_spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
    return ret;
}

void put_ldops(struct tty_ldisc_ops *ldops)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&tty_ldiscs_lock, flags);
    ldops->refcount--;
    raw_spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
}

struct tty_ldisc *tty_ldisc_get(struct tty_struct *tty, int disc)
{
    if (disc < N_TTY || disc >= NR_LDISCS)
        return (struct tty_ldisc *)ERR_PTR(-EINVAL);

    struct tty_ldisc_ops *ldops = get_ldops(disc);
    if (IS_ERR(ldops)) {
        request_module("tty-ldisc-%d", disc);
        ldops = get_ldops(disc);
        if (IS_ERR(ldops))
            return (struct tty_ldisc *)ldops;
    }

    struct tty_ldisc *ld = (struct tty_ldisc *)kmalloc(sizeof(*ld), GFP_KERNEL_CTX);
    if (ld == nullptr) {
        put_ldops(ldops);
        return (struct tty_ldisc *)ERR_PTR(-ENOMEM);
    }
    ld->ops = ldops;
    ld->tty = tty;
    return ld;
}

void tty_ldisc_put(struct tty_ldisc *ld)
{
    if (WARN_ON_ONCE(!ld))
        return;
    put_ldops(ld->ops);
    kfree(ld);
}

int tty_ldisc_open(struct tty_struct *tty, struct tty_ldisc *ld)
{
    WARN_ON(test_and_set_bit(TTY_LDISC_OPEN, &tty->flags));
    if (ld->ops->open) {
        int ret = ld->ops->open(tty);
        if (ret)
            clear_bit(TTY_LDISC_OPEN, &tty->flags);
        return ret;
    }
    return 0;
}

void tty_ldisc_close(struct tty_struct *tty, struct tty_ldisc *ld)
{
    WARN_ON(!test_bit(TTY_LDISC_OPEN, &tty->flags));
    clear_bit(TTY_LDISC_OPEN, &tty->flags);
    if (ld->ops->close)
        ld->ops->close(tty);
}

void tty_set_termios_ldisc(struct tty_struct *tty, int num)
{
    down_write(&tty->termios_rwsem);
    tty->termios.c_line = (cc_t)num;
    up_write(&tty->termios_rwsem);
}

int __tty_ldisc_lock(struct tty_struct *tty, long timeout) { return ldsem_down_write(&tty->ldisc_sem, timeout); }

void __tty_ldisc_unlock(struct tty_struct *tty) { ldsem_up_write(&tty->ldisc_sem); }

int tty_ldisc_lock_pair_timeout(struct tty_struct *tty, struct tty_struct *tty2, long timeout)
{
    int ret;
    if (tty < tty2) {
        ret = __tty_ldisc_lock(tty, timeout);
        if (ret) {
            ret = __tty_ldisc_lock(tty2, timeout);
            if (!ret)
                __tty_ldisc_unlock(tty);
        }
    } else {
        // If this is a pty pair the lock order is reversed; a terminal
        // paired with itself is a fault of its driver.
        WARN_ON_ONCE(tty == tty2);
        if (tty2 && tty != tty2) {
            ret = __tty_ldisc_lock(tty2, timeout);
            if (ret) {
                ret = __tty_ldisc_lock(tty, timeout);
                if (!ret)
                    __tty_ldisc_unlock(tty2);
            }
        } else {
            ret = __tty_ldisc_lock(tty, timeout);
        }
    }
    if (!ret)
        return -EBUSY;
    set_bit(TTY_LDISC_HALTED, &tty->flags);
    if (tty2)
        set_bit(TTY_LDISC_HALTED, &tty2->flags);
    return 0;
}

void tty_ldisc_lock_pair(struct tty_struct *tty, struct tty_struct *tty2)
{
    tty_ldisc_lock_pair_timeout(tty, tty2, MAX_SCHEDULE_TIMEOUT);
}

void tty_ldisc_enable_pair(struct tty_struct *tty, struct tty_struct *tty2)
{
    clear_bit(TTY_LDISC_HALTED, &tty->flags);
    if (tty2 && tty2 != tty)
        clear_bit(TTY_LDISC_HALTED, &tty2->flags);
    __tty_ldisc_unlock(tty);
    if (tty2 && tty2 != tty)
        __tty_ldisc_unlock(tty2);
}

// Leaves the terminal without a discipline: no reader, writer or input
// reaches one until an open installs N_TTY again.
void tty_ldisc_drop(struct tty_struct *tty)
{
    if (tty->ldisc) {
        if (test_bit(TTY_LDISC_OPEN, &tty->flags))
            tty_ldisc_close(tty, tty->ldisc);
        tty_ldisc_put(tty->ldisc);
        tty->ldisc = nullptr;
    }
    set_bit(TTY_IO_ERROR, &tty->flags);
    tty_set_termios_ldisc(tty, N_TTY);
}

// Installs and opens a fresh instance of disc in place of whatever is
// there (which must already be closed): 0 or the error, with no discipline
// installed on failure.
int tty_ldisc_install_open(struct tty_struct *tty, int disc)
{
    struct tty_ldisc *ld = tty_ldisc_get(tty, disc);
    if (IS_ERR(ld))
        return (int)PTR_ERR(ld);
    tty->ldisc = ld;
    tty_set_termios_ldisc(tty, disc);
    int r = tty_ldisc_open(tty, ld);
    if (r) {
        tty_ldisc_put(ld);
        tty->ldisc = nullptr;
    }
    return r;
}

// A failed switch: back to the old discipline's number, else N_TTY, else
// none.  The old instance is already closed; tty->ldisc holds nothing open.
void tty_ldisc_restore(struct tty_struct *tty, struct tty_ldisc *old)
{
    char buf[64];
    if (tty_ldisc_install_open(tty, old->ops->num) == 0)
        return;
    int r = tty_ldisc_install_open(tty, N_TTY);
    if (r == 0)
        return;
    tty_name(tty, buf);
    pr_err("Couldn't open N_TTY ldisc for %s --- error %d.\n", buf, r);
    tty_ldisc_drop(tty);
}

int ldisc_kick_buffers(struct tty_struct *tty)
{
    if (tty && tty->port)
        queue_work(system_unbound_wq, &tty->port->buf.work);
    return 0;
}

} // namespace

extern "C" {

int tty_register_ldisc(int disc, struct tty_ldisc_ops *new_ldisc)
{
    unsigned long flags;
    if (disc < N_TTY || disc >= NR_LDISCS)
        return -EINVAL;
    raw_spin_lock_irqsave(&tty_ldiscs_lock, flags);
    tty_ldiscs[disc] = new_ldisc;
    new_ldisc->num = disc;
    new_ldisc->refcount = 0;
    raw_spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
    return 0;
}

int tty_unregister_ldisc(int disc)
{
    unsigned long flags;
    int ret = 0;
    if (disc < N_TTY || disc >= NR_LDISCS)
        return -EINVAL;
    raw_spin_lock_irqsave(&tty_ldiscs_lock, flags);
    if (tty_ldiscs[disc] && tty_ldiscs[disc]->refcount)
        ret = -EBUSY;
    else
        tty_ldiscs[disc] = nullptr;
    raw_spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
    return ret;
}

void tty_ldisc_begin(void) { (void)tty_register_ldisc(N_TTY, &tty_ldisc_N_TTY); }

int tty_ldiscs_show(char *buf, int size)
{
    int len = 0;
    for (int i = 0; i < NR_LDISCS; i++) {
        struct tty_ldisc_ops *ldops = get_ldops(i);
        if (IS_ERR(ldops))
            continue;
        len += scnprintf(buf + len, size - len, "%-10s %2d\n", ldops->name ? ldops->name : "???", i);
        put_ldops(ldops);
    }
    return len;
}

struct tty_ldisc *tty_ldisc_ref_wait(struct tty_struct *tty)
{
    ldsem_down_read(&tty->ldisc_sem, MAX_SCHEDULE_TIMEOUT);
    if (!tty->ldisc) {
        // A terminal whose discipline could not be brought back: the
        // caller fails the operation.
        ldsem_up_read(&tty->ldisc_sem);
        return nullptr;
    }
    return tty->ldisc;
}

struct tty_ldisc *tty_ldisc_ref(struct tty_struct *tty)
{
    struct tty_ldisc *ld = nullptr;
    if (ldsem_down_read_trylock(&tty->ldisc_sem)) {
        ld = tty->ldisc;
        if (!ld)
            ldsem_up_read(&tty->ldisc_sem);
    }
    return ld;
}

void tty_ldisc_deref(struct tty_ldisc *ld) { ldsem_up_read(&ld->tty->ldisc_sem); }

void tty_ldisc_flush(struct tty_struct *tty)
{
    struct tty_ldisc *ld = tty_ldisc_ref(tty);
    if (ld) {
        if (ld->ops->flush_buffer)
            ld->ops->flush_buffer(tty);
        tty_ldisc_deref(ld);
    }
    tty_buffer_flush(tty);
}

int tty_ldisc_init(struct tty_struct *tty)
{
    struct tty_ldisc *ld = tty_ldisc_get(tty, N_TTY);
    if (IS_ERR(ld))
        return -ENOMEM;
    tty->ldisc = ld;
    return 0;
}

void tty_ldisc_deinit(struct tty_struct *tty)
{
    if (tty->ldisc)
        tty_ldisc_put(tty->ldisc);
    tty->ldisc = nullptr;
}

int tty_ldisc_setup(struct tty_struct *tty, struct tty_struct *o_tty)
{
    struct tty_ldisc *ld = tty->ldisc;
    int retval = tty_ldisc_open(tty, ld);
    if (retval)
        return retval;
    if (o_tty) {
        retval = tty_ldisc_open(o_tty, o_tty->ldisc);
        if (retval) {
            tty_ldisc_close(tty, ld);
            return retval;
        }
    }
    return 0;
}

int tty_ldisc_reinit(struct tty_struct *tty, int ldisc)
{
    struct tty_ldisc *ld = tty_ldisc_get(tty, ldisc);
    if (IS_ERR(ld))
        return -1;
    if (tty->ldisc) {
        if (test_bit(TTY_LDISC_OPEN, &tty->flags))
            tty_ldisc_close(tty, tty->ldisc);
        tty_ldisc_put(tty->ldisc);
    }
    tty->ldisc = ld;
    tty_set_termios_ldisc(tty, ldisc);
    return 0;
}

int tty_set_ldisc(struct tty_struct *tty, int ldisc)
{
    int retval;
    struct tty_ldisc *old_ldisc, *new_ldisc;
    struct tty_struct *o_tty = tty->link;

    new_ldisc = tty_ldisc_get(tty, ldisc);
    if (IS_ERR(new_ldisc))
        return (int)PTR_ERR(new_ldisc);

    retval = tty_ldisc_lock_pair_timeout(tty, o_tty, LDISC_SWITCH_TIMEOUT);
    if (retval) {
        tty_ldisc_put(new_ldisc);
        return retval;
    }

    if (tty->ldisc && tty->ldisc->ops->num == ldisc) {
        tty_ldisc_enable_pair(tty, o_tty);
        tty_ldisc_put(new_ldisc);
        return 0;
    }

    tty_lock(tty);
    if (test_bit(TTY_HUPPING, &tty->flags) || test_bit(TTY_HUPPED, &tty->flags)) {
        tty_ldisc_enable_pair(tty, o_tty);
        tty_ldisc_put(new_ldisc);
        tty_unlock(tty);
        return -EIO;
    }

    old_ldisc = tty->ldisc;
    if (old_ldisc == nullptr) {
        // A terminal left without a discipline: the new one simply goes in.
        tty->ldisc = new_ldisc;
        tty_set_termios_ldisc(tty, ldisc);
        retval = tty_ldisc_open(tty, new_ldisc);
        if (retval) {
            tty_ldisc_put(new_ldisc);
            tty->ldisc = nullptr;
        } else {
            clear_bit(TTY_IO_ERROR, &tty->flags);
            if (tty->ops->set_ldisc)
                tty->ops->set_ldisc(tty);
        }
        tty_ldisc_enable_pair(tty, o_tty);
        ldisc_kick_buffers(tty);
        ldisc_kick_buffers(o_tty);
        tty_unlock(tty);
        return retval;
    }

    tty_ldisc_close(tty, old_ldisc);
    tty->ldisc = new_ldisc;
    tty_set_termios_ldisc(tty, ldisc);

    retval = tty_ldisc_open(tty, new_ldisc);
    if (retval < 0) {
        tty_ldisc_put(new_ldisc);
        tty->ldisc = nullptr;
        tty_ldisc_restore(tty, old_ldisc);
    }

    if (tty->ldisc && tty->ldisc->ops->num != old_ldisc->ops->num && tty->ops->set_ldisc)
        tty->ops->set_ldisc(tty);

    tty_ldisc_put(old_ldisc);
    tty_ldisc_enable_pair(tty, o_tty);

    // Input that arrived during the switch goes to the new discipline.
    ldisc_kick_buffers(tty);
    ldisc_kick_buffers(o_tty);

    tty_unlock(tty);
    return retval;
}

void tty_ldisc_hangup(struct tty_struct *tty)
{
    struct tty_ldisc *ld = tty_ldisc_ref(tty);
    if (ld) {
        if (ld->ops->flush_buffer)
            ld->ops->flush_buffer(tty);
        tty_driver_flush_buffer(tty);
        if (test_bit(TTY_DO_WRITE_WAKEUP, &tty->flags) && ld->ops->write_wakeup)
            ld->ops->write_wakeup(tty);
        if (ld->ops->hangup)
            ld->ops->hangup(tty);
        tty_ldisc_deref(ld);
    }

    tty_wake_key(&tty->write_wait, POLLOUT);
    tty_wake_key(&tty->read_wait, POLLIN);

    tty_unlock(tty);
    tty_ldisc_lock_pair(tty, tty->link);
    tty_lock(tty);

    if (tty->ldisc) {
        bool reset = tty->driver->flags & TTY_DRIVER_RESET_TERMIOS;
        int r = -1;
        if (!reset) {
            int disc = tty->termios.c_line;
            if (tty_ldisc_reinit(tty, disc) == 0)
                r = tty_ldisc_open(tty, tty->ldisc);
        }
        if (reset || r) {
            if (tty_ldisc_reinit(tty, N_TTY) == 0) {
                r = tty_ldisc_open(tty, tty->ldisc);
                if (r) {
                    char buf[64];
                    tty_name(tty, buf);
                    pr_warn("%s: N_TTY open after hangup failed: %d\n", buf, r);
                }
            } else {
                r = -ENOMEM;
            }
            // Without a discipline the terminal only answers EIO until
            // the next open installs N_TTY.
            if (r)
                tty_ldisc_drop(tty);
        }
    }
    tty_ldisc_enable_pair(tty, tty->link);
    if (tty->driver->flags & TTY_DRIVER_RESET_TERMIOS) {
        down_write(&tty->termios_rwsem);
        tty->termios = tty->driver->init_termios;
        tty->termios.c_ispeed = tty_termios_input_baud_rate(&tty->termios);
        tty->termios.c_ospeed = tty_termios_baud_rate(&tty->termios);
        up_write(&tty->termios_rwsem);
    }
}

void tty_ldisc_release(struct tty_struct *tty, struct tty_struct *o_tty)
{
    tty_ldisc_lock_pair(tty, o_tty);
    tty_lock_pair(tty, o_tty);

    struct tty_struct *sides[2] = {tty, o_tty};
    for (struct tty_struct *t : sides) {
        if (t == nullptr || t->ldisc == nullptr)
            continue;
        if (test_bit(TTY_LDISC_OPEN, &t->flags))
            tty_ldisc_close(t, t->ldisc);
        tty_ldisc_put(t->ldisc);
        t->ldisc = nullptr;
        tty_set_termios_ldisc(t, N_TTY);
    }

    tty_unlock_pair(tty, o_tty);
    // The halted flags stay: nothing may use these terminals again.
    __tty_ldisc_unlock(tty);
    if (o_tty)
        __tty_ldisc_unlock(o_tty);
}

} // extern "C"

extern "C" int tty_ldisc_reinstall(struct tty_struct *tty)
{
    tty_unlock(tty);
    tty_ldisc_lock_pair(tty, tty->link);
    tty_lock(tty);
    int r = 0;
    if (tty->ldisc == nullptr) {
        r = tty_ldisc_install_open(tty, N_TTY);
        if (r == 0)
            clear_bit(TTY_IO_ERROR, &tty->flags);
    }
    tty_ldisc_enable_pair(tty, tty->link);
    return r;
}

// Terminal settings: applying a settings change (lock mask, packet-mode
// notice, driver and discipline callbacks), the settings, flow-control and
// flush ioctls that disciplines pass here, input throttling, and waiting
// until output has drained.
#include <tovix/tty.h>
#include <tovix/tty_driver.h>

#include <tovix/bitops.h>
#include <tovix/capability.h>
#include <tovix/errno.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <uapi/tovix/ioctls.h>

#include "tty_internal.h"

namespace {

constexpr tcflag_t HW_KEPT = HUPCL | CREAD | CLOCAL;

void unset_locked_termios(struct ktermios *termios, struct ktermios *old, struct ktermios *locked)
{
#define NOSET_MASK(x, y, z) (x = ((x) & ~(z)) | ((y) & (z)))
    NOSET_MASK(termios->c_iflag, old->c_iflag, locked->c_iflag);
    NOSET_MASK(termios->c_oflag, old->c_oflag, locked->c_oflag);
    NOSET_MASK(termios->c_cflag, old->c_cflag, locked->c_cflag);
    NOSET_MASK(termios->c_lflag, old->c_lflag, locked->c_lflag);
#undef NOSET_MASK
    termios->c_line = locked->c_line ? old->c_line : termios->c_line;
    for (int i = 0; i < NCCS; i++)
        termios->c_cc[i] = locked->c_cc[i] ? old->c_cc[i] : termios->c_cc[i];
    // Speeds are not protected by the lock mask.
}

// Waits until the driver's queue is empty or timeout ticks passed (0: no
// limit), then for the driver's own drain: 0, or -ERESTARTSYS when a
// signal came first.
int wait_until_sent_interruptible(struct tty_struct *tty, long timeout)
{
    if (!timeout)
        timeout = MAX_SCHEDULE_TIMEOUT;
    wait_queue_t wait = {0, current, autoremove_wake_function, LIST_HEAD_INIT(wait.task_list)};
    int ret = 0;
    for (;;) {
        prepare_to_wait(&tty->write_wait, &wait, (int)TASK_INTERRUPTIBLE);
        if (!tty_chars_in_buffer(tty))
            break;
        if (signal_pending(current)) {
            ret = -ERESTARTSYS;
            break;
        }
        if (!timeout)
            break;
        timeout = schedule_timeout(timeout);
    }
    finish_wait(&tty->write_wait, &wait);
    // Expired or interrupted: the driver's own drain is not waited for.
    if (ret || timeout <= 0)
        return ret;
    if (timeout == MAX_SCHEDULE_TIMEOUT)
        timeout = 0;
    if (tty->ops->wait_until_sent)
        tty->ops->wait_until_sent(tty, (int)timeout);
    return ret;
}

// What a settings change asks for before it takes effect: received input
// thrown away (TERMIOS_FLUSH), queued output sent (TERMIOS_WAIT).
int flush_and_drain(struct tty_struct *tty, int opt)
{
    struct tty_ldisc *ld = tty_ldisc_ref(tty);
    if (ld != nullptr) {
        if ((opt & TERMIOS_FLUSH) && ld->ops->flush_buffer)
            ld->ops->flush_buffer(tty);
        tty_ldisc_deref(ld);
    }
    if (opt & TERMIOS_WAIT) {
        tty_wait_until_sent(tty, 0);
        if (signal_pending(current))
            return -ERESTARTSYS;
    }
    return 0;
}

int set_termios(struct tty_struct *tty, void __user *arg, int opt)
{
    struct ktermios tmp_termios;
    int retval = tty_check_change(tty);
    if (retval)
        return retval;

    down_read(&tty->termios_rwsem);
    tmp_termios = tty->termios;
    up_read(&tty->termios_rwsem);

    if (opt & TERMIOS_TERMIO) {
        struct termio tmp;
        if (copy_from_user(&tmp, arg, sizeof(struct termio)))
            return -EFAULT;
        // A termio carries only the low 16 bits of each word.
        tmp_termios.c_iflag = (tmp_termios.c_iflag & 0xffff0000u) | tmp.c_iflag;
        tmp_termios.c_oflag = (tmp_termios.c_oflag & 0xffff0000u) | tmp.c_oflag;
        tmp_termios.c_cflag = (tmp_termios.c_cflag & 0xffff0000u) | tmp.c_cflag;
        tmp_termios.c_lflag = (tmp_termios.c_lflag & 0xffff0000u) | tmp.c_lflag;
        tmp_termios.c_line = tmp.c_line;
        memcpy(tmp_termios.c_cc, tmp.c_cc, NCC);
    } else if (opt & TERMIOS_OLD) {
        if (copy_from_user(&tmp_termios, arg, sizeof(struct termios)))
            return -EFAULT;
    } else {
        if (copy_from_user(&tmp_termios, arg, sizeof(struct termios2)))
            return -EFAULT;
    }

    // Old-style speed codes always come with real speeds.
    tmp_termios.c_ispeed = tty_termios_input_baud_rate(&tmp_termios);
    tmp_termios.c_ospeed = tty_termios_baud_rate(&tmp_termios);

    retval = flush_and_drain(tty, opt);
    if (retval)
        return retval;

    tty_set_termios(tty, &tmp_termios);
    // Whatever the lock mask or the driver kept, the call succeeded.
    return 0;
}

void copy_termios(struct tty_struct *tty, struct ktermios *kterm)
{
    down_read(&tty->termios_rwsem);
    *kterm = tty->termios;
    up_read(&tty->termios_rwsem);
}

void copy_termios_locked(struct tty_struct *tty, struct ktermios *kterm)
{
    down_read(&tty->termios_rwsem);
    *kterm = tty->termios_locked;
    up_read(&tty->termios_rwsem);
}

// A snapshot of the settings (or their locks) in the caller's record: the
// old record is the first bytes of the new, so one copy serves both sizes.
int settings_to_user(void (*snapshot)(struct tty_struct *, struct ktermios *), struct tty_struct *tty,
                     void __user *p, size_t size)
{
    struct ktermios kterm;
    snapshot(tty, &kterm);
    return copy_to_user(p, &kterm, size) ? -EFAULT : 0;
}

int get_termio(struct tty_struct *tty, struct termio __user *termio)
{
    struct ktermios kterm;
    struct termio t;
    // The record ends in a byte no field owns; it goes out too.
    memset(&t, 0, sizeof(t));
    copy_termios(tty, &kterm);
    t.c_iflag = (unsigned short)kterm.c_iflag;
    t.c_oflag = (unsigned short)kterm.c_oflag;
    t.c_cflag = (unsigned short)kterm.c_cflag;
    t.c_lflag = (unsigned short)kterm.c_lflag;
    t.c_line = kterm.c_line;
    memcpy(t.c_cc, kterm.c_cc, NCC);
    return copy_to_user(termio, &t, sizeof(t)) ? -EFAULT : 0;
}

int set_termiox(struct tty_struct *tty, void __user *arg, int opt)
{
    struct termiox tnew;

    if (tty->termiox == nullptr)
        return -EINVAL;
    if (copy_from_user(&tnew, arg, sizeof(struct termiox)))
        return -EFAULT;

    int err = flush_and_drain(tty, opt);
    if (err)
        return err;

    down_write(&tty->termios_rwsem);
    if (tty->ops->set_termiox)
        tty->ops->set_termiox(tty, &tnew);
    up_write(&tty->termios_rwsem);
    return 0;
}

int tty_change_softcar(struct tty_struct *tty, int arg)
{
    int ret = 0;
    int bit = arg ? CLOCAL : 0;
    struct ktermios old;

    down_write(&tty->termios_rwsem);
    old = tty->termios;
    tty->termios.c_cflag &= ~CLOCAL;
    tty->termios.c_cflag |= bit;
    if (tty->ops->set_termios)
        tty->ops->set_termios(tty, &old);
    if ((tty->termios.c_cflag & CLOCAL) != (tcflag_t)bit)
        ret = -EINVAL;
    up_write(&tty->termios_rwsem);
    return ret;
}

int send_prio_char(struct tty_struct *tty, char ch)
{
    int was_stopped = tty->stopped;

    if (tty->ops->send_xchar) {
        tty->ops->send_xchar(tty, ch);
        return 0;
    }
    if (tty_write_lock(tty, 0) < 0)
        return -ERESTARTSYS;
    if (was_stopped)
        start_tty(tty);
    tty->ops->write(tty, (const unsigned char *)&ch, 1);
    if (was_stopped)
        stop_tty(tty);
    tty_write_unlock(tty);
    return 0;
}

} // namespace

extern "C" {

int tty_chars_in_buffer(struct tty_struct *tty)
{
    if (tty->ops->chars_in_buffer)
        return tty->ops->chars_in_buffer(tty);
    return 0;
}

int tty_write_room(struct tty_struct *tty)
{
    if (tty->ops->write_room)
        return tty->ops->write_room(tty);
    return 2048;
}

void tty_driver_flush_buffer(struct tty_struct *tty)
{
    if (tty->ops->flush_buffer)
        tty->ops->flush_buffer(tty);
}

void tty_throttle(struct tty_struct *tty)
{
    down_write(&tty->termios_rwsem);
    if (!test_and_set_bit(TTY_THROTTLED, &tty->flags) && tty->ops->throttle)
        tty->ops->throttle(tty);
    tty->flow_change = 0;
    up_write(&tty->termios_rwsem);
}

void tty_unthrottle(struct tty_struct *tty)
{
    down_write(&tty->termios_rwsem);
    if (test_and_clear_bit(TTY_THROTTLED, &tty->flags) && tty->ops->unthrottle)
        tty->ops->unthrottle(tty);
    tty->flow_change = 0;
    up_write(&tty->termios_rwsem);
}

int tty_throttle_safe(struct tty_struct *tty)
{
    int ret = 0;
    mutex_lock(&tty->throttle_mutex);
    if (!test_bit(TTY_THROTTLED, &tty->flags)) {
        if (tty->flow_change != TTY_THROTTLE_SAFE) {
            ret = 1;
        } else {
            set_bit(TTY_THROTTLED, &tty->flags);
            if (tty->ops->throttle)
                tty->ops->throttle(tty);
        }
    }
    mutex_unlock(&tty->throttle_mutex);
    return ret;
}

int tty_unthrottle_safe(struct tty_struct *tty)
{
    int ret = 0;
    mutex_lock(&tty->throttle_mutex);
    if (test_bit(TTY_THROTTLED, &tty->flags)) {
        if (tty->flow_change != TTY_UNTHROTTLE_SAFE) {
            ret = 1;
        } else {
            clear_bit(TTY_THROTTLED, &tty->flags);
            if (tty->ops->unthrottle)
                tty->ops->unthrottle(tty);
        }
    }
    mutex_unlock(&tty->throttle_mutex);
    return ret;
}

void tty_wait_until_sent(struct tty_struct *tty, long timeout)
{
    (void)wait_until_sent_interruptible(tty, timeout);
}

void tty_termios_copy_hw(struct ktermios *new_, struct ktermios *old)
{
    new_->c_cflag &= HW_KEPT;
    new_->c_cflag |= old->c_cflag & ~HW_KEPT;
    new_->c_ispeed = old->c_ispeed;
    new_->c_ospeed = old->c_ospeed;
}

int tty_termios_hw_change(struct ktermios *a, struct ktermios *b)
{
    if (a->c_ispeed != b->c_ispeed || a->c_ospeed != b->c_ospeed)
        return 1;
    if ((a->c_cflag ^ b->c_cflag) & ~HW_KEPT)
        return 1;
    return 0;
}

void tty_encode_baud_rate(struct tty_struct *tty, speed_t ibaud, speed_t obaud)
{
    tty_termios_encode_baud_rate(&tty->termios, ibaud, obaud);
}

speed_t tty_get_baud_rate(struct tty_struct *tty) { return tty_termios_baud_rate(&tty->termios); }

int tty_set_termios(struct tty_struct *tty, struct ktermios *new_termios)
{
    struct ktermios old_termios;
    struct tty_ldisc *ld;
    unsigned long flags;

    down_write(&tty->termios_rwsem);
    old_termios = tty->termios;
    tty->termios = *new_termios;
    unset_locked_termios(&tty->termios, &old_termios, &tty->termios_locked);

    // A packet-mode peer hears when flow control or external processing
    // changes.
    if (tty->link && tty->link->packet) {
        int extproc = (old_termios.c_lflag & EXTPROC) | (tty->termios.c_lflag & EXTPROC);
        int old_flow = ((old_termios.c_iflag & IXON) && old_termios.c_cc[VSTOP] == '\023' &&
                        old_termios.c_cc[VSTART] == '\021');
        int new_flow = (I_FLAG(tty, IXON) && STOP_CHAR(tty) == '\023' && START_CHAR(tty) == '\021');
        if (old_flow != new_flow || extproc) {
            spin_lock_irqsave(&tty->ctrl_lock, flags);
            if (old_flow != new_flow) {
                tty->ctrl_status &= ~(TIOCPKT_DOSTOP | TIOCPKT_NOSTOP);
                if (new_flow)
                    tty->ctrl_status |= TIOCPKT_DOSTOP;
                else
                    tty->ctrl_status |= TIOCPKT_NOSTOP;
            }
            if (extproc)
                tty->ctrl_status |= TIOCPKT_IOCTL;
            spin_unlock_irqrestore(&tty->ctrl_lock, flags);
            tty_wake_key(&tty->link->read_wait, POLLIN);
        }
    }

    if (tty->ops->set_termios)
        tty->ops->set_termios(tty, &old_termios);
    else
        tty_termios_copy_hw(&tty->termios, &old_termios);

    ld = tty_ldisc_ref(tty);
    if (ld != nullptr) {
        if (ld->ops->set_termios)
            ld->ops->set_termios(tty, &old_termios);
        tty_ldisc_deref(ld);
    }
    up_write(&tty->termios_rwsem);
    return 0;
}

int tty_mode_ioctl(struct tty_struct *tty, struct file *, unsigned int cmd, unsigned long arg)
{
    struct tty_struct *real_tty = tty_pair_get_tty(tty);
    void __user *p = (void __user *)arg;
    int ret = 0;
    struct ktermios kterm;

    switch (cmd) {
    case TTY_GET_SETTINGS:
        return settings_to_user(copy_termios, real_tty, p, sizeof(struct termios));
    case TTY_SET_SETTINGS_FLUSH:
        return set_termios(real_tty, p, TERMIOS_FLUSH | TERMIOS_WAIT | TERMIOS_OLD);
    case TTY_SET_SETTINGS_DRAIN:
        return set_termios(real_tty, p, TERMIOS_WAIT | TERMIOS_OLD);
    case TTY_SET_SETTINGS:
        return set_termios(real_tty, p, TERMIOS_OLD);
    case TTY_GET_SETTINGS2:
        return settings_to_user(copy_termios, real_tty, p, sizeof(struct termios2));
    case TTY_SET_SETTINGS2_FLUSH:
        return set_termios(real_tty, p, TERMIOS_FLUSH | TERMIOS_WAIT);
    case TTY_SET_SETTINGS2_DRAIN:
        return set_termios(real_tty, p, TERMIOS_WAIT);
    case TTY_SET_SETTINGS2:
        return set_termios(real_tty, p, 0);
    case TTY_GET_TERMIO:
        return get_termio(real_tty, (struct termio __user *)p);
    case TTY_SET_TERMIO_FLUSH:
        return set_termios(real_tty, p, TERMIOS_FLUSH | TERMIOS_WAIT | TERMIOS_TERMIO);
    case TTY_SET_TERMIO_DRAIN:
        return set_termios(real_tty, p, TERMIOS_WAIT | TERMIOS_TERMIO);
    case TTY_SET_TERMIO:
        return set_termios(real_tty, p, TERMIOS_TERMIO);
    case TTY_GET_LOCKED_SETTINGS:
        return settings_to_user(copy_termios_locked, real_tty, p, sizeof(struct termios));
    case TTY_SET_LOCKED_SETTINGS:
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        copy_termios_locked(real_tty, &kterm);
        if (copy_from_user(&kterm, p, sizeof(struct termios)))
            return -EFAULT;
        down_write(&real_tty->termios_rwsem);
        real_tty->termios_locked = kterm;
        up_write(&real_tty->termios_rwsem);
        return 0;
    case TTY_GET_TERMIOX:
        if (real_tty->termiox == nullptr)
            return -EINVAL;
        {
            struct termiox tx;
            down_read(&real_tty->termios_rwsem);
            tx = *real_tty->termiox;
            up_read(&real_tty->termios_rwsem);
            if (copy_to_user(p, &tx, sizeof(struct termiox)))
                ret = -EFAULT;
        }
        return ret;
    case TTY_SET_TERMIOX:
        return set_termiox(real_tty, p, 0);
    case TTY_SET_TERMIOX_DRAIN:
        return set_termiox(real_tty, p, TERMIOS_WAIT);
    case TTY_SET_TERMIOX_FLUSH:
        return set_termiox(real_tty, p, TERMIOS_FLUSH);
    case TTY_GET_SOFT_CARRIER:
        copy_termios(real_tty, &kterm);
        ret = put_user((kterm.c_cflag & CLOCAL) ? 1 : 0, (int __user *)arg);
        return ret;
    case TTY_SET_SOFT_CARRIER: {
        int val;
        if (get_user(val, (unsigned int __user *)arg))
            return -EFAULT;
        return tty_change_softcar(real_tty, val);
    }
    default:
        return -ENOIOCTLCMD;
    }
}

int __tty_perform_flush(struct tty_struct *tty, unsigned long arg)
{
    struct tty_ldisc *ld = tty->ldisc;
    bool input = arg == TCIFLUSH || arg == TCIOFLUSH;
    bool output = arg == TCOFLUSH || arg == TCIOFLUSH;
    if (!input && !output)
        return -EINVAL;
    if (input && ld && ld->ops->flush_buffer) {
        ld->ops->flush_buffer(tty);
        tty_unthrottle(tty);
    }
    if (output)
        tty_driver_flush_buffer(tty);
    return 0;
}

int tty_perform_flush(struct tty_struct *tty, unsigned long arg)
{
    int retval = tty_check_change(tty);
    if (retval)
        return retval;
    struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
    if (!ld)
        return -EIO;
    retval = __tty_perform_flush(tty, arg);
    tty_ldisc_deref(ld);
    return retval;
}

int n_tty_ioctl_helper(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg)
{
    int retval;

    switch (cmd) {
    case TTY_FLOW_CONTROL:
        retval = tty_check_change(tty);
        if (retval)
            return retval;
        switch (arg) {
        case TCOOFF:
            spin_lock_irq(&tty->ctrl_lock);
            if (!tty->flow_stopped) {
                tty->flow_stopped = 1;
                spin_unlock_irq(&tty->ctrl_lock);
                stop_tty(tty);
            } else {
                spin_unlock_irq(&tty->ctrl_lock);
            }
            break;
        case TCOON:
            spin_lock_irq(&tty->ctrl_lock);
            if (tty->flow_stopped) {
                tty->flow_stopped = 0;
                spin_unlock_irq(&tty->ctrl_lock);
                start_tty(tty);
            } else {
                spin_unlock_irq(&tty->ctrl_lock);
            }
            break;
        case TCIOFF:
            if (STOP_CHAR(tty) != 0)
                return send_prio_char(tty, (char)STOP_CHAR(tty));
            break;
        case TCION:
            if (START_CHAR(tty) != 0)
                return send_prio_char(tty, (char)START_CHAR(tty));
            break;
        default:
            return -EINVAL;
        }
        return 0;
    case TTY_FLUSH:
        retval = tty_check_change(tty);
        if (retval)
            return retval;
        return __tty_perform_flush(tty, arg);
    default:
        return tty_mode_ioctl(tty, file, cmd, arg);
    }
}

} // extern "C"

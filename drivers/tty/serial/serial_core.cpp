// The serial core: one terminal driver per UART driver, whose operations
// drive the ports through their `uart_ops`.  Lines, their transmit rings,
// modem-control shadows, power states, the serial ioctls and the console
// helpers that need a live port live here; the portable arithmetic and
// option parsing are in serial_options.cpp.
#include <tovix/capability.h>
#include <tovix/delay.h>
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/gfp.h>
#include <tovix/interrupt.h>
#include <tovix/jiffies.h>
#include <tovix/mutex.h>
#include <tovix/printk.h>
#include <tovix/proc_fs.h>
#include <tovix/sched.h>
#include <tovix/seq_file.h>
#include <tovix/serial_core.h>
#include <tovix/slab.h>
#include <tovix/sysfs.h>
#include <tovix/x86/page.h>
#include <tovix/string.h>
#include <tovix/time.h>
#include <tovix/uaccess.h>
#include <tovix/vsprintf.h>
#include <tovix/wait.h>
#include <uapi/tovix/serial.h>

namespace {

// Serialises adding and removing ports of every UART driver.
DEFINE_MUTEX(port_mutex);

uart_state *tty_state(tty_struct *tty) { return static_cast<uart_state *>(tty->driver_data); }

void uart_update_mctrl(uart_port *port, unsigned int set, unsigned int clear)
{
    uart_lock_guard guard(port);
    unsigned int old = port->mctrl;
    port->mctrl = (old & ~clear) | set;
    if (old != port->mctrl)
        port->ops->set_mctrl(port, port->mctrl);
}

void uart_set_mctrl(uart_port *port, unsigned int set) { uart_update_mctrl(port, set, 0); }
void uart_clear_mctrl(uart_port *port, unsigned int clear) { uart_update_mctrl(port, 0, clear); }

void uart_change_pm(uart_state *state, uart_pm_state pm_state)
{
    uart_port *port = state->uart_port;
    if (state->pm_state != pm_state) {
        if (port->ops->pm)
            port->ops->pm(port, pm_state, state->pm_state);
        state->pm_state = pm_state;
    }
}

// Called with the port lock held.
void __uart_start(tty_struct *tty)
{
    uart_state *state = tty_state(tty);
    uart_port *port = state->uart_port;
    if (!tty->stopped && !tty->hw_stopped)
        port->ops->start_tx(port);
}

void uart_start(tty_struct *tty)
{
    uart_state *state = tty_state(tty);
    uart_lock_guard guard(state->uart_port);
    __uart_start(tty);
}

void uart_stop(tty_struct *tty)
{
    uart_state *state = tty_state(tty);
    uart_port *port = state->uart_port;
    uart_lock_guard guard(port);
    port->ops->stop_tx(port);
}

void uart_change_speed(tty_struct *tty, uart_state *state, ktermios *old_termios)
{
    uart_port *uport = state->uart_port;
    if (!tty || uport->type == PORT_UNKNOWN)
        return;
    ktermios *termios = &tty->termios;
    if (termios->c_cflag & CRTSCTS)
        set_bit(ASYNCB_CTS_FLOW, &state->port.flags);
    else
        clear_bit(ASYNCB_CTS_FLOW, &state->port.flags);
    if (termios->c_cflag & CLOCAL)
        clear_bit(ASYNCB_CHECK_CD, &state->port.flags);
    else
        set_bit(ASYNCB_CHECK_CD, &state->port.flags);
    uport->ops->set_termios(uport, termios, old_termios);
}

// Brings the line up: power, transmit ring, the driver's start-up and the
// settings.  With the port mutex held.  A port of unknown type stays
// unusable with the I/O-error flag set.
int uart_startup(tty_struct *tty, uart_state *state, int init_hw)
{
    uart_port *uport = state->uart_port;
    tty_port *port = &state->port;

    if (port->flags & ASYNC_INITIALIZED)
        return 0;
    set_bit(TTY_IO_ERROR, &tty->flags);
    if (uport->type == PORT_UNKNOWN)
        return 0;

    uart_change_pm(state, UART_PM_STATE_ON);
    if (!state->xmit.buf) {
        unsigned long page = get_zeroed_page(GFP_KERNEL_CTX);
        if (!page)
            return -ENOMEM;
        state->xmit.buf = reinterpret_cast<char *>(page);
        uart_circ_clear(&state->xmit);
    }

    int retval = uport->ops->startup(uport);
    if (retval == 0) {
        // The console's line settings carry over into the first open.
        if (uart_console(uport) && uport->cons->cflag) {
            tty->termios.c_cflag = uport->cons->cflag;
            uport->cons->cflag = 0;
        }
        uart_change_speed(tty, state, nullptr);
        if (init_hw && (tty->termios.c_cflag & CBAUD))
            uart_set_mctrl(uport, TIOCM_RTS | TIOCM_DTR);
        if ((port->flags & ASYNC_CTS_FLOW) && !(uport->flags & UPF_HARD_FLOW)) {
            uart_lock_guard guard(uport);
            if (!(uport->ops->get_mctrl(uport) & TIOCM_CTS))
                tty->hw_stopped = 1;
        }
        set_bit(ASYNCB_INITIALIZED, &port->flags);
        clear_bit(TTY_IO_ERROR, &tty->flags);
        return 0;
    }
    // The administrator keeps the line open to reconfigure the port.
    if (capable(CAP_SYS_ADMIN))
        return 0;
    return retval > 0 ? 0 : retval;
}

void uart_port_shutdown(tty_port *port)
{
    uart_state *state = reinterpret_cast<uart_state *>(port);
    uart_port *uport = state->uart_port;
    wake_up(&port->delta_msr_wait);
    uport->ops->shutdown(uport);
    // No interrupt handler of the port may still be running.
    if (uport->irq)
        synchronize_irq(uport->irq);
}

void uart_shutdown(tty_struct *tty, uart_state *state)
{
    uart_port *uport = state->uart_port;
    tty_port *port = &state->port;

    if (tty)
        set_bit(TTY_IO_ERROR, &tty->flags);
    if (test_and_clear_bit(ASYNCB_INITIALIZED, &port->flags)) {
        if (uart_console(uport) && tty)
            uport->cons->cflag = tty->termios.c_cflag;
        if (!tty || (tty->termios.c_cflag & HUPCL))
            uart_clear_mctrl(uport, TIOCM_DTR | TIOCM_RTS);
        uart_port_shutdown(port);
    }
    // A hangup racing with suspend must not make resume restart the port.
    clear_bit(ASYNCB_SUSPENDED, &port->flags);
    if (state->xmit.buf) {
        free_page(reinterpret_cast<unsigned long>(state->xmit.buf));
        state->xmit.buf = nullptr;
    }
}

// ---- terminal operations

int uart_put_char(tty_struct *tty, unsigned char c)
{
    uart_state *state = tty_state(tty);
    uart_port *port = state->uart_port;
    circ_buf *circ = &state->xmit;
    if (!circ->buf)
        return 0;
    uart_lock_guard guard(port);
    if (uart_circ_chars_free(circ) == 0)
        return 0;
    circ->buf[circ->head] = (char)c;
    circ->head = (circ->head + 1) & (UART_XMIT_SIZE - 1);
    return 1;
}

void uart_flush_chars(tty_struct *tty) { uart_start(tty); }

int uart_write(tty_struct *tty, const unsigned char *buf, int count)
{
    uart_state *state = tty_state(tty);
    if (!state) {
        pr_warn("serial: write to %s after its close (%s:%d)\n", tty->name, __FILE__, __LINE__);
        return -EL3HLT;
    }
    uart_port *port = state->uart_port;
    circ_buf *circ = &state->xmit;
    if (!circ->buf)
        return 0;

    int ret = 0;
    {
        uart_lock_guard guard(port);
        // At most two pieces: up to the end of the page, then from its start.
        while (count > 0) {
            int c = (circ->tail - circ->head - 1) & (UART_XMIT_SIZE - 1);
            int to_end = UART_XMIT_SIZE - circ->head;
            if (c > to_end)
                c = to_end;
            if (count < c)
                c = count;
            if (c <= 0)
                break;
            memcpy(circ->buf + circ->head, buf, c);
            circ->head = (circ->head + c) & (UART_XMIT_SIZE - 1);
            buf += c;
            count -= c;
            ret += c;
        }
        __uart_start(tty);
    }
    return ret;
}

int uart_write_room(tty_struct *tty)
{
    uart_state *state = tty_state(tty);
    uart_lock_guard guard(state->uart_port);
    return uart_circ_chars_free(&state->xmit);
}

int uart_chars_in_buffer(tty_struct *tty)
{
    uart_state *state = tty_state(tty);
    uart_lock_guard guard(state->uart_port);
    return uart_circ_chars_pending(&state->xmit);
}

void uart_flush_buffer(tty_struct *tty)
{
    uart_state *state = tty_state(tty);
    if (!state) {
        pr_warn("serial: flush of %s after its close (%s:%d)\n", tty->name, __FILE__, __LINE__);
        return;
    }
    uart_port *port = state->uart_port;
    {
        uart_lock_guard guard(port);
        uart_circ_clear(&state->xmit);
        if (port->ops->flush_buffer)
            port->ops->flush_buffer(port);
    }
    tty_wakeup(tty);
}

void uart_send_xchar(tty_struct *tty, char ch)
{
    uart_state *state = tty_state(tty);
    uart_port *port = state->uart_port;
    if (port->ops->send_xchar) {
        port->ops->send_xchar(port, ch);
        return;
    }
    uart_lock_guard guard(port);
    port->x_char = (unsigned char)ch;
    if (ch)
        port->ops->start_tx(port);
}

// The flow control the line's settings ask for, less what the port does
// itself: that part is handed to `port_op` (throttle or unthrottle), and
// the rest is left to the caller.
upf_t flow_left_to_core(tty_struct *tty, uart_port *port, void (*port_op)(uart_port *))
{
    upf_t mask = 0;
    if (I_FLAG(tty, IXOFF))
        mask |= UPF_SOFT_FLOW;
    if (C_FLAG(tty, CRTSCTS))
        mask |= UPF_HARD_FLOW;
    if (port->flags & mask) {
        port_op(port);
        mask &= ~port->flags;
    }
    return mask;
}

void uart_throttle(tty_struct *tty)
{
    uart_port *port = tty_state(tty)->uart_port;
    upf_t mask = flow_left_to_core(tty, port, port->ops->throttle);
    if (mask & UPF_SOFT_FLOW)
        uart_send_xchar(tty, (char)STOP_CHAR(tty));
    if (mask & UPF_HARD_FLOW)
        uart_clear_mctrl(port, TIOCM_RTS);
}

void uart_unthrottle(tty_struct *tty)
{
    uart_port *port = tty_state(tty)->uart_port;
    upf_t mask = flow_left_to_core(tty, port, port->ops->unthrottle);
    if (mask & UPF_SOFT_FLOW) {
        // A STOP still waiting to go out is simply withdrawn.
        if (port->x_char)
            port->x_char = 0;
        else
            uart_send_xchar(tty, (char)START_CHAR(tty));
    }
    if (mask & UPF_HARD_FLOW)
        uart_set_mctrl(port, TIOCM_RTS);
}

void uart_set_ldisc(tty_struct *tty)
{
    uart_state *state = tty_state(tty);
    uart_port *uport = state->uart_port;
    if (uport->ops->set_ldisc)
        uport->ops->set_ldisc(uport, tty->termios.c_line);
}

int uart_break_ctl(tty_struct *tty, int break_state)
{
    uart_state *state = tty_state(tty);
    tty_port *port = &state->port;
    uart_port *uport = state->uart_port;
    mutex_lock(&port->mutex);
    if (uport->type != PORT_UNKNOWN)
        uport->ops->break_ctl(uport, break_state);
    mutex_unlock(&port->mutex);
    return 0;
}

int uart_tiocmget(tty_struct *tty)
{
    uart_state *state = tty_state(tty);
    tty_port *port = &state->port;
    uart_port *uport = state->uart_port;
    int result = -EIO;
    mutex_lock(&port->mutex);
    if (!test_bit(TTY_IO_ERROR, &tty->flags)) {
        result = (int)uport->mctrl;
        uart_lock_guard guard(uport);
        result |= (int)uport->ops->get_mctrl(uport);
    }
    mutex_unlock(&port->mutex);
    return result;
}

int uart_tiocmset(tty_struct *tty, unsigned int set, unsigned int clear)
{
    uart_state *state = tty_state(tty);
    tty_port *port = &state->port;
    int ret = -EIO;
    mutex_lock(&port->mutex);
    if (!test_bit(TTY_IO_ERROR, &tty->flags)) {
        uart_update_mctrl(state->uart_port, set, clear);
        ret = 0;
    }
    mutex_unlock(&port->mutex);
    return ret;
}

int uart_get_icount(tty_struct *tty, serial_icounter_struct *icount)
{
    uart_state *state = tty_state(tty);
    uart_port *uport = state->uart_port;
    uart_icount cnow;
    {
        uart_lock_guard guard(uport);
        cnow = uport->icount;
    }
    icount->cts = (int)cnow.cts;
    icount->dsr = (int)cnow.dsr;
    icount->rng = (int)cnow.rng;
    icount->dcd = (int)cnow.dcd;
    icount->rx = (int)cnow.rx;
    icount->tx = (int)cnow.tx;
    icount->frame = (int)cnow.frame;
    icount->overrun = (int)cnow.overrun;
    icount->parity = (int)cnow.parity;
    icount->brk = (int)cnow.brk;
    icount->buf_overrun = (int)cnow.buf_overrun;
    return 0;
}

void uart_wait_until_sent(tty_struct *tty, int timeout)
{
    uart_state *state = tty_state(tty);
    uart_port *port = state->uart_port;
    if (port->type == PORT_UNKNOWN || port->fifosize == 0)
        return;

    // A fifth of the time one character takes, at least a tick.
    unsigned long char_time = ((port->timeout - HZ / 50) / port->fifosize) / 5;
    if (char_time == 0)
        char_time = 1;
    if (timeout && (unsigned long)timeout < char_time)
        char_time = (unsigned long)timeout;
    if (timeout == 0 || (unsigned long)timeout > 2 * port->timeout)
        timeout = (int)(2 * port->timeout);

    unsigned long expire = jiffies + (unsigned long)timeout;
    while (!port->ops->tx_empty(port)) {
        msleep_interruptible(jiffies_to_msecs(char_time));
        if (signal_pending(current))
            break;
        if (time_after(jiffies, expire))
            break;
    }
}

void uart_set_termios(tty_struct *tty, ktermios *old_termios)
{
    uart_state *state = tty_state(tty);
    uart_port *uport = state->uart_port;
    const unsigned int cflag = tty->termios.c_cflag;
    unsigned int iflag_mask = IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK;
    bool sw_changed = false;

    if (!old_termios) {
        uart_change_speed(tty, state, nullptr);
        return;
    }
    // Software flow control done by the driver: its flags and characters
    // matter to it too.
    if (uport->flags & UPF_SOFT_FLOW) {
        iflag_mask |= IXANY | IXON | IXOFF;
        sw_changed = tty->termios.c_cc[VSTART] != old_termios->c_cc[VSTART] ||
                     tty->termios.c_cc[VSTOP] != old_termios->c_cc[VSTOP];
    }
    if (cflag == old_termios->c_cflag && tty->termios.c_ospeed == old_termios->c_ospeed &&
        tty->termios.c_ispeed == old_termios->c_ispeed &&
        ((tty->termios.c_iflag ^ old_termios->c_iflag) & iflag_mask) == 0 && !sw_changed)
        return;

    uart_change_speed(tty, state, old_termios);

    if ((old_termios->c_cflag & CBAUD) && !(cflag & CBAUD)) {
        uart_clear_mctrl(uport, TIOCM_RTS | TIOCM_DTR);
    } else if (!(old_termios->c_cflag & CBAUD) && (cflag & CBAUD)) {
        unsigned int mask = TIOCM_DTR;
        if (!(cflag & CRTSCTS) || !test_bit(TTY_THROTTLED, &tty->flags))
            mask |= TIOCM_RTS;
        uart_set_mctrl(uport, mask);
    }

    if (uport->flags & UPF_HARD_FLOW)
        return;
    if ((old_termios->c_cflag & CRTSCTS) && !(cflag & CRTSCTS)) {
        uart_lock_guard guard(uport);
        tty->hw_stopped = 0;
        __uart_start(tty);
    } else if (!(old_termios->c_cflag & CRTSCTS) && (cflag & CRTSCTS)) {
        uart_lock_guard guard(uport);
        if (!(uport->ops->get_mctrl(uport) & TIOCM_CTS)) {
            tty->hw_stopped = 1;
            uport->ops->stop_tx(uport);
        }
    }
}

// ---- serial ioctls

// A SERIAL_GET_INFO snapshot, taken under the port mutex.
void uart_fill_info(tty_port *port, uart_state *state, serial_struct *tmp)
{
    uart_port *uport = state->uart_port;
    memset(tmp, 0, sizeof(*tmp));

    mutex_lock(&port->mutex);
    tmp->type = (int)uport->type;
    tmp->line = (int)uport->line;
    tmp->port = (unsigned int)uport->iobase;
    tmp->irq = (int)uport->irq;
    tmp->flags = (int)uport->flags;
    tmp->xmit_fifo_size = (int)uport->fifosize;
    tmp->baud_base = (int)(uport->uartclk / 16);
    tmp->close_delay = (unsigned short)(jiffies_to_msecs(port->close_delay) / 10);
    tmp->closing_wait = port->closing_wait == ASYNC_CLOSING_WAIT_NONE
                            ? ASYNC_CLOSING_WAIT_NONE
                            : (unsigned short)(jiffies_to_msecs(port->closing_wait) / 10);
    tmp->custom_divisor = (int)uport->custom_divisor;
    tmp->hub6 = uport->hub6;
    tmp->io_type = (char)uport->iotype;
    tmp->iomem_reg_shift = uport->regshift;
    tmp->iomem_base = reinterpret_cast<unsigned char *>((unsigned long)uport->mapbase);
    mutex_unlock(&port->mutex);
}

int uart_get_info(tty_port *port, uart_state *state, serial_struct __user *retinfo)
{
    serial_struct tmp;
    uart_fill_info(port, state, &tmp);
    if (copy_to_user(retinfo, &tmp, sizeof(*retinfo)))
        return -EFAULT;
    return 0;
}

// The only user of the line: this open, nobody blocked opening it.
bool sole_user(tty_port *port) { return port->count + port->blocked_open == 1; }

// With the port mutex held.
int uart_set_info(tty_struct *tty, tty_port *port, uart_state *state, serial_struct *new_info)
{
    uart_port *uport = state->uart_port;
    unsigned long new_port = new_info->port;
    unsigned int new_irq = (unsigned int)new_info->irq;
    if (new_info->irq == 2)
        new_irq = 9;
    unsigned int close_delay = (unsigned int)msecs_to_jiffies(new_info->close_delay * 10);
    unsigned int closing_wait = new_info->closing_wait == ASYNC_CLOSING_WAIT_NONE
                                    ? ASYNC_CLOSING_WAIT_NONE
                                    : (unsigned int)msecs_to_jiffies(new_info->closing_wait * 10);
    bool change_irq = false, change_port = false;
    int retval = 0;

    if (!(uport->flags & UPF_FIXED_PORT)) {
        change_irq = new_irq != uport->irq;
        change_port = new_port != uport->iobase ||
                      (unsigned long)new_info->iomem_base != (unsigned long)uport->mapbase ||
                      new_info->hub6 != uport->hub6 || new_info->io_type != (char)uport->iotype ||
                      new_info->iomem_reg_shift != uport->regshift || new_info->type != (int)uport->type;
    }

    upf_t old_flags = uport->flags;
    upf_t new_flags = (upf_t)new_info->flags;
    unsigned int old_custom_divisor = uport->custom_divisor;

    if (!capable(CAP_SYS_ADMIN)) {
        if (change_irq || change_port || (unsigned int)new_info->baud_base != uport->uartclk / 16 ||
            close_delay != port->close_delay || closing_wait != port->closing_wait ||
            (new_info->xmit_fifo_size && (unsigned int)new_info->xmit_fifo_size != uport->fifosize) ||
            ((new_flags ^ old_flags) & ~UPF_USR_MASK) != 0)
            return -EPERM;
        uport->flags = (uport->flags & ~UPF_USR_MASK) | (new_flags & UPF_USR_MASK);
        uport->custom_divisor = (unsigned int)new_info->custom_divisor;
        goto check_and_exit;
    }

    if (uport->ops->verify_port)
        retval = uport->ops->verify_port(uport, new_info);
    if (new_info->irq < 0 || new_info->irq >= nr_irqs || new_info->baud_base < 9600)
        retval = -EINVAL;
    if (retval)
        return retval;

    if (change_port || change_irq) {
        if (!sole_user(port))
            return -EBUSY;
        uart_shutdown(tty, state);
    }

    if (change_port) {
        unsigned long old_iobase = uport->iobase;
        u64 old_mapbase = uport->mapbase;
        unsigned int old_type = uport->type;
        unsigned char old_hub6 = uport->hub6;
        unsigned char old_iotype = uport->iotype;
        unsigned char old_shift = uport->regshift;

        if (old_type != PORT_UNKNOWN)
            uport->ops->release_port(uport);
        uport->iobase = new_port;
        uport->type = (unsigned int)new_info->type;
        uport->hub6 = (unsigned char)new_info->hub6;
        uport->iotype = (unsigned char)new_info->io_type;
        uport->regshift = (unsigned char)new_info->iomem_reg_shift;
        uport->mapbase = (unsigned long)new_info->iomem_base;

        if (uport->type != PORT_UNKNOWN) {
            retval = uport->ops->request_port(uport);
        } else {
            retval = 0;
        }
        if (retval) {
            // Put the old port back as it was.
            uport->iobase = old_iobase;
            uport->type = old_type;
            uport->hub6 = old_hub6;
            uport->iotype = old_iotype;
            uport->regshift = old_shift;
            uport->mapbase = old_mapbase;
            if (old_type != PORT_UNKNOWN) {
                if (uport->ops->request_port(uport))
                    uport->type = PORT_UNKNOWN;
                return -EBUSY;
            }
            return retval;
        }
    }

    if (change_irq)
        uport->irq = new_irq;
    if (!(uport->flags & UPF_FIXED_PORT))
        uport->uartclk = (unsigned int)new_info->baud_base * 16;
    uport->flags = (uport->flags & ~UPF_CHANGE_MASK) | (new_flags & UPF_CHANGE_MASK);
    uport->custom_divisor = (unsigned int)new_info->custom_divisor;
    port->close_delay = close_delay;
    port->closing_wait = closing_wait;
    if (new_info->xmit_fifo_size)
        uport->fifosize = (unsigned int)new_info->xmit_fifo_size;
    port->low_latency = (uport->flags & UPF_LOW_LATENCY) ? 1 : 0;

check_and_exit:
    retval = 0;
    if (uport->type == PORT_UNKNOWN)
        return 0;
    if (port->flags & ASYNC_INITIALIZED) {
        if (((old_flags ^ uport->flags) & UPF_SPD_MASK) || old_custom_divisor != uport->custom_divisor) {
            if (uport->flags & UPF_SPD_MASK)
                pr_notice("%s sets custom speed on %s. This is deprecated.\n", current->comm, tty->name);
            uart_change_speed(tty, state, nullptr);
        }
    } else {
        retval = uart_startup(tty, state, 1);
    }
    return retval;
}

int uart_set_info_user(tty_struct *tty, uart_state *state, serial_struct __user *newinfo)
{
    serial_struct new_serial;
    tty_port *port = &state->port;
    if (copy_from_user(&new_serial, newinfo, sizeof(new_serial)))
        return -EFAULT;
    mutex_lock(&port->mutex);
    int retval = uart_set_info(tty, port, state, &new_serial);
    mutex_unlock(&port->mutex);
    return retval;
}

int uart_get_lsr_info(tty_struct *tty, uart_state *state, unsigned int __user *value)
{
    uart_port *uport = state->uart_port;
    unsigned int result = uport->ops->tx_empty(uport);
    // Queued bytes that will go out make the transmitter busy in effect.
    if (uport->x_char || (uart_circ_chars_pending(&state->xmit) > 0 && !tty->stopped && !tty->hw_stopped))
        result &= ~TIOCSER_TEMT;
    return put_user(result, value);
}

int uart_do_autoconfig(tty_struct *tty, uart_state *state)
{
    uart_port *uport = state->uart_port;
    tty_port *port = &state->port;

    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (mutex_lock_interruptible(&port->mutex))
        return -ERESTARTSYS;
    int ret = -EBUSY;
    if (sole_user(port)) {
        uart_shutdown(tty, state);
        if (uport->type != PORT_UNKNOWN)
            uport->ops->release_port(uport);
        int flags = UART_CONFIG_TYPE;
        if (uport->flags & UPF_AUTO_IRQ)
            flags |= UART_CONFIG_IRQ;
        uport->ops->config_port(uport, flags);
        ret = uart_startup(tty, state, 1);
    }
    mutex_unlock(&port->mutex);
    return ret;
}

int uart_wait_modem_status(uart_state *state, unsigned long arg)
{
    uart_port *uport = state->uart_port;
    tty_port *port = &state->port;
    uart_icount cprev, cnow;
    wait_queue_t wait = {0, current, default_wake_function, LIST_HEAD_INIT(wait.task_list)};
    int ret;

    {
        uart_lock_guard guard(uport);
        cprev = uport->icount;
        uport->ops->enable_ms(uport);
    }
    add_wait_queue(&port->delta_msr_wait, &wait);
    for (;;) {
        {
            uart_lock_guard guard(uport);
            cnow = uport->icount;
        }
        set_current_state(TASK_INTERRUPTIBLE);
        if (((arg & TIOCM_RNG) && cnow.rng != cprev.rng) || ((arg & TIOCM_DSR) && cnow.dsr != cprev.dsr) ||
            ((arg & TIOCM_CD) && cnow.dcd != cprev.dcd) || ((arg & TIOCM_CTS) && cnow.cts != cprev.cts)) {
            ret = 0;
            break;
        }
        schedule();
        if (signal_pending(current)) {
            ret = -ERESTARTSYS;
            break;
        }
        cprev = cnow;
    }
    __set_current_state(TASK_RUNNING);
    remove_wait_queue(&port->delta_msr_wait, &wait);
    return ret;
}

int uart_ioctl(tty_struct *tty, unsigned int cmd, unsigned long arg)
{
    uart_state *state = tty_state(tty);
    tty_port *port = &state->port;
    void __user *uarg = reinterpret_cast<void __user *>(arg);
    int ret = -ENOIOCTLCMD;

    // Commands that need no hardware.
    switch (cmd) {
    case SERIAL_GET_INFO:
        return uart_get_info(port, state, static_cast<serial_struct __user *>(uarg));
    case SERIAL_SET_INFO:
        return uart_set_info_user(tty, state, static_cast<serial_struct __user *>(uarg));
    case SERIAL_AUTOCONFIG:
        return uart_do_autoconfig(tty, state);
    case SERIAL_GET_WILD:
    case SERIAL_SET_WILD:
        return 0;
    default:
        break;
    }

    if (test_bit(TTY_IO_ERROR, &tty->flags))
        return -EIO;

    // Waits without the port mutex, so other ioctls of the line go on.
    if (cmd == TTY_WAIT_MODEM_CHANGE)
        return uart_wait_modem_status(state, arg);

    mutex_lock(&port->mutex);
    if (test_bit(TTY_IO_ERROR, &tty->flags)) {
        ret = -EIO;
    } else if (cmd == SERIAL_GET_LSR) {
        ret = uart_get_lsr_info(tty, state, static_cast<unsigned int __user *>(uarg));
    } else {
        uart_port *uport = state->uart_port;
        if (uport->ops->ioctl)
            ret = uport->ops->ioctl(uport, cmd, arg);
    }
    mutex_unlock(&port->mutex);
    return ret;
}

// ---- open, close, hangup

int uart_open(tty_struct *tty, file *filp)
{
    uart_driver *drv = static_cast<uart_driver *>(tty->driver->driver_state);
    uart_state *state = drv->state + tty->index;
    tty_port *port = &state->port;
    int retval;

    if (mutex_lock_interruptible(&port->mutex))
        return -ERESTARTSYS;
    port->count++;
    if (!state->uart_port || (state->uart_port->flags & UPF_DEAD)) {
        retval = -ENXIO;
        goto err_dec_count;
    }

    tty->driver_data = state;
    state->uart_port->state = state;
    port->low_latency = (state->uart_port->flags & UPF_LOW_LATENCY) ? 1 : 0;
    tty_port_tty_set(port, tty);

    if (tty_hung_up_p(filp)) {
        retval = -EAGAIN;
        goto err_dec_count;
    }

    retval = uart_startup(tty, state, 0);
    mutex_unlock(&port->mutex);
    if (retval == 0)
        retval = tty_port_block_til_ready(port, tty, filp);
    return retval;

err_dec_count:
    port->count--;
    mutex_unlock(&port->mutex);
    return retval;
}

void uart_close(tty_struct *tty, file *filp)
{
    uart_state *state = tty_state(tty);
    if (!state)
        return;
    uart_port *uport = state->uart_port;
    tty_port *port = &state->port;
    if (!port->count)
        return;
    if (tty_port_close_start(port, tty, filp) == 0)
        return;

    // Stop taking input, then let the output drain.
    if (port->flags & ASYNC_INITIALIZED) {
        {
            uart_lock_guard guard(uport);
            uport->ops->stop_rx(uport);
        }
        uart_wait_until_sent(tty, (int)uport->timeout);
    }

    mutex_lock(&port->mutex);
    uart_shutdown(tty, state);
    uart_flush_buffer(tty);
    tty_ldisc_flush(tty);
    tty_port_tty_set(port, nullptr);

    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    tty->closing = 0;
    if (port->blocked_open) {
        spin_unlock_irqrestore(&port->lock, flags);
        if (port->close_delay)
            msleep_interruptible(jiffies_to_msecs(port->close_delay));
        spin_lock_irqsave(&port->lock, flags);
    } else if (!uart_console(uport)) {
        spin_unlock_irqrestore(&port->lock, flags);
        uart_change_pm(state, UART_PM_STATE_OFF);
        spin_lock_irqsave(&port->lock, flags);
    }
    clear_bit(ASYNCB_NORMAL_ACTIVE, &port->flags);
    clear_bit(ASYNCB_CLOSING, &port->flags);
    spin_unlock_irqrestore(&port->lock, flags);
    wake_up(&port->open_wait);
    wake_up(&port->close_wait);
    mutex_unlock(&port->mutex);
}

void uart_hangup(tty_struct *tty)
{
    uart_state *state = tty_state(tty);
    tty_port *port = &state->port;

    mutex_lock(&port->mutex);
    if (port->flags & ASYNC_NORMAL_ACTIVE) {
        uart_flush_buffer(tty);
        uart_shutdown(tty, state);
        unsigned long flags;
        spin_lock_irqsave(&port->lock, flags);
        port->count = 0;
        clear_bit(ASYNCB_NORMAL_ACTIVE, &port->flags);
        spin_unlock_irqrestore(&port->lock, flags);
        tty_port_tty_set(port, nullptr);
        if (!uart_console(state->uart_port))
            uart_change_pm(state, UART_PM_STATE_OFF);
        wake_up(&port->open_wait);
        wake_up(&port->delta_msr_wait);
    }
    mutex_unlock(&port->mutex);
}

// ---- port operations

int uart_carrier_raised(tty_port *port)
{
    uart_state *state = reinterpret_cast<uart_state *>(port);
    uart_port *uport = state->uart_port;
    unsigned int mctrl;
    {
        uart_lock_guard guard(uport);
        uport->ops->enable_ms(uport);
        mctrl = uport->ops->get_mctrl(uport);
    }
    return (mctrl & TIOCM_CAR) ? 1 : 0;
}

void uart_dtr_rts(tty_port *port, int onoff)
{
    uart_state *state = reinterpret_cast<uart_state *>(port);
    if (onoff)
        uart_set_mctrl(state->uart_port, TIOCM_DTR | TIOCM_RTS);
    else
        uart_clear_mctrl(state->uart_port, TIOCM_DTR | TIOCM_RTS);
}

// Start-up is done by uart_open itself.
int uart_port_activate(tty_port *, tty_struct *) { return 0; }

// ---- /proc/tty/driver/<driver name>: one line per line with a port.

const char *uart_type(uart_port *port)
{
    const char *str = nullptr;
    if (port->ops->type)
        str = port->ops->type(port);
    return str ? str : "unknown";
}

void uart_line_info(seq_file *m, uart_driver *drv, int i)
{
    uart_state *state = drv->state + i;
    tty_port *port = &state->port;
    uart_port *uport = state->uart_port;
    if (!uport)
        return;

    bool mmio = uport->iotype > UPIO_HUB6;
    seq_printf(m, "%d: uart:%s %s%08llX irq:%d", uport->line, uart_type(uport), mmio ? "mmio:0x" : "port:",
               mmio ? (unsigned long long)uport->mapbase : (unsigned long long)uport->iobase, uport->irq);

    if (uport->type == PORT_UNKNOWN || !capable(CAP_SYS_ADMIN)) {
        seq_putc(m, '\n');
        return;
    }

    mutex_lock(&port->mutex);
    uart_pm_state pm_state = state->pm_state;
    if (pm_state != UART_PM_STATE_ON)
        uart_change_pm(state, UART_PM_STATE_ON);
    unsigned int status;
    {
        uart_lock_guard guard(uport);
        status = uport->ops->get_mctrl(uport);
    }
    if (pm_state != UART_PM_STATE_ON)
        uart_change_pm(state, pm_state);
    mutex_unlock(&port->mutex);

    seq_printf(m, " tx:%d rx:%d", uport->icount.tx, uport->icount.rx);
    if (uport->icount.frame)
        seq_printf(m, " fe:%d", uport->icount.frame);
    if (uport->icount.parity)
        seq_printf(m, " pe:%d", uport->icount.parity);
    if (uport->icount.brk)
        seq_printf(m, " brk:%d", uport->icount.brk);
    if (uport->icount.overrun)
        seq_printf(m, " oe:%d", uport->icount.overrun);

    // The modem lines, each appended while two bytes stay free.
    char stat_buf[32] = "";
    struct line_bit {
        bool set;
        const char *text;
    };
    const line_bit bits[] = {
        {(uport->mctrl & TIOCM_RTS) != 0, "|RTS"}, {(status & TIOCM_CTS) != 0, "|CTS"},
        {(uport->mctrl & TIOCM_DTR) != 0, "|DTR"}, {(status & TIOCM_DSR) != 0, "|DSR"},
        {(status & TIOCM_CAR) != 0, "|CD"},        {(status & TIOCM_RNG) != 0, "|RI"},
    };
    for (const line_bit &b : bits) {
        if (b.set)
            strlcat(stat_buf, b.text, sizeof(stat_buf) - 2);
    }
    if (stat_buf[0]) {
        stat_buf[0] = ' ';
        seq_puts(m, stat_buf);
    }
    seq_putc(m, '\n');
}

int uart_proc_show(seq_file *m, void *)
{
    tty_driver *ttydrv = static_cast<tty_driver *>(m->private_data);
    uart_driver *drv = static_cast<uart_driver *>(ttydrv->driver_state);
    seq_printf(m, "serinfo:1.0 driver%s%s revision:%s\n", "", "", "");
    for (int i = 0; i < drv->nr; i++)
        uart_line_info(m, drv, i);
    return 0;
}

int uart_proc_open(inode *inode, file *file) { return single_open(file, uart_proc_show, PDE_DATA(inode)); }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
const file_operations uart_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = uart_proc_open,
    .release = single_release,
};
#pragma GCC diagnostic pop

} // namespace

// The serial core's terminal operations.  (The name hides the UART
// operations' record type in this file; nothing below needs that type.)
static const tty_operations uart_ops = {
    .lookup = nullptr,
    .install = nullptr,
    .remove = nullptr,
    .open = uart_open,
    .close = uart_close,
    .shutdown = nullptr,
    .cleanup = nullptr,
    .write = uart_write,
    .put_char = uart_put_char,
    .flush_chars = uart_flush_chars,
    .write_room = uart_write_room,
    .chars_in_buffer = uart_chars_in_buffer,
    .ioctl = uart_ioctl,
    .compat_ioctl = nullptr,
    .set_termios = uart_set_termios,
    .throttle = uart_throttle,
    .unthrottle = uart_unthrottle,
    .stop = uart_stop,
    .start = uart_start,
    .hangup = uart_hangup,
    .break_ctl = uart_break_ctl,
    .flush_buffer = uart_flush_buffer,
    .set_ldisc = uart_set_ldisc,
    .wait_until_sent = uart_wait_until_sent,
    .send_xchar = uart_send_xchar,
    .tiocmget = uart_tiocmget,
    .tiocmset = uart_tiocmset,
    .resize = nullptr,
    .set_termiox = nullptr,
    .get_icount = uart_get_icount,
    .proc_fops = &uart_proc_fops,
};

static const tty_port_operations uart_port_ops = {
    .carrier_raised = uart_carrier_raised,
    .dtr_rts = uart_dtr_rts,
    .shutdown = uart_port_shutdown,
    .activate = uart_port_activate,
    .destruct = nullptr,
};

namespace {

// ---- the read-only attributes of every serial device

ssize_t uart_attr_show(device *dev, device_attribute *attr, char *buf);

device_attribute uart_dev_attrs[] = {
    {{"type", 0440}, uart_attr_show, nullptr},           {{"line", 0440}, uart_attr_show, nullptr},
    {{"port", 0440}, uart_attr_show, nullptr},           {{"irq", 0440}, uart_attr_show, nullptr},
    {{"flags", 0440}, uart_attr_show, nullptr},          {{"xmit_fifo_size", 0440}, uart_attr_show, nullptr},
    {{"uartclk", 0440}, uart_attr_show, nullptr},        {{"close_delay", 0440}, uart_attr_show, nullptr},
    {{"closing_wait", 0440}, uart_attr_show, nullptr},   {{"custom_divisor", 0440}, uart_attr_show, nullptr},
    {{"io_type", 0440}, uart_attr_show, nullptr},        {{"iomem_base", 0440}, uart_attr_show, nullptr},
    {{"iomem_reg_shift", 0440}, uart_attr_show, nullptr},
};
constexpr int kUartAttrs = sizeof(uart_dev_attrs) / sizeof(uart_dev_attrs[0]);

// Each attribute reads a fresh snapshot of the line's settings.
ssize_t uart_attr_show(device *dev, device_attribute *attr, char *buf)
{
    tty_port *port = static_cast<tty_port *>(dev_get_drvdata(dev));
    serial_struct info;
    uart_fill_info(port, reinterpret_cast<uart_state *>(port), &info);

    switch (attr - uart_dev_attrs) {
    case 0:
        return snprintf(buf, PAGE_SIZE, "%d\n", info.type);
    case 1:
        return snprintf(buf, PAGE_SIZE, "%d\n", info.line);
    case 2:
        return snprintf(buf, PAGE_SIZE, "0x%lX\n", (unsigned long)info.port);
    case 3:
        return snprintf(buf, PAGE_SIZE, "%d\n", info.irq);
    case 4:
        return snprintf(buf, PAGE_SIZE, "0x%X\n", (unsigned int)info.flags);
    case 5:
        return snprintf(buf, PAGE_SIZE, "%d\n", info.xmit_fifo_size);
    case 6:
        // The reported base rate times 16: a clock that is no multiple of
        // 16 shows rounded down.
        return snprintf(buf, PAGE_SIZE, "%d\n", info.baud_base * 16);
    case 7:
        return snprintf(buf, PAGE_SIZE, "%d\n", info.close_delay);
    case 8:
        return snprintf(buf, PAGE_SIZE, "%d\n", info.closing_wait);
    case 9:
        return snprintf(buf, PAGE_SIZE, "%d\n", info.custom_divisor);
    case 10:
        return snprintf(buf, PAGE_SIZE, "%d\n", info.io_type);
    case 11:
        return snprintf(buf, PAGE_SIZE, "0x%lX\n", (unsigned long)info.iomem_base);
    case 12:
        return snprintf(buf, PAGE_SIZE, "%d\n", info.iomem_reg_shift);
    default:
        return -EINVAL;
    }
}

attribute *uart_attrs_list[kUartAttrs + 1] = {
    &uart_dev_attrs[0].attr,  &uart_dev_attrs[1].attr,  &uart_dev_attrs[2].attr,  &uart_dev_attrs[3].attr,
    &uart_dev_attrs[4].attr,  &uart_dev_attrs[5].attr,  &uart_dev_attrs[6].attr,  &uart_dev_attrs[7].attr,
    &uart_dev_attrs[8].attr,  &uart_dev_attrs[9].attr,  &uart_dev_attrs[10].attr, &uart_dev_attrs[11].attr,
    &uart_dev_attrs[12].attr, nullptr,
};

const attribute_group tty_dev_attr_group = {
    .name = nullptr,
    .is_visible = nullptr,
    .attrs = uart_attrs_list,
    .bin_attrs = nullptr,
};

const attribute_group *tty_dev_attr_groups[] = {&tty_dev_attr_group, nullptr};

// ---- adding ports

void uart_report_port(uart_driver *drv, uart_port *port)
{
    char address[64];
    switch (port->iotype) {
    case UPIO_PORT:
        snprintf(address, sizeof(address), "I/O 0x%lx", port->iobase);
        break;
    case UPIO_HUB6:
        snprintf(address, sizeof(address), "I/O 0x%lx offset 0x%x", port->iobase, port->hub6);
        break;
    case UPIO_MEM:
    case UPIO_MEM32:
    case UPIO_AU:
    case UPIO_TSI:
        snprintf(address, sizeof(address), "MMIO 0x%llx", (unsigned long long)port->mapbase);
        break;
    default:
        strlcpy(address, "*unknown*", sizeof(address));
        break;
    }
    const char *type = port->ops->type ? port->ops->type(port) : nullptr;
    printk(KERN_INFO "%s%s%s%d at %s (irq = %d, base_baud = %d) is a %s\n", port->dev ? dev_name(port->dev) : "",
           port->dev ? ": " : "", drv->dev_name, drv->tty_driver->name_base + (int)port->line, address,
           (int)port->irq, (int)(port->uartclk / 16), type ? type : "unknown");
}

void uart_configure_port(uart_driver *drv, uart_state *state, uart_port *port)
{
    if (!port->iobase && !port->mapbase && !port->membase)
        return;

    int flags = 0;
    if (port->flags & UPF_AUTO_IRQ)
        flags |= UART_CONFIG_IRQ;
    if (port->flags & UPF_BOOT_AUTOCONF) {
        if (!(port->flags & UPF_FIXED_TYPE)) {
            port->type = PORT_UNKNOWN;
            flags |= UART_CONFIG_TYPE;
        }
        port->ops->config_port(port, flags);
    }

    if (port->type != PORT_UNKNOWN) {
        uart_report_port(drv, port);
        uart_change_pm(state, UART_PM_STATE_ON);
        {
            // All outputs off but a DTR the console set-up already raised.
            uart_lock_guard guard(port);
            port->ops->set_mctrl(port, port->mctrl & TIOCM_DTR);
        }
        // The console may have been offered before its port existed.
        if (port->cons && !(port->cons->flags & CON_ENABLED))
            register_console(port->cons);
        if (!uart_console(port))
            uart_change_pm(state, UART_PM_STATE_OFF);
    }
}

} // namespace

extern "C" {

void uart_write_wakeup(uart_port *port)
{
    uart_state *state = port->state;
    // Called from the interrupt path with a port that may not be open.
    if (state)
        tty_port_tty_wakeup(&state->port);
}

int uart_register_driver(uart_driver *drv)
{
    drv->state = static_cast<uart_state *>(kzalloc(sizeof(uart_state) * drv->nr, GFP_KERNEL_CTX));
    if (!drv->state)
        return -ENOMEM;

    tty_driver *normal = tty_alloc_driver(drv->nr, TTY_DRIVER_REAL_RAW | TTY_DRIVER_DYNAMIC_DEV);
    if (IS_ERR(normal)) {
        kfree(drv->state);
        drv->state = nullptr;
        return -ENOMEM;
    }
    drv->tty_driver = normal;
    normal->driver_name = drv->driver_name;
    normal->name = drv->dev_name;
    normal->major = drv->major;
    normal->minor_start = drv->minor;
    normal->type = TTY_DRIVER_TYPE_SERIAL;
    normal->subtype = SERIAL_TYPE_NORMAL;
    normal->init_termios = tty_std_termios;
    normal->init_termios.c_cflag = B9600 | CS8 | CREAD | HUPCL | CLOCAL;
    normal->init_termios.c_ispeed = normal->init_termios.c_ospeed = 9600;
    normal->driver_state = drv;
    tty_set_operations(normal, &uart_ops);

    for (int i = 0; i < drv->nr; i++) {
        tty_port *port = &drv->state[i].port;
        tty_port_init(port);
        port->ops = &uart_port_ops;
        port->close_delay = HZ / 2;
        port->closing_wait = 30 * HZ;
    }

    if (tty_register_driver(normal) >= 0)
        return 0;

    for (int i = 0; i < drv->nr; i++)
        tty_port_destroy(&drv->state[i].port);
    put_tty_driver(normal);
    drv->tty_driver = nullptr;
    kfree(drv->state);
    drv->state = nullptr;
    return -ENOMEM;
}

void uart_unregister_driver(uart_driver *drv)
{
    tty_driver *p = drv->tty_driver;
    tty_unregister_driver(p);
    put_tty_driver(p);
    for (int i = 0; i < drv->nr; i++)
        tty_port_destroy(&drv->state[i].port);
    kfree(drv->state);
    drv->state = nullptr;
    drv->tty_driver = nullptr;
}

int uart_add_one_port(uart_driver *drv, uart_port *uport)
{
    if (uport->line >= (unsigned int)drv->nr)
        return -EINVAL;
    uart_state *state = drv->state + uport->line;
    tty_port *port = &state->port;
    int ret = 0;

    mutex_lock(&port_mutex);
    mutex_lock(&port->mutex);
    if (state->uart_port) {
        ret = -EINVAL;
        goto out;
    }

    state->uart_port = uport;
    state->pm_state = UART_PM_STATE_UNDEFINED;
    uport->cons = drv->cons;
    uport->state = state;
    // A running console keeps its lock: it may be printing right now.
    if (!(uart_console(uport) && (uport->cons->flags & CON_ENABLED)))
        spin_lock_init(&uport->lock);

    uart_configure_port(drv, state, uport);

    {
        // The device exists whether or not hardware was found, so that
        // SERIAL_SET_INFO can still configure the line.
        device *tty_dev = tty_port_register_device_attr(port, drv->tty_driver, uport->line, uport->dev, port,
                                                         tty_dev_attr_groups);
        if (IS_ERR(tty_dev))
            printk(KERN_ERR "Cannot register tty device on line %d\n", uport->line);
    }
    uport->flags &= ~UPF_DEAD;

out:
    mutex_unlock(&port->mutex);
    mutex_unlock(&port_mutex);
    return ret;
}

int uart_remove_one_port(uart_driver *drv, uart_port *uport)
{
    uart_state *state = drv->state + uport->line;
    tty_port *port = &state->port;

    if (state->uart_port != uport)
        printk(KERN_ALERT "Removing wrong port: %p != %p\n", state->uart_port, uport);

    mutex_lock(&port_mutex);
    mutex_lock(&port->mutex);
    if (!state->uart_port) {
        mutex_unlock(&port->mutex);
        mutex_unlock(&port_mutex);
        return -EINVAL;
    }
    uport->flags |= UPF_DEAD;
    mutex_unlock(&port->mutex);

    tty_unregister_device(drv->tty_driver, uport->line);
    tty_struct *tty = tty_port_tty_get(port);
    if (tty) {
        tty_vhangup(tty);
        tty_kref_put(tty);
    }
    if (uart_console(uport))
        unregister_console(uport->cons);
    if (uport->type != PORT_UNKNOWN)
        uport->ops->release_port(uport);
    uport->type = PORT_UNKNOWN;
    state->uart_port = nullptr;
    mutex_unlock(&port_mutex);
    return 0;
}

int uart_match_port(uart_port *port1, uart_port *port2)
{
    if (port1->iotype != port2->iotype)
        return 0;
    switch (port1->iotype) {
    case UPIO_PORT:
        return port1->iobase == port2->iobase;
    case UPIO_HUB6:
        return port1->iobase == port2->iobase && port1->hub6 == port2->hub6;
    case UPIO_MEM:
    case UPIO_MEM32:
    case UPIO_AU:
    case UPIO_TSI:
        return port1->mapbase == port2->mapbase;
    default:
        return 0;
    }
}

void uart_insert_char(uart_port *port, unsigned int status, unsigned int overrun, unsigned int ch, unsigned int flag)
{
    tty_port *tport = &port->state->port;
    if ((status & port->ignore_status_mask & ~overrun) == 0)
        if (tty_insert_flip_char(tport, (unsigned char)ch, (char)flag) == 0)
            ++port->icount.buf_overrun;
    // The overrun is reported after the character that came with it,
    // even when that character was ignored.
    if (status & ~port->ignore_status_mask & overrun)
        if (tty_insert_flip_char(tport, 0, TTY_OVERRUN) == 0)
            ++port->icount.buf_overrun;
}

void uart_handle_dcd_change(uart_port *uport, unsigned int status)
{
    tty_port *port = &uport->state->port;
    tty_struct *tty = port->tty;
    if (tty) {
        tty_ldisc *ld = tty_ldisc_ref(tty);
        if (ld) {
            if (ld->ops->dcd_change)
                ld->ops->dcd_change(tty, status);
            tty_ldisc_deref(ld);
        }
    }
    uport->icount.dcd++;
    if (port->flags & ASYNC_CHECK_CD) {
        if (status)
            wake_up(&port->open_wait);
        else if (tty)
            tty_hangup(tty);
    }
}

void uart_handle_cts_change(uart_port *uport, unsigned int status)
{
    tty_port *port = &uport->state->port;
    tty_struct *tty = port->tty;
    uport->icount.cts++;
    if (!tty || !(port->flags & ASYNC_CTS_FLOW) || (uport->flags & UPF_HARD_FLOW))
        return;
    if (tty->hw_stopped) {
        if (status) {
            tty->hw_stopped = 0;
            uport->ops->start_tx(uport);
            uart_write_wakeup(uport);
        }
    } else if (!status) {
        tty->hw_stopped = 1;
        uport->ops->stop_tx(uport);
    }
}

// ---- console helpers

int uart_set_options(uart_port *port, console *co, int baud, int parity, int bits, int flow)
{
    static ktermios dummy;
    ktermios termios;

    // A running console keeps its lock.
    if (!(uart_console(port) && (port->cons->flags & CON_ENABLED)))
        spin_lock_init(&port->lock);

    memset(&termios, 0, sizeof(termios));
    termios.c_cflag = uart_options_cflag(baud, parity, bits, flow);
    // Remote UARTs that insist on flow control see DTR.
    port->mctrl |= TIOCM_DTR;
    port->ops->set_termios(port, &termios, &dummy);
    if (co)
        co->cflag = (int)termios.c_cflag;
    return 0;
}

tty_driver *uart_console_device(console *co, int *index)
{
    uart_driver *p = static_cast<uart_driver *>(co->data);
    *index = co->index;
    return p->tty_driver;
}

uart_port *uart_get_console(uart_port *ports, int nr, console *co)
{
    int idx = co->index;
    if (idx < 0 || idx >= nr || (ports[idx].iobase == 0 && ports[idx].membase == nullptr))
        for (idx = 0; idx < nr; idx++)
            if (ports[idx].iobase != 0 || ports[idx].membase != nullptr)
                break;
    co->index = (short)idx;
    return ports + idx;
}

int uart_suspend_port(uart_driver *drv, uart_port *uport)
{
    uart_state *state = drv->state + uport->line;
    tty_port *port = &state->port;
    bool keep_console = !console_suspend_enabled && uart_console(uport);

    // No device here is a wake-up source: power management has nothing
    // to arm.
    mutex_lock(&port->mutex);
    if (keep_console) {
        mutex_unlock(&port->mutex);
        return 0;
    }
    uport->suspended = 1;

    if (port->flags & ASYNC_INITIALIZED) {
        set_bit(ASYNCB_SUSPENDED, &port->flags);
        clear_bit(ASYNCB_INITIALIZED, &port->flags);
        {
            uart_lock_guard guard(uport);
            uport->ops->stop_tx(uport);
            uport->ops->set_mctrl(uport, 0);
            uport->ops->stop_rx(uport);
        }
        int tries;
        for (tries = 3; !uport->ops->tx_empty(uport) && tries; tries--)
            msleep(10);
        if (!tries)
            printk(KERN_ERR "%s%s%s%d: Unable to drain transmitter\n", uport->dev ? dev_name(uport->dev) : "",
                   uport->dev ? ": " : "", drv->dev_name, drv->tty_driver->name_base + (int)uport->line);
        uport->ops->shutdown(uport);
    }
    if (uart_console(uport))
        console_stop(uport->cons);
    uart_change_pm(state, UART_PM_STATE_OFF);
    mutex_unlock(&port->mutex);
    return 0;
}

int uart_resume_port(uart_driver *drv, uart_port *uport)
{
    uart_state *state = drv->state + uport->line;
    tty_port *port = &state->port;

    mutex_lock(&port->mutex);
    uport->suspended = 0;

    if (uart_console(uport)) {
        ktermios termios;
        memset(&termios, 0, sizeof(termios));
        termios.c_cflag = (unsigned int)uport->cons->cflag;
        if (port->tty && termios.c_cflag == 0)
            termios = port->tty->termios;
        if (console_suspend_enabled)
            uart_change_pm(state, UART_PM_STATE_ON);
        uport->ops->set_termios(uport, &termios, nullptr);
        if (console_suspend_enabled)
            console_start(uport->cons);
    }

    if (port->flags & ASYNC_SUSPENDED) {
        uart_change_pm(state, UART_PM_STATE_ON);
        {
            uart_lock_guard guard(uport);
            uport->ops->set_mctrl(uport, 0);
        }
        if (console_suspend_enabled || !uart_console(uport)) {
            tty_struct *tty = port->tty;
            int ret = uport->ops->startup(uport);
            if (ret == 0) {
                if (tty)
                    uart_change_speed(tty, state, nullptr);
                {
                    uart_lock_guard guard(uport);
                    uport->ops->set_mctrl(uport, uport->mctrl);
                    uport->ops->start_tx(uport);
                }
                set_bit(ASYNCB_INITIALIZED, &port->flags);
            } else {
                // The hardware may have gone: leave the line shut down.
                uart_shutdown(tty, state);
            }
        }
        clear_bit(ASYNCB_SUSPENDED, &port->flags);
    }
    mutex_unlock(&port->mutex);
    return 0;
}

} // extern "C"

int uart_handle_break(uart_port *port)
{
    if (port->handle_break)
        port->handle_break(port);
    if (port->cons && port->cons->index == (int)port->line) {
        if (!port->sysrq) {
            port->sysrq = jiffies + 5 * HZ;
            return 1;
        }
        port->sysrq = 0;
    }
    if (port->flags & UPF_SAK)
        do_SAK(port->state->port.tty);
    return 0;
}

int uart_handle_sysrq_char(uart_port *port, unsigned int ch)
{
    if (port->sysrq) {
        if (ch && time_before(jiffies, port->sysrq)) {
            handle_sysrq((int)ch);
            port->sysrq = 0;
            return 1;
        }
        port->sysrq = 0;
    }
    return 0;
}

// Terminal ports: the persistent half of a line.  A port outlives the
// terminals that come and go with opens; it owns the flip buffers, counts
// the opens, knows whether the hardware is up, and carries the standard
// open, carrier wait, close (with its output drain) and hangup sequences.
//
// `lock` (interrupts off) guards the counts, `tty` and the active/closing
// flags; `mutex` orders activation against shutdown.  Every sleep here
// drops the terminal lock so that a hangup can run meanwhile.
#include <tovix/tty.h>
#include <tovix/tty_driver.h>

#include <tovix/bitops.h>
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/gfp.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/time.h>
#include <tovix/timer.h>
#include <uapi/tovix/fcntl.h>

#include "tty_internal.h"

namespace {

// Close waits: 0.5 s before waking blocked opens, 30 s for output to drain.
constexpr unsigned int DEFAULT_CLOSE_DELAY = HZ / 2;
constexpr unsigned int DEFAULT_CLOSING_WAIT = 30 * HZ;
static_assert(DEFAULT_CLOSE_DELAY == 125 && DEFAULT_CLOSING_WAIT == 7500);

void tty_port_shutdown(struct tty_port *port, struct tty_struct *tty)
{
    mutex_lock(&port->mutex);
    if (port->console)
        goto out;
    if (test_and_clear_bit(ASYNCB_INITIALIZED, &port->flags)) {
        if (tty && C_FLAG(tty, HUPCL))
            tty_port_lower_dtr_rts(port);
        if (port->ops && port->ops->shutdown)
            port->ops->shutdown(port);
    }
out:
    mutex_unlock(&port->mutex);
}

void tty_port_destructor(struct kref *kref)
{
    struct tty_port *port = container_of(kref, struct tty_port, kref);
    // A port still bound to a terminal cannot go: leaking it is safer.
    if (WARN_ON(port->itty))
        return;
    if (port->xmit_buf)
        free_page((unsigned long)port->xmit_buf);
    tty_port_destroy(port);
    if (port->ops && port->ops->destruct)
        port->ops->destruct(port);
    else
        kfree(port);
}

// Sleeps interruptibly on q until cond() holds, with the terminal lock
// dropped meanwhile.
template <typename Cond> void wait_unlocked(wait_queue_head_t *q, struct tty_struct *tty, Cond cond)
{
    wait_queue_t wait = {0, current, autoremove_wake_function, LIST_HEAD_INIT(wait.task_list)};
    for (;;) {
        prepare_to_wait(q, &wait, (int)TASK_INTERRUPTIBLE);
        if (cond() || signal_pending(current))
            break;
        tty_unlock(tty);
        schedule();
        tty_lock(tty);
    }
    finish_wait(q, &wait);
}

} // namespace

extern "C" {

void tty_port_init(struct tty_port *port)
{
    memset(port, 0, sizeof(*port));
    tty_buffer_init(port);
    init_waitqueue_head(&port->open_wait);
    init_waitqueue_head(&port->close_wait);
    init_waitqueue_head(&port->delta_msr_wait);
    mutex_init(&port->mutex);
    mutex_init(&port->buf_mutex);
    spin_lock_init(&port->lock);
    port->close_delay = DEFAULT_CLOSE_DELAY;
    port->closing_wait = DEFAULT_CLOSING_WAIT;
    kref_init(&port->kref);
}

void tty_port_link_device(struct tty_port *port, struct tty_driver *driver, unsigned index)
{
    if (WARN_ON(index >= driver->num))
        return;
    driver->ports[index] = port;
}

struct device *tty_port_register_device(struct tty_port *port, struct tty_driver *driver, unsigned index,
                                        struct device *device)
{
    tty_port_link_device(port, driver, index);
    return tty_register_device(driver, index, device);
}

struct device *tty_port_register_device_attr(struct tty_port *port, struct tty_driver *driver,
                                             unsigned index, struct device *device, void *drvdata,
                                             const struct attribute_group **attr_grp)
{
    tty_port_link_device(port, driver, index);
    return tty_register_device_attr(driver, index, device, drvdata, attr_grp);
}

int tty_port_alloc_xmit_buf(struct tty_port *port)
{
    mutex_lock(&port->buf_mutex);
    if (port->xmit_buf == nullptr)
        port->xmit_buf = (unsigned char *)get_zeroed_page(GFP_KERNEL_CTX);
    mutex_unlock(&port->buf_mutex);
    if (port->xmit_buf == nullptr)
        return -ENOMEM;
    return 0;
}

void tty_port_free_xmit_buf(struct tty_port *port)
{
    mutex_lock(&port->buf_mutex);
    if (port->xmit_buf != nullptr) {
        free_page((unsigned long)port->xmit_buf);
        port->xmit_buf = nullptr;
    }
    mutex_unlock(&port->buf_mutex);
}

void tty_port_destroy(struct tty_port *port)
{
    tty_buffer_cancel_work(port);
    tty_buffer_free_all(port);
}

void tty_port_put(struct tty_port *port)
{
    if (port)
        kref_put(&port->kref, tty_port_destructor);
}

struct tty_struct *tty_port_tty_get(struct tty_port *port)
{
    unsigned long flags;
    struct tty_struct *tty;
    spin_lock_irqsave(&port->lock, flags);
    tty = tty_kref_get(port->tty);
    spin_unlock_irqrestore(&port->lock, flags);
    return tty;
}

void tty_port_tty_set(struct tty_port *port, struct tty_struct *tty)
{
    unsigned long flags;
    struct tty_struct *old;
    spin_lock_irqsave(&port->lock, flags);
    old = port->tty;
    port->tty = tty_kref_get(tty);
    spin_unlock_irqrestore(&port->lock, flags);
    // The last reference only queues work: safe either way, but not
    // under a spinlock taken with interrupts off.
    tty_kref_put(old);
}

void tty_port_hangup(struct tty_port *port)
{
    struct tty_struct *tty;
    unsigned long flags;

    spin_lock_irqsave(&port->lock, flags);
    port->count = 0;
    clear_bit(ASYNCB_NORMAL_ACTIVE, &port->flags);
    tty = port->tty;
    if (tty)
        set_bit(TTY_IO_ERROR, &tty->flags);
    port->tty = nullptr;
    spin_unlock_irqrestore(&port->lock, flags);
    tty_port_shutdown(port, tty);
    tty_kref_put(tty);
    tty_wake_all(&port->open_wait);
    tty_wake_all(&port->delta_msr_wait);
}

void tty_port_tty_hangup(struct tty_port *port, bool check_clocal)
{
    struct tty_struct *tty = tty_port_tty_get(port);
    if (tty && (!check_clocal || !C_FLAG(tty, CLOCAL)))
        tty_hangup(tty);
    tty_kref_put(tty);
}

void tty_port_tty_wakeup(struct tty_port *port)
{
    struct tty_struct *tty = tty_port_tty_get(port);
    if (tty) {
        tty_wakeup(tty);
        tty_kref_put(tty);
    }
}

int tty_port_carrier_raised(struct tty_port *port)
{
    if (port->ops == nullptr || port->ops->carrier_raised == nullptr)
        return 1;
    return port->ops->carrier_raised(port);
}

void tty_port_raise_dtr_rts(struct tty_port *port)
{
    if (port->ops && port->ops->dtr_rts)
        port->ops->dtr_rts(port, 1);
}

void tty_port_lower_dtr_rts(struct tty_port *port)
{
    if (port->ops && port->ops->dtr_rts)
        port->ops->dtr_rts(port, 0);
}

int tty_port_block_til_ready(struct tty_port *port, struct tty_struct *tty, struct file *filp)
{
    int do_clocal = 0, retval;
    unsigned long flags;
    wait_queue_t wait = {0, current, autoremove_wake_function, LIST_HEAD_INIT(wait.task_list)};

    // A close in progress: wait for it, then have the open restarted.
    if (tty_hung_up_p(filp) || test_bit(ASYNCB_CLOSING, &port->flags)) {
        wait_unlocked(&port->close_wait, tty, [port] { return !test_bit(ASYNCB_CLOSING, &port->flags); });
        if (test_bit(ASYNCB_HUP_NOTIFY, &port->flags))
            return -EAGAIN;
        return -ERESTARTSYS;
    }

    if (test_bit(TTY_IO_ERROR, &tty->flags)) {
        set_bit(ASYNCB_NORMAL_ACTIVE, &port->flags);
        return 0;
    }
    if (filp->f_flags & O_NONBLOCK) {
        if (C_FLAG(tty, CBAUD))
            tty_port_raise_dtr_rts(port);
        set_bit(ASYNCB_NORMAL_ACTIVE, &port->flags);
        return 0;
    }

    if (C_FLAG(tty, CLOCAL))
        do_clocal = 1;

    // The sleeping open takes its count back out, so a hangup or close
    // meanwhile sees only real users.
    retval = 0;
    spin_lock_irqsave(&port->lock, flags);
    if (!tty_hung_up_p(filp))
        port->count--;
    port->blocked_open++;
    spin_unlock_irqrestore(&port->lock, flags);

    while (1) {
        if (C_FLAG(tty, CBAUD) && tty_port_initialized(port))
            tty_port_raise_dtr_rts(port);

        prepare_to_wait(&port->open_wait, &wait, (int)TASK_INTERRUPTIBLE);
        if (tty_hung_up_p(filp) || !tty_port_initialized(port)) {
            if (test_bit(ASYNCB_HUP_NOTIFY, &port->flags))
                retval = -EAGAIN;
            else
                retval = -ERESTARTSYS;
            break;
        }
        if (!test_bit(ASYNCB_CLOSING, &port->flags) && (do_clocal || tty_port_carrier_raised(port)))
            break;
        if (signal_pending(current)) {
            retval = -ERESTARTSYS;
            break;
        }
        tty_unlock(tty);
        schedule();
        tty_lock(tty);
    }
    finish_wait(&port->open_wait, &wait);

    spin_lock_irqsave(&port->lock, flags);
    if (!tty_hung_up_p(filp))
        port->count++;
    port->blocked_open--;
    if (retval == 0)
        set_bit(ASYNCB_NORMAL_ACTIVE, &port->flags);
    spin_unlock_irqrestore(&port->lock, flags);
    return retval;
}

int tty_port_close_start(struct tty_port *port, struct tty_struct *tty, struct file *filp)
{
    unsigned long flags;

    spin_lock_irqsave(&port->lock, flags);
    if (tty_hung_up_p(filp)) {
        spin_unlock_irqrestore(&port->lock, flags);
        return 0;
    }

    if (tty->count == 1 && port->count != 1) {
        pr_warn("tty_port_close_start: tty->count = 1 port count = %d.\n", port->count);
        port->count = 1;
    }
    if (--port->count < 0) {
        pr_warn("tty_port_close_start: count = %d\n", port->count);
        port->count = 0;
    }
    if (port->count) {
        spin_unlock_irqrestore(&port->lock, flags);
        return 0;
    }
    set_bit(ASYNCB_CLOSING, &port->flags);
    tty->closing = 1;
    spin_unlock_irqrestore(&port->lock, flags);

    if (tty_port_initialized(port)) {
        // Output stopped by the user would never drain.
        if (tty->flow_stopped)
            tty_driver_flush_buffer(tty);
        if (port->closing_wait != ASYNC_CLOSING_WAIT_NONE) {
            tty_unlock(tty);
            tty_wait_until_sent(tty, port->closing_wait);
            tty_lock(tty);
        }
        if (port->drain_delay) {
            unsigned int bps = tty_get_baud_rate(tty);
            long timeout;
            // drain_delay characters of 10 bits at the line's speed.
            if (bps > 1200)
                timeout = (long)(HZ * 10u * (unsigned int)port->drain_delay / bps);
            else
                timeout = 2 * HZ;
            if (timeout < 25)
                timeout = 25;
            schedule_timeout_interruptible(timeout);
        }
    }
    tty_ldisc_flush(tty);
    return 1;
}

void tty_port_close_end(struct tty_port *port, struct tty_struct *tty)
{
    unsigned long flags;

    spin_lock_irqsave(&port->lock, flags);
    tty->closing = 0;

    if (port->blocked_open) {
        spin_unlock_irqrestore(&port->lock, flags);
        if (port->close_delay)
            msleep_interruptible(jiffies_to_msecs(port->close_delay));
        spin_lock_irqsave(&port->lock, flags);
        tty_wake_all(&port->open_wait);
    }
    clear_bit(ASYNCB_NORMAL_ACTIVE, &port->flags);
    clear_bit(ASYNCB_CLOSING, &port->flags);
    spin_unlock_irqrestore(&port->lock, flags);
    tty_wake_all(&port->close_wait);
}

void tty_port_close(struct tty_port *port, struct tty_struct *tty, struct file *filp)
{
    if (tty_port_close_start(port, tty, filp) == 0)
        return;
    tty_port_shutdown(port, tty);
    set_bit(TTY_IO_ERROR, &tty->flags);
    tty_port_close_end(port, tty);
    tty_port_tty_set(port, nullptr);
}

int tty_port_install(struct tty_port *port, struct tty_driver *driver, struct tty_struct *tty)
{
    tty->port = port;
    return tty_standard_install(driver, tty);
}

int tty_port_open(struct tty_port *port, struct tty_struct *tty, struct file *filp)
{
    spin_lock_irq(&port->lock);
    if (!tty_hung_up_p(filp))
        ++port->count;
    spin_unlock_irq(&port->lock);
    tty_port_tty_set(port, tty);

    mutex_lock(&port->mutex);
    if (!tty_port_initialized(port)) {
        clear_bit(TTY_IO_ERROR, &tty->flags);
        if (port->ops && port->ops->activate) {
            int retval = port->ops->activate(port, tty);
            if (retval) {
                // The caller's close undoes the count.
                mutex_unlock(&port->mutex);
                return retval;
            }
        }
        set_bit(ASYNCB_INITIALIZED, &port->flags);
    }
    mutex_unlock(&port->mutex);
    return tty_port_block_til_ready(port, tty, filp);
}

} // extern "C"

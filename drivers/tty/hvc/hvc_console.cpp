// The hypervisor console framework: channels that a back end offers
// (get some bytes, put some bytes) become terminals /dev/hvcN and the
// kernel console "hvc".
//
// No back end is part of this system.  The console initcall registers the
// "hvc" console, but with no console index bound its setup refuses, so
// the log registers nothing until a back end binds an index through
// hvc_instantiate or hvc_alloc; the terminal driver and the "khvcd"
// poller start with the first channel.
//
// Locks: hvc_structs_lock (the channel list) before a channel's lock; the
// channel lock is held with interrupts off around every put_chars and
// get_chars call.  Console output takes no channel lock.
#include <tovix/hvc_console.h>

#include <tovix/console.h>
#include <tovix/errno.h>
#include <tovix/err.h>
#include <tovix/freezer.h>
#include <tovix/init.h>
#include <tovix/kthread.h>
#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/sysrq.h>
#include <tovix/time.h>
#include <tovix/tty.h>
#include <tovix/tty_driver.h>
#include <tovix/tty_flip.h>
#include <uapi/tovix/termbits.h>

namespace {

LIST_HEAD(hvc_structs);
DEFINE_SPINLOCK(hvc_structs_lock);

// Terminal number and operations bound to each console index; -1: none.
int vtermnos[MAX_NR_HVC_CONSOLES] = {-1, -1, -1, -1, -1, -1, -1, -1,
                                     -1, -1, -1, -1, -1, -1, -1, -1};
const struct hv_ops *cons_ops[MAX_NR_HVC_CONSOLES];
int last_hvc = -1;

// Current poll interval in milliseconds.
int timeout = MIN_TIMEOUT;
struct task_struct *hvc_task;
int hvc_kicked;
struct tty_driver *hvc_driver;
// The console channel's SysRq escape: armed by Ctrl-O.
int sysrq_pressed;
int hvc_needs_init = -1;
DEFINE_MUTEX(hvc_init_mutex);

constexpr unsigned char SYSRQ_ESCAPE = 0x0f; // Ctrl-O

struct hvc_struct *port_to_hvc(struct tty_port *port)
{
    return container_of(port, struct hvc_struct, port);
}

// The channel with this index, with a port reference; NULL when none.
struct hvc_struct *hvc_get_by_index(int index)
{
    unsigned long flags;
    struct hvc_struct *found = nullptr;
    spin_lock_irqsave(&hvc_structs_lock, flags);
    struct hvc_struct *hp;
    list_for_each_entry(hp, &hvc_structs, next)
    {
        if (hp->index == index) {
            tty_port_get(&hp->port);
            found = hp;
            break;
        }
    }
    spin_unlock_irqrestore(&hvc_structs_lock, flags);
    return found;
}

// ---------------------------------------------------------------- console

void hvc_console_print(struct console *co, const char *b, unsigned int count)
{
    char c[N_OUTBUF];
    unsigned int i = 0, n = 0;
    bool donecr = false;
    int index = co->index;

    if (index < 0 || index >= MAX_NR_HVC_CONSOLES)
        return;
    if (vtermnos[index] == -1)
        return;
    const struct hv_ops *ops = cons_ops[index];
    while (count > 0 || i > 0) {
        if (count > 0 && i < sizeof(c)) {
            if (b[n] == '\n' && !donecr) {
                c[i++] = '\r';
                donecr = true;
            } else {
                c[i++] = b[n++];
                donecr = false;
                --count;
            }
        } else {
            int r = ops->put_chars(static_cast<u32>(vtermnos[index]), c, static_cast<int>(i));
            if (r <= 0) {
                // Nobody there (or an error): drop what is staged.
                // -EAGAIN tries again at once.
                if (r != -EAGAIN)
                    i = 0;
            } else {
                i -= static_cast<unsigned int>(r);
                if (i > 0)
                    memmove(c, c + r, i);
            }
        }
    }
}

struct tty_driver *hvc_console_device(struct console *c, int *index)
{
    if (c->index < 0 || c->index >= MAX_NR_HVC_CONSOLES || vtermnos[c->index] == -1)
        return nullptr;
    *index = c->index;
    return hvc_driver;
}

int hvc_console_setup(struct console *co, char *)
{
    if (co->index < 0 || co->index >= MAX_NR_HVC_CONSOLES)
        return -ENODEV;
    if (vtermnos[co->index] == -1)
        return -ENODEV;
    return 0;
}

struct console hvc_console = {
    .name = "hvc",
    .write = hvc_console_print,
    .read = nullptr,
    .device = hvc_console_device,
    .unblank = nullptr,
    .setup = hvc_console_setup,
    .early_setup = nullptr,
    .flags = CON_PRINTBUFFER,
    .index = -1,
    .cflag = 0,
    .data = nullptr,
    .next = nullptr,
};

int hvc_console_init(void)
{
    register_console(&hvc_console);
    return 0;
}

// A console index was just bound: offer the console to the log again.
void hvc_check_console(int index)
{
    if (hvc_console.flags & CON_ENABLED)
        return;
    if (index == hvc_console.index)
        register_console(&hvc_console);
}

// ---------------------------------------------------------------- output

// Offers the buffered output to the back end.  hp->lock held.
int hvc_push(struct hvc_struct *hp)
{
    int n = hp->ops->put_chars(hp->vtermno, hp->outbuf, hp->n_outbuf);
    if (n <= 0) {
        if (n == 0 || n == -EAGAIN) {
            hp->do_wakeup = 1;
            return 0;
        }
        // An error: nobody is connected; what was buffered is dropped.
        hp->n_outbuf = 0;
    } else {
        hp->n_outbuf -= n;
        if (hp->n_outbuf > 0)
            memmove(hp->outbuf, hp->outbuf + n, static_cast<size_t>(hp->n_outbuf));
    }
    if (hp->n_outbuf == 0)
        hp->do_wakeup = 1;
    return n < 0 ? 0 : n;
}

// ---------------------------------------------------------------- terminal

void hvc_port_destruct(struct tty_port *port)
{
    struct hvc_struct *hp = port_to_hvc(port);
    unsigned long flags;

    spin_lock_irqsave(&hvc_structs_lock, flags);
    spin_lock(&hp->lock);
    list_del(&hp->next);
    spin_unlock(&hp->lock);
    spin_unlock_irqrestore(&hvc_structs_lock, flags);
    kfree(hp);
}

const struct tty_port_operations hvc_port_ops = {
    .carrier_raised = nullptr,
    .dtr_rts = nullptr,
    .shutdown = nullptr,
    .activate = nullptr,
    .destruct = hvc_port_destruct,
};

int hvc_install(struct tty_driver *driver, struct tty_struct *tty)
{
    struct hvc_struct *hp = hvc_get_by_index(tty->index);
    if (!hp)
        return -ENODEV;
    tty->driver_data = hp;
    int rc = tty_port_install(&hp->port, driver, tty);
    if (rc) {
        tty->driver_data = nullptr;
        tty_port_put(&hp->port);
    }
    return rc;
}

int hvc_open(struct tty_struct *tty, struct file *)
{
    struct hvc_struct *hp = static_cast<struct hvc_struct *>(tty->driver_data);
    unsigned long flags;
    int rc = 0;

    spin_lock_irqsave(&hp->port.lock, flags);
    if (hp->port.count++ > 0) {
        // Only the first open attaches the terminal and the hooks.
        spin_unlock_irqrestore(&hp->port.lock, flags);
        hvc_kick();
        return 0;
    }
    spin_unlock_irqrestore(&hp->port.lock, flags);

    tty_port_tty_set(&hp->port, tty);
    if (hp->ops->notifier_add)
        rc = hp->ops->notifier_add(hp, hp->data);
    if (rc) {
        // The open did not happen: the next one is the first again.
        spin_lock_irqsave(&hp->port.lock, flags);
        hp->port.count = 0;
        spin_unlock_irqrestore(&hp->port.lock, flags);
        tty_port_tty_set(&hp->port, nullptr);
        tty->driver_data = nullptr;
        tty_port_put(&hp->port);
        printk(KERN_ERR "hvc_open: request_irq failed with rc %d.\n", rc);
    } else if (tty_termios_baud_rate(&tty->termios) != 0 && hp->ops->dtr_rts) {
        hp->ops->dtr_rts(hp, 1);
    }
    hvc_kick();
    return rc;
}

void hvc_close(struct tty_struct *tty, struct file *filp)
{
    if (tty_hung_up_p(filp))
        return;
    struct hvc_struct *hp = static_cast<struct hvc_struct *>(tty->driver_data);
    if (!hp)
        return;

    unsigned long flags;
    spin_lock_irqsave(&hp->port.lock, flags);
    if (--hp->port.count == 0) {
        spin_unlock_irqrestore(&hp->port.lock, flags);
        tty_port_tty_set(&hp->port, nullptr);
        if ((tty->termios.c_cflag & HUPCL) && hp->ops->dtr_rts)
            hp->ops->dtr_rts(hp, 0);
        if (hp->ops->notifier_del)
            hp->ops->notifier_del(hp, hp->data);
        cancel_work_sync(&hp->tty_resize);
        // Give the output a moment to drain; never wait for a channel
        // nobody reads.
        tty_unlock(tty);
        tty_wait_until_sent(tty, 2);
        tty_lock(tty);
    } else {
        if (hp->port.count < 0)
            printk(KERN_ERR "hvc_close %X: oops, count is %d\n", hp->vtermno, hp->port.count);
        spin_unlock_irqrestore(&hp->port.lock, flags);
    }
}

void hvc_cleanup(struct tty_struct *tty)
{
    struct hvc_struct *hp = static_cast<struct hvc_struct *>(tty->driver_data);
    if (hp)
        tty_port_put(&hp->port);
}

void hvc_hangup(struct tty_struct *tty)
{
    struct hvc_struct *hp = static_cast<struct hvc_struct *>(tty->driver_data);
    if (!hp)
        return;
    cancel_work_sync(&hp->tty_resize);

    unsigned long flags;
    spin_lock_irqsave(&hp->port.lock, flags);
    if (hp->port.count <= 0) {
        // Closed already (the close and the hangup raced).
        spin_unlock_irqrestore(&hp->port.lock, flags);
        return;
    }
    hp->port.count = 0;
    spin_unlock_irqrestore(&hp->port.lock, flags);
    tty_port_tty_set(&hp->port, nullptr);

    spin_lock_irqsave(&hp->lock, flags);
    hp->n_outbuf = 0;
    spin_unlock_irqrestore(&hp->lock, flags);
    if (hp->ops->notifier_hangup)
        hp->ops->notifier_hangup(hp, hp->data);
}

int hvc_write(struct tty_struct *tty, const unsigned char *buf, int count)
{
    struct hvc_struct *hp = static_cast<struct hvc_struct *>(tty->driver_data);
    if (!hp)
        return -EPIPE;
    if (hp->port.count <= 0)
        return -EIO;

    unsigned long flags;
    int written = 0;
    spin_lock_irqsave(&hp->lock, flags);
    hvc_push(hp);
    while (count > 0) {
        int rsize = hp->outbuf_size - hp->n_outbuf;
        if (rsize == 0)
            break; // the back end takes nothing now: the rest waits
        if (rsize > count)
            rsize = count;
        memcpy(hp->outbuf + hp->n_outbuf, buf, static_cast<size_t>(rsize));
        count -= rsize;
        buf += rsize;
        hp->n_outbuf += rsize;
        written += rsize;
        hvc_push(hp);
    }
    bool pending = hp->n_outbuf > 0;
    spin_unlock_irqrestore(&hp->lock, flags);
    if (pending)
        hvc_kick();
    return written;
}

int hvc_write_room(struct tty_struct *tty)
{
    struct hvc_struct *hp = static_cast<struct hvc_struct *>(tty->driver_data);
    if (!hp)
        return 0;
    return hp->outbuf_size - hp->n_outbuf;
}

int hvc_chars_in_buffer(struct tty_struct *tty)
{
    struct hvc_struct *hp = static_cast<struct hvc_struct *>(tty->driver_data);
    if (!hp)
        return 0;
    return hp->n_outbuf;
}

void hvc_unthrottle(struct tty_struct *) { hvc_kick(); }

int hvc_tiocmget(struct tty_struct *tty)
{
    struct hvc_struct *hp = static_cast<struct hvc_struct *>(tty->driver_data);
    if (!hp || !hp->ops->tiocmget)
        return -EINVAL;
    return hp->ops->tiocmget(hp);
}

int hvc_tiocmset(struct tty_struct *tty, unsigned int set, unsigned int clear)
{
    struct hvc_struct *hp = static_cast<struct hvc_struct *>(tty->driver_data);
    if (!hp || !hp->ops->tiocmset)
        return -EINVAL;
    return hp->ops->tiocmset(hp, set, clear);
}

constinit const struct tty_operations hvc_ops = [] {
    struct tty_operations o {};
    o.install = hvc_install;
    o.open = hvc_open;
    o.close = hvc_close;
    o.cleanup = hvc_cleanup;
    o.write = hvc_write;
    o.write_room = hvc_write_room;
    o.chars_in_buffer = hvc_chars_in_buffer;
    o.unthrottle = hvc_unthrottle;
    o.hangup = hvc_hangup;
    o.tiocmget = hvc_tiocmget;
    o.tiocmset = hvc_tiocmset;
    return o;
}();

// Applies the stored window size to the attached terminal.
void hvc_set_winsz(struct work_struct *work)
{
    struct hvc_struct *hp = container_of(work, struct hvc_struct, tty_resize);
    struct tty_struct *tty = tty_port_tty_get(&hp->port);
    if (!tty)
        return;
    unsigned long flags;
    spin_lock_irqsave(&hp->lock, flags);
    struct winsize ws = hp->ws;
    spin_unlock_irqrestore(&hp->lock, flags);
    tty_do_resize(tty, &ws);
    tty_kref_put(tty);
}

// ---------------------------------------------------------------- poller

int hvc_poll_channel(struct hvc_struct *hp)
{
    int n, i, count, poll_mask = 0;
    char buf[N_INBUF] __aligned(sizeof(long));
    unsigned long flags;
    int read_total = 0;
    int written_total = 0;

    spin_lock_irqsave(&hp->lock, flags);

    // Push pending writes: a push that moves nothing backs off to 10 ms,
    // one that moves something polls again at once.
    if (hp->n_outbuf > 0)
        written_total = hvc_push(hp);
    if (hp->n_outbuf > 0) {
        poll_mask |= HVC_POLL_WRITE;
        timeout = (written_total) ? 0 : MIN_TIMEOUT;
    }

    struct tty_struct *tty = tty_port_tty_get(&hp->port);
    if (!tty)
        goto bail;

    if (test_bit(TTY_THROTTLED, &tty->flags))
        goto throttled;

    // Input interrupts deliver more; otherwise poll for it.
    if (!hp->irq_requested)
        poll_mask |= HVC_POLL_READ;

    for (;;) {
        count = tty_buffer_request_room(&hp->port, N_INBUF);
        if (count == 0) {
            // The line discipline has not caught up: come back later.
            poll_mask |= HVC_POLL_READ;
            break;
        }
        n = hp->ops->get_chars(hp->vtermno, buf, count);
        if (n <= 0) {
            if (n == -EPIPE) {
                // The other end went away.
                spin_unlock_irqrestore(&hp->lock, flags);
                tty_hangup(tty);
                spin_lock_irqsave(&hp->lock, flags);
            } else if (n == -EAGAIN) {
                poll_mask |= HVC_POLL_READ;
            }
            break;
        }
        for (i = 0; i < n; ++i) {
            // The console channel's escape: Ctrl-O, then a SysRq key.
            // Ctrl-O twice passes one Ctrl-O through.
            if (hp->index == hvc_console.index) {
                if (static_cast<unsigned char>(buf[i]) == SYSRQ_ESCAPE) {
                    sysrq_pressed = !sysrq_pressed;
                    if (sysrq_pressed)
                        continue;
                } else if (sysrq_pressed) {
                    handle_sysrq(buf[i]);
                    sysrq_pressed = 0;
                    continue;
                }
            }
            tty_insert_flip_char(&hp->port, static_cast<unsigned char>(buf[i]), TTY_NORMAL);
        }
        read_total += n;
    }

throttled:
    if (hp->do_wakeup) {
        hp->do_wakeup = 0;
        tty_wakeup(tty);
    }
bail:
    spin_unlock_irqrestore(&hp->lock, flags);

    if (read_total) {
        // Activity: poll at the shortest interval again.
        timeout = MIN_TIMEOUT;
        tty_flip_buffer_push(&hp->port);
    }
    if (tty)
        tty_kref_put(tty);
    return poll_mask;
}

int khvcd(void *)
{
    set_freezable();
    do {
        int poll_mask = 0;
        hvc_kicked = 0;
        try_to_freeze();
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        {
            // Under the list lock no channel can be unlinked and freed.
            unsigned long flags;
            spin_lock_irqsave(&hvc_structs_lock, flags);
            struct hvc_struct *hp;
            list_for_each_entry(hp, &hvc_structs, next)
                poll_mask |= hvc_poll_channel(hp);
            spin_unlock_irqrestore(&hvc_structs_lock, flags);
        }
        if (hvc_kicked)
            continue;

        set_current_state(TASK_INTERRUPTIBLE);
        if (!hvc_kicked) {
            if (poll_mask == 0) {
                schedule();
            } else {
                unsigned long j_timeout;
                if (timeout < MAX_TIMEOUT)
                    timeout = hvc_next_timeout(timeout);
                // Never sleep zero jiffies: one more tick at least.
                j_timeout = msecs_to_jiffies(static_cast<unsigned int>(timeout)) + 1;
                schedule_timeout_interruptible(static_cast<long>(j_timeout));
            }
        }
        __set_current_state(TASK_RUNNING);
    } while (!kthread_should_stop());
    return 0;
}

// Registers the driver and starts the poller; once, with hvc_init_mutex.
int hvc_init(void)
{
    struct tty_driver *drv = alloc_tty_driver(HVC_ALLOC_TTY_ADAPTERS);
    if (!drv)
        return -ENOMEM;
    drv->driver_name = "hvc";
    drv->name = "hvc";
    drv->major = HVC_MAJOR;
    drv->minor_start = HVC_MINOR;
    drv->type = TTY_DRIVER_TYPE_SYSTEM;
    drv->init_termios = tty_std_termios;
    drv->flags = TTY_DRIVER_REAL_RAW | TTY_DRIVER_RESET_TERMIOS;
    tty_set_operations(drv, &hvc_ops);

    hvc_task = kthread_run(khvcd, nullptr, "khvcd");
    if (IS_ERR(hvc_task)) {
        printk(KERN_ERR "Couldn't create kthread for console.\n");
        int err = static_cast<int>(PTR_ERR(hvc_task));
        hvc_task = nullptr;
        put_tty_driver(drv);
        return err;
    }
    int err = tty_register_driver(drv);
    if (err) {
        printk(KERN_ERR "Couldn't register hvc console driver\n");
        kthread_stop(hvc_task);
        hvc_task = nullptr;
        put_tty_driver(drv);
        return err;
    }
    // The poller and the console read hvc_driver without a lock: the
    // driver is whole before they can see it.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    hvc_driver = drv;
    return 0;
}

} // namespace

extern "C" {

int hvc_instantiate(u32 vtermno, int index, const struct hv_ops *ops)
{
    if (index < 0 || index >= MAX_NR_HVC_CONSOLES)
        return -1;
    if (vtermnos[index] != -1)
        return -1;
    // A channel already owns this index.
    struct hvc_struct *hp = hvc_get_by_index(index);
    if (hp) {
        tty_port_put(&hp->port);
        return -1;
    }
    vtermnos[index] = static_cast<int>(vtermno);
    cons_ops[index] = ops;
    if (last_hvc < index)
        last_hvc = index;
    hvc_check_console(index);
    return 0;
}

void hvc_kick(void)
{
    hvc_kicked = 1;
    if (hvc_task)
        wake_up_process(hvc_task);
}

int hvc_poll(struct hvc_struct *hp) { return hvc_poll_channel(hp); }

void __hvc_resize(struct hvc_struct *hp, struct winsize ws)
{
    hp->ws = ws;
    schedule_work(&hp->tty_resize);
}

struct hvc_struct *hvc_alloc(u32 vtermno, int data, const struct hv_ops *ops, int outbuf_size)
{
    if (!ops || !ops->get_chars || !ops->put_chars || outbuf_size <= 0)
        return static_cast<struct hvc_struct *>(ERR_PTR(-EINVAL));

    mutex_lock(&hvc_init_mutex);
    if (hvc_needs_init) {
        int err = hvc_init();
        if (err) {
            mutex_unlock(&hvc_init_mutex);
            return static_cast<struct hvc_struct *>(ERR_PTR(err));
        }
        hvc_needs_init = 0;
    }
    mutex_unlock(&hvc_init_mutex);

    // The buffer lives behind the record, aligned as a long.
    size_t head = (sizeof(struct hvc_struct) + sizeof(long) - 1) & ~(sizeof(long) - 1);
    auto *hp = static_cast<struct hvc_struct *>(kzalloc(head + static_cast<size_t>(outbuf_size), GFP_KERNEL_CTX));
    if (!hp)
        return static_cast<struct hvc_struct *>(ERR_PTR(-ENOMEM));

    hp->vtermno = vtermno;
    hp->data = data;
    hp->ops = ops;
    hp->outbuf_size = outbuf_size;
    hp->outbuf = reinterpret_cast<char *>(hp) + head;
    tty_port_init(&hp->port);
    hp->port.ops = &hvc_port_ops;
    INIT_WORK(&hp->tty_resize, hvc_set_winsz);
    spin_lock_init(&hp->lock);
    INIT_LIST_HEAD(&hp->next);

    unsigned long flags;
    spin_lock_irqsave(&hvc_structs_lock, flags);
    // A console index bound early to this terminal is taken over.
    int i;
    for (i = 0; i < MAX_NR_HVC_CONSOLES; i++)
        if (vtermnos[i] == static_cast<int>(hp->vtermno) && cons_ops[i] == hp->ops)
            break;
    if (i >= MAX_NR_HVC_CONSOLES)
        i = ++last_hvc;
    hp->index = i;
    if (i < MAX_NR_HVC_CONSOLES) {
        vtermnos[i] = static_cast<int>(vtermno);
        cons_ops[i] = ops;
    }
    list_add_tail(&hp->next, &hvc_structs);
    spin_unlock_irqrestore(&hvc_structs_lock, flags);

    hvc_check_console(i);
    return hp;
}

int hvc_remove(struct hvc_struct *hp)
{
    unsigned long flags;
    struct tty_struct *tty = tty_port_tty_get(&hp->port);

    // The console lock may sleep, so it is taken before the channel's
    // spinlock, not inside it: the console is unbound with both held.
    if (hp->index < MAX_NR_HVC_CONSOLES) {
        console_lock();
        spin_lock_irqsave(&hp->lock, flags);
        vtermnos[hp->index] = -1;
        cons_ops[hp->index] = nullptr;
        spin_unlock_irqrestore(&hp->lock, flags);
        console_unlock();
    }

    // The framework's reference: the record goes with the last one.
    tty_port_put(&hp->port);

    // Anyone still holding the terminal sees a hangup.
    if (tty) {
        tty_vhangup(tty);
        tty_kref_put(tty);
    }
    return 0;
}

} // extern "C"

console_initcall(hvc_console_init);

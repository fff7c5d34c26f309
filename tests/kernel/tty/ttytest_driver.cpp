// The test-only terminal driver "ttytest" (see ttytest.h).
#include "ttytest.h"

#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/ktest.h>
#include <tovix/printk.h>
#include <tovix/string.h>
#include <tovix/tty.h>
#include <tovix/tty_driver.h>
#include <tovix/tty_flip.h>

struct tty_driver *ttytest_driver;

namespace {

ttytest_line lines[TTYTEST_LINES];
// Whether ttytest_register made the registration (the boot one stays).
bool registered_by_suite;

inline ttytest_line *line_of(tty_struct *tty) { return &lines[tty->index]; }

int ttytest_install(struct tty_driver *driver, tty_struct *tty)
{
    return tty_port_install(&line_of(tty)->port, driver, tty);
}

int ttytest_open(tty_struct *tty, struct file *filp) { return tty_port_open(&line_of(tty)->port, tty, filp); }

void ttytest_close(tty_struct *tty, struct file *filp) { tty_port_close(&line_of(tty)->port, tty, filp); }

void ttytest_hangup(tty_struct *tty) { tty_port_hangup(&line_of(tty)->port); }

int ttytest_write(tty_struct *tty, const unsigned char *buf, int count)
{
    ttytest_line *line = line_of(tty);
    int n = count;

    unsigned long flags;
    spin_lock_irqsave(&line->lock, flags);
    if (line->room != TTYTEST_ROOM_UNLIMITED) {
        if (n > line->room)
            n = line->room;
        line->room -= n;
    }
    for (int i = 0; i < n; i++) {
        if (line->out_len < TTYTEST_OUT_SIZE)
            line->out[line->out_len++] = buf[i];
        else
            line->out_lost++;
    }
    int loop = line->loop;
    spin_unlock_irqrestore(&line->lock, flags);

    if (n && loop != TTYTEST_LOOP_NONE) {
        ttytest_line *to = loop == TTYTEST_LOOP_SELF ? line : &lines[tty->index ^ 1];
        tty_insert_flip_string(&to->port, buf, n);
        tty_flip_buffer_push(&to->port);
    }
    return n;
}

int ttytest_write_room(tty_struct *tty)
{
    ttytest_line *line = line_of(tty);
    unsigned long flags;
    spin_lock_irqsave(&line->lock, flags);
    int room = line->room == TTYTEST_ROOM_UNLIMITED ? 4096 : line->room;
    spin_unlock_irqrestore(&line->lock, flags);
    return room;
}

int ttytest_chars_in_buffer(tty_struct *) { return 0; }

// Accepts every setting (without this the core would undo hardware ones).
void ttytest_set_termios(tty_struct *, struct ktermios *) {}

void count_call(tty_struct *tty, int ttytest_line::*counter)
{
    ttytest_line *line = line_of(tty);
    unsigned long flags;
    spin_lock_irqsave(&line->lock, flags);
    line->*counter += 1;
    spin_unlock_irqrestore(&line->lock, flags);
}

void ttytest_throttle(tty_struct *tty)
{
    line_of(tty)->throttled = true;
    count_call(tty, &ttytest_line::throttle_calls);
}

void ttytest_unthrottle(tty_struct *tty)
{
    line_of(tty)->throttled = false;
    count_call(tty, &ttytest_line::unthrottle_calls);
}

void ttytest_stop(tty_struct *tty) { count_call(tty, &ttytest_line::stop_calls); }
void ttytest_start(tty_struct *tty) { count_call(tty, &ttytest_line::start_calls); }
void ttytest_flush_buffer(tty_struct *tty) { count_call(tty, &ttytest_line::flush_calls); }

constexpr tty_operations ttytest_ops = {
    .lookup = nullptr,
    .install = ttytest_install,
    .remove = nullptr,
    .open = ttytest_open,
    .close = ttytest_close,
    .shutdown = nullptr,
    .cleanup = nullptr,
    .write = ttytest_write,
    .put_char = nullptr,
    .flush_chars = nullptr,
    .write_room = ttytest_write_room,
    .chars_in_buffer = ttytest_chars_in_buffer,
    .ioctl = nullptr,
    .compat_ioctl = nullptr,
    .set_termios = ttytest_set_termios,
    .throttle = ttytest_throttle,
    .unthrottle = ttytest_unthrottle,
    .stop = ttytest_stop,
    .start = ttytest_start,
    .hangup = ttytest_hangup,
    .break_ctl = nullptr,
    .flush_buffer = ttytest_flush_buffer,
    .set_ldisc = nullptr,
    .wait_until_sent = nullptr,
    .send_xchar = nullptr,
    .tiocmget = nullptr,
    .tiocmset = nullptr,
    .resize = nullptr,
    .set_termiox = nullptr,
    .get_icount = nullptr,
    .proc_fops = nullptr,
};

// No hardware to power up or down.
constexpr tty_port_operations ttytest_port_ops = {};

} // namespace

int ttytest_register(void)
{
    if (ttytest_driver)
        return 0;

    // One character device for the four numbers and no class devices: the
    // nodes are made by hand (or come with the test archive), and the
    // driver does not lean on the device model.  Lines reach their ports
    // through install.
    struct tty_driver *drv = tty_alloc_driver(TTYTEST_LINES, TTY_DRIVER_RESET_TERMIOS | TTY_DRIVER_REAL_RAW |
                                                                 TTY_DRIVER_DYNAMIC_DEV | TTY_DRIVER_DYNAMIC_ALLOC);
    if (IS_ERR(drv))
        return PTR_ERR(drv);
    drv->driver_name = "ttytest";
    drv->name = "ttytest";
    drv->major = TTYTEST_MAJOR;
    drv->minor_start = 0;
    drv->type = TTY_DRIVER_TYPE_SERIAL;
    drv->subtype = 1;
    drv->init_termios = tty_std_termios;
    drv->init_termios.c_cflag = B9600 | CS8 | CREAD | HUPCL | CLOCAL;
    drv->init_termios.c_ispeed = drv->init_termios.c_ospeed = 9600;
    tty_set_operations(drv, &ttytest_ops);

    for (int i = 0; i < TTYTEST_LINES; i++) {
        tty_port_init(&lines[i].port);
        lines[i].port.ops = &ttytest_port_ops;
        spin_lock_init(&lines[i].lock);
        ttytest_reset(i);
    }

    int err = tty_register_driver(drv);
    if (err) {
        put_tty_driver(drv);
        for (int i = 0; i < TTYTEST_LINES; i++)
            tty_port_destroy(&lines[i].port);
        return err;
    }
    ttytest_driver = drv;
    registered_by_suite = true;
    return 0;
}

void ttytest_unregister(void)
{
    if (!ttytest_driver || !registered_by_suite)
        return;
    tty_unregister_driver(ttytest_driver);
    put_tty_driver(ttytest_driver);
    ttytest_driver = nullptr;
    registered_by_suite = false;
    for (int i = 0; i < TTYTEST_LINES; i++)
        tty_port_destroy(&lines[i].port);
}

struct ttytest_line *ttytest_get_line(int index) { return &lines[index]; }

void ttytest_reset(int index)
{
    ttytest_line *line = &lines[index];
    unsigned long flags;
    spin_lock_irqsave(&line->lock, flags);
    line->loop = TTYTEST_LOOP_NONE;
    line->room = TTYTEST_ROOM_UNLIMITED;
    line->out_len = line->out_lost = 0;
    line->throttled = false;
    line->throttle_calls = line->unthrottle_calls = 0;
    line->stop_calls = line->start_calls = line->flush_calls = 0;
    spin_unlock_irqrestore(&line->lock, flags);
}

void ttytest_set_loop(int index, int loop)
{
    ttytest_line *line = &lines[index];
    unsigned long flags;
    spin_lock_irqsave(&line->lock, flags);
    line->loop = loop;
    spin_unlock_irqrestore(&line->lock, flags);
}

void ttytest_set_room(int index, int room)
{
    ttytest_line *line = &lines[index];
    unsigned long flags;
    spin_lock_irqsave(&line->lock, flags);
    line->room = room;
    spin_unlock_irqrestore(&line->lock, flags);

    if (room != 0)
        tty_port_tty_wakeup(&line->port);
}

void ttytest_set_real_raw(bool on)
{
    if (on)
        ttytest_driver->flags |= TTY_DRIVER_REAL_RAW;
    else
        ttytest_driver->flags &= ~TTY_DRIVER_REAL_RAW;
}

size_t ttytest_take_output(int index, unsigned char *buf, size_t size)
{
    ttytest_line *line = &lines[index];
    unsigned long flags;
    spin_lock_irqsave(&line->lock, flags);
    size_t n = line->out_len < size ? line->out_len : size;
    memcpy(buf, line->out, n);
    line->out_len = 0;
    line->out_lost = 0;
    spin_unlock_irqrestore(&line->lock, flags);
    return n;
}

int ttytest_receive(int index, const unsigned char *chars, const char *flags, size_t n)
{
    struct tty_port *port = &lines[index].port;
    int done = flags ? tty_insert_flip_string_flags(port, chars, flags, n) : tty_insert_flip_string(port, chars, n);
    tty_flip_buffer_push(port);
    return done;
}

namespace {

// Boots that run user programs get the driver from the start; boots that
// run kernel suites leave major 240 to them.
int __init ttytest_boot_register(void)
{
    if (ktest_cmdline_has("ktest"))
        return 0;
    int err = ttytest_register();
    if (err)
        pr_err("ttytest: registration failed: %d\n", err);
    registered_by_suite = false;
    return err;
}
device_initcall(ttytest_boot_register);

} // namespace

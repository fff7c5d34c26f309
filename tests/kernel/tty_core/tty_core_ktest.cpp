// The terminal core without a real line: the discipline semaphore (its
// timeouts, trylocks and the preference for a waiting writer), the flip
// buffers fed by hand into a recording discipline (flag chunks, push,
// memory limit, flush), the driver registry's refusals and line names,
// and a whole terminal life on a loop-back driver of this file: open,
// discipline switch, write and read, settings saved across close and
// reopen, and a hangup that ends a blocked read and cuts the file off.
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/jiffies.h>
#include <tovix/kdev_t.h>
#include <tovix/ktest.h>
#include <tovix/namei.h>
#include <tovix/pid.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/sched_task.h>
#include <tovix/sys_task.h>
#include <tovix/string.h>
#include <tovix/timer.h>
#include <tovix/tty.h>
#include <tovix/tty_driver.h>
#include <tovix/tty_flip.h>
#include <tovix/tty_ldisc.h>
#include <tovix/uaccess.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/ioctls.h>
#include <uapi/tovix/serial.h>
#include <uapi/tovix/stat.h>

#include "../sched/ktask.h"

namespace {

// ---- the discipline semaphore

void ldsem_timeouts_and_trylocks(ktest *t)
{
    struct ld_semaphore sem;
    init_ldsem(&sem);

    KT_EXPECT_EQ(t, ldsem_down_read(&sem, 10), 1);
    KT_EXPECT_EQ(t, ldsem_down_read_trylock(&sem), 1);
    KT_EXPECT_EQ(t, sem.count, 2);
    KT_EXPECT_EQ(t, ldsem_down_write_trylock(&sem), 0);
    // Readers in: a writer gives up after its timeout and leaves no trace.
    unsigned long before = jiffies;
    KT_EXPECT_EQ(t, ldsem_down_write(&sem, 5), 0);
    KT_EXPECT(t, (long)(jiffies - before) >= 5);
    KT_EXPECT_EQ(t, sem.count, 2);
    KT_EXPECT(t, list_empty(&sem.write_wait));
    ldsem_up_read(&sem);
    ldsem_up_read(&sem);
    KT_EXPECT_EQ(t, sem.count, 0);

    KT_EXPECT_EQ(t, ldsem_down_write(&sem, 10), 1);
    KT_EXPECT_EQ(t, ldsem_down_read_trylock(&sem), 0);
    KT_EXPECT_EQ(t, ldsem_down_write_trylock(&sem), 0);
    // A reader behind a writer waits its timeout out and undoes its bias.
    KT_EXPECT_EQ(t, ldsem_down_read(&sem, 3), 0);
    KT_EXPECT_EQ(t, sem.count, LDSEM_WRITE_BIAS);
    KT_EXPECT(t, list_empty(&sem.read_wait));
    KT_EXPECT_EQ(t, sem.wait_readers, 0u);
    ldsem_up_write(&sem);
    KT_EXPECT_EQ(t, sem.count, 0);
    KT_EXPECT_EQ(t, ldsem_down_write_trylock(&sem), 1);
    ldsem_up_write(&sem);
    KT_EXPECT_EQ(t, sem.count, 0);
}

struct writer_arg {
    struct ld_semaphore *sem;
    volatile int state; // 1 waiting, 2 holds, 3 released
    volatile int release;
};

int writer_task(void *p)
{
    auto *a = static_cast<writer_arg *>(p);
    a->state = 1;
    int got = ldsem_down_write(a->sem, MAX_SCHEDULE_TIMEOUT);
    a->state = 2;
    while (!a->release)
        schedule_timeout_uninterruptible(1);
    ldsem_up_write(a->sem);
    a->state = 3;
    return got;
}

void ldsem_writer_preferred(ktest *t)
{
    struct ld_semaphore sem;
    init_ldsem(&sem);
    writer_arg a{&sem, 0, 0};

    KT_EXPECT_EQ(t, ldsem_down_read(&sem, 10), 1);
    task_struct *w = ktask_start(writer_task, &a, "ldsem-writer");
    for (int i = 0; i < 200 && list_empty(&sem.write_wait); i++)
        schedule_timeout_uninterruptible(1);
    KT_EXPECT(t, !list_empty(&sem.write_wait));
    KT_EXPECT_EQ(t, a.state, 1);

    // With a writer queued new readers are kept out, even while a reader
    // still holds the semaphore.
    KT_EXPECT_EQ(t, ldsem_down_read_trylock(&sem), 0);
    KT_EXPECT_EQ(t, ldsem_down_read(&sem, 4), 0);

    ldsem_up_read(&sem);
    for (int i = 0; i < 200 && a.state != 2; i++)
        schedule_timeout_uninterruptible(1);
    KT_EXPECT_EQ(t, a.state, 2);
    KT_EXPECT_EQ(t, ldsem_down_read_trylock(&sem), 0);
    a.release = 1;
    ktask_wait_dead(w);
    KT_EXPECT_EQ(t, a.state, 3);
    KT_EXPECT_EQ(t, sem.count, 0);
    KT_EXPECT_EQ(t, ldsem_down_read(&sem, 1), 1);
    ldsem_up_read(&sem);
}

// ---- flip buffers into a recording discipline

struct recorded {
    unsigned char chars[4096];
    char flags[4096];
    int n;
    int calls;
    int call_len[16];
    bool call_flagged[16];
    bool refuse;
} rec;

int record_receive(struct tty_struct *, const unsigned char *cp, char *fp, int count)
{
    if (rec.refuse)
        return 0;
    if (rec.calls < 16) {
        rec.call_len[rec.calls] = count;
        rec.call_flagged[rec.calls] = fp != nullptr;
    }
    rec.calls++;
    for (int i = 0; i < count && rec.n < (int)sizeof(rec.chars); i++) {
        rec.chars[rec.n] = cp[i];
        rec.flags[rec.n++] = fp ? fp[i] : TTY_NORMAL;
    }
    return count;
}

constinit struct tty_ldisc_ops record_ops = [] {
    tty_ldisc_ops o{};
    o.magic = TTY_LDISC_MAGIC;
    o.name = "record";
    o.receive_buf2 = record_receive;
    return o;
}();

// A terminal and port wired by hand: enough for the flip-buffer consumer.
struct flip_rig {
    struct tty_struct tty;
    struct tty_port port;
    struct tty_ldisc ld;
    flip_rig()
    {
        memset(&rec, 0, sizeof(rec));
        memset(&tty, 0, sizeof(tty));
        tty.magic = TTY_MAGIC;
        init_ldsem(&tty.ldisc_sem);
        ld.ops = &record_ops;
        ld.tty = &tty;
        tty.ldisc = &ld;
        tty_port_init(&port);
        tty.port = &port;
        port.itty = &tty;
    }
    ~flip_rig()
    {
        port.itty = nullptr;
        tty_port_destroy(&port);
    }
    void settle() { tty_flush_to_ldisc(&tty); }
};

void flip_flags_and_push(ktest *t)
{
    flip_rig r;
    const unsigned char ten[] = "0123456789";
    KT_EXPECT_EQ(t, tty_insert_flip_string(&r.port, ten, 10), 10);
    // Not pushed: nothing is delivered.
    queue_work(system_unbound_wq, &r.port.buf.work);
    r.settle();
    KT_EXPECT_EQ(t, rec.n, 0);
    KT_EXPECT_EQ(t, tty_insert_flip_char(&r.port, 'P', TTY_PARITY), 1);

    tty_flip_buffer_push(&r.port);
    r.settle();
    KT_EXPECT_EQ(t, rec.n, 11);
    KT_EXPECT_EQ(t, rec.calls, 2);
    // The normal run comes without a flag array, the flagged character in
    // a chunk of its own with one.
    KT_EXPECT_EQ(t, rec.call_len[0], 10);
    KT_EXPECT(t, !rec.call_flagged[0]);
    KT_EXPECT_EQ(t, rec.call_len[1], 1);
    KT_EXPECT(t, rec.call_flagged[1]);
    KT_EXPECT(t, memcmp(rec.chars, "0123456789P", 11) == 0);
    KT_EXPECT_EQ(t, rec.flags[9], TTY_NORMAL);
    KT_EXPECT_EQ(t, rec.flags[10], TTY_PARITY);

    // A run longer than one chunk arrives whole and in order.
    static unsigned char big[3000];
    for (int i = 0; i < 3000; i++)
        big[i] = (unsigned char)(i * 7);
    rec.n = 0;
    KT_EXPECT_EQ(t, tty_insert_flip_string(&r.port, big, sizeof(big)), 3000);
    tty_flip_buffer_push(&r.port);
    r.settle();
    KT_EXPECT_EQ(t, rec.n, 3000);
    KT_EXPECT(t, memcmp(rec.chars, big, 3000) == 0);
}

void flip_limit_and_flush(ktest *t)
{
    flip_rig r;
    KT_EXPECT_EQ(t, tty_buffer_set_limit(&r.port, 255), -EINVAL);
    KT_EXPECT_EQ(t, r.port.buf.mem_limit, 65536);
    KT_EXPECT_EQ(t, tty_buffer_set_limit(&r.port, 256), 0);

    // A discipline that takes nothing: the chunks pile up to just past the
    // limit and then the producer is cut short.
    rec.refuse = true;
    unsigned char hundred[100];
    memset(hundred, 'x', sizeof(hundred));
    int stored = 0, last = 100;
    for (int i = 0; i < 20 && last == 100; i++) {
        last = tty_insert_flip_string(&r.port, hundred, sizeof(hundred));
        stored += last;
        tty_flip_buffer_push(&r.port);
    }
    KT_EXPECT(t, last < 100);
    KT_EXPECT(t, stored >= 256);
    KT_EXPECT(t, stored < 2000);
    KT_EXPECT(t, atomic_read(&r.port.buf.mem_used) > 256);
    KT_EXPECT_EQ(t, tty_buffer_space_avail(&r.port), 0);
    r.settle();
    KT_EXPECT_EQ(t, rec.n, 0);

    // A flush drops what was committed, not what is still being appended.
    KT_EXPECT_EQ(t, tty_buffer_set_limit(&r.port, 65536), 0);
    tty_buffer_flush(&r.tty);
    KT_EXPECT_EQ(t, tty_insert_flip_string(&r.port, (const unsigned char *)"kept", 4), 4);
    rec.refuse = false;
    tty_buffer_flush(&r.tty);
    tty_flip_buffer_push(&r.port);
    r.settle();
    KT_EXPECT_EQ(t, rec.n, 4);
    KT_EXPECT(t, memcmp(rec.chars, "kept", 4) == 0);
    // Everything consumed went back: only the chunk in use is counted.
    KT_EXPECT(t, atomic_read(&r.port.buf.mem_used) <= 256);
}

// ---- driver registry

void driver_refusals_and_names(ktest *t)
{
    KT_EXPECT(t, PTR_ERR(tty_alloc_driver(0, 0)) == -EINVAL);
    KT_EXPECT(t, PTR_ERR(tty_alloc_driver(2, TTY_DRIVER_UNNUMBERED_NODE)) == -EINVAL);

    struct tty_driver *one = tty_alloc_driver(1, TTY_DRIVER_UNNUMBERED_NODE);
    KT_EXPECT(t, !IS_ERR(one));
    if (IS_ERR(one))
        return;
    KT_EXPECT_EQ(t, one->magic, TTY_DRIVER_MAGIC);
    KT_EXPECT(t, one->ttys && one->termios && one->ports && one->cdevs);
    one->name = "ttyone";
    one->name_base = 3;
    char name[64];
    tty_line_name(one, 0, name);
    KT_EXPECT_STREQ(t, name, "ttyone");

    ktest_capture_begin();
    struct device *d = tty_register_device(one, 1, nullptr);
    const char *log = ktest_capture_end();
    KT_EXPECT(t, PTR_ERR(d) == -EINVAL);
    KT_EXPECT(t, strstr(log, "Attempt to register invalid tty line number  (1).") != nullptr);
    put_tty_driver(one);

    struct tty_driver *d4 = tty_alloc_driver(4, TTY_DRIVER_DYNAMIC_ALLOC | TTY_DRIVER_DEVPTS_MEM);
    KT_EXPECT(t, !IS_ERR(d4));
    if (IS_ERR(d4))
        return;
    KT_EXPECT(t, d4->ttys == nullptr && d4->termios == nullptr && d4->ports == nullptr);
    d4->name = "ttyS";
    d4->name_base = 0;
    tty_line_name(d4, 3, name);
    KT_EXPECT_STREQ(t, name, "ttyS3");
    // Pseudo-terminals: a letter for the high nibble, a hex digit for the low.
    d4->type = TTY_DRIVER_TYPE_PTY;
    d4->subtype = PTY_TYPE_SLAVE;
    d4->name = "pts";
    d4->name_base = 0x10;
    tty_line_name(d4, 0x2b - 0x10, name);
    KT_EXPECT_STREQ(t, name, "ttyrb");
    d4->subtype = PTY_TYPE_MASTER;
    d4->name = "pty";
    tty_line_name(d4, 0, name);
    KT_EXPECT_STREQ(t, name, "ptyq0");
    put_tty_driver(d4);
}

// ---- a loop-back line

constexpr int LOOP_LINES = 2;
struct tty_port loop_ports[LOOP_LINES];
struct tty_driver *loop_driver;
int loop_opens, loop_closes, loop_hangups;
// What the line's other operations saw.
struct {
    int stops, starts, unthrottles;
    int breaks_on, breaks_off;
    unsigned int modem_set, modem_clear;
    bool keep_clocal; // set_termios refuses to drop CLOCAL
} line;

// One character device for the range and no ports array: the driver
// binds each terminal to its port when it is installed.
int loop_install(struct tty_driver *driver, struct tty_struct *tty)
{
    return tty_port_install(&loop_ports[tty->index], driver, tty);
}

int loop_open(struct tty_struct *tty, struct file *filp)
{
    loop_opens++;
    return tty_port_open(tty->port, tty, filp);
}

void loop_close(struct tty_struct *tty, struct file *filp)
{
    loop_closes++;
    tty_port_close(tty->port, tty, filp);
}

int loop_write(struct tty_struct *tty, const unsigned char *buf, int count)
{
    int n = tty_insert_flip_string(tty->port, buf, count);
    tty_flip_buffer_push(tty->port);
    return n;
}

int loop_write_room(struct tty_struct *) { return 4096; }

// Any speed and framing is fine for a loop; the carrier setting only
// when the case allows it.
void loop_set_termios(struct tty_struct *tty, struct ktermios *)
{
    if (line.keep_clocal)
        tty->termios.c_cflag |= CLOCAL;
}

void loop_stop(struct tty_struct *) { line.stops++; }
void loop_start(struct tty_struct *) { line.starts++; }
void loop_unthrottle(struct tty_struct *) { line.unthrottles++; }

int loop_break_ctl(struct tty_struct *, int state)
{
    if (state == -1)
        line.breaks_on++;
    else
        line.breaks_off++;
    return 0;
}

int loop_tiocmset(struct tty_struct *, unsigned int set, unsigned int clear)
{
    line.modem_set = set;
    line.modem_clear = clear;
    return 0;
}

void loop_hangup(struct tty_struct *tty)
{
    loop_hangups++;
    tty_port_hangup(tty->port);
}

constinit const struct tty_operations loop_ops = [] {
    tty_operations o{};
    o.install = loop_install;
    o.open = loop_open;
    o.close = loop_close;
    o.write = loop_write;
    o.write_room = loop_write_room;
    o.set_termios = loop_set_termios;
    o.unthrottle = loop_unthrottle;
    o.stop = loop_stop;
    o.start = loop_start;
    o.break_ctl = loop_break_ctl;
    o.tiocmset = loop_tiocmset;
    o.hangup = loop_hangup;
    return o;
}();

// A discipline of this file: a byte queue filled by the flip buffers,
// read back by blocking reads; writes go straight to the driver.
constexpr int QUEUE_DISC = 29;
struct {
    unsigned char buf[512];
    int n;
    int opens, closes;
    int fail_open; // the next opens fail with this
} queue;

int queue_open(struct tty_struct *)
{
    if (queue.fail_open)
        return queue.fail_open;
    queue.opens++;
    queue.n = 0;
    return 0;
}

void queue_close(struct tty_struct *) { queue.closes++; }

int queue_receive(struct tty_struct *tty, const unsigned char *cp, char *, int count)
{
    int room = (int)sizeof(queue.buf) - queue.n;
    if (count > room)
        count = room;
    memcpy(queue.buf + queue.n, cp, count);
    queue.n += count;
    __wake_up(&tty->read_wait, TASK_INTERRUPTIBLE, 1, nullptr);
    return count;
}

ssize_t queue_read(struct tty_struct *tty, struct file *file, unsigned char __user *buf, size_t nr)
{
    wait_queue_t wait = {0, current, autoremove_wake_function, LIST_HEAD_INIT(wait.task_list)};
    ssize_t ret;
    for (;;) {
        prepare_to_wait(&tty->read_wait, &wait, (int)TASK_INTERRUPTIBLE);
        if (queue.n) {
            size_t n = nr < (size_t)queue.n ? nr : (size_t)queue.n;
            ret = copy_to_user(buf, queue.buf, n) ? -EFAULT : (ssize_t)n;
            memmove(queue.buf, queue.buf + n, queue.n - n);
            queue.n -= (int)n;
            break;
        }
        if (tty_hung_up_p(file)) {
            ret = 0;
            break;
        }
        if (file->f_flags & O_NONBLOCK) {
            ret = -EAGAIN;
            break;
        }
        if (signal_pending(current)) {
            ret = -ERESTARTSYS;
            break;
        }
        schedule();
    }
    finish_wait(&tty->read_wait, &wait);
    return ret;
}

ssize_t queue_write(struct tty_struct *tty, struct file *, const unsigned char *buf, size_t nr)
{
    return tty->ops->write(tty, buf, (int)nr);
}

void queue_flush(struct tty_struct *) { queue.n = 0; }

int queue_ioctl(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg)
{
    return n_tty_ioctl_helper(tty, file, cmd, arg);
}

constinit struct tty_ldisc_ops queue_ops = [] {
    tty_ldisc_ops o{};
    o.magic = TTY_LDISC_MAGIC;
    o.name = "queue";
    o.open = queue_open;
    o.close = queue_close;
    o.read = queue_read;
    o.write = queue_write;
    o.ioctl = queue_ioctl;
    o.flush_buffer = queue_flush;
    o.receive_buf2 = queue_receive;
    return o;
}();

const char *const loop_node = "/ttcore0";

// A kernel thread's last fput runs from a work item, and the terminal's
// own release from another: wait for both.
void settle_release()
{
    flush_delayed_fput();
    flush_scheduled_work();
}

bool loop_setup(ktest *t)
{
    if (loop_driver)
        return true;
    struct tty_driver *d = tty_alloc_driver(LOOP_LINES, TTY_DRIVER_DYNAMIC_ALLOC | TTY_DRIVER_DYNAMIC_DEV);
    KT_EXPECT(t, !IS_ERR(d));
    if (IS_ERR(d))
        return false;
    d->driver_name = "ttcore";
    d->name = "ttcore";
    d->major = 0; // a dynamic major
    d->type = TTY_DRIVER_TYPE_SERIAL;
    d->init_termios = tty_std_termios;
    d->init_termios.c_cflag |= CLOCAL;
    tty_set_operations(d, &loop_ops);
    for (int i = 0; i < LOOP_LINES; i++)
        tty_port_init(&loop_ports[i]);
    KT_EXPECT_EQ(t, tty_register_driver(d), 0);
    KT_EXPECT(t, d->major != 0);
    KT_EXPECT(t, d->flags & TTY_DRIVER_INSTALLED);
    KT_EXPECT_EQ(t, tty_register_ldisc(QUEUE_DISC, &queue_ops), 0);
    KT_EXPECT_EQ(t, sys_mknod(loop_node, S_IFCHR | 0600, new_encode_dev(MKDEV(d->major, d->minor_start))), 0);
    loop_driver = d;
    return true;
}

int open_loop(ktest *t)
{
    long fd = sys_open(loop_node, O_RDWR | O_NOCTTY, 0);
    KT_EXPECT(t, fd >= 0);
    return (int)fd;
}

void loop_life(ktest *t)
{
    if (!loop_setup(t))
        return;
    int fd = open_loop(t);
    if (fd < 0)
        return;
    struct tty_struct *tty = loop_driver->ttys[0];
    KT_EXPECT(t, tty != nullptr);
    KT_EXPECT_EQ(t, tty->count, 1);
    KT_EXPECT_STREQ(t, tty->name, "ttcore0");
    KT_EXPECT(t, loop_ports[0].itty == tty);
    KT_EXPECT(t, test_bit(TTY_LDISC_OPEN, &tty->flags));

    // Onto the queue discipline; asking again for it changes nothing.
    int disc = QUEUE_DISC;
    KT_EXPECT_EQ(t, sys_ioctl(fd, TTY_SET_LDISC, (unsigned long)&disc), 0);
    KT_EXPECT_EQ(t, queue.opens, 1);
    KT_EXPECT_EQ(t, sys_ioctl(fd, TTY_SET_LDISC, (unsigned long)&disc), 0);
    KT_EXPECT_EQ(t, queue.opens, 1);
    KT_EXPECT_EQ(t, queue.closes, 0);
    int got = -1;
    KT_EXPECT_EQ(t, sys_ioctl(fd, TTY_GET_LDISC, (unsigned long)&got), 0);
    KT_EXPECT_EQ(t, got, QUEUE_DISC);
    // In use: the registration stays.
    KT_EXPECT_EQ(t, tty_unregister_ldisc(QUEUE_DISC), -EBUSY);
    disc = 30;
    KT_EXPECT_EQ(t, sys_ioctl(fd, TTY_SET_LDISC, (unsigned long)&disc), -EINVAL);

    // Written bytes loop back through the flip buffers to the reader.
    KT_EXPECT_EQ(t, sys_write(fd, "hello", 5), 5);
    char buf[16] = {};
    KT_EXPECT_EQ(t, sys_read(fd, buf, sizeof(buf)), 5);
    KT_EXPECT(t, memcmp(buf, "hello", 5) == 0);

    // Settings: a change stays with the line across close and reopen.
    struct termios tio;
    KT_EXPECT_EQ(t, sys_ioctl(fd, TTY_GET_SETTINGS, (unsigned long)&tio), 0);
    KT_EXPECT_EQ(t, tio.c_lflag, tty_std_termios.c_lflag);
    tio.c_lflag &= ~ECHO;
    tio.c_cflag = (tio.c_cflag & ~CBAUD) | B9600;
    KT_EXPECT_EQ(t, sys_ioctl(fd, TTY_SET_SETTINGS, (unsigned long)&tio), 0);
    KT_EXPECT_EQ(t, tty->termios.c_ospeed, 9600u);
    // The device number as user space encodes it.
    unsigned int devnr = 0;
    KT_EXPECT_EQ(t, sys_ioctl(fd, TTY_GET_DEVICE, (unsigned long)&devnr), 0);
    KT_EXPECT_EQ(t, devnr, new_encode_dev(MKDEV(loop_driver->major, loop_driver->minor_start)));
    KT_EXPECT_EQ(t, sys_ioctl(fd, 0x54ff, 0), -ENOTTY); // nobody knows the command

    KT_EXPECT_EQ(t, sys_close(fd), 0);
    settle_release();
    KT_EXPECT(t, loop_driver->ttys[0] == nullptr);
    KT_EXPECT(t, loop_ports[0].itty == nullptr);
    KT_EXPECT_EQ(t, queue.closes, 1);
    KT_EXPECT(t, loop_driver->termios[0] != nullptr);

    fd = open_loop(t);
    if (fd < 0)
        return;
    // A fresh terminal starts on N_TTY again.
    KT_EXPECT_EQ(t, sys_ioctl(fd, TTY_GET_LDISC, (unsigned long)&got), 0);
    KT_EXPECT_EQ(t, got, N_TTY);
    disc = QUEUE_DISC;
    KT_EXPECT_EQ(t, sys_ioctl(fd, TTY_SET_LDISC, (unsigned long)&disc), 0);
    KT_EXPECT_EQ(t, sys_ioctl(fd, TTY_GET_SETTINGS, (unsigned long)&tio), 0);
    KT_EXPECT_EQ(t, tio.c_lflag & ECHO, 0u);
    KT_EXPECT_EQ(t, tio.c_cflag & CBAUD, (tcflag_t)B9600);
    tio.c_lflag |= ECHO;
    tio.c_cflag = (tio.c_cflag & ~CBAUD) | B38400;
    KT_EXPECT_EQ(t, sys_ioctl(fd, TTY_SET_SETTINGS, (unsigned long)&tio), 0);
    KT_EXPECT_EQ(t, sys_close(fd), 0);
    settle_release();
}

struct reader_arg {
    int fd;
    volatile int started;
    volatile long result;
};

int blocked_reader(void *p)
{
    auto *a = static_cast<reader_arg *>(p);
    char buf[8];
    a->started = 1;
    a->result = sys_read(a->fd, buf, sizeof(buf));
    return 0;
}

void hangup_ends_blocked_read(ktest *t)
{
    if (!loop_setup(t))
        return;
    int fd = open_loop(t);
    if (fd < 0)
        return;
    struct tty_struct *tty = loop_driver->ttys[0];
    int disc = QUEUE_DISC;
    KT_EXPECT_EQ(t, sys_ioctl(fd, TTY_SET_LDISC, (unsigned long)&disc), 0);
    int hangups = loop_hangups;

    reader_arg a{fd, 0, -1};
    task_struct *r = ktask_start(blocked_reader, &a, "tty-reader");
    for (int i = 0; i < 200 && !(a.started && waitqueue_active(&tty->read_wait)); i++)
        schedule_timeout_uninterruptible(1);
    KT_EXPECT(t, waitqueue_active(&tty->read_wait));

    KT_EXPECT_EQ(t, sys_ioctl(fd, TTY_VHANGUP, 0), 0);
    ktask_wait_dead(r);
    KT_EXPECT_EQ(t, a.result, 0);
    KT_EXPECT_EQ(t, loop_hangups, hangups + 1);
    KT_EXPECT(t, test_bit(TTY_HUPPED, &tty->flags));
    // The hung-up file: end of file, writes refused, ioctls EIO.
    char c;
    KT_EXPECT_EQ(t, sys_read(fd, &c, 1), 0);
    KT_EXPECT_EQ(t, sys_write(fd, "x", 1), -EIO);
    KT_EXPECT_EQ(t, sys_ioctl(fd, TTY_GET_LDISC, (unsigned long)&disc), -EIO);
    KT_EXPECT_EQ(t, sys_ioctl(fd, TTY_SET_PGRP, (unsigned long)&disc), -ENOTTY);
    // The discipline is kept across the hangup (the driver keeps settings).
    KT_EXPECT(t, tty->ldisc && tty->ldisc->ops == &queue_ops);

    // A new open works and clears the hung-up state.
    int fd2 = open_loop(t);
    if (fd2 >= 0) {
        KT_EXPECT(t, loop_driver->ttys[0] == tty);
        KT_EXPECT(t, !test_bit(TTY_HUPPED, &tty->flags));
        KT_EXPECT_EQ(t, sys_write(fd2, "ab", 2), 2);
        char buf[4] = {};
        KT_EXPECT_EQ(t, sys_read(fd2, buf, sizeof(buf)), 2);
        KT_EXPECT(t, memcmp(buf, "ab", 2) == 0);
        KT_EXPECT_EQ(t, sys_close(fd2), 0);
    }
    KT_EXPECT_EQ(t, sys_close(fd), 0);
    settle_release();
    KT_EXPECT(t, loop_driver->ttys[0] == nullptr);
}

// The settings and line ioctls on the loop under the queue discipline
// (which hands everything it does not know to the generic helper).
void settings_and_line_ioctls(ktest *t)
{
    if (!loop_setup(t))
        return;
    int fd = open_loop(t);
    if (fd < 0)
        return;
    struct tty_struct *tty = loop_driver->ttys[0];
    int disc = QUEUE_DISC;
    KT_EXPECT_EQ(t, sys_ioctl(fd, TTY_SET_LDISC, (unsigned long)&disc), 0);
    memset(&line, 0, sizeof(line));

    // A termio reaches only the low 16 bits of each flag word.
    struct termios tio;
    KT_EXPECT_EQ(t, sys_ioctl(fd, TTY_GET_SETTINGS, (unsigned long)&tio), 0);
    tio.c_lflag |= EXTPROC;
    KT_EXPECT_EQ(t, sys_ioctl(fd, TTY_SET_SETTINGS, (unsigned long)&tio), 0);
    struct termio old;
    KT_EXPECT_EQ(t, sys_ioctl(fd, TTY_GET_TERMIO, (unsigned long)&old), 0);
    KT_EXPECT_EQ(t, old.c_lflag, (unsigned short)tty_std_termios.c_lflag);
    old.c_lflag = ISIG;
    KT_EXPECT_EQ(t, sys_ioctl(fd, TTY_SET_TERMIO, (unsigned long)&old), 0);
    KT_EXPECT_EQ(t, tty->termios.c_lflag, (tcflag_t)(EXTPROC | ISIG));

    // The lock mask keeps the character size; the speed still changes.
    struct termios lock = {};
    lock.c_cflag = CSIZE;
    KT_EXPECT_EQ(t, sys_ioctl(fd, TTY_SET_LOCKED_SETTINGS, (unsigned long)&lock), 0);
    KT_EXPECT_EQ(t, sys_ioctl(fd, TTY_GET_SETTINGS, (unsigned long)&tio), 0);
    tio.c_cflag = (tio.c_cflag & ~(CSIZE | CBAUD)) | CS7 | B9600;
    KT_EXPECT_EQ(t, sys_ioctl(fd, TTY_SET_SETTINGS, (unsigned long)&tio), 0);
    KT_EXPECT_EQ(t, tty->termios.c_cflag & CSIZE, (tcflag_t)CS8);
    KT_EXPECT_EQ(t, tty->termios.c_ospeed, 9600u);
    lock.c_cflag = 0;
    KT_EXPECT_EQ(t, sys_ioctl(fd, TTY_SET_LOCKED_SETTINGS, (unsigned long)&lock), 0);

    // The soft carrier, and a driver that will not give CLOCAL up.
    int v = 0;
    KT_EXPECT_EQ(t, sys_ioctl(fd, TTY_SET_SOFT_CARRIER, (unsigned long)&v), 0);
    KT_EXPECT_EQ(t, sys_ioctl(fd, TTY_GET_SOFT_CARRIER, (unsigned long)&v), 0);
    KT_EXPECT_EQ(t, v, 0);
    v = 1;
    KT_EXPECT_EQ(t, sys_ioctl(fd, TTY_SET_SOFT_CARRIER, (unsigned long)&v), 0);
    line.keep_clocal = true;
    v = 0;
    KT_EXPECT_EQ(t, sys_ioctl(fd, TTY_SET_SOFT_CARRIER, (unsigned long)&v), -EINVAL);
    line.keep_clocal = false;

    // Output flow: stopped once however often asked, started once.
    KT_EXPECT_EQ(t, sys_ioctl(fd, TTY_FLOW_CONTROL, TCOOFF), 0);
    KT_EXPECT_EQ(t, sys_ioctl(fd, TTY_FLOW_CONTROL, TCOOFF), 0);
    KT_EXPECT_EQ(t, line.stops, 1);
    KT_EXPECT(t, tty->stopped && tty->flow_stopped);
    KT_EXPECT_EQ(t, sys_ioctl(fd, TTY_FLOW_CONTROL, TCOON), 0);
    KT_EXPECT_EQ(t, line.starts, 1);
    KT_EXPECT(t, !tty->stopped && !tty->flow_stopped);
    KT_EXPECT_EQ(t, sys_ioctl(fd, TTY_FLOW_CONTROL, 7), -EINVAL);
    // Input flow: the STOP character goes out (and loops back) unless it
    // is disabled.
    KT_EXPECT_EQ(t, sys_ioctl(fd, TTY_FLOW_CONTROL, TCIOFF), 0);
    char c = 0;
    KT_EXPECT_EQ(t, sys_read(fd, &c, 1), 1);
    KT_EXPECT_EQ(t, c, 0x13);
    KT_EXPECT_EQ(t, sys_ioctl(fd, TTY_GET_SETTINGS, (unsigned long)&tio), 0);
    tio.c_cc[VSTOP] = 0;
    KT_EXPECT_EQ(t, sys_ioctl(fd, TTY_SET_SETTINGS, (unsigned long)&tio), 0);
    KT_EXPECT_EQ(t, sys_ioctl(fd, TTY_FLOW_CONTROL, TCIOFF), 0);
    tty_flush_to_ldisc(tty);
    KT_EXPECT_EQ(t, queue.n, 0);

    // Flushing input lets a throttled line go again.
    set_bit(TTY_THROTTLED, &tty->flags);
    KT_EXPECT_EQ(t, sys_ioctl(fd, TTY_FLUSH, TCIFLUSH), 0);
    KT_EXPECT(t, !test_bit(TTY_THROTTLED, &tty->flags));
    KT_EXPECT_EQ(t, line.unthrottles, 1);
    KT_EXPECT_EQ(t, sys_ioctl(fd, TTY_FLUSH, 5), -EINVAL);

    // Modem lines: only DTR, RTS, OUT1, OUT2 and LOOP are passed on.
    unsigned int bits = 0;
    KT_EXPECT_EQ(t, sys_ioctl(fd, TTY_SET_MODEM, (unsigned long)&bits), 0);
    KT_EXPECT_EQ(t, line.modem_set, 0u);
    KT_EXPECT_EQ(t, line.modem_clear, 0xE006u);
    bits = 0xffffffffu;
    KT_EXPECT_EQ(t, sys_ioctl(fd, TTY_SET_MODEM_BITS, (unsigned long)&bits), 0);
    KT_EXPECT_EQ(t, line.modem_set, 0xE006u);
    KT_EXPECT_EQ(t, sys_ioctl(fd, TTY_GET_MODEM, (unsigned long)&bits), -EINVAL);

    // Breaks: argument 1 only drains; tenths 0 is a quarter second.
    KT_EXPECT_EQ(t, sys_ioctl(fd, TTY_SEND_BREAK, 1), 0);
    KT_EXPECT_EQ(t, line.breaks_on, 0);
    unsigned long before = jiffies;
    KT_EXPECT_EQ(t, sys_ioctl(fd, TTY_SEND_BREAK_TENTHS, 0), 0);
    KT_EXPECT_EQ(t, line.breaks_on, 1);
    KT_EXPECT_EQ(t, line.breaks_off, 1);
    KT_EXPECT(t, (long)(jiffies - before) >= HZ / 4 - 1);

    // Window size: kept as given; exclusive flag round trip.
    struct winsize ws = {24, 80, 0, 0}, back = {};
    KT_EXPECT_EQ(t, sys_ioctl(fd, TTY_SET_WINSIZE, (unsigned long)&ws), 0);
    KT_EXPECT_EQ(t, sys_ioctl(fd, TTY_GET_WINSIZE, (unsigned long)&back), 0);
    KT_EXPECT(t, memcmp(&ws, &back, sizeof(ws)) == 0);
    int excl = -1;
    KT_EXPECT_EQ(t, sys_ioctl(fd, TTY_SET_EXCLUSIVE, 0), 0);
    KT_EXPECT_EQ(t, sys_ioctl(fd, TTY_GET_EXCLUSIVE, (unsigned long)&excl), 0);
    KT_EXPECT_EQ(t, excl, 1);
    KT_EXPECT_EQ(t, sys_ioctl(fd, TTY_CLEAR_EXCLUSIVE, 0), 0);
    // No counters in the driver: the discipline does not know the command.
    struct serial_icounter_struct ic;
    KT_EXPECT_EQ(t, sys_ioctl(fd, TTY_GET_ICOUNT, (unsigned long)&ic), -ENOTTY);

    // Back to the line's first settings for the cases that follow.
    struct termios first;
    memcpy(&first, &tty_std_termios, sizeof(first));
    first.c_cflag |= CLOCAL;
    KT_EXPECT_EQ(t, sys_ioctl(fd, TTY_SET_SETTINGS, (unsigned long)&first), 0);
    KT_EXPECT_EQ(t, sys_close(fd), 0);
    settle_release();
}

// What a new session leader saw of its controlling terminal.
struct ctty_run {
    long sid;
    int fd;
    bool acquired, session_ok, pgrp_ok;
    int refs_with, refs_dropped, refs_again;
    long get_sid, get_pgrp, set_pgrp_none, set_pgrp_negative, drop, sid_after_drop, steal_back;
    bool cleared_by_drop, back;
    bool cleared_by_close;
    bool hup_sent;
};

int ctty_leader(void *p)
{
    auto *r = static_cast<ctty_run *>(p);
    // Giving the terminal up signals the foreground group, which is this
    // task's own: keep those signals pending instead of dying of them.
    spin_lock_irq(&current->sighand->siglock);
    sigaddset(&current->blocked, SIGHUP);
    sigaddset(&current->blocked, SIGCONT);
    spin_unlock_irq(&current->sighand->siglock);
    r->sid = sys_setsid();
    if (r->sid <= 0)
        return 0;
    // A session leader without a terminal opening one gets it.
    r->fd = (int)sys_open(loop_node, O_RDWR, 0);
    if (r->fd < 0)
        return 0;
    struct tty_struct *tty = loop_driver->ttys[0];
    r->acquired = current->signal->tty == tty;
    r->session_ok = tty->session == task_session(current);
    r->pgrp_ok = tty->pgrp == task_pgrp(current);
    // The install, the port's and the session's references.
    r->refs_with = atomic_read(&tty->kref.refcount);
    int v = -1;
    r->get_sid = sys_ioctl(r->fd, TTY_GET_SID, (unsigned long)&v);
    r->get_sid = r->get_sid ? r->get_sid : v;
    v = -1;
    r->get_pgrp = sys_ioctl(r->fd, TTY_GET_PGRP, (unsigned long)&v);
    r->get_pgrp = r->get_pgrp ? r->get_pgrp : v;
    v = 0x3fffffff;
    r->set_pgrp_none = sys_ioctl(r->fd, TTY_SET_PGRP, (unsigned long)&v);
    v = -5;
    r->set_pgrp_negative = sys_ioctl(r->fd, TTY_SET_PGRP, (unsigned long)&v);
    r->drop = sys_ioctl(r->fd, TTY_DROP_CTTY, 0);
    r->cleared_by_drop = current->signal->tty == nullptr && tty->session == nullptr && tty->pgrp == nullptr;
    r->hup_sent = sigismember(&current->signal->shared_pending.signal, SIGHUP);
    r->refs_dropped = atomic_read(&tty->kref.refcount);
    r->sid_after_drop = sys_ioctl(r->fd, TTY_GET_SID, (unsigned long)&v);
    r->steal_back = sys_ioctl(r->fd, TTY_SET_CTTY, 0);
    r->back = current->signal->tty == tty && tty->session == task_session(current);
    r->refs_again = atomic_read(&tty->kref.refcount);
    sys_close(r->fd);
    settle_release();
    r->cleared_by_close = current->signal->tty == nullptr;
    return 0;
}

void controlling_terminal(ktest *t)
{
    if (!loop_setup(t))
        return;
    ctty_run r{};
    r.fd = -1;
    task_struct *k = ktask_start(ctty_leader, &r, "tty-leader");
    ktask_wait_dead(k);
    KT_EXPECT(t, r.sid > 0);
    KT_EXPECT(t, r.fd >= 0);
    KT_EXPECT(t, r.acquired && r.session_ok && r.pgrp_ok);
    KT_EXPECT_EQ(t, r.refs_with, 3);
    KT_EXPECT_EQ(t, r.get_sid, r.sid);
    KT_EXPECT_EQ(t, r.get_pgrp, r.sid);
    KT_EXPECT_EQ(t, r.set_pgrp_none, -ESRCH);
    KT_EXPECT_EQ(t, r.set_pgrp_negative, -EINVAL);
    KT_EXPECT_EQ(t, r.drop, 0);
    KT_EXPECT(t, r.cleared_by_drop);
    KT_EXPECT(t, r.hup_sent);
    KT_EXPECT_EQ(t, r.refs_dropped, 2);
    KT_EXPECT_EQ(t, r.sid_after_drop, -ENOTTY);
    KT_EXPECT_EQ(t, r.steal_back, 0);
    KT_EXPECT(t, r.back);
    KT_EXPECT_EQ(t, r.refs_again, 3);
    // The last close took the terminal from its session.
    KT_EXPECT(t, r.cleared_by_close);
    KT_EXPECT(t, loop_driver->ttys[0] == nullptr);

    // The runner is no session leader: opening gives it no terminal, and
    // it cannot take one.
    int fd = open_loop(t);
    if (fd >= 0) {
        KT_EXPECT(t, current->signal->tty == nullptr);
        KT_EXPECT_EQ(t, sys_ioctl(fd, TTY_SET_CTTY, 0), -EPERM);
        int v;
        KT_EXPECT_EQ(t, sys_ioctl(fd, TTY_GET_PGRP, (unsigned long)&v), -ENOTTY);
        KT_EXPECT_EQ(t, sys_ioctl(fd, TTY_DROP_CTTY, 0), -ENOTTY);
        KT_EXPECT_EQ(t, sys_close(fd), 0);
        settle_release();
    }
}

// A discipline that cannot be opened, for the slots a case spoils.
int refuse_open(struct tty_struct *) { return -ENOSPC; }
constinit struct tty_ldisc_ops refuse_ops = [] {
    tty_ldisc_ops o{};
    o.magic = TTY_LDISC_MAGIC;
    o.name = "refuse";
    o.open = refuse_open;
    return o;
}();
constexpr int REFUSE_DISC = 28;

// While it lives, N_TTY's slot holds a discipline that cannot be opened.
struct spoiled_n_tty {
    int saved_refcount = tty_ldisc_N_TTY.refcount;
    spoiled_n_tty() { tty_register_ldisc(N_TTY, &refuse_ops); }
    ~spoiled_n_tty()
    {
        tty_register_ldisc(N_TTY, &tty_ldisc_N_TTY);
        tty_ldisc_N_TTY.refcount = saved_refcount;
    }
};

// Switching to a discipline that cannot open, when neither the old one
// nor N_TTY can be opened again either, and a hangup in the same spot:
// the terminal is left without a discipline (reads, writes and ioctls
// EIO, input dropped) until the next open brings N_TTY back.
void lost_discipline_until_reopen(ktest *t)
{
    if (!loop_setup(t))
        return;
    KT_EXPECT_EQ(t, tty_register_ldisc(REFUSE_DISC, &refuse_ops), 0);
    for (int hangup = 0; hangup < 2; hangup++) {
        int fd = open_loop(t);
        if (fd < 0)
            return;
        struct tty_struct *tty = loop_driver->ttys[0];
        int disc = QUEUE_DISC;
        KT_EXPECT_EQ(t, sys_ioctl(fd, TTY_SET_LDISC, (unsigned long)&disc), 0);
        {
            spoiled_n_tty spoil;
            queue.fail_open = -EROFS;
            if (hangup) {
                KT_EXPECT_EQ(t, sys_ioctl(fd, TTY_VHANGUP, 0), 0);
            } else {
                disc = REFUSE_DISC;
                KT_EXPECT_EQ(t, sys_ioctl(fd, TTY_SET_LDISC, (unsigned long)&disc), -ENOSPC);
            }
            queue.fail_open = 0;
        }
        KT_EXPECT(t, tty->ldisc == nullptr);
        KT_EXPECT(t, test_bit(TTY_IO_ERROR, &tty->flags));
        KT_EXPECT_EQ(t, tty->termios.c_line, N_TTY);
        if (!hangup) {
            char c;
            KT_EXPECT_EQ(t, sys_read(fd, &c, 1), -EIO);
            KT_EXPECT_EQ(t, sys_write(fd, "x", 1), -EIO);
            int got;
            KT_EXPECT_EQ(t, sys_ioctl(fd, TTY_GET_LDISC, (unsigned long)&got), -EIO);
        }
        // Input that arrives meanwhile is dropped, not piled up.
        KT_EXPECT_EQ(t, tty->ops->write(tty, (const unsigned char *)"zz", 2), 2);
        tty_flush_to_ldisc(tty);
        struct tty_buffer *head = loop_ports[0].buf.head;
        KT_EXPECT(t, head->next == nullptr && head->read == head->commit);

        int fd2 = open_loop(t);
        if (fd2 >= 0) {
            KT_EXPECT(t, tty->ldisc && tty->ldisc->ops == &tty_ldisc_N_TTY);
            KT_EXPECT(t, !test_bit(TTY_IO_ERROR, &tty->flags));
            int got = -1;
            KT_EXPECT_EQ(t, sys_ioctl(fd2, TTY_GET_LDISC, (unsigned long)&got), 0);
            KT_EXPECT_EQ(t, got, N_TTY);
            KT_EXPECT_EQ(t, sys_close(fd2), 0);
        }
        KT_EXPECT_EQ(t, sys_close(fd), 0);
        settle_release();
        KT_EXPECT(t, loop_driver->ttys[0] == nullptr);
    }
    // The registry's listing: name padded to 10, number right-aligned in 2.
    static char listing[1024];
    KT_EXPECT(t, tty_ldiscs_show(listing, sizeof(listing)) > 0);
    KT_EXPECT(t, strstr(listing, "refuse     28\nqueue      29\n") != nullptr);
    KT_EXPECT_EQ(t, tty_unregister_ldisc(REFUSE_DISC), 0);
    KT_EXPECT_EQ(t, tty_unregister_ldisc(NR_LDISCS), -EINVAL);
    tty_ldiscs_show(listing, sizeof(listing));
    KT_EXPECT(t, strstr(listing, "refuse") == nullptr);
}

} // namespace

KTEST_SUITE(tty, KTEST_CASE(ldsem_timeouts_and_trylocks), KTEST_CASE(ldsem_writer_preferred),
            KTEST_CASE(flip_flags_and_push), KTEST_CASE(flip_limit_and_flush),
            KTEST_CASE(driver_refusals_and_names), KTEST_CASE(loop_life), KTEST_CASE(hangup_ends_blocked_read), KTEST_CASE(settings_and_line_ioctls),
            KTEST_CASE(controlling_terminal),
            KTEST_CASE(lost_discipline_until_reopen));

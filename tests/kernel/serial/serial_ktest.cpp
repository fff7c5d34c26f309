// The 8250 driver on QEMU's UARTs: autoconfiguration of the ports,
// the registers a settings change writes, and a full-duplex transfer on
// ttyS1 in loop-back mode (MCR loop: what goes out comes back in), served
// by its interrupt and then by the polling timer.
#include <tovix/delay.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/interrupt.h>
#include <tovix/kdev_t.h>
#include <tovix/ktest.h>
#include <tovix/namei.h>
#include <tovix/platform_device.h>
#include <tovix/pnp.h>
#include <tovix/sched_clock.h>
#include <tovix/slab.h>
#include <uapi/tovix/stat.h>
#include <tovix/string.h>
#include <tovix/timer.h>
#include <tovix/vsprintf.h>
#include <tovix/tty.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/ioctls.h>
#include <uapi/tovix/serial.h>

#include "../../../drivers/tty/serial/8250/8250.h"

namespace {

constexpr const char *kNode = "/dev/ktest-ttyS1";
constexpr unsigned int kLine = 1;

// The line in loop-back, raw, 8 bits, at `cbaud`; non-blocking I/O.
struct loop_line {
    file *f = nullptr;

    bool open(ktest *t)
    {
        sys_mkdir("/dev", 0755);
        long r = sys_mknod(kNode, S_IFCHR | 0600, new_encode_dev(MKDEV(4, 64 + kLine)));
        if (r != 0 && r != -EEXIST) {
            ktest_fail(t, __FILE__, __LINE__, "mknod %s: %ld", kNode, r);
            return false;
        }
        f = filp_open(kNode, O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
        if (IS_ERR(f)) {
            ktest_fail(t, __FILE__, __LINE__, "open %s: %ld", kNode, PTR_ERR(f));
            f = nullptr;
            return false;
        }
        unsigned int bits = TIOCM_LOOP;
        KT_EXPECT_EQ(t, ioctl(TTY_SET_MODEM_BITS, &bits), 0);
        return true;
    }

    ~loop_line()
    {
        if (f) {
            unsigned int bits = TIOCM_LOOP;
            ioctl(TTY_CLEAR_MODEM_BITS, &bits);
            filp_close(f, nullptr);
            // A kernel thread's last reference is dropped from a work
            // item: the next case must find the line closed.
            flush_delayed_fput();
        }
    }

    long ioctl(unsigned int cmd, void *arg) { return vfs_ioctl(f, cmd, reinterpret_cast<unsigned long>(arg)); }

    long set_raw(unsigned int cbaud)
    {
        ktermios k;
        long r = ioctl(TTY_GET_SETTINGS, &k);
        if (r)
            return r;
        k.c_iflag = 0;
        k.c_oflag = 0;
        k.c_lflag = 0;
        k.c_cflag = cbaud | CS8 | CREAD | CLOCAL;
        k.c_cc[VMIN] = 1;
        k.c_cc[VTIME] = 0;
        return ioctl(TTY_SET_SETTINGS, &k);
    }

    unsigned int cflag()
    {
        ktermios k;
        memset(&k, 0, sizeof(k));
        ioctl(TTY_GET_SETTINGS, &k);
        return k.c_cflag;
    }
};

uart_8250_port *line_port() { return &serial8250_ports[kLine]; }

// The divisor latch as the chip holds it.
unsigned int read_divisor(uart_8250_port *up)
{
    unsigned long flags;
    spin_lock_irqsave(&up->port.lock, flags);
    int lcr = serial_in(up, UART_LCR);
    serial_out(up, UART_LCR, lcr | UART_LCR_DLAB);
    unsigned int dl = (unsigned int)(serial_in(up, UART_DLL) | serial_in(up, UART_DLM) << 8);
    serial_out(up, UART_LCR, lcr);
    spin_unlock_irqrestore(&up->port.lock, flags);
    return dl;
}

// FCR is write-only: the port's writer is wrapped to remember it.
void (*saved_serial_out)(uart_port *, int, int);
int last_fcr = -1;

void recording_serial_out(uart_port *p, int offset, int value)
{
    if (offset == UART_FCR)
        last_fcr = value;
    saved_serial_out(p, offset, value);
}

// Sends `total` bytes of a pseudo-random stream in chunks of random size
// and reads them back; every byte must come back in order.
void loop_transfer(ktest *t, loop_line &line, unsigned int total)
{
    char *out = static_cast<char *>(kmalloc(total, GFP_KERNEL_CTX));
    char *in = static_cast<char *>(kmalloc(total, GFP_KERNEL_CTX));
    if (!out || !in) {
        ktest_fail(t, __FILE__, __LINE__, "no memory");
        kfree(out);
        kfree(in);
        return;
    }
    u32 x = 0x2545f491u;
    for (unsigned int i = 0; i < total; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = (char)x;
    }

    unsigned int sent = 0, got = 0, idle = 0;
    loff_t pos = 0;
    while (got < total && idle < 2000) {
        bool progress = false;
        if (sent < total) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            unsigned int chunk = 1 + x % 3000;
            if (chunk > total - sent)
                chunk = total - sent;
            ssize_t w = vfs_write(line.f, out + sent, chunk, &pos);
            if (w > 0) {
                sent += (unsigned int)w;
                progress = true;
            } else if (w != -EAGAIN) {
                ktest_fail(t, __FILE__, __LINE__, "write: %d", (int)w);
                break;
            }
        }
        ssize_t r = vfs_read(line.f, in + got, total - got, &pos);
        if (r > 0) {
            got += (unsigned int)r;
            progress = true;
        } else if (r != -EAGAIN) {
            ktest_fail(t, __FILE__, __LINE__, "read: %d", (int)r);
            break;
        }
        if (progress) {
            idle = 0;
        } else {
            idle++;
            msleep(5);
        }
    }
    KT_EXPECT_EQ(t, sent, total);
    KT_EXPECT_EQ(t, got, total);
    unsigned int first_bad = total;
    for (unsigned int i = 0; i < got; i++)
        if (in[i] != out[i]) {
            first_bad = i;
            break;
        }
    KT_EXPECT_EQ(t, first_bad, total);
    kfree(out);
    kfree(in);
}

void autoconfiguration(ktest *t)
{
    // QEMU gives one 16550A per -serial: ttyS0 and ttyS1.  Nothing answers
    // at the other two addresses: they stay "unknown" (type 0).
    const unsigned int expected[] = {PORT_16550A, PORT_16550A, PORT_UNKNOWN, PORT_UNKNOWN};
    KT_EXPECT_EQ(t, nr_uarts, 4);
    for (unsigned int i = 0; i < 4; i++) {
        uart_8250_port *up = &serial8250_ports[i];
        KT_EXPECT_EQ(t, up->port.type, expected[i]);
        KT_EXPECT_EQ(t, up->port.line, i);
        KT_EXPECT_EQ(t, up->port.uartclk, 1843200);
        KT_EXPECT(t, up->port.dev != nullptr);
        if (expected[i] == PORT_16550A) {
            KT_EXPECT_EQ(t, up->port.fifosize, 16);
            KT_EXPECT_EQ(t, up->tx_loadsz, 16);
            KT_EXPECT_EQ(t, up->capabilities, UART_CAP_FIFO);
            KT_EXPECT_EQ(t, uart_config[up->port.type].fcr, 0x81);
        }
    }
    KT_EXPECT_EQ(t, serial8250_ports[0].port.irq, 4);
    KT_EXPECT_EQ(t, serial8250_ports[1].port.irq, 3);
    // The two UARTs are described by the firmware (PnP): the port takes the
    // PnP device as parent and its request flags, and its line is shared only
    // when the firmware says so (QEMU's COM ports: exclusive).  The lines
    // without hardware keep the legacy platform device and its shared request.
    for (unsigned int i = 0; i < 2; i++) {
        const uart_port &p = serial8250_ports[i].port;
        KT_EXPECT(t, p.dev && p.dev->bus == &pnp_bus_type);
        KT_EXPECT(t, !(p.irqflags & IRQ_REQ_SHARED));
        KT_EXPECT(t, !(p.flags & UPF_SHARE_IRQ));
        KT_EXPECT(t, p.flags & UPF_SKIP_TEST);
    }
    for (unsigned int i = 2; i < 4; i++) {
        const uart_port &p = serial8250_ports[i].port;
        KT_EXPECT(t, p.dev && p.dev->bus == &platform_bus_type);
        KT_EXPECT(t, p.irqflags & IRQ_REQ_SHARED);
    }
    // Only the fourth port is probed with the loop-back test.
    KT_EXPECT(t, serial8250_ports[2].port.flags & UPF_SKIP_TEST);
    KT_EXPECT(t, !(serial8250_ports[3].port.flags & UPF_SKIP_TEST));

    // A port without hardware opens, but its I/O fails.
    sys_mkdir("/dev", 0755);
    long r = sys_mknod("/dev/ktest-ttyS3", S_IFCHR | 0600, new_encode_dev(MKDEV(4, 67)));
    KT_EXPECT(t, r == 0 || r == -EEXIST);
    file *f = filp_open("/dev/ktest-ttyS3", O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
    KT_EXPECT(t, !IS_ERR(f));
    if (!IS_ERR(f)) {
        loff_t pos = 0;
        KT_EXPECT_EQ(t, vfs_write(f, "x", 1, &pos), -EIO);
        serial_struct ss;
        KT_EXPECT_EQ(t, vfs_ioctl(f, SERIAL_GET_INFO, reinterpret_cast<unsigned long>(&ss)), 0);
        KT_EXPECT_EQ(t, ss.type, PORT_UNKNOWN);
        KT_EXPECT_EQ(t, ss.port, 0x2e8);
        filp_close(f, nullptr);
        flush_delayed_fput();
    }
}

// With the automatic-interrupt flag, autoconfiguration finds ttyS1's line
// by making the UART raise an interrupt while the probe watches: QEMU's
// second COM port is on IRQ 3.
void irq_found_by_probe(ktest *t)
{
    loop_line line;
    if (!line.open(t))
        return;
    serial_struct ss;
    KT_EXPECT_EQ(t, line.ioctl(SERIAL_GET_INFO, &ss), 0);
    const serial_struct saved = ss;
    ss.irq = 0;
    ss.flags |= ASYNC_AUTO_IRQ;
    KT_EXPECT_EQ(t, line.ioctl(SERIAL_SET_INFO, &ss), 0);
    KT_EXPECT_EQ(t, line_port()->port.irq, 0u);
    KT_EXPECT_EQ(t, line.ioctl(SERIAL_AUTOCONFIG, nullptr), 0);
    KT_EXPECT_EQ(t, line_port()->port.irq, 3u);
    KT_EXPECT_EQ(t, line_port()->port.type, (unsigned int)PORT_16550A);
    KT_EXPECT_EQ(t, line.ioctl(SERIAL_GET_INFO, &ss), 0);
    KT_EXPECT_EQ(t, ss.irq, 3);
    ss = saved;
    KT_EXPECT_EQ(t, line.ioctl(SERIAL_SET_INFO, &ss), 0);
    KT_EXPECT_EQ(t, line_port()->port.irq, 3u);
}

void divisors_and_fifo_control(ktest *t)
{
    loop_line line;
    if (!line.open(t))
        return;
    uart_8250_port *up = line_port();
    // QEMU raises THRE again when IER is toggled: no backup timer.
    KT_EXPECT_EQ(t, up->bugs & UART_BUG_THRE, 0);

    saved_serial_out = up->port.serial_out;
    up->port.serial_out = recording_serial_out;
    const struct {
        unsigned int cbaud, divisor, speed;
        int fcr;
    } cases[] = {
        {B9600, 12, 9600, 0x81},
        {B115200, 1, 115200, 0x81},
        {B1200, 96, 1200, 0x01}, // below 2400: trigger at one character
        {B2400, 48, 2400, 0x81},
        {B38400, 3, 38400, 0x81},
    };
    for (auto c : cases) {
        last_fcr = -1;
        KT_EXPECT_EQ(t, line.set_raw(c.cbaud), 0);
        KT_EXPECT_EQ(t, read_divisor(up), c.divisor);
        KT_EXPECT_EQ(t, last_fcr, c.fcr);
        ktermios k;
        KT_EXPECT_EQ(t, line.ioctl(TTY_GET_SETTINGS2, &k), 0);
        KT_EXPECT_EQ(t, k.c_ospeed, c.speed);
    }
    up->port.serial_out = saved_serial_out;

    // B0 hangs the line up: DTR and RTS drop, the line keeps running at
    // 9600 and the settings keep their zero speed.
    KT_EXPECT_EQ(t, line.set_raw(B9600), 0);
    int bits = 0;
    KT_EXPECT_EQ(t, line.ioctl(TTY_GET_MODEM, &bits), 0);
    KT_EXPECT(t, bits & TIOCM_DTR);
    KT_EXPECT(t, serial_in(up, UART_MCR) & UART_MCR_DTR);
    KT_EXPECT_EQ(t, line.set_raw(B0), 0);
    KT_EXPECT_EQ(t, line.ioctl(TTY_GET_MODEM, &bits), 0);
    KT_EXPECT_EQ(t, bits & (TIOCM_DTR | TIOCM_RTS), 0);
    KT_EXPECT_EQ(t, serial_in(up, UART_MCR) & (UART_MCR_DTR | UART_MCR_RTS), 0);
    KT_EXPECT_EQ(t, line.cflag() & CBAUD, 0);
    KT_EXPECT_EQ(t, read_divisor(up), 12);
    // Leaving B0 raises them again.
    KT_EXPECT_EQ(t, line.set_raw(B9600), 0);
    KT_EXPECT_EQ(t, line.ioctl(TTY_GET_MODEM, &bits), 0);
    KT_EXPECT_EQ(t, bits & (TIOCM_DTR | TIOCM_RTS), TIOCM_DTR | TIOCM_RTS);
}

void lowered_base_rate(ktest *t)
{
    loop_line line;
    if (!line.open(t))
        return;
    uart_8250_port *up = line_port();
    serial_struct ss, saved;
    KT_EXPECT_EQ(t, line.ioctl(SERIAL_GET_INFO, &saved), 0);
    KT_EXPECT_EQ(t, saved.baud_base, 115200);
    KT_EXPECT_EQ(t, saved.line, (int)kLine);
    KT_EXPECT_EQ(t, saved.port, 0x2f8);
    KT_EXPECT_EQ(t, saved.xmit_fifo_size, 16);

    // With the base rate at 9600 nothing faster fits: a request for
    // 115200 (old settings 38400) runs at 9600, divisor 1.
    KT_EXPECT_EQ(t, line.set_raw(B38400), 0);
    ss = saved;
    ss.baud_base = 9600;
    KT_EXPECT_EQ(t, line.ioctl(SERIAL_SET_INFO, &ss), 0);
    KT_EXPECT_EQ(t, up->port.uartclk, 9600 * 16);
    KT_EXPECT_EQ(t, line.set_raw(B115200), 0);
    KT_EXPECT_EQ(t, read_divisor(up), 1);
    ktermios k;
    KT_EXPECT_EQ(t, line.ioctl(TTY_GET_SETTINGS2, &k), 0);
    KT_EXPECT_EQ(t, k.c_ospeed, 9600);
    KT_EXPECT_EQ(t, k.c_cflag & CBAUD, B9600);

    // A base rate below 9600 is refused.
    ss.baud_base = 4800;
    KT_EXPECT_EQ(t, line.ioctl(SERIAL_SET_INFO, &ss), -EINVAL);
    KT_EXPECT_EQ(t, line.ioctl(SERIAL_SET_INFO, &saved), 0);
    KT_EXPECT_EQ(t, up->port.uartclk, 1843200);
}

void loop_by_interrupt(ktest *t)
{
    loop_line line;
    if (!line.open(t))
        return;
    KT_EXPECT_EQ(t, line.set_raw(B115200), 0);
    serial_icounter_struct before, after;
    KT_EXPECT_EQ(t, line.ioctl(TTY_GET_ICOUNT, &before), 0);
    loop_transfer(t, line, 64 * 1024);
    KT_EXPECT_EQ(t, line.ioctl(TTY_GET_ICOUNT, &after), 0);
    KT_EXPECT_EQ(t, after.tx - before.tx, 64 * 1024);
    KT_EXPECT_EQ(t, after.rx - before.rx, 64 * 1024);
    KT_EXPECT_EQ(t, after.overrun, before.overrun);
    KT_EXPECT_EQ(t, after.buf_overrun, before.buf_overrun);
}

void loop_by_polling(ktest *t)
{
    loop_line line;
    if (!line.open(t))
        return;
    // Interrupt 0: the polling timer serves the port.
    serial_struct ss, saved;
    KT_EXPECT_EQ(t, line.ioctl(SERIAL_GET_INFO, &saved), 0);
    ss = saved;
    ss.irq = 0;
    KT_EXPECT_EQ(t, line.ioctl(SERIAL_SET_INFO, &ss), 0);
    KT_EXPECT_EQ(t, line_port()->port.irq, 0);
    KT_EXPECT(t, timer_pending(&line_port()->timer));
    unsigned int bits = TIOCM_LOOP;
    KT_EXPECT_EQ(t, line.ioctl(TTY_SET_MODEM_BITS, &bits), 0);
    KT_EXPECT_EQ(t, line.set_raw(B115200), 0);
    // A FIFO's worth a tick: 16 KiB (four times the line's buffer) is four
    // seconds of the guest's clock; every byte must still come back.
    loop_transfer(t, line, 16 * 1024);
    KT_EXPECT_EQ(t, line.ioctl(SERIAL_SET_INFO, &saved), 0);
    KT_EXPECT_EQ(t, line_port()->port.irq, 3);
}

// RTS/CTS flow control in loop-back, where CTS follows RTS.  (QEMU's UART
// reports no modem-status changes in loop-back, so only the settings
// change sees CTS.)  Switching CRTSCTS on with CTS low stops the
// transmitter: bytes stay queued; switching it off restarts it.
void cts_flow_control(ktest *t)
{
    loop_line line;
    if (!line.open(t))
        return;
    KT_EXPECT_EQ(t, line.set_raw(B115200), 0);
    unsigned int rts = TIOCM_RTS;
    KT_EXPECT_EQ(t, line.ioctl(TTY_CLEAR_MODEM_BITS, &rts), 0);
    KT_EXPECT_EQ(t, serial_in(line_port(), UART_MSR) & UART_MSR_CTS, 0);

    ktermios k;
    KT_EXPECT_EQ(t, line.ioctl(TTY_GET_SETTINGS, &k), 0);
    k.c_cflag |= CRTSCTS;
    KT_EXPECT_EQ(t, line.ioctl(TTY_SET_SETTINGS, &k), 0);
    KT_EXPECT(t, line_port()->ier & UART_IER_MSI);

    serial_icounter_struct before, mid, after;
    KT_EXPECT_EQ(t, line.ioctl(TTY_GET_ICOUNT, &before), 0);
    loff_t pos = 0;
    KT_EXPECT_EQ(t, vfs_write(line.f, "flow", 4, &pos), 4);
    msleep(20);
    char buf[8];
    KT_EXPECT_EQ(t, vfs_read(line.f, buf, sizeof(buf), &pos), -EAGAIN);
    KT_EXPECT_EQ(t, line.ioctl(TTY_GET_ICOUNT, &mid), 0);
    KT_EXPECT_EQ(t, mid.tx, before.tx);
    // Held back by the hardware: the queued bytes do not count as pending.
    int lsr = -1;
    KT_EXPECT_EQ(t, line.ioctl(SERIAL_GET_LSR, &lsr), 0);
    KT_EXPECT_EQ(t, lsr & TIOCSER_TEMT, TIOCSER_TEMT);

    k.c_cflag &= ~CRTSCTS;
    KT_EXPECT_EQ(t, line.ioctl(TTY_SET_SETTINGS, &k), 0);
    // Restarted, the bytes go out and come back through the receive
    // interrupt, which a busy host can hold back for far longer than the
    // line takes: wait for them, up to 10 s of the raw clock.
    memset(buf, 0, sizeof(buf));
    ssize_t got = 0;
    const u64 give_up = sched_clock() + 10ULL * NSEC_PER_SEC;
    while (got >= 0 && got < 4 && sched_clock() < give_up) {
        ssize_t r = vfs_read(line.f, buf + got, sizeof(buf) - (size_t)got, &pos);
        if (r > 0)
            got += r;
        else if (r == -EAGAIN)
            msleep(5);
        else
            got = r;
    }
    KT_EXPECT_EQ(t, got, 4);
    KT_EXPECT(t, memcmp(buf, "flow", 4) == 0);
    KT_EXPECT_EQ(t, line.ioctl(TTY_GET_ICOUNT, &after), 0);
    KT_EXPECT_EQ(t, after.tx - before.tx, 4);
    KT_EXPECT_EQ(t, line.ioctl(TTY_SET_MODEM_BITS, &rts), 0);
}

// The "ttyS" console's set-up with the options of "console=": line 1 at
// 19200 baud; an index beyond the table falls back to line 0.
void console_options(ktest *t)
{
    console c = serial8250_console;
    c.next = nullptr;
    c.flags = 0;
    c.index = 1;
    char opts[] = "19200";
    KT_EXPECT_EQ(t, c.setup(&c, opts), 0);
    KT_EXPECT_EQ(t, c.index, 1);
    KT_EXPECT_EQ(t, read_divisor(line_port()), 6);
    KT_EXPECT_EQ(t, (unsigned int)c.cflag, B19200 | CS8 | CREAD | HUPCL | CLOCAL);
    // DTR is raised for remote UARTs that insist on flow control.
    KT_EXPECT(t, line_port()->port.mctrl & TIOCM_DTR);

    // Without options: 9600 baud, 8 bits, no parity (0xcbd).
    c.index = 1;
    KT_EXPECT_EQ(t, c.setup(&c, nullptr), 0);
    KT_EXPECT_EQ(t, (unsigned int)c.cflag, 0xcbdu);
    KT_EXPECT_EQ(t, read_divisor(line_port()), 12);

    // ttyS7 is beyond the four lines in use: line 0, the running console,
    // which keeps its speed.
    c.index = 7;
    unsigned int dl0 = read_divisor(&serial8250_ports[0]);
    char same[16];
    snprintf(same, sizeof(same), "%u", 115200 / dl0);
    KT_EXPECT_EQ(t, c.setup(&c, same), 0);
    KT_EXPECT_EQ(t, c.index, 0);
    KT_EXPECT_EQ(t, read_divisor(&serial8250_ports[0]), dl0);
}

} // namespace

KTEST_SUITE(serial, KTEST_CASE(autoconfiguration), KTEST_CASE(irq_found_by_probe), KTEST_CASE(divisors_and_fifo_control),
            KTEST_CASE(lowered_base_rate), KTEST_CASE(console_options), KTEST_CASE(cts_flow_control),
            KTEST_CASE(loop_by_interrupt),
            KTEST_CASE(loop_by_polling));

// The serial core's arithmetic and option parsing: the baud-rate choice,
// divisors and drain time-outs, console option strings and the early
// console's device options.  No locks, no hardware: built for the host
// test program too.
#include <tovix/errno.h>
#include <tovix/jiffies.h>
#include <tovix/kstrtox.h>
#include <tovix/printk.h>
#include <tovix/serial_core.h>
#include <tovix/string.h>

namespace {

// What a request of 38400 baud means under the port's speed alias.
unsigned int alias_baud(upf_t flags)
{
    switch (flags & UPF_SPD_MASK) {
    case UPF_SPD_HI:
        return 57600;
    case UPF_SPD_VHI:
        return 115200;
    case UPF_SPD_SHI:
        return 230400;
    case UPF_SPD_WARP:
        return 460800;
    default:
        return 38400;
    }
}

constexpr unsigned int kFallbackBaud = 9600;

} // namespace

extern "C" {

const baud_rate baud_rates[12] = {
    {921600, B921600}, {460800, B460800}, {230400, B230400}, {115200, B115200},
    {57600, B57600},   {38400, B38400},   {19200, B19200},   {9600, B9600},
    {4800, B4800},     {2400, B2400},     {1200, B1200},     {0, B38400},
};

unsigned int uart_get_baud_rate(uart_port *port, ktermios *termios, const ktermios *old, unsigned int min,
                                unsigned int max)
{
    const unsigned int altbaud = alias_baud(port->flags);
    ktermios old_copy;
    bool have_old = false;
    bool hung_up = false;
    if (old) {
        old_copy = *old;
        have_old = true;
    }

    for (int attempt = 0; attempt < 2; attempt++) {
        unsigned int baud = tty_termios_baud_rate(termios);
        if (baud == 38400)
            baud = altbaud;
        if (baud == 0) {
            hung_up = true;
            baud = kFallbackBaud;
        }
        if (baud >= min && baud <= max)
            return baud;

        // Out of range: fall back on the old settings first, then on the
        // nearest rate inside the range.
        termios->c_cflag &= ~CBAUD;
        if (have_old) {
            baud = tty_termios_baud_rate(&old_copy);
            if (!hung_up)
                tty_termios_encode_baud_rate(termios, baud, baud);
            have_old = false;
            continue;
        }
        if (!hung_up) {
            unsigned int near = baud <= min ? min + 1 : max - 1;
            tty_termios_encode_baud_rate(termios, near, near);
        }
    }

    // Neither rate fits, nor the clipped one (the range can lie entirely
    // below both once the base rate was lowered): a divisor must never be
    // computed from 0, so settle on 9600 pulled into the range.
    unsigned int baud = kFallbackBaud;
    if (baud < min)
        baud = min;
    if (baud > max)
        baud = max;
    pr_warn("serial: no rate of the settings fits %u..%u; running at %u\n", min, max, baud);
    if (!hung_up)
        tty_termios_encode_baud_rate(termios, baud, baud);
    return baud;
}

unsigned int uart_get_divisor(uart_port *port, unsigned int baud)
{
    if (baud == 38400 && (port->flags & UPF_SPD_MASK) == UPF_SPD_CUST)
        return port->custom_divisor;
    return (port->uartclk + 8 * baud) / (16 * baud);
}

void uart_update_timeout(uart_port *port, unsigned int cflag, unsigned int baud)
{
    unsigned int bits;
    switch (cflag & CSIZE) {
    case CS5:
        bits = 7;
        break;
    case CS6:
        bits = 8;
        break;
    case CS7:
        bits = 9;
        break;
    default:
        bits = 10;
        break;
    }
    if (cflag & CSTOPB)
        bits++;
    if (cflag & PARENB)
        bits++;
    // The time a full FIFO takes, plus 20 ms.
    port->timeout = (HZ * bits * port->fifosize) / baud + HZ / 50;
}

void uart_console_write(uart_port *port, const char *s, unsigned int count, void (*putchar)(uart_port *, int))
{
    for (unsigned int i = 0; i < count; i++, s++) {
        if (*s == '\n')
            putchar(port, '\r');
        putchar(port, *s);
    }
}

void uart_parse_options(const char *options, int *baud, int *parity, int *bits, int *flow)
{
    const char *s = options;
    *baud = (int)simple_strtoul(s, nullptr, 10);
    while (*s >= '0' && *s <= '9')
        s++;
    if (*s)
        *parity = *s++;
    if (*s)
        *bits = *s++ - '0';
    if (*s)
        *flow = *s;
}

unsigned int uart_options_cflag(int baud, int parity, int bits, int flow)
{
    unsigned int cflag = CREAD | HUPCL | CLOCAL;
    unsigned int i = 0;
    while (baud_rates[i].rate && baud_rates[i].rate > (unsigned int)baud)
        i++;
    cflag |= baud_rates[i].cflag;
    cflag |= bits == 7 ? CS7 : CS8;
    if (parity == 'o' || parity == 'O')
        cflag |= PARODD | PARENB;
    else if (parity == 'e' || parity == 'E')
        cflag |= PARENB;
    if (flow == 'r')
        cflag |= CRTSCTS;
    return cflag;
}

int earlycon_parse_options(earlycon_device *device, char *options)
{
    uart_port *port = &device->port;
    const char *width = "";

    if (!options)
        return -ENODEV;
    if (!strncmp(options, "mmio,", 5)) {
        port->iotype = UPIO_MEM;
        port->mapbase = simple_strtoul(options + 5, &options, 0);
    } else if (!strncmp(options, "mmio32,", 7)) {
        port->iotype = UPIO_MEM32;
        port->regshift = 2;
        port->mapbase = simple_strtoul(options + 7, &options, 0);
        width = "32";
    } else if (!strncmp(options, "io,", 3)) {
        port->iotype = UPIO_PORT;
        port->iobase = simple_strtoul(options + 3, &options, 0);
    } else if (!strncmp(options, "0x", 2)) {
        port->iotype = UPIO_MEM;
        port->mapbase = simple_strtoul(options, &options, 0);
    } else {
        return -EINVAL;
    }
    port->uartclk = 115200 * 16;

    options = strchr(options, ',');
    if (options) {
        options++;
        device->baud = (unsigned int)simple_strtoul(options, nullptr, 10);
        size_t length = strcspn(options, " ");
        if (length > sizeof(device->options) - 1)
            length = sizeof(device->options) - 1;
        memcpy(device->options, options, length);
        device->options[length] = '\0';
    }

    if (port->iotype == UPIO_MEM || port->iotype == UPIO_MEM32)
        pr_info("Early serial console at MMIO%s 0x%llx (options '%s')\n", width,
                (unsigned long long)port->mapbase, device->options);
    else
        pr_info("Early serial console at I/O port 0x%lx (options '%s')\n", port->iobase, device->options);
    return 0;
}

} // extern "C"

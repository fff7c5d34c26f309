// The 8250 early console: a polled writer on the port named by
// "earlycon=uart8250,..." (or "uart,..."), and the hand-over of its
// options to the "ttyS" console once the driver's table exists.
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/printk.h>
#include <tovix/string.h>
#include <tovix/x86/io.h>
#include <tovix/x86/processor.h>
#include <tovix/vsprintf.h>

#include "8250.h"

namespace {

earlycon_device *early_device;

unsigned int serial8250_early_in(uart_port *port, int offset)
{
    switch (port->iotype) {
    case UPIO_MEM:
        return *reinterpret_cast<volatile u8 *>(port->membase + offset);
    case UPIO_MEM32:
        return *reinterpret_cast<volatile u32 *>(port->membase + (offset << 2));
    case UPIO_PORT:
        return inb((u16)(port->iobase + offset));
    default:
        return 0;
    }
}

void serial8250_early_out(uart_port *port, int offset, int value)
{
    switch (port->iotype) {
    case UPIO_MEM:
        *reinterpret_cast<volatile u8 *>(port->membase + offset) = (u8)value;
        break;
    case UPIO_MEM32:
        *reinterpret_cast<volatile u32 *>(port->membase + (offset << 2)) = (u32)value;
        break;
    case UPIO_PORT:
        outb((u8)value, (u16)(port->iobase + offset));
        break;
    default:
        break;
    }
}

// The early console has no lock and runs before timers: its waits are
// bounded by a count of reads instead (far beyond a character's time at
// any rate a console runs at).
void wait_for_both_empty(uart_port *port)
{
    for (unsigned int spins = 0; spins < 1000000; spins++) {
        if ((serial8250_early_in(port, UART_LSR) & BOTH_EMPTY) == BOTH_EMPTY)
            return;
        cpu_relax();
    }
}

void serial_putc(uart_port *port, int c)
{
    wait_for_both_empty(port);
    serial8250_early_out(port, UART_TX, c);
}

void early_serial8250_write(console *console, const char *s, unsigned int count)
{
    earlycon_device *device = static_cast<earlycon_device *>(console->data);
    uart_port *port = &device->port;
    unsigned int ier = serial8250_early_in(port, UART_IER);
    serial8250_early_out(port, UART_IER, 0);
    uart_console_write(port, s, count, serial_putc);
    wait_for_both_empty(port);
    serial8250_early_out(port, UART_IER, (int)ier);
}

// The rate the firmware left programmed; 9600 when the latch reads 0.
unsigned int probe_baud(uart_port *port)
{
    unsigned char lcr = (unsigned char)serial8250_early_in(port, UART_LCR);
    serial8250_early_out(port, UART_LCR, lcr | UART_LCR_DLAB);
    unsigned char dll = (unsigned char)serial8250_early_in(port, UART_DLL);
    unsigned char dlm = (unsigned char)serial8250_early_in(port, UART_DLM);
    serial8250_early_out(port, UART_LCR, lcr);
    unsigned int quot = (unsigned int)(dlm << 8) | dll;
    if (quot == 0)
        return 9600;
    return (port->uartclk / 16) / quot;
}

void init_port(earlycon_device *device)
{
    uart_port *port = &device->port;
    serial8250_early_out(port, UART_LCR, 0x3);     // 8n1
    serial8250_early_out(port, UART_IER, 0);       // no interrupts
    serial8250_early_out(port, UART_FCR, 0);       // no FIFO
    serial8250_early_out(port, UART_MCR, 0x3);     // DTR and RTS
    unsigned int divisor = (port->uartclk + 8 * device->baud) / (16 * device->baud);
    unsigned char c = (unsigned char)serial8250_early_in(port, UART_LCR);
    serial8250_early_out(port, UART_LCR, c | UART_LCR_DLAB);
    serial8250_early_out(port, UART_DLL, (int)(divisor & 0xff));
    serial8250_early_out(port, UART_DLM, (int)((divisor >> 8) & 0xff));
    serial8250_early_out(port, UART_LCR, c & ~UART_LCR_DLAB);
}

int early_serial8250_setup(earlycon_device *device, const char *)
{
    if (!device->port.membase && !device->port.iobase)
        return 0;
    if (!device->baud) {
        device->baud = probe_baud(&device->port);
        snprintf(device->options, sizeof(device->options), "%u", device->baud);
    }
    init_port(device);
    early_device = device;
    device->con->write = early_serial8250_write;
    return 0;
}

int early_serial8250_setup_uart8250(char *buf) { return setup_earlycon(buf, "uart8250", early_serial8250_setup); }

int early_serial8250_setup_uart(char *buf) { return setup_earlycon(buf, "uart", early_serial8250_setup); }

} // namespace

extern "C" {

int setup_early_serial8250_console(char *cmdline)
{
    const char *name;
    if (!strncmp(cmdline, "uart8250", 8))
        name = "uart8250";
    else if (!strncmp(cmdline, "uart", 4) && cmdline[4] == ',')
        name = "uart";
    else
        return -ENODEV;
    return setup_earlycon(cmdline, name, early_serial8250_setup);
}

int serial8250_find_port_for_earlycon(void)
{
    earlycon_device *device = early_device;
    uart_port *port = device ? &device->port : nullptr;
    if (!port || (!port->membase && !port->iobase))
        return -ENODEV;
    int line = serial8250_find_port(port);
    if (line < 0)
        return -ENODEV;

    // "console=uart8250,..." (name "uart", index 8250) becomes ttyS<line>
    // with the early console's options; failing that, "console=uart,...".
    char uart[] = "uart";
    char ttys[] = "ttyS";
    int ret = update_console_cmdline(uart, 8250, ttys, line, device->options);
    if (ret < 0)
        ret = update_console_cmdline(uart, 0, ttys, line, device->options);
    return ret;
}

} // extern "C"

early_param("earlycon", early_serial8250_setup_uart8250);
early_param("earlycon", early_serial8250_setup_uart);

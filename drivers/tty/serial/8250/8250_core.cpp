// The 8250 driver's port table and its life cycle: the legacy PC ports,
// start-up and exit, registration of ports by bus drivers, the
// "serial8250" platform driver, the boot options and the "ttyS" console.
#define MODULE_PARAM_PREFIX "8250."

#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/interrupt.h>
#include <tovix/moduleparam.h>
#include <tovix/mutex.h>
#include <tovix/platform_device.h>
#include <tovix/printk.h>

#include "8250.h"

extern "C" {
unsigned int nr_uarts = 4;
unsigned int share_irqs = 1;
unsigned int skip_txen_test;
}

unsigned long probe_rsa[4];
unsigned int probe_rsa_count;
uart_8250_port serial8250_ports[UART_NR];

module_param(nr_uarts, uint, 0644);
module_param(share_irqs, uint, 0644);
module_param(skip_txen_test, uint, 0644);
module_param_array(probe_rsa, ulong, &probe_rsa_count, 0444);

namespace {

struct old_serial_port {
    unsigned int uart;
    unsigned int baud_base;
    unsigned int port;
    unsigned int irq;
    upf_t flags;
    unsigned char hub6;
    unsigned char io_type;
    unsigned char *iomem_base;
    unsigned short iomem_reg_shift;
    unsigned long irqflags;
};

// The four PC ports.  The fourth is probed with the loop-back test.
constexpr old_serial_port old_serial_port_table[] = {
    {0, 115200, 0x3f8, 4, UPF_BOOT_AUTOCONF | UPF_SKIP_TEST, 0, UPIO_PORT, nullptr, 0, 0},
    {0, 115200, 0x2f8, 3, UPF_BOOT_AUTOCONF | UPF_SKIP_TEST, 0, UPIO_PORT, nullptr, 0, 0},
    {0, 115200, 0x3e8, 4, UPF_BOOT_AUTOCONF | UPF_SKIP_TEST, 0, UPIO_PORT, nullptr, 0, 0},
    {0, 115200, 0x2e8, 3, UPF_BOOT_AUTOCONF, 0, UPIO_PORT, nullptr, 0, 0},
};

DEFINE_MUTEX(serial_mutex);
platform_device *serial8250_isa_devs;
void (*serial8250_isa_config)(int port, uart_port *up, unsigned short *capabilities);

void serial8250_isa_init_ports(void)
{
    static bool first = true;
    if (!first)
        return;
    first = false;

    if (nr_uarts > UART_NR)
        nr_uarts = UART_NR;

    for (unsigned int i = 0; i < nr_uarts; i++) {
        uart_8250_port *up = &serial8250_ports[i];
        uart_port *port = &up->port;
        port->line = i;
        spin_lock_init(&port->lock);
        serial8250_init_timer(up);
        up->cur_iotype = 0xff;
        up->mcr_mask = 0xff;
        up->mcr_force = 0;
        port->ops = &serial8250_pops;
    }

    unsigned int legacy = nr_uarts < 4 ? nr_uarts : 4;
    for (unsigned int i = 0; i < legacy; i++) {
        const old_serial_port &row = old_serial_port_table[i];
        uart_8250_port *up = &serial8250_ports[i];
        uart_port *port = &up->port;
        port->iobase = row.port;
        port->irq = row.irq == 2 ? 9 : row.irq;
        port->irqflags = row.irqflags;
        port->uartclk = row.baud_base * 16;
        port->flags = row.flags;
        port->hub6 = row.hub6;
        port->membase = row.iomem_base;
        port->iotype = row.io_type;
        port->regshift = (unsigned char)row.iomem_reg_shift;
        set_io_from_upio(port);
        if (share_irqs)
            port->irqflags |= IRQ_REQ_SHARED;
        if (serial8250_isa_config)
            serial8250_isa_config((int)i, port, &up->capabilities);
    }
}

void serial8250_register_ports(uart_driver *drv, device *dev)
{
    for (unsigned int i = 0; i < nr_uarts; i++) {
        uart_8250_port *up = &serial8250_ports[i];
        if (up->port.dev)
            continue;
        up->port.dev = dev;
        if (up->port.flags & UPF_FIXED_TYPE)
            serial8250_init_fixed_type_port(up, up->port.type);
        uart_add_one_port(drv, &up->port);
    }
}

uart_8250_port *serial8250_find_match_or_unused(uart_port *port)
{
    unsigned int i;
    for (i = 0; i < nr_uarts; i++)
        if (uart_match_port(&serial8250_ports[i].port, port))
            return &serial8250_ports[i];
    // A slot never used, then any slot without hardware.
    for (i = 0; i < nr_uarts; i++)
        if (serial8250_ports[i].port.type == PORT_UNKNOWN && serial8250_ports[i].port.iobase == 0)
            return &serial8250_ports[i];
    for (i = 0; i < nr_uarts; i++)
        if (serial8250_ports[i].port.type == PORT_UNKNOWN)
            return &serial8250_ports[i];
    return nullptr;
}

// ---- the "ttyS" console

void serial8250_console_write(console *co, const char *s, unsigned int count)
{
    serial8250_console_write_port(&serial8250_ports[co->index], s, count);
}

int serial8250_console_setup(console *co, char *options)
{
    // No index given (-1) or one beyond the table: the first line.
    if (co->index < 0 || (unsigned int)co->index >= nr_uarts)
        co->index = 0;
    uart_port *port = &serial8250_ports[co->index].port;
    if (!port->iobase && !port->membase)
        return -ENODEV;

    int baud = 9600, bits = 8, parity = 'n', flow = 'n';
    if (options)
        uart_parse_options(options, &baud, &parity, &bits, &flow);
    return uart_set_options(port, co, baud, parity, bits, flow);
}

int serial8250_console_early_setup(void) { return serial8250_find_port_for_earlycon(); }

int serial8250_console_init(void)
{
    serial8250_isa_init_ports();
    register_console(&serial8250_console);
    return 0;
}

// ---- the platform driver

int serial8250_probe(platform_device *dev)
{
    plat_serial8250_port *p = static_cast<plat_serial8250_port *>(dev_get_platdata(&dev->dev));
    uart_8250_port uart;
    memset(&uart, 0, sizeof(uart));

    upf_t irqflag = share_irqs ? IRQ_REQ_SHARED : 0;
    for (int i = 0; p && p->flags != 0; p++, i++) {
        uart.port.iobase = p->iobase;
        uart.port.membase = static_cast<unsigned char *>(p->membase);
        uart.port.irq = p->irq;
        uart.port.irqflags = p->irqflags | irqflag;
        uart.port.uartclk = p->uartclk;
        uart.port.regshift = p->regshift;
        uart.port.iotype = p->iotype;
        uart.port.flags = p->flags;
        uart.port.mapbase = p->mapbase;
        uart.port.hub6 = p->hub6;
        uart.port.private_data = p->private_data;
        uart.port.type = p->type;
        uart.port.serial_in = p->serial_in;
        uart.port.serial_out = p->serial_out;
        uart.port.handle_irq = p->handle_irq;
        uart.port.handle_break = p->handle_break;
        uart.port.set_termios = p->set_termios;
        uart.port.pm = p->pm;
        uart.port.dev = &dev->dev;
        int ret = serial8250_register_8250_port(&uart);
        if (ret < 0)
            dev_err(&dev->dev, "unable to register port at index %d (IO%lx MEM%llx IRQ%d): %d\n", i, p->iobase,
                    (unsigned long long)p->mapbase, p->irq, ret);
    }
    return 0;
}

int serial8250_remove(platform_device *dev)
{
    for (unsigned int i = 0; i < nr_uarts; i++)
        if (serial8250_ports[i].port.dev == &dev->dev)
            serial8250_unregister_port((int)i);
    return 0;
}

int serial8250_suspend(platform_device *dev, pm_message_t)
{
    for (unsigned int i = 0; i < UART_NR; i++) {
        uart_8250_port *up = &serial8250_ports[i];
        if (up->port.type != PORT_UNKNOWN && up->port.dev == &dev->dev)
            uart_suspend_port(&serial8250_reg, &up->port);
    }
    return 0;
}

int serial8250_resume(platform_device *dev)
{
    for (unsigned int i = 0; i < UART_NR; i++) {
        uart_8250_port *up = &serial8250_ports[i];
        if (up->port.type != PORT_UNKNOWN && up->port.dev == &dev->dev)
            uart_resume_port(&serial8250_reg, &up->port);
    }
    return 0;
}

platform_driver serial8250_isa_driver;

// Filled at start-up: a constant initialiser would have to spell out every
// field of the embedded driver record.
void serial8250_fill_isa_driver(void)
{
    serial8250_isa_driver.probe = serial8250_probe;
    serial8250_isa_driver.remove = serial8250_remove;
    serial8250_isa_driver.suspend = serial8250_suspend;
    serial8250_isa_driver.resume = serial8250_resume;
    serial8250_isa_driver.driver.name = "serial8250";
}

int serial8250_init(void)
{
    serial8250_isa_init_ports();
    printk(KERN_INFO "Serial: 8250/16550 driver, %d ports, IRQ sharing %sabled\n", nr_uarts,
           share_irqs ? "en" : "dis");

    serial8250_reg.nr = UART_NR;
    int ret = uart_register_driver(&serial8250_reg);
    if (ret)
        return ret;

    ret = serial8250_pnp_init();
    if (ret)
        goto unreg_uart_drv;

    serial8250_isa_devs = platform_device_alloc("serial8250", PLAT8250_DEV_LEGACY);
    if (!serial8250_isa_devs) {
        ret = -ENOMEM;
        goto unreg_pnp;
    }
    ret = platform_device_add(serial8250_isa_devs);
    if (ret)
        goto put_dev;

    serial8250_register_ports(&serial8250_reg, &serial8250_isa_devs->dev);

    serial8250_fill_isa_driver();
    ret = platform_driver_register(&serial8250_isa_driver);
    if (ret == 0)
        return 0;

    platform_device_del(serial8250_isa_devs);
put_dev:
    platform_device_put(serial8250_isa_devs);
    serial8250_isa_devs = nullptr;
unreg_pnp:
    serial8250_pnp_exit();
unreg_uart_drv:
    uart_unregister_driver(&serial8250_reg);
    return ret;
}

} // namespace

extern "C" {

uart_driver serial8250_reg = {
    .owner = nullptr,
    .driver_name = "serial",
    .dev_name = "ttyS",
    .major = 4,
    .minor = 64,
    .nr = UART_NR,
    .cons = &serial8250_console,
    .state = nullptr,
    .tty_driver = nullptr,
};

console serial8250_console = {
    .name = "ttyS",
    .write = serial8250_console_write,
    .read = nullptr,
    .device = uart_console_device,
    .unblank = nullptr,
    .setup = serial8250_console_setup,
    .early_setup = serial8250_console_early_setup,
    .flags = CON_PRINTBUFFER | CON_ANYTIME,
    .index = -1,
    .cflag = 0,
    .data = &serial8250_reg,
    .next = nullptr,
};

int serial8250_find_port(uart_port *p)
{
    for (unsigned int line = 0; line < nr_uarts; line++)
        if (uart_match_port(p, &serial8250_ports[line].port))
            return (int)line;
    return -ENODEV;
}

void serial8250_suspend_port(int line) { uart_suspend_port(&serial8250_reg, &serial8250_ports[line].port); }

void serial8250_resume_port(int line) { uart_resume_port(&serial8250_reg, &serial8250_ports[line].port); }

void serial8250_set_isa_configurator(void (*v)(int port, uart_port *up, unsigned short *capabilities))
{
    serial8250_isa_config = v;
}

int early_serial_setup(uart_port *port)
{
    if (port->line >= UART_NR)
        return -ENODEV;
    serial8250_isa_init_ports();
    uart_port *p = &serial8250_ports[port->line].port;
    p->iobase = port->iobase;
    p->membase = port->membase;
    p->irq = port->irq;
    p->irqflags = port->irqflags;
    p->uartclk = port->uartclk;
    p->fifosize = port->fifosize;
    p->regshift = port->regshift;
    p->iotype = port->iotype;
    p->flags = port->flags;
    p->mapbase = port->mapbase;
    p->private_data = port->private_data;
    p->type = port->type;
    p->line = port->line;
    set_io_from_upio(p);
    if (port->serial_in)
        p->serial_in = port->serial_in;
    if (port->serial_out)
        p->serial_out = port->serial_out;
    if (port->handle_irq)
        p->handle_irq = port->handle_irq;
    return 0;
}

int serial8250_register_8250_port(uart_8250_port *up)
{
    if (up->port.uartclk == 0)
        return -EINVAL;

    int ret = -ENOSPC;
    mutex_lock(&serial_mutex);
    uart_8250_port *uart = serial8250_find_match_or_unused(&up->port);
    // A slot PnP reserved for an infrared port is never handed out.
    if (uart && uart->port.type != PORT_8250_CIR) {
        if (uart->port.dev)
            uart_remove_one_port(&serial8250_reg, &uart->port);

        uart->port.iobase = up->port.iobase;
        uart->port.membase = up->port.membase;
        uart->port.irq = up->port.irq;
        uart->port.irqflags = up->port.irqflags;
        uart->port.uartclk = up->port.uartclk;
        uart->port.fifosize = up->port.fifosize;
        uart->port.regshift = up->port.regshift;
        uart->port.iotype = up->port.iotype;
        uart->port.flags = up->port.flags | UPF_BOOT_AUTOCONF;
        uart->bugs = up->bugs;
        uart->port.mapbase = up->port.mapbase;
        uart->port.private_data = up->port.private_data;
        uart->tx_loadsz = up->tx_loadsz;
        uart->capabilities = up->capabilities;
        if (uart->port.fifosize && !uart->tx_loadsz)
            uart->tx_loadsz = uart->port.fifosize;
        if (up->port.dev)
            uart->port.dev = up->port.dev;
        if (up->port.flags & UPF_FIXED_TYPE)
            serial8250_init_fixed_type_port(uart, up->port.type);

        set_io_from_upio(&uart->port);
        if (up->port.serial_in)
            uart->port.serial_in = up->port.serial_in;
        if (up->port.serial_out)
            uart->port.serial_out = up->port.serial_out;
        if (up->port.handle_irq)
            uart->port.handle_irq = up->port.handle_irq;
        if (up->port.set_termios)
            uart->port.set_termios = up->port.set_termios;
        if (up->port.pm)
            uart->port.pm = up->port.pm;
        if (up->port.handle_break)
            uart->port.handle_break = up->port.handle_break;
        if (up->dl_read)
            uart->dl_read = up->dl_read;
        if (up->dl_write)
            uart->dl_write = up->dl_write;
        if (up->dma)
            uart->dma = up->dma;

        if (serial8250_isa_config)
            serial8250_isa_config(0, &uart->port, &uart->capabilities);

        ret = uart_add_one_port(&serial8250_reg, &uart->port);
        if (ret == 0)
            ret = (int)uart->port.line;
    }
    mutex_unlock(&serial_mutex);
    return ret;
}

void serial8250_unregister_port(int line)
{
    uart_8250_port *uart = &serial8250_ports[line];
    mutex_lock(&serial_mutex);
    uart_remove_one_port(&serial8250_reg, &uart->port);
    // The descriptor is its bus driver's, which may free it now: the next
    // port in this slot must not find it.
    uart->dma = nullptr;
    if (serial8250_isa_devs) {
        // The line keeps a node that SERIAL_SET_INFO can configure.
        uart->port.flags &= ~UPF_BOOT_AUTOCONF;
        uart->port.type = PORT_UNKNOWN;
        uart->port.dev = &serial8250_isa_devs->dev;
        uart->capabilities = 0;
        uart_add_one_port(&serial8250_reg, &uart->port);
    } else {
        uart->port.dev = nullptr;
    }
    mutex_unlock(&serial_mutex);
}

} // extern "C"

console_initcall(serial8250_console_init);
device_initcall(serial8250_init);

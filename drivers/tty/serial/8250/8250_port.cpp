// The 8250 ports themselves: register access for each I/O type, the
// port-type table and autoconfiguration, start-up and shutdown, the
// interrupt chains, receive and transmit, line settings and sleep.  Every
// register sequence runs under the port lock with interrupts off; the
// interrupt handler takes a chain's lock, then each port's.
#include <tovix/bug.h>
#include <tovix/delay.h>
#include <tovix/errno.h>
#include <tovix/interrupt.h>
#include <tovix/irqflags.h>
#include <tovix/io.h>
#include <tovix/ioport.h>
#include <tovix/jiffies.h>
#include <tovix/mutex.h>
#include <tovix/nmi.h>
#include <tovix/printk.h>
#include <tovix/ratelimit.h>
#include <tovix/slab.h>
#include <tovix/x86/io.h>

#include "8250.h"

const serial8250_config uart_config[PORT_MAX_8250 + 1] = {
    [PORT_UNKNOWN] = {"unknown", 1, 1, 0, 0},
    [PORT_8250] = {"8250", 1, 1, 0, 0},
    [PORT_16450] = {"16450", 1, 1, 0, 0},
    [PORT_16550] = {"16550", 1, 1, 0, 0},
    [PORT_16550A] = {"16550A", 16, 16, 0x81, UART_CAP_FIFO},
    [PORT_CIRRUS] = {"Cirrus", 1, 1, 0, 0},
    [PORT_16650] = {"ST16650", 1, 1, 0, UART_CAP_FIFO | UART_CAP_EFR | UART_CAP_SLEEP},
    [PORT_16650V2] = {"ST16650V2", 32, 16, 0x41, UART_CAP_FIFO | UART_CAP_EFR | UART_CAP_SLEEP},
    [PORT_16750] = {"TI16750", 64, 64, 0xa1, UART_CAP_FIFO | UART_CAP_SLEEP | UART_CAP_AFE},
    [PORT_STARTECH] = {"Startech", 1, 1, 0, 0},
    [PORT_16C950] = {"16C950/954", 128, 128, 0x81, UART_CAP_FIFO | UART_CAP_SLEEP},
    [PORT_16654] = {"ST16654", 64, 32, 0x61, UART_CAP_FIFO | UART_CAP_EFR | UART_CAP_SLEEP},
    [PORT_16850] = {"XR16850", 128, 128, 0x81, UART_CAP_FIFO | UART_CAP_EFR | UART_CAP_SLEEP},
    [PORT_RSA] = {"RSA", 2048, 2048, 0xc1, UART_CAP_FIFO},
    [PORT_NS16550A] = {"NS16550A", 16, 16, 0x81, UART_CAP_FIFO | UART_NATSEMI},
    [PORT_XSCALE] = {"XScale", 32, 32, 0x81, UART_CAP_FIFO | UART_CAP_UUE | UART_CAP_RTOIE},
    [16] = {nullptr, 0, 0, 0, 0},
    [PORT_OCTEON] = {"OCTEON", 64, 64, 0x81, UART_CAP_FIFO},
    [PORT_AR7] = {"AR7", 16, 16, 0x01, UART_CAP_FIFO | UART_CAP_AFE},
    [PORT_U6_16550A] = {"U6_16550A", 64, 64, 0x81, UART_CAP_FIFO | UART_CAP_AFE},
    [PORT_TEGRA] = {"Tegra", 32, 8, 0x51, UART_CAP_FIFO | UART_CAP_RTOIE},
    [PORT_XR17D15X] = {"XR17D15X", 64, 64, 0x81, UART_CAP_FIFO | UART_CAP_AFE | UART_CAP_EFR | UART_CAP_SLEEP},
    [PORT_LPC3220] = {"LPC3220", 64, 32, 0x09, UART_CAP_FIFO},
    [PORT_8250_CIR] = {"CIR port", 0, 0, 0, 0},
    [PORT_XR17V35X] = {"XR17V35X", 256, 256, 0xf1, UART_CAP_FIFO | UART_CAP_AFE | UART_CAP_EFR | UART_CAP_SLEEP},
    [PORT_BRCM_TRUMANAGE] = {"TruManage", 1, 1024, 0, UART_CAP_HFIFO},
    [PORT_ALTR_16550_F32] = {"Altera 16550 FIFO32", 32, 32, 0x81, UART_CAP_FIFO | UART_CAP_AFE},
    [PORT_ALTR_16550_F64] = {"Altera 16550 FIFO64", 64, 64, 0x81, UART_CAP_FIFO | UART_CAP_AFE},
    [PORT_ALTR_16550_F128] = {"Altera 16550 FIFO128", 128, 128, 0x81, UART_CAP_FIFO | UART_CAP_AFE},
};

namespace {

// 10 messages per 5 seconds for the start-up and runaway-interrupt reports.
DEFINE_RATELIMIT_STATE(serial_ratelimit, 5 * HZ, 10);

// ---- register access

unsigned int io_serial_in(uart_port *p, int offset)
{
    return inb((u16)(p->iobase + (offset << p->regshift)));
}

void io_serial_out(uart_port *p, int offset, int value)
{
    outb((u8)value, (u16)(p->iobase + (offset << p->regshift)));
}

unsigned int hub6_serial_in(uart_port *p, int offset)
{
    offset = offset << p->regshift;
    outb((u8)(p->hub6 - 1 + offset), (u16)p->iobase);
    return inb((u16)(p->iobase + 1));
}

void hub6_serial_out(uart_port *p, int offset, int value)
{
    offset = offset << p->regshift;
    outb((u8)(p->hub6 - 1 + offset), (u16)p->iobase);
    outb((u8)value, (u16)(p->iobase + 1));
}

unsigned int mem_serial_in(uart_port *p, int offset)
{
    return *reinterpret_cast<volatile u8 *>(p->membase + (offset << p->regshift));
}

void mem_serial_out(uart_port *p, int offset, int value)
{
    *reinterpret_cast<volatile u8 *>(p->membase + (offset << p->regshift)) = (u8)value;
}

unsigned int mem32_serial_in(uart_port *p, int offset)
{
    return *reinterpret_cast<volatile u32 *>(p->membase + (offset << p->regshift));
}

void mem32_serial_out(uart_port *p, int offset, int value)
{
    *reinterpret_cast<volatile u32 *>(p->membase + (offset << p->regshift)) = (u32)value;
}

int default_serial_dl_read(uart_8250_port *up) { return serial_in(up, UART_DLL) | serial_in(up, UART_DLM) << 8; }

void default_serial_dl_write(uart_8250_port *up, int value)
{
    serial_out(up, UART_DLL, value & 0xff);
    serial_out(up, UART_DLM, value >> 8 & 0xff);
}

void serial_icr_write(uart_8250_port *up, int offset, int value)
{
    serial_out(up, UART_SCR, offset);
    serial_out(up, UART_ICR, value);
}

unsigned int serial_icr_read(uart_8250_port *up, int offset)
{
    serial_icr_write(up, UART_ACR, up->acr | UART_ACR_ICRRD);
    serial_out(up, UART_SCR, offset);
    unsigned int value = (unsigned int)serial_in(up, UART_ICR);
    serial_icr_write(up, UART_ACR, up->acr);
    return value;
}

// Reinstall the accessors when SERIAL_SET_INFO changed the I/O type.
void serial8250_refresh_io(uart_8250_port *up)
{
    if (up->port.iotype != up->cur_iotype)
        set_io_from_upio(&up->port);
}

void serial8250_clear_fifos(uart_8250_port *p)
{
    if (p->capabilities & UART_CAP_FIFO) {
        serial_out(p, UART_FCR, UART_FCR_ENABLE_FIFO);
        serial_out(p, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
        serial_out(p, UART_FCR, 0);
    }
}

void serial8250_set_sleep(uart_8250_port *p, int sleep)
{
    if (p->port.type == PORT_XR17D15X || p->port.type == PORT_XR17V35X) {
        serial_out(p, UART_EXAR_SLEEP, sleep ? 0xff : 0);
        return;
    }
    if (p->capabilities & UART_CAP_SLEEP) {
        if (p->capabilities & UART_CAP_EFR) {
            serial_out(p, UART_LCR, UART_LCR_CONF_MODE_B);
            serial_out(p, UART_EFR, UART_EFR_ECB);
            serial_out(p, UART_LCR, 0);
        }
        serial_out(p, UART_IER, sleep ? UART_IER_SLEEP : 0);
        if (p->capabilities & UART_CAP_EFR) {
            serial_out(p, UART_LCR, UART_LCR_CONF_MODE_B);
            serial_out(p, UART_EFR, 0);
            serial_out(p, UART_LCR, 0);
        }
    }
}

// ---- RSA boards

int __enable_rsa(uart_8250_port *up)
{
    unsigned char mode = (unsigned char)serial_in(up, UART_RSA_MSR);
    int result = mode & UART_RSA_MSR_FIFO;
    if (!result) {
        serial_out(up, UART_RSA_MSR, mode | UART_RSA_MSR_FIFO);
        mode = (unsigned char)serial_in(up, UART_RSA_MSR);
        result = mode & UART_RSA_MSR_FIFO;
    }
    if (result)
        up->port.uartclk = SERIAL_RSA_BAUD_BASE * 16;
    return result;
}

// ---- resources

// Where a port's registers live, for claiming and giving back their window.
enum class reg_window { none, mem, io };

reg_window std_window(const uart_port *port)
{
    switch (port->iotype) {
    case UPIO_AU:
    case UPIO_TSI:
    case UPIO_MEM32:
    case UPIO_MEM:
        // A memory port without an address has nothing to claim.
        return port->mapbase ? reg_window::mem : reg_window::none;
    case UPIO_HUB6:
    case UPIO_PORT:
        return reg_window::io;
    default:
        return reg_window::none;
    }
}

// UPIO_AU ports decode a whole page; the others eight registers spaced
// by the shift.
unsigned int std_window_size(const uart_port *port)
{
    return port->iotype == UPIO_AU ? 4096u : 8u << port->regshift;
}

int serial8250_request_std_resource(uart_8250_port *up)
{
    uart_port *port = &up->port;
    unsigned int size = std_window_size(port);
    switch (std_window(port)) {
    case reg_window::mem:
        if (!request_mem_region(port->mapbase, size, "serial"))
            return -EBUSY;
        if (port->flags & UPF_IOREMAP) {
            port->membase = static_cast<unsigned char *>(ioremap_nocache(port->mapbase, size));
            if (!port->membase) {
                release_mem_region(port->mapbase, size);
                return -ENOMEM;
            }
        }
        break;
    case reg_window::io:
        if (!request_region(port->iobase, size, "serial"))
            return -EBUSY;
        break;
    case reg_window::none:
        break;
    }
    return 0;
}

void serial8250_release_std_resource(uart_8250_port *up)
{
    uart_port *port = &up->port;
    unsigned int size = std_window_size(port);
    switch (std_window(port)) {
    case reg_window::mem:
        if (port->flags & UPF_IOREMAP) {
            iounmap(port->membase);
            port->membase = nullptr;
        }
        release_mem_region(port->mapbase, size);
        break;
    case reg_window::io:
        release_region(port->iobase, size);
        break;
    case reg_window::none:
        break;
    }
}

int serial8250_request_rsa_resource(uart_8250_port *up)
{
    unsigned long start = 8ul << up->port.regshift;
    unsigned int size = 8u << up->port.regshift;
    if (up->port.iotype != UPIO_PORT && up->port.iotype != UPIO_HUB6)
        return -EINVAL;
    if (!request_region(up->port.iobase - start, size, "serial-rsa"))
        return -EBUSY;
    return 0;
}

void serial8250_release_rsa_resource(uart_8250_port *up)
{
    unsigned long offset = 8ul << up->port.regshift;
    unsigned int size = 8u << up->port.regshift;
    if (up->port.iotype == UPIO_PORT || up->port.iotype == UPIO_HUB6)
        release_region(up->port.iobase - offset, size);
}

// ---- autoconfiguration

// Characters the receive FIFO holds: fill it through loop-back at the
// fastest rate and count what comes back.
int size_fifo(uart_8250_port *up)
{
    unsigned char old_lcr = (unsigned char)serial_in(up, UART_LCR);
    serial_out(up, UART_LCR, 0);
    unsigned char old_fcr = (unsigned char)serial_in(up, UART_FCR);
    unsigned char old_mcr = (unsigned char)serial_in(up, UART_MCR);
    serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
    serial_out(up, UART_MCR, UART_MCR_LOOP);
    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_A);
    int old_dl = serial_dl_read(up);
    serial_dl_write(up, 0x0001);
    serial_out(up, UART_LCR, 0x03);
    for (int count = 0; count < 256; count++)
        serial_out(up, UART_TX, count);
    mdelay(20);
    int count;
    for (count = 0; (serial_in(up, UART_LSR) & UART_LSR_DR) && count < 256; count++)
        serial_in(up, UART_RX);
    serial_out(up, UART_FCR, old_fcr);
    serial_out(up, UART_MCR, old_mcr);
    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_A);
    serial_dl_write(up, old_dl);
    serial_out(up, UART_LCR, old_lcr);
    return count;
}

unsigned int autoconfig_read_divisor_id(uart_8250_port *p)
{
    unsigned char old_lcr = (unsigned char)serial_in(p, UART_LCR);
    serial_out(p, UART_LCR, UART_LCR_CONF_MODE_A);
    unsigned char old_dll = (unsigned char)serial_in(p, UART_DLL);
    unsigned char old_dlm = (unsigned char)serial_in(p, UART_DLM);
    serial_out(p, UART_DLL, 0);
    serial_out(p, UART_DLM, 0);
    unsigned int id = (unsigned int)(serial_in(p, UART_DLL) | serial_in(p, UART_DLM) << 8);
    serial_out(p, UART_DLL, old_dll);
    serial_out(p, UART_DLM, old_dlm);
    serial_out(p, UART_LCR, old_lcr);
    return id;
}

void autoconfig_has_efr(uart_8250_port *up)
{
    up->capabilities |= UART_CAP_EFR | UART_CAP_SLEEP;
    up->acr = 0;
    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
    serial_out(up, UART_EFR, UART_EFR_ECB);
    serial_out(up, UART_LCR, 0x00);
    unsigned int id1 = serial_icr_read(up, UART_ID1);
    unsigned int id2 = serial_icr_read(up, UART_ID2);
    unsigned int id3 = serial_icr_read(up, UART_ID3);
    unsigned int rev = serial_icr_read(up, UART_REV);
    if (id1 == 0x16 && id2 == 0xc9 && (id3 == 0x50 || id3 == 0x52 || id3 == 0x54)) {
        up->port.type = PORT_16C950;
        if (id3 == 0x52 && rev == 0x01)
            up->bugs |= UART_BUG_QUOT;
        return;
    }
    unsigned int id = autoconfig_read_divisor_id(up);
    unsigned int hi = id >> 8;
    if (hi == 0x10 || hi == 0x12 || hi == 0x14) {
        up->port.type = PORT_16850;
        return;
    }
    up->port.type = size_fifo(up) == 64 ? PORT_16654 : PORT_16650V2;
}

void autoconfig_8250(uart_8250_port *up)
{
    up->port.type = PORT_8250;
    unsigned char scratch = (unsigned char)serial_in(up, UART_SCR);
    serial_out(up, UART_SCR, 0xa5);
    unsigned char status1 = (unsigned char)serial_in(up, UART_SCR);
    serial_out(up, UART_SCR, 0x5a);
    unsigned char status2 = (unsigned char)serial_in(up, UART_SCR);
    serial_out(up, UART_SCR, scratch);
    if (status1 == 0xa5 && status2 == 0x5a)
        up->port.type = PORT_16450;
}

// Some chips answer like an EFR chip but are plain 16550As.
bool broken_efr(uart_8250_port *up) { return autoconfig_read_divisor_id(up) == 0x0201 && size_fifo(up) == 16; }

void autoconfig_16550a(uart_8250_port *up)
{
    up->port.type = PORT_16550A;
    up->capabilities |= UART_CAP_FIFO;

    if (up->port.flags & UPF_EXAR_EFR) {
        unsigned int id = (unsigned int)serial_in(up, UART_EXAR_DVID);
        if (id == 0x82 || id == 0x84 || id == 0x88) {
            up->port.type = PORT_XR17V35X;
            up->capabilities |= UART_CAP_AFE | UART_CAP_EFR | UART_CAP_SLEEP;
            return;
        }
    }

    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_A);
    if (serial_in(up, UART_EFR) == 0) {
        serial_out(up, UART_EFR, 0xa8);
        if (serial_in(up, UART_EFR) != 0) {
            up->port.type = PORT_16650;
            up->capabilities |= UART_CAP_EFR | UART_CAP_SLEEP;
        }
        serial_out(up, UART_EFR, 0);
        return;
    }

    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
    if (serial_in(up, UART_EFR) == 0 && !broken_efr(up)) {
        autoconfig_has_efr(up);
        return;
    }

    // National Semiconductor SuperIO: bank 2 follows the loop bit.
    serial_out(up, UART_LCR, 0);
    unsigned char status1 = (unsigned char)serial_in(up, UART_MCR);
    serial_out(up, UART_LCR, 0xe0);
    unsigned char status2 = (unsigned char)serial_in(up, UART_EXCR1);
    if (!((status2 ^ status1) & UART_MCR_LOOP)) {
        serial_out(up, UART_LCR, 0);
        serial_out(up, UART_MCR, status1 ^ UART_MCR_LOOP);
        serial_out(up, UART_LCR, 0xe0);
        status2 = (unsigned char)serial_in(up, UART_EXCR1);
        serial_out(up, UART_LCR, 0);
        serial_out(up, UART_MCR, status1);
        if ((status2 ^ status1) & UART_MCR_LOOP) {
            serial_out(up, UART_LCR, 0xe0);
            unsigned int quot = (unsigned int)serial_dl_read(up);
            unsigned char excr2 = (unsigned char)serial_in(up, UART_EXCR2);
            if ((excr2 & 0x30) != 0x10) {
                serial_out(up, UART_EXCR2, (excr2 & 0x4f) | 0x10);
                serial_dl_write(up, (int)((quot << 3) & 0xffff));
            }
            serial_out(up, UART_LCR, 0);
            up->port.uartclk = 921600 * 16;
            up->port.type = PORT_NS16550A;
            up->capabilities |= UART_NATSEMI;
            return;
        }
    }

    // TI16750: 64-byte mode sticks only with the divisor latch set.
    serial_out(up, UART_LCR, 0);
    serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR7_64BYTE);
    unsigned char s1 = (unsigned char)(serial_in(up, UART_IIR) >> 5);
    serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_A);
    serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR7_64BYTE);
    unsigned char s2 = (unsigned char)(serial_in(up, UART_IIR) >> 5);
    serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
    serial_out(up, UART_LCR, 0);
    if (s1 == 6 && s2 == 7) {
        up->port.type = PORT_16750;
        up->capabilities |= UART_CAP_AFE | UART_CAP_SLEEP;
        return;
    }

    // XScale: IER bit 6 (unit enable) is writable.
    unsigned char iersave = (unsigned char)serial_in(up, UART_IER);
    serial_out(up, UART_IER, iersave & ~UART_IER_UUE);
    if (!(serial_in(up, UART_IER) & UART_IER_UUE)) {
        serial_out(up, UART_IER, iersave | UART_IER_UUE);
        if (serial_in(up, UART_IER) & UART_IER_UUE) {
            up->port.type = PORT_XSCALE;
            up->capabilities |= UART_CAP_UUE | UART_CAP_RTOIE;
            return;
        }
    }
    serial_out(up, UART_IER, iersave);

    if (up->port.flags & UPF_EXAR_EFR) {
        up->port.type = PORT_XR17D15X;
        up->capabilities |= UART_CAP_AFE | UART_CAP_EFR | UART_CAP_SLEEP;
        return;
    }
    if (up->port.type == PORT_16550A && size_fifo(up) == 64) {
        up->port.type = PORT_U6_16550A;
        up->capabilities |= UART_CAP_AFE;
    }
}

void autoconfig(uart_8250_port *up, bool probe_rsa_on)
{
    uart_port *port = &up->port;
    if (!port->iobase && !port->mapbase && !port->membase)
        return;

    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    up->capabilities = 0;
    up->bugs = 0;

    if (!(port->flags & UPF_BUGGY_UART)) {
        // Does IER hold what is written?  The write to port 0x80 between
        // settles a bus that would otherwise echo the last value.
        unsigned char scratch = (unsigned char)serial_in(up, UART_IER);
        serial_out(up, UART_IER, 0);
        outb(0xff, 0x80);
        unsigned char scratch2 = (unsigned char)(serial_in(up, UART_IER) & 0x0f);
        serial_out(up, UART_IER, 0x0f);
        outb(0, 0x80);
        unsigned char scratch3 = (unsigned char)(serial_in(up, UART_IER) & 0x0f);
        serial_out(up, UART_IER, scratch);
        if (scratch2 != 0 || scratch3 != 0x0f) {
            spin_unlock_irqrestore(&port->lock, flags);
            return;
        }
    }

    unsigned char save_mcr = (unsigned char)serial_in(up, UART_MCR);
    unsigned char save_lcr = (unsigned char)serial_in(up, UART_LCR);

    if (!(port->flags & UPF_SKIP_TEST)) {
        serial_out(up, UART_MCR, UART_MCR_LOOP | 0x0a);
        unsigned char status1 = (unsigned char)(serial_in(up, UART_MSR) & 0xf0);
        serial_out(up, UART_MCR, save_mcr);
        if (status1 != 0x90) {
            spin_unlock_irqrestore(&port->lock, flags);
            return;
        }
    }

    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
    serial_out(up, UART_EFR, 0);
    serial_out(up, UART_LCR, 0);
    serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
    unsigned char scratch = (unsigned char)serial_in(up, UART_IIR);
    switch (scratch >> 6) {
    case 0:
        autoconfig_8250(up);
        break;
    case 1:
        port->type = PORT_UNKNOWN;
        break;
    case 2:
        port->type = PORT_16550;
        break;
    case 3:
        autoconfig_16550a(up);
        break;
    }

    if (port->type == PORT_16550A && probe_rsa_on) {
        for (unsigned int i = 0; i < probe_rsa_count; ++i) {
            if (probe_rsa[i] == port->iobase && __enable_rsa(up)) {
                port->type = PORT_RSA;
                break;
            }
        }
    }

    serial_out(up, UART_LCR, save_lcr);
    unsigned short detected = up->capabilities;
    port->fifosize = uart_config[port->type].fifo_size;
    up->capabilities = (unsigned short)uart_config[port->type].flags;
    up->tx_loadsz = uart_config[port->type].tx_loadsz;

    if (port->type != PORT_UNKNOWN) {
        if (port->type == PORT_RSA)
            serial_out(up, UART_RSA_FRR, 0);
        serial_out(up, UART_MCR, save_mcr);
        serial8250_clear_fifos(up);
        serial_in(up, UART_RX);
        serial_out(up, UART_IER, (up->capabilities & UART_CAP_UUE) ? UART_IER_UUE : 0);
    }
    spin_unlock_irqrestore(&port->lock, flags);

    if (up->capabilities != detected)
        printk(KERN_WARNING "ttyS%d: detected caps %08x should be %08x\n", serial_index(port), detected,
               up->capabilities);
}

// Finds the port's interrupt by making it raise one: modem-status and
// transmitter interrupts enabled with OUT2 on, and the probe watching.
void autoconfig_irq(uart_8250_port *up)
{
    uart_port *port = &up->port;
    const bool fourport = (port->flags & UPF_FOURPORT) != 0;
    const u16 icp = (u16)((port->iobase & 0xfe0) | 0x1f);
    u8 icp_saved = 0;
    if (fourport) {
        icp_saved = inb(icp);
        outb(0x80, icp);
        inb(icp);
    }
    // Interrupts already pending are forgotten first.
    probe_irq_off(probe_irq_on());
    int mcr_saved = serial_in(up, UART_MCR);
    int ier_saved = serial_in(up, UART_IER);
    serial_out(up, UART_MCR, UART_MCR_OUT1 | UART_MCR_OUT2);

    unsigned long candidates = probe_irq_on();
    serial_out(up, UART_MCR, 0);
    udelay(10);
    serial_out(up, UART_MCR, fourport ? UART_MCR_DTR | UART_MCR_RTS : UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2);
    serial_out(up, UART_IER, 0x0f);
    serial_in(up, UART_LSR);
    serial_in(up, UART_RX);
    serial_in(up, UART_IIR);
    serial_in(up, UART_MSR);
    serial_out(up, UART_TX, 0xff);
    udelay(20);
    int irq = probe_irq_off(candidates);

    serial_out(up, UART_MCR, mcr_saved);
    serial_out(up, UART_IER, ier_saved);
    if (fourport)
        outb(icp_saved, icp);
    port->irq = irq > 0 ? (unsigned int)irq : 0;
}

// ---- modem control and simple operations

unsigned int serial8250_tx_empty(uart_port *port)
{
    uart_8250_port *up = up_to_u8250p(port);
    uart_lock_guard guard(port);
    unsigned int lsr = (unsigned int)serial_in(up, UART_LSR);
    up->lsr_saved_flags |= lsr & UART_LSR_BRK_ERROR_BITS;
    return (lsr & BOTH_EMPTY) == BOTH_EMPTY ? TIOCSER_TEMT : 0;
}

// A modem register bit and the modem-line bit it stands for.
struct modem_bit {
    unsigned int reg;
    unsigned int tiocm;
};

constexpr modem_bit msr_lines[] = {
    {UART_MSR_DCD, TIOCM_CAR},
    {UART_MSR_RI, TIOCM_RNG},
    {UART_MSR_DSR, TIOCM_DSR},
    {UART_MSR_CTS, TIOCM_CTS},
};

constexpr modem_bit mcr_lines[] = {
    {UART_MCR_RTS, TIOCM_RTS},
    {UART_MCR_DTR, TIOCM_DTR},
    {UART_MCR_OUT1, TIOCM_OUT1},
    {UART_MCR_OUT2, TIOCM_OUT2},
    {UART_MCR_LOOP, TIOCM_LOOP},
};

template <size_t N>
unsigned int reg_to_tiocm(unsigned int reg, const modem_bit (&map)[N])
{
    unsigned int tiocm = 0;
    for (const modem_bit &b : map)
        if (reg & b.reg)
            tiocm |= b.tiocm;
    return tiocm;
}

template <size_t N>
unsigned int tiocm_to_reg(unsigned int tiocm, const modem_bit (&map)[N])
{
    unsigned int reg = 0;
    for (const modem_bit &b : map)
        if (tiocm & b.tiocm)
            reg |= b.reg;
    return reg;
}

unsigned int serial8250_get_mctrl(uart_port *port)
{
    uart_8250_port *up = up_to_u8250p(port);
    return reg_to_tiocm(serial8250_modem_status(up), msr_lines);
}

void serial8250_set_mctrl(uart_port *port, unsigned int mctrl)
{
    uart_8250_port *up = up_to_u8250p(port);
    unsigned char mcr = (unsigned char)tiocm_to_reg(mctrl, mcr_lines);
    mcr = (mcr & up->mcr_mask) | up->mcr_force | up->mcr;
    serial_out(up, UART_MCR, mcr);
}

void serial8250_break_ctl(uart_port *port, int break_state)
{
    uart_8250_port *up = up_to_u8250p(port);
    uart_lock_guard guard(port);
    if (break_state == -1)
        up->lcr |= UART_LCR_SBC;
    else
        up->lcr &= ~UART_LCR_SBC;
    serial_out(up, UART_LCR, up->lcr);
}

void __stop_tx(uart_8250_port *p)
{
    if (p->ier & UART_IER_THRI) {
        p->ier &= ~UART_IER_THRI;
        serial_out(p, UART_IER, p->ier);
    }
}

void serial8250_stop_tx(uart_port *port)
{
    uart_8250_port *up = up_to_u8250p(port);
    __stop_tx(up);
    if (port->type == PORT_16C950) {
        up->acr |= UART_ACR_TXDIS;
        serial_icr_write(up, UART_ACR, up->acr);
    }
}

void serial8250_start_tx(uart_port *port)
{
    uart_8250_port *up = up_to_u8250p(port);
    if (up->dma && !serial8250_tx_dma(up))
        return;
    if (!(up->ier & UART_IER_THRI)) {
        up->ier |= UART_IER_THRI;
        serial_out(up, UART_IER, up->ier);
        if (up->bugs & UART_BUG_TXEN) {
            // No interrupt will come for an already empty transmitter.
            unsigned char lsr = (unsigned char)serial_in(up, UART_LSR);
            up->lsr_saved_flags |= lsr & UART_LSR_BRK_ERROR_BITS;
            if (lsr & UART_LSR_TEMT)
                serial8250_tx_chars(up);
        }
    }
    if (port->type == PORT_16C950 && (up->acr & UART_ACR_TXDIS)) {
        up->acr &= ~UART_ACR_TXDIS;
        serial_icr_write(up, UART_ACR, up->acr);
    }
}

void serial8250_flush_buffer(uart_port *port)
{
    uart_8250_port *up = up_to_u8250p(port);
    if (up->dma)
        serial8250_tx_dma_flush(up);
}

void serial8250_stop_rx(uart_port *port)
{
    uart_8250_port *up = up_to_u8250p(port);
    up->ier &= ~UART_IER_RLSI;
    up->port.read_status_mask &= ~UART_LSR_DR;
    serial_out(up, UART_IER, up->ier);
}

void serial8250_enable_ms(uart_port *port)
{
    uart_8250_port *up = up_to_u8250p(port);
    if (up->bugs & UART_BUG_NOMSR)
        return;
    up->ier |= UART_IER_MSI;
    serial_out(up, UART_IER, up->ier);
}

// ---- interrupt chains

struct irq_info {
    hlist_node node;
    int irq;
    spinlock_t lock;
    list_head *head;
};

constexpr unsigned int NR_IRQ_HASH = 32;
hlist_head irq_lists[NR_IRQ_HASH];
DEFINE_MUTEX(hash_mutex);

irqreturn_t serial8250_interrupt(int irq, void *dev_id)
{
    irq_info *i = static_cast<irq_info *>(dev_id);
    list_head *l, *end = nullptr;
    int pass_counter = 0, handled = 0;

    spin_lock(&i->lock);
    l = i->head;
    do {
        uart_8250_port *up = list_entry(l, uart_8250_port, list);
        uart_port *port = &up->port;
        if (port->handle_irq(port)) {
            handled = 1;
            end = nullptr;
        } else if (end == nullptr) {
            end = l;
        }
        l = l->next;
        if (l == i->head && pass_counter++ > 512) {
            if (__ratelimit(&serial_ratelimit))
                printk(KERN_ERR "serial8250: too much work for irq%d\n", irq);
            break;
        }
    } while (l != end);
    spin_unlock(&i->lock);
    return handled ? IRQ_HANDLED : IRQ_NONE;
}

irq_info *find_irq_info(int irq)
{
    hlist_node *n;
    for (n = irq_lists[irq % NR_IRQ_HASH].first; n; n = n->next) {
        irq_info *i = hlist_entry(n, irq_info, node);
        if (i->irq == irq)
            return i;
    }
    return nullptr;
}

// Takes the port out of its chain; frees the chain's record with its last
// port.  With hash_mutex held.
void serial_do_unlink(irq_info *i, uart_8250_port *up)
{
    spin_lock_irq(&i->lock);
    if (!list_empty(i->head)) {
        if (i->head == &up->list)
            i->head = i->head->next;
        list_del(&up->list);
    } else {
        i->head = nullptr;
    }
    spin_unlock_irq(&i->lock);
    if (i->head == nullptr) {
        hlist_del(&i->node);
        kfree(i);
    }
}

int serial_link_irq_chain(uart_8250_port *up)
{
    int irq = (int)up->port.irq;
    unsigned long irq_flags = up->port.irqflags;
    if (up->port.flags & UPF_SHARE_IRQ)
        irq_flags |= IRQ_REQ_SHARED;

    mutex_lock(&hash_mutex);
    irq_info *i = find_irq_info(irq);
    if (!i) {
        i = static_cast<irq_info *>(kzalloc(sizeof(*i), GFP_KERNEL_CTX));
        if (!i) {
            mutex_unlock(&hash_mutex);
            return -ENOMEM;
        }
        spin_lock_init(&i->lock);
        i->irq = irq;
        hlist_add_head(&i->node, &irq_lists[irq % NR_IRQ_HASH]);
    }
    mutex_unlock(&hash_mutex);

    int ret = 0;
    spin_lock_irq(&i->lock);
    if (i->head) {
        list_add(&up->list, i->head);
        spin_unlock_irq(&i->lock);
    } else {
        INIT_LIST_HEAD(&up->list);
        i->head = &up->list;
        spin_unlock_irq(&i->lock);
        ret = request_irq(up->port.irq, serial8250_interrupt, irq_flags, "serial", i);
        if (ret < 0) {
            mutex_lock(&hash_mutex);
            serial_do_unlink(i, up);
            mutex_unlock(&hash_mutex);
        }
    }
    return ret;
}

void serial_unlink_irq_chain(uart_8250_port *up)
{
    mutex_lock(&hash_mutex);
    irq_info *i = find_irq_info((int)up->port.irq);
    if (i && i->head) {
        if (list_empty(i->head))
            free_irq(up->port.irq, i);
        serial_do_unlink(i, up);
    }
    mutex_unlock(&hash_mutex);
}

// ---- start-up and shutdown

int serial8250_startup(uart_port *port)
{
    uart_8250_port *up = up_to_u8250p(port);
    unsigned long flags;

    if (port->type == PORT_8250_CIR)
        return -ENODEV;

    if (!port->fifosize)
        port->fifosize = uart_config[port->type].fifo_size;
    if (!up->tx_loadsz)
        up->tx_loadsz = uart_config[port->type].tx_loadsz;
    if (!up->capabilities)
        up->capabilities = (unsigned short)uart_config[port->type].flags;
    up->mcr = 0;
    serial8250_refresh_io(up);

    if (port->type == PORT_16C950) {
        // Reset the UART through its clock-select register.
        up->acr = 0;
        serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
        serial_out(up, UART_EFR, UART_EFR_ECB);
        serial_out(up, UART_IER, 0);
        serial_out(up, UART_LCR, 0);
        serial_icr_write(up, UART_CKS, 0);
        serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
        serial_out(up, UART_EFR, UART_EFR_ECB);
        serial_out(up, UART_LCR, 0);
    }

    if (port->type == PORT_RSA) {
        if (port->uartclk != SERIAL_RSA_BAUD_BASE * 16) {
            uart_lock_guard guard(port);
            __enable_rsa(up);
        }
        if (port->uartclk == SERIAL_RSA_BAUD_BASE * 16)
            serial_out(up, UART_RSA_FRR, 0);
    }

    // The line settings enable the FIFOs again.
    serial8250_clear_fifos(up);
    serial_in(up, UART_LSR);
    serial_in(up, UART_RX);
    serial_in(up, UART_IIR);
    serial_in(up, UART_MSR);

    if (!(port->flags & UPF_BUGGY_UART) && serial_in(up, UART_LSR) == 0xff) {
        if (__ratelimit(&serial_ratelimit))
            printk(KERN_INFO "ttyS%d: LSR safety check engaged!\n", serial_index(port));
        return -ENODEV;
    }

    if (port->type == PORT_16850) {
        serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
        unsigned char fctr = (unsigned char)(serial_in(up, UART_XR_FCTR) & ~0x80);
        serial_out(up, UART_XR_FCTR, fctr | 0x30);
        serial_out(up, UART_TRG, 0x60);
        serial_out(up, UART_XR_FCTR, fctr | 0x30 | 0x80);
        serial_out(up, UART_TRG, 0x60);
        serial_out(up, UART_LCR, 0);
    }

    if (port->irq) {
        // Does the UART raise THRE again when its interrupt is re-enabled?
        // One that does not needs the backup timer.
        if (port->irqflags & IRQ_REQ_SHARED)
            disable_irq_nosync(port->irq);
        unsigned char iir1, iir2;
        {
            uart_lock_guard guard(port);
            serial8250_wait_for_xmitr(up, UART_LSR_THRE);
            serial_out_sync(up, UART_IER, UART_IER_THRI);
            udelay(1);
            iir1 = (unsigned char)serial_in(up, UART_IIR);
            serial_out(up, UART_IER, 0);
            serial_out_sync(up, UART_IER, UART_IER_THRI);
            udelay(1);
            iir2 = (unsigned char)serial_in(up, UART_IIR);
            serial_out(up, UART_IER, 0);
        }
        if (port->irqflags & IRQ_REQ_SHARED)
            enable_irq(port->irq);
        if ((!(iir1 & UART_IIR_NO_INT) && (iir2 & UART_IIR_NO_INT)) || (port->flags & UPF_BUG_THRE)) {
            up->bugs |= UART_BUG_THRE;
            pr_debug("ttyS%d - using backup timer\n", serial_index(port));
        }
    }

    if (up->bugs & UART_BUG_THRE) {
        up->timer.function = serial8250_backup_timeout;
        up->timer.data = (unsigned long)up;
        mod_timer(&up->timer, jiffies + uart_8250_poll_interval(up) + HZ / 5);
    }

    if (!port->irq) {
        up->timer.data = (unsigned long)up;
        mod_timer(&up->timer, jiffies + uart_8250_poll_interval(up));
    } else {
        int retval = serial_link_irq_chain(up);
        if (retval)
            return retval;
    }

    serial_out(up, UART_LCR, UART_LCR_WLEN8);

    spin_lock_irqsave(&port->lock, flags);
    if (port->flags & UPF_FOURPORT) {
        if (!port->irq)
            port->mctrl |= TIOCM_OUT1;
    } else if (port->irq) {
        // OUT2 gates the interrupt on PC boards.
        port->mctrl |= TIOCM_OUT2;
    }
    serial8250_set_mctrl(port, port->mctrl);

    if (!skip_txen_test && !(port->flags & UPF_NO_TXEN_TEST)) {
        serial_out(up, UART_IER, UART_IER_THRI);
        unsigned char lsr = (unsigned char)serial_in(up, UART_LSR);
        unsigned char iir = (unsigned char)serial_in(up, UART_IIR);
        serial_out(up, UART_IER, 0);
        if ((lsr & UART_LSR_TEMT) && (iir & UART_IIR_NO_INT)) {
            if (!(up->bugs & UART_BUG_TXEN)) {
                up->bugs |= UART_BUG_TXEN;
                pr_debug("ttyS%d - enabling bad tx status workarounds\n", serial_index(port));
            }
        } else {
            up->bugs &= ~UART_BUG_TXEN;
        }
    }
    spin_unlock_irqrestore(&port->lock, flags);

    serial_in(up, UART_LSR);
    serial_in(up, UART_RX);
    serial_in(up, UART_IIR);
    serial_in(up, UART_MSR);
    up->lsr_saved_flags = 0;
    up->msr_saved_flags = 0;

    // Without its channels the port still works, by interrupt.
    if (up->dma && serial8250_request_dma(up)) {
        if (__ratelimit(&serial_ratelimit))
            printk(KERN_WARNING "ttyS%d - failed to request DMA\n", serial_index(port));
        up->dma = nullptr;
    }

    up->ier = UART_IER_RLSI | UART_IER_RDI;
    serial_out(up, UART_IER, up->ier);

    if (port->flags & UPF_FOURPORT) {
        unsigned long icp = (port->iobase & 0xfe0) | 0x01f;
        outb(0x80, (u16)icp);
        inb((u16)icp);
    }
    return 0;
}

void serial8250_shutdown(uart_port *port)
{
    uart_8250_port *up = up_to_u8250p(port);
    unsigned long flags;

    up->ier = 0;
    serial_out(up, UART_IER, 0);
    if (up->dma)
        serial8250_release_dma(up);

    spin_lock_irqsave(&port->lock, flags);
    if (port->flags & UPF_FOURPORT) {
        inb((u16)((port->iobase & 0xfe0) | 0x1f));
        port->mctrl |= TIOCM_OUT1;
    } else {
        port->mctrl &= ~TIOCM_OUT2;
    }
    serial8250_set_mctrl(port, port->mctrl);
    spin_unlock_irqrestore(&port->lock, flags);

    serial_out(up, UART_LCR, serial_in(up, UART_LCR) & ~UART_LCR_SBC);
    serial8250_clear_fifos(up);

    if (port->type == PORT_RSA && port->uartclk == SERIAL_RSA_BAUD_BASE * 16) {
        uart_lock_guard guard(port);
        unsigned char mode = (unsigned char)serial_in(up, UART_RSA_MSR);
        if (mode & UART_RSA_MSR_FIFO) {
            serial_out(up, UART_RSA_MSR, mode & ~UART_RSA_MSR_FIFO);
            mode = (unsigned char)serial_in(up, UART_RSA_MSR);
        }
        if (!(mode & UART_RSA_MSR_FIFO))
            port->uartclk = 115200 * 16;
    }

    serial_in(up, UART_RX);
    del_timer_sync(&up->timer);
    up->timer.function = serial8250_timeout;
    if (port->irq)
        serial_unlink_irq_chain(up);
}

// ---- line settings

void serial8250_set_termios(uart_port *port, ktermios *termios, ktermios *old)
{
    if (port->set_termios)
        port->set_termios(port, termios, old);
    else
        serial8250_do_set_termios(port, termios, old);
}

void serial8250_set_ldisc(uart_port *port, int new_ldisc)
{
    if (new_ldisc == N_PPS) {
        port->flags |= UPF_HARDPPS_CD;
        uart_lock_guard guard(port);
        serial8250_enable_ms(port);
    } else {
        port->flags &= ~UPF_HARDPPS_CD;
    }
}

void serial8250_pm(uart_port *port, unsigned int state, unsigned int oldstate)
{
    if (port->pm)
        port->pm(port, state, oldstate);
    else
        serial8250_do_pm(port, state, oldstate);
}

const char *serial8250_type(uart_port *port)
{
    unsigned int type = port->type;
    if (type >= sizeof(uart_config) / sizeof(uart_config[0]))
        type = 0;
    return uart_config[type].name;
}

void serial8250_release_port(uart_port *port)
{
    uart_8250_port *up = up_to_u8250p(port);
    serial8250_release_std_resource(up);
    if (port->type == PORT_RSA)
        serial8250_release_rsa_resource(up);
}

int serial8250_request_port(uart_port *port)
{
    uart_8250_port *up = up_to_u8250p(port);
    if (port->type == PORT_8250_CIR)
        return -ENODEV;
    int ret = serial8250_request_std_resource(up);
    if (ret == 0 && port->type == PORT_RSA) {
        ret = serial8250_request_rsa_resource(up);
        if (ret < 0)
            serial8250_release_std_resource(up);
    }
    return ret;
}

void serial8250_config_port(uart_port *port, int flags)
{
    uart_8250_port *up = up_to_u8250p(port);
    if (port->type == PORT_8250_CIR)
        return;

    if (serial8250_request_std_resource(up) < 0)
        return;
    bool probe_rsa_on = serial8250_request_rsa_resource(up) == 0;

    serial8250_refresh_io(up);
    if (flags & UART_CONFIG_TYPE)
        autoconfig(up, probe_rsa_on);
    if ((port->type == PORT_16550A && port->iotype == UPIO_AU) || port->type == PORT_TEGRA)
        up->bugs |= UART_BUG_NOMSR;
    if (port->type != PORT_UNKNOWN && (flags & UART_CONFIG_IRQ))
        autoconfig_irq(up);
    if (port->type != PORT_RSA && probe_rsa_on)
        serial8250_release_rsa_resource(up);
    if (port->type == PORT_UNKNOWN)
        serial8250_release_std_resource(up);
    if (port->type == PORT_XR17D15X || port->type == PORT_XR17V35X)
        port->handle_irq = exar_handle_irq;
}

int serial8250_verify_port(uart_port *, serial_struct *ser)
{
    if (ser->irq < 0 || ser->irq >= nr_irqs || ser->baud_base < 9600 || ser->type < PORT_UNKNOWN ||
        ser->type > PORT_MAX_8250 || ser->type == PORT_CIRRUS || ser->type == PORT_STARTECH)
        return -EINVAL;
    return 0;
}

} // namespace

const uart_ops serial8250_pops = {
    .tx_empty = serial8250_tx_empty,
    .set_mctrl = serial8250_set_mctrl,
    .get_mctrl = serial8250_get_mctrl,
    .stop_tx = serial8250_stop_tx,
    .start_tx = serial8250_start_tx,
    .throttle = nullptr,
    .unthrottle = nullptr,
    .send_xchar = nullptr,
    .stop_rx = serial8250_stop_rx,
    .enable_ms = serial8250_enable_ms,
    .break_ctl = serial8250_break_ctl,
    .startup = serial8250_startup,
    .shutdown = serial8250_shutdown,
    .flush_buffer = serial8250_flush_buffer,
    .set_termios = serial8250_set_termios,
    .set_ldisc = serial8250_set_ldisc,
    .pm = serial8250_pm,
    .type = serial8250_type,
    .release_port = serial8250_release_port,
    .request_port = serial8250_request_port,
    .config_port = serial8250_config_port,
    .verify_port = serial8250_verify_port,
    .ioctl = nullptr,
};

void set_io_from_upio(uart_port *p)
{
    uart_8250_port *up = up_to_u8250p(p);
    up->dl_read = default_serial_dl_read;
    up->dl_write = default_serial_dl_write;
    switch (p->iotype) {
    case UPIO_HUB6:
        p->serial_in = hub6_serial_in;
        p->serial_out = hub6_serial_out;
        break;
    case UPIO_MEM:
        p->serial_in = mem_serial_in;
        p->serial_out = mem_serial_out;
        break;
    case UPIO_MEM32:
        p->serial_in = mem32_serial_in;
        p->serial_out = mem32_serial_out;
        break;
    default:
        p->serial_in = io_serial_in;
        p->serial_out = io_serial_out;
        break;
    }
    up->cur_iotype = p->iotype;
    p->handle_irq = serial8250_default_handle_irq;
}

void serial8250_init_timer(uart_8250_port *up) { setup_timer(&up->timer, serial8250_timeout, 0); }

void serial8250_init_fixed_type_port(uart_8250_port *up, unsigned int type)
{
    up->port.type = type;
    if (!up->port.fifosize)
        up->port.fifosize = uart_config[type].fifo_size;
    if (!up->tx_loadsz)
        up->tx_loadsz = uart_config[type].tx_loadsz;
    if (!up->capabilities)
        up->capabilities = (unsigned short)uart_config[type].flags;
}

// Waits (bounded) until LSR shows all of `bits`, then, with console flow
// control, for CTS.  Time-outs are silent: the caller writes anyway.
void serial8250_wait_for_xmitr(uart_8250_port *up, int bits)
{
    unsigned int tmout = 10000;
    for (;;) {
        unsigned int status = (unsigned int)serial_in(up, UART_LSR);
        up->lsr_saved_flags |= status & UART_LSR_BRK_ERROR_BITS;
        if ((status & (unsigned int)bits) == (unsigned int)bits)
            break;
        if (--tmout == 0)
            break;
        udelay(1);
    }
    if (up->port.flags & UPF_CONS_FLOW) {
        for (tmout = 1000000; tmout; tmout--) {
            unsigned int msr = (unsigned int)serial_in(up, UART_MSR);
            up->msr_saved_flags |= msr & UART_MSR_ANY_DELTA;
            if (msr & UART_MSR_CTS)
                break;
            udelay(1);
            touch_nmi_watchdog();
        }
    }
}

// Writes a register and, on memory-mapped ports, reads LCR back so that
// the write is posted before the caller goes on.
void serial_out_sync(uart_8250_port *up, int offset, int value)
{
    serial_out(up, offset, value);
    switch (up->port.iotype) {
    case UPIO_MEM:
    case UPIO_MEM32:
    case UPIO_AU:
        serial_in(up, UART_LCR);
        break;
    default:
        break;
    }
}

int serial_index(uart_port *port) { return (int)port->line; }

extern "C" {

void serial8250_clear_and_reinit_fifos(uart_8250_port *p)
{
    serial8250_clear_fifos(p);
    serial_out(p, UART_FCR, uart_config[p->port.type].fcr);
}

unsigned int serial8250_modem_status(uart_8250_port *up)
{
    uart_port *port = &up->port;
    unsigned int status = (unsigned int)serial_in(up, UART_MSR);
    status |= up->msr_saved_flags;
    up->msr_saved_flags = 0;
    if ((status & UART_MSR_ANY_DELTA) && (up->ier & UART_IER_MSI) && port->state) {
        if (status & UART_MSR_TERI)
            port->icount.rng++;
        if (status & UART_MSR_DDSR)
            port->icount.dsr++;
        if (status & UART_MSR_DDCD)
            uart_handle_dcd_change(port, status & UART_MSR_DCD);
        if (status & UART_MSR_DCTS)
            uart_handle_cts_change(port, status & UART_MSR_CTS);
        wake_up(&port->state->port.delta_msr_wait);
    }
    return status;
}

unsigned char serial8250_rx_chars(uart_8250_port *up, unsigned char lsr)
{
    uart_port *port = &up->port;
    int max_count = 256;

    do {
        unsigned char ch = 0;
        char flag = TTY_NORMAL;
        // Some emulated UARTs report a break without data.
        if (lsr & UART_LSR_DR)
            ch = (unsigned char)serial_in(up, UART_RX);
        port->icount.rx++;
        lsr |= up->lsr_saved_flags;
        up->lsr_saved_flags = 0;

        if (lsr & UART_LSR_BRK_ERROR_BITS) {
            if (lsr & UART_LSR_BI) {
                lsr &= ~(UART_LSR_FE | UART_LSR_PE);
                port->icount.brk++;
                if (uart_handle_break(port))
                    goto ignore_char;
            } else if (lsr & UART_LSR_PE) {
                port->icount.parity++;
            } else if (lsr & UART_LSR_FE) {
                port->icount.frame++;
            }
            if (lsr & UART_LSR_OE)
                port->icount.overrun++;
            lsr &= (unsigned char)port->read_status_mask;
            if (lsr & UART_LSR_BI)
                flag = TTY_BREAK;
            else if (lsr & UART_LSR_PE)
                flag = TTY_PARITY;
            else if (lsr & UART_LSR_FE)
                flag = TTY_FRAME;
        }
        if (uart_handle_sysrq_char(port, ch))
            goto ignore_char;
        uart_insert_char(port, lsr, UART_LSR_OE, ch, (unsigned int)(unsigned char)flag);
    ignore_char:
        lsr = (unsigned char)serial_in(up, UART_LSR);
    } while ((lsr & (UART_LSR_DR | UART_LSR_BI)) && (max_count-- > 0));

    // The push may run the line discipline: not under the port lock.
    spin_unlock(&port->lock);
    tty_flip_buffer_push(&port->state->port);
    spin_lock(&port->lock);
    return lsr;
}

void serial8250_tx_chars(uart_8250_port *up)
{
    uart_port *port = &up->port;
    circ_buf *xmit = &port->state->xmit;

    if (port->x_char) {
        serial_out(up, UART_TX, port->x_char);
        port->icount.tx++;
        port->x_char = 0;
        return;
    }
    tty_struct *tty = port->state->port.tty;
    if (tty && (tty->stopped || tty->hw_stopped)) {
        serial8250_stop_tx(port);
        return;
    }
    if (uart_circ_empty(xmit)) {
        __stop_tx(up);
        return;
    }

    unsigned int count = up->tx_loadsz;
    do {
        serial_out(up, UART_TX, (unsigned char)xmit->buf[xmit->tail]);
        xmit->tail = (xmit->tail + 1) & (UART_XMIT_SIZE - 1);
        port->icount.tx++;
        if (uart_circ_empty(xmit))
            break;
        if ((up->capabilities & UART_CAP_HFIFO) && (serial_in(up, UART_LSR) & BOTH_EMPTY) != BOTH_EMPTY)
            break;
    } while (--count > 0);

    if (uart_circ_chars_pending(xmit) < WAKEUP_CHARS)
        uart_write_wakeup(port);
    if (uart_circ_empty(xmit))
        __stop_tx(up);
}

int serial8250_handle_irq(uart_port *port, unsigned int iir)
{
    uart_8250_port *up = up_to_u8250p(port);
    if (iir & UART_IIR_NO_INT)
        return 0;

    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    unsigned char status = (unsigned char)serial_in(up, UART_LSR);
    // A DMA port reads by interrupt only what its receive channel leaves.
    if (status & (UART_LSR_DR | UART_LSR_BI)) {
        if (!up->dma || serial8250_rx_dma(up, iir))
            status = serial8250_rx_chars(up, status);
    }
    serial8250_modem_status(up);
    // A DMA port's channel transmits; THRE must not send the same bytes.
    if (!up->dma && (status & UART_LSR_THRE))
        serial8250_tx_chars(up);
    spin_unlock_irqrestore(&port->lock, flags);
    return 1;
}

int serial8250_default_handle_irq(uart_port *port)
{
    uart_8250_port *up = up_to_u8250p(port);
    unsigned int iir = (unsigned int)serial_in(up, UART_IIR);
    return serial8250_handle_irq(port, iir);
}

int exar_handle_irq(uart_port *port)
{
    uart_8250_port *up = up_to_u8250p(port);
    unsigned int iir = (unsigned int)serial_in(up, UART_IIR);
    int ret = serial8250_handle_irq(port, iir);
    for (int r = 0; r < 4; r++)
        serial_in(up, UART_EXAR_INT0 + r);
    return ret;
}

void serial8250_timeout(unsigned long data)
{
    uart_8250_port *up = reinterpret_cast<uart_8250_port *>(data);
    up->port.handle_irq(&up->port);
    mod_timer(&up->timer, jiffies + uart_8250_poll_interval(up));
}

void serial8250_backup_timeout(unsigned long data)
{
    uart_8250_port *up = reinterpret_cast<uart_8250_port *>(data);
    unsigned int ier = 0;
    unsigned long flags;

    spin_lock_irqsave(&up->port.lock, flags);
    // Keep the real handler off the registers meanwhile.
    if (up->port.irq) {
        ier = (unsigned int)serial_in(up, UART_IER);
        serial_out(up, UART_IER, 0);
    }
    unsigned int iir = (unsigned int)serial_in(up, UART_IIR);
    unsigned int lsr = (unsigned int)serial_in(up, UART_LSR);
    up->lsr_saved_flags |= lsr & UART_LSR_BRK_ERROR_BITS;
    if ((iir & UART_IIR_NO_INT) && (up->ier & UART_IER_THRI) &&
        (!uart_circ_empty(&up->port.state->xmit) || up->port.x_char) && (lsr & UART_LSR_THRE)) {
        iir &= ~(UART_IIR_NO_INT | 0x0e);
        iir |= 0x02; // treated as a transmit interrupt
    }
    if (!(iir & UART_IIR_NO_INT))
        serial8250_tx_chars(up);
    if (up->port.irq)
        serial_out(up, UART_IER, (int)ier);
    spin_unlock_irqrestore(&up->port.lock, flags);

    mod_timer(&up->timer, jiffies + uart_8250_poll_interval(up) + HZ / 5);
}

void serial8250_do_pm(uart_port *port, unsigned int state, unsigned int)
{
    serial8250_set_sleep(up_to_u8250p(port), state != 0);
}

void serial8250_do_set_termios(uart_port *port, ktermios *termios, ktermios *old)
{
    uart_8250_port *up = up_to_u8250p(port);
    unsigned char cval;
    bool fifo_bug = false;

    switch (termios->c_cflag & CSIZE) {
    case CS5:
        cval = UART_LCR_WLEN5;
        break;
    case CS6:
        cval = UART_LCR_WLEN6;
        break;
    case CS7:
        cval = UART_LCR_WLEN7;
        break;
    default:
        cval = UART_LCR_WLEN8;
        break;
    }
    if (termios->c_cflag & CSTOPB)
        cval |= UART_LCR_STOP;
    if (termios->c_cflag & PARENB) {
        cval |= UART_LCR_PARITY;
        if (up->bugs & UART_BUG_PARITY)
            fifo_bug = true;
    }
    if (!(termios->c_cflag & PARODD))
        cval |= UART_LCR_EPAR;
    if (termios->c_cflag & CMSPAR)
        cval |= UART_LCR_SPAR;

    unsigned int baud = uart_get_baud_rate(port, termios, old, port->uartclk / 16 / 0xffff, port->uartclk / 16);
    unsigned int quot;
    if ((port->flags & UPF_MAGIC_MULTIPLIER) && baud == port->uartclk / 4)
        quot = 0x8001;
    else if ((port->flags & UPF_MAGIC_MULTIPLIER) && baud == port->uartclk / 8)
        quot = 0x8002;
    else
        quot = uart_get_divisor(port, baud);
    if ((up->bugs & UART_BUG_QUOT) && (quot & 0xff) == 0)
        quot++;

    unsigned char fcr = 0;
    if ((up->capabilities & UART_CAP_FIFO) && port->fifosize > 1) {
        fcr = uart_config[port->type].fcr;
        // Below 2400 baud a character waits too long for the trigger.
        if ((baud < 2400 && !up->dma) || fifo_bug)
            fcr &= ~UART_FCR_TRIGGER_MASK;
    }

    if (((up->capabilities & UART_CAP_AFE) && port->fifosize >= 32) || (port->flags & UPF_HARD_FLOW)) {
        up->mcr &= ~UART_MCR_AFE;
        if (termios->c_cflag & CRTSCTS)
            up->mcr |= UART_MCR_AFE;
    }

    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    uart_update_timeout(port, termios->c_cflag, baud);

    port->read_status_mask = UART_LSR_OE | UART_LSR_THRE | UART_LSR_DR;
    if (termios->c_iflag & INPCK)
        port->read_status_mask |= UART_LSR_FE | UART_LSR_PE;
    if (termios->c_iflag & (IGNBRK | BRKINT | PARMRK))
        port->read_status_mask |= UART_LSR_BI;

    port->ignore_status_mask = 0;
    if (termios->c_iflag & IGNPAR)
        port->ignore_status_mask |= UART_LSR_PE | UART_LSR_FE;
    if (termios->c_iflag & IGNBRK) {
        port->ignore_status_mask |= UART_LSR_BI;
        if (termios->c_iflag & IGNPAR)
            port->ignore_status_mask |= UART_LSR_OE;
    }
    if (!(termios->c_cflag & CREAD))
        port->ignore_status_mask |= UART_LSR_DR;

    up->ier &= ~UART_IER_MSI;
    if (!(up->bugs & UART_BUG_NOMSR) &&
        ((port->flags & UPF_HARDPPS_CD) || (termios->c_cflag & CRTSCTS) || !(termios->c_cflag & CLOCAL)))
        up->ier |= UART_IER_MSI;
    if (up->capabilities & UART_CAP_UUE)
        up->ier |= UART_IER_UUE;
    if (up->capabilities & UART_CAP_RTOIE)
        up->ier |= UART_IER_RTOIE;
    serial_out(up, UART_IER, up->ier);

    if (up->capabilities & UART_CAP_EFR) {
        unsigned char efr = (termios->c_cflag & CRTSCTS) ? UART_EFR_CTS : 0;
        serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
        serial_out(up, (port->flags & UPF_EXAR_EFR) ? UART_XR_EFR : UART_EFR, efr);
    }

    if (up->capabilities & UART_NATSEMI)
        serial_out(up, UART_LCR, 0xe0); // bank 2 keeps the prescaler
    else
        serial_out(up, UART_LCR, cval | UART_LCR_DLAB);
    serial_dl_write(up, (int)quot);

    if (port->type == PORT_XR17V35X) {
        unsigned int x32 = port->uartclk * 2 / baud;
        serial_dl_write(up, (int)((x32 / 32) & 0xffff));
        serial_out(up, 2, (int)((((x32 % 32) + 1) / 2) & 0x0f));
    }

    // 64-byte mode sticks only while the divisor latch is set.
    if (port->type == PORT_16750)
        serial_out(up, UART_FCR, fcr);

    serial_out(up, UART_LCR, cval);
    up->lcr = cval;
    if (port->type != PORT_16750) {
        if (fcr & UART_FCR_ENABLE_FIFO)
            serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
        serial_out(up, UART_FCR, fcr);
    }
    serial8250_set_mctrl(port, port->mctrl);
    spin_unlock_irqrestore(&port->lock, flags);

    if (tty_termios_baud_rate(termios))
        tty_termios_encode_baud_rate(termios, baud, baud);
}

} // extern "C"

// The console's writer: each character waits for THRE, the whole text for
// an empty transmitter; newlines go out as CR LF.
void serial8250_console_putchar(uart_port *port, int ch)
{
    uart_8250_port *up = up_to_u8250p(port);
    serial8250_wait_for_xmitr(up, UART_LSR_THRE);
    serial_out(up, UART_TX, ch);
}

void serial8250_console_write_port(uart_8250_port *up, const char *s, unsigned int count)
{
    uart_port *port = &up->port;
    unsigned long flags;
    int locked = 1;

    touch_nmi_watchdog();
    local_irq_save(flags);
    // From SysRq inside the receive path, or during an oops, the lock may
    // be ours already: write without it rather than deadlock.
    if (port->sysrq || oops_in_progress)
        locked = spin_trylock(&port->lock);
    else
        spin_lock(&port->lock);

    unsigned int ier = (unsigned int)serial_in(up, UART_IER);
    serial_out(up, UART_IER, (up->capabilities & UART_CAP_UUE) ? UART_IER_UUE : 0);
    uart_console_write(port, s, count, serial8250_console_putchar);
    serial8250_wait_for_xmitr(up, BOTH_EMPTY);
    serial_out(up, UART_IER, (int)ier);
    // Modem-status changes seen meanwhile must not be lost.
    if (up->msr_saved_flags)
        serial8250_modem_status(up);

    if (locked)
        spin_unlock(&port->lock);
    local_irq_restore(flags);
}

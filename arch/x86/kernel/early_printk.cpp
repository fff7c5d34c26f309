// Early consoles: VGA text memory and a 16550-style serial port, chosen with
// "earlyprintk=" and usable long before the real console drivers.
#include <tovix/efi.h>
#include <tovix/init.h>
#include <tovix/kstrtox.h>
#include <tovix/not_built.h>
#include <tovix/printk.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/bootparam.h>
#include <tovix/x86/early_printk.h>
#include <tovix/x86/io.h>
#include <tovix/x86/page.h>
#include <tovix/x86/processor.h>

namespace {

// VGA text screen as the boot record describes it.
int max_xpos = 80;
int max_ypos = 25;
int current_ypos = 25;
int current_xpos = 0;
constexpr unsigned long kVgaBase = 0xb8000;

volatile u16 *vga_cell(int x, int y)
{
    return reinterpret_cast<volatile u16 *>(__va(kVgaBase)) + y * max_xpos + x;
}

// 16550 registers relative to the base.
constexpr int TXR = 0;  // transmit
constexpr int IER = 1;  // interrupt enable
constexpr int FCR = 2;  // FIFO control
constexpr int LCR = 3;  // line control
constexpr int MCR = 4;  // modem control
constexpr int LSR = 5;  // line status
constexpr int DLL = 0;  // divisor latch, low byte
constexpr int DLH = 1;  // divisor latch, high byte
constexpr u8 XMTRDY = 0x20;
constexpr u8 DLAB = 0x80;
constexpr unsigned kDefaultBaud = 9600;

void serial_putc(char c)
{
    unsigned timeout = 0xffff;
    while ((inb(early_serial_base + LSR) & XMTRDY) == 0 && --timeout)
        cpu_relax();
    outb(c, early_serial_base + TXR);
}

void early_serial_init(char *s)
{
    if (*s == ',')
        ++s;
    if (*s) {
        char *e;
        if (!strncmp(s, "0x", 2)) {
            early_serial_base = simple_strtoul(s, &e, 16);
        } else {
            static const unsigned bases[] = {0x3f8, 0x2f8};
            if (!strncmp(s, "ttyS", 4))
                s += 4;
            unsigned long port = simple_strtoul(s, &e, 10);
            if (port > 1 || s == e)
                port = 0;
            early_serial_base = bases[port];
        }
        s += strcspn(s, ",");
        if (*s == ',')
            s++;
    }

    outb(0x3, early_serial_base + LCR); // 8n1
    outb(0, early_serial_base + IER);   // no interrupts
    outb(0, early_serial_base + FCR);   // no FIFO
    outb(0x3, early_serial_base + MCR); // DTR + RTS

    // The speed is decimal whatever it looks like: "010" is 10 baud, and
    // "0x4b00" reads as 0, the default.
    unsigned long baud = kDefaultBaud;
    if (*s) {
        char *e;
        baud = simple_strtoul(s, &e, 10);
        if (baud == 0 || s == e)
            baud = kDefaultBaud;
    }
    // Above 115200 baud the quotient is 0, which the chip reads as 65536:
    // run at the fastest rate instead.
    unsigned long divisor = 115200 / baud;
    if (divisor < 1)
        divisor = 1;
    u8 c = inb(early_serial_base + LCR);
    outb(c | DLAB, early_serial_base + LCR);
    outb(divisor & 0xff, early_serial_base + DLL);
    outb((divisor >> 8) & 0xff, early_serial_base + DLH);
    outb(c & ~DLAB, early_serial_base + LCR);
}

} // namespace

extern "C" {

unsigned long early_serial_base = 0x3f8;
console *early_console;

void early_serial_write(console *, const char *s, unsigned int n)
{
    while (*s && n-- > 0) {
        if (*s == '\n')
            serial_putc('\r');
        serial_putc(*s);
        s++;
    }
}

void early_vga_write(console *, const char *str, unsigned int n)
{
    char c;
    while ((c = *str++) != '\0' && n-- > 0) {
        if (current_ypos >= max_ypos) {
            // Scroll up one row and blank the last one.
            for (int k = 1, j = 0; k < max_ypos; k++, j++)
                for (int i = 0; i < max_xpos; i++)
                    *vga_cell(i, j) = *vga_cell(i, k);
            for (int i = 0; i < max_xpos; i++)
                *vga_cell(i, max_ypos - 1) = 0x720;
            current_ypos = max_ypos - 1;
        }
        if (c == '\n') {
            current_xpos = 0;
            current_ypos++;
        } else if (c != '\r') {
            *vga_cell(current_xpos, current_ypos) = (u16)((0x7 << 8) | (u8)c);
            if (++current_xpos >= max_xpos) {
                current_xpos = 0;
                current_ypos++;
            }
        }
    }
}

console early_serial_console = {
    .name = "earlyser",
    .write = early_serial_write,
    .read = nullptr,
    .device = nullptr,
    .unblank = nullptr,
    .setup = nullptr,
    .early_setup = nullptr,
    .flags = CON_PRINTBUFFER,
    .index = -1,
    .cflag = 0,
    .data = nullptr,
    .next = nullptr,
};

console early_vga_console = {
    .name = "earlyvga",
    .write = early_vga_write,
    .read = nullptr,
    .device = nullptr,
    .unblank = nullptr,
    .setup = nullptr,
    .early_setup = nullptr,
    .flags = CON_PRINTBUFFER,
    .index = -1,
    .cflag = 0,
    .data = nullptr,
    .next = nullptr,
};

void early_console_register(console *con, int keep)
{
    if (con->index != -1) {
        printk(KERN_CRIT "ERROR: earlyprintk= %s already used\n", con->name);
        return;
    }
    early_console = con;
    if (keep)
        early_console->flags &= ~CON_BOOT;
    else
        early_console->flags |= CON_BOOT;
    register_console(early_console);
}

int setup_early_printk(char *buf)
{
    if (!buf)
        return 0;
    if (early_console)
        return 0;

    int keep = strstr(buf, "keep") != nullptr;
    while (*buf != '\0') {
        if (!strncmp(buf, "serial", 6)) {
            buf += 6;
            early_serial_init(buf);
            early_console_register(&early_serial_console, keep);
            if (!strncmp(buf, ",ttyS", 5))
                buf += 5;
        }
        if (!strncmp(buf, "ttyS", 4)) {
            early_serial_init(buf + 4);
            early_console_register(&early_serial_console, keep);
        }
        if (!strncmp(buf, "vga", 3) && boot_params.screen_info.orig_video_isVGA == 1) {
            max_xpos = boot_params.screen_info.orig_video_cols;
            max_ypos = boot_params.screen_info.orig_video_lines;
            current_ypos = boot_params.screen_info.orig_y;
            early_console_register(&early_vga_console, keep);
        }
        if (!strncmp(buf, "efi", 3))
            early_console_register(&early_efi_console, keep);
        buf++;
    }
    return 0;
}

} // extern "C"

early_param("earlyprintk", setup_early_printk);

extern "C" void early_printk(const char *fmt, ...)
{
    if (!early_console)
        return;
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vscnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    early_console->write(early_console, buf, n);
}

// The "earlyprintk=" option and the early consoles.  Each case sets the
// registered consoles aside, parses a value as start-up would (before any
// console exists), checks the result, and puts the consoles, the early
// consoles' state and the serial ports back as they were.
#include <tovix/console.h>
#include <tovix/init.h>
#include <tovix/ktest.h>
#include <tovix/string.h>
#include <tovix/x86/early_printk.h>
#include <tovix/x86/io.h>
#include <tovix/x86/page.h>

#include "../printk/console_aside.h"

namespace {

// The line settings of a 16550 that early_serial_init() rewrites: the
// real serial driver may own the port and expects them unchanged.
struct uart_regs {
    unsigned long base;
    u8 ier, lcr, mcr, dll, dlh;
    bool fifo;
};

uart_regs uart_save(unsigned long base)
{
    uart_regs r{base, inb(base + 1), inb(base + 3), inb(base + 4), 0, 0, (inb(base + 2) & 0xc0) == 0xc0};
    outb(r.lcr | 0x80, base + 3);
    r.dll = inb(base);
    r.dlh = inb(base + 1);
    outb(r.lcr, base + 3);
    return r;
}

void uart_restore(const uart_regs &r)
{
    outb(r.lcr | 0x80, r.base + 3);
    outb(r.dll, r.base);
    outb(r.dlh, r.base + 1);
    outb(r.lcr, r.base + 3);
    // The FIFO control register cannot be read back: its trigger level
    // returns as the lowest one.
    outb(r.fifo ? 0x01 : 0, r.base + 2);
    outb(r.mcr, r.base + 4);
    outb(r.ier, r.base + 1);
}

struct {
    console_aside consoles;
    console *early;
    unsigned long serial_base;
    short serial_flags, serial_index, vga_flags, vga_index;
    uart_regs ports[2];
} saved;

void take_down()
{
    console_set_aside(&saved.consoles, false, true);
    saved.early = early_console;
    saved.serial_base = early_serial_base;
    saved.serial_flags = early_serial_console.flags;
    saved.serial_index = early_serial_console.index;
    saved.vga_flags = early_vga_console.flags;
    saved.vga_index = early_vga_console.index;
    saved.ports[0] = uart_save(0x3f8);
    saved.ports[1] = uart_save(0x2f8);
    early_console = nullptr;
    early_serial_console.index = -1;
    early_vga_console.index = -1;
    // Registering again would replay the held boot messages each time.
    early_serial_console.flags &= ~CON_PRINTBUFFER;
    early_vga_console.flags &= ~CON_PRINTBUFFER;
    ktest_capture_begin();
}

const char *parse(const char *value)
{
    static char buf[128];
    strlcpy(buf, value, sizeof(buf));
    setup_early_printk(buf);
    return buf;
}

void restore()
{
    const char *captured = ktest_capture_end();
    (void)captured;
    // Whichever early consoles the case registered leave with it.
    console *const early[] = {&early_serial_console, &early_vga_console};
    for (console *c : early)
        for (console *l = console_drivers; l; l = l->next)
            if (l == c) {
                unregister_console(c);
                break;
            }
    early_console = saved.early;
    early_serial_base = saved.serial_base;
    early_serial_console.flags = saved.serial_flags;
    early_serial_console.index = saved.serial_index;
    early_vga_console.flags = saved.vga_flags;
    early_vga_console.index = saved.vga_index;
    uart_restore(saved.ports[0]);
    uart_restore(saved.ports[1]);
    console_put_back(&saved.consoles);
}

unsigned divisor_at(unsigned long base)
{
    u8 lcr = inb(base + 3);
    outb(lcr | 0x80, base + 3);
    unsigned d = inb(base) | (inb(base + 1) << 8);
    outb(lcr, base + 3);
    return d;
}

void serial_port_and_speed(ktest *t)
{
    struct {
        const char *value;
        unsigned long base;
        unsigned divisor;
    } cases[] = {
        {"serial,ttyS1,115200", 0x2f8, 1},
        {"serial,0x2f8,9600", 0x2f8, 12},
        {"ttyS1,57600", 0x2f8, 2},
        {"serial,ttyS0", 0x3f8, 12},        // no speed: 9600
        {"serial,ttyS7,38400", 0x3f8, 3},   // unknown unit: the first port
        {"serial,ttyS0,230400", 0x3f8, 1},  // faster than the clock: clamp
        // The speed is decimal: a leading 0 is not octal, and "0x" reads
        // as 0, which means the default.
        {"serial,ttyS0,010", 0x3f8, 11520},
        {"serial,ttyS1,0x4b00", 0x2f8, 12},
    };
    for (const auto &c : cases) {
        take_down();
        parse(c.value);
        bool registered = early_console == &early_serial_console;
        unsigned long base = early_serial_base;
        unsigned divisor = divisor_at(base);
        bool boot = early_serial_console.flags & CON_BOOT;
        restore();
        KT_EXPECT(t, registered);
        KT_EXPECT_EQ(t, base, c.base);
        KT_EXPECT_EQ(t, divisor, c.divisor);
        KT_EXPECT(t, boot); // no "keep": a boot console
    }
}

void keep_makes_a_lasting_console(ktest *t)
{
    take_down();
    parse("serial,ttyS0,115200,keep");
    bool boot = early_serial_console.flags & CON_BOOT;
    restore();
    KT_EXPECT(t, !boot);
}

void vga_console(ktest *t)
{
    take_down();
    parse("vga,keep");
    bool registered = early_console == &early_vga_console;
    bool boot = early_vga_console.flags & CON_BOOT;
    // Enough newlines to reach the bottom row whatever the cursor was, then
    // two characters, read back from text memory.
    static const char text[] = "\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\nab";
    early_vga_write(&early_vga_console, text, sizeof(text) - 1);
    volatile u16 *screen = static_cast<volatile u16 *>(__va(0xb8000));
    u16 a = screen[24 * 80 + 0], b = screen[24 * 80 + 1];
    restore();
    KT_EXPECT(t, registered);
    KT_EXPECT(t, !boot);
    KT_EXPECT_EQ(t, a, 0x0700 | 'a');
    KT_EXPECT_EQ(t, b, 0x0700 | 'b');
}

void console_named_twice(ktest *t)
{
    take_down();
    parse("serial,ttyS0,115200,serial");
    const char *out = ktest_capture_end();
    static char copy[512];
    strlcpy(copy, out, sizeof(copy));
    ktest_capture_begin();
    restore();
    KT_EXPECT(t, strstr(copy, "ERROR: earlyprintk= earlyser already used\n") != nullptr);
}

void taken_only_once(ktest *t)
{
    // With an early console in place a second option changes nothing.
    console *before = early_console;
    unsigned long base = early_serial_base;
    static char opts[] = "serial,ttyS1,9600";
    setup_early_printk(opts);
    KT_EXPECT(t, early_console == before);
    KT_EXPECT_EQ(t, early_serial_base, base);
}

// What the serial console's write puts on the wire, read back through the
// second port in loop-back mode: its transmitter feeds its own receiver.
// The receive FIFO (16 bytes) holds what one call sends.
size_t serial_wire(const char *s, unsigned n, char *out, size_t max)
{
    constexpr unsigned long kPort = 0x2f8;
    outb(0x03, kPort + 3); // 8n1
    outb(0, kPort + 1);    // no interrupts
    outb(0x07, kPort + 2); // FIFOs on and empty
    outb(0x13, kPort + 4); // loop-back, DTR, RTS
    while (inb(kPort + 5) & 0x01)
        (void)inb(kPort);

    unsigned long saved_base = early_serial_base;
    early_serial_base = kPort;
    early_serial_write(&early_serial_console, s, n);
    early_serial_base = saved_base;

    size_t len = 0;
    for (unsigned idle = 0; len < max && idle < 100000; idle++) {
        if (inb(kPort + 5) & 0x01) {
            out[len++] = (char)inb(kPort);
            idle = 0;
        }
    }
    outb(0x03, kPort + 4);
    outb(0, kPort + 2);
    return len;
}

void serial_sends_cr_before_lf(ktest *t)
{
    static const struct {
        const char *text;
        unsigned n;
        const char *wire;
    } cases[] = {
        {"a\nb", 3, "a\r\nb"},
        {"\n\n", 2, "\r\n\r\n"},
        {"x\r\ny", 4, "x\r\r\ny"}, // a "\r" of the text's own stays
        {"abc", 2, "ab"},            // at most n characters
        {"a\0b", 3, "a"},            // up to the first NUL
    };
    for (const auto &c : cases) {
        char wire[16];
        size_t len = serial_wire(c.text, c.n, wire, sizeof(wire) - 1);
        wire[len] = '\0';
        KT_EXPECT_EQ(t, len, strlen(c.wire));
        KT_EXPECT(t, !strcmp(wire, c.wire));
    }
}

} // namespace

KTEST_SUITE(earlyprintk, KTEST_CASE(serial_port_and_speed), KTEST_CASE(keep_makes_a_lasting_console),
            KTEST_CASE(vga_console), KTEST_CASE(console_named_twice), KTEST_CASE(taken_only_once),
            KTEST_CASE(serial_sends_cr_before_lf));

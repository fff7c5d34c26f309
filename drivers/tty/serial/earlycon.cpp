// The "earlycon=" early console: one polled device set up from the boot
// option, before any driver registers, and retired when the real console
// device takes over.
#include <tovix/errno.h>
#include <tovix/printk.h>
#include <tovix/serial_core.h>
#include <tovix/string.h>
#include <tovix/x86/fixmap.h>
#include <tovix/x86/page.h>

namespace {

console early_con = {
    .name = "uart",
    .write = nullptr,
    .read = nullptr,
    .device = nullptr,
    .unblank = nullptr,
    .setup = nullptr,
    .early_setup = nullptr,
    .flags = CON_PRINTBUFFER | CON_BOOT,
    .index = -1,
    .cflag = 0,
    .data = nullptr,
    .next = nullptr,
};

earlycon_device early_console_dev = {
    .con = &early_con,
    .port = {},
    .options = {},
    .baud = 0,
};

// Points the early console's fixed-map page at the registers, uncached.
void *earlycon_map(u64 paddr)
{
    native_set_fixmap(FIX_EARLYCON_MEM_BASE, (phys_addr_t)(paddr & PAGE_MASK),
                      __pgprot(__PAGE_KERNEL | _PAGE_PCD | _PAGE_PWT));
    unsigned long base = __fix_to_virt(FIX_EARLYCON_MEM_BASE);
    return reinterpret_cast<void *>(base + (unsigned long)(paddr & ~PAGE_MASK));
}

} // namespace

extern "C" int setup_earlycon(char *buf, const char *match,
                              int (*setup)(earlycon_device *, const char *options))
{
    if (!buf || !match || !setup)
        return 0;
    size_t len = strlen(match);
    if (strncmp(buf, match, len))
        return 0;
    if (buf[len]) {
        if (buf[len] != ',')
            return 0;
        buf += len + 1;
    } else {
        buf = nullptr;
    }

    // "console=uart8250,..." reaches here as well as "earlycon=": one
    // device, registered once.
    if (early_con.write)
        return 0;

    earlycon_device *device = &early_console_dev;
    int err = earlycon_parse_options(device, buf);
    // Options that did not parse go to the driver as they stand.
    const char *options = err < 0 ? buf : nullptr;

    uart_port *port = &device->port;
    if (port->mapbase)
        port->membase = static_cast<unsigned char *>(earlycon_map(port->mapbase));

    early_con.data = device;
    err = setup(device, options);
    if (err < 0)
        return err;
    if (!early_con.write)
        return -ENODEV;
    register_console(&early_con);
    return 0;
}

// The port-I/O delay: a write to a port nothing decodes, which the bus
// completes slowly enough for old devices (the PIT, the 8259) to keep up.
// Some laptops hang on port 0x80 and get 0xED; the machine table that
// picks them needs the DMI scan, so until then only "io_delay=" changes
// the choice.
#include <tovix/delay.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/printk.h>
#include <tovix/string.h>
#include <tovix/x86/io.h>
#include <tovix/x86/timer.h>

extern "C" {

int io_delay_type = CONFIG_IO_DELAY_TYPE_0X80;

void native_io_delay(void)
{
    switch (io_delay_type) {
    default:
    case CONFIG_IO_DELAY_TYPE_0X80:
        __asm__ __volatile__("outb %al, $0x80");
        break;
    case CONFIG_IO_DELAY_TYPE_0XED:
        __asm__ __volatile__("outb %al, $0xed");
        break;
    case CONFIG_IO_DELAY_TYPE_UDELAY:
        udelay(2);
        break;
    case CONFIG_IO_DELAY_TYPE_NONE:
        break;
    }
}

void io_delay_init(void) {}

} // extern "C"

namespace {

int io_delay_param(char *s)
{
    if (!s)
        return -EINVAL;
    if (!strcmp(s, "0x80"))
        io_delay_type = CONFIG_IO_DELAY_TYPE_0X80;
    else if (!strcmp(s, "0xed"))
        io_delay_type = CONFIG_IO_DELAY_TYPE_0XED;
    else if (!strcmp(s, "udelay"))
        io_delay_type = CONFIG_IO_DELAY_TYPE_UDELAY;
    else if (!strcmp(s, "none"))
        io_delay_type = CONFIG_IO_DELAY_TYPE_NONE;
    else
        return -EINVAL;
    return 0;
}

} // namespace

early_param("io_delay", io_delay_param);

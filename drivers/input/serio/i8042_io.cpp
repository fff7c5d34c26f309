// The i8042's registers on the PC: port I/O at the data and command ports
// the driver settled on (0x60 and 0x64 unless Plug and Play says
// otherwise).
#include "i8042_internal.h"

#include <tovix/delay.h>
#include <tovix/jiffies.h>
#include <tovix/x86/io.h>

extern "C" {
unsigned long i8042_data_reg = I8042_DATA_REG_DEFAULT;
unsigned long i8042_command_reg = I8042_COMMAND_REG_DEFAULT;

unsigned char i8042_read_data(void) { return inb(i8042_data_reg); }
unsigned char i8042_read_status(void) { return inb(i8042_command_reg); }
void i8042_write_data(unsigned char val) { outb(val, i8042_data_reg); }
void i8042_write_command(unsigned char val) { outb(val, i8042_command_reg); }
void i8042_delay_us(unsigned int us)
{
    if (us >= 1000)
        mdelay(us / 1000);
    else
        udelay(us);
}
unsigned long i8042_ticks(void) { return jiffies; }
}

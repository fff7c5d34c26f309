// The boot consoles usable before any console driver exists.
#pragma once

#include <tovix/console.h>

extern "C" {
extern console *early_console;
extern console early_serial_console;
extern console early_vga_console;
extern unsigned long early_serial_base;
// The "earlyprintk=" handler; 0 on success.
int setup_early_printk(char *buf);
void early_console_register(console *con, int keep);
void early_serial_write(console *con, const char *s, unsigned int n);
void early_vga_write(console *con, const char *s, unsigned int n);
}

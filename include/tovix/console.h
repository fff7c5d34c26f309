// Consoles: where kernel messages are printed.
#pragma once

#include <tovix/types.h>

struct tty_driver;

#define CON_PRINTBUFFER 1
#define CON_CONSDEV 2
#define CON_ENABLED 4
#define CON_BOOT 8
#define CON_ANYTIME 16
#define CON_BRL 32

struct console {
    char name[16];
    void (*write)(console *con, const char *s, unsigned int n);
    int (*read)(console *con, char *s, unsigned int n);
    tty_driver *(*device)(console *con, int *index);
    void (*unblank)(void);
    int (*setup)(console *con, char *options);
    int (*early_setup)(void);
    short flags;
    short index;
    int cflag;
    void *data;
    console *next;
};

extern "C" {
extern console *console_drivers;
extern int console_printk[4];
void register_console(console *con);
int unregister_console(console *con);
}

#define console_loglevel (console_printk[0])
#define default_message_loglevel (console_printk[1])
#define minimum_console_loglevel (console_printk[2])
#define default_console_loglevel (console_printk[3])

#define CONSOLE_LOGLEVEL_SILENT 0
#define CONSOLE_LOGLEVEL_MIN 1
#define CONSOLE_LOGLEVEL_QUIET 4
#define CONSOLE_LOGLEVEL_DEFAULT 7
#define CONSOLE_LOGLEVEL_DEBUG 10
#define CONSOLE_LOGLEVEL_MOTORMOUTH 15

// Consoles: where kernel messages are printed.
//
// Drivers fill a `console` record and register it.  The registry keeps the
// enabled consoles in one list, the console device (CON_CONSDEV, what
// stands behind /dev/console) at its head; "console=" boot options pick
// which consoles are enabled and which one is preferred.  Boot consoles
// (CON_BOOT) serve until the first real console device registers.  The
// console lock serialises printing and list changes: whoever releases it
// with console_unlock() prints every pending log record first.
#pragma once

#include <tovix/types.h>

struct tty_driver;
struct notifier_block;

#define CON_PRINTBUFFER 1 // replay the whole log on registration
#define CON_CONSDEV 2     // the console device; only ever the list head
#define CON_ENABLED 4
#define CON_BOOT 8        // an early console, replaced by a real one
#define CON_ANYTIME 16    // may print on a CPU that is not online yet
#define CON_BRL 32        // registered with the braille driver

struct console {
    char name[16];
    void (*write)(console *con, const char *s, unsigned int n);
    int (*read)(console *con, char *s, unsigned int n);
    tty_driver *(*device)(console *con, int *index);
    void (*unblank)(void);
    int (*setup)(console *con, char *options); // 0: usable
    int (*early_setup)(void);
    short flags;
    short index; // -1: any, resolved at registration
    int cflag;
    void *data;
    console *next;
};

extern "C" {
extern console *console_drivers;
extern int console_printk[4];
extern int keep_bootcon;
extern bool console_suspend_enabled;
extern bool ignore_loglevel;

void register_console(console *con);
// 0, 1 when it was not registered.
int unregister_console(console *con);

// Names a console on the command line ("console=").  0 or -E2BIG when all
// eight slots are taken.
int add_preferred_console(char *name, int idx, char *options);
// Renames the first command-line entry for name/idx: its slot, or -1.
int update_console_cmdline(char *name, int idx, char *name_new, int idx_new, char *options);

// The console lock.  console_lock may sleep; console_trylock returns 1
// when it took the lock; console_unlock prints what is pending and
// releases it.
void console_lock(void);
int console_trylock(void);
void console_unlock(void);
int is_console_locked(void);
void console_conditional_schedule(void);

// The tty driver behind the first console that has one, and its index.
struct tty_driver *console_device(int *index);
void console_stop(console *con);
void console_start(console *con);
// Redraws every console that can (after an oops).  Only tries the lock
// while an oops is in progress.
void console_unblank(void);
void suspend_console(void);
void resume_console(void);

int console_cpu_notify(struct notifier_block *self, unsigned long action, void *hcpu);

// Start-up: console drivers that register before the initcalls, and the
// late step that retires the boot consoles.
void console_init(void);
int printk_late_init(void);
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

// Everything reaches the consoles from now on (oops and panic), unless
// they were silenced altogether.
static inline void console_verbose(void)
{
    if (console_loglevel)
        console_loglevel = CONSOLE_LOGLEVEL_MOTORMOUTH;
}

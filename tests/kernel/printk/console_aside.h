// For cases about the console registry that need it as start-up has it
// before any real console: the registered consoles step aside for the
// case and come back afterwards as they were, neither missing what was
// logged meanwhile nor replaying the log.
//
// With a stand-in, the case meets one plain console without a tty that
// passes everything on to the consoles set aside, so that the case's own
// reports still reach the serial line.  Without one the registry is
// empty, as when "earlyprintk=" is parsed.  With `unnamed` the consoles
// the command line names step aside too, for the cases about a boot that
// names none (the test boots name the serial console, as a machine with
// a display must to keep its log on the serial line).
#pragma once

#include <tovix/bug.h>
#include <tovix/console.h>
#include <tovix/string.h>

#include "../../../kernel/printk/console_cmdline.h"

struct console_aside {
    static constexpr int kMax = 8;
    struct {
        console *con;
        short flags;
        short index;
    } saved[kMax];
    int count;
    int preferred;
    console stand_in;
    bool unnamed;
    int selected;
    int set_on_cmdline;
    struct console_cmdline named[MAX_CMDLINECONSOLES];
};

inline void console_aside_write(console *con, const char *s, unsigned int n)
{
    console_aside *a = static_cast<console_aside *>(con->data);
    for (int i = 0; i < a->count; i++) {
        console *c = a->saved[i].con;
        if ((a->saved[i].flags & CON_ENABLED) && c->write)
            c->write(c, s, n);
    }
}

inline void console_set_aside(console_aside *a, bool stand_in, bool unnamed = false)
{
    // What is logged before the case goes out on the consoles as usual.
    console_lock();
    console_unlock();

    console_lock();
    memset(a, 0, sizeof(*a));
    for (console *c = console_drivers; c; c = c->next) {
        BUG_ON(a->count == console_aside::kMax);
        a->saved[a->count++] = {c, c->flags, c->index};
    }
    // No console has been chosen as the console device yet.
    a->preferred = preferred_console;
    preferred_console = -1;
    console_drivers = nullptr;
    a->unnamed = unnamed;
    if (unnamed) {
        memcpy(a->named, console_cmdline, sizeof(a->named));
        memset(console_cmdline, 0, sizeof(a->named));
        a->selected = selected_console;
        selected_console = -1;
        a->set_on_cmdline = console_set_on_cmdline;
        console_set_on_cmdline = 0;
    }
    if (stand_in) {
        strlcpy(a->stand_in.name, "ktestaside", sizeof(a->stand_in.name));
        a->stand_in.write = console_aside_write;
        a->stand_in.flags = CON_ENABLED;
        a->stand_in.data = a;
        console_drivers = &a->stand_in;
    }
    console_unlock();
}

// The case has unregistered the consoles it registered.
inline void console_put_back(console_aside *a)
{
    // What the case logged reaches the set-aside consoles through the
    // stand-in before the list changes back.
    console_lock();
    console_unlock();

    console_lock();
    // A set-aside console the case registered again (the early console)
    // gets its place, its flags and its index back too.
    for (int i = 0; i < a->count; i++) {
        console *c = a->saved[i].con;
        c->flags = a->saved[i].flags;
        c->index = a->saved[i].index;
        c->next = i + 1 < a->count ? a->saved[i + 1].con : nullptr;
    }
    console_drivers = a->count ? a->saved[0].con : nullptr;
    preferred_console = a->preferred;
    if (a->unnamed) {
        memcpy(console_cmdline, a->named, sizeof(a->named));
        selected_console = a->selected;
        console_set_on_cmdline = a->set_on_cmdline;
    }
    console_unlock();
}

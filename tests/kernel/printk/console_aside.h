// For cases about the console registry that need it as start-up has it
// before any real console: the registered consoles step aside for the
// case and come back afterwards as they were, neither missing what was
// logged meanwhile nor replaying the log.
//
// With a stand-in, the case meets one plain console without a tty that
// passes everything on to the consoles set aside, so that the case's own
// reports still reach the serial line.  Without one the registry is
// empty, as when "earlyprintk=" is parsed.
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

inline void console_set_aside(console_aside *a, bool stand_in)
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
    console_unlock();
}

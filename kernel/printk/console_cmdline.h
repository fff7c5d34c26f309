// Consoles named on the command line, in the order they were named.
#pragma once

#include <tovix/types.h>

#define MAX_CMDLINECONSOLES 8

struct console_cmdline {
    char name[8];      // empty: end of the table
    int index;
    char *options;     // text after the first comma, or NULL
    char *brl_options; // braille options, or NULL
};

extern "C" {
extern struct console_cmdline console_cmdline[MAX_CMDLINECONSOLES];
// Slot of the console named last; -1 before any.
extern int selected_console;
// Slot of the console chosen as the console device; -1 before any.
extern int preferred_console;
extern int console_set_on_cmdline;

int __add_preferred_console(char *name, int idx, char *options, char *brl_options);
// The "console=" option handler; always 1.
int console_setup(char *str);
}

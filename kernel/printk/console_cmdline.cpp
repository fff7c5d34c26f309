// The "console=" option and the table of consoles it names.  The registry
// matches registering consoles against this table.  Built for the host
// test program too.
#include <tovix/brl.h>
#include <tovix/console.h>
#include <tovix/ctype.h>
#include <tovix/errno.h>
#include <tovix/kstrtox.h>
#include <tovix/string.h>

#include "console_cmdline.h"

extern "C" {

struct console_cmdline console_cmdline[MAX_CMDLINECONSOLES];
int selected_console = -1;
int preferred_console = -1;
int console_set_on_cmdline;

} // extern "C"

namespace {

// Entries keep their names cut to the slot; a name given again is
// compared as it would be kept, or a long one would take a new slot each
// time it is named.
bool same_name(const struct console_cmdline *c, const char *name)
{
    return strncmp(c->name, name, sizeof(c->name) - 1) == 0;
}

} // namespace

extern "C" {

int __add_preferred_console(char *name, int idx, char *options, char *brl_options)
{
    struct console_cmdline *c;
    int i;

    // Naming a console again makes it the selected one, in its old slot.
    for (i = 0, c = console_cmdline; i < MAX_CMDLINECONSOLES && c->name[0]; i++, c++) {
        if (same_name(c, name) && c->index == idx) {
            if (!brl_options)
                selected_console = i;
            return 0;
        }
    }
    if (i == MAX_CMDLINECONSOLES)
        return -E2BIG;
    if (!brl_options)
        selected_console = i;
    strlcpy(c->name, name, sizeof(c->name));
    c->options = options;
    c->brl_options = brl_options;
    c->index = idx;
    return 0;
}

int add_preferred_console(char *name, int idx, char *options)
{
    return __add_preferred_console(name, idx, options, nullptr);
}

int update_console_cmdline(char *name, int idx, char *name_new, int idx_new, char *options)
{
    struct console_cmdline *c = console_cmdline;
    for (int i = 0; i < MAX_CMDLINECONSOLES && c->name[0]; i++, c++) {
        if (same_name(c, name) && c->index == idx) {
            strlcpy(c->name, name_new, sizeof(c->name));
            c->options = options;
            c->index = idx_new;
            return i;
        }
    }
    return -1;
}

int console_setup(char *str)
{
    char buf[sizeof(console_cmdline[0].name) + 4]; // 4 for "ttyS"
    char *s, *options, *brl_options = nullptr;

    if (_braille_console_setup(&str, &brl_options))
        return 1;

    // A bare number names a serial port.
    if (str[0] >= '0' && str[0] <= '9') {
        strcpy(buf, "ttyS");
        strncpy(buf + 4, str, sizeof(buf) - 5);
    } else {
        strncpy(buf, str, sizeof(buf) - 1);
    }
    buf[sizeof(buf) - 1] = '\0';

    options = strchr(str, ',');
    if (options)
        *(options++) = '\0';

    // The index starts at the first digit or comma of the name.
    for (s = buf; *s; s++)
        if (isdigit(*s) || *s == ',')
            break;
    int idx = (int)simple_strtoul(s, nullptr, 10);
    *s = '\0';

    __add_preferred_console(buf, idx, options, brl_options);
    console_set_on_cmdline = 1;
    return 1;
}

} // extern "C"

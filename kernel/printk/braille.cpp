// The console registry's hand-over of braille consoles to their driver.
#include <tovix/brl.h>

#include "console_cmdline.h"

extern "C" {

int _braille_register_console(struct console *con, struct console_cmdline *c)
{
    if (!c->brl_options)
        return 0;
    con->flags |= CON_BRL;
    return braille_register_console(con, c->index, c->options, c->brl_options);
}

int _braille_unregister_console(struct console *con)
{
    if (con->flags & CON_BRL)
        return braille_unregister_console(con);
    return 0;
}

} // extern "C"

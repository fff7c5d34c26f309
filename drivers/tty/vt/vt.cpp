// Virtual consoles and terminals need a display driver, and none is built:
// the console initcall finds nothing to show text on, and no terminal
// driver serves 4:0 and up, so opening /dev/tty0 fails at the
// character-device lookup.
#include <tovix/init.h>
#include <tovix/not_built.h>
#include <tovix/tty.h>

extern "C" {

int con_init(void)
{
    NOT_BUILT("virtual consoles (con_init: no display driver)");
    return 0;
}

int vty_init(const struct file_operations *)
{
    NOT_BUILT("virtual terminals (vty_init registers nothing)");
    return 0;
}

} // extern "C"

console_initcall(con_init);

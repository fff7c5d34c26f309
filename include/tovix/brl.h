// A braille display hanging on a serial console.  The console registry
// hands a console named "brl,NAME" or "brl=OPTIONS,NAME" on the command
// line to the braille driver instead of putting it on its own list.
#pragma once

#include <tovix/console.h>

struct console_cmdline;

extern "C" {

// The driver (drivers/accessibility/braille).
// 1 when it took `con` (enabled, index set, the display's only user);
// 0 when `con` lacks CON_BRL; -ENODEV when a braille console exists
// already; else the console's setup error.  `console_options` NULL means
// "57600o8".
int braille_register_console(struct console *con, int index, char *console_options,
                             char *braille_options);
// 1 when it released `con`; 0 when `con` lacks CON_BRL; -EINVAL when
// another console is the braille one.
int braille_unregister_console(struct console *con);

// The registry's side (kernel/printk).
// Looks at the text of one "console=" option.  With "brl," or "brl=X,",
// *brl_options gets "" or "X" and *str moves past the prefix; 0.  Other
// text is left as it is; 0.  "brl=" without a comma: logged, -EINVAL, and
// the option is to be ignored.
int _braille_console_setup(char **str, char **brl_options);
// The driver's answer for a console matched by a command-line entry that
// named braille options; 0 for an ordinary entry.
int _braille_register_console(struct console *con, struct console_cmdline *c);
// The driver's answer for a console with CON_BRL; 0 for any other.
int _braille_unregister_console(struct console *con);

} // extern "C"

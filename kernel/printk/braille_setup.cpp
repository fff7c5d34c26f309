// The braille prefixes of the "console=" option.  Built for the host test
// program too.
#include <tovix/brl.h>
#include <tovix/errno.h>
#include <tovix/printk.h>
#include <tovix/string.h>

extern "C" {

int _braille_console_setup(char **str, char **brl_options)
{
    if (!strncmp(*str, "brl,", 4)) {
        *brl_options = const_cast<char *>("");
        *str += 4;
    } else if (!strncmp(*str, "brl=", 4)) {
        *brl_options = *str + 4;
        *str = strchr(*brl_options, ',');
        if (!*str) {
            pr_err("braille: need port name after brl=\n");
            return -EINVAL;
        }
        *((*str)++) = '\0';
    }
    return 0;
}

} // extern "C"

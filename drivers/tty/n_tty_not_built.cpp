#include <tovix/not_built.h>
#include <tovix/tty_ldisc.h>

// Stand-ins for the default line discipline that is not built yet: an
// empty operations record, so that registering it registers nothing that
// could be opened.
struct tty_ldisc_ops tty_ldisc_N_TTY{};

void n_tty_inherit_ops(struct tty_ldisc_ops *ops)
{
    NOT_BUILT("n_tty_inherit_ops");
    (void)ops;
}

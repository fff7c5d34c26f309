// Auditing of terminal input.  No process can have auditing switched on
// before the audit subsystem exists, so every call finds it off: nothing
// is collected, nothing is logged.
#include <tovix/tty.h>

#include <tovix/errno.h>

extern "C" {

void tty_audit_add_data(struct tty_struct *, const void *, size_t, unsigned) {}

void tty_audit_push(struct tty_struct *) {}

void tty_audit_tiocsti(struct tty_struct *, char) {}

void tty_audit_fork(struct signal_struct *) {}

void tty_audit_exit(void) {}

// Auditing is off for every process.
int tty_audit_push_current(void) { return -EPERM; }

} // extern "C"

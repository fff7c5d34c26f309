// The host test program's task never carries an audit context: every
// audit guard in the portable code finds a dummy one and reports nothing.
#include <tovix/auditsc.h>

extern "C" {

bool audit_dummy_context(void) { return true; }

int __audit_log_bprm_fcaps(struct tovix_binprm *, const struct cred *, const struct cred *) { return 0; }

} // extern "C"

// The security framework's hooks that the credential system calls ask, as
// the framework declares them: capget reads the sets through the active
// module, capset lets it decide and store the new ones, and every change of
// user ids gives it the prepared credentials to fix up before they are
// installed.
#pragma once

#include <tovix/capability.h>

struct cred;
struct task_struct;

// What a change of user ids was, for security_task_fix_setuid.
#define TSM_SETID_ID 1  // setuid: one id
#define TSM_SETID_RE 2  // setreuid: real and effective
#define TSM_SETID_RES 4 // setresuid: real, effective and saved
#define TSM_SETID_FS 8  // setfsuid: the file-system id

extern "C" {
int security_capget(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
                    kernel_cap_t *permitted);
int security_capset(struct cred *new_cred, const struct cred *old, const kernel_cap_t *effective,
                    const kernel_cap_t *inheritable, const kernel_cap_t *permitted);
int security_task_fix_setuid(struct cred *new_cred, const struct cred *old, int flags);
int security_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
                        unsigned long arg5);
}

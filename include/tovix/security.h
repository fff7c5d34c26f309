// The security framework's hooks, as far as the services built so far call
// them.  With no security module loaded the capability rule decides
// `security_capable`; the other hooks give an absent module's answers:
// allowed, nothing to keep, nothing to free.
#pragma once

#include <tovix/gfp.h>

struct cred;
struct siginfo;
struct task_struct;
struct user_namespace;

#define SECURITY_CAP_NOAUDIT 0
#define SECURITY_CAP_AUDIT 1

extern "C" {
// The capability rule: 0 if `cred` holds `cap` in `targ_ns`, else -EPERM.
int cap_capable(const struct cred *cred, struct user_namespace *targ_ns, int cap, int audit);

int security_capable(const struct cred *cred, struct user_namespace *ns, int cap);
int security_capable_noaudit(const struct cred *cred, struct user_namespace *ns, int cap);
int security_prepare_creds(struct cred *new_cred, const struct cred *old, gfp_t gfp);
int security_cred_alloc_blank(struct cred *cred, gfp_t gfp);
void security_cred_free(struct cred *cred);
int security_task_create(unsigned long clone_flags);
void security_task_free(struct task_struct *task);
int security_task_kill(struct task_struct *p, struct siginfo *info, int sig, u32 secid);
}

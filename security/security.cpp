// The security framework's entry points.  No security module exists yet:
// the capability rule answers `security_capable`, and every other hook
// gives the answer of an absent module.
#include <tovix/cred.h>
#include <tovix/security.h>

extern "C" {

int security_capable(const struct cred *cred, struct user_namespace *ns, int cap)
{
    return cap_capable(cred, ns, cap, SECURITY_CAP_AUDIT);
}

int security_capable_noaudit(const struct cred *cred, struct user_namespace *ns, int cap)
{
    return cap_capable(cred, ns, cap, SECURITY_CAP_NOAUDIT);
}

// No module keeps a blob in the credentials.
int security_prepare_creds(struct cred *, const struct cred *, gfp_t) { return 0; }
int security_cred_alloc_blank(struct cred *, gfp_t) { return 0; }
void security_cred_free(struct cred *) {}

// No module vetoes a new task or keeps anything on one.
int security_task_create(unsigned long) { return 0; }
void security_task_free(struct task_struct *) {}

// No module vetoes a signal that passed the uid rule.
int security_task_kill(struct task_struct *, struct siginfo *, int, u32) { return 0; }

} // extern "C"

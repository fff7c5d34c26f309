// Stand-ins for the module core's services that this tree calls but does
// not yet link.  Every definition here goes when the core lands.
#include <tovix/audit.h>
#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/signal.h>
#include <tovix/tsm_audit.h>

#include "include/audit.h"
#include "include/context.h"

namespace {

const char *const audit_type_names[] = { // SCAFFOLD
    "AUDIT", "ALLOWED", "DENIED", "HINT", "STATUS", "ERROR", "KILLED", "AUTO",
};

const char *op_name(int op) // SCAFFOLD
{
    switch (op) {
    case OP_CAPABLE: return "capable";
    case OP_PTRACE: return "ptrace";
    case OP_SETRLIMIT: return "setrlimit";
    default: return "null";
    }
}

void prefix(struct audit_buffer *ab, void *va) // SCAFFOLD
{
    auto *sa = static_cast<struct common_audit_data *>(va);
    struct ostrand_audit_data *aad = sa->ostrand_audit_data;
    audit_log_format(ab, "ostrand=\"%s\"", audit_type_names[aad->type]);
    if (aad->op)
        audit_log_format(ab, " operation=\"%s\"", op_name(aad->op));
    if (aad->info) {
        audit_log_format(ab, " info=\"%s\"", aad->info);
        if (aad->error)
            audit_log_format(ab, " error=%d", aad->error);
    }
    if (aad->profile) {
        audit_log_format(ab, " profile=");
        audit_log_untrustedstring(ab, aad->profile->base.hname);
    }
    if (aad->name) {
        audit_log_format(ab, " name=");
        audit_log_untrustedstring(ab, aad->name);
    }
}

} // namespace

extern "C" {

int ostrand_g_profile_mode = OSTRAND_ENFORCE; // SCAFFOLD
int ostrand_g_audit = AUDIT_NORMAL;           // SCAFFOLD

int ozr_audit(int type, struct ozr_profile *profile, struct common_audit_data *sa, // SCAFFOLD
              void (*cb)(struct audit_buffer *, void *))
{
    struct ostrand_audit_data *aad = sa->ostrand_audit_data;
    if (type == AUDIT_OSTRAND_AUTO) {
        if (!aad->error) {
            if (AUDIT_MODE(profile) != AUDIT_ALL)
                return 0;
            type = AUDIT_OSTRAND_AUDIT;
        } else {
            type = COMPLAIN_MODE(profile) ? AUDIT_OSTRAND_ALLOWED : AUDIT_OSTRAND_DENIED;
        }
    }
    if (AUDIT_MODE(profile) == AUDIT_QUIET ||
        (AUDIT_MODE(profile) == AUDIT_QUIET_DENIED && type == AUDIT_OSTRAND_DENIED))
        return aad->error;
    if (KILL_MODE(profile) && type == AUDIT_OSTRAND_DENIED)
        type = AUDIT_OSTRAND_KILL;
    if (!unconfined(profile))
        aad->profile = profile;
    aad->type = type;
    common_tsm_audit(sa, prefix, cb);
    if (type == AUDIT_OSTRAND_KILL)
        send_sig(SIGKILL, current, 0);
    if (type == AUDIT_OSTRAND_ALLOWED && (aad->error == -EPERM || aad->error == -EACCES))
        return 0;
    return aad->error;
}

struct ozr_profile *ozr_get_task_profile(struct task_struct *task) // SCAFFOLD
{
    rcu_read_lock();
    struct ozr_profile *p = ozr_get_profile(ozr_cred_cxt(__task_cred(task))->profile);
    rcu_read_unlock();
    return p;
}

struct ozr_profile *__ozr_current_profile(void) // SCAFFOLD
{
    return ozr_cred_cxt(current_cred())->profile;
}

void ozr_dup_task_context(struct ozr_task_cxt *new_cxt, const struct ozr_task_cxt *old) // SCAFFOLD
{
    *new_cxt = *old;
    ozr_get_profile(new_cxt->profile);
    ozr_get_profile(new_cxt->onexec);
    ozr_get_profile(new_cxt->previous);
}

struct ozr_profile *ozr_cred_profile(const struct cred *cred) // SCAFFOLD
{
    return ozr_cred_cxt(cred)->profile;
}

} // extern "C"

#include "include/policy.h"

extern "C" {
struct ozr_namespace *root_ns; // SCAFFOLD
}

// Tracing across profiles: the `ptrace_access_check` and `ptrace_traceme`
// hooks.  The capability rules decide first; a confined tracer then needs
// the tracee to share its profile, or CAP_SYS_PTRACE in its own.
#include <tovix/audit.h>
#include <tovix/errno.h>
#include <tovix/sched.h>
#include <tovix/security.h>
#include <tovix/tsm_audit.h>

#include "include/audit.h"
#include "include/capability.h"
#include "include/context.h"
#include "include/ipc.h"

namespace {

void audit_cb(struct audit_buffer *ab, void *va)
{
    auto *sa = static_cast<struct common_audit_data *>(va);
    auto *target = static_cast<struct ozr_profile *>(sa->ostrand_audit_data->target);
    audit_log_format(ab, " target=");
    audit_log_untrustedstring(ab, target->base.hname);
}

} // namespace

extern "C" {

int ozr_may_ptrace(struct ozr_profile *tracer, struct ozr_profile *tracee)
{
    if (unconfined(tracer) || tracer == tracee)
        return 0;
    return ozr_capable(tracer, CAP_SYS_PTRACE, SECURITY_CAP_AUDIT);
}

int ozr_ptrace(struct task_struct *tracer, struct task_struct *tracee)
{
    struct ozr_profile *tracer_p = ozr_get_task_profile(tracer);
    int error = 0;
    if (!unconfined(tracer_p)) {
        struct ozr_profile *tracee_p = ozr_get_task_profile(tracee);
        error = ozr_may_ptrace(tracer_p, tracee_p);
        OZR_DEFINE_AUDIT_DATA(sa, aad, OP_PTRACE);
        aad.error = error;
        aad.target = tracee_p;
        error = ozr_audit(AUDIT_OSTRAND_AUTO, tracer_p, &sa, audit_cb);
        ozr_put_profile(tracee_p);
    }
    ozr_put_profile(tracer_p);
    return error;
}

int ostrand_ptrace_access_check(struct task_struct *child, unsigned int mode)
{
    int error = cap_ptrace_access_check(child, mode);
    if (error)
        return error;
    return ozr_ptrace(current, child);
}

int ostrand_ptrace_traceme(struct task_struct *parent)
{
    int error = cap_ptrace_traceme(parent);
    if (error)
        return error;
    return ozr_ptrace(parent, current);
}

} // extern "C"

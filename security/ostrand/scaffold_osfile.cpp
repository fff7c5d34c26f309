// Stand-ins for the services of the module's other layers that this tree
// calls before they are merged.  Every definition is temporary.
#include <tovix/audit.h>
#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/sched.h>
#include <tovix/signal.h>
#include <tovix/tsm_audit.h>

#include "include/audit.h"
#include "include/context.h"
#include "include/params.h"
#include "include/policy.h"


unsigned int ostrand_path_max = 8192; // SCAFFOLD
int ostrand_g_profile_mode = OSTRAND_ENFORCE; // SCAFFOLD
int ostrand_g_audit = AUDIT_NORMAL;           // SCAFFOLD
struct ozr_namespace *root_ns = nullptr;  // SCAFFOLD

namespace {                                             // SCAFFOLD
struct ozr_profile scaffold_unconfined_rec; // SCAFFOLD
const char *const type_names[] = {"AUDIT", "ALLOWED", "DENIED", "HINT", "STATUS", "ERROR", "KILLED", "AUTO"}; // SCAFFOLD
const char *const op_names[] = {"null", "sysctl", "capable", "unlink", "mkdir", "rmdir", "mknod", "truncate", "link", // SCAFFOLD
                                "symlink", "rename_src", "rename_dest", "chmod", "chown", "getattr", "open", "file_perm", // SCAFFOLD
                                "file_lock", "file_mmap", "file_mprotect", "create"}; // SCAFFOLD
void pre(struct audit_buffer *ab, void *va) // SCAFFOLD
{ // SCAFFOLD
    auto *sa = static_cast<struct common_audit_data *>(va); // SCAFFOLD
    struct ostrand_audit_data *aad = sa->ostrand_audit_data; // SCAFFOLD
    audit_log_format(ab, "ostrand=\"%s\"", type_names[aad->type]); // SCAFFOLD
    if (aad->op) // SCAFFOLD
        audit_log_format(ab, " operation=\"%s\"", op_names[aad->op]); // SCAFFOLD
    if (aad->info) { // SCAFFOLD
        audit_log_format(ab, " info=\"%s\"", aad->info); // SCAFFOLD
        if (aad->error) // SCAFFOLD
            audit_log_format(ab, " error=%d", aad->error); // SCAFFOLD
    } // SCAFFOLD
    if (aad->profile) { // SCAFFOLD
        audit_log_format(ab, " profile="); // SCAFFOLD
        audit_log_untrustedstring(ab, aad->profile->base.hname); // SCAFFOLD
    } // SCAFFOLD
    if (aad->name) { // SCAFFOLD
        audit_log_format(ab, " name="); // SCAFFOLD
        audit_log_untrustedstring(ab, aad->name); // SCAFFOLD
    } // SCAFFOLD
} // SCAFFOLD
} // namespace SCAFFOLD

extern "C" { // SCAFFOLD
struct ozr_profile *ozr_cred_profile(const struct cred *cred) // SCAFFOLD
{ // SCAFFOLD
    auto *cxt = static_cast<struct ozr_task_cxt *>(cred->security); // SCAFFOLD
    scaffold_unconfined_rec.mode = OSTRAND_UNCONFINED; // SCAFFOLD
    return cxt && cxt->profile ? cxt->profile : &scaffold_unconfined_rec; // SCAFFOLD
} // SCAFFOLD
struct ozr_profile *__ozr_current_profile(void) { return ozr_cred_profile(current_cred()); } // SCAFFOLD
struct ozr_profile *ozr_current_profile(void) { return ozr_cred_profile(current_cred()); } // SCAFFOLD

int ozr_audit(int type, struct ozr_profile *profile, struct common_audit_data *sa, // SCAFFOLD
              void (*cb)(struct audit_buffer *, void *)) // SCAFFOLD
{ // SCAFFOLD
    struct ostrand_audit_data *aad = sa->ostrand_audit_data; // SCAFFOLD
    if (type == AUDIT_OSTRAND_AUTO) { // SCAFFOLD
        if (!aad->error) { // SCAFFOLD
            if (AUDIT_MODE(profile) != AUDIT_ALL) // SCAFFOLD
                return 0; // SCAFFOLD
            type = AUDIT_OSTRAND_AUDIT; // SCAFFOLD
        } else { // SCAFFOLD
            type = COMPLAIN_MODE(profile) ? AUDIT_OSTRAND_ALLOWED : AUDIT_OSTRAND_DENIED; // SCAFFOLD
        } // SCAFFOLD
    } // SCAFFOLD
    if (AUDIT_MODE(profile) == AUDIT_QUIET) // SCAFFOLD
        return aad->error; // SCAFFOLD
    if (KILL_MODE(profile) && type == AUDIT_OSTRAND_DENIED) // SCAFFOLD
        type = AUDIT_OSTRAND_KILL; // SCAFFOLD
    if (!unconfined(profile)) // SCAFFOLD
        aad->profile = profile; // SCAFFOLD
    aad->type = type; // SCAFFOLD
    common_tsm_audit(sa, pre, cb); // SCAFFOLD
    if (type == AUDIT_OSTRAND_KILL) // SCAFFOLD
        send_sig(SIGKILL, current, 0); // SCAFFOLD
    if (type == AUDIT_OSTRAND_ALLOWED && (aad->error == -EPERM || aad->error == -EACCES)) // SCAFFOLD
        return 0; // SCAFFOLD
    return aad->error; // SCAFFOLD
} // SCAFFOLD
} // SCAFFOLD


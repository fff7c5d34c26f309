// Temporary stand-ins for the parts of Ostrand that other files own, so
// that the domain transitions link on their own.  Each does the plain
// thing its interface says; none of them is what the domain suite tests.
#include <tovix/cred.h>
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/signal.h>
#include <tovix/vsprintf.h>
#include <tovix/atomic.h>
#include <tovix/rculist.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/string.h>

#include "include/audit.h"
#include "include/context.h"
#include "include/file.h"
#include "include/ipc.h"
#include "include/path.h"
#include "include/policy.h"
#include "include/resource.h"

extern "C" {

bool ostrand_debug;                               // SCAFFOLD
int ostrand_g_audit;                              // SCAFFOLD
int ostrand_g_profile_mode;                       // SCAFFOLD
bool ostrand_initialized;                         // SCAFFOLD
struct ozr_namespace *root_ns;                    // SCAFFOLD

struct ozr_profile *ozr_newest_profile(struct ozr_profile *profile) // SCAFFOLD
{
    return ozr_get_profile(profile); // SCAFFOLD
} // SCAFFOLD

struct ozr_profile *__ozr_current_profile(void) // SCAFFOLD
{
    struct ozr_task_cxt *cxt = ozr_cred_cxt(current_cred()); // SCAFFOLD
    return cxt ? cxt->profile : nullptr;                     // SCAFFOLD
} // SCAFFOLD

struct ozr_profile *ozr_get_task_profile(struct task_struct *task) // SCAFFOLD
{
    struct ozr_task_cxt *cxt = ozr_cred_cxt(__task_cred(task)); // SCAFFOLD
    return cxt ? ozr_get_profile(cxt->profile) : nullptr;       // SCAFFOLD
} // SCAFFOLD

void ozr_dup_task_context(struct ozr_task_cxt *new_cxt, const struct ozr_task_cxt *old) // SCAFFOLD
{
    *new_cxt = *old;                       // SCAFFOLD
    ozr_get_profile(new_cxt->profile);     // SCAFFOLD
    ozr_get_profile(new_cxt->onexec);      // SCAFFOLD
    ozr_get_profile(new_cxt->previous);    // SCAFFOLD
} // SCAFFOLD

int ozr_replace_current_profile(struct ozr_profile *profile) // SCAFFOLD
{
    struct cred *c = prepare_creds();                 // SCAFFOLD
    if (!c)                                           // SCAFFOLD
        return -ENOMEM;                               // SCAFFOLD
    struct ozr_task_cxt *cxt = ozr_cred_cxt(c);       // SCAFFOLD
    struct ozr_profile *old = cxt->profile;           // SCAFFOLD
    cxt->profile = ozr_get_profile(profile);          // SCAFFOLD
    ozr_put_profile(old);                             // SCAFFOLD
    commit_creds(c);                                  // SCAFFOLD
    return 0;                                         // SCAFFOLD
} // SCAFFOLD

int ozr_set_current_onexec(struct ozr_profile *profile) // SCAFFOLD
{
    struct cred *c = prepare_creds();                 // SCAFFOLD
    if (!c)                                           // SCAFFOLD
        return -ENOMEM;                               // SCAFFOLD
    struct ozr_task_cxt *cxt = ozr_cred_cxt(c);       // SCAFFOLD
    struct ozr_profile *old = cxt->onexec;            // SCAFFOLD
    cxt->onexec = ozr_get_profile(profile);           // SCAFFOLD
    ozr_put_profile(old);                             // SCAFFOLD
    commit_creds(c);                                  // SCAFFOLD
    return 0;                                         // SCAFFOLD
} // SCAFFOLD

unsigned int ozr_str_perms(struct ozr_dfa *dfa, unsigned int start, const char *name, struct path_cond *cond, // SCAFFOLD
                           struct file_perms *perms) // SCAFFOLD
{
    if (!dfa) {                                                       // SCAFFOLD
        *perms = nullperms;                                           // SCAFFOLD
        return 0;                                                     // SCAFFOLD
    }                                                                 // SCAFFOLD
    unsigned int state = ozr_dfa_match(dfa, start, name);             // SCAFFOLD
    *perms = ozr_compute_perms(dfa, state, uid_eq(current_fsuid(), cond->uid)); // SCAFFOLD
    return state;                                                     // SCAFFOLD
} // SCAFFOLD

int ozr_audit_file(struct ozr_profile *profile, struct file_perms *perms, int, u32 request, const char *, // SCAFFOLD
                   const char *, kuid_t, const char *, int error) // SCAFFOLD
{
    if (!error)                                                       // SCAFFOLD
        return 0;                                                     // SCAFFOLD
    request &= ~perms->allow;                                         // SCAFFOLD
    if (request & perms->kill)                                        // SCAFFOLD
        send_sig(9, get_current(), 0);                                // SCAFFOLD
    if (COMPLAIN_MODE(profile) && (error == -EACCES || error == -EPERM || !request)) // SCAFFOLD
        return 0;                                                     // SCAFFOLD
    return error;                                                     // SCAFFOLD
} // SCAFFOLD

int ozr_path_name(const struct path *path, int, char **buffer, const char **name, const char **info) // SCAFFOLD
{
    *buffer = static_cast<char *>(kmalloc(OZR_PATH_BUFFER_MIN, GFP_KERNEL_CTX)); // SCAFFOLD
    *name = nullptr;                                                  // SCAFFOLD
    if (!*buffer)                                                     // SCAFFOLD
        return -ENOMEM;                                               // SCAFFOLD
    char *p = d_path(path, *buffer, OZR_PATH_BUFFER_MIN);             // SCAFFOLD
    if (IS_ERR(p)) {                                                  // SCAFFOLD
        kfree(*buffer);                                               // SCAFFOLD
        *buffer = nullptr;                                            // SCAFFOLD
        if (info)                                                     // SCAFFOLD
            *info = "name too long";                                  // SCAFFOLD
        return PTR_ERR(p);                                            // SCAFFOLD
    }                                                                 // SCAFFOLD
    *name = p;                                                        // SCAFFOLD
    return 0;                                                         // SCAFFOLD
} // SCAFFOLD

int ozr_may_ptrace(struct ozr_profile *tracer, struct ozr_profile *tracee) // SCAFFOLD
{
    if (unconfined(tracer) || tracer == tracee)                       // SCAFFOLD
        return 0;                                                     // SCAFFOLD
    return cap_raised(tracer->caps.allow, CAP_SYS_PTRACE) ? 0 : -EPERM; // SCAFFOLD
} // SCAFFOLD

void __ozr_transition_rlimits(struct ozr_profile *, struct ozr_profile *) {} // SCAFFOLD

struct ozr_profile *ozr_find_child(struct ozr_profile *parent, const char *name) // SCAFFOLD
{
    struct ozr_profile *p, *found = nullptr;                          // SCAFFOLD
    rcu_read_lock();                                                  // SCAFFOLD
    list_for_each_entry_rcu(p, &parent->base.profiles, base.list) {   // SCAFFOLD
        if (!strcmp(p->base.name, name)) {                            // SCAFFOLD
            found = ozr_get_profile_not0(p);                          // SCAFFOLD
            break;                                                    // SCAFFOLD
        }                                                             // SCAFFOLD
    }                                                                 // SCAFFOLD
    rcu_read_unlock();                                                // SCAFFOLD
    return found;                                                     // SCAFFOLD
} // SCAFFOLD

struct ozr_profile *ozr_lookup_profile(struct ozr_namespace *ns, const char *hname) // SCAFFOLD
{
    if (!strcmp(hname, "unconfined"))                                 // SCAFFOLD
        return ozr_get_profile(ns->unconfined);                       // SCAFFOLD
    struct ozr_profile *p, *found = nullptr;                          // SCAFFOLD
    rcu_read_lock();                                                  // SCAFFOLD
    list_for_each_entry_rcu(p, &ns->base.profiles, base.list) {       // SCAFFOLD
        if (!strcmp(p->base.hname, hname)) {                          // SCAFFOLD
            found = ozr_get_profile_not0(p);                          // SCAFFOLD
            break;                                                    // SCAFFOLD
        }                                                             // SCAFFOLD
    }                                                                 // SCAFFOLD
    rcu_read_unlock();                                                // SCAFFOLD
    return found;                                                     // SCAFFOLD
} // SCAFFOLD

struct ozr_namespace *ozr_find_namespace(struct ozr_namespace *root, const char *name) // SCAFFOLD
{
    struct ozr_namespace *ns, *found = nullptr;                       // SCAFFOLD
    rcu_read_lock();                                                  // SCAFFOLD
    list_for_each_entry_rcu(ns, &root->sub_ns, base.list) {           // SCAFFOLD
        if (!strcmp(ns->base.name, name)) {                           // SCAFFOLD
            found = ozr_get_namespace(ns);                            // SCAFFOLD
            break;                                                    // SCAFFOLD
        }                                                             // SCAFFOLD
    }                                                                 // SCAFFOLD
    rcu_read_unlock();                                                // SCAFFOLD
    return found;                                                     // SCAFFOLD
} // SCAFFOLD

struct ozr_profile *ozr_new_null_profile(struct ozr_profile *parent, int hat) // SCAFFOLD
{
    char name[64];                                                    // SCAFFOLD
    snprintf(name, sizeof name, "%s//null-%x", parent->base.hname,    // SCAFFOLD
             atomic_add_return(1, &parent->ns->uniq_null));              // SCAFFOLD
    struct ozr_profile *p = ozr_alloc_profile(name);                  // SCAFFOLD
    if (!p)                                                           // SCAFFOLD
        return nullptr;                                               // SCAFFOLD
    p->mode = OSTRAND_COMPLAIN;                                       // SCAFFOLD
    p->flags = PFLAG_NULL | (hat ? static_cast<long>(PFLAG_HAT) : 0L);                    // SCAFFOLD
    p->ns = ozr_get_namespace(parent->ns);                            // SCAFFOLD
    p->parent = ozr_get_profile(parent);                              // SCAFFOLD
    return p;                                                         // SCAFFOLD
} // SCAFFOLD

ssize_t ozr_replace_profiles(void *, size_t, bool) { return -ENOSYS; } // SCAFFOLD
ssize_t ozr_remove_profiles(char *, size_t) { return -ENOSYS; }     // SCAFFOLD

} // extern "C"

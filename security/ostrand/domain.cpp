// Ostrand's domain transitions: the exec hooks, change_hat and
// change_profile, and the task-context updates behind them.
//
// Every path that changes a profile works on a credential copy (the exec
// record's new credentials, or prepare_creds) and either commits it or
// throws it away; nothing here edits committed credentials.  Profiles are
// always held by counted references between lookups and their use; the
// attachment search alone walks lists without them, under RCU.
//
// Two decisions here are stricter than a plain reading of the rules would
// be: a pending onexec that neither the exec rule nor the change-profile
// rules grant refuses the exec (it never lets the exec skip its own
// permission check), and a granted onexec still passes the no_new_privs
// and tracer checks that any other change of profile at exec passes.
#include "include/domain.h"

#include <tovix/atomic.h>
#include <tovix/binfmts.h>
#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/ptrace.h>
#include <tovix/rculist.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/security.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <uapi/tovix/personality.h>

#include "include/audit.h"
#include "include/context.h"
#include "include/file.h"
#include "include/ipc.h"
#include "include/path.h"
#include "include/policy.h"
#include "include/resource.h"

namespace {

// What a change-profile rule is matched against: the owner field holds
// only for a task whose file-system user id is 0.
constexpr struct path_cond change_profile_cond = {GLOBAL_ROOT_UID, 0};

bool any_of(const struct file_perms &p, u32 request)
{
    return ((p.allow | p.audit | p.quiet | p.kill) & request) != 0;
}

// The change-profile permissions of `profile` for moving to `name` of
// `ns`, from state `start` of its file rules.  A name of the profile's own
// namespace is tried bare first; otherwise (or when that grants nothing
// requested) as "NAMESPACE:NAME".
struct file_perms change_profile_perms(struct ozr_profile *profile, struct ozr_namespace *ns, const char *name,
                                       u32 request, unsigned int start)
{
    struct file_perms perms = {};
    if (unconfined(profile)) {
        perms.allow = PERM_CHANGE_PROFILE | PERM_ONEXEC;
        return perms;
    }
    struct ozr_dfa *dfa = profile->file.dfa;
    if (!dfa)
        return nullperms;
    struct path_cond cond = change_profile_cond;
    if (ns == profile->ns) {
        ozr_str_perms(dfa, start, name, &cond, &perms);
        if (any_of(perms, request))
            return perms;
    }
    unsigned int state = ozr_dfa_match(dfa, start, ns->base.name);
    state = ozr_dfa_match_len(dfa, state, ":", 1);
    perms = {};
    ozr_str_perms(dfa, state, name, &cond, &perms);
    return perms;
}

// The current task's tracer's profile, counted, or NULL when it is not
// traced.
struct ozr_profile *tracer_profile()
{
    struct ozr_profile *tracer = nullptr;
    rcu_read_lock();
    struct task_struct *me = get_current();
    if (me->ptrace & PTF_PTRACED) {
        struct task_struct *t = READ_ONCE(me->parent);
        if (t)
            tracer = ozr_get_task_profile(t);
    }
    rcu_read_unlock();
    return tracer;
}

// A traced task changes domain only when its tracer is unconfined, is
// confined by `to` itself, or may trace across profiles (CAP_SYS_PTRACE,
// checked and recorded by the ptrace mediation).
int may_change_ptraced_domain(struct ozr_profile *to)
{
    struct ozr_profile *tracer = tracer_profile();
    int error = 0;
    if (tracer && !unconfined(tracer))
        error = ozr_may_ptrace(tracer, to);
    ozr_put_profile(tracer);
    return error;
}

// The x-table entry `xindex` names, counted, or NULL.  An index past the
// table (possible when loads are not verified) names nothing.
struct ozr_profile *x_table_lookup(struct ozr_profile *profile, u16 xindex)
{
    int index = xindex & XIDX_INDEX_MASK;
    if (index >= profile->file.trans.size || !profile->file.trans.table)
        return nullptr;
    const char *name = profile->file.trans.table[index];
    if (!name)
        return nullptr;
    if (xindex & XIDX_CHILD)
        return ozr_find_child(profile, name);
    if (name[0] == ':') {
        // ":NS\0PROFILE": a profile of a child namespace, by default the
        // one of the current profile's own name.
        const char *ns_name = name + 1;
        const char *pname = ns_name + strlen(ns_name) + 1;
        if (!*pname)
            pname = profile->base.hname;
        struct ozr_namespace *ns = ozr_find_namespace(profile->ns, ns_name);
        if (!ns)
            return nullptr;
        struct ozr_profile *found = ozr_lookup_profile(ns, pname);
        ozr_put_namespace(ns);
        return found;
    }
    if (name[0] == '@')
        return nullptr;
    return ozr_lookup_profile(profile->ns, name);
}

// The profile an exec rule's transition names, counted, or NULL.
struct ozr_profile *x_to_profile(struct ozr_profile *profile, const char *name, u16 xindex)
{
    switch (xindex & XIDX_TYPE_MASK) {
    case XIDX_NAME:
        if (xindex & XIDX_CHILD)
            return find_attach(&profile->base.profiles, name);
        return find_attach(&profile->ns->base.profiles, name);
    case XIDX_TABLE:
        return x_table_lookup(profile, xindex);
    default:
        return nullptr;
    }
}

// "PARENT//NAME" in a new buffer, or NULL.
char *join_hname(const char *parent, const char *name)
{
    size_t a = strlen(parent), b = strlen(name);
    char *s = static_cast<char *>(kmalloc(a + 2 + b + 1, GFP_KERNEL_CTX));
    if (!s)
        return nullptr;
    memcpy(s, parent, a);
    memcpy(s + a, "//", 2);
    memcpy(s + a + 2, name, b + 1);
    return s;
}

} // namespace

extern "C" {

struct ozr_profile *find_attach(struct list_head *head, const char *name)
{
    struct ozr_profile *candidate;
    struct ozr_profile *profile;
    rcu_read_lock();
retry:
    candidate = nullptr;
    int len = 0;
    list_for_each_entry_rcu(profile, head, base.list) {
        if (profile->flags & PFLAG_NULL)
            continue;
        // A profile whose last reference is gone was replaced or removed
        // while we stood on it: its own link leads past any successor put
        // in its place.  Start again; the list holds a reference on each
        // entry, so the next walk does not meet it.
        if (!atomic_read(&profile->count.refcount))
            goto retry;
        if (profile->xmatch && profile->xmatch_len > len) {
            // The search starts at state 1; an automaton without it
            // attaches to nothing.
            if (ozr_dfa_states(profile->xmatch) <= DFA_START)
                continue;
            u32 state = ozr_dfa_match(profile->xmatch, DFA_START, name);
            if (ozr_dfa_table_get(profile->xmatch, DFA_TABLE_ACCEPT, state) & PERM_EXEC) {
                candidate = profile;
                len = profile->xmatch_len;
            }
        } else if (!strcmp(profile->base.name, name)) {
            candidate = profile;
            break;
        }
    }
    // Replaced while we looked: look again rather than leave the program
    // unconfined.
    if (candidate && !ozr_get_profile_not0(candidate))
        goto retry;
    rcu_read_unlock();
    return candidate;
}

int ostrand_bprm_set_creds(struct tovix_binprm *bprm)
{
    int error = cap_bprm_set_creds(bprm);
    if (error)
        return error;
    if (bprm->cred_prepared)
        return 0;

    struct ozr_task_cxt *cxt = ozr_cred_cxt(bprm->cred);
    struct ozr_profile *profile = ozr_newest_profile(cxt->profile);
    struct ozr_namespace *ns = profile->ns;
    struct ozr_profile *new_profile = nullptr;
    struct file_perms perms = {};
    struct inode *inode = file_inode(bprm->file);
    struct path_cond cond = {inode->i_uid, inode->i_mode};
    char *buffer = nullptr;
    const char *name = nullptr, *info = nullptr, *target = nullptr;
    unsigned int state;

    error = ozr_path_name(&bprm->file->f_path, static_cast<int>(profile->path_flags), &buffer, &name, &info);
    if (error) {
        if (unconfined(profile) || (profile->flags & PFLAG_IX_ON_NAME_ERROR))
            error = 0;
        name = bprm->filename;
        goto audit;
    }

    if (unconfined(profile)) {
        // No exec rules and no no_new_privs check: only a pending onexec
        // or an attaching profile moves an unconfined task.
        if (cxt->onexec)
            new_profile = ozr_newest_profile(cxt->onexec);
        else
            new_profile = find_attach(&ns->base.profiles, name);
        if (!new_profile)
            goto cleanup;
        goto apply;
    }

    state = ozr_str_perms(profile->file.dfa, profile->file.start, name, &cond, &perms);

    if (cxt->onexec) {
        info = "change_profile onexec";
        bool granted = false;
        if (perms.allow & PERM_ONEXEC) {
            struct file_perms cp =
                change_profile_perms(profile, cxt->onexec->ns, cxt->onexec->base.name, PERM_ONEXEC,
                                     ozr_dfa_next(profile->file.dfa, state, 0));
            granted = (cp.allow & PERM_ONEXEC) != 0;
        }
        new_profile = ozr_newest_profile(cxt->onexec);
        target = new_profile->base.hname;
        if (!granted) {
            // The record shows the exec as what was refused; complain
            // mode lets it run under the profile the task asked for.
            error = -EACCES;
            perms.allow &= ~PERM_EXEC;
            if (!COMPLAIN_MODE(profile))
                goto audit;
        }
        goto checks;
    }

    if (perms.allow & PERM_EXEC) {
        new_profile = x_to_profile(profile, name, perms.xindex);
        if (!new_profile) {
            if (perms.xindex & XIDX_INHERIT) {
                info = "ix fallback";
                new_profile = ozr_get_profile(profile);
                goto install;
            }
            if (perms.xindex & XIDX_UNCONFINED) {
                new_profile = ozr_newest_profile(ns->unconfined);
                info = "ux fallback";
            } else {
                error = -ENOENT;
                info = "profile not found";
                perms.allow &= ~PERM_EXEC;
            }
        }
    } else if (COMPLAIN_MODE(profile)) {
        new_profile = ozr_new_null_profile(profile, 0);
        if (new_profile) {
            error = -EACCES;
            target = new_profile->base.hname;
        } else {
            error = -ENOMEM;
            info = "could not create null profile";
        }
        perms.xindex |= XIDX_UNSAFE;
    } else {
        error = -EACCES;
    }

checks:
    if (bprm->unsafe & TSM_UNSAFE_NO_NEW_PRIVS) {
        error = -EPERM;
        goto cleanup;
    }
    if (!new_profile)
        goto audit;
    if (bprm->unsafe & (TSM_UNSAFE_PTRACE | TSM_UNSAFE_PTRACE_CAP)) {
        int rc = may_change_ptraced_domain(new_profile);
        if (rc) {
            error = rc;
            goto audit;
        }
    }
    if (!(perms.xindex & XIDX_UNSAFE)) {
        ozr_debug("scrubbing environment variables for %s profile=%s", name, new_profile->base.hname);
        bprm->unsafe |= OZR_SECURE_EXEC_NEEDED;
    }

apply:
    target = new_profile->base.hname;
    bprm->per_clear |= PER_CLEAR_ON_SETID;

install:
    // The credential takes over the new profile's reference; the hat and
    // onexec state do not survive an exec.
    ozr_put_profile(cxt->profile);
    cxt->profile = ozr_get_profile(new_profile);
    ozr_put_profile(cxt->onexec);
    cxt->onexec = nullptr;
    ozr_put_profile(cxt->previous);
    cxt->previous = nullptr;
    cxt->token = 0;

audit:
    error = ozr_audit_file(profile, &perms, OP_EXEC, PERM_EXEC, name, target, cond.uid, info, error);

cleanup:
    ozr_put_profile(new_profile);
    ozr_put_profile(profile);
    kfree(buffer);
    return error;
}

int ostrand_bprm_secureexec(struct tovix_binprm *bprm)
{
    int ret = cap_bprm_secureexec(bprm);
    if (ret)
        return ret;
    return (bprm->unsafe & OZR_SECURE_EXEC_NEEDED) ? 1 : 0;
}

void ostrand_bprm_committing_creds(struct tovix_binprm *bprm)
{
    struct ozr_profile *profile = __ozr_current_profile();
    struct ozr_profile *new_profile = ozr_cred_cxt(bprm->cred)->profile;
    if (new_profile == profile || unconfined(new_profile))
        return;
    get_current()->pdeath_signal = 0;
    __ozr_transition_rlimits(profile, new_profile);
}

void ostrand_bprm_committed_creds(struct tovix_binprm *) {}

int ozr_set_current_hat(struct ozr_profile *profile, u64 token)
{
    struct cred *new_cred = prepare_creds();
    if (!new_cred)
        return -ENOMEM;
    struct ozr_task_cxt *cxt = ozr_cred_cxt(new_cred);
    if (!cxt->previous) {
        // Entering from the profile itself: it is kept to return to.
        cxt->previous = cxt->profile;
        cxt->token = token;
    } else if (cxt->token == token) {
        // A sibling hat: the saved profile and token stay.
        ozr_put_profile(cxt->profile);
    } else {
        abort_creds(new_cred);
        return -EACCES;
    }
    cxt->profile = ozr_newest_profile(profile);
    ozr_put_profile(cxt->onexec);
    cxt->onexec = nullptr;
    commit_creds(new_cred);
    return 0;
}

int ozr_restore_previous_profile(u64 token)
{
    struct cred *new_cred = prepare_creds();
    if (!new_cred)
        return -ENOMEM;
    struct ozr_task_cxt *cxt = ozr_cred_cxt(new_cred);
    if (cxt->token != token) {
        abort_creds(new_cred);
        return -EACCES;
    }
    if (!cxt->previous) {
        abort_creds(new_cred);
        return 0;
    }
    ozr_put_profile(cxt->profile);
    cxt->profile = ozr_newest_profile(cxt->previous);
    ozr_put_profile(cxt->previous);
    cxt->previous = nullptr;
    ozr_put_profile(cxt->onexec);
    cxt->onexec = nullptr;
    cxt->token = 0;
    commit_creds(new_cred);
    return 0;
}

int ozr_change_hat(const char *const hats[], int count, u64 token, bool permtest)
{
    if (get_current()->no_new_privs)
        return -EPERM;

    const struct ozr_task_cxt *cxt = ozr_cred_cxt(current_cred());
    struct ozr_profile *profile = ozr_get_profile(cxt->profile);
    struct ozr_profile *previous = ozr_get_profile(cxt->previous);
    struct ozr_profile *root = nullptr, *hat = nullptr;
    struct file_perms perms = {};
    const char *info = nullptr, *target = nullptr;
    char *made_target = nullptr;
    bool null_hat = false;
    int error = 0;

    if (unconfined(profile)) {
        info = "unconfined";
        error = -EPERM;
        goto audit;
    }

    if (count > 0) {
        if (profile->flags & PFLAG_HAT) {
            rcu_read_lock();
            root = ozr_get_profile_not0(rcu_dereference(profile->parent));
            rcu_read_unlock();
        } else {
            root = ozr_get_profile(profile);
        }
        if (!root) {
            // A hat whose parent is going away has nowhere to switch to.
            error = -ENOENT;
            goto out;
        }
        for (int i = 0; i < count && !hat; i++)
            if (hats[i])
                hat = ozr_find_child(root, hats[i]);

        if (!hat) {
            if (!COMPLAIN_MODE(root) || permtest) {
                error = list_empty(&root->base.profiles) ? -ECHILD : -ENOENT;
                goto out;
            }
            // Complain mode learns the hat: a null hat stands in for it.
            made_target = join_hname(root->base.hname, hats[0] ? hats[0] : "");
            target = made_target;
            hat = ozr_new_null_profile(profile, 1);
            if (!hat) {
                info = "failed null profile create";
                error = -ENOMEM;
                goto audit;
            }
            null_hat = true;
        } else {
            target = hat->base.hname;
            if (!(hat->flags & PFLAG_HAT)) {
                info = "target not hat";
                error = -EPERM;
                goto audit;
            }
        }

        if (may_change_ptraced_domain(hat)) {
            info = "ptraced";
            error = -EPERM;
            goto audit;
        }
        if (!permtest) {
            error = ozr_set_current_hat(hat, token);
            if (error == -EACCES)
                // A wrong token is someone guessing: the record kills.
                perms.kill = PERM_CHANGE_PROFILE;
            else if (null_hat && !error)
                error = -ENOENT;
        }
    } else if (previous) {
        target = previous->base.hname;
        error = ozr_restore_previous_profile(token);
        perms.kill = PERM_CHANGE_PROFILE;
    } else {
        goto out;
    }

audit:
    if (!permtest)
        error = ozr_audit_file(profile, &perms, OP_CHANGE_HAT, PERM_CHANGE_PROFILE, nullptr, target,
                               GLOBAL_ROOT_UID, info, error);
out:
    kfree(made_target);
    ozr_put_profile(hat);
    ozr_put_profile(root);
    ozr_put_profile(previous);
    ozr_put_profile(profile);
    return error;
}

int ozr_change_profile(const char *ns_name, const char *hname, bool onexec, bool permtest)
{
    if (!ns_name && !hname)
        return -EINVAL;
    const u32 request = onexec ? PERM_ONEXEC : PERM_CHANGE_PROFILE;
    const int op = onexec ? OP_CHANGE_ONEXEC : OP_CHANGE_PROFILE;

    struct ozr_profile *profile = ozr_get_profile(__ozr_current_profile());
    if (get_current()->no_new_privs && !unconfined(profile)) {
        ozr_put_profile(profile);
        return -EPERM;
    }

    struct ozr_namespace *ns = nullptr;
    struct ozr_profile *target = nullptr;
    struct file_perms perms = {};
    const char *info = nullptr, *name = nullptr;
    int error = 0;

    if (ns_name) {
        ns = ozr_find_namespace(profile->ns, ns_name);
        if (!ns) {
            info = "namespace not found";
            name = ns_name;
            error = -ENOENT;
            goto audit;
        }
    } else {
        ns = ozr_get_namespace(profile->ns);
    }
    if (!hname)
        hname = unconfined(profile) ? ns->unconfined->base.hname : profile->base.hname;

    perms = change_profile_perms(profile, ns, hname, request, profile->file.start);
    if (!(perms.allow & request)) {
        error = -EACCES;
        goto audit;
    }

    target = ozr_lookup_profile(ns, hname);
    if (!target) {
        info = "profile not found";
        error = -ENOENT;
        if (permtest || !COMPLAIN_MODE(profile))
            goto audit;
        target = ozr_new_null_profile(profile, 0);
        if (!target) {
            info = "failed null profile create";
            error = -ENOMEM;
            goto audit;
        }
    }

    {
        int rc = may_change_ptraced_domain(target);
        if (rc) {
            info = "ptrace prevents transition";
            error = rc;
            goto audit;
        }
    }
    if (!permtest) {
        int rc = onexec ? ozr_set_current_onexec(target) : ozr_replace_current_profile(target);
        if (rc)
            error = rc;
    }

audit:
    if (!permtest)
        error = ozr_audit_file(profile, &perms, op, request, name, hname, GLOBAL_ROOT_UID, info, error);
    ozr_put_profile(target);
    ozr_put_namespace(ns);
    ozr_put_profile(profile);
    return error;
}

} // extern "C"

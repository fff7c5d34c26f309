// Capability mediation: the `capable` and `capget` hooks and the check of a
// capability against a profile, with its per-processor duplicate
// suppression.
//
// A task that keeps failing one capability check would otherwise flood the
// log with identical records.  Each processor remembers the last profile
// that wrote a capability record on it and which capabilities it already
// recorded for that profile; a repeat writes nothing.  The set starts empty
// whenever the remembered profile changes, so a profile that comes back
// after another one's record is recorded afresh.
//
// Nothing here sleeps: `capable` is asked with spinlocks held.
#include <tovix/audit.h>
#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/percpu.h>
#include <tovix/preempt.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/security.h>
#include <tovix/tsm_audit.h>

#include "include/audit.h"
#include "include/capability.h"
#include "include/context.h"

namespace {

DEFINE_PER_CPU(struct audit_cache, audit_cache);

void audit_cb(struct audit_buffer *ab, void *va)
{
    auto *sa = static_cast<struct common_audit_data *>(va);
    const int cap = sa->u.cap;
    audit_log_format(ab, " capname=");
    audit_log_untrustedstring(ab, cap_valid(cap) ? ozr_capability_names[cap] : "?");
}

int complain_error(struct ozr_profile *profile, int error)
{
    if (error == -EPERM && COMPLAIN_MODE(profile))
        return 0;
    return error;
}

// True when this processor already recorded `cap` for `profile`; else it
// now remembers it (and `profile`, starting an empty set when the profile
// changes).  The reference it displaces is returned in `*old` for the
// caller to drop.
bool cached_record(struct ozr_profile *profile, int cap, struct ozr_profile **old)
{
    *old = nullptr;
    preempt_disable();
    struct audit_cache *ent = this_cpu_ptr(&audit_cache);
    if (ent->profile == profile && cap_raised(ent->caps, cap)) {
        preempt_enable();
        return true;
    }
    if (ent->profile != profile) {
        *old = ent->profile;
        ent->profile = ozr_get_profile(profile);
        ent->caps = CAP_EMPTY_SET;
    }
    cap_raise(ent->caps, cap);
    preempt_enable();
    return false;
}

} // namespace

extern "C" {

const char *const ozr_capability_names[CAP_LAST_CAP + 1] = {
    "chown", "dac_override", "dac_read_search", "fowner", "fsetid",
    "kill", "setgid", "setuid", "setpcap", "tovix_immutable",
    "net_bind_service", "net_broadcast", "net_admin", "net_raw", "ipc_lock",
    "ipc_owner", "sys_module", "sys_rawio", "sys_chroot", "sys_ptrace",
    "sys_pacct", "sys_admin", "sys_boot", "sys_nice", "sys_resource",
    "sys_time", "sys_tty_config", "mknod", "lease", "audit_write",
    "audit_control", "setfcap", "mac_override", "mac_admin", "syslog",
    "wake_alarm", "block_suspend", "audit_read",
};

int ozr_capable(struct ozr_profile *profile, int cap, int audit)
{
    // Outside the 64 bits a set holds nothing can be allowed.
    if (cap < 0 || cap >= 64)
        return -EINVAL;
    const int error = cap_raised(profile->caps.allow, cap) ? 0 : -EPERM;
    if (!audit)
        return complain_error(profile, error);

    int type = AUDIT_OSTRAND_AUTO;
    if (!error) {
        if (AUDIT_MODE(profile) != AUDIT_ALL && !cap_raised(profile->caps.audit, cap))
            return 0;
        type = AUDIT_OSTRAND_AUDIT;
    } else if (KILL_MODE(profile) || cap_raised(profile->caps.kill, cap)) {
        type = AUDIT_OSTRAND_KILL;
    } else if (cap_raised(profile->caps.quiet, cap) && AUDIT_MODE(profile) != AUDIT_NOQUIET &&
               AUDIT_MODE(profile) != AUDIT_ALL) {
        return error;
    }

    struct ozr_profile *old;
    const bool seen = cached_record(profile, cap, &old);
    ozr_put_profile(old);
    if (seen)
        return complain_error(profile, error);

    struct ostrand_audit_data aad = {};
    aad.op = OP_CAPABLE;
    aad.error = error;
    struct common_audit_data sa = {};
    sa.type = TSM_AUDIT_DATA_CAP;
    sa.u.cap = cap;
    sa.ostrand_audit_data = &aad;
    return ozr_audit(type, profile, &sa, audit_cb);
}

int ostrand_capable(const struct cred *cred, struct user_namespace *ns, int cap, int audit)
{
    int error = cap_capable(cred, ns, cap, audit);
    if (!error) {
        struct ozr_profile *profile = ozr_cred_profile(cred);
        if (!unconfined(profile))
            error = ozr_capable(profile, cap, audit);
    }
    return error;
}

int ostrand_capget(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
                   kernel_cap_t *permitted)
{
    rcu_read_lock();
    const struct cred *cred = __task_cred(target);
    struct ozr_profile *profile = ozr_cred_profile(cred);
    *effective = cred->cap_effective;
    *inheritable = cred->cap_inheritable;
    *permitted = cred->cap_permitted;
    if (!unconfined(profile) && !COMPLAIN_MODE(profile)) {
        for (unsigned i = 0; i < _KERNEL_CAPABILITY_U32S; i++) {
            effective->cap[i] &= profile->caps.allow.cap[i];
            permitted->cap[i] &= profile->caps.allow.cap[i];
        }
    }
    rcu_read_unlock();
    return 0;
}

} // extern "C"

// Resource limits under a profile: the `task_setrlimit` hook, and the
// exchange of limits when exec moves a task from one profile to another.
//
// Only hard limits are a profile's business; soft limits follow them down.
// The setrlimit check runs with the target's group leader locked and the
// task list read-locked: it must not sleep.
#include <tovix/audit.h>
#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/sys.h>
#include <tovix/tsm_audit.h>

#include "include/audit.h"
#include "include/context.h"
#include "include/resource.h"

namespace {

void audit_cb(struct audit_buffer *ab, void *va)
{
    auto *sa = static_cast<struct common_audit_data *>(va);
    const struct ostrand_audit_data *aad = sa->ostrand_audit_data;
    audit_log_format(ab, " rlimit=%s value=%lu", rlim_names[aad->rlim.rlim], aad->rlim.max);
}

unsigned long min_limit(unsigned long a, unsigned long b) { return a < b ? a : b; }

} // namespace

extern "C" {

const char *const rlim_names[RLIM_NLIMITS] = {
    "cpu", "fsize", "data", "stack", "core", "rss", "nproc", "nofile",
    "memlock", "as", "locks", "sigpending", "msgqueue", "nice", "rtprio", "rttime",
};

// Blobs list the resources in their own numbering, which is ours.
const int rlim_map[RLIM_NLIMITS] = {
    RLIMIT_CPU, RLIMIT_FSIZE, RLIMIT_DATA, RLIMIT_STACK,
    RLIMIT_CORE, RLIMIT_RSS, RLIMIT_NPROC, RLIMIT_NOFILE,
    RLIMIT_MEMLOCK, RLIMIT_AS, RLIMIT_LOCKS, RLIMIT_SIGPENDING,
    RLIMIT_MSGQUEUE, RLIMIT_NICE, RLIMIT_RTPRIO, RLIMIT_RTTIME,
};

int ozr_map_resource(int i) { return rlim_map[i]; }

int ozr_task_setrlimit(struct ozr_profile *profile, struct task_struct *task, unsigned int resource,
                       struct rlimit *new_rlim)
{
    if (resource >= RLIM_NLIMITS || !new_rlim)
        return -EINVAL;
    rcu_read_lock();
    struct ozr_profile *task_profile = ozr_get_profile(ozr_cred_profile(__task_cred(task)));
    rcu_read_unlock();

    int error = 0;
    if (task_profile != profile)
        error = -EACCES;
    else if ((profile->rlimits.mask & (1u << resource)) &&
             new_rlim->rlim_max > profile->rlimits.limits[resource].rlim_max)
        error = -EACCES;
    ozr_put_profile(task_profile);

    OZR_DEFINE_AUDIT_DATA(sa, aad, OP_SETRLIMIT);
    aad.error = error;
    aad.rlim.rlim = static_cast<int>(resource);
    aad.rlim.max = new_rlim->rlim_max;
    return ozr_audit(AUDIT_OSTRAND_AUTO, profile, &sa, audit_cb);
}

int ostrand_task_setrlimit(struct task_struct *task, unsigned int resource, struct rlimit *new_rlim)
{
    struct ozr_profile *profile = __ozr_current_profile();
    if (unconfined(profile))
        return 0;
    return ozr_task_setrlimit(profile, task, resource, new_rlim);
}

void __ozr_transition_rlimits(struct ozr_profile *old, struct ozr_profile *new_profile)
{
    const u32 old_mask = old ? old->rlimits.mask : 0;
    const u32 new_mask = new_profile ? new_profile->rlimits.mask : 0;
    if (!old_mask && !new_mask)
        return;
    struct task_struct *leader = current->group_leader;
    struct rlimit *rlim = current->signal->rlim;
    task_lock(leader);
    const unsigned long cpu_before = rlim[RLIMIT_CPU].rlim_cur;
    // What the old profile held down goes back to the system's start
    // value, as far as the hard limit lets it.
    for (int i = 0; i < RLIM_NLIMITS; i++) {
        if (!(old_mask & (1u << i)))
            continue;
        const int r = ozr_map_resource(i);
        rlim[r].rlim_cur = min_limit(rlim[r].rlim_max, init_task.signal->rlim[r].rlim_cur);
    }
    for (int i = 0; i < RLIM_NLIMITS; i++) {
        if (!(new_mask & (1u << i)))
            continue;
        const int r = ozr_map_resource(i);
        rlim[r].rlim_max = min_limit(rlim[r].rlim_max, new_profile->rlimits.limits[r].rlim_max);
        rlim[r].rlim_cur = min_limit(rlim[r].rlim_cur, rlim[r].rlim_max);
    }
    const unsigned long cpu_after = rlim[RLIMIT_CPU].rlim_cur;
    task_unlock(leader);
    // A CPU limit is enforced by the process's CPU timer, which must learn
    // of a new one as it does when setrlimit sets it.
    if (cpu_after != cpu_before && cpu_after != RLIM_INFINITY)
        update_rlimit_cpu(current, cpu_after);
}

} // extern "C"

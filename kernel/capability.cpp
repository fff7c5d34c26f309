// The kernel's capability tests.  Every decision is the security
// framework's (security_capable); this file adds the superuser mark and the
// choice of credentials: the current task's subjective ones for `capable`,
// another task's objective ones for `has_capability`.
//
// Also the capget and capset system calls: they check the format version,
// move the sets between the user's records and kernel_cap_t, and leave
// reading and deciding to the framework (security_capget, security_capset).
#include <tovix/auditsc.h>
#include <tovix/security.h>

#include <tovix/bug.h>
#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/pid.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/sched_task.h>
#include <tovix/security.h>
#include <tovix/uaccess.h>
#include <tovix/user_namespace.h>
#include <uapi/tovix/capability.h>

namespace {

// Each old format is reported once per boot, naming the first program
// that used it.
bool warned_v1;
bool warned_v2;

// Reads the header's version and sets *tocopy to its number of records.
// An unknown version is answered with the preferred one, written back.
int cap_validate_magic(cap_user_header_t header, unsigned *tocopy)
{
    u32 version;
    if (get_user(version, &header->version))
        return -EFAULT;

    switch (version) {
    case _TOVIX_CAPABILITY_VERSION_1:
        if (!warned_v1) {
            warned_v1 = true;
            pr_info("capability: warning: `%s' uses 32-bit capabilities (legacy support in use)\n",
                    current->comm);
        }
        *tocopy = _TOVIX_CAPABILITY_U32S_1;
        return 0;
    case _TOVIX_CAPABILITY_VERSION_2:
        if (!warned_v2) {
            warned_v2 = true;
            pr_info("capability: warning: `%s' uses deprecated v2 capabilities in a way that may be insecure\n",
                    current->comm);
        }
        *tocopy = _TOVIX_CAPABILITY_U32S_2;
        return 0;
    case _TOVIX_CAPABILITY_VERSION_3:
        *tocopy = _TOVIX_CAPABILITY_U32S_3;
        return 0;
    default:
        if (put_user((u32)_TOVIX_CAPABILITY_VERSION_3, &header->version))
            return -EFAULT;
        return -EINVAL;
    }
}

// The caller itself: pid 0 or its own thread id.
bool names_current(int pid) { return pid == 0 || pid == task_pid_vnr(current); }

} // namespace

extern "C" {

int file_caps_enabled = 1;

bool ns_capable(struct user_namespace *ns, int cap)
{
    if (unlikely(!cap_valid(cap))) {
        pr_crit("capability: capable() called with invalid cap=%u\n", (unsigned)cap);
        BUG();
    }
    if (security_capable(current_cred(), ns, cap) == 0) {
        get_current()->flags |= PF_SUPERPRIV;
        return true;
    }
    return false;
}

bool capable(int cap) { return ns_capable(&init_user_ns, cap); }

bool has_ns_capability(struct task_struct *t, struct user_namespace *ns, int cap)
{
    rcu_read_lock();
    int ret = security_capable(__task_cred(t), ns, cap);
    rcu_read_unlock();
    return ret == 0;
}

bool has_capability(struct task_struct *t, int cap) { return has_ns_capability(t, &init_user_ns, cap); }

bool has_ns_capability_noaudit(struct task_struct *t, struct user_namespace *ns, int cap)
{
    rcu_read_lock();
    int ret = security_capable_noaudit(__task_cred(t), ns, cap);
    rcu_read_unlock();
    return ret == 0;
}

bool has_capability_noaudit(struct task_struct *t, int cap)
{
    return has_ns_capability_noaudit(t, &init_user_ns, cap);
}

long sys_capget(cap_user_header_t header, cap_user_data_t dataptr)
{
    unsigned tocopy;
    int ret = cap_validate_magic(header, &tocopy);
    // No data: the caller only asks which version to use.
    if (!dataptr)
        return ret == -EINVAL ? 0 : ret;
    if (ret)
        return ret;

    int pid;
    if (get_user(pid, &header->pid))
        return -EFAULT;
    if (pid < 0)
        return -EINVAL;

    kernel_cap_t effective, inheritable, permitted;
    if (names_current(pid)) {
        ret = security_capget(current, &effective, &inheritable, &permitted);
    } else {
        rcu_read_lock();
        struct task_struct *target = find_task_by_vpid(pid);
        ret = target ? security_capget(target, &effective, &inheritable, &permitted) : -ESRCH;
        rcu_read_unlock();
    }
    if (ret)
        return ret;

    // The first version has one record: capabilities above 31 are left out.
    struct __user_cap_data_struct kdata[_KERNEL_CAPABILITY_U32S];
    for (unsigned i = 0; i < tocopy; i++) {
        kdata[i].effective = effective.cap[i];
        kdata[i].permitted = permitted.cap[i];
        kdata[i].inheritable = inheritable.cap[i];
    }
    if (copy_to_user(dataptr, kdata, tocopy * sizeof(kdata[0])))
        return -EFAULT;
    return 0;
}

long sys_capset(cap_user_header_t header, const cap_user_data_t data)
{
    unsigned tocopy;
    int ret = cap_validate_magic(header, &tocopy);
    if (ret)
        return ret;

    int pid;
    if (get_user(pid, &header->pid))
        return -EFAULT;
    // Only the caller's own sets can change, whatever its privilege.
    if (!names_current(pid))
        return -EPERM;

    struct __user_cap_data_struct kdata[_KERNEL_CAPABILITY_U32S];
    if (copy_from_user(kdata, data, tocopy * sizeof(kdata[0])))
        return -EFAULT;
    kernel_cap_t effective = CAP_EMPTY_SET, inheritable = CAP_EMPTY_SET, permitted = CAP_EMPTY_SET;
    for (unsigned i = 0; i < tocopy; i++) {
        effective.cap[i] = kdata[i].effective;
        permitted.cap[i] = kdata[i].permitted;
        inheritable.cap[i] = kdata[i].inheritable;
    }
    // Bits above the last capability do not exist.
    unsigned last = CAP_TO_INDEX(CAP_LAST_CAP);
    effective.cap[last] &= CAP_LAST_U32_VALID_MASK;
    permitted.cap[last] &= CAP_LAST_U32_VALID_MASK;
    inheritable.cap[last] &= CAP_LAST_U32_VALID_MASK;

    struct cred *new_cred = prepare_creds();
    if (!new_cred)
        return -ENOMEM;
    ret = security_capset(new_cred, current_cred(), &effective, &inheritable, &permitted);
    if (ret < 0) {
        abort_creds(new_cred);
        return ret;
    }
    audit_log_capset(new_cred, current_cred());
    return commit_creds(new_cred);
}

} // extern "C"

namespace {
int __init file_caps_disable(char *)
{
    file_caps_enabled = 0;
    return 1;
}
} // namespace
__setup("no_file_caps", file_caps_disable);

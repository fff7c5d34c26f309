// The kernel's capability tests.  Every decision is the security
// framework's (security_capable); this file adds the superuser mark and the
// choice of credentials: the current task's subjective ones for `capable`,
// another task's objective ones for `has_capability`.
#include <tovix/bug.h>
#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/init.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/security.h>
#include <tovix/user_namespace.h>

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

} // extern "C"

namespace {
int __init file_caps_disable(char *)
{
    file_caps_enabled = 0;
    return 1;
}
} // namespace
__setup("no_file_caps", file_caps_disable);

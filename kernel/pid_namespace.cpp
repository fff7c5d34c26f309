// PID namespaces beyond the initial one come with namespace creation;
// until then every task lives in the initial namespace, which is never
// freed, so its gets and puts change nothing.
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/not_built.h>
#include <tovix/nsproxy.h>
#include <tovix/pid_namespace.h>

extern "C" {

struct pid_namespace *copy_pid_ns(unsigned long flags, struct user_namespace *, struct pid_namespace *old_ns)
{
    if (!(flags & CLONE_NEWPID))
        return get_pid_ns(old_ns);
    NOT_BUILT("create_pid_namespace (new PID namespaces)");
    return static_cast<struct pid_namespace *>(ERR_PTR(-EINVAL));
}

void put_pid_ns(struct pid_namespace *ns)
{
    if (ns == &init_pid_ns)
        return;
    if (atomic_dec_and_test(&ns->kref.refcount))
        NOT_BUILT("destroy_pid_namespace (freeing a PID namespace)");
}

} // extern "C"

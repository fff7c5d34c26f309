// Stand-ins for services other parts of Ostrand provide, until they land.
#include <tovix/tsm_audit.h>

#include "include/audit.h"
#include "include/context.h"
#include "include/ostrandfs.h"
#include "include/params.h"
#include "include/policy.h"

extern "C" {

bool ostrand_lock_policy;             // SCAFFOLD
bool ostrand_debug;                   // SCAFFOLD

// SCAFFOLD
int ozr_audit(int, struct ozr_profile *, struct common_audit_data *sa,
              void (*)(struct audit_buffer *, void *))
{
    return sa->ostrand_audit_data->error;
}

// SCAFFOLD
struct ozr_profile *__ozr_current_profile(void) { return root_ns->unconfined; }
// SCAFFOLD
struct ozr_profile *ozr_current_profile(void) { return root_ns->unconfined; }
// SCAFFOLD
struct ozr_profile *ozr_newest_profile(struct ozr_profile *p)
{
    if (!(p->flags & PFLAG_INVALID)) // SCAFFOLD
        return ozr_get_profile(p); // SCAFFOLD
    rcu_read_lock(); // SCAFFOLD
    struct ozr_profile *n; // SCAFFOLD
    do { // SCAFFOLD
        n = rcu_dereference(p->replacedby->profile); // SCAFFOLD
    } while (n && !kref_get_unless_zero(&n->count)); // SCAFFOLD
    rcu_read_unlock(); // SCAFFOLD
    return n; // SCAFFOLD
}

// SCAFFOLD
int __ozr_fs_profile_mkdir(struct ozr_profile *, struct dentry *) { return 0; }
// SCAFFOLD
void __ozr_fs_profile_rmdir(struct ozr_profile *) {}
// SCAFFOLD
void __ozr_fs_profile_migrate_dents(struct ozr_profile *, struct ozr_profile *) {}
// SCAFFOLD
int __ozr_fs_namespace_mkdir(struct ozr_namespace *, struct dentry *, const char *) { return 0; }
// SCAFFOLD
void __ozr_fs_namespace_rmdir(struct ozr_namespace *) {}

} // extern "C"

#include <tovix/init.h>

namespace {
// SCAFFOLD: the module's start-up makes the root namespace.
int scaffold_root_ns(void)
{
    if (!root_ns)
        ozr_alloc_root_ns();
    return 0;
}
} // namespace
late_initcall(scaffold_root_ns); // SCAFFOLD

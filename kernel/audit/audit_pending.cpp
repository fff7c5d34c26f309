// Stand-ins for the parts of auditing that are not built yet: the
// system-call contexts, records and rule matching (auditsc.cpp).  Each
// answers what its caller must hear while the feature is absent: no call
// is inside an audit context, no rule matches or excludes.  Whoever builds a piece deletes its
// stand-ins here, one function at a time.
#include <tovix/errno.h>
#include <tovix/not_built.h>

#include "audit.h"

// ---- system-call contexts and matching

int auditsc_get_stamp(struct audit_context *, struct timespec *, unsigned int *)
{
    NOT_BUILT("auditsc_get_stamp (system-call audit contexts)");
    return 0;
}

int parent_len(const char *)
{
    NOT_BUILT("parent_len (system-call audit contexts)");
    return 0;
}

int audit_compare_dname_path(const char *, const char *, int)
{
    NOT_BUILT("audit_compare_dname_path (system-call audit contexts)");
    return 1;
}

struct list_head *audit_killed_trees(void)
{
    NOT_BUILT("audit_killed_trees (system-call audit contexts)");
    return nullptr;
}

int audit_comparator(u32, u32, u32)
{
    NOT_BUILT("audit_comparator (audit rule matching)");
    return 0;
}

int audit_uid_comparator(kuid_t, u32, kuid_t)
{
    NOT_BUILT("audit_uid_comparator (audit rule matching)");
    return 0;
}

int audit_gid_comparator(kgid_t, u32, kgid_t)
{
    NOT_BUILT("audit_gid_comparator (audit rule matching)");
    return 0;
}

int audit_filter_user(int)
{
    NOT_BUILT("audit_filter_user (audit rule matching)");
    return 1;
}

int audit_filter_type(int)
{
    NOT_BUILT("audit_filter_type (audit rule matching)");
    return 0;
}

void audit_filter_inodes(struct task_struct *, struct audit_context *)
{
    NOT_BUILT("audit_filter_inodes (audit rule matching)");
}

// Stand-ins for the parts of auditing that are not built yet: the
// system-call contexts, records and rule matching (auditsc.cpp), watches
// (audit_watch.cpp) and directory trees (audit_tree.cpp).  Each answers
// what its caller must hear while the feature is absent: no call is
// inside an audit context, no rule matches or excludes, a rule that names
// a watch or a tree is refused.  Whoever builds a piece deletes its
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

// ---- watches: without the notification group a watch is refused

int audit_to_watch(struct audit_krule *, char *, int, u32)
{
    NOT_BUILT("audit_to_watch (audit watches)");
    return -EOPNOTSUPP;
}

int audit_add_watch(struct audit_krule *, struct list_head **)
{
    NOT_BUILT("audit_add_watch (audit watches)");
    return -EOPNOTSUPP;
}

void audit_remove_watch_rule(struct audit_krule *)
{
    NOT_BUILT("audit_remove_watch_rule (audit watches)");
}

void audit_get_watch(struct audit_watch *)
{
    NOT_BUILT("audit_get_watch (audit watches)");
}

void audit_put_watch(struct audit_watch *)
{
    NOT_BUILT("audit_put_watch (audit watches)");
}

char *audit_watch_path(struct audit_watch *)
{
    NOT_BUILT("audit_watch_path (audit watches)");
    return nullptr;
}

int audit_watch_compare(struct audit_watch *, unsigned long, dev_t)
{
    NOT_BUILT("audit_watch_compare (audit watches)");
    return 0;
}

// ---- directory trees: a rule that names one is refused

int audit_make_tree(struct audit_krule *, char *, u32)
{
    NOT_BUILT("audit_make_tree (audit trees)");
    return -EINVAL;
}

int audit_add_tree_rule(struct audit_krule *)
{
    NOT_BUILT("audit_add_tree_rule (audit trees)");
    return -EINVAL;
}

int audit_remove_tree_rule(struct audit_krule *)
{
    NOT_BUILT("audit_remove_tree_rule (audit trees)");
    return 0;
}

void audit_put_tree(struct audit_tree *)
{
    NOT_BUILT("audit_put_tree (audit trees)");
}

const char *audit_tree_path(struct audit_tree *)
{
    NOT_BUILT("audit_tree_path (audit trees)");
    return "";
}

void audit_trim_trees(void)
{
    NOT_BUILT("audit_trim_trees (audit trees)");
}

int audit_tag_tree(char *, char *)
{
    NOT_BUILT("audit_tag_tree (audit trees)");
    return -EINVAL;
}

struct audit_chunk *audit_tree_lookup(const struct inode *)
{
    NOT_BUILT("audit_tree_lookup (audit trees)");
    return nullptr;
}

int audit_tree_match(struct audit_chunk *, struct audit_tree *)
{
    NOT_BUILT("audit_tree_match (audit trees)");
    return 0;
}

void audit_put_chunk(struct audit_chunk *)
{
    NOT_BUILT("audit_put_chunk (audit trees)");
}

void audit_kill_trees(struct list_head *)
{
    NOT_BUILT("audit_kill_trees (audit trees)");
}

// Stand-ins for the parts of auditing that are not built yet: watches
// (audit_watch.cpp) and directory trees (audit_tree.cpp).  Each answers
// what its caller must hear while the feature is absent: a rule that
// names a watch or a tree is refused.  Whoever builds a piece deletes its
// stand-ins here, one function at a time.
#include <tovix/errno.h>
#include <tovix/not_built.h>

#include "audit.h"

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

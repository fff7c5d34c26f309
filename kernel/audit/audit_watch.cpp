// Watch rules: a rule names a file by path, but what the kernel can match
// is an inode.  Each watch keeps the device and inode number of whatever
// sits at its path now, and the directory holding it carries one
// notification mark (its "parent") shared by every watch of a path in it.
// Creating, renaming or deleting the name re-binds the watch; losing the
// directory drops every rule that watched a path in it.
//
// Watches, parents and the rules hung on them change under
// audit_filter_mutex; matchers see rules through RCU lists only, so a
// re-bound rule is a copy put in place of the old one, which is freed
// after a grace period.
#include "audit_fs.h"

#include <tovix/bug.h>
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/fsnotify_backend.h>
#include <tovix/gfp.h>
#include <tovix/init.h>
#include <tovix/kernel.h>
#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/namei.h>
#include <tovix/rculist.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/user_namespace.h>

struct audit_watch {
    atomic_t count;          // the parent-list membership plus one per rule
    dev_t dev;               // all ones while unbound
    char *path;              // owned
    unsigned long ino;       // all ones while unbound
    struct audit_parent *parent;
    struct list_head wlist;  // in parent->watches
    struct list_head rules;  // audit_krule.rlist
};

struct audit_parent {
    struct list_head watches;
    struct fsnotify_mark mark; // on the directory holding the watched names
};

namespace {

struct fsnotify_group *audit_watch_group;

// What a parent hears of its directory: names coming and going, and the
// directory itself going away.
constexpr u32 AUDIT_FS_WATCH =
    FS_MOVED_FROM | FS_MOVED_TO | FS_CREATE | FS_DELETE | FS_DELETE_SELF | FS_MOVE_SELF | FS_EVENT_ON_CHILD;
static_assert(AUDIT_FS_WATCH == 0x08000FC0);

constexpr dev_t AUDIT_DEV_UNSET = static_cast<dev_t>(-1);

void audit_get_parent(struct audit_parent *parent)
{
    if (parent)
        fsnotify_get_mark(&parent->mark);
}

void audit_put_parent(struct audit_parent *parent)
{
    if (parent)
        fsnotify_put_mark(&parent->mark);
}

// The parent of a directory, with a reference, or null.
struct audit_parent *audit_find_parent(struct inode *inode)
{
    struct fsnotify_mark *entry = fsnotify_find_inode_mark(audit_watch_group, inode);
    return entry ? container_of(entry, struct audit_parent, mark) : nullptr;
}

void audit_watch_free_mark(struct fsnotify_mark *entry)
{
    struct audit_parent *parent = container_of(entry, struct audit_parent, mark);
    WARN_ON(!list_empty(&parent->watches));
    kfree(parent);
}

// A fresh parent on the path's directory, holding the caller's reference.
struct audit_parent *audit_init_parent(struct path *path)
{
    auto *parent = static_cast<struct audit_parent *>(kzalloc(sizeof(struct audit_parent), GFP_KERNEL_CTX));
    if (!parent)
        return static_cast<struct audit_parent *>(ERR_PTR(-ENOMEM));
    INIT_LIST_HEAD(&parent->watches);
    fsnotify_init_mark(&parent->mark, audit_watch_free_mark);
    parent->mark.mask = AUDIT_FS_WATCH;
    int ret = fsnotify_add_mark(&parent->mark, audit_watch_group, path->dentry->d_inode, nullptr, 0);
    if (ret < 0) {
        audit_put_parent(parent);
        return static_cast<struct audit_parent *>(ERR_PTR(ret));
    }
    return parent;
}

struct audit_watch *audit_init_watch(char *path)
{
    auto *watch = static_cast<struct audit_watch *>(kzalloc(sizeof(struct audit_watch), GFP_KERNEL_CTX));
    if (!watch)
        return static_cast<struct audit_watch *>(ERR_PTR(-ENOMEM));
    INIT_LIST_HEAD(&watch->rules);
    INIT_LIST_HEAD(&watch->wlist);
    atomic_set(&watch->count, 1);
    watch->path = path;
    watch->dev = AUDIT_DEV_UNSET;
    watch->ino = AUDIT_INO_UNSET;
    return watch;
}

// Unhooks a watch from its parent and drops the membership reference
// (audit_filter_mutex held).
void audit_remove_watch(struct audit_watch *watch)
{
    list_del(&watch->wlist);
    audit_put_parent(watch->parent);
    watch->parent = nullptr;
    audit_put_watch(watch);
}

// A copy with the same path, binding and parent (which it references).
struct audit_watch *audit_dupe_watch(struct audit_watch *old)
{
    char *path = kstrdup(old->path, GFP_NOFS_CTX);
    if (!path)
        return static_cast<struct audit_watch *>(ERR_PTR(-ENOMEM));
    struct audit_watch *fresh = audit_init_watch(path);
    if (IS_ERR(fresh)) {
        kfree(path);
        return fresh;
    }
    fresh->dev = old->dev;
    fresh->ino = old->ino;
    audit_get_parent(old->parent);
    fresh->parent = old->parent;
    return fresh;
}

void audit_watch_log_rule_change(struct audit_krule *r, struct audit_watch *w, const char *op)
{
    if (!audit_enabled)
        return;
    // Called from inside file-system operations: no allocation may
    // re-enter a file system.
    struct audit_buffer *ab = audit_log_start(nullptr, GFP_NOFS_CTX, AUDIT_REC_SETTINGS_CHANGE);
    if (!ab)
        return;
    audit_log_format(ab, "auid=%u ses=%u op=", from_kuid(&init_user_ns, audit_get_loginuid(current)),
                     audit_get_sessionid(current));
    audit_log_n_string(ab, op, strlen(op));
    audit_log_format(ab, " path=");
    audit_log_untrustedstring(ab, w->path);
    audit_log_key(ab, r->filterkey);
    audit_log_format(ab, " list=%d res=1", r->listnr);
    audit_log_end(ab);
}

// The name `dname` in the parent's directory now leads to (dev, ino), or
// to nothing when invalidating: every rule of the watch on that name is
// replaced by a copy bound accordingly.
void audit_update_watch(struct audit_parent *parent, const char *dname, dev_t dev, unsigned long ino,
                        bool invalidating)
{
    struct audit_watch *owatch, *nextw, *nwatch = nullptr;
    mutex_lock(&audit_filter_mutex);
    list_for_each_entry_safe(owatch, nextw, &parent->watches, wlist) {
        if (audit_compare_dname_path(dname, owatch->path, AUDIT_NAME_FULL))
            continue;

        // The call removing the file is still judged by the old binding.
        if (invalidating && !audit_dummy_context())
            audit_filter_inodes(current, current->audit_context);

        nwatch = audit_dupe_watch(owatch);
        if (IS_ERR(nwatch)) {
            mutex_unlock(&audit_filter_mutex);
            audit_panic("error updating watch, skipping");
            return;
        }
        nwatch->dev = dev;
        nwatch->ino = ino;

        struct audit_krule *r, *nextr;
        list_for_each_entry_safe(r, nextr, &owatch->rules, rlist) {
            struct audit_entry *oentry = container_of(r, struct audit_entry, rule);
            list_del(&oentry->rule.rlist);
            list_del_rcu(&oentry->list);

            struct audit_entry *nentry = audit_dupe_rule(&oentry->rule);
            if (IS_ERR(nentry)) {
                list_del(&oentry->rule.list);
                audit_panic("error updating watch, removing");
            } else {
                int h = audit_hash_ino(static_cast<u32>(ino));
                audit_put_watch(nentry->rule.watch);
                audit_get_watch(nwatch);
                nentry->rule.watch = nwatch;
                list_add(&nentry->rule.rlist, &nwatch->rules);
                list_add_rcu(&nentry->list, &audit_inode_hash[h]);
                list_replace(&oentry->rule.list, &nentry->rule.list);
            }
            audit_watch_log_rule_change(r, owatch, "updated rules");
            call_rcu(&oentry->rcu, audit_free_rule_rcu);
        }
        audit_remove_watch(owatch);
        list_add(&nwatch->wlist, &parent->watches);
        break;
    }
    mutex_unlock(&audit_filter_mutex);
}

// The directory went away: every rule watching a name in it goes too.
void audit_remove_parent_watches(struct audit_parent *parent)
{
    struct audit_watch *w, *nextw;
    mutex_lock(&audit_filter_mutex);
    list_for_each_entry_safe(w, nextw, &parent->watches, wlist) {
        struct audit_krule *r, *nextr;
        list_for_each_entry_safe(r, nextr, &w->rules, rlist) {
            struct audit_entry *e = container_of(r, struct audit_entry, rule);
            audit_watch_log_rule_change(r, w, "remove rule");
            list_del(&r->rlist);
            list_del(&r->list);
            list_del_rcu(&e->list);
            call_rcu(&e->rcu, audit_free_rule_rcu);
        }
        audit_remove_watch(w);
    }
    mutex_unlock(&audit_filter_mutex);
    fsnotify_destroy_mark(&parent->mark, audit_watch_group);
}

// Joins the rule to the parent's watch of the same path if there is one,
// else makes its own watch the parent's (audit_filter_mutex held).
void audit_add_to_parent(struct audit_krule *krule, struct audit_parent *parent)
{
    struct audit_watch *w, *watch = krule->watch;
    bool found = false;
    list_for_each_entry(w, &parent->watches, wlist) {
        if (strcmp(watch->path, w->path))
            continue;
        found = true;
        audit_put_watch(watch);
        audit_put_watch(watch);
        audit_get_watch(w);
        krule->watch = watch = w;
        break;
    }
    if (!found) {
        audit_get_parent(parent);
        watch->parent = parent;
        list_add(&watch->wlist, &parent->watches);
    }
    list_add(&krule->rlist, &watch->rules);
}

int audit_watch_handle_event(struct fsnotify_group *, struct inode *, struct fsnotify_mark *inode_mark,
                             struct fsnotify_mark *, u32 mask, void *data, int data_type,
                             const unsigned char *dname, u32)
{
    struct audit_parent *parent = container_of(inode_mark, struct audit_parent, mark);
    struct inode *inode = nullptr;
    if (data_type == FSNOTIFY_DATA_PATH)
        inode = static_cast<struct path *>(data)->dentry->d_inode;
    else if (data_type == FSNOTIFY_DATA_INODE)
        inode = static_cast<struct inode *>(data);

    const char *name = reinterpret_cast<const char *>(dname);
    if ((mask & (FS_CREATE | FS_MOVED_TO)) && inode && name)
        audit_update_watch(parent, name, inode->i_sb->s_dev, inode->i_ino, false);
    else if ((mask & (FS_DELETE | FS_MOVED_FROM)) && name)
        audit_update_watch(parent, name, AUDIT_DEV_UNSET, AUDIT_INO_UNSET, true);
    else if (mask & (FS_DELETE_SELF | FS_UNMOUNT | FS_MOVE_SELF))
        audit_remove_parent_watches(parent);
    return 0;
}

const struct fsnotify_ops audit_watch_fsnotify_ops = {
    .handle_event = audit_watch_handle_event,
    .free_group_priv = nullptr,
    .freeing_mark = nullptr,
    .free_event = nullptr,
};

int __init audit_watch_init(void)
{
    struct fsnotify_group *group = fsnotify_alloc_group(&audit_watch_fsnotify_ops);
    if (IS_ERR(group)) {
        audit_watch_group = nullptr;
        audit_panic("cannot create audit fsnotify group");
        return PTR_ERR(group);
    }
    audit_watch_group = group;
    return 0;
}
device_initcall(audit_watch_init);

} // namespace

extern "C" {

void audit_get_watch(struct audit_watch *watch) { atomic_inc(&watch->count); }

void audit_put_watch(struct audit_watch *watch)
{
    if (!atomic_dec_and_test(&watch->count))
        return;
    WARN_ON(watch->parent);
    WARN_ON(!list_empty(&watch->rules));
    kfree(watch->path);
    kfree(watch);
}

char *audit_watch_path(struct audit_watch *watch) { return watch->path; }

int audit_watch_compare(struct audit_watch *watch, unsigned long ino, dev_t dev)
{
    return watch->ino != AUDIT_INO_UNSET && watch->ino == ino && watch->dev == dev;
}

int audit_to_watch(struct audit_krule *krule, char *path, int len, u32 op)
{
    if (!audit_watch_group)
        return -EOPNOTSUPP;
    if (len <= 0 || path[0] != '/' || path[len - 1] == '/' || krule->listnr != AUDIT_LIST_EXIT ||
        op != Audit_equal || krule->inode_f || krule->watch || krule->tree)
        return -EINVAL;
    struct audit_watch *watch = audit_init_watch(path);
    if (IS_ERR(watch))
        return PTR_ERR(watch);
    audit_get_watch(watch);
    krule->watch = watch;
    return 0;
}

int audit_add_watch(struct audit_krule *krule, struct list_head **list)
{
    struct audit_watch *watch = krule->watch;

    // The lookup may sleep in a file system: not under the filter mutex.
    mutex_unlock(&audit_filter_mutex);
    struct path parent_path;
    struct dentry *d = kern_path_locked(watch->path, &parent_path);
    if (IS_ERR(d)) {
        mutex_lock(&audit_filter_mutex);
        return PTR_ERR(d);
    }
    mutex_unlock(&parent_path.dentry->d_inode->i_mutex);
    // The watch is this rule's alone until it joins the parent below.
    if (d->d_inode) {
        watch->dev = d->d_inode->i_sb->s_dev;
        watch->ino = d->d_inode->i_ino;
    }
    dput(d);
    mutex_lock(&audit_filter_mutex);

    int ret = 0;
    struct audit_parent *parent = audit_find_parent(parent_path.dentry->d_inode);
    if (!parent) {
        parent = audit_init_parent(&parent_path);
        if (IS_ERR(parent)) {
            ret = PTR_ERR(parent);
            goto out;
        }
    }
    audit_add_to_parent(krule, parent);
    audit_put_parent(parent);
    *list = &audit_inode_hash[audit_hash_ino(static_cast<u32>(krule->watch->ino))];
out:
    path_put(&parent_path);
    return ret;
}

void audit_remove_watch_rule(struct audit_krule *krule)
{
    struct audit_watch *watch = krule->watch;
    struct audit_parent *parent = watch->parent;
    list_del(&krule->rlist);
    if (!list_empty(&watch->rules))
        return;
    audit_remove_watch(watch);
    if (list_empty(&parent->watches)) {
        audit_get_parent(parent);
        fsnotify_destroy_mark(&parent->mark, audit_watch_group);
        audit_put_parent(parent);
    }
}

} // extern "C"

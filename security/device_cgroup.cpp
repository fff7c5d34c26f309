// The devices controller: which device nodes the tasks of a cgroup may
// create, read and write.  Each group has a default behaviour (allow or
// deny all) and exceptions to it; a child is never given more than its
// parent permits, and a refusal written to a group reaches its whole
// subtree at once.
//
// devcgroup_mutex serialises every change, online and offline included,
// so a propagation walk sees no group change state.  The checks read the
// behaviour and the exceptions under RCU; removed exceptions are freed
// after a grace period.
#include <tovix/capability.h>
#include <tovix/cgroup.h>
#include <tovix/device_cgroup.h>
#include <tovix/device_cgroup_rules.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/kdev_t.h>
#include <tovix/kernfs.h>
#include <tovix/mutex.h>
#include <tovix/rculist.h>
#include <tovix/seq_file.h>
#include <tovix/slab.h>
#include <tovix/string.h>

namespace {

enum devcg_file_type {
    DEVCG_ALLOW = 1,
    DEVCG_DENY = 2,
    DEVCG_LIST = 3,
};

struct dev_cgroup {
    struct cgroup_subsys_state css;
    struct list_head exceptions;
    enum devcg_behavior behavior;
};

DEFINE_MUTEX(devcgroup_mutex);

struct dev_cgroup *css_to_devcgroup(struct cgroup_subsys_state *css)
{
    return css ? container_of(css, struct dev_cgroup, css) : nullptr;
}

struct dev_cgroup *parent_devcgroup(struct dev_cgroup *devcg) { return css_to_devcgroup(devcg->css.parent); }

bool same_device(const struct dev_exception_item *a, const struct dev_exception_item *b)
{
    return a->type == b->type && a->major == b->major && a->minor == b->minor;
}

// Copies every exception of `orig` onto the private list `dest`: all or
// nothing.
int dev_exceptions_copy(struct list_head *dest, struct list_head *orig)
{
    struct dev_exception_item *ex, *tmp;
    list_for_each_entry (ex, orig, list) {
        auto *copy = static_cast<struct dev_exception_item *>(kmemdup(ex, sizeof(*ex), GFP_KERNEL_CTX));
        if (!copy)
            goto free_and_exit;
        list_add_tail(&copy->list, dest);
    }
    return 0;

free_and_exit:
    list_for_each_entry_safe (ex, tmp, dest, list) {
        list_del(&ex->list);
        kfree(ex);
    }
    return -ENOMEM;
}

// Publishes the private list `from` at the end of the group's exceptions.
void dev_exceptions_publish(struct dev_cgroup *devcg, struct list_head *from)
{
    struct dev_exception_item *ex, *tmp;
    list_for_each_entry_safe (ex, tmp, from, list) {
        list_del(&ex->list);
        list_add_tail_rcu(&ex->list, &devcg->exceptions);
    }
}

// One exception per device: a second of the same type and numbers adds
// its access bits to the first.
int dev_exception_add(struct dev_cgroup *devcg, const struct dev_exception_item *ex)
{
    struct dev_exception_item *walk;
    list_for_each_entry (walk, &devcg->exceptions, list) {
        if (same_device(walk, ex)) {
            WRITE_ONCE(walk->access, (short)(walk->access | ex->access));
            return 0;
        }
    }
    auto *copy = static_cast<struct dev_exception_item *>(kmemdup(ex, sizeof(*ex), GFP_KERNEL_CTX));
    if (!copy)
        return -ENOMEM;
    list_add_tail_rcu(&copy->list, &devcg->exceptions);
    return 0;
}

// Takes `ex`'s access bits from the same device's exception; one left with
// none goes.
void dev_exception_rm(struct dev_cgroup *devcg, const struct dev_exception_item *ex)
{
    struct dev_exception_item *walk, *tmp;
    list_for_each_entry_safe (walk, tmp, &devcg->exceptions, list) {
        if (!same_device(walk, ex))
            continue;
        WRITE_ONCE(walk->access, (short)(walk->access & ~ex->access));
        if (!walk->access) {
            list_del_rcu(&walk->list);
            kfree_rcu(walk, rcu);
        }
    }
}

void dev_exception_clean(struct dev_cgroup *devcg)
{
    struct dev_exception_item *ex, *tmp;
    list_for_each_entry_safe (ex, tmp, &devcg->exceptions, list) {
        list_del_rcu(&ex->list);
        kfree_rcu(ex, rcu);
    }
}

struct cgroup_subsys_state *devcgroup_css_alloc(struct cgroup_subsys_state *)
{
    auto *devcg = static_cast<struct dev_cgroup *>(kzalloc(sizeof(struct dev_cgroup), GFP_KERNEL_CTX));
    if (!devcg)
        return static_cast<struct cgroup_subsys_state *>(ERR_PTR(-ENOMEM));
    INIT_LIST_HEAD(&devcg->exceptions);
    devcg->behavior = DEVCG_DEFAULT_NONE;
    return &devcg->css;
}

// A child starts as a copy of its parent; the root allows everything.
int devcgroup_online(struct cgroup_subsys_state *css)
{
    struct dev_cgroup *devcg = css_to_devcgroup(css);
    struct dev_cgroup *parent = parent_devcgroup(devcg);
    int ret = 0;
    mutex_lock(&devcgroup_mutex);
    if (!parent) {
        WRITE_ONCE(devcg->behavior, DEVCG_DEFAULT_ALLOW);
    } else {
        LIST_HEAD(copy);
        ret = dev_exceptions_copy(&copy, &parent->exceptions);
        if (!ret) {
            dev_exceptions_publish(devcg, &copy);
            WRITE_ONCE(devcg->behavior, parent->behavior);
        }
    }
    mutex_unlock(&devcgroup_mutex);
    return ret;
}

void devcgroup_offline(struct cgroup_subsys_state *css)
{
    mutex_lock(&devcgroup_mutex);
    WRITE_ONCE(css_to_devcgroup(css)->behavior, DEVCG_DEFAULT_NONE);
    mutex_unlock(&devcgroup_mutex);
}

// No reader is left: the grace period before this call saw to it.
void devcgroup_css_free(struct cgroup_subsys_state *css)
{
    struct dev_cgroup *devcg = css_to_devcgroup(css);
    struct dev_exception_item *ex, *tmp;
    list_for_each_entry_safe (ex, tmp, &devcg->exceptions, list) {
        list_del(&ex->list);
        kfree(ex);
    }
    kfree(devcg);
}

// Whether a child has come online: its online step, like every change,
// runs under devcgroup_mutex, which the caller holds.
bool has_online_children(struct dev_cgroup *devcg)
{
    bool ret = false;
    rcu_read_lock();
    for (struct cgroup_subsys_state *pos = css_next_child(nullptr, &devcg->css); pos && !ret;
         pos = css_next_child(pos, &devcg->css))
        ret = css_to_devcgroup(pos)->behavior != DEVCG_DEFAULT_NONE;
    rcu_read_unlock();
    return ret;
}

// Whether the group's parent (if any) permits it `ex` at its behaviour.
bool parent_has_perm(struct dev_cgroup *devcg, const struct dev_exception_item *ex)
{
    struct dev_cgroup *parent = parent_devcgroup(devcg);
    if (!parent)
        return true;
    return devcg_verify_new_ex(parent->behavior, &parent->exceptions, ex, devcg->behavior);
}

// Drops the exceptions that the group's parent no longer permits.
void revalidate_active_exceptions(struct dev_cgroup *devcg)
{
    struct dev_exception_item *ex, *tmp;
    list_for_each_entry_safe (ex, tmp, &devcg->exceptions, list) {
        if (!parent_has_perm(devcg, ex))
            dev_exception_rm(devcg, ex);
    }
}

// A refusal written to `devcg` reaches every online descendant, parents
// before children: a descendant allowing by default gets the refusal too,
// one denying by default loses the grant; each then keeps only what its
// own parent still permits.  Each descendant is pinned while the mutex
// (which keeps online and offline out) lets it be changed without RCU.
int propagate_exception(struct dev_cgroup *devcg, const struct dev_exception_item *ex)
{
    int ret = 0;
    rcu_read_lock();
    for (struct cgroup_subsys_state *pos = css_next_descendant_pre(&devcg->css, &devcg->css); pos;
         pos = css_next_descendant_pre(pos, &devcg->css)) {
        struct dev_cgroup *d = css_to_devcgroup(pos);
        if (d->behavior == DEVCG_DEFAULT_NONE || !css_tryget_online(pos))
            continue;
        rcu_read_unlock();
        if (devcg->behavior == DEVCG_DEFAULT_ALLOW && d->behavior == DEVCG_DEFAULT_ALLOW)
            ret = dev_exception_add(d, ex);
        else
            dev_exception_rm(d, ex);
        if (!ret)
            revalidate_active_exceptions(d);
        rcu_read_lock();
        css_put(pos);
        if (ret)
            break;
    }
    rcu_read_unlock();
    return ret;
}

int devcgroup_update_access(struct dev_cgroup *devcg, int filetype, char *buf)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    struct devcg_rule rule;
    int ret = devcg_parse_rule(buf, &rule);
    if (ret)
        return ret;
    struct dev_cgroup *parent = parent_devcgroup(devcg);

    if (rule.all) {
        if (filetype != DEVCG_ALLOW && filetype != DEVCG_DENY)
            return -EINVAL;
        // A subtree's rules were made against this behaviour.
        if (has_online_children(devcg))
            return -EINVAL;
        if (filetype == DEVCG_DENY) {
            dev_exception_clean(devcg);
            WRITE_ONCE(devcg->behavior, DEVCG_DEFAULT_DENY);
            return 0;
        }
        if (parent && parent->behavior != DEVCG_DEFAULT_ALLOW)
            return -EPERM;
        // The parent's refusals are copied before anything changes, so
        // that running out of memory leaves the group as it was.
        LIST_HEAD(copy);
        if (parent) {
            ret = dev_exceptions_copy(&copy, &parent->exceptions);
            if (ret)
                return ret;
        }
        dev_exception_clean(devcg);
        WRITE_ONCE(devcg->behavior, DEVCG_DEFAULT_ALLOW);
        dev_exceptions_publish(devcg, &copy);
        return 0;
    }

    const struct dev_exception_item *ex = &rule.ex;
    if (filetype == DEVCG_ALLOW) {
        if (devcg->behavior == DEVCG_DEFAULT_ALLOW) {
            // The grant lifts a refusal of this group's own; one that the
            // parent refuses stays.
            if (parent && devcg_match_partial(&parent->exceptions, ex->type, ex->major, ex->minor, ex->access))
                return -EPERM;
            dev_exception_rm(devcg, ex);
            return 0;
        }
        if (!parent_has_perm(devcg, ex))
            return -EPERM;
        return dev_exception_add(devcg, ex);
    }
    if (filetype != DEVCG_DENY)
        return -EINVAL;
    if (devcg->behavior == DEVCG_DEFAULT_DENY) {
        dev_exception_rm(devcg, ex);
    } else {
        ret = dev_exception_add(devcg, ex);
        if (ret)
            return ret;
    }
    return propagate_exception(devcg, ex);
}

ssize_t devcgroup_access_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t)
{
    auto *cft = static_cast<struct cftype *>(of->kn->priv);
    mutex_lock(&devcgroup_mutex);
    int ret = devcgroup_update_access(css_to_devcgroup(of_css(of)), cft->private_, strim(buf));
    mutex_unlock(&devcgroup_mutex);
    return ret ?: (ssize_t)nbytes;
}

int devcgroup_seq_show(struct seq_file *m, void *)
{
    struct dev_cgroup *devcg = css_to_devcgroup(of_css(static_cast<struct kernfs_open_file *>(m->private_data)));
    char line[DEVCG_LINE_MAX];
    rcu_read_lock();
    if (READ_ONCE(devcg->behavior) == DEVCG_DEFAULT_ALLOW) {
        struct dev_exception_item all = {};
        all.type = DEVCG_DEV_ALL;
        all.major = all.minor = DEVCG_ANY;
        all.access = DEVCG_ACC_MASK;
        devcg_format_exception(&all, line);
        seq_puts(m, line);
    } else {
        struct dev_exception_item *ex;
        list_for_each_entry_rcu (ex, &devcg->exceptions, list) {
            devcg_format_exception(ex, line);
            seq_puts(m, line);
        }
    }
    rcu_read_unlock();
    return 0;
}

constinit struct cftype dev_cgroup_files[] = {
    [] {
        auto c = cftype_named("allow");
        c.private_ = DEVCG_ALLOW;
        c.write = devcgroup_access_write;
        return c;
    }(),
    [] {
        auto c = cftype_named("deny");
        c.private_ = DEVCG_DENY;
        c.write = devcgroup_access_write;
        return c;
    }(),
    [] {
        auto c = cftype_named("list");
        c.private_ = DEVCG_LIST;
        c.seq_show = devcgroup_seq_show;
        return c;
    }(),
    {},
};

} // namespace

extern "C" {

// The current task's group decides.
int __devcgroup_check_permission(short type, u32 major, u32 minor, short access)
{
    rcu_read_lock();
    struct css_set *cset = task_css_set(current);
    // Before the controller starts there are no groups to ask.
    struct dev_cgroup *devcg = cset ? css_to_devcgroup(cset->subsys[devices_cgrp_id]) : nullptr;
    bool allowed = !devcg || devcg_allows(READ_ONCE(devcg->behavior), &devcg->exceptions, type, major, minor, access);
    rcu_read_unlock();
    return allowed ? 0 : -EPERM;
}

int __devcgroup_inode_permission(struct inode *inode, int mask)
{
    short type = S_ISCHR(inode->i_mode) ? DEVCG_DEV_CHAR : DEVCG_DEV_BLOCK;
    short access = 0;
    if (mask & PERM_WRITE)
        access |= DEVCG_ACC_WRITE;
    if (mask & PERM_READ)
        access |= DEVCG_ACC_READ;
    return __devcgroup_check_permission(type, MAJOR(inode->i_rdev), MINOR(inode->i_rdev), access);
}

int devcgroup_inode_mknod(int mode, dev_t dev)
{
    if (!S_ISBLK(mode) && !S_ISCHR(mode))
        return 0;
    short type = S_ISBLK(mode) ? DEVCG_DEV_BLOCK : DEVCG_DEV_CHAR;
    return __devcgroup_check_permission(type, MAJOR(dev), MINOR(dev), DEVCG_ACC_MKNOD);
}

constinit struct cgroup_subsys devices_cgrp_subsys = [] {
    struct cgroup_subsys ss = {};
    ss.css_alloc = devcgroup_css_alloc;
    ss.css_online = devcgroup_online;
    ss.css_offline = devcgroup_offline;
    ss.css_free = devcgroup_css_free;
    ss.base_cftypes = dev_cgroup_files;
    return ss;
}();

} // extern "C"

// The clock tree: registration, counts, rates, parents, listeners, the
// unused-clock sweep and the debugfs view.
//
// Everything that reads or changes the tree runs under the prepare lock, a
// mutex that its owner may take again (providers' operations call back in).
// Enable counts, the enable/disable operations, moves of a clock between
// lists and the operation swap at unregistration also hold the enable lock,
// a spinlock with interrupts off, re-entrant in the same way, so that
// clk_enable from interrupt context never meets a half-moved clock.  The
// lock order is prepare, then enable.
//
// A rate change is planned first (scratch fields new_rate, new_parent,
// new_parent_index, new_child on every clock the change reaches), then the
// listeners of the plan are asked, then the plan is applied top-down.  The
// scratch fields mean nothing outside one change under the prepare lock.
#include <initializer_list>

#include <tovix/bug.h>
#include <tovix/clk-provider.h>
#include <tovix/clk.h>
#include <tovix/debugfs.h>
#include <tovix/device.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/irqflags.h>
#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/seq_file.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/srcu.h>
#include <tovix/string.h>

namespace {

// A record the provider allocated itself (__clk_register): its names are
// the provider's, and so is the memory.  Kept in a flag bit no caller uses
// and never shown.
constexpr unsigned long CLK_FLAG_PROVIDER_RECORD = 0x80000000UL;
constexpr unsigned long CLK_FLAGS_PRIVATE = CLK_FLAG_PROVIDER_RECORD;

DEFINE_MUTEX(prepare_lock);
struct task_struct *prepare_owner;
int prepare_refcnt;

DEFINE_SPINLOCK(enable_lock);
struct task_struct *enable_owner;
int enable_refcnt;

LIST_HEAD(clk_root_list);
LIST_HEAD(clk_orphan_list);
LIST_HEAD(clk_notifier_list);

bool clk_ignore_unused;

struct dentry *rootdir;
struct dentry *orphandir;
bool inited;

void clk_prepare_lock()
{
    if (!mutex_trylock(&prepare_lock)) {
        if (prepare_owner == get_current()) {
            prepare_refcnt++;
            return;
        }
        mutex_lock(&prepare_lock);
    }
    WARN_ON_ONCE(prepare_owner != nullptr);
    WARN_ON_ONCE(prepare_refcnt != 0);
    prepare_refcnt = 1;
    prepare_owner = get_current();
}

void clk_prepare_unlock()
{
    WARN_ON_ONCE(prepare_owner != get_current());
    WARN_ON_ONCE(prepare_refcnt == 0);
    if (--prepare_refcnt)
        return;
    prepare_owner = nullptr;
    mutex_unlock(&prepare_lock);
}

// A nested acquisition hands back the state its own attempt saved, so the
// outer release is the one that restores interrupts.
unsigned long clk_enable_lock()
{
    unsigned long flags;
    local_irq_save(flags);
    if (!spin_trylock(&enable_lock)) {
        if (enable_owner == get_current()) {
            enable_refcnt++;
            return flags;
        }
        spin_lock(&enable_lock);
    }
    WARN_ON_ONCE(enable_owner != nullptr);
    WARN_ON_ONCE(enable_refcnt != 0);
    enable_refcnt = 1;
    enable_owner = get_current();
    return flags;
}

void clk_enable_unlock(unsigned long flags)
{
    WARN_ON_ONCE(enable_owner != get_current());
    WARN_ON_ONCE(enable_refcnt == 0);
    if (--enable_refcnt) {
        local_irq_restore(flags);
        return;
    }
    enable_owner = nullptr;
    spin_unlock(&enable_lock);
    local_irq_restore(flags);
}

struct prepare_guard {
    prepare_guard() { clk_prepare_lock(); }
    ~prepare_guard() { clk_prepare_unlock(); }
    prepare_guard(const prepare_guard &) = delete;
    prepare_guard &operator=(const prepare_guard &) = delete;
};

struct enable_guard {
    enable_guard() : flags_(clk_enable_lock()) {}
    ~enable_guard() { clk_enable_unlock(flags_); }
    enable_guard(const enable_guard &) = delete;
    enable_guard &operator=(const enable_guard &) = delete;

private:
    unsigned long flags_;
};

inline struct clk *child_of(struct list_head *pos) { return list_entry(pos, struct clk, child_node); }

// ---- The operations an unregistered clock keeps for holders of further
// references.

int clk_nodrv_prepare_enable(struct clk_hw *) { return -ENXIO; }
void clk_nodrv_disable_unprepare(struct clk_hw *) { WARN_ON_ONCE(1); }
int clk_nodrv_set_rate(struct clk_hw *, unsigned long, unsigned long) { return -ENXIO; }
int clk_nodrv_set_parent(struct clk_hw *, u8) { return -ENXIO; }

constexpr struct clk_ops make_nodrv_ops()
{
    struct clk_ops o = {};
    o.prepare = clk_nodrv_prepare_enable;
    o.unprepare = clk_nodrv_disable_unprepare;
    o.enable = clk_nodrv_prepare_enable;
    o.disable = clk_nodrv_disable_unprepare;
    o.set_parent = clk_nodrv_set_parent;
    o.set_rate = clk_nodrv_set_rate;
    return o;
}
constinit const struct clk_ops clk_nodrv_ops = make_nodrv_ops();

// ---- debugfs

enum clk_field { FIELD_RATE, FIELD_ACCURACY, FIELD_PREPARE, FIELD_ENABLE, FIELD_NOTIFIER, FIELD_FLAGS };

template <int F> int clk_field_show(struct seq_file *m, void *)
{
    struct clk *clk = static_cast<struct clk *>(m->private_data);
    unsigned long long v = 0;
    switch (F) {
    case FIELD_RATE: v = clk->rate; break;
    case FIELD_ACCURACY: v = clk->accuracy; break;
    case FIELD_PREPARE: v = clk->prepare_count; break;
    case FIELD_ENABLE: v = clk->enable_count; break;
    case FIELD_NOTIFIER: v = clk->notifier_count; break;
    default: v = clk->flags & ~CLK_FLAGS_PRIVATE; break;
    }
    if (F == FIELD_FLAGS)
        seq_printf(m, "0x%08llx\n", v);
    else
        seq_printf(m, "%llu\n", v);
    return 0;
}

template <int F> int clk_field_open(struct inode *inode, struct file *file)
{
    return single_open(file, clk_field_show<F>, inode->i_private);
}

template <int F> constexpr struct file_operations make_field_fops()
{
    struct file_operations f = {};
    f.open = clk_field_open<F>;
    f.read = seq_read;
    f.llseek = seq_lseek;
    f.release = single_release;
    return f;
}

constinit const struct file_operations clk_field_fops[] = {
    make_field_fops<FIELD_RATE>(),    make_field_fops<FIELD_ACCURACY>(), make_field_fops<FIELD_PREPARE>(),
    make_field_fops<FIELD_ENABLE>(),  make_field_fops<FIELD_NOTIFIER>(), make_field_fops<FIELD_FLAGS>(),
};
constexpr const char *clk_field_names[] = {
    "clk_rate", "clk_accuracy", "clk_prepare_count", "clk_enable_count", "clk_notifier_count", "clk_flags",
};

int clk_debug_create_one(struct clk *clk, struct dentry *pdentry)
{
    if (!clk || !pdentry)
        return -EINVAL;
    struct dentry *d = debugfs_create_dir(clk->name, pdentry);
    if (!d)
        return -ENOMEM;
    clk->dentry = d;
    for (size_t i = 0; i < sizeof(clk_field_names) / sizeof(clk_field_names[0]); i++) {
        if (!debugfs_create_file(clk_field_names[i], 0444, d, clk, &clk_field_fops[i]))
            goto fail;
    }
    if (clk->ops->debug_init && clk->ops->debug_init(clk->hw, d))
        goto fail;
    return 0;
fail:
    debugfs_remove_recursive(d);
    clk->dentry = nullptr;
    return -ENOMEM;
}

int clk_debug_create_subtree(struct clk *clk, struct dentry *pdentry)
{
    int ret = clk_debug_create_one(clk, pdentry);
    if (ret)
        return ret;
    struct clk *child;
    list_for_each_entry(child, &clk->children, child_node) clk_debug_create_subtree(child, clk->dentry);
    return 0;
}

// A new clock's directory, when the tree exists already.
int clk_debug_register(struct clk *clk)
{
    if (!inited)
        return 0;
    struct clk *parent = clk->parent;
    if (parent) {
        if (parent->dentry)
            return clk_debug_create_subtree(clk, parent->dentry);
        return 0;
    }
    return clk_debug_create_subtree(clk, (clk->flags & CLK_ROOT_CLOCK) ? rootdir : orphandir);
}

void clk_debug_reparent(struct clk *clk, struct clk *new_parent)
{
    if (!clk->dentry)
        return;
    struct dentry *new_dir = new_parent ? new_parent->dentry : orphandir;
    if (!new_dir)
        return;
    if (!debugfs_rename(clk->dentry->d_parent, clk->dentry, new_dir, clk->name))
        pr_debug("%s: failed to rename debugfs entry for %s\n", __func__, clk->name);
}

void clk_debug_unregister(struct clk *clk)
{
    debugfs_remove_recursive(clk->dentry);
    clk->dentry = nullptr;
}

void clk_summary_show_one(struct seq_file *s, struct clk *c, int level)
{
    seq_printf(s, "%*s%-*s %11d %12d %11lu %10lu\n", level * 3 + 1, "", 30 - level * 3, c->name,
               (int)c->enable_count, (int)c->prepare_count, clk_get_rate(c), clk_get_accuracy(c));
}

void clk_summary_show_subtree(struct seq_file *s, struct clk *c, int level)
{
    clk_summary_show_one(s, c, level);
    struct clk *child;
    list_for_each_entry(child, &c->children, child_node) clk_summary_show_subtree(s, child, level + 1);
}

int clk_summary_show(struct seq_file *s, void *)
{
    seq_puts(s, "   clock                         enable_cnt  prepare_cnt        rate   accuracy\n");
    seq_puts(s, "--------------------------------------------------------------------------------\n");
    prepare_guard g;
    struct clk *c;
    list_for_each_entry(c, &clk_root_list, child_node) clk_summary_show_subtree(s, c, 0);
    list_for_each_entry(c, &clk_orphan_list, child_node) clk_summary_show_subtree(s, c, 0);
    return 0;
}

void clk_dump_one(struct seq_file *s, struct clk *c)
{
    seq_printf(s, "\"%s\": { ", c->name);
    seq_printf(s, "\"enable_count\": %d,", (int)c->enable_count);
    seq_printf(s, "\"prepare_count\": %d,", (int)c->prepare_count);
    seq_printf(s, "\"rate\": %lu", clk_get_rate(c));
    seq_puts(s, ",");
    seq_printf(s, "\"accuracy\": %lu", clk_get_accuracy(c));
}

void clk_dump_subtree(struct seq_file *s, struct clk *c)
{
    clk_dump_one(s, c);
    struct clk *child;
    list_for_each_entry(child, &c->children, child_node) {
        seq_puts(s, ",");
        clk_dump_subtree(s, child);
    }
    seq_puts(s, "}");
}

int clk_dump_show(struct seq_file *s, void *)
{
    bool first = true;
    seq_puts(s, "{");
    prepare_guard g;
    for (struct list_head *list : {&clk_root_list, &clk_orphan_list}) {
        struct clk *c;
        list_for_each_entry(c, list, child_node) {
            if (!first)
                seq_puts(s, ",");
            first = false;
            clk_dump_subtree(s, c);
        }
    }
    seq_puts(s, "}");
    return 0;
}

int clk_summary_open(struct inode *, struct file *file) { return single_open(file, clk_summary_show, nullptr); }
int clk_dump_open(struct inode *, struct file *file) { return single_open(file, clk_dump_show, nullptr); }

constexpr struct file_operations make_seq_fops(int (*open)(struct inode *, struct file *))
{
    struct file_operations f = {};
    f.open = open;
    f.read = seq_read;
    f.llseek = seq_lseek;
    f.release = single_release;
    return f;
}
constinit const struct file_operations clk_summary_fops = make_seq_fops(clk_summary_open);
constinit const struct file_operations clk_dump_fops = make_seq_fops(clk_dump_open);

int __init clk_debug_init()
{
    rootdir = debugfs_create_dir("clk", nullptr);
    if (!rootdir)
        return -ENOMEM;
    if (!debugfs_create_file("clk_summary", 0444, rootdir, nullptr, &clk_summary_fops))
        return -ENOMEM;
    if (!debugfs_create_file("clk_dump", 0444, rootdir, nullptr, &clk_dump_fops))
        return -ENOMEM;
    orphandir = debugfs_create_dir("orphans", rootdir);
    if (!orphandir)
        return -ENOMEM;

    prepare_guard g;
    struct clk *c;
    list_for_each_entry(c, &clk_root_list, child_node) clk_debug_create_subtree(c, rootdir);
    list_for_each_entry(c, &clk_orphan_list, child_node) clk_debug_create_subtree(c, orphandir);
    inited = true;
    return 0;
}

// ---- Lookups in the tree

struct clk *__clk_lookup_subtree(const char *name, struct clk *clk)
{
    if (!strcmp(clk->name, name))
        return clk;
    struct clk *child;
    list_for_each_entry(child, &clk->children, child_node) {
        struct clk *ret = __clk_lookup_subtree(name, child);
        if (ret)
            return ret;
    }
    return nullptr;
}

// The cache index whose entry (or, while empty, whose name) is parent.
int clk_fetch_parent_index(struct clk *clk, struct clk *parent)
{
    if (!clk->parents) {
        clk->parents = static_cast<struct clk **>(kzalloc(clk->num_parents * sizeof(struct clk *), GFP_KERNEL_CTX));
        if (!clk->parents)
            return -ENOMEM;
    }
    for (int i = 0; i < clk->num_parents; i++) {
        if (clk->parents[i] == parent)
            return i;
        if (clk->parents[i])
            continue;
        if (clk->parent_names[i] && !strcmp(clk->parent_names[i], parent->name)) {
            clk->parents[i] = __clk_lookup(parent->name);
            return i;
        }
    }
    return -EINVAL;
}

// ---- Counts

int __clk_prepare_locked(struct clk *clk);
void __clk_unprepare_locked(struct clk *clk);
void __clk_disable_locked(struct clk *clk);

int __clk_prepare_locked(struct clk *clk)
{
    if (!clk)
        return 0;
    if (clk->prepare_count == 0) {
        int ret = __clk_prepare_locked(clk->parent);
        if (ret)
            return ret;
        if (clk->ops->prepare) {
            ret = clk->ops->prepare(clk->hw);
            if (ret) {
                __clk_unprepare_locked(clk->parent);
                return ret;
            }
        }
    }
    clk->prepare_count++;
    return 0;
}

void __clk_unprepare_locked(struct clk *clk)
{
    if (!clk)
        return;
    if (WARN_ON(clk->prepare_count == 0))
        return;
    if (--clk->prepare_count > 0)
        return;
    WARN_ON(clk->enable_count > 0);
    if (clk->ops->unprepare)
        clk->ops->unprepare(clk->hw);
    __clk_unprepare_locked(clk->parent);
}

int __clk_enable_locked(struct clk *clk)
{
    if (!clk)
        return 0;
    if (WARN_ON(clk->prepare_count == 0))
        return -ESHUTDOWN;
    if (clk->enable_count == 0) {
        int ret = __clk_enable_locked(clk->parent);
        if (ret)
            return ret;
        if (clk->ops->enable) {
            ret = clk->ops->enable(clk->hw);
            if (ret) {
                __clk_disable_locked(clk->parent);
                return ret;
            }
        }
    }
    clk->enable_count++;
    return 0;
}

void __clk_disable_locked(struct clk *clk)
{
    if (!clk)
        return;
    if (WARN_ON(clk->enable_count == 0))
        return;
    if (--clk->enable_count > 0)
        return;
    if (clk->ops->disable)
        clk->ops->disable(clk->hw);
    __clk_disable_locked(clk->parent);
}

// ---- Rates and accuracies

int __clk_notify(struct clk *clk, unsigned long msg, unsigned long old_rate, unsigned long new_rate)
{
    struct clk_notifier *cn;
    list_for_each_entry(cn, &clk_notifier_list, node) {
        if (cn->clk != clk)
            continue;
        struct clk_notifier_data cnd = {clk, old_rate, new_rate};
        return srcu_notifier_call_chain(&cn->notifier_head, msg, &cnd);
    }
    return 0;
}

void __clk_recalc_rates(struct clk *clk, unsigned long msg)
{
    unsigned long old_rate = clk->rate;
    unsigned long parent_rate = clk->parent ? clk->parent->rate : 0;
    clk->rate = clk->ops->recalc_rate ? clk->ops->recalc_rate(clk->hw, parent_rate) : parent_rate;
    if (clk->notifier_count && msg)
        __clk_notify(clk, msg, old_rate, clk->rate);
    struct clk *child;
    list_for_each_entry(child, &clk->children, child_node) __clk_recalc_rates(child, msg);
}

void __clk_recalc_accuracies(struct clk *clk)
{
    unsigned long parent_accuracy = clk->parent ? clk->parent->accuracy : 0;
    clk->accuracy =
        clk->ops->recalc_accuracy ? clk->ops->recalc_accuracy(clk->hw, parent_accuracy) : parent_accuracy;
    struct clk *child;
    list_for_each_entry(child, &clk->children, child_node) __clk_recalc_accuracies(child);
}

// ---- Moving a clock in the tree

// Enable lock held.
void clk_reparent(struct clk *clk, struct clk *new_parent)
{
    list_del(&clk->child_node);
    if (new_parent) {
        // Its change is being applied now, as this clock's child: no second
        // post-change notice.
        if (new_parent->new_child == clk)
            new_parent->new_child = nullptr;
        list_add(&clk->child_node, &new_parent->children);
    } else {
        list_add(&clk->child_node, &clk_orphan_list);
    }
    clk->parent = new_parent;
}

// A prepared clock keeps running while its source moves: the new parent is
// prepared and enabled and the clock itself enabled around the move.
struct clk *__clk_set_parent_before(struct clk *clk, struct clk *parent)
{
    struct clk *old_parent = clk->parent;
    if (clk->prepare_count) {
        __clk_prepare_locked(parent);
        clk_enable(parent);
        clk_enable(clk);
    }
    {
        enable_guard g;
        clk_reparent(clk, parent);
    }
    return old_parent;
}

void __clk_set_parent_after(struct clk *clk, struct clk *parent, struct clk *old_parent)
{
    if (clk->prepare_count) {
        clk_disable(clk);
        clk_disable(old_parent);
        __clk_unprepare_locked(old_parent);
    }
    clk_debug_reparent(clk, parent);
}

int __clk_set_parent(struct clk *clk, struct clk *parent, u8 p_index)
{
    struct clk *old_parent = __clk_set_parent_before(clk, parent);
    int ret = 0;
    if (parent && clk->ops->set_parent)
        ret = clk->ops->set_parent(clk->hw, p_index);
    if (ret) {
        {
            enable_guard g;
            clk_reparent(clk, old_parent);
        }
        if (clk->prepare_count) {
            clk_disable(clk);
            clk_disable(parent);
            __clk_unprepare_locked(parent);
        }
        return ret;
    }
    __clk_set_parent_after(clk, parent, old_parent);
    return 0;
}

// Asks the listeners of clk and its subtree whether the rates a new parent
// of rate parent_rate would give are acceptable; the first veto ends it.
int __clk_speculate_rates(struct clk *clk, unsigned long parent_rate)
{
    int ret = NOTIFY_DONE;
    unsigned long new_rate = clk->ops->recalc_rate ? clk->ops->recalc_rate(clk->hw, parent_rate) : parent_rate;
    if (clk->notifier_count)
        ret = __clk_notify(clk, CLK_RATE_PRE_CHANGE, clk->rate, new_rate);
    if (ret & NOTIFY_STOP_MASK) {
        pr_debug("%s: clk notifier callback for clock %s aborted with error %d\n", __func__, clk->name, ret);
        return ret;
    }
    struct clk *child;
    list_for_each_entry(child, &clk->children, child_node) {
        ret = __clk_speculate_rates(child, new_rate);
        if (ret & NOTIFY_STOP_MASK)
            break;
    }
    return ret;
}

// ---- Planning and applying a rate change

void clk_calc_subtree(struct clk *clk, unsigned long new_rate, struct clk *new_parent, u8 p_index)
{
    clk->new_rate = new_rate;
    clk->new_parent = new_parent;
    clk->new_parent_index = p_index;
    clk->new_child = nullptr;
    if (new_parent && new_parent != clk->parent)
        new_parent->new_child = clk;
    struct clk *child;
    list_for_each_entry(child, &clk->children, child_node) {
        child->new_rate = child->ops->recalc_rate ? child->ops->recalc_rate(child->hw, new_rate) : new_rate;
        clk_calc_subtree(child, child->new_rate, nullptr, 0);
    }
}

// The topmost clock the change reaches, or none when it cannot be made.
struct clk *clk_calc_new_rates(struct clk *clk, unsigned long rate)
{
    if (IS_ERR_OR_NULL(clk))
        return nullptr;
    struct clk *top = clk;
    struct clk *old_parent = clk->parent;
    struct clk *parent = old_parent;
    unsigned long best_parent_rate = parent ? parent->rate : 0;
    unsigned long new_rate;
    int p_index = 0;

    if (clk->ops->determine_rate || clk->ops->round_rate) {
        long r = clk->ops->determine_rate ? clk->ops->determine_rate(clk->hw, rate, &best_parent_rate, &parent)
                                          : clk->ops->round_rate(clk->hw, rate, &best_parent_rate);
        if (r < 0)
            return nullptr;
        new_rate = (unsigned long)r;
    } else if (!parent || !(clk->flags & CLK_PROPAGATE_RATE_TO_PARENT)) {
        clk->new_rate = clk->rate;
        return nullptr;
    } else {
        // Pass-through: the parent does the change.
        top = clk_calc_new_rates(parent, rate);
        new_rate = parent->new_rate;
        goto out;
    }

    if (parent != old_parent && (clk->flags & CLK_REPARENT_NEEDS_GATE) && clk->prepare_count) {
        pr_debug("%s: %s not gated but wants to reparent\n", __func__, clk->name);
        return nullptr;
    }
    if (parent) {
        p_index = clk_fetch_parent_index(clk, parent);
        if (p_index < 0) {
            pr_debug("%s: clk %s can not be parent of clk %s\n", __func__, parent->name, clk->name);
            return nullptr;
        }
    }
    if ((clk->flags & CLK_PROPAGATE_RATE_TO_PARENT) && parent && best_parent_rate != parent->rate)
        top = clk_calc_new_rates(parent, best_parent_rate);
out:
    clk_calc_subtree(clk, new_rate, parent, (u8)p_index);
    return top;
}

// Tells the listeners of the plan under clk; the last clock whose listeners
// vetoed, or none.
struct clk *clk_propagate_rate_change(struct clk *clk, unsigned long event)
{
    if (clk->rate == clk->new_rate)
        return nullptr;
    struct clk *fail_clk = nullptr;
    if (clk->notifier_count) {
        int ret = __clk_notify(clk, event, clk->rate, clk->new_rate);
        if (ret & NOTIFY_STOP_MASK)
            fail_clk = clk;
    }
    struct clk *child;
    list_for_each_entry(child, &clk->children, child_node) {
        if (child->new_parent && child->new_parent != clk)
            continue;
        struct clk *tmp = clk_propagate_rate_change(child, event);
        if (tmp)
            fail_clk = tmp;
    }
    if (clk->new_child) {
        struct clk *tmp = clk_propagate_rate_change(clk->new_child, event);
        if (tmp)
            fail_clk = tmp;
    }
    return fail_clk;
}

// The next child of clk from pos on that stays under clk for this change.
// A child planned to move elsewhere leaves the list while a sibling's
// subtree is applied, so it must never be the cursor the walk goes on from.
struct clk *next_staying_child(struct clk *clk, struct list_head *pos)
{
    for (; pos != &clk->children; pos = pos->next) {
        struct clk *c = child_of(pos);
        if (!c->new_parent || c->new_parent == clk)
            return c;
    }
    return nullptr;
}

void clk_change_rate(struct clk *clk)
{
    unsigned long old_rate = clk->rate;
    unsigned long best_parent_rate = 0;
    bool skip_set_rate = false;

    if (clk->new_parent)
        best_parent_rate = clk->new_parent->rate;
    else if (clk->parent)
        best_parent_rate = clk->parent->rate;

    if (clk->new_parent && clk->new_parent != clk->parent) {
        struct clk *old_parent = __clk_set_parent_before(clk, clk->new_parent);
        if (clk->ops->set_rate_and_parent) {
            skip_set_rate = true;
            clk->ops->set_rate_and_parent(clk->hw, clk->new_rate, best_parent_rate, clk->new_parent_index);
        } else if (clk->ops->set_parent) {
            clk->ops->set_parent(clk->hw, clk->new_parent_index);
        }
        __clk_set_parent_after(clk, clk->new_parent, old_parent);
    }

    if (!skip_set_rate && clk->ops->set_rate)
        clk->ops->set_rate(clk->hw, clk->new_rate, best_parent_rate);

    clk->rate = clk->ops->recalc_rate ? clk->ops->recalc_rate(clk->hw, best_parent_rate) : best_parent_rate;
    if (clk->notifier_count && old_rate != clk->rate)
        __clk_notify(clk, CLK_RATE_POST_CHANGE, old_rate, clk->rate);

    struct clk *child = next_staying_child(clk, clk->children.next);
    while (child) {
        struct clk *next = next_staying_child(clk, child->child_node.next);
        clk_change_rate(child);
        child = next;
    }
    if (clk->new_child)
        clk_change_rate(clk->new_child);
}

// ---- Unused clocks

void clk_disable_unused_subtree(struct clk *clk)
{
    struct clk *child;
    list_for_each_entry(child, &clk->children, child_node) clk_disable_unused_subtree(child);

    enable_guard g;
    if (clk->enable_count || (clk->flags & CLK_KEEP_IF_UNUSED) || !clk->ops->is_enabled)
        return;
    if (!clk->ops->is_enabled(clk->hw))
        return;
    if (clk->ops->disable_unused)
        clk->ops->disable_unused(clk->hw);
    else if (clk->ops->disable)
        clk->ops->disable(clk->hw);
}

void clk_unprepare_unused_subtree(struct clk *clk)
{
    struct clk *child;
    list_for_each_entry(child, &clk->children, child_node) clk_unprepare_unused_subtree(child);

    if (clk->prepare_count || (clk->flags & CLK_KEEP_IF_UNUSED) || !clk->ops->is_prepared)
        return;
    if (!clk->ops->is_prepared(clk->hw))
        return;
    if (clk->ops->unprepare_unused)
        clk->ops->unprepare_unused(clk->hw);
    else if (clk->ops->unprepare)
        clk->ops->unprepare(clk->hw);
}

int __init clk_ignore_unused_setup(char *)
{
    clk_ignore_unused = true;
    return 1;
}

// ---- Registration

// Every cached pointer to clk, anywhere in the tree, goes: a later clock of
// the same name is looked up afresh.
void clk_forget_parent(struct clk *clk, struct clk *gone)
{
    if (clk->parents) {
        for (int i = 0; i < clk->num_parents; i++)
            if (clk->parents[i] == gone)
                clk->parents[i] = nullptr;
    }
    if (clk->new_parent == gone)
        clk->new_parent = nullptr;
    if (clk->new_child == gone)
        clk->new_child = nullptr;
    struct clk *child;
    list_for_each_entry(child, &clk->children, child_node) clk_forget_parent(child, gone);
}

int __clk_init(struct device *, struct clk *clk)
{
    if (!clk)
        return -EINVAL;

    prepare_guard g;

    if (__clk_lookup(clk->name)) {
        pr_debug("%s: clk %s already initialized\n", __func__, clk->name);
        return -EEXIST;
    }

    const struct clk_ops *ops = clk->ops;
    if (ops->set_rate && !((ops->round_rate || ops->determine_rate) && ops->recalc_rate)) {
        pr_warn("%s: %s must implement .round_rate or .determine_rate in addition to .recalc_rate\n", __func__,
                clk->name);
        return -EINVAL;
    }
    if (ops->set_parent && !ops->get_parent) {
        pr_warn("%s: %s must implement .get_parent & .set_parent\n", __func__, clk->name);
        return -EINVAL;
    }
    if (ops->set_rate_and_parent && !(ops->set_parent && ops->set_rate)) {
        pr_warn("%s: %s must implement .set_parent & .set_rate\n", __func__, clk->name);
        return -EINVAL;
    }

    if (clk->num_parents && !clk->parent_names) {
        pr_warn("%s: invalid NULL in %s's .parent_names\n", __func__, clk->name);
        return -EINVAL;
    }
    for (int i = 0; i < clk->num_parents; i++)
        if (!clk->parent_names[i])
            pr_warn("%s: invalid NULL in %s's .parent_names\n", __func__, clk->name);

    if (clk->num_parents > 1 && !clk->parents) {
        clk->parents = static_cast<struct clk **>(kzalloc(clk->num_parents * sizeof(struct clk *), GFP_KERNEL_CTX));
        if (clk->parents)
            for (int i = 0; i < clk->num_parents; i++)
                clk->parents[i] = __clk_lookup(clk->parent_names[i]);
    }

    if (clk->num_parents == 0) {
        clk->parent = nullptr;
    } else if (clk->num_parents == 1) {
        if (IS_ERR_OR_NULL(clk->parent))
            clk->parent = __clk_lookup(clk->parent_names[0]);
    } else if (!ops->get_parent) {
        pr_warn("%s: multi-parent clocks must implement .get_parent\n", __func__);
        clk->parent = nullptr;
    } else {
        clk->parent = clk_get_parent_by_index(clk, ops->get_parent(clk->hw));
    }

    {
        enable_guard eg;
        if (clk->parent)
            list_add(&clk->child_node, &clk->parent->children);
        else if (clk->flags & CLK_ROOT_CLOCK)
            list_add(&clk->child_node, &clk_root_list);
        else
            list_add(&clk->child_node, &clk_orphan_list);
    }

    if (ops->recalc_accuracy)
        clk->accuracy = ops->recalc_accuracy(clk->hw, clk->parent ? clk->parent->accuracy : 0);
    else
        clk->accuracy = clk->parent ? clk->parent->accuracy : 0;

    if (ops->recalc_rate)
        clk->rate = ops->recalc_rate(clk->hw, __clk_get_rate(clk->parent));
    else
        clk->rate = clk->parent ? clk->parent->rate : 0;

    clk_debug_register(clk);

    // Orphans waiting for this clock as their current parent join it.
    struct clk *orphan, *tmp;
    list_for_each_entry_safe(orphan, tmp, &clk_orphan_list, child_node) {
        if (orphan == clk || !orphan->num_parents)
            continue;
        if (orphan->ops->get_parent) {
            u8 i = orphan->ops->get_parent(orphan->hw);
            if (i < orphan->num_parents && orphan->parent_names[i] && !strcmp(clk->name, orphan->parent_names[i]))
                __clk_reparent(orphan, clk);
            continue;
        }
        for (int i = 0; i < orphan->num_parents; i++) {
            if (orphan->parent_names[i] && !strcmp(clk->name, orphan->parent_names[i])) {
                __clk_reparent(orphan, clk);
                break;
            }
        }
    }

    if (ops->init)
        ops->init(clk->hw);
    kref_init(&clk->ref);
    return 0;
}

void clk_free_copies(struct clk *clk)
{
    kfree(clk->parents);
    if (clk->parent_names) {
        for (int i = clk->num_parents - 1; i >= 0; i--)
            kfree(clk->parent_names[i]);
        kfree(clk->parent_names);
    }
    kfree(clk->name);
}

void __clk_release(struct kref *ref)
{
    struct clk *clk = container_of(ref, struct clk, ref);
    if (clk->flags & CLK_FLAG_PROVIDER_RECORD) {
        kfree(clk->parents);
        clk->parents = nullptr;
        return;
    }
    clk_free_copies(clk);
    kfree(clk);
}

struct module *clk_owner_of(struct device *dev)
{
    return (dev && dev->driver) ? dev->driver->owner : nullptr;
}

} // namespace

__setup("clk_ignore_unused", clk_ignore_unused_setup);
late_initcall(clk_debug_init);

extern "C" {

// ---- Accessors

const char *__clk_get_name(struct clk *clk) { return clk ? clk->name : nullptr; }
EXPORT_SYMBOL_GPL(__clk_get_name);

struct clk_hw *__clk_get_hw(struct clk *clk) { return clk ? clk->hw : nullptr; }
EXPORT_SYMBOL_GPL(__clk_get_hw);

u8 __clk_get_num_parents(struct clk *clk) { return clk ? clk->num_parents : 0; }
EXPORT_SYMBOL_GPL(__clk_get_num_parents);

struct clk *__clk_get_parent(struct clk *clk) { return clk ? clk->parent : nullptr; }
EXPORT_SYMBOL_GPL(__clk_get_parent);

struct clk *clk_get_parent_by_index(struct clk *clk, u8 index)
{
    if (!clk || index >= clk->num_parents)
        return nullptr;
    if (!clk->parents)
        return __clk_lookup(clk->parent_names[index]);
    if (!clk->parents[index])
        clk->parents[index] = __clk_lookup(clk->parent_names[index]);
    return clk->parents[index];
}
EXPORT_SYMBOL_GPL(clk_get_parent_by_index);

unsigned int __clk_get_enable_count(struct clk *clk) { return clk ? clk->enable_count : 0; }
EXPORT_SYMBOL_GPL(__clk_get_enable_count);

unsigned int __clk_get_prepare_count(struct clk *clk) { return clk ? clk->prepare_count : 0; }
EXPORT_SYMBOL_GPL(__clk_get_prepare_count);

unsigned long __clk_get_rate(struct clk *clk)
{
    if (!clk)
        return 0;
    if (!clk->parent && !(clk->flags & CLK_ROOT_CLOCK))
        return 0;
    return clk->rate;
}
EXPORT_SYMBOL_GPL(__clk_get_rate);

unsigned long __clk_get_accuracy(struct clk *clk) { return clk ? clk->accuracy : 0; }
EXPORT_SYMBOL_GPL(__clk_get_accuracy);

unsigned long __clk_get_flags(struct clk *clk) { return clk ? clk->flags & ~CLK_FLAGS_PRIVATE : 0; }
EXPORT_SYMBOL_GPL(__clk_get_flags);

bool __clk_is_prepared(struct clk *clk)
{
    if (!clk)
        return false;
    if (!clk->ops->is_prepared)
        return clk->prepare_count != 0;
    return clk->ops->is_prepared(clk->hw) != 0;
}
EXPORT_SYMBOL_GPL(__clk_is_prepared);

bool __clk_is_enabled(struct clk *clk)
{
    if (!clk)
        return false;
    if (!clk->ops->is_enabled)
        return clk->enable_count != 0;
    return clk->ops->is_enabled(clk->hw) != 0;
}
EXPORT_SYMBOL_GPL(__clk_is_enabled);

struct clk *__clk_lookup(const char *name)
{
    if (!name)
        return nullptr;
    for (struct list_head *list : {&clk_root_list, &clk_orphan_list}) {
        struct clk *root;
        list_for_each_entry(root, list, child_node) {
            struct clk *ret = __clk_lookup_subtree(name, root);
            if (ret)
                return ret;
        }
    }
    return nullptr;
}
EXPORT_SYMBOL_GPL(__clk_lookup);

unsigned long __clk_round_rate(struct clk *clk, unsigned long rate)
{
    if (!clk)
        return 0;
    struct clk *parent = clk->parent;
    unsigned long parent_rate = parent ? parent->rate : 0;
    if (clk->ops->determine_rate)
        return clk->ops->determine_rate(clk->hw, rate, &parent_rate, &parent);
    if (clk->ops->round_rate)
        return clk->ops->round_rate(clk->hw, rate, &parent_rate);
    if (clk->flags & CLK_PROPAGATE_RATE_TO_PARENT)
        return __clk_round_rate(clk->parent, rate);
    return clk->rate;
}
EXPORT_SYMBOL_GPL(__clk_round_rate);

long __clk_mux_determine_rate(struct clk_hw *hw, unsigned long rate, unsigned long *best_parent_rate,
                              struct clk **best_parent_p)
{
    struct clk *clk = hw->clk;
    struct clk *best_parent = nullptr;
    unsigned long best = 0;

    if (clk->flags & CLK_KEEP_PARENT_ON_RATE) {
        struct clk *parent = clk->parent;
        if (clk->flags & CLK_PROPAGATE_RATE_TO_PARENT)
            best = __clk_round_rate(parent, rate);
        else if (parent)
            best = __clk_get_rate(parent);
        else
            best = __clk_get_rate(clk);
        *best_parent_rate = best;
        return (long)best;
    }

    for (int i = 0; i < clk->num_parents; i++) {
        struct clk *parent = clk_get_parent_by_index(clk, (u8)i);
        if (!parent)
            continue;
        unsigned long parent_rate = (clk->flags & CLK_PROPAGATE_RATE_TO_PARENT) ? __clk_round_rate(parent, rate)
                                                                                : __clk_get_rate(parent);
        if (parent_rate <= rate && parent_rate > best) {
            best_parent = parent;
            best = parent_rate;
        }
    }
    if (best_parent)
        *best_parent_p = best_parent;
    *best_parent_rate = best;
    return (long)best;
}
EXPORT_SYMBOL_GPL(__clk_mux_determine_rate);

void __clk_reparent(struct clk *clk, struct clk *new_parent)
{
    {
        enable_guard g;
        clk_reparent(clk, new_parent);
    }
    clk_debug_reparent(clk, new_parent);
    __clk_recalc_accuracies(clk);
    __clk_recalc_rates(clk, CLK_RATE_POST_CHANGE);
}
EXPORT_SYMBOL_GPL(__clk_reparent);

// ---- Consumer operations

int clk_prepare(struct clk *clk)
{
    if (!clk)
        return 0;
    prepare_guard g;
    return __clk_prepare_locked(clk);
}
EXPORT_SYMBOL_GPL(clk_prepare);

void clk_unprepare(struct clk *clk)
{
    if (IS_ERR_OR_NULL(clk))
        return;
    prepare_guard g;
    __clk_unprepare_locked(clk);
}
EXPORT_SYMBOL_GPL(clk_unprepare);

int clk_enable(struct clk *clk)
{
    if (!clk)
        return 0;
    enable_guard g;
    return __clk_enable_locked(clk);
}
EXPORT_SYMBOL_GPL(clk_enable);

void clk_disable(struct clk *clk)
{
    if (IS_ERR_OR_NULL(clk))
        return;
    enable_guard g;
    __clk_disable_locked(clk);
}
EXPORT_SYMBOL_GPL(clk_disable);

unsigned long clk_get_rate(struct clk *clk)
{
    if (!clk)
        return 0;
    prepare_guard g;
    if (clk->flags & CLK_RATE_UNCACHED)
        __clk_recalc_rates(clk, 0);
    return __clk_get_rate(clk);
}
EXPORT_SYMBOL_GPL(clk_get_rate);

unsigned long clk_get_accuracy(struct clk *clk)
{
    if (!clk)
        return 0;
    prepare_guard g;
    if (clk->flags & CLK_ACCURACY_UNCACHED)
        __clk_recalc_accuracies(clk);
    return __clk_get_accuracy(clk);
}
EXPORT_SYMBOL_GPL(clk_get_accuracy);

long clk_round_rate(struct clk *clk, unsigned long rate)
{
    if (!clk)
        return 0;
    prepare_guard g;
    return (long)__clk_round_rate(clk, rate);
}
EXPORT_SYMBOL_GPL(clk_round_rate);

int clk_set_rate(struct clk *clk, unsigned long rate)
{
    if (!clk)
        return 0;
    prepare_guard g;

    if (rate == clk_get_rate(clk))
        return 0;
    if ((clk->flags & CLK_RATE_CHANGE_NEEDS_GATE) && clk->prepare_count)
        return -EBUSY;

    struct clk *top = clk_calc_new_rates(clk, rate);
    if (!top)
        return -EINVAL;

    struct clk *fail_clk = clk_propagate_rate_change(top, CLK_RATE_PRE_CHANGE);
    if (fail_clk) {
        pr_debug("%s: failed to set %s rate\n", __func__, fail_clk->name);
        clk_propagate_rate_change(top, CLK_RATE_ABORT_CHANGE);
        return -EBUSY;
    }
    clk_change_rate(top);
    return 0;
}
EXPORT_SYMBOL_GPL(clk_set_rate);

struct clk *clk_get_parent(struct clk *clk)
{
    if (!clk)
        return nullptr;
    prepare_guard g;
    return clk->parent;
}
EXPORT_SYMBOL_GPL(clk_get_parent);

int clk_set_parent(struct clk *clk, struct clk *parent)
{
    if (!clk)
        return 0;
    if (clk->num_parents > 1 && !clk->ops->set_parent)
        return -ENOSYS;

    prepare_guard g;
    if (clk->parent == parent)
        return 0;
    if ((clk->flags & CLK_REPARENT_NEEDS_GATE) && clk->prepare_count)
        return -EBUSY;

    int p_index = 0;
    unsigned long p_rate = 0;
    if (parent) {
        p_index = clk_fetch_parent_index(clk, parent);
        if (p_index < 0) {
            pr_debug("%s: clk %s can not be parent of clk %s\n", __func__, parent->name, clk->name);
            return p_index;
        }
        p_rate = parent->rate;
    }

    int ret = __clk_speculate_rates(clk, p_rate);
    if (ret & NOTIFY_STOP_MASK)
        return ret;

    ret = __clk_set_parent(clk, parent, (u8)p_index);
    if (ret) {
        __clk_recalc_rates(clk, CLK_RATE_ABORT_CHANGE);
        return ret;
    }
    __clk_recalc_rates(clk, CLK_RATE_POST_CHANGE);
    __clk_recalc_accuracies(clk);
    return 0;
}
EXPORT_SYMBOL_GPL(clk_set_parent);

int clk_notifier_register(struct clk *clk, struct notifier_block *nb)
{
    if (!clk || !nb)
        return -EINVAL;
    prepare_guard g;

    struct clk_notifier *cn, *found = nullptr;
    list_for_each_entry(cn, &clk_notifier_list, node) {
        if (cn->clk == clk) {
            found = cn;
            break;
        }
    }
    if (!found) {
        found = static_cast<struct clk_notifier *>(kzalloc(sizeof(*found), GFP_KERNEL_CTX));
        if (!found)
            return -ENOMEM;
        found->clk = clk;
        srcu_init_notifier_head(&found->notifier_head);
        list_add(&found->node, &clk_notifier_list);
    }
    int ret = srcu_notifier_chain_register(&found->notifier_head, nb);
    clk->notifier_count++;
    return ret;
}
EXPORT_SYMBOL_GPL(clk_notifier_register);

int clk_notifier_unregister(struct clk *clk, struct notifier_block *nb)
{
    if (!clk || !nb)
        return -EINVAL;
    prepare_guard g;

    struct clk_notifier *cn, *found = nullptr;
    list_for_each_entry(cn, &clk_notifier_list, node) {
        if (cn->clk == clk) {
            found = cn;
            break;
        }
    }
    if (!found)
        return -ENOENT;
    int ret = srcu_notifier_chain_unregister(&found->notifier_head, nb);
    clk->notifier_count--;
    if (!found->notifier_head.head) {
        cleanup_srcu_struct(&found->notifier_head.srcu);
        list_del(&found->node);
        kfree(found);
    }
    return ret;
}
EXPORT_SYMBOL_GPL(clk_notifier_unregister);

// ---- Provider operations

struct clk *__clk_register(struct device *dev, struct clk_hw *hw)
{
    struct clk *clk = hw->clk;
    clk->name = hw->init->name;
    clk->ops = hw->init->ops;
    clk->hw = hw;
    clk->owner = clk_owner_of(dev);
    clk->flags = (hw->init->flags & ~CLK_FLAGS_PRIVATE) | CLK_FLAG_PROVIDER_RECORD;
    clk->num_parents = hw->init->num_parents;
    clk->parent_names = const_cast<const char **>(hw->init->parent_names);
    INIT_LIST_HEAD(&clk->children);
    INIT_LIST_HEAD(&clk->child_node);
    int ret = __clk_init(dev, clk);
    if (ret)
        return static_cast<struct clk *>(ERR_PTR(ret));
    return clk;
}
EXPORT_SYMBOL_GPL(__clk_register);

struct clk *clk_register(struct device *dev, struct clk_hw *hw)
{
    int ret;
    struct clk *clk = static_cast<struct clk *>(kzalloc(sizeof(*clk), GFP_KERNEL_CTX));
    if (!clk) {
        pr_err("%s: could not allocate clk\n", __func__);
        return static_cast<struct clk *>(ERR_PTR(-ENOMEM));
    }
    INIT_LIST_HEAD(&clk->children);
    INIT_LIST_HEAD(&clk->child_node);

    clk->name = kstrdup(hw->init->name, GFP_KERNEL_CTX);
    if (!clk->name) {
        pr_err("%s: could not allocate clk->name\n", __func__);
        ret = -ENOMEM;
        goto fail;
    }
    clk->ops = hw->init->ops;
    clk->owner = clk_owner_of(dev);
    clk->hw = hw;
    clk->flags = hw->init->flags & ~CLK_FLAGS_PRIVATE;
    clk->num_parents = hw->init->num_parents;
    hw->clk = clk;

    clk->parent_names = static_cast<const char **>(kzalloc(clk->num_parents * sizeof(char *), GFP_KERNEL_CTX));
    if (!clk->parent_names) {
        pr_err("%s: could not allocate clk->parent_names\n", __func__);
        ret = -ENOMEM;
        goto fail;
    }
    for (int i = 0; i < clk->num_parents; i++) {
        const char *name = hw->init->parent_names ? hw->init->parent_names[i] : nullptr;
        if (!name)
            continue; // reported by the checks of registration
        clk->parent_names[i] = kstrdup(name, GFP_KERNEL_CTX);
        if (!clk->parent_names[i]) {
            pr_err("%s: could not copy parent_names\n", __func__);
            ret = -ENOMEM;
            goto fail;
        }
    }

    ret = __clk_init(dev, clk);
    if (!ret)
        return clk;
fail:
    clk_free_copies(clk);
    kfree(clk);
    return static_cast<struct clk *>(ERR_PTR(ret));
}
EXPORT_SYMBOL_GPL(clk_register);

void clk_unregister(struct clk *clk)
{
    if (!clk)
        return;
    if (WARN_ON_ONCE(IS_ERR(clk)))
        return;

    prepare_guard g;
    if (clk->ops == &clk_nodrv_ops) {
        pr_err("%s: unregistered clock: %s\n", __func__, clk->name);
        return;
    }
    {
        enable_guard eg;
        clk->ops = &clk_nodrv_ops;
    }

    // Children become orphans.  One that refuses the move (no way to
    // change its parent, gated, or a listener's veto) is made an orphan
    // all the same: no clock may keep this record as its parent.
    struct clk *child, *tmp;
    list_for_each_entry_safe(child, tmp, &clk->children, child_node) {
        if (clk_set_parent(child, nullptr))
            __clk_reparent(child, nullptr);
    }
    for (struct list_head *list : {&clk_root_list, &clk_orphan_list}) {
        struct clk *top;
        list_for_each_entry(top, list, child_node) clk_forget_parent(top, clk);
    }

    // Listeners still registered would be handed to a later clock that
    // happens to get this record's address.
    struct clk_notifier *cn, *cn_tmp;
    list_for_each_entry_safe(cn, cn_tmp, &clk_notifier_list, node) {
        if (cn->clk != clk)
            continue;
        cleanup_srcu_struct(&cn->notifier_head.srcu);
        list_del(&cn->node);
        kfree(cn);
    }
    clk->notifier_count = 0;

    clk_debug_unregister(clk);
    {
        enable_guard eg;
        list_del_init(&clk->child_node);
    }
    if (clk->prepare_count)
        pr_warn("%s: unregistering prepared clock: %s\n", __func__, clk->name);
    kref_put(&clk->ref, __clk_release);
}
EXPORT_SYMBOL_GPL(clk_unregister);

int clk_disable_unused(void)
{
    if (clk_ignore_unused) {
        pr_warn("clk: Not disabling unused clocks\n");
        return 0;
    }
    prepare_guard g;
    struct clk *c;
    list_for_each_entry(c, &clk_root_list, child_node) clk_disable_unused_subtree(c);
    list_for_each_entry(c, &clk_orphan_list, child_node) clk_disable_unused_subtree(c);
    list_for_each_entry(c, &clk_root_list, child_node) clk_unprepare_unused_subtree(c);
    list_for_each_entry(c, &clk_orphan_list, child_node) clk_unprepare_unused_subtree(c);
    return 0;
}

} // extern "C"

late_initcall_sync(clk_disable_unused);

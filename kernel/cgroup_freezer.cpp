// The freezer controller: stops and resumes every task of a cgroup subtree
// as a unit, on the per-task freezer.  Writing FROZEN raises this group's
// own condition and that of every descendant; each task is asked to freeze
// and does so at its next freezing point.  FROZEN is only ever established
// by a read that finds every task and every online child frozen, so a group
// reads FREEZING until then.
//
// freezer_mutex orders state changes, reads, online/offline, attach and
// fork; cgroup_freezing() is the lock-free answer the per-task test asks.
#include <tovix/cgroup.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/freezer.h>
#include <tovix/kernfs.h>
#include <tovix/mutex.h>
#include <tovix/seq_file.h>
#include <tovix/slab.h>
#include <tovix/string.h>

namespace {

enum freezer_state_flags : unsigned int {
    CGROUP_FREEZER_ONLINE = 1 << 0,
    CGROUP_FREEZING_SELF = 1 << 1,
    CGROUP_FREEZING_PARENT = 1 << 2,
    CGROUP_FROZEN = 1 << 3,
    CGROUP_FREEZING = CGROUP_FREEZING_SELF | CGROUP_FREEZING_PARENT,
};

struct freezer {
    struct cgroup_subsys_state css;
    unsigned int state;
};

DEFINE_MUTEX(freezer_mutex);

struct freezer *css_freezer(struct cgroup_subsys_state *css)
{
    return css ? container_of(css, struct freezer, css) : nullptr;
}

struct freezer *parent_freezer(struct freezer *freezer) { return css_freezer(freezer->css.parent); }

const char *freezer_state_strs(unsigned int state)
{
    if (state & CGROUP_FROZEN)
        return "FROZEN";
    if (state & CGROUP_FREEZING)
        return "FREEZING";
    return "THAWED";
}

struct cgroup_subsys_state *freezer_css_alloc(struct cgroup_subsys_state *)
{
    auto *freezer = static_cast<struct freezer *>(kzalloc(sizeof(struct freezer), GFP_KERNEL_CTX));
    if (!freezer)
        return static_cast<struct cgroup_subsys_state *>(ERR_PTR(-ENOMEM));
    return &freezer->css;
}

void freezer_css_free(struct cgroup_subsys_state *css) { kfree(css_freezer(css)); }

// A child of a freezing parent starts freezing; with no task yet it is
// frozen at once.
int freezer_css_online(struct cgroup_subsys_state *css)
{
    struct freezer *freezer = css_freezer(css);
    struct freezer *parent = parent_freezer(freezer);
    mutex_lock(&freezer_mutex);
    freezer->state |= CGROUP_FREEZER_ONLINE;
    if (parent && (parent->state & CGROUP_FREEZING)) {
        freezer->state |= CGROUP_FREEZING_PARENT | CGROUP_FROZEN;
        atomic_inc(&system_freezing_cnt);
    }
    mutex_unlock(&freezer_mutex);
    return 0;
}

void freezer_css_offline(struct cgroup_subsys_state *css)
{
    struct freezer *freezer = css_freezer(css);
    mutex_lock(&freezer_mutex);
    if (freezer->state & CGROUP_FREEZING)
        atomic_dec(&system_freezing_cnt);
    freezer->state = 0;
    mutex_unlock(&freezer_mutex);
}

// Runs `fn` on every task whose freezer css is `css`.
template <typename Fn> void for_each_task_of(struct cgroup_subsys_state *css, Fn fn)
{
    struct css_task_iter it;
    css_task_iter_start(css, &it);
    while (struct task_struct *task = css_task_iter_next(&it))
        fn(task);
    css_task_iter_end(&it);
}

// Tasks moved in follow their new group at once: asked to freeze when it
// is freezing (which unsettles FROZEN up the freezing ancestors), woken
// otherwise so that a task taken out of a frozen group runs again.
void freezer_attach(struct cgroup_subsys_state *new_css, struct cgroup_taskset *tset)
{
    struct freezer *freezer = css_freezer(new_css);
    bool clear_frozen = false;
    mutex_lock(&freezer_mutex);
    for (struct task_struct *task = cgroup_taskset_first(tset); task; task = cgroup_taskset_next(tset)) {
        if (!(freezer->state & CGROUP_FREEZING)) {
            __thaw_task(task);
        } else {
            freeze_task(task);
            freezer->state &= ~CGROUP_FROZEN;
            clear_frozen = true;
        }
    }
    while (clear_frozen && (freezer = parent_freezer(freezer))) {
        clear_frozen = freezer->state & CGROUP_FREEZING;
        freezer->state &= ~CGROUP_FROZEN;
    }
    mutex_unlock(&freezer_mutex);
}

void freezer_fork(struct task_struct *task)
{
    // The root group never freezes: forks there cost no lock.
    rcu_read_lock();
    bool in_root = !task_css(task, freezer_cgrp_id)->parent;
    rcu_read_unlock();
    if (in_root)
        return;
    mutex_lock(&freezer_mutex);
    rcu_read_lock();
    bool freeze = css_freezer(task_css(task, freezer_cgrp_id))->state & CGROUP_FREEZING;
    rcu_read_unlock();
    if (freeze)
        freeze_task(task);
    mutex_unlock(&freezer_mutex);
}

// Sets FROZEN once every online child is frozen and every task of the
// group is frozen or sleeps where the freezer may leave it.
void update_if_frozen(struct cgroup_subsys_state *css)
{
    struct freezer *freezer = css_freezer(css);
    if (!(freezer->state & CGROUP_FREEZING) || (freezer->state & CGROUP_FROZEN))
        return;
    rcu_read_lock();
    for (struct cgroup_subsys_state *pos = css_next_child(nullptr, css); pos; pos = css_next_child(pos, css)) {
        unsigned int child = css_freezer(pos)->state;
        if ((child & CGROUP_FREEZER_ONLINE) && !(child & CGROUP_FROZEN)) {
            rcu_read_unlock();
            return;
        }
    }
    rcu_read_unlock();

    bool all_frozen = true;
    for_each_task_of(css, [&](struct task_struct *task) {
        if (freezing(task) && !frozen(task) && !freezer_should_skip(task))
            all_frozen = false;
    });
    if (all_frozen)
        freezer->state |= CGROUP_FROZEN;
}

// Walks the online css's of `root`'s subtree with `next` (pre- or
// post-order), each pinned while `fn` runs without RCU (the task walks
// sleep).  The caller holds freezer_mutex.
template <typename Fn>
void for_each_online_descendant(struct cgroup_subsys_state *root,
                                struct cgroup_subsys_state *(*next)(struct cgroup_subsys_state *,
                                                                    struct cgroup_subsys_state *),
                                Fn fn)
{
    rcu_read_lock();
    for (struct cgroup_subsys_state *pos = next(nullptr, root); pos; pos = next(pos, root)) {
        if (!css_tryget_online(pos))
            continue;
        rcu_read_unlock();
        fn(pos);
        rcu_read_lock();
        css_put(pos);
    }
    rcu_read_unlock();
}

int freezer_read(struct seq_file *m, void *)
{
    struct cgroup_subsys_state *css = of_css(static_cast<struct kernfs_open_file *>(m->private_data));
    mutex_lock(&freezer_mutex);
    // Children first: a parent's FROZEN needs its children's.
    for_each_online_descendant(css, css_next_descendant_post, update_if_frozen);
    unsigned int state = css_freezer(css)->state;
    mutex_unlock(&freezer_mutex);
    seq_puts(m, freezer_state_strs(state));
    seq_putc(m, '\n');
    return 0;
}

void freeze_cgroup(struct freezer *freezer) { for_each_task_of(&freezer->css, [](struct task_struct *t) { freeze_task(t); }); }

void unfreeze_cgroup(struct freezer *freezer) { for_each_task_of(&freezer->css, __thaw_task); }

// Raises or drops one of the two conditions of one group; the group counts
// once in system_freezing_cnt while either is up.
void freezer_apply_state(struct freezer *freezer, bool freeze, unsigned int state)
{
    if (!(freezer->state & CGROUP_FREEZER_ONLINE))
        return;
    if (freeze) {
        if (!(freezer->state & CGROUP_FREEZING))
            atomic_inc(&system_freezing_cnt);
        freezer->state |= state;
        freeze_cgroup(freezer);
        return;
    }
    bool was_freezing = freezer->state & CGROUP_FREEZING;
    freezer->state &= ~state;
    if (freezer->state & CGROUP_FREEZING)
        return;
    if (was_freezing)
        atomic_dec(&system_freezing_cnt);
    freezer->state &= ~CGROUP_FROZEN;
    unfreeze_cgroup(freezer);
}

// Pre-order, so each descendant sees its parent's new state.
void freezer_change_state(struct freezer *freezer, bool freeze)
{
    mutex_lock(&freezer_mutex);
    for_each_online_descendant(&freezer->css, css_next_descendant_pre, [&](struct cgroup_subsys_state *pos) {
        struct freezer *pos_f = css_freezer(pos);
        if (pos_f == freezer)
            freezer_apply_state(pos_f, freeze, CGROUP_FREEZING_SELF);
        else
            freezer_apply_state(pos_f, parent_freezer(pos_f)->state & CGROUP_FREEZING, CGROUP_FREEZING_PARENT);
    });
    mutex_unlock(&freezer_mutex);
}

ssize_t freezer_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t)
{
    buf = strim(buf);
    bool freeze;
    if (!strcmp(buf, "THAWED"))
        freeze = false;
    else if (!strcmp(buf, "FROZEN"))
        freeze = true;
    else
        return -EINVAL;
    freezer_change_state(css_freezer(of_css(of)), freeze);
    return (ssize_t)nbytes;
}

u64 freezer_self_freezing_read(struct cgroup_subsys_state *css, struct cftype *)
{
    return !!(css_freezer(css)->state & CGROUP_FREEZING_SELF);
}

u64 freezer_parent_freezing_read(struct cgroup_subsys_state *css, struct cftype *)
{
    return !!(css_freezer(css)->state & CGROUP_FREEZING_PARENT);
}

constinit struct cftype files[] = {
    [] {
        auto c = cftype_named("state", CFTYPE_NOT_ON_ROOT);
        c.seq_show = freezer_read;
        c.write = freezer_write;
        return c;
    }(),
    [] {
        auto c = cftype_named("self_freezing", CFTYPE_NOT_ON_ROOT);
        c.read_u64 = freezer_self_freezing_read;
        return c;
    }(),
    [] {
        auto c = cftype_named("parent_freezing", CFTYPE_NOT_ON_ROOT);
        c.read_u64 = freezer_parent_freezing_read;
        return c;
    }(),
    {},
};

} // namespace

extern "C" {

bool cgroup_freezing(struct task_struct *task)
{
    rcu_read_lock();
    struct css_set *cset = task_css_set(task);
    struct freezer *freezer = cset ? css_freezer(cset->subsys[freezer_cgrp_id]) : nullptr;
    bool ret = freezer && (READ_ONCE(freezer->state) & CGROUP_FREEZING);
    rcu_read_unlock();
    return ret;
}

constinit struct cgroup_subsys freezer_cgrp_subsys = [] {
    struct cgroup_subsys ss = {};
    ss.css_alloc = freezer_css_alloc;
    ss.css_online = freezer_css_online;
    ss.css_offline = freezer_css_offline;
    ss.css_free = freezer_css_free;
    ss.attach = freezer_attach;
    ss.fork = freezer_fork;
    ss.base_cftypes = files;
    return ss;
}();

} // extern "C"

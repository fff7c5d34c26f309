// Control groups: the hierarchy core (css_sets and their hash, the links
// between css_sets and cgroups, css lifecycles), the "cgroup" filesystem
// and its hierarchies, the control files and task lists, and task
// migration.  Controllers reach it through their cgroup_subsys record,
// one per slot of `cgroup_subsys`.
//
// Teardown never runs in the caller of the last put: every stage after a
// kill is a work item on "cgroup_destroy", one at a time, so css_free and
// the hierarchy's end always run in process context under cgroup_mutex
// where they need it.
#include <tovix/cgroup.h>

#include "cgroup_internal.h"

#include <tovix/cred.h>
#include <tovix/delayacct.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/kmod.h>
#include <tovix/kobject.h>
#include <tovix/kstrtox.h>
#include <tovix/kthread.h>
#include <tovix/mount.h>
#include <tovix/not_built.h>
#include <tovix/pid.h>
#include <tovix/pid_namespace.h>
#include <tovix/printk.h>
#include <tovix/proc_fs.h>
#include <tovix/sched_task.h>
#include <tovix/seq_file.h>
#include <tovix/slab.h>
#include <tovix/sort.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/timer.h>
#include <tovix/vmalloc.h>
#include <tovix/vsprintf.h>
#include <uapi/tovix/taskstats.h>

constexpr unsigned long CGROUP_SUPER_MAGIC = 0x27E0EB;
constexpr int CSS_SET_HASH_BITS = 7;
constexpr unsigned long CGROUP_PIDLIST_DESTROY_DELAY = HZ; // 1 second
constexpr size_t CGROUP_FILE_NAME_MAX = 32 + MAX_CFTYPE_NAME + 2; // "controller.file"

extern "C" {

// The controllers' records, defined in their own files.
extern struct cgroup_subsys cpuset_cgrp_subsys;
extern struct cgroup_subsys cpu_cgrp_subsys;
extern struct cgroup_subsys cpuacct_cgrp_subsys;
extern struct cgroup_subsys memory_cgrp_subsys;
extern struct cgroup_subsys devices_cgrp_subsys;
extern struct cgroup_subsys freezer_cgrp_subsys;
extern struct cgroup_subsys net_cls_cgrp_subsys;
extern struct cgroup_subsys blkio_cgrp_subsys;
extern struct cgroup_subsys perf_event_cgrp_subsys;
extern struct cgroup_subsys net_prio_cgrp_subsys;

// The ten slots in table order.
struct cgroup_subsys *cgroup_subsys[CGROUP_SUBSYS_COUNT] = {
    &cpuset_cgrp_subsys,    &cpu_cgrp_subsys,       &cpuacct_cgrp_subsys,    &memory_cgrp_subsys,
    &devices_cgrp_subsys,   &freezer_cgrp_subsys,   &net_cls_cgrp_subsys,    &blkio_cgrp_subsys,
    &perf_event_cgrp_subsys, &net_prio_cgrp_subsys,
};
const char *const cgroup_subsys_name[CGROUP_SUBSYS_COUNT] = {
    "cpuset", "cpu", "cpuacct", "memory", "devices", "freezer", "net_cls", "blkio", "perf_event", "net_prio",
};

DEFINE_MUTEX(cgroup_mutex);
struct rw_semaphore css_set_rwsem = __RWSEM_INITIALIZER(css_set_rwsem);
struct css_set init_css_set;
struct cgroup_root cgrp_dfl_root;

} // extern "C"

void cgroup_pidlist_destroy_all(struct cgroup *cgrp);
void cgroup_destroy_root(struct cgroup_root *root);

namespace {

DEFINE_SPINLOCK(cgroup_idr_lock);
DEFINE_SPINLOCK(release_agent_path_lock);
DEFINE_SPINLOCK(release_list_lock);
LIST_HEAD(release_list);
LIST_HEAD(cgroup_roots);
int cgroup_root_count;
struct idr cgroup_hierarchy_idr;
bool cgrp_dfl_root_visible;
bool use_task_css_set_links;
int need_forkexit_callback;
u64 css_serial_nr_next = 1;
struct hlist_head css_set_table[1 << CSS_SET_HASH_BITS];
int css_set_count;
struct workqueue_struct *cgroup_destroy_wq;
struct workqueue_struct *cgroup_pidlist_destroy_wq;
extern struct file_system_type cgroup_fs_type;
struct kobject *cgroup_kobj;
void cgroup_release_agent(struct work_struct *work);
DECLARE_WORK(release_agent_work, cgroup_release_agent);

extern struct kernfs_syscall_ops cgroup_kf_syscall_ops;

#define for_each_subsys(ss, i) \
    for ((i) = 0; (i) < CGROUP_SUBSYS_COUNT && ((ss) = cgroup_subsys[(i)], true); (i)++)

// The controllers of `mask`, in id order.
#define for_each_subsys_which(ss, i, mask) \
    for_each_subsys (ss, i)                \
        if (!((mask) & (1U << (i)))) {     \
        } else

// ---- small accessors

// The mount or write restarts as if it had never been called once the
// caller returns: nothing is pending but the mark that makes it look.
long restart_syscall(void)
{
    set_tsk_thread_flag(current, TIF_SIGPENDING);
    return -ERESTARTNOINTR;
}

struct cgroup *cgroup_parent(struct cgroup *cgrp)
{
    struct cgroup_subsys_state *parent = cgrp->self.parent;
    return parent ? container_of(parent, struct cgroup, self) : nullptr;
}

bool cgroup_is_dead(const struct cgroup *cgrp) { return !(cgrp->self.flags & CSS_ONLINE); }
bool cgroup_on_dfl(const struct cgroup *cgrp) { return cgrp->root == &cgrp_dfl_root; }
bool cgroup_sane_behavior(const struct cgroup *cgrp) { return cgrp->root->flags & CGRP_ROOT_SANE_BEHAVIOR; }
bool notify_on_release(const struct cgroup *cgrp) { return test_bit(CGRP_NOTIFY_ON_RELEASE, &cgrp->flags); }

void cgroup_get(struct cgroup *cgrp) { css_get(&cgrp->self); }
void cgroup_put(struct cgroup *cgrp) { css_put(&cgrp->self); }
bool cgroup_tryget(struct cgroup *cgrp) { return css_tryget(&cgrp->self); }

// The css of `ss` published in `cgrp`; the caller holds RCU or cgroup_mutex.
struct cgroup_subsys_state *cgroup_css(struct cgroup *cgrp, struct cgroup_subsys *ss)
{
    if (ss)
        return rcu_dereference(cgrp->subsys[ss->id]);
    return &cgrp->self;
}

// Where `ss` lives for `cgrp`: on the default hierarchy a cgroup whose
// parent did not enable the controller shares its nearest enabled
// ancestor's css.
struct cgroup_subsys_state *cgroup_e_css(struct cgroup *cgrp, struct cgroup_subsys *ss)
{
    if (!(cgrp->root->subsys_mask & (1U << ss->id)))
        return nullptr;
    while (cgroup_parent(cgrp) && !(cgroup_parent(cgrp)->child_subsys_mask & (1U << ss->id)))
        cgrp = cgroup_parent(cgrp);
    return cgroup_css(cgrp, ss);
}

// A task's cgroup in `root`; css_set_rwsem or cgroup_mutex held.
struct cgroup *task_cgroup_from_root(struct task_struct *task, struct cgroup_root *root)
{
    struct css_set *cset = task_css_set(task);
    if (cset == &init_css_set)
        return &root->cgrp;
    struct cgrp_cset_link *link;
    list_for_each_entry (link, &cset->cgrp_links, cgrp_link)
        if (link->cgrp->root == root)
            return link->cgrp;
    BUG();
    return nullptr;
}

char *cgroup_path(struct cgroup *cgrp, char *buf, size_t buflen)
{
    return kernfs_path(cgrp->kn, buf, buflen);
}

} // namespace

// ---- css references

extern "C" {

void css_get(struct cgroup_subsys_state *css)
{
    if (!(css->flags & CSS_NO_REF))
        percpu_ref_get(&css->refcnt);
}

void css_put(struct cgroup_subsys_state *css)
{
    if (!(css->flags & CSS_NO_REF))
        percpu_ref_put(&css->refcnt);
}

bool css_tryget(struct cgroup_subsys_state *css)
{
    if (!(css->flags & CSS_NO_REF))
        return percpu_ref_tryget(&css->refcnt);
    return true;
}

bool css_tryget_online(struct cgroup_subsys_state *css)
{
    if (!(css->flags & CSS_NO_REF))
        return percpu_ref_tryget_live(&css->refcnt);
    return true;
}

} // extern "C"

// ---- css_sets, their hash and their links

namespace {

struct hlist_head *css_set_bucket(struct cgroup_subsys_state *const *css)
{
    return &css_set_table[css_set_hash(reinterpret_cast<const void *const *>(css), CGROUP_SUBSYS_COUNT)];
}

int allocate_cgrp_cset_links(int count, struct list_head *tmp_links)
{
    INIT_LIST_HEAD(tmp_links);
    for (int i = 0; i < count; i++) {
        auto *link = static_cast<struct cgrp_cset_link *>(kzalloc(sizeof(struct cgrp_cset_link), GFP_KERNEL_CTX));
        if (!link) {
            struct cgrp_cset_link *l, *n;
            list_for_each_entry_safe (l, n, tmp_links, cset_link) {
                list_del(&l->cset_link);
                kfree(l);
            }
            return -ENOMEM;
        }
        list_add(&link->cset_link, tmp_links);
    }
    return 0;
}

void free_cgrp_cset_links(struct list_head *links_to_free)
{
    struct cgrp_cset_link *link, *n;
    list_for_each_entry_safe (link, n, links_to_free, cset_link) {
        list_del(&link->cset_link);
        kfree(link);
    }
}

void check_for_release(struct cgroup *cgrp);

// Counts `cgrp` (and, while the count crosses zero, its ancestors) as
// gaining or losing a populated css_set or child.  css_set_rwsem held for
// writing.
void cgroup_update_populated(struct cgroup *cgrp, bool populated)
{
    do {
        bool trigger;
        if (populated)
            trigger = !cgrp->populated_cnt++;
        else
            trigger = !--cgrp->populated_cnt;
        if (!trigger)
            break;
        if (cgrp->populated_kn)
            kernfs_notify(cgrp->populated_kn);
        cgrp = cgroup_parent(cgrp);
    } while (cgrp);
}

void link_css_set(struct list_head *tmp_links, struct css_set *cset, struct cgroup *cgrp)
{
    BUG_ON(list_empty(tmp_links));
    struct cgrp_cset_link *link = list_first_entry(tmp_links, struct cgrp_cset_link, cset_link);
    if (cgroup_on_dfl(cgrp))
        cset->dfl_cgrp = cgrp;
    link->cset = cset;
    link->cgrp = cgrp;
    if (list_empty(&cgrp->cset_links))
        cgroup_update_populated(cgrp, true);
    list_move(&link->cset_link, &cgrp->cset_links);
    list_add_tail(&link->cgrp_link, &cset->cgrp_links);
}

void free_css_set_rcu(struct callback_head *head)
{
    kfree(container_of(head, struct css_set, callback_head));
}

void put_css_set_locked(struct css_set *cset, bool taskexit)
{
    if (!atomic_dec_and_test(&cset->refcount))
        return;
    for (int ssid = 0; ssid < CGROUP_SUBSYS_COUNT; ssid++)
        list_del(&cset->e_cset_node[ssid]);
    hlist_del(&cset->hlist);
    css_set_count--;

    struct cgrp_cset_link *link, *tmp;
    list_for_each_entry_safe (link, tmp, &cset->cgrp_links, cgrp_link) {
        struct cgroup *cgrp = link->cgrp;
        list_del(&link->cset_link);
        list_del(&link->cgrp_link);
        if (list_empty(&cgrp->cset_links)) {
            cgroup_update_populated(cgrp, false);
            if (notify_on_release(cgrp)) {
                if (taskexit)
                    set_bit(CGRP_RELEASABLE, &cgrp->flags);
                check_for_release(cgrp);
            }
        }
        kfree(link);
    }
    call_rcu(&cset->callback_head, free_css_set_rcu);
}

// Drops a css_set reference; the semaphore only when it may be the last.
void put_css_set(struct css_set *cset, bool taskexit)
{
    if (atomic_add_unless(&cset->refcount, -1, 1))
        return;
    down_write(&css_set_rwsem);
    put_css_set_locked(cset, taskexit);
    up_write(&css_set_rwsem);
}

void get_css_set(struct css_set *cset) { atomic_inc(&cset->refcount); }

// Whether `cset` is `old_cset` moved into `new_cgrp`: same css's (the
// caller compared those) and, hierarchy by hierarchy, the same cgroups.
bool compare_css_sets(struct css_set *cset, struct css_set *old_cset, struct cgroup *new_cgrp,
                      struct cgroup_subsys_state *const *tmpl)
{
    if (memcmp(tmpl, cset->subsys, sizeof(cset->subsys)))
        return false;
    struct list_head *l1 = &cset->cgrp_links, *l2 = &old_cset->cgrp_links;
    for (;;) {
        l1 = l1->next;
        l2 = l2->next;
        if (l1 == &cset->cgrp_links) {
            BUG_ON(l2 != &old_cset->cgrp_links);
            break;
        }
        BUG_ON(l2 == &old_cset->cgrp_links);
        struct cgroup *c1 = list_entry(l1, struct cgrp_cset_link, cgrp_link)->cgrp;
        struct cgroup *c2 = list_entry(l2, struct cgrp_cset_link, cgrp_link)->cgrp;
        BUG_ON(c1->root != c2->root);
        if (c1->root == new_cgrp->root) {
            if (c1 != new_cgrp)
                return false;
        } else if (c1 != c2) {
            return false;
        }
    }
    return true;
}

void init_css_set_lists(struct css_set *cset)
{
    INIT_LIST_HEAD(&cset->tasks);
    INIT_LIST_HEAD(&cset->mg_tasks);
    INIT_LIST_HEAD(&cset->cgrp_links);
    INIT_LIST_HEAD(&cset->mg_preload_node);
    INIT_LIST_HEAD(&cset->mg_node);
    INIT_HLIST_NODE(&cset->hlist);
    for (auto &n : cset->e_cset_node)
        INIT_LIST_HEAD(&n);
}

// The css_set `old_cset`'s tasks use once moved into `cgrp`, with a
// reference: an existing one or a new one.  cgroup_mutex held.
struct css_set *find_css_set(struct css_set *old_cset, struct cgroup *cgrp)
{
    struct cgroup_subsys_state *tmpl[CGROUP_SUBSYS_COUNT] = {};
    struct cgroup_root *root = cgrp->root;
    struct cgroup_subsys *ss;
    int i;
    for_each_subsys (ss, i) {
        if (root->subsys_mask & (1U << i))
            tmpl[i] = cgroup_e_css(cgrp, ss);
        else
            tmpl[i] = old_cset->subsys[i];
    }

    down_read(&css_set_rwsem);
    struct css_set *cset;
    hlist_for_each_entry (cset, css_set_bucket(tmpl), hlist) {
        if (compare_css_sets(cset, old_cset, cgrp, tmpl)) {
            get_css_set(cset);
            up_read(&css_set_rwsem);
            return cset;
        }
    }
    up_read(&css_set_rwsem);

    cset = static_cast<struct css_set *>(kzalloc(sizeof(*cset), GFP_KERNEL_CTX));
    if (!cset)
        return nullptr;
    struct list_head tmp_links;
    if (allocate_cgrp_cset_links(cgroup_root_count, &tmp_links) < 0) {
        kfree(cset);
        return nullptr;
    }
    atomic_set(&cset->refcount, 1);
    init_css_set_lists(cset);
    memcpy(cset->subsys, tmpl, sizeof(cset->subsys));

    down_write(&css_set_rwsem);
    struct cgrp_cset_link *link;
    list_for_each_entry (link, &old_cset->cgrp_links, cgrp_link) {
        struct cgroup *c = link->cgrp;
        if (c->root == cgrp->root)
            c = cgrp;
        link_css_set(&tmp_links, cset, c);
    }
    BUG_ON(!list_empty(&tmp_links));
    css_set_count++;
    hlist_add_head(&cset->hlist, css_set_bucket(cset->subsys));
    for_each_subsys (ss, i) {
        struct cgroup_subsys_state *css = cset->subsys[i];
        list_add_tail(&cset->e_cset_node[i], &css->cgroup->e_csets[i]);
    }
    up_write(&css_set_rwsem);
    return cset;
}

} // namespace

// ---- walks

extern "C" {

struct cgroup_subsys_state *css_next_child(struct cgroup_subsys_state *pos, struct cgroup_subsys_state *parent)
{
    struct cgroup_subsys_state *next;
    if (!pos) {
        next = list_entry_rcu(parent->children.next, struct cgroup_subsys_state, sibling);
    } else if (likely(!(pos->flags & CSS_RELEASED))) {
        next = list_entry_rcu(pos->sibling.next, struct cgroup_subsys_state, sibling);
    } else {
        // `pos` may have left the list: children are in serial order, so
        // the first one born after it is where the walk goes on.
        list_for_each_entry_rcu (next, &parent->children, sibling)
            if (next->serial_nr > pos->serial_nr)
                break;
    }
    if (&next->sibling != &parent->children)
        return next;
    return nullptr;
}

struct cgroup_subsys_state *css_next_descendant_pre(struct cgroup_subsys_state *pos,
                                                    struct cgroup_subsys_state *root)
{
    if (!pos)
        return root;
    struct cgroup_subsys_state *next = css_next_child(nullptr, pos);
    if (next)
        return next;
    while (pos != root) {
        next = css_next_child(pos, pos->parent);
        if (next)
            return next;
        pos = pos->parent;
    }
    return nullptr;
}

struct cgroup_subsys_state *css_rightmost_descendant(struct cgroup_subsys_state *pos)
{
    struct cgroup_subsys_state *last;
    do {
        last = pos;
        pos = nullptr;
        for (struct cgroup_subsys_state *tmp = css_next_child(nullptr, last); tmp; tmp = css_next_child(tmp, last))
            pos = tmp;
    } while (pos);
    return last;
}

} // extern "C"

namespace {

struct cgroup_subsys_state *css_leftmost_descendant(struct cgroup_subsys_state *pos)
{
    struct cgroup_subsys_state *last;
    do {
        last = pos;
        pos = css_next_child(nullptr, pos);
    } while (pos);
    return last;
}

} // namespace

extern "C" {

struct cgroup_subsys_state *css_next_descendant_post(struct cgroup_subsys_state *pos,
                                                     struct cgroup_subsys_state *root)
{
    if (!pos)
        return css_leftmost_descendant(root);
    if (pos == root)
        return nullptr;
    struct cgroup_subsys_state *next = css_next_child(pos, pos->parent);
    if (next)
        return css_leftmost_descendant(next);
    return pos->parent;
}

bool css_has_online_children(struct cgroup_subsys_state *css)
{
    bool ret = false;
    rcu_read_lock();
    for (struct cgroup_subsys_state *child = css_next_child(nullptr, css); child;
         child = css_next_child(child, css)) {
        if (child->flags & CSS_ONLINE) {
            ret = true;
            break;
        }
    }
    rcu_read_unlock();
    return ret;
}

bool cgroup_is_descendant(struct cgroup *cgrp, struct cgroup *ancestor)
{
    while (cgrp) {
        if (cgrp == ancestor)
            return true;
        cgrp = cgroup_parent(cgrp);
    }
    return false;
}

} // extern "C"

#define css_for_each_child(pos, parent) \
    for ((pos) = css_next_child(nullptr, (parent)); (pos); (pos) = css_next_child((pos), (parent)))
#define css_for_each_descendant_pre(pos, css) \
    for ((pos) = css_next_descendant_pre(nullptr, (css)); (pos); (pos) = css_next_descendant_pre((pos), (css)))
#define cgroup_for_each_live_child(child, cgrp)                                                  \
    for (struct cgroup_subsys_state *__c = css_next_child(nullptr, &(cgrp)->self); __c;         \
         __c = css_next_child(__c, &(cgrp)->self))                                              \
        if (((child) = container_of(__c, struct cgroup, self)), cgroup_is_dead(child)) {          \
        } else

// ---- the task walk

namespace {

// Moves to the next css_set with tasks.  css_set_rwsem held.
void css_advance_task_iter(struct css_task_iter *it)
{
    struct list_head *l = it->cset_pos;
    for (;;) {
        l = l->next;
        if (l == it->cset_head) {
            it->cset_pos = nullptr;
            return;
        }
        struct css_set *cset;
        if (it->ss)
            cset = reinterpret_cast<struct css_set *>(reinterpret_cast<char *>(l - it->ss->id) -
                                                      offsetof(struct css_set, e_cset_node));
        else
            cset = list_entry(l, struct cgrp_cset_link, cset_link)->cset;
        if (!list_empty(&cset->tasks) || !list_empty(&cset->mg_tasks)) {
            it->cset_pos = l;
            if (!list_empty(&cset->tasks))
                it->task_pos = cset->tasks.next;
            else
                it->task_pos = cset->mg_tasks.next;
            it->tasks_head = &cset->tasks;
            it->mg_tasks_head = &cset->mg_tasks;
            return;
        }
    }
}

} // namespace

extern "C" {

void css_task_iter_start(struct cgroup_subsys_state *css, struct css_task_iter *it)
{
    WARN_ON_ONCE(!use_task_css_set_links);
    down_read(&css_set_rwsem);
    it->ss = css->ss;
    if (it->ss)
        it->cset_pos = &css->cgroup->e_csets[css->ss->id];
    else
        it->cset_pos = &css->cgroup->cset_links;
    it->cset_head = it->cset_pos;
    css_advance_task_iter(it);
}

struct task_struct *css_task_iter_next(struct css_task_iter *it)
{
    if (!it->cset_pos)
        return nullptr;
    struct task_struct *res = list_entry(it->task_pos, struct task_struct, cg_list);
    struct list_head *l = it->task_pos->next;
    if (l == it->tasks_head)
        l = it->mg_tasks_head->next;
    if (l == it->mg_tasks_head)
        css_advance_task_iter(it);
    else
        it->task_pos = l;
    return res;
}

void css_task_iter_end(struct css_task_iter *) { up_read(&css_set_rwsem); }

} // extern "C"

// ---- control files

namespace {

void cgroup_kn_unlock(struct kernfs_node *kn);
struct cgroup *cgroup_kn_lock_live(struct kernfs_node *kn);

char *cgroup_file_name(struct cgroup *cgrp, const struct cftype *cft, char *buf)
{
    if (cft->ss && !(cft->flags & CFTYPE_NO_PREFIX) && !(cgrp->root->flags & CGRP_ROOT_NOPREFIX))
        snprintf(buf, CGROUP_FILE_NAME_MAX, "%s.%s", cft->ss->name, cft->name);
    else
        strlcpy(buf, cft->name, CGROUP_FILE_NAME_MAX);
    return buf;
}

umode_t cgroup_file_mode(const struct cftype *cft)
{
    if (cft->mode)
        return cft->mode;
    umode_t mode = 0;
    if (cft->read_u64 || cft->read_s64 || cft->seq_show)
        mode |= S_IRUGO;
    if (cft->write_u64 || cft->write_s64 || cft->write)
        mode |= S_IWUSR;
    return mode;
}

// Files and directories made by an unprivileged creator belong to it.
int cgroup_kn_set_ugid(struct kernfs_node *kn)
{
    if (uid_eq(current_fsuid(), GLOBAL_ROOT_UID) && gid_eq(current_fsgid(), GLOBAL_ROOT_GID))
        return 0;
    struct iattr iattr = {};
    iattr.ia_valid = IA_UID | IA_GID;
    iattr.ia_uid = current_fsuid();
    iattr.ia_gid = current_fsgid();
    return kernfs_setattr(kn, &iattr);
}

int cgroup_seqfile_show(struct seq_file *m, void *arg)
{
    auto *of = static_cast<struct kernfs_open_file *>(m->private_data);
    auto *cft = static_cast<struct cftype *>(of->kn->priv);
    struct cgroup_subsys_state *css = of_css(of);
    if (cft->seq_show)
        return cft->seq_show(m, arg);
    if (cft->read_u64)
        seq_printf(m, "%llu\n", (unsigned long long)cft->read_u64(css, cft));
    else if (cft->read_s64)
        seq_printf(m, "%lld\n", (long long)cft->read_s64(css, cft));
    else
        return -EINVAL;
    return 0;
}

void *cgroup_seqfile_start(struct seq_file *seq, loff_t *ppos)
{
    auto *of = static_cast<struct kernfs_open_file *>(seq->private_data);
    return static_cast<struct cftype *>(of->kn->priv)->seq_start(seq, ppos);
}

void *cgroup_seqfile_next(struct seq_file *seq, void *v, loff_t *ppos)
{
    auto *of = static_cast<struct kernfs_open_file *>(seq->private_data);
    return static_cast<struct cftype *>(of->kn->priv)->seq_next(seq, v, ppos);
}

void cgroup_seqfile_stop(struct seq_file *seq, void *v)
{
    auto *of = static_cast<struct kernfs_open_file *>(seq->private_data);
    static_cast<struct cftype *>(of->kn->priv)->seq_stop(seq, v);
}

ssize_t cgroup_file_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
    auto *cft = static_cast<struct cftype *>(of->kn->priv);
    if (cft->write)
        return cft->write(of, buf, nbytes, off);
    struct cgroup_subsys_state *css = of_css(of);
    int ret;
    if (cft->write_u64) {
        unsigned long long v;
        ret = kstrtoull(buf, 0, &v);
        if (!ret)
            ret = cft->write_u64(css, cft, v);
    } else if (cft->write_s64) {
        long long v;
        ret = kstrtoll(buf, 0, &v);
        if (!ret)
            ret = cft->write_s64(css, cft, v);
    } else {
        ret = -EINVAL;
    }
    return ret ?: (ssize_t)nbytes;
}

struct kernfs_ops cgroup_kf_ops = {
    .seq_show = cgroup_seqfile_show,
    .seq_start = cgroup_seqfile_start,
    .seq_next = cgroup_seqfile_next,
    .seq_stop = cgroup_seqfile_stop,
    .read = nullptr,
    .atomic_write_len = PAGE_SIZE,
    .write = cgroup_file_write,
    .mmap = nullptr,
};

struct kernfs_ops cgroup_kf_single_ops = {
    .seq_show = cgroup_seqfile_show,
    .seq_start = nullptr,
    .seq_next = nullptr,
    .seq_stop = nullptr,
    .read = nullptr,
    .atomic_write_len = PAGE_SIZE,
    .write = cgroup_file_write,
    .mmap = nullptr,
};

int cgroup_add_file(struct cgroup *cgrp, struct cftype *cft)
{
    char name[CGROUP_FILE_NAME_MAX];
    struct kernfs_node *kn = __kernfs_create_file(cgrp->kn, cgroup_file_name(cgrp, cft, name), cgroup_file_mode(cft),
                                                  0, cft->kf_ops, cft, nullptr, false);
    if (IS_ERR(kn))
        return (int)PTR_ERR(kn);
    int ret = cgroup_kn_set_ugid(kn);
    if (ret) {
        kernfs_remove(kn);
        return ret;
    }
    if (!cft->ss && !strcmp(cft->name, "cgroup.populated"))
        cgrp->populated_kn = kn;
    return 0;
}

int cgroup_addrm_files(struct cgroup *cgrp, struct cftype cfts[], bool is_add)
{
    for (struct cftype *cft = cfts; cft->name[0]; cft++) {
        if ((cft->flags & CFTYPE_ONLY_ON_DFL) && !cgroup_on_dfl(cgrp))
            continue;
        if ((cft->flags & CFTYPE_INSANE) && cgroup_sane_behavior(cgrp))
            continue;
        if ((cft->flags & CFTYPE_NOT_ON_ROOT) && !cgroup_parent(cgrp))
            continue;
        if ((cft->flags & CFTYPE_ONLY_ON_ROOT) && cgroup_parent(cgrp))
            continue;
        if (is_add) {
            int ret = cgroup_add_file(cgrp, cft);
            if (ret) {
                pr_warn("cgroup: %s: failed to add %s, err=%d\n", "cgroup_addrm_files", cft->name, ret);
                return ret;
            }
        } else {
            char name[CGROUP_FILE_NAME_MAX];
            kernfs_remove_by_name(cgrp->kn, cgroup_file_name(cgrp, cft, name));
        }
    }
    return 0;
}

void cgroup_clear_dir(struct cgroup *cgrp, unsigned int subsys_mask)
{
    struct cgroup_subsys *ss;
    int i;
    for_each_subsys_which (ss, i, subsys_mask) {
        struct cftype *cfts;
        list_for_each_entry (cfts, &ss->cfts, node)
            cgroup_addrm_files(cgrp, cfts, false);
    }
}

int cgroup_populate_dir(struct cgroup *cgrp, unsigned int subsys_mask)
{
    struct cgroup_subsys *ss;
    int i;
    for_each_subsys_which (ss, i, subsys_mask) {
        struct cftype *cfts;
        list_for_each_entry (cfts, &ss->cfts, node) {
            int ret = cgroup_addrm_files(cgrp, cfts, true);
            if (ret < 0) {
                cgroup_clear_dir(cgrp, subsys_mask);
                return ret;
            }
        }
    }
    return 0;
}

void cgroup_exit_cftypes(struct cftype *cfts)
{
    for (struct cftype *cft = cfts; cft->name[0]; cft++) {
        if (cft->kf_ops && cft->kf_ops != &cgroup_kf_ops && cft->kf_ops != &cgroup_kf_single_ops)
            kfree(cft->kf_ops);
        cft->kf_ops = nullptr;
        cft->ss = nullptr;
    }
}

int cgroup_init_cftypes(struct cgroup_subsys *ss, struct cftype *cfts)
{
    for (struct cftype *cft = cfts; cft->name[0]; cft++) {
        WARN_ON(cft->ss || cft->kf_ops);
        struct kernfs_ops *kf_ops = cft->seq_start ? &cgroup_kf_ops : &cgroup_kf_single_ops;
        if (cft->max_write_len && cft->max_write_len != PAGE_SIZE) {
            auto *copy = static_cast<struct kernfs_ops *>(kmemdup(kf_ops, sizeof(*kf_ops), GFP_KERNEL_CTX));
            if (!copy) {
                cgroup_exit_cftypes(cfts);
                return -ENOMEM;
            }
            copy->atomic_write_len = cft->max_write_len;
            kf_ops = copy;
        }
        cft->kf_ops = kf_ops;
        cft->ss = ss;
    }
    return 0;
}

int cgroup_apply_cftypes(struct cftype *cfts, bool is_add)
{
    struct cgroup_subsys *ss = cfts[0].ss;
    struct cgroup_subsys_state *root = &ss->root->cgrp.self, *css;
    int ret = 0;
    css_for_each_descendant_pre(css, cgroup_css(&ss->root->cgrp, ss))
    {
        struct cgroup *cgrp = css->cgroup;
        if (cgroup_is_dead(cgrp))
            continue;
        ret = cgroup_addrm_files(cgrp, cfts, is_add);
        if (ret)
            break;
    }
    if (is_add && !ret)
        kernfs_activate(root->cgroup->kn);
    return ret;
}

int cgroup_rm_cftypes_locked(struct cftype *cfts)
{
    if (!cfts || !cfts[0].ss)
        return -ENOENT;
    list_del(&cfts->node);
    cgroup_apply_cftypes(cfts, false);
    cgroup_exit_cftypes(cfts);
    return 0;
}

} // namespace

extern "C" {

struct cgroup_subsys_state *of_css(struct kernfs_open_file *of)
{
    auto *cgrp = static_cast<struct cgroup *>(of->kn->parent->priv);
    auto *cft = static_cast<struct cftype *>(of->kn->priv);
    if (cft->ss)
        return rcu_dereference_raw(cgrp->subsys[cft->ss->id]);
    return &cgrp->self;
}

int cgroup_add_cftypes(struct cgroup_subsys *ss, struct cftype *cfts)
{
    if (ss->disabled || !cfts || !cfts[0].name[0])
        return 0;
    int ret = cgroup_init_cftypes(ss, cfts);
    if (ret)
        return ret;
    mutex_lock(&cgroup_mutex);
    list_add_tail(&cfts->node, &ss->cfts);
    ret = cgroup_apply_cftypes(cfts, true);
    if (ret)
        cgroup_rm_cftypes_locked(cfts);
    mutex_unlock(&cgroup_mutex);
    return ret;
}

int cgroup_rm_cftypes(struct cftype *cfts)
{
    mutex_lock(&cgroup_mutex);
    int ret = cgroup_rm_cftypes_locked(cfts);
    mutex_unlock(&cgroup_mutex);
    return ret;
}

} // extern "C"

// ---- css lifecycle and cgroup teardown

namespace {

void css_free_work_fn(struct work_struct *work)
{
    auto *css = container_of(work, struct cgroup_subsys_state, destroy_work);
    struct cgroup *cgrp = css->cgroup;
    if (css->ss) {
        if (css->parent)
            css_put(css->parent);
        css->ss->css_free(css);
        cgroup_put(cgrp);
        return;
    }
    atomic_dec(&cgrp->root->nr_cgrps);
    cgroup_pidlist_destroy_all(cgrp);
    if (cgroup_parent(cgrp)) {
        cgroup_put(cgroup_parent(cgrp));
        kernfs_put(cgrp->kn);
        kfree(cgrp);
    } else {
        cgroup_destroy_root(cgrp->root);
    }
}

void css_free_rcu_fn(struct callback_head *head)
{
    auto *css = container_of(head, struct cgroup_subsys_state, callback_head);
    INIT_WORK(&css->destroy_work, css_free_work_fn);
    queue_work(cgroup_destroy_wq, &css->destroy_work);
}

void css_release_work_fn(struct work_struct *work)
{
    auto *css = container_of(work, struct cgroup_subsys_state, destroy_work);
    struct cgroup_subsys *ss = css->ss;
    struct cgroup *cgrp = css->cgroup;
    mutex_lock(&cgroup_mutex);
    css->flags |= CSS_RELEASED;
    list_del_rcu(&css->sibling);
    spin_lock_bh(&cgroup_idr_lock);
    if (ss) {
        idr_remove(&ss->css_idr, css->id);
    } else {
        idr_remove(&cgrp->root->cgroup_idr, cgrp->id);
        cgrp->id = -1;
    }
    spin_unlock_bh(&cgroup_idr_lock);
    if (!ss && cgrp->kn)
        WRITE_ONCE(cgrp->kn->priv, nullptr);
    mutex_unlock(&cgroup_mutex);
    call_rcu(&css->callback_head, css_free_rcu_fn);
}

void css_release(struct percpu_ref *ref)
{
    auto *css = container_of(ref, struct cgroup_subsys_state, refcnt);
    INIT_WORK(&css->destroy_work, css_release_work_fn);
    queue_work(cgroup_destroy_wq, &css->destroy_work);
}

void init_and_link_css(struct cgroup_subsys_state *css, struct cgroup_subsys *ss, struct cgroup *cgrp)
{
    cgroup_get(cgrp);
    memset(css, 0, sizeof(*css));
    css->cgroup = cgrp;
    css->ss = ss;
    INIT_LIST_HEAD(&css->sibling);
    INIT_LIST_HEAD(&css->children);
    css->serial_nr = css_serial_nr_next++;
    if (cgroup_parent(cgrp)) {
        css->parent = cgroup_css(cgroup_parent(cgrp), ss);
        css_get(css->parent);
    }
    BUG_ON(cgroup_css(cgrp, ss) && ss);
}

int online_css(struct cgroup_subsys_state *css)
{
    struct cgroup_subsys *ss = css->ss;
    int ret = 0;
    if (ss->css_online)
        ret = ss->css_online(css);
    if (!ret) {
        css->flags |= CSS_ONLINE;
        rcu_assign_pointer(css->cgroup->subsys[ss->id], css);
    }
    return ret;
}

void offline_css(struct cgroup_subsys_state *css)
{
    struct cgroup_subsys *ss = css->ss;
    if (!(css->flags & CSS_ONLINE))
        return;
    if (ss->css_offline)
        ss->css_offline(css);
    css->flags &= ~CSS_ONLINE;
    RCU_INIT_POINTER(css->cgroup->subsys[ss->id], nullptr);
    wake_up_all(&css->cgroup->offline_waitq);
}

int create_css(struct cgroup *cgrp, struct cgroup_subsys *ss)
{
    struct cgroup *parent = cgroup_parent(cgrp);
    struct cgroup_subsys_state *parent_css = cgroup_css(parent, ss);
    struct cgroup_subsys_state *css = ss->css_alloc(parent_css);
    if (IS_ERR(css))
        return (int)PTR_ERR(css);
    init_and_link_css(css, ss, cgrp);
    int err = percpu_ref_init(&css->refcnt, css_release);
    if (err)
        goto err_free_css;
    idr_preload(GFP_KERNEL_CTX);
    spin_lock_bh(&cgroup_idr_lock);
    err = idr_alloc(&ss->css_idr, nullptr, 2, 0, GFP_NOWAIT_CTX);
    spin_unlock_bh(&cgroup_idr_lock);
    idr_preload_end();
    if (err < 0)
        goto err_free_percpu_ref;
    css->id = err;

    {
        struct cftype *cfts;
        list_for_each_entry (cfts, &ss->cfts, node) {
            err = cgroup_addrm_files(cgrp, cfts, true);
            if (err) {
                cgroup_clear_dir(cgrp, 1U << ss->id);
                goto err_free_id;
            }
        }
    }

    list_add_tail_rcu(&css->sibling, &parent_css->children);
    spin_lock_bh(&cgroup_idr_lock);
    idr_replace(&ss->css_idr, css, css->id);
    spin_unlock_bh(&cgroup_idr_lock);

    err = online_css(css);
    if (err)
        goto err_list_del;

    if (ss->broken_hierarchy && !ss->warned_broken_hierarchy && cgroup_parent(parent)) {
        pr_warn("cgroup: %s (%d) created nested cgroup for controller \"%s\" which has incomplete hierarchy "
                "support. Nested cgroups may change behavior in the future.\n",
                current->comm, current->pid, ss->name);
        if (!strcmp(ss->name, "memory"))
            pr_warn("cgroup: \"memory\" requires setting use_hierarchy to 1 on the root\n");
        ss->warned_broken_hierarchy = true;
    }
    return 0;

err_list_del:
    list_del_rcu(&css->sibling);
    cgroup_clear_dir(cgrp, 1U << ss->id);
err_free_id:
    spin_lock_bh(&cgroup_idr_lock);
    idr_remove(&ss->css_idr, css->id);
    spin_unlock_bh(&cgroup_idr_lock);
err_free_percpu_ref:
    percpu_ref_cancel_init(&css->refcnt);
err_free_css:
    call_rcu(&css->callback_head, css_free_rcu_fn);
    return err;
}

void css_killed_work_fn(struct work_struct *work)
{
    auto *css = container_of(work, struct cgroup_subsys_state, destroy_work);
    mutex_lock(&cgroup_mutex);
    offline_css(css);
    mutex_unlock(&cgroup_mutex);
    css_put(css);
}

void css_killed_ref_fn(struct percpu_ref *ref)
{
    auto *css = container_of(ref, struct cgroup_subsys_state, refcnt);
    INIT_WORK(&css->destroy_work, css_killed_work_fn);
    queue_work(cgroup_destroy_wq, &css->destroy_work);
}

void kill_css(struct cgroup_subsys_state *css)
{
    cgroup_clear_dir(css->cgroup, 1U << css->ss->id);
    css_get(css);
    percpu_ref_kill_and_confirm(&css->refcnt, css_killed_ref_fn);
}

void cgroup_release_list_del(struct cgroup *cgrp)
{
    spin_lock(&release_list_lock);
    if (!list_empty(&cgrp->release_list))
        list_del_init(&cgrp->release_list);
    spin_unlock(&release_list_lock);
}

int cgroup_destroy_locked(struct cgroup *cgrp)
{
    down_read(&css_set_rwsem);
    bool empty = list_empty(&cgrp->cset_links);
    up_read(&css_set_rwsem);
    if (!empty)
        return -EBUSY;
    if (css_has_online_children(&cgrp->self))
        return -EBUSY;

    cgrp->self.flags &= ~CSS_ONLINE;
    struct cgroup_subsys *ss;
    int ssid;
    for_each_subsys (ss, ssid) {
        struct cgroup_subsys_state *css = cgroup_css(cgrp, ss);
        if (css)
            kill_css(css);
    }
    cgroup_release_list_del(cgrp);
    kernfs_remove(cgrp->kn);
    set_bit(CGRP_RELEASABLE, &cgroup_parent(cgrp)->flags);
    check_for_release(cgroup_parent(cgrp));
    percpu_ref_kill(&cgrp->self.refcnt);
    return 0;
}

} // namespace

// ---- task lists behind "tasks" and "cgroup.procs"

namespace {

enum cgroup_filetype {
    CGROUP_FILE_PROCS,
    CGROUP_FILE_TASKS,
};

struct cgroup_pidlist {
    struct {
        enum cgroup_filetype type;
        struct pid_namespace *ns;
    } key;
    int *list;
    int length;
    struct list_head links;
    struct cgroup *owner;
    struct delayed_work destroy_dwork;
};

void *pidlist_allocate(int count)
{
    size_t bytes = (size_t)count * sizeof(int);
    if (bytes > 8192)
        return vmalloc(bytes);
    return kmalloc(bytes ?: sizeof(int), GFP_KERNEL_CTX);
}

void pidlist_free(void *p)
{
    if (is_vmalloc_addr(p))
        vfree(p);
    else
        kfree(p);
}

void cgroup_pidlist_destroy_work_fn(struct work_struct *work)
{
    auto *dwork = container_of(work, struct delayed_work, work);
    auto *l = container_of(dwork, struct cgroup_pidlist, destroy_dwork);
    struct cgroup_pidlist *tofree = nullptr;
    mutex_lock(&l->owner->pidlist_mutex);
    // A read that started meanwhile pushed the work out again.
    if (!delayed_work_pending(dwork)) {
        list_del(&l->links);
        pidlist_free(l->list);
        put_pid_ns(l->key.ns);
        tofree = l;
    }
    mutex_unlock(&l->owner->pidlist_mutex);
    kfree(tofree);
}

int cmppid_plain(const void *a, const void *b)
{
    int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
    return x < y ? -1 : x > y;
}

int cmppid_fried(const void *a, const void *b)
{
    unsigned int x = cgroup_pid_fry((unsigned int)*static_cast<const int *>(a), true);
    unsigned int y = cgroup_pid_fry((unsigned int)*static_cast<const int *>(b), true);
    return x < y ? -1 : x > y;
}

int pidlist_uniq(int *list, int length)
{
    if (length <= 1)
        return length;
    int dest = 1;
    for (int src = 1; src < length; src++)
        if (list[src] != list[src - 1])
            list[dest++] = list[src];
    return dest;
}

struct cgroup_pidlist *cgroup_pidlist_find(struct cgroup *cgrp, enum cgroup_filetype type)
{
    struct pid_namespace *ns = task_active_pid_ns(current);
    struct cgroup_pidlist *l;
    list_for_each_entry (l, &cgrp->pidlists, links)
        if (l->key.type == type && l->key.ns == ns)
            return l;
    return nullptr;
}

struct cgroup_pidlist *cgroup_pidlist_find_create(struct cgroup *cgrp, enum cgroup_filetype type)
{
    struct cgroup_pidlist *l = cgroup_pidlist_find(cgrp, type);
    if (l)
        return l;
    l = static_cast<struct cgroup_pidlist *>(kzalloc(sizeof(*l), GFP_KERNEL_CTX));
    if (!l)
        return nullptr;
    INIT_DELAYED_WORK(&l->destroy_dwork, cgroup_pidlist_destroy_work_fn);
    l->key.type = type;
    l->key.ns = get_pid_ns(task_active_pid_ns(current));
    l->owner = cgrp;
    list_add(&l->links, &cgrp->pidlists);
    return l;
}

int pidlist_array_load(struct cgroup *cgrp, enum cgroup_filetype type, struct cgroup_pidlist **lp)
{
    int length = 0;
    {
        down_read(&css_set_rwsem);
        struct cgrp_cset_link *link;
        list_for_each_entry (link, &cgrp->cset_links, cset_link)
            length += atomic_read(&link->cset->refcount);
        up_read(&css_set_rwsem);
    }
    int *array = static_cast<int *>(pidlist_allocate(length));
    if (!array)
        return -ENOMEM;
    struct pid_namespace *ns = task_active_pid_ns(current);
    int n = 0;
    struct css_task_iter it;
    css_task_iter_start(&cgrp->self, &it);
    while (struct task_struct *tsk = css_task_iter_next(&it)) {
        if (unlikely(n == length))
            break;
        int pid = type == CGROUP_FILE_PROCS ? task_tgid_nr_ns(tsk, ns) : __task_pid_nr_ns(tsk, PIDTYPE_PID, ns);
        if (pid > 0)
            array[n++] = pid;
    }
    css_task_iter_end(&it);
    length = n;
    sort(array, (size_t)length, sizeof(int), cgroup_sane_behavior(cgrp) ? cmppid_fried : cmppid_plain, nullptr);
    if (type == CGROUP_FILE_PROCS)
        length = pidlist_uniq(array, length);

    struct cgroup_pidlist *l = cgroup_pidlist_find_create(cgrp, type);
    if (!l) {
        pidlist_free(array);
        return -ENOMEM;
    }
    pidlist_free(l->list);
    l->list = array;
    l->length = length;
    *lp = l;
    return 0;
}

unsigned int cgroup_pid_key(struct cgroup *cgrp, int pid) { return cgroup_pid_fry((unsigned int)pid, cgroup_sane_behavior(cgrp)); }

void *cgroup_pidlist_start(struct seq_file *s, loff_t *pos)
{
    auto *of = static_cast<struct kernfs_open_file *>(s->private_data);
    struct cgroup *cgrp = static_cast<struct cgroup *>(of->kn->parent->priv);
    auto type = (enum cgroup_filetype) static_cast<struct cftype *>(of->kn->priv)->private_;
    struct cgroup_pidlist *l = nullptr;

    mutex_lock(&cgrp->pidlist_mutex);
    if (of->priv)
        l = cgroup_pidlist_find(cgrp, type);
    if (!l) {
        int ret = pidlist_array_load(cgrp, type, &l);
        if (ret) {
            of->priv = nullptr;
            return ERR_PTR(ret);
        }
    }
    of->priv = l;

    int index = 0;
    unsigned int want = (unsigned int)*pos;
    if (want) {
        int end = l->length;
        while (index < end) {
            int mid = (index + end) / 2;
            unsigned int key = cgroup_pid_key(cgrp, l->list[mid]);
            if (key == want) {
                index = mid;
                break;
            } else if (key < want) {
                index = mid + 1;
            } else {
                end = mid;
            }
        }
    }
    if (index >= l->length)
        return nullptr;
    int *iter = l->list + index;
    *pos = cgroup_pid_key(cgrp, *iter);
    return iter;
}

void cgroup_pidlist_stop(struct seq_file *s, void *)
{
    auto *of = static_cast<struct kernfs_open_file *>(s->private_data);
    struct cgroup *cgrp = static_cast<struct cgroup *>(of->kn->parent->priv);
    auto *l = static_cast<struct cgroup_pidlist *>(of->priv);
    if (l)
        mod_delayed_work(cgroup_pidlist_destroy_wq, &l->destroy_dwork, CGROUP_PIDLIST_DESTROY_DELAY);
    mutex_unlock(&cgrp->pidlist_mutex);
}

void *cgroup_pidlist_next(struct seq_file *s, void *v, loff_t *pos)
{
    auto *of = static_cast<struct kernfs_open_file *>(s->private_data);
    struct cgroup *cgrp = static_cast<struct cgroup *>(of->kn->parent->priv);
    auto *l = static_cast<struct cgroup_pidlist *>(of->priv);
    int *p = static_cast<int *>(v);
    int *end = l->list + l->length;
    p++;
    if (p >= end)
        return nullptr;
    *pos = cgroup_pid_key(cgrp, *p);
    return p;
}

int cgroup_pidlist_show(struct seq_file *s, void *v)
{
    seq_printf(s, "%d\n", *static_cast<int *>(v));
    return 0;
}

} // namespace

// Every cached list of a cgroup that is being freed goes now.
void cgroup_pidlist_destroy_all(struct cgroup *cgrp)
{
    mutex_lock(&cgrp->pidlist_mutex);
    struct cgroup_pidlist *l, *n;
    list_for_each_entry_safe (l, n, &cgrp->pidlists, links)
        mod_delayed_work(cgroup_pidlist_destroy_wq, &l->destroy_dwork, 0);
    mutex_unlock(&cgrp->pidlist_mutex);
    flush_workqueue(cgroup_pidlist_destroy_wq);
    BUG_ON(!list_empty(&cgrp->pidlists));
}

// ---- release notification

namespace {

bool cgroup_is_releasable(const struct cgroup *cgrp)
{
    constexpr unsigned long bits = (1UL << CGRP_RELEASABLE) | (1UL << CGRP_NOTIFY_ON_RELEASE);
    return (cgrp->flags & bits) == bits;
}

void check_for_release(struct cgroup *cgrp)
{
    if (!cgroup_is_releasable(cgrp) || !list_empty(&cgrp->cset_links) || css_has_online_children(&cgrp->self))
        return;
    bool need_schedule = false;
    spin_lock(&release_list_lock);
    if (!cgroup_is_dead(cgrp) && list_empty(&cgrp->release_list)) {
        list_add(&cgrp->release_list, &release_list);
        need_schedule = true;
    }
    spin_unlock(&release_list_lock);
    if (need_schedule)
        schedule_work(&release_agent_work);
}

void cgroup_release_agent(struct work_struct *)
{
    mutex_lock(&cgroup_mutex);
    spin_lock(&release_list_lock);
    while (!list_empty(&release_list)) {
        struct cgroup *cgrp = list_entry(release_list.next, struct cgroup, release_list);
        list_del_init(&cgrp->release_list);
        spin_unlock(&release_list_lock);

        char *pathbuf = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL_CTX));
        char *agentbuf = static_cast<char *>(kmalloc(PATH_MAX_CGROUP, GFP_KERNEL_CTX));
        if (pathbuf && agentbuf) {
            char *path = cgroup_path(cgrp, pathbuf, PAGE_SIZE);
            spin_lock(&release_agent_path_lock);
            strlcpy(agentbuf, cgrp->root->release_agent_path, PATH_MAX_CGROUP);
            spin_unlock(&release_agent_path_lock);
            if (path && agentbuf[0]) {
                char *argv[3] = {agentbuf, path, nullptr};
                static char home[] = "HOME=/", pathenv[] = "PATH=/sbin:/bin:/usr/sbin:/usr/bin";
                char *envp[3] = {home, pathenv, nullptr};
                // The agent may itself touch cgroups: it starts unlocked.
                mutex_unlock(&cgroup_mutex);
                call_usermodehelper(argv[0], argv, envp, UMH_WAIT_EXEC);
                mutex_lock(&cgroup_mutex);
            }
        }
        kfree(pathbuf);
        kfree(agentbuf);
        spin_lock(&release_list_lock);
    }
    spin_unlock(&release_list_lock);
    mutex_unlock(&cgroup_mutex);
}

} // namespace

// ---- the core files

namespace {

ssize_t __cgroup_procs_write(struct kernfs_open_file *of, char *buf, size_t nbytes, bool threadgroup)
{
    int pid;
    if (kstrtoint(strim(buf), 0, &pid) || pid < 0)
        return -EINVAL;
    struct cgroup *cgrp = cgroup_kn_lock_live(of->kn);
    if (!cgrp)
        return -ENODEV;
    struct task_struct *tsk;
    int ret;
retry_find_task:
    rcu_read_lock();
    if (pid) {
        tsk = find_task_by_vpid(pid);
        if (!tsk) {
            rcu_read_unlock();
            ret = -ESRCH;
            goto out_unlock_cgroup;
        }
        const struct cred *cred = current_cred(), *tcred = __task_cred(tsk);
        if (!uid_eq(cred->euid, GLOBAL_ROOT_UID) && !uid_eq(cred->euid, tcred->uid) &&
            !uid_eq(cred->euid, tcred->suid)) {
            rcu_read_unlock();
            ret = -EACCES;
            goto out_unlock_cgroup;
        }
    } else {
        tsk = current;
    }
    if (threadgroup)
        tsk = tsk->group_leader;
    if (tsk == kthreadd_task || (tsk->flags & PF_NO_SETAFFINITY)) {
        rcu_read_unlock();
        ret = -EINVAL;
        goto out_unlock_cgroup;
    }
    get_task_struct(tsk);
    rcu_read_unlock();

    threadgroup_lock(tsk);
    if (threadgroup && !thread_group_leader(tsk)) {
        // An exec made another thread the leader meanwhile.
        threadgroup_unlock(tsk);
        put_task_struct(tsk);
        goto retry_find_task;
    }
    ret = cgroup_attach_task(cgrp, tsk, threadgroup);
    threadgroup_unlock(tsk);
    put_task_struct(tsk);
out_unlock_cgroup:
    cgroup_kn_unlock(of->kn);
    return ret ?: (ssize_t)nbytes;
}

ssize_t cgroup_tasks_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t)
{
    return __cgroup_procs_write(of, buf, nbytes, false);
}

ssize_t cgroup_procs_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t)
{
    return __cgroup_procs_write(of, buf, nbytes, true);
}

ssize_t cgroup_release_agent_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t)
{
    struct cgroup *cgrp = cgroup_kn_lock_live(of->kn);
    if (!cgrp)
        return -ENODEV;
    spin_lock(&release_agent_path_lock);
    strlcpy(cgrp->root->release_agent_path, strim(buf), sizeof(cgrp->root->release_agent_path));
    spin_unlock(&release_agent_path_lock);
    cgroup_kn_unlock(of->kn);
    return (ssize_t)nbytes;
}

int cgroup_release_agent_show(struct seq_file *seq, void *)
{
    auto *of = static_cast<struct kernfs_open_file *>(seq->private_data);
    struct cgroup *cgrp = of_css(of)->cgroup;
    spin_lock(&release_agent_path_lock);
    seq_puts(seq, cgrp->root->release_agent_path);
    spin_unlock(&release_agent_path_lock);
    seq_putc(seq, '\n');
    return 0;
}

int cgroup_sane_behavior_show(struct seq_file *seq, void *)
{
    auto *of = static_cast<struct kernfs_open_file *>(seq->private_data);
    seq_printf(seq, "%d\n", cgroup_sane_behavior(of_css(of)->cgroup));
    return 0;
}

u64 cgroup_read_notify_on_release(struct cgroup_subsys_state *css, struct cftype *)
{
    return notify_on_release(css->cgroup);
}

int cgroup_write_notify_on_release(struct cgroup_subsys_state *css, struct cftype *, u64 val)
{
    clear_bit(CGRP_RELEASABLE, &css->cgroup->flags);
    if (val)
        set_bit(CGRP_NOTIFY_ON_RELEASE, &css->cgroup->flags);
    else
        clear_bit(CGRP_NOTIFY_ON_RELEASE, &css->cgroup->flags);
    return 0;
}

u64 cgroup_clone_children_read(struct cgroup_subsys_state *css, struct cftype *)
{
    return test_bit(CGRP_CPUSET_CLONE_CHILDREN, &css->cgroup->flags);
}

int cgroup_clone_children_write(struct cgroup_subsys_state *css, struct cftype *, u64 val)
{
    if (val)
        set_bit(CGRP_CPUSET_CLONE_CHILDREN, &css->cgroup->flags);
    else
        clear_bit(CGRP_CPUSET_CLONE_CHILDREN, &css->cgroup->flags);
    return 0;
}

void cgroup_print_ss_mask(struct seq_file *seq, unsigned int ss_mask)
{
    struct cgroup_subsys *ss;
    int ssid;
    bool printed = false;
    for_each_subsys_which (ss, ssid, ss_mask) {
        if (printed)
            seq_putc(seq, ' ');
        seq_printf(seq, "%s", ss->name);
        printed = true;
    }
    if (printed)
        seq_putc(seq, '\n');
}

struct cgroup *seq_cgroup(struct seq_file *seq)
{
    return of_css(static_cast<struct kernfs_open_file *>(seq->private_data))->cgroup;
}

int cgroup_root_controllers_show(struct seq_file *seq, void *)
{
    cgroup_print_ss_mask(seq, seq_cgroup(seq)->root->subsys_mask);
    return 0;
}

int cgroup_controllers_show(struct seq_file *seq, void *)
{
    cgroup_print_ss_mask(seq, cgroup_parent(seq_cgroup(seq))->child_subsys_mask);
    return 0;
}

int cgroup_subtree_control_show(struct seq_file *seq, void *)
{
    cgroup_print_ss_mask(seq, seq_cgroup(seq)->child_subsys_mask);
    return 0;
}

int cgroup_populated_show(struct seq_file *seq, void *)
{
    seq_printf(seq, "%d\n", seq_cgroup(seq)->populated_cnt != 0);
    return 0;
}

void cgroup_update_dfl_csses_or_warn(struct cgroup *cgrp, int *ret);

ssize_t cgroup_subtree_control_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t)
{
    unsigned int enable = 0, disable = 0;
    struct cgroup_subsys *ss;
    int ssid;
    buf = strim(buf);
    char *tok;
    while ((tok = strsep(&buf, " ")) != nullptr) {
        if (tok[0] == '\0')
            continue;
        bool found = false;
        for_each_subsys (ss, ssid) {
            if (ss->disabled || strcmp(tok + 1, ss->name))
                continue;
            if (*tok == '+') {
                enable |= 1U << ssid;
                disable &= ~(1U << ssid);
            } else if (*tok == '-') {
                disable |= 1U << ssid;
                enable &= ~(1U << ssid);
            } else {
                return -EINVAL;
            }
            found = true;
            break;
        }
        if (!found)
            return -EINVAL;
    }

    struct cgroup *cgrp = cgroup_kn_lock_live(of->kn);
    if (!cgrp)
        return -ENODEV;
    int ret = 0;
    struct cgroup *child;
    for_each_subsys (ss, ssid) {
        if (enable & (1U << ssid)) {
            if (cgrp->child_subsys_mask & (1U << ssid)) {
                enable &= ~(1U << ssid);
                continue;
            }
            // An earlier instance still going offline in a child: wait
            // for it unlocked, then start over.
            cgroup_for_each_live_child(child, cgrp)
            {
                if (!cgroup_css(child, ss))
                    continue;
                wait_queue_t wait = {};
                wait.private_ = current;
                wait.func = autoremove_wake_function;
                INIT_LIST_HEAD(&wait.task_list);
                cgroup_get(child);
                prepare_to_wait(&child->offline_waitq, &wait, TASK_UNINTERRUPTIBLE);
                cgroup_kn_unlock(of->kn);
                schedule();
                finish_wait(&child->offline_waitq, &wait);
                cgroup_put(child);
                return restart_syscall();
            }
            if (!(cgrp_dfl_root.subsys_mask & (1U << ssid)) ||
                (cgroup_parent(cgrp) && !(cgroup_parent(cgrp)->child_subsys_mask & (1U << ssid)))) {
                ret = -ENOENT;
                goto out_unlock;
            }
        } else if (disable & (1U << ssid)) {
            if (!(cgrp->child_subsys_mask & (1U << ssid))) {
                disable &= ~(1U << ssid);
                continue;
            }
            cgroup_for_each_live_child(child, cgrp)
            {
                if (child->child_subsys_mask & (1U << ssid)) {
                    ret = -EBUSY;
                    goto out_unlock;
                }
            }
        }
    }
    if (!enable && !disable)
        goto out_unlock;
    if (enable && cgroup_parent(cgrp) && !list_empty(&cgrp->cset_links)) {
        ret = -EBUSY;
        goto out_unlock;
    }
    for_each_subsys_which (ss, ssid, enable) {
        cgroup_for_each_live_child(child, cgrp)
        {
            ret = create_css(child, ss);
            if (ret)
                goto err_undo_css;
        }
    }
    cgrp->child_subsys_mask |= enable;
    cgrp->child_subsys_mask &= ~disable;
    cgroup_update_dfl_csses_or_warn(cgrp, &ret);
    if (ret)
        goto err_undo_css;
    for_each_subsys_which (ss, ssid, disable) {
        cgroup_for_each_live_child(child, cgrp)
        {
            struct cgroup_subsys_state *css = cgroup_css(child, ss);
            if (css)
                kill_css(css);
        }
    }
    kernfs_activate(cgrp->kn);
    ret = 0;
out_unlock:
    cgroup_kn_unlock(of->kn);
    return ret ?: (ssize_t)nbytes;

err_undo_css:
    cgrp->child_subsys_mask &= ~enable;
    cgrp->child_subsys_mask |= disable;
    for_each_subsys_which (ss, ssid, enable) {
        cgroup_for_each_live_child(child, cgrp)
        {
            struct cgroup_subsys_state *css = cgroup_css(child, ss);
            if (css)
                kill_css(css);
        }
    }
    goto out_unlock;
}

constexpr struct cftype make_cft(const char *name, unsigned int flags)
{
    struct cftype c = {};
    for (size_t i = 0; name[i] && i < MAX_CFTYPE_NAME - 1; i++)
        c.name[i] = name[i];
    c.flags = flags;
    return c;
}

// "tasks" and "cgroup.procs": a task list to read, a move to write.
constexpr struct cftype make_pidlist_cft(const char *name, unsigned int flags, enum cgroup_filetype type,
                                         ssize_t (*write)(struct kernfs_open_file *, char *, size_t, loff_t))
{
    auto c = make_cft(name, flags);
    c.private_ = type;
    c.mode = S_IRUGO | S_IWUSR;
    c.seq_show = cgroup_pidlist_show;
    c.seq_start = cgroup_pidlist_start;
    c.seq_next = cgroup_pidlist_next;
    c.seq_stop = cgroup_pidlist_stop;
    c.write = write;
    return c;
}

constinit struct cftype cgroup_base_files[] = {
    make_pidlist_cft("cgroup.procs", 0, CGROUP_FILE_PROCS, cgroup_procs_write),
    [] {
        auto c = make_cft("cgroup.clone_children", CFTYPE_INSANE);
        c.read_u64 = cgroup_clone_children_read;
        c.write_u64 = cgroup_clone_children_write;
        return c;
    }(),
    [] {
        auto c = make_cft("cgroup.sane_behavior", CFTYPE_ONLY_ON_ROOT);
        c.seq_show = cgroup_sane_behavior_show;
        return c;
    }(),
    [] {
        auto c = make_cft("cgroup.controllers", CFTYPE_ONLY_ON_DFL | CFTYPE_ONLY_ON_ROOT);
        c.seq_show = cgroup_root_controllers_show;
        return c;
    }(),
    [] {
        auto c = make_cft("cgroup.controllers", CFTYPE_ONLY_ON_DFL | CFTYPE_NOT_ON_ROOT);
        c.seq_show = cgroup_controllers_show;
        return c;
    }(),
    [] {
        auto c = make_cft("cgroup.subtree_control", CFTYPE_ONLY_ON_DFL);
        c.seq_show = cgroup_subtree_control_show;
        c.write = cgroup_subtree_control_write;
        return c;
    }(),
    [] {
        auto c = make_cft("cgroup.populated", CFTYPE_ONLY_ON_DFL | CFTYPE_NOT_ON_ROOT);
        c.seq_show = cgroup_populated_show;
        return c;
    }(),
    make_pidlist_cft("tasks", CFTYPE_INSANE, CGROUP_FILE_TASKS, cgroup_tasks_write),
    [] {
        auto c = make_cft("notify_on_release", CFTYPE_INSANE);
        c.read_u64 = cgroup_read_notify_on_release;
        c.write_u64 = cgroup_write_notify_on_release;
        return c;
    }(),
    [] {
        auto c = make_cft("release_agent", CFTYPE_INSANE | CFTYPE_ONLY_ON_ROOT);
        c.seq_show = cgroup_release_agent_show;
        c.write = cgroup_release_agent_write;
        c.max_write_len = PATH_MAX_CGROUP - 1;
        return c;
    }(),
    {},
};

} // namespace

// ---- hierarchies and the filesystem

namespace {

struct cgroup *cgroup_kn_lock_live(struct kernfs_node *kn)
{
    struct cgroup *cgrp;
    if (kernfs_type(kn) == KERNFS_DIR)
        cgrp = static_cast<struct cgroup *>(kn->priv);
    else
        cgrp = static_cast<struct cgroup *>(kn->parent->priv);
    // The directory's node keeps no reference on the cgroup, and the
    // active protection must go before the mutex (removal waits on it
    // under the mutex): a reference keeps the cgroup meanwhile.
    if (!cgrp || !cgroup_tryget(cgrp))
        return nullptr;
    kernfs_break_active_protection(kn);
    mutex_lock(&cgroup_mutex);
    if (!cgroup_is_dead(cgrp))
        return cgrp;
    cgroup_kn_unlock(kn);
    return nullptr;
}

void cgroup_kn_unlock(struct kernfs_node *kn)
{
    struct cgroup *cgrp;
    if (kernfs_type(kn) == KERNFS_DIR)
        cgrp = static_cast<struct cgroup *>(kn->priv);
    else
        cgrp = static_cast<struct cgroup *>(kn->parent->priv);
    mutex_unlock(&cgroup_mutex);
    kernfs_unbreak_active_protection(kn);
    cgroup_put(cgrp);
}

void init_cgroup_housekeeping(struct cgroup *cgrp)
{
    INIT_LIST_HEAD(&cgrp->self.sibling);
    INIT_LIST_HEAD(&cgrp->self.children);
    INIT_LIST_HEAD(&cgrp->cset_links);
    INIT_LIST_HEAD(&cgrp->release_list);
    INIT_LIST_HEAD(&cgrp->pidlists);
    mutex_init(&cgrp->pidlist_mutex);
    cgrp->self.cgroup = cgrp;
    cgrp->self.flags |= CSS_ONLINE;
    for (auto &e : cgrp->e_csets)
        INIT_LIST_HEAD(&e);
    init_waitqueue_head(&cgrp->offline_waitq);
}

void init_cgroup_root(struct cgroup_root *root, const struct cgroup_sb_opts *opts)
{
    struct cgroup *cgrp = &root->cgrp;
    INIT_LIST_HEAD(&root->root_list);
    atomic_set(&root->nr_cgrps, 1);
    cgrp->root = root;
    init_cgroup_housekeeping(cgrp);
    idr_init(&root->cgroup_idr);
    root->flags = opts->flags;
    if (opts->release_agent)
        strlcpy(root->release_agent_path, opts->release_agent, PATH_MAX_CGROUP);
    if (opts->name)
        strlcpy(root->name, opts->name, MAX_CGROUP_ROOT_NAMELEN);
    if (opts->cpuset_clone_children)
        set_bit(CGRP_CPUSET_CLONE_CHILDREN, &root->cgrp.flags);
}

int rebind_subsystems(struct cgroup_root *dst_root, unsigned int ss_mask)
{
    struct cgroup_subsys *ss;
    int ssid;
    for_each_subsys_which (ss, ssid, ss_mask) {
        if (css_next_child(nullptr, cgroup_css(&ss->root->cgrp, ss)))
            return -EBUSY;
        if (ss->root != &cgrp_dfl_root && dst_root != &cgrp_dfl_root)
            return -EBUSY;
    }
    int ret = cgroup_populate_dir(&dst_root->cgrp, ss_mask);
    if (ret) {
        if (dst_root != &cgrp_dfl_root)
            return ret;
        if (cgrp_dfl_root_visible) {
            pr_warn("cgroup: failed to create files (%d) while rebinding 0x%x to default root\n", ret, ss_mask);
            pr_warn("cgroup: you may retry by moving them to a different hierarchy and unbinding\n");
        }
    }
    for_each_subsys_which (ss, ssid, ss_mask)
        cgroup_clear_dir(&ss->root->cgrp, 1U << ssid);

    for_each_subsys_which (ss, ssid, ss_mask) {
        struct cgroup_root *src_root = ss->root;
        struct cgroup_subsys_state *css = cgroup_css(&src_root->cgrp, ss);
        WARN_ON(!css || cgroup_css(&dst_root->cgrp, ss));
        RCU_INIT_POINTER(src_root->cgrp.subsys[ssid], nullptr);
        rcu_assign_pointer(dst_root->cgrp.subsys[ssid], css);
        ss->root = dst_root;
        css->cgroup = &dst_root->cgrp;

        down_write(&css_set_rwsem);
        struct css_set *cset, *n;
        unsigned int bkt;
        (void)bkt;
        for (auto &head : css_set_table) {
            struct hlist_node *tmp;
            hlist_for_each_entry_safe (cset, tmp, &head, hlist)
                list_move_tail(&cset->e_cset_node[ss->id], &dst_root->cgrp.e_csets[ss->id]);
        }
        (void)n;
        up_write(&css_set_rwsem);

        src_root->subsys_mask &= ~(1U << ssid);
        src_root->cgrp.child_subsys_mask &= ~(1U << ssid);
        dst_root->subsys_mask |= 1U << ssid;
        if (dst_root != &cgrp_dfl_root)
            dst_root->cgrp.child_subsys_mask |= 1U << ssid;
        if (ss->bind)
            ss->bind(css);
    }
    kernfs_activate(dst_root->cgrp.kn);
    return 0;
}

void cgroup_enable_task_cg_lists(void)
{
    down_write(&css_set_rwsem);
    if (use_task_css_set_links)
        goto out_unlock;
    use_task_css_set_links = true;
    read_lock(&tasklist_lock);
    {
        struct task_struct *g, *p;
        for_each_process (g) {
            for_each_thread (g->signal, p) {
                WARN_ON_ONCE(!list_empty(&p->cg_list) || task_css_set(p) != &init_css_set);
                // Under the siglock an exiting thread is seen as exiting:
                // cgroup_exit will not look for a link it never got.
                spin_lock_irq(&p->sighand->siglock);
                if (!(p->flags & PF_EXITING)) {
                    struct css_set *cset = task_css_set(p);
                    list_add(&p->cg_list, &cset->tasks);
                    get_css_set(cset);
                }
                spin_unlock_irq(&p->sighand->siglock);
            }
        }
    }
    read_unlock(&tasklist_lock);
out_unlock:
    up_write(&css_set_rwsem);
}

int cgroup_setup_root(struct cgroup_root *root, unsigned int ss_mask)
{
    struct list_head tmp_links;
    struct cgroup *root_cgrp = &root->cgrp;

    int ret = idr_alloc(&root->cgroup_idr, root_cgrp, 1, 2, GFP_NOWAIT_CTX);
    if (ret < 0)
        return ret;
    root_cgrp->id = ret;

    ret = percpu_ref_init(&root_cgrp->self.refcnt, css_release);
    if (ret)
        return ret;
    ret = allocate_cgrp_cset_links(css_set_count, &tmp_links);
    if (ret)
        goto cancel_ref;
    ret = idr_alloc_cyclic(&cgroup_hierarchy_idr, root, 0, 0, GFP_KERNEL_CTX);
    if (ret < 0)
        goto out;
    root->hierarchy_id = ret;

    root->kf_root = kernfs_create_root(&cgroup_kf_syscall_ops, KERNFS_ROOT_CREATE_DEACTIVATED, root_cgrp);
    if (IS_ERR(root->kf_root)) {
        ret = (int)PTR_ERR(root->kf_root);
        goto exit_root_id;
    }
    root_cgrp->kn = root->kf_root->kn;

    ret = cgroup_addrm_files(root_cgrp, cgroup_base_files, true);
    if (ret)
        goto destroy_root;
    ret = rebind_subsystems(root, ss_mask);
    if (ret)
        goto destroy_root;

    list_add(&root->root_list, &cgroup_roots);
    cgroup_root_count++;

    down_write(&css_set_rwsem);
    for (auto &head : css_set_table) {
        struct css_set *cset;
        hlist_for_each_entry (cset, &head, hlist)
            link_css_set(&tmp_links, cset, root_cgrp);
    }
    up_write(&css_set_rwsem);

    BUG_ON(!list_empty(&root_cgrp->self.children));
    BUG_ON(atomic_read(&root->nr_cgrps) != 1);
    kernfs_activate(root_cgrp->kn);
    ret = 0;
    goto out;

destroy_root:
    kernfs_destroy_root(root->kf_root);
    root->kf_root = nullptr;
exit_root_id:
    idr_remove(&cgroup_hierarchy_idr, root->hierarchy_id);
cancel_ref:
    percpu_ref_cancel_init(&root_cgrp->self.refcnt);
out:
    free_cgrp_cset_links(&tmp_links);
    return ret;
}

// A new hierarchy for `opts`, or NULL with the error in *err.
struct cgroup_root *cgroup_create_root(const struct cgroup_sb_opts *opts, int *err)
{
    auto *root = static_cast<struct cgroup_root *>(kzalloc(sizeof(struct cgroup_root), GFP_KERNEL_CTX));
    if (!root) {
        *err = -ENOMEM;
        return nullptr;
    }
    init_cgroup_root(root, opts);
    *err = cgroup_setup_root(root, opts->subsys_mask);
    if (*err) {
        idr_destroy(&root->cgroup_idr);
        kfree(root);
        return nullptr;
    }
    return root;
}

int parse_cgroupfs_options(char *data, struct cgroup_sb_opts *opts)
{
    unsigned int usable = 0;
    struct cgroup_subsys *ss;
    int i;
    for_each_subsys (ss, i)
        if (!ss->disabled)
            usable |= 1U << i;
    const struct cgroup_opt_table tbl = {cgroup_subsys_name, usable, cpuset_cgrp_id};
    enum cgroup_opt_note note;
    char empty[1] = "";
    int ret = cgroup_parse_opts(data ? data : empty, opts, &tbl, &note);
    if (opts->flags & CGRP_ROOT_SANE_BEHAVIOR)
        pr_warn("cgroup: sane_behavior: this is still under development and its behaviors will change, proceed "
                "at your own risk\n");
    if (note == CGROUP_OPT_SANE_FORBIDDEN)
        pr_err("cgroup: sane_behavior: noprefix, xattr, clone_children, release_agent and name are not "
               "allowed\n");
    return ret;
}

// The mount option data of an empty option string is NULL or "": both
// mean "no options".
struct dentry *cgroup_mount(struct file_system_type *fs_type, int flags, const char *, void *data)
{
    struct super_block *pinned_sb = nullptr;
    struct cgroup_root *root = nullptr;
    struct cgroup_sb_opts opts;
    struct dentry *dentry;
    bool new_sb;
    int ret;
    char *page = nullptr;

    if (!use_task_css_set_links)
        cgroup_enable_task_cg_lists();

    // The grammar cuts in place: work on a copy the mount call owns.
    if (data) {
        page = kstrndup(static_cast<const char *>(data), PAGE_SIZE - 1, GFP_KERNEL_CTX);
        if (!page)
            return static_cast<struct dentry *>(ERR_PTR(-ENOMEM));
    }

    mutex_lock(&cgroup_mutex);
    ret = parse_cgroupfs_options(page, &opts);
    if (ret)
        goto out_unlock;

    if (!opts.subsys_mask && !opts.none && !opts.name) {
        cgrp_dfl_root_visible = true;
        root = &cgrp_dfl_root;
        cgroup_get(&root->cgrp);
        ret = 0;
        goto out_unlock;
    }

    {
        struct cgroup_subsys *ss;
        int i;
        for_each_subsys_which (ss, i, opts.subsys_mask) {
            if (ss->root == &cgrp_dfl_root)
                continue;
            if (!percpu_ref_tryget_live(&ss->root->cgrp.self.refcnt)) {
                mutex_unlock(&cgroup_mutex);
                msleep(10);
                ret = restart_syscall();
                goto out_free;
            }
            cgroup_put(&ss->root->cgrp);
        }
    }

    list_for_each_entry (root, &cgroup_roots, root_list) {
        bool name_match = false;
        if (root == &cgrp_dfl_root)
            continue;
        if (opts.name) {
            if (strcmp(opts.name, root->name))
                continue;
            name_match = true;
        }
        if ((opts.subsys_mask || opts.none) && opts.subsys_mask != root->subsys_mask) {
            if (!name_match)
                continue;
            ret = -EBUSY;
            goto out_unlock;
        }
        if ((root->flags ^ opts.flags) & CGRP_ROOT_OPTION_MASK) {
            if ((root->flags | opts.flags) & CGRP_ROOT_SANE_BEHAVIOR) {
                pr_err("cgroup: sane_behavior: new mount options should match the existing superblock\n");
                ret = -EINVAL;
                goto out_unlock;
            }
            pr_warn("cgroup: new mount options do not match the existing superblock, will be ignored\n");
        }
        // An unmount may be killing this hierarchy: pin its superblock and
        // make sure the root is still live, or come back later.
        pinned_sb = kernfs_pin_sb(root->kf_root, nullptr);
        if (IS_ERR(pinned_sb) || !percpu_ref_tryget_live(&root->cgrp.self.refcnt)) {
            mutex_unlock(&cgroup_mutex);
            if (!IS_ERR_OR_NULL(pinned_sb))
                deactivate_super(pinned_sb);
            msleep(10);
            ret = restart_syscall();
            goto out_free;
        }
        ret = 0;
        goto out_unlock;
    }

    if (!opts.subsys_mask && !opts.none) {
        ret = -EINVAL;
        goto out_unlock;
    }
    root = cgroup_create_root(&opts, &ret);

out_unlock:
    mutex_unlock(&cgroup_mutex);
out_free:
    kfree(page);
    if (ret)
        return static_cast<struct dentry *>(ERR_PTR(ret));

    dentry = kernfs_mount(fs_type, flags, root->kf_root, CGROUP_SUPER_MAGIC, &new_sb);
    if (IS_ERR(dentry) || !new_sb)
        cgroup_put(&root->cgrp);
    if (pinned_sb) {
        WARN_ON(new_sb);
        deactivate_super(pinned_sb);
    }
    return dentry;
}

void cgroup_kill_sb(struct super_block *sb)
{
    struct kernfs_root *kf_root = kernfs_root_from_sb(sb);
    auto *root = container_of(static_cast<struct cgroup *>(kf_root->kn->priv), struct cgroup_root, cgrp);
    // A hierarchy with cgroups left, and the default one, outlive their
    // superblock: a later mount finds them again.
    if (root == &cgrp_dfl_root || css_has_online_children(&root->cgrp.self))
        cgroup_put(&root->cgrp);
    else
        percpu_ref_kill(&root->cgrp.self.refcnt);
    kernfs_kill_sb(sb);
}

int cgroup_remount(struct kernfs_root *kf_root, int *, char *data)
{
    auto *root = container_of(static_cast<struct cgroup *>(kf_root->kn->priv), struct cgroup_root, cgrp);
    struct cgroup_sb_opts opts;
    if (root->flags & CGRP_ROOT_SANE_BEHAVIOR) {
        pr_err("cgroup: sane_behavior: remount is not allowed\n");
        return -EINVAL;
    }
    mutex_lock(&cgroup_mutex);
    int ret = parse_cgroupfs_options(data, &opts);
    unsigned int added_mask, removed_mask;
    if (ret)
        goto out_unlock;
    if (opts.subsys_mask != root->subsys_mask || opts.release_agent)
        pr_warn("cgroup: option changes via remount are deprecated (pid=%d comm=%s)\n", current->tgid,
                current->comm);
    added_mask = opts.subsys_mask & ~root->subsys_mask;
    removed_mask = root->subsys_mask & ~opts.subsys_mask;
    if (((opts.flags ^ root->flags) & CGRP_ROOT_OPTION_MASK) || (opts.name && strcmp(opts.name, root->name))) {
        pr_err("cgroup: option or name mismatch, new: 0x%x \"%s\", old: 0x%x \"%s\"\n",
               opts.flags & CGRP_ROOT_OPTION_MASK, opts.name ?: "", root->flags & CGRP_ROOT_OPTION_MASK,
               root->name);
        ret = -EINVAL;
        goto out_unlock;
    }
    if (!list_empty(&root->cgrp.self.children)) {
        ret = -EBUSY;
        goto out_unlock;
    }
    ret = rebind_subsystems(root, added_mask);
    if (ret)
        goto out_unlock;
    rebind_subsystems(&cgrp_dfl_root, removed_mask);
    if (opts.release_agent) {
        spin_lock(&release_agent_path_lock);
        strlcpy(root->release_agent_path, opts.release_agent, sizeof(root->release_agent_path));
        spin_unlock(&release_agent_path_lock);
    }
out_unlock:
    mutex_unlock(&cgroup_mutex);
    return ret;
}

int cgroup_show_options(struct seq_file *seq, struct kernfs_root *kf_root)
{
    auto *root = container_of(static_cast<struct cgroup *>(kf_root->kn->priv), struct cgroup_root, cgrp);
    struct cgroup_subsys *ss;
    int ssid;
    for_each_subsys_which (ss, ssid, root->subsys_mask)
        seq_printf(seq, ",%s", ss->name);
    if (root->flags & CGRP_ROOT_SANE_BEHAVIOR)
        seq_puts(seq, ",sane_behavior");
    if (root->flags & CGRP_ROOT_NOPREFIX)
        seq_puts(seq, ",noprefix");
    if (root->flags & CGRP_ROOT_XATTR)
        seq_puts(seq, ",xattr");
    spin_lock(&release_agent_path_lock);
    if (root->release_agent_path[0])
        seq_printf(seq, ",release_agent=%s", root->release_agent_path);
    spin_unlock(&release_agent_path_lock);
    if (test_bit(CGRP_CPUSET_CLONE_CHILDREN, &root->cgrp.flags))
        seq_puts(seq, ",clone_children");
    if (root->name[0])
        seq_printf(seq, ",name=%s", root->name);
    return 0;
}

int cgroup_mkdir(struct kernfs_node *parent_kn, const char *name, umode_t mode)
{
    if (strchr(name, '\n'))
        return -EINVAL;
    struct cgroup *parent = cgroup_kn_lock_live(parent_kn);
    if (!parent)
        return -ENODEV;
    struct cgroup_root *root = parent->root;
    struct cgroup_subsys *ss;
    struct kernfs_node *kn;
    int ssid, ret;

    struct cgroup *cgrp = static_cast<struct cgroup *>(kzalloc(sizeof(*cgrp), GFP_KERNEL_CTX));
    if (!cgrp) {
        ret = -ENOMEM;
        goto out_unlock;
    }
    ret = percpu_ref_init(&cgrp->self.refcnt, css_release);
    if (ret)
        goto out_free_cgrp;
    idr_preload(GFP_KERNEL_CTX);
    spin_lock_bh(&cgroup_idr_lock);
    cgrp->id = idr_alloc(&root->cgroup_idr, nullptr, 2, 0, GFP_NOWAIT_CTX);
    spin_unlock_bh(&cgroup_idr_lock);
    idr_preload_end();
    if (cgrp->id < 0) {
        ret = -ENOMEM;
        goto out_cancel_ref;
    }

    init_cgroup_housekeeping(cgrp);
    cgrp->self.parent = &parent->self;
    cgrp->root = root;
    if (notify_on_release(parent))
        set_bit(CGRP_NOTIFY_ON_RELEASE, &cgrp->flags);
    if (test_bit(CGRP_CPUSET_CLONE_CHILDREN, &parent->flags))
        set_bit(CGRP_CPUSET_CLONE_CHILDREN, &cgrp->flags);

    kn = kernfs_create_dir(parent->kn, name, mode, cgrp);
    if (IS_ERR(kn)) {
        ret = (int)PTR_ERR(kn);
        goto out_free_id;
    }
    cgrp->kn = kn;
    kernfs_get(kn);

    cgrp->self.serial_nr = css_serial_nr_next++;
    list_add_tail_rcu(&cgrp->self.sibling, &cgroup_parent(cgrp)->self.children);
    atomic_inc(&root->nr_cgrps);
    cgroup_get(parent);
    spin_lock_bh(&cgroup_idr_lock);
    idr_replace(&root->cgroup_idr, cgrp, cgrp->id);
    spin_unlock_bh(&cgroup_idr_lock);

    ret = cgroup_kn_set_ugid(kn);
    if (ret)
        goto out_destroy;
    ret = cgroup_addrm_files(cgrp, cgroup_base_files, true);
    if (ret)
        goto out_destroy;
    for_each_subsys_which (ss, ssid, parent->child_subsys_mask) {
        ret = create_css(cgrp, ss);
        if (ret)
            goto out_destroy;
    }
    if (!cgroup_on_dfl(cgrp))
        cgrp->child_subsys_mask = parent->child_subsys_mask;
    kernfs_activate(kn);
    ret = 0;
    goto out_unlock;

out_free_id:
    spin_lock_bh(&cgroup_idr_lock);
    idr_remove(&root->cgroup_idr, cgrp->id);
    spin_unlock_bh(&cgroup_idr_lock);
out_cancel_ref:
    percpu_ref_cancel_init(&cgrp->self.refcnt);
out_free_cgrp:
    kfree(cgrp);
out_unlock:
    cgroup_kn_unlock(parent_kn);
    return ret;

out_destroy:
    cgroup_destroy_locked(cgrp);
    goto out_unlock;
}

int cgroup_rmdir(struct kernfs_node *kn)
{
    struct cgroup *cgrp = cgroup_kn_lock_live(kn);
    if (!cgrp)
        return 0;
    cgroup_get(cgrp); // the node's back pointer goes during teardown
    int ret = cgroup_destroy_locked(cgrp);
    cgroup_kn_unlock(kn);
    cgroup_put(cgrp);
    return ret;
}

int cgroup_rename(struct kernfs_node *kn, struct kernfs_node *new_parent, const char *new_name_str)
{
    auto *cgrp = static_cast<struct cgroup *>(kn->priv);
    if (kernfs_type(kn) != KERNFS_DIR)
        return -ENOTDIR;
    if (kn->parent != new_parent)
        return -EIO;
    if (cgroup_sane_behavior(cgrp))
        return -EPERM;
    kernfs_break_active_protection(new_parent);
    kernfs_break_active_protection(kn);
    mutex_lock(&cgroup_mutex);
    int ret = kernfs_rename(kn, new_parent, new_name_str);
    mutex_unlock(&cgroup_mutex);
    kernfs_unbreak_active_protection(kn);
    kernfs_unbreak_active_protection(new_parent);
    return ret;
}

struct kernfs_syscall_ops cgroup_kf_syscall_ops = {
    .remount_fs = cgroup_remount,
    .show_options = cgroup_show_options,
    .mkdir = cgroup_mkdir,
    .rmdir = cgroup_rmdir,
    .rename = cgroup_rename,
};

struct file_system_type cgroup_fs_type = {
    .name = "cgroup",
    .fs_flags = 0,
    .mount = cgroup_mount,
    .kill_sb = cgroup_kill_sb,
    .owner = nullptr,
    .next = nullptr,
    .fs_supers = {},
};

} // namespace

// Run by the free stage of a hierarchy's root cgroup.
void cgroup_destroy_root(struct cgroup_root *root)
{
    struct cgroup *cgrp = &root->cgrp;
    mutex_lock(&cgroup_mutex);
    BUG_ON(atomic_read(&root->nr_cgrps));
    BUG_ON(!list_empty(&cgrp->self.children));
    rebind_subsystems(&cgrp_dfl_root, root->subsys_mask);

    down_write(&css_set_rwsem);
    struct cgrp_cset_link *link, *tmp;
    list_for_each_entry_safe (link, tmp, &cgrp->cset_links, cset_link) {
        list_del(&link->cset_link);
        list_del(&link->cgrp_link);
        kfree(link);
    }
    up_write(&css_set_rwsem);

    if (!list_empty(&root->root_list)) {
        list_del(&root->root_list);
        cgroup_root_count--;
    }
    idr_remove(&cgroup_hierarchy_idr, root->hierarchy_id);
    mutex_unlock(&cgroup_mutex);
    kernfs_destroy_root(root->kf_root);
    idr_destroy(&root->cgroup_idr);
    kfree(root);
}

// ---- task migration

namespace {

void cgroup_migrate_finish(struct list_head *preloaded_csets)
{
    down_write(&css_set_rwsem);
    struct css_set *cset, *tmp;
    list_for_each_entry_safe (cset, tmp, preloaded_csets, mg_preload_node) {
        cset->mg_src_cgrp = nullptr;
        cset->mg_dst_cset = nullptr;
        list_del_init(&cset->mg_preload_node);
        put_css_set_locked(cset, false);
    }
    up_write(&css_set_rwsem);
}

// css_set_rwsem held.
void cgroup_migrate_add_src(struct css_set *src_cset, struct cgroup *dst_cgrp, struct list_head *preloaded_csets)
{
    if (!list_empty(&src_cset->mg_preload_node))
        return;
    struct cgroup *src_cgrp = nullptr;
    struct cgrp_cset_link *link;
    list_for_each_entry (link, &src_cset->cgrp_links, cgrp_link)
        if (link->cgrp->root == dst_cgrp->root)
            src_cgrp = link->cgrp;
    WARN_ON(!src_cgrp);
    WARN_ON(src_cset->mg_src_cgrp || !list_empty(&src_cset->mg_tasks));
    src_cset->mg_src_cgrp = src_cgrp;
    get_css_set(src_cset);
    list_add(&src_cset->mg_preload_node, preloaded_csets);
}

int cgroup_migrate_prepare_dst(struct cgroup *dst_cgrp, struct list_head *preloaded_csets)
{
    LIST_HEAD(csets);
    struct css_set *src_cset, *tmp;
    // Tasks live only in leaves of the default hierarchy.
    if (dst_cgrp && cgroup_on_dfl(dst_cgrp) && cgroup_parent(dst_cgrp) && dst_cgrp->child_subsys_mask)
        return -EBUSY;
    list_for_each_entry_safe (src_cset, tmp, preloaded_csets, mg_preload_node) {
        struct css_set *dst_cset = find_css_set(src_cset, dst_cgrp ?: src_cset->dfl_cgrp);
        if (!dst_cset) {
            cgroup_migrate_finish(&csets);
            return -ENOMEM;
        }
        if (src_cset == dst_cset) {
            // Nothing would move: leave this one out.
            src_cset->mg_src_cgrp = nullptr;
            list_del_init(&src_cset->mg_preload_node);
            put_css_set(src_cset, false);
            put_css_set(dst_cset, false);
            continue;
        }
        src_cset->mg_dst_cset = dst_cset;
        if (list_empty(&dst_cset->mg_preload_node))
            list_add(&dst_cset->mg_preload_node, &csets);
        else
            put_css_set(dst_cset, false);
    }
    list_splice_tail(&csets, preloaded_csets);
    return 0;
}

int cgroup_migrate(struct cgroup *cgrp, struct task_struct *leader, bool threadgroup)
{
    struct cgroup_taskset tset;
    INIT_LIST_HEAD(&tset.src_csets);
    INIT_LIST_HEAD(&tset.dst_csets);
    tset.csets = &tset.src_csets;
    tset.cur_cset = nullptr;
    tset.cur_task = nullptr;
    struct cgroup_subsys_state *css, *failed_css = nullptr;
    struct css_set *cset, *tmp_cset;
    struct cgroup_subsys *ss;
    int i, ret;

    down_write(&css_set_rwsem);
    rcu_read_lock();
    {
        struct task_struct *task = leader;
        do {
            if (!(task->flags & PF_EXITING) && !list_empty(&task->cg_list)) {
                cset = task_css_set(task);
                if (cset->mg_src_cgrp) {
                    list_move_tail(&task->cg_list, &cset->mg_tasks);
                    if (list_empty(&cset->mg_node))
                        list_add_tail(&cset->mg_node, &tset.src_csets);
                    if (list_empty(&cset->mg_dst_cset->mg_node))
                        list_move_tail(&cset->mg_dst_cset->mg_node, &tset.dst_csets);
                }
            }
            if (!threadgroup)
                break;
            task = next_thread(task);
        } while (task != leader);
    }
    rcu_read_unlock();
    up_write(&css_set_rwsem);

    if (list_empty(&tset.src_csets))
        return 0;

    for_each_subsys (ss, i) {
        css = cgroup_e_css(cgrp, ss);
        if (!css || !ss->can_attach)
            continue;
        ret = ss->can_attach(css, &tset);
        if (ret) {
            failed_css = css;
            goto out_cancel_attach;
        }
    }

    down_write(&css_set_rwsem);
    list_for_each_entry (cset, &tset.src_csets, mg_node) {
        struct task_struct *task, *tmp_task;
        list_for_each_entry_safe (task, tmp_task, &cset->mg_tasks, cg_list) {
            struct css_set *old_cset = task_css_set(task), *new_cset = cset->mg_dst_cset;
            WARN_ON_ONCE(task->flags & PF_EXITING);
            get_css_set(new_cset);
            rcu_assign_pointer(task->cgroups, new_cset);
            list_move_tail(&task->cg_list, &new_cset->mg_tasks);
            set_bit(CGRP_RELEASABLE, &old_cset->mg_src_cgrp->flags);
            put_css_set_locked(old_cset, false);
        }
    }
    up_write(&css_set_rwsem);

    tset.csets = &tset.dst_csets;
    for_each_subsys (ss, i) {
        css = cgroup_e_css(cgrp, ss);
        if (css && ss->attach)
            ss->attach(css, &tset);
    }
    ret = 0;
    goto out_release_tset;

out_cancel_attach:
    for_each_subsys (ss, i) {
        css = cgroup_e_css(cgrp, ss);
        if (!css)
            continue;
        if (css == failed_css)
            break;
        if (ss->cancel_attach)
            ss->cancel_attach(css, &tset);
    }
out_release_tset:
    down_write(&css_set_rwsem);
    list_splice_init(&tset.dst_csets, &tset.src_csets);
    list_for_each_entry_safe (cset, tmp_cset, &tset.src_csets, mg_node) {
        list_splice_tail_init(&cset->mg_tasks, &cset->tasks);
        list_del_init(&cset->mg_node);
    }
    up_write(&css_set_rwsem);
    return ret;
}

// The default hierarchy's masks changed below `cgrp`: every task of the
// subtree moves to the css_set its new effective css's make.
int cgroup_update_dfl_csses(struct cgroup *cgrp)
{
    LIST_HEAD(preloaded_csets);
    struct cgroup_subsys_state *css;
    int ret;
    down_read(&css_set_rwsem);
    css_for_each_descendant_pre(css, &cgrp->self)
    {
        if (css == &cgrp->self)
            continue;
        struct cgrp_cset_link *link;
        list_for_each_entry (link, &css->cgroup->cset_links, cset_link)
            cgroup_migrate_add_src(link->cset, cgrp, &preloaded_csets);
    }
    up_read(&css_set_rwsem);

    ret = cgroup_migrate_prepare_dst(nullptr, &preloaded_csets);
    if (ret)
        goto out_finish;
    {
        struct css_set *src_cset;
        list_for_each_entry (src_cset, &preloaded_csets, mg_preload_node) {
            struct task_struct *last_task = nullptr;
            if (!src_cset->mg_src_cgrp)
                break;
            for (;;) {
                down_read(&css_set_rwsem);
                struct task_struct *task = list_first_entry_or_null(&src_cset->tasks, struct task_struct, cg_list);
                if (task) {
                    task = task->group_leader;
                    WARN_ON_ONCE(!task_css_set(task)->mg_src_cgrp);
                    get_task_struct(task);
                }
                up_read(&css_set_rwsem);
                if (!task)
                    break;
                if (task == last_task) {
                    pr_warn("cgroup: update_dfl_csses failed to make progress, aborting in inconsistent "
                            "state\n");
                    put_task_struct(task);
                    goto out_finish;
                }
                last_task = task;
                threadgroup_lock(task);
                if (!thread_group_leader(task)) {
                    threadgroup_unlock(task);
                    put_task_struct(task);
                    continue;
                }
                ret = cgroup_migrate(src_cset->dfl_cgrp, task, true);
                threadgroup_unlock(task);
                put_task_struct(task);
                if (WARN(ret, "cgroup: failed to update controllers for the default hierarchy (%d), further "
                              "operations may crash or hang\n",
                         ret))
                    goto out_finish;
            }
        }
    }
out_finish:
    cgroup_migrate_finish(&preloaded_csets);
    return ret;
}

void cgroup_update_dfl_csses_or_warn(struct cgroup *cgrp, int *ret) { *ret = cgroup_update_dfl_csses(cgrp); }

} // namespace

extern "C" {

struct task_struct *cgroup_taskset_first(struct cgroup_taskset *tset)
{
    tset->cur_cset = list_first_entry(tset->csets, struct css_set, mg_node);
    tset->cur_task = nullptr;
    return cgroup_taskset_next(tset);
}

struct task_struct *cgroup_taskset_next(struct cgroup_taskset *tset)
{
    struct css_set *cset = tset->cur_cset;
    struct task_struct *task = tset->cur_task;
    while (&cset->mg_node != tset->csets) {
        if (!task)
            task = list_first_entry(&cset->mg_tasks, struct task_struct, cg_list);
        else
            task = list_next_entry(task, cg_list);
        if (&task->cg_list != &cset->mg_tasks) {
            tset->cur_cset = cset;
            tset->cur_task = task;
            return task;
        }
        cset = list_next_entry(cset, mg_node);
        task = nullptr;
    }
    return nullptr;
}

int cgroup_attach_task(struct cgroup *dst_cgrp, struct task_struct *leader, bool threadgroup)
{
    LIST_HEAD(preloaded_csets);
    down_read(&css_set_rwsem);
    rcu_read_lock();
    struct task_struct *task = leader;
    do {
        cgroup_migrate_add_src(task_css_set(task), dst_cgrp, &preloaded_csets);
        if (!threadgroup)
            break;
        task = next_thread(task);
    } while (task != leader);
    rcu_read_unlock();
    up_read(&css_set_rwsem);

    int ret = cgroup_migrate_prepare_dst(dst_cgrp, &preloaded_csets);
    if (!ret)
        ret = cgroup_migrate(dst_cgrp, leader, threadgroup);
    cgroup_migrate_finish(&preloaded_csets);
    return ret;
}

int cgroup_attach_task_all(struct task_struct *from, struct task_struct *tsk)
{
    struct cgroup_root *root;
    int retval = 0;
    mutex_lock(&cgroup_mutex);
    list_for_each_entry (root, &cgroup_roots, root_list) {
        if (root == &cgrp_dfl_root)
            continue;
        down_read(&css_set_rwsem);
        struct cgroup *from_cgrp = task_cgroup_from_root(from, root);
        up_read(&css_set_rwsem);
        retval = cgroup_attach_task(from_cgrp, tsk, false);
        if (retval)
            break;
    }
    mutex_unlock(&cgroup_mutex);
    return retval;
}

int cgroup_transfer_tasks(struct cgroup *to, struct cgroup *from)
{
    LIST_HEAD(preloaded_csets);
    mutex_lock(&cgroup_mutex);
    down_read(&css_set_rwsem);
    struct cgrp_cset_link *link;
    list_for_each_entry (link, &from->cset_links, cset_link)
        cgroup_migrate_add_src(link->cset, to, &preloaded_csets);
    up_read(&css_set_rwsem);
    int ret = cgroup_migrate_prepare_dst(to, &preloaded_csets);
    while (!ret) {
        struct css_task_iter it;
        css_task_iter_start(&from->self, &it);
        // An exiting task is not moved (it leaves with its exit): the
        // first one that is not is the next to go.
        struct task_struct *task;
        while ((task = css_task_iter_next(&it)) && (task->flags & PF_EXITING)) {
        }
        if (task)
            get_task_struct(task);
        css_task_iter_end(&it);
        if (!task)
            break;
        ret = cgroup_migrate(to, task, false);
        put_task_struct(task);
    }
    cgroup_migrate_finish(&preloaded_csets);
    mutex_unlock(&cgroup_mutex);
    return ret;
}

} // extern "C"

// ---- start-up

namespace {

void cgroup_init_subsys(struct cgroup_subsys *ss, bool early)
{
    printk(KERN_INFO "Initializing cgroup subsys %s\n", ss->name);
    mutex_lock(&cgroup_mutex);
    idr_init(&ss->css_idr);
    INIT_LIST_HEAD(&ss->cfts);
    ss->root = &cgrp_dfl_root;
    struct cgroup_subsys_state *css = ss->css_alloc(cgroup_css(&cgrp_dfl_root.cgrp, ss));
    BUG_ON(IS_ERR(css));
    init_and_link_css(css, ss, &cgrp_dfl_root.cgrp);
    css->flags |= CSS_NO_REF;
    if (early) {
        css->id = 1;
    } else {
        css->id = idr_alloc(&ss->css_idr, css, 1, 2, GFP_KERNEL_CTX);
        BUG_ON(css->id < 0);
    }
    init_css_set.subsys[ss->id] = css;
    need_forkexit_callback |= ss->fork || ss->exit;
    BUG_ON(!list_empty(&init_task.tasks));
    BUG_ON(online_css(css));
    mutex_unlock(&cgroup_mutex);
}

int cgroup_disable_enable(char *str, int disable)
{
    char *token;
    while ((token = strsep(&str, ",")) != nullptr) {
        if (!*token)
            continue;
        struct cgroup_subsys *ss;
        int i;
        for_each_subsys (ss, i) {
            if (!strcmp(token, cgroup_subsys_name[i])) {
                ss->disabled = disable;
                printk(KERN_INFO "%sabling %s control group subsystem\n", disable ? "Dis" : "En",
                       cgroup_subsys_name[i]);
                break;
            }
        }
    }
    return 1;
}

int cgroup_disable(char *str) { return cgroup_disable_enable(str, 1); }
int cgroup_enable(char *str) { return cgroup_disable_enable(str, 0); }

int proc_cgroupstats_show(struct seq_file *m, void *)
{
    seq_puts(m, "#subsys_name\thierarchy\tnum_cgroups\tenabled\n");
    mutex_lock(&cgroup_mutex);
    struct cgroup_subsys *ss;
    int i;
    for_each_subsys (ss, i)
        seq_printf(m, "%s\t%d\t%d\t%d\n", ss->name, ss->root->hierarchy_id, atomic_read(&ss->root->nr_cgrps),
                   !ss->disabled);
    mutex_unlock(&cgroup_mutex);
    return 0;
}

int cgroup_wq_init(void)
{
    cgroup_destroy_wq = alloc_workqueue("cgroup_destroy", 0, 1);
    BUG_ON(!cgroup_destroy_wq);
    cgroup_pidlist_destroy_wq = alloc_workqueue("cgroup_pidlist_destroy", 0, 1);
    BUG_ON(!cgroup_pidlist_destroy_wq);
    return 0;
}

} // namespace

int cgroupstats_open(struct inode *, struct file *file) { return single_open(file, proc_cgroupstats_show, nullptr); }

constinit const struct file_operations proc_cgroupstats_operations = [] {
    struct file_operations f = {};
    f.llseek = seq_lseek;
    f.read = seq_read;
    f.open = cgroupstats_open;
    f.release = single_release;
    return f;
}();

__setup("cgroup_disable=", cgroup_disable);
__setup("cgroup_enable=", cgroup_enable);
core_initcall(cgroup_wq_init);

extern "C" {

int cgroup_init_early(void)
{
    static struct cgroup_sb_opts opts;
    init_cgroup_root(&cgrp_dfl_root, &opts);
    cgrp_dfl_root.cgrp.self.flags |= CSS_NO_REF;

    atomic_set(&init_css_set.refcount, 1);
    init_css_set_lists(&init_css_set);
    css_set_count = 1;
    RCU_INIT_POINTER(init_task.cgroups, &init_css_set);
    INIT_LIST_HEAD(&init_task.cg_list);

    struct cgroup_subsys *ss;
    int i;
    for_each_subsys (ss, i) {
        WARN(!ss->css_alloc || !ss->css_free || ss->name || ss->id,
             "invalid cgroup_subsys %d:%s css_alloc=%p css_free=%p name:id=%d:%s\n", i, cgroup_subsys_name[i],
             (void *)ss->css_alloc, (void *)ss->css_free, ss->id, ss->name);
        WARN(strlen(cgroup_subsys_name[i]) > 32, "cgroup_subsys_name %s too long\n", cgroup_subsys_name[i]);
        ss->id = i;
        ss->name = cgroup_subsys_name[i];
        if (ss->early_init)
            cgroup_init_subsys(ss, true);
    }
    return 0;
}

int cgroup_init(void)
{
    BUG_ON(cgroup_init_cftypes(nullptr, cgroup_base_files));
    mutex_lock(&cgroup_mutex);
    static struct cgroup_sb_opts none;
    (void)none;
    BUG_ON(cgroup_setup_root(&cgrp_dfl_root, 0));
    // The initial set enters the hash only once its css's are known (they
    // are its key), so the set-up above could not link it: it gets its
    // default-hierarchy link here, from a record that is never freed.
    {
        static struct cgrp_cset_link init_cgrp_cset_link;
        LIST_HEAD(one);
        list_add(&init_cgrp_cset_link.cset_link, &one);
        down_write(&css_set_rwsem);
        link_css_set(&one, &init_css_set, &cgrp_dfl_root.cgrp);
        up_write(&css_set_rwsem);
    }
    mutex_unlock(&cgroup_mutex);

    struct cgroup_subsys *ss;
    int ssid;
    for_each_subsys (ss, ssid) {
        if (ss->early_init) {
            struct cgroup_subsys_state *css = init_css_set.subsys[ss->id];
            css->id = idr_alloc(&ss->css_idr, css, 1, 2, GFP_KERNEL_CTX);
            BUG_ON(css->id < 0);
        } else {
            cgroup_init_subsys(ss, false);
        }
        list_add_tail(&init_css_set.e_cset_node[ssid], &cgrp_dfl_root.cgrp.e_csets[ssid]);
        if (!ss->disabled) {
            cgrp_dfl_root.subsys_mask |= 1U << ss->id;
            WARN_ON(cgroup_add_cftypes(ss, ss->base_cftypes));
        }
    }
    hlist_add_head(&init_css_set.hlist, css_set_bucket(init_css_set.subsys));

    cgroup_kobj = kobject_create_and_add("cgroup", fs_kobj);
    if (!cgroup_kobj)
        return -ENOMEM;
    int err = register_filesystem(&cgroup_fs_type);
    if (err < 0) {
        kobject_put(cgroup_kobj);
        return err;
    }
    proc_create("cgroups", 0, nullptr, &proc_cgroupstats_operations);
    return 0;
}

// ---- fork and exit

void cgroup_fork(struct task_struct *child)
{
    RCU_INIT_POINTER(child->cgroups, &init_css_set);
    INIT_LIST_HEAD(&child->cg_list);
}

void cgroup_post_fork(struct task_struct *child)
{
    if (use_task_css_set_links) {
        down_write(&css_set_rwsem);
        if (list_empty(&child->cg_list)) {
            struct css_set *cset = task_css_set(current);
            rcu_assign_pointer(child->cgroups, cset);
            list_add(&child->cg_list, &cset->tasks);
            get_css_set(cset);
        }
        up_write(&css_set_rwsem);
    }
    if (need_forkexit_callback) {
        struct cgroup_subsys *ss;
        int i;
        for_each_subsys (ss, i)
            if (ss->fork)
                ss->fork(child);
    }
}

void cgroup_exit(struct task_struct *tsk)
{
    // A linked task was linked under the write lock; the lockless look is
    // re-checked under it only in the rare unlinked case (a task that was
    // exiting while the first mount linked everyone).
    bool linked = !list_empty(&tsk->cg_list);
    if (linked || unlikely(use_task_css_set_links)) {
        down_write(&css_set_rwsem);
        linked = !list_empty(&tsk->cg_list);
        list_del_init(&tsk->cg_list);
        up_write(&css_set_rwsem);
    }
    struct css_set *cset = task_css_set(tsk);
    RCU_INIT_POINTER(tsk->cgroups, &init_css_set);
    if (need_forkexit_callback) {
        struct cgroup_subsys *ss;
        int i;
        for_each_subsys (ss, i)
            if (ss->exit)
                ss->exit(init_css_set.subsys[i], cset->subsys[i], tsk);
    }
    if (linked)
        put_css_set(cset, true);
}

// ---- services for other subsystems

char *task_cgroup_path(struct task_struct *task, char *buf, size_t buflen)
{
    struct cgroup_root *root;
    int hierarchy_id = 1;
    char *path = nullptr;
    mutex_lock(&cgroup_mutex);
    down_read(&css_set_rwsem);
    root = static_cast<struct cgroup_root *>(idr_get_next(&cgroup_hierarchy_idr, &hierarchy_id));
    if (root) {
        path = cgroup_path(task_cgroup_from_root(task, root), buf, buflen);
    } else if (buflen >= 2) {
        strlcpy(buf, "/", buflen);
        path = buf;
    }
    up_read(&css_set_rwsem);
    mutex_unlock(&cgroup_mutex);
    return path;
}

int proc_cgroup_show(struct seq_file *m, void *)
{
    auto *pid = static_cast<struct pid *>(m->private_data);
    char *buf = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL_CTX));
    if (!buf)
        return -ENOMEM;
    int retval = -ESRCH;
    struct task_struct *tsk = get_pid_task(pid, PIDTYPE_PID);
    if (!tsk)
        goto out_free;
    retval = 0;
    mutex_lock(&cgroup_mutex);
    down_read(&css_set_rwsem);
    {
        struct cgroup_root *root;
        list_for_each_entry (root, &cgroup_roots, root_list) {
            if (root == &cgrp_dfl_root && !cgrp_dfl_root_visible)
                continue;
            seq_printf(m, "%d:", root->hierarchy_id);
            struct cgroup_subsys *ss;
            int ssid, count = 0;
            for_each_subsys_which (ss, ssid, root->subsys_mask)
                seq_printf(m, "%s%s", count++ ? "," : "", ss->name);
            if (root->name[0])
                seq_printf(m, "%sname=%s", count ? "," : "", root->name);
            seq_putc(m, ':');
            char *path = cgroup_path(task_cgroup_from_root(tsk, root), buf, PAGE_SIZE);
            if (!path) {
                retval = -ENAMETOOLONG;
                break;
            }
            seq_puts(m, path);
            seq_putc(m, '\n');
        }
    }
    up_read(&css_set_rwsem);
    mutex_unlock(&cgroup_mutex);
    put_task_struct(tsk);
out_free:
    kfree(buf);
    return retval;
}

int cgroupstats_build(struct cgroupstats *stats, struct dentry *dentry)
{
    struct kernfs_node *kn = kernfs_node_from_dentry(dentry);
    if (dentry->d_sb->s_type != &cgroup_fs_type || !kn || kernfs_type(kn) != KERNFS_DIR)
        return -EINVAL;
    mutex_lock(&cgroup_mutex);
    auto *cgrp = static_cast<struct cgroup *>(rcu_dereference(kn->priv));
    if (!cgrp || cgroup_is_dead(cgrp)) {
        mutex_unlock(&cgroup_mutex);
        return -ENOENT;
    }
    struct css_task_iter it;
    css_task_iter_start(&cgrp->self, &it);
    while (struct task_struct *tsk = css_task_iter_next(&it)) {
        switch (tsk->state) {
        case TASK_RUNNING:
            stats->nr_running++;
            break;
        case TASK_INTERRUPTIBLE:
            stats->nr_sleeping++;
            break;
        case TASK_UNINTERRUPTIBLE:
            stats->nr_uninterruptible++;
            break;
        case TASK_STOPPED:
            stats->nr_stopped++;
            break;
        default:
            if (tsk->delays && (tsk->delays->flags & DELAYACCT_PF_BLKIO))
                stats->nr_io_wait++;
            break;
        }
    }
    css_task_iter_end(&it);
    mutex_unlock(&cgroup_mutex);
    return 0;
}

struct cgroup_subsys_state *css_tryget_online_from_dir(struct dentry *dentry, struct cgroup_subsys *ss)
{
    struct kernfs_node *kn = kernfs_node_from_dentry(dentry);
    if (dentry->d_sb->s_type != &cgroup_fs_type || !kn || kernfs_type(kn) != KERNFS_DIR)
        return static_cast<struct cgroup_subsys_state *>(ERR_PTR(-EBADF));
    struct cgroup_subsys_state *css = nullptr;
    rcu_read_lock();
    auto *cgrp = static_cast<struct cgroup *>(rcu_dereference(kn->priv));
    if (cgrp)
        css = cgroup_css(cgrp, ss);
    if (!css || !css_tryget_online(css))
        css = static_cast<struct cgroup_subsys_state *>(ERR_PTR(-ENOENT));
    rcu_read_unlock();
    return css;
}

struct cgroup_subsys_state *css_from_id(int id, struct cgroup_subsys *ss)
{
    return static_cast<struct cgroup_subsys_state *>(idr_find(&ss->css_idr, id));
}

} // extern "C"

// ---- for the in-kernel test suite: hierarchies without a superblock

struct cgroup_root *cgroup_new_hierarchy(char *options)
{
    struct cgroup_sb_opts opts;
    int ret;
    if (!use_task_css_set_links)
        cgroup_enable_task_cg_lists();
    mutex_lock(&cgroup_mutex);
    struct cgroup_root *root = nullptr;
    ret = parse_cgroupfs_options(options, &opts);
    if (!ret)
        root = cgroup_create_root(&opts, &ret);
    mutex_unlock(&cgroup_mutex);
    return root ? root : static_cast<struct cgroup_root *>(ERR_PTR(ret));
}

void cgroup_end_hierarchy(struct cgroup_root *root) { percpu_ref_kill(&root->cgrp.self.refcnt); }

int cgroup_css_set_count(void)
{
    down_read(&css_set_rwsem);
    int n = css_set_count;
    up_read(&css_set_rwsem);
    return n;
}

void cgroup_flush_teardown(void)
{
    rcu_barrier_sched(); // reference kills switch after a sched grace period
    flush_workqueue(cgroup_destroy_wq);
    rcu_barrier(); // the free stage follows a grace period
    flush_workqueue(cgroup_destroy_wq);
}

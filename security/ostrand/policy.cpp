// Profile records and the tree of loaded policy.
//
// A profile owns its names, its automata (by reference), its x-table and
// its digest; it holds references on its parent, its namespace and its
// replacedby.  Its memory is released only after an RCU grace period, as
// readers walk profiles without references.
//
// The tree: every namespace has an unconfined profile (not listed), a list
// of top-level profiles and a list of child namespaces; every profile a
// list of children.  A list holds one reference on each entry.  Writers
// hold the namespace's lock and change lists with the RCU list operations,
// so lookups walk them under rcu_read_lock and take a reference only on a
// count that has not yet reached zero.  A live profile and its replacedby
// hold each other; replacement and removal break that pair by pointing the
// replacedby at the successor (the namespace's unconfined profile after a
// removal), which is how a namespace's last reference can ever go.
//
// The records part is portable (the host tests unpack into profiles); the
// tree needs the task's credentials, the audit layer and securityfs, so it
// is built into the kernel only.
#include <tovix/bug.h>
#include <tovix/ctype.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>

#include "include/ostrand.h"
#include "include/policy.h"

#ifndef TOVIX_HOST
#include <tovix/audit.h>
#include <tovix/capability.h>
#include <tovix/errno.h>
#include <tovix/mutex.h>
#include <tovix/rculist.h>
#include <tovix/vsprintf.h>

#include "include/audit.h"
#include "include/context.h"
#include "include/ostrandfs.h"
#include "include/params.h"
#include "include/policy_unpack.h"
#endif

#ifdef CONFIG_KTEST
atomic_t ozr_profiles_freed;
#endif

namespace {

// A list node is on a list unless it is freshly initialised or was taken
// off with list_del_rcu (which poisons its backward link).
bool on_list(const struct list_head *node)
{
    return node->next != node && node->prev != LIST_POISON2;
}

// The tree never frees a record that is still linked: that would leave a
// reader or a list walking freed memory.  Only a fault of this module can
// get here, never input.
void free_policy_base(struct ozr_policy *policy, const char *func)
{
    if (policy->hname) {
        if (!list_empty(&policy->profiles)) {
            printk(KERN_ERR "Ostrand: %s: internal error, policy '%s' still contains profiles\n",
                   func, policy->hname);
            BUG();
        }
        if (on_list(&policy->list)) {
            printk(KERN_ERR "Ostrand: %s: internal error, policy '%s' still on list\n", func,
                   policy->hname);
            BUG();
        }
    }
    kfree(policy->hname);
    policy->hname = nullptr;
    policy->name = nullptr;
}

void free_profile_rcu(struct callback_head *head)
{
    struct ozr_profile *p = container_of(head, struct ozr_profile, rcu);
    if ((p->flags & PFLAG_NS_COUNT) && p->ns)
        free_namespace(p->ns);
    else
        ozr_free_profile(p);
}

// The last component of an hname: after the last "//", leading white
// space skipped.
char *last_component(char *hname)
{
    char *last = hname;
    for (char *sep = strstr(hname, "//"); sep; sep = strstr(sep + 2, "//"))
        last = sep + 2;
    return skip_spaces(last);
}

} // namespace

extern "C" {

struct ozr_profile *ozr_alloc_profile(const char *hname)
{
    auto *p = static_cast<struct ozr_profile *>(kzalloc(sizeof(struct ozr_profile), GFP_KERNEL_CTX));
    if (!p)
        return nullptr;
    p->replacedby = static_cast<struct ozr_replacedby *>(
        kzalloc(sizeof(struct ozr_replacedby), GFP_KERNEL_CTX));
    p->base.hname = kstrdup(hname, GFP_KERNEL_CTX);
    if (!p->replacedby || !p->base.hname) {
        kfree(p->replacedby);
        kfree(p->base.hname);
        kfree(p);
        return nullptr;
    }
    kref_init(&p->count);
    kref_init(&p->replacedby->count);
    INIT_LIST_HEAD(&p->base.list);
    INIT_LIST_HEAD(&p->base.profiles);

    char *h = p->base.hname;
    size_t len = strlen(h);
    while (len && isspace(static_cast<unsigned char>(h[len - 1])))
        h[--len] = '\0';
    p->base.name = last_component(h);
    return p;
}

void ozr_free_profile(struct ozr_profile *profile)
{
    if (!profile)
        return;
#ifndef TOVIX_HOST
    ozr_debug("%s(%p)", "ozr_free_profile", static_cast<void *>(profile));
#endif
    free_policy_base(&profile->base, "ozr_free_profile");
    ozr_put_profile(profile->parent);
    ozr_put_namespace(profile->ns);
    kfree(profile->rename);
    ozr_put_dfa(profile->file.dfa);
    for (int i = 0; i < profile->file.trans.size; i++)
        kfree(profile->file.trans.table[i]);
    kfree(profile->file.trans.table);
    kfree(profile->dirname);
    ozr_put_dfa(profile->xmatch);
    ozr_put_dfa(profile->policy.dfa);
    ozr_put_replacedby(profile->replacedby);
    kfree(profile->hash);
    kfree(profile->attach);
    // Freed records are cleared: a stale reader sees no names or tables.
    memset(profile, 0, sizeof(*profile));
    kfree(profile);
#ifdef CONFIG_KTEST
    atomic_inc(&ozr_profiles_freed);
#endif
}

void ozr_free_profile_kref(struct kref *kref)
{
    struct ozr_profile *p = container_of(kref, struct ozr_profile, count);
    call_rcu(&p->rcu, free_profile_rcu);
}

void ozr_free_replacedby_kref(struct kref *kref)
{
    struct ozr_replacedby *r = container_of(kref, struct ozr_replacedby, count);
    ozr_put_profile(r->profile);
    kfree(r);
}

// The namespace whose count its unconfined profile carried.  That profile
// points at the namespace without a reference: detach it first.
void free_namespace(struct ozr_namespace *ns)
{
    if (!ns)
        return;
    free_policy_base(&ns->base, "free_namespace");
    ozr_put_namespace(ns->parent);
    if (ns->unconfined) {
        ns->unconfined->ns = nullptr;
        ozr_free_profile(ns->unconfined);
    }
    memset(ns, 0, sizeof(*ns));
    kfree(ns);
}

} // extern "C"

#ifndef TOVIX_HOST

struct ozr_namespace *root_ns;

namespace {

// ---------------------------------------------------------------- records

// A "STATUS" record against the current profile; returns the error as the
// audit decision hands it back.
int audit_policy(int op, const char *name, const char *info, int error)
{
    OZR_DEFINE_AUDIT_DATA(sa, aad, op);
    aad.name = name;
    aad.info = info;
    aad.error = error;
    return ozr_audit(AUDIT_OSTRAND_STATUS, __ozr_current_profile(), &sa, nullptr);
}

// Records the unpacker reports: " name=" the profile being read, and the
// stream offset of the fault when there is one.
void audit_iface_cb(struct audit_buffer *ab, void *va)
{
    const struct ostrand_audit_data *aad = static_cast<struct common_audit_data *>(va)->ostrand_audit_data;
    if (aad->iface.target) {
        audit_log_format(ab, " name=");
        audit_log_untrustedstring(ab, aad->iface.target->base.hname);
    }
    if (aad->iface.pos)
        audit_log_format(ab, " offset=%ld", aad->iface.pos);
}

void emit_iface_record(void *, const struct ozr_iface_record *rec)
{
    OZR_DEFINE_AUDIT_DATA(sa, aad, OP_NULL);
    aad.name = rec->name;
    aad.info = rec->info;
    aad.error = rec->error;
    aad.iface.target = rec->profile;
    aad.iface.pos = rec->offset;
    ozr_audit(AUDIT_OSTRAND_STATUS, __ozr_current_profile(), &sa, audit_iface_cb);
}

// ---------------------------------------------------------------- lookups

// The entry of `head` whose name is the `len` bytes at `name`; caller
// holds the namespace lock or rcu_read_lock.
struct ozr_profile *find_child_n(struct list_head *head, const char *name, size_t len)
{
    struct ozr_profile *p;
    list_for_each_entry_rcu(p, head, base.list) {
        if (strlen(p->base.name) == len && strncmp(p->base.name, name, len) == 0)
            return p;
    }
    return nullptr;
}

struct ozr_profile *find_child(struct list_head *head, const char *name)
{
    return find_child_n(head, name, strlen(name));
}

// Walks "a//b//c" from `base`'s list; no reference taken.
struct ozr_profile *lookup_profile(struct ozr_policy *base, const char *hname)
{
    struct list_head *head = &base->profiles;
    for (const char *split = strstr(hname, "//"); split; split = strstr(hname, "//")) {
        struct ozr_profile *p = find_child_n(head, hname, static_cast<size_t>(split - hname));
        if (!p)
            return nullptr;
        head = &p->base.profiles;
        hname = split + 2;
    }
    return find_child(head, hname);
}

// ---------------------------------------------------------------- changes
// Everything below runs under the namespace's lock.

void set_replacedby(struct ozr_profile *orig, struct ozr_profile *target)
{
    struct ozr_profile *prev = orig->replacedby->profile;
    rcu_assign_pointer(orig->replacedby->profile, ozr_get_profile(target));
    ozr_put_profile(prev);
}

// Takes `p` off its list and drops the list's reference.
void list_remove_profile(struct ozr_profile *p)
{
    list_del_rcu(&p->base.list);
    ozr_put_profile(p);
}

void remove_profile(struct ozr_profile *p);

void remove_profile_list(struct list_head *head)
{
    while (!list_empty(head))
        remove_profile(list_first_entry(head, struct ozr_profile, base.list));
}

// Children first; then every holder is sent to the namespace's unconfined
// profile at its next refreshing reading.
void remove_profile(struct ozr_profile *p)
{
    remove_profile_list(&p->base.profiles);
    set_replacedby(p, p->ns->unconfined);
    p->flags |= PFLAG_INVALID;
    __ozr_fs_profile_rmdir(p);
    list_remove_profile(p);
}

// Takes every entry off `from` into `to`.  Readers may be walking `from`:
// they are first shown an empty list and waited for, so that the nodes can
// be relinked.
void splice_off_rcu(struct list_head *from, struct list_head *to)
{
    INIT_LIST_HEAD(to);
    if (list_empty(from))
        return;
    struct list_head *first = from->next;
    struct list_head *last = from->prev;
    rcu_assign_pointer(from->next, from);
    from->prev = from;
    synchronize_rcu();
    to->next = first;
    first->prev = to;
    last->next = to;
    to->prev = last;
}

// `new_` takes `old`'s place: children, parent, securityfs entries and
// list position; holders of `old` reach `new_` through the replacedby.
// With `share`, `new_` adopts `old`'s replacedby.
void replace_profile(struct ozr_profile *old, struct ozr_profile *new_, bool share)
{
    LIST_HEAD(children);
    splice_off_rcu(&old->base.profiles, &children);
    while (!list_empty(&children)) {
        struct ozr_profile *child = list_first_entry(&children, struct ozr_profile, base.list);
        // Off the private list with a fresh node; the list's reference
        // stays ours until the child is placed again.
        list_del_init(&child->base.list);
        struct ozr_profile *match = find_child(&new_->base.profiles, child->base.name);
        if (match) {
            replace_profile(child, match, share);
            ozr_put_profile(child);
            continue;
        }
        struct ozr_profile *prev_parent = child->parent;
        rcu_assign_pointer(child->parent, ozr_get_profile(new_));
        ozr_put_profile(prev_parent);
        list_add_tail_rcu(&child->base.list, &new_->base.profiles);
    }

    if (!new_->parent && old->parent)
        rcu_assign_pointer(new_->parent, ozr_get_profile(old->parent));

    set_replacedby(old, new_);
    old->flags |= PFLAG_INVALID;

    if (share) {
        struct ozr_replacedby *mine = new_->replacedby;
        kref_get(&old->replacedby->count);
        new_->replacedby = old->replacedby;
        ozr_put_replacedby(mine);
    } else if (!new_->replacedby->profile) {
        rcu_assign_pointer(new_->replacedby->profile, ozr_get_profile(new_));
    }

    // A profile replacing one and renaming another keeps the first one's
    // entries; the second's go.
    if (new_->dents[OZRFS_PROF_DIR])
        __ozr_fs_profile_rmdir(old);
    else
        __ozr_fs_profile_migrate_dents(old, new_);

    if (on_list(&old->base.list)) {
        if (!on_list(&new_->base.list)) {
            list_replace_rcu(&old->base.list, &new_->base.list);
            ozr_get_profile(new_);
            ozr_put_profile(old);
        } else {
            list_remove_profile(old);
        }
    }
}

// Everything of `ns` goes: its profiles, its child namespaces, and its
// holders move to the parent namespace's unconfined profile.
void destroy_namespace(struct ozr_namespace *ns)
{
    mutex_guard guard(ns->lock);
    remove_profile_list(&ns->base.profiles);
    // Null profiles made for tasks that run unconfined hang there.
    remove_profile_list(&ns->unconfined->base.profiles);
    while (!list_empty(&ns->sub_ns)) {
        struct ozr_namespace *sub = list_first_entry(&ns->sub_ns, struct ozr_namespace, base.list);
        list_del_rcu(&sub->base.list);
        destroy_namespace(sub);
        ozr_put_namespace(sub);
    }
    if (ns->parent) {
        set_replacedby(ns->unconfined, ns->parent->unconfined);
        ns->unconfined->flags |= PFLAG_INVALID;
    }
    __ozr_fs_namespace_rmdir(ns);
}

bool ns_is_dead(const struct ozr_namespace *ns)
{
    return ns->unconfined->flags & PFLAG_INVALID;
}

// The child namespace `name` of `base`, made (with its securityfs
// directory) when missing: a counted reference, or NULL with *error set.
struct ozr_namespace *prepare_namespace(struct ozr_namespace *base, const char *name, int *error)
{
    mutex_guard guard(base->lock);
    struct ozr_namespace *ns;
    list_for_each_entry(ns, &base->sub_ns, base.list) {
        if (strcmp(ns->base.name, name) == 0)
            return ozr_get_namespace(ns);
    }
    // A namespace removed since the loader's reading of it gets no
    // children: nothing could ever remove them.
    if (ns_is_dead(base)) {
        *error = -ENOENT;
        return nullptr;
    }
    *error = -ENOMEM;
    ns = alloc_namespace(base->base.hname, name);
    if (!ns)
        return nullptr;
    if (__ozr_fs_namespace_mkdir(ns, base->dents[OZRFS_NS_NS], name)) {
        ozr_error("Failed to create interface for ns %s", ns->base.name);
        ozr_put_namespace(ns);
        return nullptr;
    }
    ns->parent = ozr_get_namespace(base);
    list_add_tail_rcu(&ns->base.list, &base->sub_ns);
    return ozr_get_namespace(ns);
}

// The number of "//" separators in `hname`.
int depth_of(const char *hname)
{
    int depth = 0;
    for (const char *s = strstr(hname, "//"); s; s = strstr(s + 2, "//"))
        depth++;
    return depth;
}

// The parent of a new profile: its inner components walked through the
// installed tree, else a profile of this same load named by all but the
// last component.  Sets *parent (no reference; NULL at top level).
int find_parent(struct ozr_namespace *ns, struct list_head *lh, struct ozr_profile *new_,
                struct ozr_profile **parent)
{
    const char *hname = new_->base.hname;
    *parent = nullptr;
    if (!strstr(hname, "//"))
        return 0;
    struct list_head *head = &ns->base.profiles;
    struct ozr_profile *p = nullptr;
    const char *name = hname, *last_split = nullptr;
    for (const char *split = strstr(name, "//"); split; split = strstr(name, "//")) {
        last_split = split;
        p = find_child_n(head, name, static_cast<size_t>(split - name));
        if (!p)
            break;
        head = &p->base.profiles;
        name = split + 2;
    }
    if (p) {
        *parent = p;
        return 0;
    }
    // Not installed: maybe earlier or later in this same stream.
    while (const char *s = strstr(last_split + 2, "//"))
        last_split = s;
    size_t plen = static_cast<size_t>(last_split - hname);
    if (plen) {
        struct ozr_load_ent *ent;
        list_for_each_entry(ent, lh, list) {
            const char *n = ent->new_->base.hname;
            if (strlen(n) == plen && strncmp(n, hname, plen) == 0) {
                *parent = ent->new_;
                return 0;
            }
        }
    }
    return -ENOENT;
}

// An installed profile of that name, for the checks of a load: the
// namespace's unconfined profile answers to its name.
struct ozr_profile *lookup_for_load(struct ozr_namespace *ns, const char *hname)
{
    struct ozr_profile *p = lookup_profile(&ns->base, hname);
    if (!p && strcmp(hname, "unconfined") == 0)
        p = ns->unconfined;
    return p;
}

struct ozr_namespace *current_namespace(void)
{
    return ozr_get_namespace(ozr_current_profile()->ns);
}

} // namespace

extern "C" {

struct ozr_namespace *alloc_namespace(const char *prefix, const char *name)
{
    auto *ns = static_cast<struct ozr_namespace *>(kzalloc(sizeof(struct ozr_namespace), GFP_KERNEL_CTX));
    if (!ns)
        return nullptr;
    ozr_debug("%s(%p)", "alloc_namespace", static_cast<void *>(ns));
    INIT_LIST_HEAD(&ns->base.list);
    INIT_LIST_HEAD(&ns->base.profiles);
    INIT_LIST_HEAD(&ns->sub_ns);
    mutex_init(&ns->lock);
    ns->base.hname = prefix ? kasprintf(GFP_KERNEL_CTX, "%s//%s", prefix, name)
                            : kstrdup(name, GFP_KERNEL_CTX);
    ns->unconfined = ozr_alloc_profile("unconfined");
    if (!ns->base.hname || !ns->unconfined) {
        kfree(ns->base.hname);
        if (ns->unconfined)
            ozr_free_profile(ns->unconfined);
        kfree(ns);
        return nullptr;
    }
    ns->base.name = last_component(ns->base.hname);
    ns->unconfined->flags = PFLAG_IX_ON_NAME_ERROR | PFLAG_IMMUTABLE | PFLAG_NS_COUNT;
    ns->unconfined->mode = OSTRAND_UNCONFINED;
    ns->unconfined->ns = ns;
    atomic_set(&ns->uniq_null, 0);
    return ns;
}

int ozr_alloc_root_ns(void)
{
    root_ns = alloc_namespace(nullptr, "root");
    return root_ns ? 0 : -ENOMEM;
}

void ozr_free_root_ns(void)
{
    struct ozr_namespace *ns = root_ns;
    root_ns = nullptr;
    if (!ns)
        return;
    destroy_namespace(ns);
    ozr_put_namespace(ns);
}

struct ozr_profile *ozr_find_child(struct ozr_profile *parent, const char *name)
{
    struct ozr_profile *p;
    rcu_read_lock();
    do {
        p = find_child(&parent->base.profiles, name);
    } while (p && !kref_get_unless_zero(&p->count));
    rcu_read_unlock();
    return p;
}

struct ozr_profile *ozr_lookup_profile(struct ozr_namespace *ns, const char *hname)
{
    struct ozr_profile *p;
    rcu_read_lock();
    do {
        p = lookup_profile(&ns->base, hname);
    } while (p && !kref_get_unless_zero(&p->count));
    rcu_read_unlock();
    if (!p && strcmp(hname, "unconfined") == 0)
        p = ozr_newest_profile(ns->unconfined);
    return p;
}

struct ozr_namespace *ozr_find_namespace(struct ozr_namespace *root, const char *name)
{
    struct ozr_namespace *found = nullptr, *ns;
    rcu_read_lock();
    list_for_each_entry_rcu(ns, &root->sub_ns, base.list) {
        if (strcmp(ns->base.name, name) == 0 && ozr_get_profile_not0(ns->unconfined)) {
            found = ns;
            break;
        }
    }
    rcu_read_unlock();
    return found;
}

bool ozr_ns_visible(struct ozr_namespace *curr, struct ozr_namespace *view)
{
    for (; view; view = view->parent) {
        if (view == curr)
            return true;
    }
    return false;
}

const char *ozr_ns_name(struct ozr_namespace *curr, struct ozr_namespace *view)
{
    if (curr == view)
        return "";
    if (!ozr_ns_visible(curr, view))
        return "---";
    return view->base.hname + strlen(curr->base.hname) + 2;
}

struct ozr_profile *ozr_new_null_profile(struct ozr_profile *parent, int hat)
{
    struct ozr_namespace *ns = parent->ns;
    char *name = kasprintf(GFP_KERNEL_CTX, "%s//null-%x", parent->base.hname,
                           static_cast<unsigned int>(atomic_add_return(1, &ns->uniq_null)));
    if (!name)
        return nullptr;
    struct ozr_profile *profile = ozr_alloc_profile(name);
    kfree(name);
    if (!profile)
        return nullptr;
    profile->mode = OSTRAND_COMPLAIN;
    profile->flags = PFLAG_NULL | (hat ? long{PFLAG_HAT} : 0L);
    rcu_assign_pointer(profile->parent, ozr_get_profile(parent));
    profile->ns = ozr_get_namespace(ns);

    mutex_guard guard(ns->lock);
    // Under a parent already replaced or removed the profile stays
    // unlisted (and without the self-reference of a listed profile):
    // nothing would ever take it off that parent's list again.
    if (!(parent->flags & PFLAG_INVALID)) {
        rcu_assign_pointer(profile->replacedby->profile, ozr_get_profile(profile));
        list_add_tail_rcu(&profile->base.list, &parent->base.profiles);
        ozr_get_profile(profile);
    }
    return profile;
}

bool ozr_may_manage_policy(int op)
{
    if (ostrand_lock_policy) {
        audit_policy(op, nullptr, "policy_locked", -EACCES);
        return false;
    }
    if (!capable(CAP_MAC_ADMIN)) {
        audit_policy(op, nullptr, "not policy admin", -EACCES);
        return false;
    }
    return true;
}

ssize_t ozr_replace_profiles(void *data, size_t size, bool noreplace)
{
    LIST_HEAD(lh);
    const char *ns_name = nullptr;
    const char *name = nullptr, *info = nullptr;
    struct ozr_load_ent *ent, *tmp;
    struct ozr_namespace *ns = nullptr;
    int error;
    const struct ozr_iface_sink sink = {emit_iface_record, nullptr};

    error = ozr_unpack(data, size, &lh, &ns_name, &sink);
    if (error)
        return error;

    struct ozr_namespace *base = current_namespace();
    if (ns_name) {
        ns = prepare_namespace(base, ns_name, &error);
        ozr_put_namespace(base);
        if (!ns) {
            info = "failed to prepare namespace";
            name = ns_name;
            goto fail;
        }
    } else {
        ns = base;
    }

    mutex_lock(&ns->lock);
    if (ns_is_dead(ns)) {
        // Removed while this load was being read: installing into it would
        // leave profiles nothing can reach or remove.
        info = "failed to prepare namespace";
        name = ns->base.name;
        error = -ENOENT;
        goto fail_lock;
    }
    list_for_each_entry(ent, &lh, list) {
        struct ozr_profile *new_ = ent->new_;
        name = new_->base.hname;
        struct ozr_profile *old = lookup_for_load(ns, new_->base.hname);
        if (old && ((old->flags & PFLAG_IMMUTABLE) || noreplace)) {
            error = (old->flags & PFLAG_IMMUTABLE) ? -EPERM : -EEXIST;
            info = "profile can not be replaced";
            goto fail_lock;
        }
        // One name twice in a stream would list two profiles under it,
        // the second beyond the reach of lookups and removal.
        for (struct ozr_load_ent *prev = list_first_entry(&lh, struct ozr_load_ent, list); prev != ent;
             prev = list_next_entry(prev, list)) {
            if (strcmp(prev->new_->base.hname, new_->base.hname) == 0) {
                error = -EEXIST;
                info = "profile can not be replaced";
                goto fail_lock;
            }
        }
        ent->old = ozr_get_profile(old);
        if (new_->rename) {
            name = new_->rename;
            struct ozr_profile *rename = lookup_for_load(ns, new_->rename);
            if (rename && ((rename->flags & PFLAG_IMMUTABLE) || noreplace)) {
                error = (rename->flags & PFLAG_IMMUTABLE) ? -EPERM : -EEXIST;
                info = "profile can not be replaced";
                goto fail_lock;
            }
            ent->rename = ozr_get_profile(rename);
        }
        new_->ns = ozr_get_namespace(ns);
        if (!ent->old && !ent->rename) {
            struct ozr_profile *parent;
            name = new_->base.hname;
            error = find_parent(ns, &lh, new_, &parent);
            if (error) {
                info = "parent does not exist";
                goto fail_lock;
            }
            rcu_assign_pointer(new_->parent, ozr_get_profile(parent));
        }
    }

    // Directories of parents before those of their children: a child new
    // in this load goes inside its new parent's directory.
    {
        int max_depth = 0;
        list_for_each_entry(ent, &lh, list) {
            int d = depth_of(ent->new_->base.hname);
            if (d > max_depth)
                max_depth = d;
        }
        for (int d = 0; d <= max_depth; d++) {
            list_for_each_entry(ent, &lh, list) {
                // A profile that takes another's place takes its
                // directory with it.
                if (ent->old || ent->rename || depth_of(ent->new_->base.hname) != d)
                    continue;
                struct dentry *parent_dir = ent->new_->parent ? nullptr : ns->dents[OZRFS_NS_PROFS];
                error = __ozr_fs_profile_mkdir(ent->new_, parent_dir);
                if (error) {
                    name = ent->new_->base.hname;
                    info = "failed to create ";
                    // A failed load leaves no directory behind.
                    struct ozr_load_ent *made;
                    list_for_each_entry(made, &lh, list) {
                        if (!made->old && !made->rename && made->new_->dents[OZRFS_PROF_DIR])
                            __ozr_fs_profile_rmdir(made->new_);
                    }
                    goto fail_lock;
                }
            }
        }
    }

    list_for_each_entry_safe(ent, tmp, &lh, list) {
        list_del_init(&ent->list);
        struct ozr_profile *new_ = ent->new_;
        audit_policy((!ent->old && !ent->rename) ? OP_PROF_LOAD : OP_PROF_REPL, new_->base.name,
                     nullptr, 0);
        if (ent->old) {
            replace_profile(ent->old, new_, true);
            if (ent->rename) {
                set_replacedby(new_, new_);
                replace_profile(ent->rename, new_, false);
            }
        } else if (ent->rename) {
            set_replacedby(new_, new_);
            replace_profile(ent->rename, new_, false);
        } else if (new_->parent) {
            struct ozr_profile *parent = new_->parent;
            if (parent->flags & PFLAG_INVALID) {
                struct ozr_profile *newest = ozr_newest_profile(parent);
                rcu_assign_pointer(new_->parent, newest);
                ozr_put_profile(parent);
                parent = newest;
            }
            set_replacedby(new_, new_);
            list_add_tail_rcu(&new_->base.list, &parent->base.profiles);
            ozr_get_profile(new_);
        } else {
            set_replacedby(new_, new_);
            list_add_tail_rcu(&new_->base.list, &ns->base.profiles);
            ozr_get_profile(new_);
        }
        ozr_load_ent_free(ent);
    }
    mutex_unlock(&ns->lock);
    ozr_put_namespace(ns);
    return static_cast<ssize_t>(size);

fail_lock:
    mutex_unlock(&ns->lock);
fail:
    error = audit_policy(OP_PROF_REPL, name, info, error);
    list_for_each_entry_safe(ent, tmp, &lh, list) {
        list_del_init(&ent->list);
        ozr_load_ent_free(ent);
    }
    ozr_put_namespace(ns);
    return error;
}

ssize_t ozr_remove_profiles(char *fqname, size_t size)
{
    struct ozr_namespace *ns = nullptr;
    struct ozr_profile *profile = nullptr;
    const char *name = fqname, *info = nullptr;
    int error;

    if (*fqname == '\0') {
        info = "no profile specified";
        error = -ENOENT;
        goto fail;
    }

    if (fqname[0] == ':') {
        char *ns_name;
        name = ozr_split_fqname(fqname, &ns_name);
        struct ozr_namespace *base = current_namespace();
        ns = ozr_find_namespace(base, ns_name);
        ozr_put_namespace(base);
        if (!ns) {
            info = "namespace does not exist";
            error = -ENOENT;
            goto fail;
        }
    } else {
        ns = current_namespace();
    }

    if (!name) {
        struct ozr_namespace *parent = ns->parent;
        {
            mutex_guard guard(parent->lock);
            if (ns_is_dead(ns)) {
                // Another removal got there first.
                info = "namespace does not exist";
                error = -ENOENT;
            } else {
                list_del_rcu(&ns->base.list);
                destroy_namespace(ns);
                ozr_put_namespace(ns); // the list's reference
                error = 0;
            }
        }
        if (error)
            goto fail;
    } else {
        {
            mutex_guard guard(ns->lock);
            profile = ozr_get_profile(lookup_profile(&ns->base, name));
            if (profile)
                remove_profile(profile);
        }
        if (!profile) {
            info = "profile does not exist";
            error = -ENOENT;
            goto fail;
        }
    }

    audit_policy(OP_PROF_RM, profile ? profile->base.hname : nullptr, nullptr, 0);
    ozr_put_profile(profile);
    ozr_put_namespace(ns);
    return static_cast<ssize_t>(size);

fail:
    error = audit_policy(OP_PROF_RM, name, info, error);
    ozr_put_namespace(ns);
    return error;
}

} // extern "C"

#endif // TOVIX_HOST

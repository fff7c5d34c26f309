// Directory-tree rules.  Whether a path lies below a directory cannot be
// asked cheaply at system-call time, so the root inode of every mount of
// the subtree is tagged instead: it carries a chunk, a notification mark
// with one slot per tree that owns it.  Audited path walks collect the
// chunks they pass; a rule matches when one of them names its tree.
//
// A chunk never changes its number of slots: adding or removing a tree
// puts a new chunk (with a duplicated mark) in the old one's place, and
// the old one dies and is released after a grace period, so lockless
// lookups always see a whole chunk.
//
// Lock order: audit_cmd_mutex -> audit_filter_mutex -> the group's
// mark_mutex -> a mark's lock (old before new) -> hash_lock.  Nothing is
// allocated under a spin lock; `dead` and the mark's liveness are checked
// again under the mark's lock after every allocation.
#include "audit_fs.h"

#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/fsnotify_backend.h>
#include <tovix/gfp.h>
#include <tovix/init.h>
#include <tovix/kernel.h>
#include <tovix/kthread.h>
#include <tovix/list.h>
#include <tovix/mount.h>
#include <tovix/mutex.h>
#include <tovix/namei.h>
#include <tovix/rculist.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>

struct audit_tree {
    atomic_t count;
    int goner;
    struct audit_chunk *root;
    struct list_head chunks;    // node.list of the slots naming this tree
    struct list_head rules;     // audit_krule.rlist
    struct list_head list;      // tree_list, prune_list or a call's killed list
    struct list_head same_root; // in root->trees
    struct rcu_head head;
    char pathname[];
};

struct audit_chunk {
    struct list_head hash;
    struct fsnotify_mark mark;
    struct list_head trees; // trees rooted here
    int dead;
    int count;
    atomic_long_t refs; // collected references plus one for the mark
    struct rcu_head head;
    struct node {
        struct list_head list;
        struct audit_tree *owner;
        unsigned index; // own slot number; the top bit: not yet committed
    } owners[];
};

namespace {

using node = audit_chunk::node;

constexpr unsigned UNCOMMITTED = 1U << 31;

struct fsnotify_group *audit_tree_group;

LIST_HEAD(tree_list);
LIST_HEAD(prune_list);

// Guards the hash, every tree's `chunks`, every chunk's `trees` and the
// slots.
DEFINE_SPINLOCK(hash_lock);

constexpr int HASH_SIZE = 128;
struct list_head chunk_hash_heads[HASH_SIZE];

struct list_head *chunk_hash(const struct inode *inode)
{
    unsigned long n = reinterpret_cast<unsigned long>(inode) / 64;
    return &chunk_hash_heads[n % HASH_SIZE];
}

struct audit_tree *alloc_tree(const char *s)
{
    size_t sz = strlen(s) + 1;
    auto *tree = static_cast<struct audit_tree *>(kmalloc(sizeof(struct audit_tree) + sz, GFP_KERNEL_CTX));
    if (!tree)
        return nullptr;
    atomic_set(&tree->count, 1);
    tree->goner = 0;
    INIT_LIST_HEAD(&tree->chunks);
    INIT_LIST_HEAD(&tree->rules);
    INIT_LIST_HEAD(&tree->list);
    INIT_LIST_HEAD(&tree->same_root);
    tree->root = nullptr;
    memcpy(tree->pathname, s, sz);
    return tree;
}

void get_tree(struct audit_tree *tree) { atomic_inc(&tree->count); }

void free_tree_rcu(struct rcu_head *head) { kfree(container_of(head, struct audit_tree, head)); }

void put_tree(struct audit_tree *tree)
{
    if (atomic_dec_and_test(&tree->count))
        call_rcu(&tree->head, free_tree_rcu);
}

void free_chunk(struct audit_chunk *chunk)
{
    for (int i = 0; i < chunk->count; i++)
        if (chunk->owners[i].owner)
            put_tree(chunk->owners[i].owner);
    kfree(chunk);
}

void put_chunk_rcu(struct rcu_head *head) { audit_put_chunk(container_of(head, struct audit_chunk, head)); }

// The mark's last reference went: its own chunk reference goes after a
// grace period, as lookups may still be walking to it.
void audit_tree_destroy_watch(struct fsnotify_mark *entry)
{
    struct audit_chunk *chunk = container_of(entry, struct audit_chunk, mark);
    call_rcu(&chunk->head, put_chunk_rcu);
}

struct audit_chunk *alloc_chunk(int count)
{
    size_t size = offsetof(struct audit_chunk, owners) + count * sizeof(node);
    auto *chunk = static_cast<struct audit_chunk *>(kzalloc(size, GFP_KERNEL_CTX));
    if (!chunk)
        return nullptr;
    INIT_LIST_HEAD(&chunk->hash);
    INIT_LIST_HEAD(&chunk->trees);
    chunk->count = count;
    atomic_long_set(&chunk->refs, 1);
    for (int i = 0; i < count; i++) {
        INIT_LIST_HEAD(&chunk->owners[i].list);
        chunk->owners[i].index = i;
    }
    // No event bits: the mark only tags the inode, and an empty mask does
    // not pin it, so the inode can still be evicted (which kills trees
    // rooted on it).
    fsnotify_init_mark(&chunk->mark, audit_tree_destroy_watch);
    return chunk;
}

// hash_lock held.
void insert_hash(struct audit_chunk *chunk)
{
    list_add_rcu(&chunk->hash, chunk_hash(chunk->mark.i.inode));
}

struct audit_chunk *find_chunk(node *p)
{
    int index = p->index & ~UNCOMMITTED;
    p -= index;
    return reinterpret_cast<struct audit_chunk *>(reinterpret_cast<char *>(p) - offsetof(struct audit_chunk, owners));
}

bool mark_alive(const struct fsnotify_mark *entry) { return entry->flags & FSNOTIFY_MARK_FLAG_ALIVE; }

// Removes one slot, replacing its chunk by one a slot smaller (entered and
// left with hash_lock held, dropped inside).
void untag_chunk(node *p)
{
    struct audit_chunk *chunk = find_chunk(p);
    struct fsnotify_mark *entry = &chunk->mark;
    struct audit_chunk *fresh = nullptr;
    struct audit_tree *owner;
    int size = chunk->count - 1;

    fsnotify_get_mark(entry);
    spin_unlock(&hash_lock);

    if (size)
        fresh = alloc_chunk(size);

    mutex_lock(&audit_tree_group->mark_mutex);
    spin_lock(&entry->lock);
    if (chunk->dead || !mark_alive(entry)) {
        spin_unlock(&entry->lock);
        mutex_unlock(&audit_tree_group->mark_mutex);
        if (fresh)
            free_chunk(fresh);
        goto out;
    }

    owner = p->owner;

    if (!size) {
        chunk->dead = 1;
        spin_lock(&hash_lock);
        list_del_init(&chunk->trees);
        if (owner->root == chunk)
            owner->root = nullptr;
        list_del_init(&p->list);
        list_del_rcu(&chunk->hash);
        spin_unlock(&hash_lock);
        spin_unlock(&entry->lock);
        fsnotify_destroy_mark_locked(entry, audit_tree_group);
        mutex_unlock(&audit_tree_group->mark_mutex);
        goto out;
    }

    if (!fresh)
        goto fallback;

    fsnotify_duplicate_mark(&fresh->mark, entry);
    if (fsnotify_add_mark_locked(&fresh->mark, audit_tree_group, entry->i.inode, nullptr, 1)) {
        fsnotify_put_mark(&fresh->mark);
        goto fallback;
    }

    chunk->dead = 1;
    spin_lock(&fresh->mark.lock);
    spin_lock(&hash_lock);
    list_replace_init(&chunk->trees, &fresh->trees);
    if (owner->root == chunk) {
        list_del_init(&owner->same_root);
        owner->root = nullptr;
    }
    for (int i = 0, j = 0; j <= size; i++, j++) {
        if (&chunk->owners[j] == p) {
            list_del_init(&p->list);
            i--;
            continue;
        }
        struct audit_tree *s = chunk->owners[j].owner;
        fresh->owners[i].owner = s;
        fresh->owners[i].index = chunk->owners[j].index - j + i;
        if (!s) // emptied by an earlier untag without memory
            continue;
        get_tree(s);
        list_replace_init(&chunk->owners[j].list, &fresh->owners[i].list);
    }
    list_replace_rcu(&chunk->hash, &fresh->hash);
    list_for_each_entry(owner, &fresh->trees, same_root)
        owner->root = fresh;
    spin_unlock(&hash_lock);
    spin_unlock(&fresh->mark.lock);
    spin_unlock(&entry->lock);
    fsnotify_destroy_mark_locked(entry, audit_tree_group);
    mutex_unlock(&audit_tree_group->mark_mutex);
    fsnotify_put_mark(&fresh->mark); // the initial reference
    goto out;

fallback:
    // No smaller chunk: leave this slot without owner.
    spin_lock(&hash_lock);
    if (owner->root == chunk) {
        list_del_init(&owner->same_root);
        owner->root = nullptr;
    }
    list_del_init(&p->list);
    p->owner = nullptr;
    put_tree(owner);
    spin_unlock(&hash_lock);
    spin_unlock(&entry->lock);
    mutex_unlock(&audit_tree_group->mark_mutex);
out:
    fsnotify_put_mark(entry);
    spin_lock(&hash_lock);
}

// The tree takes slot `p` of a chunk, uncommitted; the chunk becomes the
// tree's root if it has none (hash_lock held).
void take_slot(struct audit_chunk *chunk, node *p, unsigned index, struct audit_tree *tree)
{
    p->index = index | UNCOMMITTED;
    p->owner = tree;
    get_tree(tree);
    list_add(&p->list, &tree->chunks);
    if (!tree->root) {
        tree->root = chunk;
        list_add(&tree->same_root, &chunk->trees);
    }
}

// A chunk made for a tree that was killed meanwhile goes again at once
// (its mark added, the group's mark_mutex held, no spin lock).
void drop_unused_chunk(struct audit_chunk *chunk)
{
    chunk->dead = 1;
    fsnotify_destroy_mark_locked(&chunk->mark, audit_tree_group);
    mutex_unlock(&audit_tree_group->mark_mutex);
    fsnotify_put_mark(&chunk->mark);
}

int create_chunk(struct inode *inode, struct audit_tree *tree)
{
    struct audit_chunk *chunk = alloc_chunk(1);
    if (!chunk)
        return -ENOMEM;
    struct fsnotify_mark *entry = &chunk->mark;

    mutex_lock(&audit_tree_group->mark_mutex);
    if (fsnotify_add_mark_locked(entry, audit_tree_group, inode, nullptr, 0)) {
        mutex_unlock(&audit_tree_group->mark_mutex);
        fsnotify_put_mark(entry);
        return -ENOSPC;
    }
    spin_lock(&entry->lock);
    spin_lock(&hash_lock);
    if (tree->goner) {
        spin_unlock(&hash_lock);
        spin_unlock(&entry->lock);
        drop_unused_chunk(chunk);
        return 0;
    }
    take_slot(chunk, &chunk->owners[0], 0, tree);
    insert_hash(chunk);
    spin_unlock(&hash_lock);
    spin_unlock(&entry->lock);
    mutex_unlock(&audit_tree_group->mark_mutex);
    fsnotify_put_mark(entry); // the initial reference
    return 0;
}

// Adds the tree to the inode's chunk (the first tagged inode becomes the
// tree's root).
int tag_chunk(struct inode *inode, struct audit_tree *tree)
{
    struct fsnotify_mark *old_entry = fsnotify_find_inode_mark(audit_tree_group, inode);
    if (!old_entry)
        return create_chunk(inode, tree);
    struct audit_chunk *old = container_of(old_entry, struct audit_chunk, mark);

    spin_lock(&hash_lock);
    for (int n = 0; n < old->count; n++) {
        if (old->owners[n].owner == tree) {
            spin_unlock(&hash_lock);
            fsnotify_put_mark(old_entry);
            return 0;
        }
    }
    spin_unlock(&hash_lock);

    struct audit_chunk *chunk = alloc_chunk(old->count + 1);
    if (!chunk) {
        fsnotify_put_mark(old_entry);
        return -ENOMEM;
    }
    struct fsnotify_mark *chunk_entry = &chunk->mark;

    mutex_lock(&audit_tree_group->mark_mutex);
    spin_lock(&old_entry->lock);
    if (!mark_alive(old_entry)) {
        // The old mark is being torn down.
        spin_unlock(&old_entry->lock);
        mutex_unlock(&audit_tree_group->mark_mutex);
        fsnotify_put_mark(old_entry);
        free_chunk(chunk);
        return -ENOENT;
    }
    fsnotify_duplicate_mark(chunk_entry, old_entry);
    if (fsnotify_add_mark_locked(chunk_entry, audit_tree_group, old_entry->i.inode, nullptr, 1)) {
        spin_unlock(&old_entry->lock);
        mutex_unlock(&audit_tree_group->mark_mutex);
        fsnotify_put_mark(chunk_entry);
        fsnotify_put_mark(old_entry);
        return -ENOSPC;
    }

    // The new mark's lock was never taken before: nesting it is safe.
    spin_lock(&chunk_entry->lock);
    spin_lock(&hash_lock);
    if (tree->goner) {
        spin_unlock(&hash_lock);
        spin_unlock(&chunk_entry->lock);
        spin_unlock(&old_entry->lock);
        drop_unused_chunk(chunk);
        fsnotify_put_mark(old_entry);
        return 0;
    }
    list_replace_init(&old->trees, &chunk->trees);
    node *p = chunk->owners;
    for (int n = 0; n < old->count; n++, p++) {
        struct audit_tree *s = old->owners[n].owner;
        p->owner = s;
        p->index = old->owners[n].index;
        if (!s)
            continue;
        get_tree(s);
        list_replace_init(&old->owners[n].list, &p->list);
    }
    list_replace_rcu(&old->hash, &chunk->hash);
    struct audit_tree *owner;
    list_for_each_entry(owner, &chunk->trees, same_root)
        owner->root = chunk;
    old->dead = 1;
    take_slot(chunk, p, chunk->count - 1, tree);
    spin_unlock(&hash_lock);
    spin_unlock(&chunk_entry->lock);
    spin_unlock(&old_entry->lock);
    fsnotify_destroy_mark_locked(old_entry, audit_tree_group);
    mutex_unlock(&audit_tree_group->mark_mutex);
    fsnotify_put_mark(chunk_entry); // the initial reference
    fsnotify_put_mark(old_entry);   // the lookup's
    return 0;
}

void audit_tree_log_remove_rule(struct audit_krule *rule)
{
    // Reached from inode eviction too: no allocation re-enters a file system.
    struct audit_buffer *ab = audit_log_start(nullptr, GFP_NOFS_CTX, AUDIT_REC_SETTINGS_CHANGE);
    if (!ab)
        return;
    audit_log_format(ab, "op=");
    audit_log_n_string(ab, "remove rule", 11);
    audit_log_format(ab, " dir=");
    audit_log_untrustedstring(ab, rule->tree->pathname);
    audit_log_key(ab, rule->filterkey);
    audit_log_format(ab, " list=%d res=1", rule->listnr);
    audit_log_end(ab);
}

// audit_filter_mutex held.
void kill_rules(struct audit_tree *tree)
{
    struct audit_krule *rule, *next;
    list_for_each_entry_safe(rule, next, &tree->rules, rlist) {
        struct audit_entry *entry = container_of(rule, struct audit_entry, rule);
        list_del_init(&rule->rlist);
        if (rule->tree) {
            // Fully added (a rule still being added has no tree yet).
            audit_tree_log_remove_rule(rule);
            rule->tree = nullptr;
            list_del_rcu(&entry->list);
            list_del(&entry->rule.list);
            call_rcu(&entry->rcu, audit_free_rule_rcu);
        }
    }
}

// Removes every tag of a tree taken off its list, and that list's reference.
void prune_one(struct audit_tree *victim)
{
    spin_lock(&hash_lock);
    while (!list_empty(&victim->chunks)) {
        node *p = list_entry(victim->chunks.next, node, list);
        untag_chunk(p);
    }
    spin_unlock(&hash_lock);
    put_tree(victim);
}

// Undoes the tree's uncommitted tags; a tree left without its root tag is
// killed.
void trim_marked(struct audit_tree *tree)
{
    spin_lock(&hash_lock);
    if (tree->goner) {
        spin_unlock(&hash_lock);
        return;
    }
    for (struct list_head *p = tree->chunks.next, *q; p != &tree->chunks; p = q) {
        node *n = list_entry(p, node, list);
        q = p->next;
        if (n->index & UNCOMMITTED) {
            list_del_init(p);
            list_add(p, &tree->chunks);
        }
    }
    while (!list_empty(&tree->chunks)) {
        node *n = list_entry(tree->chunks.next, node, list);
        if (!(n->index & UNCOMMITTED))
            break;
        untag_chunk(n);
    }
    if (!tree->root && !tree->goner) {
        tree->goner = 1;
        spin_unlock(&hash_lock);
        mutex_lock(&audit_filter_mutex);
        kill_rules(tree);
        list_del_init(&tree->list);
        mutex_unlock(&audit_filter_mutex);
        prune_one(tree);
    } else {
        spin_unlock(&hash_lock);
    }
}

void commit_tags(struct audit_tree *tree)
{
    spin_lock(&hash_lock);
    node *n;
    list_for_each_entry(n, &tree->chunks, list)
        n->index &= ~UNCOMMITTED;
    spin_unlock(&hash_lock);
}

int prune_tree_thread(void *)
{
    mutex_lock(&audit_cmd_mutex);
    mutex_lock(&audit_filter_mutex);
    while (!list_empty(&prune_list)) {
        struct audit_tree *victim = list_entry(prune_list.next, struct audit_tree, list);
        list_del_init(&victim->list);
        mutex_unlock(&audit_filter_mutex);
        prune_one(victim);
        mutex_lock(&audit_filter_mutex);
    }
    mutex_unlock(&audit_filter_mutex);
    mutex_unlock(&audit_cmd_mutex);
    return 0;
}

// The trees on prune_list are pruned in a thread of their own: the
// callers hold locks pruning must not be taken under.  Should the thread
// not start, the trees stay listed until the next one does.
void audit_schedule_prune(void) { (void)kthread_run(prune_tree_thread, nullptr, "audit_prune_tree"); }

int tag_mount(struct vfsmount *mnt, void *arg)
{
    return tag_chunk(mnt->mnt_root->d_inode, static_cast<struct audit_tree *>(arg));
}

int compare_root(struct vfsmount *mnt, void *arg) { return mnt->mnt_root->d_inode == arg; }

// A tagged inode is going away (evicted, or its file system unmounted):
// every tree rooted on it dies.
void evict_chunk(struct audit_chunk *chunk)
{
    if (chunk->dead)
        return;
    chunk->dead = 1;

    struct list_head *postponed = audit_killed_trees();
    bool need_prune = false;
    mutex_lock(&audit_filter_mutex);
    spin_lock(&hash_lock);
    while (!list_empty(&chunk->trees)) {
        struct audit_tree *owner = list_entry(chunk->trees.next, struct audit_tree, same_root);
        owner->goner = 1;
        owner->root = nullptr;
        list_del_init(&owner->same_root);
        spin_unlock(&hash_lock);
        if (!postponed) {
            kill_rules(owner);
            list_move(&owner->list, &prune_list);
            need_prune = true;
        } else {
            // Killed when the audited call that lost it ends.
            list_move(&owner->list, postponed);
        }
        spin_lock(&hash_lock);
    }
    list_del_rcu(&chunk->hash);
    for (int n = 0; n < chunk->count; n++)
        list_del_init(&chunk->owners[n].list);
    spin_unlock(&hash_lock);
    mutex_unlock(&audit_filter_mutex);
    if (need_prune)
        audit_schedule_prune();
}

int audit_tree_handle_event(struct fsnotify_group *, struct inode *, struct fsnotify_mark *, struct fsnotify_mark *,
                            u32, void *, int, const unsigned char *, u32)
{
    return 0;
}

void audit_tree_freeing_mark(struct fsnotify_mark *entry, struct fsnotify_group *)
{
    evict_chunk(container_of(entry, struct audit_chunk, mark));
}

const struct fsnotify_ops audit_tree_ops = {
    .handle_event = audit_tree_handle_event,
    .free_group_priv = nullptr,
    .freeing_mark = audit_tree_freeing_mark,
    .free_event = nullptr,
};

// Before any task can make an audited call: lookups walk the hash.
int __init audit_tree_init(void)
{
    for (auto &head : chunk_hash_heads)
        INIT_LIST_HEAD(&head);
    struct fsnotify_group *group = fsnotify_alloc_group(&audit_tree_ops);
    if (IS_ERR(group)) {
        audit_panic("cannot initialize fsnotify group for rectree watches");
        return 0;
    }
    audit_tree_group = group;
    return 0;
}
postcore_initcall(audit_tree_init);

} // namespace

extern "C" {

void audit_put_chunk(struct audit_chunk *chunk)
{
    if (atomic_long_add_return(-1, &chunk->refs) == 0)
        free_chunk(chunk);
}

struct audit_chunk *audit_tree_lookup(const struct inode *inode)
{
    struct list_head *list = chunk_hash(inode);
    struct audit_chunk *p;
    list_for_each_entry_rcu(p, list, hash) {
        if (READ_ONCE(p->mark.i.inode) == inode) {
            atomic_long_inc(&p->refs);
            return p;
        }
    }
    return nullptr;
}

int audit_tree_match(struct audit_chunk *chunk, struct audit_tree *tree)
{
    for (int n = 0; n < chunk->count; n++)
        if (chunk->owners[n].owner == tree)
            return 1;
    return 0;
}

const char *audit_tree_path(struct audit_tree *tree) { return tree->pathname; }

void audit_put_tree(struct audit_tree *tree) { put_tree(tree); }

int audit_make_tree(struct audit_krule *rule, char *pathname, u32 op)
{
    // Without a group no inode can be tagged: refused, as watches are.
    if (!audit_tree_group)
        return -EOPNOTSUPP;
    if (pathname[0] != '/' || rule->listnr != AUDIT_LIST_EXIT || op != Audit_equal || rule->inode_f ||
        rule->watch || rule->tree)
        return -EINVAL;
    rule->tree = alloc_tree(pathname);
    if (!rule->tree)
        return -ENOMEM;
    return 0;
}

int audit_remove_tree_rule(struct audit_krule *rule)
{
    struct audit_tree *tree = rule->tree;
    if (!tree)
        return 0;
    spin_lock(&hash_lock);
    list_del_init(&rule->rlist);
    rule->tree = nullptr;
    if (list_empty(&tree->rules) && !tree->goner) {
        tree->root = nullptr;
        list_del_init(&tree->same_root);
        tree->goner = 1;
        list_move(&tree->list, &prune_list);
        spin_unlock(&hash_lock);
        audit_schedule_prune();
        return 1;
    }
    spin_unlock(&hash_lock);
    return 1;
}

int audit_add_tree_rule(struct audit_krule *rule)
{
    struct audit_tree *seed = rule->tree, *tree;
    rule->tree = nullptr;
    list_for_each_entry(tree, &tree_list, list) {
        if (!strcmp(seed->pathname, tree->pathname)) {
            put_tree(seed);
            rule->tree = tree;
            list_add(&rule->rlist, &tree->rules);
            return 0;
        }
    }
    tree = seed;
    list_add(&tree->list, &tree_list);
    list_add(&rule->rlist, &tree->rules);
    // The rule gets its tree only once tagged: a kill meanwhile finds it
    // half made and leaves it to us.
    mutex_unlock(&audit_filter_mutex);

    struct path path;
    struct vfsmount *mnt;
    int err = kern_path(tree->pathname, 0, &path);
    if (err)
        goto fail;
    mnt = collect_mounts(&path);
    path_put(&path);
    if (IS_ERR(mnt)) {
        err = PTR_ERR(mnt);
        goto fail;
    }

    get_tree(tree);
    err = iterate_mounts(tag_mount, tree, mnt);
    drop_collected_mounts(mnt);
    if (err) {
        // Undoing every tag kills the tree (it loses its root), which
        // drops the list's reference; ours goes below.
        trim_marked(tree);
        goto fail;
    }
    commit_tags(tree);

    mutex_lock(&audit_filter_mutex);
    if (list_empty(&rule->rlist)) {
        put_tree(tree);
        return -ENOENT;
    }
    rule->tree = tree;
    put_tree(tree);
    return 0;

fail:
    mutex_lock(&audit_filter_mutex);
    spin_lock(&hash_lock);
    bool killed = tree->goner;
    spin_unlock(&hash_lock);
    // A killed tree is on its killer's list, which now owns it.
    if (!killed)
        list_del_init(&tree->list);
    list_del_init(&tree->rules);
    put_tree(tree);
    return err;
}

void audit_trim_trees(void)
{
    struct list_head cursor;
    mutex_lock(&audit_filter_mutex);
    list_add(&cursor, &tree_list);
    while (cursor.next != &tree_list) {
        struct audit_tree *tree = container_of(cursor.next, struct audit_tree, list);
        get_tree(tree);
        list_del(&cursor);
        list_add(&cursor, &tree->list);
        mutex_unlock(&audit_filter_mutex);

        struct path path;
        if (!kern_path(tree->pathname, 0, &path)) {
            struct vfsmount *root_mnt = collect_mounts(&path);
            path_put(&path);
            if (!IS_ERR(root_mnt)) {
                spin_lock(&hash_lock);
                node *n;
                list_for_each_entry(n, &tree->chunks, list) {
                    struct audit_chunk *chunk = find_chunk(n);
                    n->index |= UNCOMMITTED;
                    if (iterate_mounts(compare_root, chunk->mark.i.inode, root_mnt))
                        n->index &= ~UNCOMMITTED;
                }
                spin_unlock(&hash_lock);
                trim_marked(tree);
                drop_collected_mounts(root_mnt);
            }
        }
        put_tree(tree);
        mutex_lock(&audit_filter_mutex);
    }
    list_del(&cursor);
    mutex_unlock(&audit_filter_mutex);
}

int audit_tag_tree(char *old, char *fresh)
{
    struct path path1, path2;
    int err = kern_path(fresh, 0, &path2);
    if (err)
        return err;
    struct vfsmount *tagged = collect_mounts(&path2);
    path_put(&path2);
    if (IS_ERR(tagged))
        return PTR_ERR(tagged);
    err = kern_path(old, 0, &path1);
    if (err) {
        drop_collected_mounts(tagged);
        return err;
    }

    struct list_head cursor, barrier;
    int failed = 0;
    mutex_lock(&audit_filter_mutex);
    list_add(&barrier, &tree_list);
    list_add(&cursor, &barrier);

    while (cursor.next != &tree_list) {
        struct audit_tree *tree = container_of(cursor.next, struct audit_tree, list);
        get_tree(tree);
        list_del(&cursor);
        list_add(&cursor, &tree->list);
        mutex_unlock(&audit_filter_mutex);

        bool good_one = false;
        if (!kern_path(tree->pathname, 0, &path2)) {
            good_one = path_is_under(&path1, &path2);
            path_put(&path2);
        }
        if (!good_one) {
            put_tree(tree);
            mutex_lock(&audit_filter_mutex);
            continue;
        }

        failed = iterate_mounts(tag_mount, tree, tagged);
        if (failed) {
            put_tree(tree);
            mutex_lock(&audit_filter_mutex);
            break;
        }

        mutex_lock(&audit_filter_mutex);
        spin_lock(&hash_lock);
        if (!tree->goner)
            list_move(&tree->list, &tree_list);
        spin_unlock(&hash_lock);
        put_tree(tree);
    }

    // The trees before the barrier are the ones tagged: keep or undo.
    while (barrier.prev != &tree_list) {
        struct audit_tree *tree = container_of(barrier.prev, struct audit_tree, list);
        get_tree(tree);
        list_move(&tree->list, &barrier);
        mutex_unlock(&audit_filter_mutex);
        if (failed)
            trim_marked(tree);
        else
            commit_tags(tree);
        put_tree(tree);
        mutex_lock(&audit_filter_mutex);
    }
    list_del(&barrier);
    list_del(&cursor);
    mutex_unlock(&audit_filter_mutex);
    path_put(&path1);
    drop_collected_mounts(tagged);
    return failed;
}

void audit_kill_trees(struct list_head *list)
{
    mutex_lock(&audit_cmd_mutex);
    mutex_lock(&audit_filter_mutex);
    while (!list_empty(list)) {
        struct audit_tree *victim = list_entry(list->next, struct audit_tree, list);
        kill_rules(victim);
        list_del_init(&victim->list);
        mutex_unlock(&audit_filter_mutex);
        prune_one(victim);
        mutex_lock(&audit_filter_mutex);
    }
    mutex_unlock(&audit_filter_mutex);
    mutex_unlock(&audit_cmd_mutex);
}

} // extern "C"

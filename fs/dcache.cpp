// The dentry cache: names bound to inodes, one tree per superblock, found
// by (parent, name) through one global hash table.
//
// Locking, outermost first: rename_lock (written around every change of a
// parent or name), an inode's i_lock, a parent's d_lock, a child's d_lock,
// the hash bucket's bit lock.  Where a lock is needed against that order
// (the inode or the parent while holding a dentry) it is try-locked and the
// whole step retried after a pause.
//
// Lock-free readers (the path walk) never take d_lock: they trust d_seq,
// which moves by 2 (or stays odd) whenever the name, parent or inode of a
// dentry changes, and every dentry that was ever hashed is freed only after
// an RCU grace period.
//
// An unused dentry is not freed on its last dput: it is marked referenced
// and parked on its superblock's LRU.  Lookups take references without
// touching the LRU; the shrinker's scan removes in-use entries lazily and
// gives referenced ones a second turn.
#include <tovix/bootmem.h>
#include <tovix/bug.h>
#include <tovix/cpumask.h>
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/kstrtox.h>
#include <tovix/kernel.h>
#include <tovix/list_bl.h>
#include <tovix/list_lru.h>
#include <tovix/mm.h>
#include <tovix/percpu-alloc.h>
#include <tovix/percpu.h>
#include <tovix/printk.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/security.h>
#include <tovix/seqlock.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/sysctl.h>
#include <tovix/uaccess.h>
#include <tovix/vsprintf.h>

#include <tovix/fsnotify.h>
#include <tovix/namei.h>

#include "file_events.h"
#include "name_hash.h"

extern "C" {

int sysctl_vfs_cache_pressure = 100;
DEFINE_SEQLOCK(rename_lock);
struct dentry_stat_t dentry_stat = {.nr_dentry = 0, .nr_unused = 0, .age_limit = 45, .want_pages = 0, .dummy = {0, 0}};
struct kmem_cache *names_cachep;
unsigned int d_hash_mask;
unsigned int d_hash_shift;

} // extern "C"

namespace {

struct kmem_cache *dentry_cache;
struct hlist_bl_head *dentry_hashtable;

DEFINE_PER_CPU(long, nr_dentry);
DEFINE_PER_CPU(long, nr_dentry_unused);

void count_add(long &counter, long v)
{
    preempt_disable();
    *this_cpu_ptr(&counter) += v;
    preempt_enable();
}

long count_sum(long &counter)
{
    long sum = 0;
    int cpu;
    for_each_possible_cpu(cpu)
        sum += per_cpu(counter, cpu);
    return sum < 0 ? 0 : sum;
}

// The bucket of (parent, hash): the parent's cache line tells equal names
// in different directories apart.
struct hlist_bl_head *d_bucket(const struct dentry *parent, unsigned int hash)
{
    hash += (unsigned long)parent / L1_CACHE_BYTES;
    return dentry_hashtable + ((u32)(hash * 0x9e370001u) >> (32 - d_hash_shift));
}

// A reader's sample of d_seq with the low bit cleared: a dentry in the
// middle of a change fails the caller's later recheck instead of stalling.
unsigned int raw_seq_sample(const seqcount_t *s)
{
    unsigned int ret = __atomic_load_n(&s->sequence, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    return ret & ~1u;
}

// Tells lock-free walkers that the dentry changed.
void dentry_rcuwalk_barrier(struct dentry *dentry)
{
    write_seqcount_begin(&dentry->d_seq);
    write_seqcount_end(&dentry->d_seq);
}

bool dname_external(const struct dentry *dentry) { return dentry->d_name.name != dentry->d_iname; }

// Compares the dentry's name with `tcount` bytes at `ct`, a word at a time
// while whole words remain.  The name pointer is read once: a concurrent
// rename may switch it, which the caller's d_seq check catches.
int dentry_cmp(const struct dentry *dentry, const unsigned char *ct, unsigned int tcount)
{
    const unsigned char *cs = READ_ONCE(dentry->d_name.name);
    for (; tcount >= 4; tcount -= 4, cs += 4, ct += 4) {
        u32 a, b;
        __builtin_memcpy(&a, cs, 4);
        __builtin_memcpy(&b, ct, 4);
        if (a != b)
            return 1;
    }
    for (; tcount; tcount--)
        if (*cs++ != *ct++)
            return 1;
    return 0;
}

// Equality of a candidate's name (its d_lock held, or its d_seq checked
// later) with a looked-up name under `parent`.
bool d_same_name(const struct dentry *dentry, const struct dentry *parent, const struct qstr *name)
{
    if (parent->d_flags & DFL_HAS_COMPARE)
        return parent->d_op->d_compare(parent, dentry, dentry->d_name.len,
                                       (const char *)dentry->d_name.name, name) == 0;
    if (dentry->d_name.len != name->len)
        return false;
    return dentry_cmp(dentry, name->name, name->len) == 0;
}

// ---- Freeing

void __d_free(struct callback_head *head)
{
    struct dentry *dentry = container_of(head, struct dentry, d_u.d_rcu);
    if (dname_external(dentry))
        kfree((void *)dentry->d_name.name);
    kmem_cache_free(dentry_cache, dentry);
}

void dentry_free(struct dentry *dentry)
{
    if (dentry->d_flags & DFL_RCU_FREE)
        call_rcu(&dentry->d_u.d_rcu, __d_free);
    else
        __d_free(&dentry->d_u.d_rcu);
}

// ---- LRU and shrink-list membership, all under d_lock.  An entry on a
// shrink list keeps DFL_ON_LRU and stays counted as unused until its list
// owner takes it off.

void d_lru_add(struct dentry *dentry)
{
    dentry->d_flags |= DFL_ON_LRU;
    count_add(nr_dentry_unused, 1);
    WARN_ON(!list_lru_add(&dentry->d_sb->s_dentry_lru, &dentry->d_lru));
}

void d_lru_del(struct dentry *dentry)
{
    dentry->d_flags &= ~DFL_ON_LRU;
    count_add(nr_dentry_unused, -1);
    WARN_ON(!list_lru_del(&dentry->d_sb->s_dentry_lru, &dentry->d_lru));
}

void d_shrink_del(struct dentry *dentry)
{
    list_del_init(&dentry->d_lru);
    dentry->d_flags &= ~(DFL_ON_SHRINK_LIST | DFL_ON_LRU);
    count_add(nr_dentry_unused, -1);
}

void d_shrink_add(struct dentry *dentry, struct list_head *list)
{
    list_add(&dentry->d_lru, list);
    dentry->d_flags |= DFL_ON_SHRINK_LIST | DFL_ON_LRU;
    count_add(nr_dentry_unused, 1);
}

// Inside a list_lru walk (the list lock held): off the LRU for good ...
void d_lru_isolate(struct dentry *dentry)
{
    dentry->d_flags &= ~DFL_ON_LRU;
    count_add(nr_dentry_unused, -1);
    list_del_init(&dentry->d_lru);
}

// ... or onto the walker's dispose list, still counted as unused.
void d_lru_shrink_move(struct dentry *dentry, struct list_head *list)
{
    dentry->d_flags |= DFL_ON_SHRINK_LIST;
    list_move_tail(&dentry->d_lru, list);
}

// ---- Teardown

// Both ways of letting go of the inode end alike once it is detached:
// the locks go first, since the final iput may sleep.
void dentry_drop_detached_inode(struct dentry *dentry, struct inode *inode)
{
    spin_unlock(&dentry->d_lock);
    spin_unlock(&inode->i_lock);
    if (!inode->i_nlink)
        fsnotify_inoderemove(inode);
    if (dentry->d_op && dentry->d_op->d_iput)
        dentry->d_op->d_iput(dentry, inode);
    else
        iput(inode);
}

// Lets go of the inode; drops d_lock and the inode's i_lock.
void dentry_iput(struct dentry *dentry)
{
    struct inode *inode = dentry->d_inode;
    if (!inode) {
        spin_unlock(&dentry->d_lock);
        return;
    }
    dentry->d_inode = nullptr;
    hlist_del_init(&dentry->d_alias);
    dentry_drop_detached_inode(dentry, inode);
}

// Turns a positive dentry negative (d_delete of the last user): same as
// above, but the dentry stays alive and walkers must see the change.
void dentry_unlink_inode(struct dentry *dentry)
{
    struct inode *inode = dentry->d_inode;
    dentry->d_flags &= ~(DFL_TYPE_MASK | DFL_AUTOMOUNT);
    dentry->d_inode = nullptr;
    hlist_del_init(&dentry->d_alias);
    dentry_rcuwalk_barrier(dentry);
    dentry_drop_detached_inode(dentry, inode);
}

// Caller holds d_lock, the parent's d_lock (unless a root) and the inode's
// i_lock (if any); all three are released.
void __dentry_kill(struct dentry *dentry)
{
    struct dentry *parent = IS_ROOT(dentry) ? nullptr : dentry->d_parent;
    lockref_mark_dead(&dentry->d_lockref);
    if ((dentry->d_flags & DFL_HAS_PRUNE) && !d_unhashed(dentry))
        dentry->d_op->d_prune(dentry);
    if ((dentry->d_flags & (DFL_ON_LRU | DFL_ON_SHRINK_LIST)) == DFL_ON_LRU)
        d_lru_del(dentry);
    __d_drop(dentry);
    // A walker ascending through this entry notices DFL_KILLED and
    // restarts; the link itself is reused by the RCU callback.
    __list_del_entry(&dentry->d_u.d_child);
    dentry->d_flags |= DFL_KILLED;
    if (parent)
        spin_unlock(&parent->d_lock);
    dentry_iput(dentry);
    count_add(nr_dentry, -1);
    if (dentry->d_op && dentry->d_op->d_release)
        dentry->d_op->d_release(dentry);

    bool can_free = true;
    spin_lock(&dentry->d_lock);
    if (dentry->d_flags & DFL_ON_SHRINK_LIST) {
        dentry->d_flags |= DFL_MAY_FREE;
        can_free = false;
    }
    spin_unlock(&dentry->d_lock);
    if (can_free)
        dentry_free(dentry);
}

// d_lock held, count 1: tears the dentry down if the inode and parent locks
// can be had without waiting and returns the parent (whose reference the
// dentry held); otherwise releases d_lock, pauses and returns the dentry to
// try again.
struct dentry *dentry_kill(struct dentry *dentry)
{
    struct inode *inode = dentry->d_inode;
    struct dentry *parent = nullptr;
    if (inode && !spin_trylock(&inode->i_lock))
        goto failed;
    if (!IS_ROOT(dentry)) {
        parent = dentry->d_parent;
        if (!spin_trylock(&parent->d_lock)) {
            if (inode)
                spin_unlock(&inode->i_lock);
            goto failed;
        }
    }
    __dentry_kill(dentry);
    return parent;
failed:
    spin_unlock(&dentry->d_lock);
    arch_cpu_relax();
    return dentry;
}

// With d_lock held: also locks the parent (null for a root or a dead
// entry), re-taking the child's lock in the right order if needed.
struct dentry *lock_parent(struct dentry *dentry)
{
    if (dentry->d_lockref.count < 0)
        return nullptr;
    if (IS_ROOT(dentry))
        return nullptr;
    struct dentry *parent = dentry->d_parent;
    if (spin_trylock(&parent->d_lock))
        return parent;
    rcu_read_lock();
    spin_unlock(&dentry->d_lock);
    for (;;) {
        parent = READ_ONCE(dentry->d_parent);
        spin_lock(&parent->d_lock);
        if (parent == dentry->d_parent)
            break;
        spin_unlock(&parent->d_lock);
    }
    rcu_read_unlock();
    if (parent != dentry)
        spin_lock(&dentry->d_lock);
    else
        parent = nullptr;
    return parent;
}

void shrink_dentry_list(struct list_head *list)
{
    while (!list_empty(list)) {
        struct dentry *dentry = list_entry(list->prev, struct dentry, d_lru);
        spin_lock(&dentry->d_lock);
        struct dentry *parent = lock_parent(dentry);
        d_shrink_del(dentry);

        // In use again: a lookup found it meanwhile.
        if (dentry->d_lockref.count > 0) {
            spin_unlock(&dentry->d_lock);
            if (parent)
                spin_unlock(&parent->d_lock);
            continue;
        }
        // Killed by someone else while it sat here: its memory is ours.
        if (dentry->d_flags & DFL_KILLED) {
            bool can_free = dentry->d_flags & DFL_MAY_FREE;
            spin_unlock(&dentry->d_lock);
            if (parent)
                spin_unlock(&parent->d_lock);
            if (can_free)
                dentry_free(dentry);
            continue;
        }
        struct inode *inode = dentry->d_inode;
        if (inode && !spin_trylock(&inode->i_lock)) {
            d_shrink_add(dentry, list);
            spin_unlock(&dentry->d_lock);
            if (parent)
                spin_unlock(&parent->d_lock);
            continue;
        }
        __dentry_kill(dentry);

        // The reference the child held on each ancestor goes too; an
        // ancestor left with none is killed the same way.
        dentry = parent;
        while (dentry && !lockref_put_or_lock(&dentry->d_lockref)) {
            parent = lock_parent(dentry);
            if (dentry->d_lockref.count != 1) {
                dentry->d_lockref.count--;
                spin_unlock(&dentry->d_lock);
                if (parent)
                    spin_unlock(&parent->d_lock);
                break;
            }
            inode = dentry->d_inode;
            if (inode && !spin_trylock(&inode->i_lock)) {
                spin_unlock(&dentry->d_lock);
                if (parent)
                    spin_unlock(&parent->d_lock);
                arch_cpu_relax();
                continue;
            }
            __dentry_kill(dentry);
            dentry = parent;
        }
    }
}

enum lru_status dentry_lru_isolate(struct list_head *item, spinlock_t *, void *arg)
{
    auto *freeable = static_cast<struct list_head *>(arg);
    struct dentry *dentry = container_of(item, struct dentry, d_lru);

    // The list lock nests inside d_lock elsewhere: only try here.
    if (!spin_trylock(&dentry->d_lock))
        return LRU_SKIP;
    if (dentry->d_lockref.count) {
        d_lru_isolate(dentry);
        spin_unlock(&dentry->d_lock);
        return LRU_REMOVED;
    }
    if (dentry->d_flags & DFL_REFERENCED) {
        dentry->d_flags &= ~DFL_REFERENCED;
        spin_unlock(&dentry->d_lock);
        return LRU_ROTATE;
    }
    d_lru_shrink_move(dentry, freeable);
    spin_unlock(&dentry->d_lock);
    return LRU_REMOVED;
}

enum lru_status dentry_lru_isolate_shrink(struct list_head *item, spinlock_t *, void *arg)
{
    auto *freeable = static_cast<struct list_head *>(arg);
    struct dentry *dentry = container_of(item, struct dentry, d_lru);
    if (!spin_trylock(&dentry->d_lock))
        return LRU_SKIP;
    d_lru_shrink_move(dentry, freeable);
    spin_unlock(&dentry->d_lock);
    return LRU_REMOVED;
}

// ---- Tree walks

} // namespace

extern "C" {

// Visits `parent` and its subtree depth-first, each visited dentry locked
// (and its parent's lock held while descending).  A first pass samples
// rename_lock; if a rename or a kill disturbs the ascent, the walk restarts
// with rename_lock held, unless a callback asked for no retry.
void d_walk(struct dentry *parent, void *data, enum d_walk_ret (*enter)(void *, struct dentry *),
            void (*finish)(void *))
{
    struct dentry *this_parent;
    struct list_head *next;
    unsigned int seq = read_seqbegin(&rename_lock);
    bool locked = false;
    bool retry = true;
    enum d_walk_ret ret;

again:
    this_parent = parent;
    spin_lock(&this_parent->d_lock);
    ret = enter(data, this_parent);
    switch (ret) {
    case D_WALK_CONTINUE:
        break;
    case D_WALK_QUIT:
    case D_WALK_SKIP:
        goto out_unlock;
    case D_WALK_NORETRY:
        retry = false;
        break;
    }
repeat:
    next = this_parent->d_subdirs.next;
resume:
    while (next != &this_parent->d_subdirs) {
        struct dentry *dentry = list_entry(next, struct dentry, d_u.d_child);
        next = next->next;
        spin_lock(&dentry->d_lock);
        ret = enter(data, dentry);
        switch (ret) {
        case D_WALK_CONTINUE:
            break;
        case D_WALK_QUIT:
            spin_unlock(&dentry->d_lock);
            goto out_unlock;
        case D_WALK_NORETRY:
            retry = false;
            break;
        case D_WALK_SKIP:
            spin_unlock(&dentry->d_lock);
            continue;
        }
        if (!list_empty(&dentry->d_subdirs)) {
            spin_unlock(&this_parent->d_lock);
            this_parent = dentry;
            goto repeat;
        }
        spin_unlock(&dentry->d_lock);
    }

    // All children done: go back up.
    rcu_read_lock();
    while (this_parent != parent) {
        struct dentry *child = this_parent;
        this_parent = child->d_parent;
        spin_unlock(&child->d_lock);
        spin_lock(&this_parent->d_lock);
        if (this_parent != child->d_parent || (child->d_flags & DFL_KILLED) ||
            (!locked && read_seqretry(&rename_lock, seq))) {
            spin_unlock(&this_parent->d_lock);
            rcu_read_unlock();
            goto rename_retry;
        }
        next = child->d_u.d_child.next;
        // Skip siblings torn down while the lock was dropped.
        while (next != &this_parent->d_subdirs &&
               (list_entry(next, struct dentry, d_u.d_child)->d_flags & DFL_KILLED))
            next = next->next;
        rcu_read_unlock();
        goto resume;
    }
    rcu_read_unlock();
    if (!locked && read_seqretry(&rename_lock, seq)) {
        spin_unlock(&this_parent->d_lock);
        goto rename_retry;
    }
    if (finish)
        finish(data);

out_unlock:
    spin_unlock(&this_parent->d_lock);
    if (locked)
        write_sequnlock(&rename_lock);
    return;

rename_retry:
    if (locked)
        write_sequnlock(&rename_lock);
    if (!retry)
        return;
    write_seqlock(&rename_lock);
    locked = true;
    goto again;
}

} // extern "C"

namespace {

struct select_data {
    struct dentry *start;
    struct list_head dispose;
    int found;
};

enum d_walk_ret select_collect(void *_data, struct dentry *dentry)
{
    auto *data = static_cast<struct select_data *>(_data);
    enum d_walk_ret ret = D_WALK_CONTINUE;
    if (data->start == dentry)
        goto out;
    if (dentry->d_flags & DFL_ON_SHRINK_LIST) {
        data->found++;
    } else {
        if (dentry->d_flags & DFL_ON_LRU)
            d_lru_del(dentry);
        if (!dentry->d_lockref.count) {
            d_shrink_add(dentry, &data->dispose);
            data->found++;
        }
    }
    // Free what was gathered before rescheduling; never restart a walk
    // that already moved entries to the list.
    if (!list_empty(&data->dispose))
        ret = need_resched() ? D_WALK_QUIT : D_WALK_NORETRY;
out:
    return ret;
}

enum d_walk_ret check_mount(void *data, struct dentry *dentry)
{
    if (d_mountpoint(dentry)) {
        *static_cast<int *>(data) = 1;
        return D_WALK_QUIT;
    }
    return D_WALK_CONTINUE;
}

enum d_walk_ret check_and_collect(void *_data, struct dentry *dentry)
{
    auto *data = static_cast<struct select_data *>(_data);
    if (d_mountpoint(dentry)) {
        data->found = -EBUSY;
        return D_WALK_QUIT;
    }
    return select_collect(_data, dentry);
}

void check_and_drop(void *_data)
{
    auto *data = static_cast<struct select_data *>(_data);
    if (d_mountpoint(data->start))
        data->found = -EBUSY;
    if (!data->found)
        __d_drop(data->start);
}

enum d_walk_ret umount_check(void *_data, struct dentry *dentry)
{
    struct dentry *top = static_cast<struct dentry *>(_data);
    // Only the leaves: their ancestors are busy because of them.
    if (!list_empty(&dentry->d_subdirs))
        return D_WALK_CONTINUE;
    // The top is expected to hold the reference being dropped.
    if (dentry == top && dentry->d_lockref.count == 1)
        return D_WALK_CONTINUE;
    struct super_block *sb = dentry->d_sb;
    printk(KERN_ERR "BUG: Dentry %p{i=%lx,n=%pd}  still in use (%d) [unmount of %s %s]\n", dentry,
           dentry->d_inode ? (unsigned long)dentry->d_inode->i_ino : 0UL, dentry, dentry->d_lockref.count,
           sb->s_type->name, sb->s_id);
    WARN_ON(1);
    return D_WALK_CONTINUE;
}

void do_one_tree(struct dentry *dentry)
{
    shrink_dcache_parent(dentry);
    d_walk(dentry, dentry, umount_check, nullptr);
    d_drop(dentry);
    dput(dentry);
}

enum d_walk_ret d_genocide_kill(void *data, struct dentry *dentry)
{
    struct dentry *root = static_cast<struct dentry *>(data);
    if (dentry != root) {
        if (d_unhashed(dentry) || !dentry->d_inode)
            return D_WALK_SKIP;
        if (!(dentry->d_flags & DFL_PIN_DROPPED)) {
            dentry->d_flags |= DFL_PIN_DROPPED;
            dentry->d_lockref.count--;
        }
    }
    return D_WALK_CONTINUE;
}

// ---- Instantiation

// The type bits of a dentry bound to `inode`; the answers about the
// inode's operations are cached in i_opflags (the caller holds i_lock).
unsigned int d_flags_for_inode(struct inode *inode)
{
    if (!inode)
        return DFL_TYPE_NONE;
    unsigned int add_flags = DFL_TYPE_FILE;
    if (S_ISDIR(inode->i_mode)) {
        add_flags = DFL_TYPE_DIR;
        if (!(inode->i_opflags & IOPF_HAS_LOOKUP)) {
            if (!inode->i_op->lookup)
                add_flags = DFL_TYPE_AUTODIR;
            else
                inode->i_opflags |= IOPF_HAS_LOOKUP;
        }
    } else if (!(inode->i_opflags & IOPF_NO_FOLLOW_LINK)) {
        if (inode->i_op->follow_link)
            add_flags = DFL_TYPE_SYMLINK;
        else
            inode->i_opflags |= IOPF_NO_FOLLOW_LINK;
    }
    if (inode->i_flags & IFL_AUTOMOUNT)
        add_flags |= DFL_AUTOMOUNT;
    return add_flags;
}

void __d_set_type(struct dentry *dentry, unsigned int type)
{
    dentry->d_flags = (dentry->d_flags & ~(DFL_TYPE_MASK | DFL_AUTOMOUNT)) | type;
}

// Children of a watched directory report their events to it.
void d_update_parent_watched(struct dentry *dentry)
{
    struct dentry *parent = dentry->d_parent;
    struct inode *pinode = parent->d_inode;
    bool watched = pinode && (pinode->i_fsnotify_mask & FSNOTIFY_EVENT_ON_CHILD) &&
                   (pinode->i_fsnotify_mask & ~FSNOTIFY_EVENT_ON_CHILD);
    if (watched)
        dentry->d_flags |= DFL_PARENT_WATCHED;
    else
        dentry->d_flags &= ~DFL_PARENT_WATCHED;
}

// The inode's i_lock is held (if there is an inode).
void __d_instantiate(struct dentry *dentry, struct inode *inode)
{
    unsigned int add_flags = d_flags_for_inode(inode);
    spin_lock(&dentry->d_lock);
    __d_set_type(dentry, add_flags);
    if (inode)
        hlist_add_head(&dentry->d_alias, &inode->i_dentry);
    dentry->d_inode = inode;
    dentry_rcuwalk_barrier(dentry);
    d_update_parent_watched(dentry);
    spin_unlock(&dentry->d_lock);
}

// An alias of `inode` named like `entry` in the same parent, referenced;
// otherwise `entry` gets the inode and null is returned.  i_lock held.
struct dentry *__d_instantiate_unique(struct dentry *entry, struct inode *inode)
{
    if (!inode) {
        __d_instantiate(entry, nullptr);
        return nullptr;
    }
    struct dentry *alias;
    hlist_for_each_entry(alias, &inode->i_dentry, d_alias) {
        if (alias->d_name.hash != entry->d_name.hash || alias->d_parent != entry->d_parent ||
            alias->d_name.len != entry->d_name.len)
            continue;
        if (dentry_cmp(alias, entry->d_name.name, entry->d_name.len))
            continue;
        dget(alias);
        return alias;
    }
    __d_instantiate(entry, inode);
    return nullptr;
}

// A referenced alias, preferring connected ones; i_lock held.
struct dentry *__d_find_alias(struct inode *inode)
{
    struct dentry *alias, *discon_alias = nullptr;
again:
    hlist_for_each_entry(alias, &inode->i_dentry, d_alias) {
        spin_lock(&alias->d_lock);
        if (S_ISDIR(inode->i_mode) || !d_unhashed(alias)) {
            if (IS_ROOT(alias) && (alias->d_flags & DFL_DISCONNECTED)) {
                discon_alias = alias;
            } else {
                alias->d_lockref.count++;
                spin_unlock(&alias->d_lock);
                return alias;
            }
        }
        spin_unlock(&alias->d_lock);
    }
    if (discon_alias) {
        alias = discon_alias;
        spin_lock(&alias->d_lock);
        if (S_ISDIR(inode->i_mode) || !d_unhashed(alias)) {
            alias->d_lockref.count++;
            spin_unlock(&alias->d_lock);
            return alias;
        }
        spin_unlock(&alias->d_lock);
        discon_alias = nullptr;
        goto again;
    }
    return nullptr;
}

struct dentry *__d_find_any_alias(struct inode *inode)
{
    if (hlist_empty(&inode->i_dentry))
        return nullptr;
    struct dentry *alias = hlist_entry(inode->i_dentry.first, struct dentry, d_alias);
    spin_lock(&alias->d_lock);
    alias->d_lockref.count++;
    spin_unlock(&alias->d_lock);
    return alias;
}

// A disconnected root alias of a directory, referenced; i_lock held.
struct dentry *__d_find_root_alias(struct inode *inode)
{
    struct dentry *alias;
    hlist_for_each_entry(alias, &inode->i_dentry, d_alias) {
        if (IS_ROOT(alias) && (alias->d_flags & DFL_DISCONNECTED)) {
            spin_lock(&alias->d_lock);
            alias->d_lockref.count++;
            spin_unlock(&alias->d_lock);
            return alias;
        }
    }
    return nullptr;
}

void _d_rehash(struct dentry *entry, struct hlist_bl_head *b)
{
    hlist_bl_lock(b);
    entry->d_flags |= DFL_RCU_FREE;
    hlist_bl_add_head_rcu(&entry->d_hash, b);
    hlist_bl_unlock(b);
}

// ---- Moving

void swap_ptr(const unsigned char *&a, const unsigned char *&b)
{
    const unsigned char *t = a;
    a = b;
    b = t;
}

void switch_names(struct dentry *dentry, struct dentry *target)
{
    if (dname_external(target)) {
        if (dname_external(dentry)) {
            swap_ptr(target->d_name.name, dentry->d_name.name);
        } else {
            memcpy(target->d_iname, dentry->d_name.name, dentry->d_name.len + 1);
            dentry->d_name.name = target->d_name.name;
            target->d_name.name = target->d_iname;
        }
    } else {
        if (dname_external(dentry)) {
            memcpy(dentry->d_iname, target->d_name.name, target->d_name.len + 1);
            target->d_name.name = dentry->d_name.name;
            dentry->d_name.name = dentry->d_iname;
        } else {
            // Both inline: swap the whole areas even for a plain move.  The
            // lengths are swapped below, so a target that kept its own bytes
            // would carry the other name's length and expose whatever lies
            // past its terminator to d_path of a still-open file.
            unsigned char tmp[DNAME_INLINE_LEN];
            memcpy(tmp, dentry->d_iname, DNAME_INLINE_LEN);
            memcpy(dentry->d_iname, target->d_iname, DNAME_INLINE_LEN);
            memcpy(target->d_iname, tmp, DNAME_INLINE_LEN);
        }
    }
    u64 hl = dentry->d_name.hash_len;
    dentry->d_name.hash_len = target->d_name.hash_len;
    target->d_name.hash_len = hl;
}

void dentry_lock_for_move(struct dentry *dentry, struct dentry *target)
{
    if (IS_ROOT(dentry) || dentry->d_parent == target->d_parent) {
        spin_lock(&target->d_parent->d_lock);
    } else if (d_ancestor(dentry->d_parent, target->d_parent)) {
        spin_lock(&dentry->d_parent->d_lock);
        spin_lock(&target->d_parent->d_lock);
    } else {
        spin_lock(&target->d_parent->d_lock);
        spin_lock(&dentry->d_parent->d_lock);
    }
    if (target < dentry) {
        spin_lock(&target->d_lock);
        spin_lock(&dentry->d_lock);
    } else {
        spin_lock(&dentry->d_lock);
        spin_lock(&target->d_lock);
    }
}

void dentry_unlock_parents_for_move(struct dentry *dentry, struct dentry *target)
{
    if (target->d_parent != dentry->d_parent)
        spin_unlock(&dentry->d_parent->d_lock);
    if (target->d_parent != target)
        spin_unlock(&target->d_parent->d_lock);
}

// rename_lock is held for writing.  `dentry` takes `target`'s name and
// place; `target` becomes an unhashed root (or, exchanging, takes
// `dentry`'s old place).
void __d_move(struct dentry *dentry, struct dentry *target, bool exchange)
{
    if (!dentry->d_inode)
        printk(KERN_WARNING "VFS: moving negative dcache entry\n");
    BUG_ON(d_ancestor(dentry, target));
    BUG_ON(d_ancestor(target, dentry));

    dentry_lock_for_move(dentry, target);
    write_seqcount_begin(&dentry->d_seq);
    write_seqcount_begin(&target->d_seq);

    __d_drop(dentry);
    _d_rehash(dentry, d_bucket(target->d_parent, target->d_name.hash));
    __d_drop(target);
    if (exchange)
        _d_rehash(target, d_bucket(dentry->d_parent, dentry->d_name.hash));

    list_del(&dentry->d_u.d_child);
    list_del(&target->d_u.d_child);
    switch_names(dentry, target);

    if (IS_ROOT(dentry)) {
        dentry->d_parent = target->d_parent;
        target->d_parent = target;
        INIT_LIST_HEAD(&target->d_u.d_child);
    } else {
        struct dentry *p = dentry->d_parent;
        dentry->d_parent = target->d_parent;
        target->d_parent = p;
        list_add(&target->d_u.d_child, &target->d_parent->d_subdirs);
    }
    list_add(&dentry->d_u.d_child, &dentry->d_parent->d_subdirs);

    write_seqcount_end(&target->d_seq);
    write_seqcount_end(&dentry->d_seq);
    dentry_unlock_parents_for_move(dentry, target);
    if (exchange)
        d_update_parent_watched(target);
    spin_unlock(&target->d_lock);
    d_update_parent_watched(dentry);
    spin_unlock(&dentry->d_lock);
}

// A disconnected root alias `anon` takes the place of `dentry` (which
// becomes a root); rename_lock written, the inode's i_lock held.
void __d_materialise_dentry(struct dentry *dentry, struct dentry *anon)
{
    struct dentry *dparent = dentry->d_parent;
    spin_lock(&dparent->d_lock);
    if (dentry < anon) {
        spin_lock(&dentry->d_lock);
        spin_lock(&anon->d_lock);
    } else {
        spin_lock(&anon->d_lock);
        spin_lock(&dentry->d_lock);
    }
    write_seqcount_begin(&dentry->d_seq);
    write_seqcount_begin(&anon->d_seq);

    __d_drop(anon); // off s_anon while still a root
    switch_names(dentry, anon);
    dentry->d_parent = dentry;
    list_del_init(&dentry->d_u.d_child);
    anon->d_parent = dparent;
    list_move(&anon->d_u.d_child, &dparent->d_subdirs);

    write_seqcount_end(&anon->d_seq);
    write_seqcount_end(&dentry->d_seq);
    spin_unlock(&dparent->d_lock);
    spin_unlock(&dentry->d_lock);
    spin_unlock(&anon->d_lock);
}

} // namespace

extern "C" {

// ---- Allocation

struct dentry *__d_alloc(struct super_block *sb, const struct qstr *name)
{
    struct dentry *dentry = static_cast<struct dentry *>(kmem_cache_alloc(dentry_cache, GFP_KERNEL_CTX));
    if (!dentry)
        return nullptr;

    // Terminate the inline area first: a lock-free reader comparing
    // against it never runs off the end.
    dentry->d_iname[DNAME_INLINE_LEN - 1] = 0;
    unsigned char *dname;
    if (name->len > DNAME_INLINE_LEN - 1) {
        dname = static_cast<unsigned char *>(kmalloc(name->len + 1, GFP_KERNEL_CTX));
        if (!dname) {
            kmem_cache_free(dentry_cache, dentry);
            return nullptr;
        }
    } else {
        dname = dentry->d_iname;
    }
    dentry->d_name.len = name->len;
    dentry->d_name.hash = name->hash;
    memcpy(dname, name->name, name->len);
    dname[name->len] = 0;
    // The name is complete before its pointer is visible.
    __atomic_thread_fence(__ATOMIC_RELEASE);
    dentry->d_name.name = dname;

    dentry->d_lockref.count = 1;
    spin_lock_init(&dentry->d_lock);
    dentry->d_flags = 0;
    seqcount_init(&dentry->d_seq);
    dentry->d_inode = nullptr;
    dentry->d_parent = dentry;
    dentry->d_sb = sb;
    dentry->d_op = nullptr;
    dentry->d_fsdata = nullptr;
    dentry->d_time = 0;
    INIT_HLIST_BL_NODE(&dentry->d_hash);
    INIT_LIST_HEAD(&dentry->d_lru);
    INIT_LIST_HEAD(&dentry->d_subdirs);
    INIT_HLIST_NODE(&dentry->d_alias);
    INIT_LIST_HEAD(&dentry->d_u.d_child);
    d_set_d_op(dentry, dentry->d_sb->s_d_op);

    count_add(nr_dentry, 1);
    return dentry;
}

struct dentry *d_alloc(struct dentry *parent, const struct qstr *name)
{
    struct dentry *dentry = __d_alloc(parent->d_sb, name);
    if (!dentry)
        return nullptr;
    spin_lock(&parent->d_lock);
    // No lookups can see the child yet, so the parent's count is enough.
    parent->d_lockref.count++;
    dentry->d_parent = parent;
    list_add(&dentry->d_u.d_child, &parent->d_subdirs);
    spin_unlock(&parent->d_lock);
    return dentry;
}

struct dentry *d_alloc_pseudo(struct super_block *sb, const struct qstr *name) { return __d_alloc(sb, name); }

struct dentry *d_alloc_name(struct dentry *parent, const char *name)
{
    struct qstr q;
    q.name = reinterpret_cast<const unsigned char *>(name);
    q.len = (u32)strlen(name);
    q.hash = full_name_hash(q.name, q.len);
    return d_alloc(parent, &q);
}

void d_set_d_op(struct dentry *dentry, const struct dentry_operations *op)
{
    WARN_ON_ONCE(dentry->d_op);
    WARN_ON_ONCE(dentry->d_flags & (DFL_HAS_HASH | DFL_HAS_COMPARE | DFL_HAS_REVALIDATE |
                                    DFL_HAS_WEAK_REVALIDATE | DFL_HAS_DELETE | DFL_HAS_PRUNE));
    dentry->d_op = op;
    if (!op)
        return;
    if (op->d_hash)
        dentry->d_flags |= DFL_HAS_HASH;
    if (op->d_compare)
        dentry->d_flags |= DFL_HAS_COMPARE;
    if (op->d_revalidate)
        dentry->d_flags |= DFL_HAS_REVALIDATE;
    if (op->d_weak_revalidate)
        dentry->d_flags |= DFL_HAS_WEAK_REVALIDATE;
    if (op->d_delete)
        dentry->d_flags |= DFL_HAS_DELETE;
    if (op->d_prune)
        dentry->d_flags |= DFL_HAS_PRUNE;
}

void d_instantiate(struct dentry *entry, struct inode *inode)
{
    BUG_ON(!hlist_unhashed(&entry->d_alias));
    if (inode)
        spin_lock(&inode->i_lock);
    __d_instantiate(entry, inode);
    if (inode)
        spin_unlock(&inode->i_lock);
    security_d_instantiate(entry, inode);
}

int d_instantiate_no_diralias(struct dentry *entry, struct inode *inode)
{
    BUG_ON(!hlist_unhashed(&entry->d_alias));
    spin_lock(&inode->i_lock);
    if (S_ISDIR(inode->i_mode) && !hlist_empty(&inode->i_dentry)) {
        spin_unlock(&inode->i_lock);
        iput(inode);
        return -EBUSY;
    }
    __d_instantiate(entry, inode);
    spin_unlock(&inode->i_lock);
    security_d_instantiate(entry, inode);
    return 0;
}

struct dentry *d_instantiate_unique(struct dentry *entry, struct inode *inode)
{
    BUG_ON(!hlist_unhashed(&entry->d_alias));
    if (inode)
        spin_lock(&inode->i_lock);
    struct dentry *result = __d_instantiate_unique(entry, inode);
    if (inode)
        spin_unlock(&inode->i_lock);
    if (!result) {
        security_d_instantiate(entry, inode);
        return nullptr;
    }
    BUG_ON(!d_unhashed(result));
    iput(inode);
    return result;
}

struct dentry *d_make_root(struct inode *root_inode)
{
    if (!root_inode)
        return nullptr;
    static const struct qstr name = QSTR_INIT("/", 1);
    struct dentry *res = __d_alloc(root_inode->i_sb, &name);
    if (res)
        d_instantiate(res, root_inode);
    else
        iput(root_inode);
    return res;
}

void d_tmpfile(struct dentry *dentry, struct inode *inode)
{
    inode_dec_link_count(inode);
    BUG_ON(dentry->d_name.name != dentry->d_iname || !hlist_unhashed(&dentry->d_alias) || !d_unlinked(dentry));
    spin_lock(&dentry->d_parent->d_lock);
    spin_lock(&dentry->d_lock);
    dentry->d_name.len = (u32)snprintf((char *)dentry->d_iname, DNAME_INLINE_LEN, "#%llu",
                                       (unsigned long long)inode->i_ino);
    spin_unlock(&dentry->d_lock);
    spin_unlock(&dentry->d_parent->d_lock);
    d_instantiate(dentry, inode);
}

struct dentry *d_obtain_alias(struct inode *inode)
{
    static const struct qstr anonstring = QSTR_INIT("/", 1);
    struct dentry *tmp, *res;
    unsigned int add_flags;

    if (!inode)
        return static_cast<struct dentry *>(ERR_PTR(-ESTALE));
    if (IS_ERR(inode))
        return static_cast<struct dentry *>((void *)inode);

    res = d_find_any_alias(inode);
    if (res)
        goto out_iput;

    tmp = __d_alloc(inode->i_sb, &anonstring);
    if (!tmp) {
        res = static_cast<struct dentry *>(ERR_PTR(-ENOMEM));
        goto out_iput;
    }

    spin_lock(&inode->i_lock);
    res = __d_find_any_alias(inode);
    if (res) {
        spin_unlock(&inode->i_lock);
        dput(tmp);
        goto out_iput;
    }

    add_flags = d_flags_for_inode(inode) | DFL_DISCONNECTED;
    spin_lock(&tmp->d_lock);
    tmp->d_inode = inode;
    tmp->d_flags |= add_flags;
    hlist_add_head(&tmp->d_alias, &inode->i_dentry);
    hlist_bl_lock(&tmp->d_sb->s_anon);
    hlist_bl_add_head(&tmp->d_hash, &tmp->d_sb->s_anon);
    hlist_bl_unlock(&tmp->d_sb->s_anon);
    spin_unlock(&tmp->d_lock);
    spin_unlock(&inode->i_lock);
    security_d_instantiate(tmp, inode);
    return tmp;

out_iput:
    if (res && !IS_ERR(res))
        security_d_instantiate(res, inode);
    iput(inode);
    return res;
}

struct dentry *d_splice_alias(struct inode *inode, struct dentry *dentry)
{
    if (IS_ERR(inode))
        return static_cast<struct dentry *>((void *)inode);

    if (inode && S_ISDIR(inode->i_mode)) {
        spin_lock(&inode->i_lock);
        struct dentry *anon = __d_find_root_alias(inode);
        if (anon) {
            spin_unlock(&inode->i_lock);
            security_d_instantiate(anon, inode);
            d_move(anon, dentry);
            iput(inode);
            return anon;
        }
        __d_instantiate(dentry, inode);
        spin_unlock(&inode->i_lock);
        security_d_instantiate(dentry, inode);
        if (d_unhashed(dentry))
            d_rehash(dentry);
        return nullptr;
    }
    d_instantiate(dentry, inode);
    if (d_unhashed(dentry))
        d_rehash(dentry);
    return nullptr;
}

struct dentry *d_materialise_unique(struct dentry *dentry, struct inode *inode)
{
    struct dentry *actual;

    BUG_ON(!d_unhashed(dentry));
    if (!inode) {
        actual = dentry;
        __d_instantiate(dentry, nullptr);
        d_rehash(actual);
        goto out_nolock;
    }

    spin_lock(&inode->i_lock);
    if (S_ISDIR(inode->i_mode)) {
        struct dentry *alias = __d_find_any_alias(inode);
        if (alias) {
            write_seqlock(&rename_lock);
            if (d_ancestor(alias, dentry)) {
                actual = static_cast<struct dentry *>(ERR_PTR(-ELOOP));
                spin_unlock(&inode->i_lock);
            } else if (IS_ROOT(alias)) {
                __d_materialise_dentry(dentry, alias);
                spin_lock(&alias->d_lock);
                _d_rehash(alias, d_bucket(alias->d_parent, alias->d_name.hash));
                spin_unlock(&alias->d_lock);
                spin_unlock(&inode->i_lock);
                actual = alias;
            } else if (d_mountpoint(alias)) {
                actual = static_cast<struct dentry *>(ERR_PTR(-EBUSY));
                spin_unlock(&inode->i_lock);
            } else if (alias->d_parent == dentry->d_parent) {
                spin_unlock(&inode->i_lock);
                __d_move(alias, dentry, false);
                actual = alias;
            } else {
                // Moving between directories needs the rename mutex and
                // the alias parent's directory lock: only if free now.
                struct mutex *m1 = &dentry->d_sb->s_vfs_rename_mutex;
                struct mutex *m2 = &alias->d_parent->d_inode->i_mutex;
                spin_unlock(&inode->i_lock);
                actual = static_cast<struct dentry *>(ERR_PTR(-EBUSY));
                if (mutex_trylock(m1)) {
                    if (mutex_trylock(m2)) {
                        __d_move(alias, dentry, false);
                        actual = alias;
                        mutex_unlock(m2);
                    }
                    mutex_unlock(m1);
                }
            }
            write_sequnlock(&rename_lock);
            if (IS_ERR(actual)) {
                if (PTR_ERR(actual) == -ELOOP && printk_ratelimit())
                    printk(KERN_WARNING "VFS: Lookup of '%s' in %s %s would have caused loop\n",
                           dentry->d_name.name, inode->i_sb->s_type->name, inode->i_sb->s_id);
                dput(alias);
            }
            goto out_nolock;
        }
    }

    actual = __d_instantiate_unique(dentry, inode);
    if (!actual)
        actual = dentry;
    spin_lock(&actual->d_lock);
    _d_rehash(actual, d_bucket(actual->d_parent, actual->d_name.hash));
    spin_unlock(&actual->d_lock);
    spin_unlock(&inode->i_lock);

out_nolock:
    if (actual == dentry) {
        security_d_instantiate(dentry, inode);
        return nullptr;
    }
    iput(inode);
    return actual;
}

struct dentry *d_add_ci(struct dentry *dentry, struct inode *inode, struct qstr *name)
{
    struct dentry *found = d_hash_and_lookup(dentry->d_parent, name);
    if (!found) {
        struct dentry *fresh = d_alloc(dentry->d_parent, name);
        if (!fresh) {
            iput(inode);
            return static_cast<struct dentry *>(ERR_PTR(-ENOMEM));
        }
        found = d_splice_alias(inode, fresh);
        if (found) {
            dput(fresh);
            return found;
        }
        return fresh;
    }
    if (IS_ERR(found)) {
        iput(inode);
        return found;
    }
    if (found->d_inode) {
        iput(inode);
        return found;
    }
    // A negative match takes the inode.
    struct dentry *res = d_splice_alias(inode, found);
    if (res) {
        dput(found);
        return res;
    }
    return found;
}

// ---- Lookup

struct dentry *__d_lookup_rcu(const struct dentry *parent, const struct qstr *name, unsigned *seqp)
{
    u64 hashlen = name->hash_len;
    const unsigned char *str = name->name;
    struct hlist_bl_head *b = d_bucket(parent, hashlen_hash(hashlen));
    struct hlist_bl_node *node;
    struct dentry *dentry;

    hlist_bl_for_each_entry_rcu(dentry, node, b, d_hash) {
        unsigned int seq;
    seqretry:
        seq = raw_seq_sample(&dentry->d_seq);
        if (dentry->d_parent != parent)
            continue;
        if (d_unhashed(dentry))
            continue;
        if (parent->d_flags & DFL_HAS_COMPARE) {
            if (dentry->d_name.hash != hashlen_hash(hashlen))
                continue;
            unsigned int tlen = dentry->d_name.len;
            const unsigned char *tname = dentry->d_name.name;
            if (read_seqcount_retry(&dentry->d_seq, seq)) {
                arch_cpu_relax();
                goto seqretry;
            }
            if (parent->d_op->d_compare(parent, dentry, tlen, (const char *)tname, name))
                continue;
        } else {
            if (dentry->d_name.hash_len != hashlen)
                continue;
            if (dentry_cmp(dentry, str, hashlen_len(hashlen)))
                continue;
        }
        *seqp = seq;
        return dentry;
    }
    return nullptr;
}

struct dentry *__d_lookup(const struct dentry *parent, const struct qstr *name)
{
    unsigned int hash = name->hash;
    struct hlist_bl_head *b = d_bucket(parent, hash);
    struct hlist_bl_node *node;
    struct dentry *found = nullptr, *dentry;

    rcu_read_lock();
    hlist_bl_for_each_entry_rcu(dentry, node, b, d_hash) {
        if (dentry->d_name.hash != hash)
            continue;
        spin_lock(&dentry->d_lock);
        if (dentry->d_parent == parent && !d_unhashed(dentry) && d_same_name(dentry, parent, name)) {
            dentry->d_lockref.count++;
            found = dentry;
            spin_unlock(&dentry->d_lock);
            break;
        }
        spin_unlock(&dentry->d_lock);
    }
    rcu_read_unlock();
    return found;
}

struct dentry *d_lookup(const struct dentry *parent, const struct qstr *name)
{
    struct dentry *dentry;
    unsigned int seq;
    do {
        seq = read_seqbegin(&rename_lock);
        dentry = __d_lookup(parent, name);
        if (dentry)
            break;
    } while (read_seqretry(&rename_lock, seq));
    return dentry;
}

struct dentry *d_hash_and_lookup(struct dentry *dir, struct qstr *name)
{
    name->hash = full_name_hash(name->name, name->len);
    if (dir->d_flags & DFL_HAS_HASH) {
        int err = dir->d_op->d_hash(dir, name);
        if (err < 0)
            return static_cast<struct dentry *>(ERR_PTR(err));
    }
    return d_lookup(dir, name);
}

int d_validate(struct dentry *dentry, struct dentry *dparent)
{
    struct dentry *child;
    spin_lock(&dparent->d_lock);
    list_for_each_entry(child, &dparent->d_subdirs, d_u.d_child) {
        if (dentry == child) {
            spin_lock(&dentry->d_lock);
            dentry->d_lockref.count++;
            spin_unlock(&dentry->d_lock);
            spin_unlock(&dparent->d_lock);
            return 1;
        }
    }
    spin_unlock(&dparent->d_lock);
    return 0;
}

struct dentry *d_find_alias(struct inode *inode)
{
    struct dentry *de = nullptr;
    if (!hlist_empty(&inode->i_dentry)) {
        spin_lock(&inode->i_lock);
        de = __d_find_alias(inode);
        spin_unlock(&inode->i_lock);
    }
    return de;
}

struct dentry *d_find_any_alias(struct inode *inode)
{
    spin_lock(&inode->i_lock);
    struct dentry *de = __d_find_any_alias(inode);
    spin_unlock(&inode->i_lock);
    return de;
}

// ---- Hash membership, references, removal

void __d_drop(struct dentry *dentry)
{
    if (d_unhashed(dentry))
        return;
    struct hlist_bl_head *b;
    // A disconnected root lives on its superblock's s_anon list.
    if (IS_ROOT(dentry))
        b = &dentry->d_sb->s_anon;
    else
        b = d_bucket(dentry->d_parent, dentry->d_name.hash);
    hlist_bl_lock(b);
    __hlist_bl_del(&dentry->d_hash);
    dentry->d_hash.pprev = nullptr;
    hlist_bl_unlock(b);
    dentry_rcuwalk_barrier(dentry);
}

void d_drop(struct dentry *dentry)
{
    spin_lock(&dentry->d_lock);
    __d_drop(dentry);
    spin_unlock(&dentry->d_lock);
}

void d_rehash(struct dentry *entry)
{
    spin_lock(&entry->d_lock);
    _d_rehash(entry, d_bucket(entry->d_parent, entry->d_name.hash));
    spin_unlock(&entry->d_lock);
}

struct dentry *dget_parent(struct dentry *dentry)
{
    struct dentry *ret;
    // Without the parent's lock first: fine unless it is unused or moves.
    rcu_read_lock();
    ret = READ_ONCE(dentry->d_parent);
    int gotref = lockref_get_not_zero(&ret->d_lockref);
    rcu_read_unlock();
    if (gotref) {
        if (ret == READ_ONCE(dentry->d_parent))
            return ret;
        dput(ret);
    }
    for (;;) {
        rcu_read_lock();
        ret = READ_ONCE(dentry->d_parent);
        spin_lock(&ret->d_lock);
        if (ret == dentry->d_parent)
            break;
        spin_unlock(&ret->d_lock);
        rcu_read_unlock();
    }
    rcu_read_unlock();
    BUG_ON(!ret->d_lockref.count);
    ret->d_lockref.count++;
    spin_unlock(&ret->d_lock);
    return ret;
}

struct dentry *dget_dlock(struct dentry *dentry)
{
    dentry->d_lockref.count++;
    return dentry;
}

struct dentry *dget(struct dentry *dentry)
{
    if (dentry)
        lockref_get(&dentry->d_lockref);
    return dentry;
}

void d_pin_name(struct dentry *dentry)
{
    spin_lock(&dentry->d_lock);
    dget_dlock(dentry);
    dentry->d_flags |= DFL_FS_PINNED;
    spin_unlock(&dentry->d_lock);
}

void d_unpin_name(struct dentry *dentry)
{
    spin_lock(&dentry->d_lock);
    dentry->d_flags &= ~DFL_FS_PINNED;
    spin_unlock(&dentry->d_lock);
    dput(dentry);
}

// A snapshot, as d_count is: the caller's own locks say how long it holds.
unsigned int d_count_users(const struct dentry *dentry)
{
    unsigned int flags = READ_ONCE(dentry->d_flags);
    unsigned int pin = (flags & DFL_FS_PINNED) && !(flags & DFL_PIN_DROPPED) ? 1 : 0;
    return d_count(dentry) - pin;
}

void dput(struct dentry *dentry)
{
    if (!dentry)
        return;
    for (;;) {
        if (lockref_put_or_lock(&dentry->d_lockref))
            return;
        // d_lock held, count still 1.
        if (d_unhashed(dentry) || ((dentry->d_flags & DFL_HAS_DELETE) && dentry->d_op->d_delete(dentry))) {
            dentry = dentry_kill(dentry);
            if (!dentry)
                return;
            continue;
        }
        if (!(dentry->d_flags & DFL_REFERENCED))
            dentry->d_flags |= DFL_REFERENCED;
        if (!(dentry->d_flags & DFL_ON_LRU))
            d_lru_add(dentry);
        dentry->d_lockref.count--;
        spin_unlock(&dentry->d_lock);
        return;
    }
}

void d_delete(struct dentry *dentry)
{
    // Known before the inode may be detached.
    bool isdir = dentry->d_inode && S_ISDIR(dentry->d_inode->i_mode);
    for (;;) {
        spin_lock(&dentry->d_lock);
        struct inode *inode = dentry->d_inode;
        if (dentry->d_lockref.count == 1 && inode) {
            if (!spin_trylock(&inode->i_lock)) {
                spin_unlock(&dentry->d_lock);
                arch_cpu_relax();
                continue;
            }
            dentry_unlink_inode(dentry);
            break;
        }
        if (!d_unhashed(dentry))
            __d_drop(dentry);
        spin_unlock(&dentry->d_lock);
        break;
    }
    fsnotify_nameremove(dentry, isdir);
}

int d_invalidate(struct dentry *dentry)
{
    spin_lock(&dentry->d_lock);
    if (d_unhashed(dentry)) {
        spin_unlock(&dentry->d_lock);
        return 0;
    }
    if (!list_empty(&dentry->d_subdirs)) {
        spin_unlock(&dentry->d_lock);
        shrink_dcache_parent(dentry);
        spin_lock(&dentry->d_lock);
    }
    // Someone else uses a directory (perhaps as a working directory) or
    // a mount point: leave it where it is.
    if (dentry->d_lockref.count > 1 && dentry->d_inode) {
        if (S_ISDIR(dentry->d_inode->i_mode) || d_mountpoint(dentry)) {
            spin_unlock(&dentry->d_lock);
            return -EBUSY;
        }
    }
    __d_drop(dentry);
    spin_unlock(&dentry->d_lock);
    return 0;
}

void d_prune_aliases(struct inode *inode)
{
    struct dentry *dentry;
restart:
    spin_lock(&inode->i_lock);
    hlist_for_each_entry(dentry, &inode->i_dentry, d_alias) {
        spin_lock(&dentry->d_lock);
        if (!dentry->d_lockref.count) {
            if ((dentry->d_flags & DFL_HAS_PRUNE) && !d_unhashed(dentry))
                dentry->d_op->d_prune(dentry);
            dentry->d_lockref.count++;
            __d_drop(dentry);
            spin_unlock(&dentry->d_lock);
            spin_unlock(&inode->i_lock);
            dput(dentry);
            goto restart;
        }
        spin_unlock(&dentry->d_lock);
    }
    spin_unlock(&inode->i_lock);
}

int check_submounts_and_drop(struct dentry *dentry)
{
    int ret = 0;
    // Negative entries have no children and are never mounted on.
    if (!dentry->d_inode) {
        d_drop(dentry);
        return 0;
    }
    for (;;) {
        struct select_data data;
        INIT_LIST_HEAD(&data.dispose);
        data.start = dentry;
        data.found = 0;
        d_walk(dentry, &data, check_and_collect, check_and_drop);
        ret = data.found;
        if (!list_empty(&data.dispose))
            shrink_dentry_list(&data.dispose);
        if (ret <= 0)
            break;
        cond_resched();
    }
    return ret;
}

int have_submounts(struct dentry *parent)
{
    int ret = 0;
    d_walk(parent, &ret, check_mount, nullptr);
    return ret;
}

int d_set_mounted(struct dentry *dentry)
{
    int ret = -ENOENT;
    write_seqlock(&rename_lock);
    for (struct dentry *p = dentry->d_parent; !IS_ROOT(p); p = p->d_parent) {
        spin_lock(&p->d_lock);
        if (d_unhashed(p)) {
            spin_unlock(&p->d_lock);
            goto out;
        }
        spin_unlock(&p->d_lock);
    }
    spin_lock(&dentry->d_lock);
    if (!d_unlinked(dentry)) {
        dentry->d_flags |= DFL_MOUNTED;
        ret = 0;
    }
    spin_unlock(&dentry->d_lock);
out:
    write_sequnlock(&rename_lock);
    return ret;
}

// ---- Moving and names

void d_move(struct dentry *dentry, struct dentry *target)
{
    write_seqlock(&rename_lock);
    __d_move(dentry, target, false);
    write_sequnlock(&rename_lock);
}

void d_exchange(struct dentry *dentry1, struct dentry *dentry2)
{
    write_seqlock(&rename_lock);
    WARN_ON(!dentry1->d_inode);
    WARN_ON(!dentry2->d_inode);
    WARN_ON(IS_ROOT(dentry1));
    WARN_ON(IS_ROOT(dentry2));
    __d_move(dentry1, dentry2, true);
    write_sequnlock(&rename_lock);
}

void dentry_update_name_case(struct dentry *dentry, struct qstr *name)
{
    BUG_ON(dentry->d_name.len != name->len);
    spin_lock(&dentry->d_lock);
    write_seqcount_begin(&dentry->d_seq);
    memcpy((unsigned char *)dentry->d_name.name, name->name, name->len);
    write_seqcount_end(&dentry->d_seq);
    spin_unlock(&dentry->d_lock);
}

struct dentry *d_ancestor(struct dentry *p1, struct dentry *p2)
{
    for (struct dentry *p = p2; !IS_ROOT(p); p = p->d_parent)
        if (p->d_parent == p1)
            return p;
    return nullptr;
}

int is_subdir(struct dentry *new_dentry, struct dentry *old_dentry)
{
    if (new_dentry == old_dentry)
        return 1;
    int result;
    unsigned int seq;
    do {
        seq = read_seqbegin(&rename_lock);
        rcu_read_lock();
        result = d_ancestor(old_dentry, new_dentry) ? 1 : 0;
        rcu_read_unlock();
    } while (read_seqretry(&rename_lock, seq));
    return result;
}

// ---- Bulk operations

void shrink_dcache_parent(struct dentry *parent)
{
    for (;;) {
        struct select_data data;
        INIT_LIST_HEAD(&data.dispose);
        data.start = parent;
        data.found = 0;
        d_walk(parent, &data, select_collect, nullptr);
        if (!data.found)
            break;
        shrink_dentry_list(&data.dispose);
        cond_resched();
    }
}

void d_genocide(struct dentry *parent) { d_walk(parent, parent, d_genocide_kill, nullptr); }

long prune_dcache_sb(struct super_block *sb, unsigned long nr_to_scan, int nid)
{
    LIST_HEAD(dispose);
    long freed = (long)list_lru_walk_node(&sb->s_dentry_lru, nid, dentry_lru_isolate, &dispose, &nr_to_scan);
    shrink_dentry_list(&dispose);
    return freed;
}

void shrink_dcache_sb(struct super_block *sb)
{
    long freed;
    do {
        LIST_HEAD(dispose);
        freed = (long)list_lru_walk(&sb->s_dentry_lru, dentry_lru_isolate_shrink, &dispose, ~0UL);
        // The moved entries stay counted as unused until the dispose
        // list lets go of them (d_shrink_del).
        shrink_dentry_list(&dispose);
    } while (freed > 0);
}

void shrink_dcache_for_umount(struct super_block *sb)
{
    struct dentry *dentry = sb->s_root;
    sb->s_root = nullptr;
    do_one_tree(dentry);
    while (!hlist_bl_empty(&sb->s_anon)) {
        dentry = dget(container_of(hlist_bl_first(&sb->s_anon), struct dentry, d_hash));
        do_one_tree(dentry);
    }
}

// ---- Counts, the fs.dentry-state file, start-up

} // extern "C"

namespace {

// The unsigned-long vector format of a read-only table entry: the values
// of `data` separated by tabs, ended by a newline, read from offset 0.
int show_ulong_vector(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
    if (write)
        return -EPERM;
    if (*ppos || !*lenp) {
        *lenp = 0;
        return 0;
    }
    char text[6 * 21 + 1];
    size_t len = 0;
    auto *values = static_cast<const unsigned long *>(table->data);
    int n = table->maxlen / (int)sizeof(unsigned long);
    for (int i = 0; i < n && len < sizeof(text); i++)
        len += (size_t)scnprintf(text + len, sizeof(text) - len, "%s%lu", i ? "\t" : "", values[i]);
    if (len < sizeof(text) - 1)
        text[len++] = '\n';
    if (len > *lenp)
        len = *lenp;
    if (copy_to_user(buffer, text, len))
        return -EFAULT;
    *lenp = len;
    *ppos += (loff_t)len;
    return 0;
}

} // namespace

extern "C" {

long get_nr_dentry(void) { return count_sum(nr_dentry); }
long get_nr_dentry_unused(void) { return count_sum(nr_dentry_unused); }

int proc_nr_dentry(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
    dentry_stat.nr_dentry = get_nr_dentry();
    dentry_stat.nr_unused = get_nr_dentry_unused();
    return show_ulong_vector(table, write, buffer, lenp, ppos);
}

} // extern "C"

namespace {

unsigned long dhash_entries;

int __init set_dhash_entries(char *str)
{
    if (!str || kstrtoul(str, 0, &dhash_entries))
        return 0;
    return 1;
}
__setup("dhash_entries=", set_dhash_entries);

void __init dcache_alloc_table(int flags)
{
    dentry_hashtable = static_cast<struct hlist_bl_head *>(
        alloc_large_system_hash("Dentry cache", sizeof(struct hlist_bl_head), dhash_entries, 13, flags,
                                &d_hash_shift, &d_hash_mask, 0, 0));
    for (unsigned int loop = 0; loop < (1u << d_hash_shift); loop++)
        INIT_HLIST_BL_HEAD(dentry_hashtable + loop);
}

} // namespace

extern "C" {

void __init dcache_init_early(void)
{
    // With the tables spread over nodes the table waits for the slab.
    if (hashdist)
        return;
    dcache_alloc_table(SYSHASH_BOOTMEM);
}

void __init dcache_init(void)
{
    dentry_cache = kmem_cache_create("dentry", sizeof(struct dentry), 4,
                                     SLAB_RECLAIMABLE | SLAB_PANIC_ON_FAILURE | SLAB_SPREAD_HINT, nullptr);
    // Path names copied in from user space, and getcwd's buffers.
    names_cachep = kmem_cache_create("names_cache", PATH_MAX, 0, SLAB_ALIGN_CACHELINE | SLAB_PANIC_ON_FAILURE,
                                     nullptr);
    if (!hashdist)
        return;
    dcache_alloc_table(0);
}

} // extern "C"

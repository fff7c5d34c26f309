// Mounts: the records, the two hashes, the mount and umount system calls,
// write access, and the namespaces that hold mount trees.
//
// Two locks guard everything here.  `namespace_sem` (held for writing)
// serialises every change of a tree; `mount_lock` (a sequence lock) is
// taken around the individual relinks so that the lockless path walk can
// validate what it saw.  Mounts taken off a tree are queued on
// `unmounted` and released only after `namespace_sem` is dropped and a
// grace period has passed, so that a walker that still holds one of them
// under RCU never touches freed memory.
//
// Propagation between peers and slaves is not built: every mount is
// private, so a propagation walk finds nothing to visit (fs/pnode.cpp).
#include "mount.h"

#include <tovix/acct.h>
#include <tovix/bootmem.h>
#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/fsnotify.h>
#include <tovix/fs_struct.h>
#include <tovix/gfp.h>
#include <tovix/idr.h>
#include <tovix/init.h>
#include <tovix/kernel.h>
#include <tovix/kobject.h>
#include <tovix/kstrtox.h>
#include <tovix/atomic64.h>
#include <tovix/bug.h>
#include <tovix/x86/processor.h>
#include <tovix/mm.h>
#include <tovix/namei.h>
#include <tovix/kernfs.h>
#include <tovix/not_built.h>
#include <tovix/nsproxy.h>
#include <tovix/panic.h>
#include <tovix/percpu-alloc.h>
#include <tovix/printk.h>
#include <tovix/proc_fs.h>
#include <tovix/rcupdate.h>
#include <tovix/rwsem.h>
#include <tovix/sched.h>
#include <tovix/security.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/user_namespace.h>
#include <tovix/wait.h>
#include <uapi/tovix/mount.h>
#include <uapi/tovix/sched.h>
#include <uapi/tovix/stat.h>

extern "C" {

// The "fs" directory under /sys, parent of the filesystems' own.
struct kobject *fs_kobj;

DEFINE_SEQLOCK(mount_lock);
DECLARE_RWSEM(namespace_sem);
}

namespace {

// x86 orders loads with loads and stores with stores; only a store
// followed by a load needs a fence.
inline void full_barrier() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
inline void store_barrier() { barrier(); }
inline void load_barrier() { barrier(); }

inline void wake_up_pollers(wait_queue_head_t *q) { __wake_up(q, TASK_INTERRUPTIBLE, 1, nullptr); }

// Mount and mountpoint records are found by addresses divided by a cache
// line: neighbours in one line would otherwise share a bucket.
constexpr unsigned long kHashGrain = 64;

unsigned int m_hash_shift, m_hash_mask;
unsigned int mp_hash_shift, mp_hash_mask;
struct hlist_head *mount_hashtable;
struct hlist_head *mountpoint_hashtable;
struct kmem_cache *mnt_cache;

unsigned long mhash_entries;
unsigned long mphash_entries;

DEFINE_SPINLOCK(mnt_id_lock);
DEFINE_IDA(mnt_id_ida);
int mnt_id_start;

u64 event;
atomic64_t mnt_ns_seq = ATOMIC64_INIT(1);

// Mounts taken off their trees, waiting for namespace_unlock.
struct hlist_head unmounted;

int set_mhash_entries(char *str)
{
    if (!str)
        return 0;
    mhash_entries = simple_strtoul(str, &str, 0);
    return 1;
}

int set_mphash_entries(char *str)
{
    if (!str)
        return 0;
    mphash_entries = simple_strtoul(str, &str, 0);
    return 1;
}

// ---- Hashes

struct hlist_head *m_hash(struct vfsmount *mnt, struct dentry *dentry)
{
    unsigned long tmp = ((unsigned long)mnt / kHashGrain);
    tmp += ((unsigned long)dentry / kHashGrain);
    tmp = tmp + (tmp >> m_hash_shift);
    return &mount_hashtable[tmp & m_hash_mask];
}

struct hlist_head *mp_hash(struct dentry *dentry)
{
    unsigned long tmp = ((unsigned long)dentry / kHashGrain);
    tmp = tmp + (tmp >> mp_hash_shift);
    return &mountpoint_hashtable[tmp & mp_hash_mask];
}

// RCU readers walk the mount hash chains while writers (under mount_lock)
// relink them; a node is published only once it is fully set up.
void hash_add_head(struct hlist_node *n, struct hlist_head *h)
{
    struct hlist_node *first = h->first;
    n->next = first;
    n->pprev = &h->first;
    store_barrier();
    if (first)
        first->pprev = &n->next;
    WRITE_ONCE(h->first, n);
}

void hash_add_behind(struct hlist_node *n, struct hlist_node *prev)
{
    n->next = prev->next;
    n->pprev = &prev->next;
    store_barrier();
    WRITE_ONCE(prev->next, n);
    if (n->next)
        n->next->pprev = &n->next;
}

// Unlinks without poisoning: a reader standing on the node can still
// follow its next pointer (and then fails its sequence check).
void hash_del_init(struct hlist_node *n)
{
    if (!hlist_unhashed(n)) {
        struct hlist_node *next = n->next;
        struct hlist_node **pprev = n->pprev;
        WRITE_ONCE(*pprev, next);
        if (next)
            next->pprev = pprev;
        n->pprev = nullptr;
    }
}

// ---- Identifiers

int mnt_alloc_id(struct mount *mnt)
{
    int res;
    for (;;) {
        ida_pre_get(&mnt_id_ida, GFP_KERNEL_CTX);
        spin_lock(&mnt_id_lock);
        res = ida_get_new_above(&mnt_id_ida, mnt_id_start, &mnt->mnt_id);
        if (!res)
            mnt_id_start = mnt->mnt_id + 1;
        spin_unlock(&mnt_id_lock);
        if (res != -EAGAIN)
            return res;
    }
}

} // namespace

extern "C" {

// Peer groups are numbered from their own allocator, lowest free first;
// namespace_sem (held for writing) serialises its users.
DEFINE_IDA(mnt_group_ida);
int mnt_group_start = 1;

int mnt_alloc_group_id(struct mount *mnt)
{
    if (!ida_pre_get(&mnt_group_ida, GFP_KERNEL_CTX))
        return -ENOMEM;
    int res = ida_get_new_above(&mnt_group_ida, mnt_group_start, &mnt->mnt_group_id);
    if (!res)
        mnt_group_start = mnt->mnt_group_id + 1;
    return res;
}

void mnt_release_group_id(struct mount *mnt)
{
    int id = mnt->mnt_group_id;
    ida_remove(&mnt_group_ida, id);
    if (mnt_group_start > id)
        mnt_group_start = id;
    mnt->mnt_group_id = 0;
}

// Releases the ids given to the tree's mounts that are not shared yet,
// up to `end`.
void cleanup_group_ids(struct mount *mnt, struct mount *end)
{
    for (struct mount *p = mnt; p != end; p = next_mnt(p, mnt)) {
        if (p->mnt_group_id && !IS_MNT_SHARED(p))
            mnt_release_group_id(p);
    }
}

int invent_group_ids(struct mount *mnt, bool recurse)
{
    for (struct mount *p = mnt; p; p = recurse ? next_mnt(p, mnt) : nullptr) {
        if (!p->mnt_group_id && !IS_MNT_SHARED(p)) {
            int err = mnt_alloc_group_id(p);
            if (err) {
                cleanup_group_ids(mnt, p);
                return err;
            }
        }
    }
    return 0;
}

} // extern "C"

namespace {

void mnt_free_id(struct mount *mnt)
{
    int id = mnt->mnt_id;
    spin_lock(&mnt_id_lock);
    ida_remove(&mnt_id_ida, id);
    if (mnt_id_start > id)
        mnt_id_start = id;
    spin_unlock(&mnt_id_lock);
}

// ---- Counts

void mnt_add_count(struct mount *mnt, int n)
{
    preempt_disable();
    this_cpu_ptr(mnt->mnt_pcp)->mnt_count += n;
    preempt_enable();
}

void mnt_inc_writers(struct mount *mnt)
{
    preempt_disable();
    this_cpu_ptr(mnt->mnt_pcp)->mnt_writers++;
    preempt_enable();
}

void mnt_dec_writers(struct mount *mnt)
{
    preempt_disable();
    this_cpu_ptr(mnt->mnt_pcp)->mnt_writers--;
    preempt_enable();
}

unsigned int mnt_get_writers(struct mount *mnt)
{
    int count = 0;
    int cpu;
    for_each_possible_cpu(cpu)
        count += per_cpu_ptr(mnt->mnt_pcp, cpu)->mnt_writers;
    return (unsigned int)count;
}

// ---- Records

struct mount *alloc_vfsmnt(const char *name)
{
    auto *mnt = static_cast<struct mount *>(kmem_cache_zalloc(mnt_cache, GFP_KERNEL_CTX));
    if (!mnt)
        return nullptr;
    if (mnt_alloc_id(mnt))
        goto out_free_cache;
    if (name) {
        mnt->mnt_devname = kstrdup(name, GFP_KERNEL_CTX);
        if (!mnt->mnt_devname)
            goto out_free_id;
    }
    mnt->mnt_pcp = alloc_percpu(struct mnt_pcp);
    if (!mnt->mnt_pcp)
        goto out_free_devname;
    this_cpu_ptr(mnt->mnt_pcp)->mnt_count = 1;
    INIT_HLIST_NODE(&mnt->mnt_hash);
    INIT_LIST_HEAD(&mnt->mnt_child);
    INIT_LIST_HEAD(&mnt->mnt_mounts);
    INIT_LIST_HEAD(&mnt->mnt_list);
    INIT_LIST_HEAD(&mnt->mnt_expire);
    INIT_LIST_HEAD(&mnt->mnt_share);
    INIT_LIST_HEAD(&mnt->mnt_slave_list);
    INIT_LIST_HEAD(&mnt->mnt_slave);
    INIT_LIST_HEAD(&mnt->mnt_instance);
    INIT_HLIST_HEAD(&mnt->mnt_fsnotify_marks);
    return mnt;

out_free_devname:
    kfree(mnt->mnt_devname);
out_free_id:
    mnt_free_id(mnt);
out_free_cache:
    kmem_cache_free(mnt_cache, mnt);
    return nullptr;
}

void free_vfsmnt(struct mount *mnt)
{
    kfree(mnt->mnt_devname);
    free_percpu(mnt->mnt_pcp);
    kmem_cache_free(mnt_cache, mnt);
}

void delayed_free_vfsmnt(struct callback_head *head)
{
    free_vfsmnt(container_of(head, struct mount, mnt_rcu));
}

// ---- Mountpoints (callers hold namespace_sem)

struct mountpoint *new_mountpoint(struct dentry *dentry)
{
    struct hlist_head *chain = mp_hash(dentry);
    struct mountpoint *mp;
    hlist_for_each_entry(mp, chain, m_hash) {
        if (mp->m_dentry == dentry) {
            // A removed entry may not gain mounts.
            if (d_unlinked(dentry))
                return static_cast<struct mountpoint *>(ERR_PTR(-ENOENT));
            mp->m_count++;
            return mp;
        }
    }
    mp = static_cast<struct mountpoint *>(kmalloc(sizeof(*mp), GFP_KERNEL_CTX));
    if (!mp)
        return static_cast<struct mountpoint *>(ERR_PTR(-ENOMEM));
    int ret = d_set_mounted(dentry);
    if (ret) {
        kfree(mp);
        return static_cast<struct mountpoint *>(ERR_PTR(ret));
    }
    mp->m_dentry = dentry;
    mp->m_count = 1;
    hlist_add_head(&mp->m_hash, chain);
    return mp;
}

void put_mountpoint(struct mountpoint *mp)
{
    if (!--mp->m_count) {
        struct dentry *dentry = mp->m_dentry;
        spin_lock(&dentry->d_lock);
        dentry->d_flags &= ~DFL_MOUNTED;
        spin_unlock(&dentry->d_lock);
        hlist_del(&mp->m_hash);
        kfree(mp);
    }
}

bool check_mnt(struct mount *mnt) { return mnt->mnt_ns == current->nsproxy->mnt_ns; }

void __touch_mnt_namespace(struct mnt_namespace *ns)
{
    if (ns && !IS_ERR(ns) && ns->event != event) {
        ns->event = event;
        wake_up_pollers(&ns->poll);
    }
}

void touch_mnt_namespace(struct mnt_namespace *ns)
{
    if (ns && !IS_ERR(ns)) {
        event++;
        ns->event = event;
        wake_up_pollers(&ns->poll);
    }
}

// ---- Attaching and detaching (callers hold mount_lock)

void unhash_mnt(struct mount *mnt)
{
    mnt->mnt_parent = mnt;
    mnt->mnt_mountpoint = mnt->mnt.mnt_root;
    list_del_init(&mnt->mnt_child);
    hash_del_init(&mnt->mnt_hash);
    put_mountpoint(mnt->mnt_mp);
    mnt->mnt_mp = nullptr;
}

void detach_mnt(struct mount *mnt, struct path *old_path)
{
    old_path->dentry = mnt->mnt_mountpoint;
    old_path->mnt = &mnt->mnt_parent->mnt;
    unhash_mnt(mnt);
}

void attach_mnt(struct mount *mnt, struct mount *parent, struct mountpoint *mp)
{
    mnt_set_mountpoint(parent, mp, mnt);
    hash_add_head(&mnt->mnt_hash, m_hash(&parent->mnt, mp->m_dentry));
    list_add_tail(&mnt->mnt_child, &parent->mnt_mounts);
}

// Gives the tree at `mnt` the namespace of its parent and hashes it,
// on top of `shadows` when it is stacked over another mount.
void commit_tree(struct mount *mnt, struct mount *shadows)
{
    struct mount *parent = mnt->mnt_parent;
    BUG_ON(parent == mnt);
    struct list_head head;
    list_add_tail(&head, &mnt->mnt_list);
    struct mnt_namespace *n = parent->mnt_ns;
    for (struct mount *m = mnt; m; m = next_mnt(m, mnt))
        m->mnt_ns = n;
    list_splice(&head, n->list.prev);
    if (shadows) {
        hash_add_behind(&mnt->mnt_hash, &shadows->mnt_hash);
        list_add(&mnt->mnt_child, &shadows->mnt_child);
    } else {
        hash_add_head(&mnt->mnt_hash, m_hash(&parent->mnt, mnt->mnt_mountpoint));
        list_add_tail(&mnt->mnt_child, &parent->mnt_mounts);
    }
    touch_mnt_namespace(n);
}

// ---- Copies

struct mount *clone_mnt(struct mount *old, struct dentry *root, int flag)
{
    struct super_block *sb = old->mnt.mnt_sb;
    struct mount *mnt = alloc_vfsmnt(old->mnt_devname);
    if (!mnt)
        return static_cast<struct mount *>(ERR_PTR(-ENOMEM));

    if (flag & (CPY_SLAVE | CPY_PRIVATE | CPY_SHARED_TO_SLAVE))
        mnt->mnt_group_id = 0;
    else
        mnt->mnt_group_id = old->mnt_group_id;

    if ((flag & CPY_MAKE_SHARED) && !mnt->mnt_group_id) {
        // The copy starts a peer group of its own.
        int err = mnt_alloc_group_id(mnt);
        if (err) {
            mnt_free_id(mnt);
            free_vfsmnt(mnt);
            return static_cast<struct mount *>(ERR_PTR(err));
        }
    }

    mnt->mnt.mnt_flags = old->mnt.mnt_flags & ~(MNTF_WRITE_HOLD | MNTF_MARKED);
    if (flag & CPY_UNPRIVILEGED) {
        mnt->mnt.mnt_flags |= MNTF_LOCK_ATIME;
        if (mnt->mnt.mnt_flags & MNTF_READONLY)
            mnt->mnt.mnt_flags |= MNTF_LOCK_READONLY;
        if (mnt->mnt.mnt_flags & MNTF_NODEV)
            mnt->mnt.mnt_flags |= MNTF_LOCK_NODEV;
        if (mnt->mnt.mnt_flags & MNTF_NOSUID)
            mnt->mnt.mnt_flags |= MNTF_LOCK_NOSUID;
        if (mnt->mnt.mnt_flags & MNTF_NOEXEC)
            mnt->mnt.mnt_flags |= MNTF_LOCK_NOEXEC;
        if (list_empty(&old->mnt_expire))
            mnt->mnt.mnt_flags |= MNTF_LOCKED;
    }

    atomic_inc(&sb->s_active);
    mnt->mnt.mnt_sb = sb;
    mnt->mnt.mnt_root = dget(root);
    mnt->mnt_mountpoint = mnt->mnt.mnt_root;
    mnt->mnt_parent = mnt;
    write_seqlock(&mount_lock);
    list_add_tail(&mnt->mnt_instance, &sb->s_mounts);
    write_sequnlock(&mount_lock);

    if ((flag & CPY_SLAVE) || ((flag & CPY_SHARED_TO_SLAVE) && IS_MNT_SHARED(old))) {
        list_add(&mnt->mnt_slave, &old->mnt_slave_list);
        mnt->mnt_master = old;
        CLEAR_MNT_SHARED(mnt);
    } else if (!(flag & CPY_PRIVATE)) {
        if ((flag & CPY_MAKE_SHARED) || IS_MNT_SHARED(old))
            list_add(&mnt->mnt_share, &old->mnt_share);
        if (IS_MNT_SLAVE(old))
            list_add(&mnt->mnt_slave, &old->mnt_slave);
        mnt->mnt_master = old->mnt_master;
    }
    if (flag & CPY_MAKE_SHARED)
        set_mnt_shared(mnt);

    if ((flag & CPY_EXPIRE) && !list_empty(&old->mnt_expire))
        list_add(&mnt->mnt_expire, &old->mnt_expire);
    return mnt;
}

bool is_mnt_ns_file(struct dentry *) { return false; } // namespace files come with /proc

// ---- Release

// Releases what umount_tree queued, after a grace period that lets
// lockless walkers leave the unmounted mounts.
void namespace_unlock()
{
    struct hlist_head head = unmounted;
    if (likely(hlist_empty(&head))) {
        up_write(&namespace_sem);
        return;
    }
    head.first->pprev = &head.first;
    INIT_HLIST_HEAD(&unmounted);

    struct mount *mnt;
    hlist_for_each_entry(mnt, &head, mnt_hash) {
        if (mnt->mnt_ex_mountpoint.mnt)
            mntget(mnt->mnt_ex_mountpoint.mnt);
    }
    up_write(&namespace_sem);

    synchronize_rcu();

    while (!hlist_empty(&head)) {
        mnt = hlist_entry(head.first, struct mount, mnt_hash);
        hlist_del_init(&mnt->mnt_hash);
        if (mnt->mnt_ex_mountpoint.mnt)
            path_put(&mnt->mnt_ex_mountpoint);
        mntput(&mnt->mnt);
    }
}

void namespace_lock() { down_write(&namespace_sem); }

// ---- Write access

int mnt_is_readonly(struct vfsmount *mnt)
{
    if (mnt->mnt_sb->s_readonly_remount)
        return 1;
    // Order the read of s_readonly_remount against s_flags.
    load_barrier();
    return __mnt_is_readonly(mnt);
}

int mnt_make_readonly(struct mount *mnt)
{
    int ret = 0;
    write_seqlock(&mount_lock);
    mnt->mnt.mnt_flags |= MNTF_WRITE_HOLD;
    // Writers that came before the hold are counted now; new ones spin.
    full_barrier();
    if (mnt_get_writers(mnt) > 0)
        ret = -EBUSY;
    else
        mnt->mnt.mnt_flags |= MNTF_READONLY;
    store_barrier();
    mnt->mnt.mnt_flags &= ~MNTF_WRITE_HOLD;
    write_sequnlock(&mount_lock);
    return ret;
}

void __mnt_unmake_readonly(struct mount *mnt)
{
    write_seqlock(&mount_lock);
    mnt->mnt.mnt_flags &= ~MNTF_READONLY;
    write_sequnlock(&mount_lock);
}

// ---- Unmounting (callers hold namespace_sem and mount_lock)

void umount_tree(struct mount *mnt, int how)
{
    struct hlist_head tmp_list;
    INIT_HLIST_HEAD(&tmp_list);
    struct mount *p;

    for (p = mnt; p; p = next_mnt(p, mnt)) {
        hash_del_init(&p->mnt_hash);
        hlist_add_head(&p->mnt_hash, &tmp_list);
    }
    hlist_for_each_entry(p, &tmp_list, mnt_hash)
        list_del_init(&p->mnt_child);

    if (how)
        propagate_umount(&tmp_list);

    hlist_for_each_entry(p, &tmp_list, mnt_hash) {
        list_del_init(&p->mnt_expire);
        list_del_init(&p->mnt_list);
        __touch_mnt_namespace(p->mnt_ns);
        p->mnt_ns = nullptr;
        if (how < 2)
            p->mnt.mnt_flags |= MNTF_SYNC_UMOUNT;
        if (mnt_has_parent(p)) {
            put_mountpoint(p->mnt_mp);
            mnt_add_count(p->mnt_parent, -1);
            // The mountpoint's dentry reference moves into the record.
            p->mnt_ex_mountpoint.mnt = &p->mnt_parent->mnt;
            p->mnt_ex_mountpoint.dentry = p->mnt_mountpoint;
            p->mnt_mountpoint = p->mnt.mnt_root;
            p->mnt_parent = p;
            p->mnt_mp = nullptr;
        }
        change_mnt_propagation(p, MOUNT_PRIVATE);
    }
    // Splice the list onto `unmounted`.
    if (!hlist_empty(&tmp_list)) {
        struct hlist_node *last = tmp_list.first;
        while (last->next)
            last = last->next;
        last->next = unmounted.first;
        if (unmounted.first)
            unmounted.first->pprev = &last->next;
        unmounted.first = tmp_list.first;
        tmp_list.first->pprev = &unmounted.first;
    }
}

// Shrinkable submounts nobody uses go first, so that an automounted
// tree does not keep its parent busy.
void shrink_submounts(struct mount *mnt);

bool is_caller_root_mount(struct mount *mnt)
{
    return &mnt->mnt == current->fs->root.mnt;
}

int do_umount(struct mount *mnt, int flags)
{
    struct super_block *sb = mnt->mnt.mnt_sb;
    int retval = security_sb_umount(&mnt->mnt, flags);
    if (retval)
        return retval;

    if (flags & UMNT_EXPIRE) {
        if (is_caller_root_mount(mnt) || (flags & (UMNT_FORCE | UMNT_DETACH)))
            return -EINVAL;
        write_seqlock(&mount_lock);
        if (mnt_get_count(mnt) != 2) {
            write_sequnlock(&mount_lock);
            return -EBUSY;
        }
        write_sequnlock(&mount_lock);
        if (!__atomic_exchange_n(&mnt->mnt_expiry_mark, 1, __ATOMIC_SEQ_CST))
            return -EAGAIN;
    }

    if ((flags & UMNT_FORCE) && sb->s_op->umount_begin)
        sb->s_op->umount_begin(sb);

    // The caller's own root is not taken away: it only becomes read-only.
    if (is_caller_root_mount(mnt) && !(flags & UMNT_DETACH)) {
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        down_write(&sb->s_umount);
        if (!(sb->s_flags & MOUNT_RDONLY))
            retval = do_remount_sb(sb, MOUNT_RDONLY, nullptr, 0);
        up_write(&sb->s_umount);
        return retval;
    }

    // Propagation needs a parent to look under; the root of a namespace
    // has none, and it is not taken down by umount.
    if (!mnt_has_parent(mnt))
        return -EINVAL;

    namespace_lock();
    write_seqlock(&mount_lock);
    event++;

    if (flags & UMNT_DETACH) {
        if (!list_empty(&mnt->mnt_list))
            umount_tree(mnt, 2);
        retval = 0;
    } else {
        shrink_submounts(mnt);
        retval = -EBUSY;
        if (!propagate_mount_busy(mnt, 2)) {
            if (!list_empty(&mnt->mnt_list))
                umount_tree(mnt, 1);
            retval = 0;
        }
    }
    write_sequnlock(&mount_lock);
    namespace_unlock();
    return retval;
}

// Depth first: the shrinkable mounts without children that nobody uses.
int select_submounts(struct mount *parent, struct list_head *graveyard)
{
    struct mount *this_parent = parent;
    struct list_head *next;
    int found = 0;

repeat:
    next = this_parent->mnt_mounts.next;
resume:
    while (next != &this_parent->mnt_mounts) {
        struct list_head *tmp = next;
        struct mount *mnt = list_entry(tmp, struct mount, mnt_child);
        next = tmp->next;
        if (!(mnt->mnt.mnt_flags & MNTF_SHRINKABLE))
            continue;
        if (!list_empty(&mnt->mnt_mounts)) {
            this_parent = mnt;
            goto repeat;
        }
        if (!propagate_mount_busy(mnt, 1)) {
            list_move_tail(&mnt->mnt_expire, graveyard);
            found++;
        }
    }
    if (this_parent != parent) {
        next = this_parent->mnt_child.next;
        this_parent = this_parent->mnt_parent;
        goto resume;
    }
    return found;
}

void shrink_submounts(struct mount *mnt)
{
    LIST_HEAD(graveyard);
    while (select_submounts(mnt, &graveyard)) {
        while (!list_empty(&graveyard)) {
            struct mount *m = list_first_entry(&graveyard, struct mount, mnt_expire);
            touch_mnt_namespace(m->mnt_ns);
            umount_tree(m, 1);
        }
    }
}

bool may_mount() { return ns_capable(current->nsproxy->mnt_ns->user_ns, CAP_SYS_ADMIN); }

// ---- Locking a mountpoint

struct mountpoint *lock_mount(struct path *path)
{
    struct dentry *dentry = path->dentry;
retry:
    mutex_lock(&dentry->d_inode->i_mutex);
    if (unlikely(cant_mount(dentry))) {
        mutex_unlock(&dentry->d_inode->i_mutex);
        return static_cast<struct mountpoint *>(ERR_PTR(-ENOENT));
    }
    namespace_lock();
    struct vfsmount *mnt = lookup_mnt(path);
    if (likely(!mnt)) {
        struct mountpoint *mp = new_mountpoint(dentry);
        if (IS_ERR(mp)) {
            namespace_unlock();
            mutex_unlock(&dentry->d_inode->i_mutex);
        }
        return mp;
    }
    namespace_unlock();
    mutex_unlock(&path->dentry->d_inode->i_mutex);
    path_put(path);
    path->mnt = mnt;
    dentry = path->dentry = dget(mnt->mnt_root);
    goto retry;
}

void unlock_mount(struct mountpoint *where)
{
    struct dentry *dentry = where->m_dentry;
    put_mountpoint(where);
    namespace_unlock();
    mutex_unlock(&dentry->d_inode->i_mutex);
}

int attach_recursive_mnt(struct mount *source_mnt, struct mount *dest_mnt, struct mountpoint *dest_mp,
                         struct path *parent_path)
{
    struct hlist_head tree_list;
    INIT_HLIST_HEAD(&tree_list);
    struct mount *child, *p;
    struct hlist_node *n;
    int err;

    // Below a shared mount the new tree joins the destination's
    // propagation: it becomes shared and a copy goes to every receiver.
    if (IS_MNT_SHARED(dest_mnt)) {
        err = invent_group_ids(source_mnt, true);
        if (err)
            return err;
        err = propagate_mnt(dest_mnt, dest_mp, source_mnt, &tree_list);
        write_seqlock(&mount_lock);
        if (err) {
            while (!hlist_empty(&tree_list)) {
                child = hlist_entry(tree_list.first, struct mount, mnt_hash);
                umount_tree(child, 0);
            }
            write_sequnlock(&mount_lock);
            cleanup_group_ids(source_mnt, nullptr);
            return err;
        }
        for (p = source_mnt; p; p = next_mnt(p, source_mnt))
            set_mnt_shared(p);
    } else {
        write_seqlock(&mount_lock);
    }
    if (parent_path) {
        detach_mnt(source_mnt, parent_path);
        attach_mnt(source_mnt, dest_mnt, dest_mp);
        touch_mnt_namespace(source_mnt->mnt_ns);
    } else {
        mnt_set_mountpoint(dest_mnt, dest_mp, source_mnt);
        commit_tree(source_mnt, nullptr);
    }
    hlist_for_each_entry_safe(child, n, &tree_list, mnt_hash) {
        hlist_del_init(&child->mnt_hash);
        struct mount *q = __lookup_mnt_last(&child->mnt_parent->mnt, child->mnt_mountpoint);
        commit_tree(child, q);
    }
    write_sequnlock(&mount_lock);
    return 0;
}

int graft_tree(struct mount *mnt, struct mount *p, struct mountpoint *mp)
{
    if (mnt->mnt.mnt_sb->s_flags & MOUNT_NOUSER)
        return -EINVAL;
    if (d_is_dir(mp->m_dentry) != d_is_dir(mnt->mnt.mnt_root))
        return -ENOTDIR;
    return attach_recursive_mnt(mnt, p, mp, nullptr);
}

bool has_locked_children(struct mount *mnt, struct dentry *dentry)
{
    struct mount *child;
    list_for_each_entry(child, &mnt->mnt_mounts, mnt_child) {
        if (!is_subdir(child->mnt_mountpoint, dentry))
            continue;
        if (child->mnt.mnt_flags & MNTF_LOCKED)
            return true;
    }
    return false;
}

// ---- The mount requests

int do_loopback(struct path *path, const char *old_name, int recurse)
{
    struct path old_path;
    if (!old_name || !*old_name)
        return -EINVAL;
    int err = kern_path(old_name, LK_FOLLOW | LK_AUTOMOUNT, &old_path);
    if (err)
        return err;

    err = -EINVAL;
    if (is_mnt_ns_file(old_path.dentry))
        goto out;

    {
        struct mountpoint *mp = lock_mount(path);
        err = PTR_ERR(mp);
        if (IS_ERR(mp))
            goto out;

        struct mount *old = real_mount(old_path.mnt);
        struct mount *parent = real_mount(path->mnt);
        struct mount *mnt;

        err = -EINVAL;
        if (IS_MNT_UNBINDABLE(old))
            goto out2;
        if (!check_mnt(parent) || !check_mnt(old))
            goto out2;
        if (!recurse && has_locked_children(old, old_path.dentry))
            goto out2;

        if (recurse)
            mnt = copy_tree(old, old_path.dentry, CPY_COPY_NS_FILE);
        else
            mnt = clone_mnt(old, old_path.dentry, 0);
        if (IS_ERR(mnt)) {
            err = PTR_ERR(mnt);
            goto out2;
        }
        mnt->mnt.mnt_flags &= ~MNTF_LOCKED;

        err = graft_tree(mnt, parent, mp);
        if (err) {
            write_seqlock(&mount_lock);
            umount_tree(mnt, 0);
            write_sequnlock(&mount_lock);
        }
    out2:
        unlock_mount(mp);
    }
out:
    path_put(&old_path);
    return err;
}

int change_mount_flags(struct vfsmount *mnt, int ms_flags)
{
    int readonly_request = ms_flags & MOUNT_RDONLY;
    if (readonly_request == __mnt_is_readonly(mnt))
        return 0;
    if (readonly_request)
        return mnt_make_readonly(real_mount(mnt));
    __mnt_unmake_readonly(real_mount(mnt));
    return 0;
}

int do_remount(struct path *path, int flags, int mnt_flags, void *data)
{
    struct super_block *sb = path->mnt->mnt_sb;
    struct mount *mnt = real_mount(path->mnt);
    int err;

    if (!check_mnt(mnt))
        return -EINVAL;
    if (path->dentry != path->mnt->mnt_root)
        return -EINVAL;

    // Flags that a less privileged copy locked stay as they are.
    if ((mnt->mnt.mnt_flags & MNTF_LOCK_READONLY) && !(mnt_flags & MNTF_READONLY))
        return -EPERM;
    if ((mnt->mnt.mnt_flags & MNTF_LOCK_NODEV) && !(mnt_flags & MNTF_NODEV))
        return -EPERM;
    if ((mnt->mnt.mnt_flags & MNTF_LOCK_NOSUID) && !(mnt_flags & MNTF_NOSUID))
        return -EPERM;
    if ((mnt->mnt.mnt_flags & MNTF_LOCK_NOEXEC) && !(mnt_flags & MNTF_NOEXEC))
        return -EPERM;
    if ((mnt->mnt.mnt_flags & MNTF_LOCK_ATIME) &&
        ((mnt->mnt.mnt_flags & MNTF_ATIME_MASK) != (mnt_flags & MNTF_ATIME_MASK)))
        return -EPERM;

    err = security_sb_remount(sb, data);
    if (err)
        return err;

    down_write(&sb->s_umount);
    if (flags & MOUNT_BIND)
        err = change_mount_flags(path->mnt, flags);
    else if (!capable(CAP_SYS_ADMIN))
        err = -EPERM;
    else
        err = do_remount_sb(sb, flags, data, 0);
    if (!err) {
        write_seqlock(&mount_lock);
        mnt_flags |= mnt->mnt.mnt_flags & ~MNTF_USER_SETTABLE_MASK;
        mnt->mnt.mnt_flags = mnt_flags;
        touch_mnt_namespace(mnt->mnt_ns);
        write_sequnlock(&mount_lock);
    }
    up_write(&sb->s_umount);
    return err;
}

bool tree_contains_unbindable(struct mount *mnt)
{
    for (struct mount *p = mnt; p; p = next_mnt(p, mnt))
        if (IS_MNT_UNBINDABLE(p))
            return true;
    return false;
}

int do_move_mount(struct path *path, const char *old_name)
{
    struct path old_path, parent_path;
    if (!old_name || !*old_name)
        return -EINVAL;
    int err = kern_path(old_name, LK_FOLLOW, &old_path);
    if (err)
        return err;

    struct mountpoint *mp = lock_mount(path);
    err = PTR_ERR(mp);
    if (IS_ERR(mp))
        goto out;

    {
        struct mount *old = real_mount(old_path.mnt);
        struct mount *p = real_mount(path->mnt);

        err = -EINVAL;
        if (!check_mnt(p) || !check_mnt(old))
            goto out1;
        if (old->mnt.mnt_flags & MNTF_LOCKED)
            goto out1;
        if (old_path.dentry != old_path.mnt->mnt_root)
            goto out1;
        if (!mnt_has_parent(old))
            goto out1;
        if (d_is_dir(path->dentry) != d_is_dir(old_path.dentry))
            goto out1;
        if (IS_MNT_SHARED(old->mnt_parent))
            goto out1;
        if (IS_MNT_SHARED(p) && tree_contains_unbindable(old))
            goto out1;

        // Moving a tree below itself would cut it loose from the world.
        err = -ELOOP;
        for (; mnt_has_parent(p); p = p->mnt_parent)
            if (p == old)
                goto out1;
        if (p == old)
            goto out1;

        err = attach_recursive_mnt(old, real_mount(path->mnt), mp, &parent_path);
        if (err)
            goto out1;

        // A moved automount no longer expires.
        list_del_init(&old->mnt_expire);
    }
out1:
    unlock_mount(mp);
    if (!err)
        path_put(&parent_path);
out:
    path_put(&old_path);
    return err;
}

int do_add_mount(struct mount *newmnt, struct path *path, int mnt_flags)
{
    mnt_flags &= ~MNTF_INTERNAL_FLAGS;

    struct mountpoint *mp = lock_mount(path);
    if (IS_ERR(mp))
        return PTR_ERR(mp);

    struct mount *parent = real_mount(path->mnt);
    int err = -EINVAL;
    if (unlikely(!check_mnt(parent))) {
        // Only an automount may go on a mount outside our namespace,
        // and only while that mount is in some namespace.
        if (!(mnt_flags & MNTF_SHRINKABLE))
            goto unlock;
        if (!parent->mnt_ns)
            goto unlock;
    }

    err = -EBUSY;
    if (path->mnt->mnt_sb == newmnt->mnt.mnt_sb && path->mnt->mnt_root == path->dentry)
        goto unlock;

    err = -EINVAL;
    if (d_is_symlink(newmnt->mnt.mnt_root))
        goto unlock;

    newmnt->mnt.mnt_flags = mnt_flags;
    err = graft_tree(newmnt, parent, mp);

unlock:
    unlock_mount(mp);
    return err;
}

struct vfsmount *fs_set_subtype(struct vfsmount *mnt, const char *fstype)
{
    const char *subtype = strchr(fstype, '.');
    if (subtype) {
        subtype++;
        if (!subtype[0]) {
            mntput(mnt);
            return static_cast<struct vfsmount *>(ERR_PTR(-EINVAL));
        }
    } else {
        subtype = "";
    }
    mnt->mnt_sb->s_subtype = kstrdup(subtype, GFP_KERNEL_CTX);
    if (!mnt->mnt_sb->s_subtype) {
        mntput(mnt);
        return static_cast<struct vfsmount *>(ERR_PTR(-ENOMEM));
    }
    return mnt;
}

int do_new_mount(struct path *path, const char *fstype, int flags, int mnt_flags, const char *name, void *data)
{
    if (!fstype)
        return -EINVAL;
    struct file_system_type *type = get_fs_type(fstype);
    if (!type)
        return -ENODEV;

    struct user_namespace *user_ns = current->nsproxy->mnt_ns->user_ns;
    if (user_ns != &init_user_ns) {
        if (!(type->fs_flags & FST_USERNS_MOUNT)) {
            put_filesystem(type);
            return -EPERM;
        }
        if (!(type->fs_flags & FST_USERNS_DEV_MOUNT)) {
            flags |= MOUNT_NODEV;
            mnt_flags |= MNTF_NODEV | MNTF_LOCK_NODEV;
        }
    }

    struct vfsmount *mnt = vfs_kern_mount(type, flags, name, data);
    if (!IS_ERR(mnt) && (type->fs_flags & FST_HAS_SUBTYPE) && !mnt->mnt_sb->s_subtype)
        mnt = fs_set_subtype(mnt, fstype);
    put_filesystem(type);
    if (IS_ERR(mnt))
        return PTR_ERR(mnt);

    int err = do_add_mount(real_mount(mnt), path, mnt_flags);
    if (err)
        mntput(mnt);
    return err;
}

int do_change_type(struct path *path, int flag)
{
    if (path->dentry != path->mnt->mnt_root)
        return -EINVAL;
    int type = flag & ~(MOUNT_REC | MOUNT_SILENT);
    if (type != MOUNT_SHARED && type != MOUNT_PRIVATE && type != MOUNT_SLAVE && type != MOUNT_UNBINDABLE)
        return -EINVAL;
    struct mount *mnt = real_mount(path->mnt);
    namespace_lock();
    if (type == MOUNT_SHARED) {
        int err = invent_group_ids(mnt, flag & MOUNT_REC);
        if (err) {
            namespace_unlock();
            return err;
        }
    }
    write_seqlock(&mount_lock);
    for (struct mount *m = mnt; m; m = (flag & MOUNT_REC) ? next_mnt(m, mnt) : nullptr)
        change_mnt_propagation(m, type);
    write_sequnlock(&mount_lock);
    namespace_unlock();
    return 0;
}

long exact_copy_from_user(void *to, const void *from, unsigned long n)
{
    char *t = static_cast<char *>(to);
    const char *f = static_cast<const char *>(from);
    if (!access_ok(from, n))
        return n;
    while (n) {
        char c;
        if (__get_user(c, f)) {
            memset(t, 0, n);
            break;
        }
        *t++ = c;
        f++;
        n--;
    }
    return n;
}

int copy_mount_options(const void *data, unsigned long *where)
{
    *where = 0;
    if (!data)
        return 0;
    unsigned long page = get_zeroed_page(GFP_KERNEL_CTX);
    if (!page)
        return -ENOMEM;
    // The option block may end anywhere before the page does; copy what
    // can be read up to the end of user space.
    unsigned long size = TASK_SIZE - (unsigned long)data;
    if (size > PAGE_SIZE)
        size = PAGE_SIZE;
    long i = exact_copy_from_user((void *)page, data, size);
    if (!i || (unsigned long)i != size) {
        *where = page;
        return 0;
    }
    free_page(page);
    return -EFAULT;
}

char *copy_mount_string(const void *data)
{
    return data ? strndup_user(static_cast<const char *>(data), PAGE_SIZE) : nullptr;
}

} // namespace

extern "C" {

// ---- References and lookups

void mntput_no_expire(struct mount *mnt)
{
    for (;;) {
        rcu_read_lock();
        mnt_add_count(mnt, -1);
        if (likely(mnt->mnt_ns)) {
            // A mount in a namespace is held by its tree.
            rcu_read_unlock();
            return;
        }
        write_seqlock(&mount_lock);
        if (mnt_get_count(mnt)) {
            rcu_read_unlock();
            write_sequnlock(&mount_lock);
            return;
        }
        if (unlikely(mnt->mnt_pinned)) {
            mnt_add_count(mnt, mnt->mnt_pinned + 1);
            mnt->mnt_pinned = 0;
            rcu_read_unlock();
            write_sequnlock(&mount_lock);
            // The pins are accounting files: switching them off closes
            // them, and the count they gave back goes with them.
            acct_auto_close_mnt(&mnt->mnt);
            continue;
        }
        if (unlikely(mnt->mnt.mnt_flags & MNTF_DOOMED)) {
            rcu_read_unlock();
            write_sequnlock(&mount_lock);
            return;
        }
        mnt->mnt.mnt_flags |= MNTF_DOOMED;
        rcu_read_unlock();
        list_del(&mnt->mnt_instance);
        write_sequnlock(&mount_lock);
        break;
    }
    if (unlikely(mnt_get_writers(mnt)))
        printk(KERN_WARNING "VFS: mount %d released with %d writers\n", mnt->mnt_id, (int)mnt_get_writers(mnt));
    // Its marks are locked through its root dentry, still held here.
    __fsnotify_vfsmount_delete(&mnt->mnt);
    dput(mnt->mnt.mnt_root);
    deactivate_super(mnt->mnt.mnt_sb);
    mnt_free_id(mnt);
    call_rcu(&mnt->mnt_rcu, delayed_free_vfsmnt);
}


struct vfsmount *mntget(struct vfsmount *mnt)
{
    if (mnt)
        mnt_add_count(real_mount(mnt), 1);
    return mnt;
}

void mntput(struct vfsmount *mnt)
{
    if (mnt) {
        struct mount *m = real_mount(mnt);
        if (unlikely(m->mnt_expiry_mark))
            m->mnt_expiry_mark = 0;
        mntput_no_expire(m);
    }
}

int mnt_get_count(struct mount *mnt)
{
    int count = 0;
    int cpu;
    for_each_possible_cpu(cpu)
        count += per_cpu_ptr(mnt->mnt_pcp, cpu)->mnt_count;
    return count;
}

struct mount *__lookup_mnt(struct vfsmount *mnt, struct dentry *dentry)
{
    struct hlist_head *head = m_hash(mnt, dentry);
    for (struct hlist_node *n = rcu_dereference(head->first); n; n = rcu_dereference(n->next)) {
        struct mount *p = hlist_entry(n, struct mount, mnt_hash);
        if (&p->mnt_parent->mnt == mnt && p->mnt_mountpoint == dentry)
            return p;
    }
    return nullptr;
}

struct mount *__lookup_mnt_last(struct vfsmount *mnt, struct dentry *dentry)
{
    struct mount *p, *res = nullptr;
    struct hlist_head *head = m_hash(mnt, dentry);
    hlist_for_each_entry(p, head, mnt_hash) {
        if (&p->mnt_parent->mnt == mnt && p->mnt_mountpoint == dentry)
            goto found;
    }
    return nullptr;
found:
    // Mounts stacked there by propagation follow each other in the chain.
    res = p;
    for (struct hlist_node *n = p->mnt_hash.next; n; n = n->next) {
        p = hlist_entry(n, struct mount, mnt_hash);
        if (&p->mnt_parent->mnt != mnt || p->mnt_mountpoint != dentry)
            break;
        res = p;
    }
    return res;
}

// 0: the mount (or none) is good and referenced as asked; 1: the caller
// must retry, nothing held; -1: a reference is held that must be given
// back outside RCU.
int __legitimize_mnt(struct vfsmount *bastard, unsigned int seq)
{
    if (read_seqretry(&mount_lock, seq))
        return 1;
    if (!bastard)
        return 0;
    struct mount *mnt = real_mount(bastard);
    mnt_add_count(mnt, 1);
    if (likely(!read_seqretry(&mount_lock, seq)))
        return 0;
    if (bastard->mnt_flags & MNTF_SYNC_UMOUNT) {
        // Unmounted synchronously: its count is about to be summed, and
        // this reference must not keep it.
        mnt_add_count(mnt, -1);
        return 1;
    }
    return -1;
}

bool legitimize_mnt(struct vfsmount *bastard, unsigned int seq)
{
    int res = __legitimize_mnt(bastard, seq);
    if (likely(!res))
        return true;
    if (unlikely(res < 0)) {
        rcu_read_unlock();
        mntput(bastard);
        rcu_read_lock();
    }
    return false;
}

struct vfsmount *lookup_mnt(const struct path *path)
{
    struct vfsmount *m;
    rcu_read_lock();
    for (;;) {
        unsigned int seq = read_seqbegin(&mount_lock);
        struct mount *child = __lookup_mnt(path->mnt, path->dentry);
        m = child ? &child->mnt : nullptr;
        if (legitimize_mnt(m, seq))
            break;
    }
    rcu_read_unlock();
    return m;
}

void mnt_set_mountpoint(struct mount *mnt, struct mountpoint *mp, struct mount *child_mnt)
{
    mp->m_count++;
    mnt_add_count(mnt, 1);
    child_mnt->mnt_mountpoint = dget(mp->m_dentry);
    child_mnt->mnt_parent = mnt;
    child_mnt->mnt_mp = mp;
}

// Pre-order successor of `p` in the tree rooted at `root`, or null.
struct mount *next_mnt(struct mount *p, struct mount *root)
{
    struct list_head *next = p->mnt_mounts.next;
    if (next == &p->mnt_mounts) {
        for (;;) {
            if (p == root)
                return nullptr;
            next = p->mnt_child.next;
            if (next != &p->mnt_parent->mnt_mounts)
                break;
            p = p->mnt_parent;
        }
    }
    return list_entry(next, struct mount, mnt_child);
}

struct mount *copy_tree(struct mount *mnt, struct dentry *dentry, int flag)
{
    if (!(flag & CPY_COPY_UNBINDABLE) && IS_MNT_UNBINDABLE(mnt))
        return static_cast<struct mount *>(ERR_PTR(-EINVAL));
    if (!(flag & CPY_COPY_NS_FILE) && is_mnt_ns_file(dentry))
        return static_cast<struct mount *>(ERR_PTR(-EINVAL));

    struct mount *res, *p, *q, *r, *parent;
    res = q = clone_mnt(mnt, dentry, flag);
    if (IS_ERR(q))
        return q;

    q->mnt.mnt_flags &= ~MNTF_LOCKED;
    q->mnt_mountpoint = mnt->mnt_mountpoint;

    p = mnt;
    list_for_each_entry(r, &mnt->mnt_mounts, mnt_child) {
        if (!is_subdir(r->mnt_mountpoint, dentry))
            continue;
        for (struct mount *s = r; s; s = next_mnt(s, r)) {
            struct mount *t = nullptr;
            if (!(flag & CPY_COPY_UNBINDABLE) && IS_MNT_UNBINDABLE(s)) {
                s = skip_mnt_tree(s);
                continue;
            }
            if (!(flag & CPY_COPY_NS_FILE) && is_mnt_ns_file(s->mnt.mnt_root)) {
                s = skip_mnt_tree(s);
                continue;
            }
            while (p != s->mnt_parent) {
                p = p->mnt_parent;
                q = q->mnt_parent;
            }
            p = s;
            parent = q;
            q = clone_mnt(p, p->mnt.mnt_root, flag);
            if (IS_ERR(q))
                goto out;
            write_seqlock(&mount_lock);
            list_add_tail(&q->mnt_list, &res->mnt_list);
            // Keep copies of a stack in their original order.
            {
                struct mount *last = nullptr;
                if (!list_empty(&parent->mnt_mounts)) {
                    last = list_last_entry(&parent->mnt_mounts, struct mount, mnt_child);
                    if (last->mnt_mountpoint != p->mnt_mountpoint)
                        last = nullptr;
                }
                mnt_set_mountpoint(parent, p->mnt_mp, q);
                if (last)
                    hash_add_behind(&q->mnt_hash, &last->mnt_hash);
                else
                    hash_add_head(&q->mnt_hash, m_hash(&parent->mnt, p->mnt_mountpoint));
                list_add_tail(&q->mnt_child, &parent->mnt_mounts);
            }
            write_sequnlock(&mount_lock);
            (void)t;
        }
    }
    return res;
out:
    if (res) {
        write_seqlock(&mount_lock);
        umount_tree(res, 0);
        write_sequnlock(&mount_lock);
    }
    return q;
}

// The last mount of the subtree at `p` in pre-order (so that next_mnt of
// it leaves the subtree).
struct mount *skip_mnt_tree(struct mount *p)
{
    struct list_head *prev = p->mnt_mounts.prev;
    while (prev != &p->mnt_mounts) {
        p = list_entry(prev, struct mount, mnt_child);
        prev = p->mnt_mounts.prev;
    }
    return p;
}

// ---- Kernel mounts

struct vfsmount *vfs_kern_mount(struct file_system_type *type, int flags, const char *name, void *data)
{
    if (!type)
        return static_cast<struct vfsmount *>(ERR_PTR(-ENODEV));
    struct mount *mnt = alloc_vfsmnt(name);
    if (!mnt)
        return static_cast<struct vfsmount *>(ERR_PTR(-ENOMEM));
    if (flags & MOUNT_KERNMOUNT)
        mnt->mnt.mnt_flags = MNTF_INTERNAL;

    struct dentry *root = mount_fs(type, flags, name, data);
    if (IS_ERR(root)) {
        mnt_free_id(mnt);
        free_vfsmnt(mnt);
        return static_cast<struct vfsmount *>(static_cast<void *>(root));
    }
    mnt->mnt.mnt_root = root;
    mnt->mnt.mnt_sb = root->d_sb;
    mnt->mnt_mountpoint = mnt->mnt.mnt_root;
    mnt->mnt_parent = mnt;
    write_seqlock(&mount_lock);
    list_add_tail(&mnt->mnt_instance, &root->d_sb->s_mounts);
    write_sequnlock(&mount_lock);
    return &mnt->mnt;
}

struct vfsmount *kern_mount_data(struct file_system_type *type, void *data)
{
    struct vfsmount *mnt = vfs_kern_mount(type, MOUNT_KERNMOUNT, type->name, data);
    if (!IS_ERR(mnt)) {
        // Internal mounts are never released through a namespace.
        real_mount(mnt)->mnt_ns = MNT_NS_INTERNAL;
    }
    return mnt;
}

void kern_unmount(struct vfsmount *mnt)
{
    if (!IS_ERR_OR_NULL(mnt)) {
        real_mount(mnt)->mnt_ns = nullptr;
        synchronize_rcu();
        mntput(mnt);
    }
}

// ---- Write access

int __mnt_is_readonly(struct vfsmount *mnt)
{
    if (mnt->mnt_flags & MNTF_READONLY)
        return 1;
    if (mnt->mnt_sb->s_flags & MOUNT_RDONLY)
        return 1;
    return 0;
}

int __mnt_want_write(struct vfsmount *m)
{
    struct mount *mnt = real_mount(m);
    int ret = 0;
    preempt_disable();
    mnt_inc_writers(mnt);
    // The writer must be counted before MNTF_WRITE_HOLD is read, so that
    // a read-only switch either sees it or makes it wait.
    full_barrier();
    while (READ_ONCE(mnt->mnt.mnt_flags) & MNTF_WRITE_HOLD)
        cpu_relax();
    load_barrier();
    if (mnt_is_readonly(m)) {
        mnt_dec_writers(mnt);
        ret = -EROFS;
    }
    preempt_enable();
    return ret;
}

int mnt_want_write(struct vfsmount *m)
{
    sb_start_write(m->mnt_sb);
    int ret = __mnt_want_write(m);
    if (ret)
        sb_end_write(m->mnt_sb);
    return ret;
}

int mnt_clone_write(struct vfsmount *mnt)
{
    if (__mnt_is_readonly(mnt))
        return -EROFS;
    preempt_disable();
    mnt_inc_writers(real_mount(mnt));
    preempt_enable();
    return 0;
}

int __mnt_want_write_file(struct file *file)
{
    if (!(file->f_mode & FM_WRITER))
        return __mnt_want_write(file->f_path.mnt);
    return mnt_clone_write(file->f_path.mnt);
}

int mnt_want_write_file(struct file *file)
{
    sb_start_write(file->f_path.mnt->mnt_sb);
    int ret = __mnt_want_write_file(file);
    if (ret)
        sb_end_write(file->f_path.mnt->mnt_sb);
    return ret;
}

void __mnt_drop_write(struct vfsmount *mnt)
{
    preempt_disable();
    mnt_dec_writers(real_mount(mnt));
    preempt_enable();
}

void mnt_drop_write(struct vfsmount *mnt)
{
    __mnt_drop_write(mnt);
    sb_end_write(mnt->mnt_sb);
}

void __mnt_drop_write_file(struct file *file) { __mnt_drop_write(file->f_path.mnt); }

void mnt_drop_write_file(struct file *file) { mnt_drop_write(file->f_path.mnt); }

int sb_prepare_remount_readonly(struct super_block *sb)
{
    struct mount *mnt;
    int err = 0;

    // An unlinked file still open would be written back on release.
    if (atomic_long_read(&sb->s_remove_count))
        return -EBUSY;

    write_seqlock(&mount_lock);
    list_for_each_entry(mnt, &sb->s_mounts, mnt_instance) {
        if (!(mnt->mnt.mnt_flags & MNTF_READONLY)) {
            mnt->mnt.mnt_flags |= MNTF_WRITE_HOLD;
            full_barrier();
            if (mnt_get_writers(mnt) > 0) {
                err = -EBUSY;
                break;
            }
        }
    }
    if (!err && atomic_long_read(&sb->s_remove_count))
        err = -EBUSY;
    if (!err) {
        sb->s_readonly_remount = 1;
        store_barrier();
    }
    list_for_each_entry(mnt, &sb->s_mounts, mnt_instance) {
        if (mnt->mnt.mnt_flags & MNTF_WRITE_HOLD)
            mnt->mnt.mnt_flags &= ~MNTF_WRITE_HOLD;
    }
    write_sequnlock(&mount_lock);
    return err;
}

// ---- Busy checks

int may_umount_tree(struct vfsmount *m)
{
    struct mount *mnt = real_mount(m);
    int actual_refs = 0;
    int minimum_refs = 0;
    write_seqlock(&mount_lock);
    for (struct mount *p = mnt; p; p = next_mnt(p, mnt)) {
        actual_refs += mnt_get_count(p);
        minimum_refs += 2;
    }
    write_sequnlock(&mount_lock);
    return actual_refs <= minimum_refs;
}

int may_umount(struct vfsmount *mnt)
{
    int ret = 1;
    down_read(&namespace_sem);
    write_seqlock(&mount_lock);
    if (propagate_mount_busy(real_mount(mnt), 2))
        ret = 0;
    write_sequnlock(&mount_lock);
    up_read(&namespace_sem);
    return ret;
}

// ---- The system calls

long do_mount(const char *dev_name, const char *dir_name, const char *type_page, unsigned long flags,
              void *data_page)
{
    struct path path;
    int retval = 0;
    int mnt_flags = 0;

    if ((flags & MOUNT_MAGIC_MASK) == MOUNT_MAGIC_VALUE)
        flags &= ~MOUNT_MAGIC_MASK;

    if (!dir_name || !*dir_name || !memchr(dir_name, 0, PAGE_SIZE))
        return -EINVAL;

    if (data_page)
        static_cast<char *>(data_page)[PAGE_SIZE - 1] = 0;

    retval = kern_path(dir_name, LK_FOLLOW, &path);
    if (retval)
        return retval;

    retval = security_sb_mount(dev_name, &path, type_page, flags, data_page);
    if (!retval && !may_mount())
        retval = -EPERM;
    if (retval)
        goto dput_out;

    if (!(flags & MOUNT_NOATIME))
        mnt_flags |= MNTF_RELATIME;
    if (flags & MOUNT_NOSUID)
        mnt_flags |= MNTF_NOSUID;
    if (flags & MOUNT_NODEV)
        mnt_flags |= MNTF_NODEV;
    if (flags & MOUNT_NOEXEC)
        mnt_flags |= MNTF_NOEXEC;
    if (flags & MOUNT_NOATIME)
        mnt_flags |= MNTF_NOATIME;
    if (flags & MOUNT_NODIRATIME)
        mnt_flags |= MNTF_NODIRATIME;
    if (flags & MOUNT_STRICTATIME)
        mnt_flags &= ~(MNTF_RELATIME | MNTF_NOATIME);
    if (flags & MOUNT_RDONLY)
        mnt_flags |= MNTF_READONLY;

    // A remount that says nothing about access times keeps the mount's.
    if ((flags & MOUNT_REMOUNT) &&
        ((flags & (MOUNT_NOATIME | MOUNT_NODIRATIME | MOUNT_RELATIME | MOUNT_STRICTATIME)) == 0)) {
        mnt_flags &= ~MNTF_ATIME_MASK;
        mnt_flags |= path.mnt->mnt_flags & MNTF_ATIME_MASK;
    }

    flags &= ~(MOUNT_NOSUID | MOUNT_NOEXEC | MOUNT_NODEV | MOUNT_ACTIVE | MOUNT_BORN | MOUNT_NOATIME |
               MOUNT_NODIRATIME | MOUNT_RELATIME | MOUNT_KERNMOUNT | MOUNT_STRICTATIME);

    if (flags & MOUNT_REMOUNT)
        retval = do_remount(&path, flags & ~MOUNT_REMOUNT, mnt_flags, data_page);
    else if (flags & MOUNT_BIND)
        retval = do_loopback(&path, dev_name, flags & MOUNT_REC);
    else if (flags & (MOUNT_SHARED | MOUNT_PRIVATE | MOUNT_SLAVE | MOUNT_UNBINDABLE))
        retval = do_change_type(&path, flags);
    else if (flags & MOUNT_MOVE)
        retval = do_move_mount(&path, dev_name);
    else
        retval = do_new_mount(&path, type_page, flags, mnt_flags, dev_name, data_page);
dput_out:
    path_put(&path);
    return retval;
}

long sys_mount(const char *dev_name, const char *dir_name, const char *type, unsigned long flags, void *data)
{
    long ret;
    struct filename *kernel_dir;
    unsigned long data_page;

    char *kernel_type = copy_mount_string(type);
    if (IS_ERR(kernel_type))
        return PTR_ERR(kernel_type);
    char *kernel_dev = copy_mount_string(dev_name);
    ret = PTR_ERR(kernel_dev);
    if (IS_ERR(kernel_dev))
        goto out_dev;
    // An empty directory name is do_mount's to refuse.
    kernel_dir = getname_flags(dir_name, LK_EMPTY, nullptr);
    ret = PTR_ERR(kernel_dir);
    if (IS_ERR(kernel_dir))
        goto out_dir;
    ret = copy_mount_options(data, &data_page);
    if (ret < 0)
        goto out_data;

    ret = do_mount(kernel_dev, kernel_dir->name, kernel_type, flags, (void *)data_page);

    free_page(data_page);
out_data:
    putname(kernel_dir);
out_dir:
    kfree(kernel_dev);
out_dev:
    kfree(kernel_type);
    return ret;
}

long sys_umount(const char *name, int flags)
{
    struct path path;
    int lookup_flags = 0;

    if (flags & ~(UMNT_FORCE | UMNT_DETACH | UMNT_EXPIRE | UMNT_NOFOLLOW))
        return -EINVAL;
    if (!may_mount())
        return -EPERM;
    if (!(flags & UMNT_NOFOLLOW))
        lookup_flags |= LK_FOLLOW;

    int retval = user_path_mountpoint_at(AT_FDCWD, name, lookup_flags, &path);
    if (retval)
        return retval;
    struct mount *mnt = real_mount(path.mnt);
    retval = -EINVAL;
    if (path.dentry != path.mnt->mnt_root)
        goto dput_and_out;
    if (!check_mnt(mnt))
        goto dput_and_out;
    if (mnt->mnt.mnt_flags & MNTF_LOCKED)
        goto dput_and_out;

    retval = do_umount(mnt, flags);
dput_and_out:
    // The caller's reference goes without clearing the expiry mark.
    dput(path.dentry);
    mntput_no_expire(mnt);
    return retval;
}

long sys_oldumount(const char *name) { return sys_umount(name, 0); }

// The caller's root moves to put_old and new_root becomes the root of
// every task whose root or working directory was the old root.
long sys_pivot_root(const char __user *new_root, const char __user *put_old)
{
    if (!may_mount())
        return -EPERM;
    struct path new_path, old_path, root, parent_path, root_parent;
    int error = user_path_at(AT_FDCWD, new_root, LK_FOLLOW | LK_DIRECTORY, &new_path);
    if (error)
        return error;
    error = user_path_at(AT_FDCWD, put_old, LK_FOLLOW | LK_DIRECTORY, &old_path);
    if (error)
        goto out_new;
    error = security_sb_pivotroot(&old_path, &new_path);
    if (error)
        goto out_old;
    get_fs_root(current->fs, &root);
    {
        struct mountpoint *old_mp = lock_mount(&old_path);
        error = PTR_ERR(old_mp);
        if (IS_ERR(old_mp))
            goto out_root;

        struct mount *new_mnt = real_mount(new_path.mnt);
        struct mount *root_mnt = real_mount(root.mnt);
        struct mount *old_mnt = real_mount(old_path.mnt);
        struct mountpoint *root_mp;

        error = -EINVAL;
        // Moving mounts inside shared trees would need propagating.
        if (IS_MNT_SHARED(old_mnt) || IS_MNT_SHARED(new_mnt->mnt_parent) || IS_MNT_SHARED(root_mnt->mnt_parent))
            goto out_unlock;
        if (!check_mnt(root_mnt) || !check_mnt(new_mnt))
            goto out_unlock;
        if (new_mnt->mnt.mnt_flags & MNTF_LOCKED)
            goto out_unlock;
        error = -ENOENT;
        if (d_unlinked(new_path.dentry))
            goto out_unlock;
        error = -EBUSY;
        if (new_mnt == root_mnt || old_mnt == root_mnt)
            goto out_unlock;
        error = -EINVAL;
        if (root.mnt->mnt_root != root.dentry || !mnt_has_parent(root_mnt))
            goto out_unlock;
        if (new_path.mnt->mnt_root != new_path.dentry || !mnt_has_parent(new_mnt))
            goto out_unlock;
        if (!is_path_reachable(old_mnt, old_path.dentry, &new_path))
            goto out_unlock;
        if (!is_path_reachable(new_mnt, new_path.dentry, &root))
            goto out_unlock;

        // The old root's mountpoint must outlive its detachment.
        root_mp = root_mnt->mnt_mp;
        root_mp->m_count++;
        write_seqlock(&mount_lock);
        detach_mnt(new_mnt, &parent_path);
        detach_mnt(root_mnt, &root_parent);
        if (root_mnt->mnt.mnt_flags & MNTF_LOCKED) {
            new_mnt->mnt.mnt_flags |= MNTF_LOCKED;
            root_mnt->mnt.mnt_flags &= ~MNTF_LOCKED;
        }
        attach_mnt(root_mnt, old_mnt, old_mp);
        attach_mnt(new_mnt, real_mount(root_parent.mnt), root_mp);
        touch_mnt_namespace(current->nsproxy->mnt_ns);
        write_sequnlock(&mount_lock);
        chroot_fs_refs(&root, &new_path);
        put_mountpoint(root_mp);
        error = 0;
    out_unlock:
        unlock_mount(old_mp);
        if (!error) {
            path_put(&root_parent);
            path_put(&parent_path);
        }
    }
out_root:
    path_put(&root);
out_old:
    path_put(&old_path);
out_new:
    path_put(&new_path);
    return error;
}

// ---- Reachability

bool is_path_reachable(struct mount *mnt, struct dentry *dentry, const struct path *root)
{
    while (&mnt->mnt != root->mnt && mnt_has_parent(mnt)) {
        dentry = mnt->mnt_mountpoint;
        mnt = mnt->mnt_parent;
    }
    return &mnt->mnt == root->mnt && is_subdir(dentry, root->dentry);
}

bool path_is_under(const struct path *path1, const struct path *path2)
{
    spin_lock(&mount_lock.lock);
    bool res = is_path_reachable(real_mount(path1->mnt), path1->dentry, path2);
    spin_unlock(&mount_lock.lock);
    return res;
}

bool current_chrooted(void)
{
    struct path ns_root;
    struct path fs_root;
    bool chrooted;

    ns_root.mnt = &current->nsproxy->mnt_ns->root->mnt;
    ns_root.dentry = ns_root.mnt->mnt_root;
    path_get(&ns_root);
    while (d_mountpoint(ns_root.dentry) && follow_down_one(&ns_root))
        ;

    get_fs_root(current->fs, &fs_root);
    chrooted = !path_equal(&fs_root, &ns_root);
    path_put(&fs_root);
    path_put(&ns_root);
    return chrooted;
}

bool our_mnt(struct vfsmount *mnt) { return check_mnt(real_mount(mnt)); }

bool fs_fully_visible(struct file_system_type *type)
{
    struct mnt_namespace *ns = current->nsproxy->mnt_ns;
    struct mount *mnt;
    bool visible = false;

    if (unlikely(!ns))
        return false;
    down_read(&namespace_sem);
    list_for_each_entry(mnt, &ns->list, mnt_list) {
        if (mnt->mnt.mnt_sb->s_type != type)
            continue;
        // Something mounted on a non-empty directory hides part of it.
        bool hidden = false;
        struct mount *child;
        list_for_each_entry(child, &mnt->mnt_mounts, mnt_child) {
            struct inode *inode = child->mnt_mountpoint->d_inode;
            if (!S_ISDIR(inode->i_mode) || inode->i_nlink > 2) {
                hidden = true;
                break;
            }
        }
        if (!hidden) {
            visible = true;
            break;
        }
    }
    up_read(&namespace_sem);
    return visible;
}

void mnt_pin(struct vfsmount *mnt)
{
    write_seqlock(&mount_lock);
    real_mount(mnt)->mnt_pinned++;
    write_sequnlock(&mount_lock);
}

void mnt_unpin(struct vfsmount *m)
{
    struct mount *mnt = real_mount(m);
    write_seqlock(&mount_lock);
    if (mnt->mnt_pinned) {
        mnt_add_count(mnt, 1);
        mnt->mnt_pinned--;
    }
    write_sequnlock(&mount_lock);
}

struct vfsmount *collect_mounts(const struct path *path)
{
    namespace_lock();
    struct mount *tree = copy_tree(real_mount(path->mnt), path->dentry,
                                   CPY_COPY_UNBINDABLE | CPY_PRIVATE | CPY_COPY_NS_FILE);
    namespace_unlock();
    if (IS_ERR(tree))
        return static_cast<struct vfsmount *>(static_cast<void *>(tree));
    return &tree->mnt;
}

void drop_collected_mounts(struct vfsmount *mnt)
{
    namespace_lock();
    write_seqlock(&mount_lock);
    umount_tree(real_mount(mnt), 0);
    write_sequnlock(&mount_lock);
    namespace_unlock();
}

int iterate_mounts(int (*f)(struct vfsmount *, void *), void *arg, struct vfsmount *root)
{
    struct mount *mnt;
    int res = f(root, arg);
    if (res)
        return res;
    list_for_each_entry(mnt, &real_mount(root)->mnt_list, mnt_list) {
        res = f(&mnt->mnt, arg);
        if (res)
            return res;
    }
    return 0;
}

// Resolves `name` inside `mnt` alone: a private namespace holds it for
// the lookup and unmounts it afterwards.  The dentry comes back with its
// superblock active and s_umount held for writing.
struct dentry *mount_subtree(struct vfsmount *mnt, const char *name)
{
    struct mnt_namespace *ns = create_mnt_ns(mnt);
    if (IS_ERR(ns))
        return static_cast<struct dentry *>(static_cast<void *>(ns));
    struct path path;
    int err = vfs_path_lookup(mnt->mnt_root, mnt, name, LK_FOLLOW | LK_AUTOMOUNT, &path);
    put_mnt_ns(ns);
    if (err)
        return static_cast<struct dentry *>(ERR_PTR(err));
    struct super_block *s = path.mnt->mnt_sb;
    atomic_inc(&s->s_active);
    mntput(path.mnt);
    down_write(&s->s_umount);
    return path.dentry;
}

void mnt_set_expiry(struct vfsmount *, struct list_head *) { NOT_BUILT("automount expiry"); }

void mark_mounts_for_expiry(struct list_head *list)
{
    if (!list_empty(list))
        NOT_BUILT("automount expiry");
}

int finish_automount(struct vfsmount *m, struct path *path)
{
    struct mount *mnt = real_mount(m);
    // The tree's reference and the caller's.
    BUG_ON(mnt_get_count(mnt) < 2);

    int err;
    if (m->mnt_sb == path->mnt->mnt_sb && m->mnt_root == path->dentry) {
        err = -ELOOP;
    } else {
        err = do_add_mount(mnt, path, path->mnt->mnt_flags | MNTF_SHRINKABLE);
        if (!err)
            return 0;
    }
    if (!list_empty(&mnt->mnt_expire)) {
        namespace_lock();
        list_del_init(&mnt->mnt_expire);
        namespace_unlock();
    }
    mntput(m);
    mntput(m);
    return err;
}
// ---- Namespaces

struct mnt_namespace *alloc_mnt_ns(struct user_namespace *user_ns)
{
    auto *new_ns = static_cast<struct mnt_namespace *>(kmalloc(sizeof(struct mnt_namespace), GFP_KERNEL_CTX));
    if (!new_ns)
        return static_cast<struct mnt_namespace *>(ERR_PTR(-ENOMEM));
    int ret = proc_alloc_inum(&new_ns->proc_inum);
    if (ret) {
        kfree(new_ns);
        return static_cast<struct mnt_namespace *>(ERR_PTR(ret));
    }
    new_ns->seq = atomic64_add_return(1, &mnt_ns_seq);
    atomic_set(&new_ns->count, 1);
    new_ns->root = nullptr;
    INIT_LIST_HEAD(&new_ns->list);
    init_waitqueue_head(&new_ns->poll);
    new_ns->event = 0;
    new_ns->user_ns = get_user_ns(user_ns);
    return new_ns;
}

void free_mnt_ns(struct mnt_namespace *ns)
{
    proc_free_inum(ns->proc_inum);
    put_user_ns(ns->user_ns);
    kfree(ns);
}

struct mnt_namespace *create_mnt_ns(struct vfsmount *m)
{
    struct mnt_namespace *new_ns = alloc_mnt_ns(&init_user_ns);
    if (!IS_ERR(new_ns)) {
        struct mount *mnt = real_mount(m);
        mnt->mnt_ns = new_ns;
        new_ns->root = mnt;
        list_add(&mnt->mnt_list, &new_ns->list);
    } else {
        mntput(m);
    }
    return new_ns;
}

struct mnt_namespace *copy_mnt_ns(unsigned long flags, struct mnt_namespace *ns, struct user_namespace *user_ns,
                                  struct fs_struct *new_fs)
{
    if (likely(!(flags & CLONE_NEWNS))) {
        get_mnt_ns(ns);
        return ns;
    }
    struct mount *old = ns->root;
    struct mnt_namespace *new_ns = alloc_mnt_ns(user_ns);
    if (IS_ERR(new_ns))
        return new_ns;

    namespace_lock();
    int copy_flags = CPY_COPY_UNBINDABLE | CPY_EXPIRE;
    // A less privileged owner gets slaves of shared mounts and locked flags.
    if (user_ns != ns->user_ns)
        copy_flags |= CPY_SHARED_TO_SLAVE | CPY_UNPRIVILEGED;
    struct mount *new_root = copy_tree(old, old->mnt.mnt_root, copy_flags);
    if (IS_ERR(new_root)) {
        namespace_unlock();
        free_mnt_ns(new_ns);
        return static_cast<struct mnt_namespace *>(static_cast<void *>(new_root));
    }
    new_ns->root = new_root;
    list_add_tail(&new_ns->list, &new_root->mnt_list);

    // Walk both trees in step (mounts that were not copied are skipped)
    // and move the new root and working directory onto the copies.
    struct vfsmount *rootmnt = nullptr, *pwdmnt = nullptr;
    struct mount *p = old, *q = new_root;
    while (p) {
        q->mnt_ns = new_ns;
        if (new_fs) {
            if (&p->mnt == new_fs->root.mnt) {
                new_fs->root.mnt = mntget(&q->mnt);
                rootmnt = &p->mnt;
            }
            if (&p->mnt == new_fs->pwd.mnt) {
                new_fs->pwd.mnt = mntget(&q->mnt);
                pwdmnt = &p->mnt;
            }
        }
        p = next_mnt(p, old);
        q = next_mnt(q, new_root);
        if (!q)
            break;
        while (p->mnt.mnt_root != q->mnt.mnt_root)
            p = next_mnt(p, old);
    }
    namespace_unlock();
    // The old tree's references go after namespace_sem.
    if (rootmnt)
        mntput(rootmnt);
    if (pwdmnt)
        mntput(pwdmnt);
    return new_ns;
}

int mntns_install(struct nsproxy *nsproxy, void *ns_ptr)
{
    auto *mnt_ns = static_cast<struct mnt_namespace *>(ns_ptr);
    struct fs_struct *fs = current->fs;
    if (!ns_capable(mnt_ns->user_ns, CAP_SYS_ADMIN) || !ns_capable(current_user_ns(), CAP_SYS_CHROOT) ||
        !ns_capable(current_user_ns(), CAP_SYS_ADMIN))
        return -EPERM;
    // Another task sharing the root would land in a tree it is not in.
    if (fs->users != 1)
        return -EINVAL;
    get_mnt_ns(mnt_ns);
    put_mnt_ns(nsproxy->mnt_ns);
    nsproxy->mnt_ns = mnt_ns;

    // Root and working directory at the namespace's root, past whatever
    // is mounted on it.
    struct path root = {.mnt = &mnt_ns->root->mnt, .dentry = mnt_ns->root->mnt.mnt_root};
    path_get(&root);
    while (d_mountpoint(root.dentry) && follow_down_one(&root))
        ;
    set_fs_pwd(fs, &root);
    set_fs_root(fs, &root);
    path_put(&root);
    return 0;
}

void put_mnt_ns(struct mnt_namespace *ns)
{
    if (!atomic_dec_and_test(&ns->count))
        return;
    drop_collected_mounts(&ns->root->mnt);
    free_mnt_ns(ns);
}

// ---- Boot

// The initial namespace: one rootfs mount, the boot task's root and
// working directory at its root.
void __init init_mount_tree(void)
{
    struct file_system_type *type = get_fs_type("rootfs");
    if (!type)
        panic("Can't find rootfs type");
    struct vfsmount *mnt = vfs_kern_mount(type, 0, "rootfs", nullptr);
    put_filesystem(type);
    if (IS_ERR(mnt))
        panic("Can't create rootfs");

    struct mnt_namespace *ns = create_mnt_ns(mnt);
    if (IS_ERR(ns))
        panic("Can't allocate initial namespace");

    init_task.nsproxy->mnt_ns = ns;
    get_mnt_ns(ns);

    struct path root = {.mnt = mnt, .dentry = mnt->mnt_root};
    set_fs_pwd(current->fs, &root);
    set_fs_root(current->fs, &root);
}


void __init mnt_init(void)
{
    mnt_cache = kmem_cache_create("mnt_cache", sizeof(struct mount), 0, SLAB_ALIGN_CACHELINE | SLAB_PANIC_ON_FAILURE,
                                  nullptr);

    mount_hashtable = static_cast<struct hlist_head *>(alloc_large_system_hash(
        "Mount-cache", sizeof(struct hlist_head), mhash_entries, 19, 0, &m_hash_shift, &m_hash_mask, 0, 0));
    mountpoint_hashtable = static_cast<struct hlist_head *>(alloc_large_system_hash(
        "Mountpoint-cache", sizeof(struct hlist_head), mphash_entries, 19, 0, &mp_hash_shift, &mp_hash_mask, 0, 0));
    if (!mount_hashtable || !mountpoint_hashtable)
        panic("Failed to allocate mount hash table\n");

    for (unsigned int u = 0; u <= m_hash_mask; u++)
        INIT_HLIST_HEAD(&mount_hashtable[u]);
    for (unsigned int u = 0; u <= mp_hash_mask; u++)
        INIT_HLIST_HEAD(&mountpoint_hashtable[u]);

    kernfs_init();
    int err = sysfs_init();
    if (err)
        printk(KERN_WARNING "%s: sysfs_init error: %d\n", "mnt_init", err);
    fs_kobj = kobject_create_and_add("fs", nullptr);
    if (!fs_kobj)
        printk(KERN_WARNING "%s: kobj create error\n", "mnt_init");
    init_rootfs();
    init_mount_tree();
}

} // extern "C"

__setup("mhash_entries=", set_mhash_entries);
__setup("mphash_entries=", set_mphash_entries);

// The inode cache: allocation and set-up of inodes, the global hash that
// finds an inode by (superblock, key), the per-superblock lists (all
// inodes; unused ones on an item LRU), the reference count and the final
// release that keeps or evicts, link counts, time updates and the
// attribute-change path every chmod, chown, truncate and utimes uses.
//
// Lock order: inode_hash_lock, then i_lock; inode_sb_list_lock, then
// i_lock; the LRU's node lock, then i_lock (only tried, in the isolate
// callback).  The last iput drops i_count under i_lock, so whoever finds
// an inode under the hash lock and i_lock sees either a positive count or
// the being-freed bits.  Lookups never hand out an inode that is being
// freed: they sleep on wait bit 3 of i_state (the IST_NEW channel, which
// eviction also wakes) and look again.
#include <tovix/backing-dev.h>
#include <tovix/blk_types.h>
#include <tovix/bootmem.h>
#include <tovix/bug.h>
#include <tovix/capability.h>
#include <tovix/cpumask.h>
#include <tovix/cred.h>
#include <tovix/dcache.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/group_info.h>
#include <tovix/init.h>
#include <tovix/kstrtox.h>
#include <tovix/list_lru.h>
#include <tovix/mount.h>
#include <tovix/mutex.h>
#include <tovix/not_built.h>
#include <tovix/pagemap.h>
#include <tovix/percpu.h>
#include <tovix/percpu-alloc.h>
#include <tovix/pipe_fs_i.h>
#include <tovix/posix_acl.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/vmscan.h>
#include <tovix/sched_signal.h>
#include <tovix/security.h>
#include <tovix/signal.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/swap.h>
#include <tovix/sysctl.h>
#include <tovix/timekeeping.h>
#include <tovix/uaccess.h>
#include <tovix/vsprintf.h>
#include <tovix/uidgid.h>
#include <tovix/user_namespace.h>
#include <tovix/vmstat.h>
#include <tovix/wait.h>
#include <tovix/writeback.h>

#include "file_events.h"
#include "file_locks.h"
#include "fs_time.h"

// Operation tables name only the slots they fill; the rest stay null.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"


namespace {

unsigned int i_hash_mask;
unsigned int i_hash_shift;
struct hlist_head *inode_hashtable;
DEFINE_SPINLOCK(inode_hash_lock);

struct kmem_cache *inode_cachep;

DEFINE_PER_CPU(unsigned long, nr_inodes);
DEFINE_PER_CPU(unsigned long, nr_unused);
DEFINE_PER_CPU(unsigned int, last_ino);

// The batch size of get_next_ino: each CPU takes this many numbers at a
// time from the shared counter.
constexpr unsigned int LAST_INO_BATCH = 1024;
atomic_t shared_last_ino;

constexpr unsigned int IST_BUSY_MASK = IST_NEW | IST_FREEING | IST_WILL_FREE;
constexpr unsigned int IST_BEING_FREED = IST_FREEING | IST_WILL_FREE;
// States that keep an unused inode off the LRU.
constexpr unsigned int IST_NO_LRU = IST_DIRTY | IST_WILL_FREE | IST_FREEING | IST_SYNC;
static_assert(IST_BUSY_MASK == 0x38 && IST_BEING_FREED == 0x30 && IST_NO_LRU == 0xb7);

void this_cpu_add_ul(unsigned long &var, long delta)
{
    preempt_disable();
    *this_cpu_ptr(&var) += delta;
    preempt_enable();
}

long sum_counter(unsigned long &var)
{
    long sum = 0;
    int cpu;
    for_each_possible_cpu(cpu) sum += static_cast<long>(per_cpu(var, cpu));
    return sum < 0 ? 0 : sum;
}


unsigned long hash(struct super_block *sb, unsigned long hashval)
{
    u32 tmp = static_cast<u32>(hashval) * static_cast<u32>(reinterpret_cast<unsigned long>(sb));
    tmp ^= (static_cast<u32>(hashval) + 0x9e370001u) / 64;
    tmp ^= (tmp ^ 0x9e370001u) >> i_hash_shift;
    return tmp & i_hash_mask;
}

// The sleep of the inode waits: the state is tested again by the caller.
int inode_wait_action(void *)
{
    schedule();
    return 0;
}

// Waits until `inode`, found being freed under inode_hash_lock, is gone;
// drops i_lock and inode_hash_lock (the caller retakes the hash lock and
// looks again).
void __wait_on_freeing_inode(struct inode *inode)
{
    wait_queue_head_t *wq = bit_waitqueue(&inode->i_state, IST_NEW_BIT);
    struct wait_bit_queue wait;
    init_wait_bit_queue(&wait, &inode->i_state, IST_NEW_BIT);
    prepare_to_wait(wq, &wait.wait, TASK_UNINTERRUPTIBLE);
    spin_unlock(&inode->i_lock);
    spin_unlock(&inode_hash_lock);
    schedule();
    finish_wait(wq, &wait.wait);
    spin_lock(&inode_hash_lock);
}

// Waits until the creator of `inode` has filled it in.
void wait_on_inode(struct inode *inode)
{
    if (!(READ_ONCE(inode->i_state) & IST_NEW))
        return;
    out_of_line_wait_on_bit(&inode->i_state, IST_NEW_BIT, inode_wait_action, TASK_UNINTERRUPTIBLE);
}

struct inode *find_inode(struct super_block *sb, struct hlist_head *head,
                         int (*test)(struct inode *, void *), void *data)
{
repeat:
    for (struct hlist_node *n = head->first; n; n = n->next) {
        struct inode *inode = hlist_entry(n, struct inode, i_hash);
        if (inode->i_sb != sb)
            continue;
        if (!test(inode, data))
            continue;
        spin_lock(&inode->i_lock);
        if (inode->i_state & IST_BEING_FREED) {
            __wait_on_freeing_inode(inode);
            goto repeat;
        }
        __iget(inode);
        spin_unlock(&inode->i_lock);
        return inode;
    }
    return nullptr;
}

bool inode_unhashed(struct inode *inode) { return hlist_unhashed(&inode->i_hash); }

void remove_inode_hash(struct inode *inode)
{
    if (!inode_unhashed(inode))
        __remove_inode_hash(inode);
}

// The default decision of the final iput: evict what has no name left,
// or what nobody can find again.
int generic_drop_inode(struct inode *inode) { return !inode->i_nlink || inode_unhashed(inode); }

// Buffers would hang on the mapping's private list; none are attached
// while no filesystem uses buffer heads.
bool inode_has_buffers(struct inode *inode) { return !list_empty(&inode->i_data.private_list); }

// Off the writeback lists of the device that queued it.
void inode_wb_list_del(struct inode *inode)
{
    struct backing_dev_info *bdi = inode_to_bdi(inode);
    spin_lock(&bdi->wb.list_lock);
    list_del_init(&inode->i_wb_list);
    spin_unlock(&bdi->wb.list_lock);
}

// Pages the LRU scan strips from an inode count as reclaimed memory of a
// reclaiming task.
void current_reclaim_state_add(unsigned long pages)
{
    if (current->reclaim_state)
        current->reclaim_state->reclaimed_slab += pages;
}

// Sockets are never opened through the file system.
int sock_no_open(struct inode *, struct file *) { return -ENXIO; }
const struct file_operations bad_sock_fops = {.open = sock_no_open};

void i_callback(struct rcu_head *head)
{
    struct inode *inode = container_of(head, struct inode, i_rcu);
    kmem_cache_free(inode_cachep, inode);
}

void inode_lru_list_add(struct inode *inode)
{
    if (list_lru_add(&inode->i_sb->s_inode_lru, &inode->i_lru))
        this_cpu_add_ul(nr_unused, 1);
}

void inode_lru_list_del(struct inode *inode)
{
    if (list_lru_del(&inode->i_sb->s_inode_lru, &inode->i_lru))
        this_cpu_add_ul(nr_unused, -1);
}

void inode_sb_list_del(struct inode *inode)
{
    if (!list_empty(&inode->i_sb_list)) {
        spin_lock(&inode_sb_list_lock);
        list_del_init(&inode->i_sb_list);
        spin_unlock(&inode_sb_list_lock);
    }
}

// The last step of an inode's life: its filesystem lets go of it, the
// page cache is emptied, waiters on the dying inode are woken.
void evict(struct inode *inode)
{
    const struct super_operations *op = inode->i_sb->s_op;

    BUG_ON(!(inode->i_state & IST_FREEING));
    BUG_ON(!list_empty(&inode->i_lru));

    if (!list_empty(&inode->i_wb_list))
        inode_wb_list_del(inode);
    inode_sb_list_del(inode);

    inode_wait_for_writeback(inode);

    if (op->evict_inode) {
        op->evict_inode(inode);
    } else {
        truncate_inode_pages_final(&inode->i_data);
        clear_inode(inode);
    }
    if (S_ISBLK(inode->i_mode) && inode->i_bdev)
        bd_forget(inode);
    if (S_ISCHR(inode->i_mode) && inode->i_cdev)
        cd_forget(inode);

    remove_inode_hash(inode);

    spin_lock(&inode->i_lock);
    wake_up_bit(&inode->i_state, IST_NEW_BIT);
    BUG_ON(inode->i_state != (IST_FREEING | IST_CLEAR));
    spin_unlock(&inode->i_lock);

    destroy_inode(inode);
}

// Claims an unused inode for eviction (i_lock held, dropped here): once
// IST_FREEING is set no lookup hands it out, so it can leave the LRU and
// wait on the private list for dispose_list.
void queue_for_dispose(struct inode *inode, struct list_head *dispose)
{
    inode->i_state |= IST_FREEING;
    inode_lru_list_del(inode);
    spin_unlock(&inode->i_lock);
    list_add(&inode->i_lru, dispose);
}

void dispose_list(struct list_head *head)
{
    while (!list_empty(head)) {
        struct inode *inode = list_first_entry(head, struct inode, i_lru);
        list_del_init(&inode->i_lru);
        evict(inode);
    }
}

// The final release of an inode whose count just dropped to 0; called
// with i_lock held, returns with it released.
void iput_final(struct inode *inode)
{
    struct super_block *sb = inode->i_sb;
    const struct super_operations *op = sb->s_op;
    int drop;

    WARN_ON(inode->i_state & IST_NEW);

    if (op->drop_inode)
        drop = op->drop_inode(inode);
    else
        drop = generic_drop_inode(inode);

    if (!drop && (sb->s_flags & MOUNT_ACTIVE)) {
        inode->i_state |= IST_REFERENCED;
        inode_add_lru(inode);
        spin_unlock(&inode->i_lock);
        return;
    }

    if (!drop) {
        // The filesystem is going away: write the inode out before it goes.
        inode->i_state |= IST_WILL_FREE;
        spin_unlock(&inode->i_lock);
        write_inode_now(inode, 1);
        spin_lock(&inode->i_lock);
        WARN_ON(inode->i_state & IST_NEW);
        inode->i_state &= ~IST_WILL_FREE;
    }

    inode->i_state |= IST_FREEING;
    if (!list_empty(&inode->i_lru))
        inode_lru_list_del(inode);
    spin_unlock(&inode->i_lock);

    evict(inode);
}

// Whether the inode still has pages or buffers to strip before it can go.
bool inode_has_cache(struct inode *inode) { return inode->i_data.nrpages != 0; }

enum lru_status inode_lru_isolate(struct list_head *item, spinlock_t *lru_lock, void *arg)
{
    struct list_head *freeable = static_cast<struct list_head *>(arg);
    struct inode *inode = container_of(item, struct inode, i_lru);

    if (!spin_trylock(&inode->i_lock))
        return LRU_SKIP;

    // In use again, or busy: it does not belong on the list.
    if (atomic_read(&inode->i_count) || (inode->i_state & ~IST_REFERENCED)) {
        list_del_init(&inode->i_lru);
        spin_unlock(&inode->i_lock);
        this_cpu_add_ul(nr_unused, -1);
        return LRU_REMOVED;
    }

    // Used since the last scan: a second chance.
    if (inode->i_state & IST_REFERENCED) {
        inode->i_state &= ~IST_REFERENCED;
        spin_unlock(&inode->i_lock);
        return LRU_ROTATE;
    }

    if (inode_has_cache(inode)) {
        __iget(inode);
        spin_unlock(&inode->i_lock);
        spin_unlock(lru_lock);
        unsigned long reap = invalidate_mapping_pages(&inode->i_data, 0, -1);
        __count_vm_events(PGINODESTEAL, static_cast<long>(reap));
        
            current_reclaim_state_add(reap);
        iput(inode);
        spin_lock(lru_lock);
        return LRU_RETRY;
    }

    WARN_ON(inode->i_state & IST_NEW);
    inode->i_state |= IST_FREEING;
    list_move(&inode->i_lru, freeable);
    spin_unlock(&inode->i_lock);

    this_cpu_add_ul(nr_unused, -1);
    return LRU_REMOVED;
}

int test_inode_iunique(struct super_block *sb, unsigned long ino)
{
    struct hlist_head *b = inode_hashtable + hash(sb, ino);
    spin_lock(&inode_hash_lock);
    for (struct hlist_node *n = b->first; n; n = n->next) {
        struct inode *inode = hlist_entry(n, struct inode, i_hash);
        if (inode->i_ino == ino && inode->i_sb == sb) {
            spin_unlock(&inode_hash_lock);
            return 0;
        }
    }
    spin_unlock(&inode_hash_lock);
    return 1;
}

// The by-number lookups are the keyed ones with the number as the key.
int test_by_ino(struct inode *inode, void *data) { return inode->i_ino == *static_cast<unsigned long *>(data); }

int set_by_ino(struct inode *inode, void *data)
{
    inode->i_ino = *static_cast<unsigned long *>(data);
    return 0;
}

// Whether the caller has `cap` over this inode: the capability in its
// user namespace, and the inode's owner and group map into it.
bool capable_over_inode(const struct inode *inode, int cap)
{
    struct user_namespace *ns = current_user_ns();
    return ns_capable(ns, cap) && kuid_has_mapping(ns, inode->i_uid) && kgid_has_mapping(ns, inode->i_gid);
}

// The inode's uid alone must map (the ownership test's variant).
bool capable_over_owner(const struct inode *inode, int cap)
{
    struct user_namespace *ns = current_user_ns();
    return ns_capable(ns, cap) && kuid_has_mapping(ns, inode->i_uid);
}

bool chown_ok(const struct inode *inode, kuid_t uid)
{
    if (uid_eq(current_fsuid(), inode->i_uid) && uid_eq(uid, inode->i_uid))
        return true;
    return capable_over_inode(inode, CAP_CHOWN);
}

bool chgrp_ok(const struct inode *inode, kgid_t gid)
{
    if (uid_eq(current_fsuid(), inode->i_uid) && (in_group_p(gid) || gid_eq(gid, inode->i_gid)))
        return true;
    return capable_over_inode(inode, CAP_CHOWN);
}

int timespec_compare(const struct timespec *a, const struct timespec *b)
{
    if (a->tv_sec != b->tv_sec)
        return a->tv_sec < b->tv_sec ? -1 : 1;
    if (a->tv_nsec != b->tv_nsec)
        return a->tv_nsec < b->tv_nsec ? -1 : 1;
    return 0;
}

bool relatime_need_update(struct vfsmount *mnt, struct inode *inode, struct timespec now)
{
    if (!(mnt->mnt_flags & MNTF_RELATIME))
        return true;
    if (timespec_compare(&inode->i_mtime, &inode->i_atime) >= 0)
        return true;
    if (timespec_compare(&inode->i_ctime, &inode->i_atime) >= 0)
        return true;
    if (static_cast<long>(now.tv_sec - inode->i_atime.tv_sec) >= 24 * 60 * 60)
        return true;
    return false;
}

bool timespec_equal_(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

} // namespace

extern "C" {

DEFINE_SPINLOCK(inode_sb_list_lock);

struct inodes_stat_t inodes_stat;

const struct address_space_operations empty_aops = {};
const struct inode_operations empty_iops = {};
const struct file_operations empty_fops = {};

// ---------------------------------------------------------------- set-up

int inode_init_always(struct super_block *sb, struct inode *inode)
{
    struct address_space *const mapping = &inode->i_data;

    inode->i_sb = sb;
    inode->i_blkbits = sb->s_blocksize_bits;
    inode->i_flags = 0;
    atomic_set(&inode->i_count, 1);
    inode->i_op = &empty_iops;
    inode->i_fop = &empty_fops;
    inode->__i_nlink = 1;
    inode->i_opflags = 0;
    inode->i_uid = GLOBAL_ROOT_UID;
    inode->i_gid = GLOBAL_ROOT_GID;
    atomic_set(&inode->i_writecount, 0);
    inode->i_size = 0;
    inode->i_blocks = 0;
    inode->i_bytes = 0;
    inode->i_generation = 0;
    inode->i_dquot[0] = inode->i_dquot[1] = nullptr;
    inode->i_pipe = nullptr;
    inode->i_rdev = 0;
    inode->dirtied_when = 0;

    if (security_inode_alloc(inode))
        return -ENOMEM;

    spin_lock_init(&inode->i_lock);
    mutex_init(&inode->i_mutex);
    atomic_set(&inode->i_dio_count, 0);

    mapping->a_ops = &empty_aops;
    mapping->host = inode;
    mapping->flags = 0;
    mapping_set_gfp_mask(mapping, GFP_HIGHUSER_MOVABLE_CTX);
    mapping->private_data = nullptr;
    mapping->backing_dev_info = &default_backing_dev_info;
    mapping->writeback_index = 0;
    // A write seal leaves the count negative for good, and the slab hands
    // the same record out again: a new inode starts with no writable
    // mappings and nothing denying them.
    atomic_set(&mapping->i_mmap_writable, 0);

    // A filesystem on a block device writes through that device's
    // backing, which its first open set.
    if (sb->s_bdev) {
        struct backing_dev_info *bdi = sb->s_bdev->bd_inode->i_mapping->backing_dev_info;
        if (bdi)
            mapping->backing_dev_info = bdi;
    }
    inode->i_private = nullptr;
    inode->i_mapping = mapping;
    INIT_HLIST_HEAD(&inode->i_dentry);
    inode->i_acl = inode->i_default_acl = ACL_NOT_LOADED;
    inode->i_fsnotify_mask = 0;

    this_cpu_add_ul(nr_inodes, 1);
    return 0;
}

void address_space_init_once(struct address_space *mapping)
{
    memset(mapping, 0, sizeof(*mapping));
    INIT_RADIX_TREE(&mapping->page_tree, GFP_ATOMIC_CTX);
    spin_lock_init(&mapping->tree_lock);
    mutex_init(&mapping->i_mmap_mutex);
    INIT_LIST_HEAD(&mapping->private_list);
    spin_lock_init(&mapping->private_lock);
    mapping->i_mmap = RB_ROOT;
    INIT_LIST_HEAD(&mapping->i_mmap_nonlinear);
}

void inode_init_once(struct inode *inode)
{
    memset(inode, 0, sizeof(*inode));
    INIT_HLIST_NODE(&inode->i_hash);
    INIT_LIST_HEAD(&inode->i_devices);
    INIT_LIST_HEAD(&inode->i_wb_list);
    INIT_LIST_HEAD(&inode->i_lru);
    INIT_LIST_HEAD(&inode->i_sb_list);
    address_space_init_once(&inode->i_data);
    seqcount_init(&inode->i_size_seqcount);
    INIT_HLIST_HEAD(&inode->i_fsnotify_marks);
}

struct inode *alloc_inode(struct super_block *sb)
{
    struct inode *inode;
    if (sb->s_op->alloc_inode)
        inode = sb->s_op->alloc_inode(sb);
    else
        inode = static_cast<struct inode *>(kmem_cache_alloc(inode_cachep, GFP_KERNEL_CTX));
    if (!inode)
        return nullptr;
    if (unlikely(inode_init_always(sb, inode))) {
        if (inode->i_sb->s_op->destroy_inode)
            inode->i_sb->s_op->destroy_inode(inode);
        else
            kmem_cache_free(inode_cachep, inode);
        return nullptr;
    }
    return inode;
}

void __destroy_inode(struct inode *inode)
{
    BUG_ON(inode_has_buffers(inode));
    security_inode_free(inode);
    __fsnotify_inode_delete(inode);
    if (!inode->i_nlink) {
        WARN_ON(atomic_long_read(&inode->i_sb->s_remove_count) == 0);
        atomic_long_dec(&inode->i_sb->s_remove_count);
    }
    if (inode->i_acl && inode->i_acl != ACL_NOT_LOADED)
        posix_acl_release(inode->i_acl);
    if (inode->i_default_acl && inode->i_default_acl != ACL_NOT_LOADED)
        posix_acl_release(inode->i_default_acl);
    this_cpu_add_ul(nr_inodes, -1);
}

void destroy_inode(struct inode *inode)
{
    BUG_ON(!list_empty(&inode->i_lru));
    __destroy_inode(inode);
    if (inode->i_sb->s_op->destroy_inode)
        inode->i_sb->s_op->destroy_inode(inode);
    else
        call_rcu(&inode->i_rcu, i_callback);
}

struct inode *new_inode_pseudo(struct super_block *sb)
{
    struct inode *inode = alloc_inode(sb);
    if (inode) {
        spin_lock(&inode->i_lock);
        inode->i_state = 0;
        spin_unlock(&inode->i_lock);
        INIT_LIST_HEAD(&inode->i_sb_list);
    }
    return inode;
}

void inode_sb_list_add(struct inode *inode)
{
    spin_lock(&inode_sb_list_lock);
    list_add(&inode->i_sb_list, &inode->i_sb->s_inodes);
    spin_unlock(&inode_sb_list_lock);
}

struct inode *new_inode(struct super_block *sb)
{
    struct inode *inode = new_inode_pseudo(sb);
    if (inode)
        inode_sb_list_add(inode);
    return inode;
}

void inode_init_owner(struct inode *inode, const struct inode *dir, umode_t mode)
{
    inode->i_uid = current_fsuid();
    if (dir && (dir->i_mode & S_ISGID)) {
        inode->i_gid = dir->i_gid;
        if (S_ISDIR(mode))
            mode |= S_ISGID;
    } else {
        inode->i_gid = current_fsgid();
    }
    inode->i_mode = mode;
}

void init_special_inode(struct inode *inode, umode_t mode, dev_t rdev)
{
    inode->i_mode = mode;
    if (S_ISCHR(mode)) {
        inode->i_fop = &def_chr_fops;
        inode->i_rdev = rdev;
    } else if (S_ISBLK(mode)) {
        inode->i_fop = &def_blk_fops;
        inode->i_rdev = rdev;
    } else if (S_ISFIFO(mode)) {
        inode->i_fop = &pipefifo_fops;
    } else if (S_ISSOCK(mode)) {
        inode->i_fop = &bad_sock_fops;
    } else {
        printk(KERN_DEBUG "init_special_inode: bogus i_mode (%o) for inode %s:%lu\n", mode, inode->i_sb->s_id,
               inode->i_ino);
    }
}

unsigned int get_next_ino(void)
{
    preempt_disable();
    unsigned int *p = this_cpu_ptr(&last_ino);
    unsigned int res = *p;
    // A new batch at every multiple of the batch size (and at the first
    // call, where the stored value is 0).
    if (unlikely((res & (LAST_INO_BATCH - 1)) == 0))
        res = static_cast<unsigned int>(atomic_add_return(LAST_INO_BATCH, &shared_last_ino)) - LAST_INO_BATCH;
    res++;
    *p = res;
    preempt_enable();
    return res;
}

ino_t iunique(struct super_block *sb, ino_t max_reserved)
{
    // Numbers from a private counter that never goes below the reserved
    // range; a number still in use is skipped.
    static DEFINE_SPINLOCK(iunique_lock);
    static unsigned int counter;
    ino_t res;

    spin_lock(&iunique_lock);
    do {
        if (counter <= max_reserved)
            counter = max_reserved + 1;
        res = counter++;
    } while (!test_inode_iunique(sb, res));
    spin_unlock(&iunique_lock);
    return res;
}

// ---------------------------------------------------------------- hashing

void __insert_inode_hash(struct inode *inode, unsigned long hashval)
{
    struct hlist_head *b = inode_hashtable + hash(inode->i_sb, hashval);
    spin_lock(&inode_hash_lock);
    spin_lock(&inode->i_lock);
    hlist_add_head(&inode->i_hash, b);
    spin_unlock(&inode->i_lock);
    spin_unlock(&inode_hash_lock);
}

void __remove_inode_hash(struct inode *inode)
{
    spin_lock(&inode_hash_lock);
    spin_lock(&inode->i_lock);
    hlist_del_init(&inode->i_hash);
    spin_unlock(&inode->i_lock);
    spin_unlock(&inode_hash_lock);
}

void unlock_new_inode(struct inode *inode)
{
    spin_lock(&inode->i_lock);
    WARN_ON(!(inode->i_state & IST_NEW));
    inode->i_state &= ~IST_NEW;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    wake_up_bit(&inode->i_state, IST_NEW_BIT);
    spin_unlock(&inode->i_lock);
}

struct inode *iget5_locked(struct super_block *sb, unsigned long hashval, int (*test)(struct inode *, void *),
                           int (*set)(struct inode *, void *), void *data)
{
    struct hlist_head *head = inode_hashtable + hash(sb, hashval);

    spin_lock(&inode_hash_lock);
    struct inode *inode = find_inode(sb, head, test, data);
    spin_unlock(&inode_hash_lock);
    if (inode) {
        wait_on_inode(inode);
        return inode;
    }

    inode = alloc_inode(sb);
    if (!inode)
        return nullptr;

    spin_lock(&inode_hash_lock);
    struct inode *old = find_inode(sb, head, test, data);
    if (!old) {
        if (set(inode, data)) {
            spin_unlock(&inode_hash_lock);
            destroy_inode(inode);
            return nullptr;
        }
        spin_lock(&inode->i_lock);
        inode->i_state = IST_NEW;
        hlist_add_head(&inode->i_hash, head);
        spin_unlock(&inode->i_lock);
        inode_sb_list_add(inode);
        spin_unlock(&inode_hash_lock);
        return inode;
    }
    // Someone else made it meanwhile.
    spin_unlock(&inode_hash_lock);
    destroy_inode(inode);
    wait_on_inode(old);
    return old;
}

struct inode *iget_locked(struct super_block *sb, unsigned long ino)
{
    return iget5_locked(sb, ino, test_by_ino, set_by_ino, &ino);
}

struct inode *ilookup5_nowait(struct super_block *sb, unsigned long hashval, int (*test)(struct inode *, void *),
                              void *data)
{
    struct hlist_head *head = inode_hashtable + hash(sb, hashval);
    spin_lock(&inode_hash_lock);
    struct inode *inode = find_inode(sb, head, test, data);
    spin_unlock(&inode_hash_lock);
    return inode;
}

struct inode *ilookup5(struct super_block *sb, unsigned long hashval, int (*test)(struct inode *, void *),
                       void *data)
{
    struct inode *inode = ilookup5_nowait(sb, hashval, test, data);
    if (inode)
        wait_on_inode(inode);
    return inode;
}

struct inode *ilookup(struct super_block *sb, unsigned long ino) { return ilookup5(sb, ino, test_by_ino, &ino); }

int insert_inode_locked4(struct inode *inode, unsigned long hashval, int (*test)(struct inode *, void *),
                         void *data)
{
    struct super_block *sb = inode->i_sb;
    struct hlist_head *head = inode_hashtable + hash(sb, hashval);

    while (1) {
        struct inode *old = nullptr;
        spin_lock(&inode_hash_lock);
        for (struct hlist_node *n = head->first; n; n = n->next) {
            struct inode *i = hlist_entry(n, struct inode, i_hash);
            if (i->i_sb != sb || !test(i, data))
                continue;
            spin_lock(&i->i_lock);
            if (i->i_state & IST_BEING_FREED) {
                spin_unlock(&i->i_lock);
                continue;
            }
            old = i;
            break;
        }
        if (likely(!old)) {
            spin_lock(&inode->i_lock);
            inode->i_state |= IST_NEW;
            hlist_add_head(&inode->i_hash, head);
            spin_unlock(&inode->i_lock);
            spin_unlock(&inode_hash_lock);
            return 0;
        }
        __iget(old);
        spin_unlock(&old->i_lock);
        spin_unlock(&inode_hash_lock);
        wait_on_inode(old);
        if (unlikely(!inode_unhashed(old))) {
            iput(old);
            return -EBUSY;
        }
        iput(old);
    }
}

int insert_inode_locked(struct inode *inode)
{
    unsigned long ino = inode->i_ino;
    return insert_inode_locked4(inode, ino, test_by_ino, &ino);
}

// ---------------------------------------------------------------- references

void __iget(struct inode *inode) { atomic_inc(&inode->i_count); }

void ihold(struct inode *inode) { WARN_ON(atomic_add_return(1, &inode->i_count) < 2); }

struct inode *igrab(struct inode *inode)
{
    spin_lock(&inode->i_lock);
    if (!(inode->i_state & IST_BEING_FREED)) {
        __iget(inode);
        spin_unlock(&inode->i_lock);
        return inode;
    }
    spin_unlock(&inode->i_lock);
    return nullptr;
}

void iput(struct inode *inode)
{
    if (!inode)
        return;
    BUG_ON(inode->i_state & IST_CLEAR);
    if (atomic_dec_and_lock(&inode->i_count, &inode->i_lock))
        iput_final(inode);
}

int generic_delete_inode(struct inode *) { return 1; }

void inode_add_lru(struct inode *inode)
{
    if (!(inode->i_state & IST_NO_LRU) && !atomic_read(&inode->i_count) &&
        (inode->i_sb->s_flags & MOUNT_ACTIVE))
        inode_lru_list_add(inode);
}

void clear_inode(struct inode *inode)
{
    spin_lock_irq(&inode->i_data.tree_lock);
    BUG_ON(inode->i_data.nrpages);
    BUG_ON(inode->i_data.nrshadows);
    spin_unlock_irq(&inode->i_data.tree_lock);
    BUG_ON(!list_empty(&inode->i_data.private_list));
    BUG_ON(!(inode->i_state & IST_FREEING));
    BUG_ON(inode->i_state & IST_CLEAR);
    inode->i_state = IST_FREEING | IST_CLEAR;
}

void evict_inodes(struct super_block *sb)
{
    LIST_HEAD(dispose);
    struct inode *inode, *next;

    spin_lock(&inode_sb_list_lock);
    list_for_each_entry_safe(inode, next, &sb->s_inodes, i_sb_list) {
        if (atomic_read(&inode->i_count))
            continue;
        spin_lock(&inode->i_lock);
        if (inode->i_state & IST_BUSY_MASK) {
            spin_unlock(&inode->i_lock);
            continue;
        }
        queue_for_dispose(inode, &dispose);
    }
    spin_unlock(&inode_sb_list_lock);
    dispose_list(&dispose);
}

int invalidate_inodes(struct super_block *sb, bool kill_dirty)
{
    int busy = 0;
    LIST_HEAD(dispose);
    struct inode *inode, *next;

    spin_lock(&inode_sb_list_lock);
    list_for_each_entry_safe(inode, next, &sb->s_inodes, i_sb_list) {
        spin_lock(&inode->i_lock);
        if (inode->i_state & IST_BUSY_MASK) {
            spin_unlock(&inode->i_lock);
            continue;
        }
        if ((inode->i_state & IST_DIRTY) && !kill_dirty) {
            spin_unlock(&inode->i_lock);
            busy = 1;
            continue;
        }
        if (atomic_read(&inode->i_count)) {
            spin_unlock(&inode->i_lock);
            busy = 1;
            continue;
        }
        queue_for_dispose(inode, &dispose);
    }
    spin_unlock(&inode_sb_list_lock);
    dispose_list(&dispose);
    return busy;
}

long prune_icache_sb(struct super_block *sb, unsigned long nr_to_scan, int nid)
{
    LIST_HEAD(freeable);
    long freed = static_cast<long>(
        list_lru_walk_node(&sb->s_inode_lru, nid, inode_lru_isolate, &freeable, &nr_to_scan));
    dispose_list(&freeable);
    return freed;
}

long get_nr_dirty_inodes(void)
{
    long nr_dirty = get_nr_inodes() - get_nr_inodes_unused();
    return nr_dirty > 0 ? nr_dirty : 0;
}

// ---------------------------------------------------------------- link counts

void drop_nlink(struct inode *inode)
{
    WARN_ON(inode->i_nlink == 0);
    inode->__i_nlink--;
    if (!inode->i_nlink)
        atomic_long_inc(&inode->i_sb->s_remove_count);
}

void clear_nlink(struct inode *inode)
{
    if (inode->i_nlink) {
        inode->__i_nlink = 0;
        atomic_long_inc(&inode->i_sb->s_remove_count);
    }
}

void set_nlink(struct inode *inode, unsigned int nlink)
{
    if (!nlink) {
        clear_nlink(inode);
    } else {
        if (inode->i_nlink == 0)
            atomic_long_dec(&inode->i_sb->s_remove_count);
        inode->__i_nlink = nlink;
    }
}

void inc_nlink(struct inode *inode)
{
    if (unlikely(inode->i_nlink == 0)) {
        WARN_ON(!(inode->i_state & IST_LINKABLE));
        atomic_long_dec(&inode->i_sb->s_remove_count);
    }
    inode->__i_nlink++;
}

void inode_set_flags(struct inode *inode, unsigned int flags, unsigned int mask)
{
    WARN_ON_ONCE(flags & ~mask);
    unsigned int old_flags, new_flags;
    do {
        old_flags = READ_ONCE(inode->i_flags);
        new_flags = (old_flags & ~mask) | flags;
    } while (unlikely(!__atomic_compare_exchange_n(&inode->i_flags, &old_flags, new_flags, false, __ATOMIC_SEQ_CST,
                                                   __ATOMIC_RELAXED)));
}

// ---------------------------------------------------------------- times

struct timespec current_fs_time(struct super_block *sb) { return fs_time_now(sb); }

int update_time(struct inode *inode, struct timespec *time, int flags)
{
    if (inode->i_op->update_time)
        return inode->i_op->update_time(inode, time, flags);
    if (flags & S_ATIME)
        inode->i_atime = *time;
    if (flags & S_VERSION) {
        spin_lock(&inode->i_lock);
        inode->i_version++;
        spin_unlock(&inode->i_lock);
    }
    if (flags & S_CTIME)
        inode->i_ctime = *time;
    if (flags & S_MTIME)
        inode->i_mtime = *time;
    mark_inode_dirty_sync(inode);
    return 0;
}

namespace {

// The update itself, rare next to the calls that find the access time
// current: out of line, so the common return needs no frame for `now`.
noinline void atime_update(struct vfsmount *mnt, struct inode *inode, struct timespec now)
{
    // A frozen filesystem keeps its old access times.
    if (!__sb_start_write(inode->i_sb, SB_FREEZE_WRITE, false))
        return;
    if (__mnt_want_write(mnt) == 0) {
        update_time(inode, &now, S_ATIME);
        __mnt_drop_write(mnt);
    }
    sb_end_write(inode->i_sb);
}

} // namespace

void touch_atime(const struct path *path)
{
    struct vfsmount *mnt = path->mnt;
    struct inode *inode = path->dentry->d_inode;

    if (inode->i_flags & IFL_NOATIME)
        return;
    if (inode->i_sb->s_flags & (MOUNT_RDONLY | MOUNT_NOATIME))
        return;
    if ((inode->i_sb->s_flags & MOUNT_NODIRATIME) && S_ISDIR(inode->i_mode))
        return;
    if (mnt->mnt_flags & MNTF_NOATIME)
        return;
    if ((mnt->mnt_flags & MNTF_NODIRATIME) && S_ISDIR(inode->i_mode))
        return;

    struct timespec now = fs_time_now(inode->i_sb);
    if (!relatime_need_update(mnt, inode, now))
        return;
    if (timespec_equal_(inode->i_atime, now))
        return;
    atime_update(mnt, inode, now);
}

bool file_update_time_needed(struct file *file) { return cmtime_update_needed(file); }

int file_update_time(struct file *file)
{
    struct inode *inode = file_inode(file);
    struct timespec now = fs_time_now(inode->i_sb);
    int sync_it = cmtime_changes(inode, now);
    if (!sync_it)
        return 0;

    // A read-only mount or a frozen filesystem: no update, no error.
    if (__mnt_want_write_file(file))
        return 0;
    int ret = update_time(inode, &now, sync_it);
    __mnt_drop_write_file(file);
    return ret;
}

// ---------------------------------------------------------------- write-side checks

int should_remove_suid(struct dentry *dentry)
{
    umode_t mode = dentry->d_inode->i_mode;
    int kill = 0;
    if (unlikely(mode & S_ISUID))
        kill = IA_KILL_SUID;
    // Set-group-ID without group execute marks mandatory locking: it stays.
    if (unlikely((mode & S_ISGID) && (mode & S_IXGRP)))
        kill |= IA_KILL_SGID;
    if (unlikely(kill && !capable(CAP_FSETID) && S_ISREG(mode)))
        return kill;
    return 0;
}

int file_remove_suid(struct file *file)
{
    struct dentry *dentry = file->f_path.dentry;
    struct inode *inode = dentry->d_inode;
    int error = 0;

    if (inode->i_flags & IFL_NOSEC)
        return 0;

    int killsuid = should_remove_suid(dentry);
    int killpriv = security_inode_need_killpriv(dentry);
    if (killpriv < 0)
        return killpriv;
    if (killpriv)
        error = security_inode_killpriv(dentry);
    if (!error && killsuid) {
        struct iattr newattrs = {};
        newattrs.ia_valid = IA_FORCE | killsuid;
        error = notify_change(dentry, &newattrs, nullptr);
    }
    if (!error && (inode->i_sb->s_flags & MOUNT_NOSEC))
        inode->i_flags |= IFL_NOSEC;
    return error;
}

bool inode_owner_or_capable(const struct inode *inode)
{
    if (uid_eq(current_fsuid(), inode->i_uid))
        return true;
    return capable_over_owner(inode, CAP_FOWNER);
}

bool inode_needs_sync(struct inode *inode)
{
    if ((inode->i_sb->s_flags & MOUNT_SYNCHRONOUS) || (inode->i_flags & IFL_SYNC))
        return true;
    if (S_ISDIR(inode->i_mode) && ((inode->i_sb->s_flags & MOUNT_DIRSYNC) || (inode->i_flags & IFL_DIRSYNC)))
        return true;
    return false;
}

void inode_dio_wait(struct inode *inode)
{
    if (!atomic_read(&inode->i_dio_count))
        return;
    wait_queue_head_t *wq = bit_waitqueue(&inode->i_state, IST_DIO_WAKEUP_BIT);
    struct wait_bit_queue q;
    init_wait_bit_queue(&q, &inode->i_state, IST_DIO_WAKEUP_BIT);
    do {
        prepare_to_wait(wq, &q.wait, TASK_UNINTERRUPTIBLE);
        if (atomic_read(&inode->i_dio_count))
            schedule();
    } while (atomic_read(&inode->i_dio_count));
    finish_wait(wq, &q.wait);
}

void inode_dio_done(struct inode *inode)
{
    if (atomic_dec_and_test(&inode->i_dio_count))
        wake_up_bit(&inode->i_state, IST_DIO_WAKEUP_BIT);
}

sector_t bmap(struct inode *inode, sector_t block)
{
    if (inode->i_mapping->a_ops->bmap)
        return inode->i_mapping->a_ops->bmap(inode->i_mapping, block);
    return 0;
}

void lock_two_nondirectories(struct inode *inode1, struct inode *inode2)
{
    if (inode1 > inode2) {
        struct inode *t = inode1;
        inode1 = inode2;
        inode2 = t;
    }
    if (inode1 && !S_ISDIR(inode1->i_mode))
        mutex_lock(&inode1->i_mutex);
    if (inode2 && !S_ISDIR(inode2->i_mode) && inode2 != inode1)
        mutex_lock(&inode2->i_mutex);
}

void unlock_two_nondirectories(struct inode *inode1, struct inode *inode2)
{
    if (inode1 && !S_ISDIR(inode1->i_mode))
        mutex_unlock(&inode1->i_mutex);
    if (inode2 && !S_ISDIR(inode2->i_mode) && inode2 != inode1)
        mutex_unlock(&inode2->i_mutex);
}

// ---------------------------------------------------------------- attribute changes

int inode_newsize_ok(const struct inode *inode, loff_t offset)
{
    if (inode->i_size < offset) {
        unsigned long limit = rlimit(RLIMIT_FSIZE);
        if (limit != RLIM_INFINITY && offset > static_cast<loff_t>(limit)) {
            send_sig(SIGXFSZ, current, 0);
            return -EFBIG;
        }
        if (offset > inode->i_sb->s_maxbytes)
            return -EFBIG;
    } else {
        // Truncating a swap file would pull blocks from under the swapper.
        if (IS_SWAPFILE(inode))
            return -ETXTBSY;
    }
    return 0;
}

int inode_change_ok(const struct inode *inode, struct iattr *attr)
{
    unsigned int ia_valid = attr->ia_valid;

    // The size limits hold even for forced changes.
    if (ia_valid & IA_SIZE) {
        int error = inode_newsize_ok(inode, attr->ia_size);
        if (error)
            return error;
    }
    if (ia_valid & IA_FORCE)
        return 0;
    if ((ia_valid & IA_UID) && !chown_ok(inode, attr->ia_uid))
        return -EPERM;
    if ((ia_valid & IA_GID) && !chgrp_ok(inode, attr->ia_gid))
        return -EPERM;
    if (ia_valid & IA_MODE) {
        if (!inode_owner_or_capable(inode))
            return -EPERM;
        kgid_t gid = (ia_valid & IA_GID) ? attr->ia_gid : inode->i_gid;
        if (!in_group_p(gid) && !capable_over_owner(inode, CAP_FSETID))
            attr->ia_mode &= ~S_ISGID;
    }
    if (ia_valid & (IA_MTIME_SET | IA_ATIME_SET | IA_TIMES_SET)) {
        if (!inode_owner_or_capable(inode))
            return -EPERM;
    }
    return 0;
}

void setattr_copy(struct inode *inode, const struct iattr *attr)
{
    unsigned int ia_valid = attr->ia_valid;
    if (ia_valid & IA_UID)
        inode->i_uid = attr->ia_uid;
    if (ia_valid & IA_GID)
        inode->i_gid = attr->ia_gid;
    if (ia_valid & IA_ATIME)
        inode->i_atime = timespec_trunc(attr->ia_atime, inode->i_sb->s_time_gran);
    if (ia_valid & IA_MTIME)
        inode->i_mtime = timespec_trunc(attr->ia_mtime, inode->i_sb->s_time_gran);
    if (ia_valid & IA_CTIME)
        inode->i_ctime = timespec_trunc(attr->ia_ctime, inode->i_sb->s_time_gran);
    if (ia_valid & IA_MODE) {
        umode_t mode = attr->ia_mode;
        if (!in_group_p(inode->i_gid) && !capable_over_owner(inode, CAP_FSETID))
            mode &= ~S_ISGID;
        inode->i_mode = mode;
    }
}

int notify_change(struct dentry *dentry, struct iattr *attr, struct inode **delegated_inode)
{
    struct inode *inode = dentry->d_inode;
    umode_t mode = inode->i_mode;
    int error;
    unsigned int ia_valid = attr->ia_valid;

    WARN_ON_ONCE(!mutex_is_locked(&inode->i_mutex));

    if (ia_valid & (IA_MODE | IA_UID | IA_GID | IA_TIMES_SET)) {
        if (IS_IMMUTABLE(inode) || IS_APPEND(inode))
            return -EPERM;
    }

    if ((ia_valid & IA_MODE)) {
        umode_t amode = attr->ia_mode;
        // A new set-id bit: the next write has something to strip again.
        if ((amode & S_ISUID) || ((amode & S_ISGID) && (amode & S_IXGRP)))
            inode->i_flags &= ~IFL_NOSEC;
    }

    struct timespec now = fs_time_now(inode->i_sb);
    attr->ia_ctime = now;
    if (!(ia_valid & IA_ATIME_SET))
        attr->ia_atime = now;
    if (!(ia_valid & IA_MTIME_SET))
        attr->ia_mtime = now;
    if (ia_valid & IA_KILL_PRIV) {
        attr->ia_valid &= ~IA_KILL_PRIV;
        ia_valid &= ~IA_KILL_PRIV;
        error = security_inode_need_killpriv(dentry);
        if (error > 0)
            error = security_inode_killpriv(dentry);
        if (error)
            return error;
    }

    // Both a mode and a request to strip set-id bits would disagree.
    BUG_ON((ia_valid & (IA_KILL_SUID | IA_KILL_SGID)) && (ia_valid & IA_MODE));

    if (ia_valid & IA_KILL_SUID) {
        if (mode & S_ISUID) {
            ia_valid = attr->ia_valid |= IA_MODE;
            attr->ia_mode = (inode->i_mode & ~S_ISUID);
        }
    }
    if (ia_valid & IA_KILL_SGID) {
        if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) {
            if (!(ia_valid & IA_MODE)) {
                ia_valid = attr->ia_valid |= IA_MODE;
                attr->ia_mode = inode->i_mode;
            }
            attr->ia_mode &= ~S_ISGID;
        }
    }
    if (!(attr->ia_valid & ~(IA_KILL_SUID | IA_KILL_SGID)))
        return 0;

    error = security_inode_setattr(dentry, attr);
    if (error)
        return error;
    error = try_break_deleg(inode, delegated_inode);
    if (error)
        return error;

    if (inode->i_op->setattr)
        error = inode->i_op->setattr(dentry, attr);
    else
        error = simple_setattr(dentry, attr);
    if (!error)
        fsnotify_change(dentry, attr->ia_valid);
    return error;
}

// ---------------------------------------------------------------- counts for the fs table

int proc_nr_inodes(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
    inodes_stat.nr_inodes = static_cast<int>(get_nr_inodes());
    inodes_stat.nr_unused = static_cast<int>(get_nr_inodes_unused());
    if (write)
        return -EPERM; // both entries are read-only

    // The record's first maxlen / 4 values as unsigned longs, tab
    // separated ("inode-nr": two, "inode-state": seven).
    const int *vals = static_cast<const int *>(table->data);
    int nvals = table->maxlen / static_cast<int>(sizeof(int));
    char text[7 * 12 + 1];
    int len = 0;
    for (int i = 0; i < nvals && i < 7; i++)
        len += scnprintf(text + len, sizeof(text) - len, "%s%lu", i ? "\t" : "",
                         static_cast<unsigned long>(vals[i]));
    len += scnprintf(text + len, sizeof(text) - len, "\n");

    if (*ppos >= len) {
        *lenp = 0;
        return 0;
    }
    size_t n = static_cast<size_t>(len - *ppos);
    if (n > *lenp)
        n = *lenp;
    if (copy_to_user(buffer, text + *ppos, n))
        return -EFAULT;
    *lenp = n;
    *ppos += static_cast<loff_t>(n);
    return 0;
}

long get_nr_inodes(void) { return sum_counter(nr_inodes); }
long get_nr_inodes_unused(void) { return sum_counter(nr_unused); }

// ---------------------------------------------------------------- start-up

static unsigned long ihash_entries __initdata;

static int __init set_ihash_entries(char *str)
{
    if (!str)
        return 0;
    ihash_entries = simple_strtoul(str, &str, 0);
    return 1;
}
__setup("ihash_entries=", set_ihash_entries);

void __init inode_init_early(void)
{
    inode_hashtable = static_cast<struct hlist_head *>(alloc_large_system_hash(
        "Inode-cache", sizeof(struct hlist_head), ihash_entries, 14, SYSHASH_BOOTMEM, &i_hash_shift,
        &i_hash_mask, 0, 0));
    for (unsigned int i = 0; i <= i_hash_mask; i++)
        INIT_HLIST_HEAD(&inode_hashtable[i]);
}

void __init inode_init(void)
{
    inode_cachep = kmem_cache_create("inode_cache", sizeof(struct inode), 0,
                                     SLAB_RECLAIMABLE | SLAB_PANIC_ON_FAILURE | SLAB_SPREAD_HINT,
                                     reinterpret_cast<void (*)(void *)>(inode_init_once));
}

} // extern "C"

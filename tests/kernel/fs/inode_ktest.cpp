// The inode cache on a bare superblock (made with sget, no tree, no
// mount): numbers for pseudo filesystems come in per-CPU batches, two
// lookups of one new inode share it with the second waiting for the
// creator, an unused inode gets one second chance on the LRU, the
// eviction helpers report what they had to leave, attribute changes strip
// set-id bits only where they must, and link counts keep the
// superblock's count of unlinked inodes exact.  Access times, which need
// a mount, are shown on a ramfs instance of the shared fixture.
#include <tovix/atomic.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/ktest.h>
#include <tovix/list_lru.h>
#include <tovix/mount.h>
#include <tovix/preempt.h>
#include <tovix/rcupdate.h>
#include <tovix/rwsem.h>
#include <tovix/timer.h>

#include "../sched/ktask.h"
#include "fs_fixture.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

int setattr_calls;
unsigned int setattr_valid;
umode_t setattr_mode;

int counting_setattr(struct dentry *dentry, struct iattr *attr)
{
    setattr_calls++;
    setattr_valid = attr->ia_valid;
    setattr_mode = attr->ia_mode;
    setattr_copy(dentry->d_inode, attr);
    return 0;
}

const struct inode_operations counting_iops = {.setattr = counting_setattr};

struct file_system_type bare_type = {
    .name = "inode_ktest",
    .kill_sb = kill_anon_super,
};

// A live superblock of its own, active, without a root.
struct super_block *bare_sb_begin(ktest *t)
{
    struct super_block *sb = sget(&bare_type, nullptr, set_anon_super, 0, nullptr);
    if (IS_ERR(sb)) {
        ktest_fail(t, __FILE__, __LINE__, "sget: %ld", PTR_ERR(sb));
        return nullptr;
    }
    sb->s_flags |= MOUNT_ACTIVE | MOUNT_BORN;
    sb->s_time_gran = 1;
    up_write(&sb->s_umount);
    return sb;
}

// Evicts what the case left unused and lets the superblock go; every
// inode must be released by then.
void bare_sb_end(ktest *t, struct super_block *sb)
{
    sb->s_flags &= ~MOUNT_ACTIVE;
    evict_inodes(sb);
    KT_EXPECT(t, list_empty(&sb->s_inodes));
    deactivate_super(sb);
}

// A hashed, linked regular inode of sb with number ino.
struct inode *hashed_inode(struct super_block *sb, unsigned long ino)
{
    struct inode *inode = iget_locked(sb, ino);
    if (!inode)
        return nullptr;
    inode->i_mode = S_IFREG | 0644;
    unlock_new_inode(inode);
    return inode;
}

bool on_lru(struct inode *inode)
{
    struct list_lru_node *n = &inode->i_sb->s_inode_lru.node[0];
    bool found = false;
    spin_lock(&n->lock);
    struct list_head *p;
    list_for_each(p, &n->list) if (p == &inode->i_lru) found = true;
    spin_unlock(&n->lock);
    return found;
}

void numbers_come_in_batches(ktest *t)
{
    // Stay on one CPU: the batch is per CPU.
    preempt_disable();
    unsigned int prev = get_next_ino();
    int boundaries = 0;
    bool ok = prev != 0;
    for (int i = 0; i < 2100 && ok; i++) {
        unsigned int v = get_next_ino();
        if (prev % 1024 == 0) {
            // A multiple of the batch size was the last of its batch: the
            // next one starts a fresh batch (never 0) taken from the
            // shared counter, beyond every number handed out so far.
            ok = v % 1024 == 1 && v > prev;
            boundaries++;
        } else {
            ok = v == prev + 1;
        }
        prev = v;
    }
    preempt_enable();
    KT_EXPECT(t, ok);
    KT_EXPECT(t, boundaries >= 2);
}

struct iget_waiter {
    struct super_block *sb;
    unsigned long ino;
    volatile int done;
    struct inode *got;
    void *seen_private;
};

int iget_second(void *arg)
{
    auto *w = static_cast<iget_waiter *>(arg);
    w->got = iget_locked(w->sb, w->ino);
    w->seen_private = w->got ? w->got->i_private : nullptr;
    w->done = 1;
    return 0;
}

void iget_waits_for_the_creator(ktest *t)
{
    struct super_block *sb = bare_sb_begin(t);
    if (!sb)
        return;
    static int filled_in;
    struct inode *inode = iget_locked(sb, 4242);
    KT_EXPECT(t, inode && (inode->i_state & IST_NEW));
    if (!inode) {
        bare_sb_end(t, sb);
        return;
    }
    iget_waiter w = {sb, 4242, 0, nullptr, nullptr};
    task_struct *task = ktask_start(iget_second, &w, "iget-second");
    msleep(50);
    // Still being filled in: the second lookup sleeps.
    KT_EXPECT_EQ(t, w.done, 0);
    inode->i_mode = S_IFREG | 0600;
    inode->i_private = &filled_in;
    unlock_new_inode(inode);
    ktask_wait_dead(task);
    KT_EXPECT_EQ(t, w.done, 1);
    KT_EXPECT(t, w.got == inode);
    KT_EXPECT(t, w.seen_private == &filled_in);
    KT_EXPECT_EQ(t, atomic_read(&inode->i_count), 2);
    // A third lookup does not wait at all.
    struct inode *again = ilookup(sb, 4242);
    KT_EXPECT(t, again == inode);
    iput(again);
    iput(w.got);
    iput(inode);
    bare_sb_end(t, sb);
}

void unused_inode_gets_a_second_chance(ktest *t)
{
    struct super_block *sb = bare_sb_begin(t);
    if (!sb)
        return;
    long before = get_nr_inodes();
    struct inode *inode = hashed_inode(sb, 77);
    KT_EXPECT(t, inode != nullptr);
    if (!inode) {
        bare_sb_end(t, sb);
        return;
    }
    KT_EXPECT_EQ(t, get_nr_inodes(), before + 1);
    iput(inode);
    // Linked, hashed, on an active superblock: cached as referenced.
    KT_EXPECT(t, on_lru(inode));
    KT_EXPECT(t, inode->i_state & IST_REFERENCED);
    KT_EXPECT_EQ(t, list_lru_count(&sb->s_inode_lru), 1);

    // The first scan only takes the mark away and rotates it.
    KT_EXPECT_EQ(t, prune_icache_sb(sb, 1, 0), 0);
    KT_EXPECT(t, on_lru(inode));
    KT_EXPECT(t, !(inode->i_state & IST_REFERENCED));
    // Found again by number in between: the count goes up, the next scan
    // drops it from the LRU without freeing it.
    struct inode *found = ilookup(sb, 77);
    KT_EXPECT(t, found == inode);
    KT_EXPECT_EQ(t, prune_icache_sb(sb, 1, 0), 1);
    KT_EXPECT(t, !on_lru(inode));
    iput(found);
    KT_EXPECT(t, on_lru(inode));
    // Two scans: rotate, then free.
    KT_EXPECT_EQ(t, prune_icache_sb(sb, 1, 0), 0);
    KT_EXPECT_EQ(t, prune_icache_sb(sb, 1, 0), 1);
    KT_EXPECT(t, ilookup(sb, 77) == nullptr);
    KT_EXPECT_EQ(t, list_lru_count(&sb->s_inode_lru), 0);
    KT_EXPECT_EQ(t, get_nr_inodes(), before);
    bare_sb_end(t, sb);
}

void unlinked_or_unhashed_inodes_go_at_once(ktest *t)
{
    struct super_block *sb = bare_sb_begin(t);
    if (!sb)
        return;
    long before = get_nr_inodes();
    // Unlinked: evicted by its last iput, and the unlinked count follows.
    struct inode *a = hashed_inode(sb, 5);
    clear_nlink(a);
    KT_EXPECT_EQ(t, atomic_long_read(&sb->s_remove_count), 1);
    iput(a);
    KT_EXPECT(t, ilookup(sb, 5) == nullptr);
    KT_EXPECT_EQ(t, atomic_long_read(&sb->s_remove_count), 0);
    // Never hashed: nobody could find it again.
    struct inode *b = new_inode(sb);
    KT_EXPECT(t, b != nullptr);
    iput(b);
    KT_EXPECT(t, list_empty(&sb->s_inodes));
    KT_EXPECT_EQ(t, get_nr_inodes(), before);
    bare_sb_end(t, sb);
}

void invalidate_reports_what_it_left(ktest *t)
{
    struct super_block *sb = bare_sb_begin(t);
    if (!sb)
        return;
    struct inode *dirty = hashed_inode(sb, 10);
    struct inode *held = hashed_inode(sb, 11);
    struct inode *clean = hashed_inode(sb, 12);
    // An unused dirty inode stays off the LRU but on the superblock.
    spin_lock(&dirty->i_lock);
    dirty->i_state |= IST_DIRTY_SYNC;
    spin_unlock(&dirty->i_lock);
    iput(dirty);
    iput(clean);

    KT_EXPECT_EQ(t, invalidate_inodes(sb, false), 1);
    KT_EXPECT(t, ilookup(sb, 12) == nullptr); // the clean one went
    struct inode *d = ilookup(sb, 10);
    KT_EXPECT(t, d == dirty); // the dirty one stayed
    iput(d);
    // Dirty ones go when asked; the referenced one is still reported.
    KT_EXPECT_EQ(t, invalidate_inodes(sb, true), 1);
    KT_EXPECT(t, ilookup(sb, 10) == nullptr);
    iput(held);
    KT_EXPECT_EQ(t, invalidate_inodes(sb, false), 0);
    KT_EXPECT(t, list_empty(&sb->s_inodes));
    bare_sb_end(t, sb);
}

void insert_and_unique_numbers(ktest *t)
{
    struct super_block *sb = bare_sb_begin(t);
    if (!sb)
        return;
    struct inode *live = hashed_inode(sb, 300);
    struct inode *other = new_inode(sb);
    other->i_ino = 300;
    KT_EXPECT_EQ(t, insert_inode_locked(other), -EBUSY);
    other->i_ino = 301;
    KT_EXPECT_EQ(t, insert_inode_locked(other), 0);
    KT_EXPECT(t, other->i_state & IST_NEW);
    unlock_new_inode(other);

    // Above the reserved range, and never one in use.
    ino_t u = iunique(sb, 299);
    KT_EXPECT(t, u > 299 && u != 300 && u != 301);
    iput(other);
    iput(live);
    bare_sb_end(t, sb);
}

struct kill_case {
    umode_t mode;
    unsigned int valid;
    bool fs_called;
    umode_t new_mode; // what the filesystem is asked to set
    int ret;
    unsigned int flags; // i_flags
};

const kill_case kill_cases[] = {
    // Nothing to strip: the filesystem is not asked.
    {S_IFREG | 0644, IA_KILL_SUID, false, 0, 0, 0},
    {S_IFREG | 04755, IA_KILL_SUID, true, S_IFREG | 0755, 0, 0},
    {S_IFREG | 02755, IA_KILL_SGID, true, S_IFREG | 0755, 0, 0},
    // Set-group-ID without group execute marks mandatory locking: kept.
    {S_IFREG | 02745, IA_KILL_SGID, false, 0, 0, 0},
    {S_IFREG | 06755, IA_KILL_SUID | IA_KILL_SGID, true, S_IFREG | 0755, 0, 0},
    {S_IFREG | 06745, IA_KILL_SUID | IA_KILL_SGID, true, S_IFREG | 02745, 0, 0},
    // Immutable and append-only files refuse owner, group and mode changes.
    {S_IFREG | 0644, IA_MODE, false, 0, -EPERM, IFL_IMMUTABLE},
    {S_IFREG | 0644, IA_UID, false, 0, -EPERM, IFL_APPEND},
    {S_IFREG | 0644, IA_SIZE, true, 0, 0, IFL_APPEND},
};

void notify_change_strips_only_what_it_must(ktest *t)
{
    struct super_block *sb = bare_sb_begin(t);
    if (!sb)
        return;
    struct inode *inode = hashed_inode(sb, 900);
    inode->i_op = &counting_iops;
    struct dentry dentry = {};
    dentry.d_inode = inode;
    int i = 0;
    for (const kill_case &c : kill_cases) {
        inode->i_mode = c.mode;
        inode->i_flags = c.flags;
        setattr_calls = 0;
        struct iattr attr = {};
        attr.ia_valid = c.valid;
        attr.ia_mode = c.valid & IA_MODE ? c.mode : 0;
        mutex_lock(&inode->i_mutex);
        int ret = notify_change(&dentry, &attr, nullptr);
        mutex_unlock(&inode->i_mutex);
        if (ret != c.ret || (setattr_calls != 0) != c.fs_called)
            ktest_fail(t, __FILE__, __LINE__, "case %d: returned %d, filesystem called %d times", i, ret,
                       setattr_calls);
        if (c.fs_called && c.new_mode) {
            KT_EXPECT(t, setattr_valid & IA_MODE);
            KT_EXPECT_EQ(t, setattr_mode, c.new_mode);
            KT_EXPECT_EQ(t, inode->i_mode, c.new_mode);
        }
        i++;
    }
    inode->i_flags = 0;
    iput(inode);
    bare_sb_end(t, sb);
}

void link_counts_track_unlinked_inodes(ktest *t)
{
    struct super_block *sb = bare_sb_begin(t);
    if (!sb)
        return;
    struct inode *inode = hashed_inode(sb, 1000);
    KT_EXPECT_EQ(t, inode->i_nlink, 1u);
    struct {
        int op; // 0 drop, 1 inc, 2 set, 3 clear
        unsigned int arg;
        unsigned int nlink;
        long removed;
    } steps[] = {
        {1, 0, 2, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}, {2, 3, 3, 0}, {3, 0, 0, 1}, {3, 0, 0, 1}, {2, 0, 0, 1},
    };
    for (auto &s : steps) {
        switch (s.op) {
        case 0: drop_nlink(inode); break;
        case 1: inc_nlink(inode); break;
        case 2: set_nlink(inode, s.arg); break;
        case 3: clear_nlink(inode); break;
        }
        KT_EXPECT_EQ(t, inode->i_nlink, s.nlink);
        KT_EXPECT_EQ(t, atomic_long_read(&sb->s_remove_count), s.removed);
    }
    // Its destruction takes it out of the count.
    iput(inode);
    KT_EXPECT_EQ(t, atomic_long_read(&sb->s_remove_count), 0);
    bare_sb_end(t, sb);
}

void access_time_follows_the_mount_rules(ktest *t)
{
    fs_fixture f;
    if (fsfix_mount_ramfs(t, &f))
        return;
    struct dentry *d = fsfix_create(f.root, "atime", 0644);
    if (IS_ERR(d)) {
        ktest_fail(t, __FILE__, __LINE__, "create: %ld", PTR_ERR(d));
        fsfix_unmount(&f);
        return;
    }
    struct inode *inode = d->d_inode;
    struct path path = {f.mnt, d};
    long now = current_fs_time(f.sb).tv_sec;
    const long day = 86400;
    struct {
        int mnt_flags;
        long atime, mtime, ctime; // seconds before now
        bool updated;
    } cases[] = {
        {0, 10, 20, 20, true},                   // strict: always
        {MNTF_RELATIME, 10, 20, 20, false},      // read since the last change
        {MNTF_RELATIME, 20, 10, 20, true},       // modified since it was read
        {MNTF_RELATIME, 20, 20, 10, true},       // changed since it was read
        {MNTF_RELATIME, day + 5, day + 9, day + 9, true}, // read more than a day ago
        {MNTF_RELATIME, day - 5, day, day, false},
        {MNTF_NOATIME, 10, 5, 5, false},
    };
    int saved = f.mnt->mnt_flags;
    int i = 0;
    for (auto &c : cases) {
        f.mnt->mnt_flags = (saved & ~MNTF_ATIME_MASK) | c.mnt_flags;
        inode->i_atime = {static_cast<__kernel_time_t>(now - c.atime), 0};
        inode->i_mtime = {static_cast<__kernel_time_t>(now - c.mtime), 0};
        inode->i_ctime = {static_cast<__kernel_time_t>(now - c.ctime), 0};
        touch_atime(&path);
        bool updated = inode->i_atime.tv_sec >= now;
        if (updated != c.updated)
            ktest_fail(t, __FILE__, __LINE__, "case %d: access time %s", i, updated ? "updated" : "kept");
        i++;
    }
    f.mnt->mnt_flags = saved;
    // A frozen filesystem keeps its access times, silently.
    KT_EXPECT_EQ(t, freeze_super(f.sb), 0);
    inode->i_atime = {static_cast<__kernel_time_t>(now - 100), 0};
    touch_atime(&path);
    KT_EXPECT_EQ(t, inode->i_atime.tv_sec, now - 100);
    KT_EXPECT_EQ(t, thaw_super(f.sb), 0);
    touch_atime(&path);
    KT_EXPECT(t, inode->i_atime.tv_sec >= now);
    dput(d);
    fsfix_unmount(&f);
}

// A write seal leaves the mapping's count of writable mappings negative;
// the record freed with that inode goes to the next one allocated (the
// slab hands back the last object freed on this CPU), which must not
// inherit the seal's refusal.
void reused_records_allow_writable_mappings(ktest *t)
{
    struct super_block *sb = bare_sb_begin(t);
    if (!sb)
        return;
    struct inode *inode = new_inode(sb);
    KT_EXPECT(t, inode != nullptr);
    if (inode) {
        atomic_set(&inode->i_mapping->i_mmap_writable, -1);
        const void *old = inode;
        iput(inode);
        rcu_barrier(); // the record is freed after a grace period
        inode = new_inode(sb);
        KT_EXPECT(t, inode != nullptr);
        if (inode) {
            KT_EXPECT(t, inode == old); // else the case shows nothing
            KT_EXPECT_EQ(t, atomic_read(&inode->i_mapping->i_mmap_writable), 0);
            iput(inode);
        }
    }
    bare_sb_end(t, sb);
}

} // namespace

KTEST_SUITE(inode, KTEST_CASE(numbers_come_in_batches), KTEST_CASE(iget_waits_for_the_creator),
            KTEST_CASE(unused_inode_gets_a_second_chance), KTEST_CASE(unlinked_or_unhashed_inodes_go_at_once),
            KTEST_CASE(invalidate_reports_what_it_left), KTEST_CASE(insert_and_unique_numbers),
            KTEST_CASE(notify_change_strips_only_what_it_must), KTEST_CASE(link_counts_track_unlinked_inodes),
            KTEST_CASE(access_time_follows_the_mount_rules), KTEST_CASE(reused_records_allow_writable_mappings));

// The notification core under a recording listener: a group's inode and
// mount marks meeting in one delivery, ignored masks and the writes that
// end them, the queue limit with its single overflow record, and the lazy
// refresh of children's parent-watched flags, and the lock a mark's pinned
// inode is let go under.  Events come from real reads
// and writes on a private ramfs, so the VFS's own reports are what is
// tested.
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/fsnotify_backend.h>
#include <tovix/gfp.h>
#include <tovix/ktest.h>
#include <tovix/mutex.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <uapi/tovix/fcntl.h>

#include "../sched/ktask.h"
#include "fs_fixture.h"

namespace {

// What the listener was told: one entry per handler call.
struct call {
    struct fsnotify_group *group;
    struct fsnotify_mark *inode_mark;
    struct fsnotify_mark *vfsmount_mark;
    u32 mask;
};

constexpr int MAX_CALLS = 16;
call calls[MAX_CALLS];
int ncalls;

int record_event(struct fsnotify_group *group, struct inode *, struct fsnotify_mark *inode_mark,
                 struct fsnotify_mark *vfsmount_mark, u32 mask, void *, int, const unsigned char *, u32)
{
    if (ncalls < MAX_CALLS)
        calls[ncalls] = {group, inode_mark, vfsmount_mark, mask};
    ncalls++;
    return 0;
}

void free_plain_event(struct fsnotify_event *event) { kfree(event); }

const struct fsnotify_ops recording_ops = {
    .handle_event = record_event,
    .free_group_priv = nullptr,
    .freeing_mark = nullptr,
    .free_event = free_plain_event,
};

atomic_t marks_freed = ATOMIC_INIT(0);
atomic_t groups_freed = ATOMIC_INIT(0);

void free_test_mark(struct fsnotify_mark *mark)
{
    atomic_inc(&marks_freed);
    kfree(mark);
}

void count_group_free(struct fsnotify_group *) { atomic_inc(&groups_freed); }

const struct fsnotify_ops counting_ops = {
    .handle_event = record_event,
    .free_group_priv = count_group_free,
    .freeing_mark = nullptr,
    .free_event = free_plain_event,
};

struct fsnotify_mark *new_mark(u32 mask, u32 ignored = 0, unsigned int extra_flags = 0)
{
    auto *mark = static_cast<struct fsnotify_mark *>(kmalloc(sizeof(struct fsnotify_mark), GFP_KERNEL_CTX));
    if (!mark)
        return nullptr;
    fsnotify_init_mark(mark, free_test_mark);
    mark->mask = mask;
    mark->ignored_mask = ignored;
    mark->flags |= extra_flags;
    return mark;
}

// A file "d/f" in a fresh ramfs, with some bytes, open for reading and
// writing.
struct fixture {
    fs_fixture fs = {};
    struct dentry *dir = nullptr;
    struct dentry *file_dentry = nullptr;
    struct file *file = nullptr;
    struct fsnotify_group *groups[2] = {};

    bool open(ktest *t)
    {
        if (fsfix_mount_ramfs(t, &fs))
            return false;
        dir = fsfix_mkdir(fs.root, "d", 0755);
        KT_EXPECT(t, !IS_ERR(dir));
        if (IS_ERR(dir)) {
            dir = nullptr;
            return false;
        }
        file_dentry = fsfix_create(dir, "f", 0644);
        KT_EXPECT(t, !IS_ERR(file_dentry));
        if (IS_ERR(file_dentry)) {
            file_dentry = nullptr;
            return false;
        }
        file = fsfix_open(&fs, file_dentry, O_RDWR);
        KT_EXPECT(t, !IS_ERR(file));
        if (IS_ERR(file)) {
            file = nullptr;
            return false;
        }
        // Reads of an empty file report nothing.
        loff_t pos = 0;
        KT_EXPECT_EQ(t, fsfix_write(file, "abc", 3, &pos), 3);
        for (auto &g : groups) {
            g = fsnotify_alloc_group(&recording_ops);
            KT_EXPECT(t, !IS_ERR(g));
            if (IS_ERR(g)) {
                g = nullptr;
                return false;
            }
        }
        ncalls = 0;
        return true;
    }
    ~fixture()
    {
        for (auto g : groups)
            if (g)
                fsnotify_destroy_group(g);
        if (file)
            fsfix_close(file);
        if (file_dentry)
            dput(file_dentry);
        if (dir)
            dput(dir);
        if (fs.mnt)
            fsfix_unmount(&fs);
    }
    struct inode *inode() { return file_dentry->d_inode; }
    void read1()
    {
        char c;
        loff_t pos = 0;
        fsfix_read(file, &c, 1, &pos);
    }
    void write1()
    {
        loff_t pos = 0;
        fsfix_write(file, "x", 1, &pos);
    }
};

// A mount mark alone hears the reads of files opened through the mount.
void mount_mark_alone_hears_reads(ktest *t)
{
    fixture f;
    if (!f.open(t))
        return;
    struct fsnotify_mark *m = new_mark(FS_ACCESS);
    KT_EXPECT_EQ(t, fsnotify_add_mark(m, f.groups[0], nullptr, f.fs.mnt, 0), 0);
    f.read1();
    KT_EXPECT_EQ(t, ncalls, 1);
    KT_EXPECT(t, calls[0].vfsmount_mark == m && calls[0].inode_mark == nullptr);
    KT_EXPECT_EQ(t, calls[0].mask, FS_ACCESS);
    fsnotify_put_mark(m);
}

// One group with marks on both the inode and the mount is called once,
// with both marks; the inode mark's ignored mask silences the mount
// mark's interest too.  Another group with only a mount mark is called on
// its own.
void inode_and_mount_marks_deliver_once(ktest *t)
{
    fixture f;
    if (!f.open(t))
        return;
    struct fsnotify_mark *im = new_mark(FS_ACCESS), *mm = new_mark(FS_ACCESS), *other = new_mark(FS_ACCESS);
    KT_EXPECT_EQ(t, fsnotify_add_mark(im, f.groups[0], f.inode(), nullptr, 0), 0);
    KT_EXPECT_EQ(t, fsnotify_add_mark(mm, f.groups[0], nullptr, f.fs.mnt, 0), 0);
    KT_EXPECT_EQ(t, fsnotify_add_mark(other, f.groups[1], nullptr, f.fs.mnt, 0), 0);
    // A second mark of one group on one object is refused.
    struct fsnotify_mark *dup = new_mark(FS_ACCESS);
    KT_EXPECT_EQ(t, fsnotify_add_mark(dup, f.groups[0], f.inode(), nullptr, 0), -EEXIST);
    fsnotify_put_mark(dup);

    f.read1();
    KT_EXPECT_EQ(t, ncalls, 2);
    int mine = -1, theirs = -1;
    for (int i = 0; i < ncalls && i < MAX_CALLS; i++) {
        if (calls[i].group == f.groups[0])
            mine = i;
        else if (calls[i].group == f.groups[1])
            theirs = i;
    }
    KT_EXPECT(t, mine >= 0 && theirs >= 0);
    if (mine >= 0)
        KT_EXPECT(t, calls[mine].inode_mark == im && calls[mine].vfsmount_mark == mm);
    if (theirs >= 0)
        KT_EXPECT(t, calls[theirs].inode_mark == nullptr && calls[theirs].vfsmount_mark == other);

    ncalls = 0;
    spin_lock(&im->lock);
    fsnotify_set_mark_ignored_mask_locked(im, FS_ACCESS);
    spin_unlock(&im->lock);
    f.read1();
    KT_EXPECT_EQ(t, ncalls, 1);
    KT_EXPECT(t, calls[0].group == f.groups[1]);

    // Destroying twice is harmless; the group no longer hears anything.
    fsnotify_destroy_mark(im, f.groups[0]);
    fsnotify_destroy_mark(im, f.groups[0]);
    fsnotify_destroy_mark(mm, f.groups[0]);
    ncalls = 0;
    f.read1();
    KT_EXPECT_EQ(t, ncalls, 1);
    KT_EXPECT(t, calls[0].group == f.groups[1]);
    KT_EXPECT_EQ(t, atomic_read(&f.groups[0]->num_marks), 0);
    fsnotify_put_mark(im);
    fsnotify_put_mark(mm);
    fsnotify_put_mark(other);
}

// A write ends every ignored mask that was not asked to survive it, even
// on marks that do not want writes at all.
void modify_clears_ignored_masks(ktest *t)
{
    fixture f;
    if (!f.open(t))
        return;
    struct fsnotify_mark *plain = new_mark(FS_ACCESS, FS_ACCESS);
    struct fsnotify_mark *keeps = new_mark(FS_ACCESS, FS_ACCESS, FSNOTIFY_MARK_FLAG_IGNORED_SURV_MODIFY);
    struct fsnotify_mark *on_mount = new_mark(FS_ACCESS, FS_ACCESS);
    KT_EXPECT_EQ(t, fsnotify_add_mark(plain, f.groups[0], f.inode(), nullptr, 0), 0);
    KT_EXPECT_EQ(t, fsnotify_add_mark(keeps, f.groups[1], f.inode(), nullptr, 0), 0);
    KT_EXPECT_EQ(t, fsnotify_add_mark(on_mount, f.groups[1], nullptr, f.fs.mnt, 0), 0);

    f.read1();
    KT_EXPECT_EQ(t, ncalls, 0);
    f.write1();
    KT_EXPECT_EQ(t, ncalls, 0); // nobody wants the write itself
    KT_EXPECT_EQ(t, plain->ignored_mask, 0u);
    KT_EXPECT_EQ(t, keeps->ignored_mask, FS_ACCESS);
    KT_EXPECT_EQ(t, on_mount->ignored_mask, 0u);
    f.read1();
    // Group 0 hears again; group 1's inode mark still ignores the read,
    // which silences its mount mark too.
    KT_EXPECT_EQ(t, ncalls, 1);
    KT_EXPECT(t, calls[0].group == f.groups[0] && calls[0].inode_mark == plain);
    fsnotify_put_mark(plain);
    fsnotify_put_mark(keeps);
    fsnotify_put_mark(on_mount);
}

struct fsnotify_event *new_event(u32 mask)
{
    auto *e = static_cast<struct fsnotify_event *>(kmalloc(sizeof(struct fsnotify_event), GFP_KERNEL_CTX));
    if (e)
        fsnotify_init_event(e, nullptr, mask);
    return e;
}

// With room for three, a fourth event becomes the overflow event and a
// fifth is dropped without a second one; reading makes room again.
void queue_limit_and_overflow(ktest *t)
{
    struct fsnotify_group *g = fsnotify_alloc_group(&recording_ops);
    KT_EXPECT(t, !IS_ERR(g));
    if (IS_ERR(g))
        return;
    KT_EXPECT_EQ(t, g->max_events, ~0u);
    g->max_events = 3;
    g->overflow_event = new_event(FS_Q_OVERFLOW);

    static const struct {
        int result;
        unsigned int q_len;
    } steps[] = {{0, 1}, {0, 2}, {0, 3}, {FSNOTIFY_QUEUE_FULL, 4}, {FSNOTIFY_QUEUE_FULL, 4}};
    for (const auto &s : steps) {
        struct fsnotify_event *e = new_event(FS_ACCESS);
        int ret = fsnotify_add_notify_event(g, e, nullptr);
        KT_EXPECT_EQ(t, ret, s.result);
        KT_EXPECT_EQ(t, g->q_len, s.q_len);
        if (ret)
            fsnotify_destroy_event(g, e);
    }
    mutex_lock(&g->notification_mutex);
    int overflows = 0, n = 0;
    struct fsnotify_event *e;
    list_for_each_entry(e, &g->notification_list, list) {
        n++;
        overflows += e == g->overflow_event;
    }
    KT_EXPECT_EQ(t, n, 4);
    KT_EXPECT_EQ(t, overflows, 1);
    // The oldest goes; there is room for one, and the overflow event is
    // still queued, so no second one follows the next drop.
    e = fsnotify_remove_notify_event(g);
    fsnotify_destroy_event(g, e);
    mutex_unlock(&g->notification_mutex);
    e = new_event(FS_ACCESS);
    KT_EXPECT_EQ(t, fsnotify_add_notify_event(g, e, nullptr), FSNOTIFY_QUEUE_FULL);
    fsnotify_destroy_event(g, e);

    // A merge function's answer stands for the event: it is not queued.
    fsnotify_flush_notify(g);
    KT_EXPECT_EQ(t, g->q_len, 0u);
    KT_EXPECT(t, list_empty(&g->overflow_event->list));
    e = new_event(FS_ACCESS);
    KT_EXPECT_EQ(t, fsnotify_add_notify_event(g, e, nullptr), 0);
    struct fsnotify_event *twin = new_event(FS_ACCESS);
    auto always = [](struct list_head *, struct fsnotify_event *) { return 7; };
    KT_EXPECT_EQ(t, fsnotify_add_notify_event(g, twin, always), 7);
    KT_EXPECT_EQ(t, g->q_len, 1u);
    fsnotify_destroy_event(g, twin);
    fsnotify_destroy_group(g);
}

// Children learn that their directory stopped watching only on their
// next event, which clears their flag.
void child_flags_refresh_lazily(ktest *t)
{
    fixture f;
    if (!f.open(t))
        return;
    struct inode *dir = f.dir->d_inode;
    KT_EXPECT(t, !(f.file_dentry->d_flags & DFL_PARENT_WATCHED));
    struct fsnotify_mark *m = new_mark(FS_ACCESS | FS_EVENT_ON_CHILD);
    KT_EXPECT_EQ(t, fsnotify_add_mark(m, f.groups[0], dir, nullptr, 0), 0);
    KT_EXPECT(t, f.file_dentry->d_flags & DFL_PARENT_WATCHED);
    f.read1();
    KT_EXPECT_EQ(t, ncalls, 1);
    KT_EXPECT_EQ(t, calls[0].mask, FS_ACCESS | FS_EVENT_ON_CHILD);

    fsnotify_destroy_mark(m, f.groups[0]);
    KT_EXPECT_EQ(t, dir->i_fsnotify_mask, 0u);
    KT_EXPECT(t, f.file_dentry->d_flags & DFL_PARENT_WATCHED);
    ncalls = 0;
    f.read1();
    KT_EXPECT_EQ(t, ncalls, 0);
    KT_EXPECT(t, !(f.file_dentry->d_flags & DFL_PARENT_WATCHED));
    fsnotify_put_mark(m);
}

// Waits (sleeping a tick at a time, a thousand ticks at most) until
// the counter reaches `want`.
bool wait_for_count(atomic_t *counter, int want)
{
    for (int i = 0; i < 1000 && atomic_read(counter) != want; i++)
        schedule_timeout_uninterruptible(1);
    return atomic_read(counter) == want;
}

// Destroyed marks are freed by the mark thread after a grace period, and
// the group goes with the last of them; marks a case still holds keep it.
void marks_and_group_freed_after_teardown(ktest *t)
{
    fixture f;
    if (!f.open(t))
        return;
    struct fsnotify_group *g = fsnotify_alloc_group(&counting_ops);
    KT_EXPECT(t, !IS_ERR(g));
    if (IS_ERR(g))
        return;
    int marks_before = atomic_read(&marks_freed), groups_before = atomic_read(&groups_freed);
    struct fsnotify_mark *held = new_mark(FS_ACCESS);
    struct fsnotify_mark *marks[] = {new_mark(FS_ACCESS), new_mark(FS_MODIFY), held};
    KT_EXPECT_EQ(t, fsnotify_add_mark(marks[0], g, f.inode(), nullptr, 0), 0);
    KT_EXPECT_EQ(t, fsnotify_add_mark(marks[1], g, nullptr, f.fs.mnt, 0), 0);
    KT_EXPECT_EQ(t, fsnotify_add_mark(marks[2], g, f.dir->d_inode, nullptr, 0), 0);
    fsnotify_put_mark(marks[0]);
    fsnotify_put_mark(marks[1]);

    fsnotify_destroy_group(g);
    KT_EXPECT_EQ(t, f.inode()->i_fsnotify_mask, 0u);
    KT_EXPECT_EQ(t, f.dir->d_inode->i_fsnotify_mask, 0u);
    KT_EXPECT(t, wait_for_count(&marks_freed, marks_before + 2));
    // The thread lets go of the held mark's list reference as well.
    KT_EXPECT(t, wait_for_count(&held->refcnt, 1));
    KT_EXPECT_EQ(t, atomic_read(&groups_freed), groups_before);
    fsnotify_put_mark(held);
    KT_EXPECT_EQ(t, atomic_read(&marks_freed), marks_before + 3);
    KT_EXPECT_EQ(t, atomic_read(&groups_freed), groups_before + 1);
}

struct destroyer {
    struct fsnotify_mark *mark;
    struct fsnotify_group *group;
};

int destroy_in_task(void *arg)
{
    destroyer *d = static_cast<destroyer *>(arg);
    fsnotify_destroy_mark(d->mark, d->group);
    return 0;
}

bool has_waiters(struct mutex *m)
{
    spin_lock(&m->wait_lock);
    bool waiting = !list_empty(&m->wait_list);
    spin_unlock(&m->wait_lock);
    return waiting;
}

// When a mark's pin is an inode's last reference (a proc file's, say,
// once its dentry is gone), dropping it frees the inode, which destroys
// every other group's mark on it under that group's mark_mutex.  Were the
// pin dropped under the first group's own mark_mutex, two groups doing
// this to each other would deadlock; so a task destroying group 0's mark,
// stuck on group 1's mutex (which the runner holds), must not be holding
// group 0's.
void pinned_inode_put_outside_mark_mutex(ktest *t)
{
    fixture f;
    if (!f.open(t))
        return;
    // An inode no name or cache keeps: its last put frees it.
    struct inode *inode = new_inode(f.fs.sb);
    KT_EXPECT(t, inode != nullptr);
    if (!inode)
        return;
    inode->i_mode = S_IFREG | 0644;
    struct fsnotify_group *a = f.groups[0], *b = f.groups[1];
    // Group 0's mark wants events and pins the inode; group 1's only
    // ignores some, and pins nothing.
    struct fsnotify_mark *pinning = new_mark(FS_ACCESS), *other = new_mark(0, FS_ACCESS);
    KT_EXPECT_EQ(t, fsnotify_add_mark(pinning, a, inode, nullptr, 0), 0);
    KT_EXPECT_EQ(t, fsnotify_add_mark(other, b, inode, nullptr, 0), 0);
    iput(inode);
    KT_EXPECT_EQ(t, atomic_read(&inode->i_count), 1);

    mutex_lock(&b->mark_mutex);
    static destroyer job;
    job = {pinning, a};
    task_struct *p = ktask_start(destroy_in_task, &job, "kt-fsn-destroy");
    for (int i = 0; i < 1000 && !has_waiters(&b->mark_mutex); i++)
        schedule_timeout_uninterruptible(1);
    KT_EXPECT(t, has_waiters(&b->mark_mutex));
    KT_EXPECT(t, !mutex_is_locked(&a->mark_mutex));
    mutex_unlock(&b->mark_mutex);
    ktask_wait_dead(p);
    KT_EXPECT(t, !(pinning->flags & FSNOTIFY_MARK_FLAG_ALIVE));
    KT_EXPECT(t, !(other->flags & FSNOTIFY_MARK_FLAG_ALIVE));
    KT_EXPECT_EQ(t, atomic_read(&a->num_marks), 0);
    KT_EXPECT_EQ(t, atomic_read(&b->num_marks), 0);
    fsnotify_put_mark(pinning);
    fsnotify_put_mark(other);
}

} // namespace

KTEST_SUITE(fsnotify, KTEST_CASE(mount_mark_alone_hears_reads), KTEST_CASE(inode_and_mount_marks_deliver_once),
            KTEST_CASE(modify_clears_ignored_masks), KTEST_CASE(queue_limit_and_overflow),
            KTEST_CASE(child_flags_refresh_lazily), KTEST_CASE(marks_and_group_freed_after_teardown),
            KTEST_CASE(pinned_inode_put_outside_mark_mutex));

// The stacked-filesystem helpers: a size and block count above 4 GiB
// copied while three other CPUs read the upper inode never show half of
// the old value and half of the new (the two values alternate so that
// both halves change at once), and the attribute copy carries every
// field, the link count included.
#include <initializer_list>

#include <tovix/cpumask.h>
#include <tovix/err.h>
#include <tovix/fs.h>
#include <tovix/fs_stack.h>
#include <tovix/jiffies.h>
#include <tovix/kthread.h>
#include <tovix/ktest.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/smp.h>
#include <tovix/spinlock.h>

#include "fs_fixture.h"

namespace {

// Upper and lower 32 bits both differ between the two.
constexpr loff_t SIZE_A = 0x1ffffffffll;
constexpr loff_t SIZE_B = 0x200000000ll;
constexpr u64 BLOCKS_A = 0x2ffffffffull;
constexpr u64 BLOCKS_B = 0x300000000ull;
constexpr int READERS = 3;
// Each reader must watch this many changes before the writer stops.  A
// writer that stores the halves apart is caught within 5,000 (one to four
// torn reads each, on four CPUs of two host cores); three times that
// keeps the margin without the minute a larger count costs a small host.
constexpr long CHANGES_WANTED = 15000;
// Writes made when the readers share CPUs with the writer.
constexpr long SHARED_WRITES = 20000;

struct reader {
    struct inode *dst;
    long reads;
    long changes; // times the value read differed from the one before
    long torn;
    loff_t bad_size;
    u64 bad_blocks;
};

int read_sizes(void *data)
{
    auto *r = static_cast<reader *>(data);
    loff_t last = 0;
    while (!kthread_should_stop()) {
        loff_t size = i_size_read(r->dst);
        spin_lock(&r->dst->i_lock);
        u64 blocks = r->dst->i_blocks;
        spin_unlock(&r->dst->i_lock);
        bool size_ok = size == 0 || size == SIZE_A || size == SIZE_B;
        bool blocks_ok = blocks == 0 || blocks == BLOCKS_A || blocks == BLOCKS_B;
        if (!size_ok || !blocks_ok) {
            r->torn++;
            r->bad_size = size;
            r->bad_blocks = blocks;
        }
        if (size != last)
            __atomic_add_fetch(&r->changes, 1, __ATOMIC_RELAXED);
        last = size;
        r->reads++;
    }
    return 0;
}

// A lower and an upper inode on a private ramfs, for the case's life.
struct inode_pair {
    explicit inode_pair(ktest *t)
    {
        if (fsfix_mount_ramfs(t, &f))
            return;
        src = new_inode(f.sb);
        dst = new_inode(f.sb);
        KT_EXPECT(t, src && dst);
    }
    ~inode_pair()
    {
        for (struct inode *inode : {src, dst}) {
            if (inode) {
                inode->i_flags = 0;
                iput(inode);
            }
        }
        fsfix_unmount(&f);
    }
    inode_pair(const inode_pair &) = delete;
    inode_pair &operator=(const inode_pair &) = delete;
    bool ok() const { return src && dst; }

    struct fs_fixture f = {};
    struct inode *src = nullptr;
    struct inode *dst = nullptr;
};

void size_above_4g_is_never_torn(ktest *t)
{
    inode_pair pair(t);
    struct inode *src = pair.src, *dst = pair.dst;
    static reader readers[READERS];
    struct task_struct *tasks[READERS] = {};
    if (pair.ok()) {
        int cpu = 1; // the runner, which writes, stays on CPU 0
        for (int i = 0; i < READERS; i++) {
            readers[i] = reader{dst, 0, 0, 0, 0, 0};
            tasks[i] = kthread_create(read_sizes, &readers[i], "ktfsstack%d", i);
            KT_EXPECT(t, !IS_ERR(tasks[i]));
            if (IS_ERR(tasks[i])) {
                tasks[i] = nullptr;
                continue;
            }
            if (cpu < static_cast<int>(nr_cpu_ids) && cpu_online(static_cast<unsigned int>(cpu)))
                kthread_bind(tasks[i], static_cast<unsigned int>(cpu++));
            wake_up_process(tasks[i]);
        }
        // With a CPU of its own each reader watches the writes as they
        // happen: write until every one has watched enough changes (the
        // limit only ends a run on a host too slow to overlap them).
        // Sharing CPUs, a reader sees a change per time slice at best:
        // then a fixed number of writes.
        const bool own_cpus = cpu == READERS + 1;
        if (!own_cpus)
            pr_info("ktfsstack: fewer than %d CPUs: readers share them\n", READERS + 1);
        const unsigned long give_up = jiffies + 120 * HZ;
        long writes = 0;
        for (;;) {
            bool a = writes & 1;
            mutex_lock(&src->i_mutex);
            i_size_write(src, a ? SIZE_A : SIZE_B);
            spin_lock(&src->i_lock);
            src->i_blocks = a ? BLOCKS_A : BLOCKS_B;
            spin_unlock(&src->i_lock);
            mutex_unlock(&src->i_mutex);
            fsstack_copy_inode_size(dst, src);
            writes++;
            if (!(writes & 63)) {
                bool enough = own_cpus || writes >= SHARED_WRITES;
                for (int i = 0; own_cpus && i < READERS; i++)
                    if (tasks[i] && __atomic_load_n(&readers[i].changes, __ATOMIC_RELAXED) < CHANGES_WANTED)
                        enough = false;
                if (enough || time_after(jiffies, give_up))
                    break;
                cond_resched();
            }
        }
        for (int i = 0; i < READERS; i++) {
            if (!tasks[i])
                continue;
            kthread_stop(tasks[i]);
            const reader &r = readers[i];
            pr_info("ktfsstack: reader %d: %ld reads, %ld changes, %ld writes\n", i, r.reads, r.changes, writes);
            if (r.torn)
                ktest_fail(t, __FILE__, __LINE__, "reader %d saw %ld torn values (size %#llx, blocks %#llx)", i, r.torn,
                           (unsigned long long)r.bad_size, (unsigned long long)r.bad_blocks);
            KT_EXPECT(t, r.reads > 0);
        }
        KT_EXPECT_EQ(t, i_size_read(dst), i_size_read(src));
        KT_EXPECT_EQ(t, dst->i_blocks, src->i_blocks);
    }
}

void attributes_copy_whole(ktest *t)
{
    inode_pair pair(t);
    struct inode *src = pair.src, *dst = pair.dst;
    if (pair.ok()) {
        src->i_mode = S_IFCHR | 0640;
        src->i_uid = KUIDT_INIT(1000);
        src->i_gid = KGIDT_INIT(100);
        src->i_rdev = 0x500001;
        src->i_atime = {1, 2};
        src->i_mtime = {3, 4};
        src->i_ctime = {5, 6};
        src->i_blkbits = 9;
        src->i_flags = IFL_APPEND;
        set_nlink(src, 3);
        fsstack_copy_attr_all(dst, src);
        KT_EXPECT_EQ(t, dst->i_mode, S_IFCHR | 0640);
        KT_EXPECT_EQ(t, i_uid_read(dst), 1000);
        KT_EXPECT_EQ(t, i_gid_read(dst), 100);
        KT_EXPECT_EQ(t, dst->i_rdev, 0x500001);
        KT_EXPECT(t, dst->i_atime.tv_sec == 1 && dst->i_atime.tv_nsec == 2);
        KT_EXPECT(t, dst->i_mtime.tv_sec == 3 && dst->i_mtime.tv_nsec == 4);
        KT_EXPECT(t, dst->i_ctime.tv_sec == 5 && dst->i_ctime.tv_nsec == 6);
        KT_EXPECT_EQ(t, dst->i_blkbits, 9);
        KT_EXPECT_EQ(t, dst->i_flags, IFL_APPEND);
        KT_EXPECT_EQ(t, dst->i_nlink, 3);
    }
}

} // namespace

KTEST_SUITE(fsstack, KTEST_CASE(size_above_4g_is_never_torn), KTEST_CASE(attributes_copy_whole));

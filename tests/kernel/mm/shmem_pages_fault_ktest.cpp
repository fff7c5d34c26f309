// Faults on tmpfs files: through a shared mapping a hole is filled and
// the page reaches the file, past the size the access fails, and a punch
// takes the pages out of the mapping; a fault into a range being punched
// waits for the punch and comes back without a page (retry or no-page),
// leaving the hole empty.
#include "shmem_pages_fixture.h"
#include "vm_fixture.h"

#include "../sched/ktask.h"

#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/mm.h>
#include <tovix/pagemap.h>
#include <tovix/rwsem.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/wait.h>
#include <uapi/tovix/falloc.h>
#include <uapi/tovix/mman.h>

#include "../../../mm/shmem_internal.h"

namespace {

constexpr loff_t P = PAGE_SIZE;

bool write_page(ktest *t, struct file *f, unsigned long index, unsigned char b)
{
    void *buf = kmalloc(PAGE_SIZE, GFP_KERNEL_CTX);
    if (!buf)
        return false;
    memset(buf, b, PAGE_SIZE);
    ssize_t n = spf_write(f, buf, PAGE_SIZE, (loff_t)index * P);
    kfree(buf);
    if (n != (ssize_t)PAGE_SIZE)
        ktest_fail(t, __FILE__, __LINE__, "writing page %lu: %ld", index, (long)n);
    return n == (ssize_t)PAGE_SIZE;
}

// A shared mapping of a 2-page file, 3 pages long: a write into the hole
// at page 1 fills it in the file (dirty), page 0 shows the file's data,
// page 2 lies past the size; punching page 1 takes it out of the mapping,
// which then reads zeros again.
void shared_mapping_faults(ktest *t)
{
    spf_instance fs;
    if (spf_mount(t, &fs, 0))
        return;
    struct file *f = spf_file(t, &fs, 2 * P);
    vm_test_space s = {};
    if (!f || !write_page(t, f, 0, 'm') || vm_space_begin_case(t, &s)) {
        spf_close(f);
        spf_unmount(&fs);
        return;
    }
    unsigned long a = vm_mmap(f, 0, 3 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
    if (IS_ERR_VALUE(a))
        ktest_fail(t, __FILE__, __LINE__, "mapping the file: %ld", (long)a);
    else {
        KT_EXPECT_EQ(t, vm_read_user_byte(a + 10), 'm');
        KT_EXPECT(t, vm_write_user_byte(a + P + 7, 'w'));
        KT_EXPECT_EQ(t, spf_byte(f, 1, 7), 'w');
        KT_EXPECT_EQ(t, spf_byte(f, 1, 8), 0);
        struct page *page = find_get_page(f->f_mapping, 1);
        KT_EXPECT(t, page && PageDirty(page));
        KT_EXPECT(t, page && vm_page_of(s.mm, a + P) == page);
        if (page)
            put_page(page);
        struct spf_counts c = spf_count(f);
        KT_EXPECT_EQ(t, c.nrpages, 2);
        KT_EXPECT_EQ(t, c.alloced, 2);

        // Past the size: no page, the access fails.
        KT_EXPECT_EQ(t, vm_read_user_byte(a + 2 * P), -1);
        KT_EXPECT_EQ(t, f->f_mapping->nrpages, 2);

        KT_EXPECT_EQ(t, spf_fallocate(f, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, P, P), 0);
        KT_EXPECT(t, vm_page_of(s.mm, a + P) == nullptr);
        KT_EXPECT_EQ(t, spf_byte(f, 1, 0), -1);
        KT_EXPECT_EQ(t, vm_read_user_byte(a + P + 7), 0);
        KT_EXPECT_EQ(t, vm_read_user_byte(a + 10), 'm');
    }
    vm_space_end(&s);
    spf_close(f);
    spf_unmount(&fs);
}

struct fault_job {
    struct file *file;
    struct mm_struct *mm;
    unsigned long pgoff;
    unsigned int flags;
    int result;
};

int fault_task(void *arg)
{
    auto *job = static_cast<fault_job *>(arg);
    struct vm_area_struct vma = {};
    vma.vm_file = job->file;
    vma.vm_mm = job->mm;
    struct vm_fault vmf = {};
    vmf.pgoff = job->pgoff;
    vmf.flags = job->flags;
    down_read(&job->mm->mmap_sem);
    job->result = shmem_fault(&vma, &vmf);
    // A retry answer comes back with mmap_sem already released.
    if (!(job->result & FAULT_RES_RETRY))
        up_read(&job->mm->mmap_sem);
    if (job->result & FAULT_RES_LOCKED) {
        unlock_page(vmf.page);
        put_page(vmf.page);
    }
    return 0;
}

int fault_now(struct file *f, struct mm_struct *mm, unsigned long pgoff)
{
    fault_job job = {f, mm, pgoff, 0, 0};
    fault_task(&job);
    return job.result;
}

// A punch of pages [1, 3) in progress (published as the punch does): a
// fault at page 2 sleeps until the punch ends, then answers retry (with
// mmap_sem released) when it may, otherwise no-page (with mmap_sem
// held), and never fills the hole; faults outside the range go through.
void fault_during_punch_waits_for_it(ktest *t)
{
    struct Case {
        const char *what;
        unsigned int flags;
        int result;
        bool sem_released;
    } cases[] = {
        {"retry allowed", FLT_ALLOW_RETRY | FLT_KILLABLE, FAULT_RES_RETRY, true},
        {"retry without waiting", FLT_ALLOW_RETRY | FLT_RETRY_NOWAIT, FAULT_RES_NOPAGE, false},
        {"no retry", 0, FAULT_RES_NOPAGE, false},
    };
    spf_instance fs;
    if (spf_mount(t, &fs, 0))
        return;
    struct file *f = spf_file(t, &fs, 5 * P);
    struct mm_struct *mm = mm_alloc();
    if (!f || !mm || !write_page(t, f, 0, 'a') || !write_page(t, f, 3, 'b')) {
        ktest_fail(t, __FILE__, __LINE__, "set-up");
        if (mm)
            mmput(mm);
        spf_close(f);
        spf_unmount(&fs);
        return;
    }
    struct inode *inode = file_inode(f);
    wait_queue_head_t waitq;
    init_waitqueue_head(&waitq);
    struct shmem_falloc punch = {};
    punch.waitq = &waitq;
    punch.start = 1;
    punch.next = 3;
    spin_lock(&inode->i_lock);
    inode->i_private = &punch;
    spin_unlock(&inode->i_lock);

    for (const Case &c : cases) {
        fault_job job = {f, mm, 2, c.flags, 0};
        task_struct *task = ktask_start(fault_task, &job, "spf-fault");
        for (int i = 0; i < 5000 && !waitqueue_active(&waitq); i++)
            schedule_timeout_uninterruptible(1);
        KT_EXPECT(t, waitqueue_active(&waitq));
        // While it waits: no page at 2, and mmap_sem as the answer says.
        KT_EXPECT_EQ(t, spf_byte(f, 2, 0), -1);
        bool free = down_write_trylock(&mm->mmap_sem);
        if (free)
            up_write(&mm->mmap_sem);
        if (free != c.sem_released)
            ktest_fail(t, __FILE__, __LINE__, "%s: mmap_sem %s while waiting", c.what, free ? "free" : "held");
        spin_lock(&inode->i_lock);
        wake_up_all(&waitq);
        spin_unlock(&inode->i_lock);
        ktask_wait_dead(task);
        if (job.result != c.result)
            ktest_fail(t, __FILE__, __LINE__, "%s: %#x, expected %#x", c.what, job.result, c.result);
        KT_EXPECT_EQ(t, spf_byte(f, 2, 0), -1);
        KT_EXPECT_EQ(t, f->f_mapping->nrpages, 2);
    }

    // Outside the punched range faults go through, also into a hole.
    KT_EXPECT_EQ(t, fault_now(f, mm, 0), FAULT_RES_LOCKED);
    KT_EXPECT_EQ(t, fault_now(f, mm, 4), FAULT_RES_LOCKED);
    KT_EXPECT_EQ(t, spf_byte(f, 4, 0), 0);
    KT_EXPECT_EQ(t, f->f_mapping->nrpages, 3);

    spin_lock(&inode->i_lock);
    inode->i_private = nullptr;
    spin_unlock(&inode->i_lock);
    // Once the punch is over the same fault fills the hole; past the
    // size it is a bus error.
    KT_EXPECT_EQ(t, fault_now(f, mm, 2), FAULT_RES_LOCKED);
    KT_EXPECT_EQ(t, spf_byte(f, 2, 0), 0);
    KT_EXPECT_EQ(t, fault_now(f, mm, 5), FAULT_RES_SIGBUS);

    mmput(mm);
    spf_close(f);
    spf_unmount(&fs);
}

} // namespace

KTEST_SUITE(shmem_pages_fault, KTEST_CASE(shared_mapping_faults), KTEST_CASE(fault_during_punch_waits_for_it));

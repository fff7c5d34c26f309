// get_user_pages and the cross-process copy calls on a borrowed test
// address space.  The forced-write case is the one that matters most: a
// debugger's write into a read-only private file mapping must land in a
// private copy, never in the file's page, even when the copy is zapped
// between the fault that made it and the lookup that returns it.
#include <tovix/completion.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/highmem.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/rwsem.h>
#include <tovix/sched.h>
#include <tovix/sched_task.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <uapi/tovix/mman.h>
#include <uapi/tovix/uio.h>

#include "../sched/ktask.h"
#include "vm_fixture.h"

namespace {

constexpr unsigned long kRW = PROT_READ | PROT_WRITE;

long gup(unsigned long start, unsigned long nr, int write, int force, struct page **pages)
{
    struct mm_struct *mm = current->mm;
    down_read(&mm->mmap_sem);
    long ret = get_user_pages(current, mm, start, nr, write, force, pages, nullptr);
    up_read(&mm->mmap_sem);
    return ret;
}

// The race the forced write must survive: the page the fault just made
// disappears (reclaim, a truncation of the private copy) before the
// lookup.
int zaps_left;
void zap_after_fault(struct vm_area_struct *vma, unsigned long address)
{
    if (zaps_left > 0) {
        zaps_left--;
        zap_page_range(vma, address & PAGE_MASK, PAGE_SIZE, nullptr);
    }
}

void forced_write_makes_private_copy(ktest *t)
{
    static const struct {
        const char *what;
        bool touched_first; // the file page already mapped read-only
        int zaps;           // zaps between a fault and its lookup
    } cases[] = {
        {"untouched", false, 0},
        {"mapped read-only", true, 0},
        {"copy zapped before the lookup", false, 1},
        {"mapped, copy zapped", true, 1},
    };
    for (const auto &c : cases) {
        vm_fixture_file f;
        vm_test_space s;
        if (vm_fixture_begin(t, &f, 2, &s))
            return;
        unsigned long a = vm_fixture_mmap(&f, 0, 2 * PAGE_SIZE, PROT_READ, MAP_PRIVATE, 0);
        KT_EXPECT(t, !IS_ERR_VALUE(a));
        if (!IS_ERR_VALUE(a)) {
            if (c.touched_first)
                KT_EXPECT_EQ(t, vm_read_user_byte(a + PAGE_SIZE), vm_fixture_byte(1));
            // Without force the area's protection wins.
            struct page *page = nullptr;
            KT_EXPECT_EQ(t, gup(a + PAGE_SIZE, 1, 1, 0, &page), -EFAULT);

            zaps_left = c.zaps;
            gup_after_fault_hook = zap_after_fault;
            long got = gup(a + PAGE_SIZE + 8, 1, 1, 1, &page);
            gup_after_fault_hook = nullptr;
            if (got != 1 || zaps_left != 0)
                ktest_fail(t, __FILE__, __LINE__, "%s: got %ld, zaps left %d", c.what, got, zaps_left);
            if (got == 1) {
                if (page == f.pages[1] || !PageAnon(page))
                    ktest_fail(t, __FILE__, __LINE__, "%s: the file's own page was handed out", c.what);
                unsigned char *k = (unsigned char *)kmap_atomic(page);
                k[8] = 0x5A;
                kunmap_atomic(k);
                put_page(page);
            }
            if (!vm_fixture_page_intact(&f, 1))
                ktest_fail(t, __FILE__, __LINE__, "%s: the forced write reached the file", c.what);
            // The area shows the copy; the rest of the page came from the file.
            if (vm_read_user_byte(a + PAGE_SIZE + 8) != 0x5A || vm_read_user_byte(a + PAGE_SIZE + 9) != vm_fixture_byte(1))
                ktest_fail(t, __FILE__, __LINE__, "%s: the mapping does not show the private copy", c.what);
            KT_EXPECT_EQ(t, page_mapcount(f.pages[1]), 0);
        }
        vm_fixture_end(&f, &s);
    }
}

// Remote access forces its writes the same way and gives the transfer
// count; a read across the end of the mapped range stops there.
void remote_access_counts_and_copies(ktest *t)
{
    vm_fixture_file f;
    vm_test_space s;
    if (vm_fixture_begin(t, &f, 1, &s))
        return;
    unsigned long a = vm_fixture_mmap(&f, 0x20000000, PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_FIXED, 0);
    KT_EXPECT_EQ(t, a, 0x20000000ul);
    if (a == 0x20000000ul) {
        char buf[32];
        memset(buf, 0x11, sizeof(buf));
        KT_EXPECT_EQ(t, access_remote_vm(s.mm, a + 100, buf, 16, 1), 16);
        KT_EXPECT(t, vm_fixture_page_intact(&f, 0));
        KT_EXPECT_EQ(t, vm_read_user_byte(a + 100), 0x11);
        // 16 bytes before the end of the area, 32 asked for.
        memset(buf, 0, sizeof(buf));
        KT_EXPECT_EQ(t, access_remote_vm(s.mm, a + PAGE_SIZE - 16, buf, 32, 0), 16);
        KT_EXPECT_EQ(t, (unsigned char)buf[15], vm_fixture_byte(0));
    }
    vm_fixture_end(&f, &s);
}

// Areas get_user_pages refuses, and a range that runs into a hole.
void refused_areas_and_holes(ktest *t)
{
    vm_test_space s;
    if (vm_space_begin_case(t, &s))
        return;
    const unsigned long base = 0x30000000;
    unsigned long a = vm_map_anon(base, 3 * PAGE_SIZE, kRW, MAP_FIXED);
    KT_EXPECT_EQ(t, a, base);
    if (a == base) {
        KT_EXPECT_EQ(t, vm_munmap(base + 2 * PAGE_SIZE, PAGE_SIZE), 0);
        struct page *pages[3] = {};
        // Two pages, then the hole: a short count, the pages taken.
        KT_EXPECT_EQ(t, gup(base, 3, 1, 0, pages), 2);
        for (unsigned i = 0; i < 2; i++) {
            KT_EXPECT(t, pages[i] != nullptr);
            if (pages[i])
                put_page(pages[i]);
        }
        KT_EXPECT(t, pages[2] == nullptr);
        // Starting in the hole: nothing, an error.
        KT_EXPECT_EQ(t, gup(base + 2 * PAGE_SIZE, 1, 0, 0, pages), -EFAULT);

        // Device and raw-frame areas are never walked, forced or not.
        static const unsigned long refused[] = {VMA_DEVICE_IO, VMA_RAW_FRAMES};
        for (unsigned long flag : refused) {
            down_write(&s.mm->mmap_sem);
            struct vm_area_struct *vma = find_vma(s.mm, base);
            unsigned long saved = vma->vm_flags;
            vma->vm_flags |= flag;
            KT_EXPECT_EQ(t, get_user_pages(current, s.mm, base, 1, 0, 1, pages, nullptr), -EFAULT);
            vma->vm_flags = saved;
            up_write(&s.mm->mmap_sem);
        }
    }
    vm_space_end(&s);
}

// Another process with a space of its own, alive until told to go.
struct other_process {
    struct completion ready, done;
};

int run_other_process(void *arg)
{
    other_process *o = (other_process *)arg;
    vm_test_space s;
    if (vm_space_begin(&s)) {
        complete(&o->ready);
        return -ENOMEM;
    }
    // It stands for a user process: its space is its own, not borrowed.
    current->flags &= ~PF_KTHREAD;
    complete(&o->ready);
    wait_for_completion(&o->done);
    current->flags |= PF_KTHREAD;
    vm_space_end(&s);
    return 0;
}

// process_vm_readv on the caller itself, with its argument checks.  The
// vectors and buffers live in the borrowed space, as a caller's would.
void process_vm_readv_cases(ktest *t)
{
    // Started before this thread borrows a space (a thread started from
    // a borrowed space would copy it).
    other_process o;
    init_completion(&o.ready);
    init_completion(&o.done);
    task_struct *other = ktask_start(run_other_process, &o, "pvm_other");
    wait_for_completion(&o.ready);
    vm_test_space s;
    if (vm_space_begin_case(t, &s)) {
        complete(&o.done);
        ktask_wait_dead(other);
        return;
    }
    const unsigned long base = 0x40000000;
    unsigned long a = vm_map_anon(base, 3 * PAGE_SIZE, kRW, MAP_FIXED);
    KT_EXPECT_EQ(t, a, base);
    if (a == base) {
        // Page 0: the vectors; page 1: the source; page 2: the destination.
        const unsigned long src = base + PAGE_SIZE, dst = base + 2 * PAGE_SIZE;
        char pattern[PAGE_SIZE / 4];
        for (unsigned i = 0; i < sizeof(pattern); i++)
            pattern[i] = (char)(i * 7 + 3);
        KT_EXPECT_EQ(t, copy_to_user((void *)src, pattern, sizeof(pattern)), 0ul);
        // Two local pieces (with an empty one between) take one remote piece.
        struct iovec local[3] = {{(void *)dst, 100}, {(void *)(dst + 500), 0}, {(void *)(dst + 200), 300}};
        struct iovec remote[1] = {{(void *)(src + 10), 400}};
        const struct iovec *ulocal = (const struct iovec *)base;
        const struct iovec *uremote = (const struct iovec *)(base + 256);
        KT_EXPECT_EQ(t, copy_to_user((void *)ulocal, local, sizeof(local)), 0ul);
        KT_EXPECT_EQ(t, copy_to_user((void *)uremote, remote, sizeof(remote)), 0ul);
        int self = task_pid_vnr(current);
        // A kernel thread only borrows the space: it is no process to
        // read from.  The rest runs as the process the space belongs to.
        KT_EXPECT_EQ(t, sys_process_vm_readv(self, ulocal, 3, uremote, 1, 0), -ESRCH);
        unsigned int kthread_flag = current->flags & PF_KTHREAD;
        current->flags &= ~PF_KTHREAD;

        KT_EXPECT_EQ(t, sys_process_vm_readv(self, ulocal, 3, uremote, 1, 0), 400);
        char got[400];
        KT_EXPECT_EQ(t, copy_from_user(got, (const void *)dst, 100), 0ul);
        KT_EXPECT_EQ(t, memcmp(got, pattern + 10, 100), 0);
        KT_EXPECT_EQ(t, copy_from_user(got, (const void *)(dst + 200), 300), 0ul);
        KT_EXPECT_EQ(t, memcmp(got, pattern + 110, 300), 0);
        KT_EXPECT_EQ(t, vm_read_user_byte(dst + 100), 0); // nothing between the pieces

        KT_EXPECT_EQ(t, sys_process_vm_readv(self, ulocal, 3, uremote, 1, 1), -EINVAL);
        KT_EXPECT_EQ(t, sys_process_vm_readv(32000, ulocal, 3, uremote, 1, 0), -ESRCH);
        // A remote range that runs past the mapped pages: the bytes before
        // the end are copied and counted.
        remote[0] = {(void *)(dst + PAGE_SIZE - 64), 200};
        KT_EXPECT_EQ(t, copy_to_user((void *)uremote, remote, sizeof(remote)), 0ul);
        KT_EXPECT_EQ(t, sys_process_vm_readv(self, ulocal, 3, uremote, 1, 0), 64);
        // Another process's memory: the access check lets the privileged
        // runner in, and the range is not mapped there.
        KT_EXPECT_EQ(t, sys_process_vm_readv(task_pid_vnr(other), ulocal, 3, uremote, 1, 0), -EFAULT);
        current->flags |= kthread_flag;
    }
    vm_space_end(&s);
    complete(&o.done);
    ktask_wait_dead(other);
}

} // namespace

KTEST_SUITE(gup, KTEST_CASE(forced_write_makes_private_copy), KTEST_CASE(remote_access_counts_and_copies),
            KTEST_CASE(refused_areas_and_holes), KTEST_CASE(process_vm_readv_cases));

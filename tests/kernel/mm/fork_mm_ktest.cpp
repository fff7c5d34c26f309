// fork's copy of an address space: both sides keep their own data after
// writes on either side, map counts follow the copy-on-write breaks, the
// sole user of a page writes it in place, a copy that runs out of memory
// part way gives -ENOMEM with exactly one clean-up event and no leftovers,
// and the final teardown leaves no page tables counted.
//
// The test thread borrows a test address space (vm_fixture.h) and calls
// dup_mm directly, then moves between parent and child with use_mm.
#include <initializer_list>

#include <tovix/completion.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/highmem.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/mm_types.h>
#include <tovix/mmu_context.h>
#include <tovix/oflux.h>
#include <tovix/ptrace.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/sched_task.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/vsprintf.h>
#include <uapi/tovix/mman.h>

#include "../capture.h"
#include "../task/child_tasks.h"
#include "vm_fixture.h"

extern "C" int dup_mmap_fail_at;

namespace {

// The page mapped at addr in mm and its entry (pte 0 and null if none).
struct mapped {
    struct page *page;
    pte_t pte;
};

mapped lookup(struct mm_struct *mm, unsigned long addr) { return {vm_page_of(mm, addr), vm_entry_of(mm, addr)}; }

// Switches the borrowing thread from one space to another.
void move_to(struct mm_struct *from, struct mm_struct *to)
{
    unuse_mm(from);
    use_mm(to);
}

// Two private anonymous pages, written before the copy: afterwards each
// side's first write to a shared page gets its own copy unless it is the
// page's last user, who writes in place.
void duplicate_then_write_both_sides(ktest *t)
{
    vm_test_space s;
    if (vm_space_begin_case(t, &s))
        return;
    struct mm_struct *parent = s.mm;
    unsigned long a = vm_mmap(nullptr, 0, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
    KT_EXPECT(t, !(a & ~PAGE_MASK));
    const unsigned long p0 = a, p1 = a + PAGE_SIZE;
    KT_EXPECT(t, vm_write_user_byte(p0, 0x11) && vm_write_user_byte(p1, 0x22));
    struct page *orig0 = vm_page_of(parent, p0), *orig1 = vm_page_of(parent, p1);
    KT_EXPECT(t, orig0 && orig1);
    if (!orig0 || !orig1) {
        vm_space_end(&s);
        return;
    }

    struct mm_struct *child = dup_mm(current);
    KT_EXPECT(t, child);
    if (!child) {
        vm_space_end(&s);
        return;
    }
    KT_EXPECT_EQ(t, child->map_count, parent->map_count);
    KT_EXPECT_EQ(t, child->total_vm, parent->total_vm);
    KT_EXPECT(t, child->mmap && child->mmap->vm_start == a && child->mmap->vm_end == a + 2 * PAGE_SIZE);
    KT_EXPECT_EQ(t, get_mm_counter(child, MM_ANONPAGES), 2);
    // Shared copy-on-write: the same frames, mapped twice, read-only on
    // both sides.
    for (unsigned long addr : {p0, p1}) {
        mapped pm = lookup(parent, addr), cm = lookup(child, addr);
        KT_EXPECT(t, pm.page && pm.page == cm.page);
        KT_EXPECT(t, !pte_write(pm.pte) && !pte_write(cm.pte));
        if (pm.page)
            KT_EXPECT_EQ(t, page_mapcount(pm.page), 2);
    }

    // Page 0: the child writes first (a copy), then the parent, now the
    // only user, writes its page in place.
    move_to(parent, child);
    KT_EXPECT(t, vm_write_user_byte(p0, 0xC0));
    KT_EXPECT(t, vm_page_of(child, p0) != orig0);
    KT_EXPECT_EQ(t, page_mapcount(orig0), 1);
    move_to(child, parent);
    KT_EXPECT(t, vm_write_user_byte(p0, 0xA0));
    KT_EXPECT(t, vm_page_of(parent, p0) == orig0);
    // Page 1 the other way round.
    KT_EXPECT(t, vm_write_user_byte(p1, 0xA1));
    KT_EXPECT(t, vm_page_of(parent, p1) != orig1);
    move_to(parent, child);
    KT_EXPECT(t, vm_write_user_byte(p1, 0xC1));
    KT_EXPECT(t, vm_page_of(child, p1) == orig1);
    KT_EXPECT_EQ(t, vm_read_user_byte(p0), 0xC0);
    KT_EXPECT_EQ(t, vm_read_user_byte(p1), 0xC1);
    move_to(child, parent);
    KT_EXPECT_EQ(t, vm_read_user_byte(p0), 0xA0);
    KT_EXPECT_EQ(t, vm_read_user_byte(p1), 0xA1);
    for (unsigned long addr : {p0, p1}) {
        mapped pm = lookup(parent, addr), cm = lookup(child, addr);
        KT_EXPECT(t, pm.page && cm.page && pm.page != cm.page);
        KT_EXPECT(t, pte_write(pm.pte) && pte_write(cm.pte));
        if (pm.page && cm.page)
            KT_EXPECT(t, page_mapcount(pm.page) == 1 && page_mapcount(cm.page) == 1);
    }

    // The child's last user goes: its tables and counters are empty after
    // the teardown, before the record itself is freed.
    atomic_inc(&child->mm_count);
    mmput(child);
    KT_EXPECT_EQ(t, atomic_long_read(&child->nr_ptes), 0);
    for (int i = 0; i < NR_MM_COUNTERS; i++)
        KT_EXPECT_EQ(t, atomic_long_read(&child->rss_stat.count[i]), 0);
    mmdrop(child);
    KT_EXPECT_EQ(t, vm_read_user_byte(p1), 0xA1);
    vm_space_end(&s);
}

// A shared file mapping stays shared: its entries are not copied (the
// child faults the file's page in again), the child's write lands in the
// file's page and shows in the parent; the area is in the file's tree
// twice and holds one more file reference.
void shared_file_areas_stay_shared(ktest *t)
{
    vm_fixture_file f;
    vm_test_space s;
    if (vm_fixture_begin(t, &f, 2, &s))
        return;
    unsigned long a = vm_fixture_mmap(&f, 0, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
    KT_EXPECT(t, !(a & ~PAGE_MASK));
    KT_EXPECT_EQ(t, vm_read_user_byte(a), vm_fixture_byte(0));
    long count_before = atomic_long_read(&f.file.f_count);
    struct mm_struct *child = dup_mm(current);
    KT_EXPECT(t, child);
    if (child) {
        KT_EXPECT_EQ(t, atomic_long_read(&f.file.f_count), count_before + 1);
        KT_EXPECT_EQ(t, page_mapcount(f.pages[0]), 1);
        KT_EXPECT(t, !vm_page_of(child, a));
        int in_tree = 0;
        for (struct vm_area_struct *v = vma_interval_tree_iter_first(&f.inode.i_data.i_mmap, 0, 1); v;
             v = vma_interval_tree_iter_next(v, 0, 1))
            in_tree++;
        KT_EXPECT_EQ(t, in_tree, 2);
        move_to(s.mm, child);
        KT_EXPECT(t, vm_write_user_byte(a + 5, 0x5A));
        KT_EXPECT(t, vm_page_of(child, a) == f.pages[0]);
        KT_EXPECT_EQ(t, page_mapcount(f.pages[0]), 2);
        move_to(child, s.mm);
        KT_EXPECT_EQ(t, vm_read_user_byte(a + 5), 0x5A);
        mmput(child);
        KT_EXPECT_EQ(t, atomic_long_read(&f.file.f_count), count_before);
        KT_EXPECT_EQ(t, page_mapcount(f.pages[0]), 1);
    }
    vm_fixture_end(&f, &s);
}

// ---- A copy that fails part way

struct kevent_log {
    int cleanups;
    void *last;
};
kevent_log klog;

int count_cleanups(int event, void *data)
{
    if (event == OFLUX_KEVT_CLEANUP) {
        __atomic_add_fetch(&klog.cleanups, 1, __ATOMIC_RELAXED);
        klog.last = data;
    }
    return 0;
}

// fork from a task with memory, its copy failing at the second area: the
// call gives -ENOMEM, the half-built space raises exactly one clean-up
// event, and the parent's pages are mapped only by the parent again.
void failed_duplicate_cleans_up_once(ktest *t)
{
    vm_test_space s;
    if (vm_space_begin_case(t, &s))
        return;
    unsigned long a = vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
    // A different protection keeps the areas apart.
    unsigned long b = vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, 0);
    KT_EXPECT(t, !(a & ~PAGE_MASK) && !(b & ~PAGE_MASK));
    KT_EXPECT_EQ(t, s.mm->map_count, 2);
    KT_EXPECT(t, vm_write_user_byte(a, 1));
    struct page *pa = vm_page_of(s.mm, a);
    int users = atomic_read(&s.mm->mm_users);

    klog = {};
    int (*hook)(int, void *) = count_cleanups;
    __atomic_store_n(&vesk_kevent_hook, hook, __ATOMIC_RELEASE);
    dup_mmap_fail_at = 1;
    long ret = do_fork(SIGCHLD, 0, 0, nullptr, nullptr);
    dup_mmap_fail_at = -1;
    __atomic_store_n(&vesk_kevent_hook, nullptr, __ATOMIC_RELEASE);

    KT_EXPECT_EQ(t, ret, -ENOMEM);
    KT_EXPECT_EQ(t, klog.cleanups, 1);
    KT_EXPECT(t, klog.last && klog.last != s.mm);
    KT_EXPECT_EQ(t, atomic_read(&s.mm->mm_users), users);
    if (pa)
        KT_EXPECT_EQ(t, page_mapcount(pa), 1);
    // The parent's entry was write-protected by the copy: its next write
    // reuses the page it alone maps.
    KT_EXPECT(t, vm_write_user_byte(a, 2));
    KT_EXPECT(t, vm_page_of(s.mm, a) == pa);
    vm_space_end(&s);
}

// A real fork from a task with memory: the child runs on its own copy,
// writes it, and exits; its exit drops the space (one clean-up event, its
// resident counters folded in and balanced, no report), and the parent's
// data and page are as they were.
struct child_view {
    unsigned long addr;
    int before, after;
    struct mm_struct *mm;
};

int forked_child(void *arg)
{
    auto *c = static_cast<child_view *>(arg);
    c->mm = current->mm;
    c->before = vm_read_user_byte(c->addr);
    c->after = vm_write_user_byte(c->addr, 0xCC) ? vm_read_user_byte(c->addr) : -1;
    do_exit(0);
}

void forked_child_writes_and_exits(ktest *t)
{
    vm_test_space s;
    if (vm_space_begin_case(t, &s))
        return;
    unsigned long a = vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
    KT_EXPECT(t, !(a & ~PAGE_MASK));
    KT_EXPECT(t, vm_write_user_byte(a, 0x11));
    struct page *pa = vm_page_of(s.mm, a);

    child_view c = {a, -1, -1, nullptr};
    klog = {};
    int (*hook)(int, void *) = count_cleanups;
    int status = -1;
    const char *log;
    {
        ktest_util::capture cap;
        __atomic_store_n(&vesk_kevent_hook, hook, __ATOMIC_RELEASE);
        long pid = do_fork(SIGCHLD, (unsigned long)forked_child, (unsigned long)&c, nullptr, nullptr);
        KT_EXPECT(t, pid > 0);
        if (pid > 0)
            KT_EXPECT_EQ(t, child_tasks::reap((int)pid, &status), pid);
        // The record goes after the child's last switch.
        synchronize_rcu();
        __atomic_store_n(&vesk_kevent_hook, nullptr, __ATOMIC_RELEASE);
        log = cap.finish();
    }
    KT_EXPECT_EQ(t, status, 0);
    KT_EXPECT_EQ(t, c.before, 0x11);
    KT_EXPECT_EQ(t, c.after, 0xCC);
    KT_EXPECT(t, c.mm && c.mm != s.mm);
    KT_EXPECT_EQ(t, klog.cleanups, 1);
    KT_EXPECT(t, klog.last == c.mm);
    KT_EXPECT(t, !strstr(log, "Bad rss-counter"));
    KT_EXPECT_EQ(t, vm_read_user_byte(a), 0x11);
    if (pa)
        KT_EXPECT_EQ(t, page_mapcount(pa), 1);
    KT_EXPECT(t, vm_write_user_byte(a, 0x12));
    KT_EXPECT(t, vm_page_of(s.mm, a) == pa);
    vm_space_end(&s);
}

// mm_access: a process reaches its own memory without the tracing check;
// another process's memory goes through it.
// The child drops the kernel-thread mark as an exec would, so that its
// memory counts as a process's.
struct access_child {
    struct completion checked, release;
    struct mm_struct *own, *mm;
};

int access_child_fn(void *arg)
{
    auto *c = static_cast<access_child *>(arg);
    current->flags &= ~PF_KTHREAD;
    c->mm = current->mm;
    c->own = mm_access(current, 0);
    if (!IS_ERR_OR_NULL(c->own))
        mmput(c->own);
    complete(&c->checked);
    wait_for_completion(&c->release);
    do_exit(0);
}

void mm_access_own_and_other(ktest *t)
{
    vm_test_space s;
    if (vm_space_begin_case(t, &s))
        return;
    access_child c = {};
    init_completion(&c.checked);
    init_completion(&c.release);
    long pid = do_fork(SIGCHLD, (unsigned long)access_child_fn, (unsigned long)&c, nullptr, nullptr);
    KT_EXPECT(t, pid > 0);
    if (pid > 0) {
        wait_for_completion(&c.checked);
        KT_EXPECT(t, c.own && c.own == c.mm);
        struct task_struct *child = child_tasks::task_of((int)pid);
        KT_EXPECT(t, child);
        if (child) {
            // The runner holds every capability, so the access check lets
            // it take another process's space, with a reference.
            int users = atomic_read(&c.mm->mm_users);
            struct mm_struct *other = mm_access(child, PTRACE_MODE_READ);
            KT_EXPECT(t, other == c.mm);
            KT_EXPECT_EQ(t, atomic_read(&c.mm->mm_users), users + 1);
            if (!IS_ERR_OR_NULL(other))
                mmput(other);
            KT_EXPECT_EQ(t, atomic_read(&c.mm->mm_users), users);
            put_task_struct(child);
        }
        complete(&c.release);
        int status;
        KT_EXPECT_EQ(t, child_tasks::reap((int)pid, &status), pid);
    }
    vm_space_end(&s);
}

// The last reference to a space whose resident counters do not balance
// reports each counter that is off, and still frees the record.
void unbalanced_counters_are_reported(ktest *t)
{
    struct mm_struct *mm = mm_alloc();
    KT_EXPECT(t, mm);
    if (!mm)
        return;
    add_mm_counter(mm, MM_FILEPAGES, 3);
    add_mm_counter(mm, MM_SWAPENTS, -1);
    char want0[80], want2[80];
    snprintf(want0, sizeof(want0), "BUG: Bad rss-counter state mm:%p idx:0 val:3", mm);
    snprintf(want2, sizeof(want2), "BUG: Bad rss-counter state mm:%p idx:2 val:-1", mm);
    const char *log;
    {
        ktest_util::capture cap;
        mmput(mm);
        log = cap.finish();
    }
    KT_EXPECT(t, strstr(log, want0));
    KT_EXPECT(t, strstr(log, want2));
    KT_EXPECT(t, !strstr(log, "idx:1"));
}

// A do-not-copy area leaves a hole in the child and is not counted there.
void no_fork_areas_are_left_out(ktest *t)
{
    vm_test_space s;
    if (vm_space_begin_case(t, &s))
        return;
    unsigned long a = vm_mmap(nullptr, 0, 3 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
    KT_EXPECT(t, !(a & ~PAGE_MASK));
    down_write(&s.mm->mmap_sem);
    struct vm_area_struct *v = find_vma(s.mm, a);
    if (v)
        v->vm_flags |= VMA_NO_FORK;
    up_write(&s.mm->mmap_sem);
    struct mm_struct *child = dup_mm(current);
    KT_EXPECT(t, child);
    if (child) {
        KT_EXPECT_EQ(t, child->map_count, s.mm->map_count - 1);
        KT_EXPECT_EQ(t, child->total_vm, s.mm->total_vm - 3);
        KT_EXPECT(t, !find_vma_intersection(child, a, a + 3 * PAGE_SIZE));
        mmput(child);
    }
    vm_space_end(&s);
}

} // namespace

KTEST_SUITE(fork_mm, KTEST_CASE(duplicate_then_write_both_sides), KTEST_CASE(shared_file_areas_stay_shared),
            KTEST_CASE(failed_duplicate_cleans_up_once), KTEST_CASE(forked_child_writes_and_exits),
            KTEST_CASE(mm_access_own_and_other), KTEST_CASE(unbalanced_counters_are_reported),
            KTEST_CASE(no_fork_areas_are_left_out));

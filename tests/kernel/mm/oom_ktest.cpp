// The OOM killer: its score by table, and the two ways a shortage ends
// without a new kill (a task already dying takes the reserves; a victim
// still on its way out stops every scan).  The children are processes of
// their own (copies of the case's address space, kernel-thread mark
// dropped) so that the killer may choose them.
#include <tovix/completion.h>
#include <tovix/gfp.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/mmu_notifier.h>
#include <tovix/oom.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/sched_task.h>
#include <tovix/signal.h>
#include <tovix/string.h>
#include <tovix/task_work.h>
#include <tovix/vsprintf.h>
#include <tovix/vmstat.h>
#include <tovix/mmzone.h>
#include <uapi/tovix/mman.h>

#include "../capture.h"
#include "../text_buf.h"
#include "../task/child_tasks.h"
#include "vm_fixture.h"

namespace {

void badness_formula_by_table(ktest *t)
{
    const struct {
        unsigned long rss, swapents, ptes;
        bool admin;
        int adj;
        unsigned long totalpages, want;
    } rows[] = {
        {1000, 0, 0, false, 0, 100000, 1000},
        {1000, 200, 3, false, 0, 100000, 1203},  // every kind of page counts
        {1000, 0, 0, true, 0, 100000, 970},      // the administrator's 3 %
        {33, 0, 0, true, 0, 100000, 33},         // 3 % of 33 is 0
        {1000, 0, 0, false, -1000, 100000, 0},   // never
        {10, 0, 0, false, -999, 100000, 1},      // the signed sum is clamped, never wraps
        {60000, 0, 0, false, -500, 100000, 10000},
        {10, 0, 0, false, 1000, 100000, 100010}, // +1000: all memory on top
        {0, 0, 0, false, 0, 100000, 1},          // an eligible task always scores
        {1000, 0, 0, true, 500, 50000, 970 + 500 * 50},
        {5, 0, 0, false, 1, 999, 5},             // totalpages / 1000 is taken first
    };
    for (const auto &r : rows) {
        unsigned long got = oom_badness_points(r.rss, r.swapents, r.ptes, r.admin, r.adj, r.totalpages);
        if (got != r.want)
            ktest_fail(t, __FILE__, __LINE__, "rss %lu swap %lu ptes %lu admin %d adj %d total %lu: %lu, want %lu",
                       r.rss, r.swapents, r.ptes, r.admin, r.adj, r.totalpages, got, r.want);
    }
}

struct child_ctl {
    struct completion ready, release;
    struct completion in_exit; // the exit-time work has started
    struct callback_head exit_work;
    bool exit_as_victim;   // take the flag, then exit and stop past exit_mm
    bool self_kill;        // send itself SIGKILL, then run the killer
    bool victim_after;     // the killer marked it
    bool reserves;         // and the allocator lets it use the reserves
    unsigned long touched; // pages written before `ready`
    unsigned long addr;
};

// Runs in the exiting child after it let go of its memory and before it
// becomes a zombie: the window in which a victim has already given back
// its pages but is still listed among the living.
void hold_in_exit(struct callback_head *work)
{
    child_ctl *c = container_of(work, child_ctl, exit_work);
    complete(&c->in_exit);
    wait_for_completion(&c->release);
}

int oom_child(void *arg)
{
    auto *c = static_cast<child_ctl *>(arg);
    current->flags &= ~PF_KTHREAD;
    for (unsigned long i = 0; i < c->touched; i++)
        vm_write_user_byte(c->addr + i * PAGE_SIZE, 1);
    // The fault counts reach the shared counters in batches: fold them
    // now, so that a score taken from outside sees them.
    if (current->mm)
        sync_mm_rss(current->mm);
    if (c->exit_as_victim) {
        mark_tsk_oom_victim(current);
        init_task_work(&c->exit_work, hold_in_exit);
        task_work_add(current, &c->exit_work, false);
        complete(&c->ready);
        do_exit(0);
    }
    if (c->self_kill) {
        do_send_sig_info(SIGKILL, SIGINFO_KERNEL, current, true);
        out_of_memory(node_zonelist(0, GFP_KERNEL_CTX), GFP_KERNEL_CTX, 0, nullptr, false);
        c->victim_after = tsk_is_oom_victim(current);
        c->reserves = gfp_pfmemalloc_allowed(GFP_KERNEL_CTX);
        complete(&c->ready);
        do_exit(0);
    }
    complete(&c->ready);
    wait_for_completion_killable(&c->release);
    do_exit(0);
}

long start_child(child_ctl *c)
{
    init_completion(&c->ready);
    init_completion(&c->release);
    init_completion(&c->in_exit);
    long pid = do_fork(SIGCHLD, (unsigned long)oom_child, (unsigned long)c, nullptr, nullptr);
    if (pid > 0)
        wait_for_completion(&c->ready);
    return pid;
}

void reap_quiet(long pid)
{
    int status;
    child_tasks::reap((int)pid, &status);
}

bool mentions_kill(const char *log)
{
    return strstr(log, "Killed process") || strstr(log, "Kill process") || strstr(log, "invoked oom-killer");
}

// A task with SIGKILL pending is about to exit and free its memory: the
// killer marks it so that it may use the reserves, and kills nobody.
void pending_sigkill_takes_reserves(ktest *t)
{
    vm_test_space s;
    if (vm_space_begin_case(t, &s))
        return;
    child_ctl c = {};
    c.self_kill = true;
    const char *log;
    long pid;
    {
        ktest_util::capture cap;
        pid = start_child(&c);
        log = cap.finish();
    }
    KT_EXPECT(t, pid > 0);
    if (pid > 0) {
        int status;
        KT_EXPECT_EQ(t, child_tasks::reap((int)pid, &status), pid);
    }
    KT_EXPECT(t, c.victim_after);
    KT_EXPECT(t, c.reserves);
    KT_EXPECT(t, !mentions_kill(log));
    // The runner itself was never marked.
    KT_EXPECT(t, !tsk_is_oom_victim(current));
    vm_space_end(&s);
}

// While a victim still holds the memory-die flag, a second shortage kills
// nobody; once the victim is gone, the next one kills.
void kill_in_progress_stops_second_oom(ktest *t)
{
    vm_test_space s;
    if (vm_space_begin_case(t, &s))
        return;
    unsigned long a = vm_mmap(nullptr, 0, 16 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
    KT_EXPECT(t, !(a & ~PAGE_MASK));
    child_ctl first = {}, second = {};
    second.addr = a;
    second.touched = 16;
    long pid1 = start_child(&first);
    long pid2 = start_child(&second);
    KT_EXPECT(t, pid1 > 0 && pid2 > 0);
    if (pid1 <= 0 || pid2 <= 0) {
        if (pid1 > 0) {
            complete(&first.release);
            reap_quiet(pid1);
        }
        if (pid2 > 0) {
            complete(&second.release);
            reap_quiet(pid2);
        }
        vm_space_end(&s);
        return;
    }
    struct task_struct *p1 = child_tasks::task_of((int)pid1);
    struct task_struct *p2 = child_tasks::task_of((int)pid2);
    KT_EXPECT(t, p1 && p2);
    if (p1 && p2) {
        // The second child is the one a scan chooses outright.
        p2->signal->oom_flags |= OOM_FLAG_ORIGIN;
        KT_EXPECT(t, oom_badness(p2, nullptr, nullptr, totalram_pages) >= 16);
        KT_EXPECT_EQ(t, oom_badness(current, nullptr, nullptr, totalram_pages), 0); // init is never chosen

        mark_tsk_oom_victim(p1);
        const char *log;
        {
            ktest_util::capture cap;
            out_of_memory(node_zonelist(0, GFP_KERNEL_CTX), GFP_KERNEL_CTX, 0, nullptr, false);
            log = cap.finish();
        }
        KT_EXPECT(t, !mentions_kill(log));
        KT_EXPECT(t, !fatal_signal_pending(p2));
        KT_EXPECT(t, !tsk_is_oom_victim(p2));

        // The first victim exits.
        complete(&first.release);
        int status;
        KT_EXPECT_EQ(t, child_tasks::reap((int)pid1, &status), pid1);

        char want[48];
        snprintf(want, sizeof(want), "Killed process %ld (", pid2);
        {
            ktest_util::capture cap;
            out_of_memory(node_zonelist(0, GFP_KERNEL_CTX), GFP_KERNEL_CTX, 0, nullptr, false);
            log = cap.finish();
        }
        KT_EXPECT(t, strstr(log, "Out of memory: Kill process"));
        KT_EXPECT(t, strstr(log, want));
        // Marked, unless it already gave its memory back (the flag goes then).
        KT_EXPECT(t, tsk_is_oom_victim(p2) || !p2->mm);
        // The killed child leaves without being released.
        KT_EXPECT_EQ(t, child_tasks::reap((int)pid2, &status), pid2);
    } else {
        complete(&first.release);
        complete(&second.release);
        reap_quiet(pid1);
        reap_quiet(pid2);
    }
    if (p1)
        put_task_struct(p1);
    if (p2)
        put_task_struct(p2);
    vm_space_end(&s);
}

// A victim that has given its memory back no longer holds up the killer,
// even while the rest of its exit is still to run: otherwise a victim
// slow to finish exiting (closing its files, say) stalls every allocator
// that needs a second kill.
void victim_past_exit_mm_frees_the_killer(ktest *t)
{
    vm_test_space s;
    if (vm_space_begin_case(t, &s))
        return;
    unsigned long a = vm_mmap(nullptr, 0, 16 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
    KT_EXPECT(t, !(a & ~PAGE_MASK));
    child_ctl first = {}, second = {};
    first.exit_as_victim = true;
    second.addr = a;
    second.touched = 16;
    long pid1 = start_child(&first);
    if (pid1 > 0)
        wait_for_completion(&first.in_exit);
    long pid2 = start_child(&second);
    KT_EXPECT(t, pid1 > 0 && pid2 > 0);
    struct task_struct *p1 = pid1 > 0 ? child_tasks::task_of((int)pid1) : nullptr;
    struct task_struct *p2 = pid2 > 0 ? child_tasks::task_of((int)pid2) : nullptr;
    if (p1 && p2) {
        // The first child is past exit_mm, not yet a zombie.
        KT_EXPECT(t, !p1->mm && !p1->exit_state);
        KT_EXPECT(t, !tsk_is_oom_victim(p1));
        p2->signal->oom_flags |= OOM_FLAG_ORIGIN;
        char want[48];
        snprintf(want, sizeof(want), "Killed process %ld (", pid2);
        const char *log;
        {
            ktest_util::capture cap;
            out_of_memory(node_zonelist(0, GFP_KERNEL_CTX), GFP_KERNEL_CTX, 0, nullptr, false);
            log = cap.finish();
        }
        KT_EXPECT(t, strstr(log, want));
        KT_EXPECT(t, tsk_is_oom_victim(p2) || !p2->mm);
    }
    // The killed second child leaves on its own; release both anyway.
    complete(&first.release);
    complete(&second.release);
    if (pid1 > 0)
        reap_quiet(pid1);
    if (pid2 > 0)
        reap_quiet(pid2);
    if (p1)
        put_task_struct(p1);
    if (p2)
        put_task_struct(p2);
    vm_space_end(&s);
}
// A killed process of two threads: the leader goes first, the other
// thread gives the memory back, and a notifier on the space holds it in
// the middle of that teardown.
struct mt_ctl {
    struct completion ready, release, thread_up, thread_go, in_release, release_go;
    struct mmu_notifier mn;
    long tid;
    unsigned long addr;
};

void mt_release(struct mmu_notifier *mn, struct mm_struct *)
{
    mt_ctl *c = container_of(mn, mt_ctl, mn);
    complete(&c->in_release);
    wait_for_completion(&c->release_go);
}

const struct mmu_notifier_ops mt_ops = {mt_release, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

int mt_thread(void *arg)
{
    auto *c = static_cast<mt_ctl *>(arg);
    current->flags &= ~PF_KTHREAD;
    complete(&c->thread_up);
    // Deaf to the kill until the case lets it go: the last user of the
    // memory by design.
    wait_for_completion(&c->thread_go);
    do_exit(0);
}

int mt_leader(void *arg)
{
    auto *c = static_cast<mt_ctl *>(arg);
    // Still a kernel thread here, so that the new thread starts in mt_thread
    // rather than in a copy of user registers it never had.
    c->mn.ops = &mt_ops;
    if (mmu_notifier_register(&c->mn, current->mm) == 0)
        c->tid = kernel_thread(mt_thread, c, CLONE_VM | CLONE_THREAD | CLONE_SIGHAND);
    if (c->tid > 0)
        wait_for_completion(&c->thread_up);
    current->flags &= ~PF_KTHREAD;
    for (unsigned long i = 0; i < 16; i++)
        vm_write_user_byte(c->addr + i * PAGE_SIZE, 1);
    sync_mm_rss(current->mm);
    complete(&c->ready);
    wait_for_completion_killable(&c->release);
    do_exit(0);
}

// Every thread of a killed process keeps the killer waiting until the
// memory is back, not only the one the kill named: a leader that exits
// first leaves the teardown to another thread, and a scan in between
// would otherwise kill a second process for the same shortage.
void killed_threads_hold_the_killer_until_memory_is_back(ktest *t)
{
    vm_test_space s;
    if (vm_space_begin_case(t, &s))
        return;
    unsigned long a = vm_mmap(nullptr, 0, 16 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
    KT_EXPECT(t, !(a & ~PAGE_MASK));
    mt_ctl c = {};
    c.addr = a;
    init_completion(&c.ready);
    init_completion(&c.release);
    init_completion(&c.thread_up);
    init_completion(&c.thread_go);
    init_completion(&c.in_release);
    init_completion(&c.release_go);
    long pid = do_fork(SIGCHLD, (unsigned long)mt_leader, (unsigned long)&c, nullptr, nullptr);
    KT_EXPECT(t, pid > 0);
    if (pid <= 0) {
        vm_space_end(&s);
        return;
    }
    wait_for_completion(&c.ready);
    KT_EXPECT(t, c.tid > 0);
    child_ctl other = {};
    other.addr = a;
    other.touched = 16;
    long pid2 = start_child(&other);
    KT_EXPECT(t, pid2 > 0);
    struct task_struct *p = child_tasks::task_of((int)pid);
    struct task_struct *thr = c.tid > 0 ? child_tasks::task_of((int)c.tid) : nullptr;
    struct task_struct *q = pid2 > 0 ? child_tasks::task_of((int)pid2) : nullptr;
    if (p && thr && q) {
        p->signal->oom_flags |= OOM_FLAG_ORIGIN;
        char want[48];
        snprintf(want, sizeof(want), "Killed process %ld (", pid);
        const char *log;
        {
            ktest_util::capture cap;
            out_of_memory(node_zonelist(0, GFP_KERNEL_CTX), GFP_KERNEL_CTX, 0, nullptr, false);
            log = cap.finish();
        }
        KT_EXPECT(t, strstr(log, want));
        // The leader leaves; the thread then drops the last reference and
        // stops inside the teardown.
        unsigned long end = jiffies + 4 * HZ;
        while (!READ_ONCE(p->exit_state) && time_before(jiffies, end))
            schedule_timeout_uninterruptible(1);
        KT_EXPECT(t, p->exit_state);
        complete(&c.thread_go);
        wait_for_completion(&c.in_release);
        KT_EXPECT(t, !thr->mm);
        KT_EXPECT(t, tsk_is_oom_victim(thr));
        q->signal->oom_flags |= OOM_FLAG_ORIGIN;
        {
            ktest_util::capture cap;
            out_of_memory(node_zonelist(0, GFP_KERNEL_CTX), GFP_KERNEL_CTX, 0, nullptr, false);
            log = cap.finish();
        }
        KT_EXPECT(t, !mentions_kill(log));
        KT_EXPECT(t, !fatal_signal_pending(q));
    } else {
        complete(&c.release);
        complete(&c.thread_go);
    }
    complete(&c.release_go);
    int status;
    KT_EXPECT_EQ(t, child_tasks::reap((int)pid, &status), pid);
    complete(&other.release);
    if (pid2 > 0)
        reap_quiet(pid2);
    if (p)
        put_task_struct(p);
    if (thr)
        put_task_struct(thr);
    if (q)
        put_task_struct(q);
    vm_space_end(&s);
}

// The per-zone reports by their formats: one buddyinfo line per zone with
// present pages and eleven counts whose pages fit the zone; zoneinfo's
// blocks name the 32 counters in order; pagetypeinfo's fixed header.
void zone_reports_parse(ktest *t)
{
    int zones = 0;
    for (int i = 0; i < MAX_NR_ZONES; i++)
        if (NODE_DATA(0)->node_zones[i].present_pages)
            zones++;
    {
        text_buf b;
        KT_EXPECT_EQ(t, vmstat_report_show(&b.m, VMSTAT_REPORT_BUDDYINFO), 0);
        const char *p = b.str();
        int lines = 0;
        while (*p) {
            char name[16];
            int n = 0;
            KT_EXPECT(t, strncmp(p, "Node 0, zone ", 13) == 0);
            if (sscanf(p + 13, "%15s%n", name, &n) != 1)
                break;
            struct zone *zone = nullptr;
            for (int i = 0; i < MAX_NR_ZONES; i++)
                if (!strcmp(NODE_DATA(0)->node_zones[i].name, name))
                    zone = &NODE_DATA(0)->node_zones[i];
            KT_EXPECT(t, zone);
            const char *q = p + 13 + n;
            unsigned long pages = 0;
            int counts = 0;
            for (; counts < MAX_ORDER; counts++) {
                unsigned long v;
                int used;
                if (sscanf(q, "%lu%n", &v, &used) != 1)
                    break;
                pages += v << counts;
                q += used;
            }
            KT_EXPECT_EQ(t, counts, MAX_ORDER);
            if (zone)
                KT_EXPECT(t, pages <= zone->managed_pages);
            lines++;
            p = strchr(p, '\n');
            if (!p)
                break;
            p++;
        }
        KT_EXPECT_EQ(t, lines, zones);
    }
    {
        text_buf b;
        KT_EXPECT_EQ(t, vmstat_report_show(&b.m, VMSTAT_REPORT_ZONEINFO), 0);
        const char *s = b.str();
        KT_EXPECT(t, !strncmp(s, "Node 0, zone ", 13));
        KT_EXPECT(t, strstr(s, "\n  pages free     "));
        KT_EXPECT(t, strstr(s, "\n    nr_free_pages "));
        KT_EXPECT(t, strstr(s, "\n    nr_free_cma  "));
        KT_EXPECT(t, strstr(s, "\n        protection: ("));
        KT_EXPECT(t, strstr(s, ")\n  pagesets\n    cpu: 0\n              count: "));
        KT_EXPECT(t, strstr(s, "\n  vm stats threshold: "));
        KT_EXPECT(t, strstr(s, "\n  inactive_ratio:    "));
        // The counters come in their order.
        const char *a = strstr(s, "\n    nr_dirty "), *c = strstr(s, "\n    nr_writeback ");
        KT_EXPECT(t, a && c && a < c);
        KT_EXPECT(t, !seq_has_overflowed(&b.m));
    }
    {
        text_buf b;
        KT_EXPECT_EQ(t, vmstat_report_show(&b.m, VMSTAT_REPORT_PAGETYPEINFO), 0);
        const char *s = b.str();
        const char *head = "Page block order: 9\nPages per block:  512\n\n"
                           "Free pages count per migrate type at order       0      1 ";
        KT_EXPECT(t, !strncmp(s, head, strlen(head)));
        KT_EXPECT(t, strstr(s, "\nNode    0, zone   Normal, type      Movable "));
        KT_EXPECT(t, strstr(s, "\n\nNumber of blocks type "));
        KT_EXPECT(t, !seq_has_overflowed(&b.m));
    }
}

} // namespace

KTEST_SUITE(oom, KTEST_CASE(badness_formula_by_table), KTEST_CASE(pending_sigkill_takes_reserves),
            KTEST_CASE(kill_in_progress_stops_second_oom), KTEST_CASE(victim_past_exit_mm_frees_the_killer),
            KTEST_CASE(killed_threads_hold_the_killer_until_memory_is_back),
            KTEST_CASE(zone_reports_parse));

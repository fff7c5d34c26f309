// The out-of-memory killer.
//
// When the page allocator can neither reclaim nor compact its way to a
// page, or a user fault ends without memory, one process is chosen by a
// badness score that follows its memory use and is killed with a forced
// SIGKILL.  The victim carries the memory-die flag until it exits: it may
// then dig into the reserves, and every further scan stops while it holds
// the flag, so that one shortage never costs more than one process.
#include <climits>

#include <tovix/bug.h>
#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/freezer.h>
#include <tovix/gfp.h>
#include <tovix/init.h>
#include <tovix/jiffies.h>
#include <tovix/memcontrol.h>
#include <tovix/mm.h>
#include <tovix/mm_types.h>
#include <tovix/mmzone.h>
#include <tovix/notifier.h>
#include <tovix/oom.h>
#include <tovix/cpuset.h>
#include <tovix/panic.h>
#include <tovix/printk.h>
#include <tovix/ptrace.h>
#include <tovix/ratelimit.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/sched_task.h>
#include <tovix/signal.h>
#include <tovix/spinlock.h>
#include <tovix/swap.h>
#include <tovix/sysctl.h>
#include <tovix/uidgid.h>
#include <tovix/user_namespace.h>

extern "C" {
int sysctl_panic_on_oom;
int sysctl_oom_kill_allocating_task;
int sysctl_oom_dump_tasks = 1;
bool oom_killer_disabled;
}

namespace {

DEFINE_SPINLOCK(zone_scan_lock);
BLOCKING_NOTIFIER_HEAD(oom_notify_list);

// The init process and kernel threads are never chosen, nor, for a
// memory cgroup's killer, tasks outside the group.
bool oom_unkillable_task(struct task_struct *p, struct mem_cgroup *memcg = nullptr)
{
    if (p->tgid == 1 || (p->flags & PF_KTHREAD))
        return true;
    return memcg && !task_in_mem_cgroup(p, memcg);
}

volatile bitmap_word *zone_flag_word(struct zone *zone)
{
    return reinterpret_cast<volatile bitmap_word *>(&zone->flags);
}

unsigned long ptes_of(struct mm_struct *mm)
{
    long v = atomic_long_read(&mm->nr_ptes);
    return v < 0 ? 0 : (unsigned long)v;
}

unsigned long oom_totalpages(void)
{
    long swap = total_swap_pages;
    return totalram_pages + (swap > 0 ? (unsigned long)swap : 0);
}

// Whether the thread group leader asked its tracer to see its exit: such
// an exiting task may stop for the tracer and is scored like any other.
bool traced_for_exit(struct task_struct *p)
{
    struct task_struct *leader = p->group_leader;
    return (leader->ptrace & PTF_PTRACED) && (leader->ptrace & (PTRACE_O_TRACEEXIT << PTF_OPT_SHIFT));
}

void dump_tasks(struct mem_cgroup *memcg)
{
    pr_info("[ pid ]   uid  tgid total_vm      rss nr_ptes swapents oom_score_adj name\n");
    rcu_read_lock();
    struct task_struct *p;
    for_each_process(p)
    {
        if (oom_unkillable_task(p, memcg))
            continue;
        struct task_struct *task = find_lock_task_mm(p);
        if (!task)
            continue; // every thread has let go of its memory
        struct mm_struct *mm = task->mm;
        uid_t uid = from_kuid(&init_user_ns, rcu_dereference(task->real_cred)->uid);
        pr_info("[%5d] %5d %5d %8lu %8lu %7ld %8lu         %5hd %s\n", task->pid, uid, task->tgid, mm->total_vm,
                get_mm_rss(mm), atomic_long_read(&mm->nr_ptes), get_mm_counter(mm, MM_SWAPENTS),
                task->signal->oom_score_adj, task->comm);
        task_unlock(task);
    }
    rcu_read_unlock();
}

void dump_header(struct task_struct *p, gfp_t gfp_mask, int order, struct mem_cgroup *memcg, const nodemask_t *)
{
    task_lock(current);
    pr_warn("%s invoked oom-killer: gfp_mask=0x%x, order=%d, oom_score_adj=%hd\n", current->comm,
            (unsigned int)gfp_mask, order, current->signal->oom_score_adj);
    cpuset_print_task_mems_allowed(current);
    task_unlock(current);
    dump_stack();
    if (memcg)
        mem_cgroup_print_oom_info(memcg, p);
    else
        show_mem(1);
    if (sysctl_oom_dump_tasks)
        dump_tasks(memcg);
}

void send_kill(struct task_struct *p)
{
    do_send_sig_info(SIGKILL, SIGINFO_FORCED, p, true);
}

} // namespace

extern "C" {

void check_panic_on_oom(enum oom_constraint constraint, gfp_t gfp_mask, int order, const nodemask_t *nodemask)
{
    if (sysctl_panic_on_oom == 2 || (sysctl_panic_on_oom == 1 && constraint == CONSTRAINT_NONE)) {
        dump_header(nullptr, gfp_mask, order, nullptr, nodemask);
        panic("Out of memory: %s panic_on_oom is enabled\n",
              sysctl_panic_on_oom == 2 ? "compulsory" : "system-wide");
    }
}

void mark_tsk_oom_victim(struct task_struct *tsk)
{
    set_tsk_thread_flag(tsk, TIF_MEMDIE);
}

bool tsk_is_oom_victim(struct task_struct *tsk)
{
    return test_tsk_thread_flag(tsk, TIF_MEMDIE);
}

// Counts victims that have given their memory back.  It moves before the
// flag goes, so a scan that finds no flagged victim also finds the count
// moved past any reading taken before the victim's pages were freed.
atomic_t oom_releases = ATOMIC_INIT(0);

void exit_oom_victim(struct task_struct *tsk)
{
    if (!test_tsk_thread_flag(tsk, TIF_MEMDIE))
        return;
    atomic_inc(&oom_releases);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    clear_tsk_thread_flag(tsk, TIF_MEMDIE);
}

unsigned int oom_release_generation(void)
{
    unsigned int gen = (unsigned int)atomic_read(&oom_releases);
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    return gen;
}

struct task_struct *find_lock_task_mm(struct task_struct *p)
{
    struct task_struct *t;
    rcu_read_lock();
    for_each_thread(p->signal, t)
    {
        task_lock(t);
        if (likely(t->mm)) {
            rcu_read_unlock();
            return t;
        }
        task_unlock(t);
    }
    rcu_read_unlock();
    return nullptr;
}

unsigned long oom_badness_points(unsigned long rss, unsigned long swapents, unsigned long ptes, bool admin,
                                 int adj, unsigned long totalpages)
{
    if (adj <= OOM_SCORE_ADJ_MIN)
        return 0;
    long long points = (long long)rss + (long long)ptes + (long long)swapents;
    if (admin)
        points -= points * 3 / 100;
    // A negative adjustment may take the sum below zero: it is kept
    // signed so that a small task with -999 does not wrap to the top.
    points += (long long)adj * (long long)(totalpages / 1000);
    return points > 0 ? (unsigned long)points : 1;
}

unsigned long oom_badness(struct task_struct *p, struct mem_cgroup *memcg, const nodemask_t *,
                          unsigned long totalpages)
{
    if (oom_unkillable_task(p, memcg))
        return 0;
    struct task_struct *t = find_lock_task_mm(p);
    if (!t)
        return 0;
    int adj = t->signal->oom_score_adj;
    if (adj == OOM_SCORE_ADJ_MIN) {
        task_unlock(t);
        return 0;
    }
    struct mm_struct *mm = t->mm;
    unsigned long rss = get_mm_rss(mm), swapents = get_mm_counter(mm, MM_SWAPENTS), ptes = ptes_of(mm);
    task_unlock(t);
    bool admin = has_capability_noaudit(p, CAP_SYS_ADMIN);
    return oom_badness_points(rss, swapents, ptes, admin, adj, totalpages);
}

enum oom_scan_t oom_scan_process_thread(struct task_struct *task, unsigned long, const nodemask_t *,
                                        bool force_kill)
{
    if (task->exit_state)
        return OOM_SCAN_CONTINUE;
    if (oom_unkillable_task(task))
        return OOM_SCAN_CONTINUE;
    if (tsk_is_oom_victim(task)) {
        // A frozen victim cannot exit and give its memory back.
        if (unlikely(frozen(task)))
            __thaw_task(task);
        if (!force_kill)
            return OOM_SCAN_ABORT;
    }
    if (!task->mm)
        return OOM_SCAN_CONTINUE;
    if (task->signal->oom_flags & OOM_FLAG_ORIGIN)
        return OOM_SCAN_SELECT;
    if ((task->flags & PF_EXITING) && !force_kill) {
        if (!traced_for_exit(task))
            return OOM_SCAN_ABORT;
    }
    return OOM_SCAN_OK;
}

void oom_kill_process(struct task_struct *p, gfp_t gfp_mask, int order, unsigned int points,
                      unsigned long totalpages, struct mem_cgroup *memcg, nodemask_t *nodemask,
                      const char *message)
{
    static DEFINE_RATELIMIT_STATE(oom_rs, 5 * HZ, 10);

    // An exiting process frees its memory soon: let it use the reserves.
    if (p->flags & PF_EXITING) {
        mark_tsk_oom_victim(p);
        put_task_struct(p);
        return;
    }
    if (__ratelimit(&oom_rs))
        dump_header(p, gfp_mask, order, memcg, nodemask);

    task_lock(p);
    pr_err("%s: Kill process %d (%s) score %d or sacrifice child\n", message, p->pid, p->comm, (int)points);
    task_unlock(p);

    // A child with memory of its own that scores higher goes instead:
    // killing it loses less work than killing its parent.
    struct task_struct *victim = p;
    unsigned long victim_points = 0;
    read_lock(&tasklist_lock);
    struct task_struct *t;
    for_each_thread(p->signal, t)
    {
        struct task_struct *child;
        list_for_each_entry(child, &t->children, sibling)
        {
            if (child->mm == p->mm)
                continue;
            unsigned long child_points = oom_badness(child, memcg, nodemask, totalpages);
            if (child_points > victim_points) {
                put_task_struct(victim);
                victim = child;
                victim_points = child_points;
                get_task_struct(victim);
            }
        }
    }
    read_unlock(&tasklist_lock);

    p = find_lock_task_mm(victim);
    if (!p) {
        put_task_struct(victim);
        return;
    }
    if (p != victim) {
        get_task_struct(p);
        put_task_struct(victim);
        victim = p;
    }
    struct mm_struct *mm = victim->mm;
    pr_err("Killed process %d (%s) total-vm:%lukB, anon-rss:%lukB, file-rss:%lukB\n", victim->pid, victim->comm,
           mm->total_vm * (PAGE_SIZE / 1024), get_mm_counter(mm, MM_ANONPAGES) * (PAGE_SIZE / 1024),
           get_mm_counter(mm, MM_FILEPAGES) * (PAGE_SIZE / 1024));
    task_unlock(victim);

    // Other processes on the same memory would keep it alive: they go too,
    // unless they may never be killed.
    rcu_read_lock();
    for_each_process(p)
    {
        if (p->mm != mm || same_thread_group(p, victim) || (p->flags & PF_KTHREAD) ||
            p->signal->oom_score_adj == OOM_SCORE_ADJ_MIN)
            continue;
        task_lock(p);
        pr_err("Kill process %d (%s) sharing same memory\n", p->pid, p->comm);
        task_unlock(p);
        send_kill(p);
    }
    rcu_read_unlock();

    // Every thread of the victim that still uses the memory carries the
    // flag, each until it has let go of it (exit_mm): the one that drops
    // the last reference frees the memory, and that need not be the thread
    // the kill named.  A leader that left first would otherwise leave the
    // teardown unguarded, and a scan in between would kill a second
    // process for the same shortage.  Under the task lock, so that a
    // thread already past exit_mm is not marked again.
    rcu_read_lock();
    for_each_thread(victim->signal, t)
    {
        task_lock(t);
        if (t->mm)
            mark_tsk_oom_victim(t);
        task_unlock(t);
    }
    rcu_read_unlock();
    send_kill(victim);
    put_task_struct(victim);
}

bool try_set_zonelist_oom(struct zonelist *zonelist, gfp_t gfp_mask)
{
    struct zoneref *z;
    struct zone *zone;
    bool ret = true;
    spin_lock(&zone_scan_lock);
    for_each_zone_zonelist(zone, z, zonelist, gfp_zone(gfp_mask))
    {
        if (test_bit(ZONE_OOM_LOCKED, zone_flag_word(zone))) {
            ret = false;
            goto out;
        }
    }
    for_each_zone_zonelist(zone, z, zonelist, gfp_zone(gfp_mask)) set_bit(ZONE_OOM_LOCKED, zone_flag_word(zone));
out:
    spin_unlock(&zone_scan_lock);
    return ret;
}

void clear_zonelist_oom(struct zonelist *zonelist, gfp_t gfp_mask)
{
    struct zoneref *z;
    struct zone *zone;
    spin_lock(&zone_scan_lock);
    for_each_zone_zonelist(zone, z, zonelist, gfp_zone(gfp_mask)) clear_bit(ZONE_OOM_LOCKED, zone_flag_word(zone));
    spin_unlock(&zone_scan_lock);
}

int register_oom_notifier(struct notifier_block *nb)
{
    return blocking_notifier_chain_register(&oom_notify_list, nb);
}

int unregister_oom_notifier(struct notifier_block *nb)
{
    return blocking_notifier_chain_unregister(&oom_notify_list, nb);
}

void out_of_memory(struct zonelist *zonelist, gfp_t gfp_mask, int order, nodemask_t *nodemask, bool force_kill)
{
    out_of_memory_since(oom_release_generation(), zonelist, gfp_mask, order, nodemask, force_kill);
}

void out_of_memory_since(unsigned int release_gen, struct zonelist *, gfp_t gfp_mask, int order,
                         nodemask_t *nodemask, bool force_kill)
{
    unsigned long freed = 0;
    blocking_notifier_call_chain(&oom_notify_list, 0, &freed);
    if (freed > 0)
        return; // a notifier gave memory back

    // A task on its way out frees its memory soon: it gets the reserves,
    // nobody is killed.
    if (fatal_signal_pending(current) || (current->flags & PF_EXITING)) {
        mark_tsk_oom_victim(current);
        return;
    }

    unsigned long totalpages = oom_totalpages();
    check_panic_on_oom(CONSTRAINT_NONE, gfp_mask, order, nodemask);

    if (sysctl_oom_kill_allocating_task && current->mm && !oom_unkillable_task(current) &&
        current->signal->oom_score_adj != OOM_SCORE_ADJ_MIN) {
        get_task_struct(current);
        oom_kill_process(current, gfp_mask, order, 0, totalpages, nullptr, nodemask,
                         "Out of memory (oom_kill_allocating_task)");
        return;
    }

    struct task_struct *chosen = nullptr;
    unsigned long chosen_points = 0;
    struct task_struct *g, *p;
    rcu_read_lock();
    for_each_process(g)
    {
        for_each_thread(g->signal, p)
        {
            unsigned long points;
            switch (oom_scan_process_thread(p, totalpages, nodemask, force_kill)) {
            case OOM_SCAN_SELECT:
                chosen = p;
                chosen_points = ULONG_MAX;
                continue;
            case OOM_SCAN_CONTINUE:
                continue;
            case OOM_SCAN_ABORT:
                rcu_read_unlock();
                return; // a victim is already on its way out
            case OOM_SCAN_OK:
                break;
            }
            points = oom_badness(p, nullptr, nodemask, totalpages);
            if (!points || points < chosen_points)
                continue;
            // At equal scores a thread-group leader stays: it names the
            // process in the report.
            if (points == chosen_points && chosen && thread_group_leader(chosen))
                continue;
            chosen = p;
            chosen_points = points;
        }
    }
    if (chosen)
        get_task_struct(chosen);
    rcu_read_unlock();

    // A victim that finished giving its memory back after the caller last
    // looked at the free lists left no flag for the scan to stop at: the
    // caller retries instead, and nobody else dies for that shortage.
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    if ((unsigned int)atomic_read(&oom_releases) != release_gen) {
        if (chosen)
            put_task_struct(chosen);
        return;
    }

    if (!chosen) {
        dump_header(nullptr, gfp_mask, order, nullptr, nodemask);
        panic("Out of memory and no killable processes...\n");
    }
    // A task chosen outright has no score of its own: it reports the top.
    unsigned int score = chosen_points == ULONG_MAX
                             ? 1000
                             : (unsigned int)((unsigned long long)chosen_points * 1000 / totalpages);
    oom_kill_process(chosen, gfp_mask, order, score, totalpages, nullptr, nodemask, "Out of memory");
    // Let the victim run and give its memory back.
    schedule_timeout_killable(1);
}

void pagefault_out_of_memory(void)
{
    if (mem_cgroup_oom_synchronize(true))
        return;
    struct zonelist *zonelist = node_zonelist(numa_node_id(), GFP_KERNEL_CTX);
    if (try_set_zonelist_oom(zonelist, GFP_KERNEL_CTX)) {
        out_of_memory(nullptr, 0, 0, nullptr, false);
        clear_zonelist_oom(zonelist, GFP_KERNEL_CTX);
    }
    // Otherwise somebody else is killing: the fault is retried.
}

} // extern "C"

namespace {

int two = 2;
int zero = 0;

struct ctl_table oom_vm_table[] = {
    {.procname = "panic_on_oom", .data = &sysctl_panic_on_oom, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero, .extra2 = &two},
    {.procname = "oom_kill_allocating_task", .data = &sysctl_oom_kill_allocating_task, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = proc_dointvec},
    {.procname = "oom_dump_tasks", .data = &sysctl_oom_dump_tasks, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {},
};

int __init oom_sysctl_init()
{
    register_sysctl("vm", oom_vm_table);
    return 0;
}

} // namespace

device_initcall(oom_sysctl_init);

// Cross-CPU call latency, run in the kernel by "ktest=bench_smp" on four
// CPUs under -icount shift=0 (the vCPUs then take turns, and the counter
// counts guest instructions on every one of them alike).
//
// The figure is a waited smp_call_function_single of an empty function to
// CPU 1: the queueing, the IPI, the target's interrupt path and drain, and
// the requester's spin until the lock bit drops.  Its floor is the same
// call to the caller's own CPU, which runs the function in place.  The
// budget (tools/bench-table.py) adds the local APIC timer's interrupt-path
// figure to a multiple of the floor, since the remote call takes one
// interrupt on the target.
//
// The target is kept busy by a thread of its own spinning with PAUSE, as
// the interrupt-path figure's CPU is busy in its loop: the IPI then meets
// a running CPU, not one asleep in the idle loop, and under -icount the
// vCPUs hand each other the turn at every PAUSE.
//
// Reclaim of mapped pages by the background thread: a clean file mapped
// and read page by page, then free memory taken down to the low watermark
// (raised, so that a run reclaims about 1,000 pages) by allocations held
// until the thread wakes.  The figure is the thread's run time per page it
// reclaimed (in counter ticks) while a kernel thread on CPU 1 runs the
// mapping's address space, so that every flush of an entry reaches CPU 1;
// the floor is the same with the address space running nowhere.  The
// thread is kept on CPU 2, away from both.
//
// Nothing here passes or fails on the numbers; with one CPU there is no
// figure (and the table says so).
#include <tovix/cpumask.h>
#include <tovix/gfp.h>
#include <tovix/kthread.h>
#include <tovix/math64.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/mmu_context.h>
#include <tovix/mmzone.h>
#include <tovix/sched.h>
#include <tovix/uaccess.h>
#include <tovix/vmscan.h>
#include <tovix/vmstat.h>
#include <tovix/x86/tsc.h>
#include <uapi/tovix/mman.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/smp.h>
#include <tovix/x86/processor.h>

#include "bench_profile.h"
#include "../mm/internal.h"
#include "../tests/kernel/mm/pagecache_fixture.h"
#include "../tests/kernel/mm/vm_fixture.h"

namespace {

constexpr unsigned int ROUNDS = 2048;

void empty_fn(void *) { __asm__ __volatile__("" ::: "memory"); }

bool busy_stop, busy_running;

int busy_target(void *)
{
    __atomic_store_n(&busy_running, true, __ATOMIC_SEQ_CST);
    while (!__atomic_load_n(&busy_stop, __ATOMIC_SEQ_CST))
        cpu_relax();
    return 0;
}

unsigned long call_cost(int cpu, const char *key)
{
    for (unsigned int i = 0; i < 64; i++)
        smp_call_function_single(cpu, empty_fn, nullptr, 1);
    bool profiled = bench_profiling(key);
    if (profiled) {
        pr_info("bench-profile: %s %u operations\n", key, ROUNDS);
        bench_profile_begin();
    }
    u64 start = rdtsc();
    for (unsigned int i = 0; i < ROUNDS; i++)
        smp_call_function_single(cpu, empty_fn, nullptr, 1);
    u64 ticks = rdtsc() - start;
    if (profiled)
        bench_profile_end();
    return (unsigned long)ticks / ROUNDS;
}

void ipi_round_trip(ktest *t)
{
    (void)t;
    if (!cpu_online(1))
        return;
    // From CPU 0 to CPU 1: the caller must not be CPU 1 itself.
    preempt_disable();
    int self = raw_smp_processor_id();
    preempt_enable();
    int target = self == 1 ? 0 : 1;
    busy_stop = busy_running = false;
    struct task_struct *busy = kthread_create(busy_target, nullptr, "bench_busy/%d", target);
    if (IS_ERR(busy))
        return;
    kthread_bind(busy, (unsigned)target);
    wake_up_process(busy);
    while (!__atomic_load_n(&busy_running, __ATOMIC_SEQ_CST))
        cpu_relax();
    unsigned long floor = call_cost(self, "ipi_floor");
    unsigned long ticks = call_cost(target, "ipi_round_trip");
    __atomic_store_n(&busy_stop, true, __ATOMIC_SEQ_CST);
    unsigned long hundredths = floor ? ticks * 100 / floor : 0;
    pr_info("bench: %-32s %6lu per op, floor %lu, ratio %lu.%02lu\n", "IPI round trip (call, wait)", ticks, floor,
            hundredths / 100, hundredths % 100);
    pr_info("bench-data: %s %lu %lu\n", "ipi_round_trip", ticks, floor);
}

// ---- reclaim of mapped pages by the background thread

constexpr unsigned long MAPPED_PAGES = 4096;
// min_free_kbytes for the runs: the high watermark lies about 1,000 pages
// above the low one.
constexpr int RECLAIM_MIN_FREE_KBYTES = 3200;

struct space_user {
    struct mm_struct *mm;
    unsigned long addr; // a page it reads, outside the reclaimed file
    bool stop, running;
};

// Runs the address space on its CPU: reads one of its pages, with PAUSE
// (which under emulation hands the turn to the other CPUs).
int run_space(void *arg)
{
    auto *u = (space_user *)arg;
    use_mm(u->mm);
    __atomic_store_n(&u->running, true, __ATOMIC_SEQ_CST);
    while (!__atomic_load_n(&u->stop, __ATOMIC_SEQ_CST)) {
        unsigned char c;
        (void)copy_from_user(&c, (const void *)u->addr, 1);
        cpu_relax();
    }
    unuse_mm(u->mm);
    return 0;
}

unsigned long kswapd_steals()
{
    static unsigned long ev[NR_VM_EVENT_ITEMS];
    all_vm_events(ev);
    unsigned long sum = 0;
    for (int i = 0; i < 4; i++)
        sum += ev[PGSTEAL_KSWAPD_DMA + i];
    return sum;
}

bool kswapd_asleep(pg_data_t *pgdat)
{
    struct task_struct *k = pgdat->kswapd;
    return k && waitqueue_active(&pgdat->kswapd_wait) && READ_ONCE(k->state) == TASK_INTERRUPTIBLE;
}

bool wait_kswapd_asleep(pg_data_t *pgdat)
{
    for (int i = 0; i < 4000 && !kswapd_asleep(pgdat); i++)
        schedule_timeout_uninterruptible(1);
    return kswapd_asleep(pgdat);
}

// One run: the thread's ticks per page reclaimed, 0 when something failed;
// with `remote`, the address space runs on CPU 1 meanwhile.
unsigned long reclaim_run(ktest *t, bool remote, unsigned long *reclaimed)
{
    pg_data_t *pgdat = NODE_DATA(0);
    struct task_struct *kswapd = pgdat->kswapd;
    vm_test_space s;
    if (!kswapd || vm_space_begin_case(t, &s))
        return 0;
    unsigned long ticks = 0;
    pc_file *f = pc_file_new(t, 0, (loff_t)MAPPED_PAGES * PAGE_SIZE);
    unsigned long addr = f ? vm_mmap(&f->file, 0, MAPPED_PAGES * PAGE_SIZE, PROT_READ, MAP_SHARED, 0) : -ENOMEM;
    unsigned long other = vm_map_anon(0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_POPULATE);
    space_user user = {s.mm, other, false, false};
    struct task_struct *runner = nullptr;
    bool ok = f && !IS_ERR_VALUE(addr) && !IS_ERR_VALUE(other);
    for (unsigned long i = 0; ok && i < MAPPED_PAGES; i++)
        ok = vm_read_user_byte(addr + i * PAGE_SIZE) == pc_byte(i, 0);
    KT_EXPECT(t, ok);
    if (ok && remote) {
        runner = kthread_create(run_space, &user, "bench_space/1");
        ok = !IS_ERR(runner);
        if (ok) {
            kthread_bind(runner, 1);
            wake_up_process(runner);
            while (!__atomic_load_n(&user.running, __ATOMIC_SEQ_CST))
                cpu_relax();
        }
    }
    // The space runs on CPU 1 or nowhere: this thread only waits.
    unuse_mm(s.mm);
    LIST_HEAD(held);
    if (ok && wait_kswapd_asleep(pgdat)) {
        const char *key = remote ? "reclaim_mapped" : "reclaim_alone";
        bool profiled = bench_profiling(key);
        u64 ran = kswapd->se.sum_exec_runtime;
        unsigned long steals = kswapd_steals(), runs = kswapd_runs;
        // The trace holds every CPU's instructions, the allocations and
        // waits here too; the thread's own are its functions' lines.
        if (profiled)
            bench_profile_begin();
        // Without reclaiming: only the thread frees pages for these.
        for (unsigned long i = 0; i < (1ul << 20) && kswapd_runs == runs; i++) {
            struct page *page = alloc_page(GFP_NOWAIT_CTX | GFP_QUIET);
            if (!page) {
                schedule_timeout_uninterruptible(1);
                continue;
            }
            list_add(&page->lru, &held);
        }
        for (int i = 0; i < 4000 && !(kswapd_asleep(pgdat) && pgdat_balanced(pgdat, 0, pgdat->nr_zones - 1));
             i++)
            schedule_timeout_uninterruptible(1);
        *reclaimed = kswapd_steals() - steals;
        if (profiled) {
            bench_profile_end();
            pr_info("bench-profile: %s %lu operations\n", key, *reclaimed);
        }
        u64 ns = kswapd->se.sum_exec_runtime - ran;
        KT_EXPECT(t, *reclaimed > 0);
        // Run time is in nanoseconds; the counter ticks at tsc_khz.
        if (*reclaimed)
            {
            u64 n = ns * tsc_khz;
            do_div(n, 1000000u);
            do_div(n, (u32)*reclaimed);
            ticks = (unsigned long)n;
        }
    }
    while (!list_empty(&held)) {
        struct page *page = list_entry(held.next, struct page, lru);
        list_del(&page->lru);
        __free_page(page);
    }
    if (runner && !IS_ERR(runner)) {
        __atomic_store_n(&user.stop, true, __ATOMIC_SEQ_CST);
        kthread_stop(runner);
    }
    use_mm(s.mm);
    vm_space_end(&s);
    if (f)
        pc_file_free(f);
    return ticks;
}

void reclaim_mapped(ktest *t)
{
    pg_data_t *pgdat = NODE_DATA(0);
    if (!cpu_online(2) || !pgdat->kswapd)
        return;
    int old_min = min_free_kbytes;
    min_free_kbytes_update(RECLAIM_MIN_FREE_KBYTES);
    set_cpus_allowed_ptr(pgdat->kswapd, cpumask_of(2));
    set_cpus_allowed_ptr(current, cpumask_of(0));
    unsigned long local_pages = 0, remote_pages = 0;
    unsigned long floor = reclaim_run(t, false, &local_pages);
    unsigned long ticks = reclaim_run(t, true, &remote_pages);
    set_cpus_allowed_ptr(pgdat->kswapd, cpu_online_mask);
    set_cpus_allowed_ptr(current, cpu_online_mask);
    min_free_kbytes_update(old_min);
    pr_info("bench: reclaim by kswapd: %lu pages alone, %lu with the space on CPU 1\n", local_pages, remote_pages);
    unsigned long hundredths = floor ? ticks * 100 / floor : 0;
    pr_info("bench: %-32s %6lu per op, floor %lu, ratio %lu.%02lu\n", "reclaim of mapped pages, space on CPU 1",
            ticks, floor, hundredths / 100, hundredths % 100);
    pr_info("bench-data: %s %lu %lu\n", "reclaim_mapped", ticks, floor);
}

} // namespace

KTEST_SUITE(bench_smp, KTEST_CASE(ipi_round_trip), KTEST_CASE(reclaim_mapped));

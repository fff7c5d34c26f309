// TLB flushing.  The emulator keeps translations cached, as hardware does,
// so a page table entry changed behind the TLB's back may still read
// through the old frame: each flush is shown to end that.  Like hardware,
// it may also drop a cached translation whenever it likes (an interrupt's
// code evicts it, say), so only the flush's side is a guarantee: the stale
// state is made with interrupts off and tried again when it did not take,
// and a flush that must not happen is shown by a translation that survives
// it at least once.  Also the lazy rule of a flush request, and the
// cross-CPU call forms as the caller's own CPU sees them.
#include <tovix/cpumask.h>
#include <tovix/irqflags.h>
#include <tovix/ktest.h>
#include <tovix/mm_types.h>
#include <tovix/preempt.h>
#include <tovix/smp.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/tlbflush.h>

#include "x86_tables.h"

namespace {

__aligned(PAGE_SIZE) u8 frames[2][PAGE_SIZE];

const enum fixed_addresses kSlot = FIX_TEXT_POKE0;

u8 read_slot() { return *(volatile u8 *)fix_to_virt(kSlot); }

// The slot shows frame 0 through the TLB while its entry names frame 1.
// The caller keeps interrupts off in the processor until it has used it.
bool make_stale_once()
{
    frames[0][0] = 'A';
    frames[1][0] = 'B';
    set_fixmap(kSlot, __pa(frames[0]));
    if (read_slot() != 'A')
        return false;
    set_pte(ktest_kernel_pte(fix_to_virt(kSlot)), pfn_pte(__pa(frames[1]) >> PAGE_SHIFT, PAGE_KERNEL));
    return read_slot() == 'A';
}

// Tries often enough that an emulator which caches at all gets there.
constexpr int kTries = 100;

bool make_stale()
{
    for (int i = 0; i < kTries; i++) {
        unsigned long flags = hard_local_irq_save();
        bool stale = make_stale_once();
        hard_local_irq_restore(flags);
        if (stale)
            return true;
    }
    return false;
}

// flush_tlb_func as a CPU that uses init_mm runs it, with interrupts off
// as in the flush interrupt: a switch in the middle would make the CPU's
// state another space's, which the call would then skip, and the restore
// below would put back a state that is no longer true.
void request(unsigned long start, unsigned long end)
{
    unsigned long flags = hard_local_irq_save();
    struct tlb_state *ts = this_cpu_ptr(&cpu_tlbstate);
    struct tlb_state saved = *ts;
    ts->active_mm = &init_mm;
    ts->state = TLBSTATE_OK;
    struct flush_tlb_info info = {&init_mm, start, end};
    flush_tlb_func(&info);
    *ts = saved;
    hard_local_irq_restore(flags);
}

void flush_one() { __flush_tlb_one(fix_to_virt(kSlot)); }
void flush_cr3() { __flush_tlb(); }
void flush_all_local() { __flush_tlb_all(); }
void flush_all() { flush_tlb_all(); }
void flush_kernel_range() { flush_tlb_kernel_range(fix_to_virt(kSlot), fix_to_virt(kSlot) + PAGE_SIZE); }
void request_page() { request(fix_to_virt(kSlot), 0); }
void request_range() { request(fix_to_virt(kSlot) - PAGE_SIZE, fix_to_virt(kSlot) + PAGE_SIZE); }
void request_all() { request(0, TLB_FLUSH_ALL); }

void flushes_end_stale_translations(ktest *t)
{
    if (!ktest_kernel_tables(t))
        return;
    static const struct {
        const char *name;
        void (*flush)();
    } cases[] = {
        {"__flush_tlb_one", flush_one},
        {"__flush_tlb", flush_cr3},
        {"__flush_tlb_all", flush_all_local},
        {"flush_tlb_all", flush_all},
        {"flush_tlb_kernel_range", flush_kernel_range},
        {"request for one page", request_page},
        {"request for a range", request_range},
        {"request for everything", request_all},
    };
    for (const auto &c : cases) {
        // Without a stale translation the flush below shows nothing: the
        // emulator would have to drop it at every one of the tries.
        // On one CPU from the stale entry to the read: another CPU's
        // entries are not this case's.
        preempt_disable();
        bool stale = make_stale();
        c.flush();
        bool fresh = read_slot() == 'B';
        preempt_enable();
        if (!stale)
            ktest_fail(t, __FILE__, __LINE__, "%s: no stale translation to flush", c.name);
        if (!fresh)
            ktest_fail(t, __FILE__, __LINE__, "%s: the old frame still shows", c.name);
    }
    // A request for another address space flushes nothing here: a flush
    // would end the stale translation every time, the emulator only now
    // and then.  Each request is counted all the same.
    struct flush_tlb_info other = {nullptr, fix_to_virt(kSlot), 0};
    struct tlb_state *ts = this_cpu_ptr(&cpu_tlbstate);
    int survived = 0, requests = 0, counted = 0;
    for (int i = 0; i < kTries && !survived; i++) {
        unsigned long flags = hard_local_irq_save();
        if (make_stale_once()) {
            struct tlb_state saved = *ts;
            ts->active_mm = &init_mm;
            ts->state = TLBSTATE_OK;
            unsigned int count = this_cpu_read(irq_tlb_count);
            flush_tlb_func(&other);
            counted += (int)(this_cpu_read(irq_tlb_count) - count);
            *ts = saved;
            requests++;
            survived += read_slot() == 'A';
        }
        hard_local_irq_restore(flags);
    }
    KT_EXPECT(t, requests > 0);
    KT_EXPECT_EQ(t, counted, requests);
    KT_EXPECT(t, survived);
    clear_fixmap(kSlot);
}

// A CPU that only borrows the address space leaves it instead of flushing:
// it drops out of the mask and goes back to swapper_pg_dir.
void lazy_cpu_leaves(ktest *t)
{
    if (!ktest_kernel_tables(t))
        return;
    static struct mm_struct borrowed;
    int cpu = raw_smp_processor_id();
    cpumask_set_cpu(cpu, mm_cpumask(&borrowed));

    struct tlb_state *ts = this_cpu_ptr(&cpu_tlbstate);
    struct tlb_state saved = *ts;
    unsigned long saved_cr3 = read_cr3();
    ts->active_mm = &borrowed;
    ts->state = TLBSTATE_LAZY;
    // Any directory that maps the kernel will do as the borrowed one.
    write_cr3(__pa(initial_page_table));

    struct flush_tlb_info info = {&borrowed, 0, TLB_FLUSH_ALL};
    flush_tlb_func(&info);
    unsigned long cr3 = read_cr3();
    bool in_mask = cpumask_test_cpu(cpu, mm_cpumask(&borrowed));

    // A CPU in use flushes and stays.
    cpumask_set_cpu(cpu, mm_cpumask(&borrowed));
    ts->state = TLBSTATE_OK;
    write_cr3(__pa(initial_page_table));
    flush_tlb_func(&info);
    unsigned long cr3_in_use = read_cr3();
    bool in_mask_in_use = cpumask_test_cpu(cpu, mm_cpumask(&borrowed));

    *ts = saved;
    write_cr3(saved_cr3);
    KT_EXPECT_EQ(t, cr3, __pa(swapper_pg_dir));
    KT_EXPECT(t, !in_mask);
    KT_EXPECT_EQ(t, cr3_in_use, __pa(initial_page_table));
    KT_EXPECT(t, in_mask_in_use);
}

// What the calls did on the caller's CPU (the remote runs are counted apart,
// since they run concurrently).
int calls;
int remote_calls;
int caller;
bool stalled_inside;
int depth_inside;

void probe(void *info)
{
    __atomic_fetch_add((int *)info, 1, __ATOMIC_SEQ_CST);
    if (raw_smp_processor_id() != caller) {
        __atomic_fetch_add(&remote_calls, 1, __ATOMIC_SEQ_CST);
        return;
    }
    calls++;
    stalled_inside = irqs_disabled();
    depth_inside = preempt_count();
}

void calls_on_this_cpu(ktest *t)
{
    int arg = 0;
    int depth = preempt_count();
    preempt_disable();
    caller = raw_smp_processor_id();
    preempt_enable();
    int others = (int)num_online_cpus() - 1;
    calls = remote_calls = 0;
    KT_EXPECT_EQ(t, on_each_cpu(probe, &arg, 1), 0);
    KT_EXPECT_EQ(t, calls, 1);
    KT_EXPECT_EQ(t, remote_calls, others);
    KT_EXPECT_EQ(t, arg, 1 + others);
    KT_EXPECT(t, stalled_inside);
    KT_EXPECT(t, depth_inside > depth);
    KT_EXPECT_EQ(t, preempt_count(), depth);

    struct cpumask mask;
    cpumask_clear(&mask);
    on_each_cpu_mask(&mask, probe, &arg, true);
    KT_EXPECT_EQ(t, calls, 1);
    KT_EXPECT_EQ(t, remote_calls, others);
    // A CPU that is not online is no target.
    for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
        if (!cpu_online(cpu))
            cpumask_set_cpu(cpu, &mask);
    on_each_cpu_mask(&mask, probe, &arg, true);
    KT_EXPECT_EQ(t, calls, 1);
    KT_EXPECT_EQ(t, remote_calls, others);
    cpumask_set_cpu((unsigned)caller, &mask);
    on_each_cpu_mask(&mask, probe, &arg, true);
    KT_EXPECT_EQ(t, calls, 2);
    KT_EXPECT_EQ(t, remote_calls, others);
    KT_EXPECT(t, stalled_inside);
    KT_EXPECT_EQ(t, preempt_count(), depth);
}

void cpu_ids_from_possible_cpus(ktest *t)
{
    struct cpumask saved;
    cpumask_copy(&saved, cpu_possible_mask);
    unsigned int saved_ids = nr_cpu_ids;
    static const struct {
        unsigned int cpus[3];
        unsigned int n;
        unsigned int ids;
    } cases[] = {
        {{0}, 1, 1},
        {{0, 2}, 2, 3},
        {{0, 1, 7}, 3, 8},
    };
    for (const auto &c : cases) {
        cpumask_clear(&__cpu_possible_mask);
        for (unsigned int i = 0; i < c.n; i++)
            set_cpu_possible(c.cpus[i], true);
        setup_nr_cpu_ids();
        KT_EXPECT_EQ(t, nr_cpu_ids, c.ids);
    }
    cpumask_copy(&__cpu_possible_mask, &saved);
    nr_cpu_ids = saved_ids;
}

} // namespace

KTEST_SUITE(tlb, KTEST_CASE(flushes_end_stale_translations), KTEST_CASE(lazy_cpu_leaves),
            KTEST_CASE(calls_on_this_cpu), KTEST_CASE(cpu_ids_from_possible_cpus));

// TLB maintenance: one page, a range, an address space or everything, on
// this CPU and on every other CPU that may cache the translations.
//
// A range is flushed page by page only while that is cheaper than a full
// flush: tlb_flushall_shift and the TLB sizes decide, and until CPU
// identification fills them in (shift -1) every range flush is a full
// one.  Requests to other CPUs go through the cross-CPU calls, which wait
// for every target; a target that borrows the address space lazily
// leaves it instead of flushing.
#include <tovix/bug.h>
#include <tovix/cpumask.h>
#include <tovix/irqflags.h>
#include <tovix/mm_types.h>
#include <tovix/preempt.h>
#include <tovix/mm.h>
#include <tovix/sched.h>
#include <tovix/smp.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/pgtable.h>
#include <tovix/x86/tlbflush.h>

DEFINE_PER_CPU(struct tlb_state, cpu_tlbstate) = {&init_mm, 0};
// Flush requests this CPU received (interrupt statistics).
DEFINE_PER_CPU(unsigned int, irq_tlb_count);

namespace {

// A CPU mask is one word: tested and trimmed as a word, not through the
// bitmap walks, on the way of every shoot-down.
static_assert(sizeof(struct cpumask) == sizeof(bitmap_word), "a CPU mask is one word");

inline bitmap_word mask_word(const struct cpumask *m) { return __atomic_load_n(&cpumask_bits(m)[0], __ATOMIC_RELAXED); }

bool other_cpus_in(struct mm_struct *mm, int cpu)
{
    return (mask_word(mm_cpumask(mm)) & ~((bitmap_word)1 << cpu)) != 0;
}

void do_flush_tlb_all(void *)
{
    __flush_tlb_all();
    if (this_cpu_read(cpu_tlbstate.state) == TLBSTATE_LAZY)
        leave_mm(raw_smp_processor_id());
}

void do_kernel_range_flush(void *info)
{
    const struct flush_tlb_info *f = (const struct flush_tlb_info *)info;
    for (unsigned long addr = f->flush_start; addr < f->flush_end; addr += PAGE_SIZE)
        __flush_tlb_one(addr);
}

// This CPU's part of flushing one page of mm (preemption disabled).
void flush_page_here(struct mm_struct *mm, unsigned long addr, int cpu)
{
    if (mm != this_cpu_read(cpu_tlbstate.active_mm))
        return;
    // A kernel thread only borrows the space: leave it instead.
    if (current->mm)
        __flush_tlb_one(addr);
    else
        leave_mm(cpu);
}

// A batch's request: the kept addresses of one address space (nr > 0), or
// everything (nr 0; mm null when the batch spans several spaces).
struct batch_request {
    struct mm_struct *mm;
    const unsigned long *addr;
    unsigned int nr;
};

void do_batch_flush(void *info)
{
    const batch_request *r = (const batch_request *)info;
    // Switched to another space meanwhile: the CR3 load flushed it.
    if (r->mm && r->mm != this_cpu_read(cpu_tlbstate.active_mm))
        return;
    if (this_cpu_read(cpu_tlbstate.state) != TLBSTATE_OK) {
        leave_mm(raw_smp_processor_id());
    } else if (!r->nr) {
        __flush_tlb();
    } else {
        for (unsigned int i = 0; i < r->nr; i++)
            __flush_tlb_one(r->addr[i]);
    }
}

void batch_flush_request(void *info)
{
    this_cpu_write(irq_tlb_count, this_cpu_read(irq_tlb_count) + 1);
    do_batch_flush(info);
}

// Whether flushing n pages one by one is cheaper than a full flush, for a
// TLB of that many entries (total_vm: the space's size).
bool few_pages(unsigned long entries, unsigned long total_vm, unsigned long n)
{
    if (tlb_flushall_shift == -1)
        return false;
    unsigned long active = entries >> tlb_flushall_shift;
    if (active > total_vm)
        active = total_vm;
    return n <= active;
}

} // namespace

extern "C" {

void __flush_tlb_all(void)
{
    if (boot_cpu_has(X86_FEATURE_PGE)) {
        // Global translations go only when CR4.PGE changes.
        unsigned long flags;
        local_irq_save(flags);
        unsigned long cr4 = read_cr4();
        write_cr4(cr4 & ~(unsigned long)X86_CR4_PGE);
        write_cr4(cr4);
        local_irq_restore(flags);
    } else {
        __flush_tlb();
    }
}

void leave_mm(int cpu)
{
    struct mm_struct *active_mm = this_cpu_read(cpu_tlbstate.active_mm);
    BUG_ON(this_cpu_read(cpu_tlbstate.state) == TLBSTATE_OK);
    // Leaving the mask and switching page directories must not be split
    // by any domain, the head domain included.
    unsigned long flags = hard_local_irq_save();
    if (cpumask_test_cpu(cpu, mm_cpumask(active_mm))) {
        cpumask_clear_cpu(cpu, mm_cpumask(active_mm));
        write_cr3(__pa(swapper_pg_dir));
    }
    hard_local_irq_restore(flags);
}

void flush_tlb_func(void *info)
{
    const struct flush_tlb_info *f = (const struct flush_tlb_info *)info;
    this_cpu_write(irq_tlb_count, this_cpu_read(irq_tlb_count) + 1);
    // This CPU may have switched to another address space meanwhile.
    if (f->flush_mm != this_cpu_read(cpu_tlbstate.active_mm))
        return;
    if (this_cpu_read(cpu_tlbstate.state) == TLBSTATE_OK) {
        if (f->flush_end == TLB_FLUSH_ALL) {
            __flush_tlb();
        } else if (!f->flush_end) {
            __flush_tlb_one(f->flush_start);
        } else {
            for (unsigned long addr = f->flush_start; addr < f->flush_end; addr += PAGE_SIZE)
                __flush_tlb_one(addr);
        }
    } else {
        leave_mm(raw_smp_processor_id());
    }
}

void native_flush_tlb_others(const struct cpumask *cpumask, struct mm_struct *mm, unsigned long start,
                             unsigned long end)
{
    struct flush_tlb_info info = {mm, start, end};
    struct cpumask targets;
    cpumask_bits(&targets)[0] = mask_word(cpumask) & ~((bitmap_word)1 << raw_smp_processor_id());
    on_each_cpu_mask(&targets, flush_tlb_func, &info, true);
}

void flush_tlb_mm_range(struct mm_struct *mm, unsigned long start, unsigned long end, unsigned long vmflag)
{
    preempt_disable();
    int cpu = raw_smp_processor_id();
    bool whole = true;
    if (mm != this_cpu_read(cpu_tlbstate.active_mm)) {
        // Not loaded here: nothing to flush locally.
    } else if (!current->mm) {
        leave_mm(cpu);
    } else if (end == TLB_FLUSH_ALL || tlb_flushall_shift == -1 || (vmflag & VMA_HUGE_POOL)) {
        __flush_tlb();
    } else {
        unsigned long entries = (vmflag & VMA_EXEC) ? tlb_lli_4k[ENTRIES] : tlb_lld_4k[ENTRIES];
        if (!few_pages(entries, mm->total_vm, (end - start) >> PAGE_SHIFT)) {
            __flush_tlb();
        } else {
            for (unsigned long addr = start; addr < end; addr += PAGE_SIZE)
                __flush_tlb_one(addr);
            whole = false;
        }
    }
    if (other_cpus_in(mm, cpu)) {
        if (whole)
            native_flush_tlb_others(mm_cpumask(mm), mm, 0, TLB_FLUSH_ALL);
        else
            native_flush_tlb_others(mm_cpumask(mm), mm, start, end);
    }
    preempt_enable();
}

void flush_tlb_current_task(void)
{
    struct mm_struct *mm = current->mm;
    preempt_disable();
    __flush_tlb();
    if (mm && other_cpus_in(mm, raw_smp_processor_id()))
        native_flush_tlb_others(mm_cpumask(mm), mm, 0, TLB_FLUSH_ALL);
    preempt_enable();
}

void flush_tlb_page(struct vm_area_struct *vma, unsigned long addr)
{
    struct mm_struct *mm = vma->vm_mm;
    preempt_disable();
    int cpu = raw_smp_processor_id();
    flush_page_here(mm, addr, cpu);
    if (other_cpus_in(mm, cpu))
        native_flush_tlb_others(mm_cpumask(mm), mm, addr, 0);
    preempt_enable();
}

void tlb_batch_add(struct tlb_batch *b, struct vm_area_struct *vma, unsigned long addr, bool dirty)
{
    struct mm_struct *mm = vma->vm_mm;
    preempt_disable();
    int cpu = raw_smp_processor_id();
    flush_page_here(mm, addr, cpu);
    bitmap_word others = mask_word(mm_cpumask(mm)) & ~((bitmap_word)1 << cpu);
    preempt_enable();
    if (!others)
        return;
    // The first entry names the space; one of another leaves none named.
    if (!mask_word(&b->cpus))
        b->mm = mm;
    else if (b->mm != mm)
        b->mm = nullptr;
    cpumask_bits(&b->cpus)[0] |= others;
    b->total_vm = mm->total_vm;
    if (b->nr < TLB_BATCH_PAGES)
        b->addr[b->nr] = addr;
    if (b->nr <= TLB_BATCH_PAGES)
        b->nr++;
    b->dirty |= dirty;
}

void tlb_batch_flush(struct tlb_batch *b)
{
    bitmap_word cpus = mask_word(&b->cpus);
    if (!cpus)
        return;
    batch_request r = {b->mm, b->addr, 0};
    if (b->mm && b->nr <= TLB_BATCH_PAGES && few_pages((unsigned long)tlb_lld_4k[ENTRIES], b->total_vm, b->nr))
        r.nr = b->nr;
    preempt_disable();
    int cpu = raw_smp_processor_id();
    // The batch holds no reference on its space, which may have gone by
    // now: its pointer is only compared, never followed.
    // Moved to a CPU the batch names since: it flushes here too.
    if (cpus & ((bitmap_word)1 << cpu))
        do_batch_flush(&r);
    struct cpumask targets;
    cpumask_bits(&targets)[0] = cpus & ~((bitmap_word)1 << cpu);
    if (cpumask_bits(&targets)[0])
        on_each_cpu_mask(&targets, batch_flush_request, &r, true);
    preempt_enable();
    cpumask_bits(&b->cpus)[0] = 0;
    b->mm = nullptr;
    b->dirty = false;
    b->nr = 0;
}

void flush_tlb_all(void) { on_each_cpu(do_flush_tlb_all, nullptr, 1); }

void flush_tlb_kernel_range(unsigned long start, unsigned long end)
{
    if (end == TLB_FLUSH_ALL || tlb_flushall_shift == -1 ||
        ((end - start) >> PAGE_SHIFT) > (unsigned long)(tlb_lld_4k[ENTRIES] >> tlb_flushall_shift)) {
        on_each_cpu(do_flush_tlb_all, nullptr, 1);
        return;
    }
    struct flush_tlb_info info = {nullptr, start, end};
    on_each_cpu(do_kernel_range_flush, &info, 1);
}

} // extern "C"

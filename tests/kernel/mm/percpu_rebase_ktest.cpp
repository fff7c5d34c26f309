// After start-up memory is freed, the per-CPU section the image was linked
// with is gone (poisoned and handed to the page allocator).  Every per-CPU
// access must then reach the CPU's own copy: through the segment base
// (this_cpu_*), through the CPU's offset (per_cpu), and through the
// pointers code computed from either.  Anything that kept an absolute
// address of the linked copy across the switch reads poison here.
//
// Freeing start-up memory is for good: the case does its work only in a
// boot of its own, armed by "ktest.percpu_rebase" (kernel.mm.percpu-rebase),
// where no start-up code runs after it.
#include <tovix/cpumask.h>
#include <tovix/ktest.h>
#include <tovix/lglock.h>
#include <tovix/oflux.h>
#include <tovix/percpu-alloc.h>
#include <tovix/preempt.h>
#include <tovix/string.h>
#include <tovix/x86/desc.h>
#include <tovix/x86/pgtable.h>

namespace {

DEFINE_PER_CPU(unsigned long, ktest_rebase_word) = 0x1234abcdUL;
DEFINE_PER_CPU(unsigned char, ktest_rebase_byte) = 0x5a;
DEFINE_STATIC_LGLOCK(rebase_lg);

constexpr unsigned char poison = 0xcc;

bool linked_copy_is_poison(const void *p, size_t n)
{
    const unsigned char *c = (const unsigned char *)p;
    for (size_t i = 0; i < n; i++)
        if (c[i] != poison)
            return false;
    return true;
}

void accesses_reach_the_live_copy_after_init_is_freed(ktest *t)
{
    if (!ktest_cmdline_has("ktest.percpu_rebase"))
        return;
    // Values written before the linked copy goes must survive it.
    this_cpu_write(ktest_rebase_word, 0x600dcafeUL);
    per_cpu(ktest_rebase_byte, 0) = 0x77;
    const int preempt_before = preempt_count_raw();
    const unsigned long canary_before = per_cpu(stack_canary, 0).canary;

    free_initmem();

    // The linked copy is start-up memory like any other: poisoned.
    KT_EXPECT(t, linked_copy_is_poison(&ktest_rebase_word, sizeof(ktest_rebase_word)));
    KT_EXPECT(t, linked_copy_is_poison(&ktest_rebase_byte, sizeof(ktest_rebase_byte)));
    KT_EXPECT(t, linked_copy_is_poison(&cpu_number, sizeof(cpu_number)));

    // Segment and offset reach one live copy, both ways round.
    KT_EXPECT_EQ(t, this_cpu_read(ktest_rebase_word), 0x600dcafeUL);
    KT_EXPECT_EQ(t, per_cpu(ktest_rebase_word, 0), 0x600dcafeUL);
    KT_EXPECT_EQ(t, this_cpu_read(ktest_rebase_byte), 0x77);
    this_cpu_write(ktest_rebase_byte, 0x11);
    KT_EXPECT_EQ(t, per_cpu(ktest_rebase_byte, 0), 0x11);
    per_cpu(ktest_rebase_word, 0) = 0x0badf00dUL;
    KT_EXPECT_EQ(t, this_cpu_read(ktest_rebase_word), 0x0badf00dUL);
    KT_EXPECT(t, this_cpu_ptr(&ktest_rebase_word) == &per_cpu(ktest_rebase_word, 0));

    // The words the entry code and the scheduler read.
    KT_EXPECT_EQ(t, this_cpu_read(cpu_number), 0);
    KT_EXPECT_EQ(t, this_cpu_read(this_cpu_off), per_cpu_offset(0));
    KT_EXPECT_EQ(t, preempt_count_raw(), preempt_before);
    KT_EXPECT_EQ(t, per_cpu(stack_canary, 0).canary, canary_before);

    // The other possible CPUs' copies are theirs, untouched by the free.
    unsigned int cpu;
    for_each_possible_cpu(cpu) {
        if (cpu == 0)
            continue;
        KT_EXPECT_EQ(t, per_cpu(ktest_rebase_word, cpu), 0x1234abcdUL);
        KT_EXPECT_EQ(t, per_cpu(cpu_number, cpu), (int)cpu);
    }

    // Code that keeps state in per-CPU variables still works: the
    // pipeline's stall bit and a local lock of this CPU.
    unsigned long flags;
    local_irq_save(flags);
    KT_EXPECT(t, irqs_disabled());
    local_irq_restore(flags);
    lg_local_lock(&rebase_lg);
    KT_EXPECT(t, arch_spin_is_locked(&per_cpu(rebase_lg_lock, 0)));
    lg_local_unlock(&rebase_lg);
    KT_EXPECT(t, !arch_spin_is_locked(&per_cpu(rebase_lg_lock, 0)));

    // Allocations still come out of the first chunk on every CPU.
    unsigned long *p = alloc_percpu(unsigned long);
    KT_EXPECT(t, p != nullptr);
    if (p) {
        *this_cpu_ptr(p) = 42;
        KT_EXPECT_EQ(t, *per_cpu_ptr(p, 0), 42UL);
        free_percpu(p);
    }
}

} // namespace

KTEST_SUITE(percpu_rebase, KTEST_CASE(accesses_reach_the_live_copy_after_init_is_freed));

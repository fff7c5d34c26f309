// Kernel TLB shoot-down across CPUs.  Every other CPU first loads the
// translation it is about to lose (it reads, and writes, the page), so a
// missing remote flush leaves it a stale entry the emulator keeps, as
// hardware would; after the change each of them must see the new mapping
// at once.  Only the flush's side is a guarantee (a CPU may drop a cached
// entry any time), so a pass never relies on a translation surviving.
#include <tovix/cpumask.h>
#include <tovix/errno.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/mm_types.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/smp.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/vmalloc.h>
#include <tovix/x86/cacheflush.h>
#include <tovix/x86/pgtable.h>

#include "smp_util.h"

namespace {

using namespace smp_ktest;

struct probe {
    unsigned char *addr;
    long read_err[NR_CPUS];
    long write_err[NR_CPUS];
    unsigned char value[NR_CPUS];
};

void read_and_write(void *info)
{
    probe *p = (probe *)info;
    int cpu = raw_smp_processor_id();
    unsigned char v = 0;
    p->read_err[cpu] = probe_kernel_read(&v, p->addr, 1);
    p->value[cpu] = v;
    p->write_err[cpu] = p->read_err[cpu] ? -EFAULT : probe_kernel_write(p->addr + 1, &v, 1);
}

void read_only(void *info)
{
    probe *p = (probe *)info;
    int cpu = raw_smp_processor_id();
    unsigned char v = 0;
    p->read_err[cpu] = probe_kernel_read(&v, p->addr, 1);
    p->value[cpu] = v;
}

// Runs fn on every online CPU and waits.
void everywhere(void (*fn)(void *), probe *p)
{
    for (int i = 0; i < NR_CPUS; i++)
        p->read_err[i] = p->write_err[i] = 1;
    on_each_cpu(fn, p, 1);
}

void set_memory_ro_is_seen_by_every_cpu(ktest *t)
{
    probe p = {};
    p.addr = (unsigned char *)vmalloc(PAGE_SIZE);
    KT_EXPECT(t, p.addr);
    if (!p.addr)
        return;
    p.addr[0] = 0x5a;
    // Cached writable everywhere.
    everywhere(read_and_write, &p);
    unsigned cpu;
    for_each_online_cpu(cpu) {
        KT_EXPECT_EQ(t, p.read_err[cpu], 0);
        KT_EXPECT_EQ(t, p.write_err[cpu], 0);
    }

    KT_EXPECT_EQ(t, set_memory_ro((unsigned long)p.addr, 1), 0);
    everywhere(read_and_write, &p);
    for_each_online_cpu(cpu) {
        KT_EXPECT_EQ(t, p.read_err[cpu], 0);
        KT_EXPECT_EQ(t, p.value[cpu], 0x5a);
        KT_EXPECT_EQ(t, p.write_err[cpu], -EFAULT);
    }

    KT_EXPECT_EQ(t, set_memory_rw((unsigned long)p.addr, 1), 0);
    everywhere(read_and_write, &p);
    for_each_online_cpu(cpu)
        KT_EXPECT_EQ(t, p.write_err[cpu], 0);
    vfree(p.addr);
}

void kernel_range_flush_after_vfree_reaches_every_cpu(ktest *t)
{
    probe p = {};
    p.addr = (unsigned char *)vmalloc(PAGE_SIZE);
    KT_EXPECT(t, p.addr);
    if (!p.addr)
        return;
    p.addr[0] = 0xa5;
    everywhere(read_only, &p);
    unsigned cpu;
    for_each_online_cpu(cpu)
        KT_EXPECT_EQ(t, p.value[cpu], 0xa5);

    vfree(p.addr);
    // The freed range's flush is lazy; this purges it now.
    vm_unmap_aliases();
    everywhere(read_only, &p);
    for_each_online_cpu(cpu)
        KT_EXPECT_EQ(t, p.read_err[cpu], -EFAULT);
}

// A new address space is loaded on no CPU, so setting it up needs no
// flush anywhere.  A fork copies the parent's structure, CPU mask
// included; a flush sent to those CPUs while the directory is set up
// under pgd_lock waits for CPUs that may spin on pgd_lock with their
// interrupts off, and the machine locks up.
void new_address_space_makes_no_cross_cpu_call(ktest *t)
{
    if (other_online_cpu(0) < 0)
        return;

    // The directory alone, for a space whose mask names every CPU.
    auto *bare = (struct mm_struct *)kzalloc(sizeof(struct mm_struct), GFP_KERNEL_CTX);
    KT_EXPECT(t, bare);
    if (!bare)
        return;
    cpumask_copy(mm_cpumask(bare), cpu_online_mask);
    pgd_t *pgd;
    {
        ipi_counter ipis;
        pgd = pgd_alloc(bare);
        KT_EXPECT_EQ(t, ipis.total(), 0);
    }
    KT_EXPECT(t, pgd);
    if (pgd)
        pgd_free(bare, pgd);
    kfree(bare);

    // The whole set-up of a copy, which starts with the copied mask.
    struct mm_struct *copy = mm_alloc();
    KT_EXPECT(t, copy);
    if (!copy)
        return;
    pgd_free(copy, copy->pgd);
    copy->pgd = nullptr;
    cpumask_copy(mm_cpumask(copy), cpu_online_mask);
    struct mm_struct *ready;
    {
        ipi_counter ipis;
        ready = mm_init(copy, current);
        KT_EXPECT_EQ(t, ipis.total(), 0);
    }
    KT_EXPECT(t, ready == copy);
    if (!ready)
        return; // mm_init freed it
    KT_EXPECT(t, cpumask_empty(mm_cpumask(copy)));
    mmdrop(copy);
}

} // namespace

KTEST_SUITE(smp_tlb, KTEST_CASE(set_memory_ro_is_seen_by_every_cpu),
            KTEST_CASE(kernel_range_flush_after_vfree_reaches_every_cpu),
            KTEST_CASE(new_address_space_makes_no_cross_cpu_call));

// Kernel TLB shoot-down across CPUs.  Every other CPU first loads the
// translation it is about to lose (it reads, and writes, the page), so a
// missing remote flush leaves it a stale entry the emulator keeps, as
// hardware would; after the change each of them must see the new mapping
// at once.  Only the flush's side is a guarantee (a CPU may drop a cached
// entry any time), so a pass never relies on a translation surviving.
#include <tovix/cpumask.h>
#include <tovix/errno.h>
#include <tovix/ktest.h>
#include <tovix/smp.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/vmalloc.h>
#include <tovix/x86/cacheflush.h>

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

} // namespace

KTEST_SUITE(smp_tlb, KTEST_CASE(set_memory_ro_is_seen_by_every_cpu),
            KTEST_CASE(kernel_range_flush_after_vfree_reaches_every_cpu));

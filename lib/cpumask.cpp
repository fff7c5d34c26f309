// The CPU-mask operations that are not inline.
#include <tovix/cpumask.h>
#include <tovix/errno.h>

#ifdef TOVIX_HOST
// The host program has no kernel/cpu.cpp: the global masks live here, for
// the tests to fill in.
extern "C" {
cpumask __cpu_possible_mask;
cpumask __cpu_present_mask;
cpumask __cpu_online_mask;
cpumask __cpu_active_mask;
unsigned int nr_cpu_ids = NR_CPUS;
}
#endif

extern "C" {

int __first_cpu(const cpumask *srcp)
{
    return (int)find_first_bit(srcp->bits, NR_CPUS);
}

int __next_cpu(int n, const cpumask *srcp)
{
    return (int)find_next_bit(srcp->bits, NR_CPUS, (unsigned long)(n + 1));
}

unsigned int cpumask_next_and(int n, const cpumask *src1p, const cpumask *src2p)
{
    while ((n = (int)cpumask_next(n, src1p)) < (int)nr_cpu_ids)
        if (cpumask_test_cpu((unsigned int)n, src2p))
            break;
    return (unsigned int)n;
}

unsigned int cpumask_any_but(const cpumask *mask, unsigned int cpu)
{
    unsigned int i;
    for_each_cpu(i, mask)
        if (i != cpu)
            break;
    return i;
}

int cpumask_set_cpu_local_first(int i, int numa_node, cpumask *dstp)
{
    // One memory node: every online CPU is local, in ascending order.
    (void)numa_node;
    int online = (int)num_online_cpus();
    if (!online)
        return -EAGAIN;
    i %= online;
    if (i < 0)
        i += online;
    unsigned int cpu;
    for_each_cpu(cpu, cpu_online_mask)
        if (i-- == 0) {
            cpumask_set_cpu(cpu, dstp);
            return 0;
        }
    return -EAGAIN;
}

} // extern "C"

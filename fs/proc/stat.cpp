// /proc/stat: CPU times, interrupt and soft-interrupt counts, context
// switches, boot time and the task counts.
#include <tovix/cpumask.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/irqdesc.h>
#include <tovix/irqnr.h>
#include <tovix/kernel_stat.h>
#include <tovix/percpu.h>
#include <tovix/proc_fs.h>
#include <tovix/sched.h>
#include <tovix/sched_task.h>
#include <tovix/seq_file.h>
#include <tovix/tick.h>
#include <tovix/time.h>
#include <tovix/timekeeping.h>
#include <tovix/x86/hw_irq.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// user, nice, system, idle, iowait, irq, softirq, steal, guest, guest_nice
constexpr int NR_CPU_TIMES = 10;

// The CPU time counters of one CPU, in ticks, in the file's order.
void cpu_times(int cpu, u64 times[NR_CPU_TIMES])
{
    static const int order[NR_CPU_TIMES] = {CPUTIME_USER,   CPUTIME_NICE,    CPUTIME_SYSTEM, CPUTIME_IDLE,
                                            CPUTIME_IOWAIT, CPUTIME_IRQ,     CPUTIME_SOFTIRQ, CPUTIME_STEAL,
                                            CPUTIME_GUEST,  CPUTIME_GUEST_NICE};
    const struct kernel_cpustat *kcs = &per_cpu(kernel_cpustat, cpu);
    for (int k = 0; k < NR_CPU_TIMES; k++)
        times[k] = READ_ONCE(kcs->cpustat[order[k]]);
    // A tickless CPU measures its idle and I/O-wait time to the µs.
    if (cpu_online(cpu)) {
        u64 idle = get_cpu_idle_time_us(cpu, nullptr);
        if (idle != (u64)-1)
            times[3] = idle / (USEC_PER_SEC / HZ);
        u64 iowait = get_cpu_iowait_time_us(cpu, nullptr);
        if (iowait != (u64)-1)
            times[4] = iowait / (USEC_PER_SEC / HZ);
    }
}

void put_times(struct seq_file *p, const u64 times[NR_CPU_TIMES])
{
    for (int k = 0; k < NR_CPU_TIMES; k++)
        seq_put_decimal_ull(p, ' ', jiffies_64_to_clock_t(times[k]));
    seq_putc(p, '\n');
}

int show_stat(struct seq_file *p, void *)
{
    int i;
    u64 sum_times[NR_CPU_TIMES] = {};
    u64 sum = 0;
    u64 sum_softirq = 0;
    unsigned int per_softirq_sums[NR_SOFTIRQS] = {};
    struct timespec boottime;

    getboottime(&boottime);

    for_each_possible_cpu(i) {
        u64 times[NR_CPU_TIMES];
        cpu_times(i, times);
        for (int k = 0; k < NR_CPU_TIMES; k++)
            sum_times[k] += times[k];
        sum += per_cpu(kstat, i).irqs_sum;
        sum += arch_irq_stat_cpu(static_cast<unsigned int>(i));
        for (unsigned int j = 0; j < NR_SOFTIRQS; j++) {
            unsigned int softirq_stat = kstat_softirqs_cpu(j, i);
            per_softirq_sums[j] += softirq_stat;
            sum_softirq += softirq_stat;
        }
    }
    sum += arch_irq_stat();

    seq_puts(p, "cpu ");
    put_times(p, sum_times);

    for_each_online_cpu(i) {
        u64 times[NR_CPU_TIMES];
        cpu_times(i, times);
        seq_printf(p, "cpu%d", i);
        put_times(p, times);
    }

    seq_printf(p, "intr %llu", static_cast<unsigned long long>(sum));
    for (int j = 0; j < nr_irqs; j++)
        seq_put_decimal_ull(p, ' ', kstat_irqs(static_cast<unsigned int>(j)));

    seq_printf(p, "\nctxt %llu\nbtime %lu\nprocesses %lu\nprocs_running %lu\nprocs_blocked %lu\n",
               nr_context_switches(), static_cast<unsigned long>(boottime.tv_sec), total_forks, nr_running(),
               nr_iowait());

    seq_printf(p, "softirq %llu", static_cast<unsigned long long>(sum_softirq));
    for (unsigned int j = 0; j < NR_SOFTIRQS; j++)
        seq_put_decimal_ull(p, ' ', per_softirq_sums[j]);
    seq_putc(p, '\n');
    return 0;
}

int stat_open(struct inode *, struct file *file)
{
    size_t size = 1024 + 128 * num_possible_cpus() + 2 * static_cast<size_t>(nr_irqs);
    return single_open_size(file, show_stat, nullptr, size);
}

const struct file_operations proc_stat_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = stat_open,
    .release = single_release,
};

int __init proc_stat_init(void)
{
    proc_create("stat", 0, nullptr, &proc_stat_operations);
    return 0;
}

} // namespace

fs_initcall(proc_stat_init);

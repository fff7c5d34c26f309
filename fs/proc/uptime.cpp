// /proc/uptime: time since boot and the CPUs' summed idle time.
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/cpumask.h>
#include <tovix/kernel_stat.h>
#include <tovix/percpu.h>
#include <tovix/percpu-alloc.h>
#include <tovix/proc_fs.h>
#include <tovix/seq_file.h>
#include <tovix/time.h>
#include <tovix/timekeeping.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// One tick is 4 ms.
constexpr u64 NSEC_PER_TICK = 4000000;

int uptime_proc_show(struct seq_file *m, void *)
{
    struct timespec uptime;
    get_monotonic_boottime(&uptime);

    u64 idletime = 0;
    int i;
    for_each_possible_cpu(i)
        idletime += per_cpu(kernel_cpustat, i).cpustat[CPUTIME_IDLE];
    u64 idle_ns = idletime * NSEC_PER_TICK;
    unsigned long idle_sec = static_cast<unsigned long>(idle_ns / NSEC_PER_SEC);
    unsigned long idle_rem = static_cast<unsigned long>(idle_ns % NSEC_PER_SEC);

    seq_printf(m, "%lu.%02lu %lu.%02lu\n", static_cast<unsigned long>(uptime.tv_sec),
               static_cast<unsigned long>(uptime.tv_nsec / (NSEC_PER_SEC / 100)), idle_sec,
               idle_rem / (NSEC_PER_SEC / 100));
    return 0;
}

int uptime_proc_open(struct inode *, struct file *file) { return single_open(file, uptime_proc_show, nullptr); }

const struct file_operations uptime_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = uptime_proc_open,
    .release = single_release,
};

int __init proc_uptime_init(void)
{
    proc_create("uptime", 0, nullptr, &uptime_proc_fops);
    return 0;
}

} // namespace

fs_initcall(proc_uptime_init);

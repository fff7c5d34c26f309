// /proc/softirqs: how often each soft interrupt ran on each CPU.
#include <tovix/cpumask.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/interrupt.h>
#include <tovix/kernel_stat.h>
#include <tovix/proc_fs.h>
#include <tovix/seq_file.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

int show_softirqs(struct seq_file *p, void *)
{
    int i, j;

    seq_puts(p, "                    ");
    for_each_possible_cpu(i)
        seq_printf(p, "CPU%-8d", i);
    seq_putc(p, '\n');

    for (i = 0; i < NR_SOFTIRQS; i++) {
        seq_printf(p, "%12s:", softirq_to_name[i]);
        for_each_possible_cpu(j)
            seq_printf(p, " %10u", kstat_softirqs_cpu(static_cast<unsigned int>(i), j));
        seq_putc(p, '\n');
    }
    return 0;
}

int softirqs_open(struct inode *, struct file *file) { return single_open(file, show_softirqs, nullptr); }

const struct file_operations proc_softirqs_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = softirqs_open,
    .release = single_release,
};

int __init proc_softirqs_init(void)
{
    proc_create("softirqs", 0, nullptr, &proc_softirqs_operations);
    return 0;
}

} // namespace

fs_initcall(proc_softirqs_init);

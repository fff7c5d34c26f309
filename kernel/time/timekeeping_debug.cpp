// Timekeeping's part in system sleep as the system core sees it, and the
// histogram of sleep lengths, shown in debugfs as "sleep_time".  Only the
// timekeeper's resume path and sleep injection count into the histogram,
// with the timekeeper lock held, so the counters need no lock of their own.
#include <tovix/bitops.h>
#include <tovix/debugfs.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/printk.h>
#include <tovix/seq_file.h>
#include <tovix/syscore_ops.h>
#include <tovix/timekeeping.h>

extern "C" {

unsigned int sleep_time_bin[NUM_BINS];

void tk_debug_account_sleep_time(struct timespec *t)
{
    // Bin i holds whole seconds s with floor(log2(s)) + 1 == i.
    sleep_time_bin[fls((unsigned int)t->tv_sec)]++;
}

} // extern "C"

namespace {

int tk_debug_show_sleep_time(struct seq_file *s, void *)
{
    seq_printf(s, "      time (secs)        count\n");
    seq_printf(s, "------------------------------\n");
    for (unsigned int bin = 0; bin < NUM_BINS; bin++) {
        if (sleep_time_bin[bin] == 0)
            continue;
        seq_printf(s, "%10u - %-10u %4u\n", bin ? 1u << (bin - 1) : 0u, 1u << bin, sleep_time_bin[bin]);
    }
    return 0;
}

int tk_debug_sleep_time_open(struct inode *, struct file *file)
{
    return single_open(file, tk_debug_show_sleep_time, nullptr);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
const struct file_operations tk_debug_sleep_time_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = tk_debug_sleep_time_open,
    .release = single_release,
};
#pragma GCC diagnostic pop

int __init tk_debug_sleep_time_init(void)
{
    struct dentry *d = debugfs_create_file("sleep_time", 0444, nullptr, nullptr, &tk_debug_sleep_time_fops);
    if (!d) {
        pr_err("Failed to create sleep_time debug file\n");
        return -ENOMEM;
    }
    return 0;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
struct syscore_ops timekeeping_syscore_ops = {
    .suspend = timekeeping_suspend,
    .resume = timekeeping_resume,
};
#pragma GCC diagnostic pop

int __init timekeeping_init_ops(void)
{
    register_syscore_ops(&timekeeping_syscore_ops);
    return 0;
}

} // namespace

device_initcall(timekeeping_init_ops);
late_initcall(tk_debug_sleep_time_init);

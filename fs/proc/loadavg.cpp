// /proc/loadavg: the three load averages, runnable and total tasks, and
// the last process ID handed out in the reader's namespace.
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/pid_namespace.h>
#include <tovix/proc_fs.h>
#include <tovix/sched.h>
#include <tovix/sched_task.h>
#include <tovix/seq_file.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr int FSHIFT = 11;
constexpr unsigned long FIXED_1 = 1UL << FSHIFT;

inline unsigned long load_int(unsigned long x) { return x >> FSHIFT; }
inline unsigned long load_frac(unsigned long x) { return load_int((x & (FIXED_1 - 1)) * 100); }

int loadavg_proc_show(struct seq_file *m, void *)
{
    unsigned long avnrun[3];
    // Rounding: half a hundredth is added before the split.
    get_avenrun(avnrun, FIXED_1 / 200, 0);

    seq_printf(m, "%lu.%02lu %lu.%02lu %lu.%02lu %ld/%d %d\n", load_int(avnrun[0]), load_frac(avnrun[0]),
               load_int(avnrun[1]), load_frac(avnrun[1]), load_int(avnrun[2]), load_frac(avnrun[2]),
               static_cast<long>(nr_running()), nr_threads, task_active_pid_ns(current)->last_pid);
    return 0;
}

int loadavg_proc_open(struct inode *, struct file *file) { return single_open(file, loadavg_proc_show, nullptr); }

const struct file_operations loadavg_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = loadavg_proc_open,
    .release = single_release,
};

int __init proc_loadavg_init(void)
{
    proc_create("loadavg", 0, nullptr, &loadavg_proc_fops);
    return 0;
}

} // namespace

fs_initcall(proc_loadavg_init);

// /proc/cmdline: the boot command line.
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/proc_fs.h>
#include <tovix/seq_file.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

int cmdline_proc_show(struct seq_file *m, void *)
{
    seq_printf(m, "%s\n", saved_command_line);
    return 0;
}

int cmdline_proc_open(struct inode *, struct file *file) { return single_open(file, cmdline_proc_show, nullptr); }

const struct file_operations cmdline_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = cmdline_proc_open,
    .release = single_release,
};

int __init proc_cmdline_init(void)
{
    proc_create("cmdline", 0, nullptr, &cmdline_proc_fops);
    return 0;
}

} // namespace

fs_initcall(proc_cmdline_init);

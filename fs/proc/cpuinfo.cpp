// /proc/cpuinfo: the architecture's processor blocks.
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/proc_fs.h>
#include <tovix/seq_file.h>

#include "internal.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

int cpuinfo_open(struct inode *, struct file *file) { return seq_open(file, &cpuinfo_op); }

const struct file_operations proc_cpuinfo_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = cpuinfo_open,
    .release = seq_release,
};

int __init proc_cpuinfo_init(void)
{
    proc_create("cpuinfo", 0, nullptr, &proc_cpuinfo_operations);
    return 0;
}

} // namespace

fs_initcall(proc_cpuinfo_init);

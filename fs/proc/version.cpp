// /proc/version: the system's name and release as the reader's UTS
// namespace gives them, with the build's identification.
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/nsproxy.h>
#include <tovix/proc_fs.h>
#include <tovix/sched.h>
#include <tovix/seq_file.h>
#include <tovix/utsname.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#ifndef TOVIX_BUILDER
#define TOVIX_BUILDER "tovix@build"
#endif

namespace {

int version_proc_show(struct seq_file *m, void *)
{
    const struct new_utsname *uts = &current->nsproxy->uts_ns->name;
    seq_printf(m, "%s version %s (" TOVIX_BUILDER ") (gcc version " __VERSION__ ") %s\n", uts->sysname,
               uts->release, uts->version);
    return 0;
}

int version_proc_open(struct inode *, struct file *file) { return single_open(file, version_proc_show, nullptr); }

const struct file_operations version_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = version_proc_open,
    .release = single_release,
};

int __init proc_version_init(void)
{
    proc_create("version", 0, nullptr, &version_proc_fops);
    return 0;
}

} // namespace

fs_initcall(proc_version_init);

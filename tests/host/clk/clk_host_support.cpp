// The clock tree's debugfs view on the host: there is no debugfs here, so
// the tree never gets past "not yet created" and these are never reached;
// they only satisfy the link.  Weak, so that a real implementation built
// into the host library takes their place.
#include <tovix/debugfs.h>
#include <tovix/fs.h>
#include <tovix/seq_file.h>

extern "C" {

__attribute__((weak)) struct dentry *debugfs_create_dir(const char *, struct dentry *) { return nullptr; }
__attribute__((weak)) struct dentry *debugfs_create_file(const char *, umode_t, struct dentry *, void *,
                                                         const struct file_operations *)
{
    return nullptr;
}
__attribute__((weak)) void debugfs_remove_recursive(struct dentry *) {}
__attribute__((weak)) struct dentry *debugfs_rename(struct dentry *, struct dentry *, struct dentry *, const char *)
{
    return nullptr;
}
__attribute__((weak)) int single_open(struct file *, int (*)(struct seq_file *, void *), void *) { return -1; }
__attribute__((weak)) int single_release(struct inode *, struct file *) { return 0; }
__attribute__((weak)) ssize_t seq_read(struct file *, char *, size_t, loff_t *) { return -1; }
__attribute__((weak)) loff_t seq_lseek(struct file *, loff_t, int) { return -1; }

} // extern "C"

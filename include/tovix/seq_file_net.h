// /proc/net files: a file opened under a namespace's /proc/net directory
// keeps a reference on that namespace for as long as it is open, reached
// through `seq_file_net`.  The namespace comes from the directory the
// entry hangs in (its parent's data), so one set of file operations
// serves every namespace.
#pragma once

#include <tovix/fs.h>
#include <tovix/seq_file.h>

struct net;
struct inode;
struct file;
struct proc_dir_entry;
struct file_operations;

// The head of the private block of a seq_open_net file.
struct seq_net_private {
    struct net *net;
};

extern "C" {

// seq_open_private with a `size`-byte private block (at least a
// seq_net_private) whose `net` holds a namespace reference.
int seq_open_net(struct inode *inode, struct file *file, const struct seq_operations *ops, int size);
int seq_release_net(struct inode *inode, struct file *file);
// single_open whose seq_file private is the namespace (referenced).
int single_open_net(struct inode *inode, struct file *file, int (*show)(struct seq_file *, void *));
int single_release_net(struct inode *inode, struct file *file);

// The namespace a /proc/net entry belongs to.
struct net *PDE_NET(struct proc_dir_entry *pde);

// An entry under the namespace's /proc/net (or a directory below it).
struct proc_dir_entry *proc_net_mkdir(struct net *net, const char *name, struct proc_dir_entry *parent);

} // extern "C"

static inline struct net *seq_file_net(struct seq_file *seq)
{
    return static_cast<struct seq_net_private *>(seq->private_data)->net;
}

// The namespace of a single_open_net file.
static inline struct net *seq_file_single_net(struct seq_file *seq)
{
    return static_cast<struct net *>(seq->private_data);
}

// A /proc/net file whose whole text one call of `Show` writes: its open,
// and the operations of such a file.
template <int (*Show)(struct seq_file *, void *)>
int net_single_open(struct inode *inode, struct file *file)
{
    return single_open_net(inode, file, Show);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers" // the table names only what it has
template <int (*Show)(struct seq_file *, void *)>
constexpr struct file_operations net_single_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = net_single_open<Show>,
    .release = single_release_net,
};
#pragma GCC diagnostic pop

// The proc filesystem's services to the rest of the kernel: registering
// files and directories under /proc, removing them safely while they are
// in use, inode numbers for namespace files, and the hooks the process
// code calls when PID namespaces come and go and tasks are released.
#pragma once

#include <tovix/types.h>
#include <tovix/uidgid.h>

struct proc_dir_entry;
struct file_operations;
struct inode;
struct pid_namespace;
struct task_struct;

extern "C" {
// 0 with *inum set, -ENOSPC when numbers are exhausted, or -ENOMEM.
int proc_alloc_inum(unsigned int *inum);
void proc_free_inum(unsigned int inum);

// Registration: `name` may hold '/'-separated components below `parent`
// (NULL: /proc itself).  Each returns the new entry or NULL.
struct proc_dir_entry *proc_create_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
                                        const struct file_operations *proc_fops, void *data);
struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent);
struct proc_dir_entry *proc_mkdir_mode(const char *name, umode_t mode, struct proc_dir_entry *parent);
struct proc_dir_entry *proc_mkdir_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
                                       void *data);
struct proc_dir_entry *proc_symlink(const char *name, struct proc_dir_entry *parent, const char *dest);
void proc_set_size(struct proc_dir_entry *de, loff_t size);
void proc_set_user(struct proc_dir_entry *de, kuid_t uid, kgid_t gid);

// Removal waits until no caller is inside the entry and every open file
// on it has been released; it sleeps.
void remove_proc_entry(const char *name, struct proc_dir_entry *parent);
int remove_proc_subtree(const char *name, struct proc_dir_entry *parent);
void proc_remove(struct proc_dir_entry *de);

// The owner's data of the entry behind a /proc inode, and of its parent.
void *PDE_DATA(const struct inode *inode);
void *proc_get_parent_data(const struct inode *inode);

void proc_root_init(void);
// The internal /proc mount of a new PID namespace, and its release.
int pid_ns_prepare_proc(struct pid_namespace *ns);
void pid_ns_release_proc(struct pid_namespace *ns);
// Drops the cached /proc names of a task being released.
void proc_flush_task(struct task_struct *task);
}

static inline struct proc_dir_entry *proc_create(const char *name, umode_t mode, struct proc_dir_entry *parent,
                                                 const struct file_operations *proc_fops)
{
    return proc_create_data(name, mode, parent, proc_fops, nullptr);
}

// The proc filesystem's services to the rest of the kernel: registering
// entries under /proc, removing them (waiting out their users), and inode
// numbers for /proc entries and namespace files.
#pragma once

#include <tovix/types.h>
#include <tovix/uidgid.h>

struct file_operations;
struct inode;
struct pid_namespace;
struct proc_dir_entry;
struct task_struct;
struct tty_driver;

extern "C" {
// ---- fs/proc/root.cpp
void proc_root_init(void);
// The internal mount of a new PID namespace: 0 or the mount's error.
int pid_ns_prepare_proc(struct pid_namespace *ns);
void pid_ns_release_proc(struct pid_namespace *ns);

// ---- fs/proc/generic.cpp
// Names may hold '/'-separated components below `parent` (null: /proc).
// Every creator returns the new entry, or null.
struct proc_dir_entry *proc_create_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
                                        const struct file_operations *proc_fops, void *data);
struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent);
struct proc_dir_entry *proc_mkdir_mode(const char *name, umode_t mode, struct proc_dir_entry *parent);
struct proc_dir_entry *proc_mkdir_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
                                       void *data);
struct proc_dir_entry *proc_symlink(const char *name, struct proc_dir_entry *parent, const char *dest);
// The values given to inodes made from now on.
void proc_set_size(struct proc_dir_entry *de, loff_t size);
void proc_set_user(struct proc_dir_entry *de, kuid_t uid, kgid_t gid);
// Removal waits until no caller is inside the entry and every open file
// on it has been released.  Process context only.
void remove_proc_entry(const char *name, struct proc_dir_entry *parent);
int remove_proc_subtree(const char *name, struct proc_dir_entry *parent);
void proc_remove(struct proc_dir_entry *de);
void *PDE_DATA(const struct inode *inode);
void *proc_get_parent_data(const struct inode *inode);

// ---- fs/proc/proc_tty.cpp
// tty/driver/<name> for a driver whose operations carry a proc file.
void proc_tty_register_driver(struct tty_driver *driver);
void proc_tty_unregister_driver(struct tty_driver *driver);

// ---- fs/proc/base.cpp
void proc_flush_task(struct task_struct *task);

// ---- fs/proc/inum.cpp
// 0 with *inum set, -ENOSPC when numbers are exhausted, or -ENOMEM.
int proc_alloc_inum(unsigned int *inum);
void proc_free_inum(unsigned int inum);
}

static inline struct proc_dir_entry *proc_create(const char *name, umode_t mode, struct proc_dir_entry *parent,
                                                 const struct file_operations *proc_fops)
{
    return proc_create_data(name, mode, parent, proc_fops, nullptr);
}

// The proc filesystem's services to the rest of the kernel: registering
// files and directories under /proc, removing them safely while they are
// in use, inode numbers for namespace files, and the hooks the process
// code calls when PID namespaces come and go and tasks are released.
#pragma once

#include <tovix/types.h>
#include <tovix/uidgid.h>
#include <uapi/tovix/signal.h>

struct proc_dir_entry;
struct file_operations;
struct inode;
struct pid_namespace;
struct task_struct;
struct tty_driver;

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
// tty/driver/<name> for a terminal driver whose operations carry a proc
// file, and its removal.
void proc_tty_register_driver(struct tty_driver *driver);
void proc_tty_unregister_driver(struct tty_driver *driver);

// Drops the cached /proc names of a task being released.
void proc_flush_task(struct task_struct *task);

// `header`, then a signal set as sixteen hexadecimal digits from signal 64
// down, four signals a digit, and a newline: the form of /proc's status
// lines and of the descriptors' fdinfo.
void render_sigset_t(struct seq_file *m, const char *header, const sigset_t *set);
}

static inline struct proc_dir_entry *proc_create(const char *name, umode_t mode, struct proc_dir_entry *parent,
                                                 const struct file_operations *proc_fops)
{
    return proc_create_data(name, mode, parent, proc_fops, nullptr);
}

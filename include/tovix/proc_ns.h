// Namespace handles under /proc/<pid>/ns: one operations record per kind
// of namespace, and the namespace files that opening a link gives.
#pragma once

struct file;
struct inode;
struct nsproxy;
struct proc_ns;
struct task_struct;

struct proc_ns_operations {
    const char *name;
    int type; // the clone flag of the kind
    // The task's namespace of this kind with a reference, or none.
    void *(*get)(struct task_struct *task);
    void (*put)(void *ns);
    // Joins `ns` into the namespace set being built: 0 or a negative error.
    int (*install)(struct nsproxy *nsproxy, void *ns);
    unsigned int (*inum)(void *ns);
};

extern "C" {
extern const struct proc_ns_operations netns_operations;
extern const struct proc_ns_operations utsns_operations;
extern const struct proc_ns_operations ipcns_operations;
extern const struct proc_ns_operations pidns_operations;
extern const struct proc_ns_operations userns_operations;
extern const struct proc_ns_operations mntns_operations;

// The namespace file open on `fd`: -EBADF when nothing is open there,
// -EINVAL for any other kind of file.
struct file *proc_ns_fget(int fd);
struct proc_ns *get_proc_ns(struct inode *inode);
bool proc_ns_inode(struct inode *inode);
}

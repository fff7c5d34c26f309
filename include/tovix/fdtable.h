// Descriptor tables: a task's open files by number, shared by the tasks
// cloned with CLONE_FILES.  The array is read under RCU and replaced as
// a whole when it grows; the first 32 slots live inside the table.
#pragma once

#include <tovix/atomic.h>
#include <tovix/rcupdate.h>
#include <tovix/spinlock.h>
#include <tovix/types.h>

struct file;
struct kmem_cache;
struct task_struct;

constexpr unsigned int NR_OPEN_DEFAULT = 32; // bits of one long

struct fdtable {
    unsigned int max_fds;
    struct file **fd; // under RCU
    unsigned long *close_on_exec;
    unsigned long *open_fds;
    struct rcu_head rcu;
};

struct files_struct {
    atomic_t count;
    struct fdtable *fdt; // under RCU
    struct fdtable fdtab;
    spinlock_t file_lock;
    int next_fd; // no free descriptor below this
    unsigned long close_on_exec_init[1];
    unsigned long open_fds_init[1];
    struct file *fd_array[NR_OPEN_DEFAULT];
};

extern "C" {
extern struct files_struct init_files;
extern unsigned int sysctl_nr_open;
extern const unsigned int sysctl_nr_open_min;
extern const unsigned int sysctl_nr_open_max;
extern struct kmem_cache *files_cachep; // made with the process caches

// ---- fs/file.cpp
int __alloc_fd(struct files_struct *files, unsigned start, unsigned end, unsigned flags);
void __fd_install(struct files_struct *files, unsigned int fd, struct file *file);
int __close_fd(struct files_struct *files, unsigned int fd);
struct files_struct *dup_fd(struct files_struct *oldf, int *errorp);
struct files_struct *get_files_struct(struct task_struct *task);
void put_files_struct(struct files_struct *files);
void reset_files_struct(struct files_struct *files);
void exit_files(struct task_struct *tsk);
void do_close_on_exec(struct files_struct *files);
int iterate_fd(struct files_struct *files, unsigned n, int (*f)(const void *, struct file *, unsigned),
               const void *p);
// Sizes a grown table would have for `nr` descriptors (fork and growth).
struct fdtable *alloc_fdtable(unsigned int nr);
}

// The file installed at `fd`, or null (caller holds file_lock or RCU).
static inline struct file *__fcheck_files(struct files_struct *files, unsigned int fd)
{
    struct fdtable *fdt = rcu_dereference_raw(files->fdt);
    if (fd < fdt->max_fds)
        return rcu_dereference_raw(fdt->fd[fd]);
    return nullptr;
}

static inline struct fdtable *files_fdtable(struct files_struct *files) { return rcu_dereference_raw(files->fdt); }

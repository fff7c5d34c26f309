// An IPC namespace: the System V identifier tables, limits and running
// totals, and the POSIX message-queue filesystem, of one group of tasks.
// Every IPC call finds its namespace through the caller's namespace set;
// clone and unshare with CLONE_NEWIPC make a new one, setns switches.
#pragma once

#include <tovix/atomic.h>
#include <tovix/idr.h>
#include <tovix/notifier.h>
#include <tovix/rwsem.h>
#include <tovix/spinlock_types.h>
#include <tovix/types.h>

struct user_namespace;
struct vfsmount;
struct task_struct;
struct nsproxy;
struct kern_ipc_perm;

// One identifier table (one kind of object in one namespace).
struct ipc_ids {
    int in_use;
    unsigned short seq; // the next sequence number; wraps 65535 -> 0
    struct rw_semaphore rwsem;
    struct idr ipcs_idr;
    int next_id; // -1, or the identifier the next creation must take
};

// Table indices in `ids`.
constexpr int IPC_SEM_IDS = 0;
constexpr int IPC_MSG_IDS = 1;
constexpr int IPC_SHM_IDS = 2;

// The four semaphore limits, in the order kernel/sem shows them.
constexpr int SEM_CTL_MSL = 0; // semaphores per set
constexpr int SEM_CTL_MNS = 1; // semaphores in all sets
constexpr int SEM_CTL_OPM = 2; // operations per semop call
constexpr int SEM_CTL_MNI = 3; // sets

struct ipc_namespace {
    atomic_t count;
    struct ipc_ids ids[3];

    int sem_ctls[4];
    int used_sems;

    unsigned int msg_ctlmax;
    unsigned int msg_ctlmnb;
    unsigned int msg_ctlmni;
    atomic_t msg_bytes;
    atomic_t msg_hdrs;
    int auto_msgmni;

    size_t shm_ctlmax;
    size_t shm_ctlall;
    unsigned long shm_tot;
    int shm_ctlmni;
    int shm_rmid_forced;

    struct notifier_block ipcns_nb;

    struct vfsmount *mq_mnt;
    unsigned int mq_queues_count;
    unsigned int mq_queues_max;
    unsigned int mq_msg_max;
    unsigned int mq_msgsize_max;
    unsigned int mq_msg_default;
    unsigned int mq_msgsize_default;

    struct user_namespace *user_ns;
    unsigned int proc_inum;
};

// Events of the namespace notifier chain.
constexpr unsigned long IPCNS_MEMCHANGED = 1;
constexpr unsigned long IPCNS_CREATED = 2;
constexpr unsigned long IPCNS_REMOVED = 3;

extern "C" {

extern struct ipc_namespace init_ipc_ns;
extern atomic_t nr_ipc_ns;

static inline struct ipc_namespace *get_ipc_ns(struct ipc_namespace *ns)
{
    if (ns)
        atomic_inc(&ns->count);
    return ns;
}

// The caller's IPC namespace (never NULL for a user task).
struct ipc_namespace *current_ipc_ns(void);

// The IPC sysctl entries point into the initial namespace: the same field
// of the caller's namespace.
void *ipc_ns_field(void *init_field);

// Clone and unshare: without CLONE_NEWIPC `ns` with a new reference, with
// it a new namespace owned by `user_ns`; an error pointer on failure.
struct ipc_namespace *copy_ipcs(unsigned long flags, struct user_namespace *user_ns, struct ipc_namespace *ns);
void put_ipc_ns(struct ipc_namespace *ns);

// Visits every object of `ids` with the table semaphore held for writing;
// `free` gets each one locked inside an RCU read section and unlocks it.
void free_ipcs(struct ipc_namespace *ns, struct ipc_ids *ids,
               void (*free)(struct ipc_namespace *, struct kern_ipc_perm *));

// The namespace notifier chain: automatic adjustment of msg_ctlmni.
int register_ipcns_notifier(struct ipc_namespace *ns);
int cond_register_ipcns_notifier(struct ipc_namespace *ns);
void unregister_ipcns_notifier(struct ipc_namespace *ns);
int ipcns_notify(unsigned long event);

// Per-kind set-up and teardown of a namespace.
void sem_init_ns(struct ipc_namespace *ns);
void msg_init_ns(struct ipc_namespace *ns);
void shm_init_ns(struct ipc_namespace *ns);
void sem_exit_ns(struct ipc_namespace *ns);
void msg_exit_ns(struct ipc_namespace *ns);
void shm_exit_ns(struct ipc_namespace *ns);

// msg_ctlmni from low memory and the number of namespaces.
void recompute_msgmni(struct ipc_namespace *ns);
// Destroys the segments whose creator has exited and that nobody has
// attached (kernel.shm_rmid_forced).
void shm_destroy_orphaned(struct ipc_namespace *ns);

// POSIX message queues of a namespace: defaults and the internal mount;
// 0 or a negative error.  mq_clear_sbinfo cuts the superblock's link to
// a dying namespace (under mq_lock), mq_put_mnt drops the mount.
int mq_init_ns(struct ipc_namespace *ns);
void mq_clear_sbinfo(struct ipc_namespace *ns);
void mq_put_mnt(struct ipc_namespace *ns);

// The fs/mqueue sysctl tree; registered by the mqueue start-up.
struct ctl_table_header *mq_register_sysctl_table(void);

// Guards the mqueue superblocks' links to their namespaces (see put_ipc_ns).
extern spinlock_t mq_lock;

// The operations of /proc/<pid>/ns/ipc and setns.
void *ipcns_get(struct task_struct *task);
void ipcns_put(void *ns);
int ipcns_install(struct nsproxy *nsproxy, void *ns);
unsigned int ipcns_inum(void *ns);

} // extern "C"

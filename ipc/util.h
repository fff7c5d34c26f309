// What the three System V kinds share: the identifier tables, the
// reference-counted RCU-freed objects, key lookup and creation, the access
// check, the common steps of the *ctl calls and the /proc/sysvipc files.
//
// Lock order: table semaphore, RCU read section, object spinlock.  The
// object lock is never held while sleeping: a sleeper takes a reference,
// unlocks, sleeps, relocks, puts the reference and re-tests `deleted`.
#pragma once

#include <tovix/ipc.h>
#include <tovix/ipc_namespace.h>
#include <tovix/rcupdate.h>
#include <tovix/spinlock.h>
#include <tovix/types.h>

struct seq_file;
struct sembuf;
struct timespec;
struct msqid64_ds;

// Arguments of a *get call.
struct ipc_params {
    key_t key;
    int flg;
    union {
        size_t size; // shared memory
        int nsems;   // semaphores
    } u;
};

// What a kind supplies to ipcget.
struct ipc_ops {
    int (*getnew)(struct ipc_namespace *, struct ipc_params *);
    int (*associate)(struct kern_ipc_perm *, int);
    int (*more_checks)(struct kern_ipc_perm *, struct ipc_params *); // may be null
};

static inline int ipcid_to_idx(int id) { return id % IPCMNI; }
static inline int ipcid_to_seqx(int id) { return id / IPCMNI; }
static inline int ipc_buildid(int idx, int seq) { return seq * IPCMNI + idx; }

extern "C" {

void ipc_init_ids(struct ipc_ids *ids);
// 0..32767 with the object locked inside an RCU read section, or a
// negative error (-ENOSPC at `limit`).
int ipc_addid(struct ipc_ids *ids, struct kern_ipc_perm *perm, int limit);
void ipc_rmid(struct ipc_ids *ids, struct kern_ipc_perm *perm);
int ipc_get_maxid(struct ipc_ids *ids);

void *ipc_alloc(size_t size);
void ipc_free(void *ptr, size_t size);
// NULL also when the header and `size` together do not fit a size_t.
void *ipc_rcu_alloc(size_t size);
bool ipc_rcu_getref(void *ptr);
void ipc_rcu_putref(void *ptr, void (*func)(struct callback_head *head));
void ipc_rcu_free(struct callback_head *head);
// The object a callback head of ipc_rcu_putref belongs to.
void *ipc_rcu_to_struct(struct callback_head *head);

// Lock-free lookups (inside an RCU read section): -EINVAL when nothing is
// at the index; the check form also -EIDRM on a sequence mismatch.
struct kern_ipc_perm *ipc_obtain_object(struct ipc_ids *ids, int id);
struct kern_ipc_perm *ipc_obtain_object_check(struct ipc_ids *ids, int id);
// Looks up and locks (inside an RCU read section); -EINVAL if deleted.
struct kern_ipc_perm *ipc_lock(struct ipc_ids *ids, int id);

int ipcget(struct ipc_namespace *ns, struct ipc_ids *ids, const struct ipc_ops *ops, struct ipc_params *params);
// 0, -1 (callers make it -EACCES or -EPERM) or the security module's error.
int ipcperms(struct ipc_namespace *ns, struct kern_ipc_perm *ipcp, short flg);

int ipc_parse_version(int *cmd);
void kernel_to_ipc64_perm(struct kern_ipc_perm *in, struct ipc64_perm *out);
void ipc64_perm_to_ipc_perm(struct ipc64_perm *in, struct ipc_perm *out);
int ipc_update_perm(struct ipc64_perm *in, struct kern_ipc_perm *out);
struct kern_ipc_perm *ipcctl_pre_down_nolock(struct ipc_namespace *ns, struct ipc_ids *ids, int id, int cmd,
                                             struct ipc64_perm *perm, int extra_perm);

// /proc/sysvipc/`path`; `show` prints one object, locked.
void ipc_init_proc_interface(const char *path, const char *header, int ids,
                             int (*show)(struct seq_file *, void *));

// Start-up of the kinds, in ipc_init's order, and the namespace pieces.
void sem_init(void);
void msg_init(void);
void shm_init(void);

// The operations ipc() routes to (each returns 0, a value or -errno).
long sys_semget(key_t key, int nsems, int semflg);
long sys_semtimedop(int semid, struct sembuf *tsops, unsigned int nsops, const struct timespec *timeout);
long sys_semctl(int semid, int semnum, int cmd, unsigned long arg);
long sys_msgget(key_t key, int msgflg);
long sys_msgsnd(int msqid, void *msgp, size_t msgsz, int msgflg);
long sys_msgrcv(int msqid, void *msgp, size_t msgsz, long msgtyp, int msgflg);
long sys_msgctl(int msqid, int cmd, void *buf);
long do_shmat(int shmid, char *shmaddr, int shmflg, unsigned long *raddr, unsigned long shmlba);
long sys_shmdt(char *shmaddr);
long sys_shmget(key_t key, size_t size, int shmflg);
long sys_shmctl(int shmid, int cmd, void *buf);

} // extern "C"

static inline void ipc_lock_object(struct kern_ipc_perm *perm) { spin_lock(&perm->lock); }
static inline void ipc_unlock_object(struct kern_ipc_perm *perm) { spin_unlock(&perm->lock); }
static inline void ipc_unlock(struct kern_ipc_perm *perm)
{
    ipc_unlock_object(perm);
    rcu_read_unlock();
}
static inline bool ipc_valid_object(struct kern_ipc_perm *perm) { return !perm->deleted; }
static inline int ipc_checkid(struct kern_ipc_perm *ipcp, int id)
{
    return ipcid_to_seqx(id) != (int)ipcp->seq;
}

// SETovix hooks for System V message queues, semaphore sets and
// shared-memory segments, and the messages on a queue.  Each object is
// labelled with its creator's SID when it is made; each message with a
// transition from its first sender and the queue.
#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/ipc.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/security.h>
#include <tovix/slab.h>
#include <tovix/tsm_audit.h>
#include <uapi/tovix/ipc.h>
#include <uapi/tovix/msg.h>
#include <uapi/tovix/sem.h>
#include <uapi/tovix/shm.h>

#include "../../ipc/msgutil.h"
#include "include/hooks.h"
#include "include/security.h"
#include "include/setovix.h"

namespace {

// Every IPC object starts with its permission header (the identifier
// tables hand out its address), so the hooks reach the header, and the
// record hung on it, through the object pointer.
template <typename Object> struct kern_ipc_perm *perm_of(Object *obj)
{
    return reinterpret_cast<struct kern_ipc_perm *>(obj);
}

inline struct ipc_security_struct *ipc_sec(const struct kern_ipc_perm *perm)
{
    return static_cast<struct ipc_security_struct *>(perm->security);
}

inline struct msg_security_struct *msg_sec(const struct msg_msg *msg)
{
    return static_cast<struct msg_security_struct *>(msg->security);
}

inline void ipc_audit_data(struct common_audit_data *ad, const struct kern_ipc_perm *perm)
{
    ad->type = TSM_AUDIT_DATA_IPC;
    ad->u.ipc_id = perm->key;
}

// `perms` of the object's class from the caller to the object.
int ipc_has_perm(struct kern_ipc_perm *perm, u32 perms)
{
    struct common_audit_data ad;
    ipc_audit_data(&ad, perm);
    const struct ipc_security_struct *isec = ipc_sec(perm);
    return avc_has_perm(current_sid(), isec->sid, isec->sclass, perms, &ad);
}

// Makes the record of a new object and checks that the caller may create
// it; a refused object goes without its record (it is not made).
int ipc_alloc_and_create(struct kern_ipc_perm *perm, u16 sclass, u32 create_perm)
{
    auto *isec = static_cast<struct ipc_security_struct *>(kzalloc(sizeof(struct ipc_security_struct), GFP_KERNEL_CTX));
    if (!isec)
        return -ENOMEM;
    isec->sclass = sclass;
    isec->sid = current_sid();
    perm->security = isec;
    int rc = ipc_has_perm(perm, create_perm);
    if (rc) {
        perm->security = nullptr;
        kfree(isec);
    }
    return rc;
}

void ipc_free_security(struct kern_ipc_perm *perm)
{
    void *isec = perm->security;
    perm->security = nullptr;
    kfree(isec);
}

// ---- messages

int setovix_msg_msg_alloc_security(struct msg_msg *msg)
{
    auto *msec = static_cast<struct msg_security_struct *>(kzalloc(sizeof(struct msg_security_struct), GFP_KERNEL_CTX));
    if (!msec)
        return -ENOMEM;
    msec->sid = SECINITSID_UNLABELED;
    msg->security = msec;
    return 0;
}

void setovix_msg_msg_free_security(struct msg_msg *msg)
{
    void *msec = msg->security;
    msg->security = nullptr;
    kfree(msec);
}

// ---- message queues

int setovix_msg_queue_alloc_security(struct msg_queue *msq)
{
    return ipc_alloc_and_create(perm_of(msq), SECCLASS_MSGQ, MSGQ__CREATE);
}

void setovix_msg_queue_free_security(struct msg_queue *msq) { ipc_free_security(perm_of(msq)); }

int setovix_msg_queue_associate(struct msg_queue *msq, int) { return ipc_has_perm(perm_of(msq), MSGQ__ASSOCIATE); }

int setovix_msg_queue_msgctl(struct msg_queue *msq, int cmd)
{
    switch (cmd) {
    case IPC_INFO:
    case MSG_INFO:
        return task_has_system(current, SYSTEM__IPC_INFO);
    case IPC_STAT:
    case MSG_STAT:
        return ipc_has_perm(perm_of(msq), MSGQ__GETATTR | MSGQ__ASSOCIATE);
    case IPC_SET:
        return ipc_has_perm(perm_of(msq), MSGQ__SETATTR);
    case IPC_RMID:
        return ipc_has_perm(perm_of(msq), MSGQ__DESTROY);
    default:
        return 0;
    }
}

int setovix_msg_queue_msgsnd(struct msg_queue *msq, struct msg_msg *msg, int)
{
    struct kern_ipc_perm *perm = perm_of(msq);
    const struct ipc_security_struct *qsec = ipc_sec(perm);
    struct msg_security_struct *msec = msg_sec(msg);
    u32 sid = current_sid();

    // A message keeps the label its first send gave it.
    if (msec->sid == SECINITSID_UNLABELED) {
        int rc = security_transition_sid(sid, qsec->sid, SECCLASS_MSG, nullptr, &msec->sid);
        if (rc)
            return rc;
    }
    struct common_audit_data ad;
    ipc_audit_data(&ad, perm);
    int rc = avc_has_perm(sid, qsec->sid, SECCLASS_MSGQ, MSGQ__WRITE, &ad);
    if (!rc)
        rc = avc_has_perm(sid, msec->sid, SECCLASS_MSG, MSG__SEND, &ad);
    if (!rc)
        rc = avc_has_perm(msec->sid, qsec->sid, SECCLASS_MSGQ, MSGQ__ENQUEUE, &ad);
    return rc;
}

int setovix_msg_queue_msgrcv(struct msg_queue *msq, struct msg_msg *msg, struct task_struct *target, long, int)
{
    struct kern_ipc_perm *perm = perm_of(msq);
    const struct ipc_security_struct *qsec = ipc_sec(perm);
    // The receiver may be another task: a sender hands the message to a
    // waiting receiver directly.
    u32 sid = task_sid(target);
    struct common_audit_data ad;
    ipc_audit_data(&ad, perm);
    int rc = avc_has_perm(sid, qsec->sid, SECCLASS_MSGQ, MSGQ__READ, &ad);
    if (!rc)
        rc = avc_has_perm(sid, msg_sec(msg)->sid, SECCLASS_MSG, MSG__RECEIVE, &ad);
    return rc;
}

// ---- shared memory

int setovix_shm_alloc_security(struct shmid_kernel *shp)
{
    return ipc_alloc_and_create(perm_of(shp), SECCLASS_SHM, SHM__CREATE);
}

void setovix_shm_free_security(struct shmid_kernel *shp) { ipc_free_security(perm_of(shp)); }

int setovix_shm_associate(struct shmid_kernel *shp, int) { return ipc_has_perm(perm_of(shp), SHM__ASSOCIATE); }

int setovix_shm_shmctl(struct shmid_kernel *shp, int cmd)
{
    switch (cmd) {
    case IPC_INFO:
    case SHM_INFO:
        return task_has_system(current, SYSTEM__IPC_INFO);
    case IPC_STAT:
    case SHM_STAT:
        return ipc_has_perm(perm_of(shp), SHM__GETATTR | SHM__ASSOCIATE);
    case IPC_SET:
        return ipc_has_perm(perm_of(shp), SHM__SETATTR);
    case SHM_LOCK:
    case SHM_UNLOCK:
        return ipc_has_perm(perm_of(shp), SHM__LOCK);
    case IPC_RMID:
        return ipc_has_perm(perm_of(shp), SHM__DESTROY);
    default:
        return 0;
    }
}

int setovix_shm_shmat(struct shmid_kernel *shp, char *, int shmflg)
{
    u32 perms = (shmflg & SHM_RDONLY) ? SHM__READ : SHM__READ | SHM__WRITE;
    return ipc_has_perm(perm_of(shp), perms);
}

// ---- semaphores

int setovix_sem_alloc_security(struct sem_array *sma)
{
    return ipc_alloc_and_create(perm_of(sma), SECCLASS_SEM, SEM__CREATE);
}

void setovix_sem_free_security(struct sem_array *sma) { ipc_free_security(perm_of(sma)); }

int setovix_sem_associate(struct sem_array *sma, int) { return ipc_has_perm(perm_of(sma), SEM__ASSOCIATE); }

int setovix_sem_semctl(struct sem_array *sma, int cmd)
{
    u32 perms;
    switch (cmd) {
    case IPC_INFO:
    case SEM_INFO:
        return task_has_system(current, SYSTEM__IPC_INFO);
    case GETPID:
    case GETNCNT:
    case GETZCNT:
        perms = SEM__GETATTR;
        break;
    case GETVAL:
    case GETALL:
        perms = SEM__READ;
        break;
    case SETVAL:
    case SETALL:
        perms = SEM__WRITE;
        break;
    case IPC_RMID:
        perms = SEM__DESTROY;
        break;
    case IPC_SET:
        perms = SEM__SETATTR;
        break;
    case IPC_STAT:
    case SEM_STAT:
        perms = SEM__GETATTR | SEM__ASSOCIATE;
        break;
    default:
        return 0;
    }
    return ipc_has_perm(perm_of(sma), perms);
}

int setovix_sem_semop(struct sem_array *sma, struct sembuf *, unsigned int, int alter)
{
    return ipc_has_perm(perm_of(sma), alter ? SEM__READ | SEM__WRITE : SEM__READ);
}

// ---- the shared permission check and labels

int setovix_ipc_permission(struct kern_ipc_perm *ipcp, short flag)
{
    u32 av = 0;
    if (flag & 0444)
        av |= IPC__UNIX_READ;
    if (flag & 0222)
        av |= IPC__UNIX_WRITE;
    return av ? ipc_has_perm(ipcp, av) : 0;
}

void setovix_ipc_getsecid(struct kern_ipc_perm *ipcp, u32 *secid) { *secid = ipc_sec(ipcp)->sid; }

} // namespace

void setovix_install_ipc_hooks(struct security_operations *ops)
{
    ops->ipc_permission = setovix_ipc_permission;
    ops->ipc_getsecid = setovix_ipc_getsecid;
    ops->msg_msg_alloc_security = setovix_msg_msg_alloc_security;
    ops->msg_msg_free_security = setovix_msg_msg_free_security;
    ops->msg_queue_alloc_security = setovix_msg_queue_alloc_security;
    ops->msg_queue_free_security = setovix_msg_queue_free_security;
    ops->msg_queue_associate = setovix_msg_queue_associate;
    ops->msg_queue_msgctl = setovix_msg_queue_msgctl;
    ops->msg_queue_msgsnd = setovix_msg_queue_msgsnd;
    ops->msg_queue_msgrcv = setovix_msg_queue_msgrcv;
    ops->shm_alloc_security = setovix_shm_alloc_security;
    ops->shm_free_security = setovix_shm_free_security;
    ops->shm_associate = setovix_shm_associate;
    ops->shm_shmctl = setovix_shm_shmctl;
    ops->shm_shmat = setovix_shm_shmat;
    ops->sem_alloc_security = setovix_sem_alloc_security;
    ops->sem_free_security = setovix_sem_free_security;
    ops->sem_associate = setovix_sem_associate;
    ops->sem_semctl = setovix_sem_semctl;
    ops->sem_semop = setovix_sem_semop;
}

// System V semaphore sets: semget, semop/semtimedop, semctl, the per-process
// undo lists fork shares and exit applies, and /proc/sysvipc/sem.
//
// A set has one lock for the whole array (the header's lock) and one per
// semaphore.  A single-element operation takes only its semaphore's lock
// while no multi-element ("complex") operation sleeps on the set; as soon
// as one does, every path takes the array lock.  Sleepers wait on queues
// in arrival order; every change retries the queues it can unblock, and
// the wake-ups it decides on are collected under the lock and issued after
// it is dropped.
#include <tovix/atomic.h>
#include <tovix/capability.h>
#include <tovix/compiler.h>
#include <tovix/cred.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/ipc.h>
#include <tovix/ipc_namespace.h>
#include <tovix/list.h>
#include <tovix/nsproxy.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/rculist.h>
#include <tovix/rcupdate.h>
#include <tovix/rwsem.h>
#include <tovix/sched.h>
#include <tovix/sched_task.h>
#include <tovix/security.h>
#include <tovix/sem.h>
#include <tovix/seq_file.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/time.h>
#include <tovix/timekeeping.h>
#include <tovix/uaccess.h>
#include <tovix/uidgid.h>
#include <tovix/x86/processor.h>
#include <uapi/tovix/sched.h>
#include <uapi/tovix/sem.h>
#include <uapi/tovix/stat.h>

#include "util.h"

// One semaphore; each on its own cache line so that operations on
// different semaphores of a set do not share one.
struct alignas(64) sem {
    int semval;
    int sempid;
    spinlock_t lock;
    struct list_head pending_alter; // single decrements, while no complex sleeper exists
    struct list_head pending_const; // single wait-for-zero operations
    unsigned long sem_otime;
};

struct alignas(64) sem_array {
    struct kern_ipc_perm sem_perm; // its lock is the array lock
    unsigned long sem_ctime;
    struct sem *sem_base;
    struct list_head pending_alter; // complex alter ops, and every alter op while complex ones exist
    struct list_head pending_const; // complex wait-for-zero ops
    struct list_head list_id;       // undo records of this set
    int sem_nsems;
    int complex_count; // sleeping operations with more than one element
};

// A sleeping operation; lives on the sleeper's stack.
struct sem_queue {
    struct list_head list;
    struct task_struct *sleeper;
    struct sem_undo *undo;
    int pid; // the caller's thread group; carries the result during the hand-over
    int status;
    struct sembuf *sops;
    struct sembuf *blocking;
    int nsops;
    int alter;
};

// One process's adjustments for one set.
struct sem_undo {
    struct list_head list_proc; // in the process's list, walked under RCU
    struct callback_head rcu;
    struct sem_undo_list *ulp;
    struct list_head list_id; // in the set's list_id
    int semid;                // -1 once the set is gone
    short *semadj;
};

// Shared by the tasks of a process that share undo state (CLONE_SYSVSEM).
struct sem_undo_list {
    atomic_t refcnt;
    spinlock_t lock;
    struct list_head list_proc; // most recently used first
};

namespace {

// While a woken entry's status reads this, the waker may still touch it.
constexpr int IN_WAKEUP = 1;
// Operation elements and semaphore values handled on the stack.
constexpr int SEMOPM_FAST = 64;
constexpr int SEMMSL_FAST = 256;

inline struct ipc_ids &sem_ids(struct ipc_namespace *ns) { return ns->ids[IPC_SEM_IDS]; }
inline struct sem_array *to_sma(struct kern_ipc_perm *p) { return container_of(p, struct sem_array, sem_perm); }
inline void full_barrier() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

struct sem_array *sem_obtain_object(struct ipc_namespace *ns, int id)
{
    struct kern_ipc_perm *ipcp = ipc_obtain_object(&sem_ids(ns), id);
    if (IS_ERR(ipcp))
        return (struct sem_array *)ipcp;
    return to_sma(ipcp);
}

struct sem_array *sem_obtain_object_check(struct ipc_namespace *ns, int id)
{
    struct kern_ipc_perm *ipcp = ipc_obtain_object_check(&sem_ids(ns), id);
    if (IS_ERR(ipcp))
        return (struct sem_array *)ipcp;
    return to_sma(ipcp);
}

void sem_rcu_free(struct callback_head *head)
{
    auto *sma = static_cast<struct sem_array *>(ipc_rcu_to_struct(head));
    security_sem_free(sma);
    ipc_rcu_free(head);
}

// ---- locking

// With the array lock held: waits until no single-semaphore holder is
// still inside its critical section.  Those only exist in simple mode.
void sem_wait_array(struct sem_array *sma)
{
    if (sma->complex_count)
        return;
    for (int i = 0; i < sma->sem_nsems; i++)
        spin_unlock_wait(&sma->sem_base[i].lock);
}

// Moving to complex mode: every semaphore's alter queue goes onto the
// front of the array-wide one, in semaphore order.
void merge_queues(struct sem_array *sma)
{
    for (int i = 0; i < sma->sem_nsems; i++)
        list_splice_init(&sma->sem_base[i].pending_alter, &sma->pending_alter);
}

// Back in simple mode: each array-wide alter waiter returns, in order, to
// the queue of the semaphore its first element names.
void unmerge_queues(struct sem_array *sma)
{
    if (sma->complex_count)
        return;
    struct sem_queue *q, *tq;
    list_for_each_entry_safe(q, tq, &sma->pending_alter, list) {
        struct sem *curr = &sma->sem_base[q->sops[0].sem_num];
        list_move_tail(&q->list, &curr->pending_alter);
    }
}

// The number of the semaphore whose lock is held, or -1 for the array
// lock.  Only a one-element operation may take a semaphore lock.
int sem_lock(struct sem_array *sma, struct sembuf *sops, int nsops)
{
    if (nsops != 1) {
        ipc_lock_object(&sma->sem_perm);
        sem_wait_array(sma);
        return -1;
    }
    struct sem *s = &sma->sem_base[sops->sem_num];
    if (READ_ONCE(sma->complex_count) == 0) {
        spin_lock(&s->lock);
        // Pairs with the array holder's wait on this lock: either it sees
        // our lock taken, or we see its lock taken.
        full_barrier();
        if (!spin_is_locked(&sma->sem_perm.lock)) {
            full_barrier();
            if (READ_ONCE(sma->complex_count) == 0)
                return sops->sem_num;
        }
        spin_unlock(&s->lock);
    }
    ipc_lock_object(&sma->sem_perm);
    if (sma->complex_count == 0) {
        // No complex operation can appear while we hold the semaphore
        // lock: its creator must wait for it under the array lock.
        spin_lock(&s->lock);
        ipc_unlock_object(&sma->sem_perm);
        return sops->sem_num;
    }
    return -1;
}

void sem_unlock(struct sem_array *sma, int locknum)
{
    if (locknum == -1) {
        unmerge_queues(sma);
        ipc_unlock_object(&sma->sem_perm);
    } else {
        spin_unlock(&sma->sem_base[locknum].lock);
    }
}

// Relocks a set after a sleep, by index only; deleted meanwhile: -EINVAL.
struct sem_array *sem_obtain_lock(struct ipc_namespace *ns, int id, struct sembuf *sops, int nsops, int *locknum)
{
    struct kern_ipc_perm *ipcp = ipc_obtain_object(&sem_ids(ns), id);
    if (IS_ERR(ipcp))
        return (struct sem_array *)ipcp;
    struct sem_array *sma = to_sma(ipcp);
    *locknum = sem_lock(sma, sops, nsops);
    if (ipc_valid_object(ipcp))
        return sma;
    sem_unlock(sma, *locknum);
    return (struct sem_array *)ERR_PTR(-EINVAL);
}

// Called inside an RCU section with a reference held across a sleep.
void sem_lock_and_putref(struct sem_array *sma)
{
    sem_lock(sma, nullptr, -1);
    ipc_rcu_putref(sma, sem_rcu_free);
}

// ---- wake-ups

void wake_up_sem_queue_prepare(struct list_head *pt, struct sem_queue *q, int error)
{
    if (list_empty(pt)) {
        // The sleeper spins on IN_WAKEUP: keep the window short.
        preempt_disable();
    }
    q->status = IN_WAKEUP;
    q->pid = error;
    list_add_tail(&q->list, pt);
}

void wake_up_sem_queue_do(struct list_head *pt)
{
    bool did_something = !list_empty(pt);
    struct sem_queue *q, *t;
    list_for_each_entry_safe(q, t, pt, list) {
        wake_up_process(q->sleeper);
        // The entry may vanish once the sleeper sees its result.
        __atomic_thread_fence(__ATOMIC_RELEASE);
        WRITE_ONCE(q->status, q->pid);
    }
    if (did_something)
        preempt_enable();
}

int get_queue_result(struct sem_queue *q)
{
    int error = READ_ONCE(q->status);
    while (unlikely(error == IN_WAKEUP)) {
        cpu_relax();
        error = READ_ONCE(q->status);
    }
    return error;
}

void unlink_queue(struct sem_array *sma, struct sem_queue *q)
{
    list_del(&q->list);
    if (q->nsops > 1)
        sma->complex_count--;
}

// ---- trying an operation

// All elements or none: 0 done, 1 must sleep, -EAGAIN (IPC_NOWAIT on the
// blocking element) or -ERANGE.
int perform_atomic_semop(struct sem_array *sma, struct sem_queue *q)
{
    struct sembuf *sops = q->sops;
    int nsops = q->nsops;
    struct sem_undo *un = q->undo;
    int result = 0;
    int i;
    for (i = 0; i < nsops; i++) {
        struct sembuf *sop = &sops[i];
        struct sem *curr = &sma->sem_base[sop->sem_num];
        int sem_op = sop->sem_op;
        int v = curr->semval;
        if ((sem_op == 0 && v != 0) || v + sem_op < 0) {
            q->blocking = sop;
            result = (sop->sem_flg & IPC_NOWAIT) ? -EAGAIN : 1;
            goto undo;
        }
        if (v + sem_op > SEMVMX) {
            result = -ERANGE;
            goto undo;
        }
        if (sop->sem_flg & SEM_UNDO) {
            int adj = un->semadj[sop->sem_num] - sem_op;
            if (adj < -SEMAEM - 1 || adj > SEMAEM) {
                result = -ERANGE;
                goto undo;
            }
            un->semadj[sop->sem_num] = (short)adj;
        }
        curr->semval = v + sem_op;
    }
    for (i = 0; i < nsops; i++)
        sma->sem_base[sops[i].sem_num].sempid = q->pid;
    return 0;

undo:
    // Element i was not applied; revert the earlier ones, last first.
    while (--i >= 0) {
        struct sembuf *sop = &sops[i];
        sma->sem_base[sop->sem_num].semval -= sop->sem_op;
        if (sop->sem_flg & SEM_UNDO)
            un->semadj[sop->sem_num] = (short)(un->semadj[sop->sem_num] + sop->sem_op);
    }
    return result;
}

// ---- the update pass

// Retries wait-for-zero sleepers: those of semaphore `semnum`, or the
// array-wide complex ones for -1.
int wake_const_ops(struct sem_array *sma, int semnum, struct list_head *pt)
{
    struct list_head *pending =
        semnum == -1 ? &sma->pending_const : &sma->sem_base[semnum].pending_const;
    int semop_completed = 0;
    struct sem_queue *q, *tmp;
    list_for_each_entry_safe(q, tmp, pending, list) {
        int error = perform_atomic_semop(sma, q);
        if (error > 0)
            continue;
        unlink_queue(sma, q);
        wake_up_sem_queue_prepare(pt, q, error);
        if (error == 0)
            semop_completed = 1;
    }
    return semop_completed;
}

// Wait-for-zero sleepers of every semaphore of `sops` (every semaphore
// when null) that is now 0, then the array-wide ones.
int do_smart_wakeup_zero(struct sem_array *sma, struct sembuf *sops, int nsops, struct list_head *pt)
{
    int semop_completed = 0;
    bool got_zero = false;
    if (sops) {
        for (int i = 0; i < nsops; i++) {
            int num = sops[i].sem_num;
            if (sma->sem_base[num].semval == 0) {
                got_zero = true;
                semop_completed |= wake_const_ops(sma, num, pt);
            }
        }
    } else {
        for (int i = 0; i < sma->sem_nsems; i++) {
            if (sma->sem_base[i].semval == 0) {
                got_zero = true;
                semop_completed |= wake_const_ops(sma, i, pt);
            }
        }
    }
    if (got_zero)
        semop_completed |= wake_const_ops(sma, -1, pt);
    return semop_completed;
}

// After a completed entry, the walk must start over when an earlier,
// still blocked entry could now succeed.
bool check_restart(struct sem_array *sma, struct sem_queue *q)
{
    return !list_empty(&sma->pending_alter) || q->nsops > 1;
}

// Retries alter sleepers: semaphore `semnum`'s queue, or the array-wide
// one for -1.
int update_queue(struct sem_array *sma, int semnum, struct list_head *pt)
{
    struct list_head *pending =
        semnum == -1 ? &sma->pending_alter : &sma->sem_base[semnum].pending_alter;
    int semop_completed = 0;
again:
    struct sem_queue *q, *tmp;
    list_for_each_entry_safe(q, tmp, pending, list) {
        // Only decrements wait here: none can succeed on a zero.
        if (semnum != -1 && sma->sem_base[semnum].semval == 0)
            break;
        int error = perform_atomic_semop(sma, q);
        if (error > 0)
            continue;
        unlink_queue(sma, q);
        bool restart = false;
        if (error == 0) {
            semop_completed = 1;
            do_smart_wakeup_zero(sma, q->sops, q->nsops, pt);
            restart = check_restart(sma, q);
        }
        wake_up_sem_queue_prepare(pt, q, error);
        if (restart)
            goto again;
    }
    return semop_completed;
}

void do_smart_update(struct sem_array *sma, struct sembuf *sops, int nsops, int otime, struct list_head *pt)
{
    otime |= do_smart_wakeup_zero(sma, sops, nsops, pt);
    if (!list_empty(&sma->pending_alter)) {
        otime |= update_queue(sma, -1, pt);
    } else if (!sops) {
        for (int i = 0; i < sma->sem_nsems; i++)
            otime |= update_queue(sma, i, pt);
    } else {
        // Decrements cannot unblock anybody.
        for (int i = 0; i < nsops; i++)
            if (sops[i].sem_op > 0)
                otime |= update_queue(sma, sops[i].sem_num, pt);
    }
    if (otime)
        sma->sem_base[sops ? sops[0].sem_num : 0].sem_otime = get_seconds();
}

unsigned long get_semotime(struct sem_array *sma)
{
    unsigned long t = 0;
    for (int i = 0; i < sma->sem_nsems; i++)
        if (sma->sem_base[i].sem_otime > t)
            t = sma->sem_base[i].sem_otime;
    return t;
}

// ---- removal

// Called with the array lock held inside an RCU section (and the table
// semaphore written); unlocks both.
void freeary(struct ipc_namespace *ns, struct kern_ipc_perm *ipcp)
{
    struct sem_array *sma = to_sma(ipcp);
    sem_wait_array(sma);

    // The undo records die with the set; a process exiting meanwhile
    // finds semid -1 and leaves them alone.
    struct sem_undo *un, *tu;
    list_for_each_entry_safe(un, tu, &sma->list_id, list_id) {
        list_del(&un->list_id);
        spin_lock(&un->ulp->lock);
        un->semid = -1;
        list_del_rcu(&un->list_proc);
        spin_unlock(&un->ulp->lock);
        kfree_rcu(un, rcu);
    }

    struct list_head tasks;
    INIT_LIST_HEAD(&tasks);
    struct sem_queue *q, *tq;
    list_for_each_entry_safe(q, tq, &sma->pending_const, list) {
        unlink_queue(sma, q);
        wake_up_sem_queue_prepare(&tasks, q, -EIDRM);
    }
    list_for_each_entry_safe(q, tq, &sma->pending_alter, list) {
        unlink_queue(sma, q);
        wake_up_sem_queue_prepare(&tasks, q, -EIDRM);
    }
    for (int i = 0; i < sma->sem_nsems; i++) {
        struct sem *s = &sma->sem_base[i];
        list_for_each_entry_safe(q, tq, &s->pending_const, list) {
            unlink_queue(sma, q);
            wake_up_sem_queue_prepare(&tasks, q, -EIDRM);
        }
        list_for_each_entry_safe(q, tq, &s->pending_alter, list) {
            unlink_queue(sma, q);
            wake_up_sem_queue_prepare(&tasks, q, -EIDRM);
        }
    }

    ipc_rmid(&sem_ids(ns), &sma->sem_perm);
    sem_unlock(sma, -1);
    rcu_read_unlock();
    wake_up_sem_queue_do(&tasks);
    ns->used_sems -= sma->sem_nsems;
    ipc_rcu_putref(sma, sem_rcu_free);
}

// ---- creation

int newary(struct ipc_namespace *ns, struct ipc_params *params)
{
    int nsems = params->u.nsems;
    if (!nsems)
        return -EINVAL;
    // The limits come unchecked from kernel.sem: neither the sum nor the
    // set's size may wrap.
    if ((long long)ns->used_sems + nsems > ns->sem_ctls[SEM_CTL_MNS])
        return -ENOSPC;

    size_t size;
    if (__builtin_mul_overflow(sizeof(struct sem), (size_t)nsems, &size) ||
        __builtin_add_overflow(size, sizeof(struct sem_array), &size))
        return -ENOMEM;
    auto *sma = static_cast<struct sem_array *>(ipc_rcu_alloc(size));
    if (!sma)
        return -ENOMEM;
    memset(sma, 0, size);
    sma->sem_perm.mode = (umode_t)(params->flg & S_IRWXUGO);
    sma->sem_perm.key = params->key;
    sma->sem_perm.security = nullptr;
    int retval = security_sem_alloc(sma);
    if (retval) {
        ipc_rcu_putref(sma, ipc_rcu_free);
        return retval;
    }

    sma->sem_base = reinterpret_cast<struct sem *>(sma + 1);
    for (int i = 0; i < nsems; i++) {
        spin_lock_init(&sma->sem_base[i].lock);
        INIT_LIST_HEAD(&sma->sem_base[i].pending_alter);
        INIT_LIST_HEAD(&sma->sem_base[i].pending_const);
    }
    sma->complex_count = 0;
    INIT_LIST_HEAD(&sma->pending_alter);
    INIT_LIST_HEAD(&sma->pending_const);
    INIT_LIST_HEAD(&sma->list_id);
    sma->sem_nsems = nsems;
    sma->sem_ctime = get_seconds();

    int id = ipc_addid(&sem_ids(ns), &sma->sem_perm, ns->sem_ctls[SEM_CTL_MNI]);
    if (id < 0) {
        ipc_rcu_putref(sma, sem_rcu_free);
        return id;
    }
    ns->used_sems += nsems;
    sem_unlock(sma, -1);
    rcu_read_unlock();
    return sma->sem_perm.id;
}

int sem_security(struct kern_ipc_perm *ipcp, int semflg)
{
    return security_sem_associate(to_sma(ipcp), semflg);
}

int sem_more_checks(struct kern_ipc_perm *ipcp, struct ipc_params *params)
{
    return params->u.nsems > to_sma(ipcp)->sem_nsems ? -EINVAL : 0;
}

const struct ipc_ops sem_ops = {newary, sem_security, sem_more_checks};

// ---- undo records

// The caller's undo list, made on first use.
int get_undo_list(struct sem_undo_list **ulpp)
{
    struct sem_undo_list *ulp = current->sysvsem.undo_list;
    if (!ulp) {
        ulp = static_cast<struct sem_undo_list *>(kzalloc(sizeof(*ulp), GFP_KERNEL_CTX));
        if (!ulp)
            return -ENOMEM;
        spin_lock_init(&ulp->lock);
        atomic_set(&ulp->refcnt, 1);
        INIT_LIST_HEAD(&ulp->list_proc);
        current->sysvsem.undo_list = ulp;
    }
    *ulpp = ulp;
    return 0;
}

struct sem_undo *__lookup_undo(struct sem_undo_list *ulp, int semid)
{
    struct sem_undo *un;
    list_for_each_entry_rcu(un, &ulp->list_proc, list_proc)
        if (un->semid == semid)
            return un;
    return nullptr;
}

// With the list lock held: the record moves to the front, where the next
// lookup finds it first.
struct sem_undo *lookup_undo(struct sem_undo_list *ulp, int semid)
{
    struct sem_undo *un = __lookup_undo(ulp, semid);
    if (un) {
        list_del_rcu(&un->list_proc);
        list_add_rcu(&un->list_proc, &ulp->list_proc);
    }
    return un;
}

// The caller's undo record for the set, made on first use.  On success
// the caller is inside an RCU section; on error it is not.
struct sem_undo *find_alloc_undo(struct ipc_namespace *ns, int semid)
{
    struct sem_undo_list *ulp;
    int error = get_undo_list(&ulp);
    if (error)
        return (struct sem_undo *)ERR_PTR(error);

    rcu_read_lock();
    spin_lock(&ulp->lock);
    struct sem_undo *un = lookup_undo(ulp, semid);
    spin_unlock(&ulp->lock);
    if (un)
        return un;

    struct sem_array *sma = sem_obtain_object_check(ns, semid);
    if (IS_ERR(sma)) {
        rcu_read_unlock();
        return (struct sem_undo *)sma;
    }
    int nsems = sma->sem_nsems;
    if (!ipc_rcu_getref(sma)) {
        rcu_read_unlock();
        return (struct sem_undo *)ERR_PTR(-EIDRM);
    }
    rcu_read_unlock();

    // A set of over two million semaphores needs more than kmalloc serves.
    auto *fresh = static_cast<struct sem_undo *>(
        kzalloc(sizeof(struct sem_undo) + sizeof(short) * (size_t)nsems, GFP_KERNEL_CTX | GFP_QUIET));
    if (!fresh) {
        ipc_rcu_putref(sma, sem_rcu_free);
        return (struct sem_undo *)ERR_PTR(-ENOMEM);
    }

    rcu_read_lock();
    sem_lock_and_putref(sma);
    if (!ipc_valid_object(&sma->sem_perm)) {
        sem_unlock(sma, -1);
        rcu_read_unlock();
        kfree(fresh);
        return (struct sem_undo *)ERR_PTR(-EIDRM);
    }
    spin_lock(&ulp->lock);
    // Another thread sharing the list may have made it meanwhile.
    un = lookup_undo(ulp, semid);
    if (un) {
        kfree(fresh);
    } else {
        fresh->semadj = reinterpret_cast<short *>(fresh + 1);
        fresh->ulp = ulp;
        fresh->semid = semid;
        list_add_rcu(&fresh->list_proc, &ulp->list_proc);
        list_add(&fresh->list_id, &sma->list_id);
        un = fresh;
    }
    spin_unlock(&ulp->lock);
    sem_unlock(sma, -1);
    return un;
}

// ---- semctl

int copy_semid_to_user(void __user *buf, struct semid64_ds *in, int version)
{
    if (version == IPC_64)
        return copy_to_user(buf, in, sizeof(*in)) ? -EFAULT : 0;
    struct semid_ds out = {};
    ipc64_perm_to_ipc_perm(&in->sem_perm, &out.sem_perm);
    out.sem_otime = (int)in->sem_otime;
    out.sem_ctime = (int)in->sem_ctime;
    out.sem_nsems = (unsigned short)in->sem_nsems;
    return copy_to_user(buf, &out, sizeof(out)) ? -EFAULT : 0;
}

int copy_semid_from_user(struct semid64_ds *out, void __user *buf, int version)
{
    if (version == IPC_64)
        return copy_from_user(out, buf, sizeof(*out)) ? -EFAULT : 0;
    struct semid_ds old;
    if (copy_from_user(&old, buf, sizeof(old)))
        return -EFAULT;
    out->sem_perm.uid = old.sem_perm.uid;
    out->sem_perm.gid = old.sem_perm.gid;
    out->sem_perm.mode = old.sem_perm.mode;
    return 0;
}

// The limits and usage records, and the status commands (no set lock).
long semctl_nolock(struct ipc_namespace *ns, int semid, int cmd, int version, void __user *p)
{
    if (cmd == IPC_INFO || cmd == SEM_INFO) {
        int err = security_sem_semctl(nullptr, cmd);
        if (err)
            return err;
        struct seminfo si = {};
        si.semmni = ns->sem_ctls[SEM_CTL_MNI];
        si.semmns = ns->sem_ctls[SEM_CTL_MNS];
        si.semmsl = ns->sem_ctls[SEM_CTL_MSL];
        si.semopm = ns->sem_ctls[SEM_CTL_OPM];
        si.semvmx = SEMVMX;
        si.semmnu = SEMMNU;
        si.semmap = SEMMAP;
        si.semume = SEMUME;
        down_read(&sem_ids(ns).rwsem);
        if (cmd == SEM_INFO) {
            si.semusz = sem_ids(ns).in_use;
            si.semaem = ns->used_sems;
        } else {
            si.semusz = SEMUSZ;
            si.semaem = SEMAEM;
        }
        int max_id = ipc_get_maxid(&sem_ids(ns));
        up_read(&sem_ids(ns).rwsem);
        if (copy_to_user(p, &si, sizeof(si)))
            return -EFAULT;
        return max_id < 0 ? 0 : max_id;
    }

    // IPC_STAT by identifier, SEM_STAT by table index.
    struct semid64_ds tbuf = {};
    int id = 0;
    rcu_read_lock();
    struct sem_array *sma;
    if (cmd == SEM_STAT) {
        sma = sem_obtain_object(ns, semid);
        if (IS_ERR(sma)) {
            rcu_read_unlock();
            return PTR_ERR(sma);
        }
        id = sma->sem_perm.id;
    } else {
        sma = sem_obtain_object_check(ns, semid);
        if (IS_ERR(sma)) {
            rcu_read_unlock();
            return PTR_ERR(sma);
        }
    }
    long err = -EACCES;
    if (ipcperms(ns, &sma->sem_perm, S_IRUGO))
        goto out_unlock;
    err = security_sem_semctl(sma, cmd);
    if (err)
        goto out_unlock;
    kernel_to_ipc64_perm(&sma->sem_perm, &tbuf.sem_perm);
    tbuf.sem_otime = (unsigned int)get_semotime(sma);
    tbuf.sem_ctime = (unsigned int)sma->sem_ctime;
    tbuf.sem_nsems = (unsigned int)sma->sem_nsems;
    rcu_read_unlock();
    if (copy_semid_to_user(p, &tbuf, version))
        return -EFAULT;
    return id;

out_unlock:
    rcu_read_unlock();
    return err;
}

// The first array-wide sleeper that GETNCNT or GETZCNT looks at.
atomic_t semcnt_noted;

// Whether a sleeper of the array-wide queues waits on `semnum`: for an
// increase (its blocking element decrements) or for zero.
int check_qop(struct sem_queue *q, int semnum, bool count_zero)
{
    if (atomic_cmpxchg(&semcnt_noted, 0, 1) == 0)
        printk(KERN_INFO "semctl(GETNCNT/GETZCNT) is since 3.16 Single Unix Specification compliant.\n"
                         "The task %s (%d) triggered the difference, watch for misbehavior.\n",
               current->comm, task_tgid_vnr(current));
    struct sembuf *sop = q->blocking;
    if (sop->sem_num != semnum)
        return 0;
    if (count_zero && sop->sem_op == 0)
        return 1;
    if (!count_zero && sop->sem_op < 0)
        return 1;
    return 0;
}

int count_semcnt(struct sem_array *sma, int semnum, bool count_zero)
{
    int semcnt = 0;
    struct sem_queue *q;
    struct list_head *l = count_zero ? &sma->sem_base[semnum].pending_const : &sma->sem_base[semnum].pending_alter;
    list_for_each_entry(q, l, list)
        semcnt++;
    list_for_each_entry(q, &sma->pending_alter, list)
        semcnt += check_qop(q, semnum, count_zero);
    if (count_zero)
        list_for_each_entry(q, &sma->pending_const, list)
            semcnt += check_qop(q, semnum, count_zero);
    return semcnt;
}

long semctl_setval(struct ipc_namespace *ns, int semid, int semnum, unsigned long arg)
{
    int val = (int)arg;
    if (val > SEMVMX || val < 0)
        return -ERANGE;

    rcu_read_lock();
    struct sem_array *sma = sem_obtain_object_check(ns, semid);
    if (IS_ERR(sma)) {
        rcu_read_unlock();
        return PTR_ERR(sma);
    }
    if (semnum < 0 || semnum >= sma->sem_nsems) {
        rcu_read_unlock();
        return -EINVAL;
    }
    if (ipcperms(ns, &sma->sem_perm, S_IWUGO) || security_sem_semctl(sma, SETVAL)) {
        rcu_read_unlock();
        return -EACCES;
    }

    struct list_head tasks;
    INIT_LIST_HEAD(&tasks);
    sem_lock(sma, nullptr, -1);
    if (!ipc_valid_object(&sma->sem_perm)) {
        sem_unlock(sma, -1);
        rcu_read_unlock();
        return -EIDRM;
    }
    // A value set by hand makes every process's adjustment meaningless.
    struct sem_undo *un;
    list_for_each_entry(un, &sma->list_id, list_id)
        un->semadj[semnum] = 0;
    struct sem *curr = &sma->sem_base[semnum];
    curr->semval = val;
    curr->sempid = task_tgid_vnr(current);
    sma->sem_ctime = get_seconds();
    do_smart_update(sma, nullptr, 0, 0, &tasks);
    sem_unlock(sma, -1);
    rcu_read_unlock();
    wake_up_sem_queue_do(&tasks);
    return 0;
}

long semctl_main(struct ipc_namespace *ns, int semid, int semnum, int cmd, void __user *p)
{
    unsigned short fast_sem_io[SEMMSL_FAST];
    unsigned short *sem_io = fast_sem_io;
    struct list_head tasks;
    INIT_LIST_HEAD(&tasks);

    rcu_read_lock();
    struct sem_array *sma = sem_obtain_object_check(ns, semid);
    if (IS_ERR(sma)) {
        rcu_read_unlock();
        return PTR_ERR(sma);
    }
    int nsems = sma->sem_nsems;
    // The set's own allocation, 64 bytes a semaphore, bounds this.
    size_t io_size = sizeof(unsigned short) * (size_t)nsems;
    long err = -EACCES;
    if (ipcperms(ns, &sma->sem_perm, cmd == SETALL ? S_IWUGO : S_IRUGO))
        goto out_rcu_wakeup;
    err = security_sem_semctl(sma, cmd);
    if (err)
        goto out_rcu_wakeup;

    if (cmd == GETALL) {
        sem_lock(sma, nullptr, -1);
        if (!ipc_valid_object(&sma->sem_perm)) {
            err = -EIDRM;
            goto out_unlock;
        }
        if (nsems > SEMMSL_FAST) {
            if (!ipc_rcu_getref(sma)) {
                err = -EIDRM;
                goto out_unlock;
            }
            sem_unlock(sma, -1);
            rcu_read_unlock();
            sem_io = static_cast<unsigned short *>(ipc_alloc(io_size));
            if (!sem_io) {
                ipc_rcu_putref(sma, sem_rcu_free);
                return -ENOMEM;
            }
            rcu_read_lock();
            sem_lock_and_putref(sma);
            if (!ipc_valid_object(&sma->sem_perm)) {
                err = -EIDRM;
                goto out_unlock;
            }
        }
        for (int i = 0; i < nsems; i++)
            sem_io[i] = (unsigned short)sma->sem_base[i].semval;
        sem_unlock(sma, -1);
        rcu_read_unlock();
        err = copy_to_user(p, sem_io, io_size) ? -EFAULT : 0;
        goto out_free;
    }

    if (cmd == SETALL) {
        if (!ipc_rcu_getref(sma)) {
            err = -EIDRM;
            goto out_rcu_wakeup;
        }
        rcu_read_unlock();
        if (nsems > SEMMSL_FAST) {
            sem_io = static_cast<unsigned short *>(ipc_alloc(io_size));
            if (!sem_io) {
                ipc_rcu_putref(sma, sem_rcu_free);
                return -ENOMEM;
            }
        }
        if (copy_from_user(sem_io, p, io_size)) {
            ipc_rcu_putref(sma, sem_rcu_free);
            err = -EFAULT;
            goto out_free;
        }
        for (int i = 0; i < nsems; i++) {
            if (sem_io[i] > SEMVMX) {
                ipc_rcu_putref(sma, sem_rcu_free);
                err = -ERANGE;
                goto out_free;
            }
        }
        rcu_read_lock();
        sem_lock_and_putref(sma);
        if (!ipc_valid_object(&sma->sem_perm)) {
            err = -EIDRM;
            goto out_unlock;
        }
        for (int i = 0; i < nsems; i++)
            sma->sem_base[i].semval = sem_io[i];
        struct sem_undo *un;
        list_for_each_entry(un, &sma->list_id, list_id)
            for (int i = 0; i < nsems; i++)
                un->semadj[i] = 0;
        sma->sem_ctime = get_seconds();
        do_smart_update(sma, nullptr, 0, 0, &tasks);
        err = 0;
        goto out_unlock;
    }

    // GETVAL, GETPID, GETNCNT, GETZCNT: one semaphore.
    err = -EINVAL;
    if (semnum < 0 || semnum >= nsems)
        goto out_rcu_wakeup;
    sem_lock(sma, nullptr, -1);
    if (!ipc_valid_object(&sma->sem_perm)) {
        err = -EIDRM;
        goto out_unlock;
    }
    switch (cmd) {
    case GETVAL:
        err = sma->sem_base[semnum].semval;
        break;
    case GETPID:
        err = sma->sem_base[semnum].sempid;
        break;
    case GETNCNT:
        err = count_semcnt(sma, semnum, false);
        break;
    case GETZCNT:
        err = count_semcnt(sma, semnum, true);
        break;
    }

out_unlock:
    sem_unlock(sma, -1);
out_rcu_wakeup:
    rcu_read_unlock();
    wake_up_sem_queue_do(&tasks);
out_free:
    if (sem_io != fast_sem_io)
        ipc_free(sem_io, io_size);
    return err;
}

// IPC_SET and IPC_RMID, under the table semaphore.
long semctl_down(struct ipc_namespace *ns, int semid, int cmd, int version, void __user *p)
{
    struct semid64_ds semid64 = {};
    if (cmd == IPC_SET && copy_semid_from_user(&semid64, p, version))
        return -EFAULT;

    down_write(&sem_ids(ns).rwsem);
    rcu_read_lock();
    long err;
    struct sem_array *sma;
    struct kern_ipc_perm *ipcp = ipcctl_pre_down_nolock(ns, &sem_ids(ns), semid, cmd, &semid64.sem_perm, 0);
    if (IS_ERR(ipcp)) {
        err = PTR_ERR(ipcp);
        goto out_unlock1;
    }
    sma = to_sma(ipcp);
    err = security_sem_semctl(sma, cmd);
    if (err)
        goto out_unlock1;

    sem_lock(sma, nullptr, -1);
    if (cmd == IPC_RMID) {
        freeary(ns, ipcp);
        up_write(&sem_ids(ns).rwsem);
        return 0;
    }
    err = ipc_update_perm(&semid64.sem_perm, ipcp);
    if (!err)
        sma->sem_ctime = get_seconds();
    sem_unlock(sma, -1);
out_unlock1:
    rcu_read_unlock();
    up_write(&sem_ids(ns).rwsem);
    return err;
}

// /proc/sysvipc/sem: one set, locked by the walk.
int sysvipc_sem_proc_show(struct seq_file *s, void *it)
{
    struct user_namespace *user_ns = s->user_ns;
    auto *sma = static_cast<struct sem_array *>(it);
    // The walk holds only the array lock: let single-semaphore holders
    // finish before the times are read.
    sem_wait_array(sma);
    seq_printf(s, "%10d %10d  %4o %10u %5u %5u %5u %5u %10lu %10lu\n", sma->sem_perm.key, sma->sem_perm.id,
               (unsigned int)sma->sem_perm.mode, (unsigned int)sma->sem_nsems,
               from_kuid_munged(user_ns, sma->sem_perm.uid), from_kgid_munged(user_ns, sma->sem_perm.gid),
               from_kuid_munged(user_ns, sma->sem_perm.cuid), from_kgid_munged(user_ns, sma->sem_perm.cgid),
               get_semotime(sma), sma->sem_ctime);
    return 0;
}

} // namespace

extern "C" {

void sem_init_ns(struct ipc_namespace *ns)
{
    ns->sem_ctls[SEM_CTL_MSL] = SEMMSL;
    ns->sem_ctls[SEM_CTL_MNS] = SEMMNS;
    ns->sem_ctls[SEM_CTL_OPM] = SEMOPM;
    ns->sem_ctls[SEM_CTL_MNI] = SEMMNI;
    ns->used_sems = 0;
    ipc_init_ids(&sem_ids(ns));
}

void sem_exit_ns(struct ipc_namespace *ns)
{
    free_ipcs(ns, &sem_ids(ns), freeary);
    idr_destroy(&sem_ids(ns).ipcs_idr);
}

void __init sem_init(void)
{
    sem_init_ns(&init_ipc_ns);
    ipc_init_proc_interface("sysvipc/sem",
                            "       key      semid perms      nsems   uid   gid  cuid  cgid      otime      ctime\n",
                            IPC_SEM_IDS, sysvipc_sem_proc_show);
}

long sys_semget(key_t key, int nsems, int semflg)
{
    struct ipc_namespace *ns = current_ipc_ns();
    if (nsems < 0 || nsems > ns->sem_ctls[SEM_CTL_MSL])
        return -EINVAL;
    struct ipc_params params = {};
    params.key = key;
    params.flg = semflg;
    params.u.nsems = nsems;
    return ipcget(ns, &sem_ids(ns), &sem_ops, &params);
}

long sys_semtimedop(int semid, struct sembuf __user *tsops, unsigned int nsops, const struct timespec __user *timeout)
{
    struct ipc_namespace *ns = current_ipc_ns();
    struct sembuf fast_sops[SEMOPM_FAST];
    struct sembuf *sops = fast_sops;
    long jiffies_left = 0;
    long error;

    if (nsops < 1 || semid < 0)
        return -EINVAL;
    // A negative limit from kernel.sem allows no operation at all.
    if ((long long)nsops > ns->sem_ctls[SEM_CTL_OPM])
        return -E2BIG;
    size_t sops_size;
    if (__builtin_mul_overflow(sizeof(*sops), (size_t)nsops, &sops_size))
        return -ENOMEM;
    if (nsops > SEMOPM_FAST) {
        // A limit raised past what kmalloc serves fails quietly.
        sops = static_cast<struct sembuf *>(kmalloc(sops_size, GFP_KERNEL_CTX | GFP_QUIET));
        if (!sops)
            return -ENOMEM;
    }
    struct sem_undo *un;
    struct sem_array *sma;
    struct list_head tasks;
    struct sem_queue queue;
    int locknum;
    unsigned int max = 0;
    bool undos = false;
    int alter = 0;

    if (copy_from_user(sops, tsops, sops_size)) {
        error = -EFAULT;
        goto out_free;
    }
    if (timeout) {
        struct timespec ts;
        if (copy_from_user(&ts, timeout, sizeof(ts))) {
            error = -EFAULT;
            goto out_free;
        }
        if (ts.tv_sec < 0 || ts.tv_nsec < 0 || ts.tv_nsec >= NSEC_PER_SEC) {
            error = -EINVAL;
            goto out_free;
        }
        jiffies_left = (long)timespec_to_jiffies(&ts);
    }
    for (unsigned int i = 0; i < nsops; i++) {
        if (sops[i].sem_num >= max)
            max = sops[i].sem_num;
        if (sops[i].sem_flg & SEM_UNDO)
            undos = true;
        if (sops[i].sem_op != 0)
            alter = 1;
    }

    INIT_LIST_HEAD(&tasks);
    if (undos) {
        // Inside an RCU section on success.
        un = find_alloc_undo(ns, semid);
        if (IS_ERR(un)) {
            error = PTR_ERR(un);
            goto out_free;
        }
    } else {
        un = nullptr;
        rcu_read_lock();
    }

    sma = sem_obtain_object_check(ns, semid);
    if (IS_ERR(sma)) {
        rcu_read_unlock();
        error = PTR_ERR(sma);
        goto out_free;
    }
    error = -EFBIG;
    if (max >= (unsigned int)sma->sem_nsems)
        goto out_rcu_wakeup;
    error = -EACCES;
    if (ipcperms(ns, &sma->sem_perm, alter ? S_IWUGO : S_IRUGO))
        goto out_rcu_wakeup;
    error = security_sem_semop(sma, sops, nsops, alter);
    if (error)
        goto out_rcu_wakeup;

    error = -EIDRM;
    locknum = sem_lock(sma, sops, (int)nsops);
    // A removed set, or one whose identifier now names a newer set while
    // our record still speaks of the old one.
    if (!ipc_valid_object(&sma->sem_perm))
        goto out_unlock_free;
    if (un && un->semid == -1)
        goto out_unlock_free;

    queue.sops = sops;
    queue.nsops = (int)nsops;
    queue.undo = un;
    queue.pid = task_tgid_vnr(current);
    queue.alter = alter;
    queue.blocking = nullptr;

    error = perform_atomic_semop(sma, &queue);
    if (error == 0) {
        if (alter)
            do_smart_update(sma, sops, (int)nsops, 1, &tasks);
        else
            sma->sem_base[sops[0].sem_num].sem_otime = get_seconds();
    }
    if (error <= 0)
        goto out_unlock_free;

    if (nsops == 1) {
        struct sem *curr = &sma->sem_base[sops->sem_num];
        if (alter) {
            if (sma->complex_count)
                list_add_tail(&queue.list, &sma->pending_alter);
            else
                list_add_tail(&queue.list, &curr->pending_alter);
        } else {
            list_add_tail(&queue.list, &curr->pending_const);
        }
    } else {
        if (!sma->complex_count)
            merge_queues(sma);
        list_add_tail(&queue.list, alter ? &sma->pending_alter : &sma->pending_const);
        sma->complex_count++;
    }

    for (;;) {
        queue.status = -EINTR;
        queue.sleeper = current;
        __set_current_state(TASK_INTERRUPTIBLE);
        sem_unlock(sma, locknum);
        rcu_read_unlock();

        if (timeout)
            jiffies_left = schedule_timeout(jiffies_left);
        else
            schedule();

        error = get_queue_result(&queue);
        if (error != -EINTR) {
            // Completed by another task: semop orders like a barrier.
            full_barrier();
            goto out_free;
        }

        rcu_read_lock();
        sma = sem_obtain_lock(ns, semid, sops, (int)nsops, &locknum);
        error = get_queue_result(&queue);
        if (IS_ERR(sma)) {
            rcu_read_unlock();
            goto out_free;
        }
        if (error != -EINTR)
            goto out_unlock_free;
        if (timeout && jiffies_left == 0)
            error = -EAGAIN;
        // A wake-up with neither a result, a signal nor an expired
        // timeout: sleep on.
        if (error == -EINTR && !signal_pending(current))
            continue;
        unlink_queue(sma, &queue);
        break;
    }

out_unlock_free:
    sem_unlock(sma, locknum);
out_rcu_wakeup:
    rcu_read_unlock();
    wake_up_sem_queue_do(&tasks);
out_free:
    if (sops != fast_sops)
        kfree(sops);
    return error;
}

long sys_semctl(int semid, int semnum, int cmd, unsigned long arg)
{
    if (semid < 0)
        return -EINVAL;
    int version = ipc_parse_version(&cmd);
    struct ipc_namespace *ns = current_ipc_ns();
    void __user *p = (void __user *)arg;
    switch (cmd) {
    case IPC_INFO:
    case SEM_INFO:
    case IPC_STAT:
    case SEM_STAT:
        return semctl_nolock(ns, semid, cmd, version, p);
    case GETALL:
    case GETVAL:
    case GETPID:
    case GETNCNT:
    case GETZCNT:
    case SETALL:
        return semctl_main(ns, semid, semnum, cmd, p);
    case SETVAL:
        return semctl_setval(ns, semid, semnum, arg);
    case IPC_RMID:
    case IPC_SET:
        return semctl_down(ns, semid, cmd, version, p);
    default:
        return -EINVAL;
    }
}

int copy_semundo(unsigned long clone_flags, struct task_struct *tsk)
{
    if (clone_flags & CLONE_SYSVSEM) {
        struct sem_undo_list *ulp;
        int error = get_undo_list(&ulp);
        if (error)
            return error;
        atomic_inc(&ulp->refcnt);
        tsk->sysvsem.undo_list = ulp;
    } else {
        tsk->sysvsem.undo_list = nullptr;
    }
    return 0;
}

void exit_sem(struct task_struct *tsk)
{
    struct sem_undo_list *ulp = tsk->sysvsem.undo_list;
    if (!ulp)
        return;
    tsk->sysvsem.undo_list = nullptr;
    if (!atomic_dec_and_test(&ulp->refcnt))
        return;

    struct ipc_namespace *ns = tsk->nsproxy->ipc_ns;
    for (;;) {
        rcu_read_lock();
        struct sem_undo *un = list_entry_rcu(ulp->list_proc.next, struct sem_undo, list_proc);
        if (&un->list_proc == &ulp->list_proc) {
            // A removal may still hold the list lock after unlinking the
            // last record: let it finish before the list goes.
            spin_lock(&ulp->lock);
            spin_unlock(&ulp->lock);
            rcu_read_unlock();
            break;
        }
        spin_lock(&ulp->lock);
        int semid = un->semid;
        spin_unlock(&ulp->lock);
        // Its set was removed: the removal unlinked it together with
        // setting semid, so the next look finds the following record.
        if (semid == -1) {
            rcu_read_unlock();
            continue;
        }

        struct sem_array *sma = sem_obtain_object_check(ns, semid);
        if (IS_ERR(sma)) {
            // Being removed right now; the removal unlinks the record.
            rcu_read_unlock();
            continue;
        }
        sem_lock(sma, nullptr, -1);
        if (!ipc_valid_object(&sma->sem_perm)) {
            sem_unlock(sma, -1);
            rcu_read_unlock();
            continue;
        }
        un = __lookup_undo(ulp, semid);
        if (!un) {
            sem_unlock(sma, -1);
            rcu_read_unlock();
            continue;
        }

        list_del(&un->list_id);
        spin_lock(&ulp->lock);
        list_del_rcu(&un->list_proc);
        spin_unlock(&ulp->lock);

        for (int i = 0; i < sma->sem_nsems; i++) {
            struct sem *s = &sma->sem_base[i];
            if (un->semadj[i]) {
                s->semval += un->semadj[i];
                // A value changed by hand since may not take the whole
                // adjustment: clamp rather than fail.
                if (s->semval < 0)
                    s->semval = 0;
                if (s->semval > SEMVMX)
                    s->semval = SEMVMX;
                s->sempid = task_tgid_vnr(tsk);
            }
        }
        struct list_head tasks;
        INIT_LIST_HEAD(&tasks);
        do_smart_update(sma, nullptr, 0, 1, &tasks);
        sem_unlock(sma, -1);
        rcu_read_unlock();
        wake_up_sem_queue_do(&tasks);
        kfree_rcu(un, rcu);
    }
    kfree(ulp);
}

} // extern "C"

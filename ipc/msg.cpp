// System V message queues: msgget, msgsnd, msgrcv and msgctl, the
// namespace's queue table and limits, and /proc/sysvipc/msg.
//
// Every field of a queue is guarded by its q_perm.lock; the table semaphore
// is taken only by creation, IPC_SET, IPC_RMID and the info commands.
// Senders that must wait hold a reference on the queue across the sleep.
// Receivers hold none: they sleep inside nothing, come back into an RCU
// read section, and rely on whoever wakes them (a sender handing over a
// message, or the remover) storing the result in their stack record before
// the queue can be freed.  The waker first clears that slot, wakes, and
// only then stores the result, so a receiver that sees the slot empty
// spins: its record is still being touched.
#include <tovix/capability.h>
#include <tovix/compiler.h>
#include <tovix/cred.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/ipc_namespace.h>
#include <tovix/list.h>
#include <tovix/mm.h>
#include <tovix/printk.h>
#include <tovix/rcupdate.h>
#include <tovix/rwsem.h>
#include <tovix/sched.h>
#include <tovix/sched_task.h>
#include <tovix/security.h>
#include <tovix/seq_file.h>
#include <tovix/string.h>
#include <tovix/timekeeping.h>
#include <tovix/uaccess.h>
#include <tovix/uidgid.h>
#include <tovix/x86/processor.h>
#include <uapi/tovix/msg.h>
#include <uapi/tovix/stat.h>
#include <uapi/tovix/sysinfo.h>

#include "msgutil.h"
#include "util.h"

// One queue.  Named outside any namespace: the security hooks take it.
struct msg_queue {
    struct kern_ipc_perm q_perm;
    long q_stime;
    long q_rtime;
    long q_ctime;
    unsigned long q_cbytes;
    unsigned long q_qnum;
    unsigned long q_qbytes;
    pid_t q_lspid;
    pid_t q_lrpid;

    struct list_head q_messages;
    struct list_head q_receivers;
    struct list_head q_senders;
};

namespace {

// How a receiver picks a message.
enum search_mode : int {
    SEARCH_ANY = 1,
    SEARCH_EQUAL = 2,
    SEARCH_NOTEQUAL = 3,
    SEARCH_LESSEQUAL = 4,
    SEARCH_NUMBER = 5,
};

// A sleeping receiver, on its own stack.
struct msg_receiver {
    struct list_head r_list;
    struct task_struct *r_tsk;
    int r_mode;
    long r_msgtype;
    long r_maxsize;
    // A message or an error pointer; null while a waker still touches this
    // record.
    struct msg_msg *r_msg;
};

// A sleeping sender, on its own stack; list.next is null once the remover
// has detached it.
struct msg_sender {
    struct list_head list;
    struct task_struct *tsk;
};

constexpr const char proc_header[] =
    "       key      msqid perms      cbytes       qnum lspid lrpid   uid   gid  cuid  cgid      stime      rtime      ctime\n";

// Low memory given to queues: 1/MSG_MEM_SCALE of it, counted in queues of
// the default capacity.
constexpr unsigned long MSG_MEM_SCALE = 32;

constexpr long LONG_MAX_VALUE = static_cast<long>(~0ul >> 1);
constexpr long INT_MAX_VALUE = 0x7fffffff;

inline struct ipc_ids &msg_ids(struct ipc_namespace *ns) { return ns->ids[IPC_MSG_IDS]; }

inline struct msg_queue *msq_of(struct kern_ipc_perm *perm) { return container_of(perm, struct msg_queue, q_perm); }

struct msg_queue *msq_obtain_object(struct ipc_namespace *ns, int id)
{
    struct kern_ipc_perm *ipcp = ipc_obtain_object(&msg_ids(ns), id);
    if (IS_ERR(ipcp))
        return reinterpret_cast<struct msg_queue *>(ipcp);
    return msq_of(ipcp);
}

struct msg_queue *msq_obtain_object_check(struct ipc_namespace *ns, int id)
{
    struct kern_ipc_perm *ipcp = ipc_obtain_object_check(&msg_ids(ns), id);
    if (IS_ERR(ipcp))
        return reinterpret_cast<struct msg_queue *>(ipcp);
    return msq_of(ipcp);
}

inline struct msg_msg *err_msg(long err) { return static_cast<struct msg_msg *>(ERR_PTR(err)); }

void msg_rcu_free(struct callback_head *head)
{
    auto *msq = static_cast<struct msg_queue *>(ipc_rcu_to_struct(head));
    security_msg_queue_free(msq);
    ipc_rcu_free(head);
}

// Gives a sleeping receiver its result (queue lock held).
void hand_over(struct msg_receiver *msr, struct msg_msg *result)
{
    WRITE_ONCE(msr->r_msg, nullptr);
    wake_up_process(msr->r_tsk);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    __atomic_store_n(&msr->r_msg, result, __ATOMIC_RELEASE);
}

// Wakes every sleeping receiver with `err`, leaving them linked: each
// unlinks itself under the lock, or the queue is going away.
void expunge_all(struct msg_queue *msq, long err)
{
    struct msg_receiver *msr, *t;
    list_for_each_entry_safe(msr, t, &msq->q_receivers, r_list) hand_over(msr, err_msg(err));
}

void ss_add(struct msg_queue *msq, struct msg_sender *mss)
{
    mss->tsk = current;
    __set_current_state(TASK_INTERRUPTIBLE);
    list_add_tail(&mss->list, &msq->q_senders);
}

void ss_del(struct msg_sender *mss)
{
    if (mss->list.next)
        list_del(&mss->list);
}

// Wakes every sleeping sender; with `kill` (removal) also detaches them.
void ss_wakeup(struct list_head *h, bool kill)
{
    struct msg_sender *mss, *t;
    list_for_each_entry_safe(mss, t, h, list) {
        if (kill)
            mss->list.next = nullptr;
        wake_up_process(mss->tsk);
    }
}

bool testmsg(struct msg_msg *msg, long type, int mode)
{
    switch (mode) {
    case SEARCH_ANY:
    case SEARCH_NUMBER:
        return true;
    case SEARCH_LESSEQUAL:
        return msg->m_type <= type;
    case SEARCH_EQUAL:
        return msg->m_type == type;
    case SEARCH_NOTEQUAL:
        return msg->m_type != type;
    }
    return false;
}

// Hands `msg` to the first sleeping receiver that wants it: true if one
// took it.  Receivers whose buffer is too small get -E2BIG and the search
// goes on.
bool pipelined_send(struct msg_queue *msq, struct msg_msg *msg)
{
    struct msg_receiver *msr, *t;
    list_for_each_entry_safe(msr, t, &msq->q_receivers, r_list) {
        if (!testmsg(msg, msr->r_msgtype, msr->r_mode) ||
            security_msg_queue_msgrcv(msq, msg, msr->r_tsk, msr->r_msgtype, msr->r_mode))
            continue;
        list_del(&msr->r_list);
        if (msr->r_maxsize < static_cast<long>(msg->m_ts)) {
            hand_over(msr, err_msg(-E2BIG));
            continue;
        }
        msq->q_lrpid = task_pid_vnr(msr->r_tsk);
        msq->q_rtime = get_seconds();
        hand_over(msr, msg);
        return true;
    }
    return false;
}

// Removes a queue: called locked, inside an RCU read section, with the
// table semaphore held for writing; returns with both released.
void freeque(struct ipc_namespace *ns, struct kern_ipc_perm *ipcp)
{
    struct msg_queue *msq = msq_of(ipcp);
    expunge_all(msq, -EIDRM);
    ss_wakeup(&msq->q_senders, true);
    ipc_rmid(&msg_ids(ns), &msq->q_perm);
    ipc_unlock_object(&msq->q_perm);
    rcu_read_unlock();

    // Nobody can reach the messages any more.
    struct msg_msg *msg, *t;
    list_for_each_entry_safe(msg, t, &msq->q_messages, m_list) {
        atomic_dec(&ns->msg_hdrs);
        free_msg(msg);
    }
    (void)atomic_sub_return(static_cast<int>(msq->q_cbytes), &ns->msg_bytes);
    ipc_rcu_putref(msq, msg_rcu_free);
}

int newque(struct ipc_namespace *ns, struct ipc_params *params)
{
    auto *msq = static_cast<struct msg_queue *>(ipc_rcu_alloc(sizeof(struct msg_queue)));
    if (!msq)
        return -ENOMEM;
    memset(msq, 0, sizeof(*msq));
    msq->q_perm.mode = params->flg & S_IRWXUGO;
    msq->q_perm.key = params->key;
    msq->q_perm.security = nullptr;
    int retval = security_msg_queue_alloc(msq);
    if (retval) {
        ipc_rcu_putref(msq, ipc_rcu_free);
        return retval;
    }

    // Filled before the queue is entered: a lookup by index sees it at once.
    msq->q_stime = msq->q_rtime = 0;
    msq->q_ctime = get_seconds();
    msq->q_cbytes = msq->q_qnum = 0;
    msq->q_qbytes = ns->msg_ctlmnb;
    msq->q_lspid = msq->q_lrpid = 0;
    INIT_LIST_HEAD(&msq->q_messages);
    INIT_LIST_HEAD(&msq->q_receivers);
    INIT_LIST_HEAD(&msq->q_senders);

    int id = ipc_addid(&msg_ids(ns), &msq->q_perm, ns->msg_ctlmni);
    if (id < 0) {
        ipc_rcu_putref(msq, msg_rcu_free);
        return id;
    }
    ipc_unlock_object(&msq->q_perm);
    rcu_read_unlock();
    return msq->q_perm.id;
}

int msg_security(struct kern_ipc_perm *ipcp, int msgflg)
{
    return security_msg_queue_associate(msq_of(ipcp), msgflg);
}

constexpr struct ipc_ops msg_ops = {
    .getnew = newque,
    .associate = msg_security,
    .more_checks = nullptr,
};

long do_msgsnd(int msqid, long mtype, const void __user *mtext, size_t msgsz, int msgflg)
{
    struct ipc_namespace *ns = current_ipc_ns();
    if (static_cast<long>(msgsz) < 0 || msgsz > ns->msg_ctlmax || msqid < 0 || mtype < 1)
        return -EINVAL;

    struct msg_msg *msg = load_msg(mtext, msgsz);
    if (IS_ERR(msg))
        return PTR_ERR(msg);
    msg->m_type = mtype;
    msg->m_ts = msgsz;

    long err;
    rcu_read_lock();
    struct msg_queue *msq = msq_obtain_object_check(ns, msqid);
    if (IS_ERR(msq)) {
        err = PTR_ERR(msq);
        goto out_unlock1;
    }
    ipc_lock_object(&msq->q_perm);

    for (;;) {
        struct msg_sender s;

        err = -EACCES;
        if (ipcperms(ns, &msq->q_perm, S_IWUGO))
            goto out_unlock0;
        err = -EIDRM;
        if (!ipc_valid_object(&msq->q_perm))
            goto out_unlock0;
        err = security_msg_queue_msgsnd(msq, msg, msgflg);
        if (err)
            goto out_unlock0;

        // The count is bounded by the byte capacity too, so zero-length
        // messages cannot pile up without limit.
        if (msgsz + msq->q_cbytes <= msq->q_qbytes && 1 + msq->q_qnum <= msq->q_qbytes)
            break;

        err = -EAGAIN;
        if (msgflg & IPC_NOWAIT)
            goto out_unlock0;

        err = -EIDRM;
        if (!ipc_rcu_getref(msq))
            goto out_unlock0;
        ss_add(msq, &s);
        ipc_unlock_object(&msq->q_perm);
        rcu_read_unlock();
        schedule();

        rcu_read_lock();
        ipc_lock_object(&msq->q_perm);
        // The free is deferred past our RCU section, so the lock stays ours.
        ipc_rcu_putref(msq, msg_rcu_free);
        err = -EIDRM;
        if (!ipc_valid_object(&msq->q_perm))
            goto out_unlock0;
        ss_del(&s);

        if (signal_pending(current)) {
            err = -ERESTARTNOHAND;
            goto out_unlock0;
        }
    }

    msq->q_lspid = task_tgid_vnr(current);
    msq->q_stime = get_seconds();

    if (!pipelined_send(msq, msg)) {
        list_add_tail(&msg->m_list, &msq->q_messages);
        msq->q_cbytes += msgsz;
        msq->q_qnum++;
        (void)atomic_add_return(static_cast<int>(msgsz), &ns->msg_bytes);
        atomic_inc(&ns->msg_hdrs);
    }
    err = 0;
    msg = nullptr;

out_unlock0:
    ipc_unlock_object(&msq->q_perm);
out_unlock1:
    rcu_read_unlock();
    if (msg)
        free_msg(msg);
    return err;
}

// The search mode and the type it compares with.
int convert_mode(long *msgtyp, int msgflg)
{
    if (msgflg & MSG_COPY)
        return SEARCH_NUMBER;
    if (*msgtyp == 0)
        return SEARCH_ANY;
    if (*msgtyp < 0) {
        // The most negative type has no positive counterpart: it asks for
        // the lowest type of all, which the largest bound gives.
        *msgtyp = *msgtyp == -LONG_MAX_VALUE - 1 ? LONG_MAX_VALUE : -*msgtyp;
        return SEARCH_LESSEQUAL;
    }
    if (msgflg & MSG_EXCEPT)
        return SEARCH_NOTEQUAL;
    return SEARCH_EQUAL;
}

// The message a receiver takes now (queue locked), or -EAGAIN.
struct msg_msg *find_msg(struct msg_queue *msq, long msgtyp, int mode)
{
    struct msg_msg *found = nullptr;
    long bound = msgtyp;
    long count = 0;
    struct msg_msg *msg;
    list_for_each_entry(msg, &msq->q_messages, m_list) {
        if (!testmsg(msg, bound, mode) ||
            security_msg_queue_msgrcv(msq, msg, current, msgtyp, mode))
            continue;
        if (mode == SEARCH_LESSEQUAL && msg->m_type != 1) {
            // Keep looking for a lower type; the oldest of each wins.
            found = msg;
            bound = msg->m_type - 1;
        } else if (mode == SEARCH_NUMBER) {
            if (msgtyp == count)
                return msg;
        } else {
            return msg;
        }
        count++;
    }
    return found ? found : err_msg(-EAGAIN);
}

long do_msg_fill(void __user *dest, struct msg_msg *msg, size_t bufsz)
{
    auto *msgp = static_cast<struct msgbuf __user *>(dest);
    if (put_user(msg->m_type, &msgp->mtype))
        return -EFAULT;
    size_t n = bufsz > msg->m_ts ? msg->m_ts : bufsz;
    if (store_msg(msgp->mtext, msg, n))
        return -EFAULT;
    return static_cast<long>(n);
}

long do_msgrcv(int msqid, void __user *buf, size_t bufsz, long msgtyp, int msgflg)
{
    struct ipc_namespace *ns = current_ipc_ns();
    if (msqid < 0 || static_cast<long>(bufsz) < 0)
        return -EINVAL;

    // A copy leaves the queue as it is, so it must not wait: the scratch
    // message it fills is sized by the caller's buffer.
    struct msg_msg *copy = nullptr;
    if (msgflg & MSG_COPY) {
        if ((msgflg & MSG_EXCEPT) || !(msgflg & IPC_NOWAIT))
            return -EINVAL;
        size_t len = bufsz < ns->msg_ctlmax ? bufsz : ns->msg_ctlmax;
        copy = load_msg(static_cast<struct msgbuf __user *>(buf)->mtext, len);
        if (IS_ERR(copy))
            return PTR_ERR(copy);
        copy->m_ts = len;
    }
    int mode = convert_mode(&msgtyp, msgflg);

    struct msg_msg *msg;
    rcu_read_lock();
    struct msg_queue *msq = msq_obtain_object_check(ns, msqid);
    if (IS_ERR(msq)) {
        msg = reinterpret_cast<struct msg_msg *>(msq);
        goto out_unlock1;
    }

    for (;;) {
        struct msg_receiver msr_d;

        msg = err_msg(-EACCES);
        if (ipcperms(ns, &msq->q_perm, S_IRUGO))
            goto out_unlock1;

        ipc_lock_object(&msq->q_perm);
        msg = err_msg(-EIDRM);
        if (!ipc_valid_object(&msq->q_perm))
            goto out_unlock0;

        msg = find_msg(msq, msgtyp, mode);
        if (!IS_ERR(msg)) {
            if (bufsz < msg->m_ts && !(msgflg & MSG_NOERROR)) {
                msg = err_msg(-E2BIG);
                goto out_unlock0;
            }
            if (msgflg & MSG_COPY) {
                msg = copy_msg(msg, copy);
                goto out_unlock0;
            }
            list_del(&msg->m_list);
            msq->q_qnum--;
            msq->q_rtime = get_seconds();
            msq->q_lrpid = task_tgid_vnr(current);
            msq->q_cbytes -= msg->m_ts;
            (void)atomic_sub_return(static_cast<int>(msg->m_ts), &ns->msg_bytes);
            atomic_dec(&ns->msg_hdrs);
            ss_wakeup(&msq->q_senders, false);
            goto out_unlock0;
        }

        if (msgflg & IPC_NOWAIT) {
            msg = err_msg(-ENOMSG);
            goto out_unlock0;
        }

        list_add_tail(&msr_d.r_list, &msq->q_receivers);
        msr_d.r_tsk = current;
        msr_d.r_msgtype = msgtyp;
        msr_d.r_mode = mode;
        msr_d.r_maxsize = (msgflg & MSG_NOERROR) ? INT_MAX_VALUE : static_cast<long>(bufsz);
        msr_d.r_msg = err_msg(-EAGAIN);
        __set_current_state(TASK_INTERRUPTIBLE);
        ipc_unlock_object(&msq->q_perm);
        rcu_read_unlock();
        schedule();

        // No reference is held: the queue outlives this section because
        // its remover stores -EIDRM here before it can be freed.
        rcu_read_lock();
        for (;;) {
            msg = __atomic_load_n(&msr_d.r_msg, __ATOMIC_ACQUIRE);
            if (msg)
                break;
            cpu_relax();
        }
        if (msg != err_msg(-EAGAIN))
            goto out_unlock1;

        ipc_lock_object(&msq->q_perm);
        // A result may have come between the look above and the lock.
        msg = __atomic_load_n(&msr_d.r_msg, __ATOMIC_ACQUIRE);
        if (msg != err_msg(-EAGAIN))
            goto out_unlock0;
        list_del(&msr_d.r_list);
        if (signal_pending(current)) {
            msg = err_msg(-ERESTARTNOHAND);
            goto out_unlock0;
        }
        ipc_unlock_object(&msq->q_perm);
    }

out_unlock0:
    ipc_unlock_object(&msq->q_perm);
out_unlock1:
    rcu_read_unlock();
    if (IS_ERR(msg)) {
        if (copy)
            free_msg(copy);
        return PTR_ERR(msg);
    }
    // Taken off the queue (or copied): consumed even if this copy faults.
    long ret = do_msg_fill(buf, msg, bufsz);
    free_msg(msg);
    return ret;
}

// The status of a queue, for IPC_STAT and MSG_STAT.
long msgctl_stat(struct ipc_namespace *ns, int msqid, int cmd, struct msqid64_ds *p)
{
    memset(p, 0, sizeof(*p));
    rcu_read_lock();
    struct msg_queue *msq = cmd == MSG_STAT ? msq_obtain_object(ns, msqid) : msq_obtain_object_check(ns, msqid);
    long err;
    if (IS_ERR(msq)) {
        err = PTR_ERR(msq);
        goto out;
    }
    err = -EACCES;
    if (ipcperms(ns, &msq->q_perm, S_IRUGO))
        goto out;
    err = security_msg_queue_msgctl(msq, cmd);
    if (err)
        goto out;

    kernel_to_ipc64_perm(&msq->q_perm, &p->msg_perm);
    p->msg_stime = msq->q_stime;
    p->msg_rtime = msq->q_rtime;
    p->msg_ctime = msq->q_ctime;
    p->msg_cbytes = msq->q_cbytes;
    p->msg_qnum = msq->q_qnum;
    p->msg_qbytes = msq->q_qbytes;
    p->msg_lspid = msq->q_lspid;
    p->msg_lrpid = msq->q_lrpid;
    err = cmd == MSG_STAT ? msq->q_perm.id : 0;
out:
    rcu_read_unlock();
    return err;
}

unsigned short clamp16(unsigned long v) { return v > 65535 ? 65535 : static_cast<unsigned short>(v); }

long copy_msqid_to_user(void __user *buf, struct msqid64_ds *in, int version)
{
    if (version == IPC_64)
        return copy_to_user(buf, in, sizeof(*in)) ? -EFAULT : 0;

    struct msqid_ds out;
    memset(&out, 0, sizeof(out));
    ipc64_perm_to_ipc_perm(&in->msg_perm, &out.msg_perm);
    out.msg_stime = in->msg_stime;
    out.msg_rtime = in->msg_rtime;
    out.msg_ctime = in->msg_ctime;
    out.msg_lcbytes = in->msg_cbytes;
    out.msg_lqbytes = in->msg_qbytes;
    out.msg_cbytes = clamp16(in->msg_cbytes);
    out.msg_qnum = clamp16(in->msg_qnum);
    out.msg_qbytes = clamp16(in->msg_qbytes);
    out.msg_lspid = static_cast<unsigned short>(in->msg_lspid);
    out.msg_lrpid = static_cast<unsigned short>(in->msg_lrpid);
    return copy_to_user(buf, &out, sizeof(out)) ? -EFAULT : 0;
}

long copy_msqid_from_user(struct msqid64_ds *out, const void __user *buf, int version)
{
    if (version == IPC_64)
        return copy_from_user(out, buf, sizeof(*out)) ? -EFAULT : 0;

    struct msqid_ds tbuf_old;
    if (copy_from_user(&tbuf_old, buf, sizeof(tbuf_old)))
        return -EFAULT;
    memset(out, 0, sizeof(*out));
    out->msg_perm.uid = tbuf_old.msg_perm.uid;
    out->msg_perm.gid = tbuf_old.msg_perm.gid;
    out->msg_perm.mode = tbuf_old.msg_perm.mode;
    out->msg_qbytes = tbuf_old.msg_qbytes ? tbuf_old.msg_qbytes : tbuf_old.msg_lqbytes;
    return 0;
}

// IPC_SET and IPC_RMID.
long msgctl_down(struct ipc_namespace *ns, int msqid, int cmd, struct msqid64_ds *msqid64)
{
    struct ipc_ids *ids = &msg_ids(ns);
    long err;

    down_write(&ids->rwsem);
    rcu_read_lock();
    struct kern_ipc_perm *ipcp =
        ipcctl_pre_down_nolock(ns, ids, msqid, cmd, &msqid64->msg_perm, static_cast<int>(msqid64->msg_qbytes));
    if (IS_ERR(ipcp)) {
        err = PTR_ERR(ipcp);
        goto out_unlock1;
    }
    {
        struct msg_queue *msq = msq_of(ipcp);
        err = security_msg_queue_msgctl(msq, cmd);
        if (err)
            goto out_unlock1;

        if (cmd == IPC_RMID) {
            ipc_lock_object(&msq->q_perm);
            freeque(ns, ipcp); // unlocks and leaves the RCU section
            goto out_up;
        }

        if (msqid64->msg_qbytes > ns->msg_ctlmnb && !capable(CAP_SYS_RESOURCE)) {
            err = -EPERM;
            goto out_unlock1;
        }
        ipc_lock_object(&msq->q_perm);
        err = ipc_update_perm(&msqid64->msg_perm, ipcp);
        if (err)
            goto out_unlock0;
        msq->q_qbytes = msqid64->msg_qbytes;
        msq->q_ctime = get_seconds();
        // Receivers re-check permission, senders the room.
        expunge_all(msq, -EAGAIN);
        ss_wakeup(&msq->q_senders, false);
    }
out_unlock0:
    ipc_unlock_object(ipcp);
out_unlock1:
    rcu_read_unlock();
out_up:
    up_write(&ids->rwsem);
    return err;
}

long msgctl_info(struct ipc_namespace *ns, int cmd, void __user *buf)
{
    long err = security_msg_queue_msgctl(nullptr, cmd);
    if (err)
        return err;

    struct msginfo info;
    memset(&info, 0, sizeof(info));
    info.msgmni = ns->msg_ctlmni;
    info.msgmax = ns->msg_ctlmax;
    info.msgmnb = ns->msg_ctlmnb;
    info.msgssz = MSGSSZ;
    info.msgseg = MSGSEG;

    struct ipc_ids *ids = &msg_ids(ns);
    down_read(&ids->rwsem);
    if (cmd == MSG_INFO) {
        info.msgpool = ids->in_use;
        info.msgmap = atomic_read(&ns->msg_hdrs);
        info.msgtql = atomic_read(&ns->msg_bytes);
    } else {
        info.msgpool = MSGPOOL;
        info.msgmap = MSGMAP;
        info.msgtql = MSGTQL;
    }
    int max_id = ipc_get_maxid(ids);
    up_read(&ids->rwsem);
    if (copy_to_user(buf, &info, sizeof(info)))
        return -EFAULT;
    return max_id < 0 ? 0 : max_id;
}

int sysvipc_msg_proc_show(struct seq_file *s, void *it)
{
    struct user_namespace *user_ns = s->user_ns;
    auto *msq = msq_of(static_cast<struct kern_ipc_perm *>(it));
    seq_printf(s, "%10d %10d  %4o  %10lu %10lu %5u %5u %5u %5u %5u %5u %10lu %10lu %10lu\n", msq->q_perm.key,
               msq->q_perm.id, static_cast<unsigned>(msq->q_perm.mode), msq->q_cbytes, msq->q_qnum,
               static_cast<unsigned>(msq->q_lspid), static_cast<unsigned>(msq->q_lrpid),
               static_cast<unsigned>(from_kuid_munged(user_ns, msq->q_perm.uid)),
               static_cast<unsigned>(from_kgid_munged(user_ns, msq->q_perm.gid)),
               static_cast<unsigned>(from_kuid_munged(user_ns, msq->q_perm.cuid)),
               static_cast<unsigned>(from_kgid_munged(user_ns, msq->q_perm.cgid)),
               static_cast<unsigned long>(msq->q_stime), static_cast<unsigned long>(msq->q_rtime),
               static_cast<unsigned long>(msq->q_ctime));
    return 0;
}

} // namespace

extern "C" {

void recompute_msgmni(struct ipc_namespace *ns)
{
    struct sysinfo i;
    si_meminfo(&i);
    unsigned long allowed = ((i.totalram - i.totalhigh) / MSG_MEM_SCALE) * i.mem_unit / MSGMNB;
    int nb_ns = atomic_read(&nr_ipc_ns);
    if (nb_ns < 1)
        nb_ns = 1;
    allowed /= static_cast<unsigned long>(nb_ns);

    if (allowed < MSGMNI)
        ns->msg_ctlmni = MSGMNI;
    else if (allowed > static_cast<unsigned long>(IPCMNI / nb_ns))
        ns->msg_ctlmni = IPCMNI / nb_ns;
    else
        ns->msg_ctlmni = static_cast<unsigned int>(allowed);
}

void msg_init_ns(struct ipc_namespace *ns)
{
    ns->msg_ctlmax = MSGMAX;
    ns->msg_ctlmnb = MSGMNB;
    recompute_msgmni(ns);
    atomic_set(&ns->msg_bytes, 0);
    atomic_set(&ns->msg_hdrs, 0);
    ipc_init_ids(&ns->ids[IPC_MSG_IDS]);
}

void msg_exit_ns(struct ipc_namespace *ns)
{
    free_ipcs(ns, &msg_ids(ns), freeque);
    idr_destroy(&ns->ids[IPC_MSG_IDS].ipcs_idr);
}

void __init msg_init(void)
{
    msg_init_ns(&init_ipc_ns);
    pr_info("msgmni has been set to %d\n", init_ipc_ns.msg_ctlmni);
    ipc_init_proc_interface("sysvipc/msg", proc_header, IPC_MSG_IDS, sysvipc_msg_proc_show);
}

long sys_msgget(key_t key, int msgflg)
{
    struct ipc_namespace *ns = current_ipc_ns();
    struct ipc_params params;
    params.key = key;
    params.flg = msgflg;
    return ipcget(ns, &msg_ids(ns), &msg_ops, &params);
}

long sys_msgsnd(int msqid, void *msgp, size_t msgsz, int msgflg)
{
    auto *p = static_cast<struct msgbuf __user *>(msgp);
    long mtype;
    if (get_user(mtype, &p->mtype))
        return -EFAULT;
    return do_msgsnd(msqid, mtype, p->mtext, msgsz, msgflg);
}

long sys_msgrcv(int msqid, void *msgp, size_t msgsz, long msgtyp, int msgflg)
{
    return do_msgrcv(msqid, msgp, msgsz, msgtyp, msgflg);
}

long sys_msgctl(int msqid, int cmd, void *buf)
{
    if (msqid < 0 || cmd < 0)
        return -EINVAL;
    int version = ipc_parse_version(&cmd);
    struct ipc_namespace *ns = current_ipc_ns();

    switch (cmd) {
    case IPC_INFO:
    case MSG_INFO:
        if (!buf)
            return -EFAULT;
        return msgctl_info(ns, cmd, buf);
    case MSG_STAT:
    case IPC_STAT: {
        if (!buf)
            return -EFAULT;
        struct msqid64_ds msqid64;
        long ret = msgctl_stat(ns, msqid, cmd, &msqid64);
        if (ret < 0)
            return ret;
        long err = copy_msqid_to_user(buf, &msqid64, version);
        return err ? err : ret;
    }
    case IPC_SET: {
        struct msqid64_ds msqid64;
        if (copy_msqid_from_user(&msqid64, buf, version))
            return -EFAULT;
        return msgctl_down(ns, msqid, cmd, &msqid64);
    }
    case IPC_RMID: {
        struct msqid64_ds msqid64;
        memset(&msqid64, 0, sizeof(msqid64));
        return msgctl_down(ns, msqid, cmd, &msqid64);
    }
    default:
        return -EINVAL;
    }
}

} // extern "C"

// Process events: the hooks process management calls, each building one
// proc_event and multicasting it on the connector's group CN_IDX_PROC,
// and the subscription requests that count the listeners.
//
// The listener count is read without a lock: around a subscription
// change an event may go to nobody or be missed.  Sequence numbers are
// per CPU, taken with preemption off; two senders on one CPU may still
// reach the socket in the other order.
#include <tovix/binfmts.h>
#include <tovix/capability.h>
#include <tovix/cn_proc.h>
#include <tovix/connector.h>
#include <tovix/cred.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/net.h>
#include <tovix/netlink.h>
#include <tovix/percpu.h>
#include <tovix/pid_namespace.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/security.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <tovix/timekeeping.h>
#include <tovix/uidgid.h>
#include <tovix/user_namespace.h>
#include <uapi/tovix/cn_proc.h>
#include <uapi/tovix/errno.h>
#include <uapi/tovix/ptrace.h>

namespace {

constexpr size_t CN_PROC_MSG_SIZE = sizeof(struct cn_msg) + sizeof(struct proc_event);

struct cb_id cn_proc_event_id = {CN_IDX_PROC, CN_VAL_PROC};
atomic_t proc_event_num_listeners = ATOMIC_INIT(0);

DEFINE_PER_CPU(u32, proc_event_counts);

u64 monotonic_ns()
{
    struct timespec ts;
    ktime_get_ts(&ts);
    return (u64)ts.tv_sec * 1000000000ull + (u64)ts.tv_nsec;
}

// A message: the connector header, the event right after it, whose data
// starts zeroed.
class event_message {
public:
    event_message() { memset(&ev()->event_data, 0, sizeof(ev()->event_data)); }
    struct proc_event *ev() { return reinterpret_cast<struct proc_event *>(bytes_ + sizeof(struct cn_msg)); }

    // Completes the header and sends to the subscribers' group.  Nobody
    // listening any more, or no memory, loses the message.
    void send(u32 seq, u32 ack)
    {
        auto *msg = reinterpret_cast<struct cn_msg *>(bytes_);
        msg->id = cn_proc_event_id;
        msg->seq = seq;
        msg->ack = ack;
        msg->len = sizeof(struct proc_event);
        msg->flags = 0;
        cn_netlink_send(msg, 0, CN_IDX_PROC, GFP_KERNEL_CTX);
    }

private:
    alignas(8) u8 bytes_[CN_PROC_MSG_SIZE];
};

// Builds an event of kind `what`, lets fill() write its data, and sends
// it to the subscribers; nothing at all happens while there are none.
template <typename Fill> void send_event(u32 what, Fill fill)
{
    if (atomic_read(&proc_event_num_listeners) < 1)
        return;
    event_message m;
    struct proc_event *ev = m.ev();
    preempt_disable();
    const u32 seq = (*this_cpu_ptr(&proc_event_counts))++;
    ev->cpu = (u32)raw_smp_processor_id();
    preempt_enable();
    ev->timestamp_ns = monotonic_ns();
    ev->what = what;
    fill(ev->event_data);
    m.send(seq, 0);
}

// Events that name the task alone: exec, sid, coredump share one layout.
void send_task_event(u32 what, struct task_struct *task)
{
    send_event(what, [task](auto &d) {
        d.exec.process_pid = (u32)task->pid;
        d.exec.process_tgid = (u32)task->tgid;
    });
}

// Answers a subscription request on group CN_IDX_PROC, if anybody
// listens there now.
void cn_proc_ack(int err, u32 rcvd_seq, u32 rcvd_ack)
{
    if (atomic_read(&proc_event_num_listeners) < 1)
        return;
    event_message m;
    struct proc_event *ev = m.ev();
    ev->timestamp_ns = monotonic_ns();
    ev->cpu = (u32)-1;
    ev->what = PROC_EVENT_NONE;
    ev->event_data.ack.err = (u32)err;
    m.send(rcvd_seq, rcvd_ack + 1);
}

// Whoever opened the sending socket must hold CAP_NET_ADMIN over the
// initial user namespace.
bool sender_may_listen(const struct netlink_skb_parms *nsp)
{
    const struct socket *sock = nsp->sk ? nsp->sk->sk_socket : nullptr;
    if (!sock || !sock->file)
        return false;
    return security_capable(sock->file->f_cred, &init_user_ns, CAP_NET_ADMIN) == 0;
}

// A subscription request: LISTEN or IGNORE as the 4-byte payload.
void cn_proc_mcast_ctl(struct cn_msg *msg, struct netlink_skb_parms *nsp)
{
    if (msg->len != sizeof(u32))
        return;
    // Events speak of the initial namespaces' ids only.
    if (current_user_ns() != &init_user_ns || task_active_pid_ns(current) != &init_pid_ns)
        return;
    int err = 0;
    if (!sender_may_listen(nsp)) {
        err = EPERM;
    } else {
        u32 op;
        memcpy(&op, msg->data, sizeof(op));
        switch (op) {
        case PROC_CN_MCAST_LISTEN:
            atomic_inc(&proc_event_num_listeners);
            break;
        case PROC_CN_MCAST_IGNORE:
            atomic_dec(&proc_event_num_listeners);
            break;
        default:
            err = EINVAL;
            break;
        }
    }
    cn_proc_ack(err, msg->seq, msg->ack);
}

} // namespace

extern "C" {

void proc_fork_connector(struct task_struct *task)
{
    send_event(PROC_EVENT_FORK, [task](auto &d) {
        rcu_read_lock();
        struct task_struct *parent = READ_ONCE(task->real_parent);
        d.fork.parent_pid = (u32)parent->pid;
        d.fork.parent_tgid = (u32)parent->tgid;
        rcu_read_unlock();
        d.fork.child_pid = (u32)task->pid;
        d.fork.child_tgid = (u32)task->tgid;
    });
}

void proc_exec_connector(struct task_struct *task) { send_task_event(PROC_EVENT_EXEC, task); }

void proc_id_connector(struct task_struct *task, int which_id)
{
    if (which_id != (int)PROC_EVENT_UID && which_id != (int)PROC_EVENT_GID)
        return;
    send_event((u32)which_id, [task, which_id](auto &d) {
        d.id.process_pid = (u32)task->pid;
        d.id.process_tgid = (u32)task->tgid;
        rcu_read_lock();
        const struct cred *cred = __task_cred(task);
        if (which_id == (int)PROC_EVENT_UID) {
            d.id.r.ruid = from_kuid_munged(&init_user_ns, cred->uid);
            d.id.e.euid = from_kuid_munged(&init_user_ns, cred->euid);
        } else {
            d.id.r.rgid = from_kgid_munged(&init_user_ns, cred->gid);
            d.id.e.egid = from_kgid_munged(&init_user_ns, cred->egid);
        }
        rcu_read_unlock();
    });
}

void proc_sid_connector(struct task_struct *task) { send_task_event(PROC_EVENT_SID, task); }

void proc_ptrace_connector(struct task_struct *task, int ptrace_id)
{
    if (ptrace_id != PTRACE_ATTACH && ptrace_id != PTRACE_DETACH)
        return;
    send_event(PROC_EVENT_PTRACE, [task, ptrace_id](auto &d) {
        d.ptrace.process_pid = (u32)task->pid;
        d.ptrace.process_tgid = (u32)task->tgid;
        if (ptrace_id == PTRACE_ATTACH) {
            d.ptrace.tracer_pid = (u32)current->pid;
            d.ptrace.tracer_tgid = (u32)current->tgid;
        }
    });
}

void proc_comm_connector(struct task_struct *task)
{
    send_event(PROC_EVENT_COMM, [task](auto &d) {
        d.comm.process_pid = (u32)task->pid;
        d.comm.process_tgid = (u32)task->tgid;
        get_task_comm(d.comm.comm, task);
    });
}

void proc_coredump_connector(struct task_struct *task) { send_task_event(PROC_EVENT_COREDUMP, task); }

void proc_exit_connector(struct task_struct *task)
{
    send_event(PROC_EVENT_EXIT, [task](auto &d) {
        d.exit.process_pid = (u32)task->pid;
        d.exit.process_tgid = (u32)task->tgid;
        d.exit.exit_code = (u32)task->exit_code;
        d.exit.exit_signal = (u32)task->exit_signal;
    });
}

int __init cn_proc_init(void)
{
    int err = cn_add_callback(&cn_proc_event_id, "cn_proc", cn_proc_mcast_ctl);
    if (err) {
        pr_warn("cn_proc failed to register\n");
        return err;
    }
    return 0;
}
device_initcall(cn_proc_init);

} // extern "C"

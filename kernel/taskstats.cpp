// The generic netlink family "TASKSTATS": statistics of a thread or a
// process on request (administrators only), CPU lists of listeners that
// receive one message per exiting task, and the accumulated record of a
// thread group's exited threads.  Nothing is built for an exit on a CPU
// without listeners.
#include <tovix/cgroup.h>
#include <tovix/taskstats_kern.h>

#include <tovix/cpumask.h>
#include <tovix/cred.h>
#include <tovix/delayacct.h>
#include <tovix/errno.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/genetlink.h>
#include <tovix/init.h>
#include <tovix/not_built.h>
#include <tovix/percpu-alloc.h>
#include <tovix/percpu.h>
#include <tovix/pid.h>
#include <tovix/pid_namespace.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/sched_task.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/tsacct_kern.h>
#include <tovix/user_namespace.h>
#include <uapi/tovix/taskstats.h>

#include "taskstats_internal.h"

// The family names only the fields it sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

DEFINE_PER_CPU(struct listener_list, listener_array);

namespace {

DEFINE_PER_CPU(u32, taskstats_seqnum);

struct kmem_cache *taskstats_cache;
int family_registered;

enum actions { REGISTER, DEREGISTER };

struct genl_family family = {
    .id = GENL_ID_GENERATE,
    .hdrsize = 0,
    .name = TASKSTATS_GENL_NAME,
    .version = TASKSTATS_GENL_VERSION,
    .maxattr = TASKSTATS_CMD_ATTR_MAX,
};

// Both commands parse up to the family's highest attribute.
constexpr struct nla_policy taskstats_cmd_get_policy[TASKSTATS_CMD_ATTR_MAX + 1] = {
    [TASKSTATS_CMD_ATTR_UNSPEC] = {},
    [TASKSTATS_CMD_ATTR_PID] = {.type = NLA_U32},
    [TASKSTATS_CMD_ATTR_TGID] = {.type = NLA_U32},
    [TASKSTATS_CMD_ATTR_REGISTER_CPUMASK] = {.type = NLA_STRING},
    [TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK] = {.type = NLA_STRING},
};

constexpr struct nla_policy cgroupstats_cmd_get_policy[TASKSTATS_CMD_ATTR_MAX + 1] = {
    [CGROUPSTATS_CMD_ATTR_UNSPEC] = {},
    [CGROUPSTATS_CMD_ATTR_FD] = {.type = NLA_U32},
};

// One group: the nest, the id attribute, the record.
size_t taskstats_packet_size()
{
    return (size_t)(nla_total_size(sizeof(u32)) + nla_total_size(sizeof(struct taskstats)) + nla_total_size(0));
}

// A message of `size` attribute bytes: the answer to info's request, or
// (no request) an exit message with this CPU's next sequence number.
int prepare_reply(struct genl_info *info, u8 cmd, struct sk_buff **skbp, size_t size)
{
    struct sk_buff *skb = genlmsg_new(size, GFP_KERNEL_CTX);
    if (!skb)
        return -ENOMEM;
    void *reply;
    if (!info) {
        preempt_disable();
        u32 seq = (*this_cpu_ptr(&taskstats_seqnum))++;
        preempt_enable();
        reply = genlmsg_put(skb, 0, seq, &family, 0, cmd);
    } else {
        reply = genlmsg_put(skb, info->snd_portid, info->snd_seq, &family, 0, cmd);
    }
    if (!reply) {
        nlmsg_free(skb);
        return -EINVAL;
    }
    *skbp = skb;
    return 0;
}

// The netlink header of the message at the buffer's start.
void finish(struct sk_buff *skb)
{
    genlmsg_end(skb, static_cast<char *>(nlmsg_data(nlmsg_hdr(skb))) + GENL_HDRLEN);
}

int send_reply(struct sk_buff *skb, struct genl_info *info)
{
    finish(skb);
    return genlmsg_reply(skb, info);
}

// Adds an AGGR_PID (type TASKSTATS_TYPE_PID) or AGGR_TGID group for id;
// the record's room to fill, or none when the message lacks room.
struct taskstats *mk_reply(struct sk_buff *skb, int type, u32 id)
{
    int aggr = type == TASKSTATS_TYPE_PID ? TASKSTATS_TYPE_AGGR_PID : TASKSTATS_TYPE_AGGR_TGID;
    struct nlattr *na = nla_nest_start(skb, aggr);
    if (!na)
        return nullptr;
    if (nla_put(skb, type, sizeof(id), &id) < 0) {
        nla_nest_cancel(skb, na);
        return nullptr;
    }
    struct nlattr *ret = nla_reserve(skb, TASKSTATS_TYPE_STATS, sizeof(struct taskstats));
    if (!ret) {
        nla_nest_cancel(skb, na);
        return nullptr;
    }
    nla_nest_end(skb, na);
    return static_cast<struct taskstats *>(nla_data(ret));
}

void fill_stats(struct user_namespace *user_ns, struct pid_namespace *pid_ns, struct task_struct *tsk,
                struct taskstats *stats)
{
    memset(stats, 0, sizeof(*stats));
    delayacct_add_tsk(stats, tsk);
    stats->version = TASKSTATS_VERSION;
    stats->nvcsw = tsk->nvcsw;
    stats->nivcsw = tsk->nivcsw;
    bacct_add_tsk(user_ns, pid_ns, stats, tsk);
    xacct_add_tsk(stats, tsk);
}

int fill_stats_for_pid(u32 pid, struct taskstats *stats)
{
    rcu_read_lock();
    struct task_struct *tsk = find_task_by_vpid((int)pid);
    if (tsk)
        get_task_struct(tsk);
    rcu_read_unlock();
    if (!tsk)
        return -ESRCH;
    fill_stats(current_user_ns(), task_active_pid_ns(current), tsk, stats);
    put_task_struct(tsk);
    return 0;
}

// The group's exited threads, then every thread still alive: delay
// figures and context switches only.
int fill_stats_for_tgid(u32 tgid, struct taskstats *stats)
{
    int rc = -ESRCH;
    unsigned long flags;
    rcu_read_lock();
    struct task_struct *first = find_task_by_vpid((int)tgid);
    if (first && lock_task_sighand(first, &flags)) {
        struct signal_struct *sig = first->signal;
        if (sig->stats)
            memcpy(stats, sig->stats, sizeof(*stats));
        else
            memset(stats, 0, sizeof(*stats));
        struct task_struct *t;
        for_each_thread(sig, t) {
            // A zombie's figures are in the accumulated record already.
            if (t->exit_state)
                continue;
            delayacct_add_tsk(stats, t);
            stats->nvcsw += t->nvcsw;
            stats->nivcsw += t->nivcsw;
        }
        unlock_task_sighand(first, &flags);
        rc = 0;
    }
    rcu_read_unlock();
    stats->version = TASKSTATS_VERSION;
    return rc;
}

// The exiting thread's delays join its group's record.
void fill_tgid_exit(struct task_struct *tsk)
{
    unsigned long flags;
    spin_lock_irqsave(&tsk->sighand->siglock, flags);
    if (tsk->signal->stats)
        delayacct_add_tsk(tsk->signal->stats, tsk);
    spin_unlock_irqrestore(&tsk->sighand->siglock, flags);
}

// The group's accumulated record, made when the group has other threads
// (an allocation failure leaves it without one).
struct taskstats *taskstats_tgid_alloc(struct task_struct *tsk)
{
    struct signal_struct *sig = tsk->signal;
    struct taskstats *stats = READ_ONCE(sig->stats);
    if (stats || thread_group_empty(tsk))
        return stats;
    stats = static_cast<struct taskstats *>(kmem_cache_zalloc(taskstats_cache, GFP_KERNEL_CTX));
    spin_lock_irq(&tsk->sighand->siglock);
    if (!sig->stats) {
        sig->stats = stats;
        stats = nullptr;
    }
    spin_unlock_irq(&tsk->sighand->siglock);
    if (stats)
        kmem_cache_free(taskstats_cache, stats);
    return READ_ONCE(sig->stats);
}

// Removes the first entry of pid from each CPU of mask.
void del_listener(u32 pid, const struct cpumask *mask)
{
    unsigned int cpu;
    for_each_cpu(cpu, mask) {
        struct listener_list *listeners = &per_cpu(listener_array, cpu);
        down_write(&listeners->sem);
        struct listener *s, *tmp;
        list_for_each_entry_safe(s, tmp, &listeners->list, list) {
            if (s->pid == pid) {
                list_del(&s->list);
                kfree(s);
                break;
            }
        }
        up_write(&listeners->sem);
    }
}

int add_del_listener(u32 pid, const struct cpumask *mask, int isadd)
{
    if (!cpumask_subset(mask, cpu_possible_mask))
        return -EINVAL;
    if (current_user_ns() != &init_user_ns)
        return -EINVAL;
    if (task_active_pid_ns(current) != &init_pid_ns)
        return -EINVAL;
    if (isadd != REGISTER) {
        del_listener(pid, mask);
        return 0;
    }
    unsigned int cpu;
    for_each_cpu(cpu, mask) {
        auto *s = static_cast<struct listener *>(kmalloc(sizeof(struct listener), GFP_KERNEL_CTX));
        if (!s) {
            del_listener(pid, mask);
            return -ENOMEM;
        }
        s->pid = pid;
        s->valid = 1;
        struct listener_list *listeners = &per_cpu(listener_array, cpu);
        down_write(&listeners->sem);
        struct listener *s2;
        list_for_each_entry(s2, &listeners->list, list) {
            if (s2->pid == pid && s2->valid)
                goto exists;
        }
        list_add(&s->list, &listeners->list);
        s = nullptr;
    exists:
        up_write(&listeners->sem);
        kfree(s);
    }
    return 0;
}

// The CPU list of a (de)registration: 1 when the attribute is absent.
int parse(struct nlattr *na, struct cpumask *mask)
{
    if (!na)
        return 1;
    int len = nla_len(na);
    if (len > TASKSTATS_CPUMASK_MAXLEN)
        return -E2BIG;
    if (len < 1)
        return -EINVAL;
    auto *data = static_cast<char *>(kmalloc((size_t)len + 1, GFP_KERNEL_CTX));
    if (!data)
        return -ENOMEM;
    memcpy(data, nla_data(na), (size_t)len);
    data[len] = 0;
    int ret = cpulist_parse(data, mask);
    kfree(data);
    // A CPU past the machine's count is as impossible as an absent one.
    return ret == -ERANGE ? -EINVAL : ret;
}

int cmd_attr_cpumask(struct genl_info *info, int attr, int action)
{
    struct cpumask mask;
    int rc = parse(info->attrs[attr], &mask);
    if (rc < 0)
        return rc;
    return add_del_listener(info->snd_portid, &mask, action);
}

// A reply with one group: the thread (TASKSTATS_TYPE_PID) or process
// (TASKSTATS_TYPE_TGID) the request's attribute names.
int cmd_attr_id(struct genl_info *info, int type)
{
    struct sk_buff *rep_skb;
    int rc = prepare_reply(info, TASKSTATS_CMD_NEW, &rep_skb, taskstats_packet_size());
    if (rc < 0)
        return rc;
    const bool thread = type == TASKSTATS_TYPE_PID;
    u32 id = nla_get_u32(info->attrs[thread ? TASKSTATS_CMD_ATTR_PID : TASKSTATS_CMD_ATTR_TGID]);
    struct taskstats *stats = mk_reply(rep_skb, type, id);
    rc = !stats ? -EINVAL : thread ? fill_stats_for_pid(id, stats) : fill_stats_for_tgid(id, stats);
    if (rc < 0) {
        nlmsg_free(rep_skb);
        return rc;
    }
    return send_reply(rep_skb, info);
}

int taskstats_user_cmd(struct sk_buff *, struct genl_info *info)
{
    if (info->attrs[TASKSTATS_CMD_ATTR_REGISTER_CPUMASK])
        return cmd_attr_cpumask(info, TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, REGISTER);
    if (info->attrs[TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK])
        return cmd_attr_cpumask(info, TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK, DEREGISTER);
    if (info->attrs[TASKSTATS_CMD_ATTR_PID])
        return cmd_attr_id(info, TASKSTATS_TYPE_PID);
    if (info->attrs[TASKSTATS_CMD_ATTR_TGID])
        return cmd_attr_id(info, TASKSTATS_TYPE_TGID);
    return -EINVAL;
}

int cgroupstats_user_cmd(struct sk_buff *, struct genl_info *info)
{
    struct nlattr *na = info->attrs[CGROUPSTATS_CMD_ATTR_FD];
    if (!na)
        return -EINVAL;
    struct file *file = fget(nla_get_u32(na));
    if (!file)
        return 0;
    struct sk_buff *rep_skb;
    int rc = prepare_reply(info, CGROUPSTATS_CMD_NEW, &rep_skb, (size_t)nla_total_size(sizeof(struct cgroupstats)));
    if (rc < 0)
        goto out;
    na = nla_reserve(rep_skb, CGROUPSTATS_TYPE_CGROUP_STATS, sizeof(struct cgroupstats));
    if (!na) {
        nlmsg_free(rep_skb);
        rc = -EMSGSIZE;
        goto out;
    }
    memset(nla_data(na), 0, sizeof(struct cgroupstats));
    rc = cgroupstats_build(static_cast<struct cgroupstats *>(nla_data(na)), file->f_path.dentry);
    if (rc < 0) {
        nlmsg_free(rep_skb);
        goto out;
    }
    rc = send_reply(rep_skb, info);
out:
    fput(file);
    return rc;
}

// Sends the message to every listener of the list, a clone to all but
// the last; ports found gone are pruned afterwards.
void send_cpu_listeners(struct sk_buff *skb, struct listener_list *listeners)
{
    finish(skb);
    int delcount = 0;
    struct sk_buff *skb_cur = skb;
    down_read(&listeners->sem);
    struct listener *s;
    list_for_each_entry(s, &listeners->list, list) {
        struct sk_buff *skb_next = nullptr;
        if (!list_is_last(&s->list, &listeners->list)) {
            skb_next = skb_clone(skb_cur, GFP_KERNEL_CTX);
            if (!skb_next)
                break;
        }
        int rc = genlmsg_unicast(&init_net, skb_cur, s->pid);
        if (rc == -ECONNREFUSED) {
            s->valid = 0;
            delcount++;
        }
        skb_cur = skb_next;
    }
    up_read(&listeners->sem);
    if (skb_cur)
        nlmsg_free(skb_cur);
    if (!delcount)
        return;

    down_write(&listeners->sem);
    struct listener *tmp;
    list_for_each_entry_safe(s, tmp, &listeners->list, list) {
        if (!s->valid) {
            list_del(&s->list);
            kfree(s);
        }
    }
    up_write(&listeners->sem);
}

const struct genl_ops taskstats_ops[] = {
    {
        .policy = taskstats_cmd_get_policy,
        .doit = taskstats_user_cmd,
        .cmd = TASKSTATS_CMD_GET,
        .flags = GENL_ADMIN_PERM,
    },
    {
        .policy = cgroupstats_cmd_get_policy,
        .doit = cgroupstats_user_cmd,
        .cmd = CGROUPSTATS_CMD_GET,
    },
};

int __init taskstats_init(void)
{
    int rc = genl_register_family_with_ops(&family, taskstats_ops);
    if (rc)
        return rc;
    family_registered = 1;
    pr_info("registered taskstats version %d\n", TASKSTATS_GENL_VERSION);
    return 0;
}
late_initcall(taskstats_init);

} // namespace

extern "C" {

void __init taskstats_init_early(void)
{
    taskstats_cache = kmem_cache_create("taskstats", sizeof(struct taskstats), 8, SLAB_PANIC_ON_FAILURE, nullptr);
    unsigned int cpu;
    for_each_possible_cpu(cpu) {
        struct listener_list *listeners = &per_cpu(listener_array, cpu);
        INIT_LIST_HEAD(&listeners->list);
        init_rwsem(&listeners->sem);
    }
}

void taskstats_exit(struct task_struct *tsk, int group_dead)
{
    if (!family_registered)
        return;
    size_t size = taskstats_packet_size();
    bool is_thread_group = taskstats_tgid_alloc(tsk) != nullptr;
    if (is_thread_group) {
        size *= 2;
        fill_tgid_exit(tsk);
    }

    struct listener_list *listeners = this_cpu_ptr(&listener_array);
    if (list_empty(&listeners->list))
        return;

    struct sk_buff *rep_skb;
    if (prepare_reply(nullptr, TASKSTATS_CMD_NEW, &rep_skb, size) < 0)
        return;
    struct taskstats *stats =
        mk_reply(rep_skb, TASKSTATS_TYPE_PID, (u32)__task_pid_nr_ns(tsk, PIDTYPE_PID, &init_pid_ns));
    if (!stats)
        goto err;
    fill_stats(&init_user_ns, &init_pid_ns, tsk, stats);
    if (is_thread_group && group_dead) {
        stats = mk_reply(rep_skb, TASKSTATS_TYPE_TGID, (u32)task_tgid_nr_ns(tsk, &init_pid_ns));
        if (!stats)
            goto err;
        memcpy(stats, tsk->signal->stats, sizeof(*stats));
        // The accumulated record holds sums only; what is sent is a
        // record of this layout all the same.
        stats->version = TASKSTATS_VERSION;
    }
    send_cpu_listeners(rep_skb, listeners);
    return;
err:
    nlmsg_free(rep_skb);
}

void taskstats_tgid_free(struct signal_struct *sig)
{
    if (sig->stats)
        kmem_cache_free(taskstats_cache, sig->stats);
}

} // extern "C"

// The congestion-control registry, Reno, and the slow start and additive
// increase every algorithm builds on.  The registry's first entry is the
// default; readers walk it under RCU, writers hold tcp_cong_list_lock.
#include <tovix/tcp.h>

#include <tovix/capability.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/kmod.h>
#include <tovix/vsprintf.h>
#include <tovix/module.h>
#include <tovix/net_namespace.h>
#include <tovix/printk.h>
#include <tovix/rculist.h>
#include <tovix/rcupdate.h>
#include <tovix/slab.h>
#include <tovix/string.h>

// Writers (registration, the default, the allowed set) hold the lock;
// readers walk under RCU and read a table's flags without it.
static DEFINE_SPINLOCK(tcp_cong_list_lock);
static LIST_HEAD(tcp_cong_list);

// Caller holds tcp_cong_list_lock or the RCU read side.
static struct tcp_congestion_ops *tcp_ca_find_locked(const char *name)
{
    struct tcp_congestion_ops *e;
    list_for_each_entry_rcu(e, &tcp_cong_list, list) {
        if (strcmp(e->name, name) == 0)
            return e;
    }
    return nullptr;
}

struct tcp_congestion_ops *tcp_ca_find(const char *name) { return tcp_ca_find_locked(name); }

int tcp_register_congestion_control(struct tcp_congestion_ops *ca)
{
    if (!ca->ssthresh || !ca->cong_avoid) {
        pr_err("TCP: %s does not implement required ops\n", ca->name);
        return -EINVAL;
    }
    int ret = 0;
    spin_lock(&tcp_cong_list_lock);
    if (tcp_ca_find_locked(ca->name)) {
        pr_notice("TCP: %s already registered\n", ca->name);
        ret = -EEXIST;
    } else {
        list_add_tail_rcu(&ca->list, &tcp_cong_list);
        pr_info("TCP: %s registered\n", ca->name);
    }
    spin_unlock(&tcp_cong_list_lock);
    return ret;
}

void tcp_unregister_congestion_control(struct tcp_congestion_ops *ca)
{
    spin_lock(&tcp_cong_list_lock);
    list_del_rcu(&ca->list);
    spin_unlock(&tcp_cong_list_lock);
    // Sockets found the table under RCU; they are done with it only after
    // a grace period.
    synchronize_rcu();
}

void tcp_init_congestion_control(struct sock *sk)
{
    struct inet_connection_sock *icsk = inet_csk(sk);

    if (icsk->icsk_ca_ops == &tcp_init_congestion_ops) {
        struct tcp_congestion_ops *ca;
        rcu_read_lock();
        list_for_each_entry_rcu(ca, &tcp_cong_list, list) {
            if (try_module_get(ca->owner)) {
                icsk->icsk_ca_ops = ca;
                break;
            }
        }
        rcu_read_unlock();
    }
    if (icsk->icsk_ca_ops->init)
        icsk->icsk_ca_ops->init(sk);
}

void tcp_cleanup_congestion_control(struct sock *sk)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    if (icsk->icsk_ca_ops->release)
        icsk->icsk_ca_ops->release(sk);
    module_put(icsk->icsk_ca_ops->owner);
}

int tcp_set_default_congestion_control(const char *name)
{
    int ret = -ENOENT;
    spin_lock(&tcp_cong_list_lock);
    struct tcp_congestion_ops *ca = tcp_ca_find_locked(name);
    if (!ca && capable(CAP_NET_ADMIN)) {
        spin_unlock(&tcp_cong_list_lock);
        request_module("tcp_%s", name);
        spin_lock(&tcp_cong_list_lock);
        ca = tcp_ca_find_locked(name);
    }
    if (ca) {
        WRITE_ONCE(ca->flags, ca->flags | TCP_CONG_NON_RESTRICTED); // the default is always allowed
        list_move(&ca->list, &tcp_cong_list);
        ret = 0;
    }
    spin_unlock(&tcp_cong_list_lock);
    return ret;
}

void tcp_get_default_congestion_control(char *name)
{
    rcu_read_lock();
    // The list is never empty after boot: Reno is registered first.
    auto *ca = list_entry_rcu(tcp_cong_list.next, struct tcp_congestion_ops, list);
    strlcpy(name, ca->name, TCP_CA_NAME_MAX);
    rcu_read_unlock();
}

// Appends "name" or " name" within maxlen, always terminated.
static size_t append_name(char *buf, size_t offs, size_t maxlen, const char *name)
{
    if (offs + 1 >= maxlen)
        return offs;
    int n = snprintf(buf + offs, maxlen - offs, "%s%s", offs == 0 ? "" : " ", name);
    if (n < 0)
        return offs;
    offs += (size_t)n;
    return offs < maxlen ? offs : maxlen - 1;
}

// The registered names, in list order; only those carrying every flag in
// `need` when it is not zero.
static void list_names(char *buf, size_t maxlen, unsigned long need)
{
    size_t offs = 0;
    struct tcp_congestion_ops *ca;
    if (maxlen)
        buf[0] = '\0';
    rcu_read_lock();
    list_for_each_entry_rcu(ca, &tcp_cong_list, list) {
        if ((READ_ONCE(ca->flags) & need) == need)
            offs = append_name(buf, offs, maxlen, ca->name);
    }
    rcu_read_unlock();
}

void tcp_get_available_congestion_control(char *buf, size_t maxlen) { list_names(buf, maxlen, 0); }

void tcp_get_allowed_congestion_control(char *buf, size_t maxlen)
{
    list_names(buf, maxlen, TCP_CONG_NON_RESTRICTED);
}

int tcp_set_allowed_congestion_control(char *val)
{
    char *saved = kstrdup(val, GFP_USER_CTX);
    if (!saved)
        return -ENOMEM;

    int ret = 0;
    spin_lock(&tcp_cong_list_lock);
    // Every name must be known before anything changes.
    char *clone = saved;
    for (char *name = strsep(&clone, " "); name && *name; name = strsep(&clone, " ")) {
        if (!tcp_ca_find_locked(name)) {
            ret = -ENOENT;
            goto out;
        }
    }
    {
        struct tcp_congestion_ops *ca;
        list_for_each_entry_rcu(ca, &tcp_cong_list, list) WRITE_ONCE(ca->flags, ca->flags & ~TCP_CONG_NON_RESTRICTED);
    }
    // The lock is held throughout, so a name checked above is still there.
    for (char *name = strsep(&val, " "); name && *name; name = strsep(&val, " ")) {
        struct tcp_congestion_ops *ca = tcp_ca_find_locked(name);
        if (ca)
            WRITE_ONCE(ca->flags, ca->flags | TCP_CONG_NON_RESTRICTED);
        else
            WARN_ON_ONCE(1);
    }
out:
    spin_unlock(&tcp_cong_list_lock);
    kfree(saved);
    return ret;
}

int tcp_set_congestion_control(struct sock *sk, const char *name)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    int err = 0;

    rcu_read_lock();
    struct tcp_congestion_ops *ca = tcp_ca_find_locked(name);
    if (ca == icsk->icsk_ca_ops)
        goto out;
    if (!ca) {
        if (!capable(CAP_NET_ADMIN)) {
            err = -ENOENT;
            goto out;
        }
        rcu_read_unlock();
        request_module("tcp_%s", name);
        rcu_read_lock();
        ca = tcp_ca_find_locked(name);
        if (!ca) {
            err = -ENOENT;
            goto out;
        }
        if (ca == icsk->icsk_ca_ops)
            goto out;
    }
    if (!(READ_ONCE(ca->flags) & TCP_CONG_NON_RESTRICTED) && !ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN)) {
        err = -EPERM;
    } else if (!try_module_get(ca->owner)) {
        err = -EBUSY;
    } else {
        tcp_cleanup_congestion_control(sk);
        icsk->icsk_ca_ops = ca;
        if (sk->sk_state != TCP_CLOSE && icsk->icsk_ca_ops->init)
            icsk->icsk_ca_ops->init(sk);
    }
out:
    rcu_read_unlock();
    return err;
}

u32 tcp_slow_start(struct tcp_sock *tp, u32 acked)
{
    u32 cwnd = tp->snd_cwnd + acked;
    // Never past the threshold: what is left over goes to the linear phase.
    if (cwnd > tp->snd_ssthresh)
        cwnd = tp->snd_ssthresh + 1;
    acked -= cwnd - tp->snd_cwnd;
    tp->snd_cwnd = cwnd < tp->snd_cwnd_clamp ? cwnd : tp->snd_cwnd_clamp;
    return acked;
}

void tcp_cong_avoid_ai(struct tcp_sock *tp, u32 w)
{
    if (tp->snd_cwnd_cnt >= w) {
        if (tp->snd_cwnd < tp->snd_cwnd_clamp)
            tp->snd_cwnd++;
        tp->snd_cwnd_cnt = 0;
    } else {
        tp->snd_cwnd_cnt++;
    }
}

void tcp_reno_cong_avoid(struct sock *sk, u32, u32 acked)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (!tcp_is_cwnd_limited(sk))
        return;
    if (tcp_in_slow_start(tp))
        tcp_slow_start(tp, acked);
    else
        tcp_cong_avoid_ai(tp, tp->snd_cwnd);
}

u32 tcp_reno_ssthresh(struct sock *sk)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    u32 half = tp->snd_cwnd >> 1;
    return half > 2 ? half : 2;
}

namespace {

// Reno's halving and growth; the registered Reno and the ops a socket
// starts with differ only in their flags and name.
constexpr struct tcp_congestion_ops reno_ops(unsigned long flags, const char *name)
{
    struct tcp_congestion_ops ops{};
    ops.flags = flags;
    ops.ssthresh = tcp_reno_ssthresh;
    ops.cong_avoid = tcp_reno_cong_avoid;
    for (unsigned i = 0; name[i]; i++)
        ops.name[i] = name[i];
    return ops;
}

} // namespace

// What every socket uses until its connection is established: Reno's
// behaviour without being in the registry.
constinit struct tcp_congestion_ops tcp_init_congestion_ops = reno_ops(0, "");

constinit struct tcp_congestion_ops tcp_reno = reno_ops(TCP_CONG_NON_RESTRICTED, "reno");

void tcp_cong_init(void) { tcp_register_congestion_control(&tcp_reno); }

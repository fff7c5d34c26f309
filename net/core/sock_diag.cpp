// Socket diagnostics (netlink protocol 4): one kernel socket per
// namespace, the table of per-family handlers with the legacy inet
// handler beside it, the dispatch of requests with module loading on
// demand, and the helpers handlers use to describe a socket.
//
// No family handler is part of the image: families bring theirs in
// modules, so until one registers a request by family answers -ENOENT
// after asking for "net-pf-16-proto-4-type-<family>".
//
// Two mutexes: `sock_diag_mutex` takes requests one at a time;
// `sock_diag_table_mutex` guards the table and the legacy pointer and is
// held while a handler runs, so that a module cannot unregister a handler
// a request is inside.  Modules are asked for before the table mutex is
// taken (their initialisation registers under it).
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/filter.h>
#include <tovix/init.h>
#include <tovix/kmod.h>
#include <tovix/mutex.h>
#include <tovix/net_namespace.h>
#include <tovix/netlink.h>
#include <tovix/nlattr.h>
#include <tovix/rcupdate.h>
#include <tovix/sock.h>
#include <tovix/sock_diag.h>
#include <tovix/string.h>
#include <uapi/tovix/socket.h>

namespace {

const struct sock_diag_handler *sock_diag_handlers[AF_MAX];
int (*inet_rcv_compat)(struct sk_buff *skb, struct nlmsghdr *nlh);
DEFINE_MUTEX(sock_diag_table_mutex);
DEFINE_MUTEX(sock_diag_mutex);

int __sock_diag_rcv_msg(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    if (nlmsg_len(nlh) < (int)sizeof(struct sock_diag_req))
        return -EINVAL;
    const auto *req = static_cast<const struct sock_diag_req *>(nlmsg_data(nlh));
    unsigned int family = req->sdiag_family;
    if (family >= AF_MAX)
        return -EINVAL;

    if (!READ_ONCE(sock_diag_handlers[family]))
        request_module("net-pf-%d-proto-%d-type-%d", PF_NETLINK, NETLINK_SOCK_DIAG, (int)family);

    mutex_lock(&sock_diag_table_mutex);
    const struct sock_diag_handler *h = sock_diag_handlers[family];
    int err = h ? h->dump(skb, nlh) : -ENOENT;
    mutex_unlock(&sock_diag_table_mutex);
    return err;
}

int sock_diag_rcv_msg(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    switch (nlh->nlmsg_type) {
    case TCPDIAG_GETSOCK:
    case DCCPDIAG_GETSOCK: {
        if (!READ_ONCE(inet_rcv_compat))
            request_module("net-pf-%d-proto-%d-type-%d", PF_NETLINK, NETLINK_SOCK_DIAG, AF_INET);
        mutex_lock(&sock_diag_table_mutex);
        int err = inet_rcv_compat ? inet_rcv_compat(skb, nlh) : -EOPNOTSUPP;
        mutex_unlock(&sock_diag_table_mutex);
        return err;
    }
    case SOCK_DIAG_BY_FAMILY:
        return __sock_diag_rcv_msg(skb, nlh);
    default:
        return -EINVAL;
    }
}

void sock_diag_rcv(struct sk_buff *skb)
{
    mutex_lock(&sock_diag_mutex);
    netlink_rcv_skb(skb, sock_diag_rcv_msg);
    mutex_unlock(&sock_diag_mutex);
}

int diag_net_init(struct net *net)
{
    struct netlink_kernel_cfg cfg = {};
    cfg.input = sock_diag_rcv;
    net->diag_nlsk = netlink_kernel_create(net, NETLINK_SOCK_DIAG, &cfg);
    return net->diag_nlsk ? 0 : -ENOMEM;
}

void diag_net_exit(struct net *net)
{
    netlink_kernel_release(net->diag_nlsk);
    net->diag_nlsk = nullptr;
}

struct pernet_operations diag_net_ops = {
    .init = diag_net_init,
    .exit = diag_net_exit,
};

int __init sock_diag_init(void) { return register_pernet_subsys(&diag_net_ops); }

// The high half of an address; 0 on this 32-bit system, written so that
// the shift stays defined on a wider host.
u32 cookie_high(const void *sk) { return (u32)(((unsigned long long)(unsigned long)sk >> 31) >> 1); }

} // namespace

extern "C" {

void sock_diag_save_cookie(void *sk, u32 *cookie)
{
    cookie[0] = (u32)(unsigned long)sk;
    cookie[1] = cookie_high(sk);
}

int sock_diag_check_cookie(void *sk, const u32 *cookie)
{
    if (cookie[0] == INET_DIAG_NOCOOKIE && cookie[1] == INET_DIAG_NOCOOKIE)
        return 0;
    if (cookie[0] != (u32)(unsigned long)sk || cookie[1] != cookie_high(sk))
        return -ESTALE;
    return 0;
}

int sock_diag_put_meminfo(struct sock *sk, struct sk_buff *skb, int attrtype)
{
    u32 mem[SK_MEMINFO_VARS];
    mem[SK_MEMINFO_RMEM_ALLOC] = (u32)sk_rmem_alloc_get(sk);
    mem[SK_MEMINFO_RCVBUF] = (u32)sk->sk_rcvbuf;
    mem[SK_MEMINFO_WMEM_ALLOC] = (u32)sk_wmem_alloc_get(sk);
    mem[SK_MEMINFO_SNDBUF] = (u32)sk->sk_sndbuf;
    mem[SK_MEMINFO_FWD_ALLOC] = (u32)sk->sk_forward_alloc;
    mem[SK_MEMINFO_WMEM_QUEUED] = (u32)sk->sk_wmem_queued;
    mem[SK_MEMINFO_OPTMEM] = (u32)atomic_read(&sk->sk_omem_alloc);
    mem[SK_MEMINFO_BACKLOG] = (u32)sk->sk_backlog.len;
    return nla_put(skb, attrtype, sizeof(mem), mem);
}

int sock_diag_put_filterinfo(bool may_report, struct sock *sk, struct sk_buff *skb, int attrtype)
{
    if (!may_report) {
        nla_reserve(skb, attrtype, 0);
        return 0;
    }
    int err = 0;
    rcu_read_lock();
    const struct sk_filter *filter = rcu_dereference(sk->sk_filter);
    if (filter && filter->orig_prog) {
        const struct sock_fprog_kern *prog = filter->orig_prog;
        int len = (int)(prog->len * sizeof(struct sock_filter));
        struct nlattr *attr = nla_reserve(skb, attrtype, len);
        if (attr)
            memcpy(nla_data(attr), prog->filter, (size_t)len);
        else
            err = -EMSGSIZE;
    }
    rcu_read_unlock();
    return err;
}

int sock_diag_register(const struct sock_diag_handler *h)
{
    if (h->family >= AF_MAX)
        return -EINVAL;
    int err = 0;
    mutex_lock(&sock_diag_table_mutex);
    if (sock_diag_handlers[h->family])
        err = -EBUSY;
    else
        WRITE_ONCE(sock_diag_handlers[h->family], h);
    mutex_unlock(&sock_diag_table_mutex);
    return err;
}

void sock_diag_unregister(const struct sock_diag_handler *h)
{
    if (h->family >= AF_MAX)
        return;
    mutex_lock(&sock_diag_table_mutex);
    // Another module's handler stays where it is.
    if (!WARN_ON(sock_diag_handlers[h->family] != h))
        WRITE_ONCE(sock_diag_handlers[h->family], nullptr);
    mutex_unlock(&sock_diag_table_mutex);
}

void sock_diag_register_inet_compat(int (*fn)(struct sk_buff *skb, struct nlmsghdr *nlh))
{
    mutex_lock(&sock_diag_table_mutex);
    WRITE_ONCE(inet_rcv_compat, fn);
    mutex_unlock(&sock_diag_table_mutex);
}

void sock_diag_unregister_inet_compat(int (*fn)(struct sk_buff *skb, struct nlmsghdr *nlh))
{
    mutex_lock(&sock_diag_table_mutex);
    if (inet_rcv_compat == fn)
        WRITE_ONCE(inet_rcv_compat, nullptr);
    mutex_unlock(&sock_diag_table_mutex);
}

} // extern "C"

EXPORT_SYMBOL(sock_diag_save_cookie);
EXPORT_SYMBOL(sock_diag_check_cookie);
EXPORT_SYMBOL(sock_diag_put_meminfo);
EXPORT_SYMBOL(sock_diag_put_filterinfo);
EXPORT_SYMBOL(sock_diag_register);
EXPORT_SYMBOL(sock_diag_unregister);
EXPORT_SYMBOL(sock_diag_register_inet_compat);
EXPORT_SYMBOL(sock_diag_unregister_inet_compat);

// After netlink's protocol table (core level) and the namespaces.
subsys_initcall(sock_diag_init);

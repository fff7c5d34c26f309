// The IPv4 socket family: socket creation from the registry of socket
// types, the proto_ops every IPv4 socket type shares, kernel control
// sockets, the per-namespace MIB blocks, and the start-up of the whole
// IPv4 layer.
//
// Socket operations run in process context under the socket lock; the
// registry is written under `inetsw_lock` with bottom halves off and read
// under RCU.  TCP sockets are not built: their rows are absent, so
// creating them answers -ESOCKTNOSUPPORT after the module requests, and
// their protocol draws "protocol unreachable".
// Operation tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <tovix/arp.h>
#include <tovix/capability.h>
#include <tovix/errno.h>
#include <uapi/tovix/fcntl.h>
#include <tovix/rculist.h>
#include <tovix/slab.h>
#include <tovix/tcp.h>
#include <tovix/tcp_states.h>
#include <tovix/wait.h>
#include <tovix/icmp.h>
#include <tovix/igmp.h>
#include <tovix/inet_common.h>
#include <tovix/inet_frag.h>
#include <tovix/inet_sock.h>
#include <tovix/inetdevice.h>
#include <tovix/init.h>
#include <tovix/ip.h>
#include <tovix/ip_fib.h>
#include <tovix/kmod.h>
#include <tovix/mroute.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/not_built.h>
#include <tovix/panic.h>
#include <tovix/ping.h>
#include <tovix/percpu-alloc.h>
#include <tovix/printk.h>
#include <tovix/protocol.h>
#include <tovix/raw.h>
#include <tovix/route.h>
#include <tovix/sched.h>
#include <tovix/skbuff.h>
#include <tovix/snmp.h>
#include <tovix/sock.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/udp.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/sockios.h>

extern "C" {
int sysctl_ip_nonlocal_bind = 0;
int sysctl_ip_dynaddr = 0;
}

namespace {

constexpr int SOCK_MAX_TYPE = 10; // types 0..10 have a list each

struct list_head inetsw[SOCK_MAX_TYPE + 1];
DEFINE_SPINLOCK(inetsw_lock);

// Binds a socket not bound yet whose protocol wants it before a connect or
// a send; non-zero when no port was free.
int inet_autobind_unbound(struct sock *sk)
{
    if (inet_sk(sk)->inet_num || sk->sk_prot->no_autobind)
        return 0;
    return inet_autobind(sk);
}

} // namespace

extern "C" {

void inet_sock_destruct(struct sock *sk)
{
    struct inet_sock *inet = inet_sk(sk);

    __skb_queue_purge(&sk->sk_receive_queue);
    __skb_queue_purge(&sk->sk_error_queue);

    sk_mem_reclaim(sk);

    if (sk->sk_type == SOCK_STREAM && sk->sk_state != TCP_CLOSE) {
        pr_err("IPv4: Attempt to release TCP socket in state %d %p\n", sk->sk_state, sk);
        return;
    }
    if (!sock_flag(sk, SOCK_DEAD)) {
        pr_err("IPv4: Attempt to release alive inet socket %p\n", sk);
        return;
    }

    WARN_ON(atomic_read(&sk->sk_rmem_alloc));
    WARN_ON(atomic_read(&sk->sk_wmem_alloc));
    WARN_ON(sk->sk_wmem_queued);
    WARN_ON(sk->sk_forward_alloc);

    kfree(inet->inet_opt);
    dst_release(sk->sk_dst_cache);
    dst_release(sk->sk_rx_dst);
}

int inet_autobind(struct sock *sk)
{
    lock_sock(sk);
    struct inet_sock *inet = inet_sk(sk);
    if (!inet->inet_num) {
        if (sk->sk_prot->get_port(sk, 0)) {
            release_sock(sk);
            return -EAGAIN;
        }
        inet->inet_sport = htons(inet->inet_num);
    }
    release_sock(sk);
    return 0;
}

int inet_listen(struct socket *sock, int backlog)
{
    struct sock *sk = sock->sk;
    int err;
    lock_sock(sk);
    err = -EINVAL;
    if (sock->state != SS_UNCONNECTED || sock->type != SOCK_STREAM)
        goto out;
    {
        const unsigned char old_state = sk->sk_state;
        if (!((1 << old_state) & (TCPF_CLOSE | TCPF_LISTEN)))
            goto out;
        if (old_state != TCP_LISTEN) {
            // A server may take Fast Open without asking per socket.
            const int tfo = sysctl_tcp_fastopen;
            if ((tfo & TFO_SERVER_ENABLE) && !inet_csk(sk)->icsk_accept_queue.fastopenq) {
                if (tfo & TFO_SERVER_WO_SOCKOPT1)
                    err = fastopen_queue_set(sk, backlog);
                else if (tfo & TFO_SERVER_WO_SOCKOPT2)
                    err = fastopen_queue_set(sk, (int)((unsigned int)tfo >> 16));
                else
                    err = 0;
                if (err)
                    goto out;
            }
            err = inet_csk_listen_start(sk, backlog);
            if (err)
                goto out;
        }
        sk->sk_max_ack_backlog = (unsigned short)backlog;
        err = 0;
    }
out:
    release_sock(sk);
    return err;
}

int inet_release(struct socket *sock)
{
    struct sock *sk = sock->sk;
    if (sk) {
        ip_mc_drop_socket(sk);
        long timeout = 0;
        if (sock_flag(sk, SOCK_LINGER) && !(current->flags & PF_EXITING))
            timeout = sk->sk_lingertime;
        sock->sk = nullptr;
        sk->sk_prot->close(sk, timeout);
    }
    return 0;
}

int inet_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len)
{
    struct sockaddr_in *addr = reinterpret_cast<struct sockaddr_in *>(uaddr);
    struct sock *sk = sock->sk;
    struct inet_sock *inet = inet_sk(sk);
    struct net *net = sock_net(sk);
    unsigned short snum;
    unsigned chk_addr_ret;
    int err;

    if (sk->sk_prot->bind)
        return sk->sk_prot->bind(sk, uaddr, addr_len);

    if (addr_len < (int)sizeof(struct sockaddr_in))
        return -EINVAL;
    if (addr->sin_family != AF_INET) {
        // Old programs pass AF_UNSPEC with the any address.
        if (addr->sin_family != AF_UNSPEC || addr->sin_addr.s_addr != htonl(INADDR_ANY))
            return -EAFNOSUPPORT;
    }

    chk_addr_ret = inet_addr_type(net, addr->sin_addr.s_addr);

    if (!sysctl_ip_nonlocal_bind && !(inet->freebind || inet->transparent) &&
        addr->sin_addr.s_addr != htonl(INADDR_ANY) && chk_addr_ret != RTN_LOCAL && chk_addr_ret != RTN_MULTICAST &&
        chk_addr_ret != RTN_BROADCAST)
        return -EADDRNOTAVAIL;

    snum = ntohs(addr->sin_port);
    if (snum && snum < 1024 && !ns_capable(net->user_ns, CAP_NET_BIND_SERVICE))
        return -EACCES;

    lock_sock(sk);
    err = -EINVAL;
    if (sk->sk_state != TCP_CLOSE || inet->inet_num)
        goto out_release_sock;

    inet->inet_rcv_saddr = inet->inet_saddr = addr->sin_addr.s_addr;
    if (chk_addr_ret == RTN_MULTICAST || chk_addr_ret == RTN_BROADCAST)
        inet->inet_saddr = 0;

    if (sk->sk_prot->get_port(sk, snum)) {
        inet->inet_saddr = inet->inet_rcv_saddr = 0;
        err = -EADDRINUSE;
        goto out_release_sock;
    }

    if (inet->inet_rcv_saddr)
        sk->sk_userlocks |= SOCK_BINDADDR_LOCK;
    if (snum)
        sk->sk_userlocks |= SOCK_BINDPORT_LOCK;
    inet->inet_sport = htons(inet->inet_num);
    inet->inet_daddr = 0;
    inet->inet_dport = 0;
    inet_sk_dst_reset(sk);
    err = 0;
out_release_sock:
    release_sock(sk);
    return err;
}

int inet_dgram_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags)
{
    struct sock *sk = sock->sk;
    if (addr_len < (int)sizeof(uaddr->sa_family))
        return -EINVAL;
    if (uaddr->sa_family == AF_UNSPEC)
        return sk->sk_prot->disconnect(sk, flags);
    if (inet_autobind_unbound(sk))
        return -EAGAIN;
    return sk->sk_prot->connect(sk, uaddr, addr_len);
}

namespace {

long inet_wait_for_connect(struct sock *sk, long timeo, int writebias)
{
    wait_queue_t wait;
    wait.flags = 0;
    wait.private_ = current;
    wait.func = autoremove_wake_function;
    INIT_LIST_HEAD(&wait.task_list);
    prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
    sk->sk_write_pending += writebias;
    while ((1 << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV)) {
        release_sock(sk);
        timeo = schedule_timeout(timeo);
        lock_sock(sk);
        if (signal_pending(current) || !timeo)
            break;
        prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
    }
    finish_wait(sk_sleep(sk), &wait);
    sk->sk_write_pending -= writebias;
    return timeo;
}

} // namespace

int __inet_stream_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags)
{
    struct sock *sk = sock->sk;
    int err;
    long timeo;

    if (addr_len < (int)sizeof(uaddr->sa_family))
        return -EINVAL;

    if (uaddr->sa_family == AF_UNSPEC) {
        err = sk->sk_prot->disconnect(sk, flags);
        sock->state = err ? SS_DISCONNECTING : SS_UNCONNECTED;
        goto out;
    }

    switch (sock->state) {
    default:
        err = -EINVAL;
        goto out;
    case SS_CONNECTED:
        err = -EISCONN;
        goto out;
    case SS_CONNECTING:
        err = -EALREADY;
        break;
    case SS_UNCONNECTED:
        err = -EISCONN;
        if (sk->sk_state != TCP_CLOSE)
            goto out;
        err = sk->sk_prot->connect(sk, uaddr, addr_len);
        if (err < 0)
            goto out;
        sock->state = SS_CONNECTING;
        err = -EINPROGRESS;
        break;
    }

    timeo = sock_sndtimeo(sk, flags & O_NONBLOCK);

    if ((1 << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV)) {
        if (!timeo)
            goto out;
        timeo = inet_wait_for_connect(sk, timeo, 0);
        if (!timeo && ((1 << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV)))
            goto out;
        err = sock_intr_errno(timeo);
        if (signal_pending(current))
            goto out;
    }

    if (sk->sk_state == TCP_CLOSE)
        goto sock_error;

    sock->state = SS_CONNECTED;
    err = 0;
out:
    return err;

sock_error:
    err = sock_error(sk) ? : -ECONNABORTED;
    sock->state = SS_UNCONNECTED;
    if (sk->sk_prot->disconnect(sk, flags))
        sock->state = SS_DISCONNECTING;
    goto out;
}

int inet_stream_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags)
{
    lock_sock(sock->sk);
    int err = __inet_stream_connect(sock, uaddr, addr_len, flags);
    release_sock(sock->sk);
    return err;
}

int inet_accept(struct socket *sock, struct socket *newsock, int flags)
{
    struct sock *sk1 = sock->sk;
    int err = -EINVAL;
    struct sock *sk2 = sk1->sk_prot->accept(sk1, flags, &err);
    if (!sk2)
        return err;
    lock_sock(sk2);
    WARN_ON(!((1 << sk2->sk_state) & (TCPF_ESTABLISHED | TCPF_SYN_RECV | TCPF_CLOSE_WAIT | TCPF_CLOSE)));
    sock_graft(sk2, newsock);
    newsock->state = SS_CONNECTED;
    release_sock(sk2);
    return 0;
}

int inet_getname(struct socket *sock, struct sockaddr *uaddr, int *uaddr_len, int peer)
{
    struct sock *sk = sock->sk;
    struct inet_sock *inet = inet_sk(sk);
    struct sockaddr_in *sin = reinterpret_cast<struct sockaddr_in *>(uaddr);

    sin->sin_family = AF_INET;
    if (peer) {
        if (!inet->inet_dport || (((1 << sk->sk_state) & (TCPF_CLOSE | TCPF_SYN_SENT)) && peer == 1))
            return -ENOTCONN;
        sin->sin_port = inet->inet_dport;
        sin->sin_addr.s_addr = inet->inet_daddr;
    } else {
        __be32 addr = inet->inet_rcv_saddr;
        if (!addr)
            addr = inet->inet_saddr;
        sin->sin_port = inet->inet_sport;
        sin->sin_addr.s_addr = addr;
    }
    memset(sin->sin_zero, 0, sizeof(sin->sin_zero));
    *uaddr_len = sizeof(*sin);
    return 0;
}

int inet_sendmsg(struct kiocb *iocb, struct socket *sock, struct msghdr *msg, size_t size)
{
    struct sock *sk = sock->sk;
    if (inet_autobind_unbound(sk))
        return -EAGAIN;
    return sk->sk_prot->sendmsg(iocb, sk, msg, size);
}

ssize_t inet_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags)
{
    struct sock *sk = sock->sk;
    if (inet_autobind_unbound(sk))
        return -EAGAIN;
    if (sk->sk_prot->sendpage)
        return sk->sk_prot->sendpage(sk, page, offset, size, flags);
    return sock_no_sendpage(sock, page, offset, size, flags);
}

int inet_recvmsg(struct kiocb *iocb, struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
    struct sock *sk = sock->sk;
    int addr_len = 0;
    int err = sk->sk_prot->recvmsg(iocb, sk, msg, size, flags & MSG_DONTWAIT, flags & ~MSG_DONTWAIT, &addr_len);
    if (err >= 0)
        msg->msg_namelen = addr_len;
    return err;
}

int inet_shutdown(struct socket *sock, int how)
{
    struct sock *sk = sock->sk;
    int err = 0;

    // RCV_SHUTDOWN 1, SEND_SHUTDOWN 2, both 3.
    how++;
    if ((how & ~SHUTDOWN_MASK) || !how)
        return -EINVAL;

    lock_sock(sk);
    if (sock->state == SS_CONNECTING) {
        if ((1 << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV | TCPF_CLOSE))
            sock->state = SS_DISCONNECTING;
        else
            sock->state = SS_CONNECTED;
    }

    switch (sk->sk_state) {
    case TCP_CLOSE:
        err = -ENOTCONN;
        [[fallthrough]];
    default:
        sk->sk_shutdown |= (unsigned char)how;
        if (sk->sk_prot->shutdown)
            sk->sk_prot->shutdown(sk, how);
        break;
    case TCP_LISTEN:
        if (!(how & RCV_SHUTDOWN))
            break;
        [[fallthrough]];
    case TCP_SYN_SENT:
        err = sk->sk_prot->disconnect(sk, O_NONBLOCK);
        sock->state = err ? SS_DISCONNECTING : SS_UNCONNECTED;
        break;
    }

    sk->sk_state_change(sk);
    release_sock(sk);
    return err;
}

int inet_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg)
{
    struct sock *sk = sock->sk;
    struct net *net = sock_net(sk);
    void __user *uarg = reinterpret_cast<void __user *>(arg);

    switch (cmd) {
    case SIOCGSTAMP:
        return sock_get_timestamp(sk, static_cast<struct timeval __user *>(uarg));
    case SIOCGSTAMPNS:
        return sock_get_timestampns(sk, static_cast<struct timespec __user *>(uarg));
    case SIOCADDRT:
    case SIOCDELRT:
    case SIOCRTMSG:
        return ip_rt_ioctl(net, cmd, uarg);
    case SIOCDARP:
    case SIOCGARP:
    case SIOCSARP:
        return arp_ioctl(net, cmd, uarg);
    case SIOCGIFADDR:
    case SIOCSIFADDR:
    case SIOCGIFBRDADDR:
    case SIOCSIFBRDADDR:
    case SIOCGIFNETMASK:
    case SIOCSIFNETMASK:
    case SIOCGIFDSTADDR:
    case SIOCSIFDSTADDR:
    case SIOCSIFPFLAGS:
    case SIOCGIFPFLAGS:
    case SIOCSIFFLAGS:
        return devinet_ioctl(net, cmd, uarg);
    default:
        if (sk->sk_prot->ioctl)
            return sk->sk_prot->ioctl(sk, (int)cmd, arg);
        return -ENOIOCTLCMD;
    }
}


// A connecting socket may still change its source when the address it
// picked went away (dynamic addresses).  0 or the new route's error.
static int inet_sk_reselect_saddr(struct sock *sk)
{
    struct inet_sock *inet = inet_sk(sk);
    __be32 old_saddr = inet->inet_saddr;
    __be32 daddr = inet->inet_daddr;
    struct flowi4 *fl4 = &inet->cork.fl4;

    struct ip_options_rcu *inet_opt = inet->inet_opt;
    if (inet_opt && inet_opt->opt.srr)
        daddr = inet_opt->opt.faddr;
    const u8 tos = (u8)((inet->tos & IPTOS_TOS_MASK) | (sock_flag(sk, SOCK_LOCALROUTE) ? RTO_ONLINK : 0));
    struct rtable *rt = ip_route_connect(fl4, daddr, 0, tos, sk->sk_bound_dev_if, (u8)sk->sk_protocol,
                                         inet->inet_sport, inet->inet_dport, sk);
    if (IS_ERR(rt))
        return (int)PTR_ERR(rt);
    sk_setup_caps(sk, &rt->dst);

    __be32 new_saddr = fl4->saddr;
    if (new_saddr == old_saddr)
        return 0;
    if (sysctl_ip_dynaddr > 1)
        pr_info("%s(): shifting inet->saddr from %pI4 to %pI4\n", __func__, &old_saddr, &new_saddr);
    inet->inet_saddr = inet->inet_rcv_saddr = new_saddr;
    // The socket is hashed by its addresses: move it.
    sk->sk_prot->unhash(sk);
    sk->sk_prot->hash(sk);
    return 0;
}

int inet_sk_rebuild_header(struct sock *sk)
{
    struct inet_sock *inet = inet_sk(sk);
    if (__sk_dst_check(sk, 0))
        return 0;

    __be32 daddr = inet->inet_daddr;
    struct ip_options_rcu *inet_opt = inet->inet_opt;
    if (inet_opt && inet_opt->opt.srr)
        daddr = inet_opt->opt.faddr;
    struct flowi4 *fl4 = &inet->cork.fl4;
    const u8 tos = (u8)((inet->tos & IPTOS_TOS_MASK) | (sock_flag(sk, SOCK_LOCALROUTE) ? RTO_ONLINK : 0));
    struct rtable *rt = ip_route_output_ports(sock_net(sk), fl4, sk, daddr, inet->inet_saddr, inet->inet_dport,
                                              inet->inet_sport, (u8)sk->sk_protocol, tos, sk->sk_bound_dev_if);
    if (!IS_ERR(rt)) {
        sk_setup_caps(sk, &rt->dst);
        return 0;
    }
    int err = (int)PTR_ERR(rt);
    sk->sk_route_caps = 0;
    if (!sysctl_ip_dynaddr || sk->sk_state != TCP_SYN_SENT || (sk->sk_userlocks & SOCK_BINDADDR_LOCK) ||
        (err = inet_sk_reselect_saddr(sk)) != 0)
        sk->sk_err_soft = -err;
    return err;
}

} // extern "C"

namespace {

// Every IPv4 socket type shares the operations but connecting, accepting
// and listening.  Polling is the datagram one unless the type brings its
// own (TCP and UDP do).
constexpr struct proto_ops inet_ops(int (*connect)(struct socket *, struct sockaddr *, int, int),
                                    int (*accept)(struct socket *, struct socket *, int),
                                    int (*listen)(struct socket *, int))
{
    struct proto_ops ops = {};
    ops.family = PF_INET;
    ops.release = inet_release;
    ops.bind = inet_bind;
    ops.connect = connect;
    ops.socketpair = sock_no_socketpair;
    ops.accept = accept;
    ops.getname = inet_getname;
    ops.poll = datagram_poll;
    ops.ioctl = inet_ioctl;
    ops.listen = listen;
    ops.shutdown = inet_shutdown;
    ops.setsockopt = sock_common_setsockopt;
    ops.getsockopt = sock_common_getsockopt;
    ops.sendmsg = inet_sendmsg;
    ops.recvmsg = inet_recvmsg;
    ops.mmap = sock_no_mmap;
    ops.sendpage = inet_sendpage;
    return ops;
}

constexpr struct proto_ops with_poll(struct proto_ops ops,
                                     unsigned int (*poll)(struct file *, struct socket *, struct poll_table_struct *))
{
    ops.poll = poll;
    return ops;
}

} // namespace

extern "C" {

constinit const struct proto_ops inet_stream_ops =
    with_poll(inet_ops(inet_stream_connect, inet_accept, inet_listen), tcp_poll);
constinit const struct proto_ops inet_dgram_ops =
    with_poll(inet_ops(inet_dgram_connect, sock_no_accept, sock_no_listen), udp_poll);
constinit const struct proto_ops inet_sockraw_ops = inet_ops(inet_dgram_connect, sock_no_accept, sock_no_listen);

void inet_register_protosw(struct inet_protosw *p)
{
    spin_lock_bh(&inetsw_lock);
    if (p->type > SOCK_MAX_TYPE) {
        spin_unlock_bh(&inetsw_lock);
        pr_err("IPv4: Ignoring attempt to register invalid socket type %d\n", p->type);
        return;
    }
    // A new entry overrides the non-permanent ones for wildcard lookups,
    // never a permanent one.
    struct list_head *last_perm = inet_protosw_slot(&inetsw[p->type], p);
    if (!last_perm) {
        spin_unlock_bh(&inetsw_lock);
        pr_err("IPv4: Attempt to override permanent protocol %d\n", p->protocol);
        return;
    }
    list_add_rcu(&p->list, last_perm);
    spin_unlock_bh(&inetsw_lock);
}

void inet_unregister_protosw(struct inet_protosw *p)
{
    if (INET_PROTOSW_PERMANENT & p->flags) {
        pr_err("IPv4: Attempt to unregister permanent protocol %d\n", p->protocol);
        return;
    }
    spin_lock_bh(&inetsw_lock);
    list_del_rcu(&p->list);
    spin_unlock_bh(&inetsw_lock);
    synchronize_net();
}

} // extern "C"

namespace {

int inet_create(struct net *net, struct socket *sock, int protocol, int kern)
{
    struct inet_protosw *answer = nullptr;
    struct inet_sock *inet;
    struct proto *answer_prot;
    unsigned char answer_flags;
    int try_loading_module = 0;
    int err;
    struct sock *sk;

    if (protocol < 0 || protocol >= IPPROTO_MAX)
        return -EINVAL;

    sock->state = SS_UNCONNECTED;

lookup_protocol:
    rcu_read_lock();
    answer = inet_protosw_find(&inetsw[sock->type], &protocol, &err);

    if (unlikely(!answer)) {
        if (try_loading_module < 2) {
            rcu_read_unlock();
            // The first request names the type too, the second only the
            // protocol.
            if (++try_loading_module == 1)
                request_module("net-pf-%d-proto-%d-type-%d", PF_INET, protocol, sock->type);
            else
                request_module("net-pf-%d-proto-%d", PF_INET, protocol);
            goto lookup_protocol;
        }
        goto out_rcu_unlock;
    }

    err = -EPERM;
    if (sock->type == SOCK_RAW && !kern && !ns_capable(net->user_ns, CAP_NET_RAW))
        goto out_rcu_unlock;

    sock->ops = answer->ops;
    answer_prot = answer->prot;
    answer_flags = answer->flags;
    rcu_read_unlock();

    WARN_ON(!answer_prot->slab);

    err = -ENOBUFS;
    sk = sk_alloc(net, PF_INET, GFP_KERNEL_CTX, answer_prot);
    if (!sk)
        goto out;

    err = 0;
    if (INET_PROTOSW_REUSE & answer_flags)
        sk->sk_reuse = 1;

    inet = inet_sk(sk);
    inet->is_icsk = (INET_PROTOSW_ICSK & answer_flags) != 0;
    inet->nodefrag = 0;

    if (SOCK_RAW == sock->type) {
        inet->inet_num = (unsigned short)protocol;
        if (IPPROTO_RAW == protocol)
            inet->hdrincl = 1;
    }

    if (net->ipv4.sysctl_ip_no_pmtu_disc)
        inet->pmtudisc = IP_PMTUDISC_DONT;
    else
        inet->pmtudisc = IP_PMTUDISC_WANT;

    inet->inet_id = 0;

    sock_init_data(sock, sk);

    sk->sk_destruct = inet_sock_destruct;
    sk->sk_protocol = (u16)protocol;
    sk->sk_backlog_rcv = sk->sk_prot->backlog_rcv;

    inet->uc_ttl = -1;
    inet->mc_loop = 1;
    inet->mc_ttl = 1;
    inet->mc_all = 1;
    inet->mc_index = 0;
    inet->mc_list = nullptr;
    inet->rcv_tos = 0;

    if (inet->inet_num) {
        // Raw sockets take their protocol as their number and are
        // reachable at once.
        inet->inet_sport = htons(inet->inet_num);
        sk->sk_prot->hash(sk);
    }

    if (sk->sk_prot->init) {
        err = sk->sk_prot->init(sk);
        if (err)
            sk_common_release(sk);
    }
out:
    return err;
out_rcu_unlock:
    rcu_read_unlock();
    goto out;
}

const struct net_proto_family inet_family_ops = {
    .family = PF_INET,
    .create = inet_create,
    .owner = nullptr,
};

// The rows of the socket-type registry built here; TCP comes with its
// protocol.
struct inet_protosw inetsw_array[] = {
    {
        .list = {},
        .type = SOCK_DGRAM,
        .protocol = IPPROTO_UDP,
        .prot = &udp_prot,
        .ops = &inet_dgram_ops,
        .flags = INET_PROTOSW_PERMANENT,
    },
    {
        .list = {},
        .type = SOCK_DGRAM,
        .protocol = IPPROTO_ICMP,
        .prot = &ping_prot,
        .ops = &inet_dgram_ops,
        .flags = INET_PROTOSW_REUSE,
    },
    {
        .list = {},
        .type = SOCK_RAW,
        .protocol = IPPROTO_IP, // wildcard
        .prot = &raw_prot,
        .ops = &inet_sockraw_ops,
        .flags = INET_PROTOSW_REUSE,
    },
};

// ---- per-namespace state

int inet_init_net(struct net *net)
{
    seqlock_init(&net->ipv4.ip_local_ports.lock);
    net->ipv4.ip_local_ports.range[0] = 32768;
    net->ipv4.ip_local_ports.range[1] = 61000;

    seqlock_init(&net->ipv4.ping_group_range.lock);
    // Nobody may create ping sockets until the range is set.
    net->ipv4.ping_group_range.range[0] = KGIDT_INIT(1);
    net->ipv4.ping_group_range.range[1] = KGIDT_INIT(0);
    return 0;
}

void inet_exit_net(struct net *) {}

struct pernet_operations af_inet_ops = {
    .init = inet_init_net,
    .exit = inet_exit_net,
};

void ipv4_mib_exit_net(struct net *net)
{
    kfree(net->mib.icmpmsg_statistics);
    free_percpu(net->mib.icmp_statistics);
    free_percpu(net->mib.udplite_statistics);
    free_percpu(net->mib.udp_statistics);
    free_percpu(net->mib.net_statistics);
    free_percpu(net->mib.ip_statistics);
    free_percpu(net->mib.tcp_statistics);
}

// All blocks or none: what was had when one is missing goes back.
int ipv4_mib_init_net(struct net *net)
{
    net->mib.tcp_statistics = alloc_percpu(struct tcp_mib);
    net->mib.ip_statistics = alloc_percpu(struct ipstats_mib);
    net->mib.net_statistics = alloc_percpu(struct tovix_mib);
    net->mib.udp_statistics = alloc_percpu(struct udp_mib);
    net->mib.udplite_statistics = alloc_percpu(struct udp_mib);
    net->mib.icmp_statistics = alloc_percpu(struct icmp_mib);
    net->mib.icmpmsg_statistics = static_cast<struct icmpmsg_mib *>(kzalloc(sizeof(struct icmpmsg_mib), GFP_KERNEL_CTX));
    if (!net->mib.tcp_statistics || !net->mib.ip_statistics || !net->mib.net_statistics ||
        !net->mib.udp_statistics || !net->mib.udplite_statistics || !net->mib.icmp_statistics ||
        !net->mib.icmpmsg_statistics) {
        ipv4_mib_exit_net(net);
        return -ENOMEM;
    }
    int i;
    for_each_possible_cpu(i)
    {
        struct ipstats_mib *af_inet_stats = per_cpu_ptr(net->mib.ip_statistics, i);
        af_inet_stats->syncp.seq = 0;
    }

    TCP_ADD_STATS(net, TCP_MIB_RTOALGORITHM, 1);
    TCP_ADD_STATS(net, TCP_MIB_RTOMIN, 200);
    TCP_ADD_STATS(net, TCP_MIB_RTOMAX, 120000);
    TCP_ADD_STATS(net, TCP_MIB_MAXCONN, (unsigned long)-1);
    return 0;
}

struct pernet_operations ipv4_mib_ops = {
    .init = ipv4_mib_init_net,
    .exit = ipv4_mib_exit_net,
};

const struct net_protocol icmp_protocol = {.handler = icmp_rcv, .err_handler = icmp_err, .no_policy = 1, .netns_ok = 1};
const struct net_protocol igmp_protocol = {.handler = igmp_rcv, .netns_ok = 1};

} // namespace

extern "C" {

int inet_ctl_sock_create(struct sock **sk, unsigned short family, unsigned short type, unsigned char protocol,
                         struct net *net)
{
    struct socket *sock;
    int rc = sock_create_kern(family, type, protocol, &sock);
    if (rc == 0) {
        *sk = sock->sk;
        (*sk)->sk_allocation = GFP_ATOMIC_CTX;
        // Input must never find a control socket.
        (*sk)->sk_prot->unhash(*sk);
        // Moved without a namespace reference: a namespace's own control
        // sockets must not keep it alive.
        put_net(sock_net(*sk));
        sock_net_set(*sk, hold_net(net));
    }
    return rc;
}

void inet_ctl_sock_destroy(struct sock *sk)
{
    // Released in the initial namespace, whose reference it takes back.
    sk_release_kernel(sk);
}

int __init inet_init(void)
{
    int rc = proto_register(&raw_prot, 1);
    if (rc)
        return rc;
    rc = proto_register(&ping_prot, 1);
    if (rc) {
        proto_unregister(&raw_prot);
        return rc;
    }

    rc = proto_register(&udp_prot, 1);
    if (rc) {
        proto_unregister(&ping_prot);
        proto_unregister(&raw_prot);
        return rc;
    }


    sock_register(&inet_family_ops);

    if (inet_add_protocol(&icmp_protocol, IPPROTO_ICMP) < 0)
        pr_crit("IPv4: %s: Cannot add ICMP protocol\n", __func__);
    if (inet_add_protocol(&udp_protocol, IPPROTO_UDP) < 0)
        pr_crit("IPv4: %s: Cannot add UDP protocol\n", __func__);
    if (inet_add_protocol(&igmp_protocol, IPPROTO_IGMP) < 0)
        pr_crit("IPv4: %s: Cannot add IGMP protocol\n", __func__);

    for (auto &l : inetsw)
        INIT_LIST_HEAD(&l);
    for (auto &q : inetsw_array)
        inet_register_protosw(&q);

    arp_init();
    // IPv4 output and routing (ip_init brings up the routes, and with them
    // the addresses and tables), then group membership.
    ip_init();
    igmp_mc_init();
    ping_init();

    // TCP: its tables, prot, socket type, handler and /proc files; the
    // socket-type lists are ready by now.
    tcp_init();

    udp_init();
    udplite4_register();

    if (icmp_init() < 0)
        panic("Failed to create the ICMP control socket.\n");

    if (ip_mr_init())
        pr_crit("IPv4: %s: Cannot init ipv4 mroute\n", __func__);

    if (register_pernet_subsys(&af_inet_ops))
        pr_crit("IPv4: %s: Cannot init ipv4 inet pernet ops\n", __func__);
    if (register_pernet_subsys(&ipv4_mib_ops))
        pr_crit("IPv4: %s: Cannot init ipv4 mibs\n", __func__);

    raw_proc_init();
    ping_proc_init();
    ipv4_proc_init();

    ipfrag_init();

    dev_add_pack(&ip_packet_type);
    return 0;
}

} // extern "C"

fs_initcall(inet_init);

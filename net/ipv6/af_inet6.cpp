// The IPv6 socket family: socket creation from the registry of socket
// types, the socket calls every IPv6 socket type shares, the operations
// of connection sockets, the per-namespace counters and settings, the
// boot parameters, and the start-up of the whole IPv6 stack.
//
// Socket calls run in process context and take the socket lock
// themselves; the registry is written under `inetsw6_lock` with bottom
// halves off and read under RCU.
//
// Operation tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#define MODULE_PARAM_PREFIX "ipv6."

#include <tovix/addrconf.h>
#include <tovix/addrconf_msg.h>
#include <tovix/ipv6_anycast.h>
#include <tovix/capability.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/icmpv6.h>
#include <tovix/if_inet6.h>
#include <tovix/inet_common.h>
#include <tovix/inet_sock.h>
#include <tovix/init.h>
#include <tovix/ip.h>
#include <tovix/ip6_flowlabel.h>
#include <tovix/ip6_route.h>
#include <tovix/ip6_route_cfg.h>
#include <tovix/ip_fib.h>
#include <tovix/ipv6.h>
#include <tovix/ipv6_exthdr.h>
#include <tovix/ipv6_frag.h>
#include <tovix/ipv6_proc.h>
#include <tovix/ipv6_protocol.h>
#include <tovix/inet6_connection_sock.h>
#include <tovix/ipv6_sock.h>
#include <tovix/kmod.h>
#include <tovix/mld.h>
#include <tovix/moduleparam.h>
#include <tovix/mroute6.h>
#include <tovix/ndisc.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/percpu-alloc.h>
#include <tovix/ping.h>
#include <tovix/printk.h>
#include <tovix/rawv6.h>
#include <tovix/rculist.h>
#include <tovix/security.h>
#include <tovix/slab.h>
#include <tovix/snmp.h>
#include <tovix/sock.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/tcp.h>
#include <tovix/tcp_states.h>
#include <tovix/udp.h>
#include <tovix/udp6.h>
#include <tovix/zarkle.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/sockios.h>

struct ipv6_params ipv6_defaults = {
    .disable_ipv6 = 0,
    .autoconf = 1,
};
const struct ipv6_stub_ops *ipv6_stub;


namespace {

int disable_ipv6_mod;

constexpr int SOCK_MAX_TYPE = 10; // types 0..10 have a list each

struct list_head inetsw6[SOCK_MAX_TYPE + 1];
DEFINE_SPINLOCK(inetsw6_lock);

constexpr const char *SOCKETS_ISSUE = "IPv6 sockets (UDP, TCP, raw) and the network leftovers: ";

struct in6_addr *sk6_daddr(struct sock *sk) { return reinterpret_cast<struct in6_addr *>(sk->__sk_common.skc_v6_daddr); }
struct in6_addr *sk6_rcv_saddr(struct sock *sk)
{
    return reinterpret_cast<struct in6_addr *>(sk->__sk_common.skc_v6_rcv_saddr);
}

int inet6_create(struct net *net, struct socket *sock, int protocol, int kern)
{
    struct inet_protosw *answer = nullptr;
    struct proto *answer_prot;
    unsigned char answer_flags;
    int try_loading_module = 0;
    int err;

    if (protocol < 0 || protocol >= IPPROTO_MAX)
        return -EINVAL;
    if (sock->type < 0 || sock->type > SOCK_MAX_TYPE)
        return -ESOCKTNOSUPPORT;

lookup_protocol:
    rcu_read_lock();
    answer = inet_protosw_find(&inetsw6[sock->type], &protocol, &err);

    if (!answer) {
        rcu_read_unlock();
        if (try_loading_module < 2) {
            // The first request names the type too, the second only the
            // protocol.
            if (++try_loading_module == 1)
                request_module("net-pf-%d-proto-%d-type-%d", PF_INET6, protocol, sock->type);
            else
                request_module("net-pf-%d-proto-%d", PF_INET6, protocol);
            goto lookup_protocol;
        }
        return err;
    }

    if (sock->type == SOCK_RAW && !kern && !ns_capable(net->user_ns, CAP_NET_RAW)) {
        rcu_read_unlock();
        return -EPERM;
    }

    sock->state = SS_UNCONNECTED;
    sock->ops = answer->ops;
    answer_prot = answer->prot;
    answer_flags = answer->flags;
    rcu_read_unlock();

    WARN_ON(!answer_prot->slab);

    struct sock *sk = sk_alloc(net, PF_INET6, GFP_KERNEL_CTX, answer_prot);
    if (!sk)
        return -ENOBUFS;
    sock_init_data(sock, sk);

    if (INET_PROTOSW_REUSE & answer_flags)
        sk->sk_reuse = 1;

    struct inet_sock *inet = inet_sk(sk);
    inet->is_icsk = (INET_PROTOSW_ICSK & answer_flags) != 0;
    if (sock->type == SOCK_RAW) {
        inet->inet_num = (unsigned short)protocol;
        if (protocol == IPPROTO_RAW)
            inet->hdrincl = 1;
    }

    sk->sk_destruct = inet_sock_destruct;
    sk->sk_family = PF_INET6;
    sk->sk_protocol = (u16)protocol;
    sk->sk_backlog_rcv = answer_prot->backlog_rcv;

    struct ipv6_pinfo *np = inet6_sk_generic(sk);
    inet->pinet6 = np;
    np->hop_limit = -1;
    np->mcast_hops = 1;
    np->mc_loop = 1;
    np->pmtudisc = IPV6_PMTUDISC_WANT;
    np->ipv6only = net->ipv6.bindv6only;

    inet->uc_ttl = -1;
    inet->mc_loop = 1;
    inet->mc_ttl = 1;
    inet->mc_index = 0;
    inet->mc_list = nullptr;
    inet->rcv_tos = 0;
    inet->pmtudisc = net->ipv4.sysctl_ip_no_pmtu_disc ? IP_PMTUDISC_DONT : IP_PMTUDISC_WANT;

    if (inet->inet_num) {
        // Raw sockets take their protocol as their number and are
        // reachable at once.
        inet->inet_sport = htons(inet->inet_num);
        sk->sk_prot->hash(sk);
    }
    if (sk->sk_prot->init) {
        err = sk->sk_prot->init(sk);
        if (err) {
            sk_common_release(sk);
            return err;
        }
    }
    return 0;
}

const struct net_proto_family inet6_family_ops = {
    .family = PF_INET6,
    .create = inet6_create,
    .owner = nullptr,
};

// Both tables fill every slot in the socket layer's order; they differ in
// connect, accept, listen, poll and the page calls.
constexpr struct proto_ops inet6_ops(int (*connect)(struct socket *, struct sockaddr *, int, int),
                                     int (*accept)(struct socket *, struct socket *, int),
                                     int (*listen)(struct socket *, int),
                                     unsigned int (*poll)(struct file *, struct socket *, struct poll_table_struct *),
                                     ssize_t (*sendpage)(struct socket *, struct page *, int, size_t, int))
{
    struct proto_ops ops = {};
    ops.family = PF_INET6;
    ops.release = inet6_release;
    ops.bind = inet6_bind;
    ops.connect = connect;
    ops.socketpair = sock_no_socketpair;
    ops.accept = accept;
    ops.getname = inet6_getname;
    ops.poll = poll;
    ops.ioctl = inet6_ioctl;
    ops.listen = listen;
    ops.shutdown = inet_shutdown;
    ops.setsockopt = sock_common_setsockopt;
    ops.getsockopt = sock_common_getsockopt;
    ops.sendmsg = inet_sendmsg;
    ops.recvmsg = inet_recvmsg;
    ops.mmap = sock_no_mmap;
    ops.sendpage = sendpage;
    return ops;
}

// ---- the stub other families call

const struct ipv6_stub_ops ipv6_stub_impl = {
    .ipv6_sock_mc_join = ipv6_sock_mc_join,
    .ipv6_sock_mc_drop = ipv6_sock_mc_drop,
    .ipv6_dst_lookup = ip6_dst_lookup,
    .udpv6_encap_enable = udpv6_encap_enable,
    .ndisc_send_na = ndisc_send_na,
    .nd_tbl = &nd_tbl,
};

// ---- per-namespace state

void inet6_net_exit_stats(struct net *net)
{
    kfree(net->ipv6.icmpv6msg_statistics);
    free_percpu(net->ipv6.icmpv6_statistics);
    ipv6_free_ipstats(net->ipv6.ipv6_statistics);
    free_percpu(net->ipv6.udplite_stats_in6);
    free_percpu(net->ipv6.udp_stats_in6);
    net->ipv6.icmpv6msg_statistics = nullptr;
    net->ipv6.icmpv6_statistics = nullptr;
    net->ipv6.ipv6_statistics = nullptr;
    net->ipv6.udplite_stats_in6 = nullptr;
    net->ipv6.udp_stats_in6 = nullptr;
}

void inet6_net_exit(struct net *net)
{
    ac6_proc_exit(net);
    tcp6_proc_exit(net);
    udp6_proc_exit(net);
    inet6_net_exit_stats(net);
}

// All blocks or none.
int inet6_net_init(struct net *net)
{
    net->ipv6.bindv6only = 0;
    net->ipv6.flowlabel_consistency = 1;
    atomic_set(&net->ipv6.rt_genid, 0);

    net->ipv6.udp_stats_in6 = alloc_percpu(struct udp_mib);
    net->ipv6.udplite_stats_in6 = alloc_percpu(struct udp_mib);
    net->ipv6.ipv6_statistics = ipv6_alloc_ipstats();
    net->ipv6.icmpv6_statistics = alloc_percpu(struct icmpv6_mib);
    net->ipv6.icmpv6msg_statistics =
        static_cast<struct icmpv6msg_mib *>(kzalloc(sizeof(struct icmpv6msg_mib), GFP_KERNEL_CTX));
    if (!net->ipv6.udp_stats_in6 || !net->ipv6.udplite_stats_in6 || !net->ipv6.ipv6_statistics ||
        !net->ipv6.icmpv6_statistics || !net->ipv6.icmpv6msg_statistics) {
        inet6_net_exit_stats(net);
        return -ENOMEM;
    }
    int err = udp6_proc_init(net);
    if (err)
        goto out_stats;
    err = tcp6_proc_init(net);
    if (err)
        goto out_udp6;
    if (ac6_proc_init(net)) {
        err = -ENOMEM;
        goto out_tcp6;
    }
    return 0;

out_tcp6:
    tcp6_proc_exit(net);
out_udp6:
    udp6_proc_exit(net);
out_stats:
    inet6_net_exit_stats(net);
    return err;
}

struct pernet_operations inet6_net_ops = {
    .init = inet6_net_init,
    .exit = inet6_net_exit,
};

} // namespace

extern "C" {
constinit const struct proto_ops inet6_stream_ops =
    inet6_ops(inet_stream_connect, inet_accept, inet_listen, tcp_poll, inet_sendpage);
constinit const struct proto_ops inet6_dgram_ops =
    inet6_ops(inet_dgram_connect, sock_no_accept, sock_no_listen, udp_poll, sock_no_sendpage);
}

module_param_named(disable, disable_ipv6_mod, int, 0444);
module_param_named(disable_ipv6, ipv6_defaults.disable_ipv6, int, 0444);
module_param_named(autoconf, ipv6_defaults.autoconf, int, 0444);

bool ipv6_mod_enabled(void) { return disable_ipv6_mod == 0; }

int inet6_register_protosw(struct inet_protosw *p)
{
    if (p->type > SOCK_MAX_TYPE) {
        pr_err("IPv6: Ignoring attempt to register invalid socket type %d\n", p->type);
        return -EINVAL;
    }
    spin_lock_bh(&inetsw6_lock);
    struct list_head *last_perm = inet_protosw_slot(&inetsw6[p->type], p);
    if (!last_perm) {
        spin_unlock_bh(&inetsw6_lock);
        pr_err("IPv6: Attempt to override permanent protocol %d\n", p->protocol);
        return -EPERM;
    }
    list_add_rcu(&p->list, last_perm);
    spin_unlock_bh(&inetsw6_lock);
    return 0;
}

void inet6_unregister_protosw(struct inet_protosw *p)
{
    if (INET_PROTOSW_PERMANENT & p->flags) {
        pr_err("IPv6: Attempt to unregister permanent protocol %d\n", p->protocol);
        return;
    }
    spin_lock_bh(&inetsw6_lock);
    list_del_rcu(&p->list);
    p->list.prev = static_cast<struct list_head *>(LIST_POISON2);
    spin_unlock_bh(&inetsw6_lock);
    synchronize_net();
}

int inet6_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len)
{
    struct sockaddr_in6 *addr = reinterpret_cast<struct sockaddr_in6 *>(uaddr);
    struct sock *sk = sock->sk;
    struct inet_sock *inet = inet_sk(sk);
    struct ipv6_pinfo *np = inet6_sk(sk);
    struct net *net = sock_net(sk);
    __be32 v4addr = 0;
    int addr_type;
    unsigned short snum;
    int err = 0;

    if (sk->sk_prot->bind)
        return sk->sk_prot->bind(sk, uaddr, addr_len);

    if (addr_len < SIN6_LEN_RFC2133)
        return -EINVAL;
    if (addr->sin6_family != AF_INET6)
        return -EAFNOSUPPORT;

    addr_type = (int)ipv6_addr_type(&addr->sin6_addr);
    if ((addr_type & IN6T_MULTICAST) && sock->type == SOCK_STREAM)
        return -EINVAL;

    snum = ntohs(addr->sin6_port);
    if (snum && snum < 1024 && !ns_capable(net->user_ns, CAP_NET_BIND_SERVICE))
        return -EACCES;

    lock_sock(sk);
    if (sk->sk_state != TCP_CLOSE || inet->inet_num) {
        err = -EINVAL;
        goto out;
    }

    if (addr_type == (int)IN6T_MAPPED) {
        if (np->ipv6only) {
            err = -EINVAL;
            goto out;
        }
        v4addr = addr->sin6_addr.s6_addr32[3];
        const unsigned int chk = inet_addr_type(net, v4addr);
        if (!sysctl_ip_nonlocal_bind && !(inet->freebind || inet->transparent) && v4addr != htonl(INADDR_ANY) &&
            chk != RTN_LOCAL && chk != RTN_MULTICAST && chk != RTN_BROADCAST) {
            err = -EADDRNOTAVAIL;
            goto out;
        }
    } else {
        if (addr_type != (int)IN6T_ANY) {
            struct net_device *dev = nullptr;
            rcu_read_lock();
            if (__ipv6_addr_needs_scope_id((unsigned int)addr_type)) {
                if (addr_len >= (int)sizeof(struct sockaddr_in6) && addr->sin6_scope_id)
                    sk->sk_bound_dev_if = (int)addr->sin6_scope_id;
                // A scoped address needs an interface.
                if (!sk->sk_bound_dev_if) {
                    err = -EINVAL;
                    goto out_unlock;
                }
                dev = dev_get_by_index_rcu(net, sk->sk_bound_dev_if);
                if (!dev) {
                    err = -ENODEV;
                    goto out_unlock;
                }
            }
            // A multicast address is bound without further test.
            v4addr = htonl(0x7f000006); // 127.0.0.6: never an IPv4 match
            if (!(addr_type & IN6T_MULTICAST)) {
                if (!(inet->freebind || inet->transparent) && !ipv6_chk_addr(net, &addr->sin6_addr, dev, 0)) {
                    err = -EADDRNOTAVAIL;
                    goto out_unlock;
                }
            }
            rcu_read_unlock();
        }
    }

    inet->inet_rcv_saddr = v4addr;
    inet->inet_saddr = v4addr;
    *sk6_rcv_saddr(sk) = addr->sin6_addr;
    if (!(addr_type & IN6T_MULTICAST))
        np->saddr = addr->sin6_addr;

    if (sk->sk_prot->get_port(sk, snum)) {
        inet->inet_saddr = inet->inet_rcv_saddr = 0;
        memset(sk6_rcv_saddr(sk), 0, sizeof(struct in6_addr));
        memset(&np->saddr, 0, sizeof(np->saddr));
        err = -EADDRINUSE;
        goto out;
    }

    if (addr_type != (int)IN6T_ANY) {
        sk->sk_userlocks |= SOCK_BINDADDR_LOCK;
        if (addr_type != (int)IN6T_MAPPED)
            np->ipv6only = 1;
    }
    if (snum)
        sk->sk_userlocks |= SOCK_BINDPORT_LOCK;
    inet->inet_sport = htons(inet->inet_num);
    inet->inet_dport = 0;
    inet->inet_daddr = 0;
out:
    release_sock(sk);
    return err;
out_unlock:
    rcu_read_unlock();
    goto out;
}

int inet6_release(struct socket *sock)
{
    if (!sock->sk)
        return -EINVAL;
    ipv6_sock_mc_close(sock->sk);
    ipv6_sock_ac_close(sock->sk);
    return inet_release(sock);
}

int inet6_getname(struct socket *sock, struct sockaddr *uaddr, int *uaddr_len, int peer)
{
    struct sockaddr_in6 *sin = reinterpret_cast<struct sockaddr_in6 *>(uaddr);
    struct sock *sk = sock->sk;
    struct inet_sock *inet = inet_sk(sk);
    struct ipv6_pinfo *np = inet6_sk(sk);

    sin->sin6_family = AF_INET6;
    sin->sin6_flowinfo = 0;
    sin->sin6_scope_id = 0;
    if (peer) {
        if (!inet->inet_dport)
            return -ENOTCONN;
        if (((1 << sk->sk_state) & (TCPF_CLOSE | TCPF_SYN_SENT)) && peer == 1)
            return -ENOTCONN;
        sin->sin6_port = inet->inet_dport;
        sin->sin6_addr = *sk6_daddr(sk);
        if (np->sndflow)
            sin->sin6_flowinfo = np->flow_label;
    } else {
        if (ipv6_addr_any(sk6_rcv_saddr(sk)))
            sin->sin6_addr = np->saddr;
        else
            sin->sin6_addr = *sk6_rcv_saddr(sk);
        sin->sin6_port = inet->inet_sport;
    }
    if (__ipv6_addr_needs_scope_id(__ipv6_addr_type(&sin->sin6_addr)))
        sin->sin6_scope_id = (unsigned int)sk->sk_bound_dev_if;
    *uaddr_len = sizeof(*sin);
    return 0;
}

int inet6_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg)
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
        return ipv6_route_ioctl(net, cmd, uarg);
    case SIOCSIFADDR:
        return addrconf_add_ifaddr(net, uarg);
    case SIOCDIFADDR:
        return addrconf_del_ifaddr(net, uarg);
    case SIOCSIFDSTADDR:
        return addrconf_set_dstaddr(net, uarg);
    default:
        if (!sk->sk_prot->ioctl)
            return -ENOIOCTLCMD;
        return sk->sk_prot->ioctl(sk, (int)cmd, arg);
    }
}

int inet6_sk_rebuild_header(struct sock *sk)
{
    struct flowi6 fl6;
    struct dst_entry *dst = inet6_csk_route_socket(sk, &fl6);
    if (IS_ERR(dst)) {
        sk->sk_route_caps = 0;
        sk->sk_err_soft = (int)-PTR_ERR(dst);
        return (int)PTR_ERR(dst);
    }
    return 0;
}

void inet6_destroy_sock(struct sock *sk)
{
    struct ipv6_pinfo *np = inet6_sk(sk);

    struct sk_buff *skb = __atomic_exchange_n(&np->pktoptions, nullptr, __ATOMIC_ACQ_REL);
    if (skb)
        kfree_skb(skb);
    skb = __atomic_exchange_n(&np->rxpmtu, nullptr, __ATOMIC_ACQ_REL);
    if (skb)
        kfree_skb(skb);

    fl6_free_socklist(sk);

    struct ipv6_txoptions *opt = __atomic_exchange_n(&np->opt, nullptr, __ATOMIC_ACQ_REL);
    if (opt)
        sock_kfree_s(sk, opt, opt->tot_len);
}

bool ipv6_opt_accepted(const struct sock *sk, const struct sk_buff *skb)
{
    const struct ipv6_pinfo *np = inet6_sk(sk);
    const struct inet6_skb_parm *opt = IP6CB(skb);
    if (!np->rxopt.all)
        return false;
    if (opt->hop && (np->rxopt.bits.hopopts || np->rxopt.bits.ohopopts))
        return true;
    if (ip6_flowinfo(ipv6_hdr(skb)) && np->rxopt.bits.rxflow)
        return true;
    if (opt->srcrt && (np->rxopt.bits.srcrt || np->rxopt.bits.osrcrt))
        return true;
    if ((opt->dst0 || opt->dst1) && (np->rxopt.bits.dstopts || np->rxopt.bits.odstopts))
        return true;
    return false;
}


namespace {

// One start-up step of a transport: run in order, undone in reverse.
struct start_step {
    int (*init)(void);
    void (*exit)(void);
};

// Runs the linked steps of `steps`; on a failure undoes those that ran.
int run_steps(const struct start_step *steps, int n)
{
    for (int i = 0; i < n; i++) {
        const int err = steps[i].init();
        if (err) {
            while (--i >= 0)
                steps[i].exit();
            return err;
        }
    }
    return 0;
}

void undo_steps(const struct start_step *steps, int n)
{
    while (--n >= 0)
        steps[n].exit();
}

// Registers the linked transport protos with their slab caches.
int register_transport_protos(void)
{
    struct proto *const protos[] = {&tcpv6_prot, &udpv6_prot, &udplitev6_prot};
    for (unsigned int i = 0; i < ARRAY_SIZE(protos); i++) {
        const int err = proto_register(protos[i], 1);
        if (err) {
            while (i-- > 0)
                proto_unregister(protos[i]);
            return err;
        }
    }
    return 0;
}

void unregister_transport_protos(void)
{
    struct proto *const protos[] = {&udplitev6_prot, &udpv6_prot, &tcpv6_prot};
    for (struct proto *p : protos)
        proto_unregister(p);
}

const struct start_step proc_steps[] = {
    {raw6_proc_init, raw6_proc_exit},
    {udplite6_proc_init, udplite6_proc_exit},
};
const struct start_step transport_steps[] = {
    {udpv6_init, udpv6_exit},
    {udplitev6_init, udplitev6_exit},
    {tcpv6_init, tcpv6_exit},
};

int __init inet6_init(void)
{
    int err;

    for (auto &l : inetsw6)
        INIT_LIST_HEAD(&l);

    if (disable_ipv6_mod) {
        pr_info("IPv6: Loaded, but administratively disabled, reboot required to enable\n");
        return 0;
    }

    err = register_transport_protos();
    if (err)
        return err;
    err = proto_register(&rawv6_prot, 1);
    if (err)
        goto out_unregister_transport_protos;
    err = proto_register(&pingv6_prot, 1);
    if (err)
        goto out_unregister_raw_only;
    err = rawv6_init();
    if (err)
        goto out_unregister_raw_proto;

    err = sock_register(&inet6_family_ops);
    if (err)
        goto out_rawv6_exit;
    err = register_pernet_subsys(&inet6_net_ops);
    if (err)
        goto out_sock_unregister;

    // MLD starts with its issue; nothing of it exists to set up.
    err = icmpv6_init();
    if (err)
        goto out_unregister_pernet;
    err = ip6_mr_init();
    if (err)
        goto out_icmp_cleanup;
    err = ndisc_init();
    if (err)
        goto out_ip6mr_cleanup;
    err = igmp6_init();
    if (err)
        goto out_ndisc_only_cleanup;
    ipv6_stub = &ipv6_stub_impl;

    err = run_steps(proc_steps, ARRAY_SIZE(proc_steps));
    if (err)
        goto out_ndisc_cleanup;
    err = ipv6_misc_proc_init();
    if (err)
        goto out_transport_proc_exit;
    err = if6_proc_init();
    if (err)
        goto out_misc_proc_exit;

    err = ip6_route_init();
    if (err)
        goto out_proc_exit;
    err = ndisc_late_init();
    if (err)
        goto out_route_cleanup;
    err = ip6_flowlabel_init();
    if (err)
        goto out_ndisc_late_cleanup;
    err = addrconf_init();
    if (err)
        goto out_flowlabel_cleanup;

    err = ipv6_exthdrs_init();
    if (err)
        goto out_addrconf_cleanup;
    err = ipv6_frag_init();
    if (err)
        goto out_exthdrs_exit;
    err = run_steps(transport_steps, ARRAY_SIZE(transport_steps));
    if (err)
        goto out_frag_exit;

    dev_add_pack(&ipv6_packet_type);
    err = pingv6_init();
    if (err)
        goto out_remove_pack;
    err = ipv6_sysctl_register();
    if (err)
        goto out_ping_exit;
    err = ipv6_zarkle_init();
    if (err)
        goto out_sysctl_unregister;
    return 0;

out_sysctl_unregister:
    ipv6_sysctl_unregister();
out_ping_exit:
    pingv6_exit();
out_remove_pack:
    dev_remove_pack(&ipv6_packet_type);
    undo_steps(transport_steps, ARRAY_SIZE(transport_steps));
out_frag_exit:
    ipv6_frag_exit();
out_exthdrs_exit:
    ipv6_exthdrs_exit();
out_addrconf_cleanup:
    addrconf_cleanup();
out_flowlabel_cleanup:
    ip6_flowlabel_cleanup();
out_ndisc_late_cleanup:
    ndisc_late_cleanup();
out_route_cleanup:
    ip6_route_cleanup();
out_proc_exit:
    if6_proc_exit();
out_misc_proc_exit:
    ipv6_misc_proc_exit();
out_transport_proc_exit:
    undo_steps(proc_steps, ARRAY_SIZE(proc_steps));
out_ndisc_cleanup:
    ipv6_stub = nullptr;
    igmp6_cleanup();
out_ndisc_only_cleanup:
    ndisc_cleanup();
out_ip6mr_cleanup:
    ip6_mr_cleanup();
out_icmp_cleanup:
    icmpv6_cleanup();
out_unregister_pernet:
    unregister_pernet_subsys(&inet6_net_ops);
out_sock_unregister:
    sock_unregister(PF_INET6);
out_rawv6_exit:
    rawv6_exit();
out_unregister_raw_proto:
    proto_unregister(&pingv6_prot);
out_unregister_raw_only:
    proto_unregister(&rawv6_prot);
out_unregister_transport_protos:
    unregister_transport_protos();
    return err;
}

} // namespace

device_initcall(inet6_init);

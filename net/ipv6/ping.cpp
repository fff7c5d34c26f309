// Ping sockets over IPv6: socket(AF_INET6, SOCK_DGRAM, IPPROTO_ICMPV6)
// for programs in the namespace's ping group range.  The identifier
// table, bind, receive and error handling are the shared core's; this
// file adds the IPv6 send, the protocol record and its socket row, the
// IPv6 hooks the core calls, and /proc/net/icmp6.
// Operation tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <tovix/addrconf.h>
#include <tovix/errno.h>
#include <tovix/icmpv6.h>
#include <tovix/inet_common.h>
#include <tovix/ip6_route.h>
#include <tovix/ipv6.h>
#include <tovix/ipv6_frag.h>
#include <tovix/ipv6_protocol.h>
#include <tovix/ipv6_sock.h>
#include <tovix/ipv6_wire.h>
#include <tovix/net_namespace.h>
#include <tovix/ping.h>
#include <tovix/proc_fs.h>
#include <tovix/security.h>
#include <tovix/seq_file.h>
#include <tovix/sock.h>
#include <tovix/tcp_states.h>
#include <tovix/udp.h>
#include <tovix/udp6.h>
#include <uapi/tovix/icmpv6.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/in6.h>

namespace {

// The object of a ping socket over IPv6: the IPv4 part, then the IPv6
// part at the end where the family finds it.
struct ping6_sock {
    struct inet_sock inet;
    struct ipv6_pinfo inet6;
};

int ping_v6_sendmsg(struct kiocb *, struct sock *sk, struct msghdr *msg, size_t len)
{
    struct inet_sock *inet = inet_sk(sk);
    struct ipv6_pinfo *np = inet6_sk(sk);
    struct icmp6hdr user_icmph;
    const struct in6_addr *daddr;
    int iif = 0;
    int err;

    err = ping_common_sendmsg(AF_INET6, msg, len, &user_icmph, sizeof(user_icmph));
    if (err)
        return err;

    if (msg->msg_name) {
        const auto *u = static_cast<const struct sockaddr_in6 *>(msg->msg_name);
        if (msg->msg_namelen < (int)sizeof(*u) || u->sin6_family != AF_INET6)
            return -EINVAL;
        // A socket bound to a device speaks only on its link.
        if (sk->sk_bound_dev_if && u->sin6_scope_id && sk->sk_bound_dev_if != (int)u->sin6_scope_id)
            return -EINVAL;
        daddr = &u->sin6_addr;
        iif = (int)u->sin6_scope_id;
    } else {
        if (sk->sk_state != TCP_ESTABLISHED)
            return -EDESTADDRREQ;
        daddr = sk_v6_daddr(sk);
    }
    if (!iif)
        iif = sk->sk_bound_dev_if;
    const unsigned addr_type = ipv6_addr_type(daddr);
    if ((__ipv6_addr_needs_scope_id(addr_type) && !iif) || (addr_type & IN6T_MAPPED))
        return -EINVAL;
    if (!np)
        return -EBADF;

    struct flowi6 fl6;
    memset(&fl6, 0, sizeof(fl6));
    fl6.flowi6_proto = IPPROTO_ICMPV6;
    fl6.saddr = np->saddr;
    fl6.daddr = *daddr;
    fl6.flowi6_mark = sk->sk_mark;
    fl6.fl6_icmp_type = user_icmph.icmp6_type;
    fl6.fl6_icmp_code = user_icmph.icmp6_code;
    fl6.flowi6_oif = iif;
    if (!fl6.flowi6_oif && ipv6_addr_is_multicast(&fl6.daddr))
        fl6.flowi6_oif = np->mcast_oif;
    else if (!fl6.flowi6_oif)
        fl6.flowi6_oif = np->ucast_oif;
    security_sk_classify_flow(sk, reinterpret_cast<struct flowi *>(&fl6));

    struct dst_entry *dst = ip6_sk_dst_lookup_flow(sk, &fl6, nullptr);
    if (IS_ERR(dst))
        return (int)PTR_ERR(dst);

    int hlimit = ipv6_addr_is_multicast(&fl6.daddr) ? np->mcast_hops : np->hop_limit;
    if (hlimit < 0)
        hlimit = ip6_dst_hoplimit(dst);

    struct pingfakehdr pfh;
    lock_sock(sk);
    memset(&pfh.icmph, 0, sizeof(pfh.icmph));
    auto *h = reinterpret_cast<struct icmp6hdr *>(&pfh.icmph);
    h->icmp6_type = user_icmph.icmp6_type;
    h->icmp6_code = 0;
    h->icmp6_identifier = inet->inet_sport;
    h->icmp6_sequence = user_icmph.icmp6_sequence;
    pfh.iov = msg->msg_iov;
    pfh.wcheck = 0;
    pfh.family = AF_INET6;
    err = ip6_append_data(sk, ping_getfrag, &pfh, (int)len, 0, hlimit, np->tclass, nullptr, &fl6,
                          dst_rt6_info(dst), MSG_DONTWAIT, np->dontfrag);
    if (err) {
        ICMP6_INC_STATS(sock_net(sk), ip6_dst_idev(dst), ICMP6_MIB_OUTERRORS);
        ip6_flush_pending_frames(sk);
    } else {
        err = icmpv6_push_pending_frames(sk, &fl6, h, (int)len);
    }
    release_sock(sk);
    dst_release(dst);
    return err ? err : (int)len;
}

constexpr struct proto make_pingv6_prot()
{
    struct proto p{};
    p.close = ping_close;
    p.connect = ip6_datagram_connect;
    p.disconnect = udp_disconnect;
    p.init = ping_init_sock;
    p.setsockopt = ipv6_setsockopt;
    p.getsockopt = ipv6_getsockopt;
    p.sendmsg = ping_v6_sendmsg;
    p.recvmsg = ping_recvmsg;
    p.bind = ping_bind;
    p.backlog_rcv = ping_queue_rcv_skb;
    p.hash = ping_hash;
    p.unhash = ping_unhash;
    p.get_port = ping_get_port;
    p.obj_size = sizeof(struct ping6_sock);
    const char name[] = "PINGv6";
    for (unsigned i = 0; i < sizeof(name); i++)
        p.name[i] = name[i];
    return p;
}

} // namespace

extern "C" {
struct proto pingv6_prot = make_pingv6_prot();
}

namespace {

struct inet_protosw pingv6_protosw = {
    .list = {},
    .type = SOCK_DGRAM,
    .protocol = IPPROTO_ICMPV6,
    .prot = &pingv6_prot,
    .ops = &inet6_dgram_ops,
    .flags = INET_PROTOSW_REUSE,
};

// ---- /proc/net/icmp6

int ping_v6_seq_show(struct seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "  sl  local_address                         remote_address                        st tx_queue "
                      "rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n");
    } else {
        struct sock *sp = static_cast<struct sock *>(v);
        struct inet_sock *inet = inet_sk(sp);
        ip6_dgram_sock_seq_show(seq, sp, inet->inet_num, ntohs(inet->inet_dport),
                                static_cast<struct ping_iter_state *>(seq->private_data)->bucket);
    }
    return 0;
}

const struct seq_operations ping_v6_seq_ops = {
    .start = ping_seq_start,
    .stop = ping_seq_stop,
    .next = ping_seq_next,
    .show = ping_v6_seq_show,
};

int ping_v6_seq_open(struct inode *inode, struct file *file)
{
    int err = seq_open_net(inode, file, &ping_v6_seq_ops, sizeof(struct ping_iter_state));
    if (err < 0)
        return err;
    static_cast<struct ping_iter_state *>(static_cast<struct seq_file *>(file->private_data)->private_data)->family =
        AF_INET6;
    return 0;
}

const struct file_operations ping_v6_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = ping_v6_seq_open,
    .release = seq_release_net,
};

int ping_v6_proc_init_net(struct net *net)
{
    if (!proc_create("icmp6", 0444, net->proc_net, &ping_v6_seq_fops))
        return -ENOMEM;
    return 0;
}

void ping_v6_proc_exit_net(struct net *net) { remove_proc_entry("icmp6", net->proc_net); }

struct pernet_operations ping_v6_net_ops = {
    .init = ping_v6_proc_init_net,
    .exit = ping_v6_proc_exit_net,
};

} // namespace

extern "C" {

int pingv6_init(void)
{
    int err = register_pernet_subsys(&ping_v6_net_ops);
    if (err)
        return err;
    pingv6_ops.ipv6_recv_error = ipv6_recv_error;
    pingv6_ops.ip6_datagram_recv_common_ctl = ip6_datagram_recv_common_ctl;
    pingv6_ops.ip6_datagram_recv_specific_ctl = ip6_datagram_recv_specific_ctl;
    pingv6_ops.icmpv6_err_convert = icmpv6_err_convert;
    pingv6_ops.ipv6_icmp_error = ipv6_icmp_error;
    pingv6_ops.ipv6_chk_addr = ipv6_chk_addr;
    err = inet6_register_protosw(&pingv6_protosw);
    if (err) {
        pingv6_exit();
        unregister_pernet_subsys(&ping_v6_net_ops);
    }
    return err;
}

} // extern "C"

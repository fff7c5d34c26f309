// Ping sockets over IPv4: ICMP echo requests out, the matching replies and
// the errors about the requests in, for any member of the namespace's
// ping group range.
//
// The socket's number is the echo identifier.  Sends write it over the
// identifier the caller put in its header, so a socket can only ever
// speak for itself; input finds the socket by the identifier of a reply
// (or of the request an error quotes).  The identifier table is read in
// softirq context under the read side of its lock and written with
// bottom halves off; a hashed socket holds a reference for its chain.
// Operation tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <tovix/checksum.h>
#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/icmp.h>
#include <tovix/inet_common.h>
#include <tovix/inet_sock.h>
#include <tovix/ip.h>
#include <tovix/ip_fib.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/ping.h>
#include <tovix/ipv6.h>
#include <tovix/ipv6_sock.h>
#include <tovix/ipv6_wire.h>
#include <uapi/tovix/icmpv6.h>
#include <uapi/tovix/in6.h>
#include <tovix/udp.h>
#include <tovix/printk.h>
#include <tovix/proc_fs.h>
#include <tovix/route.h>
#include <tovix/sched.h>
#include <tovix/seq_file_net.h>
#include <tovix/skbuff.h>
#include <tovix/slab.h>
#include <tovix/snmp.h>
#include <tovix/sock.h>
#include <tovix/tcp_states.h>
#include <tovix/uio.h>
#include <uapi/tovix/errqueue.h>
#include <uapi/tovix/if_ether.h>
#include <uapi/tovix/in.h>

extern "C" {
extern int sysctl_ip_nonlocal_bind;
}

// The identifier table (the variable hides its type's name in this file).
static struct ping_table ping_table;

namespace {

// The identifier handed out last; written under the table's write lock.
u16 ping_port_rover;

// Spreads namespaces over the chains: one constant per namespace.
inline u32 ping_net_mix(const struct net *net)
{
    return (u32)(reinterpret_cast<unsigned long>(net) >> 6);
}

inline struct hlist_nulls_head *ping_hashslot(struct net *net, unsigned num)
{
    return &ping_table.hash[(num + ping_net_mix(net)) & PING_HTABLE_MASK];
}

// ---- the chains (nulls-terminated, walked under the table's lock)

inline struct sock *sk_of(struct hlist_nulls_node *n)
{
    return is_a_nulls(n) ? nullptr : container_of(n, struct sock, sk_nulls_node);
}

inline void chain_add_head(struct hlist_nulls_node *n, struct hlist_nulls_head *h)
{
    struct hlist_nulls_node *first = h->first;
    n->next = first;
    n->pprev = &h->first;
    if (!is_a_nulls(first))
        first->pprev = &n->next;
    h->first = n;
}

inline void chain_del_init(struct hlist_nulls_node *n)
{
    if (hlist_nulls_unhashed(n))
        return;
    struct hlist_nulls_node *next = n->next;
    struct hlist_nulls_node **pprev = n->pprev;
    *pprev = next;
    if (!is_a_nulls(next))
        next->pprev = pprev;
    n->next = nullptr;
    n->pprev = nullptr;
}

// Whether `ident` is held in `net` by a socket other than `self`.
struct sock *ident_holder(struct net *net, unsigned ident, const struct sock *self)
{
    for (struct sock *sk2 = sk_of(ping_hashslot(net, ident)->first); sk2; sk2 = sk_of(sk2->sk_nulls_node.next))
        if (sk2 != self && net_eq(sock_net(sk2), net) && inet_sk(sk2)->inet_num == ident)
            return sk2;
    return nullptr;
}

// The socket that takes an echo reply (or an error about a request) with
// identifier `ident` arriving in `skb`, with a reference; the first match
// of the chain wins.
struct sock *ping_lookup(struct net *net, struct sk_buff *skb, u16 ident)
{
    struct sock *found = nullptr;
    const int dif = skb->dev ? skb->dev->ifindex : 0;
    read_lock_bh(&ping_table.lock);
    for (struct sock *sk = sk_of(ping_hashslot(net, ident)->first); sk; sk = sk_of(sk->sk_nulls_node.next)) {
        struct inet_sock *isk = inet_sk(sk);
        if (!net_eq(sock_net(sk), net) || isk->inet_num != ident)
            continue;
        // Each family's packets go to that family's sockets only.
        if (skb->protocol == htons(ETH_P_IP)) {
            if (sk->sk_family != AF_INET)
                continue;
            if (isk->inet_rcv_saddr && isk->inet_rcv_saddr != ip_hdr(skb)->daddr)
                continue;
        } else if (skb->protocol == htons(ETH_P_IPV6)) {
            if (sk->sk_family != AF_INET6)
                continue;
            const struct in6_addr *bound = sk_v6_rcv_saddr(sk);
            if (!ipv6_addr_any(bound) && !ipv6_addr_equal(bound, &ipv6_hdr(skb)->daddr))
                continue;
        } else {
            continue;
        }
        if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != dif)
            continue;
        sock_hold(sk);
        found = sk;
        break;
    }
    read_unlock_bh(&ping_table.lock);
    return found;
}

inline void ping_group_range_read(struct net *net, kgid_t *low, kgid_t *high)
{
    unsigned seq;
    do {
        seq = read_seqbegin(&net->ipv4.ping_group_range.lock);
        *low = net->ipv4.ping_group_range.range[0];
        *high = net->ipv4.ping_group_range.range[1];
    } while (read_seqretry(&net->ipv4.ping_group_range.lock, seq));
}

inline bool gid_in(kgid_t g, kgid_t low, kgid_t high) { return !gid_lt(g, low) && !gid_gt(g, high); }

// ---- send



} // namespace

extern "C" {

// Fills one piece of the datagram.  Datagram offset and offset in the
// caller's bytes coincide: both start with the 8 header bytes, which the
// push step writes into the first buffer, so the piece at 0 leaves them
// out.
int ping_getfrag(void *from, char *to, int offset, int fraglen, int, struct sk_buff *skb)
{
    struct pingfakehdr *pfh = static_cast<struct pingfakehdr *>(from);
    __wsum csum = 0;
    if (offset == 0) {
        fraglen -= PING_HDR_LEN;
        if (fraglen < 0)
            return -EINVAL;
        to += PING_HDR_LEN;
        offset = PING_HDR_LEN;
    } else if (offset < PING_HDR_LEN) {
        return -EINVAL;
    }
    if (fraglen && csum_partial_copy_fromiovecend(reinterpret_cast<unsigned char *>(to), pfh->iov, offset,
                                                  (unsigned)fraglen, &csum) < 0)
        return -EFAULT;
    // The header is 8 bytes long: a byte's parity in the data is its
    // parity in the datagram.
    pfh->wcheck = csum_block_add(pfh->wcheck, csum, offset);
    if (pfh->family == AF_INET6) {
        // IPv6's push sums the pieces' own sums.
        skb->csum = pfh->wcheck;
        skb->ip_summed = CHECKSUM_NONE;
        pfh->wcheck = 0;
    }
    return 0;
}

int ping_v4_push_pending_frames(struct sock *sk, struct pingfakehdr *pfh, struct flowi4 *fl4)
{
    struct sk_buff *skb = skb_peek(&sk->sk_write_queue);
    if (!skb)
        return 0;
    pfh->wcheck = csum_partial(&pfh->icmph, PING_HDR_LEN, pfh->wcheck);
    pfh->icmph.checksum = csum_fold(pfh->wcheck);
    memcpy(icmp_hdr(skb), &pfh->icmph, sizeof(pfh->icmph));
    skb->ip_summed = CHECKSUM_NONE;
    return ip_push_pending_frames(sk, fl4);
}

// The checks every family's send makes before anything goes out: size,
// flags, and the caller's header, which must be an echo request.
int ping_common_sendmsg(int family, struct msghdr *msg, size_t len, void *user_icmph, size_t icmph_len)
{
    if (len > 0xFFFF)
        return -EMSGSIZE;
    if (msg->msg_flags & MSG_OOB)
        return -EOPNOTSUPP;
    // A message too short to hold the header cannot be an echo request.
    if (len < icmph_len)
        return -EINVAL;
    if (memcpy_fromiovecend(static_cast<unsigned char *>(user_icmph), msg->msg_iov, 0, (int)icmph_len))
        return -EFAULT;
    if (family == AF_INET) {
        const struct icmphdr *h = static_cast<const struct icmphdr *>(user_icmph);
        if (h->type != ICMP_ECHO || h->code != 0)
            return -EINVAL;
        return 0;
    }
    if (family == AF_INET6) {
        const struct icmp6hdr *h = static_cast<const struct icmp6hdr *>(user_icmph);
        if (h->icmp6_type != ICMPV6_ECHO_REQUEST || h->icmp6_code != 0)
            return -EINVAL;
        return 0;
    }
    return -EAFNOSUPPORT;
}

} // extern "C"

namespace {

inline bool is_multicast(__be32 addr) { return (addr & htonl(0xf0000000)) == htonl(0xe0000000); }

} // namespace

extern "C" {

int ping_init_sock(struct sock *sk)
{
    struct net *net = sock_net(sk);
    kgid_t low, high;
    ping_group_range_read(net, &low, &high);
    if (gid_in(current_egid(), low, high))
        return 0;
    // The task's own credentials cannot change under it.
    const struct group_info *gi = current_cred()->group_info;
    for (int i = 0; gi && i < gi->ngroups; i++)
        if (gid_in(GROUP_AT(gi, i), low, high))
            return 0;
    return -EACCES;
}

int ping_get_port(struct sock *sk, unsigned short ident)
{
    struct inet_sock *isk = inet_sk(sk);
    struct net *net = sock_net(sk);
    write_lock_bh(&ping_table.lock);
    if (ident == 0) {
        u16 result = (u16)(ping_port_rover + 1);
        bool found = false;
        for (u32 i = 0; i < 65536; i++, result++) {
            if (result == 0)
                continue; // 0 means "none"
            if (!ident_holder(net, result, nullptr)) {
                found = true;
                break;
            }
        }
        if (!found) {
            write_unlock_bh(&ping_table.lock);
            return 1;
        }
        ping_port_rover = ident = result;
    } else {
        struct sock *sk2 = ident_holder(net, ident, sk);
        if (sk2 && (!sk2->sk_reuse || !sk->sk_reuse)) {
            write_unlock_bh(&ping_table.lock);
            return 1;
        }
    }
    // A socket changes chains only through its unhash, which clears the
    // number; every caller checks that it has none.
    isk->inet_num = ident;
    if (hlist_nulls_unhashed(&sk->sk_nulls_node)) {
        sock_hold(sk);
        chain_add_head(&sk->sk_nulls_node, ping_hashslot(net, ident));
        sock_prot_inuse_add(net, sk->sk_prot, 1);
    }
    write_unlock_bh(&ping_table.lock);
    return 0;
}

void ping_unhash(struct sock *sk)
{
    struct inet_sock *isk = inet_sk(sk);
    write_lock_bh(&ping_table.lock);
    if (!hlist_nulls_unhashed(&sk->sk_nulls_node)) {
        chain_del_init(&sk->sk_nulls_node);
        // The caller holds its own reference: this one is never the last.
        __sock_put(sk);
        isk->inet_num = 0;
        isk->inet_sport = 0;
        sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
    }
    write_unlock_bh(&ping_table.lock);
}

} // extern "C"

namespace {

// Ping sockets are hashed when they get their number, never otherwise.
} // namespace

extern "C" {

void ping_hash(struct sock *)
{
    pr_err("ping: ping_hash called\n");
    WARN_ON(1);
}

void ping_close(struct sock *sk, long) { sk_common_release(sk); }

// The IPv6 address checks of a bind; 0 or the error.  A scoped address
// binds the socket to its device.
int ping_check_bind_addr6(struct sock *sk, const struct sockaddr_in6 *addr, int addr_len)
{
    struct inet_sock *isk = inet_sk(sk);
    if (addr_len < (int)sizeof(*addr) || addr->sin6_family != AF_INET6)
        return -EINVAL;
    const unsigned type = ipv6_addr_type(&addr->sin6_addr);
    if (!(type == IN6T_ANY || (type & IN6T_UNICAST)))
        return -EINVAL;
    struct net_device *dev = nullptr;
    rcu_read_lock();
    if (__ipv6_addr_needs_scope_id(type)) {
        if (!addr->sin6_scope_id) {
            rcu_read_unlock();
            return -EINVAL;
        }
        dev = dev_get_by_index_rcu(sock_net(sk), (int)addr->sin6_scope_id);
        if (!dev) {
            rcu_read_unlock();
            return -ENODEV;
        }
    }
    const bool ok = isk->freebind || isk->transparent || type == IN6T_ANY ||
                    pingv6_ops.ipv6_chk_addr(sock_net(sk), &addr->sin6_addr, dev, 0);
    rcu_read_unlock();
    if (!ok)
        return -EADDRNOTAVAIL;
    if (dev)
        sk->sk_bound_dev_if = (int)addr->sin6_scope_id;
    return 0;
}

int ping_bind(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
    struct inet_sock *isk = inet_sk(sk);
    struct sockaddr_in *addr = reinterpret_cast<struct sockaddr_in *>(uaddr);
    auto *addr6 = reinterpret_cast<struct sockaddr_in6 *>(uaddr);
    struct net *net = sock_net(sk);
    const bool v6 = sk->sk_family == AF_INET6;

    if (v6) {
        const int bad = ping_check_bind_addr6(sk, addr6, addr_len);
        if (bad)
            return bad;
    } else {
        if (addr_len < (int)sizeof(*addr))
            return -EINVAL;
        unsigned chk = addr->sin_addr.s_addr ? inet_addr_type(net, addr->sin_addr.s_addr) : (unsigned)RTN_LOCAL;
        if (sysctl_ip_nonlocal_bind || isk->freebind || isk->transparent) {
            if (chk == RTN_MULTICAST || chk == RTN_BROADCAST)
                return -EADDRNOTAVAIL;
        } else if (chk != RTN_LOCAL) {
            return -EADDRNOTAVAIL;
        }
    }

    const unsigned short snum = ntohs(v6 ? addr6->sin6_port : addr->sin_port);
    int err = -EINVAL;
    lock_sock(sk);
    if (isk->inet_num)
        goto out;

    err = -EADDRINUSE;
    if (v6) {
        *sk_v6_rcv_saddr(sk) = addr6->sin6_addr;
        inet6_sk(sk)->saddr = addr6->sin6_addr;
    } else {
        isk->inet_rcv_saddr = isk->inet_saddr = addr->sin_addr.s_addr;
    }
    if (ping_get_port(sk, snum) != 0) {
        isk->inet_rcv_saddr = isk->inet_saddr = 0;
        if (v6) {
            memset(sk_v6_rcv_saddr(sk), 0, sizeof(struct in6_addr));
            memset(&inet6_sk(sk)->saddr, 0, sizeof(struct in6_addr));
        }
        goto out;
    }
    if (isk->inet_rcv_saddr || (v6 && !ipv6_addr_any(sk_v6_rcv_saddr(sk))))
        sk->sk_userlocks |= SOCK_BINDADDR_LOCK;
    if (snum)
        sk->sk_userlocks |= SOCK_BINDPORT_LOCK;
    isk->inet_sport = htons(isk->inet_num);
    isk->inet_daddr = 0;
    isk->inet_dport = 0;
    if (v6)
        memset(sk_v6_daddr(sk), 0, sizeof(struct in6_addr));
    inet_sk_dst_reset(sk);
    err = 0;
out:
    release_sock(sk);
    return err;
}

int ping_v4_sendmsg(struct kiocb *, struct sock *sk, struct msghdr *msg, size_t len)
{
    struct net *net = sock_net(sk);
    struct inet_sock *isk = inet_sk(sk);
    struct icmphdr user_icmph;
    struct pingfakehdr pfh;
    struct rtable *rt = nullptr;
    struct ipcm_cookie ipc;
    struct ip_options_data opt_copy;
    struct flowi4 fl4;
    int free = 0;
    __be32 saddr, daddr, faddr;
    u8 tos;
    int err;

    err = ping_common_sendmsg(AF_INET, msg, len, &user_icmph, sizeof(user_icmph));
    if (err)
        return err;

    if (msg->msg_namelen) {
        const struct sockaddr_in *usin = static_cast<const struct sockaddr_in *>(msg->msg_name);
        if (msg->msg_namelen < (int)sizeof(*usin) || usin->sin_family != AF_INET)
            return -EINVAL;
        daddr = usin->sin_addr.s_addr;
    } else {
        if (sk->sk_state != TCP_ESTABLISHED)
            return -EDESTADDRREQ;
        daddr = isk->inet_daddr;
    }

    memset(&ipc, 0, sizeof(ipc));
    ipc.addr = isk->inet_saddr;
    ipc.opt = nullptr;
    ipc.oif = sk->sk_bound_dev_if;
    ipc.ttl = 0;
    ipc.tos = -1;
    sock_tx_timestamp(sk, &ipc.tx_flags);

    if (msg->msg_controllen) {
        err = ip_cmsg_send(net, msg, &ipc, false);
        if (err)
            return err;
        if (ipc.opt)
            free = 1;
    }
    if (!ipc.opt)
        ipc.opt = inet_sk_opt_copy(isk, &opt_copy);

    saddr = ipc.addr;
    ipc.addr = faddr = daddr;

    if (ipc.opt && ipc.opt->opt.srr) {
        err = -EINVAL;
        if (!daddr)
            goto out;
        faddr = ipc.opt->opt.faddr;
    }
    tos = (u8)RT_TOS(ipc.tos != -1 ? (u8)ipc.tos : isk->tos);
    if (sock_flag(sk, SOCK_LOCALROUTE) || (msg->msg_flags & MSG_DONTROUTE) || (ipc.opt && ipc.opt->opt.is_strictroute))
        tos |= RTO_ONLINK;

    if (is_multicast(daddr)) {
        if (!ipc.oif)
            ipc.oif = isk->mc_index;
        if (!saddr)
            saddr = isk->mc_addr;
    } else if (!ipc.oif) {
        ipc.oif = isk->uc_index;
    }

    flowi4_init_output(&fl4, ipc.oif, sk->sk_mark, tos, RT_SCOPE_UNIVERSE, (u8)sk->sk_protocol,
                       inet_sk_flowi_flags(sk), faddr, saddr, 0, 0);
    rt = ip_route_output_flow(net, &fl4, sk);
    if (IS_ERR(rt)) {
        err = (int)PTR_ERR(rt);
        rt = nullptr;
        if (err == -ENETUNREACH)
            IP_INC_STATS(net, IPSTATS_MIB_OUTNOROUTES);
        goto out;
    }

    err = -EACCES;
    if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST))
        goto out;

    if (msg->msg_flags & MSG_CONFIRM) {
        // The caller vouches for the next hop.
        rt->dst.pending_confirm = 1;
        if ((msg->msg_flags & MSG_PROBE) && !len) {
            err = 0;
            goto out;
        }
    }

    if (!ipc.addr)
        ipc.addr = fl4.daddr;

    lock_sock(sk);
    pfh.icmph.type = user_icmph.type;
    pfh.icmph.code = user_icmph.code;
    pfh.icmph.checksum = 0;
    pfh.icmph.un.echo.id = isk->inet_sport;
    pfh.icmph.un.echo.sequence = user_icmph.un.echo.sequence;
    pfh.iov = msg->msg_iov;
    pfh.wcheck = 0;
    pfh.family = AF_INET;
    err = ip_append_data(sk, &fl4, ping_getfrag, &pfh, (int)len, 0, &ipc, &rt, msg->msg_flags);
    if (err)
        ip_flush_pending_frames(sk);
    else
        err = ping_v4_push_pending_frames(sk, &pfh, &fl4);
    release_sock(sk);

out:
    // The datagram's making counts the request among the ICMP messages
    // sent; counting it here too would count it twice.
    ip_rt_put(rt);
    if (free)
        kfree(ipc.opt);
    if (err < 0)
        return err;
    return (int)len;
}

int ping_recvmsg(struct kiocb *, struct sock *sk, struct msghdr *msg, size_t len, int noblock, int flags,
                 int *addr_len)
{
    struct inet_sock *isk = inet_sk(sk);
    int err = 0;

    if (flags & MSG_OOB)
        return -EOPNOTSUPP;
    if (flags & MSG_ERRQUEUE)
        return sk->sk_family == AF_INET6 ? pingv6_ops.ipv6_recv_error(sk, msg, (int)len, addr_len)
                                         : ip_recv_error(sk, msg, (int)len, addr_len);

    struct sk_buff *skb = skb_recv_datagram(sk, (unsigned)flags, noblock, &err);
    if (!skb)
        return err;

    size_t copied = skb->len;
    if (copied > len) {
        msg->msg_flags |= MSG_TRUNC;
        copied = len;
    }
    err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, (int)copied);
    if (err)
        goto done;

    sock_recv_ts_and_drops(msg, sk, skb);

    if (sk->sk_family == AF_INET6) {
        struct ipv6_pinfo *np = inet6_sk(sk);
        if (msg->msg_name) {
            auto *sin6 = static_cast<struct sockaddr_in6 *>(msg->msg_name);
            memset(sin6, 0, sizeof(*sin6));
            sin6->sin6_family = AF_INET6;
            sin6->sin6_addr = ipv6_hdr(skb)->saddr;
            if (np->sndflow)
                sin6->sin6_flowinfo = ip6_flowinfo(ipv6_hdr(skb));
            if (__ipv6_addr_needs_scope_id(ipv6_addr_type(&sin6->sin6_addr)))
                sin6->sin6_scope_id = (unsigned)inet6_iif(skb);
            *addr_len = sizeof(*sin6);
        }
        if (np->rxopt.all)
            pingv6_ops.ip6_datagram_recv_common_ctl(sk, msg, skb);
        if (skb->protocol == htons(ETH_P_IPV6) && np->rxopt.all)
            pingv6_ops.ip6_datagram_recv_specific_ctl(sk, msg, skb);
        else if (skb->protocol == htons(ETH_P_IP) && isk->cmsg_flags)
            ip_cmsg_recv(msg, skb);
    } else {
        if (msg->msg_name) {
            struct sockaddr_in *sin = static_cast<struct sockaddr_in *>(msg->msg_name);
            sin->sin_family = AF_INET;
            sin->sin_port = 0;
            sin->sin_addr.s_addr = ip_hdr(skb)->saddr;
            memset(sin->sin_zero, 0, sizeof(sin->sin_zero));
            *addr_len = sizeof(*sin);
        }
        if (isk->cmsg_flags)
            ip_cmsg_recv(msg, skb);
    }
    err = (int)copied;
done:
    skb_free_datagram(sk, skb);
    return err;
}

int ping_queue_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
    if (sock_queue_rcv_skb(sk, skb) < 0) {
        kfree_skb(skb);
        return -1;
    }
    return 0;
}

} // extern "C"

namespace {

constexpr struct proto make_ping_prot()
{
    struct proto p{};
    p.close = ping_close;
    p.connect = ip4_datagram_connect;
    p.disconnect = udp_disconnect;
    p.init = ping_init_sock;
    p.setsockopt = ip_setsockopt;
    p.getsockopt = ip_getsockopt;
    p.sendmsg = ping_v4_sendmsg;
    p.recvmsg = ping_recvmsg;
    p.bind = ping_bind;
    p.backlog_rcv = ping_queue_rcv_skb;
    p.release_cb = ip4_datagram_release_cb;
    p.hash = ping_hash;
    p.unhash = ping_unhash;
    p.get_port = ping_get_port;
    p.obj_size = sizeof(struct inet_sock);
    const char name[] = "PING";
    for (unsigned i = 0; i < sizeof(name); i++)
        p.name[i] = name[i];
    return p;
}

// ---- the IPv6 hooks' placeholders

int dummy_ipv6_recv_error(struct sock *, struct msghdr *, int, int *) { return -EAFNOSUPPORT; }
void dummy_ip6_datagram_recv_ctl(struct sock *, struct msghdr *, struct sk_buff *) {}
int dummy_icmpv6_err_convert(u8, u8, int *) { return -EAFNOSUPPORT; }
void dummy_ipv6_icmp_error(struct sock *, struct sk_buff *, int, __be16, u32, u8 *) {}
int dummy_ipv6_chk_addr(struct net *, const struct in6_addr *, const struct net_device *, int) { return 0; }

constexpr struct pingv6_operations pingv6_placeholders = {
    .ipv6_recv_error = dummy_ipv6_recv_error,
    .ip6_datagram_recv_common_ctl = dummy_ip6_datagram_recv_ctl,
    .ip6_datagram_recv_specific_ctl = dummy_ip6_datagram_recv_ctl,
    .icmpv6_err_convert = dummy_icmpv6_err_convert,
    .ipv6_icmp_error = dummy_ipv6_icmp_error,
    .ipv6_chk_addr = dummy_ipv6_chk_addr,
};

} // namespace

extern "C" {

struct proto ping_prot = make_ping_prot();
struct pingv6_operations pingv6_ops = pingv6_placeholders;

void pingv6_exit(void) { pingv6_ops = pingv6_placeholders; }

bool ping_rcv(struct sk_buff *skb)
{
    struct net *net = dev_net(skb->dev);
    const struct icmphdr *icmph = icmp_hdr(skb);
    // The socket reads the ICMP header too.
    skb_push(skb, (unsigned)(skb->data - reinterpret_cast<const unsigned char *>(icmph)));
    struct sock *sk = ping_lookup(net, skb, ntohs(icmph->un.echo.id));
    if (sk) {
        struct sk_buff *clone = skb_clone(skb, GFP_ATOMIC_CTX);
        if (clone) {
            // The clone outlives the packet: keep what IP_PKTINFO reads.
            if (sk->sk_family == AF_INET)
                ipv4_pktinfo_prepare(sk, clone);
            ping_queue_rcv_skb(sk, clone);
        }
        sock_put(sk);
    }
    return true;
}

} // extern "C"

namespace {

// An ICMPv6 error about one of our echo requests (the quoted ICMPv6
// header at `quoted`; the error's own type and code given).
void ping_err6(struct sk_buff *skb, const struct icmphdr *quoted, u8 type, u8 code, u32 info)
{
    const auto *q = reinterpret_cast<const struct icmp6hdr *>(quoted);
    if (q->icmp6_type != ICMPV6_ECHO_REQUEST || q->icmp6_code != 0)
        return;
    struct sock *sk = ping_lookup(dev_net(skb->dev), skb, ntohs(q->icmp6_identifier));
    if (!sk)
        return;
    struct ipv6_pinfo *np = inet6_sk(sk);
    int err = 0;
    const int harderr = pingv6_ops.icmpv6_err_convert(type, code, &err);
    if (!np->recverr) {
        if (!harderr || sk->sk_state != TCP_ESTABLISHED)
            goto out;
    } else {
        pingv6_ops.ipv6_icmp_error(sk, skb, err, 0, info, reinterpret_cast<u8 *>(const_cast<struct icmp6hdr *>(q)));
    }
    sk->sk_err = err;
    sk->sk_error_report(sk);
out:
    sock_put(sk);
}

} // namespace

extern "C" {

void ping_err(struct sk_buff *skb, int offset, u32 info)
{
    const struct icmphdr *icmph = reinterpret_cast<const struct icmphdr *>(skb->data + offset);
    const int type = icmp_hdr(skb)->type;
    const int code = icmp_hdr(skb)->code;
    struct net *net = dev_net(skb->dev);

    if (skb->protocol == htons(ETH_P_IPV6)) {
        ping_err6(skb, icmph, (u8)type, (u8)code, info);
        return;
    }
    if (icmph->type != ICMP_ECHO || icmph->code != 0)
        return;
    struct sock *sk = ping_lookup(net, skb, ntohs(icmph->un.echo.id));
    if (!sk)
        return;
    struct inet_sock *isk = inet_sk(sk);
    bool harderr = false;
    int err = 0;

    switch (type) {
    default:
    case ICMP_TIME_EXCEEDED:
        err = EHOSTUNREACH;
        break;
    case ICMP_SOURCE_QUENCH:
        err = EREMOTEIO;
        break;
    case ICMP_PARAMETERPROB:
        err = EPROTO;
        harderr = true;
        break;
    case ICMP_DEST_UNREACH:
        if (code == ICMP_FRAG_NEEDED) {
            ipv4_sk_update_pmtu(skb, sk, info);
            if (isk->pmtudisc == IP_PMTUDISC_DONT)
                goto out;
            err = EMSGSIZE;
            harderr = true;
            break;
        }
        err = EHOSTUNREACH;
        if (code <= NR_ICMP_UNREACH) {
            harderr = icmp_err_convert[code].fatal;
            err = icmp_err_convert[code].errno;
        }
        break;
    case ICMP_REDIRECT:
        ipv4_sk_redirect(skb, sk);
        err = EREMOTEIO;
        break;
    }

    if (!isk->recverr) {
        if (!harderr || sk->sk_state != TCP_ESTABLISHED)
            goto out;
    } else {
        ip_icmp_error(sk, skb, err, 0, info, reinterpret_cast<u8 *>(const_cast<struct icmphdr *>(icmph)));
    }
    sk->sk_err = err;
    sk->sk_error_report(sk);
out:
    sock_put(sk);
}

void ping_init(void)
{
    for (int i = 0; i < PING_HTABLE_SIZE; i++)
        INIT_HLIST_NULLS_HEAD(&ping_table.hash[i], (unsigned long)i);
    rwlock_init(&ping_table.lock);
}

} // extern "C"

// ---- /proc/net/icmp

namespace {


inline struct ping_iter_state *iter_of(struct seq_file *seq)
{
    return static_cast<struct ping_iter_state *>(seq->private_data);
}

inline bool listed(struct seq_file *seq, struct sock *sk)
{
    return net_eq(sock_net(sk), seq_file_net(seq)) && sk->sk_family == iter_of(seq)->family;
}

struct sock *ping_get_first(struct seq_file *seq, int start)
{
    struct ping_iter_state *state = iter_of(seq);
    for (state->bucket = start; state->bucket < PING_HTABLE_SIZE; ++state->bucket)
        for (struct sock *sk = sk_of(ping_table.hash[state->bucket].first); sk; sk = sk_of(sk->sk_nulls_node.next))
            if (listed(seq, sk))
                return sk;
    return nullptr;
}

struct sock *ping_get_next(struct seq_file *seq, struct sock *sk)
{
    struct ping_iter_state *state = iter_of(seq);
    do {
        sk = sk_of(sk->sk_nulls_node.next);
    } while (sk && !listed(seq, sk));
    if (!sk)
        return ping_get_first(seq, state->bucket + 1);
    return sk;
}

struct sock *ping_get_idx(struct seq_file *seq, loff_t pos)
{
    struct sock *sk = ping_get_first(seq, 0);
    if (sk)
        while (pos && (sk = ping_get_next(seq, sk)) != nullptr)
            --pos;
    return pos ? nullptr : sk;
}

} // namespace

extern "C" {

void *ping_seq_start(struct seq_file *seq, loff_t *pos)
{
    iter_of(seq)->bucket = 0;
    read_lock_bh(&ping_table.lock);
    return *pos ? ping_get_idx(seq, *pos - 1) : SEQ_START_TOKEN;
}

void *ping_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
    struct sock *sk = v == SEQ_START_TOKEN ? ping_get_idx(seq, 0) : ping_get_next(seq, static_cast<struct sock *>(v));
    ++*pos;
    return sk;
}

void ping_seq_stop(struct seq_file *, void *) { read_unlock_bh(&ping_table.lock); }

} // extern "C"

namespace {

void ping_v4_format_sock(struct sock *sp, struct seq_file *f, int bucket)
{
    struct inet_sock *inet = inet_sk(sp);
    const __be32 dest = inet->inet_daddr, src = inet->inet_rcv_saddr;
    const unsigned destp = ntohs(inet->inet_dport), srcp = inet->inet_num;
    seq_printf(f, "%5d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %d", bucket, src,
               srcp, dest, destp, sp->sk_state, sk_wmem_alloc_get(sp), sk_rmem_alloc_get(sp), 0, 0UL, 0,
               from_kuid_munged(current_user_ns(), sock_i_uid(sp)), 0, sock_i_ino(sp), atomic_read(&sp->sk_refcnt),
               sp, atomic_read(&sp->sk_drops));
}

int ping_v4_seq_show(struct seq_file *seq, void *v)
{
    seq_setwidth(seq, 127);
    if (v == SEQ_START_TOKEN)
        seq_puts(seq, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
                      "inode ref pointer drops");
    else
        ping_v4_format_sock(static_cast<struct sock *>(v), seq, iter_of(seq)->bucket);
    seq_pad(seq, '\n');
    return 0;
}

const struct seq_operations ping_v4_seq_ops = {
    .start = ping_seq_start,
    .stop = ping_seq_stop,
    .next = ping_seq_next,
    .show = ping_v4_seq_show,
};

int ping_v4_seq_open(struct inode *inode, struct file *file)
{
    int err = seq_open_net(inode, file, &ping_v4_seq_ops, sizeof(struct ping_iter_state));
    if (err < 0)
        return err;
    iter_of(static_cast<struct seq_file *>(file->private_data))->family = AF_INET;
    return 0;
}

const struct file_operations ping_v4_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = ping_v4_seq_open,
    .release = seq_release_net,
};

int ping_v4_proc_init_net(struct net *net)
{
    if (!proc_create("icmp", 0444, net->proc_net, &ping_v4_seq_fops))
        return -ENOMEM;
    return 0;
}

void ping_v4_proc_exit_net(struct net *net) { remove_proc_entry("icmp", net->proc_net); }

struct pernet_operations ping_v4_net_ops = {
    .init = ping_v4_proc_init_net,
    .exit = ping_v4_proc_exit_net,
};

} // namespace

extern "C" int ping_proc_init(void) { return register_pernet_subsys(&ping_v4_net_ops); }

// The IPv4 level (SOL_IP) of setsockopt and getsockopt, the IPv4 control
// messages of sendmsg and recvmsg, the per-socket error queue entries for
// ICMP and local errors, and the router-alert chain of raw sockets.
//
// Options run in process context under the socket lock; the chain is
// changed under `ip_ra_lock` with bottom halves off and read under RCU,
// its records freed after a grace period.
// Operation tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <tovix/capability.h>
#include <tovix/errno.h>
#include <tovix/rculist.h>
#include <tovix/slab.h>
#include <tovix/tcp_states.h>
#include <tovix/wait.h>
#include <tovix/icmp.h>
#include <tovix/igmp.h>
#include <tovix/inet_common.h>
#include <tovix/inet_ecn.h>
#include <tovix/inet_sock.h>
#include <tovix/inetdevice.h>
#include <tovix/ip.h>
#include <tovix/ip_fib.h>
#include <tovix/mroute.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/rcupdate.h>
#include <tovix/route.h>
#include <tovix/scm.h>
#include <tovix/skbuff.h>
#include <tovix/slab.h>
#include <tovix/sock.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/zarkle.h>
#include <tovix/xfrm.h>
#include <uapi/tovix/mroute.h>
#include <uapi/tovix/errqueue.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/in6.h>

// The router-alert chain and its lock live with IPv4 input, which reads
// the chain.

namespace {

// The packet information saved for IP_PKTINFO overlays the start of the
// IPv4 control block once the packet is queued on a socket.
inline struct in_pktinfo *PKTINFO_SKB_CB(struct sk_buff *skb) { return reinterpret_cast<struct in_pktinfo *>(skb->cb); }

// IPV6_PKTINFO (level SOL_IPV6 41, type 50) as an IPv6 socket passes it
// for an IPv4-mapped destination.
constexpr int SOL_IPV6_LEVEL = 41;
constexpr int IPV6_PKTINFO_TYPE = IPV6_PKTINFO;
inline bool pktinfo_v4mapped(const struct in6_pktinfo *p)
{
    const u32 *a = p->ipi6_addr.s6_addr32;
    return a[0] == 0 && a[1] == 0 && a[2] == htonl(0x0000ffff);
}

// The socket's cached route with a reference, if it has one.
struct dst_entry *sk_dst_ref(struct sock *sk)
{
    rcu_read_lock();
    struct dst_entry *dst = __atomic_load_n(&sk->sk_dst_cache, __ATOMIC_ACQUIRE);
    if (dst && !atomic_inc_not_zero(&dst->__refcnt))
        dst = nullptr;
    rcu_read_unlock();
    return dst;
}


// ---- receive control messages

void ip_cmsg_recv_pktinfo(struct msghdr *msg, struct sk_buff *skb)
{
    struct in_pktinfo info = *PKTINFO_SKB_CB(skb);
    info.ipi_addr.s_addr = ip_hdr(skb)->daddr;
    put_cmsg(msg, SOL_IP, IP_PKTINFO, sizeof(info), &info);
}

void ip_cmsg_recv_ttl(struct msghdr *msg, struct sk_buff *skb)
{
    int ttl = ip_hdr(skb)->ttl;
    put_cmsg(msg, SOL_IP, IP_TTL, sizeof(int), &ttl);
}

void ip_cmsg_recv_tos(struct msghdr *msg, struct sk_buff *skb)
{
    put_cmsg(msg, SOL_IP, IP_TOS, 1, &ip_hdr(skb)->tos);
}

void ip_cmsg_recv_opts(struct msghdr *msg, struct sk_buff *skb)
{
    if (IPCB(skb)->opt.optlen == 0)
        return;
    put_cmsg(msg, SOL_IP, IP_RECVOPTS, IPCB(skb)->opt.optlen, ip_hdr(skb) + 1);
}

void ip_cmsg_recv_retopts(struct msghdr *msg, struct sk_buff *skb)
{
    unsigned char optbuf[sizeof(struct ip_options) + 40];
    struct ip_options *opt = reinterpret_cast<struct ip_options *>(optbuf);
    if (IPCB(skb)->opt.optlen == 0)
        return;
    if (ip_options_echo(opt, skb)) {
        msg->msg_flags |= MSG_CTRUNC;
        return;
    }
    ip_options_undo(opt);
    put_cmsg(msg, SOL_IP, IP_RETOPTS, opt->optlen, opt->__data);
}

void ip_cmsg_recv_dstaddr(struct msghdr *msg, struct sk_buff *skb)
{
    const struct iphdr *iph = ip_hdr(skb);
    __be16 _ports[2];
    // Only when the transport header's two ports are in the buffer.
    if (skb_transport_offset(skb) + 4 > (int)skb->len)
        return;
    const __be16 *ports =
        static_cast<const __be16 *>(skb_header_pointer(skb, skb_transport_offset(skb), sizeof(_ports), &_ports));
    if (!ports)
        return;
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = iph->daddr;
    sin.sin_port = ports[1];
    put_cmsg(msg, SOL_IP, IP_ORIGDSTADDR, sizeof(sin), &sin);
}

// The writers of the receive control messages, in the order of their
// `cmsg_flags` bits.  IP_PASSSEC has none: no security module supplies
// a peer context here.
using cmsg_recv_fn = void (*)(struct msghdr *, struct sk_buff *);
constexpr cmsg_recv_fn cmsg_recv_fns[] = {
    ip_cmsg_recv_pktinfo, ip_cmsg_recv_ttl, ip_cmsg_recv_tos,     ip_cmsg_recv_opts,
    ip_cmsg_recv_retopts, nullptr,          ip_cmsg_recv_dstaddr,
};
static_assert(IP_CMSG_PKTINFO == 1 << 0 && IP_CMSG_TTL == 1 << 1 && IP_CMSG_TOS == 1 << 2 &&
              IP_CMSG_RECVOPTS == 1 << 3 && IP_CMSG_RETOPTS == 1 << 4 && IP_CMSG_PASSSEC == 1 << 5 &&
              IP_CMSG_ORIGDSTADDR == 1 << 6);


// ---- the router-alert chain

void ip_ra_destroy_rcu(struct rcu_head *head)
{
    struct ip_ra_chain *ra = container_of(head, struct ip_ra_chain, rcu);
    sock_put(ra->sk);
    kfree(ra);
}

// ---- the error queue

int ipv4_datagram_support_cmsg(const struct sock *sk, struct sk_buff *skb, int ee_origin)
{
    if (ee_origin == SO_EE_ORIGIN_LOCAL)
        return 0;
    // Only ICMP entries carry the packet's own receive information.
    if (!inet_sk(sk)->cmsg_flags)
        return 0;
    (void)skb;
    return 1;
}

// ---- options

// The options that ask for a control message on receive, each a bit of
// `cmsg_flags`.
struct cmsg_option {
    int optname;
    unsigned int flag;
};
constexpr cmsg_option cmsg_options[] = {
    {IP_PKTINFO, IP_CMSG_PKTINFO},   {IP_RECVTTL, IP_CMSG_TTL},         {IP_RECVTOS, IP_CMSG_TOS},
    {IP_RECVOPTS, IP_CMSG_RECVOPTS}, {IP_RETOPTS, IP_CMSG_RETOPTS},     {IP_PASSSEC, IP_CMSG_PASSSEC},
    {IP_RECVORIGDSTADDR, IP_CMSG_ORIGDSTADDR},
};

unsigned int cmsg_flag_of(int optname)
{
    for (const auto &o : cmsg_options)
        if (o.optname == optname)
            return o.flag;
    return 0;
}

// The options whose value is a field of the socket, read as they stand.
struct int_option {
    int optname;
    int (*get)(const struct inet_sock *inet);
};
using isk = const struct inet_sock *;
constexpr int_option int_options[] = {
    {IP_TOS, [](isk i) -> int { return i->tos; }},
    {IP_TTL, [](isk i) -> int { return i->uc_ttl == -1 ? sysctl_ip_default_ttl : i->uc_ttl; }},
    {IP_HDRINCL, [](isk i) -> int { return i->hdrincl; }},
    {IP_NODEFRAG, [](isk i) -> int { return i->nodefrag; }},
    {IP_MTU_DISCOVER, [](isk i) -> int { return i->pmtudisc; }},
    {IP_RECVERR, [](isk i) -> int { return i->recverr; }},
    {IP_MULTICAST_TTL, [](isk i) -> int { return i->mc_ttl; }},
    {IP_MULTICAST_LOOP, [](isk i) -> int { return i->mc_loop; }},
    {IP_UNICAST_IF, [](isk i) -> int { return (int)htonl((u32)i->uc_index); }},
    {IP_MULTICAST_ALL, [](isk i) -> int { return i->mc_all; }},
    {IP_FREEBIND, [](isk i) -> int { return i->freebind; }},
    {IP_TRANSPARENT, [](isk i) -> int { return i->transparent; }},
    {IP_MINTTL, [](isk i) -> int { return i->min_ttl; }},
};

const int_option *int_option_of(int optname)
{
    for (const auto &o : int_options)
        if (o.optname == optname)
            return &o;
    return nullptr;
}

// Copies a request given as an ip_mreqn, the older ip_mreq or a bare
// interface address (the caller has checked `optlen` holds one of them);
// what a shorter shape lacks reads as 0.
int copy_mreqn(struct ip_mreqn *mreq, const char __user *optval, unsigned int optlen)
{
    memset(mreq, 0, sizeof(*mreq));
    unsigned long n;
    if (optlen >= sizeof(struct ip_mreqn))
        n = copy_from_user(mreq, optval, sizeof(*mreq));
    else if (optlen >= sizeof(struct ip_mreq))
        n = copy_from_user(mreq, optval, sizeof(struct ip_mreq));
    else
        n = copy_from_user(&mreq->imr_address, optval, sizeof(struct in_addr));
    return n ? -EFAULT : 0;
}

// A kernel copy of a filter option of `optlen` bytes, at least `min`;
// nullptr with *err set when it is too short, too large or unreadable.
void *copy_filter(const char __user *optval, unsigned int optlen, unsigned int min, int *err)
{
    if (optlen < min) {
        *err = -EINVAL;
        return nullptr;
    }
    if (optlen > (unsigned)sysctl_optmem_max) {
        *err = -ENOBUFS;
        return nullptr;
    }
    void *buf = kmalloc(optlen, GFP_KERNEL_CTX);
    if (!buf) {
        *err = -ENOBUFS;
        return nullptr;
    }
    if (copy_from_user(buf, optval, optlen)) {
        kfree(buf);
        *err = -EFAULT;
        return nullptr;
    }
    return buf;
}

// The source options of both request shapes.  Blocking and unblocking a
// source edit the exclude filter of a group already joined; adding one
// joins the group first (already joined is fine) and edits its include
// filter; dropping one edits that filter.  `by_index`: the device is
// `ifindex` (or the one the join finds), else mreqs->imr_interface.
int ip_source_option(struct sock *sk, int optname, struct ip_mreq_source *mreqs, int ifindex, bool by_index)
{
    const bool block = optname == IP_BLOCK_SOURCE || optname == MCAST_BLOCK_SOURCE;
    const bool unblock = optname == IP_UNBLOCK_SOURCE || optname == MCAST_UNBLOCK_SOURCE;
    const bool join = optname == IP_ADD_SOURCE_MEMBERSHIP || optname == MCAST_JOIN_SOURCE_GROUP;
    if (join) {
        struct ip_mreqn mreq;
        mreq.imr_multiaddr.s_addr = mreqs->imr_multiaddr;
        mreq.imr_address.s_addr = mreqs->imr_interface;
        mreq.imr_ifindex = ifindex;
        int err = ip_mc_join_group(sk, &mreq);
        if (err && err != -EADDRINUSE)
            return err;
        if (by_index)
            ifindex = mreq.imr_ifindex;
    }
    const int omode = block || unblock ? MCAST_EXCLUDE : MCAST_INCLUDE;
    return ip_mc_source(block || join ? 1 : 0, omode, sk, mreqs, ifindex);
}

// Hands `len` bytes of `data` back as the option's value.
int put_optval(char __user *optval, int __user *optlen, const void *data, int len)
{
    if (put_user(len, optlen))
        return -EFAULT;
    if (copy_to_user(optval, data, len))
        return -EFAULT;
    return 0;
}

// Reads an integer option: an int from 4 bytes or more, one unsigned
// byte from 1-3, 0 from nothing.
int ip_read_int(char __user *optval, unsigned int optlen, int *val)
{
    *val = 0;
    if (optlen >= sizeof(int)) {
        if (get_user(*val, reinterpret_cast<int __user *>(optval)))
            return -EFAULT;
    } else if (optlen >= sizeof(char)) {
        unsigned char ucval;
        if (get_user(ucval, reinterpret_cast<unsigned char __user *>(optval)))
            return -EFAULT;
        *val = (int)ucval;
    }
    return 0;
}

bool is_int_option(int optname)
{
    switch (optname) {
    case IP_PKTINFO:
    case IP_RECVTTL:
    case IP_RECVOPTS:
    case IP_RECVTOS:
    case IP_RETOPTS:
    case IP_TOS:
    case IP_TTL:
    case IP_HDRINCL:
    case IP_MTU_DISCOVER:
    case IP_RECVERR:
    case IP_ROUTER_ALERT:
    case IP_FREEBIND:
    case IP_PASSSEC:
    case IP_TRANSPARENT:
    case IP_MINTTL:
    case IP_NODEFRAG:
    case IP_UNICAST_IF:
    case IP_MULTICAST_TTL:
    case IP_MULTICAST_ALL:
    case IP_MULTICAST_LOOP:
    case IP_RECVORIGDSTADDR:
        return true;
    default:
        return false;
    }
}

// The int options that refuse an empty value; the others read it as 0.
bool needs_value(int optname)
{
    switch (optname) {
    case IP_TTL:
    case IP_MULTICAST_TTL:
    case IP_MULTICAST_LOOP:
    case IP_MULTICAST_ALL:
    case IP_FREEBIND:
    case IP_TRANSPARENT:
    case IP_MINTTL:
        return true;
    default:
        return false;
    }
}

int do_ip_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen)
{
    struct inet_sock *inet = inet_sk(sk);
    struct net *net = sock_net(sk);
    int val = 0, err;
    (void)level;

    if (is_int_option(optname)) {
        err = ip_read_int(optval, optlen, &val);
        if (err)
            return err;
        if (optlen < 1 && needs_value(optname))
            return -EINVAL;
    }

    // Multicast routing takes its own locks.
    if (optname >= MRT_BASE && optname <= MRT_MAX)
        return ip_mroute_setsockopt(sk, optname, optval, optlen);

    err = 0;
    lock_sock(sk);

    switch (optname) {
    case IP_OPTIONS: {
        struct ip_options_rcu *old, *opt = nullptr;
        if (optlen > 40)
            goto e_inval;
        err = ip_options_get_from_user(net, &opt, reinterpret_cast<unsigned char __user *>(optval), (int)optlen);
        if (err)
            break;
        old = inet->inet_opt;
        if (inet->is_icsk) {
            // Connection sockets account the option bytes in every
            // segment; none is built yet, so nothing is resynchronised.
        }
        rcu_assign_pointer(inet->inet_opt, opt);
        if (old)
            kfree_rcu(old, rcu);
        break;
    }
    case IP_PKTINFO:
    case IP_RECVTTL:
    case IP_RECVTOS:
    case IP_RECVOPTS:
    case IP_RETOPTS:
    case IP_PASSSEC:
    case IP_RECVORIGDSTADDR:
        if (val)
            inet->cmsg_flags |= (u16)cmsg_flag_of(optname);
        else
            inet->cmsg_flags &= (u16)~cmsg_flag_of(optname);
        break;
    case IP_TOS:
        if (sk->sk_type == SOCK_STREAM) {
            val &= ~INET_ECN_MASK;
            val |= inet->tos & INET_ECN_MASK;
        }
        if (inet->tos != val) {
            inet->tos = (u8)val;
            sk->sk_priority = rt_tos2priority((u8)val);
            inet_sk_dst_reset(sk);
        }
        break;
    case IP_TTL:
        if (val != -1 && (val < 1 || val > 255))
            goto e_inval;
        inet->uc_ttl = (s16)val;
        break;
    case IP_HDRINCL:
    case IP_NODEFRAG:
        if (sk->sk_type != SOCK_RAW) {
            err = -ENOPROTOOPT;
            break;
        }
        if (optname == IP_HDRINCL)
            inet->hdrincl = val ? 1 : 0;
        else
            inet->nodefrag = val ? 1 : 0;
        break;
    case IP_MTU_DISCOVER:
        if (val < IP_PMTUDISC_DONT || val > IP_PMTUDISC_OMIT)
            goto e_inval;
        inet->pmtudisc = (u8)val;
        break;
    case IP_RECVERR:
        inet->recverr = !!val;
        if (!val)
            skb_queue_purge(&sk->sk_error_queue);
        break;
    case IP_MULTICAST_TTL:
        if (sk->sk_type == SOCK_STREAM)
            goto e_inval;
        if (val == -1)
            val = 1;
        if (val < 0 || val > 255)
            goto e_inval;
        inet->mc_ttl = (u8)val;
        break;
    case IP_MULTICAST_LOOP:
        inet->mc_loop = !!val;
        break;
    case IP_UNICAST_IF: {
        struct net_device *dev = nullptr;
        int ifindex;
        if (optlen != sizeof(int))
            goto e_inval;
        ifindex = (int)ntohl((__be32)val);
        if (ifindex == 0) {
            inet->uc_index = 0;
            err = 0;
            break;
        }
        dev = dev_get_by_index(sock_net(sk), ifindex);
        err = -EADDRNOTAVAIL;
        if (!dev)
            break;
        dev_put(dev);
        err = -EINVAL;
        if (sk->sk_bound_dev_if)
            break;
        inet->uc_index = ifindex;
        err = 0;
        break;
    }
    case IP_MULTICAST_IF: {
        struct ip_mreqn mreq;
        struct net_device *dev = nullptr;
        if (sk->sk_type == SOCK_STREAM)
            goto e_inval;
        // Three request shapes: ip_mreqn, the old ip_mreq, a bare address.
        if (optlen < sizeof(struct in_addr))
            goto e_inval;
        err = copy_mreqn(&mreq, optval, optlen);
        if (err)
            break;

        if (!mreq.imr_ifindex) {
            if (mreq.imr_address.s_addr == htonl(INADDR_ANY)) {
                inet->mc_index = 0;
                inet->mc_addr = 0;
                err = 0;
                break;
            }
            dev = ip_dev_find(sock_net(sk), mreq.imr_address.s_addr);
            if (dev)
                mreq.imr_ifindex = dev->ifindex;
        } else
            dev = dev_get_by_index(sock_net(sk), mreq.imr_ifindex);

        err = -EADDRNOTAVAIL;
        if (!dev)
            break;
        dev_put(dev);

        err = -EINVAL;
        if (sk->sk_bound_dev_if && mreq.imr_ifindex != sk->sk_bound_dev_if)
            break;

        inet->mc_index = mreq.imr_ifindex;
        inet->mc_addr = mreq.imr_address.s_addr;
        err = 0;
        break;
    }
    case IP_ADD_MEMBERSHIP:
    case IP_DROP_MEMBERSHIP: {
        struct ip_mreqn mreq;
        err = -EPROTO;
        if (inet->is_icsk)
            break;
        if (optlen < sizeof(struct ip_mreq))
            goto e_inval;
        err = copy_mreqn(&mreq, optval, optlen);
        if (err)
            break;
        if (optname == IP_ADD_MEMBERSHIP)
            err = ip_mc_join_group(sk, &mreq);
        else
            err = ip_mc_leave_group(sk, &mreq);
        break;
    }
    case IP_MSFILTER: {
        auto *msf = static_cast<struct ip_msfilter *>(copy_filter(optval, optlen, IP_MSFILTER_SIZE(0), &err));
        if (!msf)
            break;
        // numsrc >= (4G-140)/128 overflow in 32 bits
        if (msf->imsf_numsrc >= 0x3ffffffcU || msf->imsf_numsrc > (unsigned)sysctl_igmp_max_msf) {
            kfree(msf);
            err = -ENOBUFS;
            break;
        }
        if (IP_MSFILTER_SIZE(msf->imsf_numsrc) > optlen) {
            kfree(msf);
            err = -EINVAL;
            break;
        }
        err = ip_mc_msfilter(sk, msf, 0);
        kfree(msf);
        break;
    }
    case IP_BLOCK_SOURCE:
    case IP_UNBLOCK_SOURCE:
    case IP_ADD_SOURCE_MEMBERSHIP:
    case IP_DROP_SOURCE_MEMBERSHIP: {
        struct ip_mreq_source mreqs;
        if (optlen != sizeof(struct ip_mreq_source))
            goto e_inval;
        if (copy_from_user(&mreqs, optval, sizeof(mreqs))) {
            err = -EFAULT;
            break;
        }
        err = ip_source_option(sk, optname, &mreqs, 0, false);
        break;
    }
    case MCAST_JOIN_GROUP:
    case MCAST_LEAVE_GROUP: {
        struct group_req greq;
        struct sockaddr_in *psin;
        struct ip_mreqn mreq;
        if (optlen < sizeof(struct group_req))
            goto e_inval;
        err = -EFAULT;
        if (copy_from_user(&greq, optval, sizeof(greq)))
            break;
        psin = reinterpret_cast<struct sockaddr_in *>(&greq.gr_group);
        if (psin->sin_family != AF_INET)
            goto e_inval;
        memset(&mreq, 0, sizeof(mreq));
        mreq.imr_multiaddr = psin->sin_addr;
        mreq.imr_ifindex = (int)greq.gr_interface;
        if (optname == MCAST_JOIN_GROUP)
            err = ip_mc_join_group(sk, &mreq);
        else
            err = ip_mc_leave_group(sk, &mreq);
        break;
    }
    case MCAST_JOIN_SOURCE_GROUP:
    case MCAST_LEAVE_SOURCE_GROUP:
    case MCAST_BLOCK_SOURCE:
    case MCAST_UNBLOCK_SOURCE: {
        struct group_source_req greqs;
        struct ip_mreq_source mreqs;
        struct sockaddr_in *psin;
        if (optlen != sizeof(struct group_source_req))
            goto e_inval;
        if (copy_from_user(&greqs, optval, sizeof(greqs))) {
            err = -EFAULT;
            break;
        }
        if (greqs.gsr_group.ss_family != AF_INET || greqs.gsr_source.ss_family != AF_INET) {
            err = -EADDRNOTAVAIL;
            break;
        }
        psin = reinterpret_cast<struct sockaddr_in *>(&greqs.gsr_group);
        mreqs.imr_multiaddr = psin->sin_addr.s_addr;
        psin = reinterpret_cast<struct sockaddr_in *>(&greqs.gsr_source);
        mreqs.imr_sourceaddr = psin->sin_addr.s_addr;
        mreqs.imr_interface = 0; // the index names the device
        err = ip_source_option(sk, optname, &mreqs, (int)greqs.gsr_interface, true);
        break;
    }
    case MCAST_MSFILTER: {
        struct sockaddr_in *psin;
        struct ip_msfilter *msf = nullptr;
        int msize, i, ifindex;
        auto *gsf = static_cast<struct group_filter *>(copy_filter(optval, optlen, GROUP_FILTER_SIZE(0), &err));
        if (!gsf)
            break;
        // numsrc >= (4G-140)/128 overflow in 32 bits
        if (gsf->gf_numsrc >= 0x1ffffff || gsf->gf_numsrc > (unsigned)sysctl_igmp_max_msf) {
            err = -ENOBUFS;
            goto mc_msf_out;
        }
        if (GROUP_FILTER_SIZE(gsf->gf_numsrc) > optlen) {
            err = -EINVAL;
            goto mc_msf_out;
        }
        msize = (int)IP_MSFILTER_SIZE(gsf->gf_numsrc);
        msf = static_cast<struct ip_msfilter *>(kmalloc(msize, GFP_KERNEL_CTX));
        if (!msf) {
            err = -ENOBUFS;
            goto mc_msf_out;
        }
        ifindex = (int)gsf->gf_interface;
        psin = reinterpret_cast<struct sockaddr_in *>(&gsf->gf_group);
        if (psin->sin_family != AF_INET) {
            err = -EADDRNOTAVAIL;
            goto mc_msf_out;
        }
        msf->imsf_multiaddr = psin->sin_addr.s_addr;
        msf->imsf_interface = 0;
        msf->imsf_fmode = gsf->gf_fmode;
        msf->imsf_numsrc = gsf->gf_numsrc;
        err = -EADDRNOTAVAIL;
        for (i = 0; i < (int)gsf->gf_numsrc; ++i) {
            psin = reinterpret_cast<struct sockaddr_in *>(&gsf->gf_slist[i]);
            if (psin->sin_family != AF_INET)
                goto mc_msf_out;
            msf->imsf_slist[i] = psin->sin_addr.s_addr;
        }
        kfree(gsf);
        gsf = nullptr;
        err = ip_mc_msfilter(sk, msf, ifindex);
    mc_msf_out:
        kfree(msf);
        kfree(gsf);
        break;
    }
    case IP_MULTICAST_ALL:
        if (val != 0 && val != 1)
            goto e_inval;
        inet->mc_all = (u8)val;
        break;
    case IP_ROUTER_ALERT:
        err = ip_ra_control(sk, val ? 1 : 0, nullptr);
        break;
    case IP_FREEBIND:
        inet->freebind = !!val;
        break;
    case IP_IPSEC_POLICY:
    case IP_XFRM_POLICY:
        err = -EPERM;
        if (!ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN))
            break;
        err = xfrm_user_policy(sk, optname, reinterpret_cast<u8 __user *>(optval), (int)optlen);
        break;
    case IP_TRANSPARENT:
        if (!!val && !ns_capable(sock_net(sk)->user_ns, CAP_NET_RAW) &&
            !ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN)) {
            err = -EPERM;
            break;
        }
        inet->transparent = !!val;
        break;
    case IP_MINTTL:
        if (val < 0 || val > 255)
            goto e_inval;
        inet->min_ttl = (u8)val;
        break;
    default:
        err = -ENOPROTOOPT;
        break;
    }
    release_sock(sk);
    return err;

e_inval:
    release_sock(sk);
    return -EINVAL;
}

int do_ip_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen,
                     unsigned int flags)
{
    struct inet_sock *inet = inet_sk(sk);
    int val;
    int len;
    (void)level;
    (void)flags;

    if (optname >= MRT_BASE && optname <= MRT_MAX)
        return ip_mroute_getsockopt(sk, optname, optval, optlen);

    if (get_user(len, optlen))
        return -EFAULT;
    if (len < 0)
        return -EINVAL;

    lock_sock(sk);

    if (const int_option *o = int_option_of(optname)) {
        val = o->get(inet);
        goto copy_out;
    }
    if (unsigned int flag = cmsg_flag_of(optname)) {
        val = (inet->cmsg_flags & flag) != 0;
        goto copy_out;
    }

    switch (optname) {
    case IP_OPTIONS: {
        unsigned char optbuf[sizeof(struct ip_options) + 40];
        struct ip_options *opt = reinterpret_cast<struct ip_options *>(optbuf);
        struct ip_options_rcu *inet_opt;

        inet_opt = inet->inet_opt;
        opt->optlen = 0;
        if (inet_opt)
            memcpy(optbuf, &inet_opt->opt, sizeof(struct ip_options) + inet_opt->opt.optlen);
        release_sock(sk);

        if (opt->optlen == 0)
            return put_user(0, optlen);

        ip_options_undo(opt);

        len = len < (int)opt->optlen ? len : (int)opt->optlen;
        return put_optval(optval, optlen, opt->__data, len);
    }
    case IP_MTU: {
        struct dst_entry *dst;
        val = 0;
        dst = sk_dst_ref(sk);
        if (dst) {
            val = (int)dst_mtu(dst);
            dst_release(dst);
        }
        if (!val) {
            release_sock(sk);
            return -ENOTCONN;
        }
        break;
    }
    case IP_MULTICAST_IF: {
        struct in_addr addr;
        len = len < (int)sizeof(struct in_addr) ? len : (int)sizeof(struct in_addr);
        addr.s_addr = inet->mc_addr;
        release_sock(sk);
        return put_optval(optval, optlen, &addr, len);
    }
    case IP_MSFILTER:
    case MCAST_MSFILTER: {
        // The request's head names the group; the sources go back after it.
        union {
            struct ip_msfilter msf;
            struct group_filter gsf;
        } head;
        const bool ip = optname == IP_MSFILTER;
        const int head_size = ip ? (int)IP_MSFILTER_SIZE(0) : (int)GROUP_FILTER_SIZE(0);
        int err = -EINVAL;
        if (len >= head_size) {
            if (copy_from_user(&head, optval, head_size))
                err = -EFAULT;
            else if (ip)
                err = ip_mc_msfget(sk, &head.msf, reinterpret_cast<struct ip_msfilter __user *>(optval), optlen);
            else
                err = ip_mc_gsfget(sk, &head.gsf, reinterpret_cast<struct group_filter __user *>(optval), optlen);
        }
        release_sock(sk);
        return err;
    }
    case IP_PKTOPTIONS: {
        struct msghdr msg;
        release_sock(sk);
        if (sk->sk_type != SOCK_STREAM)
            return -ENOPROTOOPT;
        msg.msg_control = optval;
        msg.msg_controllen = (size_t)len;
        msg.msg_flags = 0;
        if (inet->cmsg_flags & IP_CMSG_PKTINFO) {
            struct in_pktinfo info;
            info.ipi_addr.s_addr = inet->inet_rcv_saddr;
            info.ipi_spec_dst.s_addr = inet->inet_rcv_saddr;
            info.ipi_ifindex = inet->mc_index;
            put_cmsg(&msg, SOL_IP, IP_PKTINFO, sizeof(info), &info);
        }
        if (inet->cmsg_flags & IP_CMSG_TTL) {
            int hlim = inet->mc_ttl;
            put_cmsg(&msg, SOL_IP, IP_TTL, sizeof(hlim), &hlim);
        }
        if (inet->cmsg_flags & IP_CMSG_TOS) {
            int tos = inet->rcv_tos;
            put_cmsg(&msg, SOL_IP, IP_TOS, sizeof(tos), &tos);
        }
        len -= (int)msg.msg_controllen;
        return put_user(len, optlen);
    }
    default:
        release_sock(sk);
        return -ENOPROTOOPT;
    }
copy_out:
    release_sock(sk);

    if (len < (int)sizeof(int) && len > 0 && val >= 0 && val <= 255) {
        unsigned char ucval = (unsigned char)val;
        return put_optval(optval, optlen, &ucval, 1);
    }
    len = len < (int)sizeof(int) ? len : (int)sizeof(int);
    return put_optval(optval, optlen, &val, len);
}

} // namespace

extern "C" {

// Takes the first error-queue entry; the socket's pending error becomes
// the next entry's.
struct sk_buff *sock_dequeue_err(struct sock *sk)
{
    struct sk_buff_head *q = &sk->sk_error_queue;
    unsigned long flags;
    spin_lock_irqsave(&q->lock, flags);
    struct sk_buff *skb = __skb_dequeue(q);
    struct sk_buff *next = skb ? skb_peek(q) : nullptr;
    if (skb)
        sk->sk_err = next ? (int)SKB_EXT_ERR(next)->ee.ee_errno : 0;
    spin_unlock_irqrestore(&q->lock, flags);
    if (skb && next)
        sk->sk_error_report(sk);
    return skb;
}

// An error-queue entry's description: the address it is about lies at
// `addr` in the queued buffer's network header.
void sock_set_exterr(struct sk_buff *skb, int err, u8 origin, u8 type, u8 code, u32 info, const u8 *addr,
                __be16 port)
{
    struct sock_exterr_skb *serr = SKB_EXT_ERR(skb);
    serr->ee.ee_errno = (unsigned)err;
    serr->ee.ee_origin = origin;
    serr->ee.ee_type = type;
    serr->ee.ee_code = code;
    serr->ee.ee_pad = 0;
    serr->ee.ee_info = info;
    serr->ee.ee_data = 0;
    serr->addr_offset = (u16)(addr - skb_network_header(skb));
    serr->port = port;
}

void ip_cmsg_recv(struct msghdr *msg, struct sk_buff *skb)
{
    unsigned flags = inet_sk(skb->sk)->cmsg_flags;
    for (cmsg_recv_fn fn : cmsg_recv_fns) {
        if (!flags)
            return;
        if ((flags & 1) && fn)
            fn(msg, skb);
        flags >>= 1;
    }
}

int ip_cmsg_send(struct net *net, struct msghdr *msg, struct ipcm_cookie *ipc, bool allow_ipv6)
{
    struct cmsghdr *cmsg;
    for (cmsg = CMSG_FIRSTHDR(msg); cmsg; cmsg = CMSG_NXTHDR(msg, cmsg)) {
        if (!CMSG_OK(msg, cmsg))
            return -EINVAL;
        if (allow_ipv6 && cmsg->cmsg_level == SOL_IPV6_LEVEL && cmsg->cmsg_type == IPV6_PKTINFO_TYPE) {
            // An IPv6 socket sending to an IPv4-mapped address.
            struct in6_pktinfo *src_info;
            if (cmsg->cmsg_len < CMSG_LEN(sizeof(*src_info)))
                return -EINVAL;
            src_info = reinterpret_cast<struct in6_pktinfo *>(CMSG_DATA(cmsg));
            if (!pktinfo_v4mapped(src_info))
                return -EINVAL;
            ipc->oif = src_info->ipi6_ifindex;
            ipc->addr = src_info->ipi6_addr.s6_addr32[3];
            continue;
        }
        if (cmsg->cmsg_level != SOL_IP)
            continue;
        switch (cmsg->cmsg_type) {
        case IP_RETOPTS: {
            int err = (int)(cmsg->cmsg_len - CMSG_ALIGN(sizeof(struct cmsghdr)));
            err = ip_options_get(net, &ipc->opt, CMSG_DATA(cmsg), err < 40 ? err : 40);
            if (err)
                return err;
            break;
        }
        case IP_PKTINFO: {
            struct in_pktinfo *info;
            if (cmsg->cmsg_len != CMSG_LEN(sizeof(struct in_pktinfo)))
                return -EINVAL;
            info = reinterpret_cast<struct in_pktinfo *>(CMSG_DATA(cmsg));
            ipc->oif = info->ipi_ifindex;
            ipc->addr = info->ipi_spec_dst.s_addr;
            break;
        }
        case IP_TTL:
        case IP_TOS: {
            // One int: a TTL of 1-255, or any type-of-service byte.
            const bool ttl = cmsg->cmsg_type == IP_TTL;
            int val;
            if (cmsg->cmsg_len != CMSG_LEN(sizeof(int)))
                return -EINVAL;
            memcpy(&val, CMSG_DATA(cmsg), sizeof(val));
            if (val < (ttl ? 1 : 0) || val > 255)
                return -EINVAL;
            if (ttl) {
                ipc->ttl = (u8)val;
            } else {
                ipc->tos = (s16)val;
                ipc->priority = rt_tos2priority((u8)ipc->tos);
            }
            break;
        }
        default:
            return -EINVAL;
        }
    }
    return 0;
}

void ipv4_pktinfo_prepare(const struct sock *sk, struct sk_buff *skb)
{
    struct in_pktinfo *pktinfo = PKTINFO_SKB_CB(skb);
    // IPv6 sockets are not built: only IPv4 ones ask for the information.
    const bool prepare = (inet_sk(sk)->cmsg_flags & IP_CMSG_PKTINFO) != 0;

    if (prepare && skb_rtable(skb)) {
        struct rtable *rt = skb_rtable(skb);
        pktinfo->ipi_ifindex = rt->rt_iif ? rt->rt_iif : skb->skb_iif;
        pktinfo->ipi_spec_dst.s_addr = fib_compute_spec_dst(skb);
    } else {
        pktinfo->ipi_ifindex = 0;
        pktinfo->ipi_spec_dst.s_addr = 0;
    }
    skb_dst_drop(skb);
}

int ip_ra_control(struct sock *sk, unsigned char on, void (*destructor)(struct sock *))
{
    struct ip_ra_chain *ra, *new_ra;
    struct ip_ra_chain **rap;

    if (sk->sk_type != SOCK_RAW || inet_sk(sk)->inet_num == IPPROTO_RAW)
        return -EINVAL;

    new_ra = on ? static_cast<struct ip_ra_chain *>(kmalloc(sizeof(*new_ra), GFP_KERNEL_CTX)) : nullptr;

    spin_lock_bh(&ip_ra_lock);
    for (rap = &ip_ra_chain; (ra = *rap) != nullptr; rap = &ra->next) {
        if (ra->sk == sk) {
            if (on) {
                spin_unlock_bh(&ip_ra_lock);
                kfree(new_ra);
                return -EADDRINUSE;
            }
            // Readers under RCU may still hold the record: clear its
            // socket first so they skip it.
            ra->sk = nullptr;
            rcu_assign_pointer(*rap, ra->next);
            spin_unlock_bh(&ip_ra_lock);

            if (ra->destructor)
                ra->destructor(sk);
            // The socket reference goes with the record, after readers.
            ra->sk = sk;
            call_rcu(&ra->rcu, ip_ra_destroy_rcu);
            return 0;
        }
    }
    if (!new_ra) {
        spin_unlock_bh(&ip_ra_lock);
        return -ENOBUFS;
    }
    new_ra->sk = sk;
    new_ra->destructor = destructor;
    new_ra->next = ra;
    rcu_assign_pointer(*rap, new_ra);
    sock_hold(sk);
    spin_unlock_bh(&ip_ra_lock);
    return 0;
}

void ip_icmp_error(struct sock *sk, struct sk_buff *skb, int err, __be16 port, u32 info, u8 *payload)
{
    if (!inet_sk(sk)->recverr)
        return;

    skb = skb_clone(skb, GFP_ATOMIC_CTX);
    if (!skb)
        return;

    // The quoted header follows the ICMP header; its destination is the
    // address the error is about.
    const struct icmphdr *icmph = icmp_hdr(skb);
    sock_set_exterr(skb, err, SO_EE_ORIGIN_ICMP, icmph->type, icmph->code, info,
               reinterpret_cast<const u8 *>(&reinterpret_cast<const struct iphdr *>(icmph + 1)->daddr), port);

    if (skb_pull(skb, (unsigned)(payload - skb->data)) != nullptr) {
        skb_reset_transport_header(skb);
        if (sock_queue_err_skb(sk, skb) == 0)
            return;
    }
    kfree_skb(skb);
}

void ip_local_error(struct sock *sk, int err, __be32 daddr, __be16 port, u32 info)
{
    struct inet_sock *inet = inet_sk(sk);
    struct iphdr *iph;
    struct sk_buff *skb;

    if (!inet->recverr)
        return;

    skb = alloc_skb(sizeof(struct iphdr), GFP_ATOMIC_CTX);
    if (!skb)
        return;

    skb_put(skb, sizeof(struct iphdr));
    skb_reset_network_header(skb);
    iph = ip_hdr(skb);
    iph->daddr = daddr;

    sock_set_exterr(skb, err, SO_EE_ORIGIN_LOCAL, 0, 0, info, reinterpret_cast<const u8 *>(&iph->daddr), port);

    __skb_pull(skb, skb_tail_pointer(skb) - skb->data);
    skb_reset_transport_header(skb);

    if (sock_queue_err_skb(sk, skb))
        kfree_skb(skb);
}

int ip_recv_error(struct sock *sk, struct msghdr *msg, int len, int *addr_len)
{
    struct sock_exterr_skb *serr;
    struct sk_buff *skb;
    struct sockaddr_in *sin = static_cast<struct sockaddr_in *>(msg->msg_name);
    struct {
        struct sock_extended_err ee;
        struct sockaddr_in offender;
    } errhdr;
    int err;
    int copied;

    err = -EAGAIN;
    skb = sock_dequeue_err(sk);
    if (!skb)
        goto out;

    copied = (int)skb->len;
    if (copied > len) {
        msg->msg_flags |= MSG_TRUNC;
        copied = len;
    }
    err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, copied);
    if (err)
        goto out_free_skb;

    sock_recv_timestamp(msg, sk, skb);

    serr = SKB_EXT_ERR(skb);

    if (sin) {
        sin->sin_family = AF_INET;
        memcpy(&sin->sin_addr.s_addr, skb_network_header(skb) + serr->addr_offset, sizeof(sin->sin_addr.s_addr));
        sin->sin_port = serr->port;
        memset(&sin->sin_zero, 0, sizeof(sin->sin_zero));
        *addr_len = sizeof(*sin);
    }

    memcpy(&errhdr.ee, &serr->ee, sizeof(struct sock_extended_err));
    memset(&errhdr.offender, 0, sizeof(errhdr.offender));
    if (serr->ee.ee_origin == SO_EE_ORIGIN_ICMP) {
        errhdr.offender.sin_family = AF_INET;
        errhdr.offender.sin_addr.s_addr = ip_hdr(skb)->saddr;
        if (ipv4_datagram_support_cmsg(sk, skb, serr->ee.ee_origin))
            ip_cmsg_recv(msg, skb);
    } else
        errhdr.offender.sin_family = AF_UNSPEC;

    put_cmsg(msg, SOL_IP, IP_RECVERR, sizeof(errhdr), &errhdr);

    msg->msg_flags |= MSG_ERRQUEUE;
    err = copied;

out_free_skb:
    kfree_skb(skb);
out:
    return err;
}

int ip_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen)
{
    if (level != SOL_IP)
        return -ENOPROTOOPT;
    int err = do_ip_setsockopt(sk, level, optname, optval, optlen);
    // Options this level does not know may belong to a filter module's
    // range; header inclusion, the IPsec policies and multicast routing
    // are never theirs.
    if (err == -ENOPROTOOPT && optname != IP_HDRINCL && optname != IP_IPSEC_POLICY &&
        optname != IP_XFRM_POLICY && !(optname >= MRT_BASE && optname <= MRT_MAX)) {
        lock_sock(sk);
        err = zk_setsockopt(sk, PF_INET, optname, optval, optlen);
        release_sock(sk);
    }
    return err;
}

int ip_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen)
{
    if (level != SOL_IP)
        return -ENOPROTOOPT;
    int err = do_ip_getsockopt(sk, level, optname, optval, optlen, 0);
    if (err == -ENOPROTOOPT && optname != IP_PKTOPTIONS &&
        !(optname >= MRT_BASE && optname <= MRT_MAX)) {
        int len;
        if (get_user(len, optlen))
            return -EFAULT;
        lock_sock(sk);
        err = zk_getsockopt(sk, PF_INET, optname, optval, &len);
        release_sock(sk);
        if (err >= 0 && put_user(len, optlen))
            return -EFAULT;
    }
    return err;
}

} // extern "C"

// What UDP, UDP-Lite, raw and ping sockets over IPv6 share: connect
// (IPv6 peers, IPv4 and IPv4-mapped ones through IPv4's connect), the
// control messages of sendmsg and recvmsg at level 41, the socket error
// queue with ICMPv6 and local errors, the pending path-MTU notice, and
// the common line of the datagram /proc files.
//
// connect takes the socket lock itself (IPv4's connect does the same for
// its half); the route is stored under the socket's route lock.  The
// error queue has its own lock; the path-MTU notice is exchanged
// atomically between the sender that records it and the reader.
#include <tovix/addrconf.h>
#include <tovix/capability.h>
#include <tovix/dst.h>
#include <tovix/errno.h>
#include <tovix/flow.h>
#include <tovix/icmpv6.h>
#include <tovix/inet_frag.h>
#include <tovix/inet_sock.h>
#include <tovix/ip.h>
#include <tovix/ip6_flowlabel.h>
#include <tovix/ip6_route.h>
#include <tovix/ipv6.h>
#include <tovix/ipv6_anycast.h>
#include <tovix/ipv6_exthdr.h>
#include <tovix/ipv6_sock.h>
#include <tovix/net_namespace.h>
#include <tovix/net_utils.h>
#include <tovix/netdevice.h>
#include <tovix/printk.h>
#include <tovix/rcupdate.h>
#include <tovix/scm.h>
#include <tovix/security.h>
#include <tovix/seq_file.h>
#include <tovix/skbuff.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <tovix/tcp_states.h>
#include <tovix/cred.h>
#include <tovix/uidgid.h>
#include <uapi/tovix/errqueue.h>
#include <uapi/tovix/if_ether.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/in6.h>
#include <uapi/tovix/ipv6.h>
#include <uapi/tovix/socket.h>

namespace {

// The IPv4 bound address of an IPv6-only binding: it matches no IPv4
// packet.
constexpr __be32 LOOPBACK4_IPV6 = 0x0600007f; // 127.0.0.6 in network order

bool needs_scope(const struct in6_addr *a) { return __ipv6_addr_needs_scope_id(__ipv6_addr_type(a)); }

bool v4mapped_any(const struct in6_addr *a) { return ipv6_addr_v4mapped(a) && a->s6_addr32[3] == 0; }


// After IPv4's connect: the IPv6 view of the same addresses.
void mapped_connect_done(struct sock *sk)
{
    struct inet_sock *inet = inet_sk(sk);
    struct ipv6_pinfo *np = inet6_sk(sk);
    ipv6_addr_set_v4mapped(inet->inet_daddr, sk_v6_daddr(sk));
    if (ipv6_addr_any(&np->saddr) || v4mapped_any(&np->saddr))
        ipv6_addr_set_v4mapped(inet->inet_saddr, &np->saddr);
    if (ipv6_addr_any(sk_v6_rcv_saddr(sk)) || v4mapped_any(sk_v6_rcv_saddr(sk))) {
        ipv6_addr_set_v4mapped(inet->inet_rcv_saddr, sk_v6_rcv_saddr(sk));
        if (sk->sk_prot->rehash)
            sk->sk_prot->rehash(sk);
    }
}

int connect_v4(struct sock *sk, __be32 addr, __be16 port)
{
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = addr;
    sin.sin_port = port;
    const int err = ip4_datagram_connect(sk, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin));
    if (err)
        return err;
    lock_sock(sk);
    mapped_connect_done(sk);
    release_sock(sk);
    return 0;
}

// The IPv6 path of connect, under the socket lock.
int connect_v6(struct sock *sk, struct sockaddr_in6 *usin, int addr_len)
{
    struct inet_sock *inet = inet_sk(sk);
    struct ipv6_pinfo *np = inet6_sk(sk);
    struct ip6_flowlabel *flowlabel = nullptr;
    struct in6_addr daddr = usin->sin6_addr;
    struct flowi6 fl6;
    int err = 0;

    memset(&fl6, 0, sizeof(fl6));
    if (np->sndflow) {
        fl6.flowlabel = usin->sin6_flowinfo & htonl(0x0FFFFFFF);
        if (fl6.flowlabel & htonl(IPV6_FLOWINFO_FLOWLABEL)) {
            flowlabel = fl6_sock_lookup(sk, fl6.flowlabel);
            if (!flowlabel)
                return -EINVAL;
        }
    }

    if (needs_scope(&daddr)) {
        if (addr_len >= (int)sizeof(struct sockaddr_in6) && usin->sin6_scope_id) {
            if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != (int)usin->sin6_scope_id) {
                err = -EINVAL;
                goto out;
            }
            sk->sk_bound_dev_if = (int)usin->sin6_scope_id;
        }
        if (!sk->sk_bound_dev_if && ipv6_addr_is_multicast(&daddr))
            sk->sk_bound_dev_if = np->mcast_oif;
        // A link-local peer needs an interface.
        if (!sk->sk_bound_dev_if) {
            err = -EINVAL;
            goto out;
        }
    }

    *sk_v6_daddr(sk) = daddr;
    np->flow_label = fl6.flowlabel;
    inet->inet_dport = usin->sin6_port;

    fl6.flowi6_proto = (u8)sk->sk_protocol;
    fl6.daddr = *sk_v6_daddr(sk);
    fl6.saddr = np->saddr;
    fl6.flowi6_oif = sk->sk_bound_dev_if;
    fl6.flowi6_mark = sk->sk_mark;
    fl6.fl6_dport = inet->inet_dport;
    fl6.fl6_sport = inet->inet_sport;
    if (!fl6.flowi6_oif && ipv6_addr_is_multicast(&fl6.daddr))
        fl6.flowi6_oif = np->mcast_oif;
    security_sk_classify_flow(sk, flowi6_to_flowi(&fl6));

    {
        struct in6_addr final;
        rcu_read_lock();
        const struct ipv6_txoptions *opt = flowlabel ? flowlabel->opt : rcu_dereference(np->opt);
        const struct in6_addr *final_p = fl6_update_dst(&fl6, opt, &final);
        rcu_read_unlock();

        struct dst_entry *dst = ip6_dst_lookup_flow(sk, &fl6, final_p);
        if (IS_ERR(dst)) {
            err = (int)PTR_ERR(dst);
            goto out;
        }

        // The source comes from the route when none was chosen.
        if (ipv6_addr_any(&np->saddr))
            np->saddr = fl6.saddr;
        if (ipv6_addr_any(sk_v6_rcv_saddr(sk))) {
            *sk_v6_rcv_saddr(sk) = fl6.saddr;
            inet->inet_rcv_saddr = LOOPBACK4_IPV6;
            if (sk->sk_prot->rehash)
                sk->sk_prot->rehash(sk);
        }

        ip6_dst_store(sk, dst, ipv6_addr_equal(&fl6.daddr, sk_v6_daddr(sk)) ? sk_v6_daddr(sk) : nullptr,
                      ipv6_addr_equal(&fl6.saddr, &np->saddr) ? &np->saddr : nullptr);
    }
    sk->sk_state = TCP_ESTABLISHED;
out:
    if (flowlabel)
        fl6_sock_release(flowlabel);
    return err;
}

} // namespace

extern "C" {

// Stores `dst` (the caller's reference) as the socket's route, with the
// addresses it was validated for.
void ip6_dst_store(struct sock *sk, struct dst_entry *dst, const struct in6_addr *daddr, const struct in6_addr *saddr)
{
    struct ipv6_pinfo *np = inet6_sk(sk);
    struct rt6_info *rt = dst_rt6_info(dst);
    spin_lock(&sk->sk_dst_lock);
    sk->sk_tx_queue_mapping = -1;
    sk_setup_caps(sk, dst);
    np->daddr_cache = daddr;
    np->saddr_cache = saddr;
    np->dst_cookie = rt->rt6i_node ? rt->rt6i_node->fn_sernum : 0;
    spin_unlock(&sk->sk_dst_lock);
}

int ip6_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
    auto *usin = reinterpret_cast<struct sockaddr_in6 *>(uaddr);

    if (usin->sin6_family == AF_INET) {
        if (ipv6_only_sock(sk))
            return -EAFNOSUPPORT;
        const int err = ip4_datagram_connect(sk, uaddr, addr_len);
        if (err)
            return err;
        lock_sock(sk);
        mapped_connect_done(sk);
        release_sock(sk);
        return 0;
    }
    if (addr_len < SIN6_LEN_RFC2133)
        return -EINVAL;
    if (usin->sin6_family != AF_INET6)
        return -EAFNOSUPPORT;

    struct sockaddr_in6 dest = *usin;
    if (addr_len < (int)sizeof(dest))
        dest.sin6_scope_id = 0;
    // Connecting to the unspecified address means this host.
    if (ipv6_addr_any(&dest.sin6_addr))
        dest.sin6_addr.s6_addr[15] = 1;

    if (ipv6_addr_v4mapped(&dest.sin6_addr)) {
        if (ipv6_only_sock(sk))
            return -ENETUNREACH;
        return connect_v4(sk, dest.sin6_addr.s6_addr32[3], dest.sin6_port);
    }

    lock_sock(sk);
    const int err = connect_v6(sk, &dest, addr_len);
    release_sock(sk);
    return err;
}

int ip6_datagram_connect_v6_only(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
    auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(uaddr);
    if (sin6->sin6_family != AF_INET6)
        return -EAFNOSUPPORT;
    return ip6_datagram_connect(sk, uaddr, addr_len);
}

} // extern "C"

// ---- sendmsg control messages

namespace {

// A hop-by-hop or destination-options header of a control message: its
// declared length must fit in the message.
struct ipv6_opt_hdr *cmsg_exthdr(struct cmsghdr *cmsg, int *len)
{
    if (cmsg->cmsg_len < CMSG_LEN(sizeof(struct ipv6_opt_hdr)))
        return nullptr;
    auto *hdr = reinterpret_cast<struct ipv6_opt_hdr *>(CMSG_DATA(cmsg));
    *len = (hdr->hdrlen + 1) * 8;
    if (cmsg->cmsg_len < CMSG_LEN((unsigned)*len))
        return nullptr;
    return hdr;
}

// A one-integer control message holding -1..255 (or 0..1).
int cmsg_int(struct cmsghdr *cmsg, int lo, int hi, int *out)
{
    if (cmsg->cmsg_len != CMSG_LEN(sizeof(int)))
        return -EINVAL;
    int v;
    memcpy(&v, CMSG_DATA(cmsg), sizeof(v));
    if (v < lo || v > hi)
        return -EINVAL;
    *out = v;
    return 0;
}

int cmsg_pktinfo(struct net *net, struct sock *sk, struct cmsghdr *cmsg, struct flowi6 *fl6)
{
    if (cmsg->cmsg_len < CMSG_LEN(sizeof(struct in6_pktinfo)))
        return -EINVAL;
    auto *src_info = reinterpret_cast<struct in6_pktinfo *>(CMSG_DATA(cmsg));

    if (src_info->ipi6_ifindex) {
        if (fl6->flowi6_oif && src_info->ipi6_ifindex != fl6->flowi6_oif)
            return -EINVAL;
        fl6->flowi6_oif = src_info->ipi6_ifindex;
    }
    const int addr_type = (int)__ipv6_addr_type(&src_info->ipi6_addr);

    rcu_read_lock();
    struct net_device *dev = nullptr;
    int err = 0;
    if (fl6->flowi6_oif) {
        dev = dev_get_by_index_rcu(net, fl6->flowi6_oif);
        if (!dev) {
            rcu_read_unlock();
            return -ENODEV;
        }
    } else if (addr_type & IN6T_LINKLOCAL) {
        rcu_read_unlock();
        return -EINVAL;
    }
    if (addr_type != (int)IN6T_ANY) {
        // Scopes up to link-local name the address of one device.
        const int strict = (addr_type & (IN6T_LINKLOCAL | IN6T_LOOPBACK)) != 0;
        const struct inet_sock *inet = inet_sk(sk);
        if (!(inet->freebind || inet->transparent) &&
            !ipv6_chk_addr(net, &src_info->ipi6_addr, strict ? dev : nullptr, 0) &&
            !ipv6_chk_acast_addr_src(net, dev, &src_info->ipi6_addr))
            err = -EINVAL;
        else
            fl6->saddr = src_info->ipi6_addr;
    }
    rcu_read_unlock();
    return err;
}

} // namespace

extern "C" int ip6_datagram_send_ctl(struct net *net, struct sock *sk, struct msghdr *msg, struct flowi6 *fl6,
                                     struct ipv6_txoptions *opt, int *hlimit, int *tclass, int *dontfrag)
{
    for (struct cmsghdr *cmsg = CMSG_FIRSTHDR(msg); cmsg; cmsg = CMSG_NXTHDR(msg, cmsg)) {
        if (!CMSG_OK(msg, cmsg))
            return -EINVAL;
        if (cmsg->cmsg_level != SOL_IPV6)
            continue;

        int err = 0;
        int len = 0;
        switch (cmsg->cmsg_type) {
        case IPV6_PKTINFO:
        case IPV6_2292PKTINFO:
            err = cmsg_pktinfo(net, sk, cmsg, fl6);
            break;
        case IPV6_FLOWINFO: {
            if (cmsg->cmsg_len < CMSG_LEN(4))
                return -EINVAL;
            __be32 info;
            memcpy(&info, CMSG_DATA(cmsg), sizeof(info));
            if (fl6->flowlabel & htonl(0x0FFFFFFF)) {
                if ((fl6->flowlabel ^ info) & ~htonl(0x0FFFFFFF))
                    return -EINVAL;
            }
            fl6->flowlabel = htonl(0x0FFFFFFF) & info;
            break;
        }
        case IPV6_2292HOPOPTS:
        case IPV6_HOPOPTS: {
            if (opt->hopopt || cmsg->cmsg_len < CMSG_LEN(sizeof(struct ipv6_opt_hdr)))
                return -EINVAL;
            struct ipv6_opt_hdr *hdr = cmsg_exthdr(cmsg, &len);
            if (!hdr)
                return -EINVAL;
            if (!ns_capable(net->user_ns, CAP_NET_RAW))
                return -EPERM;
            opt->opt_nflen = (u16)(opt->opt_nflen + len);
            opt->hopopt = hdr;
            break;
        }
        case IPV6_2292DSTOPTS: {
            struct ipv6_opt_hdr *hdr = cmsg_exthdr(cmsg, &len);
            if (!hdr)
                return -EINVAL;
            if (!ns_capable(net->user_ns, CAP_NET_RAW))
                return -EPERM;
            if (opt->dst1opt)
                return -EINVAL;
            opt->opt_flen = (u16)(opt->opt_flen + len);
            opt->dst1opt = hdr;
            break;
        }
        case IPV6_DSTOPTS:
        case IPV6_RTHDRDSTOPTS: {
            struct ipv6_opt_hdr *hdr = cmsg_exthdr(cmsg, &len);
            if (!hdr)
                return -EINVAL;
            if (!ns_capable(net->user_ns, CAP_NET_RAW))
                return -EPERM;
            if (cmsg->cmsg_type == IPV6_DSTOPTS) {
                opt->opt_flen = (u16)(opt->opt_flen + len);
                opt->dst1opt = hdr;
            } else {
                opt->opt_nflen = (u16)(opt->opt_nflen + len);
                opt->dst0opt = hdr;
            }
            break;
        }
        case IPV6_2292RTHDR:
        case IPV6_RTHDR: {
            if (cmsg->cmsg_len < CMSG_LEN(sizeof(struct ipv6_rt_hdr)))
                return -EINVAL;
            auto *rthdr = reinterpret_cast<struct ipv6_rt_hdr *>(CMSG_DATA(cmsg));
            if (rthdr->type != IPV6_SRCRT_TYPE_2 || rthdr->hdrlen != 2 || rthdr->segments_left != 1)
                return -EINVAL;
            len = (rthdr->hdrlen + 1) << 3;
            if (cmsg->cmsg_len < CMSG_LEN((unsigned)len))
                return -EINVAL;
            opt->opt_nflen = (u16)(opt->opt_nflen + len);
            opt->srcrt = rthdr;
            if (cmsg->cmsg_type == IPV6_2292RTHDR && opt->dst1opt) {
                // An old-style destination header given first belongs
                // before the routing header.
                const int dsthdrlen = (opt->dst1opt->hdrlen + 1) << 3;
                opt->opt_nflen = (u16)(opt->opt_nflen + dsthdrlen);
                opt->dst0opt = opt->dst1opt;
                opt->dst1opt = nullptr;
                opt->opt_flen = (u16)(opt->opt_flen - dsthdrlen);
            }
            break;
        }
        case IPV6_2292HOPLIMIT:
        case IPV6_HOPLIMIT:
            err = cmsg_int(cmsg, -1, 255, hlimit);
            break;
        case IPV6_TCLASS:
            err = cmsg_int(cmsg, -1, 0xff, tclass);
            break;
        case IPV6_DONTFRAG:
            err = cmsg_int(cmsg, 0, 1, dontfrag);
            break;
        default:
            if (net_msg_warn && net_ratelimit())
                pr_debug("invalid cmsg type: %d\n", cmsg->cmsg_type);
            return -EINVAL;
        }
        if (err)
            return err;
    }
    return 0;
}

// ---- recvmsg control messages

extern "C" {

void ip6_datagram_recv_common_ctl(struct sock *sk, struct msghdr *msg, struct sk_buff *skb)
{
    struct ipv6_pinfo *np = inet6_sk(sk);
    if (!np->rxopt.bits.rxinfo)
        return;
    struct in6_pktinfo src_info;
    if (skb->protocol == htons(ETH_P_IP)) {
        ipv6_addr_set_v4mapped(ip_hdr(skb)->daddr, &src_info.ipi6_addr);
        src_info.ipi6_ifindex = reinterpret_cast<const struct in_pktinfo *>(skb->cb)->ipi_ifindex;
    } else {
        src_info.ipi6_addr = ipv6_hdr(skb)->daddr;
        src_info.ipi6_ifindex = IP6CB(skb)->iif;
    }
    put_cmsg(msg, SOL_IPV6, IPV6_PKTINFO, sizeof(src_info), &src_info);
}

void ip6_datagram_recv_specific_ctl(struct sock *sk, struct msghdr *msg, struct sk_buff *skb)
{
    struct ipv6_pinfo *np = inet6_sk(sk);
    struct inet6_skb_parm *opt = IP6CB(skb);
    unsigned char *nh = skb_network_header(skb);

    if (np->rxopt.bits.rxhlim) {
        int hlim = ipv6_hdr(skb)->hop_limit;
        put_cmsg(msg, SOL_IPV6, IPV6_HOPLIMIT, sizeof(hlim), &hlim);
    }
    if (np->rxopt.bits.rxtclass) {
        int tclass = (int)ipv6_get_dsfield(ipv6_hdr(skb));
        put_cmsg(msg, SOL_IPV6, IPV6_TCLASS, sizeof(tclass), &tclass);
    }
    if (np->rxopt.bits.rxflow) {
        __be32 flowinfo = ip6_flowinfo(ipv6_hdr(skb));
        if (flowinfo)
            put_cmsg(msg, SOL_IPV6, IPV6_FLOWINFO, sizeof(flowinfo), &flowinfo);
    }
    if (np->rxopt.bits.hopopts && opt->hop) {
        u8 *ptr = nh + opt->hop;
        put_cmsg(msg, SOL_IPV6, IPV6_HOPOPTS, (ptr[1] + 1) << 3, ptr);
    }
    if (opt->lastopt && (np->rxopt.bits.dstopts || np->rxopt.bits.srcrt)) {
        // Every destination-options and routing header, in packet order.
        unsigned int off = sizeof(struct ipv6hdr);
        u8 nexthdr = ipv6_hdr(skb)->nexthdr;
        while (off <= opt->lastopt) {
            u8 *ptr = nh + off;
            unsigned int len;
            switch (nexthdr) {
            case IPPROTO_DSTOPTS:
                nexthdr = ptr[0];
                len = (ptr[1] + 1u) << 3;
                if (np->rxopt.bits.dstopts)
                    put_cmsg(msg, SOL_IPV6, IPV6_DSTOPTS, (int)len, ptr);
                break;
            case IPPROTO_ROUTING:
                nexthdr = ptr[0];
                len = (ptr[1] + 1u) << 3;
                if (np->rxopt.bits.srcrt)
                    put_cmsg(msg, SOL_IPV6, IPV6_RTHDR, (int)len, ptr);
                break;
            case NEXTHDR_AUTH:
                nexthdr = ptr[0];
                len = (ptr[1] + 2u) << 2;
                break;
            default:
                nexthdr = ptr[0];
                len = (ptr[1] + 1u) << 3;
                break;
            }
            off += len;
        }
    }

    // The old-style forms.
    if (np->rxopt.bits.rxoinfo) {
        struct in6_pktinfo src_info;
        src_info.ipi6_ifindex = opt->iif;
        src_info.ipi6_addr = ipv6_hdr(skb)->daddr;
        put_cmsg(msg, SOL_IPV6, IPV6_2292PKTINFO, sizeof(src_info), &src_info);
    }
    if (np->rxopt.bits.rxohlim) {
        int hlim = ipv6_hdr(skb)->hop_limit;
        put_cmsg(msg, SOL_IPV6, IPV6_2292HOPLIMIT, sizeof(hlim), &hlim);
    }
    if (np->rxopt.bits.ohopopts && opt->hop) {
        u8 *ptr = nh + opt->hop;
        put_cmsg(msg, SOL_IPV6, IPV6_2292HOPOPTS, (ptr[1] + 1) << 3, ptr);
    }
    if (np->rxopt.bits.odstopts && opt->dst0) {
        u8 *ptr = nh + opt->dst0;
        put_cmsg(msg, SOL_IPV6, IPV6_2292DSTOPTS, (ptr[1] + 1) << 3, ptr);
    }
    if (np->rxopt.bits.osrcrt && opt->srcrt) {
        auto *rthdr = reinterpret_cast<struct ipv6_rt_hdr *>(nh + opt->srcrt);
        put_cmsg(msg, SOL_IPV6, IPV6_2292RTHDR, (rthdr->hdrlen + 1) << 3, rthdr);
    }
    if (np->rxopt.bits.odstopts && opt->dst1) {
        u8 *ptr = nh + opt->dst1;
        put_cmsg(msg, SOL_IPV6, IPV6_2292DSTOPTS, (ptr[1] + 1) << 3, ptr);
    }
    if (np->rxopt.bits.rxorigdstaddr) {
        struct sockaddr_in6 sin6;
        const u8 *ports = skb_transport_header(skb);
        if (ports + 4 <= skb_tail_pointer(skb) && ports >= skb->head) {
            memset(&sin6, 0, sizeof(sin6));
            sin6.sin6_family = AF_INET6;
            sin6.sin6_addr = ipv6_hdr(skb)->daddr;
            memcpy(&sin6.sin6_port, ports + 2, sizeof(sin6.sin6_port));
            sin6.sin6_scope_id = needs_scope(&sin6.sin6_addr) ? (u32)opt->iif : 0;
            put_cmsg(msg, SOL_IPV6, IPV6_ORIGDSTADDR, sizeof(sin6), &sin6);
        }
    }
}

void ip6_datagram_recv_ctl(struct sock *sk, struct msghdr *msg, struct sk_buff *skb)
{
    ip6_datagram_recv_common_ctl(sk, msg, skb);
    ip6_datagram_recv_specific_ctl(sk, msg, skb);
}

} // extern "C"

// ---- the error queue and the path-MTU notice

namespace {

// The path-MTU record rides in the control block of its buffer.
struct ip6_mtuinfo *mtuinfo_of(struct sk_buff *skb) { return reinterpret_cast<struct ip6_mtuinfo *>(skb->cb); }
static_assert(sizeof(struct ip6_mtuinfo) <= sizeof(((struct sk_buff *)nullptr)->cb));

// A 40-byte buffer holding only an IPv6 header with destination `daddr`.
struct sk_buff *header_only_skb(const struct in6_addr *daddr)
{
    struct sk_buff *skb = alloc_skb(sizeof(struct ipv6hdr), GFP_ATOMIC_CTX);
    if (!skb)
        return nullptr;
    skb_put(skb, sizeof(struct ipv6hdr));
    skb_reset_network_header(skb);
    struct ipv6hdr *iph = ipv6_hdr(skb);
    memset(iph, 0, sizeof(*iph));
    iph->daddr = *daddr;
    return skb;
}

} // namespace

extern "C" {

void ipv6_icmp_error(struct sock *sk, struct sk_buff *skb, int err, __be16 port, u32 info, u8 *payload)
{
    struct ipv6_pinfo *np = inet6_sk(sk);
    if (!np->recverr)
        return;
    skb = skb_clone(skb, GFP_ATOMIC_CTX);
    if (!skb)
        return;
    skb->protocol = htons(ETH_P_IPV6);

    const struct icmp6hdr *icmph = icmp6_hdr(skb);
    // The quoted IPv6 header follows the 8-byte ICMPv6 header; its
    // destination is the address the error is about.
    const u8 *addr = reinterpret_cast<const u8 *>(icmph) + 8 + 24;
    sock_set_exterr(skb, err, SO_EE_ORIGIN_ICMP6, icmph->icmp6_type, icmph->icmp6_code, info, addr, port);

    if (skb_pull(skb, (unsigned)(payload - skb->data)) != nullptr) {
        skb_reset_transport_header(skb);
        if (sock_queue_err_skb(sk, skb) == 0)
            return;
    }
    kfree_skb(skb);
}

void ipv6_local_error(struct sock *sk, int err, struct flowi6 *fl6, u32 info)
{
    struct ipv6_pinfo *np = inet6_sk(sk);
    if (!np->recverr)
        return;
    struct sk_buff *skb = header_only_skb(&fl6->daddr);
    if (!skb)
        return;
    skb->protocol = htons(ETH_P_IPV6);
    sock_set_exterr(skb, err, SO_EE_ORIGIN_LOCAL, 0, 0, info,
                reinterpret_cast<const u8 *>(&ipv6_hdr(skb)->daddr), fl6->fl6_dport);
    __skb_pull(skb, skb_tail_pointer(skb) - skb->data);
    skb_reset_transport_header(skb);
    if (sock_queue_err_skb(sk, skb))
        kfree_skb(skb);
}

void ipv6_local_rxpmtu(struct sock *sk, struct flowi6 *fl6, u32 mtu)
{
    struct ipv6_pinfo *np = inet6_sk(sk);
    if (!np->rxopt.bits.rxpmtu)
        return;
    struct sk_buff *skb = header_only_skb(&fl6->daddr);
    if (!skb)
        return;
    struct ip6_mtuinfo *mtu_info = mtuinfo_of(skb);
    memset(mtu_info, 0, sizeof(*mtu_info));
    mtu_info->ip6m_mtu = mtu;
    mtu_info->ip6m_addr.sin6_family = AF_INET6;
    mtu_info->ip6m_addr.sin6_scope_id = (u32)fl6->flowi6_oif;
    mtu_info->ip6m_addr.sin6_addr = fl6->daddr;
    __skb_pull(skb, skb_tail_pointer(skb) - skb->data);
    skb_reset_transport_header(skb);

    // A newer notice replaces one not read yet.
    skb = __atomic_exchange_n(&np->rxpmtu, skb, __ATOMIC_ACQ_REL);
    if (skb)
        kfree_skb(skb);
}

int ipv6_recv_error(struct sock *sk, struct msghdr *msg, int len, int *addr_len)
{
    struct ipv6_pinfo *np = inet6_sk(sk);
    struct {
        struct sock_extended_err ee;
        struct sockaddr_in6 offender;
    } errhdr;
    static_assert(sizeof(errhdr) == 44);

    struct sk_buff *skb = sock_dequeue_err(sk);
    if (!skb)
        return -EAGAIN;

    int copied = (int)skb->len;
    if (copied > len) {
        msg->msg_flags |= MSG_TRUNC;
        copied = len;
    }
    int err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, copied);
    if (err)
        goto out_free_skb;

    sock_recv_timestamp(msg, sk, skb);

    {
        struct sock_exterr_skb *serr = SKB_EXT_ERR(skb);
        const bool is_v6 = skb->protocol == htons(ETH_P_IPV6);
        auto *sin = static_cast<struct sockaddr_in6 *>(msg->msg_name);
        if (sin) {
            const u8 *nh = skb_network_header(skb);
            memset(sin, 0, sizeof(*sin));
            sin->sin6_family = AF_INET6;
            sin->sin6_port = serr->port;
            if (is_v6) {
                memcpy(&sin->sin6_addr, nh + serr->addr_offset, sizeof(sin->sin6_addr));
                if (np->sndflow)
                    sin->sin6_flowinfo = ip6_flowinfo(reinterpret_cast<const struct ipv6hdr *>(nh + serr->addr_offset - 24));
                if (needs_scope(&sin->sin6_addr))
                    sin->sin6_scope_id = (u32)IP6CB(skb)->iif;
            } else {
                __be32 a;
                memcpy(&a, nh + serr->addr_offset, sizeof(a));
                ipv6_addr_set_v4mapped(a, &sin->sin6_addr);
            }
            *addr_len = sizeof(*sin);
        }

        memcpy(&errhdr.ee, &serr->ee, sizeof(struct sock_extended_err));
        memset(&errhdr.offender, 0, sizeof(errhdr.offender));
        if (serr->ee.ee_origin != SO_EE_ORIGIN_LOCAL) {
            struct sockaddr_in6 *off = &errhdr.offender;
            off->sin6_family = AF_INET6;
            if (is_v6) {
                off->sin6_addr = ipv6_hdr(skb)->saddr;
                if (np->rxopt.all)
                    ip6_datagram_recv_common_ctl(sk, msg, skb);
                if (needs_scope(&off->sin6_addr))
                    off->sin6_scope_id = (u32)IP6CB(skb)->iif;
                if (np->rxopt.all)
                    ip6_datagram_recv_specific_ctl(sk, msg, skb);
            } else {
                ipv6_addr_set_v4mapped(ip_hdr(skb)->saddr, &off->sin6_addr);
                if (inet_sk(sk)->cmsg_flags)
                    ip_cmsg_recv(msg, skb);
            }
        } else {
            errhdr.offender.sin6_family = AF_UNSPEC;
        }
        put_cmsg(msg, SOL_IPV6, IPV6_RECVERR, sizeof(errhdr), &errhdr);
    }
    msg->msg_flags |= MSG_ERRQUEUE;
    err = copied;

out_free_skb:
    kfree_skb(skb);
    return err;
}

int ipv6_recv_rxpmtu(struct sock *sk, struct msghdr *msg, int len, int *addr_len)
{
    struct ipv6_pinfo *np = inet6_sk(sk);
    struct sk_buff *skb = __atomic_exchange_n(&np->rxpmtu, nullptr, __ATOMIC_ACQ_REL);
    if (!skb)
        return -EAGAIN;

    int copied = (int)skb->len;
    if (copied > len) {
        msg->msg_flags |= MSG_TRUNC;
        copied = len;
    }
    int err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, copied);
    if (!err) {
        sock_recv_timestamp(msg, sk, skb);
        struct ip6_mtuinfo mtu_info;
        memcpy(&mtu_info, mtuinfo_of(skb), sizeof(mtu_info));
        auto *sin = static_cast<struct sockaddr_in6 *>(msg->msg_name);
        if (sin) {
            memset(sin, 0, sizeof(*sin));
            sin->sin6_family = AF_INET6;
            sin->sin6_scope_id = mtu_info.ip6m_addr.sin6_scope_id;
            sin->sin6_addr = mtu_info.ip6m_addr.sin6_addr;
            *addr_len = sizeof(*sin);
        }
        put_cmsg(msg, SOL_IPV6, IPV6_PATHMTU, sizeof(mtu_info), &mtu_info);
        err = copied;
    }
    kfree_skb(skb);
    return err;
}

void ip6_dgram_sock_seq_show(struct seq_file *seq, struct sock *sp, __u16 srcp, __u16 destp, int bucket)
{
    const struct in6_addr *dest = sk_v6_daddr(sp);
    const struct in6_addr *src = sk_v6_rcv_saddr(sp);
    seq_printf(seq,
               "%5d: %08X%08X%08X%08X:%04X %08X%08X%08X%08X:%04X "
               "%02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %d\n",
               bucket, src->s6_addr32[0], src->s6_addr32[1], src->s6_addr32[2], src->s6_addr32[3], srcp,
               dest->s6_addr32[0], dest->s6_addr32[1], dest->s6_addr32[2], dest->s6_addr32[3], destp,
               sp->sk_state, sk_wmem_alloc_get(sp), sk_rmem_alloc_get(sp), 0, 0UL, 0,
               from_kuid_munged(current_user_ns(), sock_i_uid(sp)), 0, sock_i_ino(sp),
               atomic_read(&sp->sk_refcnt), sp, atomic_read(&sp->sk_drops));
}

} // extern "C"

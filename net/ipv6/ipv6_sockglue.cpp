// The IPv6 level (41) of setsockopt and getsockopt for every IPv6 socket:
// the flags and numbers of `ipv6_pinfo`, the structured options (sticky
// extension headers, the old-style packet options, packet info, group
// and anycast membership with source filters, the router alert, flow
// labels, the path MTU) and the conversion of a connected IPv4-mapped
// socket into a plain IPv4 one.
//
// Setting runs under the socket lock, except the multicast-routing
// options, which lock for themselves.  Getting reads the flags without
// the lock; route-based values are read under RCU.  The sticky options
// are published with an atomic exchange so that senders reading them
// under RCU see either the old or the new set.
#include <tovix/capability.h>
#include <tovix/errno.h>
#include <tovix/inet_common.h>
#include <tovix/inet_connection_sock.h>
#include <tovix/inet_sock.h>
#include <tovix/ip6_flowlabel.h>
#include <tovix/ip6_route.h>
#include <tovix/ipv6.h>
#include <tovix/ipv6_anycast.h>
#include <tovix/ipv6_exthdr.h>
#include <tovix/ipv6_sock.h>
#include <tovix/mld.h>
#include <tovix/mroute6.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/rcupdate.h>
#include <tovix/scm.h>
#include <tovix/rwlock.h>
#include <tovix/skbuff.h>
#include <tovix/slab.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <tovix/tcp.h>
#include <tovix/tcp_states.h>
#include <tovix/uaccess.h>
#include <tovix/udp.h>
#include <tovix/zarkle.h>
#include <tovix/xfrm.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/in6.h>
#include <uapi/tovix/ipv6.h>
#include <uapi/tovix/mroute6.h>
#include <uapi/tovix/socket.h>

// The router-alert chain and its lock live with IPv6 output, which reads
// the chain.


namespace {

constexpr int MRT6_LAST = 211; // the multicast-routing options are 200..211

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

void sk_dst_drop(struct sock *sk)
{
    sk->sk_tx_queue_mapping = -1;
    struct dst_entry *old = __atomic_exchange_n(&sk->sk_dst_cache, nullptr, __ATOMIC_ACQ_REL);
    if (old)
        dst_release(old);
}

void free_txoptions(struct sock *sk, struct ipv6_txoptions *opt)
{
    if (opt)
        sock_kfree_s(sk, opt, opt->tot_len);
}

bool is_udp_like(const struct sock *sk) { return sk->sk_protocol == IPPROTO_UDP || sk->sk_protocol == IPPROTO_UDPLITE; }

// The MTU of the socket's cached route, 0 without one.
u32 cached_route_mtu(struct sock *sk)
{
    u32 mtu = 0;
    rcu_read_lock();
    struct dst_entry *dst = __atomic_load_n(&sk->sk_dst_cache, __ATOMIC_ACQUIRE);
    if (dst)
        mtu = dst_mtu(dst);
    rcu_read_unlock();
    return mtu;
}

// ---- conversion to IPv4

int ipv6_addrform(struct sock *sk, int val)
{
    struct ipv6_pinfo *np = inet6_sk(sk);
    if (val != PF_INET)
        return -EINVAL;
    if (sk->sk_type == SOCK_RAW)
        return -ENOPROTOOPT;
    if (is_udp_like(sk)) {
        if (udp_sk(sk)->pending == AF_INET6)
            return -EBUSY;
    } else if (sk->sk_protocol != IPPROTO_TCP) {
        return -ENOPROTOOPT;
    }
    if (sk->sk_state != TCP_ESTABLISHED)
        return -ENOTCONN;
    if (ipv6_only_sock(sk) || !ipv6_addr_v4mapped(sk_v6_daddr(sk)))
        return -EADDRNOTAVAIL;

    fl6_free_socklist(sk);
    ipv6_sock_mc_close(sk);

    struct net *net = sock_net(sk);
    if (sk->sk_protocol == IPPROTO_TCP) {
        struct inet_connection_sock *icsk = inet_csk(sk);
        local_bh_disable();
        sock_prot_inuse_add(net, sk->sk_prot, -1);
        sock_prot_inuse_add(net, &tcp_prot, 1);
        local_bh_enable();
        sk->sk_prot = &tcp_prot;
        icsk->icsk_af_ops = &ipv4_specific;
        sk->sk_socket->ops = &inet_stream_ops;
        sk->sk_family = PF_INET;
        tcp_sync_mss(sk, icsk->icsk_pmtu_cookie);
    } else {
        struct proto *prot = sk->sk_protocol == IPPROTO_UDPLITE ? &udplite_prot : &udp_prot;
        local_bh_disable();
        sock_prot_inuse_add(net, sk->sk_prot, -1);
        sock_prot_inuse_add(net, prot, 1);
        local_bh_enable();
        sk->sk_prot = prot;
        sk->sk_socket->ops = &inet_dgram_ops;
        sk->sk_family = PF_INET;
    }

    free_txoptions(sk, __atomic_exchange_n(&np->opt, nullptr, __ATOMIC_ACQ_REL));
    struct sk_buff *pktopt = __atomic_exchange_n(&np->pktoptions, nullptr, __ATOMIC_ACQ_REL);
    if (pktopt)
        kfree_skb(pktopt);
    sk->sk_destruct = inet_sock_destruct;
    return 0;
}

// ---- sticky extension headers

int set_sticky_header(struct sock *sk, int optname, char __user *optval, unsigned int optlen)
{
    struct ipv6_pinfo *np = inet6_sk(sk);
    struct net *net = sock_net(sk);
    struct ipv6_opt_hdr *hdr = nullptr;

    if (optlen != 0) {
        if (!optval)
            return -EINVAL;
        if (optlen < 2 || optlen > 8 * 255 || (optlen & 7))
            return -EINVAL;
        hdr = reinterpret_cast<struct ipv6_opt_hdr *>(optval);
    }
    if (optname != IPV6_RTHDR && !ns_capable(net->user_ns, CAP_NET_RAW))
        return -EPERM;

    struct ipv6_txoptions *opt = ipv6_renew_options(sk, np->opt, optname, hdr, (int)optlen);
    if (IS_ERR(opt))
        return (int)PTR_ERR(opt);

    // Only a type-2 routing header with one segment may be sticky.
    if (optname == IPV6_RTHDR && opt && opt->srcrt) {
        const struct ipv6_rt_hdr *rthdr = opt->srcrt;
        if (rthdr->type != IPV6_SRCRT_TYPE_2 || rthdr->hdrlen != 2 || rthdr->segments_left != 1) {
            free_txoptions(sk, opt);
            return -EINVAL;
        }
    }
    free_txoptions(sk, ipv6_update_options(sk, opt));
    return 0;
}

int get_sticky_header(struct sock *sk, int optname, char __user *optval, int len, int __user *optlen)
{
    struct ipv6_pinfo *np = inet6_sk(sk);
    lock_sock(sk);
    const struct ipv6_txoptions *opt = np->opt;
    const struct ipv6_opt_hdr *hdr = nullptr;
    if (opt) {
        switch (optname) {
        case IPV6_HOPOPTS:
            hdr = opt->hopopt;
            break;
        case IPV6_RTHDRDSTOPTS:
            hdr = opt->dst0opt;
            break;
        case IPV6_RTHDR:
            hdr = reinterpret_cast<const struct ipv6_opt_hdr *>(opt->srcrt);
            break;
        case IPV6_DSTOPTS:
            hdr = opt->dst1opt;
            break;
        }
    }
    int n = 0;
    int err = 0;
    if (hdr) {
        n = (hdr->hdrlen + 1) * 8;
        if (n > len)
            n = len;
        if (n > 0 && copy_to_user(optval, hdr, (unsigned)n))
            err = -EFAULT;
    }
    release_sock(sk);
    if (err)
        return err;
    return put_user(n, optlen) ? -EFAULT : 0;
}

// ---- old-style packet options

int set_pktoptions(struct sock *sk, char __user *optval, unsigned int optlen)
{
    if (optlen == 0) {
        free_txoptions(sk, ipv6_update_options(sk, nullptr));
        return 0;
    }
    if (optlen > 65536)
        return -EINVAL;
    if (!optval)
        return -EINVAL;

    const int size = (int)(sizeof(struct ipv6_txoptions) + optlen);
    auto *opt = static_cast<struct ipv6_txoptions *>(sock_kmalloc(sk, size, GFP_KERNEL_CTX));
    if (!opt)
        return -ENOBUFS;
    memset(opt, 0, sizeof(*opt));
    opt->tot_len = size;
    if (copy_from_user(opt + 1, optval, optlen)) {
        sock_kfree_s(sk, opt, size);
        return -EFAULT;
    }

    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_controllen = optlen;
    msg.msg_control = opt + 1;

    struct flowi6 fl6;
    memset(&fl6, 0, sizeof(fl6));
    fl6.flowi6_oif = sk->sk_bound_dev_if;
    fl6.flowi6_mark = sk->sk_mark;

    int junk = 0;
    int err = ip6_datagram_send_ctl(sock_net(sk), sk, &msg, &fl6, opt, &junk, &junk, &junk);
    if (err) {
        sock_kfree_s(sk, opt, size);
        return err;
    }
    free_txoptions(sk, ipv6_update_options(sk, opt));
    return 0;
}

int get_pktoptions(struct sock *sk, char __user *optval, int len, int __user *optlen)
{
    struct ipv6_pinfo *np = inet6_sk(sk);
    if (sk->sk_type != SOCK_STREAM)
        return -ENOPROTOOPT;

    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_control = optval;
    msg.msg_controllen = (unsigned)len;

    // The area must be writable: the messages below are written without
    // a result of their own.
    if (len > 0) {
        const struct cmsghdr probe = {};
        if (copy_to_user(optval, &probe, ((unsigned)len < sizeof(probe) ? (unsigned)len : (unsigned)sizeof(probe))))
            return -EFAULT;
    }

    lock_sock(sk);
    struct sk_buff *skb = np->pktoptions;
    if (skb)
        skb_get(skb);
    release_sock(sk);

    if (skb) {
        ip6_datagram_recv_ctl(sk, &msg, skb);
        kfree_skb(skb);
    } else {
        struct in6_pktinfo src_info;
        if (np->mcast_oif) {
            src_info.ipi6_ifindex = np->mcast_oif;
            src_info.ipi6_addr = *sk_v6_daddr(sk);
        } else {
            src_info.ipi6_ifindex = np->sticky_pktinfo.ipi6_ifindex;
            src_info.ipi6_addr = np->sticky_pktinfo.ipi6_addr;
        }
        int hlim = np->mcast_hops;
        int tclass = (int)((ntohl(np->rcv_flowinfo) >> 20) & 0xff);
        __be32 flowinfo = np->rcv_flowinfo;
        if (np->rxopt.bits.rxinfo)
            put_cmsg(&msg, SOL_IPV6, IPV6_PKTINFO, sizeof(src_info), &src_info);
        if (np->rxopt.bits.rxhlim)
            put_cmsg(&msg, SOL_IPV6, IPV6_HOPLIMIT, sizeof(hlim), &hlim);
        if (np->rxopt.bits.rxtclass)
            put_cmsg(&msg, SOL_IPV6, IPV6_TCLASS, sizeof(tclass), &tclass);
        if (np->rxopt.bits.rxoinfo)
            put_cmsg(&msg, SOL_IPV6, IPV6_2292PKTINFO, sizeof(src_info), &src_info);
        if (np->rxopt.bits.rxohlim)
            put_cmsg(&msg, SOL_IPV6, IPV6_2292HOPLIMIT, sizeof(hlim), &hlim);
        if (np->rxopt.bits.rxflow)
            put_cmsg(&msg, SOL_IPV6, IPV6_FLOWINFO, sizeof(flowinfo), &flowinfo);
    }
    len -= (int)msg.msg_controllen;
    return put_user(len, optlen) ? -EFAULT : 0;
}

// ---- membership

int copy_group_req(struct group_req *greq, char __user *optval, unsigned int optlen)
{
    if (optlen < sizeof(*greq))
        return -EINVAL;
    if (copy_from_user(greq, optval, sizeof(*greq)))
        return -EFAULT;
    if (greq->gr_group.ss_family != AF_INET6)
        return -EADDRNOTAVAIL;
    return 0;
}

const struct in6_addr *ss_addr6(const struct sockaddr_storage *ss)
{
    return &reinterpret_cast<const struct sockaddr_in6 *>(ss)->sin6_addr;
}

int source_request(struct sock *sk, int optname, char __user *optval, unsigned int optlen)
{
    struct group_source_req greqs;
    if (optlen < sizeof(greqs))
        return -EINVAL;
    if (copy_from_user(&greqs, optval, sizeof(greqs)))
        return -EFAULT;
    if (greqs.gsr_group.ss_family != AF_INET6 || greqs.gsr_source.ss_family != AF_INET6)
        return -EADDRNOTAVAIL;

    int omode;
    int add;
    switch (optname) {
    case MCAST_BLOCK_SOURCE:
        omode = MCAST_EXCLUDE;
        add = 1;
        break;
    case MCAST_UNBLOCK_SOURCE:
        omode = MCAST_EXCLUDE;
        add = 0;
        break;
    case MCAST_JOIN_SOURCE_GROUP: {
        const int err =
            ipv6_sock_mc_join(sk, (int)greqs.gsr_interface, ss_addr6(&greqs.gsr_group));
        // An existing membership still gains the source.
        if (err && err != -EADDRINUSE)
            return err;
        omode = MCAST_INCLUDE;
        add = 1;
        break;
    }
    default: // MCAST_LEAVE_SOURCE_GROUP
        omode = MCAST_INCLUDE;
        add = 0;
        break;
    }
    return ip6_mc_source(add, omode, sk, &greqs);
}

int set_msfilter(struct sock *sk, char __user *optval, unsigned int optlen)
{
    if (optlen < GROUP_FILTER_SIZE(0))
        return -EINVAL;
    if (optlen > (unsigned)sysctl_optmem_max)
        return -ENOBUFS;
    auto *gsf = static_cast<struct group_filter *>(kmalloc(optlen, GFP_KERNEL_CTX));
    if (!gsf)
        return -ENOBUFS;
    int err = 0;
    if (copy_from_user(gsf, optval, optlen))
        err = -EFAULT;
    else if (gsf->gf_numsrc >= 0x1ffffffU || gsf->gf_numsrc > (unsigned)sysctl_mld_max_msf)
        err = -ENOBUFS;
    else if (GROUP_FILTER_SIZE(gsf->gf_numsrc) > optlen)
        err = -EINVAL;
    else
        err = ip6_mc_msfilter(sk, gsf);
    kfree(gsf);
    return err;
}

// ---- source preferences

int set_srcprefs(struct ipv6_pinfo *np, unsigned int val)
{
    unsigned int pref = 0;
    unsigned int keep = ~0U;

    switch (val & (IPV6_PREFER_SRC_PUBLIC | IPV6_PREFER_SRC_TMP | IPV6_PREFER_SRC_PUBTMP_DEFAULT)) {
    case IPV6_PREFER_SRC_PUBLIC:
        pref |= IPV6_PREFER_SRC_PUBLIC;
        keep &= ~(unsigned)(IPV6_PREFER_SRC_PUBLIC | IPV6_PREFER_SRC_TMP);
        break;
    case IPV6_PREFER_SRC_TMP:
        pref |= IPV6_PREFER_SRC_TMP;
        keep &= ~(unsigned)(IPV6_PREFER_SRC_PUBLIC | IPV6_PREFER_SRC_TMP);
        break;
    case IPV6_PREFER_SRC_PUBTMP_DEFAULT:
        keep &= ~(unsigned)(IPV6_PREFER_SRC_PUBLIC | IPV6_PREFER_SRC_TMP);
        break;
    case 0:
        break;
    default:
        return -EINVAL;
    }
    switch (val & (IPV6_PREFER_SRC_HOME | IPV6_PREFER_SRC_COA)) {
    case IPV6_PREFER_SRC_HOME:
        keep &= ~(unsigned)IPV6_PREFER_SRC_COA;
        break;
    case IPV6_PREFER_SRC_COA:
        pref |= IPV6_PREFER_SRC_COA;
        break;
    case 0:
        break;
    default:
        return -EINVAL;
    }
    switch (val & (IPV6_PREFER_SRC_CGA | IPV6_PREFER_SRC_NONCGA)) {
    case IPV6_PREFER_SRC_CGA:
    case IPV6_PREFER_SRC_NONCGA:
    case 0:
        break;
    default:
        return -EINVAL;
    }
    np->srcprefs = (np->srcprefs & keep) | pref;
    return 0;
}

int get_srcprefs(const struct ipv6_pinfo *np)
{
    int val = 0;
    if (np->srcprefs & IPV6_PREFER_SRC_TMP)
        val |= IPV6_PREFER_SRC_TMP;
    else if (np->srcprefs & IPV6_PREFER_SRC_PUBLIC)
        val |= IPV6_PREFER_SRC_PUBLIC;
    else
        val |= IPV6_PREFER_SRC_PUBTMP_DEFAULT;
    if (np->srcprefs & IPV6_PREFER_SRC_COA)
        val |= IPV6_PREFER_SRC_COA;
    else
        val |= IPV6_PREFER_SRC_HOME;
    return val;
}

// The options whose value is a plain integer (shorter than 4 bytes:
// EINVAL).
bool is_int_option(int optname)
{
    switch (optname) {
    case IPV6_ADDRFORM:
    case IPV6_2292PKTINFO:
    case IPV6_2292HOPOPTS:
    case IPV6_2292DSTOPTS:
    case IPV6_2292RTHDR:
    case IPV6_2292HOPLIMIT:
    case IPV6_FLOWINFO:
    case IPV6_UNICAST_HOPS:
    case IPV6_MULTICAST_IF:
    case IPV6_MULTICAST_HOPS:
    case IPV6_MULTICAST_LOOP:
    case IPV6_ROUTER_ALERT:
    case IPV6_MTU_DISCOVER:
    case IPV6_MTU:
    case IPV6_RECVERR:
    case IPV6_V6ONLY:
    case IPV6_FLOWINFO_SEND:
    case IPV6_RECVPKTINFO:
    case IPV6_RECVHOPLIMIT:
    case IPV6_RECVHOPOPTS:
    case IPV6_RECVRTHDR:
    case IPV6_RECVDSTOPTS:
    case IPV6_RECVPATHMTU:
    case IPV6_RECVTCLASS:
    case IPV6_TCLASS:
    case IPV6_ADDR_PREFERENCES:
    case IPV6_MINHOPCOUNT:
    case IPV6_RECVORIGDSTADDR:
    case IPV6_TRANSPARENT:
        return true;
    default:
        return false;
    }
}

// The `rxopt` bit an on/off receive option sets, 0 for other options.
u16 rxopt_bit_of(int optname)
{
    switch (optname) {
    case IPV6_2292RTHDR:
        return 1u << 1;
    case IPV6_RECVRTHDR:
        return 1u << 0;
    case IPV6_RECVPKTINFO:
        return 1u << 2;
    case IPV6_2292PKTINFO:
        return 1u << 3;
    case IPV6_RECVHOPLIMIT:
        return 1u << 4;
    case IPV6_2292HOPLIMIT:
        return 1u << 5;
    case IPV6_RECVHOPOPTS:
        return 1u << 6;
    case IPV6_2292HOPOPTS:
        return 1u << 7;
    case IPV6_RECVDSTOPTS:
        return 1u << 8;
    case IPV6_2292DSTOPTS:
        return 1u << 9;
    case IPV6_FLOWINFO:
        return 1u << 10;
    case IPV6_RECVTCLASS:
        return 1u << 11;
    case IPV6_RECVPATHMTU:
        return 1u << 12;
    case IPV6_RECVORIGDSTADDR:
        return 1u << 13;
    default:
        return 0;
    }
}

int do_ipv6_setsockopt(struct sock *sk, int optname, char __user *optval, unsigned int optlen)
{
    struct ipv6_pinfo *np = inet6_sk(sk);
    struct net *net = sock_net(sk);
    int val = 0;

    if (optval && optlen >= sizeof(int)) {
        if (get_user(val, reinterpret_cast<int __user *>(optval)))
            return -EFAULT;
    }
    const bool valbool = val != 0;

    if (optname >= MRT6_BASE && optname <= MRT6_LAST)
        return ip6_mroute_setsockopt(sk, optname, optval, optlen);

    // The transparent option asks for a capability before it looks at the
    // value's length.
    if (optname == IPV6_TRANSPARENT && valbool && !ns_capable(net->user_ns, CAP_NET_ADMIN) &&
        !ns_capable(net->user_ns, CAP_NET_RAW))
        return -EPERM;
    if (is_int_option(optname) && optlen < sizeof(int))
        return -EINVAL;

    lock_sock(sk);
    int err = -ENOPROTOOPT;

    const u16 rxbit = rxopt_bit_of(optname);
    if (rxbit) {
        if (valbool)
            np->rxopt.all = (u16)(np->rxopt.all | rxbit);
        else
            np->rxopt.all = (u16)(np->rxopt.all & ~rxbit);
        release_sock(sk);
        return 0;
    }

    switch (optname) {
    case IPV6_ADDRFORM:
        err = ipv6_addrform(sk, val);
        break;
    case IPV6_2292PKTOPTIONS:
        err = set_pktoptions(sk, optval, optlen);
        break;
    case IPV6_UNICAST_HOPS:
        if (val > 255 || val < -1)
            goto e_inval;
        np->hop_limit = (s16)val;
        err = 0;
        break;
    case IPV6_MULTICAST_IF:
        if (sk->sk_type == SOCK_STREAM)
            break;
        if (val) {
            if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != val)
                goto e_inval;
            rcu_read_lock();
            struct net_device *dev = dev_get_by_index_rcu(net, val);
            rcu_read_unlock();
            if (!dev) {
                err = -ENODEV;
                break;
            }
        }
        np->mcast_oif = val;
        err = 0;
        break;
    case IPV6_MULTICAST_HOPS:
        if (sk->sk_type == SOCK_STREAM)
            break;
        if (val > 255 || val < -1)
            goto e_inval;
        np->mcast_hops = (s16)(val == -1 ? 1 : val);
        err = 0;
        break;
    case IPV6_MULTICAST_LOOP:
        if (val != valbool)
            goto e_inval;
        np->mc_loop = valbool;
        err = 0;
        break;
    case IPV6_ADD_MEMBERSHIP:
    case IPV6_DROP_MEMBERSHIP: {
        struct ipv6_mreq mreq;
        if (optlen < sizeof(mreq))
            goto e_inval;
        err = -EPROTO;
        if (inet_sk(sk)->is_icsk)
            break;
        err = -EFAULT;
        if (copy_from_user(&mreq, optval, sizeof(mreq)))
            break;
        if (optname == IPV6_ADD_MEMBERSHIP)
            err = ipv6_sock_mc_join(sk, mreq.ipv6mr_ifindex, &mreq.ipv6mr_multiaddr);
        else
            err = ipv6_sock_mc_drop(sk, mreq.ipv6mr_ifindex, &mreq.ipv6mr_multiaddr);
        break;
    }
    case IPV6_ROUTER_ALERT:
        err = ip6_ra_control(sk, val);
        break;
    case IPV6_MTU_DISCOVER:
        if ((unsigned)val > (unsigned)IPV6_PMTUDISC_OMIT)
            goto e_inval;
        np->pmtudisc = (u16)val;
        err = 0;
        break;
    case IPV6_MTU:
        if (val && val < IPV6_MIN_MTU)
            goto e_inval;
        np->frag_size = (u32)val;
        err = 0;
        break;
    case IPV6_RECVERR:
        np->recverr = valbool;
        if (!val)
            skb_queue_purge(&sk->sk_error_queue);
        err = 0;
        break;
    case IPV6_V6ONLY:
        if (inet_sk(sk)->inet_num)
            goto e_inval;
        np->ipv6only = valbool;
        err = 0;
        break;
    case IPV6_JOIN_ANYCAST:
    case IPV6_LEAVE_ANYCAST: {
        struct ipv6_mreq mreq;
        if (optlen < sizeof(mreq))
            goto e_inval;
        err = -EFAULT;
        if (copy_from_user(&mreq, optval, sizeof(mreq)))
            break;
        if (optname == IPV6_JOIN_ANYCAST)
            err = ipv6_sock_ac_join(sk, mreq.ipv6mr_ifindex, &mreq.ipv6mr_multiaddr);
        else
            err = ipv6_sock_ac_drop(sk, mreq.ipv6mr_ifindex, &mreq.ipv6mr_multiaddr);
        break;
    }
    case IPV6_FLOWLABEL_MGR:
        err = ipv6_flowlabel_opt(sk, optval, (int)optlen);
        break;
    case IPV6_FLOWINFO_SEND:
        np->sndflow = valbool;
        err = 0;
        break;
    case IPV6_IPSEC_POLICY:
    case IPV6_XFRM_POLICY:
        err = -EPERM;
        if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
            break;
        err = xfrm_user_policy(sk, optname, reinterpret_cast<u8 __user *>(optval), (int)optlen);
        break;
    case MCAST_JOIN_GROUP:
    case MCAST_LEAVE_GROUP: {
        struct group_req greq;
        err = copy_group_req(&greq, optval, optlen);
        if (err)
            break;
        if (optname == MCAST_JOIN_GROUP)
            err = ipv6_sock_mc_join(sk, (int)greq.gr_interface, ss_addr6(&greq.gr_group));
        else
            err = ipv6_sock_mc_drop(sk, (int)greq.gr_interface, ss_addr6(&greq.gr_group));
        break;
    }
    case MCAST_BLOCK_SOURCE:
    case MCAST_UNBLOCK_SOURCE:
    case MCAST_JOIN_SOURCE_GROUP:
    case MCAST_LEAVE_SOURCE_GROUP:
        err = source_request(sk, optname, optval, optlen);
        break;
    case MCAST_MSFILTER:
        err = set_msfilter(sk, optval, optlen);
        break;
    case IPV6_PKTINFO: {
        struct in6_pktinfo pkt;
        if (optlen == 0 || optlen < sizeof(pkt) || !optval)
            goto e_inval;
        err = -EFAULT;
        if (copy_from_user(&pkt, optval, sizeof(pkt)))
            break;
        if (sk->sk_bound_dev_if && pkt.ipi6_ifindex != sk->sk_bound_dev_if)
            goto e_inval;
        np->sticky_pktinfo.ipi6_ifindex = pkt.ipi6_ifindex;
        np->sticky_pktinfo.ipi6_addr = pkt.ipi6_addr;
        err = 0;
        break;
    }
    case IPV6_HOPOPTS:
    case IPV6_RTHDRDSTOPTS:
    case IPV6_RTHDR:
    case IPV6_DSTOPTS:
        err = set_sticky_header(sk, optname, optval, optlen);
        break;
    case IPV6_DONTFRAG:
        np->dontfrag = valbool;
        err = 0;
        break;
    case IPV6_TCLASS:
        if (val < -1 || val > 0xff)
            goto e_inval;
        np->tclass = (u8)(val == -1 ? 0 : val);
        err = 0;
        break;
    case IPV6_ADDR_PREFERENCES:
        err = set_srcprefs(np, (unsigned)val);
        break;
    case IPV6_MINHOPCOUNT:
        if (val < 0 || val > 255)
            goto e_inval;
        np->min_hopcount = (u8)val;
        err = 0;
        break;
    case IPV6_TRANSPARENT:
        inet_sk(sk)->transparent = valbool;
        err = 0;
        break;
    case IPV6_UNICAST_IF: {
        if (optlen != sizeof(int))
            goto e_inval;
        const int ifindex = (int)ntohl((u32)val);
        if (ifindex == 0) {
            np->ucast_oif = 0;
            err = 0;
            break;
        }
        rcu_read_lock();
        struct net_device *dev = dev_get_by_index_rcu(net, ifindex);
        rcu_read_unlock();
        err = -EADDRNOTAVAIL;
        if (!dev)
            break;
        if (sk->sk_bound_dev_if)
            goto e_inval;
        np->ucast_oif = ifindex;
        err = 0;
        break;
    }
    }
    release_sock(sk);
    return err;

e_inval:
    release_sock(sk);
    return -EINVAL;
}

// The hop limit to report for a negative setting: the cached route's,
// else the namespace's default.
int resolved_hop_limit(struct sock *sk, int val)
{
    if (val >= 0)
        return val;
    struct dst_entry *dst = sk_dst_ref(sk);
    if (dst) {
        val = ip6_dst_hoplimit(dst);
        dst_release(dst);
    }
    if (val < 0)
        val = sock_net(sk)->ipv6.devconf_all->hop_limit;
    return val;
}

int do_ipv6_getsockopt(struct sock *sk, int optname, char __user *optval, int __user *optlen)
{
    struct ipv6_pinfo *np = inet6_sk(sk);
    int len;
    int val;

    if (optname >= MRT6_BASE && optname <= MRT6_LAST)
        return ip6_mroute_getsockopt(sk, optname, optval, optlen);
    if (get_user(len, optlen))
        return -EFAULT;

    const u16 rxbit = rxopt_bit_of(optname);
    if (rxbit) {
        val = (np->rxopt.all & rxbit) != 0;
    } else {
        switch (optname) {
        case IPV6_ADDRFORM:
            if (sk->sk_protocol != IPPROTO_UDP && sk->sk_protocol != IPPROTO_UDPLITE &&
                sk->sk_protocol != IPPROTO_TCP)
                return -ENOPROTOOPT;
            if (sk->sk_state != TCP_ESTABLISHED)
                return -ENOTCONN;
            val = sk->sk_family;
            break;
        case IPV6_2292PKTOPTIONS:
            return get_pktoptions(sk, optval, len, optlen);
        case MCAST_MSFILTER: {
            struct group_filter gsf;
            if (len < (int)GROUP_FILTER_SIZE(0))
                return -EINVAL;
            if (copy_from_user(&gsf, optval, GROUP_FILTER_SIZE(0)))
                return -EFAULT;
            if (gsf.gf_group.ss_family != AF_INET6)
                return -EADDRNOTAVAIL;
            lock_sock(sk);
            const int err = ip6_mc_msfget(sk, &gsf, reinterpret_cast<struct group_filter *>(optval), optlen);
            release_sock(sk);
            return err;
        }
        case IPV6_HOPOPTS:
        case IPV6_RTHDRDSTOPTS:
        case IPV6_RTHDR:
        case IPV6_DSTOPTS:
            return get_sticky_header(sk, optname, optval, len, optlen);
        case IPV6_FLOWLABEL_MGR: {
            struct in6_flowlabel_req freq;
            if (len < (int)sizeof(freq))
                return -EINVAL;
            if (copy_from_user(&freq, optval, sizeof(freq)))
                return -EFAULT;
            if (freq.flr_action != IPV6_FL_A_GET)
                return -EINVAL;
            const int flags = freq.flr_flags;
            memset(&freq, 0, sizeof(freq));
            const int err = ipv6_flowlabel_opt_get(sk, &freq, flags);
            if (err < 0)
                return err;
            len = sizeof(freq);
            if (put_user(len, optlen) || copy_to_user(optval, &freq, sizeof(freq)))
                return -EFAULT;
            return 0;
        }
        case IPV6_PATHMTU: {
            struct ip6_mtuinfo mtuinfo;
            if (len < (int)sizeof(mtuinfo))
                return -EINVAL;
            memset(&mtuinfo, 0, sizeof(mtuinfo));
            mtuinfo.ip6m_mtu = cached_route_mtu(sk);
            if (!mtuinfo.ip6m_mtu)
                return -ENOTCONN;
            len = sizeof(mtuinfo);
            if (put_user(len, optlen) || copy_to_user(optval, &mtuinfo, sizeof(mtuinfo)))
                return -EFAULT;
            return 0;
        }
        case IPV6_UNICAST_HOPS:
            val = resolved_hop_limit(sk, np->hop_limit);
            break;
        case IPV6_MULTICAST_HOPS:
            val = resolved_hop_limit(sk, np->mcast_hops);
            break;
        case IPV6_MULTICAST_IF:
            val = np->mcast_oif;
            break;
        case IPV6_MULTICAST_LOOP:
            val = np->mc_loop;
            break;
        case IPV6_MTU_DISCOVER:
            val = np->pmtudisc;
            break;
        case IPV6_MTU:
            val = (int)cached_route_mtu(sk);
            if (!val)
                return -ENOTCONN;
            break;
        case IPV6_RECVERR:
            val = np->recverr;
            break;
        case IPV6_V6ONLY:
            val = np->ipv6only;
            break;
        case IPV6_FLOWINFO_SEND:
            val = np->sndflow;
            break;
        case IPV6_DONTFRAG:
            val = np->dontfrag;
            break;
        case IPV6_TCLASS:
            val = np->tclass;
            break;
        case IPV6_ADDR_PREFERENCES:
            val = get_srcprefs(np);
            break;
        case IPV6_MINHOPCOUNT:
            val = np->min_hopcount;
            break;
        case IPV6_TRANSPARENT:
            val = inet_sk(sk)->transparent;
            break;
        case IPV6_UNICAST_IF:
            val = (int)htonl((u32)np->ucast_oif);
            break;
        default:
            return -ENOPROTOOPT;
        }
    }
    // A negative length counts as a full integer.
    if (len < 0 || len > (int)sizeof(int))
        len = sizeof(int);
    if (put_user(len, optlen))
        return -EFAULT;
    if (copy_to_user(optval, &val, (unsigned)len))
        return -EFAULT;
    return 0;
}

} // namespace

extern "C" {

struct ipv6_txoptions *ipv6_update_options(struct sock *sk, struct ipv6_txoptions *opt)
{
    struct ipv6_pinfo *np = inet6_sk(sk);
    struct inet_sock *inet = inet_sk(sk);
    if (inet->is_icsk) {
        if (opt && !((1 << sk->sk_state) & (TCPF_LISTEN | TCPF_CLOSE)) && inet->inet_daddr != htonl(0x7f000006)) {
            struct inet_connection_sock *icsk = inet_csk(sk);
            icsk->icsk_ext_hdr_len = (u16)(opt->opt_flen + opt->opt_nflen);
            icsk->icsk_sync_mss(sk, icsk->icsk_pmtu_cookie);
        }
        opt = __atomic_exchange_n(&np->opt, opt, __ATOMIC_ACQ_REL);
    } else {
        spin_lock(&sk->sk_dst_lock);
        opt = __atomic_exchange_n(&np->opt, opt, __ATOMIC_ACQ_REL);
        spin_unlock(&sk->sk_dst_lock);
    }
    sk_dst_drop(sk);
    return opt;
}

int ip6_ra_control(struct sock *sk, int sel)
{
    if (sk->sk_type != SOCK_RAW || inet_sk(sk)->inet_num != IPPROTO_RAW)
        return -ENOPROTOOPT;

    struct ip6_ra_chain *new_ra = nullptr;
    if (sel >= 0)
        new_ra = static_cast<struct ip6_ra_chain *>(kmalloc(sizeof(*new_ra), GFP_KERNEL_CTX));

    write_lock_bh(&ip6_ra_lock);
    struct ip6_ra_chain **rap = &ip6_ra_chain;
    for (struct ip6_ra_chain *ra; (ra = *rap) != nullptr; rap = &ra->next) {
        if (ra->sk != sk)
            continue;
        if (sel >= 0) {
            write_unlock_bh(&ip6_ra_lock);
            kfree(new_ra);
            return -EADDRINUSE;
        }
        *rap = ra->next;
        write_unlock_bh(&ip6_ra_lock);
        sock_put(sk);
        kfree(ra);
        return 0;
    }
    if (!new_ra) {
        write_unlock_bh(&ip6_ra_lock);
        return -ENOBUFS;
    }
    new_ra->sk = sk;
    new_ra->sel = sel;
    new_ra->destructor = nullptr;
    new_ra->next = nullptr;
    *rap = new_ra;
    sock_hold(sk);
    write_unlock_bh(&ip6_ra_lock);
    return 0;
}

int ipv6_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen)
{
    if (level == SOL_IP && sk->sk_type != SOCK_RAW)
        return udp_prot.setsockopt(sk, level, optname, optval, optlen);
    if (level != SOL_IPV6)
        return -ENOPROTOOPT;
    int err = do_ipv6_setsockopt(sk, optname, optval, optlen);
    // Options this level does not know may belong to a filter module's
    // range; the IPsec policies are never theirs.
    if (err == -ENOPROTOOPT && optname != IPV6_IPSEC_POLICY && optname != IPV6_XFRM_POLICY) {
        lock_sock(sk);
        err = zk_setsockopt(sk, PF_INET6, optname, optval, optlen);
        release_sock(sk);
    }
    return err;
}

int ipv6_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen)
{
    if (level == SOL_IP && sk->sk_type != SOCK_RAW)
        return udp_prot.getsockopt(sk, level, optname, optval, optlen);
    if (level != SOL_IPV6)
        return -ENOPROTOOPT;
    int err = do_ipv6_getsockopt(sk, optname, optval, optlen);
    if (err == -ENOPROTOOPT && optname != IPV6_2292PKTOPTIONS) {
        int len;
        if (get_user(len, optlen))
            return -EFAULT;
        lock_sock(sk);
        err = zk_getsockopt(sk, PF_INET6, optname, optval, &len);
        release_sock(sk);
        if (err >= 0 && put_user(len, optlen))
            return -EFAULT;
    }
    return err;
}

} // extern "C"

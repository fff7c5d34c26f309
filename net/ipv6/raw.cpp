// Raw IPv6 sockets: the table of raw sockets by next-header value, the
// delivery of received packets and ICMPv6 errors to them, and the send
// path of kernel raw sockets over the corked-datagram engine.
//
// Input offers every local packet, from its upper-layer header on, to
// each matching raw socket before the protocol handler sees it; the
// packet stays with the caller and sockets get clones.  The table is read
// in softirq context under its read lock.  Programs cannot open raw IPv6
// sockets yet, so the socket calls only a program would make (bind,
// receive, options, ioctl, connect) follow the IPv6 datagram rules.
// Operation tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <climits>

#include <tovix/errno.h>
#include <tovix/icmpv6.h>
#include <tovix/mld.h>
#include <tovix/inet_common.h>
#include <tovix/inet_sock.h>
#include <tovix/ip.h>
#include <tovix/ip6_flowlabel.h>
#include <uapi/tovix/ipv6_route.h>
#include <tovix/ip6_route.h>
#include <tovix/ipv6_exthdr.h> // before ipv6.h: its option constants
#include <tovix/ipv6.h>
#include <tovix/ipv6_frag.h>
#include <tovix/ipv6_sock.h>
#include <tovix/mroute6.h>
#include <tovix/net.h>
#include <tovix/net_namespace.h>
#include <tovix/addrconf.h>
#include <tovix/ipv6_wire.h>
#include <tovix/netdevice.h>
#include <tovix/proc_fs.h>
#include <tovix/seq_file.h>
#include <tovix/rawv6.h>
#include <tovix/rcupdate.h>
#include <tovix/security.h>
#include <tovix/skbuff.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <tovix/tcp_states.h>
#include <tovix/uaccess.h>
#include <tovix/udp.h>
#include <tovix/uio.h>
#include <tovix/zarkle.h>
#include <tovix/xfrm.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/in6.h>
#include <uapi/tovix/socket.h>
#include <uapi/tovix/sockios.h>

extern "C" {
struct raw_hashinfo raw_v6_hashinfo = {
    .lock = __RW_LOCK_UNLOCKED(raw_v6_hashinfo.lock),
    .ht = {},
};
}

namespace {

rawv6_mh_filter_t *mh_filter;

inline struct sock *sk_of(struct hlist_node *n) { return n ? container_of(n, struct sock, sk_node) : nullptr; }
inline struct sock *sk_next(const struct sock *sk) { return sk_of(sk->sk_node.next); }
inline struct sock *sk_head(const struct hlist_head *h) { return sk_of(h->first); }

inline const struct in6_addr *sk_daddr6(const struct sock *sk)
{
    return reinterpret_cast<const struct in6_addr *>(sk->__sk_common.skc_v6_daddr);
}
inline const struct in6_addr *sk_rcv_saddr6(const struct sock *sk)
{
    return reinterpret_cast<const struct in6_addr *>(sk->__sk_common.skc_v6_rcv_saddr);
}

// A device queue's "congested" answer: the packet was taken.
constexpr int XMIT_CONGESTED = 0x02;

// A zero UDP checksum means "none": a computed zero goes out as all ones.
constexpr __sum16 CSUM_MANGLED_0 = 0xffff;

inline __sum16 checksum_complete(struct sk_buff *skb)
{
    return skb_csum_unnecessary(skb) ? 0 : __skb_checksum_complete(skb);
}

// From `sk` on: the first socket of `net` taking next header `num` from
// `rmt_addr` to `loc_addr` on interface `dif`.
struct sock *__raw_v6_lookup(struct net *net, struct sock *sk, unsigned short num, const struct in6_addr *loc_addr,
                             const struct in6_addr *rmt_addr, int dif)
{
    for (; sk; sk = sk_next(sk)) {
        if (inet_sk(sk)->inet_num != num || !net_eq(sock_net(sk), net))
            continue;
        if (!ipv6_addr_any(sk_daddr6(sk)) && !ipv6_addr_equal(sk_daddr6(sk), rmt_addr))
            continue;
        if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != dif)
            continue;
        if (!ipv6_addr_any(sk_rcv_saddr6(sk))) {
            if (ipv6_addr_equal(sk_rcv_saddr6(sk), loc_addr))
                return sk;
            // A group's packet, when the socket's membership admits its source.
            if (ipv6_addr_is_multicast(loc_addr) && inet6_mc_check(sk, loc_addr, rmt_addr))
                return sk;
            continue;
        }
        return sk;
    }
    return nullptr;
}

// Whether the socket's type filter blocks this ICMPv6 message (an
// unreadable header blocks it too).
bool icmpv6_filter(const struct sock *sk, const struct sk_buff *skb)
{
    u8 _hdr[4];
    const u8 *hdr = static_cast<const u8 *>(skb_header_pointer(skb, skb_transport_offset(skb), sizeof(_hdr), _hdr));
    if (!hdr)
        return true;
    const unsigned int type = hdr[0];
    return (raw6_sk(sk)->filter.data[type >> 5] >> (type & 31)) & 1;
}

// 0 to deliver to this socket, positive to skip it, negative to stop.
int raw6_filter(struct sock *sk, struct sk_buff *skb, int nexthdr)
{
    switch (nexthdr) {
    case IPPROTO_ICMPV6:
        return icmpv6_filter(sk, skb) ? 1 : 0;
    case IPPROTO_MH: {
        rawv6_mh_filter_t *filter = rcu_dereference(mh_filter);
        return filter ? filter(sk, skb) : 0;
    }
    default:
        return 0;
    }
}

void rawv6_err(struct sock *sk, struct sk_buff *skb, u8 type, u8 code, int inner_offset, __be32 info)
{
    struct ipv6_pinfo *np = inet6_sk(sk);
    // Only sockets that asked for errors or are connected hear of them.
    if (!np->recverr && sk->sk_state != TCP_ESTABLISHED)
        return;
    int err;
    int harderr = icmpv6_err_convert(type, code, &err);
    if (type == ICMPV6_PKT_TOOBIG) {
        ip6_sk_update_pmtu(skb, sk, info);
        harderr = np->pmtudisc == IPV6_PMTUDISC_DO;
    }
    if (type == ICMPV6_NDISC_REDIRECT) {
        ip6_sk_redirect(skb, sk);
        return;
    }
    if (np->recverr) {
        // A header-included socket sees the whole quoted packet.
        u8 *payload = inet_sk(sk)->hdrincl ? skb->data : skb->data + inner_offset;
        ipv6_icmp_error(sk, skb, err, 0, ntohl(info), payload);
    }
    if (np->recverr || harderr) {
        sk->sk_err = err;
        sk->sk_error_report(sk);
    }
}

// ---- sending

// The ICMPv6 type and code (or the Mobility Header type) of the user's
// data, for the flow that routing, policy and rate limits see.
int rawv6_probe_proto_opt(struct flowi6 *fl6, struct msghdr *msg)
{
    const int want = fl6->flowi6_proto == IPPROTO_ICMPV6 ? 2 : fl6->flowi6_proto == IPPROTO_MH ? 3 : 0;
    u8 bytes[3] = {};
    int have = 0;
    for (size_t i = 0; i < msg->msg_iovlen && have < want; i++) {
        const struct iovec *iov = &msg->msg_iov[i];
        const u8 __user *base = static_cast<const u8 __user *>(iov->iov_base);
        for (size_t j = 0; j < iov->iov_len && have < want; j++)
            if (get_user(bytes[have++], base + j))
                return -EFAULT;
    }
    if (fl6->flowi6_proto == IPPROTO_ICMPV6) {
        fl6->fl6_icmp_type = bytes[0];
        fl6->fl6_icmp_code = bytes[1];
    } else if (fl6->flowi6_proto == IPPROTO_MH) {
        fl6->fl6_mh_type = bytes[2];
    }
    return 0;
}

// Sends the corked datagram, writing the checksum first when the kernel
// owns it.
int rawv6_push_pending_frames(struct sock *sk, struct flowi6 *fl6, struct raw6_sock *rp)
{
    if (!rp->checksum)
        return ip6_push_pending_frames(sk);

    struct sk_buff *skb = skb_peek(&sk->sk_write_queue);
    if (!skb)
        return 0;
    int offset = (int)rp->offset;
    const int total_len = (int)inet_sk(sk)->cork.base.length;
    if (offset >= total_len - 1) {
        ip6_flush_pending_frames(sk);
        return -EINVAL;
    }

    // The running sums of every fragment, and the fragment whose
    // transport data holds the checksum field.
    __wsum tmp_csum = 0;
    struct sk_buff *csum_skb = nullptr;
    skb_queue_walk(&sk->sk_write_queue, skb)
    {
        tmp_csum = csum_add(tmp_csum, skb->csum);
        if (csum_skb)
            continue;
        const int len = (int)skb->len - (int)skb_transport_offset(skb);
        if (offset >= len) {
            offset -= len;
            continue;
        }
        csum_skb = skb;
    }
    if (!csum_skb) {
        ip6_flush_pending_frames(sk);
        return -EINVAL;
    }
    offset += (int)skb_transport_offset(csum_skb);

    __sum16 csum = 0;
    if (skb_copy_bits(csum_skb, offset, &csum, 2) == 0 && csum)
        tmp_csum = csum_sub(tmp_csum, csum_unfold(csum));
    csum = csum_ipv6_magic(&fl6->saddr, &fl6->daddr, (u32)total_len, fl6->flowi6_proto, tmp_csum);
    if (csum == 0 && fl6->flowi6_proto == IPPROTO_UDP)
        csum = CSUM_MANGLED_0;
    skb_store_bits(csum_skb, offset, &csum, 2);
    return ip6_push_pending_frames(sk);
}


// A packet whose IPv6 header the user wrote: sent as given, no checksum.
int rawv6_send_hdrinc(struct sock *sk, void *from, size_t length, struct flowi6 *fl6, struct dst_entry **dstp,
                      unsigned int flags)
{
    struct net *net = sock_net(sk);
    struct dst_entry *dst = *dstp;
    struct net_device *dev = dst->dev;
    struct inet6_dev *idev = ip6_dst_idev(dst); // counted after the route is handed on
    int err;

    if (length > dev->mtu) {
        ipv6_local_error(sk, EMSGSIZE, fl6, dev->mtu);
        return -EMSGSIZE;
    }
    if (flags & MSG_PROBE)
        return 0;

    const int hlen = (int)((dev->hard_header_len + dev->needed_headroom + 15) & ~15u);
    const int tlen = dev->needed_tailroom;
    struct sk_buff *skb = sock_alloc_send_skb(sk, length + hlen + tlen + 15, flags & MSG_DONTWAIT, &err);
    if (!skb)
        goto error;
    skb_reserve(skb, hlen);
    skb->protocol = ETH_P_IPV6_BE;
    skb->priority = sk->sk_priority;
    skb->mark = sk->sk_mark;
    skb_dst_set(skb, dst);
    *dstp = nullptr;

    skb_put(skb, length);
    skb_reset_network_header(skb);
    skb->ip_summed = CHECKSUM_NONE;
    skb->transport_header = skb->network_header;
    if (memcpy_fromiovecend(skb_network_header(skb), static_cast<struct iovec *>(from), 0, (int)length)) {
        kfree_skb(skb);
        err = -EFAULT;
        goto error;
    }

    IP6_UPD_PO_STATS(net, ip6_dst_idev(skb_dst(skb)), IPSTATS_MIB_OUTPKTS, IPSTATS_MIB_OUTOCTETS, skb->len);
    err = ZK_HOOK(ZKPROTO_IPV6, ZK_INET_LOCAL_OUT, skb, nullptr, skb_dst(skb)->dev, dst_output);
    if (err > 0)
        err = err == XMIT_CONGESTED ? 0 : -ENOBUFS;
    if (err)
        goto error;
    return 0;

error:
    IP6_INC_STATS(net, idev, IPSTATS_MIB_OUTDISCARDS);
    if (err == -ENOBUFS && !inet6_sk(sk)->recverr)
        err = 0;
    return err;
}

int rawv6_sendmsg(struct kiocb *, struct sock *sk, struct msghdr *msg, size_t len)
{
    struct ipv6_pinfo *np = inet6_sk(sk);
    struct raw6_sock *rp = raw6_sk(sk);
    struct ip6_flowlabel *flowlabel = nullptr;
    struct ipv6_txoptions opt_space;
    struct ipv6_txoptions *opt = nullptr;
    struct dst_entry *dst = nullptr;
    struct in6_addr final;
    struct in6_addr *final_p;
    struct flowi6 fl6;
    const struct in6_addr *daddr;
    int hlimit = -1, tclass = -1, dontfrag = -1;
    int err;

    if (len > INT_MAX)
        return -EMSGSIZE;
    if (msg->msg_flags & MSG_OOB)
        return -EOPNOTSUPP;

    memset(&fl6, 0, sizeof(fl6));
    fl6.flowi6_mark = sk->sk_mark;

    if (msg->msg_name) {
        auto *sin6 = static_cast<struct sockaddr_in6 *>(msg->msg_name);
        if (msg->msg_namelen < SIN6_LEN_RFC2133)
            return -EINVAL;
        if (sin6->sin6_family && sin6->sin6_family != AF_INET6)
            return -EAFNOSUPPORT;
        // The port field carries the protocol.
        unsigned int proto = ntohs(sin6->sin6_port);
        if (!proto)
            proto = inet_sk(sk)->inet_num;
        else if (proto != inet_sk(sk)->inet_num || proto > 255)
            return -EINVAL;
        daddr = &sin6->sin6_addr;
        if (np->sndflow) {
            fl6.flowlabel = sin6->sin6_flowinfo & htonl(IPV6_FLOWINFO_FLOWLABEL | IPV6_FLOWINFO_PRIORITY);
            if (fl6.flowlabel & htonl(IPV6_FLOWINFO_FLOWLABEL)) {
                flowlabel = fl6_sock_lookup(sk, fl6.flowlabel);
                if (!flowlabel)
                    return -EINVAL;
            }
        }
        // A connected socket sending to its peer keeps its stored label.
        if (sk->sk_state == TCP_ESTABLISHED && ipv6_addr_equal(daddr, sk_daddr6(sk)))
            daddr = sk_daddr6(sk);
        if (msg->msg_namelen >= (int)sizeof(struct sockaddr_in6) && sin6->sin6_scope_id &&
            __ipv6_addr_needs_scope_id(ipv6_addr_type(daddr)))
            fl6.flowi6_oif = (int)sin6->sin6_scope_id;
    } else {
        if (sk->sk_state != TCP_ESTABLISHED)
            return -EDESTADDRREQ;
        daddr = sk_daddr6(sk);
        fl6.flowlabel = np->flow_label;
    }

    if (fl6.flowi6_oif == 0)
        fl6.flowi6_oif = sk->sk_bound_dev_if;

    if (msg->msg_controllen) {
        memset(&opt_space, 0, sizeof(opt_space));
        opt_space.tot_len = sizeof(struct ipv6_txoptions);
        err = ip6_datagram_send_ctl(sock_net(sk), sk, msg, &fl6, &opt_space, &hlimit, &tclass, &dontfrag);
        if (err < 0)
            goto out;
        if ((fl6.flowlabel & htonl(IPV6_FLOWINFO_FLOWLABEL)) && !flowlabel) {
            flowlabel = fl6_sock_lookup(sk, fl6.flowlabel);
            if (!flowlabel) {
                err = -EINVAL;
                goto out;
            }
        }
        if (!(opt_space.opt_nflen | opt_space.opt_flen))
            opt = nullptr;
        else
            opt = &opt_space;
    }
    if (!opt)
        opt = np->opt;
    if (flowlabel)
        opt = fl6_merge_options(&opt_space, flowlabel, opt);
    opt = ipv6_fixup_options(&opt_space, opt);

    fl6.flowi6_proto = (u8)inet_sk(sk)->inet_num;
    err = rawv6_probe_proto_opt(&fl6, msg);
    if (err)
        goto out;

    if (!ipv6_addr_any(daddr))
        fl6.daddr = *daddr;
    else
        fl6.daddr.s6_addr[15] = 0x1; // :: means this host
    if (ipv6_addr_any(&fl6.saddr) && !ipv6_addr_any(&np->saddr))
        fl6.saddr = np->saddr;

    final_p = fl6_update_dst(&fl6, opt, &final);

    if (!fl6.flowi6_oif && ipv6_addr_is_multicast(&fl6.daddr))
        fl6.flowi6_oif = np->mcast_oif;
    else if (!fl6.flowi6_oif)
        fl6.flowi6_oif = np->ucast_oif;
    security_sk_classify_flow(sk, reinterpret_cast<struct flowi *>(&fl6));

    dst = ip6_dst_lookup_flow(sk, &fl6, final_p);
    if (IS_ERR(dst)) {
        err = (int)PTR_ERR(dst);
        dst = nullptr;
        goto out;
    }
    if (hlimit < 0) {
        hlimit = ipv6_addr_is_multicast(&fl6.daddr) ? np->mcast_hops : np->hop_limit;
        if (hlimit < 0)
            hlimit = ip6_dst_hoplimit(dst);
    }
    if (tclass < 0)
        tclass = np->tclass;
    if (dontfrag < 0)
        dontfrag = np->dontfrag;

    if (msg->msg_flags & MSG_CONFIRM) {
        // The caller vouches for the next hop.
        dst->pending_confirm = 1;
        if ((msg->msg_flags & MSG_PROBE) && len == 0) {
            err = 0;
            goto done;
        }
    }

    if (inet_sk(sk)->hdrincl) {
        err = rawv6_send_hdrinc(sk, msg->msg_iov, len, &fl6, &dst, msg->msg_flags);
        goto done;
    }
    lock_sock(sk);
    err = ip6_append_data(sk, ip_generic_getfrag, msg->msg_iov, (int)len, 0, hlimit, tclass, opt, &fl6,
                          dst_rt6_info(dst), msg->msg_flags, dontfrag);
    if (err)
        ip6_flush_pending_frames(sk);
    else if (!(msg->msg_flags & MSG_MORE))
        err = rawv6_push_pending_frames(sk, &fl6, rp);
    release_sock(sk);

done:
    dst_release(dst);
out:
    fl6_sock_release(flowlabel);
    return err < 0 ? err : (int)len;
}

// ---- socket life

int rawv6_init_sk(struct sock *sk)
{
    struct raw6_sock *rp = raw6_sk(sk);
    switch (inet_sk(sk)->inet_num) {
    case IPPROTO_ICMPV6:
        rp->checksum = 1;
        rp->offset = 2;
        break;
    case IPPROTO_MH:
        rp->checksum = 1;
        rp->offset = 4;
        break;
    default:
        break;
    }
    memset(&rp->filter, 0, sizeof(rp->filter));
    return 0;
}

void rawv6_close(struct sock *sk, long)
{
    if (inet_sk(sk)->inet_num == IPPROTO_RAW)
        ip6_ra_control(sk, -1);
    // A multicast routing daemon's table loses what the daemon made.
    ip6mr_sk_done(sk);
    sk_common_release(sk);
}

void raw6_destroy(struct sock *sk)
{
    lock_sock(sk);
    ip6_flush_pending_frames(sk);
    release_sock(sk);
    inet6_destroy_sock(sk);
}

int rawv6_bind(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
    struct inet_sock *inet = inet_sk(sk);
    struct ipv6_pinfo *np = inet6_sk(sk);
    auto *addr = reinterpret_cast<struct sockaddr_in6 *>(uaddr);
    __be32 v4addr = 0;
    int err;

    if (addr_len < SIN6_LEN_RFC2133 || addr->sin6_family != AF_INET6)
        return -EINVAL;
    const int addr_type = (int)ipv6_addr_type(&addr->sin6_addr);
    // Raw IPv6 sockets carry IPv6 only.
    if (addr_type == (int)IN6T_MAPPED)
        return -EADDRNOTAVAIL;

    lock_sock(sk);
    err = -EINVAL;
    if (sk->sk_state != TCP_CLOSE)
        goto out;

    rcu_read_lock();
    if (addr_type != (int)IN6T_ANY) {
        struct net_device *dev = nullptr;
        if (__ipv6_addr_needs_scope_id((unsigned)addr_type)) {
            if (addr_len >= (int)sizeof(struct sockaddr_in6) && addr->sin6_scope_id)
                sk->sk_bound_dev_if = (int)addr->sin6_scope_id;
            // Such an address means nothing without its link.
            if (!sk->sk_bound_dev_if)
                goto out_unlock;
            err = -ENODEV;
            dev = dev_get_by_index_rcu(sock_net(sk), sk->sk_bound_dev_if);
            if (!dev)
                goto out_unlock;
        }
        // Only multicast groups may be bound to without holding them.
        v4addr = htonl(0x7f000006); // 127.0.0.6: never an IPv4 match
        if (!(addr_type & IN6T_MULTICAST)) {
            err = -EADDRNOTAVAIL;
            if (!ipv6_chk_addr(sock_net(sk), &addr->sin6_addr, dev, 0))
                goto out_unlock;
        }
    }
    inet->inet_rcv_saddr = inet->inet_saddr = v4addr;
    *sk_v6_rcv_saddr(sk) = addr->sin6_addr;
    if (!(addr_type & IN6T_MULTICAST))
        np->saddr = addr->sin6_addr;
    err = 0;
out_unlock:
    rcu_read_unlock();
out:
    release_sock(sk);
    return err;
}

int rawv6_recvmsg(struct kiocb *, struct sock *sk, struct msghdr *msg, size_t len, int noblock, int flags,
                  int *addr_len)
{
    struct ipv6_pinfo *np = inet6_sk(sk);
    auto *sin6 = static_cast<struct sockaddr_in6 *>(msg->msg_name);
    struct sk_buff *skb;
    size_t copied;
    int err;

    if (flags & MSG_OOB)
        return -EOPNOTSUPP;
    if (flags & MSG_ERRQUEUE)
        return ipv6_recv_error(sk, msg, (int)len, addr_len);
    if (np->rxpmtu && np->rxopt.bits.rxpmtu)
        return ipv6_recv_rxpmtu(sk, msg, (int)len, addr_len);

    skb = skb_recv_datagram(sk, (unsigned)flags, noblock, &err);
    if (!skb)
        return err;

    copied = skb->len;
    if (copied > len) {
        copied = len;
        msg->msg_flags |= MSG_TRUNC;
    }

    if (skb_csum_unnecessary(skb) || skb->csum_valid) {
        // Verified on the way in.
        err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, (int)copied);
    } else if (msg->msg_flags & MSG_TRUNC) {
        // A partial copy cannot fold the check in: the whole sum first.
        if (__skb_checksum_complete(skb))
            goto csum_copy_err;
        err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, (int)copied);
    } else {
        err = skb_copy_and_csum_datagram_iovec(skb, 0, msg->msg_iov);
        if (err == -EINVAL)
            goto csum_copy_err;
    }
    if (err)
        goto out_free;

    if (sin6) {
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = 0;
        sin6->sin6_addr = ipv6_hdr(skb)->saddr;
        sin6->sin6_flowinfo = 0;
        sin6->sin6_scope_id =
            __ipv6_addr_needs_scope_id(ipv6_addr_type(&sin6->sin6_addr)) ? (unsigned)inet6_iif(skb) : 0;
        *addr_len = sizeof(*sin6);
    }
    sock_recv_ts_and_drops(msg, sk, skb);
    if (np->rxopt.all)
        ip6_datagram_recv_ctl(sk, msg, skb);
    err = (int)((flags & MSG_TRUNC) ? skb->len : copied);

out_free:
    skb_free_datagram(sk, skb);
    return err;

csum_copy_err:
    skb_kill_datagram(sk, skb, (unsigned)flags);
    // The datagram is gone; what the caller waits for is the next one.
    return (flags & MSG_DONTWAIT) || noblock ? -EAGAIN : -EHOSTUNREACH;
}

int rawv6_seticmpfilter(struct sock *sk, int optname, char __user *optval, unsigned int optlen)
{
    if (optname != ICMPV6_FILTER)
        return -ENOPROTOOPT;
    if (optlen > sizeof(struct icmp6_filter))
        optlen = sizeof(struct icmp6_filter);
    if (copy_from_user(&raw6_sk(sk)->filter, optval, optlen))
        return -EFAULT;
    return 0;
}

int rawv6_geticmpfilter(struct sock *sk, int optname, char __user *optval, int __user *optlen)
{
    if (optname != ICMPV6_FILTER)
        return -ENOPROTOOPT;
    int len;
    if (get_user(len, optlen))
        return -EFAULT;
    if (len < 0)
        return -EINVAL;
    if (len > (int)sizeof(struct icmp6_filter))
        len = sizeof(struct icmp6_filter);
    if (put_user(len, optlen))
        return -EFAULT;
    if (copy_to_user(optval, &raw6_sk(sk)->filter, (unsigned)len))
        return -EFAULT;
    return 0;
}

// IPV6_CHECKSUM at the raw level or level 41.
int do_rawv6_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen)
{
    struct raw6_sock *rp = raw6_sk(sk);
    int val;
    if (optlen < sizeof(int) || get_user(val, reinterpret_cast<int __user *>(optval)))
        return -EFAULT;
    switch (optname) {
    case IPV6_CHECKSUM:
        // ICMPv6's checksum is the kernel's by definition.
        if (inet_sk(sk)->inet_num == IPPROTO_ICMPV6 && level == IPPROTO_IPV6)
            return -EINVAL;
        // The field is 16 bits: an odd offset cannot hold it aligned.
        if (val > 0 && (val & 1))
            return -EINVAL;
        if (val < 0) {
            rp->checksum = 0;
        } else {
            rp->checksum = 1;
            rp->offset = (u32)val;
        }
        return 0;
    default:
        return -ENOPROTOOPT;
    }
}

int do_rawv6_getsockopt(struct sock *sk, int, int optname, char __user *optval, int __user *optlen)
{
    struct raw6_sock *rp = raw6_sk(sk);
    int len, val;
    if (get_user(len, optlen))
        return -EFAULT;
    switch (optname) {
    case IPV6_CHECKSUM:
        val = rp->checksum ? (int)rp->offset : -1;
        break;
    default:
        return -ENOPROTOOPT;
    }
    if (len < 0)
        return -EINVAL;
    if (len > (int)sizeof(int))
        len = sizeof(int);
    if (put_user(len, optlen) || copy_to_user(optval, &val, (unsigned)len))
        return -EFAULT;
    return 0;
}

int rawv6_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen)
{
    switch (level) {
    case SOL_RAW:
        break;
    case SOL_ICMPV6:
        if (inet_sk(sk)->inet_num != IPPROTO_ICMPV6)
            return -EOPNOTSUPP;
        return rawv6_seticmpfilter(sk, optname, optval, optlen);
    case SOL_IPV6:
        if (optname == IPV6_CHECKSUM)
            break;
        [[fallthrough]];
    default:
        return ipv6_setsockopt(sk, level, optname, optval, optlen);
    }
    return do_rawv6_setsockopt(sk, level, optname, optval, optlen);
}

int rawv6_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen)
{
    switch (level) {
    case SOL_RAW:
        break;
    case SOL_ICMPV6:
        if (inet_sk(sk)->inet_num != IPPROTO_ICMPV6)
            return -EOPNOTSUPP;
        return rawv6_geticmpfilter(sk, optname, optval, optlen);
    case SOL_IPV6:
        if (optname == IPV6_CHECKSUM)
            break;
        [[fallthrough]];
    default:
        return ipv6_getsockopt(sk, level, optname, optval, optlen);
    }
    return do_rawv6_getsockopt(sk, level, optname, optval, optlen);
}

int rawv6_ioctl(struct sock *sk, int cmd, unsigned long arg)
{
    switch (cmd) {
    case SIOCOUTQ: {
        const int amount = sk_wmem_alloc_get(sk);
        return put_user(amount, reinterpret_cast<int __user *>(arg));
    }
    case SIOCINQ: {
        int amount = 0;
        spin_lock_bh(&sk->sk_receive_queue.lock);
        struct sk_buff *skb = skb_peek(&sk->sk_receive_queue);
        if (skb)
            amount = (int)(skb_tail_pointer(skb) - skb_transport_header(skb));
        spin_unlock_bh(&sk->sk_receive_queue.lock);
        return put_user(amount, reinterpret_cast<int __user *>(arg));
    }
    default:
        return ip6mr_ioctl(sk, cmd, reinterpret_cast<void *>(arg));
    }
}

constexpr struct proto make_rawv6_prot()
{
    struct proto p{};
    p.close = rawv6_close;
    p.connect = ip6_datagram_connect_v6_only;
    p.disconnect = udp_disconnect;
    p.ioctl = rawv6_ioctl;
    p.init = rawv6_init_sk;
    p.destroy = raw6_destroy;
    p.setsockopt = rawv6_setsockopt;
    p.getsockopt = rawv6_getsockopt;
    p.sendmsg = rawv6_sendmsg;
    p.recvmsg = rawv6_recvmsg;
    p.bind = rawv6_bind;
    p.backlog_rcv = rawv6_rcv_skb;
    p.hash = raw_hash_sk;
    p.unhash = raw_unhash_sk;
    p.obj_size = sizeof(struct raw6_sock);
    p.h.raw_hash = &raw_v6_hashinfo;
    const char name[] = "RAWv6";
    for (unsigned i = 0; i < sizeof(name); i++)
        p.name[i] = name[i];
    return p;
}

} // namespace

extern "C" {

struct proto rawv6_prot = make_rawv6_prot();

constinit const struct proto_ops inet6_sockraw_ops = {
    .family = AF_INET6,
    .release = inet6_release,
    .bind = inet6_bind,
    .connect = inet_dgram_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = inet6_getname,
    .poll = datagram_poll,
    .ioctl = inet6_ioctl,
    .listen = sock_no_listen,
    .shutdown = inet_shutdown,
    .setsockopt = sock_common_setsockopt,
    .getsockopt = sock_common_getsockopt,
    .sendmsg = inet_sendmsg,
    .recvmsg = sock_common_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = sock_no_sendpage,
};

} // extern "C"

namespace {
struct inet_protosw rawv6_protosw = {
    .list = {},
    .type = SOCK_RAW,
    .protocol = IPPROTO_IP,
    .prot = &rawv6_prot,
    .ops = &inet6_sockraw_ops,
    .flags = INET_PROTOSW_REUSE,
};
} // namespace

extern "C" {

int raw6_local_deliver(struct sk_buff *skb, int nexthdr)
{
    const int hash = nexthdr & (RAW_HTABLE_SIZE - 1);
    int delivered = 0;
    read_lock(&raw_v6_hashinfo.lock);
    struct sock *sk = sk_head(&raw_v6_hashinfo.ht[hash]);
    if (sk) {
        struct net *net = dev_net(skb->dev);
        const struct in6_addr *saddr = &ipv6_hdr(skb)->saddr;
        const struct in6_addr *daddr = saddr + 1;
        rcu_read_lock();
        for (sk = __raw_v6_lookup(net, sk, (unsigned short)nexthdr, daddr, saddr, inet6_iif(skb)); sk;
             sk = __raw_v6_lookup(net, sk_next(sk), (unsigned short)nexthdr, daddr, saddr, inet6_iif(skb))) {
            delivered = 1;
            const int filtered = raw6_filter(sk, skb, nexthdr);
            if (filtered < 0)
                break;
            if (filtered > 0)
                continue;
            struct sk_buff *clone = skb_clone(skb, GFP_ATOMIC_CTX);
            if (clone)
                rawv6_rcv(sk, clone);
        }
        rcu_read_unlock();
    }
    read_unlock(&raw_v6_hashinfo.lock);
    return delivered;
}

void raw6_icmp_error(struct sk_buff *skb, int nexthdr, u8 type, u8 code, int inner_offset, __be32 info)
{
    const int hash = nexthdr & (RAW_HTABLE_SIZE - 1);
    read_lock(&raw_v6_hashinfo.lock);
    struct sock *sk = sk_head(&raw_v6_hashinfo.ht[hash]);
    if (sk) {
        // The quoted packet went from us (its source) to its destination.
        const auto *ip6h = reinterpret_cast<const struct ipv6hdr *>(skb->data);
        const struct in6_addr saddr = ip6h->saddr;
        const struct in6_addr daddr = ip6h->daddr;
        struct net *net = dev_net(skb->dev);
        for (sk = __raw_v6_lookup(net, sk, (unsigned short)nexthdr, &saddr, &daddr, inet6_iif(skb)); sk;
             sk = __raw_v6_lookup(net, sk_next(sk), (unsigned short)nexthdr, &saddr, &daddr, inet6_iif(skb)))
            rawv6_err(sk, skb, type, code, inner_offset, info);
    }
    read_unlock(&raw_v6_hashinfo.lock);
}

int rawv6_rcv(struct sock *sk, struct sk_buff *skb)
{
    struct inet_sock *inet = inet_sk(sk);
    struct raw6_sock *rp = raw6_sk(sk);
    const struct ipv6hdr *ip6h = ipv6_hdr(skb);

    if (!xfrm6_policy_check(sk, XFRM_POLICY_IN, skb)) {
        atomic_inc(&sk->sk_drops);
        kfree_skb(skb);
        return RX_RESULT_DROP;
    }
    if (!rp->checksum)
        skb->ip_summed = CHECKSUM_UNNECESSARY;
    if (skb->ip_summed == CHECKSUM_COMPLETE) {
        // The complete sum covered the headers before the transport data.
        skb->csum = csum_sub(skb->csum, csum_partial(skb_network_header(skb), skb_network_header_len(skb), 0));
        if (!csum_ipv6_magic(&ip6h->saddr, &ip6h->daddr, skb->len, inet->inet_num, skb->csum))
            skb->ip_summed = CHECKSUM_UNNECESSARY;
    }
    if (!skb_csum_unnecessary(skb))
        skb->csum = ~csum_unfold(csum_ipv6_magic(&ip6h->saddr, &ip6h->daddr, skb->len, inet->inet_num, 0));

    if (inet->hdrincl && checksum_complete(skb)) {
        atomic_inc(&sk->sk_drops);
        kfree_skb(skb);
        return 1;
    }
    rawv6_rcv_skb(sk, skb);
    return 0;
}

int rawv6_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
    if ((raw6_sk(sk)->checksum || rcu_dereference(sk->sk_filter)) && checksum_complete(skb)) {
        atomic_inc(&sk->sk_drops);
        kfree_skb(skb);
        return 1;
    }
    skb_dst_drop(skb);
    if (sock_queue_rcv_skb(sk, skb) < 0) {
        kfree_skb(skb);
        return 1;
    }
    return 0;
}

int rawv6_mh_filter_register(rawv6_mh_filter_t *filter)
{
    rcu_assign_pointer(mh_filter, filter);
    return 0;
}

int rawv6_mh_filter_unregister(rawv6_mh_filter_t *)
{
    rcu_assign_pointer(mh_filter, nullptr);
    synchronize_rcu();
    return 0;
}

int rawv6_init(void) { return inet6_register_protosw(&rawv6_protosw); }

void rawv6_exit(void) { inet6_unregister_protosw(&rawv6_protosw); }

} // extern "C"

// ---- /proc/net/raw6

namespace {

int raw6_seq_show(struct seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "  sl  local_address                         remote_address                        st tx_queue "
                      "rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n");
    } else {
        struct sock *sp = static_cast<struct sock *>(v);
        ip6_dgram_sock_seq_show(seq, sp, inet_sk(sp)->inet_num, 0,
                                static_cast<struct raw_iter_state *>(seq->private_data)->bucket);
    }
    return 0;
}

const struct seq_operations raw6_seq_ops = {
    .start = raw_seq_start,
    .stop = raw_seq_stop,
    .next = raw_seq_next,
    .show = raw6_seq_show,
};

int raw6_seq_open(struct inode *inode, struct file *file)
{
    return raw_seq_open(inode, file, &raw_v6_hashinfo, &raw6_seq_ops);
}

const struct file_operations raw6_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = raw6_seq_open,
    .release = seq_release_net,
};

int raw6_init_net(struct net *net)
{
    if (!proc_create("raw6", 0444, net->proc_net, &raw6_seq_fops))
        return -ENOMEM;
    return 0;
}

void raw6_exit_net(struct net *net) { remove_proc_entry("raw6", net->proc_net); }

struct pernet_operations raw6_net_ops = {
    .init = raw6_init_net,
    .exit = raw6_exit_net,
};

} // namespace

extern "C" {

int raw6_proc_init(void) { return register_pernet_subsys(&raw6_net_ops); }

void raw6_proc_exit(void) { unregister_pernet_subsys(&raw6_net_ops); }

} // extern "C"

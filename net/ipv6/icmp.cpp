// ICMPv6: receives every message of next header 58 and dispatches it by
// type, answers echo requests, sends errors for the rest of IPv6 under
// the rules that keep errors from multiplying (none about an error, none
// to a group but the two RFC 4443 allows), limits the error rate per
// destination prefix, and tells upper protocols and raw sockets about the
// errors it receives.
//
// Everything here runs in softirq context or with bottom halves off and
// never sleeps.  Messages leave through one kernel raw socket per CPU and
// namespace, taken with a try-lock, so ICMPv6 re-entered while sending on
// the same CPU drops the new message instead of deadlocking.  Messages
// pass the IPsec checks in both directions: an error about a protected
// flow follows that flow's policy.
// Operation tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <tovix/addrconf.h>
#include <tovix/checksum.h>
#include <tovix/cpumask.h>
#include <tovix/errno.h>
#include <tovix/icmpv6.h>
#include <tovix/mld.h>
#include <tovix/if_inet6.h>
#include <tovix/inet_common.h>
#include <tovix/inetpeer.h>
#include <tovix/init.h>
#include <tovix/ipv6_exthdr.h> // before ipv6.h: its option constants
#include <tovix/ipv6.h>
#include <tovix/ipv6_frag.h>
#include <tovix/ipv6_protocol.h>
#include <tovix/ipv6_sock.h>
#include <tovix/ndisc.h>
#include <tovix/net_namespace.h>
#include <tovix/net_utils.h>
#include <tovix/netdevice.h>
#include <tovix/not_built.h>
#include <tovix/ping.h>
#include <tovix/printk.h>
#include <tovix/rawv6.h>
#include <tovix/rcupdate.h>
#include <tovix/security.h>
#include <tovix/skbuff.h>
#include <tovix/slab.h>
#include <tovix/smp.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <tovix/sysctl.h>
#include <uapi/tovix/icmpv6.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/ipv6_route.h>
#include <tovix/ip6_route.h>
#include <tovix/xfrm.h>

namespace {

// What one message is built from: the packet it quotes or answers, where
// copying starts in it, and the message's type.
struct icmpv6_msg {
    struct sk_buff *skb;
    int offset;
    u8 type;
};

ip6_icmp_send_t *ip6_icmp_send;

inline bool icmpv6_is_info(u8 type) { return type & ICMPV6_INFOMSG_MASK; }

inline u32 IP6_REPLY_MARK(const struct net *net, u32 mark) { return net->ipv6.fwmark_reflect ? mark : 0; }

// Debug messages of this file: only with network debugging on, and rate
// limited.
#define icmp6_dbg(...)                           \
    do {                                         \
        if (net_msg_warn && net_ratelimit())     \
            pr_debug(__VA_ARGS__);               \
    } while (0)

inline struct sock *icmpv6_xmit_lock(struct net *net) { return inet_ctl_sock_trylock(net->ipv6.icmp_sk); }
inline void icmpv6_xmit_unlock(struct sock *sk) { inet_ctl_sock_unlock(sk); }

inline bool rt6_has_flag(const struct dst_entry *dst, u32 flag)
{
    return dst && (dst_rt6_info(const_cast<struct dst_entry *>(dst))->rt6i_flags & flag);
}

// Whether an error about `skb` would answer an ICMPv6 error.  A chain
// that cannot be walked does not prevent the error.
bool is_ineligible(const struct sk_buff *skb)
{
    int ptr = (int)((const u8 *)(ipv6_hdr(skb) + 1) - skb->data);
    const int len = (int)skb->len - ptr;
    u8 nexthdr = ipv6_hdr(skb)->nexthdr;
    __be16 frag_off;

    if (len < 0)
        return true;
    ptr = ipv6_skip_exthdr(skb, ptr, &nexthdr, &frag_off);
    if (ptr < 0)
        return false;
    if (nexthdr == IPPROTO_ICMPV6) {
        u8 _type;
        const u8 *tp = static_cast<const u8 *>(
            skb_header_pointer(skb, ptr + (int)__builtin_offsetof(struct icmp6hdr, icmp6_type), 1, &_type));
        if (!tp || !icmpv6_is_info(*tp))
            return true;
    }
    return false;
}

// Whether the option type byte at `offset` (from the IPv6 header) asks
// for an error even to a group: its two high bits are 10.  An unreadable
// byte counts as asking.
bool opt_unrec(struct sk_buff *skb, u32 offset)
{
    u8 _optval;
    const int off = (int)offset + (int)skb_network_offset(skb);
    const u8 *op = static_cast<const u8 *>(skb_header_pointer(skb, off, 1, &_optval));
    if (!op)
        return true;
    return (*op & 0xC0) == 0x80;
}

inline struct inet_peer *inet_getpeer_v6(struct inet_peer_base *base, const struct in6_addr *v6daddr, int create)
{
    struct inetpeer_addr daddr = {};
    for (int i = 0; i < 4; i++)
        daddr.addr[i] = v6daddr->s6_addr32[i];
    daddr.family = AF_INET6;
    return inet_getpeer(base, &daddr, create);
}

// The error interval for a destination whose route has prefix `plen`:
// wider prefixes get proportionally more errors.
inline int icmpv6_rlim_interval(int tmo, int plen)
{
    if (plen < 128)
        tmo >>= (128 - plen) >> 5;
    return tmo;
}

bool icmpv6_xrlim_allow(struct sock *sk, u8 type, struct flowi6 *fl6)
{
    struct net *net = sock_net(sk);
    // Informational messages are never limited, nor is path-MTU
    // discovery starved.
    if (icmpv6_is_info(type) || type == ICMPV6_PKT_TOOBIG)
        return true;

    bool res = false;
    struct dst_entry *dst = ip6_route_output(net, sk, fl6);
    struct rt6_info *rt = dst_rt6_info(dst);
    if (dst->error) {
        IP6_INC_STATS(net, rt->rt6i_idev, IPSTATS_MIB_OUTNOROUTES);
    } else if (dst->dev && (dst->dev->flags & IFF_LOOPBACK)) {
        res = true;
    } else {
        // Output routes to a prefix come back as per-destination clones
        // (/128); the prefix that decides is the one the clone was made
        // from, or every destination would count as a host route.
        const struct rt6_info *prefix = rt;
        if ((rt->rt6i_flags & RTF_CACHE) && rt->dst.from)
            prefix = dst_rt6_info(rt->dst.from);
        const int tmo = icmpv6_rlim_interval(net->ipv6.icmpv6_time, prefix->rt6i_dst.plen);
        struct inet_peer_base *base = net->ipv6.peers ? net->ipv6.peers : rt6_peer_base(rt);
        struct inet_peer *peer = base ? inet_getpeer_v6(base, &prefix->rt6i_dst.addr, 1) : nullptr;
        res = inet_peer_xrlim_allow(peer, tmo);
        if (peer)
            inet_putpeer(peer);
    }
    dst_release(dst);
    return res;
}

int icmpv6_getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb)
{
    auto *msg = static_cast<struct icmpv6_msg *>(from);
    __wsum csum = skb_copy_and_csum_bits(msg->skb, msg->offset + offset, reinterpret_cast<u8 *>(to), len, 0);
    skb->csum = csum_block_add(skb->csum, csum, odd);
    // No connection tracking to carry over to the error.
    return 0;
}

// The hop limit of a message of `sk` along `dst`.
int icmpv6_hoplimit(const struct ipv6_pinfo *np, const struct flowi6 *fl6, struct dst_entry *dst)
{
    int hlimit = ipv6_addr_is_multicast(&fl6->daddr) ? np->mcast_hops : np->hop_limit;
    if (hlimit < 0)
        hlimit = ip6_dst_hoplimit(dst);
    return hlimit;
}

void icmpv6_fill_oif(const struct ipv6_pinfo *np, struct flowi6 *fl6)
{
    if (!fl6->flowi6_oif && ipv6_addr_is_multicast(&fl6->daddr))
        fl6->flowi6_oif = np->mcast_oif;
    else if (!fl6->flowi6_oif)
        fl6->flowi6_oif = np->ucast_oif;
}

int icmpv6_route_lookup(struct net *net, struct sk_buff *skb, struct sock *sk, struct flowi6 *fl6,
                        struct dst_entry **dstp)
{
    struct dst_entry *dst;
    int err = ip6_dst_lookup(sk, &dst, fl6);
    if (err)
        return err;
    // An anycast address may not be the source of an error (RFC 4443 2.2).
    if (rt6_has_flag(dst, RTF_ANYCAST)) {
        icmp6_dbg("icmp6_send: acast source\n");
        dst_release(dst);
        return -EINVAL;
    }

    // The message's own flow may be covered by an IPsec policy.
    struct dst_entry *first = dst;
    dst = xfrm_lookup(net, dst, flowi6_to_flowi(fl6), sk, 0);
    if (!IS_ERR(dst)) {
        if (dst != first) {
            *dstp = dst;
            return 0;
        }
    } else if (PTR_ERR(dst) == -EPERM) {
        dst = nullptr;
    } else {
        return (int)PTR_ERR(dst);
    }

    // Else the flow of the packet it answers, reversed, decides.
    struct flowi6 fl2;
    err = xfrm_decode_session_reverse(skb, flowi6_to_flowi(&fl2), AF_INET6);
    struct dst_entry *dst2 = nullptr;
    if (!err)
        err = ip6_dst_lookup(sk, &dst2, &fl2);
    if (!err) {
        dst2 = xfrm_lookup(net, dst2, flowi6_to_flowi(&fl2), sk, XFRM_LOOKUP_ICMP);
        if (!IS_ERR(dst2)) {
            if (dst)
                dst_release(dst);
            *dstp = dst2;
            return 0;
        }
        err = (int)PTR_ERR(dst2);
        if (err == -EPERM) {
            if (dst)
                dst_release(dst);
            return err;
        }
    }
    if (!dst)
        return err;
    *dstp = dst;
    return 0;
}

// The flow of a message back to the sender of `skb`, from `saddr` (or
// a source routing chooses), classified for the security module.
void icmpv6_reply_flow(struct flowi6 *fl6, struct sk_buff *skb, const struct in6_addr *saddr, int oif, u8 type,
                       u8 code, u32 mark)
{
    memset(fl6, 0, sizeof(*fl6));
    fl6->flowi6_proto = IPPROTO_ICMPV6;
    fl6->daddr = ipv6_hdr(skb)->saddr;
    if (saddr)
        fl6->saddr = *saddr;
    fl6->flowi6_oif = oif;
    fl6->fl6_icmp_type = type;
    fl6->fl6_icmp_code = code;
    fl6->flowi6_mark = mark;
    security_skb_classify_flow(skb, reinterpret_cast<struct flowi *>(fl6));
}

// Appends `len` bytes of `msg` behind an 8-byte header and sends it.
void icmpv6_emit(struct sock *sk, struct flowi6 *fl6, struct icmp6hdr *thdr, struct icmpv6_msg *msg, int len,
                 int hlimit, int tclass, struct dst_entry *dst, struct inet6_dev *idev)
{
    const int total = len + (int)sizeof(struct icmp6hdr);
    int err = ip6_append_data(sk, icmpv6_getfrag, msg, total, sizeof(struct icmp6hdr), hlimit, tclass, nullptr, fl6,
                              dst_rt6_info(dst), MSG_DONTWAIT, inet6_sk(sk)->dontfrag);
    if (err) {
        ICMP6_INC_STATS(sock_net(sk), idev, ICMP6_MIB_OUTERRORS);
        ip6_flush_pending_frames(sk);
        return;
    }
    icmpv6_push_pending_frames(sk, fl6, thdr, total);
}

// Mobile IPv6: an error about a packet that carried a home address goes
// to that home address.
void mip6_addr_swap(struct sk_buff *skb)
{
    const u16 off = IP6CB(skb)->dsthao;
    if (!off)
        return;
    auto *hao = reinterpret_cast<struct ipv6_destopt_hao *>(skb_network_header(skb) + off);
    if ((const u8 *)(hao + 1) > skb_tail_pointer(skb))
        return;
    struct ipv6hdr *iph = ipv6_hdr(skb);
    const struct in6_addr tmp = iph->saddr;
    iph->saddr = hao->addr;
    hao->addr = tmp;
}

void icmpv6_echo_reply(struct sk_buff *skb)
{
    struct net *net = dev_net(skb->dev);
    const struct ipv6hdr *iph = ipv6_hdr(skb);
    const u32 mark = IP6_REPLY_MARK(net, skb->mark);

    // From the address asked, when it is ours (or an anycast address we
    // may answer from); else routing chooses.
    const struct in6_addr *saddr = &iph->daddr;
    if (!rt6_has_flag(skb_dst(skb), RTF_LOCAL) &&
        !(net->ipv6.anycast_src_echo_reply && rt6_has_flag(skb_dst(skb), RTF_ANYCAST)))
        saddr = nullptr;

    struct icmp6hdr tmp_hdr = *icmp6_hdr(skb);
    tmp_hdr.icmp6_type = ICMPV6_ECHO_REPLY;

    struct flowi6 fl6;
    icmpv6_reply_flow(&fl6, skb, saddr, skb->dev->ifindex, ICMPV6_ECHO_REPLY, 0, mark);

    struct sock *sk = icmpv6_xmit_lock(net);
    if (!sk)
        return;
    sk->sk_mark = mark;
    struct ipv6_pinfo *np = inet6_sk(sk);
    icmpv6_fill_oif(np, &fl6);

    struct dst_entry *dst;
    if (ip6_dst_lookup(sk, &dst, &fl6) == 0 &&
        !IS_ERR(dst = xfrm_lookup(net, dst, flowi6_to_flowi(&fl6), sk, 0))) {
        struct icmpv6_msg msg = {skb, 0, ICMPV6_ECHO_REPLY};
        icmpv6_emit(sk, &fl6, &tmp_hdr, &msg, (int)skb->len, icmpv6_hoplimit(np, &fl6, dst),
                    ipv6_get_dsfield(iph), dst, __in6_dev_get(skb->dev));
        dst_release(dst);
    }
    icmpv6_xmit_unlock(sk);
}

// ---- per-namespace control sockets and the "ratelimit" setting

void icmpv6_sk_exit(struct net *net)
{
    if (!net->ipv6.icmp_sk)
        return;
    int i;
    for_each_possible_cpu(i) if (net->ipv6.icmp_sk[i]) inet_ctl_sock_destroy(net->ipv6.icmp_sk[i]);
    kfree(net->ipv6.icmp_sk);
    net->ipv6.icmp_sk = nullptr;
}

int icmpv6_sk_init(struct net *net)
{
    net->ipv6.icmpv6_time = ICMPV6_TIME_DEFAULT;
    net->ipv6.icmp_sk = static_cast<struct sock **>(kzalloc(nr_cpu_ids * sizeof(struct sock *), GFP_KERNEL_CTX));
    if (!net->ipv6.icmp_sk)
        return -ENOMEM;
    int i;
    for_each_possible_cpu(i) {
        struct sock *sk;
        const int err = inet_ctl_sock_create(&sk, PF_INET6, SOCK_RAW, IPPROTO_ICMPV6, net);
        if (err < 0) {
            pr_err("IPv6: Failed to initialize the ICMP6 control socket (err %d)\n", err);
            icmpv6_sk_exit(net);
            return err;
        }
        net->ipv6.icmp_sk[i] = sk;
        sk->sk_sndbuf = ICMPV6_CTL_SNDBUF;
    }
    return 0;
}

struct pernet_operations icmpv6_sk_ops = {
    .init = icmpv6_sk_init,
    .exit = icmpv6_sk_exit,
};

const struct inet6_protocol icmpv6_protocol = {
    .handler = icmpv6_rcv,
    .err_handler = icmpv6_err,
    .flags = INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL,
};

} // namespace

extern "C" {

void icmp6_send(struct sk_buff *skb, u8 type, u8 code, u32 info)
{
    const struct ipv6hdr *hdr = ipv6_hdr(skb);

    // The offending header must lie inside the buffer, whole.
    if ((u8 *)hdr < skb->head || skb_network_header(skb) + sizeof(*hdr) > skb_tail_pointer(skb))
        return;
    if (!skb->dev)
        return;
    struct net *net = dev_net(skb->dev);
    const u32 mark = IP6_REPLY_MARK(net, skb->mark);

    // An error about a packet to us comes from the address it was sent
    // to.
    const struct in6_addr *saddr = nullptr;
    if (ipv6_chk_addr(net, &hdr->daddr, skb->dev, 0) || ipv6_chk_acast_addr(net, skb->dev, &hdr->daddr))
        saddr = &hdr->daddr;

    // To a group, or not to us at the link layer: only the two errors
    // RFC 4443 2.4 (e.3) allows, from a source routing chooses.
    if (ipv6_addr_is_multicast(&hdr->daddr) || skb->pkt_type != PACKET_HOST) {
        if (type != ICMPV6_PKT_TOOBIG && !(type == ICMPV6_PARAMPROB && code == ICMPV6_UNK_OPTION && opt_unrec(skb, info)))
            return;
        saddr = nullptr;
    }

    const unsigned int addr_type = ipv6_addr_type(&hdr->saddr);
    // A scoped source is reachable only through the interface it came by.
    const int iif = __ipv6_addr_needs_scope_id(addr_type) ? skb->dev->ifindex : 0;

    if (addr_type == IN6T_ANY || (addr_type & IN6T_MULTICAST)) {
        icmp6_dbg("icmp6_send: addr_any/mcast source\n");
        return;
    }
    if (is_ineligible(skb)) {
        icmp6_dbg("icmp6_send: no reply to icmp error\n");
        return;
    }
    mip6_addr_swap(skb);
    hdr = ipv6_hdr(skb);

    struct flowi6 fl6;
    icmpv6_reply_flow(&fl6, skb, saddr, iif, type, code, mark);

    struct sock *sk = icmpv6_xmit_lock(net);
    if (!sk)
        return;
    sk->sk_mark = mark;
    struct ipv6_pinfo *np = inet6_sk(sk);

    if (icmpv6_xrlim_allow(sk, type, &fl6)) {
        struct icmp6hdr tmp_hdr;
        memset(&tmp_hdr, 0, sizeof(tmp_hdr));
        tmp_hdr.icmp6_type = type;
        tmp_hdr.icmp6_code = code;
        tmp_hdr.icmp6_pointer = htonl(info);

        icmpv6_fill_oif(np, &fl6);
        struct dst_entry *dst;
        if (icmpv6_route_lookup(net, skb, sk, &fl6, &dst) == 0) {
            struct icmpv6_msg msg = {skb, (int)skb_network_offset(skb), type};
            int len = (int)skb->len - msg.offset;
            if (len > ICMPV6_QUOTE_MAX)
                len = ICMPV6_QUOTE_MAX;
            if (len < 0) {
                icmp6_dbg("icmp: len problem\n");
            } else {
                rcu_read_lock();
                icmpv6_emit(sk, &fl6, &tmp_hdr, &msg, len, icmpv6_hoplimit(np, &fl6, dst), np->tclass, dst,
                            __in6_dev_get(skb->dev));
                rcu_read_unlock();
            }
            dst_release(dst);
        }
    }
    icmpv6_xmit_unlock(sk);
}

void icmpv6_send(struct sk_buff *skb, u8 type, u8 code, u32 info)
{
    rcu_read_lock();
    ip6_icmp_send_t *send = rcu_dereference(ip6_icmp_send);
    if (send)
        send(skb, type, code, info);
    rcu_read_unlock();
}

int inet6_register_icmp_sender(ip6_icmp_send_t *fn)
{
    ip6_icmp_send_t *expected = nullptr;
    return __atomic_compare_exchange_n(&ip6_icmp_send, &expected, fn, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)
               ? 0
               : -EBUSY;
}

int inet6_unregister_icmp_sender(ip6_icmp_send_t *fn)
{
    ip6_icmp_send_t *expected = fn;
    if (!__atomic_compare_exchange_n(&ip6_icmp_send, &expected, nullptr, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
        return -EINVAL;
    synchronize_net();
    return 0;
}

void icmpv6_param_prob(struct sk_buff *skb, u8 code, int pos)
{
    icmpv6_send(skb, ICMPV6_PARAMPROB, code, (u32)pos);
    kfree_skb(skb);
}

int icmpv6_push_pending_frames(struct sock *sk, struct flowi6 *fl6, struct icmp6hdr *thdr, int len)
{
    struct sk_buff *skb = skb_peek(&sk->sk_write_queue);
    if (!skb)
        return 0;
    struct icmp6hdr *icmp6h = icmp6_hdr(skb);
    memcpy(icmp6h, thdr, sizeof(*icmp6h));
    icmp6h->icmp6_cksum = 0;
    __wsum csum;
    if (skb_queue_len(&sk->sk_write_queue) == 1) {
        csum = skb->csum;
    } else {
        csum = 0;
        struct sk_buff *frag;
        skb_queue_walk(&sk->sk_write_queue, frag) { csum = csum_add(csum, frag->csum); }
    }
    csum = csum_partial(icmp6h, sizeof(*icmp6h), csum);
    if (skb_queue_len(&sk->sk_write_queue) == 1)
        skb->csum = csum;
    icmp6h->icmp6_cksum = csum_ipv6_magic(&fl6->saddr, &fl6->daddr, (u32)len, fl6->flowi6_proto, csum);
    ip6_push_pending_frames(sk);
    return 0;
}

void icmpv6_notify(struct sk_buff *skb, u8 type, u8 code, __be32 info)
{
    // The quoted IPv6 header and 8 bytes of its upper header.
    if (!pskb_may_pull(skb, sizeof(struct ipv6hdr)))
        return;
    u8 nexthdr = reinterpret_cast<const struct ipv6hdr *>(skb->data)->nexthdr;
    int inner_offset = sizeof(struct ipv6hdr);
    if (ipv6_ext_hdr(nexthdr)) {
        __be16 frag_off;
        inner_offset = ipv6_skip_exthdr(skb, (int)sizeof(struct ipv6hdr), &nexthdr, &frag_off);
        if (inner_offset < 0)
            return;
    }
    if (!pskb_may_pull(skb, (unsigned)inner_offset + 8))
        return;

    rcu_read_lock();
    const struct inet6_protocol *ipprot = rcu_dereference(inet6_protos[nexthdr]);
    if (ipprot && ipprot->err_handler)
        ipprot->err_handler(skb, nullptr, type, code, inner_offset, info);
    rcu_read_unlock();

    raw6_icmp_error(skb, nexthdr, type, code, inner_offset, info);
}

void icmpv6_err(struct sk_buff *skb, struct inet6_skb_parm *, u8 type, u8 code, int offset, __be32 info)
{
    struct net *net = dev_net(skb->dev);
    if (type == ICMPV6_PKT_TOOBIG) {
        ip6_update_pmtu(skb, net, info, 0, 0);
    } else if (type == ICMPV6_NDISC_REDIRECT) {
        // The redirect names a next hop on the link it arrived by.
        ip6_redirect(skb, net, skb->dev->ifindex, 0);
        return;
    }
    (void)code;
    if (!icmpv6_is_info(type)) {
        const auto *icmph = reinterpret_cast<const struct icmp6hdr *>(skb->data + offset);
        if (icmph->icmp6_type == ICMPV6_ECHO_REQUEST)
            ping_err(skb, offset, ntohl(info));
    }
}

int icmpv6_rcv(struct sk_buff *skb)
{
    struct net_device *dev = skb->dev;
    struct inet6_dev *idev = __in6_dev_get(dev);
    struct net *net = dev_net(dev);
    const struct in6_addr *saddr = &ipv6_hdr(skb)->saddr;
    const struct in6_addr *daddr = &ipv6_hdr(skb)->daddr;
    struct icmp6hdr *hdr;
    u8 type;

    if (!xfrm6_policy_check(nullptr, XFRM_POLICY_IN, skb) &&
        !xfrm_icmp_quote_allowed(skb, sizeof(*hdr), sizeof(struct ipv6hdr), AF_INET6))
        goto drop_no_count;
    saddr = &ipv6_hdr(skb)->saddr;
    daddr = &ipv6_hdr(skb)->daddr;

    ICMP6_INC_STATS_BH(net, idev, ICMP6_MIB_INMSGS);

    // The checksum covers the pseudo-header and the whole message.
    if (skb->ip_summed == CHECKSUM_COMPLETE &&
        !csum_ipv6_magic(saddr, daddr, skb->len, IPPROTO_ICMPV6, skb->csum))
        skb->ip_summed = CHECKSUM_UNNECESSARY;
    if (!skb_csum_unnecessary(skb)) {
        skb->csum = ~csum_unfold(csum_ipv6_magic(saddr, daddr, skb->len, IPPROTO_ICMPV6, 0));
        if (__skb_checksum_complete(skb)) {
            icmp6_dbg("ICMPv6 checksum failed [%pI6c > %pI6c]\n", saddr, daddr);
            ICMP6_INC_STATS_BH(net, idev, ICMP6_MIB_CSUMERRORS);
            goto discard_it;
        }
    }

    if (!pskb_pull(skb, sizeof(*hdr)))
        goto discard_it;

    hdr = icmp6_hdr(skb);
    type = hdr->icmp6_type;
    ICMP6MSGIN_INC_STATS_BH(net, idev, type);

    switch (type) {
    case ICMPV6_ECHO_REQUEST:
        icmpv6_echo_reply(skb);
        break;
    case ICMPV6_ECHO_REPLY:
        ping_rcv(skb);
        break;
    case ICMPV6_PKT_TOOBIG:
        // The quoted IPv6 header must be there before anyone believes
        // the MTU; the header may move with the pull.
        if (!pskb_may_pull(skb, sizeof(struct ipv6hdr)))
            goto discard_it;
        hdr = icmp6_hdr(skb);
        [[fallthrough]];
    case ICMPV6_DEST_UNREACH:
    case ICMPV6_TIME_EXCEED:
    case ICMPV6_PARAMPROB:
        icmpv6_notify(skb, type, hdr->icmp6_code, hdr->icmp6_mtu);
        break;
    case ICMPV6_NDISC_RS:
    case ICMPV6_NDISC_RA:
    case ICMPV6_NDISC_NS:
    case ICMPV6_NDISC_NA:
    case ICMPV6_NDISC_REDIRECT:
        ndisc_rcv(skb);
        break;
    case ICMPV6_MGM_QUERY:
        igmp6_event_query(skb);
        break;
    case ICMPV6_MGM_REPORT:
        igmp6_event_report(skb);
        break;
    case ICMPV6_MGM_REDUCTION:
    case ICMPV6_NI_QUERY:
    case ICMPV6_NI_REPLY:
    case ICMPV6_MLD2_REPORT:
    case ICMPV6_DHAAD_REQUEST:
    case ICMPV6_DHAAD_REPLY:
    case ICMPV6_MOBILE_PREFIX_SOL:
    case ICMPV6_MOBILE_PREFIX_ADV:
        break;
    default:
        icmp6_dbg("icmpv6: msg of unknown type\n");
        // Unknown informational messages are ignored, unknown errors
        // still reach the quoted packet's protocol.
        if (icmpv6_is_info(type))
            break;
        icmpv6_notify(skb, type, hdr->icmp6_code, hdr->icmp6_mtu);
    }
    kfree_skb(skb);
    return 0;

discard_it:
    ICMP6_INC_STATS_BH(net, idev, ICMP6_MIB_INERRORS);
drop_no_count:
    kfree_skb(skb);
    return 0;
}

int icmpv6_err_convert(u8 type, u8 code, int *err)
{
    // Destination-unreachable codes 0-6: the errno and whether it ends a
    // connection.
    static constexpr struct {
        int err;
        int fatal;
    } tab_unreach[] = {
        {ENETUNREACH, 0},  // no route
        {EACCES, 1},       // administratively prohibited
        {EHOSTUNREACH, 0}, // beyond scope of the source
        {EHOSTUNREACH, 0}, // address unreachable
        {ECONNREFUSED, 1}, // port unreachable
        {EACCES, 1},       // source failed ingress/egress policy
        {EACCES, 1},       // reject route
    };
    int fatal = 0;
    *err = EPROTO;
    switch (type) {
    case ICMPV6_DEST_UNREACH:
        fatal = 1;
        if (code < sizeof(tab_unreach) / sizeof(tab_unreach[0])) {
            *err = tab_unreach[code].err;
            fatal = tab_unreach[code].fatal;
        }
        break;
    case ICMPV6_PKT_TOOBIG:
        *err = EMSGSIZE;
        break;
    case ICMPV6_PARAMPROB:
        *err = EPROTO;
        fatal = 1;
        break;
    case ICMPV6_TIME_EXCEED:
        *err = EHOSTUNREACH;
        break;
    default:
        break;
    }
    return fatal;
}

void icmpv6_flow_init(struct sock *sk, struct flowi6 *fl6, u8 type, const struct in6_addr *saddr,
                      const struct in6_addr *daddr, int oif)
{
    memset(fl6, 0, sizeof(*fl6));
    fl6->saddr = *saddr;
    fl6->daddr = *daddr;
    fl6->flowi6_proto = IPPROTO_ICMPV6;
    fl6->fl6_icmp_type = type;
    fl6->fl6_icmp_code = 0;
    fl6->flowi6_oif = oif;
    security_sk_classify_flow(sk, reinterpret_cast<struct flowi *>(fl6));
}

struct ctl_table *ipv6_icmp_sysctl_init(struct net *net)
{
    auto *table = static_cast<struct ctl_table *>(kzalloc(2 * sizeof(struct ctl_table), GFP_KERNEL_CTX));
    if (!table)
        return nullptr;
    table[0].procname = "ratelimit";
    table[0].data = &net->ipv6.icmpv6_time;
    table[0].maxlen = sizeof(int);
    table[0].mode = 0644;
    table[0].proc_handler = proc_dointvec_ms_jiffies;
    return table;
}

int __init icmpv6_init(void)
{
    int err = register_pernet_subsys(&icmpv6_sk_ops);
    if (err < 0)
        return err;
    err = -EAGAIN;
    if (inet6_add_protocol(&icmpv6_protocol, IPPROTO_ICMPV6) < 0)
        goto fail;
    err = inet6_register_icmp_sender(icmp6_send);
    if (err)
        goto sender_reg_err;
    return 0;

sender_reg_err:
    inet6_del_protocol(&icmpv6_protocol, IPPROTO_ICMPV6);
fail:
    pr_err("IPv6: Failed to register ICMP6 protocol\n");
    unregister_pernet_subsys(&icmpv6_sk_ops);
    return err;
}

void icmpv6_cleanup(void)
{
    inet6_unregister_icmp_sender(icmp6_send);
    unregister_pernet_subsys(&icmpv6_sk_ops);
    inet6_del_protocol(&icmpv6_protocol, IPPROTO_ICMPV6);
}

} // extern "C"

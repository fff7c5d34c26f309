// ICMP for IPv4: answers echo and timestamp requests, passes error
// messages to the protocol whose packet caused them, and sends errors on
// behalf of the rest of IPv4.
//
// Everything here runs in softirq context or with bottom halves off; it
// never sleeps.  Messages go out through one raw control socket per CPU
// and namespace, taken with a try-lock: ICMP re-entered while sending
// ICMP on the same CPU drops the new message rather than deadlock.  No
// ICMP error is ever sent about an ICMP error.
// Operation tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <tovix/errno.h>
#include <tovix/rculist.h>
#include <tovix/slab.h>
#include <tovix/tcp_states.h>
#include <tovix/wait.h>
#include <tovix/icmp.h>
#include <tovix/inet_common.h>
#include <tovix/inet_sock.h>
#include <tovix/inetdevice.h>
#include <tovix/inetpeer.h>
#include <tovix/ip.h>
#include <tovix/ip_fib.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/percpu-alloc.h>
#include <tovix/ping.h>
#include <tovix/printk.h>
#include <tovix/net_utils.h>
#include <tovix/not_built.h>
#include <tovix/checksum.h>
#include <tovix/protocol.h>
#include <tovix/raw.h>
#include <tovix/route.h>
#include <tovix/skbuff.h>
#include <tovix/slab.h>
#include <tovix/snmp.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <tovix/timekeeping.h>
#include <tovix/xfrm.h>
#include <uapi/tovix/in.h>


extern "C" {

const struct icmp_err icmp_err_convert[] = {
    {ENETUNREACH, 0},  // ICMP_NET_UNREACH
    {EHOSTUNREACH, 0}, // ICMP_HOST_UNREACH
    {ENOPROTOOPT, 1},  // ICMP_PROT_UNREACH
    {ECONNREFUSED, 1}, // ICMP_PORT_UNREACH
    {EMSGSIZE, 0},     // ICMP_FRAG_NEEDED
    {EOPNOTSUPP, 0},   // ICMP_SR_FAILED
    {ENETUNREACH, 1},  // ICMP_NET_UNKNOWN
    {EHOSTDOWN, 1},    // ICMP_HOST_UNKNOWN
    {ENONET, 1},       // ICMP_HOST_ISOLATED
    {ENETUNREACH, 1},  // ICMP_NET_ANO
    {EHOSTUNREACH, 1}, // ICMP_HOST_ANO
    {ENETUNREACH, 0},  // ICMP_NET_UNR_TOS
    {EHOSTUNREACH, 0}, // ICMP_HOST_UNR_TOS
    {EHOSTUNREACH, 1}, // ICMP_PKT_FILTERED
    {EHOSTUNREACH, 1}, // ICMP_PREC_VIOLATION
    {EHOSTUNREACH, 1}, // ICMP_PREC_CUTOFF
};

} // extern "C"

namespace {

// What one message is built from.
struct icmp_bxm {
    struct sk_buff *skb; // the packet it is about, or the request answered
    int offset;          // where the quoted or echoed bytes start in it
    int data_len;        // how many of them

    struct {
        struct icmphdr icmph;
        __be32 times[3];
    } data;
    int head_len; // bytes of `data` before the quoted ones
    struct ip_options_data replyopts;
};

struct icmp_control {
    void (*handler)(struct sk_buff *skb);
    bool error; // the type reports an error
};

void icmp_discard(struct sk_buff *) {}
void icmp_unreach(struct sk_buff *skb);
void icmp_redirect(struct sk_buff *skb);
void icmp_echo(struct sk_buff *skb);
void icmp_timestamp(struct sk_buff *skb);

// Echo replies belong to ping sockets; raw ICMP sockets have seen the
// packet already.
void icmp_echoreply(struct sk_buff *skb) { ping_rcv(skb); }

// Whether the message's checksum holds (the whole ICMP message).
bool icmp_checksum_ok(struct sk_buff *skb)
{
    if (skb->ip_summed == CHECKSUM_UNNECESSARY)
        return true;
    if (skb->ip_summed == CHECKSUM_COMPLETE && !csum_fold(skb->csum))
        return true;
    return csum_fold(skb_checksum(skb, 0, (int)skb->len, 0)) == 0;
}

inline u32 IP4_REPLY_MARK(const struct net *net, u32 mark) { return net->ipv4.sysctl_fwmark_reflect ? mark : 0; }

constexpr struct icmp_control icmp_pointers[NR_ICMP_TYPES + 1] = {
    {icmp_echoreply, false}, // 0 echo reply
    {icmp_discard, true},    // 1
    {icmp_discard, true},    // 2
    {icmp_unreach, true},    // 3 destination unreachable
    {icmp_unreach, true},    // 4 source quench
    {icmp_redirect, true},   // 5 redirect
    {icmp_discard, true},    // 6
    {icmp_discard, true},    // 7
    {icmp_echo, false},      // 8 echo
    {icmp_discard, true},    // 9 router advertisement
    {icmp_discard, true},    // 10 router solicitation
    {icmp_unreach, true},    // 11 time exceeded
    {icmp_unreach, true},    // 12 parameter problem
    {icmp_timestamp, false}, // 13 timestamp
    {icmp_discard, false},   // 14 timestamp reply
    {icmp_discard, false},   // 15 information request
    {icmp_discard, false},   // 16 information reply
    {icmp_discard, false},   // 17 address mask request
    {icmp_discard, false},   // 18 address mask reply
};

inline bool icmp_is_err(int type) { return type <= NR_ICMP_TYPES && icmp_pointers[type].error; }

inline struct sock *icmp_sk(struct net *net) { return net->ipv4.icmp_sk[raw_smp_processor_id()]; }

inline struct sock *icmp_xmit_lock(struct net *net) { return inet_ctl_sock_trylock(net->ipv4.icmp_sk); }
inline void icmp_xmit_unlock(struct sock *sk) { inet_ctl_sock_unlock(sk); }

bool icmpv4_xrlim_allow(struct net *net, struct rtable *rt, struct flowi4 *fl4, int type, int code)
{
    struct dst_entry *dst = &rt->dst;
    if (type > NR_ICMP_TYPES)
        return true;
    // Path-MTU discovery must never be starved.
    if (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED)
        return true;
    if (dst->dev && (dst->dev->flags & IFF_LOOPBACK))
        return true;
    if (!((1 << type) & net->ipv4.sysctl_icmp_ratemask))
        return true;
    bool rc = true;
    struct inet_peer *peer = inet_getpeer_v4(net->ipv4.peers, fl4->daddr, 1);
    rc = inet_peer_xrlim_allow(peer, net->ipv4.sysctl_icmp_ratelimit);
    if (peer)
        inet_putpeer(peer);
    return rc;
}

int icmp_glue_bits(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb)
{
    struct icmp_bxm *icmp_param = static_cast<struct icmp_bxm *>(from);
    __wsum csum = skb_copy_and_csum_bits(icmp_param->skb, icmp_param->offset + offset, reinterpret_cast<u8 *>(to), len, 0);
    skb->csum = csum_block_add(skb->csum, csum, odd);
    // No connection tracking to carry over to the error.
    return 0;
}

void icmp_push_reply(struct icmp_bxm *icmp_param, struct flowi4 *fl4, struct ipcm_cookie *ipc, struct rtable **rt)
{
    struct sock *sk = icmp_sk(dev_net((*rt)->dst.dev));
    if (ip_append_data(sk, fl4, icmp_glue_bits, icmp_param, icmp_param->data_len + icmp_param->head_len,
                       icmp_param->head_len, ipc, rt, MSG_DONTWAIT) < 0) {
        ICMP_INC_STATS_BH(sock_net(sk), ICMP_MIB_OUTERRORS);
        ip_flush_pending_frames(sk);
        return;
    }
    struct sk_buff *skb = skb_peek(&sk->sk_write_queue);
    if (skb) {
        struct icmphdr *icmph = icmp_hdr(skb);
        __wsum csum = 0;
        struct sk_buff *skb1;
        skb_queue_walk(&sk->sk_write_queue, skb1) { csum = csum_add(csum, skb1->csum); }
        memcpy(icmph, &icmp_param->data, icmp_param->head_len);
        csum = csum_partial(icmph, icmp_param->head_len, csum);
        icmph->checksum = csum_fold(csum);
        skb->ip_summed = CHECKSUM_NONE;
        ip_push_pending_frames(sk, fl4);
    }
}

void icmp_reply(struct icmp_bxm *icmp_param, struct sk_buff *skb)
{
    struct ipcm_cookie ipc;
    struct rtable *rt = skb_rtable(skb);
    struct net *net = dev_net(rt->dst.dev);
    struct flowi4 fl4;
    struct sock *sk;
    struct inet_sock *inet;
    __be32 daddr, saddr;
    u32 mark = IP4_REPLY_MARK(net, skb->mark);

    if (ip_options_echo(&icmp_param->replyopts.opt.opt, skb))
        return;

    sk = icmp_xmit_lock(net);
    if (!sk)
        return;
    inet = inet_sk(sk);

    icmp_param->data.icmph.checksum = 0;

    inet->tos = ip_hdr(skb)->tos;
    sk->sk_mark = mark;
    daddr = ipc.addr = ip_hdr(skb)->saddr;
    saddr = fib_compute_spec_dst(skb);
    ipc.opt = nullptr;
    ipc.tx_flags = 0;
    ipc.ttl = 0;
    ipc.tos = -1;
    if (icmp_param->replyopts.opt.opt.optlen) {
        ipc.opt = &icmp_param->replyopts.opt;
        if (ipc.opt->opt.srr)
            daddr = icmp_param->replyopts.opt.opt.faddr;
    }
    memset(&fl4, 0, sizeof(fl4));
    fl4.daddr = daddr;
    fl4.saddr = saddr;
    fl4.flowi4_mark = mark;
    fl4.flowi4_tos = RT_TOS(ip_hdr(skb)->tos);
    fl4.flowi4_proto = IPPROTO_ICMP;
    rt = ip_route_output_key(net, &fl4);
    if (IS_ERR(rt))
        goto out_unlock;
    if (icmpv4_xrlim_allow(net, rt, &fl4, icmp_param->data.icmph.type, icmp_param->data.icmph.code))
        icmp_push_reply(icmp_param, &fl4, &ipc, &rt);
    ip_rt_put(rt);
out_unlock:
    icmp_xmit_unlock(sk);
}

struct rtable *icmp_route_lookup(struct net *net, struct flowi4 *fl4, struct sk_buff *skb_in,
                                 const struct iphdr *iph, __be32 saddr, u8 tos, u32 mark, int type, int code,
                                 struct icmp_bxm *param)
{
    memset(fl4, 0, sizeof(*fl4));
    fl4->daddr = (param->replyopts.opt.opt.srr ? param->replyopts.opt.opt.faddr : iph->saddr);
    fl4->saddr = saddr;
    fl4->flowi4_mark = mark;
    fl4->flowi4_tos = RT_TOS(tos);
    fl4->flowi4_proto = IPPROTO_ICMP;
    fl4->fl4_icmp_type = (u8)type;
    fl4->fl4_icmp_code = (u8)code;
    struct rtable *rt = __ip_route_output_key(net, fl4);
    if (IS_ERR(rt))
        return rt;

    // The message may itself be covered by an IPsec policy.
    struct rtable *first = rt;
    rt = reinterpret_cast<struct rtable *>(xfrm_lookup(net, &rt->dst, flowi4_to_flowi(fl4), nullptr, 0));
    if (!IS_ERR(rt)) {
        if (rt != first)
            return rt;
    } else if (PTR_ERR(rt) == -EPERM) {
        rt = nullptr;
    } else {
        return rt;
    }

    // Else the flow of the packet it answers, reversed, decides.
    struct flowi4 fl4_dec;
    int err = xfrm_decode_session_reverse(skb_in, flowi4_to_flowi(&fl4_dec), AF_INET);
    struct rtable *rt2 = nullptr;
    if (!err) {
        if (inet_addr_type(net, fl4_dec.saddr) == RTN_LOCAL) {
            rt2 = __ip_route_output_key(net, &fl4_dec);
            if (IS_ERR(rt2))
                err = (int)PTR_ERR(rt2);
        } else {
            struct flowi4 fl4_2 = {};
            fl4_2.daddr = fl4_dec.saddr;
            rt2 = ip_route_output_flow(net, &fl4_2, nullptr);
            if (IS_ERR(rt2)) {
                err = (int)PTR_ERR(rt2);
            } else {
                // Resolved as if it arrived, keeping the packet's own route.
                const unsigned long orefdst = skb_in->_skb_refdst;
                err = ip_route_input(skb_in, fl4_dec.daddr, fl4_dec.saddr, RT_TOS(tos), rt2->dst.dev);
                dst_release(&rt2->dst);
                rt2 = skb_rtable(skb_in);
                skb_in->_skb_refdst = orefdst;
            }
        }
    }
    if (!err) {
        rt2 = reinterpret_cast<struct rtable *>(
            xfrm_lookup(net, &rt2->dst, flowi4_to_flowi(&fl4_dec), nullptr, XFRM_LOOKUP_ICMP));
        if (!IS_ERR(rt2)) {
            if (rt)
                dst_release(&rt->dst);
            memcpy(fl4, &fl4_dec, sizeof(*fl4));
            return rt2;
        }
        if (PTR_ERR(rt2) == -EPERM) {
            if (rt)
                dst_release(&rt->dst);
            return rt2;
        }
        err = (int)PTR_ERR(rt2);
    }
    return rt ? rt : static_cast<struct rtable *>(ERR_PTR(err));
}

// ---- receive handlers

void icmp_socket_deliver(struct sk_buff *skb, u32 info)
{
    const struct iphdr *iph = reinterpret_cast<const struct iphdr *>(skb->data);
    // The quoted header and the 8 bytes after it are what the protocol
    // handlers look at.
    if (!pskb_may_pull(skb, iph->ihl * 4 + 8))
        return;
    iph = reinterpret_cast<const struct iphdr *>(skb->data);
    const int protocol = iph->protocol;
    raw_icmp_error(skb, protocol, info);

    rcu_read_lock();
    const struct net_protocol *ipprot = rcu_dereference(inet_protos[protocol]);
    if (ipprot && ipprot->err_handler)
        ipprot->err_handler(skb, info);
    rcu_read_unlock();
}

void icmp_unreach(struct sk_buff *skb)
{
    struct net *net = dev_net(skb_dst(skb)->dev);
    const struct iphdr *iph;
    struct icmphdr *icmph;
    u32 info = 0;

    if (!pskb_may_pull(skb, sizeof(struct iphdr)))
        goto out_err;

    icmph = icmp_hdr(skb);
    iph = reinterpret_cast<const struct iphdr *>(skb->data);

    if (iph->ihl < 5)
        goto out_err;

    if (icmph->type == ICMP_DEST_UNREACH) {
        switch (icmph->code & 15) {
        case ICMP_NET_UNREACH:
        case ICMP_HOST_UNREACH:
        case ICMP_PROT_UNREACH:
        case ICMP_PORT_UNREACH:
            break;
        case ICMP_FRAG_NEEDED:
            switch (net->ipv4.sysctl_ip_no_pmtu_disc) {
            default:
                if (net_msg_warn && net_ratelimit())
                    pr_info("icmp: %pI4: fragmentation needed and DF set\n", &iph->daddr);
                break;
            case 2:
                goto out;
            case 3: {
                const struct net_protocol *prot = nullptr;
                rcu_read_lock();
                prot = rcu_dereference(inet_protos[iph->protocol]);
                const bool strict = prot && prot->icmp_strict_tag_validation;
                rcu_read_unlock();
                if (!strict)
                    goto out;
            }
                [[fallthrough]];
            case 0:
                info = ntohs(icmph->un.frag.mtu);
            }
            break;
        case ICMP_SR_FAILED:
            if (net_msg_warn && net_ratelimit())
                pr_info("icmp: %pI4: Source Route Failed\n", &iph->daddr);
            break;
        default:
            break;
        }
        if (icmph->code > NR_ICMP_UNREACH)
            goto out;
    } else if (icmph->type == ICMP_PARAMETERPROB)
        info = ntohl(icmph->un.gateway) >> 24;

    if (!net->ipv4.sysctl_icmp_ignore_bogus_error_responses &&
        inet_addr_type(net, iph->daddr) == RTN_BROADCAST) {
        if (net_ratelimit())
            pr_warn("icmp: %pI4 sent an invalid ICMP type %u, code %u error to a broadcast: %pI4 on %s\n",
                    &ip_hdr(skb)->saddr, icmph->type, icmph->code, &iph->daddr,
                    skb->dev ? skb->dev->name : "");
        goto out;
    }

    icmp_socket_deliver(skb, info);
out:
    return;
out_err:
    ICMP_INC_STATS_BH(net, ICMP_MIB_INERRORS);
}

void icmp_redirect(struct sk_buff *skb)
{
    if (skb->len < sizeof(struct iphdr)) {
        ICMP_INC_STATS_BH(dev_net(skb->dev), ICMP_MIB_INERRORS);
        return;
    }
    if (!pskb_may_pull(skb, sizeof(struct iphdr)))
        return;
    icmp_socket_deliver(skb, icmp_hdr(skb)->un.gateway);
}

void icmp_echo(struct sk_buff *skb)
{
    struct net *net = dev_net(skb_dst(skb)->dev);
    if (net->ipv4.sysctl_icmp_echo_ignore_all)
        return;
    struct icmp_bxm icmp_param;
    icmp_param.data.icmph = *icmp_hdr(skb);
    icmp_param.data.icmph.type = ICMP_ECHOREPLY;
    icmp_param.skb = skb;
    icmp_param.offset = 0;
    icmp_param.data_len = (int)skb->len;
    icmp_param.head_len = sizeof(struct icmphdr);
    icmp_reply(&icmp_param, skb);
}

void icmp_timestamp(struct sk_buff *skb)
{
    if (skb->len < 4) {
        ICMP_INC_STATS_BH(dev_net(skb_dst(skb)->dev), ICMP_MIB_INERRORS);
        return;
    }
    struct timespec tv;
    getnstimeofday(&tv);
    struct icmp_bxm icmp_param;
    icmp_param.data.times[1] = htonl((u32)((tv.tv_sec % 86400) * MSEC_PER_SEC + tv.tv_nsec / NSEC_PER_MSEC));
    icmp_param.data.times[2] = icmp_param.data.times[1];
    if (skb_copy_bits(skb, 0, &icmp_param.data.times[0], 4))
        return;
    icmp_param.data.icmph = *icmp_hdr(skb);
    icmp_param.data.icmph.type = ICMP_TIMESTAMPREPLY;
    icmp_param.data.icmph.code = 0;
    icmp_param.skb = skb;
    icmp_param.offset = 0;
    icmp_param.data_len = 0;
    icmp_param.head_len = sizeof(struct icmphdr) + 12;
    icmp_reply(&icmp_param, skb);
}

// ---- per-namespace control sockets

void icmp_sk_exit(struct net *net)
{
    if (!net->ipv4.icmp_sk)
        return;
    int i;
    for_each_possible_cpu(i) if (net->ipv4.icmp_sk[i]) inet_ctl_sock_destroy(net->ipv4.icmp_sk[i]);
    kfree(net->ipv4.icmp_sk);
    net->ipv4.icmp_sk = nullptr;
}

int icmp_sk_init(struct net *net)
{
    net->ipv4.icmp_sk = static_cast<struct sock **>(kzalloc(nr_cpu_ids * sizeof(struct sock *), GFP_KERNEL_CTX));
    if (!net->ipv4.icmp_sk)
        return -ENOMEM;
    int i;
    for_each_possible_cpu(i) {
        struct sock *sk;
        int err = inet_ctl_sock_create(&sk, PF_INET, SOCK_RAW, IPPROTO_ICMP, net);
        if (err < 0) {
            icmp_sk_exit(net);
            return err;
        }
        net->ipv4.icmp_sk[i] = sk;
        // Room for a few 64 KiB replies in flight.
        sk->sk_sndbuf = 2 * SKB_TRUESIZE(64 * 1024);
        sock_set_flag(sk, SOCK_USE_WRITE_QUEUE);
        inet_sk(sk)->pmtudisc = IP_PMTUDISC_DONT;
    }
    net->ipv4.sysctl_icmp_echo_ignore_all = 0;
    net->ipv4.sysctl_icmp_echo_ignore_broadcasts = 1;
    net->ipv4.sysctl_icmp_ignore_bogus_error_responses = 1;
    net->ipv4.sysctl_icmp_ratelimit = 1 * HZ;
    net->ipv4.sysctl_icmp_ratemask = 0x1818;
    net->ipv4.sysctl_icmp_errors_use_inbound_ifaddr = 0;
    return 0;
}

struct pernet_operations icmp_sk_ops = {
    .init = icmp_sk_init,
    .exit = icmp_sk_exit,
};

} // namespace

extern "C" {

void icmp_out_count(struct net *net, unsigned char type)
{
    ICMPMSGOUT_INC_STATS(net, type);
    ICMP_INC_STATS(net, ICMP_MIB_OUTMSGS);
}

void icmp_send(struct sk_buff *skb_in, int type, int code, __be32 info)
{
    struct rtable *rt = skb_rtable(skb_in);
    if (!rt)
        return;
    struct net *net = dev_net(rt->dst.dev);

    // The header must lie inside the buffer, whole.
    if ((u8 *)skb_network_header(skb_in) < skb_in->head ||
        (skb_network_header(skb_in) + sizeof(struct iphdr)) > skb_tail_pointer(skb_in))
        return;
    const struct iphdr *iph = ip_hdr(skb_in);

    // Only about packets addressed to this host at the link layer.
    if (skb_in->pkt_type != PACKET_HOST)
        return;
    if (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST))
        return;
    // Only about the first fragment.
    if (iph->frag_off & htons(IP_OFFSET))
        return;

    if (icmp_pointers[type].error) {
        // Never an error about an error (unknown types count as errors).
        if (iph->protocol == IPPROTO_ICMP) {
            u8 _inner_type;
            const u8 *itp = static_cast<const u8 *>(
                skb_header_pointer(skb_in, skb_network_header(skb_in) + (iph->ihl << 2) + offsetof(struct icmphdr, type) -
                                               skb_in->data,
                                   sizeof(_inner_type), &_inner_type));
            if (!itp)
                return;
            if (*itp > NR_ICMP_TYPES || icmp_pointers[*itp].error)
                return;
        }
    }

    struct icmp_bxm *icmp_param = static_cast<struct icmp_bxm *>(kmalloc(sizeof(*icmp_param), GFP_ATOMIC_CTX));
    if (!icmp_param)
        return;

    struct sock *sk = icmp_xmit_lock(net);
    if (!sk)
        goto out_free;

    {
        __be32 saddr = iph->daddr;
        if (!(rt->rt_flags & RTCF_LOCAL)) {
            struct net_device *dev = nullptr;
            saddr = 0;
            rcu_read_lock();
            if (rt_is_input_route(rt) && net->ipv4.sysctl_icmp_errors_use_inbound_ifaddr) {
                dev = dev_get_by_index_rcu(net, rt->rt_iif ? rt->rt_iif : skb_in->skb_iif);
                if (dev)
                    saddr = inet_select_addr(dev, 0, RT_SCOPE_LINK);
            }
            rcu_read_unlock();
        }

        const u8 tos = icmp_pointers[type].error ? ((iph->tos & IPTOS_TOS_MASK) | IPTOS_PREC_INTERNETCONTROL)
                                                 : iph->tos;
        const u32 mark = IP4_REPLY_MARK(net, skb_in->mark);

        if (ip_options_echo(&icmp_param->replyopts.opt.opt, skb_in))
            goto out_unlock;

        icmp_param->data.icmph.type = (u8)type;
        icmp_param->data.icmph.code = (u8)code;
        icmp_param->data.icmph.un.gateway = info;
        icmp_param->data.icmph.checksum = 0;
        icmp_param->skb = skb_in;
        icmp_param->offset = (int)skb_network_offset(skb_in);
        inet_sk(sk)->tos = tos;
        sk->sk_mark = mark;

        struct ipcm_cookie ipc;
        ipc.addr = iph->saddr;
        ipc.opt = &icmp_param->replyopts.opt;
        ipc.tx_flags = 0;
        ipc.ttl = 0;
        ipc.tos = -1;

        struct flowi4 fl4;
        rt = icmp_route_lookup(net, &fl4, skb_in, iph, saddr, tos, mark, type, code, icmp_param);
        if (IS_ERR(rt))
            goto out_unlock;

        if (!icmpv4_xrlim_allow(net, rt, &fl4, type, code))
            goto ende;

        {
            // RFC 1812: the whole message fits in 576 bytes.
            int room = (int)dst_mtu(&rt->dst);
            if (room > 576)
                room = 576;
            room -= sizeof(struct iphdr) + icmp_param->replyopts.opt.opt.optlen;
            room -= sizeof(struct icmphdr);

            icmp_param->data_len = (int)(skb_tail_pointer(skb_in) - skb_network_header(skb_in));
            icmp_param->data_len = (int)skb_in->len - icmp_param->offset;
            if (icmp_param->data_len > room)
                icmp_param->data_len = room;
            icmp_param->head_len = sizeof(struct icmphdr);

            icmp_push_reply(icmp_param, &fl4, &ipc, &rt);
        }
    ende:
        ip_rt_put(rt);
    out_unlock:
        icmp_xmit_unlock(sk);
    }
out_free:
    kfree(icmp_param);
}

int icmp_rcv(struct sk_buff *skb)
{
    struct rtable *rt = skb_rtable(skb);
    struct net *net = dev_net(rt->dst.dev);
    struct icmphdr *icmph;

    if (!xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb) &&
        !xfrm_icmp_quote_allowed(skb, sizeof(*icmph), sizeof(struct iphdr), AF_INET))
        goto drop;
    ICMP_INC_STATS_BH(net, ICMP_MIB_INMSGS);

    if (!icmp_checksum_ok(skb))
        goto csum_error;

    if (!pskb_pull(skb, sizeof(*icmph)))
        goto error;

    icmph = icmp_hdr(skb);
    ICMPMSGIN_INC_STATS_BH(net, icmph->type);

    if (icmph->type > NR_ICMP_TYPES)
        goto error;

    if (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST)) {
        // RFC 1122 3.2.2.6 lets a host ignore broadcast echoes; the
        // other requests to a group or broadcast are not answered at all.
        if ((icmph->type == ICMP_ECHO || icmph->type == ICMP_TIMESTAMP) &&
            net->ipv4.sysctl_icmp_echo_ignore_broadcasts)
            goto error;
        if (icmph->type != ICMP_ECHO && icmph->type != ICMP_TIMESTAMP && icmph->type != ICMP_ADDRESS &&
            icmph->type != ICMP_ADDRESSREPLY)
            goto error;
    }

    icmp_pointers[icmph->type].handler(skb);

drop:
    kfree_skb(skb);
    return 0;
csum_error:
    ICMP_INC_STATS_BH(net, ICMP_MIB_CSUMERRORS);
error:
    ICMP_INC_STATS_BH(net, ICMP_MIB_INERRORS);
    goto drop;
}

void icmp_err(struct sk_buff *skb, u32 info)
{
    const struct iphdr *iph = reinterpret_cast<const struct iphdr *>(skb->data);
    const int offset = iph->ihl << 2;
    const struct icmphdr *icmph = reinterpret_cast<const struct icmphdr *>(skb->data + offset);
    const int type = icmp_hdr(skb)->type;
    const int code = icmp_hdr(skb)->code;
    struct net *net = dev_net(skb->dev);

    // Errors about echo requests and the like belong to ping sockets;
    // about an echo reply this host sent, only the path matters.
    if (icmph->type != ICMP_ECHOREPLY) {
        ping_err(skb, offset, info);
        return;
    }
    if (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED)
        ipv4_update_pmtu(skb, net, info, 0, 0, IPPROTO_ICMP, 0);
    else if (type == ICMP_REDIRECT)
        ipv4_redirect(skb, net, 0, 0, IPPROTO_ICMP, 0);
}

int __init icmp_init(void) { return register_pernet_subsys(&icmp_sk_ops); }

} // extern "C"

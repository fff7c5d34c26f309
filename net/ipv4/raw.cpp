// Raw IPv4 sockets: whole IP packets of one protocol number, in and out.
//
// Input offers every local packet, IP header included, to each raw socket
// of its protocol before the protocol handler sees it (the packet itself
// stays with the caller; sockets get clones).  Output either lets IPv4
// build the header or takes the caller's header as it stands (IP_HDRINCL).
// The socket table is read in softirq context under the read side of its
// lock; hashing takes the write side with bottom halves off.
// Operation tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <tovix/capability.h>
#include <tovix/errno.h>
#include <tovix/cred.h>
#include <tovix/fs.h>
#include <tovix/rculist.h>
#include <tovix/slab.h>
#include <tovix/tcp_states.h>
#include <tovix/wait.h>
#include <tovix/icmp.h>
#include <tovix/igmp.h>
#include <tovix/inet_common.h>
#include <tovix/inet_sock.h>
#include <tovix/ip_fib.h>
#include <tovix/mroute.h>
#include <tovix/ip.h>
#include <tovix/net_namespace.h>
#include <tovix/printk.h>
#include <tovix/proc_fs.h>
#include <tovix/raw.h>
#include <tovix/route.h>
#include <tovix/sched.h>
#include <tovix/scm.h>
#include <tovix/seq_file_net.h>
#include <tovix/skbuff.h>
#include <tovix/snmp.h>
#include <tovix/sock.h>
#include <tovix/uaccess.h>
#include <tovix/uio.h>
#include <tovix/zarkle.h>
#include <tovix/xfrm.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/sockios.h>

extern "C" {
struct raw_hashinfo raw_v4_hashinfo = {
    .lock = __RW_LOCK_UNLOCKED(raw_v4_hashinfo.lock),
    .ht = {},
};
}

namespace {

// The table links sockets through sk_node; a hashed socket holds a
// reference for its chain.
inline struct sock *sk_of(struct hlist_node *n)
{
    return n ? container_of(n, struct sock, sk_node) : nullptr;
}
inline struct sock *sk_next(const struct sock *sk) { return sk_of(sk->sk_node.next); }
inline struct sock *sk_head(const struct hlist_head *h) { return sk_of(h->first); }

// A positive transmit result: the packet went out into a congested queue.
constexpr int XMIT_CONGESTED = 0x02;

inline bool ipv4_is_multicast(__be32 addr) { return (addr & htonl(0xf0000000)) == htonl(0xe0000000); }

// The route tos of a send: the control message's TOS when given, else the
// socket's, with the on-link bit for SOCK_LOCALROUTE.
inline u8 get_rtconn_flags(const struct ipcm_cookie *ipc, const struct sock *sk)
{
    const u8 tos = ipc->tos != -1 ? (u8)ipc->tos : inet_sk(sk)->tos;
    return (u8)(RT_TOS(tos) | (sock_flag(sk, SOCK_LOCALROUTE) ? RTO_ONLINK : 0));
}

// A raw socket: the IPv4 socket plus the ICMP type filter.
struct raw_sock {
    struct inet_sock inet;
    struct icmp_filter filter;
    u32 ipmr_table;
};

inline struct raw_sock *raw_sk(const struct sock *sk)
{
    return reinterpret_cast<struct raw_sock *>(const_cast<struct sock *>(sk));
}

// The filter drops ICMP types below 32 whose bit is set; an ICMP header
// that cannot be read counts as dropped for this socket.
bool icmp_filter(const struct sock *sk, const struct sk_buff *skb)
{
    struct icmphdr _hdr;
    const struct icmphdr *hdr =
        static_cast<const struct icmphdr *>(skb_header_pointer(skb, skb_transport_offset(skb), sizeof(_hdr), &_hdr));
    if (!hdr)
        return true;
    unsigned type = hdr->type;
    if (type < 32)
        return (raw_sk(sk)->filter.data >> type) & 1;
    return false;
}

int raw_rcv(struct sock *sk, struct sk_buff *skb)
{
    if (!xfrm4_policy_check(sk, XFRM_POLICY_IN, skb)) {
        atomic_inc(&sk->sk_drops);
        kfree_skb(skb);
        return RX_RESULT_DROP;
    }
    // No connection tracking is attached in this build.
    skb_push(skb, skb->data - skb_network_header(skb));
    ipv4_pktinfo_prepare(sk, skb);
    raw_rcv_skb(sk, skb);
    return 0;
}

// Offers the packet to each matching socket of chain `hash`.
bool raw_v4_input(struct sk_buff *skb, const struct iphdr *iph, int hash)
{
    bool delivered = false;
    struct hlist_head *head = &raw_v4_hashinfo.ht[hash];
    read_lock(&raw_v4_hashinfo.lock);
    if (hlist_empty(head))
        goto out;
    {
        struct net *net = dev_net(skb->dev);
        struct sock *sk = __raw_v4_lookup(net, sk_head(head), iph->protocol, iph->saddr, iph->daddr,
                                          skb->dev->ifindex);
        while (sk) {
            delivered = true;
            // A multicast datagram also passes the socket's source filter.
            if ((iph->protocol != IPPROTO_ICMP || !icmp_filter(sk, skb)) &&
                ip_mc_sf_allow(sk, iph->daddr, iph->saddr, skb->dev->ifindex)) {
                struct sk_buff *clone = skb_clone(skb, GFP_ATOMIC_CTX);
                if (clone)
                    raw_rcv(sk, clone);
            }
            sk = __raw_v4_lookup(net, sk_next(sk), iph->protocol, iph->saddr, iph->daddr, skb->dev->ifindex);
        }
    }
out:
    read_unlock(&raw_v4_hashinfo.lock);
    return delivered;
}

void raw_err(struct sock *sk, struct sk_buff *skb, u32 info)
{
    struct inet_sock *inet = inet_sk(sk);
    const int type = icmp_hdr(skb)->type;
    const int code = icmp_hdr(skb)->code;
    int err = 0;
    bool harderr = false;

    if (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED)
        ipv4_sk_update_pmtu(skb, sk, info);
    else if (type == ICMP_REDIRECT) {
        ipv4_sk_redirect(skb, sk);
        return;
    }

    // Only sockets that asked for errors or are connected hear of them.
    if (!inet->recverr && sk->sk_state != TCP_ESTABLISHED)
        return;

    switch (type) {
    default:
    case ICMP_TIME_EXCEEDED:
        err = EHOSTUNREACH;
        break;
    case ICMP_SOURCE_QUENCH:
        return;
    case ICMP_PARAMETERPROB:
        err = EPROTO;
        harderr = true;
        break;
    case ICMP_DEST_UNREACH:
        err = EHOSTUNREACH;
        if (code > NR_ICMP_UNREACH)
            break;
        err = icmp_err_convert[code].errno;
        harderr = icmp_err_convert[code].fatal;
        if (code == ICMP_FRAG_NEEDED) {
            harderr = inet->pmtudisc != IP_PMTUDISC_DONT;
            err = EMSGSIZE;
        }
        break;
    }

    if (inet->recverr) {
        const struct iphdr *iph = reinterpret_cast<const struct iphdr *>(skb->data);
        u8 *payload = skb->data + iph->ihl * 4;
        if (inet->hdrincl)
            payload = skb->data;
        ip_icmp_error(sk, skb, err, 0, info, payload);
    }

    if (inet->recverr || harderr) {
        sk->sk_err = err;
        sk->sk_error_report(sk);
    }
}

// Header-inclusion output: the caller's bytes are the whole packet.
int raw_send_hdrinc(struct sock *sk, struct flowi4 *fl4, void *from, size_t length, struct rtable **rtp,
                    unsigned int flags)
{
    struct inet_sock *inet = inet_sk(sk);
    struct net *net = sock_net(sk);
    struct rtable *rt = *rtp;
    int err;

    if (length > rt->dst.dev->mtu) {
        ip_local_error(sk, EMSGSIZE, fl4->daddr, inet->inet_dport, rt->dst.dev->mtu);
        return -EMSGSIZE;
    }
    if (flags & MSG_PROBE)
        return 0;

    {
        const int hlen = (int)((rt->dst.dev->hard_header_len + rt->dst.dev->needed_headroom + 15) & ~15u);
        const int tlen = rt->dst.dev->needed_tailroom;
        struct sk_buff *skb = sock_alloc_send_skb(sk, length + hlen + tlen + 15, flags & MSG_DONTWAIT, &err);
        if (!skb)
            goto error;
        skb_reserve(skb, hlen);

        skb->priority = sk->sk_priority;
        skb->mark = sk->sk_mark;
        skb_dst_set(skb, &rt->dst);
        *rtp = nullptr;

        skb_reset_network_header(skb);
        struct iphdr *iph = ip_hdr(skb);
        skb_put(skb, length);

        skb->ip_summed = CHECKSUM_NONE;
        sock_tx_timestamp(sk, &skb_shinfo(skb)->tx_flags);
        skb->transport_header = skb->network_header;

        err = -EFAULT;
        if (memcpy_fromiovecend(reinterpret_cast<unsigned char *>(iph), static_cast<struct iovec *>(from), 0,
                                (int)length))
            goto error_free;

        {
            const unsigned iphlen = iph->ihl * 4;
            // A header longer than the packet would make every reader of
            // the header run past the data.
            err = -EINVAL;
            if (iphlen > length)
                goto error_free;

            if (iphlen >= sizeof(*iph)) {
                if (!iph->saddr)
                    iph->saddr = fl4->saddr;
                iph->check = 0;
                iph->tot_len = htons((u16)length);
                if (!iph->id)
                    ip_select_ident(skb, nullptr);
                iph->check = ip_fast_csum(reinterpret_cast<unsigned char *>(iph), iph->ihl);
            }
            // The ICMP type is the byte after the header the caller wrote;
            // the transport header still points at the IP header here.
            if (iph->protocol == IPPROTO_ICMP && length >= iphlen + sizeof(struct icmphdr))
                icmp_out_count(net, reinterpret_cast<u8 *>(iph)[iphlen]);
        }

        err = ZK_HOOK(ZKPROTO_IPV4, ZK_INET_LOCAL_OUT, skb, nullptr, rt->dst.dev, dst_output);
        if (err > 0)
            err = err == XMIT_CONGESTED ? 0 : -ENOBUFS;
        if (err)
            goto error;
        return 0;

    error_free:
        kfree_skb(skb);
    }
error:
    IP_INC_STATS(net, IPSTATS_MIB_OUTDISCARDS);
    if (err == -ENOBUFS && !inet->recverr)
        err = 0;
    return err;
}

// Reads the ICMP type and code of an ordinary ICMP send into the flow, so
// that policy and rate limits see them.
int raw_probe_proto_opt(struct flowi4 *fl4, struct msghdr *msg)
{
    if (fl4->flowi4_proto != IPPROTO_ICMP)
        return 0;
    if (!msg->msg_iov)
        return 0;
    u8 type = 0, code = 0;
    int probed = 0;
    for (size_t i = 0; i < msg->msg_iovlen; i++) {
        struct iovec *iov = &msg->msg_iov[i];
        if (!iov || !iov->iov_len)
            continue;
        const u8 __user *base = static_cast<const u8 __user *>(iov->iov_base);
        if (probed == 0) {
            if (get_user(type, base))
                return -EFAULT;
            probed = 1;
            if (iov->iov_len >= 2) {
                if (get_user(code, base + 1))
                    return -EFAULT;
                probed = 2;
            }
        } else {
            if (get_user(code, base))
                return -EFAULT;
            probed = 2;
        }
        if (probed == 2)
            break;
    }
    fl4->fl4_icmp_type = type;
    fl4->fl4_icmp_code = code;
    return 0;
}

struct raw_frag_vec {
    struct iovec *iov;
};

int raw_getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb)
{
    return ip_generic_getfrag(from, to, offset, len, odd, skb);
}

int raw_sendmsg(struct kiocb *, struct sock *sk, struct msghdr *msg, size_t len)
{
    struct inet_sock *inet = inet_sk(sk);
    struct net *net = sock_net(sk);
    struct ipcm_cookie ipc;
    struct rtable *rt = nullptr;
    struct flowi4 fl4;
    int free = 0;
    __be32 daddr;
    __be32 saddr;
    u8 tos;
    int err;
    struct ip_options_data opt_copy;

    err = -EMSGSIZE;
    if (len > 0xFFFF)
        goto out;

    err = -EOPNOTSUPP;
    if (msg->msg_flags & MSG_OOB)
        goto out;

    if (msg->msg_namelen) {
        struct sockaddr_in *usin = static_cast<struct sockaddr_in *>(msg->msg_name);
        err = -EINVAL;
        if (msg->msg_namelen < (int)sizeof(*usin))
            goto out;
        if (usin->sin_family != AF_INET) {
            static bool warned;
            if (!warned) {
                warned = true;
                pr_info("%s: %s forgot to set AF_INET. Fix it!\n", __func__, current->comm);
            }
            err = -EAFNOSUPPORT;
            if (usin->sin_family)
                goto out;
        }
        daddr = usin->sin_addr.s_addr;
    } else {
        err = -EDESTADDRREQ;
        if (sk->sk_state != TCP_ESTABLISHED)
            goto out;
        daddr = inet->inet_daddr;
    }

    ipc.addr = inet->inet_saddr;
    ipc.opt = nullptr;
    ipc.tx_flags = 0;
    ipc.ttl = 0;
    ipc.tos = -1;
    ipc.oif = sk->sk_bound_dev_if;

    if (msg->msg_controllen) {
        err = ip_cmsg_send(net, msg, &ipc, false);
        if (err)
            goto out;
        if (ipc.opt)
            free = 1;
    }

    saddr = ipc.addr;
    ipc.addr = daddr;

    if (!ipc.opt)
        ipc.opt = inet_sk_opt_copy(inet, &opt_copy);

    if (ipc.opt) {
        err = -EINVAL;
        // Options cannot be added to a header the caller wrote.
        if (inet->hdrincl)
            goto done;
        if (ipc.opt->opt.srr) {
            if (!daddr)
                goto done;
            daddr = ipc.opt->opt.faddr;
        }
    }
    tos = get_rtconn_flags(&ipc, sk);
    if (msg->msg_flags & MSG_DONTROUTE)
        tos |= RTO_ONLINK;

    if (ipv4_is_multicast(daddr)) {
        if (!ipc.oif)
            ipc.oif = inet->mc_index;
        if (!saddr)
            saddr = inet->mc_addr;
    } else if (!ipc.oif)
        ipc.oif = inet->uc_index;

    flowi4_init_output(&fl4, ipc.oif, sk->sk_mark, tos, RT_SCOPE_UNIVERSE,
                       inet->hdrincl ? (u8)IPPROTO_RAW : (u8)sk->sk_protocol,
                       inet_sk_flowi_flags(sk) | (inet->hdrincl ? FLOWI_FLAG_KNOWN_NH : 0), daddr, saddr, 0, 0);

    if (!inet->hdrincl) {
        err = raw_probe_proto_opt(&fl4, msg);
        if (err)
            goto done;
    }

    rt = ip_route_output_flow(net, &fl4, sk);
    if (IS_ERR(rt)) {
        err = (int)PTR_ERR(rt);
        rt = nullptr;
        goto done;
    }

    err = -EACCES;
    if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST))
        goto done;

    if (msg->msg_flags & MSG_CONFIRM)
        goto do_confirm;
back_from_confirm:

    if (inet->hdrincl)
        err = raw_send_hdrinc(sk, &fl4, msg->msg_iov, len, &rt, msg->msg_flags);
    else {
        if (!ipc.addr)
            ipc.addr = fl4.daddr;
        lock_sock(sk);
        err = ip_append_data(sk, &fl4, raw_getfrag, msg->msg_iov, (int)len, 0, &ipc, &rt, msg->msg_flags);
        if (err)
            ip_flush_pending_frames(sk);
        else if (!(msg->msg_flags & MSG_MORE)) {
            err = ip_push_pending_frames(sk, &fl4);
            if (err == -ENOBUFS && !inet->recverr)
                err = 0;
        }
        release_sock(sk);
    }
done:
    if (free)
        kfree(ipc.opt);
    ip_rt_put(rt);
out:
    if (err < 0)
        return err;
    return (int)len;

do_confirm:
    // The caller vouches for the next hop: its entry counts as confirmed
    // at the next output.
    rt->dst.pending_confirm = 1;
    if (!(msg->msg_flags & MSG_PROBE) || len)
        goto back_from_confirm;
    err = 0;
    goto done;
}

void raw_close(struct sock *sk, long timeout)
{
    ip_ra_control(sk, 0, nullptr);
    sk_common_release(sk);
    (void)timeout;
}

void raw_destroy(struct sock *sk)
{
    lock_sock(sk);
    ip_flush_pending_frames(sk);
    release_sock(sk);
}

int raw_bind(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
    struct inet_sock *inet = inet_sk(sk);
    struct sockaddr_in *addr = reinterpret_cast<struct sockaddr_in *>(uaddr);
    if (sk->sk_state != TCP_CLOSE || addr_len < (int)sizeof(struct sockaddr_in))
        return -EINVAL;
    const unsigned chk_addr_ret = inet_addr_type(sock_net(sk), addr->sin_addr.s_addr);
    if (addr->sin_addr.s_addr && chk_addr_ret != RTN_LOCAL && chk_addr_ret != RTN_MULTICAST &&
        chk_addr_ret != RTN_BROADCAST)
        return -EADDRNOTAVAIL;
    inet->inet_rcv_saddr = inet->inet_saddr = addr->sin_addr.s_addr;
    if (chk_addr_ret == RTN_MULTICAST || chk_addr_ret == RTN_BROADCAST)
        inet->inet_saddr = 0;
    inet_sk_dst_reset(sk);
    return 0;
}

int raw_recvmsg(struct kiocb *, struct sock *sk, struct msghdr *msg, size_t len, int noblock, int flags,
                int *addr_len)
{
    struct inet_sock *inet = inet_sk(sk);
    struct sockaddr_in *sin = static_cast<struct sockaddr_in *>(msg->msg_name);
    size_t copied = 0;
    int err = -EOPNOTSUPP;
    struct sk_buff *skb;

    if (flags & MSG_OOB)
        goto out;
    if (flags & MSG_ERRQUEUE)
        return ip_recv_error(sk, msg, (int)len, addr_len);

    skb = skb_recv_datagram(sk, (unsigned)flags, noblock, &err);
    if (!skb)
        goto out;

    copied = skb->len;
    if (len < copied) {
        msg->msg_flags |= MSG_TRUNC;
        copied = len;
    }

    err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, (int)copied);
    if (err)
        goto done;

    sock_recv_ts_and_drops(msg, sk, skb);

    if (sin) {
        sin->sin_family = AF_INET;
        sin->sin_addr.s_addr = ip_hdr(skb)->saddr;
        sin->sin_port = 0;
        memset(&sin->sin_zero, 0, sizeof(sin->sin_zero));
        *addr_len = sizeof(*sin);
    }
    if (inet->cmsg_flags)
        ip_cmsg_recv(msg, skb);
    if (flags & MSG_TRUNC)
        copied = skb->len;
done:
    skb_free_datagram(sk, skb);
out:
    if (err)
        return err;
    return (int)copied;
}

int raw_init(struct sock *sk)
{
    struct raw_sock *rp = raw_sk(sk);
    if (sk->sk_num == IPPROTO_ICMP)
        memset(&rp->filter, 0, sizeof(rp->filter));
    return 0;
}

int raw_seticmpfilter(struct sock *sk, char __user *optval, int optlen)
{
    if (optlen > (int)sizeof(struct icmp_filter))
        optlen = sizeof(struct icmp_filter);
    if (copy_from_user(&raw_sk(sk)->filter, optval, optlen))
        return -EFAULT;
    return 0;
}

int raw_geticmpfilter(struct sock *sk, char __user *optval, int __user *optlen)
{
    int len;
    if (get_user(len, optlen))
        return -EFAULT;
    if (len < 0)
        return -EINVAL;
    if (len > (int)sizeof(struct icmp_filter))
        len = sizeof(struct icmp_filter);
    if (put_user(len, optlen))
        return -EFAULT;
    if (copy_to_user(optval, &raw_sk(sk)->filter, len))
        return -EFAULT;
    return 0;
}

int raw_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen)
{
    if (level != SOL_RAW)
        return ip_setsockopt(sk, level, optname, optval, optlen);
    if (optname != ICMP_FILTER)
        return -ENOPROTOOPT;
    if (inet_sk(sk)->inet_num != IPPROTO_ICMP)
        return -EOPNOTSUPP;
    return raw_seticmpfilter(sk, optval, (int)optlen);
}

int raw_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen)
{
    if (level != SOL_RAW)
        return ip_getsockopt(sk, level, optname, optval, optlen);
    if (optname != ICMP_FILTER)
        return -ENOPROTOOPT;
    if (inet_sk(sk)->inet_num != IPPROTO_ICMP)
        return -EOPNOTSUPP;
    return raw_geticmpfilter(sk, optval, optlen);
}

int raw_ioctl(struct sock *sk, int cmd, unsigned long arg)
{
    switch (cmd) {
    case SIOCOUTQ: {
        int amount = sk_wmem_alloc_get(sk);
        return put_user(amount, reinterpret_cast<int __user *>(arg));
    }
    case SIOCINQ: {
        int amount = 0;
        spin_lock_bh(&sk->sk_receive_queue.lock);
        struct sk_buff *skb = skb_peek(&sk->sk_receive_queue);
        if (skb)
            amount = skb->len;
        spin_unlock_bh(&sk->sk_receive_queue.lock);
        return put_user(amount, reinterpret_cast<int __user *>(arg));
    }
    default:
        return ipmr_ioctl(sk, cmd, reinterpret_cast<void __user *>(arg));
    }
}

// The disconnect of datagram sockets: forget the peer, give back the
// address and number unless bind fixed them, drop the cached route.
int raw_disconnect(struct sock *sk, int)
{
    struct inet_sock *inet = inet_sk(sk);
    sk->sk_state = TCP_CLOSE;
    inet->inet_daddr = 0;
    inet->inet_dport = 0;
    sk->sk_bound_dev_if = 0;
    if (!(sk->sk_userlocks & SOCK_BINDADDR_LOCK)) {
        inet->inet_rcv_saddr = 0;
        inet->inet_saddr = 0;
    }
    inet_sk_dst_reset(sk);
    return 0;
}

} // namespace

extern "C" {

// The table is the protocol's own (IPv4's or IPv6's raw_hashinfo).
void raw_hash_sk(struct sock *sk)
{
    auto *h = static_cast<struct raw_hashinfo *>(sk->sk_prot->h.raw_hash);
    struct hlist_head *head = &h->ht[inet_sk(sk)->inet_num & (RAW_HTABLE_SIZE - 1)];
    write_lock_bh(&h->lock);
    sock_hold(sk);
    hlist_add_head(&sk->sk_node, head);
    sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
    write_unlock_bh(&h->lock);
}

void raw_unhash_sk(struct sock *sk)
{
    auto *h = static_cast<struct raw_hashinfo *>(sk->sk_prot->h.raw_hash);
    write_lock_bh(&h->lock);
    if (!hlist_unhashed(&sk->sk_node)) {
        hlist_del_init(&sk->sk_node);
        __sock_put(sk);
        sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
    }
    write_unlock_bh(&h->lock);
}

struct sock *__raw_v4_lookup(struct net *net, struct sock *sk, unsigned short num, __be32 raddr, __be32 laddr,
                             int dif)
{
    for (; sk; sk = sk_next(sk)) {
        struct inet_sock *inet = inet_sk(sk);
        if (net_eq(sock_net(sk), net) && inet->inet_num == num && !(inet->inet_daddr && inet->inet_daddr != raddr) &&
            !(inet->inet_rcv_saddr && inet->inet_rcv_saddr != laddr) &&
            !(sk->sk_bound_dev_if && sk->sk_bound_dev_if != dif))
            return sk;
    }
    return nullptr;
}

bool raw_local_deliver(struct sk_buff *skb, int protocol)
{
    const int hash = protocol & (RAW_HTABLE_SIZE - 1);
    if (hlist_empty(&raw_v4_hashinfo.ht[hash]))
        return false;
    return raw_v4_input(skb, ip_hdr(skb), hash);
}

int raw_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
    if (sock_queue_rcv_skb(sk, skb) < 0) {
        kfree_skb(skb);
        return 1;
    }
    return 0;
}

void raw_icmp_error(struct sk_buff *skb, int protocol, u32 info)
{
    const int hash = protocol & (RAW_HTABLE_SIZE - 1);
    read_lock(&raw_v4_hashinfo.lock);
    struct hlist_head *head = &raw_v4_hashinfo.ht[hash];
    if (!hlist_empty(head)) {
        const struct iphdr *iph = reinterpret_cast<const struct iphdr *>(skb->data);
        struct net *net = dev_net(skb->dev);
        struct sock *sk = __raw_v4_lookup(net, sk_head(head), protocol, iph->daddr, iph->saddr,
                                          skb->dev->ifindex);
        while (sk) {
            raw_err(sk, skb, info);
            iph = reinterpret_cast<const struct iphdr *>(skb->data);
            sk = __raw_v4_lookup(net, sk_next(sk), protocol, iph->daddr, iph->saddr, skb->dev->ifindex);
        }
    }
    read_unlock(&raw_v4_hashinfo.lock);
}

} // extern "C"

namespace {

// Every slot not named stays empty.
constexpr struct proto make_raw_prot()
{
    struct proto p{};
    p.close = raw_close;
    p.connect = ip4_datagram_connect;
    p.disconnect = raw_disconnect;
    p.ioctl = raw_ioctl;
    p.init = raw_init;
    p.destroy = raw_destroy;
    p.setsockopt = raw_setsockopt;
    p.getsockopt = raw_getsockopt;
    p.sendmsg = raw_sendmsg;
    p.recvmsg = raw_recvmsg;
    p.bind = raw_bind;
    p.backlog_rcv = raw_rcv_skb;
    p.release_cb = ip4_datagram_release_cb;
    p.hash = raw_hash_sk;
    p.unhash = raw_unhash_sk;
    p.obj_size = sizeof(struct raw_sock);
    p.h.raw_hash = &raw_v4_hashinfo;
    const char name[] = "RAW";
    for (unsigned i = 0; i < sizeof(name); i++)
        p.name[i] = name[i];
    return p;
}

} // namespace

extern "C" {

struct proto raw_prot = make_raw_prot();

// ---- /proc/net/raw

namespace {

struct sock *raw_get_first(struct seq_file *seq)
{
    struct raw_iter_state *state = static_cast<struct raw_iter_state *>(seq->private_data);
    for (state->bucket = 0; state->bucket < RAW_HTABLE_SIZE; ++state->bucket) {
        for (struct sock *sk = sk_head(&state->h->ht[state->bucket]); sk; sk = sk_next(sk))
            if (sock_net(sk) == seq_file_net(seq))
                return sk;
    }
    return nullptr;
}

struct sock *raw_get_next(struct seq_file *seq, struct sock *sk)
{
    struct raw_iter_state *state = static_cast<struct raw_iter_state *>(seq->private_data);
    do {
        sk = sk_next(sk);
        while (!sk && ++state->bucket < RAW_HTABLE_SIZE)
            sk = sk_head(&state->h->ht[state->bucket]);
    } while (sk && sock_net(sk) != seq_file_net(seq));
    return sk;
}

struct sock *raw_get_idx(struct seq_file *seq, loff_t pos)
{
    struct sock *sk = raw_get_first(seq);
    if (sk)
        while (pos && (sk = raw_get_next(seq, sk)) != nullptr)
            --pos;
    return pos ? nullptr : sk;
}

void raw_sock_seq_show(struct seq_file *seq, struct sock *sp, int i)
{
    struct inet_sock *inet = inet_sk(sp);
    const __be32 dest = inet->inet_daddr, src = inet->inet_rcv_saddr;
    const unsigned destp = 0, srcp = inet->inet_num;
    seq_printf(seq, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %d\n", i, src,
               srcp, dest, destp, sp->sk_state, sk_wmem_alloc_get(sp), sk_rmem_alloc_get(sp), 0, 0UL, 0,
               from_kuid_munged(current_user_ns(), sock_i_uid(sp)), 0, sock_i_ino(sp),
               atomic_read(&sp->sk_refcnt), sp, atomic_read(&sp->sk_drops));
}

int raw_seq_show(struct seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN)
        seq_printf(seq, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
                        "inode ref pointer drops\n");
    else
        raw_sock_seq_show(seq, static_cast<struct sock *>(v),
                          static_cast<struct raw_iter_state *>(seq->private_data)->bucket);
    return 0;
}

const struct seq_operations raw_seq_ops = {
    .start = raw_seq_start,
    .stop = raw_seq_stop,
    .next = raw_seq_next,
    .show = raw_seq_show,
};

int raw_v4_seq_open(struct inode *inode, struct file *file)
{
    return raw_seq_open(inode, file, &raw_v4_hashinfo, &raw_seq_ops);
}

const struct file_operations raw_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = raw_v4_seq_open,
    .release = seq_release_net,
};

int raw_init_net(struct net *net)
{
    if (!proc_create("raw", 0444, net->proc_net, &raw_seq_fops))
        return -ENOMEM;
    return 0;
}

void raw_exit_net(struct net *net) { remove_proc_entry("raw", net->proc_net); }

struct pernet_operations raw_net_ops = {
    .init = raw_init_net,
    .exit = raw_exit_net,
};

} // namespace

void *raw_seq_start(struct seq_file *seq, loff_t *pos)
{
    struct raw_iter_state *state = static_cast<struct raw_iter_state *>(seq->private_data);
    read_lock(&state->h->lock);
    return *pos ? raw_get_idx(seq, *pos - 1) : SEQ_START_TOKEN;
}

void *raw_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
    struct sock *sk;
    if (v == SEQ_START_TOKEN)
        sk = raw_get_first(seq);
    else
        sk = raw_get_next(seq, static_cast<struct sock *>(v));
    ++*pos;
    return sk;
}

void raw_seq_stop(struct seq_file *seq, void *)
{
    struct raw_iter_state *state = static_cast<struct raw_iter_state *>(seq->private_data);
    read_unlock(&state->h->lock);
}

int raw_seq_open(struct inode *ino, struct file *file, struct raw_hashinfo *h, const struct seq_operations *ops)
{
    int err = seq_open_net(ino, file, ops, sizeof(struct raw_iter_state));
    if (err < 0)
        return err;
    struct raw_iter_state *i = static_cast<struct raw_iter_state *>(static_cast<struct seq_file *>(file->private_data)->private_data);
    i->h = h;
    return 0;
}

int raw_proc_init(void) { return register_pernet_subsys(&raw_net_ops); }

} // extern "C"

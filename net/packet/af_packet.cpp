// Packet sockets: creation, binding and the receive hook's state, the
// receive hooks without a ring, the receive and send calls, the options,
// getname, ioctl and poll, the device notifier, release, /proc/net/packet
// and the family's start-up.  Fanout groups are fanout.cpp's, memberships
// membership.cpp's, the memory-mapped rings rings.cpp's.
//
// The receive hooks run in the receive soft interrupt under RCU: they
// never sleep and take only the receive queue's lock.  Everything that
// changes which hook runs happens under `bind_lock`, and a hook is only
// freed (with its socket) after a grace period.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "internal.h"

#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/etherdevice.h>
#include <tovix/filter.h>
#include <tovix/flow_keys.h>
#include <tovix/fs.h>
#include <tovix/inet_common.h>
#include <tovix/init.h>
#include <tovix/jiffies.h>
#include <tovix/neighbour.h>
#include <tovix/net_namespace.h>
#include <tovix/net_utils.h>
#include <tovix/notifier.h>
#include <tovix/percpu-alloc.h>
#include <tovix/printk.h>
#include <tovix/proc_fs.h>
#include <tovix/rculist.h>
#include <tovix/scm.h>
#include <tovix/seq_file_net.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/uio.h>
#include <uapi/tovix/if_ether.h>
#include <uapi/tovix/sockios.h>
#include <uapi/tovix/virtio_net.h>

namespace {

constexpr unsigned int VLAN_HLEN = 4;

struct proto packet_proto = {};

inline u16 be16(u16 v) { return __builtin_bswap16(v); }

// A frame over its device's limit by a VLAN tag's four bytes is allowed
// only when it carries one.
bool frame_is_vlan_tagged(struct sk_buff *skb)
{
    skb_reset_mac_header(skb);
    const struct ethhdr *eh = reinterpret_cast<const struct ethhdr *>(skb_mac_header(skb));
    return eh->h_proto == be16(ETH_P_8021Q);
}

// Headroom a frame for `dev` is allocated with: its link header and what
// it needs in front, reduced to a multiple of 16, plus 16.
inline unsigned int ll_reserved_space(const struct net_device *dev)
{
    return ((dev->hard_header_len + dev->needed_headroom) & ~(HH_DATA_MOD - 1)) + HH_DATA_MOD;
}

int dev_parse_header(const struct sk_buff *skb, unsigned char *haddr)
{
    const struct net_device *dev = skb->dev;
    if (!dev->header_ops || !dev->header_ops->parse)
        return 0;
    return dev->header_ops->parse(skb, haddr);
}

inline bool packet_use_direct_xmit(const struct packet_sock *po) { return READ_ONCE(po->xmit) == packet_direct_xmit; }

void packet_cached_dev_assign(struct packet_sock *po, struct net_device *dev)
{
    rcu_assign_pointer(po->cached_dev, dev);
}

void packet_cached_dev_reset(struct packet_sock *po) { RCU_INIT_POINTER(po->cached_dev, nullptr); }

// The socket knows the transport header when the flow dissector finds it;
// otherwise it lies at `offset_hint` (the end of the link header).
void packet_probe_transport_header(struct sk_buff *skb, int offset_hint)
{
    if (skb_transport_header_was_set(skb))
        return;
    struct flow_keys keys;
    if (skb_flow_dissect(skb, &keys))
        skb_set_transport_header(skb, keys.thoff);
    else
        skb_set_transport_header(skb, offset_hint);
}

u16 __packet_pick_tx_queue(struct net_device *dev, struct sk_buff *)
{
    return (u16)((unsigned)raw_smp_processor_id() % dev->real_num_tx_queues);
}

void unregister_prot_hook(struct sock *sk, bool sync)
{
    if (pkt_sk(sk)->running)
        __unregister_prot_hook(sk, sync);
}

int packet_alloc_pending(struct packet_sock *po)
{
    po->rx_ring.pending_refcnt = nullptr;
    po->tx_ring.pending_refcnt = alloc_percpu(unsigned int);
    return po->tx_ring.pending_refcnt ? 0 : -ENOBUFS;
}

void packet_free_pending(struct packet_sock *po)
{
    free_percpu(po->tx_ring.pending_refcnt);
    po->tx_ring.pending_refcnt = nullptr;
}

// Counts a frame the socket could not take.
void packet_count_drop(struct sock *sk)
{
    struct packet_sock *po = pkt_sk(sk);
    spin_lock(&sk->sk_receive_queue.lock);
    po->stats.stats1.tp_drops++;
    atomic_inc(&sk->sk_drops);
    spin_unlock(&sk->sk_receive_queue.lock);
}

void packet_sock_destruct(struct sock *sk)
{
    skb_queue_purge(&sk->sk_error_queue);
    WARN_ON(atomic_read(&sk->sk_rmem_alloc));
    WARN_ON(atomic_read(&sk->sk_wmem_alloc));
    if (!sock_flag(sk, SOCK_DEAD)) {
        pr_err("Attempt to release alive packet socket: %p\n", sk);
        return;
    }
}

// ---- the obsolete SOCK_PACKET type

int packet_rcv_spkt(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *)
{
    struct sock *sk = static_cast<struct sock *>(pt->af_packet_priv);
    if (skb->pkt_type == PACKET_LOOPBACK || !net_eq(dev_net(dev), sock_net(sk)))
        goto out;
    skb = skb_share_check(skb, GFP_ATOMIC_CTX);
    if (!skb)
        return 0;
    skb_dst_drop(skb);
    {
        struct sockaddr_pkt *spkt = &PACKET_SKB_CB(skb)->sa.pkt;
        skb_push(skb, (unsigned int)(skb->data - skb_mac_header(skb)));
        // The family field carries the device type here.
        spkt->spkt_family = dev->type;
        strlcpy(reinterpret_cast<char *>(spkt->spkt_device), dev->name, sizeof(spkt->spkt_device));
        spkt->spkt_protocol = skb->protocol;
    }
    if (sock_queue_rcv_skb(sk, skb) == 0)
        return 0;
out:
    kfree_skb(skb);
    return 0;
}

int packet_sendmsg_spkt(struct kiocb *, struct socket *sock, struct msghdr *msg, size_t len)
{
    struct sock *sk = sock->sk;
    auto *saddr = static_cast<struct sockaddr_pkt *>(msg->msg_name);
    struct sk_buff *skb = nullptr;
    struct net_device *dev;
    u16 proto = 0;
    int err;
    unsigned int extra_len = 0;

    if (!saddr)
        return -ENOTCONN;
    if (msg->msg_namelen < (int)sizeof(struct sockaddr))
        return -EINVAL;
    if (msg->msg_namelen == (int)sizeof(struct sockaddr_pkt))
        proto = saddr->spkt_protocol;
    // The name is taken as terminated at its last byte.
    saddr->spkt_device[sizeof(saddr->spkt_device) - 1] = 0;

retry:
    rcu_read_lock();
    dev = dev_get_by_name_rcu(sock_net(sk), reinterpret_cast<const char *>(saddr->spkt_device));
    err = -ENODEV;
    if (!dev)
        goto out_unlock;
    err = -ENETDOWN;
    if (!(dev->flags & IFF_UP))
        goto out_unlock;
    if (sock_flag(sk, SOCK_NOFCS)) {
        err = -EPROTONOSUPPORT;
        if (!(dev->priv_flags & IFF_SUPP_NOFCS))
            goto out_unlock;
        extra_len = 4;
    }
    err = -EMSGSIZE;
    if (len > dev->mtu + dev->hard_header_len + VLAN_HLEN + extra_len)
        goto out_unlock;

    if (!skb) {
        unsigned int reserved = ll_reserved_space(dev);
        unsigned int tlen = dev->needed_tailroom;
        unsigned int hhlen = dev->header_ops ? dev->hard_header_len : 0;
        rcu_read_unlock();
        skb = sock_wmalloc(sk, len + reserved + tlen, 0, GFP_KERNEL_CTX);
        if (!skb)
            return -ENOBUFS;
        // The caller's bytes start with the link header, which goes in
        // the headroom of a device that builds headers.
        skb_reserve(skb, (int)reserved);
        skb_reset_network_header(skb);
        if (hhlen) {
            skb->data -= hhlen;
            skb->tail -= hhlen;
            if (len < hhlen)
                skb_reset_network_header(skb);
        }
        err = memcpy_fromiovec(skb_put(skb, (unsigned int)len), msg->msg_iov, (int)len);
        if (err)
            goto out_free;
        goto retry;
    }

    if (len > dev->mtu + dev->hard_header_len + extra_len && !frame_is_vlan_tagged(skb)) {
        err = -EMSGSIZE;
        goto out_unlock;
    }

    skb->protocol = proto;
    skb->dev = dev;
    skb->priority = sk->sk_priority;
    skb->mark = sk->sk_mark;
    sock_tx_timestamp(sk, &skb_shinfo(skb)->tx_flags);
    if (extra_len == 4)
        skb->no_fcs = 1;
    packet_probe_transport_header(skb, 0);
    dev_queue_xmit(skb);
    rcu_read_unlock();
    return (int)len;

out_unlock:
    rcu_read_unlock();
out_free:
    kfree_skb(skb);
    return err;
}

int packet_bind_spkt(struct socket *sock, struct sockaddr *uaddr, int addr_len);
int packet_getname_spkt(struct socket *sock, struct sockaddr *uaddr, int *uaddr_len, int peer);

// ---- binding

int packet_do_bind(struct sock *sk, struct net_device *dev, u16 protocol)
{
    struct packet_sock *po = pkt_sk(sk);

    lock_sock(sk);
    spin_lock(&po->bind_lock);
    // Fanout members are bound by their group: fanout_add sets `fanout`
    // under bind_lock.
    if (po->fanout) {
        spin_unlock(&po->bind_lock);
        release_sock(sk);
        if (dev)
            dev_put(dev);
        return -EINVAL;
    }

    int ifindex = dev ? dev->ifindex : 0;
    if (protocol != po->prot_hook.type || dev != po->prot_hook.dev || ifindex != po->ifindex) {
        if (po->running) {
            // While bind_lock is dropped for the grace period, no device
            // event may attach the old hook again.
            po->num = 0;
            __unregister_prot_hook(sk, true);
        }
        po->num = protocol;
        po->prot_hook.type = protocol;
        if (po->prot_hook.dev)
            dev_put(po->prot_hook.dev);
        po->prot_hook.dev = dev;
        WRITE_ONCE(po->ifindex, ifindex);
        packet_cached_dev_assign(po, dev);
    } else if (dev) {
        // The same device again: the hook keeps the reference it has.
        dev_put(dev);
    }

    if (protocol) {
        if (!dev || (dev->flags & IFF_UP))
            register_prot_hook(sk);
        else {
            sk->sk_err = ENETDOWN;
            if (!sock_flag(sk, SOCK_DEAD))
                sk->sk_error_report(sk);
        }
    }
    spin_unlock(&po->bind_lock);
    release_sock(sk);
    return 0;
}

int packet_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len)
{
    auto *sll = reinterpret_cast<struct sockaddr_ll *>(uaddr);
    struct sock *sk = sock->sk;
    struct net_device *dev = nullptr;

    if (addr_len < (int)sizeof(struct sockaddr_ll))
        return -EINVAL;
    if (sll->sll_family != AF_PACKET)
        return -EINVAL;
    if (sll->sll_ifindex) {
        dev = dev_get_by_index(sock_net(sk), sll->sll_ifindex);
        if (!dev)
            return -ENODEV;
    }
    return packet_do_bind(sk, dev, sll->sll_protocol ? sll->sll_protocol : pkt_sk(sk)->num);
}

int packet_bind_spkt(struct socket *sock, struct sockaddr *uaddr, int addr_len)
{
    struct sock *sk = sock->sk;
    char name[15];

    if (addr_len != (int)sizeof(struct sockaddr))
        return -EINVAL;
    memcpy(name, uaddr->sa_data, 14);
    name[14] = 0;
    struct net_device *dev = dev_get_by_name(sock_net(sk), name);
    if (!dev)
        return -ENODEV;
    return packet_do_bind(sk, dev, pkt_sk(sk)->num);
}

// ---- names

int packet_getname_spkt(struct socket *sock, struct sockaddr *uaddr, int *uaddr_len, int peer)
{
    struct sock *sk = sock->sk;
    if (peer)
        return -EOPNOTSUPP;
    uaddr->sa_family = AF_PACKET;
    memset(uaddr->sa_data, 0, sizeof(uaddr->sa_data));
    rcu_read_lock();
    struct net_device *dev = dev_get_by_index_rcu(sock_net(sk), READ_ONCE(pkt_sk(sk)->ifindex));
    if (dev)
        strlcpy(uaddr->sa_data, dev->name, 14);
    rcu_read_unlock();
    *uaddr_len = (int)sizeof(*uaddr);
    return 0;
}

int packet_getname(struct socket *sock, struct sockaddr *uaddr, int *uaddr_len, int peer)
{
    struct sock *sk = sock->sk;
    struct packet_sock *po = pkt_sk(sk);
    auto *sll = reinterpret_cast<struct sockaddr_ll *>(uaddr);

    if (peer)
        return -EOPNOTSUPP;
    int ifindex = READ_ONCE(po->ifindex);
    sll->sll_family = AF_PACKET;
    sll->sll_ifindex = ifindex;
    sll->sll_protocol = READ_ONCE(po->num);
    sll->sll_pkttype = 0;
    rcu_read_lock();
    struct net_device *dev = dev_get_by_index_rcu(sock_net(sk), ifindex);
    if (dev) {
        sll->sll_hatype = dev->type;
        sll->sll_halen = dev->addr_len;
        // The caller's buffer is a sockaddr_storage: room for any length.
        memcpy(sll->sll_addr, dev->dev_addr, dev->addr_len);
    } else {
        sll->sll_hatype = 0;
        sll->sll_halen = 0;
    }
    rcu_read_unlock();
    *uaddr_len = (int)(__builtin_offsetof(struct sockaddr_ll, sll_addr) + sll->sll_halen);
    return 0;
}

// ---- receive and send calls

int packet_recvmsg(struct kiocb *, struct socket *sock, struct msghdr *msg, size_t len, int flags)
{
    struct sock *sk = sock->sk;
    struct packet_sock *po = pkt_sk(sk);
    struct sk_buff *skb;
    size_t copied;
    int err;
    int vnet_hdr_len = 0;

    if (flags & ~(MSG_PEEK | MSG_DONTWAIT | MSG_TRUNC | MSG_ERRQUEUE))
        return -EINVAL;
    if (flags & MSG_ERRQUEUE)
        return sock_recv_errqueue(sk, msg, (int)len, SOL_PACKET, PACKET_TX_TIMESTAMP);

    skb = skb_recv_datagram(sk, (unsigned)flags, flags & MSG_DONTWAIT, &err);
    if (!skb)
        return err;

    if (READ_ONCE(po->has_vnet_hdr)) {
        struct virtio_net_hdr vnet_hdr = {};
        err = -EINVAL;
        vnet_hdr_len = (int)sizeof(vnet_hdr);
        if (len < sizeof(vnet_hdr))
            goto out_free;
        len -= sizeof(vnet_hdr);
        if (skb_is_gso(skb)) {
            const struct skb_shared_info *sinfo = skb_shinfo(skb);
            vnet_hdr.hdr_len = (u16)skb_headlen(skb);
            vnet_hdr.gso_size = sinfo->gso_size;
            if (sinfo->gso_type & SKB_GSO_TCPV4)
                vnet_hdr.gso_type = VIRTIO_NET_HDR_GSO_TCPV4;
            else if (sinfo->gso_type & SKB_GSO_TCPV6)
                vnet_hdr.gso_type = VIRTIO_NET_HDR_GSO_TCPV6;
            else if (sinfo->gso_type & SKB_GSO_UDP)
                vnet_hdr.gso_type = VIRTIO_NET_HDR_GSO_UDP;
            else
                goto out_free; // FCoE, or nothing the header can say
            if (sinfo->gso_type & SKB_GSO_TCP_ECN)
                vnet_hdr.gso_type |= VIRTIO_NET_HDR_GSO_ECN;
        } else
            vnet_hdr.gso_type = VIRTIO_NET_HDR_GSO_NONE;
        if (skb->ip_summed == CHECKSUM_PARTIAL) {
            vnet_hdr.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
            vnet_hdr.csum_start = (u16)skb_checksum_start_offset(skb);
            vnet_hdr.csum_offset = skb->csum_offset;
        } else if (skb->ip_summed == CHECKSUM_UNNECESSARY)
            vnet_hdr.flags = VIRTIO_NET_HDR_F_DATA_VALID;
        err = memcpy_toiovec(msg->msg_iov, reinterpret_cast<const unsigned char *>(&vnet_hdr), vnet_hdr_len);
        if (err < 0)
            goto out_free;
    }

    copied = skb->len;
    if (copied > len) {
        copied = len;
        msg->msg_flags |= MSG_TRUNC;
    }
    err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, (int)copied);
    if (err)
        goto out_free;

    sock_recv_ts_and_drops(msg, sk, skb);

    if (msg->msg_name) {
        if (sock->type == SOCK_PACKET)
            msg->msg_namelen = (int)sizeof(struct sockaddr_pkt);
        else
            msg->msg_namelen = (int)(__builtin_offsetof(struct sockaddr_ll, sll_addr) +
                                     PACKET_SKB_CB(skb)->sa.ll.sll_halen);
        memcpy(msg->msg_name, &PACKET_SKB_CB(skb)->sa, (size_t)msg->msg_namelen);
    }

    if (READ_ONCE(po->auxdata)) {
        struct tpacket_auxdata aux = {};
        aux.tp_status = TP_STATUS_USER;
        if (skb->ip_summed == CHECKSUM_PARTIAL)
            aux.tp_status |= TP_STATUS_CSUMNOTREADY;
        aux.tp_len = PACKET_SKB_CB(skb)->origlen;
        aux.tp_snaplen = skb->len;
        aux.tp_mac = 0;
        aux.tp_net = (u16)skb_network_offset(skb);
        if (vlan_tx_tag_present(skb)) {
            aux.tp_vlan_tci = (u16)(skb->vlan_tci & ~VLAN_TAG_PRESENT);
            aux.tp_vlan_tpid = be16(skb->vlan_proto);
            aux.tp_status |= TP_STATUS_VLAN_VALID | TP_STATUS_VLAN_TPID_VALID;
        }
        put_cmsg(msg, SOL_PACKET, PACKET_AUXDATA, sizeof(aux), &aux);
    }

    err = vnet_hdr_len + (int)((flags & MSG_TRUNC) ? skb->len : copied);

out_free:
    skb_free_datagram(sk, skb);
    return err;
}

struct sk_buff *packet_alloc_skb(struct sock *sk, size_t prepad, size_t reserve, size_t len, size_t linear,
                                 int noblock, int *err)
{
    // Small frames, and frames without a header length to keep linear,
    // are linear; the rest of a large one goes in pages.
    if (prepad + len < PAGE_SIZE || !linear)
        linear = len;
    struct sk_buff *skb = sock_alloc_send_pskb(sk, prepad + linear, len - linear, noblock, err, 0);
    if (!skb)
        return nullptr;
    skb_reserve(skb, (int)reserve);
    skb_put(skb, (unsigned int)linear);
    skb->data_len = (unsigned int)(len - linear);
    skb->len += (unsigned int)(len - linear);
    return skb;
}

int packet_snd(struct socket *sock, struct msghdr *msg, size_t len)
{
    struct sock *sk = sock->sk;
    auto *saddr = static_cast<struct sockaddr_ll *>(msg->msg_name);
    struct packet_sock *po = pkt_sk(sk);
    struct net_device *dev;
    struct sk_buff *skb;
    const unsigned char *addr;
    struct virtio_net_hdr vnet_hdr = {};
    unsigned int reserve = 0, extra_len = 0;
    int vnet_hdr_len = 0, offset = 0, err;
    unsigned short gso_type = 0;
    u16 proto;

    if (!saddr) {
        dev = packet_cached_dev_get(po);
        proto = READ_ONCE(po->num);
        addr = nullptr;
    } else {
        if (msg->msg_namelen < (int)sizeof(struct sockaddr_ll))
            return -EINVAL;
        if (msg->msg_namelen < (int)(saddr->sll_halen + __builtin_offsetof(struct sockaddr_ll, sll_addr)))
            return -EINVAL;
        proto = saddr->sll_protocol;
        addr = saddr->sll_addr;
        dev = dev_get_by_index(sock_net(sk), saddr->sll_ifindex);
    }

    err = -ENXIO;
    if (!dev)
        goto out;
    if (sock->type == SOCK_RAW)
        reserve = dev->hard_header_len;
    err = -ENETDOWN;
    if (!(dev->flags & IFF_UP))
        goto out_unlock;

    if (READ_ONCE(po->has_vnet_hdr)) {
        vnet_hdr_len = (int)sizeof(vnet_hdr);
        err = -EINVAL;
        if (len < sizeof(vnet_hdr))
            goto out_unlock;
        len -= sizeof(vnet_hdr);
        err = memcpy_fromiovec(reinterpret_cast<unsigned char *>(&vnet_hdr), msg->msg_iov, vnet_hdr_len);
        if (err < 0)
            goto out_unlock;
        if ((vnet_hdr.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) &&
            vnet_hdr.csum_start + vnet_hdr.csum_offset + 2 > vnet_hdr.hdr_len)
            vnet_hdr.hdr_len = (u16)(vnet_hdr.csum_start + vnet_hdr.csum_offset + 2);
        err = -EINVAL;
        if (vnet_hdr.hdr_len > len)
            goto out_unlock;
        if (vnet_hdr.gso_type != VIRTIO_NET_HDR_GSO_NONE) {
            switch (vnet_hdr.gso_type & ~VIRTIO_NET_HDR_GSO_ECN) {
            case VIRTIO_NET_HDR_GSO_TCPV4:
                gso_type = SKB_GSO_TCPV4;
                break;
            case VIRTIO_NET_HDR_GSO_TCPV6:
                gso_type = SKB_GSO_TCPV6;
                break;
            case VIRTIO_NET_HDR_GSO_UDP:
                gso_type = SKB_GSO_UDP;
                break;
            default:
                goto out_unlock;
            }
            if (vnet_hdr.gso_type & VIRTIO_NET_HDR_GSO_ECN)
                gso_type |= SKB_GSO_TCP_ECN;
            if (vnet_hdr.gso_size == 0)
                goto out_unlock;
        }
    }

    if (sock_flag(sk, SOCK_NOFCS)) {
        err = -EPROTONOSUPPORT;
        if (!(dev->priv_flags & IFF_SUPP_NOFCS))
            goto out_unlock;
        extra_len = 4;
    }

    err = -EMSGSIZE;
    if (!gso_type && len > dev->mtu + reserve + VLAN_HLEN + extra_len)
        goto out_unlock;

    err = -ENOBUFS;
    {
        unsigned int hlen = ll_reserved_space(dev);
        unsigned int tlen = dev->needed_tailroom;
        skb = packet_alloc_skb(sk, hlen + tlen, hlen, len, vnet_hdr.hdr_len, msg->msg_flags & MSG_DONTWAIT, &err);
    }
    if (!skb)
        goto out_unlock;

    skb_set_network_header(skb, (int)reserve);
    err = -EINVAL;
    if (sock->type == SOCK_DGRAM) {
        offset = dev_hard_header(skb, dev, be16(proto), addr, nullptr, (unsigned int)len);
        if (offset < 0)
            goto out_free;
    }

    err = skb_copy_datagram_from_iovec(skb, offset, msg->msg_iov, 0, (int)len);
    if (err)
        goto out_free;

    sock_tx_timestamp(sk, &skb_shinfo(skb)->tx_flags);

    if (!gso_type && len > dev->mtu + reserve + extra_len && !frame_is_vlan_tagged(skb)) {
        err = -EMSGSIZE;
        goto out_free;
    }

    skb->protocol = proto;
    skb->dev = dev;
    skb->priority = sk->sk_priority;
    skb->mark = sk->sk_mark;
    packet_pick_tx_queue(dev, skb);

    if (vnet_hdr_len) {
        if (vnet_hdr.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) {
            if (!skb_partial_csum_set(skb, vnet_hdr.csum_start, vnet_hdr.csum_offset)) {
                err = -EINVAL;
                goto out_free;
            }
        }
        if (gso_type) {
            skb_shinfo(skb)->gso_size = vnet_hdr.gso_size;
            // The header must be checked and the segments counted.
            skb_shinfo(skb)->gso_type = (u16)(gso_type | SKB_GSO_DODGY);
            skb_shinfo(skb)->gso_segs = 0;
        }
        len += (size_t)vnet_hdr_len;
    }

    if (!packet_use_direct_xmit(po))
        packet_probe_transport_header(skb, (int)reserve);
    if (extra_len == 4)
        skb->no_fcs = 1;

    err = po->xmit(skb);
    if (err > 0 && err != XMIT_RESULT_CONGESTED) {
        err = -ENOBUFS;
        goto out_unlock;
    }
    dev_put(dev);
    return (int)len;

out_free:
    kfree_skb(skb);
out_unlock:
    dev_put(dev);
out:
    return err;
}

int packet_sendmsg(struct kiocb *, struct socket *sock, struct msghdr *msg, size_t len)
{
    struct packet_sock *po = pkt_sk(sock->sk);
    if (READ_ONCE(po->tx_ring.pg_vec))
        return tpacket_snd(po, msg);
    return packet_snd(sock, msg, len);
}

// ---- options

int copy_int_option(int *val, char __user *optval) { return copy_from_user(val, optval, sizeof(*val)) ? -EFAULT : 0; }

int packet_setsockopt(struct socket *sock, int level, int optname, char __user *optval, unsigned int optlen)
{
    struct sock *sk = sock->sk;
    struct packet_sock *po = pkt_sk(sk);
    int val = 0, ret;

    if (level != SOL_PACKET)
        return -ENOPROTOOPT;

    switch (optname) {
    case PACKET_ADD_MEMBERSHIP:
    case PACKET_DROP_MEMBERSHIP: {
        struct packet_mreq_max mreq;
        int len = (int)optlen;
        memset(&mreq, 0, sizeof(mreq));
        if (len < (int)sizeof(struct packet_mreq))
            return -EINVAL;
        if (len > (int)sizeof(mreq))
            len = sizeof(mreq);
        if (copy_from_user(&mreq, optval, (unsigned long)len))
            return -EFAULT;
        if (len < (int)(mreq.mr_alen + __builtin_offsetof(struct packet_mreq, mr_address)))
            return -EINVAL;
        if (optname == PACKET_ADD_MEMBERSHIP)
            return packet_mc_add(sk, &mreq);
        return packet_mc_drop(sk, &mreq);
    }
    case PACKET_RX_RING:
    case PACKET_TX_RING: {
        union tpacket_req_u req_u;
        unsigned int len;
        lock_sock(sk);
        len = po->tp_version == TPACKET_V3 ? sizeof(req_u.req3) : sizeof(req_u.req);
        ret = -EINVAL;
        if (optlen < len || po->has_vnet_hdr)
            goto out_release;
        ret = -EFAULT;
        if (copy_from_user(&req_u, optval, len))
            goto out_release;
        ret = packet_set_ring(sk, &req_u, 0, optname == PACKET_TX_RING);
    out_release:
        release_sock(sk);
        return ret;
    }
    case PACKET_COPY_THRESH:
        if (optlen != sizeof(val))
            return -EINVAL;
        if ((ret = copy_int_option(&val, optval)))
            return ret;
        WRITE_ONCE(po->copy_thresh, val);
        return 0;
    case PACKET_VERSION:
    case PACKET_RESERVE:
    case PACKET_LOSS:
    case PACKET_TX_HAS_OFF:
        // What the rings were laid out with cannot change under them.
        if (optlen != sizeof(val))
            return -EINVAL;
        lock_sock(sk);
        ret = -EBUSY;
        if (packet_has_ring(po))
            goto out_locked;
        if ((ret = copy_int_option(&val, optval)))
            goto out_locked;
        switch (optname) {
        case PACKET_VERSION:
            ret = -EINVAL;
            if (val != TPACKET_V1 && val != TPACKET_V2 && val != TPACKET_V3)
                goto out_locked;
            po->tp_version = (enum tpacket_versions)val;
            break;
        case PACKET_RESERVE:
            po->tp_reserve = (unsigned int)val;
            break;
        case PACKET_LOSS:
            po->tp_loss = !!val;
            break;
        case PACKET_TX_HAS_OFF:
            po->tp_tx_has_off = !!val;
            break;
        }
        ret = 0;
    out_locked:
        release_sock(sk);
        return ret;
    case PACKET_AUXDATA:
    case PACKET_ORIGDEV:
        if (optlen < sizeof(val))
            return -EINVAL;
        if ((ret = copy_int_option(&val, optval)))
            return ret;
        if (optname == PACKET_AUXDATA)
            WRITE_ONCE(po->auxdata, !!val);
        else
            WRITE_ONCE(po->origdev, !!val);
        return 0;
    case PACKET_VNET_HDR:
        if (sock->type != SOCK_RAW)
            return -EINVAL;
        lock_sock(sk);
        ret = -EBUSY;
        if (packet_has_ring(po))
            goto out_locked;
        ret = -EINVAL;
        if (optlen < sizeof(val))
            goto out_locked;
        if ((ret = copy_int_option(&val, optval)))
            goto out_locked;
        WRITE_ONCE(po->has_vnet_hdr, !!val);
        ret = 0;
        goto out_locked;
    case PACKET_TIMESTAMP:
        if (optlen != sizeof(val))
            return -EINVAL;
        if ((ret = copy_int_option(&val, optval)))
            return ret;
        WRITE_ONCE(po->tp_tstamp, (unsigned int)val);
        return 0;
    case PACKET_FANOUT:
        if (optlen != sizeof(val))
            return -EINVAL;
        if ((ret = copy_int_option(&val, optval)))
            return ret;
        return fanout_add(sk, (u16)(val & 0xffff), (u16)((unsigned)val >> 16));
    case PACKET_QDISC_BYPASS:
        if (optlen != sizeof(val))
            return -EINVAL;
        if ((ret = copy_int_option(&val, optval)))
            return ret;
        WRITE_ONCE(po->xmit, val ? packet_direct_xmit : dev_queue_xmit);
        return 0;
    default:
        return -ENOPROTOOPT;
    }
}

int packet_getsockopt(struct socket *sock, int level, int optname, char __user *optval, int __user *optlen)
{
    struct sock *sk = sock->sk;
    struct packet_sock *po = pkt_sk(sk);
    int len, val = 0, lv = sizeof(int);
    const void *data = &val;
    union packet_stats st;

    if (level != SOL_PACKET)
        return -ENOPROTOOPT;
    if (get_user(len, optlen))
        return -EFAULT;
    if (len < 0)
        return -EINVAL;

    switch (optname) {
    case PACKET_STATISTICS:
        spin_lock_bh(&sk->sk_receive_queue.lock);
        st = po->stats;
        memset(&po->stats, 0, sizeof(po->stats));
        spin_unlock_bh(&sk->sk_receive_queue.lock);
        if (po->tp_version == TPACKET_V3) {
            lv = sizeof(struct tpacket_stats_v3);
            st.stats3.tp_packets += st.stats3.tp_drops;
            data = &st.stats3;
        } else {
            lv = sizeof(struct tpacket_stats);
            st.stats1.tp_packets += st.stats1.tp_drops;
            data = &st.stats1;
        }
        break;
    case PACKET_AUXDATA:
        val = po->auxdata;
        break;
    case PACKET_ORIGDEV:
        val = po->origdev;
        break;
    case PACKET_VNET_HDR:
        val = po->has_vnet_hdr;
        break;
    case PACKET_VERSION:
        val = po->tp_version;
        break;
    case PACKET_HDRLEN:
        // The caller names the version it asks about.
        if (len > (int)sizeof(int))
            len = sizeof(int);
        if (copy_from_user(&val, optval, (unsigned long)len))
            return -EFAULT;
        switch (val) {
        case TPACKET_V1:
            val = sizeof(struct tpacket_hdr);
            break;
        case TPACKET_V2:
            val = sizeof(struct tpacket2_hdr);
            break;
        case TPACKET_V3:
            val = sizeof(struct tpacket3_hdr);
            break;
        default:
            return -EINVAL;
        }
        break;
    case PACKET_RESERVE:
        val = (int)po->tp_reserve;
        break;
    case PACKET_LOSS:
        val = po->tp_loss;
        break;
    case PACKET_TIMESTAMP:
        val = (int)po->tp_tstamp;
        break;
    case PACKET_FANOUT: {
        struct packet_fanout *f = READ_ONCE(po->fanout);
        val = f ? (int)((unsigned)f->id | (unsigned)f->type << 16 | (unsigned)f->flags << 24) : 0;
        break;
    }
    case PACKET_TX_HAS_OFF:
        val = po->tp_tx_has_off;
        break;
    case PACKET_QDISC_BYPASS:
        val = packet_use_direct_xmit(po);
        break;
    default:
        return -ENOPROTOOPT;
    }

    if (len > lv)
        len = lv;
    if (put_user(len, optlen))
        return -EFAULT;
    if (copy_to_user(optval, data, (unsigned long)len))
        return -EFAULT;
    return 0;
}

// ---- ioctl and poll

int packet_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg)
{
    struct sock *sk = sock->sk;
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
            amount = (int)skb->len;
        spin_unlock_bh(&sk->sk_receive_queue.lock);
        return put_user(amount, reinterpret_cast<int __user *>(arg));
    }
    case SIOCGSTAMP:
        return sock_get_timestamp(sk, reinterpret_cast<struct timeval __user *>(arg));
    case SIOCGSTAMPNS:
        return sock_get_timestampns(sk, reinterpret_cast<struct timespec __user *>(arg));
    case SIOCADDRT:
    case SIOCDELRT:
    case SIOCDARP:
    case SIOCGARP:
    case SIOCSARP:
    case SIOCGIFADDR:
    case SIOCSIFADDR:
    case SIOCGIFBRDADDR:
    case SIOCSIFBRDADDR:
    case SIOCGIFNETMASK:
    case SIOCSIFNETMASK:
    case SIOCGIFDSTADDR:
    case SIOCSIFDSTADDR:
    case SIOCSIFFLAGS:
        // IPv4 configuration, as a datagram socket of that family does it.
        return inet_ioctl(sock, cmd, arg);
    default:
        return -ENOIOCTLCMD;
    }
}

unsigned int packet_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait)
{
    unsigned int mask = datagram_poll(file, sock, wait);
    return mask | packet_ring_poll(pkt_sk(sock->sk));
}

// ---- release

int packet_release(struct socket *sock)
{
    struct sock *sk = sock->sk;
    if (!sk)
        return 0;
    struct net *net = sock_net(sk);
    struct packet_sock *po = pkt_sk(sk);

    mutex_lock(&net->packet.sklist_lock);
    if (!hlist_unhashed(&sk->sk_node))
        hlist_del_rcu(&sk->sk_node);
    mutex_unlock(&net->packet.sklist_lock);

    local_bh_disable();
    sock_prot_inuse_add(net, sk->sk_prot, -1);
    local_bh_enable();

    spin_lock(&po->bind_lock);
    unregister_prot_hook(sk, false);
    // No device event may attach the hook again.
    po->num = 0;
    packet_cached_dev_reset(po);
    if (po->prot_hook.dev) {
        dev_put(po->prot_hook.dev);
        po->prot_hook.dev = nullptr;
    }
    spin_unlock(&po->bind_lock);

    packet_flush_mclist(sk);

    union tpacket_req_u req_u;
    lock_sock(sk);
    if (po->rx_ring.pg_vec) {
        memset(&req_u, 0, sizeof(req_u));
        packet_set_ring(sk, &req_u, 1, 0);
    }
    if (po->tx_ring.pg_vec) {
        memset(&req_u, 0, sizeof(req_u));
        packet_set_ring(sk, &req_u, 1, 1);
    }
    release_sock(sk);

    fanout_release(sk);

    // No receiver may still be running one of our hooks.
    synchronize_net();

    sock_orphan(sk);
    sock->sk = nullptr;
    skb_queue_purge(&sk->sk_receive_queue);
    packet_free_pending(po);
    sock_put(sk);
    return 0;
}

// ---- operation tables and creation

const struct proto_ops packet_ops_spkt = {
    .family = PF_PACKET,
    .owner = nullptr,
    .release = packet_release,
    .bind = packet_bind_spkt,
    .connect = sock_no_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = packet_getname_spkt,
    .poll = datagram_poll,
    .ioctl = packet_ioctl,
    .listen = sock_no_listen,
    .shutdown = sock_no_shutdown,
    .setsockopt = sock_no_setsockopt,
    .getsockopt = sock_no_getsockopt,
    .sendmsg = packet_sendmsg_spkt,
    .recvmsg = packet_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = sock_no_sendpage,
    .splice_read = nullptr,
    .set_peek_off = nullptr,
};

const struct proto_ops packet_ops = {
    .family = PF_PACKET,
    .owner = nullptr,
    .release = packet_release,
    .bind = packet_bind,
    .connect = sock_no_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = packet_getname,
    .poll = packet_poll,
    .ioctl = packet_ioctl,
    .listen = sock_no_listen,
    .shutdown = sock_no_shutdown,
    .setsockopt = packet_setsockopt,
    .getsockopt = packet_getsockopt,
    .sendmsg = packet_sendmsg,
    .recvmsg = packet_recvmsg,
    .mmap = packet_mmap,
    .sendpage = sock_no_sendpage,
    .splice_read = nullptr,
    .set_peek_off = nullptr,
};

int packet_create(struct net *net, struct socket *sock, int protocol, int)
{
    // The protocol comes in network order, as the caller wrote it.
    u16 proto = (u16)protocol;

    if (!ns_capable(net->user_ns, CAP_NET_RAW))
        return -EPERM;
    if (sock->type != SOCK_DGRAM && sock->type != SOCK_RAW && sock->type != SOCK_PACKET)
        return -ESOCKTNOSUPPORT;
    sock->state = SS_UNCONNECTED;

    struct sock *sk = sk_alloc(net, PF_PACKET, GFP_KERNEL_CTX, &packet_proto);
    if (!sk)
        return -ENOBUFS;
    sock->ops = sock->type == SOCK_PACKET ? &packet_ops_spkt : &packet_ops;
    sock_init_data(sock, sk);

    struct packet_sock *po = pkt_sk(sk);
    sk->sk_family = PF_PACKET;
    po->num = proto;
    po->xmit = dev_queue_xmit;
    if (packet_alloc_pending(po)) {
        sock->sk = nullptr;
        sk_free(sk);
        return -ENOBUFS;
    }
    packet_cached_dev_reset(po);
    sk->sk_destruct = packet_sock_destruct;
    spin_lock_init(&po->bind_lock);
    mutex_init(&po->pg_vec_lock);
    po->prot_hook.func = sock->type == SOCK_PACKET ? packet_rcv_spkt : packet_rcv;
    po->prot_hook.af_packet_priv = sk;

    if (proto) {
        spin_lock(&po->bind_lock);
        po->prot_hook.type = proto;
        register_prot_hook(sk);
        spin_unlock(&po->bind_lock);
    }

    mutex_lock(&net->packet.sklist_lock);
    hlist_add_head_rcu(&sk->sk_node, &net->packet.sklist);
    mutex_unlock(&net->packet.sklist_lock);

    local_bh_disable();
    sock_prot_inuse_add(net, &packet_proto, 1);
    local_bh_enable();
    return 0;
}

const struct net_proto_family packet_family_ops = {
    .family = PF_PACKET,
    .create = packet_create,
    .owner = nullptr,
};

// ---- device events

int packet_notifier(struct notifier_block *, unsigned long msg, void *ptr)
{
    if (msg != NETDEV_EVT_UNREGISTER && msg != NETDEV_EVT_DOWN && msg != NETDEV_EVT_UP)
        return NOTIFY_DONE;
    struct net_device *dev = netdev_notifier_info_to_dev(static_cast<struct netdev_notifier_info *>(ptr));
    struct net *net = dev_net(dev);
    struct sock *sk;

    // Under the RTNL; the list's mutex (not RCU) lets membership undoing
    // sleep.
    mutex_lock(&net->packet.sklist_lock);
    hlist_for_each_entry(sk, &net->packet.sklist, sk_node) {
        struct packet_sock *po = pkt_sk(sk);
        switch (msg) {
        case NETDEV_EVT_UNREGISTER:
            if (po->mclist)
                packet_dev_mclist_delete(dev, &po->mclist);
            [[fallthrough]];
        case NETDEV_EVT_DOWN:
            if (dev->ifindex == READ_ONCE(po->ifindex)) {
                spin_lock(&po->bind_lock);
                if (po->running) {
                    __unregister_prot_hook(sk, false);
                    sk->sk_err = ENETDOWN;
                    if (!sock_flag(sk, SOCK_DEAD))
                        sk->sk_error_report(sk);
                }
                if (msg == NETDEV_EVT_UNREGISTER) {
                    packet_cached_dev_reset(po);
                    WRITE_ONCE(po->ifindex, -1);
                    if (po->prot_hook.dev)
                        dev_put(po->prot_hook.dev);
                    po->prot_hook.dev = nullptr;
                }
                spin_unlock(&po->bind_lock);
            }
            break;
        case NETDEV_EVT_UP:
            if (dev->ifindex == READ_ONCE(po->ifindex)) {
                spin_lock(&po->bind_lock);
                if (po->num)
                    register_prot_hook(sk);
                spin_unlock(&po->bind_lock);
            }
            break;
        }
    }
    mutex_unlock(&net->packet.sklist_lock);
    return NOTIFY_DONE;
}

struct notifier_block packet_netdev_notifier = {
    .notifier_call = packet_notifier,
    .next = nullptr,
    .priority = 0,
};

// ---- /proc/net/packet

struct sock *packet_seq_idx(struct seq_file *seq, loff_t pos)
{
    struct net *net = seq_file_net(seq);
    for (struct hlist_node *n = rcu_dereference(net->packet.sklist.first); n; n = rcu_dereference(n->next))
        if (pos-- == 0)
            return container_of(n, struct sock, sk_node);
    return nullptr;
}

void *packet_seq_start(struct seq_file *seq, loff_t *pos)
{
    rcu_read_lock();
    if (*pos == 0)
        return SEQ_START_TOKEN;
    return packet_seq_idx(seq, *pos - 1);
}

void *packet_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
    ++*pos;
    if (v == SEQ_START_TOKEN)
        return packet_seq_idx(seq, 0);
    struct hlist_node *n = rcu_dereference(static_cast<struct sock *>(v)->sk_node.next);
    return n ? container_of(n, struct sock, sk_node) : nullptr;
}

void packet_seq_stop(struct seq_file *, void *) { rcu_read_unlock(); }

int packet_seq_show(struct seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "sk       RefCnt Type Proto  Iface R Rmem   User   Inode\n");
        return 0;
    }
    struct sock *s = static_cast<struct sock *>(v);
    const struct packet_sock *po = pkt_sk(s);
    seq_printf(seq, "%pK %-6d %-4d %04x   %-5d %1d %-6u %-6u %-6lu\n", s, atomic_read(&s->sk_refcnt),
               (int)s->sk_type, (unsigned)be16(READ_ONCE(po->num)), READ_ONCE(po->ifindex),
               (int)READ_ONCE(po->running), (unsigned)atomic_read(&s->sk_rmem_alloc),
               (unsigned)from_kuid_munged(seq->user_ns, sock_i_uid(s)), sock_i_ino(s));
    return 0;
}

const struct seq_operations packet_seq_ops = {
    .start = packet_seq_start,
    .stop = packet_seq_stop,
    .next = packet_seq_next,
    .show = packet_seq_show,
};

int packet_seq_open(struct inode *inode, struct file *file)
{
    return seq_open_net(inode, file, &packet_seq_ops, sizeof(struct seq_net_private));
}

const struct file_operations packet_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = packet_seq_open,
    .release = seq_release_net,
};

// ---- start-up

int packet_net_init(struct net *net)
{
    mutex_init(&net->packet.sklist_lock);
    INIT_HLIST_HEAD(&net->packet.sklist);
    if (!proc_create("packet", 0, net->proc_net, &packet_seq_fops))
        return -ENOMEM;
    return 0;
}

void packet_net_exit(struct net *net) { remove_proc_entry("packet", net->proc_net); }

struct pernet_operations packet_net_ops = {
    .init = packet_net_init,
    .exit = packet_net_exit,
};

} // namespace

extern "C" {

// ---- hook state

void register_prot_hook(struct sock *sk)
{
    struct packet_sock *po = pkt_sk(sk);
    if (po->running)
        return;
    if (po->fanout)
        __fanout_link(sk, po);
    else
        dev_add_pack(&po->prot_hook);
    sock_hold(sk);
    WRITE_ONCE(po->running, 1);
}

void __unregister_prot_hook(struct sock *sk, bool sync)
{
    struct packet_sock *po = pkt_sk(sk);
    WRITE_ONCE(po->running, 0);
    if (po->fanout)
        __fanout_unlink(sk, po);
    else
        __dev_remove_pack(&po->prot_hook);
    // The caller holds a reference of its own.
    __sock_put(sk);
    if (sync) {
        spin_unlock(&po->bind_lock);
        synchronize_net();
        spin_lock(&po->bind_lock);
    }
}

struct net_device *packet_cached_dev_get(struct packet_sock *po)
{
    rcu_read_lock();
    struct net_device *dev = rcu_dereference(po->cached_dev);
    if (dev)
        dev_hold(dev);
    rcu_read_unlock();
    return dev;
}

void packet_pick_tx_queue(struct net_device *dev, struct sk_buff *skb)
{
    const struct net_device_ops *ops = dev->netdev_ops;
    u16 queue_index;
    if (ops->ndo_select_queue) {
        queue_index = ops->ndo_select_queue(dev, skb, nullptr, __packet_pick_tx_queue);
        if (queue_index >= dev->real_num_tx_queues) {
            if (net_ratelimit())
                pr_warn("%s selects TX queue %d, but real number of TX queues is %d\n", dev->name,
                        (int)queue_index, (int)dev->real_num_tx_queues);
            queue_index = 0;
        }
    } else
        queue_index = __packet_pick_tx_queue(dev, skb);
    skb_set_queue_mapping(skb, queue_index);
}

unsigned int run_filter(const struct sk_buff *skb, const struct sock *sk, unsigned int res)
{
    rcu_read_lock();
    struct sk_filter *filter = rcu_dereference(sk->sk_filter);
    if (filter)
        res = SK_RUN_FILTER(filter, skb);
    rcu_read_unlock();
    return res;
}

// ---- receive without a ring

int packet_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev)
{
    struct sock *sk = static_cast<struct sock *>(pt->af_packet_priv);
    struct packet_sock *po = pkt_sk(sk);
    unsigned char *skb_head = skb->data;
    unsigned int skb_len = skb->len;
    unsigned int snaplen;
    struct sockaddr_ll *sll;

    if (skb->pkt_type == PACKET_LOOPBACK || !net_eq(dev_net(dev), sock_net(sk)))
        goto drop;

    skb->dev = dev;
    if (dev->header_ops) {
        // Raw sockets see the link header; datagram sockets see what
        // follows it, which an incoming frame already starts at.
        if (sk->sk_type != SOCK_DGRAM)
            skb_push(skb, (unsigned int)(skb->data - skb_mac_header(skb)));
        else if (skb->pkt_type == PACKET_OUTGOING)
            skb_pull(skb, (unsigned int)skb_network_offset(skb));
    }

    snaplen = run_filter(skb, sk, skb->len);
    if (!snaplen)
        goto drop_n_restore;
    if (snaplen > skb->len)
        snaplen = skb->len;

    if (atomic_read(&sk->sk_rmem_alloc) >= sk->sk_rcvbuf)
        goto drop_n_acct;

    if (skb_shared(skb)) {
        struct sk_buff *nskb = skb_clone(skb, GFP_ATOMIC_CTX);
        if (!nskb)
            goto drop_n_acct;
        if (skb_head != skb->data) {
            skb->data = skb_head;
            skb->len = skb_len;
        }
        consume_skb(skb);
        skb = nskb;
    }

    sll = &PACKET_SKB_CB(skb)->sa.ll;
    sll->sll_family = AF_PACKET;
    sll->sll_hatype = dev->type;
    sll->sll_protocol = skb->protocol;
    sll->sll_pkttype = skb->pkt_type;
    sll->sll_ifindex = READ_ONCE(po->origdev) ? orig_dev->ifindex : dev->ifindex;
    sll->sll_halen = (unsigned char)dev_parse_header(skb, sll->sll_addr);
    PACKET_SKB_CB(skb)->origlen = skb->len;

    if (pskb_trim(skb, snaplen))
        goto drop_n_acct;

    skb_set_owner_r(skb, sk);
    skb->dev = nullptr;
    skb_dst_drop(skb);

    spin_lock(&sk->sk_receive_queue.lock);
    po->stats.stats1.tp_packets++;
    skb->dropcount = (u32)atomic_read(&sk->sk_drops);
    __skb_queue_tail(&sk->sk_receive_queue, skb);
    spin_unlock(&sk->sk_receive_queue.lock);
    sk->sk_data_ready(sk);
    return 0;

drop_n_acct:
    packet_count_drop(sk);
drop_n_restore:
    if (skb_head != skb->data && skb_shared(skb)) {
        skb->data = skb_head;
        skb->len = skb_len;
    }
drop:
    consume_skb(skb);
    return 0;
}

// ---- direct transmit

int packet_direct_xmit(struct sk_buff *skb)
{
    struct net_device *dev = skb->dev;
    const struct net_device_ops *ops = dev->netdev_ops;
    int ret = NETDEV_TX_BUSY;

    if (!netif_running(dev) || !netif_carrier_ok(dev))
        goto drop;
    {
        netdev_features_t features = netif_skb_features(skb);
        if (skb_is_nonlinear(skb) &&
            ((skb_has_frag_list(skb) && !(features & netif_f(NETIF_F_FRAGLIST_BIT))) ||
             (skb_shinfo(skb)->nr_frags && !(features & netif_f(NETIF_F_SG_BIT)))) &&
            __skb_linearize(skb))
            goto drop;
    }
    {
        struct netdev_queue *txq = netdev_get_tx_queue(dev, skb_get_queue_mapping(skb));
        bool lltx = dev->features & netif_f(NETIF_F_LLTX_BIT);
        local_bh_disable();
        if (!lltx) {
            spin_lock(&txq->_xmit_lock);
            txq->xmit_lock_owner = raw_smp_processor_id();
        }
        if (!netif_xmit_frozen_or_stopped(txq)) {
            ret = ops->ndo_start_xmit(skb, dev);
            if (ret == NETDEV_TX_OK && txq->xmit_lock_owner != -1)
                txq->trans_start = jiffies;
        }
        if (!lltx) {
            txq->xmit_lock_owner = -1;
            spin_unlock(&txq->_xmit_lock);
        }
        local_bh_enable();
    }
    if (!dev_xmit_complete(ret))
        kfree_skb(skb);
    return ret;

drop:
    atomic_long_inc(&dev->tx_dropped);
    kfree_skb(skb);
    return XMIT_RESULT_DROP;
}

int __init packet_init(void)
{
    packet_proto.obj_size = sizeof(struct packet_sock);
    strlcpy(packet_proto.name, "PACKET", sizeof(packet_proto.name));
    int rc = proto_register(&packet_proto, 0);
    if (rc)
        return rc;
    sock_register(&packet_family_ops);
    register_pernet_subsys(&packet_net_ops);
    register_netdevice_notifier(&packet_netdev_notifier);
    return 0;
}

} // extern "C"

device_initcall(packet_init);

// The transmit side of the device core: dev_queue_xmit through the queue's
// discipline or, for devices without one (loopback and other tx_queue_len 0
// devices), straight into the driver; the adaptation of a packet to what
// the device can do; the taps; the transmit soft interrupt; the transmit
// queue choice and the transmit steering maps.
//
// The whole transmit runs with bottom halves off.  A queue with a
// discipline that holds packets takes them under its root lock; the CPU
// that claims the discipline's running bit drains it into the driver
// (net/sched/sch_generic.cpp), and the others only enqueue.
#include <tovix/bug.h>
#include <tovix/checksum.h>
#include <tovix/errno.h>
#include <tovix/etherdevice.h>
#include <tovix/hardirq.h>
#include <tovix/interrupt.h>
#include <tovix/irqflags.h>
#include <tovix/jhash.h>
#include <tovix/jiffies.h>
#include <tovix/mm.h>
#include <tovix/mutex.h>
#include <tovix/netprio_cgroup.h>
#include <tovix/not_built.h>
#include <tovix/pkt_sched.h>
#include <tovix/printk.h>
#include <tovix/random.h>
#include <tovix/ratelimit.h>
#include <tovix/rculist.h>
#include <tovix/sch_generic.h>
#include <tovix/slab.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <tovix/timekeeping.h>
#include <tovix/x86/softirq_stack.h>

#include "dev_internal.h"
#include <tovix/export.h>

extern "C" {
DEFINE_PER_CPU(int, xmit_recursion);
}

namespace {

DEFINE_MUTEX(xps_map_mutex);
constexpr int XMIT_RECURSION_LIMIT = 10;

u16 host16(u16 be) { return __builtin_bswap16(be); }

bool net_ratelimited()
{
    static DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
    return __ratelimit(&rs);
}

u32 hashrnd;
bool hashrnd_set;
u32 tx_hashrnd()
{
    if (!__atomic_load_n(&hashrnd_set, __ATOMIC_ACQUIRE)) {
        u32 r;
        get_random_bytes(&r, sizeof(r));
        u32 expected = 0;
        __atomic_compare_exchange_n(&hashrnd, &expected, r, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
        __atomic_store_n(&hashrnd_set, true, __ATOMIC_RELEASE);
    }
    return hashrnd;
}

constexpr netdev_features_t F(int bit) { return netif_f(bit); }
constexpr netdev_features_t CSUM_BITS = F(NETIF_F_IP_CSUM_BIT) | F(NETIF_F_HW_CSUM_BIT) | F(NETIF_F_IPV6_CSUM_BIT);

void dev_gso_skb_destructor(struct sk_buff *skb)
{
    kfree_skb_list(skb->next);
    skb->next = nullptr;
    void (**kept)(struct sk_buff *) = (void (**)(struct sk_buff *))skb->cb;
    if (*kept)
        (*kept)(skb);
}

} // namespace

extern "C" {

// ---- Features a buffer may use.

u16 skb_network_protocol(struct sk_buff *skb, int *depth)
{
    u16 type = skb->protocol;
    int vlan_depth = skb->mac_len;
    if (type == host16(ETH_P_TEB)) {
        if (!pskb_may_pull(skb, ETH_HLEN))
            return 0;
        type = ((struct ethhdr *)skb->data)->h_proto;
    }
    while (type == host16(ETH_P_8021Q) || type == host16(ETH_P_8021AD)) {
        if (vlan_depth) {
            if (WARN_ON(vlan_depth < 4))
                return 0;
            vlan_depth -= 4;
        } else {
            vlan_depth = ETH_HLEN;
        }
        if (!pskb_may_pull(skb, (unsigned int)vlan_depth + 4))
            return 0;
        u16 inner;
        memcpy(&inner, skb->data + vlan_depth + 2, 2);
        type = inner;
        vlan_depth += 4;
    }
    *depth = vlan_depth;
    return type;
}

} // extern "C"

namespace {

// Treats the generic checksum bit as implying the two protocol ones.
netdev_features_t intersect_features(netdev_features_t f1, netdev_features_t f2)
{
    if (f1 & F(NETIF_F_HW_CSUM_BIT))
        f1 |= F(NETIF_F_IP_CSUM_BIT) | F(NETIF_F_IPV6_CSUM_BIT);
    if (f2 & F(NETIF_F_HW_CSUM_BIT))
        f2 |= F(NETIF_F_IP_CSUM_BIT) | F(NETIF_F_IPV6_CSUM_BIT);
    netdev_features_t r = f1 & f2;
    if (r & F(NETIF_F_HW_CSUM_BIT))
        r &= ~(F(NETIF_F_IP_CSUM_BIT) | F(NETIF_F_IPV6_CSUM_BIT));
    return r;
}

bool can_checksum_protocol(netdev_features_t features, u16 protocol)
{
    return (features & F(NETIF_F_HW_CSUM_BIT)) ||
           ((features & F(NETIF_F_IP_CSUM_BIT)) && protocol == host16(ETH_P_IP)) ||
           ((features & F(NETIF_F_IPV6_CSUM_BIT)) && protocol == host16(ETH_P_IPV6)) ||
           ((features & F(NETIF_F_FCOE_CRC_BIT)) && protocol == host16(ETH_P_FCOE));
}

netdev_features_t harmonize_features(struct sk_buff *skb, netdev_features_t features)
{
    // Only a tunnelled Ethernet or VLAN frame hides its network protocol
    // behind another header; every other frame names it in `protocol`.
    u16 type = skb->protocol;
    if (unlikely(type == host16(ETH_P_TEB) || type == host16(ETH_P_8021Q) || type == host16(ETH_P_8021AD))) {
        int tmp;
        type = skb_network_protocol(skb, &tmp);
    }
    if (type == host16(ETH_P_MPLS_UC) || type == host16(ETH_P_MPLS_MC))
        features &= skb->dev->mpls_features;
    if (skb->ip_summed != SKB_CSUM_NONE && !can_checksum_protocol(features, type)) {
        features &= ~CSUM_BITS;
    } else {
        // Fragments in high memory need a device that reaches it.
        if (!(features & F(NETIF_F_HIGHDMA_BIT))) {
            for (unsigned int i = 0; i < skb_shinfo(skb)->nr_frags; i++)
                if (PageHighMem(skb_frag_page(&skb_shinfo(skb)->frags[i]))) {
                    features &= ~F(NETIF_F_SG_BIT);
                    break;
                }
        }
    }
    return features;
}

} // namespace

extern "C" {

netdev_features_t netif_skb_features(struct sk_buff *skb)
{
    u16 protocol = skb->protocol;
    netdev_features_t features = skb->dev->features;
    if (skb_shinfo(skb)->gso_segs > skb->dev->gso_max_segs)
        features &= ~NETIF_F_GSO_MASK;
    if (protocol == host16(ETH_P_8021Q) || protocol == host16(ETH_P_8021AD)) {
        if (skb->len >= ETH_HLEN + 4)
            memcpy(&protocol, skb->data + ETH_HLEN + 2, 2);
    } else if (!vlan_tx_tag_present(skb)) {
        return harmonize_features(skb, features);
    }
    features = intersect_features(features, skb->dev->vlan_features | F(NETIF_F_HW_VLAN_CTAG_TX_BIT) |
                                                 F(NETIF_F_HW_VLAN_STAG_TX_BIT));
    if (protocol == host16(ETH_P_8021Q) || protocol == host16(ETH_P_8021AD))
        features = intersect_features(features, F(NETIF_F_SG_BIT) | F(NETIF_F_HIGHDMA_BIT) |
                                                    F(NETIF_F_FRAGLIST_BIT) | F(NETIF_F_HW_CSUM_BIT) |
                                                    F(NETIF_F_HW_VLAN_CTAG_TX_BIT) | F(NETIF_F_HW_VLAN_STAG_TX_BIT));
    return harmonize_features(skb, features);
}

int skb_checksum_help(struct sk_buff *skb)
{
    if (skb->ip_summed == SKB_CSUM_COMPLETE)
        goto out_set_summed;
    if (skb_is_gso(skb)) {
        static DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
        if (__ratelimit(&rs))
            pr_warn("%s: caps=(%llx, %llx) len=%d data_len=%d gso_size=%d gso_type=%d ip_summed=%d\n",
                    skb->dev ? skb->dev->name : "", skb->dev ? (unsigned long long)skb->dev->features : 0ULL, 0ULL,
                    skb->len, skb->data_len, skb_shinfo(skb)->gso_size, skb_shinfo(skb)->gso_type,
                    skb->ip_summed);
        return -EINVAL;
    }
    if (skb_shinfo(skb)->tx_flags & SKBTX_SHARED_FRAG) {
        if (__skb_linearize(skb))
            return -ENOMEM;
    }
    {
        int offset = skb_checksum_start_offset(skb);
        BUG_ON(offset >= (int)skb_headlen(skb));
        __wsum csum = skb_checksum(skb, offset, (int)skb->len - offset, 0);
        offset += skb->csum_offset;
        BUG_ON(offset + 2 > (int)skb_headlen(skb));
        if (skb_cloned(skb) && !skb_clone_writable(skb, (unsigned int)offset + 2)) {
            int ret = pskb_expand_head(skb, 0, 0, GFP_ATOMIC_CTX);
            if (ret)
                return ret;
        }
        __sum16 folded = csum_fold(csum);
        if (folded == 0)
            folded = (__sum16)0xffff;
        memcpy(skb->data + offset, &folded, 2);
    }
out_set_summed:
    skb->ip_summed = SKB_CSUM_NONE;
    return 0;
}

struct sk_buff *skb_mac_gso_segment(struct sk_buff *skb, netdev_features_t features)
{
    struct sk_buff *segs = (struct sk_buff *)ERR_PTR(-EPROTONOSUPPORT);
    struct packet_offload *ptype;
    int vlan_depth = skb->mac_len;
    u16 type = skb_network_protocol(skb, &vlan_depth);
    if (!type)
        return (struct sk_buff *)ERR_PTR(-EINVAL);
    __skb_pull(skb, (unsigned int)vlan_depth);
    rcu_read_lock();
    // The offload registry is walked through the receive side's lookup.
    list_for_each_entry_rcu(ptype, netdev_offload_list(), list) {
        if (ptype->type == type && ptype->callbacks.gso_segment) {
            if (skb->ip_summed != SKB_CSUM_PARTIAL) {
                int err = ptype->callbacks.gso_send_check(skb);
                segs = (struct sk_buff *)ERR_PTR(err);
                if (err || (skb_shinfo(skb)->gso_type << NETIF_F_GSO_SHIFT & ~features) == 0)
                    break;
                __skb_push(skb, (unsigned int)(skb->data - skb_network_header(skb)));
            }
            segs = ptype->callbacks.gso_segment(skb, features);
            break;
        }
    }
    rcu_read_unlock();
    __skb_push(skb, (unsigned int)(skb->data - skb_mac_header(skb)));
    return segs;
}

struct sk_buff *__skb_gso_segment(struct sk_buff *skb, netdev_features_t features, bool tx_path)
{
    bool bad = tx_path ? skb->ip_summed != SKB_CSUM_PARTIAL : skb->ip_summed == SKB_CSUM_NONE;
    if (bad) {
        if (net_ratelimited())
            pr_warn("%s: caps=(%llx, %llx) len=%d data_len=%d gso_size=%d gso_type=%d ip_summed=%d\n",
                    skb->dev ? skb->dev->name : "", skb->dev ? (unsigned long long)skb->dev->features : 0ULL, 0ULL,
                    skb->len, skb->data_len, skb_shinfo(skb)->gso_size, skb_shinfo(skb)->gso_type,
                    skb->ip_summed);
        if (skb_header_cloned(skb)) {
            int err = pskb_expand_head(skb, 0, 0, GFP_ATOMIC_CTX);
            if (err)
                return (struct sk_buff *)ERR_PTR(err);
        }
    }
    // The control block's first words keep the segmentation state.
    int *gso_cb = (int *)skb->cb;
    gso_cb[0] = (int)skb_headroom(skb);
    gso_cb[1] = 0;
    skb_reset_mac_header(skb);
    skb_reset_mac_len(skb);
    return skb_mac_gso_segment(skb, features);
}

// ---- Taps and the driver call.

// A packet socket's tap skips what that socket sent itself.  A tap with
// no socket, or a buffer with none (the kernel's own frames), always
// matches.
static inline bool skb_loop_sk(struct packet_type *ptype, struct sk_buff *skb)
{
    if (!ptype->af_packet_priv || !skb->sk)
        return false;
    if (ptype->id_match)
        return ptype->id_match(ptype, skb->sk);
    return ptype->af_packet_priv == (void *)skb->sk;
}

void dev_queue_xmit_nit(struct sk_buff *skb, struct net_device *dev)
{
    struct packet_type *ptype, *pt_prev = nullptr;
    struct sk_buff *skb2 = nullptr;
    rcu_read_lock();
    list_for_each_entry_rcu(ptype, &ptype_all, list) {
        if ((ptype->dev == dev || !ptype->dev) && !skb_loop_sk(ptype, skb)) {
            if (pt_prev) {
                atomic_inc(&skb2->users);
                pt_prev->func(skb2, skb->dev, pt_prev, skb->dev);
                pt_prev = ptype;
                continue;
            }
            skb2 = skb_clone(skb, GFP_ATOMIC_CTX);
            if (!skb2)
                break;
            skb2->tstamp = 0;
            if (__atomic_load_n(&netstamp_needed, __ATOMIC_RELAXED))
                skb2->tstamp = ktime_get_real();
            skb_reset_mac_header(skb2);
            if (skb_network_header(skb2) < skb2->data || skb_network_header(skb2) > skb_tail_pointer(skb2)) {
                if (net_ratelimited())
                    pr_crit("protocol %04x is buggy, dev %s\n", host16(skb2->protocol), dev->name);
                skb_reset_network_header(skb2);
            }
            skb2->transport_header = skb2->network_header;
            skb2->pkt_type = PKT_TYPE_OUTGOING;
            pt_prev = ptype;
        }
    }
    if (pt_prev)
        pt_prev->func(skb2, skb->dev, pt_prev, skb->dev);
    rcu_read_unlock();
}

} // extern "C"

extern "C" {

// Puts an accelerated tag into the frame; none after freeing on failure.
struct sk_buff *vlan_insert_tag_sw(struct sk_buff *skb)
{
    unsigned int need = 4;
    if (skb_headroom(skb) < need || skb_header_cloned(skb)) {
        unsigned int delta = need > skb_headroom(skb) ? need - skb_headroom(skb) : 0;
        delta = (delta + 63) & ~63u;
        if (pskb_expand_head(skb, (int)delta, 0, GFP_ATOMIC_CTX)) {
            kfree_skb(skb);
            return nullptr;
        }
    }
    skb_push(skb, 4);
    memmove(skb->data, skb->data + 4, 2 * ETH_ALEN);
    skb->mac_header = (u16)(skb->mac_header - 4);
    u16 proto = skb->vlan_proto;
    u16 tci = host16((u16)(skb->vlan_tci & ~VLAN_TAG_PRESENT));
    memcpy(skb->data + 2 * ETH_ALEN, &proto, 2);
    memcpy(skb->data + 2 * ETH_ALEN + 2, &tci, 2);
    skb->vlan_tci = 0;
    skb->protocol = proto;
    return skb;
}

bool dev_can_insert_tag(struct net_device *dev, const struct sk_buff *skb, netdev_features_t features)
{
    (void)dev;
    if (skb->vlan_proto == host16(ETH_P_8021Q))
        return features & F(NETIF_F_HW_VLAN_CTAG_TX_BIT);
    if (skb->vlan_proto == host16(ETH_P_8021AD))
        return features & F(NETIF_F_HW_VLAN_STAG_TX_BIT);
    return false;
}

void txq_trans_update(struct netdev_queue *txq)
{
    if (txq->xmit_lock_owner != -1)
        txq->trans_start = jiffies;
}

} // extern "C"

namespace {

// Fits a buffer to what its device can do: inserts a VLAN tag the device
// cannot, segments or linearises what it cannot take, completes a checksum
// it cannot compute.  Gives the buffer to send (a tag insertion may replace
// it; a segmented one carries its segments on `next`), or none when it was
// dropped and freed.
noinline struct sk_buff *adapt_to_device(struct sk_buff *skb, struct net_device *dev)
{
    netdev_features_t features = netif_skb_features(skb);
    if (vlan_tx_tag_present(skb) && !dev_can_insert_tag(dev, skb, features)) {
        skb = vlan_insert_tag_sw(skb);
        if (!skb)
            return nullptr;
    }
    if (skb->encapsulation)
        features &= dev->hw_enc_features;
    if (skb_is_gso(skb) &&
        ((((netdev_features_t)skb_shinfo(skb)->gso_type << NETIF_F_GSO_SHIFT) & ~features) ||
         (skb_has_frag_list(skb) && !(features & F(NETIF_F_FRAGLIST_BIT))) ||
         (skb->ip_summed != SKB_CSUM_PARTIAL && skb->ip_summed != SKB_CSUM_UNNECESSARY))) {
        struct sk_buff *segs = __skb_gso_segment(skb, features, true);
        if (IS_ERR(segs)) {
            kfree_skb(skb);
            return nullptr;
        }
        if (segs) {
            skb->next = segs;
            void (**kept)(struct sk_buff *) = (void (**)(struct sk_buff *))skb->cb;
            *kept = skb->destructor;
            skb->destructor = dev_gso_skb_destructor;
            return skb;
        }
        return skb;
    }
    if (skb_is_nonlinear(skb) && ((skb_has_frag_list(skb) && !(features & F(NETIF_F_FRAGLIST_BIT))) ||
                                  (skb_shinfo(skb)->nr_frags && !(features & F(NETIF_F_SG_BIT))))) {
        if (__skb_linearize(skb)) {
            kfree_skb(skb);
            return nullptr;
        }
    }
    if (skb->ip_summed == SKB_CSUM_PARTIAL) {
        if (skb->encapsulation)
            skb->inner_transport_header = skb->csum_start;
        else
            skb->transport_header = skb->csum_start;
        if (!(features & CSUM_BITS) && skb_checksum_help(skb)) {
            kfree_skb(skb);
            return nullptr;
        }
    }
    return skb;
}

} // namespace

extern "C" {

} // extern "C"

namespace {

// dev_hard_start_xmit's body, in line in the transmit path.
__always_inline int hard_start_xmit(struct sk_buff *skb, struct net_device *dev, struct netdev_queue *txq)
{
    const struct net_device_ops *ops = dev->netdev_ops;
    int rc = NETDEV_TX_OK;

    if (!skb->next) {
        if (dev->priv_flags & IFF_XMIT_DST_RELEASE)
            skb_dst_drop(skb);
        // The device's features only decide about a software VLAN tag,
        // segmentation, linearising and a software checksum: a linear
        // buffer that wants none of them goes to the driver as it is, and
        // working the features out for it (most of a frame's transmit
        // cost on lo) would change nothing.
        if (unlikely(vlan_tx_tag_present(skb) || skb_is_gso(skb) || skb_is_nonlinear(skb) ||
                     skb->ip_summed == SKB_CSUM_PARTIAL)) {
            skb = adapt_to_device(skb, dev);
            if (!skb)
                return rc;
            if (skb->next)
                goto gso;
        }
        if (!list_empty(&ptype_all))
            dev_queue_xmit_nit(skb, dev);
        rc = ops->ndo_start_xmit(skb, dev);
        if (rc == NETDEV_TX_OK)
            txq_trans_update(txq);
        return rc;
    }

gso:
    do {
        struct sk_buff *nskb = skb->next;
        skb->next = nskb->next;
        nskb->next = nullptr;
        if (!list_empty(&ptype_all))
            dev_queue_xmit_nit(nskb, dev);
        rc = ops->ndo_start_xmit(nskb, dev);
        if (rc != NETDEV_TX_OK) {
            if (rc & ~0xF0)
                goto out_kfree_gso_skb;
            nskb->next = skb->next;
            skb->next = nskb;
            return rc;
        }
        txq_trans_update(txq);
        if (netif_xmit_frozen_or_stopped(txq) && skb->next)
            return NETDEV_TX_BUSY;
    } while (skb->next);

out_kfree_gso_skb:
    if (!skb->next) {
        void (**kept)(struct sk_buff *) = (void (**)(struct sk_buff *))skb->cb;
        skb->destructor = *kept;
        consume_skb(skb);
        return rc;
    }
    kfree_skb(skb);
    return rc;
}

} // namespace

extern "C" {

int dev_hard_start_xmit(struct sk_buff *skb, struct net_device *dev, struct netdev_queue *txq)
{
    return hard_start_xmit(skb, dev, txq);
}

} // extern "C"

namespace {

// Length the discipline accounts for, kept in the packet's control block.
void qdisc_pkt_len_init(struct sk_buff *skb)
{
    const struct skb_shared_info *shinfo = skb_shinfo(skb);
    unsigned int len = skb->len;
    if (shinfo->gso_size) {
        unsigned int hdr_len = (unsigned int)(skb_transport_header(skb) - skb_mac_header(skb));
        if (shinfo->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6))
            hdr_len += (unsigned int)((skb_transport_header(skb)[12] >> 4) * 4);
        else
            hdr_len += 8;
        unsigned int gso_segs = shinfo->gso_segs;
        if (shinfo->gso_type & SKB_GSO_DODGY)
            gso_segs = (skb->len - hdr_len + shinfo->gso_size - 1) / shinfo->gso_size;
        len += (gso_segs - 1) * hdr_len;
    }
    qdisc_skb_cb(skb)->pkt_len = len;
}

// A discipline with an enqueue operation.  Senders that find it running
// wait on its busy lock first, so that the running CPU, which drops and
// retakes the root lock around every packet, does not queue behind all of
// them.  Kept out of line and narrow (the device is the queue's) so that
// the queue-less path of lo, which shares the caller, stays as short as it
// was.
noinline int __dev_xmit_skb(struct sk_buff *skb, struct Qdisc *q, struct netdev_queue *txq)
{
    struct net_device *dev = txq->dev;
    spinlock_t *root_lock = qdisc_lock(q);
    bool contended = qdisc_is_running(q);
    int rc;
    qdisc_pkt_len_init(skb);
    // The size table is replaced under the RTNL and freed after a grace
    // period: one read here is the table this packet is accounted by.
    const struct qdisc_size_table *stab = rcu_dereference(q->stab);
    if (unlikely(stab))
        __qdisc_calculate_pkt_len(skb, stab);
    if (unlikely(contended))
        spin_lock(&q->busylock);
    spin_lock(root_lock);
    if (unlikely(test_bit(__QDISC_STATE_DEACTIVATED, netdev_state_word(&q->state)))) {
        kfree_skb(skb);
        rc = XMIT_RESULT_DROP;
    } else if ((q->flags & TCQ_F_CAN_BYPASS) && !qdisc_qlen(q) && qdisc_run_begin(q)) {
        // Empty and idle: straight to the driver, without the queue.
        if (!(dev->priv_flags & IFF_XMIT_DST_RELEASE))
            skb_dst_force(skb);
        qdisc_bstats_update(q, skb);
        if (sch_direct_xmit(skb, q, dev, txq, root_lock)) {
            if (unlikely(contended)) {
                spin_unlock(&q->busylock);
                contended = false;
            }
            __qdisc_run(q);
        } else {
            qdisc_run_end(q);
        }
        rc = XMIT_RESULT_SUCCESS;
    } else {
        skb_dst_force(skb);
        rc = q->enqueue(skb, q) & NET_XMIT_MASK;
        if (qdisc_run_begin(q)) {
            if (unlikely(contended)) {
                spin_unlock(&q->busylock);
                contended = false;
            }
            __qdisc_run(q);
        }
    }
    spin_unlock(root_lock);
    if (unlikely(contended))
        spin_unlock(&q->busylock);
    return rc;
}

// local_bh_enable in line for the transmit path, which raised the count
// itself (no misuse to check on the way down): what the transmit left
// pending, lo's receive above all, runs here on the soft-interrupt stack,
// preemption held off until it is done.  A caller with the stage stalled
// is warned about, as the out-of-line form does.
__always_inline void xmit_bh_enable()
{
    this_cpu_add(__preempt_count, -(int)(SOFTIRQ_DISABLE_OFFSET - 1));
    if (unlikely(!in_interrupt() && local_softirq_pending())) {
        bool was = local_irq_stall();
        WARN_ON_ONCE(was);
        do_softirq_on_own_stack();
        local_irq_unstall_unless(was);
    }
    __preempt_enable_own();
}

__always_inline int __dev_queue_xmit(struct sk_buff *skb, void *accel_priv)
{
    struct net_device *dev = skb->dev;
    int rc = -ENOMEM;

    skb_reset_mac_header(skb);
    local_bh_disable();
    // A frame sent without a priority takes its socket's group's priority
    // on this device.
    if (!skb->priority && skb->sk)
        skb->priority = netprio_map_lookup(dev, skb->sk->sk_cgrp_prioidx);

    // One queue leaves nothing to pick: the selection hook and the hash
    // are only asked when there is a choice.
    struct netdev_queue *txq;
    if (likely(dev->real_num_tx_queues == 1)) {
        skb_set_queue_mapping(skb, 0);
        txq = netdev_get_tx_queue(dev, 0);
    } else {
        txq = netdev_pick_tx(dev, skb, accel_priv);
    }
    struct Qdisc *q = rcu_dereference(txq->qdisc);
    skb->tc_verd = (u16)((skb->tc_verd & ~(3 << 12)) | (2 << 12));

    if (q->enqueue) {
        rc = __dev_xmit_skb(skb, q, txq);
        goto out;
    }

    if (dev->flags & IFF_UP) {
        int cpu = raw_smp_processor_id();
        if (txq->xmit_lock_owner != cpu && this_cpu_read(xmit_recursion) <= XMIT_RECURSION_LIMIT) {
            // A lock-less driver (lo) and the others apart: nothing to
            // remember across the driver call about which one it is.
            static_assert(NETIF_F_LLTX_BIT < 32);
            if (likely((u32)dev->features & (1u << NETIF_F_LLTX_BIT))) {
                if (!netif_xmit_frozen_or_stopped(txq)) {
                    this_cpu_add(xmit_recursion, 1);
                    rc = hard_start_xmit(skb, dev, txq);
                    this_cpu_add(xmit_recursion, -1);
                    if (dev_xmit_complete(rc))
                        goto out;
                }
            } else {
                spin_lock(&txq->_xmit_lock);
                txq->xmit_lock_owner = cpu;
                if (!netif_xmit_frozen_or_stopped(txq)) {
                    this_cpu_add(xmit_recursion, 1);
                    rc = hard_start_xmit(skb, dev, txq);
                    this_cpu_add(xmit_recursion, -1);
                    if (dev_xmit_complete(rc)) {
                        txq->xmit_lock_owner = -1;
                        spin_unlock(&txq->_xmit_lock);
                        goto out;
                    }
                }
                txq->xmit_lock_owner = -1;
                spin_unlock(&txq->_xmit_lock);
            }
            if (net_ratelimited())
                pr_crit("Virtual device %s asks to queue packet!\n", dev->name);
        } else {
            if (net_ratelimited())
                pr_crit("Dead loop on virtual device %s, fix it urgently!\n", dev->name);
        }
    }
    rc = -ENETDOWN;
    xmit_bh_enable();
    atomic_long_inc(&dev->tx_dropped);
    kfree_skb(skb);
    return rc;
out:
    xmit_bh_enable();
    return rc;
}

} // namespace

extern "C" {

int dev_queue_xmit(struct sk_buff *skb) { return __dev_queue_xmit(skb, nullptr); }
int dev_queue_xmit_accel(struct sk_buff *skb, void *accel_priv) { return __dev_queue_xmit(skb, accel_priv); }

// ---- Deferred freeing and the transmit soft interrupt.

void __netif_schedule(struct Qdisc *q)
{
    if (!test_and_set_bit(__QDISC_STATE_SCHED, netdev_state_word(&q->state))) {
        unsigned long flags;
        local_irq_save(flags);
        struct softnet_data *sd = this_cpu_ptr(&softnet_data);
        q->next_sched = nullptr;
        *sd->output_queue_tailp = q;
        sd->output_queue_tailp = &q->next_sched;
        raise_softirq_irqoff(NET_TX_SOFTIRQ);
        local_irq_restore(flags);
    }
}
EXPORT_SYMBOL(__netif_schedule);

void __dev_kfree_skb_irq(struct sk_buff *skb, int reason)
{
    if (atomic_read(&skb->users) == 1) {
        atomic_set(&skb->users, 0);
    } else if (!atomic_dec_and_test(&skb->users)) {
        return;
    }
    *(int *)skb->cb = reason;
    unsigned long flags;
    local_irq_save(flags);
    struct softnet_data *sd = this_cpu_ptr(&softnet_data);
    skb->next = sd->completion_queue;
    sd->completion_queue = skb;
    raise_softirq_irqoff(NET_TX_SOFTIRQ);
    local_irq_restore(flags);
}

void __dev_kfree_skb_any(struct sk_buff *skb, int reason)
{
    if (in_irq() || irqs_disabled())
        __dev_kfree_skb_irq(skb, reason);
    else if (reason == SKB_REASON_DROPPED)
        kfree_skb(skb);
    else
        consume_skb(skb);
}
EXPORT_SYMBOL(__dev_kfree_skb_any);

void netif_device_detach(struct net_device *dev)
{
    if (test_and_clear_bit(__LINK_STATE_PRESENT, netdev_state_word(&dev->state)) && netif_running(dev)) {
        if (!dev->_tx) {
            pr_info("netif_stop_queue() cannot be called before register_netdev()\n");
            return;
        }
        for (unsigned int i = 0; i < dev->num_tx_queues; i++)
            netif_tx_stop_queue(&dev->_tx[i]);
    }
}
EXPORT_SYMBOL(netif_device_detach);

void netif_device_attach(struct net_device *dev)
{
    if (!test_and_set_bit(__LINK_STATE_PRESENT, netdev_state_word(&dev->state)) && netif_running(dev)) {
        for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
            struct netdev_queue *txq = &dev->_tx[i];
            if (test_and_clear_bit(__QUEUE_STATE_DRV_XOFF, netdev_state_word(&txq->state)))
                __netif_schedule(txq->qdisc);
        }
        __netdev_watchdog_up(dev);
    }
}
EXPORT_SYMBOL(netif_device_attach);

int dev_loopback_xmit(struct sk_buff *skb)
{
    skb_reset_mac_header(skb);
    __skb_pull(skb, (unsigned int)skb_network_offset(skb));
    skb->pkt_type = PKT_TYPE_LOOPBACK;
    skb->ip_summed = SKB_CSUM_UNNECESSARY;
    WARN_ON(!skb_dst(skb));
    // Destinations are counted by the route cache of the IPv4 issue; a
    // borrowed one here is not built to be taken over.
    netif_rx_ni(skb);
    return 0;
}

} // extern "C"

namespace {

void net_tx_action(struct softirq_action *)
{
    struct softnet_data *sd = this_cpu_ptr(&softnet_data);
    if (sd->completion_queue) {
        local_irq_disable();
        struct sk_buff *clist = sd->completion_queue;
        sd->completion_queue = nullptr;
        local_irq_enable();
        while (clist) {
            struct sk_buff *skb = clist;
            clist = clist->next;
            WARN_ON(atomic_read(&skb->users));
            __kfree_skb(skb);
        }
    }
    if (sd->output_queue) {
        local_irq_disable();
        struct Qdisc *head = sd->output_queue;
        sd->output_queue = nullptr;
        sd->output_queue_tailp = &sd->output_queue;
        local_irq_enable();
        while (head) {
            struct Qdisc *q = head;
            head = head->next_sched;
            spinlock_t *root_lock = qdisc_lock(q);
            if (spin_trylock(root_lock)) {
                __atomic_thread_fence(__ATOMIC_SEQ_CST);
                clear_bit(__QDISC_STATE_SCHED, netdev_state_word(&q->state));
                qdisc_run(q);
                spin_unlock(root_lock);
            } else if (!test_bit(__QDISC_STATE_DEACTIVATED, netdev_state_word(&q->state))) {
                local_irq_disable();
                q->next_sched = nullptr;
                *sd->output_queue_tailp = q;
                sd->output_queue_tailp = &q->next_sched;
                __raise_softirq_irqoff(NET_TX_SOFTIRQ);
                local_irq_enable();
            } else {
                __atomic_thread_fence(__ATOMIC_SEQ_CST);
                clear_bit(__QDISC_STATE_SCHED, netdev_state_word(&q->state));
            }
        }
    }
}

} // namespace

extern "C" {

// ---- Transmit queue choice.

u16 __skb_tx_hash(const struct net_device *dev, struct sk_buff *skb, unsigned int num_tx_queues)
{
    u32 hash;
    u16 qoffset = 0;
    u16 qcount = (u16)num_tx_queues;
    if (skb_rx_queue_recorded(skb)) {
        hash = skb_get_rx_queue(skb);
        while (hash >= num_tx_queues)
            hash -= num_tx_queues;
        return (u16)hash;
    }
    if (dev->num_tc) {
        u8 tc = dev->prio_tc_map[skb->priority & 15];
        qoffset = dev->tc_to_txq[tc].offset;
        qcount = dev->tc_to_txq[tc].count;
    }
    if (skb->sk && skb->sk->sk_hash)
        hash = skb->sk->sk_hash;
    else
        hash = host16(skb->protocol) == 0 ? 0 : (u32)skb->protocol;
    hash = jhash_1word(hash, tx_hashrnd());
    return (u16)((((u64)hash * qcount) >> 32) + qoffset);
}

} // extern "C"

namespace {

int get_xps_queue(struct net_device *dev, struct sk_buff *skb)
{
    int queue_index = -1;
    rcu_read_lock();
    struct xps_dev_maps *dev_maps = rcu_dereference(dev->xps_maps);
    if (dev_maps) {
        struct xps_map *map = rcu_dereference(dev_maps->cpu_map[raw_smp_processor_id()]);
        if (map) {
            if (map->len == 1) {
                queue_index = map->queues[0];
            } else {
                u32 key = (skb->sk && skb->sk->sk_hash) ? skb->sk->sk_hash : ((u32)skb->protocol ^ skb->hash);
                u32 h = jhash_1word(key, tx_hashrnd());
                queue_index = map->queues[((u64)h * map->len) >> 32];
            }
            if (queue_index >= (int)dev->real_num_tx_queues)
                queue_index = -1;
        }
    }
    rcu_read_unlock();
    return queue_index;
}

u16 __netdev_pick_tx(struct net_device *dev, struct sk_buff *skb)
{
    struct sock *sk = skb->sk;
    int queue_index = sk ? sk->sk_tx_queue_mapping : -1;
    if (queue_index < 0 || skb->ooo_okay || queue_index >= (int)dev->real_num_tx_queues) {
        int new_index = get_xps_queue(dev, skb);
        if (new_index < 0)
            new_index = __skb_tx_hash(dev, skb, dev->real_num_tx_queues);
        if (queue_index != new_index && sk && __atomic_load_n(&sk->sk_dst_cache, __ATOMIC_RELAXED))
            sk->sk_tx_queue_mapping = new_index;
        queue_index = new_index;
    }
    return (u16)queue_index;
}

} // namespace

extern "C" {

struct netdev_queue *netdev_pick_tx(struct net_device *dev, struct sk_buff *skb, void *accel_priv)
{
    int queue_index = 0;
    if (dev->real_num_tx_queues != 1) {
        const struct net_device_ops *ops = dev->netdev_ops;
        if (ops->ndo_select_queue)
            queue_index = ops->ndo_select_queue(dev, skb, accel_priv, __netdev_pick_tx);
        else
            queue_index = __netdev_pick_tx(dev, skb);
        if (!accel_priv && queue_index >= (int)dev->real_num_tx_queues) {
            if (net_ratelimited())
                pr_warn("%s selects TX queue %d, but real number of TX queues is %d\n", dev->name, queue_index,
                        dev->real_num_tx_queues);
            queue_index = 0;
        }
    }
    skb_set_queue_mapping(skb, (u16)queue_index);
    return netdev_get_tx_queue(dev, (unsigned int)queue_index);
}

// ---- Transmit steering maps.  Writers hold xps_map_mutex; each change
// publishes fresh maps and frees the replaced ones after a grace period.

} // extern "C"

namespace {

struct xps_map *xps_map_copy(const struct xps_map *old, unsigned int extra)
{
    unsigned int len = old ? old->len : 0;
    unsigned int alloc_len = old ? old->alloc_len : 0;
    if (len + extra > alloc_len)
        alloc_len = alloc_len ? alloc_len * 2 : 24;
    struct xps_map *map = (struct xps_map *)kzalloc(sizeof(*map) + alloc_len * sizeof(u16), GFP_KERNEL_CTX);
    if (!map)
        return nullptr;
    map->alloc_len = alloc_len;
    map->len = len;
    if (old)
        memcpy(map->queues, old->queues, len * sizeof(u16));
    return map;
}

int xps_map_find(const struct xps_map *map, u16 index)
{
    if (!map)
        return -1;
    for (unsigned int i = 0; i < map->len; i++)
        if (map->queues[i] == index)
            return (int)i;
    return -1;
}

// Builds the maps that result from `edit` on every possible processor and
// publishes them.
template <typename Edit> int xps_rebuild(struct net_device *dev, Edit &&edit)
{
    size_t maps_sz = sizeof(struct xps_dev_maps) + nr_cpu_ids * sizeof(struct xps_map *);
    struct xps_dev_maps *old = dev->xps_maps;
    struct xps_dev_maps *fresh = (struct xps_dev_maps *)kzalloc(maps_sz, GFP_KERNEL_CTX);
    if (!fresh)
        return -ENOMEM;
    bool active = false;
    int cpu;
    for_each_possible_cpu(cpu) {
        struct xps_map *om = old ? old->cpu_map[cpu] : nullptr;
        struct xps_map *nm = xps_map_copy(om, 1);
        if (!nm)
            goto nomem;
        edit(cpu, nm);
        if (nm->len == 0) {
            kfree(nm);
            nm = nullptr;
        }
        fresh->cpu_map[cpu] = nm;
        active |= nm != nullptr;
    }
    rcu_assign_pointer(dev->xps_maps, active ? fresh : nullptr);
    synchronize_net();
    if (old) {
        for_each_possible_cpu(cpu)
            kfree(old->cpu_map[cpu]);
        kfree(old);
    }
    if (!active)
        kfree(fresh);
    return 0;
nomem:
    for_each_possible_cpu(cpu)
        kfree(fresh->cpu_map[cpu]);
    kfree(fresh);
    return -ENOMEM;
}

void xps_remove(struct xps_map *map, u16 index)
{
    int pos = xps_map_find(map, index);
    if (pos >= 0)
        map->queues[pos] = map->queues[--map->len];
}

} // namespace

extern "C" {

int netif_set_xps_queue(struct net_device *dev, const struct cpumask *mask, u16 index)
{
    mutex_lock(&xps_map_mutex);
    int err = xps_rebuild(dev, [&](int cpu, struct xps_map *map) {
        if (cpumask_test_cpu((unsigned int)cpu, mask) && cpu_online((unsigned int)cpu)) {
            if (xps_map_find(map, index) < 0)
                map->queues[map->len++] = index;
        } else {
            xps_remove(map, index);
        }
    });
    mutex_unlock(&xps_map_mutex);
    return err;
}

void netif_reset_xps_queues_gt(struct net_device *dev, u16 index)
{
    mutex_lock(&xps_map_mutex);
    if (dev->xps_maps) {
        xps_rebuild(dev, [&](int, struct xps_map *map) {
            for (unsigned int i = index; i < dev->num_tx_queues; i++)
                xps_remove(map, (u16)i);
        });
    }
    mutex_unlock(&xps_map_mutex);
}

void net_dev_tx_init(void) { open_softirq(NET_TX_SOFTIRQ, net_tx_action); }

} // extern "C"

// The receive side of the device core: protocol handler registries, the
// per-processor backlog that netif_rx feeds, receive packet and flow
// steering, delivery to taps and handlers, NAPI polling in the receive
// soft interrupt, and generic receive offload (which merges nothing until a
// protocol registers offload callbacks).
//
// Each processor's `softnet_data` is touched by that processor only, with
// interrupts off where hard interrupts append (poll_list), except
// `input_pkt_queue`, which any processor fills under its lock.
#include <tovix/bug.h>
#include <tovix/cpu.h>
#include <tovix/errno.h>
#include <tovix/etherdevice.h>
#include <tovix/hardirq.h>
#include <tovix/init.h>
#include <tovix/interrupt.h>
#include <tovix/irqflags.h>
#include <tovix/jiffies.h>
#include <tovix/kernel.h>
#include <tovix/mm.h>
#include <tovix/percpu-alloc.h>
#include <tovix/printk.h>
#include <tovix/ratelimit.h>
#include <tovix/rculist.h>
#include <tovix/rtnetlink.h>
#include <tovix/sch_generic.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/timekeeping.h>

#include "dev_internal.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

extern "C" {

DEFINE_PER_CPU(struct softnet_data, softnet_data);
DEFINE_SPINLOCK(ptype_lock);
struct list_head ptype_all = LIST_HEAD_INIT(ptype_all);
struct list_head ptype_base[16] = {
#define PTYPE_HEAD(i) LIST_HEAD_INIT(ptype_base[i])
    PTYPE_HEAD(0),  PTYPE_HEAD(1),  PTYPE_HEAD(2),  PTYPE_HEAD(3),  PTYPE_HEAD(4),  PTYPE_HEAD(5),
    PTYPE_HEAD(6),  PTYPE_HEAD(7),  PTYPE_HEAD(8),  PTYPE_HEAD(9),  PTYPE_HEAD(10), PTYPE_HEAD(11),
    PTYPE_HEAD(12), PTYPE_HEAD(13), PTYPE_HEAD(14), PTYPE_HEAD(15),
#undef PTYPE_HEAD
};
struct rps_sock_flow_table *rps_sock_flow_table;
int rps_needed;
int netstamp_needed;
int netdev_max_backlog = 1000;
int netdev_tstamp_prequeue = 1;
// Buckets of a flow-limit table made for a CPU (a power of two).
int netdev_flow_limit_table_len = 4096;

} // extern "C"

namespace {

DEFINE_SPINLOCK(offload_lock);
LIST_HEAD(offload_base);
atomic_t netstamp_needed_deferred;
DEFINE_SPINLOCK(napi_hash_lock);
unsigned int napi_gen_id;
struct hlist_head napi_hash[256];

struct napi_gro_cb *NAPI_GRO_CB(struct sk_buff *skb) { return (struct napi_gro_cb *)skb->cb; }
static_assert(sizeof(struct napi_gro_cb) <= sizeof(((struct sk_buff *)nullptr)->cb));

u16 host16(u16 be) { return __builtin_bswap16(be); }

struct list_head *ptype_head(const struct packet_type *pt)
{
    if (pt->type == host16(ETH_PROTO_ALL))
        return &ptype_all;
    return &ptype_base[host16(pt->type) & 15];
}

void net_timestamp_check(bool cond, struct sk_buff *skb)
{
    if (__atomic_load_n(&netstamp_needed, __ATOMIC_RELAXED) && cond && !skb->tstamp)
        skb->tstamp = ktime_get_real();
}

} // namespace

extern "C" {

// ---- Registries.

struct list_head *netdev_offload_list(void) { return &offload_base; }

void dev_add_pack(struct packet_type *pt)
{
    spin_lock(&ptype_lock);
    list_add_rcu(&pt->list, ptype_head(pt));
    spin_unlock(&ptype_lock);
}

void __dev_remove_pack(struct packet_type *pt)
{
    struct list_head *head = ptype_head(pt);
    struct packet_type *pt1;
    spin_lock(&ptype_lock);
    list_for_each_entry(pt1, head, list) {
        if (pt == pt1) {
            list_del_rcu(&pt->list);
            goto out;
        }
    }
    pr_warn("dev_remove_pack: %p not found\n", pt);
out:
    spin_unlock(&ptype_lock);
}

void dev_remove_pack(struct packet_type *pt)
{
    __dev_remove_pack(pt);
    synchronize_net();
}

void dev_add_offload(struct packet_offload *po)
{
    spin_lock(&offload_lock);
    list_add_rcu(&po->list, &offload_base);
    spin_unlock(&offload_lock);
}

void dev_remove_offload(struct packet_offload *po)
{
    struct packet_offload *po1;
    spin_lock(&offload_lock);
    list_for_each_entry(po1, &offload_base, list) {
        if (po == po1) {
            list_del_rcu(&po->list);
            goto out;
        }
    }
    pr_warn("dev_remove_offload: %p not found\n", po);
out:
    spin_unlock(&offload_lock);
    synchronize_net();
}

struct packet_offload *gro_find_receive_by_type(u16 type)
{
    struct packet_offload *ptype;
    list_for_each_entry_rcu(ptype, &offload_base, list)
        if (ptype->type == type && ptype->callbacks.gro_receive)
            return ptype;
    return nullptr;
}

struct packet_offload *gro_find_complete_by_type(u16 type)
{
    struct packet_offload *ptype;
    list_for_each_entry_rcu(ptype, &offload_base, list)
        if (ptype->type == type && ptype->callbacks.gro_complete)
            return ptype;
    return nullptr;
}

// ---- Time stamps, checksum faults.

void net_enable_timestamp(void)
{
    int deferred = __atomic_exchange_n(&netstamp_needed_deferred.counter, 0, __ATOMIC_SEQ_CST);
    if (deferred) {
        while (--deferred)
            __atomic_fetch_sub(&netstamp_needed, 1, __ATOMIC_SEQ_CST);
        return;
    }
    __atomic_fetch_add(&netstamp_needed, 1, __ATOMIC_SEQ_CST);
}

void net_disable_timestamp(void)
{
    if (in_interrupt()) {
        atomic_inc(&netstamp_needed_deferred);
        return;
    }
    __atomic_fetch_sub(&netstamp_needed, 1, __ATOMIC_SEQ_CST);
}

void netdev_rx_csum_fault(struct net_device *dev)
{
    static DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
    if (__ratelimit(&rs)) {
        pr_err("%s: hw csum failure\n", dev ? dev->name : "<unknown>");
        dump_stack();
    }
}

// ---- Steering.

} // extern "C"

namespace {

void rps_trigger_softirq(void *data)
{
    struct softnet_data *sd = (struct softnet_data *)data;
    list_add_tail(&sd->backlog.poll_list, &this_cpu_ptr(&softnet_data)->poll_list);
    raise_softirq_irqoff(NET_RX_SOFTIRQ);
    sd->received_rps++;
}

// Sends the kicks collected during a receive pass; enables interrupts.
__always_inline void net_rps_action_and_irq_enable(struct softnet_data *sd)
{
    struct softnet_data *remsd = sd->rps_ipi_list;
    if (remsd) {
        sd->rps_ipi_list = nullptr;
        local_irq_enable();
        while (remsd) {
            struct softnet_data *next = remsd->rps_ipi_next;
            if (cpu_online(remsd->cpu))
                smp_call_function_single_async((int)remsd->cpu, &remsd->csd);
            remsd = next;
        }
    } else {
        local_irq_enable();
    }
}

void set_rps_cpu(struct net_device *, struct sk_buff *, struct rps_dev_flow *&rflow, u16 next_cpu)
{
    // Accelerated steering needs a receive-interrupt map, which no driver
    // provides: only the software entry moves.
    if (next_cpu != RPS_NO_CPU)
        rflow->last_qtail = softnet_of(next_cpu)->input_queue_head;
    rflow->cpu = next_cpu;
}

int get_rps_cpu(struct net_device *dev, struct sk_buff *skb, struct rps_dev_flow **rflowp)
{
    struct netdev_rx_queue *rxqueue = dev->_rx;
    int cpu = -1;
    if (skb_rx_queue_recorded(skb)) {
        u16 index = skb_get_rx_queue(skb);
        if (index >= dev->real_num_rx_queues) {
            if (dev->real_num_rx_queues > 1) {
                static bool warned;
                if (!warned) {
                    warned = true;
                    pr_warn("%s received packet on queue %u, but number of RX queues is %u\n", dev->name, index,
                            dev->real_num_rx_queues);
                }
            }
            return -1;
        }
        rxqueue += index;
    }
    struct rps_map *map = rcu_dereference(rxqueue->rps_map);
    struct rps_dev_flow_table *flow_table = rcu_dereference(rxqueue->rps_flow_table);
    if (!map && !flow_table)
        return -1;
    if (map && map->len == 1 && !flow_table) {
        int tcpu = map->cpus[0];
        return cpu_online(tcpu) ? tcpu : -1;
    }
    skb_reset_network_header(skb);
    u32 hash = skb_get_hash(skb);
    if (!hash)
        return -1;
    struct rps_sock_flow_table *sock_flow_table = rcu_dereference(rps_sock_flow_table);
    if (flow_table && sock_flow_table) {
        struct rps_dev_flow *rflow = &flow_table->flows[hash & flow_table->mask];
        u16 tcpu = rflow->cpu;
        u16 next_cpu = sock_flow_table->ents[hash & sock_flow_table->mask];
        if (tcpu != next_cpu &&
            (tcpu == RPS_NO_CPU || !cpu_online(tcpu) ||
             (int)(softnet_of(tcpu)->input_queue_head - rflow->last_qtail) >= 0)) {
            tcpu = next_cpu;
            set_rps_cpu(dev, skb, rflow, next_cpu);
        }
        if (tcpu != RPS_NO_CPU && cpu_online(tcpu)) {
            *rflowp = rflow;
            return tcpu;
        }
    }
    if (map) {
        u16 tcpu = map->cpus[((u64)hash * map->len) >> 32];
        if (cpu_online(tcpu))
            cpu = tcpu;
    }
    return cpu;
}

// Called once the backlog is half full.
noinline bool skb_flow_limit(struct sk_buff *skb)
{
    struct softnet_data *sd = this_cpu_ptr(&softnet_data);
    struct sd_flow_limit *fl = rcu_dereference(sd->flow_limit);
    if (!fl)
        return false;
    u32 new_flow = skb_get_hash(skb) & (fl->num_buckets - 1);
    u16 old_flow = fl->history[fl->history_head];
    fl->history[fl->history_head] = (u16)new_flow;
    fl->history_head = (fl->history_head + 1) & 127;
    if (fl->buckets[old_flow])
        fl->buckets[old_flow]--;
    if (++fl->buckets[new_flow] > 64) {
        fl->count++;
        return true;
    }
    return false;
}

// Links `sd`'s backlog for polling; local interrupts are off.
bool rps_ipi_queued(struct softnet_data *sd)
{
    struct softnet_data *mysd = this_cpu_ptr(&softnet_data);
    if (sd != mysd) {
        sd->rps_ipi_next = mysd->rps_ipi_list;
        mysd->rps_ipi_list = sd;
        __raise_softirq_irqoff(NET_RX_SOFTIRQ);
        return true;
    }
    return false;
}

void ____napi_schedule(struct softnet_data *sd, struct napi_struct *napi)
{
    list_add_tail(&napi->poll_list, &sd->poll_list);
    // __raise_softirq_irqoff's one OR, in line on every first frame.
    or_softirq_pending(1u << NET_RX_SOFTIRQ);
}

// `cpu` -1 is the current processor, read once interrupts are stalled (so
// the caller need not hold preemption off); `qtail` may be none when no
// steering entry keeps the position.
__always_inline int enqueue_to_backlog(struct sk_buff *skb, int cpu, unsigned int *qtail)
{
    bool was = local_irq_stall();
    struct softnet_data *sd = cpu < 0 ? this_cpu_ptr(&softnet_data) : softnet_of(cpu);
    backlog_lock(sd);
    unsigned int qlen = skb_queue_len(&sd->input_pkt_queue);
    // Below half the limit is below the limit too: one compare for the
    // usual short backlog.
    if (likely(qlen < (unsigned int)(netdev_max_backlog >> 1) ||
               (qlen <= (unsigned int)netdev_max_backlog && !skb_flow_limit(skb)))) {
        if (!qlen) {
            if (!test_bit(NAPI_STATE_SCHED, netdev_state_word(&sd->backlog.state))) {
                // Plain write: the queue lock guards the backlog's state.
                sd->backlog.state |= 1UL << NAPI_STATE_SCHED;
                if (!rps_ipi_queued(sd))
                    ____napi_schedule(sd, &sd->backlog);
            }
        }
        __skb_queue_tail(&sd->input_pkt_queue, skb);
        ++sd->input_queue_tail;
        if (qtail)
            *qtail = sd->input_queue_tail;
        backlog_unlock(sd);
        local_irq_unstall_unless(was);
        return RX_RESULT_SUCCESS;
    }
    sd->dropped++;
    backlog_unlock(sd);
    local_irq_unstall_unless(was);
    atomic_long_inc(&skb->dev->rx_dropped);
    kfree_skb(skb);
    return RX_RESULT_DROP;
}

// The steered path of netif_rx: the receiving processor comes from the
// flow tables, kept stable under RCU with preemption off.
noinline int netif_rx_steered(struct sk_buff *skb)
{
    struct rps_dev_flow voidflow, *rflow = &voidflow;
    preempt_disable();
    rcu_read_lock();
    int cpu = get_rps_cpu(skb->dev, skb, &rflow);
    int ret = enqueue_to_backlog(skb, cpu < 0 ? raw_smp_processor_id() : cpu, &rflow->last_qtail);
    rcu_read_unlock();
    preempt_enable();
    return ret;
}

__always_inline int netif_rx_common(struct sk_buff *skb)
{
    net_timestamp_check(netdev_tstamp_prequeue, skb);
    if (unlikely(__atomic_load_n(&rps_needed, __ATOMIC_RELAXED)))
        return netif_rx_steered(skb);
    return enqueue_to_backlog(skb, -1, nullptr);
}

} // namespace

extern "C" {

int netif_rx(struct sk_buff *skb) { return netif_rx_common(skb); }

int netif_rx_internal(struct sk_buff *skb) { return netif_rx(skb); }

int netif_rx_ni(struct sk_buff *skb)
{
    preempt_disable();
    int err = netif_rx_internal(skb);
    if (local_softirq_pending())
        do_softirq();
    preempt_enable();
    return err;
}

int netdev_rx_handler_register(struct net_device *dev, rx_handler_func_t *rx_handler, void *rx_handler_data)
{
    NETDEV_ASSERT_RTNL();
    if (dev->rx_handler)
        return -EBUSY;
    rcu_assign_pointer(dev->rx_handler_data, rx_handler_data);
    rcu_assign_pointer(dev->rx_handler, rx_handler);
    return 0;
}

void netdev_rx_handler_unregister(struct net_device *dev)
{
    NETDEV_ASSERT_RTNL();
    rcu_assign_pointer(dev->rx_handler, (rx_handler_func_t *)nullptr);
    synchronize_net();
    rcu_assign_pointer(dev->rx_handler_data, (void *)nullptr);
}

bool is_skb_forwardable(struct net_device *dev, struct sk_buff *skb)
{
    if (!(dev->flags & IFF_UP))
        return false;
    unsigned int len = dev->mtu + dev->hard_header_len + 4;
    if (skb->len <= len)
        return true;
    return skb_is_gso(skb);
}

int __dev_forward_skb(struct net_device *dev, struct sk_buff *skb)
{
    if ((skb_shinfo(skb)->tx_flags & SKBTX_DEV_ZEROCOPY) && skb_copy_ubufs(skb, GFP_ATOMIC_CTX)) {
        atomic_long_inc(&dev->rx_dropped);
        kfree_skb(skb);
        return RX_RESULT_DROP;
    }
    if (!is_skb_forwardable(dev, skb)) {
        atomic_long_inc(&dev->rx_dropped);
        kfree_skb(skb);
        return RX_RESULT_DROP;
    }
    skb_scrub_packet(skb, true);
    skb->protocol = eth_type_trans(skb, dev);
    return 0;
}

int dev_forward_skb(struct net_device *dev, struct sk_buff *skb)
{
    return __dev_forward_skb(dev, skb) ?: netif_rx_internal(skb);
}

struct sk_buff *skb_vlan_untag(struct sk_buff *skb)
{
    if (vlan_tx_tag_present(skb))
        return skb;
    skb = skb_share_check(skb, GFP_ATOMIC_CTX);
    if (!skb)
        return nullptr;
    if (!pskb_may_pull(skb, 4))
        goto err_free;
    {
        u16 tci_be;
        memcpy(&tci_be, skb->data, 2);
        skb->vlan_proto = skb->protocol;
        skb->vlan_tci = (u16)(host16(tci_be) | VLAN_TAG_PRESENT);
        skb_pull_rcsum(skb, 4);
        u16 proto_be;
        memcpy(&proto_be, skb->data - 2, 2);
        if (host16(proto_be) >= ETH_P_802_3_MIN) {
            skb->protocol = proto_be;
        } else {
            u16 raw;
            if (skb->len >= 2)
                memcpy(&raw, skb->data, 2);
            else
                raw = 0;
            skb->protocol = host16(raw == 0xFFFF ? ETH_P_802_3 : ETH_P_802_2);
        }
    }
    if (skb_cow(skb, skb_headroom(skb)) < 0)
        goto err_free;
    memmove(skb->data - ETH_HLEN, skb->data - ETH_HLEN - 4, 2 * ETH_ALEN);
    skb->mac_header = (u16)(skb->mac_header + 4);
    skb_reset_network_header(skb);
    skb_reset_transport_header(skb);
    skb_reset_mac_len(skb);
    return skb;
err_free:
    kfree_skb(skb);
    return nullptr;
}

} // extern "C"

// ---- Delivery.

namespace {

int deliver_skb(struct sk_buff *skb, struct packet_type *pt_prev, struct net_device *orig_dev)
{
    if ((skb_shinfo(skb)->tx_flags & SKBTX_DEV_ZEROCOPY) && skb_copy_ubufs(skb, GFP_ATOMIC_CTX))
        return -ENOMEM;
    atomic_inc(&skb->users);
    return pt_prev->func(skb, skb->dev, pt_prev, orig_dev);
}

// A receive handler's verdict (low half) and the buffer it leaves (high
// half), out of line: the handler takes the buffer by reference, which
// would give the delivery in line in the receive soft interrupt a stack
// canary on every packet.
noinline u64 run_rx_handler(rx_handler_func_t *rx_handler, struct sk_buff *skb)
{
    rx_handler_result_t res = rx_handler(&skb);
    return (u64)(unsigned long)skb << 32 | (u32)res;
}

int __netif_receive_skb_core(struct sk_buff *skb, bool pfmemalloc)
{
    struct packet_type *ptype, *pt_prev = nullptr;
    struct net_device *orig_dev;
    bool deliver_exact = false;
    int ret = RX_RESULT_DROP;
    u16 type;

    net_timestamp_check(!netdev_tstamp_prequeue, skb);
    orig_dev = skb->dev;
    skb_reset_network_header(skb);
    if (!skb_transport_header_was_set(skb))
        skb_reset_transport_header(skb);
    skb_reset_mac_len(skb);

    rcu_read_lock();
another_round:
    skb->skb_iif = skb->dev->ifindex;
    this_cpu_ptr(&softnet_data)->processed++;

    if (skb->protocol == host16(ETH_P_8021Q) || skb->protocol == host16(ETH_P_8021AD)) {
        skb = skb_vlan_untag(skb);
        if (!skb)
            goto unlock;
    }

    if (skb->tc_verd & (1 << 8)) {
        skb->tc_verd &= (u16) ~(1 << 8);
        goto ncls;
    }

    if (!pfmemalloc) {
        list_for_each_entry_rcu(ptype, &ptype_all, list) {
            if (!ptype->dev || ptype->dev == skb->dev) {
                if (pt_prev)
                    ret = deliver_skb(skb, pt_prev, orig_dev);
                pt_prev = ptype;
            }
        }
    }

    // Ingress disciplines are not built: an ingress queue only ever holds
    // the no-op discipline, which classifies nothing.

ncls:
    if (pfmemalloc && skb->protocol != host16(ETH_P_ARP) && skb->protocol != host16(ETH_P_IP) &&
        skb->protocol != host16(ETH_P_IPV6) && skb->protocol != host16(ETH_P_8021Q) &&
        skb->protocol != host16(ETH_P_8021AD))
        goto drop;

    if (vlan_tx_tag_present(skb)) {
        if (pt_prev) {
            ret = deliver_skb(skb, pt_prev, orig_dev);
            pt_prev = nullptr;
        }
        // No VLAN device exists to take the packet over: it goes on with
        // its tag, marked below.
    }

    {
        rx_handler_func_t *rx_handler = rcu_dereference(skb->dev->rx_handler);
        if (rx_handler) {
            if (pt_prev) {
                ret = deliver_skb(skb, pt_prev, orig_dev);
                pt_prev = nullptr;
            }
            u64 handled = run_rx_handler(rx_handler, skb);
            skb = (struct sk_buff *)(unsigned long)(handled >> 32);
            switch ((rx_handler_result_t)(u32)handled) {
            case RX_HANDLER_CONSUMED:
                ret = RX_RESULT_SUCCESS;
                goto unlock;
            case RX_HANDLER_ANOTHER:
                goto another_round;
            case RX_HANDLER_EXACT:
                deliver_exact = true;
                break;
            case RX_HANDLER_PASS:
                break;
            default:
                BUG();
            }
        }
    }

    if (vlan_tx_tag_present(skb)) {
        if (skb->vlan_tci & 0x0fff)
            skb->pkt_type = PKT_TYPE_OTHERHOST;
        skb->vlan_tci = 0;
    }

    type = skb->protocol;
    list_for_each_entry_rcu(ptype, &ptype_base[host16(type) & 15], list) {
        if (ptype->type == type &&
            (!ptype->dev ? !deliver_exact : ptype->dev == orig_dev || ptype->dev == skb->dev)) {
            if (pt_prev)
                ret = deliver_skb(skb, pt_prev, orig_dev);
            pt_prev = ptype;
        }
    }

    if (pt_prev) {
        if ((skb_shinfo(skb)->tx_flags & SKBTX_DEV_ZEROCOPY) && skb_copy_ubufs(skb, GFP_ATOMIC_CTX))
            goto drop;
        ret = pt_prev->func(skb, skb->dev, pt_prev, orig_dev);
    } else {
    drop:
        atomic_long_inc(&skb->dev->rx_dropped);
        kfree_skb(skb);
        ret = RX_RESULT_DROP;
    }
unlock:
    rcu_read_unlock();
    return ret;
}

// Sockets with emergency reserves (memalloc_socks) do not exist: no
// buffer is delivered under the pfmemalloc rules.
noinline int __netif_receive_skb(struct sk_buff *skb) { return __netif_receive_skb_core(skb, false); }

// The receive soft interrupt's delivery of the usual buffer, in line in
// its backlog poll: no time stamp wanted, no VLAN header or tag, no
// traffic-control verdict to honour, no tap and no receive handler on
// the device.  The steps are __netif_receive_skb_core's for such a buffer
// (a single pass, the arrival device the current one); any other buffer
// goes there, out of line, before anything is done here.  A tap or a
// handler added meanwhile sees the next packet, as it would if this one
// had been delivered just before.
__always_inline int netif_receive_skb_inline(struct sk_buff *skb)
{
    struct net_device *dev = skb->dev;
    u16 type = skb->protocol;
    if (unlikely(type == host16(ETH_P_8021Q)) || unlikely(type == host16(ETH_P_8021AD)) ||
        unlikely(__atomic_load_n(&netstamp_needed, __ATOMIC_RELAXED)) || unlikely(skb->tc_verd & (1 << 8)) ||
        unlikely(vlan_tx_tag_present(skb)) || unlikely(!list_empty(&ptype_all)) ||
        unlikely(READ_ONCE(dev->rx_handler) != nullptr))
        return __netif_receive_skb(skb);

    skb_reset_network_header(skb);
    if (!skb_transport_header_was_set(skb))
        skb_reset_transport_header(skb);
    skb_reset_mac_len(skb);

    rcu_read_lock();
    skb->skb_iif = dev->ifindex;
    this_cpu_ptr(&softnet_data)->processed++;
    struct packet_type *ptype, *pt_prev = nullptr;
    int ret;
    list_for_each_entry_rcu(ptype, &ptype_base[host16(type) & 15], list) {
        if (ptype->type == type && (!ptype->dev || ptype->dev == dev)) {
            if (pt_prev)
                deliver_skb(skb, pt_prev, dev);
            pt_prev = ptype;
        }
    }
    if (likely(pt_prev) &&
        likely(!(skb_shinfo(skb)->tx_flags & SKBTX_DEV_ZEROCOPY) || !skb_copy_ubufs(skb, GFP_ATOMIC_CTX))) {
        ret = pt_prev->func(skb, dev, pt_prev, dev);
    } else {
        atomic_long_inc(&dev->rx_dropped);
        kfree_skb(skb);
        ret = RX_RESULT_DROP;
    }
    rcu_read_unlock();
    return ret;
}

} // namespace

extern "C" {

int netif_receive_skb_internal(struct sk_buff *skb)
{
    net_timestamp_check(netdev_tstamp_prequeue, skb);
    if (__atomic_load_n(&rps_needed, __ATOMIC_RELAXED)) {
        struct rps_dev_flow voidflow, *rflow = &voidflow;
        rcu_read_lock();
        int cpu = get_rps_cpu(skb->dev, skb, &rflow);
        if (cpu >= 0) {
            int ret = enqueue_to_backlog(skb, cpu, &rflow->last_qtail);
            rcu_read_unlock();
            return ret;
        }
        rcu_read_unlock();
    }
    return __netif_receive_skb(skb);
}

int netif_receive_skb(struct sk_buff *skb) { return netif_receive_skb_internal(skb); }

// Drops `dev`'s packets from this processor's backlog (run on each).
static void flush_backlog(void *arg)
{
    struct net_device *dev = (struct net_device *)arg;
    struct softnet_data *sd = this_cpu_ptr(&softnet_data);
    struct sk_buff *skb, *tmp;
    unsigned long flags;
    local_irq_save(flags);
    spin_lock(&sd->input_pkt_queue.lock);
    for (skb = sd->input_pkt_queue.next; skb != (struct sk_buff *)&sd->input_pkt_queue; skb = tmp) {
        tmp = skb->next;
        if (skb->dev == dev) {
            __skb_unlink(skb, &sd->input_pkt_queue);
            kfree_skb(skb);
            sd->input_queue_head++;
        }
    }
    spin_unlock(&sd->input_pkt_queue.lock);
    for (skb = sd->process_queue.next; skb != (struct sk_buff *)&sd->process_queue; skb = tmp) {
        tmp = skb->next;
        if (skb->dev == dev) {
            __skb_unlink(skb, &sd->process_queue);
            kfree_skb(skb);
            sd->input_queue_head++;
        }
    }
    local_irq_restore(flags);
}

void flush_backlog_of(struct net_device *dev) { on_each_cpu(flush_backlog, dev, 1); }

// ---- The backlog poll and NAPI.

} // extern "C"

namespace {

// process_backlog's body, entered and left with the root stage stalled:
// the receive soft interrupt polls this processor's backlog in line and
// keeps the stage stalled from its list check into the poll and back,
// other contexts go through the hook.  `receive` delivers one buffer (the
// soft interrupt's copy has the delivery in line).
//
// Once the lock finds no more queued than the quota has room for, the
// backlog is taken off the poll list there and then, under the lock,
// and what it held is handled without coming back for the lock: a packet
// queued meanwhile finds the backlog idle and schedules it again, as it
// would after the poll.  "Room" is strictly below the quota, since a poll
// that uses its whole quota is one the soft interrupt keeps on the list.
template <int (*receive)(struct sk_buff *)>
__always_inline int backlog_poll_stalled(struct napi_struct *napi, int quota)
{
    struct softnet_data *sd = container_of(napi, struct softnet_data, backlog);
    int work = 0;

    if (unlikely(sd->rps_ipi_list)) {
        net_rps_action_and_irq_enable(sd);
        local_irq_disable();
    }
    napi->weight = weight_p;
    struct sk_buff *skb;
    // The usual poll, spelt out on its own: nothing left over from an
    // earlier poll and one packet queued, taken straight off the input
    // queue.
    if (likely(skb_queue_empty(&sd->process_queue))) {
        backlog_lock(sd);
        if (likely(skb_queue_len(&sd->input_pkt_queue) == 1 && quota > 1)) {
            __list_del_entry(&napi->poll_list);
            napi->state = 0;
            skb = sd->input_pkt_queue.next;
            __skb_queue_head_init(&sd->input_pkt_queue);
            backlog_unlock(sd);
            skb->next = skb->prev = nullptr;
            local_irq_enable();
            receive(skb);
            local_irq_disable();
            sd->input_queue_head++;
            return 1;
        }
        backlog_unlock(sd);
    }
    for (;;) {
        while (!skb_queue_empty(&sd->process_queue)) {
            skb = sd->process_queue.next;
            __skb_unlink(skb, &sd->process_queue);
            local_irq_enable();
            receive(skb);
            local_irq_disable();
            sd->input_queue_head++;
            if (++work >= quota)
                return work;
        }
        backlog_lock(sd);
        int queued = (int)skb_queue_len(&sd->input_pkt_queue);
        if (likely(queued < quota - work)) {
            // Off the list without the poison: only a later schedule
            // links the entry again.
            __list_del_entry(&napi->poll_list);
            napi->state = 0;
            skb_queue_splice_tail_init(&sd->input_pkt_queue, &sd->process_queue);
            backlog_unlock(sd);
            while ((skb = __skb_dequeue(&sd->process_queue))) {
                local_irq_enable();
                receive(skb);
                local_irq_disable();
                sd->input_queue_head++;
                work++;
            }
            return work;
        }
        skb_queue_splice_tail_init(&sd->input_pkt_queue, &sd->process_queue);
        backlog_unlock(sd);
    }
}

} // namespace

extern "C" {

int process_backlog(struct napi_struct *napi, int quota)
{
    local_irq_disable();
    int work = backlog_poll_stalled<__netif_receive_skb>(napi, quota);
    local_irq_enable();
    return work;
}

void __napi_schedule(struct napi_struct *n)
{
    unsigned long flags;
    local_irq_save(flags);
    ____napi_schedule(this_cpu_ptr(&softnet_data), n);
    local_irq_restore(flags);
}

void __napi_complete(struct napi_struct *n)
{
    BUG_ON(!test_bit(NAPI_STATE_SCHED, netdev_state_word(&n->state)));
    BUG_ON(n->gro_list);
    list_del(&n->poll_list);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    clear_bit(NAPI_STATE_SCHED, netdev_state_word(&n->state));
}

void napi_complete(struct napi_struct *n)
{
    if (test_bit(NAPI_STATE_NPSVC, netdev_state_word(&n->state)))
        return;
    napi_gro_flush(n, false);
    unsigned long flags;
    local_irq_save(flags);
    __napi_complete(n);
    local_irq_restore(flags);
}

void napi_disable(struct napi_struct *n)
{
    set_bit(NAPI_STATE_DISABLE, netdev_state_word(&n->state));
    while (test_and_set_bit(NAPI_STATE_SCHED, netdev_state_word(&n->state)))
        msleep(1);
    clear_bit(NAPI_STATE_DISABLE, netdev_state_word(&n->state));
}

void napi_hash_add(struct napi_struct *napi)
{
    if (test_and_set_bit(NAPI_STATE_HASHED, netdev_state_word(&napi->state)))
        return;
    spin_lock(&napi_hash_lock);
    do {
        if (++napi_gen_id == 0)
            napi_gen_id = 1;
    } while (napi_by_id(napi_gen_id));
    napi->napi_id = napi_gen_id;
    hlist_add_head_rcu(&napi->napi_hash_node, &napi_hash[napi->napi_id % 256]);
    spin_unlock(&napi_hash_lock);
}

void napi_hash_del(struct napi_struct *napi)
{
    spin_lock(&napi_hash_lock);
    if (test_and_clear_bit(NAPI_STATE_HASHED, netdev_state_word(&napi->state)))
        hlist_del_rcu(&napi->napi_hash_node);
    spin_unlock(&napi_hash_lock);
}

struct napi_struct *napi_by_id(unsigned int napi_id)
{
    for (struct hlist_node *n = rcu_dereference(napi_hash[napi_id % 256].first); n; n = rcu_dereference(n->next)) {
        struct napi_struct *napi = container_of(n, struct napi_struct, napi_hash_node);
        if (napi->napi_id == napi_id)
            return napi;
    }
    return nullptr;
}

void netif_napi_add(struct net_device *dev, struct napi_struct *napi, int (*poll)(struct napi_struct *, int),
                    int weight)
{
    INIT_LIST_HEAD(&napi->poll_list);
    napi->gro_count = 0;
    napi->gro_list = nullptr;
    napi->skb = nullptr;
    napi->poll = poll;
    if (weight > 64) {
        static bool warned;
        if (!warned) {
            warned = true;
            pr_err("netif_napi_add() called with weight %d on device %s\n", weight, dev->name);
        }
    }
    napi->weight = weight;
    list_add(&napi->dev_list, &dev->napi_list);
    napi->dev = dev;
    spin_lock_init(&napi->poll_lock);
    napi->poll_owner = -1;
    set_bit(NAPI_STATE_SCHED, netdev_state_word(&napi->state));
}

void netif_napi_del(struct napi_struct *napi)
{
    list_del_init(&napi->dev_list);
    if (napi->skb) {
        kfree_skb(napi->skb);
        napi->skb = nullptr;
    }
    struct sk_buff *skb, *next;
    for (skb = napi->gro_list; skb; skb = next) {
        next = skb->next;
        skb->next = nullptr;
        kfree_skb(skb);
    }
    napi->gro_list = nullptr;
    napi->gro_count = 0;
}

// ---- GRO.

int napi_gro_complete(struct sk_buff *skb)
{
    struct packet_offload *ptype;
    int err = -ENOENT;
    BUG_ON(skb->end - skb->tail < 0);
    if (NAPI_GRO_CB(skb)->count == 1) {
        skb_shinfo(skb)->gso_size = 0;
        goto out;
    }
    rcu_read_lock();
    list_for_each_entry_rcu(ptype, &offload_base, list) {
        if (ptype->type != skb->protocol || !ptype->callbacks.gro_complete)
            continue;
        err = ptype->callbacks.gro_complete(skb, 0);
        break;
    }
    rcu_read_unlock();
    if (err) {
        WARN_ON(&ptype->list == &offload_base);
        kfree_skb(skb);
        return RX_RESULT_SUCCESS;
    }
out:
    return netif_receive_skb_internal(skb);
}

void napi_gro_flush(struct napi_struct *napi, bool flush_old)
{
    // Oldest first: the list is newest first, so walk it backwards.
    struct sk_buff *held[9];
    int n = 0;
    for (struct sk_buff *skb = napi->gro_list; skb && n < 9; skb = skb->next)
        held[n++] = skb;
    for (int i = n - 1; i >= 0; i--) {
        struct sk_buff *skb = held[i];
        // held[0..i] stay linked; held[i] is already the list's end.
        if (flush_old && NAPI_GRO_CB(skb)->age == jiffies)
            return;
        if (i > 0)
            held[i - 1]->next = nullptr;
        skb->next = nullptr;
        napi_gro_complete(skb);
        napi->gro_count--;
    }
    napi->gro_list = nullptr;
}

} // extern "C"

namespace {

void gro_list_prepare(struct napi_struct *napi, struct sk_buff *skb)
{
    unsigned int maclen = skb->dev->hard_header_len;
    for (struct sk_buff *p = napi->gro_list; p; p = p->next) {
        NAPI_GRO_CB(p)->flush = 0;
        if (p->hash != skb->hash) {
            NAPI_GRO_CB(p)->same_flow = 0;
            continue;
        }
        unsigned long diffs = (unsigned long)p->dev ^ (unsigned long)skb->dev;
        diffs |= p->vlan_tci ^ skb->vlan_tci;
        diffs |= (unsigned long)memcmp(skb_mac_header(p), skb_mac_header(skb), maclen);
        NAPI_GRO_CB(p)->same_flow = !diffs;
    }
}

void skb_gro_reset_offset(struct sk_buff *skb)
{
    const struct skb_shared_info *pinfo = skb_shinfo(skb);
    const skb_frag_t *frag0 = &pinfo->frags[0];
    NAPI_GRO_CB(skb)->data_offset = 0;
    NAPI_GRO_CB(skb)->frag0 = nullptr;
    NAPI_GRO_CB(skb)->frag0_len = 0;
    if (skb_mac_header(skb) == skb_tail_pointer(skb) && pinfo->nr_frags && !PageHighMem(skb_frag_page(frag0))) {
        NAPI_GRO_CB(skb)->frag0 = (char *)page_address(skb_frag_page(frag0)) + frag0->page_offset;
        NAPI_GRO_CB(skb)->frag0_len = skb_frag_size(frag0);
    }
}

void gro_pull_from_frag0(struct sk_buff *skb, int grow)
{
    struct skb_shared_info *pinfo = skb_shinfo(skb);
    BUG_ON(skb->end - skb->tail < grow);
    memcpy(skb_tail_pointer(skb), NAPI_GRO_CB(skb)->frag0, (size_t)grow);
    skb->data_len -= (unsigned int)grow;
    skb->tail += grow;
    pinfo->frags[0].page_offset += (unsigned int)grow;
    skb_frag_size_sub(&pinfo->frags[0], grow);
    if (skb_frag_size(&pinfo->frags[0]) == 0) {
        skb_frag_unref(skb, 0);
        memmove(pinfo->frags, pinfo->frags + 1, --pinfo->nr_frags * sizeof(pinfo->frags[0]));
    }
}

gro_result_t dev_gro_receive(struct napi_struct *napi, struct sk_buff *skb)
{
    struct sk_buff **pp = nullptr;
    struct packet_offload *ptype;
    u16 type = skb->protocol;
    bool same_flow;
    gro_result_t ret;
    int grow;

    if (!(skb->dev->features & netif_f(NETIF_F_GRO_BIT)))
        goto normal;
    if (skb_is_gso(skb) || skb_has_frag_list(skb))
        goto normal;

    gro_list_prepare(napi, skb);
    NAPI_GRO_CB(skb)->csum = skb->csum;

    rcu_read_lock();
    list_for_each_entry_rcu(ptype, &offload_base, list) {
        if (ptype->type != type || !ptype->callbacks.gro_receive)
            continue;
        skb_set_network_header(skb, NAPI_GRO_CB(skb)->data_offset);
        skb_reset_mac_len(skb);
        NAPI_GRO_CB(skb)->same_flow = 0;
        NAPI_GRO_CB(skb)->flush = 0;
        NAPI_GRO_CB(skb)->free = 0;
        NAPI_GRO_CB(skb)->udp_mark = 0;
        pp = ptype->callbacks.gro_receive(&napi->gro_list, skb);
        break;
    }
    rcu_read_unlock();
    if (&ptype->list == &offload_base)
        goto normal;

    same_flow = NAPI_GRO_CB(skb)->same_flow;
    ret = NAPI_GRO_CB(skb)->free ? GRO_MERGED_FREE : GRO_MERGED;
    if (pp) {
        struct sk_buff *nskb = *pp;
        *pp = nskb->next;
        nskb->next = nullptr;
        napi_gro_complete(nskb);
        napi->gro_count--;
    }
    if (same_flow)
        return ret;
    if (NAPI_GRO_CB(skb)->flush)
        goto normal;

    if (napi->gro_count >= 8) {
        struct sk_buff *nskb = napi->gro_list;
        while (nskb->next->next)
            nskb = nskb->next;
        struct sk_buff *last = nskb->next;
        nskb->next = nullptr;
        napi_gro_complete(last);
    } else {
        napi->gro_count++;
    }
    NAPI_GRO_CB(skb)->count = 1;
    NAPI_GRO_CB(skb)->age = jiffies;
    NAPI_GRO_CB(skb)->last = skb;
    skb_shinfo(skb)->gso_size = (u16)(skb->len - (unsigned int)NAPI_GRO_CB(skb)->data_offset);
    skb->next = napi->gro_list;
    napi->gro_list = skb;
    ret = GRO_HELD;

pull:
    grow = NAPI_GRO_CB(skb)->data_offset - (int)skb_headlen(skb);
    if (grow > 0)
        gro_pull_from_frag0(skb, grow);
    return ret;

normal:
    ret = GRO_NORMAL;
    goto pull;
}

gro_result_t napi_skb_finish(gro_result_t ret, struct sk_buff *skb)
{
    switch (ret) {
    case GRO_NORMAL:
        if (netif_receive_skb_internal(skb))
            ret = GRO_DROP;
        break;
    case GRO_DROP:
        kfree_skb(skb);
        break;
    case GRO_MERGED_FREE:
        kfree_skb_partial(skb, NAPI_GRO_CB(skb)->free == 2);
        break;
    case GRO_HELD:
    case GRO_MERGED:
        break;
    }
    return ret;
}

void napi_reuse_skb(struct napi_struct *napi, struct sk_buff *skb)
{
    __skb_pull(skb, skb_headlen(skb));
    skb_reserve(skb, (int)(NET_SKB_PAD - skb_headroom(skb)));
    skb->vlan_tci = 0;
    skb->dev = napi->dev;
    skb->skb_iif = 0;
    skb->encapsulation = 0;
    skb_shinfo(skb)->gso_type = 0;
    skb->truesize = SKB_TRUESIZE(skb_end_offset(skb));
    napi->skb = skb;
}

} // namespace

extern "C" {

gro_result_t napi_gro_receive(struct napi_struct *napi, struct sk_buff *skb)
{
    skb_gro_reset_offset(skb);
    return napi_skb_finish(dev_gro_receive(napi, skb), skb);
}

struct sk_buff *napi_get_frags(struct napi_struct *napi)
{
    struct sk_buff *skb = napi->skb;
    if (!skb) {
        skb = __netdev_alloc_skb(napi->dev, 304, GFP_ATOMIC_CTX);
        napi->skb = skb;
    }
    return skb;
}

gro_result_t napi_gro_frags(struct napi_struct *napi)
{
    struct sk_buff *skb = napi->skb;
    if (!skb)
        return GRO_DROP;
    napi->skb = nullptr;
    skb_reset_mac_header(skb);
    skb_gro_reset_offset(skb);

    const struct ethhdr *eth;
    if (NAPI_GRO_CB(skb)->frag0_len < ETH_HLEN) {
        if (!pskb_may_pull(skb, ETH_HLEN)) {
            napi_reuse_skb(napi, skb);
            return GRO_DROP;
        }
        NAPI_GRO_CB(skb)->frag0 = nullptr;
        NAPI_GRO_CB(skb)->frag0_len = 0;
        eth = (const struct ethhdr *)skb->data;
    } else {
        gro_pull_from_frag0(skb, ETH_HLEN);
        NAPI_GRO_CB(skb)->frag0 = (char *)NAPI_GRO_CB(skb)->frag0 + ETH_HLEN;
        NAPI_GRO_CB(skb)->frag0_len -= ETH_HLEN;
        eth = (const struct ethhdr *)skb->data;
    }
    __skb_pull(skb, ETH_HLEN);
    skb->protocol = eth->h_proto;

    gro_result_t ret = dev_gro_receive(napi, skb);
    switch (ret) {
    case GRO_NORMAL:
    case GRO_HELD:
        __skb_push(skb, ETH_HLEN);
        skb->protocol = eth_type_trans(skb, skb->dev);
        if (ret == GRO_NORMAL && netif_receive_skb_internal(skb))
            ret = GRO_DROP;
        break;
    case GRO_DROP:
    case GRO_MERGED_FREE:
        napi_reuse_skb(napi, skb);
        break;
    case GRO_MERGED:
        break;
    }
    return ret;
}

} // extern "C"

// ---- The receive soft interrupt and start-up.

namespace {

// Opened stalled: entered and left with the root stage stalled, which its
// list walk and backlog poll want anyway.
void net_rx_action(struct softirq_action *)
{
    struct softnet_data *sd = this_cpu_ptr(&softnet_data);
    unsigned long start = jiffies;
    int budget = netdev_budget;

    if (list_empty(&sd->poll_list))
        goto out;
    if (unlikely(budget <= 0))
        goto softnet_break;
    // The time is only looked at after a poll (it cannot have run out
    // before the first), and only while there is more to poll.
    for (;;) {
        // Only polls remove a context and interrupts only append: the
        // first one stays first with interrupts enabled.
        struct napi_struct *n = list_first_entry(&sd->poll_list, struct napi_struct, poll_list);
        int weight = n->weight;
        int work = 0;
        if (likely(n->poll == process_backlog)) {
            // The backlog is on the list exactly while it is scheduled,
            // and its poll never goes past its quota.
            work = backlog_poll_stalled<netif_receive_skb_inline>(n, weight);
        } else {
            local_irq_enable();
            if (test_bit(NAPI_STATE_SCHED, netdev_state_word(&n->state)))
                work = n->poll(n, weight);
            local_irq_disable();
            WARN_ON_ONCE(work > weight);
        }
        budget -= work;
        if (work == weight) {
            if (test_bit(NAPI_STATE_DISABLE, netdev_state_word(&n->state))) {
                local_irq_enable();
                napi_complete(n);
                local_irq_disable();
            } else {
                if (n->gro_list) {
                    local_irq_enable();
                    napi_gro_flush(n, false);
                    local_irq_disable();
                }
                list_move_tail(&n->poll_list, &sd->poll_list);
            }
        }
        if (list_empty(&sd->poll_list))
            break;
        if (unlikely(budget <= 0 || time_after_eq(jiffies, start + 2)))
            goto softnet_break;
    }
out:
    if (unlikely(sd->rps_ipi_list)) {
        net_rps_action_and_irq_enable(sd);
        local_irq_disable();
    }
    return;

softnet_break:
    sd->time_squeeze++;
    __raise_softirq_irqoff(NET_RX_SOFTIRQ);
    goto out;
}

int dev_cpu_callback(struct notifier_block *, unsigned long action, void *ocpu)
{
    if (action != CPU_DEAD && action != CPU_DEAD_FROZEN)
        return NOTIFY_OK;
    unsigned int oldcpu = (unsigned int)(unsigned long)ocpu;
    local_irq_disable();
    int cpu = raw_smp_processor_id();
    struct softnet_data *sd = softnet_of(cpu);
    struct softnet_data *oldsd = softnet_of((int)oldcpu);

    struct sk_buff **list_skb = &sd->completion_queue;
    while (*list_skb)
        list_skb = &(*list_skb)->next;
    *list_skb = oldsd->completion_queue;
    oldsd->completion_queue = nullptr;

    if (oldsd->output_queue) {
        *sd->output_queue_tailp = oldsd->output_queue;
        sd->output_queue_tailp = oldsd->output_queue_tailp;
        oldsd->output_queue = nullptr;
        oldsd->output_queue_tailp = &oldsd->output_queue;
    }
    // The dead processor's backlog NAPI re-queues its packets below, not
    // through a poll here.
    while (!list_empty(&oldsd->poll_list)) {
        struct napi_struct *napi = list_first_entry(&oldsd->poll_list, struct napi_struct, poll_list);
        list_del_init(&napi->poll_list);
        if (napi->poll == process_backlog)
            napi->state = 0;
        else
            ____napi_schedule(sd, napi);
    }
    raise_softirq_irqoff(NET_TX_SOFTIRQ);
    local_irq_enable();

    struct sk_buff *skb;
    while ((skb = __skb_dequeue(&oldsd->process_queue))) {
        netif_rx_internal(skb);
        oldsd->input_queue_head++;
    }
    while ((skb = skb_dequeue(&oldsd->input_pkt_queue))) {
        netif_rx_internal(skb);
        oldsd->input_queue_head++;
    }
    return NOTIFY_OK;
}

struct notifier_block dev_cpu_notifier = {.notifier_call = dev_cpu_callback};

} // namespace

extern "C" void net_dev_rx_init(void)
{
    int i;
    for_each_possible_cpu(i) {
        struct softnet_data *sd = softnet_of(i);
        skb_queue_head_init(&sd->input_pkt_queue);
        skb_queue_head_init(&sd->process_queue);
        INIT_LIST_HEAD(&sd->poll_list);
        sd->output_queue = nullptr;
        sd->output_queue_tailp = &sd->output_queue;
        sd->csd.func = rps_trigger_softirq;
        sd->csd.info = sd;
        sd->cpu = (unsigned int)i;
        sd->backlog.poll = process_backlog;
        sd->backlog.weight = weight_p;
        sd->backlog.gro_list = nullptr;
        sd->backlog.gro_count = 0;
        INIT_LIST_HEAD(&sd->backlog.poll_list);
    }
    for (auto &h : napi_hash)
        INIT_HLIST_HEAD(&h);
    open_softirq_stalled(NET_RX_SOFTIRQ, net_rx_action);
    register_cpu_notifier(&dev_cpu_notifier);
}

// IPv6 reassembly over the fragment queue engine: queues keyed by
// (identification, source, destination, user), fragments that overlap in
// any way kill their whole datagram (no trimming: IPv6 senders never
// overlap, so an overlap is an attack or corruption), the rebuild in the
// buffer of the fragment that completed the datagram, expiry with time
// exceeded only when the first fragment came, and the namespace's
// thresholds and sysctls.
//
// Fragments of one datagram are serialised by their queue's lock; the
// expiry timer takes the same lock.  Everything here runs in softirq
// context (the timer, receive) except the namespace set-up and teardown.
#include "frag6_util.h"

#include <tovix/bug.h>
#include <tovix/checksum.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/icmpv6.h>
#include <tovix/if_inet6.h>
#include <tovix/inet_frag.h>
#include <tovix/ipv6.h>
#include <tovix/ipv6_protocol.h>
#include <tovix/ipv6_frag.h>
#include <tovix/jhash.h>
#include <tovix/jiffies.h>
#include <tovix/net_namespace.h>
#include <tovix/net_utils.h>
#include <tovix/netdevice.h>
#include <tovix/printk.h>
#include <tovix/random.h>
#include <tovix/rcupdate.h>
#include <tovix/skbuff.h>
#include <tovix/slab.h>
#include <tovix/snmp.h>
#include <tovix/sysctl.h>
#include <tovix/user_namespace.h>
#include <uapi/tovix/icmpv6.h>
#include <uapi/tovix/ipv6.h>


// The IPv6 instance of the engine.
struct inet_frags ip6_frags;

namespace {

constexpr int IPV6_FRAG_SECRET_INTERVAL = 10 * 60 * HZ;

// Each queued fragment's offset in the datagram rides behind its IPv6
// control block.
struct ip6frag_skb_cb {
    struct inet6_skb_parm h;
    int offset;
};
static_assert(sizeof(struct ip6frag_skb_cb) <= sizeof(((struct sk_buff *)nullptr)->cb));

struct ip6frag_skb_cb *FRAG6_CB(struct sk_buff *skb) { return reinterpret_cast<struct ip6frag_skb_cb *>(skb->cb); }

struct net *frags_net(struct netns_frags *nf) { return container_of(nf, struct net, ipv6.frags); }

// The traffic class's ECN codepoint as one bit of the engine's table.
u8 ip6_frag_ecn(const struct ipv6hdr *ipv6h) { return (u8)(1 << (ipv6_get_dsfield(ipv6h) & 3)); }

unsigned int ip6_hashfn(const struct inet_frag_queue *q)
{
    const struct frag_queue *fq = container_of(q, struct frag_queue, q);
    return inet6_hash_frag(fq->id, &fq->saddr, &fq->daddr, ip6_frags.rnd);
}

void ip6_frag_expire(unsigned long data)
{
    struct frag_queue *fq = reinterpret_cast<struct frag_queue *>(data);
    ip6_expire_frag_queue(frags_net(fq->q.net), fq, &ip6_frags);
}

struct frag_queue *fq_find(struct net *net, __be32 id, const struct in6_addr *src, const struct in6_addr *dst,
                           u8 ecn)
{
    struct ip6_create_arg arg = {.id = id, .user = IP6_DEFRAG_LOCAL_DELIVER, .src = src, .dst = dst, .ecn = ecn};

    read_lock(&ip6_frags.lock);
    unsigned int hash = inet6_hash_frag(id, src, dst, ip6_frags.rnd);
    struct inet_frag_queue *q = inet_frag_find(&net->ipv6.frags, &ip6_frags, &arg, hash);
    if (IS_ERR_OR_NULL(q)) {
        inet_frag_maybe_warn_overflow(q, "IPv6: ");
        return nullptr;
    }
    return container_of(q, struct frag_queue, q);
}

// Builds the datagram in the buffer of the fragment that completed it
// (prev->next, or the head when prev is null).  1, or -1 on failure.
int ip6_frag_reasm(struct frag_queue *fq, struct sk_buff *prev, struct net_device *dev)
{
    struct net *net = frags_net(fq->q.net);
    struct sk_buff *fp, *head = fq->q.fragments;
    int payload_len;
    unsigned int nhoff;
    u8 ecn;

    inet_frag_kill(&fq->q, &ip6_frags);

    ecn = ip_frag_ecn_table[fq->ecn];
    if (unlikely(ecn == 0xff))
        goto out_fail;

    // The caller's buffer must carry the result: make it the head.
    if (prev) {
        head = prev->next;
        fp = skb_clone(head, GFP_ATOMIC_CTX);
        if (!fp)
            goto out_oom;

        fp->next = head->next;
        if (!fp->next)
            fq->q.fragments_tail = fp;
        prev->next = fp;

        skb_morph(head, fq->q.fragments);
        head->next = fq->q.fragments->next;

        consume_skb(fq->q.fragments);
        fq->q.fragments = head;
    }

    WARN_ON(head == nullptr);
    WARN_ON(FRAG6_CB(head)->offset != 0);

    payload_len = (int)((head->data - skb_network_header(head)) - sizeof(struct ipv6hdr) +
                        (unsigned int)fq->q.len - sizeof(struct frag_hdr));
    if (payload_len > IPV6_MAXPLEN)
        goto out_oversize;

    if (skb_unclone(head, GFP_ATOMIC_CTX))
        goto out_oom;

    if (inet_frag_reasm_split(&fq->q, head))
        goto out_oom;

    // The fragment header goes: the byte that named it names what it
    // named, and the headers in front close the gap.
    nhoff = fq->nhoffset;
    skb_network_header(head)[nhoff] = skb_transport_header(head)[0];
    memmove(head->head + sizeof(struct frag_hdr), head->head,
            (size_t)((head->data - head->head) - (int)sizeof(struct frag_hdr)));
    if (skb_mac_header_was_set(head))
        head->mac_header = (u16)(head->mac_header + sizeof(struct frag_hdr));
    head->network_header = (u16)(head->network_header + sizeof(struct frag_hdr));

    skb_reset_transport_header(head);
    skb_push(head, (unsigned int)(head->data - skb_network_header(head)));

    inet_frag_reasm_join(&fq->q, head);
    head->dev = dev;
    head->tstamp = fq->q.stamp;
    ipv6_hdr(head)->payload_len = htons((u16)payload_len);
    ipv6_or_dsfield(ipv6_hdr(head), ecn);
    IP6CB(head)->nhoff = (u16)nhoff;
    IP6CB(head)->flags |= IP6SKB_FRAGMENTED;

    // The hardware sum covered the data only: add the headers back.
    if (head->ip_summed == SKB_CSUM_COMPLETE)
        head->csum = csum_partial(skb_network_header(head), (int)skb_network_header_len(head), head->csum);

    rcu_read_lock();
    IP6_INC_STATS_BH(net, __in6_dev_get(dev), IPSTATS_MIB_REASMOKS);
    rcu_read_unlock();
    fq->q.fragments = nullptr;
    fq->q.fragments_tail = nullptr;
    return 1;

out_oversize:
    if (net_ratelimit())
        pr_debug("IPv6: ip6_frag_reasm: payload len = %d\n", payload_len);
    goto out_fail;
out_oom:
    if (net_ratelimit())
        pr_debug("IPv6: ip6_frag_reasm: no memory for reassembly\n");
out_fail:
    rcu_read_lock();
    IP6_INC_STATS_BH(net, __in6_dev_get(dev), IPSTATS_MIB_REASMFAILS);
    rcu_read_unlock();
    return -1;
}

// Adds a fragment to its queue; the queue lock is held.
int ip6_frag_queue(struct frag_queue *fq, struct sk_buff *skb, struct frag_hdr *fhdr, int nhoff)
{
    struct net *net = dev_net(skb_dst(skb)->dev);
    struct sk_buff *prev, *next;
    struct net_device *dev;
    int offset, end;
    u8 ecn;

    if (fq->q.last_in & INET_FRAG_COMPLETE)
        goto err;

    offset = ntohs(fhdr->frag_off) & ~0x7;
    end = offset + (ntohs(ipv6_hdr(skb)->payload_len) -
                    (int)((u8 *)(fhdr + 1) - (u8 *)(ipv6_hdr(skb) + 1)));

    if ((unsigned int)end > IPV6_MAXPLEN) {
        IP6_INC_STATS_BH(net, pkt_idev(skb), IPSTATS_MIB_INHDRERRORS);
        icmpv6_param_prob(skb, ICMPV6_HDR_FIELD, (int)((u8 *)&fhdr->frag_off - skb_network_header(skb)));
        return -1;
    }

    ecn = ip6_frag_ecn(ipv6_hdr(skb));

    if (skb->ip_summed == SKB_CSUM_COMPLETE) {
        const unsigned char *nh = skb_network_header(skb);
        skb->csum = csum_sub(skb->csum, csum_partial(nh, (int)((u8 *)(fhdr + 1) - nh), 0));
    }

    if (!(fhdr->frag_off & htons(IP6_MF))) {
        // The last fragment: its end is the datagram's length.  A
        // datagram already known to be longer, or a second last fragment
        // that disagrees, is corrupt.
        if (end < fq->q.len || ((fq->q.last_in & INET_FRAG_LAST_IN) && end != fq->q.len))
            goto err;
        fq->q.last_in |= INET_FRAG_LAST_IN;
        fq->q.len = end;
    } else {
        // Every fragment but the last carries a multiple of 8 bytes: the
        // payload length is the field at fault.
        if (end & 0x7) {
            IP6_INC_STATS_BH(net, pkt_idev(skb), IPSTATS_MIB_INHDRERRORS);
            icmpv6_param_prob(skb, ICMPV6_HDR_FIELD, (int)__builtin_offsetof(struct ipv6hdr, payload_len));
            return -1;
        }
        if (end > fq->q.len) {
            if (fq->q.last_in & INET_FRAG_LAST_IN)
                goto err;
            fq->q.len = end;
        }
    }

    if (end == offset)
        goto err;

    if (!pskb_pull(skb, (unsigned int)((u8 *)(fhdr + 1) - skb->data)))
        goto err;
    if (pskb_trim_rcsum(skb, (unsigned int)(end - offset)))
        goto err;

    // Where the fragment goes: in offset order, and most datagrams arrive
    // in order, so look at the tail first.
    prev = fq->q.fragments_tail;
    if (!prev || FRAG6_CB(prev)->offset < offset) {
        next = nullptr;
        goto found;
    }
    prev = nullptr;
    for (next = fq->q.fragments; next != nullptr; next = next->next) {
        if (FRAG6_CB(next)->offset >= offset)
            break;
        prev = next;
    }

found:
    // Any overlap, an exact duplicate included, kills the datagram.
    if (prev && (FRAG6_CB(prev)->offset + (int)prev->len) > offset)
        goto discard_fq;
    if (next && FRAG6_CB(next)->offset < end)
        goto discard_fq;

    FRAG6_CB(skb)->offset = offset;

    skb->next = next;
    if (!next)
        fq->q.fragments_tail = skb;
    if (prev)
        prev->next = skb;
    else
        fq->q.fragments = skb;

    dev = skb->dev;
    if (dev) {
        fq->iif = dev->ifindex;
        skb->dev = nullptr;
    }
    fq->q.stamp = skb->tstamp;
    fq->q.meat += (int)skb->len;
    fq->ecn |= ecn;
    add_frag_mem_limit(&fq->q, (int)skb->truesize);

    if (offset == 0) {
        fq->nhoffset = (u16)nhoff;
        fq->q.last_in |= INET_FRAG_FIRST_IN;
    }

    if (fq->q.last_in == (INET_FRAG_FIRST_IN | INET_FRAG_LAST_IN) && fq->q.meat == fq->q.len) {
        unsigned long orefdst = skb->_skb_refdst;

        skb->_skb_refdst = 0UL;
        int res = ip6_frag_reasm(fq, prev, dev);
        skb->_skb_refdst = orefdst;
        return res;
    }

    skb_dst_drop(skb);
    spin_lock(&fq->q.net->lru_lock);
    list_move_tail(&fq->q.lru_list, &fq->q.net->lru_list);
    spin_unlock(&fq->q.net->lru_lock);
    return -1;

discard_fq:
    inet_frag_kill(&fq->q, &ip6_frags);
err:
    IP6_INC_STATS_BH(net, pkt_idev(skb), IPSTATS_MIB_REASMFAILS);
    kfree_skb(skb);
    return -1;
}

// ---- sysctls

const struct ctl_table ip6_frags_ns_ctl_table[] = {
    {.procname = "ip6frag_high_thresh", .data = nullptr, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "ip6frag_low_thresh", .data = nullptr, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "ip6frag_time", .data = nullptr, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_jiffies},
    {},
};

struct ctl_table ip6_frags_ctl_table[] = {
    {.procname = "ip6frag_secret_interval", .data = &ip6_frags.secret_interval, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = proc_dointvec_jiffies},
    {},
};

struct ctl_table_header *ip6_ctl_header;

int ip6_frags_ns_sysctl_register(struct net *net)
{
    auto *table = static_cast<struct ctl_table *>(
        kmemdup(ip6_frags_ns_ctl_table, sizeof(ip6_frags_ns_ctl_table), GFP_KERNEL_CTX));
    if (!table)
        return -ENOMEM;
    table[0].data = &net->ipv6.frags.high_thresh;
    table[1].data = &net->ipv6.frags.low_thresh;
    table[2].data = &net->ipv6.frags.timeout;

    // Not visible to namespaces of other user namespaces.
    if (net->user_ns != &init_user_ns)
        table[0].procname = nullptr;

    net->ipv6.frags_hdr = register_net_sysctl(net, "net/ipv6", table);
    if (!net->ipv6.frags_hdr) {
        kfree(table);
        return -ENOMEM;
    }
    return 0;
}

void ip6_frags_ns_sysctl_unregister(struct net *net)
{
    struct ctl_table *table = net->ipv6.frags_hdr->ctl_table_arg;
    unregister_net_sysctl_table(net->ipv6.frags_hdr);
    kfree(table);
}

int ipv6_frags_init_net(struct net *net)
{
    net->ipv6.frags.high_thresh = IPV6_FRAG_HIGH_THRESH;
    net->ipv6.frags.low_thresh = IPV6_FRAG_LOW_THRESH;
    net->ipv6.frags.timeout = IPV6_FRAG_TIMEOUT_SECS * HZ;

    int res = inet_frags_init_net(&net->ipv6.frags);
    if (res)
        return res;
    res = ip6_frags_ns_sysctl_register(net);
    if (res)
        inet_frags_exit_net(&net->ipv6.frags, &ip6_frags);
    return res;
}

void ipv6_frags_exit_net(struct net *net)
{
    ip6_frags_ns_sysctl_unregister(net);
    inet_frags_exit_net(&net->ipv6.frags, &ip6_frags);
}

struct pernet_operations ip6_frags_ops = {
    .init = ipv6_frags_init_net,
    .exit = ipv6_frags_exit_net,
};

const struct inet6_protocol frag_protocol = {
    .early_demux = nullptr,
    .handler = ipv6_frag_rcv,
    .err_handler = nullptr,
    .flags = INET6_PROTO_NOPOLICY,
};

} // namespace

unsigned int inet6_hash_frag(__be32 id, const struct in6_addr *saddr, const struct in6_addr *daddr, u32 rnd)
{
    u32 a = (saddr->s6_addr32[0] ^ saddr->s6_addr32[1] ^ saddr->s6_addr32[2] ^ saddr->s6_addr32[3]) + 0xdeadbeefu;
    u32 b = (daddr->s6_addr32[0] ^ daddr->s6_addr32[1] ^ daddr->s6_addr32[2] ^ daddr->s6_addr32[3]) + 0xdeadbeefu;
    u32 c = (u32)id + rnd;
    __jhash_final(a, b, c);
    return c & (INETFRAGS_HASHSZ - 1);
}

bool ip6_frag_match(const struct inet_frag_queue *q, const void *a)
{
    const struct frag_queue *fq = container_of(q, struct frag_queue, q);
    const auto *arg = static_cast<const struct ip6_create_arg *>(a);
    return fq->id == arg->id && fq->user == arg->user && ipv6_addr_equal(&fq->saddr, arg->src) &&
           ipv6_addr_equal(&fq->daddr, arg->dst);
}

void ip6_frag_init(struct inet_frag_queue *q, const void *a)
{
    struct frag_queue *fq = container_of(q, struct frag_queue, q);
    const auto *arg = static_cast<const struct ip6_create_arg *>(a);

    fq->id = arg->id;
    fq->user = arg->user;
    fq->saddr = *arg->src;
    fq->daddr = *arg->dst;
    fq->ecn = arg->ecn;
}

void ip6_expire_frag_queue(struct net *net, struct frag_queue *fq, struct inet_frags *frags)
{
    spin_lock(&fq->q.lock);
    if (fq->q.last_in & INET_FRAG_COMPLETE)
        goto out;

    inet_frag_kill(&fq->q, frags);

    rcu_read_lock();
    {
        struct net_device *dev = dev_get_by_index_rcu(net, fq->iif);
        if (!dev)
            goto out_rcu_unlock;

        IP6_INC_STATS_BH(net, __in6_dev_get(dev), IPSTATS_MIB_REASMTIMEOUT);
        IP6_INC_STATS_BH(net, __in6_dev_get(dev), IPSTATS_MIB_REASMFAILS);

        // The sender learns of a lost datagram only from the queue that
        // had its first fragment: that one carries the headers to quote.
        if (!(fq->q.last_in & INET_FRAG_FIRST_IN) || !fq->q.fragments)
            goto out_rcu_unlock;

        fq->q.fragments->dev = dev;
        icmpv6_send(fq->q.fragments, ICMPV6_TIME_EXCEED, ICMPV6_EXC_FRAGTIME, 0);
    }
out_rcu_unlock:
    rcu_read_unlock();
out:
    spin_unlock(&fq->q.lock);
    inet_frag_put(&fq->q, frags);
}

int ipv6_frag_rcv(struct sk_buff *skb)
{
    struct frag_hdr *fhdr;
    struct frag_queue *fq;
    const struct ipv6hdr *hdr = ipv6_hdr(skb);
    struct net *net = dev_net(skb_dst(skb)->dev);

    if (IP6CB(skb)->flags & IP6SKB_FRAGMENTED)
        goto fail_hdr;

    IP6_INC_STATS_BH(net, pkt_idev(skb), IPSTATS_MIB_REASMREQDS);

    // Jumbo payloads are not fragmented.
    if (hdr->payload_len == 0)
        goto fail_hdr;

    if (!pskb_may_pull(skb, (unsigned int)(skb_transport_offset(skb) + (int)sizeof(struct frag_hdr))))
        goto fail_hdr;

    hdr = ipv6_hdr(skb);
    fhdr = reinterpret_cast<struct frag_hdr *>(skb_transport_header(skb));

    if (!(fhdr->frag_off & htons(0xFFF9))) {
        // An atomic fragment (offset 0, no more fragments): the packet is
        // whole already.
        skb->transport_header = (u16)(skb->transport_header + sizeof(struct frag_hdr));
        IP6_INC_STATS_BH(net, pkt_idev(skb), IPSTATS_MIB_REASMOKS);
        IP6CB(skb)->nhoff = (u16)((u8 *)fhdr - skb_network_header(skb));
        IP6CB(skb)->flags |= IP6SKB_FRAGMENTED;
        return 1;
    }

    {
        int evicted = inet_frag_evictor(&net->ipv6.frags, &ip6_frags, false);
        if (evicted)
            IP6_ADD_STATS_BH(net, pkt_idev(skb), IPSTATS_MIB_REASMFAILS, evicted);
    }

    fq = fq_find(net, fhdr->identification, &hdr->saddr, &hdr->daddr, ip6_frag_ecn(hdr));
    if (fq) {
        spin_lock(&fq->q.lock);
        int ret = ip6_frag_queue(fq, skb, fhdr, IP6CB(skb)->nhoff);
        spin_unlock(&fq->q.lock);
        inet_frag_put(&fq->q, &ip6_frags);
        return ret;
    }

    IP6_INC_STATS_BH(net, pkt_idev(skb), IPSTATS_MIB_REASMFAILS);
    kfree_skb(skb);
    return -1;

fail_hdr:
    IP6_INC_STATS_BH(net, pkt_idev(skb), IPSTATS_MIB_INHDRERRORS);
    icmpv6_param_prob(skb, ICMPV6_HDR_FIELD, (int)skb_network_header_len(skb));
    return -1;
}

int ipv6_frag_init(void)
{
    // The engine is ready before the first fragment can reach it.
    ip6_frags.hashfn = ip6_hashfn;
    ip6_frags.constructor = ip6_frag_init;
    ip6_frags.destructor = nullptr;
    ip6_frags.skb_free = nullptr;
    ip6_frags.qsize = sizeof(struct frag_queue);
    ip6_frags.match = ip6_frag_match;
    ip6_frags.frag_expire = ip6_frag_expire;
    ip6_frags.secret_interval = IPV6_FRAG_SECRET_INTERVAL;
    get_random_bytes(&ip6_frags.rnd, sizeof(ip6_frags.rnd));
    inet_frags_init(&ip6_frags);

    int ret = register_pernet_subsys(&ip6_frags_ops);
    if (ret)
        goto out_engine;

    ip6_ctl_header = register_net_sysctl(&init_net, "net/ipv6", ip6_frags_ctl_table);
    if (!ip6_ctl_header) {
        ret = -ENOMEM;
        goto out_pernet;
    }

    ret = inet6_add_protocol(&frag_protocol, NEXTHDR_FRAGMENT);
    if (ret)
        goto out_sysctl;
    return 0;

out_sysctl:
    unregister_net_sysctl_table(ip6_ctl_header);
out_pernet:
    unregister_pernet_subsys(&ip6_frags_ops);
out_engine:
    inet_frags_fini(&ip6_frags);
    return ret;
}

void ipv6_frag_exit(void)
{
    inet6_del_protocol(&frag_protocol, NEXTHDR_FRAGMENT);
    unregister_net_sysctl_table(ip6_ctl_header);
    unregister_pernet_subsys(&ip6_frags_ops);
    inet_frags_fini(&ip6_frags);
}

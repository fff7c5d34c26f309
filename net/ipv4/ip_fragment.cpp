// IPv4 reassembly over the fragment queue engine: queues keyed by
// (id, source, destination, protocol, user), overlap trimming, the
// in-place rebuild of the datagram in the buffer of the fragment that
// completed it, expiry with ICMP time exceeded, and the namespace's
// thresholds and sysctls.
//
// Fragments of one datagram are serialised by their queue's lock; the
// expiry timer takes the same lock.  Everything here runs in softirq
// context (the timer, receive) except the namespace set-up and teardown.
#include <tovix/bug.h>
#include <tovix/checksum.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/icmp.h>
#include <tovix/inet_frag.h>
#include <tovix/inetpeer.h>
#include <tovix/ip.h>
#include <tovix/jhash.h>
#include <tovix/jiffies.h>
#include <tovix/net_namespace.h>
#include <tovix/net_utils.h>
#include <tovix/netdevice.h>
#include <tovix/printk.h>
#include <tovix/random.h>
#include <tovix/rcupdate.h>
#include <tovix/route.h>
#include <tovix/skbuff.h>
#include <tovix/slab.h>
#include <tovix/snmp.h>
#include <tovix/sysctl.h>
#include <tovix/user_namespace.h>
#include <uapi/tovix/if_ether.h>
#include <uapi/tovix/rtnetlink.h>

// The IPv4 instance of the engine.
struct inet_frags ip4_frags;

namespace {

// Queue lifetime and re-keying period.
constexpr int IP_FRAG_TIME = 30 * HZ;
constexpr int IPFRAG_SECRET_INTERVAL = 10 * 60 * HZ;

// One reassembly queue.
struct ipq {
    struct inet_frag_queue q;
    u32 user;
    __be32 saddr;
    __be32 daddr;
    __be16 id;
    u8 protocol;
    u8 ecn; // codepoints seen, one bit each
    int iif;
    unsigned int rid;
    struct inet_peer *peer;
};

struct ip4_create_arg {
    const struct iphdr *iph;
    u32 user;
};

// Each queued fragment's data offset after overlap trimming rides behind
// its IPv4 control block.
struct ipfrag_skb_cb {
    struct inet_skb_parm h;
    int offset;
};
static_assert(sizeof(struct ipfrag_skb_cb) <= sizeof(((struct sk_buff *)nullptr)->cb));

struct ipfrag_skb_cb *FRAG_CB(struct sk_buff *skb) { return reinterpret_cast<struct ipfrag_skb_cb *>(skb->cb); }

// Global settings: the distance check (fragments from one source between
// two of one queue) and the re-keying period.
int sysctl_ipfrag_max_dist = IPFRAG_MAX_DIST;

struct net *frags_net(struct netns_frags *nf) { return container_of(nf, struct net, ipv4.frags); }

unsigned int ipqhashfn(__be16 id, __be32 saddr, __be32 daddr, u8 prot)
{
    return jhash_3words((u32)id << 16 | prot, (u32)saddr, (u32)daddr, ip4_frags.rnd) & (INETFRAGS_HASHSZ - 1);
}

unsigned int ip4_hashfn(const struct inet_frag_queue *q)
{
    const struct ipq *ipq = container_of(q, struct ipq, q);
    return ipqhashfn(ipq->id, ipq->saddr, ipq->daddr, ipq->protocol);
}

bool ip4_frag_match(const struct inet_frag_queue *q, const void *a)
{
    const struct ipq *qp = container_of(q, struct ipq, q);
    const auto *arg = static_cast<const struct ip4_create_arg *>(a);
    return qp->id == arg->iph->id && qp->saddr == arg->iph->saddr && qp->daddr == arg->iph->daddr &&
           qp->protocol == arg->iph->protocol && qp->user == arg->user;
}

void ip4_frag_init(struct inet_frag_queue *q, const void *a)
{
    struct ipq *qp = container_of(q, struct ipq, q);
    const auto *arg = static_cast<const struct ip4_create_arg *>(a);
    struct net *net = frags_net(q->net);

    qp->protocol = arg->iph->protocol;
    qp->id = arg->iph->id;
    qp->ecn = ip4_frag_ecn(arg->iph->tos);
    qp->saddr = arg->iph->saddr;
    qp->daddr = arg->iph->daddr;
    qp->user = arg->user;
    qp->peer = sysctl_ipfrag_max_dist && net->ipv4.peers ? inet_getpeer_v4(net->ipv4.peers, arg->iph->saddr, 1)
                                                         : nullptr;
}

void ip4_frag_free(struct inet_frag_queue *q)
{
    struct ipq *qp = container_of(q, struct ipq, q);
    if (qp->peer)
        inet_putpeer(qp->peer);
}

void ipq_put(struct ipq *ipq) { inet_frag_put(&ipq->q, &ip4_frags); }

// The queue lock is held.
void ipq_kill(struct ipq *ipq) { inet_frag_kill(&ipq->q, &ip4_frags); }

// Drops a full hardware sum that no longer covers the data.
void skb_csum_forget(struct sk_buff *skb)
{
    if (skb->ip_summed != SKB_CSUM_UNNECESSARY)
        skb->ip_summed = SKB_CSUM_NONE;
}

void ip_expire(unsigned long arg)
{
    struct ipq *qp = reinterpret_cast<struct ipq *>(arg);
    struct net *net = frags_net(qp->q.net);

    spin_lock(&qp->q.lock);
    if (qp->q.last_in & INET_FRAG_COMPLETE)
        goto out;

    ipq_kill(qp);
    IP_INC_STATS_BH(net, IPSTATS_MIB_REASMFAILS);
    IP_INC_STATS_BH(net, IPSTATS_MIB_REASMTIMEOUT);

    if ((qp->q.last_in & INET_FRAG_FIRST_IN) && qp->q.fragments) {
        struct sk_buff *head = qp->q.fragments;

        rcu_read_lock();
        head->dev = dev_get_by_index_rcu(net, qp->iif);
        if (head->dev) {
            const struct iphdr *iph = ip_hdr(head);
            skb_dst_drop(head);
            int err = ip_route_input_noref(head, iph->daddr, iph->saddr, iph->tos, head->dev);
            // A packet-socket queue, and a packet-filter queue for a
            // datagram not addressed to us, owe the sender nothing.
            bool filter_user = qp->user >= IP_DEFRAG_CONNTRACK_IN && qp->user <= __IP_DEFRAG_CONNTRACK_IN_END;
            if (!err && qp->user != IP_DEFRAG_AF_PACKET &&
                !(filter_user && skb_rtable(head)->rt_type != RTN_LOCAL))
                icmp_send(head, ICMP_TIME_EXCEEDED, ICMP_EXC_FRAGTIME, 0);
        }
        rcu_read_unlock();
    }
out:
    spin_unlock(&qp->q.lock);
    ipq_put(qp);
}

struct ipq *ip_find(struct net *net, const struct iphdr *iph, u32 user)
{
    struct ip4_create_arg arg = {.iph = iph, .user = user};

    read_lock(&ip4_frags.lock);
    unsigned int hash = ipqhashfn(iph->id, iph->saddr, iph->daddr, iph->protocol);
    struct inet_frag_queue *q = inet_frag_find(&net->ipv4.frags, &ip4_frags, &arg, hash);
    if (IS_ERR_OR_NULL(q)) {
        inet_frag_maybe_warn_overflow(q, "IPv4: ");
        return nullptr;
    }
    return container_of(q, struct ipq, q);
}

// Whether too many fragments from this source arrived since this queue's
// last one: its datagram is then probably lost and the queue may be
// holding parts of an older datagram with the same identification.
bool ip_frag_too_far(struct ipq *qp)
{
    struct inet_peer *peer = qp->peer;
    unsigned int max = (unsigned int)sysctl_ipfrag_max_dist;

    if (!peer || !max)
        return false;

    unsigned int start = qp->rid;
    unsigned int end = (unsigned int)atomic_add_return(1, &peer->rid);
    qp->rid = end;

    bool rc = qp->q.fragments && (end - start) > max;
    if (rc)
        IP_INC_STATS_BH(frags_net(qp->q.net), IPSTATS_MIB_REASMFAILS);
    return rc;
}

int ip_frag_reinit(struct ipq *qp)
{
    if (!mod_timer(&qp->q.timer, jiffies + (unsigned long)qp->q.net->timeout)) {
        // The timer had fired already: it holds a reference again now.
        atomic_inc(&qp->q.refcnt);
        return -ETIMEDOUT;
    }

    unsigned int sum_truesize = 0;
    struct sk_buff *fp = qp->q.fragments;
    while (fp) {
        struct sk_buff *xp = fp->next;
        sum_truesize += fp->truesize;
        kfree_skb(fp);
        fp = xp;
    }
    sub_frag_mem_limit(&qp->q, (int)sum_truesize);

    qp->q.last_in = 0;
    qp->q.len = 0;
    qp->q.meat = 0;
    qp->q.fragments = nullptr;
    qp->q.fragments_tail = nullptr;
    qp->iif = 0;
    qp->ecn = 0;
    return 0;
}

// Builds the datagram in the buffer of the fragment that completed it
// (prev->next, or the head when prev is null).
int ip_frag_reasm(struct ipq *qp, struct sk_buff *prev, struct net_device *dev)
{
    struct net *net = frags_net(qp->q.net);
    struct sk_buff *fp, *head = qp->q.fragments;
    struct iphdr *iph;
    int len, ihlen, err;

    ipq_kill(qp);

    u8 ecn = ip_frag_ecn_table[qp->ecn];
    if (ecn == 0xff) {
        err = -EINVAL;
        goto out_fail;
    }

    if (prev) {
        head = prev->next;
        fp = skb_clone(head, GFP_ATOMIC_CTX);
        if (!fp)
            goto out_nomem;

        fp->next = head->next;
        if (!fp->next)
            qp->q.fragments_tail = fp;
        prev->next = fp;

        skb_morph(head, qp->q.fragments);
        head->next = qp->q.fragments->next;

        consume_skb(qp->q.fragments);
        qp->q.fragments = head;
    }

    WARN_ON(head == nullptr);
    WARN_ON(FRAG_CB(head)->offset != 0);

    ihlen = (int)ip_hdrlen(head);
    len = ihlen + qp->q.len;

    err = -E2BIG;
    if (len > 65535)
        goto out_oversize;

    if (skb_unclone(head, GFP_ATOMIC_CTX))
        goto out_nomem;

    if (inet_frag_reasm_split(&qp->q, head))
        goto out_nomem;

    skb_push(head, (unsigned int)(head->data - skb_network_header(head)));

    inet_frag_reasm_join(&qp->q, head);
    head->dev = dev;
    head->tstamp = qp->q.stamp;
    IPCB(head)->frag_max_size = qp->q.max_size;

    iph = ip_hdr(head);
    // Some fragment had DF: the datagram keeps it, so that forwarding
    // refuses to split it again beyond its largest such fragment.
    iph->frag_off = qp->q.max_size ? htons(IP_DF) : 0;
    iph->tot_len = htons((u16)len);
    iph->tos |= ecn;
    // Callers that hand the datagram back to the receive checks (packet
    // sockets) need a header that verifies.
    ip_send_check(iph);

    IP_INC_STATS_BH(net, IPSTATS_MIB_REASMOKS);
    qp->q.fragments = nullptr;
    qp->q.fragments_tail = nullptr;
    return 0;

out_nomem:
    if (net_msg_warn && net_ratelimit())
        pr_err("IPv4: queue_glue: no memory for gluing queue %p\n", qp);
    err = -ENOMEM;
    goto out_fail;
out_oversize:
    if (net_ratelimit())
        pr_info("IPv4: Oversized IP packet from %pI4\n", &qp->saddr);
out_fail:
    IP_INC_STATS_BH(net, IPSTATS_MIB_REASMFAILS);
    return err;
}

// Adds a fragment to its queue; the queue lock is held.
int ip_frag_queue(struct ipq *qp, struct sk_buff *skb)
{
    struct sk_buff *prev, *next;
    struct net_device *dev;
    unsigned int fragsize;
    int flags, offset;
    int ihl, end;
    int err = -ENOENT;
    u8 ecn;

    if (qp->q.last_in & INET_FRAG_COMPLETE)
        goto err;

    if (!(IPCB(skb)->flags & IPSKB_FRAG_COMPLETE) && unlikely(ip_frag_too_far(qp)) &&
        unlikely(err = ip_frag_reinit(qp))) {
        ipq_kill(qp);
        goto err;
    }

    ecn = ip4_frag_ecn(ip_hdr(skb)->tos);
    offset = ntohs(ip_hdr(skb)->frag_off);
    flags = offset & ~IP_OFFSET;
    offset &= IP_OFFSET;
    offset <<= 3;
    ihl = (int)ip_hdrlen(skb);

    end = offset + (int)skb->len - skb_network_offset(skb) - ihl;
    err = -EINVAL;

    if ((flags & IP_MF) == 0) {
        // The last fragment: its end is the datagram's length.  A
        // datagram already known to be longer, or a second last
        // fragment that disagrees, is corrupt.
        if (end < qp->q.len || ((qp->q.last_in & INET_FRAG_LAST_IN) && end != qp->q.len))
            goto err;
        qp->q.last_in |= INET_FRAG_LAST_IN;
        qp->q.len = end;
    } else {
        if (end & 7) {
            end &= ~7;
            skb_csum_forget(skb);
        }
        if (end > qp->q.len) {
            // Data past the known end of the datagram: corrupt.
            if (qp->q.last_in & INET_FRAG_LAST_IN)
                goto err;
            qp->q.len = end;
        }
    }
    if (end == offset)
        goto err;

    err = -ENOMEM;
    if (!pskb_pull(skb, (unsigned int)(skb_network_offset(skb) + ihl)))
        goto err;

    err = pskb_trim_rcsum(skb, (unsigned int)(end - offset));
    if (err)
        goto err;

    // Where the fragment goes: the list is kept in offset order, and most
    // datagrams arrive in order, so look at the tail first.
    prev = qp->q.fragments_tail;
    if (!prev || FRAG_CB(prev)->offset < offset) {
        next = nullptr;
        goto found;
    }
    prev = nullptr;
    for (next = qp->q.fragments; next != nullptr; next = next->next) {
        if (FRAG_CB(next)->offset >= offset)
            break;
        prev = next;
    }

found:
    // The earlier fragment's data win over the front of this one.
    if (prev) {
        int i = (FRAG_CB(prev)->offset + (int)prev->len) - offset;
        if (i > 0) {
            offset += i;
            err = -EINVAL;
            if (end <= offset)
                goto err;
            err = -ENOMEM;
            if (!pskb_pull(skb, (unsigned int)i))
                goto err;
            skb_csum_forget(skb);
        }
    }

    err = -ENOMEM;

    // This fragment's data win over the fragments it covers.
    while (next && FRAG_CB(next)->offset < end) {
        int i = end - FRAG_CB(next)->offset;

        if (i < (int)next->len) {
            if (!pskb_pull(next, (unsigned int)i))
                goto err;
            FRAG_CB(next)->offset += i;
            qp->q.meat -= i;
            skb_csum_forget(next);
            break;
        }

        struct sk_buff *free_it = next;
        next = next->next;
        if (prev)
            prev->next = next;
        else
            qp->q.fragments = next;

        qp->q.meat -= (int)free_it->len;
        sub_frag_mem_limit(&qp->q, (int)free_it->truesize);
        kfree_skb(free_it);
    }

    FRAG_CB(skb)->offset = offset;

    skb->next = next;
    if (!next)
        qp->q.fragments_tail = skb;
    if (prev)
        prev->next = skb;
    else
        qp->q.fragments = skb;

    dev = skb->dev;
    if (dev) {
        qp->iif = dev->ifindex;
        skb->dev = nullptr;
    }
    qp->q.stamp = skb->tstamp;
    qp->q.meat += (int)skb->len;
    qp->ecn |= ecn;
    add_frag_mem_limit(&qp->q, (int)skb->truesize);
    if (offset == 0)
        qp->q.last_in |= INET_FRAG_FIRST_IN;

    fragsize = skb->len + (unsigned int)ihl;
    if (ip_hdr(skb)->frag_off & htons(IP_DF) && fragsize > qp->q.max_size)
        qp->q.max_size = (u16)fragsize;

    if (qp->q.last_in == (INET_FRAG_FIRST_IN | INET_FRAG_LAST_IN) && qp->q.meat == qp->q.len) {
        unsigned long orefdst = skb->_skb_refdst;

        skb->_skb_refdst = 0UL;
        err = ip_frag_reasm(qp, prev, dev);
        skb->_skb_refdst = orefdst;
        return err;
    }

    skb_dst_drop(skb);

    spin_lock(&qp->q.net->lru_lock);
    list_move_tail(&qp->q.lru_list, &qp->q.net->lru_list);
    spin_unlock(&qp->q.net->lru_lock);
    return -EINPROGRESS;

err:
    kfree_skb(skb);
    return err;
}

// ---- sysctls

int zero = 0;

const struct ctl_table ip4_frags_ns_ctl_table[] = {
    {.procname = "ipfrag_high_thresh", .data = nullptr, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "ipfrag_low_thresh", .data = nullptr, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "ipfrag_time", .data = nullptr, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_jiffies},
    {},
};

struct ctl_table ip4_frags_ctl_table[] = {
    {.procname = "ipfrag_secret_interval", .data = &ip4_frags.secret_interval, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = proc_dointvec_jiffies},
    {.procname = "ipfrag_max_dist", .data = &sysctl_ipfrag_max_dist, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero},
    {},
};

int ip4_frags_ns_ctl_register(struct net *net)
{
    auto *table = static_cast<struct ctl_table *>(
        kmemdup(ip4_frags_ns_ctl_table, sizeof(ip4_frags_ns_ctl_table), GFP_KERNEL_CTX));
    if (!table)
        return -ENOMEM;
    table[0].data = &net->ipv4.frags.high_thresh;
    table[1].data = &net->ipv4.frags.low_thresh;
    table[2].data = &net->ipv4.frags.timeout;

    // Not visible to namespaces of other user namespaces.
    if (net->user_ns != &init_user_ns)
        table[0].procname = nullptr;

    net->ipv4.frags_hdr = register_net_sysctl(net, "net/ipv4", table);
    if (!net->ipv4.frags_hdr) {
        kfree(table);
        return -ENOMEM;
    }
    return 0;
}

void ip4_frags_ns_ctl_unregister(struct net *net)
{
    struct ctl_table *table = net->ipv4.frags_hdr->ctl_table_arg;
    unregister_net_sysctl_table(net->ipv4.frags_hdr);
    kfree(table);
}

int ipv4_frags_init_net(struct net *net)
{
    // Eviction keeps a namespace's reassembly memory between these two.
    net->ipv4.frags.high_thresh = IPFRAG_HIGH_THRESH;
    net->ipv4.frags.low_thresh = IPFRAG_LOW_THRESH;
    net->ipv4.frags.timeout = IP_FRAG_TIME;

    int res = inet_frags_init_net(&net->ipv4.frags);
    if (res)
        return res;
    res = ip4_frags_ns_ctl_register(net);
    if (res)
        inet_frags_exit_net(&net->ipv4.frags, &ip4_frags);
    return res;
}

void ipv4_frags_exit_net(struct net *net)
{
    ip4_frags_ns_ctl_unregister(net);
    inet_frags_exit_net(&net->ipv4.frags, &ip4_frags);
}

struct pernet_operations ip4_frags_ops = {
    .init = ipv4_frags_init_net,
    .exit = ipv4_frags_exit_net,
};

} // namespace

int ip_frag_nqueues(struct net *net) { return net->ipv4.frags.nqueues; }

int ip_frag_mem(struct net *net) { return sum_frag_mem_limit(&net->ipv4.frags); }

int ip_defrag(struct sk_buff *skb, u32 user)
{
    struct net *net = skb->dev ? dev_net(skb->dev) : dev_net(skb_dst(skb)->dev);

    IP_INC_STATS_BH(net, IPSTATS_MIB_REASMREQDS);

    // Make room first: memory above the high threshold is given back,
    // oldest queues first.
    int evicted = inet_frag_evictor(&net->ipv4.frags, &ip4_frags, false);
    if (evicted)
        IP_ADD_STATS_BH(net, IPSTATS_MIB_REASMFAILS, (u64)evicted);

    struct ipq *qp = ip_find(net, ip_hdr(skb), user);
    if (qp) {
        spin_lock(&qp->q.lock);
        int ret = ip_frag_queue(qp, skb);
        spin_unlock(&qp->q.lock);
        ipq_put(qp);
        return ret;
    }

    IP_INC_STATS_BH(net, IPSTATS_MIB_REASMFAILS);
    kfree_skb(skb);
    return -ENOMEM;
}

struct sk_buff *ip_check_defrag(struct sk_buff *skb, u32 user)
{
    struct iphdr iph;
    u32 len;

    if (skb->protocol != htons(ETH_P_IP))
        return skb;

    if (skb_copy_bits(skb, 0, &iph, sizeof(iph)) < 0)
        return skb;

    if (iph.ihl < 5 || iph.version != 4)
        return skb;

    len = ntohs(iph.tot_len);
    if (skb->len < len || len < (u32)(iph.ihl * 4))
        return skb;

    if (ip_is_fragment(&iph)) {
        skb = skb_share_check(skb, GFP_ATOMIC_CTX);
        if (skb) {
            if (!pskb_may_pull(skb, (unsigned int)iph.ihl * 4))
                return skb;
            if (pskb_trim_rcsum(skb, len))
                return skb;
            memset(IPCB(skb), 0, sizeof(struct inet_skb_parm));
            if (ip_defrag(skb, user))
                return nullptr;
            skb_clear_hash(skb);
        }
    }
    return skb;
}

void ipfrag_init(void)
{
    ip4_frags.secret_interval = IPFRAG_SECRET_INTERVAL;
    ip4_frags.hashfn = ip4_hashfn;
    ip4_frags.constructor = ip4_frag_init;
    ip4_frags.destructor = ip4_frag_free;
    ip4_frags.skb_free = nullptr;
    ip4_frags.qsize = sizeof(struct ipq);
    ip4_frags.match = ip4_frag_match;
    ip4_frags.frag_expire = ip_expire;
    get_random_bytes(&ip4_frags.rnd, sizeof(ip4_frags.rnd));
    inet_frags_init(&ip4_frags);

    if (!register_net_sysctl(&init_net, "net/ipv4", ip4_frags_ctl_table))
        pr_err("IPv4: could not register the reassembly settings\n");
    if (register_pernet_subsys(&ip4_frags_ops))
        pr_err("IPv4: could not set up reassembly\n");
}

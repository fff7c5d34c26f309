// Packet socket fanout groups: sockets bound to the same protocol and
// device share the frames one group hook receives, one member per frame,
// chosen by flow hash, round robin, CPU, random number, receive queue or
// rollover to a member with room.
//
// Groups are created, joined and left under `fanout_mutex`; the member
// array changes under the group's `lock` and the member's `bind_lock`.
// The receive hook reads the array under RCU without a lock: a new
// member's pointer is published before the count that covers it, and a
// member that leaves is freed only after a grace period.
#include "internal.h"

#include <tovix/errno.h>
#include <tovix/inet_frag.h>
#include <tovix/ip.h>
#include <tovix/mutex.h>
#include <tovix/net_namespace.h>
#include <tovix/random.h>
#include <tovix/slab.h>
#include <tovix/smp.h>

namespace {

DEFINE_MUTEX(fanout_mutex);
LIST_HEAD(fanout_list);

inline unsigned int scale(u32 v, unsigned int num) { return (unsigned int)(((u64)v * num) >> 32); }

unsigned int fanout_demux_hash(struct sk_buff *skb, unsigned int num) { return scale(skb_get_hash(skb), num); }

unsigned int fanout_demux_lb(struct packet_fanout *f, unsigned int num)
{
    int cur = atomic_read(&f->rr_cur);
    for (;;) {
        int next = cur + 1 >= (int)num ? 0 : cur + 1;
        int old = atomic_cmpxchg(&f->rr_cur, cur, next);
        if (old == cur)
            break;
        cur = old;
    }
    // The group may have shrunk since the cursor was set.
    return (unsigned int)cur < num ? (unsigned int)cur : (unsigned int)cur % num;
}

unsigned int fanout_demux_cpu(unsigned int num) { return (unsigned int)raw_smp_processor_id() % num; }

unsigned int fanout_demux_rnd(unsigned int num) { return scale(prandom_u32(), num); }

unsigned int fanout_demux_qm(struct sk_buff *skb, unsigned int num) { return skb_get_queue_mapping(skb) % num; }

// The first member from where the search last succeeded for `idx` that
// has room, `skip` excepted; `idx` itself when none has.
unsigned int fanout_demux_rollover(struct packet_fanout *f, struct sk_buff *skb, unsigned int idx,
                                   unsigned int skip, unsigned int num)
{
    unsigned int j = (unsigned int)READ_ONCE(f->next[idx]);
    if (j > num - 1)
        j = num - 1;
    unsigned int i = j;
    do {
        struct sock *sk = READ_ONCE(f->arr[i]);
        if (i != skip && packet_rcv_has_room(pkt_sk(sk), skb)) {
            if (i != j)
                WRITE_ONCE(f->next[idx], (int)i);
            return i;
        }
        if (++i == num)
            i = 0;
    } while (i != j);
    return idx;
}

} // namespace

extern "C" {

bool packet_rcv_has_room(struct packet_sock *po, struct sk_buff *skb)
{
    struct sock *sk = &po->sk;
    if (READ_ONCE(po->prot_hook.func) != tpacket_rcv)
        return (unsigned int)atomic_read(&sk->sk_rmem_alloc) + skb->truesize <= (unsigned int)sk->sk_rcvbuf;
    return packet_ring_has_room(po);
}

bool match_fanout_group(struct packet_type *ptype, struct sock *sk)
{
    // The buffer's owner may be any kind of socket.
    return sk->sk_family == PF_PACKET && ptype->af_packet_priv == (void *)READ_ONCE(pkt_sk(sk)->fanout);
}

int packet_rcv_fanout(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev)
{
    struct packet_fanout *f = static_cast<struct packet_fanout *>(pt->af_packet_priv);
    // Pairs with the release in __fanout_link: the slots below the count
    // are published.
    unsigned int num = __atomic_load_n(&f->num_members, __ATOMIC_ACQUIRE);
    unsigned int idx;

    if (!net_eq(dev_net(dev), f->net) || !num) {
        kfree_skb(skb);
        return 0;
    }

    switch (f->type) {
    case PACKET_FANOUT_HASH:
    default:
        if (f->flags & PACKET_FANOUT_FLAG_DEFRAG_BIT) {
            // Fragments of one datagram hash alike only once reassembled.
            skb = ip_check_defrag(skb, IP_DEFRAG_AF_PACKET);
            if (!skb)
                return 0;
        }
        idx = fanout_demux_hash(skb, num);
        break;
    case PACKET_FANOUT_LB:
        idx = fanout_demux_lb(f, num);
        break;
    case PACKET_FANOUT_CPU:
        idx = fanout_demux_cpu(num);
        break;
    case PACKET_FANOUT_RND:
        idx = fanout_demux_rnd(num);
        break;
    case PACKET_FANOUT_QM:
        idx = fanout_demux_qm(skb, num);
        break;
    case PACKET_FANOUT_ROLLOVER:
        idx = fanout_demux_rollover(f, skb, 0, ~0u, num);
        break;
    }

    struct packet_sock *po = pkt_sk(READ_ONCE(f->arr[idx]));
    if ((f->flags & PACKET_FANOUT_FLAG_ROLLOVER_BIT) && !packet_rcv_has_room(po, skb)) {
        idx = fanout_demux_rollover(f, skb, idx, idx, num);
        po = pkt_sk(READ_ONCE(f->arr[idx]));
    }
    return READ_ONCE(po->prot_hook.func)(skb, dev, &po->prot_hook, orig_dev);
}

void __fanout_link(struct sock *sk, struct packet_sock *po)
{
    struct packet_fanout *f = po->fanout;
    spin_lock(&f->lock);
    WRITE_ONCE(f->arr[f->num_members], sk);
    __atomic_store_n(&f->num_members, f->num_members + 1, __ATOMIC_RELEASE);
    spin_unlock(&f->lock);
}

void __fanout_unlink(struct sock *sk, struct packet_sock *po)
{
    struct packet_fanout *f = po->fanout;
    spin_lock(&f->lock);
    unsigned int n = f->num_members;
    for (unsigned int i = 0; i < n; i++) {
        if (f->arr[i] == sk) {
            // The last member takes the freed slot.
            WRITE_ONCE(f->arr[i], f->arr[n - 1]);
            __atomic_store_n(&f->num_members, n - 1, __ATOMIC_RELEASE);
            break;
        }
    }
    spin_unlock(&f->lock);
}

int fanout_add(struct sock *sk, u16 id, u16 type_flags)
{
    struct packet_sock *po = pkt_sk(sk);
    u8 type = (u8)(type_flags & 0xff);
    u8 flags = (u8)(type_flags >> 8);
    struct packet_fanout *f, *match = nullptr;
    bool created = false;
    int err;

    switch (type) {
    case PACKET_FANOUT_ROLLOVER:
        if (flags & PACKET_FANOUT_FLAG_ROLLOVER_BIT)
            return -EINVAL;
        break;
    case PACKET_FANOUT_HASH:
    case PACKET_FANOUT_LB:
    case PACKET_FANOUT_CPU:
    case PACKET_FANOUT_RND:
    case PACKET_FANOUT_QM:
        break;
    default:
        return -EINVAL;
    }

    mutex_lock(&fanout_mutex);
    spin_lock(&po->bind_lock);
    err = !po->running ? -EINVAL : po->fanout ? -EALREADY : 0;
    spin_unlock(&po->bind_lock);
    if (err)
        goto out;

    list_for_each_entry(f, &fanout_list, list) {
        if (f->id == id && net_eq(f->net, sock_net(sk))) {
            match = f;
            break;
        }
    }
    err = -EINVAL;
    if (match && match->flags != flags)
        goto out;
    if (!match) {
        err = -ENOMEM;
        match = static_cast<struct packet_fanout *>(kzalloc(sizeof(*match), GFP_KERNEL_CTX));
        if (!match)
            goto out;
        match->net = sock_net(sk);
        match->id = id;
        match->type = type;
        match->flags = flags;
        atomic_set(&match->rr_cur, 0);
        INIT_LIST_HEAD(&match->list);
        spin_lock_init(&match->lock);
        atomic_set(&match->sk_ref, 0);
        spin_lock(&po->bind_lock);
        match->prot_hook.type = po->prot_hook.type;
        match->prot_hook.dev = po->prot_hook.dev;
        spin_unlock(&po->bind_lock);
        match->prot_hook.func = packet_rcv_fanout;
        match->prot_hook.af_packet_priv = match;
        match->prot_hook.id_match = match_fanout_group;
        dev_add_pack(&match->prot_hook);
        list_add(&match->list, &fanout_list);
        created = true;
    }

    err = -EINVAL;
    spin_lock(&po->bind_lock);
    if (po->running && !po->fanout && match->type == type && match->prot_hook.type == po->prot_hook.type &&
        match->prot_hook.dev == po->prot_hook.dev) {
        err = -ENOSPC;
        if (atomic_read(&match->sk_ref) < (int)PACKET_FANOUT_MAX) {
            // The group's hook replaces the socket's own.
            __dev_remove_pack(&po->prot_hook);
            WRITE_ONCE(po->fanout, match);
            atomic_inc(&match->sk_ref);
            __fanout_link(sk, po);
            err = 0;
        }
    }
    spin_unlock(&po->bind_lock);

    if (err && created) {
        // The socket stopped running meanwhile: the new group goes again.
        list_del(&match->list);
        dev_remove_pack(&match->prot_hook);
        kfree(match);
    }
out:
    mutex_unlock(&fanout_mutex);
    return err;
}

void fanout_release(struct sock *sk)
{
    struct packet_sock *po = pkt_sk(sk);
    mutex_lock(&fanout_mutex);
    struct packet_fanout *f = po->fanout;
    if (f) {
        WRITE_ONCE(po->fanout, nullptr);
        if (atomic_dec_and_test(&f->sk_ref)) {
            list_del(&f->list);
            // Waits for the receivers still running the group's hook.
            dev_remove_pack(&f->prot_hook);
            kfree(f);
        }
    }
    mutex_unlock(&fanout_mutex);
}

} // extern "C"

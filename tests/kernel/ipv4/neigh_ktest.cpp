// The neighbour engine on the test Ethernet device, through a private
// table whose probes and error reports are counted: resolution and its
// queue, failure after the probe budget, the update rules, collection at
// the thresholds, stray entries after a flush, hash growth and proxy
// entries.  Then ARP's frames, multicast mapping and Ethernet's header
// cache.
#include <tovix/arp.h>
#include <tovix/cpumask.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/etherdevice.h>
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/netlink.h>
#include <tovix/nlattr.h>
#include <tovix/neighbour.h>
#include <tovix/net_namespace.h>
#include <tovix/rtnetlink.h>
#include <tovix/skbuff.h>
#include <tovix/string.h>
#include <tovix/sysctl.h>
#include <tovix/timer.h>
#include <tovix/uaccess.h>
#include <tovix/user_namespace.h>
#include <uapi/tovix/sched.h>

#include "../../../net/core/rtnetlink_internal.h"
#include "../net/testeth.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr int NT_FAMILY = 250;

struct nt_counts {
    atomic_t solicits;
    atomic_t solicits_with_skb;
    atomic_t reports;
    atomic_t sent;
    u32 last_sent_priority;
};
nt_counts counts;

void nt_reset()
{
    atomic_set(&counts.solicits, 0);
    atomic_set(&counts.solicits_with_skb, 0);
    atomic_set(&counts.reports, 0);
    atomic_set(&counts.sent, 0);
    counts.last_sent_priority = 0;
}

void nt_solicit(struct neighbour *, struct sk_buff *skb)
{
    atomic_inc(&counts.solicits);
    if (skb)
        atomic_inc(&counts.solicits_with_skb);
}

void nt_error_report(struct neighbour *, struct sk_buff *skb)
{
    atomic_inc(&counts.reports);
    kfree_skb(skb);
}

int nt_output(struct neighbour *n, struct sk_buff *skb)
{
    // Mirrors the resolving output: only a usable entry sends.
    if (neigh_event_send(n, skb))
        return 0;
    atomic_inc(&counts.sent);
    counts.last_sent_priority = skb->priority;
    kfree_skb(skb);
    return 0;
}

const struct neigh_ops nt_ops = {
    .family = NT_FAMILY,
    .solicit = nt_solicit,
    .error_report = nt_error_report,
    .output = nt_output,
    .connected_output = nt_output,
};

u32 nt_hash(const void *pkey, const struct net_device *dev, u32 *rnd)
{
    return arp_hashfn(*(const u32 *)pkey, dev, rnd[0]);
}

int nt_constructor(struct neighbour *n)
{
    n->ops = &nt_ops;
    n->output = nt_ops.output;
    return 0;
}

struct neigh_table nt_tbl = {
    .family = NT_FAMILY,
    .key_len = 4,
    .hash = nt_hash,
    .constructor = nt_constructor,
    .id = "neigh_ktest",
    .parms = {.tbl = &nt_tbl,
              .reachable_time = 30 * HZ,
              .data = {3, 3, 0, 100 * HZ, 30 * HZ, 5 * HZ, 60 * HZ, 64 * 1024, 64, HZ, (8 * HZ) / 10, HZ}},
    .gc_interval = 30 * HZ,
    .gc_thresh1 = 128,
    .gc_thresh2 = 512,
    .gc_thresh3 = 1024,
};
bool nt_ready;

struct net_device *nt_setup()
{
    if (!nt_ready) {
        neigh_table_init(&nt_tbl);
        nt_ready = true;
    }
    nt_reset();
    return testeth_create();
}

void nt_teardown(struct net_device *dev)
{
    neigh_ifdown(&nt_tbl, dev);
    testeth_destroy(dev);
    nt_tbl.gc_thresh1 = 128;
    nt_tbl.gc_thresh2 = 512;
    nt_tbl.gc_thresh3 = 1024;
    NEIGH_VAR_SET(&nt_tbl.parms, QUEUE_LEN_BYTES, 64 * 1024);
    NEIGH_VAR_SET(&nt_tbl.parms, RETRANS_TIME, 100 * HZ);
}

struct sk_buff *nt_packet(u32 tag)
{
    struct sk_buff *skb = alloc_skb(200, GFP_KERNEL_CTX);
    skb_put(skb, 100);
    skb->priority = tag;
    return skb;
}

u32 key_of(unsigned int i) { return __builtin_bswap32(0x0a000000u + i); }

// Waits, for at most 30 s, until the entry reaches one of `states`.
bool wait_state(struct neighbour *n, u8 states)
{
    for (int i = 0; i < 3000; i++) {
        if (n->nud_state & states)
            return true;
        msleep(10);
    }
    return false;
}

// A packet to an unknown neighbour is queued and a broadcast probe goes
// out at once; the answer makes the entry REACHABLE and sends the packet.
void resolution_queues_then_sends(ktest *t)
{
    struct net_device *dev = nt_setup();
    KT_EXPECT(t, dev);
    u32 key = key_of(1);
    struct neighbour *n = __neigh_lookup_errno(&nt_tbl, &key, dev);
    KT_EXPECT(t, !IS_ERR(n));
    KT_EXPECT_EQ(t, n->nud_state, NUD_NONE);
    KT_EXPECT_EQ(t, n->output(n, nt_packet(7)), 0);
    KT_EXPECT_EQ(t, n->nud_state, NUD_INCOMPLETE);
    KT_EXPECT_EQ(t, atomic_read(&counts.solicits), 1);
    KT_EXPECT_EQ(t, atomic_read(&counts.solicits_with_skb), 1);
    KT_EXPECT_EQ(t, skb_queue_len(&n->arp_queue), 1);
    KT_EXPECT_EQ(t, atomic_read(&counts.sent), 0);

    const u8 ha[ETH_ALEN] = {2, 0, 0, 0, 0, 9};
    KT_EXPECT_EQ(t, neigh_update(n, ha, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE), 0);
    KT_EXPECT_EQ(t, n->nud_state, NUD_REACHABLE);
    KT_EXPECT_EQ(t, atomic_read(&counts.sent), 1);
    KT_EXPECT_EQ(t, counts.last_sent_priority, 7);
    KT_EXPECT_EQ(t, skb_queue_len(&n->arp_queue), 0);
    KT_EXPECT_EQ(t, n->arp_queue_len_bytes, 0);
    KT_EXPECT(t, !memcmp(n->ha, ha, ETH_ALEN));
    neigh_release(n);
    nt_teardown(dev);
}

// With no answer the entry fails after the broadcast budget (3 probes)
// and every queued packet is reported.
void unanswered_resolution_fails_and_reports(ktest *t)
{
    struct net_device *dev = nt_setup();
    // Probes as fast as the engine allows (every half second).
    NEIGH_VAR_SET(&nt_tbl.parms, RETRANS_TIME, 1);
    u32 key = key_of(2);
    struct neighbour *n = __neigh_lookup_errno(&nt_tbl, &key, dev);
    KT_EXPECT(t, !IS_ERR(n));
    n->output(n, nt_packet(1));
    n->output(n, nt_packet(2));
    KT_EXPECT_EQ(t, skb_queue_len(&n->arp_queue), 2);
    KT_EXPECT(t, wait_state(n, NUD_FAILED));
    KT_EXPECT_EQ(t, atomic_read(&counts.solicits), 3);
    KT_EXPECT_EQ(t, atomic_read(&counts.reports), 2);
    KT_EXPECT_EQ(t, skb_queue_len(&n->arp_queue), 0);
    KT_EXPECT_EQ(t, n->arp_queue_len_bytes, 0);
    KT_EXPECT(t, !timer_pending(&n->timer));
    neigh_release(n);
    nt_teardown(dev);
}

// The queue of an unresolved entry keeps the newest packets that fit its
// byte limit; a single packet above the limit is still queued alone.
void unresolved_queue_keeps_the_newest(ktest *t)
{
    struct net_device *dev = nt_setup();
    struct sk_buff *probe = nt_packet(0);
    unsigned int size = probe->truesize;
    kfree_skb(probe);
    NEIGH_VAR_SET(&nt_tbl.parms, QUEUE_LEN_BYTES, (int)(2 * size));
    u32 key = key_of(3);
    struct neighbour *n = __neigh_lookup_errno(&nt_tbl, &key, dev);
    unsigned long discards_before = 0;
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
        if (cpu_possible(cpu))
            discards_before += per_cpu_ptr(nt_tbl.stats, cpu)->unres_discards;
    for (u32 i = 1; i <= 5; i++)
        n->output(n, nt_packet(i));
    KT_EXPECT_EQ(t, skb_queue_len(&n->arp_queue), 2);
    KT_EXPECT_EQ(t, skb_peek(&n->arp_queue)->priority, 4);
    KT_EXPECT_EQ(t, skb_peek_tail(&n->arp_queue)->priority, 5);
    KT_EXPECT_EQ(t, n->arp_queue_len_bytes, 2 * size);
    unsigned long discards = 0;
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
        if (cpu_possible(cpu))
            discards += per_cpu_ptr(nt_tbl.stats, cpu)->unres_discards;
    KT_EXPECT_EQ(t, discards - discards_before, 3);

    // A limit below one packet: the queue empties, then takes it anyway.
    NEIGH_VAR_SET(n->parms, QUEUE_LEN_BYTES, (int)(size / 2));
    n->output(n, nt_packet(9));
    KT_EXPECT_EQ(t, skb_queue_len(&n->arp_queue), 1);
    KT_EXPECT_EQ(t, skb_peek(&n->arp_queue)->priority, 9);
    neigh_update(n, nullptr, NUD_FAILED, NEIGH_UPDATE_F_ADMIN);
    neigh_release(n);
    nt_teardown(dev);
}

// The update rules, one entry per row.
void update_rules(ktest *t)
{
    struct net_device *dev = nt_setup();
    const u8 a[ETH_ALEN] = {2, 0, 0, 0, 0, 0xa};
    const u8 b[ETH_ALEN] = {2, 0, 0, 0, 0, 0xb};
    u32 key = key_of(4);
    struct neighbour *n = __neigh_lookup_errno(&nt_tbl, &key, dev);

    // Nothing known and no address: refused.
    KT_EXPECT_EQ(t, neigh_update(n, nullptr, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE), -EINVAL);
    KT_EXPECT_EQ(t, n->nud_state, NUD_NONE);

    KT_EXPECT_EQ(t, neigh_update(n, a, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE), 0);
    KT_EXPECT_EQ(t, n->nud_state, NUD_REACHABLE);
    // The same address as hearsay does not degrade a confirmed entry.
    KT_EXPECT_EQ(t, neigh_update(n, a, NUD_STALE, 0), 0);
    KT_EXPECT_EQ(t, n->nud_state, NUD_REACHABLE);
    // A different address without any override: nothing changes.
    KT_EXPECT_EQ(t, neigh_update(n, b, NUD_REACHABLE, 0), 0);
    KT_EXPECT(t, !memcmp(n->ha, a, ETH_ALEN));
    KT_EXPECT_EQ(t, n->nud_state, NUD_REACHABLE);
    // With weak override: the address stays, the entry turns STALE.
    KT_EXPECT_EQ(t, neigh_update(n, b, NUD_REACHABLE, NEIGH_UPDATE_F_WEAK_OVERRIDE), 0);
    KT_EXPECT(t, !memcmp(n->ha, a, ETH_ALEN));
    KT_EXPECT_EQ(t, n->nud_state, NUD_STALE);
    // With override: replaced.
    KT_EXPECT_EQ(t, neigh_update(n, b, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE), 0);
    KT_EXPECT(t, !memcmp(n->ha, b, ETH_ALEN));
    // The router flag follows only with its own override.
    neigh_update(n, b, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE_ISROUTER | NEIGH_UPDATE_F_ISROUTER);
    KT_EXPECT(t, n->flags & NTF_ROUTER);
    neigh_update(n, b, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE);
    KT_EXPECT(t, n->flags & NTF_ROUTER);
    // Permanent: only an administrator touches it.
    KT_EXPECT_EQ(t, neigh_update(n, a, NUD_PERMANENT, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN), 0);
    KT_EXPECT_EQ(t, neigh_update(n, b, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE), -EPERM);
    KT_EXPECT_EQ(t, n->nud_state, NUD_PERMANENT);
    KT_EXPECT(t, !memcmp(n->ha, a, ETH_ALEN));
    // Hearsay of the same address keeps a permanent entry as it is.
    KT_EXPECT_EQ(t, neigh_update(n, a, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN), 0);
    KT_EXPECT_EQ(t, n->nud_state, NUD_PERMANENT);
    // A packet to a STALE entry arms DELAY, not a probe.
    KT_EXPECT_EQ(t, neigh_update(n, nullptr, NUD_FAILED, NEIGH_UPDATE_F_ADMIN), 0);
    KT_EXPECT_EQ(t, neigh_update(n, a, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN), 0);
    KT_EXPECT_EQ(t, n->nud_state, NUD_STALE);
    nt_reset();
    n->output(n, nt_packet(3));
    KT_EXPECT_EQ(t, n->nud_state, NUD_DELAY);
    KT_EXPECT_EQ(t, atomic_read(&counts.sent), 1);
    KT_EXPECT_EQ(t, atomic_read(&counts.solicits), 0);
    neigh_update(n, nullptr, NUD_FAILED, NEIGH_UPDATE_F_ADMIN);
    KT_EXPECT(t, !timer_pending(&n->timer));
    neigh_release(n);
    nt_teardown(dev);
}

// At gc_thresh3 with every entry held, a creation fails; one entry that
// only the table holds is collected to make room.
void creation_at_thresh3_collects_or_fails(ktest *t)
{
    struct net_device *dev = nt_setup();
    nt_tbl.gc_thresh2 = 4;
    nt_tbl.gc_thresh3 = 4;
    struct neighbour *held[4];
    for (unsigned int i = 0; i < 4; i++) {
        u32 key = key_of(100 + i);
        held[i] = __neigh_lookup_errno(&nt_tbl, &key, dev);
        KT_EXPECT(t, !IS_ERR(held[i]));
    }
    u32 extra = key_of(200);
    struct neighbour *n = neigh_create(&nt_tbl, &extra, dev);
    KT_EXPECT_EQ(t, PTR_ERR(n), -ENOBUFS);
    KT_EXPECT_EQ(t, atomic_read(&nt_tbl.entries), 4);

    // A permanent entry is never collected.
    const u8 a[ETH_ALEN] = {2, 0, 0, 0, 0, 1};
    neigh_update(held[0], a, NUD_PERMANENT, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
    neigh_release(held[0]);
    n = neigh_create(&nt_tbl, &extra, dev);
    KT_EXPECT_EQ(t, PTR_ERR(n), -ENOBUFS);

    neigh_release(held[1]);
    n = neigh_create(&nt_tbl, &extra, dev);
    KT_EXPECT(t, !IS_ERR(n));
    u32 gone = key_of(101);
    KT_EXPECT(t, neigh_lookup(&nt_tbl, &gone, dev) == nullptr);
    u32 kept = key_of(100);
    struct neighbour *perm = neigh_lookup(&nt_tbl, &kept, dev);
    KT_EXPECT(t, perm != nullptr);
    if (perm)
        neigh_release(perm);
    if (!IS_ERR(n))
        neigh_release(n);
    neigh_release(held[2]);
    neigh_release(held[3]);
    nt_teardown(dev);
    KT_EXPECT_EQ(t, atomic_read(&nt_tbl.entries), 0);
}

// A flush leaves an entry someone still holds as a stray that drops.
void flushed_entry_held_elsewhere_turns_stray(ktest *t)
{
    struct net_device *dev = nt_setup();
    const u8 a[ETH_ALEN] = {2, 0, 0, 0, 0, 1};
    u32 key = key_of(5);
    struct neighbour *n = __neigh_lookup_errno(&nt_tbl, &key, dev);
    neigh_update(n, a, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE);
    neigh_ifdown(&nt_tbl, dev);
    KT_EXPECT(t, n->dead);
    KT_EXPECT_EQ(t, n->nud_state, NUD_NOARP);
    KT_EXPECT(t, !timer_pending(&n->timer));
    KT_EXPECT(t, neigh_lookup(&nt_tbl, &key, dev) == nullptr);
    KT_EXPECT_EQ(t, n->output(n, nt_packet(1)), -ENETDOWN);
    neigh_release(n);
    nt_teardown(dev);
}

// The hash doubles past its bucket count and every entry stays findable;
// two creations of one key give one entry.
void hash_grows_and_keeps_entries(ktest *t)
{
    struct net_device *dev = nt_setup();
    unsigned int shift_before = nt_tbl.nht->hash_shift;
    for (unsigned int i = 0; i < 40; i++) {
        u32 key = key_of(300 + i);
        struct neighbour *n = neigh_create(&nt_tbl, &key, dev);
        KT_EXPECT(t, !IS_ERR(n));
        struct neighbour *again = neigh_create(&nt_tbl, &key, dev);
        KT_EXPECT(t, again == n);
        neigh_release(again);
        neigh_release(n);
    }
    KT_EXPECT(t, nt_tbl.nht->hash_shift > shift_before);
    KT_EXPECT(t, (1u << nt_tbl.nht->hash_shift) >= 32);
    unsigned int found = 0;
    for (unsigned int i = 0; i < 40; i++) {
        u32 key = key_of(300 + i);
        struct neighbour *n = neigh_lookup(&nt_tbl, &key, dev);
        if (n) {
            found++;
            neigh_release(n);
        }
    }
    KT_EXPECT_EQ(t, found, 40);
    nt_teardown(dev);
}

// A proxy entry without a device answers on every device and is deleted
// only as it was made.
void proxy_entry_without_device_matches_all(ktest *t)
{
    struct net_device *dev = nt_setup();
    u32 key = key_of(6);
    rtnl_lock();
    struct pneigh_entry *pn = pneigh_lookup(&nt_tbl, &init_net, &key, nullptr, 1);
    rtnl_unlock();
    KT_EXPECT(t, pn != nullptr);
    KT_EXPECT(t, pneigh_lookup(&nt_tbl, &init_net, &key, dev, 0) == pn);
    KT_EXPECT_EQ(t, pneigh_delete(&nt_tbl, &init_net, &key, dev), -ENOENT);
    KT_EXPECT_EQ(t, pneigh_delete(&nt_tbl, &init_net, &key, nullptr), 0);
    KT_EXPECT(t, pneigh_lookup(&nt_tbl, &init_net, &key, dev, 0) == nullptr);
    nt_teardown(dev);
}

// A namespace's proxy entries that no device holds go with the namespace:
// they keep no reference to it, and one left behind would name a freed
// namespace (or the next one made at that address).
void namespace_takes_its_deviceless_proxy_entries(ktest *t)
{
    struct net *net = copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net);
    KT_EXPECT(t, !IS_ERR(net));
    if (IS_ERR(net))
        return;
    u32 key = key_of(9);
    rtnl_lock();
    struct pneigh_entry *pn = pneigh_lookup(&arp_tbl, net, &key, nullptr, 1);
    rtnl_unlock();
    KT_EXPECT(t, pn != nullptr);
    KT_EXPECT_EQ(t, atomic_read(&net->count), 1);
    put_net(net);
    net_ns_barrier();
    bool left = false;
    read_lock_bh(&arp_tbl.lock);
    for (int h = 0; h <= PNEIGH_HASHMASK; h++)
        for (struct pneigh_entry *n = arp_tbl.phash_buckets[h]; n; n = n->next)
            left |= n->net == net;
    read_unlock_bh(&arp_tbl.lock);
    KT_EXPECT(t, !left);
}

// ARP's frames: 28 bytes after the Ethernet header, broadcast by default.
void arp_request_frame_layout(ktest *t)
{
    struct net_device *dev = testeth_create();
    KT_EXPECT(t, dev);
    __be32 sip = __builtin_bswap32(0x0a000001u), tip = __builtin_bswap32(0x0a000002u);
    struct sk_buff *skb = arp_create(ARPOP_REQUEST, ETH_P_ARP, tip, dev, sip, nullptr, nullptr, nullptr);
    KT_EXPECT(t, skb != nullptr);
    if (skb) {
        KT_EXPECT_EQ(t, skb->len, ETH_HLEN + 28);
        const u8 *f = skb->data;
        for (int i = 0; i < ETH_ALEN; i++)
            KT_EXPECT_EQ(t, f[i], 0xff);
        KT_EXPECT(t, !memcmp(f + 6, dev->dev_addr, ETH_ALEN));
        KT_EXPECT_EQ(t, f[12], 0x08);
        KT_EXPECT_EQ(t, f[13], 0x06);
        const u8 *a = f + ETH_HLEN;
        const u8 head[8] = {0, 1, 8, 0, 6, 4, 0, 1};
        KT_EXPECT(t, !memcmp(a, head, 8));
        KT_EXPECT(t, !memcmp(a + 8, dev->dev_addr, ETH_ALEN));
        KT_EXPECT(t, !memcmp(a + 14, &sip, 4));
        const u8 zero[ETH_ALEN] = {};
        KT_EXPECT(t, !memcmp(a + 18, zero, ETH_ALEN));
        KT_EXPECT(t, !memcmp(a + 24, &tip, 4));
        kfree_skb(skb);
    }
    const u8 target[ETH_ALEN] = {2, 1, 2, 3, 4, 5};
    skb = arp_create(ARPOP_REPLY, ETH_P_ARP, tip, dev, sip, target, nullptr, target);
    KT_EXPECT(t, skb != nullptr);
    if (skb) {
        KT_EXPECT(t, !memcmp(skb->data, target, ETH_ALEN));
        KT_EXPECT_EQ(t, skb->data[ETH_HLEN + 7], ARPOP_REPLY);
        KT_EXPECT(t, !memcmp(skb->data + ETH_HLEN + 18, target, ETH_ALEN));
        kfree_skb(skb);
    }
    testeth_destroy(dev);
}

// Multicast groups map to 01:00:5E and the low 23 bits, with no probe.
void arp_multicast_mapping(ktest *t)
{
    struct net_device *dev = testeth_create();
    struct {
        u32 group;
        u8 mac[ETH_ALEN];
    } rows[] = {
        {0xe0000001u, {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}},
        {0xe1020304u, {0x01, 0x00, 0x5e, 0x02, 0x03, 0x04}},
        {0xefffffffu, {0x01, 0x00, 0x5e, 0x7f, 0xff, 0xff}},
        {0xe0800001u, {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}},
    };
    for (auto &r : rows) {
        u8 out[ETH_ALEN] = {};
        KT_EXPECT_EQ(t, arp_mc_map(__builtin_bswap32(r.group), out, dev, 0), 0);
        KT_EXPECT(t, !memcmp(out, r.mac, ETH_ALEN));
    }
    testeth_destroy(dev);
}

// Ethernet's header cache holds the header right-aligned in 16 bytes and
// takes a new destination in place.
void eth_header_cache_fill_and_update(ktest *t)
{
    struct net_device *dev = nt_setup();
    const u8 a[ETH_ALEN] = {2, 0, 0, 0, 0, 0xa};
    const u8 b[ETH_ALEN] = {2, 0, 0, 0, 0, 0xb};
    u32 key = key_of(7);
    struct neighbour *n = __neigh_lookup_errno(&nt_tbl, &key, dev);
    neigh_update(n, a, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE);
    KT_EXPECT_EQ(t, eth_header_cache(n, &n->hh, __builtin_bswap16(ETH_P_IP)), 0);
    KT_EXPECT_EQ(t, n->hh.hh_len, ETH_HLEN);
    const u8 *h = (const u8 *)n->hh.hh_data + 2;
    KT_EXPECT(t, !memcmp(h, a, ETH_ALEN));
    KT_EXPECT(t, !memcmp(h + 6, dev->dev_addr, ETH_ALEN));
    KT_EXPECT_EQ(t, h[12], 0x08);
    KT_EXPECT_EQ(t, h[13], 0x00);
    // A new address reaches the cached header through the update.
    neigh_update(n, b, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE);
    KT_EXPECT(t, !memcmp(h, b, ETH_ALEN));
    KT_EXPECT_EQ(t, eth_header_cache(n, &n->hh, __builtin_bswap16(ETH_P_802_3)), -1);
    neigh_release(n);
    nt_teardown(dev);
}

// A neighbour request as rtnetlink hands it to its handler.
int neigh_request(int type, u16 nl_flags, u8 family, int ifindex, u16 state, u8 ndm_flags, const u32 *dst,
                  const u8 *lladdr)
{
    struct sk_buff *skb = nlmsg_new(256, GFP_KERNEL_CTX);
    if (!skb)
        return -ENOMEM;
    struct nlmsghdr *nlh = nlmsg_put(skb, 0, 1, type, sizeof(struct ndmsg), NLM_F_REQUEST | nl_flags);
    struct ndmsg *ndm = (struct ndmsg *)nlmsg_data(nlh);
    memset(ndm, 0, sizeof(*ndm));
    ndm->ndm_family = family;
    ndm->ndm_ifindex = ifindex;
    ndm->ndm_state = state;
    ndm->ndm_flags = ndm_flags;
    if (dst)
        nla_put(skb, NDA_DST, 4, dst);
    if (lladdr)
        nla_put(skb, NDA_LLADDR, ETH_ALEN, lladdr);
    nlmsg_end(skb, nlh);
    skb->sk = init_net.rtnl;
    NETLINK_CB(skb).portid = 0;
    rtnl_lock();
    rtnl_doit_func doit = rtnl_get_doit(PF_UNSPEC, type - RTM_BASE);
    int err = doit ? doit(skb, nlmsg_hdr(skb)) : -EOPNOTSUPP;
    __rtnl_unlock();
    kfree_skb(skb);
    return err;
}

// The add and delete requests over a registered table, in order.
void netlink_add_and_delete(ktest *t)
{
    struct net_device *dev = nt_setup();
    const u8 a[ETH_ALEN] = {2, 0, 0, 0, 0, 0xa};
    const u8 b[ETH_ALEN] = {2, 0, 0, 0, 0, 0xb};
    u32 key = key_of(8);
    int ifi = dev->ifindex;
    KT_EXPECT_EQ(t, neigh_request(RTM_NEWNEIGH, NLM_F_CREATE, NT_FAMILY, ifi, NUD_PERMANENT, 0, nullptr, a), -EINVAL);
    KT_EXPECT_EQ(t, neigh_request(RTM_NEWNEIGH, NLM_F_CREATE, NT_FAMILY + 1, ifi, NUD_PERMANENT, 0, &key, a),
                 -EAFNOSUPPORT);
    KT_EXPECT_EQ(t, neigh_request(RTM_NEWNEIGH, 0, NT_FAMILY, ifi, NUD_PERMANENT, 0, &key, a), -ENOENT);
    KT_EXPECT_EQ(t, neigh_request(RTM_NEWNEIGH, NLM_F_CREATE, NT_FAMILY, 0, NUD_PERMANENT, 0, &key, a), -EINVAL);
    KT_EXPECT_EQ(t, neigh_request(RTM_NEWNEIGH, NLM_F_CREATE, NT_FAMILY, ifi, NUD_REACHABLE, 0, &key, a), 0);
    struct neighbour *n = neigh_lookup(&nt_tbl, &key, dev);
    KT_EXPECT(t, n != nullptr);
    if (!n) {
        nt_teardown(dev);
        return;
    }
    KT_EXPECT_EQ(t, n->nud_state, NUD_REACHABLE);
    KT_EXPECT_EQ(t, neigh_request(RTM_NEWNEIGH, NLM_F_CREATE | NLM_F_EXCL, NT_FAMILY, ifi, NUD_PERMANENT, 0, &key, b),
                 -EEXIST);
    // Without replace a different address on a valid entry is ignored.
    KT_EXPECT_EQ(t, neigh_request(RTM_NEWNEIGH, NLM_F_CREATE, NT_FAMILY, ifi, NUD_PERMANENT, 0, &key, b), 0);
    KT_EXPECT(t, !memcmp(n->ha, a, ETH_ALEN));
    KT_EXPECT_EQ(t, neigh_request(RTM_NEWNEIGH, NLM_F_CREATE | NLM_F_REPLACE, NT_FAMILY, ifi, NUD_PERMANENT, 0,
                                  &key, b),
                 0);
    KT_EXPECT(t, !memcmp(n->ha, b, ETH_ALEN));
    KT_EXPECT_EQ(t, n->nud_state, NUD_PERMANENT);

    // The message an entry is listed with.
    struct sk_buff *skb = nlmsg_new(256, GFP_KERNEL_CTX);
    KT_EXPECT_EQ(t, neigh_fill_info(skb, n, 0, 0, RTM_NEWNEIGH, 0), 0);
    struct nlmsghdr *nlh = nlmsg_hdr(skb);
    struct ndmsg *ndm = (struct ndmsg *)nlmsg_data(nlh);
    KT_EXPECT_EQ(t, ndm->ndm_family, NT_FAMILY);
    KT_EXPECT_EQ(t, ndm->ndm_ifindex, ifi);
    KT_EXPECT_EQ(t, ndm->ndm_state, NUD_PERMANENT);
    struct nlattr *lla = nlmsg_find_attr(nlh, sizeof(struct ndmsg), NDA_LLADDR);
    KT_EXPECT(t, lla && nla_len(lla) == ETH_ALEN && !memcmp(nla_data(lla), b, ETH_ALEN));
    struct nlattr *dsta = nlmsg_find_attr(nlh, sizeof(struct ndmsg), NDA_DST);
    KT_EXPECT(t, dsta && nla_len(dsta) == 4 && !memcmp(nla_data(dsta), &key, 4));
    struct nlattr *ci = nlmsg_find_attr(nlh, sizeof(struct ndmsg), NDA_CACHEINFO);
    KT_EXPECT(t, ci && nla_len(ci) == (int)sizeof(struct nda_cacheinfo));
    if (ci)
        KT_EXPECT_EQ(t, ((struct nda_cacheinfo *)nla_data(ci))->ndm_refcnt, 1);
    kfree_skb(skb);

    // Delete leaves the entry FAILED in the table.
    KT_EXPECT_EQ(t, neigh_request(RTM_DELNEIGH, 0, NT_FAMILY, ifi, 0, 0, &key, nullptr), 0);
    KT_EXPECT_EQ(t, n->nud_state, NUD_FAILED);
    u32 other = key_of(9);
    KT_EXPECT_EQ(t, neigh_request(RTM_DELNEIGH, 0, NT_FAMILY, ifi, 0, 0, &other, nullptr), -ENOENT);
    KT_EXPECT_EQ(t, neigh_request(RTM_DELNEIGH, 0, NT_FAMILY, 9999, 0, 0, &other, nullptr), -ENODEV);
    neigh_release(n);

    // Proxy entries: made and deleted without a device.
    KT_EXPECT_EQ(t, neigh_request(RTM_NEWNEIGH, NLM_F_CREATE, NT_FAMILY, 0, 0, NTF_PROXY, &other, nullptr), 0);
    KT_EXPECT(t, pneigh_lookup(&nt_tbl, &init_net, &other, dev, 0) != nullptr);
    KT_EXPECT_EQ(t, neigh_request(RTM_DELNEIGH, 0, NT_FAMILY, 0, 0, NTF_PROXY, &other, nullptr), 0);
    KT_EXPECT(t, pneigh_lookup(&nt_tbl, &init_net, &other, dev, 0) == nullptr);
    KT_EXPECT_EQ(t, neigh_request(RTM_DELNEIGH, 0, NT_FAMILY, 0, 0, NTF_PROXY, &other, nullptr), -ENOENT);
    nt_teardown(dev);
}

int parms_write(struct neigh_parms *p, struct net_device *dev, int index, proc_handler *h, const char *text)
{
    struct ctl_table e;
    e.procname = "kt";
    e.data = &p->data[index];
    e.maxlen = sizeof(int);
    e.mode = 0644;
    e.proc_handler = h;
    e.extra1 = dev;
    e.extra2 = p;
    char buf[32];
    size_t n = strlen(text);
    memcpy(buf, text, n);
    loff_t pos = 0;
    mm_segment_t old = get_fs();
    set_fs(KERNEL_DS);
    int r = h(&e, 1, buf, &n, &pos);
    set_fs(old);
    return r;
}

// A value written in the defaults flows to every device set that never
// had it written; a written (even refused) device value stays its own.
void default_writes_flow_to_unwritten_devices(ktest *t)
{
    struct net_device *d1 = nt_setup();
    struct net_device *d2 = testeth_create();
    struct neigh_parms *p1 = neigh_parms_alloc(d1, &nt_tbl);
    struct neigh_parms *p2 = neigh_parms_alloc(d2, &nt_tbl);
    KT_EXPECT(t, p1 && p2);
    if (p1 && p2) {
        struct neigh_parms *dflt = &nt_tbl.parms;
        const int idx = NEIGH_VAR_BASE_REACHABLE_TIME;
        int saved = dflt->data[idx];
        KT_EXPECT_EQ(t, parms_write(p2, d2, idx, neigh_proc_dointvec_jiffies, "10"), 0);
        KT_EXPECT_EQ(t, p2->data[idx], 10 * HZ);
        KT_EXPECT_EQ(t, parms_write(dflt, nullptr, idx, neigh_proc_dointvec_jiffies, "20"), 0);
        KT_EXPECT_EQ(t, dflt->data[idx], 20 * HZ);
        KT_EXPECT_EQ(t, p1->data[idx], 20 * HZ);
        KT_EXPECT_EQ(t, p2->data[idx], 10 * HZ);
        // A refused write leaves the value and still detaches it.
        KT_EXPECT(t, parms_write(p1, d1, idx, neigh_proc_dointvec_jiffies, "x") < 0);
        KT_EXPECT_EQ(t, p1->data[idx], 20 * HZ);
        KT_EXPECT_EQ(t, parms_write(dflt, nullptr, idx, neigh_proc_dointvec_jiffies, "30"), 0);
        KT_EXPECT_EQ(t, p1->data[idx], 20 * HZ);
        KT_EXPECT_EQ(t, p2->data[idx], 10 * HZ);
        // Milliseconds land in the same slot.
        KT_EXPECT_EQ(t, parms_write(p1, d1, idx, neigh_proc_dointvec_ms_jiffies, "2000"), 0);
        KT_EXPECT_EQ(t, p1->data[idx], 2 * HZ);
        dflt->data[idx] = saved;
        clear_bit(idx, dflt->data_state);
    }
    neigh_parms_release(&nt_tbl, p1);
    neigh_parms_release(&nt_tbl, p2);
    testeth_destroy(d2);
    nt_teardown(d1);
}

// Between gc_thresh2 and gc_thresh3 a creation forces a collection only
// when the last one is more than 5 seconds old.
void forced_collection_above_thresh2_is_paced(ktest *t)
{
    struct net_device *dev = nt_setup();
    nt_tbl.gc_thresh2 = 2;
    nt_tbl.gc_thresh3 = 100;
    // A last collection ahead of now counts as fresh however slow the run.
    nt_tbl.last_flush = jiffies + 100 * HZ;
    for (unsigned int i = 0; i < 3; i++) {
        u32 key = key_of(400 + i);
        struct neighbour *n = neigh_create(&nt_tbl, &key, dev);
        KT_EXPECT(t, !IS_ERR(n));
        if (!IS_ERR(n))
            neigh_release(n);
    }
    // The last two found 2 and 3 entries but a fresh last collection.
    u32 key = key_of(403);
    struct neighbour *n = neigh_create(&nt_tbl, &key, dev);
    KT_EXPECT(t, !IS_ERR(n));
    KT_EXPECT_EQ(t, atomic_read(&nt_tbl.entries), 4);
    // Six seconds later (as far as the table knows) the next one collects
    // every entry only the table holds.
    nt_tbl.last_flush = jiffies - 6 * HZ;
    u32 key2 = key_of(404);
    struct neighbour *n2 = neigh_create(&nt_tbl, &key2, dev);
    KT_EXPECT(t, !IS_ERR(n2));
    KT_EXPECT_EQ(t, atomic_read(&nt_tbl.entries), 2);
    KT_EXPECT(t, time_after_eq(nt_tbl.last_flush, jiffies - HZ));
    if (!IS_ERR(n))
        neigh_release(n);
    if (!IS_ERR(n2))
        neigh_release(n2);
    nt_teardown(dev);
}

// The proxy queue takes packets while it holds no more than PROXY_QLEN:
// with 64 the 65th is queued and the 66th dropped; a flush empties it.
void proxy_queue_limit(ktest *t)
{
    struct net_device *dev = nt_setup();
    NEIGH_VAR_SET(&nt_tbl.parms, PROXY_DELAY, 100 * HZ);
    for (u32 i = 0; i < 66; i++) {
        struct sk_buff *skb = nt_packet(i);
        skb->dev = dev;
        memset(NEIGH_CB(skb), 0, sizeof(struct neighbour_cb));
        pneigh_enqueue(&nt_tbl, &nt_tbl.parms, skb);
    }
    KT_EXPECT_EQ(t, skb_queue_len(&nt_tbl.proxy_queue), 65);
    KT_EXPECT(t, timer_pending(&nt_tbl.proxy_timer));
    KT_EXPECT(t, NEIGH_CB(skb_peek(&nt_tbl.proxy_queue))->flags & LOCALLY_ENQUEUED);
    neigh_ifdown(&nt_tbl, dev);
    KT_EXPECT_EQ(t, skb_queue_len(&nt_tbl.proxy_queue), 0);
    KT_EXPECT(t, !timer_pending(&nt_tbl.proxy_timer));
    NEIGH_VAR_SET(&nt_tbl.parms, PROXY_DELAY, (8 * HZ) / 10);
    nt_teardown(dev);
}

} // namespace

KTEST_SUITE(neigh, KTEST_CASE(resolution_queues_then_sends), KTEST_CASE(unanswered_resolution_fails_and_reports),
            KTEST_CASE(unresolved_queue_keeps_the_newest), KTEST_CASE(update_rules),
            KTEST_CASE(creation_at_thresh3_collects_or_fails), KTEST_CASE(flushed_entry_held_elsewhere_turns_stray),
            KTEST_CASE(hash_grows_and_keeps_entries), KTEST_CASE(proxy_entry_without_device_matches_all),
            KTEST_CASE(namespace_takes_its_deviceless_proxy_entries),
            KTEST_CASE(arp_request_frame_layout), KTEST_CASE(arp_multicast_mapping),
            KTEST_CASE(eth_header_cache_fill_and_update), KTEST_CASE(netlink_add_and_delete),
            KTEST_CASE(default_writes_flow_to_unwritten_devices),
            KTEST_CASE(forced_collection_above_thresh2_is_paced), KTEST_CASE(proxy_queue_limit));

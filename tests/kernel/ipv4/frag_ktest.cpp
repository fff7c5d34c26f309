// IPv4 fragments: reassembly of crafted fragments on the loopback device
// (order, overlaps, conflicting ends, the 65535-byte limit, ECN and DF,
// memory eviction, the hash chain limit, expiry) and fragmentation of
// datagrams and of fragments through a test route.  Every case leaves no
// queue behind.
#include <tovix/delay.h>
#include <tovix/dst.h>
#include <tovix/inet_frag.h>
#include <tovix/ip.h>
#include <tovix/jhash.h>
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/net_namespace.h>
#include <tovix/protocol.h>
#include <tovix/netdevice.h>
#include <tovix/percpu-alloc.h>
#include <tovix/route.h>
#include <tovix/slab.h>
#include <tovix/skbuff.h>
#include <tovix/snmp.h>
#include <tovix/string.h>
#include <tovix/timer.h>
#include <uapi/tovix/if_ether.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/rtnetlink.h>

#include "eth_fixture.h"

namespace {

using ethfx::put_iphdr;
using ethfx::wait_for;

constexpr __be32 SRC = htonl(0x0a000001); // 10.0.0.1
constexpr __be32 DST = htonl(0x0a000002); // 10.0.0.2
constexpr u8 PROTO = 253;

struct net *net() { return &init_net; }

// Reassembly and its counters exist once the IPv4 family has started;
// a test image started without it gets them here.
void frag_env_ready()
{
    if (!init_net.mib.ip_statistics)
        init_net.mib.ip_statistics = alloc_percpu(struct ipstats_mib);
    if (!init_net.ipv4.frags.high_thresh)
        ipfrag_init();
}

u64 stat(int field) { return ip_stats_fold(net(), field); }

void flush_queues()
{
    local_bh_disable();
    inet_frag_evictor(&init_net.ipv4.frags, &ip4_frags, true);
    local_bh_enable();
}

// A payload byte of fragment data: its datagram offset, marked with the
// fragment's tag so that the winner of an overlap shows.
u8 data_byte(int offset, u8 tag) { return (u8)(offset * 7 + tag); }

struct frag_spec {
    int offset; // bytes
    int len;    // data bytes
    bool mf;
    u8 tag;
    bool df = false;
    u8 tos = 0;
    u16 id = 1;
    u8 proto = PROTO;
};

struct sk_buff *make_frag(const frag_spec &f)
{
    unsigned int total = 20u + (unsigned int)f.len;
    struct sk_buff *skb = alloc_skb(total + 64, GFP_KERNEL_CTX);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 64);
    u8 *p = skb_put(skb, total);
    skb_reset_network_header(skb);
    struct iphdr *iph = put_iphdr(p, {.tos = f.tos,
                                      .tot_len = total,
                                      .id = f.id,
                                      .frag_off = (u16)((f.offset >> 3) | (f.mf ? IP_MF : 0) | (f.df ? IP_DF : 0)),
                                      .protocol = f.proto,
                                      .saddr = SRC,
                                      .daddr = DST});
    ip_send_check(iph);
    for (int i = 0; i < f.len; i++)
        p[20 + i] = data_byte(f.offset + i, f.tag);
    skb->dev = init_net.loopback_dev;
    skb->protocol = htons(ETH_P_IP);
    return skb;
}

int defrag(struct sk_buff *skb, u32 user = IP_DEFRAG_LOCAL_DELIVER)
{
    local_bh_disable();
    int ret = ip_defrag(skb, user);
    local_bh_enable();
    return ret;
}

int send(const frag_spec &f, struct sk_buff **out = nullptr)
{
    struct sk_buff *skb = make_frag(f);
    if (!skb)
        return -12345;
    int ret = defrag(skb);
    if (out)
        *out = ret == 0 ? skb : nullptr;
    else if (ret == 0)
        kfree_skb(skb);
    return ret;
}

// Whether a reassembled datagram carries `len` bytes whose every 8-byte
// block came from the fragment tagged tags[block].
bool datagram_is(ktest *t, struct sk_buff *skb, int len, const u8 *tags)
{
    bool ok = true;
    KT_EXPECT_EQ(t, skb->len, 20u + (unsigned int)len);
    KT_EXPECT_EQ(t, ntohs(ip_hdr(skb)->tot_len), 20 + len);
    KT_EXPECT_EQ(t, ip_hdr(skb)->frag_off & htons(IP_MF | IP_OFFSET), 0);
    for (int i = 0; i < len && ok; i++) {
        u8 b;
        if (skb_copy_bits(skb, 20 + i, &b, 1) < 0 || b != data_byte(i, tags[i / 8])) {
            ktest_fail(t, __FILE__, __LINE__, "byte %d: %u, wanted tag %u", i, b, tags[i / 8]);
            ok = false;
        }
    }
    return ok;
}

// Fragments in reverse order reassemble into the buffer of the last one
// to arrive, with a header that verifies.
void reverse_order(ktest *t)
{
    frag_env_ready();
    u64 oks = stat(IPSTATS_MIB_REASMOKS);

    KT_EXPECT_EQ(t, send({.offset = 32, .len = 10, .mf = false, .tag = 1}), -EINPROGRESS);
    KT_EXPECT_EQ(t, send({.offset = 16, .len = 16, .mf = true, .tag = 1}), -EINPROGRESS);
    KT_EXPECT_EQ(t, ip_frag_nqueues(net()), 1);

    struct sk_buff *first = make_frag({.offset = 0, .len = 16, .mf = true, .tag = 1});
    KT_EXPECT_EQ(t, defrag(first), 0);
    const u8 tags[6] = {1, 1, 1, 1, 1, 1};
    datagram_is(t, first, 42, tags);
    KT_EXPECT_EQ(t, ip_fast_csum(skb_network_header(first), 5), 0);
    KT_EXPECT_EQ(t, stat(IPSTATS_MIB_REASMOKS), oks + 1);
    KT_EXPECT_EQ(t, ip_frag_nqueues(net()), 0);
    kfree_skb(first);
    flush_queues();
}

// Overlaps: earlier data win over the front of a new fragment; a new
// fragment wins over the fragments it covers, wholly or in part.
void overlap_table(ktest *t)
{
    frag_env_ready();
    struct step {
        frag_spec f;
        int ret;
    };
    struct overlap_case {
        const char *name;
        step steps[4];
        int nsteps;
        int len;
        u8 tags[4];
    };
    const overlap_case cases[] = {
        {"an exact duplicate replaces the fragment it covers",
         {{{0, 16, true, 1}, -EINPROGRESS}, {{0, 16, true, 2}, -EINPROGRESS}, {{16, 8, false, 3}, 0}},
         3, 24, {2, 2, 3}},
        {"front overlap keeps the earlier data",
         {{{0, 16, true, 1}, -EINPROGRESS}, {{8, 16, false, 2}, 0}},
         2, 24, {1, 1, 2}},
        {"a fragment covering later ones replaces them",
         {{{8, 8, true, 1}, -EINPROGRESS}, {{16, 8, true, 2}, -EINPROGRESS}, {{0, 32, false, 3}, 0}},
         3, 32, {3, 3, 3, 3}},
        {"a fragment overlapping the next trims its front",
         {{{16, 16, false, 1}, -EINPROGRESS}, {{0, 24, true, 2}, 0}},
         2, 32, {2, 2, 2, 1}},
        {"a middle fragment inside an earlier one adds nothing",
         {{{0, 24, true, 1}, -EINPROGRESS}, {{8, 8, true, 2}, -EINVAL}, {{24, 8, false, 3}, 0}},
         3, 32, {1, 1, 1, 3}},
    };
    for (const overlap_case &c : cases) {
        struct sk_buff *result = nullptr;
        for (int i = 0; i < c.nsteps; i++) {
            struct sk_buff *got = nullptr;
            int ret = send(c.steps[i].f, &got);
            if (ret != c.steps[i].ret)
                ktest_fail(t, __FILE__, __LINE__, "%s: step %d: %d, wanted %d", c.name, i, ret, c.steps[i].ret);
            if (got)
                result = got;
        }
        if (!result) {
            ktest_fail(t, __FILE__, __LINE__, "%s: no datagram", c.name);
        } else {
            datagram_is(t, result, c.len, c.tags);
            kfree_skb(result);
        }
        KT_EXPECT_EQ(t, ip_frag_nqueues(net()), 0);
        flush_queues();
    }
}

// Conflicting ends: a second last fragment with another end, and data
// past a known end, are refused; the queue carries on.
void conflicting_ends(ktest *t)
{
    frag_env_ready();
    KT_EXPECT_EQ(t, send({.offset = 16, .len = 8, .mf = false, .tag = 1}), -EINPROGRESS);
    KT_EXPECT_EQ(t, send({.offset = 16, .len = 16, .mf = false, .tag = 2}), -EINVAL);
    KT_EXPECT_EQ(t, send({.offset = 8, .len = 24, .mf = true, .tag = 2}), -EINVAL);
    KT_EXPECT_EQ(t, send({.offset = 24, .len = 8, .mf = true, .tag = 2}), -EINVAL);
    struct sk_buff *result = nullptr;
    KT_EXPECT_EQ(t, send({.offset = 0, .len = 16, .mf = true, .tag = 3}, &result), 0);
    if (result) {
        const u8 tags[3] = {3, 3, 1};
        datagram_is(t, result, 24, tags);
        kfree_skb(result);
    }
    // A fragment without data is refused.
    KT_EXPECT_EQ(t, send({.offset = 8, .len = 0, .mf = true, .tag = 1, .id = 2}), -EINVAL);
    flush_queues();
}

// A datagram that would exceed 65535 bytes fails when it completes.
void oversized_datagram(ktest *t)
{
    frag_env_ready();
    u64 fails = stat(IPSTATS_MIB_REASMFAILS);
    constexpr int chunk = 8192;
    for (int i = 0; i < 7; i++)
        KT_EXPECT_EQ(t, send({.offset = i * chunk, .len = chunk, .mf = true, .tag = 1, .id = 3}), -EINPROGRESS);
    // 7 * 8192 + 8176 = 65520 data bytes: 65540 with the header.
    KT_EXPECT_EQ(t, send({.offset = 7 * chunk, .len = 8176, .mf = false, .tag = 1, .id = 3}), -E2BIG);
    KT_EXPECT_EQ(t, stat(IPSTATS_MIB_REASMFAILS), fails + 1);
    KT_EXPECT_EQ(t, ip_frag_nqueues(net()), 0);
    flush_queues();
}

// ECN codepoints combine; DF on a fragment survives with the largest such
// fragment recorded.
void ecn_and_df(ktest *t)
{
    frag_env_ready();
    struct sk_buff *result = nullptr;

    // not-ECT with CE: dropped.
    KT_EXPECT_EQ(t, send({.offset = 0, .len = 8, .mf = true, .tag = 1, .tos = 0, .id = 4}), -EINPROGRESS);
    KT_EXPECT_EQ(t, send({.offset = 8, .len = 8, .mf = false, .tag = 1, .tos = 3, .id = 4}, &result), -EINVAL);

    // ECT(0) with CE: CE.
    KT_EXPECT_EQ(t, send({.offset = 0, .len = 8, .mf = true, .tag = 1, .tos = 2, .id = 5}), -EINPROGRESS);
    KT_EXPECT_EQ(t, send({.offset = 8, .len = 8, .mf = false, .tag = 1, .tos = 3, .id = 5}, &result), 0);
    if (result) {
        KT_EXPECT_EQ(t, ip_hdr(result)->tos & 3, 3);
        KT_EXPECT_EQ(t, ip_hdr(result)->frag_off, 0);
        KT_EXPECT_EQ(t, IPCB(result)->frag_max_size, 0);
        kfree_skb(result);
        result = nullptr;
    }

    // One DF fragment of 20 + 24 bytes.
    KT_EXPECT_EQ(t, send({.offset = 0, .len = 24, .mf = true, .tag = 1, .df = true, .id = 6}), -EINPROGRESS);
    KT_EXPECT_EQ(t, send({.offset = 24, .len = 8, .mf = false, .tag = 1, .id = 6}, &result), 0);
    if (result) {
        KT_EXPECT_EQ(t, ip_hdr(result)->frag_off, htons(IP_DF));
        KT_EXPECT_EQ(t, IPCB(result)->frag_max_size, 44);
        kfree_skb(result);
    }
    flush_queues();
}

// Memory above the high threshold is given back, oldest queues first,
// down to the low threshold; at or below it nothing is evicted.
void eviction_thresholds(ktest *t)
{
    frag_env_ready();
    struct netns_frags *nf = &init_net.ipv4.frags;
    int high = nf->high_thresh, low = nf->low_thresh;
    nf->high_thresh = 1 << 20;
    nf->low_thresh = 1 << 19;

    // Queues of one 4 KB fragment each until the first eviction: none
    // goes while the total is at or below the high threshold.
    u64 fails = stat(IPSTATS_MIB_REASMFAILS);
    int slack = INET_FRAG_MEM_BATCH * (int)num_online_cpus();
    u16 id = 100;
    int mem_before = 0;
    while (stat(IPSTATS_MIB_REASMFAILS) == fails && id < 2000) {
        mem_before = ip_frag_mem(net());
        send({.offset = 0, .len = 4096, .mf = true, .tag = 1, .id = id++});
    }
    int created = id - 100;
    int evicted = (int)(stat(IPSTATS_MIB_REASMFAILS) - fails);
    KT_EXPECT(t, evicted > 0);
    KT_EXPECT(t, mem_before > nf->high_thresh);
    KT_EXPECT(t, ip_frag_mem(net()) <= nf->low_thresh + slack);
    KT_EXPECT_EQ(t, ip_frag_nqueues(net()), created - evicted);
    // The newest queue stayed; the oldest went, so its last fragment
    // starts a new one.
    struct sk_buff *result = nullptr;
    KT_EXPECT_EQ(t, send({.offset = 4096, .len = 8, .mf = false, .tag = 1, .id = (u16)(id - 1)}, &result), 0);
    if (result)
        kfree_skb(result);
    KT_EXPECT_EQ(t, send({.offset = 4096, .len = 8, .mf = false, .tag = 1, .id = 100}), -EINPROGRESS);

    // Below the high threshold nothing goes.
    fails = stat(IPSTATS_MIB_REASMFAILS);
    int before = ip_frag_nqueues(net());
    KT_EXPECT_EQ(t, send({.offset = 0, .len = 8, .mf = true, .tag = 1, .id = 5000}), -EINPROGRESS);
    KT_EXPECT_EQ(t, stat(IPSTATS_MIB_REASMFAILS), fails);
    KT_EXPECT_EQ(t, ip_frag_nqueues(net()), before + 1);

    flush_queues();
    KT_EXPECT_EQ(t, ip_frag_nqueues(net()), 0);
    nf->high_thresh = high;
    nf->low_thresh = low;
}

// A hash chain holding more than 128 queues takes no new one.
void chain_overflow(ktest *t)
{
    frag_env_ready();
    auto bucket = [](u16 id, u8 proto) {
        return jhash_3words((u32)htons(id) << 16 | proto, SRC, DST, ip4_frags.rnd) & (INETFRAGS_HASHSZ - 1);
    };
    unsigned int target = bucket(1, PROTO);
    u16 ids[130];
    u8 protos[130];
    int n = 0;
    for (u32 proto = PROTO; proto > PROTO - 8 && n < 130; proto--)
        for (u32 id = 1; id < 65536 && n < 130; id++)
            if (bucket((u16)id, (u8)proto) == target) {
                ids[n] = (u16)id;
                protos[n++] = (u8)proto;
            }
    if (n < 130) {
        ktest_fail(t, __FILE__, __LINE__, "only %d colliding keys", n);
        return;
    }

    for (int i = 0; i < 129; i++)
        KT_EXPECT_EQ(t, send({.offset = 0, .len = 8, .mf = true, .tag = 1, .id = ids[i], .proto = protos[i]}),
                     -EINPROGRESS);
    KT_EXPECT_EQ(t, ip_frag_nqueues(net()), 129);
    u64 fails = stat(IPSTATS_MIB_REASMFAILS);
    KT_EXPECT_EQ(t, send({.offset = 0, .len = 8, .mf = true, .tag = 1, .id = ids[129], .proto = protos[129]}),
                 -ENOMEM);
    KT_EXPECT_EQ(t, stat(IPSTATS_MIB_REASMFAILS), fails + 1);
    KT_EXPECT_EQ(t, ip_frag_nqueues(net()), 129);
    // Existing queues are still found.
    KT_EXPECT_EQ(t, send({.offset = 8, .len = 8, .mf = false, .tag = 1, .id = ids[128], .proto = protos[128]}), 0);
    flush_queues();
}

// An incomplete queue expires after the namespace's time, counted as a
// timeout, whether or not its first fragment came.
void expiry(ktest *t)
{
    frag_env_ready();
    struct netns_frags *nf = &init_net.ipv4.frags;
    int timeout = nf->timeout;
    nf->timeout = 2;

    u64 timeouts = stat(IPSTATS_MIB_REASMTIMEOUT);
    // Two jiffies are gone in one host stall: the expiry timers, armed on
    // this CPU, wait until both queues are counted.
    local_bh_disable();
    KT_EXPECT_EQ(t, send({.offset = 0, .len = 8, .mf = true, .tag = 1, .id = 7}), -EINPROGRESS);
    KT_EXPECT_EQ(t, send({.offset = 8, .len = 8, .mf = true, .tag = 1, .id = 8}), -EINPROGRESS);
    KT_EXPECT_EQ(t, ip_frag_nqueues(net()), 2);
    local_bh_enable();
    wait_for([&] { return stat(IPSTATS_MIB_REASMTIMEOUT) >= timeouts + 2; });
    KT_EXPECT_EQ(t, stat(IPSTATS_MIB_REASMTIMEOUT), timeouts + 2);
    KT_EXPECT_EQ(t, ip_frag_nqueues(net()), 0);
    KT_EXPECT_EQ(t, ip_frag_mem(net()), 0);

    nf->timeout = timeout;
    flush_queues();
}

// ---- a namespace going away while one of its queues expires

// An engine instance of its own, with an expiry that dawdles before it
// takes the queue lock: the namespace's teardown runs meanwhile on
// another processor.
struct inet_frags dawdle_frags;
struct netns_frags dawdle_nf;
volatile int dawdle_state; // 0 not yet, 1 running, 2 done
volatile bool dawdle_exit_returned;
volatile bool dawdle_late; // the queue outlived the teardown

unsigned int dawdle_hash(const struct inet_frag_queue *) { return 0; }
bool dawdle_match(const struct inet_frag_queue *, const void *) { return true; }
void dawdle_init(struct inet_frag_queue *, const void *) {}

void dawdle_expire(unsigned long arg)
{
    auto *q = reinterpret_cast<struct inet_frag_queue *>(arg);
    dawdle_state = 1;
    mdelay(200);
    spin_lock(&q->lock);
    if (!(q->last_in & INET_FRAG_COMPLETE))
        inet_frag_kill(q, &dawdle_frags);
    spin_unlock(&q->lock);
    // Freeing the queue now would charge a memory counter the teardown
    // has destroyed: leave it, and say so.
    if (dawdle_exit_returned)
        dawdle_late = true;
    else
        inet_frag_put(q, &dawdle_frags);
    dawdle_state = 2;
}

// The namespace's teardown waits for an expiry already running: the
// last reference the timer holds frees the queue against the
// namespace's memory counter.
void teardown_waits_for_expiry(ktest *t)
{
    if (num_online_cpus() < 2)
        return; // the expiry would hold up the teardown's own processor
    dawdle_frags.secret_interval = 600 * HZ;
    dawdle_frags.hashfn = dawdle_hash;
    dawdle_frags.match = dawdle_match;
    dawdle_frags.constructor = dawdle_init;
    dawdle_frags.destructor = nullptr;
    dawdle_frags.skb_free = nullptr;
    dawdle_frags.qsize = sizeof(struct inet_frag_queue);
    dawdle_frags.frag_expire = dawdle_expire;
    inet_frags_init(&dawdle_frags);
    dawdle_nf.timeout = 30 * HZ;
    dawdle_nf.high_thresh = 1 << 20;
    dawdle_nf.low_thresh = 1 << 19;
    KT_EXPECT_EQ(t, inet_frags_init_net(&dawdle_nf), 0);
    dawdle_state = 0;
    dawdle_exit_returned = false;
    dawdle_late = false;

    local_bh_disable();
    read_lock(&dawdle_frags.lock);
    struct inet_frag_queue *q = inet_frag_find(&dawdle_nf, &dawdle_frags, nullptr, 0);
    int other = (raw_smp_processor_id() + 1) % (int)num_online_cpus();
    if (!IS_ERR_OR_NULL(q) && del_timer(&q->timer)) {
        // Still pending: its reference goes with it to the other CPU.
        q->timer.expires = jiffies + HZ / 10;
        add_timer_on(&q->timer, other);
    }
    local_bh_enable();
    KT_EXPECT(t, !IS_ERR_OR_NULL(q));
    if (IS_ERR_OR_NULL(q))
        return;
    inet_frag_put(q, &dawdle_frags);

    wait_for([&] { return dawdle_state != 0; });
    KT_EXPECT(t, dawdle_state != 0);
    // Only while the expiry is under way does the teardown race it; a
    // busy host may have let it finish first.
    bool raced = dawdle_state == 1;
    inet_frags_exit_net(&dawdle_nf, &dawdle_frags);
    dawdle_exit_returned = true;
    wait_for([&] { return dawdle_state == 2; });
    KT_EXPECT_EQ(t, dawdle_state, 2);
    if (raced)
        KT_EXPECT(t, !dawdle_late);
    inet_frags_fini(&dawdle_frags);
}

// ---- fragmentation through a test route

int mtu_of_route;
unsigned int test_mtu(const struct dst_entry *) { return (unsigned int)mtu_of_route; }
struct dst_ops frag_ops;

struct sk_buff *sent[16];
int nsent;
int fail_at; // output call (1-based) that fails, 0: none

int collect(struct sk_buff *skb)
{
    if (fail_at && nsent + 1 == fail_at) {
        kfree_skb(skb);
        nsent++;
        return -ENOBUFS;
    }
    if (nsent < 16)
        sent[nsent] = skb;
    else
        kfree_skb(skb);
    nsent++;
    return 0;
}

void release_sent()
{
    for (int i = 0; i < nsent && i < 16; i++)
        if (sent[i] && !(fail_at && i + 1 == fail_at))
            kfree_skb(sent[i]);
    nsent = 0;
    fail_at = 0;
    memset(sent, 0, sizeof(sent));
}

struct sk_buff *routed_datagram(int data_len, int offset, bool mf, bool df, struct dst_entry *dst)
{
    struct sk_buff *skb = make_frag({.offset = offset, .len = data_len, .mf = mf, .tag = 9, .df = df, .id = 42});
    if (skb)
        skb_dst_set(skb, dst_clone(dst));
    return skb;
}

int collect_out(struct sock *, struct sk_buff *skb) { return collect(skb); }

// A route through the loopback device whose MTU is `mtu_of_route` and
// whose output collects what it is given.
struct rtable *test_route()
{
    if (!frag_ops.kmem_cachep) {
        frag_ops.family = 0x7e;
        frag_ops.mtu = test_mtu;
        frag_ops.cow_metrics = dst_cow_metrics_generic;
        frag_ops.kmem_cachep = kmem_cache_create("ipfrag_test_dst", sizeof(struct rtable), 0, 0, nullptr);
        dst_entries_init(&frag_ops);
    }
    auto *rt = static_cast<struct rtable *>(
        dst_alloc(&frag_ops, init_net.loopback_dev, 1, DST_OBSOLETE_NONE, DST_NOCOUNT));
    if (rt) {
        memset(reinterpret_cast<u8 *>(rt) + sizeof(rt->dst), 0, sizeof(*rt) - sizeof(rt->dst));
        INIT_LIST_HEAD(&rt->rt_uncached);
        rt->rt_type = RTN_UNICAST;
        rt->dst.output = collect_out;
    }
    return rt;
}

void fragmentation(ktest *t)
{
    frag_env_ready();
    mtu_of_route = 1500;
    struct rtable *rt = test_route();
    struct dst_entry *dst = rt ? &rt->dst : nullptr;
    if (!dst) {
        ktest_fail(t, __FILE__, __LINE__, "no test route");
        return;
    }

    struct frag_case {
        const char *name;
        int data_len, offset;
        bool mf;
        int nfrags;
        int lens[4];
        int offs[4]; // 8-byte units
        bool mfs[4];
    };
    const frag_case cases[] = {
        {"4000-byte datagram", 3980, 0, false, 3, {1480, 1480, 1020}, {0, 185, 370}, {true, true, false}},
        {"fragment at 1000 refragmented", 3000, 1000, true, 3, {1480, 1480, 40}, {125, 310, 495}, {true, true, true}},
        {"fits in one fragment", 1480, 0, false, 1, {1480}, {0}, {false}},
    };
    for (const frag_case &c : cases) {
        release_sent();
        u64 oks = stat(IPSTATS_MIB_FRAGOKS), creates = stat(IPSTATS_MIB_FRAGCREATES);
        int ret = ip_fragment(routed_datagram(c.data_len, c.offset, c.mf, false, dst), collect);
        if (ret != 0 || nsent != c.nfrags) {
            ktest_fail(t, __FILE__, __LINE__, "%s: %d, %d fragments", c.name, ret, nsent);
            continue;
        }
        int data_off = c.offset;
        for (int i = 0; i < c.nfrags; i++) {
            const struct iphdr *iph = ip_hdr(sent[i]);
            u16 fo = ntohs(iph->frag_off);
            if (sent[i]->len != 20u + (unsigned int)c.lens[i] || ntohs(iph->tot_len) != 20 + c.lens[i] ||
                (fo & IP_OFFSET) != c.offs[i] || !!(fo & IP_MF) != c.mfs[i] || ntohs(iph->id) != 42 ||
                ip_fast_csum(reinterpret_cast<const u8 *>(iph), 5) != 0)
                ktest_fail(t, __FILE__, __LINE__, "%s: fragment %d: len %u off %u mf %d", c.name, i, sent[i]->len,
                           fo & IP_OFFSET, !!(fo & IP_MF));
            u8 first, last;
            skb_copy_bits(sent[i], 20, &first, 1);
            skb_copy_bits(sent[i], 20 + c.lens[i] - 1, &last, 1);
            KT_EXPECT_EQ(t, first, data_byte(data_off, 9));
            KT_EXPECT_EQ(t, last, data_byte(data_off + c.lens[i] - 1, 9));
            data_off += c.lens[i];
        }
        KT_EXPECT_EQ(t, stat(IPSTATS_MIB_FRAGOKS), oks + 1);
        KT_EXPECT_EQ(t, stat(IPSTATS_MIB_FRAGCREATES), creates + (u64)c.nfrags);
    }
    release_sent();

    // DF above the MTU: never sent.
    u64 fails = stat(IPSTATS_MIB_FRAGFAILS);
    KT_EXPECT_EQ(t, ip_fragment(routed_datagram(2000, 0, false, true, dst), collect), -EMSGSIZE);
    KT_EXPECT_EQ(t, nsent, 0);
    KT_EXPECT_EQ(t, stat(IPSTATS_MIB_FRAGFAILS), fails + 1);

    // A reassembled datagram whose DF fragments were larger than the MTU.
    struct sk_buff *skb = routed_datagram(2000, 0, false, false, dst);
    IPCB(skb)->frag_max_size = 1600;
    KT_EXPECT_EQ(t, ip_fragment(skb, collect), -EMSGSIZE);
    KT_EXPECT_EQ(t, nsent, 0);
    KT_EXPECT_EQ(t, stat(IPSTATS_MIB_FRAGFAILS), fails + 2);

    // The output fails on the second fragment: the rest is dropped, one
    // failure counted.
    fail_at = 2;
    KT_EXPECT_EQ(t, ip_fragment(routed_datagram(3980, 0, false, false, dst), collect), -ENOBUFS);
    KT_EXPECT_EQ(t, nsent, 2);
    KT_EXPECT_EQ(t, stat(IPSTATS_MIB_FRAGFAILS), fails + 3);
    release_sent();

    // An MTU leaving no room for 8 data bytes is refused, not looped on.
    mtu_of_route = 24;
    KT_EXPECT_EQ(t, ip_fragment(routed_datagram(100, 0, false, false, dst), collect), -EMSGSIZE);
    KT_EXPECT_EQ(t, nsent, 0);
    release_sent();

    dst_release(dst);
    dst_free(dst);
}

// Forwarding through a test route: TTL, fragmentation needed, priority.
void forwarding(ktest *t)
{
    frag_env_ready();
    mtu_of_route = 1400;
    struct rtable *rt = test_route();
    if (!rt) {
        ktest_fail(t, __FILE__, __LINE__, "no test route");
        return;
    }
    // Forwarding follows the route's MTU.
    int use_pmtu = init_net.ipv4.sysctl_ip_fwd_use_pmtu;
    init_net.ipv4.sysctl_ip_fwd_use_pmtu = 1;
    auto packet = [&](int len, u8 ttl, bool df, u8 tos) {
        struct sk_buff *skb = make_frag({.offset = 0, .len = len, .mf = false, .tag = 5, .df = df, .tos = tos});
        struct iphdr *iph = ip_hdr(skb);
        iph->ttl = ttl;
        ip_send_check(iph);
        skb->pkt_type = PACKET_HOST;
        skb_dst_set(skb, dst_clone(&rt->dst));
        return skb;
    };
    release_sent();

    // TTL 1: time exceeded, a header error, nothing sent.
    u64 hdrerr = stat(IPSTATS_MIB_INHDRERRORS);
    local_bh_disable();
    KT_EXPECT_EQ(t, ip_forward(packet(100, 1, false, 0)), RX_RESULT_DROP);
    local_bh_enable();
    KT_EXPECT_EQ(t, stat(IPSTATS_MIB_INHDRERRORS), hdrerr + 1);
    KT_EXPECT_EQ(t, nsent, 0);

    // TTL 2 leaves with 1 and a header that still verifies; TOS 0x10 is
    // interactive.
    u64 fwd = stat(IPSTATS_MIB_OUTFORWDATAGRAMS);
    local_bh_disable();
    KT_EXPECT_EQ(t, ip_forward(packet(100, 2, false, 0x10)), 0);
    local_bh_enable();
    KT_EXPECT_EQ(t, nsent, 1);
    if (nsent == 1) {
        KT_EXPECT_EQ(t, ip_hdr(sent[0])->ttl, 1);
        KT_EXPECT_EQ(t, ip_fast_csum(skb_network_header(sent[0]), 5), 0);
        KT_EXPECT_EQ(t, sent[0]->priority, 6u);
        KT_EXPECT(t, IPCB(sent[0])->flags & IPSKB_FORWARDED);
    }
    KT_EXPECT_EQ(t, stat(IPSTATS_MIB_OUTFORWDATAGRAMS), fwd + 1);
    release_sent();

    // 1500 bytes with DF towards MTU 1400: fragmentation needed; without
    // DF it goes on to the route's output (ip_output fragments there).
    u64 fails = stat(IPSTATS_MIB_FRAGFAILS);
    local_bh_disable();
    KT_EXPECT_EQ(t, ip_forward(packet(1480, 64, true, 0)), RX_RESULT_DROP);
    local_bh_enable();
    KT_EXPECT_EQ(t, stat(IPSTATS_MIB_FRAGFAILS), fails + 1);
    KT_EXPECT_EQ(t, nsent, 0);
    local_bh_disable();
    KT_EXPECT_EQ(t, ip_forward(packet(1480, 64, false, 0)), 0);
    local_bh_enable();
    KT_EXPECT_EQ(t, nsent, 1);
    release_sent();

    // Only packets for this host's link address are routed on.
    struct sk_buff *other = packet(100, 64, false, 0);
    other->pkt_type = PACKET_OTHERHOST;
    local_bh_disable();
    KT_EXPECT_EQ(t, ip_forward(other), RX_RESULT_DROP);
    local_bh_enable();
    KT_EXPECT_EQ(t, nsent, 0);

    init_net.ipv4.sysctl_ip_fwd_use_pmtu = use_pmtu;
    dst_release(&rt->dst);
    dst_free(&rt->dst);
}

// ---- segmentation through a test transport

constexpr int GSO_SEG = 24;  // transport bytes per segment
constexpr int GSO_MAC = 14;    // link header before the IPv4 header

// The transport's part: cut the payload after the IPv4 header into
// segments, each a copy of the link and IPv4 headers plus its bytes.
struct sk_buff *test_gso_segment(struct sk_buff *skb, netdev_features_t)
{
    int hdrs = GSO_MAC + 20;
    int payload = (int)skb->len; // data sit at the transport header
    struct sk_buff *first = nullptr, **tail = &first;
    for (int off = 0; off < payload; off += GSO_SEG) {
        int len = payload - off < GSO_SEG ? payload - off : GSO_SEG;
        struct sk_buff *s = alloc_skb((unsigned int)(hdrs + len + 32), GFP_KERNEL_CTX);
        if (!s)
            break;
        skb_reserve(s, 32);
        u8 *p = skb_put(s, (unsigned int)(hdrs + len));
        skb_reset_mac_header(s);
        memcpy(p, skb_mac_header(skb), (size_t)hdrs);
        skb_copy_bits(skb, off, p + hdrs, len);
        *tail = s;
        tail = &s->next;
    }
    return first;
}

const struct net_offload test_offload = {
    .callbacks = {.gso_segment = test_gso_segment, .gso_send_check = nullptr, .gro_receive = nullptr, .gro_complete = nullptr},
    .flags = 0,
};

struct sk_buff *gso_buffer(u8 proto, u16 id, int payload, unsigned int gso_type)
{
    struct sk_buff *skb = alloc_skb((unsigned int)(GSO_MAC + 20 + payload + 32), GFP_KERNEL_CTX);
    skb_reserve(skb, 32);
    u8 *p = skb_put(skb, (unsigned int)(GSO_MAC + 20 + payload));
    memset(p, 0, GSO_MAC);
    skb_reset_mac_header(skb);
    skb_pull(skb, GSO_MAC);
    put_iphdr(p + GSO_MAC,
              {.tot_len = 20u + (unsigned int)payload, .id = id, .protocol = proto, .saddr = SRC, .daddr = DST});
    for (int i = 0; i < payload; i++)
        p[GSO_MAC + 20 + i] = (u8)i;
    skb_shinfo(skb)->gso_type = (u16)gso_type;
    skb_shinfo(skb)->gso_size = GSO_SEG;
    skb->dev = init_net.loopback_dev;
    memset(skb->cb, 0, sizeof(skb->cb));
    return skb;
}

void segmentation(ktest *t)
{
    frag_env_ready();
    // The test's transport takes UDP's slot (lent back at the end) and a
    // free one for the duration.
    const struct net_offload *udp_saved = inet_offloads[IPPROTO_UDP];
    if (udp_saved)
        inet_del_offload(udp_saved, IPPROTO_UDP);
    if (inet_add_offload(&test_offload, IPPROTO_UDP) || inet_add_offload(&test_offload, PROTO)) {
        inet_del_offload(&test_offload, IPPROTO_UDP);
        if (udp_saved)
            inet_add_offload(udp_saved, IPPROTO_UDP);
        ktest_fail(t, __FILE__, __LINE__, "offload slots taken");
        return;
    }

    struct gso_case {
        const char *name;
        u8 proto;
        u16 ids[3];
        int offs[3]; // 8-byte units
        bool mfs[3];
    };
    const gso_case cases[] = {
        {"UDP is cut into fragments of one datagram", IPPROTO_UDP, {100, 100, 100}, {0, 3, 6}, {true, true, false}},
        {"other transports get consecutive identifications", PROTO, {100, 101, 102}, {0, 0, 0}, {false, false, false}},
    };
    for (const gso_case &c : cases) {
        struct sk_buff *skb = gso_buffer(c.proto, 100, 3 * GSO_SEG, c.proto == IPPROTO_UDP ? SKB_GSO_UDP : SKB_GSO_TCPV4);
        struct sk_buff *segs = inet_gso_segment(skb, 0);
        if (IS_ERR_OR_NULL(segs)) {
            ktest_fail(t, __FILE__, __LINE__, "%s: %ld", c.name, PTR_ERR(segs));
            kfree_skb(skb);
            continue;
        }
        int n = 0;
        for (struct sk_buff *s = segs; s; s = s->next, n++) {
            if (n >= 3)
                continue;
            const struct iphdr *iph = ip_hdr(s);
            u16 fo = ntohs(iph->frag_off);
            if (ntohs(iph->id) != c.ids[n] || (fo & IP_OFFSET) != c.offs[n] || !!(fo & IP_MF) != c.mfs[n] ||
                ntohs(iph->tot_len) != 20 + GSO_SEG || ip_fast_csum(reinterpret_cast<const u8 *>(iph), 5) != 0)
                ktest_fail(t, __FILE__, __LINE__, "%s: segment %d: id %u off %u mf %d len %u", c.name, n,
                           ntohs(iph->id), fo & IP_OFFSET, !!(fo & IP_MF), ntohs(iph->tot_len));
        }
        KT_EXPECT_EQ(t, n, 3);
        kfree_skb_list(segs);
        kfree_skb(skb);
    }

    // An unknown segmentation type is refused before any header is read.
    struct sk_buff *skb = gso_buffer(PROTO, 1, 48, SKB_GSO_TCPV4 | SKB_GSO_FCOE);
    KT_EXPECT_EQ(t, PTR_ERR(inet_gso_segment(skb, 0)), -EINVAL);
    KT_EXPECT_EQ(t, skb->data, skb_mac_header(skb) + GSO_MAC);
    kfree_skb(skb);

    inet_del_offload(&test_offload, IPPROTO_UDP);
    inet_del_offload(&test_offload, PROTO);
    if (udp_saved)
        inet_add_offload(udp_saved, IPPROTO_UDP);
    synchronize_net();
}

} // namespace

KTEST_SUITE(ipfrag, KTEST_CASE(reverse_order), KTEST_CASE(overlap_table), KTEST_CASE(conflicting_ends),
            KTEST_CASE(oversized_datagram), KTEST_CASE(ecn_and_df), KTEST_CASE(eviction_thresholds),
            KTEST_CASE(chain_overflow), KTEST_CASE(expiry), KTEST_CASE(teardown_waits_for_expiry), KTEST_CASE(fragmentation),
            KTEST_CASE(forwarding), KTEST_CASE(segmentation));

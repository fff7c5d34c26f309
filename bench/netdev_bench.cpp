// The network device path, run in the kernel by "ktest=bench_netdev" (part
// of `make bench`, under -icount shift=0): a 64-byte frame sent with
// dev_queue_xmit on lo until its packet_type has it, against the floor of
// the same run, a 64-byte socket buffer's alloc_skb + kfree_skb (the frame
// path allocates and frees one buffer per frame and may cost at most four
// times that).  The receive soft interrupt runs inline in the sender's
// bottom-half enable, so one call is the whole round.
#include "bench_profile.h"

#include <tovix/etherdevice.h>
#include <tovix/ktest.h>
#include <tovix/net_namespace.h>
#include <tovix/printk.h>
#include <tovix/rtnetlink.h>
#include <tovix/skbuff.h>
#include <tovix/string.h>
#include <tovix/x86/processor.h>

namespace {

constexpr unsigned int ROUNDS = 4096;
constexpr u16 BENCH_TYPE = 0x88B5;

template <typename Op> unsigned long per_op(Op op, const char *key)
{
    for (unsigned int i = 0; i < 64; i++)
        op();
    bool profiled = bench_profiling(key);
    if (profiled) {
        pr_info("bench-profile: %s %u operations\n", key, ROUNDS);
        bench_profile_begin();
    }
    u64 start = rdtsc();
    for (unsigned int i = 0; i < ROUNDS; i++)
        op();
    u64 ticks = rdtsc() - start;
    if (profiled)
        bench_profile_end();
    return (unsigned long)ticks / ROUNDS;
}

void report(const char *what, const char *key, unsigned long ticks, unsigned long floor)
{
    unsigned long hundredths = floor ? ticks * 100 / floor : 0;
    pr_info("bench: %-32s %6lu per op, floor %lu, ratio %lu.%02lu\n", what, ticks, floor, hundredths / 100,
            hundredths % 100);
    pr_info("bench-data: %s %lu %lu\n", key, ticks, floor);
}

unsigned int received;

int bench_rcv(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *)
{
    received++;
    kfree_skb(skb);
    return RX_RESULT_SUCCESS;
}

struct sk_buff *frame(struct net_device *lo)
{
    struct sk_buff *skb = alloc_skb(64 + NET_SKB_PAD, GFP_ATOMIC_CTX);
    if (!skb)
        return nullptr;
    skb_reserve(skb, NET_SKB_PAD);
    struct ethhdr *eth = (struct ethhdr *)skb_put(skb, 64);
    memset(eth, 0, 64);
    eth->h_proto = __builtin_bswap16(BENCH_TYPE);
    skb->dev = lo;
    return skb;
}

void lo_xmit_to_packet_type(ktest *t)
{
    struct net_device *lo = init_net.loopback_dev;
    rtnl_lock();
    bool was_up = lo->flags & IFF_UP;
    dev_open(lo);
    rtnl_unlock();
    static struct packet_type pt;
    pt.type = __builtin_bswap16(BENCH_TYPE);
    pt.func = bench_rcv;
    dev_add_pack(&pt);

    bool failed = false;
    unsigned long floor = per_op([&] {
        struct sk_buff *skb = alloc_skb(64 + NET_SKB_PAD, GFP_ATOMIC_CTX);
        if (!skb)
            failed = true;
        kfree_skb(skb);
    }, "skb64_alloc_free");
    received = 0;
    unsigned long ticks = per_op([&] {
        struct sk_buff *skb = frame(lo);
        if (!skb) {
            failed = true;
            return;
        }
        dev_queue_xmit(skb);
    }, "netdev_lo_xmit");
    KT_EXPECT(t, !failed);
    KT_EXPECT_EQ(t, received, ROUNDS + 64);
    report("64-byte frame, lo to packet_type", "netdev_lo_xmit", ticks, floor);

    dev_remove_pack(&pt);
    if (!was_up) {
        rtnl_lock();
        dev_close(lo);
        rtnl_unlock();
    }
}

} // namespace

KTEST_SUITE(bench_netdev, KTEST_CASE(lo_xmit_to_packet_type));

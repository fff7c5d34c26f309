// The network device path, run in the kernel by "ktest=bench_netdev" (part
// of `make bench`, under -icount shift=0): a 64-byte frame sent with
// dev_queue_xmit on lo until its packet_type has it, against the floor of
// the same run, a 64-byte socket buffer's alloc_skb + kfree_skb (the frame
// path allocates and frees one buffer per frame and may cost at most four
// times that).  The receive soft interrupt runs inline in the sender's
// bottom-half enable, so one call is the whole round.
#include "kernel_bench.h"

#include <tovix/etherdevice.h>
#include <tovix/ktest.h>
#include <tovix/net_namespace.h>
#include <tovix/printk.h>
#include <tovix/rtnetlink.h>
#include <tovix/skbuff.h>
#include <tovix/string.h>
#include <tovix/x86/processor.h>

namespace {

using bench::per_op;
using bench::report;
using bench::ROUNDS;
constexpr u16 BENCH_TYPE = 0x88B5;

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

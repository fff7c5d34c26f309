// A test Ethernet device (test image only): "eth%d" named, no queue
// (tx_queue_len 0, so it transmits without a discipline), NAPI receive.
// Frames injected with testeth_inject wait in the driver's ring until its
// NAPI poll hands them to the stack; transmitted frames are counted and
// freed, or kept on `txq` while `capture` is set (for tests that read
// what the stack sent).
#pragma once

#include <tovix/netdevice.h>
#include <tovix/skbuff.h>

struct testeth_priv {
    struct napi_struct napi;
    struct sk_buff_head ring; // frames "received" by the hardware
    unsigned int polls;        // poll calls
    unsigned int last_quota;
    unsigned int tx_packets;
    bool use_gro;
    bool capture;              // keep transmitted frames on txq
    struct sk_buff_head txq;   // transmitted frames, oldest first
    atomic_t rx_done;          // frames handed to the stack, all told
};

// Allocated and registered (RTNL taken inside); none on failure.  The
// device's own IPv6 record is off (disable_ipv6): up, it would take a
// link-local address, check it, solicit routers and report its listener
// groups, frames and references that every suite's counts would meet.
struct net_device *testeth_create(void);
// The same in namespace `net`, under `name` (a template or a name) and,
// when `ifindex` is not 0, with that index.
struct net_device *testeth_create_in(struct net *net, const char *name, int ifindex);
// A device of the IPv6 suites: its IPv6 record stays on, so it configures
// itself as any Ethernet device does.
struct net_device *testeth_create6(void);
// Turns a registered device's own IPv6 record off, as testeth_create does:
// for the suites' own kinds of test device, before they come up.
void testeth_ipv6_off(struct net_device *dev);
// Unregisters and frees.
void testeth_destroy(struct net_device *dev);
// Queues `n` 64-byte frames of EtherType `type` (host order) on the ring
// and schedules the NAPI context, all with bottom halves held off.
void testeth_inject(struct net_device *dev, unsigned int n, u16 type);
// Queues one prepared frame (Ethernet header first, `skb->dev` set) on the
// ring and schedules the NAPI context; the frame belongs to the driver.
// `rx_done` rises once the stack has returned from it (without GRO,
// which may hold it longer).
void testeth_inject_skb(struct net_device *dev, struct sk_buff *skb);
// Starts (or stops, purging what was kept) the capture of transmitted
// frames.
void testeth_capture(struct net_device *dev, bool on);
// The oldest captured frame, or none; the caller frees it.
struct sk_buff *testeth_sent(struct net_device *dev);
// A 64-byte Ethernet frame of `type` for `dev` (its address as source).
struct sk_buff *testeth_frame(struct net_device *dev, u16 type, unsigned int len);

static inline struct testeth_priv *testeth_priv_of(struct net_device *dev)
{
    return static_cast<struct testeth_priv *>(netdev_priv(dev));
}

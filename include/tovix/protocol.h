// How transport protocols attach to IPv4: one handler record per protocol
// number in `inet_protos`, one offload record in `inet_offloads`.  Both
// tables are global (every namespace shares them), read under RCU by the
// receive and offload paths, and written only by compare-and-swap from or
// to empty, so a slot is never overwritten while taken.
#pragma once

#include <tovix/netdevice.h>
#include <tovix/skbuff.h>
#include <tovix/types.h>

constexpr int MAX_INET_PROTOS = 256;

struct net_protocol {
    // Finds the packet's socket and route before routing; may be none.
    void (*early_demux)(struct sk_buff *skb);
    // Receives the packet with `data` at the transport header.  A negative
    // result -n asks for delivery again as protocol n.
    int (*handler)(struct sk_buff *skb);
    // Errors ICMP reports about packets of this protocol.
    void (*err_handler)(struct sk_buff *skb, u32 info);
    unsigned int no_policy : 1, netns_ok : 1, icmp_strict_tag_validation : 1;
};

struct net_offload {
    struct offload_callbacks callbacks;
    unsigned int flags;
};
// `net_offload.flags`: the IPv6 side's bit, kept for layout.
constexpr unsigned int INET6_PROTO_NOPOLICY = 0x1;

// One slot of a protocol table changed from `from` to `to` only if it
// still holds `from`; whether it did.  Both families' tables use it.
template <typename T> static inline bool proto_slot_swap(T **slot, T *from, T *to)
{
    T *expected = from;
    return __atomic_compare_exchange_n(slot, &expected, to, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

extern "C" {

extern struct net_protocol *inet_protos[MAX_INET_PROTOS];        // under RCU
extern const struct net_offload *inet_offloads[MAX_INET_PROTOS]; // under RCU

// 0, -1 when the slot is taken, -EINVAL (and a message) for a record
// that is not namespace aware.
int inet_add_protocol(const struct net_protocol *prot, unsigned char protocol);
// 0 when `prot` was installed, -1 otherwise; waits for readers either way.
int inet_del_protocol(const struct net_protocol *prot, unsigned char protocol);
int inet_add_offload(const struct net_offload *prot, unsigned char protocol);
int inet_del_offload(const struct net_offload *prot, unsigned char protocol);

} // extern "C"

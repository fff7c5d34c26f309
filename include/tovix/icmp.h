// ICMP for IPv4 inside the kernel: the protocol handler, the sender of
// error messages every other part of IPv4 calls, the error conversion
// table the transports share, and the per-namespace control sockets.
//
// icmp_send may be called from any context where the packet it is about
// still carries its route (softirq included); it never sleeps and never
// fails visibly: a message it cannot or must not send is dropped.
#pragma once

#include <tovix/skbuff.h>
#include <tovix/types.h>
#include <uapi/tovix/icmp.h>

struct net;
struct sock;

// One row of the destination-unreachable conversion: the errno a socket
// sees and whether the error ends a connection.
struct icmp_err {
    int errno;
    unsigned int fatal : 1;
};

extern "C" {

// Destination-unreachable codes 0-15 to errno and hardness.
extern const struct icmp_err icmp_err_convert[];

// Protocol 1's handler: always consumes the packet and returns 0.
int icmp_rcv(struct sk_buff *skb);
// Errors about ICMP packets this host sent.
void icmp_err(struct sk_buff *skb, u32 info);
// Sends an ICMP message of `type`/`code` about `skb_in`; `info` is the
// 32-bit field in network order (the MTU for fragmentation needed).
void icmp_send(struct sk_buff *skb_in, int type, int code, __be32 info);
// Counts one ICMP message of `type` sent from a socket of `net`.
void icmp_out_count(struct net *net, unsigned char type);
// Per-namespace control sockets and settings; registered by icmp_init.
int icmp_init(void);

} // extern "C"

static inline struct icmphdr *icmp_hdr(const struct sk_buff *skb)
{
    return (struct icmphdr *)skb_transport_header(skb);
}

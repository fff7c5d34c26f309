// Packet-hook framework numbers shared with user space: the verdicts a
// hook or a queue reader gives, the protocol families the hook lists are
// kept for, and the IPv4/IPv6 hook points.
#pragma once

// Verdict codes (the low 8 bits of a verdict).
#define ZK_DROP 0
#define ZK_ACCEPT 1
#define ZK_STOLEN 2
#define ZK_QUEUE 3
#define ZK_REPEAT 4
#define ZK_STOP 5
#define ZK_MAX_VERDICT ZK_STOP

// ZK_QUEUE: bits 16-31 name the queue; bit 15 lets the packet go on when
// no queue handler is installed.  ZK_DROP: bits 16-31 may carry a
// positive error number for the caller.
#define ZK_VERDICT_MASK 0x000000ffU
#define ZK_VERDICT_QMASK 0xffff0000U
#define ZK_VERDICT_QBITS 16
#define ZK_VERDICT_FLAG_QUEUE_BYPASS 0x00008000U
#define ZK_QUEUE_NR(x) ((((x) << ZK_VERDICT_QBITS) & ZK_VERDICT_QMASK) | ZK_QUEUE)
#define ZK_DROP_ERR(x) (((unsigned int)(x) << ZK_VERDICT_QBITS) | ZK_DROP)

// Protocol families of the hook lists.
enum {
    ZKPROTO_UNSPEC = 0,
    ZKPROTO_INET = 1,
    ZKPROTO_IPV4 = 2,
    ZKPROTO_ARP = 3,
    ZKPROTO_BRIDGE = 7,
    ZKPROTO_IPV6 = 10,
    ZKPROTO_DECNET = 12,
    ZKPROTO_NUMPROTO,
};

// Hook points of IPv4 and IPv6.
enum zk_inet_hooks {
    ZK_INET_PRE_ROUTING = 0,
    ZK_INET_LOCAL_IN = 1,
    ZK_INET_FORWARD = 2,
    ZK_INET_LOCAL_OUT = 3,
    ZK_INET_POST_ROUTING = 4,
    ZK_INET_NUMHOOKS
};

// Hook points of ARP: receipt and transmission.
#define ZK_ARP_IN 0
#define ZK_ARP_OUT 1

// Hook points per family at most.
#define ZK_MAX_HOOKS 8

// The text every security module's audit record shares: the acting
// process and the object concerned (a file, socket or packet, capability,
// IPC object, task, key or module name).  A module fills a
// common_audit_data, then common_tsm_audit writes one record (type 1400)
// with the module's own words from its two callbacks around the common
// part.  ipv4_skb_to_auditdata and ipv6_skb_to_auditdata fill the network
// part from a received packet.
//
// Everything here may run in any context, with spinlocks held and from
// packet receive: the record is allocated atomically.  The task, socket
// and dentry references are the caller's; nothing here takes one that
// outlives the call.
#pragma once

#include <tovix/byteorder.h>
#include <tovix/fs_struct.h>
#include <tovix/types.h>
#include <uapi/tovix/in6.h>

struct audit_buffer;
struct dentry;
struct inode;
struct ostrand_audit_data;
struct setovix_audit_data;
struct sk_buff;
struct sock;
struct task_struct;

// The kinds of object a record describes (common_audit_data.type).
enum : char {
    TSM_AUDIT_DATA_PATH = 1,
    TSM_AUDIT_DATA_NET = 2,
    TSM_AUDIT_DATA_CAP = 3,
    TSM_AUDIT_DATA_IPC = 4,
    TSM_AUDIT_DATA_TASK = 5,
    TSM_AUDIT_DATA_KEY = 6,
    TSM_AUDIT_DATA_NONE = 7,
    TSM_AUDIT_DATA_KMOD = 8,
    TSM_AUDIT_DATA_INODE = 9,
    TSM_AUDIT_DATA_DENTRY = 10,
};

// The network part: the socket concerned and the addresses and ports of
// the packet (family says which of v4 and v6 holds them; 0: none).
struct tsm_network_audit {
    int netif; // interface index of the packet; 0 none
    struct sock *sk;
    u16 family;
    __be16 dport;
    __be16 sport;
    union {
        struct {
            __be32 daddr;
            __be32 saddr;
        } v4;
        struct {
            struct in6_addr daddr;
            struct in6_addr saddr;
        } v6;
    } fam;
};

struct common_audit_data {
    char type;
    union {
        struct path path;
        struct dentry *dentry;
        struct inode *inode;
        struct tsm_network_audit *net;
        int cap;
        int ipc_id;
        struct task_struct *tsk;
        struct {
            int key;
            char *key_desc; // may be null
        } key_struct;
        char *kmod_name;
    } u;
    // The module's own details; never read here.
    union {
        struct setovix_audit_data *setovix_audit_data;
        struct ostrand_audit_data *ostrand_audit_data;
    };
};

extern "C" {

// Writes one record of `a` (none for a null `a`, or when no record can be
// had); either callback may be null.
void common_tsm_audit(struct common_audit_data *a, void (*pre_audit)(struct audit_buffer *, void *),
                      void (*post_audit)(struct audit_buffer *, void *));

// The addresses, and the ports of TCP, UDP, DCCP and SCTP, of the packet
// whose network header `skb` has into ad->u.net (which the caller
// points at its own record); the protocol into *proto when given.  0, or
// -EINVAL for a packet too short for its header and for another upper
// protocol (whose addresses are still filled).
int ipv4_skb_to_auditdata(struct sk_buff *skb, struct common_audit_data *ad, u8 *proto);
int ipv6_skb_to_auditdata(struct sk_buff *skb, struct common_audit_data *ad, u8 *proto);

} // extern "C"

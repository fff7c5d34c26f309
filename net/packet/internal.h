// What the files of the packet family share: hook registration (bind
// state), the receive hooks, fanout groups, memberships and the rings.
// Each function states the lock its caller holds.
#pragma once

#include <tovix/af_packet.h>

struct vm_area_struct;
struct file;
struct msghdr;
struct poll_table_struct;

// A ring request of any version, as the option copies it.
union tpacket_req_u {
    struct tpacket_req req;
    struct tpacket_req3 req3;
};

extern "C" {

// ---- af_packet.cpp
// Attach and detach the socket's hook (or its fanout membership); the
// caller holds bind_lock.  With `sync` the detach drops bind_lock around
// a grace period so that no receiver still runs the old hook.
void register_prot_hook(struct sock *sk);
void __unregister_prot_hook(struct sock *sk, bool sync);
// The receive hook without a ring.
int packet_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev);
// The bytes of `skb` the socket's filter keeps (`res` without a filter).
unsigned int run_filter(const struct sk_buff *skb, const struct sock *sk, unsigned int res);
// A device reference for a send: the bound device, or none.
struct net_device *packet_cached_dev_get(struct packet_sock *po);
// Sets the transmit queue a frame of ours goes out on.
void packet_pick_tx_queue(struct net_device *dev, struct sk_buff *skb);

// ---- fanout.cpp
int fanout_add(struct sock *sk, u16 id, u16 type_flags);
void fanout_release(struct sock *sk);
// Member array changes; the caller holds bind_lock.
void __fanout_link(struct sock *sk, struct packet_sock *po);
void __fanout_unlink(struct sock *sk, struct packet_sock *po);
bool match_fanout_group(struct packet_type *ptype, struct sock *sk);
int packet_rcv_fanout(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
                      struct net_device *orig_dev);
bool packet_rcv_has_room(struct packet_sock *po, struct sk_buff *skb);

// ---- membership.cpp
int packet_mc_add(struct sock *sk, struct packet_mreq_max *mreq);
int packet_mc_drop(struct sock *sk, struct packet_mreq_max *mreq);
// At release: every membership undone and freed.
void packet_flush_mclist(struct sock *sk);
// A device is unregistering: the socket's memberships on it undone (the
// entries stay until dropped or released).  Under the RTNL.
void packet_dev_mclist_delete(struct net_device *dev, struct packet_mclist **mlp);

// ---- rings.cpp
int packet_set_ring(struct sock *sk, union tpacket_req_u *req_u, int closing, int tx_ring);
int packet_mmap(struct file *file, struct socket *sock, struct vm_area_struct *vma);
int tpacket_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev);
int tpacket_snd(struct packet_sock *po, struct msghdr *msg);
// The ring part of the poll mask; the receive queue's and write queue's
// locks are taken inside.
unsigned int packet_ring_poll(struct packet_sock *po);
// True while a ring of either kind exists.
bool packet_has_ring(struct packet_sock *po);
// Room at the receive ring's head (fanout rollover).
bool packet_ring_has_room(struct packet_sock *po);
// Transmitted ring frames the drivers still hold (the per-CPU sum).
unsigned int packet_read_pending(const struct packet_ring_buffer *rb);

} // extern "C"

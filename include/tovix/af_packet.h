// Packet sockets (family 17): the per-socket record, its rings, fanout
// groups and device memberships, and the control block of queued frames.
//
// A packet socket taps the device core through its own `packet_type`
// hook (or, inside a fanout group, through the group's).  Locks, outermost
// first: the socket's owner lock (bind, ring changes, the option changes
// that depend on the rings), `fanout_mutex` (group creation, joining,
// leaving), the RTNL (memberships), `bind_lock` (`running`, `num`,
// `ifindex`, the hook's device and type), a group's `lock` (its member
// array), then a receive or write queue's lock.  `pg_vec_lock` is a mutex
// over the rings' memory (replacement, mapping, ring sends), taken inside
// the owner lock.  The receive hooks run in the receive soft interrupt
// under RCU and take only queue locks (and, for ring slots, the receive
// queue's lock); a hook is detached with a grace period (synchronize_net)
// before anything it reads goes away.
#pragma once

#include <tovix/atomic.h>
#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/ring_pages.h>
#include <tovix/netdevice.h>
#include <tovix/skbuff.h>
#include <tovix/sock.h>
#include <tovix/spinlock.h>
#include <tovix/timer.h>
#include <tovix/types.h>
#include <uapi/tovix/if_packet.h>

// ---- memberships

// A membership request as the kernel reads it: up to 32 address bytes.
struct packet_mreq_max {
    int mr_ifindex;
    unsigned short mr_type;
    unsigned short mr_alen;
    unsigned char mr_address[32];
};
static_assert(sizeof(struct packet_mreq_max) == 40);

// One membership a socket holds; changed under the RTNL.
struct packet_mclist {
    struct packet_mclist *next;
    int ifindex;
    int count; // times the same membership was added
    unsigned short type;
    unsigned short alen;
    unsigned char addr[32];
};

// ---- rings

// The receive state of a version-3 ring.
struct tpacket_kbdq_core {
    struct pgv *pkbdq;
    unsigned int feature_req_word;
    unsigned int hdrlen;
    unsigned char reset_pending_on_curr_blk; // the queue is frozen
    unsigned char delete_blk_timer;          // the ring is going away
    unsigned short kactive_blk_num;
    unsigned short blk_sizeof_priv;
    unsigned short last_kactive_blk_num; // current block when the timer was armed
    char *pkblk_start;
    char *pkblk_end;
    int kblk_size;
    unsigned int max_frame_len;
    unsigned int knum_blocks;
    u64 knxt_seq_num;
    char *prev;       // the last packet written
    char *nxt_offset; // where the next packet goes
    struct sk_buff *skb;
    atomic_t blk_fill_in_prog; // copies in progress into the current block
    unsigned short retire_blk_tov; // milliseconds
    unsigned short version;
    unsigned long tov_in_jiffies;
    struct timer_list retire_blk_timer;
};

struct packet_ring_buffer {
    struct pgv *pg_vec;
    unsigned int head; // next frame (versions 1 and 2)
    unsigned int frames_per_block;
    unsigned int frame_size;
    unsigned int frame_max; // frames - 1
    unsigned int pg_vec_order;
    unsigned int pg_vec_pages;
    unsigned int pg_vec_len;
    unsigned int *pending_refcnt; // per-CPU: transmitted frames not yet released
    struct tpacket_kbdq_core prb_bdqc;
};

// ---- fanout groups

constexpr unsigned int PACKET_FANOUT_MAX = 256;
// The group's `flags` (the upper byte of the option's mode word).
constexpr u8 PACKET_FANOUT_FLAG_ROLLOVER_BIT = 0x10;
constexpr u8 PACKET_FANOUT_FLAG_DEFRAG_BIT = 0x80;

struct packet_fanout {
    struct net *net;
    unsigned int num_members;
    u16 id;
    u8 type;
    u8 flags;
    atomic_t rr_cur;
    struct list_head list; // in fanout_list
    struct sock *arr[PACKET_FANOUT_MAX];
    int next[PACKET_FANOUT_MAX]; // per start index: where rollover last found room
    spinlock_t lock;             // arr and num_members
    atomic_t sk_ref;             // members, running or not
    struct packet_type prot_hook ____cacheline_aligned;
};

// ---- the socket

union packet_stats {
    struct tpacket_stats stats1;
    struct tpacket_stats_v3 stats3;
};

struct packet_sock {
    struct sock sk; // first: a packet socket's sock is its packet_sock
    struct packet_fanout *fanout;
    union packet_stats stats; // under the receive queue's lock
    struct packet_ring_buffer rx_ring;
    struct packet_ring_buffer tx_ring;
    int copy_thresh;
    spinlock_t bind_lock;
    struct mutex pg_vec_lock;
    // Flags, each a byte of its own so that writers under different locks
    // never share a word.
    u8 running; // the hook or the fanout membership is attached
    u8 auxdata;
    u8 origdev;
    u8 has_vnet_hdr;
    int ifindex; // 0: every device; -1: the bound device went away
    __be16 num;  // bound protocol, network order
    struct packet_mclist *mclist;
    atomic_t mapped;
    enum tpacket_versions tp_version;
    unsigned int tp_hdrlen;
    unsigned int tp_reserve;
    u8 tp_loss;
    u8 tp_tx_has_off;
    unsigned int tp_tstamp;
    struct net_device *cached_dev; // RCU; for the send paths
    int (*xmit)(struct sk_buff *skb);
    struct packet_type prot_hook ____cacheline_aligned;
};

static inline struct packet_sock *pkt_sk(struct sock *sk) { return reinterpret_cast<struct packet_sock *>(sk); }

// The control block of a queued frame: its length before the filter cut
// it, then the source address (room for 32 address bytes).
struct packet_skb_cb {
    unsigned int origlen;
    union {
        struct sockaddr_pkt pkt;
        struct sockaddr_ll ll;
        unsigned char room[12 + 32];
    } sa;
};
static_assert(sizeof(struct packet_skb_cb) <= sizeof(((struct sk_buff *)nullptr)->cb));

static inline struct packet_skb_cb *PACKET_SKB_CB(const struct sk_buff *skb)
{
    return reinterpret_cast<struct packet_skb_cb *>(const_cast<char *>(skb->cb));
}

extern "C" {

// Direct transmit: the driver's own start routine, past the queueing
// disciplines and the transmit taps (PACKET_QDISC_BYPASS).
int packet_direct_xmit(struct sk_buff *skb);

} // extern "C"

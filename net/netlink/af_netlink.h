// Netlink internals shared by the socket code (af_netlink.cpp), the
// request loop and dumps (netlink_dump.cpp) and /proc/net/netlink
// (netlink_proc.cpp).  Nothing outside net/netlink includes this.
//
// Locking:
// - `nl_table_lock` (reader-writer) guards every protocol table: the
//   port-id hashes, the multicast lists, the group bitmaps of sockets and
//   the table entries.  Short readers (lookup, /proc, set_err) hold it
//   shared.  The grab (netlink_table_grab) is the exclusive side with
//   interrupts off; it also waits until no long reader is left.
// - Long readers (broadcast, socket creation) hold the lock only to
//   count themselves in `nl_table_users` (netlink_lock_table) and then
//   walk without it: no writer can run until they leave.
// - Listener bitmaps are read under RCU and replaced with RCU freeing.
// - A socket's dump state is guarded by its cb_mutex.
#pragma once

#include <tovix/atomic.h>
#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/netlink.h>
#include <tovix/rcupdate.h>
#include <tovix/ring_pages.h>
#include <tovix/rwlock.h>
#include <tovix/sock.h>
#include <tovix/wait.h>

// Bits of netlink_sock.flags.
constexpr u32 NETLINK_KERNEL_SOCKET = 0x1;
constexpr u32 NETLINK_RECV_PKTINFO = 0x2;
constexpr u32 NETLINK_BROADCAST_SEND_ERROR = 0x4;
constexpr u32 NETLINK_RECV_NO_ENOBUFS = 0x8;

// Bit of netlink_sock.state.
constexpr unsigned NETLINK_CONGESTED = 0;

// sk_state of a netlink socket.
enum {
    NETLINK_UNCONNECTED = 0,
    NETLINK_CONNECTED = 1,
};

// Bytes of a group bitmap of n groups, whole words.
constexpr size_t NLGRPSZ(unsigned int n) { return ((n + BITMAP_WORD_BITS - 1) / BITMAP_WORD_BITS) * sizeof(bitmap_word); }
constexpr unsigned int NLGRPLONGS(unsigned int n) { return (n + BITMAP_WORD_BITS - 1) / BITMAP_WORD_BITS; }

// The largest receive buffer a dump part is sized for.
constexpr size_t NETLINK_MAX_RECVMSG_LEN = 16384;

// One direction's ring of frames shared with the process.  Frame i lies
// in block i / frames_per_block at (i % frames_per_block) * frame_size.
// Geometry changes only unmapped, under pg_vec_lock and the direction's
// queue lock; `head` moves under the queue lock (receive) or pg_vec_lock
// (transmit).
struct netlink_ring {
    struct pgv *pg_vec; // none: no ring
    unsigned int head;
    unsigned int frames_per_block;
    unsigned int frame_size;
    unsigned int frame_max;
    unsigned int pg_vec_order;
    unsigned int pg_vec_pages;
    unsigned int pg_vec_len;
    atomic_t pending; // receive frames handed to buffers, not yet delivered or dropped
};

struct netlink_sock {
    struct sock sk; // first: the socket is its sock
    u32 portid;     // 0: unbound (kernel sockets hold 0 too)
    u32 dst_portid;
    u32 dst_group;
    u32 flags;
    u32 subscriptions;
    u32 ngroups;
    bitmap_word *groups; // ngroups bits, bit n-1 = group n
    bitmap_word state;
    size_t max_recvmsg_len;
    wait_queue_head_t wait; // senders blocked on this socket's receive room
    bool cb_running;
    struct netlink_callback cb;
    struct mutex *cb_mutex;
    struct mutex cb_def_mutex;
    void (*netlink_rcv)(struct sk_buff *skb);
    int (*netlink_bind)(int group);
    void (*netlink_unbind)(int group);
    struct module *module;
    struct mutex pg_vec_lock; // ring changes, mapping, ring sends
    struct netlink_ring rx_ring;
    struct netlink_ring tx_ring;
    atomic_t mapped; // live mappings of the rings
    bool inuse_counted;        // a user socket, counted in the protocol's in-use figure
    struct hlist_node node;    // in the protocol's port-id hash
    struct hlist_node mc_node; // in the protocol's mc_list
};

static inline struct netlink_sock *nlk_sk(struct sock *sk) { return reinterpret_cast<struct netlink_sock *>(sk); }
static inline bool netlink_is_kernel(struct sock *sk) { return nlk_sk(sk)->flags & NETLINK_KERNEL_SOCKET; }

struct listeners {
    struct rcu_head rcu;
    bitmap_word masks[];
};

struct nl_portid_hash {
    struct hlist_head *table;
    unsigned long rehash_time;
    unsigned int mask;
    unsigned int shift;
    unsigned int entries;
    unsigned int max_shift;
    u32 rnd;
};

struct netlink_table {
    struct nl_portid_hash hash;
    struct hlist_head mc_list;
    struct listeners *listeners; // under RCU
    unsigned int flags;
    unsigned int groups;
    struct mutex *cb_mutex;
    struct module *module;
    int (*bind)(int group);
    void (*unbind)(int group);
    bool (*compare)(struct net *net, struct sock *sock);
    int registered;
};

extern struct netlink_table *nl_table;
extern rwlock_t nl_table_lock;

// The long-reader side of the table lock.
void netlink_lock_table(void);
void netlink_unlock_table(void);

// The bound socket of (protocol, portid) in net, referenced; or none.
struct sock *netlink_lookup(struct net *net, int protocol, u32 portid);
// Charges skb to the receiving socket sk.
void netlink_skb_set_owner_r(struct sk_buff *skb, struct sock *sk);
// Releases a netlink buffer's charge and, for a ring buffer, its frame.
void netlink_skb_destructor(struct sk_buff *skb);
// Reports a lost message to sk (once until it drains) and counts it.
void netlink_overrun(struct sock *sk);
// After the reader took messages: the congestion mark clears when the
// queue is empty and blocked senders wake.
void netlink_rcv_wake(struct sock *sk);
// Queues a charged buffer on a user socket; answers its length.
int __netlink_sendskb(struct sock *sk, struct sk_buff *skb);
// Produces the next part of sk's running dump: 0 or a negative errno.
int netlink_dump(struct sock *sk);
// Ends a dump a dying socket still had running.
void netlink_dump_release(struct netlink_sock *nlk);

// ---- memory-mapped rings (netlink_mmap.cpp)
static inline bool netlink_skb_is_mmaped(const struct sk_buff *skb)
{
    return NETLINK_CB(skb).flags & NETLINK_SKB_MMAPED;
}
static inline bool netlink_rx_is_mmaped(struct sock *sk) { return nlk_sk(sk)->rx_ring.pg_vec != nullptr; }
static inline bool netlink_tx_is_mmaped(struct sock *sk) { return nlk_sk(sk)->tx_ring.pg_vec != nullptr; }

// Options NETLINK_RX_RING / NETLINK_TX_RING: 0 or a negative errno.
int netlink_set_ring(struct sock *sk, struct nl_mmap_req *req, bool closing, bool tx_ring);
int netlink_mmap(struct file *file, struct socket *sock, struct vm_area_struct *vma);
unsigned int netlink_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait);
// A send from the transmit ring (always copied out of the frames);
// answers the bytes sent or the last error.
int netlink_mmap_sendmsg(struct sock *sk, struct msghdr *msg, u32 dst_portid, u32 dst_group, u32 skb_flags,
                         const struct scm_creds *creds);
// A buffer bound to sk's next receive frame.  nullptr with `*none` set:
// no buffer at all (the frame is taken: sk is marked overrun; or no
// header could be had); nullptr alone: sk has no ring or the message does
// not fit a frame, so an ordinary buffer serves.
struct sk_buff *netlink_ring_alloc_skb(struct sock *sk, unsigned int size, gfp_t gfp_mask, bool *none);
// A ring buffer is released: its frame goes back (see the destructor).
void netlink_ring_skb_release(struct sk_buff *skb);
// Delivery to a socket with a receive ring: a ring buffer is announced in
// its frame; an ordinary one is queued and announced by a COPY frame.
void netlink_ring_deliver(struct sock *sk, struct sk_buff *skb);
// A private linear copy of a ring buffer, for taps.
struct sk_buff *netlink_ring_copy_skb(const struct sk_buff *skb, gfp_t gfp_mask);

int netlink_proc_init(struct net *net);
void netlink_proc_exit(struct net *net);

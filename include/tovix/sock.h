// The protocol side of a socket: `sock` (with its head `sock_common`,
// shared with request and time-wait minisocks), the transport descriptor
// `proto` and its registry, the owner lock, memory accounting, the
// socket-level options and the datagram and stream helpers.
//
// The owner lock: process context takes `lock_sock` (may sleep; marks the
// socket owned), the receive path takes only `sk_lock.slock` in softirq
// context and queues to the backlog while a process owns the socket;
// `release_sock` drains that backlog before giving ownership up.
// `sk_callback_lock` guards `sk_socket` and `sk_wq` against orphaning;
// wake-ups read `sk_wq` under RCU.
#pragma once

#include <tovix/atomic.h>
#include <tovix/bitops.h>
#include <tovix/bug.h>
#include <tovix/cache.h>
#include <tovix/errno.h>
#include <tovix/list.h>
#include <tovix/list_nulls.h>
#include <tovix/net.h>
#include <tovix/net_namespace.h>
#include <tovix/percpu_counter.h>
#include <tovix/poll.h>
#include <tovix/rwlock.h>
#include <tovix/sched.h>
#include <tovix/skbuff.h>
#include <tovix/spinlock.h>
#include <tovix/timer.h>
#include <tovix/types.h>
#include <tovix/uidgid.h>
#include <tovix/wait.h>
#include <uapi/tovix/errqueue.h>

struct cred;
struct dst_entry;
struct module;
struct net;
struct pid;
struct proto;
struct request_sock_ops;
struct sk_filter;
struct timewait_sock_ops;
struct kmem_cache;
struct seq_file;
struct xfrm_policy;

// The head shared with request and time-wait sockets.  The fields before
// `skc_node` are copied by cloning and read by lockless hash walkers.
struct sock_common {
    union {
        u64 skc_addrpair;
        struct {
            u32 skc_daddr;     // foreign IPv4 address, network order
            u32 skc_rcv_saddr; // bound local IPv4 address, network order
        };
    };
    union {
        unsigned int skc_hash;
        u16 skc_u16hashes[2];
    };
    union {
        u32 skc_portpair;
        struct {
            u16 skc_dport; // network order
            u16 skc_num;   // host order
        };
    };
    unsigned short skc_family;
    volatile unsigned char skc_state;
    unsigned char skc_reuse : 4;
    unsigned char skc_reuseport : 4;
    int skc_bound_dev_if;
    union {
        struct hlist_node skc_bind_node;
        struct hlist_nulls_node skc_portaddr_node;
    };
    struct proto *skc_prot;
    struct net *skc_net;
    u32 skc_v6_daddr[4];     // IPv6 foreign address, network order
    u32 skc_v6_rcv_saddr[4]; // IPv6 local address, network order
    // Not copied by cloning from here on.
    union {
        struct hlist_node skc_node;
        struct hlist_nulls_node skc_nulls_node;
    };
    int skc_tx_queue_mapping; // -1: none
    atomic_t skc_refcnt;
};

typedef struct {
    spinlock_t slock;
    int owned;
    wait_queue_head_t wq;
} socket_lock_t;

// Bytes of a socket's page fragment.
struct page_frag {
    struct page *page;
    u16 offset;
    u16 size;
};

struct sock {
    struct sock_common __sk_common;
#define sk_node __sk_common.skc_node
#define sk_nulls_node __sk_common.skc_nulls_node
#define sk_refcnt __sk_common.skc_refcnt
#define sk_tx_queue_mapping __sk_common.skc_tx_queue_mapping
#define sk_dontcopy_begin __sk_common.skc_node
#define sk_dontcopy_end __sk_common.skc_tx_queue_mapping
#define sk_hash __sk_common.skc_hash
#define sk_portpair __sk_common.skc_portpair
#define sk_num __sk_common.skc_num
#define sk_dport __sk_common.skc_dport
#define sk_addrpair __sk_common.skc_addrpair
#define sk_daddr __sk_common.skc_daddr
#define sk_rcv_saddr __sk_common.skc_rcv_saddr
#define sk_family __sk_common.skc_family
#define sk_state __sk_common.skc_state
#define sk_reuse __sk_common.skc_reuse
#define sk_reuseport __sk_common.skc_reuseport
#define sk_bound_dev_if __sk_common.skc_bound_dev_if
#define sk_bind_node __sk_common.skc_bind_node
#define sk_prot __sk_common.skc_prot
#define sk_net __sk_common.skc_net
    socket_lock_t sk_lock;
    struct sk_buff_head sk_receive_queue;
    struct {
        atomic_t rmem_alloc; // receive-memory charge, bytes
        int len;             // bytes on the backlog
        struct sk_buff *head;
        struct sk_buff *tail;
    } sk_backlog;
#define sk_rmem_alloc sk_backlog.rmem_alloc
    int sk_forward_alloc;
    u32 sk_rxhash;
    unsigned int sk_napi_id;
    unsigned int sk_ll_usec;
    atomic_t sk_drops;
    int sk_rcvbuf;
    struct sk_filter *sk_filter; // under RCU
    struct socket_wq *sk_wq;     // under RCU; none when orphaned
    struct xfrm_policy *sk_policy[2]; // IPsec policies: in, out
    bitmap_word sk_flags; // sock_flags bits
    struct dst_entry *sk_rx_dst;
    struct dst_entry *sk_dst_cache; // under RCU
    spinlock_t sk_dst_lock;
    atomic_t sk_wmem_alloc; // in-flight bytes, plus 1 while the socket lives
    atomic_t sk_omem_alloc;
    int sk_sndbuf;
    struct sk_buff_head sk_write_queue;
    unsigned int sk_shutdown : 2, sk_no_check_tx : 1, sk_no_check_rx : 1, sk_userlocks : 4, sk_protocol : 8,
        sk_type : 16;
    int sk_wmem_queued;
    gfp_t sk_allocation;
    u32 sk_pacing_rate;     // bytes per second
    u32 sk_max_pacing_rate; // all ones: unlimited
    u64 sk_route_caps;
    u64 sk_route_nocaps;
    int sk_gso_type;
    unsigned int sk_gso_max_size;
    u16 sk_gso_max_segs;
    int sk_rcvlowat;
    unsigned long sk_lingertime; // ticks
    struct sk_buff_head sk_error_queue;
    struct proto *sk_prot_creator;
    rwlock_t sk_callback_lock;
    int sk_err, sk_err_soft;
    unsigned short sk_ack_backlog;
    unsigned short sk_max_ack_backlog;
    u32 sk_priority;
    u32 sk_cgrp_prioidx;
    struct pid *sk_peer_pid;
    const struct cred *sk_peer_cred;
    long sk_rcvtimeo; // ticks; MAX_SCHEDULE_TIMEOUT waits for ever
    long sk_sndtimeo;
    void *sk_protinfo;
    struct timer_list sk_timer;
    ktime_t sk_stamp;
    struct socket *sk_socket;
    void *sk_user_data;
    struct page_frag sk_frag;
    struct sk_buff *sk_send_head;
    s32 sk_peek_off; // -1: off
    int sk_write_pending;
    void *sk_security;
    u32 sk_mark;
    u32 sk_classid;
    void *sk_cgrp;
    void (*sk_state_change)(struct sock *sk);
    void (*sk_data_ready)(struct sock *sk);
    void (*sk_write_space)(struct sock *sk);
    void (*sk_error_report)(struct sock *sk);
    int (*sk_backlog_rcv)(struct sock *sk, struct sk_buff *skb);
    void (*sk_destruct)(struct sock *sk);
};

// Bits of sk_flags.
enum sock_flags {
    SOCK_DEAD,
    SOCK_DONE,
    SOCK_URGINLINE,
    SOCK_KEEPOPEN,
    SOCK_LINGER,
    SOCK_DESTROY,
    SOCK_BROADCAST,
    SOCK_TIMESTAMP,
    SOCK_ZAPPED,
    SOCK_USE_WRITE_QUEUE,
    SOCK_DBG,
    SOCK_RCVTSTAMP,
    SOCK_RCVTSTAMPNS,
    SOCK_LOCALROUTE,
    SOCK_QUEUE_SHRUNK,
    SOCK_MEMALLOC,
    SOCK_TIMESTAMPING_TX_HARDWARE,
    SOCK_TIMESTAMPING_TX_SOFTWARE,
    SOCK_TIMESTAMPING_RX_HARDWARE,
    SOCK_TIMESTAMPING_RX_SOFTWARE,
    SOCK_TIMESTAMPING_SOFTWARE,
    SOCK_TIMESTAMPING_RAW_HARDWARE,
    SOCK_TIMESTAMPING_SYS_HARDWARE,
    SOCK_FASYNC,
    SOCK_RXQ_OVFL,
    SOCK_ZEROCOPY,
    SOCK_WIFI_STATUS,
    SOCK_NOFCS,
    SOCK_FILTER_LOCKED,
    SOCK_SELECT_ERR_QUEUE,
};

// Bits of sk_userlocks.
constexpr unsigned SOCK_SNDBUF_LOCK = 1;
constexpr unsigned SOCK_RCVBUF_LOCK = 2;
constexpr unsigned SOCK_BINDADDR_LOCK = 4;
constexpr unsigned SOCK_BINDPORT_LOCK = 8;

// sk_shutdown bits.
constexpr unsigned RCV_SHUTDOWN = 1;
constexpr unsigned SEND_SHUTDOWN = 2;
constexpr unsigned SHUTDOWN_MASK = 3;

// The accounting unit of protocol memory pools.
constexpr int SK_MEM_QUANTUM = 4096;
constexpr int SK_MEM_QUANTUM_SHIFT = 12;
enum {
    SK_MEM_SEND = 0,
    SK_MEM_RECV = 1,
};

// Smallest buffers the size options allow: twice the true size of a
// minimal packet with 2048 bytes of data, and half that for receiving.
constexpr int SOCK_MIN_SNDBUF = 4480;
constexpr int SOCK_MIN_RCVBUF = 2240;

// Transport protocol descriptor.
struct proto {
    void (*close)(struct sock *sk, long timeout);
    int (*connect)(struct sock *sk, struct sockaddr *uaddr, int addr_len);
    int (*disconnect)(struct sock *sk, int flags);
    struct sock *(*accept)(struct sock *sk, int flags, int *err);
    int (*ioctl)(struct sock *sk, int cmd, unsigned long arg);
    int (*init)(struct sock *sk);
    void (*destroy)(struct sock *sk);
    void (*shutdown)(struct sock *sk, int how);
    int (*setsockopt)(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen);
    int (*getsockopt)(struct sock *sk, int level, int optname, char __user *optval, int __user *option);
    int (*sendmsg)(struct kiocb *iocb, struct sock *sk, struct msghdr *msg, size_t len);
    int (*recvmsg)(struct kiocb *iocb, struct sock *sk, struct msghdr *msg, size_t len, int noblock, int flags,
                   int *addr_len);
    int (*sendpage)(struct sock *sk, struct page *page, int offset, size_t size, int flags);
    int (*bind)(struct sock *sk, struct sockaddr *uaddr, int addr_len);
    int (*backlog_rcv)(struct sock *sk, struct sk_buff *skb);
    void (*release_cb)(struct sock *sk);
    void (*hash)(struct sock *sk);
    void (*unhash)(struct sock *sk);
    void (*rehash)(struct sock *sk);
    int (*get_port)(struct sock *sk, unsigned short snum);
    void (*clear_sk)(struct sock *sk, int size);
    unsigned int inuse_idx;
    bool (*stream_memory_free)(const struct sock *sk);
    void (*enter_memory_pressure)(struct sock *sk);
    atomic_long_t *memory_allocated;       // pages; none: no accounting
    struct percpu_counter *sockets_allocated;
    int *memory_pressure;
    long *sysctl_mem;                      // pages: low, pressure, high
    int *sysctl_wmem;                      // bytes: min, default, max
    int *sysctl_rmem;
    int max_header;
    bool no_autobind;
    struct kmem_cache *slab;
    unsigned int obj_size;
    int slab_flags;
    struct percpu_counter *orphan_count;
    struct request_sock_ops *rsk_prot;
    struct timewait_sock_ops *twsk_prot;
    union {
        void *hashinfo;
        void *udp_table;
        void *raw_hash;
    } h;
    struct module *owner;
    char name[32];
    struct list_head node;
};

extern "C" {

// Tunables of net.core (defined with their sysctl table).
extern u32 sysctl_wmem_max;
extern u32 sysctl_rmem_max;
extern u32 sysctl_wmem_default;
extern u32 sysctl_rmem_default;
extern int sysctl_optmem_max;
extern unsigned int sysctl_net_busy_read;
extern unsigned int sysctl_net_busy_poll;

// ---- protocol registry
int proto_register(struct proto *prot, int alloc_slab);
void proto_unregister(struct proto *prot);
void sock_prot_inuse_add(struct net *net, struct proto *prot, int inc);
int sock_prot_inuse_get(struct net *net, struct proto *prot);

// ---- object life
struct sock *sk_alloc(struct net *net, int family, gfp_t priority, struct proto *prot);
void sk_free(struct sock *sk);
void sk_release_kernel(struct sock *sk);
struct sock *sk_clone_lock(const struct sock *sk, gfp_t priority);
void sock_init_data(struct socket *sock, struct sock *sk);
void sk_common_release(struct sock *sk);
void sk_prot_clear_portaddr_nulls(struct sock *sk, int size);
void sock_edemux(struct sk_buff *skb);
kuid_t sock_i_uid(struct sock *sk);
unsigned long sock_i_ino(struct sock *sk);
bool sk_ns_capable(const struct sock *sk, struct user_namespace *user_ns, int cap);
bool sk_capable(const struct sock *sk, int cap);
bool sk_net_capable(const struct sock *sk, int cap);
void sk_send_sigurg(struct sock *sk);
void sk_reset_timer(struct sock *sk, struct timer_list *timer, unsigned long expires);
void sk_stop_timer(struct sock *sk, struct timer_list *timer);

// ---- owner lock
void lock_sock_nested(struct sock *sk, int subclass);
void release_sock(struct sock *sk);
bool lock_sock_fast(struct sock *sk);
int __sk_backlog_rcv(struct sock *sk, struct sk_buff *skb);
int sk_receive_skb(struct sock *sk, struct sk_buff *skb, const int nested);
// Queues a packet that arrived while a process owns the socket: -ENOBUFS
// when the backlog and the receive queue together pass `limit` bytes.
// Under the socket's spinlock.
int sk_add_backlog(struct sock *sk, struct sk_buff *skb, unsigned int limit);
bool sk_rcvqueues_full(const struct sock *sk, unsigned int limit);
int sock_queue_rcv_skb(struct sock *sk, struct sk_buff *skb);
int sk_wait_data(struct sock *sk, long *timeo);
int sock_recv_errqueue(struct sock *sk, struct msghdr *msg, int len, int level, int type);

// ---- route cache
struct dst_entry *__sk_dst_check(struct sock *sk, u32 cookie);
struct dst_entry *sk_dst_check(struct sock *sk, u32 cookie);
void sk_setup_caps(struct sock *sk, struct dst_entry *dst);
// Takes features away from the socket for good: later routes cannot give
// them back (a signed TCP connection segments nothing in the device).
static inline void sk_nocaps_add(struct sock *sk, u64 flags)
{
    sk->sk_route_nocaps |= flags;
    sk->sk_route_caps &= ~flags;
}

// ---- memory accounting
int __sk_mem_schedule(struct sock *sk, int size, int kind);
void __sk_mem_reclaim(struct sock *sk);
void sock_wfree(struct sk_buff *skb);
void sock_rfree(struct sk_buff *skb);
void skb_orphan_partial(struct sk_buff *skb);
struct sk_buff *sock_wmalloc(struct sock *sk, unsigned long size, int force, gfp_t priority);
struct sk_buff *sock_alloc_send_pskb(struct sock *sk, unsigned long header_len, unsigned long data_len, int noblock,
                                     int *errcode, int max_page_order);
struct sk_buff *sock_alloc_send_skb(struct sock *sk, unsigned long size, int noblock, int *errcode);
void *sock_kmalloc(struct sock *sk, int size, gfp_t priority);
void sock_kfree_s(struct sock *sk, void *mem, int size);
bool skb_page_frag_refill(unsigned int sz, struct page_frag *pfrag, gfp_t prio);
bool sk_page_frag_refill(struct sock *sk, struct page_frag *pfrag);
void sk_set_memalloc(struct sock *sk);
void sk_clear_memalloc(struct sock *sk);

// ---- socket-level options
int sock_setsockopt(struct socket *sock, int level, int op, char __user *optval, unsigned int optlen);
int sock_getsockopt(struct socket *sock, int level, int op, char __user *optval, int __user *optlen);
// Converts a user timeval into ticks for SO_RCVTIMEO/SO_SNDTIMEO.
int sock_set_timeout(long *timeo_p, char __user *optval, int optlen);
void sock_enable_timestamp(struct sock *sk, int flag);
void sock_disable_timestamp(struct sock *sk, unsigned long flags);
int sock_get_timestamp(struct sock *sk, struct timeval __user *userstamp);
int sock_get_timestampns(struct sock *sk, struct timespec __user *userstamp);
void sock_warn_obsolete_bsdism(const char *name);
void sock_tx_timestamp(struct sock *sk, u8 *tx_flags);
void __sock_recv_timestamp(struct msghdr *msg, struct sock *sk, struct sk_buff *skb);
void __sock_recv_wifi_status(struct msghdr *msg, struct sock *sk, struct sk_buff *skb);
void __sock_recv_ts_and_drops(struct msghdr *msg, struct sock *sk, struct sk_buff *skb);

// ---- socket filters (net/core/filter.cpp)
// Attach and detach: the owner lock held; EPERM once SO_LOCK_FILTER is set.
int sk_attach_filter(struct sock_fprog *fprog, struct sock *sk);
int sk_detach_filter(struct sock *sk);
// Takes the owner lock; `len` counts instructions (0: the count alone).
int sk_get_filter(struct sock *sk, struct sock_filter __user *filter, unsigned int len);
// The receive paths' check: 0 to accept (the packet trimmed to the
// filter's verdict), EPERM when the filter drops it.
int sk_filter(struct sock *sk, struct sk_buff *skb);

// ---- default callbacks and stream helpers
void sock_def_readable(struct sock *sk);
void sk_stream_write_space(struct sock *sk);
int sk_stream_wait_connect(struct sock *sk, long *timeo_p);
void sk_stream_wait_close(struct sock *sk, long timeo);
int sk_stream_wait_memory(struct sock *sk, long *timeo_p);
int sk_stream_error(struct sock *sk, int flags, int err);
void sk_stream_kill_queues(struct sock *sk);

// ---- datagram helpers
struct sk_buff *__skb_recv_datagram(struct sock *sk, unsigned flags, int *peeked, int *off, int *err);
// The wake function of a reader waiting in __skb_recv_datagram: it passes
// over wake-ups keyed for anything but input or an error.
int receiver_wake_function(wait_queue_t *wait, unsigned int mode, int sync, void *key);
struct sk_buff *skb_recv_datagram(struct sock *sk, unsigned flags, int noblock, int *err);
void skb_free_datagram(struct sock *sk, struct sk_buff *skb);
void skb_free_datagram_locked(struct sock *sk, struct sk_buff *skb);
int skb_kill_datagram(struct sock *sk, struct sk_buff *skb, unsigned int flags);
unsigned int datagram_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait);
int skb_copy_datagram_iovec(const struct sk_buff *from, int offset, struct iovec *to, int size);
int skb_copy_datagram_const_iovec(const struct sk_buff *from, int offset, const struct iovec *to, int to_offset,
                                  int size);
int skb_copy_datagram_from_iovec(struct sk_buff *skb, int offset, const struct iovec *from, int from_offset,
                                 int len);
int zerocopy_sg_from_iovec(struct sk_buff *skb, const struct iovec *frm, int offset, size_t count);
int skb_copy_and_csum_datagram_iovec(struct sk_buff *skb, int hlen, struct iovec *iov);
__sum16 __skb_checksum_complete_head(struct sk_buff *skb, int len);
__sum16 __skb_checksum_complete(struct sk_buff *skb);

// "sockets: used" and /proc/net/protocols.
int sock_inuse_get_total(void);

} // extern "C"

// ---- inline helpers

// The socket's spin lock as the receive path takes it.
#define bh_lock_sock(__sk) spin_lock(&((__sk)->sk_lock.slock))
#define bh_unlock_sock(__sk) spin_unlock(&((__sk)->sk_lock.slock))

static inline struct sock *sk_from_common(struct sock_common *skc) { return reinterpret_cast<struct sock *>(skc); }

static inline bool sock_flag(const struct sock *sk, enum sock_flags flag) { return test_bit(flag, &sk->sk_flags); }
static inline void sock_set_flag(struct sock *sk, enum sock_flags flag) { __set_bit(flag, &sk->sk_flags); }
static inline void sock_reset_flag(struct sock *sk, enum sock_flags flag) { __clear_bit(flag, &sk->sk_flags); }
static inline void sock_valbool_flag(struct sock *sk, enum sock_flags bit, int valbool)
{
    if (valbool)
        sock_set_flag(sk, bit);
    else
        sock_reset_flag(sk, bit);
}

static inline struct net *sock_net(const struct sock *sk) { return sk->sk_net; }
static inline void sock_net_set(struct sock *sk, struct net *net) { sk->sk_net = net; }

static inline void sock_hold(struct sock *sk) { atomic_inc(&sk->sk_refcnt); }
// Drops a reference the caller knows is not the last.
static inline void __sock_put(struct sock *sk) { atomic_dec(&sk->sk_refcnt); }
static inline void sock_put(struct sock *sk)
{
    if (atomic_dec_and_test(&sk->sk_refcnt))
        sk_free(sk);
}

static inline void lock_sock(struct sock *sk) { lock_sock_nested(sk, 0); }
// Ends a lock_sock_fast: `slow` is its result.
static inline void unlock_sock_fast(struct sock *sk, bool slow)
{
    if (slow)
        release_sock(sk);
    else
        spin_unlock_bh(&sk->sk_lock.slock);
}
static inline bool sock_owned_by_user(const struct sock *sk) { return sk->sk_lock.owned != 0; }

static inline int sk_rmem_alloc_get(const struct sock *sk) { return atomic_read(&sk->sk_rmem_alloc); }
static inline int sk_wmem_alloc_get(const struct sock *sk) { return atomic_read(&sk->sk_wmem_alloc) - 1; }

static inline wait_queue_head_t *sk_sleep(struct sock *sk) { return &sk->sk_wq->wait; }

static inline bool sk_has_account(const struct sock *sk) { return sk->sk_prot->memory_allocated != nullptr; }

static inline int sk_mem_pages(int amt) { return (amt + SK_MEM_QUANTUM - 1) >> SK_MEM_QUANTUM_SHIFT; }

static inline bool sk_wmem_schedule(struct sock *sk, int size)
{
    if (!sk_has_account(sk))
        return true;
    return size <= sk->sk_forward_alloc || __sk_mem_schedule(sk, size, SK_MEM_SEND);
}

static inline bool sk_rmem_schedule(struct sock *sk, struct sk_buff *skb, int size)
{
    if (!sk_has_account(sk))
        return true;
    return size <= sk->sk_forward_alloc || __sk_mem_schedule(sk, size, SK_MEM_RECV) || skb->pfmemalloc;
}

static inline void sk_mem_reclaim(struct sock *sk)
{
    if (!sk_has_account(sk))
        return;
    if (sk->sk_forward_alloc >= SK_MEM_QUANTUM)
        __sk_mem_reclaim(sk);
}

static inline void sk_mem_reclaim_partial(struct sock *sk)
{
    if (!sk_has_account(sk))
        return;
    if (sk->sk_forward_alloc > SK_MEM_QUANTUM)
        __sk_mem_reclaim(sk);
}

static inline void sk_mem_charge(struct sock *sk, int size)
{
    if (sk_has_account(sk))
        sk->sk_forward_alloc -= size;
}

static inline void sk_mem_uncharge(struct sock *sk, int size)
{
    if (sk_has_account(sk))
        sk->sk_forward_alloc += size;
}

// The socket becomes the write owner of `skb`.
static inline void skb_set_owner_w(struct sk_buff *skb, struct sock *sk)
{
    skb_orphan(skb);
    skb->sk = sk;
    skb->destructor = sock_wfree;
    (void)atomic_add_return((int)skb->truesize, &sk->sk_wmem_alloc);
}

// The socket becomes the read owner of `skb`.
static inline void skb_set_owner_r(struct sk_buff *skb, struct sock *sk)
{
    skb_orphan(skb);
    skb->sk = sk;
    skb->destructor = sock_rfree;
    (void)atomic_add_return((int)skb->truesize, &sk->sk_rmem_alloc);
    sk_mem_charge(sk, (int)skb->truesize);
}

static inline int sock_error(struct sock *sk)
{
    if (__builtin_expect(!READ_ONCE(sk->sk_err), 1))
        return 0;
    int err = __atomic_exchange_n(&sk->sk_err, 0, __ATOMIC_SEQ_CST);
    return -err;
}

static inline long sock_rcvtimeo(const struct sock *sk, bool noblock) { return noblock ? 0 : sk->sk_rcvtimeo; }
static inline long sock_sndtimeo(const struct sock *sk, bool noblock) { return noblock ? 0 : sk->sk_sndtimeo; }

static inline int sock_rcvlowat(const struct sock *sk, int waitall, int len)
{
    int v = waitall ? len : (sk->sk_rcvlowat < len ? sk->sk_rcvlowat : len);
    return v ? v : 1;
}

// Errors of an interrupted wait: a restart for a wait without limit.
static inline int sock_intr_errno(long timeo) { return timeo == MAX_SCHEDULE_TIMEOUT ? -ERESTARTSYS : -EINTR; }

static inline bool sock_writeable(const struct sock *sk)
{
    return atomic_read(&sk->sk_wmem_alloc) < (sk->sk_sndbuf >> 1);
}

static inline void sock_orphan(struct sock *sk)
{
    write_lock_bh(&sk->sk_callback_lock);
    sock_set_flag(sk, SOCK_DEAD);
    sk->sk_socket = nullptr;
    sk->sk_wq = nullptr;
    sk->sk_tx_queue_mapping = -1;
    write_unlock_bh(&sk->sk_callback_lock);
}

extern "C" void security_sock_graft(struct sock *sk, struct socket *parent); // <tovix/security.h>

// The security module labels the sock from its new socket as it joins it.
static inline void sock_graft(struct sock *sk, struct socket *parent)
{
    write_lock_bh(&sk->sk_callback_lock);
    sk->sk_wq = parent->wq;
    parent->sk = sk;
    sk->sk_socket = parent;
    security_sock_graft(sk, parent);
    write_unlock_bh(&sk->sk_callback_lock);
}

static inline void sk_wake_async(struct sock *sk, int how, int band)
{
    if (sock_flag(sk, SOCK_FASYNC))
        sock_wake_async(sk->sk_socket, how, band);
}

static inline void sock_recv_ts_and_drops(struct msghdr *msg, struct sock *sk, struct sk_buff *skb)
{
    __sock_recv_ts_and_drops(msg, sk, skb);
}

// An error-queue packet carries its extended error in its control block.
struct sock_exterr_skb {
    char header[20]; // the protocol's own control-block head
    struct sock_extended_err ee;
    u16 addr_offset;
    u16 port;
};
static inline struct sock_exterr_skb *SKB_EXT_ERR(struct sk_buff *skb)
{
    return reinterpret_cast<struct sock_exterr_skb *>(skb->cb);
}

static inline void sock_recv_timestamp(struct msghdr *msg, struct sock *sk, struct sk_buff *skb)
{
    if (sock_flag(sk, SOCK_RCVTSTAMP) || sock_flag(sk, SOCK_TIMESTAMPING_RX_SOFTWARE) ||
        sock_flag(sk, SOCK_TIMESTAMPING_SOFTWARE) || sock_flag(sk, SOCK_TIMESTAMPING_RAW_HARDWARE) ||
        sock_flag(sk, SOCK_TIMESTAMPING_SYS_HARDWARE))
        __sock_recv_timestamp(msg, sk, skb);
    else
        sk->sk_stamp = skb->tstamp;
}

// Registers a poller on the socket's queue; the barrier pairs with the
// one a waker issues after changing the state poll reads.
static inline void sock_poll_wait(struct file *filp, wait_queue_head_t *wait_address, struct poll_table_struct *p)
{
    if (!poll_does_not_wait(p) && wait_address) {
        poll_wait(filp, wait_address, p);
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
    }
}

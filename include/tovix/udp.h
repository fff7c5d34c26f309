// UDP and UDP-Lite over IPv4: the socket tables every namespace shares,
// the per-socket state, the receive control block and the entry points
// the IPv4 layer and the socket family call.
//
// Tables: each primary slot (keyed by local port) and secondary slot
// (keyed by local address and port) is a nulls chain whose end marker
// names the slot.  Writers lock the primary slot with bottom halves off,
// then the secondary slot nested inside it; readers walk under RCU and
// restart when they end on another slot's marker, because socket memory
// is reused for other UDP sockets without a grace period.
#pragma once

#include <tovix/inet_sock.h>
#include <tovix/ip.h>
#include <tovix/ipv6.h>
#include <tovix/list_nulls.h>
#include <tovix/protocol.h>
#include <tovix/seq_file_net.h>
#include <tovix/skbuff.h>
#include <tovix/sock.h>
#include <tovix/spinlock.h>
#include <uapi/tovix/udp.h>

struct file;
struct file_operations;
struct seq_operations;

// One slot of a table.
struct udp_hslot {
    struct hlist_nulls_head head;
    int count; // sockets on the chain; changed only under `lock`
    spinlock_t lock;
};

struct udp_table {
    struct udp_hslot *hash;  // by local port
    struct udp_hslot *hash2; // by local address and port; right behind `hash`
    unsigned int mask;       // slots - 1
    unsigned int log;        // log2(slots)
};

// Fewest slots a table has: the random port search maps one slot's ports
// onto a 256-bit map.
constexpr unsigned int UDP_HTABLE_SIZE_MIN = 256;
// A primary chain longer than this is searched through the secondary one.
constexpr int UDP_HSLOT_SHORT = 10;

// `udp_sock.pcflag`
constexpr u8 UDPLITE_BIT = 0x1;     // a UDP-Lite socket
constexpr u8 UDPLITE_SEND_CC = 0x2; // pcslen was set
constexpr u8 UDPLITE_RECV_CC = 0x4; // pcrlen was set

struct udp_sock {
    struct inet_sock inet; // first: a udp_sock is an inet_sock
    int pending;           // 0, or the family of the datagram being corked
    unsigned int corkflag; // UDP_CORK is on
    u8 encap_type;         // UDP_ENCAP_*; 0: none
    u8 no_check6_tx : 1, no_check6_rx : 1;
    u16 len;               // bytes corked so far, header included
    u16 pcslen;            // UDP-Lite send coverage
    u16 pcrlen;            // UDP-Lite minimum receive coverage
    u8 pcflag;             // UDPLITE_*
    // Packets of an encapsulation socket; <= 0 consumed (or resubmitted as
    // that protocol), > 0 handled as plain UDP.
    int (*encap_rcv)(struct sock *sk, struct sk_buff *skb);
    void (*encap_destroy)(struct sock *sk);
};

static inline struct udp_sock *udp_sk(const struct sock *sk)
{
    return reinterpret_cast<struct udp_sock *>(const_cast<struct sock *>(sk));
}

static inline bool udp_is_lite(const struct sock *sk) { return udp_sk(sk)->pcflag != 0; }

// The UDP view of a received packet's control block.  The network
// layer's record stays whole under UDP's fields: IPv6's is the longer, and
// its hop-by-hop offset is read when the datagram is.
struct udp_skb_cb {
    union {
        struct inet_skb_parm h4;
        struct inet6_skb_parm h6;
    } header;
    u16 cscov;      // bytes the checksum covers
    u8 partial_cov; // cscov is less than the datagram
};
static_assert(sizeof(struct udp_skb_cb) <= sizeof(((struct sk_buff *)nullptr)->cb), "udp_skb_cb");
static_assert(__builtin_offsetof(struct udp_skb_cb, cscov) >= sizeof(struct inet6_skb_parm), "udp_skb_cb");

static inline struct udp_skb_cb *UDP_SKB_CB(const struct sk_buff *skb)
{
    return reinterpret_cast<struct udp_skb_cb *>(const_cast<char *>(skb->cb));
}

static inline struct udphdr *udp_hdr(const struct sk_buff *skb)
{
    return reinterpret_cast<struct udphdr *>(skb_transport_header(skb));
}

// The /proc listing's walk position.
struct udp_iter_state {
    struct seq_net_private p;
    unsigned short family;
    int bucket; // current primary slot; 65536 before the first
    struct udp_table *udp_table;
};

// One /proc/net listing of a family over a table.
struct udp_seq_afinfo {
    const char *name;
    unsigned short family;
    struct udp_table *udp_table;
    const struct file_operations *seq_fops;
    struct seq_operations seq_ops; // start, next, stop filled in at registration
};

extern "C" {

extern struct udp_table udp_table;
extern struct udp_table udplite_table;
extern struct proto udp_prot;
extern struct proto udplite_prot;
extern const struct net_protocol udp_protocol;
extern const struct net_protocol udplite_protocol;
extern struct inet_protosw udplite4_protosw;

extern atomic_long_t udp_memory_allocated;
extern long sysctl_udp_mem[3];
extern int sysctl_udp_rmem_min;
extern int sysctl_udp_wmem_min;
// Boot option "uhash_entries=": requested slot count, 0 automatic.
extern unsigned long uhash_entries;

void udp_table_init(struct udp_table *table, const char *name);
void udp_init(void);
void udplite4_register(void);

// ---- tables
int udp_lib_get_port(struct sock *sk, unsigned short snum, int (*saddr_comp)(const struct sock *, const struct sock *),
                     unsigned int hash2_nulladdr);
int udp_v4_get_port(struct sock *sk, unsigned short snum);
int ipv4_rcv_saddr_equal(const struct sock *sk1, const struct sock *sk2);
void udp_lib_hash(struct sock *sk);
void udp_lib_unhash(struct sock *sk);
void udp_lib_rehash(struct sock *sk, u16 newhash);
void udp_v4_rehash(struct sock *sk);
// Secondary-chain hash of (IPv4 address, port).
u32 udp4_portaddr_hash(const struct net *net, __be32 saddr, unsigned int port);
struct sock *__udp4_lib_lookup(struct net *net, __be32 saddr, __be16 sport, __be32 daddr, __be16 dport, int dif,
                               struct udp_table *table);
struct sock *udp4_lib_lookup(struct net *net, __be32 saddr, __be16 sport, __be32 daddr, __be16 dport, int dif);

// ---- send
int udp_sendmsg(struct kiocb *iocb, struct sock *sk, struct msghdr *msg, size_t len);
int udp_sendpage(struct sock *sk, struct page *page, int offset, size_t size, int flags);
int udp_push_pending_frames(struct sock *sk);
void udp_flush_pending_frames(struct sock *sk);
void udp4_hwcsum(struct sk_buff *skb, __be32 src, __be32 dst);
void udp_set_csum(bool nocheck, struct sk_buff *skb, __be32 saddr, __be32 daddr, int len);
int udplite_getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb);

// ---- receive
int udp_rcv(struct sk_buff *skb);
int udplite_rcv(struct sk_buff *skb);
int __udp4_lib_rcv(struct sk_buff *skb, struct udp_table *table, int proto);
int udp_queue_rcv_skb(struct sock *sk, struct sk_buff *skb);
int __udp_queue_rcv_skb(struct sock *sk, struct sk_buff *skb);
void udp_v4_early_demux(struct sk_buff *skb);
int udp_recvmsg(struct kiocb *iocb, struct sock *sk, struct msghdr *msg, size_t len, int noblock, int flags,
                int *addr_len);
int first_packet_length(struct sock *sk);
int udp_ioctl(struct sock *sk, int cmd, unsigned long arg);
unsigned int udp_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait);

// ---- options, errors, teardown
int udp_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen);
int udp_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen);
int udp_lib_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen,
                       int (*push_pending_frames)(struct sock *));
int udp_lib_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen);
void udp_encap_enable(void);
int udp_disconnect(struct sock *sk, int flags);
void udp_destroy_sock(struct sock *sk);
void udp_lib_close(struct sock *sk, long timeout);
void udp_err(struct sk_buff *skb, u32 info);
void udplite_err(struct sk_buff *skb, u32 info);
void __udp4_lib_err(struct sk_buff *skb, u32 info, struct udp_table *table);
int udplite_sk_init(struct sock *sk);

// ---- /proc/net/udp and udplite
int udp_proc_register(struct net *net, struct udp_seq_afinfo *afinfo);
void udp_proc_unregister(struct net *net, struct udp_seq_afinfo *afinfo);
int udp_seq_open(struct inode *inode, struct file *file);
// The file both tables' /proc entries open: the table comes from the
// entry's data.
extern const struct file_operations udp_afinfo_seq_fops;
int udp4_seq_show(struct seq_file *seq, void *v);

// ---- receive checksums, shared by both families
// UDP-Lite's coverage checks on a received datagram: sets the control
// block's coverage; 1 when it must go as a checksum error.
int udplite_checksum_init(struct sk_buff *skb, struct udphdr *uh);
// Completes the sum over the covered bytes; non-zero when it is wrong.
__sum16 __udp_lib_checksum_complete(struct sk_buff *skb);
// The receive checksum set-up of both families, given the family's
// pseudo-header sum: 0 to go on, non-zero for a checksum error.
int udp_lib_csum_init(struct sk_buff *skb, struct udphdr *uh, int proto, __wsum psum);

} // extern "C"

static inline bool udp_csum_known_good(const struct sk_buff *skb)
{
    return skb->csum_valid || skb_csum_unnecessary(skb);
}

// Non-zero when a datagram not yet known good fails its sum.
static inline bool udp_lib_checksum_complete(struct sk_buff *skb)
{
    return !udp_csum_known_good(skb) && __udp_lib_checksum_complete(skb);
}

// Is the IPv4 encapsulation hook on (it never goes off again).
bool udp_encap_needed(void);

// The IPv4 network layer: header helpers, the per-packet control block
// (`inet_skb_parm`, IPCB), control data of a send (`ipcm_cookie`), and the
// entry points of receive, local delivery, output, corked datagrams,
// header options, fragmentation, reassembly, forwarding and the socket
// options, whichever file of net/ipv4 builds them.
//
// Contexts: receive and forwarding run in packet (softirq) context on any
// CPU without a lock of their own; output runs in process context under
// the socket lock or in packet context; the corked-datagram calls need the
// socket lock (or exclusive use of a per-CPU control socket).
#pragma once

#include <tovix/dst.h>
#include <tovix/inet_sock.h>
#include <tovix/netdevice.h>
#include <tovix/skbuff.h>
#include <tovix/snmp.h>
#include <tovix/spinlock.h>
#include <tovix/types.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/ip.h>

// Fragmenting a datagram along its fragment list gave up at `stop`: the
// parts before it, already charged to the socket one by one, go back to
// the head, which owns their memory again (IPv4 and IPv6 alike).
static inline void ip_frag_list_unclaim(struct sk_buff *head, struct sk_buff *stop)
{
    struct sk_buff *frag;
    skb_walk_frags(head, frag) {
        if (frag == stop)
            break;
        frag->sk = nullptr;
        frag->destructor = nullptr;
        head->truesize += frag->truesize;
    }
}

struct net;
struct rtable;
struct flowi4;
struct msghdr;
struct page;
struct sock;
struct net_device;
struct packet_type;

// `frag_off` bits (host order; compare against ntohs of the field).
constexpr u16 IP_CE = 0x8000;     // congestion, reserved
constexpr u16 IP_DF = 0x4000;     // don't fragment
constexpr u16 IP_MF = 0x2000;     // more fragments
constexpr u16 IP_OFFSET = 0x1FFF; // offset in 8-byte units

// The IPv4 layer's part of a buffer's control area.
struct inet_skb_parm {
    struct ip_options opt; // parsed options of the header
    unsigned char flags;   // IPSKB_*
    u16 frag_max_size;     // largest fragment seen by reassembly
};
static_assert(sizeof(struct inet_skb_parm) <= sizeof(((struct sk_buff *)nullptr)->cb));

// `inet_skb_parm.flags`
constexpr unsigned char IPSKB_FORWARDED = 0x01;
constexpr unsigned char IPSKB_XFRM_TUNNEL_SIZE = 0x02;
constexpr unsigned char IPSKB_XFRM_TRANSFORMED = 0x04;
constexpr unsigned char IPSKB_FRAG_COMPLETE = 0x08;
constexpr unsigned char IPSKB_REROUTED = 0x10;

static inline struct inet_skb_parm *IPCB(const struct sk_buff *skb) { return (struct inet_skb_parm *)skb->cb; }

// Control data of one send, filled from the socket and the sendmsg
// control messages.
struct ipcm_cookie {
    __be32 addr;
    int oif;
    struct ip_options_rcu *opt;
    u8 tx_flags;
    u8 ttl;     // 0: default
    s16 tos;    // -1: the socket's
    char priority;
};

// A raw socket on the router-alert chain.
struct ip_ra_chain {
    struct ip_ra_chain *next; // under RCU
    struct sock *sk;          // cleared when the socket leaves
    union {
        void (*destructor)(struct sock *sk);
        struct sock *saved_sk;
    };
    struct callback_head rcu;
};

// Arguments of a stateless reply (ip_send_unicast_reply).
struct ip_reply_arg {
    struct iovec iov[1];
    int flags;        // IP_REPLY_ARG_NOSRCCHECK
    __wsum csum;      // partial checksum of the transport header
    int csumoffset;   // checksum position in 16-bit words; < 0: none
    int bound_dev_if;
    u8 tos;
};
constexpr int IP_REPLY_ARG_NOSRCCHECK = 1;

// Who asks for reassembly (keys separate queues).
enum ip_defrag_users {
    IP_DEFRAG_LOCAL_DELIVER,
    IP_DEFRAG_CALL_RA_CHAIN,
    IP_DEFRAG_CONNTRACK_IN,
    __IP_DEFRAG_CONNTRACK_IN_END = IP_DEFRAG_CONNTRACK_IN + 0xFFFF,
    IP_DEFRAG_CONNTRACK_OUT,
    __IP_DEFRAG_CONNTRACK_OUT_END = IP_DEFRAG_CONNTRACK_OUT + 0xFFFF,
    IP_DEFRAG_CONNTRACK_BRIDGE_IN,
    __IP_DEFRAG_CONNTRACK_BRIDGE_IN = IP_DEFRAG_CONNTRACK_BRIDGE_IN + 0xFFFF,
    IP_DEFRAG_VS_IN,
    IP_DEFRAG_VS_OUT,
    IP_DEFRAG_VS_FWD,
    IP_DEFRAG_AF_PACKET,
    IP_DEFRAG_MACVLAN,
};

// ---- header helpers
static inline struct iphdr *ip_hdr(const struct sk_buff *skb) { return (struct iphdr *)skb_network_header(skb); }
static inline unsigned int ip_hdrlen(const struct sk_buff *skb) { return ip_hdr(skb)->ihl * 4u; }
static inline bool ip_is_fragment(const struct iphdr *iph) { return (iph->frag_off & cpu_to_be16(IP_MF | IP_OFFSET)) != 0; }

// Decrements the TTL, keeping the checksum right incrementally.
static inline int ip_decrease_ttl(struct iphdr *iph)
{
    u32 check = iph->check;
    check += cpu_to_be16(0x0100);
    iph->check = (u16)(check + (check >= 0xFFFF));
    return --iph->ttl;
}

// Whether datagrams of `sk` on `dst` go out with DF.
static inline bool ip_dont_fragment(const struct sock *sk, const struct dst_entry *dst)
{
    u8 pmtudisc = inet_sk(sk)->pmtudisc;
    return pmtudisc == IP_PMTUDISC_DO || (pmtudisc == IP_PMTUDISC_WANT && !dst_metric_locked(dst, RTAX_MTU));
}

// Whether the socket lets its datagrams be fragmented locally.
static inline bool ip_sk_ignore_df(const struct sock *sk)
{
    u8 pmtudisc = inet_sk(sk)->pmtudisc;
    return pmtudisc < IP_PMTUDISC_DO || pmtudisc == IP_PMTUDISC_OMIT;
}

// Whether the socket takes path-MTU news (no for the interface modes).
static inline bool ip_sk_accept_pmtu(const struct sock *sk)
{
    u8 pmtudisc = inet_sk(sk)->pmtudisc;
    return pmtudisc != IP_PMTUDISC_INTERFACE && pmtudisc != IP_PMTUDISC_OMIT;
}

// Whether the socket sends at the path MTU rather than the device's.
static inline bool ip_sk_use_pmtu(const struct sock *sk) { return inet_sk(sk)->pmtudisc < IP_PMTUDISC_PROBE; }

// Milliseconds since midnight UT, in network order, for timestamp options.
__be32 inet_current_timestamp(void);

extern "C" {

// ---- tunables and shared state
extern int sysctl_ip_default_ttl; // 64
extern int sysctl_ip_early_demux; // 1
extern struct packet_type ip_packet_type; // registered by the family's start-up
extern struct ip_ra_chain *ip_ra_chain;   // under RCU; written under ip_ra_lock
extern spinlock_t ip_ra_lock;

// The layer's start-up: the route layer, peers and the reply senders.
void ip_init(void);

// ---- receive and local delivery
int ip_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev);
int ip_local_deliver(struct sk_buff *skb);
// 1 when a router-alert socket took the packet (do not touch it again).
int ip_call_ra_chain(struct sk_buff *skb);

// ---- output
void ip_send_check(struct iphdr *iph);
int __ip_local_out(struct sk_buff *skb);
int ip_local_out_sk(struct sock *sk, struct sk_buff *skb);
static inline int ip_local_out(struct sk_buff *skb) { return ip_local_out_sk(skb->sk, skb); }
int ip_queue_xmit(struct sock *sk, struct sk_buff *skb, struct flowi *fl);
int ip_build_and_send_pkt(struct sk_buff *skb, struct sock *sk, __be32 saddr, __be32 daddr,
                          struct ip_options_rcu *opt);
int ip_output(struct sock *sk, struct sk_buff *skb);
int ip_mc_output(struct sock *sk, struct sk_buff *skb);
void ip_send_unicast_reply(struct net *net, struct sk_buff *skb, __be32 daddr, __be32 saddr,
                           const struct ip_reply_arg *arg, unsigned int len);

// ---- corked datagrams
typedef int (*ip_getfrag_t)(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb);
int ip_generic_getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb);
// Copies up to `copy` bytes of a corked datagram into its tail buffer:
// into the linear area, or (`sg`, a device that gathers) into the page
// fragment `pfrag` shared by the socket's sends.  The bytes copied (at most
// one page fragment's room), or -EFAULT, -ENOMEM, -EMSGSIZE (no fragment
// slot left); IPv4 and IPv6 corking share it.
int ip_append_to_tail(struct sock *sk, struct sk_buff *skb, struct page_frag *pfrag, bool sg, ip_getfrag_t getfrag,
                      void *from, int offset, int copy);
int ip_append_data(struct sock *sk, struct flowi4 *fl4, ip_getfrag_t getfrag, void *from, int length,
                   int transhdrlen, struct ipcm_cookie *ipc, struct rtable **rtp, unsigned int flags);
ssize_t ip_append_page(struct sock *sk, struct flowi4 *fl4, struct page *page, int offset, size_t size, int flags);
struct sk_buff *__ip_make_skb(struct sock *sk, struct flowi4 *fl4, struct sk_buff_head *queue,
                              struct inet_cork *cork);
int ip_send_skb(struct net *net, struct sk_buff *skb);
int ip_push_pending_frames(struct sock *sk, struct flowi4 *fl4);
void ip_flush_pending_frames(struct sock *sk);
struct sk_buff *ip_make_skb(struct sock *sk, struct flowi4 *fl4, ip_getfrag_t getfrag, void *from, int length,
                            int transhdrlen, struct ipcm_cookie *ipc, struct rtable **rtp, unsigned int flags);
static inline struct sk_buff *ip_finish_skb(struct sock *sk, struct flowi4 *fl4)
{
    return __ip_make_skb(sk, fl4, &sk->sk_write_queue, &inet_sk(sk)->cork.base);
}

// ---- header options
int ip_options_compile(struct net *net, struct ip_options *opt, struct sk_buff *skb);
int ip_options_rcv_srr(struct sk_buff *skb);
void ip_options_build(struct sk_buff *skb, struct ip_options *opt, __be32 daddr, struct rtable *rt, int is_frag);
int ip_options_echo(struct ip_options *dopt, struct sk_buff *skb);
void ip_options_fragment(struct sk_buff *skb);
void ip_options_undo(struct ip_options *opt);
int ip_options_get(struct net *net, struct ip_options_rcu **optp, unsigned char *data, int optlen);
int ip_options_get_from_user(struct net *net, struct ip_options_rcu **optp, unsigned char __user *data, int optlen);
void ip_forward_options(struct sk_buff *skb);

// ---- fragmentation, reassembly, forwarding
int ip_fragment(struct sk_buff *skb, int (*output)(struct sk_buff *));
void ip_copy_metadata(struct sk_buff *to, struct sk_buff *from);
int ip_defrag(struct sk_buff *skb, u32 user);
struct sk_buff *ip_check_defrag(struct sk_buff *skb, u32 user);
int ip_forward(struct sk_buff *skb);

// ---- socket options, control messages, error queue
int ip_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen);
int ip_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen);
int ip_cmsg_send(struct net *net, struct msghdr *msg, struct ipcm_cookie *ipc, bool allow_ipv6);
void ip_cmsg_recv(struct msghdr *msg, struct sk_buff *skb);
// The error queue both families share: the first entry taken (the
// socket's pending error becomes the next entry's), and an entry's
// description, whose address lies at `addr` in its network header.
struct sk_buff *sock_dequeue_err(struct sock *sk);
void sock_set_exterr(struct sk_buff *skb, int err, u8 origin, u8 type, u8 code, u32 info, const u8 *addr,
                     __be16 port);
void ipv4_pktinfo_prepare(const struct sock *sk, struct sk_buff *skb);
void ip_icmp_error(struct sock *sk, struct sk_buff *skb, int err, __be16 port, u32 info, u8 *payload);
void ip_local_error(struct sock *sk, int err, __be32 daddr, __be16 dport, u32 info);
int ip_recv_error(struct sock *sk, struct msghdr *msg, int len, int *addr_len);
int ip_ra_control(struct sock *sk, unsigned char on, void (*destructor)(struct sock *));

// ---- identification (the route layer's generator)
void __ip_select_ident(struct iphdr *iph, int segs);

} // extern "C"

// The identification of an outgoing header: the socket's counter for DF
// datagrams of a connected socket, 0 for an unconnected one, else the
// shared generator with `segs` identifiers.
static inline void ip_select_ident_segs(struct sk_buff *skb, struct sock *sk, int segs)
{
    struct iphdr *iph = ip_hdr(skb);
    if ((iph->frag_off & cpu_to_be16(IP_DF)) && !skb->ignore_df) {
        if (sk && inet_sk(sk)->inet_daddr) {
            iph->id = cpu_to_be16(inet_sk(sk)->inet_id);
            inet_sk(sk)->inet_id += segs;
        } else {
            iph->id = 0;
        }
    } else {
        __ip_select_ident(iph, segs);
    }
}
static inline void ip_select_ident(struct sk_buff *skb, struct sock *sk) { ip_select_ident_segs(skb, sk, 1); }

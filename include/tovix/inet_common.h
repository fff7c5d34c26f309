// The IPv4 socket family: the registry of socket types, the proto_ops
// every IPv4 socket type shares, kernel control sockets, the per-CPU MIB
// sums, and the IPv4 level of socket options and control messages.
//
// Socket operations run in process context and may sleep; they take the
// socket lock themselves.  The registry is written under `inetsw_lock`
// with bottom halves off and read under RCU.
#pragma once

#include <tovix/list.h>
#include <tovix/net.h>
#include <tovix/types.h>
#include <tovix/byteorder.h>

struct msghdr;
struct net;
struct proto;
struct sk_buff;
struct sock;
struct sockaddr;
struct ipcm_cookie;

// One socket type of the family.
struct inet_protosw {
    struct list_head list;
    unsigned short type;
    unsigned short protocol; // 0: IPPROTO_IP, the wildcard
    struct proto *prot;
    const struct proto_ops *ops;
    unsigned char flags;
};

enum {
    INET_PROTOSW_REUSE = 0x01,     // new sockets start with skc_reuse 1
    INET_PROTOSW_PERMANENT = 0x02, // never overridden nor unregistered
    INET_PROTOSW_ICSK = 0x04,      // connection-oriented
};

// One member of the router-alert chain: a raw socket that wants every
// packet carrying the router-alert option.
struct ip_ra_chain {
    struct ip_ra_chain *next; // RCU
    struct sock *sk;          // none once unlinked
    void (*destructor)(struct sock *sk);
    struct rcu_head rcu;
};

extern "C" {

extern const struct proto_ops inet_stream_ops;
extern const struct proto_ops inet_dgram_ops;
extern const struct proto_ops inet_sockraw_ops;

// Global switches of net.ipv4.
extern int sysctl_ip_nonlocal_bind;
extern int sysctl_ip_dynaddr;

void inet_register_protosw(struct inet_protosw *p);
void inet_unregister_protosw(struct inet_protosw *p);

int inet_release(struct socket *sock);
int inet_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len);
int inet_dgram_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags);
int __inet_stream_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags);
int inet_stream_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags);
int inet_accept(struct socket *sock, struct socket *newsock, int flags);
int inet_getname(struct socket *sock, struct sockaddr *uaddr, int *uaddr_len, int peer);
int inet_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg);
int inet_listen(struct socket *sock, int backlog);
int inet_shutdown(struct socket *sock, int how);
int inet_sendmsg(struct kiocb *iocb, struct socket *sock, struct msghdr *msg, size_t size);
int inet_recvmsg(struct kiocb *iocb, struct socket *sock, struct msghdr *msg, size_t size, int flags);
ssize_t inet_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags);
void inet_sock_destruct(struct sock *sk);
int inet_sk_rebuild_header(struct sock *sk);
// Gives `sk` a local port when its prot wants one before sending.
int inet_autobind(struct sock *sk);

// A kernel socket of `net`, unhashed so input never finds it.
int inet_ctl_sock_create(struct sock **sk, unsigned short family, unsigned short type, unsigned char protocol,
                         struct net *net);

// Sums one counter of a per-CPU MIB block over every possible CPU; the
// 64-bit form rereads a CPU while its update sequence moves.
unsigned long snmp_fold_field(void *mib, int offt);
u64 snmp_fold_field64(void *mib, int offt, size_t syncp_offset);

// Start-up of the whole IPv4 layer.
int inet_init(void);

// ---- the IPv4 level of socket options and control messages
int ip_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen);
int ip_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen);
int ip_cmsg_send(struct net *net, struct msghdr *msg, struct ipcm_cookie *ipc, bool allow_ipv6);
void ip_cmsg_recv(struct msghdr *msg, struct sk_buff *skb);
void ipv4_pktinfo_prepare(const struct sock *sk, struct sk_buff *skb);
void ip_icmp_error(struct sock *sk, struct sk_buff *skb, int err, __be16 port, u32 info, u8 *payload);
void ip_local_error(struct sock *sk, int err, __be32 daddr, __be16 port, u32 info);
int ip_recv_error(struct sock *sk, struct msghdr *msg, int len, int *addr_len);
int ip_ra_control(struct sock *sk, unsigned char on, void (*destructor)(struct sock *));

// Raw sockets on the router-alert chain, read under RCU by IPv4 input.
extern struct ip_ra_chain *ip_ra_chain;

} // extern "C"

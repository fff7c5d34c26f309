// The IPv4 socket family: the registry of socket types, the proto_ops
// every IPv4 socket type shares and kernel control sockets.  The IPv4
// level of socket options and control messages is declared in <tovix/ip.h>.
//
// Socket operations run in process context and may sleep; they take the
// socket lock themselves.  The registry is written under `inetsw_lock`
// with bottom halves off and read under RCU.
#pragma once

#include <tovix/dst.h>
#include <tovix/errno.h>
#include <tovix/rcupdate.h>
#include <tovix/list.h>
#include <tovix/net.h>
#include <tovix/percpu.h>
#include <tovix/preempt.h>
#include <tovix/sock.h>
#include <tovix/types.h>
#include <tovix/byteorder.h>

struct msghdr;
struct net;
struct proto;
struct sock;
struct sockaddr;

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

// Both families' registries: one list per socket type.
//
// The registration in `head` (read under RCU) that serves `*protocol`:
// the entry of that protocol, or for protocol 0 the first entry (whose
// protocol it adopts), or else a wildcard entry (protocol 0).  None: *err
// is -ESOCKTNOSUPPORT for an empty list, -EPROTONOSUPPORT otherwise.
static inline struct inet_protosw *inet_protosw_find(struct list_head *head, int *protocol, int *err)
{
    *err = -ESOCKTNOSUPPORT;
    for (struct list_head *lh = rcu_dereference(head->next); lh != head; lh = rcu_dereference(lh->next)) {
        struct inet_protosw *a = list_entry(lh, struct inet_protosw, list);
        *err = 0;
        if (*protocol == a->protocol) {
            if (*protocol != 0)
                return a;
        } else {
            if (*protocol == 0) {
                *protocol = a->protocol;
                return a;
            }
            if (a->protocol == 0)
                return a;
        }
        *err = -EPROTONOSUPPORT;
    }
    return nullptr;
}

// Where `p` goes in `head` (under the registry's lock): after the last
// permanent entry, so a later non-permanent registration is found before
// an earlier one; null when a permanent entry already has its protocol.
static inline struct list_head *inet_protosw_slot(struct list_head *head, const struct inet_protosw *p)
{
    struct list_head *last_perm = head;
    for (struct list_head *lh = head->next; lh != head; lh = lh->next) {
        struct inet_protosw *answer = list_entry(lh, struct inet_protosw, list);
        if (!(INET_PROTOSW_PERMANENT & answer->flags))
            break;
        if (p->protocol == answer->protocol)
            return nullptr;
        last_perm = lh;
    }
    return last_perm;
}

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
void inet_ctl_sock_destroy(struct sock *sk);

// Start-up of the whole IPv4 layer.
int inet_init(void);

} // extern "C"

// This CPU's control socket out of `socks` (one per CPU), locked with
// bottom halves off; none when a send on this CPU already holds it (its
// output led back into ICMP): the caller then sends nothing rather than
// deadlock.  Shared by ICMP and ICMPv6.
static inline struct sock *inet_ctl_sock_trylock(struct sock *const *socks)
{
    local_bh_disable();
    struct sock *sk = socks[raw_smp_processor_id()];
    if (unlikely(!spin_trylock(&sk->sk_lock.slock))) {
        local_bh_enable();
        return nullptr;
    }
    return sk;
}
static inline void inet_ctl_sock_unlock(struct sock *sk)
{
    spin_unlock(&sk->sk_lock.slock);
    local_bh_enable();
}

// Drops a socket's cached route (owner lock held); the next send resolves
// a new one.
static inline void inet_sk_dst_reset(struct sock *sk)
{
    sk->sk_tx_queue_mapping = -1;
    struct dst_entry *old = __atomic_exchange_n(&sk->sk_dst_cache, nullptr, __ATOMIC_ACQ_REL);
    dst_release(old);
}

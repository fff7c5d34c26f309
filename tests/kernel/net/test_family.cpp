// The test family (see test_family.h): datagram sockets that deliver to
// each other by port through the generic socket paths: sock_alloc_send_skb
// on the sender, sock_queue_rcv_skb into the receiver, skb_recv_datagram
// and skb_copy_datagram_iovec on the reader, datagram_poll, and an ioctl
// that knows no command, so device ioctls reach dev_ioctl.  A received
// datagram is stamped on arrival, so the time-stamp control messages
// have something to report.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "test_family.h"

#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/list.h>
#include <tovix/net.h>
#include <tovix/net_namespace.h>
#include <tovix/scm.h>
#include <tovix/skbuff.h>
#include <tovix/sock.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/timekeeping.h>
#include <tovix/uio.h>

namespace {

struct ktest_sock {
    struct sock sk; // first: the socket is its sock
    unsigned int port;
    unsigned int peer; // 0: not connected
    struct list_head node;
};

ktest_sock *ksk(struct sock *sk) { return reinterpret_cast<ktest_sock *>(sk); }

DEFINE_SPINLOCK(ports_lock);
LIST_HEAD(bound_socks);
unsigned int next_port = 1000;

struct proto ktest_proto = {};

// The bound socket of a port, with a reference; none if unbound.
struct sock *lookup_port(unsigned int port)
{
    struct sock *found = nullptr;
    spin_lock_bh(&ports_lock);
    ktest_sock *k;
    list_for_each_entry(k, &bound_socks, node)
    {
        if (k->port == port) {
            found = &k->sk;
            sock_hold(found);
            break;
        }
    }
    spin_unlock_bh(&ports_lock);
    return found;
}

// Binds to `port` (0: the next free one): 0 or -EADDRINUSE/-EINVAL.
int bind_port(ktest_sock *k, unsigned int port)
{
    int err = 0;
    spin_lock_bh(&ports_lock);
    if (k->port)
        err = -EINVAL;
    else {
        if (!port) {
            for (;;) {
                port = next_port++;
                bool used = false;
                ktest_sock *o;
                list_for_each_entry(o, &bound_socks, node) if (o->port == port) used = true;
                if (!used)
                    break;
            }
        } else {
            ktest_sock *o;
            list_for_each_entry(o, &bound_socks, node) if (o->port == port) err = -EADDRINUSE;
        }
        if (!err) {
            k->port = port;
            list_add(&k->node, &bound_socks);
        }
    }
    spin_unlock_bh(&ports_lock);
    return err;
}

int addr_port(struct sockaddr *uaddr, int len, unsigned int *port)
{
    auto *a = reinterpret_cast<struct sockaddr_ktest *>(uaddr);
    if (len < (int)sizeof(*a) || a->skt_family != AF_KTEST)
        return -EINVAL;
    *port = a->skt_port;
    return 0;
}

int ktest_release(struct socket *sock)
{
    struct sock *sk = sock->sk;
    if (!sk)
        return 0;
    ktest_sock *k = ksk(sk);
    spin_lock_bh(&ports_lock);
    if (k->port)
        list_del(&k->node);
    k->port = 0;
    spin_unlock_bh(&ports_lock);
    sock->sk = nullptr;
    skb_queue_purge(&sk->sk_receive_queue);
    sk_common_release(sk);
    return 0;
}

int ktest_bind(struct socket *sock, struct sockaddr *uaddr, int len)
{
    unsigned int port;
    int err = addr_port(uaddr, len, &port);
    return err ? err : bind_port(ksk(sock->sk), port);
}

int ktest_connect(struct socket *sock, struct sockaddr *uaddr, int len, int)
{
    unsigned int port;
    int err = addr_port(uaddr, len, &port);
    if (err)
        return err;
    ktest_sock *k = ksk(sock->sk);
    if (!k->port && (err = bind_port(k, 0)))
        return err;
    k->peer = port;
    sock->state = SS_CONNECTED;
    return 0;
}

int ktest_socketpair(struct socket *a, struct socket *b)
{
    ktest_sock *ka = ksk(a->sk), *kb = ksk(b->sk);
    int err = bind_port(ka, 0);
    if (!err)
        err = bind_port(kb, 0);
    if (err)
        return err;
    ka->peer = kb->port;
    kb->peer = ka->port;
    a->state = b->state = SS_CONNECTED;
    return 0;
}

int ktest_getname(struct socket *sock, struct sockaddr *uaddr, int *len, int peer)
{
    ktest_sock *k = ksk(sock->sk);
    auto *a = reinterpret_cast<struct sockaddr_ktest *>(uaddr);
    if (peer == 1 && !k->peer)
        return -ENOTCONN;
    a->skt_family = AF_KTEST;
    a->skt_pad = 0;
    a->skt_port = peer ? k->peer : k->port;
    *len = sizeof(*a);
    return 0;
}

int ktest_ioctl(struct socket *, unsigned int, unsigned long) { return -ENOIOCTLCMD; }

int ktest_shutdown(struct socket *sock, int how)
{
    if (how < SHUT_RD || how > SHUT_RDWR)
        return -EINVAL;
    struct sock *sk = sock->sk;
    lock_sock(sk);
    sk->sk_shutdown |= (unsigned)(how + 1);
    sk->sk_state_change(sk);
    release_sock(sk);
    return 0;
}

int ktest_sendmsg(struct kiocb *, struct socket *sock, struct msghdr *msg, size_t len)
{
    struct sock *sk = sock->sk;
    ktest_sock *k = ksk(sk);
    unsigned int port = k->peer;
    int err;

    if (msg->msg_flags & MSG_OOB)
        return -EOPNOTSUPP;
    if (msg->msg_name) {
        err = addr_port(static_cast<struct sockaddr *>(msg->msg_name), msg->msg_namelen, &port);
        if (err)
            return err;
    }
    if (!port)
        return -EDESTADDRREQ;
    if (msg->msg_controllen) {
        struct scm_cookie scm = {};
        err = __scm_send(sock, msg, &scm);
        if (err)
            return err;
        put_pid(scm.pid);
        __scm_destroy(&scm);
    }
    if (!k->port && (err = bind_port(k, 0)))
        return err;
    if (len > 65536)
        return -EMSGSIZE;

    struct sk_buff *skb = sock_alloc_send_skb(sk, len, msg->msg_flags & MSG_DONTWAIT, &err);
    if (!skb)
        return err;
    err = memcpy_fromiovec(skb_put(skb, (unsigned)len), msg->msg_iov, (int)len);
    if (err) {
        kfree_skb(skb);
        return err;
    }
    // The sender's port travels in the control block.
    memcpy(skb->cb, &k->port, sizeof(k->port));

    struct sock *peer = lookup_port(port);
    if (!peer) {
        kfree_skb(skb);
        return -ECONNREFUSED;
    }
    skb_orphan(skb);
    skb->tstamp = ktime_get_real();
    // A full receiver drops silently: datagrams are never an error to
    // the sender for the receiver's sake.
    if (sock_queue_rcv_skb(peer, skb) < 0)
        kfree_skb(skb);
    sock_put(peer);
    return (int)len;
}

int ktest_recvmsg(struct kiocb *, struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
    struct sock *sk = sock->sk;
    int err;
    if (flags & ~(MSG_PEEK | MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_CLOEXEC))
        return -EOPNOTSUPP;
    struct sk_buff *skb = skb_recv_datagram(sk, (unsigned)flags, flags & MSG_DONTWAIT, &err);
    if (!skb)
        return err;
    size_t copied = skb->len;
    if (copied > size) {
        copied = size;
        msg->msg_flags |= MSG_TRUNC;
    }
    err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, (int)copied);
    if (!err) {
        if (msg->msg_name) {
            auto *a = static_cast<struct sockaddr_ktest *>(msg->msg_name);
            a->skt_family = AF_KTEST;
            a->skt_pad = 0;
            memcpy(&a->skt_port, skb->cb, sizeof(a->skt_port));
            msg->msg_namelen = sizeof(*a);
        }
        sock_recv_ts_and_drops(msg, sk, skb);
        err = (flags & MSG_TRUNC) ? (int)skb->len : (int)copied;
    }
    skb_free_datagram(sk, skb);
    return err;
}

const struct proto_ops ktest_dgram_ops = {
    .family = PF_KTEST,
    .owner = nullptr,
    .release = ktest_release,
    .bind = ktest_bind,
    .connect = ktest_connect,
    .socketpair = ktest_socketpair,
    .accept = sock_no_accept,
    .getname = ktest_getname,
    .poll = datagram_poll,
    .ioctl = ktest_ioctl,
    .listen = sock_no_listen,
    .shutdown = ktest_shutdown,
    .setsockopt = sock_no_setsockopt,
    .getsockopt = sock_no_getsockopt,
    .sendmsg = ktest_sendmsg,
    .recvmsg = ktest_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = sock_no_sendpage,
};

int ktest_create(struct net *net, struct socket *sock, int protocol, int)
{
    if (sock->type != SOCK_DGRAM)
        return -ESOCKTNOSUPPORT;
    if (protocol != 0 && protocol != KTEST_PROTO)
        return -EPROTONOSUPPORT;
    struct sock *sk = sk_alloc(net, PF_KTEST, GFP_KERNEL_CTX, &ktest_proto);
    if (!sk)
        return -ENOBUFS;
    sock->ops = &ktest_dgram_ops;
    sock_init_data(sock, sk);
    sk->sk_protocol = KTEST_PROTO;
    ksk(sk)->port = 0;
    ksk(sk)->peer = 0;
    INIT_LIST_HEAD(&ksk(sk)->node);
    return 0;
}

const struct net_proto_family ktest_family = {
    .family = PF_KTEST,
    .create = ktest_create,
    .owner = nullptr,
};

int __init ktest_family_init(void)
{
    ktest_proto.obj_size = sizeof(ktest_sock);
    strcpy(ktest_proto.name, "KTEST");
    int err = proto_register(&ktest_proto, 1);
    if (err)
        return err;
    return sock_register(&ktest_family);
}

} // namespace

device_initcall(ktest_family_init);

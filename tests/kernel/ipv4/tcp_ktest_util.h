// Pieces the TCP suites share when they drive a hand-made socket without
// a route, or real sockets over lo: the counters they read, lo brought
// up, user-space calls made on kernel buffers, a transmit hook that counts
// and drops, the test protocol's first setup and the teardown every such
// socket needs.
#pragma once

#include <tovix/inet_connection_sock.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/percpu_counter.h>
#include <tovix/rtnetlink.h>
#include <tovix/skbuff.h>
#include <tovix/snmp.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <tovix/tcp.h>
#include <tovix/uaccess.h>

namespace tcpfx {

inline unsigned long net_mib(int field) { return snmp_fold_field(init_net.mib.net_statistics, field); }
inline unsigned long tcp_mib(int field) { return snmp_fold_field(init_net.mib.tcp_statistics, field); }

// lo up, for the suites whose sockets talk over it.
inline void lo_up()
{
    rtnl_lock();
    struct net_device *lo = init_net.loopback_dev;
    if (!(lo->flags & IFF_UP))
        dev_open(lo);
    rtnl_unlock();
}

// Runs a call that copies to or from "user" memory on kernel buffers.
template <typename F> int as_user(F call)
{
    mm_segment_t old = get_fs();
    set_fs(KERNEL_DS);
    int err = call();
    set_fs(old);
    return err;
}

// What the socket sends (ACKs, data, retransmissions) is counted and
// dropped: no route is needed.
inline int segments_sent;

inline int count_xmit(struct sock *, struct sk_buff *skb, struct flowi *)
{
    segments_sent++;
    kfree_skb(skb);
    return 0;
}

inline void no_send_check(struct sock *, struct sk_buff *) {}

constexpr struct inet_connection_sock_af_ops make_counting_af_ops()
{
    struct inet_connection_sock_af_ops ops{};
    ops.queue_xmit = count_xmit;
    ops.send_check = no_send_check;
    ops.net_header_len = 20;
    return ops;
}

inline constinit struct inet_connection_sock_af_ops counting_af_ops = make_counting_af_ops();

// Names the suite's protocol and sizes it for a TCP socket, the first
// time only; true on that first call, for whatever else the suite sets.
inline bool init_proto(struct proto &prot, const char *name)
{
    if (prot.obj_size)
        return false;
    strlcpy(prot.name, name, sizeof(prot.name));
    prot.obj_size = sizeof(struct tcp_sock);
    return true;
}

// The last of a socket the suite made by hand, once its queues are
// emptied: no timer left to fire, the congestion module let go, and the
// count tcp_init_sock raised taken back.
inline void free_sock(struct sock *sk)
{
    inet_csk_clear_xmit_timers(sk);
    tcp_cleanup_congestion_control(sk);
    percpu_counter_dec(&tcp_sockets_allocated);
    sk_free(sk);
}

} // namespace tcpfx

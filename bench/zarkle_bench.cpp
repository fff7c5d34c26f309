// The packet-hook gates on the datagram path, run in the kernel by
// "ktest=bench_zarkle" (part of `make bench`, under -icount shift=0): one
// 16-byte UDP datagram over lo, sent and received by kernel sockets,
// through IPv4 and through IPv6, first with no hook registered (the
// floor: every gate a patched no-op), then with an accept-all hook at each
// of the family's five points (the local path passes four of them).
#include "kernel_bench.h"
#include "../tests/kernel/zarkle/lo_addr.h"

#include <tovix/errno.h>
#include <tovix/inet_sock.h>
#include <tovix/ktest.h>
#include <tovix/net.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/rtnetlink.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <tovix/uio.h>
#include <tovix/zarkle.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/in6.h>
#include <uapi/tovix/socket.h>

namespace {

using bench::per_op;
using bench::report;

unsigned int accept_all(const struct zk_hook_ops *, struct sk_buff *, const struct net_device *,
                        const struct net_device *, int (*)(struct sk_buff *))
{
    return ZK_ACCEPT;
}

struct family_case {
    int family;
    u8 pf;
    const char *what;
    const char *key;
};

void datagram_with_hooks(ktest *t)
{
    rtnl_lock();
    if (!(init_net.loopback_dev->flags & IFF_UP))
        dev_open(init_net.loopback_dev);
    rtnl_unlock();

    static constexpr family_case cases[] = {
        {AF_INET, ZKPROTO_IPV4, "UDP datagram over lo, IPv4, 5 accept hooks", "zarkle_udp4_lo"},
        {AF_INET6, ZKPROTO_IPV6, "UDP datagram over lo, IPv6, 5 accept hooks", "zarkle_udp6_lo"},
    };
    for (const family_case &c : cases) {
        struct socket *tx = nullptr, *rx = nullptr;
        KT_EXPECT_EQ(t, sock_create_kern(c.family, SOCK_DGRAM, IPPROTO_UDP, &tx), 0);
        KT_EXPECT_EQ(t, sock_create_kern(c.family, SOCK_DGRAM, IPPROTO_UDP, &rx), 0);
        if (!tx || !rx)
            return;
        struct sockaddr_storage ss;
        int len = zk_lo_addr(c.family, &ss, 0);
        KT_EXPECT_EQ(t, kernel_bind(rx, reinterpret_cast<struct sockaddr *>(&ss), len), 0);
        len = zk_lo_addr(c.family, &ss, inet_sk(rx->sk)->inet_num);

        bool failed = false;
        auto trip = [&] {
            u8 data[16] = {};
            struct msghdr msg = {};
            msg.msg_name = &ss;
            msg.msg_namelen = len;
            struct kvec v = {data, sizeof(data)};
            if (kernel_sendmsg(tx, &msg, &v, 1, sizeof(data)) != (int)sizeof(data))
                failed = true;
            struct msghdr in = {};
            struct kvec iv = {data, sizeof(data)};
            if (kernel_recvmsg(rx, &in, &iv, 1, sizeof(data), 0) != (int)sizeof(data))
                failed = true;
        };
        unsigned long floor = per_op(trip);

        struct zk_hook_ops ops[ZK_INET_NUMHOOKS] = {};
        for (unsigned int h = 0; h < ZK_INET_NUMHOOKS; h++) {
            ops[h].hook = accept_all;
            ops[h].pf = c.pf;
            ops[h].hooknum = h;
        }
        KT_EXPECT_EQ(t, zk_register_hooks(ops, ZK_INET_NUMHOOKS), 0);
        unsigned long ticks = per_op(trip, c.key);
        zk_unregister_hooks(ops, ZK_INET_NUMHOOKS);
        KT_EXPECT(t, !failed);
        report(c.what, c.key, ticks, floor);
        sock_release(tx);
        sock_release(rx);
    }
}

} // namespace

KTEST_SUITE(bench_zarkle, KTEST_CASE(datagram_with_hooks));

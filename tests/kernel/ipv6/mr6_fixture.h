// IPv6 multicast routing on test Ethernet devices, driven as a routing
// daemon drives it: a kernel raw ICMPv6 socket takes the options and
// ioctls (on kernel buffers, as a program's calls arrive), and what the
// kernel tells the daemon is read off that socket's receive queue.
//
// Three devices: A and B of the IPv6 fixture plus C, each with the
// multicast route ff00::/8 so that input reaches multicast routing and
// forwarded copies find their way out.  Multicast frames come from A's,
// B's or C's peer host; what leaves is read from each device's capture.
// The devices also send what address configuration and MLD send on a
// link of their own accord (solicitations, reports to ff02:: groups), and
// the daemon's socket also gets ICMPv6 messages the host receives: the
// helpers below look only at copies to the groups of the cases (ff0e::)
// and at messages to the daemon.
#pragma once

#include <initializer_list>

#include <tovix/mroute6.h>
#include <tovix/net.h>
#include <tovix/net_namespace.h>
#include <tovix/rtnetlink.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <tovix/fs.h>
#include <tovix/vsprintf.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/mroute6.h>

#include "../fs/path_ops.h"
#include "ip6_fixture.h"

namespace mr6fx {

using namespace ip6fx;

constexpr struct in6_addr MC_PREFIX = in6(0xff00);
constexpr struct in6_addr GROUP = in6(0xff0e, 0, 0, 0, 0, 0, 0, 0x101);
constexpr struct in6_addr SOURCE = in6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 0x77);
constexpr mac C_PEER_MAC = host_mac(0x63);

inline struct sockaddr_in6 sin6(const struct in6_addr &a)
{
    struct sockaddr_in6 s;
    memset(&s, 0, sizeof(s));
    s.sin6_family = AF_INET6;
    s.sin6_addr = a;
    return s;
}

// One raw socket of the family, a daemon or a privileged bystander.
struct mr6_socket {
    struct socket *s = nullptr;

    mr6_socket() = default;
    mr6_socket(const mr6_socket &) = delete;
    mr6_socket &operator=(const mr6_socket &) = delete;
    ~mr6_socket() { close(); }

    bool open(ktest *t, int protocol = IPPROTO_ICMPV6)
    {
        skb_queue_head_init(&kept);
        int err = sock_create_kern(AF_INET6, SOCK_RAW, protocol, &s);
        if (err)
            ktest_fail(t, __FILE__, __LINE__, "raw IPv6 socket: %d", err);
        return err == 0;
    }
    void close()
    {
        if (s) {
            refresh();
            sock_release(s);
        }
        s = nullptr;
        __skb_queue_purge(&kept);
    }
    struct sock *sk() const { return s->sk; }

    int set(int opt, const void *val, unsigned int len)
    {
        return ethfx::from_user_space([&] { return ip6_mroute_setsockopt(s->sk, opt, (char *)val, len); });
    }
    int set_int(int opt, int v) { return set(opt, &v, sizeof(v)); }
    int get(int opt, int *val, int *len)
    {
        return ethfx::from_user_space([&] { return ip6_mroute_getsockopt(s->sk, opt, (char *)val, len); });
    }
    int ioctl(int cmd, void *arg)
    {
        return ethfx::from_user_space([&] { return ip6mr_ioctl(s->sk, cmd, arg); });
    }
    int attach() { return set_int(MRT6_INIT, 1); }
    int add_mif(mifi_t mifi, struct net_device *dev, u8 flags = 0, u8 threshold = 1)
    {
        struct mif6ctl m;
        memset(&m, 0, sizeof(m));
        m.mif6c_mifi = mifi;
        m.mif6c_flags = flags;
        m.vifc_threshold = threshold;
        m.mif6c_pifi = dev ? (unsigned short)dev->ifindex : 0;
        return set(MRT6_ADD_MIF, &m, sizeof(m));
    }
    int del_mif(mifi_t mifi) { return set(MRT6_DEL_MIF, &mifi, sizeof(mifi)); }
    // An entry for (origin, group) arriving on `parent`, out of every MIF
    // whose bit is in `outputs`.
    int mfc(int opt, const struct in6_addr &origin, const struct in6_addr &group, mifi_t parent, u32 outputs)
    {
        struct mf6cctl c;
        memset(&c, 0, sizeof(c));
        c.mf6cc_origin = sin6(origin);
        c.mf6cc_mcastgrp = sin6(group);
        c.mf6cc_parent = parent;
        c.mf6cc_ifset.ifs_bits[0] = outputs;
        return set(opt, &c, sizeof(c));
    }
    int add_mfc(const struct in6_addr &origin, const struct in6_addr &group, mifi_t parent, u32 outputs)
    {
        return mfc(MRT6_ADD_MFC, origin, group, parent, outputs);
    }
    int del_mfc(const struct in6_addr &origin, const struct in6_addr &group)
    {
        return mfc(MRT6_DEL_MFC, origin, group, 0, 0);
    }
    // The entry's packets, bytes and wrong-interface count; its error.
    int sg_counts(const struct in6_addr &origin, const struct in6_addr &group, struct sioc_sg_req6 *r)
    {
        memset(r, 0, sizeof(*r));
        r->src = sin6(origin);
        r->grp = sin6(group);
        return ioctl(SIOCGETSGCNT_IN6, r);
    }
    int mif_counts(mifi_t mifi, struct sioc_mif_req6 *r)
    {
        memset(r, 0, sizeof(*r));
        r->mifi = mifi;
        return ioctl(SIOCGETMIFCNT_IN6, r);
    }

    // The next message the kernel queued for the daemon, or none; the
    // caller frees it.
    struct sk_buff *next_msg()
    {
        refresh();
        return __skb_dequeue(&kept);
    }
    unsigned int queued()
    {
        refresh();
        return skb_queue_len(&kept);
    }
    void drop_msgs()
    {
        refresh();
        __skb_queue_purge(&kept);
    }

private:
    struct sk_buff_head kept;

    // Messages to the daemon start with an IPv6 header (types 1 and 2) or
    // with their own zero byte (type 3); what the raw socket receives as
    // ICMPv6 starts with a type of 128 or more, and goes.
    void refresh()
    {
        struct sk_buff *skb;
        while ((skb = skb_dequeue(&s->sk->sk_receive_queue)) != nullptr) {
            if (skb->len && skb->data[0] >= 128)
                kfree_skb(skb);
            else
                __skb_queue_tail(&kept, skb);
        }
    }
};

// The namespace's table 254 (no reference: it lives with the namespace).
inline struct mr6_table *default_table()
{
    struct mr6_table *mrt;
    list_for_each_entry(mrt, &init_net.ipv6.mr6_tables, list)
        if (mrt->id == RT6_TABLE_MROUTE_DEFAULT)
            return mrt;
    return nullptr;
}

// The resolved entry of (origin, group) in table 254, for a case that
// ages it: under the RTNL nothing else changes the lines.
template <typename F> bool with_entry(const struct in6_addr &origin, const struct in6_addr &group, F f)
{
    bool found = false;
    rtnl_lock();
    struct mr6_table *mrt = default_table();
    for (int i = 0; mrt && i < MFC6_LINES && !found; i++) {
        struct mfc6_cache *c;
        list_for_each_entry(c, &mrt->mfc6_cache_array[i], list) {
            if (same_addr(c->mf6c_origin, origin) && same_addr(c->mf6c_mcastgrp, group)) {
                f(c);
                found = true;
                break;
            }
        }
    }
    rtnl_unlock();
    return found;
}

// The fixture's two devices, a third one, and multicast routes on all.
struct mr6_devices {
    ip6_pair p;
    struct net_device *c = nullptr;

    mr6_devices() = default;
    mr6_devices(const mr6_devices &) = delete;
    mr6_devices &operator=(const mr6_devices &) = delete;
    ~mr6_devices()
    {
        if (c)
            testeth_destroy(c);
    }

    bool open(ktest *t)
    {
        if (!p.open(t))
            return false;
        c = ethfx::up_device6(t);
        if (!c)
            return false;
        for (struct net_device *d : {p.a, p.b, c})
            KT_EXPECT_EQ(t, add_route6(d, MC_PREFIX, 8), 0);
        drain_all();
        return t->failures == 0;
    }
    void drain_all()
    {
        drain(p.a);
        drain(p.b);
        drain(c);
    }
};

inline bool to_case_group(const struct sk_buff *skb)
{
    return skb->len >= ETH_HLEN + sizeof(struct ipv6hdr) && skb->data[12] == 0x86 && skb->data[13] == 0xdd &&
           ip6_of(skb)->daddr.s6_addr[0] == 0xff && ip6_of(skb)->daddr.s6_addr[1] == 0x0e;
}

// The next copy `dev` sent to a group of the cases, or none; frames to
// other destinations before it are dropped, and nothing is waited for
// (forwarded copies leave within the receiving call).  The caller frees it.
inline struct sk_buff *next_copy(struct net_device *dev)
{
    struct sk_buff *skb;
    while ((skb = skb_dequeue(&testeth_priv_of(dev)->txq)) != nullptr) {
        if (to_case_group(skb))
            return skb;
        kfree_skb(skb);
    }
    return nullptr;
}

// How many copies to the cases' groups `dev` has sent since the last
// look; the capture is emptied.
inline unsigned int copies(struct net_device *dev)
{
    unsigned int n = 0;
    for (struct sk_buff *skb; (skb = next_copy(dev)) != nullptr; kfree_skb(skb))
        n++;
    return n;
}

// The devices with a daemon attached and its first `mifs` MIFs, 0, 1
// and 2, on A, B and C.
struct mr6_routed : mr6_devices {
    mr6_socket daemon;

    bool open(ktest *t, int mifs)
    {
        if (!mr6_devices::open(t) || !daemon.open(t))
            return false;
        KT_EXPECT_EQ(t, daemon.attach(), 0);
        struct net_device *devs[] = {p.a, p.b, c};
        for (int i = 0; i < mifs && i < 3; i++)
            KT_EXPECT_EQ(t, daemon.add_mif((mifi_t)i, devs[i]), 0);
        return t->failures == 0;
    }
};

// A multicast packet from `saddr` to `group` with `payload` bytes,
// arriving on `dev` from the host at `from`.
inline bool send_mc(struct net_device *dev, const mac &from, const struct in6_addr &saddr,
                    const struct in6_addr &group, u8 hop_limit = 64, unsigned int payload = 32)
{
    ip6_fields f;
    f.saddr = saddr;
    f.daddr = group;
    f.hop_limit = hop_limit;
    u8 *body = nullptr;
    struct sk_buff *skb = ip6_frame(dev, from, f, payload, &body);
    if (!skb)
        return false;
    for (unsigned int i = 0; i < payload; i++)
        body[i] = (u8)(i + 1);
    return inject(dev, skb);
}

// The text of /proc/net/`name` in the initial namespace, from a private
// mount of proc, into `buf` (NUL-terminated); its length, or -1.
inline long proc_net_text(const char *name, char *buf, long size)
{
    const char *dir = "/mr6_ktest_proc";
    char path[64];
    snprintf(path, sizeof(path), "%s/net/%s", dir, name);
    path_ops::kernel_ds_scope ds;
    if (path_ops::do_mkdir(dir) != 0)
        return -1;
    long n = -1;
    if (path_ops::do_mount("proc", dir, "proc", 0) == 0) {
        long fd = path_ops::do_open(path, O_RDONLY);
        if (fd >= 0) {
            n = 0;
            for (long r; n < size - 1 && (r = sys_read((unsigned int)fd, buf + n, (size_t)(size - 1 - n))) > 0;)
                n += r;
            path_ops::do_close(fd);
        }
        path_ops::settle();
        path_ops::do_umount(dir);
    }
    path_ops::do_rmdir(dir);
    if (n >= 0)
        buf[n] = '\0';
    return n;
}

} // namespace mr6fx

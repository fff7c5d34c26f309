// The net_prio and net_cls controllers from inside: sockets made in a
// group carry its index and class id, a task that moves in re-tags the
// sockets it holds, a frame sent without a priority through a dummy-like
// device gets the group's priority on it, and the per-device map grows
// only as far as a non-zero priority needs.  The groups live on a
// hierarchy of their own, made and ended as a mount and an unmount would;
// their files are driven through the handlers the "cgroup" filesystem
// calls.
#include <tovix/cgroup.h>
#include <tovix/cls_cgroup.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/etherdevice.h>
#include <tovix/fdtable.h>
#include <tovix/file.h>
#include <tovix/kernfs.h>
#include <tovix/memcontrol.h>
#include <tovix/cred.h>
#include <tovix/ktest.h>
#include <tovix/net.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/netprio_cgroup.h>
#include <tovix/rtnetlink.h>
#include <tovix/sched.h>
#include <tovix/seq_file.h>
#include <tovix/skbuff.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>
#include <uapi/tovix/sched.h>
#include <uapi/tovix/socket.h>

#include "cgroup_ktest.h"

namespace {

constexpr size_t PRIOMAP_HDR = __builtin_offsetof(struct netprio_map, priomap);
constexpr u32 entries_of(size_t bytes) { return (u32)((bytes - PRIOMAP_HDR) / sizeof(u32)); }

// A control file of `c`, opened as the filesystem opens it.
struct cfile {
    kernfs_node *kn;
    kernfs_open_file of{};

    cfile(cgroup *c, const char *name) : kn(kernfs_find_and_get(c->kn, name)) { of.kn = kn; }
    ~cfile()
    {
        if (kn)
            kernfs_put(kn);
    }
    cftype *cft() const { return static_cast<cftype *>(kn->priv); }

    ssize_t write(const char *text)
    {
        if (!kn)
            return -ENOENT;
        char buf[64];
        size_t n = strlcpy(buf, text, sizeof(buf));
        return cft()->kf_ops->write(&of, buf, n, 0);
    }
    // The file's text, as one read of it returns it.
    int read(char *out, size_t size)
    {
        if (!kn)
            return -ENOENT;
        seq_file sf{};
        sf.buf = out;
        sf.size = size - 1;
        sf.private_data = &of;
        int ret = cft()->kf_ops->seq_show(&sf, nullptr);
        out[sf.count < size ? sf.count : size - 1] = '\0';
        return ret;
    }
};

// The dummy device's shape: an Ethernet device without a queue that
// takes every frame; this one notes the priority of the last.
u32 last_priority;
int frames_seen;

netdev_tx_t note_xmit(struct sk_buff *skb, struct net_device *)
{
    last_priority = skb->priority;
    frames_seen++;
    consume_skb(skb);
    return NETDEV_TX_OK;
}
int noop_open(struct net_device *) { return 0; }
const struct net_device_ops dummy_like_ops = [] {
    struct net_device_ops o = {};
    o.ndo_open = noop_open;
    o.ndo_start_xmit = note_xmit;
    return o;
}();

void dummy_like_setup(struct net_device *dev)
{
    ether_setup(dev);
    dev->netdev_ops = &dummy_like_ops;
    dev->tx_queue_len = 0;
    dev->flags |= IFF_NOARP;
    dev->features |= netif_f(NETIF_F_LLTX_BIT);
    static unsigned char next = 1;
    const unsigned char mac[ETH_ALEN] = {0x02, 0x00, 0x00, 0x00, 0x7c, next++};
    memcpy(dev->dev_addr, mac, ETH_ALEN);
}

struct test_dev {
    net_device *dev;
    explicit test_dev(const char *name) : dev(alloc_netdev(0, name, dummy_like_setup))
    {
        if (dev && register_netdev(dev)) {
            free_netdev(dev);
            dev = nullptr;
        }
        if (dev) {
            rtnl_lock();
            if (dev_open(dev)) {
                rtnl_unlock();
                unregister_netdev(dev);
                free_netdev(dev);
                dev = nullptr;
                return;
            }
            rtnl_unlock();
        }
    }
    ~test_dev() { gone(); }
    // Unregistered; the map must have gone with the registration.
    bool gone()
    {
        if (!dev)
            return true;
        unregister_netdev(dev);
        bool map_gone = dev->priomap == nullptr;
        free_netdev(dev);
        dev = nullptr;
        return map_gone;
    }
    netprio_map *map() const { return dev->priomap; }
};

// The socket's tags: its net_prio index and class id.
struct tags {
    u32 prioidx, classid;
};
tags tags_of(socket *s) { return {s->sk->sk_cgrp_prioidx, s->sk->sk_classid}; }

socket *new_socket()
{
    socket *s = nullptr;
    return sock_create_kern(AF_INET, SOCK_DGRAM, 0, &s) ? nullptr : s;
}

// A made socket carries its maker's group; a new class id leaves it be;
// a move re-tags the sockets the mover holds; a socket made back in the
// root group carries the root's.
void socket_tagged_by_group(ktest *t)
{
    hierarchy h("net_cls,net_prio");
    KT_EXPECT(t, h.ok());
    if (!h.ok())
        return;
    cgroup *a = h.mkdir("a");
    cgroup *b = h.mkdir("b");
    KT_EXPECT(t, a && b);
    if (!a || !b)
        return;
    KT_EXPECT_EQ(t, cfile(a, "net_cls.classid").write("0x100001"), 8);
    KT_EXPECT_EQ(t, cfile(b, "net_cls.classid").write("4294967298"), 10); // the low 32 bits: 2
    char text[32];
    KT_EXPECT_EQ(t, cfile(b, "net_cls.classid").read(text, sizeof(text)), 0);
    KT_EXPECT_STREQ(t, text, "2\n");
    snprintf(text, sizeof(text), "%d\n", a->id);
    char got[32];
    KT_EXPECT_EQ(t, cfile(a, "net_prio.prioidx").read(got, sizeof(got)), 0);
    KT_EXPECT_STREQ(t, got, text);

    KT_EXPECT_EQ(t, attach(a, current), 0);
    socket *s = new_socket();
    KT_EXPECT(t, s != nullptr);
    int fd = -1;
    if (s) {
        KT_EXPECT_EQ(t, tags_of(s).prioidx, (u32)a->id);
        KT_EXPECT_EQ(t, tags_of(s).classid, 0x100001u);
        // Held in the descriptor table, as a process holds its sockets.
        KT_EXPECT(t, current->files != nullptr);
        if (current->files) {
            fd = sock_map_fd(s, 0);
            KT_EXPECT(t, fd >= 0);
        }
    }
    // A new class id is for sockets made from now on.
    KT_EXPECT_EQ(t, cfile(a, "net_cls.classid").write("7"), 1);
    if (s)
        KT_EXPECT_EQ(t, tags_of(s).classid, 0x100001u);
    socket *s7 = new_socket();
    if (s7) {
        KT_EXPECT_EQ(t, tags_of(s7).classid, 7u);
        sock_release(s7);
    }

    // Moving re-tags what the task holds.
    KT_EXPECT_EQ(t, attach(b, current), 0);
    if (s && fd >= 0) {
        KT_EXPECT_EQ(t, tags_of(s).prioidx, (u32)b->id);
        KT_EXPECT_EQ(t, tags_of(s).classid, 2u);
    }
    KT_EXPECT_EQ(t, attach(h.top(), current), 0);
    if (s && fd >= 0) {
        KT_EXPECT_EQ(t, tags_of(s).prioidx, 1u);
        KT_EXPECT_EQ(t, tags_of(s).classid, 0u);
    }
    socket *r = new_socket();
    if (r) {
        KT_EXPECT_EQ(t, tags_of(r).prioidx, 1u);
        KT_EXPECT_EQ(t, tags_of(r).classid, 0u);
        sock_release(r);
    }
    if (fd >= 0)
        __close_fd(current->files, (unsigned)fd); // releases the socket
    else if (s)
        sock_release(s);
    KT_EXPECT_EQ(t, h.rmdir(a), 0);
    KT_EXPECT_EQ(t, h.rmdir(b), 0);
}

// Frames sent through the device: one without a priority from a socket
// of the group takes the group's priority there; a frame that has one
// keeps it; a socket of a group without an entry sends priority 0.
void frame_gets_group_priority(ktest *t)
{
    test_dev d("cgnet%d");
    KT_EXPECT(t, d.dev != nullptr);
    if (!d.dev)
        return;
    hierarchy h("net_prio");
    KT_EXPECT(t, h.ok());
    if (!h.ok())
        return;
    cgroup *g = h.mkdir("g");
    cgroup *plain = h.mkdir("plain");
    KT_EXPECT(t, g && plain);
    if (!g || !plain)
        return;
    char line[40];
    snprintf(line, sizeof(line), "%s 5", d.dev->name);
    KT_EXPECT_EQ(t, cfile(g, "net_prio.ifpriomap").write(line), (ssize_t)strlen(line));

    static const struct {
        bool in_g;
        u32 preset, want;
    } rows[] = {
        {true, 0, 5},   // the group's entry
        {true, 3, 3},   // a priority already set stays
        {false, 0, 0},  // a group without an entry
    };
    for (const auto &row : rows) {
        KT_EXPECT_EQ(t, attach(row.in_g ? g : plain, current), 0);
        socket *s = new_socket();
        KT_EXPECT(t, s != nullptr);
        if (!s)
            continue;
        sk_buff *skb = alloc_skb(64 + 32, GFP_KERNEL_CTX);
        KT_EXPECT(t, skb != nullptr);
        if (skb) {
            skb_reserve(skb, 32);
            memset(skb_put(skb, 64), 0, 64);
            skb->dev = d.dev;
            skb->protocol = htons(ETH_P_IP);
            skb->priority = row.preset;
            skb_set_owner_w(skb, s->sk);
            int before = frames_seen;
            KT_EXPECT_EQ(t, dev_queue_xmit(skb), 0);
            KT_EXPECT_EQ(t, frames_seen, before + 1);
            KT_EXPECT_EQ(t, last_priority, row.want);
        }
        sock_release(s);
    }
    KT_EXPECT_EQ(t, attach(h.top(), current), 0);
    KT_EXPECT_EQ(t, h.rmdir(g), 0);
    KT_EXPECT_EQ(t, h.rmdir(plain), 0);
    // Unregistering the device frees its map.
    KT_EXPECT(t, d.gone());
}

// The map of a device: made at 128 bytes for the first non-zero entry,
// left alone for a zero past its end, doubled for an index past its
// entries with the old ones kept; a child starts with its parent's
// priorities and class id; the names that do not parse or do not exist.
void priomap_growth(ktest *t)
{
    test_dev d("cgmap%d");
    KT_EXPECT(t, d.dev != nullptr);
    if (!d.dev)
        return;
    hierarchy h("net_prio,net_cls");
    KT_EXPECT(t, h.ok());
    if (!h.ok())
        return;
    // Groups until one has an index past a 256-byte map's reach.
    constexpr int N = 64;
    cgroup *g[N] = {};
    int made = 0;
    for (; made < N; made++) {
        char name[8];
        snprintf(name, sizeof(name), "g%d", made);
        g[made] = h.mkdir(name);
        if (!g[made])
            break;
    }
    KT_EXPECT_EQ(t, made, N);
    auto by_index = [&](u32 idx) -> cgroup * {
        for (int i = 0; i < made; i++)
            if ((u32)g[i]->id == idx)
                return g[i];
        return nullptr;
    };
    const char *dn = d.dev->name;
    char line[48];
    auto set = [&](u32 idx, u32 prio) -> ssize_t {
        cgroup *c = by_index(idx);
        if (!c)
            return -ESRCH;
        snprintf(line, sizeof(line), "%s %u", dn, prio);
        ssize_t n = cfile(c, "net_prio.ifpriomap").write(line);
        return n == (ssize_t)strlen(line) ? 0 : n;
    };
    auto prio = [&](u32 idx) -> u32 {
        netprio_map *m = d.map();
        return m && idx < m->priomap_len ? m->priomap[idx] : 0;
    };
    const u32 small = entries_of(128), big = entries_of(256);
    static_assert(entries_of(128) == 29 && entries_of(256) == 61);

    KT_EXPECT(t, d.map() == nullptr);
    KT_EXPECT_EQ(t, set(3, 5), 0);
    KT_EXPECT(t, d.map() != nullptr);
    if (!d.map())
        return;
    KT_EXPECT_EQ(t, d.map()->priomap_len, small);
    KT_EXPECT_EQ(t, prio(3), 5u);
    netprio_map *first = d.map();
    KT_EXPECT_EQ(t, set(40, 0), 0);  // zero past the end: nothing grows
    KT_EXPECT(t, d.map() == first);
    KT_EXPECT_EQ(t, set(small - 1, 9), 0);  // the last entry that fits
    KT_EXPECT(t, d.map() == first);
    KT_EXPECT_EQ(t, set(small, 6), 0);  // one past: 256 bytes
    KT_EXPECT_EQ(t, d.map()->priomap_len, big);
    KT_EXPECT(t, prio(3) == 5 && prio(small - 1) == 9 && prio(small) == 6);
    KT_EXPECT_EQ(t, set(big, 1), 0);  // past that too: 512 bytes
    KT_EXPECT_EQ(t, d.map()->priomap_len, entries_of(512));
    KT_EXPECT(t, prio(3) == 5 && prio(small) == 6 && prio(big) == 1);
    KT_EXPECT_EQ(t, set(3, 0), 0);  // a zero inside the map is stored
    KT_EXPECT_EQ(t, prio(3), 0u);

    // The group's line among the devices.
    char text[512], want[40];
    KT_EXPECT_EQ(t, cfile(by_index(small), "net_prio.ifpriomap").read(text, sizeof(text)), 0);
    snprintf(want, sizeof(want), "%s 6\n", dn);
    KT_EXPECT(t, strstr(text, want) != nullptr);
    KT_EXPECT(t, strstr(text, "lo 0\n") != nullptr);

    // A child of a group starts with its priorities and its class id.
    cgroup *parent = by_index(small);
    KT_EXPECT_EQ(t, cfile(parent, "net_cls.classid").write("0x10002"), 7);
    cgroup *child = h.mkdir("child", parent);
    KT_EXPECT(t, child != nullptr);
    if (child) {
        netprio_map *m = d.map();
        KT_EXPECT(t, m && (u32)child->id < m->priomap_len && m->priomap[child->id] == 6);
        char cls[16];
        KT_EXPECT_EQ(t, cfile(child, "net_cls.classid").read(cls, sizeof(cls)), 0);
        KT_EXPECT_STREQ(t, cls, "65538\n");
        KT_EXPECT_EQ(t, h.rmdir(child), 0);
    }

    // Lines refused.
    static const struct {
        const char *text;
        ssize_t want;
    } bad[] = {
        {"", -EINVAL},
        {"lo", -EINVAL},                       // no priority
        {"lo x", -EINVAL},
        {"nosuchdevice 3", -ENODEV},
        {"abcdefghijklmnop 3", -ENODEV},       // 16 characters: a name that fits
        {"abcdefghijklmnopq 3", -EINVAL},      // 17: the name does not end
    };
    for (const auto &row : bad) {
        ssize_t got_ret = cfile(parent, "net_prio.ifpriomap").write(row.text);
        if (got_ret != row.want)
            ktest_fail(t, __FILE__, __LINE__, "\"%s\": %zd, want %zd", row.text, got_ret, row.want);
    }

    // A device of another namespace is not one of the map's: its name
    // is unknown here and its line is not read.
    test_dev other("cgns%d");
    struct net *ns = copy_net_ns(CLONE_NEWNET, current_user_ns(), &init_net);
    KT_EXPECT(t, other.dev && !IS_ERR(ns));
    if (other.dev && !IS_ERR(ns)) {
        char name[IFNAMSIZ];
        strlcpy(name, other.dev->name, sizeof(name));
        rtnl_lock();
        int moved = dev_change_net_namespace(other.dev, ns, nullptr);
        rtnl_unlock();
        KT_EXPECT_EQ(t, moved, 0);
        snprintf(line, sizeof(line), "%s 4", name);
        KT_EXPECT_EQ(t, cfile(parent, "net_prio.ifpriomap").write(line), (ssize_t)-ENODEV);
        KT_EXPECT_EQ(t, cfile(parent, "net_prio.ifpriomap").read(text, sizeof(text)), 0);
        KT_EXPECT(t, !strstr(text, name));
        rtnl_lock();
        KT_EXPECT_EQ(t, dev_change_net_namespace(other.dev, &init_net, nullptr), 0);
        rtnl_unlock();
    }
    if (!IS_ERR(ns))
        put_net(ns);

    for (int i = 0; i < made; i++)
        KT_EXPECT_EQ(t, h.rmdir(g[i]), 0);
}

// The suite boots with "cgroup_enable=memory": the memory controller is
// on, so it is bound to the default hierarchy and can be mounted.  In the
// whole-kernel run, booted without it, it is off and cannot be.
void memory_comes_on(ktest *t)
{
    KT_EXPECT(t, cgroup_subsys[memory_cgrp_id] == &memory_cgrp_subsys);
    KT_EXPECT(t, init_css_set.subsys[memory_cgrp_id] != nullptr);  // its root css
    bool on = !mem_cgroup_disabled();
    KT_EXPECT_EQ(t, (cgrp_dfl_root.subsys_mask & (1U << memory_cgrp_id)) != 0, on);
    {
        hierarchy h("memory");
        KT_EXPECT_EQ(t, h.ok() ? 0L : PTR_ERR(h.root), on ? 0L : (long)-ENOENT);
    }
    // perf_event, beside it, is a css alone but usable.
    hierarchy p("perf_event");
    KT_EXPECT(t, p.ok());
    if (p.ok()) {
        cgroup *c = p.mkdir("c");
        KT_EXPECT(t, c && c->subsys[perf_event_cgrp_id] != nullptr);
        if (c) {
            KT_EXPECT_EQ(t, attach(c, current), 0);
            KT_EXPECT_EQ(t, attach(p.top(), current), 0);
            KT_EXPECT_EQ(t, p.rmdir(c), 0);
        }
    }
}

} // namespace

KTEST_SUITE(cgroup_net, KTEST_CASE(socket_tagged_by_group), KTEST_CASE(frame_gets_group_priority),
            KTEST_CASE(priomap_growth), KTEST_CASE(memory_comes_on));

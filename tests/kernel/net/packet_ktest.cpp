// Packet sockets where user space cannot look: the hook state when the
// bound device unregisters, the device's own membership counters and
// address lists, the filter's snap length through the socket-filter
// interface, frames of the loopback kind and of another namespace, and
// fanout's member array as sockets come and go.  Frames come from the test
// Ethernet device's receive path.
#include <initializer_list>

#include <tovix/af_packet.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/etherdevice.h>
#include <tovix/filter.h>
#include <tovix/ktest.h>
#include <tovix/net.h>
#include <tovix/net_namespace.h>
#include <tovix/rtnetlink.h>
#include <tovix/scm.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/uio.h>
#include <tovix/user_namespace.h>
#include <uapi/tovix/if_ether.h>
#include <uapi/tovix/sched.h>

#include "testeth.h"

namespace {

constexpr u16 P_EX = ETH_P_802_EX1;

u16 n16(u16 v) { return __builtin_bswap16(v); }

// A kernel packet socket, released at the end of the scope.
class psock {
public:
    psock(ktest *t, int type, u16 proto, struct net *net = &init_net) : t_(t)
    {
        int err = __sock_create(net, PF_PACKET, type, n16(proto), &sock_, 1);
        KT_EXPECT_EQ(t, err, 0);
        if (err)
            sock_ = nullptr;
    }
    ~psock()
    {
        if (sock_)
            sock_release(sock_);
    }
    psock(const psock &) = delete;
    psock &operator=(const psock &) = delete;

    bool ok() const { return sock_ != nullptr; }
    struct socket *get() const { return sock_; }
    struct packet_sock *po() const { return pkt_sk(sock_->sk); }
    void close()
    {
        sock_release(sock_);
        sock_ = nullptr;
    }

    int bind(int ifindex, u16 proto)
    {
        struct sockaddr_ll sll = {};
        sll.sll_family = AF_PACKET;
        sll.sll_ifindex = ifindex;
        sll.sll_protocol = n16(proto);
        return kernel_bind(sock_, reinterpret_cast<struct sockaddr *>(&sll), sizeof(sll));
    }
    int set(int name, const void *val, unsigned int len)
    {
        return kernel_setsockopt(sock_, SOL_PACKET, name, static_cast<char *>(const_cast<void *>(val)), len);
    }
    int set_int(int name, int v) { return set(name, &v, sizeof(v)); }
    int membership(int op, int ifindex, int type, const unsigned char *addr = nullptr, int alen = 0)
    {
        struct packet_mreq_max m = {};
        m.mr_ifindex = ifindex;
        m.mr_type = (unsigned short)type;
        m.mr_alen = (unsigned short)alen;
        if (addr)
            memcpy(m.mr_address, addr, (size_t)alen);
        return set(op, &m, sizeof(m));
    }
    struct tpacket_stats stats()
    {
        struct tpacket_stats st = {};
        int len = sizeof(st);
        KT_EXPECT_EQ(t_, kernel_getsockopt(sock_, SOL_PACKET, PACKET_STATISTICS, reinterpret_cast<char *>(&st), &len),
                     0);
        return st;
    }
    // One frame, or -EAGAIN.
    int recv(void *buf, size_t len, struct sockaddr_ll *from = nullptr, int flags = 0)
    {
        struct sockaddr_storage ss;
        struct msghdr msg = {};
        msg.msg_name = &ss;
        msg.msg_namelen = sizeof(ss);
        struct kvec v = {buf, len};
        int r = kernel_recvmsg(sock_, &msg, &v, 1, len, flags | MSG_DONTWAIT);
        if (from)
            memcpy(from, &ss, sizeof(*from));
        return r;
    }

private:
    ktest *t_;
    struct socket *sock_ = nullptr;
};

// A test Ethernet device, up, destroyed at the end of the scope unless
// destroyed before.
class updev {
public:
    updev(ktest *t, struct net *net = &init_net)
    {
        dev_ = net == &init_net ? testeth_create() : testeth_create_in(net, "eth%d", 0);
        KT_EXPECT(t, dev_ != nullptr);
        if (!dev_)
            return;
        rtnl_lock();
        KT_EXPECT_EQ(t, dev_open(dev_), 0);
        rtnl_unlock();
    }
    ~updev()
    {
        if (dev_)
            testeth_destroy(dev_);
    }
    updev(const updev &) = delete;
    updev &operator=(const updev &) = delete;
    struct net_device *get() const { return dev_; }
    void destroy()
    {
        testeth_destroy(dev_);
        dev_ = nullptr;
    }

private:
    struct net_device *dev_ = nullptr;
};

// Frames of `type` into the device's receive path; returns once the stack
// is done with them.
void inject(struct net_device *dev, unsigned int n, u16 type, const unsigned char *dst = nullptr,
            const unsigned char *src = nullptr)
{
    struct testeth_priv *p = testeth_priv_of(dev);
    int want = atomic_read(&p->rx_done) + (int)n;
    for (unsigned int i = 0; i < n; i++) {
        struct sk_buff *skb = testeth_frame(dev, type, 64);
        if (!skb)
            continue;
        if (dst)
            memcpy(skb->data, dst, ETH_ALEN);
        if (src)
            memcpy(skb->data + ETH_ALEN, src, ETH_ALEN);
        testeth_inject_skb(dev, skb);
    }
    while (atomic_read(&p->rx_done) < want)
        schedule();
}

// ---- what a datagram socket reports of Ethernet frames

void ethernet_frame_kinds(ktest *t)
{
    updev d(t);
    psock s(t, SOCK_DGRAM, 0);
    if (!d.get() || !s.ok())
        return;
    struct net_device *dev = d.get();
    KT_EXPECT_EQ(t, s.bind(dev->ifindex, P_EX), 0);
    static const unsigned char src[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
    static const unsigned char bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    static const unsigned char mcast[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
    static const unsigned char other[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};
    struct {
        const unsigned char *dst;
        int kind;
    } cases[] = {{dev->dev_addr, PACKET_HOST}, {bcast, PACKET_BROADCAST}, {mcast, PACKET_MULTICAST},
                 {other, PACKET_OTHERHOST}};
    for (auto &c : cases) {
        inject(dev, 1, P_EX, c.dst, src);
        unsigned char buf[128];
        struct sockaddr_ll from = {};
        // The payload only, from the sender's address.
        KT_EXPECT_EQ(t, s.recv(buf, sizeof(buf), &from), 64 - ETH_HLEN);
        KT_EXPECT_EQ(t, buf[0], ETH_HLEN);
        KT_EXPECT_EQ(t, from.sll_pkttype, c.kind);
        KT_EXPECT_EQ(t, from.sll_halen, 6);
        KT_EXPECT(t, !memcmp(from.sll_addr, src, 6));
        KT_EXPECT_EQ(t, from.sll_hatype, ARPHRD_ETHER);
        KT_EXPECT_EQ(t, from.sll_ifindex, dev->ifindex);
        KT_EXPECT_EQ(t, from.sll_protocol, n16(P_EX));
    }
}

// ---- the bound device goes away

void unregister_detaches_and_reports(ktest *t)
{
    updev d(t);
    psock s(t, SOCK_RAW, 0);
    if (!d.get() || !s.ok())
        return;
    struct net_device *dev = d.get();
    int ifindex = dev->ifindex;
    KT_EXPECT_EQ(t, s.bind(ifindex, P_EX), 0);
    struct packet_sock *po = s.po();
    KT_EXPECT_EQ(t, po->running, 1);
    KT_EXPECT(t, po->prot_hook.dev == dev && po->cached_dev == dev);
    KT_EXPECT_EQ(t, po->ifindex, ifindex);
    KT_EXPECT_EQ(t, s.membership(PACKET_ADD_MEMBERSHIP, ifindex, PACKET_MR_PROMISC), 0);
    KT_EXPECT_EQ(t, dev->promiscuity, 1u);

    inject(dev, 1, P_EX);
    unsigned char buf[128];
    KT_EXPECT_EQ(t, s.recv(buf, sizeof(buf)), 64);

    // Down: detached with the error; up again: attached.
    rtnl_lock();
    dev_close(dev);
    rtnl_unlock();
    KT_EXPECT_EQ(t, po->running, 0);
    KT_EXPECT_EQ(t, sock_error(s.get()->sk), -ENETDOWN);
    KT_EXPECT(t, po->prot_hook.dev == dev);
    rtnl_lock();
    KT_EXPECT_EQ(t, dev_open(dev), 0);
    rtnl_unlock();
    KT_EXPECT_EQ(t, po->running, 1);

    // Gone: no hook, no device, index -1, the error once more; the
    // membership's effect went with the device, its entry stays.
    d.destroy();
    KT_EXPECT_EQ(t, po->running, 0);
    KT_EXPECT_EQ(t, po->ifindex, -1);
    KT_EXPECT(t, po->prot_hook.dev == nullptr && po->cached_dev == nullptr);
    KT_EXPECT_EQ(t, sock_error(s.get()->sk), -ENETDOWN);
    KT_EXPECT(t, po->mclist != nullptr);
    // Sending without an address has no device now.
    struct msghdr msg = {};
    struct kvec v = {buf, 64};
    KT_EXPECT_EQ(t, kernel_sendmsg(s.get(), &msg, &v, 1, 64), -ENXIO);
    // Another device is bound afresh.
    updev d2(t);
    if (!d2.get())
        return;
    KT_EXPECT_EQ(t, s.bind(d2.get()->ifindex, P_EX), 0);
    KT_EXPECT_EQ(t, po->running, 1);
    inject(d2.get(), 1, P_EX);
    KT_EXPECT_EQ(t, s.recv(buf, sizeof(buf)), 64);
}

// ---- memberships on a real Ethernet device

bool has_addr(struct netdev_hw_addr_list *list, const unsigned char *addr, int *refcount)
{
    struct netdev_hw_addr *ha;
    list_for_each_entry(ha, &list->list, list) {
        if (!memcmp(ha->addr, addr, ETH_ALEN)) {
            *refcount = ha->refcount;
            return true;
        }
    }
    return false;
}

void memberships_count_on_the_device(ktest *t)
{
    updev d(t);
    psock a(t, SOCK_RAW, 0), b(t, SOCK_DGRAM, 0);
    if (!d.get() || !a.ok() || !b.ok())
        return;
    struct net_device *dev = d.get();
    int ix = dev->ifindex;
    unsigned int promisc = dev->promiscuity, allmulti = dev->allmulti;
    static const unsigned char group[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x42};
    static const unsigned char uni[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x42};

    for (int i = 0; i < 2; i++) {
        KT_EXPECT_EQ(t, a.membership(PACKET_ADD_MEMBERSHIP, ix, PACKET_MR_PROMISC), 0);
        KT_EXPECT_EQ(t, a.membership(PACKET_ADD_MEMBERSHIP, ix, PACKET_MR_ALLMULTI), 0);
        KT_EXPECT_EQ(t, a.membership(PACKET_ADD_MEMBERSHIP, ix, PACKET_MR_MULTICAST, group, 6), 0);
    }
    // One socket's repeated adds count once on the device.
    KT_EXPECT_EQ(t, dev->promiscuity, promisc + 1);
    KT_EXPECT_EQ(t, dev->allmulti, allmulti + 1);
    KT_EXPECT(t, (dev->flags & IFF_PROMISC) && (dev->flags & IFF_ALLMULTI));
    int ref = 0;
    KT_EXPECT(t, has_addr(&dev->mc, group, &ref) && ref == 1);
    // Another socket counts again.
    KT_EXPECT_EQ(t, b.membership(PACKET_ADD_MEMBERSHIP, ix, PACKET_MR_PROMISC), 0);
    KT_EXPECT_EQ(t, b.membership(PACKET_ADD_MEMBERSHIP, ix, PACKET_MR_MULTICAST, group, 6), 0);
    KT_EXPECT_EQ(t, dev->promiscuity, promisc + 2);
    KT_EXPECT(t, has_addr(&dev->mc, group, &ref) && ref == 2);
    // One drop of two adds changes nothing on the device.
    KT_EXPECT_EQ(t, a.membership(PACKET_DROP_MEMBERSHIP, ix, PACKET_MR_MULTICAST, group, 6), 0);
    KT_EXPECT(t, has_addr(&dev->mc, group, &ref) && ref == 2);
    // A unicast address (which this device, filtering none, takes in
    // promiscuous mode of its own).
    for (int i = 0; i < 2; i++)
        KT_EXPECT_EQ(t, a.membership(PACKET_ADD_MEMBERSHIP, ix, PACKET_MR_UNICAST, uni, 6), 0);
    KT_EXPECT(t, has_addr(&dev->uc, uni, &ref) && ref == 1);
    // Release undoes everything a socket holds, however often added.
    a.close();
    KT_EXPECT_EQ(t, dev->promiscuity, promisc + 1);
    KT_EXPECT_EQ(t, dev->allmulti, allmulti);
    KT_EXPECT(t, has_addr(&dev->mc, group, &ref) && ref == 1);
    KT_EXPECT(t, !has_addr(&dev->uc, uni, &ref));
    b.close();
    KT_EXPECT_EQ(t, dev->promiscuity, promisc);
    KT_EXPECT(t, !(dev->flags & IFF_PROMISC) && !(dev->flags & IFF_ALLMULTI));
    KT_EXPECT(t, !has_addr(&dev->mc, group, &ref));
}

// ---- the filter's snap length

unsigned int filter_result;
unsigned int filter_calls;

unsigned int fixed_filter(const void *, const struct sock_filter_int *)
{
    __atomic_add_fetch(&filter_calls, 1, __ATOMIC_RELAXED);
    return READ_ONCE(filter_result);
}

void filter_sets_the_snap_length(ktest *t)
{
    updev d(t);
    psock s(t, SOCK_RAW, 0);
    if (!d.get() || !s.ok())
        return;
    KT_EXPECT_EQ(t, s.bind(d.get()->ifindex, P_EX), 0);
    KT_EXPECT_EQ(t, s.set_int(PACKET_AUXDATA, 1), 0);
    auto *fp = static_cast<struct sk_filter *>(kzalloc(sk_filter_size(0), GFP_KERNEL_CTX));
    KT_EXPECT(t, fp != nullptr);
    if (!fp)
        return;
    atomic_set(&fp->refcnt, 1);
    fp->bpf_func = fixed_filter;
    rcu_assign_pointer(s.get()->sk->sk_filter, fp);
    filter_calls = 0;

    unsigned char buf[128];
    struct {
        unsigned int result;
        int want; // bytes queued; 0: dropped
    } cases[] = {{20, 20}, {1000, 64}, {0, 0}, {64, 64}};
    for (auto &c : cases) {
        WRITE_ONCE(filter_result, c.result);
        inject(d.get(), 1, P_EX);
        if (!c.want) {
            KT_EXPECT_EQ(t, s.recv(buf, sizeof(buf)), -EAGAIN);
            continue;
        }
        struct sockaddr_storage ss;
        alignas(4) unsigned char ctl[64];
        struct msghdr msg = {};
        msg.msg_name = &ss;
        msg.msg_namelen = sizeof(ss);
        msg.msg_control = ctl;
        msg.msg_controllen = sizeof(ctl);
        struct kvec v = {buf, sizeof(buf)};
        KT_EXPECT_EQ(t, kernel_recvmsg(s.get(), &msg, &v, 1, sizeof(buf), MSG_DONTWAIT), c.want);
        // The auxiliary data keeps the length before the cut.
        auto *cm = reinterpret_cast<struct cmsghdr *>(ctl);
        KT_EXPECT(t, sizeof(ctl) - msg.msg_controllen >= cmsg_space(sizeof(struct tpacket_auxdata)));
        KT_EXPECT(t, cm->cmsg_level == SOL_PACKET && cm->cmsg_type == PACKET_AUXDATA);
        struct tpacket_auxdata aux;
        memcpy(&aux, ctl + 12, sizeof(aux));
        KT_EXPECT_EQ(t, aux.tp_len, 64u);
        KT_EXPECT_EQ(t, aux.tp_snaplen, (unsigned)c.want);
    }
    KT_EXPECT_EQ(t, filter_calls, 4u);
    // A frame the filter refuses is not a drop.
    struct tpacket_stats st = s.stats();
    KT_EXPECT_EQ(t, st.tp_packets, 3u);
    KT_EXPECT_EQ(t, st.tp_drops, 0u);
}

// ---- frames a socket never takes

void loopback_kind_and_other_namespaces(ktest *t)
{
    updev d(t);
    psock s(t, SOCK_RAW, P_EX);
    if (!d.get() || !s.ok())
        return;
    // A frame of the loopback kind, handed to the hook itself.
    struct sk_buff *skb = testeth_frame(d.get(), P_EX, 64);
    KT_EXPECT(t, skb != nullptr);
    if (!skb)
        return;
    skb->protocol = eth_type_trans(skb, d.get());
    skb->pkt_type = PACKET_LOOPBACK;
    struct packet_sock *po = s.po();
    rcu_read_lock();
    local_bh_disable();
    po->prot_hook.func(skb, d.get(), &po->prot_hook, d.get());
    local_bh_enable();
    rcu_read_unlock();
    unsigned char buf[128];
    KT_EXPECT_EQ(t, s.recv(buf, sizeof(buf)), -EAGAIN);

    // A socket of every device sees this namespace's devices only.
    struct net *net = copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net);
    KT_EXPECT(t, !IS_ERR(net));
    if (IS_ERR(net))
        return;
    {
        updev other(t, net);
        psock there(t, SOCK_RAW, P_EX, net);
        if (other.get() && there.ok()) {
            inject(other.get(), 2, P_EX);
            KT_EXPECT_EQ(t, s.recv(buf, sizeof(buf)), -EAGAIN);
            KT_EXPECT_EQ(t, there.recv(buf, sizeof(buf)), 64);
            KT_EXPECT_EQ(t, there.recv(buf, sizeof(buf)), 64);
            KT_EXPECT_EQ(t, there.recv(buf, sizeof(buf)), -EAGAIN);
        }
    }
    inject(d.get(), 1, P_EX);
    KT_EXPECT_EQ(t, s.recv(buf, sizeof(buf)), 64);
    put_net(net);
    struct tpacket_stats st = s.stats();
    KT_EXPECT_EQ(t, st.tp_packets, 1u);
}

// ---- fanout's member array

void fanout_members_come_and_go(ktest *t)
{
    updev d(t);
    if (!d.get())
        return;
    int ix = d.get()->ifindex;
    psock a(t, SOCK_RAW, 0), b(t, SOCK_RAW, 0), c(t, SOCK_RAW, 0);
    if (!a.ok() || !b.ok() || !c.ok())
        return;
    constexpr int group = 0x4242;
    for (psock *s : {&a, &b, &c}) {
        KT_EXPECT_EQ(t, s->bind(ix, P_EX), 0);
        KT_EXPECT_EQ(t, s->set_int(PACKET_FANOUT, group | PACKET_FANOUT_CPU << 16), 0);
    }
    struct packet_fanout *f = a.po()->fanout;
    KT_EXPECT(t, f && b.po()->fanout == f && c.po()->fanout == f);
    if (!f)
        return;
    KT_EXPECT_EQ(t, f->num_members, 3u);
    KT_EXPECT_EQ(t, atomic_read(&f->sk_ref), 3);
    KT_EXPECT(t, f->arr[0] == a.get()->sk && f->arr[1] == b.get()->sk && f->arr[2] == c.get()->sk);
    // The group's hook replaced the members' own.
    KT_EXPECT(t, f->prot_hook.dev == d.get() && f->prot_hook.type == n16(P_EX));

    // Down: every member leaves the array but stays in the group; up:
    // they come back.
    rtnl_lock();
    dev_close(d.get());
    rtnl_unlock();
    KT_EXPECT_EQ(t, f->num_members, 0u);
    KT_EXPECT_EQ(t, atomic_read(&f->sk_ref), 3);
    rtnl_lock();
    KT_EXPECT_EQ(t, dev_open(d.get()), 0);
    rtnl_unlock();
    KT_EXPECT_EQ(t, f->num_members, 3u);
    for (psock *s : {&a, &b, &c})
        KT_EXPECT_EQ(t, sock_error(s->get()->sk), -ENETDOWN);

    // A member that leaves hands its slot to the last.
    struct sock *first = f->arr[0], *last = f->arr[2];
    psock &leaving = first == a.get()->sk ? a : first == b.get()->sk ? b : c;
    leaving.close();
    KT_EXPECT_EQ(t, f->num_members, 2u);
    KT_EXPECT(t, f->arr[0] == last);
    KT_EXPECT_EQ(t, atomic_read(&f->sk_ref), 2);
    // Frames reach the remaining members, every one exactly once.
    inject(d.get(), 8, P_EX);
    unsigned char buf[128];
    int got = 0;
    for (psock *s : {&a, &b, &c})
        while (s->ok() && s->recv(buf, sizeof(buf)) == 64)
            got++;
    KT_EXPECT_EQ(t, got, 8);
}

} // namespace

KTEST_SUITE(packet, KTEST_CASE(ethernet_frame_kinds), KTEST_CASE(unregister_detaches_and_reports), KTEST_CASE(memberships_count_on_the_device),
            KTEST_CASE(filter_sets_the_snap_length), KTEST_CASE(loopback_kind_and_other_namespaces),
            KTEST_CASE(fanout_members_come_and_go));

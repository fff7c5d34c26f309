// Socket filters on real socket buffers: the PTP classifier's classes on
// crafted frames, every ancillary load and header-relative and paged loads
// through the kernel's packet side, sk_filter trimming (linear and paged)
// and dropping, the option-memory charge of attach, replace, detach and a
// clone, reading a filter back, and the receive path running a filter
// while another CPU keeps replacing it.
#include "test_family.h"
#include "../sched/ktask.h"

#include <initializer_list>

#include <tovix/byteorder.h>
#include <tovix/errno.h>
#include <tovix/filter.h>
#include <tovix/gfp.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/net.h>
#include <tovix/net_namespace.h>
#include <tovix/percpu.h>
#include <tovix/netdevice.h>
#include <tovix/preempt.h>
#include <tovix/ptp_classify.h>
#include <tovix/sched.h>
#include <tovix/skbuff.h>
#include <tovix/slab.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <uapi/tovix/if_arp.h>
#include <uapi/tovix/if_ether.h>
#include <uapi/tovix/socket.h>

namespace {

sock_filter S(u16 code, u32 k) { return sock_filter{code, 0, 0, k}; }
constexpr u32 AD(int code) { return (u32)(SKF_AD_OFF + code); }

// A linear buffer holding `len` bytes of `bytes`, data at the first.
struct sk_buff *linear_skb(const u8 *bytes, unsigned int len)
{
    struct sk_buff *skb = alloc_skb(len + 64, GFP_KERNEL_CTX);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 32);
    memcpy(skb_put(skb, len), bytes, len);
    skb_reset_mac_header(skb);
    skb_reset_network_header(skb);
    return skb;
}

// ---- the PTP classifier

struct frame {
    u8 b[128];
    unsigned int len;
};

void put16(u8 *p, u16 v)
{
    p[0] = (u8)(v >> 8);
    p[1] = (u8)v;
}

frame ethernet(u16 type)
{
    frame f;
    memset(&f, 0, sizeof(f));
    for (int i = 0; i < 12; i++)
        f.b[i] = (u8)(0x10 + i);
    put16(f.b + 12, type);
    f.len = 14;
    return f;
}

// The PTP header's first two bytes (message type, version) and the rest
// of a 34-byte header.
void ptp(frame &f, unsigned int at, u8 msgtype, u8 version)
{
    f.b[at] = msgtype;
    f.b[at + 1] = version;
    f.len = at + 34;
}

frame ipv4_udp(unsigned int ihl, u16 dport, u16 frag, u8 msgtype, u8 version, u8 proto = 17)
{
    frame f = ethernet(0x0800);
    f.b[14] = (u8)(0x40 | ihl);
    put16(f.b + 14 + 6, frag);
    f.b[14 + 8] = 64;
    f.b[14 + 9] = proto;
    const unsigned int udp = 14 + ihl * 4;
    put16(f.b + udp, 40000);
    put16(f.b + udp + 2, dport);
    ptp(f, udp + 8, msgtype, version);
    put16(f.b + 14 + 2, (u16)(f.len - 14));
    put16(f.b + udp + 4, (u16)(f.len - udp));
    return f;
}

frame ipv6_udp(u16 dport, u8 msgtype, u8 version, u8 nexthdr = 17)
{
    frame f = ethernet(0x86dd);
    f.b[14] = 0x60;
    f.b[14 + 6] = nexthdr;
    f.b[14 + 7] = 64;
    put16(f.b + 54 + 2, dport);
    ptp(f, 62, msgtype, version);
    return f;
}

frame l2(u8 msgtype, u8 version)
{
    frame f = ethernet(0x88f7);
    ptp(f, 14, msgtype, version);
    return f;
}

frame vlan(u16 inner, u8 msgtype, u8 version)
{
    frame f = ethernet(0x8100);
    put16(f.b + 14, 0x2005); // priority 1, VLAN 5
    put16(f.b + 16, inner);
    ptp(f, 18, msgtype, version);
    return f;
}

void ptp_classes(ktest *t)
{
    frame short_v4 = ipv4_udp(5, 319, 0, 0, 2);
    short_v4.len = 14 + 20 + 8; // the PTP header cut off
    frame arp = ethernet(0x0806);
    arp.len = 60;
    const struct {
        const char *what;
        frame f;
        unsigned int cls;
    } rows[] = {
        {"v2 event over UDP/IPv4", ipv4_udp(5, 319, 0, 0, 2), PTP_CLASS_IPV4 | PTP_CLASS_V2},
        {"v1 event over UDP/IPv4", ipv4_udp(5, 319, 0, 0, 1), PTP_CLASS_IPV4 | PTP_CLASS_V1},
        {"behind IPv4 options", ipv4_udp(7, 319, 0, 0, 2), 0x12},
        {"the version byte's high bits are not the version", ipv4_udp(5, 319, 0, 0, 0x72), 0x12},
        {"general port 320", ipv4_udp(5, 320, 0, 0, 2), 0},
        {"a later fragment", ipv4_udp(5, 319, 0x0010, 0, 2), 0},
        {"TCP to 319", ipv4_udp(5, 319, 0, 0, 2, 6), 0},
        {"cut before the PTP header", short_v4, 0},
        {"v2 event over UDP/IPv6", ipv6_udp(319, 0, 2), PTP_CLASS_IPV6 | PTP_CLASS_V2},
        {"IPv6 general port", ipv6_udp(320, 0, 2), 0},
        {"IPv6 with an extension header", ipv6_udp(319, 0, 2, 0), 0},
        {"Sync over Ethernet", l2(0x0, 2), PTP_CLASS_L2 | PTP_CLASS_V2},
        {"Delay_Req over Ethernet", l2(0x1, 2), 0x32},
        {"Follow_Up over Ethernet is general", l2(0x8, 2), 0},
        {"Announce over Ethernet is general", l2(0xb, 2), 0},
        {"event behind 802.1Q", vlan(0x88f7, 0x3, 2), PTP_CLASS_VLAN | PTP_CLASS_V2},
        {"general behind 802.1Q", vlan(0x88f7, 0x9, 2), 0},
        {"IPv4 behind 802.1Q", vlan(0x0800, 0x0, 2), 0},
        {"ARP", arp, 0},
    };
    for (const auto &r : rows) {
        struct sk_buff *skb = linear_skb(r.f.b, r.f.len);
        KT_EXPECT(t, skb);
        if (!skb)
            return;
        unsigned int cls = ptp_classify_raw(skb);
        if (cls != r.cls)
            ktest_fail(t, __FILE__, __LINE__, "%s: class %#x, expected %#x", r.what, cls, r.cls);
        kfree_skb(skb);
    }
}

// ---- loads through the kernel's packet side

// Runs a one-off kernel program on skb; ~0u when it cannot be made.
u32 run_on(std::initializer_list<sock_filter> insns, const struct sk_buff *skb)
{
    struct sock_fprog_kern prog = {(u16)insns.size(), const_cast<sock_filter *>(insns.begin())};
    struct sk_filter *fp = nullptr;
    if (sk_unattached_filter_create(&fp, &prog))
        return ~0u;
    u32 ret = SK_RUN_FILTER(fp, skb);
    sk_unattached_filter_destroy(fp);
    return ret;
}

void ancillary_on_skbs(ktest *t)
{
    frame f = ipv4_udp(5, 319, 0, 0, 2);
    struct sk_buff *skb = linear_skb(f.b, f.len);
    KT_EXPECT(t, skb);
    if (!skb)
        return;
    struct net_device *lo = init_net.loopback_dev;
    KT_EXPECT(t, lo);
    skb->dev = lo;
    skb->protocol = htons(ETH_P_IP);
    skb->pkt_type = PACKET_OTHERHOST;
    // The neighbours of the packet type's bits set, so a wide load shows.
    skb->ipvs_property = 1;
    skb->peeked = 1;
    skb->mark = 0xfeedf00d;
    skb_set_queue_mapping(skb, 0x1234);
    skb->hash = 0xcafe1234;
    skb->vlan_tci = 0x1000 | 0x0abc;
    skb_set_network_header(skb, 14);

    const struct {
        const char *what;
        int code;
        u32 want;
    } rows[] = {
        {"protocol", SKF_AD_PROTOCOL, ETH_P_IP},
        {"packet type", SKF_AD_PKTTYPE, PACKET_OTHERHOST},
        {"interface index", SKF_AD_IFINDEX, lo ? (u32)lo->ifindex : 0},
        {"hardware type", SKF_AD_HATYPE, ARPHRD_LOOPBACK},
        {"mark", SKF_AD_MARK, 0xfeedf00d},
        {"queue", SKF_AD_QUEUE, 0x1234},
        {"receive hash", SKF_AD_RXHASH, 0xcafe1234},
        {"VLAN tag", SKF_AD_VLAN_TAG, 0x0abc},
        {"VLAN tag present", SKF_AD_VLAN_TAG_PRESENT, 1},
        // The flow dissector starts at the network header: IPv4 + UDP.
        {"payload offset", SKF_AD_PAY_OFFSET, 14 + 20 + 8},
    };
    for (const auto &r : rows) {
        u32 got = run_on({S(BPF_LD | BPF_W | BPF_ABS, AD(r.code)), S(BPF_RET | BPF_A, 0)}, skb);
        if (got != r.want)
            ktest_fail(t, __FILE__, __LINE__, "%s: %#x, expected %#x", r.what, got, r.want);
    }
    KT_EXPECT_EQ(t, run_on({S(BPF_LD | BPF_IMM, 0x0f0f), S(BPF_LDX | BPF_IMM, 0x00ff),
                            S(BPF_LD | BPF_W | BPF_ABS, AD(SKF_AD_ALU_XOR_X)), S(BPF_RET | BPF_A, 0)},
                           skb),
                 0x0ff0);
    // The CPU load answers for the CPU the program runs on.
    preempt_disable();
    u32 cpu = run_on({S(BPF_LD | BPF_W | BPF_ABS, AD(SKF_AD_CPU)), S(BPF_RET | BPF_A, 0)}, skb);
    KT_EXPECT_EQ(t, cpu, raw_smp_processor_id());
    preempt_enable();
    // Random numbers vary: 16 draws are not all the same.
    u32 first = run_on({S(BPF_LD | BPF_W | BPF_ABS, AD(SKF_AD_RANDOM)), S(BPF_RET | BPF_A, 0)}, skb);
    bool varied = false;
    for (int i = 0; i < 16 && !varied; i++)
        varied = run_on({S(BPF_LD | BPF_W | BPF_ABS, AD(SKF_AD_RANDOM)), S(BPF_RET | BPF_A, 0)}, skb) != first;
    KT_EXPECT(t, varied);

    // Header-relative loads with the data past the headers, as a socket
    // sees a datagram.
    skb_pull(skb, 14 + 20);
    KT_EXPECT_EQ(t, run_on({S(BPF_LD | BPF_B | BPF_ABS, (u32)SKF_NET_OFF + 9), S(BPF_RET | BPF_A, 0)}, skb), 17);
    KT_EXPECT_EQ(t, run_on({S(BPF_LD | BPF_H | BPF_ABS, (u32)SKF_LL_OFF + 12), S(BPF_RET | BPF_A, 0)}, skb),
                 0x0800);
    KT_EXPECT_EQ(t, run_on({S(BPF_LD | BPF_H | BPF_ABS, 2), S(BPF_RET | BPF_A, 0)}, skb), 319);
    KT_EXPECT_EQ(t, run_on({S(BPF_LD | BPF_W | BPF_ABS, (u32)SKF_NET_OFF + f.len - 14 - 3), S(BPF_RET | BPF_K, 9)},
                           skb),
                 0);

    // Without a device the program ends with the A it has.
    skb->dev = nullptr;
    KT_EXPECT_EQ(t, run_on({S(BPF_LD | BPF_IMM, 77), S(BPF_LD | BPF_W | BPF_ABS, AD(SKF_AD_IFINDEX)),
                            S(BPF_RET | BPF_K, 5)},
                           skb),
                 77);
    kfree_skb(skb);
}

// 10 linear bytes and 100 on a page: loads in place, across the boundary
// and in the fragment, and past the end.
struct sk_buff *paged_skb(u8 seed)
{
    u8 lin[10];
    for (int i = 0; i < 10; i++)
        lin[i] = (u8)(seed + i);
    struct sk_buff *skb = linear_skb(lin, sizeof(lin));
    if (!skb)
        return nullptr;
    struct page *pg = alloc_page(GFP_KERNEL_CTX);
    if (!pg) {
        kfree_skb(skb);
        return nullptr;
    }
    u8 *p = (u8 *)page_address(pg) + 100;
    for (int i = 0; i < 100; i++)
        p[i] = (u8)(seed + 10 + i);
    skb_add_rx_frag(skb, 0, pg, 100, 100, PAGE_SIZE);
    return skb;
}

void paged_loads(ktest *t)
{
    struct sk_buff *skb = paged_skb(0x20);
    KT_EXPECT(t, skb);
    if (!skb)
        return;
    KT_EXPECT_EQ(t, skb->len, 110);
    const struct {
        sock_filter load;
        u32 want;
    } rows[] = {
        {S(BPF_LD | BPF_W | BPF_ABS, 4), 0x24252627},
        {S(BPF_LD | BPF_W | BPF_ABS, 8), 0x28292a2b},
        {S(BPF_LD | BPF_H | BPF_ABS, 9), 0x292a},
        {S(BPF_LD | BPF_B | BPF_ABS, 109), (u8)(0x20 + 109)},
        {S(BPF_LD | BPF_H | BPF_ABS, 109), 0},
        {S(BPF_LD | BPF_W | BPF_LEN, 0), 110},
    };
    for (const auto &r : rows) {
        u32 got = run_on({r.load, S(BPF_RET | BPF_A, 0)}, skb);
        if (got != r.want)
            ktest_fail(t, __FILE__, __LINE__, "code %#x k %u: %#x, expected %#x", r.load.code, r.load.k, got, r.want);
    }
    kfree_skb(skb);
}

// ---- attached filters

// A kernel socket of the test family, released at scope end.
class ksock {
public:
    explicit ksock(ktest *t)
    {
        int err = sock_create_kern(PF_KTEST, SOCK_DGRAM, 0, &sock_);
        KT_EXPECT_EQ(t, err, 0);
        if (err)
            sock_ = nullptr;
    }
    ~ksock()
    {
        if (sock_)
            sock_release(sock_);
    }
    ksock(const ksock &) = delete;
    ksock &operator=(const ksock &) = delete;
    struct socket *get() const { return sock_; }
    struct sock *sk() const { return sock_->sk; }

    int attach(std::initializer_list<sock_filter> insns)
    {
        struct sock_fprog fprog = {(u16)insns.size(), const_cast<sock_filter *>(insns.begin())};
        return kernel_setsockopt(sock_, SOL_SOCKET, SO_ATTACH_FILTER, reinterpret_cast<char *>(&fprog),
                                 sizeof(fprog));
    }
    int detach()
    {
        int v = 0;
        return kernel_setsockopt(sock_, SOL_SOCKET, SO_DETACH_FILTER, reinterpret_cast<char *>(&v), sizeof(v));
    }

private:
    struct socket *sock_ = nullptr;
};

// What the socket's attached record is charged.
int filter_charge(struct sock *sk)
{
    struct sk_filter *fp = sk->sk_filter;
    return fp ? (int)sk_filter_size(fp->len) : 0;
}

void sk_filter_trims_and_drops(ktest *t)
{
    ksock s(t);
    if (!s.get())
        return;
    struct sock *sk = s.sk();
    const int base = atomic_read(&sk->sk_omem_alloc);

    // Whole, trimmed, dropped, and A = length - 1 from the length load.
    const struct {
        const char *what;
        std::initializer_list<sock_filter> prog;
        bool paged;
        int ret;
        unsigned int len;
    } rows[] = {
        {"accept all", {S(BPF_RET | BPF_K, 0xffffffff)}, false, 0, 40},
        {"more than the packet keeps it whole", {S(BPF_RET | BPF_K, 41)}, false, 0, 40},
        {"trim a linear packet", {S(BPF_RET | BPF_K, 12)}, false, 0, 12},
        {"trim from the length",
         {S(BPF_LD | BPF_W | BPF_LEN, 0), S(BPF_ALU | BPF_SUB | BPF_K, 1), S(BPF_RET | BPF_A, 0)}, false, 0, 39},
        {"drop", {S(BPF_RET | BPF_K, 0)}, false, -EPERM, 40},
        {"a failed load drops", {S(BPF_LD | BPF_W | BPF_ABS, 40), S(BPF_RET | BPF_K, 5)}, false, -EPERM, 40},
        {"trim a paged packet into its fragment", {S(BPF_RET | BPF_K, 15)}, true, 0, 15},
        {"trim a paged packet into its head", {S(BPF_RET | BPF_K, 4)}, true, 0, 4},
    };
    u8 bytes[40];
    for (int i = 0; i < 40; i++)
        bytes[i] = (u8)i;
    for (const auto &r : rows) {
        int err = s.attach(r.prog);
        KT_EXPECT_EQ(t, err, 0);
        if (err)
            continue;
        // Only the attached record is charged: a replaced one is not.
        KT_EXPECT_EQ(t, atomic_read(&sk->sk_omem_alloc) - base, filter_charge(sk));
        struct sk_buff *skb = r.paged ? paged_skb(0) : linear_skb(bytes, sizeof(bytes));
        KT_EXPECT(t, skb);
        if (!skb)
            continue;
        int ret = sk_filter(sk, skb);
        if (ret != r.ret || skb->len != r.len)
            ktest_fail(t, __FILE__, __LINE__, "%s: %d, length %u; expected %d, %u", r.what, ret, skb->len, r.ret,
                       r.len);
        KT_EXPECT_EQ(t, skb_headlen(skb) + skb->data_len, skb->len);
        if (!r.paged)
            KT_EXPECT(t, skb_tail_pointer(skb) == skb->data + skb->len);
        kfree_skb(skb);
    }

    // Read back: the classic program as attached, not the converted one.
    KT_EXPECT_EQ(t, s.attach({S(BPF_LD | BPF_H | BPF_ABS, 2), S(BPF_RET | BPF_A, 0)}), 0);
    sock_filter back[4] = {};
    int len = 0;
    KT_EXPECT_EQ(t, kernel_getsockopt(s.get(), SOL_SOCKET, SO_GET_FILTER, reinterpret_cast<char *>(back), &len), 0);
    KT_EXPECT_EQ(t, len, 2);
    len = 4;
    KT_EXPECT_EQ(t, kernel_getsockopt(s.get(), SOL_SOCKET, SO_GET_FILTER, reinterpret_cast<char *>(back), &len), 0);
    KT_EXPECT_EQ(t, len, 2);
    KT_EXPECT(t, back[0].code == (BPF_LD | BPF_H | BPF_ABS) && back[0].k == 2 && back[1].code == (BPF_RET | BPF_A));
    KT_EXPECT_EQ(t, back[2].code, 0);

    KT_EXPECT_EQ(t, s.detach(), 0);
    KT_EXPECT_EQ(t, atomic_read(&sk->sk_omem_alloc), base);
    KT_EXPECT_EQ(t, s.detach(), -ENOENT);
    // Errors leave nothing charged.
    KT_EXPECT_EQ(t, s.attach({S(BPF_LD | BPF_MEM, 3), S(BPF_RET | BPF_A, 0)}), -EINVAL);
    KT_EXPECT_EQ(t, s.attach({}), -EINVAL);
    KT_EXPECT_EQ(t, atomic_read(&sk->sk_omem_alloc), base);
    KT_EXPECT(t, sk->sk_filter == nullptr);
}

// A clone shares the parent's record and is charged for it; freeing the
// clone gives its charge and reference back.
void clone_shares_filter(ktest *t)
{
    ksock s(t);
    if (!s.get())
        return;
    KT_EXPECT_EQ(t, s.attach({S(BPF_RET | BPF_K, 7)}), 0);
    struct sk_filter *fp = s.sk()->sk_filter;
    KT_EXPECT(t, fp);
    if (!fp)
        return;
    struct sock *child = sk_clone_lock(s.sk(), GFP_KERNEL_CTX);
    KT_EXPECT(t, child);
    if (!child)
        return;
    bh_unlock_sock(child);
    KT_EXPECT(t, child->sk_filter == fp);
    KT_EXPECT_EQ(t, atomic_read(&fp->refcnt), 2);
    KT_EXPECT_EQ(t, atomic_read(&child->sk_omem_alloc), (int)sk_filter_size(fp->len));
    sk_free(child);
    KT_EXPECT_EQ(t, atomic_read(&fp->refcnt), 1);
    KT_EXPECT_EQ(t, s.detach(), 0);
}

void unattached_filter_errors(ktest *t)
{
    struct sk_filter *fp = nullptr;
    struct sock_fprog_kern none = {1, nullptr};
    KT_EXPECT_EQ(t, sk_unattached_filter_create(&fp, &none), -EINVAL);
    sock_filter one = S(BPF_RET | BPF_K, 1);
    struct sock_fprog_kern empty = {0, &one};
    KT_EXPECT_EQ(t, sk_unattached_filter_create(&fp, &empty), -EINVAL);
    sock_filter bad[2] = {S(BPF_RET | BPF_K, 1), S(BPF_LD | BPF_IMM, 0)};
    struct sock_fprog_kern unchecked = {2, bad};
    KT_EXPECT_EQ(t, sk_unattached_filter_create(&fp, &unchecked), -EINVAL);
    KT_EXPECT(t, fp == nullptr);
    struct sock_fprog_kern good = {1, &one};
    KT_EXPECT_EQ(t, sk_unattached_filter_create(&fp, &good), 0);
    KT_EXPECT(t, fp && fp->orig_prog == nullptr && fp->bpf_func == __sk_run_filter);
    if (fp)
        sk_unattached_filter_destroy(fp);
}

// One task runs the receive path's filter on 40-byte packets while this
// one keeps replacing the filter: every packet is trimmed by one of the
// two programs, whole ones never show, and nothing freed is run.
struct race {
    struct sock *sk;
    volatile bool stop;
    int runs;
    int bad;
};

int filter_runner(void *arg)
{
    race *r = static_cast<race *>(arg);
    u8 bytes[40] = {};
    while (!__atomic_load_n(&r->stop, __ATOMIC_ACQUIRE) || r->runs < 100) {
        struct sk_buff *skb = linear_skb(bytes, sizeof(bytes));
        if (!skb)
            return -ENOMEM;
        local_bh_disable();
        int err = sk_filter(r->sk, skb);
        local_bh_enable();
        if (err || (skb->len != 20 && skb->len != 30))
            r->bad++;
        kfree_skb(skb);
        r->runs++;
        cond_resched();
    }
    return 0;
}

void replaced_while_running(ktest *t)
{
    ksock s(t);
    if (!s.get())
        return;
    KT_EXPECT_EQ(t, s.attach({S(BPF_RET | BPF_K, 20)}), 0);
    race r = {s.sk(), false, 0, 0};
    task_struct *task = ktask_start(filter_runner, &r, "filter-runner");
    KT_EXPECT(t, task);
    if (!task)
        return;
    for (int i = 0; i < 400; i++) {
        KT_EXPECT_EQ(t, s.attach({S(BPF_LD | BPF_IMM, (u32)(i & 1 ? 20 : 30)), S(BPF_RET | BPF_A, 0)}), 0);
        cond_resched();
    }
    __atomic_store_n(&r.stop, true, __ATOMIC_RELEASE);
    ktask_wait_dead(task);
    KT_EXPECT_EQ(t, r.bad, 0);
    KT_EXPECT(t, r.runs >= 100);
    KT_EXPECT_EQ(t, s.detach(), 0);
}

} // namespace

KTEST_SUITE(filter, KTEST_CASE(ptp_classes), KTEST_CASE(ancillary_on_skbs), KTEST_CASE(paged_loads),
            KTEST_CASE(sk_filter_trims_and_drops), KTEST_CASE(clone_shares_filter),
            KTEST_CASE(unattached_filter_errors), KTEST_CASE(replaced_while_running));

// Multicast listening in the kernel, on one test Ethernet device: the
// interface groups and the device's link-layer filter, socket memberships
// and source filters through the calls the socket options make (kernel
// raw ICMPv6 sockets), the version 1 and 2 reports and Done messages as
// the device sends them, queries of every kind as a router sends them,
// compatibility mode, robustness repeats and report suppression.
//
// Queries are handled within the receive call, so the state they leave is
// read right after it; what their timers send is waited for.
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/ipv6_sock.h>
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/net.h>
#include <tovix/slab.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <tovix/time.h>
#include <tovix/vsprintf.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/in.h>

#include "../fs/path_ops.h"
#include "mld_fixture.h"

namespace {

using namespace mldfx;

constexpr struct in6_addr G1 = in6(0xff05, 0, 0, 0, 0, 0, 0, 0x101);
constexpr struct in6_addr G2 = in6(0xff0e, 0, 0, 0, 0, 0, 0, 0x202);
constexpr struct in6_addr SOLICITED = in6(0xff02, 0, 0, 0, 0, 1, 0xff00, 0x1234);
constexpr struct in6_addr NODE_LOCAL = in6(0xff01, 0, 0, 0, 0, 0, 0, 0x77);
constexpr struct in6_addr S1 = in6(0x2001, 0xdb8, 9, 0, 0, 0, 0, 1);
constexpr struct in6_addr S2 = in6(0x2001, 0xdb8, 9, 0, 0, 0, 0, 2);
constexpr struct in6_addr S3 = in6(0x2001, 0xdb8, 9, 0, 0, 0, 0, 3);

bool addr_is(const struct in6_addr &a, const struct in6_addr &b) { return ipv6_addr_equal(&a, &b); }

// ---- sockets

struct raw6 {
    struct socket *s = nullptr;
    raw6() = default;
    raw6(const raw6 &) = delete;
    raw6 &operator=(const raw6 &) = delete;
    ~raw6() { close(); }
    bool open() { return sock_create_kern(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6, &s) == 0; }
    void close()
    {
        if (s)
            sock_release(s);
        s = nullptr;
    }
    struct sock *sk() const { return s->sk; }
    int join(int ifindex, const struct in6_addr &g) { return locked([&] { return ipv6_sock_mc_join(sk(), ifindex, &g); }); }
    int drop(int ifindex, const struct in6_addr &g) { return locked([&] { return ipv6_sock_mc_drop(sk(), ifindex, &g); }); }
    // MCAST_BLOCK_SOURCE and friends: (add, mode) of one source.
    int source(bool add, int mode, int ifindex, const struct in6_addr &g, const struct in6_addr &src)
    {
        struct group_source_req req;
        memset(&req, 0, sizeof(req));
        req.gsr_interface = (unsigned)ifindex;
        reinterpret_cast<struct sockaddr_in6 *>(&req.gsr_group)->sin6_family = AF_INET6;
        reinterpret_cast<struct sockaddr_in6 *>(&req.gsr_group)->sin6_addr = g;
        reinterpret_cast<struct sockaddr_in6 *>(&req.gsr_source)->sin6_family = AF_INET6;
        reinterpret_cast<struct sockaddr_in6 *>(&req.gsr_source)->sin6_addr = src;
        return locked([&] { return ip6_mc_source(add, mode, sk(), &req); });
    }
    bool accepts(const struct in6_addr &g, const struct in6_addr &src) { return inet6_mc_check(sk(), &g, &src); }

    template <typename F> int locked(F call)
    {
        lock_sock(sk());
        const int err = call();
        release_sock(sk());
        return err;
    }
};

// A `group_filter` with room for four sources.
struct filter {
    struct group_filter gf;
    struct sockaddr_storage more[3];
};

// One on the heap: the suites' stacks stay small.
struct filter_box {
    filter *p = static_cast<filter *>(kzalloc(sizeof(filter), GFP_KERNEL_CTX));
    filter_box() = default;
    filter_box(const filter_box &) = delete;
    filter_box &operator=(const filter_box &) = delete;
    ~filter_box() { kfree(p); }
};

void fill_filter(filter *f, int ifindex, const struct in6_addr &g, unsigned mode, const struct in6_addr *srcs = nullptr,
                 unsigned n = 0)
{
    memset(f, 0, sizeof(*f));
    f->gf.gf_interface = (unsigned)ifindex;
    reinterpret_cast<struct sockaddr_in6 *>(&f->gf.gf_group)->sin6_family = AF_INET6;
    reinterpret_cast<struct sockaddr_in6 *>(&f->gf.gf_group)->sin6_addr = g;
    f->gf.gf_fmode = mode;
    for (unsigned k = 0; k < n; k++) {
        auto *sin = reinterpret_cast<struct sockaddr_in6 *>(&f->gf.gf_slist[f->gf.gf_numsrc++]);
        sin->sin6_family = AF_INET6;
        sin->sin6_addr = srcs[k];
    }
}

// Whether /proc/net/`name` (from a private mount of proc) holds `text`.
char g_text[16384];
bool proc_has(const char *name, const char *text)
{
    const char *dir = "/mld6_ktest_proc";
    path_ops::kernel_ds_scope ds;
    if (path_ops::do_mkdir(dir) != 0)
        return false;
    long n = -1;
    if (path_ops::do_mount("proc", dir, "proc", 0) == 0) {
        char path[64];
        snprintf(path, sizeof(path), "%s/net/%s", dir, name);
        long fd = path_ops::do_open(path, O_RDONLY);
        if (fd >= 0) {
            n = 0;
            for (long r; n < (long)sizeof(g_text) - 1 &&
                         (r = sys_read((unsigned int)fd, g_text + n, sizeof(g_text) - 1 - n)) > 0;)
                n += r;
            path_ops::do_close(fd);
        }
        path_ops::settle();
        path_ops::do_umount(dir);
    }
    path_ops::do_rmdir(dir);
    if (n < 0)
        return false;
    g_text[n] = '\0';
    return strstr(g_text, text) != nullptr;
}

// The record of `g` in a version 2 report, or -1.
int record_of(const mld_sent &m, const struct in6_addr &g)
{
    for (int r = 0; r < m.nrec && r < mld_sent::MAX_REC; r++)
        if (addr_is(m.rec_group[r], g))
            return r;
    return -1;
}

// ---- the interface groups

// Which groups reach the device's filter and the wire, how joins are
// counted, and what the listen check answers.
void interface_groups(ktest *t)
{
    mld_dev d;
    if (!d.open(t))
        return;

    struct row {
        const char *what;
        struct in6_addr g;
        bool loaded, reported;
    } rows[] = {
        {"all nodes: filtered in, never reported", ALL_NODES, true, false},
        {"interface-local: neither", NODE_LOCAL, false, false},
        {"solicited-node: both", SOLICITED, true, true},
        {"site-local group: both", G1, true, true},
    };
    for (const row &r : rows) {
        const bool existed = view(d.idev, r.g).present; // all nodes is there from the start
        KT_EXPECT_EQ(t, dev_join(d.dev, r.g), 0);
        const group_view v = view(d.idev, r.g);
        KT_EXPECT(t, v.present);
        KT_EXPECT_EQ(t, v.users, existed ? 2 : 1);
        KT_EXPECT_EQ(t, (v.flags & MCA_NOREPORT) != 0, !r.reported);
        KT_EXPECT_EQ(t, (v.flags & MCA_LOADED) != 0, r.loaded);
        KT_EXPECT_EQ(t, in_device_filter(d.dev, r.g), r.loaded);
        KT_EXPECT(t, ipv6_chk_mcast_addr(d.dev, &r.g, nullptr));
        KT_EXPECT(t, ipv6_chk_mcast_addr(d.dev, &r.g, &S1)); // no filter: every source
        if (r.reported) {
            // Version 2: a state-change report to ff02::16 with the
            // group's empty exclude record, from the link-local address.
            mld_sent m = next_mld(d.dev);
            KT_EXPECT(t, m.ok);
            KT_EXPECT_EQ(t, m.type, ICMPV6_MLD2_REPORT);
            KT_EXPECT(t, addr_is(m.daddr, ALL_MLDV2_ROUTERS));
            KT_EXPECT(t, addr_is(m.saddr, d.ll));
            KT_EXPECT_EQ(t, m.hop_limit, 1);
            KT_EXPECT(t, !memcmp(m.dst_mac.a, group_mac(ALL_MLDV2_ROUTERS).a, ETH_ALEN));
            KT_EXPECT_EQ(t, m.nrec, 1);
            KT_EXPECT_EQ(t, m.rec_type[0], MLD2_CHANGE_TO_EXCLUDE);
            KT_EXPECT(t, addr_is(m.rec_group[0], r.g));
            KT_EXPECT_EQ(t, m.rec_nsrcs[0], 0u);
        }
        d.settle();

        // A second join counts; the last leave unloads and reports.
        KT_EXPECT_EQ(t, dev_join(d.dev, r.g), 0);
        KT_EXPECT_EQ(t, dev_leave(d.dev, r.g), 0);
        KT_EXPECT_EQ(t, view(d.idev, r.g).users, existed ? 2 : 1);
        KT_EXPECT_EQ(t, dev_leave(d.dev, r.g), 0);
        if (existed) {
            KT_EXPECT_EQ(t, view(d.idev, r.g).users, 1);
            continue;
        }
        KT_EXPECT(t, !view(d.idev, r.g).present);
        KT_EXPECT(t, !in_device_filter(d.dev, r.g));
        KT_EXPECT(t, !ipv6_chk_mcast_addr(d.dev, &r.g, nullptr));
        KT_EXPECT_EQ(t, dev_leave(d.dev, r.g), -ENOENT);
        if (r.reported) {
            mld_sent m = next_mld(d.dev);
            KT_EXPECT(t, m.ok && m.nrec == 1);
            KT_EXPECT_EQ(t, m.rec_type[0], MLD2_CHANGE_TO_INCLUDE);
            KT_EXPECT(t, addr_is(m.rec_group[0], r.g));
        }
        d.settle();
    }
    // A group never joined.
    KT_EXPECT_EQ(t, dev_leave(init_net.loopback_dev, G2), -ENOENT);
}

// ---- sockets and source filters

void socket_memberships(ktest *t)
{
    mld_dev d;
    if (!d.open(t))
        return;
    const int ifi = d.dev->ifindex;
    raw6 a, b;
    REQUIRE(t, a.open() && b.open());

    struct row {
        const char *what;
        int result;
        int got;
    };
    const row joins[] = {
        {"not a group", -EINVAL, a.join(ifi, S1)},
        {"no such interface", -ENODEV, a.join(0x7ffffff0, G1)},
        {"join", 0, a.join(ifi, G1)},
        {"again on the interface", -EADDRINUSE, a.join(ifi, G1)},
        {"again on any interface", -EADDRINUSE, a.join(0, G1)},
        {"another socket", 0, b.join(ifi, G1)},
        {"drop an unjoined group", -EADDRNOTAVAIL, a.drop(ifi, G2)},
        {"drop not a group", -EINVAL, a.drop(ifi, S1)},
    };
    for (const row &r : joins)
        if (r.got != r.result)
            ktest_fail(t, __FILE__, __LINE__, "%s: %d, wanted %d", r.what, r.got, r.result);
    KT_EXPECT_EQ(t, view(d.idev, G1).users, 2);

    // Block S1 on a (exclude {S1}), b excludes nothing: the interface
    // still listens to S1 for b, a's socket refuses it.
    const row sources[] = {
        {"block S1", 0, a.source(true, MCAST_EXCLUDE, ifi, G1, S1)},
        {"block S1 again", -EADDRNOTAVAIL, a.source(true, MCAST_EXCLUDE, ifi, G1, S1)},
        {"unblock an unlisted source", -EADDRNOTAVAIL, a.source(false, MCAST_EXCLUDE, ifi, G1, S3)},
        {"include while excluding a list", -EINVAL, a.source(true, MCAST_INCLUDE, ifi, G1, S2)},
        {"source of an unjoined group", -EINVAL, a.source(true, MCAST_EXCLUDE, ifi, G2, S1)},
        {"source of no group", -EINVAL, a.source(true, MCAST_EXCLUDE, ifi, S2, S1)},
    };
    for (const row &r : sources)
        if (r.got != r.result)
            ktest_fail(t, __FILE__, __LINE__, "%s: %d, wanted %d", r.what, r.got, r.result);
    KT_EXPECT(t, !a.accepts(G1, S1));
    KT_EXPECT(t, a.accepts(G1, S2));
    KT_EXPECT(t, b.accepts(G1, S1));
    KT_EXPECT(t, a.accepts(G2, S1)); // not joined: nothing filters it
    KT_EXPECT(t, ipv6_chk_mcast_addr(d.dev, &G1, &S1));

    // b includes {S1} only, a excludes {S1, S2}: merged exclude mode, S1
    // admitted for b, S2 by no one.
    KT_EXPECT_EQ(t, a.source(true, MCAST_EXCLUDE, ifi, G1, S2), 0);
    filter_box fbox;
    REQUIRE(t, fbox.p != nullptr);
    filter &f = *fbox.p;
    const struct in6_addr only_s1[] = {S1};
    fill_filter(&f, ifi, G1, MCAST_INCLUDE, only_s1, 1);
    KT_EXPECT_EQ(t, b.locked([&] { return ip6_mc_msfilter(b.sk(), &f.gf); }), 0);
    group_view v = view(d.idev, G1);
    KT_EXPECT_EQ(t, v.sfmode, (u32)MCAST_EXCLUDE);
    KT_EXPECT_EQ(t, v.sfcount[MCAST_EXCLUDE], 1u);
    KT_EXPECT_EQ(t, v.sfcount[MCAST_INCLUDE], 1u);
    KT_EXPECT(t, ipv6_chk_mcast_addr(d.dev, &G1, &S1));
    KT_EXPECT(t, !ipv6_chk_mcast_addr(d.dev, &G1, &S2));
    KT_EXPECT(t, ipv6_chk_mcast_addr(d.dev, &G1, &S3));
    KT_EXPECT(t, b.accepts(G1, S1) && !b.accepts(G1, S3));

    // Reading a's filter with room for one source: the full count, one copied.
    filter_box gbox;
    REQUIRE(t, gbox.p != nullptr);
    filter &got = *gbox.p;
    fill_filter(&got, ifi, G1, 0);
    got.gf.gf_numsrc = 1;
    int len = 0;
    int err = ethfx::from_user_space([&] { return a.locked([&] { return ip6_mc_msfget(a.sk(), &got.gf, &got.gf, &len); }); });
    KT_EXPECT_EQ(t, err, 0);
    KT_EXPECT_EQ(t, got.gf.gf_numsrc, 2u);
    KT_EXPECT_EQ(t, got.gf.gf_fmode, (unsigned)MCAST_EXCLUDE);
    KT_EXPECT_EQ(t, len, 140 + 128);
    const auto *first = reinterpret_cast<const struct sockaddr_in6 *>(&got.gf.gf_slist[0]);
    KT_EXPECT_EQ(t, first->sin6_family, AF_INET6);
    KT_EXPECT(t, addr_is(first->sin6_addr, S1));
    KT_EXPECT_EQ(t, first->sin6_port, 0);
    fill_filter(&got, ifi, G2, 0);
    KT_EXPECT_EQ(t, ethfx::from_user_space([&] { return ip6_mc_msfget(a.sk(), &got.gf, &got.gf, &len); }), -EADDRNOTAVAIL);

    // Leaving b's last included source leaves the group for b.
    KT_EXPECT_EQ(t, b.source(false, MCAST_INCLUDE, ifi, G1, S1), 0);
    KT_EXPECT_EQ(t, b.drop(ifi, G1), -EADDRNOTAVAIL);
    KT_EXPECT_EQ(t, view(d.idev, G1).users, 1);
    KT_EXPECT(t, !ipv6_chk_mcast_addr(d.dev, &G1, &S1));

    // The limit of sources in one filter: 64 by default, the 65th refused.
    KT_EXPECT_EQ(t, a.join(ifi, G2), 0);
    int refused = 0;
    for (u16 n = 0; n < 65; n++) {
        const int e = a.source(true, MCAST_EXCLUDE, ifi, G2, in6(0x2001, 0xdb8, 0xa, 0, 0, 0, 0, (u16)(n + 1)));
        if (n < (u16)sysctl_mld_max_msf)
            KT_EXPECT_EQ(t, e, 0);
        else
            refused = e;
    }
    KT_EXPECT_EQ(t, refused, -ENOBUFS);

    // /proc/net/igmp6 lists the group (one join, reported: flags 0) and
    // mcfilter6 its excluded sources with their counts.
    char want[160];
    snprintf(want, sizeof(want), "%-4d %-15s ff0e0000000000000000000000000202     1 ", ifi, d.dev->name);
    KT_EXPECT(t, proc_has("igmp6", want));
    snprintf(want, sizeof(want), "%3s %6s %32s %32s %6s %6s\n", "Idx", "Device", "Multicast Address", "Source Address",
             "INC", "EXC");
    KT_EXPECT(t, proc_has("mcfilter6", want));
    snprintf(want, sizeof(want), "%3d %6.6s ff0e0000000000000000000000000202 20010db8000a00000000000000000001      0      1\n",
             ifi, d.dev->name);
    KT_EXPECT(t, proc_has("mcfilter6", want));

    // Closing the socket leaves everything it joined.
    a.close();
    KT_EXPECT(t, !view(d.idev, G1).present);
    KT_EXPECT(t, !view(d.idev, G2).present);
    b.close();
}

// ---- reports as the device sends them

// A join's report (of `type`) while the link-local address is tentative
// comes from ::.
void report_from_any_while_tentative(ktest *t, mld_dev &d, u8 type)
{
    struct inet6_ifaddr *ifp = ipv6_get_ifaddr(&init_net, &d.ll, d.dev, 1);
    REQUIRE(t, ifp != nullptr);
    auto set_tentative = [&](bool on) {
        spin_lock_bh(&ifp->lock);
        if (on)
            ifp->flags |= IFA_F_TENTATIVE;
        else
            ifp->flags &= ~IFA_F_TENTATIVE;
        spin_unlock_bh(&ifp->lock);
    };
    set_tentative(true);
    KT_EXPECT_EQ(t, dev_join(d.dev, G2), 0);
    const mld_sent m = next_mld(d.dev);
    KT_EXPECT(t, m.ok && m.type == type);
    KT_EXPECT(t, addr_is(m.saddr, ANY));
    KT_EXPECT_EQ(t, dev_leave(d.dev, G2), 0);
    set_tentative(false);
    in6_ifa_put(ifp);
}

void version1_reports_and_done(ktest *t)
{
    mld_dev d;
    if (!d.open(t, 1))
        return;
    // A join reports at once and once more after the unsolicited delay.
    KT_EXPECT_EQ(t, dev_join(d.dev, G1), 0);
    for (int k = 0; k < 2; k++) {
        mld_sent m = next_mld(d.dev);
        KT_EXPECT(t, m.ok);
        KT_EXPECT_EQ(t, m.type, ICMPV6_MGM_REPORT);
        KT_EXPECT(t, addr_is(m.daddr, G1));
        KT_EXPECT(t, addr_is(m.v1_group, G1));
        KT_EXPECT(t, addr_is(m.saddr, d.ll));
        KT_EXPECT_EQ(t, m.hop_limit, 1);
    }
    KT_EXPECT(t, ethfx::wait_for([&] { return !(view(d.idev, G1).flags & MCA_TIMER_RUNNING); }));
    KT_EXPECT(t, view(d.idev, G1).flags & MCA_LAST_REPORTER);
    // The last reporter's leave: a Done to all routers naming the group,
    // sent within the leave.
    drain(d.dev);
    KT_EXPECT_EQ(t, dev_leave(d.dev, G1), 0);
    mld_sent m = next_mld(d.dev);
    KT_EXPECT(t, m.ok);
    KT_EXPECT_EQ(t, m.type, ICMPV6_MGM_REDUCTION);
    KT_EXPECT(t, addr_is(m.daddr, ALL_ROUTERS));
    KT_EXPECT(t, addr_is(m.v1_group, G1));

    // While the link-local address is tentative the source is ::.
    report_from_any_while_tentative(t, d, ICMPV6_MGM_REPORT);
}

// Version 2: the robustness variable's repeats of a join and a leave,
// the source-change records of a filter change, and the initial full
// report after address configuration.
void version2_changes_and_repeats(ktest *t)
{
    mld_dev d;
    if (!d.open(t, 2))
        return;
    d.idev->mc_qrv = 3;
    raw6 s;
    REQUIRE(t, s.open());
    const int ifi = d.dev->ifindex;

    // Include {S1, S2} in place of the join's exclude-nothing: the mode
    // change to include, with both sources, three times.
    filter_box fbox;
    REQUIRE(t, fbox.p != nullptr);
    filter &f = *fbox.p;
    const struct in6_addr both[] = {S1, S2};
    fill_filter(&f, ifi, G1, MCAST_INCLUDE, both, 2);
    KT_EXPECT_EQ(t, s.join(ifi, G1), 0);
    KT_EXPECT_EQ(t, s.locked([&] { return ip6_mc_msfilter(s.sk(), &f.gf); }), 0);
    KT_EXPECT(t, ethfx::wait_for([&] { return reports_idle(d.idev); }));
    int reports = 0, to_in = 0;
    while (sent_count(d.dev)) {
        mld_sent m = next_mld(d.dev);
        if (!m.ok)
            break;
        reports++;
        for (int r = 0; r < m.nrec && r < mld_sent::MAX_REC; r++)
            if (m.rec_type[r] == MLD2_CHANGE_TO_INCLUDE && addr_is(m.rec_group[r], G1)) {
                to_in++;
                KT_EXPECT_EQ(t, m.rec_nsrcs[r], 2u);
            }
    }
    KT_EXPECT(t, reports >= 3);
    KT_EXPECT_EQ(t, to_in, 3);

    // Block S2 again (delete it from the include list): BLOCK_OLD_SOURCES
    // {S2} three times.
    KT_EXPECT_EQ(t, s.source(false, MCAST_INCLUDE, ifi, G1, S2), 0);
    KT_EXPECT(t, ethfx::wait_for([&] { return reports_idle(d.idev); }));
    int blocks = 0;
    while (sent_count(d.dev)) {
        mld_sent m = next_mld(d.dev);
        if (!m.ok)
            break;
        for (int r = 0; r < m.nrec && r < mld_sent::MAX_REC; r++)
            if (m.rec_type[r] == MLD2_BLOCK_OLD_SOURCES) {
                blocks++;
                KT_EXPECT_EQ(t, m.rec_nsrcs[r], 1u);
                KT_EXPECT(t, addr_is(m.rec_src[r][0], S2));
            }
    }
    KT_EXPECT_EQ(t, blocks, 3);

    // An exclude-mode group left: an empty TO_INCLUDE, three times.
    KT_EXPECT_EQ(t, dev_join(d.dev, G2), 0);
    d.settle();
    KT_EXPECT_EQ(t, dev_leave(d.dev, G2), 0);
    KT_EXPECT(t, ethfx::wait_for([&] { return reports_idle(d.idev); }));
    int leaves = 0;
    while (sent_count(d.dev)) {
        mld_sent m = next_mld(d.dev);
        if (!m.ok)
            break;
        for (int r = 0; r < m.nrec && r < mld_sent::MAX_REC; r++)
            if (m.rec_type[r] == MLD2_CHANGE_TO_INCLUDE && addr_is(m.rec_group[r], G2)) {
                leaves++;
                KT_EXPECT_EQ(t, m.rec_nsrcs[r], 0u);
            }
    }
    KT_EXPECT_EQ(t, leaves, 3);
    KT_EXPECT(t, d.idev->mc_tomb == nullptr);

    // Address configuration done: the full state of every reportable
    // group, robustness times (G1 include {S1}; all nodes never).
    rtnl_lock();
    ipv6_mc_dad_complete(d.idev);
    rtnl_unlock();
    KT_EXPECT(t, ethfx::wait_for([&] { return reports_idle(d.idev); }));
    int full = 0;
    while (sent_count(d.dev)) {
        mld_sent m = next_mld(d.dev);
        if (!m.ok)
            break;
        full++;
        const int r1 = record_of(m, G1);
        KT_EXPECT(t, r1 >= 0 && m.rec_type[r1] == MLD2_CHANGE_TO_INCLUDE && m.rec_nsrcs[r1] == 1);
        KT_EXPECT_EQ(t, record_of(m, ALL_NODES), -1);
    }
    KT_EXPECT_EQ(t, full, 3);

    // While the link-local address is tentative version 2 reports come
    // from :: too.
    report_from_any_while_tentative(t, d, ICMPV6_MLD2_REPORT);
    d.settle();

    // Many groups' answer to a general query: records fill a packet up to
    // the MTU and go on in the next one.
    for (u16 n = 0; n < 80; n++)
        KT_EXPECT_EQ(t, dev_join(d.dev, in6(0xff0e, 0, 0, 0, 0, 0, 0x10, n)), 0);
    d.settle();
    KT_EXPECT(t, send_query(d.dev, query{}));
    KT_EXPECT(t, ethfx::wait_for([&] { return reports_idle(d.idev); }));
    int packets = 0, records = 0;
    while (sent_count(d.dev)) {
        const mld_sent m = next_mld(d.dev);
        if (!m.ok)
            break;
        if (!packets)
            KT_EXPECT(t, m.frame_len > ETH_HLEN + 1500 - 36); // full: not even one more record fitted
        KT_EXPECT(t, m.frame_len <= ETH_HLEN + 1500);
        packets++;
        records += m.nrec;
    }
    KT_EXPECT(t, packets >= 2);
    KT_EXPECT(t, records >= 81); // the 80 and G1
}

// ---- queries

void queries(ktest *t)
{
    mld_dev d;
    if (!d.open(t))
        return;
    KT_EXPECT_EQ(t, dev_join(d.dev, G1), 0);
    d.settle();

    // Queries refused: nothing scheduled, nothing learnt.  Each asks for
    // an answer within 30 s, so one wrongly taken leaves its timer armed
    // and its delay learnt for the check to see.
    const query general;
    struct row {
        const char *what;
        void (*tweak)(query &);
        bool learns; // a well-formed version 2 header: its timing is taken before the sources are checked
    };
    static const row refused[] = {
        {"hop limit 64", [](query &q) { q.hop_limit = 64; }, false},
        {"no router alert", [](query &q) { q.router_alert = false; }, false},
        {"router alert 1", [](query &q) { q.ra_value = 1; }, false},
        {"global source", [](query &q) { q.saddr = S1; }, false},
        {"general with a source", [](query &q) { q.nsrcs = q.srcs = 1, q.src[0] = S1; }, true},
        {"source list short", [](query &q) { q.group = G1, q.nsrcs = 2, q.srcs = 1, q.src[0] = S1; }, true},
        {"26 bytes", [](query &q) { q.length = 26; }, false},
        {"20 bytes", [](query &q) { q.length = 20; }, false},
        {"unicast group", [](query &q) { q.group = S1, q.to = ALL_NODES, q.qrv = 5; }, false},
    };
    for (const row &r : refused) {
        const u8 qrv = d.idev->mc_qrv;
        const unsigned long maxdelay = d.idev->mc_maxdelay;
        query q;
        q.mrc = 30000;
        r.tweak(q);
        KT_EXPECT(t, send_query(d.dev, q));
        if (d.idev->mc_gq_running || timer_pending(&d.idev->mc_gq_timer) || view(d.idev, G1).timer_pending ||
            d.idev->mc_v1_seen || d.idev->mc_qrv != qrv || (!r.learns && d.idev->mc_maxdelay != maxdelay))
            ktest_fail(t, __FILE__, __LINE__, "%s: acted upon", r.what);
        d.idev->mc_maxdelay = maxdelay;
    }

    // The robustness variable and query interval a version 2 query
    // carries: 0 keeps, 1 is clamped to 2, others are taken.
    struct qrv_row {
        u8 qrv, qqic;
        u8 want_qrv;
        unsigned long want_qi_secs;
    } qrvs[] = {{5, 0x90, 5, 256}, {0, 125, 5, 125}, {1, 20, 2, 20}, {2, 0x8f, 2, 248}};
    for (const qrv_row &r : qrvs) {
        query q = general;
        q.qrv = r.qrv;
        q.qqic = r.qqic;
        q.mrc = 0;
        KT_EXPECT(t, send_query(d.dev, q));
        KT_EXPECT_EQ(t, d.idev->mc_qrv, r.want_qrv);
        KT_EXPECT_EQ(t, d.idev->mc_qi, r.want_qi_secs * HZ);
        // Maximum response code 0: the full report two ticks later.
        mld_sent m = next_mld(d.dev);
        KT_EXPECT(t, m.ok && m.type == ICMPV6_MLD2_REPORT);
        const int r1 = record_of(m, G1);
        KT_EXPECT(t, r1 >= 0 && m.rec_type[r1] == MLD2_MODE_IS_EXCLUDE);
        KT_EXPECT_EQ(t, record_of(m, ALL_NODES), -1); // never reported
        d.settle();
    }

    // A group-specific query schedules the group's own answer.
    query gq = general;
    gq.group = G1;
    gq.mrc = 0x8000; // exponential form: 32768 ms
    KT_EXPECT(t, send_query(d.dev, gq));
    KT_EXPECT_EQ(t, d.idev->mc_maxdelay, msecs_to_jiffies(32768));
    KT_EXPECT(t, view(d.idev, G1).timer_pending);
    // A query for a group not joined changes nothing.
    query other = gq;
    other.group = G2;
    KT_EXPECT(t, send_query(d.dev, other));
    d.idev->mc_maxdelay = 1;
    gq.mrc = 0;
    KT_EXPECT(t, send_query(d.dev, gq)); // the answer comes at the next tick
    mld_sent m = next_mld(d.dev);
    KT_EXPECT(t, m.ok && m.nrec == 1 && m.rec_type[0] == MLD2_MODE_IS_EXCLUDE);
    d.settle();

    // Group-and-source queries on an include-mode group {S1, S2}: only
    // the queried sources the host listens to are answered; none listed,
    // no answer.
    raw6 s;
    REQUIRE(t, s.open());
    filter_box fbox;
    REQUIRE(t, fbox.p != nullptr);
    filter &f = *fbox.p;
    const struct in6_addr both[] = {S1, S2};
    fill_filter(&f, d.dev->ifindex, G2, MCAST_INCLUDE, both, 2);
    KT_EXPECT_EQ(t, s.join(d.dev->ifindex, G2), 0);
    KT_EXPECT_EQ(t, s.locked([&] { return ip6_mc_msfilter(s.sk(), &f.gf); }), 0);
    d.settle();
    query sq = general;
    sq.group = G2;
    sq.nsrcs = sq.srcs = 2;
    sq.src[0] = S2;
    sq.src[1] = S3;
    KT_EXPECT(t, send_query(d.dev, sq));
    m = next_mld(d.dev);
    KT_EXPECT(t, m.ok && m.nrec == 1);
    KT_EXPECT_EQ(t, m.rec_type[0], MLD2_MODE_IS_INCLUDE);
    KT_EXPECT_EQ(t, m.rec_nsrcs[0], 1u);
    KT_EXPECT(t, addr_is(m.rec_src[0][0], S2));
    d.settle();
    sq.nsrcs = sq.srcs = 1;
    sq.src[0] = S3;
    KT_EXPECT(t, send_query(d.dev, sq));
    KT_EXPECT(t, !view(d.idev, G2).timer_pending);
}

// Compatibility mode and its forcing, and report suppression.
void compatibility_and_suppression(ktest *t)
{
    mld_dev d;
    if (!d.open(t))
        return;
    KT_EXPECT_EQ(t, dev_join(d.dev, G1), 0);
    d.settle();

    // Forced version 2: a 24-byte query is refused, no compatibility.
    query v1;
    v1.v1 = true;
    v1.mrc = 1; // one millisecond
    d.idev->cnf.force_mld_version = 2;
    KT_EXPECT(t, send_query(d.dev, v1));
    KT_EXPECT_EQ(t, d.idev->mc_v1_seen, 0UL);
    KT_EXPECT(t, !mld_in_v1_mode(d.idev));
    // "all" forcing version 1 wins over the interface's 2.
    init_net.ipv6.devconf_all->force_mld_version = 1;
    KT_EXPECT(t, mld_in_v1_mode(d.idev));
    init_net.ipv6.devconf_all->force_mld_version = 0;
    d.idev->cnf.force_mld_version = 0;

    // Automatic: a version 1 query starts compatibility for
    // robustness x interval + response interval, answered in version 1.
    const unsigned long before = jiffies;
    KT_EXPECT(t, send_query(d.dev, v1));
    KT_EXPECT(t, mld_in_v1_mode(d.idev));
    const unsigned long span = d.idev->mc_v1_seen - before;
    KT_EXPECT(t, span >= 2 * 125 * HZ + 10 * HZ && span <= 2 * 125 * HZ + 10 * HZ + (jiffies - before));
    mld_sent m = next_mld(d.dev);
    KT_EXPECT(t, m.ok);
    KT_EXPECT_EQ(t, m.type, ICMPV6_MGM_REPORT);
    KT_EXPECT(t, addr_is(m.daddr, G1));
    KT_EXPECT(t, ethfx::wait_for([&] { return !view(d.idev, G1).timer_pending; }));
    // A version 2 query in the period is refused.
    query v2;
    KT_EXPECT(t, send_query(d.dev, v2));
    KT_EXPECT(t, !d.idev->mc_gq_running);

    // Another listener's report cancels our pending answer and our Done.
    v1.mrc = 60000;
    KT_EXPECT(t, send_query(d.dev, v1));
    KT_EXPECT(t, view(d.idev, G1).timer_pending);
    KT_EXPECT(t, send_v1_report(d.dev, G1));
    const group_view v = view(d.idev, G1);
    KT_EXPECT(t, !v.timer_pending);
    KT_EXPECT(t, !(v.flags & (MCA_TIMER_RUNNING | MCA_LAST_REPORTER)));
    drain(d.dev);
    KT_EXPECT_EQ(t, dev_leave(d.dev, G1), 0);
    KT_EXPECT_EQ(t, sent_count(d.dev), 0u); // the Done is sent within the leave, or not at all

    // After the period version 2 resumes.
    d.idev->mc_v1_seen = jiffies - 1;
    KT_EXPECT(t, !mld_in_v1_mode(d.idev));
    KT_EXPECT(t, send_query(d.dev, v2));
    KT_EXPECT(t, d.idev->mc_gq_running);
}

} // namespace

KTEST_SUITE(mld6, KTEST_CASE(interface_groups), KTEST_CASE(socket_memberships), KTEST_CASE(version1_reports_and_done),
            KTEST_CASE(version2_changes_and_repeats), KTEST_CASE(queries), KTEST_CASE(compatibility_and_suppression));

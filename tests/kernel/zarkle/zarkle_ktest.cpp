// The packet-hook framework on the real IPv4 and IPv6 paths: datagrams
// over lo pass hooks of the test module (tests/modules/zk_test.cpp) at the
// local-output, post-routing, pre-routing and local-input points; the
// verdict rules (priority order, drop errors, queue with and without a
// handler, repeat, steal, stop, reinjection), the option ranges, the
// loggers, skb_make_writable, the IPv6 family glue on two test devices,
// and hooks coming and going while four threads send.
//
// The case's thread stays on one CPU while it sends, so lo's receive
// backlog delivers its datagrams in order: a datagram that was not
// delivered is known gone once a later one has arrived.
#include <initializer_list>

#include <tovix/completion.h>
#include <tovix/cpumask.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/inet_sock.h>
#include <tovix/ip.h>
#include <tovix/ip6_route.h>
#include <tovix/ipv6.h>
#include <tovix/kthread.h>
#include <tovix/ktest.h>
#include <tovix/net.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/rtnetlink.h>
#include <tovix/sched.h>
#include <tovix/skbuff.h>
#include <tovix/slab.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <tovix/uio.h>
#include <tovix/zarkle.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/in6.h>
#include <uapi/tovix/socket.h>

#include "../ipv4/eth_fixture.h"
#include "lo_addr.h"
#include "zk_test.h"

namespace {

using ethfx::wait_for;

void lo_up()
{
    rtnl_lock();
    struct net_device *lo = init_net.loopback_dev;
    if (!(lo->flags & IFF_UP))
        dev_open(lo);
    rtnl_unlock();
}

// Keeps the calling thread on its CPU until the end of the scope.
struct pinned {
    pinned() { set_cpus_allowed_ptr(current, cpumask_of(raw_smp_processor_id())); }
    ~pinned() { set_cpus_allowed_ptr(current, cpu_possible_mask); }
};

// A sender and a receiver bound on lo of one family.
struct lo_pair {
    int family;
    struct socket *tx = nullptr, *rx = nullptr;
    u16 port = 0;

    explicit lo_pair(int fam) : family(fam)
    {
        lo_up();
        if (sock_create_kern(family, SOCK_DGRAM, IPPROTO_UDP, &tx) ||
            sock_create_kern(family, SOCK_DGRAM, IPPROTO_UDP, &rx))
            return;
        struct sockaddr_storage ss;
        int len = addr(&ss, 0);
        if (kernel_bind(rx, reinterpret_cast<struct sockaddr *>(&ss), len))
            return;
        port = inet_sk(rx->sk)->inet_num;
    }
    ~lo_pair()
    {
        if (tx)
            sock_release(tx);
        if (rx)
            sock_release(rx);
    }
    lo_pair(const lo_pair &) = delete;
    lo_pair &operator=(const lo_pair &) = delete;

    bool ok() const { return port != 0; }
    const char *name() const { return family == AF_INET ? "ipv4" : "ipv6"; }

    int addr(struct sockaddr_storage *ss, u16 p) const { return zk_lo_addr(family, ss, p); }

    // The sendmsg result of one datagram carrying `tag`.
    int send(u8 tag)
    {
        struct sockaddr_storage ss;
        int len = addr(&ss, port);
        u8 data[16];
        memset(data, tag, sizeof(data));
        struct msghdr msg = {};
        msg.msg_name = &ss;
        msg.msg_namelen = len;
        struct kvec v = {data, sizeof(data)};
        return kernel_sendmsg(tx, &msg, &v, 1, sizeof(data));
    }

    // The tag of the next datagram, waiting for it; -1 when none comes.
    int next()
    {
        int tag = -1;
        wait_for([&] {
            u8 data[16];
            struct msghdr msg = {};
            struct kvec v = {data, sizeof(data)};
            int n = kernel_recvmsg(rx, &msg, &v, 1, sizeof(data), MSG_DONTWAIT);
            if (n <= 0)
                return false;
            tag = data[0];
            return true;
        });
        return tag;
    }

    // Nothing queued on the receiver right now (for what the lo backlog
    // has provably handed over already: see the file comment).
    bool empty() const { return skb_queue_empty(&rx->sk->sk_receive_queue); }
};

// Runs one command of the test module; the rule number for "add".
int cmd(ktest *t, const char *fmt, ...) __printf(2, 3);
int cmd(ktest *t, const char *fmt, ...)
{
    char buf[160];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    int ret = zk_test_command(buf);
    if (ret < 0)
        ktest_fail(t, __FILE__, __LINE__, "zk_test \"%s\": %d", buf, ret);
    return ret;
}

// Clears the module's rules and queue handler at the end of a case.
struct rules_scope {
    ~rules_scope()
    {
        zk_test_command("handler off");
        zk_test_command("clear");
    }
};

constexpr int FAMILIES[] = {AF_INET, AF_INET6};

// Runs body(pair) for a lo pair of each family, the thread pinned.
template <typename F> void each_family(ktest *t, F body)
{
    for (int family : FAMILIES) {
        lo_pair p(family);
        KT_EXPECT(t, p.ok());
        if (!p.ok())
            continue;
        pinned pin;
        body(p);
    }
}

// Hooks of equal priority run in registration order, after lower ones.
void priority_order(ktest *t)
{
    each_family(t, [&](lo_pair &p) {
        rules_scope scope;
        for (int prio : {10, 0, 10})
            cmd(t, "add %s %d %d accept dport %u", p.name(), ZK_INET_LOCAL_OUT, prio, p.port);
        KT_EXPECT_EQ(t, p.send(1), 16);
        KT_EXPECT_EQ(t, p.next(), 1);
        char trace[64];
        zk_test_trace(trace, sizeof(trace));
        KT_EXPECT_STREQ(t, trace, "1,0,2");
    });
}

// Verdicts of one hook at each point: what sendmsg answers and whether
// the datagram arrives.
void verdicts(ktest *t)
{
    struct vcase {
        unsigned int hook;
        const char *action;
        int result;       // of sendmsg; 16 is the whole datagram
        bool delivered;
        unsigned int hits; // of the rule, for one datagram
    };
    static constexpr vcase cases[] = {
        {ZK_INET_LOCAL_OUT, "drop 13", -13, false, 1},
        {ZK_INET_LOCAL_OUT, "drop 0", -EPERM, false, 1},
        {ZK_INET_POST_ROUTING, "drop 90", -90, false, 1},
        {ZK_INET_LOCAL_OUT, "accept", 16, true, 1},
        {ZK_INET_POST_ROUTING, "steal", 16, false, 1},
        {ZK_INET_PRE_ROUTING, "drop 13", 16, false, 1}, // on receive nobody hears the error
        {ZK_INET_LOCAL_IN, "repeat 3", 16, true, 4},
        {ZK_INET_LOCAL_IN, "steal", 16, false, 1},
        // No queue handler: the packet is freed and the sender sees success.
        {ZK_INET_LOCAL_OUT, "queue 5", 16, false, 1},
        {ZK_INET_PRE_ROUTING, "queue 5", 16, false, 1},
        // With the bypass bit the walk goes on.
        {ZK_INET_LOCAL_OUT, "queue 5 bypass", 16, true, 1},
    };
    each_family(t, [&](lo_pair &p) {
        u8 tag = 0;
        for (const vcase &c : cases) {
            rules_scope scope;
            int r = cmd(t, "add %s %u 0 %s dport %u", p.name(), c.hook, c.action, p.port);
            int result = p.send(++tag);
            if (result != c.result)
                ktest_fail(t, __FILE__, __LINE__, "%s hook %u %s: sendmsg %d, want %d", p.name(), c.hook,
                           c.action, result, c.result);
            KT_EXPECT_EQ(t, zk_test_hits(r), c.hits);
            if (c.delivered) {
                KT_EXPECT_EQ(t, p.next(), tag);
            } else {
                zk_test_command("clear");
                KT_EXPECT_EQ(t, p.send(++tag), 16);
                KT_EXPECT_EQ(t, p.next(), tag); // the one before it never came
            }
            KT_EXPECT(t, p.empty());
        }
    });
}

// Later hooks decide after a bypassed queue; stop ends the walk early.
void walk_continues(ktest *t)
{
    struct wcase {
        const char *first;
        const char *second;
        int result;
        unsigned int second_hits;
    };
    static constexpr wcase cases[] = {
        {"queue 5 bypass", "drop 13", -13, 1},
        {"stop", "drop 13", 16, 0},
        {"accept", "drop 13", -13, 1},
        {"mark 7", "accept", 16, 1},
    };
    each_family(t, [&](lo_pair &p) {
        u8 tag = 0;
        for (const wcase &c : cases) {
            rules_scope scope;
            cmd(t, "add %s %d 0 %s dport %u", p.name(), ZK_INET_LOCAL_OUT, c.first, p.port);
            int second = cmd(t, "add %s %d 5 %s dport %u", p.name(), ZK_INET_LOCAL_OUT, c.second, p.port);
            KT_EXPECT_EQ(t, p.send(++tag), c.result);
            KT_EXPECT_EQ(t, zk_test_hits(second), c.second_hits);
            zk_test_command("clear");
            KT_EXPECT_EQ(t, p.send(++tag), 16);
            // A datagram that passed arrives before this one.
            int first = p.next();
            if (c.result == 16) {
                KT_EXPECT_EQ(t, first, tag - 1);
                KT_EXPECT_EQ(t, p.next(), tag);
            } else {
                KT_EXPECT_EQ(t, first, tag);
            }
        }
    });
}

// Queued packets come back through the handler's verdict: repeat runs
// the queuing hook again, accept goes on after it, drop frees.
void queue_and_reinject(ktest *t)
{
    each_family(t, [&](lo_pair &p) {
        rules_scope scope;
        cmd(t, "handler on");
        int q = cmd(t, "add %s %d 0 queue 3 dport %u", p.name(), ZK_INET_LOCAL_OUT, p.port);
        int after = cmd(t, "add %s %d 10 accept dport %u", p.name(), ZK_INET_LOCAL_OUT, p.port);

        KT_EXPECT_EQ(t, p.send(1), 16);
        KT_EXPECT_EQ(t, zk_test_held(), 1);
        KT_EXPECT_EQ(t, zk_test_hits(after), 0);
        cmd(t, "reinject repeat");
        KT_EXPECT_EQ(t, zk_test_hits(q), 2);
        KT_EXPECT_EQ(t, zk_test_held(), 1);
        // A changed mark re-routes the packet on its way back (same route here).
        cmd(t, "reinject accept mark 9");
        KT_EXPECT_EQ(t, zk_test_held(), 0);
        KT_EXPECT_EQ(t, zk_test_hits(after), 1);
        KT_EXPECT_EQ(t, p.next(), 1);

        KT_EXPECT_EQ(t, p.send(2), 16);
        KT_EXPECT_EQ(t, zk_test_held(), 1);
        cmd(t, "reinject drop");
        KT_EXPECT_EQ(t, zk_test_held(), 0);
        KT_EXPECT_EQ(t, zk_test_hits(after), 1);
        zk_test_command("clear");
        KT_EXPECT_EQ(t, p.send(3), 16);
        KT_EXPECT_EQ(t, p.next(), 3);
        KT_EXPECT(t, p.empty());
    });
}

// Option ranges overlap when each starts before the other ends, per
// family and separately for setting and getting.
void sockopt_ranges(ktest *t)
{
    struct range {
        u8 pf;
        int set_min, set_max, get_min, get_max;
        int want;
    };
    static constexpr range cases[] = {
        {ZKPROTO_DECNET, 66, 80, 66, 80, 0},
        {ZKPROTO_DECNET, 64, 70, 200, 201, -EBUSY}, // set ranges overlap
        {ZKPROTO_DECNET, 64, 66, 200, 201, 0},      // touching is no overlap
        {ZKPROTO_DECNET, 300, 301, 79, 81, -EBUSY}, // get ranges overlap
        {ZKPROTO_BRIDGE, 64, 70, 64, 70, 0},        // another family
    };
    struct zk_sockopt_ops ops[ARRAY_SIZE(cases)] = {};
    for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
        ops[i].pf = cases[i].pf;
        ops[i].set_optmin = cases[i].set_min;
        ops[i].set_optmax = cases[i].set_max;
        ops[i].get_optmin = cases[i].get_min;
        ops[i].get_optmax = cases[i].get_max;
        int err = zk_register_sockopt(&ops[i]);
        if (err != cases[i].want)
            ktest_fail(t, __FILE__, __LINE__, "range %u: %d, want %d", i, err, cases[i].want);
    }
    // An option nobody answers.
    KT_EXPECT_EQ(t, zk_setsockopt(nullptr, ZKPROTO_DECNET, 90, nullptr, 0), -ENOPROTOOPT);
    for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++)
        if (!cases[i].want)
            zk_unregister_sockopt(&ops[i]);
}

// The test module's ranges through the sockets' own option calls.
void sockopt_dispatch(ktest *t)
{
    for (int family : FAMILIES) {
        struct socket *s;
        KT_EXPECT_EQ(t, sock_create_kern(family, SOCK_DGRAM, IPPROTO_UDP, &s), 0);
        int level = family == AF_INET ? SOL_IP : SOL_IPV6;
        int v = 1234 + family;
        KT_EXPECT_EQ(t, kernel_setsockopt(s, level, ZK_TEST_OPT_MIN + 1, (char *)&v, sizeof(v)), 0);
        int got = 0;
        int len = sizeof(got);
        KT_EXPECT_EQ(t, kernel_getsockopt(s, level, ZK_TEST_OPT_MIN + 1, (char *)&got, &len), 0);
        KT_EXPECT_EQ(t, got, v);
        KT_EXPECT_EQ(t, len, sizeof(got));
        KT_EXPECT_EQ(t, kernel_setsockopt(s, level, ZK_TEST_OPT_MAX, (char *)&v, sizeof(v)), -ENOPROTOOPT);
        sock_release(s);
    }
}

struct log_record {
    unsigned int calls;
    u8 pf;
    char prefix[ZK_LOG_PREFIXLEN + 8];
};
log_record alpha_seen, beta_seen;

void alpha_log(struct net *, u8 pf, unsigned int, const struct sk_buff *, const struct net_device *,
               const struct net_device *, const struct zk_loginfo *, const char *prefix)
{
    alpha_seen.calls++;
    alpha_seen.pf = pf;
    snprintf(alpha_seen.prefix, sizeof(alpha_seen.prefix), "%s", prefix);
}

void beta_log(struct net *, u8 pf, unsigned int, const struct sk_buff *, const struct net_device *,
              const struct net_device *, const struct zk_loginfo *, const char *prefix)
{
    beta_seen.calls++;
    beta_seen.pf = pf;
    snprintf(beta_seen.prefix, sizeof(beta_seen.prefix), "%s", prefix);
}

// Binding: by a registered name only, the first zk_log_set wins, and
// unregistering a logger unbinds it; the prefix is cut at 127 characters.
void loggers(ktest *t)
{
    struct zk_logger alpha = {.me = nullptr, .logfn = alpha_log, .name = "kt_alpha", .list = {}};
    struct zk_logger beta = {.me = nullptr, .logfn = beta_log, .name = "kt_beta", .list = {}};
    struct zk_logger stray = {.me = nullptr, .logfn = beta_log, .name = "kt_stray", .list = {}};
    struct net *net = &init_net;
    alpha_seen = {};
    beta_seen = {};
    KT_EXPECT_EQ(t, zk_log_register(ZKPROTO_NUMPROTO, &alpha), -EINVAL);
    KT_EXPECT_EQ(t, zk_log_register(ZKPROTO_DECNET, &alpha), 0);
    KT_EXPECT_EQ(t, zk_log_register(ZKPROTO_UNSPEC, &beta), 0);

    KT_EXPECT_EQ(t, zk_log_bind_pf(net, ZKPROTO_DECNET, &stray), -ENOENT);
    KT_EXPECT_EQ(t, zk_log_bind_pf(net, ZKPROTO_NUMPROTO, &alpha), -EINVAL);
    KT_EXPECT_EQ(t, zk_log_bind_pf(net, ZKPROTO_ARP, &alpha), -ENOENT); // not registered for ARP
    zk_log_packet(net, ZKPROTO_DECNET, 0, nullptr, nullptr, nullptr, nullptr, "unbound %d", 1);
    KT_EXPECT_EQ(t, alpha_seen.calls + beta_seen.calls, 0);

    zk_log_set(net, ZKPROTO_DECNET, &alpha);
    zk_log_set(net, ZKPROTO_DECNET, &beta); // the first binding stays
    char longfmt[200];
    memset(longfmt, 'x', sizeof(longfmt) - 1);
    longfmt[sizeof(longfmt) - 1] = '\0';
    zk_log_packet(net, ZKPROTO_DECNET, 0, nullptr, nullptr, nullptr, nullptr, "%s", longfmt);
    KT_EXPECT_EQ(t, alpha_seen.calls, 1);
    KT_EXPECT_EQ(t, beta_seen.calls, 0);
    KT_EXPECT_EQ(t, strlen(alpha_seen.prefix), ZK_LOG_PREFIXLEN - 1);

    // beta registered for every family binds anywhere.
    KT_EXPECT_EQ(t, zk_log_bind_pf(net, ZKPROTO_DECNET, &beta), 0);
    zk_log_packet(net, ZKPROTO_DECNET, 0, nullptr, nullptr, nullptr, nullptr, "p%d", 42);
    KT_EXPECT_EQ(t, beta_seen.calls, 1);
    KT_EXPECT_STREQ(t, beta_seen.prefix, "p42");
    KT_EXPECT_EQ(t, beta_seen.pf, ZKPROTO_DECNET);

    zk_log_unregister(&beta);
    zk_log_packet(net, ZKPROTO_DECNET, 0, nullptr, nullptr, nullptr, nullptr, "gone");
    KT_EXPECT_EQ(t, beta_seen.calls, 1);
    zk_log_set(net, ZKPROTO_DECNET, &alpha);
    zk_log_unset(net, &alpha);
    zk_log_packet(net, ZKPROTO_DECNET, 0, nullptr, nullptr, nullptr, nullptr, "gone");
    KT_EXPECT_EQ(t, alpha_seen.calls, 1);
    zk_log_unregister(&alpha);
}

// skb_make_writable: too long is refused; a clone gets a private header;
// paged bytes are pulled into the linear part.
void make_writable(ktest *t)
{
    struct sk_buff *skb = alloc_skb(256, GFP_KERNEL_CTX);
    KT_EXPECT(t, skb != nullptr);
    if (!skb)
        return;
    skb_reserve(skb, 32);
    memset(skb_put(skb, 100), 0xab, 100);
    KT_EXPECT_EQ(t, skb_make_writable(skb, 101), 0);
    KT_EXPECT_EQ(t, skb_make_writable(skb, 100), 1);

    struct sk_buff *clone = skb_clone(skb, GFP_KERNEL_CTX);
    KT_EXPECT(t, clone != nullptr);
    if (clone) {
        KT_EXPECT(t, skb_header_cloned(clone));
        KT_EXPECT_EQ(t, skb_make_writable(clone, 40), 1);
        KT_EXPECT(t, !skb_header_cloned(clone));
        KT_EXPECT(t, clone->data != skb->data);
        KT_EXPECT_EQ(t, clone->data[39], 0xab);
        kfree_skb(clone);
    }

    struct page *page = alloc_page(GFP_KERNEL_CTX);
    KT_EXPECT(t, page != nullptr);
    if (page) {
        memset(page_address(page), 0xcd, 64);
        skb_add_rx_frag(skb, 0, page, 0, 64, PAGE_SIZE);
        KT_EXPECT_EQ(t, skb_headlen(skb), 100);
        KT_EXPECT_EQ(t, skb_make_writable(skb, 130), 1);
        KT_EXPECT(t, skb_headlen(skb) >= 130);
        KT_EXPECT_EQ(t, skb->data[129], 0xcd);
        KT_EXPECT_EQ(t, skb_make_writable(skb, 165), 0);
    }
    kfree_skb(skb);
}

// ---- hooks registered and removed while four threads send

struct sender {
    int family;
    unsigned int sent = 0, received = 0;
    int error = 0;
    struct completion done;
};

constexpr unsigned int DATAGRAMS = 300;

int sender_main(void *arg)
{
    auto *s = static_cast<struct sender *>(arg);
    {
        lo_pair p(s->family);
        if (!p.ok()) {
            s->error = -ENOTCONN;
        } else {
            for (unsigned int i = 0; i < DATAGRAMS; i++) {
                int r = p.send((u8)i);
                if (r != 16) {
                    s->error = r;
                    break;
                }
                s->sent++;
                // Each datagram is awaited, so the receiver's buffer never fills.
                if (p.next() != (int)(u8)i) {
                    s->error = -EIO;
                    break;
                }
                s->received++;
            }
        }
    }
    complete(&s->done);
    return 0;
}

unsigned int count_accept(const struct zk_hook_ops *ops, struct sk_buff *, const struct net_device *,
                          const struct net_device *, int (*)(struct sk_buff *))
{
    atomic_inc(static_cast<atomic_t *>(ops->priv));
    return ZK_ACCEPT;
}

void hooks_while_sending(ktest *t)
{
    lo_up();
    struct sender senders[4];
    for (int i = 0; i < 4; i++) {
        senders[i].family = FAMILIES[i % 2];
        init_completion(&senders[i].done);
    }
    atomic_t calls = ATOMIC_INIT(0);
    struct zk_hook_ops ops[2 * ZK_INET_NUMHOOKS] = {};
    for (int i = 0; i < 2 * ZK_INET_NUMHOOKS; i++) {
        ops[i].hook = count_accept;
        ops[i].priv = &calls;
        ops[i].pf = i < ZK_INET_NUMHOOKS ? ZKPROTO_IPV4 : ZKPROTO_IPV6;
        ops[i].hooknum = (unsigned int)(i % ZK_INET_NUMHOOKS);
        ops[i].priority = i;
    }
    for (int i = 0; i < 4; i++) {
        struct task_struct *k = kthread_run(sender_main, &senders[i], "zk_send%d", i);
        KT_EXPECT(t, !IS_ERR(k));
        if (IS_ERR(k))
            complete(&senders[i].done);
    }
    // Register and remove until every sender is through.
    auto all_done = [&] {
        for (auto &s : senders)
            if (!completion_done(&s.done))
                return false;
        return true;
    };
    unsigned int rounds = 0;
    while (!all_done() || rounds < 4) {
        KT_EXPECT_EQ(t, zk_register_hooks(ops, ARRAY_SIZE(ops)), 0);
        zk_unregister_hooks(ops, ARRAY_SIZE(ops));
        rounds++;
    }
    for (auto &s : senders) {
        wait_for_completion(&s.done);
        KT_EXPECT_EQ(t, s.error, 0);
        KT_EXPECT_EQ(t, s.sent, DATAGRAMS);
        KT_EXPECT_EQ(t, s.received, DATAGRAMS);
    }
    for (const auto &o : ops)
        KT_EXPECT_EQ(t, static_key_count(&zk_hooks_needed[o.pf][o.hooknum]), 0);
    KT_EXPECT(t, rounds >= 4);
}

} // namespace

KTEST_SUITE(zarkle, KTEST_CASE(priority_order), KTEST_CASE(verdicts), KTEST_CASE(walk_continues),
            KTEST_CASE(queue_and_reinject), KTEST_CASE(sockopt_ranges), KTEST_CASE(sockopt_dispatch),
            KTEST_CASE(loggers), KTEST_CASE(make_writable), KTEST_CASE(hooks_while_sending));

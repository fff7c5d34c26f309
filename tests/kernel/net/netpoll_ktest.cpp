// Netpoll over a test Ethernet device whose driver answers polls: option
// strings, the frames netpoll_send_udp builds (IPv4 and IPv6, the 0xFFFF
// checksum), the deferred queue behind a stopped driver queue, polling
// the controller and the NAPI contexts with a budget of 0, set-up errors,
// the wait for carrier, and the clients' shared per-device record.
#include <tovix/checksum.h>
#include <tovix/errno.h>
#include <tovix/addrconf.h>
#include <tovix/etherdevice.h>
#include <tovix/inet.h>
#include <tovix/irqflags.h>
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/netpoll.h>
#include <tovix/rtnetlink.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <uapi/tovix/if_ether.h>
#include <uapi/tovix/ip.h>
#include <uapi/tovix/udp.h>

#include "../capture.h"
#include "testeth.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// ---- The device: Ethernet, one queue, one NAPI context, and a poll
// controller that does what a driver's interrupt handler would.

struct npdev_priv {
    struct napi_struct napi;
    struct sk_buff_head sent; // transmitted frames, oldest first
    unsigned int controller_calls;
    unsigned int napi_polls;
    int last_quota;
    unsigned int setup_calls, cleanup_calls;
};

npdev_priv *priv_of(struct net_device *dev) { return static_cast<npdev_priv *>(netdev_priv(dev)); }

int npdev_poll(struct napi_struct *napi, int quota)
{
    npdev_priv *p = container_of(napi, npdev_priv, napi);
    p->napi_polls++;
    p->last_quota = quota;
    // Nothing is ever received; a budget of 0 must not complete.
    if (quota > 0)
        napi_complete(napi);
    return 0;
}

int npdev_open(struct net_device *dev)
{
    napi_enable(&priv_of(dev)->napi);
    return 0;
}

int npdev_stop(struct net_device *dev)
{
    napi_disable(&priv_of(dev)->napi);
    return 0;
}

netdev_tx_t npdev_xmit(struct sk_buff *skb, struct net_device *dev)
{
    dev->stats.tx_packets++;
    skb_queue_tail(&priv_of(dev)->sent, skb);
    return NETDEV_TX_OK;
}

void npdev_poll_controller(struct net_device *dev)
{
    npdev_priv *p = priv_of(dev);
    p->controller_calls++;
    napi_schedule(&p->napi);
}

int npdev_netpoll_setup(struct net_device *dev, struct netpoll_info *, gfp_t)
{
    priv_of(dev)->setup_calls++;
    return 0;
}

void npdev_netpoll_cleanup(struct net_device *dev) { priv_of(dev)->cleanup_calls++; }

const struct net_device_ops npdev_ops = {
    .ndo_open = npdev_open,
    .ndo_stop = npdev_stop,
    .ndo_start_xmit = npdev_xmit,
    .ndo_set_mac_address = eth_mac_addr,
    .ndo_validate_addr = eth_validate_addr,
    .ndo_change_mtu = eth_change_mtu,
    .ndo_poll_controller = npdev_poll_controller,
    .ndo_netpoll_setup = npdev_netpoll_setup,
    .ndo_netpoll_cleanup = npdev_netpoll_cleanup,
};

// The same driver without a poll controller.
const struct net_device_ops npdev_nopoll_ops = {
    .ndo_open = npdev_open,
    .ndo_stop = npdev_stop,
    .ndo_start_xmit = npdev_xmit,
    .ndo_validate_addr = eth_validate_addr,
};

struct net_device *npdev_create(const struct net_device_ops *ops = &npdev_ops, bool up = true)
{
    struct net_device *dev = alloc_etherdev(sizeof(npdev_priv));
    if (!dev)
        return nullptr;
    strlcpy(dev->name, "npe%d", IFNAMSIZ);
    dev->netdev_ops = ops;
    dev->tx_queue_len = 0; // no discipline: netpoll meets the driver directly
    const unsigned char mac[ETH_ALEN] = {0x02, 0x00, 0x00, 0x00, 0x4e, 0x50};
    memcpy(dev->dev_addr, mac, ETH_ALEN);
    npdev_priv *p = priv_of(dev);
    skb_queue_head_init(&p->sent);
    netif_napi_add(dev, &p->napi, npdev_poll, 16);
    if (register_netdev(dev)) {
        free_netdev(dev);
        return nullptr;
    }
    testeth_ipv6_off(dev);
    if (up) {
        rtnl_lock();
        dev_open(dev);
        rtnl_unlock();
    }
    return dev;
}

void npdev_destroy(struct net_device *dev)
{
    unregister_netdev(dev);
    skb_queue_purge(&priv_of(dev)->sent);
    free_netdev(dev);
}

constexpr unsigned char REMOTE_MAC[ETH_ALEN] = {0x02, 0x52, 0x45, 0x4d, 0x4f, 0x54};

void flow_defaults(struct netpoll *np, const char *dev_name)
{
    memset(np, 0, sizeof(*np));
    np->name = "ktest";
    strlcpy(np->dev_name, dev_name, IFNAMSIZ);
    np->local_port = 6665;
    np->remote_port = 6666;
    memset(np->remote_mac, 0xff, ETH_ALEN);
}

// A flow over IPv4 from 10.1.0.1:6665 to 10.1.0.2:6666.
void ipv4_flow(struct netpoll *np, struct net_device *dev)
{
    flow_defaults(np, dev->name);
    np->local_ip.ip = htonl(0x0a010001);
    np->remote_ip.ip = htonl(0x0a010002);
    memcpy(np->remote_mac, REMOTE_MAC, ETH_ALEN);
}

void send_irqs_off(struct netpoll *np, const char *msg, int len)
{
    unsigned long flags;
    local_irq_save(flags);
    netpoll_send_udp(np, msg, len);
    local_irq_restore(flags);
}

u16 be16_at(const u8 *p) { return (u16)(p[0] << 8 | p[1]); }

// ---- Options.

void options_set_what_they_name_and_keep_the_rest(ktest *t)
{
    static const struct {
        const char *text;
        int result;
        u16 local_port, remote_port;
        const char *local, *remote; // dotted or colon text, or null: unset
        const char *dev;
        unsigned char mac_last; // last byte of the remote MAC
        bool ipv6;
    } rows[] = {
        {"6000@10.0.0.1/eth1,7000@10.0.0.2/00:11:22:33:44:55", 0, 6000, 7000, "10.0.0.1", "10.0.0.2", "eth1", 0x55,
         false},
        {"@/,@10.0.0.9/", 0, 6665, 6666, nullptr, "10.0.0.9", "dflt0", 0xff, false},
        {"@/abcdefghijklmnopq,@10.0.0.9/", 0, 6665, 6666, nullptr, "10.0.0.9", "abcdefghijklmno", 0xff, false},
        {"@/,@fe80::1/", 0, 6665, 6666, nullptr, "fe80::1", "dflt0", 0xff, true},
        {"@fe80::2/,@fe80::1/", 0, 6665, 6666, "fe80::2", "fe80::1", "dflt0", 0xff, true},
        {"@10.0.0.1/,@fe80::1/", -1},     // one IP version only
        {"@fe80::2/,@10.0.0.1/", -1},
        {"6000/,@10.0.0.2/", -1},         // no '@' after the local port
        {"@10.0.0.1", -1},                // no '/'
        {"@/eth0", -1},                   // no ','
        {"@/,7000", -1},                  // no '@' after the remote port
        {"@/,@10.0.0.2", -1},             // no '/' after the remote address
        {"@/,@/", -1},                    // the remote address is required
        {"@10.0.0/,@10.0.0.2/", -1},      // not an address
        {"@10.0.0.1x/,@10.0.0.2/", -1},   // more than the address
        {"@/,@10.0.0.2/00:11:22", -1},    // not a MAC
        {"70000@/,@10.0.0.2/", -1},       // no port
    };
    for (const auto &row : rows) {
        struct netpoll np;
        flow_defaults(&np, "dflt0");
        char text[96];
        strlcpy(text, row.text, sizeof(text));
        int r = netpoll_parse_options(&np, text);
        KT_EXPECT_EQ(t, r, row.result);
        if (r != 0 || row.result != 0)
            continue;
        KT_EXPECT_EQ(t, np.local_port, row.local_port);
        KT_EXPECT_EQ(t, np.remote_port, row.remote_port);
        KT_EXPECT_STREQ(t, np.dev_name, row.dev);
        KT_EXPECT_EQ(t, np.remote_mac[5], row.mac_last);
        KT_EXPECT_EQ(t, np.ipv6, row.ipv6);
        union inet_addr want = {};
        const char *end;
        if (row.local) {
            if (row.ipv6)
                in6_pton(row.local, -1, want.in6, -1, &end);
            else
                in4_pton(row.local, -1, reinterpret_cast<u8 *>(want.all), -1, &end);
        }
        KT_EXPECT(t, !memcmp(&np.local_ip, &want, sizeof(want)));
        memset(&want, 0, sizeof(want));
        if (row.ipv6)
            in6_pton(row.remote, -1, want.in6, -1, &end);
        else
            in4_pton(row.remote, -1, reinterpret_cast<u8 *>(want.all), -1, &end);
        KT_EXPECT(t, !memcmp(&np.remote_ip, &want, sizeof(want)));
    }

    // A full string also sets the MAC's every byte, and what it printed
    // names every field; a failure names the rest of the text.
    {
        ktest_util::capture log;
        struct netpoll np;
        flow_defaults(&np, "dflt0");
        char text[] = "6000@10.0.0.1/eth1,7000@10.0.0.2/00:11:22:33:44:55";
        KT_EXPECT_EQ(t, netpoll_parse_options(&np, text), 0);
        KT_EXPECT(t, !memcmp(np.remote_mac, "\x00\x11\x22\x33\x44\x55", 6));
        const char *out = log.finish();
        KT_EXPECT(t, strstr(out, "netpoll: ktest: local port 6000"));
        KT_EXPECT(t, strstr(out, "netpoll: ktest: local IPv4 address 10.0.0.1"));
        KT_EXPECT(t, strstr(out, "netpoll: ktest: interface 'eth1'"));
        KT_EXPECT(t, strstr(out, "netpoll: ktest: remote IPv4 address 10.0.0.2"));
        KT_EXPECT(t, strstr(out, "netpoll: ktest: remote ethernet address 00:11:22:33:44:55"));
    }
    {
        ktest_util::capture log;
        struct netpoll np;
        flow_defaults(&np, "dflt0");
        char text[] = "@/,\t7000@10.0.0.2/";
        KT_EXPECT_EQ(t, netpoll_parse_options(&np, text), -1);
        const char *out = log.finish();
        KT_EXPECT(t, strstr(out, "netpoll: ktest: warning: whitespace is not allowed"));
        KT_EXPECT(t, strstr(out, "netpoll: ktest: couldn't parse config at '\t7000'!"));
    }
}

// ---- Frames.

struct sk_buff *sent_frame(struct net_device *dev) { return skb_dequeue(&priv_of(dev)->sent); }

// A 100-byte message over IPv4 is a 142-byte frame; every header field
// is what the flow says, and both checksums verify.
void udp_over_ipv4_is_a_142_byte_frame(ktest *t)
{
    struct net_device *dev = npdev_create();
    KT_EXPECT(t, dev != nullptr);
    if (!dev)
        return;
    struct netpoll np;
    ipv4_flow(&np, dev);
    KT_EXPECT_EQ(t, netpoll_setup(&np), 0);
    char msg[100];
    for (int i = 0; i < 100; i++)
        msg[i] = (char)('a' + i % 26);
    send_irqs_off(&np, msg, 100);
    send_irqs_off(&np, msg, 100);

    u16 ids[2] = {};
    for (int n = 0; n < 2; n++) {
        struct sk_buff *skb = sent_frame(dev);
        KT_EXPECT(t, skb != nullptr);
        if (!skb)
            break;
        const u8 *f = skb->data;
        KT_EXPECT_EQ(t, skb->len, 142u);
        KT_EXPECT(t, !memcmp(f, REMOTE_MAC, 6) && !memcmp(f + 6, dev->dev_addr, 6));
        KT_EXPECT_EQ(t, be16_at(f + 12), ETH_P_IP);
        const u8 *ip = f + 14;
        KT_EXPECT_EQ(t, ip[0], 0x45);
        KT_EXPECT_EQ(t, ip[1], 0);
        KT_EXPECT_EQ(t, be16_at(ip + 2), 128);
        ids[n] = be16_at(ip + 4);
        KT_EXPECT_EQ(t, be16_at(ip + 6), 0);
        KT_EXPECT_EQ(t, ip[8], 64);
        KT_EXPECT_EQ(t, ip[9], 17);
        KT_EXPECT_EQ(t, ip_fast_csum(ip, 5), 0);
        KT_EXPECT(t, !memcmp(ip + 12, "\x0a\x01\x00\x01\x0a\x01\x00\x02", 8));
        const u8 *udp = ip + 20;
        KT_EXPECT_EQ(t, be16_at(udp), 6665);
        KT_EXPECT_EQ(t, be16_at(udp + 2), 6666);
        KT_EXPECT_EQ(t, be16_at(udp + 4), 108);
        __be32 s, d;
        memcpy(&s, ip + 12, 4);
        memcpy(&d, ip + 16, 4);
        KT_EXPECT_EQ(t, csum_tcpudp_magic(s, d, 108, 17, csum_partial(udp, 108, 0)), 0);
        KT_EXPECT(t, !memcmp(udp + 8, msg, 100));
        kfree_skb(skb);
    }
    KT_EXPECT_EQ(t, (u16)(ids[1] - ids[0]), 1);
    KT_EXPECT(t, sent_frame(dev) == nullptr);

    // Down, the device gets nothing.
    rtnl_lock();
    dev_close(dev);
    rtnl_unlock();
    send_irqs_off(&np, msg, 10);
    KT_EXPECT(t, sent_frame(dev) == nullptr);
    netpoll_cleanup(&np);
    npdev_destroy(dev);
}

void udp_over_ipv6_frame(ktest *t)
{
    struct net_device *dev = npdev_create();
    KT_EXPECT(t, dev != nullptr);
    if (!dev)
        return;
    struct netpoll np;
    flow_defaults(&np, dev->name);
    char opts[] = "@fd00::1/,@fd00::2/02:52:45:4d:4f:54";
    KT_EXPECT_EQ(t, netpoll_parse_options(&np, opts), 0);
    strlcpy(np.dev_name, dev->name, IFNAMSIZ);
    KT_EXPECT_EQ(t, netpoll_setup(&np), 0);
    send_irqs_off(&np, "hello, six", 10);
    struct sk_buff *skb = sent_frame(dev);
    KT_EXPECT(t, skb != nullptr);
    if (skb) {
        const u8 *f = skb->data;
        KT_EXPECT_EQ(t, skb->len, 14u + 40 + 8 + 10);
        KT_EXPECT_EQ(t, be16_at(f + 12), ETH_P_IPV6);
        const u8 *ip6 = f + 14;
        KT_EXPECT(t, !memcmp(ip6, "\x60\x00\x00\x00", 4));
        KT_EXPECT_EQ(t, be16_at(ip6 + 4), 18);
        KT_EXPECT_EQ(t, ip6[6], 17);
        KT_EXPECT_EQ(t, ip6[7], 32);
        KT_EXPECT(t, !memcmp(ip6 + 8, np.local_ip.in6, 16) && !memcmp(ip6 + 24, np.remote_ip.in6, 16));
        const u8 *udp = ip6 + 40;
        KT_EXPECT_EQ(t, be16_at(udp + 4), 18);
        KT_EXPECT_EQ(t, csum_ipv6_magic(ip6 + 8, ip6 + 24, 18, 17, csum_partial(udp, 18, 0)), 0);
        KT_EXPECT(t, !memcmp(udp + 8, "hello, six", 10));
        kfree_skb(skb);
    }
    netpoll_cleanup(&np);
    npdev_destroy(dev);
}

// A message whose UDP checksum computes to 0 goes out with 0xFFFF: the
// first send gives the checksum c of the message with two zero bytes;
// the same message with c in those bytes sums to all ones.
void zero_udp_checksum_is_sent_as_ffff(ktest *t)
{
    struct net_device *dev = npdev_create();
    KT_EXPECT(t, dev != nullptr);
    if (!dev)
        return;
    struct netpoll np;
    ipv4_flow(&np, dev);
    KT_EXPECT_EQ(t, netpoll_setup(&np), 0);
    char msg[32];
    memset(msg, 'z', sizeof(msg));
    msg[0] = msg[1] = 0;
    send_irqs_off(&np, msg, sizeof(msg));
    struct sk_buff *skb = sent_frame(dev);
    KT_EXPECT(t, skb != nullptr);
    if (skb) {
        memcpy(msg, skb->data + 14 + 20 + 6, 2);
        kfree_skb(skb);
        send_irqs_off(&np, msg, sizeof(msg));
        skb = sent_frame(dev);
        KT_EXPECT(t, skb != nullptr);
        if (skb) {
            KT_EXPECT_EQ(t, be16_at(skb->data + 14 + 20 + 6), 0xFFFF);
            kfree_skb(skb);
        }
    }
    netpoll_cleanup(&np);
    npdev_destroy(dev);
}

// ---- The deferred queue.

bool wait_sent(struct net_device *dev, unsigned int n)
{
    for (int i = 0; i < 2000 && skb_queue_len(&priv_of(dev)->sent) < n; i++)
        msleep(10);
    return skb_queue_len(&priv_of(dev)->sent) >= n;
}

// With the driver's queue stopped, messages wait on `txq` (polling the
// controller meanwhile) and go out in order once the queue wakes; a
// message sent while `txq` holds others queues behind them even though
// the driver could take it.
void stopped_queue_defers_in_order(ktest *t)
{
    struct net_device *dev = npdev_create();
    KT_EXPECT(t, dev != nullptr);
    if (!dev)
        return;
    struct netpoll np;
    ipv4_flow(&np, dev);
    KT_EXPECT_EQ(t, netpoll_setup(&np), 0);
    npdev_priv *p = priv_of(dev);
    struct netpoll_info *npinfo = dev->npinfo;
    KT_EXPECT(t, npinfo != nullptr);
    if (!npinfo)
        return;

    netif_tx_stop_queue(netdev_get_tx_queue(dev, 0));
    unsigned int calls = p->controller_calls;
    send_irqs_off(&np, "first", 5);
    KT_EXPECT(t, p->controller_calls > calls);
    send_irqs_off(&np, "second", 6);
    KT_EXPECT_EQ(t, skb_queue_len(&p->sent), 0u);
    KT_EXPECT(t, skb_queue_len(&npinfo->txq) >= 1); // the work may hold one

    // The driver could take a frame now, but the flow's earlier ones come
    // first.
    netif_tx_start_queue(netdev_get_tx_queue(dev, 0));
    send_irqs_off(&np, "third", 5);
    KT_EXPECT(t, wait_sent(dev, 3));
    static const char *const order[] = {"first", "second", "third"};
    for (const char *want : order) {
        struct sk_buff *skb = sent_frame(dev);
        KT_EXPECT(t, skb != nullptr);
        if (!skb)
            break;
        size_t n = strlen(want);
        KT_EXPECT_EQ(t, skb->len, 14u + 20 + 8 + n);
        KT_EXPECT(t, !memcmp(skb->data + 42, want, n));
        kfree_skb(skb);
    }
    netpoll_cleanup(&np);
    npdev_destroy(dev);
}

// ---- Polling.

// The controller runs, then each scheduled NAPI context is polled with a
// budget of 0 and stays scheduled; while the device core holds the poll
// lock (opening or closing), nothing is polled.
void poll_runs_controller_then_napi_with_budget_0(ktest *t)
{
    struct net_device *dev = npdev_create();
    KT_EXPECT(t, dev != nullptr);
    if (!dev)
        return;
    struct netpoll np;
    ipv4_flow(&np, dev);
    KT_EXPECT_EQ(t, netpoll_setup(&np), 0);
    npdev_priv *p = priv_of(dev);

    local_bh_disable(); // keep the soft interrupt's own poll away
    unsigned long flags;
    local_irq_save(flags);
    unsigned int calls = p->controller_calls, polls = p->napi_polls;
    netpoll_poll_dev(dev);
    KT_EXPECT_EQ(t, p->controller_calls, calls + 1);
    KT_EXPECT_EQ(t, p->napi_polls, polls + 1);
    KT_EXPECT_EQ(t, p->last_quota, 0);
    KT_EXPECT(t, test_bit(NAPI_STATE_SCHED, netdev_state_word(&p->napi.state)));
    KT_EXPECT(t, !test_bit(NAPI_STATE_NPSVC, netdev_state_word(&p->napi.state)));
    local_irq_restore(flags);
    local_bh_enable();

    netpoll_poll_disable(dev);
    calls = p->controller_calls;
    local_irq_save(flags);
    netpoll_poll_dev(dev);
    local_irq_restore(flags);
    KT_EXPECT_EQ(t, p->controller_calls, calls);
    netpoll_poll_enable(dev);
    local_irq_save(flags);
    netpoll_poll_dev(dev);
    local_irq_restore(flags);
    KT_EXPECT_EQ(t, p->controller_calls, calls + 1);

    netpoll_cleanup(&np);
    npdev_destroy(dev);
}

// ---- Set-up.

void setup_refuses_what_it_cannot_use(ktest *t)
{
    struct netpoll np;
    {
        ktest_util::capture log;
        flow_defaults(&np, "nosuch9");
        np.local_ip.ip = htonl(0x0a010001);
        KT_EXPECT_EQ(t, netpoll_setup(&np), -ENODEV);
        KT_EXPECT(t, strstr(log.finish(), "netpoll: ktest: nosuch9 doesn't exist, aborting"));
    }

    struct net_device *nopoll = npdev_create(&npdev_nopoll_ops);
    struct net_device *dev = npdev_create();
    KT_EXPECT(t, nopoll && dev);
    if (!nopoll || !dev)
        return;
    {
        ktest_util::capture log;
        ipv4_flow(&np, nopoll);
        KT_EXPECT_EQ(t, netpoll_setup(&np), -ENOTSUPP);
        KT_EXPECT(t, strstr(log.finish(), "doesn't support polling, aborting"));
        KT_EXPECT(t, nopoll->npinfo == nullptr);
    }
    {
        dev->priv_flags |= IFF_DISABLE_NETPOLL;
        ipv4_flow(&np, dev);
        KT_EXPECT_EQ(t, netpoll_setup(&np), -ENOTSUPP);
        dev->priv_flags &= ~IFF_DISABLE_NETPOLL;
    }
    {
        // No local address given and none on the device.
        ktest_util::capture log;
        ipv4_flow(&np, dev);
        np.local_ip.ip = 0;
        KT_EXPECT_EQ(t, netpoll_setup(&np), -EDESTADDRREQ);
        KT_EXPECT(t, strstr(log.finish(), "no IP address for"));
    }
    {
        ktest_util::capture log;
        rtnl_lock();
        int err = netdev_master_upper_dev_link(dev, nopoll);
        rtnl_unlock();
        KT_EXPECT_EQ(t, err, 0);
        ipv4_flow(&np, dev);
        KT_EXPECT_EQ(t, netpoll_setup(&np), -EBUSY);
        KT_EXPECT(t, strstr(log.finish(), "is a slave device, aborting"));
        rtnl_lock();
        netdev_upper_dev_unlink(dev, nopoll);
        rtnl_unlock();
    }
    // Every refusal dropped its device reference: these go at once.
    npdev_destroy(dev);
    npdev_destroy(nopoll);
}

// Without a local address an IPv6 flow takes the device's first address
// that is not link-local.
void setup_takes_the_device_ipv6_address(ktest *t)
{
    struct net_device *dev = npdev_create();
    KT_EXPECT(t, dev != nullptr);
    if (!dev)
        return;
    struct netpoll np;
    auto ipv6_flow = [&] {
        flow_defaults(&np, dev->name);
        np.ipv6 = true;
        np.remote_ip.in6[0] = 0xfd;
        np.remote_ip.in6[15] = 2;
        memcpy(np.remote_mac, REMOTE_MAC, ETH_ALEN);
    };
    auto give = [&](const struct in6_addr &a, int plen, int scope) {
        rtnl_lock();
        struct inet6_dev *idev = __in6_dev_get(dev);
        // The device's IPv6 is off until the case gives it addresses.
        if (idev) {
            WRITE_ONCE(idev->cnf.disable_ipv6, 0);
            add_addr(idev, &a, plen, scope);
        }
        rtnl_unlock();
        KT_EXPECT(t, idev != nullptr);
    };
    struct in6_addr ll = {}, global = {};
    ll.s6_addr[0] = 0xfe;
    ll.s6_addr[1] = 0x80;
    ll.s6_addr[15] = 1;
    global.s6_addr[0] = 0x20;
    global.s6_addr[1] = 0x01;
    global.s6_addr[2] = 0x0d;
    global.s6_addr[3] = 0xb8;
    global.s6_addr[15] = 5;
    {
        // A link-local address alone does not do.
        give(ll, 64, IFA_LINK);
        ktest_util::capture log;
        ipv6_flow();
        KT_EXPECT_EQ(t, netpoll_setup(&np), -EDESTADDRREQ);
        KT_EXPECT(t, strstr(log.finish(), "no IPv6 address for"));
    }
    {
        give(global, 64, IFA_GLOBAL);
        ktest_util::capture log;
        ipv6_flow();
        KT_EXPECT_EQ(t, netpoll_setup(&np), 0);
        KT_EXPECT(t, !memcmp(np.local_ip.in6, global.s6_addr, 16));
        KT_EXPECT(t, strstr(log.finish(), "local IPv6 2001:db8::5"));
        netpoll_cleanup(&np);
    }
    npdev_destroy(dev);
}

// A device forced up without carrier is waited for carrier_timeout
// seconds; the set-up then carries on.
void setup_waits_for_carrier_then_continues(ktest *t)
{
    struct net_device *dev = npdev_create(&npdev_ops, false);
    KT_EXPECT(t, dev != nullptr);
    if (!dev)
        return;
    netif_carrier_off(dev);
    int saved = netpoll_carrier_timeout;
    netpoll_carrier_timeout = 1;
    struct netpoll np;
    ipv4_flow(&np, dev);
    ktest_util::capture log;
    unsigned long start = jiffies;
    KT_EXPECT_EQ(t, netpoll_setup(&np), 0);
    unsigned long waited = jiffies - start;
    const char *out = log.finish();
    netpoll_carrier_timeout = saved;
    KT_EXPECT(t, netif_running(dev));
    KT_EXPECT(t, waited >= (unsigned long)HZ);
    KT_EXPECT(t, strstr(out, "not up yet, forcing it"));
    KT_EXPECT(t, strstr(out, "netpoll: ktest: timeout waiting for carrier"));
    KT_EXPECT(t, !strstr(out, "untrustworthy"));
    netpoll_cleanup(&np);
    npdev_destroy(dev);
}

// Clients of one device share its record; the driver sees the first
// set-up and the last clean-up; the asynchronous clean-up frees the
// client's record from a work item.
void clients_share_the_device_record(ktest *t)
{
    struct net_device *dev = npdev_create();
    KT_EXPECT(t, dev != nullptr);
    if (!dev)
        return;
    npdev_priv *p = priv_of(dev);
    struct netpoll a, b;
    ipv4_flow(&a, dev);
    ipv4_flow(&b, dev);
    KT_EXPECT_EQ(t, netpoll_setup(&a), 0);
    struct netpoll_info *npinfo = dev->npinfo;
    KT_EXPECT_EQ(t, netpoll_setup(&b), 0);
    KT_EXPECT(t, dev->npinfo == npinfo);
    KT_EXPECT(t, npinfo && atomic_read(&npinfo->refcnt) == 2);
    KT_EXPECT(t, npinfo && npinfo->netpoll == &b);
    KT_EXPECT_EQ(t, p->setup_calls, 1u);
    netpoll_cleanup(&a);
    KT_EXPECT(t, a.dev == nullptr);
    KT_EXPECT(t, dev->npinfo == npinfo);
    KT_EXPECT_EQ(t, p->cleanup_calls, 0u);

    // The other client still sends.
    send_irqs_off(&b, "still", 5);
    KT_EXPECT(t, wait_sent(dev, 1));
    kfree_skb(sent_frame(dev));

    auto *c = static_cast<struct netpoll *>(kzalloc(sizeof(struct netpoll), GFP_KERNEL_CTX));
    KT_EXPECT(t, c != nullptr);
    if (c) {
        ipv4_flow(c, dev);
        KT_EXPECT_EQ(t, netpoll_setup(c), 0);
        KT_EXPECT(t, atomic_read(&npinfo->refcnt) == 2);
        // The asynchronous form leaves the device reference to its caller.
        struct net_device *held = c->dev;
        __netpoll_free_async(c);
        for (int i = 0; i < 500 && atomic_read(&npinfo->refcnt) != 1; i++)
            msleep(10);
        KT_EXPECT_EQ(t, atomic_read(&npinfo->refcnt), 1);
        dev_put(held);
    }
    netpoll_cleanup(&b);
    KT_EXPECT(t, dev->npinfo == nullptr);
    KT_EXPECT_EQ(t, p->cleanup_calls, 1u);
    npdev_destroy(dev);
}

} // namespace

KTEST_SUITE(netpoll, KTEST_CASE(options_set_what_they_name_and_keep_the_rest),
            KTEST_CASE(udp_over_ipv4_is_a_142_byte_frame), KTEST_CASE(udp_over_ipv6_frame),
            KTEST_CASE(zero_udp_checksum_is_sent_as_ffff), KTEST_CASE(stopped_queue_defers_in_order),
            KTEST_CASE(poll_runs_controller_then_napi_with_budget_0),
            KTEST_CASE(setup_refuses_what_it_cannot_use), KTEST_CASE(setup_takes_the_device_ipv6_address),
            KTEST_CASE(setup_waits_for_carrier_then_continues),
            KTEST_CASE(clients_share_the_device_record));

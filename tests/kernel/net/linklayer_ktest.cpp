// Fibre Channel, FDDI and HIPPI test devices, Ethernet's corner cases
// beside them, and MPLS segmentation: the devices are made through their
// media's allocators and registered, the headers built byte by byte
// against the wire layout, received frames classified (addresses, 802.2
// against SNAP, the promiscuous rule of FDDI, 802.3 lengths), and
// labelled super-packets cut by the inner protocol with the device's MPLS
// features, with types MPLS cannot carry refused.
#include <tovix/byteorder.h>
#include <tovix/checksum.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/etherdevice.h>
#include <tovix/fcdevice.h>
#include <tovix/fddidevice.h>
#include <tovix/hippidevice.h>
#include <tovix/ip.h>
#include <tovix/ktest.h>
#include <tovix/mpls_gso.h>
#include <tovix/neighbour.h>
#include <tovix/netdevice.h>
#include <tovix/rtnetlink.h>
#include <tovix/skbuff.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <uapi/tovix/if.h>
#include <uapi/tovix/if_arp.h>
#include <uapi/tovix/socket.h>
#include <uapi/tovix/tcp.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr u8 OWN[6] = {0x02, 0x10, 0x20, 0x30, 0x40, 0x50};
constexpr u8 PEER[6] = {0x02, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5};
constexpr u8 OTHER_SRC[6] = {0x02, 0x77, 0x66, 0x55, 0x44, 0x33};
constexpr u8 BCAST[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr u8 MCAST[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
constexpr unsigned int HEADROOM = 64;

netdev_tx_t lldev_xmit(struct sk_buff *skb, struct net_device *)
{
    kfree_skb(skb);
    return NETDEV_TX_OK;
}

constinit const struct net_device_ops lldev_ops = {.ndo_start_xmit = lldev_xmit};

// A buffer with `payload` bytes of 0xEE after HEADROOM bytes of headroom,
// also 0xEE, so that a header leaving bytes unwritten shows them.
struct sk_buff *payload_skb(struct net_device *dev, unsigned int payload)
{
    struct sk_buff *skb = alloc_skb(HEADROOM + payload + 64, GFP_KERNEL_CTX);
    if (!skb)
        return nullptr;
    memset(skb->head, 0xEE, HEADROOM + payload);
    skb_reserve(skb, (int)HEADROOM);
    skb_put(skb, payload);
    skb->dev = dev;
    return skb;
}

// A received frame holding `len` bytes of `frame`.
struct sk_buff *rx_skb(const u8 *frame, unsigned int len)
{
    struct sk_buff *skb = alloc_skb(HEADROOM + len + 64, GFP_KERNEL_CTX);
    if (!skb)
        return nullptr;
    skb_reserve(skb, (int)HEADROOM);
    memcpy(skb_put(skb, len), frame, len);
    return skb;
}

u32 load_be32(const u8 *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }
u16 load_be16(const u8 *p) { return (u16)(p[0] << 8 | p[1]); }

// ---- The devices.

// Each medium's allocator gives a device with the medium's defaults and
// name pattern; registered, it is named from the pattern; the MTU
// operations keep the medium's range, and a HIPPI address changes only
// while the device is down.
void media_devices_register_with_their_defaults(ktest *t)
{
    struct {
        const char *medium;
        struct net_device *(*alloc)(int);
        const struct header_ops *ops;
        unsigned short type;
        unsigned short hlen;
        unsigned int mtu;
        unsigned int qlen;
        unsigned int flags;
        const char *prefix;
        int (*change_mtu)(struct net_device *, int);
        int lo, hi; // the MTU range
    } cases[] = {
        {"FC", alloc_fcdev, &fc_header_ops, ARPHRD_IEEE802, 20, 2024, 100, IFF_BROADCAST, "fc", nullptr, 0, 0},
        {"FDDI", alloc_fddidev, &fddi_header_ops, ARPHRD_FDDI, 24, 4470, 100, IFF_BROADCAST | IFF_MULTICAST, "fddi",
         fddi_change_mtu, 21, 4470},
        {"HIPPI", alloc_hippi_dev, &hippi_header_ops, 780, 40, 65280, 25, 0, "hip", hippi_change_mtu, 68, 65280},
    };
    for (auto &c : cases) {
        struct net_device *dev = c.alloc(16);
        KT_EXPECT(t, dev != nullptr);
        if (!dev)
            continue;
        KT_EXPECT(t, dev->header_ops == c.ops);
        KT_EXPECT_EQ(t, dev->type, c.type);
        KT_EXPECT_EQ(t, dev->hard_header_len, c.hlen);
        KT_EXPECT_EQ(t, dev->mtu, c.mtu);
        KT_EXPECT_EQ(t, dev->addr_len, 6u);
        KT_EXPECT_EQ(t, dev->tx_queue_len, c.qlen);
        KT_EXPECT_EQ(t, dev->flags, c.flags);
        KT_EXPECT(t, memcmp(dev->broadcast, BCAST, 6) == 0);
        if (c.change_mtu) {
            const int tries[] = {c.lo - 1, c.lo, c.hi, c.hi + 1};
            for (int mtu : tries) {
                int want = mtu < c.lo || mtu > c.hi ? -EINVAL : 0;
                KT_EXPECT_EQ(t, c.change_mtu(dev, mtu), want);
                if (!want)
                    KT_EXPECT_EQ(t, dev->mtu, (unsigned int)mtu);
            }
        }
        memcpy(dev->dev_addr, OWN, 6);
        dev->netdev_ops = &lldev_ops;
        int err = register_netdev(dev);
        KT_EXPECT_EQ(t, err, 0);
        if (err) {
            free_netdev(dev);
            continue;
        }
        size_t n = strlen(c.prefix);
        KT_EXPECT(t, strncmp(dev->name, c.prefix, n) == 0 && dev->name[n] >= '0' && dev->name[n] <= '9');
        if (c.type == 780) {
            struct sockaddr sa = {};
            sa.sa_family = 780;
            memcpy(sa.sa_data, PEER, 6);
            rtnl_lock();
            KT_EXPECT_EQ(t, dev_open(dev), 0);
            KT_EXPECT_EQ(t, hippi_mac_addr(dev, &sa), -EBUSY);
            KT_EXPECT(t, memcmp(dev->dev_addr, OWN, 6) == 0);
            dev_close(dev);
            KT_EXPECT_EQ(t, hippi_mac_addr(dev, &sa), 0);
            KT_EXPECT(t, memcmp(dev->dev_addr, PEER, 6) == 0);
            rtnl_unlock();
        }
        unregister_netdev(dev);
        free_netdev(dev);
    }
}

// ---- Ethernet, the medium the others are measured against.

// 802.3 length frames classify by their first payload bytes (0xFFFF raw
// 802.3, else 802.2); the header writes the length for those two types
// and wants a destination unless the device resolves none; the MTU range
// is 68-1500; a running device without live address changes refuses
// one, however valid.
void ethernet_lengths_headers_and_addresses(ktest *t)
{
    struct net_device *dev = alloc_etherdev(0);
    KT_EXPECT(t, dev != nullptr);
    if (!dev)
        return;
    memcpy(dev->dev_addr, OWN, 6);
    struct {
        u8 b0, b1;
        u16 want;
    } lengths[] = {{0xFF, 0xFF, ETH_P_802_3}, {0xAA, 0xAA, ETH_P_802_2}, {0xFF, 0xFE, ETH_P_802_2}};
    for (auto &c : lengths) {
        u8 frame[60] = {};
        memcpy(frame, OWN, 6);
        frame[12] = 0x05; // 0x0500: a length
        frame[14] = c.b0;
        frame[15] = c.b1;
        struct sk_buff *skb = rx_skb(frame, sizeof(frame));
        if (!skb)
            break;
        KT_EXPECT_EQ(t, ntohs(eth_type_trans(skb, dev)), c.want);
        kfree_skb(skb);
    }
    struct {
        u16 type;
        bool daddr;
        unsigned int flags;
        int want;
        u16 want_field;
    } headers[] = {
        {ETH_P_802_2, true, 0, 14, 100}, {ETH_P_802_3, true, 0, 14, 100},   {ETH_P_IP, true, 0, 14, ETH_P_IP},
        {ETH_P_IP, false, 0, -14, ETH_P_IP}, {ETH_P_IP, false, IFF_NOARP, 14, ETH_P_IP},
    };
    for (auto &c : headers) {
        struct sk_buff *skb = payload_skb(dev, 100);
        if (!skb)
            break;
        unsigned int saved = dev->flags;
        dev->flags |= c.flags;
        KT_EXPECT_EQ(t, eth_header(skb, dev, c.type, c.daddr ? PEER : nullptr, nullptr, 100), c.want);
        dev->flags = saved;
        KT_EXPECT_EQ(t, load_be16(skb->data + 12), c.want_field);
        static const u8 zero[6] = {};
        if (c.want > 0)
            KT_EXPECT(t, memcmp(skb->data, c.daddr ? PEER : zero, 6) == 0);
        kfree_skb(skb);
    }
    const int mtus[] = {67, 68, 1500, 1501};
    for (int mtu : mtus)
        KT_EXPECT_EQ(t, eth_change_mtu(dev, mtu), mtu < 68 || mtu > 1500 ? -EINVAL : 0);

    dev->netdev_ops = &lldev_ops;
    int err = register_netdev(dev);
    KT_EXPECT_EQ(t, err, 0);
    if (err) {
        free_netdev(dev);
        return;
    }
    struct sockaddr valid = {}, group = {};
    memcpy(valid.sa_data, PEER, 6);
    memcpy(group.sa_data, MCAST, 6);
    rtnl_lock();
    KT_EXPECT_EQ(t, dev_open(dev), 0);
    KT_EXPECT_EQ(t, eth_prepare_mac_addr_change(dev, &valid), -EBUSY);
    dev->priv_flags |= IFF_LIVE_ADDR_CHANGE;
    KT_EXPECT_EQ(t, eth_prepare_mac_addr_change(dev, &valid), 0);
    KT_EXPECT_EQ(t, eth_prepare_mac_addr_change(dev, &group), -EADDRNOTAVAIL);
    dev_close(dev);
    rtnl_unlock();
    unregister_netdev(dev);
    free_netdev(dev);
}

// ---- Fibre Channel and FDDI headers.

// Where a medium's header keeps its fields.
struct medium_layout {
    const char *name;
    struct net_device *(*alloc)(int);
    int (*create)(struct sk_buff *, struct net_device *, unsigned short, const void *, const void *, unsigned int);
    int daddr, saddr, llc; // offsets
    int fc;                // the frame-control byte at 0, or -1
};
constexpr medium_layout FC = {"FC", alloc_fcdev, fc_header, 0, 6, 12, -1};
constexpr medium_layout FDDI = {"FDDI", alloc_fddidev, fddi_header, 1, 7, 13, 0x54};

// The types that name themselves (FC: IPv4 and ARP; FDDI: those and IPv6)
// get an LLC/SNAP part with the type, the others the addresses only (and
// FDDI's frame control); the source defaults to the device's; without a
// destination the length comes back negative.
void fc_and_fddi_headers_by_type(ktest *t)
{
    struct {
        const medium_layout *m;
        u16 type;
        bool daddr, saddr;
        int want;
    } cases[] = {
        {&FC, ETH_P_IP, true, false, 20},      {&FC, ETH_P_ARP, false, true, -20},
        {&FC, ETH_P_IPV6, true, true, 12},     {&FC, ETH_P_IPV6, false, false, -12},
        {&FDDI, ETH_P_IP, true, false, 21},    {&FDDI, ETH_P_IPV6, true, true, 21},
        {&FDDI, ETH_P_ARP, false, false, -21}, {&FDDI, ETH_P_8021Q, true, false, 13},
        {&FDDI, ETH_P_802_2, false, true, -13},
    };
    for (auto &c : cases) {
        struct net_device *dev = c.m->alloc(0);
        struct sk_buff *skb = dev ? payload_skb(dev, 100) : nullptr;
        if (!skb) {
            ktest_fail(t, __FILE__, __LINE__, "%s: no device or buffer", c.m->name);
            if (dev)
                free_netdev(dev);
            break;
        }
        memcpy(dev->dev_addr, OWN, 6);
        int ret = c.m->create(skb, dev, c.type, c.daddr ? PEER : nullptr, c.saddr ? OTHER_SRC : nullptr, 100);
        int hl = ret < 0 ? -ret : ret;
        const u8 *h = skb->data;
        static const u8 llc[6] = {0xAA, 0xAA, 3, 0, 0, 0};
        bool long_form = hl > c.m->llc;
        bool ok = ret == c.want && skb->len == 100u + (unsigned int)hl &&
                  (c.m->fc < 0 || h[0] == c.m->fc) && (!c.daddr || memcmp(h + c.m->daddr, PEER, 6) == 0) &&
                  memcmp(h + c.m->saddr, c.saddr ? OTHER_SRC : OWN, 6) == 0 &&
                  (long_form ? memcmp(h + c.m->llc, llc, 6) == 0 && load_be16(h + c.m->llc + 6) == c.type
                             : h[c.m->llc] == 0xEE); // the payload follows at once
        if (!ok)
            ktest_fail(t, __FILE__, __LINE__, "%s type %#x: gave %d, len %u", c.m->name, c.type, ret, skb->len);
        kfree_skb(skb);
        free_netdev(dev);
    }
}

// Rebuilding a header that names no IPv4 type says so and leaves it; a
// 12-byte FC header alone is not read past for a type.
void fc_rebuild_without_a_type(ktest *t)
{
    struct net_device *dev = alloc_fcdev(0);
    struct sk_buff *skb = dev ? payload_skb(dev, 0) : nullptr;
    KT_EXPECT(t, skb != nullptr);
    if (skb) {
        fc_header(skb, dev, ETH_P_IPV6, PEER, nullptr, 0);
        ktest_capture_begin();
        int ret = fc_rebuild_header(skb);
        const char *log = ktest_capture_end();
        KT_EXPECT_EQ(t, ret, 0);
        KT_EXPECT(t, log && strstr(log, "fc_rebuild_header: Don't know how to resolve type 0000 addresses ?"));
        kfree_skb(skb);
    }
    if (dev)
        free_netdev(dev);
}

// ---- FDDI receive.

// Received frames: 802.2 (service point 0xE0) against SNAP, and the
// destination rules: group addresses are broadcast or multicast, another
// station's unicast is other-host only on a promiscuous device; an
// unchanged packet type keeps what the driver set.
void fddi_receive_classification(ktest *t)
{
    struct net_device *dev = alloc_fddidev(0);
    KT_EXPECT(t, dev != nullptr);
    if (!dev)
        return;
    memcpy(dev->dev_addr, OWN, 6);
    constexpr u8 KEEP = PKT_TYPE_LOOPBACK; // what a driver might have set
    struct {
        const char *name;
        const u8 *daddr;
        bool llc8022;
        bool promisc;
        u8 want_type;
        u16 want_proto;
        unsigned int pulled;
    } cases[] = {
        {"broadcast", BCAST, false, false, PKT_TYPE_BROADCAST, ETH_P_IP, 21},
        {"multicast", MCAST, false, false, PKT_TYPE_MULTICAST, ETH_P_IP, 21},
        {"own unicast", OWN, false, false, KEEP, ETH_P_IP, 21},
        {"other station, not promiscuous", PEER, false, false, KEEP, ETH_P_IP, 21},
        {"other station, promiscuous", PEER, false, true, PKT_TYPE_OTHERHOST, ETH_P_IP, 21},
        {"own unicast, promiscuous", OWN, false, true, KEEP, ETH_P_IP, 21},
        {"802.2", OWN, true, false, KEEP, ETH_P_802_2, 13},
    };
    for (auto &c : cases) {
        u8 frame[64] = {};
        frame[0] = 0x54;
        memcpy(frame + 1, c.daddr, 6);
        memcpy(frame + 7, OTHER_SRC, 6);
        if (c.llc8022) {
            frame[13] = 0xE0;
            frame[14] = 0xE0;
            frame[15] = 3;
        } else {
            frame[13] = frame[14] = 0xAA;
            frame[15] = 3;
            frame[19] = ETH_P_IP >> 8;
            frame[20] = ETH_P_IP & 0xFF;
        }
        struct sk_buff *skb = rx_skb(frame, sizeof(frame));
        if (!skb)
            break;
        skb->pkt_type = KEEP;
        dev->flags = c.promisc ? (dev->flags | IFF_PROMISC) : (dev->flags & ~IFF_PROMISC);
        u16 proto = ntohs(fddi_type_trans(skb, dev));
        if (skb->pkt_type != c.want_type || proto != c.want_proto || skb->len != sizeof(frame) - c.pulled ||
            skb->dev != dev || skb_mac_header(skb) != skb->data - c.pulled)
            ktest_fail(t, __FILE__, __LINE__, "%s: type %u proto %#x len %u", c.name, skb->pkt_type, proto,
                       skb->len);
        kfree_skb(skb);
    }
    free_netdev(dev);
}

// ---- HIPPI.

// The header's every byte: the framing words, both switch addresses, the
// address types, the zeroed area, SNAP and the driver's I-field; a
// missing length is the packet's; a missing destination gives -40 and no
// I-field.  A received frame gives its SNAP type and keeps its packet
// type.
void hippi_header_and_receive(ktest *t)
{
    struct net_device *dev = alloc_hippi_dev(0);
    KT_EXPECT(t, dev != nullptr);
    if (!dev)
        return;
    memcpy(dev->dev_addr, OWN, 6);
    struct {
        bool daddr;
        unsigned int len;
        int want;
        u32 want_d2;
        bool message;
    } cases[] = {
        {true, 100, 40, 108, false},
        {false, 100, -40, 108, false},
        {true, 0, 40, 300 + 8, true},
    };
    for (auto &c : cases) {
        struct sk_buff *skb = payload_skb(dev, 300);
        if (!skb)
            break;
        memset(skb->cb, 0x5A, sizeof(skb->cb));
        ktest_capture_begin();
        int ret = hippi_header(skb, dev, ETH_P_IPV6, c.daddr ? PEER : nullptr, nullptr, c.len);
        const char *log = ktest_capture_end();
        KT_EXPECT_EQ(t, ret, c.want);
        KT_EXPECT_EQ(t, skb->len, 340u);
        const u8 *h = skb->data;
        KT_EXPECT_EQ(t, load_be32(h), 0x04800018u);
        KT_EXPECT_EQ(t, load_be32(h + 4), c.want_d2);
        KT_EXPECT_EQ(t, h[8], 0);
        if (c.daddr)
            KT_EXPECT(t, memcmp(h + 9, PEER + 3, 3) == 0);
        KT_EXPECT_EQ(t, h[12], 0x22);
        KT_EXPECT(t, memcmp(h + 13, OWN + 3, 3) == 0);
        static const u8 zero[16] = {};
        KT_EXPECT(t, memcmp(h + 16, zero, 16) == 0);
        static const u8 snap[6] = {0xAA, 0xAA, 3, 0, 0, 0};
        KT_EXPECT(t, memcmp(h + 32, snap, 6) == 0);
        KT_EXPECT_EQ(t, load_be16(h + 38), ETH_P_IPV6);
        u32 want_ifield = 0;
        if (c.daddr)
            memcpy(&want_ifield, PEER + 2, 4);
        KT_EXPECT_EQ(t, ((struct hippi_cb *)skb->cb)->ifield, want_ifield);
        KT_EXPECT_EQ(t, log && strstr(log, "hippi_header(): length not supplied") != nullptr, c.message);

        // Back in through the classifier.
        skb->pkt_type = PKT_TYPE_OTHERHOST;
        const u8 *at = skb->data;
        KT_EXPECT_EQ(t, ntohs(hippi_type_trans(skb, dev)), ETH_P_IPV6);
        KT_EXPECT_EQ(t, skb->len, 300u);
        KT_EXPECT(t, skb_mac_header(skb) == at);
        KT_EXPECT_EQ(t, (unsigned int)skb->pkt_type, (unsigned int)PKT_TYPE_OTHERHOST);
        kfree_skb(skb);
    }
    free_netdev(dev);
}

// No dynamic resolution: multicast probes off for every table, unicast
// probes off except on IPv6's.
void hippi_neighbour_parameters(ktest *t)
{
    struct {
        int family;
        int want_ucast;
    } cases[] = {{AF_INET, 0}, {AF_INET6, 3}};
    for (auto &c : cases) {
        static struct neigh_table tbl;
        static struct neigh_parms parms;
        memset(&tbl, 0, sizeof(tbl));
        memset(&parms, 0, sizeof(parms));
        tbl.family = c.family;
        parms.tbl = &tbl;
        NEIGH_VAR_SET(&parms, MCAST_PROBES, 3);
        NEIGH_VAR_SET(&parms, UCAST_PROBES, 3);
        KT_EXPECT_EQ(t, hippi_neigh_setup_dev(nullptr, &parms), 0);
        KT_EXPECT_EQ(t, NEIGH_VAR(&parms, MCAST_PROBES), 0);
        KT_EXPECT_EQ(t, NEIGH_VAR(&parms, UCAST_PROBES), c.want_ucast);
    }
}

// ---- MPLS segmentation.

constexpr unsigned int MAC = ETH_HLEN + 4; // Ethernet and one label
constexpr unsigned int PAYLOAD = 2500;
constexpr unsigned int MSS = 1000;

// An Ethernet frame of MPLS type `type` with one label over IPv4 and TCP
// and PAYLOAD bytes, as a labelling sender leaves it: `mac_len` covering
// the label, the inner protocol IPv4.
struct sk_buff *mpls_super(struct net_device *dev, u16 type, unsigned int gso_type)
{
    unsigned int len = MAC + 20 + 20 + PAYLOAD;
    struct sk_buff *skb = alloc_skb(HEADROOM + len + 64, GFP_KERNEL_CTX);
    if (!skb)
        return nullptr;
    skb_reserve(skb, (int)HEADROOM);
    u8 *f = (u8 *)skb_put(skb, len);
    memset(f, 0, len);
    memcpy(f, PEER, 6);
    memcpy(f + 6, OWN, 6);
    f[12] = (u8)(type >> 8);
    f[13] = (u8)type;
    // Label 16, bottom of stack, TTL 64.
    f[14] = 0x00;
    f[15] = 0x01;
    f[16] = 0x01;
    f[17] = 64;
    auto *iph = (struct iphdr *)(f + MAC);
    iph->version = 4;
    iph->ihl = 5;
    iph->tot_len = htons((u16)(40 + PAYLOAD));
    iph->ttl = 64;
    iph->protocol = IPPROTO_TCP;
    iph->saddr = htonl(0x0a000001);
    iph->daddr = htonl(0x0a000002);
    iph->check = ip_fast_csum(iph, 5);
    auto *th = (struct tcphdr *)(f + MAC + 20);
    th->source = htons(1000);
    th->dest = htons(2000);
    th->seq = htonl(1);
    th->doff = 5;
    th->ack = 1;
    for (unsigned int i = 0; i < PAYLOAD; i++)
        f[MAC + 40 + i] = (u8)i;
    skb_reset_mac_header(skb);
    skb_set_network_header(skb, (int)MAC);
    skb_set_transport_header(skb, (int)MAC + 20);
    skb->protocol = htons(type);
    skb->inner_protocol = htons(ETH_P_IP);
    skb->dev = dev;
    skb_shinfo(skb)->gso_size = MSS;
    skb_shinfo(skb)->gso_type = (u16)gso_type;
    skb->ip_summed = CHECKSUM_UNNECESSARY;
    return skb;
}

// Both MPLS types are cut by TCP with the device's MPLS features (not the
// features the caller passes, nor the device's own): every segment keeps
// the link header and label and leaves with the MPLS type; with MPLS
// segmentation in the device it is left whole.  A type MPLS
// cannot carry (SIT, FCoE) is refused.
void mpls_segmentation(ktest *t)
{
    struct net_device *dev = alloc_etherdev(0);
    KT_EXPECT(t, dev != nullptr);
    if (!dev)
        return;
    constexpr netdev_features_t TSO = netdev_features_t(1) << NETIF_F_TSO_BIT;
    constexpr netdev_features_t SG = netdev_features_t(1) << NETIF_F_SG_BIT;
    constexpr netdev_features_t CSUM = netdev_features_t(1) << NETIF_F_IP_CSUM_BIT;
    struct {
        const char *name;
        u16 type;
        unsigned int gso_type;
        netdev_features_t dev_features, mpls_features;
        long want_err;    // a refusal
        unsigned int segs; // 0: left whole for the device
    } cases[] = {
        {"unicast, software", ETH_P_MPLS_UC, SKB_GSO_TCPV4, TSO | SG | CSUM, 0, 0, 3},
        {"multicast, software", ETH_P_MPLS_MC, SKB_GSO_TCPV4 | SKB_GSO_MPLS, 0, 0, 0, 3},
        {"unicast, device segments", ETH_P_MPLS_UC, SKB_GSO_TCPV4, TSO | SG | CSUM, TSO | SG | CSUM, 0, 0},
        {"untrusted source", ETH_P_MPLS_UC, SKB_GSO_TCPV4 | SKB_GSO_DODGY, 0, 0, 0, 3},
        {"SIT", ETH_P_MPLS_UC, SKB_GSO_TCPV4 | SKB_GSO_SIT, 0, 0, -EINVAL, 0},
        {"FCoE", ETH_P_MPLS_MC, SKB_GSO_FCOE, 0, 0, -EINVAL, 0},
    };
    for (auto &c : cases) {
        dev->features = c.dev_features;
        dev->mpls_features = c.mpls_features;
        struct sk_buff *skb = mpls_super(dev, c.type, c.gso_type);
        if (!skb)
            break;
        u8 *mac = skb->data;
        struct sk_buff *segs = __skb_gso_segment(skb, 0, false);
        // The original comes back as it went in.
        if (skb->protocol != htons(c.type) || skb->data != mac)
            ktest_fail(t, __FILE__, __LINE__, "%s: original left with type %#x, data moved by %d", c.name,
                       ntohs(skb->protocol), (int)(skb->data - mac));
        if (c.want_err) {
            KT_EXPECT_EQ(t, PTR_ERR(segs), c.want_err);
        } else if (!c.segs) {
            KT_EXPECT(t, segs == nullptr);
        } else if (IS_ERR_OR_NULL(segs)) {
            ktest_fail(t, __FILE__, __LINE__, "%s: segmentation gave %ld", c.name, PTR_ERR(segs));
        } else {
            unsigned int n = 0, bytes = 0;
            for (struct sk_buff *s = segs; s; s = s->next, n++) {
                const u8 *h = s->data;
                unsigned int data = s->len - MAC - 40;
                bool ok = s->protocol == htons(c.type) && memcmp(h, mac, MAC) == 0 &&
                          load_be16(h + MAC + 2) == 40 + data && load_be32(h + MAC + 24) == 1 + bytes &&
                          h[MAC + 40] == (u8)bytes && data == (n < 2 ? MSS : PAYLOAD - 2 * MSS);
                if (!ok)
                    ktest_fail(t, __FILE__, __LINE__, "%s: segment %u (len %u, type %#x) wrong", c.name, n, s->len,
                               ntohs(s->protocol));
                bytes += data;
            }
            KT_EXPECT_EQ(t, n, c.segs);
            KT_EXPECT_EQ(t, bytes, PAYLOAD);
            kfree_skb_list(segs);
        }
        kfree_skb(skb);
    }
    free_netdev(dev);
}

} // namespace

KTEST_SUITE(linklayer, KTEST_CASE(media_devices_register_with_their_defaults),
            KTEST_CASE(ethernet_lengths_headers_and_addresses),
            KTEST_CASE(fc_and_fddi_headers_by_type), KTEST_CASE(fc_rebuild_without_a_type),
            KTEST_CASE(fddi_receive_classification),
            KTEST_CASE(hippi_header_and_receive), KTEST_CASE(hippi_neighbour_parameters),
            KTEST_CASE(mpls_segmentation));

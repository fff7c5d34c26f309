// Listener reports as they leave: version 1 Report and Done messages,
// and version 2 reports packed from the groups' merged state by the
// packing rules (mcast_pack.cpp) into packets of at most one MTU and one
// page.  Every packet carries a hop-by-hop router alert, hop limit 1 (the
// namespace's control socket's) and the interface's first usable
// link-local address as source, or :: while it has none.
//
// Builders run in timer context or under the RTNL, with the interface
// lock read-held while groups are walked and each group's lock while its
// sources are read; the deleted groups are walked under `mc_lock`.
#include <tovix/addrconf.h>
#include <tovix/checksum.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/icmpv6.h>
#include <tovix/if_inet6.h>
#include <tovix/ip6_route.h>
#include <tovix/ipv6.h>
#include <tovix/ipv6_sock.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/skbuff.h>
#include <tovix/slab.h>
#include <tovix/sock.h>
#include <uapi/tovix/if_addr_flags.h>
#include <uapi/tovix/ipv6.h>

#include "mcast_internal.h"

namespace {

constexpr u32 PRIO_CONTROL = 7;
constexpr unsigned int MLD_BUF_MAX = 3904; // one page less the buffer's own overhead
constexpr int XMIT_CONGESTED = 2;          // a transmit status that still sent

const struct in6_addr all_routers = {{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02}}};

// Next header ICMPv6, a router alert of value 0 (MLD), two bytes of padding.
constexpr u8 router_alert[8] = {IPPROTO_ICMPV6, 0, IPV6_TLV_ROUTERALERT, 2, 0, 0, IPV6_TLV_PADN, 0};

// The source reports carry: the first link-local address that is not
// tentative, else ::.  The interface's lock is held by the caller.
struct in6_addr report_source(struct inet6_dev *idev)
{
    struct in6_addr a;
    if (__ipv6_get_lladdr(idev, &a, IFA_F_TENTATIVE))
        memset(&a, 0, sizeof(a));
    return a;
}

// The IPv6 and hop-by-hop headers of an MLD packet.
void put_headers(struct sock *sk, struct sk_buff *skb, struct net_device *dev, const struct in6_addr *saddr,
                 const struct in6_addr *daddr, unsigned int payload_len)
{
    skb->protocol = ETH_P_IPV6_BE;
    skb->dev = dev;
    skb_reset_network_header(skb);
    skb_put(skb, sizeof(struct ipv6hdr));
    struct ipv6hdr *hdr = ipv6_hdr(skb);
    ip6_flow_hdr(hdr, 0, 0);
    hdr->payload_len = htons((u16)payload_len);
    hdr->nexthdr = NEXTHDR_HOP;
    hdr->hop_limit = (u8)inet6_sk(sk)->hop_limit;
    hdr->saddr = *saddr;
    hdr->daddr = *daddr;
    memcpy(skb_put(skb, sizeof(router_alert)), router_alert, sizeof(router_alert));
}

// Routes a finished MLD packet of `type` out of its device; counts the
// outcome.  The packet is consumed.
void mld_xmit(struct sk_buff *skb, u8 type)
{
    struct net_device *dev = skb->dev;
    struct net *net = dev_net(dev);
    const unsigned int len = skb->len;
    rcu_read_lock();
    struct inet6_dev *idev = __in6_dev_get(dev);
    const struct ipv6hdr *hdr = ipv6_hdr(skb);
    struct flowi6 fl6;
    icmpv6_flow_init(net->ipv6.igmp_sk, &fl6, type, &hdr->saddr, &hdr->daddr, dev->ifindex);
    struct dst_entry *dst = icmp6_dst_alloc(dev, &fl6);
    int err;
    if (IS_ERR(dst)) {
        err = (int)PTR_ERR(dst);
        kfree_skb(skb);
    } else {
        skb_dst_set(skb, dst);
        err = ip6_local_out(skb);
        if (err == XMIT_CONGESTED)
            err = 0;
    }
    if (!err) {
        ICMP6MSGOUT_INC_STATS(net, idev, type);
        ICMP6_INC_STATS(net, idev, ICMP6_MIB_OUTMSGS);
        IP6_UPD_PO_STATS(net, idev, IPSTATS_MIB_OUTMCASTPKTS, IPSTATS_MIB_OUTMCASTOCTETS, len);
    } else {
        IP6_INC_STATS(net, idev, IPSTATS_MIB_OUTDISCARDS);
    }
    rcu_read_unlock();
}

// ---- version 2 packets, as the packer reaches them

struct sk_buff *mld_newpack(struct inet6_dev *idev, unsigned int mtu)
{
    struct net_device *dev = idev->dev;
    struct sock *sk = dev_net(dev)->ipv6.igmp_sk;
    if (!sk)
        return nullptr;
    const unsigned int hlen = ip6_ll_reserved_space(dev);
    const unsigned int tlen = dev->needed_tailroom;
    unsigned int size = mtu + hlen + tlen;
    if (size > MLD_BUF_MAX)
        size = MLD_BUF_MAX;
    int err;
    struct sk_buff *skb = sock_alloc_send_skb(sk, size, 1, &err);
    if (!skb)
        return nullptr;
    skb->priority = PRIO_CONTROL;
    skb_reserve(skb, (int)hlen);
    const struct in6_addr saddr = report_source(idev);
    put_headers(sk, skb, dev, &saddr, &mld2_all_mcr, 0);
    skb_set_transport_header(skb, (int)(skb_tail_pointer(skb) - skb->data));
    auto *pmr = reinterpret_cast<struct mld2_report *>(skb_put(skb, sizeof(struct mld2_report)));
    memset(pmr, 0, sizeof(*pmr));
    pmr->mld2r_type = ICMPV6_MLD2_REPORT;
    return skb;
}

void mld_sendpack(struct sk_buff *skb)
{
    struct net_device *dev = skb->dev;
    struct net *net = dev_net(dev);
    rcu_read_lock();
    IP6_UPD_PO_STATS(net, __in6_dev_get(dev), IPSTATS_MIB_OUTPKTS, IPSTATS_MIB_OUTOCTETS, skb->len);
    rcu_read_unlock();
    struct ipv6hdr *hdr = ipv6_hdr(skb);
    const unsigned int payload_len = (unsigned int)(skb_tail_pointer(skb) - skb_network_header(skb)) - sizeof(*hdr);
    const unsigned int mldlen = (unsigned int)(skb_tail_pointer(skb) - skb_transport_header(skb));
    hdr->payload_len = htons((u16)payload_len);
    auto *pmr = reinterpret_cast<struct mld2_report *>(skb_transport_header(skb));
    pmr->mld2r_cksum = csum_ipv6_magic(&hdr->saddr, &hdr->daddr, mldlen, IPPROTO_ICMPV6,
                                       csum_partial(skb_transport_header(skb), (int)mldlen, 0));
    mld_xmit(skb, ICMPV6_MLD2_REPORT);
}

void *op_newpack(void *ctx)
{
    auto *idev = static_cast<struct inet6_dev *>(ctx);
    return mld_newpack(idev, idev->dev->mtu);
}

unsigned int op_room(void *, void *pkt)
{
    auto *skb = static_cast<struct sk_buff *>(pkt);
    const int tail = skb_tailroom(skb);
    return mld_room(skb->dev != nullptr, skb->dev ? skb->dev->mtu : 0, skb->len, tail > 0 ? (unsigned int)tail : 0);
}

u8 *op_put(void *, void *pkt, unsigned int len) { return skb_put(static_cast<struct sk_buff *>(pkt), len); }

struct mld2_report *op_report(void *, void *pkt)
{
    return reinterpret_cast<struct mld2_report *>(skb_transport_header(static_cast<struct sk_buff *>(pkt)));
}

void op_send(void *, void *pkt) { mld_sendpack(static_cast<struct sk_buff *>(pkt)); }

void op_free_source(void *, struct ip6_sf_list *psf) { kfree(psf); }

constexpr struct mld_pack_ops skb_pack_ops = {
    .newpack = op_newpack,
    .room = op_room,
    .put = op_put,
    .report = op_report,
    .send = op_send,
    .free_source = op_free_source,
};

struct mld_packer packer_of(struct inet6_dev *idev) { return {&skb_pack_ops, idev}; }

void *add_grec(const struct mld_packer *pk, void *pkt, struct ifmcaddr6 *pmc, int type, bool gdel, bool sdel,
               bool crsend = false)
{
    return mld_add_grec(pk, pkt, pmc, type, gdel, sdel, crsend);
}

void finish(void *pkt)
{
    if (pkt)
        mld_sendpack(static_cast<struct sk_buff *>(pkt));
}

// Unlinks and frees the sources whose change reports are all sent.
void mld_clear_zeros(struct ip6_sf_list **ppsf)
{
    struct ip6_sf_list *psf;
    while ((psf = *ppsf) != nullptr) {
        if (psf->sf_crcount) {
            ppsf = &psf->sf_next;
            continue;
        }
        *ppsf = psf->sf_next;
        kfree(psf);
    }
}

} // namespace

extern "C" {

const struct in6_addr mld2_all_mcr = MLD2_ALL_MCR_INIT;

void ip6_sf_list_free(struct ip6_sf_list *psf)
{
    while (psf) {
        struct ip6_sf_list *next = psf->sf_next;
        kfree(psf);
        psf = next;
    }
}

void igmp6_send(const struct in6_addr *addr, struct net_device *dev, int type)
{
    struct net *net = dev_net(dev);
    struct sock *sk = net->ipv6.igmp_sk;
    constexpr unsigned int payload_len = sizeof(router_alert) + sizeof(struct mld_msg); // 32
    constexpr unsigned int full_len = sizeof(struct ipv6hdr) + payload_len;              // 72
    const struct in6_addr *daddr = type == ICMPV6_MGM_REDUCTION ? &all_routers : addr;

    rcu_read_lock();
    struct inet6_dev *idev = __in6_dev_get(dev);
    IP6_UPD_PO_STATS(net, idev, IPSTATS_MIB_OUTPKTS, IPSTATS_MIB_OUTOCTETS, full_len);
    rcu_read_unlock();

    const unsigned int hlen = ip6_ll_reserved_space(dev);
    int err = -ENOBUFS;
    struct sk_buff *skb = sk ? sock_alloc_send_skb(sk, hlen + dev->needed_tailroom + full_len, 1, &err) : nullptr;
    if (!skb) {
        rcu_read_lock();
        IP6_INC_STATS(net, __in6_dev_get(dev), IPSTATS_MIB_OUTDISCARDS);
        rcu_read_unlock();
        return;
    }
    skb->priority = PRIO_CONTROL;
    skb_reserve(skb, (int)hlen);

    struct in6_addr saddr;
    if (ipv6_get_lladdr(dev, &saddr, IFA_F_TENTATIVE))
        memset(&saddr, 0, sizeof(saddr));
    put_headers(sk, skb, dev, &saddr, daddr, payload_len);

    skb_set_transport_header(skb, (int)(skb_tail_pointer(skb) - skb->data));
    auto *hdr = reinterpret_cast<struct mld_msg *>(skb_put(skb, sizeof(struct mld_msg)));
    memset(hdr, 0, sizeof(*hdr));
    hdr->mld_type = (unsigned char)type;
    hdr->mld_mca = *addr;
    hdr->mld_cksum = csum_ipv6_magic(&saddr, daddr, sizeof(*hdr), IPPROTO_ICMPV6, csum_partial(hdr, sizeof(*hdr), 0));
    mld_xmit(skb, (u8)type);
}

void mld_send_report(struct inet6_dev *idev, struct ifmcaddr6 *pmc)
{
    const struct mld_packer pk = packer_of(idev);
    void *pkt = nullptr;
    read_lock_bh(&idev->lock);
    if (!pmc) {
        for (pmc = idev->mc_list; pmc; pmc = pmc->next) {
            if (pmc->mca_flags & MCA_NOREPORT)
                continue;
            spin_lock_bh(&pmc->mca_lock);
            const int type = pmc->mca_sfcount[MLD_EXCLUDE] ? MLD2_MODE_IS_EXCLUDE : MLD2_MODE_IS_INCLUDE;
            pkt = add_grec(&pk, pkt, pmc, type, false, false);
            spin_unlock_bh(&pmc->mca_lock);
        }
    } else {
        spin_lock_bh(&pmc->mca_lock);
        const int type = pmc->mca_sfcount[MLD_EXCLUDE] ? MLD2_MODE_IS_EXCLUDE : MLD2_MODE_IS_INCLUDE;
        pkt = add_grec(&pk, pkt, pmc, type, false, false);
        spin_unlock_bh(&pmc->mca_lock);
    }
    read_unlock_bh(&idev->lock);
    finish(pkt);
}

void mld_send_cr(struct inet6_dev *idev)
{
    const struct mld_packer pk = packer_of(idev);
    void *pkt = nullptr;
    read_lock_bh(&idev->lock);

    // Groups left: their leaves and their sources' blocks.
    spin_lock(&idev->mc_lock);
    struct ifmcaddr6 *prev = nullptr, *next;
    for (struct ifmcaddr6 *pmc = idev->mc_tomb; pmc; pmc = next) {
        next = pmc->next;
        if (pmc->mca_sfmode == MLD_INCLUDE) {
            pkt = add_grec(&pk, pkt, pmc, MLD2_BLOCK_OLD_SOURCES, true, false);
            pkt = add_grec(&pk, pkt, pmc, MLD2_BLOCK_OLD_SOURCES, true, true);
        }
        if (pmc->mca_crcount) {
            if (pmc->mca_sfmode == MLD_EXCLUDE)
                pkt = add_grec(&pk, pkt, pmc, MLD2_CHANGE_TO_INCLUDE, true, false);
            pmc->mca_crcount--;
            if (!pmc->mca_crcount) {
                mld_clear_zeros(&pmc->mca_tomb);
                mld_clear_zeros(&pmc->mca_sources);
            }
        }
        if (!pmc->mca_crcount && !pmc->mca_tomb && !pmc->mca_sources) {
            if (prev)
                prev->next = next;
            else
                idev->mc_tomb = next;
            in6_dev_put(pmc->idev);
            kfree(pmc);
        } else {
            prev = pmc;
        }
    }
    spin_unlock(&idev->mc_lock);

    // Groups kept: their source changes and mode changes.
    for (struct ifmcaddr6 *pmc = idev->mc_list; pmc; pmc = pmc->next) {
        spin_lock_bh(&pmc->mca_lock);
        int dtype, stype;
        if (pmc->mca_sfcount[MLD_EXCLUDE]) {
            stype = MLD2_BLOCK_OLD_SOURCES;
            dtype = MLD2_ALLOW_NEW_SOURCES;
        } else {
            stype = MLD2_ALLOW_NEW_SOURCES;
            dtype = MLD2_BLOCK_OLD_SOURCES;
        }
        pkt = add_grec(&pk, pkt, pmc, stype, false, false);
        pkt = add_grec(&pk, pkt, pmc, dtype, false, true);
        if (pmc->mca_crcount) {
            const int type = pmc->mca_sfmode == MLD_EXCLUDE ? MLD2_CHANGE_TO_EXCLUDE : MLD2_CHANGE_TO_INCLUDE;
            pkt = add_grec(&pk, pkt, pmc, type, false, false);
            pmc->mca_crcount--;
        }
        spin_unlock_bh(&pmc->mca_lock);
    }
    read_unlock_bh(&idev->lock);
    finish(pkt);
}

void mld_send_initial_cr(struct inet6_dev *idev)
{
    if (mld_in_v1_mode(idev))
        return;
    const struct mld_packer pk = packer_of(idev);
    void *pkt = nullptr;
    read_lock_bh(&idev->lock);
    for (struct ifmcaddr6 *pmc = idev->mc_list; pmc; pmc = pmc->next) {
        spin_lock_bh(&pmc->mca_lock);
        const int type = pmc->mca_sfcount[MLD_EXCLUDE] ? MLD2_CHANGE_TO_EXCLUDE : MLD2_CHANGE_TO_INCLUDE;
        pkt = add_grec(&pk, pkt, pmc, type, false, false, true);
        spin_unlock_bh(&pmc->mca_lock);
    }
    read_unlock_bh(&idev->lock);
    finish(pkt);
}

} // extern "C"

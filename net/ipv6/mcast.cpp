// IPv6 multicast membership and the listener side of multicast listener
// discovery.
//
// Two levels of state: each socket's memberships (`ipv6_mc_socklist`)
// with their source lists, and each interface's groups (`ifmcaddr6`) that
// merge every listener's filter into per-source include/exclude counts.
// Every change of a merged filter becomes report work: in version 1 mode
// a Report at once and again after a random delay, or a Done; in version
// 2 mode a state-change report repeated robustness-variable times by the
// interface timer.  Groups and sources that were left stay as deleted
// records until their leave has been reported often enough.
//
// Socket-side and interface-side changes run under the RTNL; queries,
// reports and timers in soft-interrupt context; the delivery checks
// under RCU.  See mld.h for the locks and the references timers hold.
#include <tovix/mld.h>

#include <tovix/addrconf.h>
#include <tovix/errno.h>
#include <tovix/icmpv6.h>
#include <tovix/if_inet6.h>
#include <tovix/ip6_route.h>
#include <tovix/ipv6.h>
#include <tovix/ipv6_sock.h>
#include <tovix/jiffies.h>
#include <tovix/ndisc.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/printk.h>
#include <tovix/random.h>
#include <tovix/rtnetlink.h>
#include <tovix/skbuff.h>
#include <tovix/slab.h>
#include <tovix/sock.h>
#include <tovix/spinlock.h>
#include <tovix/time.h>
#include <tovix/timer.h>
#include <tovix/uaccess.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/in6.h>

#include "addrconf_internal.h"
#include "mcast_internal.h"

static_assert(sizeof(struct ipv6_mc_socklist) <= IPV6_MC_SOCKLIST_CHARGE, "a membership's charge covers it");
static_assert(sizeof(struct ip6_sf_socklist) == 8, "a source list's charge is 8 + 16 per slot");
static_assert(MLD_EXCLUDE == MCAST_EXCLUDE && MLD_INCLUDE == MCAST_INCLUDE);

namespace {

DEFINE_SPINLOCK(ipv6_sk_mc_lock);

constexpr unsigned long MLD_QI_DEFAULT = 125 * HZ;
constexpr unsigned long MLD_QRI_DEFAULT = 10 * HZ;
constexpr u8 MLD_QRV_DEFAULT = 2;
constexpr unsigned int NDISC_MC_LEN = 32; // room for any link-layer address

const struct in6_addr ll_all_nodes = {{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}}};
const struct in6_addr ll_all_routers = {{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02}}};

// Groups of scope 0 and 1 stay off the wire and out of the device filter.
inline bool below_link_scope(const struct in6_addr *a) { return IPV6_ADDR_MC_SCOPE(a) < 2; }

// A uniform delay below `max` ticks (0 when max is 0).
unsigned long random_below(unsigned long max) { return max ? prandom_u32() % max : 0; }

// ---- references and timers

// Ticks until a stopped timer would have fired (0 when it was due).
unsigned long time_left(const struct timer_list *t)
{
    return time_after(t->expires, jiffies) ? t->expires - jiffies : 0;
}

inline void ma_hold(struct ifmcaddr6 *mc) { atomic_inc(&mc->mca_refcnt); }

// Group lock held.  Stops the group timer, dropping its reference.
void igmp6_group_stop_timer(struct ifmcaddr6 *mc)
{
    if (del_timer(&mc->mca_timer))
        atomic_dec(&mc->mca_refcnt); // the list still holds one
}

// Arms one of the interface's timers two ticks plus a random delay below
// `delay` away; a timer newly armed takes an interface reference.
void idev_timer_start(struct inet6_dev *idev, struct timer_list *timer, unsigned long delay)
{
    if (!mod_timer(timer, jiffies + random_below(delay) + 2))
        in6_dev_hold(idev);
}

// Stops one of them, dropping the reference of an armed one.
void idev_timer_stop(struct inet6_dev *idev, struct timer_list *timer)
{
    if (del_timer(timer))
        __in6_dev_put(idev);
}

void mld_gq_start_timer(struct inet6_dev *idev)
{
    idev->mc_gq_running = 1;
    idev_timer_start(idev, &idev->mc_gq_timer, idev->mc_maxdelay);
}

void mld_gq_stop_timer(struct inet6_dev *idev)
{
    idev->mc_gq_running = 0;
    idev_timer_stop(idev, &idev->mc_gq_timer);
}

void mld_ifc_start_timer(struct inet6_dev *idev, unsigned long delay)
{
    idev_timer_start(idev, &idev->mc_ifc_timer, delay);
}

void mld_ifc_stop_timer(struct inet6_dev *idev)
{
    idev->mc_ifc_count = 0;
    idev_timer_stop(idev, &idev->mc_ifc_timer);
}

void mld_dad_start_timer(struct inet6_dev *idev, unsigned long delay)
{
    idev_timer_start(idev, &idev->mc_dad_timer, delay);
}

void mld_dad_stop_timer(struct inet6_dev *idev) { idev_timer_stop(idev, &idev->mc_dad_timer); }

// Schedules state-change reports of the interface.
void mld_ifc_event(struct inet6_dev *idev)
{
    if (mld_in_v1_mode(idev))
        return;
    idev->mc_ifc_count = idev->mc_qrv;
    mld_ifc_start_timer(idev, 1);
}

// ---- deleted groups

// Records a left group so its leave is reported (version 2 only).
void mld_add_delrec(struct inet6_dev *idev, struct ifmcaddr6 *im)
{
    auto *pmc = static_cast<struct ifmcaddr6 *>(kzalloc(sizeof(struct ifmcaddr6), GFP_ATOMIC_CTX));
    if (!pmc)
        return; // only this leave's report is lost
    spin_lock_bh(&im->mca_lock);
    spin_lock_init(&pmc->mca_lock);
    pmc->idev = im->idev;
    in6_dev_hold(idev);
    pmc->mca_addr = im->mca_addr;
    pmc->mca_crcount = idev->mc_qrv;
    pmc->mca_sfmode = im->mca_sfmode;
    if (pmc->mca_sfmode == MLD_INCLUDE) {
        pmc->mca_tomb = im->mca_tomb;
        pmc->mca_sources = im->mca_sources;
        im->mca_tomb = im->mca_sources = nullptr;
        for (struct ip6_sf_list *psf = pmc->mca_sources; psf; psf = psf->sf_next)
            psf->sf_crcount = pmc->mca_crcount;
    }
    spin_unlock_bh(&im->mca_lock);

    spin_lock_bh(&idev->mc_lock);
    pmc->next = idev->mc_tomb;
    idev->mc_tomb = pmc;
    spin_unlock_bh(&idev->mc_lock);
}

// A group joined again forgets its pending leave.
void mld_del_delrec(struct inet6_dev *idev, const struct in6_addr *addr)
{
    spin_lock_bh(&idev->mc_lock);
    struct ifmcaddr6 *prev = nullptr, *pmc;
    for (pmc = idev->mc_tomb; pmc; pmc = pmc->next) {
        if (ipv6_addr_equal(&pmc->mca_addr, addr))
            break;
        prev = pmc;
    }
    if (pmc) {
        if (prev)
            prev->next = pmc->next;
        else
            idev->mc_tomb = pmc->next;
    }
    spin_unlock_bh(&idev->mc_lock);
    if (pmc) {
        ip6_sf_list_free(pmc->mca_tomb);
        ip6_sf_list_free(pmc->mca_sources);
        in6_dev_put(pmc->idev);
        kfree(pmc);
    }
}

// Forgets every pending leave and every group's deleted sources.  The
// interface lock is not held by the caller.
void mld_clear_delrec(struct inet6_dev *idev)
{
    spin_lock_bh(&idev->mc_lock);
    struct ifmcaddr6 *pmc = idev->mc_tomb;
    idev->mc_tomb = nullptr;
    spin_unlock_bh(&idev->mc_lock);
    while (pmc) {
        struct ifmcaddr6 *next = pmc->next;
        ip6_sf_list_free(pmc->mca_tomb);
        ip6_sf_list_free(pmc->mca_sources);
        in6_dev_put(pmc->idev);
        kfree(pmc);
        pmc = next;
    }

    read_lock_bh(&idev->lock);
    for (pmc = idev->mc_list; pmc; pmc = pmc->next) {
        spin_lock_bh(&pmc->mca_lock);
        struct ip6_sf_list *psf = pmc->mca_tomb;
        pmc->mca_tomb = nullptr;
        spin_unlock_bh(&pmc->mca_lock);
        ip6_sf_list_free(psf);
    }
    read_unlock_bh(&idev->lock);
}

// ---- the merged filter (group lock held)

void sf_markstate(struct ifmcaddr6 *pmc)
{
    for (struct ip6_sf_list *psf = pmc->mca_sources; psf; psf = psf->sf_next)
        psf->sf_oldin = mld_sf_in_filter(pmc, psf);
}

// Sources whose membership of the merged filter changed get change
// reports (and deleted-source records when they left it); returns how
// many changed.
int sf_setstate(struct ifmcaddr6 *pmc)
{
    const u8 qrv = pmc->idev->mc_qrv;
    int changes = 0;
    for (struct ip6_sf_list *psf = pmc->mca_sources; psf; psf = psf->sf_next) {
        const bool new_in = mld_sf_in_filter(pmc, psf);
        if (new_in == (bool)psf->sf_oldin)
            continue;
        struct ip6_sf_list *prev = nullptr, *dpsf;
        for (dpsf = pmc->mca_tomb; dpsf; dpsf = dpsf->sf_next) {
            if (ipv6_addr_equal(&dpsf->sf_addr, &psf->sf_addr))
                break;
            prev = dpsf;
        }
        if (new_in) {
            // Back in: a pending block of it is dropped.
            if (dpsf) {
                if (prev)
                    prev->sf_next = dpsf->sf_next;
                else
                    pmc->mca_tomb = dpsf->sf_next;
                kfree(dpsf);
            }
            psf->sf_crcount = qrv;
        } else {
            psf->sf_crcount = 0;
            if (dpsf) {
                dpsf->sf_crcount = qrv;
            } else {
                dpsf = static_cast<struct ip6_sf_list *>(kmalloc(sizeof(*dpsf), GFP_ATOMIC_CTX));
                if (!dpsf)
                    continue; // this source's block goes unreported
                *dpsf = *psf;
                dpsf->sf_crcount = qrv;
                dpsf->sf_next = pmc->mca_tomb;
                pmc->mca_tomb = dpsf;
            }
        }
        changes++;
    }
    return changes;
}

// Removes one listener's count of a source; 1 when the source went to
// the deleted list (its leave is still to be reported).
int ip6_mc_del1_src(struct ifmcaddr6 *pmc, unsigned int sfmode, const struct in6_addr *addr)
{
    struct ip6_sf_list *prev = nullptr, *psf;
    for (psf = pmc->mca_sources; psf; psf = psf->sf_next) {
        if (ipv6_addr_equal(&psf->sf_addr, addr))
            break;
        prev = psf;
    }
    if (!psf || psf->sf_count[sfmode] == 0)
        return -ESRCH;
    psf->sf_count[sfmode]--;
    if (psf->sf_count[MLD_INCLUDE] || psf->sf_count[MLD_EXCLUDE])
        return 0;
    struct inet6_dev *idev = pmc->idev;
    if (prev)
        prev->sf_next = psf->sf_next;
    else
        pmc->mca_sources = psf->sf_next;
    if (psf->sf_oldin && !(pmc->mca_flags & MCA_NOREPORT) && !mld_in_v1_mode(idev)) {
        psf->sf_crcount = idev->mc_qrv;
        psf->sf_next = pmc->mca_tomb;
        pmc->mca_tomb = psf;
        return 1;
    }
    kfree(psf);
    return 0;
}

// Group lock held.  One listener's count of a source, adding the record.
int ip6_mc_add1_src(struct ifmcaddr6 *pmc, unsigned int sfmode, const struct in6_addr *addr)
{
    struct ip6_sf_list *last = nullptr, *psf;
    for (psf = pmc->mca_sources; psf; psf = psf->sf_next) {
        if (ipv6_addr_equal(&psf->sf_addr, addr))
            break;
        last = psf;
    }
    if (!psf) {
        psf = static_cast<struct ip6_sf_list *>(kzalloc(sizeof(*psf), GFP_ATOMIC_CTX));
        if (!psf)
            return -ENOBUFS;
        psf->sf_addr = *addr;
        if (last)
            last->sf_next = psf;
        else
            pmc->mca_sources = psf;
    }
    psf->sf_count[sfmode]++;
    return 0;
}

// Group lock held.  Back to the initial state: exclude nothing.
void ip6_mc_clear_src(struct ifmcaddr6 *pmc)
{
    ip6_sf_list_free(pmc->mca_tomb);
    ip6_sf_list_free(pmc->mca_sources);
    pmc->mca_tomb = pmc->mca_sources = nullptr;
    pmc->mca_sfmode = MLD_EXCLUDE;
    pmc->mca_sfcount[MLD_INCLUDE] = 0;
    pmc->mca_sfcount[MLD_EXCLUDE] = 1;
}

// A mode change of the merged filter: reported robustness times, every
// source's own change reports superseded.
void mode_changed(struct inet6_dev *idev, struct ifmcaddr6 *pmc, unsigned int mode)
{
    pmc->mca_sfmode = mode;
    pmc->mca_crcount = idev->mc_qrv;
    idev->mc_ifc_count = pmc->mca_crcount;
    for (struct ip6_sf_list *psf = pmc->mca_sources; psf; psf = psf->sf_next)
        psf->sf_crcount = 0;
    mld_ifc_event(idev);
}

struct ifmcaddr6 *find_group(struct inet6_dev *idev, const struct in6_addr *addr)
{
    for (struct ifmcaddr6 *pmc = idev->mc_list; pmc; pmc = pmc->next)
        if (ipv6_addr_equal(&pmc->mca_addr, addr))
            return pmc;
    return nullptr;
}

// Adds a listener (`delta` 0) or sources of an existing one (`delta` 1)
// to the group's merged filter.  The interface lock is read-held.
int ip6_mc_add_src_locked(struct inet6_dev *idev, const struct in6_addr *pmca, unsigned int sfmode, int sfcount,
                          const struct in6_addr *psfsrc, int delta)
{
    struct ifmcaddr6 *pmc = find_group(idev, pmca);
    if (!pmc)
        return -ESRCH;
    spin_lock_bh(&pmc->mca_lock);
    sf_markstate(pmc);
    const bool was_exclude = pmc->mca_sfcount[MLD_EXCLUDE] != 0;
    if (!delta)
        pmc->mca_sfcount[sfmode]++;
    int err = 0, i;
    for (i = 0; i < sfcount; i++) {
        err = ip6_mc_add1_src(pmc, sfmode, &psfsrc[i]);
        if (err)
            break;
    }
    if (err) {
        if (!delta)
            pmc->mca_sfcount[sfmode]--;
        for (int j = 0; j < i; j++)
            ip6_mc_del1_src(pmc, sfmode, &psfsrc[j]);
    } else if (was_exclude != (pmc->mca_sfcount[MLD_EXCLUDE] != 0)) {
        if (pmc->mca_sfcount[MLD_EXCLUDE])
            mode_changed(idev, pmc, MLD_EXCLUDE);
        else if (pmc->mca_sfcount[MLD_INCLUDE])
            mode_changed(idev, pmc, MLD_INCLUDE);
    } else if (sf_setstate(pmc)) {
        mld_ifc_event(idev);
    }
    spin_unlock_bh(&pmc->mca_lock);
    return err;
}

// Removes a listener or some of its sources; the interface lock is
// read-held.
int ip6_mc_del_src_locked(struct inet6_dev *idev, const struct in6_addr *pmca, unsigned int sfmode, int sfcount,
                          const struct in6_addr *psfsrc, int delta)
{
    struct ifmcaddr6 *pmc = find_group(idev, pmca);
    if (!pmc)
        return -ESRCH;
    spin_lock_bh(&pmc->mca_lock);
    sf_markstate(pmc);
    if (!delta) {
        if (!pmc->mca_sfcount[sfmode]) {
            spin_unlock_bh(&pmc->mca_lock);
            return -EINVAL;
        }
        pmc->mca_sfcount[sfmode]--;
    }
    int err = 0;
    bool changerec = false;
    for (int i = 0; i < sfcount; i++) {
        const int rv = ip6_mc_del1_src(pmc, sfmode, &psfsrc[i]);
        changerec |= rv > 0;
        if (!err && rv < 0)
            err = rv;
    }
    if (pmc->mca_sfmode == MLD_EXCLUDE && pmc->mca_sfcount[MLD_EXCLUDE] == 0 && pmc->mca_sfcount[MLD_INCLUDE])
        mode_changed(idev, pmc, MLD_INCLUDE);
    else if (sf_setstate(pmc) || changerec)
        mld_ifc_event(idev);
    spin_unlock_bh(&pmc->mca_lock);
    return err;
}

int ip6_mc_add_src(struct inet6_dev *idev, const struct in6_addr *pmca, unsigned int sfmode, int sfcount,
                   const struct in6_addr *psfsrc, int delta)
{
    if (!idev)
        return -ENODEV;
    read_lock_bh(&idev->lock);
    const int err = ip6_mc_add_src_locked(idev, pmca, sfmode, sfcount, psfsrc, delta);
    read_unlock_bh(&idev->lock);
    return err;
}

int ip6_mc_del_src(struct inet6_dev *idev, const struct in6_addr *pmca, unsigned int sfmode, int sfcount,
                   const struct in6_addr *psfsrc, int delta)
{
    if (!idev)
        return -ENODEV;
    read_lock_bh(&idev->lock);
    const int err = ip6_mc_del_src_locked(idev, pmca, sfmode, sfcount, psfsrc, delta);
    read_unlock_bh(&idev->lock);
    return err;
}

// ---- activating and deactivating groups

void igmp6_join_group(struct ifmcaddr6 *ma);

void igmp6_group_added(struct ifmcaddr6 *mc)
{
    struct net_device *dev = mc->idev->dev;
    if (below_link_scope(&mc->mca_addr))
        return;
    spin_lock_bh(&mc->mca_lock);
    if (!(mc->mca_flags & MCA_LOADED)) {
        mc->mca_flags |= MCA_LOADED;
        char buf[NDISC_MC_LEN];
        if (ndisc_mc_map(&mc->mca_addr, buf, dev, 0) == 0)
            dev_mc_add(dev, (const unsigned char *)buf);
    }
    spin_unlock_bh(&mc->mca_lock);

    if (!(dev->flags & IFF_UP) || (mc->mca_flags & MCA_NOREPORT))
        return;
    if (mld_in_v1_mode(mc->idev)) {
        igmp6_join_group(mc);
        return;
    }
    // Version 2: a state-change report, repeated by the interface timer.
    mc->mca_crcount = mc->idev->mc_qrv;
    mld_ifc_event(mc->idev);
}

void igmp6_group_dropped(struct ifmcaddr6 *mc)
{
    struct net_device *dev = mc->idev->dev;
    if (below_link_scope(&mc->mca_addr))
        return;
    spin_lock_bh(&mc->mca_lock);
    if (mc->mca_flags & MCA_LOADED) {
        mc->mca_flags &= ~MCA_LOADED;
        char buf[NDISC_MC_LEN];
        if (ndisc_mc_map(&mc->mca_addr, buf, dev, 0) == 0)
            dev_mc_del(dev, (const unsigned char *)buf);
    }
    if (mc->mca_flags & MCA_NOREPORT) {
        ip6_mc_clear_src(mc);
        spin_unlock_bh(&mc->mca_lock);
        return;
    }
    spin_unlock_bh(&mc->mca_lock);

    if (!mc->idev->dead) {
        if (mld_in_v1_mode(mc->idev)) {
            if (mc->mca_flags & MCA_LAST_REPORTER)
                igmp6_send(&mc->mca_addr, dev, ICMPV6_MGM_REDUCTION);
        } else {
            mld_add_delrec(mc->idev, mc);
            mld_ifc_event(mc->idev);
        }
    }
    spin_lock_bh(&mc->mca_lock);
    igmp6_group_stop_timer(mc);
    mc->mca_flags &= ~MCA_TIMER_RUNNING;
    ip6_mc_clear_src(mc);
    spin_unlock_bh(&mc->mca_lock);
}

// Version 1: an unsolicited report now and one more within the interval.
void igmp6_join_group(struct ifmcaddr6 *ma)
{
    if (ma->mca_flags & MCA_NOREPORT)
        return;
    igmp6_send(&ma->mca_addr, ma->idev->dev, ICMPV6_MGM_REPORT);
    unsigned long delay = random_below(mld_unsolicited_interval(ma->idev));
    spin_lock_bh(&ma->mca_lock);
    if (del_timer(&ma->mca_timer)) {
        atomic_dec(&ma->mca_refcnt);
        delay = time_left(&ma->mca_timer);
    }
    if (!mod_timer(&ma->mca_timer, jiffies + delay))
        ma_hold(ma);
    ma->mca_flags |= MCA_TIMER_RUNNING | MCA_LAST_REPORTER;
    spin_unlock_bh(&ma->mca_lock);
}

// ---- the group timer and queries

void igmp6_timer_handler(unsigned long data)
{
    auto *ma = reinterpret_cast<struct ifmcaddr6 *>(data);
    if (mld_in_v1_mode(ma->idev))
        igmp6_send(&ma->mca_addr, ma->idev->dev, ICMPV6_MGM_REPORT);
    else
        mld_send_report(ma->idev, ma);
    spin_lock(&ma->mca_lock);
    ma->mca_flags |= MCA_LAST_REPORTER;
    ma->mca_flags &= ~MCA_TIMER_RUNNING;
    spin_unlock(&ma->mca_lock);
    ma_put(ma);
}

// Group lock held.  Schedules the group's answer within `resptime`.
void igmp6_group_queried(struct ifmcaddr6 *ma, unsigned long resptime)
{
    if (ipv6_addr_is_ll_all_nodes(&ma->mca_addr) || below_link_scope(&ma->mca_addr))
        return;
    unsigned long delay = resptime;
    if (del_timer(&ma->mca_timer)) {
        atomic_dec(&ma->mca_refcnt);
        delay = time_left(&ma->mca_timer);
    }
    if (delay >= resptime)
        delay = random_below(resptime);
    if (!mod_timer(&ma->mca_timer, jiffies + delay))
        ma_hold(ma);
    ma->mca_flags |= MCA_TIMER_RUNNING;
}

// Group lock held.  Marks the queried sources the host listens to;
// whether a report is wanted.
bool mld_marksources(struct ifmcaddr6 *pmc, int nsrcs, const struct in6_addr *srcs)
{
    if (pmc->mca_sfmode == MLD_EXCLUDE) {
        int excluded = 0;
        for (struct ip6_sf_list *psf = pmc->mca_sources; psf && excluded < nsrcs; psf = psf->sf_next) {
            if (psf->sf_count[MLD_INCLUDE] || pmc->mca_sfcount[MLD_EXCLUDE] != psf->sf_count[MLD_EXCLUDE])
                continue;
            for (int i = 0; i < nsrcs; i++)
                if (ipv6_addr_equal(&srcs[i], &psf->sf_addr)) {
                    excluded++;
                    break;
                }
        }
        pmc->mca_flags &= ~MCA_GSQUERY;
        return excluded != nsrcs; // all excluded: nothing to report
    }
    int marked = 0;
    for (struct ip6_sf_list *psf = pmc->mca_sources; psf && marked < nsrcs; psf = psf->sf_next) {
        for (int i = 0; i < nsrcs; i++)
            if (ipv6_addr_equal(&srcs[i], &psf->sf_addr)) {
                psf->sf_gsresp = 1;
                marked++;
                break;
            }
    }
    if (!marked) {
        pmc->mca_flags &= ~MCA_GSQUERY;
        return false;
    }
    pmc->mca_flags |= MCA_GSQUERY;
    return true;
}

// ---- interface timers

void mld_gq_timer_expire(unsigned long data)
{
    auto *idev = reinterpret_cast<struct inet6_dev *>(data);
    idev->mc_gq_running = 0;
    mld_send_report(idev, nullptr);
    in6_dev_put(idev);
}

void mld_ifc_timer_expire(unsigned long data)
{
    auto *idev = reinterpret_cast<struct inet6_dev *>(data);
    mld_send_cr(idev);
    if (idev->mc_ifc_count) {
        idev->mc_ifc_count--;
        if (idev->mc_ifc_count)
            mld_ifc_start_timer(idev, idev->mc_maxdelay);
    }
    in6_dev_put(idev);
}

void mld_dad_timer_expire(unsigned long data)
{
    auto *idev = reinterpret_cast<struct inet6_dev *>(data);
    mld_send_initial_cr(idev);
    if (idev->mc_dad_count) {
        idev->mc_dad_count--;
        if (idev->mc_dad_count)
            mld_dad_start_timer(idev, idev->mc_maxdelay);
    }
    in6_dev_put(idev);
}

// ---- sockets

// Under RCU: the interface a filter operation acts on, with its lock
// read-held; none when the device, its state or its life is gone.
struct inet6_dev *ip6_mc_find_dev_rcu(struct net *net, const struct in6_addr *group, int ifindex)
{
    struct net_device *dev = nullptr;
    if (ifindex == 0) {
        struct rt6_info *rt = rt6_lookup(net, group, nullptr, 0, 0);
        if (rt) {
            dev = rt->dst.dev;
            ip6_rt_put(rt);
        }
    } else {
        dev = dev_get_by_index_rcu(net, ifindex);
    }
    if (!dev)
        return nullptr;
    struct inet6_dev *idev = __in6_dev_get(dev);
    if (!idev)
        return nullptr;
    read_lock_bh(&idev->lock);
    if (idev->dead) {
        read_unlock_bh(&idev->lock);
        return nullptr;
    }
    return idev;
}

// Withdraws a membership's filter from the interface.
int ip6_mc_leave_src(struct sock *sk, struct ipv6_mc_socklist *iml, struct inet6_dev *idev)
{
    write_lock_bh(&iml->sflock);
    struct ip6_sf_socklist *psl = iml->sflist;
    int err;
    if (!psl) {
        err = ip6_mc_del_src(idev, &iml->addr, iml->sfmode, 0, nullptr, 0);
    } else {
        err = ip6_mc_del_src(idev, &iml->addr, iml->sfmode, (int)psl->sl_count, psl->sl_addr, 0);
        sock_kfree_s(sk, psl, (int)IP6_SFLSIZE(psl->sl_max));
        iml->sflist = nullptr;
    }
    write_unlock_bh(&iml->sflock);
    return err;
}

void free_membership(struct sock *sk, struct ipv6_mc_socklist *mc)
{
    atomic_add_return(-(int)IPV6_MC_SOCKLIST_CHARGE, &sk->sk_omem_alloc);
    kfree_rcu(mc, rcu);
}

// RTNL held.  Leaves the interface side of a membership already unlinked.
void leave_membership(struct sock *sk, struct net *net, struct ipv6_mc_socklist *mc)
{
    rcu_read_lock();
    struct net_device *dev = dev_get_by_index_rcu(net, mc->ifindex);
    if (dev) {
        struct inet6_dev *idev = __in6_dev_get(dev);
        ip6_mc_leave_src(sk, mc, idev);
        if (idev)
            __ipv6_dev_mc_dec(idev, &mc->addr);
    } else {
        ip6_mc_leave_src(sk, mc, nullptr);
    }
    rcu_read_unlock();
    free_membership(sk, mc);
}

const struct in6_addr *sin6_addr_of(const struct sockaddr_storage *ss)
{
    return &reinterpret_cast<const struct sockaddr_in6 *>(ss)->sin6_addr;
}

// A source list of `count` slots charged to the socket.
struct ip6_sf_socklist *sflist_alloc(struct sock *sk, unsigned int count)
{
    return static_cast<struct ip6_sf_socklist *>(sock_kmalloc(sk, (int)IP6_SFLSIZE(count), GFP_ATOMIC_CTX));
}

} // namespace

extern "C" {

unsigned long mld_unsolicited_interval(const struct inet6_dev *idev)
{
    const long iv = mld_in_v1_mode(idev) ? idev->cnf.mldv1_unsolicited_report_interval
                                         : idev->cnf.mldv2_unsolicited_report_interval;
    return iv > 0 ? (unsigned long)iv : 1;
}

void ma_put(struct ifmcaddr6 *mc)
{
    if (atomic_dec_and_test(&mc->mca_refcnt)) {
        in6_dev_put(mc->idev);
        kfree(mc);
    }
}

bool mld_in_v1_mode(const struct inet6_dev *idev)
{
    const int all = dev_net(idev->dev)->ipv6.devconf_all->force_mld_version;
    const int forced = all ? all : idev->cnf.force_mld_version;
    if (forced == 2)
        return false;
    if (forced == 1)
        return true;
    return idev->mc_v1_seen && time_before(jiffies, idev->mc_v1_seen);
}

// ---- socket level

int ipv6_sock_mc_join(struct sock *sk, int ifindex, const struct in6_addr *addr)
{
    struct ipv6_pinfo *np = inet6_sk(sk);
    struct net *net = sock_net(sk);
    if (!ipv6_addr_is_multicast(addr))
        return -EINVAL;

    rcu_read_lock();
    for (struct ipv6_mc_socklist *mc = rcu_dereference(np->ipv6_mc_list); mc; mc = rcu_dereference(mc->next)) {
        if ((ifindex == 0 || mc->ifindex == ifindex) && ipv6_addr_equal(&mc->addr, addr)) {
            rcu_read_unlock();
            return -EADDRINUSE;
        }
    }
    rcu_read_unlock();

    auto *mc = static_cast<struct ipv6_mc_socklist *>(sock_kmalloc(sk, (int)IPV6_MC_SOCKLIST_CHARGE, GFP_KERNEL_CTX));
    if (!mc)
        return -ENOMEM;
    memset(mc, 0, sizeof(*mc));
    mc->addr = *addr;
    mc->sfmode = MCAST_EXCLUDE;
    rwlock_init(&mc->sflock);

    rtnl_lock();
    rcu_read_lock();
    struct net_device *dev = nullptr;
    if (ifindex == 0) {
        struct rt6_info *rt = rt6_lookup(net, addr, nullptr, 0, 0);
        if (rt) {
            dev = rt->dst.dev;
            ip6_rt_put(rt);
        }
    } else {
        dev = dev_get_by_index_rcu(net, ifindex);
    }
    int err = dev ? 0 : -ENODEV;
    if (dev) {
        mc->ifindex = dev->ifindex;
        err = ipv6_dev_mc_inc(dev, addr);
    }
    if (err) {
        rcu_read_unlock();
        rtnl_unlock();
        sock_kfree_s(sk, mc, (int)IPV6_MC_SOCKLIST_CHARGE);
        return err;
    }
    spin_lock(&ipv6_sk_mc_lock);
    mc->next = np->ipv6_mc_list;
    rcu_assign_pointer(np->ipv6_mc_list, mc);
    spin_unlock(&ipv6_sk_mc_lock);
    rcu_read_unlock();
    rtnl_unlock();
    return 0;
}

int ipv6_sock_mc_drop(struct sock *sk, int ifindex, const struct in6_addr *addr)
{
    struct ipv6_pinfo *np = inet6_sk(sk);
    struct net *net = sock_net(sk);
    if (!ipv6_addr_is_multicast(addr))
        return -EINVAL;

    rtnl_lock();
    spin_lock(&ipv6_sk_mc_lock);
    struct ipv6_mc_socklist **lnk;
    struct ipv6_mc_socklist *mc;
    for (lnk = &np->ipv6_mc_list; (mc = *lnk) != nullptr; lnk = &mc->next) {
        if ((ifindex == 0 || mc->ifindex == ifindex) && ipv6_addr_equal(&mc->addr, addr))
            break;
    }
    if (!mc) {
        spin_unlock(&ipv6_sk_mc_lock);
        rtnl_unlock();
        return -EADDRNOTAVAIL;
    }
    *lnk = mc->next;
    spin_unlock(&ipv6_sk_mc_lock);
    leave_membership(sk, net, mc);
    rtnl_unlock();
    return 0;
}

void ipv6_sock_mc_close(struct sock *sk)
{
    struct ipv6_pinfo *np = inet6_sk(sk);
    if (!np || !READ_ONCE(np->ipv6_mc_list))
        return;
    struct net *net = sock_net(sk);
    rtnl_lock();
    spin_lock(&ipv6_sk_mc_lock);
    struct ipv6_mc_socklist *mc;
    while ((mc = np->ipv6_mc_list) != nullptr) {
        np->ipv6_mc_list = mc->next;
        spin_unlock(&ipv6_sk_mc_lock);
        leave_membership(sk, net, mc);
        spin_lock(&ipv6_sk_mc_lock);
    }
    spin_unlock(&ipv6_sk_mc_lock);
    rtnl_unlock();
}

int ip6_mc_source(int add, int omode, struct sock *sk, struct group_source_req *pgsr)
{
    const struct in6_addr *group = sin6_addr_of(&pgsr->gsr_group);
    const struct in6_addr *source = sin6_addr_of(&pgsr->gsr_source);
    struct ipv6_pinfo *inet6 = inet6_sk(sk);
    struct net *net = sock_net(sk);
    if (!ipv6_addr_is_multicast(group))
        return -EINVAL;

    rcu_read_lock();
    struct inet6_dev *idev = ip6_mc_find_dev_rcu(net, group, (int)pgsr->gsr_interface);
    if (!idev) {
        rcu_read_unlock();
        return -ENODEV;
    }

    int err = -EADDRNOTAVAIL;
    bool leave = false;
    struct ipv6_mc_socklist *pmc;
    for (pmc = rcu_dereference(inet6->ipv6_mc_list); pmc; pmc = rcu_dereference(pmc->next)) {
        if (pgsr->gsr_interface && pmc->ifindex != (int)pgsr->gsr_interface)
            continue;
        if (ipv6_addr_equal(&pmc->addr, group))
            break;
    }
    if (!pmc) {
        err = -EINVAL;
        goto done;
    }
    if (pmc->sflist) {
        if (pmc->sfmode != (unsigned int)omode) {
            err = -EINVAL;
            goto done;
        }
    } else if (pmc->sfmode != (unsigned int)omode) {
        // Becomes a listener of the other mode, staying one throughout.
        ip6_mc_add_src_locked(idev, group, (unsigned int)omode, 0, nullptr, 0);
        ip6_mc_del_src_locked(idev, group, pmc->sfmode, 0, nullptr, 0);
        pmc->sfmode = (unsigned int)omode;
    }

    write_lock(&pmc->sflock);
    {
        struct ip6_sf_socklist *psl = pmc->sflist;
        if (!add) {
            unsigned int i = 0;
            if (psl)
                for (; i < psl->sl_count; i++)
                    if (ipv6_addr_equal(&psl->sl_addr[i], source))
                        break;
            if (!psl || i == psl->sl_count) {
                err = -EADDRNOTAVAIL;
                goto unlock_sf;
            }
            if (psl->sl_count == 1 && omode == MCAST_INCLUDE) {
                leave = true; // the last included source: the group goes
                goto unlock_sf;
            }
            ip6_mc_del_src_locked(idev, group, (unsigned int)omode, 1, source, 1);
            for (unsigned int j = i + 1; j < psl->sl_count; j++)
                psl->sl_addr[j - 1] = psl->sl_addr[j];
            psl->sl_count--;
            err = 0;
            goto unlock_sf;
        }
        if (psl && psl->sl_count >= (unsigned int)sysctl_mld_max_msf) {
            err = -ENOBUFS;
            goto unlock_sf;
        }
        if (!psl || psl->sl_count == psl->sl_max) {
            const unsigned int count = psl ? psl->sl_max + IP6_SFBLOCK : IP6_SFBLOCK;
            struct ip6_sf_socklist *newpsl = sflist_alloc(sk, count);
            if (!newpsl) {
                err = -ENOBUFS;
                goto unlock_sf;
            }
            newpsl->sl_max = count;
            newpsl->sl_count = 0;
            if (psl) {
                for (unsigned int i = 0; i < psl->sl_count; i++)
                    newpsl->sl_addr[i] = psl->sl_addr[i];
                newpsl->sl_count = psl->sl_count;
                sock_kfree_s(sk, psl, (int)IP6_SFLSIZE(psl->sl_max));
            }
            pmc->sflist = psl = newpsl;
        }
        for (unsigned int i = 0; i < psl->sl_count; i++)
            if (ipv6_addr_equal(&psl->sl_addr[i], source)) {
                err = -EADDRNOTAVAIL; // already listed
                goto unlock_sf;
            }
        psl->sl_addr[psl->sl_count++] = *source;
        ip6_mc_add_src_locked(idev, group, (unsigned int)omode, 1, source, 1);
        err = 0;
    }
unlock_sf:
    write_unlock(&pmc->sflock);
done:
    read_unlock_bh(&idev->lock);
    rcu_read_unlock();
    if (leave)
        return ipv6_sock_mc_drop(sk, (int)pgsr->gsr_interface, group);
    return err;
}

int ip6_mc_msfilter(struct sock *sk, struct group_filter *gsf)
{
    const struct in6_addr *group = sin6_addr_of(&gsf->gf_group);
    struct ipv6_pinfo *inet6 = inet6_sk(sk);
    struct net *net = sock_net(sk);
    if (!ipv6_addr_is_multicast(group))
        return -EINVAL;
    if (gsf->gf_fmode != MCAST_INCLUDE && gsf->gf_fmode != MCAST_EXCLUDE)
        return -EINVAL;
    // The option layer bounds the count; a list's size must not wrap.
    if (gsf->gf_numsrc >= 0x1ffffff)
        return -ENOBUFS;

    rcu_read_lock();
    struct inet6_dev *idev = ip6_mc_find_dev_rcu(net, group, (int)gsf->gf_interface);
    if (!idev) {
        rcu_read_unlock();
        return -ENODEV;
    }
    int err = 0;
    bool leave = false;
    struct ipv6_mc_socklist *pmc;
    if (gsf->gf_fmode == MCAST_INCLUDE && gsf->gf_numsrc == 0) {
        leave = true;
        goto done;
    }
    for (pmc = rcu_dereference(inet6->ipv6_mc_list); pmc; pmc = rcu_dereference(pmc->next)) {
        if (pmc->ifindex != (int)gsf->gf_interface)
            continue;
        if (ipv6_addr_equal(&pmc->addr, group))
            break;
    }
    if (!pmc) {
        err = -EINVAL;
        goto done;
    }
    {
        struct ip6_sf_socklist *newpsl = nullptr;
        if (gsf->gf_numsrc) {
            newpsl = sflist_alloc(sk, gsf->gf_numsrc);
            if (!newpsl) {
                err = -ENOBUFS;
                goto done;
            }
            newpsl->sl_max = newpsl->sl_count = gsf->gf_numsrc;
            for (unsigned int i = 0; i < newpsl->sl_count; i++)
                newpsl->sl_addr[i] = *sin6_addr_of(&gsf->gf_slist[i]);
            err = ip6_mc_add_src_locked(idev, group, gsf->gf_fmode, (int)newpsl->sl_count, newpsl->sl_addr, 0);
            if (err) {
                sock_kfree_s(sk, newpsl, (int)IP6_SFLSIZE(newpsl->sl_max));
                goto done;
            }
        } else {
            ip6_mc_add_src_locked(idev, group, gsf->gf_fmode, 0, nullptr, 0);
        }
        // The new listener is in before the old one leaves.
        write_lock(&pmc->sflock);
        struct ip6_sf_socklist *psl = pmc->sflist;
        if (psl) {
            ip6_mc_del_src_locked(idev, group, pmc->sfmode, (int)psl->sl_count, psl->sl_addr, 0);
            sock_kfree_s(sk, psl, (int)IP6_SFLSIZE(psl->sl_max));
        } else {
            ip6_mc_del_src_locked(idev, group, pmc->sfmode, 0, nullptr, 0);
        }
        pmc->sflist = newpsl;
        pmc->sfmode = gsf->gf_fmode;
        write_unlock(&pmc->sflock);
    }
done:
    read_unlock_bh(&idev->lock);
    rcu_read_unlock();
    if (leave)
        return ipv6_sock_mc_drop(sk, (int)gsf->gf_interface, group);
    return err;
}

int ip6_mc_msfget(struct sock *sk, struct group_filter *gsf, struct group_filter *optval, int *optlen)
{
    const struct in6_addr *group = sin6_addr_of(&gsf->gf_group);
    struct ipv6_pinfo *inet6 = inet6_sk(sk);
    struct net *net = sock_net(sk);
    if (!ipv6_addr_is_multicast(group))
        return -EINVAL;

    rcu_read_lock();
    struct inet6_dev *idev = ip6_mc_find_dev_rcu(net, group, (int)gsf->gf_interface);
    if (!idev) {
        rcu_read_unlock();
        return -ENODEV;
    }
    // The membership cannot go while the socket is locked, so its list is
    // read after the interface lock is dropped, as the copies may fault.
    struct ipv6_mc_socklist *pmc;
    for (pmc = rcu_dereference(inet6->ipv6_mc_list); pmc; pmc = rcu_dereference(pmc->next)) {
        if (pmc->ifindex != (int)gsf->gf_interface)
            continue;
        if (ipv6_addr_equal(group, &pmc->addr))
            break;
    }
    read_unlock_bh(&idev->lock);
    if (!pmc) {
        rcu_read_unlock();
        return -EADDRNOTAVAIL;
    }
    gsf->gf_fmode = pmc->sfmode;
    struct ip6_sf_socklist *psl = pmc->sflist;
    const unsigned int count = psl ? psl->sl_count : 0;
    const unsigned int copycount = count < gsf->gf_numsrc ? count : gsf->gf_numsrc;
    gsf->gf_numsrc = count;
    rcu_read_unlock();

    const int len = (int)GROUP_FILTER_SIZE(copycount);
    if (put_user(len, optlen) || copy_to_user(optval, gsf, GROUP_FILTER_SIZE(0)))
        return -EFAULT;
    for (unsigned int i = 0; i < copycount; i++) {
        struct sockaddr_storage ss;
        memset(&ss, 0, sizeof(ss));
        auto *psin6 = reinterpret_cast<struct sockaddr_in6 *>(&ss);
        psin6->sin6_family = AF_INET6;
        psin6->sin6_addr = psl->sl_addr[i];
        if (copy_to_user(&optval->gf_slist[i], &ss, sizeof(ss)))
            return -EFAULT;
    }
    return 0;
}

bool inet6_mc_check(struct sock *sk, const struct in6_addr *mc_addr, const struct in6_addr *src_addr)
{
    struct ipv6_pinfo *np = inet6_sk(sk);
    bool rv = true;
    rcu_read_lock();
    struct ipv6_mc_socklist *mc;
    for (mc = rcu_dereference(np->ipv6_mc_list); mc; mc = rcu_dereference(mc->next))
        if (ipv6_addr_equal(&mc->addr, mc_addr))
            break;
    if (!mc) {
        rcu_read_unlock();
        return true; // not joined: nothing filters it
    }
    read_lock(&mc->sflock);
    const struct ip6_sf_socklist *psl = mc->sflist;
    if (!psl) {
        rv = mc->sfmode == MCAST_EXCLUDE;
    } else {
        unsigned int i;
        for (i = 0; i < psl->sl_count; i++)
            if (ipv6_addr_equal(&psl->sl_addr[i], src_addr))
                break;
        const bool listed = i < psl->sl_count;
        rv = mc->sfmode == MCAST_INCLUDE ? listed : !listed;
    }
    read_unlock(&mc->sflock);
    rcu_read_unlock();
    return rv;
}

// ---- interface level

int ipv6_dev_mc_inc(struct net_device *dev, const struct in6_addr *addr)
{
    ASSERT_RTNL();
    struct inet6_dev *idev = in6_dev_get(dev);
    if (!idev)
        return -EINVAL;
    write_lock_bh(&idev->lock);
    if (idev->dead) {
        write_unlock_bh(&idev->lock);
        in6_dev_put(idev);
        return -ENODEV;
    }
    struct ifmcaddr6 *mc = find_group(idev, addr);
    if (mc) {
        mc->mca_users++;
        write_unlock_bh(&idev->lock);
        ip6_mc_add_src(idev, &mc->mca_addr, MLD_EXCLUDE, 0, nullptr, 0);
        in6_dev_put(idev);
        return 0;
    }
    mc = static_cast<struct ifmcaddr6 *>(kzalloc(sizeof(*mc), GFP_ATOMIC_CTX));
    if (!mc) {
        write_unlock_bh(&idev->lock);
        in6_dev_put(idev);
        return -ENOMEM;
    }
    setup_timer(&mc->mca_timer, igmp6_timer_handler, (unsigned long)mc);
    mc->mca_addr = *addr;
    mc->idev = idev; // keeps the reference taken above
    mc->mca_users = 1;
    mc->mca_cstamp = mc->mca_tstamp = jiffies;
    atomic_set(&mc->mca_refcnt, 2); // the list's and this function's
    spin_lock_init(&mc->mca_lock);
    mc->mca_sfmode = MLD_EXCLUDE;
    mc->mca_sfcount[MLD_EXCLUDE] = 1;
    if (ipv6_addr_is_ll_all_nodes(&mc->mca_addr) || below_link_scope(&mc->mca_addr))
        mc->mca_flags |= MCA_NOREPORT;
    mc->next = idev->mc_list;
    idev->mc_list = mc;
    write_unlock_bh(&idev->lock);

    mld_del_delrec(idev, &mc->mca_addr);
    igmp6_group_added(mc);
    ma_put(mc);
    return 0;
}

int __ipv6_dev_mc_dec(struct inet6_dev *idev, const struct in6_addr *addr)
{
    ASSERT_RTNL();
    write_lock_bh(&idev->lock);
    for (struct ifmcaddr6 **map = &idev->mc_list, *ma; (ma = *map) != nullptr; map = &ma->next) {
        if (!ipv6_addr_equal(&ma->mca_addr, addr))
            continue;
        if (--ma->mca_users == 0) {
            *map = ma->next;
            write_unlock_bh(&idev->lock);
            igmp6_group_dropped(ma);
            ma_put(ma);
            return 0;
        }
        write_unlock_bh(&idev->lock);
        return 0;
    }
    write_unlock_bh(&idev->lock);
    return -ENOENT;
}

int ipv6_dev_mc_dec(struct net_device *dev, const struct in6_addr *addr)
{
    struct inet6_dev *idev = in6_dev_get(dev);
    if (!idev)
        return -ENODEV;
    const int err = __ipv6_dev_mc_dec(idev, addr);
    in6_dev_put(idev);
    return err;
}

bool ipv6_chk_mcast_addr(struct net_device *dev, const struct in6_addr *group, const struct in6_addr *src_addr)
{
    bool rv = false;
    rcu_read_lock();
    struct inet6_dev *idev = __in6_dev_get(dev);
    if (idev) {
        read_lock_bh(&idev->lock);
        struct ifmcaddr6 *mc = find_group(idev, group);
        if (mc) {
            if (src_addr && !ipv6_addr_any(src_addr)) {
                spin_lock_bh(&mc->mca_lock);
                struct ip6_sf_list *psf;
                for (psf = mc->mca_sources; psf; psf = psf->sf_next)
                    if (ipv6_addr_equal(&psf->sf_addr, src_addr))
                        break;
                if (psf)
                    rv = psf->sf_count[MLD_INCLUDE] ||
                         psf->sf_count[MLD_EXCLUDE] != mc->mca_sfcount[MLD_EXCLUDE];
                else
                    rv = mc->mca_sfcount[MLD_EXCLUDE] != 0;
                spin_unlock_bh(&mc->mca_lock);
            } else {
                rv = true;
            }
        }
        read_unlock_bh(&idev->lock);
    }
    rcu_read_unlock();
    return rv;
}

// ---- queries and reports from the link

int igmp6_event_query(struct sk_buff *skb)
{
    if (!pskb_may_pull(skb, sizeof(struct in6_addr)))
        return -EINVAL;
    // The message from its ICMPv6 header to the payload's end.
    const int len = (int)ntohs(ipv6_hdr(skb)->payload_len) + (int)sizeof(struct ipv6hdr) -
                    (int)skb_network_header_len(skb);

    // RFC 3810 6.2: a query comes from a link-local source with hop limit
    // 1 and an MLD router alert.
    if (!(ipv6_addr_type(&ipv6_hdr(skb)->saddr) & IN6T_LINKLOCAL) || ipv6_hdr(skb)->hop_limit != 1 ||
        !(IP6CB(skb)->flags & IP6SKB_ROUTERALERT) || IP6CB(skb)->ra != htons(0))
        return -EINVAL;

    struct inet6_dev *idev = __in6_dev_get(skb->dev);
    if (!idev)
        return 0;

    auto *mld = reinterpret_cast<struct mld_msg *>(icmp6_hdr(skb));
    const struct in6_addr group = mld->mld_mca;
    const int group_type = (int)ipv6_addr_type(&group);
    if (group_type != IN6T_ANY && !(group_type & IN6T_MULTICAST))
        return -EINVAL;

    unsigned long max_delay;
    bool mark = false;
    int nsrcs = 0;
    if (len == (int)sizeof(struct mld_msg)) {
        const int all = dev_net(idev->dev)->ipv6.devconf_all->force_mld_version;
        if ((all ? all : idev->cnf.force_mld_version) == 2)
            return -EINVAL;
        max_delay = msecs_to_jiffies(ntohs(mld->mld_maxdelay));
        if (!max_delay)
            max_delay = 1;
        // A version 1 querier is on the link: speak version 1 until it
        // has been silent for a whole robustness period.
        idev->mc_v1_seen = jiffies + (unsigned long)idev->mc_qrv * idev->mc_qi + idev->mc_qri;
        mld_gq_stop_timer(idev);
        mld_ifc_stop_timer(idev);
        mld_clear_delrec(idev);
    } else if (len >= (int)sizeof(struct mld2_query)) {
        if (!pskb_may_pull(skb, sizeof(struct mld2_query) - sizeof(struct icmp6hdr)))
            return -EINVAL;
        if (mld_in_v1_mode(idev))
            return -EINVAL;
        auto *mlh2 = reinterpret_cast<struct mld2_query *>(skb_transport_header(skb));
        const unsigned long mrc = msecs_to_jiffies((unsigned int)mld_mrc_msecs(ntohs(mlh2->mld2q_mrc)));
        max_delay = mrc ? mrc : 1;
        if (mlh2->mld2q_qrv)
            idev->mc_qrv = mlh2->mld2q_qrv;
        if (idev->mc_qrv < MLD_QRV_DEFAULT) {
            if (printk_ratelimit())
                pr_warn("IPv6: MLD: clamping QRV from %u to %u!\n", idev->mc_qrv, MLD_QRV_DEFAULT);
            idev->mc_qrv = MLD_QRV_DEFAULT;
        }
        idev->mc_qi = mld_qqic_secs(mlh2->mld2q_qqic) * HZ;
        idev->mc_qri = mrc;
        idev->mc_maxdelay = max_delay;
        nsrcs = ntohs(mlh2->mld2q_nsrcs);
        if (group_type == IN6T_ANY) {
            if (nsrcs)
                return -EINVAL; // a general query names no source
            mld_gq_start_timer(idev);
            return 0;
        }
        if (nsrcs) {
            if (!pskb_may_pull(skb, sizeof(struct mld2_query) - sizeof(struct icmp6hdr) +
                                        (unsigned int)nsrcs * sizeof(struct in6_addr)))
                return -EINVAL;
            mark = true;
        }
    } else {
        return -EINVAL;
    }

    auto *mlh2 = reinterpret_cast<struct mld2_query *>(skb_transport_header(skb));
    read_lock_bh(&idev->lock);
    if (group_type == IN6T_ANY) {
        for (struct ifmcaddr6 *ma = idev->mc_list; ma; ma = ma->next) {
            spin_lock_bh(&ma->mca_lock);
            igmp6_group_queried(ma, max_delay);
            spin_unlock_bh(&ma->mca_lock);
        }
    } else {
        struct ifmcaddr6 *ma = find_group(idev, &group);
        if (ma) {
            spin_lock_bh(&ma->mca_lock);
            if (ma->mca_flags & MCA_TIMER_RUNNING) {
                // A pending source query widens to a group query.
                if (!mark)
                    ma->mca_flags &= ~MCA_GSQUERY;
            } else if (mark) {
                ma->mca_flags |= MCA_GSQUERY;
            } else {
                ma->mca_flags &= ~MCA_GSQUERY;
            }
            if (!(ma->mca_flags & MCA_GSQUERY) || mld_marksources(ma, nsrcs, mlh2->mld2q_srcs))
                igmp6_group_queried(ma, max_delay);
            spin_unlock_bh(&ma->mca_lock);
        }
    }
    read_unlock_bh(&idev->lock);
    return 0;
}

int igmp6_event_report(struct sk_buff *skb)
{
    // Our own, looped back, or not sent to a group at the link layer.
    if (skb->pkt_type == PACKET_LOOPBACK)
        return 0;
    if (skb->pkt_type != PACKET_MULTICAST && skb->pkt_type != PACKET_BROADCAST)
        return 0;
    if (!pskb_may_pull(skb, sizeof(struct mld_msg) - sizeof(struct icmp6hdr)))
        return -EINVAL;
    auto *mld = reinterpret_cast<struct mld_msg *>(icmp6_hdr(skb));
    const int addr_type = (int)ipv6_addr_type(&ipv6_hdr(skb)->saddr);
    if (addr_type != IN6T_ANY && !(addr_type & IN6T_LINKLOCAL))
        return -EINVAL;
    struct inet6_dev *idev = __in6_dev_get(skb->dev);
    if (!idev)
        return -ENODEV;
    // Another listener answered: no report and no Done from us.
    read_lock_bh(&idev->lock);
    struct ifmcaddr6 *ma = find_group(idev, &mld->mld_mca);
    if (ma) {
        spin_lock(&ma->mca_lock);
        igmp6_group_stop_timer(ma);
        ma->mca_flags &= ~(MCA_LAST_REPORTER | MCA_TIMER_RUNNING);
        spin_unlock(&ma->mca_lock);
    }
    read_unlock_bh(&idev->lock);
    return 0;
}

// ---- interface life

void ipv6_mc_init_dev(struct inet6_dev *idev)
{
    write_lock_bh(&idev->lock);
    spin_lock_init(&idev->mc_lock);
    idev->mc_gq_running = 0;
    setup_timer(&idev->mc_gq_timer, mld_gq_timer_expire, (unsigned long)idev);
    idev->mc_tomb = nullptr;
    idev->mc_ifc_count = 0;
    setup_timer(&idev->mc_ifc_timer, mld_ifc_timer_expire, (unsigned long)idev);
    setup_timer(&idev->mc_dad_timer, mld_dad_timer_expire, (unsigned long)idev);
    idev->mc_qrv = MLD_QRV_DEFAULT;
    idev->mc_qi = MLD_QI_DEFAULT;
    idev->mc_qri = MLD_QRI_DEFAULT;
    idev->mc_v1_seen = 0;
    idev->mc_maxdelay = mld_unsolicited_interval(idev);
    write_unlock_bh(&idev->lock);
}

// The lifecycle hooks walk `mc_list` under the RTNL alone: only RTNL
// holders change it, and the reports sent on the way take the
// interface lock themselves.
void ipv6_mc_up(struct inet6_dev *idev)
{
    ASSERT_RTNL();
    for (struct ifmcaddr6 *i = idev->mc_list; i; i = i->next)
        igmp6_group_added(i);
}

void ipv6_mc_remap(struct inet6_dev *idev) { ipv6_mc_up(idev); }

void ipv6_mc_unmap(struct inet6_dev *idev)
{
    ASSERT_RTNL();
    for (struct ifmcaddr6 *i = idev->mc_list; i; i = i->next)
        igmp6_group_dropped(i);
}

void ipv6_mc_down(struct inet6_dev *idev)
{
    ASSERT_RTNL();
    read_lock_bh(&idev->lock);
    mld_ifc_stop_timer(idev);
    mld_gq_stop_timer(idev);
    mld_dad_stop_timer(idev);
    read_unlock_bh(&idev->lock);
    for (struct ifmcaddr6 *i = idev->mc_list; i; i = i->next)
        igmp6_group_dropped(i);
    mld_clear_delrec(idev);
}

void ipv6_mc_destroy_dev(struct inet6_dev *idev)
{
    ipv6_mc_down(idev);
    __ipv6_dev_mc_dec(idev, &ll_all_nodes);
    if (idev->cnf.forwarding)
        __ipv6_dev_mc_dec(idev, &ll_all_routers);

    write_lock_bh(&idev->lock);
    struct ifmcaddr6 *i;
    while ((i = idev->mc_list) != nullptr) {
        idev->mc_list = i->next;
        write_unlock_bh(&idev->lock);
        igmp6_group_dropped(i);
        ma_put(i);
        write_lock_bh(&idev->lock);
    }
    write_unlock_bh(&idev->lock);
}

void ipv6_mc_dad_complete(struct inet6_dev *idev)
{
    idev->mc_dad_count = idev->mc_qrv;
    if (idev->mc_dad_count) {
        mld_send_initial_cr(idev);
        idev->mc_dad_count--;
        if (idev->mc_dad_count)
            mld_dad_start_timer(idev, idev->mc_maxdelay);
    }
}

} // extern "C"

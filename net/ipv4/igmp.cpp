// IPv4 multicast membership and the IGMP host protocol.
//
// Two levels of state: each socket's memberships (ip_mc_socklist) with
// their source lists, and each device's groups (ip_mc_list) that merge all
// sockets' filters into per-source include/exclude counts.  Every change
// of the merged state is reported to routers in the version of the
// protocol the link speaks (1, 2 or 3), after random delays, with
// tombstones keeping left groups and sources until their leave has been
// reported often enough.
//
// Socket-side and device-side changes run under the RTNL; the receive
// path reads lists under RCU.  A group's sources, counts and report state
// are guarded by its `lock`; the tombstones by the device's
// `mc_tomb_lock`.  Every armed timer holds a reference: a group timer one
// on its group, a device timer one on its in_device.
#include <tovix/igmp.h>

#include <tovix/arp.h>
#include <tovix/checksum.h>
#include <tovix/fs.h>
#include <tovix/mroute.h>
#include <tovix/time.h>
#include <tovix/errno.h>
#include <tovix/inetdevice.h>
#include <tovix/inet_sock.h>
#include <tovix/ip.h>
#include <tovix/jiffies.h>
#include <tovix/netdevice.h>
#include <tovix/net_namespace.h>
#include <tovix/notifier.h>
#include <tovix/proc_fs.h>
#include <tovix/random.h>
#include <tovix/route.h>
#include <tovix/rtnetlink.h>
#include <tovix/seq_file.h>
#include <tovix/seq_file_net.h>
#include <tovix/skbuff.h>
#include <tovix/slab.h>
#include <tovix/sock.h>
#include <tovix/spinlock.h>
#include <tovix/uaccess.h>
#include <uapi/tovix/in.h>

// Operation tables name only the operations they have.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

int sysctl_igmp_max_memberships = 20;
int sysctl_igmp_max_msf = 10;

namespace {

constexpr unsigned long IGMP_V1_ROUTER_PRESENT_TIMEOUT = 400 * HZ;
constexpr unsigned long IGMP_V2_ROUTER_PRESENT_TIMEOUT = 400 * HZ;
constexpr unsigned long IGMP_QUERY_RESPONSE_INTERVAL = 10 * HZ;
constexpr unsigned long IGMP_QUERY_ROBUSTNESS_VARIABLE = 2;
constexpr int IGMP_INITIAL_REPORT_DELAY = 1;
constexpr int IGMP_V1_SIZE = 32; // header room of a version 1/2 report

inline __sum16 ip_compute_csum(const void *buff, int len) { return csum_fold(csum_partial(buff, len, 0)); }

// The maximum response code of a version 3 query, in tenths of a second:
// below 128 the value itself, else a floating-point form.
inline unsigned long igmpv3_mrc(const struct igmpv3_query *q)
{
    unsigned int c = q->code;
    if (c < 0x80)
        return c;
    return (unsigned long)(((c & 0x0f) | 0x10) << (((c >> 4) & 0x07) + 3));
}

inline bool is_multicast(__be32 addr) { return (ntohl(addr) & 0xF0000000U) == 0xE0000000U; }
inline bool is_all_hosts(__be32 addr) { return addr == htonl(IGMP_ALL_HOSTS); }

// ---- version in force and the device's protocol parameters

int force_version(struct in_device *in_dev)
{
    int all = IPV4_DEVCONF_ALL(dev_net(in_dev->dev), FORCE_IGMP_VERSION);
    return all ? all : IN_DEV_CONF_GET(in_dev, FORCE_IGMP_VERSION);
}

bool igmp_v1_seen(struct in_device *in_dev)
{
    return force_version(in_dev) == 1 ||
           (in_dev->mr_v1_seen && time_before(jiffies, in_dev->mr_v1_seen));
}

bool igmp_v2_seen(struct in_device *in_dev)
{
    return force_version(in_dev) == 2 ||
           (in_dev->mr_v2_seen && time_before(jiffies, in_dev->mr_v2_seen));
}

int igmp_qrv(const struct in_device *in_dev)
{
    return in_dev->mr_qrv ? in_dev->mr_qrv : (int)IGMP_QUERY_ROBUSTNESS_VARIABLE;
}

unsigned long unsolicited_report_interval(struct in_device *in_dev)
{
    int ms = (igmp_v1_seen(in_dev) || igmp_v2_seen(in_dev))
                 ? IN_DEV_CONF_GET(in_dev, IGMPV2_UNSOLICITED_REPORT_INTERVAL)
                 : IN_DEV_CONF_GET(in_dev, IGMPV3_UNSOLICITED_REPORT_INTERVAL);
    unsigned long j = msecs_to_jiffies((unsigned int)ms);
    return j ? j : 1;
}

// A uniform delay in [2, max + 2) ticks: never sooner than two ticks.
unsigned long random_delay(unsigned long max)
{
    return (max ? prandom_u32() % max : 0) + 2;
}

// ---- group references and timers

void ip_ma_free_rcu(struct callback_head *head)
{
    struct ip_mc_list *im = container_of(head, struct ip_mc_list, rcu);
    in_dev_put(im->interface);
    kfree(im);
}

inline void ip_ma_hold(struct ip_mc_list *im) { atomic_inc(&im->refcnt); }

void ip_ma_put(struct ip_mc_list *im)
{
    if (atomic_dec_and_test(&im->refcnt))
        call_rcu(&im->rcu, ip_ma_free_rcu);
}

// Group lock held.
void igmp_stop_timer(struct ip_mc_list *im)
{
    if (del_timer(&im->timer))
        atomic_dec(&im->refcnt); // the group stays listed: never the last
    im->tm_running = 0;
    im->reporter = 0;
    im->unsolicit_count = 0;
}

// Group lock held.
void igmp_start_timer(struct ip_mc_list *im, unsigned long max_delay)
{
    im->tm_running = 1;
    if (!mod_timer(&im->timer, jiffies + random_delay(max_delay)))
        ip_ma_hold(im);
}

void igmp_gq_start_timer(struct in_device *in_dev)
{
    in_dev->mr_gq_running = 1;
    if (!mod_timer(&in_dev->mr_gq_timer, jiffies + random_delay(in_dev->mr_maxdelay)))
        in_dev_hold(in_dev);
}

void igmp_ifc_start_timer(struct in_device *in_dev, unsigned long delay)
{
    if (!mod_timer(&in_dev->mr_ifc_timer, jiffies + random_delay(delay)))
        in_dev_hold(in_dev);
}

// Group lock held.  A running timer that fires within max_delay stays.
void igmp_mod_timer(struct ip_mc_list *im, unsigned long max_delay)
{
    im->unsolicit_count = 0;
    if (del_timer(&im->timer)) {
        if ((long)(im->timer.expires - jiffies) < (long)max_delay) {
            add_timer(&im->timer);
            im->tm_running = 1;
            return;
        }
        atomic_dec(&im->refcnt);
    }
    igmp_start_timer(im, max_delay);
}

// ---- source-set arithmetic (group lock held)

// Whether a source is in the group's source set: with exclude filters,
// excluded by every one and named by no include filter; without, named
// by at least one include filter.
bool sf_in_set(const struct ip_mc_list *pmc, const struct ip_sf_list *psf)
{
    if (pmc->sfcount[MCAST_EXCLUDE])
        return psf->sf_count[MCAST_EXCLUDE] == pmc->sfcount[MCAST_EXCLUDE] &&
               !psf->sf_count[MCAST_INCLUDE];
    return psf->sf_count[MCAST_INCLUDE] != 0;
}

void sf_markstate(struct ip_mc_list *pmc)
{
    for (struct ip_sf_list *psf = pmc->sources; psf; psf = psf->sf_next)
        psf->sf_oldin = sf_in_set(pmc, psf);
}

int sf_setstate(struct ip_mc_list *pmc)
{
    int qrv = igmp_qrv(pmc->interface);
    int changes = 0;
    for (struct ip_sf_list *psf = pmc->sources; psf; psf = psf->sf_next) {
        bool now = sf_in_set(pmc, psf);
        if (now == (bool)psf->sf_oldin)
            continue;
        struct ip_sf_list *prev = nullptr, *dpsf;
        for (dpsf = pmc->tomb; dpsf; prev = dpsf, dpsf = dpsf->sf_next)
            if (dpsf->sf_inaddr == psf->sf_inaddr)
                break;
        if (now) {
            if (dpsf) {
                if (prev)
                    prev->sf_next = dpsf->sf_next;
                else
                    pmc->tomb = dpsf->sf_next;
                kfree(dpsf);
            }
            psf->sf_crcount = (unsigned char)qrv;
            ++changes;
        } else {
            psf->sf_crcount = 0;
            if (!dpsf) {
                dpsf = (struct ip_sf_list *)kmalloc(sizeof(*dpsf), GFP_ATOMIC_CTX);
                if (!dpsf)
                    continue;
                *dpsf = *psf;
                dpsf->sf_next = pmc->tomb;
                pmc->tomb = dpsf;
            }
            dpsf->sf_crcount = (unsigned char)qrv;
            ++changes;
        }
    }
    return changes;
}

void ip_sf_list_clear_all(struct ip_sf_list *psf)
{
    while (psf) {
        struct ip_sf_list *next = psf->sf_next;
        kfree(psf);
        psf = next;
    }
}

// ---- group lookup

u32 ip_mc_hash(__be32 addr) { return ((u32)addr * 0x9E370001U) >> (32 - MC_HASH_SZ_LOG); }

struct ip_mc_list *ip_mc_find_rtnl(struct in_device *in_dev, __be32 addr)
{
    for (struct ip_mc_list *im = in_dev->mc_list; im; im = im->next)
        if (im->multiaddr == addr)
            return im;
    return nullptr;
}

struct ip_mc_list *ip_mc_find_rcu(struct in_device *in_dev, __be32 addr)
{
    struct ip_mc_list **hash = rcu_dereference(in_dev->mc_hash);
    struct ip_mc_list *im;
    if (hash) {
        for (im = rcu_dereference(hash[ip_mc_hash(addr)]); im; im = rcu_dereference(im->next_hash))
            if (im->multiaddr == addr)
                return im;
        return nullptr;
    }
    for (im = rcu_dereference(in_dev->mc_list); im; im = rcu_dereference(im->next_rcu))
        if (im->multiaddr == addr)
            return im;
    return nullptr;
}

void ip_mc_hash_add(struct in_device *in_dev, struct ip_mc_list *im)
{
    struct ip_mc_list **hash = in_dev->mc_hash;
    if (hash) {
        u32 h = ip_mc_hash(im->multiaddr);
        im->next_hash = hash[h];
        rcu_assign_pointer(hash[h], im);
        return;
    }
    if (in_dev->mc_count < IP_MC_HASH_MIN)
        return;
    hash = (struct ip_mc_list **)kzalloc(sizeof(*hash) << MC_HASH_SZ_LOG, GFP_KERNEL_CTX);
    if (!hash)
        return; // the list still answers every lookup
    for (struct ip_mc_list *aux = in_dev->mc_list; aux; aux = aux->next) {
        u32 h = ip_mc_hash(aux->multiaddr);
        aux->next_hash = hash[h];
        hash[h] = aux;
    }
    rcu_assign_pointer(in_dev->mc_hash, hash);
}

void ip_mc_hash_remove(struct in_device *in_dev, struct ip_mc_list *im)
{
    struct ip_mc_list **hash = in_dev->mc_hash;
    if (!hash)
        return;
    struct ip_mc_list **mc_hash = &hash[ip_mc_hash(im->multiaddr)];
    while (*mc_hash != im)
        mc_hash = &(*mc_hash)->next_hash;
    *mc_hash = im->next_hash;
}

} // namespace

// ---- the protocol's side of group changes, defined further down
namespace {
void igmp_group_added(struct ip_mc_list *im);
void igmp_group_dropped(struct ip_mc_list *im);
void igmp_ifc_event(struct in_device *in_dev);
void igmpv3_add_delrec(struct in_device *in_dev, struct ip_mc_list *im);
void igmpv3_del_delrec(struct in_device *in_dev, __be32 multiaddr);
void igmpv3_clear_delrec(struct in_device *in_dev);
void ip_mc_clear_src(struct ip_mc_list *pmc);
void igmp_timer_expire(unsigned long data);
void igmp_init_dev_timers(struct in_device *in_dev);
int ip_mc_add_src(struct in_device *in_dev, const __be32 *pmca, int sfmode, int sfcount,
                  const __be32 *psfsrc, int delta);
int ip_mc_del_src(struct in_device *in_dev, const __be32 *pmca, int sfmode, int sfcount,
                  const __be32 *psfsrc, int delta);

// The link-layer address a group maps to, for the device's filter.
bool igmp_mc_map(__be32 addr, struct net_device *dev, unsigned char *buf)
{
    return arp_mc_map(addr, buf, dev, 0) == 0;
}

void igmp_load_filter(struct ip_mc_list *im, bool load)
{
    struct net_device *dev = im->interface->dev;
    unsigned char buf[MAX_ADDR_LEN_NEIGH];
    if (!igmp_mc_map(im->multiaddr, dev, buf))
        return;
    if (load)
        dev_mc_add(dev, buf);
    else
        dev_mc_del(dev, buf);
}
} // namespace

// ---- device groups

extern "C" void ip_mc_inc_group(struct in_device *in_dev, __be32 addr)
{
    ASSERT_RTNL();
    struct ip_mc_list *im = ip_mc_find_rtnl(in_dev, addr);
    if (im) {
        im->users++;
        ip_mc_add_src(in_dev, &addr, MCAST_EXCLUDE, 0, nullptr, 0);
        return;
    }
    im = (struct ip_mc_list *)kzalloc(sizeof(*im), GFP_KERNEL_CTX);
    if (!im)
        return;
    im->users = 1;
    im->interface = in_dev;
    in_dev_hold(in_dev);
    im->multiaddr = addr;
    im->sfmode = MCAST_EXCLUDE;
    im->sfcount[MCAST_EXCLUDE] = 1;
    atomic_set(&im->refcnt, 1);
    spin_lock_init(&im->lock);
    setup_timer(&im->timer, igmp_timer_expire, (unsigned long)im);
    im->unsolicit_count = (char)IGMP_QUERY_ROBUSTNESS_VARIABLE;

    im->next_rcu = in_dev->mc_list;
    in_dev->mc_count++;
    rcu_assign_pointer(in_dev->mc_list, im);
    ip_mc_hash_add(in_dev, im);

    igmpv3_del_delrec(in_dev, im->multiaddr);
    igmp_group_added(im);
    if (!in_dev->dead)
        ip_rt_multicast_event(in_dev);
}

extern "C" void ip_mc_dec_group(struct in_device *in_dev, __be32 addr)
{
    ASSERT_RTNL();
    struct ip_mc_list **ip = &in_dev->mc_list;
    for (struct ip_mc_list *i = *ip; i; ip = &i->next_rcu, i = *ip) {
        if (i->multiaddr != addr)
            continue;
        if (--i->users == 0) {
            ip_mc_hash_remove(in_dev, i);
            *ip = i->next_rcu;
            in_dev->mc_count--;
            igmp_group_dropped(i);
            ip_mc_clear_src(i);
            if (!in_dev->dead)
                ip_rt_multicast_event(in_dev);
            ip_ma_put(i);
            return;
        }
        break;
    }
}

extern "C" int ip_check_mc_rcu(struct in_device *in_dev, __be32 mc_addr, __be32 src_addr, u16 proto)
{
    struct ip_mc_list *im = ip_mc_find_rcu(in_dev, mc_addr);
    if (!im)
        return 0;
    if (proto == IPPROTO_IGMP)
        return 1;
    if (!src_addr)
        return 1;
    int rv = 0;
    spin_lock_bh(&im->lock);
    struct ip_sf_list *psf;
    for (psf = im->sources; psf; psf = psf->sf_next)
        if (psf->sf_inaddr == src_addr)
            break;
    if (psf)
        rv = psf->sf_count[MCAST_INCLUDE] ||
             psf->sf_count[MCAST_EXCLUDE] != im->sfcount[MCAST_EXCLUDE];
    else
        rv = im->sfcount[MCAST_EXCLUDE] != 0;
    spin_unlock_bh(&im->lock);
    return rv;
}

// ---- merging socket filters into device groups

namespace {

// The device's record of `group` in *pmc with its lock taken: 0, -ENODEV
// without a device, -ESRCH when it has not joined the group.
int ip_mc_lock_group(struct in_device *in_dev, __be32 group, struct ip_mc_list **pmc)
{
    if (!in_dev)
        return -ENODEV;
    rcu_read_lock();
    *pmc = ip_mc_find_rcu(in_dev, group);
    if (*pmc)
        spin_lock_bh(&(*pmc)->lock);
    rcu_read_unlock();
    return *pmc ? 0 : -ESRCH;
}

// Group lock held.  The group's record of `src`, or nullptr; *prev is
// the record before it (or the last one), nullptr at the head.
struct ip_sf_list *ip_sf_find(struct ip_mc_list *pmc, __be32 src, struct ip_sf_list **prev)
{
    struct ip_sf_list *psf;
    *prev = nullptr;
    for (psf = pmc->sources; psf; *prev = psf, psf = psf->sf_next)
        if (psf->sf_inaddr == src)
            break;
    return psf;
}

// Group lock held.  0, or -ESRCH when the source is not counted for the mode.
int ip_mc_del1_src(struct ip_mc_list *pmc, int sfmode, __be32 *psfsrc, bool *to_tomb)
{
    struct ip_sf_list *psf_prev;
    struct ip_sf_list *psf = ip_sf_find(pmc, *psfsrc, &psf_prev);
    if (!psf || psf->sf_count[sfmode] == 0)
        return -ESRCH;
    psf->sf_count[sfmode]--;
    if (psf->sf_count[sfmode] == 0)
        ip_rt_multicast_event(pmc->interface);
    if (!psf->sf_count[MCAST_INCLUDE] && !psf->sf_count[MCAST_EXCLUDE]) {
        struct in_device *in_dev = pmc->interface;
        if (psf_prev)
            psf_prev->sf_next = psf->sf_next;
        else
            pmc->sources = psf->sf_next;
        if (psf->sf_oldin && !igmp_v1_seen(in_dev) && !igmp_v2_seen(in_dev)) {
            psf->sf_crcount = (unsigned char)igmp_qrv(in_dev);
            psf->sf_next = pmc->tomb;
            pmc->tomb = psf;
            *to_tomb = true;
        } else {
            kfree(psf);
        }
    }
    return 0;
}

void ip_mc_mode_change(struct ip_mc_list *pmc, int new_mode)
{
    struct in_device *in_dev = pmc->interface;
    pmc->sfmode = (unsigned int)new_mode;
    pmc->crcount = (unsigned char)igmp_qrv(in_dev);
    in_dev->mr_ifc_count = pmc->crcount;
    for (struct ip_sf_list *psf = pmc->sources; psf; psf = psf->sf_next)
        psf->sf_crcount = 0;
}

int ip_mc_del_src(struct in_device *in_dev, const __be32 *pmca, int sfmode, int sfcount,
                  const __be32 *psfsrc, int delta)
{
    struct ip_mc_list *pmc;
    int err = ip_mc_lock_group(in_dev, *pmca, &pmc);
    if (err)
        return err;
    bool changerec = false, report = false;
    sf_markstate(pmc);
    if (!delta) {
        if (!pmc->sfcount[sfmode]) {
            spin_unlock_bh(&pmc->lock);
            return -EINVAL;
        }
        pmc->sfcount[sfmode]--;
    }
    for (int i = 0; i < sfcount; i++) {
        __be32 src = psfsrc[i];
        int rv = ip_mc_del1_src(pmc, sfmode, &src, &changerec);
        if (rv && !err)
            err = rv;
    }
    if (pmc->sfmode == MCAST_EXCLUDE && pmc->sfcount[MCAST_EXCLUDE] == 0 &&
        pmc->sfcount[MCAST_INCLUDE]) {
        ip_mc_mode_change(pmc, MCAST_INCLUDE);
        report = true;
    } else if (sf_setstate(pmc) || changerec) {
        report = true;
    }
    spin_unlock_bh(&pmc->lock);
    if (report)
        igmp_ifc_event(in_dev);
    return err;
}

// Group lock held.  Adds one use of a source for the mode.
int ip_mc_add1_src(struct ip_mc_list *pmc, int sfmode, __be32 src)
{
    struct ip_sf_list *psf_prev;
    struct ip_sf_list *psf = ip_sf_find(pmc, src, &psf_prev);
    if (!psf) {
        psf = (struct ip_sf_list *)kzalloc(sizeof(*psf), GFP_ATOMIC_CTX);
        if (!psf)
            return -ENOBUFS;
        psf->sf_inaddr = src;
        if (psf_prev)
            psf_prev->sf_next = psf;
        else
            pmc->sources = psf;
    }
    psf->sf_count[sfmode]++;
    if (psf->sf_count[sfmode] == 1)
        ip_rt_multicast_event(pmc->interface);
    return 0;
}

int ip_mc_add_src(struct in_device *in_dev, const __be32 *pmca, int sfmode, int sfcount,
                  const __be32 *psfsrc, int delta)
{
    struct ip_mc_list *pmc;
    int err = ip_mc_lock_group(in_dev, *pmca, &pmc);
    if (err)
        return err;

    sf_markstate(pmc);
    int isexclude = pmc->sfmode == MCAST_EXCLUDE;
    if (!delta)
        pmc->sfcount[sfmode]++;
    int i;
    for (i = 0; i < sfcount; i++) {
        err = ip_mc_add1_src(pmc, sfmode, psfsrc[i]);
        if (err)
            break;
    }
    if (err) {
        if (!delta)
            pmc->sfcount[sfmode]--;
        bool dummy = false;
        for (int j = 0; j < i; j++) {
            __be32 src = psfsrc[j];
            ip_mc_del1_src(pmc, sfmode, &src, &dummy);
        }
        spin_unlock_bh(&pmc->lock);
        return err;
    }
    bool report = false;
    if (isexclude != (pmc->sfcount[MCAST_EXCLUDE] != 0)) {
        int mode;
        if (pmc->sfcount[MCAST_EXCLUDE])
            mode = MCAST_EXCLUDE;
        else if (pmc->sfcount[MCAST_INCLUDE])
            mode = MCAST_INCLUDE;
        else
            mode = (int)pmc->sfmode;
        ip_mc_mode_change(pmc, mode);
        report = true;
    } else if (sf_setstate(pmc)) {
        report = true;
    }
    spin_unlock_bh(&pmc->lock);
    if (report)
        igmp_ifc_event(in_dev);
    return 0;
}

// Drops every source record of a group leaving the device.
void ip_mc_clear_src(struct ip_mc_list *pmc)
{
    spin_lock_bh(&pmc->lock);
    struct ip_sf_list *tomb = pmc->tomb, *sources = pmc->sources;
    pmc->tomb = nullptr;
    pmc->sources = nullptr;
    pmc->sfmode = MCAST_EXCLUDE;
    pmc->sfcount[MCAST_INCLUDE] = 0;
    pmc->sfcount[MCAST_EXCLUDE] = 1;
    spin_unlock_bh(&pmc->lock);
    ip_sf_list_clear_all(tomb);
    ip_sf_list_clear_all(sources);
}

} // namespace

// ---- device life cycle

extern "C" void ip_mc_init_dev(struct in_device *in_dev)
{
    ASSERT_RTNL();
    igmp_init_dev_timers(in_dev);
    in_dev->mr_qrv = (unsigned char)IGMP_QUERY_ROBUSTNESS_VARIABLE;
    spin_lock_init(&in_dev->mc_tomb_lock);
}

extern "C" void ip_mc_up(struct in_device *in_dev)
{
    ASSERT_RTNL();
    ip_mc_inc_group(in_dev, htonl(IGMP_ALL_HOSTS));
    ip_mc_remap(in_dev);
}

extern "C" void ip_mc_down(struct in_device *in_dev)
{
    ASSERT_RTNL();
    ip_mc_unmap(in_dev);
    in_dev->mr_ifc_count = 0;
    if (del_timer(&in_dev->mr_ifc_timer))
        in_dev_put(in_dev);
    in_dev->mr_gq_running = 0;
    if (del_timer(&in_dev->mr_gq_timer))
        in_dev_put(in_dev);
    igmpv3_clear_delrec(in_dev);
    ip_mc_dec_group(in_dev, htonl(IGMP_ALL_HOSTS));
}

extern "C" void ip_mc_destroy_dev(struct in_device *in_dev)
{
    ASSERT_RTNL();
    ip_mc_down(in_dev);
    struct ip_mc_list *i;
    while ((i = in_dev->mc_list) != nullptr) {
        in_dev->mc_list = i->next_rcu;
        in_dev->mc_count--;
        ip_mc_clear_src(i);
        ip_ma_put(i);
    }
    // the hash lives as long as the device; readers may still walk it
    struct ip_mc_list **hash = in_dev->mc_hash;
    if (hash) {
        RCU_INIT_POINTER(in_dev->mc_hash, nullptr);
        synchronize_rcu();
        kfree(hash);
    }
}

extern "C" void ip_mc_unmap(struct in_device *in_dev)
{
    ASSERT_RTNL();
    for (struct ip_mc_list *pmc = in_dev->mc_list; pmc; pmc = pmc->next)
        igmp_group_dropped(pmc);
}

extern "C" void ip_mc_remap(struct in_device *in_dev)
{
    ASSERT_RTNL();
    for (struct ip_mc_list *pmc = in_dev->mc_list; pmc; pmc = pmc->next)
        igmp_group_added(pmc);
}

// ---- socket memberships

namespace {

struct in_device *ip_mc_find_dev(struct net *net, struct ip_mreqn *imr)
{
    if (imr->imr_ifindex)
        return inetdev_by_index(net, imr->imr_ifindex);
    struct net_device *dev = nullptr;
    if (imr->imr_address.s_addr) {
        dev = __ip_dev_find(net, imr->imr_address.s_addr, false);
        if (!dev)
            return nullptr;
    } else {
        struct flowi4 fl4;
        struct rtable *rt = ip_route_output_ports(net, &fl4, nullptr, imr->imr_multiaddr.s_addr, 0,
                                                  0, 0, 0, 0, 0);
        if (!IS_ERR(rt)) {
            dev = rt->dst.dev;
            ip_rt_put(rt);
        }
    }
    if (!dev)
        return nullptr;
    imr->imr_ifindex = dev->ifindex;
    return __in_dev_get_rtnl(dev);
}

// The device a socket's group request names, with `imr` filled in from it.
struct in_device *ip_mc_request_dev(struct net *net, struct ip_mreqn *imr, __be32 group, __be32 iface,
                                    int ifindex)
{
    imr->imr_multiaddr.s_addr = group;
    imr->imr_address.s_addr = iface;
    imr->imr_ifindex = ifindex;
    return ip_mc_find_dev(net, imr);
}

void ip_sf_socklist_free(struct sock *sk, struct ip_sf_socklist *psl)
{
    atomic_add_return(-(int)IP_SFLSIZE(psl->sl_max), &sk->sk_omem_alloc);
    kfree_rcu(psl, rcu);
}

int ip_mc_leave_src(struct sock *sk, struct ip_mc_socklist *iml, struct in_device *in_dev)
{
    struct ip_sf_socklist *psf = iml->sflist;
    if (!psf) {
        // any-source filter
        return ip_mc_del_src(in_dev, &iml->multi.imr_multiaddr.s_addr, (int)iml->sfmode, 0, nullptr, 0);
    }
    int err = ip_mc_del_src(in_dev, &iml->multi.imr_multiaddr.s_addr, (int)iml->sfmode,
                            (int)psf->sl_count, psf->sl_addr, 0);
    RCU_INIT_POINTER(iml->sflist, nullptr);
    ip_sf_socklist_free(sk, psf);
    return err;
}

void ip_mc_socklist_free(struct sock *sk, struct ip_mc_socklist *iml)
{
    atomic_add_return(-(int)sizeof(*iml), &sk->sk_omem_alloc);
    kfree_rcu(iml, rcu);
}

int ip_mc_leave_group_locked(struct sock *sk, struct ip_mreqn *imr)
{
    struct inet_sock *inet = inet_sk(sk);
    struct net *net = sock_net(sk);
    __be32 group = imr->imr_multiaddr.s_addr;
    u32 ifindex;
    struct in_device *in_dev = ip_mc_find_dev(net, imr);
    if (!in_dev)
        return -ENODEV;
    ifindex = (u32)imr->imr_ifindex;
    struct ip_mc_socklist **imlp;
    struct ip_mc_socklist *iml;
    for (imlp = &inet->mc_list; (iml = *imlp) != nullptr; imlp = &iml->next_rcu) {
        if (iml->multi.imr_multiaddr.s_addr != group)
            continue;
        if (ifindex) {
            if ((u32)iml->multi.imr_ifindex != ifindex)
                continue;
        } else if (imr->imr_address.s_addr && imr->imr_address.s_addr != iml->multi.imr_address.s_addr) {
            continue;
        }
        (void)ip_mc_leave_src(sk, iml, in_dev);
        *imlp = iml->next_rcu;
        ip_mc_dec_group(in_dev, group);
        ip_mc_socklist_free(sk, iml);
        return 0;
    }
    return -EADDRNOTAVAIL;
}

struct ip_mc_socklist *ip_mc_find_membership(struct inet_sock *inet, __be32 group, int ifindex)
{
    for (struct ip_mc_socklist *pmc = inet->mc_list; pmc; pmc = pmc->next_rcu)
        if (pmc->multi.imr_multiaddr.s_addr == group && pmc->multi.imr_ifindex == ifindex)
            return pmc;
    return nullptr;
}

} // namespace

extern "C" int ip_mc_join_group(struct sock *sk, struct ip_mreqn *imr)
{
    __be32 addr = imr->imr_multiaddr.s_addr;
    if (!is_multicast(addr))
        return -EINVAL;
    rtnl_lock();
    struct inet_sock *inet = inet_sk(sk);
    struct net *net = sock_net(sk);
    int err = -ENODEV, count = 0;
    struct ip_mc_socklist *iml, *i;
    struct in_device *in_dev = ip_mc_find_dev(net, imr);
    if (!in_dev)
        goto done;
    err = -EADDRINUSE;
    for (i = inet->mc_list; i; i = i->next_rcu) {
        if (i->multi.imr_multiaddr.s_addr == addr && i->multi.imr_ifindex == imr->imr_ifindex)
            goto done;
        count++;
    }
    err = -ENOBUFS;
    if (count >= sysctl_igmp_max_memberships)
        goto done;
    iml = (struct ip_mc_socklist *)sock_kmalloc(sk, sizeof(*iml), GFP_KERNEL_CTX);
    if (!iml)
        goto done;
    memcpy(&iml->multi, imr, sizeof(*imr));
    iml->next_rcu = inet->mc_list;
    iml->sflist = nullptr;
    iml->sfmode = MCAST_EXCLUDE;
    rcu_assign_pointer(inet->mc_list, iml);
    ip_mc_inc_group(in_dev, addr);
    err = 0;
done:
    rtnl_unlock();
    return err;
}

extern "C" int ip_mc_leave_group(struct sock *sk, struct ip_mreqn *imr)
{
    rtnl_lock();
    int err = ip_mc_leave_group_locked(sk, imr);
    rtnl_unlock();
    return err;
}

extern "C" int ip_mc_source(int add, int omode, struct sock *sk, struct ip_mreq_source *mreqs,
                            int ifindex)
{
    __be32 addr = mreqs->imr_multiaddr;
    if (!is_multicast(addr))
        return -EINVAL;
    rtnl_lock();
    struct ip_mreqn imr;
    struct inet_sock *inet = inet_sk(sk);
    struct net *net = sock_net(sk);
    int err = 0, i, j, rv;
    struct ip_sf_socklist *psl;
    struct ip_mc_socklist *pmc;
    struct in_device *in_dev = ip_mc_request_dev(net, &imr, mreqs->imr_multiaddr, mreqs->imr_interface, ifindex);
    if (!in_dev) {
        err = -ENODEV;
        goto done;
    }
    err = -EADDRNOTAVAIL;
    pmc = ip_mc_find_membership(inet, addr, imr.imr_ifindex);
    if (!pmc) {
        err = -EINVAL; // must have a prior join
        goto done;
    }
    if (pmc->sflist) {
        if ((int)pmc->sfmode != omode) {
            err = -EINVAL;
            goto done;
        }
    } else if ((int)pmc->sfmode != omode) {
        // allow mode switches for empty-set filters
        ip_mc_add_src(in_dev, &addr, omode, 0, nullptr, 0);
        ip_mc_del_src(in_dev, &addr, (int)pmc->sfmode, 0, nullptr, 0);
        pmc->sfmode = (unsigned int)omode;
    }
    psl = pmc->sflist;
    if (!add) {
        if (!psl)
            goto done; // err = -EADDRNOTAVAIL
        rv = !0;
        for (i = 0; i < (int)psl->sl_count; i++) {
            rv = psl->sl_addr[i] != mreqs->imr_sourceaddr;
            if (rv == 0)
                break;
        }
        if (rv)
            goto done; // source not found
        // the only source of an include filter: leave the group
        if (psl->sl_count == 1 && omode == MCAST_INCLUDE) {
            err = ip_mc_leave_group_locked(sk, &imr);
            goto done;
        }
        ip_mc_del_src(in_dev, &addr, omode, 1, &mreqs->imr_sourceaddr, 1);
        for (j = i + 1; j < (int)psl->sl_count; j++)
            psl->sl_addr[j - 1] = psl->sl_addr[j];
        psl->sl_count--;
        err = 0;
        goto done;
    }
    // adding a source
    if (psl && (int)psl->sl_count >= sysctl_igmp_max_msf) {
        err = -ENOBUFS;
        goto done;
    }
    if (!psl || psl->sl_count == psl->sl_max) {
        unsigned int count = IP_SFBLOCK;
        if (psl)
            count += psl->sl_max;
        struct ip_sf_socklist *newpsl =
            (struct ip_sf_socklist *)sock_kmalloc(sk, (int)IP_SFLSIZE(count), GFP_KERNEL_CTX);
        if (!newpsl) {
            err = -ENOBUFS;
            goto done;
        }
        newpsl->sl_max = count;
        newpsl->sl_count = 0;
        if (psl) {
            for (i = 0; i < (int)psl->sl_count; i++)
                newpsl->sl_addr[i] = psl->sl_addr[i];
            newpsl->sl_count = psl->sl_count;
            ip_sf_socklist_free(sk, psl);
        }
        rcu_assign_pointer(pmc->sflist, newpsl);
        psl = newpsl;
    }
    rv = 1;
    for (i = 0; i < (int)psl->sl_count; i++) {
        rv = psl->sl_addr[i] != mreqs->imr_sourceaddr;
        if (rv == 0)
            break;
    }
    if (rv == 0) {
        err = -EADDRNOTAVAIL; // already there
        goto done;
    }
    psl->sl_addr[psl->sl_count] = mreqs->imr_sourceaddr;
    // publish the slot before the count that makes it visible
    __atomic_store_n(&psl->sl_count, psl->sl_count + 1, __ATOMIC_RELEASE);
    err = 0;
    ip_mc_add_src(in_dev, &addr, omode, 1, &mreqs->imr_sourceaddr, 1);
done:
    rtnl_unlock();
    return err;
}

extern "C" int ip_mc_msfilter(struct sock *sk, struct ip_msfilter *msf, int ifindex)
{
    __be32 addr = msf->imsf_multiaddr;
    if (!is_multicast(addr))
        return -EINVAL;
    if (msf->imsf_fmode != MCAST_INCLUDE && msf->imsf_fmode != MCAST_EXCLUDE)
        return -EINVAL;
    rtnl_lock();
    struct ip_mreqn imr;
    struct inet_sock *inet = inet_sk(sk);
    struct net *net = sock_net(sk);
    int err = 0;
    struct ip_mc_socklist *pmc;
    struct ip_sf_socklist *newpsl, *psl;
    int leavegroup = 0;
    struct in_device *in_dev = ip_mc_request_dev(net, &imr, msf->imsf_multiaddr, msf->imsf_interface, ifindex);
    if (!in_dev) {
        err = -ENODEV;
        goto done;
    }
    // an empty include filter is a leave
    if (msf->imsf_fmode == MCAST_INCLUDE && msf->imsf_numsrc == 0) {
        leavegroup = 1;
        goto done;
    }
    pmc = ip_mc_find_membership(inet, addr, imr.imr_ifindex);
    if (!pmc) {
        err = -EINVAL;
        goto done;
    }
    if (msf->imsf_numsrc) {
        newpsl = (struct ip_sf_socklist *)sock_kmalloc(sk, (int)IP_SFLSIZE(msf->imsf_numsrc),
                                                       GFP_KERNEL_CTX);
        if (!newpsl) {
            err = -ENOBUFS;
            goto done;
        }
        newpsl->sl_max = newpsl->sl_count = msf->imsf_numsrc;
        memcpy(newpsl->sl_addr, msf->imsf_slist, msf->imsf_numsrc * sizeof(msf->imsf_slist[0]));
        err = ip_mc_add_src(in_dev, &addr, (int)msf->imsf_fmode, (int)newpsl->sl_count,
                            newpsl->sl_addr, 0);
        if (err) {
            sock_kfree_s(sk, newpsl, (int)IP_SFLSIZE(newpsl->sl_max));
            goto done;
        }
    } else {
        newpsl = nullptr;
        (void)ip_mc_add_src(in_dev, &addr, (int)msf->imsf_fmode, 0, nullptr, 0);
    }
    psl = pmc->sflist;
    if (psl) {
        (void)ip_mc_del_src(in_dev, &addr, (int)pmc->sfmode, (int)psl->sl_count, psl->sl_addr, 0);
        ip_sf_socklist_free(sk, psl);
    } else {
        (void)ip_mc_del_src(in_dev, &addr, (int)pmc->sfmode, 0, nullptr, 0);
    }
    rcu_assign_pointer(pmc->sflist, newpsl);
    pmc->sfmode = msf->imsf_fmode;
    err = 0;
done:
    if (leavegroup)
        err = ip_mc_leave_group_locked(sk, &imr);
    rtnl_unlock();
    return err;
}

extern "C" int ip_mc_msfget(struct sock *sk, struct ip_msfilter *msf, struct ip_msfilter *optval,
                            int *optlen)
{
    __be32 addr = msf->imsf_multiaddr;
    if (!is_multicast(addr))
        return -EINVAL;
    rtnl_lock();
    struct ip_mreqn imr;
    struct inet_sock *inet = inet_sk(sk);
    int err, len, count, copycount;
    struct ip_mc_socklist *pmc;
    struct ip_sf_socklist *psl;
    struct in_device *in_dev = ip_mc_request_dev(sock_net(sk), &imr, msf->imsf_multiaddr, msf->imsf_interface, 0);
    if (!in_dev) {
        err = -ENODEV;
        goto done;
    }
    err = -EADDRNOTAVAIL;
    pmc = ip_mc_find_membership(inet, addr, imr.imr_ifindex);
    if (!pmc)
        goto done;
    msf->imsf_fmode = pmc->sfmode;
    psl = pmc->sflist;
    rtnl_unlock();
    count = psl ? (int)psl->sl_count : 0;
    copycount = count < (int)msf->imsf_numsrc ? count : (int)msf->imsf_numsrc;
    len = copycount * (int)sizeof(psl->sl_addr[0]);
    msf->imsf_numsrc = (u32)count;
    if (put_user(IP_MSFILTER_SIZE(copycount), optlen) ||
        copy_to_user(optval, msf, IP_MSFILTER_SIZE(0)))
        return -EFAULT;
    if (len && copy_to_user(&optval->imsf_slist[0], psl->sl_addr, (unsigned long)len))
        return -EFAULT;
    return 0;
done:
    rtnl_unlock();
    return err;
}

extern "C" int ip_mc_gsfget(struct sock *sk, struct group_filter *gsf, struct group_filter *optval,
                            int *optlen)
{
    struct sockaddr_in *psin = (struct sockaddr_in *)&gsf->gf_group;
    if (psin->sin_family != AF_INET)
        return -EINVAL;
    __be32 addr = psin->sin_addr.s_addr;
    if (!is_multicast(addr))
        return -EINVAL;
    rtnl_lock();
    struct inet_sock *inet = inet_sk(sk);
    int err = -EADDRNOTAVAIL, count, copycount;
    struct ip_sf_socklist *psl;
    struct ip_mc_socklist *pmc = ip_mc_find_membership(inet, addr, (int)gsf->gf_interface);
    if (!pmc)
        goto done;
    gsf->gf_fmode = pmc->sfmode;
    psl = pmc->sflist;
    rtnl_unlock();
    count = psl ? (int)psl->sl_count : 0;
    copycount = count < (int)gsf->gf_numsrc ? count : (int)gsf->gf_numsrc;
    gsf->gf_numsrc = (u32)count;
    if (put_user(GROUP_FILTER_SIZE(copycount), optlen) ||
        copy_to_user(optval, gsf, GROUP_FILTER_SIZE(0)))
        return -EFAULT;
    for (int i = 0; i < copycount; i++) {
        struct sockaddr_storage ss;
        memset(&ss, 0, sizeof(ss));
        struct sockaddr_in *sin = (struct sockaddr_in *)&ss;
        sin->sin_family = AF_INET;
        sin->sin_addr.s_addr = psl->sl_addr[i];
        if (copy_to_user(&optval->gf_slist[i], &ss, sizeof(ss)))
            return -EFAULT;
    }
    return 0;
done:
    rtnl_unlock();
    return err;
}

extern "C" int ip_mc_sf_allow(struct sock *sk, __be32 loc_addr, __be32 rmt_addr, int dif)
{
    struct inet_sock *inet = inet_sk(sk);
    if (!is_multicast(loc_addr))
        return 1;
    int ret;
    rcu_read_lock();
    struct ip_mc_socklist *pmc;
    for (pmc = rcu_dereference(inet->mc_list); pmc; pmc = rcu_dereference(pmc->next_rcu))
        if (pmc->multi.imr_multiaddr.s_addr == loc_addr && pmc->multi.imr_ifindex == dif)
            break;
    if (!pmc) {
        ret = inet->mc_all;
        goto unlock;
    }
    {
        struct ip_sf_socklist *psl = rcu_dereference(pmc->sflist);
        ret = (pmc->sfmode == MCAST_EXCLUDE);
        if (!psl)
            goto unlock;
        unsigned int i;
        unsigned int count = __atomic_load_n(&psl->sl_count, __ATOMIC_ACQUIRE);
        for (i = 0; i < count; i++)
            if (psl->sl_addr[i] == rmt_addr)
                break;
        ret = 0;
        if (pmc->sfmode == MCAST_INCLUDE && i >= count)
            goto unlock;
        if (pmc->sfmode == MCAST_EXCLUDE && i < count)
            goto unlock;
        ret = 1;
    }
unlock:
    rcu_read_unlock();
    return ret;
}

extern "C" void ip_mc_drop_socket(struct sock *sk)
{
    struct inet_sock *inet = inet_sk(sk);
    if (!inet->mc_list)
        return;
    rtnl_lock();
    struct ip_mc_socklist *iml;
    while ((iml = inet->mc_list) != nullptr) {
        inet->mc_list = iml->next_rcu;
        struct in_device *in_dev = inetdev_by_index(sock_net(sk), iml->multi.imr_ifindex);
        (void)ip_mc_leave_src(sk, iml, in_dev);
        if (in_dev)
            ip_mc_dec_group(in_dev, iml->multi.imr_multiaddr.s_addr);
        ip_mc_socklist_free(sk, iml);
    }
    rtnl_unlock();
}


// ---- the protocol: building and sending reports

namespace {

constexpr unsigned int IGMP_IP_HLEN = 24; // the header with the router-alert option
constexpr u32 IGMP_TC_PRIO_CONTROL = 7;

inline int ll_reserved_space(const struct net_device *dev)
{
    return ((dev->hard_header_len + dev->needed_headroom) & ~15) + 16;
}

// Writes the report's IPv4 header (router alert, TTL 1, DF, TOS 0xC0);
// local output fills in the total length and the checksum.
void igmp_fill_iph(struct sk_buff *skb, __be32 saddr, __be32 daddr)
{
    skb_reset_network_header(skb);
    unsigned char *h = skb_put(skb, IGMP_IP_HLEN);
    struct iphdr *pip = (struct iphdr *)h;
    pip->version = 4;
    pip->ihl = IGMP_IP_HLEN / 4;
    pip->tos = 0xc0;
    pip->tot_len = 0;
    pip->id = 0;
    pip->frag_off = htons(IP_DF);
    pip->ttl = 1;
    pip->protocol = IPPROTO_IGMP;
    pip->check = 0;
    pip->saddr = saddr;
    pip->daddr = daddr;
    h[20] = IPOPT_RA;
    h[21] = 4;
    h[22] = 0;
    h[23] = 0;
    skb->priority = IGMP_TC_PRIO_CONTROL;
    skb_set_transport_header(skb, (int)IGMP_IP_HLEN);
}

// An output route for a report leaving `dev`; none on failure.
struct rtable *igmp_route(struct net_device *dev, struct flowi4 *fl4, __be32 dst)
{
    struct rtable *rt = ip_route_output_ports(dev_net(dev), fl4, nullptr, dst, 0, 0, 0,
                                              IPPROTO_IGMP, 0, dev->ifindex);
    return IS_ERR(rt) ? nullptr : rt;
}

// A version 3 report under construction: the packet and the size its
// content may reach (the MTU, or less when memory was short).
struct v3pack {
    struct sk_buff *skb = nullptr;
    unsigned int size = 0;
    struct igmpv3_grec *grec = nullptr; // the record being filled
    int avail() const { return skb ? (int)size - (int)skb->len : 0; }
};

bool igmpv3_newpack(struct v3pack *p, struct net_device *dev)
{
    int hlen = ll_reserved_space(dev);
    int tlen = dev->needed_tailroom;
    unsigned int size = dev->mtu;
    struct sk_buff *skb;
    for (;;) {
        skb = alloc_skb(size + (unsigned int)(hlen + tlen), GFP_ATOMIC_CTX);
        if (skb)
            break;
        size >>= 1;
        if (size < 256)
            return false;
    }
    struct flowi4 fl4;
    struct rtable *rt = igmp_route(dev, &fl4, htonl(IGMPV3_ALL_MCR));
    if (!rt) {
        kfree_skb(skb);
        return false;
    }
    skb_dst_set(skb, &rt->dst);
    skb->dev = dev;
    skb_reserve(skb, hlen);
    igmp_fill_iph(skb, fl4.saddr, htonl(IGMPV3_ALL_MCR));
    struct igmpv3_report *pig = (struct igmpv3_report *)skb_put(skb, sizeof(*pig));
    pig->type = IGMPV3_HOST_MEMBERSHIP_REPORT;
    pig->resv1 = 0;
    pig->csum = 0;
    pig->resv2 = 0;
    pig->ngrec = 0;
    p->skb = skb;
    p->size = size;
    p->grec = nullptr;
    return true;
}

void igmpv3_sendpack(struct v3pack *p)
{
    struct sk_buff *skb = p->skb;
    p->skb = nullptr;
    p->grec = nullptr;
    if (!skb)
        return;
    struct igmphdr *pig = (struct igmphdr *)skb_transport_header(skb);
    int igmplen = (int)(skb_tail_pointer(skb) - skb_transport_header(skb));
    pig->csum = ip_compute_csum(pig, igmplen);
    ip_local_out(skb);
}

bool add_grhead(struct v3pack *p, struct ip_mc_list *pmc, int type)
{
    if (!p->skb && !igmpv3_newpack(p, pmc->interface->dev))
        return false;
    struct igmpv3_grec *pgr = (struct igmpv3_grec *)skb_put(p->skb, sizeof(*pgr));
    pgr->grec_type = (u8)type;
    pgr->grec_auxwords = 0;
    pgr->grec_nsrcs = 0;
    pgr->grec_mca = pmc->multiaddr;
    struct igmpv3_report *pih = (struct igmpv3_report *)skb_transport_header(p->skb);
    pih->ngrec = htons((u16)(ntohs(pih->ngrec) + 1));
    p->grec = pgr;
    return true;
}

// Whether a record of `type` lists this source.
bool is_in(struct ip_mc_list *pmc, struct ip_sf_list *psf, int type, int gdeleted, int sdeleted)
{
    switch (type) {
    case IGMPV3_MODE_IS_INCLUDE:
    case IGMPV3_MODE_IS_EXCLUDE:
        if (gdeleted || sdeleted)
            return false;
        if (!(pmc->gsquery && !psf->sf_gsresp)) {
            if (pmc->sfmode == MCAST_INCLUDE)
                return true;
            // exclude mode: an include-named source only in type 1
            if (psf->sf_count[MCAST_INCLUDE])
                return type == IGMPV3_MODE_IS_INCLUDE;
            return pmc->sfcount[MCAST_EXCLUDE] == psf->sf_count[MCAST_EXCLUDE];
        }
        return false;
    case IGMPV3_CHANGE_TO_INCLUDE:
        if (gdeleted || sdeleted)
            return false;
        return psf->sf_count[MCAST_INCLUDE] != 0;
    case IGMPV3_CHANGE_TO_EXCLUDE:
        if (gdeleted || sdeleted)
            return false;
        if (pmc->sfcount[MCAST_EXCLUDE] == 0 || psf->sf_count[MCAST_INCLUDE])
            return false;
        return pmc->sfcount[MCAST_EXCLUDE] == psf->sf_count[MCAST_EXCLUDE];
    case IGMPV3_ALLOW_NEW_SOURCES:
        if (gdeleted || !psf->sf_crcount)
            return false;
        return (pmc->sfmode == MCAST_INCLUDE) ^ (sdeleted != 0);
    case IGMPV3_BLOCK_OLD_SOURCES:
        if (pmc->sfmode == MCAST_INCLUDE)
            return gdeleted || (psf->sf_crcount && sdeleted);
        return psf->sf_crcount && !gdeleted && !sdeleted;
    }
    return false;
}

int sf_count_listed(struct ip_mc_list *pmc, int type, int gdeleted, int sdeleted)
{
    int n = 0;
    for (struct ip_sf_list *psf = sdeleted ? pmc->tomb : pmc->sources; psf; psf = psf->sf_next)
        if (is_in(pmc, psf, type, gdeleted, sdeleted))
            n++;
    return n;
}

void set_nsrcs(struct v3pack *p, int scount)
{
    if (p->grec)
        p->grec->grec_nsrcs = htons((u16)scount);
}

// Appends one group record; group lock (or tomb lock) held.
void add_grec(struct v3pack *p, struct ip_mc_list *pmc, int type, int gdeleted, int sdeleted)
{
    if (is_all_hosts(pmc->multiaddr))
        return;
    struct net_device *dev = pmc->interface->dev;
    if (!(dev->flags & IFF_UP))
        return;
    bool isquery = type == IGMPV3_MODE_IS_INCLUDE || type == IGMPV3_MODE_IS_EXCLUDE;
    bool truncate = type == IGMPV3_MODE_IS_EXCLUDE || type == IGMPV3_CHANGE_TO_EXCLUDE;
    struct ip_sf_list **psf_list = sdeleted ? &pmc->tomb : &pmc->sources;

    if (!*psf_list)
        goto empty_source;

    // a truncatable record that does not fit a partly filled packet
    // starts a new one
    if (truncate && p->skb && p->grec) {
        int need = (int)sizeof(struct igmpv3_grec) +
                   (int)sizeof(__be32) * sf_count_listed(pmc, type, gdeleted, sdeleted);
        if (p->avail() < need)
            igmpv3_sendpack(p);
    }
    {
        bool first = true;
        int scount = 0;
        struct ip_sf_list *psf_prev = nullptr, *psf_next;
        for (struct ip_sf_list *psf = *psf_list; psf; psf = psf_next) {
            psf_next = psf->sf_next;
            if (!is_in(pmc, psf, type, gdeleted, sdeleted)) {
                psf_prev = psf;
                continue;
            }
            if (isquery)
                psf->sf_gsresp = 0;
            int need = (int)sizeof(__be32) + (first ? (int)sizeof(struct igmpv3_grec) : 0);
            if (p->avail() < need) {
                if (truncate && !first)
                    break; // the rest does not fit: dropped
                if (!first)
                    set_nsrcs(p, scount);
                igmpv3_sendpack(p);
                first = true;
                scount = 0;
            }
            if (first) {
                if (!add_grhead(p, pmc, type))
                    return;
                first = false;
            }
            __be32 *psrc = (__be32 *)skb_put(p->skb, sizeof(__be32));
            *psrc = psf->sf_inaddr;
            scount++;
            if ((type == IGMPV3_ALLOW_NEW_SOURCES || type == IGMPV3_BLOCK_OLD_SOURCES) &&
                psf->sf_crcount) {
                psf->sf_crcount--;
                if ((sdeleted || gdeleted) && psf->sf_crcount == 0) {
                    if (psf_prev)
                        psf_prev->sf_next = psf->sf_next;
                    else
                        *psf_list = psf->sf_next;
                    kfree(psf);
                    continue;
                }
            }
            psf_prev = psf;
        }
        if (!first) {
            set_nsrcs(p, scount);
            if (isquery)
                pmc->gsquery = 0;
            return;
        }
    }
empty_source:
    if (type == IGMPV3_ALLOW_NEW_SOURCES || type == IGMPV3_BLOCK_OLD_SOURCES)
        return;
    if (pmc->crcount || isquery) {
        if (p->skb && p->avail() < (int)sizeof(struct igmpv3_grec))
            igmpv3_sendpack(p);
        if (add_grhead(p, pmc, type))
            set_nsrcs(p, 0);
    }
    if (isquery)
        pmc->gsquery = 0;
}

int igmpv3_send_report_locked(struct in_device *in_dev, struct ip_mc_list *pmc)
{
    struct v3pack p;
    if (!pmc) {
        rcu_read_lock();
        for (pmc = rcu_dereference(in_dev->mc_list); pmc; pmc = rcu_dereference(pmc->next_rcu)) {
            if (is_all_hosts(pmc->multiaddr))
                continue;
            spin_lock_bh(&pmc->lock);
            int type = pmc->sfcount[MCAST_EXCLUDE] ? IGMPV3_MODE_IS_EXCLUDE : IGMPV3_MODE_IS_INCLUDE;
            add_grec(&p, pmc, type, 0, 0);
            spin_unlock_bh(&pmc->lock);
        }
        rcu_read_unlock();
    } else {
        spin_lock_bh(&pmc->lock);
        int type = pmc->sfcount[MCAST_EXCLUDE] ? IGMPV3_MODE_IS_EXCLUDE : IGMPV3_MODE_IS_INCLUDE;
        add_grec(&p, pmc, type, 0, 0);
        spin_unlock_bh(&pmc->lock);
    }
    if (!p.skb)
        return 0;
    igmpv3_sendpack(&p);
    return 0;
}

// Removes the entries whose change has been reported often enough.
void igmpv3_clear_zeros(struct ip_sf_list **ppsf)
{
    struct ip_sf_list *psf_prev = nullptr, *psf_next;
    for (struct ip_sf_list *psf = *ppsf; psf; psf = psf_next) {
        psf_next = psf->sf_next;
        if (psf->sf_crcount == 0) {
            if (psf_prev)
                psf_prev->sf_next = psf->sf_next;
            else
                *ppsf = psf->sf_next;
            kfree(psf);
        } else {
            psf_prev = psf;
        }
    }
}

void igmpv3_send_cr(struct in_device *in_dev)
{
    struct v3pack p;
    // tombstones
    spin_lock_bh(&in_dev->mc_tomb_lock);
    struct ip_mc_list *pmc_prev = nullptr, *pmc_next;
    for (struct ip_mc_list *pmc = in_dev->mc_tomb; pmc; pmc = pmc_next) {
        pmc_next = pmc->next;
        if (pmc->sfmode == MCAST_INCLUDE) {
            add_grec(&p, pmc, IGMPV3_BLOCK_OLD_SOURCES, 1, 0);
            add_grec(&p, pmc, IGMPV3_BLOCK_OLD_SOURCES, 1, 1);
        }
        if (pmc->crcount) {
            if (pmc->sfmode == MCAST_EXCLUDE)
                add_grec(&p, pmc, IGMPV3_CHANGE_TO_INCLUDE, 1, 0);
            pmc->crcount--;
            if (pmc->crcount == 0) {
                igmpv3_clear_zeros(&pmc->tomb);
                igmpv3_clear_zeros(&pmc->sources);
            }
        }
        if (pmc->crcount == 0 && !pmc->tomb && !pmc->sources) {
            if (pmc_prev)
                pmc_prev->next = pmc_next;
            else
                in_dev->mc_tomb = pmc_next;
            in_dev_put(pmc->interface);
            kfree(pmc);
        } else {
            pmc_prev = pmc;
        }
    }
    spin_unlock_bh(&in_dev->mc_tomb_lock);

    // live groups
    rcu_read_lock();
    for (struct ip_mc_list *pmc = rcu_dereference(in_dev->mc_list); pmc;
         pmc = rcu_dereference(pmc->next_rcu)) {
        spin_lock_bh(&pmc->lock);
        int type, dtype, stype;
        if (pmc->sfcount[MCAST_EXCLUDE]) {
            type = IGMPV3_BLOCK_OLD_SOURCES;
            dtype = IGMPV3_ALLOW_NEW_SOURCES;
        } else {
            type = IGMPV3_ALLOW_NEW_SOURCES;
            dtype = IGMPV3_BLOCK_OLD_SOURCES;
        }
        add_grec(&p, pmc, type, 0, 0);
        add_grec(&p, pmc, dtype, 0, 1);
        if (pmc->crcount) {
            stype = pmc->sfmode == MCAST_EXCLUDE ? IGMPV3_CHANGE_TO_EXCLUDE
                                                 : IGMPV3_CHANGE_TO_INCLUDE;
            add_grec(&p, pmc, stype, 0, 0);
            pmc->crcount--;
        }
        spin_unlock_bh(&pmc->lock);
    }
    rcu_read_unlock();
    if (p.skb)
        igmpv3_sendpack(&p);
}

// Version 1 or 2 report, a leave, or a version 3 current-state report.
int igmp_send_report(struct in_device *in_dev, struct ip_mc_list *pmc, int type)
{
    if (type == IGMPV3_HOST_MEMBERSHIP_REPORT)
        return igmpv3_send_report_locked(in_dev, pmc);
    struct net_device *dev = in_dev->dev;
    __be32 group = pmc ? pmc->multiaddr : 0;
    __be32 dst = type == IGMP_HOST_LEAVE_MESSAGE ? htonl(IGMP_ALL_ROUTER) : group;
    struct flowi4 fl4;
    struct rtable *rt = igmp_route(dev, &fl4, dst);
    if (!rt)
        return -1;
    int hlen = ll_reserved_space(dev);
    int tlen = dev->needed_tailroom;
    struct sk_buff *skb = alloc_skb((unsigned int)(IGMP_V1_SIZE + hlen + tlen), GFP_ATOMIC_CTX);
    if (!skb) {
        ip_rt_put(rt);
        return -1;
    }
    skb_dst_set(skb, &rt->dst);
    skb->dev = dev;
    skb_reserve(skb, hlen);
    igmp_fill_iph(skb, fl4.saddr, dst);
    struct igmphdr *ih = (struct igmphdr *)skb_put(skb, sizeof(*ih));
    ih->type = (u8)type;
    ih->code = 0;
    ih->csum = 0;
    ih->group = group;
    ih->csum = ip_compute_csum(ih, sizeof(*ih));
    return ip_local_out(skb);
}

int igmp_report_type(struct in_device *in_dev)
{
    if (igmp_v1_seen(in_dev))
        return IGMP_HOST_MEMBERSHIP_REPORT;
    if (igmp_v2_seen(in_dev))
        return IGMPV2_HOST_MEMBERSHIP_REPORT;
    return IGMPV3_HOST_MEMBERSHIP_REPORT;
}

// ---- timers

void igmp_timer_expire(unsigned long data)
{
    struct ip_mc_list *im = (struct ip_mc_list *)data;
    struct in_device *in_dev = im->interface;
    spin_lock(&im->lock);
    im->tm_running = 0;
    if (im->unsolicit_count) {
        im->unsolicit_count--;
        igmp_start_timer(im, unsolicited_report_interval(in_dev));
    }
    im->reporter = 1;
    spin_unlock(&im->lock);
    igmp_send_report(in_dev, im, igmp_report_type(in_dev));
    ip_ma_put(im);
}

void igmp_gq_timer_expire(unsigned long data)
{
    struct in_device *in_dev = (struct in_device *)data;
    in_dev->mr_gq_running = 0;
    igmpv3_send_report_locked(in_dev, nullptr);
    in_dev_put(in_dev);
}

void igmp_ifc_timer_expire(unsigned long data)
{
    struct in_device *in_dev = (struct in_device *)data;
    igmpv3_send_cr(in_dev);
    if (in_dev->mr_ifc_count) {
        in_dev->mr_ifc_count--;
        igmp_ifc_start_timer(in_dev, unsolicited_report_interval(in_dev));
    }
    in_dev_put(in_dev);
}

void igmp_init_dev_timers(struct in_device *in_dev)
{
    setup_timer(&in_dev->mr_gq_timer, igmp_gq_timer_expire, (unsigned long)in_dev);
    setup_timer(&in_dev->mr_ifc_timer, igmp_ifc_timer_expire, (unsigned long)in_dev);
}

void igmp_ifc_event(struct in_device *in_dev)
{
    if (igmp_v1_seen(in_dev) || igmp_v2_seen(in_dev))
        return;
    in_dev->mr_ifc_count = (unsigned char)igmp_qrv(in_dev);
    igmp_ifc_start_timer(in_dev, 1);
}

// ---- tombstones

void igmpv3_add_delrec(struct in_device *in_dev, struct ip_mc_list *im)
{
    struct ip_mc_list *pmc = (struct ip_mc_list *)kzalloc(sizeof(*pmc), GFP_KERNEL_CTX);
    if (!pmc)
        return;
    spin_lock_init(&pmc->lock);
    spin_lock_bh(&im->lock);
    pmc->interface = im->interface;
    in_dev_hold(in_dev);
    pmc->multiaddr = im->multiaddr;
    pmc->crcount = (unsigned char)igmp_qrv(in_dev);
    pmc->sfmode = im->sfmode;
    if (pmc->sfmode == MCAST_INCLUDE) {
        pmc->tomb = im->tomb;
        pmc->sources = im->sources;
        im->tomb = im->sources = nullptr;
        for (struct ip_sf_list *psf = pmc->sources; psf; psf = psf->sf_next)
            psf->sf_crcount = pmc->crcount;
    }
    spin_unlock_bh(&im->lock);
    spin_lock_bh(&in_dev->mc_tomb_lock);
    pmc->next = in_dev->mc_tomb;
    in_dev->mc_tomb = pmc;
    spin_unlock_bh(&in_dev->mc_tomb_lock);
}

void igmpv3_del_delrec(struct in_device *in_dev, __be32 multiaddr)
{
    spin_lock_bh(&in_dev->mc_tomb_lock);
    struct ip_mc_list *pmc, *pmc_prev = nullptr;
    for (pmc = in_dev->mc_tomb; pmc; pmc_prev = pmc, pmc = pmc->next)
        if (pmc->multiaddr == multiaddr)
            break;
    if (pmc) {
        if (pmc_prev)
            pmc_prev->next = pmc->next;
        else
            in_dev->mc_tomb = pmc->next;
    }
    spin_unlock_bh(&in_dev->mc_tomb_lock);
    if (pmc) {
        ip_sf_list_clear_all(pmc->tomb);
        ip_sf_list_clear_all(pmc->sources);
        in_dev_put(pmc->interface);
        kfree(pmc);
    }
}

void igmpv3_clear_delrec(struct in_device *in_dev)
{
    spin_lock_bh(&in_dev->mc_tomb_lock);
    struct ip_mc_list *pmc = in_dev->mc_tomb;
    in_dev->mc_tomb = nullptr;
    spin_unlock_bh(&in_dev->mc_tomb_lock);
    while (pmc) {
        struct ip_mc_list *next = pmc->next;
        ip_sf_list_clear_all(pmc->tomb);
        ip_sf_list_clear_all(pmc->sources);
        in_dev_put(pmc->interface);
        kfree(pmc);
        pmc = next;
    }
    // and the removed sources of live groups
    rcu_read_lock();
    for (pmc = rcu_dereference(in_dev->mc_list); pmc; pmc = rcu_dereference(pmc->next_rcu)) {
        spin_lock_bh(&pmc->lock);
        struct ip_sf_list *psf = pmc->tomb;
        pmc->tomb = nullptr;
        spin_unlock_bh(&pmc->lock);
        ip_sf_list_clear_all(psf);
    }
    rcu_read_unlock();
}

// ---- joining and leaving on the wire

void igmp_group_dropped(struct ip_mc_list *im)
{
    struct in_device *in_dev = im->interface;
    if (im->loaded) {
        im->loaded = 0;
        igmp_load_filter(im, false);
    }
    if (is_all_hosts(im->multiaddr))
        return;
    bool reporter = im->reporter;
    spin_lock_bh(&im->lock);
    igmp_stop_timer(im);
    spin_unlock_bh(&im->lock);
    if (in_dev->dead)
        return;
    if (igmp_v1_seen(in_dev))
        return;
    if (igmp_v2_seen(in_dev)) {
        if (reporter)
            igmp_send_report(in_dev, im, IGMP_HOST_LEAVE_MESSAGE);
        return;
    }
    igmpv3_add_delrec(in_dev, im);
    igmp_ifc_event(in_dev);
}

void igmp_group_added(struct ip_mc_list *im)
{
    struct in_device *in_dev = im->interface;
    if (!im->loaded) {
        im->loaded = 1;
        igmp_load_filter(im, true);
    }
    if (is_all_hosts(im->multiaddr) || in_dev->dead)
        return;
    if (igmp_v1_seen(in_dev) || igmp_v2_seen(in_dev)) {
        spin_lock_bh(&im->lock);
        igmp_start_timer(im, IGMP_INITIAL_REPORT_DELAY);
        spin_unlock_bh(&im->lock);
        return;
    }
    im->crcount = (unsigned char)igmp_qrv(in_dev);
    igmp_ifc_event(in_dev);
}

// ---- the protocol: receiving

// Another host reported the group: our own pending report is not needed.
void igmp_heard_report(struct in_device *in_dev, __be32 group)
{
    if (is_all_hosts(group))
        return;
    rcu_read_lock();
    for (struct ip_mc_list *im = rcu_dereference(in_dev->mc_list); im;
         im = rcu_dereference(im->next_rcu)) {
        if (im->multiaddr == group) {
            spin_lock_bh(&im->lock);
            igmp_stop_timer(im);
            spin_unlock_bh(&im->lock);
            break;
        }
    }
    rcu_read_unlock();
}

// Group lock held.  Marks the queried sources the group must answer for;
// false when no answer is needed.
bool igmp_marksources(struct ip_mc_list *pmc, int nsrcs, const __be32 *srcs)
{
    if (pmc->sfmode == MCAST_EXCLUDE) {
        // an answer is needed unless every queried source is excluded
        // by all exclude filters
        int i;
        for (i = 0; i < nsrcs; i++) {
            struct ip_sf_list *psf;
            for (psf = pmc->sources; psf; psf = psf->sf_next)
                if (psf->sf_inaddr == srcs[i])
                    break;
            if (!psf || psf->sf_count[MCAST_INCLUDE] ||
                pmc->sfcount[MCAST_EXCLUDE] != psf->sf_count[MCAST_EXCLUDE])
                break;
        }
        if (i == nsrcs) {
            pmc->gsquery = 0;
            return false;
        }
        return true;
    }
    int scount = 0;
    for (struct ip_sf_list *psf = pmc->sources; psf; psf = psf->sf_next) {
        for (int i = 0; i < nsrcs; i++) {
            if (srcs[i] == psf->sf_inaddr) {
                psf->sf_gsresp = 1;
                scount++;
                break;
            }
        }
    }
    if (!scount) {
        pmc->gsquery = 0;
        return false;
    }
    pmc->gsquery = 1;
    return true;
}

void igmp_heard_query(struct in_device *in_dev, struct sk_buff *skb, int len)
{
    struct igmphdr *ih = (struct igmphdr *)skb_transport_header(skb);
    struct igmpv3_query *ih3 = (struct igmpv3_query *)ih;
    __be32 group = ih->group;
    unsigned long max_delay;
    bool v2_or_v1 = false;

    if (len == 8) {
        if (ih->code == 0) {
            // version 1: a general query answered within ten seconds
            max_delay = IGMP_QUERY_RESPONSE_INTERVAL;
            in_dev->mr_v1_seen = jiffies + IGMP_V1_ROUTER_PRESENT_TIMEOUT;
            group = 0;
        } else {
            max_delay = (unsigned long)ih->code * (HZ / IGMP_TIMER_SCALE);
            in_dev->mr_v2_seen = jiffies + IGMP_V2_ROUTER_PRESENT_TIMEOUT;
        }
        // routers of the older version cancel pending change reports
        in_dev->mr_ifc_count = 0;
        if (del_timer(&in_dev->mr_ifc_timer))
            in_dev_put(in_dev);
        igmpv3_clear_delrec(in_dev);
        v2_or_v1 = true;
    } else if (len < 12) {
        return;
    } else if (igmp_v1_seen(in_dev)) {
        max_delay = IGMP_QUERY_RESPONSE_INTERVAL;
        group = 0;
        v2_or_v1 = true;
    } else if (igmp_v2_seen(in_dev)) {
        max_delay = igmpv3_mrc(ih3) * (HZ / IGMP_TIMER_SCALE);
        if (!max_delay)
            max_delay = 1;
        v2_or_v1 = true;
    } else {
        if (!pskb_may_pull(skb, sizeof(struct igmpv3_query)))
            return;
        ih3 = (struct igmpv3_query *)skb_transport_header(skb);
        unsigned int nsrcs = ntohs(ih3->nsrcs);
        if (nsrcs) {
            if (!pskb_may_pull(skb, sizeof(struct igmpv3_query) + nsrcs * sizeof(__be32)))
                return;
            ih3 = (struct igmpv3_query *)skb_transport_header(skb);
        }
        max_delay = igmpv3_mrc(ih3) * (HZ / IGMP_TIMER_SCALE);
        if (!max_delay)
            max_delay = 1;
        in_dev->mr_maxdelay = max_delay;
        if (igmpv3_query_qrv(ih3))
            in_dev->mr_qrv = igmpv3_query_qrv(ih3);
        if (!group) {
            if (ih3->nsrcs)
                return; // a general query with sources is malformed
            igmp_gq_start_timer(in_dev);
            return;
        }
        group = ih3->group;
    }

    // answer per group
    int nsrcs = v2_or_v1 ? 0 : ntohs(ih3->nsrcs);
    rcu_read_lock();
    for (struct ip_mc_list *im = rcu_dereference(in_dev->mc_list); im;
         im = rcu_dereference(im->next_rcu)) {
        if (group && group != im->multiaddr)
            continue;
        if (is_all_hosts(im->multiaddr))
            continue;
        spin_lock_bh(&im->lock);
        bool changed;
        if (im->tm_running)
            im->gsquery = im->gsquery && nsrcs;
        else
            im->gsquery = nsrcs != 0;
        changed = !im->gsquery || igmp_marksources(im, nsrcs, ih3->srcs);
        if (changed)
            igmp_mod_timer(im, max_delay);
        spin_unlock_bh(&im->lock);
    }
    rcu_read_unlock();
}

} // namespace

extern "C" int igmp_rcv(struct sk_buff *skb)
{
    struct in_device *in_dev = __in_dev_get_rcu(skb->dev);
    if (!in_dev)
        goto drop;
    if (!pskb_may_pull(skb, sizeof(struct igmphdr)))
        goto drop;
    // the sum covers the IGMP part, which may reach into paged data
    if (skb->ip_summed != CHECKSUM_UNNECESSARY &&
        csum_fold(skb_checksum(skb, 0, (int)skb->len, 0)) != 0)
        goto drop;
    {
        int len = (int)skb->len;
        struct igmphdr *ih = (struct igmphdr *)skb_transport_header(skb);
        switch (ih->type) {
        case IGMP_HOST_MEMBERSHIP_QUERY:
            igmp_heard_query(in_dev, skb, len);
            break;
        case IGMP_HOST_MEMBERSHIP_REPORT:
        case IGMPV2_HOST_MEMBERSHIP_REPORT:
            // our own report looped back, or not sent to a group address
            if (skb_rtable(skb) && rt_is_output_route(skb_rtable(skb)))
                break;
            if (skb->pkt_type != PACKET_MULTICAST && skb->pkt_type != PACKET_BROADCAST)
                break;
            igmp_heard_report(in_dev, ih->group);
            break;
        case IGMP_PIM:
            return pim_rcv_v1(skb);
        default:
            break;
        }
    }
drop:
    kfree_skb(skb);
    return 0;
}

// ---- device events: a request to report every group again

namespace {

constexpr unsigned long NETDEV_EVT_RESEND_IGMP = 22;

int igmp_netdev_event(struct notifier_block *, unsigned long event, void *ptr)
{
    struct net_device *dev = netdev_notifier_info_to_dev((struct netdev_notifier_info *)ptr);
    if (event != NETDEV_EVT_RESEND_IGMP)
        return NOTIFY_DONE;
    struct in_device *in_dev = __in_dev_get_rtnl(dev);
    if (!in_dev)
        return NOTIFY_DONE;
    int type = igmp_report_type(in_dev);
    for (struct ip_mc_list *im = in_dev->mc_list; im; im = im->next) {
        if (is_all_hosts(im->multiaddr))
            continue;
        igmp_send_report(in_dev, im, type);
    }
    return NOTIFY_DONE;
}

struct notifier_block igmp_notifier = {
    .notifier_call = igmp_netdev_event,
    .next = nullptr,
    .priority = 0,
};

// ---- /proc files

// A /proc/net file walked by `Ops`, whose iterator state is a `State`.
template <const struct seq_operations *Ops, typename State>
int net_seq_open(struct inode *inode, struct file *file)
{
    return seq_open_net(inode, file, Ops, sizeof(State));
}

template <const struct seq_operations *Ops, typename State>
constexpr struct file_operations net_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = net_seq_open<Ops, State>,
    .release = seq_release_net,
};

// ---- /proc/net/igmp: one block per device with groups

struct igmp_mc_iter_state {
    struct seq_net_private p;
    struct net_device *dev;
    struct in_device *in_dev;
};

inline struct igmp_mc_iter_state *igmp_mc_seq_private(struct seq_file *seq)
{
    return static_cast<struct igmp_mc_iter_state *>(seq->private_data);
}

struct ip_mc_list *igmp_mc_get_first(struct seq_file *seq)
{
    struct net *net = seq_file_net(seq);
    struct igmp_mc_iter_state *state = igmp_mc_seq_private(seq);
    state->in_dev = nullptr;
    struct net_device *dev;
    list_for_each_entry_rcu(dev, &net->dev_base_head, dev_list) {
        struct in_device *in_dev = __in_dev_get_rcu(dev);
        if (!in_dev)
            continue;
        struct ip_mc_list *im = rcu_dereference(in_dev->mc_list);
        if (im) {
            state->dev = dev;
            state->in_dev = in_dev;
            return im;
        }
    }
    return nullptr;
}

struct ip_mc_list *igmp_mc_get_next(struct seq_file *seq, struct ip_mc_list *im)
{
    struct igmp_mc_iter_state *state = igmp_mc_seq_private(seq);
    struct net *net = seq_file_net(seq);
    im = rcu_dereference(im->next_rcu);
    while (!im) {
        struct net_device *dev = state->dev;
        if (list_is_last(&dev->dev_list, &net->dev_base_head)) {
            state->dev = nullptr;
            state->in_dev = nullptr;
            return nullptr;
        }
        dev = list_next_entry(dev, dev_list);
        state->dev = dev;
        state->in_dev = __in_dev_get_rcu(dev);
        if (!state->in_dev)
            continue;
        im = rcu_dereference(state->in_dev->mc_list);
    }
    return im;
}

struct ip_mc_list *igmp_mc_get_idx(struct seq_file *seq, loff_t pos)
{
    struct ip_mc_list *im = igmp_mc_get_first(seq);
    if (im)
        while (pos && (im = igmp_mc_get_next(seq, im)) != nullptr)
            --pos;
    return pos ? nullptr : im;
}

void *igmp_mc_seq_start(struct seq_file *seq, loff_t *pos)
{
    rcu_read_lock();
    return *pos ? igmp_mc_get_idx(seq, *pos - 1) : SEQ_START_TOKEN;
}

void *igmp_mc_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
    ++*pos;
    if (v == SEQ_START_TOKEN)
        return igmp_mc_get_first(seq);
    return igmp_mc_get_next(seq, (struct ip_mc_list *)v);
}

void igmp_mc_seq_stop(struct seq_file *seq, void *)
{
    struct igmp_mc_iter_state *state = igmp_mc_seq_private(seq);
    state->in_dev = nullptr;
    state->dev = nullptr;
    rcu_read_unlock();
}

int igmp_mc_seq_show(struct seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n");
        return 0;
    }
    struct ip_mc_list *im = (struct ip_mc_list *)v;
    struct igmp_mc_iter_state *state = igmp_mc_seq_private(seq);
    if (rcu_dereference(state->in_dev->mc_list) == im) {
        const char *querier = igmp_v1_seen(state->in_dev)   ? "V1"
                              : igmp_v2_seen(state->in_dev) ? "V2"
                                                            : "V3";
        seq_printf(seq, "%d\t%-10s: %5d %7s\n", state->dev->ifindex, state->dev->name,
                   state->in_dev->mc_count, querier);
    }
    unsigned long delta = im->timer.expires - jiffies;
    seq_printf(seq, "\t\t\t\t%08X %5d %d:%08lX\t\t%d\n", (unsigned int)im->multiaddr, im->users,
               im->tm_running, im->tm_running ? delta : 0UL, im->reporter);
    return 0;
}

const struct seq_operations igmp_mc_seq_ops = {
    .start = igmp_mc_seq_start,
    .stop = igmp_mc_seq_stop,
    .next = igmp_mc_seq_next,
    .show = igmp_mc_seq_show,
};

// ---- /proc/net/mcfilter: one line per source record
//
// The walk position is kept as an index; each show finds its record from
// the start, with each group's sources read under the group's lock.  The
// files are small and this keeps no lock across calls.

struct igmp_mcf_iter_state {
    struct seq_net_private p;
};

struct mcf_pos {
    struct net_device *dev;
    struct ip_mc_list *im;
    int src_index;
};

// The pos-th source record of the namespace (0-based), under RCU.
bool igmp_mcf_find(struct net *net, loff_t pos, struct mcf_pos *out)
{
    struct net_device *dev;
    list_for_each_entry_rcu(dev, &net->dev_base_head, dev_list) {
        struct in_device *in_dev = __in_dev_get_rcu(dev);
        if (!in_dev)
            continue;
        for (struct ip_mc_list *im = rcu_dereference(in_dev->mc_list); im;
             im = rcu_dereference(im->next_rcu)) {
            spin_lock_bh(&im->lock);
            int n = 0;
            for (struct ip_sf_list *psf = im->sources; psf; psf = psf->sf_next)
                n++;
            spin_unlock_bh(&im->lock);
            if (pos < n) {
                out->dev = dev;
                out->im = im;
                out->src_index = (int)pos;
                return true;
            }
            pos -= n;
        }
    }
    return false;
}

void *igmp_mcf_seq_start(struct seq_file *seq, loff_t *pos)
{
    rcu_read_lock();
    if (!*pos)
        return SEQ_START_TOKEN;
    struct mcf_pos mp;
    return igmp_mcf_find(seq_file_net(seq), *pos - 1, &mp) ? (void *)(uintptr_t)(*pos + 1) : nullptr;
}

void *igmp_mcf_seq_next(struct seq_file *seq, void *, loff_t *pos)
{
    ++*pos;
    struct mcf_pos mp;
    return igmp_mcf_find(seq_file_net(seq), *pos - 1, &mp) ? (void *)(uintptr_t)(*pos + 1) : nullptr;
}

void igmp_mcf_seq_stop(struct seq_file *, void *) { rcu_read_unlock(); }

int igmp_mcf_seq_show(struct seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN) {
        seq_printf(seq, "%3s %6s %10s %10s %6s %6s\n", "Idx", "Device", "MCA", "SRC", "INC",
                   "EXC");
        return 0;
    }
    struct mcf_pos mp;
    if (!igmp_mcf_find(seq_file_net(seq), (loff_t)(uintptr_t)v - 2, &mp))
        return 0;
    spin_lock_bh(&mp.im->lock);
    struct ip_sf_list *psf = mp.im->sources;
    for (int i = 0; psf && i < mp.src_index; i++)
        psf = psf->sf_next;
    if (psf)
        seq_printf(seq, "%3d %6.6s 0x%08x 0x%08x %6lu %6lu\n", mp.dev->ifindex, mp.dev->name,
                   ntohl(mp.im->multiaddr), ntohl(psf->sf_inaddr), psf->sf_count[MCAST_INCLUDE],
                   psf->sf_count[MCAST_EXCLUDE]);
    spin_unlock_bh(&mp.im->lock);
    return 0;
}

const struct seq_operations igmp_mcf_seq_ops = {
    .start = igmp_mcf_seq_start,
    .stop = igmp_mcf_seq_stop,
    .next = igmp_mcf_seq_next,
    .show = igmp_mcf_seq_show,
};

int igmp_net_init(struct net *net)
{
    if (!proc_create("igmp", 0444, net->proc_net, &net_seq_fops<&igmp_mc_seq_ops, igmp_mc_iter_state>))
        return -ENOMEM;
    if (!proc_create("mcfilter", 0444, net->proc_net, &net_seq_fops<&igmp_mcf_seq_ops, igmp_mcf_iter_state>)) {
        remove_proc_entry("igmp", net->proc_net);
        return -ENOMEM;
    }
    return 0;
}

void igmp_net_exit(struct net *net)
{
    remove_proc_entry("mcfilter", net->proc_net);
    remove_proc_entry("igmp", net->proc_net);
}

struct pernet_operations igmp_net_ops = {
    .init = igmp_net_init,
    .exit = igmp_net_exit,
};

} // namespace

extern "C" int igmp_mc_init(void)
{
    int err = register_pernet_subsys(&igmp_net_ops);
    if (err)
        return err;
    err = register_netdevice_notifier(&igmp_notifier);
    if (err)
        unregister_pernet_subsys(&igmp_net_ops);
    return err;
}

// The verify work: one scan of every address's lifetimes, run on
// "ipv6_addrconf" whenever the earliest due event comes (at the latest
// every 120 s) and at once after any address change.  It deletes
// addresses whose valid lifetime ran out, deprecates (and announces, once)
// those whose preferred lifetime ran out, and starts the replacement of a
// temporary address before its preferred lifetime ends.
//
// The chains are walked under RCU with bottom halves off; every action
// leaves that section with a reference on the address, acts, and walks the
// chain again from its head, so nothing that may sleep runs inside it.
#include <tovix/addrconf.h>
#include <tovix/if_inet6.h>
#include <tovix/jiffies.h>
#include <tovix/neighbour.h>
#include <tovix/rcupdate.h>
#include <tovix/rtnetlink.h>
#include <tovix/timer.h>
#include <tovix/workqueue.h>

#include "addrconf_internal.h"

using namespace addrconf;

namespace addrconf {

struct delayed_work addr_chk_work;

void addrconf_verify_work(struct work_struct *)
{
    rtnl_lock();
    addrconf_verify_rtnl();
    rtnl_unlock();
}

} // namespace addrconf

namespace {

// What one address asks of the scan.
enum verify_step { STEP_NONE, STEP_DELETE, STEP_ANNOUNCE, STEP_REGEN };

// Ticks from `tstamp` to the end of `lft` seconds (finite, clamped).
unsigned long lifetime_end(unsigned long tstamp, u32 lft)
{
    return tstamp + (unsigned long)addrconf_lifetime_fixup(lft) * HZ;
}

void earliest(unsigned long *next, unsigned long when)
{
    if (addrconf_before(when, *next))
        *next = when;
}

// Under the address's lock: what is due for `ifp`, and when it next is.
verify_step verify_one(struct inet6_ifaddr *ifp, unsigned long now, unsigned long *next)
{
    unsigned long age = addrconf_age(now, ifp->tstamp);
    bool valid_finite = ifp->valid_lft != ADDRCONF_INFINITE_LIFE;

    if (valid_finite && age >= ifp->valid_lft)
        return STEP_DELETE;
    if (ifp->prefered_lft == ADDRCONF_INFINITE_LIFE)
        return STEP_NONE;
    if (age >= ifp->prefered_lft) {
        if (valid_finite)
            earliest(next, lifetime_end(ifp->tstamp, ifp->valid_lft));
        if (ifp->flags & IFA_F_DEPRECATED)
            return STEP_NONE;
        ifp->flags |= IFA_F_DEPRECATED;
        return STEP_ANNOUNCE;
    }
    if ((ifp->flags & IFA_F_TEMPORARY) && !(ifp->flags & IFA_F_TENTATIVE)) {
        struct inet6_dev *idev = ifp->idev;
        unsigned long regen_advance = (unsigned long)idev->cnf.regen_max_retry *
                                      (unsigned long)idev->cnf.dad_transmits *
                                      (unsigned long)NEIGH_VAR(idev->nd_parms, RETRANS_TIME) / HZ;
        if (age + regen_advance >= ifp->prefered_lft) {
            earliest(next, lifetime_end(ifp->tstamp, ifp->prefered_lft));
            if (!ifp->regen_count && ifp->ifpub) {
                ifp->regen_count = 1;
                return STEP_REGEN;
            }
        } else {
            earliest(next, lifetime_end(ifp->tstamp, ifp->prefered_lft) - regen_advance * HZ);
        }
        return STEP_NONE;
    }
    earliest(next, lifetime_end(ifp->tstamp, ifp->prefered_lft));
    return STEP_NONE;
}

// Outside the RCU section, with a reference on `ifp` that this drops.
void act(struct inet6_ifaddr *ifp, verify_step step)
{
    switch (step) {
    case STEP_DELETE:
        ipv6_del_addr(ifp); // takes the reference
        return;
    case STEP_ANNOUNCE:
        ipv6_ifa_notify(0, ifp);
        break;
    case STEP_REGEN: {
        struct inet6_ifaddr *ifpub = ifp->ifpub;
        // A fresh public count: the replacement may retry as often as the
        // first temporary address could.
        spin_lock_bh(&ifpub->lock);
        ifpub->regen_count = 0;
        spin_unlock_bh(&ifpub->lock);
        ipv6_create_tempaddr(ifpub, ifp);
        in6_ifa_put(ifpub);
        break;
    }
    case STEP_NONE:
        break;
    }
    in6_ifa_put(ifp);
}

} // namespace

void addrconf::addrconf_verify_at(unsigned long now)
{
    ASSERT_RTNL();
    unsigned long next = round_jiffies_up(now + ADDR_CHECK_FREQUENCY);
    cancel_delayed_work(&addr_chk_work);

    for (unsigned int i = 0; i < IN6_ADDR_HSIZE; i++) {
    restart:
        rcu_read_lock_bh();
        struct inet6_ifaddr *ifp;
        for_each_hashed_ifa_rcu(ifp, &inet6_addr_lst[i]) {
            if ((ifp->flags & IFA_F_PERMANENT) && ifp->prefered_lft == ADDRCONF_INFINITE_LIFE)
                continue;
            spin_lock(&ifp->lock);
            verify_step step = verify_one(ifp, now, &next);
            if (step == STEP_NONE) {
                spin_unlock(&ifp->lock);
                continue;
            }
            in6_ifa_hold(ifp);
            if (step == STEP_REGEN)
                in6_ifa_hold(ifp->ifpub);
            spin_unlock(&ifp->lock);
            rcu_read_unlock_bh();
            act(ifp, step);
            goto restart;
        }
        rcu_read_unlock_bh();
    }

    unsigned long cur = jiffies;
    mod_delayed_work(addrconf_wq, &addr_chk_work, addrconf_verify_due(cur, next) - cur);
}

extern "C" {

void addrconf_verify_rtnl(void) { addrconf_verify_at(jiffies); }

void addrconf_verify(void) { mod_delayed_work(addrconf_wq, &addr_chk_work, 0); }

} // extern "C"

// The IPsec life of a namespace: state tables first, then the bundle
// route operations, policy tables, settings and the flow cache; exit takes
// them down in the order flow cache, settings, policies, states.
#include <tovix/errno.h>
#include <tovix/mutex.h>
#include <tovix/net_namespace.h>
#include <tovix/rwlock.h>
#include <tovix/xfrm.h>

#include "xfrm_policy_internal.h"

namespace {

int xfrm_net_init(struct net *net)
{
    int rv;

    // The locks come first: the state tables' set-up already uses them.
    spin_lock_init(&net->xfrm.xfrm_state_lock);
    rwlock_init(&net->xfrm.xfrm_policy_lock);
    mutex_init(&net->xfrm.xfrm_cfg_mutex);
    atomic_set(&net->xfrm.flow_cache_genid, 0);

    rv = xfrm_state_init(net);
    if (rv < 0)
        goto out_statecache;
    rv = xfrm_bundle_net_init(net);
    if (rv < 0)
        goto out_bundle;
    rv = xfrm_policy_net_init(net);
    if (rv < 0)
        goto out_policy;
    rv = xfrm_sysctl_init(net);
    if (rv < 0)
        goto out_sysctl;
    rv = flow_cache_init(net);
    if (rv < 0)
        goto out;
    return 0;

out:
    xfrm_sysctl_fini(net);
out_sysctl:
    xfrm_policy_net_fini(net);
out_policy:
    xfrm_bundle_net_fini(net);
out_bundle:
    xfrm_state_fini(net);
out_statecache:
    return rv;
}

void xfrm_net_exit(struct net *net)
{
    flow_cache_fini(net);
    xfrm_sysctl_fini(net);
    xfrm_policy_net_fini(net);
    xfrm_state_fini(net);
    xfrm_bundle_net_fini(net);
}

} // namespace

struct pernet_operations xfrm_net_ops = {
    .init = xfrm_net_init,
    .exit = xfrm_net_exit,
};

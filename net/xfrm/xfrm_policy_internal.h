// What the policy database, the bundle code and the namespace set-up
// share inside the framework.
#pragma once

#include <tovix/types.h>

struct flowi;
struct net;
struct xfrm_policy;

// The hold timer of a policy's queue (bundle code).
void xfrm_policy_queue_process(unsigned long arg);
// The policy tables of a namespace: allocation and teardown.
int xfrm_policy_net_init(struct net *net);
void xfrm_policy_net_fini(struct net *net);
// The bundle side: route-entry cache, device notifier, per-family copies.
int xfrm_bundle_net_init(struct net *net);
void xfrm_bundle_net_fini(struct net *net);
// The main-type policy of a flow, for the second policy of a sub-type one.
struct xfrm_policy *xfrm_policy_lookup_bytype_main(struct net *net, const struct flowi *fl, u16 family, u8 dir);

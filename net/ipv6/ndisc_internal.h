// What the neighbour-discovery sources share among themselves: the probe
// the table's operations name, the control socket's life, and the
// receive handlers the proxy queue replays.
#pragma once

#include <tovix/ndisc.h>

struct net;

extern "C" {

void ndisc_solicit(struct neighbour *neigh, struct sk_buff *skb);
int ndisc_ctl_sock_init(struct net *net);
void ndisc_ctl_sock_exit(struct net *net);
// A delayed solicitation for a proxied address, due now: answered, freed.
void pndisc_redo(struct sk_buff *skb);

} // extern "C"

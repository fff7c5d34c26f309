// The next-header tables of IPv6: which handler and which offload
// callbacks serve each of the 256 next-header values.  Slots change only
// by compare-and-swap from or to empty, so of two registrations one wins
// and a reader under RCU sees either the old or the new record.
#include <tovix/ipv6_protocol.h>
#include <tovix/netdevice.h>

const struct inet6_protocol *inet6_protos[MAX_INET_PROTOS];
const struct net_offload *inet6_offloads[MAX_INET_PROTOS];

int inet6_add_protocol(const struct inet6_protocol *prot, unsigned char protocol)
{
    return proto_slot_swap(&inet6_protos[protocol], (const struct inet6_protocol *)nullptr, prot) ? 0 : -1;
}

int inet6_del_protocol(const struct inet6_protocol *prot, unsigned char protocol)
{
    int ret = proto_slot_swap(&inet6_protos[protocol], prot, (const struct inet6_protocol *)nullptr) ? 0 : -1;
    synchronize_net();
    return ret;
}

int inet6_add_offload(const struct net_offload *prot, unsigned char protocol)
{
    return proto_slot_swap(&inet6_offloads[protocol], (const struct net_offload *)nullptr, prot) ? 0 : -1;
}

int inet6_del_offload(const struct net_offload *prot, unsigned char protocol)
{
    int ret = proto_slot_swap(&inet6_offloads[protocol], prot, (const struct net_offload *)nullptr) ? 0 : -1;
    synchronize_net();
    return ret;
}

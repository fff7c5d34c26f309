// The protocol-number tables of IPv4: which transport handler and which
// offload callbacks serve each of the 256 protocol numbers.  Slots change
// only by compare-and-swap from or to empty, so two registrations never
// both win and a reader under RCU sees either the old or the new record.
#include <tovix/netdevice.h>
#include <tovix/printk.h>
#include <tovix/protocol.h>

struct net_protocol *inet_protos[MAX_INET_PROTOS];
const struct net_offload *inet_offloads[MAX_INET_PROTOS];

int inet_add_protocol(const struct net_protocol *prot, unsigned char protocol)
{
    if (!prot->netns_ok) {
        pr_err("Protocol %u is not namespace aware, cannot register.\n", protocol);
        return -EINVAL;
    }
    return proto_slot_swap(&inet_protos[protocol], (struct net_protocol *)nullptr, (struct net_protocol *)prot) ? 0 : -1;
}

int inet_del_protocol(const struct net_protocol *prot, unsigned char protocol)
{
    int ret = proto_slot_swap(&inet_protos[protocol], (struct net_protocol *)prot, (struct net_protocol *)nullptr) ? 0 : -1;
    synchronize_net();
    return ret;
}

int inet_add_offload(const struct net_offload *prot, unsigned char protocol)
{
    return proto_slot_swap(&inet_offloads[protocol], (const struct net_offload *)nullptr, prot) ? 0 : -1;
}

int inet_del_offload(const struct net_offload *prot, unsigned char protocol)
{
    int ret = proto_slot_swap(&inet_offloads[protocol], prot, (const struct net_offload *)nullptr) ? 0 : -1;
    synchronize_net();
    return ret;
}

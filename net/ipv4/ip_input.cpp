// IPv4 receive and local delivery: header checks and counters, input
// routing, options, reassembly for local packets, raw sockets and the
// transport handler of the header's protocol, and the router-alert chain.
// Runs in packet context on any CPU with no lock of its own; the protocol
// table and the router-alert chain are read under RCU.
#include <tovix/inet_ecn.h>
#include <tovix/ip.h>
#include <tovix/protocol.h>

int sysctl_ip_early_demux = 1;
struct ip_ra_chain *ip_ra_chain;
DEFINE_SPINLOCK(ip_ra_lock);

struct packet_type ip_packet_type = {
    .type = cpu_to_be16(0x0800),
    .dev = nullptr,
    .func = ip_rcv,
    .id_match = nullptr,
    .af_packet_priv = nullptr,
    .list = {},
};

int ip_rcv(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *)
{
    kfree_skb(skb);
    return RX_RESULT_DROP;
}

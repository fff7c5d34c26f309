// Pieces both UDP families use: the IPv4 secondary-chain hash (which IPv6
// uses for mapped and unspecified addresses, so both families' sockets of
// one IPv4 address share a chain), UDP-Lite's coverage rules and the
// completion of a deferred sum over the covered bytes.
#include <tovix/udp.h>

#include <tovix/inet_hashtables.h>
#include <tovix/jhash.h>

#include <tovix/net_utils.h>
#include <tovix/printk.h>
#include <tovix/sock.h>

extern "C" {

u32 udp4_portaddr_hash(const struct net *net, __be32 saddr, unsigned int port)
{
    return jhash_1word((u32)saddr, net_hash_mix(net)) ^ port;
}

__sum16 __udp_lib_checksum_complete(struct sk_buff *skb)
{
    if (UDP_SKB_CB(skb)->partial_cov)
        return __skb_checksum_complete_head(skb, UDP_SKB_CB(skb)->cscov);
    return __skb_checksum_complete(skb);
}

int udplite_checksum_init(struct sk_buff *skb, struct udphdr *uh)
{
    if (uh->check == 0) {
        if (net_msg_warn && net_ratelimit())
            pr_debug("UDPLite: zeroed checksum field\n");
        return 1;
    }
    const u16 cscov = ntohs(uh->len);
    if (cscov == 0)
        UDP_SKB_CB(skb)->cscov = (u16)skb->len; // full coverage
    else if (cscov < 8 || cscov > skb->len) {
        if (net_msg_warn && net_ratelimit())
            pr_debug("UDPLite: bad csum coverage %d/%d\n", cscov, skb->len);
        return 1;
    } else if (cscov < skb->len) {
        UDP_SKB_CB(skb)->partial_cov = 1;
        UDP_SKB_CB(skb)->cscov = cscov;
        if (skb->ip_summed == CHECKSUM_COMPLETE)
            skb->ip_summed = CHECKSUM_NONE;
    }
    return 0;
}

} // extern "C"

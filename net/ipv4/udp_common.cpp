// Pieces both UDP families use: the IPv4 secondary-chain hash (which IPv6
// uses for mapped and unspecified addresses, so both families' sockets of
// one IPv4 address share a chain), UDP-Lite's coverage rules and the
// completion of a deferred sum over the covered bytes.
#include <tovix/udp.h>

#include <tovix/inet_hashtables.h>
#include <tovix/checksum.h>
#include <tovix/jhash.h>
#include <uapi/tovix/in.h>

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

int udp_lib_csum_init(struct sk_buff *skb, struct udphdr *uh, int proto, __wsum psum)
{
    UDP_SKB_CB(skb)->partial_cov = 0;
    UDP_SKB_CB(skb)->cscov = (u16)skb->len;
    if (proto == IPPROTO_UDPLITE && udplite_checksum_init(skb, uh))
        return 1;

    skb->csum_valid = 0;
    // A zero field passes here; IPv4 accepts it, IPv6 asks the socket.
    if (skb_csum_unnecessary(skb) || uh->check == 0) {
        skb->csum_valid = 1;
        return 0;
    }
    if (skb->ip_summed == CHECKSUM_COMPLETE && !UDP_SKB_CB(skb)->partial_cov &&
        !csum_fold(csum_add(psum, skb->csum))) {
        skb->csum_valid = 1;
        return 0;
    }
    skb->csum = psum;
    skb->ip_summed = CHECKSUM_NONE;
    // Short datagrams now; longer ones while they are copied out or when
    // the socket needs it.
    if (skb->len <= 76)
        return __udp_lib_checksum_complete(skb) ? 1 : 0;
    return 0;
}

} // extern "C"

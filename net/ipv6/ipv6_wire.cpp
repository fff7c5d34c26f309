// The walk to a fragment header's place: a pure read of a packet's linear
// data, shared by the kernel and its host tests.
#include <tovix/errno.h>
#include <tovix/ipv6_exthdr.h>
#include <tovix/ipv6_wire.h>
#include <tovix/skbuff.h>
#include <uapi/tovix/ipv6.h>

int ip6_find_1stfragopt(struct sk_buff *skb, u8 **nexthdr)
{
    unsigned char *nh = skb_network_header(skb);
    const long linear = skb_tail_pointer(skb) - nh;
    unsigned int offset = sizeof(struct ipv6hdr);
    bool found_rhdr = false;

    if (linear < (long)sizeof(struct ipv6hdr))
        return -EINVAL;
    const unsigned int packet_len = (unsigned int)linear;
    *nexthdr = &reinterpret_cast<struct ipv6hdr *>(nh)->nexthdr;

    while (offset + 1 <= packet_len) {
        switch (**nexthdr) {
        case NEXTHDR_HOP:
            break;
        case NEXTHDR_ROUTING:
            found_rhdr = true;
            break;
        case NEXTHDR_DEST:
            // Options behind a routing header are fragmentable unless they
            // carry the home address the routing header's target needs.
            if (offset + 2 > packet_len)
                return -EINVAL;
            if ((nh[offset + 1] + 1u) * 8 > packet_len - offset)
                return -EINVAL;
            if (ipv6_find_tlv(skb, (int)offset, IPV6_TLV_HAO) >= 0)
                break;
            if (found_rhdr)
                return (int)offset;
            break;
        default:
            return (int)offset;
        }

        // The header's length byte and the whole header must lie in the
        // linear data: the caller moves this part in place.
        if (offset + 2 > packet_len)
            return -EINVAL;
        struct ipv6_opt_hdr *exthdr = reinterpret_cast<struct ipv6_opt_hdr *>(nh + offset);
        const unsigned int len = (exthdr->hdrlen + 1u) * 8;
        if (len > packet_len - offset)
            return -EINVAL;
        offset += len;
        if (offset > IPV6_MAXPLEN)
            return -EINVAL;
        *nexthdr = &exthdr->nexthdr;
    }
    return (int)offset;
}

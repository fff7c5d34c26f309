// The parts of the extension-header code that only read a packet: the
// options (TLV) parser of hop-by-hop and destination-options headers, and
// the walks over a header chain that other protocol code uses to find the
// upper-layer header or one header of a given type.
//
// Nothing here allocates or takes a lock.  The walks read through
// skb_header_pointer, so a chain that runs past the packet ends the walk
// with an error instead of a read past the data; the parser reads only the
// linear part and checks each option against the header's end first.
#include <tovix/errno.h>
#include <tovix/icmpv6.h>
#include <tovix/ipv6.h>
#include <tovix/ipv6_exthdr.h>
#include <tovix/printk.h>
#include <tovix/skbuff.h>
#include <uapi/tovix/icmpv6.h>
#include <uapi/tovix/ipv6.h>

namespace {

// An option the handler table does not know: its two high bits say what
// to do.  False: the packet was dropped (and perhaps answered).
bool ip6_tlvopt_unknown(struct sk_buff *skb, int optoff)
{
    switch ((skb_network_header(skb)[optoff] & 0xC0) >> 6) {
    case 0: // ignore
        return true;
    case 1: // drop silently
        break;
    case 3: // drop, and answer unless the packet went to a group
        if (ipv6_addr_is_multicast(&ipv6_hdr(skb)->daddr))
            break;
        [[fallthrough]];
    case 2: // drop and answer
        icmpv6_param_prob(skb, ICMPV6_UNK_OPTION, optoff);
        return false;
    }
    kfree_skb(skb);
    return false;
}

} // namespace

bool ip6_parse_tlv(const struct tlvtype_proc *procs, struct sk_buff *skb)
{
    const unsigned char *nh = skb_network_header(skb);
    int off = (int)skb_network_header_len(skb);
    int len = (skb_transport_header(skb)[1] + 1) << 3;
    int padlen = 0;

    if ((int)skb_transport_offset(skb) + len > (int)skb_headlen(skb))
        goto bad;

    off += 2;
    len -= 2;

    while (len > 0) {
        int optlen = 1;

        // Every option but Pad1 has a length byte, and must end within
        // the header: the length is read only once it is known to be there.
        if (nh[off] != IPV6_TLV_PAD1) {
            if (len < 2)
                goto bad;
            optlen = nh[off + 1] + 2;
            if (optlen > len)
                goto bad;
        }

        switch (nh[off]) {
        case IPV6_TLV_PAD1:
            padlen++;
            // More than seven bytes of padding in a row is never needed:
            // a covert channel or a parser probe, not alignment.
            if (padlen > 7)
                goto bad;
            break;

        case IPV6_TLV_PADN:
            padlen += optlen;
            if (padlen > 7)
                goto bad;
            // Padding carries no data: non-zero bytes are not padding.
            for (int i = 2; i < optlen; i++)
                if (nh[off + i] != 0)
                    goto bad;
            break;

        default: {
            const struct tlvtype_proc *curr;
            for (curr = procs; curr->type >= 0; curr++) {
                if (curr->type == nh[off]) {
                    // The handler frees the packet or answers it when it
                    // returns false.
                    if (!curr->func(skb, off))
                        return false;
                    break;
                }
            }
            if (curr->type < 0 && !ip6_tlvopt_unknown(skb, off))
                return false;
            padlen = 0;
            break;
        }
        }
        off += optlen;
        len -= optlen;
    }

    if (len == 0)
        return true;
bad:
    kfree_skb(skb);
    return false;
}

bool ipv6_ext_hdr(u8 nexthdr)
{
    return nexthdr == NEXTHDR_HOP || nexthdr == NEXTHDR_ROUTING || nexthdr == NEXTHDR_FRAGMENT ||
           nexthdr == NEXTHDR_AUTH || nexthdr == NEXTHDR_NONE || nexthdr == NEXTHDR_DEST;
}

int ipv6_skip_exthdr(const struct sk_buff *skb, int start, u8 *nexthdrp, __be16 *frag_offp)
{
    u8 nexthdr = *nexthdrp;

    *frag_offp = 0;

    while (ipv6_ext_hdr(nexthdr)) {
        struct ipv6_opt_hdr _hdr;
        int hdrlen;

        if (nexthdr == NEXTHDR_NONE)
            return -1;
        const auto *hp =
            static_cast<const struct ipv6_opt_hdr *>(skb_header_pointer(skb, start, sizeof(_hdr), &_hdr));
        if (!hp)
            return -1;
        if (nexthdr == NEXTHDR_FRAGMENT) {
            __be16 _frag_off;
            const auto *fp = static_cast<const __be16 *>(skb_header_pointer(
                skb, start + (int)__builtin_offsetof(struct frag_hdr, frag_off), sizeof(_frag_off), &_frag_off));
            if (!fp)
                return -1;
            *frag_offp = *fp;
            // A later fragment holds no header of the chain after this.
            if (ntohs(*frag_offp) & ~0x7)
                break;
            hdrlen = 8;
        } else if (nexthdr == NEXTHDR_AUTH) {
            hdrlen = (hp->hdrlen + 2) << 2;
        } else {
            hdrlen = (hp->hdrlen + 1) << 3;
        }
        nexthdr = hp->nexthdr;
        start += hdrlen;
    }

    *nexthdrp = nexthdr;
    return start;
}

int ipv6_find_tlv(const struct sk_buff *skb, int offset, int type)
{
    const unsigned char *nh = skb_network_header(skb);
    int packet_len = (int)(skb_tail_pointer(skb) - nh);

    if (offset + 2 > packet_len)
        return -1;
    const auto *hdr = reinterpret_cast<const struct ipv6_opt_hdr *>(nh + offset);
    int len = (hdr->hdrlen + 1) << 3;

    if (offset + len > packet_len)
        return -1;

    offset += 2;
    len -= 2;

    while (len > 0) {
        int opttype = nh[offset];
        int optlen;

        if (opttype == type)
            return offset;

        if (opttype == IPV6_TLV_PAD1) {
            optlen = 1;
        } else {
            if (len < 2)
                return -1;
            optlen = nh[offset + 1] + 2;
            if (optlen > len)
                return -1;
        }
        offset += optlen;
        len -= optlen;
    }
    return -1;
}

int ipv6_find_hdr(const struct sk_buff *skb, unsigned int *offset, int target, unsigned short *fragoff, int *flags)
{
    unsigned int start = (unsigned int)skb_network_offset(skb) + sizeof(struct ipv6hdr);
    u8 nexthdr = ipv6_hdr(skb)->nexthdr;

    if (fragoff)
        *fragoff = 0;

    if (*offset) {
        struct ipv6hdr _ip6;
        const auto *ip6 = static_cast<const struct ipv6hdr *>(
            skb_header_pointer(skb, (int)*offset, sizeof(_ip6), &_ip6));
        if (!ip6 || ip6->version != 6) {
            pr_err("IPv6 header not found\n");
            return -EBADMSG;
        }
        start = *offset + sizeof(struct ipv6hdr);
        nexthdr = ip6->nexthdr;
    }

    bool found;
    do {
        struct ipv6_opt_hdr _hdr;
        unsigned int hdrlen;

        found = (nexthdr == target);

        if (!ipv6_ext_hdr(nexthdr) || nexthdr == NEXTHDR_NONE) {
            if (target < 0 || found)
                break;
            return -ENOENT;
        }

        const auto *hp =
            static_cast<const struct ipv6_opt_hdr *>(skb_header_pointer(skb, (int)start, sizeof(_hdr), &_hdr));
        if (!hp)
            return -EBADMSG;

        if (nexthdr == NEXTHDR_ROUTING) {
            struct ipv6_rt_hdr _rh;
            const auto *rh =
                static_cast<const struct ipv6_rt_hdr *>(skb_header_pointer(skb, (int)start, sizeof(_rh), &_rh));
            if (!rh)
                return -EBADMSG;
            // A spent routing header is no target for this caller.
            if (flags && (*flags & IP6_FH_F_SKIP_RH) && rh->segments_left == 0)
                found = false;
        }

        if (nexthdr == NEXTHDR_FRAGMENT) {
            if (flags)
                *flags |= IP6_FH_F_FRAG;
            __be16 _frag_off;
            const auto *fp = static_cast<const __be16 *>(skb_header_pointer(
                skb, (int)(start + __builtin_offsetof(struct frag_hdr, frag_off)), sizeof(_frag_off), &_frag_off));
            if (!fp)
                return -EBADMSG;

            unsigned short _frag_off_h = (unsigned short)(ntohs(*fp) & ~0x7);
            if (_frag_off_h) {
                // A later fragment: only its upper-layer header's type is
                // known, from the fragment header itself.
                if (target < 0 && ((!ipv6_ext_hdr(hp->nexthdr)) || hp->nexthdr == NEXTHDR_NONE)) {
                    if (fragoff)
                        *fragoff = _frag_off_h;
                    return hp->nexthdr;
                }
                return -ENOENT;
            }
            hdrlen = 8;
        } else if (nexthdr == NEXTHDR_AUTH) {
            if (flags && (*flags & IP6_FH_F_AUTH) && (target < 0))
                break;
            hdrlen = (unsigned int)(hp->hdrlen + 2) << 2;
        } else {
            hdrlen = (unsigned int)(hp->hdrlen + 1) << 3;
        }

        if (!found) {
            nexthdr = hp->nexthdr;
            start += hdrlen;
        }
    } while (!found);

    *offset = start;
    return nexthdr;
}

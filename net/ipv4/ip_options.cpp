// IPv4 header options: parsed once per received packet into the packet's
// `ip_options` (control block) and once per socket option or control
// message into a standalone descriptor; then applied on receive (source
// routes addressed here), on forwarding (this router's address and time),
// in replies (reversed routes), in outgoing headers and in fragments.
//
// Every walk bounds itself by the option area's length before it reads a
// byte: a received header is untrusted input.  Nothing here sleeps except
// ip_options_get and ip_options_get_from_user (process context).
#include <tovix/capability.h>
#include <tovix/icmp.h>
#include <tovix/ip.h>
#include <tovix/ip_fib.h>
#include <tovix/net_utils.h>
#include <tovix/printk.h>
#include <tovix/route.h>
#include <tovix/slab.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <uapi/tovix/icmp.h>
#include <uapi/tovix/rtnetlink.h>

namespace {

constexpr int IPHDR_LEN = sizeof(struct iphdr);

// ICMP parameter problem pointing at byte `offset` of the header.
void param_problem(struct sk_buff *skb, int offset)
{
    icmp_send(skb, ICMP_PARAMETERPROB, 0, cpu_to_be32((u32)offset << 24));
}

// CIPSO: a domain of interpretation, then tags {type, length, data} from
// byte 6 on, each with a non-zero length that stays inside the option.
// 0, or the offset inside the option of the byte at fault.
int cipso_check(const unsigned char *optptr, int optlen)
{
    if (optlen < 8)
        return 1;
    if (optptr[2] == 0 && optptr[3] == 0 && optptr[4] == 0 && optptr[5] == 0)
        return 2;
    for (int off = 6; off < optlen;) {
        if (off + 1 >= optlen)
            return off;
        int tag_len = optptr[off + 1];
        if (tag_len == 0 || off + tag_len > optlen)
            return off + 1;
        off += tag_len;
    }
    return 0;
}

// A route or timestamp option's fixed part: 0 when it is whole, else the
// offset inside the option of the byte at fault (its length below
// `min_len`, its pointer below `min_ptr`).
int bad_header(const unsigned char *optptr, int optlen, int min_len, int min_ptr)
{
    if (optlen < min_len)
        return 1;
    if (optptr[2] < min_ptr)
        return 2;
    return 0;
}

// A record-route or timestamp option: -1 when it may be filled in, else
// the offset inside the option of the byte at fault (a second one of its
// kind, a bad fixed part, a pointer inside it with no room for a slot).
int record_fault(const unsigned char *optptr, int optlen, bool seen, int min_len, int min_ptr)
{
    if (seen)
        return 0;
    if (int bad = bad_header(optptr, optlen, min_len, min_ptr))
        return bad;
    if (optptr[2] <= optlen && optptr[2] + 3 > optlen)
        return 2;
    return -1;
}

// The record at the option's pointer comes off again: the pointer steps
// back a slot and the slot reads as zero.
void unrecord(unsigned char *optptr)
{
    optptr[2] -= 4;
    memset(&optptr[optptr[2] - 1], 0, 4);
}

// The namespace of a packet: its device's on the way in or through, its
// route's on the way out, and once it waits in a socket's queue (which
// keeps neither device nor route) the receiving socket's.
struct net *skb_net_of(const struct sk_buff *skb)
{
    if (skb->dev)
        return dev_net(skb->dev);
    if (skb_dst(skb))
        return dev_net(skb_dst(skb)->dev);
    return sock_net(skb->sk);
}

} // namespace

int ip_options_compile(struct net *net, struct ip_options *opt, struct sk_buff *skb)
{
    unsigned char *start = skb ? skb_network_header(skb) + IPHDR_LEN : opt->__data;
    unsigned char *optptr = start;
    int fault = -1; // header offset of the byte at fault
    __be32 spec_dst = 0;
    bool have_spec_dst = false;
    auto at = [&](const unsigned char *p) { return IPHDR_LEN + (int)(p - start); };
    // This host's address into the slot at the option's pointer.
    auto record_this_host = [&](unsigned char *optptr) {
        if (!have_spec_dst) {
            spec_dst = fib_compute_spec_dst(skb);
            have_spec_dst = true;
        }
        memcpy(&optptr[optptr[2] - 1], &spec_dst, 4);
    };
    auto user_may = [&]() { return ns_capable(net->user_ns, CAP_NET_RAW); };

    for (int l = opt->optlen; l > 0;) {
        if (*optptr == IPOPT_END) {
            // Whatever follows the end is padding: it must read as End.
            for (optptr++, l--; l > 0; optptr++, l--) {
                if (*optptr != IPOPT_END) {
                    *optptr = IPOPT_END;
                    opt->is_changed = 1;
                }
            }
            break;
        }
        if (*optptr == IPOPT_NOOP) {
            l--;
            optptr++;
            continue;
        }
        if (l < 2) {
            fault = at(optptr);
            break;
        }
        int optlen = optptr[1];
        if (optlen < 2 || optlen > l) {
            fault = at(optptr);
            break;
        }
        switch (*optptr) {
        case IPOPT_SSRR:
        case IPOPT_LSRR:
            if (int bad = bad_header(optptr, optlen, 3, 4)) {
                fault = at(optptr + bad);
                break;
            }
            if (opt->srr) {
                fault = at(optptr);
                break;
            }
            if (!skb) {
                // A user's route: the first hop leaves the option, which
                // keeps its last slot for the final destination.
                if (optptr[2] != 4 || optlen < 7 || ((optlen - 3) & 3)) {
                    fault = at(optptr + 1);
                    break;
                }
                memcpy(&opt->faddr, &optptr[3], 4);
                if (optlen > 7)
                    memmove(&optptr[3], &optptr[7], optlen - 7);
            }
            opt->is_strictroute = (optptr[0] == IPOPT_SSRR);
            opt->srr = (unsigned char)at(optptr);
            break;
        case IPOPT_RR:
            if (int bad = record_fault(optptr, optlen, opt->rr, 3, 4); bad >= 0) {
                fault = at(optptr + bad);
                break;
            }
            if (optptr[2] <= optlen) {
                if (skb) {
                    record_this_host(optptr);
                    opt->is_changed = 1;
                }
                optptr[2] += 4;
                opt->rr_needaddr = 1;
            }
            opt->rr = (unsigned char)at(optptr);
            break;
        case IPOPT_TIMESTAMP:
            if (int bad = record_fault(optptr, optlen, opt->ts, 4, 5); bad >= 0) {
                fault = at(optptr + bad);
                break;
            }
            if (optptr[2] <= optlen) {
                unsigned char *timeptr = nullptr;
                switch (optptr[3] & 0xF) {
                case IPOPT_TS_TSONLY:
                    if (skb)
                        timeptr = &optptr[optptr[2] - 1];
                    opt->ts_needtime = 1;
                    optptr[2] += 4;
                    break;
                case IPOPT_TS_TSANDADDR:
                    if (optptr[2] + 7 > optlen) {
                        fault = at(optptr + 2);
                        break;
                    }
                    if (skb) {
                        record_this_host(optptr);
                        timeptr = &optptr[optptr[2] + 3];
                    }
                    opt->ts_needaddr = 1;
                    opt->ts_needtime = 1;
                    optptr[2] += 8;
                    break;
                case IPOPT_TS_PRESPEC: {
                    if (optptr[2] + 7 > optlen) {
                        fault = at(optptr + 2);
                        break;
                    }
                    __be32 addr;
                    memcpy(&addr, &optptr[optptr[2] - 1], 4);
                    // Another host's turn: leave the option alone.
                    if (inet_addr_type(net, addr) == RTN_UNICAST)
                        break;
                    if (skb)
                        timeptr = &optptr[optptr[2] + 3];
                    opt->ts_needtime = 1;
                    optptr[2] += 8;
                    break;
                }
                default:
                    if (!skb && !user_may())
                        fault = at(optptr + 3);
                    break;
                }
                if (fault >= 0)
                    break;
                if (timeptr) {
                    __be32 midtime = inet_current_timestamp();
                    memcpy(timeptr, &midtime, 4);
                    opt->is_changed = 1;
                }
            } else if ((optptr[3] & 0xF) != IPOPT_TS_PRESPEC) {
                unsigned int overflow = optptr[3] >> 4;
                if (overflow == 15) {
                    fault = at(optptr + 3);
                    break;
                }
                if (skb) {
                    optptr[3] = (unsigned char)((optptr[3] & 0xF) | ((overflow + 1) << 4));
                    opt->is_changed = 1;
                }
            }
            opt->ts = (unsigned char)at(optptr);
            break;
        case IPOPT_RA:
            if (optlen < 4) {
                fault = at(optptr + 1);
                break;
            }
            if (optptr[2] == 0 && optptr[3] == 0)
                opt->router_alert = (unsigned char)at(optptr);
            break;
        case IPOPT_CIPSO: {
            if ((!skb && !user_may()) || opt->cipso) {
                fault = at(optptr);
                break;
            }
            opt->cipso = (unsigned char)at(optptr);
            int bad = cipso_check(optptr, optlen);
            if (bad)
                fault = at(optptr + bad);
            break;
        }
        default:
            // Passed through unchanged, but a user sets them only with
            // the right to craft raw packets.
            if (!skb && !user_may())
                fault = at(optptr);
            break;
        }
        if (fault >= 0)
            break;
        l -= optlen;
        optptr += optlen;
    }

    if (fault < 0)
        return 0;
    if (skb)
        param_problem(skb, fault);
    return -EINVAL;
}

int ip_options_rcv_srr(struct sk_buff *skb)
{
    struct ip_options *opt = &IPCB(skb)->opt;
    struct iphdr *iph = ip_hdr(skb);
    unsigned char *optptr = skb_network_header(skb) + opt->srr;
    struct rtable *rt = skb_rtable(skb);

    if (!rt)
        return 0;
    if (skb->pkt_type != PACKET_HOST)
        return -EINVAL;
    if (rt->rt_type == RTN_UNICAST) {
        if (!opt->is_strictroute)
            return 0;
        param_problem(skb, 16);
        return -EINVAL;
    }
    if (rt->rt_type != RTN_LOCAL)
        return -EINVAL;

    int srrptr = optptr[2];
    int srrspace = optptr[1];
    __be32 nexthop = 0;
    for (; srrptr <= srrspace; srrptr += 4) {
        if (srrptr + 3 > srrspace) {
            param_problem(skb, opt->srr + 2);
            return -EINVAL;
        }
        memcpy(&nexthop, &optptr[srrptr - 1], 4);

        unsigned long orefdst = skb->_skb_refdst;
        skb_dst_set(skb, nullptr);
        int err = ip_route_input(skb, nexthop, iph->saddr, iph->tos, skb->dev);
        struct rtable *rt2 = skb_rtable(skb);
        if (err || !rt2 || (rt2->rt_type != RTN_UNICAST && rt2->rt_type != RTN_LOCAL)) {
            skb_dst_drop(skb);
            skb->_skb_refdst = orefdst;
            return -EINVAL;
        }
        // The new route replaces the one kept aside.
        if (!(orefdst & SKB_DST_NOREF) && (orefdst & SKB_DST_PTRMASK))
            dst_release((struct dst_entry *)(orefdst & SKB_DST_PTRMASK));
        if (rt2->rt_type != RTN_LOCAL)
            break;
        // This host again: the next address is the destination.
        iph->daddr = nexthop;
        opt->is_changed = 1;
    }
    if (srrptr <= srrspace) {
        opt->srr_is_hit = 1;
        opt->nexthop = nexthop;
        opt->is_changed = 1;
    }
    return 0;
}

void ip_forward_options(struct sk_buff *skb)
{
    struct ip_options *opt = &IPCB(skb)->opt;
    struct rtable *rt = skb_rtable(skb);
    unsigned char *raw = skb_network_header(skb);
    unsigned char *optptr;

    if (opt->rr_needaddr) {
        optptr = raw + opt->rr;
        ip_rt_get_source(&optptr[optptr[2] - 5], skb, rt);
        opt->is_changed = 1;
    }
    if (opt->srr_is_hit) {
        optptr = raw + opt->srr;
        int srrptr = optptr[2];
        int srrspace = optptr[1];
        for (; srrptr + 3 <= srrspace; srrptr += 4) {
            if (memcmp(&opt->nexthop, &optptr[srrptr - 1], 4) == 0)
                break;
        }
        if (srrptr + 3 <= srrspace) {
            opt->is_changed = 1;
            ip_hdr(skb)->daddr = opt->nexthop;
            ip_rt_get_source(&optptr[srrptr - 1], skb, rt);
            optptr[2] = (unsigned char)(srrptr + 4);
        } else if (net_ratelimit()) {
            pr_crit("IPv4: %s(): Argh! Destination lost!\n", "ip_forward_options");
        }
        if (opt->ts_needaddr) {
            optptr = raw + opt->ts;
            ip_rt_get_source(&optptr[optptr[2] - 9], skb, rt);
            opt->is_changed = 1;
        }
    }
    if (opt->is_changed) {
        opt->is_changed = 0;
        ip_send_check(ip_hdr(skb));
    }
}

void ip_options_build(struct sk_buff *skb, struct ip_options *opt, __be32 daddr, struct rtable *rt, int is_frag)
{
    unsigned char *iph = skb_network_header(skb);

    memcpy(&IPCB(skb)->opt, opt, sizeof(struct ip_options));
    memcpy(iph + IPHDR_LEN, opt->__data, opt->optlen);
    opt = &IPCB(skb)->opt;

    if (opt->srr)
        memcpy(iph + opt->srr + iph[opt->srr + 1] - 4, &daddr, 4);

    if (!is_frag) {
        if (opt->rr_needaddr)
            ip_rt_get_source(iph + opt->rr + iph[opt->rr + 2] - 5, skb, rt);
        if (opt->ts_needaddr)
            ip_rt_get_source(iph + opt->ts + iph[opt->ts + 2] - 9, skb, rt);
        if (opt->ts_needtime) {
            __be32 midtime = inet_current_timestamp();
            memcpy(iph + opt->ts + iph[opt->ts + 2] - 5, &midtime, 4);
        }
        return;
    }
    // Later fragments carry neither route records nor timestamps.
    if (opt->rr) {
        memset(iph + opt->rr, IPOPT_NOP, iph[opt->rr + 1]);
        opt->rr = 0;
        opt->rr_needaddr = 0;
    }
    if (opt->ts) {
        memset(iph + opt->ts, IPOPT_NOP, iph[opt->ts + 1]);
        opt->ts = 0;
        opt->ts_needaddr = 0;
        opt->ts_needtime = 0;
    }
}

int ip_options_echo(struct ip_options *dopt, struct sk_buff *skb)
{
    const struct ip_options *sopt = &IPCB(skb)->opt;
    memset(dopt, 0, sizeof(struct ip_options));
    if (sopt->optlen == 0)
        return 0;

    unsigned char *sptr = skb_network_header(skb);
    unsigned char *dptr = dopt->__data;
    // Appends `len` bytes to the reply's options; where they went is
    // `*where` (a header offset).  The copy, for the caller to adjust.
    auto append = [&](const unsigned char *from, int len, unsigned char *where) {
        unsigned char *to = dptr;
        *where = (unsigned char)(dopt->optlen + IPHDR_LEN);
        memcpy(to, from, len);
        dptr += len;
        dopt->optlen = (unsigned char)(dopt->optlen + len);
        return to;
    };

    if (sopt->rr) {
        int optlen = sptr[sopt->rr + 1];
        int soffset = sptr[sopt->rr + 2];
        unsigned char *rr = append(sptr + sopt->rr, optlen, &dopt->rr);
        if (sopt->rr_needaddr && soffset <= optlen) {
            if (soffset + 3 > optlen)
                return -EINVAL;
            rr[2] = (unsigned char)(soffset + 4);
            dopt->rr_needaddr = 1;
        }
    }
    if (sopt->ts) {
        int optlen = sptr[sopt->ts + 1];
        int soffset = sptr[sopt->ts + 2];
        unsigned char *ts = append(sptr + sopt->ts, optlen, &dopt->ts);
        if (soffset <= optlen) {
            if (sopt->ts_needaddr) {
                if (soffset + 3 > optlen)
                    return -EINVAL;
                dopt->ts_needaddr = 1;
                soffset += 4;
            }
            if (sopt->ts_needtime) {
                if (soffset + 3 > optlen)
                    return -EINVAL;
                if ((ts[3] & 0xF) != IPOPT_TS_PRESPEC) {
                    dopt->ts_needtime = 1;
                    soffset += 4;
                } else if (soffset + 7 <= optlen) {
                    __be32 addr;
                    memcpy(&addr, ts + soffset - 1, 4);
                    if (inet_addr_type(skb_net_of(skb), addr) != RTN_UNICAST) {
                        dopt->ts_needtime = 1;
                        soffset += 8;
                    }
                }
            }
            ts[2] = (unsigned char)soffset;
        }
    }
    if (sopt->srr) {
        const unsigned char *start = sptr + sopt->srr;
        int optlen = start[1];
        int ptr = start[2];
        if (ptr > optlen)
            ptr = optlen + 1;
        // Slots before the pointer are the hops already traversed.
        int traversed = ptr >= 4 ? (ptr - 4) / 4 : 0;
        if (traversed > 0) {
            auto slot = [&](int i) { return start + 3 + 4 * i; };
            int first = 0;
            if (memcmp(&ip_hdr(skb)->saddr, slot(0), 4) == 0)
                first = 1; // a route that starts at the sender is not echoed to it
            int slots = traversed - 1 - first;
            if (slots >= 1) {
                dopt->srr = (unsigned char)(dopt->optlen + IPHDR_LEN);
                memcpy(&dopt->faddr, slot(traversed - 1), 4);
                dptr[0] = start[0];
                dptr[1] = (unsigned char)((slots + 1) * 4 + 3);
                dptr[2] = 4;
                for (int i = 0; i < slots; i++)
                    memcpy(dptr + 3 + 4 * i, slot(traversed - 2 - i), 4);
                memset(dptr + 3 + 4 * slots, 0, 4); // the final destination, filled by the builder
                dopt->is_strictroute = sopt->is_strictroute;
                int len = dptr[1];
                dptr += len;
                dopt->optlen = (unsigned char)(dopt->optlen + len);
            }
        }
    }
    if (sopt->cipso)
        append(sptr + sopt->cipso, sptr[sopt->cipso + 1], &dopt->cipso);
    while (dopt->optlen & 3) {
        *dptr++ = IPOPT_END;
        dopt->optlen++;
    }
    return 0;
}

void ip_options_fragment(struct sk_buff *skb)
{
    unsigned char *optptr = skb_network_header(skb) + IPHDR_LEN;
    struct ip_options *opt = &IPCB(skb)->opt;

    for (int l = opt->optlen; l > 0;) {
        if (*optptr == IPOPT_END)
            break;
        if (*optptr == IPOPT_NOOP) {
            l--;
            optptr++;
            continue;
        }
        if (l < 2)
            return;
        int optlen = optptr[1];
        if (optlen < 2 || optlen > l)
            return;
        if (!IPOPT_COPIED(*optptr))
            memset(optptr, IPOPT_NOOP, optlen);
        l -= optlen;
        optptr += optlen;
    }
    opt->ts = 0;
    opt->rr = 0;
    opt->rr_needaddr = 0;
    opt->ts_needaddr = 0;
    opt->ts_needtime = 0;
}

void ip_options_undo(struct ip_options *opt)
{
    if (opt->srr) {
        unsigned char *optptr = opt->__data + opt->srr - IPHDR_LEN;
        memmove(optptr + 7, optptr + 3, optptr[1] - 7);
        memcpy(optptr + 3, &opt->faddr, 4);
    }
    if (opt->rr_needaddr)
        unrecord(opt->__data + opt->rr - IPHDR_LEN);
    if (opt->ts) {
        unsigned char *optptr = opt->__data + opt->ts - IPHDR_LEN;
        if (opt->ts_needtime) {
            unrecord(optptr);
            if ((optptr[3] & 0xF) == IPOPT_TS_PRESPEC)
                optptr[2] -= 4;
        }
        if (opt->ts_needaddr)
            unrecord(optptr);
    }
}

namespace {

// A descriptor with room for `optlen` option bytes padded to a word;
// nullptr with *err set when the length is out of range or memory short.
struct ip_options_rcu *ip_options_get_alloc(int optlen, int *err)
{
    // The descriptor counts option bytes in one byte; the callers never
    // pass more than the header can hold.
    if (optlen < 0 || optlen > MAX_IPOPTLEN) {
        *err = -EINVAL;
        return nullptr;
    }
    auto *opt =
        (struct ip_options_rcu *)kzalloc(sizeof(struct ip_options_rcu) + ((optlen + 3) & ~3), GFP_KERNEL_CTX);
    if (!opt)
        *err = -ENOMEM;
    return opt;
}

int ip_options_get_finish(struct net *net, struct ip_options_rcu **optp, struct ip_options_rcu *opt, int optlen)
{
    while (optlen & 3)
        opt->opt.__data[optlen++] = IPOPT_END;
    opt->opt.optlen = (unsigned char)optlen;
    if (optlen && ip_options_compile(net, &opt->opt, nullptr)) {
        kfree(opt);
        return -EINVAL;
    }
    kfree(*optp);
    *optp = opt;
    return 0;
}

} // namespace

int ip_options_get_from_user(struct net *net, struct ip_options_rcu **optp, unsigned char __user *data, int optlen)
{
    int err;
    struct ip_options_rcu *opt = ip_options_get_alloc(optlen, &err);
    if (!opt)
        return err;
    if (optlen && copy_from_user(opt->opt.__data, data, optlen)) {
        kfree(opt);
        return -EFAULT;
    }
    return ip_options_get_finish(net, optp, opt, optlen);
}

int ip_options_get(struct net *net, struct ip_options_rcu **optp, unsigned char *data, int optlen)
{
    int err;
    struct ip_options_rcu *opt = ip_options_get_alloc(optlen, &err);
    if (!opt)
        return err;
    if (optlen)
        memcpy(opt->opt.__data, data, optlen);
    return ip_options_get_finish(net, optp, opt, optlen);
}

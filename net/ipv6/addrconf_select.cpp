// Source address selection's ten rules and the address-label entries'
// matching and ordering: arithmetic over plain views, with no kernel
// state, so the host tests run the very code the kernel does.
#include <tovix/errno.h>
#include <tovix/ipv6_saddr.h>
#include <uapi/tovix/if_addr_flags.h>

namespace {

// Values the rules and the label kinds read of a type word.
constexpr unsigned int TYPE_LOOPBACK = 0x0010;
constexpr unsigned int TYPE_COMPATV4 = 0x0080;
constexpr unsigned int TYPE_MAPPED = 0x1000;
constexpr unsigned int TYPE_KINDS = TYPE_MAPPED | TYPE_COMPATV4 | TYPE_LOOPBACK; // 0x1090

constexpr unsigned int PREFER_SRC_TMP = 0x0001;
constexpr unsigned int PREFER_SRC_PUBLIC = 0x0002;
constexpr unsigned int PREFER_SRC_COA = 0x0004;

u32 be32_of(const struct in6_addr *a, int i)
{
    const u8 *p = a->s6_addr + 4 * i;
    return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3];
}

bool addr_equal(const struct in6_addr *a, const struct in6_addr *b)
{
    for (int i = 0; i < 16; i++)
        if (a->s6_addr[i] != b->s6_addr[i])
            return false;
    return true;
}

// Leading bits the two addresses share (128 when equal).
int common_prefix_len(const struct in6_addr *a, const struct in6_addr *b)
{
    for (int i = 0; i < 4; i++) {
        u32 x = be32_of(a, i) ^ be32_of(b, i);
        if (x)
            return i * 32 + __builtin_clz(x);
    }
    return 128;
}

bool prefix_covers(const struct in6_addr *prefix, const struct in6_addr *addr, int plen)
{
    return common_prefix_len(prefix, addr) >= plen;
}

// 2001:10::/28, the ORCHID block.
bool addr_orchid(const struct in6_addr *a) { return (be32_of(a, 0) & 0xfffffff0u) == 0x20010010u; }

int rule_value(const struct ipv6_saddr_cand *c, const struct ipv6_saddr_dst *dst, int rule)
{
    switch (rule) {
    case IPV6_SADDR_RULE_INIT:
        return 1;
    case IPV6_SADDR_RULE_LOCAL:
        return addr_equal(&c->addr, dst->addr);
    case IPV6_SADDR_RULE_SCOPE:
        // Within scopes reaching the destination the smallest wins; below
        // them the largest, and any reaching scope beats every other.
        return c->src_scope >= dst->scope ? -c->src_scope : c->src_scope - 128;
    case IPV6_SADDR_RULE_PREFERRED:
        return (c->addr_type & TYPE_KINDS) || !(c->flags & (IFA_F_DEPRECATED | IFA_F_OPTIMISTIC));
    case IPV6_SADDR_RULE_HOA:
        if (dst->prefs & PREFER_SRC_COA)
            return !(c->flags & IFA_F_HOMEADDRESS);
        return (c->flags & IFA_F_HOMEADDRESS) != 0;
    case IPV6_SADDR_RULE_OIF:
        return !dst->ifindex || dst->ifindex == c->ifindex;
    case IPV6_SADDR_RULE_LABEL:
        return c->label == dst->label;
    case IPV6_SADDR_RULE_PRIVACY: {
        bool preftmp = (dst->prefs & (PREFER_SRC_TMP | PREFER_SRC_PUBLIC)) ? (dst->prefs & PREFER_SRC_TMP) != 0
                                                                           : c->use_tempaddr >= 2;
        return ((c->flags & IFA_F_TEMPORARY) != 0) == preftmp;
    }
    case IPV6_SADDR_RULE_ORCHID:
        return addr_orchid(&c->addr) == addr_orchid(dst->addr);
    case IPV6_SADDR_RULE_PREFIX: {
        int len = common_prefix_len(&c->addr, dst->addr);
        return len > (int)c->prefix_len ? (int)c->prefix_len : len;
    }
    default:
        return 0;
    }
}

} // namespace

extern "C" {

const struct ip6addrlbl_init_entry ip6addrlbl_init_table[IP6ADDRLBL_INIT_COUNT] = {
    {{{{0}}}, 0, 1},                                                          // ::/0
    {{{{0xfc}}}, 7, 5},                                                       // fc00::/7
    {{{{0xfe, 0xc0}}}, 10, 11},                                               // fec0::/10
    {{{{0x20, 0x02}}}, 16, 2},                                                // 2002::/16
    {{{{0x3f, 0xfe}}}, 16, 12},                                               // 3ffe::/16
    {{{{0x20, 0x01}}}, 32, 6},                                                // 2001::/32
    {{{{0x20, 0x01, 0x00, 0x10}}}, 28, 7},                                    // 2001:10::/28
    {{{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}}}, 96, 4},                  // ::ffff:0:0/96
    {{{{0}}}, 96, 3},                                                         // ::/96
    {{{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}}, 128, 0},           // ::1/128
};

int ipv6_saddr_rule(struct ipv6_saddr_score *score, const struct ipv6_saddr_dst *dst, int rule)
{
    if (!score->cand)
        return 0; // the empty best loses at the first rule
    if (rule <= score->rule) {
        if (rule == IPV6_SADDR_RULE_SCOPE)
            return score->scopedist;
        if (rule == IPV6_SADDR_RULE_PREFIX)
            return score->matchlen;
        return (score->scorebits >> rule) & 1;
    }
    int ret = rule_value(score->cand, dst, rule);
    if (rule == IPV6_SADDR_RULE_SCOPE)
        score->scopedist = ret;
    else if (rule == IPV6_SADDR_RULE_PREFIX)
        score->matchlen = ret;
    else if (ret)
        score->scorebits |= 1u << rule;
    else
        score->scorebits &= ~(1u << rule);
    score->rule = rule;
    return ret;
}

int ipv6_saddr_compare(struct ipv6_saddr_score *best, struct ipv6_saddr_score *cand,
                       const struct ipv6_saddr_dst *dst)
{
    for (int i = 0; i < IPV6_SADDR_RULE_MAX; i++) {
        int hi = ipv6_saddr_rule(best, dst, i);
        int mine = ipv6_saddr_rule(cand, dst, i);
        if (hi > mine)
            return -1;
        if (hi < mine)
            return 1;
    }
    return 0;
}

int ip6addrlbl_key_init(struct ip6addrlbl_key *key, const struct in6_addr *prefix, unsigned int prefix_type,
                        int prefixlen, int ifindex, u32 label)
{
    if (prefixlen < 0 || prefixlen > 128)
        return -EINVAL;
    int addrtype = (int)(prefix_type & TYPE_KINDS);
    switch (addrtype) {
    case TYPE_MAPPED:
        if (prefixlen > 96)
            return -EINVAL;
        if (prefixlen < 96)
            addrtype = 0;
        break;
    case TYPE_COMPATV4:
        if (prefixlen != 96)
            addrtype = 0;
        break;
    case TYPE_LOOPBACK:
        if (prefixlen != 128)
            addrtype = 0;
        break;
    default:
        break;
    }
    for (int i = 0; i < 16; i++) {
        int bits = prefixlen - 8 * i;
        u8 mask = bits >= 8 ? 0xff : bits <= 0 ? 0 : (u8)(0xff00 >> bits);
        key->prefix.s6_addr[i] = prefix->s6_addr[i] & mask;
    }
    key->prefixlen = prefixlen;
    key->ifindex = ifindex;
    key->addrtype = addrtype;
    key->label = label;
    return 0;
}

bool ip6addrlbl_match(const struct ip6addrlbl_key *key, const struct in6_addr *addr, int type, int ifindex)
{
    if (key->ifindex && key->ifindex != ifindex)
        return false;
    if (key->addrtype && key->addrtype != type)
        return false;
    return prefix_covers(&key->prefix, addr, key->prefixlen);
}

bool ip6addrlbl_goes_before(const struct ip6addrlbl_key *new_key, const struct ip6addrlbl_key *old)
{
    return (old->prefixlen == new_key->prefixlen && old->ifindex == 0) || old->prefixlen < new_key->prefixlen;
}

bool ip6addrlbl_same(const struct ip6addrlbl_key *a, const struct ip6addrlbl_key *b)
{
    return a->prefixlen == b->prefixlen && a->ifindex == b->ifindex && addr_equal(&a->prefix, &b->prefix);
}

} // extern "C"

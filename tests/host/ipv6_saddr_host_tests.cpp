// Source address selection and address labels on the host: the ten rules
// over tables of candidate sets (each row a destination, its candidates
// and the one that must win), the rules' memory of results, and the
// default label table with the address kinds of new entries.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tovix/errno.h>
#include <tovix/ipv6_saddr.h>
#include <tovix/ipv6_wire.h>
#include <uapi/tovix/if_addr_flags.h>

namespace {

// "2001:db8::1", "::ffff:10.0.0.1": groups, one "::", a dotted tail.
struct in6_addr A(const char *text)
{
    std::vector<unsigned> head, tail;
    std::vector<unsigned> *cur = &head;
    std::string s(text);
    size_t i = 0;
    if (s.compare(0, 2, "::") == 0) {
        cur = &tail;
        i = 2;
    }
    while (i < s.size()) {
        size_t end = s.find(':', i);
        std::string part = s.substr(i, end == std::string::npos ? std::string::npos : end - i);
        if (part.find('.') != std::string::npos) {
            unsigned b[4] = {};
            size_t at = 0;
            for (unsigned &octet : b) {
                size_t used = 0;
                octet = (unsigned)std::stoul(part.substr(at), &used, 10);
                at += used + 1;
            }
            cur->push_back(b[0] << 8 | b[1]);
            cur->push_back(b[2] << 8 | b[3]);
        } else if (!part.empty()) {
            cur->push_back((unsigned)std::stoul(part, nullptr, 16));
        }
        if (end == std::string::npos)
            break;
        if (s.compare(end, 2, "::") == 0) {
            cur = &tail;
            i = end + 2;
        } else {
            i = end + 1;
        }
    }
    std::vector<unsigned> groups = head;
    groups.resize(8 - tail.size(), 0);
    groups.insert(groups.end(), tail.begin(), tail.end());
    EXPECT_EQ(groups.size(), 8u) << text;
    struct in6_addr a{};
    for (int g = 0; g < 8; g++) {
        a.s6_addr[2 * g] = (unsigned char)(groups[g] >> 8);
        a.s6_addr[2 * g + 1] = (unsigned char)groups[g];
    }
    return a;
}

// The default table as every namespace has it: entries inserted by the
// kernel's ordering rule, looked up first match first.
struct label_table {
    std::vector<ip6addrlbl_key> keys;

    label_table()
    {
        for (const auto &e : ip6addrlbl_init_table)
            EXPECT_EQ(add(e.prefix, e.prefixlen, 0, e.label), 0);
    }

    int add(const struct in6_addr &prefix, int plen, int ifindex, u32 label)
    {
        ip6addrlbl_key k;
        int err = ip6addrlbl_key_init(&k, &prefix, __ipv6_addr_type(&prefix) & 0xffff, plen, ifindex, label);
        if (err)
            return err;
        size_t pos = 0;
        for (; pos < keys.size(); pos++) {
            if (ip6addrlbl_same(&k, &keys[pos]))
                return -EEXIST;
            if (ip6addrlbl_goes_before(&k, &keys[pos]))
                break;
        }
        keys.insert(keys.begin() + (long)pos, k);
        return 0;
    }

    u32 label(const struct in6_addr &addr, int ifindex) const
    {
        int type = (int)(__ipv6_addr_type(&addr) & (IN6T_MAPPED | IN6T_COMPATV4 | IN6T_LOOPBACK));
        for (const auto &k : keys)
            if (ip6addrlbl_match(&k, &addr, type, ifindex))
                return k.label;
        return 0xffffffffu;
    }
};

struct cand_spec {
    const char *addr;
    u32 flags;
    u32 plen;
    int ifindex;
    int use_tempaddr;
};

struct saddr_case {
    const char *what;
    const char *dst;
    int oif;
    unsigned int prefs;
    std::vector<cand_spec> cands;
    int winner;
};

struct ipv6_saddr_cand view_of(const label_table &lt, const cand_spec &c)
{
    struct ipv6_saddr_cand v{};
    v.addr = A(c.addr);
    unsigned int word = __ipv6_addr_type(&v.addr);
    v.addr_type = word & 0xffff;
    v.src_scope = word == 0 ? -1 : (int)((word >> 16) & 0xf);
    v.flags = c.flags;
    v.prefix_len = c.plen;
    v.ifindex = c.ifindex;
    v.label = lt.label(v.addr, c.ifindex);
    v.use_tempaddr = c.use_tempaddr;
    return v;
}

// The candidates in order against the best so far, as the kernel walks
// its addresses: the index of the winner, -1 for none.
int select(const label_table &lt, const saddr_case &sc)
{
    struct in6_addr daddr = A(sc.dst);
    unsigned int word = __ipv6_addr_type(&daddr);
    struct ipv6_saddr_dst dst{};
    dst.addr = &daddr;
    dst.ifindex = sc.oif;
    dst.scope = word == 0 ? -1 : (int)((word >> 16) & 0xf);
    dst.label = lt.label(daddr, sc.oif);
    dst.prefs = sc.prefs;

    std::vector<ipv6_saddr_cand> views;
    for (const auto &c : sc.cands)
        views.push_back(view_of(lt, c));
    ipv6_saddr_score best{};
    best.rule = -1;
    int winner = -1;
    for (size_t i = 0; i < views.size(); i++) {
        ipv6_saddr_score s{};
        s.rule = -1;
        s.cand = &views[i];
        if (ipv6_saddr_compare(&best, &s, &dst) > 0) {
            best = s;
            winner = (int)i;
        }
    }
    return winner;
}

constexpr u32 PERM = IFA_F_PERMANENT;
constexpr int PREFER_TMP = 0x1, PREFER_PUBLIC = 0x2, PREFER_COA = 0x4;

TEST(SourceSelection, RulesOverCandidateSets)
{
    const std::vector<saddr_case> cases = {
        {"link-local destination: the link-local source wins by scope", "fe80::1", 2, 0,
         {{"2001:db8::1", PERM, 64, 2, 0}, {"fe80::2", PERM, 64, 2, 0}}, 1},
        {"global destination: a global source beats a link-local one", "2001:db8:5::1", 0, 0,
         {{"fe80::2", PERM, 64, 2, 0}, {"2001:db8:1::1", PERM, 64, 2, 0}}, 1},
        {"below the destination's scope the larger scope wins", "2001:db8:5::1", 0, 0,
         {{"fe80::2", PERM, 64, 2, 0}, {"fec0::1", PERM, 64, 2, 0}}, 1},
        {"the destination itself wins before any other rule", "2001:db8::7", 0, 0,
         {{"2001:db8::8", PERM, 64, 2, 0}, {"2001:db8::7", IFA_F_DEPRECATED, 64, 3, 0}}, 1},
        {"a deprecated address loses to a preferred one (rule 3)", "2001:db8::1", 0, 0,
         {{"2001:db8::10", IFA_F_DEPRECATED, 64, 2, 0}, {"2001:db8::20", PERM, 64, 2, 0}}, 1},
        {"an optimistic address is not preferred either", "2001:db8::1", 0, 0,
         {{"2001:db8::10", IFA_F_OPTIMISTIC, 64, 2, 0}, {"2001:db8::20", 0, 64, 2, 0}}, 1},
        {"the home address wins without the care-of preference", "2001:db8:9::1", 0, 0,
         {{"2001:db8:1::1", PERM, 64, 2, 0}, {"2001:db8:1::2", IFA_F_HOMEADDRESS, 64, 2, 0}}, 1},
        {"with the care-of preference the other one wins", "2001:db8:9::1", 0, PREFER_COA,
         {{"2001:db8:1::2", IFA_F_HOMEADDRESS, 64, 2, 0}, {"2001:db8:1::1", PERM, 64, 2, 0}}, 1},
        {"the outgoing device's address wins (rule 5)", "2001:db8:9::1", 3, 0,
         {{"2001:db8:1::1", PERM, 64, 2, 0}, {"2001:db8:2::1", PERM, 64, 3, 0}}, 1},
        {"a matching label beats a longer common prefix", "2002:c000:201::9", 0, 0,
         {{"2002::1", PERM, 16, 2, 0}, {"2001:db8::1", PERM, 64, 2, 0}}, 0},
        {"the label rule: 2002::/16 source for a 2002::/16 destination", "2002:c000:201::9", 0, 0,
         {{"2001:db8::1", PERM, 64, 2, 0}, {"2002:c000:202::1", PERM, 48, 2, 0}}, 1},
        {"use_tempaddr 2: the temporary address wins", "2001:db8:9::1", 0, 0,
         {{"2001:db8:1::1", PERM, 64, 2, 2}, {"2001:db8:1::77", IFA_F_TEMPORARY, 64, 2, 2}}, 1},
        {"use_tempaddr 2 with the public preference: the public one wins", "2001:db8:9::1", 0, PREFER_PUBLIC,
         {{"2001:db8:1::77", IFA_F_TEMPORARY, 64, 2, 2}, {"2001:db8:1::1", PERM, 64, 2, 2}}, 1},
        {"the temporary preference wins over use_tempaddr 0", "2001:db8:9::1", 0, PREFER_TMP,
         {{"2001:db8:1::1", PERM, 64, 2, 0}, {"2001:db8:1::77", IFA_F_TEMPORARY, 64, 2, 0}}, 1},
        {"the longest common prefix wins (rule 9)", "2001:db8:1::5", 0, 0,
         {{"2001:db8:2::1", PERM, 64, 2, 0}, {"2001:db8:1::1", PERM, 64, 3, 0}}, 1},
        {"the common prefix counts only up to the prefix length", "2001:db8:1::5", 0, 0,
         {{"2001:db8:1::4", PERM, 32, 2, 0}, {"2001:db8:1:0:8000::1", PERM, 64, 2, 0}}, 1},
        {"loopback-type sources stay preferred though deprecated", "2001:db8::1", 0, 0,
         {{"fe80::1", IFA_F_DEPRECATED, 64, 1, 0}, {"::1", IFA_F_DEPRECATED, 128, 1, 0}}, 1},
        {"all rules tie: the address met first stays", "2001:db8:9::1", 0, 0,
         {{"2001:db8:1::1", PERM, 64, 2, 0}, {"2001:db8:1::2", PERM, 64, 3, 0}}, 0},
        {"no candidate: none", "2001:db8::1", 0, 0, {}, -1},
    };
    label_table lt;
    for (const auto &sc : cases)
        EXPECT_EQ(select(lt, sc), sc.winner) << sc.what;
}

// A rule already evaluated for a candidate is answered from its score, so
// the best is read once per rule however many candidates follow.
TEST(SourceSelection, ResultsAreRememberedPerRule)
{
    label_table lt;
    struct in6_addr daddr = A("2001:db8::1");
    struct ipv6_saddr_dst dst{};
    dst.addr = &daddr;
    dst.scope = 14;
    dst.label = lt.label(daddr, 0);

    struct ipv6_saddr_cand best_view = view_of(lt, {"2001:db8::10", PERM, 64, 2, 0});
    struct ipv6_saddr_cand other = view_of(lt, {"2001:db8::20", PERM, 64, 2, 0});
    ipv6_saddr_score best{}, cand{};
    best.rule = cand.rule = -1;
    best.cand = &best_view;
    cand.cand = &other;
    EXPECT_EQ(ipv6_saddr_compare(&best, &cand, &dst), 0);
    EXPECT_EQ(best.rule, IPV6_SADDR_RULE_PREFIX);
    int matchlen = best.matchlen;

    // Changing the best's record now changes none of its answers.
    best_view.flags |= IFA_F_DEPRECATED;
    best_view.addr = A("3ffe::1");
    for (int rule = 0; rule < IPV6_SADDR_RULE_MAX; rule++)
        EXPECT_EQ(ipv6_saddr_rule(&best, &dst, rule), ipv6_saddr_rule(&cand, &dst, rule)) << rule;
    EXPECT_EQ(ipv6_saddr_rule(&best, &dst, IPV6_SADDR_RULE_PREFIX), matchlen);

    // The empty best loses at the first rule without being read.
    ipv6_saddr_score empty{};
    empty.rule = -1;
    EXPECT_EQ(ipv6_saddr_compare(&empty, &cand, &dst), 1);
}

TEST(AddressLabels, TheTenDefaults)
{
    label_table lt;
    ASSERT_EQ(lt.keys.size(), 10u);
    // Longest prefixes first, so the first match is the most specific.
    for (size_t i = 1; i < lt.keys.size(); i++)
        EXPECT_GE(lt.keys[i - 1].prefixlen, lt.keys[i].prefixlen) << i;

    const struct {
        const char *addr;
        u32 label;
    } rows[] = {
        {"::1", 0},        {"::ffff:10.0.0.1", 4}, {"2001:0:5::1", 6}, {"2002:c000:201::1", 2},
        {"fc00::1", 5},    {"fd12:3456::1", 5},    {"fec0::1", 11},    {"3ffe::1", 12},
        {"2001:10::1", 7}, {"2001:1f::1", 7},      {"2001:20::1", 1},  {"::10.0.0.1", 3},
        {"2400::1", 1},    {"fe80::1", 1},         {"::2", 3},
        // 2001::/32 is 2001:0000::/32: the documentation prefix is outside it.
        {"2001:db8::1", 1},
    };
    for (const auto &r : rows)
        EXPECT_EQ(lt.label(A(r.addr), 0), r.label) << r.addr;
}

TEST(AddressLabels, NewEntriesKindsAndOrder)
{
    const struct {
        const char *prefix;
        int plen;
        int err;
        int addrtype;
    } rows[] = {
        {"::ffff:0:0", 97, -EINVAL, 0},   // an IPv4-mapped prefix longer than 96
        {"::ffff:0:0", 96, 0, (int)IN6T_MAPPED},
        {"::ffff:0:0", 64, 0, 0},         // shorter: any address kind
        {"::10.0.0.0", 96, 0, (int)IN6T_COMPATV4},
        {"::10.0.0.0", 104, 0, 0},
        {"::1", 128, 0, (int)IN6T_LOOPBACK},
        {"::1", 127, 0, 0},
        {"2001:db8::", 129, -EINVAL, 0},
    };
    for (const auto &r : rows) {
        ip6addrlbl_key k{};
        struct in6_addr p = A(r.prefix);
        EXPECT_EQ(ip6addrlbl_key_init(&k, &p, __ipv6_addr_type(&p) & 0xffff, r.plen, 0, 9), r.err)
            << r.prefix << "/" << r.plen;
        if (!r.err)
            EXPECT_EQ(k.addrtype, r.addrtype) << r.prefix << "/" << r.plen;
    }

    // The stored prefix is cleared after its length.
    ip6addrlbl_key k{};
    struct in6_addr p = A("2001:db8:ffff::1");
    ASSERT_EQ(ip6addrlbl_key_init(&k, &p, 1, 36, 0, 9), 0);
    struct in6_addr want = A("2001:db8:f000::");
    EXPECT_TRUE(std::equal(k.prefix.s6_addr, k.prefix.s6_addr + 16, want.s6_addr));

    // A device's entry goes before the one for any device of the same
    // length and wins on that device only; the same prefix twice is refused.
    label_table lt;
    ASSERT_EQ(lt.add(A("2001:db8::"), 32, 4, 100), 0);
    EXPECT_EQ(lt.add(A("2001:db8::"), 32, 4, 101), -EEXIST);
    EXPECT_EQ(lt.label(A("2001:db8::1"), 4), 100u);
    EXPECT_EQ(lt.label(A("2001:db8::1"), 5), 1u);
    ASSERT_EQ(lt.add(A("2001:db8::"), 32, 0, 200), 0);
    EXPECT_EQ(lt.label(A("2001:db8::1"), 4), 100u);
    EXPECT_EQ(lt.label(A("2001:db8::1"), 5), 200u);
}

} // namespace

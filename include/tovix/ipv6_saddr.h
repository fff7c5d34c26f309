// Source address selection and address labels: the parts that need no
// kernel state, built into the kernel and into the host tests.
//
// The ten ordered rules compare one candidate with the best so far; each
// rule's result is remembered in the candidate's score, so the best is
// evaluated at most once per rule however many candidates follow.  The
// kernel's `ipv6_dev_get_saddr` fills the views from its address records.
#pragma once

#include <tovix/types.h>
#include <uapi/tovix/in6.h>

struct inet6_ifaddr;

enum {
    IPV6_SADDR_RULE_INIT = 0,
    IPV6_SADDR_RULE_LOCAL,
    IPV6_SADDR_RULE_SCOPE,
    IPV6_SADDR_RULE_PREFERRED,
    IPV6_SADDR_RULE_HOA,
    IPV6_SADDR_RULE_OIF,
    IPV6_SADDR_RULE_LABEL,
    IPV6_SADDR_RULE_PRIVACY,
    IPV6_SADDR_RULE_ORCHID,
    IPV6_SADDR_RULE_PREFIX,
    IPV6_SADDR_RULE_MAX
};

// The destination side of the comparison.
struct ipv6_saddr_dst {
    const struct in6_addr *addr;
    int ifindex; // outgoing device, 0 if none
    int scope;   // the destination's source scope
    u32 label;
    unsigned int prefs; // IPV6_PREFER_SRC_*
};

// What the rules read of a candidate address.
struct ipv6_saddr_cand {
    struct in6_addr addr;
    unsigned int addr_type; // type bits of the address
    int src_scope;          // scope bits of its type word (-1: unspecified)
    u32 flags;              // IFA_F_*
    u32 prefix_len;
    int ifindex;            // its device
    u32 label;              // its label (looked up with its type and device)
    int use_tempaddr;       // its device's setting
};

struct ipv6_saddr_score {
    int rule; // the last rule evaluated, -1 none
    int addr_type;
    struct inet6_ifaddr *ifa; // the kernel's record behind `cand`, if any
    const struct ipv6_saddr_cand *cand; // none: the empty best
    u32 scorebits; // bit i: boolean rule i gave 1
    int scopedist;
    int matchlen;
};

// ---- address labels

// One label entry's matching key, as stored (prefix cleared after
// `prefixlen`).
struct ip6addrlbl_key {
    struct in6_addr prefix;
    int prefixlen;
    int ifindex;  // 0: any device
    int addrtype; // IN6T_MAPPED, IN6T_COMPATV4, IN6T_LOOPBACK, or 0: any
    u32 label;
};

struct ip6addrlbl_init_entry {
    struct in6_addr prefix;
    int prefixlen;
    u32 label;
};
// The ten entries every namespace starts with, for any device.
constexpr int IP6ADDRLBL_INIT_COUNT = 10;

extern "C" {

extern const struct ip6addrlbl_init_entry ip6addrlbl_init_table[IP6ADDRLBL_INIT_COUNT];

// Rule `rule`'s result for the candidate in `score` (larger is better),
// answered from the score's memory when the rule was evaluated already.
int ipv6_saddr_rule(struct ipv6_saddr_score *score, const struct ipv6_saddr_dst *dst, int rule);
// Compares `cand` with `best` rule by rule: positive when the candidate
// wins, negative when it loses, 0 when all rules tie (the earlier stays).
int ipv6_saddr_compare(struct ipv6_saddr_score *best, struct ipv6_saddr_score *cand,
                       const struct ipv6_saddr_dst *dst);

// Fills `key` for a new entry: the prefix cleared after `prefixlen` and
// the address kind from the prefix's type bits; -EINVAL for an IPv4-mapped
// prefix longer than 96 or a length above 128.
int ip6addrlbl_key_init(struct ip6addrlbl_key *key, const struct in6_addr *prefix, unsigned int prefix_type,
                        int prefixlen, int ifindex, u32 label);
// Whether the entry covers `addr` of type `type` on device `ifindex`.
bool ip6addrlbl_match(const struct ip6addrlbl_key *key, const struct in6_addr *addr, int type, int ifindex);
// Whether a new entry goes before `old` in the table (longer prefixes
// first, a device's entry before the one for any device).
bool ip6addrlbl_goes_before(const struct ip6addrlbl_key *new_key, const struct ip6addrlbl_key *old);
// Whether two entries name the same prefix on the same device.
bool ip6addrlbl_same(const struct ip6addrlbl_key *a, const struct ip6addrlbl_key *b);

} // extern "C"

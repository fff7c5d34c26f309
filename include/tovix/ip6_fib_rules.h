// IPv6 policy rules over the generic rule framework (<tovix/fib_rules.h>):
// a rule selects flows by source and destination prefix and traffic class
// and names a table to search, or refuses the flow.  Every namespace
// starts with preference 0 -> table 255 (local) and 32766 -> table 254
// (main); a rule added without a preference gets 16383.
#pragma once

#include <tovix/fib_rules.h>
#include <tovix/ip6_fib.h>
#include <tovix/types.h>

struct dst_entry;
struct flowi6;
struct net;

// A prefix of a rule; the tree's `rt6key` has the same shape.
struct fib6_rule {
    struct fib_rule common;
    struct rt6key src;
    struct rt6key dst;
    u8 tclass; // 0: any
};

constexpr u32 FIB6_RULE_DEFAULT_PREF = 0x3FFF;
constexpr u32 FIB6_RULE_MAIN_PREF = 0x7FFE;

extern "C" {

// Runs the namespace's rules, calling `lookup` on each table a rule
// selects, until one gives a route.  Never NULL: with nothing found the
// namespace's null entry, with a reference.  `flags` are RT6_LOOKUP_F_*.
struct dst_entry *fib6_rule_lookup(struct net *net, struct flowi6 *fl6, int flags, pol_lookup_t lookup);

// Start-up and shutdown of the family's per-namespace operations.
int fib6_rules_init(void);
void fib6_rules_cleanup(void);

} // extern "C"

// Faults on lo's transmit for the test image: a small table of rules that
// drop, duplicate or delay chosen packets of a flow, so that loss recovery
// runs against the real stack.  The rules see a packet after lo has taken
// its link header off, just before it would be received again.
#pragma once

#include <tovix/byteorder.h>
#include <tovix/types.h>

struct sk_buff;

enum lo_hook_action : u8 {
    LO_HOOK_PASS,      // count only (and release, see below)
    LO_HOOK_DROP,
    LO_HOOK_DUPLICATE, // a copy is received right after the packet
    LO_HOOK_DELAY,     // received delay_ms later, in the order held
};

enum lo_hook_kind : u8 {
    LO_HOOK_ANY,  // every packet of the flow counts
    LO_HOOK_DATA, // only TCP segments that carry payload
};

struct lo_hook_rule {
    // The flow; zero matches anything.  Addresses and ports in network
    // order.
    __be32 saddr, daddr;
    __be16 sport, dport;
    u8 protocol;
    u8 kind;
    // Only TCP segments starting at this sequence number (every
    // transmission of them) when set.
    bool match_seq;
    u32 seq;
    // Matching packets are numbered from 1 as the rule sees them; the
    // action applies to numbers nth .. nth + count - 1.
    u32 nth, count;
    u8 action;
    u32 delay_ms;
    // When this rule acts, what rule `release` holds is received at once,
    // ahead of the packet (-1: nothing).
    int release;
};

extern "C" {
// The rule's index, or -ENOSPC.  When several rules would act on one
// packet the lowest index wins; all of them count it.
int lo_hook_add(const struct lo_hook_rule *rule);
// Packets the rule has acted on so far.
unsigned int lo_hook_hits(int index);
// Removes every rule; delayed packets are received now.
void lo_hook_clear(void);
// Rules in use: lo calls lo_hook_xmit only while there are any.
extern int lo_hook_nrules;
// Called by lo for a packet while rules are in use: true when the hook
// took it.
bool lo_hook_xmit(struct sk_buff *skb);
}

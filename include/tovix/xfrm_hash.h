// Hashes of the policy tables and the selector match: pure functions over
// addresses, selectors and flow keys, shared by the policy database and
// its host tests.
#pragma once

#include <tovix/flow.h>
#include <tovix/types.h>
#include <uapi/tovix/xfrm.h>

extern "C" {

// Chain of a policy in its direction table: only a full host pair is
// hashed; any other selector of IPv4 or IPv6 answers hmask + 1 (the
// inexact list); another family hashes to chain 0.
unsigned int xfrm_policy_sel_hash(const struct xfrm_selector *sel, unsigned short family, unsigned int hmask);
// Chain of a flow's destination and source, without a prefix test.
unsigned int xfrm_policy_addr_hash(const xfrm_address_t *daddr, const xfrm_address_t *saddr,
                                   unsigned short family, unsigned int hmask);
// Chain of an index in the by-index table.
unsigned int xfrm_policy_idx_hash(u32 index, unsigned int hmask);
// The flow's ports as a selector sees them, by its protocol.
__be16 xfrm_flowi_sport(const struct flowi *fl, const union flowi_uli *uli);
__be16 xfrm_flowi_dport(const struct flowi *fl, const union flowi_uli *uli);
bool xfrm_selector_match(const struct xfrm_selector *sel, const struct flowi *fl, unsigned short family);

} // extern "C"

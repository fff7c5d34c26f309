// What the socket-buffer files share among themselves and nothing else
// sees: the head page of an area, and the references a header holds on
// records of other subsystems.
#pragma once

#include <tovix/mm.h>
#include <tovix/skbuff.h>

// The page that holds the reference count of a (possibly compound) block.
static inline struct page *head_page_of(const void *addr) { return compound_head(virt_to_page(addr)); }

// Reference drops of the security path, the connection-tracking entry and
// the bridge data (each record's first word is its count).
void sec_path_put_ref(struct sec_path *sp);
void zk_conntrack_put_ref(struct zk_conntrack *ct);
void zk_bridge_put_ref(struct zk_bridge_info *nf);

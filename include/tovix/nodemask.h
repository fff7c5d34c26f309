// Memory nodes.  This system has exactly one (node 0, `contig_page_data`);
// the node arguments of the memory interfaces are kept so that their
// callers read as they would anywhere, and NUMA_NO_NODE means "any".
#pragma once

#include <tovix/bitmap.h>

#define MAX_NUMNODES 1
#define NUMA_NO_NODE (-1)

struct nodemask {
    bitmap_word bits[BITS_TO_LONGS(MAX_NUMNODES)];
};
using nodemask_t = nodemask;

// Node 0 alone; published for crash-dump readers, who look for the symbol.
extern "C" nodemask_t node_online_map;

static inline int numa_node_id() { return 0; }
static inline bool node_online(int nid) { return nid == 0; }

#define for_each_online_node(nid) for ((nid) = 0; (nid) < MAX_NUMNODES; (nid)++)

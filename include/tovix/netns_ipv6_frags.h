// The IPv6 namespace state of reassembly, fragmentation and the extension headers.  Only that area adds fields here.
#pragma once

#include <tovix/inet_frag.h>
#include <tovix/types.h>

struct ctl_table_header;

struct netns_ipv6_frags {
    // Reassembly queues: net.ipv6.ip6frag_high_thresh, _low_thresh and
    // _time (seconds) live in it.
    struct netns_frags frags;
    struct ctl_table_header *frags_hdr; // the namespace's "net/ipv6" reassembly table
};

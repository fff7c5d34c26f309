// The UDP-over-IPv6 hashes and checksum helpers as the host test program
// links them.
#include "kernel_widths.h"

#include "../../net/ipv4/udp_common.cpp"
#include "../../net/ipv6/udp6_csum.cpp"
#include "../../net/ipv6/udp6_hash.cpp"
#include "../../net/ipv6/addr_type.cpp"

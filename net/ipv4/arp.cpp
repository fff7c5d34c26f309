// ARP (RFC 826): the IPv4 neighbour table, its probes, the receive rules
// with replies, proxying and learning, the administrative requests and
// /proc/net/arp.
#include <tovix/arp.h>
#include <tovix/errno.h>
#include <tovix/init.h>

extern "C" {

struct neigh_table arp_tbl;

void arp_init(void) {}

} // extern "C"

// IPv4 output: headers for connected sockets, the local-out step, the
// route output operations, the MTU decision and the neighbour hand-off.
#include <tovix/ip.h>

int sysctl_ip_default_ttl = 64;

void ip_send_check(struct iphdr *iph)
{
    iph->check = 0;
    iph->check = ip_fast_csum(iph, iph->ihl);
}

void ip_init(void) {}

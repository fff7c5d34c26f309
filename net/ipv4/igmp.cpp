// IPv4 multicast membership and the IGMP host protocol.
#include <tovix/igmp.h>

int sysctl_igmp_max_memberships = 20;
int sysctl_igmp_max_msf = 10;

int igmp_mc_init(void)
{
    return 0;
}

// IPv4 multicast routing.
#include <tovix/mroute.h>

int ip_mr_init(void)
{
    return 0;
}

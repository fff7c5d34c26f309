// IPv4 routes: output and input resolution, the nexthop slots and
// exceptions that keep resolved routes, and the dst operations of IPv4
// route entries.  See include/tovix/route.h for the caching contract.
#include <tovix/route.h>

#include <tovix/errno.h>
#include <tovix/inetdevice.h>
#include <tovix/inetpeer.h>
#include <tovix/init.h>
#include <tovix/ip_fib.h>

extern "C" int ip_rt_init(void)
{
    inet_initpeers();
    devinet_init();
    ip_fib_init();
    return 0;
}

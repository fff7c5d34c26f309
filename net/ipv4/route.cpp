// IPv4 routes: output and input resolution, the nexthop slots and
// exceptions that keep resolved routes, and the dst operations of IPv4
// route entries.  See include/tovix/route.h for the caching contract.
#include <tovix/route.h>

#include <tovix/errno.h>
#include <tovix/init.h>

// Start-up of the pieces routing stands on; each comes with its own
// owner and is reached here only once it is linked in.
extern "C" int devinet_init(void) __attribute__((weak));
extern "C" int ip_fib_init(void) __attribute__((weak));

extern "C" int ip_rt_init(void)
{
    if (devinet_init)
        devinet_init();
    if (ip_fib_init)
        ip_fib_init();
    return 0;
}

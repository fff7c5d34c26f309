// The IPv4 routing tables of each namespace and what connects them to the
// rest of the system: table creation, route messages and ioctls, address
// classification, source validation and the routes addresses make.
#include <tovix/ip_fib.h>

extern "C" void ip_fib_init(void)
{
}

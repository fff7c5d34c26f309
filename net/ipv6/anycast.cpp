// IPv6 anycast addresses as the rest of the stack asks for them.  Anycast
// membership comes later: until then no device has one.
#include <tovix/addrconf.h>
#include <tovix/ipv6_anycast.h>
#include <tovix/not_built.h>

extern "C" bool ipv6_chk_acast_addr(struct net *, struct net_device *, const struct in6_addr *)
{
    NOT_BUILT("IPv6 addresses, neighbour discovery, MLD and multicast routing: "
              "anycast (none: ipv6_chk_acast_addr false)");
    return false;
}

// The IPv6 datagram socket services the core already calls: the error
// queue.  It arrives with the IPv6 sockets; until then the notices are
// reported once and nothing is queued.
#include <tovix/ipv6_sock.h>
#include <tovix/not_built.h>

extern "C" {

void ipv6_local_error(struct sock *, int, struct flowi6 *, u32)
{
    NOT_BUILT("IPv6 sockets (UDP, TCP, raw) and the network leftovers: the error queue (ipv6_local_error)");
}

void ipv6_local_rxpmtu(struct sock *, struct flowi6 *, u32)
{
    NOT_BUILT("IPv6 sockets (UDP, TCP, raw) and the network leftovers: the error queue (ipv6_local_rxpmtu)");
}

} // extern "C"

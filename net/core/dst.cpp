// Destination cache entries.  Routes come with the IPv4 layer, the first
// family that allocates them; until then no entry exists, so a packet's
// route word is always empty and releasing nothing is the only call that
// can happen.  The entry record, allocation, the garbage list and its
// collection work are built with that layer.
#include <tovix/not_built.h>
#include <tovix/skbuff.h>

extern "C" {

void dst_release(struct dst_entry *dst)
{
    if (!dst)
        return;
    NOT_BUILT("destination cache entries (dst_release)");
}

} // extern "C"

// Per-remote-address records kept in one AVL tree per family and
// namespace; see include/tovix/inetpeer.h for the locking contract.
#include <tovix/inetpeer.h>
#include <tovix/jiffies.h>

extern "C" {
int inet_peer_threshold = 65536 + 128;
int inet_peer_minttl = 120 * HZ;
int inet_peer_maxttl = 10 * 60 * HZ;
}

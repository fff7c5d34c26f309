// Packet socket rings: not built yet.  Requests for a ring are refused,
// so the socket keeps receiving through its queue and sending by copy.
#include "internal.h"

#include <tovix/errno.h>
#include <tovix/not_built.h>

extern "C" {

int packet_set_ring(struct sock *, union tpacket_req_u *, int closing, int)
{
    if (closing)
        return 0;
    NOT_BUILT("packet socket rings");
    return -EINVAL;
}

int packet_mmap(struct file *, struct socket *, struct vm_area_struct *) { return -EINVAL; }

int tpacket_rcv(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *)
{
    kfree_skb(skb);
    return 0;
}

int tpacket_snd(struct packet_sock *, struct msghdr *) { return -EINVAL; }
unsigned int packet_ring_poll(struct packet_sock *) { return 0; }
bool packet_has_ring(struct packet_sock *po) { return po->rx_ring.pg_vec || po->tx_ring.pg_vec; }
bool packet_ring_has_room(struct packet_sock *) { return false; }
unsigned int packet_read_pending(const struct packet_ring_buffer *) { return 0; }

} // extern "C"

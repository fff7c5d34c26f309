// Between two IPsec layers a packet forgets its connection-tracking entry
// and bridge record: the next layer is a new packet to the hooks.
#pragma once

#include <tovix/skbuff.h>

// Defined with the packet buffer code.
void zk_conntrack_put_ref(struct zk_conntrack *ct);
void zk_bridge_put_ref(struct zk_bridge_info *nf);

namespace xfrm_skb {

inline void reset_hook_state(struct sk_buff *skb)
{
    if (skb->zkct) {
        zk_conntrack_put_ref(skb->zkct);
        skb->zkct = nullptr;
    }
    if (skb->zk_bridge) {
        zk_bridge_put_ref(skb->zk_bridge);
        skb->zk_bridge = nullptr;
    }
}

} // namespace xfrm_skb

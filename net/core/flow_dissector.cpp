// The packet flow hash: dissect, then hash the keys under a seed drawn
// once on first use.  A packet whose headers cannot be parsed keeps the
// hash it had.
#include <tovix/flow_keys.h>
#include <tovix/net_utils.h>
#include <tovix/skbuff.h>

namespace {
u32 hashrnd;
} // namespace

extern "C" {

u32 flow_hash_seed(void)
{
    net_get_random_once(&hashrnd, sizeof(hashrnd));
    return hashrnd;
}

void __skb_get_hash(struct sk_buff *skb)
{
    struct flow_keys keys;
    if (!skb_flow_dissect(skb, &keys))
        return;
    if (keys.ports)
        skb->l4_hash = 1;
    skb->hash = flow_keys_hash(&keys, flow_hash_seed());
}

} // extern "C"

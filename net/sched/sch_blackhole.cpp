// "blackhole": every packet is dropped and counted, and the sender is told
// it went.
#include <tovix/sch_generic.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

int blackhole_enqueue(struct sk_buff *skb, struct Qdisc *sch)
{
    qdisc_drop(skb, sch);
    return NET_XMIT_SUCCESS;
}

struct sk_buff *blackhole_dequeue(struct Qdisc *) { return nullptr; }

} // namespace

extern "C" {

struct Qdisc_ops blackhole_qdisc_ops = {
    .id = "blackhole",
    .priv_size = 0,
    .enqueue = blackhole_enqueue,
    .dequeue = blackhole_dequeue,
    .peek = blackhole_dequeue,
};

} // extern "C"

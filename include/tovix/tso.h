// Software TCP segmentation for drivers that build each segment's headers
// themselves: a cursor over the payload (linear part, then fragments) and
// the header of each segment.  The cursor belongs to the calling driver.
#pragma once

#include <tovix/types.h>

struct sk_buff;

extern "C" {

struct tso_t {
    int next_frag_idx;
    int size;   // bytes left in the current block of payload
    void *data; // into the current block
    u16 ip_id;  // host order
    u32 tcp_seq; // host order
};

// Descriptors a driver needs: two per segment plus one per fragment.
int tso_count_descs(struct sk_buff *skb);
void tso_start(struct sk_buff *skb, struct tso_t *tso);
void tso_build_hdr(struct sk_buff *skb, char *hdr, struct tso_t *tso, int size, bool is_last);
void tso_build_data(struct sk_buff *skb, struct tso_t *tso, int size);

} // extern "C"

// Shared services of the network core: the rate limit of network log
// messages, one-time random seeds, software TCP segmentation helpers for
// drivers.
#include <tovix/jiffies.h>
#include <tovix/kernel.h>
#include <tovix/mm.h>
#include <tovix/net_utils.h>
#include <tovix/random.h>
#include <tovix/skbuff.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/tso.h>
#include <tovix/workqueue.h>

extern "C" {

DEFINE_RATELIMIT_STATE(net_ratelimit_state, 5 * HZ, 10);

// Informational network messages are printed (net.core.warnings).
int net_msg_warn = 1;

int net_ratelimit(void) { return ___ratelimit(&net_ratelimit_state, "net_ratelimit"); }

} // extern "C"

namespace {

DEFINE_SPINLOCK(net_random_once_lock);

struct net_random_once_work {
    struct work_struct work;
    struct static_key *key;
};

// Turning a static branch off rewrites code under a mutex: not from the
// caller's context, which may be atomic.
void __net_random_once_deferred(struct work_struct *w)
{
    net_random_once_work *work = container_of(w, net_random_once_work, work);
    if (static_key_enabled(work->key))
        static_key_slow_dec(work->key);
    kfree(work);
}

void __net_random_once_disable_jump(struct static_key *key)
{
    net_random_once_work *w = (net_random_once_work *)kmalloc(sizeof(*w), GFP_ATOMIC_CTX);
    if (!w)
        return; // the branch stays on: later callers only take the lock
    INIT_WORK(&w->work, __net_random_once_deferred);
    w->key = key;
    schedule_work(&w->work);
}

} // namespace

extern "C" {

bool __net_get_random_once(void *buf, int nbytes, bool *done, struct static_key *once_key)
{
    unsigned long flags;
    spin_lock_irqsave(&net_random_once_lock, flags);
    if (*done) {
        spin_unlock_irqrestore(&net_random_once_lock, flags);
        return false;
    }
    get_random_bytes(buf, nbytes);
    *done = true;
    spin_unlock_irqrestore(&net_random_once_lock, flags);

    __net_random_once_disable_jump(once_key);
    return true;
}

// ---- Software segmentation.  Offsets of the fields rewritten per segment:
// IPv4 total length 2 and identification 4; TCP sequence 4, flags 13.

namespace {
inline int tso_hdr_len(struct sk_buff *skb)
{
    return skb_transport_offset(skb) + (skb_transport_header(skb)[12] >> 4) * 4;
}

inline void tso_next_frag(struct sk_buff *skb, struct tso_t *tso)
{
    if (tso->size == 0 && tso->next_frag_idx < skb_shinfo(skb)->nr_frags) {
        skb_frag_t *frag = &skb_shinfo(skb)->frags[tso->next_frag_idx];
        tso->size = (int)skb_frag_size(frag);
        tso->data = (u8 *)page_address(skb_frag_page(frag)) + frag->page_offset;
        tso->next_frag_idx++;
    }
}

constexpr u8 TCP_FLAG_FIN = 0x01, TCP_FLAG_RST = 0x04, TCP_FLAG_PSH = 0x08;
} // namespace

int tso_count_descs(struct sk_buff *skb)
{
    return skb_shinfo(skb)->gso_segs * 2 + skb_shinfo(skb)->nr_frags;
}

void tso_start(struct sk_buff *skb, struct tso_t *tso)
{
    int hdr_len = tso_hdr_len(skb);
    tso->ip_id = get_unaligned_be16(skb_network_header(skb) + 4);
    tso->tcp_seq = get_unaligned_be32(skb_transport_header(skb) + 4);
    tso->next_frag_idx = 0;
    tso->size = (int)skb_headlen(skb) - hdr_len;
    tso->data = skb->data + hdr_len;
    tso_next_frag(skb, tso);
}

void tso_build_hdr(struct sk_buff *skb, char *hdr, struct tso_t *tso, int size, bool is_last)
{
    int hdr_len = tso_hdr_len(skb);
    int mac_hdr_len = skb_network_offset(skb);
    memcpy(hdr, skb->data, hdr_len);

    u8 *iph = (u8 *)hdr + mac_hdr_len;
    put_unaligned_be16(tso->ip_id, iph + 4);
    put_unaligned_be16((u16)(size + hdr_len - mac_hdr_len), iph + 2);
    u8 *tcph = (u8 *)hdr + skb_transport_offset(skb);
    put_unaligned_be32(tso->tcp_seq, tcph + 4);
    tso->ip_id++;
    if (!is_last)
        tcph[13] &= (u8)~(TCP_FLAG_PSH | TCP_FLAG_FIN | TCP_FLAG_RST);
}

void tso_build_data(struct sk_buff *skb, struct tso_t *tso, int size)
{
    tso->tcp_seq += (u32)size;
    tso->size -= size;
    tso->data = (u8 *)tso->data + size;
    tso_next_frag(skb, tso);
}

} // extern "C"

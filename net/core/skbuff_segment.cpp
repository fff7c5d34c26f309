// Reshaping socket buffers: cutting a large packet into segments where a
// device cannot, merging received segments of one flow (GRO), coalescing
// and shifting page fragments between buffers, splitting, zero-copy page
// sharing and the copy that detaches user pages.
//
// The caller owns every buffer involved.  Failures free what was built and
// leave the inputs as they were; layouts the callers rule out stop the
// system.
#include <tovix/bug.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/highmem.h>
#include <tovix/mm.h>
#include <tovix/net_utils.h>
#include <tovix/netdevice.h>
#include <tovix/printk.h>
#include <tovix/skbuff.h>
#include <tovix/string.h>
#include <tovix/textsearch.h>
#include <uapi/tovix/if_ether.h>

#include <climits>

#include "skbuff_internal.h"

namespace {

// The transmit control block's segmentation state (at the start of `cb`).
struct gso_cb_view {
    int mac_offset;
    int encap_level;
    u16 csum_start;
};
inline gso_cb_view *gso_cb(struct sk_buff *skb) { return (gso_cb_view *)skb->cb; }

inline napi_gro_cb *gro_cb(struct sk_buff *skb) { return (napi_gro_cb *)skb->cb; }
constexpr u8 GRO_FREE = 1;
constexpr u8 GRO_FREE_STOLEN_HEAD = 2;

inline int skb_alloc_rx_flag(const struct sk_buff *skb) { return skb->pfmemalloc ? SKB_ALLOC_RX : 0; }

// Whether features let the device complete a checksum over this protocol.
bool features_can_csum(netdev_features_t features, __be16 protocol)
{
    return (features & netif_f(NETIF_F_HW_CSUM_BIT)) ||
           ((features & netif_f(NETIF_F_IP_CSUM_BIT)) && protocol == htons(ETH_P_IP)) ||
           ((features & netif_f(NETIF_F_IPV6_CSUM_BIT)) && protocol == htons(ETH_P_IPV6));
}

// User pages of a zero-copy buffer are copied before anyone else shares them.
inline int skb_orphan_frags(struct sk_buff *skb, gfp_t gfp)
{
    if (skb_shinfo(skb)->tx_flags & SKBTX_DEV_ZEROCOPY)
        return skb_copy_ubufs(skb, gfp);
    return 0;
}

// Makes a header private before fragments move in or out of it.
inline bool skb_prepare_for_shift(struct sk_buff *skb)
{
    return skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC_CTX);
}

// Whether (page, off) continues fragment i - 1 of skb.
inline bool skb_can_coalesce(struct sk_buff *skb, int i, const struct page *page, int off)
{
    if (i) {
        const skb_frag_t *frag = &skb_shinfo(skb)->frags[i - 1];
        return page == skb_frag_page(frag) && off == frag->page_offset + (int)skb_frag_size(frag);
    }
    return false;
}

// The sequential reader's state inside the search state.
struct skb_seq_state *skb_ts_seq_state(struct ts_state *state)
{
    static_assert(sizeof(struct skb_seq_state) <= sizeof(state->cb));
    return (struct skb_seq_state *)state->cb;
}

unsigned int skb_ts_get_next_block(unsigned int consumed, const u8 **text, struct ts_config *, struct ts_state *state)
{
    return skb_seq_read(consumed, text, skb_ts_seq_state(state));
}

void skb_ts_finish(struct ts_config *, struct ts_state *state) { skb_abort_seq_read(skb_ts_seq_state(state)); }

} // namespace

extern "C" {

struct sk_buff *skb_segment(struct sk_buff *head_skb, netdev_features_t features)
{
    struct sk_buff *segs = nullptr, *tail = nullptr;
    struct sk_buff *list_skb = skb_shinfo(head_skb)->frag_list;
    skb_frag_t *frag = skb_shinfo(head_skb)->frags;
    unsigned int mss = skb_shinfo(head_skb)->gso_size;
    unsigned int doffset = (unsigned int)(head_skb->data - skb_mac_header(head_skb));
    struct sk_buff *frag_skb = head_skb;
    unsigned int offset = doffset;
    unsigned int tnl_hlen = (unsigned int)((int)head_skb->mac_header - gso_cb(head_skb)->mac_offset);
    bool sg = (features & netif_f(NETIF_F_SG_BIT)) != 0;
    int nfrags = skb_shinfo(head_skb)->nr_frags;
    int err = -ENOMEM;
    int i = 0;

    int depth = 0;
    __be16 proto = skb_network_protocol(head_skb, &depth);
    if (!proto)
        return (struct sk_buff *)ERR_PTR(-EINVAL);
    bool csum = !head_skb->encap_hdr_csum && features_can_csum(features, proto);

    __skb_push(head_skb, doffset);
    unsigned int headroom = skb_headroom(head_skb);
    int pos = (int)skb_headlen(head_skb);
    unsigned int len;

    do {
        struct sk_buff *nskb;
        len = head_skb->len - offset;
        if (len > mss)
            len = mss;
        int hsize = (int)skb_headlen(head_skb) - (int)offset;
        if (hsize < 0)
            hsize = 0;
        if (hsize > (int)len || !sg)
            hsize = (int)len;

        if (!hsize && i >= nfrags && list_skb && skb_headlen(list_skb) &&
            (skb_headlen(list_skb) == len || sg)) {
            // The next chained buffer's linear part starts this segment:
            // share it instead of copying.
            BUG_ON(skb_headlen(list_skb) > len);
            i = 0;
            nfrags = skb_shinfo(list_skb)->nr_frags;
            frag = skb_shinfo(list_skb)->frags;
            frag_skb = list_skb;
            pos += (int)skb_headlen(list_skb);
            while (pos < (int)(offset + len)) {
                BUG_ON(i >= nfrags);
                int size = (int)skb_frag_size(frag);
                if (pos + size > (int)(offset + len))
                    break;
                i++;
                pos += size;
                frag++;
            }

            nskb = skb_clone(list_skb, GFP_ATOMIC_CTX);
            list_skb = list_skb->next;
            if (!nskb)
                goto err;
            if (pskb_trim(nskb, len)) {
                kfree_skb(nskb);
                goto err;
            }
            unsigned int old_end = skb_end_offset(nskb);
            if (skb_cow_head(nskb, doffset + headroom)) {
                kfree_skb(nskb);
                goto err;
            }
            nskb->truesize += skb_end_offset(nskb) - old_end;
            skb_release_head_state(nskb);
            __skb_push(nskb, doffset);
        } else {
            nskb = __alloc_skb((unsigned int)hsize + doffset + headroom, GFP_ATOMIC_CTX, skb_alloc_rx_flag(head_skb));
            if (!nskb)
                goto err;
            skb_reserve(nskb, (int)headroom);
            __skb_put(nskb, doffset);
        }

        if (segs)
            tail->next = nskb;
        else
            segs = nskb;
        tail = nskb;

        __copy_skb_header(nskb, head_skb);
        nskb->mac_len = head_skb->mac_len;
        skb_headers_offset_update(nskb, (int)skb_headroom(nskb) - (int)headroom);
        skb_copy_from_linear_data_offset(head_skb, -(int)tnl_hlen, nskb->data - tnl_hlen, doffset + tnl_hlen);

        if (nskb->len == len + doffset)
            goto perform_csum_check;

        if (!sg) {
            nskb->ip_summed = SKB_CSUM_NONE;
            nskb->csum = skb_copy_and_csum_bits(head_skb, (int)offset, skb_put(nskb, len), (int)len, 0);
            gso_cb(nskb)->csum_start = (u16)(skb_headroom(nskb) + doffset);
            continue;
        }

        {
            skb_frag_t *nskb_frag = skb_shinfo(nskb)->frags;
            skb_copy_from_linear_data_offset(head_skb, (int)offset, skb_put(nskb, (unsigned int)hsize),
                                             (unsigned int)hsize);
            skb_shinfo(nskb)->tx_flags = skb_shinfo(head_skb)->tx_flags & SKBTX_SHARED_FRAG;

            while (pos < (int)(offset + len)) {
                if (i >= nfrags) {
                    BUG_ON(!list_skb || skb_headlen(list_skb));
                    i = 0;
                    nfrags = skb_shinfo(list_skb)->nr_frags;
                    frag = skb_shinfo(list_skb)->frags;
                    frag_skb = list_skb;
                    BUG_ON(!nfrags);
                    list_skb = list_skb->next;
                }
                if (skb_shinfo(nskb)->nr_frags >= MAX_SKB_FRAGS) {
                    if (net_ratelimit())
                        pr_warn("skbuff: skb_segment: too many frags: %u %u\n", (unsigned int)pos, mss);
                    goto err;
                }
                if (skb_orphan_frags(frag_skb, GFP_ATOMIC_CTX))
                    goto err;

                *nskb_frag = *frag;
                __skb_frag_ref(nskb_frag);
                int size = (int)skb_frag_size(nskb_frag);
                if (pos < (int)offset) {
                    nskb_frag->page_offset = (u16)(nskb_frag->page_offset + (offset - pos));
                    skb_frag_size_sub(nskb_frag, (int)offset - pos);
                }
                skb_shinfo(nskb)->nr_frags++;
                if (pos + size <= (int)(offset + len)) {
                    i++;
                    frag++;
                    pos += size;
                } else {
                    skb_frag_size_sub(nskb_frag, pos + size - (int)(offset + len));
                    break;
                }
                nskb_frag++;
            }
            nskb->data_len = len - (unsigned int)hsize;
            nskb->len += nskb->data_len;
            nskb->truesize += nskb->data_len;
        }

    perform_csum_check:
        if (!csum) {
            nskb->csum = skb_checksum(nskb, (int)doffset, (int)(nskb->len - doffset), 0);
            nskb->ip_summed = SKB_CSUM_NONE;
            gso_cb(nskb)->csum_start = (u16)(skb_headroom(nskb) + doffset);
        }
    } while ((offset += len) < head_skb->len);

    return segs;

err:
    kfree_skb_list(segs);
    return (struct sk_buff *)ERR_PTR(err);
}

int skb_gro_receive(struct sk_buff **head, struct sk_buff *skb)
{
    struct skb_shared_info *pinfo, *skbinfo = skb_shinfo(skb);
    unsigned int offset = (unsigned int)gro_cb(skb)->data_offset;
    unsigned int headlen = skb_headlen(skb);
    struct sk_buff *nskb, *lp, *p = *head;
    unsigned int len = skb->len - offset;
    unsigned int delta_truesize;

    if (p->len + len >= 65536)
        return -E2BIG;

    lp = gro_cb(p)->last ? gro_cb(p)->last : p;
    pinfo = skb_shinfo(lp);

    if (headlen <= offset) {
        // The payload lies wholly in the fragments: move them over.
        int i = skbinfo->nr_frags;
        int nr_frags = pinfo->nr_frags + i;
        if (nr_frags > (int)MAX_SKB_FRAGS)
            goto merge;
        offset -= headlen;
        pinfo->nr_frags = (u8)nr_frags;
        skbinfo->nr_frags = 0;
        skb_frag_t *frag = pinfo->frags + nr_frags, *frag2 = skbinfo->frags + i;
        do {
            *--frag = *--frag2;
        } while (--i);
        frag->page_offset = (u16)(frag->page_offset + offset);
        skb_frag_size_sub(frag, (int)offset);

        delta_truesize = skb->truesize - SKB_TRUESIZE(skb_end_offset(skb));
        skb->truesize -= skb->data_len;
        skb->len -= skb->data_len;
        skb->data_len = 0;
        gro_cb(skb)->free = GRO_FREE;
        goto done;
    } else if (skb->head_frag) {
        // The head is a page fragment: it becomes a fragment of lp.
        int nr_frags = pinfo->nr_frags;
        skb_frag_t *frag = pinfo->frags + nr_frags;
        struct page *page = head_page_of(skb->head);
        unsigned int first_size = headlen - offset;
        if (nr_frags + 1 + skbinfo->nr_frags > (int)MAX_SKB_FRAGS)
            goto merge;
        unsigned int first_offset = (unsigned int)(skb->data - (unsigned char *)page_address(page) + offset);
        pinfo->nr_frags = (u8)(nr_frags + 1 + skbinfo->nr_frags);
        frag->page.p = page;
        frag->page_offset = (u16)first_offset;
        skb_frag_size_set(frag, first_size);
        memcpy(frag + 1, skbinfo->frags, sizeof(*frag) * skbinfo->nr_frags);

        delta_truesize = skb->truesize - SKB_HEAD_SIZE;
        gro_cb(skb)->free = GRO_FREE_STOLEN_HEAD;
        goto done;
    }
    // A held packet already heading a chain takes the buffer at the
    // chain's end; `pinfo` is the last buffer's, which has no chain.
    if (skb_shinfo(p)->frag_list)
        goto merge;
    if (p->len - (unsigned int)gro_cb(p)->data_offset != pinfo->gso_size)
        return -E2BIG;

    {
        // The held packet becomes the first of a chain under a new head.
        unsigned int headroom = skb_headroom(p);
        unsigned int p_off = (unsigned int)gro_cb(p)->data_offset;
        nskb = alloc_skb(headroom + p_off, GFP_ATOMIC_CTX);
        if (!nskb)
            return -ENOMEM;
        __copy_skb_header(nskb, p);
        nskb->mac_len = p->mac_len;
        skb_reserve(nskb, (int)headroom);
        __skb_put(nskb, p_off);
        skb_set_mac_header(nskb, (int)(skb_mac_header(p) - p->data));
        skb_set_network_header(nskb, skb_network_offset(p));
        skb_set_transport_header(nskb, skb_transport_offset(p));

        __skb_pull(p, p_off);
        memcpy(skb_mac_header(nskb), skb_mac_header(p), p->data - skb_mac_header(p));

        skb_shinfo(nskb)->frag_list = p;
        skb_shinfo(nskb)->gso_size = pinfo->gso_size;
        pinfo->gso_size = 0;
        skb_header_release(p);
        gro_cb(nskb)->last = p;

        nskb->data_len += p->len;
        nskb->truesize += p->truesize;
        nskb->len += p->len;

        *head = nskb;
        nskb->next = p->next;
        p->next = nullptr;
        p = nskb;
    }

merge:
    delta_truesize = skb->truesize;
    if (offset > headlen) {
        unsigned int eat = offset - headlen;
        skbinfo->frags[0].page_offset = (u16)(skbinfo->frags[0].page_offset + eat);
        skb_frag_size_sub(&skbinfo->frags[0], (int)eat);
        skb->data_len -= eat;
        skb->len -= eat;
        offset = headlen;
    }
    __skb_pull(skb, offset);
    if (!gro_cb(p)->last || gro_cb(p)->last == p)
        skb_shinfo(p)->frag_list = skb;
    else
        gro_cb(p)->last->next = skb;
    gro_cb(p)->last = skb;
    skb_header_release(skb);
    lp = p;

done:
    gro_cb(p)->count++;
    p->data_len += len;
    p->truesize += delta_truesize;
    p->len += len;
    if (lp != p) {
        lp->data_len += len;
        lp->truesize += delta_truesize;
        lp->len += len;
    }
    gro_cb(skb)->same_flow = 1;
    return 0;
}

bool skb_try_coalesce(struct sk_buff *to, struct sk_buff *from, bool *fragstolen, int *delta_truesize)
{
    int delta, len = (int)from->len;
    *fragstolen = false;

    if (skb_cloned(to))
        return false;
    if (len <= skb_tailroom(to)) {
        BUG_ON(skb_copy_bits(from, 0, skb_put(to, (unsigned int)len), len));
        *delta_truesize = 0;
        return true;
    }
    if (skb_has_frag_list(to) || skb_has_frag_list(from))
        return false;

    if (skb_headlen(from) != 0) {
        // The head itself moves over as a fragment (its page is stolen).
        if (skb_shinfo(to)->nr_frags + skb_shinfo(from)->nr_frags >= (int)MAX_SKB_FRAGS)
            return false;
        if (skb_head_is_locked(from))
            return false;
        delta = (int)(from->truesize - SKB_HEAD_SIZE);
        struct page *page = head_page_of(from->head);
        int offset = (int)(from->data - (unsigned char *)page_address(page));
        skb_fill_page_desc(to, skb_shinfo(to)->nr_frags, page, offset, (int)skb_headlen(from));
        *fragstolen = true;
    } else {
        if (skb_shinfo(to)->nr_frags + skb_shinfo(from)->nr_frags > (int)MAX_SKB_FRAGS)
            return false;
        delta = (int)(from->truesize - SKB_TRUESIZE(skb_end_offset(from)));
    }
    WARN_ON_ONCE(delta < len);

    memcpy(skb_shinfo(to)->frags + skb_shinfo(to)->nr_frags, skb_shinfo(from)->frags,
           skb_shinfo(from)->nr_frags * sizeof(skb_frag_t));
    skb_shinfo(to)->nr_frags = (u8)(skb_shinfo(to)->nr_frags + skb_shinfo(from)->nr_frags);
    // An uncloned source hands its references over; a cloned one keeps
    // them for its other holders, so to takes new ones.
    if (!skb_cloned(from))
        skb_shinfo(from)->nr_frags = 0;
    for (int i = 0; i < skb_shinfo(from)->nr_frags; i++)
        skb_frag_ref(from, i);

    to->truesize += (unsigned int)delta;
    to->len += (unsigned int)len;
    to->data_len += (unsigned int)len;
    *delta_truesize = delta;
    return true;
}

int skb_shift(struct sk_buff *tgt, struct sk_buff *skb, int shiftlen)
{
    BUG_ON(shiftlen > (int)skb->len);
    BUG_ON(skb_headlen(skb));

    int todo = shiftlen, from = 0, to = skb_shinfo(tgt)->nr_frags, merge;
    skb_frag_t *fragfrom = &skb_shinfo(skb)->frags[from], *fragto;

    if (!to || !skb_can_coalesce(tgt, to, skb_frag_page(fragfrom), fragfrom->page_offset)) {
        merge = -1;
    } else {
        merge = to - 1;
        todo -= (int)skb_frag_size(fragfrom);
        if (todo < 0) {
            if (skb_prepare_for_shift(skb) || skb_prepare_for_shift(tgt))
                return 0;
            fragfrom = &skb_shinfo(skb)->frags[from];
            fragto = &skb_shinfo(tgt)->frags[merge];
            skb_frag_size_add(fragto, shiftlen);
            skb_frag_size_sub(fragfrom, shiftlen);
            fragfrom->page_offset = (u16)(fragfrom->page_offset + shiftlen);
            goto onlymerged;
        }
        from++;
    }

    // Moving all of skb cannot work when its fragments do not fit.
    if (shiftlen == (int)skb->len && skb_shinfo(skb)->nr_frags - from > (int)MAX_SKB_FRAGS - to)
        return 0;
    if (skb_prepare_for_shift(skb) || skb_prepare_for_shift(tgt))
        return 0;

    while (todo > 0 && from < skb_shinfo(skb)->nr_frags) {
        if (to == (int)MAX_SKB_FRAGS)
            return 0;
        fragfrom = &skb_shinfo(skb)->frags[from];
        fragto = &skb_shinfo(tgt)->frags[to];
        if (todo >= (int)skb_frag_size(fragfrom)) {
            *fragto = *fragfrom;
            todo -= (int)skb_frag_size(fragfrom);
            from++;
            to++;
        } else {
            __skb_frag_ref(fragfrom);
            fragto->page = fragfrom->page;
            fragto->page_offset = fragfrom->page_offset;
            skb_frag_size_set(fragto, (unsigned int)todo);
            fragfrom->page_offset = (u16)(fragfrom->page_offset + todo);
            skb_frag_size_sub(fragfrom, todo);
            todo = 0;
            to++;
            break;
        }
    }
    skb_shinfo(tgt)->nr_frags = (u8)to;

    if (merge >= 0) {
        fragfrom = &skb_shinfo(skb)->frags[0];
        fragto = &skb_shinfo(tgt)->frags[merge];
        skb_frag_size_add(fragto, (int)skb_frag_size(fragfrom));
        __skb_frag_unref(fragfrom);
    }
    to = 0;
    while (from < skb_shinfo(skb)->nr_frags)
        skb_shinfo(skb)->frags[to++] = skb_shinfo(skb)->frags[from++];
    skb_shinfo(skb)->nr_frags = (u8)to;
    BUG_ON(todo > 0 && !skb_shinfo(skb)->nr_frags);

onlymerged:
    tgt->ip_summed = SKB_CSUM_PARTIAL;
    skb->ip_summed = SKB_CSUM_PARTIAL;
    skb->len -= (unsigned int)shiftlen;
    skb->data_len -= (unsigned int)shiftlen;
    skb->truesize -= (unsigned int)shiftlen;
    tgt->len += (unsigned int)shiftlen;
    tgt->data_len += (unsigned int)shiftlen;
    tgt->truesize += (unsigned int)shiftlen;
    return shiftlen;
}

void skb_split(struct sk_buff *skb, struct sk_buff *skb1, const u32 len)
{
    int pos = (int)skb_headlen(skb);
    struct skb_shared_info *si = skb_shinfo(skb), *si1 = skb_shinfo(skb1);
    si1->tx_flags = si->tx_flags & SKBTX_SHARED_FRAG;

    if ((int)len < pos) {
        skb_copy_from_linear_data_offset(skb, (int)len, skb_put(skb1, (unsigned int)pos - len), (unsigned int)pos - len);
        for (int i = 0; i < si->nr_frags; i++)
            si1->frags[i] = si->frags[i];
        si1->nr_frags = si->nr_frags;
        si->nr_frags = 0;
        skb1->data_len = skb->data_len;
        skb1->len += skb1->data_len;
        skb->data_len = 0;
        skb->len = len;
        skb_set_tail_pointer(skb, (int)len);
        return;
    }

    const int nfrags = si->nr_frags;
    int k = 0;
    si->nr_frags = 0;
    skb1->len = skb1->data_len = skb->len - len;
    skb->len = len;
    skb->data_len = len - (u32)pos;
    for (int i = 0; i < nfrags; i++) {
        int size = (int)skb_frag_size(&si->frags[i]);
        if (pos + size > (int)len) {
            si1->frags[k] = si->frags[i];
            if (pos < (int)len) {
                // The straddling fragment's page is shared by both.
                skb_frag_ref(skb, i);
                si1->frags[0].page_offset = (u16)(si1->frags[0].page_offset + (len - pos));
                skb_frag_size_sub(&si1->frags[0], (int)len - pos);
                skb_frag_size_set(&si->frags[i], len - (u32)pos);
                si->nr_frags++;
            }
            k++;
        } else {
            si->nr_frags++;
        }
        pos += size;
    }
    si1->nr_frags = (u8)k;
}

unsigned int skb_zerocopy_headlen(const struct sk_buff *from)
{
    unsigned int hlen = 0;
    if (!from->head_frag || skb_headlen(from) < 64 || skb_shinfo(from)->nr_frags >= MAX_SKB_FRAGS)
        hlen = skb_headlen(from);
    if (skb_has_frag_list(from))
        hlen = from->len;
    return hlen;
}

int skb_zerocopy(struct sk_buff *to, struct sk_buff *from, int len, int hlen)
{
    int j = 0, plen = 0;
    BUG_ON(!from->head_frag && !hlen);

    if (len <= skb_tailroom(to))
        return skb_copy_bits(from, 0, skb_put(to, (unsigned int)len), len);

    if (hlen) {
        int ret = skb_copy_bits(from, 0, skb_put(to, (unsigned int)hlen), hlen);
        if (ret)
            return ret;
        len -= hlen;
    } else {
        plen = (int)skb_headlen(from) < len ? (int)skb_headlen(from) : len;
        if (plen) {
            struct page *page = head_page_of(from->head);
            int offset = (int)(from->data - (unsigned char *)page_address(page));
            __skb_fill_page_desc(to, 0, page, offset, plen);
            get_page(page);
            j = 1;
            len -= plen;
        }
    }
    to->truesize += (unsigned int)(len + plen);
    to->len += (unsigned int)(len + plen);
    to->data_len += (unsigned int)(len + plen);

    if (skb_orphan_frags(from, GFP_ATOMIC_CTX)) {
        skb_tx_error(from);
        return -ENOMEM;
    }
    for (int i = 0; i < skb_shinfo(from)->nr_frags; i++) {
        if (!len)
            break;
        skb_shinfo(to)->frags[j] = skb_shinfo(from)->frags[i];
        if ((int)skb_shinfo(to)->frags[j].size > len)
            skb_shinfo(to)->frags[j].size = (u16)len;
        len -= skb_shinfo(to)->frags[j].size;
        skb_frag_ref(to, j);
        j++;
    }
    skb_shinfo(to)->nr_frags = (u8)j;
    return 0;
}

int skb_copy_ubufs(struct sk_buff *skb, gfp_t gfp_mask)
{
    int num_frags = skb_shinfo(skb)->nr_frags;
    struct ubuf_info *uarg = (struct ubuf_info *)skb_shinfo(skb)->destructor_arg;
    struct page *copies[MAX_SKB_FRAGS];

    for (int i = 0; i < num_frags; i++) {
        skb_frag_t *f = &skb_shinfo(skb)->frags[i];
        struct page *page = alloc_page(gfp_mask);
        if (!page) {
            while (i--)
                put_page(copies[i]);
            return -ENOMEM;
        }
        u8 *vaddr = (u8 *)kmap_atomic(skb_frag_page(f));
        memcpy(page_address(page), vaddr + f->page_offset, skb_frag_size(f));
        kunmap_atomic(vaddr);
        copies[i] = page;
    }
    // The user pages are no longer needed: the owner learns the transmit
    // did not use them in place.
    for (int i = 0; i < num_frags; i++)
        skb_frag_unref(skb, i);
    if (uarg && uarg->callback)
        uarg->callback(uarg, false);
    for (int i = 0; i < num_frags; i++)
        __skb_fill_page_desc(skb, i, copies[i], 0, (int)skb_shinfo(skb)->frags[i].size);
    skb_shinfo(skb)->tx_flags &= (u8)~SKBTX_DEV_ZEROCOPY;
    return 0;
}

void skb_tx_error(struct sk_buff *skb)
{
    if (skb && (skb_shinfo(skb)->tx_flags & SKBTX_DEV_ZEROCOPY)) {
        struct ubuf_info *uarg = (struct ubuf_info *)skb_shinfo(skb)->destructor_arg;
        if (uarg && uarg->callback)
            uarg->callback(uarg, false);
        skb_shinfo(skb)->tx_flags &= (u8)~SKBTX_DEV_ZEROCOPY;
    }
}

// A search over bytes from..to of the packet: its blocks are those the
// sequential reader serves, its state lives in the search state's scratch
// space, and a search that ends unmaps what the reader mapped.  The
// reader's last block runs on to the end of its fragment, past `to`: a
// match counts only when it ends inside the range.
unsigned int skb_find_text(struct sk_buff *skb, unsigned int from, unsigned int to, struct ts_config *config,
                           struct ts_state *state)
{
    config->get_next_block = skb_ts_get_next_block;
    config->finish = skb_ts_finish;
    skb_prepare_seq_read(skb, from, to, skb_ts_seq_state(state));
    unsigned int ret = textsearch_find(config, state);
    unsigned int span = to - from;
    if (ret > span || config->ops->get_pattern_len(config) > span - ret)
        return UINT_MAX;
    return ret;
}

} // extern "C"

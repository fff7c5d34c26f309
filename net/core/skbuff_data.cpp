// Walks over a packet's bytes wherever they lie: the linear part, then the
// page fragments in order, then each chained buffer (recursively, which
// again has all three).  Copying out and in, summing, summing while
// copying, the sequential block reader and scatter-gather lists.
//
// Nothing here allocates, sleeps or takes a lock: the caller owns the
// buffer.  A fragment's page is mapped only for the duration of one copy
// or sum.
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/highmem.h>
#include <tovix/scatterlist.h>
#include <tovix/skbuff.h>

namespace {

inline int min_int(int a, int b) { return a < b ? a : b; }

// Maps a fragment's bytes; unmapped by unmap_frag in reverse order.
inline u8 *map_frag(const skb_frag_t *f) { return (u8 *)kmap_atomic(skb_frag_page(f)); }
inline void unmap_frag(u8 *vaddr) { kunmap_atomic(vaddr); }

// The one walk every operation below shares.  `fn` is called for each
// contiguous block with (address, length, position of the block relative
// to the starting offset); it returns false to stop with an error.
// Returns the bytes left over (0 when the range was covered), or -1 when
// fn refused a block.
template <typename Fn> int walk(const sk_buff *skb, int offset, int len, int pos, Fn &fn)
{
    int start = (int)skb_headlen(skb);
    int copy = start - offset;
    if (copy > 0) {
        copy = min_int(copy, len);
        if (!fn(skb->data + offset, copy, pos))
            return -1;
        len -= copy;
        if (len == 0)
            return 0;
        offset += copy;
        pos += copy;
    }
    const skb_shared_info *shinfo = skb_shinfo(skb);
    for (int i = 0; i < shinfo->nr_frags; i++) {
        const skb_frag_t *frag = &shinfo->frags[i];
        WARN_ON(start > offset + len);
        int end = start + (int)skb_frag_size(frag);
        copy = end - offset;
        if (copy > 0) {
            copy = min_int(copy, len);
            u8 *vaddr = map_frag(frag);
            bool ok = fn(vaddr + frag->page_offset + offset - start, copy, pos);
            unmap_frag(vaddr);
            if (!ok)
                return -1;
            len -= copy;
            if (len == 0)
                return 0;
            offset += copy;
            pos += copy;
        }
        start = end;
    }
    for (const sk_buff *frag_iter = shinfo->frag_list; frag_iter; frag_iter = frag_iter->next) {
        WARN_ON(start > offset + len);
        int end = start + (int)frag_iter->len;
        copy = end - offset;
        if (copy > 0) {
            copy = min_int(copy, len);
            int left = walk(frag_iter, offset - start, copy, pos, fn);
            if (left != 0)
                return -1;
            len -= copy;
            if (len == 0)
                return 0;
            offset += copy;
            pos += copy;
        }
        start = end;
    }
    return len;
}

} // namespace

extern "C" {

int skb_copy_bits(const struct sk_buff *skb, int offset, void *to, int len)
{
    if (offset > (int)skb->len - len || len < 0)
        return -EFAULT;
    if (len == 0)
        return 0;
    u8 *dst = (u8 *)to;
    auto fn = [dst](const u8 *p, int n, int pos) {
        memcpy(dst + pos, p, n);
        return true;
    };
    return walk(skb, offset, len, 0, fn) == 0 ? 0 : -EFAULT;
}

int skb_store_bits(struct sk_buff *skb, int offset, const void *from, int len)
{
    if (offset > (int)skb->len - len || len < 0)
        return -EFAULT;
    if (len == 0)
        return 0;
    const u8 *src = (const u8 *)from;
    auto fn = [src](const u8 *p, int n, int pos) {
        memcpy(const_cast<u8 *>(p), src + pos, n);
        return true;
    };
    return walk(skb, offset, len, 0, fn) == 0 ? 0 : -EFAULT;
}

__wsum csum_partial_ext(const void *buff, int len, __wsum sum) { return csum_partial(buff, len, sum); }

__wsum csum_block_add_ext(__wsum csum, __wsum csum2, int offset, int) { return csum_block_add(csum, csum2, offset); }

// Summing past the end of the packet is a caller error.
__wsum __skb_checksum(const struct sk_buff *skb, int offset, int len, __wsum csum,
                      const struct skb_checksum_ops *ops)
{
    BUG_ON(len < 0 || offset > (int)skb->len - len);
    if (len == 0)
        return csum;
    // The linear part is summed into the running sum directly; every later
    // block from zero and merged at its position.
    auto fn = [&csum, ops](const u8 *p, int n, int pos) {
        if (pos == 0)
            csum = ops->update(p, n, csum);
        else
            csum = ops->combine(csum, ops->update(p, n, 0), pos, n);
        return true;
    };
    BUG_ON(walk(skb, offset, len, 0, fn) != 0);
    return csum;
}

__wsum skb_checksum(const struct sk_buff *skb, int offset, int len, __wsum csum)
{
    static const struct skb_checksum_ops ops = {
        .update = csum_partial_ext,
        .combine = csum_block_add_ext,
    };
    return __skb_checksum(skb, offset, len, csum, &ops);
}

__wsum skb_copy_and_csum_bits(const struct sk_buff *skb, int offset, u8 *to, int len, __wsum csum)
{
    BUG_ON(len < 0 || offset > (int)skb->len - len);
    if (len == 0)
        return csum;
    auto fn = [&csum, to](const u8 *p, int n, int pos) {
        int src_err = 0, dst_err = 0; // kernel memory: neither side faults
        __wsum part = csum_partial_copy_generic(p, to + pos, n, 0, &src_err, &dst_err);
        csum = pos == 0 ? csum_add(csum, part) : csum_block_add(csum, part, pos);
        return true;
    };
    BUG_ON(walk(skb, offset, len, 0, fn) != 0);
    return csum;
}

void skb_copy_and_csum_dev(const struct sk_buff *skb, u8 *to)
{
    int csstart;
    if (skb->ip_summed == SKB_CSUM_PARTIAL)
        csstart = skb_checksum_start_offset(skb);
    else
        csstart = (int)skb_headlen(skb);
    BUG_ON(csstart > (int)skb_headlen(skb));

    memcpy(to, skb->data, csstart);
    __wsum csum = 0;
    if (csstart != (int)skb->len)
        csum = skb_copy_and_csum_bits(skb, csstart, to + csstart, (int)skb->len - csstart, 0);
    if (skb->ip_summed == SKB_CSUM_PARTIAL) {
        __sum16 folded = csum_fold(csum);
        memcpy(to + csstart + skb->csum_offset, &folded, sizeof(folded));
    }
}

// ---- Scatter-gather lists: one entry per contiguous block.

static int __skb_to_sgvec(struct sk_buff *skb, struct scatterlist *sg, int offset, int len)
{
    int start = (int)skb_headlen(skb);
    int copy = start - offset;
    int elt = 0;
    if (copy > 0) {
        copy = min_int(copy, len);
        unsigned char *p = skb->data + offset;
        sg_set_page(&sg[elt], virt_to_page(p), copy, (unsigned int)((unsigned long)p & (PAGE_SIZE - 1)));
        elt++;
        if ((len -= copy) == 0)
            return elt;
        offset += copy;
    }
    for (int i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
        skb_frag_t *frag = &skb_shinfo(skb)->frags[i];
        WARN_ON(start > offset + len);
        int end = start + (int)skb_frag_size(frag);
        if ((copy = end - offset) > 0) {
            copy = min_int(copy, len);
            sg_set_page(&sg[elt], skb_frag_page(frag), copy, frag->page_offset + offset - start);
            elt++;
            if (!(len -= copy))
                return elt;
            offset += copy;
        }
        start = end;
    }
    for (struct sk_buff *frag_iter = skb_shinfo(skb)->frag_list; frag_iter; frag_iter = frag_iter->next) {
        WARN_ON(start > offset + len);
        int end = start + (int)frag_iter->len;
        if ((copy = end - offset) > 0) {
            copy = min_int(copy, len);
            elt += __skb_to_sgvec(frag_iter, sg + elt, offset - start, copy);
            if ((len -= copy) == 0)
                return elt;
            offset += copy;
        }
        start = end;
    }
    BUG_ON(len);
    return elt;
}

int skb_to_sgvec_nomark(struct sk_buff *skb, struct scatterlist *sg, int offset, int len)
{
    return __skb_to_sgvec(skb, sg, offset, len);
}

int skb_to_sgvec(struct sk_buff *skb, struct scatterlist *sg, int offset, int len)
{
    int nsg = __skb_to_sgvec(skb, sg, offset, len);
    sg_mark_end(&sg[nsg - 1]);
    return nsg;
}

// ---- The sequential reader.

void skb_prepare_seq_read(struct sk_buff *skb, unsigned int from, unsigned int to, struct skb_seq_state *st)
{
    st->lower_offset = from;
    st->upper_offset = to;
    st->root_skb = st->cur_skb = skb;
    st->frag_idx = st->stepped_offset = 0;
    st->frag_data = nullptr;
}

unsigned int skb_seq_read(unsigned int consumed, const u8 **data, struct skb_seq_state *st)
{
    unsigned int block_limit, abs_offset = consumed + st->lower_offset;

    if (abs_offset >= st->upper_offset) {
        if (st->frag_data) {
            kunmap_atomic(st->frag_data);
            st->frag_data = nullptr;
        }
        return 0;
    }
next_skb:
    block_limit = skb_headlen(st->cur_skb) + st->stepped_offset;
    if (abs_offset < block_limit && !st->frag_data) {
        *data = st->cur_skb->data + (abs_offset - st->stepped_offset);
        return block_limit - abs_offset;
    }
    if (st->frag_idx == 0 && !st->frag_data)
        st->stepped_offset += skb_headlen(st->cur_skb);

    while (st->frag_idx < skb_shinfo(st->cur_skb)->nr_frags) {
        skb_frag_t *frag = &skb_shinfo(st->cur_skb)->frags[st->frag_idx];
        block_limit = skb_frag_size(frag) + st->stepped_offset;
        if (abs_offset < block_limit) {
            if (!st->frag_data)
                st->frag_data = (u8 *)kmap_atomic(skb_frag_page(frag));
            *data = st->frag_data + frag->page_offset + (abs_offset - st->stepped_offset);
            return block_limit - abs_offset;
        }
        if (st->frag_data) {
            kunmap_atomic(st->frag_data);
            st->frag_data = nullptr;
        }
        st->frag_idx++;
        st->stepped_offset += skb_frag_size(frag);
    }
    if (st->frag_data) {
        kunmap_atomic(st->frag_data);
        st->frag_data = nullptr;
    }
    if (st->root_skb == st->cur_skb && skb_has_frag_list(st->root_skb)) {
        st->cur_skb = skb_shinfo(st->root_skb)->frag_list;
        st->frag_idx = 0;
        goto next_skb;
    } else if (st->cur_skb->next) {
        st->cur_skb = st->cur_skb->next;
        st->frag_idx = 0;
        goto next_skb;
    }
    return 0;
}

void skb_abort_seq_read(struct skb_seq_state *st)
{
    if (st->frag_data) {
        kunmap_atomic(st->frag_data);
        st->frag_data = nullptr;
    }
}

} // extern "C"

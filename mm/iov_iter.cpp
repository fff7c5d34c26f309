// Iterators over buffer segments: the position arithmetic.  Stepping,
// counting pages and alignment never touch the memory described, so this
// part is shared with the host tests; the copies and page pinning, which
// do, are in iov_iter_pages.cpp.
//
// Invariant: `count` never exceeds what the segments hold from the
// current position on.  Empty segments are stepped over wherever the
// position moves.
#include <tovix/mm.h>
#include <tovix/uaccess.h>
#include <tovix/uio.h>

namespace {

size_t min_sz(size_t a, size_t b) { return a < b ? a : b; }

void advance_iovec(struct iov_iter *i, size_t bytes)
{
    if (likely(i->nr_segs == 1)) {
        i->iov_offset += bytes;
        i->count -= bytes;
        return;
    }
    const struct iovec *iov = i->iov;
    size_t base = i->iov_offset;
    unsigned long nr_segs = i->nr_segs;
    // Also step over empty segments that follow, while data remains.
    while (bytes || unlikely(i->count && !iov->iov_len)) {
        size_t copy = min_sz(bytes, iov->iov_len - base);
        i->count -= copy;
        bytes -= copy;
        base += copy;
        if (iov->iov_len == base) {
            iov++;
            nr_segs--;
            base = 0;
        }
    }
    i->iov = iov;
    i->iov_offset = base;
    i->nr_segs = nr_segs;
}

void advance_bvec(struct iov_iter *i, size_t bytes)
{
    if (likely(i->nr_segs == 1)) {
        i->iov_offset += bytes;
        i->count -= bytes;
        return;
    }
    const struct bio_vec *bvec = i->bvec;
    size_t base = i->iov_offset;
    unsigned long nr_segs = i->nr_segs;
    while (bytes || unlikely(i->count && !bvec->bv_len)) {
        size_t copy = min_sz(bytes, bvec->bv_len - base);
        i->count -= copy;
        bytes -= copy;
        base += copy;
        if (bvec->bv_len == base) {
            bvec++;
            nr_segs--;
            base = 0;
        }
    }
    i->bvec = bvec;
    i->iov_offset = base;
    i->nr_segs = nr_segs;
}

unsigned long alignment_iovec(const struct iov_iter *i)
{
    const struct iovec *iov = i->iov;
    size_t size = i->count;
    if (!size)
        return 0;
    unsigned long res = (unsigned long)iov->iov_base + i->iov_offset;
    size_t n = iov->iov_len - i->iov_offset;
    if (n >= size)
        return res | size;
    size -= n;
    res |= n;
    while (size > (++iov)->iov_len) {
        res |= (unsigned long)iov->iov_base | iov->iov_len;
        size -= iov->iov_len;
    }
    res |= (unsigned long)iov->iov_base | size;
    return res;
}

unsigned long alignment_bvec(const struct iov_iter *i)
{
    const struct bio_vec *bvec = i->bvec;
    size_t size = i->count;
    if (!size)
        return 0;
    unsigned long res = bvec->bv_offset + i->iov_offset;
    size_t n = bvec->bv_len - i->iov_offset;
    if (n >= size)
        return res | size;
    size -= n;
    res |= n;
    while (size > (++bvec)->bv_len) {
        res |= bvec->bv_offset | bvec->bv_len;
        size -= bvec->bv_len;
    }
    res |= bvec->bv_offset | size;
    return res;
}

int npages_iovec(const struct iov_iter *i, int maxpages)
{
    size_t offset = i->iov_offset;
    size_t size = i->count;
    const struct iovec *iov = i->iov;
    int npages = 0;
    for (unsigned long n = 0; size && n < i->nr_segs; n++, iov++) {
        unsigned long addr = (unsigned long)iov->iov_base + offset;
        size_t len = min_sz(iov->iov_len - offset, size);
        offset = 0;
        if (unlikely(!len))
            continue;
        size -= len;
        npages += (int)((PAGE_ALIGN(addr + len) - (addr & PAGE_MASK)) / PAGE_SIZE);
        if (npages >= maxpages)
            return maxpages;
    }
    return npages;
}

int npages_bvec(const struct iov_iter *i, int maxpages)
{
    size_t offset = i->iov_offset;
    size_t size = i->count;
    const struct bio_vec *bvec = i->bvec;
    int npages = 0;
    for (unsigned long n = 0; size && n < i->nr_segs; n++, bvec++) {
        size_t len = min_sz(bvec->bv_len - offset, size);
        offset = 0;
        if (unlikely(!len))
            continue;
        size -= len;
        if (++npages >= maxpages)
            return maxpages;
    }
    return npages;
}

} // namespace

extern "C" {

void iov_iter_init(struct iov_iter *i, int direction, const struct iovec *iov, unsigned long nr_segs,
                   size_t count)
{
    // Kernel addresses, while the limit allows them, are copied alike.
    iov_iter_setup(i, direction, get_fs().seg == KERNEL_DS.seg, iov, nr_segs, count);
}

void iov_iter_advance(struct iov_iter *i, size_t bytes)
{
    if (i->type & ITER_BVEC)
        advance_bvec(i, bytes);
    else
        advance_iovec(i, bytes);
}

size_t iov_iter_single_seg_count(const struct iov_iter *i)
{
    if (i->nr_segs == 1)
        return i->count;
    if (i->type & ITER_BVEC)
        return min_sz(i->count, i->bvec->bv_len - i->iov_offset);
    return min_sz(i->count, i->iov->iov_len - i->iov_offset);
}

unsigned long iov_iter_alignment(const struct iov_iter *i)
{
    return (i->type & ITER_BVEC) ? alignment_bvec(i) : alignment_iovec(i);
}

int iov_iter_npages(const struct iov_iter *i, int maxpages)
{
    return (i->type & ITER_BVEC) ? npages_bvec(i, maxpages) : npages_iovec(i, maxpages);
}

} // extern "C"

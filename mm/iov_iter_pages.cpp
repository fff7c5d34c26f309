// Iterators over buffer segments: moving data between pages and the
// segments, and pinning the pages under them.  A user fault makes a copy
// short, never fails it: the iterator is left just past what moved.
//
// A copy first probes its first chunk (faulting it in), then copies under
// a non-sleeping mapping with page faults disabled; only what that could
// not finish is retried under the sleeping mapping, where faults are
// resolved.  Bio-vector copies are plain memory copies.
#include <tovix/errno.h>
#include <tovix/highmem.h>
#include <tovix/mm.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/uio.h>
#include <tovix/vmalloc.h>

namespace {

size_t min_sz(size_t a, size_t b) { return a < b ? a : b; }

bool crosses_page(unsigned long first, unsigned long last) { return (first & PAGE_MASK) != (last & PAGE_MASK); }

// Stores a zero at the first and, in another page, the last byte.
int fault_in_pages_writeable(char __user *uaddr, size_t size)
{
    if (unlikely(!size))
        return 0;
    int ret = __put_user((char)0, uaddr);
    if (ret == 0) {
        char __user *end = uaddr + size - 1;
        if (crosses_page((unsigned long)uaddr, (unsigned long)end))
            ret = __put_user((char)0, end);
    }
    return ret;
}

int fault_in_pages_readable(const char __user *uaddr, size_t size)
{
    if (unlikely(!size))
        return 0;
    char c;
    int ret = __get_user(c, uaddr);
    if (ret == 0) {
        const char __user *end = uaddr + size - 1;
        if (crosses_page((unsigned long)uaddr, (unsigned long)end))
            ret = __get_user(c, end);
    }
    (void)c;
    return ret;
}

// One direction of an iovec copy: to user (from the page) or from user.
struct to_user {
    static int probe(char __user *buf, size_t n) { return fault_in_pages_writeable(buf, n); }
    static size_t copy(char *kaddr, char __user *buf, size_t n) { return __copy_to_user(buf, kaddr, n); }
};
struct from_user {
    static int probe(char __user *buf, size_t n) { return fault_in_pages_readable(buf, n); }
    static size_t copy(char *kaddr, char __user *buf, size_t n) { return __copy_from_user_inatomic(kaddr, buf, n); }
};

// Copies segment by segment from (buf, copy) on; stops at the first short
// copy.  Returns the bytes the last copy left.
template <typename Dir>
size_t copy_segments(char *&kaddr, const struct iovec *&iov, char __user *&buf, size_t &copy, size_t &skip,
                     size_t &bytes)
{
    size_t left = Dir::copy(kaddr, buf, copy);
    copy -= left;
    skip += copy;
    kaddr += copy;
    bytes -= copy;
    while (unlikely(!left && bytes)) {
        iov++;
        buf = (char __user *)iov->iov_base;
        copy = min_sz(bytes, iov->iov_len);
        left = Dir::copy(kaddr, buf, copy);
        copy -= left;
        skip = copy;
        kaddr += copy;
        bytes -= copy;
    }
    return left;
}

// Kept out of line: its walk keeps its state in memory, and the straight
// case (iov_iter_copy_page_straight, in uio.h) should not pay for that frame.
template <typename Dir>
noinline size_t copy_page_iovec(struct page *page, size_t offset, size_t bytes, struct iov_iter *i)
{
    if (unlikely(bytes > i->count))
        bytes = i->count;
    if (unlikely(!bytes))
        return 0;
    const bool low = !PageHighMem(page);
    const size_t wanted = bytes;
    const struct iovec *iov = i->iov;
    size_t skip = i->iov_offset;
    auto *buf = (char __user *)iov->iov_base + skip;
    size_t copy = min_sz(bytes, iov->iov_len - skip);

    // Low memory across segments goes straight to the walk below.
    if (!low && !Dir::probe(buf, copy)) {
        char *kbase = (char *)kmap_atomic(page);
        // All of it within the current segment, as for nearly every read
        // and write: one straight copy and no walk over the segments.
        if (likely(copy == bytes)) {
            size_t left = Dir::copy(kbase + offset, buf, copy);
            kunmap_atomic(kbase);
            if (likely(!left)) {
                skip += copy;
                i->count -= copy;
                if (skip == iov->iov_len) {
                    i->iov = iov + 1;
                    i->nr_segs--;
                    skip = 0;
                }
                i->iov_offset = skip;
                return copy;
            }
            copy -= left;
            skip += copy;
            bytes -= copy;
            offset += copy;
            buf += copy;
            copy = left;
        } else {
            char *kaddr = kbase + offset;
            copy_segments<Dir>(kaddr, iov, buf, copy, skip, bytes);
            kunmap_atomic(kbase);
            if (likely(!bytes))
                goto done;
            offset = (size_t)(kaddr - kbase);
            buf += copy;
            copy = min_sz(bytes, iov->iov_len - skip);
        }
        // Short under the atomic mapping: the rest may need a sleep.
    }
    {
        char *kbase = (char *)kmap(page);
        char *kaddr = kbase + offset;
        copy_segments<Dir>(kaddr, iov, buf, copy, skip, bytes);
        kunmap(page);
    }
done:
    if (skip == iov->iov_len) {
        iov++;
        skip = 0;
    }
    i->count -= wanted - bytes;
    i->nr_segs -= (unsigned long)(iov - i->iov);
    i->iov = iov;
    i->iov_offset = skip;
    return wanted - bytes;
}

// Copies between the page and the bio vectors; to_iter: into the vectors.
size_t copy_page_bvec(struct page *page, size_t offset, size_t bytes, struct iov_iter *i, bool to_iter)
{
    if (unlikely(bytes > i->count))
        bytes = i->count;
    if (unlikely(!bytes))
        return 0;
    const size_t wanted = bytes;
    const struct bio_vec *bvec = i->bvec;
    size_t skip = i->iov_offset;
    char *kaddr = (char *)kmap_atomic(page);
    char *here = kaddr + offset;
    while (bytes) {
        size_t copy = min_sz(bytes, bvec->bv_len - skip);
        char *seg = (char *)kmap_atomic(bvec->bv_page);
        if (to_iter)
            memcpy(seg + bvec->bv_offset + skip, here, copy);
        else
            memcpy(here, seg + bvec->bv_offset + skip, copy);
        kunmap_atomic(seg);
        here += copy;
        bytes -= copy;
        skip += copy;
        if (skip == bvec->bv_len) {
            bvec++;
            skip = 0;
        }
    }
    kunmap_atomic(kaddr);
    i->count -= wanted;
    i->nr_segs -= (unsigned long)(bvec - i->bvec);
    i->bvec = bvec;
    i->iov_offset = skip;
    return wanted;
}

size_t copy_from_user_atomic_iovec(char *vaddr, const struct iovec *iov, size_t base, size_t bytes)
{
    size_t copied = 0, left = 0;
    while (bytes) {
        auto *buf = (char __user *)iov->iov_base + base;
        size_t copy = min_sz(bytes, iov->iov_len - base);
        base = 0;
        left = __copy_from_user_inatomic(vaddr, buf, copy);
        copied += copy;
        bytes -= copy;
        vaddr += copy;
        iov++;
        if (unlikely(left))
            break;
    }
    return copied - left;
}

size_t copy_from_user_atomic_bvec(char *vaddr, const struct bio_vec *bvec, size_t base, size_t bytes)
{
    size_t copied = 0;
    while (bytes) {
        size_t copy = min_sz(bytes, bvec->bv_len - base);
        char *seg = (char *)kmap_atomic(bvec->bv_page);
        memcpy(vaddr, seg + bvec->bv_offset + base, copy);
        kunmap_atomic(seg);
        base = 0;
        copied += copy;
        bytes -= copy;
        vaddr += copy;
        bvec++;
    }
    return copied;
}

// The pages under the current segment's next bytes; *start is the offset
// into the first.  pages null: only count them (for the alloc variant).
ssize_t get_pages_iovec(struct iov_iter *i, struct page **pages, size_t maxsize, size_t maxpages, size_t *start)
{
    const struct iovec *iov = i->iov;
    unsigned long addr = (unsigned long)iov->iov_base + i->iov_offset;
    size_t len = min_sz(min_sz(iov->iov_len - i->iov_offset, i->count), maxsize);
    *start = addr & (PAGE_SIZE - 1);
    len += *start;
    addr &= PAGE_MASK;
    if (len > maxpages * PAGE_SIZE)
        len = maxpages * PAGE_SIZE;
    int n = (int)((len + PAGE_SIZE - 1) / PAGE_SIZE);
    // A read fills the pages: it needs them writable.
    int res = get_user_pages_fast(addr, n, (i->type & WRITE) != WRITE, pages);
    if (unlikely(res < 0))
        return res;
    return (ssize_t)((res == n ? len : (size_t)res * PAGE_SIZE) - *start);
}

ssize_t get_pages_bvec(struct iov_iter *i, struct page **pages, size_t maxsize, size_t *start)
{
    const struct bio_vec *bvec = i->bvec;
    size_t len = min_sz(min_sz(bvec->bv_len - i->iov_offset, i->count), maxsize);
    *start = bvec->bv_offset + i->iov_offset;
    get_page(*pages = bvec->bv_page);
    return (ssize_t)len;
}

size_t iovec_pages_needed(const struct iov_iter *i, size_t maxsize)
{
    const struct iovec *iov = i->iov;
    unsigned long addr = (unsigned long)iov->iov_base + i->iov_offset;
    size_t len = min_sz(min_sz(iov->iov_len - i->iov_offset, i->count), maxsize);
    len += addr & (PAGE_SIZE - 1);
    return (len + PAGE_SIZE - 1) / PAGE_SIZE;
}

} // namespace

extern "C" {

size_t copy_page_to_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i)
{
    size_t done;
    if (likely(iov_iter_copy_page_straight<true>(page, offset, bytes, i, done)))
        return done;
    if (i->type & ITER_BVEC)
        return copy_page_bvec(page, offset, bytes, i, true);
    return copy_page_iovec<to_user>(page, offset, bytes, i);
}

size_t copy_page_from_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i)
{
    size_t done;
    if (likely(iov_iter_copy_page_straight<false>(page, offset, bytes, i, done)))
        return done;
    if (i->type & ITER_BVEC)
        return copy_page_bvec(page, offset, bytes, i, false);
    return copy_page_iovec<from_user>(page, offset, bytes, i);
}

size_t iov_iter_copy_from_user_atomic(struct page *page, struct iov_iter *i, unsigned long offset, size_t bytes)
{
    char *kaddr = (char *)kmap_atomic(page);
    size_t copied;
    if (i->type & ITER_BVEC) {
        copied = copy_from_user_atomic_bvec(kaddr + offset, i->bvec, i->iov_offset, bytes);
    } else if (likely(i->nr_segs == 1)) {
        auto *buf = (char __user *)i->iov->iov_base + i->iov_offset;
        copied = bytes - __copy_from_user_inatomic(kaddr + offset, buf, bytes);
    } else {
        copied = copy_from_user_atomic_iovec(kaddr + offset, i->iov, i->iov_offset, bytes);
    }
    kunmap_atomic(kaddr);
    return copied;
}

int iov_iter_fault_in_readable(struct iov_iter *i, size_t bytes)
{
    if (i->type & ITER_BVEC)
        return 0;
    auto *buf = (const char __user *)i->iov->iov_base + i->iov_offset;
    return fault_in_pages_readable(buf, min_sz(bytes, i->iov->iov_len - i->iov_offset));
}

ssize_t iov_iter_get_pages(struct iov_iter *i, struct page **pages, size_t maxsize, unsigned maxpages,
                           size_t *start)
{
    if (i->type & ITER_BVEC)
        return get_pages_bvec(i, pages, maxsize, start);
    return get_pages_iovec(i, pages, maxsize, maxpages, start);
}

ssize_t iov_iter_get_pages_alloc(struct iov_iter *i, struct page ***pages, size_t maxsize, size_t *start)
{
    size_t n = (i->type & ITER_BVEC) ? 1 : iovec_pages_needed(i, maxsize);
    auto **p = (struct page **)kmalloc(n * sizeof(struct page *), GFP_KERNEL_CTX | GFP_QUIET);
    if (!p && !(i->type & ITER_BVEC))
        p = (struct page **)vmalloc(n * sizeof(struct page *));
    if (!p)
        return -ENOMEM;
    ssize_t res = (i->type & ITER_BVEC) ? get_pages_bvec(i, p, maxsize, start)
                                        : get_pages_iovec(i, p, maxsize, n, start);
    if (res < 0) {
        kvfree(p);
        return res;
    }
    *pages = p;
    return res;
}

} // extern "C"

// Copies between a kernel buffer and a scattered user buffer described by
// an iovec array.  Each returns 0 or -EFAULT.
#pragma once

#include <tovix/types.h>
#include <uapi/tovix/uio.h>

extern "C" {

// Consume the array: each entry used advances its iov_base and shrinks
// its iov_len by what was copied; entries of length 0 are passed over.
int memcpy_fromiovec(unsigned char *kdata, struct iovec *iov, int len);
int memcpy_toiovec(struct iovec *iov, const unsigned char *kdata, int len);
// Start offset bytes into the array's data and leave the array as it was.
int memcpy_fromiovecend(unsigned char *kdata, const struct iovec *iov, int offset, int len);
int memcpy_toiovecend(const struct iovec *iov, const unsigned char *kdata, int offset, int len);

} // extern "C"

// ---- Iterators over buffer segments: user (or kernel) address ranges,
// or page pieces.  One per request, never shared.

struct page;

struct kvec {
    void *iov_base;
    size_t iov_len;
};

#include <tovix/bvec.h>

// Kinds of iov_iter.type (bit 0 is the direction: WRITE for a source).
enum {
    ITER_IOVEC = 0,
    ITER_KVEC = 2,
    ITER_BVEC = 4,
};
#ifndef READ
#define READ 0
#define WRITE 1
#endif

struct iov_iter {
    int type;
    size_t iov_offset; // consumed in the current segment
    size_t count;      // left in the whole iterator
    union {
        const struct iovec *iov;
        const struct bio_vec *bvec;
    };
    unsigned long nr_segs; // left, the current one included
};

// iov_iter_init's work, for the read and write calls that build one per
// call inline; kernel_ds: the caller's address limit admits kernel
// addresses, which are then copied as kernel ranges.
static inline void iov_iter_setup(struct iov_iter *i, int direction, bool kernel_ds, const struct iovec *iov,
                                  unsigned long nr_segs, size_t count)
{
    i->type = kernel_ds ? (direction | ITER_KVEC) : direction;
    i->iov = iov;
    i->nr_segs = nr_segs;
    i->iov_offset = 0;
    i->count = count;
}

extern "C" {
void iov_iter_init(struct iov_iter *i, int direction, const struct iovec *iov, unsigned long nr_segs,
                   size_t count);
size_t copy_page_to_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i);
size_t copy_page_from_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i);
size_t iov_iter_copy_from_user_atomic(struct page *page, struct iov_iter *i, unsigned long offset,
                                      size_t bytes);
void iov_iter_advance(struct iov_iter *i, size_t bytes);
size_t iov_iter_single_seg_count(const struct iov_iter *i);
int iov_iter_fault_in_readable(struct iov_iter *i, size_t bytes);
unsigned long iov_iter_alignment(const struct iov_iter *i);
int iov_iter_npages(const struct iov_iter *i, int maxpages);
ssize_t iov_iter_get_pages(struct iov_iter *i, struct page **pages, size_t maxsize, unsigned maxpages,
                           size_t *start);
ssize_t iov_iter_get_pages_alloc(struct iov_iter *i, struct page ***pages, size_t maxsize, size_t *start);
// Copies and checks a user iovec array (fast_pointer when it holds
// fast_segs): the total length, or a negative error.
ssize_t rw_copy_check_uvector(int type, const struct iovec *uvector, unsigned long nr_segs,
                              unsigned long fast_segs, struct iovec *fast_pointer, struct iovec **ret_pointer);
}

static inline size_t iov_iter_count(const struct iov_iter *i) { return i->count; }
static inline int iov_iter_rw(const struct iov_iter *i) { return i->type & WRITE; }

#ifndef TOVIX_HOST
#include <tovix/extable.h>
#include <tovix/mm.h>
#include <tovix/uaccess.h>

// A whole page between a page-aligned kernel address and a user address
// aligned to 8: the copy routines' word loop for that case, in line (a
// pipe moves every page this way).  The bytes not copied, as they say it.
static __always_inline unsigned long copy_page_words_inline(void *to, const void *from)
{
    unsigned long left = PAGE_SIZE / 4;
    __asm__ __volatile__("1: rep movsl\n"
                         "2:\n" _ASM_EXTABLE(1b, 2b)
                         : "+c"(left), "+D"(to), "+S"(from)
                         :
                         : "memory");
    return left * 4;
}

// The straight case of copy_page_to_iter and copy_page_from_iter.  A
// low-memory page has a permanent address, so the copy needs no mapping
// and may take page faults as they come (a fault may sleep; the callers
// allow that): no probe, no atomic try.  Nearly every copy lies within the
// current segment of an iovec iterator: one straight copy and the iterator
// moved past it, without a walk over the segments.  False when that is not
// the case; the caller then takes the general way.
template <bool ToUser>
static __always_inline bool iov_iter_copy_page_straight(struct page *page, size_t offset, size_t bytes,
                                                        struct iov_iter *i, size_t &done)
{
    if (unlikely((i->type & ITER_BVEC) || PageHighMem(page)))
        return false;
    if (unlikely(bytes > i->count))
        bytes = i->count;
    const struct iovec *iov = i->iov;
    size_t skip = i->iov_offset;
    if (unlikely(bytes > iov->iov_len - skip || !bytes))
        return false;
    char *kaddr = (char *)lowmem_page_address(page) + offset;
    char __user *ubuf = (char __user *)iov->iov_base + skip;
    size_t copied = bytes - (ToUser ? __copy_to_user(ubuf, kaddr, bytes) : __copy_from_user_inatomic(kaddr, ubuf, bytes));
    skip += copied;
    i->count -= copied;
    if (skip == iov->iov_len) {
        i->iov = iov + 1;
        i->nr_segs--;
        skip = 0;
    }
    i->iov_offset = skip;
    done = copied;
    return true;
}

// A run of straight copies within the current segment of an iovec
// iterator, for callers that move a page at a time (pipes): the segment's
// next address and what is left of it are kept in the caller's registers,
// and the iterator is moved past the run once, when it ends.  Until then
// the iterator itself is stale: the caller asks iov_iter_run_count.
struct iov_iter_run {
    char __user *base; // next byte of the segment
    size_t left;       // bytes of the segment (within the count) not yet moved
    size_t moved;      // moved and not yet passed in the iterator
};

static __always_inline void iov_iter_run_begin(struct iov_iter_run *r, const struct iov_iter *i)
{
    r->moved = 0;
    r->left = 0;
    r->base = nullptr;
    if (unlikely((i->type & ITER_BVEC) || !i->count))
        return;
    size_t seg = i->iov->iov_len - i->iov_offset;
    r->left = seg < i->count ? seg : i->count;
    r->base = (char __user *)i->iov->iov_base + i->iov_offset;
}

// The bytes left in the whole iterator, the run's own moves counted.
static __always_inline size_t iov_iter_run_count(const struct iov_iter_run *r, const struct iov_iter *i)
{
    return i->count - r->moved;
}

// Passes the run's moves in the iterator, as the page copies above would
// have: the segment left behind when it is used up.
static __always_inline void iov_iter_run_end(struct iov_iter_run *r, struct iov_iter *i)
{
    if (!r->moved)
        return;
    const struct iovec *iov = i->iov;
    size_t skip = i->iov_offset + r->moved;
    i->count -= r->moved;
    if (skip == iov->iov_len) {
        i->iov = iov + 1;
        i->nr_segs--;
        skip = 0;
    }
    i->iov_offset = skip;
    r->moved = 0;
}

// Copies bytes between a low-memory page at offset and the run; done says
// how many moved (fewer on a fault).  False, with nothing moved, when the
// run cannot take them (a high page, more than the segment holds, none):
// the caller then ends the run and takes the iterator's way.
template <bool ToUser>
static __always_inline bool iov_iter_run_copy(struct iov_iter_run *r, struct page *page, size_t offset,
                                              size_t bytes, size_t &done)
{
    if (unlikely(bytes - 1 >= r->left || PageHighMem(page)))
        return false;
    char *kaddr = (char *)lowmem_page_address(page) + offset;
    size_t copied;
    if (bytes == 1) {
        // One byte (a ping-pong's token, a terminal's keystroke): one
        // faultable load or store here instead of the copy routine.  A
        // failed read leaves the page's byte as it was, as the copy would.
        if constexpr (ToUser) {
            copied = __put_user(*kaddr, (char __user *)r->base) ? 0 : 1;
        } else {
            unsigned char c;
            copied = 0;
            if (!__get_user(c, (const unsigned char __user *)r->base)) {
                *kaddr = (char)c;
                copied = 1;
            }
        }
    } else if (bytes == PAGE_SIZE && !((unsigned long)r->base & 7)) {
        // A whole page starts the page: kaddr is page-aligned.
        copied = bytes - (ToUser ? copy_page_words_inline((void *)r->base, kaddr)
                                 : copy_page_words_inline(kaddr, (const void *)r->base));
    } else {
        copied = bytes - (ToUser ? __copy_to_user(r->base, kaddr, bytes)
                                 : __copy_from_user_inatomic(kaddr, r->base, bytes));
    }
    r->base += copied;
    r->left -= copied;
    r->moved += copied;
    done = copied;
    return true;
}

// For callers that move a page at a time (pipes): the straight case in
// line, the rest through the functions.
static __always_inline size_t copy_page_to_iter_inline(struct page *page, size_t offset, size_t bytes,
                                                       struct iov_iter *i)
{
    size_t done;
    if (likely(iov_iter_copy_page_straight<true>(page, offset, bytes, i, done)))
        return done;
    return copy_page_to_iter(page, offset, bytes, i);
}

static __always_inline size_t copy_page_from_iter_inline(struct page *page, size_t offset, size_t bytes,
                                                         struct iov_iter *i)
{
    size_t done;
    if (likely(iov_iter_copy_page_straight<false>(page, offset, bytes, i, done)))
        return done;
    return copy_page_from_iter(page, offset, bytes, i);
}
#endif

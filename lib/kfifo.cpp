// The out-of-line core of the FIFOs: allocation, copies in and out across
// the buffer's end, and records with a length header.
#include <tovix/errno.h>
#include <tovix/kfifo.h>
#include <tovix/kernel.h>
#include <tovix/scatterlist.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>

#include <bit>

namespace {

// Each side reads the counter the other side advances; acquiring it keeps
// the data accesses that follow from being hoisted above the read.
u32 load_in(const struct __kfifo *fifo) { return __atomic_load_n(&fifo->in, __ATOMIC_ACQUIRE); }
u32 load_out(const struct __kfifo *fifo) { return __atomic_load_n(&fifo->out, __ATOMIC_ACQUIRE); }

// Publishes the data copied so far before the counter that announces it.
void advance(u32 *counter, u32 n) { __atomic_store_n(counter, *counter + n, __ATOMIC_RELEASE); }

u32 kfifo_used(const struct __kfifo *fifo) { return load_in(fifo) - load_out(fifo); }
// A FIFO whose set-up failed (mask 0) has no room at all.
u32 kfifo_unused(const struct __kfifo *fifo)
{
    if (!fifo->mask)
        return 0;
    return (fifo->mask + 1) - (fifo->in - load_out(fifo));
}

u8 *fifo_bytes(const struct __kfifo *fifo) { return static_cast<u8 *>(fifo->data); }

// The byte offset of position off and the bytes of len elements, with
// the part that fits before the buffer's end.
struct span {
    u32 off, len, first;
};

span bytes_at(const struct __kfifo *fifo, u32 len, u32 off)
{
    u32 size = fifo->mask + 1;
    u32 esize = fifo->esize;
    off &= fifo->mask;
    if (esize != 1) {
        off *= esize;
        size *= esize;
        len *= esize;
    }
    return span{off, len, len < size - off ? len : size - off};
}

void copy_in(struct __kfifo *fifo, const void *src, u32 len, u32 off)
{
    span sp = bytes_at(fifo, len, off);
    memcpy(fifo_bytes(fifo) + sp.off, src, sp.first);
    memcpy(fifo_bytes(fifo), static_cast<const u8 *>(src) + sp.first, sp.len - sp.first);
}

void copy_out(const struct __kfifo *fifo, void *dst, u32 len, u32 off)
{
    span sp = bytes_at(fifo, len, off);
    memcpy(dst, fifo_bytes(fifo) + sp.off, sp.first);
    memcpy(static_cast<u8 *>(dst) + sp.first, fifo_bytes(fifo), sp.len - sp.first);
}

// User copies of len elements at position off: the bytes not copied.  The
// part from the buffer's start is not tried once the first part faulted.
unsigned long copy_in_user(struct __kfifo *fifo, const void __user *from, u32 len, u32 off)
{
    span sp = bytes_at(fifo, len, off);
    unsigned long left = copy_from_user(fifo_bytes(fifo) + sp.off, from, sp.first);
    if (left)
        return left + (sp.len - sp.first);
    return copy_from_user(fifo_bytes(fifo), static_cast<const u8 __user *>(from) + sp.first, sp.len - sp.first);
}

unsigned long copy_out_user(const struct __kfifo *fifo, void __user *to, u32 len, u32 off)
{
    span sp = bytes_at(fifo, len, off);
    unsigned long left = copy_to_user(to, fifo_bytes(fifo) + sp.off, sp.first);
    if (left)
        return left + (sp.len - sp.first);
    return copy_to_user(static_cast<u8 __user *>(to) + sp.first, fifo_bytes(fifo), sp.len - sp.first);
}

// Elements a user copy of n elements fully moved, given the bytes it left:
// an element partly moved counts as not moved.
u32 whole_elements(const struct __kfifo *fifo, u32 n, unsigned long left)
{
    if (!left)
        return n;
    return n - static_cast<u32>(DIV_ROUND_UP(left, fifo->esize));
}

// A length in bytes as whole elements, no more than limit.
u32 elements(const struct __kfifo *fifo, unsigned long len, u32 limit)
{
    if (!limit) // also a FIFO that was never set up
        return 0;
    unsigned long n = len / fifo->esize;
    return n < limit ? static_cast<u32>(n) : limit;
}

u32 peek_out(struct __kfifo *fifo, void *buf, u32 len)
{
    u32 used = kfifo_used(fifo);
    if (len > used)
        len = used;
    copy_out(fifo, buf, len, fifo->out);
    return len;
}

// Header byte i of a record sits at position pos + i.
u8 &header_byte(const struct __kfifo *fifo, u32 pos)
{
    return fifo_bytes(fifo)[(pos & fifo->mask) * fifo->esize];
}

// The length in the header of the first record; the FIFO must hold one.
u32 peek_n(const struct __kfifo *fifo, size_t recsize)
{
    u32 l = header_byte(fifo, fifo->out);
    if (recsize > 1)
        l |= static_cast<u32>(header_byte(fifo, fifo->out + 1)) << 8;
    return l;
}

void poke_n(struct __kfifo *fifo, u32 n, size_t recsize)
{
    header_byte(fifo, fifo->in) = static_cast<u8>(n);
    if (recsize > 1)
        header_byte(fifo, fifo->in + 1) = static_cast<u8>(n >> 8);
}

// Describes len bytes of the buffer from buf in the entries from *sg on,
// one entry per run of physically adjacent pages, using at most *left
// entries; *sg ends at the entry after the last one filled (null when the
// list ended).  Returns the entries filled.
unsigned int setup_sgl_buf(struct scatterlist **sg, u8 *buf, unsigned int *left, u32 len)
{
    unsigned int n = 0;
    while (len && *left && *sg) {
        struct page *page = virt_to_page(buf);
        u32 off = static_cast<u32>(reinterpret_cast<unsigned long>(buf) & ~PAGE_MASK);
        u32 run = len < PAGE_SIZE - off ? len : PAGE_SIZE - off;
        while (run < len && page_to_phys(virt_to_page(buf + run)) == page_to_phys(page) + off + run)
            run += len - run < PAGE_SIZE ? len - run : PAGE_SIZE;
        sg_set_page(*sg, page, run, off);
        *sg = sg_next(*sg);
        --*left;
        n++;
        buf += run;
        len -= run;
    }
    return n;
}

// The area of len elements from position pos: the part up to the
// buffer's end, then the part from its start in the entries that follow.
unsigned int setup_sgl(struct __kfifo *fifo, struct scatterlist *sgl, int nents, u32 len, u32 pos)
{
    if (nents <= 0 || !fifo->mask)
        return 0;
    span sp = bytes_at(fifo, len, pos);
    unsigned int left = static_cast<unsigned int>(nents);
    unsigned int n = setup_sgl_buf(&sgl, fifo_bytes(fifo) + sp.off, &left, sp.first);
    if (n && sp.len > sp.first && sgl && left)
        n += setup_sgl_buf(&sgl, fifo_bytes(fifo), &left, sp.len - sp.first);
    return n;
}

// Drops n elements from the front, never more than are stored.
void drop(struct __kfifo *fifo, u32 n)
{
    u32 used = kfifo_used(fifo);
    advance(&fifo->out, n < used ? n : used);
}

u32 out_copy_r(struct __kfifo *fifo, void *buf, u32 len, size_t recsize, u32 *n)
{
    *n = peek_n(fifo, recsize);
    if (len > *n)
        len = *n;
    copy_out(fifo, buf, len, fifo->out + recsize);
    return len;
}

} // namespace

extern "C" {

int __kfifo_alloc(struct __kfifo *fifo, unsigned int size, size_t esize, gfp_t gfp_mask)
{
    fifo->in = 0;
    fifo->out = 0;
    fifo->esize = static_cast<u32>(esize);
    fifo->data = nullptr;
    fifo->mask = 0;

    u64 capacity = std::bit_ceil(static_cast<u64>(size));
    // The whole buffer must be addressable with 32-bit byte offsets.
    if (capacity < 2 || esize == 0 || capacity * esize > 0xffffffffull)
        return -EINVAL;

    fifo->data = kmalloc(static_cast<size_t>(capacity * esize), gfp_mask);
    if (!fifo->data)
        return -ENOMEM;
    fifo->mask = static_cast<u32>(capacity - 1);
    return 0;
}

void __kfifo_free(struct __kfifo *fifo)
{
    kfree(fifo->data);
    fifo->in = 0;
    fifo->out = 0;
    fifo->esize = 0;
    fifo->data = nullptr;
    fifo->mask = 0;
}

int __kfifo_init(struct __kfifo *fifo, void *buffer, unsigned int size, size_t esize)
{
    fifo->in = 0;
    fifo->out = 0;
    fifo->esize = static_cast<u32>(esize);
    fifo->data = buffer;
    fifo->mask = 0;

    if (esize == 0)
        return -EINVAL;
    u64 capacity = std::bit_floor(static_cast<u64>(size / esize));
    if (capacity < 2)
        return -EINVAL;
    fifo->mask = static_cast<u32>(capacity - 1);
    return 0;
}

unsigned int __kfifo_in(struct __kfifo *fifo, const void *buf, unsigned int len)
{
    u32 l = kfifo_unused(fifo);
    if (len > l)
        len = l;
    copy_in(fifo, buf, len, fifo->in);
    advance(&fifo->in, len);
    return len;
}

unsigned int __kfifo_out_peek(struct __kfifo *fifo, void *buf, unsigned int len)
{
    return peek_out(fifo, buf, len);
}

unsigned int __kfifo_out(struct __kfifo *fifo, void *buf, unsigned int len)
{
    len = peek_out(fifo, buf, len);
    advance(&fifo->out, len);
    return len;
}

int __kfifo_from_user(struct __kfifo *fifo, const void __user *from, unsigned long len,
                      unsigned int *copied)
{
    u32 n = elements(fifo, len, kfifo_unused(fifo));
    unsigned long left = copy_in_user(fifo, from, n, fifo->in);
    n = whole_elements(fifo, n, left);
    advance(&fifo->in, n);
    *copied = n * fifo->esize;
    return left ? -EFAULT : 0;
}

int __kfifo_to_user(struct __kfifo *fifo, void __user *to, unsigned long len, unsigned int *copied)
{
    u32 n = elements(fifo, len, kfifo_used(fifo));
    unsigned long left = copy_out_user(fifo, to, n, fifo->out);
    n = whole_elements(fifo, n, left);
    advance(&fifo->out, n);
    *copied = n * fifo->esize;
    return left ? -EFAULT : 0;
}

unsigned int __kfifo_max_r(unsigned int len, size_t recsize)
{
    unsigned int max = (1u << (recsize << 3)) - 1;
    return len > max ? max : len;
}

unsigned int __kfifo_len_r(struct __kfifo *fifo, size_t recsize)
{
    // An empty FIFO has no header to read.
    if (kfifo_used(fifo) == 0)
        return 0;
    return peek_n(fifo, recsize);
}

void __kfifo_skip_r(struct __kfifo *fifo, size_t recsize)
{
    if (kfifo_used(fifo) == 0)
        return;
    drop(fifo, peek_n(fifo, recsize) + static_cast<u32>(recsize));
}

unsigned int __kfifo_in_r(struct __kfifo *fifo, const void *buf, unsigned int len, size_t recsize)
{
    // The header cannot describe more than the largest record.
    len = __kfifo_max_r(len, recsize);
    if (static_cast<u64>(len) + recsize > kfifo_unused(fifo))
        return 0;
    poke_n(fifo, len, recsize);
    copy_in(fifo, buf, len, fifo->in + static_cast<u32>(recsize));
    advance(&fifo->in, len + static_cast<u32>(recsize));
    return len;
}

unsigned int __kfifo_out_peek_r(struct __kfifo *fifo, void *buf, unsigned int len, size_t recsize)
{
    if (kfifo_used(fifo) == 0)
        return 0;
    u32 n;
    return out_copy_r(fifo, buf, len, recsize, &n);
}

unsigned int __kfifo_out_r(struct __kfifo *fifo, void *buf, unsigned int len, size_t recsize)
{
    if (kfifo_used(fifo) == 0)
        return 0;
    u32 n;
    len = out_copy_r(fifo, buf, len, recsize, &n);
    drop(fifo, n + static_cast<u32>(recsize));
    return len;
}

// A record is committed only when all of it was copied.
int __kfifo_from_user_r(struct __kfifo *fifo, const void __user *from, unsigned long len,
                        unsigned int *copied, size_t recsize)
{
    unsigned int l = __kfifo_max_r(len > 0xffffffffu ? 0xffffffffu : static_cast<unsigned int>(len),
                                   recsize);
    *copied = 0;
    if (static_cast<u64>(l) + recsize > kfifo_unused(fifo))
        return 0;
    poke_n(fifo, l, recsize);
    if (copy_in_user(fifo, from, l, fifo->in + static_cast<u32>(recsize)))
        return -EFAULT;
    advance(&fifo->in, l + static_cast<u32>(recsize));
    *copied = l;
    return 0;
}

// A record is consumed whole (what did not fit in len is lost), and only
// when the copy succeeded.
int __kfifo_to_user_r(struct __kfifo *fifo, void __user *to, unsigned long len,
                      unsigned int *copied, size_t recsize)
{
    *copied = 0;
    if (kfifo_used(fifo) == 0)
        return 0;
    u32 n = peek_n(fifo, recsize);
    u32 l = len < n ? static_cast<u32>(len) : n;
    if (copy_out_user(fifo, to, l, fifo->out + static_cast<u32>(recsize)))
        return -EFAULT;
    drop(fifo, n + static_cast<u32>(recsize));
    *copied = l;
    return 0;
}

unsigned int __kfifo_dma_in_prepare(struct __kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len)
{
    u32 l = kfifo_unused(fifo);
    return setup_sgl(fifo, sgl, nents, len < l ? len : l, fifo->in);
}

unsigned int __kfifo_dma_out_prepare(struct __kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len)
{
    u32 l = kfifo_used(fifo);
    return setup_sgl(fifo, sgl, nents, len < l ? len : l, fifo->out);
}

unsigned int __kfifo_dma_in_prepare_r(struct __kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len,
                                      size_t recsize)
{
    BUG_ON(!nents);
    len = __kfifo_max_r(len, recsize);
    if (static_cast<u64>(len) + recsize > kfifo_unused(fifo))
        return 0;
    return setup_sgl(fifo, sgl, nents, len, fifo->in + static_cast<u32>(recsize));
}

unsigned int __kfifo_dma_out_prepare_r(struct __kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len,
                                       size_t recsize)
{
    BUG_ON(!nents);
    len = __kfifo_max_r(len, recsize);
    if (static_cast<u64>(len) + recsize > kfifo_used(fifo))
        return 0;
    return setup_sgl(fifo, sgl, nents, len, fifo->out + static_cast<u32>(recsize));
}

void __kfifo_dma_in_finish_r(struct __kfifo *fifo, unsigned int len, size_t recsize)
{
    len = __kfifo_max_r(len, recsize);
    poke_n(fifo, len, recsize);
    advance(&fifo->in, len + static_cast<u32>(recsize));
}

void __kfifo_dma_out_finish_r(struct __kfifo *fifo, size_t recsize)
{
    __kfifo_skip_r(fifo, recsize);
}

} // extern "C"

// Scatterlists: chained tables of entries, their allocation from pages and
// the general allocator, the page walk and the mapping walk, and copies
// between a list and a linear buffer.
//
// Nothing here takes a lock: a list belongs to whoever builds or walks it.
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/highmem.h>
#include <tovix/irqflags.h>
#include <tovix/kernel.h>
#include <tovix/preempt.h>
#include <tovix/scatterlist.h>
#include <tovix/slab.h>
#include <tovix/string.h>

namespace {

// Pages an entry touches, counted from its first page.
unsigned int sg_page_count(const struct scatterlist *sg)
{
    return static_cast<unsigned int>(PAGE_ALIGN(static_cast<unsigned long>(sg->offset) + sg->length) >>
                                     PAGE_SHIFT);
}

// A full array is exactly one page; shorter ones come from the general
// allocator.
struct scatterlist *sg_kmalloc(unsigned int nents, gfp_t gfp)
{
    if (nents == SG_MAX_SINGLE_ALLOC)
        return reinterpret_cast<struct scatterlist *>(__get_free_page(gfp));
    return static_cast<struct scatterlist *>(kmalloc(nents * sizeof(struct scatterlist), gfp));
}

void sg_kfree(struct scatterlist *sg, unsigned int nents)
{
    if (nents == SG_MAX_SINGLE_ALLOC)
        free_page(reinterpret_cast<unsigned long>(sg));
    else
        kfree(sg);
}

// Moves to the next page that still has bytes, if the current one has none.
bool sg_miter_get_next_page(struct sg_mapping_iter *miter)
{
    if (miter->__remaining)
        return true;
    if (!__sg_page_iter_next(&miter->piter))
        return false;
    struct scatterlist *sg = miter->piter.sg;
    unsigned long pgoffset = miter->piter.sg_pgoffset;
    miter->__offset = pgoffset ? 0 : sg->offset;
    unsigned long left = static_cast<unsigned long>(sg->offset) + sg->length - (pgoffset << PAGE_SHIFT) -
                         miter->__offset;
    unsigned long in_page = PAGE_SIZE - miter->__offset;
    miter->__remaining = static_cast<unsigned int>(left < in_page ? left : in_page);
    return true;
}

size_t sg_copy_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen, off_t skip,
                      bool to_buffer)
{
    struct sg_mapping_iter miter;
    unsigned int flags = SG_MITER_ATOMIC | (to_buffer ? SG_MITER_FROM_SG : SG_MITER_TO_SG);
    sg_miter_start(&miter, sgl, nents, flags);
    if (!sg_miter_skip(&miter, skip))
        return 0;

    size_t offset = 0;
    unsigned long irqflags;
    local_irq_save(irqflags);
    while (offset < buflen && sg_miter_next(&miter)) {
        size_t len = miter.length < buflen - offset ? miter.length : buflen - offset;
        if (to_buffer)
            memcpy(static_cast<char *>(buf) + offset, miter.addr, len);
        else
            memcpy(miter.addr, static_cast<char *>(buf) + offset, len);
        miter.consumed = len;
        offset += len;
    }
    sg_miter_stop(&miter);
    local_irq_restore(irqflags);
    return offset;
}

} // namespace

extern "C" {

void sg_init_table(struct scatterlist *sgl, unsigned int nents)
{
    memset(sgl, 0, sizeof(*sgl) * nents);
    sg_mark_end(&sgl[nents - 1]);
}

void sg_init_one(struct scatterlist *sg, const void *buf, unsigned int buflen)
{
    sg_init_table(sg, 1);
    sg_set_page(sg, virt_to_page(buf), buflen, static_cast<unsigned int>(reinterpret_cast<unsigned long>(buf) & ~PAGE_MASK));
}

struct scatterlist *sg_next(struct scatterlist *sg)
{
    if (sg_is_last(sg))
        return nullptr;
    sg++;
    if (unlikely(sg_is_chain(sg)))
        sg = sg_chain_ptr(sg);
    return sg;
}
EXPORT_SYMBOL(sg_next);

int sg_nents(struct scatterlist *sg)
{
    int nents = 0;
    for (; sg; sg = sg_next(sg))
        nents++;
    return nents;
}

struct scatterlist *sg_last(struct scatterlist *sgl, unsigned int nents)
{
    struct scatterlist *ret = nullptr;
    for (struct scatterlist *sg : sg_entries{sgl, nents})
        ret = sg;
    return ret;
}

int __sg_alloc_table(struct sg_table *table, unsigned int nents, unsigned int max_ents, gfp_t gfp_mask,
                     sg_alloc_fn *alloc_fn)
{
    memset(table, 0, sizeof(*table));
    if (nents == 0)
        return -EINVAL;

    struct scatterlist *prv = nullptr;
    unsigned int left = nents;
    do {
        unsigned int alloc_size = left, sg_size = left;
        if (alloc_size > max_ents) {
            alloc_size = max_ents;
            sg_size = alloc_size - 1;
        }
        left -= sg_size;

        struct scatterlist *sg = alloc_fn(alloc_size, gfp_mask);
        if (unlikely(!sg)) {
            // The previous array's link entry is counted as a plain entry,
            // so that freeing takes that array whole and stops there.
            if (prv)
                table->nents = ++table->orig_nents;
            return -ENOMEM;
        }
        sg_init_table(sg, alloc_size);
        table->nents = table->orig_nents += sg_size;
        if (prv)
            sg_chain(prv, max_ents, sg);
        else
            table->sgl = sg;
        if (!left)
            sg_mark_end(&sg[sg_size - 1]);
        prv = sg;
    } while (left);
    return 0;
}

int sg_alloc_table(struct sg_table *table, unsigned int nents, gfp_t gfp_mask)
{
    int ret = __sg_alloc_table(table, nents, SG_MAX_SINGLE_ALLOC, gfp_mask, sg_kmalloc);
    if (unlikely(ret))
        __sg_free_table(table, SG_MAX_SINGLE_ALLOC, sg_kfree);
    return ret;
}

void __sg_free_table(struct sg_table *table, unsigned int max_ents, sg_free_fn *free_fn)
{
    struct scatterlist *sgl = table->sgl;
    if (unlikely(!sgl))
        return;
    while (table->orig_nents) {
        unsigned int alloc_size = table->orig_nents, sg_size = alloc_size;
        struct scatterlist *next = nullptr;
        if (alloc_size > max_ents) {
            next = sg_chain_ptr(&sgl[max_ents - 1]);
            alloc_size = max_ents;
            sg_size = alloc_size - 1;
        }
        table->orig_nents -= sg_size;
        free_fn(sgl, alloc_size);
        sgl = next;
    }
    table->sgl = nullptr;
    table->nents = 0;
}

void sg_free_table(struct sg_table *table) { __sg_free_table(table, SG_MAX_SINGLE_ALLOC, sg_kfree); }

// No pages is a caller's mistake: there is no entry to describe them with.
int sg_alloc_table_from_pages(struct sg_table *sgt, struct page **pages, unsigned int n_pages,
                              unsigned long offset, unsigned long size, gfp_t gfp_mask)
{
    if (!n_pages)
        return -EINVAL;
    unsigned int chunks = 1;
    for (unsigned int i = 1; i < n_pages; ++i)
        if (page_to_pfn(pages[i]) != page_to_pfn(pages[i - 1]) + 1)
            ++chunks;

    int ret = sg_alloc_table(sgt, chunks, gfp_mask);
    if (unlikely(ret))
        return ret;

    unsigned int cur_page = 0;
    for (struct scatterlist *s : sg_entries{sgt->sgl, sgt->orig_nents}) {
        unsigned int j = cur_page + 1;
        while (j < n_pages && page_to_pfn(pages[j]) == page_to_pfn(pages[j - 1]) + 1)
            ++j;
        unsigned long chunk_size = (static_cast<unsigned long>(j - cur_page) << PAGE_SHIFT) - offset;
        unsigned long len = size < chunk_size ? size : chunk_size;
        sg_set_page(s, pages[cur_page], static_cast<unsigned int>(len), static_cast<unsigned int>(offset));
        size -= len;
        offset = 0;
        cur_page = j;
    }
    return 0;
}

void __sg_page_iter_start(struct sg_page_iter *piter, struct scatterlist *sglist, unsigned int nents,
                          unsigned long pgoffset)
{
    piter->__pg_advance = 0;
    piter->__nents = nents;
    piter->sg = sglist;
    piter->sg_pgoffset = static_cast<unsigned int>(pgoffset);
}

bool __sg_page_iter_next(struct sg_page_iter *piter)
{
    if (!piter->__nents || !piter->sg)
        return false;
    piter->sg_pgoffset += piter->__pg_advance;
    piter->__pg_advance = 1;
    while (piter->sg_pgoffset >= sg_page_count(piter->sg)) {
        piter->sg_pgoffset -= sg_page_count(piter->sg);
        piter->sg = sg_next(piter->sg);
        if (!--piter->__nents || !piter->sg)
            return false;
    }
    return true;
}

void sg_miter_start(struct sg_mapping_iter *miter, struct scatterlist *sgl, unsigned int nents,
                    unsigned int flags)
{
    memset(miter, 0, sizeof(*miter));
    __sg_page_iter_start(&miter->piter, sgl, nents, 0);
    WARN_ON(!(flags & (SG_MITER_TO_SG | SG_MITER_FROM_SG)));
    miter->__flags = flags;
}

bool sg_miter_skip(struct sg_mapping_iter *miter, off_t offset)
{
    sg_miter_stop(miter);
    while (offset > 0) {
        if (!sg_miter_get_next_page(miter))
            return false;
        unsigned int consumed =
            static_cast<unsigned long>(offset) < miter->__remaining ? static_cast<unsigned int>(offset)
                                                                    : miter->__remaining;
        miter->__offset += consumed;
        miter->__remaining -= consumed;
        offset -= consumed;
    }
    return true;
}

bool sg_miter_next(struct sg_mapping_iter *miter)
{
    sg_miter_stop(miter);
    if (!sg_miter_get_next_page(miter))
        return false;
    miter->page = sg_page_iter_page(&miter->piter);
    miter->consumed = miter->length = miter->__remaining;
    void *base = (miter->__flags & SG_MITER_ATOMIC) ? kmap_atomic(miter->page) : kmap(miter->page);
    miter->addr = static_cast<char *>(base) + miter->__offset;
    return true;
}

// A caller that claims more than it was given would push the walk past
// the page; it gets the page's bytes and a warning.
void sg_miter_stop(struct sg_mapping_iter *miter)
{
    if (WARN_ON(miter->consumed > miter->length))
        miter->consumed = miter->length;
    if (!miter->addr)
        return;
    miter->__offset += static_cast<unsigned int>(miter->consumed);
    miter->__remaining -= static_cast<unsigned int>(miter->consumed);
    if (miter->__flags & SG_MITER_ATOMIC) {
        WARN_ON_ONCE(preemptible());
        kunmap_atomic(miter->addr);
    } else {
        kunmap(miter->page);
    }
    miter->page = nullptr;
    miter->addr = nullptr;
    miter->length = 0;
    miter->consumed = 0;
}

size_t sg_copy_from_buffer(struct scatterlist *sgl, unsigned int nents, const void *buf, size_t buflen)
{
    return sg_copy_buffer(sgl, nents, const_cast<void *>(buf), buflen, 0, false);
}

size_t sg_copy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen)
{
    return sg_copy_buffer(sgl, nents, buf, buflen, 0, true);
}

size_t sg_pcopy_from_buffer(struct scatterlist *sgl, unsigned int nents, const void *buf, size_t buflen,
                            off_t skip)
{
    return sg_copy_buffer(sgl, nents, const_cast<void *>(buf), buflen, skip, false);
}

size_t sg_pcopy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen, off_t skip)
{
    return sg_copy_buffer(sgl, nents, buf, buflen, skip, true);
}

} // extern "C"

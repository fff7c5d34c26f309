// Scatterlists: buffers made of page fragments (page, offset, length).
//
// An entry's `page_link` is its page's record address with two flag bits:
// SG_CHAIN marks a link whose upper bits point at the next array (its
// offset and length are 0, it counts as no entry), SG_END marks the last
// entry of the list.  Page records are word aligned, so both bits are free;
// a record address with them set is a programming error and traps.
//
// Long lists are chains of arrays of at most SG_MAX_SINGLE_ALLOC entries
// (one page); every full array gives its last entry to the link.
//
// The mapping iterator walks a list page by page and maps each page, with
// the atomic per-CPU mapping (SG_MITER_ATOMIC: no sleeping until the next
// step or the stop) or the sleeping one; the copy helpers use it to move
// bytes between a list and a linear buffer.
#pragma once

#include <tovix/bug.h>
#include <tovix/gfp.h>
#include <tovix/mm.h>
#include <tovix/types.h>

extern "C" {

struct scatterlist {
    unsigned long page_link;
    unsigned int offset;
    unsigned int length;
    dma_addr_t dma_address;
    unsigned int dma_length;
};

struct sg_table {
    struct scatterlist *sgl; // the first array
    unsigned int nents;      // entries mapped for DMA
    unsigned int orig_nents; // usable entries, links not counted
};

constexpr unsigned long SG_CHAIN = 0x01;
constexpr unsigned long SG_END = 0x02;

// Entries of one page-sized array.
constexpr unsigned int SG_MAX_SINGLE_ALLOC = PAGE_SIZE / sizeof(struct scatterlist);

#ifndef TOVIX_HOST
static_assert(sizeof(struct scatterlist) == 24, "24-byte entries: 170 to a page");
static_assert(SG_MAX_SINGLE_ALLOC == 170);
#endif

typedef struct scatterlist *(sg_alloc_fn)(unsigned int nents, gfp_t gfp);
typedef void(sg_free_fn)(struct scatterlist *sgl, unsigned int nents);

void sg_init_table(struct scatterlist *sgl, unsigned int nents);
void sg_init_one(struct scatterlist *sg, const void *buf, unsigned int buflen);
struct scatterlist *sg_next(struct scatterlist *sg);
int sg_nents(struct scatterlist *sg);
struct scatterlist *sg_last(struct scatterlist *sgl, unsigned int nents);

int __sg_alloc_table(struct sg_table *table, unsigned int nents, unsigned int max_ents, gfp_t gfp_mask,
                     sg_alloc_fn *alloc_fn);
int sg_alloc_table(struct sg_table *table, unsigned int nents, gfp_t gfp_mask);
void __sg_free_table(struct sg_table *table, unsigned int max_ents, sg_free_fn *free_fn);
void sg_free_table(struct sg_table *table);
// One entry per run of physically consecutive pages.
int sg_alloc_table_from_pages(struct sg_table *sgt, struct page **pages, unsigned int n_pages,
                              unsigned long offset, unsigned long size, gfp_t gfp_mask);

// ---- Page walk

struct sg_page_iter {
    struct scatterlist *sg;   // current entry
    unsigned int sg_pgoffset; // page index within the entry
    unsigned int __nents;     // entries left
    int __pg_advance;         // pages to advance on the next step
};

void __sg_page_iter_start(struct sg_page_iter *piter, struct scatterlist *sglist, unsigned int nents,
                          unsigned long pgoffset);
bool __sg_page_iter_next(struct sg_page_iter *piter);

// ---- Mapping walk

constexpr unsigned int SG_MITER_ATOMIC = 1u << 0;   // kmap_atomic, else kmap
constexpr unsigned int SG_MITER_TO_SG = 1u << 1;    // data flows into the list
constexpr unsigned int SG_MITER_FROM_SG = 1u << 2;  // data flows out of the list

struct sg_mapping_iter {
    struct page *page;    // current page
    void *addr;           // its mapping plus the offset
    size_t length;        // bytes available at addr
    size_t consumed;      // bytes used; `length` by each step, may be lowered
    struct sg_page_iter piter;
    unsigned int __offset;    // offset in the current page
    unsigned int __remaining; // bytes left in the current page
    unsigned int __flags;
};

void sg_miter_start(struct sg_mapping_iter *miter, struct scatterlist *sgl, unsigned int nents,
                    unsigned int flags);
bool sg_miter_skip(struct sg_mapping_iter *miter, off_t offset);
bool sg_miter_next(struct sg_mapping_iter *miter);
void sg_miter_stop(struct sg_mapping_iter *miter);

// Bytes copied.  The p- forms start `skip` bytes into the list (0 when
// the list is shorter).
size_t sg_copy_from_buffer(struct scatterlist *sgl, unsigned int nents, const void *buf, size_t buflen);
size_t sg_copy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen);
size_t sg_pcopy_from_buffer(struct scatterlist *sgl, unsigned int nents, const void *buf, size_t buflen,
                            off_t skip);
size_t sg_pcopy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen,
                          off_t skip);

} // extern "C"

// ---- Entries

static inline bool sg_is_chain(const struct scatterlist *sg) { return sg->page_link & SG_CHAIN; }
static inline bool sg_is_last(const struct scatterlist *sg) { return sg->page_link & SG_END; }
static inline struct scatterlist *sg_chain_ptr(const struct scatterlist *sg)
{
    return reinterpret_cast<struct scatterlist *>(sg->page_link & ~(SG_CHAIN | SG_END));
}

static inline struct page *sg_page(const struct scatterlist *sg)
{
    BUG_ON(sg_is_chain(sg));
    return reinterpret_cast<struct page *>(sg->page_link & ~(SG_CHAIN | SG_END));
}

// Keeps the entry's end mark.
static inline void sg_assign_page(struct scatterlist *sg, struct page *page)
{
    unsigned long link = sg->page_link & SG_END;
    BUG_ON(reinterpret_cast<unsigned long>(page) & (SG_CHAIN | SG_END));
    sg->page_link = link | reinterpret_cast<unsigned long>(page);
}

static inline void sg_set_page(struct scatterlist *sg, struct page *page, unsigned int len,
                               unsigned int offset)
{
    sg_assign_page(sg, page);
    sg->offset = offset;
    sg->length = len;
}

static inline void sg_mark_end(struct scatterlist *sg)
{
    sg->page_link |= SG_END;
    sg->page_link &= ~SG_CHAIN;
}
static inline void sg_unmark_end(struct scatterlist *sg) { sg->page_link &= ~SG_END; }

// Makes entry prv_nents-1 of prv a link to sgl.
static inline void sg_chain(struct scatterlist *prv, unsigned int prv_nents, struct scatterlist *sgl)
{
    struct scatterlist *link = &prv[prv_nents - 1];
    link->offset = 0;
    link->length = 0;
    link->page_link = (reinterpret_cast<unsigned long>(sgl) | SG_CHAIN) & ~SG_END;
}

static inline phys_addr_t sg_phys(const struct scatterlist *sg) { return page_to_phys(sg_page(sg)) + sg->offset; }

static inline dma_addr_t sg_dma_address(const struct scatterlist *sg) { return sg->dma_address; }
static inline unsigned int sg_dma_len(const struct scatterlist *sg) { return sg->dma_length; }

static inline struct page *sg_page_iter_page(const struct sg_page_iter *piter)
{
    return sg_page(piter->sg) + piter->sg_pgoffset;
}
static inline dma_addr_t sg_page_iter_dma_address(const struct sg_page_iter *piter)
{
    return sg_dma_address(piter->sg) + (static_cast<dma_addr_t>(piter->sg_pgoffset) << PAGE_SHIFT);
}

// C++ callers: `for (scatterlist *sg : sg_entries(sgl, n))` over the first
// n entries, following links.
struct sg_entries {
    struct scatterlist *first;
    unsigned int n;
    struct iterator {
        struct scatterlist *sg;
        unsigned int left;
        struct scatterlist *operator*() const { return sg; }
        iterator &operator++()
        {
            if (--left)
                sg = sg_next(sg);
            return *this;
        }
        bool operator!=(const iterator &o) const { return left != o.left; }
    };
    iterator begin() const { return {first, first ? n : 0}; }
    iterator end() const { return {nullptr, 0}; }
};


// Walks over scatterlists for algorithm code.
//
// The scatter walk is a cursor that maps one page at a time.  The block
// cipher walks hand an algorithm the longest run of source and destination
// it can process at once, bouncing through an aligned buffer when the data
// is misaligned or a block straddles two segments; the hash walk hands a
// hash a request's data page by page, with alignment-sized heads.
//
// A virtual-form step holds an atomic mapping from its preparation to its
// finish: the algorithm must not sleep in between.  The block-cipher walks
// allocate atomically (they may run in soft-interrupt context) and refuse
// to start in hard-interrupt context (-EDEADLK, warned once).
#pragma once

#include <tovix/crypto.h>
#include <tovix/highmem.h>
#include <tovix/list.h>
#include <tovix/scatterlist.h>

struct page;

extern "C" {

struct scatter_walk {
    struct scatterlist *sg;
    unsigned int offset; // from the start of the entry's first page; may pass 4096
};

constexpr int BLKCIPHER_WALK_PHYS = 1; // hand out pages, not mapped addresses
constexpr int BLKCIPHER_WALK_SLOW = 2; // this step goes through `buffer`
constexpr int BLKCIPHER_WALK_COPY = 4; // this step goes through `page`
constexpr int BLKCIPHER_WALK_DIFF = 8; // source and destination mapped separately

struct blkcipher_walk {
    union {
        struct {
            struct page *page;
            unsigned long offset;
        } phys;
        struct {
            u8 *page;
            u8 *addr;
        } virt;
    } src, dst;
    struct scatter_walk in;
    unsigned int nbytes; // bytes of this step
    struct scatter_walk out;
    unsigned int total; // bytes left, this step included
    void *page;         // one-page bounce buffer
    u8 *buffer;         // slow-path buffer
    u8 *iv;
    unsigned int ivsize;
    int flags;
    unsigned int walk_blocksize;
    unsigned int cipher_blocksize;
    unsigned int alignmask;
};

constexpr int ABLKCIPHER_WALK_SLOW = 1;

struct ablkcipher_walk {
    struct {
        struct page *page;
        unsigned int offset;
    } src, dst;
    struct scatter_walk in;
    unsigned int nbytes;
    struct scatter_walk out;
    unsigned int total;
    struct list_head buffers; // slow blocks waiting to be written out
    u8 *iv_buffer;
    u8 *iv;
    int flags;
    unsigned int blocksize;
};

struct ablkcipher_buffer {
    struct list_head entry;
    struct scatter_walk dst; // where the block belongs in the output
    unsigned int len;
    void *data;
};

// The hash walk's own flag: may sleep, maps with kmap.
constexpr unsigned int CRYPTO_ALG_HASH_WALK_SLEEP = 0x80;

struct crypto_hash_walk {
    char *data; // mapped address of the current chunk
    unsigned int offset;
    unsigned int alignmask;
    struct page *pg;
    unsigned int entrylen; // bytes left in the entry after this chunk
    unsigned int total;    // bytes in later entries
    struct scatterlist *sg;
    unsigned int flags;
};

void scatterwalk_start(struct scatter_walk *walk, struct scatterlist *sg);
void *scatterwalk_map(struct scatter_walk *walk);
void scatterwalk_copychunks(void *buf, struct scatter_walk *walk, size_t nbytes, int out);
void scatterwalk_done(struct scatter_walk *walk, int out, int more);
void scatterwalk_map_and_copy(void *buf, struct scatterlist *sg, unsigned int start, unsigned int nbytes, int out);
int scatterwalk_bytes_sglen(struct scatterlist *sg, int num_bytes);

int blkcipher_walk_virt(struct blkcipher_desc *desc, struct blkcipher_walk *walk);
int blkcipher_walk_phys(struct blkcipher_desc *desc, struct blkcipher_walk *walk);
int blkcipher_walk_virt_block(struct blkcipher_desc *desc, struct blkcipher_walk *walk, unsigned int blocksize);
int blkcipher_aead_walk_virt_block(struct blkcipher_desc *desc, struct blkcipher_walk *walk,
                                   struct crypto_aead *tfm, unsigned int blocksize);
int blkcipher_walk_done(struct blkcipher_desc *desc, struct blkcipher_walk *walk, int err);

int ablkcipher_walk_phys(struct ablkcipher_request *req, struct ablkcipher_walk *walk);
int ablkcipher_walk_done(struct ablkcipher_request *req, struct ablkcipher_walk *walk, int err);
void __ablkcipher_walk_complete(struct ablkcipher_walk *walk);

int crypto_hash_walk_first(struct ahash_request *req, struct crypto_hash_walk *walk);
int crypto_ahash_walk_first(struct ahash_request *req, struct crypto_hash_walk *walk);
int crypto_hash_walk_first_compat(struct hash_desc *hdesc, struct crypto_hash_walk *walk,
                                  struct scatterlist *sg, unsigned int len);
int crypto_hash_walk_done(struct crypto_hash_walk *walk, int err);

} // extern "C"

// ---- Inline parts of the walks

static inline unsigned int scatterwalk_pagelen(struct scatter_walk *walk)
{
    unsigned int len = walk->sg->offset + walk->sg->length - walk->offset;
    unsigned int len_this_page = static_cast<unsigned int>(-walk->offset) & (PAGE_SIZE - 1);
    if (len_this_page == 0)
        len_this_page = PAGE_SIZE;
    return len_this_page > len ? len : len_this_page;
}
static inline unsigned int scatterwalk_clamp(struct scatter_walk *walk, unsigned int nbytes)
{
    unsigned int len = scatterwalk_pagelen(walk);
    return nbytes > len ? len : nbytes;
}
static inline void scatterwalk_advance(struct scatter_walk *walk, unsigned int nbytes) { walk->offset += nbytes; }
static inline unsigned int scatterwalk_aligned(struct scatter_walk *walk, unsigned int alignmask)
{
    return !(walk->offset & alignmask);
}
static inline struct page *scatterwalk_page(struct scatter_walk *walk)
{
    return sg_page(walk->sg) + (walk->offset >> PAGE_SHIFT);
}
static inline void scatterwalk_unmap(void *vaddr) { kunmap_atomic(vaddr); }

static inline void blkcipher_walk_init(struct blkcipher_walk *walk, struct scatterlist *dst,
                                       struct scatterlist *src, unsigned int nbytes)
{
    walk->in.sg = src;
    walk->out.sg = dst;
    walk->total = nbytes;
}
static inline void ablkcipher_walk_init(struct ablkcipher_walk *walk, struct scatterlist *dst,
                                        struct scatterlist *src, unsigned int nbytes)
{
    walk->in.sg = src;
    walk->out.sg = dst;
    walk->total = nbytes;
    INIT_LIST_HEAD(&walk->buffers);
}
static inline void ablkcipher_walk_complete(struct ablkcipher_walk *walk)
{
    if (unlikely(!list_empty(&walk->buffers)))
        __ablkcipher_walk_complete(walk);
}

// Bios: allocation from bio sets (reserve pools with front padding and a
// rescuer that keeps stacked submission moving), segment vectors by size
// class, references, cloning, splitting, chaining, completion, adding pages
// within a queue's limits, advancing and trimming.
//
// A bio is born with one reference (`bi_cnt`), one owed completion
// (`bi_remaining`) and BIO_F_UPTODATE.  bio_endio consumes one owed
// completion and runs `bi_end_io` when none is left; it may run in any
// context, interrupts included, and never sleeps.  Allocation with a
// sleeping mask from a set never fails for 256 vectors or fewer.
#pragma once

#include <tovix/blk_types.h>
#include <tovix/bug.h>
#include <tovix/completion.h>
#include <tovix/gfp.h>
#include <tovix/mm.h>
#include <tovix/spinlock.h>
#include <tovix/workqueue.h>

struct kmem_cache;
struct mempool_s;
typedef struct mempool_s mempool_t;

constexpr unsigned int BIO_MAX_PAGES = 256;
constexpr unsigned int BIO_INLINE_VECS = 4;
constexpr unsigned int BIO_KMALLOC_MAX_VECS = 1024;
constexpr unsigned int BIOVEC_NR_POOLS = 6;
constexpr unsigned int BIOVEC_MAX_IDX = BIOVEC_NR_POOLS - 1;
constexpr unsigned int BIO_POOL_SIZE = 2;

// A singly linked queue of bios through bi_next.
struct bio_list {
    struct bio *head;
    struct bio *tail;
};

struct bio_set {
    struct kmem_cache *bio_slab;
    unsigned int front_pad;
    mempool_t *bio_pool;
    mempool_t *bvec_pool;
    mempool_t *bio_integrity_pool;
    mempool_t *bvec_integrity_pool;
    spinlock_t rescue_lock;
    struct bio_list rescue_list;
    struct work_struct rescue_work;
    struct workqueue_struct *rescue_workqueue;
};

struct biovec_slab {
    int nr_vecs;
    const char *name;
    struct kmem_cache *slab;
};

// Where merge_bvec_fn is asked whether a bio may grow.
struct bvec_merge_data {
    struct block_device *bi_bdev;
    sector_t bi_sector;
    unsigned int bi_size;
    unsigned long bi_rw;
};

struct submit_bio_ret {
    struct completion event;
    int error;
};

// ---- bio_list
static inline void bio_list_init(struct bio_list *bl) { bl->head = bl->tail = nullptr; }
static inline bool bio_list_empty(const struct bio_list *bl) { return bl->head == nullptr; }
static inline void bio_list_add(struct bio_list *bl, struct bio *bio)
{
    bio->bi_next = nullptr;
    if (bl->tail)
        bl->tail->bi_next = bio;
    else
        bl->head = bio;
    bl->tail = bio;
}
static inline void bio_list_merge(struct bio_list *bl, struct bio_list *bl2)
{
    if (!bl2->head)
        return;
    if (bl->tail)
        bl->tail->bi_next = bl2->head;
    else
        bl->head = bl2->head;
    bl->tail = bl2->tail;
}
static inline struct bio *bio_list_pop(struct bio_list *bl)
{
    struct bio *bio = bl->head;
    if (bio) {
        bl->head = bl->head->bi_next;
        if (!bl->head)
            bl->tail = nullptr;
        bio->bi_next = nullptr;
    }
    return bio;
}
static inline struct bio *bio_list_get(struct bio_list *bl)
{
    struct bio *bio = bl->head;
    bl->head = bl->tail = nullptr;
    return bio;
}

// ---- Positions in a vector.  A walker copies the iterator; the vector is shared.
static inline struct bio_vec *__bvec_iter_bvec(struct bio_vec *bvec, struct bvec_iter iter) { return &bvec[iter.bi_idx]; }
static inline unsigned int bvec_iter_len(const struct bio_vec *bvec, struct bvec_iter iter)
{
    unsigned int rest = bvec[iter.bi_idx].bv_len - iter.bi_bvec_done;
    return rest < iter.bi_size ? rest : iter.bi_size;
}
static inline struct bio_vec bvec_iter_bvec(const struct bio_vec *bvec, struct bvec_iter iter)
{
    return bio_vec{bvec[iter.bi_idx].bv_page, bvec_iter_len(bvec, iter),
                   bvec[iter.bi_idx].bv_offset + iter.bi_bvec_done};
}

extern "C" {
// Moves iter on by bytes within bv; warns once and stops at the end when
// asked to go past it.
void bvec_iter_advance(const struct bio_vec *bv, struct bvec_iter *iter, unsigned int bytes);
}

static inline bool bio_is_discard_like(const struct bio *bio)
{
    return (bio->bi_rw & (REQ_DISCARD | REQ_WRITE_SAME)) != 0;
}
// Each step of the walk from iter: one entry or its remaining part.
static inline void bio_advance_iter(const struct bio *bio, struct bvec_iter *iter, unsigned int bytes)
{
    iter->bi_sector += bytes >> SECTOR_SHIFT;
    if (bio_is_discard_like(bio))
        iter->bi_size -= bytes;
    else
        bvec_iter_advance(bio->bi_io_vec, iter, bytes);
}

#define __bio_for_each_segment(bvl, bio, iter, start)                                     \
    for (iter = (start); (iter).bi_size && ((bvl = bvec_iter_bvec((bio)->bi_io_vec, (iter))), 1); \
         bio_advance_iter((bio), &(iter), (bvl).bv_len))
#define bio_for_each_segment(bvl, bio, iter) __bio_for_each_segment(bvl, bio, iter, (bio)->bi_iter)
#define bio_for_each_segment_all(bvl, bio, i) for (i = 0, bvl = (bio)->bi_io_vec; i < (bio)->bi_vcnt; i++, bvl++)

static inline unsigned int bio_sectors(const struct bio *bio) { return bio->bi_iter.bi_size >> SECTOR_SHIFT; }
static inline sector_t bio_end_sector(const struct bio *bio) { return bio->bi_iter.bi_sector + bio_sectors(bio); }
static inline bool bio_has_data(const struct bio *bio)
{
    return bio && bio->bi_iter.bi_size && !(bio->bi_rw & REQ_DISCARD);
}
static inline bool bio_is_rw(const struct bio *bio)
{
    return bio_has_data(bio) && !(bio->bi_rw & REQ_WRITE_SAME);
}
static inline bool bio_mergeable(const struct bio *bio) { return !(bio->bi_rw & REQ_NOMERGE_FLAGS); }
static inline int bio_data_dir(const struct bio *bio) { return (int)(bio->bi_rw & 1); }
static inline unsigned short bio_prio(const struct bio *bio) { return (unsigned short)(bio->bi_rw >> 16); }
static inline void bio_set_prio(struct bio *bio, unsigned short prio)
{
    bio->bi_rw = (bio->bi_rw & 0xffffu) | ((unsigned long)prio << 16);
}
static inline struct bio_vec bio_iovec(const struct bio *bio) { return bvec_iter_bvec(bio->bi_io_vec, bio->bi_iter); }
static inline unsigned int bio_cur_bytes(const struct bio *bio)
{
    return bio_has_data(bio) ? bio_iovec(bio).bv_len : bio->bi_iter.bi_size;
}
static inline bool bio_integrity(const struct bio *bio) { return bio->bi_integrity != nullptr; }
// Physical address of a vector entry's data.
static inline phys_addr_t bvec_to_phys(const struct bio_vec *bv) { return page_to_phys(bv->bv_page) + bv->bv_offset; }

extern "C" {
extern struct bio_set *fs_bio_set;
extern struct biovec_slab bvec_slabs[BIOVEC_NR_POOLS];

struct bio *bio_alloc_bioset(gfp_t gfp_mask, int nr_iovecs, struct bio_set *bs);
void bio_init(struct bio *bio);
void bio_reset(struct bio *bio);
void bio_get(struct bio *bio);
void bio_put(struct bio *bio);
struct bio_vec *bvec_alloc(gfp_t gfp_mask, int nr, unsigned long *idx, mempool_t *pool);
void bvec_free(mempool_t *pool, struct bio_vec *bv, unsigned int idx);
unsigned int bvec_nr_vecs(unsigned short idx);
mempool_t *biovec_create_pool(int pool_entries);
struct bio_set *bioset_create(unsigned int pool_size, unsigned int front_pad);
void bioset_free(struct bio_set *bs);

int bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset);
int bio_add_pc_page(struct request_queue *q, struct bio *bio, struct page *page, unsigned int len,
                    unsigned int offset);
int bio_get_nr_vecs(struct block_device *bdev);
int bio_phys_segments(struct request_queue *q, struct bio *bio);
void bio_advance(struct bio *bio, unsigned int bytes);
void bio_trim(struct bio *bio, int offset, int size);

void __bio_clone_fast(struct bio *bio, struct bio *bio_src);
struct bio *bio_clone_fast(struct bio *bio, gfp_t gfp_mask, struct bio_set *bs);
struct bio *bio_clone_bioset(struct bio *bio_src, gfp_t gfp_mask, struct bio_set *bs);
struct bio *bio_split(struct bio *bio, int sectors, gfp_t gfp, struct bio_set *bs);
void bio_chain(struct bio *bio, struct bio *parent);
void bio_chain_endio(struct bio *bio, int error);

void bio_endio(struct bio *bio, int error);
void bio_endio_nodec(struct bio *bio, int error);
int submit_bio_wait(int rw, struct bio *bio);

void zero_fill_bio(struct bio *bio);
void bio_copy_data(struct bio *dst, struct bio *src);
int bio_alloc_pages(struct bio *bio, gfp_t gfp_mask);
int bio_associate_current(struct bio *bio);
void bio_disassociate_task(struct bio *bio);

void submit_bio(int rw, struct bio *bio);
void generic_make_request(struct bio *bio);
}

static inline struct bio *bio_alloc(gfp_t gfp_mask, unsigned int nr_iovecs)
{
    return bio_alloc_bioset(gfp_mask, (int)nr_iovecs, fs_bio_set);
}
static inline struct bio *bio_kmalloc(gfp_t gfp_mask, unsigned int nr_iovecs)
{
    return bio_alloc_bioset(gfp_mask, (int)nr_iovecs, nullptr);
}
static inline struct bio *bio_clone(struct bio *bio, gfp_t gfp_mask)
{
    return bio_clone_bioset(bio, gfp_mask, fs_bio_set);
}
static inline void bio_inc_remaining(struct bio *bio) { atomic_inc(&bio->bi_remaining); }

// ---- Bios over memory the block layer did not allocate: pinned user pages
// (zero copy), or pages of our own copied to and from user or kernel
// memory around the I/O; and re-dirtying user pages after a device read.
struct sg_iovec;

// Pages a caller supplies for a copy instead of ours.
struct rq_map_data {
    struct page **pages;
    int page_order;
    int nr_entries;
    unsigned long offset;
    int null_mapped;
    int from_user;
};

extern "C" {
struct bio *bio_map_user_iov(struct request_queue *q, struct block_device *bdev, const struct sg_iovec *iov,
                             int iov_count, int write_to_vm, gfp_t gfp_mask);
struct bio *bio_map_user(struct request_queue *q, struct block_device *bdev, unsigned long uaddr,
                         unsigned int len, int write_to_vm, gfp_t gfp_mask);
void bio_unmap_user(struct bio *bio);
struct bio *bio_copy_user_iov(struct request_queue *q, struct rq_map_data *map_data, const struct sg_iovec *iov,
                              int iov_count, int write_to_vm, gfp_t gfp_mask);
struct bio *bio_copy_user(struct request_queue *q, struct rq_map_data *map_data, unsigned long uaddr,
                          unsigned int len, int write_to_vm, gfp_t gfp_mask);
int bio_uncopy_user(struct bio *bio);
struct bio *bio_map_kern(struct request_queue *q, void *data, unsigned int len, gfp_t gfp_mask);
struct bio *bio_copy_kern(struct request_queue *q, void *data, unsigned int len, gfp_t gfp_mask, int reading);
void bio_set_pages_dirty(struct bio *bio);
void bio_check_pages_dirty(struct bio *bio);
}

// Bios over memory the block layer did not allocate.  Mapping pins the
// caller's user pages and points the bio at them; copying gives the bio
// pages of its own (or the caller's map data) and moves the bytes in
// before a write and back after a read.  Both run in the submitting task
// (they may sleep and fault); only the re-dirtying check at completion may
// run in interrupt context, and it defers the work that sleeps.
#include <tovix/bio.h>
#include <tovix/blkdev.h>
#include <tovix/errno.h>
#include <tovix/err.h>
#include <tovix/highmem.h>
#include <tovix/mm.h>
#include <tovix/page-flags.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/workqueue.h>
#include <tovix/writeback.h>
#include <uapi/tovix/sg.h>

namespace {

constexpr int MAX_COPY_SEGMENTS = 1024;

// Bookkeeping of a copy bio, kept in bi_private.
struct bio_map_data {
    int nr_sgvecs;
    int is_our_pages;
    struct sg_iovec sgvecs[];
};

struct bio_map_data *bio_alloc_map_data(int iov_count, gfp_t gfp)
{
    if (iov_count > MAX_COPY_SEGMENTS)
        return nullptr;
    return (struct bio_map_data *)kmalloc(sizeof(struct bio_map_data) + sizeof(struct sg_iovec) * iov_count,
                                          gfp);
}

unsigned int dma_alignment_of(struct request_queue *q) { return q ? q->dma_alignment : 511; }

// Pages spanned by [uaddr, uaddr + len); -EINVAL for a wrapping range.
int pages_of_range(unsigned long uaddr, unsigned long len)
{
    unsigned long end = (uaddr + len + PAGE_SIZE - 1) >> PAGE_SHIFT;
    unsigned long start = uaddr >> PAGE_SHIFT;
    if (end < start)
        return -EINVAL;
    return (int)(end - start);
}

// Moves bytes between the bio's entries and the user segments, in either
// direction.  After the first fault nothing more is copied but the walk
// goes on so that every page can still be freed.
int bio_copy_user_segments(struct bio *bio, const struct sg_iovec *iov, int iov_count, bool to_user,
                           bool from_user, bool do_free_page)
{
    int ret = 0;
    int iov_idx = 0;
    unsigned int iov_off = 0;
    struct bio_vec *bvec;
    int i;
    bio_for_each_segment_all(bvec, bio, i) {
        char *bv_addr = (char *)page_address(bvec->bv_page) + bvec->bv_offset;
        unsigned int bv_len = bvec->bv_len;
        while (bv_len && iov_idx < iov_count) {
            unsigned int rest = (unsigned int)iov[iov_idx].iov_len - iov_off;
            unsigned int bytes = rest < bv_len ? rest : bv_len;
            if (!ret) {
                char *uaddr = (char *)iov[iov_idx].iov_base + iov_off;
                if (to_user)
                    ret = copy_to_user(uaddr, bv_addr, bytes) ? -EFAULT : 0;
                if (from_user)
                    ret = copy_from_user(bv_addr, uaddr, bytes) ? -EFAULT : 0;
            }
            bv_len -= bytes;
            bv_addr += bytes;
            iov_off += bytes;
            if (iov[iov_idx].iov_len == iov_off) {
                iov_idx++;
                iov_off = 0;
            }
        }
        if (do_free_page)
            __free_page(bvec->bv_page);
    }
    return ret;
}

void free_bio_pages(struct bio *bio)
{
    struct bio_vec *bvec;
    int i;
    bio_for_each_segment_all(bvec, bio, i) __free_page(bvec->bv_page);
}

void bio_map_kern_endio(struct bio *bio, int) { bio_put(bio); }

// Completion of a kernel copy bio: a read's bytes go back to the buffer
// whose address the bookkeeping keeps.
void bio_copy_kern_endio(struct bio *bio, int)
{
    auto *bmd = (struct bio_map_data *)bio->bi_private;
    char *p = (char *)bmd->sgvecs[0].iov_base;
    const bool read = bio_data_dir(bio) == READ;
    struct bio_vec *bvec;
    int i;
    bio_for_each_segment_all(bvec, bio, i) {
        char *addr = (char *)page_address(bvec->bv_page);
        if (read)
            memcpy(p, addr, bvec->bv_len);
        __free_page(bvec->bv_page);
        p += bvec->bv_len;
    }
    kfree(bmd);
    bio_put(bio);
}

// ---- Deferred re-dirtying.
DEFINE_SPINLOCK(bio_dirty_lock);
struct bio *bio_dirty_list;

void bio_release_pages(struct bio *bio)
{
    struct bio_vec *bvec;
    int i;
    bio_for_each_segment_all(bvec, bio, i) {
        if (bvec->bv_page)
            put_page(bvec->bv_page);
    }
}

void bio_dirty_fn(struct work_struct *)
{
    unsigned long flags;
    spin_lock_irqsave(&bio_dirty_lock, flags);
    struct bio *bio = bio_dirty_list;
    bio_dirty_list = nullptr;
    spin_unlock_irqrestore(&bio_dirty_lock, flags);
    while (bio) {
        struct bio *next = (struct bio *)bio->bi_private;
        bio_set_pages_dirty(bio);
        bio_release_pages(bio);
        bio_put(bio);
        bio = next;
    }
}

DECLARE_WORK(bio_dirty_work, bio_dirty_fn);

} // namespace

extern "C" {

struct bio *bio_map_user_iov(struct request_queue *q, struct block_device *bdev, const struct sg_iovec *iov,
                             int iov_count, int write_to_vm, gfp_t gfp_mask)
{
    int nr_pages = 0;
    for (int i = 0; i < iov_count; i++) {
        unsigned long uaddr = (unsigned long)iov[i].iov_base;
        int n = pages_of_range(uaddr, iov[i].iov_len);
        if (n < 0)
            return (struct bio *)ERR_PTR(-EINVAL);
        if (uaddr & dma_alignment_of(q))
            return (struct bio *)ERR_PTR(-EINVAL);
        nr_pages += n;
    }
    if (!nr_pages)
        return (struct bio *)ERR_PTR(-EINVAL);

    struct bio *bio = bio_kmalloc(gfp_mask, nr_pages);
    if (!bio)
        return (struct bio *)ERR_PTR(-ENOMEM);
    auto **pages = (struct page **)kzalloc(sizeof(struct page *) * nr_pages, gfp_mask);
    if (!pages) {
        bio_put(bio);
        return (struct bio *)ERR_PTR(-ENOMEM);
    }

    int cur_page = 0;
    int ret = 0;
    for (int i = 0; i < iov_count; i++) {
        unsigned long uaddr = (unsigned long)iov[i].iov_base;
        unsigned long len = iov[i].iov_len;
        int local_nr = pages_of_range(uaddr, len);
        int got = get_user_pages_fast(uaddr, local_nr, write_to_vm, &pages[cur_page]);
        if (got < local_nr) {
            // Whatever was pinned is recorded in the array and released below.
            ret = -EFAULT;
            break;
        }
        unsigned int offset = (unsigned int)(uaddr & ~PAGE_MASK);
        int j;
        for (j = cur_page; j < cur_page + local_nr; j++) {
            unsigned int bytes = PAGE_SIZE - offset;
            if (len == 0)
                break;
            if (bytes > len)
                bytes = (unsigned int)len;
            if (bio_add_pc_page(q, bio, pages[j], bytes, offset) < (int)bytes)
                break;
            len -= bytes;
            offset = 0;
        }
        // Pinned pages the bio did not take go back at once.
        for (int k = j; k < cur_page + local_nr; k++) {
            put_page(pages[k]);
            pages[k] = nullptr;
        }
        cur_page += local_nr;
    }
    if (ret) {
        for (int k = 0; k < nr_pages; k++) {
            if (!pages[k])
                break;
            put_page(pages[k]);
        }
        kfree(pages);
        bio_put(bio);
        return (struct bio *)ERR_PTR(ret);
    }
    kfree(pages);

    if (!write_to_vm)
        bio->bi_rw |= REQ_WRITE;
    bio->bi_bdev = bdev;
    bio_set_flag(bio, BIO_F_USER_MAPPED);
    // Survives its completion until bio_unmap_user.
    bio_get(bio);
    return bio;
}

struct bio *bio_map_user(struct request_queue *q, struct block_device *bdev, unsigned long uaddr,
                         unsigned int len, int write_to_vm, gfp_t gfp_mask)
{
    struct sg_iovec iov = {(void *)uaddr, len};
    return bio_map_user_iov(q, bdev, &iov, 1, write_to_vm, gfp_mask);
}

void bio_unmap_user(struct bio *bio)
{
    struct bio_vec *bvec;
    int i;
    bio_for_each_segment_all(bvec, bio, i) {
        if (bio_data_dir(bio) == READ)
            set_page_dirty_lock(bvec->bv_page);
        put_page(bvec->bv_page);
    }
    bio_put(bio);
    bio_put(bio);
}

struct bio *bio_copy_user_iov(struct request_queue *q, struct rq_map_data *map_data, const struct sg_iovec *iov,
                              int iov_count, int write_to_vm, gfp_t gfp_mask)
{
    int nr_pages = 0;
    unsigned long len = 0;
    for (int i = 0; i < iov_count; i++) {
        int n = pages_of_range((unsigned long)iov[i].iov_base, iov[i].iov_len);
        if (n < 0)
            return (struct bio *)ERR_PTR(-EINVAL);
        nr_pages += n;
        len += iov[i].iov_len;
    }
    struct bio_map_data *bmd = bio_alloc_map_data(iov_count, gfp_mask);
    if (!bmd)
        return (struct bio *)ERR_PTR(-ENOMEM);

    unsigned int offset = map_data ? (unsigned int)(map_data->offset & ~PAGE_MASK) : 0;
    if (offset)
        nr_pages++;

    int ret = -ENOMEM;
    struct bio *bio = bio_kmalloc(gfp_mask, nr_pages);
    if (!bio) {
        kfree(bmd);
        return (struct bio *)ERR_PTR(-ENOMEM);
    }
    if (!write_to_vm)
        bio->bi_rw |= REQ_WRITE;

    int i = map_data ? (int)(map_data->offset / PAGE_SIZE) : 0;
    unsigned long left = len;
    while (left) {
        unsigned int bytes = PAGE_SIZE - offset;
        if (bytes > left)
            bytes = (unsigned int)left;
        struct page *page;
        if (map_data) {
            if (i == map_data->nr_entries * (1 << map_data->page_order))
                goto cleanup;
            page = map_data->pages[i / (1 << map_data->page_order)] + (i % (1 << map_data->page_order));
            i++;
        } else {
            page = alloc_page(q->bounce_gfp | gfp_mask);
            if (!page)
                goto cleanup;
        }
        if (bio_add_pc_page(q, bio, page, bytes, offset) < (int)bytes) {
            if (!map_data)
                __free_page(page);
            break;
        }
        left -= bytes;
        offset = 0;
    }

    if ((!write_to_vm && (!map_data || !map_data->null_mapped)) || (map_data && map_data->from_user)) {
        ret = bio_copy_user_segments(bio, iov, iov_count, false, true, false);
        if (ret)
            goto cleanup;
    }

    memcpy(bmd->sgvecs, iov, sizeof(struct sg_iovec) * iov_count);
    bmd->nr_sgvecs = iov_count;
    bmd->is_our_pages = map_data ? 0 : 1;
    bio->bi_private = bmd;
    return bio;

cleanup:
    if (!map_data)
        free_bio_pages(bio);
    bio_put(bio);
    kfree(bmd);
    return (struct bio *)ERR_PTR(ret);
}

struct bio *bio_copy_user(struct request_queue *q, struct rq_map_data *map_data, unsigned long uaddr,
                          unsigned int len, int write_to_vm, gfp_t gfp_mask)
{
    struct sg_iovec iov = {(void *)uaddr, len};
    return bio_copy_user_iov(q, map_data, &iov, 1, write_to_vm, gfp_mask);
}

int bio_uncopy_user(struct bio *bio)
{
    auto *bmd = (struct bio_map_data *)bio->bi_private;
    int ret = 0;
    if (!bio_flagged(bio, BIO_F_NULL_MAPPED)) {
        if (current->mm) {
            ret = bio_copy_user_segments(bio, bmd->sgvecs, bmd->nr_sgvecs, bio_data_dir(bio) == READ, false,
                                         bmd->is_our_pages);
        } else if (bmd->is_our_pages) {
            // Orphaned request completing in a kernel thread: whatever
            // address space is current is not the submitter's.
            free_bio_pages(bio);
        }
    }
    kfree(bmd);
    bio_put(bio);
    return ret;
}

struct bio *bio_map_kern(struct request_queue *q, void *data, unsigned int len, gfp_t gfp_mask)
{
    unsigned long kaddr = (unsigned long)data;
    unsigned long end = (kaddr + len + PAGE_SIZE - 1) >> PAGE_SHIFT;
    unsigned long start = kaddr >> PAGE_SHIFT;
    const int nr_pages = (int)(end - start);
    unsigned int offset = (unsigned int)(kaddr & ~PAGE_MASK);

    struct bio *bio = bio_kmalloc(gfp_mask, nr_pages);
    if (!bio)
        return (struct bio *)ERR_PTR(-ENOMEM);
    unsigned int left = len;
    char *p = (char *)data;
    for (int i = 0; i < nr_pages && left; i++) {
        unsigned int bytes = PAGE_SIZE - offset;
        if (bytes > left)
            bytes = left;
        if (bio_add_pc_page(q, bio, virt_to_page(p), bytes, offset) < (int)bytes)
            break;
        p += bytes;
        left -= bytes;
        offset = 0;
    }
    if (bio->bi_iter.bi_size != len) {
        // A partial mapping would silently drop the tail of the transfer.
        bio_put(bio);
        return (struct bio *)ERR_PTR(-EINVAL);
    }
    bio->bi_end_io = bio_map_kern_endio;
    return bio;
}

struct bio *bio_copy_kern(struct request_queue *q, void *data, unsigned int len, gfp_t gfp_mask, int reading)
{
    struct bio *bio = bio_copy_user(q, nullptr, (unsigned long)data, len, 1, gfp_mask);
    if (IS_ERR(bio))
        return bio;
    if (!reading) {
        char *p = (char *)data;
        struct bio_vec *bvec;
        int i;
        bio_for_each_segment_all(bvec, bio, i) {
            memcpy(page_address(bvec->bv_page), p, bvec->bv_len);
            p += bvec->bv_len;
        }
        bio->bi_rw |= REQ_WRITE;
    }
    bio->bi_end_io = bio_copy_kern_endio;
    return bio;
}

void bio_set_pages_dirty(struct bio *bio)
{
    struct bio_vec *bvec;
    int i;
    bio_for_each_segment_all(bvec, bio, i) {
        struct page *page = bvec->bv_page;
        if (page && !PageCompound(page))
            set_page_dirty_lock(page);
    }
}

void bio_check_pages_dirty(struct bio *bio)
{
    int nr_clean_pages = 0;
    struct bio_vec *bvec;
    int i;
    bio_for_each_segment_all(bvec, bio, i) {
        struct page *page = bvec->bv_page;
        if (PageDirty(page) || PageCompound(page)) {
            put_page(page);
            bvec->bv_page = nullptr;
        } else {
            nr_clean_pages++;
        }
    }
    if (nr_clean_pages) {
        unsigned long flags;
        spin_lock_irqsave(&bio_dirty_lock, flags);
        bio->bi_private = bio_dirty_list;
        bio_dirty_list = bio;
        spin_unlock_irqrestore(&bio_dirty_lock, flags);
        schedule_work(&bio_dirty_work);
    } else {
        bio_put(bio);
    }
}

} // extern "C"

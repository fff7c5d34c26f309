// Multi-page block I/O.  Reads carry one bio and the last mapping across the
// pages of a readahead window; writes carry one bio across the dirty pages of
// a writeback.  Any page the fast path cannot describe as one contiguous run
// of disk blocks ("confused") goes to the buffer-head page operations.
#include <tovix/bio.h>
#include <tovix/blkdev.h>
#include <tovix/buffer_head.h>
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/mm.h>
#include <tovix/mpage.h>
#include <tovix/pagemap.h>
#include <tovix/sched.h>
#include <tovix/writeback.h>

#include "../mm/internal.h" // the task flag of a memory reclaimer
#include "buffer_internal.h"

extern "C" {
int bdev_read_page(struct block_device *bdev, sector_t sector, struct page *page);
int bdev_write_page(struct block_device *bdev, sector_t sector, struct page *page, struct writeback_control *wbc);
}

namespace {

void mpage_end_io(struct bio *bio, int err)
{
    struct bio_vec *bv;
    for (unsigned i = 0; i < bio->bi_vcnt; i++) {
        bv = &bio->bi_io_vec[i];
        page_endio(bv->bv_page, bio_data_dir(bio), err);
    }
    bio_put(bio);
}

struct bio *mpage_bio_submit(int rw, struct bio *bio)
{
    bio->bi_end_io = mpage_end_io;
    submit_bio(rw, bio);
    return nullptr;
}

struct bio *mpage_alloc(struct block_device *bdev, sector_t first_sector, int nr_vecs, gfp_t gfp)
{
    struct bio *bio = bio_alloc_bioset(gfp, nr_vecs, fs_bio_set);
    if (!bio && (current->flags & TSK_MEMALLOC)) {
        while (!bio && (nr_vecs /= 2))
            bio = bio_alloc_bioset(gfp, nr_vecs, fs_bio_set);
    }
    if (bio) {
        bio->bi_bdev = bdev;
        bio->bi_iter.bi_sector = first_sector;
    }
    return bio;
}

// Gives a page whose one mapped-and-filled block came from get_block the
// buffers (or the page flag) the fallback path expects.
void map_buffer_to_page(struct page *page, struct buffer_head *bh, int page_block)
{
    struct inode *inode = page->mapping->host;
    if (!page_has_buffers(page)) {
        if (inode->i_blkbits == PAGE_SHIFT && buffer_uptodate(bh)) {
            SetPageUptodate(page);
            return;
        }
        create_empty_buffers(page, 1ul << inode->i_blkbits, 0);
    }
    struct buffer_head *head = page_buffers(page);
    struct buffer_head *page_bh = head;
    int block = 0;
    do {
        if (block == page_block) {
            page_bh->b_state = bh->b_state;
            page_bh->b_bdev = bh->b_bdev;
            page_bh->b_blocknr = bh->b_blocknr;
            break;
        }
        page_bh = page_bh->b_this_page;
        block++;
    } while (page_bh != head);
}

struct bio *do_mpage_readpage(struct bio *bio, struct page *page, unsigned nr_pages, sector_t *last_block_in_bio,
                              struct buffer_head *map_bh, unsigned long *first_logical_block, get_block_t *get_block)
{
    struct inode *inode = page->mapping->host;
    const unsigned blkbits = inode->i_blkbits;
    const unsigned blocks_per_page = PAGE_SIZE >> blkbits;
    const unsigned blocksize = 1u << blkbits;
    sector_t blocks[MAX_BUF_PER_PAGE];
    unsigned page_block;
    unsigned first_hole = blocks_per_page;
    struct block_device *bdev = nullptr;
    bool fully_mapped = true;
    unsigned nblocks, relative_block;
    sector_t block_in_file, last_block, last_block_in_file;

    if (page_has_buffers(page))
        goto confused;

    block_in_file = (sector_t)page->index << (PAGE_SHIFT - blkbits);
    last_block = block_in_file + nr_pages * blocks_per_page;
    last_block_in_file = (sector_t)((i_size_read(inode) + blocksize - 1) >> blkbits);
    if (last_block > last_block_in_file)
        last_block = last_block_in_file;
    page_block = 0;

    nblocks = (unsigned)(map_bh->b_size >> blkbits);
    if (buffer_mapped(map_bh) && block_in_file > *first_logical_block &&
        block_in_file < (*first_logical_block + nblocks)) {
        unsigned map_offset = (unsigned)(block_in_file - *first_logical_block);
        unsigned last = nblocks - map_offset;
        for (relative_block = 0;; relative_block++) {
            if (relative_block == last) {
                clear_buffer_mapped(map_bh);
                break;
            }
            if (page_block == blocks_per_page)
                break;
            blocks[page_block] = map_bh->b_blocknr + map_offset + relative_block;
            page_block++;
            block_in_file++;
        }
        bdev = map_bh->b_bdev;
    }

    map_bh->b_page = page;
    while (page_block < blocks_per_page) {
        map_bh->b_state = 0;
        map_bh->b_size = 0;
        if (block_in_file < last_block) {
            map_bh->b_size = (size_t)((last_block - block_in_file) << blkbits);
            if (get_block(inode, block_in_file, map_bh, 0))
                goto confused;
            *first_logical_block = (unsigned long)block_in_file;
        }
        if (!buffer_mapped(map_bh)) {
            fully_mapped = false;
            if (first_hole == blocks_per_page)
                first_hole = page_block;
            page_block++;
            block_in_file++;
            continue;
        }
        if (buffer_uptodate(map_bh)) {
            map_buffer_to_page(page, map_bh, (int)page_block);
            goto confused;
        }
        if (first_hole != blocks_per_page)
            goto confused; // data after a hole
        if (page_block && blocks[page_block - 1] != map_bh->b_blocknr - 1)
            goto confused; // not contiguous
        nblocks = (unsigned)(map_bh->b_size >> blkbits);
        for (relative_block = 0;; relative_block++) {
            if (relative_block == nblocks) {
                clear_buffer_mapped(map_bh);
                break;
            } else if (page_block == blocks_per_page) {
                break;
            }
            blocks[page_block] = map_bh->b_blocknr + relative_block;
            page_block++;
            block_in_file++;
        }
        bdev = map_bh->b_bdev;
    }

    if (first_hole != blocks_per_page) {
        zero_page_range_of(page, first_hole << blkbits, PAGE_SIZE);
        if (first_hole == 0) {
            SetPageUptodate(page);
            unlock_page(page);
            return bio;
        }
    } else if (fully_mapped) {
        SetPageMappedToDisk(page);
    }

    if (bio && (*last_block_in_bio != blocks[0] - 1))
        bio = mpage_bio_submit(READ, bio);

alloc_new:
    if (!bio) {
        if (first_hole == blocks_per_page) {
            if (!bdev_read_page(bdev, blocks[0] << (blkbits - 9), page))
                return nullptr;
        }
        int limit = bio_get_nr_vecs(bdev);
        int vecs = (int)nr_pages < limit ? (int)nr_pages : limit;
        bio = mpage_alloc(bdev, blocks[0] << (blkbits - 9), vecs, GFP_KERNEL_CTX);
        if (!bio)
            goto confused;
    }
    {
        unsigned length = first_hole << blkbits;
        if ((unsigned)bio_add_page(bio, page, length, 0) < length) {
            bio = mpage_bio_submit(READ, bio);
            goto alloc_new;
        }
    }
    relative_block = (unsigned)(block_in_file - *first_logical_block);
    nblocks = (unsigned)(map_bh->b_size >> blkbits);
    if ((buffer_boundary(map_bh) && relative_block == nblocks) || first_hole != blocks_per_page)
        bio = mpage_bio_submit(READ, bio);
    else
        *last_block_in_bio = blocks[blocks_per_page - 1];
    return bio;

confused:
    if (bio)
        bio = mpage_bio_submit(READ, bio);
    if (!PageUptodate(page))
        block_read_full_page(page, get_block);
    else
        unlock_page(page);
    return bio;
}

struct mpage_data {
    struct bio *bio;
    sector_t last_block_in_bio;
    get_block_t *get_block;
    unsigned use_writepage;
};

void clean_buffers(struct page *page, unsigned first_unmapped)
{
    unsigned buffer_counter = 0;
    if (!page_has_buffers(page))
        return;
    struct buffer_head *head = page_buffers(page);
    struct buffer_head *bh = head;
    do {
        if (buffer_counter++ == first_unmapped)
            break;
        clear_buffer_dirty(bh);
        bh = bh->b_this_page;
    } while (bh != head);
    if (buffer_heads_over_limit && PageUptodate(page))
        try_to_free_buffers(page);
}

int __mpage_writepage(struct page *page, struct writeback_control *wbc, void *data)
{
    auto *mpd = (struct mpage_data *)data;
    struct bio *bio = mpd->bio;
    struct address_space *mapping = page->mapping;
    struct inode *inode = mapping->host;
    const unsigned blkbits = inode->i_blkbits;
    const unsigned blocks_per_page = PAGE_SIZE >> blkbits;
    sector_t blocks[MAX_BUF_PER_PAGE];
    unsigned page_block;
    unsigned first_unmapped = blocks_per_page;
    struct block_device *bdev = nullptr;
    bool boundary = false;
    sector_t boundary_block = 0;
    struct block_device *boundary_bdev = nullptr;
    loff_t i_size = i_size_read(inode);
    pgoff_t end_index;
    unsigned length;
    int ret = 0;

    if (page_has_buffers(page)) {
        struct buffer_head *head = page_buffers(page);
        struct buffer_head *bh = head;
        page_block = 0;
        do {
            BUG_ON(buffer_locked(bh));
            if (!buffer_mapped(bh)) {
                if (buffer_dirty(bh))
                    goto confused;
                if (first_unmapped == blocks_per_page)
                    first_unmapped = page_block;
                continue;
            }
            if (first_unmapped != blocks_per_page)
                goto confused; // hole then mapped
            if (!buffer_dirty(bh) || !buffer_uptodate(bh))
                goto confused;
            if (page_block && bh->b_blocknr != blocks[page_block - 1] + 1)
                goto confused;
            blocks[page_block++] = bh->b_blocknr;
            boundary = buffer_boundary(bh);
            if (boundary) {
                boundary_block = bh->b_blocknr;
                boundary_bdev = bh->b_bdev;
            }
            bdev = bh->b_bdev;
        } while ((bh = bh->b_this_page) != head);
        if (first_unmapped)
            goto page_is_mapped;
        goto confused; // every buffer unmapped
    }

    BUG_ON(!PageUptodate(page));
    {
        sector_t block_in_file = (sector_t)page->index << (PAGE_SHIFT - blkbits);
        sector_t last_block = (sector_t)((i_size - 1) >> blkbits);
        struct buffer_head map_bh = {};
        map_bh.b_page = page;
        INIT_LIST_HEAD(&map_bh.b_assoc_buffers);
        for (page_block = 0; page_block < blocks_per_page;) {
            map_bh.b_state = 0;
            map_bh.b_size = 1u << blkbits;
            if (mpd->get_block(inode, block_in_file, &map_bh, 1))
                goto confused;
            if (buffer_new(&map_bh))
                unmap_underlying_metadata(map_bh.b_bdev, map_bh.b_blocknr);
            if (buffer_boundary(&map_bh)) {
                boundary_block = map_bh.b_blocknr;
                boundary_bdev = map_bh.b_bdev;
            }
            if (page_block && blocks[page_block - 1] != map_bh.b_blocknr - 1)
                goto confused;
            blocks[page_block++] = map_bh.b_blocknr;
            boundary = buffer_boundary(&map_bh);
            bdev = map_bh.b_bdev;
            if (block_in_file == last_block)
                break;
            block_in_file++;
        }
        BUG_ON(page_block == 0);
        first_unmapped = page_block;
    }

page_is_mapped:
    end_index = (pgoff_t)(i_size >> PAGE_SHIFT);
    if (page->index >= end_index) {
        unsigned offset = (unsigned)(i_size & (PAGE_SIZE - 1));
        if (page->index > end_index || !offset)
            goto confused;
        zero_page_range_of(page, offset, PAGE_SIZE);
    }

    if (bio && mpd->last_block_in_bio != blocks[0] - 1)
        bio = mpage_bio_submit(WRITE, bio);

alloc_new:
    if (!bio) {
        if (first_unmapped == blocks_per_page) {
            if (!bdev_write_page(bdev, blocks[0] << (blkbits - 9), page, wbc)) {
                clean_buffers(page, first_unmapped);
                goto out;
            }
        }
        bio = mpage_alloc(bdev, blocks[0] << (blkbits - 9), bio_get_nr_vecs(bdev), GFP_NOFS_CTX | GFP_HIGH_PRIO);
        if (!bio)
            goto confused;
    }
    length = first_unmapped << blkbits;
    if ((unsigned)bio_add_page(bio, page, length, 0) < length) {
        bio = mpage_bio_submit(WRITE, bio);
        goto alloc_new;
    }
    clean_buffers(page, first_unmapped);
    BUG_ON(PageWriteback(page));
    __test_set_page_writeback(page, false);
    unlock_page(page);
    if (boundary || first_unmapped != blocks_per_page) {
        bio = mpage_bio_submit(WRITE, bio);
        if (boundary_block)
            write_boundary_block(boundary_bdev, boundary_block, 1u << blkbits);
    } else {
        mpd->last_block_in_bio = blocks[blocks_per_page - 1];
    }
    goto out;

confused:
    if (bio)
        bio = mpage_bio_submit(WRITE, bio);
    if (mpd->use_writepage) {
        ret = mapping->a_ops->writepage(page, wbc);
    } else {
        ret = -EAGAIN;
        goto out;
    }
    mapping_set_error(mapping, ret);
out:
    mpd->bio = bio;
    return ret;
}

} // namespace

extern "C" {

int mpage_readpages(struct address_space *mapping, struct list_head *pages, unsigned nr_pages, get_block_t *get_block)
{
    struct bio *bio = nullptr;
    sector_t last_block_in_bio = 0;
    struct buffer_head map_bh = {};
    unsigned long first_logical_block = 0;
    INIT_LIST_HEAD(&map_bh.b_assoc_buffers);
    for (unsigned page_idx = 0; page_idx < nr_pages; page_idx++) {
        struct page *page = list_entry(pages->prev, struct page, lru);
        list_del(&page->lru);
        if (!add_to_page_cache_lru(page, mapping, page->index, GFP_KERNEL_CTX))
            bio = do_mpage_readpage(bio, page, nr_pages - page_idx, &last_block_in_bio, &map_bh,
                                    &first_logical_block, get_block);
        put_page(page);
    }
    BUG_ON(!list_empty(pages));
    if (bio)
        mpage_bio_submit(READ, bio);
    return 0;
}

int mpage_readpage(struct page *page, get_block_t *get_block)
{
    sector_t last_block_in_bio = 0;
    struct buffer_head map_bh = {};
    unsigned long first_logical_block = 0;
    INIT_LIST_HEAD(&map_bh.b_assoc_buffers);
    struct bio *bio = do_mpage_readpage(nullptr, page, 1, &last_block_in_bio, &map_bh, &first_logical_block, get_block);
    if (bio)
        mpage_bio_submit(READ, bio);
    return 0;
}

int mpage_writepages(struct address_space *mapping, struct writeback_control *wbc, get_block_t *get_block)
{
    struct blk_plug plug;
    int ret;
    blk_start_plug(&plug);
    if (!get_block) {
        ret = generic_writepages(mapping, wbc);
    } else {
        struct mpage_data mpd = {nullptr, 0, get_block, 1};
        ret = write_cache_pages(mapping, wbc, __mpage_writepage, &mpd);
        if (mpd.bio)
            mpage_bio_submit(WRITE, mpd.bio);
    }
    blk_finish_plug(&plug);
    return ret;
}

int mpage_writepage(struct page *page, get_block_t *get_block, struct writeback_control *wbc)
{
    struct mpage_data mpd = {nullptr, 0, get_block, 0};
    int ret = __mpage_writepage(page, wbc, &mpd);
    if (mpd.bio)
        mpage_bio_submit(WRITE, mpd.bio);
    return ret;
}

} // extern "C"

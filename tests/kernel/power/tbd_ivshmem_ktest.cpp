// Disk 0 of the test block driver in an ivshmem BAR: its bytes are the
// host file's, so what one boot writes the next boot over the same file
// reads.  The writing boot ("ktest.ivshmem_write") starts from a file of
// zeros; the reading boot ("ktest.ivshmem_read") finds the pattern.
// Requests go through the block layer as a file system's would, one page
// and several pages at a time, across the one-page windows the driver maps.
#include <tovix/bio.h>
#include <tovix/blkdev.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/genhd.h>
#include <tovix/gfp.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/string.h>

#include "../block/tbd/tbd.h"

namespace {

constexpr unsigned long kDiskPages = (64u << 20) / PAGE_SIZE; // the runner's file

struct extent_row {
    unsigned long page; // first page; ~0: the disk's last pages
    unsigned int pages;
    unsigned int offset; // bytes into the first page (sector aligned)
};

// All in the upper half: the same boots hold a hibernation image in the
// lower pages of this disk (the "swsusp_pair" suite).
const extent_row extents[] = {
    {8192, 1, 0},
    {8193, 4, 0},
    {9000, 2, 512},      // crosses a window boundary mid-request
    {12287, 3, 3584},    // across the 48 MiB mark
    {~0ul, 2, 0},        // the last two pages
};

u8 pattern_byte(unsigned long page, unsigned int i) { return (u8)(page * 131 + i * 7 + (i >> 9)); }

unsigned long first_page(const extent_row &row) { return row.page == ~0ul ? kDiskPages - row.pages : row.page; }

// One request over the row's pages, from or into pages[] (0 or the error).
int transfer(struct block_device *bdev, const extent_row &row, struct page **pages, int rw)
{
    struct bio *bio = bio_alloc(GFP_KERNEL_CTX, row.pages);
    if (!bio)
        return -ENOMEM;
    bio->bi_bdev = bdev;
    bio->bi_iter.bi_sector = ((sector_t)first_page(row) * PAGE_SIZE + row.offset) >> 9;
    for (unsigned int i = 0; i < row.pages; i++) {
        unsigned int off = i ? 0 : row.offset;
        if (bio_add_page(bio, pages[i], PAGE_SIZE - off, off) != (int)(PAGE_SIZE - off)) {
            bio_put(bio);
            return -EFAULT;
        }
    }
    int ret = submit_bio_wait(rw, bio);
    bio_put(bio);
    return ret;
}

void fill(const extent_row &row, struct page **pages, bool pattern)
{
    for (unsigned int i = 0; i < row.pages; i++) {
        u8 *p = (u8 *)page_address(pages[i]);
        for (unsigned int b = 0; b < PAGE_SIZE; b++)
            p[b] = pattern ? pattern_byte(first_page(row) + i, b) : 0;
    }
}

// Bytes of the row that differ from the pattern (or from zeros).
unsigned int differing(const extent_row &row, struct page **pages, bool pattern)
{
    unsigned int n = 0;
    for (unsigned int i = 0; i < row.pages; i++) {
        const u8 *p = (const u8 *)page_address(pages[i]);
        for (unsigned int b = i ? 0 : row.offset; b < PAGE_SIZE; b++)
            n += p[b] != (pattern ? pattern_byte(first_page(row) + i, b) : 0);
    }
    return n;
}

void persistent_disk(ktest *t)
{
    bool writing = ktest_cmdline_has("ktest.ivshmem_write");
    bool reading = ktest_cmdline_has("ktest.ivshmem_read");
    struct tbd_device *dev = tbd_get(0);
    if (!dev || writing == reading) {
        ktest_fail(t, __FILE__, __LINE__, "disk 0 %p, write %d read %d", (void *)dev, writing, reading);
        return;
    }
    KT_EXPECT_EQ(t, get_capacity(dev->disk), (sector_t)kDiskPages * 8);
    struct block_device *bdev = blkdev_get_by_dev(disk_devt(dev->disk), FM_READ | FM_WRITE, nullptr);
    if (IS_ERR(bdev)) {
        ktest_fail(t, __FILE__, __LINE__, "open: %ld", PTR_ERR(bdev));
        return;
    }
    struct page *pages[4] = {};
    for (auto &p : pages)
        p = alloc_page(GFP_KERNEL_CTX);
    if (!pages[0] || !pages[1] || !pages[2] || !pages[3]) {
        ktest_fail(t, __FILE__, __LINE__, "no memory");
    } else {
        for (const auto &row : extents) {
            if (writing) {
                // A fresh file reads as zeros: the store is the file.
                fill(row, pages, true);
                KT_EXPECT_EQ(t, transfer(bdev, row, pages, READ), 0);
                KT_EXPECT_EQ(t, differing(row, pages, false), 0);
                fill(row, pages, true);
                KT_EXPECT_EQ(t, transfer(bdev, row, pages, WRITE), 0);
            }
            fill(row, pages, false);
            KT_EXPECT_EQ(t, transfer(bdev, row, pages, READ), 0);
            if (unsigned int n = differing(row, pages, true))
                ktest_fail(t, __FILE__, __LINE__, "page %lu+%u: %u bytes differ", first_page(row), row.pages, n);
        }
        // Past the end of the BAR there is no disk.
        const extent_row beyond = {kDiskPages, 1, 0};
        KT_EXPECT(t, transfer(bdev, beyond, pages, READ) != 0);
    }
    for (auto *p : pages)
        if (p)
            __free_page(p);
    blkdev_put(bdev, FM_READ | FM_WRITE);
}

} // namespace

KTEST_SUITE(tbd_ivshmem, KTEST_CASE(persistent_disk));

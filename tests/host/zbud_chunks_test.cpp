// zbud's chunk arithmetic, as its allocator uses it: which sizes may be
// tried, how many 64-byte chunks they take, what a page has left and
// where each buddy's handle falls.
#include <gtest/gtest.h>

#include "host_support.h"

#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/zbud.h>

namespace {

TEST(ZbudChunks, SizesAndTheirChunks)
{
    const struct {
        size_t size;
        gfp_t gfp;
        int check;
        unsigned chunks;
    } rows[] = {
        {0, GFP_KERNEL_CTX, -EINVAL, 0},
        {1, GFP_KERNEL_CTX, 0, 1},
        {64, GFP_KERNEL_CTX, 0, 1},
        {65, GFP_KERNEL_CTX, 0, 2},
        {1984, GFP_KERNEL_CTX, 0, 31},
        {3964, GFP_KERNEL_CTX, 0, 62}, // the most a swap page's header leaves
        {3968, GFP_KERNEL_CTX, 0, 62},
        {3969, GFP_KERNEL_CTX, -ENOSPC, 63},
        {4096, GFP_KERNEL_CTX, -ENOSPC, 64},
        {64, GFP_HIGHUSER_CTX, -EINVAL, 1}, // pool pages must stay mapped
    };
    for (const auto &r : rows) {
        EXPECT_EQ(zbud_check_size(r.size, r.gfp), r.check) << r.size;
        EXPECT_EQ(zbud_size_to_chunks(r.size), r.chunks) << r.size;
    }
}

TEST(ZbudChunks, FreeChunksCountTheHeader)
{
    EXPECT_EQ(zbud_free_chunks(0, 0), 63u);
    // The largest object leaves one chunk: a 64-byte object still fits.
    EXPECT_EQ(zbud_free_chunks(zbud_size_to_chunks(3968), 0), 1u);
    EXPECT_GE(zbud_free_chunks(zbud_size_to_chunks(3968), 0), zbud_size_to_chunks(64));
    EXPECT_LT(zbud_free_chunks(zbud_size_to_chunks(3968), 0), zbud_size_to_chunks(65));
    EXPECT_EQ(zbud_free_chunks(31, 31), 1u);
    EXPECT_EQ(zbud_free_chunks(62, 1), 0u);
}

TEST(ZbudChunks, HandlesOfBothBuddies)
{
    const unsigned long page = 0xc1234000ul;
    EXPECT_EQ(zbud_first_handle(page), page + 64);
    EXPECT_TRUE(zbud_handle_is_first(zbud_first_handle(page)));
    for (unsigned chunks : {1u, 2u, 31u, 62u}) {
        unsigned long h = zbud_last_handle(page, chunks);
        EXPECT_EQ(h + chunks * 64, page + 4096) << chunks;
        EXPECT_FALSE(zbud_handle_is_first(h)) << chunks;
        // Even the largest last buddy leaves the header and one chunk.
        EXPECT_GE(h, page + 2 * 64) << chunks;
    }
    // The two buddies of a page full to its last chunk just touch.
    EXPECT_EQ(zbud_first_handle(page) + 31 * 64, zbud_last_handle(page, 32));
}

} // namespace

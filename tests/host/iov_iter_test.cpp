// Iterator position arithmetic: advancing across segments (empty ones
// stepped over), the single-segment count, page counting with its cap,
// and alignment; and the check of a user iovec array.  The copies touch
// pages and user mappings: the kernel suite iov_iter covers them.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "host_support.h"

#include <tovix/errno.h>
#include <tovix/mm.h>
#include <tovix/slab.h>
#include <tovix/uio.h>

namespace {

constexpr uintptr_t kPage = 4096;

iovec seg(uintptr_t base, size_t len) { return iovec{reinterpret_cast<void *>(base), len}; }

size_t total(const std::vector<iovec> &v)
{
    size_t n = 0;
    for (const iovec &s : v)
        n += s.iov_len;
    return n;
}

struct position {
    size_t seg; // index of the current segment
    size_t offset;
    size_t count;
};

position where(const iov_iter &i, const std::vector<iovec> &v)
{
    return position{static_cast<size_t>(i.iov - v.data()), i.iov_offset, i.count};
}

// Advancing lands where a byte-by-byte model of the segments says, and
// never stops on an empty segment while data remains.
TEST(IovIter, AdvanceStepsOverEmptySegments)
{
    const std::vector<iovec> v = {seg(0x1000, 10), seg(0x2000, 0), seg(0x3000, 0), seg(0x4000, 5),
                                  seg(0x5000, 0), seg(0x6000, 7)};
    struct row {
        size_t step;
        position want;
    };
    const row rows[] = {
        {3, {0, 3, 19}},  // inside the first
        {7, {3, 0, 12}},  // the first used up: past both empty ones
        {5, {5, 0, 7}},   // the fourth used up: past the fifth
        {6, {5, 6, 1}},   // one segment left: plain arithmetic
        {1, {5, 7, 0}},
    };
    iov_iter it;
    iov_iter_init(&it, READ, v.data(), v.size(), total(v));
    for (const row &r : rows) {
        iov_iter_advance(&it, r.step);
        position p = where(it, v);
        EXPECT_EQ(p.seg, r.want.seg) << "after " << r.step;
        EXPECT_EQ(p.offset, r.want.offset) << "after " << r.step;
        EXPECT_EQ(p.count, r.want.count) << "after " << r.step;
        EXPECT_EQ(it.nr_segs, v.size() - p.seg);
    }
    // Ending exactly at a segment's end also steps over the empties after it.
    iov_iter_init(&it, READ, v.data(), v.size(), total(v));
    iov_iter_advance(&it, 10);
    EXPECT_EQ(where(it, v).seg, 3u);
}

TEST(IovIter, SingleSegmentCount)
{
    const std::vector<iovec> v = {seg(0x1000, 10), seg(0x2000, 20)};
    iov_iter it;
    iov_iter_init(&it, WRITE, v.data(), v.size(), 30);
    EXPECT_EQ(iov_iter_single_seg_count(&it), 10u);
    iov_iter_advance(&it, 4);
    EXPECT_EQ(iov_iter_single_seg_count(&it), 6u);
    iov_iter_advance(&it, 6);
    EXPECT_EQ(iov_iter_single_seg_count(&it), 20u);
    // A count shorter than the segment bounds it.
    iov_iter_init(&it, WRITE, v.data(), v.size(), 3);
    EXPECT_EQ(iov_iter_single_seg_count(&it), 3u);
}

// Pages touched by the remaining data, against a model that walks every
// byte (a page two segments share counts for each); the count stops at
// maxpages.
TEST(IovIter, PageCountsAgainstAModel)
{
    struct row {
        const char *what;
        std::vector<iovec> v;
        size_t count;   // of the iterator
        size_t advance; // before counting
    };
    const row rows[] = {
        {"one byte", {seg(0x10000, 1)}, 1, 0},
        {"page-aligned page", {seg(0x10000, kPage)}, kPage, 0},
        {"straddling", {seg(0x10ffe, 4)}, 4, 0},
        {"one byte over", {seg(0x10000, kPage + 1)}, kPage + 1, 0},
        {"two segments, same page", {seg(0x10000, 8), seg(0x10100, 8)}, 16, 0},
        {"empty between", {seg(0x10000, 8), seg(0x50000, 0), seg(0x20ff0, 0x20)}, 0x28, 0},
        {"count short of the segments", {seg(0x10000, 3 * kPage)}, kPage + 1, 0},
        {"after advancing", {seg(0x10000, 3 * kPage), seg(0x40000, 10)}, 3 * kPage + 10, 2 * kPage + 5},
        {"many", {seg(0x10000, 5 * kPage), seg(0x30001, 3 * kPage)}, 8 * kPage, 0},
    };
    for (const row &r : rows) {
        iov_iter it;
        iov_iter_init(&it, READ, r.v.data(), r.v.size(), r.count);
        iov_iter_advance(&it, r.advance);
        // The model: walk the remaining bytes, count each segment's pages.
        int want = 0;
        size_t left = it.count;
        for (size_t s = static_cast<size_t>(it.iov - r.v.data()), off = it.iov_offset; left && s < r.v.size();
             s++, off = 0) {
            uintptr_t last = ~uintptr_t(0);
            for (size_t b = off; b < r.v[s].iov_len && left; b++, left--) {
                uintptr_t pg = (reinterpret_cast<uintptr_t>(r.v[s].iov_base) + b) / kPage;
                if (pg != last)
                    want++;
                last = pg;
            }
        }
        EXPECT_EQ(iov_iter_npages(&it, 1000), want) << r.what;
        if (want > 1) {
            EXPECT_EQ(iov_iter_npages(&it, want - 1), want - 1) << r.what;
        }
    }
}

// Bio vectors: each non-empty piece is one page.
TEST(IovIter, BvecPagesAndAdvance)
{
    const bio_vec bv[] = {{nullptr, 100, 0}, {nullptr, 0, 0}, {nullptr, 4096, 0}, {nullptr, 50, 10}};
    iov_iter it{};
    it.type = ITER_BVEC | WRITE;
    it.bvec = bv;
    it.nr_segs = 4;
    it.count = 4246;
    EXPECT_EQ(iov_iter_npages(&it, 10), 3);
    EXPECT_EQ(iov_iter_npages(&it, 2), 2);
    iov_iter_advance(&it, 100);
    EXPECT_EQ(it.bvec, &bv[2]);
    EXPECT_EQ(it.iov_offset, 0u);
    EXPECT_EQ(iov_iter_npages(&it, 10), 2);
}

TEST(IovIter, AlignmentOrsStartsAndLengths)
{
    const std::vector<iovec> v = {seg(0x1000, 0x200), seg(0x3000, 0x400), seg(0x5000, 0x1000)};
    iov_iter it;
    iov_iter_init(&it, READ, v.data(), v.size(), 0x1600);
    EXPECT_EQ(iov_iter_alignment(&it), 0x1000ul | 0x200 | 0x3000 | 0x400 | 0x5000 | 0x1000);
    // Only the bytes still needed of the last segment count.
    iov_iter_init(&it, READ, v.data(), v.size(), 0x610);
    EXPECT_EQ(iov_iter_alignment(&it), 0x1000ul | 0x200 | 0x3000 | 0x400 | 0x5000 | 0x10);
    iov_iter_advance(&it, 0x8);
    EXPECT_EQ(iov_iter_alignment(&it) & 0xf, 0x8ul);
    iov_iter_init(&it, READ, v.data(), v.size(), 0);
    EXPECT_EQ(iov_iter_alignment(&it), 0ul);
}

// The array check: the total, the cut at the transfer limit, the errors,
// and the array handed back on every path.
TEST(IovIter, UserVectorCheck)
{
    static char buf[64];
    iovec fast[2];
    iovec *got = nullptr;

    std::vector<iovec> user = {seg(reinterpret_cast<uintptr_t>(buf), 10), seg(reinterpret_cast<uintptr_t>(buf), 0),
                               seg(reinterpret_cast<uintptr_t>(buf + 10), 20)};
    EXPECT_EQ(rw_copy_check_uvector(READ, user.data(), user.size(), 2, fast, &got), 30);
    ASSERT_NE(got, fast); // three entries do not fit the two fast ones
    EXPECT_EQ(got[2].iov_len, 20u);
    kfree(got);

    EXPECT_EQ(rw_copy_check_uvector(READ, user.data(), 0, 2, fast, &got), 0);
    EXPECT_EQ(got, fast);
    EXPECT_EQ(rw_copy_check_uvector(READ, user.data(), 1025, 2, fast, &got), -EINVAL);
    EXPECT_EQ(got, fast);

    // A negative length, and a wrapping range (not checked with type -1).
    std::vector<iovec> bad = {seg(reinterpret_cast<uintptr_t>(buf), static_cast<size_t>(-1))};
    EXPECT_EQ(rw_copy_check_uvector(READ, bad.data(), 1, 2, fast, &got), -EINVAL);
    bad[0] = seg(~uintptr_t(0) - 8, 100);
    EXPECT_EQ(rw_copy_check_uvector(WRITE, bad.data(), 1, 2, fast, &got), -EFAULT);
    EXPECT_EQ(rw_copy_check_uvector(-1, bad.data(), 1, 2, fast, &got), 100);

    // The array itself unreadable.
    {
        host_user_hole hole(user.data(), sizeof(iovec) * user.size());
        EXPECT_EQ(rw_copy_check_uvector(READ, user.data(), 2, 2, fast, &got), -EFAULT);
        EXPECT_EQ(got, fast);
    }

    // Segments beyond the transfer limit are cut to what is left.
    std::vector<iovec> big = {seg(0x1000, 0x70000000), seg(0x1000, 0x10000000), seg(0x1000, 5)};
    iovec fast3[3];
    EXPECT_EQ(rw_copy_check_uvector(-1, big.data(), 3, 3, fast3, &got), 0x7ffff000);
    EXPECT_EQ(got, fast3);
    EXPECT_EQ(got[1].iov_len, 0x0ffff000u);
    EXPECT_EQ(got[2].iov_len, 0u);
}

} // namespace

// Flexible arrays: where elements live (base block or parts) at the
// geometry's edges, random stores and clears against a plain model with
// the parts shrink frees, preallocation ranges, zeroed memory, and the
// element sizes that leave no elements per part.  The host's pointers are
// twice the target's, so the base block holds half as many part pointers
// here (FLEX_ARRAY_NR_BASE_PTRS); the target's 1019 is checked in the
// kernel suite.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include "host_support.h"

#include <tovix/errno.h>
#include <tovix/flex_array.h>
#include <tovix/gfp.h>
#include <tovix/string.h>

namespace flex_array_testing {
namespace {

constexpr gfp_t GFP = GFP_KERNEL_CTX;

int allocated_parts(const flex_array *fa)
{
    int n = 0;
    for (auto *part : fa->parts)
        n += part != nullptr;
    return n;
}

struct geometry_case {
    int element_size;
    unsigned int total;
    bool allocated;
    bool in_base;  // when allocated and total > 0
};

TEST(FlexArray, WhereElementsLive)
{
    const unsigned int full = FLEX_ARRAY_NR_BASE_PTRS;
    const geometry_case cases[] = {
        {4, 1000, true, true},                           // 4000 bytes
        {4, FLEX_ARRAY_BASE_BYTES_LEFT / 4, true, true},  // exactly the base block
        {4, FLEX_ARRAY_BASE_BYTES_LEFT / 4 + 1, true, false},
        {4, 1020, true, false},  // 1024 per part
        {4096, full, true, false},
        {4096, full + 1, false, false},
        {1, full * 4096, true, false},
        {1, full * 4096 + 1, false, false},
        {2049, full, true, false},  // one element per part
        {2049, full + 1, false, false},
        {0, 0, true, true},
        {0, 1, false, false},
        {4097, 0, true, true},
        {4097, 1, false, false},
        {-1, 0, true, true},
        {-1, 1, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.element_size << ", total " << c.total);
        flex_array *fa = flex_array_alloc(c.element_size, c.total, GFP);
        ASSERT_EQ(fa != nullptr, c.allocated);
        if (!fa)
            continue;
        if (c.total && c.in_base) {
            // Base elements exist from the start, poisoned.
            auto *last = (unsigned char *)flex_array_get(fa, c.total - 1);
            ASSERT_NE(last, nullptr);
            EXPECT_EQ(last[0], FLEX_ARRAY_FREE);
            EXPECT_EQ(flex_array_shrink(fa), 0);
        } else if (c.total) {
            EXPECT_EQ(flex_array_get(fa, c.total - 1), nullptr);
            EXPECT_EQ(flex_array_clear(fa, c.total - 1), -EINVAL);
            std::vector<char> elem(c.element_size, 'x');
            ASSERT_EQ(flex_array_put(fa, c.total - 1, elem.data(), GFP), 0);
            EXPECT_EQ(allocated_parts(fa), 1);
            EXPECT_EQ(memcmp(flex_array_get(fa, c.total - 1), elem.data(), elem.size()), 0);
        }
        EXPECT_EQ(flex_array_put(fa, c.total, &fa, GFP), c.element_size > 0 && c.element_size <= 4096 ? -ENOSPC : 0);
        flex_array_free(fa);
    }
}

// Element size 0 (a valid request for no elements) and sizes above a
// part leave no elements per part: there is no reciprocal to divide by,
// and every operation answers as for an array of nothing.
TEST(FlexArray, NoElementsPerPart)
{
    for (int size : {0, 4097, 100000}) {
        SCOPED_TRACE(size);
        flex_array *fa = flex_array_alloc(size, 0, GFP);
        ASSERT_NE(fa, nullptr);
        EXPECT_EQ(fa->elems_per_part, 0);
        char byte = 'x';
        EXPECT_EQ(flex_array_put(fa, 0, &byte, GFP), 0);
        EXPECT_EQ(flex_array_put(fa, 5000, &byte, GFP), 0);
        EXPECT_EQ(flex_array_get(fa, 0), nullptr);
        EXPECT_EQ(flex_array_get_ptr(fa, 0), nullptr);
        EXPECT_EQ(flex_array_clear(fa, 0), -ENOSPC);
        EXPECT_EQ(flex_array_prealloc(fa, 0, 0, GFP), 0);
        EXPECT_EQ(flex_array_prealloc(fa, 0, 1, GFP), -ENOSPC);
        EXPECT_EQ(flex_array_shrink(fa), 0);
        flex_array_free(fa);
        EXPECT_EQ(flex_array_alloc(size, 1, GFP), nullptr);
    }
}

// Random stores and clears against a model; after each round, shrink
// frees exactly the parts that hold no stored element.
TEST(FlexArray, AgainstModel)
{
    struct config {
        int element_size;
        unsigned int total;
    };
    // 12 bytes leave 4 unused bytes at each part's end; 3000 bytes leave one
    // element per part.
    for (config cfg : {config{1, 3 * 4096 + 17}, config{12, 2000}, config{3000, 40}, config{8, 400}}) {
        SCOPED_TRACE(testing::Message() << "size " << cfg.element_size << ", total " << cfg.total);
        flex_array *fa = flex_array_alloc(cfg.element_size, cfg.total, GFP);
        ASSERT_NE(fa, nullptr);
        const bool in_base = unsigned(cfg.element_size) * cfg.total <= FLEX_ARRAY_BASE_BYTES_LEFT;
        const unsigned int per_part = 4096 / cfg.element_size;
        std::vector<std::optional<std::vector<unsigned char>>> model(cfg.total);
        std::vector<bool> part_allocated(FLEX_ARRAY_NR_BASE_PTRS);
        std::mt19937 rng(cfg.element_size * 7919 + cfg.total);
        for (int round = 0; round < 20; round++) {
            for (int op = 0; op < 300; op++) {
                unsigned int n = rng() % cfg.total;
                if (rng() % 3) {
                    std::vector<unsigned char> v(cfg.element_size);
                    for (auto &b : v)
                        b = (unsigned char)rng();
                    v[0] = 0;  // never the poison throughout
                    ASSERT_EQ(flex_array_put(fa, n, v.data(), GFP), 0);
                    model[n] = v;
                    part_allocated[n / per_part] = true;
                } else {
                    bool have = in_base || part_allocated[n / per_part];
                    ASSERT_EQ(flex_array_clear(fa, n), have ? 0 : -EINVAL);
                    model[n].reset();
                }
            }
            for (unsigned int n = 0; n < cfg.total; n++) {
                auto *got = (unsigned char *)flex_array_get(fa, n);
                if (model[n]) {
                    ASSERT_NE(got, nullptr) << n;
                    ASSERT_EQ(memcmp(got, model[n]->data(), cfg.element_size), 0) << n;
                } else if (in_base || part_allocated[n / per_part]) {
                    ASSERT_NE(got, nullptr) << n;
                    for (int i = 0; i < cfg.element_size; i++)
                        ASSERT_EQ(got[i], FLEX_ARRAY_FREE) << n;
                } else {
                    ASSERT_EQ(got, nullptr) << n;
                }
            }
            int expect_freed = 0;
            if (!in_base) {
                for (unsigned int p = 0; p * per_part < cfg.total; p++) {
                    if (!part_allocated[p])
                        continue;
                    bool used = false;
                    for (unsigned int n = p * per_part; n < std::min(cfg.total, (p + 1) * per_part); n++)
                        used |= model[n].has_value();
                    if (!used) {
                        part_allocated[p] = false;
                        expect_freed++;
                    }
                }
            }
            ASSERT_EQ(flex_array_shrink(fa), expect_freed);
            int live = 0;
            for (bool b : part_allocated)
                live += b;
            if (!in_base)
                ASSERT_EQ(allocated_parts(fa), live);
        }
        flex_array_free(fa);
    }
}

TEST(FlexArray, Prealloc)
{
    // 1024 four-byte elements per part.
    const unsigned int total = 5 * 1024;
    flex_array *fa = flex_array_alloc(4, total, GFP);
    ASSERT_NE(fa, nullptr);
    EXPECT_EQ(flex_array_prealloc(fa, 0, 0, GFP), 0);
    EXPECT_EQ(flex_array_prealloc(fa, total, 0, GFP), 0);
    EXPECT_EQ(flex_array_prealloc(fa, total, 1, GFP), -ENOSPC);
    EXPECT_EQ(flex_array_prealloc(fa, total - 1, 2, GFP), -ENOSPC);
    EXPECT_EQ(flex_array_prealloc(fa, 1, 0xffffffffu, GFP), -ENOSPC);
    EXPECT_EQ(allocated_parts(fa), 0);
    // Elements 1023..2048 span parts 0, 1 and 2.
    ASSERT_EQ(flex_array_prealloc(fa, 1023, 1026, GFP), 0);
    EXPECT_NE(fa->parts[0], nullptr);
    EXPECT_NE(fa->parts[1], nullptr);
    EXPECT_NE(fa->parts[2], nullptr);
    EXPECT_EQ(fa->parts[3], nullptr);
    EXPECT_EQ(allocated_parts(fa), 3);
    // Preallocated parts are poison throughout, so shrink frees them.
    EXPECT_EQ(flex_array_shrink(fa), 3);

    host_fail_allocs_after(1);
    EXPECT_EQ(flex_array_prealloc(fa, 0, total, GFP), -ENOMEM);
    host_fail_allocs_after(-1);
    EXPECT_EQ(allocated_parts(fa), 1);
    int v = 7;
    host_fail_allocs_after(0);
    EXPECT_EQ(flex_array_put(fa, 4 * 1024, &v, GFP), -ENOMEM);
    host_fail_allocs_after(-1);
    flex_array_free(fa);
}

TEST(FlexArray, ZeroedMemoryIsNeverShrunk)
{
    flex_array *fa = flex_array_alloc(4, 3000, GFP | GFP_ZEROED);
    ASSERT_NE(fa, nullptr);
    int v = 1;
    ASSERT_EQ(flex_array_put(fa, 5, &v, GFP | GFP_ZEROED), 0);
    // The rest of the part reads zero, not poison.
    EXPECT_EQ(*(int *)flex_array_get(fa, 6), 0);
    ASSERT_EQ(flex_array_clear(fa, 5), 0);
    EXPECT_EQ(flex_array_shrink(fa), 0);
    EXPECT_EQ(allocated_parts(fa), 1);
    flex_array_free(fa);

    // In the base block too: zeroed, not poisoned.
    fa = flex_array_alloc(4, 10, GFP | GFP_ZEROED);
    ASSERT_NE(fa, nullptr);
    EXPECT_EQ(*(int *)flex_array_get(fa, 9), 0);
    flex_array_free(fa);
}

TEST(FlexArray, ArrayOfPointers)
{
    flex_array *fa = flex_array_alloc(sizeof(void *), 2000, GFP);
    ASSERT_NE(fa, nullptr);
    static int target;
    void *p = &target;
    ASSERT_EQ(flex_array_put(fa, 1999, &p, GFP), 0);
    EXPECT_EQ(flex_array_get_ptr(fa, 1999), &target);
    EXPECT_EQ(flex_array_get_ptr(fa, 0), nullptr);  // its part was never allocated
    EXPECT_EQ(flex_array_get_ptr(fa, 2000), nullptr);
    flex_array_free(fa);
}

} // namespace
} // namespace flex_array_testing

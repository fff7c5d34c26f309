// Flexible arrays with the target's geometry: 1019 part pointers in the
// base block, which holds 4076 bytes of elements itself; sizes that leave
// no elements per part answer as an array of nothing.
#include <tovix/errno.h>
#include <tovix/flex_array.h>
#include <tovix/ktest.h>

#include <initializer_list>

namespace {

void base_block_and_parts(ktest *t)
{
    KT_EXPECT_EQ(t, FLEX_ARRAY_NR_BASE_PTRS, 1019);
    KT_EXPECT_EQ(t, FLEX_ARRAY_BASE_BYTES_LEFT, 4076);

    flex_array *fa = flex_array_alloc(4096, 1019, GFP_KERNEL_CTX);
    KT_EXPECT(t, fa != nullptr);
    if (fa) {
        static char page[4096];
        page[0] = 1;
        KT_EXPECT_EQ(t, flex_array_put(fa, 1018, page, GFP_KERNEL_CTX), 0);
        KT_EXPECT(t, fa->parts[1018] != nullptr);
        KT_EXPECT_EQ(t, flex_array_put(fa, 1019, page, GFP_KERNEL_CTX), -ENOSPC);
        flex_array_free(fa);
    }
    KT_EXPECT(t, flex_array_alloc(4096, 1020, GFP_KERNEL_CTX) == nullptr);

    // 4000 bytes live in the base block; 1020 four-byte elements need
    // parts of 1024.
    fa = flex_array_alloc(4, 1000, GFP_KERNEL_CTX);
    KT_EXPECT(t, fa && flex_array_get(fa, 999) == (char *)fa->parts + 3996);
    if (fa)
        flex_array_free(fa);
    fa = flex_array_alloc(4, 1020, GFP_KERNEL_CTX);
    if (fa) {
        int v = 5;
        KT_EXPECT(t, flex_array_get(fa, 1019) == nullptr);
        KT_EXPECT_EQ(t, flex_array_clear(fa, 1019), -EINVAL);
        KT_EXPECT_EQ(t, flex_array_put(fa, 1019, &v, GFP_KERNEL_CTX), 0);
        KT_EXPECT(t, fa->parts[0] != nullptr && flex_array_get(fa, 1019) == fa->parts[0]->elements + 4076);
        KT_EXPECT_EQ(t, flex_array_clear(fa, 1019), 0);
        KT_EXPECT_EQ(t, flex_array_shrink(fa), 1);
        flex_array_free(fa);
    } else {
        KT_EXPECT(t, fa != nullptr);
    }
}

void no_elements_per_part(ktest *t)
{
    for (int size : {0, 4097}) {
        flex_array *fa = flex_array_alloc(size, 0, GFP_KERNEL_CTX);
        if (!fa) {
            ktest_fail(t, __FILE__, __LINE__, "size %d, total 0: not allocated", size);
            continue;
        }
        char c = 0;
        KT_EXPECT_EQ(t, flex_array_put(fa, 0, &c, GFP_KERNEL_CTX), 0);
        KT_EXPECT(t, flex_array_get(fa, 0) == nullptr);
        KT_EXPECT_EQ(t, flex_array_clear(fa, 0), -ENOSPC);
        KT_EXPECT_EQ(t, flex_array_prealloc(fa, 0, 0, GFP_KERNEL_CTX), 0);
        KT_EXPECT_EQ(t, flex_array_prealloc(fa, 0, 1, GFP_KERNEL_CTX), -ENOSPC);
        flex_array_free(fa);
        KT_EXPECT(t, flex_array_alloc(size, 1, GFP_KERNEL_CTX) == nullptr);
    }
}

} // namespace

KTEST_SUITE(flex_array, KTEST_CASE(base_block_and_parts), KTEST_CASE(no_elements_per_part));

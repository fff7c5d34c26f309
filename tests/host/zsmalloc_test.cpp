// zsmalloc's size classes: which class serves a request, how many pages a
// zspage of each class takes, how many objects it holds and where the
// objects of its later pages start.
#include <gtest/gtest.h>

#include <tovix/zsmalloc.h>

namespace {

TEST(ZsmallocClasses, RequestToClass)
{
    struct row {
        int size, index, class_size;
    };
    const row rows[] = {
        {1, 0, 64},    {63, 0, 64},    {64, 0, 64},     {65, 1, 80},     {80, 1, 80},
        {81, 2, 96},   {200, 9, 208},  {208, 9, 208},   {4081, 252, 4096}, {4096, 252, 4096},
    };
    for (const row &r : rows) {
        EXPECT_EQ(zs_size_class_index(r.size), r.index) << r.size;
        EXPECT_EQ(zs_class_size(zs_size_class_index(r.size)), r.class_size) << r.size;
    }
    EXPECT_EQ(ZS_SIZE_CLASSES, 253);
    EXPECT_EQ(zs_class_size(ZS_SIZE_CLASSES - 1), 4096);
    // Every request fits its class, and the class below would not.
    for (int size = 1; size <= 4096; size++) {
        int i = zs_size_class_index(size);
        ASSERT_GE(zs_class_size(i), size);
        if (i > 0)
            ASSERT_LT(zs_class_size(i - 1), size);
    }
}

TEST(ZsmallocClasses, ZspageShape)
{
    struct row {
        int size, pages, objects;
    };
    const row rows[] = {
        {64, 1, 64}, {80, 1, 51}, {208, 2, 39}, {3072, 3, 4}, {4096, 1, 1}, {2048, 1, 2}, {1360, 1, 3},
    };
    for (const row &r : rows) {
        EXPECT_EQ(zs_pages_per_zspage(r.size), r.pages) << r.size;
        EXPECT_EQ(zs_objects_per_zspage(r.size), r.objects) << r.size;
    }
    // No class wastes more of its zspage than a one-page zspage would,
    // and none takes more pages than it needs for its best fill.
    for (int i = 0; i < ZS_SIZE_CLASSES; i++) {
        int size = zs_class_size(i), k = zs_pages_per_zspage(size);
        ASSERT_GE(k, 1);
        ASSERT_LE(k, ZS_MAX_PAGES_PER_ZSPAGE);
        int used = (k * 4096 - k * 4096 % size) * 100 / (k * 4096);
        for (int j = 1; j <= ZS_MAX_PAGES_PER_ZSPAGE; j++) {
            int u = (j * 4096 - j * 4096 % size) * 100 / (j * 4096);
            ASSERT_TRUE(u < used || (u == used && j >= k)) << size << " " << j;
        }
        // Objects are counted by handle index: 8 bits, 255 a page at most.
        ASSERT_LE(4096 / size + 1, 255);
    }
}

TEST(ZsmallocClasses, ObjectsOfLaterPages)
{
    // 208 bytes: 20 objects start in the first page (object 19 straddles
    // by 64 bytes), the second page's first object starts at 64.
    EXPECT_EQ(zs_first_obj_offset(208, 0), 0);
    EXPECT_EQ(zs_first_obj_offset(208, 1), 64);
    EXPECT_GT(19 * 208 + 208, 4096);
    EXPECT_LT(19 * 208, 4096);
    // 3072 bytes over three pages: objects at 0, 3072, 6144, 9216.
    EXPECT_EQ(zs_first_obj_offset(3072, 1), 6144 - 4096);
    EXPECT_EQ(zs_first_obj_offset(3072, 2), 9216 - 8192);
}

TEST(ZsmallocClasses, FullnessGroups)
{
    struct row {
        int inuse, objects;
        fullness_group fg;
    };
    const row rows[] = {
        {0, 39, ZS_EMPTY},        {39, 39, ZS_FULL},       {1, 39, ZS_ALMOST_EMPTY}, {9, 39, ZS_ALMOST_EMPTY},
        {10, 39, ZS_ALMOST_FULL}, {38, 39, ZS_ALMOST_FULL}, {1, 1, ZS_FULL},         {1, 4, ZS_ALMOST_EMPTY},
        {2, 4, ZS_ALMOST_FULL},
    };
    for (const row &r : rows)
        EXPECT_EQ(zs_fullness(r.inuse, r.objects), r.fg) << r.inuse << "/" << r.objects;
}

} // namespace

// Id maps: the downward and upward lookups over up to five extents, their
// edges, the invalid id, and the conversions of the initial namespace.
#include <gtest/gtest.h>

#include <initializer_list>

#include <tovix/errno.h>
#include <tovix/string.h>

#include <tovix/user_namespace.h>

namespace {

struct uid_gid_map make_map(std::initializer_list<uid_gid_extent> extents)
{
    struct uid_gid_map m;
    memset(&m, 0, sizeof(m));
    for (const uid_gid_extent &e : extents)
        m.extent[m.nr_extents++] = e;
    return m;
}

TEST(IdMap, FiveExtentsBothWays)
{
    // first, lower_first, count
    struct uid_gid_map m = make_map({{0, 100000, 1}, {1, 200001, 999}, {1000, 1000, 1},
                                     {5000, 0, 10}, {0xfffffff0u, 0x10, 0xf}});
    struct {
        u32 inside, outside;
    } const pairs[] = {
        {0, 100000},                // a one-id extent
        {1, 200001},   {999, 200999}, // both ends of the second
        {1000, 1000},               // identity in the middle
        {5000, 0},     {5009, 9},    // a namespace id onto kernel 0
        {0xfffffff0u, 0x10}, {0xfffffffeu, 0x1e}, // the last usable id
    };
    for (const auto &p : pairs) {
        EXPECT_EQ(map_id_down(&m, p.inside), p.outside) << p.inside;
        EXPECT_EQ(map_id_up(&m, p.outside), p.inside) << p.outside;
    }
    // Just outside each extent, and -1.
    for (u32 id : {1000u + 1, 4999u, 5010u, 0xffffffffu, 0xffffffefu})
        EXPECT_EQ(map_id_down(&m, id), 0xffffffffu) << id;
    for (u32 id : {99999u, 100001u, 200000u, 201000u, 10u, 0x1fu, 0xffffffffu})
        EXPECT_EQ(map_id_up(&m, id), 0xffffffffu) << id;
}

TEST(IdMap, FirstMatchingExtentWins)
{
    struct uid_gid_map m = make_map({{10, 500, 5}, {12, 900, 5}});
    EXPECT_EQ(map_id_down(&m, 12), 502u);
    EXPECT_EQ(map_id_down(&m, 15), 903u);
}

TEST(IdMap, EmptyMapAndUnwrittenCount)
{
    struct uid_gid_map m = make_map({});
    EXPECT_EQ(map_id_down(&m, 0), 0xffffffffu);
    EXPECT_EQ(map_id_up(&m, 0), 0xffffffffu);
    // Extents written but not yet counted are not seen.
    m.extent[0] = {0, 0, 10};
    EXPECT_EQ(map_id_down(&m, 3), 0xffffffffu);
}

TEST(IdMap, InitialNamespaceIsIdentityExceptMinusOne)
{
    for (u32 id : {0u, 1u, 65534u, 65535u, 0x7fffffffu, 0xfffffffeu}) {
        EXPECT_EQ(__kuid_val(make_kuid(&init_user_ns, id)), id);
        EXPECT_EQ(__kgid_val(make_kgid(&init_user_ns, id)), id);
        EXPECT_EQ(from_kuid(&init_user_ns, KUIDT_INIT(id)), id);
        EXPECT_EQ(from_kgid_munged(&init_user_ns, KGIDT_INIT(id)), id);
    }
    EXPECT_FALSE(uid_valid(make_kuid(&init_user_ns, 0xffffffffu)));
    EXPECT_EQ(from_kuid(&init_user_ns, INVALID_UID), 0xffffffffu);
}

TEST(IdMap, MungedShowsOverflowIds)
{
    struct user_namespace ns;
    memset(&ns, 0, sizeof(ns));
    ns.uid_map = make_map({{0, 1000, 10}});
    ns.gid_map = make_map({{0, 1000, 10}});
    ns.projid_map = make_map({{0, 1000, 10}});
    EXPECT_EQ(from_kuid(&ns, KUIDT_INIT(1005)), 5u);
    EXPECT_EQ(from_kuid(&ns, KUIDT_INIT(7)), 0xffffffffu);
    EXPECT_EQ(from_kuid_munged(&ns, KUIDT_INIT(7)), 65534u);
    EXPECT_EQ(from_kgid_munged(&ns, KGIDT_INIT(7)), 65534u);
    EXPECT_EQ(from_kprojid_munged(&ns, kprojid_t{7}), 65534u);
    EXPECT_EQ(__kuid_val(make_kuid(&ns, 10)), 0xffffffffu);
    // The overflow id is a setting.
    int saved = overflowuid;
    overflowuid = 99;
    EXPECT_EQ(from_kuid_munged(&ns, KUIDT_INIT(7)), 99u);
    overflowuid = saved;
    // 16-bit results.
    EXPECT_EQ(high2lowuid(70000), 65534);
    EXPECT_EQ(high2lowuid(65535), 65535);
    EXPECT_EQ(low2highuid(0xffff), 0xffffffffu);
}

// A range written into a child's map must lie inside one extent of the
// parent's: two extents that happen to continue each other do not do.
TEST(IdMap, RangeDownStaysInOneExtent)
{
    struct uid_gid_map m = make_map({{0, 100, 5}, {5, 105, 5}, {20, 0, 10}, {0xfffffff0u, 7, 0xf}});
    struct {
        u32 id, count, want;
    } const rows[] = {
        {0, 5, 100},             // a whole extent
        {1, 3, 101},             // inside one
        {5, 5, 105},
        {3, 4, 0xffffffffu},     // across two that continue each other
        {20, 10, 0},
        {21, 10, 0xffffffffu},   // one past the end
        {10, 1, 0xffffffffu},    // in no extent
        {0xfffffff0u, 0xf, 7},   // up to the last id
        {0xfffffff0u, 0x10, 0xffffffffu}, // the range wraps
        {0, 0, 0xffffffffu},     // empty
    };
    for (const auto &r : rows)
        EXPECT_EQ(map_id_range_down(&m, r.id, r.count), r.want) << r.id << "+" << r.count;
    EXPECT_EQ(map_id_range_down(&init_user_ns.uid_map, 1000, 1), 1000u);
    EXPECT_EQ(map_id_range_down(&init_user_ns.uid_map, 0, 0xffffffffu), 0u);
}

// The text of a map write: what parses into which extents, and what is
// refused.
TEST(IdMapText, AcceptedLines)
{
    struct {
        const char *text;
        std::initializer_list<uid_gid_extent> want;
    } const rows[] = {
        {"0 1000 1", {{0, 1000, 1}}},
        {"0 1000 1\n", {{0, 1000, 1}}},               // the final newline ends the last line
        {"   5\t\t6 \t7  \n", {{5, 6, 7}}},           // leading spaces, blanks between and after
        {"0 100000 65536\n65536 0 1\n", {{0, 100000, 65536}, {65536, 0, 1}}},
        {"0 0 1\n1 1 1\n2 2 1\n3 3 1\n4 4 1\n", {{0, 0, 1}, {1, 1, 1}, {2, 2, 1}, {3, 3, 1}, {4, 4, 1}}},
        {"4294967294 0 1", {{4294967294u, 0, 1}}},    // the last id there is
        {"0 0 4294967295", {{0, 0, 4294967295u}}},    // every id but -1
    };
    for (const auto &row : rows) {
        struct uid_gid_map m;
        memset(&m, 0xa5, sizeof(m));
        ASSERT_EQ(parse_id_map(row.text, &m), 0) << row.text;
        ASSERT_EQ(m.nr_extents, row.want.size()) << row.text;
        u32 i = 0;
        for (const uid_gid_extent &e : row.want) {
            EXPECT_EQ(m.extent[i].first, e.first) << row.text;
            EXPECT_EQ(m.extent[i].lower_first, e.lower_first) << row.text;
            EXPECT_EQ(m.extent[i].count, e.count) << row.text;
            i++;
        }
    }
}

TEST(IdMapText, RefusedLines)
{
    const char *const rows[] = {
        "",                                      // no line
        "\n",                                    // an empty line
        "0 1000 1\n\n",                          // an empty line after one
        "0 0 1\n1 1 1\n2 2 1\n3 3 1\n4 4 1\n5 5 1", // a sixth line
        "0 1000",                                // two numbers
        "0 1000 1 2",                            // four
        "0 1000 1x",                             // trailing text
        "01000 1",                               // no blank between
        "-1 1000 1",                             // a sign
        "0 1000 0",                              // empty range
        "4294967295 0 1",                        // -1 inside
        "0 4294967295 1",                        // -1 below
        "4294967290 0 6",                        // inside range wraps to 0
        "0 4294967290 7",                        // lower range wraps
        "4294967296 0 1",                        // more than 32 bits
        "0 1000 10\n5 2000 1",                   // inside ranges overlap
        "0 1000 10\n20 1009 1",                  // lower ranges overlap
        "10 1000 1\n0 500 11",                   // an earlier range inside a later one
    };
    for (const char *text : rows) {
        struct uid_gid_map m;
        EXPECT_EQ(parse_id_map(text, &m), -EINVAL) << text;
    }
}

} // namespace

// Console character maps: the four translation tables, the lookup of
// glyphs for code points (the ranges no map changes, the default font's
// map), the inverse lookups that read the screen back as text, loading,
// sharing, copying-on-change and clearing of Unicode maps, the user
// table ioctls with unreadable buffers, and the map read-back with too
// little room.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "host_support.h"

#include <tovix/consolemap.h>
#include <tovix/console_struct.h>
#include <tovix/errno.h>
#include <tovix/string.h>
#include <uapi/tovix/kd.h>

extern "C" int host_console_lock_depth;

namespace consolemap_testing {

namespace {

// A few allocated consoles with the cell layout the console core gives
// them; the default map is freed again afterwards so every test starts
// with none.
class ConsoleMaps : public ::testing::Test {
protected:
    static constexpr int kConsoles = 4;
    vc_data vcs[kConsoles]{};

    void SetUp() override
    {
        for (int i = 0; i < kConsoles; i++) {
            memset(static_cast<void *>(&vcs[i]), 0, sizeof(vc_data));
            vcs[i].vc_num = static_cast<unsigned short>(i);
            vcs[i].vc_uni_pagedir_loc = &vcs[i].vc_uni_pagedir;
            vc_cons[i].d = &vcs[i];
        }
        fg_console = 0;
        unsigned short user[256];
        for (int c = 0; c < 256; c++)
            user[c] = static_cast<unsigned short>(0xF000 + c);
        ASSERT_EQ(0, con_set_trans_new(user));
    }

    void TearDown() override
    {
        for (int i = 0; i < kConsoles; i++) {
            con_free_unimap(&vcs[i]);
            vc_cons[i].d = nullptr;
        }
        EXPECT_EQ(0, host_console_lock_depth);
    }

    static uni_pagedir *map(vc_data &vc) { return *vc.vc_uni_pagedir_loc; }

    static std::vector<std::pair<unsigned, unsigned>> pairs_of(vc_data &vc)
    {
        std::vector<unipair> buf(2000);
        unsigned short total = 0;
        int r = con_get_unimap(&vc, static_cast<unsigned short>(buf.size()), &total, buf.data());
        EXPECT_EQ(0, r);
        std::vector<std::pair<unsigned, unsigned>> out;
        for (unsigned i = 0; i < total; i++)
            out.emplace_back(buf[i].unicode, buf[i].fontpos);
        return out;
    }
};

TEST_F(ConsoleMaps, TranslationTablesHoldTheirCharacterSets)
{
    struct {
        int table;
        unsigned byte;
        unsigned short code;
    } const cases[] = {
        {LAT1_MAP, 0x00, 0x0000}, {LAT1_MAP, 0x41, 0x0041},  {LAT1_MAP, 0xE9, 0x00E9},  {LAT1_MAP, 0xFF, 0x00FF},
        {GRAF_MAP, 0x2A, 0x002A}, {GRAF_MAP, 0x2B, 0x2192},  {GRAF_MAP, 0x30, 0x2588},  {GRAF_MAP, 0x31, 0x0031},
        {GRAF_MAP, 0x5F, 0x00A0}, {GRAF_MAP, 0x60, 0x25C6},  {GRAF_MAP, 0x6A, 0x2518},  {GRAF_MAP, 0x71, 0x2500},
        {GRAF_MAP, 0x7E, 0x00B7}, {GRAF_MAP, 0x7F, 0x007F},  {GRAF_MAP, 0xC4, 0x00C4},  {IBMPC_MAP, 0x00, 0x0000},
        {IBMPC_MAP, 0x01, 0x263A}, {IBMPC_MAP, 0x02, 0x263B}, {IBMPC_MAP, 0x03, 0x2665}, {IBMPC_MAP, 0x1F, 0x25BC},
        {IBMPC_MAP, 0x20, 0x0020}, {IBMPC_MAP, 0x7F, 0x2302}, {IBMPC_MAP, 0x80, 0x00C7}, {IBMPC_MAP, 0xB3, 0x2502},
        {IBMPC_MAP, 0xC4, 0x2500}, {IBMPC_MAP, 0xE1, 0x00DF}, {IBMPC_MAP, 0xFF, 0x00A0}, {USER_MAP, 0x00, 0xF000},
        {USER_MAP, 0x41, 0xF041},  {USER_MAP, 0xFF, 0xF0FF},
    };
    for (const auto &c : cases) {
        unsigned short *t = set_translate(c.table, &vcs[2]);
        EXPECT_EQ(c.code, t[c.byte]) << "table " << c.table << " byte " << c.byte;
        EXPECT_EQ(c.table, inv_translate[2]);
    }
    // Outside the DEC graphics block the graphics table is the identity,
    // and the block changes exactly the 37 listed characters.
    int changed = 0;
    for (unsigned b = 0; b < 256; b++) {
        if (translations[GRAF_MAP][b] != b) {
            changed++;
            EXPECT_TRUE(b >= 0x2B && b <= 0x7E) << b;
        }
        EXPECT_EQ(b, translations[LAT1_MAP][b]);
    }
    EXPECT_EQ(37, changed);
    // Code page 437 assigns every byte a different character.
    std::set<unsigned short> distinct(translations[IBMPC_MAP], translations[IBMPC_MAP] + 256);
    EXPECT_EQ(256u, distinct.size());
}

TEST_F(ConsoleMaps, GlyphLookupRangesAndTheDefaultMap)
{
    // No map yet.
    EXPECT_EQ(-3, conv_uni_to_pc(&vcs[0], 'A'));
    EXPECT_EQ(0x41, conv_uni_to_pc(&vcs[0], 0xF041)); // direct font range needs no map
    EXPECT_EQ(-3, conv_uni_to_pc(&vcs[0], 0xF200));
    ASSERT_EQ(0, con_set_default_unimap(&vcs[0]));

    struct {
        long ucs;
        int glyph;
    } const cases[] = {
        {0x0000, -1},  {0x001F, -1},  {0x0020, 0x20}, {'A', 0x41},    {0x00C0, 0x41},  {0x00C3, 0x41},
        {0x00DF, 0xE1}, {0x03B2, 0xE1}, {0x25BA, 0x10}, {0x25B6, 0x10}, {0x00A4, 0x0F},  {0x2302, 0x7F},
        {0x23BD, 0x5F}, {0xF804, 0x5F}, {0xFFFD, 0xFE}, {0x200B, -2},   {0x200F, -2},    {0xFEFF, -2},
        {0x2010, -4},  {0xF041, 0x41}, {0xF1FF, 0x1FF}, {0xF200, -4},   {0x10000, -4},   {0x1F600, -4},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.glyph, conv_uni_to_pc(&vcs[0], c.ucs)) << std::hex << c.ucs;

    // 256 glyphs with their code page character, plus the 47 extras.
    auto pairs = pairs_of(vcs[0]);
    EXPECT_EQ(303u, pairs.size());
    for (size_t i = 1; i < pairs.size(); i++)
        EXPECT_LT(pairs[i - 1].first, pairs[i].first) << "read back in code-point order";
    for (auto &p : pairs)
        EXPECT_LT(p.second, 256u);

    // A second console takes the same default map by reference.
    ASSERT_EQ(0, con_set_default_unimap(&vcs[1]));
    EXPECT_EQ(map(vcs[0]), map(vcs[1]));
    EXPECT_EQ(2u, map(vcs[0])->refcount);
}

TEST_F(ConsoleMaps, ReadingBackTheDefaultMapWithTooLittleRoom)
{
    ASSERT_EQ(0, con_set_default_unimap(&vcs[0]));
    unipair buf[12];
    memset(buf, 0xEE, sizeof(buf));
    unsigned short total = 0;
    EXPECT_EQ(-ENOMEM, con_get_unimap(&vcs[0], 10, &total, buf));
    EXPECT_EQ(303, total);
    EXPECT_EQ(0x0000, buf[0].unicode); // the lowest code points come first
    EXPECT_EQ(0x0020, buf[1].unicode);
    EXPECT_EQ(0xEEEE, buf[10].unicode) << "nothing stored past the room given";

    // Unwritable count or list: -EFAULT.
    {
        host_user_hole hole(&total, sizeof(total));
        EXPECT_EQ(-EFAULT, con_get_unimap(&vcs[0], 12, &total, buf));
    }
    {
        host_user_hole hole(buf, sizeof(buf));
        EXPECT_EQ(-EFAULT, con_get_unimap(&vcs[0], 12, &total, buf));
    }
    // A console without a map has no pairs.
    EXPECT_EQ(0, con_get_unimap(&vcs[3], 12, &total, buf));
    EXPECT_EQ(0, total);
}

TEST_F(ConsoleMaps, InverseLookupsReadTheScreenBack)
{
    // Without a map a glyph reads back as itself; past 511 as 0.
    EXPECT_EQ(0x41, inverse_translate(&vcs[0], 0x41, 1));
    EXPECT_EQ(0, inverse_translate(&vcs[0], 512, 1));
    ASSERT_EQ(0, con_set_default_unimap(&vcs[0]));

    struct {
        int table;
        int glyph;
        int use_unicode;
        unsigned short code;
    } const cases[] = {
        {LAT1_MAP, 0x41, 1, 0x0041},  // not U+00C0, which shares the glyph
        {LAT1_MAP, 0x41, 0, 0x41},
        {LAT1_MAP, 0xE1, 1, 0x00DF},  // the lower code point wins
        {LAT1_MAP, 0xE1, 0, 0xDF},    // Latin-1 sharp s
        {LAT1_MAP, 0x01, 1, 0x263A},
        {IBMPC_MAP, 0xB3, 0, 0xB3},   // box drawing through code page 437
        {IBMPC_MAP, 0x01, 0, 0x01},
        {GRAF_MAP, 0xC4, 0, 0x71},    // the horizontal line of DEC graphics
        {GRAF_MAP, 0xDB, 0, 0x30},    // the full block
        {GRAF_MAP, 0x41, 0, 0x41},
        {USER_MAP, 0x41, 0, 0x41},    // direct font positions
        {LAT1_MAP, 0x1FF, 0, 0},      // glyph no code shows
        {LAT1_MAP, 600, 1, 0},
    };
    for (const auto &c : cases) {
        set_translate(c.table, &vcs[0]);
        EXPECT_EQ(c.code, inverse_translate(&vcs[0], c.glyph, c.use_unicode))
            << "table " << c.table << " glyph " << std::hex << c.glyph << " unicode " << c.use_unicode;
    }
    set_translate(LAT1_MAP, &vcs[0]);
}

TEST_F(ConsoleMaps, LoadingTheSameMapSharesItAndChangingOneCopiesFirst)
{
    ASSERT_EQ(0, con_set_default_unimap(&vcs[0]));
    ASSERT_EQ(0, con_set_default_unimap(&vcs[1]));
    uni_pagedir *dflt = map(vcs[0]);
    ASSERT_EQ(2u, dflt->refcount);

    unipair extra[] = {{0x2603, 0x0F}, {0x20AC, 0xEE}};
    ASSERT_EQ(0, con_set_unimap(&vcs[0], 2, extra));
    EXPECT_NE(dflt, map(vcs[0])) << "a shared map is copied before it changes";
    EXPECT_EQ(dflt, map(vcs[1]));
    EXPECT_EQ(1u, dflt->refcount);
    EXPECT_EQ(0x0F, conv_uni_to_pc(&vcs[0], 0x2603));
    EXPECT_EQ(-4, conv_uni_to_pc(&vcs[1], 0x2603));
    EXPECT_EQ(0x41, conv_uni_to_pc(&vcs[0], 0x00C0)) << "the copy keeps the old pairs";
    EXPECT_EQ(305u, pairs_of(vcs[0]).size());

    // The same pairs on the other console: they end up sharing one map.
    ASSERT_EQ(0, con_set_unimap(&vcs[1], 2, extra));
    EXPECT_EQ(map(vcs[0]), map(vcs[1]));
    EXPECT_EQ(2u, map(vcs[0])->refcount);

    // The next console asking for the default builds it again (the old
    // default map stopped being one when it changed).
    ASSERT_EQ(0, con_set_default_unimap(&vcs[2]));
    EXPECT_NE(map(vcs[0]), map(vcs[2]));
    EXPECT_EQ(-4, conv_uni_to_pc(&vcs[2], 0x2603));

    // Changing one of the sharers again leaves the other alone.
    unipair more[] = {{0x2600, 0x0F}};
    ASSERT_EQ(0, con_set_unimap(&vcs[1], 1, more));
    EXPECT_NE(map(vcs[0]), map(vcs[1]));
    EXPECT_EQ(1u, map(vcs[0])->refcount);
    EXPECT_EQ(-4, conv_uni_to_pc(&vcs[0], 0x2600));
    EXPECT_EQ(0x0F, conv_uni_to_pc(&vcs[1], 0x2600));

    // The inverse tables follow the new pairs.
    EXPECT_EQ(0x00A4, inverse_translate(&vcs[1], 0x0F, 1));
    unipair low[] = {{0x0021, 0x0F}};
    ASSERT_EQ(0, con_set_unimap(&vcs[1], 1, low));
    EXPECT_EQ(0x0021, inverse_translate(&vcs[1], 0x0F, 1));
}

TEST_F(ConsoleMaps, ClearingAndCopyingMaps)
{
    ASSERT_EQ(0, con_set_default_unimap(&vcs[0]));
    ASSERT_EQ(0, con_set_default_unimap(&vcs[1]));
    uni_pagedir *shared = map(vcs[0]);

    // Clearing a shared map gives the console a new empty one.
    ASSERT_EQ(0, con_clear_unimap(&vcs[0]));
    EXPECT_NE(shared, map(vcs[0]));
    EXPECT_EQ(1u, shared->refcount);
    EXPECT_EQ(-4, conv_uni_to_pc(&vcs[0], 'A'));
    EXPECT_EQ(0x41, conv_uni_to_pc(&vcs[1], 'A'));
    EXPECT_TRUE(pairs_of(vcs[0]).empty());

    // Clearing the only user's map empties it where it stands.
    ASSERT_EQ(0, con_clear_unimap(&vcs[1]));
    EXPECT_EQ(shared, map(vcs[1]));
    EXPECT_EQ(0u, shared->sum);
    EXPECT_EQ(-4, conv_uni_to_pc(&vcs[1], 'A'));
    // ... and the emptied map is no longer the default one.
    ASSERT_EQ(0, con_set_default_unimap(&vcs[2]));
    EXPECT_EQ(0x41, conv_uni_to_pc(&vcs[2], 'A'));
    EXPECT_NE(shared, map(vcs[2]));

    // Sharing another console's map; a console without one cannot lend it.
    EXPECT_EQ(-EINVAL, con_copy_unimap(&vcs[0], &vcs[3]));
    ASSERT_EQ(0, con_copy_unimap(&vcs[3], &vcs[2]));
    EXPECT_EQ(map(vcs[2]), map(vcs[3]));
    EXPECT_EQ(2u, map(vcs[2])->refcount);
    ASSERT_EQ(0, con_copy_unimap(&vcs[3], &vcs[2])) << "already shared: nothing changes";
    EXPECT_EQ(2u, map(vcs[2])->refcount);

    // Freeing drops one reference; the last frees the map.
    con_free_unimap(&vcs[3]);
    EXPECT_EQ(nullptr, map(vcs[3]));
    EXPECT_EQ(1u, map(vcs[2])->refcount);
}

TEST_F(ConsoleMaps, BadOrEmptyPairListsChangeNothing)
{
    ASSERT_EQ(0, con_set_default_unimap(&vcs[0]));
    uni_pagedir *before = map(vcs[0]);
    unipair list[4] = {{0x2603, 1}, {0x2604, 2}, {0x2605, 3}, {0x2606, 4}};
    {
        host_user_hole hole(&list[3], sizeof(list[3]));
        EXPECT_EQ(-EFAULT, con_set_unimap(&vcs[0], 4, list));
    }
    EXPECT_EQ(before, map(vcs[0]));
    EXPECT_EQ(-4, conv_uni_to_pc(&vcs[0], 0x2603));
    EXPECT_EQ(0, con_set_unimap(&vcs[0], 0, nullptr));
    EXPECT_EQ(303u, pairs_of(vcs[0]).size());

    // Glyphs of 512 and more are stored but never found nor read back.
    unipair big[] = {{0x2603, 512}};
    EXPECT_EQ(0, con_set_unimap(&vcs[0], 1, big));
    EXPECT_EQ(-4, conv_uni_to_pc(&vcs[0], 0x2603));
    EXPECT_EQ(303u, pairs_of(vcs[0]).size());
}

TEST_F(ConsoleMaps, UserTableIoctls)
{
    ASSERT_EQ(0, con_set_default_unimap(&vcs[0]));

    // Identity bytes through the old 8-bit ioctl read back as identity
    // (every direct font position is its own glyph).
    unsigned char bytes[256], got[256];
    for (int c = 0; c < 256; c++)
        bytes[c] = static_cast<unsigned char>(c);
    ASSERT_EQ(0, con_set_trans_old(bytes));
    memset(got, 0xAA, sizeof(got));
    ASSERT_EQ(0, con_get_trans_old(got));
    EXPECT_EQ(0, memcmp(bytes, got, 256));

    // Unicode user table: values that are no glyph read back as 0 through
    // the old ioctl, the new one gives the values themselves.
    unsigned short uni[256], uni_got[256];
    for (int c = 0; c < 256; c++)
        uni[c] = 0;
    uni[0x80] = 'A';
    uni[0x81] = 0x2603; // no glyph on the default map
    uni[0x82] = 0xF1A0; // a direct position above 255
    ASSERT_EQ(0, con_set_trans_new(uni));
    ASSERT_EQ(0, con_get_trans_new(uni_got));
    EXPECT_EQ(0, memcmp(uni, uni_got, sizeof(uni)));
    ASSERT_EQ(0, con_get_trans_old(got));
    EXPECT_EQ(0x41, got[0x80]);
    EXPECT_EQ(0, got[0x81]);
    EXPECT_EQ(0, got[0x82]);

    // The inverse user table of the maps in use follows at once.
    set_translate(USER_MAP, &vcs[0]);
    EXPECT_EQ(0x80, inverse_translate(&vcs[0], 0x41, 0));
    set_translate(LAT1_MAP, &vcs[0]);

    // Keyboard conversions through the user table.
    EXPECT_EQ(0x41u, conv_8bit_to_uni(0x80));
    EXPECT_EQ(0x80, conv_uni_to_8bit('A'));
    EXPECT_EQ(-1, conv_uni_to_8bit(0x2604));
    unsigned short direct[256];
    for (int c = 0; c < 256; c++)
        direct[c] = static_cast<unsigned short>(0xF000 + c);
    direct[0x90] = 0x20AC;
    ASSERT_EQ(0, con_set_trans_new(direct));
    EXPECT_EQ(0x41u, conv_8bit_to_uni(0x41)) << "a direct entry converts to the byte itself";
    EXPECT_EQ(0x20ACu, conv_8bit_to_uni(0x90));
    EXPECT_EQ(0x41, conv_uni_to_8bit(0x41));
    EXPECT_EQ(0x90, conv_uni_to_8bit(0x20AC));

    // Unreadable or unwritable user buffers: -EFAULT, and nothing changes.
    {
        host_user_hole hole(bytes + 255, 1);
        bytes[0x41] = 0x42;
        EXPECT_EQ(-EFAULT, con_set_trans_old(bytes));
    }
    EXPECT_EQ(0x20AC, translations[USER_MAP][0x90]);
    {
        host_user_hole hole(&direct[200], 2);
        direct[0x90] = 0x1234;
        EXPECT_EQ(-EFAULT, con_set_trans_new(direct));
    }
    EXPECT_EQ(0x20AC, translations[USER_MAP][0x90]);
    {
        host_user_hole hole(got + 10, 1);
        EXPECT_EQ(-EFAULT, con_get_trans_old(got));
    }
    {
        host_user_hole hole(uni_got + 10, 1);
        EXPECT_EQ(-EFAULT, con_get_trans_new(uni_got));
    }
}

TEST_F(ConsoleMaps, StartUpGivesEveryAllocatedConsoleTheDefault)
{
    unipair one[] = {{0x2603, 1}};
    ASSERT_EQ(0, con_set_unimap(&vcs[1], 1, one)); // a console with a map of its own
    vc_cons[3].d = nullptr;                        // and one not allocated
    ASSERT_EQ(0, console_map_init());
    EXPECT_EQ(0x41, conv_uni_to_pc(&vcs[0], 'A'));
    EXPECT_EQ(map(vcs[0]), map(vcs[2]));
    EXPECT_EQ(-4, conv_uni_to_pc(&vcs[1], 'A')) << "a console's own map stays";
    EXPECT_EQ(nullptr, map(vcs[3]));
    vc_cons[3].d = &vcs[3];
}

} // namespace

} // namespace consolemap_testing

// AMD microcode containers on the host: loading into the patch cache, the
// skips, the sizes that do not fit (table, sections), and the early walk
// over concatenated containers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host_support.h"

#include <tovix/slab.h>
#include <tovix/string.h>

#include <tovix/x86/microcode_amd.h>

namespace {

constexpr u32 SIG_10 = 0x100f23;  // family 0x10 model 2 stepping 3
constexpr u32 SIG_10B = 0x100f42;
constexpr u32 SIG_14 = 0x500f10;  // family 0x14

struct Entry {
    u32 sig;
    u16 id;
};

struct Patch {
    u16 id;
    u32 patch_id;
    u32 size = 64 + 32;  // whole patch, header included
    u32 nb = 0, sb = 0;
};

struct Blob {
    std::vector<u8> b;
    void u32_(u32 v) { b.insert(b.end(), reinterpret_cast<u8 *>(&v), reinterpret_cast<u8 *>(&v) + 4); }
    void table(const std::vector<Entry> &es, bool terminate = true)
    {
        u32_(UCODE_MAGIC);
        u32_(UCODE_EQUIV_CPU_TABLE_TYPE);
        u32_(u32((es.size() + terminate) * 16));
        for (const Entry &e : es) {
            equiv_cpu_entry r{};
            r.installed_cpu = e.sig;
            r.equiv_cpu = e.id;
            b.insert(b.end(), reinterpret_cast<u8 *>(&r), reinterpret_cast<u8 *>(&r) + 16);
        }
        if (terminate)
            b.insert(b.end(), 16, 0);
    }
    void patch(const Patch &p)
    {
        u32_(UCODE_UCODE_TYPE);
        u32_(p.size);
        microcode_header_amd h{};
        h.patch_id = p.patch_id;
        h.processor_rev_id = p.id;
        h.nb_dev_id = p.nb;
        h.sb_dev_id = p.sb;
        std::vector<u8> body(p.size, u8(p.patch_id));
        memcpy(body.data(), &h, p.size < 64 ? p.size : 64);
        b.insert(b.end(), body.begin(), body.end());
    }
    void section(u32 type, u32 size)
    {
        u32_(type);
        u32_(size);
    }
};

class AmdMicrocode : public ::testing::Test {
protected:
    void SetUp() override { host_printk_log().clear(); }
    void TearDown() override
    {
        host_fail_allocs_after(-1);
        free_cache();
        free_equiv_cpu_table();
    }
    ucode_state load(const Blob &c, u8 family = 0x10) { return load_microcode_amd(family, c.b.data(), c.b.size()); }
    static u32 cached_id(u32 sig)
    {
        ucode_patch *p = find_patch_sig(sig);
        return p ? p->patch_id : 0;
    }
};

TEST_F(AmdMicrocode, HigherPatchIdKeptWhateverTheOrder)
{
    for (bool newer_first : {false, true}) {
        SCOPED_TRACE(newer_first ? "newer first" : "older first");
        Blob c;
        c.table({{SIG_10, 0x1022}});
        c.patch({0x1022, newer_first ? 0x010000d9u : 0x010000c7u});
        c.patch({0x1022, newer_first ? 0x010000c7u : 0x010000d9u});
        ASSERT_EQ(load(c), UCODE_OK);
        EXPECT_EQ(cached_id(SIG_10), 0x010000d9u);
        ucode_patch *p = find_patch_sig(SIG_10);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(static_cast<u8 *>(p->data)[70], 0xd9) << "the patch body was copied";
        int n = 0;
        ucode_patch *it;
        list_for_each_entry(it, &pcache, plist) n++;
        EXPECT_EQ(n, 1);
    }
    // A later file with an older patch keeps the cached newer one.
    Blob c;
    c.table({{SIG_10, 0x1022}});
    c.patch({0x1022, 0x01000001});
    ASSERT_EQ(load(c), UCODE_OK);
    EXPECT_EQ(cached_id(SIG_10), 0x010000d9u);
}

TEST_F(AmdMicrocode, SectionSkips)
{
    struct Case {
        const char *name;
        Patch p;
        u8 family;
        const char *msg;  // nullptr: skipped silently
        bool cached;
    };
    const Case cases[] = {
        {"family 0x10 patch", {0x1022, 0x10, 96}, 0x10, nullptr, true},
        {"other family", {0x1022, 0x10, 96}, 0x15, nullptr, false},
        {"no family for the ID", {0x7777, 0x10, 96}, 0x10, "No patch family for equiv ID: 0x7777", false},
        {"north-bridge ID", {0x1022, 0x11, 96, 5, 0}, 0x10, "Patch-ID 0x00000011: chipset-specific code unsupported.", false},
        {"south-bridge ID", {0x1022, 0x12, 96, 0, 5}, 0x10, "chipset-specific code unsupported.", false},
        {"above the family maximum", {0x1022, 0x13, 2049}, 0x10, "Patch-ID 0x00000013: size mismatch.", false},
        {"family 0x14 at its maximum", {0x5010, 0x14, 1824}, 0x14, nullptr, true},
        {"family 0x14 one above", {0x5010, 0x15, 1825}, 0x14, "patch size mismatch", false},
        {"shorter than a patch header", {0x1022, 0x16, 20}, 0x10, "size mismatch.", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        host_printk_log().clear();
        free_cache();
        Blob b;
        b.table({{SIG_10, 0x1022}, {SIG_14, 0x5010}});
        b.patch(c.p);
        EXPECT_EQ(load(b, c.family), UCODE_OK);
        u32 sig = c.p.id == 0x5010 ? SIG_14 : SIG_10;
        EXPECT_EQ(find_patch_sig(sig) != nullptr, c.cached);
        if (c.msg) {
            EXPECT_TRUE(host_printk_logged(c.msg)) << host_printk_text();
        } else {
            EXPECT_EQ(host_printk_text(), "");
        }
    }
}

TEST_F(AmdMicrocode, ZeroSizeSectionIsSkippedWithOneMessage)
{
    Blob b;
    b.table({{SIG_10, 0x1022}});
    b.section(UCODE_UCODE_TYPE, 0);
    b.patch({0x1022, 0x42});
    EXPECT_EQ(load(b), UCODE_OK);
    EXPECT_EQ(cached_id(SIG_10), 0x42u);
    EXPECT_TRUE(host_printk_logged("size mismatch."));
    EXPECT_FALSE(host_printk_logged("microcode: patch size mismatch"));
}

TEST_F(AmdMicrocode, NoEntryForTheProcessor)
{
    Blob b;
    b.table({{SIG_10B, 0x1042}});
    b.patch({0x1042, 0x99});
    EXPECT_EQ(load(b), UCODE_OK);
    EXPECT_EQ(find_patch_sig(SIG_10), nullptr);
    EXPECT_EQ(cached_id(SIG_10B), 0x99u);
}

TEST_F(AmdMicrocode, BadContainersFailAndEmptyTheCache)
{
    struct Case {
        const char *name;
        Blob b;
        std::vector<const char *> msgs;
    };
    auto with = [](auto f) {
        Blob b;
        f(b);
        return b;
    };
    std::vector<Case> cases = {
        {"first section not a table", with([](Blob &b) {
             b.u32_(UCODE_MAGIC);
             b.u32_(1);
             b.u32_(16);
             b.b.insert(b.b.end(), 16, 0);
         }),
         {"empty section/invalid type field", "failed to create equivalent cpu table"}},
        {"empty table", with([](Blob &b) {
             b.u32_(UCODE_MAGIC);
             b.u32_(0);
             b.u32_(0);
         }),
         {"empty section/invalid type field", "failed to create equivalent cpu table"}},
        // The table's size runs past the file.
        {"table past the end", with([](Blob &b) {
             b.u32_(UCODE_MAGIC);
             b.u32_(0);
             b.u32_(0x1000);
             b.b.insert(b.b.end(), 32, 0);
         }),
         {"failed to create equivalent cpu table"}},
        {"table size wrapping", with([](Blob &b) {
             b.u32_(UCODE_MAGIC);
             b.u32_(0);
             b.u32_(0xfffffff8);
             b.b.insert(b.b.end(), 32, 0);
         }),
         {"failed to create equivalent cpu table"}},
        {"table not whole records", with([](Blob &b) {
             b.u32_(UCODE_MAGIC);
             b.u32_(0);
             b.u32_(20);
             b.b.insert(b.b.end(), 20, 0);
             b.patch({0x1022, 1});
         }),
         {"failed to create equivalent cpu table"}},
        {"no patch section after the table", with([](Blob &b) {
             b.table({{SIG_10, 0x1022}});
             b.section(2, 4);
             b.u32_(0);
         }),
         {"invalid type field in container file section header"}},
        {"nothing after the table", with([](Blob &b) { b.table({{SIG_10, 0x1022}}); }),
         {"invalid type field in container file section header"}},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A patch cached from an earlier good file goes with the failure.
        Blob good;
        good.table({{SIG_10, 0x1022}});
        good.patch({0x1022, 0x5});
        ASSERT_EQ(load(good), UCODE_OK);
        host_printk_log().clear();
        EXPECT_EQ(load(c.b), UCODE_ERROR);
        for (const char *m : c.msgs)
            EXPECT_TRUE(host_printk_logged(m)) << m << "\n" << host_printk_text();
        EXPECT_EQ(equiv_cpu_table, nullptr);
        EXPECT_TRUE(list_empty(&pcache));
    }
}

TEST_F(AmdMicrocode, AllocationFailureFails)
{
    Blob b;
    b.table({{SIG_10, 0x1022}});
    b.patch({0x1022, 0x5});
    for (int n : {0, 1, 2}) {
        SCOPED_TRACE(n);
        host_printk_log().clear();
        host_fail_allocs_after(n);  // the table, the record, its data
        EXPECT_EQ(load(b), UCODE_ERROR);
        host_fail_allocs_after(-1);
        EXPECT_TRUE(list_empty(&pcache));
        EXPECT_EQ(equiv_cpu_table, nullptr);
    }
}

TEST_F(AmdMicrocode, LookupStopsAtTheTableEnd)
{
    // A table without a zero record, followed at once by bytes that read
    // like a record for SIG_10: they belong to the patch section, not to
    // the table.
    Blob b;
    b.table({{SIG_10B, 0x1042}}, false);
    b.section(UCODE_UCODE_TYPE, 96);
    equiv_cpu_entry fake{};
    fake.installed_cpu = SIG_10;
    fake.equiv_cpu = 0x1042;
    microcode_header_amd h{};
    h.patch_id = 0x77;
    h.processor_rev_id = 0x1042;
    std::vector<u8> body(96, 0);
    memcpy(body.data(), &h, 64);
    b.b.insert(b.b.end(), body.begin(), body.end());
    ASSERT_EQ(load(b), UCODE_OK);
    EXPECT_EQ(equiv_cpu_table_entries, 1u);
    EXPECT_EQ(find_patch_sig(SIG_10), nullptr);
    EXPECT_EQ(cached_id(SIG_10B), 0x77u);

    // The same holds for the lookup over a table in place.
    std::vector<u8> mem(48, 0);
    equiv_cpu_entry one{};
    one.installed_cpu = SIG_10B;
    one.equiv_cpu = 0x1042;
    memcpy(mem.data(), &one, 16);
    memcpy(mem.data() + 16, &fake, 16);
    auto *t = reinterpret_cast<const equiv_cpu_entry *>(mem.data());
    EXPECT_EQ(find_equiv_id(t, 1, SIG_10), 0);
    EXPECT_EQ(find_equiv_id(t, 2, SIG_10), 0x1042);
    EXPECT_EQ(find_equiv_id(t, 3, 0x12345), 0);
}

TEST_F(AmdMicrocode, SectionThatDoesNotFitEndsTheWalk)
{
    struct Case {
        const char *name;
        u32 size;
        size_t extra;  // bytes actually present after its header
    };
    const Case cases[] = {
        {"past the end", 500, 100},
        {"size + 8 wrapping to 0", 0xfffffff8, 16},
        {"huge size", 0xffffffff, 0},
        {"header cut short", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        free_cache();
        Blob b;
        b.table({{SIG_10, 0x1022}, {SIG_10B, 0x1042}});
        b.patch({0x1022, 0x5});
        if (std::string(c.name) == "header cut short") {
            b.u32_(UCODE_UCODE_TYPE);  // four bytes of a section header
        } else {
            b.section(UCODE_UCODE_TYPE, c.size);
            b.b.insert(b.b.end(), c.extra, 0x42);
        }
        EXPECT_EQ(load(b), UCODE_OK);
        EXPECT_EQ(cached_id(SIG_10), 0x5u) << "what came before stays";
        EXPECT_EQ(find_patch_sig(SIG_10B), nullptr);
    }
}

TEST_F(AmdMicrocode, EarlyContainerWalk)
{
    Blob first;
    first.table({{SIG_10B, 0x1042}});
    first.patch({0x1042, 0x20});
    first.patch({0x1042, 0x21});
    Blob second;
    second.table({{SIG_14, 0x5010}, {SIG_10, 0x1022}});
    second.patch({0x1022, 0x30});
    second.patch({0x5010, 0x31});
    second.patch({0x1022, 0x32});

    Blob both;
    both.b = first.b;
    both.b.insert(both.b.end(), second.b.begin(), second.b.end());

    amd_container c{};
    ASSERT_TRUE(find_amd_container(both.b.data(), both.b.size(), SIG_10, &c));
    EXPECT_EQ(c.data, both.b.data() + first.b.size());
    EXPECT_EQ(c.size, second.b.size());
    EXPECT_EQ(c.eq_id, 0x1022);

    ASSERT_TRUE(find_amd_container(both.b.data(), both.b.size(), SIG_10B, &c));
    EXPECT_EQ(c.data, both.b.data());
    EXPECT_EQ(c.size, first.b.size()) << "limited to its own container";

    EXPECT_FALSE(find_amd_container(both.b.data(), both.b.size(), 0x600f12, &c));

    // The container's patches in order, for its ID and above the level.
    auto walk = [&](u32 level) {
        std::vector<u32> ids;
        size_t off = 0;
        while (const microcode_amd *mc = next_amd_patch(&c, &off, level))
            ids.push_back(mc->hdr.patch_id);
        EXPECT_EQ(off, c.size);
        return ids;
    };
    ASSERT_TRUE(find_amd_container(both.b.data(), both.b.size(), SIG_10, &c));
    EXPECT_EQ(walk(0), (std::vector<u32>{0x30, 0x32}));
    EXPECT_EQ(walk(0x30), (std::vector<u32>{0x32}));
    EXPECT_EQ(walk(0x32), (std::vector<u32>{}));
}

TEST_F(AmdMicrocode, EarlyWalkOverBadContainers)
{
    struct Case {
        const char *name;
        Blob b;
        bool found;
        size_t size;  // of the container when found
    };
    auto with = [](auto f) {
        Blob b;
        f(b);
        return b;
    };
    Blob ok;
    ok.table({{SIG_10, 0x1022}});
    ok.patch({0x1022, 1});
    std::vector<Case> cases = {
        {"not a container", with([](Blob &b) { b.u32_(0x12345678); b.u32_(0); b.u32_(16); }), false, 0},
        {"table past the end", with([](Blob &b) {
             b.u32_(UCODE_MAGIC);
             b.u32_(0);
             b.u32_(0x100);
             b.b.insert(b.b.end(), 16, 0);
         }),
         false, 0},
        {"table not whole records", with([](Blob &b) {
             b.u32_(UCODE_MAGIC);
             b.u32_(0);
             b.u32_(24);
             b.b.insert(b.b.end(), 24, 0);
         }),
         false, 0},
        // The processor's container comes after one whose section claims
        // more than there is: the walk ends there.
        {"skipped section past the end", with([&](Blob &b) {
             b.table({{SIG_10B, 0x1042}});
             b.section(UCODE_UCODE_TYPE, 0xfffffff8);
             b.b.insert(b.b.end(), ok.b.begin(), ok.b.end());
         }),
         false, 0},
        {"second container's table past the end", with([&](Blob &b) {
             b.table({{SIG_10B, 0x1042}});
             b.patch({0x1042, 1});
             b.u32_(UCODE_MAGIC);
             b.u32_(0);
             b.u32_(0x1000);
             b.b.insert(b.b.end(), 16, 0);
         }),
         false, 0},
        // Its size ends at a section over 4096 bytes or one that does not fit.
        {"size stops at a large section", with([&](Blob &b) {
             b.b = ok.b;
             b.patch({0x1022, 2, 4097});
         }),
         true, ok.b.size()},
        {"size stops at a section past the end", with([&](Blob &b) {
             b.b = ok.b;
             b.section(UCODE_UCODE_TYPE, 200);
         }),
         true, ok.b.size()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        amd_container out{};
        EXPECT_EQ(find_amd_container(c.b.b.data(), c.b.b.size(), SIG_10, &out), c.found);
        if (c.found) {
            EXPECT_EQ(out.size, c.size);
        }
    }
}

TEST(AmdMicrocodeSizes, FamilyMaximum)
{
    const std::pair<unsigned, unsigned> rows[] = {{0x10, 2048}, {0x14, 1824}, {0x15, 4096}, {0x16, 3458}, {0x17, 2048}};
    for (auto [fam, max] : rows)
        EXPECT_EQ(amd_patch_max_size(fam), max) << fam;
    EXPECT_EQ(amd_family(SIG_10), 0x10u);
    EXPECT_EQ(amd_family(0x00600f12), 0x15u);
}

} // namespace

// Memory-mapped configuration regions: the sorted list, the repair of
// ranges read from host-bridge registers, and the reservation check that
// halves a region until firmware is seen to reserve it (never below 16 MiB).
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "host_support.h"

#include <tovix/x86/pci_mmcfg.h>

namespace {

constexpr u64 MiB = 1ull << 20;

struct regions {
    struct list_head head;
    std::vector<pci_mmcfg_region *> owned;

    regions() { INIT_LIST_HEAD(&head); }
    ~regions()
    {
        for (auto *r : owned)
            delete r;
    }
    pci_mmcfg_region *add(u16 seg, u8 start, u8 end, u64 addr)
    {
        auto *r = new pci_mmcfg_region{};
        r->segment = seg;
        r->start_bus = start;
        r->end_bus = end;
        r->address = addr;
        pci_mmcfg_region_describe(r);
        owned.push_back(r);
        pci_mmcfg_list_insert(&head, r);
        return r;
    }
    // (segment, start bus, end bus) in list order.
    std::vector<std::tuple<int, int, int>> order() const
    {
        std::vector<std::tuple<int, int, int>> out;
        for (struct list_head *p = head.next; p != &head; p = p->next) {
            auto *r = list_entry(p, struct pci_mmcfg_region, list);
            out.emplace_back(r->segment, r->start_bus, r->end_bus);
        }
        return out;
    }
};

TEST(PciMmcfgList, InsertKeepsSegmentThenStartBusOrder)
{
    regions l;
    l.add(1, 0x00, 0xff, 0xe0000000);
    l.add(0, 0x80, 0xff, 0xb8000000);
    l.add(0, 0x00, 0x7f, 0xb0000000);
    l.add(2, 0x10, 0x1f, 0xd0000000);
    l.add(1, 0x00, 0x0f, 0xf0000000); // equal start: goes before the older one
    using t = std::tuple<int, int, int>;
    EXPECT_EQ(l.order(), (std::vector<t>{t{0, 0x00, 0x7f}, t{0, 0x80, 0xff}, t{1, 0x00, 0x0f}, t{1, 0x00, 0xff},
                                         t{2, 0x10, 0x1f}}));
}

TEST(PciMmcfgList, RepairFixesBackwardsAndOverlappingRanges)
{
    struct {
        const char *what;
        std::vector<std::tuple<int, int, int>> in;  // segment, start, end as read
        std::vector<std::tuple<int, int, int>> out; // after the repair
    } cases[] = {
        {"an end below the start means all buses", {{0, 0x40, 0x10}}, {{0, 0x40, 0xff}}},
        {"an end reaching the next start stops before it",
         {{0, 0x00, 0x80}, {0, 0x80, 0xff}},
         {{0, 0x00, 0x7f}, {0, 0x80, 0xff}}},
        {"a backwards range repaired to 255 then trimmed by its neighbour",
         {{0, 0x00, 0x00}, {0, 0x10, 0x05}, {0, 0x40, 0x7f}},
         {{0, 0x00, 0x00}, {0, 0x10, 0x3f}, {0, 0x40, 0x7f}}},
        {"disjoint ranges stay as they are", {{0, 0x00, 0x3f}, {0, 0x40, 0x7f}}, {{0, 0x00, 0x3f}, {0, 0x40, 0x7f}}},
        {"the last region is only checked for a backwards range", {{0, 0x20, 0x1f}}, {{0, 0x20, 0xff}}},
    };
    for (const auto &c : cases) {
        regions l;
        for (const auto &[seg, start, end] : c.in)
            l.add((u16)seg, (u8)start, (u8)end, 0xb0000000);
        pci_mmcfg_repair(&l.head);
        EXPECT_EQ(l.order(), c.out) << c.what;
    }
}

// A firmware map given as reserved [start, end) ranges.
struct fake_map {
    std::vector<std::pair<u64, u64>> reserved;
    int asked = 0;
};

bool fake_covered(u64 start, u64 end, void *data)
{
    auto *m = static_cast<fake_map *>(data);
    m->asked++;
    for (const auto &[s, e] : m->reserved) {
        if (s <= start && end <= e)
            return true;
    }
    return false;
}

TEST(PciMmcfgReserve, HalvesUntilReservedButNotBelowSixteenMiB)
{
    const u64 base = 0xb0000000;
    struct {
        const char *what;
        u64 size;
        std::vector<std::pair<u64, u64>> reserved;
        u64 want;
    } cases[] = {
        {"fully reserved keeps its size", 256 * MiB, {{base, base + 256 * MiB}}, 256 * MiB},
        {"64 MiB reserved shrinks 256 MiB to 64", 256 * MiB, {{base, base + 64 * MiB}}, 64 * MiB},
        {"exactly 16 MiB reserved is still enough", 256 * MiB, {{base, base + 16 * MiB}}, 16 * MiB},
        {"less than 16 MiB reserved fails", 256 * MiB, {{base, base + 8 * MiB}}, 0},
        {"nothing reserved fails", 256 * MiB, {}, 0},
        {"reserved from a later start does not count", 256 * MiB, {{base + MiB, base + 256 * MiB}}, 0},
        {"a small region reserved whole is accepted", 2 * MiB, {{base, base + 2 * MiB}}, 2 * MiB},
        {"a small region not reserved fails at once", 2 * MiB, {{base, base + MiB}}, 0},
    };
    for (const auto &c : cases) {
        fake_map m{c.reserved};
        EXPECT_EQ(pci_mmcfg_reserved_size(base, c.size, fake_covered, &m), c.want) << c.what;
    }
}

TEST(PciMmcfgReserve, ShrinkRewritesBusesResourceAndName)
{
    regions l;
    pci_mmcfg_region *r = l.add(0, 0x00, 0xff, 0xb0000000);
    EXPECT_EQ(r->res.start, 0xb0000000u);
    EXPECT_EQ(r->res.end, 0xbfffffffu);
    EXPECT_EQ(std::string(r->name), "PCI MMCONFIG 0000 [bus 00-ff]");
    EXPECT_EQ(r->res.flags, IORESOURCE_MEM | IORESOURCE_BUSY);
    pci_mmcfg_region_shrink(r, 64 * MiB);
    EXPECT_EQ(r->end_bus, 0x3f);
    EXPECT_EQ(r->res.start, 0xb0000000u);
    EXPECT_EQ(r->res.end, 0xb3ffffffu);
    EXPECT_EQ(std::string(r->name), "PCI MMCONFIG 0000 [bus 00-3f]");
    EXPECT_EQ(std::string(r->res.name), std::string(r->name));

    // A region that starts above bus 0: its resource starts at its first bus.
    pci_mmcfg_region *s = l.add(3, 0x20, 0x2f, 0xc0000000);
    EXPECT_EQ(s->res.start, 0xc0000000u + 0x20 * MiB);
    EXPECT_EQ(s->res.end, 0xc0000000u + 0x30 * MiB - 1);
    EXPECT_EQ(std::string(s->name), "PCI MMCONFIG 0003 [bus 20-2f]");
    pci_mmcfg_region_shrink(s, 4 * MiB);
    EXPECT_EQ(s->end_bus, 0x23);
    EXPECT_EQ(s->res.end, 0xc0000000u + 0x24 * MiB - 1);
}

} // namespace

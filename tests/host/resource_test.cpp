// Resource trees: claims and their conflicts, enclosing inserts, moving and
// allocating nodes, busy regions, the System RAM walk, the mapping checks
// and the boot options; the tree's shape is checked after changes.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host_support.h"

#include <tovix/errno.h>
#include <tovix/ioport.h>
#include <tovix/slab.h>

namespace resource_testing {

namespace {

resource make(resource_size_t start, resource_size_t end, const char *name,
              unsigned long flags = IORESOURCE_IO)
{
    resource r{};
    r.start = start;
    r.end = end;
    r.name = name;
    r.flags = flags;
    return r;
}

// Children sorted, disjoint, inside their parent and pointing back at it.
::testing::AssertionResult sound(const resource *parent)
{
    const resource *prev = nullptr;
    for (const resource *c = parent->child; c; c = c->sibling) {
        if (c->parent != parent)
            return ::testing::AssertionFailure() << c->name << ": wrong parent";
        if (c->end < c->start || c->start < parent->start || c->end > parent->end)
            return ::testing::AssertionFailure() << c->name << ": outside " << parent->name;
        if (prev && prev->end >= c->start)
            return ::testing::AssertionFailure() << prev->name << " and " << c->name << " overlap or are unsorted";
        auto sub = sound(c);
        if (!sub)
            return sub;
        prev = c;
    }
    return ::testing::AssertionSuccess();
}

std::vector<std::string> children(const resource *parent)
{
    std::vector<std::string> names;
    for (const resource *c = parent->child; c; c = c->sibling)
        names.push_back(c->name ? c->name : "(null)");
    return names;
}

using names = std::vector<std::string>;

// The global roots must be bare again after every test.
class Resource : public ::testing::Test {
protected:
    void SetUp() override { host_printk_log().clear(); }
    void TearDown() override
    {
        host_fail_allocs_after(-1);
        EXPECT_EQ(nullptr, ioport_resource.child) << "a test left I/O ports claimed";
        EXPECT_EQ(nullptr, iomem_resource.child) << "a test left memory claimed";
        strict_iomem_checks = 1;
    }
    std::string log() const { return host_printk_log(); }
};

TEST_F(Resource, RootsAsDeclared)
{
    EXPECT_STREQ("PCI IO", ioport_resource.name);
    EXPECT_EQ(0u, ioport_resource.start);
    EXPECT_EQ(0xffffu, ioport_resource.end);
    EXPECT_EQ(IORESOURCE_IO, ioport_resource.flags);
    EXPECT_STREQ("PCI mem", iomem_resource.name);
    EXPECT_EQ(0u, iomem_resource.start);
    EXPECT_EQ(~0ull, iomem_resource.end);
    EXPECT_EQ(IORESOURCE_MEM, iomem_resource.flags);
    EXPECT_EQ(1, strict_iomem_checks);
}

TEST_F(Resource, ClaimConflicts)
{
    resource root = make(0, 0xffff, "root");
    resource serial = make(0x3f8, 0x3ff, "serial");
    resource kbd = make(0x60, 0x64, "keyboard");
    ASSERT_EQ(nullptr, request_resource_conflict(&root, &serial));
    ASSERT_EQ(0, request_resource(&root, &kbd));
    EXPECT_EQ((names{"keyboard", "serial"}), children(&root));

    struct {
        resource_size_t start, end;
        const resource *conflict;
    } const cases[] = {
        {0x3f8, 0x3ff, &serial}, // the same range again
        {0x3f0, 0x3f8, &serial}, // last port overlaps
        {0x3ff, 0x400, &serial}, // first port overlaps
        {0x300, 0x500, &serial}, // encloses
        {0x3fa, 0x3fb, &serial}, // inside
        {0x10, 0x400, &kbd},     // the first overlap in address order
        {0x3f0, 0x3f7, nullptr}, // just before
        {0x400, 0x407, nullptr}, // just after
        {0x0, 0x5f, nullptr},
        {0xfff0, 0x10000, &root}, // leaves the root
        {0x500, 0x4ff, &root},    // end before start
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.start << "-" << c.end);
        resource r = make(c.start, c.end, "probe");
        EXPECT_EQ(c.conflict, request_resource_conflict(&root, &r));
        EXPECT_TRUE(sound(&root));
        if (!c.conflict) {
            EXPECT_EQ(&root, r.parent);
            EXPECT_EQ(0, release_resource(&r));
            EXPECT_EQ(nullptr, r.parent);
        }
        EXPECT_EQ((names{"keyboard", "serial"}), children(&root));
    }
    resource loose = make(0x10, 0x20, "loose");
    EXPECT_EQ(-EINVAL, release_resource(&loose));
    EXPECT_EQ(-EBUSY, request_resource(&root, &(loose = make(0x61, 0x61, "x"))));
}

TEST_F(Resource, ReleaseKeepsChildrenAttachedToTheNode)
{
    resource root = make(0, 0xffff, "root");
    resource bridge = make(0x1000, 0x1fff, "bridge");
    resource dev = make(0x1100, 0x11ff, "dev");
    ASSERT_EQ(0, request_resource(&root, &bridge));
    ASSERT_EQ(0, request_resource(&bridge, &dev));
    EXPECT_EQ(0, release_resource(&bridge));
    EXPECT_EQ(nullptr, root.child);
    EXPECT_EQ(&dev, bridge.child);
    EXPECT_EQ(&bridge, dev.parent);
}

TEST_F(Resource, ReleaseChildResourcesDetachesTheWholeSubtree)
{
    resource root = make(0, 0xffff, "root");
    resource a = make(0x1000, 0x1fff, "a");
    resource a1 = make(0x1100, 0x11ff, "a1");
    resource a2 = make(0x1800, 0x180f, "a2", IORESOURCE_IO | IORESOURCE_BUSY);
    resource b = make(0x3000, 0x3003, "b");
    ASSERT_EQ(0, request_resource(&root, &a));
    ASSERT_EQ(0, request_resource(&a, &a1));
    ASSERT_EQ(0, request_resource(&a, &a2));
    ASSERT_EQ(0, request_resource(&root, &b));
    release_child_resources(&root);
    EXPECT_EQ(nullptr, root.child);
    for (resource *r : {&a, &a1, &a2, &b}) {
        EXPECT_EQ(nullptr, r->parent) << r->name;
        EXPECT_EQ(nullptr, r->sibling) << r->name;
        EXPECT_EQ(nullptr, r->child) << r->name;
        EXPECT_EQ(0u, r->start) << r->name;
    }
    EXPECT_EQ(0xfffu, a.end);
    EXPECT_EQ(0xffu, a1.end);
    EXPECT_EQ(0xfu, a2.end);
    EXPECT_EQ(IORESOURCE_IO | IORESOURCE_BUSY, a2.flags);
    EXPECT_EQ(3u, b.end);
}

class ResourceInsert : public Resource {
protected:
    void SetUp() override
    {
        Resource::SetUp();
        ASSERT_EQ(0, request_resource(&root, &low));
        ASSERT_EQ(0, request_resource(&root, &mid));
        ASSERT_EQ(0, request_resource(&root, &high));
        ASSERT_EQ(0, request_resource(&root, &far));
    }
    resource root = make(0, 0xffff, "root");
    resource low = make(0x1000, 0x10ff, "low");
    resource mid = make(0x1800, 0x18ff, "mid");
    resource high = make(0x1c00, 0x1cff, "high");
    resource far = make(0x8000, 0x80ff, "far");
};

TEST_F(ResourceInsert, EnclosedNodesBecomeChildren)
{
    resource bridge = make(0x1000, 0x1fff, "bridge");
    EXPECT_EQ(0, insert_resource(&root, &bridge));
    EXPECT_TRUE(sound(&root));
    EXPECT_EQ((names{"bridge", "far"}), children(&root));
    EXPECT_EQ((names{"low", "mid", "high"}), children(&bridge));
    EXPECT_EQ(&bridge, low.parent);
    EXPECT_EQ(&bridge, high.parent);
    EXPECT_EQ(nullptr, high.sibling);
    EXPECT_EQ(&far, bridge.sibling);

    // A node inside an existing one goes down to where it fits.
    resource sub = make(0x1800, 0x1bff, "sub");
    EXPECT_EQ(0, insert_resource(&root, &sub));
    EXPECT_EQ((names{"low", "sub", "high"}), children(&bridge));
    EXPECT_EQ((names{"mid"}), children(&sub));
    EXPECT_TRUE(sound(&root));

    // A node with exactly the range of another one encloses it.
    resource twin = make(0x1000, 0x10ff, "twin");
    EXPECT_EQ(0, insert_resource(&root, &twin));
    EXPECT_EQ((names{"twin", "sub", "high"}), children(&bridge));
    EXPECT_EQ((names{"low"}), children(&twin));
    EXPECT_TRUE(sound(&root));
}

TEST_F(ResourceInsert, PartialOverlapsFail)
{
    struct {
        resource_size_t start, end;
        const resource *conflict;
    } const cases[] = {
        {0x1080, 0x1fff, &low},  // cuts low in two
        {0x1000, 0x1c7f, &high}, // cuts the last node of the run
        {0x18f0, 0x1cff, &mid},  // starts inside mid
        {0x0, 0x1ffff, &root},   // outside the root
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.start << "-" << c.end);
        resource r = make(c.start, c.end, "probe");
        EXPECT_EQ(c.conflict, insert_resource_conflict(&root, &r));
        EXPECT_EQ(nullptr, r.parent);
        EXPECT_EQ((names{"low", "mid", "high", "far"}), children(&root));
        EXPECT_TRUE(sound(&root));
    }
}

TEST_F(ResourceInsert, InsertingANodeTwiceWarns)
{
    resource bridge = make(0x1000, 0x1fff, "bridge");
    ASSERT_EQ(0, insert_resource(&root, &bridge));
    EXPECT_EQ(-EBUSY, insert_resource(&root, &bridge));
    EXPECT_NE(std::string::npos, log().find("bridge"));
    EXPECT_TRUE(sound(&root));
}

TEST_F(ResourceInsert, ExpandToFitGrowsOverPartialOverlaps)
{
    resource win = make(0x1080, 0x1bff, "window");
    insert_resource_expand_to_fit(&root, &win);
    EXPECT_EQ(0x1000u, win.start);
    EXPECT_EQ(0x1bffu, win.end);
    EXPECT_EQ(&root, win.parent);
    EXPECT_EQ((names{"low", "mid"}), children(&win));
    EXPECT_NE(std::string::npos, log().find("Expanded resource window due to conflict with low\n"));
    EXPECT_TRUE(sound(&root));

    // Already in a tree: nothing happens.
    insert_resource_expand_to_fit(&root, &win);
    EXPECT_EQ(0x1000u, win.start);

    // Reaching outside the root stops at the root.
    resource huge = make(0xff00, 0x1ffff, "huge");
    insert_resource_expand_to_fit(&root, &huge);
    EXPECT_EQ(nullptr, huge.parent);
}

TEST_F(ResourceInsert, AdjustMovesOnlyWhereNothingIsInTheWay)
{
    resource child = make(0x1820, 0x182f, "child");
    ASSERT_EQ(0, request_resource(&mid, &child));
    struct {
        resource_size_t start, size;
        int ret;
    } const cases[] = {
        {0x1800, 0x100, 0},       // unchanged
        {0x1100, 0xb00, 0},       // fills the gaps on both sides
        {0x10ff, 0x100, -EBUSY},  // touches low
        {0x1810, 0x400, -EBUSY},  // touches high
        {0x1821, 0x100, -EBUSY},  // cuts off the child's start
        {0x1700, 0x12f, -EBUSY},  // cuts off the child's end
        {0x1820, 0x10, 0},        // exactly the child
        {0x1820, 0, -EBUSY},      // empty
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.start << "+" << c.size);
        resource before = mid;
        EXPECT_EQ(c.ret, adjust_resource(&mid, c.start, c.size));
        if (c.ret) {
            EXPECT_EQ(before.start, mid.start);
            EXPECT_EQ(before.end, mid.end);
        } else {
            EXPECT_EQ(c.start, mid.start);
            EXPECT_EQ(c.start + c.size - 1, mid.end);
        }
        EXPECT_TRUE(sound(&root));
    }
    // Outside its parent.
    EXPECT_EQ(-EBUSY, adjust_resource(&child, 0x1000, 0x100));
    // A node without a parent only has to hold its children.
    resource alone = make(0x10, 0x1f, "alone");
    EXPECT_EQ(0, adjust_resource(&alone, 0x1000000, 0x10));
    EXPECT_EQ(0x100000fu, alone.end);
}

TEST_F(Resource, LookupAndAlignment)
{
    resource root = make(0, 0xffff, "root");
    resource a = make(0x100, 0x1ff, "a");
    resource b = make(0x200, 0x2ff, "b");
    resource c = make(0x210, 0x21f, "c");
    ASSERT_EQ(0, request_resource(&root, &a));
    ASSERT_EQ(0, request_resource(&root, &b));
    ASSERT_EQ(0, request_resource(&b, &c));
    EXPECT_EQ(&a, lookup_resource(&root, 0x100));
    EXPECT_EQ(&b, lookup_resource(&root, 0x200));
    EXPECT_EQ(nullptr, lookup_resource(&root, 0x210)); // not a direct child
    EXPECT_EQ(nullptr, lookup_resource(&root, 0x101));

    struct {
        unsigned long flags;
        resource_size_t alignment;
    } const cases[] = {
        {0, 0},
        {IORESOURCE_SIZEALIGN, 0x40},
        {IORESOURCE_STARTALIGN, 0x1000},
        {IORESOURCE_SIZEALIGN | IORESOURCE_STARTALIGN, 0},
    };
    for (const auto &cs : cases) {
        resource r = make(0x1000, 0x103f, "r", IORESOURCE_MEM | cs.flags);
        EXPECT_EQ(cs.alignment, resource_alignment(&r)) << std::hex << cs.flags;
    }
}

// ---- Allocation.

resource_size_t place_at_end(void *, const resource *avail, resource_size_t size, resource_size_t)
{
    return avail->end - size + 1;
}

resource_size_t past_the_window(void *data, const resource *avail, resource_size_t, resource_size_t)
{
    ++*static_cast<int *>(data);
    return avail->end; // a size above 1 no longer fits
}

TEST_F(Resource, AllocateFindsAlignedRoomBetweenChildren)
{
    resource root = make(0x10000, 0x1ffff, "root", IORESOURCE_MEM);
    resource first = make(0x10000, 0x100ff, "first", IORESOURCE_MEM);
    resource second = make(0x10400, 0x104ff, "second", IORESOURCE_MEM);
    ASSERT_EQ(0, request_resource(&root, &first));
    ASSERT_EQ(0, request_resource(&root, &second));

    struct {
        resource_size_t size, min, max, align;
        resource_alignf alignf;
        int ret;
        resource_size_t start;
    } const cases[] = {
        {0x100, 0, ~0ull, 1, nullptr, 0, 0x10100},       // first gap
        {0x100, 0, ~0ull, 0x200, nullptr, 0, 0x10200},   // aligned inside it
        {0x300, 0, ~0ull, 1, nullptr, 0, 0x10100},       // exactly fills it
        {0x301, 0, ~0ull, 1, nullptr, 0, 0x10500},       // too big: after second
        {0x100, 0x10450, ~0ull, 1, nullptr, 0, 0x10500}, // min skips ahead
        {0x100, 0, 0x101ff, 1, nullptr, 0, 0x10100},     // max allows the first gap
        {0x200, 0, 0x101ff, 1, nullptr, -EBUSY, 0},      // max too small
        {0x100, 0, ~0ull, 0x10000, nullptr, -EBUSY, 0},  // no aligned start inside
        {0x100, 0, ~0ull, 1, place_at_end, 0, 0x10300},  // the hook picks the end
        {0xfb00, 0, ~0ull, 1, nullptr, 0, 0x10500},      // up to the root's end
        {0xfb01, 0, ~0ull, 1, nullptr, -EBUSY, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << "size " << c.size << " align " << c.align);
        resource r = make(0, 0, "new", IORESOURCE_MEM);
        EXPECT_EQ(c.ret, allocate_resource(&root, &r, c.size, c.min, c.max, c.align, c.alignf, nullptr));
        if (c.ret == 0) {
            EXPECT_EQ(c.start, r.start);
            EXPECT_EQ(c.start + c.size - 1, r.end);
            EXPECT_EQ(&root, r.parent);
            EXPECT_TRUE(sound(&root));
            EXPECT_EQ(0, release_resource(&r));
        } else {
            EXPECT_EQ(nullptr, r.parent);
        }
    }

    // A hook that places outside the window is refused gap after gap.
    int calls = 0;
    resource r = make(0, 0, "new", IORESOURCE_MEM);
    EXPECT_EQ(-EBUSY, allocate_resource(&root, &r, 2, 0, ~0ull, 1, past_the_window, &calls));
    EXPECT_EQ(2, calls);

    // Allocation is how a node without an address gets one.
    resource unset = make(0, 0, "unset", IORESOURCE_MEM | IORESOURCE_UNSET);
    EXPECT_EQ(0, allocate_resource(&root, &unset, 0x10, 0, ~0ull, 1, nullptr, nullptr));
    EXPECT_EQ(0x10100u, unset.start);
    EXPECT_EQ(0, release_resource(&unset));
}

TEST_F(Resource, AllocateNearTheTopOfTheAddressSpace)
{
    resource root = make(0, ~0ull, "root", IORESOURCE_MEM);
    resource top = make(0xffffffffffff0000ull, ~0ull, "top", IORESOURCE_MEM);
    ASSERT_EQ(0, request_resource(&root, &top));
    resource r = make(0, 0, "new", IORESOURCE_MEM);
    // Rounding the start of the last gap up would wrap: no room there.
    EXPECT_EQ(-EBUSY, allocate_resource(&root, &r, 0x1000, 0xfffffffffff00001ull, ~0ull,
                                        0x8000000000000000ull, nullptr, nullptr));
    EXPECT_EQ(0, allocate_resource(&root, &r, 0x1000, 0xfffffffffff00000ull, ~0ull, 0x1000, nullptr,
                                   nullptr));
    EXPECT_EQ(0xfffffffffff00000ull, r.start);
    EXPECT_EQ(0, release_resource(&r));
}

TEST_F(Resource, ReallocateGrowsShrinksOrMoves)
{
    resource root = make(0x0, 0xffff, "root", IORESOURCE_MEM);
    resource before = make(0x1000, 0x10ff, "before", IORESOURCE_MEM);
    resource node = make(0x2000, 0x20ff, "node", IORESOURCE_MEM);
    resource after = make(0x2400, 0x24ff, "after", IORESOURCE_MEM);
    for (resource *r : {&before, &node, &after})
        ASSERT_EQ(0, request_resource(&root, r));

    // Grows in place: its own range counts as free.
    EXPECT_EQ(0, allocate_resource(&root, &node, 0x200, 0x2000, 0xffff, 1, nullptr, nullptr));
    EXPECT_EQ(0x2000u, node.start);
    EXPECT_EQ(0x21ffu, node.end);
    // Shrinks in place.
    EXPECT_EQ(0, allocate_resource(&root, &node, 0x80, 0x2000, 0xffff, 1, nullptr, nullptr));
    EXPECT_EQ(0x207fu, node.end);
    // Moves when it fits neither way, and stays sorted among its siblings.
    EXPECT_EQ(0, allocate_resource(&root, &node, 0x100, 0x3000, 0xffff, 1, nullptr, nullptr));
    EXPECT_EQ(0x3000u, node.start);
    EXPECT_EQ((names{"before", "after", "node"}), children(&root));
    EXPECT_TRUE(sound(&root));
    // With children it may not move.
    resource kid = make(0x3000, 0x300f, "kid", IORESOURCE_MEM);
    ASSERT_EQ(0, request_resource(&node, &kid));
    EXPECT_EQ(-EBUSY, allocate_resource(&root, &node, 0x100, 0x5000, 0xffff, 1, nullptr, nullptr));
    EXPECT_EQ(0x3000u, node.start);
    // Growing over its children is fine.
    EXPECT_EQ(0, allocate_resource(&root, &node, 0x1000, 0x3000, 0xffff, 1, nullptr, nullptr));
    EXPECT_EQ(0x3fffu, node.end);
    EXPECT_TRUE(sound(&root));
}

// ---- Busy regions.

TEST_F(Resource, RegionsClaimReleaseAndDescend)
{
    resource root = make(0, 0xffff, "root");
    resource bridge = make(0x1000, 0x1fff, "bridge"); // structure only
    resource held = make(0x2000, 0x20ff, "held", IORESOURCE_IO | IORESOURCE_BUSY);
    ASSERT_EQ(0, request_resource(&root, &bridge));
    ASSERT_EQ(0, request_resource(&root, &held));

    resource *r = __request_region(&root, 0x1100, 0x10, "dev", 0);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(&bridge, r->parent); // went inside the structuring node
    EXPECT_EQ(IORESOURCE_IO | IORESOURCE_BUSY, r->flags);
    EXPECT_STREQ("dev", r->name);
    EXPECT_EQ(0x110fu, r->end);

    struct {
        resource_size_t start, n;
        bool ok;
    } const cases[] = {
        {0x1100, 0x10, false}, // taken
        {0x1108, 0x10, false}, // overlaps it
        {0x2010, 0x4, false},  // inside a busy node
        {0x0ff0, 0x20, false}, // straddles the bridge's start
        {0x1110, 0x10, true},  // next to it
        {0x3000, 0x1, true},
        {0x3000, 0x0, false},  // nothing to claim
        {0xfff0, 0x20, false}, // leaves the root
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.start << "+" << c.n);
        EXPECT_EQ(c.ok ? 0 : -EBUSY, __check_region(&root, c.start, c.n));
        resource *x = __request_region(&root, c.start, c.n, "probe", 0);
        EXPECT_EQ(c.ok, x != nullptr);
        EXPECT_EQ(-EBUSY, __check_region(&root, c.start, c.n)); // held now, or never possible
        if (x)
            __release_region(&root, c.start, c.n);
        EXPECT_TRUE(sound(&root));
    }
    EXPECT_EQ(std::string::npos, log().find("Trying to free"));

    // Only an exact match is released; the node stays otherwise.
    __release_region(&root, 0x1100, 0x8);
    EXPECT_NE(std::string::npos,
              log().find("Trying to free nonexistent resource <0000000000001100-0000000000001107>\n"));
    EXPECT_EQ(r, bridge.child);
    __release_region(&root, 0x1100, 0x10);
    EXPECT_EQ(nullptr, bridge.child);
    EXPECT_EQ((names{"bridge", "held"}), children(&root));
}

TEST_F(Resource, MultiplexedRegionsCannotWaitYet)
{
    resource root = make(0, 0xffff, "root");
    resource *a = __request_region(&root, 0x2e, 2, "superio-a", IORESOURCE_MUXED);
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(IORESOURCE_IO | IORESOURCE_BUSY | IORESOURCE_MUXED, a->flags);
    EXPECT_EQ(nullptr, __request_region(&root, 0x2e, 2, "superio-b", IORESOURCE_MUXED));
    EXPECT_NE(std::string::npos, log().find("not built: waiting for a multiplexed region"));
    __release_region(&root, 0x2e, 2);
    resource *b = __request_region(&root, 0x2e, 2, "superio-b", IORESOURCE_MUXED);
    ASSERT_NE(nullptr, b);
    __release_region(&root, 0x2e, 2);
    EXPECT_EQ(nullptr, root.child);
}

TEST_F(Resource, RegionsOnTheIoPortRoot)
{
    // The serial port claimed twice: the second claim gets nothing.
    resource *com1 = request_region(0x3f8, 8, "serial");
    ASSERT_NE(nullptr, com1);
    EXPECT_EQ(&ioport_resource, com1->parent);
    EXPECT_EQ(nullptr, request_region(0x3f8, 8, "serial"));
    EXPECT_EQ(-EBUSY, check_region(0x3fc, 1));
    EXPECT_EQ(0, check_region(0x2f8, 8));
    release_region(0x3f8, 8);
    EXPECT_EQ(nullptr, ioport_resource.child);

    resource *mmio = request_mem_region_exclusive(0xfed00000ull, 0x400, "hpet");
    ASSERT_NE(nullptr, mmio);
    EXPECT_EQ(IORESOURCE_MEM | IORESOURCE_BUSY | IORESOURCE_EXCLUSIVE, mmio->flags);
    release_mem_region(0xfed00000ull, 0x400);

    host_fail_allocs_after(0);
    EXPECT_EQ(nullptr, request_region(0x3f8, 8, "serial"));
    EXPECT_EQ(-EBUSY, check_region(0x3f8, 8));
    host_fail_allocs_after(-1);
}

// ---- The memory map queries.

class ResourceRam : public Resource {
protected:
    void SetUp() override
    {
        Resource::SetUp();
        for (resource *r : {&low_ram, &rom, &ram, &hpet, &tail_ram})
            ASSERT_EQ(0, request_resource(&iomem_resource, r));
        ASSERT_EQ(0, request_resource(&rom, &rom_busy));
    }
    void TearDown() override
    {
        release_child_resources(&iomem_resource);
        Resource::TearDown();
    }
    static constexpr unsigned long ram_flags = IORESOURCE_MEM | IORESOURCE_BUSY;
    resource low_ram = make(0x0, 0x9fbff, "System RAM", ram_flags);
    resource rom = make(0xc0000, 0xc7fff, "Video ROM", IORESOURCE_MEM);
    resource rom_busy = make(0xc0000, 0xc0fff, "vga", IORESOURCE_MEM | IORESOURCE_BUSY | IORESOURCE_EXCLUSIVE);
    resource ram = make(0x100000, 0x7ffeffff, "System RAM", ram_flags);
    // Named like RAM but with another flag: not RAM for the walk.
    resource hpet = make(0xfed00000, 0xfed003ff, "System RAM", ram_flags | IORESOURCE_PREFETCH);
    resource tail_ram = make(0x100000000ull, 0x10000ffffull, "System RAM", ram_flags);
};

struct walk_log {
    std::vector<std::pair<unsigned long, unsigned long>> runs;
    int stop_after = -1;
};

int record_run(unsigned long pfn, unsigned long n, void *arg)
{
    auto *log = static_cast<walk_log *>(arg);
    log->runs.emplace_back(pfn, n);
    return static_cast<int>(log->runs.size()) == log->stop_after ? 42 : 0;
}

TEST_F(ResourceRam, PageIsRam)
{
    struct {
        unsigned long pfn;
        int ram;
    } const cases[] = {
        {0x0, 1}, {0x50, 1}, {0x9e, 1},
        {0x9f, 0}, // only part of the page is RAM
        {0xa0, 0}, {0xc0, 0}, {0xff, 0}, {0x100, 1}, {0x7ffef, 1}, {0x7fff0, 0},
        {0xfed00, 0}, {0x100000, 1}, {0x10000f, 1}, {0x100010, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.ram, page_is_ram(c.pfn)) << std::hex << "pfn " << c.pfn;
}

TEST_F(ResourceRam, WalkVisitsWholePagesInOrder)
{
    walk_log log;
    EXPECT_EQ(0, walk_system_ram_range(0x90, 0x100000, &log, record_run));
    EXPECT_EQ((std::vector<std::pair<unsigned long, unsigned long>>{
                  {0x90, 0xf}, {0x100, 0x7fef0}, {0x100000, 0x10}}),
              log.runs);

    walk_log stop;
    stop.stop_after = 1;
    EXPECT_EQ(42, walk_system_ram_range(0, 0x200000, &stop, record_run));
    EXPECT_EQ(1u, stop.runs.size());

    // A range whose only RAM holds no whole page, then a real run: the walk
    // goes on past the first.
    walk_log partial;
    EXPECT_EQ(0, walk_system_ram_range(0x9f, 0x62, &partial, record_run));
    EXPECT_EQ((std::vector<std::pair<unsigned long, unsigned long>>{{0x100, 0x1}}), partial.runs);

    walk_log none;
    EXPECT_EQ(-1, walk_system_ram_range(0xa0, 0x60, &none, record_run));
    EXPECT_EQ(-1, walk_system_ram_range(0x50, 0, &none, record_run));
    EXPECT_TRUE(none.runs.empty());
}

TEST_F(ResourceRam, MapSanityCheck)
{
    struct {
        resource_size_t addr;
        unsigned long size;
        int ret;
    } const cases[] = {
        {0xc0000, 0x8000, 0},   // exactly the ROM
        {0xc7000, 0x1000, 0},   // its last page
        {0xc7800, 0x1000, -1},  // runs past the ROM
        {0xbf000, 0x2000, -1},  // starts before it
        {0x90000, 0x20000, 0},  // busy RAM may be mapped in part
        {0xd0000, 0x1000, 0},   // nothing there
        {0xc0000, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.addr << "+" << c.size);
        host_printk_log().clear();
        EXPECT_EQ(c.ret, iomem_map_sanity_check(c.addr, c.size));
        EXPECT_EQ(c.ret != 0, log().find("resource sanity check") != std::string::npos);
    }
    host_printk_log().clear();
    iomem_map_sanity_check(0xbf000, 0x2000);
    EXPECT_NE(std::string::npos,
              log().find("resource sanity check: requesting [mem 0x000bf000-0x000c0fff], which spans "
                         "more than Video ROM "));
}

TEST_F(ResourceRam, ExclusiveMemory)
{
    resource top = make(0xfffffffffffff000ull, ~0ull, "top", ram_flags | IORESOURCE_EXCLUSIVE);
    ASSERT_EQ(0, request_resource(&iomem_resource, &top));
    struct {
        u64 addr;
        int exclusive;
    } const cases[] = {
        {0xc0000, 1}, {0xc0fff, 1}, {0xc1000, 0}, {0xbffff, 0}, {0x1000, 0},
        {0xfffffffffffff000ull, 1}, {0xffffffffffffffffull, 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.exclusive, iomem_is_exclusive(c.addr)) << std::hex << c.addr;

    char relaxed[] = "relaxed";
    EXPECT_EQ(1, strict_iomem(relaxed));
    EXPECT_EQ(0, strict_iomem_checks);
    for (const auto &c : cases)
        EXPECT_EQ(0, iomem_is_exclusive(c.addr));
    char strict[] = "strict";
    strict_iomem(strict);
    EXPECT_EQ(1, iomem_is_exclusive(0xc0000));
}

// ---- Start-up reservations.

TEST_F(Resource, ReserveOptionTakesFourSlotsOverAllUses)
{
    // One test for the option: its slots are spent for the whole program.
    resource blocker = make(0x400, 0x4ff, "blocker");
    ASSERT_EQ(0, request_resource(&ioport_resource, &blocker));

    char first[] = "0x300,32,0x400,16";
    EXPECT_EQ(1, reserve_setup(first));
    resource *r = lookup_resource(&ioport_resource, 0x300);
    ASSERT_NE(nullptr, r);
    EXPECT_STREQ("reserved", r->name);
    EXPECT_EQ(0x31fu, r->end);
    EXPECT_TRUE(r->flags & IORESOURCE_BUSY);
    // The pair that collided with the blocker used no slot.
    char more[] = "0x500,1,0xd0000,0x1000,0x600,2,0x700,4";
    EXPECT_EQ(1, reserve_setup(more));
    EXPECT_NE(nullptr, lookup_resource(&ioport_resource, 0x500));
    EXPECT_NE(nullptr, lookup_resource(&iomem_resource, 0xd0000));
    EXPECT_NE(nullptr, lookup_resource(&ioport_resource, 0x600));
    EXPECT_EQ(nullptr, lookup_resource(&ioport_resource, 0x700)); // fifth: ignored
    EXPECT_EQ((names{"reserved", "blocker", "reserved", "reserved"}), children(&ioport_resource));

    release_child_resources(&ioport_resource);
    release_child_resources(&iomem_resource);
}

TEST_F(Resource, SplitReservationFillsTheGaps)
{
    resource root = make(0, 0xffff, "root");
    resource a = make(0x100, 0x1ff, "a");
    resource b = make(0x400, 0x4ff, "b");
    ASSERT_EQ(0, request_resource(&root, &a));
    ASSERT_EQ(0, request_resource(&root, &b));

    auto free_reserved = [&root] {
        std::vector<resource *> mine;
        for (resource *c = root.child; c; c = c->sibling)
            if (c->name && std::string(c->name) == "bios")
                mine.push_back(c);
        for (resource *c : mine) {
            release_resource(c);
            kfree(c);
        }
    };

    reserve_region_with_split(&root, 0x0, 0x7ff, "bios");
    std::vector<std::pair<resource_size_t, resource_size_t>> got;
    for (resource *c = root.child; c; c = c->sibling)
        got.emplace_back(c->start, c->end);
    EXPECT_EQ((std::vector<std::pair<resource_size_t, resource_size_t>>{
                  {0x0, 0xff}, {0x100, 0x1ff}, {0x200, 0x3ff}, {0x400, 0x4ff}, {0x500, 0x7ff}}),
              got);
    EXPECT_EQ(IORESOURCE_IO | IORESOURCE_BUSY, root.child->flags);
    EXPECT_TRUE(sound(&root));
    free_reserved();

    // Wholly claimed already: nothing added.
    reserve_region_with_split(&root, 0x110, 0x1ff, "bios");
    EXPECT_EQ((names{"a", "b"}), children(&root));

    // Partly outside the root: cut to fit, with the messages.
    host_printk_log().clear();
    reserve_region_with_split(&root, 0xff00, 0x1ffff, "bios");
    EXPECT_NE(std::string::npos, log().find("resource: requested range [0xff00-0x1ffff] not in root "));
    EXPECT_NE(std::string::npos, log().find("resource: fixing request to [0xff00-0xffff]\n"));
    EXPECT_NE(std::string::npos, log().find("<stack trace>", log().find("fixing request"))) << log();
    ASSERT_EQ((names{"a", "b", "bios"}), children(&root));
    free_reserved();

    // Wholly outside: given up.
    host_printk_log().clear();
    reserve_region_with_split(&root, 0x20000, 0x2ffff, "bios");
    EXPECT_NE(std::string::npos, log().find("not in root"));
    EXPECT_EQ(std::string::npos, log().find("fixing"));
    EXPECT_NE(std::string::npos, log().find("<stack trace>", log().find("not in root"))) << log();
    EXPECT_EQ((names{"a", "b"}), children(&root));

    // Out of memory: quietly nothing.
    host_fail_allocs_after(0);
    reserve_region_with_split(&root, 0x0, 0x7ff, "bios");
    host_fail_allocs_after(-1);
    EXPECT_EQ((names{"a", "b"}), children(&root));
}

} // namespace

} // namespace resource_testing

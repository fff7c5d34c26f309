// The kexec image core over a fake page pool: the segment checks, the
// entry list the relocation stub walks, and the destination-page invariant
// (a source page is its own destination or nobody's), shown by running the
// stub's swap over fake physical memory and reading every destination.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <vector>

#include <tovix/errno.h>
#include <tovix/kexec.h>
#include <tovix/mm_types.h>

namespace {

constexpr u64 PG = 4096;
using Frame = std::array<unsigned char, PG>;

// Physical memory: pool pages and everything else (the running kernel's
// pages a destination may land on), created on first touch.
struct FakeMachine {
    std::map<u64, Frame> memory;
    std::vector<struct page> pages;  // the pool's page records
    std::vector<u64> phys;           // their addresses
    std::vector<bool> highmem;
    std::vector<int> state;          // 0 free, 1 allocated
    std::deque<size_t> next;         // the order the pool hands pages out in
    int double_frees = 0;
    int allocations = 0;
    bool fault_copy = false;

    explicit FakeMachine(const std::vector<u64> &addrs, const std::set<u64> &high = {})
        : pages(addrs.size()), phys(addrs), highmem(addrs.size()), state(addrs.size())
    {
        for (size_t i = 0; i < addrs.size(); i++) {
            highmem[i] = high.count(addrs[i]) != 0;
            next.push_back(i);
            memory[addrs[i]].fill(0xee); // stale contents: the load must clear
        }
    }
    size_t index(struct page *p) const { return static_cast<size_t>(p - pages.data()); }
    Frame &frame(u64 addr) { return memory[addr]; }
    size_t in_use() const
    {
        size_t n = 0;
        for (int s : state)
            n += s == 1;
        return n;
    }
};

FakeMachine *machine;

struct page *fake_alloc(gfp_t gfp, unsigned int order)
{
    if (order != 0)
        return nullptr;
    // A request without high memory skips (and keeps) the high pages.
    for (auto it = machine->next.begin(); it != machine->next.end(); ++it) {
        size_t i = *it;
        if (machine->highmem[i] && !(gfp & GFP_ZONE_HIGHMEM))
            continue;
        machine->next.erase(it);
        machine->state[i] = 1;
        machine->allocations++;
        return &machine->pages[i];
    }
    return nullptr;
}
void fake_free(struct page *p, unsigned int)
{
    size_t i = machine->index(p);
    if (machine->state[i] != 1)
        machine->double_frees++;
    machine->state[i] = 0;
}
phys_addr_t fake_to_phys(struct page *p) { return machine->phys[machine->index(p)]; }
struct page *fake_to_page(phys_addr_t a)
{
    for (size_t i = 0; i < machine->phys.size(); i++)
        if (machine->phys[i] == a)
            return &machine->pages[i];
    ADD_FAILURE() << "no page at " << std::hex << a;
    return nullptr;
}
void *fake_address(struct page *p) { return machine->frame(fake_to_phys(p)).data(); }
void fake_kunmap(struct page *, void *) {}
bool fake_is_highmem(struct page *p) { return machine->highmem[machine->index(p)]; }
int fake_copy(void *dst, const void *src, size_t n)
{
    if (machine->fault_copy)
        return -EFAULT;
    memcpy(dst, src, n);
    return 0;
}

const kimage_page_ops kimage_fake_ops = {
    .alloc_pages = fake_alloc,
    .free_pages = fake_free,
    .page_to_phys = fake_to_phys,
    .phys_to_page = fake_to_page,
    .page_address = fake_address,
    .kmap = fake_address,
    .kunmap = fake_kunmap,
    .is_highmem = fake_is_highmem,
    .copy_in = fake_copy,
};

kexec_segment seg(const void *buf, size_t bufsz, u64 mem, size_t memsz)
{
    return kexec_segment{buf, bufsz, reinterpret_cast<const void *>(static_cast<uintptr_t>(mem)), memsz};
}

// The stub's walk, as relocate_kernel_32.S does it with paging off.
void swap_like_the_stub(FakeMachine &m, kimage_entry_t head)
{
    Frame swap;
    u64 dest = 0;
    const kimage_entry_t *ptr = nullptr;
    kimage_entry_t entry = head;
    for (;;) {
        if (!entry || (entry & IND_DONE))
            return;
        u64 addr = entry & ~static_cast<kimage_entry_t>(PG - 1);
        if (entry & IND_DESTINATION) {
            dest = addr;
        } else if (entry & IND_INDIRECTION) {
            ptr = reinterpret_cast<const kimage_entry_t *>(m.frame(addr).data());
            entry = *ptr++;
            continue;
        } else if (entry & IND_SOURCE) {
            swap = m.frame(addr);
            m.frame(addr) = m.frame(dest);
            m.frame(dest) = swap;
            dest += PG;
        }
        entry = *ptr++;
    }
}

struct Walk {
    std::vector<kimage_entry_t> entries;
};
void record(kimage_entry_t *e, void *arg) { static_cast<Walk *>(arg)->entries.push_back(*e); }

std::vector<unsigned char> pattern(size_t n, unsigned seed)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<unsigned char>((i * 7 + seed * 31 + (i >> 12)) & 0xff);
    return v;
}

class KimageTest : public ::testing::Test {
protected:
    void TearDown() override { machine = nullptr; }
};

TEST_F(KimageTest, SegmentChecks)
{
    static const unsigned char data[2 * PG] = {};
    struct Case {
        const char *what;
        std::vector<kexec_segment> segs;
        int expect;
    } cases[] = {
        {"two disjoint segments", {seg(data, PG, 0x100000, PG), seg(data, 10, 0x200000, 2 * PG)}, 0},
        {"touching segments", {seg(data, PG, 0x100000, PG), seg(data, PG, 0x101000, PG)}, 0},
        {"a zero-sized segment", {seg(data, 0, 0x100000, 0)}, 0},
        {"a segment ending at 4 GiB", {seg(data, PG, 0xfffff000, PG)}, 0},
        {"mem not aligned", {seg(data, 16, 0x100010, PG)}, -EADDRNOTAVAIL},
        {"end not aligned", {seg(data, 16, 0x100000, 100)}, -EADDRNOTAVAIL},
        // The wrapped 32-bit end would be 0x1000: aligned, and below
        // every other segment.
        {"end passing 4 GiB", {seg(data, PG, 0xfffff000, 2 * PG)}, -EADDRNOTAVAIL},
        {"end passing 4 GiB beside another", {seg(data, PG, 0x100000, PG), seg(data, 0, 0xffffe000, 0x100003000)},
         -EADDRNOTAVAIL},
        {"overlap", {seg(data, PG, 0x100000, 2 * PG), seg(data, PG, 0x101000, PG)}, -EINVAL},
        {"one inside another", {seg(data, PG, 0x200000, PG), seg(data, PG, 0x100000, 0x200000)}, -EINVAL},
        {"bufsz above memsz", {seg(data, 2 * PG, 0x100000, PG)}, -EINVAL},
        // The alignment test comes first: a misaligned segment that also
        // overlaps gives -EADDRNOTAVAIL.
        {"misaligned and overlapping", {seg(data, PG, 0x100000, 2 * PG), seg(data, 1, 0x100800, PG)}, -EADDRNOTAVAIL},
    };
    for (const Case &c : cases) {
        FakeMachine m({});
        machine = &m;
        kimage image{};
        EXPECT_EQ(kimage_init(&image, 0x10000c, c.segs.size(), c.segs.data(), &kimage_fake_ops), c.expect) << c.what;
        EXPECT_EQ(m.allocations, 0) << c.what;
    }
    kexec_segment seventeen[17];
    for (int i = 0; i < 17; i++)
        seventeen[i] = seg(data, 0, 0x100000 + i * PG, PG);
    kimage image{};
    EXPECT_EQ(kimage_init(&image, 0, 17, seventeen, &kimage_fake_ops), -EINVAL);
    EXPECT_EQ(kimage_init(&image, 0, 16, seventeen, &kimage_fake_ops), 0);
}

// A segment long enough to need three indirection pages: the walk sees an
// indirection, one destination, then every source in order, with each
// further indirection after its page's last usable slot; the list ends in
// done; freeing gives back every page exactly once.
TEST_F(KimageTest, EntryListWalk)
{
    const size_t per_page = PG / sizeof(kimage_entry_t) - 1; // usable slots
    const size_t npages = 2 * per_page + 5;                   // + the destination entry
    std::vector<u64> pool;
    for (size_t i = 0; i < npages + 10; i++)
        pool.push_back(0x4000000 + i * PG); // nobody's destination
    FakeMachine m(pool);
    machine = &m;
    auto data = pattern(npages * PG - 100, 1);
    kexec_segment s = seg(data.data(), data.size(), 0x100000, npages * PG);
    kimage image{};
    ASSERT_EQ(kimage_init(&image, 0x10000c, 1, &s, &kimage_fake_ops), 0);
    ASSERT_EQ(kimage_load_normal_segment(&image, 0), 0);
    kimage_terminate(&image);

    Walk w;
    kimage_walk_entries(&image, record, &w);
    ASSERT_EQ(w.entries.size(), npages + 1 + 3);
    EXPECT_TRUE(w.entries[0] & IND_INDIRECTION);
    EXPECT_EQ(w.entries[1], 0x100000 | IND_DESTINATION);
    size_t sources = 0, indirections = 0, since_ind = 0;
    for (size_t i = 0; i < w.entries.size(); i++) {
        kimage_entry_t e = w.entries[i];
        if (e & IND_INDIRECTION) {
            // Each page before the last is full when it links on.
            if (indirections > 0)
                EXPECT_EQ(since_ind, per_page) << i;
            indirections++;
            since_ind = 0;
            continue;
        }
        since_ind++;
        if (e & IND_SOURCE)
            sources++;
    }
    EXPECT_EQ(sources, npages);
    EXPECT_EQ(indirections, 3u);
    // The slot after the last entry holds done.
    EXPECT_EQ(*image.entry, IND_DONE);

    swap_like_the_stub(m, image.head);
    for (size_t p = 0; p < npages; p++) {
        const Frame &f = m.frame(0x100000 + p * PG);
        for (size_t b = 0; b < PG; b++) {
            size_t off = p * PG + b;
            ASSERT_EQ(f[b], off < data.size() ? data[off] : 0) << "page " << p << " byte " << b;
        }
    }

    kimage_free_pages(&image);
    EXPECT_EQ(m.in_use(), 0u);
    EXPECT_EQ(m.double_frees, 0);
}

// Pools that hand out pages which are destinations of the image: before
// their data is loaded (held on dest_pages, then used for exactly that
// destination), after it (the data moves into its final page, the old
// source page is reused), above 4 GiB (never used), and a high page.  In
// every case each source page is
// its own destination or nobody's, and the stub's swap puts the data in
// place.
TEST_F(KimageTest, DestinationPageInvariant)
{
    const u64 A = 0x100000, B = 0x800000; // two segments of 4 and 3 pages
    struct Case {
        const char *what;
        std::vector<u64> pool;
        std::set<u64> high;
    } cases[] = {
        {"no page is a destination", {0x3000000, 0x3001000, 0x3002000, 0x3003000, 0x3004000, 0x3005000, 0x3006000, 0x3007000, 0x3008000}, {}},
        {"later destinations first",
         {A + 3 * PG, B + 2 * PG, 0x3000000, B, A + PG, 0x3001000, 0x3002000, 0x3003000, 0x3004000, 0x3005000, 0x3006000, 0x3007000},
         {}},
        {"earlier destinations after their data",
         {0x3000000, 0x3001000, 0x3002000, 0x3003000, 0x3004000, A, A + PG, 0x3005000, 0x3006000, B, 0x3007000, 0x3008000, 0x3009000},
         {}},
        {"the destinations in order", {A, A + PG, A + 2 * PG, A + 3 * PG, 0x3000000, B, B + PG, B + 2 * PG}, {}},
        {"pages above 4 GiB", {0x100000000ull, 0x3000000, 0x200000000ull, A + PG, 0x3001000, 0x3002000, 0x3003000, 0x3004000, 0x3005000, 0x3006000, 0x3007000}, {}},
        {"a high source page handed on",
         // The high page at 0x3000000 holds A's first page until A itself
         // comes out of the pool; it then serves B.
         {0x9000000, 0x3000000, 0x3001000, 0x3002000, 0x3003000, A, 0x3004000, 0x3005000, 0x3006000, 0x3007000, 0x3008000, 0x3009000},
         {0x3000000}},
    };
    for (const Case &c : cases) {
        FakeMachine m(c.pool, c.high);
        machine = &m;
        auto da = pattern(4 * PG - 10, 2), db = pattern(2 * PG + 5, 3);
        // The running kernel's contents at the destinations: the swap must
        // replace them.
        for (u64 p = 0; p < 4; p++)
            m.frame(A + p * PG).fill(0x5a);
        kexec_segment segs[] = {seg(da.data(), da.size(), A, 4 * PG), seg(db.data(), db.size(), B, 3 * PG)};
        kimage image{};
        ASSERT_EQ(kimage_init(&image, A, 2, segs, &kimage_fake_ops), 0) << c.what;
        ASSERT_EQ(kimage_load_normal_segment(&image, 0), 0) << c.what;
        ASSERT_EQ(kimage_load_normal_segment(&image, 1), 0) << c.what;
        kimage_terminate(&image);

        // The invariant, entry by entry.
        Walk w;
        kimage_walk_entries(&image, record, &w);
        u64 dest = 0;
        size_t sources = 0;
        for (kimage_entry_t e : w.entries) {
            u64 addr = e & ~static_cast<kimage_entry_t>(PG - 1);
            if (e & IND_DESTINATION)
                dest = addr;
            if (e & IND_INDIRECTION)
                EXPECT_FALSE(kimage_is_destination_range(&image, addr, addr + PG)) << c.what;
            if (!(e & IND_SOURCE))
                continue;
            sources++;
            EXPECT_LT(addr, 0x100000000ull) << c.what;
            EXPECT_TRUE(addr == dest || !kimage_is_destination_range(&image, addr, addr + PG))
                << c.what << ": source " << std::hex << addr << " for " << dest;
            dest += PG;
        }
        EXPECT_EQ(sources, 7u) << c.what;

        swap_like_the_stub(m, image.head);
        for (u64 p = 0; p < 4; p++)
            for (size_t b = 0; b < PG; b++) {
                size_t off = p * PG + b;
                ASSERT_EQ(m.frame(A + p * PG)[b], off < da.size() ? da[off] : 0) << c.what << " A page " << p;
            }
        for (u64 p = 0; p < 3; p++)
            for (size_t b = 0; b < PG; b++) {
                size_t off = p * PG + b;
                ASSERT_EQ(m.frame(B + p * PG)[b], off < db.size() ? db[off] : 0) << c.what << " B page " << p;
            }

        kimage_free_pages(&image);
        EXPECT_EQ(m.in_use(), 0u) << c.what;
        EXPECT_EQ(m.double_frees, 0) << c.what;
    }
}

// Control pages: never a destination, never at or above the kernel's
// addresses; the refused pages go back to the pool.
TEST_F(KimageTest, ControlPages)
{
    FakeMachine m({0x100000, 0xc0000000ull, 0xbffff000ull, 0x5000000});
    machine = &m;
    static const unsigned char data[PG] = {};
    kexec_segment s = seg(data, PG, 0x100000, PG);
    kimage image{};
    ASSERT_EQ(kimage_init(&image, 0x100000, 1, &s, &kimage_fake_ops), 0);
    struct page *cp = kimage_alloc_control_pages(&image, 0);
    ASSERT_NE(cp, nullptr);
    EXPECT_EQ(fake_to_phys(cp), 0x5000000u);
    EXPECT_EQ(m.in_use(), 1u);
    // Nothing acceptable is left.
    EXPECT_EQ(kimage_alloc_control_pages(&image, 0), nullptr);
    kimage_free_pages(&image);
    EXPECT_EQ(m.in_use(), 0u);
    EXPECT_EQ(m.double_frees, 0);
}

// A fault while copying the loader's data: -EFAULT, and every page the
// image took so far goes back.
TEST_F(KimageTest, CopyFaultFreesEverything)
{
    std::vector<u64> pool;
    for (int i = 0; i < 8; i++)
        pool.push_back(0x3000000 + i * PG);
    FakeMachine m(pool);
    machine = &m;
    auto data = pattern(3 * PG, 4);
    kexec_segment s = seg(data.data(), data.size(), 0x100000, 3 * PG);
    kimage image{};
    ASSERT_EQ(kimage_init(&image, 0x100000, 1, &s, &kimage_fake_ops), 0);
    m.fault_copy = true;
    EXPECT_EQ(kimage_load_normal_segment(&image, 0), -EFAULT);
    kimage_free_pages(&image);
    EXPECT_EQ(m.in_use(), 0u);
    EXPECT_EQ(m.double_frees, 0);
}

// An exhausted pool: -ENOMEM, nothing kept.
TEST_F(KimageTest, PoolExhausted)
{
    FakeMachine m({0x3000000, 0x3001000});
    machine = &m;
    auto data = pattern(3 * PG, 5);
    kexec_segment s = seg(data.data(), data.size(), 0x100000, 3 * PG);
    kimage image{};
    ASSERT_EQ(kimage_init(&image, 0x100000, 1, &s, &kimage_fake_ops), 0);
    EXPECT_EQ(kimage_load_normal_segment(&image, 0), -ENOMEM);
    kimage_free_pages(&image);
    EXPECT_EQ(m.in_use(), 0u);
    EXPECT_EQ(m.double_frees, 0);
}

} // namespace

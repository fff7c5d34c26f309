// The cache decoding over register values of the emulated machines: the
// leaf-2 descriptor walk, the AMD emulation of leaf 4 from the extended
// leaves, the sharing rules, and the L3 index-disable slots over a fake
// northbridge configuration space.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include <tovix/x86/cacheinfo.h>

namespace {

TEST(CacheLeaf2, SandyBridgeDescriptorsGiveTheTableSizes)
{
    // QEMU's SandyBridge: one round, descriptors 0x2c 0x30 0x7d 0x4d in EDX.
    const u32 regs[4] = {0x00000001, 0, 0, 0x4d2c307d};
    cache_sizes s{};
    cache_leaf2_add(regs, s);
    EXPECT_EQ(s.l1d, 32u);
    EXPECT_EQ(s.l1i, 32u);
    EXPECT_EQ(s.l2, 2048u); // leaf 4 says 4096K: leaf 4 wins where present
    EXPECT_EQ(s.l3, 16384u);
    EXPECT_EQ(s.trace, 0u);
}

TEST(CacheLeaf2, CountByteBit31AndUnknownDescriptors)
{
    struct Case {
        const char *what;
        u32 regs[4];
        cache_sizes want;
    } cases[] = {
        // 0x2c in the count byte is a count, not an L1 data descriptor.
        {"count byte", {0x0000002c, 0, 0, 0}, {0, 0, 0, 0, 0}},
        // Bit 31 marks a register as empty: its bytes count as 0.
        {"bit 31", {0x00000001, 0x80000029, 0, 0x00000029}, {0, 0, 0, 4096, 0}},
        // Unknown bytes (0x01 TLB, 0xff) add nothing; each byte of a
        // register is looked up, trace caches add to the trace size only.
        {"mixed", {0x70060401, 0x00ff0021, 0x00000000, 0x0c000022}, {8, 16, 256, 512, 12}},
        // Sizes of a level add up.
        {"two L2", {0x00424201, 0, 0, 0}, {0, 0, 512, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        cache_sizes s{};
        cache_leaf2_add(c.regs, s);
        EXPECT_EQ(s.l1i, c.want.l1i);
        EXPECT_EQ(s.l1d, c.want.l1d);
        EXPECT_EQ(s.l2, c.want.l2);
        EXPECT_EQ(s.l3, c.want.l3);
        EXPECT_EQ(s.trace, c.want.trace);
    }
}

TEST(CacheLeaf2, TableHasItsRowsAndEndsWithZero)
{
    int rows = 0;
    std::map<u8, int> seen;
    while (cache_table[rows].descriptor) {
        seen[cache_table[rows].descriptor]++;
        rows++;
    }
    EXPECT_EQ(rows, 72);
    for (const auto &[d, n] : seen)
        EXPECT_EQ(n, 1) << std::hex << int(d);
}

// Leaf-4 registers of QEMU's SandyBridge under -smp 4: L1d/L1i 32K 8-way,
// L2 4096K 16-way, L3 16384K 16-way shared by 4; lines of 64 bytes.
struct Leaf4 {
    const char *what;
    cpuid4_regs regs;
    u32 type, level, ways, sets, sharers;
    unsigned long size_k;
};
const Leaf4 sandybridge[] = {
    {"L1d", {0x00000121, 0x01c0003f, 63}, CACHE_TYPE_DATA, 1, 8, 64, 1, 32},
    {"L1i", {0x00000122, 0x01c0003f, 63}, CACHE_TYPE_INST, 1, 8, 64, 1, 32},
    {"L2", {0x00000143, 0x03c0003f, 4095}, CACHE_TYPE_UNIFIED, 2, 16, 4096, 1, 4096},
    {"L3", {0x0000c163, 0x03c0003f, 16383}, CACHE_TYPE_UNIFIED, 3, 16, 16384, 4, 16384},
};

TEST(CacheLeaf4, FieldsAndSizes)
{
    for (const auto &c : sandybridge) {
        SCOPED_TRACE(c.what);
        const cpuid4_eax_fields a{c.regs.eax};
        const cpuid4_ebx_fields b{c.regs.ebx};
        EXPECT_EQ(a.type(), c.type);
        EXPECT_EQ(a.level(), c.level);
        EXPECT_TRUE(a.is_self_initializing());
        EXPECT_EQ(a.num_threads_sharing() + 1, c.sharers);
        EXPECT_EQ(b.coherency_line_size() + 1, 64u);
        EXPECT_EQ(b.physical_line_partition() + 1, 1u);
        EXPECT_EQ(b.ways_of_associativity() + 1, c.ways);
        EXPECT_EQ(c.regs.ecx + 1, c.sets);
        EXPECT_EQ(cpuid4_leaf_size(c.regs) / 1024, c.size_k);
    }
}

// QEMU's -cpu max (AMD family 6, no topology extensions), as measured
// (the kernel.cacheinfo.amd boot prints them): 64K 2-way L1s, a 512K
// 16-way L2 and a 16M 16-way L3, lines of 64 bytes, one line per tag.
const amd_cache_leaves qemu_max = {0x40020140, 0x40020140, 0x02008140, 0x00808140, 512, 1, false};

TEST(CacheAmdEmulation, QemuMaxGivesFourLeaves)
{
    struct Case {
        unsigned int leaf;
        u32 type, level, ways;
        unsigned long size_k;
    } cases[] = {
        {0, CACHE_TYPE_DATA, 1, 2, 64},
        {1, CACHE_TYPE_INST, 1, 2, 64},
        {2, CACHE_TYPE_UNIFIED, 2, 16, 512},
        {3, CACHE_TYPE_UNIFIED, 3, 16, 16384},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.leaf);
        const cpuid4_regs r = amd_cpuid4_emulate(c.leaf, qemu_max);
        const cpuid4_eax_fields a{r.eax};
        const cpuid4_ebx_fields b{r.ebx};
        EXPECT_EQ(a.type(), c.type);
        EXPECT_EQ(a.level(), c.level);
        EXPECT_TRUE(a.is_self_initializing());
        EXPECT_FALSE(a.is_fully_associative());
        EXPECT_EQ(a.num_threads_sharing(), 0u);
        EXPECT_EQ(a.num_cores_on_die(), 0u);
        EXPECT_EQ(b.coherency_line_size() + 1, 64u);
        EXPECT_EQ(b.physical_line_partition() + 1, 1u);
        EXPECT_EQ(b.ways_of_associativity() + 1, c.ways);
        EXPECT_EQ(cpuid4_leaf_size(r) / 1024, c.size_k);
    }
    EXPECT_EQ(amd_cpuid4_emulate(4, qemu_max).eax, 0u);
}

TEST(CacheAmdEmulation, CorrectionsAbsentCachesAndAssociativityCodes)
{
    // The L2 size comes from the corrected x86_cache_size, not the leaf.
    amd_cache_leaves in = qemu_max;
    in.x86_cache_size = 256;
    EXPECT_EQ(cpuid4_leaf_size(amd_cpuid4_emulate(2, in)) / 1024, 256u);

    // Two dies in a package: half the L3, half its ways.
    in = qemu_max;
    in.amd_dcm = true;
    cpuid4_regs r = amd_cpuid4_emulate(3, in);
    EXPECT_EQ(cpuid4_ebx_fields{r.ebx}.ways_of_associativity() + 1, 8u);
    EXPECT_EQ(cpuid4_leaf_size(r) / 1024, 8192u);

    // Cores on die and the fully associative code 0xF.
    in = qemu_max;
    in.x86_max_cores = 4;
    in.l2 = 0x0200f140;
    r = amd_cpuid4_emulate(2, in);
    EXPECT_EQ(cpuid4_eax_fields{r.eax}.num_cores_on_die(), 3u);
    EXPECT_TRUE(cpuid4_eax_fields{r.eax}.is_fully_associative());
    EXPECT_EQ(cpuid4_ebx_fields{r.ebx}.ways_of_associativity() + 1, 0xffffu & 0x3ffu);

    // No L3 (EDX 0) is a null leaf; so are codes with no ways, rather than
    // a division by zero.
    in = qemu_max;
    in.l3 = 0;
    EXPECT_EQ(amd_cpuid4_emulate(3, in).eax & 0x1f, 0u);
    in = qemu_max;
    in.l2 = 0x02003140; // code 3: reserved, 0 ways
    EXPECT_EQ(amd_cpuid4_emulate(2, in).eax & 0x1f, 0u);

    const struct {
        unsigned int code, ways;
    } assocs[] = {{1, 1}, {2, 2}, {4, 4}, {6, 8}, {8, 16}, {0xa, 32}, {0xb, 48}, {0xc, 64}, {0xd, 96}, {0xe, 128}};
    for (const auto &a : assocs) {
        SCOPED_TRACE(a.code);
        in = qemu_max;
        in.l2 = 0x02000140 | (a.code << 12);
        r = amd_cpuid4_emulate(2, in);
        EXPECT_EQ(cpuid4_ebx_fields{r.ebx}.ways_of_associativity() + 1, a.ways);
        // Sets round down where the ways do not divide the size (48, 96).
        EXPECT_EQ(r.ecx + 1, 512u * 1024 / 64 / a.ways);
    }
}

// The sharing masks the kernel builds: processors whose APIC IDs agree
// above order(sharers) share a leaf.
std::vector<unsigned int> sharing_set(const std::vector<unsigned int> &apicids, unsigned int me, unsigned int sharers)
{
    std::vector<unsigned int> out;
    for (unsigned int cpu = 0; cpu < apicids.size(); cpu++)
        if (cache_apicids_share(apicids[cpu], apicids[me], sharers))
            out.push_back(cpu);
    return out;
}

TEST(CacheSharing, MasksForTheMeasuredAndOddCounts)
{
    const std::vector<unsigned int> smp4 = {0, 1, 2, 3};
    // SandyBridge -smp 4: the L3 (4 sharers) spans all four, the rest one.
    for (unsigned int cpu = 0; cpu < 4; cpu++) {
        EXPECT_EQ(sharing_set(smp4, cpu, 4), (std::vector<unsigned int>{0, 1, 2, 3}));
        EXPECT_EQ(sharing_set(smp4, cpu, 1), (std::vector<unsigned int>{cpu}));
    }
    // Six sharers take order 3: IDs 0..7 form one group, 8..15 the next.
    const std::vector<unsigned int> ids = {0, 2, 5, 7, 8, 13};
    EXPECT_EQ(cache_share_order(6), 3u);
    EXPECT_EQ(sharing_set(ids, 1, 6), (std::vector<unsigned int>{0, 1, 2, 3}));
    EXPECT_EQ(sharing_set(ids, 5, 6), (std::vector<unsigned int>{4, 5}));
    // Two sharers: pairs of hardware threads.
    EXPECT_EQ(sharing_set(ids, 2, 2), (std::vector<unsigned int>{2}));
    EXPECT_EQ(sharing_set({4, 5, 6}, 0, 2), (std::vector<unsigned int>{0, 1}));

    // The last-level-cache IDs identification records.
    EXPECT_EQ(cache_leaf_id(3, 4), 0u);
    EXPECT_EQ(cache_leaf_id(13, 6), 8u);
    EXPECT_EQ(cache_leaf_id(13, 1), 13u);
    // Topology-extension groups: n consecutive APIC IDs.
    EXPECT_EQ(cache_topoext_first(13, 6), 12u);
    EXPECT_EQ(cache_topoext_first(5, 1), 5u);
}

TEST(CacheAmdL3, IndicesFromTheSubcacheRegister)
{
    const struct {
        u32 reg;
        unsigned int family;
        u8 sub[4];
        unsigned int indices;
    } cases[] = {
        {0x00000000, 0x10, {1, 1, 2, 2}, 2047},
        {0x00000000, 0x15, {2, 2, 2, 2}, 2047},
        {0x00003311, 0x10, {0, 0, 0, 0}, 0xffffffffu}, // nothing enabled
        {0x00000022, 0x15, {1, 1, 2, 2}, 2047},
        {0x00003300, 0x10, {1, 1, 0, 0}, 1023},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reg);
        amd_l3_cache l3{};
        amd_l3_from_config(c.reg, c.family, l3);
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(l3.subcaches[i], c.sub[i]) << i;
        EXPECT_EQ(l3.indices, c.indices);
    }
}

// A northbridge's miscellaneous function as a map of dwords, with a log of
// the writes and write-backs.
struct FakeNb {
    std::map<int, u32> cfg;
    std::vector<std::pair<int, u32>> writes;
    int wbinvds = 0;
    amd_nb_config_ops ops()
    {
        amd_nb_config_ops o{};
        o.read = [](void *c, int w) { return static_cast<FakeNb *>(c)->cfg[w]; };
        o.write = [](void *c, int w, u32 v) {
            auto *nb = static_cast<FakeNb *>(c);
            nb->cfg[w] = v;
            nb->writes.push_back({w, v});
        };
        o.wbinvd = [](void *c) { static_cast<FakeNb *>(c)->wbinvds++; };
        o.ctx = this;
        return o;
    }
};

TEST(CacheAmdL3, DisableSlotsWriteEachSubcacheAndRefuseConflicts)
{
    FakeNb nb;
    amd_l3_cache l3{};
    amd_l3_from_config(0x00000000, 0x10, l3); // subcaches 1 1 2 2, indices 2047
    const amd_nb_config_ops ops = nb.ops();

    EXPECT_EQ(amd_get_l3_disable_slot(ops, 0), -1);
    ASSERT_EQ(amd_set_l3_disable_slot(ops, l3, 0, 100), 0);
    // One disable and one armed write per existing subcache, a write-back
    // between them.
    ASSERT_EQ(nb.writes.size(), 8u);
    for (unsigned int i = 0; i < 4; i++) {
        EXPECT_EQ(nb.writes[2 * i], (std::pair<int, u32>{0x1BC, 100u | (1u << 30) | (i << 20)}));
        EXPECT_EQ(nb.writes[2 * i + 1], (std::pair<int, u32>{0x1BC, 100u | (3u << 30) | (i << 20)}));
    }
    EXPECT_EQ(nb.wbinvds, 4);
    EXPECT_EQ(amd_get_l3_disable_slot(ops, 0), 100);

    nb.writes.clear();
    const struct {
        unsigned int slot;
        unsigned long index;
        int err;
    } refusals[] = {
        {0, 5, -EEXIST},     // slot 0 in use
        {1, 100, -EEXIST},   // the same index as slot 0
        {1, 2048, -EINVAL},  // beyond the indices
        {2, 5, -EINVAL},     // no such slot
    };
    for (const auto &r : refusals) {
        SCOPED_TRACE(r.slot * 10000 + r.index);
        EXPECT_EQ(amd_set_l3_disable_slot(ops, l3, r.slot, r.index), r.err);
    }
    EXPECT_TRUE(nb.writes.empty());

    ASSERT_EQ(amd_set_l3_disable_slot(ops, l3, 1, 2047), 0);
    EXPECT_EQ(amd_get_l3_disable_slot(ops, 1), 2047);
    // A subcache of size 0 is left alone.
    FakeNb nb2;
    amd_l3_cache half{};
    amd_l3_from_config(0x00003300, 0x10, half);
    ASSERT_EQ(amd_set_l3_disable_slot(nb2.ops(), half, 1, 7), 0);
    EXPECT_EQ(nb2.writes.size(), 4u);
    EXPECT_EQ(nb2.writes.back().first, 0x1C0);
}

} // namespace

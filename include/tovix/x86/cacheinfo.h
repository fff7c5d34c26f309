// Processor cache descriptions: the sizes identification records, and the
// per-processor cache/indexM directories in sysfs.
//
// Everything that only decodes registers lives here as inline code over
// plain values, so that the host tests can feed it the values measured on
// the emulated machines; the kernel side (intel_cacheinfo.cpp) reads the
// registers and owns the directories.
#pragma once

#include <tovix/errno.h>
#include <tovix/types.h>
#include <tovix/x86/chipset_quirks.h>

struct cpuinfo_x86;

// Leaf-4 register layout.
enum _cache_type : u32 {
    CACHE_TYPE_NULL = 0,
    CACHE_TYPE_DATA = 1,
    CACHE_TYPE_INST = 2,
    CACHE_TYPE_UNIFIED = 3,
};

struct cpuid4_eax_fields {
    u32 raw;
    constexpr u32 type() const { return raw & 0x1f; }
    constexpr u32 level() const { return (raw >> 5) & 7; }
    constexpr bool is_self_initializing() const { return raw & (1u << 8); }
    constexpr bool is_fully_associative() const { return raw & (1u << 9); }
    constexpr u32 num_threads_sharing() const { return (raw >> 14) & 0xfff; }
    constexpr u32 num_cores_on_die() const { return (raw >> 26) & 0x3f; }
};
struct cpuid4_ebx_fields {
    u32 raw;
    constexpr u32 coherency_line_size() const { return raw & 0xfff; }
    constexpr u32 physical_line_partition() const { return (raw >> 12) & 0x3ff; }
    constexpr u32 ways_of_associativity() const { return (raw >> 22) & 0x3ff; }
};

// One leaf as leaf 4 reports it, its size in bytes and (AMD L3) its
// northbridge.
struct _cpuid4_info_regs {
    cpuid4_eax_fields eax;
    cpuid4_ebx_fields ebx;
    u32 ecx; // number_of_sets - 1
    unsigned long size;
    struct amd_northbridge *nb;
};

// The three registers of one leaf: how the lookups hand them around.
struct cpuid4_regs {
    u32 eax, ebx, ecx;
};

constexpr unsigned long cpuid4_leaf_size(const cpuid4_regs &r)
{
    const cpuid4_ebx_fields b{r.ebx};
    return (unsigned long)(b.ways_of_associativity() + 1) * (b.physical_line_partition() + 1) *
           (b.coherency_line_size() + 1) * ((unsigned long)r.ecx + 1);
}

// Leaf-2 descriptors.
enum cache_desc_kind : u8 { LVL_1_INST = 1, LVL_1_DATA = 2, LVL_2 = 3, LVL_3 = 4, LVL_TRACE = 5 };

struct _cache_table {
    u8 descriptor;
    u8 cache_type;
    u16 size; // KB (trace: K-µops)
};

inline constexpr _cache_table cache_table[] = {
    {0x06, LVL_1_INST, 8},     {0x08, LVL_1_INST, 16},    {0x09, LVL_1_INST, 32},
    {0x0a, LVL_1_DATA, 8},     {0x0c, LVL_1_DATA, 16},    {0x0d, LVL_1_DATA, 16},
    {0x0e, LVL_1_DATA, 24},    {0x21, LVL_2, 256},        {0x22, LVL_3, 512},
    {0x23, LVL_3, 1024},       {0x25, LVL_3, 2048},       {0x29, LVL_3, 4096},
    {0x2c, LVL_1_DATA, 32},    {0x30, LVL_1_INST, 32},    {0x39, LVL_2, 128},
    {0x3a, LVL_2, 192},        {0x3b, LVL_2, 128},        {0x3c, LVL_2, 256},
    {0x3d, LVL_2, 384},        {0x3e, LVL_2, 512},        {0x3f, LVL_2, 256},
    {0x41, LVL_2, 128},        {0x42, LVL_2, 256},        {0x43, LVL_2, 512},
    {0x44, LVL_2, 1024},       {0x45, LVL_2, 2048},       {0x46, LVL_3, 4096},
    {0x47, LVL_3, 8192},       {0x48, LVL_2, 3072},       {0x49, LVL_3, 4096},
    {0x4a, LVL_3, 6144},       {0x4b, LVL_3, 8192},       {0x4c, LVL_3, 12288},
    {0x4d, LVL_3, 16384},      {0x4e, LVL_2, 6144},       {0x60, LVL_1_DATA, 16},
    {0x66, LVL_1_DATA, 8},     {0x67, LVL_1_DATA, 16},    {0x68, LVL_1_DATA, 32},
    {0x70, LVL_TRACE, 12},     {0x71, LVL_TRACE, 16},     {0x72, LVL_TRACE, 32},
    {0x73, LVL_TRACE, 64},     {0x78, LVL_2, 1024},       {0x79, LVL_2, 128},
    {0x7a, LVL_2, 256},        {0x7b, LVL_2, 512},        {0x7c, LVL_2, 1024},
    {0x7d, LVL_2, 2048},       {0x7f, LVL_2, 512},        {0x80, LVL_2, 512},
    {0x82, LVL_2, 256},        {0x83, LVL_2, 512},        {0x84, LVL_2, 1024},
    {0x85, LVL_2, 2048},       {0x86, LVL_2, 512},        {0x87, LVL_2, 1024},
    {0xd0, LVL_3, 512},        {0xd1, LVL_3, 1024},       {0xd2, LVL_3, 2048},
    {0xd6, LVL_3, 1024},       {0xd7, LVL_3, 2048},       {0xd8, LVL_3, 4096},
    {0xdc, LVL_3, 2048},       {0xdd, LVL_3, 4096},       {0xde, LVL_3, 8192},
    {0xe2, LVL_3, 2048},       {0xe3, LVL_3, 4096},       {0xe4, LVL_3, 8192},
    {0xea, LVL_3, 12288},      {0xeb, LVL_3, 18432},      {0xec, LVL_3, 24576},
    {0x00, 0, 0},
};

// Sizes in KB per level, as identification adds them up.
struct cache_sizes {
    unsigned int l1i, l1d, l2, l3, trace;
};

// Adds the table sizes of one leaf-2 round (EAX, EBX, ECX, EDX).  Bit 31
// of a register marks it as holding no descriptors; it is taken as 0
// here, like the TLB walk does, so those bytes are still looked up.
// Byte 0 of EAX is the round count, not a descriptor.
constexpr void cache_leaf2_add(const u32 regs[4], cache_sizes &s)
{
    for (int j = 0; j < 16; j++) {
        if (j == 0)
            continue;
        u32 r = regs[j / 4];
        if (r & 0x80000000u)
            r = 0;
        const u8 des = (u8)(r >> (8 * (j % 4)));
        for (int k = 0; cache_table[k].descriptor; k++) {
            if (cache_table[k].descriptor != des)
                continue;
            switch (cache_table[k].cache_type) {
            case LVL_1_INST: s.l1i += cache_table[k].size; break;
            case LVL_1_DATA: s.l1d += cache_table[k].size; break;
            case LVL_2: s.l2 += cache_table[k].size; break;
            case LVL_3: s.l3 += cache_table[k].size; break;
            case LVL_TRACE: s.trace += cache_table[k].size; break;
            }
            break;
        }
    }
}

// The AMD emulation of leaf 4 from the extended cache leaves.
inline constexpr unsigned short amd_assocs[16] = {
    0, 1, 2, 0, 4, 0, 8, 0, 16, 0, 32, 48, 64, 96, 128, 0xffff,
};
inline constexpr u8 amd_types[4] = {CACHE_TYPE_DATA, CACHE_TYPE_INST, CACHE_TYPE_UNIFIED, CACHE_TYPE_UNIFIED};
inline constexpr u8 amd_levels[4] = {1, 1, 2, 3};

struct amd_cache_leaves {
    u32 l1d;          // CPUID 0x80000005 ECX
    u32 l1i;          // CPUID 0x80000005 EDX
    u32 l2;           // CPUID 0x80000006 ECX
    u32 l3;           // CPUID 0x80000006 EDX
    int x86_cache_size; // the L2 size with the vendor corrections, KB
    u16 x86_max_cores;
    bool amd_dcm;
};

// Leaf `leaf` (0 L1 data, 1 L1 instruction, 2 L2, 3 L3); an absent cache
// or an index beyond 3 gives all zeroes, a null leaf.
constexpr cpuid4_regs amd_cpuid4_emulate(unsigned int leaf, const amd_cache_leaves &in)
{
    unsigned int line = 0, lines_per_tag = 0, assoc = 0, size_kb = 0;
    switch (leaf) {
    case 0:
    case 1: {
        const u32 r = leaf == 0 ? in.l1d : in.l1i;
        if (!r)
            return {0, 0, 0};
        line = r & 0xff;
        lines_per_tag = (r >> 8) & 0xff;
        assoc = (r >> 16) & 0xff;
        size_kb = r >> 24;
        break;
    }
    case 2:
        if (!in.l2)
            return {0, 0, 0};
        line = in.l2 & 0xff;
        lines_per_tag = (in.l2 >> 8) & 0xf;
        assoc = amd_assocs[(in.l2 >> 12) & 0xf];
        size_kb = in.x86_cache_size > 0 ? (unsigned int)in.x86_cache_size : 0;
        break;
    case 3:
        if (!in.l3)
            return {0, 0, 0};
        line = in.l3 & 0xff;
        lines_per_tag = (in.l3 >> 8) & 0xf;
        assoc = amd_assocs[(in.l3 >> 12) & 0xf];
        size_kb = (in.l3 >> 18) * 512;
        if (in.amd_dcm) {
            size_kb /= 2;
            assoc /= 2;
        }
        break;
    default:
        return {0, 0, 0};
    }
    // A register with a zero line size or ways describes nothing usable;
    // dividing by it would fault.
    if (!line || !assoc)
        return {0, 0, 0};
    u32 eax = (1u << 8) | amd_types[leaf] | ((u32)amd_levels[leaf] << 5);
    eax |= (u32)((in.x86_max_cores ? in.x86_max_cores : 1) - 1) << 26;
    if (assoc == 0xffff)
        eax |= 1u << 9;
    const u32 ebx = ((line - 1) & 0xfff) | (((lines_per_tag - 1) & 0x3ff) << 12) | (((assoc - 1) & 0x3ff) << 22);
    const u32 ecx = (u32)((unsigned long long)size_kb * 1024 / line / assoc) - 1;
    return {eax, ebx, ecx};
}

// order(n): the bits a count of n sharers takes, rounded up (6 → 3).
constexpr unsigned int cache_share_order(unsigned int n)
{
    unsigned int o = 0;
    while ((1u << o) < n)
        o++;
    return o;
}

// Two processors share a leaf of `sharers` threads when their APIC IDs
// agree above order(sharers).
constexpr bool cache_apicids_share(unsigned int a, unsigned int b, unsigned int sharers)
{
    if (sharers <= 1)
        return a == b;
    const unsigned int o = cache_share_order(sharers);
    return (a >> o) == (b >> o);
}

// The last-level-cache ID of a leaf: the APIC ID with its low
// order(sharers) bits cleared.
constexpr unsigned int cache_leaf_id(unsigned int apicid, unsigned int sharers)
{
    return apicid & ~((1u << cache_share_order(sharers)) - 1);
}

// The APIC-ID group of a topology-extension leaf shared by n threads.
constexpr unsigned int cache_topoext_first(unsigned int apicid, unsigned int n)
{
    return n ? apicid - apicid % n : apicid;
}

// The L3 of a northbridge (`amd_l3_cache`, in the northbridge record):
// configuration dwords of its miscellaneous function.
inline constexpr int AMD_L3_SUBCACHE_REG = 0x1C4;
inline constexpr int AMD_L3_DISABLE_REG = 0x1BC;

constexpr void amd_l3_from_config(u32 val, unsigned int family, amd_l3_cache &l3)
{
    l3.subcaches[0] = (u8)!(val & (1u << 0));
    l3.subcaches[1] = (u8)!(val & (1u << 4));
    if (family == 0x15) {
        l3.subcaches[0] += (u8)!(val & (1u << 1));
        l3.subcaches[1] += (u8)!(val & (1u << 5));
    }
    l3.subcaches[2] = (u8)(!(val & (1u << 8)) + !(val & (1u << 9)));
    l3.subcaches[3] = (u8)(!(val & (1u << 12)) + !(val & (1u << 13)));
    u8 m = 0;
    for (u8 s : l3.subcaches)
        m = s > m ? s : m;
    l3.indices = ((unsigned int)m << 10) - 1;
}

// Access to one northbridge's miscellaneous function, so the index-disable
// steps can run over a fake configuration space on the host.
struct amd_nb_config_ops {
    u32 (*read)(void *ctx, int where);
    void (*write)(void *ctx, int where, u32 val);
    void (*wbinvd)(void *ctx); // on the first processor sharing the L3
    void *ctx;
};

// -1 when the slot is free, else the index it disables.
inline int amd_get_l3_disable_slot(const amd_nb_config_ops &ops, unsigned int slot)
{
    const u32 reg = ops.read(ops.ctx, AMD_L3_DISABLE_REG + 4 * (int)slot);
    if (reg & (3u << 30))
        return (int)(reg & 0xfff);
    return -1;
}

// Disables `index` in `slot`: 0, or -EEXIST (slot in use or the index held
// by the other slot), or -EINVAL (index too large).  Each subcache that
// exists is disabled first without the enable bit, the caches are written
// back, then the entry is armed.
inline int amd_set_l3_disable_slot(const amd_nb_config_ops &ops, const amd_l3_cache &l3, unsigned int slot,
                                   unsigned long index)
{
    if (slot > 1)
        return -EINVAL;
    if (amd_get_l3_disable_slot(ops, slot) >= 0)
        return -EEXIST;
    if (amd_get_l3_disable_slot(ops, 1 - slot) == (long)index)
        return -EEXIST;
    if (index > l3.indices)
        return -EINVAL;
    const int where = AMD_L3_DISABLE_REG + 4 * (int)slot;
    for (unsigned int i = 0; i < 4; i++) {
        if (!l3.subcaches[i])
            continue;
        u32 reg = (u32)index | (1u << 30) | (i << 20);
        ops.write(ops.ctx, where, reg);
        if (ops.wbinvd)
            ops.wbinvd(ops.ctx);
        reg |= 1u << 31;
        ops.write(ops.ctx, where, reg);
    }
    return 0;
}

// The entry points identification calls.
unsigned int init_intel_cacheinfo(struct cpuinfo_x86 *c);
void init_amd_cacheinfo(struct cpuinfo_x86 *c);
int cpuid4_cache_lookup_regs(int index, struct _cpuid4_info_regs *leaf);

extern unsigned short num_cache_leaves;

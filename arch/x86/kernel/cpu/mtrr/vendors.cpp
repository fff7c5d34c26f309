// The older register families: AMD K6 write-combining registers, Cyrix
// address range registers and Centaur memory configuration registers.
// Their encodings live in mtrr_rules.cpp (host-tested); this file only
// moves values in and out of the registers.
#include <tovix/errno.h>
#include <tovix/irqflags.h>
#include <tovix/kstrtox.h>
#include <tovix/init.h>
#include <tovix/printk.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/io.h>
#include <tovix/x86/mtrr.h>
#include <tovix/x86/page.h>
#include <tovix/x86/processor.h>

#include "mtrr_internal.h"

namespace {

inline void wbinvd_here() { __asm__ __volatile__("wbinvd" ::: "memory"); }
inline void write_cr0_raw(unsigned long v) { __asm__ __volatile__("mov %0, %%cr0" ::"r"(v) : "memory"); }

// ---- AMD K6
void amd_get_mtrr(unsigned int reg, unsigned long *base, unsigned long *size, mtrr_type *type)
{
    u64 v = rdmsrl(MSR_K6_UWCCR);
    mtrr_rules::k6_decode(reg ? (u32)(v >> 32) : (u32)v, base, size, type);
}

void amd_set_mtrr(unsigned int reg, unsigned long base, unsigned long size, mtrr_type type)
{
    u64 v = rdmsrl(MSR_K6_UWCCR);
    u32 half = mtrr_rules::k6_encode(base, size, type);
    if (reg)
        v = (v & 0xFFFFFFFFull) | ((u64)half << 32);
    else
        v = (v & ~0xFFFFFFFFull) | half;
    wbinvd_here();
    wrmsrl(MSR_K6_UWCCR, v);
}

int amd_validate_add_page(unsigned long base, unsigned long size, unsigned int type)
{
    return mtrr_rules::k6_valid(base, size, type) ? 0 : -EINVAL;
}

// ---- Cyrix: configuration registers behind ports 0x22/0x23.
u8 getCx86(u8 reg)
{
    outb(reg, 0x22);
    return inb(0x23);
}
void setCx86(u8 reg, u8 v)
{
    outb(reg, 0x22);
    outb(v, 0x23);
}
constexpr u8 CX86_CCR3 = 0xC3;
constexpr u8 CX86_ARR_BASE = 0xC4;
constexpr u8 CX86_RCR_BASE = 0xDC;

// Reaches the ARRs with caches off, as the architectural sequence does.
class cyrix_window {
public:
    cyrix_window() : flags_(hard_local_irq_save())
    {
        if (boot_cpu_has(X86_FEATURE_PGE)) {
            cr4_ = read_cr4();
            write_cr4(cr4_ & ~(unsigned long)X86_CR4_PGE);
        }
        cr0_ = read_cr0();
        write_cr0_raw(cr0_ | (1ul << 30));
        wbinvd_here();
        ccr3_ = getCx86(CX86_CCR3);
        setCx86(CX86_CCR3, (u8)((ccr3_ & 0x0F) | 0x10));
    }
    ~cyrix_window()
    {
        setCx86(CX86_CCR3, ccr3_);
        wbinvd_here();
        write_cr0_raw(cr0_);
        if (boot_cpu_has(X86_FEATURE_PGE))
            write_cr4(cr4_);
        hard_local_irq_restore(flags_);
    }
    cyrix_window(const cyrix_window &) = delete;
    cyrix_window &operator=(const cyrix_window &) = delete;

private:
    unsigned long flags_, cr0_ = 0, cr4_ = 0;
    u8 ccr3_;
};

// The ARRs as last set, for set_all after resume.
struct {
    u8 arr[3];
    u8 rcr;
} cyrix_saved[8];

void cyrix_get_arr(unsigned int reg, unsigned long *base, unsigned long *size, mtrr_type *type)
{
    u8 arr[3], rcr;
    {
        cyrix_window w;
        for (unsigned i = 0; i < 3; i++)
            arr[i] = getCx86((u8)(CX86_ARR_BASE + 3 * reg + i));
        rcr = getCx86((u8)(CX86_RCR_BASE + reg));
    }
    mtrr_rules::cyrix_decode(reg, arr, rcr, base, size, type);
}

void cyrix_write_arr(unsigned int reg, const u8 arr[3], u8 rcr)
{
    cyrix_window w;
    for (unsigned i = 0; i < 3; i++)
        setCx86((u8)(CX86_ARR_BASE + 3 * reg + i), arr[i]);
    setCx86((u8)(CX86_RCR_BASE + reg), rcr);
}

void cyrix_set_arr(unsigned int reg, unsigned long base, unsigned long size, mtrr_type type)
{
    if (reg > 7)
        return;
    mtrr_rules::cyrix_encode(reg, base, size, type, cyrix_saved[reg].arr, &cyrix_saved[reg].rcr);
    cyrix_write_arr(reg, cyrix_saved[reg].arr, cyrix_saved[reg].rcr);
}

void cyrix_set_all(void)
{
    for (unsigned i = 0; i < 8; i++)
        cyrix_write_arr(i, cyrix_saved[i].arr, cyrix_saved[i].rcr);
}

int cyrix_get_free_region(unsigned long, unsigned long size, int replace_reg)
{
    unsigned long sizes[8];
    for (unsigned i = 0; i < 8; i++) {
        unsigned long b;
        mtrr_type t;
        cyrix_get_arr(i, &b, &sizes[i], &t);
    }
    return mtrr_rules::cyrix_free_region(sizes, size, replace_reg);
}

// ---- Centaur MCRs: write-only registers, shadowed here.
struct {
    u32 lo, hi;
} centaur_mcr[8];

void centaur_get_mcr(unsigned int reg, unsigned long *base, unsigned long *size, mtrr_type *type)
{
    mtrr_rules::centaur_decode(centaur_mcr[reg].lo, centaur_mcr[reg].hi, base, size, type);
}

void centaur_set_mcr(unsigned int reg, unsigned long base, unsigned long size, mtrr_type)
{
    mtrr_rules::centaur_encode(base, size, &centaur_mcr[reg].lo, &centaur_mcr[reg].hi);
    wrmsrl(MSR_IDT_MCR0 + reg, (u64)centaur_mcr[reg].hi << 32 | centaur_mcr[reg].lo);
}

int centaur_validate_add_page(unsigned long, unsigned long, unsigned int type)
{
    if (type != MTRR_TYPE_WRCOMB) {
        pr_warn("mtrr: only write-combining%s supported\n", " is");
        return -EINVAL;
    }
    return 0;
}

} // namespace

extern "C" {

const struct mtrr_ops amd_mtrr_ops = {
    .vendor = X86_VENDOR_AMD,
    .use_intel_if = 0,
    .set = amd_set_mtrr,
    .set_all = nullptr,
    .get = amd_get_mtrr,
    .get_free_region = generic_get_free_region,
    .validate_add_page = amd_validate_add_page,
    .have_wrcomb = positive_have_wrcomb,
};

const struct mtrr_ops cyrix_mtrr_ops = {
    .vendor = X86_VENDOR_CYRIX,
    .use_intel_if = 0,
    .set = cyrix_set_arr,
    .set_all = cyrix_set_all,
    .get = cyrix_get_arr,
    .get_free_region = cyrix_get_free_region,
    .validate_add_page = generic_validate_add_page,
    .have_wrcomb = positive_have_wrcomb,
};

const struct mtrr_ops centaur_mtrr_ops = {
    .vendor = X86_VENDOR_CENTAUR,
    .use_intel_if = 0,
    .set = centaur_set_mcr,
    .set_all = nullptr,
    .get = centaur_get_mcr,
    .get_free_region = generic_get_free_region,
    .validate_add_page = centaur_validate_add_page,
    .have_wrcomb = positive_have_wrcomb,
};

} // extern "C"

// ---- The start-up rewrite of a fragmented firmware layout: fewer
// registers for the same write-back RAM, leaving some free for drivers.
namespace {

bool cleanup_enabled;
bool cleanup_debug;
u64 cleanup_chunk = 256ull << 20; // bytes
u64 cleanup_gran;                 // bytes; 0: search
unsigned cleanup_spare = 1;

int enable_cleanup_setup(char *)
{
    cleanup_enabled = true;
    return 0;
}
int disable_cleanup_setup(char *)
{
    cleanup_enabled = false;
    return 0;
}
int cleanup_debug_setup(char *)
{
    cleanup_debug = true;
    return 0;
}
int chunk_size_setup(char *p)
{
    if (!p)
        return -EINVAL;
    cleanup_chunk = memparse(p, &p);
    return 0;
}
int gran_size_setup(char *p)
{
    if (!p)
        return -EINVAL;
    cleanup_gran = memparse(p, &p);
    return 0;
}
int spare_reg_setup(char *p)
{
    if (!p || kstrtouint(p, 0, &cleanup_spare))
        return -EINVAL;
    return 0;
}

// A size in its largest whole unit.
unsigned long size_in_units(u64 bytes, char *unit)
{
    if (bytes && !(bytes & ((1ull << 30) - 1))) {
        *unit = 'G';
        return (unsigned long)(bytes >> 30);
    }
    if (bytes && !(bytes & ((1ull << 20) - 1))) {
        *unit = 'M';
        return (unsigned long)(bytes >> 20);
    }
    *unit = 'K';
    return (unsigned long)(bytes >> 10);
}

void print_result(const mtrr_rules::cleanup_result &r)
{
    char gu, cu, lu;
    unsigned long g = size_in_units(r.gran << PAGE_SHIFT, &gu);
    unsigned long c = size_in_units(r.chunk << PAGE_SHIFT, &cu);
    unsigned long l = size_in_units(r.lost << PAGE_SHIFT, &lu);
    pr_info("%sgran_size: %ld%c \tchunk_size: %ld%c \tnum_reg: %d  \tlose RAM: %ld%c\n", r.bad ? "*BAD*" : "",
            (long)g, gu, (long)c, cu, (int)r.regs, (long)l, lu);
}

void dump_ranges(const char *title, const unsigned long *bases, const unsigned long *sizes, const mtrr_type *types,
                 unsigned n)
{
    printk(KERN_DEBUG "%s\n", title);
    for (unsigned i = 0; i < n; i++) {
        if (!sizes[i])
            continue;
        char bu, su;
        unsigned long b = size_in_units((u64)bases[i] << PAGE_SHIFT, &bu);
        unsigned long z = size_in_units((u64)sizes[i] << PAGE_SHIFT, &su);
        printk(KERN_DEBUG "reg %d, base: %ld%cB, range: %ld%cB, type %s\n", (int)i, (long)b, bu, (long)z, su,
               mtrr_attrib_to_str(types[i]));
    }
}

} // namespace
early_param("enable_mtrr_cleanup", enable_cleanup_setup);
early_param("disable_mtrr_cleanup", disable_cleanup_setup);
early_param("mtrr_cleanup_debug", cleanup_debug_setup);
early_param("mtrr_chunk_size", chunk_size_setup);
early_param("mtrr_gran_size", gran_size_setup);
early_param("mtrr_spare_reg_nr", spare_reg_setup);

bool mtrr_cleanup(unsigned)
{
    if (!cleanup_enabled || !mtrr_if || !mtrr_if->use_intel_if)
        return false;
    if (boot_cpu_data.x86_vendor != X86_VENDOR_INTEL || mtrr_state.def_type != MTRR_TYPE_UNCACHABLE)
        return false;
    // Start-up runs alone: the tables need no lock.
    static unsigned long bases[MTRR_MAX_VAR_RANGES], sizes[MTRR_MAX_VAR_RANGES];
    static mtrr_type types[MTRR_MAX_VAR_RANGES];
    static u64 ram[MTRR_MAX_VAR_RANGES * 2 + 2][2];
    static mtrr_rules::cleanup_result results[mtrr_rules::CLEANUP_RESULTS];
    static mtrr_rules::cleanup_reg regs[MTRR_MAX_VAR_RANGES];
    const unsigned n = num_var_ranges;
    for (unsigned i = 0; i < n; i++) {
        mtrr_if->get(i, &bases[i], &sizes[i], &types[i]);
        if (sizes[i] && types[i] == MTRR_TYPE_UNCACHABLE && bases[i] < (1u << (20 - PAGE_SHIFT)))
            pr_warn("WARNING: BIOS bug: VAR MTRR %d contains strange UC entry under 1M, check with your system "
                    "vendor!\n",
                    (int)i);
    }
    unsigned nram = mtrr_rules::cleanup_ram_ranges(bases, sizes, types, n, ram, MTRR_MAX_VAR_RANGES * 2 + 2);
    if (nram == mtrr_rules::CLEANUP_OTHER_TYPE)
        return false;
    dump_ranges("original variable MTRRs", bases, sizes, types, n);
    u64 total = 0;
    for (unsigned i = 0; i < nram; i++)
        total += ram[i][1] - ram[i][0];
    pr_info("total RAM covered: %ldM\n", (long)(total >> (20 - PAGE_SHIFT)));

    const unsigned spare = cleanup_spare < n ? cleanup_spare : (n ? n - 1 : 0);
    u64 gran = 0, chunk = 0;
    // Sizes given on the command line are used when they lose nothing.
    if (cleanup_gran && cleanup_chunk) {
        u64 g = cleanup_gran >> PAGE_SHIFT, c = cleanup_chunk >> PAGE_SHIFT;
        u64 lost;
        if (g && c >= g && mtrr_rules::cleanup_layout(ram, nram, g, c, nullptr, 0, &lost) <= n - spare && !lost) {
            gran = g;
            chunk = c;
        }
    }
    if (!gran) {
        pr_info("invalid mtrr_gran_size or mtrr_chunk_size, will find optimal one\n");
        int best = mtrr_rules::cleanup_search(ram, nram, n, spare, results);
        if (cleanup_debug)
            for (unsigned i = 0; i < mtrr_rules::CLEANUP_RESULTS; i++)
                print_result(results[i]);
        if (best < 0) {
            pr_info("mtrr_cleanup: can not find optimal value\n");
            pr_info("please specify mtrr_gran_size/mtrr_chunk_size\n");
            return false;
        }
        pr_info("Found optimal setting for mtrr clean up\n");
        print_result(results[best]);
        gran = results[best].gran;
        chunk = results[best].chunk;
    }

    u64 lost;
    unsigned used = mtrr_rules::cleanup_layout(ram, nram, gran, chunk, regs, n, &lost);
    for (unsigned i = 0; i < n; i++) {
        mtrr_var_range &vr = mtrr_state.var_ranges[i];
        if (i >= used) {
            vr = {};
            bases[i] = sizes[i] = 0;
            types[i] = 0;
            continue;
        }
        const u64 b = regs[i].base, z = regs[i].size;
        vr.base_lo = (u32)(b << PAGE_SHIFT) | regs[i].type;
        vr.base_hi = (u32)((b & size_and_mask) >> (32 - PAGE_SHIFT));
        vr.mask_lo = (u32)((0 - z) << PAGE_SHIFT) | 0x800;
        vr.mask_hi = (u32)(((0 - z) & size_and_mask) >> (32 - PAGE_SHIFT));
        bases[i] = (unsigned long)b;
        sizes[i] = (unsigned long)z;
        types[i] = regs[i].type;
        char bu, su;
        unsigned long bv = size_in_units(b << PAGE_SHIFT, &bu), sv = size_in_units(z << PAGE_SHIFT, &su);
        pr_info("Setting variable MTRR %d, base: %ld%cB, range: %ld%cB, type %s\n", (int)i, (long)bv, bu, (long)sv,
                su, mtrr_attrib_to_str(regs[i].type));
    }
    dump_ranges("New variable MTRRs", bases, sizes, types, n);
    return true;
}

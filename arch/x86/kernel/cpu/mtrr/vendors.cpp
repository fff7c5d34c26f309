// The older register families: AMD K6 write-combining registers, Cyrix
// address range registers and Centaur memory configuration registers.
// Their encodings live in mtrr_rules.cpp (host-tested); this file only
// moves values in and out of the registers.
#include <tovix/errno.h>
#include <tovix/irqflags.h>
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

// The start-up rewrite of fragmented firmware layouts is not built yet:
// nothing is changed (see the area's notes).
bool mtrr_cleanup(unsigned) { return false; }

// The architectural variable and fixed registers: reading the firmware's
// layout, one register or the whole saved state written on this
// processor, and the type lookup over the saved state.
//
// Programming runs with caches disabled; an interrupt taken there would
// run uncached for its whole length, so the hardware mask is taken, not
// only the root stage's, and set_atomicity_lock guards the shared save
// slots of the default-type register and CR4.
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/irqflags.h>
#include <tovix/panic.h>
#include <tovix/printk.h>
#include <tovix/percpu.h>
#include <tovix/smp.h>
#include <tovix/spinlock.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/e820.h>
#include <tovix/x86/msr.h>
#include <tovix/x86/mtrr.h>
#include <tovix/x86/page.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/tlbflush.h>

#include "mtrr_internal.h"

extern "C" {
struct mtrr_state_type mtrr_state;
int mtrr_state_set;
u64 mtrr_tom2;
}
unsigned int mtrr_phys_bits = 36;

namespace {

constexpr unsigned long X86_CR0_CD_BIT = 1ul << 30;
constexpr u32 MTRRcap_FIX = 1u << 8;
constexpr u32 MTRRcap_WC = 1u << 10;
constexpr u32 DEF_TYPE_ENABLES = 0xC00;

DEFINE_RAW_SPINLOCK(set_atomicity_lock);
unsigned long cr4_saved;
u32 deftype_lo, deftype_hi;
unsigned long smp_changes_mask;

inline void write_cr0_raw(unsigned long v) { __asm__ __volatile__("mov %0, %%cr0" ::"r"(v) : "memory"); }
inline void wbinvd_here() { __asm__ __volatile__("wbinvd" ::: "memory"); }

void mtrr_wrmsr(u32 msr, u32 lo, u32 hi)
{
    if (wrmsrl_safe(msr, (u64)hi << 32 | lo))
        pr_err("MTRR: CPU %u: Writing MSR %x to %x:%x failed\n", (unsigned)raw_smp_processor_id(), msr, hi, lo);
}

void rdmsr_split(u32 msr, u32 *lo, u32 *hi)
{
    u64 v = rdmsrl(msr);
    *lo = (u32)v;
    *hi = (u32)(v >> 32);
}

// Caches off, global pages off, MTRRs off with uncachable default.
void prepare_set()
{
    write_cr0_raw(read_cr0() | X86_CR0_CD_BIT);
    wbinvd_here();
    if (boot_cpu_has(X86_FEATURE_PGE)) {
        cr4_saved = read_cr4();
        write_cr4(cr4_saved & ~(unsigned long)X86_CR4_PGE);
    }
    write_cr3(read_cr3());
    rdmsr_split(MSR_MTRRdefType, &deftype_lo, &deftype_hi);
    mtrr_wrmsr(MSR_MTRRdefType, deftype_lo & ~0xCFFu, deftype_hi);
    wbinvd_here();
}

void post_set()
{
    write_cr3(read_cr3());
    mtrr_wrmsr(MSR_MTRRdefType, deftype_lo, deftype_hi);
    write_cr0_raw(read_cr0() & ~X86_CR0_CD_BIT);
    if (boot_cpu_has(X86_FEATURE_PGE))
        write_cr4(cr4_saved);
}

// Holds the hardware mask and the programming lock for a scope.
class programming_guard {
public:
    programming_guard() : flags_(hard_local_irq_save())
    {
        raw_spin_lock(&set_atomicity_lock);
        prepare_set();
    }
    ~programming_guard()
    {
        post_set();
        raw_spin_unlock(&set_atomicity_lock);
        hard_local_irq_restore(flags_);
    }
    programming_guard(const programming_guard &) = delete;
    programming_guard &operator=(const programming_guard &) = delete;

private:
    unsigned long flags_;
};

constexpr u32 fixed_msrs[11] = {
    MSR_MTRRfix64K_00000, MSR_MTRRfix16K_80000, MSR_MTRRfix16K_A0000, 0x268, 0x269, 0x26A,
    0x26B,                0x26C,                0x26D,                0x26E, 0x26F,
};

bool set_fixed_ranges(const mtrr_type *frs)
{
    bool changed = false;
    for (unsigned i = 0; i < 11; i++) {
        u32 lo, hi, want_lo = 0, want_hi = 0;
        for (unsigned b = 0; b < 4; b++) {
            want_lo |= (u32)frs[i * 8 + b] << (8 * b);
            want_hi |= (u32)frs[i * 8 + 4 + b] << (8 * b);
        }
        rdmsr_split(fixed_msrs[i], &lo, &hi);
        if (lo != want_lo || hi != want_hi) {
            mtrr_wrmsr(fixed_msrs[i], want_lo, want_hi);
            changed = true;
        }
    }
    return changed;
}

bool set_mtrr_var_ranges(unsigned index, const mtrr_var_range *vr)
{
    bool changed = false;
    u32 lo, hi;
    u32 hi_bits = (u32)(size_and_mask >> 20);
    rdmsr_split(MTRRphysBase_MSR(index), &lo, &hi);
    if ((vr->base_lo & 0xFFFFF0FFu) != (lo & 0xFFFFF0FFu) || (vr->base_hi & hi_bits) != (hi & hi_bits)) {
        mtrr_wrmsr(MTRRphysBase_MSR(index), vr->base_lo, vr->base_hi);
        changed = true;
    }
    rdmsr_split(MTRRphysMask_MSR(index), &lo, &hi);
    if ((vr->mask_lo & 0xFFFFF800u) != (lo & 0xFFFFF800u) || (vr->mask_hi & hi_bits) != (hi & hi_bits)) {
        mtrr_wrmsr(MTRRphysMask_MSR(index), vr->mask_lo, vr->mask_hi);
        changed = true;
    }
    return changed;
}

bool amd_fam15_or_later() { return boot_cpu_data.x86_vendor == X86_VENDOR_AMD && boot_cpu_data.x86 >= 15; }

unsigned long set_mtrr_state()
{
    unsigned long change_mask = 0;
    for (unsigned i = 0; i < num_var_ranges; i++)
        if (set_mtrr_var_ranges(i, &mtrr_state.var_ranges[i]))
            change_mask |= MTRR_CHANGE_MASK_VARIABLE;
    if (mtrr_state.have_fixed) {
        if (amd_fam15_or_later()) {
            u32 lo, hi;
            rdmsr_split(MSR_K8_SYSCFG, &lo, &hi);
            if (lo & K8_MTRRFIXRANGE_DRAM_MODIFY) {
                pr_err("[Firmware Warn]: MTRR: CPU %u: SYSCFG[MtrrFixDramModEn] not cleared by BIOS, clearing this "
                       "bit\n",
                       (unsigned)raw_smp_processor_id());
                mtrr_wrmsr(MSR_K8_SYSCFG, lo & ~K8_MTRRFIXRANGE_DRAM_MODIFY, hi);
            }
        }
        if (set_fixed_ranges(mtrr_state.fixed_ranges))
            change_mask |= MTRR_CHANGE_MASK_FIXED;
    }
    u32 want = (deftype_lo & ~0xCFFu) | mtrr_state.def_type | ((u32)mtrr_state.enabled << 10);
    if (want != deftype_lo) {
        deftype_lo = want;
        change_mask |= MTRR_CHANGE_MASK_DEFTYPE;
    }
    return change_mask;
}

void print_state()
{
    pr_debug("MTRR default type: %s\n", mtrr_attrib_to_str(mtrr_state.def_type));
    pr_debug("MTRR fixed ranges %sabled:\n", (mtrr_state.enabled & MTRR_STATE_MTRR_FIXED_ENABLED) ? "en" : "dis");
    pr_debug("MTRR variable ranges %sabled:\n", (mtrr_state.enabled & MTRR_STATE_MTRR_ENABLED) ? "en" : "dis");
    int high_width = (int)((mtrr_phys_bits - 32 + 3) / 4);
    for (unsigned i = 0; i < num_var_ranges; i++) {
        const mtrr_var_range &r = mtrr_state.var_ranges[i];
        if (r.mask_lo & 0x800)
            pr_debug("  %u base %0*X%05X000 mask %0*X%05X000 %s\n", i, high_width, r.base_hi, r.base_lo >> 12,
                     high_width, r.mask_hi, r.mask_lo >> 12, mtrr_attrib_to_str((int)(r.base_lo & 0xFF)));
        else
            pr_debug("  %u disabled\n", i);
    }
    if (mtrr_tom2)
        pr_debug("TOM2: %016llx aka %lldM\n", (unsigned long long)mtrr_tom2,
                 (long long)(mtrr_tom2 >> 20));
}

} // namespace

void get_fixed_ranges(mtrr_type *frs)
{
    for (unsigned i = 0; i < 11; i++) {
        u64 v = rdmsrl(fixed_msrs[i]);
        for (unsigned b = 0; b < 8; b++)
            frs[i * 8 + b] = (mtrr_type)(v >> (8 * b));
    }
}

void mtrr_state_warn(void)
{
    unsigned long mask = smp_changes_mask;
    if (!mask)
        return;
    if (mask & MTRR_CHANGE_MASK_FIXED)
        pr_warn("mtrr: your CPUs had inconsistent fixed MTRR settings\n");
    if (mask & MTRR_CHANGE_MASK_VARIABLE)
        pr_warn("mtrr: your CPUs had inconsistent variable MTRR settings\n");
    if (mask & MTRR_CHANGE_MASK_DEFTYPE)
        pr_warn("mtrr: your CPUs had inconsistent MTRRdefType settings\n");
    pr_info("mtrr: probably your BIOS does not setup all CPUs.\n");
    pr_info("mtrr: corrected configuration.\n");
}

extern "C" {

void get_mtrr_state(void)
{
    u32 lo, hi;
    rdmsr_split(MSR_MTRRcap, &lo, &hi);
    mtrr_state.have_fixed = (lo & MTRRcap_FIX) ? 1 : 0;
    for (unsigned i = 0; i < num_var_ranges; i++) {
        mtrr_var_range &r = mtrr_state.var_ranges[i];
        rdmsr_split(MTRRphysBase_MSR(i), &r.base_lo, &r.base_hi);
        rdmsr_split(MTRRphysMask_MSR(i), &r.mask_lo, &r.mask_hi);
    }
    if (mtrr_state.have_fixed)
        get_fixed_ranges(mtrr_state.fixed_ranges);
    rdmsr_split(MSR_MTRRdefType, &lo, &hi);
    mtrr_state.def_type = (mtrr_type)(lo & 0xFF);
    mtrr_state.enabled = (u8)((lo & DEF_TYPE_ENABLES) >> 10);
    if (amd_fam15_or_later()) {
        u32 slo, shi;
        rdmsr_split(MSR_K8_SYSCFG, &slo, &shi);
        if ((slo & (K8_MTRR_TOM2_ENABLE | K8_MTRR_TOM2_FORCE_WB)) == (K8_MTRR_TOM2_ENABLE | K8_MTRR_TOM2_FORCE_WB))
            mtrr_tom2 = rdmsrl(MSR_K8_TOP_MEM2) & 0x0000FFFFFF800000ull;
    }
    print_state();
    // The boot processor's own registers go through the full sequence
    // once, as every secondary's will.
    {
        programming_guard g;
        smp_changes_mask |= set_mtrr_state();
    }
    smp_changes_mask = 0;
    mtrr_state_set = 1;
}

void generic_set_all(void)
{
    unsigned long mask;
    {
        programming_guard g;
        mask = set_mtrr_state();
    }
    for (unsigned bit = 0; bit < 3; bit++)
        if (mask & (1ul << bit))
            __atomic_fetch_or(&smp_changes_mask, 1ul << bit, __ATOMIC_RELAXED);
}

void generic_set_mtrr(unsigned int reg, unsigned long base, unsigned long size, mtrr_type type)
{
    mtrr_var_range *vr = &mtrr_state.var_ranges[reg];
    unsigned long flags;
    local_irq_save(flags);
    {
        programming_guard g;
        if (size == 0) {
            mtrr_wrmsr(MTRRphysMask_MSR(reg), 0, 0);
            *vr = {};
        } else {
            u64 b = base, s = size;
            vr->base_lo = (u32)(b << 12) | type;
            vr->base_hi = (u32)((b & size_and_mask) >> 20);
            vr->mask_lo = (u32)((0 - s) << 12) | 0x800;
            vr->mask_hi = (u32)(((0 - s) & size_and_mask) >> 20);
            mtrr_wrmsr(MTRRphysBase_MSR(reg), vr->base_lo, vr->base_hi);
            mtrr_wrmsr(MTRRphysMask_MSR(reg), vr->mask_lo, vr->mask_hi);
        }
    }
    local_irq_restore(flags);
}

void generic_get_mtrr(unsigned int reg, unsigned long *base, unsigned long *size, mtrr_type *type)
{
    u32 mlo, mhi, blo, bhi;
    rdmsr_split(MTRRphysMask_MSR(reg), &mlo, &mhi);
    if (!(mlo & 0x800)) {
        *base = 0;
        *size = 0;
        *type = 0;
        return;
    }
    rdmsr_split(MTRRphysBase_MSR(reg), &blo, &bhi);
    u64 mask = ((u64)mhi << 20) | (mlo >> 12);
    bool fixed;
    u64 pages = mtrr_rules::var_size_pages(mask, size_or_mask, &fixed);
    if (fixed) {
        pr_warn("mtrr: your BIOS has configured an incorrect mask, fixing it.\n");
        add_taint(TAINT_FIRMWARE_WORKAROUND, LOCKDEP_STILL_OK);
    }
    *size = (unsigned long)pages;
    *base = (unsigned long)(((u64)bhi << 20) | (blo >> 12));
    *type = (mtrr_type)(blo & 0xFF);
}

int generic_get_free_region(unsigned long base, unsigned long size, int replace_reg)
{
    (void)base;
    (void)size;
    if (replace_reg >= 0 && (unsigned)replace_reg < num_var_ranges)
        return replace_reg;
    for (unsigned i = 0; i < num_var_ranges; i++) {
        unsigned long lbase, lsize;
        mtrr_type ltype;
        mtrr_if->get(i, &lbase, &lsize, &ltype);
        if (lsize == 0)
            return (int)i;
    }
    return -ENOSPC;
}

int generic_validate_add_page(unsigned long base, unsigned long size, unsigned int type)
{
    const cpuinfo_x86 &c = boot_cpu_data;
    if (c.x86_vendor == X86_VENDOR_INTEL && c.x86 == 6 && c.x86_model == 1 && c.x86_mask <= 7) {
        if (base & ((1ul << (22 - 12)) - 1)) {
            pr_warn("mtrr: base(0x%lx000) is not 4 MiB aligned\n", base);
            return -EINVAL;
        }
        if (!(base + size < 0x70000 || base > 0x7003F) &&
            (type == MTRR_TYPE_WRCOMB || type == MTRR_TYPE_WRBACK)) {
            pr_warn("mtrr: writable mtrr between 0x70000000 and 0x7003FFFF may hang the CPU.\n");
            return -EINVAL;
        }
    }
    if (!mtrr_rules::pow2_aligned(base, size)) {
        pr_warn("mtrr: base(0x%lx000) is not aligned on a size(0x%lx000) boundary\n", base, size);
        return -EINVAL;
    }
    return 0;
}

int generic_have_wrcomb(void) { return (rdmsrl(MSR_MTRRcap) & MTRRcap_WC) ? 1 : 0; }
int positive_have_wrcomb(void) { return 1; }

u8 mtrr_type_lookup(u64 start, u64 end)
{
    if (!mtrr_state_set)
        return MTRR_TYPE_INVALID;
    return mtrr_rules::type_lookup(mtrr_state, num_var_ranges, mtrr_tom2, start, end);
}

const struct mtrr_ops generic_mtrr_ops = {
    .vendor = 0,
    .use_intel_if = 1,
    .set = generic_set_mtrr,
    .set_all = generic_set_all,
    .get = generic_get_mtrr,
    .get_free_region = generic_get_free_region,
    .validate_add_page = generic_validate_add_page,
    .have_wrcomb = generic_have_wrcomb,
};

} // extern "C"

// ---- Trim: RAM no write-back range covers would run uncached; it is
// withdrawn instead.
namespace {
bool disable_mtrr_trim;
int disable_mtrr_trim_setup(char *)
{
    disable_mtrr_trim = true;
    return 0;
}
} // namespace
early_param("disable_mtrr_trim", disable_mtrr_trim_setup);

extern "C" int mtrr_trim_uncached_memory(unsigned long end_pfn)
{
    if (!mtrr_if || !mtrr_if->use_intel_if || disable_mtrr_trim)
        return 0;
    if (boot_cpu_data.x86_vendor != X86_VENDOR_INTEL)
        return 0;
    if (mtrr_state.def_type != MTRR_TYPE_UNCACHABLE)
        return 0;
    static unsigned long tb[MTRR_MAX_VAR_RANGES], ts[MTRR_MAX_VAR_RANGES];
    static mtrr_type tt[MTRR_MAX_VAR_RANGES];
    unsigned wb = 0, other = 0;
    for (unsigned i = 0; i < num_var_ranges; i++) {
        mtrr_if->get(i, &tb[i], &ts[i], &tt[i]);
        if (!ts[i])
            continue;
        if (tt[i] == MTRR_TYPE_WRBACK)
            wb++;
        else if (tt[i] != MTRR_TYPE_UNCACHABLE)
            other++;
    }
    if (!wb && !other) {
        pr_info("CPU MTRRs all blank - virtualized system.\n");
        return 0;
    }
    if (!wb || other)
        return 0;
    static u64 gaps[MTRR_MAX_VAR_RANGES + 2][2];
    unsigned ng = mtrr_rules::trim_gaps(tb, ts, tt, num_var_ranges, mtrr_tom2 >> 12, end_pfn, gaps,
                                        MTRR_MAX_VAR_RANGES + 2);
    u64 lost = 0;
    for (unsigned i = 0; i < ng; i++)
        lost += e820_update_range(gaps[i][0] << 12, (gaps[i][1] - gaps[i][0]) << 12, E820_RAM, E820_RESERVED);
    if (!lost)
        return 0;
    pr_warn("WARNING: BIOS bug: CPU MTRRs don't cover all of memory, losing %lluMB of RAM.\n",
            (unsigned long long)(lost >> 20));
    if (!changed_by_mtrr_cleanup)
        WARN_ON(1);
    pr_info("update e820 for mtrr\n");
    e820_sanitize(&e820);
    return 1;
}

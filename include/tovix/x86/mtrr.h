// Memory type range registers: the kernel's copy of the firmware's layout,
// the type lookup the page-attribute code asks, reference-counted ranges
// for drivers, and the register families behind one operations table.
//
// Bases and sizes of the _page functions and of every operation are in
// 4 KiB pages; mtrr_add and mtrr_del take bytes.  Changes are serialised by
// mtrr_mutex under the CPU hot-plug read lock and reach every online
// processor together through the machine-stop rendezvous; the programming
// itself runs with hardware interrupts masked and caches off.
#pragma once

#include <tovix/types.h>
#include <uapi/tovix/x86/mtrr.h>

#ifndef MTRR_TYPE_INVALID
#define MTRR_TYPE_INVALID 0xFF
#endif

using mtrr_type = u8;

constexpr unsigned MTRR_MAX_VAR_RANGES = 256;
constexpr unsigned MTRR_NUM_FIXED_RANGES = 88;
constexpr unsigned MTRR_STATE_MTRR_FIXED_ENABLED = 1;
constexpr unsigned MTRR_STATE_MTRR_ENABLED = 2;
constexpr unsigned MTRR_CHANGE_MASK_FIXED = 1;
constexpr unsigned MTRR_CHANGE_MASK_VARIABLE = 2;
constexpr unsigned MTRR_CHANGE_MASK_DEFTYPE = 4;
constexpr int MTRR_TO_PHYS_WC_OFFSET = 1000;

// Architectural registers.
constexpr u32 MSR_MTRRcap = 0xFE;
constexpr u32 MSR_MTRRdefType = 0x2FF;
constexpr u32 MSR_MTRRfix64K_00000 = 0x250;
constexpr u32 MSR_MTRRfix16K_80000 = 0x258;
constexpr u32 MSR_MTRRfix16K_A0000 = 0x259;
constexpr u32 MSR_MTRRfix4K_C0000 = 0x268;
constexpr inline u32 MTRRphysBase_MSR(unsigned reg) { return 0x200 + 2 * reg; }
constexpr inline u32 MTRRphysMask_MSR(unsigned reg) { return 0x201 + 2 * reg; }
constexpr u32 MSR_K8_SYSCFG = 0xC0010010;
constexpr u32 MSR_K8_TOP_MEM2 = 0xC001001D;
constexpr u32 K8_MTRRFIXRANGE_DRAM_MODIFY = 1u << 19;
constexpr u32 K8_MTRR_TOM2_ENABLE = 1u << 21;
constexpr u32 K8_MTRR_TOM2_FORCE_WB = 1u << 22;
// AMD K6 write-combining registers, both in one MSR.
constexpr u32 MSR_K6_UWCCR = 0xC0000085;
// Centaur/IDT memory configuration registers.
constexpr u32 MSR_IDT_MCR0 = 0x110;

extern "C" {

struct seq_file;
struct file;

struct mtrr_var_range {
    u32 base_lo;
    u32 base_hi;
    u32 mask_lo;
    u32 mask_hi;
};

struct mtrr_state_type {
    struct mtrr_var_range var_ranges[MTRR_MAX_VAR_RANGES];
    mtrr_type fixed_ranges[MTRR_NUM_FIXED_RANGES];
    unsigned char enabled;
    unsigned char have_fixed;
    mtrr_type def_type;
};

// One register family.  All bases and sizes in pages.
struct mtrr_ops {
    u32 vendor;
    u32 use_intel_if;
    void (*set)(unsigned int reg, unsigned long base, unsigned long size, mtrr_type type);
    void (*set_all)(void);
    void (*get)(unsigned int reg, unsigned long *base, unsigned long *size, mtrr_type *type);
    int (*get_free_region)(unsigned long base, unsigned long size, int replace_reg);
    int (*validate_add_page)(unsigned long base, unsigned long size, unsigned int type);
    int (*have_wrcomb)(void);
};

extern const char *const mtrr_strings[MTRR_NUM_TYPES];
const char *mtrr_attrib_to_str(int x);

extern const struct mtrr_ops generic_mtrr_ops;
extern const struct mtrr_ops amd_mtrr_ops;
extern const struct mtrr_ops cyrix_mtrr_ops;
extern const struct mtrr_ops centaur_mtrr_ops;
extern const struct mtrr_ops *mtrr_if;
void set_mtrr_ops(const struct mtrr_ops *ops);

extern struct mtrr_state_type mtrr_state;
extern int mtrr_state_set;
extern u64 mtrr_tom2;
extern unsigned int num_var_ranges;
extern unsigned int mtrr_usage_table[MTRR_MAX_VAR_RANGES];
extern u64 size_or_mask, size_and_mask;
extern bool mtrr_aps_delayed_init;
extern bool changed_by_mtrr_cleanup;

// Drivers and the page-attribute code.
int mtrr_add(unsigned long base, unsigned long size, unsigned int type, bool increment);
int mtrr_add_page(unsigned long base, unsigned long size, unsigned int type, bool increment);
int mtrr_del(int reg, unsigned long base, unsigned long size);
int mtrr_del_page(int reg, unsigned long base, unsigned long size);
int arch_phys_wc_add(unsigned long base, unsigned long size);
void arch_phys_wc_del(int handle);
int phys_wc_to_mtrr_index(int handle);
u8 mtrr_type_lookup(u64 start, u64 end);

// Start-up, bring-up, suspend and resume.
void mtrr_bp_init(void);
int mtrr_trim_uncached_memory(unsigned long end_pfn);
void mtrr_ap_init(void);
void mtrr_save_state(void);
void set_mtrr_aps_delayed_init(void);
void mtrr_aps_init(void);
void mtrr_bp_restore(void);
void mtrr_save_fixed_ranges(void *info);

// The architectural family (generic.cpp).
void generic_set_mtrr(unsigned int reg, unsigned long base, unsigned long size, mtrr_type type);
void generic_set_all(void);
void generic_get_mtrr(unsigned int reg, unsigned long *base, unsigned long *size, mtrr_type *type);
int generic_get_free_region(unsigned long base, unsigned long size, int replace_reg);
int generic_validate_add_page(unsigned long base, unsigned long size, unsigned int type);
int generic_have_wrcomb(void);
int positive_have_wrcomb(void);
void get_mtrr_state(void);
void set_mtrr(unsigned int reg, unsigned long base, unsigned long size, mtrr_type type);

} // extern "C"

// Pure rules shared by the kernel and the host tests (mtrr_rules.cpp):
// nothing here touches a register or takes a lock.
namespace mtrr_rules {

// The type of [start, end) over a state; 0xFF when MTRRs are off.
u8 type_lookup(const mtrr_state_type &st, unsigned nvar, u64 tom2, u64 start, u64 end);
// Whether the page range [base, base + size) is a power of two in size
// and aligned to it.
bool pow2_aligned(unsigned long base, unsigned long size);
// What an add of [base, base + size) of a type does over the registers in
// use (sizes[i] 0: unused).  An answer of 0 or more is a register holding
// the request with the same type (the add counts one more use); -1 asks
// for a new register, *replace naming the one register of the same type
// the request encloses (-1 none, -2 several); -EINVAL is a conflict with
// register *conflict, *mismatch telling a type clash inside it from an
// overlap.
int add_plan(const unsigned long *bases, const unsigned long *sizes, const mtrr_type *types, unsigned n,
             unsigned long base, unsigned long size, unsigned type, int *replace, int *conflict, bool *mismatch);
// The page ranges [gaps[i][0], gaps[i][1]) below end_pfn that no
// write-back register (less the uncachable ones) nor the TOM2 range above
// 4 GiB covers: the RAM the trim withdraws.  Returns the count, at most
// max_gaps.
unsigned trim_gaps(const unsigned long *bases, const unsigned long *sizes, const mtrr_type *types, unsigned n,
                   u64 tom2_pages, u64 end_pfn, u64 (*gaps)[2], unsigned max_gaps);
// The start-up cleanup, in pages.  The write-back RAM of the variable
// ranges (write-back less uncachable), merged and sorted into ram; returns
// the count, or CLEANUP_OTHER_TYPE when a register has another type (no
// cleanup then).
constexpr unsigned CLEANUP_OTHER_TYPE = ~0u;
unsigned cleanup_ram_ranges(const unsigned long *bases, const unsigned long *sizes, const mtrr_type *types,
                            unsigned n, u64 (*ram)[2], unsigned max_ram);
struct cleanup_reg {
    u64 base, size;
    u8 type;
};
// The registers covering ram in whole granules, each range either as it is
// or as write-back up to a whole chunk with an uncachable hole above it:
// the count (all of them; at most max stored), *lost the pages left out.
unsigned cleanup_layout(const u64 (*ram)[2], unsigned nram, u64 gran, u64 chunk, cleanup_reg *regs, unsigned max,
                        u64 *lost);
struct cleanup_result {
    u64 gran, chunk; // pages
    unsigned regs;
    u64 lost;
    bool bad; // more registers than may be used
};
// Granules from 64 KiB to 2 GiB, chunks from the granule while below 4 GiB.
constexpr u64 CLEANUP_MIN_GRAN = (64 << 10) >> 12;
constexpr u64 CLEANUP_MAX_GRAN = (2ull << 30) >> 12;
constexpr u64 CLEANUP_CHUNK_BELOW = (4ull << 30) >> 12;
constexpr unsigned CLEANUP_RESULTS = 136;
// Every combination in search order into results; the index of the
// loss-free usable one with the fewest registers (the first such in search
// order), or -1.  spare is limited to one less than nvar.
int cleanup_search(const u64 (*ram)[2], unsigned nram, unsigned nvar, unsigned spare,
                   cleanup_result results[CLEANUP_RESULTS]);
// Types that may overlap: either uncachable, or write-through with write-back.
bool types_compatible(unsigned t1, unsigned t2);
// The register's size in pages from its mask, with the firmware's bad mask
// fixed; *fixed tells whether it had to be.
u64 var_size_pages(u64 mask_pages, u64 size_or_mask, bool *fixed);

// AMD K6: one 32-bit half per register.
u32 k6_encode(unsigned long base, unsigned long size, unsigned type);
void k6_decode(u32 value, unsigned long *base, unsigned long *size, mtrr_type *type);
bool k6_valid(unsigned long base, unsigned long size, unsigned type);
// Cyrix ARRs: three address bytes and a size code; region-control values.
void cyrix_encode(unsigned reg, unsigned long base, unsigned long size, unsigned type, u8 arr[3], u8 *rcr);
void cyrix_decode(unsigned reg, const u8 arr[3], u8 rcr, unsigned long *base, unsigned long *size, mtrr_type *type);
int cyrix_free_region(const unsigned long sizes[8], unsigned long size, int replace_reg);
// Centaur MCRs: the high and low halves.
void centaur_encode(unsigned long base, unsigned long size, u32 *lo, u32 *hi);
void centaur_decode(u32 lo, u32 hi, unsigned long *base, unsigned long *size, mtrr_type *type);

} // namespace mtrr_rules

// Hibernation's processor side on 32-bit x86 with PAE: the nosave data
// section, and the temporary page tables the switch to a loaded image runs
// on.  The switch itself (restore_image) and the register save
// (swsusp_arch_suspend) are in hibernate_asm_32.S.
//
// The tables are built only from safe frames (ones the image will not
// overwrite), because the switch copies pages over everything else,
// including the boot kernel's own page tables.

#include "../../../kernel/power/power.h"

#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/mm.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/desc.h>
#include <tovix/x86/page.h>
#include <tovix/x86/pgtable.h>
#include <tovix/x86/pgtable_types.h>
#include <tovix/x86/suspend.h>

static_assert(__builtin_offsetof(struct pbe, address) == 0);
static_assert(__builtin_offsetof(struct pbe, orig_address) == 4);
static_assert(__builtin_offsetof(struct pbe, next) == 8);

namespace {

constexpr unsigned int PTRS_PER_PGD_PAE = 4;
constexpr u64 PGD_PRESENT = 0x1;
// Page table: present, writable, user, accessed, dirty.
constexpr u64 PMD_TABLE_ATTR = 0x67;
// 2 MiB page: present, writable, accessed, dirty, large, global.
constexpr u64 PMD_LARGE_ATTR = 0x1E3;
// 4 KiB page: present, writable, accessed, dirty, global.
constexpr u64 PTE_ATTR = 0x163;
constexpr unsigned long PFNS_PER_PMD_ENTRY = PTRS_PER_PTE;

u64 phys_of(const void *p) { return (u64)__pa(p); }

} // namespace

extern "C" {

u64 *resume_pg_dir;

// Where restore_image finds the descriptor-table pointer to load: a link
// time constant, the same in the boot kernel and in the image.
extern struct desc_ptr *const restore_gdt_desc;
struct desc_ptr *const restore_gdt_desc = &saved_context.gdt_desc;

int pfn_is_nosave(unsigned long pfn)
{
    const unsigned long begin = PFN_DOWN(__pa(__nosave_begin));
    const unsigned long end = PFN_UP(__pa(__nosave_end));
    return pfn >= begin && pfn < end;
}

int resume_physical_mapping_init(u64 *pgd, unsigned long end_pfn, bool use_pse)
{
    u64 *pmd = (u64 *)get_safe_page(GFP_ATOMIC_CTX);
    if (!pmd)
        return -ENOMEM;
    pgd[PTRS_PER_PGD_PAE - 1] = phys_of(pmd) | PGD_PRESENT;
    unsigned long pfn = 0;
    for (unsigned int i = 0; i < PTRS_PER_PMD && pfn < end_pfn; i++) {
        if (use_pse) {
            // The last large page is made whole even past end_pfn.
            pmd[i] = ((u64)pfn << PAGE_SHIFT) | (PMD_LARGE_ATTR & __supported_pte_mask);
            pfn += PFNS_PER_PMD_ENTRY;
            continue;
        }
        u64 *pte = (u64 *)get_safe_page(GFP_ATOMIC_CTX);
        if (!pte)
            return -ENOMEM;
        pmd[i] = phys_of(pte) | PMD_TABLE_ATTR;
        for (unsigned int j = 0; j < PTRS_PER_PTE && pfn < end_pfn; j++, pfn++)
            pte[j] = ((u64)pfn << PAGE_SHIFT) | (PTE_ATTR & __supported_pte_mask);
    }
    return 0;
}

int swsusp_arch_resume(void)
{
    u64 *pgd = (u64 *)get_safe_page(GFP_ATOMIC_CTX);
    if (!pgd)
        return -ENOMEM;
    // Only the kernel's quarter is mapped; the others see the zero page as
    // an empty middle-level table.
    for (unsigned int i = 0; i < PTRS_PER_PGD_PAE; i++)
        pgd[i] = phys_of(empty_zero_page) | PGD_PRESENT;
    const int error = resume_physical_mapping_init(pgd, max_low_pfn, boot_cpu_has(X86_FEATURE_PSE));
    if (error)
        return error;
    resume_pg_dir = pgd;
    restore_image();
    return 0;
}

} // extern "C"

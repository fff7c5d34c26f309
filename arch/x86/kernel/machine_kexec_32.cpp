// The machine end of kexec: the page tables that let the relocation stub
// run from its control page both at the page's kernel address and at its
// physical address, and the jump itself.
//
// Only the prepared image's own five table pages are allocated here; the
// control page belongs to the image.  Both preparation and clean-up leave
// every pointer they free cleared, so a clean-up after a failed
// preparation frees nothing twice.
#include <tovix/kexec.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/irqflags.h>
#include <tovix/mm.h>
#include <tovix/string.h>
#include <tovix/x86/cacheflush.h>
#include <tovix/x86/desc.h>
#include <tovix/x86/page.h>
#include <tovix/x86/pgtable_types.h>
#include <tovix/x86/segment.h>

static_assert(KEXEC_CONTROL_CODE_MAX_SIZE == 2048);

namespace {

constexpr u64 KEXEC_PDPT_FLAGS = 0x01; // a PAE top-level entry holds only "present"
constexpr u64 KEXEC_PMD_FLAGS = 0x67;  // present, writable, user, accessed, dirty
constexpr u64 KEXEC_PTE_FLAGS = 0x163; // present, writable, accessed, dirty, global

void free_transition_pgtable(struct kimage *image)
{
    struct page **tables[] = {&image->arch.pgd, &image->arch.pmd0, &image->arch.pmd1, &image->arch.pte0,
                              &image->arch.pte1};
    for (struct page **t : tables) {
        if (*t)
            __free_page(*t);
        *t = nullptr;
    }
}

u64 *table_of(struct page *p) { return static_cast<u64 *>(lowmem_page_address(p)); }

// Maps the control page at `vaddr` through the middle table `pmd` and the
// page table `pte`, entries written whole.
void map_control_page(struct kimage *image, unsigned long vaddr, struct page *pmd, struct page *pte,
                      unsigned long paddr)
{
    u64 *pgd = table_of(image->arch.pgd);
    u64 &top = pgd[vaddr >> 30];
    if (!(top & 1))
        top = page_to_phys(pmd) | KEXEC_PDPT_FLAGS;
    u64 *middle = static_cast<u64 *>(__va((unsigned long)(top & ~0xfffull)));
    u64 &mid = middle[(vaddr >> 21) & 0x1ff];
    if (!(mid & 1))
        mid = page_to_phys(pte) | KEXEC_PMD_FLAGS;
    u64 *last = static_cast<u64 *>(__va((unsigned long)(mid & ~0xfffull)));
    // Executable: the mask keeps NX off for this entry.
    last[(vaddr >> 12) & 0x1ff] = (u64)paddr | (KEXEC_PTE_FLAGS & __supported_pte_mask);
}

} // namespace

extern "C" {

int machine_kexec_prepare(struct kimage *image)
{
    set_pages_x(image->control_code_page, 1);
    struct page **tables[] = {&image->arch.pgd, &image->arch.pmd0, &image->arch.pmd1, &image->arch.pte0,
                              &image->arch.pte1};
    for (struct page **t : tables) {
        *t = alloc_page(GFP_KERNEL_CTX | GFP_ZEROED);
        if (!*t) {
            free_transition_pgtable(image);
            return -ENOMEM;
        }
    }
    void *control_page = lowmem_page_address(image->control_code_page);
    unsigned long paddr = __pa(control_page);
    map_control_page(image, (unsigned long)control_page, image->arch.pmd0, image->arch.pte0, paddr);
    map_control_page(image, paddr, image->arch.pmd1, image->arch.pte1, paddr);
    return 0;
}

void machine_kexec_cleanup(struct kimage *image)
{
    if (image->control_code_page)
        set_pages_nx(image->control_code_page, 1);
    free_transition_pgtable(image);
}

void machine_kexec(struct kimage *image)
{
    // From here on no interrupt may arrive: the tables below have limit 0.
    local_irq_disable();
    hard_local_irq_disable();
    __asm__ __volatile__("movl %0, %%db7\n\t"
                         "movl %0, %%db0\n\t"
                         "movl %0, %%db1\n\t"
                         "movl %0, %%db2\n\t"
                         "movl %0, %%db3" ::"r"(0ul));

    void *control_page = lowmem_page_address(image->control_code_page);
    memcpy(control_page, reinterpret_cast<const void *>(&relocate_kernel), KEXEC_CONTROL_CODE_MAX_SIZE);

    unsigned long page_list[PAGES_NR] = {};
    page_list[PA_CONTROL_PAGE] = __pa(control_page);
    page_list[VA_CONTROL_PAGE] = (unsigned long)control_page;
    page_list[PA_PGD] = (unsigned long)page_to_phys(image->arch.pgd);
    if (image->type == KEXEC_TYPE_DEFAULT)
        page_list[PA_SWAP_PAGE] = (unsigned long)page_to_phys(image->swap_page);

    // The segment registers keep their cached flat descriptors; the tables
    // are never read again.
    __asm__ __volatile__("ljmp $%c0, $1f\n1:\n\t"
                         "movl %1, %%ds\n\t"
                         "movl %1, %%es\n\t"
                         "movl %1, %%fs\n\t"
                         "movl %1, %%gs\n\t"
                         "movl %1, %%ss" ::"i"(__KERNEL_CS),
                         "r"((unsigned long)__KERNEL_DS)
                         : "memory");
    struct desc_ptr empty = {.size = 0, .address = 0xc0000000ul};
    __asm__ __volatile__("lgdt %0" ::"m"(empty));
    __asm__ __volatile__("lidt %0" ::"m"(empty));

    using relocate_fn = unsigned long (*)(unsigned long, unsigned long, unsigned long, unsigned int, unsigned int);
    auto relocate = reinterpret_cast<relocate_fn>(control_page);
    image->start = relocate(image->head, (unsigned long)page_list, image->start, 1, image->preserve_context);
    // Only a context-preserving jump comes back, and loading refuses it.
    for (;;)
        __asm__ __volatile__("hlt");
}

} // extern "C"

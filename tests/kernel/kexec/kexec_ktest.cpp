// The machine's kexec preparation on real pages: the image's tables map
// the control page at its kernel address and at its physical address, each
// through its own middle table and page table, executable; the kernel's
// own mapping of the page is executable while the image holds it, and the
// clean-up makes it non-executable again and drops the tables (a second
// clean-up frees nothing twice).  The relocation stub fits its half page.
#include <tovix/kexec.h>
#include <tovix/gfp.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/x86/cacheflush.h>
#include <tovix/x86/page.h>
#include <tovix/x86/pgtable_types.h>

namespace {

constexpr u64 ADDR_MASK = 0x000ffffffffff000ull;
constexpr u64 NX = 1ull << 63;

struct walk {
    u64 top, mid, last;
};

// The three entries `vaddr` goes through in the image's tables.
walk walk_image_tables(struct kimage *image, unsigned long vaddr)
{
    walk w{};
    auto *pgd = static_cast<u64 *>(lowmem_page_address(image->arch.pgd));
    w.top = pgd[vaddr >> 30];
    if (!(w.top & 1))
        return w;
    auto *mid = static_cast<u64 *>(__va((unsigned long)(w.top & ADDR_MASK)));
    w.mid = mid[(vaddr >> 21) & 0x1ff];
    if (!(w.mid & 1))
        return w;
    auto *last = static_cast<u64 *>(__va((unsigned long)(w.mid & ADDR_MASK)));
    w.last = last[(vaddr >> 12) & 0x1ff];
    return w;
}

bool kernel_maps_executable(void *addr)
{
    unsigned int level;
    pte_t *pte = lookup_address((unsigned long)addr, &level);
    return pte && !(pte_val(*pte) & NX);
}

void prepare_maps_control_page_twice(ktest *t)
{
    auto *image = static_cast<struct kimage *>(kzalloc(sizeof(struct kimage), GFP_KERNEL_CTX));
    KT_EXPECT(t, image != nullptr);
    if (!image)
        return;
    image->control_code_page = alloc_page(GFP_KERNEL_CTX);
    KT_EXPECT(t, image->control_code_page != nullptr);
    if (!image->control_code_page) {
        kfree(image);
        return;
    }
    void *cp = lowmem_page_address(image->control_code_page);
    unsigned long paddr = __pa(cp);

    KT_EXPECT_EQ(t, machine_kexec_prepare(image), 0);
    struct page *tables[] = {image->arch.pgd, image->arch.pmd0, image->arch.pmd1, image->arch.pte0,
                             image->arch.pte1};
    for (struct page *p : tables)
        KT_EXPECT(t, p != nullptr);
    if (image->arch.pgd && image->arch.pte1) {
        struct {
            const char *what;
            unsigned long vaddr;
            struct page *pmd, *pte;
        } rows[] = {
            {"kernel address", (unsigned long)cp, image->arch.pmd0, image->arch.pte0},
            {"physical address", paddr, image->arch.pmd1, image->arch.pte1},
        };
        for (const auto &r : rows) {
            walk w = walk_image_tables(image, r.vaddr);
            // The top level holds "present" alone: other bits are reserved
            // there and would fault on loading CR3.
            KT_EXPECT_EQ(t, w.top, page_to_phys(r.pmd) | 0x01);
            KT_EXPECT_EQ(t, w.mid, page_to_phys(r.pte) | 0x67);
            KT_EXPECT_EQ(t, w.last & ADDR_MASK, paddr);
            KT_EXPECT_EQ(t, w.last & 0xfff, 0x163);
            KT_EXPECT(t, !(w.last & NX));
        }
        // Nothing else is mapped: the other top-level slots are empty.
        auto *pgd = static_cast<u64 *>(lowmem_page_address(image->arch.pgd));
        int present = 0;
        for (int i = 0; i < 4; i++)
            present += pgd[i] & 1;
        KT_EXPECT_EQ(t, present, 2);
    }
    KT_EXPECT(t, kernel_maps_executable(cp));

    machine_kexec_cleanup(image);
    struct page *after[] = {image->arch.pgd, image->arch.pmd0, image->arch.pmd1, image->arch.pte0,
                            image->arch.pte1};
    for (struct page *p : after)
        KT_EXPECT(t, p == nullptr);
    KT_EXPECT(t, !kernel_maps_executable(cp));
    // Again, as the generic free does after a failed load: nothing left.
    machine_kexec_cleanup(image);
    __free_page(image->control_code_page);
    kfree(image);
}

void stub_fits_the_control_page(ktest *t)
{
    auto size = (unsigned long)(relocate_kernel_end - reinterpret_cast<const unsigned char *>(&relocate_kernel));
    KT_EXPECT(t, size > 0);
    KT_EXPECT(t, size <= KEXEC_CONTROL_CODE_MAX_SIZE);
    // swap_pages lies inside the copied half, so the copy's relative call
    // reaches the copy's own walk.
    auto off = (unsigned long)(reinterpret_cast<const unsigned char *>(&swap_pages) -
                               reinterpret_cast<const unsigned char *>(&relocate_kernel));
    KT_EXPECT(t, off < size);
}

} // namespace

KTEST_SUITE(kexec, KTEST_CASE(prepare_maps_control_page_twice), KTEST_CASE(stub_fits_the_control_page));

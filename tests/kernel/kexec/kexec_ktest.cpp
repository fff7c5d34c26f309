// The machine's kexec preparation on real pages: the image's tables map
// the control page at its kernel address and at its physical address, each
// through its own middle table and page table, executable; the kernel's
// own mapping of the page is executable while the image holds it, and the
// clean-up makes it non-executable again and drops the tables (a second
// clean-up frees nothing twice).  The relocation stub fits its half page.
// And crash images, loaded through the system call into a stand-in region
// (pages of this suite's own, named by crashk_res for the case): the data
// lands in the region with its tail zeroed, the control page in a hole no
// segment uses; refusals for an entry or a segment outside, a full region,
// and a segment whose end passes 4 GiB, which must neither clear the
// region nor drop the loaded image.  A held kexec_mutex makes loading and
// reboot's kexec command give -EBUSY at once.
#include <tovix/kexec.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/ioport.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/mutex.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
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

constexpr unsigned int REGION_ORDER = 4; // 16 pages
constexpr unsigned long REGION_PAGES = 1ul << REGION_ORDER;

long load(unsigned long entry, unsigned long nr, struct kexec_segment *segs, unsigned long flags)
{
    mm_segment_t old = get_fs();
    set_fs(KERNEL_DS);
    long r = sys_kexec_load(entry, nr, (struct kexec_segment __user *)segs, flags);
    set_fs(old);
    return r;
}

struct kexec_segment seg(const void *buf, size_t bufsz, u64 mem, size_t memsz)
{
    return kexec_segment{buf, bufsz, (const void *)(uintptr_t)mem, memsz};
}

void crash_images_in_the_region(ktest *t)
{
    if (crashk_res.end || kexec_crash_image) {
        // A reserved region of the machine's own: its images are not ours
        // to replace.
        return;
    }
    struct page *pages = alloc_pages(GFP_KERNEL_CTX, REGION_ORDER);
    KT_EXPECT(t, pages != nullptr);
    if (!pages)
        return;
    auto *region = static_cast<unsigned char *>(lowmem_page_address(pages));
    const u64 base = page_to_phys(pages);
    memset(region, 0xaa, REGION_PAGES * PAGE_SIZE);
    static unsigned char data[2 * PAGE_SIZE - 100];
    for (size_t i = 0; i < sizeof data; i++)
        data[i] = (unsigned char)(i * 13 + 1);
    crashk_res.start = base;
    crashk_res.end = base + REGION_PAGES * PAGE_SIZE - 1;
    const unsigned long flags = KEXEC_ARCH_386 | KEXEC_ON_CRASH;

    // Three pages at the region's start: two of data (the last one partly),
    // one zeroed.
    struct kexec_segment first = seg(data, sizeof data, base, 3 * PAGE_SIZE);
    KT_EXPECT_EQ(t, load(base, 1, &first, flags), 0);
    struct kimage *image = kexec_crash_image;
    KT_EXPECT(t, image != nullptr);
    KT_EXPECT(t, kexec_image == nullptr);
    KT_EXPECT(t, memcmp(region, data, sizeof data) == 0);
    bool zeroed = true;
    for (size_t i = sizeof data; i < 3 * PAGE_SIZE; i++)
        zeroed &= region[i] == 0;
    KT_EXPECT(t, zeroed);
    KT_EXPECT_EQ(t, region[3 * PAGE_SIZE], 0xaa);
    if (image) {
        KT_EXPECT_EQ(t, image->type, KEXEC_TYPE_CRASH);
        KT_EXPECT_EQ(t, page_to_phys(image->control_code_page), base + 3 * PAGE_SIZE);
        KT_EXPECT(t, image->arch.pgd != nullptr);
        KT_EXPECT_EQ(t, image->swap_page, nullptr);
    }

    // The wrapped 32-bit end would be 0x1000: aligned and, compared in 32
    // bits, inside the region; the direct copy would then clear 4 GiB
    // minus the region's base from it upward.
    struct kexec_segment wrap = seg(data, PAGE_SIZE, base, (size_t)(0x100000000ull - base + PAGE_SIZE));
    KT_EXPECT_EQ(t, load(base, 1, &wrap, flags), -EADDRNOTAVAIL);
    KT_EXPECT(t, kexec_crash_image == image);
    KT_EXPECT(t, memcmp(region, data, sizeof data) == 0);

    struct {
        const char *what;
        unsigned long entry;
        struct kexec_segment s[2];
        unsigned long nr;
        long expect;
    } refusals[] = {
        {"entry below the region", (unsigned long)base - PAGE_SIZE, {seg(data, PAGE_SIZE, base, PAGE_SIZE)}, 1,
         -EADDRNOTAVAIL},
        {"entry above the region", (unsigned long)(base + REGION_PAGES * PAGE_SIZE),
         {seg(data, PAGE_SIZE, base, PAGE_SIZE)}, 1, -EADDRNOTAVAIL},
        {"segment past the region's end", (unsigned long)base,
         {seg(data, PAGE_SIZE, base + (REGION_PAGES - 1) * PAGE_SIZE, 2 * PAGE_SIZE)}, 1, -EADDRNOTAVAIL},
        {"segment below the region", (unsigned long)base,
         {seg(data, PAGE_SIZE, base, PAGE_SIZE), seg(data, PAGE_SIZE, base - 2 * PAGE_SIZE, PAGE_SIZE)}, 2,
         -EADDRNOTAVAIL},
        // No hole is left for the control page.
        {"region full", (unsigned long)base, {seg(data, PAGE_SIZE, base, REGION_PAGES * PAGE_SIZE)}, 1, -ENOMEM},
    };
    for (auto &r : refusals) {
        long got = load(r.entry, r.nr, r.s, flags);
        if (got != r.expect)
            ktest_fail(t, __FILE__, __LINE__, "%s: %ld, wanted %ld", r.what, got, r.expect);
        // Past the segment checks the old image is dropped: the region is
        // about to be written.
        KT_EXPECT(t, kexec_crash_image == nullptr);
    }

    // A control page after a segment in the middle: the first hole.
    struct kexec_segment mid[] = {seg(data, PAGE_SIZE, base, PAGE_SIZE), seg(data, 0, base + 2 * PAGE_SIZE, 2 * PAGE_SIZE)};
    KT_EXPECT_EQ(t, load(base, 2, mid, flags), 0);
    if (kexec_crash_image)
        KT_EXPECT_EQ(t, page_to_phys(kexec_crash_image->control_code_page), base + PAGE_SIZE);

    KT_EXPECT_EQ(t, load(0, 0, nullptr, flags), 0);
    KT_EXPECT(t, kexec_crash_image == nullptr);

    crashk_res.start = crashk_res.end = 0;
    __free_pages(pages, REGION_ORDER);
}

// A load or a kexec that finds the mutex held returns -EBUSY at once: the
// lock is only ever tried (a crash must not wait behind a load).
void busy_mutex_refuses_at_once(ktest *t)
{
    static unsigned char data[PAGE_SIZE];
    struct kexec_segment s = seg(data, PAGE_SIZE, 0x2000000, PAGE_SIZE);
    mutex_lock(&kexec_mutex);
    long load_result = load(0x2000000, 1, &s, KEXEC_ARCH_386);
    long unload_result = load(0, 0, nullptr, KEXEC_ARCH_386);
    int kexec_result = kernel_kexec();
    mutex_unlock(&kexec_mutex);
    KT_EXPECT_EQ(t, load_result, -EBUSY);
    KT_EXPECT_EQ(t, unload_result, -EBUSY);
    KT_EXPECT_EQ(t, kexec_result, -EBUSY);
    KT_EXPECT(t, kexec_image == nullptr);
    // With the mutex free, the same calls get through.
    KT_EXPECT_EQ(t, load(0x2000000, 1, &s, KEXEC_ARCH_386), 0);
    KT_EXPECT(t, kexec_image != nullptr);
    KT_EXPECT_EQ(t, load(0, 0, nullptr, KEXEC_ARCH_386), 0);
    KT_EXPECT(t, kexec_image == nullptr);
}

} // namespace

KTEST_SUITE(kexec, KTEST_CASE(busy_mutex_refuses_at_once), KTEST_CASE(prepare_maps_control_page_twice), KTEST_CASE(stub_fits_the_control_page),
            KTEST_CASE(crash_images_in_the_region));

// The reverse map seen from pages: which areas a walk reaches and which
// of them really map the page, through fork and copy-on-write; and
// page_mkclean on a file page mapped shared and private.
#include <tovix/errno.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/mmu_context.h>
#include <tovix/pagemap.h>
#include <tovix/rmap.h>
#include <tovix/rwsem.h>
#include <tovix/sched.h>
#include <tovix/uaccess.h>
#include <uapi/tovix/mman.h>

#include "vm_fixture.h"

namespace {

constexpr unsigned long kRW = PROT_READ | PROT_WRITE;

// What a walk found: every area it offered, and those that map the page.
struct walk_result {
    struct vm_area_struct *offered[4];
    int nr_offered;
    struct vm_area_struct *mapping[4];
    int nr_mapping;
    bool address_ok;
};

int record_one(struct page *page, struct vm_area_struct *vma, unsigned long addr, void *arg)
{
    walk_result *r = (walk_result *)arg;
    if (r->nr_offered < 4)
        r->offered[r->nr_offered++] = vma;
    if (addr != vma_address(page, vma))
        r->address_ok = false;
    if (page_mapped_in_vma(page, vma) && r->nr_mapping < 4)
        r->mapping[r->nr_mapping++] = vma;
    return RMAP_WALK_AGAIN;
}

walk_result walk(struct page *page)
{
    walk_result r = {};
    r.address_ok = true;
    struct rmap_walk_control rwc = {};
    rwc.arg = &r;
    rwc.rmap_one = record_one;
    rmap_walk(page, &rwc);
    return r;
}

bool has(struct vm_area_struct *const *list, int n, struct vm_area_struct *vma)
{
    for (int i = 0; i < n; i++)
        if (list[i] == vma)
            return true;
    return false;
}

struct page *page_at(struct mm_struct *mm, unsigned long addr)
{
    struct page *page = nullptr;
    down_read(&mm->mmap_sem);
    if (get_user_pages(nullptr, mm, addr, 1, 0, 0, &page, nullptr) != 1)
        page = nullptr;
    up_read(&mm->mmap_sem);
    return page;
}

void switch_space(struct mm_struct *from, struct mm_struct *to)
{
    sync_mm_rss(from);
    unuse_mm(from);
    use_mm(to);
}

// After fork a page neither side wrote is reached from both areas; the
// child's write gives it a copy that only the child's area reaches, and
// the original is then mapped in the parent's area alone.
void fork_then_child_writes(ktest *t)
{
    vm_test_space s;
    if (vm_space_begin_case(t, &s))
        return;
    const unsigned long a = 0x50000000;
    unsigned long got = vm_mmap(nullptr, a, 2 * PAGE_SIZE, kRW, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0);
    KT_EXPECT_EQ(t, got, a);
    struct mm_struct *child = nullptr;
    if (got == a) {
        KT_EXPECT(t, vm_write_user_byte(a, 0x31));
        KT_EXPECT(t, vm_write_user_byte(a + PAGE_SIZE, 0x32));
        child = dup_mm(current);
        KT_EXPECT(t, child != nullptr);
    }
    if (child) {
        struct vm_area_struct *pvma = find_vma(s.mm, a), *cvma = find_vma(child, a);
        struct page *orig = page_at(s.mm, a);
        KT_EXPECT(t, orig && pvma && cvma && orig == page_at(child, a));
        if (orig) {
            put_page(orig); // page_at's reference; the mappings hold it
            KT_EXPECT_EQ(t, page_mapcount(orig), 2);
            walk_result r = walk(orig);
            KT_EXPECT(t, r.address_ok);
            KT_EXPECT(t, has(r.mapping, r.nr_mapping, pvma) && has(r.mapping, r.nr_mapping, cvma));
            KT_EXPECT_EQ(t, r.nr_mapping, 2);
            KT_EXPECT_EQ(t, page_address_in_vma(orig, cvma), a);

            switch_space(s.mm, child);
            KT_EXPECT(t, vm_write_user_byte(a + 5, 0x41));
            switch_space(child, s.mm);

            struct page *copy = page_at(child, a);
            KT_EXPECT(t, copy && copy != orig);
            if (copy) {
                put_page(copy);
                KT_EXPECT_EQ(t, page_mapcount(copy), 1);
                walk_result rc = walk(copy);
                KT_EXPECT_EQ(t, rc.nr_offered, 1);
                KT_EXPECT(t, rc.nr_offered == 1 && rc.offered[0] == cvma);
                KT_EXPECT(t, rc.nr_mapping == 1 && rc.mapping[0] == cvma);
                KT_EXPECT(t, !page_mapped_in_vma(copy, pvma));
            }
            KT_EXPECT_EQ(t, page_mapcount(orig), 1);
            walk_result ro = walk(orig);
            KT_EXPECT(t, ro.nr_mapping == 1 && ro.mapping[0] == pvma);
            KT_EXPECT_EQ(t, vm_read_user_byte(a), 0x31);
            KT_EXPECT_EQ(t, vm_read_user_byte(a + 5), 0);
        }
        mmput(child);
    }
    vm_space_end(&s);
}

int clean_count(struct page *page)
{
    lock_page(page);
    int n = page_mkclean(page);
    unlock_page(page);
    return n;
}

// Cleaning a file page write-protects and cleans every shared entry that
// was writable or dirty, counts each, and leaves private mappings alone.
void mkclean_cleans_shared_entries(ktest *t)
{
    vm_fixture_file f;
    vm_test_space s;
    if (vm_fixture_begin(t, &f, 1, &s))
        return;
    unsigned long sh1 = vm_fixture_mmap(&f, 0x60000000, PAGE_SIZE, kRW, MAP_SHARED | MAP_FIXED, 0);
    unsigned long sh2 = vm_fixture_mmap(&f, 0x60200000, PAGE_SIZE, kRW, MAP_SHARED | MAP_FIXED, 0);
    unsigned long pr = vm_fixture_mmap(&f, 0x60400000, PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_FIXED, 0);
    KT_EXPECT(t, sh1 == 0x60000000 && sh2 == 0x60200000 && pr == 0x60400000);
    if (sh1 == 0x60000000 && sh2 == 0x60200000 && pr == 0x60400000) {
        KT_EXPECT(t, vm_write_user_byte(sh1, 1));
        KT_EXPECT(t, vm_write_user_byte(sh2 + 1, 2));
        KT_EXPECT_EQ(t, vm_read_user_byte(pr + 1), 2);
        KT_EXPECT_EQ(t, page_mapcount(f.pages[0]), 3);
        int mkwrites = atomic_read(&f.mkwrites);

        KT_EXPECT_EQ(t, clean_count(f.pages[0]), 2);
        // Nothing left to clean.
        KT_EXPECT_EQ(t, clean_count(f.pages[0]), 0);
        // Each shared mapping's next write tells the file again; the
        // private one still reads the file's page.
        KT_EXPECT(t, vm_write_user_byte(sh1 + 2, 3));
        KT_EXPECT(t, vm_write_user_byte(sh2 + 3, 4));
        KT_EXPECT_EQ(t, atomic_read(&f.mkwrites), mkwrites + 2);
        KT_EXPECT_EQ(t, vm_read_user_byte(pr + 3), 4);
        // Only the entry written since is cleaned now.
        KT_EXPECT(t, vm_write_user_byte(sh1 + 4, 5));
        KT_EXPECT_EQ(t, clean_count(f.pages[0]), 2);
        KT_EXPECT(t, vm_write_user_byte(sh1 + 5, 6));
        KT_EXPECT_EQ(t, clean_count(f.pages[0]), 1);
    }
    vm_space_end(&s);
    KT_EXPECT_EQ(t, page_mapcount(f.pages[0]), 0);
    vm_fixture_file_destroy(&f);
}

} // namespace

KTEST_SUITE(rmap, KTEST_CASE(fork_then_child_writes), KTEST_CASE(mkclean_cleans_shared_entries));

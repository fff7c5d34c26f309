// vmalloc: areas with their guard page, what a failed allocation reports
// and leaves behind, bad frees, and the lazy purge that lets freed ranges
// be used again.
#include <tovix/errno.h>
#include <tovix/cpumask.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/printk.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>
#include <tovix/uaccess.h>
#include <tovix/vmalloc.h>
#include <tovix/x86/page.h>

namespace {

// A vmalloc area: whole pages, all mapped and usable, one guard page
// after them, and gone from the lookups once freed.
void area_pages_and_guard(ktest *t)
{
    const unsigned long size = 3 * PAGE_SIZE + 1;
    char *p = (char *)vmalloc(size);
    KT_EXPECT(t, p != nullptr);
    if (!p)
        return;
    KT_EXPECT(t, is_vmalloc_addr(p));
    KT_EXPECT_EQ(t, (unsigned long)p & ~PAGE_MASK, 0UL);
    struct vm_struct *vm = find_vm_area(p + 100);
    KT_EXPECT(t, vm != nullptr);
    if (vm) {
        KT_EXPECT(t, vm->addr == p);
        KT_EXPECT_EQ(t, vm->size, 5 * PAGE_SIZE); // four pages and the guard
        KT_EXPECT_EQ(t, vm->nr_pages, 4u);
        KT_EXPECT_EQ(t, vm->flags, (unsigned long)VM_AREA_ALLOC);
    }
    for (unsigned long i = 0; i < 4 * PAGE_SIZE; i++)
        p[i] = (char)(i * 7);
    bool same = true;
    for (unsigned long i = 0; i < 4 * PAGE_SIZE; i++)
        same &= p[i] == (char)(i * 7);
    KT_EXPECT(t, same);
    for (int i = 0; i < 4; i++)
        KT_EXPECT(t, vmalloc_to_page(p + i * PAGE_SIZE) != nullptr);

    // The guard page is not mapped: a fault-safe read one byte past the
    // end fails through the exception table, the last byte reads.
    char c = 0;
    KT_EXPECT_EQ(t, probe_kernel_read(&c, p + 4 * PAGE_SIZE - 1, 1), 0);
    KT_EXPECT_EQ(t, c, (char)((4 * PAGE_SIZE - 1) * 7));
    KT_EXPECT_EQ(t, probe_kernel_read(&c, p + 4 * PAGE_SIZE, 1), -EFAULT);
    KT_EXPECT(t, vmalloc_to_page(p + 4 * PAGE_SIZE) == nullptr);

    // Freed: unmapped at once, out of the TLBs by the purge at the latest.
    vfree(p);
    KT_EXPECT(t, find_vm_area(p) == nullptr);
    KT_EXPECT(t, vmalloc_to_page(p) == nullptr);
    purge_vmap_area_lazy();
    KT_EXPECT_EQ(t, probe_kernel_read(&c, p, 1), -EFAULT);
}

void zeroed_and_user_variants(ktest *t)
{
    unsigned char *z = (unsigned char *)vzalloc(2 * PAGE_SIZE);
    KT_EXPECT(t, z != nullptr);
    if (z) {
        bool zero = true;
        for (unsigned long i = 0; i < 2 * PAGE_SIZE; i++)
            zero &= z[i] == 0;
        KT_EXPECT(t, zero);
        vfree(z);
    }
    void *u = vmalloc_user(100);
    KT_EXPECT(t, u != nullptr);
    if (u) {
        KT_EXPECT(t, find_vm_area(u)->flags & VM_AREA_USERMAP);
        vfree(u);
    }
}

// The failure report goes through the page allocator's warning, whose
// burst a whole run of suites may have used up: its text is checked in
// the boots that arm "ktest.vmalloc_reports" (the null answers always).
bool reports_checked() { return ktest_cmdline_has("ktest.vmalloc_reports"); }

// Nothing to allocate, or more than the machine has: null, with the
// report.
void impossible_sizes_fail_with_the_report(ktest *t)
{
    ktest_capture_begin();
    void *p = vmalloc(0);
    const char *out = ktest_capture_end();
    KT_EXPECT(t, p == nullptr);
    if (reports_checked())
        KT_EXPECT(t, strstr(out, "vmalloc: allocation failure: 0 bytes") != nullptr);

    unsigned long too_big = (totalram_pages + 1) * PAGE_SIZE;
    ktest_capture_begin();
    p = vmalloc(too_big);
    out = ktest_capture_end();
    KT_EXPECT(t, p == nullptr);
    if (reports_checked())
        KT_EXPECT(t, strstr(out, "vmalloc: allocation failure: ") != nullptr);
}

// All of memory fits the size limit but not what is free: the pages run
// out part-way, what was obtained goes back, and the report names the
// bytes obtained and the area's size with its guard page.  Only where the
// vmalloc area can hold all of memory (not with high memory in use).
void running_out_part_way(ktest *t)
{
    struct vmalloc_info info;
    purge_vmap_area_lazy();
    get_vmalloc_info(&info);
    const unsigned long size = totalram_pages * PAGE_SIZE;
    if (size + PAGE_SIZE > info.largest_chunk)
        return;

    ktest_capture_begin();
    // No OOM killer: while the suites run there is no process it could
    // choose, and the machine would stop instead of the allocation failing.
    void *p = __vmalloc(size, GFP_KERNEL_CTX | GFP_ZONE_HIGHMEM | GFP_FAIL_FAST, PAGE_KERNEL);
    const char *out = ktest_capture_end();
    KT_EXPECT(t, p == nullptr);
    if (reports_checked()) {
        const char *r = strstr(out, "vmalloc: allocation failure, allocated ");
        KT_EXPECT(t, r != nullptr);
        if (r) {
            long got = -1, whole = -1;
            sscanf(r, "vmalloc: allocation failure, allocated %ld of %ld bytes", &got, &whole);
            KT_EXPECT_EQ(t, whole, (long)(size + PAGE_SIZE));
            KT_EXPECT(t, got > 0 && got < (long)size && got % PAGE_SIZE == 0);
        }
    }
    // What it got is back: half of memory can be had again.
    void *q = vmalloc(size / 2);
    KT_EXPECT(t, q != nullptr);
    vfree(q);
}

// Bad frees warn and change nothing.
void bad_frees_warn(ktest *t)
{
    vfree(nullptr);
    char *p = (char *)vmalloc(PAGE_SIZE);
    KT_EXPECT(t, p != nullptr);
    if (!p)
        return;
    ktest_capture_begin();
    vfree(p + 8);
    const char *out = ktest_capture_end();
    KT_EXPECT(t, strstr(out, "Trying to vfree() bad address") != nullptr);
    KT_EXPECT(t, find_vm_area(p) != nullptr);
    p[0] = 1; // still mapped

    vfree(p);
    ktest_capture_begin();
    vfree(p); // no longer an area
    out = ktest_capture_end();
    KT_EXPECT(t, strstr(out, "Trying to vfree() nonexistent vm area") != nullptr);
}

// A freed range is not handed out again until a purge has flushed it; a
// purge comes on its own once more than the lazy limit is waiting, and
// lazily freed ranges never count as used.
void freed_ranges_wait_for_the_purge(ktest *t)
{
    purge_vmap_area_lazy();
    const unsigned long size = 4UL << 20;
    struct vmalloc_info before, during;
    get_vmalloc_info(&before);

    struct vm_struct *first = get_vm_area(size, VM_AREA_IOREMAP);
    KT_EXPECT(t, first != nullptr);
    if (!first)
        return;
    void *first_addr = first->addr;
    free_vm_area(first);
    get_vmalloc_info(&during);
    KT_EXPECT_EQ(t, during.used, before.used);

    // The range is still held back: the next area lies elsewhere.
    struct vm_struct *second = get_vm_area(size, VM_AREA_IOREMAP);
    KT_EXPECT(t, second != nullptr);
    if (!second)
        return;
    KT_EXPECT(t, second->addr != first_addr);
    free_vm_area(second);

    // 8192 pages may wait per doubling of the online CPUs (one CPU: 8192,
    // two or three: 16384, four to seven: 24576).  Each free adds 1025.
    unsigned int online = num_online_cpus(), doublings = 0;
    for (unsigned int n = online; n; n >>= 1)
        doublings++;
    int frees = (int)(doublings * 8192u / 1025u) + 2;
    bool reused = false;
    for (int i = 0; i < frees && !reused; i++) {
        struct vm_struct *vm = get_vm_area(size, VM_AREA_IOREMAP);
        KT_EXPECT(t, vm != nullptr);
        if (!vm)
            return;
        reused = vm->addr == first_addr;
        free_vm_area(vm);
    }
    KT_EXPECT(t, reused);

    purge_vmap_area_lazy();
    get_vmalloc_info(&during);
    KT_EXPECT_EQ(t, during.used, before.used);
    KT_EXPECT(t, during.largest_chunk >= before.largest_chunk);
}

// vread and vwrite go through the areas' pages, zeros outside them.
void vread_and_vwrite(ktest *t)
{
    char *p = (char *)vmalloc(PAGE_SIZE);
    KT_EXPECT(t, p != nullptr);
    if (!p)
        return;
    memset(p, 'v', PAGE_SIZE);
    static char buf[64];
    KT_EXPECT_EQ(t, vread(buf, p + PAGE_SIZE - 16, 32), 32);
    KT_EXPECT_EQ(t, buf[15], 'v');
    KT_EXPECT_EQ(t, buf[16], 0); // the guard page reads as zeros
    memset(buf, 'w', sizeof(buf));
    KT_EXPECT_EQ(t, vwrite(buf, p, 8), 8);
    KT_EXPECT_EQ(t, p[7], 'w');
    KT_EXPECT_EQ(t, p[8], 'v');
    vfree(p);
}

// "ktest.vmalloc_guard_touch" (a boot of its own): a plain write one byte
// past a vmalloc area hits the unmapped guard page and stops the machine
// with the early fault report, until page faults reach the oops path.
void guard_page_touch_faults(ktest *)
{
    if (!ktest_cmdline_has("ktest.vmalloc_guard_touch"))
        return;
    volatile char *p = (volatile char *)vmalloc(PAGE_SIZE);
    printk(KERN_INFO "ktest: touching the guard page at %p\n", p + PAGE_SIZE);
    p[PAGE_SIZE] = 1;
}

} // namespace

KTEST_SUITE(vmalloc, KTEST_CASE(area_pages_and_guard), KTEST_CASE(zeroed_and_user_variants),
            KTEST_CASE(impossible_sizes_fail_with_the_report), KTEST_CASE(running_out_part_way),
            KTEST_CASE(bad_frees_warn),
            KTEST_CASE(freed_ranges_wait_for_the_purge), KTEST_CASE(vread_and_vwrite),
            KTEST_CASE(guard_page_touch_faults));

// Kernel page tables: the virtual layout, how much memory is low memory,
// fixmap slots and the protections they get, the boot-time ioremap
// windows, and the kernel-address half of the page-fault handler (by
// direct calls with a built register frame; vector 14 does not reach it
// yet).
#include <tovix/bootmem.h>
#include <tovix/gfp.h>
#include <tovix/mm.h>
#include <tovix/spinlock.h>
#include <tovix/extable.h>
#include <tovix/irqflags.h>
#include <tovix/kdebug.h>
#include <tovix/ktest.h>
#include <tovix/printk.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/ptrace.h>
#include <tovix/x86/segment.h>
#include <tovix/x86/tlbflush.h>
#include <tovix/x86/traps.h>

#include "x86_tables.h"

// An instruction the tests "fault" on, with a fixup, and one without.
extern "C" char ktest_pf_insn[], ktest_pf_fixup[], ktest_pf_nofixup[];
__asm__(".pushsection .text\n"
        ".globl ktest_pf_insn\n"
        "ktest_pf_insn: nop\n"
        ".globl ktest_pf_fixup\n"
        "ktest_pf_fixup: nop\n"
        ".globl ktest_pf_nofixup\n"
        "ktest_pf_nofixup: ret\n"
        ".popsection\n" _ASM_EXTABLE(ktest_pf_insn, ktest_pf_fixup));

namespace {

__aligned(PAGE_SIZE) u8 pages[2 * PAGE_SIZE];

void fill_pages()
{
    for (unsigned i = 0; i < sizeof(pages); i++)
        pages[i] = (u8)(i * 7 + 3);
}

// "reservetop=15M" (kernel.mm.reservetop) moves the fixmap down to the
// last 2 MiB boundary below the top 15 MiB.
unsigned long expected_fixaddr_top() { return ktest_cmdline_has("reservetop") ? 0xfefff000ul : 0xfffff000ul; }

void layout(ktest *t)
{
    if (!ktest_kernel_tables(t))
        return;
    unsigned long top = expected_fixaddr_top();
    KT_EXPECT_EQ(t, FIXADDR_TOP, top);
    unsigned long pkmap = (top - 0x602000ul) & ~(PMD_SIZE - 1);
    KT_EXPECT_EQ(t, PKMAP_BASE, pkmap);
    KT_EXPECT_EQ(t, VMALLOC_END, pkmap - 2 * PAGE_SIZE);
    if (top == 0xfffff000ul) {
        KT_EXPECT_EQ(t, PKMAP_BASE, 0xff800000ul);
        KT_EXPECT_EQ(t, VMALLOC_END, 0xff7fe000ul);
        KT_EXPECT_EQ(t, FIXADDR_START, 0xfff17000ul);
    }
    // The boot-time ioremap slots fill exactly one page table: middle
    // entry 510 with the default top; the write-protect page lies in the
    // entry below, every permanent slot in the top one.
    unsigned long top_pmd = pmd_index(top);
    KT_EXPECT_EQ(t, pmd_index(fix_to_virt(FIX_BTMAP_BEGIN)), top_pmd - 1);
    KT_EXPECT_EQ(t, pmd_index(fix_to_virt(FIX_BTMAP_END)), top_pmd - 1);
    KT_EXPECT_EQ(t, fix_to_virt(FIX_BTMAP_BEGIN) & (PMD_SIZE - 1), 0);
    KT_EXPECT_EQ(t, pmd_index(fix_to_virt(FIX_WP_TEST)), top_pmd - 2);
    KT_EXPECT_EQ(t, pmd_index(fix_to_virt(FIX_HOLE)), top_pmd);
    KT_EXPECT_EQ(t, pmd_index(fix_to_virt(FIX_TEXT_POKE0)), top_pmd);
    if (top == 0xfffff000ul)
        KT_EXPECT_EQ(t, top_pmd, 511);
    // The pkmap window is one whole page table below the fixmap.
    KT_EXPECT_EQ(t, PKMAP_BASE & (PMD_SIZE - 1), 0);
    KT_EXPECT(t, PKMAP_ADDR(LAST_PKMAP) <= FIXADDR_BOOT_START);
}

void low_memory_size(ktest *t)
{
    if (FIXADDR_TOP != 0xfffff000ul)
        return;
    unsigned long saved_max = max_pfn, saved_low = max_low_pfn;
    unsigned int saved_reserve = __VMALLOC_RESERVE;
    static const struct {
        unsigned long max_pfn;
        unsigned int reserve_mb;
        unsigned long low;
    } cases[] = {
        // 888 MiB less 8 KiB is low with the default 128 MiB reserve.
        {0x4000, 128, 0x4000},
        {0x377fe, 128, 0x377fe},
        {0x377ff, 128, 0x377fe},
        {0x60000, 128, 0x377fe},
        {0xc0000, 128, 0x377fe},
        // "vmalloc=256M" keeps 264 MiB.
        {0x60000, 264, 0x2effe},
        {0x2effe, 264, 0x2effe},
    };
    for (const auto &c : cases) {
        max_pfn = c.max_pfn;
        __VMALLOC_RESERVE = c.reserve_mb << 20;
        find_low_pfn_range();
        KT_EXPECT_EQ(t, max_low_pfn, c.low);
        KT_EXPECT_EQ(t, max_pfn, c.max_pfn);
    }
    max_pfn = saved_max;
    max_low_pfn = saved_low;
    __VMALLOC_RESERVE = saved_reserve;
}

// "vmalloc=256M" (kernel.mm.vmalloc-option): the reserve is the size plus
// the gap below the area.
void vmalloc_option(ktest *t)
{
    if (!ktest_cmdline_has("vmalloc"))
        return;
    KT_EXPECT_EQ(t, __VMALLOC_RESERVE, (256u << 20) + VMALLOC_OFFSET);
}

void fixmap_slots(ktest *t)
{
    if (!ktest_kernel_tables(t))
        return;
    fill_pages();
    const enum fixed_addresses idx = FIX_TEXT_POKE0;
    unsigned long vaddr = fix_to_virt(idx);
    pte_t *pte = ktest_kernel_pte(vaddr);
    pteval_t saved_mask = __supported_pte_mask;

    int before = fixmaps_set;
    set_fixmap(idx, __pa(pages + PAGE_SIZE));
    KT_EXPECT_EQ(t, fixmaps_set, before + 1);
    KT_EXPECT_EQ(t, pte_val(*pte), (u64)__pa(pages + PAGE_SIZE) | (__PAGE_KERNEL & saved_mask));
    KT_EXPECT(t, memcmp((void *)vaddr, pages + PAGE_SIZE, PAGE_SIZE) == 0);

    // A processor without NX or global pages never sees those bits.
    __supported_pte_mask &= ~(_PAGE_NX | _PAGE_GLOBAL);
    set_fixmap(idx, __pa(pages));
    KT_EXPECT_EQ(t, pte_val(*pte) & (_PAGE_NX | _PAGE_GLOBAL), 0);
    KT_EXPECT(t, memcmp((void *)vaddr, pages, PAGE_SIZE) == 0);
    __supported_pte_mask |= _PAGE_NX | _PAGE_GLOBAL;
    set_fixmap(idx, __pa(pages));
    KT_EXPECT_EQ(t, pte_val(*pte) & (_PAGE_NX | _PAGE_GLOBAL), _PAGE_NX | _PAGE_GLOBAL);
    __supported_pte_mask = saved_mask;

    clear_fixmap(idx);
    KT_EXPECT(t, pte_none(*pte));
}

void boot_time_ioremap(ktest *t)
{
    if (!ktest_kernel_tables(t))
        return;
    fill_pages();
    unsigned long first = fix_to_virt(FIX_BTMAP_BEGIN), last = fix_to_virt(FIX_BTMAP_END) + PAGE_SIZE;

    // Across a page boundary, at the same offset in the page.
    u8 *p = (u8 *)early_memremap(__pa(pages) + 100, 5000);
    KT_EXPECT(t, p != nullptr);
    if (!p)
        return;
    KT_EXPECT_EQ(t, (unsigned long)p & ~PAGE_MASK, 100);
    KT_EXPECT(t, (unsigned long)p >= first && (unsigned long)p < last);
    KT_EXPECT(t, memcmp(p, pages + 100, 5000) == 0);
    KT_EXPECT(t, !(pte_val(*ktest_kernel_pte((unsigned long)p)) & (_PAGE_PCD | _PAGE_PWT)));

    // A second mapping takes another window; device memory is uncached.
    u8 *q = (u8 *)early_ioremap(__pa(pages), 16);
    KT_EXPECT(t, q != nullptr);
    if (q) {
        KT_EXPECT(t, ((unsigned long)q & PAGE_MASK) != ((unsigned long)p & PAGE_MASK));
        KT_EXPECT_EQ(t, q[5], pages[5]);
        pteval_t e = pte_val(*ktest_kernel_pte((unsigned long)q));
        KT_EXPECT_EQ(t, e & (_PAGE_PCD | _PAGE_PWT), _PAGE_PCD | _PAGE_PWT);
        early_iounmap(q, 16);
        KT_EXPECT(t, pte_none(*ktest_kernel_pte((unsigned long)q & PAGE_MASK)));
    }

    // Released with another size: refused, the mapping stays.
    ktest_capture_begin();
    early_iounmap(p, 4096);
    const char *out = ktest_capture_end();
    KT_EXPECT(t, strstr(out, "mapped with size") != nullptr);
    KT_EXPECT(t, !pte_none(*ktest_kernel_pte((unsigned long)p)));
    early_iounmap(p, 5000);
    KT_EXPECT(t, pte_none(*ktest_kernel_pte((unsigned long)p & PAGE_MASK)));
    KT_EXPECT(t, pte_none(*ktest_kernel_pte(((unsigned long)p & PAGE_MASK) + PAGE_SIZE)));

    // A window holds NR_FIX_BTMAPS pages; there are FIX_BTMAPS_SLOTS.
    ktest_capture_begin();
    void *big = early_memremap(__pa(pages) + 1, NR_FIX_BTMAPS * PAGE_SIZE);
    KT_EXPECT(t, big == nullptr);
    void *all[FIX_BTMAPS_SLOTS];
    for (auto &m : all) {
        m = early_memremap(__pa(pages), NR_FIX_BTMAPS * PAGE_SIZE);
        KT_EXPECT(t, m != nullptr);
    }
    KT_EXPECT(t, early_memremap(__pa(pages), 8) == nullptr);
    for (int i = FIX_BTMAPS_SLOTS - 1; i >= 0; i--)
        if (all[i])
            early_iounmap(all[i], NR_FIX_BTMAPS * PAGE_SIZE);
    out = ktest_capture_end();
    KT_EXPECT(t, strstr(out, "every window is in use") != nullptr);
    KT_EXPECT(t, strstr(out, "more than 64 pages") != nullptr);
    for (unsigned long v = first; v < last; v += PAGE_SIZE)
        KT_EXPECT(t, pte_none(*ktest_kernel_pte(v)));
}

void spurious_faults(ktest *t)
{
    if (!ktest_kernel_tables(t))
        return;
    const enum fixed_addresses idx = FIX_TEXT_POKE0;
    unsigned long vaddr = fix_to_virt(idx);
    pte_t *pte = ktest_kernel_pte(vaddr);
    const pteval_t frame = __pa(pages);
    static const struct {
        pteval_t flags;
        unsigned long error_code;
        int spurious;
    } cases[] = {
        // The tables already allow it: a stale TLB entry.
        {_PAGE_PRESENT | _PAGE_RW, PF_WRITE | PF_PROT, 1},
        {_PAGE_PRESENT, PF_PROT, 1},
        {_PAGE_PRESENT, 0, 1},
        // They do not.
        {_PAGE_PRESENT, PF_WRITE | PF_PROT, 0},
        {_PAGE_PRESENT | _PAGE_RW | _PAGE_NX, PF_INSTR, 0},
        {0, 0, 0},
        // Never from user mode or for a reserved bit.
        {_PAGE_PRESENT | _PAGE_RW, PF_USER | PF_WRITE, 0},
        {_PAGE_PRESENT | _PAGE_RW, PF_RSVD, 0},
    };
    for (const auto &c : cases) {
        set_pte(pte, __pte(c.flags ? frame | c.flags : 0));
        KT_EXPECT_EQ(t, spurious_fault(c.error_code, vaddr), c.spurious);
    }
    pte_clear(pte);
    __flush_tlb_one(vaddr);
}

pt_regs kernel_regs(unsigned long ip)
{
    pt_regs r = {};
    r.ip = ip;
    r.cs = __KERNEL_CS;
    r.flags = 0x202;
    r.orig_ax = ~0ul;
    return r;
}

// An address the kernel never maps: between the vmalloc area and the
// pkmap window.
constexpr unsigned long kUnmapped = 0xff7ff000ul;

void fault_fixups(ktest *t)
{
    if (!ktest_kernel_tables(t))
        return;
    static const struct {
        unsigned long address;
        unsigned long error_code;
    } cases[] = {
        {kUnmapped, 0},
        {kUnmapped, PF_WRITE},
        {kUnmapped + 0x123, PF_PROT},
        // A user address: tasks have no address space of their own yet.
        {0x00001000ul, 0},
        {0x00000010ul, PF_WRITE},
    };
    for (const auto &c : cases) {
        pt_regs regs = kernel_regs((unsigned long)ktest_pf_insn);
        ktest_capture_begin();
        __do_page_fault(&regs, c.error_code, c.address);
        const char *out = ktest_capture_end();
        KT_EXPECT_EQ(t, regs.ip, (unsigned long)ktest_pf_fixup);
        KT_EXPECT(t, !strstr(out, "BUG:"));
        KT_EXPECT(t, !strstr(out, "Oops"));
    }
}

int stop_oops(notifier_block *, unsigned long action, void *)
{
    return action == DIE_OOPS ? NOTIFY_STOP : NOTIFY_DONE;
}

// "ktest.oops" (kernel.mm.pgfault-oops): a kernel fault without a fixup is
// reported for real (which taints the kernel); a die notifier takes the
// oops so that the test goes on.
void fault_oops(ktest *t)
{
    if (!ktest_cmdline_has("ktest.oops"))
        return;
    if (!ktest_kernel_tables(t))
        return;
    notifier_block nb = {stop_oops, nullptr, 0};
    register_die_notifier(&nb);

    static const struct {
        unsigned long address;
        const char *what;
    } cases[] = {
        {kUnmapped, "BUG: unable to handle kernel paging request at ff7ff000\n"},
        {0x10, "BUG: unable to handle kernel NULL pointer dereference at 00000010\n"},
    };
    for (const auto &c : cases) {
        pt_regs regs = kernel_regs((unsigned long)ktest_pf_nofixup);
        ktest_capture_begin();
        __do_page_fault(&regs, 0, c.address);
        const char *out = ktest_capture_end();
        KT_EXPECT_EQ(t, regs.ip, (unsigned long)ktest_pf_nofixup);
        const char *bug = strstr(out, c.what);
        KT_EXPECT(t, bug != nullptr);
        const char *ip = strstr(out, "IP:");
        KT_EXPECT(t, ip && strstr(ip, "ktest_pf_nofixup"));
        KT_EXPECT(t, strstr(out, "*pdpt = ") != nullptr);
        KT_EXPECT(t, strstr(out, "Oops: 0000 [#") != nullptr);
        char cr2[32];
        snprintf(cr2, sizeof(cr2), "CR2: %016lx\n", c.address);
        KT_EXPECT(t, strstr(out, cr2) != nullptr);
    }
    unregister_die_notifier(&nb);
}

// Faults raised by prefetch instructions are retried, never reported: the
// handler reads the instruction (prefixes, then 0x0f 0x0d or 0x0f 0x18).
// A die notifier takes any oops, so a wrong verdict shows in the log.
void prefetch_faults(ktest *t)
{
    static const struct {
        u8 insn[6];
        unsigned long error_code;
        bool ignored;
    } cases[] = {
        {{0x0f, 0x18, 0x00}, 0, true},             // prefetchnta
        {{0x0f, 0x0d, 0x08}, PF_WRITE, true},      // prefetchw
        {{0x2e, 0x3e, 0x0f, 0x18, 0x08}, 0, true}, // segment prefixes
        {{0x66, 0x67, 0x0f, 0x18, 0x10}, 0, true}, // size prefixes
        {{0xf3, 0x0f, 0x18, 0x18}, 0, true},       // rep
        {{0x0f, 0x18, 0x00}, PF_INSTR, false},     // an instruction fetch
        {{0x0f, 0x05}, 0, false},                  // 0x0f, then not a prefetch
        {{0x8b, 0x00}, 0, false},                  // a plain load
        {{0x26, 0x8b, 0x00}, 0, false},            // a prefix, then a load
        {{0x2f, 0x0f, 0x18}, 0, false},            // 0x2f is no prefix
    };
    notifier_block nb = {stop_oops, nullptr, 0};
    register_die_notifier(&nb);
    for (const auto &c : cases) {
        // Only the verdicts that are not reports run without ktest.oops.
        if (!c.ignored && !ktest_cmdline_has("ktest.oops"))
            continue;
        pt_regs regs = kernel_regs((unsigned long)c.insn);
        ktest_capture_begin();
        __do_page_fault(&regs, c.error_code, kUnmapped);
        const char *out = ktest_capture_end();
        bool reported = strstr(out, "BUG: unable to handle kernel paging request") != nullptr;
        if (reported == c.ignored)
            ktest_fail(t, __FILE__, __LINE__, "%02x %02x %02x: %s", c.insn[0], c.insn[1], c.insn[2],
                       c.ignored ? "reported" : "not reported");
    }
    unregister_die_notifier(&nb);
}

__aligned(PAGE_SIZE) pte_t vm_table[PTRS_PER_PTE];
__aligned(PAGE_SIZE) pgd_t own_dir[PAGE_SIZE / sizeof(pgd_t)];
__aligned(PAGE_SIZE) pmd_t own_kernel_pmds[PTRS_PER_PMD];

// A 2 MiB block of the vmalloc area that init_mm has no table for, or 0.
unsigned long free_vmalloc_block()
{
    for (unsigned long b = (VMALLOC_END & PMD_MASK) - PMD_SIZE; b >= VMALLOC_START && b >= PAGE_OFFSET; b -= PMD_SIZE)
        if (!pmd_present(*pmd_offset(pgd_offset_k(b), b)))
            return b;
    return 0;
}

// A page directory that lacks a vmalloc page table init_mm has (as one
// with its own kernel middle-level table would) gets init_mm's entry on
// the first fault there; the access is then retried, nothing reported.
void vmalloc_faults(ktest *t)
{
    if (!ktest_kernel_tables(t))
        return;
    unsigned long block = free_vmalloc_block();
    KT_EXPECT(t, block != 0);
    if (!block)
        return;
    pmd_t *pmd_k = pmd_offset(pgd_offset_k(block), block);
    unsigned long addr = block + 5 * PAGE_SIZE;
    memset(vm_table, 0, sizeof(vm_table));
    set_pte(&vm_table[pte_index(addr)], pfn_pte(__pa(pages) >> PAGE_SHIFT, PAGE_KERNEL));
    pmd_populate_kernel(&init_mm, pmd_k, vm_table);

    // The current directory with its own copy of the kernel table, less
    // that entry.
    memcpy(own_kernel_pmds, pmd_offset(pgd_offset_k(PAGE_OFFSET), PAGE_OFFSET), PAGE_SIZE);
    own_kernel_pmds[pmd_index(block)] = __pmd(0);
    pgd_t *cur = (pgd_t *)__va(read_cr3() & ~0x1ful);
    memset(own_dir, 0, sizeof(own_dir));
    for (unsigned i = 0; i < PTRS_PER_PGD; i++)
        own_dir[i] = cur[i];
    own_dir[KERNEL_PGD_BOUNDARY] = __pgd(__pa(own_kernel_pmds) | _PAGE_PRESENT);

    unsigned long flags = hard_local_irq_save();
    unsigned long saved_cr3 = read_cr3();
    write_cr3(__pa(own_dir));
    int missing = vmalloc_fault(addr + PAGE_SIZE);
    pmd_t copied_by_miss = own_kernel_pmds[pmd_index(block)];
    own_kernel_pmds[pmd_index(block)] = __pmd(0);
    int found = vmalloc_fault(addr);
    pmd_t copied = own_kernel_pmds[pmd_index(block)];
    int outside = vmalloc_fault(PKMAP_BASE);
    // The same through the handler: resolved, no fixup taken.
    own_kernel_pmds[pmd_index(block)] = __pmd(0);
    pt_regs regs = kernel_regs((unsigned long)ktest_pf_insn);
    __do_page_fault(&regs, 0, addr);
    pmd_t after_fault = own_kernel_pmds[pmd_index(block)];
    u8 seen = *(volatile u8 *)addr;
    write_cr3(saved_cr3);
    hard_local_irq_restore(flags);

    set_pmd(pmd_k, __pmd(0));
    __flush_tlb_all();

    // A page of the table that is not mapped: the entry is still copied,
    // the fault is not resolved.
    KT_EXPECT_EQ(t, missing, -1);
    KT_EXPECT_EQ(t, pmd_val(copied_by_miss), __pa(vm_table) | _KERNPG_TABLE);
    KT_EXPECT_EQ(t, found, 0);
    KT_EXPECT_EQ(t, pmd_val(copied), __pa(vm_table) | _KERNPG_TABLE);
    KT_EXPECT_EQ(t, outside, -1);
    KT_EXPECT_EQ(t, regs.ip, (unsigned long)ktest_pf_insn);
    KT_EXPECT_EQ(t, pmd_val(after_fault), __pa(vm_table) | _KERNPG_TABLE);
    KT_EXPECT_EQ(t, seen, pages[0]);
}

extern "C" char _text[], _etext[];

// The direct mapping setup_arch built: every frame of low memory at
// PAGE_OFFSET plus its address, 4 KiB pages in the first 2 MiB and at the
// ragged ends of memory, 2 MiB pages between where the processor has them;
// the kernel text executable, its data not; nothing past the end.
void direct_mapping(ktest *t)
{
    KT_EXPECT(t, max_low_pfn > 0);
    KT_EXPECT(t, max_pfn_mapped <= max_low_pfn);
    KT_EXPECT(t, pfn_range_is_mapped(0, 256));
    KT_EXPECT(t, pfn_range_is_mapped(256, max_pfn_mapped));
    KT_EXPECT(t, !pfn_range_is_mapped(0, max_pfn_mapped + 1));
    KT_EXPECT_EQ(t, (unsigned long)high_memory, PAGE_OFFSET + (max_low_pfn << PAGE_SHIFT));
    KT_EXPECT_EQ(t, read_cr3(), __pa(swapper_pg_dir));

    const bool nx = (__supported_pte_mask & _PAGE_NX) != 0;
    const bool large_ok = (page_size_mask & (1 << 2)) != 0;
    unsigned long large = 0, small_tables = 0, wrong_frame = 0;
    for (unsigned long pfn = 0; pfn < max_pfn_mapped; pfn += PTRS_PER_PTE) {
        unsigned long vaddr = PAGE_OFFSET + (pfn << PAGE_SHIFT);
        pmd_t *pmd = pmd_offset(pgd_offset_k(vaddr), vaddr);
        if (!pmd_present(*pmd)) {
            wrong_frame++;
            continue;
        }
        if (pmd_large(*pmd)) {
            large++;
            wrong_frame += pmd_pfn(*pmd) != pfn;
            continue;
        }
        small_tables++;
        const pte_t *pte = pte_offset_kernel(pmd, vaddr);
        for (unsigned long i = 0; i < PTRS_PER_PTE && pfn + i < max_pfn_mapped; i++)
            if (pte_present(pte[i]))
                wrong_frame += pte_pfn(pte[i]) != pfn + i;
    }
    KT_EXPECT_EQ(t, wrong_frame, 0);
    // The first 2 MiB never take a large page.
    KT_EXPECT(t, !pmd_large(*pmd_offset(pgd_offset_k(PAGE_OFFSET), PAGE_OFFSET)));
    if (large_ok) {
        KT_EXPECT(t, large > 0);
        // At most the first block and the two ragged ends of each memory
        // range use page tables.
        KT_EXPECT(t, small_tables <= 4);
    }

    // Text executable, data not (when the processor has NX).
    pteval_t text = pte_val(*ktest_entry((unsigned long)_text + PAGE_SIZE));
    pteval_t data = pte_val(*ktest_entry((unsigned long)pages));
    KT_EXPECT_EQ(t, text & _PAGE_NX, 0);
    KT_EXPECT_EQ(t, data & _PAGE_NX, nx ? _PAGE_NX : 0);
    KT_EXPECT(t, data & _PAGE_RW);
    KT_EXPECT_EQ(t, text & _PAGE_GLOBAL, __supported_pte_mask & _PAGE_GLOBAL);
    KT_EXPECT_EQ(t, ktest_cmdline_has("noexec=off"), !nx);

    // Past the end of low memory nothing is mapped.
    unsigned long end = (unsigned long)high_memory;
    if (end & (PMD_SIZE - 1)) {
        pmd_t *pmd = pmd_offset(pgd_offset_k(end), end);
        KT_EXPECT(t, pmd_present(*pmd) && !pmd_large(*pmd));
        if (pmd_present(*pmd) && !pmd_large(*pmd))
            KT_EXPECT(t, !pte_present(*pte_offset_kernel(pmd, end)));
    } else if (end < VMALLOC_START) {
        KT_EXPECT(t, !pmd_present(*pmd_offset(pgd_offset_k(end), end)));
    }
}

// A page directory on pgd_list (one with a kernel middle-level table of
// its own) gets the kernel entries of a range pinned globally.
void pin_range_globally(ktest *t)
{
    unsigned long block = free_vmalloc_block();
    struct page *dir_page = alloc_page(GFP_KERNEL_CTX | GFP_ZEROED);
    struct page *pmd_page = alloc_page(GFP_KERNEL_CTX);
    KT_EXPECT(t, block && dir_page && pmd_page);
    if (!block || !dir_page || !pmd_page)
        return;
    pmd_t *pmd_k = pmd_offset(pgd_offset_k(block), block);
    memset(vm_table, 0, sizeof(vm_table));
    pmd_populate_kernel(&init_mm, pmd_k, vm_table);

    pgd_t *dir = (pgd_t *)page_address(dir_page);
    pmd_t *pmds = (pmd_t *)page_address(pmd_page);
    memcpy(pmds, pmd_offset(pgd_offset_k(PAGE_OFFSET), PAGE_OFFSET), PAGE_SIZE);
    pmds[pmd_index(block)] = __pmd(0);
    dir[KERNEL_PGD_BOUNDARY] = __pgd(__pa(pmds) | _PAGE_PRESENT);
    unsigned long flags;
    spin_lock_irqsave(&pgd_lock, flags);
    list_add(&dir_page->lru, &pgd_list);
    spin_unlock_irqrestore(&pgd_lock, flags);

    // A range in another block leaves it alone; one that touches it copies.
    __oflux_pin_range_globally(block - PMD_SIZE, block);
    pmd_t before = pmds[pmd_index(block)];
    __oflux_pin_range_globally(block + PAGE_SIZE, block + 2 * PAGE_SIZE);
    pmd_t after = pmds[pmd_index(block)];

    spin_lock_irqsave(&pgd_lock, flags);
    list_del(&dir_page->lru);
    spin_unlock_irqrestore(&pgd_lock, flags);
    set_pmd(pmd_k, __pmd(0));
    __flush_tlb_all();
    __free_page(pmd_page);
    __free_page(dir_page);

    KT_EXPECT(t, pmd_none(before) || pmd_val(before) == (__pa(vm_table) | _KERNPG_TABLE));
    KT_EXPECT_EQ(t, pmd_val(after), __pa(vm_table) | _KERNPG_TABLE);
    KT_EXPECT(t, list_empty(&pgd_list));
}

// Freeing start-up memory: an unaligned range warns and gives back only
// the whole pages inside it, filled with 0xcc.
void free_init_pages_whole_pages(ktest *t)
{
    struct page *first = alloc_pages(GFP_KERNEL_CTX, 2);
    KT_EXPECT(t, first != nullptr);
    if (!first)
        return;
    split_page(first, 2);
    u8 *base = (u8 *)page_address(first);
    memset(base, 0x11, 4 * PAGE_SIZE);
    // As start-up memory is: reserved, not counted as managed.
    for (int i = 0; i < 4; i++) {
        SetPageReserved(first + i);
        adjust_managed_page_count(first + i, -1);
    }
    ktest_capture_begin();
    free_init_pages("ktest", (unsigned long)base + 1, (unsigned long)base + 3 * PAGE_SIZE + 100);
    const char *out = ktest_capture_end();
    KT_EXPECT(t, strstr(out, "Freeing ktest memory: 8K") != nullptr);
    KT_EXPECT(t, strstr(out, "free_init_pages: ktest [") != nullptr);
    KT_EXPECT(t, strstr(out, "is not page aligned") != nullptr);
    KT_EXPECT(t, !PageReserved(first + 1) && !PageReserved(first + 2));
    KT_EXPECT(t, PageReserved(first) && PageReserved(first + 3));
    KT_EXPECT_EQ(t, base[PAGE_SIZE + 100], 0xcc);
    KT_EXPECT_EQ(t, base[3 * PAGE_SIZE - 1], 0xcc);
    KT_EXPECT_EQ(t, base[100], 0x11);
    KT_EXPECT_EQ(t, base[3 * PAGE_SIZE + 100], 0x11);
    for (int i = 0; i < 4; i += 3) {
        ClearPageReserved(first + i);
        adjust_managed_page_count(first + i, 1);
        __free_page(first + i);
    }
}

void page_table_dump(ktest *t)
{
    if (!ktest_kernel_tables(t))
        return;
    unsigned long vaddr = fix_to_virt(FIX_TEXT_POKE0);
    set_fixmap(FIX_TEXT_POKE0, __pa(pages));
    pgd_t *pgd = (pgd_t *)__va(read_cr3() & ~0x1ful) + pgd_index(vaddr);
    pmd_t *pmd = pmd_offset(pgd, vaddr);
    pte_t *pte = pte_offset_kernel(pmd, vaddr);
    // Each level's piece continues the line, and another message (a
    // worker's, on a loaded host) may come between two pieces: each is
    // looked for on its own.
    char want[3][48];
    int levels = 1;
    // Tables above low memory are not followed (none are, once it is known).
    bool followed = max_low_pfn > pmd_pfn(*pmd);
    snprintf(want[0], sizeof(want[0]), followed ? "*pdpt = %016llx " : "*pdpt = %016llx \n", pgd_val(*pgd));
    if (followed) {
        snprintf(want[1], sizeof(want[1]), "*pde = %016llx ", pmd_val(*pmd));
        snprintf(want[2], sizeof(want[2]), "*pte = %016llx \n", pte_val(*pte));
        levels = 3;
    }
    ktest_capture_begin();
    dump_pagetable(vaddr);
    const char *out = ktest_capture_end();
    for (int i = 0; i < levels; i++)
        if (!strstr(out, want[i]))
            ktest_fail(t, __FILE__, __LINE__, "the dump lacks \"%s\"", want[i]);
    clear_fixmap(FIX_TEXT_POKE0);
}

} // namespace

KTEST_BOOT_SUITE(pgtable, KTEST_CASE(layout), KTEST_CASE(low_memory_size), KTEST_CASE(vmalloc_option),
            KTEST_CASE(fixmap_slots), KTEST_CASE(boot_time_ioremap), KTEST_CASE(spurious_faults),
            KTEST_CASE(fault_fixups), KTEST_CASE(fault_oops), KTEST_CASE(prefetch_faults), KTEST_CASE(vmalloc_faults),
            KTEST_CASE(direct_mapping), KTEST_CASE(pin_range_globally), KTEST_CASE(free_init_pages_whole_pages),
            KTEST_CASE(page_table_dump));

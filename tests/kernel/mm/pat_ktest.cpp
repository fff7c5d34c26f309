// Memory types and device mappings: the PAT value, the memtype record
// (RAM page flags, the interval tree and its debugfs list), attribute
// changes of kernel pages (large-page splits, the DirectMap counts,
// static protections, direct-mapping aliases) and the ioremap family.
//
// The suite also runs in a "nopat" boot, where nothing is tracked and
// write-combining degrades to uncached-minus; cases that need tracking
// check that instead.  Other suites may hold reservations of their own,
// so the list is always compared before and after, never in full.
#include <tovix/bootmem.h>
#include <tovix/gfp.h>
#include <tovix/highmem.h>
#include <tovix/io.h>
#include <tovix/ioport.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/page-flags.h>
#include <tovix/seq_file.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vmalloc.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/cacheflush.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/pat.h>
#include <tovix/x86/processor.h>

#include "../../../arch/x86/mm/pat_internal.h"

extern "C" {
extern char _text[], _etext[];
}

namespace {

constexpr u64 P = PAGE_SIZE;
constexpr u64 PAT_PROGRAMMED = 0x0007010600070106ull;
constexpr u64 HPET_BASE = 0xFED00000;
// Device ranges nothing else reserves: the test's own corner of the
// PCI hole.
constexpr u64 DEV = 0xE0000000;
constexpr u64 DEV_MTRR = 0xE0100000;
constexpr u64 DEV_TREE = 0xE0200000;
constexpr u64 DEV_IO = 0xE0400000;

constexpr size_t LIST_SIZE = 16384;

// The debugfs list, built into a buffer of our own (kfree it).
char *list_snapshot()
{
    char *buf = (char *)kmalloc(LIST_SIZE, GFP_KERNEL_CTX);
    if (!buf)
        return nullptr;
    seq_file seq;
    memset(&seq, 0, sizeof(seq));
    seq.buf = buf;
    seq.size = LIST_SIZE - 1;
    pat_memtype_seq_show(&seq);
    buf[seq.count < LIST_SIZE ? seq.count : LIST_SIZE - 1] = 0;
    return buf;
}

// Lines of the list naming exactly this reservation.
int reservations(u64 start, u64 end, unsigned long type)
{
    char line[96];
    snprintf(line, sizeof(line), "%s @ 0x%Lx-0x%Lx\n", cattr_name(type), start, end);
    char *text = list_snapshot();
    if (!text)
        return -1;
    int n = 0;
    for (const char *p = text; (p = strstr(p, line)); p++)
        if (p == text || p[-1] == '\n')
            n++;
    kfree(text);
    return n;
}

unsigned long pte_cache(const void *addr)
{
    unsigned int level;
    pte_t *pte = lookup_address((unsigned long)addr, &level);
    return pte ? (unsigned long)(pte_val(*pte) & _PAGE_CACHE_MASK) : ~0ul;
}

u64 pte_flags(const void *addr)
{
    unsigned int level;
    pte_t *pte = lookup_address((unsigned long)addr, &level);
    return pte ? pte_val(*pte) : 0;
}

unsigned int level_of(const void *addr)
{
    unsigned int level;
    lookup_address((unsigned long)addr, &level);
    return level;
}

bool logged(const char *out, const char *what) { return out && strstr(out, what); }

// The memory types track RAM above the first megabyte only; a page the
// allocator hands out from below it is set aside for another.
void *new_page(struct page **pg)
{
    struct page *low[8];
    int nlow = 0;
    struct page *p;
    while ((p = alloc_page(GFP_KERNEL_CTX | GFP_ZEROED)) && page_to_pfn(p) < 0x100 && nlow < 8)
        low[nlow++] = p;
    while (nlow)
        __free_page(low[--nlow]);
    *pg = p;
    return p ? page_address(p) : nullptr;
}

// ---- the PAT itself

void pat_programmed(ktest *t)
{
    if (ktest_cmdline_has("nopat")) {
        KT_EXPECT_EQ(t, pat_enabled, 0);
        KT_EXPECT_EQ(t, boot_pat_state, 0ull);
        KT_EXPECT(t, rdmsrl(MSR_IA32_CR_PAT) != PAT_PROGRAMMED);
        return;
    }
    KT_EXPECT_EQ(t, pat_enabled, 1);
    KT_EXPECT_EQ(t, rdmsrl(MSR_IA32_CR_PAT), PAT_PROGRAMMED);
    // What the processor had before is kept (its reset value is not ours).
    KT_EXPECT(t, boot_pat_state != 0 && boot_pat_state != PAT_PROGRAMMED);
}

// ---- reservations of device memory, step by step

enum op_kind { RESERVE_ANY, RESERVE_EXACT, FREE };

struct step {
    op_kind op;
    u64 start, end;
    unsigned long req;
    int ret;
    unsigned long granted;   // RESERVE_ANY only
    const char *log;         // a line the step must log, or null
    // After the step: how many reservations of [check_start, check_end)
    // with check_type the list shows.
    u64 check_start, check_end;
    unsigned long check_type;
    int count;
};

constexpr unsigned long WB = _PAGE_CACHE_WB, WC = _PAGE_CACHE_WC, UCM = _PAGE_CACHE_UC_MINUS, UC = _PAGE_CACHE_UC;

const step device_steps[] = {
    // The ISA window is never tracked: write-back, no node.
    {RESERVE_ANY, 0xA0000, 0x100000, UC, 0, WB, nullptr, 0xA0000, 0x100000, UC, 0},
    {FREE, 0xA0000, 0x100000, 0, 0, 0, nullptr, 0xA0000, 0x100000, WB, 0},
    // Two write-combining reservations of one range: two nodes.
    {RESERVE_EXACT, DEV, DEV + 2 * P, WC, 0, 0, nullptr, DEV, DEV + 2 * P, WC, 1},
    {RESERVE_ANY, DEV, DEV + 2 * P, WC, 0, WC, nullptr, DEV, DEV + 2 * P, WC, 2},
    // Uncached-minus over them: refused when only exactly that will do...
    {RESERVE_EXACT, DEV, DEV + 2 * P, UCM, -EBUSY, 0, "conflicting memory types", DEV, DEV + 2 * P, UCM, 0},
    // ...granted write-combining otherwise, also for a partial overlap.
    {RESERVE_ANY, DEV + P, DEV + 3 * P, UCM, 0, WC, nullptr, DEV + P, DEV + 3 * P, WC, 1},
    // A free must name a reservation exactly.
    {FREE, DEV, DEV + P, 0, -EINVAL, 0, "freeing invalid memtype", DEV, DEV + 2 * P, WC, 2},
    {FREE, DEV + P, DEV + 3 * P, 0, 0, 0, nullptr, DEV + P, DEV + 3 * P, WC, 0},
    {FREE, DEV, DEV + 2 * P, 0, 0, 0, nullptr, DEV, DEV + 2 * P, WC, 1},
    {FREE, DEV, DEV + 2 * P, 0, 0, 0, nullptr, DEV, DEV + 2 * P, WC, 0},
    // Every overlapping node must agree with the first one.
    {RESERVE_EXACT, DEV, DEV + P, WC, 0, 0, nullptr, DEV, DEV + P, WC, 1},
    {RESERVE_EXACT, DEV + 2 * P, DEV + 3 * P, UCM, 0, 0, nullptr, DEV + 2 * P, DEV + 3 * P, UCM, 1},
    {RESERVE_ANY, DEV, DEV + 3 * P, UCM, -EBUSY, 0, "reserve_memtype failed", DEV, DEV + 3 * P, WC, 0},
    {FREE, DEV, DEV + P, 0, 0, 0, nullptr, DEV, DEV + P, WC, 0},
    {FREE, DEV + 2 * P, DEV + 3 * P, 0, 0, 0, nullptr, DEV + 2 * P, DEV + 3 * P, UCM, 0},
    // Without range registers device memory is never write-back.
    {RESERVE_ANY, DEV_MTRR, DEV_MTRR + P, WB, 0, UCM, nullptr, DEV_MTRR, DEV_MTRR + P, UCM, 1},
    {FREE, DEV_MTRR, DEV_MTRR + P, 0, 0, 0, nullptr, DEV_MTRR, DEV_MTRR + P, UCM, 0},
};

void device_reservations(ktest *t)
{
    if (!pat_enabled) {
        // Nothing is tracked: write-combining degrades, nothing is listed.
        unsigned long got = ~0ul;
        KT_EXPECT_EQ(t, reserve_memtype(DEV, DEV + P, WC, &got), 0);
        KT_EXPECT_EQ(t, got, UCM);
        KT_EXPECT_EQ(t, reservations(DEV, DEV + P, WC) + reservations(DEV, DEV + P, UCM), 0);
        KT_EXPECT_EQ(t, reserve_memtype(DEV, DEV + P, UCM, nullptr), 0);
        KT_EXPECT_EQ(t, free_memtype(DEV, DEV + P), 0);
        KT_EXPECT_EQ(t, free_memtype(DEV, DEV + 2 * P), 0);
        return;
    }
    for (unsigned int i = 0; i < ARRAY_SIZE(device_steps); i++) {
        const step &s = device_steps[i];
        unsigned long got = ~0ul;
        ktest_capture_begin();
        int ret;
        if (s.op == FREE)
            ret = free_memtype(s.start, s.end);
        else
            ret = reserve_memtype(s.start, s.end, s.req, s.op == RESERVE_ANY ? &got : nullptr);
        const char *out = ktest_capture_end();
        if (ret != s.ret)
            pr_info("pat: step %u returned %d\n", i, ret);
        KT_EXPECT_EQ(t, ret, s.ret);
        if (s.op == RESERVE_ANY && s.ret == 0)
            KT_EXPECT_EQ(t, got, s.granted);
        if (s.log)
            KT_EXPECT(t, logged(out, s.log));
        int n = reservations(s.check_start, s.check_end, s.check_type);
        if (n != s.count)
            pr_info("pat: step %u leaves %d reservations\n", i, n);
        KT_EXPECT_EQ(t, n, s.count);
    }
}

// The type in force, page by page.
void lookup_types(ktest *t)
{
    KT_EXPECT_EQ(t, lookup_memtype(0xB8000), WB);
    struct page *pg;
    void *addr = new_page(&pg);
    if (!addr)
        { KT_EXPECT(t, addr); return; }
    u64 phys = (u64)page_to_pfn(pg) << PAGE_SHIFT;
    KT_EXPECT_EQ(t, lookup_memtype(phys), WB);
    if (pat_enabled) {
        KT_EXPECT_EQ(t, lookup_memtype(DEV_MTRR), UCM);
        KT_EXPECT_EQ(t, reserve_memtype(DEV_MTRR, DEV_MTRR + 2 * P, WC, nullptr), 0);
        KT_EXPECT_EQ(t, lookup_memtype(DEV_MTRR + P), WC);
        KT_EXPECT_EQ(t, free_memtype(DEV_MTRR, DEV_MTRR + 2 * P), 0);
        KT_EXPECT_EQ(t, lookup_memtype(DEV_MTRR + P), UCM);
    }
    __free_page(pg);
}

// A frame above the first megabyte that is not RAM with RAM right after
// it, or 0.
unsigned long first_hole_before_ram()
{
    unsigned long prev_ram = 1;
    for (unsigned long pfn = 0x100; pfn < max_low_pfn; pfn++) {
        unsigned long ram = page_is_ram(pfn);
        if (ram && !prev_ram)
            return pfn - 1;
        prev_ram = ram;
    }
    return 0;
}

// RAM keeps its type in the page flags: one reservation per page.
void ram_reservations(ktest *t)
{
    struct page *pg[2];
    void *a = new_page(&pg[0]);
    void *b = new_page(&pg[1]);
    KT_EXPECT(t, a && b);
    if (!a || !b)
        return;
    u64 pa = (u64)page_to_pfn(pg[0]) << PAGE_SHIFT;
    u64 pb = (u64)page_to_pfn(pg[1]) << PAGE_SHIFT;
    if (pat_enabled) {
        KT_EXPECT_EQ(t, reserve_memtype(pa, pa + P, WC, nullptr), 0);
        KT_EXPECT_EQ(t, lookup_memtype(pa), WC);
        KT_EXPECT_EQ(t, reservations(pa, pa + P, WC), 0);
        unsigned long got = ~0ul;
        ktest_capture_begin();
        KT_EXPECT_EQ(t, reserve_memtype(pa, pa + P, UCM, &got), -EBUSY);
        KT_EXPECT(t, logged(ktest_capture_end(), "reserve_ram_pages_type failed"));
        KT_EXPECT_EQ(t, got, WC);
        KT_EXPECT_EQ(t, free_memtype(pa, pa + P), 0);
        KT_EXPECT_EQ(t, lookup_memtype(pa), WB);
        KT_EXPECT_EQ(t, pg[0]->flags & ((1ul << PG_arch_1) | (1ul << PG_uncached)), 0ul);

        // Strong uncached is not offered for RAM.
        KT_EXPECT_EQ(t, reserve_memtype(pb, pb + P, UC, &got), 0);
        KT_EXPECT_EQ(t, got, UCM);
        KT_EXPECT_EQ(t, lookup_memtype(pb), UCM);
        KT_EXPECT_EQ(t, free_memtype(pb, pb + P), 0);
    }
    // Part RAM, part not: a hole before RAM is found (the "memmap=" hole
    // of the suite's boot); a hole after it is not looked for, so the
    // last frame of RAM with the one above it count as RAM.
    unsigned long hole = first_hole_before_ram();
    if (hole) {
        u64 h = (u64)hole << PAGE_SHIFT;
        KT_EXPECT_EQ(t, reserve_memtype(h, h + 2 * P, UCM, nullptr), pat_enabled ? -EINVAL : 0);
        KT_EXPECT_EQ(t, free_memtype(h, h + 2 * P), pat_enabled ? -EINVAL : 0);
    }
    KT_EXPECT(t, hole || !ktest_cmdline_has("memmap"));
    u64 top = (u64)max_pfn << PAGE_SHIFT;
    KT_EXPECT_EQ(t, reserve_memtype(top - P, top + P, UCM, nullptr), 0);
    KT_EXPECT_EQ(t, lookup_memtype(top - P), pat_enabled ? UCM : WB);
    KT_EXPECT_EQ(t, free_memtype(top - P, top + P), 0);
    __free_page(pg[0]);
    __free_page(pg[1]);
}

// ---- the interval tree against a plain scan

struct interval {
    u64 start, end;
    bool live;
};

// The lowest-starting live interval overlapping [a, a + P).
int scan_lowest(const interval *iv, int n, u64 a)
{
    int best = -1;
    for (int i = 0; i < n; i++)
        if (iv[i].live && iv[i].start < a + P && iv[i].end > a && (best < 0 || iv[i].start < iv[best].start))
            best = i;
    return best;
}

bool tree_agrees(ktest *t, const interval *iv, int n)
{
    for (u64 a = DEV_TREE; a < DEV_TREE + 80 * P; a += P) {
        int want = scan_lowest(iv, n, a);
        spin_lock(&memtype_lock);
        memtype *m = rbt_memtype_lookup(a);
        u64 got_start = m ? m->start : 0, got_end = m ? m->end : 0;
        spin_unlock(&memtype_lock);
        bool ok = want < 0 ? !m : (m && got_start == iv[want].start && got_end == iv[want].end);
        if (!ok) {
            pr_info("pat: lookup %#Lx: tree [%#Lx-%#Lx), scan %d\n", a, got_start, got_end, want);
            KT_EXPECT(t, ok);
            return false;
        }
    }
    return true;
}

// Overlapping intervals in a shuffled order: the subtree ends must keep
// every lookup right through inserts, rotations and erases.
void tree_lookups(ktest *t)
{
    if (!pat_enabled)
        return;
    constexpr int N = 40;
    interval iv[N];
    u32 seed = 12345;
    auto next = [&seed]() { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
    for (int i = 0; i < N; i++) {
        // Distinct starts (a permutation of 0..N-1 pages, spread by 2),
        // lengths of 1 to 12 pages.
        u64 start = DEV_TREE + (u64)((i * 17) % N) * 2 * P;
        iv[i] = {start, start + (1 + next() % 12) * P, false};
    }
    for (int i = 0; i < N; i++) {
        unsigned long got;
        int ret = reserve_memtype(iv[i].start, iv[i].end, WC, &got);
        KT_EXPECT_EQ(t, ret, 0);
        iv[i].live = ret == 0;
        if (i % 8 == 7 && !tree_agrees(t, iv, N))
            break;
    }
    tree_agrees(t, iv, N);
    for (int k = 0; k < N; k++) {
        int i = (k * 13) % N;
        if (!iv[i].live)
            continue;
        KT_EXPECT_EQ(t, free_memtype(iv[i].start, iv[i].end), 0);
        iv[i].live = false;
        if (k % 5 == 4 && !tree_agrees(t, iv, N))
            break;
    }
    for (int i = 0; i < N; i++)
        if (iv[i].live)
            free_memtype(iv[i].start, iv[i].end);
    tree_agrees(t, iv, N);
}

// The list: a heading, then the reservations in start order.
void memtype_list(ktest *t)
{
    if (!pat_enabled)
        return;
    KT_EXPECT_EQ(t, reserve_memtype(DEV + 4 * P, DEV + 5 * P, UCM, nullptr), 0);
    KT_EXPECT_EQ(t, reserve_memtype(DEV + 2 * P, DEV + 3 * P, WC, nullptr), 0);
    char *text = list_snapshot();
    KT_EXPECT(t, text);
    if (!text)
        return;
    KT_EXPECT_EQ(t, strncmp(text, "PAT memtype list:\n", 18), 0);
    const char *wc = strstr(text, "write-combining @ 0xe0002000-0xe0003000\n");
    const char *ucm = strstr(text, "uncached-minus @ 0xe0004000-0xe0005000\n");
    KT_EXPECT(t, wc && ucm && wc < ucm);
    kfree(text);
    KT_EXPECT_EQ(t, free_memtype(DEV + 4 * P, DEV + 5 * P), 0);
    KT_EXPECT_EQ(t, free_memtype(DEV + 2 * P, DEV + 3 * P), 0);
    KT_EXPECT_EQ(t, reservations(DEV + 2 * P, DEV + 3 * P, WC), 0);
}

// ---- page attributes

// A 2 MiB block of our own: its direct mapping is one large page.
// A block of 2 MiB that a large page still maps: a block split by an
// earlier change stays split, and which block the allocator hands out
// depends on what every CPU freed last, so the split ones are passed over.
void *large_block(struct page **pg)
{
    struct page *passed[16];
    int n = 0;
    *pg = nullptr;
    while (n < 16) {
        struct page *p = alloc_pages(GFP_KERNEL_CTX, 9);
        if (!p)
            break;
        if (level_of(page_address(p)) == (unsigned int)PG_LEVEL_2M) {
            *pg = p;
            break;
        }
        passed[n++] = p;
    }
    while (n)
        __free_pages(passed[--n], 9);
    return *pg ? page_address(*pg) : nullptr;
}

void meminfo_lines(char *buf, size_t size)
{
    seq_file seq;
    memset(&seq, 0, sizeof(seq));
    seq.buf = buf;
    seq.size = size - 1;
    arch_report_meminfo(&seq);
    buf[seq.count] = 0;
}

// One page of a large page: split, and the counts (and /proc/meminfo's
// lines) move 512 pages from 2 MiB to 4 KiB.
void split_one_page(ktest *t)
{
    struct page *pg;
    char *block = (char *)large_block(&pg);
    if (!block)
        { KT_EXPECT(t, block); return; }
    KT_EXPECT_EQ(t, level_of(block), (unsigned int)PG_LEVEL_2M);
    unsigned long n4k = direct_pages_count[PG_LEVEL_4K], n2m = direct_pages_count[PG_LEVEL_2M];

    KT_EXPECT_EQ(t, set_memory_ro((unsigned long)block + 5 * P, 1), 0);
    KT_EXPECT_EQ(t, level_of(block), (unsigned int)PG_LEVEL_4K);
    KT_EXPECT_EQ(t, direct_pages_count[PG_LEVEL_2M], n2m - 1);
    KT_EXPECT_EQ(t, direct_pages_count[PG_LEVEL_4K], n4k + 512);
    KT_EXPECT(t, !(pte_flags(block + 5 * P) & _PAGE_RW));
    KT_EXPECT(t, pte_flags(block + 4 * P) & _PAGE_RW);
    KT_EXPECT(t, pte_flags(block + 6 * P) & _PAGE_RW);
    // The split pages map the same frames.
    KT_EXPECT_EQ(t, slow_virt_to_phys(block + 7 * P + 3), (u64)__pa(block) + 7 * P + 3);

    char lines[128], want[128];
    meminfo_lines(lines, sizeof(lines));
    snprintf(want, sizeof(want), "DirectMap4k:    %8lu kB\nDirectMap2M:    %8lu kB\n", (n4k + 512) * 4,
             (n2m - 1) * 2048);
    KT_EXPECT_STREQ(t, lines, want);

    KT_EXPECT_EQ(t, set_memory_rw((unsigned long)block + 5 * P, 1), 0);
    KT_EXPECT(t, pte_flags(block + 5 * P) & _PAGE_RW);
    block[5 * P] = 1;
    __free_pages(pg, 9);
}

// The whole large page takes the change: it stays large.
void whole_large_page(ktest *t)
{
    struct page *pg;
    char *block = (char *)large_block(&pg);
    if (!block)
        { KT_EXPECT(t, block); return; }
    unsigned long n4k = direct_pages_count[PG_LEVEL_4K];
    KT_EXPECT_EQ(t, set_memory_ro((unsigned long)block, 512), 0);
    KT_EXPECT_EQ(t, level_of(block), (unsigned int)PG_LEVEL_2M);
    KT_EXPECT(t, !(pte_flags(block) & _PAGE_RW));
    KT_EXPECT_EQ(t, set_memory_rw((unsigned long)block, 512), 0);
    KT_EXPECT_EQ(t, level_of(block), (unsigned int)PG_LEVEL_2M);
    KT_EXPECT(t, pte_flags(block) & _PAGE_RW);
    KT_EXPECT_EQ(t, direct_pages_count[PG_LEVEL_4K], n4k);
    // Forcing a split needs no change of attributes.
    KT_EXPECT_EQ(t, set_memory_4k((unsigned long)block, 1), 0);
    KT_EXPECT_EQ(t, level_of(block), (unsigned int)PG_LEVEL_4K);
    KT_EXPECT_EQ(t, direct_pages_count[PG_LEVEL_4K], n4k + 512);
    __free_pages(pg, 9);
}

// Read-only data of the test's own: whole pages nobody writes.
__aligned(PAGE_SIZE) const char rodata_probe[2 * PAGE_SIZE] = {1};

// Bits a change may never set: writable on read-only data, no-execute on
// the kernel text.
void static_protections(ktest *t)
{
    unsigned long ro = (unsigned long)rodata_probe;
    KT_EXPECT_EQ(t, set_memory_ro(ro, 1), 0);
    KT_EXPECT(t, !(pte_flags(rodata_probe) & _PAGE_RW));
    KT_EXPECT_EQ(t, set_memory_rw(ro, 1), 0);
    KT_EXPECT(t, !(pte_flags(rodata_probe) & _PAGE_RW));

    unsigned long text = ((unsigned long)_text + (unsigned long)_etext) / 2 & PAGE_MASK;
    KT_EXPECT_EQ(t, set_memory_nx(text, 1), 0);
    KT_EXPECT(t, !(pte_flags((void *)text) & _PAGE_NX));
}

// Without NX in the supported bits, set_memory_nx changes nothing.
void nx_unsupported(ktest *t)
{
    struct page *pg;
    void *addr = new_page(&pg);
    if (!addr)
        { KT_EXPECT(t, addr); return; }
    KT_EXPECT_EQ(t, set_memory_x((unsigned long)addr, 1), 0);
    u64 before = pte_flags(addr);
    pteval_t saved = __supported_pte_mask;
    __supported_pte_mask &= ~_PAGE_NX;
    int ret = set_memory_nx((unsigned long)addr, 1);
    __supported_pte_mask = saved;
    KT_EXPECT_EQ(t, ret, 0);
    KT_EXPECT_EQ(t, pte_flags(addr), before);
    KT_EXPECT_EQ(t, set_memory_nx((unsigned long)addr, 1), 0);
    if (boot_cpu_has(X86_FEATURE_NX) && (saved & _PAGE_NX))
        KT_EXPECT(t, pte_flags(addr) & _PAGE_NX);
    __free_page(pg);
}

// An address inside a page is rounded down, with a warning.
void unaligned_address(ktest *t)
{
    struct page *pg;
    char *addr = (char *)new_page(&pg);
    if (!addr)
        { KT_EXPECT(t, addr); return; }
    ktest_capture_begin();
    int ret = set_memory_ro((unsigned long)addr + 0x123, 1);
    const char *out = ktest_capture_end();
    KT_EXPECT_EQ(t, ret, 0);
    KT_EXPECT(t, !(pte_flags(addr) & _PAGE_RW));
    KT_EXPECT(t, logged(out, "WARNING") || logged(out, "pageattr"));
    KT_EXPECT_EQ(t, set_memory_rw((unsigned long)addr, 1), 0);
    __free_page(pg);
}

// Caching modes: reserved first, refused on a conflict with no entry
// touched, released by write-back.
void cache_modes(ktest *t)
{
    struct page *pg;
    char *addr = (char *)new_page(&pg);
    if (!addr)
        { KT_EXPECT(t, addr); return; }
    unsigned long a = (unsigned long)addr;
    u64 phys = __pa(addr);
    if (pat_enabled) {
        KT_EXPECT_EQ(t, reserve_memtype(phys, phys + P, WC, nullptr), 0);
        KT_EXPECT_EQ(t, set_memory_uc(a, 1), -EBUSY);
        KT_EXPECT_EQ(t, pte_cache(addr), WB);
        KT_EXPECT_EQ(t, free_memtype(phys, phys + P), 0);
    }
    KT_EXPECT_EQ(t, set_memory_uc(a, 1), 0);
    KT_EXPECT_EQ(t, pte_cache(addr), UCM);
    if (pat_enabled)
        KT_EXPECT_EQ(t, lookup_memtype(phys), UCM);
    KT_EXPECT_EQ(t, set_memory_wb(a, 1), 0);
    KT_EXPECT_EQ(t, pte_cache(addr), WB);
    KT_EXPECT_EQ(t, lookup_memtype(phys), WB);

    // Write-combining needs the PAT; without it the page is uncached.
    KT_EXPECT_EQ(t, set_memory_wc(a, 1), 0);
    KT_EXPECT_EQ(t, pte_cache(addr), pat_enabled ? WC : UCM);
    KT_EXPECT_EQ(t, set_memory_wb(a, 1), 0);
    KT_EXPECT_EQ(t, pte_cache(addr), WB);
    // Everything was released: a new exact reservation succeeds.
    KT_EXPECT_EQ(t, reserve_memtype(phys, phys + P, UCM, nullptr), 0);
    KT_EXPECT_EQ(t, free_memtype(phys, phys + P), 0);
    __free_page(pg);
}

// A vmalloc-area mapping and the direct mapping of its frame always carry
// one caching mode.
void direct_map_alias(ktest *t)
{
    struct page *pg;
    char *direct = (char *)new_page(&pg);
    if (!direct)
        { KT_EXPECT(t, direct); return; }
    void *v = vmap(&pg, 1, 0, PAGE_KERNEL);
    KT_EXPECT(t, v);
    if (v) {
        KT_EXPECT_EQ(t, _set_memory_uc((unsigned long)v, 1), 0);
        KT_EXPECT_EQ(t, pte_cache(v), UCM);
        KT_EXPECT_EQ(t, pte_cache(direct), UCM);
        KT_EXPECT_EQ(t, _set_memory_wb((unsigned long)v, 1), 0);
        KT_EXPECT_EQ(t, pte_cache(v), WB);
        KT_EXPECT_EQ(t, pte_cache(direct), WB);
        // Changing no-execute alone leaves the alias alone.
        KT_EXPECT_EQ(t, set_memory_x((unsigned long)v, 1), 0);
        KT_EXPECT(t, !boot_cpu_has(X86_FEATURE_NX) || (pte_flags(direct) & _PAGE_NX));
        vunmap(v);
    }
    __free_page(pg);
}

// ---- ioremap

void ioremap_isa_window(ktest *t)
{
    int before = reservations(0xB8000, 0xB9000, WB) + reservations(0xB8000, 0xB9000, UCM);
    void __iomem *p = ioremap_nocache(0xB8000, 4000);
    KT_EXPECT_EQ(t, (unsigned long)p, 0xC00B8000ul);
    KT_EXPECT_EQ(t, reservations(0xB8000, 0xB9000, WB) + reservations(0xB8000, 0xB9000, UCM), before);
    iounmap(p);
    KT_EXPECT_EQ(t, pte_flags((void *)0xC00B8000ul) & _PAGE_PRESENT, (u64)_PAGE_PRESENT);
}

void ioremap_refusals(ktest *t)
{
    struct page *pg;
    void *addr = new_page(&pg);
    if (!addr)
        { KT_EXPECT(t, addr); return; }
    // RAM in use is never remapped.
    KT_EXPECT(t, !ioremap_nocache(__pa(addr), P));
    KT_EXPECT(t, !ioremap_cache(__pa(addr) + 8, 16));
    __free_page(pg);

    KT_EXPECT(t, !ioremap_nocache(DEV_IO, 0));
    // A range that wraps past the top.
    KT_EXPECT(t, !ioremap_nocache(~0ull - 0xFFF, 2 * P));
    unsigned int bits = boot_cpu_data.x86_phys_bits;
    ktest_capture_begin();
    void __iomem *far = ioremap_nocache(1ull << bits, P);
    const char *out = ktest_capture_end();
    KT_EXPECT(t, !far);
    KT_EXPECT(t, logged(out, "ioremap: invalid physical address"));
}

// RAM the firmware and start-up keep below 640 KiB (reserved pages, never
// handed to the allocator) may be mapped, with a warning.
void ioremap_reserved_ram(ktest *t)
{
    unsigned long pfn = 1;
    while (pfn < 0xA0 && !(page_is_ram(pfn) && PageReserved(pfn_to_page(pfn))))
        pfn++;
    KT_EXPECT(t, pfn < 0xA0);
    if (pfn >= 0xA0)
        return;
    u64 phys = (u64)pfn << PAGE_SHIFT;
    char want[48];
    snprintf(want, sizeof(want), "ioremap on RAM pfn 0x%lx", pfn);
    ktest_capture_begin();
    volatile u32 *p = (volatile u32 *)ioremap_nocache(phys + 0x400, 16);
    const char *out = ktest_capture_end();
    KT_EXPECT(t, p);
    if (!p)
        return;
    KT_EXPECT(t, logged(out, want));
    KT_EXPECT_EQ(t, (unsigned long)p & ~PAGE_MASK, 0x400ul);
    KT_EXPECT_EQ(t, p[0], *(u32 *)__va((unsigned long)phys + 0x400));
    // Below 1 MiB a reservation is a node, never page flags.
    KT_EXPECT_EQ(t, reservations(phys, phys + P, UCM), pat_enabled ? 1 : 0);
    iounmap((void __iomem *)p);
    KT_EXPECT_EQ(t, reservations(phys, phys + P, UCM), 0);
}

// The HPET's registers: the offset is kept, the capability word reads
// through it, the reservation is listed until iounmap.
void ioremap_hpet(ktest *t)
{
    int before = reservations(HPET_BASE, HPET_BASE + P, UCM);
    void __iomem *p = ioremap_nocache(HPET_BASE + 0x10, 8);
    KT_EXPECT(t, p);
    if (!p)
        return;
    KT_EXPECT_EQ(t, (unsigned long)p & ~PAGE_MASK, 0x10ul);
    KT_EXPECT(t, is_vmalloc_addr((const void *)p));
    KT_EXPECT_EQ(t, readl((char __iomem *)p - 0x10), 0x8086A201u);
    KT_EXPECT_EQ(t, pte_cache((void *)p), UCM);
    if (pat_enabled)
        KT_EXPECT_EQ(t, reservations(HPET_BASE, HPET_BASE + P, UCM), before + 1);
    iounmap(p);
    KT_EXPECT_EQ(t, reservations(HPET_BASE, HPET_BASE + P, UCM), before);
}

// A request meets an existing reservation: uncached-minus over
// write-combining is granted, and mapped, write-combining.
void ioremap_existing_type(ktest *t)
{
    if (!pat_enabled) {
        void __iomem *p = ioremap_wc(DEV_IO, P);
        KT_EXPECT(t, p);
        KT_EXPECT_EQ(t, pte_cache((void *)p), UCM);
        iounmap(p);
        return;
    }
    KT_EXPECT_EQ(t, reserve_memtype(DEV_IO, DEV_IO + 2 * P, WC, nullptr), 0);
    void __iomem *p = ioremap_nocache(DEV_IO + P, P);
    KT_EXPECT(t, p);
    if (p) {
        KT_EXPECT_EQ(t, pte_cache((void *)p), WC);
        KT_EXPECT_EQ(t, reservations(DEV_IO + P, DEV_IO + 2 * P, WC), 1);
        iounmap(p);
    }
    KT_EXPECT_EQ(t, reservations(DEV_IO + P, DEV_IO + 2 * P, WC), 0);
    KT_EXPECT_EQ(t, free_memtype(DEV_IO, DEV_IO + 2 * P), 0);
}

// Which grants a request may use: device memory never becomes cached
// behind the back of an uncached or write-combining request.
void grant_rules(ktest *t)
{
    static const struct {
        u64 addr;
        unsigned long req, got;
        bool allowed;
    } rows[] = {
        {DEV_IO, UCM, WB, false}, {DEV_IO, WC, WB, false},    {DEV_IO, WB, UCM, true},
        {DEV_IO, UCM, WC, true},  {DEV_IO, WC, UCM, true},    {0xB8000, UCM, WB, true},
        {0xA0000, WC, WB, true},  {DEV_IO, UC, WB, true},
    };
    for (auto &r : rows)
        KT_EXPECT_EQ(t, is_new_memtype_allowed(r.addr, P, r.req, r.got), r.allowed);
}

void iounmap_bad_address(ktest *t)
{
    unsigned long bogus = VMALLOC_END - 9 * P + 0x44;
    char want[64];
    snprintf(want, sizeof(want), "iounmap: bad address %p", (void *)(bogus & PAGE_MASK));
    ktest_capture_begin();
    iounmap((void __iomem *)bogus);
    KT_EXPECT(t, logged(ktest_capture_end(), want));
}

// Atomic I/O mappings: write-combining is reserved with the PAT, mapped
// uncached-minus without it.
void iomap_atomic(ktest *t)
{
    pgprot_t prot;
    KT_EXPECT_EQ(t, iomap_create_wc(DEV_IO, P, &prot), 0);
    KT_EXPECT_EQ(t, (unsigned long)(pgprot_val(prot) & _PAGE_CACHE_MASK), pat_enabled ? WC : UCM);
    iomap_free(DEV_IO, P);
    KT_EXPECT_EQ(t, reservations(DEV_IO, DEV_IO + P, WC), 0);

    struct page *pg;
    void *addr = new_page(&pg);
    if (!addr)
        { KT_EXPECT(t, addr); return; }
    void *m = iomap_atomic_prot_pfn(page_to_pfn(pg), __pgprot(__PAGE_KERNEL_EXEC | _PAGE_NX | _PAGE_CACHE_WC));
    unsigned long cache = pte_cache(m);
    iounmap_atomic(m);
    KT_EXPECT_EQ(t, cache, pat_enabled ? WC : UCM);
    __free_page(pg);
}

void virt_addr_valid(ktest *t)
{
    struct page *pg;
    void *addr = new_page(&pg);
    KT_EXPECT(t, addr && __virt_addr_valid((unsigned long)addr));
    KT_EXPECT(t, !__virt_addr_valid(0x1000));
    KT_EXPECT(t, !__virt_addr_valid(VMALLOC_START + P));
    KT_EXPECT(t, !__virt_addr_valid(FIXADDR_START));
    if (addr)
        __free_page(pg);
}

} // namespace

KTEST_SUITE(pat, KTEST_CASE(pat_programmed), KTEST_CASE(device_reservations), KTEST_CASE(lookup_types),
            KTEST_CASE(ram_reservations), KTEST_CASE(tree_lookups), KTEST_CASE(memtype_list),
            KTEST_CASE(split_one_page), KTEST_CASE(whole_large_page), KTEST_CASE(static_protections),
            KTEST_CASE(nx_unsupported), KTEST_CASE(unaligned_address), KTEST_CASE(cache_modes),
            KTEST_CASE(direct_map_alias), KTEST_CASE(ioremap_isa_window), KTEST_CASE(ioremap_refusals),
            KTEST_CASE(ioremap_reserved_ram), KTEST_CASE(ioremap_hpet), KTEST_CASE(ioremap_existing_type),
            KTEST_CASE(grant_rules), KTEST_CASE(iounmap_bad_address), KTEST_CASE(iomap_atomic),
            KTEST_CASE(virt_addr_valid));

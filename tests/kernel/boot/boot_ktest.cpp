// What start-up took over from the loader: the boot-protocol page, the
// command line and the boot page tables; and the faults armed inside
// start_kernel.
#include <tovix/init.h>
#include <tovix/irqflags.h>
#include <tovix/kstrtox.h>
#include <tovix/ktest.h>
#include <tovix/string.h>
#include <tovix/x86/bootparam.h>
#include <tovix/x86/io.h>
#include <tovix/x86/page.h>

extern "C" {
extern struct boot_params shim_boot_params;
extern u64 initial_pg_pmd[PTRS_PER_PMD];
extern u64 initial_page_table[4];
extern char initial_pg_fixmap[];
extern char _end[], __brk_base[], __brk_limit[], __bss_start[], __bss_stop[];
extern unsigned long max_pfn_mapped, _brk_end;
}

namespace {

struct range {
    unsigned offset, len;
};
// What the kernel clears when the loader sets `sentinel`.
constexpr range kStale[] = {{0x0c0, 256}, {0x1eb, 6}, {0x268, 40}, {0xcd0, 48}, {0xeec, 276}};

bool in_stale(unsigned off)
{
    for (const auto &r : kStale)
        if (off >= r.offset && off < r.offset + r.len)
            return true;
    return false;
}

void bootparams_copied(ktest *t)
{
    const u8 *src = reinterpret_cast<const u8 *>(&shim_boot_params);
    const u8 *dst = reinterpret_cast<const u8 *>(&boot_params);
    bool sentinel = shim_boot_params.sentinel != 0;
    KT_EXPECT_EQ(t, sentinel, ktest_cmdline_has("ktest.sentinel"));
    unsigned mismatches = 0, uncleared = 0;
    for (unsigned off = 0; off < sizeof(boot_params); off++) {
        if (sentinel && in_stale(off)) {
            if (dst[off] != 0)
                uncleared++;
        } else if (src[off] != dst[off]) {
            mismatches++;
        }
    }
    KT_EXPECT_EQ(t, mismatches, 0);
    KT_EXPECT_EQ(t, uncleared, 0);
    KT_EXPECT(t, boot_params.hdr.type_of_loader != 0);
    KT_EXPECT(t, boot_params.e820_entries > 0);
    KT_EXPECT(t, boot_params.hdr.cmd_line_ptr != 0);
    KT_EXPECT_EQ(t, boot_params.hdr.loadflags & KEEP_SEGMENTS, 0);
    KT_EXPECT_EQ(t, boot_params.screen_info.orig_video_isVGA, 1);
}

// "ktest.expect_len=N": the command line that arrived is N characters
// long, a prefix of what the loader passed, and terminated.
void command_line_arrives(ktest *t)
{
    const char *opt = strstr(boot_command_line, "ktest.expect_len=");
    if (!opt)
        return;
    unsigned long want = simple_strtoul(opt + strlen("ktest.expect_len="), nullptr, 10);
    size_t len = strnlen(boot_command_line, COMMAND_LINE_SIZE);
    KT_EXPECT_EQ(t, len, want);
    KT_EXPECT(t, len < COMMAND_LINE_SIZE);
    // Through the kernel mapping: setup_arch dropped the identity mapping.
    const char *orig = static_cast<const char *>(__va(boot_params.hdr.cmd_line_ptr));
    KT_EXPECT(t, strncmp(boot_command_line, orig, len) == 0);
}

// The boot page tables as startup_32 left them, kept before setup_arch
// builds the direct mapping over them (ktest_early_hooks): the same
// middle-level table then holds 2 MiB pages, and the brk area grows.
struct boot_tables {
    u64 pgd[4];
    u64 pmd[PTRS_PER_PMD];
    u64 first_pte[PTRS_PER_PMD];
    u64 last_pte[PTRS_PER_PMD];
    unsigned long max_pfn_mapped;
    unsigned long brk_end;
} boot;

void boot_page_tables(ktest *t)
{
    const unsigned long pmd_pa = __pa(initial_pg_pmd);
    // Identity and 3 GiB share the middle directory; only the present bit
    // (an emulator may also record the accessed bit, 0x20).
    KT_EXPECT_EQ(t, boot.pgd[0] & ~0x20ull, pmd_pa | PGD_IDENT_ATTR);
    KT_EXPECT_EQ(t, boot.pgd[1], 0);
    KT_EXPECT_EQ(t, boot.pgd[2], 0);
    KT_EXPECT_EQ(t, boot.pgd[3] & ~0x20ull, pmd_pa | PGD_IDENT_ATTR);

    const unsigned long need = __pa(_end) + MAPPING_BEYOND_END;
    unsigned used = 0;
    while (used < PTRS_PER_PMD - 1 && (boot.pmd[used] & 1))
        used++;
    KT_EXPECT(t, used > 0);
    KT_EXPECT(t, (unsigned long)used * 2 * 1024 * 1024 >= need);
    // The loop stops at the first whole table past the end: no more.
    KT_EXPECT(t, (unsigned long)(used - 1) * 2 * 1024 * 1024 < need);
    KT_EXPECT_EQ(t, boot.max_pfn_mapped, used * PTRS_PER_PTE);

    // Each table page came from brk in order and maps its 2 MiB linearly.
    // Start-up has touched some of those pages by now: the processor has
    // set their accessed and dirty bits (0x60).
    for (unsigned i = 0; i < used; i++) {
        u64 pde = boot.pmd[i];
        KT_EXPECT_EQ(t, pde & 0xfff, PDE_IDENT_ATTR);
        KT_EXPECT_EQ(t, pde & ~0xfffull, __pa(__brk_base) + i * PAGE_SIZE);
        KT_EXPECT_EQ(t, boot.first_pte[i] & ~0x60ull, ((u64)i * PTRS_PER_PTE) * PAGE_SIZE | PTE_IDENT_ATTR);
        KT_EXPECT_EQ(t, boot.last_pte[i] & ~0x60ull,
                     ((u64)i * PTRS_PER_PTE + PTRS_PER_PTE - 1) * PAGE_SIZE | PTE_IDENT_ATTR);
    }
    KT_EXPECT_EQ(t, boot.brk_end, (unsigned long)__brk_base + used * PAGE_SIZE);
    KT_EXPECT(t, _brk_end <= (unsigned long)__brk_limit);

    KT_EXPECT_EQ(t, boot.pmd[PTRS_PER_PMD - 1], __pa(initial_pg_fixmap) | PDE_IDENT_ATTR);

    // The last byte that must be mapped can be read.
    volatile const char *last = static_cast<const char *>(__va(need - 1));
    (void)*last;
}

void bss_is_clear_and_inside_image(ktest *t)
{
    KT_EXPECT(t, (unsigned long)__bss_stop <= (unsigned long)__brk_base);
    KT_EXPECT(t, (unsigned long)__brk_limit <= (unsigned long)_end);
}

} // namespace

extern "C" void ktest_snapshot_boot_tables(void)
{
    memcpy(boot.pgd, initial_page_table, sizeof(boot.pgd));
    memcpy(boot.pmd, initial_pg_pmd, sizeof(boot.pmd));
    for (unsigned i = 0; i < PTRS_PER_PMD - 1 && (boot.pmd[i] & 1); i++) {
        const u64 *pt = static_cast<const u64 *>(__va(boot.pmd[i] & ~0xfffull));
        boot.first_pte[i] = pt[0];
        boot.last_pte[i] = pt[PTRS_PER_PTE - 1];
    }
    boot.max_pfn_mapped = max_pfn_mapped;
    boot.brk_end = _brk_end;
}

// "ktest.unstall_before=N": start_kernel finds the root stage unstalled at
// its step N (9 or 13), as if some earlier step had enabled interrupts.
// The stage is unstalled without a replay and with the processor's
// interrupts still off; the 8259s are masked first, because the warning's
// own printing turns the processor's interrupts on while the firmware's
// vectors are still in place.
extern "C" void ktest_start_kernel_step(int step)
{
    static const char kOpt[] = "ktest.unstall_before=";
    const char *opt = strstr(boot_command_line, kOpt);
    if (!opt || simple_strtoul(opt + sizeof(kOpt) - 1, nullptr, 10) != (unsigned long)step)
        return;
    // Port writes, not the 8259 driver: at step 9 the chips are not set up yet.
    outb(0xff, 0x21);
    outb(0xff, 0xa1);
    __oflux_restore_root_nosync(X86_EFLAGS_IF_BIT);
}

KTEST_SUITE(boot, KTEST_CASE(bootparams_copied), KTEST_CASE(command_line_arrives), KTEST_CASE(boot_page_tables),
            KTEST_CASE(bss_is_clear_and_inside_image));

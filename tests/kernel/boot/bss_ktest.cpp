// BSS is zero because startup_32 clears it, not because the loader did.
// QEMU's loader zeroes the BSS it finds in the ELF headers, which would
// hide a missing clear; so in the test image the hand-off shim plays a
// loader that leaves its own bytes there: it fills the probes below with
// a pattern before it enters startup_32.
#include <tovix/ktest.h>
#include <tovix/types.h>

extern "C" {
extern char __bss_start[], __bss_stop[];

// One probe among the page-aligned tables at the head of BSS, one in
// ordinary BSS, near its end: the test objects come last in the link.
__attribute__((section(".bss..page_aligned"), aligned(4096))) u8 ktest_bss_probe_head[64];
u8 ktest_bss_probe_tail[64];
extern const u32 ktest_bss_probe_size;
const u32 ktest_bss_probe_size = sizeof(ktest_bss_probe_tail);
// Set by the shim once the pattern is laid; in data, so no clear can
// touch it.
__attribute__((section(".data.ktest_bss"))) u32 ktest_bss_dirtied;
}

namespace {

bool inside_bss(const u8 *p, u32 n)
{
    return (unsigned long)p >= (unsigned long)__bss_start && (unsigned long)(p + n) <= (unsigned long)__bss_stop;
}

u32 nonzero_bytes(const u8 *p, u32 n)
{
    u32 count = 0;
    for (u32 i = 0; i < n; i++)
        count += p[i] != 0;
    return count;
}

void bss_cleared_by_startup(ktest *t)
{
    static_assert(sizeof(ktest_bss_probe_head) == sizeof(ktest_bss_probe_tail));
    // Without the pattern the check below would prove nothing.
    KT_EXPECT_EQ(t, ktest_bss_dirtied, 2 * ktest_bss_probe_size);
    KT_EXPECT(t, inside_bss(ktest_bss_probe_head, ktest_bss_probe_size));
    KT_EXPECT(t, inside_bss(ktest_bss_probe_tail, ktest_bss_probe_size));
    KT_EXPECT_EQ(t, nonzero_bytes(ktest_bss_probe_head, ktest_bss_probe_size), 0);
    KT_EXPECT_EQ(t, nonzero_bytes(ktest_bss_probe_tail, ktest_bss_probe_size), 0);
}

} // namespace

KTEST_SUITE(boot_bss, KTEST_CASE(bss_cleared_by_startup));

// The platform's chipset services on QEMU's machines, which have neither
// AMD northbridge functions nor a south bridge whose HPET needs forcing:
// what the northbridge services answer without northbridges, the bounds
// of the L3 partitioning mask, and the MMCONFIG window an AMD processor's
// MSR describes.
#include <tovix/errno.h>
#include <tovix/ioport.h>
#include <tovix/ktest.h>
#include <tovix/string.h>
#include <tovix/x86/chipset_quirks.h>
#include <tovix/x86/hpet.h>

#include "../capture.h"

namespace {

void northbridges_absent(ktest *t)
{
    KT_EXPECT_EQ(t, amd_cache_northbridges(), 0);
    KT_EXPECT_EQ(t, (int)amd_northbridges.num, 0);
    KT_EXPECT_EQ(t, amd_get_subcaches(0), 0);
    KT_EXPECT_EQ(t, amd_set_subcaches(0, 0xf), -EINVAL);

    // With partitioning claimed, a mask beyond four subcaches is refused
    // before any northbridge is looked at.
    u64 flags = amd_northbridges.flags;
    amd_northbridges.flags |= AMD_NB_L3_PARTITIONING | AMD_NB_GART;
    KT_EXPECT_EQ(t, amd_set_subcaches(0, 0x10), -EINVAL);
    {
        ktest_util::capture cap;
        amd_flush_garts();
        KT_EXPECT(t, strstr(cap.finish(), "amd_nb: nothing to flush?") != nullptr);
    }
    amd_northbridges.flags = flags;
}

void firmware_hpet_means_nothing_forced(ktest *t)
{
    // Both machines announce their HPET in ACPI.
    KT_EXPECT(t, hpet_address != 0);
    KT_EXPECT_EQ(t, force_hpet_address, 0ul);
    KT_EXPECT_EQ(t, (int)force_hpet_resume_type, (int)NONE_FORCE_HPET_RESUME);
}

void mmconfig_window_from_msr(ktest *t)
{
    struct row {
        u64 msr;
        bool enabled;
        u64 start, end;
    };
    const row rows[] = {
        {0x00000000e0000021ull, true, 0xe0000000ull, 0xefffffffull},     // 8 bus bits: 256 MiB
        {0x00000000e0000020ull, false, 0, 0},                            // not enabled
        {0x0000fff0f0000001ull, true, 0xfff0f0000000ull, 0xfff0f00fffffull}, // 0 bits: 1 MiB
        {0xffff0000c0000025ull, true, 0xc0000000ull, 0xdfffffffull},     // 9 bits; bits 48-63 ignored
    };
    for (const row &r : rows) {
        struct resource res;
        memset(&res, 0, sizeof(res));
        struct resource *got = amd_mmconfig_msr_range(r.msr, &res);
        KT_EXPECT_EQ(t, got != nullptr, r.enabled);
        if (!got)
            continue;
        KT_EXPECT_EQ(t, (u64)res.start, r.start);
        KT_EXPECT_EQ(t, (u64)res.end, r.end);
        KT_EXPECT_EQ(t, res.flags, (unsigned long)IORESOURCE_MEM);
    }
}

} // namespace

KTEST_SUITE(chipset, KTEST_CASE(northbridges_absent), KTEST_CASE(firmware_hpet_means_nothing_forced),
            KTEST_CASE(mmconfig_window_from_msr));

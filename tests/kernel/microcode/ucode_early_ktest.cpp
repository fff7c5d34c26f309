// The early microcode load seen after start-up: the boot's archive held
// kernel/x86/microcode/GenuineIntel.bin (tests/kernel/microcode/mkucode.py)
// with a matching and a foreign image ("ktest_ucode_kept"), or a matching
// image followed by a corrupt one ("ktest_ucode_corrupt"), or, on -cpu
// phenom, AuthenticAMD.bin with one patch above the machine's level
// ("ktest_ucode_amd").  What was kept
// must have been copied out before the archive's pages went back: a copy
// left inside them would no longer pass the image checks.
#include <tovix/cpumask.h>
#include <tovix/ktest.h>
#include <tovix/x86/microcode.h>
#include <tovix/x86/microcode_amd.h>
#include <tovix/x86/microcode_intel.h>

extern "C" unsigned long ucode_ktest_initrd_range[2];

namespace {

constexpr unsigned kSig = 0x206a1;
constexpr unsigned kAmdSig = 0x100f23;
constexpr unsigned kAmdLevel = 0x01000065;

// The AMD container was taken into the patch cache before the archive
// went: the patch for this processor is there, in a copy of its own.
void amd_cache_holds_the_patch(ktest *t)
{
    KT_EXPECT(t, ucode_ktest_initrd_range[1] > ucode_ktest_initrd_range[0]);
    struct ucode_patch *p = find_patch_sig(kAmdSig);
    KT_EXPECT(t, p != nullptr);
    if (!p)
        return;
    KT_EXPECT_EQ(t, p->patch_id, 0x01000066);
    KT_EXPECT_EQ(t, p->equiv_cpu, 0x1022);
    unsigned long at = reinterpret_cast<unsigned long>(p->data);
    KT_EXPECT(t, at + sizeof(microcode_header_amd) <= ucode_ktest_initrd_range[0] ||
                     at >= ucode_ktest_initrd_range[1]);
    int cpu;
    for_each_online_cpu(cpu) {
        KT_EXPECT_EQ(t, ucode_cpu_info[cpu].valid, 1);
        KT_EXPECT_EQ(t, ucode_cpu_info[cpu].cpu_sig.sig, kAmdSig);
        KT_EXPECT_EQ(t, ucode_cpu_info[cpu].cpu_sig.rev, kAmdLevel);
    }
}

void kept_list_matches_the_archive(ktest *t)
{
    if (ktest_cmdline_has("ktest_ucode_amd"))
        return amd_cache_holds_the_patch(t);
    const bool corrupt = ktest_cmdline_has("ktest_ucode_corrupt");
    KT_EXPECT(t, corrupt || ktest_cmdline_has("ktest_ucode_kept"));
    // The saving ran, and ran on an archive.
    KT_EXPECT(t, ucode_ktest_initrd_range[0] != 0);
    KT_EXPECT(t, ucode_ktest_initrd_range[1] > ucode_ktest_initrd_range[0]);

    // A corrupt image anywhere ends the walk with nothing kept; otherwise
    // only the image of this processor's family and model is.
    KT_EXPECT_EQ(t, mc_saved_data.mc_saved_count, corrupt ? 0 : 1);
    for (unsigned i = 0; i < mc_saved_data.mc_saved_count; i++) {
        struct microcode_intel *mc = mc_saved_data.mc_saved[i];
        KT_EXPECT(t, mc != nullptr);
        if (!mc)
            continue;
        unsigned long at = reinterpret_cast<unsigned long>(mc);
        KT_EXPECT(t, at + get_totalsize(&mc->hdr) <= ucode_ktest_initrd_range[0] ||
                         at >= ucode_ktest_initrd_range[1]);
        KT_EXPECT_EQ(t, mc->hdr.sig, kSig);
        KT_EXPECT_EQ(t, mc->hdr.rev, 5);
        KT_EXPECT_EQ(t, microcode_sanity_check(mc, 0), 0);
    }
}

// Every CPU's signature was collected; the processors ignore updates, so
// each still runs revision 1 and nothing is chosen yet at start-up.
void every_cpu_collected(ktest *t)
{
    if (ktest_cmdline_has("ktest_ucode_amd"))
        return;
    int cpu;
    for_each_online_cpu(cpu) {
        KT_EXPECT_EQ(t, ucode_cpu_info[cpu].valid, 1);
        KT_EXPECT_EQ(t, ucode_cpu_info[cpu].cpu_sig.sig, kSig);
        KT_EXPECT_EQ(t, ucode_cpu_info[cpu].cpu_sig.pf, 1);
        KT_EXPECT_EQ(t, ucode_cpu_info[cpu].cpu_sig.rev, 1);
        KT_EXPECT(t, ucode_cpu_info[cpu].mc == nullptr);
    }
}

} // namespace

KTEST_SUITE(xcpu_ucode_early, KTEST_CASE(kept_list_matches_the_archive), KTEST_CASE(every_cpu_collected));

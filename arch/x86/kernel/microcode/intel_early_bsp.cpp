// The Intel early load on the boot processor, before paging: every global
// (strings too) is reached through its physical address, and nothing here
// logs.
#include <tovix/earlycpio.h>
#include <tovix/x86/bootparam.h>
#include <tovix/x86/microcode_intel.h>
#include <tovix/x86/processor.h>

extern "C" void load_ucode_intel_bsp(void)
{
    cpu_signature cs{};
    cs.sig = ucode_cpuid_eax1();
    cs.pf = intel_platform_flags(cs.sig);
    wrmsrl(MSR_IA32_UCODE_REV, 0);
    ucode_cpuid_eax1();
    cs.rev = u32(rdmsrl(MSR_IA32_UCODE_REV) >> 32);

    unsigned long start;
    struct cpio_data cd = ucode_early_find(UCODE_EARLY_INTEL_PATH, &start);
    if (!cd.data)
        return;

    static microcode_intel *kept[MAX_UCODE_COUNT];
    microcode_intel **k = ucode_early_pa(kept);
    unsigned int count = 0;
    if (scan_microcode_early(static_cast<const u8 *>(cd.data), cd.size, cs.sig, k, &count) < 0)
        return;
    unsigned long *offs = ucode_early_pa(mc_saved_in_initrd);
    for (unsigned int i = 0; i < count; i++)
        offs[i] = reinterpret_cast<unsigned long>(k[i]) - start;
    ucode_early_pa(&mc_saved_data)->mc_saved_count = count;

    microcode_intel *mc = pick_microcode_intel(k, count, &cs);
    if (!mc)
        return;
    if (intel_write_update(mc) != mc->hdr.rev)
        return;
    *ucode_early_pa(&intel_early_updated) = true;
    *ucode_early_pa(&intel_early_date) = mc->hdr.date;
}


// The AMD early update of the boot processor, before paging: every global
// (strings too) is reached through its physical address, and nothing here
// logs.
#include <tovix/earlycpio.h>
#include <tovix/x86/bootparam.h>
#include <tovix/x86/microcode_amd.h>
#include <tovix/x86/processor.h>

namespace {

int early_apply(const microcode_amd *mc)
{
    wrmsrl(MSR_AMD64_PATCH_LOADER, u64(reinterpret_cast<unsigned long>(mc)));
    return u32(rdmsrl(MSR_AMD64_PATCH_LEVEL)) == mc->hdr.patch_id ? 0 : -1;
}

} // namespace

extern "C" void load_ucode_amd_bsp(void)
{
    unsigned long start;
    struct cpio_data cd = ucode_early_find(UCODE_EARLY_AMD_PATH, &start);
    if (!cd.data)
        return;
    amd_container c{};
    if (!find_amd_container(static_cast<const u8 *>(cd.data), cd.size, ucode_cpuid_eax1(), &c))
        return;
    *ucode_early_pa(&amd_container_offset) = reinterpret_cast<unsigned long>(c.data) - start;
    *ucode_early_pa(&amd_container_size) = c.size;
    *ucode_early_pa(&amd_have_container) = true;

    u32 level = u32(rdmsrl(MSR_AMD64_PATCH_LEVEL));
    size_t pos = 0;
    while (const microcode_amd *mc = next_amd_patch(&c, &pos, level)) {
        if (early_apply(mc))
            continue;
        level = mc->hdr.patch_id;
        *ucode_early_pa(&amd_early_level) = level;
    }
}


// AMD microcode on the processor: the patch level, the patch loader MSR,
// the family's firmware file, and the early container from the initial
// archive, handed to the cache before the archive goes.
//
// The early loader runs before paging: it reaches every global through its
// physical address and calls nothing that logs.
#include <tovix/bug.h>
#include <tovix/earlycpio.h>
#include <tovix/errno.h>
#include <tovix/firmware.h>
#include <tovix/initrd.h>
#include <tovix/percpu-alloc.h>
#include <tovix/percpu.h>
#include <tovix/printk.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/bootparam.h>
#include <tovix/x86/microcode_amd.h>
#include <tovix/x86/msr.h>
#include <tovix/x86/page.h>
#include <tovix/x86/processor.h>

namespace {

u32 patch_level() { return u32(rdmsrl(MSR_AMD64_PATCH_LEVEL)); }

enum ucode_state request_microcode_user(int, const void __user *, size_t) { return UCODE_ERROR; }

} // namespace

unsigned long amd_container_offset;
size_t amd_container_size;
bool amd_have_container;
u32 amd_early_level;

extern "C" enum ucode_state request_microcode_amd(int cpu, struct device *device, bool refresh_fw)
{
    if (!refresh_fw || cpu != 0)
        return UCODE_OK;
    cpuinfo_x86 &c = per_cpu(cpu_info, cpu);
    char name[40];
    if (c.x86 >= 0x15)
        snprintf(name, sizeof(name), "amd-ucode/microcode_amd_fam%.2xh.bin", c.x86);
    else
        snprintf(name, sizeof(name), "amd-ucode/microcode_amd.bin");
    const struct firmware *fw;
    if (request_firmware_direct(&fw, name, device))
        return UCODE_NFOUND;
    enum ucode_state ret = UCODE_ERROR;
    u32 magic = 0;
    if (fw->size >= 4)
        memcpy(&magic, fw->data, 4);
    if (magic != UCODE_MAGIC)
        pr_err("microcode: invalid magic value (0x%08x)\n", magic);
    else
        ret = load_microcode_amd(c.x86, fw->data, fw->size);
    release_firmware(fw);
    return ret;
}

extern "C" int collect_cpu_info_amd(int cpu, struct cpu_signature *csig)
{
    csig->sig = ucode_cpuid_eax1();
    csig->rev = per_cpu(cpu_info, cpu).microcode;
    ucode_patch *p = find_patch_sig(csig->sig);
    if (p && p->patch_id == csig->rev)
        ucode_cpu_info[cpu].mc = p->data;
    pr_info("microcode: CPU%d: patch_level=0x%08x\n", cpu, csig->rev);
    return 0;
}

extern "C" int apply_microcode_amd(int cpu)
{
    BUG_ON(raw_smp_processor_id() != cpu);
    struct ucode_cpu_info *uci = &ucode_cpu_info[cpu];
    cpuinfo_x86 &c = per_cpu(cpu_info, cpu);
    ucode_patch *p = find_patch_sig(uci->cpu_sig.sig);
    if (!p)
        return 0;
    auto *mc = static_cast<microcode_amd *>(p->data);
    uci->mc = mc;
    u32 rev = patch_level();
    if (rev >= mc->hdr.patch_id) {
        uci->cpu_sig.rev = rev;
        c.microcode = rev;
        return 0;
    }
    // A processor that refuses the write has failed the update; it must
    // not oops.
    struct msr m;
    m.q = u64(reinterpret_cast<unsigned long>(mc));
    int err = msr_write(MSR_AMD64_PATCH_LOADER, &m);
    rev = patch_level();
    if (err || rev != mc->hdr.patch_id) {
        pr_err("microcode: CPU%d: update failed for patch_level=0x%08x\n", cpu, mc->hdr.patch_id);
        return -1;
    }
    pr_info("microcode: CPU%d: new patch_level=0x%08x\n", cpu, rev);
    uci->cpu_sig.rev = rev;
    c.microcode = rev;
    return 0;
}

extern "C" void microcode_fini_cpu_amd(int cpu) { ucode_cpu_info[cpu].mc = nullptr; }

const struct microcode_ops microcode_amd_ops = {
    request_microcode_user, request_microcode_amd, microcode_fini_cpu_amd, apply_microcode_amd, collect_cpu_info_amd,
};

extern "C" int save_microcode_in_initrd_amd(void)
{
    if (!amd_have_container || !initrd_start)
        return -EINVAL;
    struct ucode_cpu_info *uci = &ucode_cpu_info[0];
    if (!uci->cpu_sig.sig)
        uci->cpu_sig.sig = ucode_cpuid_eax1();
    if (amd_early_level)
        pr_info("microcode: updated early to new patch_level=0x%08x\n", amd_early_level);
    const u8 *data = reinterpret_cast<const u8 *>(initrd_start + amd_container_offset);
    enum ucode_state ret = load_microcode_amd(u8(amd_family(uci->cpu_sig.sig)), data, amd_container_size);
    if (ret != UCODE_OK)
        return -EINVAL;
    amd_have_container = false;
    return 0;
}

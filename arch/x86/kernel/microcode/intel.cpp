// Intel microcode on the processor: the signature, the update MSRs, the
// firmware file, the early load from the initial archive and the kept
// images for processors that come later.
//
// The early loader runs before paging: it reaches every global through its
// physical address and calls nothing that logs.
#include <tovix/bug.h>
#include <tovix/earlycpio.h>
#include <tovix/errno.h>
#include <tovix/firmware.h>
#include <tovix/gfp.h>
#include <tovix/initrd.h>
#include <tovix/mutex.h>
#include <tovix/percpu-alloc.h>
#include <tovix/percpu.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/bootparam.h>
#include <tovix/x86/microcode_intel.h>
#include <tovix/x86/page.h>
#include <tovix/x86/processor.h>

struct mc_saved_data mc_saved_data;
unsigned long mc_saved_in_initrd[MAX_UCODE_COUNT];
bool intel_early_updated;
u32 intel_early_date;

namespace {

DEFINE_MUTEX(x86_cpu_microcode_mutex);

int mem_reader(void *to, const void *from, size_t n)
{
    memcpy(to, from, n);
    return 0;
}

int user_reader(void *to, const void *from, size_t n)
{
    return _copy_from_user(to, static_cast<const void __user *>(from), n) ? -EFAULT : 0;
}

void free_saved(microcode_intel **list, unsigned int count)
{
    for (unsigned int i = 0; i < count; i++)
        kfree(list[i]);
    kfree(list);
}

// Copies of `count` images into a new array; NULL when an allocation fails.
microcode_intel **copy_images(microcode_intel *const *src, unsigned int count)
{
    auto **list = static_cast<microcode_intel **>(kzalloc(sizeof(microcode_intel *) * (count ? count : 1), GFP_KERNEL_CTX));
    if (!list)
        return nullptr;
    for (unsigned int i = 0; i < count; i++) {
        unsigned int size = get_totalsize(&src[i]->hdr);
        list[i] = static_cast<microcode_intel *>(kmalloc(size, GFP_KERNEL_CTX));
        if (!list[i]) {
            free_saved(list, i);
            return nullptr;
        }
        memcpy(list[i], src[i], size);
    }
    return list;
}

// The keeping rule for an image a late scan chose.
void save_mc_for_early(microcode_intel *mc)
{
    mutex_lock(&x86_cpu_microcode_mutex);
    // Before the archive's images were copied there is nothing kept yet.
    unsigned int count = mc_saved_data.mc_saved ? mc_saved_data.mc_saved_count : 0;
    auto **merged = static_cast<microcode_intel **>(kzalloc(sizeof(microcode_intel *) * (count + 1), GFP_KERNEL_CTX));
    microcode_intel **copies = nullptr;
    if (merged) {
        for (unsigned int i = 0; i < count; i++)
            merged[i] = mc_saved_data.mc_saved[i];
        unsigned int n = keep_microcode_image(merged, count, MAX_UCODE_COUNT, mc);
        copies = copy_images(merged, n);
        if (copies) {
            free_saved(mc_saved_data.mc_saved, count);
            mc_saved_data.mc_saved = copies;
            mc_saved_data.mc_saved_count = n;
        }
        kfree(merged);
    }
    if (!copies)
        pr_err("Cannot save microcode patch.\n");
    mutex_unlock(&x86_cpu_microcode_mutex);
}

enum ucode_state request_microcode_user(int cpu, const void __user *buf, size_t size)
{
    return generic_load_microcode(cpu, const_cast<void *>(static_cast<const void *>(buf)), size, user_reader);
}

enum ucode_state request_microcode_fw(int cpu, struct device *device, bool)
{
    cpuinfo_x86 &c = per_cpu(cpu_info, cpu);
    char name[30];
    snprintf(name, sizeof(name), "intel-ucode/%02x-%02x-%02x", c.x86, c.x86_model, c.x86_mask);
    const struct firmware *fw;
    if (request_firmware_direct(&fw, name, device)) {
        pr_debug("microcode: data file %s load failed\n", name);
        return UCODE_NFOUND;
    }
    enum ucode_state ret = generic_load_microcode(cpu, const_cast<u8 *>(fw->data), fw->size, mem_reader);
    release_firmware(fw);
    return ret;
}

} // namespace

namespace {

void read_signature(int cpu, struct cpu_signature *csig)
{
    cpuinfo_x86 &c = per_cpu(cpu_info, cpu);
    csig->sig = ucode_cpuid_eax1();
    csig->pf = 0;
    if (c.x86_model >= 5 || c.x86 > 6)
        csig->pf = 1u << ((rdmsrl(MSR_IA32_PLATFORM_ID) >> 50) & 7);
    csig->rev = c.microcode;
}

} // namespace

extern "C" int collect_cpu_info(int cpu, struct cpu_signature *csig)
{
    read_signature(cpu, csig);
    pr_info("microcode: CPU%d sig=0x%x, pf=0x%x, revision=0x%x\n", cpu, csig->sig, csig->pf, csig->rev);
    return 0;
}

extern "C" enum ucode_state generic_load_microcode(int cpu, void *data, size_t size, ucode_reader_t reader)
{
    struct ucode_cpu_info *uci = &ucode_cpu_info[cpu];
    microcode_intel *best = nullptr;
    enum ucode_state ret = scan_microcode_intel(&uci->cpu_sig, static_cast<const u8 *>(data), size, reader, &best);
    if (ret != UCODE_OK)
        return ret;
    kfree(uci->mc);
    uci->mc = best;
    save_mc_for_early(best);
    pr_debug("microcode: CPU%d found a matching microcode update with version 0x%x (current=0x%x)\n", cpu,
             best->hdr.rev, uci->cpu_sig.rev);
    return UCODE_OK;
}

extern "C" int apply_microcode(int cpu)
{
    BUG_ON(raw_smp_processor_id() != cpu);
    struct ucode_cpu_info *uci = &ucode_cpu_info[cpu];
    auto *mc = static_cast<microcode_intel *>(uci->mc);
    if (!mc)
        return 0;
    // Afresh, but without the collection's log line: an apply is not a
    // new processor.
    cpu_signature now{};
    read_signature(cpu, &now);
    if (!get_matching_microcode(now.sig, int(now.pf), mc, int(now.rev)))
        return 0;
    u32 rev = intel_write_update(mc);
    if (rev != mc->hdr.rev) {
        pr_err("microcode: CPU%d update to revision 0x%x failed\n", cpu, mc->hdr.rev);
        return -1;
    }
    pr_info("microcode: CPU%d updated to revision 0x%x, date = %04x-%02x-%02x\n", cpu, rev, mc->hdr.date & 0xffff,
            mc->hdr.date >> 24, (mc->hdr.date >> 16) & 0xff);
    uci->cpu_sig.rev = rev;
    per_cpu(cpu_info, cpu).microcode = rev;
    return 0;
}

extern "C" void microcode_fini_cpu(int cpu)
{
    kfree(ucode_cpu_info[cpu].mc);
    ucode_cpu_info[cpu].mc = nullptr;
}

const struct microcode_ops microcode_intel_ops = {
    request_microcode_user, request_microcode_fw, microcode_fini_cpu, apply_microcode, collect_cpu_info,
};

extern "C" void show_ucode_info_early(void)
{
    if (!intel_early_updated)
        return;
    wrmsrl(MSR_IA32_UCODE_REV, 0);
    ucode_cpuid_eax1();
    u32 rev = u32(rdmsrl(MSR_IA32_UCODE_REV) >> 32);
    pr_info("CPU%d microcode updated early to revision 0x%x, date = %04x-%02x-%02x\n", raw_smp_processor_id(), rev,
            intel_early_date & 0xffff, intel_early_date >> 24, (intel_early_date >> 16) & 0xff);
    intel_early_updated = false;
}

extern "C" int save_microcode_in_initrd_intel(void)
{
    unsigned int count = mc_saved_data.mc_saved_count;
    if (!count || !initrd_start)
        return 0;
    microcode_intel *src[MAX_UCODE_COUNT];
    for (unsigned int i = 0; i < count; i++)
        src[i] = reinterpret_cast<microcode_intel *>(initrd_start + mc_saved_in_initrd[i]);
    microcode_intel **copies = copy_images(src, count);
    if (!copies) {
        mc_saved_data.mc_saved_count = 0;
        pr_err("Cannot save microcode patches from initrd.\n");
        return 0;
    }
    mc_saved_data.mc_saved = copies;
    return 0;
}

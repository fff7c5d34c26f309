// The vDSO's boot-time switches and the gate queries.
//
// The two prebuilt images (one for int 0x80, one for SYSENTER) are not in
// the kernel yet: no program image gets a vDSO, so its base stays NULL in
// every memory map and no thread has a sysenter_return.  Programs make
// their calls with int 0x80, as they would under "vdso=0".
#include <tovix/init.h>
#include <tovix/kstrtox.h>
#include <tovix/not_built.h>
#include <tovix/printk.h>
#include <tovix/x86/vdso.h>

extern "C" {

// The vDSO is mapped only when this is exactly 1.
int vdso32_enabled = 1;

int sysenter_setup(void)
{
    NOT_BUILT("vDSO images (sysenter_setup chooses none)");
    return 0;
}

int arch_setup_additional_pages(struct tovix_binprm *, int)
{
    // Disabled: nothing to map, and that is success.
    if (vdso32_enabled != 1)
        return 0;
    // Without an image the answer is the disabled vDSO's: nothing mapped.
    NOT_BUILT("vDSO images (arch_setup_additional_pages maps none)");
    return 0;
}

// This system has no gate area.
struct vm_area_struct *get_gate_vma(struct mm_struct *) { return nullptr; }
int in_gate_area(struct mm_struct *, unsigned long) { return 0; }
int in_gate_area_no_mm(unsigned long) { return 0; }

} // extern "C"

namespace {

int vdso32_setup(char *s)
{
    vdso32_enabled = (int)simple_strtoul(s, nullptr, 0);
    // The value stays: anything but 1 maps nothing.
    if ((unsigned int)vdso32_enabled > 1)
        pr_warn("vdso32 values other than 0 and 1 are no longer allowed; vdso disabled\n");
    return 1;
}

} // namespace

__setup("vdso32=", vdso32_setup);
__setup_param("vdso=", vdso_setup, vdso32_setup, 0);

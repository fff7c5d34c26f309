// The 32-bit vDSO's kernel side: the choice of image at boot, the mapping of
// the image and its data pages into every new program image, the boot
// options and the gate queries.
//
// The mapping is the image's page(s), then a read-only data area: the
// time-data page (__vvar_page, shared by every process) and the HPET's
// register page.  The image's code reads both at fixed distances from its
// own start, so they must stay where the image was linked to find them.
#include <tovix/alternative.h>
#include <tovix/binfmts.h>
#include <tovix/bug.h>
#include <tovix/err.h>
#include <tovix/init.h>
#include <tovix/kstrtox.h>
#include <tovix/mm.h>
#include <tovix/mm_types.h>
#include <tovix/not_built.h>
#include <tovix/printk.h>
#include <tovix/rwsem.h>
#include <tovix/sched_task.h>
#include <tovix/uaccess.h>
#include <tovix/version.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/hpet.h>
#include <tovix/x86/sigframe.h>
#include <tovix/x86/vdso.h>
#include <tovix/x86/vgtod.h>
#include <uapi/tovix/sigcontext.h>
#include <uapi/tovix/ucontext.h>

#include "vdso32.h"

// The image's unwind records read the signal frames at these places.
static_assert(SC_DI == offsetof(sigcontext, di) && SC_SI == offsetof(sigcontext, si) &&
              SC_BP == offsetof(sigcontext, bp) && SC_SP == offsetof(sigcontext, sp) &&
              SC_BX == offsetof(sigcontext, bx) && SC_DX == offsetof(sigcontext, dx) &&
              SC_CX == offsetof(sigcontext, cx) && SC_AX == offsetof(sigcontext, ax) &&
              SC_IP == offsetof(sigcontext, ip));
static_assert(RT_SIGFRAME_UC == offsetof(rt_sigframe, uc) && UC_MCONTEXT == offsetof(ucontext, uc_mcontext));

namespace {

// The release code the image's note carries must be this kernel's.
constexpr unsigned release_code(const char *s)
{
    unsigned part[3] = {0, 0, 0};
    for (int i = 0; i < 3 && *s; i++) {
        while (*s >= '0' && *s <= '9')
            part[i] = part[i] * 10 + (unsigned)(*s++ - '0');
        if (*s == '.')
            s++;
        else
            break;
    }
    return part[0] << 16 | part[1] << 8 | part[2];
}
static_assert(release_code(UTS_RELEASE) == VDSO_RELEASE_CODE);

// The data area's pages as its fault handler hands them out: the time data
// first; the HPET's slot after it has no page (a touch there is a bus
// error), and the HPET page itself, a device frame, is mapped directly
// when there is one.
struct page *vvar_pages[2];
const struct vm_special_mapping vvar_mapping = {"[vvar]", vvar_pages};

} // namespace

extern "C" {

// The vDSO is mapped only when this is exactly 1.
int vdso32_enabled = 1;

const struct vdso_image *selected_vdso32;

void init_vdso_image(const struct vdso_image *image)
{
    BUG_ON(image->size % PAGE_SIZE != 0);
    unsigned long npages = image->size / PAGE_SIZE;
    for (unsigned long i = 0; i < npages; i++)
        image->text_mapping.pages[i] = virt_to_page((const char *)image->data + i * PAGE_SIZE);
    apply_alternatives((struct alt_instr *)((char *)image->data + image->alt),
                       (struct alt_instr *)((char *)image->data + image->alt + image->alt_len));
}

int sysenter_setup(void)
{
    selected_vdso32 = boot_cpu_has(X86_FEATURE_SEP) ? &vdso_image_32_sysenter : &vdso_image_32_int80;
    init_vdso_image(selected_vdso32);
    vvar_pages[0] = virt_to_page(__vvar_page);
    return 0;
}

int arch_setup_additional_pages(struct tovix_binprm *, int)
{
    // Disabled (0, or a value the option refused): nothing to map, and
    // that is success.
    if (vdso32_enabled != 1)
        return 0;
    const struct vdso_image *image = selected_vdso32;
    struct mm_struct *mm = current->mm;
    int ret = 0;

    down_write(&mm->mmap_sem);
    unsigned long addr = get_unmapped_area(nullptr, 0, image->sym_end_mapping, 0, 0);
    if (IS_ERR_VALUE(addr)) {
        ret = (int)addr;
        goto fail;
    }
    mm->context.vdso = (void *)addr;

    {
        struct vm_area_struct *vma =
            _install_special_mapping(mm, addr, image->size,
                                     VMA_READ | VMA_EXEC | VMA_MAY_READ | VMA_MAY_WRITE | VMA_MAY_EXEC,
                                     &image->text_mapping);
        if (IS_ERR(vma)) {
            ret = (int)PTR_ERR(vma);
            goto fail;
        }
        // The data area: read-only, never writable or executable, even
        // through mprotect.
        vma = _install_special_mapping(mm, addr + image->size, image->sym_end_mapping - image->size, VMA_READ,
                                       &vvar_mapping);
        if (IS_ERR(vma)) {
            ret = (int)PTR_ERR(vma);
            goto fail;
        }
    }
    // The time data comes in through the area's fault handler; the HPET's
    // registers have no page record and need their frame mapped directly.
    if (hpet_address && image->sym_hpet_page)
        NOT_BUILT("remap_pfn_range (the HPET page of the vDSO)");
    up_write(&mm->mmap_sem);

    if (image->sym_VDSO32_SYSENTER_RETURN)
        current_thread_info()->sysenter_return = (char *)addr + image->sym_VDSO32_SYSENTER_RETURN;
    return 0;

fail:
    // Areas already installed stay and go with the map.
    mm->context.vdso = nullptr;
    up_write(&mm->mmap_sem);
    return ret;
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

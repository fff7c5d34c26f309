// The 32-bit vDSO: the two prebuilt images (one per system-call entry of the
// processor), the one chosen at boot, the switch that decides whether new
// program images get it, the set-up the ELF loader calls for each image, and
// the gate-area queries (this system has no gate area: they answer "none").
#pragma once

#include <tovix/mm.h>

struct tovix_binprm;

// A prebuilt image.  The sym_ fields are byte offsets from the start of the
// user mapping, 0 for a symbol the image does not have; the records are
// generated at build time from each image's symbol table.
struct vdso_image {
    const void *data;  // the image's bytes, page aligned
    unsigned long size; // a whole number of pages
    struct vm_special_mapping text_mapping; // "[vdso]"; its pages are filled at boot
    unsigned long alt, alt_len; // the image's table of patch sites (none yet)

    unsigned long sym_end_mapping; // the whole mapping: image, time data, HPET
    unsigned long sym_vvar_page;
    unsigned long sym_hpet_page;
    unsigned long sym_VDSO32_NOTE_MASK;
    unsigned long sym___kernel_sigreturn;
    unsigned long sym___kernel_rt_sigreturn;
    unsigned long sym___kernel_vsyscall;
    unsigned long sym_VDSO32_SYSENTER_RETURN; // SYSEXIT's resume point; 0 in the int 0x80 image
};

extern "C" {
extern const struct vdso_image vdso_image_32_int80;
extern const struct vdso_image vdso_image_32_sysenter;
// The image every program gets; chosen once, on the boot CPU.
extern const struct vdso_image *selected_vdso32;

// 1: every new program image gets the vDSO; any other value: none
// ("vdso=", "vdso32=", vm.vdso_enabled).
extern int vdso32_enabled;

// The kernel page that holds the time data user mode reads, mapped
// read-only above every vDSO.
extern char __vvar_page[];

// Chooses the image for this processor's system-call entry (boot CPU).
int sysenter_setup(void);
// Fills the image's page array; the image must be a whole number of pages.
void init_vdso_image(const struct vdso_image *image);
// Maps the vDSO into the new image being built for bprm: 0 on success or
// when disabled, else a negative error that fails the exec.
int arch_setup_additional_pages(struct tovix_binprm *bprm, int uses_interp);

struct vm_area_struct *get_gate_vma(struct mm_struct *mm);
int in_gate_area(struct mm_struct *mm, unsigned long addr);
int in_gate_area_no_mm(unsigned long addr);
}


// The 32-bit vDSO: the switch that decides whether new program images get
// one, the set-up the ELF loader calls for each image, and the gate-area
// queries (this system has no gate area: they answer "none").
#pragma once

struct tovix_binprm;
struct mm_struct;
struct vm_area_struct;

extern "C" {
// 1: every new program image gets the vDSO; any other value: none
// ("vdso=", "vdso32=").
extern int vdso32_enabled;

// Chooses the image for this processor's system-call entry (boot CPU).
int sysenter_setup(void);
// Maps the vDSO into the new image being built for bprm: 0 on success or
// when disabled, else a negative error that fails the exec.
int arch_setup_additional_pages(struct tovix_binprm *bprm, int uses_interp);

struct vm_area_struct *get_gate_vma(struct mm_struct *mm);
int in_gate_area(struct mm_struct *mm, unsigned long addr);
int in_gate_area_no_mm(unsigned long addr);
}

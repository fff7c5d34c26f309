// Trap handlers called from the vector stubs.  So far: the page-fault
// handler, until the trap table routes vector 14 to it.
#pragma once

#include <tovix/types.h>

struct pt_regs;

// The error code the processor pushes with a page fault.
enum x86_pf_error_code {
    PF_PROT = 1 << 0,  // the page was present: a protection violation
    PF_WRITE = 1 << 1,
    PF_USER = 1 << 2,  // from user mode
    PF_RSVD = 1 << 3,  // a reserved bit was set in a paging entry
    PF_INSTR = 1 << 4, // an instruction fetch
};

extern "C" {
// Nonzero when the pipeline's co-kernel consumed the fault.
int do_page_fault(struct pt_regs *regs, unsigned long error_code);
// The classification and resolution of a fault at address.
void __do_page_fault(struct pt_regs *regs, unsigned long error_code, unsigned long address);
// 0 when the current page directory lacked a present vmalloc mapping
// that init_mm has (now copied in), -1 otherwise.
int vmalloc_fault(unsigned long address);
// 1 when init_mm's tables already allow the access (a stale TLB entry).
int spurious_fault(unsigned long error_code, unsigned long address);
// The entries of address in the current page directory, on one line.
void dump_pagetable(unsigned long address);
}

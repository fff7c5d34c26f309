// The architecture half of a task: what the context switch, the trap
// handlers and the debug and vm86 code keep per task.  copy_thread fills
// the stack and switch words of a new task, __switch_to reads them; the
// trap record is written by the trap handlers and the page-fault handler;
// the FPU and vm86 words wait for their code.
#pragma once

#include <tovix/types.h>
#include <tovix/x86/desc.h>

struct perf_event;
union thread_xstate;
struct vm86_struct;

#define GDT_ENTRY_TLS_ENTRIES 3
// The GDT slots that receive the running task's TLS descriptors.
#define GDT_ENTRY_TLS_MIN 6

struct fpu {
    unsigned int last_cpu;
    unsigned int has_fpu; // 1 while the task's registers live in the FPU
    union thread_xstate *state;
};

struct thread_struct {
    struct desc_struct tls_array[GDT_ENTRY_TLS_ENTRIES];
    unsigned long sp0; // kernel stack top as loaded into the TSS
    unsigned long sp;  // saved kernel stack pointer while switched out
    unsigned long sysenter_cs;
    unsigned long ip;
    unsigned long gs;
    struct perf_event *ptrace_bps[4];
    unsigned long debugreg6; // the debug status of the last debug trap
    unsigned long ptrace_dr7;
    unsigned long cr2;        // fault address of the last page fault that signalled
    unsigned long trap_nr;    // trap of the last fault that signalled or oopsed
    unsigned long error_code; // and its error code
    struct fpu fpu;
    struct vm86_struct *vm86_info;
    unsigned long screen_bitmap;
    unsigned long v86flags;
    unsigned long v86mask;
    unsigned long saved_sp0;
    unsigned int saved_fs;
    unsigned int saved_gs;
    unsigned long *io_bitmap_ptr;
    unsigned long iopl;
    unsigned int io_bitmap_max;
    unsigned char fpu_counter;
};

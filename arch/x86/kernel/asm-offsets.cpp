// Structure offsets that assembly needs, taken from the compiler so they
// can never drift from the C++ layouts.  Compiled to assembly only; each
// marker line becomes a #define in the generated header.
#include <tovix/sched.h>
#include <tovix/x86/bootparam.h>
#include <tovix/x86/desc.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/ptrace.h>
#include <tovix/x86/thread_info.h>

#define DEFINE(sym, val) __asm__ __volatile__("\n.ascii \"->" #sym " %c0\"" ::"i"(val))
#define OFFSET(sym, str, mem) DEFINE(sym, __builtin_offsetof(str, mem))

extern "C" void asm_offsets_dummy()
{
    OFFSET(PT_EBX, pt_regs, bx);
    OFFSET(PT_ECX, pt_regs, cx);
    OFFSET(PT_EDX, pt_regs, dx);
    OFFSET(PT_ESI, pt_regs, si);
    OFFSET(PT_EDI, pt_regs, di);
    OFFSET(PT_EBP, pt_regs, bp);
    OFFSET(PT_EAX, pt_regs, ax);
    OFFSET(PT_DS, pt_regs, ds);
    OFFSET(PT_ES, pt_regs, es);
    OFFSET(PT_FS, pt_regs, fs);
    OFFSET(PT_GS, pt_regs, gs);
    OFFSET(PT_ORIG_EAX, pt_regs, orig_ax);
    OFFSET(PT_EIP, pt_regs, ip);
    OFFSET(PT_CS, pt_regs, cs);
    OFFSET(PT_EFLAGS, pt_regs, flags);
    OFFSET(PT_OLDESP, pt_regs, sp);
    OFFSET(PT_OLDSS, pt_regs, ss);
    DEFINE(PT_REGS_SIZE, sizeof(pt_regs));

    OFFSET(TI_task, thread_info, task);
    OFFSET(TI_exec_domain, thread_info, exec_domain);
    OFFSET(TI_flags, thread_info, flags);
    OFFSET(TI_status, thread_info, status);
    OFFSET(TI_cpu, thread_info, cpu);
    OFFSET(TI_preempt_count, thread_info, saved_preempt_count);
    OFFSET(TI_addr_limit, thread_info, addr_limit);
    OFFSET(TI_restart_block, thread_info, restart_block);
    OFFSET(TI_oflux_flags, thread_info, oflux_flags);
    OFFSET(TI_sysenter_return, thread_info, sysenter_return);

    OFFSET(CPUINFO_x86, cpuinfo_x86, x86);
    OFFSET(CPUINFO_x86_vendor, cpuinfo_x86, x86_vendor);
    OFFSET(CPUINFO_x86_model, cpuinfo_x86, x86_model);
    OFFSET(CPUINFO_x86_mask, cpuinfo_x86, x86_mask);
    OFFSET(CPUINFO_cpuid_level, cpuinfo_x86, cpuid_level);
    OFFSET(CPUINFO_x86_capability, cpuinfo_x86, x86_capability);
    OFFSET(CPUINFO_x86_vendor_id, cpuinfo_x86, x86_vendor_id);

    // sp0 as seen from the top of the SYSENTER stack (where the SYSENTER
    // stack-pointer register points), for entries still on that stack.
    DEFINE(TSS_sysenter_sp0, (long)offsetof(tss_struct, x86_tss.sp0) - (long)offsetof(tss_struct, stack) -
                                 (long)sizeof(((tss_struct *)nullptr)->stack));
    // The top of the SYSENTER stack within the TSS.
    DEFINE(TSS_sysenter_stack_top, (long)offsetof(tss_struct, stack) + (long)sizeof(((tss_struct *)nullptr)->stack));

    OFFSET(TASK_stack_canary, task_struct, stack_canary);
    OFFSET(stack_canary_offset, struct stack_canary, canary);
}

// The processor state that a sleep loses and the kernel brings back:
// control registers, descriptor tables, segment selectors, the task
// state, MISC_ENABLE, SYSENTER and XCR0.  Used by suspend to RAM and by
// hibernation, always on one CPU with interrupts off.
//
// restore_processor_state runs right after the wake-up code, before the
// task register is loaded; the return routine has already reloaded the
// per-CPU and stack-canary selectors, so ordinary C code is safe here.
#include <tovix/cpumask.h>
#include <tovix/not_built.h>
#include <tovix/percpu.h>
#include <tovix/percpu-alloc.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/smp.h>
#include <tovix/mm_types.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/desc.h>
#include <tovix/x86/fpu-internal.h>
#include <tovix/x86/msr.h>
#include <tovix/x86/mmu.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/segment.h>
#include <tovix/x86/suspend.h>
#include <tovix/x86/x86_init.h>
#include <tovix/x86/xsave.h>
#include <tovix/x86/mtrr.h>

extern "C" {
struct saved_context saved_context;
// The interrupt pipeline's copy of the fault address.
DECLARE_PER_CPU(unsigned long, __oflux_cr2);
void perf_restore_debug_store(void);
}

// The return routine loads these two selectors from fixed offsets.
static_assert(__builtin_offsetof(struct saved_context, fs) == 2);
static_assert(__builtin_offsetof(struct saved_context, gs) == 4);

namespace {

constexpr u32 kMsrMiscEnable = 0x1a0;
// An LDT descriptor: present, privilege 0, type LDT.
constexpr u8 kDescLdt = 0x82;
constexpr unsigned int kTssLimit = 0x206B;

u16 read_seg(int which)
{
    u16 v = 0;
    switch (which) {
    case 0: __asm__ __volatile__("movw %%es, %0" : "=r"(v)); break;
    case 1: __asm__ __volatile__("movw %%fs, %0" : "=r"(v)); break;
    case 2: __asm__ __volatile__("movw %%gs, %0" : "=r"(v)); break;
    default: __asm__ __volatile__("movw %%ss, %0" : "=r"(v)); break;
    }
    return v;
}

desc_struct make_system_desc(unsigned long base, unsigned long limit, u8 type)
{
    desc_struct d{};
    d.a = (u32)(((base & 0xffff) << 16) | (limit & 0xffff));
    d.b = (u32)((base & 0xff000000) | (limit & 0xf0000) | ((u32)type << 8) | ((base >> 16) & 0xff));
    return d;
}

// The TSS descriptor with its busy bit clear (ltr refuses a busy one),
// and the running address space's LDT, if it has one.
void fix_processor_context()
{
    int cpu = raw_smp_processor_id();
    struct tss_struct *t = &per_cpu(init_tss, cpu);
    per_cpu(gdt_page, cpu).gdt[GDT_ENTRY_TSS] = make_system_desc((unsigned long)t, kTssLimit, DESC_TSS);
    load_tr_desc();

    mm_struct *mm = current->active_mm;
    if (mm && mm->context.size) {
        unsigned long limit = (unsigned long)mm->context.size * 8 - 1;
        per_cpu(gdt_page, cpu).gdt[GDT_ENTRY_LDT] =
            make_system_desc((unsigned long)mm->context.ldt, limit, kDescLdt);
        __asm__ __volatile__("lldt %w0" ::"q"(GDT_ENTRY_LDT * 8));
    } else {
        __asm__ __volatile__("lldt %w0" ::"q"(0));
    }
}

} // namespace

extern "C" {

void save_processor_state(void)
{
    struct saved_context &ctxt = ::saved_context;
    mtrr_save_fixed_ranges(nullptr);
    static bool fpu_warned;
    if (!irq_fpu_usable() && !fpu_warned) {
        fpu_warned = true;
        pr_warn("PM: the FPU is not usable while saving the processor state\n");
    }
    __kernel_fpu_begin();

    store_idt(&ctxt.idt);
    // The limit the kernel's GDT really has, whatever sgdt reads.
    ctxt.gdt_desc.size = GDT_ENTRIES * 8 - 1;
    ctxt.gdt_desc.address = (unsigned long)per_cpu(gdt_page, raw_smp_processor_id()).gdt;
    ctxt.tr = store_tr();
    ctxt.es = read_seg(0);
    ctxt.fs = read_seg(1);
    ctxt.gs = read_seg(2);
    ctxt.ss = read_seg(3);
    ctxt.cr0 = read_cr0();
    ctxt.cr2 = this_cpu_read(__oflux_cr2);
    ctxt.cr3 = read_cr3();
    ctxt.cr4 = boot_cpu_data.cpuid_level >= 0 ? read_cr4() : 0;
    ctxt.misc_enable_saved = !rdmsrl_safe(kMsrMiscEnable, &ctxt.misc_enable);

    if (x86_platform.save_sched_clock_state)
        x86_platform.save_sched_clock_state();
}

void restore_processor_state(void)
{
    struct saved_context &ctxt = ::saved_context;
    if (ctxt.misc_enable_saved)
        wrmsrl_safe(kMsrMiscEnable, ctxt.misc_enable);
    if (ctxt.cr4)
        write_cr4(ctxt.cr4);
    write_cr3(ctxt.cr3);
    this_cpu_write(__oflux_cr2, ctxt.cr2);
    __asm__ __volatile__("mov %0, %%cr0" ::"r"(ctxt.cr0) : "memory");

    load_idt(&ctxt.idt);
    __asm__ __volatile__("movw %0, %%es" ::"r"(ctxt.es));
    __asm__ __volatile__("movw %0, %%fs" ::"r"(ctxt.fs));
    __asm__ __volatile__("movw %0, %%gs" ::"r"(ctxt.gs));
    __asm__ __volatile__("movw %0, %%ss" ::"r"(ctxt.ss));

    if (boot_cpu_has(X86_FEATURE_SEP))
        enable_sep_cpu();
    if (boot_cpu_has(X86_FEATURE_XSAVE)) {
        u64 mask = pcntxt_mask;
        __asm__ __volatile__("xsetbv" ::"c"(0), "a"((u32)mask), "d"((u32)(mask >> 32)) : "memory");
    }

    fix_processor_context();

    __kernel_fpu_end();
    if (x86_platform.restore_sched_clock_state)
        x86_platform.restore_sched_clock_state();
    mtrr_bp_restore();
    perf_restore_debug_store();
}

} // extern "C"

// The boot CPU's first C code, and the reports of exceptions taken before
// the trap table exists.  Built without the stack protector: the canary
// segment is only just loaded when we get here.
#include <tovix/bug.h>
#include <tovix/console.h>
#include <tovix/init.h>
#include <tovix/ktest.h>
#include <tovix/not_built.h>
#include <tovix/printk.h>
#include <tovix/string.h>
#include <tovix/x86/bootparam.h>
#include <tovix/x86/io_apic.h>
#include <tovix/x86/page.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/setup.h>
#include <tovix/x86/x86_init.h>

extern "C" {

// Filled by startup_32 from the loader's page and command line.
struct boot_params boot_params;
char boot_command_line[COMMAND_LINE_SIZE];

cpuinfo_x86 new_cpu_data;
cpuinfo_x86 boot_cpu_data;
// startup_32 loads CR4 from this: PAE is on from the first page table.
unsigned long mmu_cr4_features = X86_CR4_PAE;
unsigned long max_pfn_mapped;
unsigned long _brk_end;

// The registers saved by early_idt_handler, lowest address first.
struct early_frame {
    unsigned long di, si, bp, bx;
    unsigned long es, ds, dx, cx, ax;
    unsigned long vector, error;
    unsigned long ip, cs, flags;
};

// Fields a loader that sets `sentinel` may have left uninitialised.
static void sanitize_boot_params(struct boot_params *bp)
{
    if (!bp->sentinel)
        return;
    static const struct {
        unsigned offset, len;
    } stale[] = {{0x0c0, 256}, {0x1eb, 6}, {0x268, 40}, {0xcd0, 48}, {0xeec, 276}};
    for (const auto &r : stale)
        memset(reinterpret_cast<u8 *>(bp) + r.offset, 0, r.len);
}

__noreturn void early_idt_report(early_frame *f)
{
    // An oops in progress: the fault may have struck inside printk or a
    // console driver, holding locks that will never be released, and
    // printk breaks those only for an oops.
    bust_spinlocks(1);
    console_verbose();
    printk(KERN_EMERG "BUG: Int %lu: CR2 %p\n", f->vector, (void *)read_cr2());
    printk(KERN_EMERG "     EDI %08lx  ESI %08lx  EBP %08lx  EBX %08lx\n", f->di, f->si, f->bp, f->bx);
    printk(KERN_EMERG "     EAX %08lx  ECX %08lx  EDX %08lx  DS %04lx  ES %04lx\n", f->ax, f->cx, f->dx,
           f->ds & 0xffff, f->es & 0xffff);
    printk(KERN_EMERG "     vec %08lx  err %08lx  EIP %08lx  CS %04lx  flg %08lx\n", f->vector, f->error, f->ip,
           f->cs & 0xffff, f->flags);
    // The interrupted kernel stack starts right after the hardware frame.
    unsigned long *stack = &f->flags + 1;
    printk(KERN_EMERG "Stack:");
    for (int i = 0; i < 24; i++)
        printk(KERN_CONT "%s%08lx", (i % 8) ? " " : "\n ", stack[i]);
    printk(KERN_CONT "\n");
    dump_stack();
    halt_forever();
}

void early_ignore_int_report(unsigned long *hw_frame)
{
    printk(KERN_INFO "Unknown interrupt or fault at: %p %p %p\n", (void *)hw_frame[0], (void *)hw_frame[1],
           (void *)hw_frame[2]);
    dump_stack();
}

__noreturn void i386_start_kernel(void)
{
#ifdef CONFIG_KTEST
    ktest_early_hooks();
#endif
    sanitize_boot_params(&boot_params);
    // A PC (not one of the paravirtual sub-architectures): its resources,
    // its I/O APIC numbering, and the firmware's memory below 1 MiB.
    if (boot_params.hdr.hardware_subarch != 3 && boot_params.hdr.hardware_subarch != 4) {
        x86_init.resources.reserve_resources = i386_reserve_resources;
        x86_init.mpparse.setup_ioapic_ids = setup_ioapic_ids_from_mpc;
        reserve_ebda_region();
    }
    start_kernel();
    __builtin_unreachable();
}

} // extern "C"

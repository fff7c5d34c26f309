// The double fault: the processor could not deliver an exception at all
// (typically because the kernel stack is gone), so the IDT's entry 8 is a
// task gate.  The hardware switches to doublefault_tss, with a stack and
// registers of its own, and doublefault_fn reports what it can read of the
// faulting context's TSS.  There is no way back.
#include <tovix/irqflags.h>
#include <tovix/printk.h>
#include <tovix/x86/desc.h>
#include <tovix/x86/page.h>
#include <tovix/x86/pgtable.h>
#include <tovix/x86/processor.h>

extern "C" {
extern pgd_t swapper_pg_dir[];
}

namespace {

constexpr unsigned long kDoubleFaultStackSize = 4096;
__aligned(16) unsigned long doublefault_stack[kDoubleFaultStackSize / sizeof(long)];

// An address worth reading: in the kernel's direct mapping.
bool ptr_ok(unsigned long x) { return x > PAGE_OFFSET && x < PAGE_OFFSET + MAXMEM; }

constexpr struct tss_struct make_doublefault_tss()
{
    struct tss_struct t{};
    t.x86_tss.ss0 = __KERNEL_DS;
    t.x86_tss.ss = __KERNEL_DS;
    t.x86_tss.flags = 0x82; // interrupts off
    t.x86_tss.cs = __KERNEL_CS;
    t.x86_tss.ds = __USER_DS;
    t.x86_tss.es = __USER_DS;
    t.x86_tss.fs = __KERNEL_PERCPU;
    // The canary segment, not null: the report prints through code built
    // with the stack protector, which reads %gs:20.
    t.x86_tss.gs = __KERNEL_STACK_CANARY;
    t.x86_tss.ldt = 0;
    t.x86_tss.io_bitmap_base = INVALID_IO_BITMAP_OFFSET;
    return t;
}

} // namespace

extern "C" {

// The address fields (stack, entry point, page directory) are written
// when a CPU installs the task: they are not link-time constants here.
constinit struct tss_struct doublefault_tss = make_doublefault_tss();

void doublefault_tss_init(void)
{
    unsigned long top = (unsigned long)doublefault_stack + kDoubleFaultStackSize;
    doublefault_tss.x86_tss.sp0 = top;
    doublefault_tss.x86_tss.sp = top;
    doublefault_tss.x86_tss.ip = (unsigned long)doublefault_fn;
    doublefault_tss.x86_tss.__cr3 = __pa(swapper_pg_dir);
}

__no_stack_protector void doublefault_fn(void)
{
    // The task starts with hardware interrupts off; the root stage must be
    // stalled too, or the first printk's restore would replay an IRQ logged
    // meanwhile, here, on a stack with no task behind it.
    local_irq_disable();
    struct desc_ptr gdt_desc = {0, 0};
    store_gdt(&gdt_desc);
    unsigned long gdt = gdt_desc.address;

    printk(KERN_EMERG "PANIC: double fault, gdt at %08lx [%d bytes]\n", gdt, gdt_desc.size);

    if (ptr_ok(gdt)) {
        const desc_struct *tss_desc = reinterpret_cast<const desc_struct *>(gdt) + GDT_ENTRY_TSS;
        unsigned long tss = get_desc_base(*tss_desc);
        printk(KERN_EMERG "double fault, tss at %08lx\n", tss);
        if (ptr_ok(tss)) {
            const x86_hw_tss *t = reinterpret_cast<const x86_hw_tss *>(tss);
            printk(KERN_EMERG "eip = %08lx, esp = %08lx\n", t->ip, t->sp);
            printk(KERN_EMERG "eax = %08lx, ebx = %08lx, ecx = %08lx, edx = %08lx\n", t->ax, t->bx, t->cx, t->dx);
            printk(KERN_EMERG "esi = %08lx, edi = %08lx\n", t->si, t->di);
        }
    }

    for (;;)
        cpu_relax();
}

} // extern "C"

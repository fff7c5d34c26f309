// The machine end of a crash: stopping the other CPUs with NMIs (each
// leaves its register note first), freezing the interrupt controllers and
// the virtualisation extensions, and this CPU's own note, before the
// capture kernel is entered.
//
// Everything here runs on a dying machine with the root stage stalled: it
// takes no sleeping lock, allocates nothing, and waits for the other CPUs
// only a bounded time, since one of them may be wedged with interrupts off
// (an NMI still reaches it; a CPU that never answers is left behind).
#include <tovix/atomic.h>
#include <tovix/crash_core.h>
#include <tovix/delay.h>
#include <tovix/export.h>
#include <tovix/irqflags.h>
#include <tovix/kexec.h>
#include <tovix/rcupdate.h>
#include <tovix/reboot.h>
#include <tovix/smp.h>
#include <tovix/string.h>
#include <tovix/x86/apic.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/hpet.h>
#include <tovix/x86/io_apic.h>
#include <tovix/x86/nmi.h>
#include <tovix/x86/page.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/ptrace.h>

namespace {

constexpr u32 kMsrVmHsavePa = 0xc0010117;
constexpr u64 kEferSvme = 1ull << 12;
constexpr unsigned long kCr4Vmxe = 1ul << 13;
constexpr unsigned int kShootdownWaitMs = 1000;

int crashing_cpu = -1;
nmi_shootdown_cb shootdown_callback;
atomic_t waiting_for_crash_ipi;
// The "crash" action is registered at the first shoot-down and stays: a
// second one (a crash after an emergency restart's) reuses it.
bool crash_nmi_registered;

// A CPU in VMX operation ignores INIT: the capture kernel could never
// start the other CPUs again.
void cpu_emergency_vmxoff(void)
{
    if (!boot_cpu_has(X86_FEATURE_VMX) || !(read_cr4() & kCr4Vmxe))
        return;
    __asm__ __volatile__("vmxoff" ::: "cc", "memory");
    write_cr4(read_cr4() & ~kCr4Vmxe);
}

void cpu_emergency_svm_disable(void)
{
    if (boot_cpu_data.x86_vendor != X86_VENDOR_AMD || boot_cpu_data.extended_cpuid_level <= 0x80000009)
        return;
    u32 eax, ebx, ecx, edx;
    cpuid(0x80000001, &eax, &ebx, &ecx, &edx);
    if (!(ecx & (1u << 2)))
        return;
    wrmsrl(kMsrVmHsavePa, 0);
    wrmsrl(MSR_EFER, rdmsrl(MSR_EFER) & ~kEferSvme);
}

void cpu_crash_vmclear_loaded_vmcss(void)
{
    rcu_read_lock();
    void (*hook)(void) = __atomic_load_n(&crash_vmclear_loaded_vmcss, __ATOMIC_ACQUIRE);
    if (hook)
        hook();
    rcu_read_unlock();
}

unsigned long read_ss(void)
{
    unsigned long ss;
    __asm__ __volatile__("movl %%ss, %0" : "=r"(ss));
    return ss;
}

int crash_nmi_callback(unsigned int, struct pt_regs *regs)
{
    int cpu = safe_smp_processor_id();
    // The crashing CPU goes on with the shutdown.
    if (cpu == crashing_cpu)
        return NMI_HANDLED;
    local_irq_disable();
    shootdown_callback(cpu, regs);
    atomic_dec(&waiting_for_crash_ipi);
    // Halted with interrupts off: only another NMI wakes it, and then
    // it halts again.
    halt_forever();
}

void kdump_nmi_callback(int cpu, struct pt_regs *regs)
{
    // From kernel mode the processor pushed neither stack pointer nor
    // stack segment: the interrupted stack began where the frame's sp
    // slot is.
    struct pt_regs fixed_regs;
    if (!user_mode_vm(regs)) {
        memcpy(&fixed_regs, regs, sizeof(fixed_regs));
        fixed_regs.sp = reinterpret_cast<unsigned long>(&regs->sp);
        fixed_regs.ss = read_ss();
        regs = &fixed_regs;
    }
    crash_save_cpu(regs, cpu);
    cpu_crash_vmclear_loaded_vmcss();
    cpu_emergency_vmxoff();
    cpu_emergency_svm_disable();
    disable_local_APIC();
    // The capture kernel numbers its one CPU 0 and sends device
    // interrupts to logical destination 1 with lowest priority: a stopped
    // CPU still holding a logical ID would take its share of them (a
    // disabled local APIC still accepts them into its request register),
    // and they would never be handled.
    apic_write(APIC_LDR, 0);
}

} // namespace

extern "C" {

void (*crash_vmclear_loaded_vmcss)(void);
EXPORT_SYMBOL(crash_vmclear_loaded_vmcss);

void nmi_shootdown_cpus(nmi_shootdown_cb callback)
{
    local_irq_disable();
    crashing_cpu = safe_smp_processor_id();
    shootdown_callback = callback;
    atomic_set(&waiting_for_crash_ipi, static_cast<int>(num_online_cpus()) - 1);

    if (!crash_nmi_registered) {
        if (register_nmi_handler(NMI_LOCAL, crash_nmi_callback, NMI_FLAG_FIRST, "crash"))
            return;
        crash_nmi_registered = true;
    }
    // The callback and the count must be visible before the NMIs land.
    __sync_synchronize();
    apic->send_IPI_allbutself(NMI_VECTOR);

    for (unsigned int ms = 0; ms < kShootdownWaitMs && atomic_read(&waiting_for_crash_ipi) > 0; ms++)
        mdelay(1);
}

void native_machine_crash_shutdown(struct pt_regs *regs)
{
    local_irq_disable();
    nmi_shootdown_cpus(kdump_nmi_callback);
    disable_local_APIC();
    cpu_crash_vmclear_loaded_vmcss();
    cpu_emergency_vmxoff();
    cpu_emergency_svm_disable();
    // A dead CPU may hold the I/O APIC's lock.
    ioapic_zap_locks();
    disable_IO_APIC();
    lapic_shutdown();
    hpet_disable();
    crash_save_cpu(regs, safe_smp_processor_id());
}

void crash_setup_regs(struct pt_regs *newregs, struct pt_regs *oldregs)
{
    if (oldregs) {
        memcpy(newregs, oldregs, sizeof(*newregs));
        return;
    }
    // No frame (a panic): the registers as they are here.
    memset(newregs, 0, sizeof(*newregs));
    __asm__ __volatile__("movl %%ebx, %0" : "=m"(newregs->bx));
    __asm__ __volatile__("movl %%ecx, %0" : "=m"(newregs->cx));
    __asm__ __volatile__("movl %%edx, %0" : "=m"(newregs->dx));
    __asm__ __volatile__("movl %%esi, %0" : "=m"(newregs->si));
    __asm__ __volatile__("movl %%edi, %0" : "=m"(newregs->di));
    __asm__ __volatile__("movl %%ebp, %0" : "=m"(newregs->bp));
    __asm__ __volatile__("movl %%eax, %0" : "=m"(newregs->ax));
    __asm__ __volatile__("movl %%esp, %0" : "=m"(newregs->sp));
    __asm__ __volatile__("movl %%ss, %%eax; movl %%eax, %0" : "=m"(newregs->ss) : : "eax");
    __asm__ __volatile__("movl %%cs, %%eax; movl %%eax, %0" : "=m"(newregs->cs) : : "eax");
    __asm__ __volatile__("movl %%ds, %%eax; movl %%eax, %0" : "=m"(newregs->ds) : : "eax");
    __asm__ __volatile__("movl %%es, %%eax; movl %%eax, %0" : "=m"(newregs->es) : : "eax");
    __asm__ __volatile__("movl %%fs, %%eax; movl %%eax, %0" : "=m"(newregs->fs) : : "eax");
    __asm__ __volatile__("movl %%gs, %%eax; movl %%eax, %0" : "=m"(newregs->gs) : : "eax");
    __asm__ __volatile__("pushfl; popl %0" : "=m"(newregs->flags));
    __asm__ __volatile__("movl $1f, %0\n1:" : "=m"(newregs->ip));
}

void arch_crash_save_vmcoreinfo(void) { vmcoreinfo_append_str("CONFIG_%s=y\n", "X86_PAE"); }

} // extern "C"

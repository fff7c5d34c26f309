// The machine's end: the operations behind halt, power-off and restart,
// and the chain of reset methods an emergency restart walks through until
// one of them resets the processor (firmware reset, keyboard controller,
// EFI, the firmware's real-mode restart, the PCI reset port, a triple
// fault).  Kexec, the crash shutdown and the NMI shoot-down of the other
// CPUs are not built.
#include <tovix/efi.h>
#include <tovix/reboot.h>
#include <tovix/crash_core.h>

#include <tovix/delay.h>
#include <tovix/irqflags.h>
#include <tovix/not_built.h>
#include <tovix/pci.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/x86/apic.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/desc.h>
#include <tovix/x86/io.h>
#include <tovix/x86/hpet.h>
#include <tovix/x86/io_apic.h>
#include <tovix/x86/page.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/mc146818rtc.h>
#include <tovix/x86/pgtable.h>
#include <tovix/x86/realmode.h>
#include <tovix/x86/reboot_fixups.h>
#include <tovix/x86/smp.h>

namespace {

constexpr unsigned long X86_CR4_VMXE = 1UL << 13;
// The firmware reads this word at boot: 0x1234 skips the memory test.
constexpr unsigned long kResetFlagAddr = 0x472;
constexpr u16 kWarmResetFlag = 0x1234;

constexpr u16 kKbdStatusPort = 0x64;
constexpr u8 kKbdInputFull = 0x02;
constexpr u8 kKbdPulseReset = 0xfe;
constexpr u16 kResetControlPort = 0xcf9;

// 1 when the restart comes without an orderly shutdown before it.
int reboot_emergency;
// Whether the reset control port may be written: only after a 'p' step.
bool port_cf9_safe;

// A processor in VMX operation ignores INIT and would not reset: switches
// it off, and says whether it was on.
bool emergency_vmx_disable(void)
{
    if (!boot_cpu_has(X86_FEATURE_VMX) || !(read_cr4() & X86_CR4_VMXE))
        return false;
    __asm__ __volatile__("vmxoff" ::: "cc", "memory");
    write_cr4(read_cr4() & ~X86_CR4_VMXE);
    return true;
}

void vmxoff_nmi(int, struct pt_regs *) { emergency_vmx_disable(); }

void nmi_shootdown_cpus_vmxoff(void) { nmi_shootdown_cpus(vmxoff_nmi); }

// Waits (at most about 130 ms) for the keyboard controller to take input.
void kb_wait(void)
{
    for (int i = 0; i < 0x10000; i++) {
        if ((inb(kKbdStatusPort) & kKbdInputFull) == 0)
            break;
        udelay(2);
    }
}

// An interrupt table of limit 0: the breakpoint cannot be delivered, nor
// the double fault that follows, and the processor shuts down.
void triple_fault(void)
{
    static const struct desc_ptr no_idt = {};
    load_idt(&no_idt);
    __asm__ __volatile__("int3");
}

// The board fix-ups' hardware: the PCI core and the processor itself.
void *fixup_get_device(unsigned int vendor, unsigned int device) { return pci_get_device(vendor, device, nullptr); }
void fixup_put_device(void *dev) { pci_dev_put(static_cast<struct pci_dev *>(dev)); }
void fixup_write_config_byte(void *dev, int where, u8 val)
{
    pci_write_config_byte(static_cast<struct pci_dev *>(dev), where, val);
}
void fixup_wrmsr(u32 msr, u32 lo, u32 hi) { wrmsrl(msr, (u64)hi << 32 | lo); }
void fixup_outb(u8 val, u16 port) { outb(val, port); }
void fixup_outl(u32 val, u16 port) { outl(val, port); }
u32 fixup_inl(u16 port) { return inl(port); }
void fixup_udelay(unsigned long usecs) { udelay(usecs); }

constexpr reboot_fixup_hw native_fixup_hw = {
    .get_device = fixup_get_device,
    .put_device = fixup_put_device,
    .write_config_byte = fixup_write_config_byte,
    .wrmsr = fixup_wrmsr,
    .outb = fixup_outb,
    .outl = fixup_outl,
    .inl = fixup_inl,
    .udelay = fixup_udelay,
};

} // namespace

extern "C" {

// Interrupts off for real, the CPU taken offline with its local APIC
// switched off, halted for good.
void stop_this_cpu(void *)
{
    hard_local_irq_disable();
    set_cpu_online((unsigned)raw_smp_processor_id(), false);
    disable_local_APIC();
    halt_forever();
}

void (*pm_power_off)(void);

void mach_reboot_fixups(void) { apply_reboot_fixups(&native_fixup_hw, preempt_count()); }

// Back to real mode and into the firmware: the real-mode blob does the
// switch; this side leaves the firmware a "soft reset" shutdown status and
// gives the blob page tables that map low memory one to one.
void machine_real_restart(unsigned int type)
{
    local_irq_disable();
    // The blob runs with the real-mode interrupt table loaded: no
    // interrupt may reach the processor on the way.
    hard_local_irq_disable();
    spin_lock(&rtc_lock);
    rtc_cmos_write(0x00, 0x8f);
    spin_unlock(&rtc_lock);
    // Start-up found no free base memory for the blob.
    if (!real_mode_header) {
        printk(KERN_EMERG "reboot: no real-mode area, cannot restart through the firmware\n");
        halt_forever();
    }
    write_cr3(__pa(initial_page_table));
    unsigned long entry = real_mode_header->machine_real_restart_asm;
    __asm__ __volatile__("jmp *%1" ::"a"(type), "r"(entry) : "memory");
    __builtin_unreachable();
}

void native_machine_shutdown(void)
{
    // The I/O APIC first, so that no interrupt heads for a local APIC
    // being switched off.
    disable_IO_APIC();
    local_irq_disable();
    stop_other_cpus();
    lapic_shutdown();
    hpet_disable();
}

void native_machine_emergency_restart(void)
{
    const enum reboot_type start = reboot_type;
    int attempt = 0;

    if (reboot_emergency) {
        local_irq_disable();
        if (emergency_vmx_disable())
            nmi_shootdown_cpus_vmxoff();
    }

    *static_cast<volatile u16 *>(__va(kResetFlagAddr)) = reboot_mode == REBOOT_WARM ? kWarmResetFlag : 0;

    for (;;) {
        switch (reboot_type) {
        case BOOT_ACPI:
            acpi_reboot();
            reboot_type = BOOT_KBD;
            break;
        case BOOT_KBD:
            mach_reboot_fixups();
            for (int i = 0; i < 10; i++) {
                kb_wait();
                udelay(50);
                outb(kKbdPulseReset, kKbdStatusPort);
                udelay(50);
            }
            if (attempt == 0 && start == BOOT_ACPI) {
                attempt = 1;
                reboot_type = BOOT_ACPI;
            } else {
                reboot_type = BOOT_EFI;
            }
            break;
        case BOOT_EFI:
            if (efi_enabled(EFI_RUNTIME_SERVICES))
                efi.reset_system(reboot_mode == REBOOT_WARM ? EFI_RESET_WARM : EFI_RESET_COLD,
                                 EFI_SUCCESS, 0, nullptr);
            reboot_type = BOOT_BIOS;
            break;
        case BOOT_BIOS:
            machine_real_restart(0);
        case BOOT_CF9_FORCE:
            port_cf9_safe = true;
            [[fallthrough]];
        case BOOT_CF9_SAFE:
            if (port_cf9_safe) {
                u8 code = reboot_mode == REBOOT_WARM ? 0x06 : 0x0e;
                u8 v = inb(kResetControlPort) & ~code;
                outb(v | 0x02, kResetControlPort); // request a hard reset
                udelay(50);
                outb(v | code, kResetControlPort);
                udelay(50);
            }
            reboot_type = BOOT_TRIPLE;
            break;
        case BOOT_TRIPLE:
            triple_fault();
            reboot_type = BOOT_KBD;
            break;
        }
    }
}

void native_machine_restart(char *)
{
    pr_notice("reboot: machine restart\n");
    if (!reboot_force)
        machine_shutdown();
    reboot_emergency = 0;
    machine_ops.emergency_restart();
}

void native_machine_halt(void)
{
    machine_shutdown();
    stop_this_cpu(nullptr);
}

void native_machine_power_off(void)
{
    if (!pm_power_off)
        return;
    if (!reboot_force)
        machine_shutdown();
    pm_power_off();
}

struct machine_ops machine_ops = {
    .restart = native_machine_restart,
    .halt = native_machine_halt,
    .power_off = native_machine_power_off,
    .shutdown = native_machine_shutdown,
    .crash_shutdown = native_machine_crash_shutdown,
    .emergency_restart = native_machine_emergency_restart,
};

void machine_restart(char *cmd) { machine_ops.restart(cmd); }
void machine_halt(void) { machine_ops.halt(); }
void machine_power_off(void) { machine_ops.power_off(); }
void machine_shutdown(void) { machine_ops.shutdown(); }
void machine_crash_shutdown(struct pt_regs *regs) { machine_ops.crash_shutdown(regs); }

void machine_emergency_restart(void)
{
    reboot_emergency = 1;
    machine_ops.emergency_restart();
}

} // extern "C"

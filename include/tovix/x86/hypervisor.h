// Known hypervisors: which one (if any) runs this machine, and the
// adjustments it makes to the processors and the platform.
//
// The decisions over register values are inline here so that the host
// tests can drive them with made-up CPUID and backdoor answers; the kernel
// side (hypervisor.cpp, vmware.cpp, mshyperv.cpp) reads the hardware.
#pragma once

#include <tovix/types.h>

struct cpuinfo_x86;
struct pt_regs;

struct hypervisor_x86 {
    const char *name;
    // Priority of this hypervisor; 0: not it.
    unsigned int (*detect)(void);
    void (*set_cpu_features)(struct cpuinfo_x86 *c);
    void (*init_platform)(void);
    bool (*x2apic_available)(void);
};

extern "C" {
extern const struct hypervisor_x86 x86_hyper_vmware;
extern const struct hypervisor_x86 x86_hyper_ms_hyperv;
extern const struct hypervisor_x86 *x86_hyper;

struct ms_hyperv_info {
    u32 features; // CPUID 0x40000003 EAX
    u32 hints;    // CPUID 0x40000004 EAX
};
extern struct ms_hyperv_info ms_hyperv;

void init_hypervisor_platform(void);
void init_hypervisor(struct cpuinfo_x86 *c);
bool hypervisor_x2apic_available(void);

void hv_setup_vmbus_irq(void (*handler)(void));
void hv_remove_vmbus_irq(void);
void hyperv_vector_handler(struct pt_regs *regs);
} // extern "C"

// The counter reservations are declared in <tovix/x86/perf_event.h>.

// Identification values.
inline constexpr u32 HYPERV_CPUID_VENDOR_AND_MAX_FUNCTIONS = 0x40000000;
inline constexpr u32 HYPERV_CPUID_FEATURES = 0x40000003;
inline constexpr u32 HYPERV_CPUID_ENLIGHTMENT_INFO = 0x40000004;
inline constexpr u32 HYPERV_CPUID_MIN = 0x40000005;
inline constexpr u32 HYPERV_CPUID_MAX = 0x4000ffff;
inline constexpr u32 HV_X64_MSR_TIME_REF_COUNT = 0x40000020;
inline constexpr u32 HV_X64_MSR_APIC_FREQUENCY = 0x40000023;
inline constexpr u32 HV_X64_MSR_TIME_REF_COUNT_AVAILABLE = 1u << 1;
inline constexpr u32 HV_X64_ACCESS_FREQUENCY_MSRS = 1u << 11;
inline constexpr int HYPERV_CALLBACK_PIPELINE_IRQ = 0x905;

inline constexpr u32 VMWARE_HYPERVISOR_MAGIC = 0x564D5868;
inline constexpr u16 VMWARE_HYPERVISOR_PORT = 0x5658;
inline constexpr u32 VMWARE_PORT_CMD_GETVERSION = 10;
inline constexpr u32 VMWARE_PORT_CMD_GETHZ = 45;
inline constexpr u32 VMWARE_PORT_CMD_GETVCPU_INFO = 68;

inline constexpr unsigned int HYPERVISOR_PRIO_CPUID = 0x40000000;

// Register values of one CPUID leaf.
struct hv_cpuid_regs {
    u32 eax, ebx, ecx, edx;
};

// Whether EBX, ECX, EDX spell the 12-byte signature.
constexpr bool hv_signature_is(const hv_cpuid_regs &r, const char (&sig)[13])
{
    const u32 regs[3] = {r.ebx, r.ecx, r.edx};
    for (int i = 0; i < 12; i++)
        if ((char)(regs[i / 4] >> (8 * (i % 4))) != sig[i])
            return false;
    return true;
}

// VMware: with the hypervisor bit the CPUID signature decides; without it
// the backdoor's version answer does, but only where the firmware's serial
// number names VMware (the port is not probed blindly).
struct vmware_probe {
    bool hypervisor_bit;
    hv_cpuid_regs leaf;     // CPUID 0x40000000
    bool dmi_serial_vmware; // DMI available and its serial contains "VMware"
    u32 version_eax, version_ebx; // GETVERSION's answer (only read when asked)
};

constexpr unsigned int vmware_priority(const vmware_probe &p)
{
    if (p.hypervisor_bit)
        return hv_signature_is(p.leaf, "VMwareVMware") ? HYPERVISOR_PRIO_CPUID : 0;
    if (p.dmi_serial_vmware && p.version_ebx == VMWARE_HYPERVISOR_MAGIC && p.version_eax != 0xffffffffu)
        return 1;
    return 0;
}

constexpr bool vmware_x2apic_from(u32 vcpu_info_eax)
{
    return !(vcpu_info_eax & (1u << 31)) && (vcpu_info_eax & (1u << 3));
}

// GETHZ answers the TSC rate as EBX:EAX; EBX all ones means unknown.
constexpr bool vmware_hz_known(u32 eax, u32 ebx)
{
    (void)eax;
    return ebx != 0xffffffffu;
}
constexpr u64 vmware_tsc_khz(u32 eax, u32 ebx) { return (((u64)ebx << 32) | eax) / 1000; }

constexpr unsigned int ms_hyperv_priority(bool hypervisor_bit, const hv_cpuid_regs &leaf)
{
    if (!hypervisor_bit)
        return 0;
    if (leaf.eax < HYPERV_CPUID_MIN || leaf.eax > HYPERV_CPUID_MAX)
        return 0;
    return hv_signature_is(leaf, "Microsoft Hv") ? HYPERVISOR_PRIO_CPUID : 0;
}

// The local APIC timer's rate in ticks per jiffy (HZ 250) from the
// frequency MSR (a 64-bit division, so a large high half still fits).
constexpr u32 ms_hyperv_lapic_freq(u64 msr)
{
    return (u32)(msr / 250);
}

// The highest non-zero priority wins; ties keep the earlier one.  Answers
// the index, or -1 when nobody detects.
constexpr int hypervisor_choose(const unsigned int *prio, int n)
{
    int best = -1;
    unsigned int max = 0;
    for (int i = 0; i < n; i++) {
        if (prio[i] > max) {
            max = prio[i];
            best = i;
        }
    }
    return best;
}

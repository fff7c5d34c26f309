// A fake x86 performance-monitoring model for host tests of the PMU
// drivers.  The drivers reach the hardware only through the pmu_* helpers
// of arch/x86/events/perf_event.h; in a host build those land here.
//
// What the model holds (all cleared by pmu_fake_reset):
// - MSRs: a register exists only once the test defines it; reading or
//   writing an undefined one faults (-EIO from the safe forms; the plain
//   forms record the fault and read 0).  A defined register reads back what
//   was written, masked by its writable bits; it can be made to fault on
//   read or write, or to read 0 and keep nothing (as the emulator's
//   counter registers do).  Every write is logged.
// - Counters: a counter MSR tied to its control MSR (and optionally a
//   global enable and an overflow status bit) advances when the test
//   counts events, but only while enabled, wraps at its width and then
//   sets its status bit.  RDPMC reads a counter through an index map.
// - CPUID: a table of (leaf, sub-leaf) answers; unknown leaves read 0.
//   Models preset the table and boot_cpu_data together.
// - LBR: a ring of FROM/TO MSR pairs and a top-of-stack MSR that
//   pmu_fake_lbr_push fills like the hardware does.
// - Debug store: the area whose address the driver writes to
//   MSR_IA32_DS_AREA; the test appends BTS and PEBS records to it.
// - PCI configuration space: 4096 bytes (the extended space) per (bus,
//   devfn) the test defines.
// - The local APIC's performance vector, CR4's RDPMC enable, and the NMI
//   handlers the drivers register (the test raises an NMI through them).
//
// Single-threaded, one CPU unless the test says which CPU it plays
// (pmu_fake_set_cpu); MSRs are per CPU only where the test defines them so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <tovix/types.h>
#include <tovix/x86/ptrace.h>

struct pt_regs;
struct pci_bus;

// ---- Whole model

// Forgets every register, counter, CPUID leaf, LBR, DS, PCI function, APIC
// state and NMI handler, and zeroes boot_cpu_data.
void pmu_fake_reset();
// The CPU the next accesses run on (MSRs defined per CPU follow it).
void pmu_fake_set_cpu(int cpu);
int pmu_fake_cpu();

// ---- MSRs

enum pmu_fake_msr_kind {
    PMU_FAKE_MSR_NORMAL,    // reads back what was written (masked)
    PMU_FAKE_MSR_READS_ZERO // reads 0 without a fault, keeps nothing
};
// Defines msr (on every CPU, or on `cpu` alone when cpu >= 0) holding value.
void pmu_fake_msr_define(u32 msr, u64 value = 0, u64 writable = ~0ULL, int cpu = -1);
void pmu_fake_msr_define_range(u32 first, unsigned n, u64 value = 0, u64 writable = ~0ULL,
                               unsigned stride = 1);
void pmu_fake_msr_reads_zero(u32 msr);
void pmu_fake_msr_undefine(u32 msr);
// Makes accesses to a defined msr fault.
void pmu_fake_msr_fault(u32 msr, bool on_read, bool on_write);
bool pmu_fake_msr_defined(u32 msr);
// The register's value on the current CPU, without the driver seeing an
// access; pmu_fake_msr_set changes it the same way.
u64 pmu_fake_msr(u32 msr);
void pmu_fake_msr_set(u32 msr, u64 value);
// The number of driver writes to msr, and the whole log in order.
unsigned pmu_fake_msr_writes(u32 msr);
unsigned pmu_fake_msr_reads(u32 msr);
struct pmu_fake_write {
    int cpu;
    u32 msr;
    u64 value;
    bool faulted;
};
const std::vector<pmu_fake_write> &pmu_fake_write_log();
void pmu_fake_clear_log();
// Faults taken by the plain (unprotected) accessors: a driver bug.
unsigned pmu_fake_unsafe_faults();

// ---- Counters

struct pmu_fake_counter_desc {
    u32 counter_msr;     // the count
    u32 control_msr;     // 0: always counting (a fixed counter's control is shared)
    u64 enable_mask;     // bits of control_msr that must all be set to count
    unsigned width;      // counter width in bits (wraps at 2^width)
    u32 global_ctrl_msr; // 0: none; else its bit global_bit must be set
    unsigned global_bit;
    u32 status_msr;      // 0: none; else overflow sets its bit status_bit
    unsigned status_bit;
    int rdpmc_index;     // -1: not readable by RDPMC
};
void pmu_fake_counter(const pmu_fake_counter_desc &d);
// Counts n events on every enabled counter whose predicate matches (all
// enabled counters when counter_msr is 0).  Returns the number of
// counters that overflowed.
int pmu_fake_count(u32 counter_msr, u64 n);
// Like pmu_fake_count on one counter, whether enabled or not.
int pmu_fake_count_force(u32 counter_msr, u64 n);
unsigned pmu_fake_rdpmc_reads();
// Writing ack_msr clears the written bits in status_msr, as an overflow
// acknowledge register does (status_msr 0: no longer).
void pmu_fake_msr_ack(u32 ack_msr, u32 status_msr);

// ---- CPUID and processor identity

void pmu_fake_cpuid(u32 leaf, u32 subleaf, u32 eax, u32 ebx, u32 ecx, u32 edx);
// Presets boot_cpu_data (vendor, family, model, stepping, the capability
// bits the drivers look at) and the matching CPUID leaves; none of them
// defines MSRs (the test does, for the PMU it wants).
enum pmu_fake_model {
    PMU_FAKE_EMU_SANDYBRIDGE, // the emulator's SandyBridge: family 6 model 42, no arch_perfmon
    PMU_FAKE_EMU_MAX,         // the emulator's max: AMD family 6, no core extension, no IBS
    PMU_FAKE_PENTIUM_PRO,     // family 6 model 1 stepping 8 (the RDPMC erratum)
    PMU_FAKE_PENTIUM_M,       // family 6 model 13
    PMU_FAKE_P4,              // family 15 model 2, hyper-threading off
    PMU_FAKE_P4_HT,           // family 15 model 3 with two siblings
    PMU_FAKE_KNC,             // family 11 model 1
    PMU_FAKE_SNB,             // real Sandy Bridge: arch perfmon v3, 4+3 counters of 48 bits
    PMU_FAKE_HSW,             // Haswell (model 60)
    PMU_FAKE_AMD_F10H,        // AMD family 0x10, 4 legacy counters
    PMU_FAKE_AMD_F15H,        // AMD family 0x15 with the core extension and NB counters
    PMU_FAKE_AMD_F16H,        // AMD family 0x16 with NB and L2 counters
    PMU_FAKE_VIA,             // an unknown vendor
};
void pmu_fake_load_model(pmu_fake_model m);
// Sets (clears) capability bit `feature` (word * 32 + bit) in boot_cpu_data.
void pmu_fake_set_cap(unsigned feature, bool on);

// ---- LBR ring

// The ring: nr entries, FROM MSRs from from_base, TO MSRs from to_base (both
// defined by this call), and the top-of-stack MSR.
void pmu_fake_lbr(u32 tos_msr, u32 from_base, u32 to_base, unsigned nr);
// Records a taken branch as the hardware does: advances the top of stack
// and stores the raw FROM and TO values there.
void pmu_fake_lbr_push(u64 from, u64 to);

// ---- Debug store

// The area the driver pointed MSR_IA32_DS_AREA at (null if none).
void *pmu_fake_ds_area();
// Appends one BTS record (from, to, flags) at bts_index; false when full.
bool pmu_fake_ds_push_bts(u64 from, u64 to, u64 flags);
// Appends a PEBS record of the given bytes at pebs_index; false when full.
bool pmu_fake_ds_push_pebs(const void *record, size_t size);

// ---- PCI configuration space

void pmu_fake_pci_define(int bus, unsigned devfn, u16 vendor, u16 device);
void pmu_fake_pci_write(int bus, unsigned devfn, int where, int size, u32 value);
u32 pmu_fake_pci_read(int bus, unsigned devfn, int where, int size);
// The configuration accessors' back end (see pci_bus_accessors.h): size 1,
// 2 or 4; an undefined function answers PCIBIOS_DEVICE_NOT_FOUND.
int pmu_fake_cfg_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val);
int pmu_fake_cfg_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val);

// ---- Local APIC, CR4, NMI

void pmu_fake_set_lapic(bool present);
u32 pmu_fake_lvtpc();           // the last value written to the performance vector
unsigned pmu_fake_lvtpc_writes();
bool pmu_fake_cr4_pce(int cpu = -1);
// The local NMI handler registered under name (null when none), and an NMI
// delivered to every local handler: the sum of their answers.
bool pmu_fake_nmi_registered(const char *name);
int pmu_fake_raise_nmi(struct pt_regs *regs);
void pmu_fake_cpuid_on(int cpu, u32 leaf, u32 subleaf, u32 eax, u32 ebx, u32 ecx, u32 edx);
// Performance-monitoring interrupts the drivers counted.
unsigned pmu_fake_pmi_count();

// ---- The event core and the kernel services the drivers call
// (pmu_fake_core.cpp): recording doubles for a program without the core.

struct pmu;
struct perf_event;
struct pmu_fake_registration {
    struct pmu *pmu;
    std::string name;
    int type;
};
void pmu_fake_core_reset();
// Registered PMUs; perf_pmu_register answers `result` (0: success, and a
// dynamic type from 6 up for type -1).
const std::vector<pmu_fake_registration> &pmu_fake_pmus();
void pmu_fake_register_answer(int result);
struct perf_branch_stack;
struct pmu_fake_overflow {
    struct perf_event *event;
    u64 period;
    struct pt_regs regs;            // the frame handed over (zero when none)
    std::vector<unsigned char> raw; // the sample's raw record, when it has one
    u64 addr;
    u64 weight, data_src, txn;      // the sample's memory and transaction fields
    struct perf_branch_stack *br_stack;
};
// Samples handed to perf_event_overflow, which answers `stop` (1: the
// driver must stop the event); the hook, when set, runs inside each call
// (as if more happened while the driver handles the overflow).
const std::vector<pmu_fake_overflow> &pmu_fake_overflows();
void pmu_fake_clear_overflows();
void pmu_fake_overflow_answer(int stop);
void pmu_fake_overflow_hook(std::function<void(struct perf_event *)> hook);
// Samples written straight to the ring (perf_output_begin, one
// perf_output_sample per record, perf_output_end): the size reserved last,
// and perf_output_begin's answer (0, or -ENOSPC for a full ring).
struct pmu_fake_output {
    u64 ip, addr;
};
const std::vector<pmu_fake_output> &pmu_fake_outputs();
void pmu_fake_clear_outputs();
unsigned pmu_fake_output_begin_size();
void pmu_fake_output_begin_answer(int result);
unsigned pmu_fake_userpage_updates();
struct pmu_fake_migration {
    struct pmu *pmu;
    int src, dst;
};
const std::vector<pmu_fake_migration> &pmu_fake_migrations();
// The durations perf_sample_event_took was told.
const std::vector<u64> &pmu_fake_took();
// Online CPUs (CPU 0 alone after a reset).
void pmu_fake_set_online(unsigned cpu, bool on);
// copy_from_user_nmi: user addresses the test maps onto its own buffers;
// without any mapping the host's own memory is read, unless the test said
// user memory is only what it maps (until the next pmu_fake_core_reset).
// A range marked as faulting and the null page fail; a copy that runs off
// the mapped windows copies up to there and answers the bytes left, as the
// kernel's does.
void pmu_fake_user_map(uintptr_t uaddr, const void *host, size_t len);
void pmu_fake_user_only_mapped();
// Kernel text the test lays out: probe_kernel_read reads it (anything else
// faults) and kernel_text_address knows it, until the next core reset.
void pmu_fake_kernel_map(uintptr_t kaddr, const void *host, size_t len);
void pmu_fake_user_fault(const void *start, size_t len);
// The clock the fake timers' base reads (ktime, nanoseconds).
void pmu_fake_set_time(s64 now);
// Timers started and not cancelled, and the last interval started.
bool pmu_fake_hrtimer_active(const struct hrtimer *t);
s64 pmu_fake_hrtimer_interval(const struct hrtimer *t);

// ---- Vendor inits (pmu_fake_vendor.cpp, for a program without the
// Intel and AMD core drivers): the test decides what they do.
void pmu_fake_vendor_init(int (*intel)(void), int (*amd)(void));

// ---- CPU hotplug: the program links with --wrap=register_cpu_notifier,
// and this sends an event to every notifier the drivers registered
// (highest priority first); the sum of their answers' error bits.
int pmu_fake_cpu_notify(unsigned long action, unsigned int cpu);

// ---- Platform services (pmu_fake_platform.cpp): PCI functions over the
// configuration space above, the APIC's extended vectors, I/O windows,
// syscore operations, the AMD node ids.

struct pci_dev;
// The device of a defined function (null when undefined); pci_get_device
// walks the defined functions in the order they were defined.
struct pci_dev *pmu_fake_pci_dev(int bus, unsigned devfn);
// The defined functions (bus, devfn), in definition order.
const std::vector<std::pair<int, unsigned>> &pmu_fake_pci_functions();
// setup_APIC_eilvt refuses the offsets of busy_mask with -EBUSY; the last
// programming of an offset (vector, message type, mask), or -1s.
void pmu_fake_eilvt_busy(unsigned busy_mask);
struct pmu_fake_eilvt_entry {
    int vector, msg_type, mask;
};
pmu_fake_eilvt_entry pmu_fake_eilvt(unsigned offset);
// ioremap_nocache of [phys, phys + size) gives the test's buffer (the
// latest window given for an address wins; anything else maps nothing).
void pmu_fake_ioremap(u64 phys, size_t size, void *buffer);
void pmu_fake_amd_nb_id(int cpu, u16 id);
unsigned pmu_fake_syscore_registered();

// Stand-ins for the host test program of the AMD and Intel uncore
// drivers: the part of the fake PMU model (pmu_fake.h) those tests use,
// and the x86 PMU core and event core entry points the drivers call,
// which other branches build.  Every definition is marked; at merge the
// fake model's own pmu_fake.cpp and the real cores replace them.
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "../../../arch/x86/events/perf_event.h"
#include "pmu_fake.h"
#include "scaffold_pamdunc.h"

#include <tovix/cpu.h>
#include <tovix/cpumask.h>
#include <tovix/errno.h>
#include <tovix/hrtimer.h>
#include <tovix/io.h>
#include <tovix/smp.h>
#include <tovix/syscore_ops.h>
#include <tovix/x86/hardirq.h>
#include <tovix/pci.h>
#include <tovix/perf_event.h>
#include <tovix/x86/apic.h>
#include <tovix/x86/nmi.h>
#include <tovix/x86/processor.h>

namespace {
struct fake_msr {           // SCAFFOLD
    u64 value = 0;          // SCAFFOLD
    bool fault_read = false;  // SCAFFOLD
    bool fault_write = false; // SCAFFOLD
};                          // SCAFFOLD
std::map<u32, fake_msr> msrs;                              // SCAFFOLD
std::vector<pmu_fake_write> write_log;                     // SCAFFOLD
std::map<std::pair<u32, u32>, std::tuple<u32, u32, u32, u32>> cpuid_table; // SCAFFOLD
unsigned unsafe_faults;                                    // SCAFFOLD
struct fake_fn {                                           // SCAFFOLD
    struct pci_dev *dev;                                   // SCAFFOLD
    struct pci_bus *bus;                                   // SCAFFOLD
    u8 cfg[4096];                                          // SCAFFOLD
};                                                         // SCAFFOLD
std::vector<fake_fn *> pci_fns;                            // SCAFFOLD
std::vector<struct nmiaction *> nmi_handlers;              // SCAFFOLD
struct core_doubles {                                       // SCAFFOLD
    std::vector<pmu_fake_registration> pmus;                // SCAFFOLD
    int register_result = 0;                                // SCAFFOLD
    int next_type = PERF_TYPE_MAX;                          // SCAFFOLD
    std::vector<pmu_fake_overflow> overflows;               // SCAFFOLD
    int overflow_answer = 0;                                // SCAFFOLD
    unsigned userpage_updates = 0;                          // SCAFFOLD
    std::vector<pmu_fake_migration> migrations;             // SCAFFOLD
    std::map<const struct hrtimer *, s64> timers;           // SCAFFOLD
} pamdunc_core;                                               // SCAFFOLD

fake_fn *find_fn(int bus, unsigned devfn) // SCAFFOLD
{
    for (fake_fn *f : pci_fns)             // SCAFFOLD
        if (f->bus->number == bus && f->dev->devfn == devfn) // SCAFFOLD
            return f;                      // SCAFFOLD
    return nullptr;                        // SCAFFOLD
}
} // namespace

void pmu_fake_reset() // SCAFFOLD
{
    msrs.clear();         // SCAFFOLD
    write_log.clear();    // SCAFFOLD
    cpuid_table.clear();  // SCAFFOLD
    unsafe_faults = 0;    // SCAFFOLD
    for (fake_fn *f : pci_fns) { // SCAFFOLD
        std::free(f->dev);  // SCAFFOLD
        std::free(f->bus);  // SCAFFOLD
        delete f;           // SCAFFOLD
    }
    pci_fns.clear();      // SCAFFOLD
    nmi_handlers.clear(); // SCAFFOLD
    memset(&boot_cpu_data, 0, sizeof(boot_cpu_data)); // SCAFFOLD
}
void pmu_fake_msr_define(u32 msr, u64 value, u64, int) { msrs[msr] = fake_msr{value, false, false}; } // SCAFFOLD
void pmu_fake_msr_fault(u32 msr, bool on_read, bool on_write) // SCAFFOLD
{
    msrs[msr].fault_read = on_read;   // SCAFFOLD
    msrs[msr].fault_write = on_write; // SCAFFOLD
}
bool pmu_fake_msr_defined(u32 msr) { return msrs.count(msr) != 0; } // SCAFFOLD
u64 pmu_fake_msr(u32 msr) { return msrs.count(msr) ? msrs[msr].value : 0; } // SCAFFOLD
void pmu_fake_msr_set(u32 msr, u64 value) { msrs[msr].value = value; } // SCAFFOLD
unsigned pmu_fake_msr_writes(u32 msr) // SCAFFOLD
{
    unsigned n = 0;                 // SCAFFOLD
    for (auto &w : write_log)       // SCAFFOLD
        n += w.msr == msr;          // SCAFFOLD
    return n;                       // SCAFFOLD
}
const std::vector<pmu_fake_write> &pmu_fake_write_log() { return write_log; } // SCAFFOLD
void pmu_fake_clear_log() { write_log.clear(); } // SCAFFOLD
unsigned pmu_fake_unsafe_faults() { return unsafe_faults; } // SCAFFOLD
void pmu_fake_cpuid(u32 leaf, u32 subleaf, u32 eax, u32 ebx, u32 ecx, u32 edx) // SCAFFOLD
{
    cpuid_table[{leaf, subleaf}] = {eax, ebx, ecx, edx}; // SCAFFOLD
}
void pmu_fake_set_cap(unsigned feature, bool on) // SCAFFOLD
{
    if (on)                                                        // SCAFFOLD
        boot_cpu_data.x86_capability[feature / 32] |= 1u << (feature % 32);  // SCAFFOLD
    else                                                           // SCAFFOLD
        boot_cpu_data.x86_capability[feature / 32] &= ~(1u << (feature % 32)); // SCAFFOLD
}
void pmu_fake_pci_define(int bus, unsigned devfn, u16 vendor, u16 device) // SCAFFOLD
{
    auto *f = new fake_fn{};                                                          // SCAFFOLD
    f->bus = static_cast<struct pci_bus *>(std::calloc(1, sizeof(struct pci_bus)));   // SCAFFOLD
    f->dev = static_cast<struct pci_dev *>(std::calloc(1, sizeof(struct pci_dev)));   // SCAFFOLD
    f->bus->number = (unsigned char)bus;                                              // SCAFFOLD
    f->dev->bus = f->bus;                                                             // SCAFFOLD
    f->dev->devfn = devfn;                                                            // SCAFFOLD
    f->dev->vendor = vendor;                                                          // SCAFFOLD
    f->dev->device = device;                                                          // SCAFFOLD
    memcpy(f->cfg, &vendor, 2);                                                       // SCAFFOLD
    memcpy(f->cfg + 2, &device, 2);                                                   // SCAFFOLD
    pci_fns.push_back(f);                                                             // SCAFFOLD
}
void pmu_fake_pci_write(int bus, unsigned devfn, int where, int size, u32 value) // SCAFFOLD
{
    fake_fn *f = find_fn(bus, devfn);   // SCAFFOLD
    if (f)                              // SCAFFOLD
        memcpy(f->cfg + where, &value, (size_t)size); // SCAFFOLD
}
u32 pmu_fake_pci_read(int bus, unsigned devfn, int where, int size) // SCAFFOLD
{
    u32 v = 0;                          // SCAFFOLD
    fake_fn *f = find_fn(bus, devfn);   // SCAFFOLD
    if (f)                              // SCAFFOLD
        memcpy(&v, f->cfg + where, (size_t)size); // SCAFFOLD
    return v;                           // SCAFFOLD
}
int pmu_fake_cfg_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val) // SCAFFOLD
{
    if (!find_fn(bus->number, devfn)) // SCAFFOLD
        return PCIBIOS_DEVICE_NOT_FOUND; // SCAFFOLD
    *val = pmu_fake_pci_read(bus->number, devfn, where, size); // SCAFFOLD
    return 0;                          // SCAFFOLD
}
int pmu_fake_cfg_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val) // SCAFFOLD
{
    if (!find_fn(bus->number, devfn)) // SCAFFOLD
        return PCIBIOS_DEVICE_NOT_FOUND; // SCAFFOLD
    pmu_fake_pci_write(bus->number, devfn, where, size, val); // SCAFFOLD
    return 0;                          // SCAFFOLD
}
bool pmu_fake_nmi_registered(const char *name) // SCAFFOLD
{
    for (auto *a : nmi_handlers)       // SCAFFOLD
        if (!strcmp(a->name, name))     // SCAFFOLD
            return true;                // SCAFFOLD
    return false;                       // SCAFFOLD
}
int pmu_fake_raise_nmi(struct pt_regs *regs) // SCAFFOLD
{
    int n = 0;                          // SCAFFOLD
    for (auto *a : nmi_handlers)        // SCAFFOLD
        n += a->handler(NMI_LOCAL, regs); // SCAFFOLD
    return n;                           // SCAFFOLD
}

struct pci_dev *pamdunc_fake_pci_dev(int bus, unsigned devfn) // SCAFFOLD
{
    fake_fn *f = find_fn(bus, devfn);   // SCAFFOLD
    return f ? f->dev : nullptr;        // SCAFFOLD
}

// The configuration accessors over the fake space.
static int cfg_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val) // SCAFFOLD
{
    return pmu_fake_cfg_read(bus, devfn, where, size, val); // SCAFFOLD
}
static int cfg_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val) // SCAFFOLD
{
    return pmu_fake_cfg_write(bus, devfn, where, size, val); // SCAFFOLD
}
#include "pci_bus_accessors.h" // SCAFFOLD

// Kernel services the host library lacks.
DEFINE_PER_CPU(struct cpuinfo_x86, cpu_info);   // SCAFFOLD
DEFINE_PER_CPU(irq_cpustat_t, irq_stat);        // SCAFFOLD
extern "C" {
int on_each_cpu(smp_call_func_t func, void *info, int) // SCAFFOLD
{
    func(info); // SCAFFOLD: the host program is one CPU
    return 0;   // SCAFFOLD
}
int __register_cpu_notifier(struct notifier_block *) { return 0; } // SCAFFOLD
void cpu_maps_update_begin(void) {} // SCAFFOLD
void cpu_maps_update_done(void) {}  // SCAFFOLD
void register_syscore_ops(struct syscore_ops *) {}                 // SCAFFOLD
u16 amd_get_nb_id(int) { return 0; }                                // SCAFFOLD
static ktime_t fake_now() { return 0; } // SCAFFOLD
static struct hrtimer_clock_base fake_clock_base; // SCAFFOLD
void hrtimer_init(struct hrtimer *timer, clockid_t, enum hrtimer_mode) // SCAFFOLD
{
    timer->state = 0;                        // SCAFFOLD
    fake_clock_base.get_time = fake_now;     // SCAFFOLD
    timer->base = &fake_clock_base;          // SCAFFOLD
}
int hrtimer_start(struct hrtimer *timer, ktime_t tim, const enum hrtimer_mode) // SCAFFOLD
{
    pamdunc_core.timers[timer] = tim; // SCAFFOLD
    return 0;                       // SCAFFOLD
}
int hrtimer_cancel(struct hrtimer *timer) { return pamdunc_core.timers.erase(timer) ? 1 : 0; } // SCAFFOLD
void __iomem *ioremap_nocache(resource_size_t phys, unsigned long) // SCAFFOLD
{
    pamdunc_calls.ioremap_phys = (u64)phys; // SCAFFOLD
    return pamdunc_mmio;                    // SCAFFOLD
}
}
void *pamdunc_mmio; // SCAFFOLD

// The accessors the drivers call.
extern "C" {
u64 pmu_rdmsrl(u32 msr) // SCAFFOLD
{
    auto it = msrs.find(msr);                  // SCAFFOLD
    if (it == msrs.end() || it->second.fault_read) { // SCAFFOLD
        unsafe_faults++;                       // SCAFFOLD
        return 0;                              // SCAFFOLD
    }
    return it->second.value;                   // SCAFFOLD
}
void pmu_wrmsrl(u32 msr, u64 v) // SCAFFOLD
{
    auto it = msrs.find(msr);                  // SCAFFOLD
    bool fault = it == msrs.end() || it->second.fault_write; // SCAFFOLD
    write_log.push_back({0, msr, v, fault});   // SCAFFOLD
    if (fault) {                               // SCAFFOLD
        unsafe_faults++;                       // SCAFFOLD
        return;                                // SCAFFOLD
    }
    it->second.value = v;                      // SCAFFOLD
}
int pmu_rdmsrl_safe(u32 msr, u64 *v) // SCAFFOLD
{
    auto it = msrs.find(msr);                  // SCAFFOLD
    if (it == msrs.end() || it->second.fault_read) // SCAFFOLD
        return -EIO;                           // SCAFFOLD
    *v = it->second.value;                     // SCAFFOLD
    return 0;                                  // SCAFFOLD
}
int pmu_wrmsrl_safe(u32 msr, u64 v) // SCAFFOLD
{
    auto it = msrs.find(msr);                  // SCAFFOLD
    bool fault = it == msrs.end() || it->second.fault_write; // SCAFFOLD
    write_log.push_back({0, msr, v, fault});   // SCAFFOLD
    if (fault)                                 // SCAFFOLD
        return -EIO;                           // SCAFFOLD
    it->second.value = v;                      // SCAFFOLD
    return 0;                                  // SCAFFOLD
}
u64 pmu_rdpmcl(u32) { return 0; } // SCAFFOLD
void pmu_cpuid_count(u32 op, u32 count, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx) // SCAFFOLD
{
    auto it = cpuid_table.find({op, count});   // SCAFFOLD
    if (it == cpuid_table.end()) {             // SCAFFOLD
        *eax = *ebx = *ecx = *edx = 0;         // SCAFFOLD
        return;                                // SCAFFOLD
    }
    std::tie(*eax, *ebx, *ecx, *edx) = it->second; // SCAFFOLD
}
bool pmu_have_lapic(void) { return true; } // SCAFFOLD
void pmu_apic_write_lvtpc(u32) {}          // SCAFFOLD
void pmu_cr4_set_pce(bool) {}              // SCAFFOLD

int setup_APIC_eilvt(u8 offset, u8, u8, u8) // SCAFFOLD
{
    return pamdunc_eilvt_busy & (1u << offset) ? -EBUSY : 0; // SCAFFOLD
}
int __register_nmi_handler(unsigned int, struct nmiaction *action) // SCAFFOLD
{
    nmi_handlers.push_back(action); // SCAFFOLD
    return 0;                       // SCAFFOLD
}
void unregister_nmi_handler(unsigned int, const char *) {} // SCAFFOLD

struct pci_dev *pci_get_device(unsigned int vendor, unsigned int device, struct pci_dev *from) // SCAFFOLD
{
    bool past = from == nullptr;                 // SCAFFOLD
    for (fake_fn *f : pci_fns) {                 // SCAFFOLD
        if (!past) {                             // SCAFFOLD
            past = f->dev == from;               // SCAFFOLD
            continue;                            // SCAFFOLD
        }
        if ((vendor == PCI_ANY_ID || f->dev->vendor == vendor) && (device == PCI_ANY_ID || f->dev->device == device)) // SCAFFOLD
            return f->dev;                       // SCAFFOLD
    }
    return nullptr;                              // SCAFFOLD
}
void pci_dev_put(struct pci_dev *) {} // SCAFFOLD
int pcibios_err_to_errno(int err) { return err > 0 ? -EIO : err; } // SCAFFOLD
int __pci_register_driver(struct pci_driver *, struct module *, const char *) { return 0; } // SCAFFOLD
void pci_unregister_driver(struct pci_driver *) {} // SCAFFOLD

// The x86 PMU core.
int x86_pmu_hw_config(struct perf_event *event) // SCAFFOLD
{
    // The generic privilege bits, as the x86 core sets them.
    event->hw.config = ARCH_PERFMON_EVENTSEL_INT;              // SCAFFOLD
    if (!event->attr.exclude_user)                             // SCAFFOLD
        event->hw.config |= ARCH_PERFMON_EVENTSEL_USR;         // SCAFFOLD
    if (!event->attr.exclude_kernel)                           // SCAFFOLD
        event->hw.config |= ARCH_PERFMON_EVENTSEL_OS;          // SCAFFOLD
    if (event->attr.type == PERF_TYPE_RAW)                     // SCAFFOLD
        event->hw.config |= event->attr.config & X86_RAW_EVENT_MASK; // SCAFFOLD
    return 0;                                                  // SCAFFOLD
}
int x86_pmu_handle_irq(struct pt_regs *) { return 0; }                     // SCAFFOLD
void x86_pmu_enable_all(int) { pamdunc_calls.enable_all++; }               // SCAFFOLD
void x86_pmu_disable_all(void) { pamdunc_calls.disable_all++; }            // SCAFFOLD
void x86_pmu_enable_event(struct perf_event *) {}                          // SCAFFOLD
void x86_pmu_disable_event(struct perf_event *) {}                         // SCAFFOLD
int x86_schedule_events(struct cpu_hw_events *, int, int *) { return 0; }  // SCAFFOLD
ssize_t x86_event_sysfs_show(char *page, u64, u64 event) { return sprintf(page, "event=0x%02llx", (unsigned long long)event); } // SCAFFOLD
// Lowest free allowed counter first: enough for the box tests, which
// check how the drivers program the counters they are given.
int perf_assign_events(struct perf_event **events, int n, int, int, int *assign) // SCAFFOLD
{
    u64 used = 0;                                               // SCAFFOLD
    int left = n;                                               // SCAFFOLD
    for (int i = 0; i < n; i++) {                               // SCAFFOLD
        u64 free = events[i]->hw.constraint->idxmsk64 & ~used;  // SCAFFOLD
        if (!free)                                              // SCAFFOLD
            continue;                                           // SCAFFOLD
        int idx = __builtin_ctzll(free);                        // SCAFFOLD
        used |= 1ULL << idx;                                    // SCAFFOLD
        if (assign)                                             // SCAFFOLD
            assign[i] = idx;                                    // SCAFFOLD
        left--;                                                 // SCAFFOLD
    }
    return left;                                                // SCAFFOLD
}

// The event core.
int perf_pmu_register(struct pmu *pmu, const char *name, int type) // SCAFFOLD
{
    if (pamdunc_core.register_result)                             // SCAFFOLD
        return pamdunc_core.register_result;                      // SCAFFOLD
    if (type < 0)                                               // SCAFFOLD
        type = pamdunc_core.next_type++;                          // SCAFFOLD
    pmu->name = name;                                           // SCAFFOLD
    pmu->type = type;                                           // SCAFFOLD
    pamdunc_core.pmus.push_back({pmu, name ? name : "", type});   // SCAFFOLD
    return 0;                                                   // SCAFFOLD
}
int perf_event_overflow(struct perf_event *event, struct perf_sample_data *data, struct pt_regs *regs) // SCAFFOLD
{
    pamdunc_core.overflows.push_back({event, data->period});      // SCAFFOLD
    pamdunc_last_sample.regs = *regs;                           // SCAFFOLD
    pamdunc_last_sample.raw.clear();                            // SCAFFOLD
    if (data->raw) {                                            // SCAFFOLD
        auto *p = static_cast<const unsigned char *>(data->raw->data); // SCAFFOLD
        pamdunc_last_sample.raw.assign(p, p + data->raw->size); // SCAFFOLD
    }
    return pamdunc_core.overflow_answer;                          // SCAFFOLD
}
void perf_event_update_userpage(struct perf_event *) { pamdunc_core.userpage_updates++; } // SCAFFOLD
void perf_pmu_migrate_context(struct pmu *pmu, int src, int dst) // SCAFFOLD
{
    pamdunc_core.migrations.push_back({pmu, src, dst}); // SCAFFOLD
}
} // extern "C"

struct x86_pmu x86_pmu;                                     // SCAFFOLD
DEFINE_PER_CPU(struct cpu_hw_events, cpu_hw_events);         // SCAFFOLD
struct event_constraint unconstrained = EVENT_CONSTRAINT(0, 0xF, 0); // SCAFFOLD
struct event_constraint emptyconstraint = EVENT_CONSTRAINT(0, 0, 0); // SCAFFOLD
u64 hw_cache_event_ids[PERF_COUNT_HW_CACHE_MAX][PERF_COUNT_HW_CACHE_OP_MAX][PERF_COUNT_HW_CACHE_RESULT_MAX]; // SCAFFOLD

unsigned pamdunc_eilvt_busy;                  // SCAFFOLD
pamdunc_call_counts pamdunc_calls;            // SCAFFOLD
pamdunc_sample pamdunc_last_sample;           // SCAFFOLD

// The recording doubles' interface of pmu_fake.h.
void pmu_fake_core_reset()                    // SCAFFOLD
{
    pamdunc_core = {};                          // SCAFFOLD
    pamdunc_last_sample = {};                 // SCAFFOLD
}
const std::vector<pmu_fake_registration> &pmu_fake_pmus() { return pamdunc_core.pmus; } // SCAFFOLD
void pmu_fake_register_answer(int result) { pamdunc_core.register_result = result; }   // SCAFFOLD
const std::vector<pmu_fake_overflow> &pmu_fake_overflows() { return pamdunc_core.overflows; } // SCAFFOLD
void pmu_fake_overflow_answer(int stop) { pamdunc_core.overflow_answer = stop; }       // SCAFFOLD
unsigned pmu_fake_userpage_updates() { return pamdunc_core.userpage_updates; }         // SCAFFOLD
const std::vector<pmu_fake_migration> &pmu_fake_migrations() { return pamdunc_core.migrations; } // SCAFFOLD
void pmu_fake_set_online(unsigned cpu, bool on) { set_cpu_online(cpu, on); }         // SCAFFOLD
bool pmu_fake_hrtimer_active(const struct hrtimer *t) { return pamdunc_core.timers.count(t) != 0; } // SCAFFOLD
s64 pmu_fake_hrtimer_interval(const struct hrtimer *t)                               // SCAFFOLD
{
    auto it = pamdunc_core.timers.find(t);                                             // SCAFFOLD
    return it == pamdunc_core.timers.end() ? -1 : it->second;                          // SCAFFOLD
}

// Stand-ins the Intel PMU host tests link until the owners' host builds
// exist: what of the fake PMU model (pmu_fake.h) these tests use, and
// the x86 PMU core's generic routines reduced to what the Intel code needs
// of them.  Every definition here is a SCAFFOLD line: the fake model's own
// pmu_fake.cpp and the x86 core replace them.
#include <array>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "pmu_fake.h"

#include "../../../arch/x86/events/perf_event.h"
#include "../../../arch/x86/events/intel/intel.h"

#include <tovix/errno.h>
#include <tovix/perf_event.h>
#include <tovix/x86/apic.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/processor.h>

namespace { // SCAFFOLD
struct fake_msr { // SCAFFOLD
    u64 value = 0; // SCAFFOLD
    u64 writable = ~0ULL; // SCAFFOLD
    bool fault_read = false, fault_write = false, reads_zero = false; // SCAFFOLD
}; // SCAFFOLD
std::map<u32, fake_msr> g_msrs; // SCAFFOLD
std::vector<pmu_fake_write> g_log; // SCAFFOLD
std::map<u64, std::array<u32, 4>> g_cpuid; // SCAFFOLD
unsigned g_unsafe_faults; // SCAFFOLD
u32 g_lvtpc; // SCAFFOLD
unsigned g_lvtpc_writes; // SCAFFOLD
u32 g_lbr_tos, g_lbr_from, g_lbr_to; // SCAFFOLD
unsigned g_lbr_nr; // SCAFFOLD
unsigned g_pmis; // SCAFFOLD

bool msr_read(u32 msr, u64 *v) // SCAFFOLD
{ // SCAFFOLD
    auto it = g_msrs.find(msr); // SCAFFOLD
    if (it == g_msrs.end() || it->second.fault_read) // SCAFFOLD
        return false; // SCAFFOLD
    *v = it->second.reads_zero ? 0 : it->second.value; // SCAFFOLD
    return true; // SCAFFOLD
} // SCAFFOLD
bool msr_write(u32 msr, u64 v) // SCAFFOLD
{ // SCAFFOLD
    auto it = g_msrs.find(msr); // SCAFFOLD
    bool ok = it != g_msrs.end() && !it->second.fault_write; // SCAFFOLD
    g_log.push_back({0, msr, v, !ok}); // SCAFFOLD
    if (!ok) // SCAFFOLD
        return false; // SCAFFOLD
    if (!it->second.reads_zero) // SCAFFOLD
        it->second.value = (it->second.value & ~it->second.writable) | (v & it->second.writable); // SCAFFOLD
    // Writing the overflow control clears those bits of the status. SCAFFOLD
    if (msr == MSR_CORE_PERF_GLOBAL_OVF_CTRL && g_msrs.count(MSR_CORE_PERF_GLOBAL_STATUS)) // SCAFFOLD
        g_msrs[MSR_CORE_PERF_GLOBAL_STATUS].value &= ~v; // SCAFFOLD
    return true; // SCAFFOLD
} // SCAFFOLD
} // namespace SCAFFOLD

void pmu_fake_reset() // SCAFFOLD
{ // SCAFFOLD
    g_msrs.clear(); // SCAFFOLD
    g_log.clear(); // SCAFFOLD
    g_cpuid.clear(); // SCAFFOLD
    g_unsafe_faults = 0; // SCAFFOLD
    g_lvtpc = 0; // SCAFFOLD
    g_lvtpc_writes = 0; // SCAFFOLD
    g_lbr_nr = 0; // SCAFFOLD
    g_pmis = 0; // SCAFFOLD
    memset(&boot_cpu_data, 0, sizeof(boot_cpu_data)); // SCAFFOLD
} // SCAFFOLD
void pmu_fake_msr_define(u32 msr, u64 value, u64 writable, int) { g_msrs[msr] = {value, writable}; } // SCAFFOLD
void pmu_fake_msr_define_range(u32 first, unsigned n, u64 value, u64 writable, unsigned stride) // SCAFFOLD
{ // SCAFFOLD
    for (unsigned i = 0; i < n; i++) // SCAFFOLD
        pmu_fake_msr_define(first + i * stride, value, writable, -1); // SCAFFOLD
} // SCAFFOLD
void pmu_fake_msr_reads_zero(u32 msr) { g_msrs[msr].reads_zero = true; } // SCAFFOLD
void pmu_fake_msr_undefine(u32 msr) { g_msrs.erase(msr); } // SCAFFOLD
void pmu_fake_msr_fault(u32 msr, bool on_read, bool on_write) // SCAFFOLD
{ // SCAFFOLD
    g_msrs[msr].fault_read = on_read; // SCAFFOLD
    g_msrs[msr].fault_write = on_write; // SCAFFOLD
} // SCAFFOLD
bool pmu_fake_msr_defined(u32 msr) { return g_msrs.count(msr) != 0; } // SCAFFOLD
u64 pmu_fake_msr(u32 msr) { return g_msrs.count(msr) ? g_msrs[msr].value : 0; } // SCAFFOLD
void pmu_fake_msr_set(u32 msr, u64 value) { g_msrs[msr].value = value; } // SCAFFOLD
unsigned pmu_fake_msr_writes(u32 msr) // SCAFFOLD
{ // SCAFFOLD
    unsigned n = 0; // SCAFFOLD
    for (auto &w : g_log) // SCAFFOLD
        n += w.msr == msr; // SCAFFOLD
    return n; // SCAFFOLD
} // SCAFFOLD
const std::vector<pmu_fake_write> &pmu_fake_write_log() { return g_log; } // SCAFFOLD
void pmu_fake_clear_log() { g_log.clear(); } // SCAFFOLD
unsigned pmu_fake_unsafe_faults() { return g_unsafe_faults; } // SCAFFOLD
void pmu_fake_cpuid(u32 leaf, u32 subleaf, u32 eax, u32 ebx, u32 ecx, u32 edx) // SCAFFOLD
{ // SCAFFOLD
    g_cpuid[(u64)leaf << 32 | subleaf] = {eax, ebx, ecx, edx}; // SCAFFOLD
} // SCAFFOLD
void pmu_fake_set_cap(unsigned feature, bool on) // SCAFFOLD
{ // SCAFFOLD
    if (on) // SCAFFOLD
        boot_cpu_data.x86_capability[feature / 32] |= 1u << (feature % 32); // SCAFFOLD
    else // SCAFFOLD
        boot_cpu_data.x86_capability[feature / 32] &= ~(1u << (feature % 32)); // SCAFFOLD
} // SCAFFOLD
void pmu_fake_lbr(u32 tos_msr, u32 from_base, u32 to_base, unsigned nr) // SCAFFOLD
{ // SCAFFOLD
    g_lbr_tos = tos_msr; // SCAFFOLD
    g_lbr_from = from_base; // SCAFFOLD
    g_lbr_to = to_base; // SCAFFOLD
    g_lbr_nr = nr; // SCAFFOLD
    pmu_fake_msr_define(tos_msr, 0); // SCAFFOLD
    pmu_fake_msr_define_range(from_base, nr); // SCAFFOLD
    pmu_fake_msr_define_range(to_base, nr); // SCAFFOLD
} // SCAFFOLD
void pmu_fake_lbr_push(u64 from, u64 to) // SCAFFOLD
{ // SCAFFOLD
    u64 tos = (g_msrs[g_lbr_tos].value + 1) % g_lbr_nr; // SCAFFOLD
    g_msrs[g_lbr_tos].value = tos; // SCAFFOLD
    g_msrs[g_lbr_from + (u32)tos].value = from; // SCAFFOLD
    g_msrs[g_lbr_to + (u32)tos].value = to; // SCAFFOLD
} // SCAFFOLD
void *pmu_fake_ds_area() { return (void *)(unsigned long)pmu_fake_msr(MSR_IA32_DS_AREA); } // SCAFFOLD
bool pmu_fake_ds_push_bts(u64 from, u64 to, u64 flags) // SCAFFOLD
{ // SCAFFOLD
    auto *ds = static_cast<struct debug_store *>(pmu_fake_ds_area()); // SCAFFOLD
    if (!ds || ds->bts_index + BTS_RECORD_SIZE > ds->bts_absolute_maximum) // SCAFFOLD
        return false; // SCAFFOLD
    auto *rec = reinterpret_cast<struct bts_record *>(ds->bts_index); // SCAFFOLD
    *rec = {from, to, flags}; // SCAFFOLD
    ds->bts_index += BTS_RECORD_SIZE; // SCAFFOLD
    return true; // SCAFFOLD
} // SCAFFOLD
bool pmu_fake_ds_push_pebs(const void *record, size_t size) // SCAFFOLD
{ // SCAFFOLD
    auto *ds = static_cast<struct debug_store *>(pmu_fake_ds_area()); // SCAFFOLD
    if (!ds || ds->pebs_index + size > ds->pebs_absolute_maximum) // SCAFFOLD
        return false; // SCAFFOLD
    memcpy(reinterpret_cast<void *>(ds->pebs_index), record, size); // SCAFFOLD
    ds->pebs_index += size; // SCAFFOLD
    return true; // SCAFFOLD
} // SCAFFOLD
u32 pmu_fake_lvtpc() { return g_lvtpc; } // SCAFFOLD
unsigned pmu_fake_pmi_count() { return g_pmis; } // SCAFFOLD
unsigned pmu_fake_lvtpc_writes() { return g_lvtpc_writes; } // SCAFFOLD

extern "C" {
u64 pmu_rdmsrl(u32 msr) // SCAFFOLD
{ // SCAFFOLD
    u64 v = 0; // SCAFFOLD
    if (!msr_read(msr, &v)) // SCAFFOLD
        g_unsafe_faults++; // SCAFFOLD
    return v; // SCAFFOLD
} // SCAFFOLD
void pmu_wrmsrl(u32 msr, u64 v) // SCAFFOLD
{ // SCAFFOLD
    if (!msr_write(msr, v)) // SCAFFOLD
        g_unsafe_faults++; // SCAFFOLD
} // SCAFFOLD
int pmu_rdmsrl_safe(u32 msr, u64 *v) { return msr_read(msr, v) ? 0 : -EIO; } // SCAFFOLD
int pmu_wrmsrl_safe(u32 msr, u64 v) { return msr_write(msr, v) ? 0 : -EIO; } // SCAFFOLD
void pmu_cpuid_count(u32 op, u32 count, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx) // SCAFFOLD
{ // SCAFFOLD
    auto it = g_cpuid.find((u64)op << 32 | count); // SCAFFOLD
    std::array<u32, 4> r = it == g_cpuid.end() ? std::array<u32, 4>{0, 0, 0, 0} : it->second; // SCAFFOLD
    *eax = r[0]; // SCAFFOLD
    *ebx = r[1]; // SCAFFOLD
    *ecx = r[2]; // SCAFFOLD
    *edx = r[3]; // SCAFFOLD
} // SCAFFOLD
void pmu_count_pmi(void) { g_pmis++; } // SCAFFOLD
void pmu_apic_write_lvtpc(u32 value) // SCAFFOLD
{ // SCAFFOLD
    g_lvtpc = value; // SCAFFOLD
    g_lvtpc_writes++; // SCAFFOLD
} // SCAFFOLD
} // extern "C"

// ---- The x86 core's shared records and routines, as far as the Intel
// code leans on them.
DEFINE_PER_CPU(struct cpu_hw_events, cpu_hw_events); // SCAFFOLD
struct x86_pmu x86_pmu; // SCAFFOLD
struct event_constraint emptyconstraint = EVENT_CONSTRAINT(0, 0, 0); // SCAFFOLD
struct event_constraint unconstrained = EVENT_CONSTRAINT(0, 0xf, 0); // SCAFFOLD
u64 hw_cache_event_ids[PERF_COUNT_HW_CACHE_MAX][PERF_COUNT_HW_CACHE_OP_MAX] // SCAFFOLD
                      [PERF_COUNT_HW_CACHE_RESULT_MAX]; // SCAFFOLD
u64 hw_cache_extra_regs[PERF_COUNT_HW_CACHE_MAX][PERF_COUNT_HW_CACHE_OP_MAX] // SCAFFOLD
                       [PERF_COUNT_HW_CACHE_RESULT_MAX]; // SCAFFOLD

int sysctl_perf_event_paranoid = 1; // SCAFFOLD

extern "C" {
// The fallback drivers answer with their own marks, so that a test sees
// which one the Intel init handed the processor to. SCAFFOLD
int p6_pmu_init(void) { return -1006; } // SCAFFOLD
int p4_pmu_init(void) { return -1004; } // SCAFFOLD
int knc_pmu_init(void) { return -1011; } // SCAFFOLD
void perf_event_print_debug(void) {} // SCAFFOLD
ssize_t x86_event_sysfs_show(char *, u64, u64) { return 0; } // SCAFFOLD
ssize_t events_sysfs_show(struct device *, struct device_attribute *, char *) { return 0; } // SCAFFOLD
// The table lookup of the x86 core: first match, else every counter.
struct event_constraint *x86_get_event_constraints(struct cpu_hw_events *, struct perf_event *event) // SCAFFOLD
{ // SCAFFOLD
    if (x86_pmu.event_constraints) { // SCAFFOLD
        struct event_constraint *c; // SCAFFOLD
        for_each_event_constraint(c, x86_pmu.event_constraints) { // SCAFFOLD
            if ((event->hw.config & c->cmask) == c->code) { // SCAFFOLD
                event->hw.flags |= c->flags; // SCAFFOLD
                return c; // SCAFFOLD
            } // SCAFFOLD
        } // SCAFFOLD
    } // SCAFFOLD
    return &unconstrained; // SCAFFOLD
} // SCAFFOLD
// The tests say how many new periods begin and count the calls.
int scaffold_set_period_result = 1; // SCAFFOLD
unsigned scaffold_update_calls, scaffold_set_period_calls, scaffold_stop_calls; // SCAFFOLD
int x86_perf_event_set_period(struct perf_event *) // SCAFFOLD
{ // SCAFFOLD
    scaffold_set_period_calls++; // SCAFFOLD
    return scaffold_set_period_result; // SCAFFOLD
} // SCAFFOLD
u64 x86_perf_event_update(struct perf_event *) // SCAFFOLD
{ // SCAFFOLD
    scaffold_update_calls++; // SCAFFOLD
    return 0; // SCAFFOLD
} // SCAFFOLD
void x86_pmu_disable_all(void) {} // SCAFFOLD
void x86_pmu_disable_event(struct perf_event *event) // SCAFFOLD
{ // SCAFFOLD
    pmu_wrmsrl(event->hw.config_base, event->hw.config); // SCAFFOLD
} // SCAFFOLD
int x86_pmu_handle_irq(struct pt_regs *) { return 0; } // SCAFFOLD
// The generic configuration's config word: interrupt, the privilege bits
// the event keeps, and a raw event's own bits.
int x86_pmu_hw_config(struct perf_event *event) // SCAFFOLD
{ // SCAFFOLD
    event->hw.config = ARCH_PERFMON_EVENTSEL_INT; // SCAFFOLD
    if (!event->attr.exclude_user) // SCAFFOLD
        event->hw.config |= ARCH_PERFMON_EVENTSEL_USR; // SCAFFOLD
    if (!event->attr.exclude_kernel) // SCAFFOLD
        event->hw.config |= ARCH_PERFMON_EVENTSEL_OS; // SCAFFOLD
    if (event->attr.type == PERF_TYPE_RAW) // SCAFFOLD
        event->hw.config |= event->attr.config & X86_RAW_EVENT_MASK; // SCAFFOLD
    return 0; // SCAFFOLD
} // SCAFFOLD
void x86_pmu_stop(struct perf_event *, int) { scaffold_stop_calls++; } // SCAFFOLD
int x86_schedule_events(struct cpu_hw_events *, int, int *) { return -EINVAL; } // SCAFFOLD
} // extern "C"

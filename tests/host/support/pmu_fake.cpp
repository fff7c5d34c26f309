// The fake x86 PMU model (see pmu_fake.h): the pmu_* hardware helpers of
// the PMU drivers, the NMI registration and the APIC extended vector, over
// tables the test fills.
#include <array>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "pmu_fake.h"

#include "arch/x86/events/perf_event.h"
#include <tovix/errno.h>
#include <tovix/pci.h>
#include <tovix/x86/apic.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/nmi.h>
#include <tovix/x86/processor.h>

namespace {

struct fake_msr {
    u64 value = 0;
    u64 writable = ~0ULL;
    bool reads_zero = false;
    bool fault_read = false;
    bool fault_write = false;
    unsigned reads = 0;
    unsigned writes = 0;
};

struct model_state {
    std::map<std::pair<int, u32>, fake_msr> msrs; // cpu -1: every CPU
    std::vector<pmu_fake_counter_desc> counters;
    std::map<std::tuple<int, u32, u32>, std::array<u32, 4>> cpuid;
    std::vector<pmu_fake_write> log;
    unsigned unsafe_faults = 0;
    unsigned rdpmc_reads = 0;
    int cpu = 0;
    u32 lbr_tos = 0, lbr_from = 0, lbr_to = 0;
    unsigned lbr_nr = 0;
    std::map<std::pair<int, unsigned>, std::array<u8, 4096>> pci;
    bool lapic = true;
    u32 lvtpc = 0;
    unsigned lvtpc_writes = 0;
    std::map<int, bool> cr4_pce;
    unsigned pmis = 0;
    std::vector<struct nmiaction *> nmi_local;
    std::map<u32, u32> acks; // acknowledge register -> status register
    std::vector<std::pair<int, unsigned>> pci_order;
};

model_state &st()
{
    static model_state s;
    return s;
}

fake_msr *find_msr(u32 msr)
{
    auto &s = st();
    auto it = s.msrs.find({s.cpu, msr});
    if (it != s.msrs.end())
        return &it->second;
    it = s.msrs.find({-1, msr});
    if (it != s.msrs.end())
        return &it->second;
    return nullptr;
}

int do_read(u32 msr, u64 *v)
{
    fake_msr *m = find_msr(msr);
    if (!m || m->fault_read)
        return -EIO;
    m->reads++;
    *v = m->reads_zero ? 0 : m->value;
    return 0;
}

int do_write(u32 msr, u64 v)
{
    auto &s = st();
    fake_msr *m = find_msr(msr);
    bool fault = !m || m->fault_write;
    s.log.push_back({s.cpu, msr, v, fault});
    if (fault)
        return -EIO;
    m->writes++;
    if (!m->reads_zero)
        m->value = (m->value & ~m->writable) | (v & m->writable);
    auto ack = s.acks.find(msr);
    if (ack != s.acks.end()) {
        fake_msr *status = find_msr(ack->second);
        if (status)
            status->value &= ~v;
    }
    return 0;
}

bool counter_enabled(const pmu_fake_counter_desc &d)
{
    if (d.control_msr) {
        fake_msr *c = find_msr(d.control_msr);
        if (!c || (c->value & d.enable_mask) != d.enable_mask)
            return false;
    }
    if (d.global_ctrl_msr) {
        fake_msr *g = find_msr(d.global_ctrl_msr);
        if (!g || !(g->value & (1ULL << d.global_bit)))
            return false;
    }
    return true;
}

int advance(const pmu_fake_counter_desc &d, u64 n)
{
    fake_msr *c = find_msr(d.counter_msr);
    if (!c)
        return 0;
    u64 mask = d.width >= 64 ? ~0ULL : (1ULL << d.width) - 1;
    u64 old = c->value & mask;
    u64 next = old + n;
    int overflowed = (next & ~mask) != 0 || next < old;
    c->value = next & mask;
    if (overflowed && d.status_msr) {
        fake_msr *status = find_msr(d.status_msr);
        if (status)
            status->value |= 1ULL << d.status_bit;
    }
    return overflowed;
}

void set_cap(unsigned feature, bool on)
{
    u32 &word = boot_cpu_data.x86_capability[feature / 32];
    if (on)
        word |= 1U << (feature % 32);
    else
        word &= ~(1U << (feature % 32));
}

} // namespace

// ---- Whole model

void pmu_fake_reset()
{
    st() = model_state{};
    memset(&boot_cpu_data, 0, sizeof(boot_cpu_data));
    // The overflow acknowledge registers clear what they are written
    // (Intel architectural, KNC).
    st().acks[0x390] = 0x38e;
    st().acks[0x2e] = 0x2d;
}

const std::vector<std::pair<int, unsigned>> &pmu_fake_pci_functions() { return st().pci_order; }

void pmu_fake_set_cpu(int cpu) { st().cpu = cpu; }
int pmu_fake_cpu() { return st().cpu; }

// ---- MSRs

void pmu_fake_msr_define(u32 msr, u64 value, u64 writable, int cpu)
{
    fake_msr m;
    m.value = value;
    m.writable = writable;
    st().msrs[{cpu, msr}] = m;
}

void pmu_fake_msr_define_range(u32 first, unsigned n, u64 value, u64 writable, unsigned stride)
{
    for (unsigned i = 0; i < n; i++)
        pmu_fake_msr_define(first + i * stride, value, writable);
}

void pmu_fake_msr_reads_zero(u32 msr)
{
    fake_msr m;
    m.reads_zero = true;
    st().msrs[{-1, msr}] = m;
}

void pmu_fake_msr_undefine(u32 msr)
{
    st().msrs.erase({-1, msr});
    st().msrs.erase({st().cpu, msr});
}

void pmu_fake_msr_fault(u32 msr, bool on_read, bool on_write)
{
    fake_msr *m = find_msr(msr);
    if (!m) {
        pmu_fake_msr_define(msr);
        m = find_msr(msr);
    }
    m->fault_read = on_read;
    m->fault_write = on_write;
}

bool pmu_fake_msr_defined(u32 msr) { return find_msr(msr) != nullptr; }

u64 pmu_fake_msr(u32 msr)
{
    fake_msr *m = find_msr(msr);
    return m && !m->reads_zero ? m->value : 0;
}

void pmu_fake_msr_set(u32 msr, u64 value)
{
    fake_msr *m = find_msr(msr);
    if (m)
        m->value = value;
}

unsigned pmu_fake_msr_writes(u32 msr)
{
    fake_msr *m = find_msr(msr);
    return m ? m->writes : 0;
}

unsigned pmu_fake_msr_reads(u32 msr)
{
    fake_msr *m = find_msr(msr);
    return m ? m->reads : 0;
}

const std::vector<pmu_fake_write> &pmu_fake_write_log() { return st().log; }
void pmu_fake_clear_log() { st().log.clear(); }
unsigned pmu_fake_unsafe_faults() { return st().unsafe_faults; }

// ---- Counters

void pmu_fake_counter(const pmu_fake_counter_desc &d)
{
    if (!find_msr(d.counter_msr))
        pmu_fake_msr_define(d.counter_msr, 0, d.width >= 64 ? ~0ULL : (1ULL << d.width) - 1);
    st().counters.push_back(d);
}

int pmu_fake_count(u32 counter_msr, u64 n)
{
    int overflows = 0;
    for (auto &d : st().counters) {
        if (counter_msr && d.counter_msr != counter_msr)
            continue;
        if (!counter_enabled(d))
            continue;
        overflows += advance(d, n);
    }
    return overflows;
}

int pmu_fake_count_force(u32 counter_msr, u64 n)
{
    for (auto &d : st().counters) {
        if (d.counter_msr == counter_msr)
            return advance(d, n);
    }
    return 0;
}

unsigned pmu_fake_rdpmc_reads() { return st().rdpmc_reads; }

void pmu_fake_msr_ack(u32 ack_msr, u32 status_msr)
{
    if (status_msr)
        st().acks[ack_msr] = status_msr;
    else
        st().acks.erase(ack_msr);
}

// ---- CPUID and identity

void pmu_fake_cpuid(u32 leaf, u32 subleaf, u32 eax, u32 ebx, u32 ecx, u32 edx)
{
    st().cpuid[{-1, leaf, subleaf}] = {eax, ebx, ecx, edx};
}

void pmu_fake_cpuid_on(int cpu, u32 leaf, u32 subleaf, u32 eax, u32 ebx, u32 ecx, u32 edx)
{
    st().cpuid[{cpu, leaf, subleaf}] = {eax, ebx, ecx, edx};
}

void pmu_fake_set_cap(unsigned feature, bool on) { set_cap(feature, on); }

void pmu_fake_load_model(pmu_fake_model m)
{
    memset(&boot_cpu_data, 0, sizeof(boot_cpu_data));
    set_cap(X86_FEATURE_APIC, true);
    auto intel = [](int family, int model, int stepping) {
        boot_cpu_data.x86_vendor = X86_VENDOR_INTEL;
        boot_cpu_data.x86 = (u8)family;
        boot_cpu_data.x86_model = (u8)model;
        boot_cpu_data.x86_mask = (u8)stepping;
    };
    auto amd = [](int family, int model) {
        boot_cpu_data.x86_vendor = X86_VENDOR_AMD;
        boot_cpu_data.x86 = (u8)family;
        boot_cpu_data.x86_model = (u8)model;
    };
    switch (m) {
    case PMU_FAKE_EMU_SANDYBRIDGE:
        intel(6, 42, 1);
        pmu_fake_cpuid(0xa, 0, 0, 0, 0, 0);
        break;
    case PMU_FAKE_EMU_MAX:
        amd(6, 6);
        break;
    case PMU_FAKE_PENTIUM_PRO:
        intel(6, 1, 8);
        break;
    case PMU_FAKE_PENTIUM_M:
        intel(6, 13, 6);
        break;
    case PMU_FAKE_P4:
        intel(15, 2, 9);
        break;
    case PMU_FAKE_P4_HT:
        intel(15, 3, 4);
        break;
    case PMU_FAKE_KNC:
        intel(11, 1, 0);
        break;
    case PMU_FAKE_SNB:
        intel(6, 42, 7);
        set_cap(X86_FEATURE_ARCH_PERFMON, true);
        set_cap(X86_FEATURE_PDCM, true);
        // version 3, 4 counters of 48 bits, 7 events; 3 fixed counters
        pmu_fake_cpuid(0xa, 0, 0x07300403, 0, 0, 0x603);
        break;
    case PMU_FAKE_HSW:
        intel(6, 60, 3);
        set_cap(X86_FEATURE_ARCH_PERFMON, true);
        set_cap(X86_FEATURE_PDCM, true);
        pmu_fake_cpuid(0xa, 0, 0x07300403, 0, 0, 0x603);
        break;
    case PMU_FAKE_AMD_F10H:
        amd(0x10, 4);
        break;
    case PMU_FAKE_AMD_F15H:
        amd(0x15, 1);
        set_cap(X86_FEATURE_PERFCTR_CORE, true);
        set_cap(X86_FEATURE_TOPOEXT, true);
        set_cap(X86_FEATURE_PERFCTR_NB, true);
        break;
    case PMU_FAKE_AMD_F16H:
        amd(0x16, 0);
        set_cap(X86_FEATURE_PERFCTR_CORE, true);
        set_cap(X86_FEATURE_TOPOEXT, true);
        set_cap(X86_FEATURE_PERFCTR_NB, true);
        set_cap(X86_FEATURE_PERFCTR_L2, true);
        break;
    case PMU_FAKE_VIA:
        boot_cpu_data.x86_vendor = 5; // Centaur
        boot_cpu_data.x86 = 6;
        boot_cpu_data.x86_model = 15;
        break;
    }
}

// ---- LBR

void pmu_fake_lbr(u32 tos_msr, u32 from_base, u32 to_base, unsigned nr)
{
    auto &s = st();
    s.lbr_tos = tos_msr;
    s.lbr_from = from_base;
    s.lbr_to = to_base;
    s.lbr_nr = nr;
    pmu_fake_msr_define(tos_msr, 0, nr ? nr - 1 : 0);
    pmu_fake_msr_define_range(from_base, nr);
    pmu_fake_msr_define_range(to_base, nr);
}

void pmu_fake_lbr_push(u64 from, u64 to)
{
    auto &s = st();
    if (!s.lbr_nr)
        return;
    u64 tos = (pmu_fake_msr(s.lbr_tos) + 1) % s.lbr_nr;
    pmu_fake_msr_set(s.lbr_tos, tos);
    pmu_fake_msr_set(s.lbr_from + (u32)tos, from);
    pmu_fake_msr_set(s.lbr_to + (u32)tos, to);
}

// ---- Debug store (64-bit fields: the BTS and PEBS base, index, maximum
// and threshold, in that order)

void *pmu_fake_ds_area()
{
    constexpr u32 DS_AREA = 0x600;
    if (!pmu_fake_msr_defined(DS_AREA))
        return nullptr;
    return reinterpret_cast<void *>(static_cast<uintptr_t>(pmu_fake_msr(DS_AREA)));
}

bool pmu_fake_ds_push_bts(u64 from, u64 to, u64 flags)
{
    auto *ds = static_cast<u64 *>(pmu_fake_ds_area());
    if (!ds || ds[1] + 24 > ds[2])
        return false;
    auto *rec = reinterpret_cast<u64 *>(static_cast<uintptr_t>(ds[1]));
    rec[0] = from;
    rec[1] = to;
    rec[2] = flags;
    ds[1] += 24;
    return true;
}

bool pmu_fake_ds_push_pebs(const void *record, size_t size)
{
    auto *ds = static_cast<u64 *>(pmu_fake_ds_area());
    if (!ds || ds[5] + size > ds[6])
        return false;
    memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(ds[5])), record, size);
    ds[5] += size;
    return true;
}

// ---- PCI

void pmu_fake_pci_define(int bus, unsigned devfn, u16 vendor, u16 device)
{
    std::array<u8, 4096> space{};
    space[0] = (u8)vendor;
    space[1] = (u8)(vendor >> 8);
    space[2] = (u8)device;
    space[3] = (u8)(device >> 8);
    if (!st().pci.count({bus, devfn}))
        st().pci_order.push_back({bus, devfn});
    st().pci[{bus, devfn}] = space;
}

void pmu_fake_pci_write(int bus, unsigned devfn, int where, int size, u32 value)
{
    auto it = st().pci.find({bus, devfn});
    if (it == st().pci.end() || where < 0 || where + size > 4096)
        return;
    for (int i = 0; i < size; i++)
        it->second[(size_t)(where + i)] = (u8)(value >> (8 * i));
}

u32 pmu_fake_pci_read(int bus, unsigned devfn, int where, int size)
{
    auto it = st().pci.find({bus, devfn});
    if (it == st().pci.end() || where < 0 || where + size > 4096)
        return ~0U;
    u32 v = 0;
    for (int i = 0; i < size; i++)
        v |= (u32)it->second[(size_t)(where + i)] << (8 * i);
    return v;
}

int pmu_fake_cfg_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
    int nr = bus ? (int)bus->number : 0;
    if (!st().pci.count({nr, devfn})) {
        *val = ~0U;
        return PCIBIOS_DEVICE_NOT_FOUND;
    }
    *val = pmu_fake_pci_read(nr, devfn, where, size);
    return PCIBIOS_SUCCESSFUL;
}

int pmu_fake_cfg_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
    int nr = bus ? (int)bus->number : 0;
    if (!st().pci.count({nr, devfn}))
        return PCIBIOS_DEVICE_NOT_FOUND;
    pmu_fake_pci_write(nr, devfn, where, size, val);
    return PCIBIOS_SUCCESSFUL;
}

// ---- APIC, CR4, NMI

void pmu_fake_set_lapic(bool present) { st().lapic = present; }
u32 pmu_fake_lvtpc() { return st().lvtpc; }
unsigned pmu_fake_lvtpc_writes() { return st().lvtpc_writes; }
bool pmu_fake_cr4_pce(int cpu)
{
    auto &s = st();
    auto it = s.cr4_pce.find(cpu < 0 ? s.cpu : cpu);
    return it != s.cr4_pce.end() && it->second;
}
unsigned pmu_fake_pmi_count() { return st().pmis; }

bool pmu_fake_nmi_registered(const char *name)
{
    for (auto *a : st().nmi_local) {
        if (!strcmp(a->name, name))
            return true;
    }
    return false;
}

int pmu_fake_raise_nmi(struct pt_regs *regs)
{
    int handled = 0;
    for (auto *a : st().nmi_local)
        handled += a->handler(NMI_LOCAL, regs);
    return handled;
}

// ---- The drivers' side

extern "C" {

u64 pmu_rdmsrl(u32 msr)
{
    u64 v = 0;
    if (do_read(msr, &v)) {
        st().unsafe_faults++;
        return 0;
    }
    return v;
}

void pmu_wrmsrl(u32 msr, u64 v)
{
    if (do_write(msr, v))
        st().unsafe_faults++;
}

int pmu_rdmsrl_safe(u32 msr, u64 *v) { return do_read(msr, v); }

int pmu_wrmsrl_safe(u32 msr, u64 v) { return do_write(msr, v); }

u64 pmu_rdpmcl(u32 counter)
{
    auto &s = st();
    s.rdpmc_reads++;
    for (auto &d : s.counters) {
        if (d.rdpmc_index >= 0 && (u32)d.rdpmc_index == counter)
            return pmu_fake_msr(d.counter_msr);
    }
    // RDPMC of a counter that does not exist raises #GP.
    s.unsafe_faults++;
    return 0;
}

void pmu_cpuid_count(u32 op, u32 count, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
    auto &s = st();
    auto it = s.cpuid.find({s.cpu, op, count});
    if (it == s.cpuid.end())
        it = s.cpuid.find({-1, op, count});
    std::array<u32, 4> r{};
    if (it != s.cpuid.end())
        r = it->second;
    *eax = r[0];
    *ebx = r[1];
    *ecx = r[2];
    *edx = r[3];
}

bool pmu_have_lapic(void) { return st().lapic; }

void pmu_apic_write_lvtpc(u32 value)
{
    st().lvtpc = value;
    st().lvtpc_writes++;
}

void pmu_cr4_set_pce(bool on) { st().cr4_pce[st().cpu] = on; }

void pmu_count_pmi(void) { st().pmis++; }

int __register_nmi_handler(unsigned int type, struct nmiaction *action)
{
    if (!action->handler)
        return -EINVAL;
    if (type == NMI_LOCAL) {
        for (auto *a : st().nmi_local) {
            if (a == action)
                return 0;
        }
        st().nmi_local.push_back(action);
    }
    return 0;
}

void unregister_nmi_handler(unsigned int type, const char *name)
{
    if (type != NMI_LOCAL)
        return;
    auto &v = st().nmi_local;
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (!strcmp((*it)->name, name)) {
            v.erase(it);
            return;
        }
    }
}

} // extern "C"
